"""The README's run command: scripts/run starts the daemon with the shipped example as it is, which
serves DNS and the API on loopback, and leaves the work tree unchanged."""

import subprocess

import dns.message
import dns.query
import dns.rcode
import requests

from support.daemon import REPO, START_TIMEOUT, DaemonProcess

EXAMPLE = REPO / "examples" / "tarnwick.yaml"


def tracked_changes():
    return subprocess.run(["git", "-C", str(REPO), "status", "--porcelain", "--", "examples", "scripts"],
                          check=True, capture_output=True, text=True).stdout


def run_example(run_dir):
    """One run of scripts/run without a configuration, up to its orderly stop; its records."""
    with DaemonProcess([str(REPO / "scripts" / "run")], env={"TARNWICK_RUN_DIR": str(run_dir)}) as daemon:
        # The script may still have to configure the build folder first.
        daemon.wait_for(r"^\[\*\] dns server listening on udp/tcp 127\.0\.0\.1:5353 ", timeout=10 * START_TIMEOUT)
        daemon.wait_for(r"^\[\*\] api server listening on http://127\.0\.0\.1:8080$")
        daemon.wait_started(["demo"])

        # No upstream is reachable here: the forwarder still answers, from its dashboard entry or
        # with its own SERVFAIL.
        for ask in (dns.query.udp, dns.query.tcp):
            query = dns.message.make_query("tarnwick.local", "A")
            answer = ask(query, "127.0.0.1", port=5353, timeout=10)
            assert answer.id == query.id and answer.rcode() in (dns.rcode.NOERROR, dns.rcode.SERVFAIL)
        response = requests.get("http://127.0.0.1:8080/api/v1/nothing", timeout=10)
        assert response.status_code == 404 and response.json() == {"error": "unknown api route"}
        assert response.headers["access-control-allow-origin"] == "*"

        assert daemon.stop() == 0, daemon.log()
        return daemon.messages()


def test_run_command_serves_the_shipped_example_from_a_copy(tmp_path):
    shipped = EXAMPLE.read_bytes()
    changes = tracked_changes()
    run_dir = tmp_path / "run"

    first = run_example(run_dir)
    copy = run_dir / "tarnwick.yaml"
    assert [m for m in first if m.startswith("legacy yaml rules migrated")] == [
        f"legacy yaml rules migrated to sqlite db={run_dir / 'tarnwick.sqlite3'} and removed from {copy}"]
    assert "example.com" not in copy.read_text()

    # The copy is made once: a second run finds its rules in the database and moves nothing.
    second = run_example(run_dir)
    assert not [m for m in second if m.startswith("legacy yaml rules migrated")]

    assert EXAMPLE.read_bytes() == shipped
    assert tracked_changes() == changes
    assert sorted(p.name for p in EXAMPLE.parent.iterdir()) == ["tarnwick.yaml"]
