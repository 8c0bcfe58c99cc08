#!/usr/bin/env bash
# Runs clang's thread-safety analysis over every source file that marks what its mutexes guard
# (kit/support/thread_safety.hpp): the file itself carries a mark, or includes a header of ours that does.
# Each file is compiled for syntax only with the flags of its entry in the clang build's
# compile_commands.json, so the check costs a few front-end passes, not a build.
#   scripts/check-thread-safety.sh <clang build folder> <source root>
set -euo pipefail
build="$(cd "$1" && pwd)"
root="$(cd "$2" && pwd)"
cd "$root"

marks='VELMOR_(GUARDED_BY|PT_GUARDED_BY|REQUIRES|EXCLUDES)\('
mapfile -t marked < <(grep -rlE "$marks" kit apps tools --include='*.hpp' --include='*.cpp' | sort)
if [ "${#marked[@]}" -eq 0 ]; then
  echo "no file marks what a mutex guards" >&2
  exit 1
fi
sources=()
for file in "${marked[@]}"; do
  case "$file" in
    *.cpp) sources+=("$file") ;;
    *.hpp) mapfile -t -O "${#sources[@]}" sources < <(grep -rlF "#include \"$file\"" kit apps tools --include='*.cpp') ;;
  esac
done
mapfile -t sources < <(printf '%s\n' "${sources[@]}" | sort -u)

python3 - "$build/compile_commands.json" "$root" "${sources[@]}" <<'EOF'
import concurrent.futures, json, os, shlex, subprocess, sys
database, root, wanted = sys.argv[1], sys.argv[2], sys.argv[3:]
entries = {}
for entry in json.load(open(database)):
    path = os.path.relpath(os.path.join(entry["directory"], entry["file"]), root)
    entries.setdefault(path, entry)
def check(source):
    entry = entries.get(source)
    if entry is None:
        print(f"{source}: not in the clang build", file=sys.stderr)
        return False
    words = entry["arguments"] if "arguments" in entry else shlex.split(entry["command"])
    command, skip = [], False
    for word in words:
        if skip:
            skip = False
        elif word in ("-o", "-MF", "-MT", "-MQ"):
            skip = True
        elif word in ("-c", "-MD", "-MMD"):
            pass
        else:
            command.append(word)
    command += ["-fsyntax-only", "-Wthread-safety", "-Werror"]
    return subprocess.run(command, cwd=entry["directory"]).returncode == 0
with concurrent.futures.ThreadPoolExecutor(max_workers=min(4, os.cpu_count() or 1)) as pool:
    failed = [source for source, clean in zip(wanted, pool.map(check, wanted)) if not clean]
print(f"thread-safety analysis: {len(wanted) - len(failed)} of {len(wanted)} files clean")
sys.exit(1 if failed else 0)
EOF
