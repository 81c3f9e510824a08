"""Large imports do not hold up DNS: while 16 imports of 20,000 domains each run at once, queries are
still answered, the dashboard's locally and the others through the upstream; the configuration can
still be read and replaced meanwhile."""

import threading
import time

from support.api_endpoints import answer, answer_addresses, api_daemon, resolve
from support.daemon import sleep_app

IMPORTS = 16
DOMAINS_PER_IMPORT = 20_000
# Far below the DNS time limit of the test configuration's neighbours; a query that waits for the
# rules store would take seconds.
MAX_QUERY_SECONDS = 1.0


def test_dns_answers_while_imports_run(tmp_path, upstream):
    upstream.zone = {f"name{i}.load.test": [f"198.51.100.{i}"] for i in range(1, 200)}
    dashboard = {"enabled": True, "domain": "dash.load.test", "addr": "192.0.2.80", "ttl_secs": 60}
    dns = {"dashboard": dashboard, "cache": {"enabled": False}, "request_timeout_ms": 2000}
    with api_daemon(tmp_path, [sleep_app("alpha")], upstreams=[upstream.address], dns=dns) as daemon:
        results = {}

        def run_import(number):
            domains = [f"host-{n}.batch-{number}.load.test" for n in range(DOMAINS_PER_IMPORT)]
            results[number] = daemon.api.post("/apps/alpha/domains/import", json={"domains": domains},
                                              timeout=600)

        imports = [threading.Thread(target=run_import, args=(n,)) for n in range(IMPORTS)]
        started = time.monotonic()
        for thread in imports:
            thread.start()

        stored = answer(daemon.api.get("/config"))
        latencies = []
        replaced_in = None
        queries = 0
        while any(thread.is_alive() for thread in imports):
            if queries == 100:
                sent = time.monotonic()
                answer(daemon.api.put("/config", json=stored))
                replaced_in = time.monotonic() - sent
            name = "dash.load.test" if queries % 2 == 0 else f"name{queries % 199 + 1}.load.test"
            sent = time.monotonic()
            reply = resolve(daemon.dns_addr, name, timeout=5)
            latencies.append(time.monotonic() - sent)
            assert answer_addresses(reply), reply
            queries += 1
            time.sleep(0.01)
        elapsed = time.monotonic() - started
        for thread in imports:
            thread.join()

        assert sorted(results) == list(range(IMPORTS))
        for response in results.values():
            assert answer(response)["added"][:2] and len(answer(response)["added"]) == 2 * DOMAINS_PER_IMPORT
        assert answer(daemon.api.get("/apps/alpha/rules/domains?limit=1"))["total"] == \
            2 * IMPORTS * DOMAINS_PER_IMPORT
        # Queries kept coming the whole time, each answered quickly.
        assert queries >= elapsed * 10, (queries, elapsed)
        assert max(latencies) < MAX_QUERY_SECONDS, (max(latencies), elapsed)
        # A replacement without rules needs no turn of the rules store.
        assert replaced_in is not None and replaced_in < MAX_QUERY_SECONDS, replaced_in
        print(f"{queries} queries during {elapsed:.1f} s of imports; max {max(latencies) * 1000:.0f} ms; "
              f"configuration replaced in {replaced_in * 1000:.0f} ms")
