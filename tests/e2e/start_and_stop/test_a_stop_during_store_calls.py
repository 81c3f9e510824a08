"""A stop while rules-store calls would run on for long: at the API drain's end the store is stopped,
so SIGINT ends the daemon within its bound with status 0 and the host as it was. The requests answer
500, and what their statements stored before the stop stays in the database."""

import contextlib
import re
import sqlite3
import threading
import time

import pytest
import requests

from support.api_endpoints import Api, answer, refusal
from support.daemon import assert_host_unchanged, free_port, host_snapshot, sleep_app, start_daemon, write_config

# From SIGINT to the exit: the API's drain (5 s) and the time the stopped calls get to answer (1 s),
# with room for the rest of the stop.
STOP_BOUND = 10
DOMAINS = 50_000
ADDITIONS = 4


def domains(tag):
    return [f"d{n}.{tag}.test" for n in range(DOMAINS)]


def normalized(names):
    """The rows an addition of `names` stores, in their order: each name, then its wildcard."""
    return [form for name in names for form in (name, f"*.{name}")]


def stored_domains(db, app):
    with contextlib.closing(sqlite3.connect(db)) as conn:
        return [value for (value,) in conn.execute(
            "SELECT value FROM app_rules WHERE app = ? AND kind = 'domains' ORDER BY id", (app,))]


def one_app(tmp_path):
    api_bind = f"127.0.0.1:{free_port()}"
    config = write_config(tmp_path / "apps.yaml", [sleep_app("shop")], api_bind=api_bind)
    return config, config.with_suffix(".sqlite3"), Api(api_bind)


def wait_for_requests(daemon, method, path, count):
    at = -1
    for _ in range(count):
        at = daemon.wait_for(rf"api request client=\S+ method={method} path={re.escape(path)}$", after=at + 1)


def interrupt_and_time(daemon):
    stopping = time.monotonic()
    daemon.interrupt()
    status = daemon.wait_exit()
    return status, time.monotonic() - stopping


def in_background(send):
    """Runs `send` on a thread; the result holds its response or the exception it raised."""
    result = {}

    def run():
        try:
            result["response"] = send()
        except requests.RequestException as error:
            result["error"] = error

    thread = threading.Thread(target=run)
    thread.start()
    return thread, result


def test_sigint_while_another_process_holds_the_rules_database_lock(tmp_path):
    config, db, api = one_app(tmp_path)
    before = host_snapshot()
    with start_daemon(config) as daemon:
        daemon.wait_started(["shop"])
        answer(api.post("/apps/shop/rules/domains", json={"items": ["kept.test"]}))
        # An administrator's own connection, holding the write lock until the daemon has gone.
        holder = sqlite3.connect(db, isolation_level=None)
        holder.execute("BEGIN EXCLUSIVE")
        try:
            # Each waits for the lock up to the busy time-out of 5 s, one after the other: 20 s in all.
            additions = [in_background(lambda n=n: requests.post(f"{api.base}/apps/shop/rules/domains",
                                                                  json={"items": [f"blocked{n}.test"]}, timeout=60))
                         for n in range(ADDITIONS)]
            wait_for_requests(daemon, "POST", "/api/v1/apps/shop/rules/domains", ADDITIONS + 1)
            status, took = interrupt_and_time(daemon)
            for thread, _ in additions:
                thread.join()
            print(f"stop with {ADDITIONS} additions waiting on the lock took {took:.2f} s")
            assert status == 0, daemon.log()
            assert took < STOP_BOUND, daemon.log()
            assert_host_unchanged(before, host_snapshot())
        finally:
            holder.execute("ROLLBACK")
            holder.close()
        messages = daemon.messages()

    for _, result in additions:
        assert "response" in result, result
        assert refusal(result["response"], 500) == "internal server error"
    failures = [m for m in messages if m.startswith("api request failed: ")]
    assert len(failures) == ADDITIONS, failures
    assert set(failures) <= {"api request failed: database is locked", "api request failed: interrupted"}, failures
    # Those still waiting for the store's connection at the stop failed at once.
    assert "api request failed: interrupted" in failures, failures
    assert stored_domains(db, "shop") == ["kept.test", "*.kept.test"]


@pytest.fixture(scope="module")
def import_alone(tmp_path_factory):
    """How long a 50,000-domain import takes when nothing stops it, measured in this run."""
    config, db, api = one_app(tmp_path_factory.mktemp("alone"))
    with start_daemon(config) as daemon:
        daemon.wait_started(["shop"])
        started = time.monotonic()
        imported = answer(api.post("/apps/shop/domains/import", json={"domains": domains("whole")}, timeout=600))
        took = time.monotonic() - started
        assert daemon.stop() == 0, daemon.log()
    assert imported["total_domains"] == 2 * DOMAINS
    print(f"a {DOMAINS}-domain import alone took {took:.1f} s")
    return took


def send_import(api, names):
    return requests.post(f"{api.base}/apps/shop/domains/import", json={"domains": names}, timeout=60)


def send_config_with_rules(api, names):
    """A PUT /config that moves `names` into the rules store before it saves the file."""
    config = answer(api.get("/config"))
    config["apps"][0]["domains"] = names
    return requests.put(f"{api.base}/config", json=config, timeout=60)


ROUTES = {
    "import": (send_import, "POST", "/api/v1/apps/shop/domains/import"),
    "config": (send_config_with_rules, "PUT", "/api/v1/config"),
}


@pytest.mark.parametrize("route", sorted(ROUTES))
def test_sigint_one_second_into_a_long_addition(tmp_path, import_alone, route):
    send, method, path = ROUTES[route]
    config, db, api = one_app(tmp_path)
    config_text = config.read_bytes()
    before = host_snapshot()
    with start_daemon(config) as daemon:
        daemon.wait_started(["shop"])
        answer(api.post("/apps/shop/rules/domains", json={"items": ["kept.test"]}))
        thread, result = in_background(lambda: send(api, domains("cut")))
        wait_for_requests(daemon, method, path, 1)
        time.sleep(1)  # into the addition, not a wait for anything
        status, took = interrupt_and_time(daemon)
        thread.join()
    assert import_alone > STOP_BOUND
    assert status == 0, daemon.log()
    assert took < STOP_BOUND, daemon.log()
    assert "response" in result, result
    assert refusal(result["response"], 500) == "internal server error"
    assert_host_unchanged(before, host_snapshot())
    # The file was not saved: the configuration replaced by the interrupted PUT is the old one.
    assert config.read_bytes() == config_text

    # What the addition's statements committed before the stop stays, in its order, and nothing after.
    stored = stored_domains(db, "shop")
    assert stored[:2] == ["kept.test", "*.kept.test"]
    cut = stored[2:]
    wanted = normalized(domains("cut"))
    print(f"stop 1 s into the {route} addition took {took:.2f} s (the import alone {import_alone:.1f} s); "
          f"{len(cut)} of its {len(wanted)} rows were stored")
    assert 0 < len(cut) < len(wanted)
    assert cut == wanted[:len(cut)]

    # The next start keeps them: the file's lists are empty, so it moves nothing, and hydrates them.
    with start_daemon(config) as daemon:
        daemon.wait_started(["shop"])
        listed = answer(Api(api.bind).get("/apps/shop/rules/domains?limit=1"))
        assert listed["total"] == len(stored)
        assert daemon.stop() == 0, daemon.log()
        assert not any("legacy yaml rules migrated" in m for m in daemon.messages())
    assert config.read_bytes() == config_text
