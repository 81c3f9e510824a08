"""The query budget under a service's usual open-files limit (1,024), shared by clients: a TCP query
counts both descriptors it holds, a client alone may take the whole budget, and one that floods
leaves the budget's last places to the others, whose new names are still answered and routed.

The budget is three quarters of the limit less a reserve of 128: 672 places, a UDP query holding
one and a TCP query two. Its last eighth (84) is kept for clients holding fewer than 21 while
another client holds places or has asked within 30 s."""

import contextlib
import itertools
import os
import re
import socket
import struct
import threading
from collections import namedtuple

import dns.message
import dns.rdatatype
import pytest

from support.api_endpoints import nft_set
from support.daemon import BINARY, DaemonProcess, free_port, sleep_app, write_config
from support.upstream import Reply, answer_from_zone

LIMIT = 1024
PLACES = 672
RESERVE = 84
TCP_CLIENTS = 700
FLOODER, OTHER = "127.0.0.1", "127.0.0.2"
DASHBOARD = {"enabled": True, "domain": "router.home", "addr": "192.0.2.80", "ttl_secs": 45}
DROPPED = r"^\[W\] dns query dropped: (\d+) query tasks in flight$"

Server = namedtuple("Server", "host port")
_numbers = itertools.count(1)


def fresh_name():
    """A name the app's rule covers, no other test asks for, and its address."""
    number = next(_numbers)
    assert number < 250
    return f"b{number}.shop.test", f"198.51.100.{number}"


def open_descriptors(pid):
    return len(os.listdir(f"/proc/{pid}/fd"))


def slow_names(delay=None, hold=None):
    """An upstream script for the flood's names (under slow.test): over UDP answered after `delay`
    seconds, or never; over TCP held until `hold` is set. Other names come from the zone."""
    def script(query, transport):
        if not query.question[0].name.to_text().endswith(".slow.test."):
            return None
        if transport == "tcp":
            return Reply(answer_from_zone(query, {}), wait_for=hold)
        if delay is None:
            return Reply(None)
        return Reply(answer_from_zone(query, {}), delay=delay)
    return script


class Flood:
    """Slow names sent from FLOODER over UDP, ten every 20 ms, until stopped; no answer is read."""

    def __init__(self, server):
        self._server = server
        self._stop = threading.Event()
        self._socket = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self._socket.bind((FLOODER, 0))
        self._thread = threading.Thread(target=self._run, daemon=True)

    def _run(self):
        numbers = itertools.count()
        while not self._stop.is_set():
            for _ in range(10):
                query = dns.message.make_query(f"s{next(numbers)}.slow.test", dns.rdatatype.A)
                self._socket.sendto(query.to_wire(), (self._server.host, self._server.port))
            self._stop.wait(0.02)

    def __enter__(self):
        self._thread.start()
        return self

    def __exit__(self, *exc):
        self._stop.set()
        self._thread.join()
        self._socket.close()


def ask_from(source, server, name, rdtype=dns.rdatatype.A, timeout=5.0):
    """One datagram from the address `source`; the answer, or None."""
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as sock:
        sock.bind((source, 0))
        sock.settimeout(timeout)
        sock.sendto(dns.message.make_query(name, rdtype).to_wire(), (server.host, server.port))
        try:
            return dns.message.from_wire(sock.recvfrom(65535)[0])
        except socket.timeout:
            return None


def addresses(message):
    return [item.address for rrset in message.answer for item in rrset]


def in_flight(line):
    return int(re.match(DROPPED, line).group(1))


def wait_dropped(daemon, after=0):
    """The next drop line from `after` on, and its index."""
    index = daemon.wait_for(DROPPED, after=after)
    return daemon.lines[index], index


@pytest.fixture
def daemon_with(tmp_path, upstream):
    """Starts the daemon under the lowered limit, with app "shop" ruling *.shop.test and `script`
    on the upstream; the daemon and its DNS server address."""
    with contextlib.ExitStack() as stack:
        def start(script):
            upstream.script = script
            dns_bind = f"127.0.0.1:{free_port()}"
            config = write_config(tmp_path / "apps.yaml", [sleep_app("shop", domains=["*.shop.test"])],
                                  dns_bind=dns_bind, upstreams=[upstream.address],
                                  dns={"request_timeout_ms": 3000, "dashboard": DASHBOARD})
            daemon = stack.enter_context(
                DaemonProcess([BINARY, str(config), "-v"], wrapper=("prlimit", f"--nofile={LIMIT}:{LIMIT}")))
            daemon.wait_started(["shop"])
            host, port = dns_bind.rsplit(":", 1)
            return daemon, Server(host, int(port))

        yield start


def assert_new_names_answered_and_routed(daemon, server, upstream, count):
    """New names of the app's rule asked from OTHER: each answered, with its address in the set."""
    for _ in range(count):
        name, address = fresh_name()
        upstream.zone[name] = [address]
        reply = ask_from(OTHER, server, name)
        assert reply is not None, f"{name} from {OTHER} was not answered:\n{daemon.log()}"
        assert addresses(reply) == [address]
        assert address in nft_set("dst4_1")
        daemon.wait_for(rf"^\[\*\] dns response proto=udp client={re.escape(OTHER)}:\d+ name={re.escape(name)} "
                        r"type=A code=NoError .* route_update_scheduled=true$")


def assert_no_descriptor_ran_out(daemon):
    log = daemon.log()
    assert "Too many open files" not in log, log
    assert "sync nft before dns response failed" not in log, log


def test_tcp_clients_count_both_descriptors_and_leave_places_to_others(daemon_with, upstream):
    hold = threading.Event()
    daemon, server = daemon_with(slow_names(hold=hold))
    # Another client is there before the flood begins.
    assert_new_names_answered_and_routed(daemon, server, upstream, 1)
    mark = len(daemon.lines)

    connections = []
    try:
        for number in range(TCP_CLIENTS):
            connection = socket.create_connection((server.host, server.port), timeout=10,
                                                  source_address=(FLOODER, 0))
            wire = dns.message.make_query(f"t{number}.slow.test", dns.rdatatype.A).to_wire()
            connection.sendall(struct.pack("!H", len(wire)) + wire)
            connections.append(connection)
        # The flooder's connections beyond its share are accepted and closed: it holds no more
        # than the budget less its reserve, two places a connection.
        daemon.wait_for(rf"{DROPPED}|Too many open files", after=mark)
        assert_no_descriptor_ran_out(daemon)
        dropped, _ = wait_dropped(daemon, mark)
        assert in_flight(dropped) <= (PLACES - RESERVE) // 2
        assert open_descriptors(daemon.pid) < LIMIT

        dashboard = ask_from(OTHER, server, "router.home")
        assert dashboard is not None and addresses(dashboard) == ["192.0.2.80"]
        assert_new_names_answered_and_routed(daemon, server, upstream, 5)
        assert_no_descriptor_ran_out(daemon)
    finally:
        for connection in connections:
            connection.close()
        hold.set()
    assert daemon.stop() == 0, daemon.log()
    assert_no_descriptor_ran_out(daemon)


def test_a_client_alone_takes_the_whole_budget(daemon_with):
    # On a host every query comes from its own stub resolver, at one address.
    daemon, server = daemon_with(slow_names(delay=2.0))
    with Flood(server):
        dropped, _ = wait_dropped(daemon)
    # The first drop comes when every place is taken; none is given back before 2 s.
    assert in_flight(dropped) > PLACES - RESERVE
    assert daemon.stop() == 0, daemon.log()
    assert_no_descriptor_ran_out(daemon)


def test_a_flooding_client_leaves_places_for_another(daemon_with, upstream):
    daemon, server = daemon_with(slow_names(delay=2.0))
    assert_new_names_answered_and_routed(daemon, server, upstream, 1)
    mark = len(daemon.lines)
    with Flood(server):
        _, first = wait_dropped(daemon, mark)
        assert_new_names_answered_and_routed(daemon, server, upstream, 5)
        _, last = wait_dropped(daemon, len(daemon.lines))
    for line in daemon.lines[first:last + 1]:
        if re.match(DROPPED, line):
            assert in_flight(line) < PLACES, line
    assert daemon.stop() == 0, daemon.log()
    assert_no_descriptor_ran_out(daemon)
