#!/bin/bash
# Runs inside the booted Debian 12 container as the unit kesto-check.service, once the
# system is up: installs the package, serves a management server on the container's own
# loopback, sets the device up and checks what an administrator would look at. Writes
# PASS or the first failure to /kesto-check/result, and the journal beside it; the unit
# powers the container off when this ends.
set -uo pipefail
check=/kesto-check
result=$check/result
work=$(mktemp -d)
# The host prints this log after the run.
exec > >(tee -a "$check/log") 2>&1
log() { echo "== $*"; }
fail() {
  echo "FAIL: $*" | tee "$result"
  journalctl --no-pager -o short-precise > "$check/journal.txt" 2>&1 || true
  exit 1
}
# Waits up to $1 seconds for the command that follows to succeed.
within() {
  local seconds=$1
  shift
  for _ in $(seq $((seconds * 4))); do
    "$@" >/dev/null 2>&1 && return 0
    sleep 0.25
  done
  return 1
}
started=$(date +%s)

log "install the package"
dpkg -i "$check/kesto.deb" > "$work/dpkg.log" 2>&1 || fail "dpkg -i: $(tail -5 "$work/dpkg.log")"
[ "$(kesto version)" = 0.1.1 ] || fail "kesto version"
systemctl cat kesto.service >/dev/null || fail "systemd does not know kesto.service"

log "a management server on the container's loopback"
cd "$work"
kesto-admin keygen --out updates >/dev/null || fail keygen
kesto-admin keygen --out licenses >/dev/null || fail keygen
pattern=KESTO-NSPAWN-CHECK-PATTERN
printf '{"rules":[{"id":"n-1","name":"Nspawn.Check","hex":"%s"}],"blocked_networks":["203.0.113.0/24"]}\n' \
  "$(printf %s "$pattern" | od -An -tx1 | tr -d ' \n')" > draft.json
mkdir server
kesto-admin sign-definitions --key updates.key --in draft.json --sequence 1 --out server/definitions.json >/dev/null ||
  fail sign-definitions
kesto-admin sign-release --key updates.key --version 0.1.1 --sequence 1 \
  --artifact "linux/amd64=/usr/lib/kesto/kesto" --artifacts server/artifacts --out server/release.json >/dev/null ||
  fail sign-release
kesto-server --dir server --listen 127.0.0.1:0 --ready-file origin > server.out 2> server.log &
within 10 test -s origin || fail "kesto-server did not start: $(cat server.log)"
kesto-admin profile --server "$(cat origin)" --updates updates.pub --licenses licenses.pub --out org.kesto >/dev/null ||
  fail profile

log "a detection waiting under /home, and the service's flags"
mkdir -p /home/alice/Downloads
printf 'harmless text around %s the check pattern\n' "$pattern" > /home/alice/Downloads/sample.txt
# A folder of the administrator's choosing, writable only through the generator's drop-in.
mkdir -p /data/inbox
printf 'another %s\n' "$pattern" > /data/inbox/sample.txt
# --apply-network: nft runs in the container's own network namespace, never the host's.
printf 'KESTO_ARGS="--path /home --path /data/inbox --quarantine --apply-network"\n' > /etc/default/kesto
systemctl daemon-reload
grep -qx 'ReadWritePaths=-/home -/data/inbox' /run/systemd/generator/kesto.service.d/50-scanned-paths.conf ||
  fail "kesto-generator wrote no drop-in"

log "kesto setup --profile org.kesto"
setup_started=$(date +%s)
out=$(kesto setup --profile org.kesto 2>&1) || fail "setup failed: $out"
echo "$out"
echo "setup took $(($(date +%s) - setup_started)) s"

log "the commands find the installed state without --data"
kesto status > status.json 2>&1 || fail "kesto status without --data: $(cat status.json)"
grep -q '"signed_binary_valid":true' status.json || fail "kesto status: $(cat status.json)"
kesto help > help.txt 2>&1 || fail "kesto help: $(cat help.txt)"
grep -q '/var/lib/kesto' help.txt || fail "kesto help does not show the installed default: $(cat help.txt)"

log "READY"
# Type=notify: active (running) only once the agent sent READY=1.
[ "$(systemctl show -P ActiveState kesto)" = active ] || fail "kesto is $(systemctl show -P ActiveState kesto)"
[ "$(systemctl show -P SubState kesto)" = running ] || fail "kesto is $(systemctl show -P SubState kesto)"
journalctl -u kesto -o cat | grep -q 'agent started' || fail "no 'agent started' line in the journal"

log "the native rules, loaded by the hardened unit, with the server's port accepted first"
nft list table inet kesto > table.txt 2>&1 || fail "no table inet kesto: $(cat table.txt)"
grep -q '203.0.113.0/24' table.txt || fail "the blocked network is not in the table: $(cat table.txt)"
port=$(sed 's/.*:\([0-9]*\)$/\1/' origin)
grep -q "ip daddr 127.0.0.1 tcp dport $port accept" table.txt || fail "the server is not accepted: $(cat table.txt)"
grep -q '"type":"network_policy","action":"applied"\|"type":"network_policy".*"action":"applied"' /var/lib/kesto/events.ndjson ||
  fail "no network_policy/applied event"

log "the detection: quarantined out of /home and out of a --path of its own, in the journal"
within 60 test ! -e /home/alice/Downloads/sample.txt || fail "sample.txt was not quarantined"
within 10 test ! -e /data/inbox/sample.txt || fail "/data/inbox/sample.txt was not quarantined"
kesto quarantine-list --data /var/lib/kesto > list.json || fail "quarantine-list"
grep -q '/home/alice/Downloads/sample.txt' list.json || fail "the vault does not list sample.txt: $(cat list.json)"
grep -q '/data/inbox/sample.txt' list.json || fail "the vault does not list /data/inbox/sample.txt: $(cat list.json)"
grep -q '"type":"detection".*"action":"quarantined"' /var/lib/kesto/events.ndjson ||
  fail "no detection/quarantined event in the journal file"
# Every event also goes to the system journal with its fields, at warning or above.
within 10 sh -c 'journalctl -u kesto KESTO_TYPE=detection -o cat | grep -q .' ||
  fail "no journal entry with KESTO_TYPE=detection"
journalctl -u kesto KESTO_TYPE=detection -o verbose > detection.txt
grep -q 'KESTO_PATH=/home/alice/Downloads/sample.txt' detection.txt || fail "the detection's KESTO_PATH: $(cat detection.txt)"
grep -q 'KESTO_NAME=Nspawn.Check' detection.txt || fail "the detection's KESTO_NAME"
grep -q 'KESTO_ACTION=quarantined' detection.txt || fail "the detection's KESTO_ACTION"
journalctl -u kesto -p warning -o cat | grep -q . || fail "nothing at warning or above in journalctl -u kesto -p warning"

log "the status line"
within 30 sh -c 'systemctl show -P StatusText kesto | grep -q "last scan"' ||
  fail "status line: $(systemctl show -P StatusText kesto)"
status=$(systemctl show -P StatusText kesto)
echo "Status: \"$status\""
[[ $status == protecting* ]] || fail "the status line does not start with protecting: $status"
[[ $status == *"2 detections"* ]] || fail "the status line does not count the detection: $status"
systemctl status kesto --no-pager > status.txt 2>&1 || true
grep -q 'Status: "protecting' status.txt || fail "systemctl status shows no status line: $(cat status.txt)"

log "a stop by maintenance permit"
device=$(sed -n 's/.*"device_id": *"\([0-9a-f]*\)".*/\1/p' /var/lib/kesto/config.json)
[ -n "$device" ] || fail "no device_id in config.json"
kesto-admin permit --key licenses.key --device "$device" --action stop --out stop.json >/dev/null || fail permit
id=$(kesto maintenance-request --data /var/lib/kesto --permit stop.json --action stop) || fail "maintenance-request: $id"
within 20 sh -c '[ "$(systemctl show -P ActiveState kesto)" = inactive ]' ||
  fail "the service did not stop: $(systemctl show -P ActiveState kesto)"
kesto maintenance-confirm --data /var/lib/kesto --permit stop.json --action stop --request-id "$id" ||
  fail "maintenance-confirm"
[ "$(systemctl show -P Result kesto)" = success ] || fail "stopped with result $(systemctl show -P Result kesto)"
[ "$(systemctl show -P ExecMainStatus kesto)" = 0 ] || fail "exit status $(systemctl show -P ExecMainStatus kesto)"
sleep 12  # past RestartSec: a clean stop stays stopped
[ "$(systemctl show -P ActiveState kesto)" = inactive ] || fail "the service was restarted after the permit"
[ "$(systemctl show -P NRestarts kesto)" = 0 ] || fail "restarts: $(systemctl show -P NRestarts kesto)"
grep -q '"type":"maintenance","action":"authorized"' /var/lib/kesto/events.ndjson ||
  grep -q '"type":"maintenance".*"authorized"' /var/lib/kesto/events.ndjson || fail "no maintenance/authorized event"

journalctl --no-pager -o short-precise > "$check/journal.txt" 2>&1 || true
echo "PASS in $(($(date +%s) - started)) s" | tee "$result"
