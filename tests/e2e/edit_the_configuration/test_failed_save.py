"""A replacement whose save fails: the answer is a 500, and the file and the stored configuration stay
as they were. The file needs a folder of its own to make read-only, so the daemon is its own."""

import json
import subprocess

from support.api_endpoints import api_daemon, refusal
from support.daemon import sleep_app


def file_state(path):
    return path.read_bytes(), path.stat().st_ino


def test_a_failed_save_keeps_the_old_configuration(tmp_path):
    with api_daemon(tmp_path, [sleep_app("alpha")]) as daemon:
        stored = daemon.api.get("/config").text
        before_file = file_state(daemon.config_path)
        # A read-only view of the folder on top of it: the rules database stays writable through the
        # descriptors the daemon already holds, but no new file can be made there.
        subprocess.run(["mount", "--bind", str(tmp_path), str(tmp_path)], check=True)
        try:
            subprocess.run(["mount", "-o", "remount,bind,ro", str(tmp_path)], check=True)
            before = daemon.log_index()
            body = json.loads(stored)
            body["restart_backoff_secs"] = 9
            assert refusal(daemon.api.put("/config", json=body), 500) == "internal server error"
            daemon.process.wait_for(rf"api request failed: cannot write config {daemon.config_path.resolve()}: ",
                                    after=before)
            assert daemon.api.get("/config").text == stored
            assert file_state(daemon.config_path) == before_file
        finally:
            subprocess.run(["umount", str(tmp_path)], check=True)


def test_start_up_removes_what_killed_saves_left(tmp_path):
    stale = tmp_path / ".apps.yaml.tmp-123"
    stale.write_text("apps: []\n")
    unrelated = [tmp_path / ".other.tmp-1", tmp_path / ".apps2.yaml.tmp-1"]
    for path in unrelated:
        path.write_text("x")
    with api_daemon(tmp_path, [sleep_app("alpha")]) as daemon:
        assert daemon.config_path.name == "apps.yaml"
        assert not stale.exists()
        assert all(path.read_text() == "x" for path in unrelated)
