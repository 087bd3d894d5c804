"""Black-box tests of the HTTP server over raw sockets, against tests/http/http_test_server.

The test server routes every path to one handler that prints "handled METHOD PATH" on standard
output and answers by the path: /size/N (N bytes of "a"), /empty, /throw, /status/N, /typed, and
a small HTML page for anything else.
"""

import collections
import os
import re
import resource
import socket
import subprocess
import threading
import time

import pytest

import arpview_testlib

SERVER = arpview_testlib.build_path("tests", "http", "http_test_server")
HEAD_LIMIT = 1048576 + 4096
PAGE = b"<!DOCTYPE html>\n<p>hello</p>\n"
DATE = re.compile(r"^(Mon|Tue|Wed|Thu|Fri|Sat|Sun), \d\d (Jan|Feb|Mar|Apr|May|Jun|Jul|Aug|Sep|Oct|"
                  r"Nov|Dec) \d{4} \d\d:\d\d:\d\d GMT$")


class Server:
    """The test server as a child process; its output lines are collected as they come."""

    def __init__(self, address="127.0.0.1:0", nofile=None, limits_ms=()):
        def limit():
            if nofile:
                resource.setrlimit(resource.RLIMIT_NOFILE, (nofile, nofile))

        argv = [SERVER, address, *map(str, limits_ms)]
        self.proc = subprocess.Popen(argv, stdout=subprocess.PIPE,
                                     stderr=subprocess.PIPE, preexec_fn=limit)
        first = self.proc.stdout.readline().decode()
        assert first.startswith("listening "), first
        self.port = int(first.split()[1])
        self.lines = []
        self.err = b""
        self.cond = threading.Condition()
        threading.Thread(target=self._read_out, daemon=True).start()
        threading.Thread(target=self._read_err, daemon=True).start()

    def _read_out(self):
        for line in self.proc.stdout:
            with self.cond:
                self.lines.append(line.decode().rstrip("\n"))
                self.cond.notify_all()

    def _read_err(self):
        while True:
            data = self.proc.stderr.read1(65536)
            if not data:
                return
            with self.cond:
                self.err += data
                self.cond.notify_all()

    def wait(self, predicate, timeout=10.0):
        with self.cond:
            return self.cond.wait_for(predicate, timeout)

    def stderr(self):
        with self.cond:
            return self.err.decode(errors="replace")

    def _marker(self):
        """Sends a marker request on a new connection; returns the handler line it printed."""
        marker = f"/marker-{time.monotonic_ns()}"
        c = Conn(self.port)
        c.send(f"GET {marker} HTTP/1.1\r\nHost: t\r\n\r\n".encode())
        assert c.read_response().status == 200
        c.close()
        want = f"handled GET {marker}"
        assert self.wait(lambda: want in self.lines)
        return want

    def mark(self):
        """The line index after every handler call made so far; earlier calls may still be on
        their way through the output pipe, so a marker request fences them off."""
        want = self._marker()
        with self.cond:
            return self.lines.index(want) + 1

    def handled_since(self, start):
        """Handler calls after line `start`, up to a marker request sent now."""
        want = self._marker()
        with self.cond:
            seen = self.lines[start:]
        return seen[:seen.index(want)]

    def close(self):
        self.proc.kill()
        self.proc.wait()


Response = collections.namedtuple("Response", "version status reason headers body raw_head")


class Conn:
    def __init__(self, port, host="127.0.0.1"):
        self.s = socket.create_connection((host, port), timeout=10)
        self.buf = b""

    def send(self, data):
        self.s.sendall(data)

    def close(self):
        self.s.close()

    def _fill(self):
        data = self.s.recv(1 << 20)
        if not data:
            raise EOFError("connection closed")
        self.buf += data

    def _until(self, sep):
        while sep not in self.buf:
            self._fill()
        i = self.buf.index(sep) + len(sep)
        out, self.buf = self.buf[:i], self.buf[i:]
        return out

    def _exact(self, n):
        while len(self.buf) < n:
            self._fill()
        out, self.buf = self.buf[:n], self.buf[n:]
        return out

    def _to_eof(self):
        try:
            while True:
                self._fill()
        except (EOFError, ConnectionResetError):
            pass
        out, self.buf = self.buf, b""
        return out

    def read_response(self, head=False):
        raw = self._until(b"\r\n\r\n")
        lines = raw[:-4].split(b"\r\n")
        version, status, reason = lines[0].decode().split(" ", 2)
        headers = {}
        for line in lines[1:]:
            name, value = line.decode("latin-1").split(":", 1)
            headers.setdefault(name.strip().lower(), []).append(value.strip())
        status = int(status)
        if head or status in (204, 304) or 100 <= status < 200:
            body = b""
        elif headers.get("transfer-encoding") == ["chunked"]:
            body = b""
            while True:
                size = int(self._until(b"\r\n")[:-2].split(b";")[0], 16)
                if size == 0:
                    self._until(b"\r\n")
                    break
                body += self._exact(size)
                assert self._exact(2) == b"\r\n"
        elif "content-length" in headers:
            body = self._exact(int(headers["content-length"][0]))
        else:
            body = self._to_eof()
        return Response(version, status, reason, {k: v[0] for k, v in headers.items()}, body, raw)

    def is_closed(self, wait=5.0):
        """True when the server ends the connection (within `wait`), with no bytes left over."""
        if self.buf:
            return False
        self.s.settimeout(wait)
        try:
            return self.s.recv(1) == b""
        except ConnectionResetError:
            return True
        except socket.timeout:
            return False

    def answers(self):
        """Whether the connection still serves a request."""
        self.send(b"GET /next HTTP/1.1\r\nHost: t\r\n\r\n")
        r = self.read_response()
        return r.status == 200 and r.body == PAGE


@pytest.fixture(scope="module")
def server():
    s = Server()
    yield s
    s.close()


def req(line, *fields, body=b""):
    head = line + "\r\n" + "".join(f + "\r\n" for f in fields) + "\r\n"
    return head.encode("latin-1") + body


def get(target, version="HTTP/1.1", *fields, method="GET"):
    return req(f"{method} {target} {version}", "Host: t", *fields)


PLAIN = {"content-type": "text/plain; charset=utf-8", "connection": "close"}
PLAIN_ABSENT = ("date", "content-length")
BIG_FIELD = "X: " + "a" * (HEAD_LIMIT - len("GET / HTTP/1.1\r\nHost: t\r\nX: \r\n\r\n"))

Case = collections.namedtuple("Case", "name request status headers absent body open handled",
                              defaults=({}, (), None, True, None))



def Refused(name, request, status, body=None):
    """A plain-text refusal written past the response writer; the connection ends after it."""
    return Case(name, request, status, PLAIN, PLAIN_ABSENT, body, False)


CASES = [
    # The page, for any method and path in clean form.
    Case("get root", get("/"), 200, {"content-type": "text/html; charset=utf-8",
                                     "content-length": str(len(PAGE))}, ("connection",), PAGE,
         handled=["handled GET /"]),
    Case("post with query and body",
         req("POST /some/path?a=1&b=2 HTTP/1.1", "Host: t", "Content-Length: 5", body=b"hello"),
         200, body=PAGE, handled=["handled POST /some/path"]),
    Case("own method", get("/", method="FROB"), 200, body=PAGE, handled=["handled FROB /"]),
    Case("trailing slash is clean", get("/a/b/"), 200, handled=["handled GET /a/b/"]),
    Case("escaped slash is clean", get("/a%2Fb"), 200, handled=["handled GET /a/b"]),
    Case("absolute URL with a path", get("http://example.com/p?q"), 200, handled=["handled GET /p"]),
    Case("HTTP/1.0 without Host", req("GET / HTTP/1.0"), 200, {}, ("connection",), PAGE, False,
         ["handled GET /"]),
    Case("tab in a field value", get("/", "HTTP/1.1", "X: a\tb"), 200),
    Case("bare LF line ends", b"GET / HTTP/1.1\nHost: t\n\n", 200, body=PAGE),
    Case("empty lines before the request line", b"\r\n\n\r\nGET / HTTP/1.1\r\nHost: t\r\n\r\n", 200,
         body=PAGE, handled=["handled GET /"]),
    Case("Content-Length with leading zeros",
         req("POST / HTTP/1.1", "Host: t", "Content-Length: " + "0" * 30 + "5", body=b"hello"), 200),
    Case("largest Content-Length",
         req("POST / HTTP/1.1", "Host: t", "Content-Length: 9223372036854775807"), 200,
         {"connection": "close"}, open=False),
    Case("Expect 100-continue in capitals, no body", get("/", "HTTP/1.1", "Expect: 100-CONTINUE"),
         200, body=PAGE),
    Case("Transfer-Encoding ignored in HTTP/1.0", req("GET / HTTP/1.0", "Transfer-Encoding: gzip"),
         200, open=False),
    Case("head at the limit", get("/", "HTTP/1.1", BIG_FIELD), 200, body=PAGE),

    # Table 1: the server's own refusals, each ending the connection.
    Refused("head over the limit", get("/", "HTTP/1.1", BIG_FIELD + "a"), 431,
            b"431 Request Header Fields Too Large"),
    Refused("gzip transfer encoding", get("/", "HTTP/1.1", "Transfer-Encoding: gzip"), 501),
    Refused("two transfer encodings",
            get("/", "HTTP/1.1", "Transfer-Encoding: chunked", "Transfer-Encoding: chunked"), 501),
    Refused("501 before a malformed line",
            get("/", "HTTP/1.1", "Transfer-Encoding: gzip", "junk"), 501),
    Refused("double blank", req("GET  / HTTP/1.1", "Host: t"), 400),
    Refused("blank line before the request line", b" \r\nGET / HTTP/1.1\r\nHost: t\r\n\r\n", 400),
    Refused("method not a token", req("G@T / HTTP/1.1", "Host: t"), 400),
    Refused("version with two digits", req("GET / HTTP/1.10", "Host: t"), 400),
    Refused("not HTTP", req("GET / HTTPS/1.1", "Host: t"), 400),
    Refused("target not a path", req("GET x HTTP/1.1", "Host: t"), 400),
    Refused("broken escape in path", get("/a%zz"), 400),
    Refused("line without colon", get("/", "HTTP/1.1", "junk"), 400),
    Refused("folded line", get("/", "HTTP/1.1", "X: a", " b"), 400),
    Refused("two Host fields", get("/", "HTTP/1.1", "Host: u"), 400),
    Refused("invalid Content-Length", get("/", "HTTP/1.1", "Content-Length: 1x"), 400),
    Refused("Content-Length past 2^63-1",
            get("/", "HTTP/1.1", "Content-Length: 9223372036854775808"), 400),
    Refused("differing Content-Length",
            get("/", "HTTP/1.1", "Content-Length: 1", "Content-Length: 2"), 400),
    Refused("HTTP/2.0 not the preface", get("/", "HTTP/2.0"), 505),
    Refused("HTTP/0.9", get("/", "HTTP/0.9"), 505),
    Refused("HTTP/1.1 without Host", req("GET / HTTP/1.1"), 400),
    Refused("bad byte in Host", req("GET / HTTP/1.1", "Host: a/b"), 400),
    Refused("field name not a token", get("/", "HTTP/1.1", "Bad Name: x"), 400),
    Refused("control byte in a value", get("/", "HTTP/1.1", "X: a\x01b"), 400),
    Refused("505 before the Host check", req("GET / HTTP/3.0"), 505),
    Refused("CONNECT an absolute URL", req("CONNECT http://example.com/ HTTP/1.1"), 400),
    Refused("CONNECT a host without a port", req("CONNECT example.com HTTP/1.1"), 400),
    Refused("CONNECT an empty port", req("CONNECT example.com: HTTP/1.1"), 400),
    Refused("CONNECT a port past 65535", req("CONNECT example.com:65536 HTTP/1.1"), 400),
    Refused("CONNECT with user info", req("CONNECT u@example.com:443 HTTP/1.1"), 400),
    Case("unknown expectation", get("/", "HTTP/1.1", "Expect: magic"), 417,
         {"connection": "close", "content-length": "0"}, (), b"", False),

    # Table 2: routing.
    Case("OPTIONS *", get("*", method="OPTIONS"), 200, {"content-length": "0"}, ("content-type",),
         b""),
    Case("GET *", get("*"), 400, {"connection": "close", "content-length": "0"}, (), b"", False),
    Case("HTTP/2 preface", b"PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n", 400,
         {"connection": "close", "content-length": "0"}, (), b"", False),
    Case("CONNECT host and port", req("CONNECT example.com:443 HTTP/1.1"), 404,
         {"content-type": "text/plain; charset=utf-8", "x-content-type-options": "nosniff"}, (),
         b"404 page not found\n"),
    Case("CONNECT an IPv6 address and port", req("CONNECT [2001:db8::1]:443 HTTP/1.1"), 404,
         body=b"404 page not found\n"),
    Case("CONNECT a path, unchanged", get("/a/../b", method="CONNECT"), 200,
         handled=["handled CONNECT /a/../b"]),
    Case("redirect with query", get("/a/../b?x=1"), 301,
         {"location": "/b?x=1", "content-type": "text/html; charset=utf-8"}, (),
         b'<a href="/b?x=1">Moved Permanently</a>.\n\n', handled=[]),
    Case("doubled slash", get("//"), 301, {"location": "/"}, handled=[]),
    Case("dot segment keeps trailing slash", get("/a/./c/"), 301, {"location": "/a/c/"}),
    Case("escaped dot-dot", get("/%2e%2e/x"), 301, {"location": "/x"}),
    Case("absolute URL without a path", get("http://example.com"), 301, {"location": "/"}),
    Case("absolute URL without //", get("http:/a/../b"), 301, {"location": "/b"}, handled=[]),
    Case("absolute URL of a scheme alone", get("http:"), 301, {"location": "/"}, handled=[]),
    Case("absolute URL without //, clean", get("http:/p?q"), 200, handled=["handled GET /p"]),
    Case("empty query dropped", get("/a/..?"), 301, {"location": "/"}),
    Case("bytes that can't stand in a path", get("/./a%3Fb%20c%25"), 301,
         {"location": "/a%3Fb%20c%25"}),
    Case("non-ASCII bytes encoded", req("GET /./\xe9?q=\xe9& HTTP/1.1", "Host: t"), 301,
         {"location": "/%E9?q=%E9&"}),
    Case("HEAD redirect", get("/a/../b", method="HEAD"), 301,
         {"location": "/b", "content-type": "text/html; charset=utf-8"}, ("content-length",), b""),
    Case("POST redirect", get("/a/../b", method="POST"), 301, {"content-length": "0"},
         ("content-type",), b""),

    # Persistence.
    Case("Connection: close", get("/", "HTTP/1.1", "Connection: close"), 200,
         {"connection": "close"}, (), PAGE, False),
    Case("close beside keep-alive", get("/", "HTTP/1.1", "Connection: keep-alive", "Connection: close"),
         200, {"connection": "close"}, (), PAGE, False),
    Case("HTTP/1.0 close beside keep-alive",
         req("GET / HTTP/1.0", "Connection: keep-alive", "Connection: x, close"), 200, {},
         ("connection",), PAGE, False),
    Case("HTTP/1.0 keep-alive", req("GET / HTTP/1.0", "Connection: keep-alive"), 200,
         {"connection": "keep-alive", "content-length": str(len(PAGE))}, (), PAGE),
    Case("HTTP/1.0 keep-alive, long page", req("GET /size/2049 HTTP/1.0", "Connection: keep-alive"),
         200, {}, ("connection", "content-length", "transfer-encoding"), b"a" * 2049, False),
    Case("body of the most that is dropped",
         req("POST / HTTP/1.1", "Host: t", "Content-Length: 262144", body=b"x" * 262144), 200),
    Case("body larger than what is dropped",
         req("POST / HTTP/1.1", "Host: t", "Content-Length: 262145"), 200, {"connection": "close"},
         open=False),
    Case("chunked body", req("POST / HTTP/1.1", "Host: t", "Transfer-Encoding: Chunked",
                             body=b"5;ext=1\r\nhello\r\n0\r\nTrailer: x\r\n\r\n"), 200),
    Case("long chunked body", req("POST / HTTP/1.1", "Host: t", "Transfer-Encoding: chunked",
                                  body=b"40001\r\n" + b"x" * 0x40001 + b"\r\n0\r\n\r\n"), 200,
         {"connection": "close"}, open=False),
    Case("chunked body with bare LF lines",
         req("POST / HTTP/1.1", "Host: t", "Transfer-Encoding: chunked",
             body=b"1\nx\n3;e=\"v\"\r\nabc\n0\nTrailer: x\n\n"), 200),
    Case("chunk size with its extension after blanks",
         req("POST / HTTP/1.1", "Host: t", "Transfer-Encoding: chunked",
             body=b"0003 \t;e\r\nabc\r\n0\r\n\r\n"), 200),
    Case("chunk data not ended by a line end",
         req("POST / HTTP/1.1", "Host: t", "Transfer-Encoding: chunked", body=b"1\r\nxy\r\n"), 200,
         {"connection": "close"}, open=False),
    Case("chunk size with a control byte in its extension",
         req("POST / HTTP/1.1", "Host: t", "Transfer-Encoding: chunked", body=b"1;\x01\r\nx\r\n"),
         200, {"connection": "close"}, open=False),
    Case("Transfer-Encoding beside Content-Length",
         req("POST / HTTP/1.1", "Host: t", "Transfer-Encoding: chunked", "Content-Length: 5",
             body=b"0\r\n\r\nGET /smuggled HTTP/1.1\r\nHost: t\r\n\r\n"), 200,
         {"connection": "close"}, open=False, handled=["handled POST /"]),
    Case("Transfer-Encoding in HTTP/1.0",
         req("POST / HTTP/1.0", "Connection: keep-alive", "Transfer-Encoding: chunked",
             body=b"GET /smuggled HTTP/1.0\r\n\r\n"), 200, {"connection": "close"}, open=False,
         handled=["handled POST /"]),
    Case("broken chunked body", req("POST / HTTP/1.1", "Host: t", "Transfer-Encoding: chunked",
                                    body=b"zz\r\n"), 200, {"connection": "close"}, open=False),
    Case("Expect 100-continue with a body",
         req("POST / HTTP/1.1", "Host: t", "Expect: 100-continue", "Content-Length: 3"), 200,
         {"connection": "close"}, open=False),

    # Framing.
    Case("2048 bytes", get("/size/2048"), 200, {"content-length": "2048"}, ("transfer-encoding",),
         b"a" * 2048),
    Case("2049 bytes", get("/size/2049"), 200, {"transfer-encoding": "chunked"},
         ("content-length",), b"a" * 2049),
    Case("2048 bytes to HTTP/1.0", req("GET /size/2048 HTTP/1.0"), 200, {"content-length": "2048"},
         (), b"a" * 2048, False),
    Case("2049 bytes to HTTP/1.0", req("GET /size/2049 HTTP/1.0"), 200, {},
         ("content-length", "transfer-encoding"), b"a" * 2049, False),
    Case("HEAD 2048", get("/size/2048", method="HEAD"), 200, {"content-length": "2048"}, (), b"",
         handled=["handled HEAD /size/2048"]),
    Case("HEAD 2049", get("/size/2049", method="HEAD"), 200, {},
         ("content-length", "transfer-encoding"), b""),
    Case("empty page", get("/empty"), 200, {"content-length": "0"}, ("content-type",), b""),
    Case("HEAD empty page", get("/empty", method="HEAD"), 200, {},
         ("content-length", "content-type"), b""),
    Case("own status", get("/status/500"), 500, {"content-type": "text/plain; charset=utf-8"},
         (), b"status\n"),
    Case("own content type", get("/typed"), 200, {"content-type": "application/x-test"}, (), b"x"),
]


@pytest.mark.parametrize("case", CASES, ids=[c.name for c in CASES])
def test_request(server, case):
    start = server.mark()
    c = Conn(server.port)
    c.send(case.request)
    r = c.read_response(head=case.request.startswith(b"HEAD"))
    assert r.status == case.status, r.raw_head
    # Plain-text refusals always say HTTP/1.1; framed answers echo HTTP/1.0.
    http10 = case.request.split(b"\n", 1)[0].rstrip(b"\r").endswith(b" HTTP/1.0")
    assert r.version == ("HTTP/1.0" if http10 and "date" not in case.absent else "HTTP/1.1")
    for name, value in case.headers.items():
        assert r.headers.get(name) == value, (name, r.raw_head)
    for name in case.absent:
        assert name not in r.headers, (name, r.raw_head)
    if "date" not in case.absent:
        assert DATE.match(r.headers.get("date", "")), r.raw_head
    if case.body is not None:
        assert r.body == case.body
    if case.handled is not None:
        assert server.handled_since(start) == case.handled
    if case.open:
        assert c.answers()
    else:
        assert c.is_closed()
    c.close()


def test_client_gone_before_request(server):
    c = Conn(server.port)
    c.s.shutdown(socket.SHUT_WR)
    assert c.is_closed()


def test_head_cut_short(server):
    c = Conn(server.port)
    c.send(b"GET / HTTP/1.1\r\nHost: t\r\n")
    c.s.shutdown(socket.SHUT_WR)
    r = c.read_response()
    assert r.status == 400 and r.headers["connection"] == "close"


def test_pipelined_requests_on_many_connections(server):
    def client(i, results):
        c = Conn(server.port)
        sizes = [(i * 31 + k * 17) % 5000 for k in range(20)]
        c.send(b"".join(get(f"/size/{n}") for n in sizes))
        for n in sizes:
            r = c.read_response()
            assert r.status == 200 and r.body == b"a" * n
        c.close()
        results.append(i)

    results = []
    threads = [threading.Thread(target=client, args=(i, results)) for i in range(64)]
    for t in threads:
        t.start()
    for t in threads:
        t.join(60)
    assert sorted(results) == list(range(64))


def test_client_gone_mid_answer(server):
    before = server.stderr()
    c = Conn(server.port)
    c.send(get("/size/30000000"))
    c._until(b"\r\n\r\n")
    c.s.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, b"\x01\x00\x00\x00\x00\x00\x00\x00")
    c.close()  # a reset, with most of the answer unread
    other = Conn(server.port)
    assert other.answers()
    other.close()
    assert server.proc.poll() is None
    assert server.stderr() == before


def test_handler_failure(server):
    c = Conn(server.port)
    c.send(get("/") + get("/throw") + get("/"))
    assert c.read_response().body == PAGE  # answered before the failure
    assert c.is_closed()
    assert server.wait(lambda: b"handler failed on purpose" in server.err)
    port = c.s.getsockname()[1]
    notice = [n for n in server.stderr().split("\n") if "http: panic serving" in n][-1]
    assert re.match(r"^\d{4}/\d\d/\d\d \d\d:\d\d:\d\d http: panic serving 127\.0\.0\.1:" +
                    str(port) + ": handler failed on purpose$", notice)
    other = Conn(server.port)
    assert other.answers()
    other.close()


def test_semicolon_notice(server):
    c = Conn(server.port)
    c.send(get("/?a;b"))
    assert c.read_response().status == 200
    assert server.wait(lambda: b"http: URL query contains semicolon, which is no longer a "
                               b"supported separator; parts of the query may be stripped when "
                               b"parsed" in server.err)
    c.close()


def test_dual_stack_and_port_taken():
    s = Server(":0")
    try:
        for host in ("127.0.0.1", "::1"):
            c = Conn(s.port, host)
            assert c.answers()
            c.close()
        # A second server on the same port returns at once, silently.
        taken = subprocess.run([SERVER, f":{s.port}"], capture_output=True, timeout=10)
        assert (taken.returncode, taken.stdout, taken.stderr) == (0, b"", b"")
    finally:
        s.close()


def test_accept_backoff_and_recovery():
    # Each serving thread holds a few descriptors of its own (its event queue and wake-up).
    s = Server(nofile=40 + 4 * (os.cpu_count() or 1))
    conns = []
    try:
        pause = re.compile(r"http: Accept error: accept tcp 127\.0\.0\.1:" + str(s.port) +
                           r": accept4: too many open files; retrying in (\d+m?s)")
        # Idle connections until the server has no descriptor left to accept with.
        while not pause.search(s.stderr()) and len(conns) < 400:
            conns.append(socket.create_connection(("127.0.0.1", s.port)))
            time.sleep(0.005)
        assert s.wait(lambda: len(pause.findall(s.err.decode())) >= 10, 15)
        pauses = pause.findall(s.stderr())
        assert pauses[:10] == ["5ms", "10ms", "20ms", "40ms", "80ms", "160ms", "320ms", "640ms",
                               "1s", "1s"]
        for n in s.stderr().splitlines():
            assert re.match(r"^\d{4}/\d\d/\d\d \d\d:\d\d:\d\d http: Accept error: ", n), n
        # Free descriptors: the waiting connection is accepted and served.
        for c in conns[:10]:
            c.close()
        last = conns[-1]
        last.sendall(get("/"))
        last.settimeout(10)
        assert last.recv(12) == b"HTTP/1.1 200"
        count = len(pause.findall(s.stderr()))
        time.sleep(1.5)
        assert len(pause.findall(s.stderr())) == count
    finally:
        for c in conns:
            c.close()
        s.close()


# Time limits, short here: a head must be whole 1 s after its first byte; a body, and an answer
# waiting to be sent, may not go 1 s without a byte.
LIMIT = 1.0


@pytest.fixture(scope="module")
def quick():
    s = Server(limits_ms=(1000, 1000, 1000))
    yield s
    s.close()


def trickle(c, data, every):
    """Sends `data` a byte at a time, `every` seconds apart, until the server sends something or
    closes; returns the seconds from the first byte to then."""
    start = time.monotonic()
    c.s.settimeout(every)
    for i in range(len(data)):
        try:
            c.send(data[i:i + 1])
            got = c.s.recv(1 << 16)
            c.buf += got
            break  # an answer, or the end
        except socket.timeout:
            continue
        except (BrokenPipeError, ConnectionResetError):
            break
    c.s.settimeout(10)
    return time.monotonic() - start


def closed_within(c, seconds):
    """Seconds until the server ends the connection, reading and dropping what comes; None when it
    stays open past `seconds`."""
    start = time.monotonic()
    c.s.settimeout(0.05)
    while time.monotonic() - start < seconds:
        try:
            if not c.s.recv(1 << 20):
                return time.monotonic() - start
        except socket.timeout:
            continue
        except ConnectionResetError:
            return time.monotonic() - start
    return None


@pytest.mark.parametrize("kept", [False, True], ids=["first request", "after an answer"])
def test_head_time_limit(quick, kept):
    c = Conn(quick.port)
    if kept:
        assert c.answers()
    time.sleep(LIMIT * 1.5)  # waiting for a request has no limit
    # A head sent in pieces within the limit is read.
    for piece in (b"GET / HT", b"TP/1.1\r\nHo", b"st: t\r\n\r\n"):
        c.send(piece)
        time.sleep(LIMIT / 5)
    assert c.read_response().body == PAGE
    # A head that goes on for longer is answered with 408 and the connection ends.
    took = trickle(c, b"GET / HTTP/1.1\r\nHost: t\r\nX: " + b"a" * 100, LIMIT / 10)
    assert LIMIT * 0.9 <= took <= LIMIT + 2, took
    r = c.read_response()
    assert (r.status, r.reason, r.headers["connection"]) == (408, "Request Timeout", "close")
    assert c.is_closed()
    c.close()


def test_body_time_limit(quick):
    # A body that keeps coming, a byte at a time, keeps the connection however long it takes.
    c = Conn(quick.port)
    c.send(req("POST / HTTP/1.1", "Host: t", "Content-Length: 8"))
    assert c.read_response().body == PAGE  # answered before the body is read
    for _ in range(8):
        time.sleep(LIMIT / 3)
        c.send(b"x")
    assert c.answers()
    # A body that stops ends the connection; its answer has gone already.
    c.send(req("POST / HTTP/1.1", "Host: t", "Content-Length: 8", body=b"abc"))
    assert c.read_response().body == PAGE
    took = closed_within(c, LIMIT + 2)
    assert took is not None and took >= LIMIT * 0.9, took
    c.close()
    # A chunked body that stops: the answer waited for the body, so the client gets a 408.
    c = Conn(quick.port)
    c.send(req("POST / HTTP/1.1", "Host: t", "Transfer-Encoding: chunked", body=b"5\r\nab"))
    start = time.monotonic()
    r = c.read_response()
    assert r.status == 408 and time.monotonic() - start >= LIMIT * 0.9
    assert c.is_closed()
    c.close()


def small_window(c):
    c.s.close()
    c.s = socket.socket()
    c.s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 1 << 14)


def test_write_time_limit(quick):
    size = 64 << 20
    # A client that reads, however slowly, gets all of a long answer: for three limits it takes
    # a little twice per limit, far too little for the socket to call itself writable again.
    c = Conn(quick.port)
    small_window(c)
    c.s.connect(("127.0.0.1", quick.port))
    c.send(get(f"/size/{size // 8}"))
    got = 0
    start = time.monotonic()
    while got < size // 8:
        if time.monotonic() - start < 3 * LIMIT:
            time.sleep(LIMIT / 2)
        part = c.s.recv(1 << 14)
        assert part, got
        got += len(part)
    c.close()
    # A client that stops reading is given up: the connection ends with the answer cut short.
    c = Conn(quick.port)
    small_window(c)
    c.s.connect(("127.0.0.1", quick.port))
    c.send(get(f"/size/{size}"))
    time.sleep(LIMIT + 2)
    c.s.settimeout(10)
    got = 0
    try:
        while part := c.s.recv(1 << 20):
            got += len(part)
    except ConnectionResetError:
        pass
    assert 0 < got < size
    c.close()
    assert Conn(quick.port).answers()
