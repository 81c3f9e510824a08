"""Chunked bodies whose chunk header or trailer is far longer than a request head may be, on every
route that reads a body: each is refused as a body that cannot be read, the connection closes after
the answer, and the daemon goes on serving."""

import json
import re
import socket

import pytest

from support.api_endpoints import answer, api_daemon
from support.daemon import sleep_app

OVERSIZED = 70_000
CAUSE = "Failed to buffer the request body: chunk header line or trailer longer than 8192 bytes"

# The five routes that read a body, each with a body it would accept.
BODY_ROUTES = [
    ("PUT", "/api/v1/config", None),
    ("POST", "/api/v1/apps/alpha/domains/import", {"domains": ["import.test"]}),
    ("POST", "/api/v1/apps/alpha/rules/domains", {"items": ["add.test"]}),
    ("DELETE", "/api/v1/apps/alpha/rules/domains", {"items": ["delete.test"]}),
    ("PATCH", "/api/v1/apps/alpha/rules/domains/1", {"value": "patch.test"}),
]


def trailer_field(body):
    return f"{len(body):x}\r\n".encode() + body + b"\r\n0\r\nX-Trailer: " + b"t" * OVERSIZED + b"\r\n\r\n"


def chunk_extension(body):
    return f"{len(body):x};ext=".encode() + b"e" * OVERSIZED + b"\r\n" + body + b"\r\n0\r\n\r\n"


def exchange(bind, method, path, chunked):
    """Sends the request whole, then reads until the server closes: (status, headers, body text)."""
    host, port = bind.rsplit(":", 1)
    head = (f"{method} {path} HTTP/1.1\r\nHost: {bind}\r\nContent-Type: application/json\r\n"
            "Transfer-Encoding: chunked\r\n\r\n").encode()
    with socket.create_connection((host, int(port)), timeout=30) as conn:
        conn.sendall(head + chunked)
        received = b""
        while data := conn.recv(65536):
            received += data
    head_text, _, body = received.partition(b"\r\n\r\n")
    lines = head_text.decode().split("\r\n")
    status_line = re.match(r"HTTP/1\.1 (\d{3}) ", lines[0])
    assert status_line, f"no answer: {received[:200]!r}"
    status = int(status_line.group(1))
    headers = {name.lower(): value for name, value in (line.split(": ", 1) for line in lines[1:])}
    assert len(body) == int(headers["content-length"]), received
    return status, headers, body.decode()


@pytest.fixture(scope="module")
def daemon(tmp_path_factory):
    with api_daemon(tmp_path_factory.mktemp("chunk-metadata"), [sleep_app("alpha")]) as running:
        yield running


@pytest.mark.parametrize("shape", [trailer_field, chunk_extension])
@pytest.mark.parametrize("method,path,body", BODY_ROUTES, ids=[f"{m} {p}" for m, p, _ in BODY_ROUTES])
def test_is_refused_as_an_unreadable_body_and_the_daemon_runs_on(daemon, shape, method, path, body):
    if body is None:
        body = answer(daemon.api.get("/config"))
    status, headers, text = exchange(daemon.api.bind, method, path, shape(json.dumps(body).encode()))
    assert (status, json.loads(text)) == (400, {"error": CAUSE})
    assert headers["connection"] == "close"
    # The answer came before the close that ended the read above.
    assert answer(daemon.api.get("/health")) == {"status": "ok"}
    assert daemon.process.proc.poll() is None
