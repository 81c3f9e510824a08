"""Hosts resolve names through the running daemon: the administrator points a host's resolver at it
and expects the upstream's answers back, the addresses of ruled names in the apps' sets before the
answer arrives, repeated names answered from the cache (in memory, and from Redis after a restart),
fail-over between upstreams, and the dashboard name answered locally.

Clients are dnspython messages over raw sockets (their source address is known, so the daemon's
response line can be matched exactly) and the real dig."""

import itertools
import os
import re
import shutil
import socket

import dns.message
import dns.rcode
import dns.rdataclass
import dns.rdatatype
import dns.rrset
import pytest

from support import dns_client
from support.api_endpoints import Api, answer, answer_addresses, nft_set, redis_keys, sandbox_uplink
from support.daemon import BINARY, DaemonProcess, free_port, sleep_app, start_daemon, write_config
from support.upstream import Reply, ScriptedUpstream, answer_from_zone

TRANSPORTS = ("udp", "tcp")
TIMEOUT_MS = 500
# Every set the two apps and the whitelist have in the mark table.
SETS = ("dst4_1", "dst6_1", "dst4_2", "dst6_2", "whitelist4", "whitelist6")
DASHBOARD = {"enabled": True, "domain": "Router.Home.", "addr": "192.0.2.80", "ttl_secs": 45}

_numbers = itertools.count(1)


def unique(label, zone="shop.test"):
    """A name no other test asks for."""
    return f"{label}{next(_numbers)}.{zone}"


def fresh_addresses():
    """An IPv4 and an IPv6 address no other test's answer carries."""
    number = next(_numbers)
    assert number < 250
    return f"198.51.100.{number}", f"2001:db8:5::{number:x}"


def set_contents():
    return {name: nft_set(name) for name in SETS}


def record(text):
    """A pattern for one whole log record with exactly `text`."""
    return r"^\[[EW*DT]\] " + re.escape(text) + "$"


def response_pattern(proto, name, rdtype, code, cache_hit, a="-", aaaa="-", scheduled=False, client=None):
    """The daemon's response line; any client address when `client` is None (dig picks its own)."""
    flags = (f" name={name} type={rdtype} code={code} cache_hit={str(cache_hit).lower()} a_records={a} "
             f"aaaa_records={aaaa} route_update_scheduled={str(scheduled).lower()}")
    peer = re.escape(client) if client is not None else r"127\.0\.0\.1:\d+"
    return r"^\[\*\] " + re.escape(f"dns response proto={proto} client=") + peer + re.escape(flags) + "$"


def silent(query, transport):
    # Holds a TCP connection open well past the daemon's time limit; a datagram simply gets nothing.
    return Reply(None, delay=10 * TIMEOUT_MS / 1000)


def refused(query, transport):
    response = dns.message.make_response(query)
    response.set_rcode(dns.rcode.REFUSED)
    return Reply(response)


def answer_to_another_question(change, address):
    """An upstream script answering with the query's id but its question changed as `change` says
    ("name", "type", "class"; "case" only changes the letter case), carrying `address`."""
    def script(query, transport):
        question = query.question[0]
        name, rdtype, rdclass = question.name.to_text(), question.rdtype, question.rdclass
        if change == "name":
            name = "other.invalid."
        elif change == "type":
            rdtype = dns.rdatatype.AAAA
        elif change == "class":
            rdclass = dns.rdataclass.CH
        elif change == "case":
            name = name.upper()
        other = dns.message.make_query(name, rdtype, rdclass)
        other.id = query.id
        response = dns.message.make_response(other)
        response.answer.append(dns.rrset.from_text(name, 300, "IN", "A", address))
        return Reply(response)
    return script


class Behaviour:
    """An upstream script that treats some names its own way and answers the rest from the zone."""

    def __init__(self):
        self.by_name = {}

    def __call__(self, query, transport):
        if not query.question:
            return None
        script = self.by_name.get(query.question[0].name.to_text().rstrip(".").lower())
        return script(query, transport) if script else None


class Resolver:
    """The running daemon as a host's resolver: its DNS address, API, log and two upstreams."""

    def __init__(self, process, dns_bind, api_bind, primary, secondary):
        self.process = process
        host, port = dns_bind.rsplit(":", 1)
        self.host, self.port = host, int(port)
        self.api = Api(api_bind) if api_bind else None
        self.primary = primary
        self.secondary = secondary

    def mark(self):
        return len(self.process.lines)

    def wait(self, pattern, after):
        return self.process.wait_for(pattern, timeout=10, after=after)

    def ask(self, transport, name, rdtype="A"):
        """One query; the answer after checking that it carries the query's id."""
        query = dns.message.make_query(name, rdtype)
        exchange = dns_client.ask(self, transport, query)
        reply = exchange.message
        assert reply is not None, f"no answer over {transport} for {name}"
        assert reply.id == query.id
        return query, reply, exchange.client


def lookup(resolver, client, name, rdtype):
    """The addresses `client` gets for `name`, and the client address the daemon logs (None for dig)."""
    if client.startswith("dig"):
        return sorted(dns_client.dig(resolver, name, rdtype, *(["+tcp"] if client == "dig+tcp" else []))), None
    _, reply, peer = resolver.ask(client, name, rdtype)
    assert reply.rcode() == dns.rcode.NOERROR
    return answer_addresses(reply), peer


def proto_of(client):
    return "tcp" if client in ("tcp", "dig+tcp") else "udp"


@pytest.fixture(scope="class")
def resolver(tmp_path_factory):
    """One daemon for the class: app "shop" with the domain rule *.shop.test from the configuration,
    app "media" without rules, the whitelist domain pay.shop.test, the dashboard name with an
    address, and two upstreams tried in order."""
    primary, secondary = ScriptedUpstream(), ScriptedUpstream()
    primary.script, secondary.script = Behaviour(), Behaviour()
    api_bind = f"127.0.0.1:{free_port()}"
    dns_bind = f"127.0.0.1:{free_port()}"
    config = write_config(
        tmp_path_factory.mktemp("resolver") / "apps.yaml",
        [sleep_app("shop", domains=["*.shop.test"]), sleep_app("media")],
        api_bind=api_bind, dns_bind=dns_bind, upstreams=[primary.address, secondary.address],
        whitelist={"domains": ["pay.shop.test"]},
        dns={"request_timeout_ms": TIMEOUT_MS, "cache": {"enabled": True, "ttl_secs": 300}, "dashboard": DASHBOARD})
    try:
        with start_daemon(config, "-v") as process:
            process.wait_started(["shop", "media"])
            yield Resolver(process, dns_bind, api_bind, primary, secondary)
            assert process.stop() == 0, process.log()
    finally:
        primary.close()
        secondary.close()


class TestHostsResolveThroughTheDaemon:
    """Stories that share one daemon; tests keep to names and addresses of their own."""

    @pytest.mark.parametrize("client", ["udp", "tcp", "dig", "dig+tcp"])
    def test_app_domain_answers_are_in_the_apps_sets_when_they_arrive(self, resolver, client):
        name = unique("www")
        v4, v6 = fresh_addresses()
        resolver.primary.zone[name] = [v4, v6]
        before = set_contents()
        assert v4 not in before["dst4_1"] and v6 not in before["dst6_1"]
        mark = resolver.mark()

        # Checked as soon as each answer is in: the daemon adds to the sets before it answers.
        assert lookup(resolver, client, name, "A")[0] == [v4]
        assert v4 in nft_set("dst4_1")
        addresses, peer = lookup(resolver, client, name, "AAAA")
        assert addresses == [v6]
        assert v6 in nft_set("dst6_1")
        after = set_contents()
        for other in ("dst4_2", "dst6_2", "whitelist4", "whitelist6"):
            assert after[other] == before[other], other

        # Forwarded to the first upstream only, over the client's own transport.
        seen = resolver.primary.queries(name)
        assert [(s.transport, dns.rdatatype.to_text(s.message.question[0].rdtype)) for s in seen] == \
            [(proto_of(client), "A"), (proto_of(client), "AAAA")]
        assert resolver.secondary.queries(name) == []
        resolver.wait(record(f"nft routing synced before dns response name={name} ipv4={v4} ipv6=-"), mark)
        resolver.wait(response_pattern(proto_of(client), name, "A", "NoError", False, a=v4, scheduled=True), mark)
        resolver.wait(response_pattern(proto_of(client), name, "AAAA", "NoError", False, aaaa=v6, scheduled=True,
                                       client=peer), mark)

    @pytest.mark.parametrize("transport", TRANSPORTS)
    def test_domain_rule_added_through_the_api_routes_its_answers(self, resolver, transport):
        domain = unique("video", "test")
        added = answer(resolver.api.post("/apps/media/rules/domains", json={"items": [domain.upper() + "."]}))
        assert added["added"] == [domain, f"*.{domain}"]
        name = f"cdn.{domain}"
        v4, v6 = fresh_addresses()
        resolver.primary.zone[name] = [v4, v6]

        _, reply, _ = resolver.ask(transport, name, "A")
        assert answer_addresses(reply) == [v4]
        assert v4 in nft_set("dst4_2") and v4 not in nft_set("dst4_1")
        _, reply, _ = resolver.ask(transport, name, "AAAA")
        assert answer_addresses(reply) == [v6]
        assert v6 in nft_set("dst6_2") and v6 not in nft_set("dst6_1")

    @pytest.mark.parametrize("transport", TRANSPORTS)
    def test_whitelist_domain_goes_to_the_whitelist_sets_not_the_apps(self, resolver, transport):
        # The name matches the app's *.shop.test too: the whitelist wins.
        name = unique("checkout", "pay.shop.test")
        v4, v6 = fresh_addresses()
        resolver.primary.zone[name] = [v4, v6]
        mark = resolver.mark()

        for rdtype, address in (("A", v4), ("AAAA", v6)):
            _, reply, _ = resolver.ask(transport, name, rdtype)
            assert answer_addresses(reply) == [address]
        contents = set_contents()
        assert v4 in contents["whitelist4"] and v6 in contents["whitelist6"]
        for app_set in ("dst4_1", "dst6_1", "dst4_2", "dst6_2"):
            assert v4 not in contents[app_set] and v6 not in contents[app_set], app_set
        resolver.wait(record(f"nft whitelist synced before dns response name={name} ipv4={v4} ipv6=-"), mark)
        resolver.wait(response_pattern(transport, name, "AAAA", "NoError", False, aaaa=v6, scheduled=True), mark)

    @pytest.mark.parametrize("transport", TRANSPORTS)
    def test_name_no_rule_matches_is_answered_and_changes_no_set(self, resolver, transport):
        name = unique("news", "elsewhere.test")
        v4, v6 = fresh_addresses()
        resolver.primary.zone[name] = [v4, v6]
        before = set_contents()
        mark = resolver.mark()
        for rdtype, address in (("A", v4), ("AAAA", v6)):
            _, reply, peer = resolver.ask(transport, name, rdtype)
            assert answer_addresses(reply) == [address]
        assert set_contents() == before
        resolver.wait(response_pattern(transport, name, "AAAA", "NoError", False, aaaa=v6, client=peer), mark)
        # An unknown name comes back as the upstream's NXDOMAIN.
        _, reply, _ = resolver.ask(transport, unique("missing", "elsewhere.test"))
        assert reply.rcode() == dns.rcode.NXDOMAIN and reply.answer == []
        assert set_contents() == before

    @pytest.mark.parametrize("first, second", [("udp", "udp"), ("tcp", "tcp"), ("udp", "tcp")])
    def test_repeated_query_is_answered_from_the_cache_and_still_routed(self, resolver, first, second):
        name = unique("cached")
        v4, _ = fresh_addresses()
        resolver.primary.zone[name] = [v4]
        key = f"tarnwick:dns:{name}:A"
        mark = resolver.mark()

        _, filled, _ = resolver.ask(first, name)
        _, hit, peer = resolver.ask(second, name)
        assert answer_addresses(filled) == answer_addresses(hit) == [v4]
        assert len(resolver.primary.queries(name)) == 1 and resolver.secondary.queries(name) == []
        resolver.wait(record(f"dns cache miss proto={first} key={key}"), mark)
        resolver.wait(record(f"dns cache hit proto={second} key={key}"), mark)
        # Nothing was new for the sets any more.
        resolver.wait(response_pattern(second, name, "A", "NoError", True, a=v4, client=peer), mark)

        # A reload forgets learned addresses; the next cached answer brings them back.
        assert answer(resolver.api.post("/nft/reload")) == {"route_sets": 2}
        assert v4 not in nft_set("dst4_1")
        mark = resolver.mark()
        _, again, peer = resolver.ask(second, name)
        assert answer_addresses(again) == [v4]
        assert v4 in nft_set("dst4_1")
        assert len(resolver.primary.queries(name)) == 1
        resolver.wait(response_pattern(second, name, "A", "NoError", True, a=v4, scheduled=True, client=peer), mark)

    @pytest.mark.parametrize("transport, behaviour, skipped_line", [
        ("udp", silent, "udp dns upstream timed out or failed: {}"),
        ("tcp", silent, "tcp dns upstream response length read failed: {}"),
        ("udp", refused, "udp dns upstream returned negative/empty answer: {}"),
        ("tcp", refused, "tcp dns upstream returned negative/empty answer: {}"),
    ], ids=["udp-silent", "tcp-silent", "udp-refused", "tcp-refused"])
    def test_second_upstream_answers_when_the_first_fails(self, resolver, transport, behaviour, skipped_line):
        name = unique("fallback")
        v4, _ = fresh_addresses()
        resolver.primary.script.by_name[name] = behaviour
        resolver.secondary.zone[name] = [v4]
        mark = resolver.mark()

        _, reply, _ = resolver.ask(transport, name)
        assert reply.rcode() == dns.rcode.NOERROR and answer_addresses(reply) == [v4]
        assert v4 in nft_set("dst4_1")
        assert [s.transport for s in resolver.primary.queries(name)] == [transport]
        assert [s.transport for s in resolver.secondary.queries(name)] == [transport]
        resolver.wait(record(skipped_line.format(resolver.primary.address)), mark)

    @pytest.mark.parametrize("transport, warning", [
        ("udp", "dns forward failed: all DNS upstreams timed out"),
        ("tcp", "tcp dns forward failed: all TCP DNS upstreams failed"),
    ], ids=TRANSPORTS)
    def test_all_upstreams_silent_gives_servfail_until_one_answers_again(self, resolver, transport, warning):
        name = unique("outage")
        v4, _ = fresh_addresses()
        resolver.primary.zone[name] = [v4]
        for upstream in (resolver.primary, resolver.secondary):
            upstream.script.by_name[name] = silent
        mark = resolver.mark()

        query, reply, peer = resolver.ask(transport, name)
        assert reply.rcode() == dns.rcode.SERVFAIL
        assert reply.question == query.question and reply.answer == []
        assert len(resolver.primary.queries(name)) == len(resolver.secondary.queries(name)) == 1
        resolver.wait(record(warning), mark)
        resolver.wait(response_pattern(transport, name, "A", "ServFail", False, client=peer), mark)

        # The failure was not cached: once the first upstream is back, the name resolves.
        del resolver.primary.script.by_name[name]
        _, reply, _ = resolver.ask(transport, name)
        assert answer_addresses(reply) == [v4]
        assert len(resolver.primary.queries(name)) == 2

    def test_queries_in_flight_at_once_each_get_the_answer_to_their_own_question(self, resolver):
        """The upstream holds every answer a moment, so the daemon reads the next datagrams while
        the first ones wait: each client still gets its own name's address."""
        names = [unique("many") for _ in range(40)]
        zone = resolver.primary.zone
        for number, name in enumerate(names):
            zone[name] = [f"203.0.113.{number + 1}"]
            resolver.primary.script.by_name[name] = lambda query, transport: Reply(answer_from_zone(query, zone),
                                                                                   delay=0.2)
        clients = []
        for name in names:
            client = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
            client.settimeout(5)
            client.sendto(dns.message.make_query(name, "A").to_wire(), (resolver.host, resolver.port))
            clients.append(client)
        answers = []
        for client in clients:
            with client:
                answers.append(answer_addresses(dns.message.from_wire(client.recvfrom(65535)[0])))
        assert answers == [[f"203.0.113.{number + 1}"] for number in range(len(names))]

    @pytest.mark.parametrize("transport", TRANSPORTS)
    @pytest.mark.parametrize("change, taken", [("name", False), ("type", False), ("class", False), ("case", True)])
    def test_an_answer_to_another_question_is_not_answered_cached_or_routed(self, resolver, transport, change, taken):
        name = unique("odd")
        v4, _ = fresh_addresses()
        resolver.primary.script.by_name[name] = answer_to_another_question(change, v4)

        _, reply, _ = resolver.ask(transport, name)
        assert (answer_addresses(reply) == [v4]) == taken
        assert (v4 in nft_set("dst4_1")) == taken
        # Asked again: only an answer that was taken is in the cache.
        resolver.ask(transport, name)
        assert len(resolver.primary.queries(name)) == (1 if taken else 2)

    @pytest.mark.parametrize("client", ["udp", "tcp", "dig", "dig+tcp"])
    def test_dashboard_name_is_answered_locally_with_the_configured_address(self, resolver, client):
        assert "dns dashboard alias enabled domain=router.home addr=192.0.2.80 ttl_secs=45" in \
            resolver.process.messages()
        mark = resolver.mark()
        if client.startswith("dig"):
            assert lookup(resolver, client, "router.home", "A") == (["192.0.2.80"], None)
            assert lookup(resolver, client, "router.home", "AAAA") == ([], None)
        else:
            _, reply, _ = resolver.ask(client, "router.home")
            assert reply.rcode() == dns.rcode.NOERROR
            assert [rrset.to_text() for rrset in reply.answer] == ["router.home. 45 IN A 192.0.2.80"]
        resolver.wait(response_pattern(proto_of(client), "router.home", "A", "NoError", False, a="192.0.2.80"), mark)
        assert resolver.primary.queries("router.home") == [] and resolver.secondary.queries("router.home") == []
        assert not [line for line in resolver.process.lines[mark:] if "key=tarnwick:dns:router.home:" in line]


# --- daemons of their own: one runs at a time, so these come after the shared one has stopped -------

def own_config(tmp_path, apps, upstreams, **dns):
    """A configuration for a daemon of the test's own; the path and the DNS bind."""
    dns_bind = f"127.0.0.1:{free_port()}"
    config = write_config(tmp_path / "apps.yaml", apps, dns_bind=dns_bind, upstreams=upstreams, dns=dns)
    return config, dns_bind


def test_first_upstream_down_moves_on_to_the_next(tmp_path, upstream):
    """Nothing listens at the first upstream's port: both transports move on to the second."""
    down = f"127.0.0.1:{free_port()}"
    config, dns_bind = own_config(tmp_path, [sleep_app("shop", domains=["*.shop.test"])], [down, upstream.address],
                                  request_timeout_ms=TIMEOUT_MS)
    with start_daemon(config, "-v") as daemon:
        daemon.wait_started(["shop"])
        server = Resolver(daemon, dns_bind, None, upstream, None)
        for transport, skipped_line in (("udp", "udp dns upstream timed out or failed: {}"),
                                        ("tcp", "tcp dns upstream connect failed or timed out: {}")):
            name = unique("www")
            v4, _ = fresh_addresses()
            upstream.zone[name] = [v4]
            mark = server.mark()
            _, reply, _ = server.ask(transport, name)
            assert answer_addresses(reply) == [v4]
            assert v4 in nft_set("dst4_1")
            assert [s.transport for s in upstream.queries(name)] == [transport]
            server.wait(record(skipped_line.format(down)), mark)
        assert daemon.stop() == 0, daemon.log()


def test_an_answer_waits_until_its_addresses_are_in_the_sets(tmp_path, upstream):
    """With an nft that takes half a second over every run, the answer still comes only once the set
    holds its address: a daemon that answered first would be caught reading the set right after. The
    answer waits at most the request time-out, here well above the slow run."""
    tools, slow = tmp_path / "bin", tmp_path / "slow"
    tools.mkdir()
    (tools / "nft").write_text(f'#!/bin/sh\n[ -e {slow} ] && sleep 0.5\nexec {shutil.which("nft")} "$@"\n')
    (tools / "nft").chmod(0o755)
    config, dns_bind = own_config(tmp_path, [sleep_app("shop", domains=["*.shop.test"])], [upstream.address],
                                  request_timeout_ms=30_000)
    with DaemonProcess([BINARY, str(config), "-v"], env={"PATH": f"{tools}:{os.environ['PATH']}"}) as daemon:
        daemon.wait_started(["shop"])
        slow.touch()
        server = Resolver(daemon, dns_bind, None, upstream, None)
        for transport in TRANSPORTS:
            name = unique("slow")
            v4, v6 = fresh_addresses()
            upstream.zone[name] = [v4, v6]
            for rdtype, address, set_name in (("A", v4, "dst4_1"), ("AAAA", v6, "dst6_1")):
                _, reply, _ = server.ask(transport, name, rdtype)
                assert answer_addresses(reply) == [address]
                assert address in nft_set(set_name), (transport, rdtype)
        slow.unlink()
        assert daemon.stop() == 0, daemon.log()


def test_dashboard_without_an_address_answers_with_the_hosts_own(tmp_path, upstream):
    """The host's own address is the source address of its default route, not any address it has
    (the apps' host-side links carry 10.200.<slot>.1 too)."""
    upstream.zone["router.home"] = ["203.0.113.99"]  # only a forwarded query would see this
    with sandbox_uplink():  # 192.0.2.1/24 on twup0, default route via 192.0.2.254
        config, dns_bind = own_config(tmp_path, [sleep_app("shop")], [upstream.address],
                                      dashboard={"enabled": True, "domain": "router.home"})
        with start_daemon(config) as daemon:
            daemon.wait_started(["shop"])
            assert "dns dashboard alias enabled domain=router.home addr=192.0.2.1 ttl_secs=60" in daemon.messages()
            server = Resolver(daemon, dns_bind, None, upstream, None)
            for transport in TRANSPORTS:
                _, reply, _ = server.ask(transport, "Router.Home")
                assert [rrset.to_text() for rrset in reply.answer] == ["Router.Home. 60 IN A 192.0.2.1"]
                _, reply, _ = server.ask(transport, "router.home", "AAAA")
                assert reply.rcode() == dns.rcode.NOERROR and reply.answer == []
            assert dns_client.dig(server, "router.home") == ["192.0.2.1"]
            assert upstream.queries() == []
            assert daemon.stop() == 0, daemon.log()


def test_dashboard_without_an_address_or_a_default_route_is_forwarded(tmp_path, upstream):
    """A host without a default route has no address of its own to give: the name is no longer
    special and goes to the upstream like any other."""
    upstream.zone["router.home"] = ["203.0.113.99"]
    config, dns_bind = own_config(tmp_path, [sleep_app("shop")], [upstream.address],
                                  dashboard={"enabled": True, "domain": "router.home"})
    with start_daemon(config) as daemon:
        daemon.wait_started(["shop"])
        server = Resolver(daemon, dns_bind, None, upstream, None)
        assert dns_client.dig(server, "router.home") == ["203.0.113.99"]
        assert len(upstream.queries("router.home")) == 1
        assert not [message for message in daemon.messages() if message.startswith("dns dashboard alias")]
        assert daemon.stop() == 0, daemon.log()


@pytest.mark.parametrize("transport", TRANSPORTS)
def test_answer_cached_in_redis_is_served_and_routed_after_a_restart(tmp_path, upstream, redis, transport):
    name = unique("stored")
    v4, v6 = fresh_addresses()
    upstream.zone[name] = [v4, v6]
    keys = [f"tarnwick:dns:{name}:A", f"tarnwick:dns:{name}:AAAA"]
    config, dns_bind = own_config(tmp_path, [sleep_app("shop", domains=["*.shop.test"])], [upstream.address],
                                  cache={"enabled": True, "ttl_secs": 300, "redis_addr": f"redis://{redis.address}/"})

    with start_daemon(config, "-v") as first:
        first.wait_started(["shop"])
        server = Resolver(first, dns_bind, None, upstream, None)
        for rdtype in ("A", "AAAA"):
            server.ask("udp", name, rdtype)
        assert redis_keys(redis) == keys
        assert all(0 < int(redis.cli("TTL", key)) <= 300 for key in keys)
        assert first.stop() == 0, first.log()

    # The next run starts with an empty memory cache and a mark table without learned addresses.
    with start_daemon(config, "-v") as second:
        second.wait_started(["shop"])
        server = Resolver(second, dns_bind, None, upstream, None)
        assert v4 not in nft_set("dst4_1") and v6 not in nft_set("dst6_1")
        mark = server.mark()
        for rdtype, address, sets in (("A", v4, "dst4_1"), ("AAAA", v6, "dst6_1")):
            _, reply, _ = server.ask(transport, name, rdtype)
            assert answer_addresses(reply) == [address]
            assert address in nft_set(sets)
        assert len(upstream.queries(name)) == 2  # the first run's A and AAAA
        for key in keys:
            server.wait(record(f"dns cache hit proto={transport} key={key}"), mark)
        server.wait(response_pattern(transport, name, "A", "NoError", True, a=v4, scheduled=True), mark)
        server.wait(response_pattern(transport, name, "AAAA", "NoError", True, aaaa=v6, scheduled=True), mark)
        assert second.stop() == 0, second.log()
