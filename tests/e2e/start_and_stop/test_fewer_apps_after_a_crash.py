"""A run with more apps that ended without clean-up, then a start with fewer (an app removed by
PUT /config, then a crash): the start removes what the run left of the slots no app holds now, with
their processes, as it does for its own slots; the orderly stop then leaves the host as it was
before the first start. An administrator's objects that look like the daemon's stay."""

import signal
import subprocess

from support.daemon import (app_processes, assert_host_unchanged, host_snapshot, reap_orphans, sleep_app, start_daemon,
                            wait_app_processes, wait_tools_gone, write_config)

NAMES = ["alpha", "beta", "gamma", "delta", "epsilon", "zeta"]

# Names, rules and routes of the daemon's kinds that are not the daemon's: no slot in the name, a
# slot's priority and mark into another table, other routes of a slot's table, iptables rules that
# name a slot's link or network but are not the ones a start inserts.
LOOK_ALIKES = [
    ["ip", "netns", "add", "twns-foo"],
    ["ip", "netns", "add", "twns-06"],
    ["ip", "link", "add", "twh1x", "type", "veth", "peer", "name", "twh6x"],
    # Final addresses at once, so the host does not change by itself while the test compares it.
    ["sysctl", "-q", "-w", "net.ipv6.conf.twh1x.accept_dad=0"],
    ["sysctl", "-q", "-w", "net.ipv6.conf.twh6x.accept_dad=0"],
    ["ip", "link", "set", "twh1x", "up"],
    ["ip", "link", "set", "twh6x", "up"],
    ["ip", "rule", "add", "fwmark", "0x1006", "table", "2006", "pref", "10006"],
    ["ip", "-6", "rule", "add", "fwmark", "0x1006", "table", "2006", "pref", "10006"],
    ["ip", "route", "add", "198.51.100.0/24", "dev", "twh1x", "table", "1006"],
    ["iptables", "-A", "FORWARD", "-i", "twh6", "-p", "tcp", "--dport", "9", "-j", "DROP"],
    ["iptables", "-t", "nat", "-A", "POSTROUTING", "-s", "10.200.6.0/24", "-j", "MASQUERADE"],
]


# The same objects gone again, so the tests after this one find the host as it was.
LOOK_ALIKES_REMOVED = [
    ["ip", "netns", "delete", "twns-foo"],
    ["ip", "netns", "delete", "twns-06"],
    ["ip", "link", "delete", "twh1x"],
    ["ip", "rule", "delete", "pref", "10006"],
    ["ip", "-6", "rule", "delete", "pref", "10006"],
    ["iptables", "-D", "FORWARD", "-i", "twh6", "-p", "tcp", "--dport", "9", "-j", "DROP"],
    ["iptables", "-t", "nat", "-D", "POSTROUTING", "-s", "10.200.6.0/24", "-j", "MASQUERADE"],
]


def apps_with_rules(count):
    return [sleep_app(name, ips=[f"198.51.100.{slot}"], ports=[f"tcp/{8000 + slot}"])
            for slot, name in enumerate(NAMES[:count], start=1)]


def run(argv):
    return subprocess.run(argv, check=True, capture_output=True, text=True).stdout


def slot_six_objects():
    """What of slot 6 the kernel holds, in the forms the daemon makes them."""
    found = []
    if "twns-6" in run(["ip", "netns", "list"]).split():
        found.append("namespace")
    if subprocess.run(["ip", "link", "show", "twh6"], capture_output=True).returncode == 0:
        found.append("link")
    for family in ("-4", "-6"):
        if "lookup 1006" in run(["ip", family, "rule", "show", "pref", "10006"]):
            found.append(f"rule{family}")
        routes = subprocess.run(["ip", family, "route", "show", "table", "1006"], capture_output=True, text=True)
        if "default" in routes.stdout:
            found.append(f"route{family}")
    rules = run(["iptables-save"])
    found += [rule for rule in ("-A FORWARD -i twh6 -j ACCEPT", "-A POSTROUTING -s 10.200.6.2/32 -j MASQUERADE")
              if rule in rules]
    return found


def test_a_start_with_fewer_apps_clears_the_slots_left_over(tmp_path):
    for argv in LOOK_ALIKES:
        run(argv)
    try:
        crash_six_then_run_five(tmp_path)
    finally:
        for argv in LOOK_ALIKES_REMOVED:
            subprocess.run(argv, capture_output=True)


def crash_six_then_run_five(tmp_path):
    before = host_snapshot()

    six = apps_with_rules(6)
    config = write_config(tmp_path / "apps.yaml", six)
    with start_daemon(config) as daemon:
        daemon.wait_started(NAMES)
        wait_app_processes(six)
        assert len(slot_six_objects()) == 8, slot_six_objects()
        daemon.proc.send_signal(signal.SIGKILL)
        assert daemon.wait_exit(drain=False) == -signal.SIGKILL
    wait_tools_gone()
    assert len(app_processes(six)) == 6, "the apps run on after the crash"

    five = apps_with_rules(5)
    write_config(config, five)
    with start_daemon(config) as daemon:
        daemon.wait_started(NAMES[:5])
        # Slot 6 is gone at once, its app with it; the others run once each.
        assert slot_six_objects() == []
        assert not app_processes(six)
        assert len(wait_app_processes(five)) == 5
        messages = daemon.messages()
        assert "removing slot 6 left by an earlier run" in messages, daemon.log()
        assert "app=(slot 6) killed 1 leftover process(es) in namespace twns-6" in messages, daemon.log()
        assert "app=(slot 6) namespace twns-6 removed" in messages, daemon.log()
        assert not [m for m in messages if m.startswith("removing slot") and m != "removing slot 6 left by an earlier run"]
        assert daemon.stop() == 0, daemon.log()

    reap_orphans()
    assert not app_processes(five)
    assert_host_unchanged(before, host_snapshot())
