#!/usr/bin/env bash
# Renders every screen of the popover and every window of the host to PNG files in <folder>, as a person
# sees them: the screen rig test shows each on Xvfb at 1x and 2x, in the dark and the light palette, checks
# it and saves what the X server shows (<scale>x-<state>.png, light-<scale>x-<state>.png).
#   scripts/screens.sh <folder>
# Builds the popover test program first, in $VELMOR_BUILD (default build/sanitize, configured as the test
# command's sanitizer stage when it is not yet).
set -euo pipefail
if [ $# -ne 1 ]; then
  echo "usage: scripts/screens.sh <folder>" >&2
  exit 2
fi
root="$(cd "$(dirname "$0")/.." && pwd)"
folder="$(realpath -m "$1")"
build="${VELMOR_BUILD:-build/sanitize}"
export CCACHE_DIR="${CCACHE_DIR:-$HOME/.cache/velmor-ccache}"
export CCACHE_BASEDIR="$root" CCACHE_NOHASHDIR=1
cd "$root"
mkdir -p "$folder"
if [ ! -f "$build/build.ninja" ]; then
  cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Debug -DVELMOR_SANITIZE=ON -DVELMOR_BENCH=OFF \
    -DCMAKE_C_FLAGS_DEBUG=-g1 -DCMAKE_CXX_FLAGS_DEBUG=-g1 >/dev/null
fi
cmake --build "$build" -j "${VELMOR_JOBS:-2}" --target velmor_host_ui_popover_tests
status=0
for scheme in dark light; do
  (cd "$build" && VELMOR_SCREENS_DIR="$folder" VELMOR_COLOR_SCHEME="$scheme" \
    ctest -R '^Scale[12]x/ScreenRig\.' --output-on-failure --timeout 300) || status=1
done
ls "$folder"/*.png | wc -l | xargs echo "PNG files in $folder:"
exit $status
