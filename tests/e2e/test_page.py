"""The host page, black box: the real binary serving the shipped templates or small test templates from
a temporary working directory, in a network namespace of its own, reached by raw sockets, curl and
headless Chromium."""

import html
import os
import re
import shutil
import signal
import socket
import subprocess
import threading

import pytest

import arpview_testlib as t

ARPVIEW = t.build_path("arpview")
HOSTILE = (
    "192.0.2.10\t02:00:00:00:00:0a\t<script>document.title='pwned'</script>\n"
    "192.0.2.11\t02:00:00:00:00:0b\t\"><img src=x onerror=\"document.title='pwned'\">\n"
    "192.0.2.12\t02:00:00:00:00:0c\tjavascript:alert(1) & 'quotes' </td></tr></table>\n"
    "192.0.2.13\t02:00:00:00:00:0d\tAlumbra Produtos Elétricos e Eletrônicos Ltda\n"
)
# Scan order that string order, or a sort that is not stable, would get wrong.
SCRAMBLED = (
    "192.0.2.100\t02:00:00:00:01:00\tHundred\n"
    "192.0.2.9\t02:00:00:00:00:09\tNine\n"
    "10.0.0.1\t02:00:00:00:0a:01\tOther net\n"
    "192.0.2.20\t02:00:00:00:00:20\tTwenty, first in the scan\n"
    "192.0.2.2\t02:00:00:00:00:02\tTwo\n"
    "192.0.2.20\t02:00:00:00:00:21\tTwenty, second in the scan\n"
)


class Server:
    def __init__(self, ns, workdir, output):
        t.fake_arp_scan(workdir / "bin", output)
        (workdir / "db.sqlite").write_bytes(b"")
        env = {"PATH": f"{workdir}/bin:/usr/bin:/bin", "DBPATH": str(workdir / "db.sqlite"), "TZ": "UTC"}
        self.ns = ns
        self.proc = subprocess.Popen(t.in_netns(ns, [ARPVIEW]), cwd=workdir, env=env,
                                     stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        t.track(self.proc)
        self.host_line = self.proc.stdout.readline().decode()
        assert self.proc.stdout.readline() == b"DB exists\n"
        assert self.proc.stdout.readline() == b"http://localhost:8840\n"
        assert t.wait_for_port(ns)

    def line(self):
        return self.proc.stdout.readline().decode()

    def stop(self):
        self.proc.send_signal(signal.SIGTERM)
        out, err = self.proc.communicate(timeout=20)
        return out.decode(), err.decode()

    def exchange(self, request):
        """Sends raw request bytes from inside the namespace; returns (status, headers, body)."""
        script = ("import socket,sys\n"
                  "s=socket.create_connection(('127.0.0.1',8840))\n"
                  "s.sendall(sys.stdin.buffer.read())\n"
                  "s.shutdown(socket.SHUT_WR)\n"
                  "d=b''\n"
                  "while True:\n"
                  "  b=s.recv(65536)\n"
                  "  if not b: break\n"
                  "  d+=b\n"
                  "sys.stdout.buffer.write(d)\n")
        raw = subprocess.run(t.in_netns(self.ns, ["python3", "-c", script]), input=request,
                             capture_output=True, timeout=20, check=True).stdout
        head, _, body = raw.partition(b"\r\n\r\n")
        lines = head.decode().split("\r\n")
        headers = {}
        for h in lines[1:]:
            name, _, value = h.partition(":")
            headers[name.strip().lower()] = value.strip()
        return int(lines[0].split()[1]), headers, body


@pytest.fixture
def workdir(tmp_path):
    (tmp_path / "bin").mkdir()
    (tmp_path / "templates").mkdir()
    return tmp_path


def shipped(workdir):
    shutil.rmtree(workdir / "templates")
    shutil.copytree(t.source_path("templates"), workdir / "templates")


def templates(workdir, index, header):
    (workdir / "templates" / "index.html").write_text(index)
    (workdir / "templates" / "header.html").write_text(header)


def get(method="GET", path="/", extra=""):
    return f"{method} {path} HTTP/1.1\r\nHost: x\r\nConnection: close\r\n{extra}\r\n".encode()


def test_host_line_per_answered_request(ns, workdir):
    templates(workdir, '{{define "index"}}<p>{{len .}}</p>{{end}}', "")
    srv = Server(ns, workdir, "192.0.2.10\t02:00:00:00:00:0a\tV\n")
    try:
        for method in ("GET", "HEAD", "POST"):
            status, headers, body = srv.exchange(get(method, "/x?y=1"))
            assert status == 200 and headers["content-type"] == "text/html; charset=utf-8"
            assert body == (b"" if method == "HEAD" else b"<p>1</p>")
            assert srv.line() == srv.host_line
        # Neither a redirect nor OPTIONS * reaches the page, so neither prints a line.
        assert srv.exchange(get("GET", "/a/../b"))[0] == 301
        assert srv.exchange(b"OPTIONS * HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n")[0] == 200
        assert srv.exchange(get())[0] == 200
        assert srv.line() == srv.host_line  # the next line is the last GET's, not the redirect's
    finally:
        srv.stop()


@pytest.mark.parametrize("index,header,want", [
    ("<p>top</p>", '{{define "index"}}from header {{len .}}{{end}}', b"from header 0"),
    ('{{define "index"}}from index{{end}}', '{{define "index"}}from header{{end}}', b"from header"),
    ('{{define "index"}}kept{{end}}', '{{define "index"}} {{/* empty */}} {{end}}', b"kept"),
    ("<p>only page text</p>", "<p>no index here</p>", b""),
])
def test_template_sets(ns, workdir, index, header, want):
    templates(workdir, index, header)
    srv = Server(ns, workdir, "")
    try:
        status, headers, body = srv.exchange(get())
        assert (status, body) == (200, want)
        if not want:
            assert headers["content-length"] == "0" and "content-type" not in headers
    finally:
        srv.stop()


def test_unloadable_templates_then_recovery_and_live_edits(ns, workdir):
    templates(workdir, '{{define "index"}}one{{end}}', "")
    os.remove(workdir / "templates" / "header.html")
    srv = Server(ns, workdir, "")
    try:
        status, headers, body = srv.exchange(get())
        assert status == 500 and headers["content-type"] == "text/plain; charset=utf-8"
        assert body.count(b"\n") == 1 and b"template" in body
        assert srv.line() == "[]\n"
        (workdir / "templates" / "header.html").write_text("")
        assert srv.exchange(get())[2] == b"one"
        (workdir / "templates" / "index.html").write_text('{{define "index"}}two{{end}}')
        assert srv.exchange(get())[2] == b"two"
        (workdir / "templates" / "index.html").write_text('{{define "index"}}{{if}}{{end}}')
        assert srv.exchange(get())[0] == 500
    finally:
        _, err = srv.stop()
    notices = err.splitlines()
    assert len(notices) == 2
    assert re.match(r"^\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} .*header\.html", notices[0])
    assert "index.html" in notices[1]


def test_missing_field_cuts_the_page(ns, workdir):
    templates(workdir, '{{define "index"}}before {{range .}}{{.Nope}}{{end}} after{{end}}', "")
    srv = Server(ns, workdir, "192.0.2.10\t02:00:00:00:00:0a\tV\n")
    try:
        status, _, body = srv.exchange(get())
        assert (status, body) == (200, b"before ")
    finally:
        srv.stop()


def test_concurrent_requests_print_whole_lines(ns, workdir):
    templates(workdir, '{{define "index"}}{{len .}}{{end}}', "")
    many = "".join(f"192.0.2.{i % 250}\t02:00:00:00:{i // 256:02x}:{i % 256:02x}\t{'v' * 200}\n" for i in range(400))
    srv = Server(ns, workdir, many)
    try:
        threads = [threading.Thread(target=srv.exchange, args=(get(),)) for _ in range(8)]
        for th in threads:
            th.start()
        for th in threads:
            th.join()
        assert [srv.line() for _ in range(8)] == [srv.host_line] * 8
    finally:
        srv.stop()


def test_clients_that_vanish_mid_answer(ns, workdir):
    templates(workdir, '{{define "index"}}{{range .}}<p>{{.Hw}}</p>{{end}}{{end}}', "")
    many = "".join(f"192.0.2.{i % 250}\t02:00:00:00:00:{i % 256:02x}\t{'v' * 500}\n" for i in range(2000))
    srv = Server(ns, workdir, many)
    # Each request prints a long host-list line; keep the pipe drained so no print waits.
    threading.Thread(target=lambda: srv.proc.stdout.read(), daemon=True).start()
    script = ("import socket,struct\n"
              "for _ in range(50):\n"
              "  s=socket.create_connection(('127.0.0.1',8840))\n"
              "  s.setsockopt(socket.SOL_SOCKET,socket.SO_LINGER,struct.pack('ii',1,0))\n"
              "  s.sendall(b'GET / HTTP/1.1\\r\\nHost: x\\r\\n\\r\\n')\n"
              "  s.recv(100)\n"
              "  s.close()\n")
    try:
        subprocess.run(t.in_netns(ns, ["python3", "-c", script]), check=True, timeout=60)
        status, _, body = srv.exchange(get())
        assert status == 200 and body.count(b"<p>") == 2000
        assert srv.proc.poll() is None
    finally:
        srv.proc.send_signal(signal.SIGTERM)
        srv.proc.wait(timeout=20)
        err = srv.proc.stderr.read()
    assert err == b""


def test_shipped_page_escapes_hostile_fields(ns, workdir):
    shipped(workdir)
    srv = Server(ns, workdir, HOSTILE)
    try:
        status, headers, body = srv.exchange(get())
    finally:
        srv.stop()
    page = body.decode()
    assert status == 200 and headers["content-type"] == "text/html; charset=utf-8"
    assert page.count("<script>") == 1  # the page's own, which sorts the rows
    assert "<img" not in page and "</td></tr></table>" not in page
    assert "&lt;script&gt;" in page and "Elétricos" in page
    assert 'id="host-count">4<' in page


def page_rows(page):
    rows = re.findall(r"<tr>\s*<td class=\"mono ip\"[^>]*>(.*?)</td>\s*<td class=\"mono mac\"[^>]*>(.*?)</td>"
                      r"\s*<td class=\"hw\"[^>]*>(.*?)</td>", page, re.S)
    return [(html.unescape(ip), html.unescape(mac), html.unescape(hw)) for ip, mac, hw in rows]


def test_shipped_page_in_a_browser(ns, workdir, tmp_path_factory):
    if shutil.which("chromium") is None:
        pytest.skip("chromium is not installed")
    shipped(workdir)
    srv = Server(ns, workdir, SCRAMBLED + HOSTILE)
    profile = tmp_path_factory.mktemp("profile")
    shot = t.build_path("host-page.png")
    try:
        raw = srv.exchange(get())[2].decode()
        base = t.chromium_args() + [f"--user-data-dir={profile}", "--virtual-time-budget=3000"]
        dom = subprocess.run(t.in_netns(ns, base + ["--dump-dom", "http://127.0.0.1:8840/"]),
                             capture_output=True, timeout=120).stdout.decode()
        subprocess.run(t.in_netns(ns, base + ["--hide-scrollbars", "--window-size=1100,720",
                                              f"--screenshot={shot}", "http://127.0.0.1:8840/"]),
                       capture_output=True, timeout=120)
    finally:
        out, _ = srv.stop()
    assert "<title>arpview · hosts</title>" in dom and "pwned" not in dom.split("</title>")[0]
    assert '<link rel="icon" href="data:,">' in dom
    # One request per visit: the icon is named inline, so no /favicon.ico follows the page.
    assert out.count(srv.host_line) == 3
    scan = [tuple(line.split("\t")) for line in (SCRAMBLED + HOSTILE).splitlines()]
    assert page_rows(raw) == scan  # without scripts, the scan's order
    by_ip = ["10.0.0.1", "192.0.2.2", "192.0.2.9", "192.0.2.10", "192.0.2.11", "192.0.2.12", "192.0.2.13",
             "192.0.2.20", "192.0.2.20", "192.0.2.100"]
    got = page_rows(dom)
    assert [ip for ip, _, _ in got] == by_ip
    assert [hw for _, _, hw in got if hw.startswith("Twenty")] == ["Twenty, first in the scan",
                                                                     "Twenty, second in the scan"]
    assert sorted(got) == sorted(scan)
    assert "<img" not in dom
    assert os.path.getsize(shot) > 0
