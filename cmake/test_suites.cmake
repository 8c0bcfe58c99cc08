# Registers a GoogleTest program's tests with CTest one entry per test suite, just before ctest runs them
# (a folder's test include file calls velmor_register_test_suites whenever the program is newer than the
# list it wrote last). A sanitized test program takes about a second of processor time to start and exit,
# which one process per test paid some two thousand times a run.
#
# An entry is named "<suite>.*" and runs the program with --gtest_filter=<suite>.*, so `ctest -R 'Suite\.'`
# still picks one suite and a failure prints GoogleTest's own lines for the case that failed. Its timeout is
# the per-test one times the suite's number of tests, up to TIMEOUT_MOST (so that a test that hangs in a
# large suite does not hold a run for hours; the longest suite takes about three minutes). An entry all of whose tests were skipped is reported
# as skipped; one with a passing or failing test among skipped ones passes or fails as usual.

# The end of GoogleTest's summary when no test passed and none failed: nothing may follow the list of
# skipped tests (a failure would be listed after it).
set(velmor_all_skipped_pattern
    "\\[  PASSED  \\] 0 tests\\.\n\\[  SKIPPED \\] [0-9]+ tests?, listed below:\n(\\[  SKIPPED \\] [^\n]*\n)*$")

function(velmor_register_test_suites)
  cmake_parse_arguments(A "" "PROGRAM;WORKING_DIRECTORY;TESTS_FILE;LIST_TIMEOUT;TIMEOUT_PER_TEST;TIMEOUT_MOST"
                        "ENVIRONMENT" ${ARGN})
  execute_process(COMMAND "${A_PROGRAM}" --gtest_list_tests
                  WORKING_DIRECTORY "${A_WORKING_DIRECTORY}" TIMEOUT ${A_LIST_TIMEOUT}
                  OUTPUT_VARIABLE listing ERROR_VARIABLE listing_errors RESULT_VARIABLE result)
  if(NOT result EQUAL 0)
    message(FATAL_ERROR "${A_PROGRAM} --gtest_list_tests failed (${result}):\n${listing}${listing_errors}")
  endif()
  # Suite and case names hold only letters, digits, '_' and '/' (cases are named by index or by the
  # suite's name generator, never by printed values), so the listing splits safely into lines.
  string(REPLACE "\n" ";" lines "${listing}")
  set(suites)
  foreach(line IN LISTS lines)
    if(line MATCHES "^([A-Za-z0-9_/]+)\\.( *#.*)?$")
      set(suite "${CMAKE_MATCH_1}")
      list(APPEND suites "${suite}")
      set(count_${suite} 0)
    elseif(line MATCHES "^  [A-Za-z0-9_/]" AND DEFINED suite)
      math(EXPR count_${suite} "${count_${suite}} + 1")
    endif()
  endforeach()
  set(script "")
  foreach(suite IN LISTS suites)
    math(EXPR timeout "${A_TIMEOUT_PER_TEST} * ${count_${suite}}")
    if(timeout GREATER A_TIMEOUT_MOST)
      set(timeout ${A_TIMEOUT_MOST})
    endif()
    string(APPEND script
           "add_test([==[${suite}.*]==] [==[${A_PROGRAM}]==] [==[--gtest_filter=${suite}.*]==])\n"
           "set_tests_properties([==[${suite}.*]==] PROPERTIES WORKING_DIRECTORY [==[${A_WORKING_DIRECTORY}]==]"
           " TIMEOUT ${timeout} SKIP_REGULAR_EXPRESSION [==[${velmor_all_skipped_pattern}]==]")
    if(A_ENVIRONMENT)
      string(APPEND script " ENVIRONMENT [==[${A_ENVIRONMENT}]==]")
    endif()
    string(APPEND script ")\n")
  endforeach()
  file(WRITE "${A_TESTS_FILE}" "${script}")
endfunction()
