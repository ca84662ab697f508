#!/usr/bin/env bash
# Fails when a C++ file that the change touches (scripts/changed_files.sh) is not formatted
# as .clang-format says, and prints the difference. `--all` checks the whole tree.
# Fix with: clang-format -i FILE...
set -euo pipefail
cd "$(dirname "$0")/.."

format=$(command -v clang-format-14 || command -v clang-format) || {
  echo "format: clang-format not installed" >&2
  exit 2
}

if [ "${1:-}" = "--all" ]; then
  mapfile -t candidates < <(git ls-files)
else
  mapfile -t candidates < <(bash scripts/changed_files.sh)
fi
files=()
for file in "${candidates[@]}"; do
  case "$file" in
    src/* | cmd/* | tests/* | bench/* | fuzz/* | tools/*) ;;
    *) continue ;;
  esac
  case "$file" in
    *.cc | *.h | *.inc) [ -f "$file" ] && files+=("$file") ;;
  esac
done
if [ ${#files[@]} -eq 0 ]; then
  echo "format: no C++ files to check"
  exit 0
fi

failed=0
for file in "${files[@]}"; do
  if ! diff -u --label "$file" --label "$file (formatted)" "$file" <("$format" --style=file "$file"); then
    failed=1
  fi
done
if [ "$failed" = 1 ]; then
  echo "format: the files above differ from .clang-format; run clang-format -i on them" >&2
  exit 1
fi
echo "format: ${#files[@]} file(s) formatted as .clang-format says"
