#!/usr/bin/env bash
# Runs clang-tidy with the checks of .clang-tidy over the C++ sources a change touches,
# using the compile commands of a configured build (CMAKE_EXPORT_COMPILE_COMMANDS, on in
# the top CMakeLists.txt).
#
#   scripts/tidy.sh BUILD_DIR          the sources changed since the merge base with main
#   scripts/tidy.sh BUILD_DIR --all    every source of the build (to try a new check)
#
# A clean clone (CI) has no main branch of its own, or is main itself: then the last commit
# is the change, HEAD~1..HEAD (or, in a clone of one commit, every file of HEAD). A changed
# header is checked through the source of the same name beside it. Exits 1 on any finding.
set -euo pipefail
cd "$(dirname "$0")/.."

build=${1:?usage: scripts/tidy.sh BUILD_DIR [--all]}
commands="$build/compile_commands.json"
[ -f "$commands" ] || { echo "tidy: no $commands; configure the build first" >&2; exit 2; }
tidy=$(command -v clang-tidy-14 || command -v clang-tidy) || { echo "tidy: clang-tidy not installed" >&2; exit 2; }

# Every source file the build compiles (the build's own generated files aside).
mapfile -t compiled < <(python3 -c 'import json,sys; [print(e["file"]) for e in json.load(open(sys.argv[1]))]' \
  "$commands" | grep -v "^$PWD/build/" | sort -u)

if [ "${2:-}" = "--all" ]; then
  files=("${compiled[@]}")
else
  base=$(git merge-base HEAD main 2>/dev/null || true)
  if [ -n "$base" ] && [ "$base" != "$(git rev-parse HEAD)" ]; then
    changed=$(git diff --name-only --diff-filter=d "$base" HEAD)
  elif git rev-parse -q --verify HEAD~1 >/dev/null; then
    echo "tidy: no merge base with main below HEAD; checking the last commit (HEAD~1..HEAD)"
    changed=$(git diff --name-only --diff-filter=d HEAD~1 HEAD)
  else
    echo "tidy: a single commit; checking every file of it"
    changed=$(git ls-tree -r --name-only HEAD)
  fi
  files=()
  for file in $changed; do
    case "$file" in
      *.cc) candidate=$PWD/$file ;;
      *.h) candidate=$PWD/${file%.h}.cc ;;
      *) continue ;;
    esac
    for known in "${compiled[@]}"; do
      if [ "$known" = "$candidate" ]; then files+=("$candidate"); break; fi
    done
  done
fi

if [ ${#files[@]} -eq 0 ]; then
  echo "tidy: no C++ sources to check"
  exit 0
fi
echo "tidy: checking ${#files[@]} file(s)"
# GCC's warning options mean nothing to clang: not a finding. The counts of the compiler
# warnings that the checks leave out are noise.
printf '%s\0' "${files[@]}" |
  xargs -0 -n 4 -P "$(nproc 2>/dev/null || echo 2)" \
    "$tidy" -p "$build" --quiet --extra-arg=-Wno-unknown-warning-option \
    2> >(grep -Ev '^[0-9]+ warnings? (and [0-9]+ errors? )?generated\.$' >&2)
