"""Recovery after an abrupt end: a daemon killed with SIGKILL or SIGTERM at any point (or interrupted
before its main wait) leaves its objects behind, and its apps run on in their namespaces. The next
start kills those apps before it rebuilds the namespaces, so each app runs once, and clears the rest;
its orderly stop leaves the host as it was before the first start."""

import signal

import pytest

from support.daemon import (app_processes, assert_host_unchanged, host_snapshot, processes, reap_orphans,
                            sleep_app, start_daemon, wait_app_processes, wait_tools_gone, write_config)

# (signal, record after which it is sent), all before the apps run
POINTS = {
    "kill-after-load": (signal.SIGKILL, r"^\[\*\] loaded 2 apps, "),
    "kill-inside-first-namespace": (signal.SIGKILL, r"^\[D\] app=alpha created veth "),
    "kill-after-first-namespace": (signal.SIGKILL, r"^\[\*\] app=alpha namespace twns-1 is ready$"),
    "kill-inside-second-namespace": (signal.SIGKILL, r"^\[D\] app=beta installed host route table=1002 "),
    "kill-during-internet-access": (signal.SIGKILL, r"^\[D\] syncing namespace internet access rules "),
    "interrupt-after-netlink": (signal.SIGINT, r"^\[D\] host netlink connection established$"),
    "interrupt-inside-second-namespace": (signal.SIGINT, r"^\[D\] app=beta setting up namespace twns-2$"),
}

ABRUPT_ENDS = {"sigkill": signal.SIGKILL, "sigterm": signal.SIGTERM}


def apps_with_rules():
    return [
        sleep_app("alpha", cidrs=["192.0.2.0/24"], ports=["tcp/8443"]),
        sleep_app("beta", ips=["198.51.100.9", "2001:db8::9"]),
    ]


def end_abruptly(daemon, sig):
    daemon.proc.send_signal(sig)
    # The apps still hold the daemon's output open.
    assert daemon.wait_exit(drain=False) == -sig
    assert "shutdown signal received" not in daemon.messages()


@pytest.mark.parametrize("point", list(POINTS))
def test_next_start_clears_what_an_abrupt_end_left(tmp_path, point):
    sig, record = POINTS[point]
    config = write_config(tmp_path / "apps.yaml", apps_with_rules())
    before = host_snapshot()

    with start_daemon(config, "-v") as daemon:
        daemon.wait_for(record)
        end_abruptly(daemon, sig)
    wait_tools_gone()

    # The same configuration again, but the apps' processes are new ones.
    second_apps = apps_with_rules()
    write_config(config, second_apps)
    with start_daemon(config) as daemon:
        daemon.wait_started(["alpha", "beta"])
        assert not [m for m in daemon.messages() if " leftover process(es) " in m], daemon.log()
        assert daemon.stop() == 0, daemon.log()

    assert_host_unchanged(before, host_snapshot())
    assert not app_processes(second_apps)


def wait_each_app_once(daemon, apps, left, ended):
    """Waits for the apps of this run; the ones of earlier runs (`ended`, the last of which `left`
    running) must be gone, and the start must have said so."""
    daemon.wait_started(["alpha", "beta"])
    running = wait_app_processes(apps)
    assert len(running) == 2, f"each app runs once: {running}"
    assert not set(processes()) & ended, "the apps of an earlier run are gone"
    expected = [
        "app=alpha killed 1 leftover process(es) in namespace twns-1",
        "app=beta killed 1 leftover process(es) in namespace twns-2",
    ] if left else []
    assert [m for m in daemon.messages() if " leftover process(es) " in m] == expected, daemon.log()
    return running


@pytest.mark.parametrize("end", list(ABRUPT_ENDS))
def test_next_start_ends_the_apps_an_abrupt_end_left_running(tmp_path, end):
    sig = ABRUPT_ENDS[end]
    apps = apps_with_rules()
    config = write_config(tmp_path / "apps.yaml", apps)
    before = host_snapshot()
    left, ended = {}, set()

    # Ended abruptly again and again: each start finds the apps of the one before still running.
    for _ in range(3):
        with start_daemon(config) as daemon:
            running = wait_each_app_once(daemon, apps, left, ended)
            end_abruptly(daemon, sig)
        left = app_processes(apps)
        assert left == running, "the apps run on until the next start"
        ended |= set(left)
        wait_tools_gone()

    with start_daemon(config) as daemon:
        wait_each_app_once(daemon, apps, left, ended)
        assert daemon.stop() == 0, daemon.log()

    reap_orphans()
    assert not app_processes(apps)
    assert_host_unchanged(before, host_snapshot())
