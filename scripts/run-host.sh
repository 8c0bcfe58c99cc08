#!/usr/bin/env bash
# Installs what is missing, builds the host program and velmorctl, and runs the host with the given
# arguments. Without a desktop session the host starts a private X server and prints a pairing link and its
# QR code; `build/release/tools/velmorctl/velmorctl status` (or `pair`, `unpair`) drives it from another
# terminal.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$root"
"$root/scripts/setup.sh"
export CCACHE_DIR="${CCACHE_DIR:-$HOME/.cache/velmor-ccache}"
# Paths relative to the checkout, so a clone in another folder reuses the same cache.
export CCACHE_BASEDIR="$root" CCACHE_NOHASHDIR=1
cmake -S "$root" -B build/release -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build/release -j "$(nproc)" --target velmor-host velmorctl
exec build/release/apps/host/velmor-host "$@"
