"""The README's commands, black box: scripts/demo run inside a throwaway namespace that stands for this
machine's own network, the root check of the commands, and scripts/install-deps against a stand-in
apt-get in a mount namespace of its own."""

import html
import os
import queue
import re
import shutil
import signal
import subprocess
import tempfile
import threading
import time

import pytest

import arpview_testlib as t

DEMO = t.source_path("scripts", "demo")
# The demo's virtual LAN, as the real scanner finds it.
DEVICES = {
    ("192.0.2.10", "dc:a6:32:01:02:03", "Raspberry Pi Trading Ltd"),
    ("192.0.2.11", "00:1b:63:aa:bb:01", "Apple, Inc."),
    ("192.0.2.12", "3c:2a:f4:10:20:30", "Brother Industries, LTD."),
    ("192.0.2.13", "00:50:c2:92:a0:01", "Rohde&Schwarz Topex SA"),
    ("192.0.2.14", "00:50:c2:f9:d0:05", 'JSC "Kaluga Teletypes Manufacturing Plant"'),
    ("192.0.2.15", "40:d8:55:0a:60:06", "Alumbra Produtos Elétricos e Eletrônicos Ltda"),
    ("192.0.2.16", "00:16:3e:12:34:56", "Xensource, Inc."),
    ("192.0.2.100", "02:00:00:00:00:04", "(Unknown: locally administered)"),
}
# What the demo may not change in the machine's own network.
NETWORK_STATE = ["ip -d addr", "ip -d link", "ip route show table all", "ip -6 route show table all",
                 "ip rule", "ss -Hltun"]


def network_state(ns):
    return {cmd: subprocess.run(t.in_netns(ns, cmd.split()), capture_output=True, text=True, check=True).stdout
            for cmd in NETWORK_STATE}


def ns_id(path):
    st = os.stat(path)
    return st.st_dev, st.st_ino


class Demo:
    """scripts/demo started in the namespace `host`, with its own temporary folder."""

    def __init__(self, host, tmp, path="/usr/sbin:/usr/bin:/sbin:/bin"):
        self.host, self.tmp = host, tmp
        tmp.mkdir()
        env = {"PATH": path, "TMPDIR": str(tmp), "ARPVIEW_BUILD_DIR": t.BUILD_DIR, "LANG": "C.UTF-8"}
        self.proc = t.track(subprocess.Popen(t.in_netns(host, [DEMO]), env=env, stdin=subprocess.DEVNULL,
                                             stdout=subprocess.PIPE, stderr=subprocess.PIPE))
        self.lines = queue.Queue()
        self.err = []
        self.held = []
        threading.Thread(target=self._read, args=(self.proc.stdout, self.lines.put), daemon=True).start()
        threading.Thread(target=self._read, args=(self.proc.stderr, self.err.append), daemon=True).start()

    @staticmethod
    def _read(stream, put):
        for line in stream:
            put(line.decode())

    def wait_for(self, want, timeout=120):
        """The lines printed up to and including the first that equals `want`."""
        seen = []
        deadline = time.monotonic() + timeout
        while not seen or seen[-1] != want:
            seen.append(self.lines.get(timeout=max(0.1, deadline - time.monotonic())))
        return seen

    def drain(self, settle=1.0):
        time.sleep(settle)
        seen = []
        while not self.lines.empty():
            seen.append(self.lines.get())
        return seen

    def suffix(self):
        made = os.listdir(self.tmp)
        assert len(made) == 1 and made[0].startswith("arpview-demo."), made
        return made[0].split(".", 1)[1]

    @staticmethod
    def namespaces(suffix):
        return sorted(n for n in os.listdir("/run/netns") if n.startswith(f"avdemo-{suffix}-"))

    def hold(self, names):
        """Opens the demo's namespaces, which are mounted in its own mount namespace (its root shows
        them), so that none is freed, and its number taken by another, before the checks."""
        fds = [os.open(f"/proc/{self.proc.pid}/root/run/netns/{n}", os.O_RDONLY) for n in names]
        self.held.extend(fds)
        return {(st.st_dev, st.st_ino) for st in map(os.fstat, fds)}

    def end(self, sig=signal.SIGINT, timeout=60):
        """Stops the demo (or waits for it); returns its status, and the count of namespaces and the
        suffix that its last line names."""
        if sig is not None:
            self.proc.send_signal(sig)
        self.proc.wait(timeout=timeout)
        time.sleep(0.2)  # let the readers take the last lines
        last = self.drain(0)[-1]
        stopped = re.fullmatch(r"demo: stopped; removed its (\d+) namespaces and (.*)\n", last)
        assert stopped and os.path.dirname(stopped[2]) == str(self.tmp), last
        return self.proc.returncode, int(stopped[1]), stopped[2].rsplit(".", 1)[1]

    def release(self):
        for fd in self.held:
            os.close(fd)


def processes_in(ids):
    found = []
    for pid in filter(str.isdigit, os.listdir("/proc")):
        try:
            if ns_id(f"/proc/{pid}/ns/net") in ids:
                with open(f"/proc/{pid}/cmdline", "rb") as f:
                    found.append((pid, f.read().replace(b"\0", b" ").decode()))
        except OSError:
            pass  # gone meanwhile
    return found


@pytest.fixture
def host():
    """A throwaway namespace that stands for this machine's own network."""
    with t.netns() as name:
        yield name


def page_devices(page):
    rows = re.findall(r'<td class="mono ip"[^>]*>(.*?)</td>\s*<td class="mono mac"[^>]*>(.*?)</td>'
                      r'\s*<td class="hw"[^>]*>(.*?)</td>', page, re.S)
    return {tuple(html.unescape(v) for v in row) for row in rows}


def test_demo_adds_only_a_loopback_listener_and_leaves_nothing(host, tmp_path):
    if shutil.which("chromium") is None:
        pytest.skip("chromium is not installed")
    before = network_state(host)
    demo = Demo(host, tmp_path / "tmp")
    try:
        start = demo.wait_for("http://localhost:8840\n")
        assert {tuple(h.split(" ")[:2]) for h in re.findall(r"\{0  ([^}]*)\}", start[-2])} == \
            {(ip, mac) for ip, mac, _ in DEVICES}
        suffix = demo.suffix()
        ids = demo.hold(demo.namespaces(suffix)) | {ns_id(f"/run/netns/{host}")}

        during = network_state(host)
        listeners = [line.split() for line in during.pop("ss -Hltun").splitlines()]
        assert [(f[0], f[1], f[4]) for f in listeners] == [("tcp", "LISTEN", "127.0.0.1:8840")]
        assert during == {k: v for k, v in before.items() if k != "ss -Hltun"}

        page = subprocess.run(t.in_netns(host, ["curl", "-sf", "http://127.0.0.1:8840/"]),
                              capture_output=True, timeout=30, check=True).stdout.decode()
        assert page_devices(page) == DEVICES
        assert demo.drain() == [start[-2]]  # the request's host-list line, the same as at start

        with tempfile.TemporaryDirectory() as profile:
            subprocess.run(t.in_netns(host, t.chromium_args() + [f"--user-data-dir={profile}", "--dump-dom",
                                                                 "http://127.0.0.1:8840/"]),
                           capture_output=True, timeout=120, check=True)
        assert demo.drain() == [start[-2]]  # one visit, one request
    finally:
        ended = demo.end(signal.SIGINT)
    assert ended == (130, 10, suffix)
    assert demo.namespaces(suffix) == [] and os.listdir(tmp_path / "tmp") == []
    assert processes_in(ids) == []
    demo.release()
    assert network_state(host) == before and "".join(demo.err) == ""


def fail_fifth_namespace(tmp_path):
    """An `ip` first on PATH for which the fifth namespace already exists, made by someone else."""
    wrap = tmp_path / "bin"
    wrap.mkdir()
    t.write_executable(wrap / "ip", f"""#!/bin/sh
if [ "$1 $2" = "netns add" ]; then
  echo "$3" >> {tmp_path}/adds
  [ "$(wc -l < {tmp_path}/adds)" -eq 5 ] && {t.IP} netns add "$3"
fi
exec {t.IP} "$@"
""")
    return f"{wrap}:/usr/sbin:/usr/bin:/sbin:/bin"


def take_port(host):
    """A listener on 127.0.0.1:8840 in `host`, as another program would hold it."""
    code = ("import socket,sys\ns=socket.socket()\ns.bind(('127.0.0.1',8840))\ns.listen()\n"
            "print(1,flush=True)\nsys.stdin.read()")
    proc = t.track(subprocess.Popen(t.in_netns(host, ["python3", "-c", code]),
                                    stdin=subprocess.PIPE, stdout=subprocess.PIPE))
    proc.stdout.readline()
    return proc


@pytest.mark.parametrize("how,status,made,err", [
    ("SIGTERM", 143, 10, ""),
    ("SIGHUP", 129, 10, ""),
    ("a step fails", 1, 4, "Cannot create namespace file"),
    ("the port is taken", 1, 0, "demo: 127.0.0.1:8840 is already taken;"),
])
def test_demo_removes_exactly_what_it_made(host, tmp_path, how, status, made, err):
    path = fail_fifth_namespace(tmp_path) if how == "a step fails" else "/usr/sbin:/usr/bin:/sbin:/bin"
    holder = take_port(host) if how == "the port is taken" else None
    demo = Demo(host, tmp_path / "tmp", path)
    ids = {ns_id(f"/run/netns/{host}")}
    if how.startswith("SIG"):
        demo.wait_for("http://localhost:8840\n")
        ids |= demo.hold(demo.namespaces(demo.suffix()))
    ended, count, suffix = demo.end(getattr(signal, how, None))
    assert (ended, count) == (status, made)
    assert os.listdir(tmp_path / "tmp") == []
    left = [(pid, cmd) for pid, cmd in processes_in(ids) if not holder or pid != str(holder.pid)]
    assert left == []
    demo.release()
    assert err in "".join(demo.err) if err else "".join(demo.err) == ""
    if how == "a step fails":
        with open(tmp_path / "adds") as f:
            adds = f.read().split()
        # The four it made are gone; the fifth, which it did not make, is still there.
        assert len(adds) == 5 and demo.namespaces(suffix) == [adds[4]]
        subprocess.run([t.IP, "netns", "del", adds[4]], check=True)
    assert demo.namespaces(suffix) == []
    if holder:
        assert holder.poll() is None  # still listening



@pytest.fixture
def outside(tmp_path_factory):
    """A copy of scripts/ and a folder for stand-in tools, both readable by any user."""
    base = tempfile.mkdtemp(prefix="arpview-scripts.")
    os.chmod(base, 0o755)
    shutil.copytree(t.source_path("scripts"), os.path.join(base, "scripts"))
    os.mkdir(os.path.join(base, "bin"))
    yield base
    shutil.rmtree(base)


def only_tools(bin_dir, *names):
    for name in names:
        os.symlink(shutil.which(name), os.path.join(bin_dir, name))


@pytest.mark.parametrize("command,sudo,want_out,want_err", [
    (["demo"], False, "", "demo: needs root (it makes network namespaces); run it as root\n"),
    (["test"], False, "", "test: needs root (its black-box tests make network namespaces); run it as root\n"),
    (["install-deps", "demo"], False, "install-deps: 8 of 8 packages for the demo are missing: ",
     "install-deps: needs root (it installs packages); run it as root\n"),
    (["demo"], True, "sudo -- {scripts}/demo\n", ""),
    (["test"], True, "sudo -- {scripts}/test\n", ""),
    (["install-deps", "bench"], True, "sudo -- {scripts}/install-deps bench\n", ""),
])
def test_commands_started_by_another_user(outside, command, sudo, want_out, want_err):
    bin_dir = os.path.join(outside, "bin")
    only_tools(bin_dir, "env", "bash", "id", "readlink", "basename", "dirname", "grep")
    t.write_executable(os.path.join(bin_dir, "dpkg-query"), "#!/bin/sh\nexit 1\n")  # nothing installed
    if sudo:
        t.write_executable(os.path.join(bin_dir, "sudo"), '#!/bin/sh\necho sudo "$@"\n')
    scripts = os.path.join(outside, "scripts")
    as_nobody = [shutil.which("setpriv"), "--reuid=65534", "--regid=65534", "--clear-groups"] if os.geteuid() == 0 else []
    run = subprocess.run(as_nobody + [os.path.join(scripts, command[0]), *command[1:]], cwd=outside,
                         env={"PATH": bin_dir}, capture_output=True, text=True, timeout=30)
    want_out = want_out.format(scripts=scripts)
    assert (run.returncode, run.stderr) == (0 if sudo else 1, want_err)
    if command[0] == "install-deps" and not sudo:
        assert run.stdout.startswith(want_out) and run.stdout.count("\n") == 1
    elif command[0] == "install-deps":
        assert run.stdout.endswith(want_out)
    else:
        assert run.stdout == want_out


DEMO_PACKAGES = {"build-essential", "cmake", "ninja-build", "libboost1.81-dev", "libsqlite3-dev", "arp-scan",
                 "iproute2", "socat"}
TEST_PACKAGES = {"libgtest-dev", "python3", "python3-pytest", "curl", "clang", "libclang-rt-14-dev", "chromium"}
BENCH_PACKAGES = {"nginx-light", "wrk"}
OURS = "#!/bin/sh\n# scripts/install-deps of arpview: no service starts while it installs\nexit 101\n"


@pytest.mark.parametrize("case,purpose,installed,policy,fail,want_set,not_set", [
    ("all present", "demo", "all", None, False, set(), set()),
    ("demo", "demo", "", None, False, DEMO_PACKAGES, TEST_PACKAGES | BENCH_PACKAGES),
    ("tests", "test", "", None, False, DEMO_PACKAGES | TEST_PACKAGES, BENCH_PACKAGES),
    ("benchmarks", "bench", "", None, False, DEMO_PACKAGES | BENCH_PACKAGES, {"chromium", "clang"}),
    ("only what is missing", "demo", "all but socat", None, False, {"socat"}, DEMO_PACKAGES - {"socat"}),
    ("the machine's own policy", "demo", "", "#!/bin/sh\nexit 0\n", False, DEMO_PACKAGES, set()),
    ("apt-get fails", "demo", "", None, True, DEMO_PACKAGES, set()),
])
def test_install_deps(tmp_path, case, purpose, installed, policy, fail, want_set, not_set):
    t.require_root()
    bin_dir = tmp_path / "bin"
    bin_dir.mkdir()
    log = tmp_path / "apt.log"
    everything = DEMO_PACKAGES | TEST_PACKAGES | BENCH_PACKAGES
    present = {"all": everything, "all but socat": everything - {"socat"}, "": set()}[installed]
    t.write_executable(bin_dir / "dpkg-query", f"""#!/bin/sh
for p in {' '.join(sorted(present))}; do [ "$3" = "$p" ] && printf 'install ok installed' && exit 0; done
exit 1
""")
    t.write_executable(bin_dir / "apt-get", f"""#!/bin/sh
if [ -e /usr/sbin/policy-rc.d ]; then /usr/sbin/policy-rc.d nginx start; p=$?; else p=none; fi
echo "$* | policy $p" >> {log}
case "$*" in *--download-only*) ;; *" install "*) {"echo 'E: no space left'; exit 100" if fail else ":"} ;; esac
""")
    # /usr/sbin is a fresh tmpfs in a mount namespace of its own, so no policy of this machine is touched.
    setup = f"printf '{policy}' > /usr/sbin/policy-rc.d; chmod 755 /usr/sbin/policy-rc.d" if policy else ":"
    inner = (f"mount -t tmpfs tmpfs /usr/sbin && {setup} && {{ \"$0\" \"$@\"; echo \"status $?\"; }}; "
             "cat /usr/sbin/policy-rc.d 2>/dev/null || echo 'no policy'")
    run = subprocess.run(["unshare", "--mount", "--propagation", "private", "sh", "-c", inner,
                          t.source_path("scripts", "install-deps"), purpose],
                         env={"PATH": f"{bin_dir}:/usr/bin:/bin", "TMPDIR": str(tmp_path)},
                         capture_output=True, text=True, timeout=60)
    out, _, left = run.stdout.partition("status ")
    status, _, left = left.partition("\n")
    out = out.splitlines() + ["status " + status]
    assert left == (policy or "no policy\n")  # the machine's own stays as it was
    calls = [line.split(" | ") for line in log.read_text().splitlines()] if log.exists() else []
    if not want_set:
        assert calls == [] and out == ["install-deps: the 8 packages for the demo are installed", "status 0"]
        return
    name = {"demo": "the demo", "test": "the tests", "bench": "the benchmarks"}[purpose]
    assert re.fullmatch(rf"install-deps: \d+ of \d+ packages for {name} are missing: .*", out[0])
    steps = ["updating the package lists", "downloading them and what they need", "installing them"]
    assert out[1:4] == [f"install-deps: {s}" for s in steps]
    if fail:
        assert out[4:] == ["status 1"]
        assert run.stderr.splitlines() == ["E: no space left", "install-deps: failed while installing them"]
    else:
        assert re.fullmatch(r"install-deps: done in \d+ s", out[4]) and out[5:] == ["status 0"]
        assert run.stderr == ""
    missing = out[0].split("are missing: ")[1]
    apt = "-q -y -o Dpkg::Use-Pty=0"
    assert [args for args, _ in calls] == [f"{apt} update",
                                           f"{apt} install --no-install-recommends --download-only {missing}",
                                           f"{apt} install --no-install-recommends {missing}"]
    names = set(missing.split())
    assert want_set <= names and not (names & not_set)
    # Every apt-get call ran under a policy that denies service starts, or under the machine's own.
    assert {state for _, state in calls} == {"policy 0" if policy else "policy 101"}
