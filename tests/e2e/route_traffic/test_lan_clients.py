"""A router in gateway mode: its LAN clients use the daemon as their resolver, and what they send to an
app's domains, addresses, networks and ports goes through that app's namespace, while the whitelist
and everything else is forwarded to the uplink unchanged. The orderly stop leaves the router as it
was.

Every namespace answers a connection with its own name (support/world.py); the internet also names
the peer it saw, which for a LAN client is the client itself: only the apps' traffic is masqueraded."""

import subprocess

import pytest

from support.api_endpoints import api_daemon
from support.daemon import assert_host_unchanged, free_port, host_snapshot
from support.world import (LAN, LAN_CLIENT4, LAN_CLIENT6, LAN_HOST4, LAN_INTERFACE, UPLINK4, ask_from, internet,
                           lan, server_app, wait_app)

PORT, RULE_PORT, WHITE_PORT = free_port(), free_port(), free_port()
PORTS = [PORT, RULE_PORT, WHITE_PORT]
DNS_PORT = free_port()

ZONE = {
    "www.shop.test": ["198.51.100.21", "2001:db8:100::21"],
    "pay.shop.test": ["198.51.100.23", "2001:db8:100::23"],
}
ADDRESSES = ["198.51.100.21", "2001:db8:100::21", "198.51.100.23", "2001:db8:100::23", "198.51.100.24",
             "2001:db8:100::24", "198.51.100.31", "2001:db8:100::31", "198.51.100.69", "198.51.100.70"]

ALPHA_RULES = {"domains": ["*.shop.test"], "ips": ["198.51.100.31", "2001:db8:100::31"],
               "cidrs": ["198.51.100.64/28"], "ports": [f"tcp/{RULE_PORT}"]}
WHITELIST = {"domains": ["pay.shop.test"], "ips": ["198.51.100.69"], "ports": [f"tcp/{WHITE_PORT}"]}
GATEWAY = {"enabled": True, "lan_ifaces": [LAN_INTERFACE], "wan_iface": "twup0"}


@pytest.fixture(scope="module")
def world():
    with internet(PORTS, ADDRESSES), lan():
        yield


@pytest.fixture(scope="module")
def router(tmp_path_factory, world, zone_upstream):
    before = host_snapshot()
    apps = [server_app("alpha", PORTS, ADDRESSES, **ALPHA_RULES), server_app("beta", PORTS, ADDRESSES)]
    with api_daemon(tmp_path_factory.mktemp("lan"), apps, upstreams=[zone_upstream.address], whitelist=WHITELIST,
                    gateway=GATEWAY, dns_bind=f"{LAN_HOST4}:{DNS_PORT}") as running:
        for slot, name in enumerate(("alpha", "beta"), start=1):
            wait_app(f"twns-{slot}", name, ADDRESSES[0], PORT)
        running.host_before = before
        yield running


def from_lan(address, port=PORT):
    return ask_from(LAN, address, port)


def lan_lookup(name, rdtype):
    """The addresses a LAN client gets from the daemon for `name`, through dig."""
    result = subprocess.run(["ip", "netns", "exec", LAN, "dig", f"@{LAN_HOST4}", "-p", str(DNS_PORT), "+short",
                             "+tries=1", "+time=5", name, rdtype], capture_output=True, text=True, check=True)
    return result.stdout.split()


def test_lan_traffic_to_an_apps_rules_goes_through_its_namespace(router):
    internet_answer = {4: f"internet {LAN_CLIENT4}", 6: f"internet {LAN_CLIENT6}"}
    cases = [
        ("198.51.100.31", PORT, "alpha"),                       # address
        ("2001:db8:100::31", PORT, "alpha"),
        ("198.51.100.70", PORT, "alpha"),                       # inside a network
        ("198.51.100.24", RULE_PORT, "alpha"),                  # any address on the port
        ("2001:db8:100::24", RULE_PORT, "alpha"),
        ("198.51.100.24", PORT, internet_answer[4]),            # forwarded, not masqueraded
        ("2001:db8:100::24", PORT, internet_answer[6]),
        ("198.51.100.69", PORT, internet_answer[4]),            # whitelisted address in the network
        ("198.51.100.70", WHITE_PORT, internet_answer[4]),      # whitelisted port
    ]
    assert [(address, port, from_lan(address, port)) for address, port, _ in cases] == cases


def test_lan_clients_resolve_through_the_daemon_and_their_connections_follow_the_rules(router):
    assert from_lan("198.51.100.21") == f"internet {LAN_CLIENT4}"
    assert lan_lookup("www.shop.test", "A") == ["198.51.100.21"]
    assert lan_lookup("www.shop.test", "AAAA") == ["2001:db8:100::21"]
    assert [from_lan(address) for address in ZONE["www.shop.test"]] == ["alpha", "alpha"]

    assert lan_lookup("pay.shop.test", "A") == ["198.51.100.23"]
    assert from_lan("198.51.100.23") == f"internet {LAN_CLIENT4}"


def test_the_routers_own_traffic_follows_the_same_rules(router):
    assert [ask_from(None, address, PORT) for address in ("198.51.100.31", "198.51.100.24")] == \
        ["alpha", f"internet {UPLINK4}"]


def test_the_stop_leaves_the_router_as_it_was(router):
    assert router.process.stop() == 0, router.process.log()
    assert_host_unchanged(router.host_before, host_snapshot())
    assert from_lan("198.51.100.31") == f"internet {LAN_CLIENT4}"
