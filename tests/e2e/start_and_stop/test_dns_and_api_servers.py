"""The DNS server and the API server as start-up spawns them and the shutdown stops them; a server
that cannot bind ends alone and the daemon runs on without it."""

import re
import socket

import dns.message
import dns.query
import dns.rcode
import pytest
import requests

from support.daemon import (assert_host_unchanged, host_snapshot, sleep_app, start_daemon, wait_app_processes,
                            write_config)

DASHBOARD = {"enabled": True, "domain": "Dash.Example.", "addr": "192.0.2.80", "ttl_secs": 30}


def binds(config_text):
    dns_bind, api_bind = re.findall(r'bind: "(127\.0\.0\.1:\d+)"', config_text)
    return dns_bind, api_bind


def ask_dashboard(dns_bind, over_tcp=False):
    host, port = dns_bind.rsplit(":", 1)
    query = dns.message.make_query("dash.example", "A")
    ask = dns.query.tcp if over_tcp else dns.query.udp
    return ask(query, host, port=int(port), timeout=5)


def test_dns_and_api_serve_until_the_shutdown_stops_them_in_order(tmp_path):
    config = write_config(tmp_path / "apps.yaml", [sleep_app("alpha"), sleep_app("beta")],
                          dns={"dashboard": DASHBOARD})
    dns_bind, api_bind = binds(config.read_text())
    before = host_snapshot()

    with start_daemon(config) as daemon:
        daemon.wait_started(["alpha", "beta"])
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


@pytest.mark.parametrize("taken", ["api", "dns"])
def test_a_server_that_cannot_bind_ends_alone(tmp_path, taken):
    # The test holds the address first: that server logs its failure, the other and the apps run on.
    kind = socket.SOCK_STREAM if taken == "api" else socket.SOCK_DGRAM
    with socket.socket(socket.AF_INET, kind) as holder:
        holder.bind(("127.0.0.1", 0))
        if taken == "api":
            holder.listen()
        held = "127.0.0.1:%d" % holder.getsockname()[1]
        binds_given = {"api_bind": held} if taken == "api" else {"dns_bind": held}
        apps = [sleep_app("alpha")]
        config = write_config(tmp_path / "apps.yaml", apps, dns={"dashboard": DASHBOARD}, **binds_given)
        dns_bind, api_bind = binds(config.read_text())

        with start_daemon(config) as daemon:
            daemon.wait_started(["alpha"], listening=False)
            daemon.wait_for(rf"^\[E\] {taken} service failed: ")
            if taken == "api":
                daemon.wait_for(r"^\[\*\] dns server listening on udp/tcp ")
                assert [rr.address for rrset in ask_dashboard(dns_bind).answer for rr in rrset] == ["192.0.2.80"]
            else:
                daemon.wait_for(r"^\[\*\] api server listening on http://")
                assert requests.get(f"http://{api_bind}/api/v1/nothing", timeout=5).status_code == 404
            assert len(wait_app_processes(apps)) == 1
            assert daemon.stop() == 0, daemon.log()
            records = daemon.records()

    server = "api server" if taken == "api" else "dns server"
    assert [message for level, message in records if level == "E"] == [
        f"{taken} service failed: cannot bind {server} at {held}: Address already in use (os error 98)"]
    assert "app=alpha stopped by shutdown" in [message for _, message in records]
