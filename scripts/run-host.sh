#!/usr/bin/env bash
# Installs what is missing, builds the host program and runs it with the given arguments.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$root"
"$root/scripts/setup.sh"
export CCACHE_DIR="${CCACHE_DIR:-$HOME/.cache/velmor-ccache}"
# Paths relative to the checkout, so a clone in another folder reuses the same cache.
export CCACHE_BASEDIR="$root" CCACHE_NOHASHDIR=1
cmake -S "$root" -B build/release -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
if [ ! -f "$root/apps/host/app/CMakeLists.txt" ]; then
  echo "The Velmor host program is not built yet: the libraries and their tests are (scripts/test.sh)."
  exit 0
fi
cmake --build build/release -j "$(nproc)" --target velmor-host
exec build/release/apps/host/app/velmor-host "$@"
