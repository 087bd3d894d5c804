"""The whole program, black box: the real binary in a network namespace of its own (so port 8840 is
free and nothing reaches a real network), in a temporary working directory with the templates, with a
fake `arp-scan` first on PATH or the real one on a virtual segment."""

import html
import os
import re
import shutil
import signal
import socket
import sqlite3
import subprocess
import time
import urllib.request

import pytest

import arpview_testlib as t

ARPVIEW = t.build_path("arpview")
FATAL = re.compile(r"^\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} (.*)\n$")
HOST_LINE = re.compile(r"^\[.*\]\n$")
TWO_HOSTS = "192.0.2.10\t02:00:00:00:00:0a\tVendor <A>\n192.0.2.11\t02:00:00:00:00:0b\tB & Co\n"


@pytest.fixture
def workdir(tmp_path):
    shutil.copytree(t.source_path("templates"), tmp_path / "templates")
    (tmp_path / "bin").mkdir()
    return tmp_path


def start(ns, workdir, env=None, args=(), stdout=subprocess.PIPE, preexec_fn=None, path=None):
    full_env = {"PATH": path if path is not None else f"{workdir}/bin:/usr/bin:/bin",
                "DBPATH": str(workdir / "db.sqlite"), "TZ": "UTC"}
    full_env.update(env or {})
    proc = subprocess.Popen(t.in_netns(ns, [ARPVIEW, *args]), cwd=workdir, env=full_env,
                            stdout=stdout, stderr=subprocess.PIPE, stdin=subprocess.DEVNULL,
                            preexec_fn=preexec_fn)
    return t.track(proc)


def read_lines(proc, n):
    return [proc.stdout.readline().decode() for _ in range(n)]


def get(ns, path="/", method="GET"):
    """One request from inside the namespace; returns (status, body)."""
    how = ["-I"] if method == "HEAD" else ["-X", method]  # curl waits for a body after -X HEAD
    out = subprocess.run(t.in_netns(ns, ["curl", "-s", *how, "-o", "-", "-w", "\n%{http_code}",
                                         f"http://127.0.0.1:8840{path}"]),
                         capture_output=True, timeout=20)
    body, _, code = out.stdout.rpartition(b"\n")
    return int(code or 0), body.decode("utf-8", "replace")


def stop(proc):
    proc.send_signal(signal.SIGTERM)
    out, err = proc.communicate(timeout=20)
    return proc.returncode, out.decode() if out else "", err.decode()


def test_first_and_second_start(ns, workdir):
    t.fake_arp_scan(workdir / "bin", TWO_HOSTS)
    for run in ("first", "second"):
        proc = start(ns, workdir)
        want = 2 if run == "first" else 3
        lines = read_lines(proc, want)
        assert HOST_LINE.match(lines[0]), lines
        assert lines[0].startswith("[{0  192.0.2.10 02:00:00:00:00:0a Vendor <A> ")
        assert lines[1:] == (["DB exists\n"] if run == "second" else []) + ["http://localhost:8840\n"]
        assert t.wait_for_port(ns)
        for method in ("GET", "POST", "HEAD"):
            status, _ = get(ns, "/any/where?x=1", method)
            assert status == 200
            assert read_lines(proc, 1) == [lines[0]]
        code, rest, err = stop(proc)
        assert code == -signal.SIGTERM and rest == "" and err == ""
    with sqlite3.connect(workdir / "db.sqlite") as db:
        names = {r[0] for r in db.execute("select name from sqlite_master")}
        assert {"now", "sqlite_sequence"} <= names
        assert db.execute('select count(*) from "now"').fetchone() == (0,)


def test_empty_scan_defaults_and_page(ns, workdir):
    t.fake_arp_scan(workdir / "bin", "")
    (workdir / "db.sqlite").write_bytes(b"")
    proc = start(ns, workdir, args=["--help", "-h", "extra"])  # arguments change nothing
    assert read_lines(proc, 3) == ["[]\n", "DB exists\n", "http://localhost:8840\n"]
    assert t.wait_for_port(ns)
    status, body = get(ns)
    assert status == 200 and "No device answered" in body
    assert read_lines(proc, 1) == ["[]\n"]
    stop(proc)


@pytest.mark.parametrize("tool,words,want", [
    (None, "", 'exec: "arp-scan": executable file not found in $PATH'),
    ("#!/bin/sh\nexit 2\n", "", "exit status 2"),
    ("#!/bin/sh\nkill -9 $$\n", "", "signal: killed"),
    # The tool's own words come first, whole lines as it wrote them, the last one completed.
    ("#!/bin/sh\necho 'ioctl: No such device' >&2\necho '[]'\nexit 1\n",
     "ioctl: No such device\n", "exit status 1"),
    ("#!/bin/sh\nprintf 'You need to be root\\n\\n  or have the rights' >&2\nkill -9 $$\n",
     "You need to be root\n\n  or have the rights\n", "signal: killed"),
])
def test_scan_failure_is_fatal(ns, workdir, tool, words, want):
    if tool is not None:
        t.write_executable(workdir / "bin" / "arp-scan", tool)
    proc = start(ns, workdir, path=f"{workdir}/bin")
    out, err = proc.communicate(timeout=20)
    assert proc.returncode == 1 and out == b""
    err = err.decode()
    assert err.startswith(words)
    assert FATAL.match(err[len(words):]).group(1) == want
    assert not (workdir / "db.sqlite").exists()


def test_scan_failure_flood_shows_its_last_whole_lines(ns, workdir):
    lines = [f"line {i} " + "x" * (i % 97) + "\n" for i in range(3000)]  # about 150 KiB
    (workdir / "words").write_text("".join(lines))
    t.write_executable(workdir / "bin" / "arp-scan", f"#!/bin/sh\n/bin/cat {workdir}/words >&2\nexit 2\n")
    proc = start(ns, workdir, path=f"{workdir}/bin")
    out, err = proc.communicate(timeout=20)
    assert proc.returncode == 1 and out == b""
    got = err.decode().splitlines(keepends=True)
    assert FATAL.match(got[0]).group(1) == \
        "arp-scan wrote more than 16 KiB to standard error; its last lines follow"
    assert FATAL.match(got[-1]).group(1) == "exit status 2"
    shown = got[1:-1]
    assert shown == lines[-len(shown):]  # whole lines, up to the last one
    size = sum(len(line) for line in shown)
    assert size <= 16384 < size + len(lines[-len(shown) - 1])


def test_scan_warnings_of_a_success_stay_unshown(ns, workdir):
    t.fake_arp_scan(workdir / "bin", TWO_HOSTS, stderr_text="WARNING: host 192.0.2.10 answered twice\n")
    proc = start(ns, workdir)
    lines = read_lines(proc, 2)
    assert lines[0].startswith("[{0  192.0.2.10 ") and lines[1] == "http://localhost:8840\n"
    assert t.wait_for_port(ns)
    assert stop(proc)[2] == ""


def test_missing_database_directory_is_fatal(ns, workdir):
    t.fake_arp_scan(workdir / "bin", TWO_HOSTS)
    proc = start(ns, workdir, env={"DBPATH": str(workdir / "nodir" / "db.sqlite")})
    out, err = proc.communicate(timeout=20)
    assert proc.returncode == 1
    lines = out.decode().splitlines(keepends=True)
    assert len(lines) == 1 and HOST_LINE.match(lines[0])
    assert FATAL.match(err.decode()).group(1) == "unable to open database file: no such file or directory"
    assert not (workdir / "nodir").exists()
    assert not t.wait_for_port(ns, timeout=0.2)


def test_port_taken_is_fatal(ns, workdir):
    t.fake_arp_scan(workdir / "bin", "")
    (workdir / "db.sqlite").write_bytes(b"")
    holder = subprocess.Popen(t.in_netns(ns, ["python3", "-c",
        "import socket,time;s=socket.socket(socket.AF_INET6);s.bind(('::',8840));s.listen();time.sleep(60)"]))
    try:
        assert t.wait_for_port(ns)
        proc = start(ns, workdir)
        out, err = proc.communicate(timeout=20)
        assert (proc.returncode, out) == (1, b"[]\nDB exists\nhttp://localhost:8840\n")
        assert FATAL.match(err.decode()).group(1) == "listen tcp :8840: bind: address already in use"
    finally:
        holder.kill()
        holder.wait()


def ignore(*signals):
    def preexec():
        for s in signals:
            signal.signal(s, signal.SIG_IGN)
    return preexec


def test_signals(ns, workdir):
    t.fake_arp_scan(workdir / "bin", "")
    # Started with SIGINT and SIGTERM ignored: SIGINT stays ignored, SIGTERM still ends it.
    proc = start(ns, workdir, preexec_fn=ignore(signal.SIGINT, signal.SIGTERM))
    read_lines(proc, 2)
    assert t.wait_for_port(ns)
    proc.send_signal(signal.SIGINT)
    time.sleep(0.3)
    assert proc.poll() is None and get(ns)[0] == 200
    assert stop(proc)[0] == -signal.SIGTERM
    # With the inherited defaults, SIGINT and SIGHUP end it at once and silently.
    for sig in (signal.SIGINT, signal.SIGHUP):
        proc = start(ns, workdir)
        read_lines(proc, 3)
        assert t.wait_for_port(ns)
        proc.send_signal(sig)
        _, err = proc.communicate(timeout=20)
        assert proc.returncode == -sig and err == b""


def test_closed_stdout_pipe_ends_by_sigpipe(ns, workdir):
    t.fake_arp_scan(workdir / "bin", "")
    r, w = os.pipe()
    proc = start(ns, workdir, stdout=w, preexec_fn=ignore(signal.SIGPIPE))
    os.close(w)
    with os.fdopen(r, "rb") as reader:
        assert reader.readline() == b"[]\n"
    # The next line (the web address, or a request's host list) finds the pipe closed.
    if t.wait_for_port(ns, timeout=3):
        get(ns)
    proc.wait(timeout=20)
    assert proc.returncode == -signal.SIGPIPE
    assert proc.stderr.read() == b""


def test_config_file_and_environment(ns, workdir):
    args_file = workdir / "args"
    t.fake_arp_scan(workdir / "bin", "", record_args=args_file)
    (workdir / "data").mkdir()
    (workdir / "data" / "config").write_text(f"IFACE=cfg0\nexport DBPATH={workdir}/cfg.sqlite\n")
    cases = [({}, "cfg0"), ({"IFACE": "env0"}, "env0"), ({"IFACE": ""}, "cfg0")]
    for env, iface in cases:
        proc = start(ns, workdir, env=env)
        read_lines(proc, 2)
        stop(proc)
        assert args_file.read_text().splitlines()[1:] == ["-glNx", "-I", iface]
    # DBPATH from the environment (set by start) wins over the file; without it the file's applies.
    assert (workdir / "db.sqlite").exists() and not (workdir / "cfg.sqlite").exists()
    proc = subprocess.Popen(t.in_netns(ns, [ARPVIEW]), cwd=workdir, stdout=subprocess.PIPE,
                            stderr=subprocess.PIPE, env={"PATH": f"{workdir}/bin:/usr/bin:/bin"})
    t.track(proc)
    read_lines(proc, 2)
    stop(proc)
    assert (workdir / "cfg.sqlite").exists()


def write_config(text):
    def setup(data):
        (data / "config").write_text(text)
    return setup


CONFIG = "./data/config"
LONG = "GUIIP=" + "x" * 70000 + "\n"
COMMENTS = ("#" + "x" * 998 + "\n") * 1100  # over 1 MiB


@pytest.mark.parametrize("setup,notice,iface", [
    (write_config("IFACE=cfg0\nDBPATH=/nowhere/cfg.sqlite\nIFACE enp4s0\n"),
     f'{CONFIG} ignored: line 3: "IFACE enp4s0" has no "=" or ":"', "eth0"),
    (write_config("IFACE='cfg0\n"), f"""{CONFIG} ignored: line 1: "IFACE='cfg0" opens a quote that is never closed""", "eth0"),
    (lambda data: (data / "config").mkdir(), f"{CONFIG} ignored: it is a directory", "eth0"),
    (lambda data: os.symlink("/dev/zero", data / "config"), f"{CONFIG} ignored: it is a character device", "eth0"),
    (lambda data: os.mkfifo(data / "config"), f"{CONFIG} ignored: it is a FIFO", "eth0"),
    (write_config("IFACE=cfg0\n" + COMMENTS), f"{CONFIG} ignored: it is larger than 1 MiB", "eth0"),
    # The statements before a line too long still apply; that line and the rest don't.
    (write_config("IFACE=cfg0\n" + LONG + "IFACE=late0\n"),
     f"{CONFIG} ignored from line 2 on: the line is longer than 65,535 bytes", "cfg0"),
    (lambda data: data.rmdir(), None, "eth0"),
], ids=["malformed", "open quote", "directory", "link to /dev/zero", "FIFO", "over 1 MiB", "long line", "missing"])
def test_config_file_that_cant_be_used(ns, workdir, setup, notice, iface):
    args_file = workdir / "args"
    t.fake_arp_scan(workdir / "bin", "", record_args=args_file)
    (workdir / "data").mkdir()
    setup(workdir / "data")
    proc = start(ns, workdir)
    # A file that is a device or FIFO is not read, so start-up can't block on it.
    assert t.wait_for_port(ns)
    assert read_lines(proc, 2) == ["[]\n", "http://localhost:8840\n"]
    code, _, err = stop(proc)
    assert code == -signal.SIGTERM
    if notice is None:
        assert err == ""
    else:
        assert FATAL.match(err).group(1) == notice
    # The defaults and the environment apply: the default (or, before a long line, the file's)
    # interface, and the database at the environment's DBPATH.
    assert args_file.read_text().splitlines()[1:] == ["-glNx", "-I", iface]
    assert (workdir / "db.sqlite").exists()


def test_real_scan_of_a_virtual_segment(workdir):
    devices = [
        ("192.0.2.2", "00:50:c2:92:a0:01", "Rohde&Schwarz Topex SA"),
        ("192.0.2.3", "00:50:c2:f9:d0:05", 'JSC "Kaluga Teletypes Manufacturing Plant"'),
        ("192.0.2.4", "40:d8:55:0a:60:06", "Alumbra Produtos Elétricos e Eletrônicos Ltda"),
        ("192.0.2.5", "02:00:00:00:00:04", "(Unknown: locally administered)"),
    ]
    with t.segment([(ip, mac) for ip, mac, _ in devices]) as lan:
        proc = start(lan, workdir, env={"IFACE": "br0"}, path="/usr/sbin:/usr/bin:/sbin:/bin")
        lines = read_lines(proc, 2)
        assert lines[1] == "http://localhost:8840\n"
        assert t.wait_for_port(lan)
        status, body = get(lan)
        stop(proc)
    assert status == 200
    page = html.unescape(body)
    for ip, mac, vendor in devices:
        assert f" {ip} {mac} {vendor} " in lines[0]
        assert ip in page and mac in page and vendor in page
