"""Start-up of the built daemon: the order of its records, where the rules database lies, and the
move of rule lists out of the configuration file into that database."""

import re
import sqlite3
import subprocess
from pathlib import Path

import pytest

from support.daemon import BINARY, DaemonProcess, sleep_app, start_daemon, write_config


def subsequence_positions(messages, expected):
    """Positions of `expected` (regexes) in `messages`, in that order; fails naming the first missing."""
    positions, start = [], 0
    for pattern in expected:
        regex = re.compile(pattern)
        for index in range(start, len(messages)):
            if regex.fullmatch(messages[index]):
                positions.append(index)
                start = index + 1
                break
        else:
            raise AssertionError(f"no /{pattern}/ after position {start} in:\n" + "\n".join(messages))
    return positions


def test_start_up_and_shutdown_records_come_in_order(tmp_path):
    apps = [sleep_app("alpha", cidrs=["192.0.2.0/24"]), sleep_app("beta", restart="never")]
    dashboard = {"enabled": True, "domain": "Dash.Example", "addr": "192.0.2.53", "ttl_secs": 60}
    config = write_config(tmp_path / "apps.yaml", apps, restart_backoff_secs=3, dns={"dashboard": dashboard})
    text = config.read_text()
    dns_bind = re.search(r'bind: "(127\.0\.0\.1:\d+)"', text).group(1)
    api_bind = re.findall(r'bind: "(127\.0\.0\.1:\d+)"', text)[1]
    db = tmp_path / "apps.sqlite3"

    with start_daemon(config, "-v") as daemon:
        daemon.wait_started(["alpha", "beta"])
        assert daemon.stop() == 0
        records = daemon.records()

    messages = [message for _, message in records]
    start_up = [
        r"verbosity level set to 1",
        re.escape(f"legacy yaml rules migrated to sqlite db={db} and removed from {config}"),
        re.escape(f"loaded 2 apps, api_bind={api_bind}, dns_bind={dns_bind}, dns_upstreams=1, "
                  "gateway_enabled=false, restart_backoff_secs=3"),
        r"host netlink connection established",
        r"app=alpha setting up namespace twns-1",
        r"app=alpha namespace twns-1 is ready",
        r"app=beta setting up namespace twns-2",
        r"app=beta namespace twns-2 is ready",
        r"ensuring namespace internet access for 2 namespace\(s\)",
        r"syncing namespace internet access rules for 2 namespace\(s\)",
        r"dns dashboard alias enabled domain=dash\.example addr=192\.0\.2\.53 ttl_secs=60",
        r"syncing initial nft routing entries",
        r"syncing nft mark table with 2 route set\(s\)",
    ]
    positions = subsequence_positions(messages, start_up)
    # The tasks start together after the mark table is written; their first records interleave.
    spawned = [index for index, message in enumerate(messages) if " spawning in namespace=" in message]
    assert len(spawned) == 2 and min(spawned) > positions[-1]
    for listening in (f"dns server listening on udp/tcp {dns_bind} with 1 upstream(s)",
                      f"api server listening on http://{api_bind}"):
        assert messages.index(listening) > positions[-1]

    shutdown = [
        r"shutdown signal received",
        r"app=beta namespace twns-2 removed",
        r"app=alpha namespace twns-1 removed",
    ]
    stop_positions = subsequence_positions(messages, shutdown)
    assert stop_positions[0] > max(spawned)
    for name in ("alpha", "beta"):
        stopped = messages.index(f"app={name} stopped by shutdown")
        assert stop_positions[0] < stopped < stop_positions[1]
    assert messages.count("shutdown signal received") == 1

    levels = dict((message, level) for level, message in records)
    assert levels["verbosity level set to 1"] == "D"
    assert levels["shutdown signal received"] == "*"
    assert not [message for level, message in records if level in ("E", "W")]


def read_rules(db):
    with sqlite3.connect(db) as conn:
        return sorted(conn.execute("SELECT app, kind, value FROM app_rules"))


def read_rules_in_mount_namespace(pid, db):
    """As read_rules, for a file seen only by the process `pid` (SQLite resolves /proc/PID/root)."""
    out = subprocess.run(["nsenter", "-t", str(pid), "-m", "sqlite3", "-separator", "|", db,
                          "SELECT app, kind, value FROM app_rules"], check=True, capture_output=True, text=True).stdout
    return sorted(tuple(line.split("|")) for line in out.splitlines())


MIGRATED_APPS = [
    {"domains": ["Example.COM."], "ips": ["10.9.8.7"], "cidrs": ["198.51.100.7/24"], "ports": ["TCP:8443"]},
    {"ports": ["udp/5000-5010"]},
]
MIGRATED_ROWS = sorted([
    ("alpha", "cidrs", "198.51.100.0/24"), ("alpha", "domains", "*.example.com"), ("alpha", "domains", "example.com"),
    ("alpha", "ips", "10.9.8.7"), ("alpha", "ports", "tcp/8443"), ("beta", "ports", "udp/5000-5010"),
])


def migrating_config(path):
    apps = [sleep_app("alpha", **MIGRATED_APPS[0]), sleep_app("beta", **MIGRATED_APPS[1])]
    return write_config(path, apps, whitelist={"domains": ["keep.example"], "ips": [], "cidrs": [], "ports": []})


def run_once(config, *wrapper_and_flags, wrapper=()):
    """Starts, waits until both apps run, stops with SIGINT; the records."""
    with start_daemon(config, "-v", wrapper=wrapper) as daemon:
        daemon.wait_started(["alpha", "beta"])
        assert daemon.stop() == 0, daemon.log()
        return daemon.messages()


def migration_records(messages):
    return [message for message in messages if message.startswith("legacy yaml rules migrated to sqlite")]


def test_rule_lists_move_into_the_database_once(tmp_path):
    config = migrating_config(tmp_path / "apps.yaml")
    db = tmp_path / "apps.sqlite3"

    first = run_once(config)
    assert migration_records(first) == [f"legacy yaml rules migrated to sqlite db={db} and removed from {config}"]
    assert read_rules(db) == MIGRATED_ROWS
    rewritten = config.read_text()
    # Every key stays; the apps' four lists are empty; the whitelist keeps its rules.
    assert rewritten.count("domains: []") == 2 and rewritten.count("ports: []") == 3, rewritten
    assert "keep.example" in rewritten and "Example" not in rewritten and "8443" not in rewritten
    mtime = config.stat().st_mtime_ns

    second = run_once(config)
    assert migration_records(second) == []
    assert config.read_text() == rewritten and config.stat().st_mtime_ns == mtime
    assert read_rules(db) == MIGRATED_ROWS


@pytest.mark.parametrize("layout", ["sibling", "no-extension", "symlink"])
def test_database_lies_beside_the_resolved_configuration(tmp_path, layout):
    real_dir = tmp_path / "real"
    real_dir.mkdir()
    name = "apps" if layout == "no-extension" else "apps.yaml"
    real = migrating_config(real_dir / name)
    given = real
    if layout == "symlink":
        link_dir = tmp_path / "links"
        link_dir.mkdir()
        given = link_dir / "link.yaml"
        given.symlink_to(real)

    messages = run_once(given)

    db = real_dir / "apps.sqlite3"
    assert migration_records(messages) == [f"legacy yaml rules migrated to sqlite db={db} and removed from {real}"]
    assert read_rules(db) == MIGRATED_ROWS
    assert sorted(p.name for p in real_dir.iterdir() if "sqlite3" in p.name)[0] == "apps.sqlite3"
    if layout == "symlink":
        # The link is followed, not replaced, and nothing lands beside it.
        assert given.is_symlink() and given.resolve() == real
        assert sorted(p.name for p in given.parent.iterdir()) == ["link.yaml"]
        assert "domains: []" in real.read_text()


# Runs the daemon in a mount namespace of its own in which /etc and /var/lib are overlays on a tmpfs
# and /etc/tarnwick and /var/lib/tarnwick private tmpfs mounts, so nothing lands on the real host.
ETC_WRAPPER = r"""
set -e
scratch=$1; config=$2; shift 2
mount -t tmpfs tmpfs "$scratch"
for dir in /etc /var/lib; do
  layer="$scratch/$(echo "$dir" | tr / _)"
  mkdir -p "$layer/upper" "$layer/work"
  mount -t overlay overlay -o "lowerdir=$dir,upperdir=$layer/upper,workdir=$layer/work" "$dir"
  mkdir -p "$dir/tarnwick"
  mount -t tmpfs tmpfs "$dir/tarnwick"
done
cp "$config" /etc/tarnwick/daemon.yaml
exec "$@"
"""


def test_configuration_under_etc_tarnwick_keeps_its_rules_in_var_lib(tmp_path):
    assert not Path("/etc/tarnwick").exists() and not Path("/var/lib/tarnwick").exists(), \
        "this test hides /etc/tarnwick and /var/lib/tarnwick of its own; the host must not have them"
    source = migrating_config(tmp_path / "daemon.yaml")
    scratch = tmp_path / "scratch"
    scratch.mkdir()
    wrapper = ["unshare", "--mount", "--propagation", "private", "sh", "-c", ETC_WRAPPER, "wrapper", str(scratch),
               str(source)]

    with DaemonProcess([BINARY, "/etc/tarnwick/daemon.yaml", "-v"], wrapper=wrapper) as daemon:
        daemon.wait_started(["alpha", "beta"])
        # The daemon's own view of the file system, through its mount namespace.
        root = Path(f"/proc/{daemon.pid}/root")
        assert read_rules_in_mount_namespace(daemon.pid, "/var/lib/tarnwick/rules.sqlite3") == MIGRATED_ROWS
        assert "domains: []" in (root / "etc/tarnwick/daemon.yaml").read_text()
        assert not (root / "etc/tarnwick/daemon.sqlite3").exists()
        assert daemon.stop() == 0, daemon.log()
        messages = daemon.messages()

    assert migration_records(messages) == [
        "legacy yaml rules migrated to sqlite db=/var/lib/tarnwick/rules.sqlite3 and removed from "
        "/etc/tarnwick/daemon.yaml"]
    assert not Path("/etc/tarnwick").exists() and not Path("/var/lib/tarnwick").exists()
