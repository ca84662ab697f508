#!/usr/bin/env python3
"""Memory of idle connections in a proxy process: opens N connections that are either
idle tunnels (CONNECT answered 200, no data) or idle kept-alive connections (one GET
answered, then nothing), and reports the growth of the process's resident set per
connection over the second half of them. Usage: idle_memory.py PID PROXY_PORT UPSTREAM_AUTHORITY tunnel|keepalive N"""

import socket
import sys
import time


def rss_kib(pid):
    total = 0
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("VmRSS:"):
                total += int(line.split()[1])
    return total


def read_head(sock):
    data = b""
    while b"\r\n\r\n" not in data:
        chunk = sock.recv(65536)
        if not chunk:
            raise RuntimeError("connection closed: %r" % data)
        data += chunk
    return data


def open_one(port, upstream, kind):
    s = socket.create_connection(("127.0.0.1", port))
    if kind == "tunnel":
        s.sendall(f"CONNECT {upstream} HTTP/1.1\r\nHost: {upstream}\r\n\r\n".encode())
        head = read_head(s)
        if b" 200 " not in head.split(b"\r\n", 1)[0]:
            raise RuntimeError(head[:80])
    else:
        s.sendall(f"GET http://{upstream}/small HTTP/1.1\r\nHost: {upstream}\r\n\r\n".encode())
        data = read_head(s)
        head, _, body = data.partition(b"\r\n\r\n")
        length = 0
        for line in head.split(b"\r\n"):
            if line.lower().startswith(b"content-length:"):
                length = int(line.split(b":")[1])
        while len(body) < length:
            body += s.recv(65536)
    return s


def main():
    pid, port, upstream, kind, n = int(sys.argv[1]), int(sys.argv[2]), sys.argv[3], sys.argv[4], int(sys.argv[5])
    # The marginal cost: half the connections first (one-time growth of tables and
    # arenas lands there), then the other half, which is what is measured.
    half = n // 2
    held = [open_one(port, upstream, kind) for _ in range(half)]
    time.sleep(1.0)
    before = rss_kib(pid)
    held += [open_one(port, upstream, kind) for _ in range(n - half)]
    time.sleep(1.0)
    after = rss_kib(pid)
    for s in held:
        s.close()
    print('{"kind":"%s","n":%d,"rss_before_kib":%d,"rss_after_kib":%d,"bytes_per_connection":%d}'
          % (kind, n - half, before, after, max(0, after - before) * 1024 // (n - half)))


if __name__ == "__main__":
    main()
