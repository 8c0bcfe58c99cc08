#!/usr/bin/env bash
# Writes Licences.txt: the licence texts of the libraries the host program links, as Debian ships them
# (/usr/share/doc/<package>/copyright, and the common licences those files point to), then the heading
# font's licence. Run again after a library is added:  apps/host/ui/resources/make-licences.sh
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
out="$here/Licences.txt"
# name|Debian package
libraries=(
  "Qt 6|libqt6core6"
  "OpenSSL|libssl3"
  "ngtcp2|libngtcp2-crypto-gnutls2"
  "GnuTLS|libgnutls30"
  "FFmpeg (libavcodec, libavutil, libswscale)|libavcodec59"
  "libyuv|libyuv0"
  "x264|libx264-164"
  "x265|libx265-199"
  "Opus|libopus0"
  "JSON for Modern C++|nlohmann-json3-dev"
  "libcurl|libcurl4"
  "spdlog|libspdlog1.10"
  "{fmt}|libfmt9"
  "ICU|libicu72"
  "libxcb|libxcb1"
  "Xlib|libx11-6"
  "xkbcommon|libxkbcommon-x11-0"
  "libxcvt|libxcvt0"
  "PulseAudio client library|libpulse0"
  "libsystemd|libsystemd0"
  "libsecret|libsecret-1-0"
  "libnatpmp|libnatpmp1"
  "MiniUPnPc|libminiupnpc17"
  "libmnl|libmnl0"
  "Avahi|libavahi-client3"
  "libqrencode|libqrencode4"
  "Asio|libasio-dev"
)
common=()
{
  echo "Velmor Host is built with the open-source software below. Each entry gives its copyright and licence."
  echo
  for entry in "${libraries[@]}"; do
    name="${entry%%|*}"
    package="${entry#*|}"
    file="/usr/share/doc/$package/copyright"
    [ -f "$file" ] || { echo "make-licences: $file is missing" >&2; exit 1; }
    echo "$name"
    echo "========================================"
    echo
    cat "$file"
    echo
    for licence in $(grep -o '/usr/share/common-licenses/[A-Za-z0-9.+-]*' "$file" | sort -u); do
      common+=("$licence")
    done
  done
  for licence in $(printf '%s\n' "${common[@]}" | sed 's/[.]$//' | sort -u); do
    [ -f "$licence" ] || continue
    echo "$(basename "$licence")"
    echo "========================================"
    echo
    cat "$licence"
    echo
  done
  echo "Space Grotesk"
  echo "========================================"
  echo
  cat "$here/SpaceGrotesk-OFL.txt"
} > "$out"
echo "make-licences: wrote $out ($(wc -c < "$out") bytes)"
