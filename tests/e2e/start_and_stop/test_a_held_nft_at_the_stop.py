"""An nft run that hangs (here: stopped by a signal) does not outlive the daemon: SIGINT during a route
reload whose nft never ends still ends the daemon in time, the tool is killed with it, and nothing of
the old run reaches the kernel afterwards; the host is left as it was."""

import os
import stat
import threading
import time
from pathlib import Path

import requests

from support.daemon import (BINARY, START_TIMEOUT, DaemonProcess, assert_host_unchanged, free_port, host_snapshot,
                            processes, sleep_app, write_config)

# The first nft run after the arm file appears stops itself before it reaches the real tool; every
# other run goes straight through.
NFT_WRAPPER = """#!/bin/sh
if mv "{arm}" "{held}" 2>/dev/null; then
    kill -STOP $$
fi
exec /usr/sbin/nft "$@"
"""

# The API's drain (5 s and 1 s more), then the stop's wait for the DNS side's writer (5 s at most).
STOP_BOUND = 15


def wrapper_processes(wrapper):
    return {pid: argv for pid, argv in processes().items() if str(wrapper) in argv}


def stopped(pid):
    try:
        with open(f"/proc/{pid}/stat") as text:
            return text.read().rsplit(")", 1)[1].split()[0] == "T"
    except OSError:
        return False


def test_sigint_while_a_reload_nft_hangs(tmp_path):
    tools = tmp_path / "bin"
    tools.mkdir()
    arm, held = tmp_path / "arm", tmp_path / "held"
    wrapper = tools / "nft"
    wrapper.write_text(NFT_WRAPPER.format(arm=arm, held=held))
    wrapper.chmod(wrapper.stat().st_mode | stat.S_IXUSR)

    api_bind = f"127.0.0.1:{free_port()}"
    config = write_config(tmp_path / "apps.yaml", [sleep_app("shop")], api_bind=api_bind)
    before = host_snapshot()
    env = {"PATH": f"{tools}:{os.environ.get('PATH', '/usr/sbin:/usr/bin:/sbin:/bin')}"}
    with DaemonProcess([BINARY, str(config)], env=env) as daemon:
        daemon.wait_started(["shop"])
        daemon.wait_for(rf"api server listening on http://{api_bind}$")
        arm.touch()
        outcome = {}

        def reload():
            try:
                outcome["status"] = requests.post(f"http://{api_bind}/api/v1/nft/reload", timeout=60).status_code
            except requests.RequestException as error:
                outcome["error"] = error

        client = threading.Thread(target=reload)
        client.start()
        deadline = time.monotonic() + START_TIMEOUT
        while not (held.exists() and any(stopped(pid) for pid in wrapper_processes(wrapper))):
            assert time.monotonic() < deadline, f"the reload's nft never ran:\n{daemon.log()}"
            time.sleep(0.01)
        hung = list(wrapper_processes(wrapper))

        interrupted = time.monotonic()
        daemon.interrupt()
        assert daemon.wait_exit(STOP_BOUND) == 0, daemon.log()
        assert time.monotonic() - interrupted < STOP_BOUND
        client.join(STOP_BOUND)
        assert not client.is_alive()
        # The client was answered the reload's failure, or its connection closed with the API.
        assert outcome.get("status", 500) == 500, outcome

    # The held run was killed, not left to write its table into the next run's kernel state.
    assert not wrapper_processes(wrapper), wrapper_processes(wrapper)
    for pid in hung:
        assert not Path(f"/proc/{pid}").exists() or not stopped(pid)
    assert_host_unchanged(before, host_snapshot())
