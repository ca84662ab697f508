#!/usr/bin/env bash
# The filtering proxy against Debian's tinyproxy, squid and trafficserver, side by side in
# one run, with a direct connection to the upstream as the limit. See README.md.
#
# usage: bench/proxy/run.sh [build-dir]      (default: build-proxy-rel, a Release build)
# environment: DURATION (seconds per load run, default 10), ROUNDS (default 5), PROXIES
# (default "direct kesto tinyproxy squid trafficserver"), GIB (tunnel transfer in GiB,
# default 1), SCENARIOS (comma-separated "connections close path" triples; default all),
# MEMORY (0 skips the idle-connection memory runs), LOAD (0 skips the request scenarios),
# TUNNEL (0 skips the bulk transfers).
#
# Every proxy runs on core 0; wrk, curl and the nginx upstream run on core 1. Each proxy is
# configured like ours: no cache, no upstream keep-alive, loopback upstream allowed, one
# worker.
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../.." && pwd)
build=$(cd "${1:-$root/build-proxy-rel}" && pwd)
server_bin=$build/bench/proxy/kesto_proxy_bench
[ -x "$server_bin" ] || { echo "build kesto_proxy_bench first (Release)" >&2; exit 1; }
for tool in nginx wrk curl tinyproxy squid traffic_server taskset python3; do
  command -v "$tool" >/dev/null || { echo "missing $tool (apt-get install tinyproxy squid trafficserver nginx wrk)" >&2; exit 1; }
done

DURATION=${DURATION:-10}
PROXIES=${PROXIES:-"direct kesto tinyproxy squid trafficserver"}
GIB=${GIB:-1}
PROXY_CORE=0
LOAD_CORE=1
UPSTREAM=127.0.0.1:8080
declare -A PORT=([kesto]=18097 [tinyproxy]=18098 [squid]=18099 [trafficserver]=18100)

work=$(mktemp -d /tmp/kesto-proxy-bench.XXXXXX)
chmod 0755 "$work"
pids=()
cleanup() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  for pid in "${pids[@]}"; do wait "$pid" 2>/dev/null || true; done
  rm -rf "$work"
}
trap cleanup EXIT

wait_port() {  # port
  for _ in $(seq 200); do
    if (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null; then return 0; fi
    sleep 0.05
  done
  echo "nothing listens on port $1" >&2
  return 1
}

# --- the upstream: nginx, one worker, on the load core ----------------------------------
mkdir -p "$work/nginx/www" "$work/nginx/tmp"
head -c 128 /dev/zero | tr '\0' a >"$work/nginx/www/small"
head -c 1048576 /dev/urandom >"$work/nginx/www/large"
truncate -s "${GIB}G" "$work/nginx/www/bulk"  # sparse: read from no disk
cat >"$work/nginx/nginx.conf" <<EOF
daemon off;
master_process off;
worker_processes 1;
pid $work/nginx/nginx.pid;
error_log $work/nginx/error.log crit;
events { worker_connections 16384; }
http {
  access_log off;
  sendfile on;
  tcp_nopush on;
  keepalive_requests 10000000;
  client_body_temp_path $work/nginx/tmp;
  proxy_temp_path $work/nginx/tmp;
  fastcgi_temp_path $work/nginx/tmp;
  uwsgi_temp_path $work/nginx/tmp;
  scgi_temp_path $work/nginx/tmp;
  server {
    listen $UPSTREAM backlog=4096;
    root $work/nginx/www;
  }
}
EOF
taskset -c $LOAD_CORE nginx -c "$work/nginx/nginx.conf" -p "$work/nginx" &
pids+=($!)
wait_port 8080

# --- the proxies, each on the proxy core -------------------------------------------------
start_kesto() {
  taskset -c $PROXY_CORE "$server_bin" "127.0.0.1:${PORT[kesto]}" >"$work/kesto.out" 2>&1 &
  echo $!
}

start_tinyproxy() {
  cat >"$work/tinyproxy.conf" <<EOF
User nobody
Group nogroup
Port ${PORT[tinyproxy]}
Listen 127.0.0.1
Timeout 600
MaxClients 4096
Allow 127.0.0.1
ConnectPort 8080
DisableViaHeader Yes
LogLevel Critical
EOF
  taskset -c $PROXY_CORE tinyproxy -d -c "$work/tinyproxy.conf" >"$work/tinyproxy.out" 2>&1 &
  echo $!
}

start_squid() {
  mkdir -p "$work/squid"
  cat >"$work/squid/squid.conf" <<EOF
http_port 127.0.0.1:${PORT[squid]}
workers 1
cache deny all
cache_mem 0 MB
acl localhost src 127.0.0.1/32
http_access allow localhost
http_access deny all
server_persistent_connections off
access_log none
cache_log $work/squid/cache.log
pid_filename $work/squid/squid.pid
coredump_dir $work/squid
max_filedescriptors 16384
via off
forwarded_for delete
shutdown_lifetime 0 seconds
EOF
  chown -R proxy:proxy "$work/squid"
  taskset -c $PROXY_CORE squid -N -f "$work/squid/squid.conf" >"$work/squid/out" 2>&1 &
  echo $!
}

start_trafficserver() {
  local ats=$work/ats
  mkdir -p "$ats/etc" "$ats/var" "$ats/run" "$ats/log" "$ats/cache"
  cp -r /etc/trafficserver/. "$ats/etc/"
  echo "$ats/cache 64M" >"$ats/etc/storage.config"
  local settings=(
    "proxy.config.http.server_ports STRING ${PORT[trafficserver]}"
    "proxy.config.reverse_proxy.enabled INT 0"
    "proxy.config.url_remap.remap_required INT 0"
    "proxy.config.http.cache.http INT 0"
    "proxy.config.http.keep_alive_enabled_out INT 0"
    "proxy.config.http.server_session_sharing.match STRING none"
    "proxy.config.http.connect_ports STRING 443 8080"
    "proxy.config.exec_thread.autoconfig INT 0"
    "proxy.config.exec_thread.limit INT 1"
    "proxy.config.exec_thread.affinity INT 0"
    "proxy.config.accept_threads INT 0"
    "proxy.config.task_threads INT 1"
    "proxy.config.cache.threads_per_disk INT 1"
    "proxy.config.http.insert_request_via_str INT 0"
    "proxy.config.http.insert_response_via_str INT 0"
    "proxy.config.http.insert_client_ip INT 0"
    "proxy.config.http.insert_squid_x_forwarded_for INT 0"
    "proxy.config.log.logging_enabled INT 0"
    "proxy.config.admin.user_id STRING #-1"
    "proxy.config.cache.ram_cache.size INT 0"
  )
  local records=$ats/etc/records.config
  for setting in "${settings[@]}"; do
    local name=${setting%% *}
    grep -v "CONFIG $name " "$records" >"$records.new" || true
    mv "$records.new" "$records"
    echo "CONFIG $setting" >>"$records"
  done
  cat >"$ats/runroot.yaml" <<EOF
prefix: /usr
exec_prefix: /usr
bindir: /usr/bin
sbindir: /usr/sbin
sysconfdir: $ats/etc
datadir: $ats/cache
includedir: /usr/include
libdir: /usr/lib/trafficserver
libexecdir: /usr/lib/trafficserver/modules
localstatedir: $ats/var
runtimedir: $ats/run
logdir: $ats/log
cachedir: $ats/cache
EOF
  taskset -c $PROXY_CORE traffic_server --run-root="$ats/runroot.yaml" >"$ats/out" 2>&1 &
  echo $!
}

cpu_ticks() {  # pid: user + system clock ticks of the process and its threads
  awk '{print $14 + $15}' "/proc/$1/stat"
}

# --- the measurements ------------------------------------------------------------------
results=$work/results.tsv
: >"$results"
ticks_per_second=$(getconf CLK_TCK)

load() {  # name proxy-port connections close path
  local name=$1 port=$2 conns=$3 close=$4 path=$5 pid=${6:-}
  local target="http://$UPSTREAM$path"
  local before=0 after=0
  [ -n "$pid" ] && before=$(cpu_ticks "$pid")
  local line
  line=$(TARGET=$target CLOSE=$close taskset -c $LOAD_CORE \
    wrk -t1 -c"$conns" -d"${DURATION}s" --latency -s "$here/absolute.lua" "http://127.0.0.1:$port/" | grep '^{')
  [ -n "$pid" ] && after=$(cpu_ticks "$pid")
  local scenario="GET ${path#/} c=$conns$([ "$close" = 1 ] && echo ' new-conn')"
  python3 - "$name" "$scenario" "$line" "$((after - before))" "$ticks_per_second" >>"$results" <<'EOF'
import json, sys
name, scenario, line, ticks, hz = sys.argv[1], sys.argv[2], json.loads(sys.argv[3]), int(sys.argv[4]), int(sys.argv[5])
rps = line["requests"] / line["seconds"]
cpu_us = ticks / hz * 1e6 / line["requests"] if ticks and line["requests"] else 0
errors = line["connect_errors"] + line["read_errors"] + line["write_errors"] + line["timeouts"]
tail = "%d;%s" % (line["requests"], ",".join(str(v) for v in line["tail_us"]))
print("\t".join([name, scenario, "%.0f" % rps, "%.2f" % (line["p99_us"] / 1000), "%.0f" % cpu_us,
                 "%.0f" % (line["bytes"] / line["seconds"] / 1e6), str(line["non2xx"]), str(errors), tail]))
EOF
  tail -1 "$results" | cut -f1-8 >&2
}

tunnel() {  # name proxy-port: one transfer of GIB GiB through a CONNECT tunnel
  local name=$1 port=$2 speed
  if [ "$name" = direct ]; then
    speed=$(taskset -c $LOAD_CORE curl -s -o /dev/null -w '%{speed_download}' "http://$UPSTREAM/bulk")
  else
    speed=$(taskset -c $LOAD_CORE curl -s -p -x "http://127.0.0.1:$port" -o /dev/null -w '%{speed_download}' \
      "http://$UPSTREAM/bulk")
  fi
  printf '%s\tCONNECT %s GiB\t-\t-\t-\t%.0f\t-\t-\t-\n' "$name" "$GIB" "$(python3 -c "print($speed / 1e6)")" >>"$results"
  tail -1 "$results" >&2
}

memory() {  # name proxy-port pid
  local name=$1 port=$2 pid=$3
  for kind in tunnel keepalive; do
    local n=1000
    [ "$kind" = tunnel ] && n=120  # below the proxy's 128 requests in progress
    local line
    line=$(python3 "$here/idle_memory.py" "$pid" "$port" "$UPSTREAM" "$kind" "$n" 2>"$work/memory.err") || {
      echo "$name $kind: $(tail -1 "$work/memory.err")" >&2
      continue
    }
    printf '%s\tidle %s\t-\t-\t-\t-\t-\t%s\t-\n' "$name" "$kind" \
      "$(python3 -c "import json,sys; print(json.loads(sys.argv[1])['bytes_per_connection'])" "$line")" >>"$results"
    tail -1 "$results" >&2
  done
}

ROUNDS=${ROUNDS:-5}
# "connections new-connection-per-request path" of each load run.
IFS=',' read -r -a SCENARIOS <<<"${SCENARIOS:-1 0 /small,16 0 /small,128 0 /small,16 1 /small,16 0 /large}"
declare -A PID
for name in $PROXIES; do
  [ "$name" = direct ] && continue
  PID[$name]=$("start_$name")
  pids+=("${PID[$name]}")
  wait_port "${PORT[$name]}"
  # Warm up, and check that the proxy forwards at all.
  curl -sf -x "http://127.0.0.1:${PORT[$name]}" "http://$UPSTREAM/small" >/dev/null ||
    { echo "$name does not forward" >&2; exit 1; }
  # squid runs its work in a child of the started process.
  if [ "$name" = squid ]; then
    for _ in $(seq 50); do [ -s "$work/squid/squid.pid" ] && break; sleep 0.1; done
    PID[$name]=$(cat "$work/squid/squid.pid")
  fi
done
# The first read of the sparse 1 GiB file fills the page cache; without this, whichever
# transfer comes first in round 1 pays for it.
if [ "${TUNNEL:-1}" != 0 ]; then
  taskset -c $LOAD_CORE curl -s -o /dev/null "http://$UPSTREAM/bulk"
fi
port_of() { if [ "$1" = direct ]; then echo 8080; else echo "${PORT[$1]}"; fi; }
pid_of() { if [ "$1" = direct ]; then echo ""; else echo "${PID[$1]}"; fi; }

# Memory first, while each process is fresh: heap that earlier load left free would
# otherwise absorb the idle connections without a trace in the resident set.
if [ "${MEMORY:-1}" != 0 ]; then
  for name in $PROXIES; do
    [ "$name" = direct ] || memory "$name" "$(port_of "$name")" "$(pid_of "$name")"
  done
fi

# Every scenario runs for every proxy back to back, ROUNDS times, so that the load of
# the machine weighs on all of them alike; the table keeps each proxy's median round.
# Each round starts one place further along the list, and every second round runs it
# backwards, so that no proxy always runs first (right after the previous round's bulk
# transfers) or always right after the same one.
read -r -a names <<<"$PROXIES"
for round in $(seq "$ROUNDS"); do
  shift_by=$(((round - 1) % ${#names[@]}))
  order=("${names[@]:shift_by}" "${names[@]:0:shift_by}")
  if ((round % 2 == 0)); then
    for ((i = 0, j = ${#order[@]} - 1; i < j; i++, j--)); do
      swap=${order[i]}; order[i]=${order[j]}; order[j]=$swap
    done
  fi
  echo "round $round: ${order[*]}" >&2
  if [ "${LOAD:-1}" != 0 ]; then
    for scenario in "${SCENARIOS[@]}"; do
      read -r conns close path <<<"$scenario"
      for name in "${order[@]}"; do
        load "$name" "$(port_of "$name")" "$conns" "$close" "$path" "$(pid_of "$name")"
      done
    done
  fi
  if [ "${TUNNEL:-1}" != 0 ]; then
    for name in "${order[@]}"; do tunnel "$name" "$(port_of "$name")"; done
  fi
done

# Median round per proxy and scenario (by requests per second, or MB/s for tunnels), and
# for load rows the p99 of every request of every round: the rounds' slowest 5% (in steps
# of 0.01%) weighted by their request counts. One ten-second round's p99 moves with
# whatever else the shared machine did in those seconds; the pooled one gives every proxy
# the same exposure, since the rounds interleave.
python3 - "$results" "$PROXIES" >"$work/table.tsv" <<'EOF'
import sys
from collections import OrderedDict
rows = [line.rstrip("\n").split("\t") for line in open(sys.argv[1]) if line.strip()]
order = sys.argv[2].split()
groups = OrderedDict()
for row in rows:
    groups.setdefault((row[0], row[1]), []).append(row)
def key(row):
    value = row[2] if row[2] != "-" else row[5]
    return float(value) if value not in ("-", "") else 0.0
def pooled_p99(group):
    rounds = []
    for row in group:
        if row[8] == "-":
            return "-"
        count, values = row[8].split(";")
        rounds.append((int(count), [int(v) for v in values.split(",")]))
    total = sum(count for count, _ in rounds)
    if total == 0:
        return "-"
    def share_above(x):  # of all requests, the share slower than x microseconds
        above = 0.0
        for count, tail in rounds:
            below = sum(1 for v in tail if v <= x)  # of the quantiles 95.00% .. 100.00%
            percent = 95 + (below - 1) / 100 if below else 95
            above += count * (100 - percent) / 100
        return above / total
    for x in sorted({v for _, tail in rounds for v in tail}):
        if share_above(x) <= 0.01:
            return "%.2f" % (x / 1000)
    return "-"
def by_round(group):
    return " / ".join(row[3] for row in group) if group[0][3] != "-" else "-"
out = []
for (name, scenario), group in groups.items():
    median = sorted(group, key=key)[len(group) // 2]
    out.append(median[:4] + [pooled_p99(group), by_round(group)] + median[4:8])
out.sort(key=lambda r: (order.index(r[0]) if r[0] in order else 99))
for row in out:
    print("\t".join(row))
EOF
results=$work/table.tsv
echo
echo "| Proxy | Scenario | Requests/s | p99 (ms) | p99 all rounds (ms) | p99 by round (ms) | CPU µs/request | MB/s | non-2xx | socket errors / bytes per idle connection |"
echo "|---|---|---|---|---|---|---|---|---|---|"
awk -F'\t' '{printf "| %s | %s | %s | %s | %s | %s | %s | %s | %s | %s |\n", $1, $2, $3, $4, $5, $6, $7, $8, $9, $10}' "$results"
