#!/usr/bin/env python3
"""Resident memory of http_bench_server per idle kept-alive connection.

Opens COUNT connections (default 10,000) to the server on loopback; each sends one request and
reads its answer, then stays open and idle. Prints the growth of the server's resident memory per
connection, then sends a second request on every connection and prints how many still answer.
Usage: bench/http/idle_connections.py [build-dir] [count]
"""

import os
import resource
import socket
import subprocess
import sys
import tempfile
import time

build = sys.argv[1] if len(sys.argv) > 1 else "build"
count = int(sys.argv[2]) if len(sys.argv) > 2 else 10000
server_bin = os.path.join(build, "bench", "http", "http_bench_server")
limit = count + 1000
resource.setrlimit(resource.RLIMIT_NOFILE, (limit, limit))
REQUEST = b"GET /4k.html HTTP/1.1\r\nHost: bench\r\n\r\n"


def rss_kib(pid):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    raise RuntimeError("no VmRSS")


def read_answer(s):
    """Reads one chunked 4 KiB answer; returns False when the connection failed."""
    data = b""
    while not data.endswith(b"\r\n0\r\n\r\n"):
        chunk = s.recv(65536)
        if not chunk:
            return False
        data += chunk
    return data.startswith(b"HTTP/1.1 200 ")


with tempfile.TemporaryDirectory() as www:
    server = subprocess.Popen([server_bin, "127.0.0.1:0", www], stdout=subprocess.PIPE,
                              preexec_fn=lambda: resource.setrlimit(resource.RLIMIT_NOFILE,
                                                                    (limit, limit)))
    try:
        port = int(server.stdout.readline().split()[1])
        # Warm up every worker thread before the baseline.
        warm = [socket.create_connection(("127.0.0.1", port)) for _ in range(64)]
        for _ in range(20):
            for s in warm:
                s.sendall(REQUEST)
            for s in warm:
                assert read_answer(s)
        for s in warm:
            s.close()
        time.sleep(0.5)
        before = rss_kib(server.pid)

        conns = []
        deadline = time.monotonic() + 120
        for i in range(count):
            s = socket.create_connection(("127.0.0.1", port), timeout=10)
            s.sendall(REQUEST)
            assert read_answer(s), f"connection {i} got no answer"
            conns.append(s)
            assert time.monotonic() < deadline, "took too long"
        time.sleep(1.0)
        after = rss_kib(server.pid)
        per = (after - before) * 1024 / count
        print(f"idle kept-alive connections: {count}")
        print(f"server resident memory: {before} KiB before, {after} KiB with them open")
        print(f"per connection: {per:.0f} bytes (goal: at most 4096)")

        answered = 0
        for s in conns:
            s.sendall(REQUEST)
        for s in conns:
            if read_answer(s):
                answered += 1
        print(f"still answering: {answered} of {count}"
              f" ({'all' if answered == count else 'NOT all'})")
        for s in conns:
            s.close()
    finally:
        server.kill()
        server.wait()
