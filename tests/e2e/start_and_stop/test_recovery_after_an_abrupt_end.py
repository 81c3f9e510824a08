"""Recovery after an abrupt end: a daemon killed with SIGKILL at any point (or interrupted before its
main wait) leaves its objects behind; the next normal start clears them, and its orderly stop leaves
the host as it was before the first start. The killed run's apps keep running, as designed; the
test ends them itself."""

import signal

import pytest

from support.daemon import (app_processes, assert_host_unchanged, end_processes, host_snapshot, sleep_app,
                            start_daemon, wait_app_processes, wait_tools_gone, write_config)

# (signal, record after which it is sent; None: once the daemon runs)
POINTS = {
    "kill-after-load": (signal.SIGKILL, r"^\[\*\] loaded 2 apps, "),
    "kill-inside-first-namespace": (signal.SIGKILL, r"^\[D\] app=alpha created veth "),
    "kill-after-first-namespace": (signal.SIGKILL, r"^\[\*\] app=alpha namespace twns-1 is ready$"),
    "kill-inside-second-namespace": (signal.SIGKILL, r"^\[D\] app=beta installed host route table=1002 "),
    "kill-during-internet-access": (signal.SIGKILL, r"^\[D\] syncing namespace internet access rules "),
    "kill-while-running": (signal.SIGKILL, None),
    "interrupt-after-netlink": (signal.SIGINT, r"^\[D\] host netlink connection established$"),
    "interrupt-inside-second-namespace": (signal.SIGINT, r"^\[D\] app=beta setting up namespace twns-2$"),
}


def apps_with_rules():
    return [
        sleep_app("alpha", cidrs=["192.0.2.0/24"], ports=["tcp/8443"]),
        sleep_app("beta", ips=["198.51.100.9", "2001:db8::9"]),
    ]


@pytest.mark.parametrize("point", list(POINTS))
def test_next_start_clears_what_an_abrupt_end_left(tmp_path, point):
    sig, record = POINTS[point]
    first_apps = apps_with_rules()
    config = write_config(tmp_path / "apps.yaml", first_apps)
    before = host_snapshot()

    with start_daemon(config, "-v") as daemon:
        if record is None:
            daemon.wait_started(["alpha", "beta"])
            wait_app_processes(first_apps)
        else:
            daemon.wait_for(record)
        daemon.proc.send_signal(sig)
        assert daemon.wait_exit(drain=False) == -sig
        messages = daemon.messages()
    assert "shutdown signal received" not in messages

    leftover_apps = app_processes(first_apps)
    if record is None:
        assert len(leftover_apps) == 2, "the apps of a killed daemon keep running"
    end_processes(list(leftover_apps))
    wait_tools_gone()

    # The same configuration again, but the apps' processes are new ones.
    second_apps = apps_with_rules()
    write_config(config, second_apps)
    with start_daemon(config) as daemon:
        daemon.wait_started(["alpha", "beta"])
        assert daemon.stop() == 0, daemon.log()

    assert_host_unchanged(before, host_snapshot())
    assert not app_processes(second_apps)
