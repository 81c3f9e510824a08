"""DNS clients for the tests: raw UDP and TCP exchanges whose client address is known, and dig."""

import socket
import struct
import subprocess
from collections import namedtuple

import dns.message

# Where a query goes: what `udp`, `tcp` and the others take as `server`.
Server = namedtuple("Server", "host port")


class Exchange:
    """What one exchange gave: the client's address as the server logs it, and the answer."""

    def __init__(self, client, wire):
        self.client = client
        self.wire = wire

    @property
    def message(self):
        return dns.message.from_wire(self.wire) if self.wire is not None else None


def _text(address):
    host, port = address[0], address[1]
    return f"[{host}]:{port}" if ":" in host else f"{host}:{port}"


def _wire(query):
    return query if isinstance(query, (bytes, bytearray)) else query.to_wire()


def udp(server, query, timeout=5.0):
    """Sends one datagram; the answer's bytes, or None when none came within `timeout`."""
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as sock:
        sock.bind(("127.0.0.1", 0))
        sock.settimeout(timeout)
        client = _text(sock.getsockname())
        sock.sendto(_wire(query), (server.host, server.port))
        try:
            wire, _ = sock.recvfrom(65535)
        except socket.timeout:
            wire = None
        return Exchange(client, wire)


def send_queries(server, names, rdtype="A"):
    """Sends one datagram per name from one socket and reads no answer: a flood of queries."""
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as sock:
        for name in names:
            sock.sendto(dns.message.make_query(name, rdtype).to_wire(), (server.host, server.port))


def read_exactly(sock, size):
    data = b""
    while len(data) < size:
        chunk = sock.recv(size - len(data))
        if not chunk:
            return None
        data += chunk
    return data


def tcp_connect(server, timeout=5.0):
    sock = socket.create_connection((server.host, server.port), timeout=timeout)
    return sock, _text(sock.getsockname())


def tcp(server, query, timeout=5.0):
    """One length-prefixed query on a fresh connection; None when the server closed without answering."""
    sock, client = tcp_connect(server, timeout)
    with sock:
        data = _wire(query)
        sock.sendall(struct.pack("!H", len(data)) + data)
        return Exchange(client, read_answer(sock))


def read_answer(sock):
    try:
        head = read_exactly(sock, 2)
        if head is None:
            return None
        return read_exactly(sock, struct.unpack("!H", head)[0])
    except (ConnectionResetError, socket.timeout):
        return None


def closed_by_peer(sock, timeout=5.0):
    """True when the peer closed (end of stream or reset) within `timeout`."""
    sock.settimeout(timeout)
    try:
        return sock.recv(1) == b""
    except ConnectionResetError:
        return True
    except socket.timeout:
        return False


def ask(server, transport, query, timeout=5.0):
    return (udp if transport == "udp" else tcp)(server, query, timeout)


def dig(server, name, rdtype="A", *extra):
    """The real dig; its short output lines."""
    out = subprocess.run(["dig", f"@{server.host}", "-p", str(server.port), name, rdtype, "+short", "+tries=1",
                          "+time=5", *extra], capture_output=True, text=True, check=True)
    return out.stdout.split()
