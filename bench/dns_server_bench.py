#!/usr/bin/python3
"""DNS server benchmark: dnsperf on loopback against the daemon's DNS server (run alone through
the test program tarnwick_dns_server) and, in the same run on the same upstream, dnsmasq as a
caching forwarder, the reference.

Figures: cached-answer queries per second with p50/p99 latency (the server at its default
verbosity, standard error to a file), uncached throughput (every name new, each one forwarded), and
resident memory after half a million and after one million unique names that match no rule, each
beside dnsmasq's with the ratio, and the core count and load.

Usage (one command, inside a throwaway namespace):
  scripts/sandbox /usr/bin/python3 bench/dns_server_bench.py [--build-dir build] [--seconds 10]
or `cmake --build build-bench --target dns_server_bench` in a -DTARNWICK_BENCH=ON build.
The upstream is our own: processes sharing one UDP port (SO_REUSEPORT) that answer every A
question at once with one address, TTL one hour, so both servers may keep the answer.
"""

import argparse
import json
import multiprocessing
import os
import re
import shutil
import signal
import socket
import struct
import subprocess
import sys
import tempfile
import time
from pathlib import Path

REPO = Path(__file__).resolve().parents[1]
sys.path.insert(0, str(REPO / "tests" / "e2e"))

from support.net import free_port  # noqa: E402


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
    # 198.18.0.0/15 is set aside for benchmarks; the address follows the name so answers differ.
    address = 0xC6120000 | (hash(body) & 0x1FFFF)
    return header + body + struct.pack("!HHHIHI", 0xC00C, 1, 1, 3600, 4, address)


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

def wait_answering(port, timeout=30):
    query = bytes.fromhex("abcd01000001000000000000") + b"\x05ready\x05bench\x04test\x00\x00\x01\x00\x01"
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


class Perf:
    def __init__(self, qps, p50, p99, completed, lost):
        self.qps, self.p50, self.p99, self.completed, self.lost = qps, p50, p99, completed, lost


def dnsperf(port, datafile, seconds, *, latency, threads, clients, outstanding, max_runs=None):
    argv = ["dnsperf", "-s", "127.0.0.1", "-p", str(port), "-d", str(datafile), "-T", str(threads),
            "-c", str(clients), "-q", str(outstanding), "-t", "2"]
    argv += ["-n", str(max_runs)] if max_runs else ["-l", str(seconds)]
    if latency:
        argv.append("-v")
    proc = subprocess.Popen(argv, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
    latencies, tail = [], []
    for line in proc.stdout:
        if line.startswith("> "):
            try:
                latencies.append(float(line.rsplit(None, 1)[1]))
            except ValueError:
                pass  # a query that timed out: counted as lost below
        else:
            tail.append(line)
    proc.wait()
    text = "".join(tail)
    if "Queries per second" not in text:
        raise RuntimeError("dnsperf failed:\n" + text[-3000:])
    qps = float(re.search(r"Queries per second:\s+([\d.]+)", text).group(1))
    completed = int(re.search(r"Queries completed:\s+(\d+)", text).group(1))
    lost = int(re.search(r"Queries lost:\s+(\d+)", text).group(1))
    p50 = p99 = float("nan")
    if latencies:
        latencies.sort()
        p50 = latencies[len(latencies) // 2] * 1000
        p99 = latencies[min(len(latencies) - 1, int(len(latencies) * 0.99))] * 1000
    return Perf(qps, p50, p99, completed, lost)


# --- the two servers ------------------------------------------------------------------------

class Tarnwick:
    name = "tarnwick"

    def __init__(self, build_dir, workdir, upstream_port, extra=()):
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
        self.proc = subprocess.Popen(["env", "--default-signal=INT", str(binary), str(path), "--linger-ms", "0", *extra],
                                     stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=self.log)
        wait_answering(self.port)

    def stop(self):
        self.proc.send_signal(signal.SIGINT)
        try:
            self.proc.wait(timeout=20)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait()
        self.log.close()


class Dnsmasq:
    name = "dnsmasq"

    def __init__(self, upstream_port):
        self.port = free_port()
        self.proc = subprocess.Popen(
            [shutil.which("dnsmasq") or "/usr/sbin/dnsmasq", "--no-daemon", f"--port={self.port}",
             "--listen-address=127.0.0.1", "--bind-interfaces", "--no-resolv", "--no-hosts",
             "--conf-file=/dev/null", "--pid-file=", "--user=root", "--group=root", "--cache-size=10000",
             "--dns-forward-max=1000", f"--server=127.0.0.1#{upstream_port}", "--log-facility=/dev/null"],
            stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        wait_answering(self.port)

    def stop(self):
        self.proc.terminate()
        self.proc.wait()


# --- the run --------------------------------------------------------------------------------

def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--build-dir", default=str(REPO / "build"))
    parser.add_argument("--seconds", type=int, default=10)
    parser.add_argument("--unique", type=int, default=1_000_000)
    parser.add_argument("--threads", type=int, default=2)
    parser.add_argument("--clients", type=int, default=20)
    parser.add_argument("--outstanding", type=int, default=200)
    args = parser.parse_args()
    if sorted(p.name for p in Path("/sys/class/net").iterdir()) != ["lo"]:
        sys.exit("run inside scripts/sandbox")
    cores = os.cpu_count()
    load = os.getloadavg()[0]
    work = Path(tempfile.mkdtemp(prefix="tarnwick-dns-bench-"))
    cached_names = work / "cached.txt"
    write_names(cached_names, (f"c{i}.bench.test" for i in range(1000)))
    upstream = Upstream(processes=3)
    perf = dict(threads=args.threads, clients=args.clients, outstanding=args.outstanding)
    results = {}
    try:
        for make in (lambda: Tarnwick(args.build_dir, work, upstream.port), lambda: Dnsmasq(upstream.port)):
            server = make()
            try:
                dnsperf(server.port, cached_names, 1, latency=False, max_runs=1, **perf)  # fill the cache
                cpu_before = cpu_seconds(server.proc.pid)
                cached_qps = dnsperf(server.port, cached_names, args.seconds, latency=False, **perf)
                cached_cpu = (cpu_seconds(server.proc.pid) - cpu_before) * 1e6 / max(1, cached_qps.completed)
                cached_lat = dnsperf(server.port, cached_names, max(2, args.seconds // 2), latency=True, **perf)
                rss_before = rss_kib(server.proc.pid)
                # Every name new: each is forwarded once; the two halves show whether memory stays flat.
                half = args.unique // 2
                uncached = []
                rss = []
                for part in range(2):
                    names = work / f"unique-{server.name}-{part}.txt"
                    write_names(names, (f"u{i}.{server.name}.bench.test" for i in range(part * half, (part + 1) * half)))
                    uncached.append(dnsperf(server.port, names, 0, latency=False, max_runs=1, **perf))
                    rss.append(rss_kib(server.proc.pid))
                results[server.name] = dict(cached=cached_qps, cached_cpu=cached_cpu, latency=cached_lat, uncached=uncached,
                                            rss_before=rss_before, rss=rss)
            finally:
                server.stop()
        if results:
            log_size = (work / "tarnwick.log").stat().st_size
    finally:
        upstream.stop()

    t, d = results["tarnwick"], results["dnsmasq"]
    print(f"cores: {cores}   load average at start: {load:.1f}   dnsperf: -T {args.threads} -c {args.clients} "
          f"-q {args.outstanding}   tarnwick log at info: {log_size / 1e6:.0f} MB")
    print(f"{'':34}{'tarnwick':>14}{'dnsmasq':>14}{'ratio':>9}")

    def row(label, a, b, fmt):
        ratio = a / b if b else float("nan")
        print(f"{label:34}{fmt.format(a):>14}{fmt.format(b):>14}{ratio:>9.2f}")

    row("cached answers (q/s)", t["cached"].qps, d["cached"].qps, "{:.0f}")
    row("cached, server CPU per query (us)", t["cached_cpu"], d["cached_cpu"], "{:.1f}")
    row("cached p50 latency (ms)", t["latency"].p50, d["latency"].p50, "{:.3f}")
    row("cached p99 latency (ms)", t["latency"].p99, d["latency"].p99, "{:.3f}")
    def rate(result):
        runs = result["uncached"]
        return sum(r.completed for r in runs) / sum(r.completed / r.qps for r in runs)

    row("uncached, every name new (q/s)", rate(t), rate(d), "{:.0f}")
    row("uncached lost queries", sum(r.lost for r in t["uncached"]), sum(r.lost for r in d["uncached"]), "{:.0f}")
    row("RSS after warm-up (MiB)", t["rss_before"] / 1024, d["rss_before"] / 1024, "{:.1f}")
    row(f"RSS after {args.unique // 2:,} new names (MiB)", t["rss"][0] / 1024, d["rss"][0] / 1024, "{:.1f}")
    row(f"RSS after {args.unique:,} new names (MiB)", t["rss"][1] / 1024, d["rss"][1] / 1024, "{:.1f}")
    shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
