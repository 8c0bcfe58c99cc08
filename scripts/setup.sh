#!/usr/bin/env bash
# Installs the Debian packages listed in scripts/packages.txt that are missing. Idempotent: when everything
# is present it changes nothing and never touches the network.
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
mapfile -t wanted < <(sed -e 's/#.*//' -e 's/[[:space:]]//g' "$here/packages.txt" | grep -v '^$')
missing=()
for pkg in "${wanted[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$pkg")
  fi
done
if [ ${#missing[@]} -eq 0 ]; then
  exit 0
fi
echo "setup: installing ${missing[*]}" >&2
sudo_cmd=()
if [ "$(id -u)" -ne 0 ]; then sudo_cmd=(sudo); fi
export DEBIAN_FRONTEND=noninteractive
"${sudo_cmd[@]}" apt-get -o DPkg::Lock::Timeout=900 update -qq

# The servers the tests start for themselves (coturn, miniupnpd, PulseAudio) come with services that their
# packages would start and enable at boot: a policy-rc.d keeps them from starting during the install, and
# the services of those installed now are disabled afterwards. A machine's own PulseAudio is left alone.
policy=/usr/sbin/policy-rc.d
own_policy=0
if [ ! -e "$policy" ]; then
  printf '#!/bin/sh\nexit 101\n' | "${sudo_cmd[@]}" tee "$policy" >/dev/null
  "${sudo_cmd[@]}" chmod 755 "$policy"
  own_policy=1
fi
remove_policy() { if [ "$own_policy" = 1 ]; then "${sudo_cmd[@]}" rm -f "$policy"; fi; }
trap remove_policy EXIT
"${sudo_cmd[@]}" apt-get -o DPkg::Lock::Timeout=900 install -y -qq --no-install-recommends "${missing[@]}"
remove_policy
trap - EXIT

quiet_service() { # package, system units...
  local package="$1"; shift
  [[ " ${missing[*]} " == *" $package "* ]] || return 0
  if command -v systemctl >/dev/null; then
    "${sudo_cmd[@]}" systemctl disable --now "$@" >/dev/null 2>&1 || true
  fi
  if command -v update-rc.d >/dev/null; then
    for unit in "$@"; do
      [ -e "/etc/init.d/$unit" ] && "${sudo_cmd[@]}" update-rc.d "$unit" disable >/dev/null 2>&1 || true
    done
  fi
}
quiet_service coturn coturn
quiet_service miniupnpd-nftables miniupnpd
if [[ " ${missing[*]} " == *" pulseaudio "* ]] && command -v systemctl >/dev/null; then
  # The package enables the per-user sound server for every login; the tests start a private one.
  "${sudo_cmd[@]}" systemctl --global disable pulseaudio.service pulseaudio.socket >/dev/null 2>&1 || true
fi
