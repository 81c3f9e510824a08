"""The DNS server of the daemon run on its own through the test program tarnwick_dns_server
(built beside the daemon), inside the test sandbox, with a configuration the test writes."""

import json
import os
import re
import signal
import subprocess
from pathlib import Path

from support.daemon import ESCAPED_EXCEPTION
from support.logwait import LineLog
from support.net import free_port

REPO = Path(__file__).resolve().parents[3]
BUILD_DIR = Path(os.environ.get("TARNWICK_BUILD_DIR") or REPO / "build")
DNS_SERVER = BUILD_DIR / "tests" / "tarnwick_dns_server"


def sanitized_build():
    """True for a build with the sanitizers, whose checks need descriptors of their own."""
    cache = BUILD_DIR / "CMakeCache.txt"
    return cache.exists() and "TARNWICK_SANITIZE:BOOL=ON" in cache.read_text()


def dns_config(upstreams, *, apps=(), whitelist=None, bind=None, timeout_ms=1000, cache=None, dashboard=None):
    """A configuration (as a dict) with a loopback DNS bind; `apps` are (name, rule lists) pairs, by
    default one app without rules (the configuration needs one)."""
    apps = list(apps) or [("plain", {})]
    return {
        "apps": [dict({"name": name, "command": "true"}, **rules) for name, rules in apps],
        "whitelist": whitelist or {},
        "dns": {
            "bind": bind or f"127.0.0.1:{free_port()}",
            "upstreams": list(upstreams),
            "request_timeout_ms": timeout_ms,
            "cache": cache if cache is not None else {"enabled": True, "ttl_secs": 300},
            "dashboard": dashboard if dashboard is not None else {"enabled": False},
        },
        "api": {"bind": f"127.0.0.1:{free_port()}"},
    }


class DnsServer:
    """One run of the test program; use as a context manager. JSON is valid YAML, so the
    configuration is written as JSON."""

    def __init__(self, config, workdir, *, verbosity="-v", nft=True, linger_ms=5000, preexec=None):
        self.config = config
        self.path = Path(workdir) / "dns.yaml"
        self.path.write_text(json.dumps(config, indent=1) + "\n")
        host, port = config["dns"]["bind"].rsplit(":", 1)
        self.host = host.strip("[]")
        self.port = int(port)
        argv = [str(DNS_SERVER), str(self.path), "--linger-ms", str(linger_ms)]
        if verbosity:
            argv.append(verbosity)
        if not nft:
            argv.append("--no-nft")
        self.proc = subprocess.Popen(["env", "--default-signal=INT", *argv], stdin=subprocess.DEVNULL,
                                     stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, env=dict(os.environ, NO_COLOR="1"),
                                     preexec_fn=preexec)
        self.log = LineLog(self.proc.stderr)
        try:
            self.log.wait_for(r"dns server listening on udp/tcp ", timeout=30)
        except AssertionError:
            self.kill()
            raise

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.stop()
        if exc[0] is None:
            escaped = self.log.matching(r"^\[E\] " + re.escape(ESCAPED_EXCEPTION))
            assert not escaped, "an exception escaped to a runtime thread:\n" + self.log.text()

    @property
    def pid(self):
        return self.proc.pid

    def shutdown(self):
        """Sends the first SIGINT: the server gets its shutdown message, the process lingers."""
        self.proc.send_signal(signal.SIGINT)

    def stop(self, timeout=15):
        if self.proc.poll() is None:
            self.proc.send_signal(signal.SIGINT)
            try:
                self.log.wait_for(r"dns server task ended", timeout=timeout)
            except AssertionError:
                pass
            if self.proc.poll() is None:
                self.proc.send_signal(signal.SIGTERM)
        try:
            return self.proc.wait(timeout=timeout)
        except subprocess.TimeoutExpired:
            self.kill()
            return None

    def kill(self):
        if self.proc.poll() is None:
            self.proc.kill()
        self.proc.wait()
