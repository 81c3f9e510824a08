"""The world around the sandbox's host, made of namespaces of the test's own: an internet behind an
uplink, and a LAN behind an interface of the host for gateway mode.

The internet namespace holds every address the tests ask for on its loopback link and answers on
every test port with "internet <peer>", so a connection that was not steered is answered, not lost,
and the peer shows whether it was masqueraded. An app that holds the same addresses answers with its
own name instead: the answer names the namespace that a connection reached.
"""

import contextlib
import subprocess
import sys
import time
from pathlib import Path

from support.api_endpoints import NAME_SERVER, ask_name, name_server_app
from support.daemon import START_TIMEOUT, app_marker

INTERNET = "twinet"
LAN = "twlan"

# The host's uplink and the router behind it.
UPLINK4, ROUTER4 = "192.0.2.1", "192.0.2.254"
UPLINK6, ROUTER6 = "2001:db8:2::1", "2001:db8:2::254"
# The host's LAN interface and one client on it.
LAN_HOST4, LAN_CLIENT4 = "192.168.50.1", "192.168.50.2"
LAN_HOST6, LAN_CLIENT6 = "fd00:50::1", "fd00:50::2"
LAN_INTERFACE = "twlan0"

CLIENT = Path(__file__).with_name("name_client.py")


def _ip(*argv, netns=None):
    prefix = ["ip", "-n", netns] if netns else ["ip"]
    subprocess.run([*prefix, *argv], check=True)


def _without_dad(link, netns=None):
    """No duplicate address detection on `link`: its addresses, link-local too, are final at once,
    so the host's state does not change by itself while a test compares it."""
    prefix = ["ip", "netns", "exec", netns] if netns else []
    subprocess.run([*prefix, "sysctl", "-q", "-w", f"net.ipv6.conf.{link}.accept_dad=0"], check=True)


def _delete_namespace(netns, host_link):
    """Deletes the pair at once (its routes go with it), then the namespace: a namespace's own
    links leave with it only later, in the kernel's clean-up, where the next test would meet them."""
    subprocess.run(["ip", "link", "delete", host_link], stderr=subprocess.DEVNULL)
    _ip("netns", "delete", netns)


def ask_from(netns, address, port, timeout=5.0):
    """What answers a TCP connection made from inside `netns` (None: the host itself); "" when
    nothing does."""
    if netns is None:
        try:
            return ask_name(address, port, timeout)
        except OSError as failure:
            print(f"from the host to {address} {port}: {failure!r}")
            return ""
    result = subprocess.run(["ip", "netns", "exec", netns, sys.executable, str(CLIENT), address, str(port),
                             str(timeout)], capture_output=True, text=True, check=True)
    if result.stderr:
        print(f"from {netns}: {result.stderr.strip()}")
    return result.stdout


def wait_answer(netns, address, port, expected=None, timeout=START_TIMEOUT):
    """Waits until something answers on `address` from `netns` (with `expected`, until that answers);
    its answer.

    An app's namespace routes what it does not hold yet out through the host, so until its server has
    every address up the internet may answer in its place: wait for the app's own name there."""
    deadline = time.monotonic() + timeout
    while (answer := ask_from(netns, address, port, timeout=1.0)) == "" or expected not in (None, answer):
        assert time.monotonic() < deadline, \
            f"{expected or 'nothing'} answers on {address}:{port} from {netns or 'the host'} (last: {answer!r})"
        time.sleep(0.05)
    return answer


def wait_app(netns, name, address, port):
    """Waits until the app `name` answers inside its own namespace: its server answers only once it
    holds every address and listens on every port."""
    wait_answer(netns, address, port, expected=name)


def server_app(name, listen_ports, addresses, **fields):
    """An app that answers with its name on `listen_ports` at `addresses`, held inside its namespace;
    `fields` are further keys of the app (its rule lists, say)."""
    return name_server_app(name, ",".join(map(str, listen_ports)), addresses, **fields)


@contextlib.contextmanager
def internet(ports, addresses):
    """The uplink, its default routes and the internet namespace behind it while the block runs;
    all of it goes again at the end."""
    _ip("netns", "add", INTERNET)
    server = None
    try:
        _ip("link", "add", "twup0", "type", "veth", "peer", "name", "twup1", "netns", INTERNET)
        _without_dad("twup0")
        _without_dad("twup1", INTERNET)
        _ip("address", "add", f"{UPLINK4}/24", "dev", "twup0")
        _ip("-6", "address", "add", f"{UPLINK6}/64", "dev", "twup0", "nodad")
        _ip("link", "set", "twup0", "up")
        _ip("route", "replace", "default", "via", ROUTER4)
        _ip("-6", "route", "replace", "default", "via", ROUTER6)
        _ip("address", "add", f"{ROUTER4}/24", "dev", "twup1", netns=INTERNET)
        _ip("-6", "address", "add", f"{ROUTER6}/64", "dev", "twup1", "nodad", netns=INTERNET)
        _ip("link", "set", "twup1", "up", netns=INTERNET)
        # Back to the host for everything: its LAN clients are not masqueraded.
        _ip("route", "add", "default", "via", UPLINK4, netns=INTERNET)
        _ip("-6", "route", "add", "default", "via", UPLINK6, netns=INTERNET)
        server = subprocess.Popen(
            ["ip", "netns", "exec", INTERNET, sys.executable, str(NAME_SERVER), "--tell-peer", "internet",
             ",".join(map(str, ports)), app_marker(), *addresses], stdin=subprocess.DEVNULL)
        for address in addresses:
            wait_answer(None, address, ports[0])
        yield
    finally:
        if server is not None:
            server.kill()
            server.wait()
        _delete_namespace(INTERNET, "twup0")


@contextlib.contextmanager
def lan():
    """A LAN namespace with one client behind the host's interface LAN_INTERFACE, whose default
    routes lead through the host."""
    _ip("netns", "add", LAN)
    try:
        _ip("link", "add", LAN_INTERFACE, "type", "veth", "peer", "name", "twlan1", "netns", LAN)
        _without_dad(LAN_INTERFACE)
        _without_dad("twlan1", LAN)
        _ip("address", "add", f"{LAN_HOST4}/24", "dev", LAN_INTERFACE)
        _ip("-6", "address", "add", f"{LAN_HOST6}/64", "dev", LAN_INTERFACE, "nodad")
        _ip("link", "set", LAN_INTERFACE, "up")
        _ip("link", "set", "lo", "up", netns=LAN)
        _ip("address", "add", f"{LAN_CLIENT4}/24", "dev", "twlan1", netns=LAN)
        _ip("-6", "address", "add", f"{LAN_CLIENT6}/64", "dev", "twlan1", "nodad", netns=LAN)
        _ip("link", "set", "twlan1", "up", netns=LAN)
        _ip("route", "add", "default", "via", LAN_HOST4, netns=LAN)
        _ip("-6", "route", "add", "default", "via", LAN_HOST6, netns=LAN)
        yield
    finally:
        _delete_namespace(LAN, LAN_INTERFACE)
