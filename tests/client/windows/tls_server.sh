#!/usr/bin/env bash
# TLS servers on loopback for the Windows build's HTTPS tests, run by ctest on the Linux
# side (a fixture): the Windows test program, under Wine, reaches them over loopback.
# Windows has no OpenSSL build here to serve TLS from inside the test itself.
#
#   tls_server.sh start DIR   makes two test CAs, a server certificate from each (for
#                             localhost and 127.0.0.1), starts one HTTPS server (Python's)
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
  openssl req -x509 -newkey rsa:2048 -nodes -keyout "$d/ca.key" -out "$d/ca.pem" \
    -days 2 -subj "/CN=Kesto test CA $name" 2>/dev/null
  openssl req -newkey rsa:2048 -nodes -keyout "$d/server.key" -out "$d/server.csr" \
    -subj "/CN=localhost" 2>/dev/null
  printf 'subjectAltName=DNS:localhost,IP:127.0.0.1\nbasicConstraints=CA:FALSE\nextendedKeyUsage=serverAuth\n' > "$d/ext"
  openssl x509 -req -in "$d/server.csr" -CA "$d/ca.pem" -CAkey "$d/ca.key" -CAcreateserial -out "$d/server.pem" \
    -days 2 -extfile "$d/ext" 2>/dev/null
  openssl x509 -in "$d/ca.pem" -outform DER -out "$dir/$name-ca.der"
  # A small HTTPS server of Python's (its ssl module is OpenSSL): HTTP/1.1 answers with a
  # length, so that an answer ends without waiting for the connection to close. It
  # outlives this script; its output goes to a file so that ctest does not wait for a pipe.
  setsid python3 - "$d/server.pem" "$d/server.key" >"$d/out" 2>&1 </dev/null <<'PYTHON' &
import http.server, ssl, sys

class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    timeout = 20  # a client that stalls or leaves a connection open holds only its own thread

    def do_GET(self):
        body = b"<HTML>kesto test server</HTML>\n"
        self.send_response(200)
        self.send_header("Content-Type", "text/html")
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def log_message(self, *args):
        pass

server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
server.daemon_threads = True
context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
context.load_cert_chain(sys.argv[1], sys.argv[2])
# The handshake runs on the connection's own thread, at its first read, not in accept.
server.socket = context.wrap_socket(server.socket, server_side=True, do_handshake_on_connect=False)
print("PORT %d" % server.server_address[1], flush=True)
server.serve_forever()
PYTHON
  echo $! > "$dir/$name.pid"
  local port=""
  for _ in $(seq 100); do
    port=$(sed -n 's/^PORT \([0-9]*\)$/\1/p' "$d/out")
    [ -n "$port" ] && break
    sleep 0.1
  done
  [ -n "$port" ] || { echo "the TLS server did not start: $(cat "$d/out")" >&2; exit 1; }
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
