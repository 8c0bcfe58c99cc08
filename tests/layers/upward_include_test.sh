#!/usr/bin/env bash
# The layering check passes a tree whose includes point downward and fails, naming the include, as soon
# as one include points up: between top folders, and between the transport's subfolders.
set -euo pipefail
check="$1"
tree="$(mktemp -d)"
trap 'rm -rf "$tree"' EXIT
mkdir -p "$tree/kit/protocol" "$tree/kit/transport/core" "$tree/kit/transport/pairing" "$tree/kit/transport/session"
printf '#include "kit/protocol/message.hpp"\n#include "kit/support/log.hpp"\n' > "$tree/kit/transport/core/fine.hpp"
printf '#pragma once\n#include "kit/protocol/byte_codec.hpp"\n' > "$tree/kit/protocol/message.hpp"
printf '#pragma once\n#include "kit/transport/core/fine.hpp"\n' > "$tree/kit/transport/pairing/link.hpp"
printf '#pragma once\n#include "kit/transport/pairing/link.hpp"\n' > "$tree/kit/transport/session/session.hpp"
"$check" "$tree" >/dev/null

# file that gets the upward include | the include
cases=(
  "kit/protocol/message.hpp|kit/transport/core/transport.hpp"
  "kit/transport/pairing/link.hpp|kit/transport/session/session.hpp"
  "kit/transport/core/fine.hpp|kit/transport/pairing/link.hpp"
)
for case in "${cases[@]}"; do
  file="${case%%|*}"
  included="${case#*|}"
  cp "$tree/$file" "$tree/$file.kept"
  printf '#include "%s"\n' "$included" >> "$tree/$file"
  line="$(wc -l < "$tree/$file")"
  layer="${file%/*}"
  if "$check" "$tree" 2> "$tree/errors"; then
    echo "an include from $layer into $included passed the check" >&2
    exit 1
  fi
  grep -qF "$file:$line: $layer may not include $included" "$tree/errors" || {
    echo "the failure does not name the include:" >&2
    cat "$tree/errors" >&2
    exit 1
  }
  mv "$tree/$file.kept" "$tree/$file"
  "$check" "$tree" >/dev/null
done
echo "upward includes caught"
