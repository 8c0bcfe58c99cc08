set(velmor_test_suites_script ${CMAKE_CURRENT_LIST_DIR}/test_suites.cmake)

# Helpers shared by the folder CMakeLists. Each folder globs its own sources, so adding a file never
# touches a CMakeLists that another folder owns.

# velmor_sources(<var> <ext> [subdirs...]): the folder's files of one extension, plus those of the named
# subfolders (a folder split by concern still builds as one target).
function(velmor_sources var ext)
  set(patterns ${CMAKE_CURRENT_SOURCE_DIR}/*.${ext})
  foreach(sub ${ARGN})
    if(NOT IS_DIRECTORY ${CMAKE_CURRENT_SOURCE_DIR}/${sub})
      message(FATAL_ERROR "${CMAKE_CURRENT_SOURCE_DIR}: no subfolder '${sub}'")
    endif()
    list(APPEND patterns ${CMAKE_CURRENT_SOURCE_DIR}/${sub}/*.${ext})
  endforeach()
  file(GLOB found CONFIGURE_DEPENDS ${patterns})
  set(${var} ${found} PARENT_SCOPE)
endfunction()

# velmor_library(<target> [SUBDIRS <folders...>] [DEPS <targets...>] [PRIVATE_DEPS <targets...>]): a static
# library of the folder's *.cpp files (and those of SUBDIRS). Headers are included by their path from the
# repository root: #include "kit/protocol/byte_codec.hpp". DEPS are what the folder's headers expose;
# PRIVATE_DEPS (outside libraries only its .cpp files use) are linked without reaching users' compiles.
# With VELMOR_UNITY_LIBRARIES its files are compiled up to 16 at a time, so, as in a test program, a name a
# file keeps to itself (in an unnamed namespace) must differ from those of the library's other files.
function(velmor_library target)
  cmake_parse_arguments(A "" "" "DEPS;PRIVATE_DEPS;SUBDIRS" ${ARGN})
  velmor_sources(srcs cpp ${A_SUBDIRS})
  velmor_sources(hdrs hpp ${A_SUBDIRS})
  if(srcs)
    add_library(${target} STATIC ${srcs} ${hdrs})
    target_include_directories(${target} PUBLIC ${PROJECT_SOURCE_DIR})
    target_link_libraries(${target} PUBLIC ${A_DEPS} PRIVATE ${A_PRIVATE_DEPS})
    # Under the sanitizers most of a library file's compile time goes to the headers and to the code of the
    # templates and inline functions it uses (Asio's coroutines above all), which a batch compiles once: the
    # 21 files of kit/reach took 264 s of processor time one at a time, 180 s eight at a time and 153 s in
    # one compile. The clang build keeps one compile per file: the thread-safety check reads each file's
    # entry in its compile commands (and that build compiles none of these libraries).
    if(VELMOR_UNITY_LIBRARIES AND NOT VELMOR_FUZZ)
      set_target_properties(${target} PROPERTIES UNITY_BUILD ON UNITY_BUILD_BATCH_SIZE 16)
      if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
        # GCC warns when a type with linkage holds one without, unless the latter is defined in the file
        # being compiled, which in a batch is the batch file: every coroutine's frame that holds a lambda
        # of an included file would warn.
        target_compile_options(${target} PRIVATE -Wno-subobject-linkage)
      endif()
    endif()
  else()
    add_library(${target} INTERFACE)
    target_include_directories(${target} INTERFACE ${PROJECT_SOURCE_DIR})
    target_link_libraries(${target} INTERFACE ${A_DEPS} ${A_PRIVATE_DEPS})
  endif()
endfunction()

# velmor_tests(<target> [SUBDIRS <folders...>] [DEPS <targets...>]): one GoogleTest program of the
# folder's *.cpp files (and those of SUBDIRS), its tests registered with CTest one entry per suite. With
# VELMOR_UNITY_TESTS its files are compiled VELMOR_UNITY_BATCH_SIZE at a time, several files to one compile, so
# the names a test file keeps to itself must differ from those of the program's other files (a file that truly
# cannot share a compile sets SKIP_UNITY_BUILD_INCLUSION, with the reason). A parameterised
# case is named by the suite's name generator, else by its index, never by its printed value (which may
# hold raw bytes or addresses), so every name is the same in every build and can be given to ctest -R.
function(velmor_tests target)
  cmake_parse_arguments(A "" "" "DEPS;SUBDIRS" ${ARGN})
  velmor_sources(srcs cpp ${A_SUBDIRS})
  if(NOT srcs)
    return()
  endif()
  add_executable(${target} ${srcs})
  target_include_directories(${target} PRIVATE ${PROJECT_SOURCE_DIR})
  target_link_libraries(${target} PRIVATE ${A_DEPS} GTest::gmock GTest::gtest_main)
  if(VELMOR_UNITY_TESTS)
    # Most of a test file's compile time goes to the same headers (Asio, GoogleTest, ours) under the
    # sanitizers; compiling several files at once pays for them once per batch.
    set_target_properties(${target} PROPERTIES UNITY_BUILD ON UNITY_BUILD_BATCH_SIZE ${VELMOR_UNITY_BATCH_SIZE})
  endif()
  # The tests are registered one CTest entry per suite (cmake/test_suites.cmake says why), listed just before
  # ctest runs them.
  set(include_file ${CMAKE_CURRENT_BINARY_DIR}/${target}_include.cmake)
  set(tests_file ${CMAKE_CURRENT_BINARY_DIR}/${target}_suites.cmake)
  file(GENERATE OUTPUT ${include_file} CONTENT
"if(EXISTS [==[$<TARGET_FILE:${target}>]==])
  if(NOT EXISTS [==[${tests_file}]==] OR NOT [==[${tests_file}]==] IS_NEWER_THAN [==[$<TARGET_FILE:${target}>]==]
     OR NOT [==[${tests_file}]==] IS_NEWER_THAN [==[${velmor_test_suites_script}]==])
    include([==[${velmor_test_suites_script}]==])
    velmor_register_test_suites(PROGRAM [==[$<TARGET_FILE:${target}>]==]
      WORKING_DIRECTORY [==[${CMAKE_CURRENT_BINARY_DIR}]==] TESTS_FILE [==[${tests_file}]==]
      LIST_TIMEOUT 60 TIMEOUT_PER_TEST 300 TIMEOUT_MOST 900 ENVIRONMENT [==[${VELMOR_TEST_ENVIRONMENT}]==])
  endif()
  include([==[${tests_file}]==])
else()
  add_test(${target}_NOT_BUILT ${target}_NOT_BUILT)
endif()
")
  set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES ${include_file})
endfunction()

# velmor_benchmarks([DEPS <targets...>]): one Google Benchmark program per *.cpp file of the folder, each
# also run once briefly by CTest (bench.<name>) so that none stops building or running unnoticed.
function(velmor_benchmarks)
  cmake_parse_arguments(A "" "" "DEPS" ${ARGN})
  file(GLOB srcs CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  foreach(src ${srcs})
    get_filename_component(name ${src} NAME_WE)
    add_executable(bench_${name} ${src})
    target_include_directories(bench_${name} PRIVATE ${PROJECT_SOURCE_DIR})
    target_link_libraries(bench_${name} PRIVATE ${A_DEPS} benchmark::benchmark_main)
    add_test(NAME bench.${name} COMMAND bench_${name} --benchmark_min_time=0.01)
    # A benchmark that cannot measure reports an error and still exits with 0.
    set_tests_properties(bench.${name} PROPERTIES TIMEOUT 600 RUN_SERIAL TRUE FAIL_REGULAR_EXPRESSION "ERROR OCCURRED")
  endforeach()
endfunction()

# velmor_fuzzers([DEPS <targets...>]): one libFuzzer program per *.cpp file of the folder, each run by
# CTest for VELMOR_FUZZ_SECONDS from the seeds in corpus/<name>/ when that folder exists.
function(velmor_fuzzers)
  cmake_parse_arguments(A "" "" "DEPS" ${ARGN})
  file(GLOB srcs CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  foreach(src ${srcs})
    get_filename_component(name ${src} NAME_WE)
    add_executable(fuzz_${name} ${src})
    target_include_directories(fuzz_${name} PRIVATE ${PROJECT_SOURCE_DIR})
    target_link_libraries(fuzz_${name} PRIVATE ${A_DEPS})
    target_link_options(fuzz_${name} PRIVATE -fsanitize=fuzzer)
    add_dependencies(velmor_fuzzers fuzz_${name})
    set(work ${CMAKE_CURRENT_BINARY_DIR}/corpus_${name})
    set(seeds)
    if(EXISTS ${CMAKE_CURRENT_SOURCE_DIR}/corpus/${name})
      set(seeds ${CMAKE_CURRENT_SOURCE_DIR}/corpus/${name})
    endif()
    add_test(NAME fuzz.${name}
      COMMAND ${CMAKE_COMMAND} -E env ASAN_OPTIONS=detect_leaks=1
              $<TARGET_FILE:fuzz_${name}> -max_total_time=${VELMOR_FUZZ_SECONDS} -rss_limit_mb=2048
              -print_final_stats=1 ${work} ${seeds})
    set_tests_properties(fuzz.${name} PROPERTIES TIMEOUT 600)
    file(MAKE_DIRECTORY ${work})
  endforeach()
endfunction()
