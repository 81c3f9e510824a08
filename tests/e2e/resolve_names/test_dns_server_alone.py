"""The DNS server end to end: the test program serves on loopback with a scripted upstream, the
real nft and, where named, a real redis-server; dnspython, raw sockets and dig are the clients."""

import itertools
import re
import resource
import socket
import struct
import subprocess
import threading
import time

import dns.flags
import dns.message
import dns.rcode
import dns.rdatatype
import pytest

from support import dns_client as client
from support.dns_server import DnsServer, dns_config, sanitized_build
from support.upstream import Reply, answer_from_zone

TRANSPORTS = ("udp", "tcp")
_names = itertools.count(1)


def unique(prefix="n"):
    """A query name no other test uses."""
    return f"{prefix}{next(_names)}.e2e.test"


def nft_set(name, table="tarnwick"):
    out = subprocess.run(["nft", "list", "set", "inet", table, name], capture_output=True, text=True, check=True)
    return out.stdout


def response_line(proto, ex, name, rdtype, code, cache_hit, a="-", aaaa="-", scheduled=False):
    return (f"dns response proto={proto} client={ex.client} name={name} type={rdtype} code={code} "
            f"cache_hit={str(cache_hit).lower()} a_records={a} aaaa_records={aaaa} "
            f"route_update_scheduled={str(scheduled).lower()}")


def records(server, since=0):
    """Messages without the level token."""
    return [line[4:] for line in server.log.since(since) if re.match(r"^\[[EW*DT]\] ", line)]


def wait_record(server, text, since=0, timeout=10):
    return server.log.wait_for("^\\[[EW*DT]\\] " + re.escape(text) + "$", since=since, timeout=timeout)


@pytest.fixture
def zone(upstream):
    return upstream.zone


@pytest.fixture
def serve(tmp_path, upstream):
    """Starts the server with dns_config(...) options; stopped at the end of the test."""
    servers = []

    def start(**options):
        config = dns_config(options.pop("upstreams", [upstream.address]), **options.pop("config", {}))
        server = DnsServer(config, tmp_path, **options)
        servers.append(server)
        return server

    yield start
    # Every run ends cleanly: status 0, nothing reported by the sanitizers in such a build.
    statuses = [server.stop() for server in servers]
    assert statuses == [0] * len(servers), "\n".join(server.log.text() for server in servers)[-4000:]


@pytest.mark.parametrize("transport", TRANSPORTS)
def test_query_road_log_lines_and_answer(serve, upstream, transport):
    name = unique()
    upstream.zone[name] = ["192.0.2.10", "192.0.2.9", "2001:db8::9"]
    server = serve(config={"apps": [("one", {"domains": [name]})]})
    mark = server.log.mark()
    query = dns.message.make_query(name, "A")
    ex = client.ask(server, transport, query)
    answer = ex.message
    assert answer.id == query.id and answer.rcode() == dns.rcode.NOERROR
    assert sorted(rr.address for rr in answer.answer[0]) == ["192.0.2.10", "192.0.2.9"]
    size = len(query.to_wire())
    expected = []
    if transport == "tcp":
        expected.append(f"dns connection accepted proto=tcp client={ex.client}")
    expected += [
        f"dns packet received proto={transport} client={ex.client} size={size}",
        f"dns query proto={transport} client={ex.client} name={name} type=A",
        f"dns cache miss proto={transport} key=tarnwick:dns:{name}:A",
        f"nft routing synced before dns response name={name} ipv4=192.0.2.9,192.0.2.10 ipv6=-",
        response_line(transport, ex, name, "A", "NoError", False, a="192.0.2.9,192.0.2.10", scheduled=True),
    ]
    wait_record(server, expected[-1], since=mark)
    got = [r for r in records(server, mark) if not r.startswith(("forwarding ", "incrementally", "received "))]
    assert got[:len(expected)] == expected
    # Forwarded over the query's own transport, byte for byte.
    seen = upstream.queries(name)
    assert [s.transport for s in seen] == [transport]
    assert seen[0].wire == query.to_wire()


@pytest.mark.parametrize("transport", TRANSPORTS)
def test_new_addresses_are_in_the_set_when_the_client_has_the_answer(serve, upstream, transport):
    name = unique("route")
    upstream.zone[name] = ["198.51.100.77", "2001:db8::77"]
    server = serve(config={"apps": [("one", {"domains": ["*.e2e.test"]})]})
    assert "198.51.100.77" not in nft_set("dst4_1")
    ex = client.ask(server, transport, dns.message.make_query(name, "ANY"))
    assert ex.message.rcode() == dns.rcode.NOERROR
    assert "198.51.100.77" in nft_set("dst4_1")
    assert "2001:db8::77" in nft_set("dst6_1")
    wait_record(server, response_line(transport, ex, name, "ANY", "NoError", False, a="198.51.100.77",
                                      aaaa="2001:db8::77", scheduled=True))


@pytest.mark.parametrize("transport", TRANSPORTS)
def test_second_identical_query_is_a_cache_hit_with_its_own_id(serve, upstream, transport):
    name = unique("hit")
    upstream.zone[name] = ["192.0.2.33"]
    server = serve(config={"apps": [("one", {"domains": [name]})]})
    first = dns.message.make_query(name, "A")
    second = dns.message.make_query(name.upper(), "A")
    second.id = (first.id + 1) % 65536
    mark = server.log.mark()
    a = client.ask(server, transport, first)
    b = client.ask(server, transport, second)
    assert a.message.id == first.id and b.message.id == second.id
    assert b.message.answer == a.message.answer
    # The question keeps the letter case of the query that filled the entry.
    assert b.message.question[0].name.to_text() == name + "."
    assert len(upstream.queries(name)) == 1
    key = f"tarnwick:dns:{name}:A"
    wait_record(server, f"dns cache miss proto={transport} key={key}", since=mark)
    wait_record(server, f"dns cache hit proto={transport} key={key}", since=mark)
    # The hit went through the routing update too; nothing was new any more.
    wait_record(server, response_line(transport, b, name, "A", "NoError", True, a="192.0.2.33"), since=mark)


def test_a_cache_hit_from_redis_runs_the_routing_update(serve, upstream, redis):
    name = unique("redis")
    upstream.zone[name] = ["203.0.113.5"]
    options = {"apps": [("one", {"domains": [name]})],
               "cache": {"enabled": True, "ttl_secs": 120, "redis_addr": f"redis://{redis.address}/"}}
    first = serve(config=options)
    client.udp(first, dns.message.make_query(name, "A"))
    key = f"tarnwick:dns:{name}:A"
    assert redis.cli("EXISTS", key) == "1"
    assert 118 <= int(redis.cli("TTL", key)) <= 120
    first.stop()

    # A fresh server: empty memory, a mark table without learned addresses, the answer in Redis.
    second = serve(config=options)
    assert "203.0.113.5" not in nft_set("dst4_1")
    query = dns.message.make_query(name, "A")
    ex = client.udp(second, query)
    assert ex.message.id == query.id
    assert "203.0.113.5" in nft_set("dst4_1")
    assert len(upstream.queries(name)) == 1
    wait_record(second, f"dns cache hit proto=udp key={key}")
    wait_record(second, response_line("udp", ex, name, "A", "NoError", True, a="203.0.113.5", scheduled=True))


def test_a_cached_answer_counts_its_ttl_down_and_ends_with_it(serve, upstream):
    name = unique("aging")
    ttl = 3
    upstream.zone[name] = ["192.0.2.61"]
    upstream.script = lambda query, transport: Reply(answer_from_zone(query, upstream.zone, ttl=ttl))
    server = serve()
    before = time.monotonic()
    first = client.udp(server, dns.message.make_query(name, "A")).message
    stored = time.monotonic()  # the answer went into the cache between `before` and `stored`
    assert first.answer[0].ttl == ttl
    # Asked again until the cache lets the query through; each answer is judged by the times
    # around it, so a slow machine widens the bounds but cannot break them.
    hits = 0
    while len(upstream.queries(name)) == 1:
        assert time.monotonic() < stored + ttl + 10, "the answer outlived its TTL in the cache"
        sent = time.monotonic()
        answer = client.udp(server, dns.message.make_query(name, "A")).message
        got = time.monotonic()
        read = answer.answer[0].ttl
        if len(upstream.queries(name)) == 1:
            hits += 1
            assert sent < stored + ttl
            assert ttl - int(got - before) <= read <= ttl - int(max(0.0, sent - stored)), (sent - stored, read)
        else:
            assert got >= before + ttl, "expired before its TTL was over"
            assert read == ttl
        time.sleep(0.1)
    assert hits > 0


@pytest.mark.parametrize("transport", TRANSPORTS)
def test_an_answer_with_ttl_0_is_never_stored(serve, upstream, transport):
    name = unique("ttl0")
    upstream.zone[name] = ["192.0.2.62"]
    upstream.script = lambda query, transport: Reply(answer_from_zone(query, upstream.zone, ttl=0))
    server = serve()
    mark = server.log.mark()
    for _ in range(2):
        ex = client.ask(server, transport, dns.message.make_query(name, "A"))
        assert ex.message.answer[0].ttl == 0
        wait_record(server, response_line(transport, ex, name, "A", "NoError", False, a="192.0.2.62"), since=mark)
    assert len(upstream.queries(name)) == 2
    assert server.log.matching(f"dns cache hit proto={transport} key=tarnwick:dns:{name}:A") == []


@pytest.mark.parametrize("transport", TRANSPORTS)
def test_nxdomain_is_passed_on_and_never_stored(serve, upstream, transport):
    name = unique("nx")
    server = serve(config={"apps": [("one", {"domains": ["*.e2e.test"]})]})
    for _ in range(2):
        ex = client.ask(server, transport, dns.message.make_query(name, "A"))
        assert ex.message.rcode() == dns.rcode.NXDOMAIN
        wait_record(server, response_line(transport, ex, name, "A", "NXDomain", False))
    assert len(upstream.queries(name)) == 2
    assert server.log.matching(f"dns cache hit proto={transport} key=tarnwick:dns:{name}:A") == []


def test_cache_off_still_looks_up_and_forwards_every_query(serve, upstream):
    name = unique("off")
    upstream.zone[name] = ["192.0.2.44"]
    server = serve(config={"cache": {"enabled": False, "ttl_secs": 0}})
    for _ in range(2):
        assert client.dig(server, name) == ["192.0.2.44"]
    assert len(upstream.queries(name)) == 2
    misses = server.log.matching(re.escape(f"dns cache miss proto=udp key=tarnwick:dns:{name}:A"))
    assert len(misses) == 2


@pytest.mark.parametrize("transport", TRANSPORTS)
def test_query_without_a_question_is_forwarded_untouched(serve, upstream, transport):
    server = serve()
    query = dns.message.Message(id=4242)
    query.flags = dns.flags.RD
    mark = server.log.mark()
    ex = client.ask(server, transport, query)
    assert ex.message is not None and ex.message.id == 4242
    seen = [s for s in upstream.queries(transport=transport) if s.message is not None and not s.message.question]
    assert [s.wire for s in seen] == [query.to_wire()]
    wait_record(server, f"dns query proto={transport} client={ex.client} name=<empty> type=<unknown>", since=mark)
    wait_record(server, response_line(transport, ex, "<empty>", "<unknown>", "NoError", False), since=mark)
    assert [r for r in records(server, mark) if r.startswith("dns cache")] == []


@pytest.mark.parametrize("transport", TRANSPORTS)
def test_dashboard_name_is_answered_locally(serve, upstream, transport):
    server = serve(config={"dashboard": {"enabled": True, "domain": "Dash.Tarnwick.Local.", "addr": "192.0.2.80",
                                         "ttl_secs": 45}})
    mark = server.log.mark()
    query = dns.message.make_query("DASH.tarnwick.local", "A")
    ex = client.ask(server, transport, query)
    answer = ex.message
    assert answer.rcode() == dns.rcode.NOERROR and answer.id == query.id
    assert answer.answer[0].to_text() == "DASH.tarnwick.local. 45 IN A 192.0.2.80"
    assert dns.flags.RA & answer.flags and not dns.flags.AA & answer.flags
    empty = client.ask(server, transport, dns.message.make_query("dash.tarnwick.local", "AAAA")).message
    assert empty.rcode() == dns.rcode.NOERROR and empty.answer == []
    assert upstream.queries("dash.tarnwick.local") == []
    wait_record(server, response_line(transport, ex, "dash.tarnwick.local", "A", "NoError", False, a="192.0.2.80"),
                since=mark)
    assert [r for r in records(server, mark) if r.startswith("dns cache")] == []


def test_dashboard_answer_through_dig(serve):
    server = serve(config={"dashboard": {"enabled": True, "domain": "dash.local", "addr": "2001:db8::80",
                                         "ttl_secs": 5}})
    assert client.dig(server, "dash.local", "AAAA") == ["2001:db8::80"]
    assert client.dig(server, "dash.local", "AAAA", "+tcp") == ["2001:db8::80"]
    assert client.dig(server, "dash.local", "A") == []


def test_datagram_that_is_no_dns_message_gets_no_answer(serve, upstream):
    server = serve()
    mark = server.log.mark()
    ex = client.udp(server, b"\x12\x34\x01", timeout=1.0)
    assert ex.wire is None
    wait_record(server, f"dns packet received proto=udp client={ex.client} size=3", since=mark)
    warn = server.log.wait_for(r"^\[W\] udp dns query handling failed: ", since=mark)[0]
    assert warn.startswith(f"[W] udp dns query handling failed: invalid UDP DNS request from {ex.client} size=3: ")
    assert upstream.queries() == []


def test_tcp_client_that_sends_nothing_is_closed_after_the_time_limit(serve):
    server = serve(config={"timeout_ms": 300})
    mark = server.log.mark()
    sock, peer = client.tcp_connect(server)
    with sock:
        assert client.closed_by_peer(sock, timeout=10)
    wait_record(server, "tcp dns query handling failed: tcp dns request length timed out", since=mark)
    wait_record(server, f"dns connection accepted proto=tcp client={peer}", since=mark)


def test_tcp_request_announcing_4097_bytes_is_refused_unread(serve, upstream):
    server = serve()
    mark = server.log.mark()
    sock, peer = client.tcp_connect(server)
    with sock:
        sock.sendall(struct.pack("!H", 4097))
        assert client.closed_by_peer(sock)
    wait_record(server, f"dns packet received proto=tcp client={peer} size=4097", since=mark)
    wait_record(server, f"tcp dns query handling failed: tcp dns request from {peer} is too large: 4097 bytes",
                since=mark)
    assert upstream.queries() == []


def test_tcp_request_of_exactly_4096_bytes_is_read(serve, upstream):
    name = unique("big")
    upstream.zone[name] = ["192.0.2.96"]
    server = serve()
    wire = dns.message.make_query(name, "A").to_wire()
    padded = wire + b"\x00" * (4096 - len(wire))  # bytes after the last record are ignored
    ex = client.tcp(server, padded)
    assert ex.message.answer[0][0].address == "192.0.2.96"
    wait_record(server, f"dns packet received proto=tcp client={ex.client} size=4096")


def test_only_the_first_of_two_queries_on_one_connection_is_answered(serve, upstream):
    first, second = unique("first"), unique("second")
    upstream.zone[first] = ["192.0.2.1"]
    upstream.zone[second] = ["192.0.2.2"]
    server = serve()
    sock, _ = client.tcp_connect(server)
    with sock:
        data = b""
        for name in (first, second):
            wire = dns.message.make_query(name, "A").to_wire()
            data += struct.pack("!H", len(wire)) + wire
        sock.sendall(data)
        answer = dns.message.from_wire(client.read_answer(sock))
        assert answer.question[0].name.to_text() == first + "."
        assert client.closed_by_peer(sock)
    assert upstream.queries(second) == []


def test_query_waiting_on_its_upstream_is_answered_after_the_shutdown(serve, upstream):
    name = unique("slow")
    release = threading.Event()
    arrived = threading.Event()

    def hold(query, transport):
        if query.question and query.question[0].name.to_text().rstrip(".") == name:
            arrived.set()
            return Reply(dns.message.make_response(query), wait_for=release)
        return None

    upstream.script = hold
    server = serve(config={"timeout_ms": 10000})
    result = {}
    asking = threading.Thread(target=lambda: result.update(ex=client.udp(server, dns.message.make_query(name, "A"),
                                                                           timeout=20)))
    asking.start()
    assert arrived.wait(10), "the query never reached the upstream"
    mark = server.log.mark()
    server.shutdown()
    wait_record(server, "dns server shutdown requested", since=mark)
    wait_record(server, "dns server task ended", since=mark)
    # The server no longer reads: a new datagram stays unanswered.
    assert client.udp(server, dns.message.make_query(unique("late"), "A"), timeout=0.5).wire is None
    release.set()
    asking.join(20)
    assert result["ex"].message is not None and result["ex"].message.rcode() == dns.rcode.NOERROR
    wait_record(server, response_line("udp", result["ex"], name, "A", "NoError", False), since=mark)


def test_all_upstreams_silent_gives_servfail_with_the_questions(serve, upstream):
    name = unique("silent")
    upstream.script = lambda query, transport: Reply(None)
    server = serve(config={"timeout_ms": 200})
    query = dns.message.make_query(name, "A")
    ex = client.udp(server, query)
    assert ex.message.rcode() == dns.rcode.SERVFAIL and ex.message.id == query.id
    assert ex.message.question == query.question
    wait_record(server, "dns forward failed: all DNS upstreams timed out")


@pytest.mark.skipif(sanitized_build(), reason="the sanitizers' own checks fail once descriptors run out")
def test_failing_accepts_back_off_while_datagrams_are_still_served(serve, upstream):
    # Few descriptors: idle connections use them up, so every accept fails with EMFILE.
    limit = 64
    server = serve(config={"timeout_ms": 20000,
                           "dashboard": {"enabled": True, "domain": "dash.local", "addr": "192.0.2.80"}},
                   preexec=lambda: resource.setrlimit(resource.RLIMIT_NOFILE, (limit, limit)))
    held = []
    try:
        mark = server.log.mark()
        for _ in range(limit + 8):
            sock = socket.create_connection((server.host, server.port), timeout=5)
            held.append(sock)
        server.log.wait_for(r"tcp dns accept failed: Too many open files \(os error 24\)", since=mark, timeout=10)
        start = server.log.mark()
        time.sleep(1.0)  # a window to count in, not a wait for readiness
        failures = server.log.matching(r"tcp dns accept failed: ", since=start)
        assert 1 <= len(failures) <= 20, f"{len(failures)} accept failures in one second"
        # The dashboard answer needs no new descriptor: the datagram side is still served.
        ex = client.udp(server, dns.message.make_query("dash.local", "A"))
        assert ex.message.answer[0][0].address == "192.0.2.80"
    finally:
        for sock in held:
            sock.close()
