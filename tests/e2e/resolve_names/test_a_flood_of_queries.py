"""A flood of queries against an upstream that never answers, under a service's usual open-files limit
(1,024): the queries waiting for the upstream stay within their share of the descriptors, the rest
are dropped with a warn line, and what needs no wait (the dashboard name) is still answered."""

import os
import socket

import dns.message
import dns.rdatatype

from support import dns_client
from support.daemon import DaemonProcess, BINARY, free_port, sleep_app, write_config

LIMIT = 1024
FLOOD = 5000
DASHBOARD = {"enabled": True, "domain": "router.home", "addr": "192.0.2.80", "ttl_secs": 45}


def open_descriptors(pid):
    return len(os.listdir(f"/proc/{pid}/fd"))


def test_a_flood_keeps_the_descriptors_within_the_budget_and_the_dashboard_answers(tmp_path):
    # Bound but never read: every forwarded query waits its whole time limit.
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as silent:
        silent.bind(("127.0.0.1", 0))
        dns_bind = f"127.0.0.1:{free_port()}"
        config = write_config(tmp_path / "apps.yaml", [sleep_app("shop")], dns_bind=dns_bind,
                              upstreams=[f"127.0.0.1:{silent.getsockname()[1]}"],
                              dns={"request_timeout_ms": 3000, "dashboard": DASHBOARD})
        with DaemonProcess([BINARY, str(config)], wrapper=("prlimit", f"--nofile={LIMIT}:{LIMIT}")) as daemon:
            daemon.wait_started(["shop"])
            host, port = dns_bind.rsplit(":", 1)
            dns_client.send_queries(dns_client.Server(host, int(port)), (f"n{number}.flood.test" for number in range(FLOOD)))
            daemon.wait_for(r"^\[W\] dns query dropped: \d+ query tasks in flight$")
            assert open_descriptors(daemon.pid) < LIMIT

            reply = dns_client.udp(dns_client.Server(host, int(port)), dns.message.make_query("router.home", dns.rdatatype.A))
            assert [item.address for rrset in reply.message.answer for item in rrset] == ["192.0.2.80"]
            assert not any("Too many open files" in line for line in daemon.lines), daemon.log()
            assert daemon.stop() == 0, daemon.log()
