"""Shared helpers for black-box tests: build paths, fake scanners, and virtual network segments.

Every segment lives in network namespaces that the test creates and removes itself: a bridge with no
physical port and addresses from 192.0.2.0/24, so no frame ever reaches a real network.
"""

import contextlib
import os
import secrets
import shutil
import stat
import subprocess
import time

import pytest

BUILD_DIR = os.environ.get("ARPVIEW_BUILD_DIR", os.path.join(os.path.dirname(__file__), "..", "..", "build"))
# Absolute, so that tests may run programs with a PATH of their own.
IP = shutil.which("ip") or "/usr/sbin/ip"
SOURCE_DIR = os.environ.get("ARPVIEW_SOURCE_DIR", os.path.join(os.path.dirname(__file__), "..", ".."))


def build_path(*parts):
    return os.path.join(BUILD_DIR, *parts)


def source_path(*parts):
    return os.path.join(SOURCE_DIR, *parts)


def require_root():
    if os.geteuid() != 0:
        pytest.skip("needs root: network namespaces are created for this test")


def write_executable(path, text):
    with open(path, "w") as f:
        f.write(text)
    os.chmod(path, os.stat(path).st_mode | stat.S_IXUSR | stat.S_IXGRP | stat.S_IXOTH)
    return path


def fake_arp_scan(directory, output="", status=0, record_args=None, stderr_text=""):
    """Writes an `arp-scan` stand-in into `directory` that prints `output` and exits with `status`;
    with `record_args`, it writes its arguments there, one per line."""
    os.makedirs(directory, exist_ok=True)
    data = os.path.join(directory, "arp-scan.out")
    with open(data, "wb") as f:
        f.write(output.encode() if isinstance(output, str) else output)
    lines = ["#!/bin/sh"]
    if record_args:
        lines.append(f'printf "%s\\n" "$0" "$@" > "{record_args}"')
    if stderr_text:
        lines.append(f"printf '%s' '{stderr_text}' >&2")
    lines.append(f'cat "{data}"')
    lines.append(f"exit {status}")
    return write_executable(os.path.join(directory, "arp-scan"), "\n".join(lines) + "\n")


_tracked = []


def track(proc):
    """Registers a started program so that `kill_tracked` ends it even when its test fails."""
    _tracked.append(proc)
    return proc


def kill_tracked():
    # Removing a namespace ends no process in it, so a failed test would leave its server running.
    while _tracked:
        proc = _tracked.pop()
        if proc.poll() is None:
            proc.kill()
            proc.wait()


def _ip(*args, check=True):
    return subprocess.run([IP, *args], check=check, capture_output=True, text=True)


def unique_name(prefix="av"):
    return prefix + secrets.token_hex(3)


@contextlib.contextmanager
def netns():
    """A fresh network namespace with loopback up; removed in every outcome."""
    require_root()
    name = unique_name("avns")
    _ip("netns", "add", name)
    try:
        _ip("-n", name, "link", "set", "lo", "up")
        yield name
    finally:
        _ip("netns", "del", name, check=False)


@contextlib.contextmanager
def segment(hosts, scanner_ip="192.0.2.1"):
    """A virtual segment: a namespace holding the bridge `br0` (the interface to scan, address
    `scanner_ip`/24) and one namespace per host, each with `eth0` on a veth pair into the bridge.
    `hosts` is a list of (ip, mac) pairs. Yields the scanner's namespace name."""
    require_root()
    made = []
    lan = unique_name("avlan")
    try:
        _ip("netns", "add", lan)
        made.append(lan)
        _ip("-n", lan, "link", "set", "lo", "up")
        _ip("-n", lan, "link", "add", "br0", "type", "bridge")
        _ip("-n", lan, "addr", "add", f"{scanner_ip}/24", "dev", "br0")
        _ip("-n", lan, "link", "set", "br0", "up")
        for i, (ip, mac) in enumerate(hosts):
            host = unique_name("avh")
            _ip("netns", "add", host)
            made.append(host)
            # The pair is made inside the LAN namespace so no link ever appears in ours.
            _ip("-n", lan, "link", "add", f"v{i}", "type", "veth", "peer", "name", "eth0", "netns", host)
            _ip("-n", lan, "link", "set", f"v{i}", "master", "br0", "up")
            _ip("-n", host, "link", "set", "lo", "up")
            _ip("-n", host, "link", "set", "eth0", "address", mac)
            _ip("-n", host, "addr", "add", f"{ip}/24", "dev", "eth0")
            _ip("-n", host, "link", "set", "eth0", "up")
        time.sleep(1.5)  # let the links come up before anything is sent
        yield lan
    finally:
        for name in reversed(made):
            _ip("netns", "del", name, check=False)


def in_netns(ns, argv):
    """The argument list that runs `argv` inside the namespace `ns`."""
    return [IP, "netns", "exec", ns, *argv]


def wait_for_port(ns, port=8840, timeout=10.0):
    """Waits until something listens on `port` inside `ns` (or on this host when `ns` is None)."""
    deadline = time.monotonic() + timeout
    cmd = ["ss", "-Hltn", f"sport = :{port}"]
    while time.monotonic() < deadline:
        out = subprocess.run(in_netns(ns, cmd) if ns else cmd, capture_output=True, text=True).stdout
        if out.strip():
            return True
        time.sleep(0.05)
    return False


def chromium_args():
    """Headless Chromium that talks to nothing but the page it is given."""
    args = ["chromium", "--headless", "--disable-gpu", "--disable-quic", "--no-first-run",
            "--disable-background-networking", "--disable-component-update", "--disable-sync"]
    if os.geteuid() == 0:
        args.append("--no-sandbox")  # Chromium refuses to start as root otherwise
    return args
