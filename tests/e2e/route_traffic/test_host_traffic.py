"""The host's own traffic through the apps: an administrator gives apps domain, address, network and
port rules, and the host's connections to what those rules name reach the app's namespace, while the
whitelist and everything else go out the uplink; the apps reach the internet through the host's NAT;
and the orderly stop after all of it leaves the host as it was.

Every namespace answers a connection with its own name (support/world.py), so each check reads which
namespace a connection reached."""

import dns.message
import dns.query
import pytest

from support.api_endpoints import answer, answer_addresses, api_daemon, nft_set
from support.daemon import assert_host_unchanged, free_port, host_snapshot
from support.world import UPLINK4, UPLINK6, ask_from, internet, server_app, wait_answer, wait_app

PORT, RULE_PORT, WHITE_PORT = free_port(), free_port(), free_port()
PORTS = [PORT, RULE_PORT, WHITE_PORT]

ZONE = {
    "www.shop.test": ["198.51.100.21", "2001:db8:100::21"],
    "cdn.shop.test": ["198.51.100.22", "2001:db8:100::22"],
    "pay.shop.test": ["198.51.100.23", "2001:db8:100::23"],
    "news.test": ["198.51.100.24", "2001:db8:100::24"],
}
STATIC = ["198.51.100.31", "2001:db8:100::31", "198.51.100.41", "198.51.100.69", "198.51.100.70",
          "2001:db8:100:1::5"]
# Only the internet holds these: where the apps' own connections go.
OUTSIDE = ["198.51.100.99", "2001:db8:100::99"]
APP_ADDRESSES = [address for addresses in ZONE.values() for address in addresses] + STATIC

WHITELIST = {"domains": ["pay.shop.test"], "ips": ["198.51.100.69"], "ports": [f"tcp/{WHITE_PORT}"]}


@pytest.fixture(scope="module")
def world():
    with internet(PORTS, APP_ADDRESSES + OUTSIDE):
        yield


@pytest.fixture(scope="module")
def daemon(tmp_path_factory, world, zone_upstream):
    before = host_snapshot()
    apps = [server_app(name, PORTS, APP_ADDRESSES) for name in ("alpha", "beta")]
    with api_daemon(tmp_path_factory.mktemp("host-traffic"), apps, upstreams=[zone_upstream.address],
                    whitelist=WHITELIST) as running:
        for address in ("198.51.100.21", "2001:db8:100::21"):
            assert wait_answer(None, address, PORT) == f"internet {UPLINK6 if ':' in address else UPLINK4}"
        for slot, name in enumerate(("alpha", "beta"), start=1):
            wait_app(f"twns-{slot}", name, APP_ADDRESSES[0], PORT)
        running.host_before = before
        yield running


def reached(address, port=PORT):
    """Which namespace a connection from the host to `address` reached: an app's name, or "internet"."""
    return ask_from(None, address, port).split(" ")[0]


def lookup(daemon, name, rdtype, transport):
    query = dns.message.make_query(name, rdtype)
    host, port = daemon.dns_addr
    send = dns.query.udp if transport == "udp" else dns.query.tcp
    reply = send(query, host, port=port, timeout=5)
    assert reply.id == query.id
    return answer_addresses(reply)


def test_a_domain_rule_steers_the_addresses_the_daemon_resolves(daemon):
    api = daemon.api
    assert reached("198.51.100.21") == "internet"
    answer(api.post("/apps/alpha/rules/domains", json={"items": ["*.shop.test"]}))
    # Nothing is known before the first answer.
    assert reached("198.51.100.21") == "internet"

    for name, transport in (("www.shop.test", "udp"), ("cdn.shop.test", "tcp")):
        ipv4, ipv6 = ZONE[name]
        assert lookup(daemon, name, "A", transport) == [ipv4]
        assert lookup(daemon, name, "AAAA", transport) == [ipv6]
        # Already steered when the answer is in: the first connection takes the app's path.
        assert (reached(ipv4), reached(ipv6)) == ("alpha", "alpha"), name
    assert nft_set("dst4_1") == ["198.51.100.21", "198.51.100.22"]
    assert nft_set("dst6_1") == ["2001:db8:100::21", "2001:db8:100::22"]

    # The whitelist domain under the same wildcard, and a name no rule covers, stay on the uplink.
    assert lookup(daemon, "pay.shop.test", "A", "udp") == ["198.51.100.23"]
    assert lookup(daemon, "pay.shop.test", "AAAA", "tcp") == ["2001:db8:100::23"]
    assert lookup(daemon, "news.test", "A", "udp") == ["198.51.100.24"]
    assert [reached(address) for address in ZONE["pay.shop.test"] + ZONE["news.test"]] == ["internet"] * 4
    assert "198.51.100.23" in nft_set("whitelist4") and "2001:db8:100::23" in nft_set("whitelist6")
    assert "198.51.100.24" not in nft_set("dst4_1") + nft_set("dst4_2") + nft_set("whitelist4")

    # Without the rule, the reload drops what was learned through it.
    answer(api.delete("/apps/alpha/rules/domains", json={"items": ["*.shop.test"]}))
    assert [reached(address) for address in ZONE["www.shop.test"] + ZONE["cdn.shop.test"]] == ["internet"] * 4
    assert nft_set("dst4_1") == [] and nft_set("dst6_1") == []


def test_address_network_and_port_rules_steer_at_once_and_stop_when_removed(daemon):
    api = daemon.api
    rules = {
        "ips": ["198.51.100.31", "2001:db8:100::31", "198.51.100.41"],
        "cidrs": ["198.51.100.64/28", "2001:db8:100:1::/64"],
        "ports": [f"tcp/{RULE_PORT}"],
    }
    for kind, items in rules.items():
        answer(api.post(f"/apps/beta/rules/{kind}", json={"items": items}))
    # The same address in two apps: the later app in the list has it.
    answer(api.post("/apps/alpha/rules/ips", json={"items": ["198.51.100.41"]}))

    cases = [
        ("198.51.100.31", PORT, "beta"),            # address
        ("2001:db8:100::31", PORT, "beta"),
        ("198.51.100.70", PORT, "beta"),            # inside a network
        ("2001:db8:100:1::5", PORT, "beta"),
        ("198.51.100.24", RULE_PORT, "beta"),       # any address on the port
        ("2001:db8:100::24", RULE_PORT, "beta"),
        ("198.51.100.24", PORT, "internet"),        # ... and not on another
        ("198.51.100.41", PORT, "beta"),            # both apps: the last one
        ("198.51.100.69", PORT, "internet"),        # whitelisted address inside the network
        ("198.51.100.70", WHITE_PORT, "internet"),  # whitelisted port
    ]
    assert [(address, port, reached(address, port)) for address, port, _ in cases] == cases

    for kind, items in rules.items():
        answer(api.delete(f"/apps/beta/rules/{kind}", json={"items": items}))
    assert [reached(address, port) for address, port, _ in cases[:6]] == ["internet"] * 6
    # Alpha keeps its own rule once beta lets go.
    assert reached("198.51.100.41") == "alpha"


@pytest.mark.parametrize("netns", ["twns-1", "twns-2"])
def test_apps_reach_the_internet_through_the_hosts_nat(daemon, netns):
    assert [ask_from(netns, address, PORT) for address in OUTSIDE] == [f"internet {UPLINK4}", f"internet {UPLINK6}"]


def test_the_stop_after_all_this_leaves_the_host_as_it_was(daemon):
    assert daemon.process.stop() == 0, daemon.process.log()
    assert_host_unchanged(daemon.host_before, host_snapshot())
    assert reached("198.51.100.41") == "internet"
