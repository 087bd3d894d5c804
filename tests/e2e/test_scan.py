"""One real scan with the real arp-scan, inside a virtual segment that never touches a real network."""

import os
import re
import subprocess
import time

import pytest

import arpview_testlib as lib

HOSTS = [
    ("192.0.2.11", "00:50:c2:92:a0:11", "Rohde&Schwarz Topex SA"),
    ("192.0.2.12", "00:50:c2:f9:d0:12", 'JSC "Kaluga Teletypes Manufacturing Plant"'),
    ("192.0.2.13", "40:d8:55:0a:60:13", "Alumbra Produtos Elétricos e Eletrônicos Ltda"),
    ("192.0.2.14", "02:00:00:00:00:04", "(Unknown: locally administered)"),
]


def test_scan_finds_every_host_of_the_segment():
    if os.geteuid() != 0:
        pytest.skip("needs root: the scan runs in network namespaces made for this test")
    driver = lib.build_path("tests", "arpscan", "scan_driver")
    assert os.access(driver, os.X_OK), f"build the project first: {driver} is missing"

    with lib.segment([(ip, mac) for ip, mac, _ in HOSTS]) as lan:
        before = time.strftime("%Y-%m-%d %H:%M:%S")
        run = subprocess.run(lib.in_netns(lan, [driver, "br0"]), capture_output=True, timeout=120)
        after = time.strftime("%Y-%m-%d %H:%M:%S")

    assert run.returncode == 0, run.stderr
    assert run.stderr == b""
    line = run.stdout.decode("utf-8")
    stamps = set(re.findall(r"\d{4}-\d\d-\d\d \d\d:\d\d:\d\d", line))
    assert len(stamps) == 1, line
    date = stamps.pop()
    assert before <= date <= after

    # Every host as its record, and nothing else: the records, in the order found, make the line.
    records = [f"{{0  {ip} {mac} {vendor} {date} 0}}" for ip, mac, vendor in HOSTS]
    positions = []
    for record in records:
        assert line.count(record) == 1, f"{record!r} not once in {line!r}"
        positions.append((line.index(record), record))
    assert line == "[" + " ".join(r for _, r in sorted(positions)) + "]\n"
