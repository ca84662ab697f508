#!/usr/bin/env bash
# TLS servers on loopback for the Windows build's HTTPS tests, run by ctest on the Linux
# side (a fixture): the Windows test program, under Wine, reaches them over loopback.
# Windows has no OpenSSL build here to serve TLS from inside the test itself.
#
#   tls_server.sh start DIR   makes two test CAs, a server certificate from each (for
#                             localhost and 127.0.0.1), starts one `openssl s_server -www`
#                             per certificate on a free port, and writes into DIR:
#                             trusted.port, trusted-ca.der, other.port, other-ca.der
#   tls_server.sh stop DIR    ends the servers and removes DIR
set -euo pipefail
action=$1
dir=$2

stop() {
  for pid_file in "$dir"/*.pid; do
    [ -e "$pid_file" ] || continue
    kill "$(cat "$pid_file")" 2>/dev/null || true
  done
  rm -rf "$dir"
}

# start_one NAME: a CA and a server certificate signed by it, and a server on a free port.
start_one() {
  local name=$1 d=$dir/$1
  mkdir -p "$d"
  openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout "$d/ca.key" -out "$d/ca.pem" \
    -days 2 -subj "/CN=Kesto test CA $name" -addext "keyUsage=critical,keyCertSign,cRLSign" 2>/dev/null
  openssl req -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout "$d/server.key" -out "$d/server.csr" \
    -subj "/CN=localhost" 2>/dev/null
  printf 'subjectAltName=DNS:localhost,IP:127.0.0.1\nbasicConstraints=CA:FALSE\nextendedKeyUsage=serverAuth\n' > "$d/ext"
  openssl x509 -req -in "$d/server.csr" -CA "$d/ca.pem" -CAkey "$d/ca.key" -CAcreateserial -out "$d/server.pem" \
    -days 2 -extfile "$d/ext" 2>/dev/null
  openssl x509 -in "$d/ca.pem" -outform DER -out "$dir/$name-ca.der"
  # -www answers every request with a status page ("HTTP/1.0 200 ok"). The server outlives
  # this script; its output goes to a file so that ctest does not wait for the pipe.
  setsid openssl s_server -accept 127.0.0.1:0 -cert "$d/server.pem" -key "$d/server.key" -www \
    </dev/null >"$d/out" 2>&1 &
  echo $! > "$dir/$name.pid"
  local port=""
  for _ in $(seq 100); do
    port=$(sed -n 's/^ACCEPT 127\.0\.0\.1:\([0-9]*\)$/\1/p' "$d/out")
    [ -n "$port" ] && break
    sleep 0.1
  done
  [ -n "$port" ] || { echo "openssl s_server did not start: $(cat "$d/out")" >&2; exit 1; }
  echo "$port" > "$dir/$name.port"
}

case "$action" in
  start)
    stop
    mkdir -p "$dir"
    start_one trusted
    start_one other
    ;;
  stop) stop ;;
  *) echo "usage: tls_server.sh start|stop DIR" >&2; exit 2 ;;
esac
