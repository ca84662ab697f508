#!/usr/bin/env bash
# The bash completions offer exactly the commands and flags the three programs have. The
# completions read them from the installed programs' usage texts at completion time; here
# each list is read back from those texts apart and compared with what the completion
# function offers for a typed line, so a change of the texts' form that the completions no
# longer read fails here.
#
#   completion_test.sh SOURCE_DIR BIN_DIR
source_dir=$1
bin=$(cd "$2" && pwd)
# The completions run the programs by the name typed, as a shell finds them.
export PATH="$bin:$PATH"
fail() { echo "FAIL: $*" >&2; exit 1; }
[ -r /usr/share/bash-completion/bash_completion ] || { echo "bash-completion is not installed"; exit 77; }
# shellcheck disable=SC1091
source /usr/share/bash-completion/bash_completion
for program in kesto kesto-admin kesto-server; do
  # shellcheck disable=SC1090
  source "$source_dir/packaging/bash-completion/$program"
done
# After bash-completion's own start-up, which is not written for these options.
set -euo pipefail

# What the completion offers for a command line whose last word is being typed.
offered() {
  COMP_WORDS=("$@")
  COMP_CWORD=$((${#COMP_WORDS[@]} - 1))
  COMP_LINE="$*"
  COMP_POINT=${#COMP_LINE}
  COMPREPLY=()
  local function
  function=$(complete -p "$1" | sed 's/.*-F \([^ ]*\) .*/\1/')
  "$function" "$1" "${COMP_WORDS[COMP_CWORD]}" "${COMP_WORDS[COMP_CWORD - 1]}"
  printf '%s\n' "${COMPREPLY[@]}" | sort -u | tr '\n' ' '
}
# The flags of a Go-style flag listing ("  -name type" lines) on standard error.
# The programs exit 2 after a usage text.
usage_of() { "$@" 2>&1 >/dev/null || true; }
flags_of() { usage_of "$@" | sed -n 's/^  -\([a-z-]*\).*/--\1/p' | sort -u | tr '\n' ' '; }
sorted() { printf '%s\n' "$@" | sort -u | tr '\n' ' '; }
same() { [ "$2" = "$3" ] || fail "$1: completion offers [$2], the program has [$3]"; }

echo "== kesto"
# The usage line names the agent commands; setup's, version and help are named apart.
usage=$(usage_of "$bin/kesto" | head -n 1 | sed 's/^usage: kesto \(.*\) \[flags\]$/\1/')
read -r -a agent_commands <<<"$(tr '|' ' ' <<<"$usage")"
same "kesto commands" "$(offered kesto '' | tr ' ' '\n' | grep -v '^-' | sort -u | tr '\n' ' ')" \
  "$(sorted "${agent_commands[@]}" version help setup prepare-uninstall authorize-uninstall)"
for command in "${agent_commands[@]}"; do
  same "kesto $command" "$(offered kesto "$command" -)" "$(flags_of "$bin/kesto" "$command" -h)"
done
for command in setup prepare-uninstall authorize-uninstall; do
  same "kesto $command" "$(offered kesto "$command" -)" "$(flags_of "$bin/kesto" "$command" -h)"
done
same "kesto scan --action" "$(offered kesto scan --action '')" "stop uninstall "

echo "== kesto-admin"
usage=$(usage_of "$bin/kesto-admin" | head -n 1 | sed 's/^usage: kesto-admin \(.*\) \[flags\]$/\1/')
read -r -a admin_commands <<<"$(tr '|' ' ' <<<"$usage")"
same "kesto-admin commands" "$(offered kesto-admin '')" "$(sorted "${admin_commands[@]}")"
for command in "${admin_commands[@]}"; do
  same "kesto-admin $command" "$(offered kesto-admin "$command" -)" "$(flags_of "$bin/kesto-admin" "$command" -h)"
done

echo "== kesto-server"
same "kesto-server" "$(offered kesto-server -)" "$(flags_of "$bin/kesto-server" -h)"
echo "== completion test passed"
