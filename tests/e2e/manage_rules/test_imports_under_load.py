"""Large imports do not hold up DNS: while 16 imports of 20,000 domains each run at once, queries are
still answered, the dashboard's locally and the others through the upstream; the configuration can
still be read and replaced meanwhile."""

import threading
import time

from support.api_endpoints import answer, answer_addresses, api_daemon, resolve
from support.daemon import sleep_app

IMPORTS = 16
DOMAINS_PER_IMPORT = 20_000
# Queries sent while the imports run; the configuration is replaced after this many. How quickly
# they are answered is bench/dns_during_imports_bench.py's figure.
REPLACE_AFTER = 100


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
        for thread in imports:
            thread.start()

        stored = answer(daemon.api.get("/config"))
        replaced_during_imports = False
        queries = 0
        while any(thread.is_alive() for thread in imports):
            if queries == REPLACE_AFTER:
                answer(daemon.api.put("/config", json=stored))
                replaced_during_imports = any(thread.is_alive() for thread in imports)
            name = "dash.load.test" if queries % 2 == 0 else f"name{queries % 199 + 1}.load.test"
            reply = resolve(daemon.dns_addr, name, timeout=5)
            assert answer_addresses(reply), reply
            queries += 1
            time.sleep(0.01)  # a pace for the queries, not a wait for anything
        for thread in imports:
            thread.join()

        assert sorted(results) == list(range(IMPORTS))
        for response in results.values():
            assert answer(response)["added"][:2] and len(answer(response)["added"]) == 2 * DOMAINS_PER_IMPORT
        assert answer(daemon.api.get("/apps/alpha/rules/domains?limit=1"))["total"] == \
            2 * IMPORTS * DOMAINS_PER_IMPORT
        # Every query sent while the imports ran was answered, and the configuration was replaced
        # before they ended: neither waited for the imports.
        assert queries > REPLACE_AFTER, queries
        assert replaced_during_imports
