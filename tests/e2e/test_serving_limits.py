"""The real binary at the edges of what it holds: a descriptor limit far below the connections that
arrive, and a kept-alive connection that stays silent past every time limit. Each test runs the
binary in a network namespace of its own, with a fake `arp-scan` first on PATH, and its clients in
the same namespace."""

import re
import resource
import shutil
import signal
import subprocess

import pytest

import arpview_testlib as t

ARPVIEW = t.build_path("arpview")

# Opens N connections at once, sends one request on each, then reads the answers in order and
# closes each connection after its answer. Prints how many were answered, and how many of those
# with status 200.
MANY_CLIENTS = """
import socket, sys
n = int(sys.argv[1])
conns = [socket.create_connection(("127.0.0.1", 8840), timeout=30) for _ in range(n)]
for c in conns:
    c.sendall(b"GET / HTTP/1.1\\r\\nHost: t\\r\\n\\r\\n")
answered = ok = 0
for c in conns:
    data = b""
    try:
        while b"\\r\\n\\r\\n" not in data:
            part = c.recv(65536)
            if not part:
                break
            data += part
    except OSError:
        pass
    answered += data.startswith(b"HTTP/1.1 ")
    ok += data.startswith(b"HTTP/1.1 200 ")
    c.close()
print(answered, ok)
"""

# One connection: a request, SECONDS of silence, then a second request on the same connection.
# Prints the status line of each answer.
SILENT_CLIENT = """
import socket, sys, time
c = socket.create_connection(("127.0.0.1", 8840), timeout=30)
def answer():
    c.sendall(b"GET / HTTP/1.1\\r\\nHost: t\\r\\n\\r\\n")
    data = b""
    while b"\\r\\n0\\r\\n\\r\\n" not in data and b"</html>" not in data:
        part = c.recv(65536)
        if not part:
            return "closed"
        data += part
    return data.split(b"\\r\\n", 1)[0].decode()
print(answer())
time.sleep(float(sys.argv[1]))
print(answer())
"""


@pytest.fixture
def workdir(tmp_path):
    shutil.copytree(t.source_path("templates"), tmp_path / "templates")
    t.fake_arp_scan(tmp_path / "bin", "192.0.2.10\t02:00:00:00:00:0a\tVendor\n")
    (tmp_path / "db.sqlite").write_bytes(b"")
    return tmp_path


def start(ns, workdir, nofile=None):
    def limit():
        if nofile:
            resource.setrlimit(resource.RLIMIT_NOFILE, (nofile, nofile))

    env = {"PATH": f"{workdir}/bin:/usr/bin:/bin", "DBPATH": str(workdir / "db.sqlite"), "TZ": "UTC"}
    proc = t.track(subprocess.Popen(t.in_netns(ns, [ARPVIEW]), cwd=workdir, env=env,
                                    stdout=subprocess.DEVNULL, stderr=subprocess.PIPE,
                                    stdin=subprocess.DEVNULL, preexec_fn=limit))
    assert t.wait_for_port(ns)
    return proc


def client(ns, script, *args, timeout=120):
    out = subprocess.run(t.in_netns(ns, ["python3", "-c", script, *map(str, args)]),
                         capture_output=True, text=True, timeout=timeout)
    if out.returncode != 0:
        return ["failed: " + out.stderr.strip().split("\n")[-1]]
    return out.stdout.split("\n")[:-1]


def test_descriptor_limit_pauses_accepting_and_serving_goes_on(ns, workdir):
    proc = start(ns, workdir, nofile=40)
    # One request first: in the sanitizer build, the first check of each object type needs free
    # descriptors, which the crowd leaves none of.
    before = client(ns, MANY_CLIENTS, 1)
    crowd = client(ns, MANY_CLIENTS, 70)
    after = client(ns, MANY_CLIENTS, 1)
    running = proc.poll() is None
    proc.send_signal(signal.SIGTERM)
    _, err = proc.communicate(timeout=20)
    assert running, (proc.returncode, err)
    # Every client is answered, though the page itself may find no descriptor for its templates;
    # once the crowd has gone, the page is served again.
    assert before == after == ["1 1"]
    assert crowd[0].split()[0] == "70", crowd
    notice = re.compile(r"^\d{4}/\d\d/\d\d \d\d:\d\d:\d\d http: Accept error: accept tcp \[::\]:8840: "
                        r"accept4: too many open files; retrying in (\d+m?s)$")
    pauses = [m.group(1) for m in map(notice.match, err.decode().splitlines()) if m]
    assert pauses[:1] == ["5ms"], err


def test_kept_alive_connection_silent_for_40_seconds_still_answers(ns, workdir):
    proc = start(ns, workdir)
    assert client(ns, SILENT_CLIENT, 40) == ["HTTP/1.1 200 OK", "HTTP/1.1 200 OK"]
    assert proc.poll() is None
