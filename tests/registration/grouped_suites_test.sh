#!/usr/bin/env bash
# Registers the fixture program's tests one entry per suite, as the build registers every test program's,
# runs them with ctest and checks how each entry ends: a skipped case never hides a failing one, and a
# failing entry prints GoogleTest's line naming the case.
# Usage: grouped_suites_test.sh <cmake/test_suites.cmake> <fixture program>
set -euo pipefail
script="$1" program="$2"
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
cat > "$work/register.cmake" <<CMAKE
include([==[$script]==])
velmor_register_test_suites(PROGRAM [==[$program]==] WORKING_DIRECTORY [==[$work]==]
  TESTS_FILE [==[$work/CTestTestfile.cmake]==] LIST_TIMEOUT 60 TIMEOUT_PER_TEST 300 TIMEOUT_MOST 900)
CMAKE
cmake -P "$work/register.cmake"
(cd "$work" && ctest --output-on-failure) > "$work/out.txt" 2>&1 || true

fail=0
while read -r entry expected; do
  line="$(grep -F " $entry " "$work/out.txt" | grep 'Test *#' || true)"
  if [[ "$line" != *"$expected"* ]]; then
    echo "entry '$entry': expected '$expected', got: ${line:-no such entry}"
    fail=1
  fi
done <<'CASES'
Passing.* Passed
Skipping.* Skipped
SkipAndPass.* Passed
SkipAndFail.* ***Failed
Cases/Param.* Passed
CASES
if ! grep -qF '[  FAILED  ] SkipAndFail.Failed' "$work/out.txt"; then
  echo "the failing entry's output does not name its failing case"
  fail=1
fi
if [ "$(grep -c 'Test *#' "$work/out.txt")" != 5 ]; then
  echo "expected 5 entries, one per suite"
  fail=1
fi
if [ "$fail" != 0 ]; then
  cat "$work/out.txt"
fi
exit $fail
