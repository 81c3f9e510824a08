"""The orderly stop: after SIGINT the host is as it was before the start, whatever ran meanwhile."""

import signal
import subprocess
import time

import pytest

from support.daemon import (app_processes, assert_host_unchanged, host_snapshot, sleep_app, start_daemon,
                            write_config)

GATEWAYS = {
    "host-only": {"enabled": False, "lan_ifaces": [], "wan_iface": None},
    "gateway": {"enabled": True, "lan_ifaces": ["lan0", "lan1"], "wan_iface": "wan0"},
}


def two_apps():
    return [
        sleep_app("alpha", cidrs=["192.0.2.0/24"], ips=["2001:db8::7"], ports=["tcp/8443"]),
        sleep_app("beta", domains=["example.org"], ports=["any/5000-5010"]),
    ]


def nft_tables():
    return subprocess.run(["nft", "list", "tables"], check=True, capture_output=True, text=True).stdout


@pytest.mark.parametrize("gateway", sorted(GATEWAYS))
def test_sigint_leaves_the_host_as_it_was(tmp_path, gateway):
    apps = two_apps()
    config = write_config(tmp_path / "apps.yaml", apps, gateway=GATEWAYS[gateway])
    before = host_snapshot()

    with start_daemon(config) as daemon:
        daemon.wait_started(["alpha", "beta"])
        # While it runs, its objects are really there.
        running = host_snapshot()
        assert "twns-1" in running["namespaces"] and "twns-2" in running["namespaces"]
        tables = nft_tables()
        assert all(f"table {name}\n" in tables for name in ("ip tarnwick_nat", "ip6 tarnwick_nat6", "inet tarnwick"))
        marks = subprocess.run(["nft", "list", "table", "inet", "tarnwick"], check=True, capture_output=True,
                               text=True).stdout
        assert "192.0.2.0/24" in marks and "2001:db8::7" in marks
        assert "tcp dport 8443 meta mark set 0x00001001" in marks
        assert "udp dport 5000-5010 meta mark set 0x00001002" in marks
        assert "-A FORWARD -i twh1 -j ACCEPT" in running["iptables"]
        assert "lookup 1002" in running["rules6"]
        assert len(app_processes(apps)) == 2
        assert daemon.stop() == 0, daemon.log()

    assert_host_unchanged(before, host_snapshot())
    assert not app_processes(apps)


def test_interrupts_during_the_shutdown_change_nothing(tmp_path):
    apps = two_apps()
    config = write_config(tmp_path / "apps.yaml", apps)
    before = host_snapshot()

    with start_daemon(config) as daemon:
        daemon.wait_started(["alpha", "beta"])
        daemon.interrupt()
        daemon.wait_for(r"^\[\*\] shutdown signal received$")
        # Keep interrupting until the daemon has gone.
        sent = 0
        while daemon.proc.poll() is None:
            try:
                daemon.proc.send_signal(signal.SIGINT)
                sent += 1
            except ProcessLookupError:
                break
            time.sleep(0.002)
        assert daemon.wait_exit() == 0, daemon.log()
        messages = daemon.messages()

    assert sent > 0
    assert messages.count("shutdown signal received") == 1
    assert "app=alpha namespace twns-1 removed" in messages and "app=beta namespace twns-2 removed" in messages
    assert_host_unchanged(before, host_snapshot())
    assert not app_processes(apps)
