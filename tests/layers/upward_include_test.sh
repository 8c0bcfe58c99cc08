#!/usr/bin/env bash
# The layering check passes a tree whose includes point downward and fails, naming the include, as soon
# as the protocol includes from the transport.
set -euo pipefail
check="$1"
tree="$(mktemp -d)"
trap 'rm -rf "$tree"' EXIT
mkdir -p "$tree/kit/protocol" "$tree/kit/transport/core"
printf '#include "kit/protocol/message.hpp"\n#include "kit/support/log.hpp"\n' > "$tree/kit/transport/core/fine.hpp"
printf '#pragma once\n#include "kit/protocol/byte_codec.hpp"\n' > "$tree/kit/protocol/message.hpp"
"$check" "$tree" >/dev/null

printf '#include "kit/transport/core/transport.hpp"\n' >> "$tree/kit/protocol/message.hpp"
if "$check" "$tree" 2> "$tree/errors"; then
  echo "an include from kit/protocol into kit/transport passed the check" >&2
  exit 1
fi
grep -qF 'kit/protocol/message.hpp:3: kit/protocol may not include kit/transport/core/transport.hpp' "$tree/errors" || {
  echo "the failure does not name the include:" >&2
  cat "$tree/errors" >&2
  exit 1
}
echo "upward include caught"
