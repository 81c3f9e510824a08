"""The built daemon as a child process of the test, inside the test sandbox (scripts/sandbox).

The daemon runs with SIGINT at its default action (a non-interactive parent may have left it
ignored), NO_COLOR set and its standard error collected line by line, so a test can wait for a
record, interrupt the daemon, and read what it wrote. Apps are real commands: `sleep` with a number
of seconds unique to the test, so the processes of one run can be found on the host.
"""

import itertools
import json
import os
import re
import select
import signal
import subprocess
import threading
import time
from pathlib import Path

import requests

from support.net import free_port  # noqa: F401 (the tests take it from here too)

REPO = Path(__file__).resolve().parents[3]
BINARY = os.environ.get("TARNWICK_BINARY") or str(REPO / "build" / "tarnwick")

# Generous: namespaces, nft and iptables runs are slow on a loaded machine.
START_TIMEOUT = 60
STOP_TIMEOUT = 30

_markers = itertools.count(int(time.time() * 1000) % 1_000_000)

# The error record of an exception that escaped to one of the daemon's runtime threads: the daemon
# runs on, so only this line shows that a fault was reached.
ESCAPED_EXCEPTION = "runtime thread caught an escaped exception: "


def app_marker():
    """A `sleep` argument no other process of the host carries."""
    return f"{86400 + next(_markers)}"


def sleep_app(name, **fields):
    """An app whose process is `sleep <unique seconds>`."""
    app = {"name": name, "command": "sleep", "args": [app_marker()]}
    app.update(fields)
    return app


def _yaml(value, indent):
    pad = " " * indent
    if isinstance(value, dict):
        lines = []
        for key, item in value.items():
            if isinstance(item, dict) or (isinstance(item, list) and item and isinstance(item[0], dict)):
                lines.append(f"{pad}{key}:")
                lines.append(_yaml(item, indent + 2))
            else:
                lines.append(f"{pad}{key}: {json.dumps(item)}")
        return "\n".join(lines)
    lines = []
    for item in value:
        block = _yaml(item, indent + 2)
        lines.append(pad + "- " + block[indent + 2:])
    return "\n".join(lines)


def config_text(apps, *, dns_bind=None, api_bind=None, upstreams=None, **sections):
    """Block YAML for `apps` (dicts) with loopback DNS and API binds and any further sections."""
    tree = {"apps": apps}
    tree["restart_backoff_secs"] = sections.pop("restart_backoff_secs", 1)
    for key, value in sections.items():
        tree[key] = value
    dns = dict(tree.get("dns", {}))
    dns.setdefault("bind", dns_bind or f"127.0.0.1:{free_port()}")
    # Nothing answers there: enough to start; tests that resolve bring their own upstream.
    dns.setdefault("upstreams", upstreams or ["127.0.0.1:9"])
    dns.setdefault("request_timeout_ms", 500)
    tree["dns"] = dns
    api = dict(tree.get("api", {}))
    api.setdefault("bind", api_bind or f"127.0.0.1:{free_port()}")
    tree["api"] = api
    return _yaml(tree, 0) + "\n"


def write_config(path, apps, **options):
    path = Path(path)
    path.write_text(config_text(apps, **options))
    return path


class DaemonProcess:
    """One run of the daemon. Use as a context manager: whatever still runs is killed at the end."""

    def __init__(self, argv, *, wrapper=(), cwd=None, env=None):
        env = dict(os.environ, NO_COLOR="1", **(env or {}))
        self.argv = list(argv)
        self.proc = subprocess.Popen(
            ["env", "--default-signal=INT", *wrapper, *self.argv],
            stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.PIPE, env=env, cwd=cwd)
        self._cond = threading.Condition()
        self._err = []
        self._out = []
        self._readers = [
            threading.Thread(target=self._read, args=(self.proc.stderr, self._err), daemon=True),
            threading.Thread(target=self._read, args=(self.proc.stdout, self._out), daemon=True),
        ]
        for reader in self._readers:
            reader.start()

    def _read(self, stream, sink):
        for raw in iter(stream.readline, b""):
            with self._cond:
                sink.append(raw.decode("utf-8", "replace").rstrip("\n"))
                self._cond.notify_all()
        with self._cond:
            self._cond.notify_all()

    @property
    def pid(self):
        return self.proc.pid

    @property
    def lines(self):
        """Standard error so far, one entry per line."""
        with self._cond:
            return list(self._err)

    @property
    def stdout(self):
        with self._cond:
            return list(self._out)

    def log(self):
        return "\n".join(self.lines)

    def records(self):
        """(level token, message) per record; continuation lines joined back with line feeds."""
        records = []
        for line in self.lines:
            if line.startswith(" | ") and records:
                level, message = records[-1]
                records[-1] = (level, message + "\n" + line[3:])
            elif re.match(r"^\[[EW*DT]\] ", line):
                records.append((line[1], line[4:]))
            else:
                records.append(("", line))
        return records

    def messages(self):
        return [message for _, message in self.records()]

    def escaped_exceptions(self):
        return [message for level, message in self.records() if level == "E" and message.startswith(ESCAPED_EXCEPTION)]

    def wait_for(self, pattern, timeout=START_TIMEOUT, after=0):
        """Index of the first standard error line from `after` on that matches `pattern` (a regex).
        Fails with the whole log when the daemon ends first or the time runs out."""
        regex = re.compile(pattern)
        deadline = time.monotonic() + timeout
        unread = after
        with self._cond:
            while True:
                # Each line is looked at once: a rescan from `after` at every new line holds the
                # interpreter for longer the longer the log grows, and starves the test's own threads.
                for index in range(unread, len(self._err)):
                    if regex.search(self._err[index]):
                        return index
                unread = max(unread, len(self._err))
                if self.proc.poll() is not None and not any(r.is_alive() for r in self._readers):
                    raise AssertionError(f"daemon ended ({self.proc.returncode}) before /{pattern}/:\n{self.log()}")
                remaining = deadline - time.monotonic()
                if remaining <= 0:
                    raise AssertionError(f"no /{pattern}/ within {timeout} s:\n{self.log()}")
                self._cond.wait(min(remaining, 0.2))

    def wait_started(self, app_names, timeout=START_TIMEOUT, listening=True):
        """Waits until start-up has spawned the supervisors of `app_names` (started apps only), the
        DNS and API servers listen (unless `listening` is false) and the main wait has begun."""
        for name in app_names:
            self.wait_for(rf"^\[\*\] app={re.escape(name)} spawning in namespace=", timeout)
        if listening:
            self.wait_for(r"^\[\*\] dns server listening on udp/tcp ", timeout)
            self.wait_for(r"^\[\*\] api server listening on http://", timeout)
        self.wait_interruptible(timeout)

    def catches_interrupt(self):
        """Whether the daemon has its SIGINT handler installed, which it does as the main wait begins."""
        try:
            with open(f"/proc/{self.pid}/status") as status:
                for line in status:
                    if line.startswith("SigCgt:"):
                        return bool(int(line.split()[1], 16) & (1 << (signal.SIGINT - 1)))
        except OSError:
            pass
        return False

    def wait_interruptible(self, timeout=START_TIMEOUT):
        """Waits for the main wait: until then an interrupt ends the daemon at once, by design."""
        deadline = time.monotonic() + timeout
        while not self.catches_interrupt():
            if self.proc.poll() is not None:
                raise AssertionError(f"daemon ended ({self.proc.returncode}) during start-up:\n{self.log()}")
            assert time.monotonic() < deadline, f"no SIGINT handler within {timeout} s:\n{self.log()}"
            time.sleep(0.01)

    def interrupt(self):
        if self.proc.poll() is None:
            self.proc.send_signal(signal.SIGINT)

    def kill(self):
        if self.proc.poll() is None:
            self.proc.kill()

    def wait_exit(self, timeout=STOP_TIMEOUT, drain=True):
        """The exit status. With `drain`, also waits for the end of the daemon's output, which apps
        share: after an abrupt end their processes keep it open, so pass False then."""
        status = self.proc.wait(timeout)
        if drain:
            for reader in self._readers:
                reader.join(timeout)
        return status

    def stop(self, timeout=STOP_TIMEOUT):
        """SIGINT, then the exit status."""
        self.interrupt()
        return self.wait_exit(timeout)

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        if exc[0] is not None:
            # Shown with the failure: what the daemon said up to it.
            print(f"--- daemon {self.argv} standard error ---\n{self.log()}")
        # A test that failed midway still stops the daemon in order where it can, so the next test
        # finds the host clean.
        if self.proc.poll() is None and self.catches_interrupt():
            self.interrupt()
            try:
                self.proc.wait(STOP_TIMEOUT)
            except subprocess.TimeoutExpired:
                pass
        if self.proc.poll() is None:
            self.proc.kill()
        self.proc.wait(STOP_TIMEOUT)
        if exc[0] is None:
            if self.proc.returncode == 0:
                # Its apps are gone with it, so its output ends now.
                for reader in self._readers:
                    reader.join(STOP_TIMEOUT)
            assert not self.escaped_exceptions(), f"an exception escaped to a runtime thread:\n{self.log()}"


def stop_orderly(daemon, how, api_url):
    """Begins the orderly stop `how` says: "sigint", or "restart" requested at `api_url` (its /api/v1
    root); the daemon's exit status."""
    if how == "sigint":
        daemon.interrupt()
    else:
        reply = requests.post(f"{api_url}/service/restart", timeout=30)
        assert reply.status_code == 200, reply.text
    return daemon.wait_exit()


def start_daemon(config_path, *flags, wrapper=(), cwd=None):
    return DaemonProcess([BINARY, str(config_path), *flags], wrapper=wrapper, cwd=cwd)


def run_daemon_to_end(config_path, *flags, timeout=START_TIMEOUT):
    """Runs the daemon until it ends by itself; (status, standard error lines)."""
    with start_daemon(config_path, *flags) as daemon:
        status = daemon.wait_exit(timeout)
        return status, daemon.lines


# --- the host as the daemon leaves it -------------------------------------------------------------

_SNAPSHOT_COMMANDS = {
    "namespaces": ["ip", "netns", "list"],
    "links": ["ip", "-o", "link", "show"],
    "addresses": ["ip", "-o", "address", "show"],
    "rules4": ["ip", "rule", "show"],
    "rules6": ["ip", "-6", "rule", "show"],
    "routes4": ["ip", "route", "show", "table", "all"],
    "routes6": ["ip", "-6", "route", "show", "table", "all"],
    "nft": ["nft", "list", "ruleset"],
    "iptables": ["iptables-save"],
    "ip6tables": ["ip6tables-save"],
}
_FORWARDING = ["/proc/sys/net/ipv4/ip_forward", "/proc/sys/net/ipv6/conf/all/forwarding"]

# The tables iptables-nft makes with their built-in chains the first time iptables runs.
_IPTABLES_NFT_TABLES = ("filter", "nat", "mangle", "raw", "security")


def _run(argv):
    return subprocess.run(argv, check=True, capture_output=True, text=True).stdout


def processes():
    """{pid: argv} of every live process of the sandbox but this one; zombies left out."""
    found = {}
    for entry in os.listdir("/proc"):
        if not entry.isdigit() or int(entry) == os.getpid():
            continue
        try:
            with open(f"/proc/{entry}/stat") as stat:
                state = stat.read().rsplit(")", 1)[1].split()[0]
            with open(f"/proc/{entry}/cmdline", "rb") as cmdline:
                argv = tuple(part.decode("utf-8", "replace") for part in cmdline.read().split(b"\0")[:-1])
        except OSError:
            continue
        if state != "Z":
            found[int(entry)] = argv
    return found


def _without_empty_iptables_nft_tables(ruleset):
    """The ruleset without ip/ip6 tables of iptables-nft's names that hold nothing but chain heads."""
    kept, block = [], []

    def flush():
        if not block:
            return
        header = block[0].split()
        names_iptables_table = len(header) >= 3 and header[1] in ("ip", "ip6") and header[2] in _IPTABLES_NFT_TABLES
        body = [line.strip() for line in block[1:]]
        empty = all(line in ("", "}") or line.startswith("chain ") or line.startswith("type ") for line in body)
        if not (names_iptables_table and empty):
            kept.extend(block)
        block.clear()

    for line in ruleset.splitlines():
        if line.startswith("table "):
            flush()
        block.append(line)
    flush()
    return "\n".join(kept)


def _iptables_save_rules(text):
    """iptables-save without its dated comments, counters and tables that hold no rule."""
    kept, table = [], []
    for line in text.splitlines():
        if line.startswith("#"):
            continue
        line = re.sub(r"\[\d+:\d+\]", "[-]", line)
        table.append(line)
        if line == "COMMIT":
            if any(entry.startswith("-A ") for entry in table):
                kept.extend(table)
            table = []
    return "\n".join(kept + table)


def host_snapshot():
    """What the daemon may touch on the host, in comparable form."""
    snapshot = {key: _run(argv) for key, argv in _SNAPSHOT_COMMANDS.items()}
    snapshot["nft"] = _without_empty_iptables_nft_tables(snapshot["nft"])
    snapshot["iptables"] = _iptables_save_rules(snapshot["iptables"])
    snapshot["ip6tables"] = _iptables_save_rules(snapshot["ip6tables"])
    snapshot["forwarding"] = {path: Path(path).read_text().strip() for path in _FORWARDING}
    snapshot["processes"] = processes()
    return snapshot


def assert_host_unchanged(before, after):
    """Equal but for what the daemon leaves by design: host forwarding stays on once it turned it
    on (with the anycast routes that come with it), and iptables-nft's empty tables (already dropped
    by host_snapshot)."""
    ignored = {"forwarding"}
    if before["forwarding"] != after["forwarding"]:
        # A link of a host that forwards IPv6 gets its subnet-router anycast routes from the kernel.
        before, after = ({**side, **{key: _without_anycast(side[key]) for key in ("routes4", "routes6")}}
                         for side in (before, after))
    for key in before:
        if key in ignored:
            continue
        assert after[key] == before[key], f"host {key} changed:\nbefore:\n{before[key]}\nafter:\n{after[key]}"


def _without_anycast(routes):
    return "".join(line for line in routes.splitlines(keepends=True) if not line.startswith("anycast "))


def app_processes(apps):
    """{pid: argv} of the live processes of `apps` (sleep_app dicts)."""
    wanted = {(app["command"], *app.get("args", [])) for app in apps}
    return {pid: argv for pid, argv in processes().items() if argv in wanted}


def _wait_ended(pids, deadline):
    """Waits until each of `pids` has ended, on a pidfd of its own, then reaps those that are this
    process's children; another parent reaps its own."""
    for pid in pids:
        try:
            pidfd = os.pidfd_open(pid)
        except ProcessLookupError:
            continue
        try:
            ended, _, _ = select.select([pidfd], [], [], max(deadline - time.monotonic(), 0))
        finally:
            os.close(pidfd)
        assert ended, f"process {pid} did not end"
        try:
            os.waitpid(pid, os.WNOHANG)
        except ChildProcessError:
            pass


def end_processes(pids, timeout=STOP_TIMEOUT):
    """SIGKILL and reap `pids`: processes left by a killed daemon were handed to this process, the
    sandbox's first."""
    for pid in pids:
        try:
            os.kill(pid, signal.SIGKILL)
        except ProcessLookupError:
            pass
    _wait_ended(pids, time.monotonic() + timeout)


# What a killed daemon may leave running: the tools it ran and its apps.
_ORPHAN_NAMES = ("nft", "iptables", "ip6tables", "sleep")


def reap_orphans():
    """Reaps the zombies of tools and apps handed to this process when their daemon was killed;
    the children that subprocess waits for itself are left alone."""
    for pid in os.listdir("/proc"):
        if not pid.isdigit():
            continue
        try:
            with open(f"/proc/{pid}/stat") as stat:
                head, tail = stat.read().rsplit(")", 1)
        except OSError:
            continue
        name = head.split("(", 1)[1]
        state, parent = tail.split()[:2]
        if state == "Z" and int(parent) == os.getpid() and name in _ORPHAN_NAMES:
            try:
                os.waitpid(int(pid), os.WNOHANG)
            except ChildProcessError:
                pass


def wait_tools_gone(timeout=STOP_TIMEOUT):
    """Waits until no nft or iptables run is left: a killed daemon's last tool runs on alone."""
    deadline = time.monotonic() + timeout
    while tools := [pid for pid, argv in processes().items() if argv and Path(argv[0]).name in _ORPHAN_NAMES[:3]]:
        _wait_ended(tools, deadline)
    reap_orphans()


def wait_app_processes(apps, timeout=START_TIMEOUT):
    """Waits until every app of `apps` has its process (a spawning record comes just before it)."""
    deadline = time.monotonic() + timeout
    while len(app_processes(apps)) < len(apps):
        assert time.monotonic() < deadline, f"apps not running: {apps}"
        time.sleep(0.01)
    return app_processes(apps)
