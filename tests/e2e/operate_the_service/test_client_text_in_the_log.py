"""What clients send reaches the log as safe text: a request target or a DNS name with control
characters, bidi controls or bytes that are not UTF-8 comes out escaped, so a terminal acts on none
of it and the log stays valid UTF-8; a long target is cut in the log, while an answer that echoes a
client's text keeps it whole."""

import re
import socket

import dns.message
import dns.name
import dns.query
import dns.rcode
import pytest

from support.api_endpoints import api_daemon, refusal
from support.daemon import sleep_app

ZONE = {"plain.test": ["198.51.100.30"]}
LIMIT = 1024


@pytest.fixture(scope="module")
def daemon(tmp_path_factory, zone_upstream):
    with api_daemon(tmp_path_factory.mktemp("client-text"), [sleep_app("alpha")],
                    upstreams=[zone_upstream.address]) as running:
        yield running


def raw_request(daemon, method, target):
    """Sends `target` (bytes) exactly as given; the answer's status line."""
    host, port = daemon.api.bind.rsplit(":", 1)
    with socket.create_connection((host, int(port)), timeout=10) as conn:
        conn.sendall(method + b" " + target + b" HTTP/1.1\r\nHost: tarnwick\r\nConnection: close\r\n\r\n")
        answer = b""
        while chunk := conn.recv(65536):
            answer += chunk
    return answer.split(b"\r\n", 1)[0]


def record_line(daemon, pattern, after):
    """The whole log line of the first record from `after` on matching `pattern`."""
    # The wait first: a copy of the lines taken before it may not hold the line yet.
    index = daemon.process.wait_for(pattern, after=after)
    return daemon.process.lines[index]


def assert_plain_text(line):
    # The reader decodes with replacement: a byte that is not UTF-8 would show as U+FFFD.
    assert "\ufffd" not in line and "\x1b" not in line, line
    assert not re.search("[\u0080-\u009f\u061c\u200e\u200f\u2028-\u202e\u2066-\u2069]", line), line


def test_request_target_is_escaped_in_both_lines(daemon):
    before = daemon.log_index()
    target = b"/api/v1/health?q=\x9b\xff.\xc2\x9b.\xe2\x80\xae.\xe2\x81\xa6.\xe2\x80\xa8.\xc3\xa9"
    status = raw_request(daemon, b"GET", target)
    assert status.startswith(b"HTTP/1.1 "), status
    shown = r"/api/v1/health?q=\x9b\xff.\u{9b}.\u{202e}.\u{2066}.\u{2028}.é"
    for kind in ("request", "response"):
        line = record_line(daemon, rf"^\[\*\] api {kind} client=\S+ method=GET path={re.escape(shown)}( |$)", before)
        assert_plain_text(line)


def test_dns_name_with_odd_bytes_is_escaped(daemon, zone_upstream):
    before = daemon.log_index()
    name = dns.name.Name([b"\x9b\xff\x1b[2J", b"\xe2\x80\xae", b"odd", b"test", b""])
    host, port = daemon.dns_addr
    reply = dns.query.udp(dns.message.make_query(name, "A"), host, port=port, timeout=5)
    assert reply.rcode() == dns.rcode.NXDOMAIN
    shown = r"\155\255\027[2j.\226\128\174.odd.test"
    for kind in ("query", "response"):
        line = record_line(daemon, rf"^\[\*\] dns {kind} proto=udp client=\S+ name={re.escape(shown)} type=A( |$)",
                           before)
        assert_plain_text(line)


def test_long_target_is_cut_in_the_log_and_echoed_whole(daemon):
    before = daemon.log_index()
    app = "n" * 3000
    path = f"/api/v1/apps/{app}/restart"
    assert refusal(daemon.api.post(f"/apps/{app}/restart"), 404) == f"app not found: {app}"
    shown = path[:LIMIT] + f"...[{len(path)} bytes]"
    for kind in ("request", "response"):
        record_line(daemon, rf"^\[\*\] api {kind} client=\S+ method=POST path={re.escape(shown)}( |$)", before)
    assert all(len(line) < 2 * LIMIT for line in daemon.process.lines[before:]), "a record holds the whole target"


def test_a_huge_rule_value_gives_a_short_error_record(daemon):
    before = daemon.log_index()
    value = "v" * 1_900_000
    assert refusal(daemon.api.post("/apps/alpha/rules/cidrs", json={"items": [value]}), 500) == \
        "internal server error"
    message = "CIDR must contain prefix length: " + value
    shown = message[:LIMIT] + f"...[{len(message)} bytes]"
    line = record_line(daemon, r"^\[E\] api request failed: ", before)
    assert line.endswith(shown) and len(line) < 2 * LIMIT, line[:200]
