"""A scripted upstream DNS server of the tests' own, on UDP and TCP of one loopback port.

By default it answers from its `zone` (name -> addresses; other names get NXDOMAIN). A test can
replace the answer per query with `script`, a function of the parsed query and its transport that
returns an `Reply`: the message or raw bytes to send, a pause before sending (or an event to wait
for), or silence. Every query it receives is recorded, so tests can count upstream hits.
"""

import socket
import struct
import threading
from dataclasses import dataclass, field

import dns.flags
import dns.message
import dns.rcode
import dns.rdatatype
import dns.rrset

from support.net import free_port


@dataclass
class Reply:
    message: object = None      # a dns.message.Message, raw bytes, or None for silence
    delay: float = 0.0
    wait_for: threading.Event = None
    close: bool = False         # over TCP: close the connection instead of answering


@dataclass
class Seen:
    transport: str
    wire: bytes
    message: object             # the parsed query, or None when it did not parse


def answer_from_zone(query, zone, ttl=300):
    """NoError with the zone's A or AAAA records for the first question, NXDOMAIN for unknown names."""
    response = dns.message.make_response(query, recursion_available=True)
    if not query.question:
        return response
    question = query.question[0]
    name = question.name.to_text().lower()
    addresses = zone.get(name.rstrip("."))
    if addresses is None:
        response.set_rcode(dns.rcode.NXDOMAIN)
        return response
    for kind, test in ((dns.rdatatype.A, lambda a: ":" not in a), (dns.rdatatype.AAAA, lambda a: ":" in a)):
        if question.rdtype not in (kind, dns.rdatatype.ANY):
            continue
        chosen = [a for a in addresses if test(a)]
        if chosen:
            response.answer.append(dns.rrset.from_text_list(question.name, ttl, "IN", kind, chosen))
    return response


@dataclass
class ScriptedUpstream:
    zone: dict = field(default_factory=dict)
    script: object = None
    host: str = "127.0.0.1"

    def __post_init__(self):
        self.port = free_port(self.host)
        self.seen = []
        self._lock = threading.Lock()
        self._stop = threading.Event()
        family = socket.AF_INET6 if ":" in self.host else socket.AF_INET
        self._udp = socket.socket(family, socket.SOCK_DGRAM)
        self._udp.bind((self.host, self.port))
        self._tcp = socket.socket(family, socket.SOCK_STREAM)
        self._tcp.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self._tcp.bind((self.host, self.port))
        self._tcp.listen(64)
        self._threads = [threading.Thread(target=self._serve_udp, daemon=True),
                         threading.Thread(target=self._serve_tcp, daemon=True)]
        for thread in self._threads:
            thread.start()

    @property
    def address(self):
        return f"[{self.host}]:{self.port}" if ":" in self.host else f"{self.host}:{self.port}"

    def queries(self, name=None, transport=None):
        """What was received, optionally only for a first-question name and a transport."""
        with self._lock:
            seen = list(self.seen)
        if name is not None:
            want = name.rstrip(".").lower()
            seen = [s for s in seen if s.message is not None and s.message.question
                    and s.message.question[0].name.to_text().rstrip(".").lower() == want]
        if transport is not None:
            seen = [s for s in seen if s.transport == transport]
        return seen

    def close(self):
        self._stop.set()
        for sock in (self._udp, self._tcp):
            try:
                sock.shutdown(socket.SHUT_RDWR)
            except OSError:
                pass
            sock.close()

    def _reply_for(self, wire, transport):
        try:
            query = dns.message.from_wire(wire, ignore_trailing=True)
        except Exception:
            query = None
        with self._lock:
            self.seen.append(Seen(transport, wire, query))
        if query is None:
            return Reply(None)
        if self.script is not None:
            reply = self.script(query, transport)
            if reply is not None:
                return reply
        return Reply(answer_from_zone(query, self.zone))

    @staticmethod
    def _wire(reply):
        if isinstance(reply.message, (bytes, bytearray)):
            return bytes(reply.message)
        return reply.message.to_wire()

    def _pause(self, reply):
        if reply.wait_for is not None:
            reply.wait_for.wait(30)
        if reply.delay:
            self._stop.wait(reply.delay)

    def _serve_udp(self):
        while not self._stop.is_set():
            try:
                wire, peer = self._udp.recvfrom(65535)
            except OSError:
                return
            threading.Thread(target=self._answer_udp, args=(wire, peer), daemon=True).start()

    def _answer_udp(self, wire, peer):
        reply = self._reply_for(wire, "udp")
        self._pause(reply)
        if reply.message is None or reply.close:
            return
        try:
            self._udp.sendto(self._wire(reply), peer)
        except OSError:
            pass

    def _serve_tcp(self):
        while not self._stop.is_set():
            try:
                conn, _ = self._tcp.accept()
            except OSError:
                return
            threading.Thread(target=self._answer_tcp, args=(conn,), daemon=True).start()

    def _answer_tcp(self, conn):
        with conn:
            while True:
                head = _read_exactly(conn, 2)
                if head is None:
                    return
                wire = _read_exactly(conn, struct.unpack("!H", head)[0])
                if wire is None:
                    return
                reply = self._reply_for(wire, "tcp")
                self._pause(reply)
                if reply.close or reply.message is None:
                    return
                data = self._wire(reply)
                try:
                    conn.sendall(struct.pack("!H", len(data)) + data)
                except OSError:
                    return


def _read_exactly(conn, size):
    data = b""
    while len(data) < size:
        try:
            chunk = conn.recv(size - len(data))
        except OSError:
            return None
        if not chunk:
            return None
        data += chunk
    return data
