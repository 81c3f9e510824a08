"""Health, version, the address search, the route reload, the DNS cache clear, the restart of one app
and the service restart, against the running daemon."""

import pytest

from support.api_endpoints import answer, answer_addresses, api_daemon, refusal, resolve
from support.daemon import app_processes, sleep_app, wait_app_processes


ZONE = {"cached.test": ["198.51.100.20"]}


@pytest.fixture(scope="module")
def apps():
    return [sleep_app("alpha"), sleep_app("beta"), {"name": "oneshot", "command": "true", "restart": "never"}]


@pytest.fixture(scope="module")
def daemon(tmp_path_factory, zone_upstream, apps):
    with api_daemon(tmp_path_factory.mktemp("service"), apps, upstreams=[zone_upstream.address]) as running:
        running.process.wait_for(r"app=oneshot restart policy is never, supervisor done$")
        yield running


def test_health_and_version(daemon):
    for path, body in (("/health", '{"status":"ok"}'), ("/version", '{"version":"0.0.0-dev"}')):
        response = daemon.api.get(path)
        assert (response.status_code, response.headers["content-type"], response.text) == \
            (200, "application/json", body)


def test_search_by_address_over_ips_and_cidrs(daemon):
    api = daemon.api
    answer(api.post("/apps/alpha/rules/ips", json={"items": ["10.1.2.3", "2001:db8::1"]}))
    answer(api.post("/apps/alpha/rules/cidrs", json={"items": ["10.0.0.0/8", "192.168.0.0/16"]}))
    answer(api.post("/apps/beta/rules/cidrs", json={"items": ["0.0.0.0/0", "10.1.2.3/32", "2001:db8::/32"]}))
    try:
        # Stored order is by text: alpha's ips are 10.1.2.3, 2001:db8::1; its cidrs 10.0.0.0/8, 192.168.0.0/16;
        # beta's cidrs 0.0.0.0/0, 10.1.2.3/32, 2001:db8::/32.
        assert api.get("/search/ip", params={"query": "10.1.2.3"}).text == (
            '[{"app":"alpha","index":0,"ip":"10.1.2.3","cidr":null},'
            '{"app":"alpha","index":0,"ip":"10.1.2.3","cidr":"10.0.0.0/8"},'
            '{"app":"beta","index":0,"ip":"10.1.2.3","cidr":"0.0.0.0/0"},'
            '{"app":"beta","index":1,"ip":"10.1.2.3","cidr":"10.1.2.3/32"}]')
        assert answer(api.get("/search/ip?q=192.168.7.7")) == [
            {"app": "alpha", "index": 1, "ip": "192.168.7.7", "cidr": "192.168.0.0/16"},
            {"app": "beta", "index": 0, "ip": "192.168.7.7", "cidr": "0.0.0.0/0"}]
        assert answer(api.get("/search/ip?query=2001:DB8::1")) == [
            {"app": "alpha", "index": 1, "ip": "2001:db8::1", "cidr": None},
            {"app": "beta", "index": 2, "ip": "2001:db8::1", "cidr": "2001:db8::/32"}]
        assert answer(api.get("/search/ip?query=::ffff:10.1.2.3")) == []
        assert answer(api.get("/search/ip?query=2001:db9::1&q=bad")) == []
    finally:
        answer(api.delete("/apps/alpha/rules/ips", json={"items": ["10.1.2.3", "2001:db8::1"]}))
        answer(api.delete("/apps/alpha/rules/cidrs", json={"items": ["10.0.0.0/8", "192.168.0.0/16"]}))
        answer(api.delete("/apps/beta/rules/cidrs", json={"items": ["0.0.0.0/0", "10.1.2.3/32", "2001:db8::/32"]}))


@pytest.mark.parametrize("query,text", [
    ("", "query parameter is required"),
    ("?x=10.0.0.1", "query parameter is required"),
    ("?query=bad&q=10.0.0.1", "invalid ip query: bad"),
    ("?query=&q=10.0.0.1", "invalid ip query: "),
    ("?query=%2010.0.0.1", "invalid ip query:  10.0.0.1"),
    ("?query=10.0.0.1+", "invalid ip query: 10.0.0.1 "),
    ("?query=10.0.0.0/8", "invalid ip query: 10.0.0.0/8"),
    ("?query=a&query=b", "Failed to deserialize query string: duplicate field `query`"),
])
def test_search_refusals(daemon, query, text):
    assert refusal(daemon.api.get("/search/ip" + query), 400) == text


def test_route_reload_answers_the_sets_it_wrote(daemon):
    before = daemon.log_index()
    # oneshot's namespace stays up after its supervisor ended, so three apps get their sets.
    response = daemon.api.post("/nft/reload", data="ignored body")
    assert response.text == '{"route_sets":3}'
    daemon.process.wait_for(r"nft routing rules reloaded route_sets=3$", after=before)


def test_cache_clear_without_redis(daemon, zone_upstream):
    assert answer_addresses(resolve(daemon.dns_addr, "cached.test")) == ["198.51.100.20"]
    assert answer_addresses(resolve(daemon.dns_addr, "cached.test")) == ["198.51.100.20"]
    assert len(zone_upstream.queries("cached.test")) == 1
    before = daemon.log_index()
    assert daemon.api.post("/dns/cache/clear").text == '{"enabled":true,"memory_removed":1,"redis_removed":null}'
    daemon.process.wait_for(r"dns cache cleared memory_removed=1 redis_removed=None$", after=before)
    resolve(daemon.dns_addr, "cached.test")
    assert len(zone_upstream.queries("cached.test")) == 2
    assert daemon.api.post("/dns/cache/clear").text == '{"enabled":true,"memory_removed":1,"redis_removed":null}'


def test_app_restart(daemon, apps):
    api = daemon.api
    assert refusal(api.post("/apps/nobody/restart"), 404) == "app not found: nobody"
    assert refusal(api.post("/apps/ALPHA/restart"), 404) == "app not found: ALPHA"

    old = wait_app_processes(apps[:1])
    before = daemon.log_index()
    response = api.post("/apps/alpha/restart")
    assert response.text == '{"app":"alpha","status":"restart-requested"}'
    daemon.process.wait_for(r"app=alpha restart requested via api$", after=before)
    daemon.process.wait_for(r"^\[\*\] app=alpha spawning in namespace=twns-1 ", after=before)
    new = wait_app_processes(apps[:1])
    assert set(new).isdisjoint(old)
    assert app_processes(apps[1:2])  # beta untouched

    # Its supervisor has ended: the command has nowhere to go.
    before = daemon.log_index()
    assert refusal(api.post("/apps/oneshot/restart"), 500) == "internal server error"
    daemon.process.wait_for(r"api request failed: cannot send restart command to app supervisor", after=before)
