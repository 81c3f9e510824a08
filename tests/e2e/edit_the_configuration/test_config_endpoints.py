"""Reading and replacing the configuration over the API against the running daemon: the refusals,
the file rewritten whole, the rules moved into the database, the running apps' new settings, and what
waits for the next route reload or the next start."""

import json
import os
import subprocess
import threading

import pytest
import requests
import yaml

from support.api_endpoints import answer, answer_addresses, api_daemon, nft_set, refusal, resolve
from support.daemon import app_marker, app_processes, free_port, sleep_app, wait_app_processes
from support.upstream import ScriptedUpstream

TOP_KEYS = ["apps", "restart_backoff_secs", "gateway", "whitelist", "dns", "api"]
APP_KEYS = ["name", "command", "args", "domains", "ips", "cidrs", "ports", "restart"]


def file_state(path):
    """What a refused replacement must not touch: the bytes and the inode."""
    return path.read_bytes(), os.stat(path).st_ino


def body_for(stored, apps):
    """The stored configuration with other apps: what a client that read it first would send."""
    return dict(stored, apps=apps)


@pytest.fixture(scope="module")
def daemon(tmp_path_factory):
    apps = [sleep_app("alpha"), sleep_app("beta", domains=["start.test"], ips=["198.51.100.1"])]
    with api_daemon(tmp_path_factory.mktemp("config"), apps) as running:
        yield running


def test_get_answers_the_stored_configuration(daemon):
    response = daemon.api.get("/config")
    stored = answer(response)
    assert list(stored) == TOP_KEYS
    assert [app["name"] for app in stored["apps"]] == ["alpha", "beta"]
    assert all(list(app) == APP_KEYS for app in stored["apps"])
    # The rules of the file moved into the database at start-up; the stored lists are empty.
    beta = stored["apps"][1]
    assert (beta["domains"], beta["ips"], beta["cidrs"], beta["ports"]) == ([], [], [], [])
    assert answer(daemon.api.get("/apps/beta/rules/domains"))["total"] == 2
    assert list(stored["dns"]) == ["bind", "upstreams", "request_timeout_ms", "cache", "dashboard"]
    assert stored["dns"]["bind"] == daemon.dns_bind and stored["api"]["bind"] == daemon.api.bind
    assert stored["gateway"] == {"enabled": False, "lan_ifaces": [], "wan_iface": None}
    assert " " not in response.text.replace("sleep ", "")


def refusal_cases():
    app = {"name": "a", "command": "x"}
    return [
        # body text, error text
        ("{}", "config must contain at least one app"),
        ('{"apps": [{"name": "a"}]}',
         "Failed to deserialize the JSON body into the target type: apps[0]: missing field `command` at line 1 "
         "column 11"),
        ('{"apps": [{"command": "x"}]}',
         "Failed to deserialize the JSON body into the target type: apps[0]: missing field `name` at line 1 column 11"),
        (json.dumps({"apps": [dict(app, restart="sometimes")]}),
         "Failed to deserialize the JSON body into the target type: apps[0].restart: unknown variant `sometimes`, "
         "expected `always` or `never` at line 1 column 52"),
        ('{"apps": [], "apps": []}',
         "Failed to deserialize the JSON body into the target type: duplicate field `apps` at line 1 column 14"),
        (json.dumps({"apps": [app], "dns": {"dashboard": {"ttl_secs": 4294967296}}}),
         "Failed to deserialize the JSON body into the target type: dns.dashboard.ttl_secs: invalid value: "
         "integer `4294967296`, expected u32 at line 1 column 77"),
        (json.dumps({"apps": [app], "whitelist": {"cidrs": ["10.0.0.0/8", "10.0.0.0/33"]}}),
         "Failed to deserialize the JSON body into the target type: whitelist.cidrs[1]: IPv4 CIDR prefix must be "
         "<= 32: 10.0.0.0/33 at line 1 column 81"),
        (json.dumps({"apps": [app], "restart_backoff_secs": -1}),
         "Failed to deserialize the JSON body into the target type: restart_backoff_secs: invalid value: integer "
         "`-1`, expected u64 at line 1 column 67"),
        (json.dumps({"apps": [app, app]}), "duplicate app name: a"),
        ('{"apps": [', "Failed to parse the request body as JSON: apps: EOF while parsing a list at line 1 column 10"),
    ]


@pytest.mark.parametrize("body,text", refusal_cases(), ids=[case[1][:60] for case in refusal_cases()])
def test_refused_replacements_change_nothing(daemon, body, text):
    before = file_state(daemon.config_path)
    stored = daemon.api.get("/config").text
    response = daemon.api.put("/config", data=body, headers={"content-type": "application/json"})
    assert refusal(response, 400) == text
    assert file_state(daemon.config_path) == before
    assert daemon.api.get("/config").text == stored


def test_a_body_must_be_declared_json(daemon):
    response = daemon.api.put("/config", data="{}", headers={"content-type": "text/plain"})
    assert refusal(response, 400) == "Expected request with `Content-Type: application/json`"
    assert refusal(daemon.api.post("/config", json={}), 405) == "method not allowed"


def test_replacement_rewrites_the_file_moves_rules_and_updates_running_apps(daemon):
    api = daemon.api
    path = daemon.config_path
    stored = answer(api.get("/config"))
    old_alpha = wait_app_processes([sleep_app_of(stored["apps"][0])])
    inode = os.stat(path).st_ino
    listing = sorted(os.listdir(path.parent))

    marker = app_marker()
    alpha = dict(stored["apps"][0], args=[marker], index=7)  # an index in the body is ignored
    beta = dict(stored["apps"][1], domains=["Moved.test"], ports=["tcp/8080"])
    newcomer = {"name": "delta", "command": "sleep", "args": [app_marker()]}
    before = daemon.log_index()
    response = api.put("/config", json=body_for(stored, [alpha, beta, newcomer]))
    replaced = answer(response)

    assert [app["name"] for app in replaced["apps"]] == ["alpha", "beta", "delta"]
    assert replaced["apps"][0]["args"] == [marker] and "index" not in replaced["apps"][0]
    assert replaced["apps"][1]["domains"] == [] and replaced["apps"][1]["ports"] == []
    assert api.get("/config").text == response.text
    daemon.process.wait_for(rf"config synchronized to {path.resolve()}$", after=before)

    # The file was replaced whole (a new inode, nothing left beside it) and holds what is stored.
    assert os.stat(path).st_ino != inode
    assert sorted(os.listdir(path.parent)) == listing
    on_disk = yaml.safe_load(path.read_text())
    assert [app["name"] for app in on_disk["apps"]] == ["alpha", "beta", "delta"]
    assert on_disk["apps"][0]["args"] == [marker] and on_disk["apps"][1]["domains"] == []
    assert on_disk["dns"]["bind"] == daemon.dns_bind

    # The body's rules went into the database, beside those already stored.
    domains = [item["value"] for item in answer(api.get("/apps/beta/rules/domains"))["items"]]
    assert domains == ["*.moved.test", "*.start.test", "moved.test", "start.test"]
    assert answer(api.get("/apps/beta/rules/ports"))["items"][0]["value"] == "tcp/8080"

    # A new app is stored but has no supervisor; the running alpha keeps its process until restarted.
    assert refusal(api.post("/apps/delta/restart"), 409) == "app is not running: delta"
    assert app_processes([sleep_app_of(stored["apps"][0])]) == old_alpha
    answer(api.post("/apps/alpha/restart"))
    wait_app_processes([sleep_app_of(replaced["apps"][0])])
    assert not app_processes([sleep_app_of(stored["apps"][0])])


def sleep_app_of(app):
    return {"name": app["name"], "command": app["command"], "args": app["args"]}


def test_concurrent_replacements_leave_each_app_with_the_stored_settings(daemon):
    api = daemon.api
    stored = answer(api.get("/config"))
    markers = [app_marker() for _ in range(8)]
    statuses = []

    def replace(marker):
        alpha = dict(stored["apps"][0], args=[marker])
        statuses.append(api.request("PUT", "/config", json=body_for(stored, [alpha, *stored["apps"][1:]]),
                                    headers={"connection": "close"}).status_code)

    threads = [threading.Thread(target=replace, args=(marker,)) for marker in markers]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join()
    assert statuses == [200] * len(markers)

    last = answer(api.get("/config"))["apps"][0]
    assert last["args"][0] in markers
    # Restarting shows what the supervisor holds: the settings that were stored last.
    answer(api.post("/apps/alpha/restart"))
    wait_app_processes([sleep_app_of(last)])


def test_a_replacement_leaves_routing_dns_and_api_to_later(tmp_path, upstream):
    upstream.zone = {"later.test": ["198.51.100.1"]}
    other = ScriptedUpstream(zone={"later.test": ["198.51.100.2"]})
    apps = [sleep_app("alpha", ips=["203.0.113.1"]), sleep_app("beta", ips=["203.0.113.2"])]
    try:
        with api_daemon(tmp_path, apps, upstreams=[upstream.address]) as daemon:
            api = daemon.api
            stored = answer(api.get("/config"))
            beta = wait_app_processes([sleep_app_of(stored["apps"][1])])
            new_bind = f"127.0.0.1:{free_port()}"
            body = dict(stored, apps=stored["apps"][:1], whitelist=dict(stored["whitelist"], ips=["203.0.113.77"]),
                        dns=dict(stored["dns"], upstreams=[other.address]), api={"bind": new_bind})
            answer(api.put("/config", json=body))

            # Stored and answered at once: beta's routes are gone, its process and sets are not.
            assert refusal(api.get("/apps/beta/rules/ips"), 404) == "app not found: beta"
            assert app_processes([sleep_app_of(stored["apps"][1])]) == beta
            assert nft_set("whitelist4") == [] and nft_set("dst4_2") == ["203.0.113.2"]
            # The forwarder and the API keep the settings they started with.
            assert answer_addresses(resolve(daemon.dns_addr, "later.test")) == ["198.51.100.1"]
            assert not other.queries()
            with pytest.raises(requests.ConnectionError):
                requests.get(f"http://{new_bind}/api/v1/health", timeout=5)

            # The next reload writes the stored whitelist and apps.
            assert answer(api.post("/nft/reload")) == {"route_sets": 1}
            assert nft_set("whitelist4") == ["203.0.113.77"] and nft_set("dst4_1") == ["203.0.113.1"]
            assert "dst4_2" not in subprocess.run(["nft", "list", "table", "inet", "tarnwick"], check=True,
                                                  capture_output=True, text=True).stdout
            assert app_processes([sleep_app_of(stored["apps"][1])]) == beta
    finally:
        other.close()
