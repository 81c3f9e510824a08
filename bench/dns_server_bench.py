#!/usr/bin/python3
"""DNS benchmark: dnsperf on loopback against the daemon's DNS server and, in the same run on the
same upstream, dnsmasq, the reference. Two parts:

server: the DNS server alone (the test program tarnwick_dns_server) beside dnsmasq as a caching
  forwarder: cached q/s with p50/p99 latency, server CPU per query, uncached throughput (every name
  new) and resident memory after half a million and after one million unique names no rule covers.
daemon: the whole daemon as a user runs it (--daemon, a config file, an app `sleep` with the domain
  rule bench.test and a network rule, so its address set is an interval set, the default verbosity,
  standard error to a file), figure by figure (--only NAME,...):
  cached   cached answers for covered names: q/s, p50, p99, and p50 at 2,000 q/s, vs plain dnsmasq
  uncached names no rule covers at 50 outstanding, rate vs plain dnsmasq
  burst    100 new covered names at once: time until all are answered, and the p99 of cached answers
           during it (a parallel dnsperf), vs raw `nft add element` runs into a set like the daemon's
  serial   one query at a time, each a new covered name, vs raw serial `nft add element` runs
  newrate  new covered names at 100 outstanding vs dnsmasq with --nftset into an interval set
           holding as many elements as the daemon's
  steady   200 q/s on covered names (new and repeated) plus about 3 rule changes/s through the API
           for --steady-seconds: share answered within 2 s, p99, daemon memory after 1 min and at the end
  learned  a daemon of its own with two apps, one whose IPv4 set is an interval set (a network rule),
           one whose set is a hash set, both sets filled by answers to --learned-sizes learned
           addresses in turn: at each size, serial first answers for new names into each set beside
           one raw `nft -f -` add into the same set of the same ruleset, one raw netlink add (the
           kernel's own commit), and answers no rule covers; the new-name rate at 100 outstanding at the first and the last size; and at the
           last size one `nft list ruleset` during a stream of new names beside one on the quiet table
versus  (with --baseline BINARY) cached answers for covered names, this daemon and the baseline
           started in turn --rounds times each: q/s and daemon CPU per answer, medians, vs the baseline
Every figure is printed beside its reference with the ratio, the target, and the core count.

Usage (one command, inside a throwaway namespace):
  scripts/sandbox /usr/bin/python3 bench/dns_server_bench.py [--build-dir build] [--daemon build/tarnwick]
      [--only server,cached,uncached,burst,serial,newrate,steady,learned] [--steady-seconds 180] [--quick]
or `cmake --build build-bench --target dns_server_bench` in a -DTARNWICK_BENCH=ON build.
The upstream is our own: processes sharing one UDP port (SO_REUSEPORT) that answer every A
question at once with one address, TTL one hour, so both servers may keep the answer. A name whose
first label is n<number> gets 198.18.0.0 + 2 * number: distinct and never adjacent, so an auto-merge
set keeps one element per name; m<number> gets 172.16.0.0 + 2 * number alike, for the half million
names the learned figure needs.
"""
# bench-needs: sandbox

import argparse
import contextlib
import json
import multiprocessing
import os
import re
import shutil
import signal
import socket
import statistics
import struct
import subprocess
import sys
import tempfile
import threading
import time
import urllib.request
from pathlib import Path

REPO = Path(__file__).resolve().parents[1]
sys.path.insert(0, str(REPO / "tests" / "e2e"))

from support.net import free_port, in_sandbox  # noqa: E402
from support.daemon import config_text, sleep_app  # noqa: E402
from support.api_endpoints import sandbox_uplink  # noqa: E402

FIGURES = ("server", "cached", "uncached", "burst", "serial", "newrate", "steady", "learned", "versus")
DAEMON_FIGURES = FIGURES[1:-2]
COVERED = "bench.test"
# The learned figure's apps: the domain of each, and where its names' numbers start.
LEARNED_APPS = {"interval": ("ia.test", 0), "hash": ("ha.test", 250_000)}
# Where the names of each figure start, so each brings addresses no other figure has brought.
FIRST_NAME = {"cached": 0, "burst": 1000, "serial": 2000, "newrate": 12000, "steady": 16000}
# Raw nft references and dnsmasq's set fill with addresses from here, outside the upstream's.
FILL_BASE = 0x64400000  # 100.64.0.0
FILL_NETWORK = "203.0.113.0/24"


# --- the upstream ---------------------------------------------------------------------------

def _question_end(wire):
    pos = 12
    while pos < len(wire):
        length = wire[pos]
        if length == 0:
            return pos + 1 + 4
        if length & 0xC0:
            return pos + 2 + 4
        pos += 1 + length
    return None


def _address_for(body):
    # 198.18.0.0/15 is set aside for benchmarks; the address follows the name so answers differ.
    label = body[1:1 + body[0]]
    if label[:1] == b"n" and label[1:].isdigit():
        return 0xC6120000 | ((int(label[1:]) * 2) & 0x1FFFF)
    if label[:1] == b"m" and label[1:].isdigit():
        return 0xAC100000 | ((int(label[1:]) * 2) & 0xFFFFF)
    return 0xC6120000 | (hash(body) & 0x1FFFF)


def _answer(wire):
    if len(wire) < 12 or struct.unpack_from("!H", wire, 4)[0] != 1:
        return None
    end = _question_end(wire)
    if end is None or end > len(wire):
        return None
    ident, flags = struct.unpack_from("!HH", wire, 0)
    qtype = struct.unpack_from("!H", wire, end - 4)[0]
    header = struct.pack("!HHHHHH", ident, 0x8000 | (flags & 0x0100) | 0x0080, 1, 1 if qtype == 1 else 0, 0, 0)
    body = wire[12:end]
    if qtype != 1:
        return header + body
    return header + body + struct.pack("!HHHIHI", 0xC00C, 1, 1, 3600, 4, _address_for(body))


def _serve_upstream(port, ready):
    sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEPORT, 1)
    sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4 << 20)
    sock.bind(("127.0.0.1", port))
    ready.set()
    while True:
        wire, peer = sock.recvfrom(4096)
        reply = _answer(wire)
        if reply is not None:
            sock.sendto(reply, peer)


class Upstream:
    def __init__(self, processes):
        self.port = free_port()
        self.procs = []
        for _ in range(processes):
            ready = multiprocessing.Event()
            proc = multiprocessing.Process(target=_serve_upstream, args=(self.port, ready), daemon=True)
            proc.start()
            ready.wait(10)
            self.procs.append(proc)

    def stop(self):
        for proc in self.procs:
            proc.terminate()
            proc.join()


# --- helpers --------------------------------------------------------------------------------

def query_wire(name, ident=0xABCD):
    labels = b"".join(bytes([len(part)]) + part.encode() for part in name.split("."))
    return struct.pack("!HHHHHH", ident, 0x0100, 1, 0, 0, 0) + labels + b"\x00\x00\x01\x00\x01"


def wait_answering(port, timeout=30):
    query = query_wire("ready.plain.test")
    deadline = time.monotonic() + timeout
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as sock:
        sock.settimeout(0.2)
        while time.monotonic() < deadline:
            sock.sendto(query, ("127.0.0.1", port))
            try:
                sock.recvfrom(4096)
                return
            except socket.timeout:
                continue
    raise RuntimeError(f"nothing answers on port {port}")


def rss_kib(pid):
    for line in Path(f"/proc/{pid}/status").read_text().splitlines():
        if line.startswith("VmRSS:"):
            return int(line.split()[1])
    return 0


def cpu_seconds(pid):
    fields = Path(f"/proc/{pid}/stat").read_text().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def write_names(path, names):
    with open(path, "w") as out:
        for name in names:
            out.write(f"{name} A\n")
    return path


def covered(first, count):
    return (f"n{i}.{COVERED}" for i in range(first, first + count))


def percentile(samples, q):
    ordered = sorted(samples)
    return ordered[min(len(ordered) - 1, int(len(ordered) * q))] if ordered else float("nan")


class Perf:
    def __init__(self, qps, sent, completed, lost, latencies, stamps):
        self.qps, self.sent, self.completed, self.lost = qps, sent, completed, lost
        self.latencies = latencies  # seconds, in order of completion
        self.stamps = stamps  # monotonic time each latency line was read, when asked for
        self.p50 = percentile(latencies, 0.5) * 1000
        self.p99 = percentile(latencies, 0.99) * 1000


class DnsPerf:
    """One dnsperf run in the background; with `stamped`, each answer's latency line is read as it
    is printed and stamped, so answers can be placed in time."""

    def __init__(self, port, datafile, *, seconds=None, max_runs=None, latency=False, threads=2, clients=20,
                 outstanding=200, rate=None, timeout=2, stamped=False):
        argv = ["dnsperf", "-s", "127.0.0.1", "-p", str(port), "-d", str(datafile), "-T", str(threads),
                "-c", str(clients), "-q", str(outstanding), "-t", str(timeout)]
        argv += ["-n", str(max_runs)] if max_runs else ["-l", str(seconds)]
        if rate:
            argv += ["-Q", str(rate)]
        if latency or stamped:
            argv.append("-v")
        if stamped:
            argv = ["stdbuf", "-oL", *argv]
        self.proc = subprocess.Popen(argv, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
        self.latencies, self.stamps, self.tail = [], [], []
        self.stamped = stamped
        self.reader = threading.Thread(target=self._read, daemon=True)
        self.reader.start()

    def _read(self):
        for line in self.proc.stdout:
            if line.startswith("> "):
                try:
                    self.latencies.append(float(line.rsplit(None, 1)[1]))
                except ValueError:
                    continue  # a query that timed out: counted as lost
                if self.stamped:
                    self.stamps.append(time.monotonic())
            else:
                self.tail.append(line)

    def started(self):
        return bool(self.latencies)

    def result(self):
        self.proc.wait()
        self.reader.join()
        text = "".join(self.tail)
        if "Queries per second" not in text:
            raise RuntimeError("dnsperf failed:\n" + text[-3000:])

        def number(label):
            return float(re.search(label + r":\s+([\d.]+)", text).group(1))

        return Perf(number("Queries per second"), int(number("Queries sent")), int(number("Queries completed")),
                    int(number("Queries lost")), self.latencies, self.stamps)


def dnsperf(port, datafile, seconds=None, **options):
    return DnsPerf(port, datafile, seconds=seconds, **options).result()


def nft(*args, script=None):
    subprocess.run(["nft", *args] if script is None else ["nft", "-f", "-"], input=script, text=True, check=True,
                   capture_output=True)


def set_elements(table, name):
    """How many elements the set holds (a network or a merged range counts once)."""
    listing = json.loads(subprocess.run(["nft", "-j", "list", "set", "inet", table, name], check=True,
                                        capture_output=True, text=True).stdout)
    for entry in listing["nftables"]:
        if "set" in entry:
            return len(entry["set"].get("elem", []))
    return 0


def fill_address(index):
    value = FILL_BASE + index * 2
    return ".".join(str((value >> shift) & 0xFF) for shift in (24, 16, 8, 0))


@contextlib.contextmanager
def interval_set(table, elements):
    """inet `table` with an IPv4 set dst4_1 as the daemon declares it for an app with networks,
    holding `elements` elements: one network and addresses two apart, as the daemon's holds."""
    script = (f"add table inet {table}\nadd set inet {table} dst4_1 {{ type ipv4_addr; flags interval; "
              f"auto-merge; }}\n")
    members = [FILL_NETWORK] + [fill_address(i) for i in range(max(0, elements - 1))]
    for start in range(0, len(members), 5000):
        script += f"add element inet {table} dst4_1 {{ {', '.join(members[start:start + 5000])} }}\n"
    nft(script=script)
    try:
        yield
    finally:
        nft("delete", "table", "inet", table)


def raw_nft_runs(elements, runs):
    """Seconds of each of `runs` serial `nft add element` runs, each adding one new address into an
    interval set of `elements` elements, the only table of the namespace."""
    seconds = []
    with interval_set("benchref", elements):
        for index in range(runs):
            address = fill_address(elements + 1000 + index)
            start = time.monotonic()
            nft("add", "element", "inet", "benchref", "dst4_1", f"{{ {address} }}")
            seconds.append(time.monotonic() - start)
    return seconds


# --- the servers ----------------------------------------------------------------------------

def _stop_interruptible(proc, timeout=30):
    proc.send_signal(signal.SIGINT)
    try:
        proc.wait(timeout=timeout)
    except subprocess.TimeoutExpired:
        proc.kill()
        proc.wait()


class DnsServerProgram:
    """The DNS server alone, in the test program tarnwick_dns_server."""
    name = "tarnwick"

    def __init__(self, build_dir, workdir, upstream_port):
        self.port = free_port()
        config = {
            "apps": [{"name": "bench", "command": "true", "domains": ["*.routed.example"]}],
            "dns": {"bind": f"127.0.0.1:{self.port}", "upstreams": [f"127.0.0.1:{upstream_port}"],
                    "request_timeout_ms": 2000, "cache": {"enabled": True, "ttl_secs": 3600},
                    "dashboard": {"enabled": False}},
            "api": {"bind": f"127.0.0.1:{free_port()}"},
        }
        path = Path(workdir) / "bench.yaml"
        path.write_text(json.dumps(config))
        self.log_path = Path(workdir) / "tarnwick.log"
        self.log = open(self.log_path, "w")
        binary = Path(build_dir) / "tests" / "tarnwick_dns_server"
        self.proc = subprocess.Popen(["env", "--default-signal=INT", str(binary), str(path), "--linger-ms", "0"],
                                     stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=self.log)
        wait_answering(self.port)

    def stop(self):
        _stop_interruptible(self.proc, 20)
        self.log.close()


class Daemon:
    """The daemon as a user runs it: its configuration file, one app, standard error to a file."""
    name = "daemon"
    app = "bench"

    def __init__(self, binary, workdir, upstream_port, apps=None):
        self.port = free_port()
        self.api = f"http://127.0.0.1:{free_port()}/api/v1"
        path = Path(workdir) / "daemon.yaml"
        path.write_text(config_text(
            apps or [sleep_app(self.app, domains=[COVERED], cidrs=[FILL_NETWORK])],
            dns_bind=f"127.0.0.1:{self.port}", api_bind=self.api.split("/")[2],
            dns={"upstreams": [f"127.0.0.1:{upstream_port}"], "request_timeout_ms": 2000,
                 "cache": {"enabled": True, "ttl_secs": 3600}, "dashboard": {"enabled": False}}))
        self.log_path = Path(workdir) / "daemon.log"
        self.log = open(self.log_path, "w")
        self.proc = subprocess.Popen(["env", "--default-signal=INT", str(binary), str(path)],
                                     stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=self.log,
                                     env=dict(os.environ, NO_COLOR="1"))
        try:
            self._wait_started()
            wait_answering(self.port)
        except BaseException:
            self.stop()
            raise

    def _wait_started(self, timeout=60):
        wanted = ("dns server listening on udp/tcp", "api server listening on http://")
        deadline = time.monotonic() + timeout
        while True:
            text = self.log_path.read_text(errors="replace")
            if all(line in text for line in wanted) and self._catches_interrupt():
                return
            if self.proc.poll() is not None:
                raise RuntimeError(f"the daemon ended ({self.proc.returncode}) during start-up:\n{text[-3000:]}")
            if time.monotonic() > deadline:
                raise RuntimeError(f"the daemon did not start within {timeout} s:\n{text[-3000:]}")
            time.sleep(0.05)

    def _catches_interrupt(self):
        for line in Path(f"/proc/{self.proc.pid}/status").read_text().splitlines():
            if line.startswith("SigCgt:"):
                return bool(int(line.split()[1], 16) & (1 << (signal.SIGINT - 1)))
        return False

    def set_elements(self):
        return set_elements("tarnwick", "dst4_1")

    def change_rule(self, method, address):
        body = {"items": [address]} if method == "POST" else {"items": [address], "ids": []}
        request = urllib.request.Request(f"{self.api}/apps/{self.app}/rules/ips", method=method,
                                         data=json.dumps(body).encode(),
                                         headers={"Content-Type": "application/json"})
        with urllib.request.urlopen(request, timeout=30) as reply:
            reply.read()

    def stop(self):
        _stop_interruptible(self.proc)
        self.log.close()


class Dnsmasq:
    name = "dnsmasq"

    def __init__(self, upstream_port, extra=()):
        self.port = free_port()
        self.proc = subprocess.Popen(
            [shutil.which("dnsmasq") or "/usr/sbin/dnsmasq", "--no-daemon", f"--port={self.port}",
             "--listen-address=127.0.0.1", "--bind-interfaces", "--no-resolv", "--no-hosts",
             "--conf-file=/dev/null", "--pid-file=", "--user=root", "--group=root", "--cache-size=10000",
             "--dns-forward-max=1000", f"--server=127.0.0.1#{upstream_port}", "--log-facility=/dev/null", *extra],
            stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        wait_answering(self.port)

    def stop(self):
        self.proc.terminate()
        self.proc.wait()


# --- the figures ----------------------------------------------------------------------------

class Report:
    def __init__(self):
        self.rows = []

    def section(self, title, ours, reference):
        self.rows.append(("section", title, ours, reference))

    def row(self, label, ours, reference, fmt="{:.0f}", target=None):
        """`target`: (text, met) where met compares ours with the reference."""
        self.rows.append(("row", label, ours, reference, fmt, target))

    def show(self):
        for entry in self.rows:
            if entry[0] == "section":
                print(f"\n{entry[1]}\n{'':46}{entry[2]:>14}{entry[3]:>16}{'ratio':>8}  target")
                continue
            _, label, ours, reference, fmt, target = entry
            ratio = ours / reference if reference else float("nan")
            text = ""
            if target:
                text = f"{target[0]}: {'met' if target[1] else 'MISSED'}"
            print(f"{label:46}{fmt.format(ours):>14}{fmt.format(reference):>16}{ratio:>8.2f}  {text}")

    def missed(self):
        return [entry[1] for entry in self.rows if entry[0] == "row" and entry[5] and not entry[5][1]]


def measure_cached(server, work, args, perf):
    names = write_names(work / f"cached-{server.name}.txt", covered(FIRST_NAME["cached"], 1000))
    dnsperf(server.port, names, max_runs=1, **perf)  # fill the cache
    throughput = dnsperf(server.port, names, args.seconds, **perf)
    latency = dnsperf(server.port, names, max(2, args.seconds // 2), latency=True, **perf)
    paced = dnsperf(server.port, names, max(2, args.seconds // 2), latency=True, rate=2000, threads=1, clients=10,
                    outstanding=100)
    return dict(qps=throughput.qps, p50=latency.p50, p99=latency.p99, paced_p50=paced.p50, lost=paced.lost)


def measure_uncached(server, work, args, perf):
    names = write_names(work / f"plain-{server.name}.txt",
                        (f"u{i}.{server.name}.plain.test" for i in range(args.plain_names)))
    result = dnsperf(server.port, names, max_runs=1, **dict(perf, outstanding=50))
    return dict(qps=result.qps, lost=result.lost)


def measure_burst(daemon, work, args):
    cached = write_names(work / "burst-cached.txt", covered(FIRST_NAME["cached"], 1000))
    background = DnsPerf(daemon.port, cached, seconds=args.burst_window, rate=2000, threads=1, clients=10,
                         outstanding=100, stamped=True)
    deadline = time.monotonic() + 10
    while not background.started() and time.monotonic() < deadline:
        time.sleep(0.01)
    time.sleep(0.5)
    names = list(covered(FIRST_NAME["burst"], 100))
    pending = {index: name for index, name in enumerate(names)}
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as sock:
        sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 1 << 20)
        start = time.monotonic()
        for index, name in pending.items():
            sock.sendto(query_wire(name, index), ("127.0.0.1", daemon.port))
        sock.settimeout(0.05)
        resent = time.monotonic()
        while pending and time.monotonic() - start < 30:
            try:
                wire, _ = sock.recvfrom(4096)
                pending.pop(struct.unpack_from("!H", wire)[0], None)
            except socket.timeout:
                pass
            if pending and time.monotonic() - resent > 2:  # as a stub resolver would, after 2 s
                for index, name in pending.items():
                    sock.sendto(query_wire(name, index), ("127.0.0.1", daemon.port))
                resent = time.monotonic()
        end = time.monotonic()
    perf = background.result()
    if not perf.stamps or perf.stamps[-1] < end:
        print(f"warning: the burst outlasted its cached load ({end - start:.1f} s); "
              "raise --burst-window", file=sys.stderr)
    # Cached answers in flight at any time between the first query of the burst and its last answer.
    during = [lat for lat, at in zip(perf.latencies, perf.stamps) if at >= start and at - lat <= end]
    return dict(seconds=end - start, unanswered=len(pending), cached_p99=percentile(during, 0.99) * 1000,
                cached_samples=len(during), cached_lost=perf.lost)


def measure_serial(daemon, work, args):
    names = write_names(work / "serial.txt", covered(FIRST_NAME["serial"], 10000))
    result = dnsperf(daemon.port, names, args.serial_seconds, threads=1, clients=1, outstanding=1, timeout=5)
    return dict(qps=result.qps, completed=result.completed, lost=result.lost)


def measure_newrate(server, work, args):
    names = write_names(work / f"newrate-{server.name}.txt", covered(FIRST_NAME["newrate"], args.new_names))
    result = dnsperf(server.port, names, max_runs=1, threads=2, clients=20, outstanding=100, timeout=5)
    return dict(qps=result.qps, completed=result.completed, lost=result.lost)


def steady_names(count, first):
    """`count` lines: every other one a new name, the others a name asked for before."""
    new = 0
    for index in range(count):
        if index % 2 == 0 or new == 0:
            new += 1
            yield f"n{first + new - 1}.{COVERED}"
        else:
            yield f"n{first + (index * 7919) % new}.{COVERED}"


def measure_steady(daemon, work, args):
    seconds = args.steady_seconds
    names = write_names(work / "steady.txt", steady_names(200 * seconds + 1000, FIRST_NAME["steady"]))
    stop = threading.Event()
    changes = {"done": 0, "failed": 0, "seconds": []}

    def change_rules():
        index = 0
        next_at = time.monotonic()
        while not stop.is_set():
            address = fill_address(200000 + index // 2)
            start = time.monotonic()
            try:
                daemon.change_rule("POST" if index % 2 == 0 else "DELETE", address)
                changes["done"] += 1
                changes["seconds"].append(time.monotonic() - start)
            except OSError as error:
                changes["failed"] += 1
                print(f"warning: rule change failed: {error}", file=sys.stderr)
            index += 1
            next_at += 1 / 3
            stop.wait(max(0.0, next_at - time.monotonic()))

    memory = {}

    def sample_memory():
        if not stop.wait(min(60, seconds / 3)):
            memory["early"] = rss_kib(daemon.proc.pid)

    workers = [threading.Thread(target=change_rules), threading.Thread(target=sample_memory)]
    rss_start = rss_kib(daemon.proc.pid)
    load = DnsPerf(daemon.port, names, seconds=seconds, rate=200, threads=1, clients=10, outstanding=100,
                   timeout=5, latency=True)
    for worker in workers:
        worker.start()
    result = load.result()
    memory["end"] = rss_kib(daemon.proc.pid)
    stop.set()
    for worker in workers:
        worker.join()
    within = sum(1 for lat in result.latencies if lat <= 2.0)
    return dict(within=within / max(1, result.sent), sent=result.sent, p99=result.p99, rss_start=rss_start,
                rss_early=memory.get("early", 0), rss_end=memory["end"], early_at=min(60, seconds / 3),
                changes=changes["done"] / seconds, changes_failed=changes["failed"],
                change_p99=percentile(changes["seconds"], 0.99) * 1000)


def run_versus_part(args, work, upstream, report):
    """Cached answers of two daemon binaries, started in turn so that both meet the same load."""
    names = write_names(work / "versus-cached.txt", covered(FIRST_NAME["cached"], 1000))
    perf = dict(threads=args.threads, clients=args.clients, outstanding=args.outstanding)
    runs = {"daemon": [], "baseline": []}
    with sandbox_uplink():
        for round_ in range(args.rounds):
            for which, binary in (("daemon", args.daemon), ("baseline", args.baseline)):
                print(f"versus: round {round_ + 1}, {which}", file=sys.stderr)
                daemon = Daemon(binary, work, upstream.port)
                try:
                    dnsperf(daemon.port, names, max_runs=1, **perf)  # fill the cache
                    cpu_before = cpu_seconds(daemon.proc.pid)
                    result = dnsperf(daemon.port, names, args.seconds, **perf)
                    cpu = (cpu_seconds(daemon.proc.pid) - cpu_before) * 1e6 / max(1, result.completed)
                    runs[which].append(dict(qps=result.qps, cpu=cpu))
                finally:
                    daemon.stop()
    median = {which: {key: statistics.median(r[key] for r in rs) for key in ("qps", "cpu")}
              for which, rs in runs.items()}
    report.section(f"versus: {args.daemon} against {args.baseline}, cached covered names, {args.rounds} rounds "
                   f"in turn, medians", "daemon", "baseline")
    report.row("cached covered names (q/s)", median["daemon"]["qps"], median["baseline"]["qps"])
    report.row("daemon CPU per cached answer (us)", median["daemon"]["cpu"], median["baseline"]["cpu"], "{:.1f}")
    for which, rs in runs.items():
        print(f"versus {which}: " + ", ".join(f"{r['qps']:.0f} q/s {r['cpu']:.1f} us" for r in rs), file=sys.stderr)


def run_server_part(args, work, upstream, report):
    """The DNS server alone beside a caching dnsmasq, as before the daemon figures."""
    cached_names = write_names(work / "server-cached.txt", (f"c{i}.bench.test" for i in range(1000)))
    perf = dict(threads=args.threads, clients=args.clients, outstanding=args.outstanding)
    results = {}
    for make in (lambda: DnsServerProgram(args.build_dir, work, upstream.port), lambda: Dnsmasq(upstream.port)):
        server = make()
        try:
            dnsperf(server.port, cached_names, max_runs=1, **perf)  # fill the cache
            cpu_before = cpu_seconds(server.proc.pid)
            cached_qps = dnsperf(server.port, cached_names, args.seconds, **perf)
            cached_cpu = (cpu_seconds(server.proc.pid) - cpu_before) * 1e6 / max(1, cached_qps.completed)
            cached_lat = dnsperf(server.port, cached_names, max(2, args.seconds // 2), latency=True, **perf)
            rss_before = rss_kib(server.proc.pid)
            # Every name new: each is forwarded once; the two halves show whether memory stays flat.
            half = args.unique // 2
            uncached, rss = [], []
            for part in range(2):
                names = write_names(work / f"unique-{server.name}-{part}.txt",
                                    (f"u{i}.{server.name}.bench.test" for i in range(part * half, (part + 1) * half)))
                uncached.append(dnsperf(server.port, names, max_runs=1, **perf))
                rss.append(rss_kib(server.proc.pid))
            results[server.name] = dict(cached=cached_qps, cached_cpu=cached_cpu, latency=cached_lat,
                                        uncached=uncached, rss_before=rss_before, rss=rss)
        finally:
            server.stop()
    log_size = (work / "tarnwick.log").stat().st_size

    def rate(result):
        runs = result["uncached"]
        return sum(r.completed for r in runs) / sum(r.completed / r.qps for r in runs)

    t, d = results["tarnwick"], results["dnsmasq"]
    report.section(f"server: the DNS server alone (tarnwick_dns_server, log at info {log_size / 1e6:.0f} MB), "
                   f"dnsperf -T {args.threads} -c {args.clients} -q {args.outstanding}", "tarnwick", "dnsmasq")
    report.row("cached answers (q/s)", t["cached"].qps, d["cached"].qps)
    report.row("cached, server CPU per query (us)", t["cached_cpu"], d["cached_cpu"], "{:.1f}")
    report.row("cached p50 latency (ms)", t["latency"].p50, d["latency"].p50, "{:.3f}")
    report.row("cached p99 latency (ms)", t["latency"].p99, d["latency"].p99, "{:.3f}")
    report.row("uncached, every name new (q/s)", rate(t), rate(d))
    report.row("uncached lost queries", sum(r.lost for r in t["uncached"]), sum(r.lost for r in d["uncached"]))
    report.row("RSS after warm-up (MiB)", t["rss_before"] / 1024, d["rss_before"] / 1024, "{:.1f}")
    report.row(f"RSS after {args.unique // 2:,} new names (MiB)", t["rss"][0] / 1024, d["rss"][0] / 1024, "{:.1f}")
    report.row(f"RSS after {args.unique:,} new names (MiB)", t["rss"][1] / 1024, d["rss"][1] / 1024, "{:.1f}")


def run_daemon_part(args, work, upstream, report, only):
    perf = dict(threads=args.threads, clients=args.clients, outstanding=args.outstanding)
    ours, elements = {}, {}
    with sandbox_uplink():
        daemon = Daemon(args.daemon, work, upstream.port)
        try:
            for figure, measure in (("cached", lambda: measure_cached(daemon, work, args, perf)),
                                    ("uncached", lambda: measure_uncached(daemon, work, args, perf)),
                                    ("burst", lambda: measure_burst(daemon, work, args)),
                                    ("serial", lambda: measure_serial(daemon, work, args)),
                                    ("newrate", lambda: measure_newrate(daemon, work, args)),
                                    ("steady", lambda: measure_steady(daemon, work, args))):
                if figure in only:
                    elements[figure] = daemon.set_elements()
                    print(f"daemon: {figure} (its set holds {elements[figure]} elements)", file=sys.stderr)
                    ours[figure] = measure()
                    ours[figure]["added"] = daemon.set_elements() - elements[figure]
        finally:
            daemon.stop()
    log_size = daemon.log_path.stat().st_size

    # The references, one at a time in the same namespace, the daemon's tables gone.
    refs = {}
    if "burst" in only:
        singles = raw_nft_runs(elements["burst"], 9)
        triples = [sum(raw_nft_runs(elements["burst"], 3)) for _ in range(3)]
        refs["burst"] = dict(one=statistics.median(singles), three=statistics.median(triples))
    if "serial" in only:
        runs = raw_nft_runs(elements["serial"], args.serial_nft_runs)
        refs["serial"] = dict(qps=len(runs) / sum(runs))
    if {"cached", "uncached"} & only:
        print("dnsmasq: cached, uncached", file=sys.stderr)
        dnsmasq = Dnsmasq(upstream.port)
        try:
            if "cached" in only:
                refs["cached"] = measure_cached(dnsmasq, work, args, perf)
            if "uncached" in only:
                refs["uncached"] = measure_uncached(dnsmasq, work, args, perf)
        finally:
            dnsmasq.stop()
    if "newrate" in only:
        print(f"dnsmasq --nftset: newrate (its set holds {elements['newrate']} elements)", file=sys.stderr)
        with interval_set("benchdm", elements["newrate"]):
            dnsmasq = Dnsmasq(upstream.port, [f"--nftset=/{COVERED}/4#inet#benchdm#dst4_1"])
            try:
                refs["newrate"] = measure_newrate(dnsmasq, work, args)
            finally:
                dnsmasq.stop()
            refs["newrate"]["added"] = set_elements("benchdm", "dst4_1") - elements["newrate"]

    report.section(f"daemon: {args.daemon} (log at info {log_size / 1e6:.1f} MB); reference: "
                   "dnsmasq, raw nft", "daemon", "reference")
    if "cached" in only:
        o, r = ours["cached"], refs["cached"]
        report.row("1 cached covered names (q/s) / dnsmasq", o["qps"], r["qps"], "{:.0f}",
                   (">= 1.5x (goal 2x)", o["qps"] >= 1.5 * r["qps"]))
        report.row("1 cached p50 (ms) / dnsmasq", o["p50"], r["p50"], "{:.3f}")
        report.row("1 cached p99 (ms) / dnsmasq", o["p99"], r["p99"], "{:.3f}", ("<= 1x", o["p99"] <= r["p99"]))
        report.row("1 cached p50 at 2,000 q/s (ms) / dnsmasq", o["paced_p50"], r["paced_p50"], "{:.3f}",
                   ("<= 1x", o["paced_p50"] <= r["paced_p50"]))
    if "uncached" in only:
        o, r = ours["uncached"], refs["uncached"]
        report.row("2 uncached, no rule, -q 50 (q/s) / dnsmasq", o["qps"], r["qps"])
        report.row("2 uncached lost queries", o["lost"], r["lost"])
    if "burst" in only:
        o, r = ours["burst"], refs["burst"]
        report.row("3 burst of 100 new names (ms) / 3 nft runs", o["seconds"] * 1000, r["three"] * 1000, "{:.1f}",
                   ("<= 1x", o["seconds"] <= r["three"] and not o["unanswered"]))
        report.row("3 cached p99 during it (ms) / 1 nft run", o["cached_p99"], r["one"] * 1000, "{:.2f}",
                   ("<= 1x", o["cached_p99"] <= r["one"] * 1000))
        report.row("3 burst unanswered after 30 s; cached samples", o["unanswered"], o["cached_samples"])
    if "serial" in only:
        o, r = ours["serial"], refs["serial"]
        report.row("6 serial new names (q/s) / serial nft runs (1/s)", o["qps"], r["qps"], "{:.1f}",
                   (">= 0.83x", o["qps"] >= 0.83 * r["qps"]))
    if "newrate" in only:
        o, r = ours["newrate"], refs["newrate"]
        report.row("4 new names, -q 100 (q/s) / dnsmasq --nftset", o["qps"], r["qps"], "{:.0f}")
        report.row("4 lost queries (5 s time-out)", o["lost"], r["lost"])
        report.row(f"4 elements added for {args.new_names} names", o["added"], r["added"])
    if "steady" in only:
        o = ours["steady"]
        report.row(f"5 steady {args.steady_seconds} s: answered within 2 s (%)", o["within"] * 100, 99.9, "{:.2f}",
                   (">= 99.9 %", o["within"] >= 0.999))
        report.row("5 steady p99 (ms); rule changes per s", o["p99"], o["changes"], "{:.1f}")
        report.row(f"5 RSS at the end / after {o['early_at']:.0f} s (MiB)", o["rss_end"] / 1024,
                   o["rss_early"] / 1024, "{:.1f}", ("<= 1.10x", o["rss_end"] <= 1.10 * o["rss_early"]))
        report.row("5 RSS at the start (MiB); queries sent", o["rss_start"] / 1024, o["sent"], "{:.1f}")
        report.row("5 rule change p99 (ms); failed changes", o["change_p99"], o["changes_failed"], "{:.1f}")
        report.row("5 set elements at the start; added during it", elements["steady"], o["added"])


def timed_answers(port, names, timeout=5):
    """Seconds from sending each query to its answer, one query at a time."""
    seconds = []
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as sock:
        sock.settimeout(timeout)
        for index, name in enumerate(names):
            ident = index & 0xFFFF
            start = time.monotonic()
            sock.sendto(query_wire(name, ident), ("127.0.0.1", port))
            while struct.unpack_from("!H", sock.recvfrom(4096)[0])[0] != ident:
                pass
            seconds.append(time.monotonic() - start)
    return seconds


def timed_nft_adds(table, set_name, first, count):
    """Seconds of `count` serial `nft -f -` runs, each adding one new address into the set."""
    seconds = []
    for index in range(first, first + count):
        start = time.monotonic()
        nft(script=f"add element inet {table} {set_name} {{ {fill_address(index)} }}\n")
        seconds.append(time.monotonic() - start)
    return seconds


class NetlinkElements:
    """Raw NFT_MSG_NEWSETELEM batches on one netfilter socket, as the daemon sends them: the kernel's
    own cost of one address into a set, without the daemon around it."""

    def __init__(self):
        self.sock = socket.socket(socket.AF_NETLINK, socket.SOCK_RAW, 12)  # NETLINK_NETFILTER
        self.sock.bind((0, 0))
        self.seq = 1

    def close(self):
        self.sock.close()

    @staticmethod
    def _attr(kind, payload):
        data = struct.pack("=HH", 4 + len(payload), kind) + payload
        return data + b"\0" * (-len(data) % 4)

    def _message(self, kind, flags, family, res_id, payload):
        self.seq += 1
        body = struct.pack("=BBH", family, 0, socket.htons(res_id)) + payload
        return struct.pack("=IHHII", 16 + len(body), kind, flags, self.seq, 0) + body

    def add(self, table, set_name, address, interval):
        """Seconds until the kernel acknowledged one address added to the set."""
        value = socket.inet_aton(address)
        nested = 0x8000

        def element(key, end):
            inner = self._attr(1 | nested, self._attr(1, key))  # NFTA_SET_ELEM_KEY { NFTA_DATA_VALUE }
            if end:
                inner += self._attr(3, struct.pack("!I", 1))  # NFTA_SET_ELEM_FLAGS: NFT_SET_ELEM_INTERVAL_END
            return self._attr(1 | nested, inner)  # NFTA_LIST_ELEM

        elements = element(value, False)
        if interval:
            elements += element(struct.pack("!I", struct.unpack("!I", value)[0] + 1), True)
        payload = (self._attr(1, table.encode() + b"\0") + self._attr(2, set_name.encode() + b"\0")
                   + self._attr(3 | nested, elements))
        begin = self._message(0x10, 1, 0, 10, b"")  # NFNL_MSG_BATCH_BEGIN for NFNL_SUBSYS_NFTABLES
        add = self._message((10 << 8) | 12, 1 | 4 | 0x400, 1, 0, payload)  # NEWSETELEM, ack, create; inet
        wanted = self.seq
        end = self._message(0x11, 1, 0, 10, b"")
        start = time.monotonic()
        self.sock.send(begin + add + end)
        while True:
            reply = self.sock.recv(65536)
            length, kind, _, seq, _ = struct.unpack_from("=IHHII", reply)
            if kind == 2 and seq == wanted:  # NLMSG_ERROR
                code = struct.unpack_from("=i", reply, 16)[0]
                if code:
                    raise OSError(-code, f"netlink add of {address} into {set_name}")
                return time.monotonic() - start


def timed_listing():
    start = time.monotonic()
    subprocess.run(["nft", "list", "ruleset"], stdout=subprocess.DEVNULL, check=True)
    return time.monotonic() - start


class LearnedNames:
    """Names no earlier query asked for, per app of the learned figure."""

    def __init__(self):
        self.next = {app: first for app, (_, first) in LEARNED_APPS.items()}

    def take(self, app, count):
        domain, _ = LEARNED_APPS[app]
        first = self.next[app]
        self.next[app] += count
        return [f"m{i}.{domain}" for i in range(first, first + count)]


def run_learned_part(args, work, upstream, report):
    sizes = [int(size) for size in args.learned_sizes.split(",")]
    samples = args.learned_samples
    apps = [sleep_app("interval", domains=[LEARNED_APPS["interval"][0]], cidrs=[FILL_NETWORK]),
            sleep_app("hash", domains=[LEARNED_APPS["hash"][0]])]
    sets = {"interval": "dst4_1", "hash": "dst4_2"}
    names = LearnedNames()
    raw_index = 0
    rows, rates, listing = [], {}, {}
    with sandbox_uplink():
        daemon = Daemon(args.daemon, work, upstream.port, apps=apps)
        try:
            for size in sizes:
                for app, set_name in sets.items():
                    missing = size - set_elements("tarnwick", set_name)
                    if missing > 0:
                        print(f"learned: filling {set_name} to {size} addresses", file=sys.stderr)
                        path = write_names(work / f"fill-{app}-{size}.txt", names.take(app, missing))
                        dnsperf(daemon.port, path, max_runs=1, threads=2, clients=20, outstanding=100, timeout=5)
                held = {app: set_elements("tarnwick", set_name) for app, set_name in sets.items()}
                row = dict(size=size, held=held)
                for app, set_name in sets.items():
                    # The daemon's answers, the raw netlink adds and the answers no rule covers take
                    # turns, so that each meets the kernel in the same state.
                    writer = NetlinkElements()
                    try:
                        for _ in range(samples):
                            row.setdefault(app, []).extend(timed_answers(daemon.port, names.take(app, 1)))
                            row.setdefault(f"{app}_netlink", []).append(
                                writer.add("tarnwick", set_name, fill_address(raw_index), app == "interval"))
                            raw_index += 1
                            row.setdefault("plain", []).extend(
                                timed_answers(daemon.port, [f"u{raw_index}.s{size}.plain.test"]))
                    finally:
                        writer.close()
                    row[f"{app}_nft"] = timed_nft_adds("tarnwick", set_name, raw_index, samples)
                    raw_index += samples
                rows.append(row)
                if size in (sizes[0], sizes[-1]):
                    path = write_names(work / f"rate-{size}.txt", names.take("interval", args.new_names))
                    rates[size] = dnsperf(daemon.port, path, max_runs=1, threads=2, clients=20, outstanding=100,
                                          timeout=5)
            listing["quiet"] = statistics.median(timed_listing() for _ in range(3))
            path = write_names(work / "stream.txt", names.take("interval", args.stream_names))
            stream = DnsPerf(daemon.port, path, max_runs=1, threads=2, clients=20, outstanding=100, timeout=5,
                             stamped=True)
            deadline = time.monotonic() + 10
            while not stream.started() and time.monotonic() < deadline:
                time.sleep(0.01)
            listing["during"] = timed_listing()
            streamed = stream.result()
            listing["stream"] = (stream.stamps[-1] - stream.stamps[0]) if stream.stamps else float("nan")
            listing["stream_qps"] = streamed.qps
        finally:
            daemon.stop()

    def p(samples, q):
        return percentile(samples, q) * 1000

    report.section(f"learned: first answers for new names by learned addresses in the set (serial, {samples} "
                   "each); references: one raw nft or netlink add into the same set, an answer no rule covers",
                   "daemon", "reference")
    for row in rows:
        size, plain = row["size"], p(row["plain"], 0.5)
        last = size == sizes[-1]
        for app in sets:
            label = f"7 {app} {row['held'][app]:,}:"
            ours50 = p(row[app], 0.5)
            report.row(f"{label} p50 (ms) / nft add", ours50, p(row[f"{app}_nft"], 0.5), "{:.2f}")
            report.row(f"{label} p99 (ms) / nft add", p(row[app], 0.99), p(row[f"{app}_nft"], 0.99), "{:.2f}")
            report.row(f"{label} p50 (ms) / raw netlink add", ours50, p(row[f"{app}_netlink"], 0.5), "{:.2f}")
            bound = 20 if app == "interval" else 2
            target = (f"<= +{bound} ms", ours50 - plain <= bound) if last else None
            report.row(f"{label} p50 (ms) / no rule covers", ours50, plain, "{:.2f}", target)
    first, last = rates[sizes[0]], rates[sizes[-1]]
    report.row(f"8 new names -q 100 (q/s): {sizes[-1]:,} / {sizes[0]:,}", last.qps, first.qps, "{:.0f}",
               (">= 0.5x", last.qps >= 0.5 * first.qps))
    report.row("8 lost queries (5 s time-out), same sizes", last.lost, first.lost)
    report.row("9 nft list ruleset (ms): new names / quiet", listing["during"] * 1000, listing["quiet"] * 1000,
               "{:.1f}")
    report.row("9 the stream of new names: span (ms); q/s", listing["stream"] * 1000, listing["stream_qps"], "{:.1f}")


# --- the run --------------------------------------------------------------------------------

def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--build-dir", default=str(REPO / "build"))
    parser.add_argument("--daemon", help="the daemon binary (default: BUILD_DIR/tarnwick)")
    parser.add_argument("--only", default=",".join(FIGURES[:-1]), help=f"comma-separated, of {','.join(FIGURES)}")
    parser.add_argument("--quick", action="store_true", help="a smoke run: short and small")
    parser.add_argument("--seconds", type=int, default=10)
    parser.add_argument("--unique", type=int, default=1_000_000)
    parser.add_argument("--plain-names", type=int, default=50_000)
    parser.add_argument("--new-names", type=int, default=4000)
    parser.add_argument("--serial-seconds", type=int, default=10)
    parser.add_argument("--serial-nft-runs", type=int, default=100)
    parser.add_argument("--burst-window", type=int, default=6, help="seconds of cached load around the burst")
    parser.add_argument("--steady-seconds", type=int, default=180)
    parser.add_argument("--learned-sizes", default="0,10000,30000,100000",
                        help="learned addresses in each set, in turn, for the learned figure")
    parser.add_argument("--learned-samples", type=int, default=30)
    parser.add_argument("--stream-names", type=int, default=20000,
                        help="new names streamed while the learned figure lists the ruleset")
    parser.add_argument("--threads", type=int, default=2)
    parser.add_argument("--clients", type=int, default=20)
    parser.add_argument("--outstanding", type=int, default=200)
    parser.add_argument("--baseline", help="another daemon binary, for the versus figure")
    parser.add_argument("--rounds", type=int, default=3, help="starts of each binary in the versus figure")
    args = parser.parse_args()
    if not in_sandbox():
        sys.exit("refusing to change this namespace's ruleset: run it inside scripts/sandbox")
    only = set(filter(None, args.only.split(",")))
    if only - set(FIGURES):
        parser.error(f"unknown figures: {','.join(sorted(only - set(FIGURES)))}")
    if args.quick:
        args.seconds, args.unique, args.plain_names = 2, 20_000, 5000
        args.serial_seconds, args.serial_nft_runs, args.steady_seconds = 2, 20, min(args.steady_seconds, 15)
        args.new_names = min(args.new_names, 1000)
        args.learned_sizes, args.learned_samples, args.stream_names = "0,1000,3000", 10, 2000
    args.daemon = str(Path(args.daemon or Path(args.build_dir) / "tarnwick").resolve())
    if sorted(p.name for p in Path("/sys/class/net").iterdir()) != ["lo"]:
        sys.exit("run inside scripts/sandbox")
    if only & set(FIGURES[1:]) and not os.access(args.daemon, os.X_OK):
        sys.exit(f"no daemon binary at {args.daemon} (--daemon)")
    if "versus" in only and not (args.baseline and os.access(args.baseline, os.X_OK)):
        sys.exit("the versus figure needs --baseline BINARY")
    load = os.getloadavg()[0]
    work = Path(tempfile.mkdtemp(prefix="tarnwick-dns-bench-"))
    upstream = Upstream(processes=3)
    report = Report()
    try:
        if "server" in only:
            print("server: tarnwick_dns_server, dnsmasq", file=sys.stderr)
            run_server_part(args, work, upstream, report)
        if only & set(DAEMON_FIGURES):
            run_daemon_part(args, work, upstream, report, only)
        if "learned" in only:
            run_learned_part(args, work, upstream, report)
        if "versus" in only:
            run_versus_part(args, work, upstream, report)
    finally:
        upstream.stop()
    quick = "   QUICK RUN" if args.quick else ""
    print(f"cores (nproc): {len(os.sched_getaffinity(0))}   kernel: {os.uname().release}   "
          f"load average at start: {load:.1f}, "
          f"at the end: {os.getloadavg()[0]:.1f}{quick}")
    report.show()
    missed = report.missed()
    print(f"\ntargets missed: {', '.join(missed) if missed else 'none'}")
    shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
