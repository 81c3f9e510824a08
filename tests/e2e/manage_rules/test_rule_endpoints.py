"""The rule endpoints against the running daemon: listing, adding, deleting, changing and importing
one app's rules, and what reaches the mark table when."""

import os
import shutil
import sqlite3
import subprocess

import pytest

from support.api_endpoints import answer, answer_addresses, api_daemon, nft_output_chain, nft_set, refusal, resolve
from support.daemon import sleep_app

# Names the scripted upstream knows; nothing else resolves.
ZONE = {
    "www.imported.test": ["198.51.100.50"],
    "www.direct.test": ["198.51.100.60"],
}


@pytest.fixture(scope="module")
def daemon(tmp_path_factory, zone_upstream):
    apps = [sleep_app("alpha"), sleep_app("beta"), sleep_app("gamma")]
    with api_daemon(tmp_path_factory.mktemp("rules"), apps, upstreams=[zone_upstream.address]) as running:
        yield running


def rules_db(daemon):
    return os.path.realpath(daemon.config_path.with_suffix(".sqlite3"))


def test_listing_echoes_its_bounds_and_searches(daemon):
    api = daemon.api
    empty = api.get("/apps/alpha/rules/ports")
    assert empty.text == '{"app":"alpha","kind":"ports","total":0,"offset":0,"limit":200,"items":[]}'

    added = answer(api.post("/apps/gamma/rules/domains", json={"items": ["Ab.test", "a-c.test", "b.test"]}))
    assert added["added"] == ["ab.test", "*.ab.test", "a-c.test", "*.a-c.test", "b.test", "*.b.test"]
    ids = {row["value"]: row["id"] for row in added["rows"]}

    page = answer(api.get("/apps/gamma/rules/domains", params={"offset": 2, "limit": 2}))
    assert page == {"app": "gamma", "kind": "domains", "total": 6, "offset": 2, "limit": 2,
                    "items": [{"id": ids["*.b.test"], "index": 2, "value": "*.b.test"},
                              {"id": ids["a-c.test"], "index": 3, "value": "a-c.test"}]}
    assert answer(api.get("/apps/gamma/rules/domains?limit=0"))["limit"] == 1
    assert len(answer(api.get("/apps/gamma/rules/domains?limit=0"))["items"]) == 1
    assert answer(api.get("/apps/gamma/rules/domains?limit=5000"))["limit"] == 1000

    def values(query):
        return [item["value"] for item in answer(api.get("/apps/gamma/rules/domains?" + query))["items"]]

    # q wins over query, is trimmed and lower-cased; "_" is a LIKE wildcard; an empty q matches all.
    assert values("q=%20A-C%20&query=b") == ["*.a-c.test", "a-c.test"]
    assert values("query=B.TEST") == ["*.ab.test", "*.b.test", "ab.test", "b.test"]
    assert values("q=a_c") == ["*.a-c.test", "a-c.test"]
    assert len(values("q=")) == 6
    assert answer(api.get("/apps/gamma/rules/domains?q=zzz"))["total"] == 0


REFUSALS = [
    # method, path, request arguments, status, error text
    ("GET", "/apps/alpha/rules/domain", {}, 400, "unknown rule kind: domain"),
    ("GET", "/apps/nobody/rules/domains", {}, 404, "app not found: nobody"),
    ("GET", "/apps/Alpha/rules/domains", {}, 404, "app not found: Alpha"),
    ("GET", "/apps/nobody/rules/domain", {}, 400, "unknown rule kind: domain"),
    ("GET", "/apps/alpha/rules/domains?offset=-1", {}, 400,
     "Failed to deserialize query string: offset: invalid digit found in string"),
    ("GET", "/apps/alpha/rules/domains?q=a&q=b", {}, 400, "Failed to deserialize query string: duplicate field `q`"),
    ("POST", "/apps/nobody/rules/domain", {"data": '{"items":[]}'}, 400,
     "Expected request with `Content-Type: application/json`"),
    ("POST", "/apps/alpha/rules/domains", {"data": '{"items":["a.test"]}', "headers": {"content-type": "text/json"}},
     400, "Expected request with `Content-Type: application/json`"),
    ("POST", "/apps/alpha/rules/domains", {"json": {"items": "x"}}, 400,
     "Failed to deserialize the JSON body into the target type: items: invalid type: string \"x\", "
     "expected a sequence at line 1 column 11"),
    ("POST", "/apps/alpha/rules/domains", {"data": "{", "headers": {"content-type": "application/json"}}, 400,
     "Failed to parse the request body as JSON: EOF while parsing an object at line 1 column 1"),
    ("POST", "/apps/nobody/rules/domains", {"json": {}}, 404, "app not found: nobody"),
    ("DELETE", "/apps/alpha/rules/domains", {}, 400, "Expected request with `Content-Type: application/json`"),
    ("DELETE", "/apps/alpha/rules/cidr", {"json": {}}, 400, "unknown rule kind: cidr"),
    ("PATCH", "/apps/alpha/rules/ips/abc", {"json": {"value": "10.0.0.1"}}, 400,
     "invalid path parameter `id`: invalid digit found in string"),
    ("PATCH", "/apps/alpha/rules/ips/1", {"json": {}}, 400,
     "Failed to deserialize the JSON body into the target type: missing field `value` at line 1 column 1"),
    ("PATCH", "/apps/alpha/rules/ips/1", {"json": ["10.0.0.1", 1]}, 400,
     "Failed to parse the request body as JSON: trailing characters at line 1 column 14"),
    ("PATCH", "/apps/alpha/rules/ipz/1", {"json": {"value": "10.0.0.1"}}, 400, "unknown rule kind: ipz"),
    ("PATCH", "/apps/nobody/rules/ips/1", {"json": {"value": "10.0.0.1"}}, 404, "app not found: nobody"),
    ("POST", "/apps/nobody/domains/import", {"json": {"domains": []}}, 404, "app not found: nobody"),
    ("POST", "/apps/alpha/domains/import", {"json": {}}, 400,
     "Failed to deserialize the JSON body into the target type: missing field `domains` at line 1 column 1"),
    ("POST", "/apps/alpha/domains/import", {"json": {"domains": ["a.test", 5]}}, 400,
     "Failed to deserialize the JSON body into the target type: domains[1]: invalid type: integer `5`, "
     "expected a string at line 1 column 24"),
]


@pytest.mark.parametrize("method,path,kwargs,status,text", REFUSALS, ids=[f"{r[0]} {r[1]}" for r in REFUSALS])
def test_refusals_answer_their_status_and_text(daemon, method, path, kwargs, status, text):
    before = daemon.log_index()
    assert refusal(daemon.api.request(method, path, **kwargs), status) == text
    # A client error writes nothing beyond the two request lines.
    lines = daemon.lines_of_request(method, "/api/v1" + path, before)
    assert len(lines) == 2 and "api request " in lines[0], lines


def test_store_errors_answer_500_and_log_their_chain(daemon):
    api = daemon.api
    before = daemon.log_index()
    assert refusal(api.post("/apps/beta/rules/ips", json={"items": ["10.0.0.1", "300.1.1.1"]}), 500) == \
        "internal server error"
    daemon.process.wait_for(r"api request failed: invalid IP address syntax$", after=before)
    assert answer(api.get("/apps/beta/rules/ips"))["total"] == 0

    assert refusal(api.patch("/apps/beta/rules/ips/987654", json={"value": "10.0.0.1"}), 500) == \
        "internal server error"
    daemon.process.wait_for(r"api request failed: rule not found: id=987654$", after=before)

    taken = answer(api.post("/apps/beta/rules/ports", json={"items": ["tcp/1000", "udp/2000"]}))["rows"]
    assert refusal(api.patch(f"/apps/beta/rules/ports/{taken[0]['id']}", json={"value": "udp/2000"}), 500) == \
        "internal server error"
    daemon.process.wait_for(rf"api request failed: cannot update rule id={taken[0]['id']}: .*UNIQUE", after=before)
    answer(api.delete("/apps/beta/rules/ports", json={"items": ["tcp/1000", "udp/2000"]}))


def test_control_characters_of_a_value_reach_the_log_escaped(daemon):
    before = daemon.log_index()
    assert refusal(daemon.api.post("/apps/beta/rules/cidrs", json={"items": ["\x1b[2J\x07"]}), 500) == \
        "internal server error"
    failure = daemon.process.wait_for(r"api request failed: CIDR must contain prefix length: ", after=before)
    assert daemon.process.lines[failure].endswith(": \\u{1b}[2J\\u{7}"), daemon.process.lines[failure]
    assert "\x1b" not in daemon.process.log() and "\x07" not in daemon.process.log()


def test_rule_changes_are_in_the_sets_when_the_answer_comes(daemon):
    api = daemon.api
    before = daemon.log_index()
    added = answer(api.post("/apps/alpha/rules/ips", json={"items": ["198.51.100.7", "2001:DB8::7", "198.51.100.7"],
                                                           "ids": [1, 2]}))
    assert added["added"] == ["198.51.100.7", "2001:db8::7"] and added["skipped"] == ["198.51.100.7"]
    assert added["total"] == 2 and [row["index"] for row in added["rows"]] == [0, 0]
    assert "198.51.100.7" in nft_set("dst4_1") and "2001:db8::7" in nft_set("dst6_1")
    assert "198.51.100.7" not in nft_set("dst4_2")
    daemon.process.wait_for(r"updated app rules app=alpha kind=ips added=2 skipped=1 total=2$", after=before)

    answer(api.post("/apps/beta/rules/cidrs", json={"items": ["203.0.113.9/24"]}))
    assert "203.0.113.0/24" in nft_set("dst4_2")
    answer(api.post("/apps/beta/rules/ports", json={"items": ["tcp/8443", "any/5000-5010"]}))
    chain = nft_output_chain()
    assert "tcp dport 8443 meta mark set 0x00001002" in chain
    assert "udp dport 5000-5010 meta mark set 0x00001002" in chain

    ids = {row["value"]: row["id"] for row in added["rows"]}
    changed = answer(api.patch(f"/apps/alpha/rules/ips/{ids['198.51.100.7']}", json={"value": "198.51.100.8"}))
    assert changed == {"app": "alpha", "kind": "ips",
                       "row": {"id": ids["198.51.100.7"], "index": 0, "value": "198.51.100.8"}, "total": 2}
    assert "198.51.100.8" in nft_set("dst4_1") and "198.51.100.7" not in nft_set("dst4_1")
    daemon.process.wait_for(rf"updated app rule app=alpha kind=ips id={ids['198.51.100.7']} total=2$", after=before)

    # Ids decide alone; an unknown id and one of another app are skipped.
    beta_rule = answer(api.get("/apps/beta/rules/cidrs"))["items"][0]["id"]
    deleted = answer(api.delete("/apps/alpha/rules/ips",
                                json={"items": ["2001:db8::7"], "ids": [ids["198.51.100.7"], 999999, beta_rule]}))
    assert deleted["added"] == ["198.51.100.8"]
    assert deleted["skipped"] == ["999999", str(beta_rule)]
    assert deleted["rows"] == [{"id": ids["198.51.100.7"], "index": 0, "value": "198.51.100.8"}]
    assert deleted["total"] == 1
    assert "198.51.100.8" not in nft_set("dst4_1") and "2001:db8::7" in nft_set("dst6_1")
    daemon.process.wait_for(r"deleted app rules app=alpha kind=ips deleted=1 skipped=2 total=1$", after=before)

    by_value = answer(api.delete("/apps/alpha/rules/ips", json={"items": ["2001:db8::7", "10.9.9.9"]}))
    assert by_value["added"] == ["2001:db8::7"] and by_value["skipped"] == ["10.9.9.9"]
    assert by_value["rows"] == [{"id": 0, "index": 0, "value": "2001:db8::7"}] and by_value["total"] == 0
    assert nft_set("dst6_1") == []

    # With both lists empty nothing is deleted, but the reload and the record still come.
    nothing = answer(api.delete("/apps/beta/rules/cidrs", json={}))
    assert nothing == {"app": "beta", "kind": "cidrs", "added": [], "skipped": [], "rows": [], "total": 1}
    daemon.process.wait_for(r"deleted app rules app=beta kind=cidrs deleted=0 skipped=0 total=1$", after=before)
    answer(api.delete("/apps/beta/rules/cidrs", json={"items": ["203.0.113.0/24"]}))
    answer(api.delete("/apps/beta/rules/ports", json={"items": ["tcp/8443", "any/5000-5010"]}))
    assert "dport" not in nft_output_chain()


def test_an_import_waits_for_the_next_reload(daemon, zone_upstream):
    api = daemon.api
    before = daemon.log_index()
    imported = api.post("/apps/alpha/domains/import", json={"domains": ["Imported.test", "other.test"]})
    assert answer(imported) == {"app": "alpha", "added": ["imported.test", "*.imported.test", "other.test",
                                                          "*.other.test"], "skipped": [], "total_domains": 4}
    daemon.process.wait_for(
        rf"imported domains app=alpha added=4 skipped=0 config={daemon.config_path.resolve()}$", after=before)
    again = answer(api.post("/apps/alpha/domains/import", json={"domains": ["other.test"]}))
    assert again == {"app": "alpha", "added": [], "skipped": ["other.test", "*.other.test"], "total_domains": 4}

    # Resolved, but the routing state does not know the import yet.
    assert answer_addresses(resolve(daemon.dns_addr, "www.imported.test")) == ["198.51.100.50"]
    assert "198.51.100.50" not in nft_set("dst4_1")

    assert api.post("/nft/reload").text == '{"route_sets":3}'
    # The same name again (now from the cache) enters alpha's set before its answer.
    assert answer_addresses(resolve(daemon.dns_addr, "www.imported.test")) == ["198.51.100.50"]
    assert "198.51.100.50" in nft_set("dst4_1")
    assert len(zone_upstream.queries("www.imported.test")) == 1

    # An addition through the rules route reloads at once.
    answer(api.post("/apps/beta/rules/domains", json={"items": ["direct.test"]}))
    assert answer_addresses(resolve(daemon.dns_addr, "www.direct.test")) == ["198.51.100.60"]
    assert "198.51.100.60" in nft_set("dst4_2")
    answer(api.delete("/apps/alpha/rules/domains", json={"items": ["imported.test", "other.test"]}))
    answer(api.delete("/apps/beta/rules/domains", json={"items": ["direct.test"]}))


def test_a_stored_rule_that_cannot_be_read_fails_the_reload(daemon):
    api = daemon.api
    with sqlite3.connect(rules_db(daemon)) as db:
        db.execute("INSERT INTO app_rules(app, kind, value) VALUES ('gamma', 'ips', 'not-an-ip')")
    try:
        before = daemon.log_index()
        for method, path, kwargs in (("POST", "/nft/reload", {}), ("GET", "/search/ip?query=10.0.0.1", {}),
                                     ("POST", "/apps/alpha/rules/domains", {"json": {"items": ["x.test"]}})):
            assert refusal(api.request(method, path, **kwargs), 500) == "internal server error"
        chain = r"^\[E\] api request failed: cannot parse stored IP rules for app=gamma: invalid IP address syntax$"
        after = before
        for _ in range(3):
            after = daemon.process.wait_for(chain, after=after) + 1
        # The rule added before the failed reload stays stored.
        assert answer(api.get("/apps/alpha/rules/domains?q=x.test"))["total"] == 2
    finally:
        with sqlite3.connect(rules_db(daemon)) as db:
            db.execute("DELETE FROM app_rules WHERE value = 'not-an-ip'")
        answer(api.delete("/apps/alpha/rules/domains", json={"items": ["x.test"]}))


def test_a_reload_that_nft_refuses_answers_500(daemon, tmp_path):
    api = daemon.api
    # Within this sandbox's own mount namespace, nft is swapped for a program that always fails.
    failing = tmp_path / "nft"
    failing.write_text("#!/bin/sh\ncat >/dev/null\necho 'Error: refused by the test' >&2\nexit 1\n")
    failing.chmod(0o755)
    nft = shutil.which("nft")
    subprocess.run(["mount", "--bind", str(failing), nft], check=True)
    try:
        before = daemon.log_index()
        added = api.post("/apps/alpha/rules/ips", json={"items": ["198.51.100.99"]})
        assert refusal(added, 500) == "internal server error"
        assert refusal(api.post("/nft/reload"), 500) == "internal server error"
        failure = (r"^\[E\] api request failed: cannot reload nft routes: cannot reload nft routing rules: "
                   r".*refused by the test")
        daemon.process.wait_for(failure, after=daemon.process.wait_for(failure, after=before) + 1)
    finally:
        subprocess.run(["umount", nft], check=True)
    # The addition stayed stored and reaches the table with the next reload.
    assert "198.51.100.99" not in nft_set("dst4_1")
    assert answer(api.post("/nft/reload")) == {"route_sets": 3}
    assert "198.51.100.99" in nft_set("dst4_1")
    answer(api.delete("/apps/alpha/rules/ips", json={"items": ["198.51.100.99"]}))
