#!/usr/bin/env bash
# Prints the files a change touches, one per line, for the checks that look only at a
# change (clang-tidy, clang-format): the files changed since the merge base with main.
# A clean clone (CI) has no main branch of its own, or is main itself: then the last
# commit is the change, HEAD~1..HEAD (or, in a clone of one commit, every file of HEAD).
# Deleted files are left out. Notes on which range was taken go to standard error.
set -euo pipefail
cd "$(dirname "$0")/.."

base=$(git merge-base HEAD main 2>/dev/null || true)
if [ -n "$base" ] && [ "$base" != "$(git rev-parse HEAD)" ]; then
  git diff --name-only --diff-filter=d "$base" HEAD
elif git rev-parse -q --verify HEAD~1 >/dev/null; then
  echo "no merge base with main below HEAD; checking the last commit (HEAD~1..HEAD)" >&2
  git diff --name-only --diff-filter=d HEAD~1 HEAD
else
  echo "a single commit; checking every file of it" >&2
  git ls-tree -r --name-only HEAD
fi
