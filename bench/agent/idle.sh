#!/usr/bin/env bash
# The agent left alone: `kesto agent` with a one-minute scan interval over a small tree, its
# proxy listening and nothing asking it anything, for DURATION seconds (600 by default).
# Samples the process's CPU time (user + system, all threads) and resident set every
# SAMPLE seconds from /proc, and prints one line per sample and a summary.
# Usage: bench/agent/idle.sh BUILD_DIR
set -euo pipefail
build=$(cd "${1:-build/release}" && pwd)
duration=${DURATION:-600}
sample=${SAMPLE:-30}
files=${FILES:-500}
bin=$build/bin
work=$(mktemp -d "${TMPDIR:-/tmp}/kesto-idle.XXXXXX")
pids=()
cleanup() { for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; wait "$p" 2>/dev/null || true; done; rm -rf "$work"; }
trap cleanup EXIT
cd "$work"

"$bin/kesto-admin" keygen --out updates >/dev/null
"$bin/kesto-admin" keygen --out licenses >/dev/null
printf '{"rules":[{"id":"p","name":"Bench.Pattern","hex":"6b6573746f2d62656e6368"}],"blocked_domains":["blocked.example"]}\n' > draft.json
mkdir server
"$bin/kesto-admin" sign-definitions --key updates.key --in draft.json --sequence 1 --out server/definitions.json >/dev/null
"$bin/kesto-server" --dir server --listen 127.0.0.1:0 --ready-file origin --no-tokens >/dev/null 2>&1 &
pids+=($!)
for _ in $(seq 100); do [ -s origin ] && break; sleep 0.1; done
"$bin/kesto-admin" profile --server "$(cat origin)" --updates updates.pub --licenses licenses.pub --out org.kesto >/dev/null
"$bin/kesto-admin" enrol --data state --profile org.kesto >/dev/null
"$bin/kesto" update --data state >/dev/null
mkdir tree
for i in $(seq "$files"); do head -c 4096 /dev/urandom > "tree/f$i"; done

port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
"$bin/kesto" agent --data state --path tree --interval 1m --update-interval 1m --listen "127.0.0.1:$port" \
  >/dev/null 2>agent.log &
agent=$!
pids+=($agent)
for _ in $(seq 100); do grep -q '"action":"started"' state/events.ndjson 2>/dev/null && break; sleep 0.1; done

ticks=$(getconf CLK_TCK)
cpu() { awk '{print $14 + $15}' "/proc/$agent/stat"; }
rss() { awk '/VmRSS/ {print $2}' "/proc/$agent/status"; }
start_cpu=$(cpu)
start=$(date +%s.%N)
printf '%8s %12s %10s\n' seconds cpu_ms rss_kib
while :; do
  sleep "$sample"
  now=$(date +%s.%N)
  elapsed=$(echo "$now - $start" | bc)
  used=$(( $(cpu) - start_cpu ))
  printf '%8.0f %12d %10d\n' "$elapsed" $(( used * 1000 / ticks )) "$(rss)"
  [ "$(echo "$elapsed >= $duration" | bc)" = 1 ] && break
done
used=$(( $(cpu) - start_cpu ))
echo "files=$files duration=${elapsed}s cpu=$(( used * 1000 / ticks ))ms share_of_one_core=$(echo "scale=4; $used / $ticks / $elapsed * 100" | bc)%"
echo "scans=$(grep -c '"type":"scan_finished"' state/events.ndjson) updates=$(grep -c '"action":"applied"' state/events.ndjson)"
