"""Apps whose namespace cannot be set up: each is logged once and skipped; with none left, start-up
fails and leaves nothing behind. A link of the namespace-side veth's name on the host makes the
kernel refuse the app's veth pair."""

import contextlib
import subprocess

from support.daemon import (app_processes, assert_host_unchanged, host_snapshot, run_daemon_to_end, sleep_app,
                            start_daemon, wait_app_processes, write_config)


@contextlib.contextmanager
def blocked_slots(*slots):
    """Occupies twn<slot> on the host, for the time of the block."""
    for slot in slots:
        subprocess.run(["ip", "link", "add", f"twn{slot}", "type", "veth", "peer", "name", f"twblock{slot}"], check=True)
    try:
        yield
    finally:
        for slot in slots:
            subprocess.run(["ip", "link", "del", f"twn{slot}"], check=True)


def mark_table():
    return subprocess.run(["nft", "list", "table", "inet", "tarnwick"], check=True, capture_output=True,
                          text=True).stdout


def setup_failures(messages):
    return [message for message in messages if " network setup failed: " in message]


def test_an_app_that_cannot_be_set_up_is_skipped(tmp_path):
    apps = [sleep_app("alpha", cidrs=["192.0.2.0/24"]), sleep_app("beta", cidrs=["198.51.100.0/24"])]
    config = write_config(tmp_path / "apps.yaml", apps)
    with blocked_slots(1):
        before = host_snapshot()
        with start_daemon(config) as daemon:
            daemon.wait_started(["beta"])
            running = wait_app_processes(apps[1:])
            snapshot = host_snapshot()
            assert "twns-2" in snapshot["namespaces"] and "twns-1" not in snapshot["namespaces"]
            assert "-A FORWARD -i twh2 -j ACCEPT" in snapshot["iptables"]
            assert "twh1" not in snapshot["iptables"] and "lookup 1001" not in snapshot["rules4"]
            # The DNS side and the mark table know the started app alone.
            marks = mark_table()
            assert "set dst4_2 " in marks and "198.51.100.0/24" in marks
            assert "dst4_1" not in marks and "192.0.2.0/24" not in marks
            assert daemon.stop() == 0, daemon.log()
            records = daemon.records()
        assert_host_unchanged(before, host_snapshot())

    failures = [(level, message) for level, message in records if " network setup failed: " in message]
    assert failures == [("E", "app=alpha network setup failed: cannot create veth pair for app=alpha: "
                              "File exists (os error 17)")]
    messages = [message for _, message in records]
    assert not any(message.startswith("app=alpha spawning") for message in messages)
    assert len(running) == 1 and not app_processes(apps)


def test_no_app_started_fails_start_up_and_leaves_nothing(tmp_path):
    apps = [sleep_app("alpha"), sleep_app("beta")]
    config = write_config(tmp_path / "apps.yaml", apps)
    with blocked_slots(1, 2):
        before = host_snapshot()
        status, lines = run_daemon_to_end(config)
        assert_host_unchanged(before, host_snapshot())

    assert status == 1
    assert lines[-1] == "Error: no app namespace was started"
    assert len(setup_failures(lines)) == 2
    assert [line.split(" network")[0] for line in setup_failures(lines)] == ["[E] app=alpha", "[E] app=beta"]
    assert not app_processes(apps)
