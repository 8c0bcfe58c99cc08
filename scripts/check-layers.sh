#!/usr/bin/env bash
# Checks that every folder of the kit, the host program and the tools includes only from the folders
# below it. Prints each offending include as "file:line: <folder> may not include <path>" and fails.
#   check-layers.sh [root]   (default: the checkout holding this script)
set -euo pipefail
root="${1:-$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)}"

kit_host="kit/support kit/protocol kit/transport kit/video kit/wiring kit/reach kit/hostsupport"
# folder: the folders it may include from (itself always). The first row whose folder holds the file wins,
# so a subfolder's row comes before its parent's.
rules=(
  "kit/support:"
  "kit/protocol:kit/support"
  "kit/transport/core:kit/support kit/protocol"
  "kit/transport/trust:kit/support kit/protocol kit/transport/core"
  "kit/transport/pairing:kit/support kit/protocol kit/transport/core kit/transport/trust"
  "kit/transport/admission:kit/support kit/protocol kit/transport/core kit/transport/trust kit/transport/pairing"
  "kit/transport/session:kit/support kit/protocol kit/transport/core kit/transport/trust kit/transport/pairing kit/transport/admission"
  "kit/transport/quic:kit/support kit/protocol kit/transport/core kit/transport/trust kit/transport/pairing kit/transport/admission"
  "kit/transport/videoflow:kit/support kit/protocol kit/transport/core kit/transport/trust kit/transport/pairing kit/transport/admission"
  "kit/transport:kit/support kit/protocol"
  "kit/video:kit/support kit/protocol"
  "kit/wiring:kit/support kit/protocol kit/transport kit/video"
  "kit/reach:kit/support kit/protocol kit/transport kit/video kit/wiring"
  "kit/away:kit/support kit/protocol kit/transport kit/video kit/wiring kit/reach"
  "kit/hostsupport:kit/support kit/protocol kit/transport kit/video kit/wiring kit/reach"
  "apps/host/system/storage:$kit_host"
  "apps/host/system/network:$kit_host"
  "apps/host/system/session:$kit_host apps/host/system/storage"
  "apps/host/system/dbus:$kit_host apps/host/system/storage apps/host/system/network apps/host/system/session"
  "apps/host/system/x11:$kit_host apps/host/system/storage apps/host/system/network apps/host/system/session apps/host/system/dbus"
  "apps/host/system:$kit_host"
  "apps/host/pairing:$kit_host apps/host/system"
  "apps/host/display:$kit_host apps/host/system"
  "apps/host/input:$kit_host apps/host/system"
  "apps/host/sound:$kit_host apps/host/system"
  "apps/host/app:$kit_host apps/host/system apps/host/pairing apps/host/display apps/host/input apps/host/sound"
  "apps/host/streaming:$kit_host apps/host/system apps/host/pairing apps/host/display apps/host/input apps/host/sound apps/host/app"
  "apps/host/ui:$kit_host apps/host/system apps/host/pairing apps/host/display apps/host/input apps/host/sound apps/host/streaming apps/host/app"
  "tools/velmorctl:$kit_host apps/host/system"
  "apps/host:$kit_host"
)

cd "$root"
table="$(printf '%s\n' "${rules[@]}")"
for top in kit apps tools; do
  [ -d "$top" ] && grep -rnE --include='*.hpp' --include='*.cpp' --include='*.h' --include='*.c' \
    '^[[:space:]]*#[[:space:]]*include[[:space:]]*"(kit|apps|tools|tests)/' "$top" || true
done | awk -v table="$table" '
  BEGIN {
    n = split(table, lines, "\n")
    for (i = 1; i <= n; i++) {
      folder[i] = substr(lines[i], 1, index(lines[i], ":") - 1)
      deps[i] = substr(lines[i], index(lines[i], ":") + 1)
    }
    bad = 0
  }
  function within(path, dir) { return index(path, dir "/") == 1 }
  {
    file = $0; sub(/:.*/, "", file)
    rest = substr($0, length(file) + 2)
    line = rest; sub(/:.*/, "", line)
    included = rest; sub(/^[^"]*"/, "", included); sub(/".*/, "", included)
    layer = ""; rule = 0
    for (i = 1; i <= n; i++) if (within(file, folder[i])) { layer = folder[i]; rule = i; break }
    if (layer == "") { layer = file; sub(/\/[^\/]*$/, "", layer) }  # a folder outside the table: only itself
    if (within(included, layer)) next
    ok = 0
    if (rule) { m = split(deps[rule], d, " "); for (j = 1; j <= m; j++) if (within(included, d[j])) ok = 1 }
    if (!ok) { printf "%s:%s: %s may not include %s\n", file, line, layer, included > "/dev/stderr"; bad = 1 }
  }
  END {
    if (bad) exit 1
    print "layers: every include points downward"
  }'
