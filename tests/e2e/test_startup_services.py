"""The DNS server and the API server as start-up spawns them and the shutdown stops them; a server
that cannot bind ends alone and the daemon runs on without it."""

import re
import socket

import dns.message
import dns.query
import dns.rcode
import requests

from support.daemon import assert_host_unchanged, host_snapshot, sleep_app, start_daemon, write_config

DASHBOARD = {"enabled": True, "domain": "Dash.Example.", "addr": "192.0.2.80", "ttl_secs": 30}


def binds(config_text):
    dns_bind, api_bind = re.findall(r'bind: "(127\.0\.0\.1:\d+)"', config_text)
    return dns_bind, api_bind


def ask_dashboard(dns_bind, over_tcp=False):
    host, port = dns_bind.rsplit(":", 1)
    query = dns.message.make_query("dash.example", "A")
    ask = dns.query.tcp if over_tcp else dns.query.udp
    return ask(query, host, port=int(port), timeout=5)


def wait_listening(daemon):
    daemon.wait_for(r"^\[\*\] dns server listening on udp/tcp ")
    daemon.wait_for(r"^\[\*\] api server listening on http://")


def test_dns_and_api_serve_until_the_shutdown_stops_them_in_order(tmp_path):
    config = write_config(tmp_path / "apps.yaml", [sleep_app("alpha"), sleep_app("beta")],
                          dns={"dashboard": DASHBOARD})
    dns_bind, api_bind = binds(config.read_text())
    before = host_snapshot()

    with start_daemon(config) as daemon:
        daemon.wait_started(["alpha", "beta"])
        wait_listening(daemon)
        for over_tcp in (False, True):
            answer = ask_dashboard(dns_bind, over_tcp)
            assert answer.rcode() == dns.rcode.NOERROR
            assert [rr.address for rrset in answer.answer for rr in rrset] == ["192.0.2.80"]
        response = requests.get(f"http://{api_bind}/api/v1/nothing", timeout=5)
        assert response.status_code == 404 and response.json() == {"error": "unknown api route"}
        assert daemon.stop() == 0, daemon.log()
        messages = daemon.messages()

    assert messages.count(f"dns server listening on udp/tcp {dns_bind} with 1 upstream(s)") == 1
    assert messages.count(f"api server listening on http://{api_bind}") == 1
    signal_at = messages.index("shutdown signal received")
    first_removal = messages.index("app=beta namespace twns-2 removed")
    for stopped in ("dns server shutdown requested", "api server shutdown requested", "app=alpha stopped by shutdown",
                    "app=beta stopped by shutdown"):
        assert signal_at < messages.index(stopped) < first_removal, stopped
    assert_host_unchanged(before, host_snapshot())


def test_a_server_that_cannot_bind_ends_alone(tmp_path):
    # Both addresses taken by the test: each server logs its failure and the rest runs on.
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as api_holder, \
            socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as dns_holder:
        api_holder.bind(("127.0.0.1", 0))
        api_holder.listen()
        dns_holder.bind(("127.0.0.1", 0))
        api_bind = "127.0.0.1:%d" % api_holder.getsockname()[1]
        dns_bind = "127.0.0.1:%d" % dns_holder.getsockname()[1]
        config = write_config(tmp_path / "apps.yaml", [sleep_app("alpha")], dns_bind=dns_bind, api_bind=api_bind)

        with start_daemon(config) as daemon:
            daemon.wait_started(["alpha"])
            daemon.wait_for(r"^\[E\] dns service failed: ")
            daemon.wait_for(r"^\[E\] api service failed: ")
            assert daemon.stop() == 0, daemon.log()
            records = daemon.records()

    # The two tasks fail concurrently, in either order.
    errors = sorted(message for level, message in records if level == "E")
    assert errors == [
        f"api service failed: cannot bind api server at {api_bind}: Address already in use (os error 98)",
        f"dns service failed: cannot bind dns server at {dns_bind}: Address already in use (os error 98)",
    ]
    assert "app=alpha stopped by shutdown" in [message for _, message in records]
