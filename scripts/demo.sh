#!/usr/bin/env bash
# The main job on one machine: build the agent, the local management server and the
# administrator's tool; make the two signing keys; serve a signed sample definitions set;
# enrol a state directory; run `kesto update`; scan, quarantine, list and restore; and show
# what the agent and server keep.
set -euo pipefail
cd "$(dirname "$0")/.."

# KESTO_BUILD_DIR picks another build directory; one that is configured already is used
# as it is.
build=${KESTO_BUILD_DIR:-build/release}
if [ ! -f "$build/CMakeCache.txt" ]; then
  cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DKESTO_BENCH=OFF >/dev/null
fi
cmake --build "$build" --target kesto kesto-server kesto-admin
bin=$(cd "$build" && pwd)/bin

work=$(mktemp -d "${TMPDIR:-/tmp}/kesto-demo.XXXXXX")
server_pid=""
agent_pid=""
cleanup() {
  if [ -n "$agent_pid" ]; then kill "$agent_pid" 2>/dev/null || true; wait "$agent_pid" 2>/dev/null || true; fi
  if [ -n "$server_pid" ]; then kill "$server_pid" 2>/dev/null || true; wait "$server_pid" 2>/dev/null || true; fi
  rm -rf "$work"
}
trap cleanup EXIT
cd "$work"

step() { printf '\n$ %s\n' "$*"; }
run() { step "$@"; "$@"; }
# Runs a command that is expected to fail and shows its exit code.
refused() { step "$@"; if "$@"; then echo "(unexpectedly succeeded)"; exit 1; else echo "(exit code $?)"; fi; }

export PATH="$bin:$PATH"

echo "== The administrator makes the update key and the administration key"
run kesto-admin keygen --out keys/updates
run kesto-admin keygen --out keys/licenses

echo
echo "== A sample definitions set: one digest rule, one byte pattern, blocked destinations"
printf 'kesto demo sample\n' > sample-digest.txt
cat > draft.json <<EOF
{
  "rules": [
    {"id": "demo-digest", "name": "Demo.Digest", "sha256": "$(sha256sum sample-digest.txt | cut -d' ' -f1)"},
    {"id": "demo-pattern", "name": "Demo.Pattern", "hex": "$(printf 'kesto-demo-pattern' | od -An -tx1 | tr -d ' \n')"}
  ],
  "blocked_domains": ["blocked.example", "ads.example.net"],
  "blocked_networks": ["203.0.113.0/24"]
}
EOF
cat draft.json
mkdir server
run kesto-admin sign-definitions --key keys/updates.key --in draft.json --sequence 1 --out server/definitions.json

echo
echo "== The local management server, on a loopback port"
step kesto-server --dir server --listen 127.0.0.1:0 --ready-file server.origin
kesto-server --dir server --listen 127.0.0.1:0 --ready-file server.origin >server.out 2>server.log &
server_pid=$!
for _ in $(seq 100); do [ -s server.origin ] && break; sleep 0.1; done
[ -s server.origin ] || { cat server.out server.log; echo "the server did not start" >&2; exit 1; }
origin=$(cat server.origin)
cat server.out

echo
echo "== The organisation profile, and the device enrolled from it"
run kesto-admin profile --server "$origin" --updates keys/updates.pub --licenses keys/licenses.pub --out org.kesto
cat org.kesto
run kesto-admin enrol --data state --profile org.kesto
echo "(config.json, token hidden)"
sed -E 's/("token": ")[^"]+/\1<issued by the server>/' state/config.json

echo
echo "== Definitions update: fetched, verified, checked, stored"
run kesto update --data state
run kesto update --data state
ls -l state

echo
echo "== A newer set is accepted; an older one is refused and the stored set stays"
run kesto-admin sign-definitions --key keys/updates.key --in draft.json --sequence 2 --out server/definitions.json
run kesto update --data state
run kesto-admin sign-definitions --key keys/updates.key --in draft.json --sequence 1 --out server/definitions.json
refused kesto update --data state

echo
echo "== A set signed with another key is refused"
run kesto-admin keygen --out keys/intruder
run kesto-admin sign-definitions --key keys/intruder.key --in draft.json --sequence 3 --out server/definitions.json
refused kesto update --data state

echo
echo "== A scan of a sample folder: one record per detection, then the summary"
mkdir -p samples
printf 'prefix kesto-demo-pattern suffix\n' > samples/pattern.bin
cp sample-digest.txt samples/
printf 'nothing to see\n' > samples/clean.txt
step kesto scan --data state --path samples
if kesto scan --data state --path samples; then code=0; else code=$?; fi
echo "(exit code $code: detections and no errors)"

echo
echo "== Quarantine: a planted file is scanned, moved into the vault, listed and restored"
mkdir -p samples/nested
printf 'header kesto-demo-pattern trailer\n' > samples/nested/planted.exe
ln -s "$PWD/samples/nested/planted.exe" samples/link-to-planted
echo "(a link is never followed, and the agent's own state directory is never scanned)"
step kesto scan --data state --quarantine --path samples --path state
if kesto scan --data state --quarantine --path samples --path state; then code=0; else code=$?; fi
echo "(exit code $code)"
run ls -la samples samples/nested
run kesto quarantine-list --data state
id=$(kesto quarantine-list --data state | grep -o '"id":"[0-9a-f]*","original":"[^"]*/planted.exe"' | cut -d'"' -f4)
[ -n "$id" ] || { echo "the planted file is not in the vault" >&2; exit 1; }
refused kesto restore --data state --id "$id"
refused kesto restore --data state --id "$id" --output samples/clean.txt
run kesto restore --data state --id "$id" --output restored.exe
printf 'header kesto-demo-pattern trailer\n' | cmp - restored.exe && echo "(restored byte for byte)"
step kesto scan --data state --path samples
if kesto scan --data state --path samples; then code=0; else code=$?; fi
echo "(exit code $code: only the clean file and the now dangling link are left)"

echo
echo "== The installation itself: nothing is cached yet, so the executable is not verified"
run kesto status --data state

echo
echo "== A release signed for the freshly built kesto, downloaded and checked byte for byte"
run kesto-admin sign-release --key keys/updates.key --version 0.1.1 --sequence 1 \
  --artifact "linux/amd64=$bin/kesto" --artifacts server/artifacts --out server/release.json
refused kesto download-update --data state
run kesto download-update --data state --output kesto.downloaded
cmp "$bin/kesto" kesto.downloaded && echo "(the download is the built kesto, byte for byte)"
refused kesto download-update --data state --output kesto.downloaded

echo
echo "== The running executable against the cached release, pinned, and the status"
run kesto verify-self --data state
run kesto pin-installation --data state
run kesto verify-self --data state
run kesto status --data state

echo
echo "== Another executable under the same sequence number is a rollback; the pin is kept"
printf 'not the agent\n' > other.bin
run kesto-admin sign-release --key keys/updates.key --version 0.1.1 --sequence 1 \
  --artifact "linux/amd64=other.bin" --artifacts server/artifacts --out server/release.json
refused kesto download-update --data state --output other.downloaded
run kesto verify-self --data state

echo
echo "== Maintenance permits, signed by the administrator for this device"
device=$(sed -nE 's/.*"device_id": "([0-9a-f]+)".*/\1/p' state/config.json)
run kesto-admin permit --key keys/licenses.key --device "$device" --action uninstall --out uninstall.permit
refused kesto maintenance-request --data state --permit uninstall.permit --action stop
run kesto maintenance-verify --data state --permit uninstall.permit --action uninstall
echo "(a permit is used once)"
refused kesto maintenance-verify --data state --permit uninstall.permit --action uninstall
run ls -l state/used-permits

echo
echo "== The agent: scans on a schedule, serves the filtering proxy, polls for maintenance"
port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
step kesto agent --data state --path samples --interval 1m --update-interval 1m --listen "127.0.0.1:$port" '>agent.out 2>agent.log &'
kesto agent --data state --path samples --interval 1m --update-interval 1m --listen "127.0.0.1:$port" >agent.out 2>agent.log &
agent_pid=$!
# Waits up to $2 seconds for a journal line matching $1.
wait_journal() {
  for _ in $(seq $(( $2 * 10 ))); do grep -q "$1" state/events.ndjson 2>/dev/null && return 0; sleep 0.1; done
  echo "not in the journal after $2 s: $1" >&2; cat agent.log >&2; return 1
}
wait_journal '"type":"agent","action":"started"' 20
wait_journal '"type":"scan_finished"' 20
echo "(the server still serves the set signed with another key: the start-up update is refused"
echo " and the agent protects with its cached definitions)"
run cat agent.log
echo "(the scan's records went to standard output:)"
run cat agent.out
proxied() { curl -s -o /dev/null -w '%{http_code}\n' -x "http://127.0.0.1:$port" "$1"; }
step curl -x "http://127.0.0.1:$port" http://blocked.example/
proxied http://blocked.example/
step curl -x "http://127.0.0.1:$port" http://new-threat.example/
proxied http://new-threat.example/
grep '"network_block"' state/events.ndjson | sed -E 's/.*"detail":"([^"]*)".*/  refused: \1/'

echo
echo "== A new definitions set blocks one more domain; the running agent takes it at its next update"
sed 's/"ads.example.net"/"ads.example.net", "new-threat.example"/' draft.json > draft3.json
run kesto-admin sign-definitions --key keys/updates.key --in draft3.json --sequence 3 --out server/definitions.json
echo "(waiting for the agent's one-minute update)"
wait_journal '"action":"applied","detail":"sequence=3"' 90
grep '"type":"update"' state/events.ndjson | tail -1
step curl -x "http://127.0.0.1:$port" http://new-threat.example/
proxied http://new-threat.example/
grep '"network_block"' state/events.ndjson | tail -1 | sed -E 's/.*"detail":"([^"]*)".*/  refused: \1/'

echo
echo "== A stop permit, staged for the agent: its control worker takes it and the agent stops"
run kesto-admin permit --key keys/licenses.key --device "$device" --action stop --out stop.permit
step kesto maintenance-request --data state --permit stop.permit --action stop
request=$(kesto maintenance-request --data state --permit stop.permit --action stop)
echo "$request"
if wait "$agent_pid"; then code=0; else code=$?; fi
echo "(the agent stopped by itself, exit code $code)"
run tail -4 agent.log
run kesto maintenance-confirm --data state --permit stop.permit --action stop --request-id "$request"
echo "(confirmed: the agent consumed exactly this request)"

echo
echo "== The journal: what the agent recorded"
run cat state/events.ndjson
echo
echo "The server's access log:"
cat server.log
