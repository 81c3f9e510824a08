#!/usr/bin/python3
"""DNS latency while large imports run: one query at a time (the dashboard name, answered locally,
and names through the upstream) while 16 imports of 20,000 domains each run at once through the API,
beside the reference of the same run: the same queries against the same daemon with no import
running. Also the time of one PUT /config during the imports, beside one without them.

Usage (inside a throwaway namespace, with TARNWICK_BINARY naming the daemon, default build/tarnwick):
  scripts/sandbox /usr/bin/python3 bench/dns_during_imports_bench.py [--imports 16] [--domains 20000]
"""
# bench-needs: sandbox

import argparse
import os
import statistics
import sys
import tempfile
import threading
import time
from pathlib import Path

REPO = Path(__file__).resolve().parents[1]
sys.path.insert(0, str(REPO / "tests" / "e2e"))

import support.daemon  # noqa: E402
from support.api_endpoints import answer, answer_addresses, api_daemon, resolve  # noqa: E402
from support.daemon import sleep_app  # noqa: E402
from support.net import in_sandbox  # noqa: E402
from support.upstream import ScriptedUpstream  # noqa: E402


def query_name(number):
    return "dash.load.test" if number % 2 == 0 else f"name{number % 199 + 1}.load.test"


def timed_query(daemon, number):
    sent = time.monotonic()
    reply = resolve(daemon.dns_addr, query_name(number), timeout=5)
    if not answer_addresses(reply):
        raise RuntimeError(f"no answer: {reply}")
    return time.monotonic() - sent


def timed_replace(daemon, stored):
    sent = time.monotonic()
    answer(daemon.api.put("/config", json=stored))
    return time.monotonic() - sent


def percentiles(samples):
    ordered = sorted(samples)
    return statistics.median(ordered) * 1000, ordered[int(len(ordered) * 0.99)] * 1000, ordered[-1] * 1000


def report(what, samples, reference):
    p50, p99, top = percentiles(samples)
    r50, r99, rtop = percentiles(reference)
    print(f"{what}: {len(samples)} queries, p50 {p50:.2f} ms, p99 {p99:.2f} ms, max {top:.1f} ms "
          f"(reference {r50:.2f} / {r99:.2f} / {rtop:.1f} ms; p99 {p99 / r99:.1f}x)")


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--imports", type=int, default=16)
    parser.add_argument("--domains", type=int, default=20_000)
    parser.add_argument("--build-dir", help="the build folder whose tarnwick runs (default: TARNWICK_BINARY)")
    args = parser.parse_args()
    if not in_sandbox():
        sys.exit("refusing to start the daemon in this namespace: run it inside scripts/sandbox")
    if args.build_dir:
        support.daemon.BINARY = str(Path(args.build_dir) / "tarnwick")
    print(f"nproc={os.cpu_count()} imports={args.imports} domains per import={args.domains}")

    upstream = ScriptedUpstream(zone={f"name{i}.load.test": [f"198.51.100.{i}"] for i in range(1, 200)})
    dashboard = {"enabled": True, "domain": "dash.load.test", "addr": "192.0.2.80", "ttl_secs": 60}
    dns = {"dashboard": dashboard, "cache": {"enabled": False}, "request_timeout_ms": 2000}
    try:
        with tempfile.TemporaryDirectory() as folder, \
                api_daemon(Path(folder), [sleep_app("alpha")], upstreams=[upstream.address], dns=dns) as daemon:
            stored = answer(daemon.api.get("/config"))
            reference = [timed_query(daemon, n) for n in range(1000)]
            replace_reference = timed_replace(daemon, stored)

            def run_import(number):
                domains = [f"host-{n}.batch-{number}.load.test" for n in range(args.domains)]
                answer(daemon.api.post("/apps/alpha/domains/import", json={"domains": domains}, timeout=600))

            imports = [threading.Thread(target=run_import, args=(n,)) for n in range(args.imports)]
            started = time.monotonic()
            for thread in imports:
                thread.start()
            during = []
            replace_during = None
            while any(thread.is_alive() for thread in imports):
                if len(during) == 100:
                    replace_during = timed_replace(daemon, stored)
                during.append(timed_query(daemon, len(during)))
            elapsed = time.monotonic() - started
            for thread in imports:
                thread.join()

            print(f"imports took {elapsed:.1f} s")
            report("during imports", during, reference)
            if replace_during is not None:
                print(f"PUT /config during imports {replace_during * 1000:.0f} ms "
                      f"(reference {replace_reference * 1000:.0f} ms)")
    finally:
        upstream.close()


if __name__ == "__main__":
    main()
