"""A replaced configuration that reorders the apps: until the next start, every reload keeps each
app's traffic going into the namespace start-up built for it, and an app without one stays out."""

import pytest

from support.api_endpoints import (answer, api_daemon, ask_name, name_server_app, nft_output_chain, nft_set,
                                   sandbox_uplink)
from support.daemon import free_port
from support.world import wait_answer

# Each app's own service address; every app puts all of them on its namespace's loopback, so a packet
# that reaches the wrong namespace is answered with the wrong name instead of being lost.
ADDRESSES = {"alpha": "198.51.100.11", "beta": "198.51.100.12", "gamma": "198.51.100.13"}


@pytest.fixture
def port():
    return free_port()


@pytest.fixture
def uplink():
    with sandbox_uplink():
        yield


def names_answering(port):
    return {app: ask_name(address, port) for app, address in ADDRESSES.items() if app != "gamma"}


def test_reordered_apps_keep_their_namespaces(tmp_path, port, uplink):
    apps = [name_server_app(name, port, ADDRESSES.values()) for name in ("alpha", "beta")]
    with api_daemon(tmp_path, apps) as daemon:
        api = daemon.api
        for name in ("alpha", "beta"):
            answer(api.post(f"/apps/{name}/rules/ips", json={"items": [ADDRESSES[name]]}))
        for name in ("alpha", "beta"):
            wait_answer(None, ADDRESSES[name], port, expected=name)
        assert names_answering(port) == {"alpha": "alpha", "beta": "beta"}

        # gamma first, then beta and alpha: validation numbers them 1, 2, 3.
        stored = answer(api.get("/config"))
        gamma = {"name": "gamma", "command": "sleep", "args": ["1000"], "ips": [ADDRESSES["gamma"]]}
        reordered = dict(stored, apps=[gamma, stored["apps"][1], stored["apps"][0]])
        answer(api.put("/config", json=reordered))

        before = daemon.log_index()
        reloaded = api.post("/nft/reload")
        assert names_answering(port) == {"alpha": "alpha", "beta": "beta"}
        assert reloaded.text == '{"route_sets":2}'
        assert nft_set("dst4_1") == [ADDRESSES["alpha"]] and nft_set("dst4_2") == [ADDRESSES["beta"]]
        assert ADDRESSES["gamma"] not in nft_set("dst4_1") + nft_set("dst4_2")
        warning = "[W] app=gamma has no running namespace; its rules stay out of nftables until the next start"
        assert daemon.lines_of_request("POST", "/api/v1/nft/reload", before).count(warning) == 1

        # A rule change reloads the same way: once more, one warning per reload.
        before = daemon.log_index()
        answer(api.post("/apps/alpha/rules/ports", json={"items": [f"tcp/{port + 1}"]}))
        assert names_answering(port) == {"alpha": "alpha", "beta": "beta"}
        assert f"tcp dport {port + 1} meta mark set 0x00001001" in nft_output_chain()
        assert daemon.lines_of_request("POST", "/api/v1/apps/alpha/rules/ports", before).count(warning) == 1
