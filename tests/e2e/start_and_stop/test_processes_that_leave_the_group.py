"""Processes that leave an app's process group (`setsid`, `setpgid`) and a shell entered with
`ip netns exec` are no longer out of reach: they end when their app is restarted (through the API or
after an end under `restart: always`) and at every orderly stop, so no instance runs beside an
older one and none outlives the daemon. An app under `restart: never` that daemonises keeps its
daemon until the stop."""

import shlex
import subprocess
import sys
import time

import pytest
import requests

from support.daemon import (app_marker, assert_host_unchanged, free_port, host_snapshot, processes, reap_orphans,
                            start_daemon, stop_orderly, write_config)

STILL_RUNNING = "app={} killed {} process(es) still running in namespace {}"


class Leaver:
    """An app that starts one process in a session of its own and one that leads a group of its own,
    then runs on itself; each a `sleep` with a marker of its own."""

    def __init__(self, name):
        self.name = name
        self.detached, self.own_group, self.own = app_marker(), app_marker(), app_marker()
        setpgid = f"import os; os.setpgid(0, 0); os.execvp('sleep', ['sleep', '{self.own_group}'])"
        script = (f"setsid -f sleep {self.detached}; {shlex.quote(sys.executable)} -c {shlex.quote(setpgid)} & "
                  f"exec sleep {self.own}")
        self.app = {"name": name, "command": "sh", "args": ["-c", script], "restart": "always"}

    def markers(self):
        return (self.detached, self.own_group, self.own)


class Daemoniser:
    """An app under `restart: never` that hands its work to a daemon and ends."""

    def __init__(self, name):
        self.name = name
        self.daemon = app_marker()
        self.app = {"name": name, "command": "sh", "args": ["-c", f"setsid -f sleep {self.daemon}; exit 0"],
                    "restart": "never"}


def running(*markers):
    """{marker: [pid, ...]} of the live `sleep MARKER` processes."""
    found = {marker: [] for marker in markers}
    for pid, argv in processes().items():
        if len(argv) == 2 and argv[0] == "sleep" and argv[1] in found:
            found[argv[1]].append(pid)
    return found


def wait_each_once(daemon, markers, old=()):
    """Waits until each `sleep MARKER` runs once, as a process not among `old`; their pids."""
    deadline = time.monotonic() + 60
    while True:
        found = running(*markers)
        if all(len(pids) == 1 and pids[0] not in old for pids in found.values()):
            return {pids[0] for pids in found.values()}
        assert time.monotonic() < deadline, f"not each once anew: {found}\n{daemon.log()}"
        time.sleep(0.02)


def start_pair(tmp_path):
    leaver, daemoniser = Leaver("leaver"), Daemoniser("daemoniser")
    api_bind = f"127.0.0.1:{free_port()}"
    config = write_config(tmp_path / "apps.yaml", [leaver.app, daemoniser.app], api_bind=api_bind,
                          restart_backoff_secs=0)
    return leaver, daemoniser, config, f"http://{api_bind}/api/v1"


def wait_both_running(daemon, leaver, daemoniser):
    daemon.wait_started(["leaver", "daemoniser"])
    daemon.wait_for(r"^\[\*\] app=daemoniser restart policy is never, supervisor done$")
    return wait_each_once(daemon, (*leaver.markers(), daemoniser.daemon))


@pytest.mark.parametrize("how", ["sigint", "service-restart"])
def test_nothing_of_the_apps_outlives_the_stop(tmp_path, how):
    leaver, daemoniser, config, api = start_pair(tmp_path)
    before = host_snapshot()

    with start_daemon(config) as daemon:
        wait_both_running(daemon, leaver, daemoniser)
        assert stop_orderly(daemon, how, api) == 0, daemon.log()
        messages = daemon.messages()

    assert running(*leaver.markers(), daemoniser.daemon) == {m: [] for m in (*leaver.markers(), daemoniser.daemon)}
    # The leaver's two by its supervisor, the daemon of the app under "never" by its namespace's teardown.
    assert STILL_RUNNING.format("leaver", 2, "twns-1") in messages, daemon.log()
    assert STILL_RUNNING.format("daemoniser", 1, "twns-2") in messages, daemon.log()
    reap_orphans()
    assert_host_unchanged(before, host_snapshot())


def test_a_restart_starts_the_app_alone_in_its_namespace(tmp_path):
    leaver, daemoniser, config, api = start_pair(tmp_path)
    before = host_snapshot()

    with start_daemon(config) as daemon:
        first = wait_both_running(daemon, leaver, daemoniser)
        kept = running(daemoniser.daemon)[daemoniser.daemon]
        # An administrator's shell in the app's namespace goes with the instance too.
        shell = subprocess.Popen(["ip", "netns", "exec", "twns-1", "sleep", app_marker()])
        try:
            wait_each_once(daemon, (shell.args[-1],))
            mark = len(daemon.lines)
            reply = requests.post(f"{api}/apps/leaver/restart", timeout=30)
            assert reply.status_code == 200, reply.text
            daemon.wait_for(r"^\[\*\] app=leaver spawning in namespace=twns-1 ", after=mark)
            assert shell.wait(30) == -9
        finally:
            shell.kill()
            shell.wait()
        second = wait_each_once(daemon, leaver.markers(), old=first)
        assert f"[*] {STILL_RUNNING.format('leaver', 3, 'twns-1')}" in daemon.lines[mark:], daemon.log()

        # An end of its own under "always": what it left goes before the next start.
        mark = len(daemon.lines)
        own = running(leaver.own)[leaver.own][0]
        subprocess.run(["kill", "-KILL", str(own)], check=True)
        daemon.wait_for(r"^\[\*\] app=leaver spawning in namespace=twns-1 ", after=mark)
        wait_each_once(daemon, leaver.markers(), old=second)
        assert f"[*] {STILL_RUNNING.format('leaver', 2, 'twns-1')}" in daemon.lines[mark:], daemon.log()

        # Another app's restarts leave the daemon of the app under "never" alone.
        assert running(daemoniser.daemon)[daemoniser.daemon] == kept
        assert daemon.stop() == 0, daemon.log()

    assert running(*leaver.markers(), daemoniser.daemon) == {m: [] for m in (*leaver.markers(), daemoniser.daemon)}
    reap_orphans()
    assert_host_unchanged(before, host_snapshot())
