#!/usr/bin/env bash
# The shipped systemd unit and its generator, without a running systemd: the unit's
# exposure as systemd-analyze scores it offline stays at or below what it reached when its
# hardening was last raised, and the generator turns the --path flags of a flags file
# into the writable paths of a drop-in.
#
#   unit_test.sh SOURCE_DIR
set -euo pipefail
source_dir=$(cd "$1" && pwd)
unit=$source_dir/packaging/systemd/kesto.service
generator=$source_dir/packaging/systemd/kesto-generator
work=$(mktemp -d "${TMPDIR:-/tmp}/kesto-unit.XXXXXX")
trap 'rm -rf "$work"' EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }

echo "== hardening"
for setting in ProtectSystem=strict "ReadWritePaths=-/home -/srv" ProtectProc=invisible ProcSubset=pid \
  PrivateMounts=yes SystemCallFilter=@system-service "SystemCallFilter=fanotify_init fanotify_mark" \
  NoNewPrivileges=yes; do
  grep -qx "$setting" "$unit" || fail "the unit lacks $setting"
done
# Its read-only /home would win over ReadWritePaths=/home and fail every quarantine there.
if grep -q '^ProtectHome=' "$unit"; then fail "ProtectHome= is back in the unit"; fi
if command -v systemd-analyze >/dev/null; then
  exposure=$(systemd-analyze security --offline=yes "$unit" 2>/dev/null | sed -n 's/.*Overall exposure level for kesto.service: \([0-9.]*\).*/\1/p')
  [ -n "$exposure" ] || fail "systemd-analyze gave no exposure"
  echo "exposure $exposure"
  awk -v e="$exposure" 'BEGIN { exit !(e <= 2.7) }' || fail "exposure $exposure is above 2.7"
fi

echo "== generator"
# Each case: the KESTO_ARGS line of the flags file, then the drop-in's ReadWritePaths=
# ("none": no drop-in).
mkdir -p "$work/tree/srv/data"
: > "$work/tree/srv/data/one-file"
while IFS='|' read -r line want; do
  rm -rf "$work/out"
  line=${line//@/$work/tree}
  printf '# comment\n%s\n' "$line" > "$work/defaults"
  KESTO_DEFAULTS=$work/defaults sh "$generator" "$work/out" "$work/early" "$work/late" || fail "generator failed on: $line"
  dropin=$work/out/kesto.service.d/50-scanned-paths.conf
  if [ "$want" = none ]; then
    [ ! -e "$dropin" ] || fail "[$line] wrote $(cat "$dropin")"
    continue
  fi
  [ -f "$dropin" ] || fail "[$line] no drop-in"
  [ "$(sed -n 2p "$dropin")" = "[Service]" ] || fail "[$line] no [Service] section"
  got=$(sed -n 's/^ReadWritePaths=//p' "$dropin")
  [ "$got" = "${want//@/$work/tree}" ] || fail "[$line] ReadWritePaths=$got, want ${want//@/$work/tree}"
done <<'CASES'
KESTO_ARGS="--path /home"|-/home
KESTO_ARGS="--path /home --path=/opt/data --interval 15m --quarantine"|-/home -/opt/data
KESTO_ARGS='-path /var/mail'|-/var/mail
KESTO_ARGS=--path /srv/www|-/srv/www
KESTO_ARGS="--path @/srv/data/one-file --path @/srv/data"|-@/srv/data -@/srv/data
KESTO_ARGS="--path relative --path /a%b --path /quo'te --path"|none
KESTO_ARGS="--interval 15m"|none
# KESTO_ARGS="--path /ignored"|none
CASES

# The last line wins, as in the unit's EnvironmentFile=; a missing file writes nothing.
printf 'KESTO_ARGS="--path /first"\nKESTO_ARGS="--path /second"\n' > "$work/defaults"
rm -rf "$work/out"
KESTO_DEFAULTS=$work/defaults sh "$generator" "$work/out"
grep -qx 'ReadWritePaths=-/second' "$work/out/kesto.service.d/50-scanned-paths.conf" || fail "the last KESTO_ARGS did not win"
rm -rf "$work/out"
KESTO_DEFAULTS=$work/missing sh "$generator" "$work/out" || fail "a missing flags file failed"
[ ! -e "$work/out" ] || fail "a missing flags file wrote something"
echo "== unit test passed"
