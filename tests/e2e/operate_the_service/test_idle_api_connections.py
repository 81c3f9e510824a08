"""Idle clients of the API under a service's usual open-files limit (1,024): they cannot take the
descriptors that DNS forwarding needs, and a new API request is still answered."""

import resource
import socket

import dns.message
import dns.rdatatype
import requests

from support import dns_client
from support.daemon import BINARY, DaemonProcess, free_port, sleep_app, write_config
from support.upstream import ScriptedUpstream

LIMIT = 1024
IDLE = 1100
# Far beyond what an answer takes, and short of what 1,100 silent peers would cost one after another.
ANSWER_WAIT = 15


class Server:
    def __init__(self, bind):
        host, port = bind.rsplit(":", 1)
        self.host, self.port = host, int(port)


def open_idle(api_bind, count):
    host, port = api_bind.rsplit(":", 1)
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (max(soft, min(hard, count + 512)), hard))
    idle = []
    for _ in range(count):
        sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        sock.setblocking(False)
        sock.connect_ex((host, int(port)))
        idle.append(sock)
    return idle


def test_idle_api_connections_leave_dns_and_the_api_working(tmp_path):
    upstream = ScriptedUpstream(zone={"forwarded.test": ["192.0.2.55"]})
    api_bind = f"127.0.0.1:{free_port()}"
    dns_bind = f"127.0.0.1:{free_port()}"
    config = write_config(tmp_path / "apps.yaml", [sleep_app("shop")], api_bind=api_bind, dns_bind=dns_bind,
                          upstreams=[upstream.address])
    idle = []
    try:
        with DaemonProcess([BINARY, str(config)], wrapper=("prlimit", f"--nofile={LIMIT}:{LIMIT}")) as daemon:
            daemon.wait_started(["shop"])
            idle = open_idle(api_bind, IDLE)

            reply = dns_client.udp(Server(dns_bind), dns.message.make_query("forwarded.test", dns.rdatatype.A))
            assert [item.address for rrset in reply.message.answer for item in rrset] == ["192.0.2.55"]
            health = requests.get(f"http://{api_bind}/api/v1/health", timeout=ANSWER_WAIT)
            assert health.status_code == 200, health.text
            assert not any("Too many open files" in line for line in daemon.lines), daemon.log()
            assert daemon.stop() == 0, daemon.log()
    finally:
        for sock in idle:
            sock.close()
        upstream.close()
