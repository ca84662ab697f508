#!/usr/bin/env bash
# Runs clang-tidy with the checks of .clang-tidy over the C++ sources a change touches,
# using the compile commands of a configured build (CMAKE_EXPORT_COMPILE_COMMANDS, on in
# the top CMakeLists.txt).
#
#   scripts/tidy.sh BUILD_DIR          the sources the change touches (scripts/changed_files.sh)
#   scripts/tidy.sh BUILD_DIR --all    every source of the build (to try a new check)
#
# A changed header is checked through the source of the same name beside it. Exits 1 on
# any finding.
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
  changed=$(bash scripts/changed_files.sh)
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
