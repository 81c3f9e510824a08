"""Loopback helpers for the black-box tests, which run inside scripts/sandbox."""

import socket
import time
from pathlib import Path


def in_sandbox():
    """True in a network namespace that held nothing but loopback when asked (scripts/sandbox)."""
    return sorted(p.name for p in Path("/sys/class/net").iterdir()) == ["lo"]


def free_port(host="127.0.0.1"):
    """A port free on `host` for both TCP and UDP at the moment of asking."""
    family = socket.AF_INET6 if ":" in host else socket.AF_INET
    while True:
        with socket.socket(family, socket.SOCK_STREAM) as tcp:
            tcp.bind((host, 0))
            port = tcp.getsockname()[1]
            with socket.socket(family, socket.SOCK_DGRAM) as udp:
                try:
                    udp.bind((host, port))
                except OSError:
                    continue
            return port


def wait_for_tcp(host, port, timeout=10.0):
    """Waits until something accepts TCP connections on host:port."""
    deadline = time.monotonic() + timeout
    while True:
        try:
            with socket.create_connection((host, port), timeout=0.5):
                return
        except OSError:
            if time.monotonic() > deadline:
                raise TimeoutError(f"nothing listens on {host}:{port}")
            time.sleep(0.02)
