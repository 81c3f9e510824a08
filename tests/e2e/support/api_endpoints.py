"""What the API black-box tests share: the daemon with its API up, an HTTP client on it, the sets of
the mark table, DNS queries through the daemon, and apps that answer TCP from inside their namespace.
"""

import contextlib
import json
import re
import socket
import subprocess
import sys
from pathlib import Path

import dns.message
import dns.query
import requests

from support.daemon import app_marker, free_port, start_daemon, write_config

REQUEST_TIMEOUT = 60


class Api:
    """requests against http://{bind}/api/v1."""

    def __init__(self, bind):
        self.bind = bind
        self.base = f"http://{bind}/api/v1"
        self.session = requests.Session()

    def request(self, method, path, **kwargs):
        kwargs.setdefault("timeout", REQUEST_TIMEOUT)
        return self.session.request(method, self.base + path, **kwargs)

    def get(self, path, **kwargs):
        return self.request("GET", path, **kwargs)

    def post(self, path, **kwargs):
        return self.request("POST", path, **kwargs)

    def put(self, path, **kwargs):
        return self.request("PUT", path, **kwargs)

    def patch(self, path, **kwargs):
        return self.request("PATCH", path, **kwargs)

    def delete(self, path, **kwargs):
        return self.request("DELETE", path, **kwargs)


def answer(response, status=200):
    """The parsed JSON of `response` after checking its status and content type."""
    assert response.status_code == status, f"{response.status_code} {response.text}"
    assert response.headers["content-type"] == "application/json", response.headers
    return response.json()


def refusal(response, status):
    """The error text of an error answer with `status`."""
    body = answer(response, status)
    assert list(body) == ["error"], body
    return body["error"]


class ApiDaemon:
    """A running daemon, its API client and its configuration file."""

    def __init__(self, process, api, config_path, dns_bind):
        self.process = process
        self.api = api
        self.config_path = config_path
        self.dns_bind = dns_bind

    @property
    def dns_addr(self):
        host, port = self.dns_bind.rsplit(":", 1)
        return host, int(port)

    def log_index(self):
        return len(self.process.lines)

    def lines_of_request(self, method, path, after):
        """The log lines of that request, from its request line up to its response line, once the reader
        has caught up with them. The records of the request before it may still arrive after `after`
        was read (a response line is written after its answer left), so the start is its own line."""
        end = self.process.wait_for(rf"api response client=\S+ method={method} path={re.escape(path)} status=",
                                    after=after)
        lines = self.process.lines
        opening = re.compile(rf"api request client=\S+ method={method} path={re.escape(path)}$")
        start = next((i for i in range(end, after - 1, -1) if opening.search(lines[i])), after)
        return lines[start:end + 1]


@contextlib.contextmanager
def api_daemon(tmp_path, apps, *, started=None, **options):
    """Writes the configuration, starts the daemon and waits for its API and for the supervisors of
    `started` (all apps unless given); stops it with SIGINT at the end, unless it has ended already
    (a service restart), and checks the exit status."""
    api_bind = f"127.0.0.1:{free_port()}"
    dns_bind = options.pop("dns_bind", None) or f"127.0.0.1:{free_port()}"
    config_path = write_config(tmp_path / "apps.yaml", apps, api_bind=api_bind, dns_bind=dns_bind, **options)
    with start_daemon(config_path) as process:
        process.wait_started([app["name"] for app in apps] if started is None else started)
        process.wait_for(rf"api server listening on http://{api_bind}$")
        daemon = ApiDaemon(process, Api(api_bind), config_path, dns_bind)
        yield daemon
        status = process.stop() if process.proc.poll() is None else process.proc.returncode
        assert status == 0, process.log()


# --- nftables -----------------------------------------------------------------------------------------

def nft_set(name, table="tarnwick"):
    """The elements of an inet set as texts: addresses, "a/b" networks, "a-b" ranges."""
    out = subprocess.run(["nft", "-j", "list", "set", "inet", table, name], check=True, capture_output=True,
                         text=True).stdout
    for item in json.loads(out)["nftables"]:
        if "set" not in item:
            continue
        elements = []
        for element in item["set"].get("elem", []):
            if isinstance(element, str):
                elements.append(element)
            elif "prefix" in element:
                elements.append(f"{element['prefix']['addr']}/{element['prefix']['len']}")
            elif "range" in element:
                elements.append("-".join(element["range"]))
            elif "elem" in element:
                elements.append(element["elem"]["val"])
        return sorted(elements)
    raise AssertionError(f"no set {name} in {out}")


def nft_output_chain(table="tarnwick"):
    return subprocess.run(["nft", "list", "chain", "inet", table, "output"], check=True, capture_output=True,
                          text=True).stdout


# --- DNS through the daemon --------------------------------------------------------------------------

def resolve(dns_addr, name, rdtype="A", timeout=5.0):
    """One UDP query to the daemon; the reply message."""
    host, port = dns_addr
    return dns.query.udp(dns.message.make_query(name, rdtype), host, port=port, timeout=timeout)


def answer_addresses(reply):
    return sorted(item.address for rrset in reply.answer for item in rrset if hasattr(item, "address"))


def redis_keys(redis):
    return sorted(line for line in redis.cli("KEYS", "*").splitlines() if line)


# --- apps that answer from inside their namespace -------------------------------------------------------

NAME_SERVER = Path(__file__).with_name("name_server.py")


def name_server_app(name, port, addresses, **fields):
    """An app that puts `addresses` on its namespace's loopback and answers every TCP connection on
    `port` with its own name, so a client sees which namespace its traffic reached."""
    app = {"name": name, "command": sys.executable,
           "args": [str(NAME_SERVER), name, str(port), app_marker(), *addresses]}
    app.update(fields)
    return app


def ask_name(address, port, timeout=5.0):
    """The name the app behind `address` answers with."""
    with socket.create_connection((address, port), timeout=timeout) as conn:
        conn.settimeout(timeout)
        data = b""
        while chunk := conn.recv(256):
            data += chunk
        return data.decode()


@contextlib.contextmanager
def sandbox_uplink():
    """Gives the sandbox an uplink with an address and a default route, as a host has, while the
    block runs: a marked packet's route is looked up again after the mark, but its first lookup needs
    a route and a source address. The link goes again at the end, and its route with it."""
    for argv in (["ip", "link", "add", "twup0", "type", "veth", "peer", "name", "twup1"],
                 ["ip", "address", "add", "192.0.2.1/24", "dev", "twup0"],
                 ["ip", "link", "set", "twup0", "up"],
                 ["ip", "link", "set", "twup1", "up"],
                 ["ip", "route", "replace", "default", "via", "192.0.2.254", "dev", "twup0"]):
        subprocess.run(argv, check=True)
    try:
        yield
    finally:
        subprocess.run(["ip", "link", "delete", "twup0"], check=True)
