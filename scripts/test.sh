#!/usr/bin/env bash
# Installs what is missing, then runs the stages in this order:
#   release   optimised build (RelWithDebInfo) with the benchmarks: every test, the layering check and
#             one short run of every benchmark (so none rots)
#   fuzz      clang build of the libFuzzer targets, each run for a bounded time, and clang's thread-safety
#             analysis of the files that mark what their mutexes guard (syntax only, no build)
#   tsan      ThreadSanitizer build (build/tsan): every test; reports left out are listed, each with its
#             reason, in scripts/tsan-suppressions.txt. Not in the default: a whole build of its own
#   sanitize  AddressSanitizer + UndefinedBehaviorSanitizer build: every test and the layering check (last,
#             so that its summary closes the run)
#   VELMOR_STAGES    stages to run (default "fuzz sanitize"; add "release" for the optimised stage, "tsan"
#                    for the ThreadSanitizer one; order is always the one above)
#   VELMOR_JOBS      parallel jobs (default: the number of cores)
#   VELMOR_FUZZ_SECONDS  seconds per fuzz target (default 20)
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$root"
# Each step closes with a line of its minutes ("== sanitize: tests 21.4 min"), so a CI log shows where a
# run's time went.
minutes_since() { awk -v from="$1" -v to="$(date +%s)" 'BEGIN { printf "%.1f", (to - from) / 60 }'; }
run_started=$(date +%s)
echo "== packages"
"$root/scripts/setup.sh"
echo "== packages: $(minutes_since "$run_started") min"

jobs="${VELMOR_JOBS:-$(nproc)}"
stages=" ${VELMOR_STAGES:-fuzz sanitize} "
export CCACHE_DIR="${CCACHE_DIR:-$HOME/.cache/velmor-ccache}"
# Paths relative to the checkout, so a clone in another folder reuses the same cache.
export CCACHE_BASEDIR="$root" CCACHE_NOHASHDIR=1
export CCACHE_MAXSIZE="${CCACHE_MAXSIZE:-5G}"
export CTEST_OUTPUT_ON_FAILURE=1
status=0

# Why each failed test failed, in a few lines per test, repeated at the very end of the run: a CI page that shows
# only a log's last lines still names the cause (the whole output is further up, CTEST_OUTPUT_ON_FAILURE).
digest="$(mktemp)"
trap 'rm -f "$digest"' EXIT
failure_digest() { # stage name, build dir
  local temporary="$2/Testing/Temporary"
  [ -s "$temporary/LastTestsFailed.log" ] || return 0
  awk -v stage="$1" '
    FNR == NR { sub(/^[0-9]+:/, ""); failed[$0] = 1; next }
    / Testing: / { name = substr($0, index($0, " Testing: ") + 10); inside = (name in failed); after = 0; next }
    /^<end of output>/ { inside = 0; next }
    !inside { next }
    after > 0 { print "   " $0; after--; next }
    /: Failure$/ { print stage " " name ": " $0; after = 2; next }
    /^\[  FAILED  \] [^ ]+\.[^ ]+ \(/ || /^SUMMARY: / || /^terminate called/ { print stage " " name ": " $0 }
  ' "$temporary/LastTestsFailed.log" "$temporary/LastTest.log" >> "$digest"
}

stage() { # name, build dir, ctest filter, cmake options...
  local name="$1" dir="$2" filter="$3" started built; shift 3
  started=$(date +%s)
  echo "== $name"
  cmake -S "$root" -B "$dir" -G Ninja -DVELMOR_WERROR=ON "$@" >/dev/null
  if [ "$name" = fuzz ]; then
    cmake --build "$dir" -j "$jobs" --target velmor_fuzzers
  else
    cmake --build "$dir" -j "$jobs"
  fi
  echo "== $name: build $(minutes_since "$started") min"
  built=$(date +%s)
  (cd "$dir" && ctest -j "$jobs" ${filter:+-R "$filter"} --timeout 600) || { status=1; failure_digest "$name" "$dir"; }
  echo "== $name: tests $(minutes_since "$built") min"
}

[[ "$stages" != *" release "* ]] || stage release build/release "" -DCMAKE_BUILD_TYPE=RelWithDebInfo
# The fuzz and sanitizer stages keep line tables only (-g1): a sanitizer or fuzzer report needs no more to name
# functions, files and lines, and full debug information costs about a sixth more compile time and a third
# more disk. A build folder of one's own for a debugger keeps the usual -g.
[[ "$stages" != *" fuzz "* ]] || CC=clang-14 CXX=clang++-14 \
  stage fuzz build/fuzz '^(fuzz|threads)\.' -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVELMOR_FUZZ=ON \
  -DCMAKE_C_FLAGS_RELWITHDEBINFO="-O1 -g1 -DNDEBUG" -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O1 -g1 -DNDEBUG" \
  -DVELMOR_FUZZ_SECONDS="${VELMOR_FUZZ_SECONDS:-20}"
# ThreadSanitizer: unoptimised with line tables like the sanitizer stage; the suppressions file and the
# report options reach every test (and the programs it starts) through the build's test environment.
[[ "$stages" != *" tsan "* ]] || \
  stage tsan build/tsan "" -DCMAKE_BUILD_TYPE=Debug -DVELMOR_TSAN=ON -DVELMOR_BENCH=OFF \
  -DCMAKE_C_FLAGS_DEBUG=-g1 -DCMAKE_CXX_FLAGS_DEBUG=-g1
# The whole suite last, so that its summary closes the run.
[[ "$stages" != *" sanitize "* ]] || ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 \
  stage sanitize build/sanitize "" -DCMAKE_BUILD_TYPE=Debug -DVELMOR_SANITIZE=ON -DVELMOR_BENCH=OFF \
  -DCMAKE_C_FLAGS_DEBUG=-g1 -DCMAKE_CXX_FLAGS_DEBUG=-g1
echo "== whole run: $(minutes_since "$run_started") min"
if [ -s "$digest" ]; then
  echo "== why the failed tests failed (first lines of each):"
  cat "$digest"
fi
exit $status
