"""The orderly stop always ends: a client that trickles a request body, DNS and API load, and queries
still waiting on an upstream that never answers hold neither SIGINT nor a service restart requested
through the API; the host is left as it was."""

import socket
import threading
import time

import dns.message
import dns.rdatatype
import pytest
import requests

from support import dns_client
from support.daemon import (STOP_TIMEOUT, assert_host_unchanged, free_port, host_snapshot, sleep_app, start_daemon,
                            stop_orderly, write_config)
from support.upstream import Reply, ScriptedUpstream, answer_from_zone

API_BODY_DEADLINE = r"api response client=\S+ method=PUT path=/api/v1/config status=400 Bad Request"


def trickle_a_config_body(api_bind, stop):
    """A PUT /config whose body comes one byte at a time, far slower than its length needs; the
    socket, once the request's head is in."""
    host, port = api_bind.rsplit(":", 1)
    sock = socket.create_connection((host, int(port)))
    sock.sendall(b"PUT /api/v1/config HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\n"
                 b"Content-Length: 100000\r\n\r\n{")

    def send():
        # The slow peer itself: a byte every half second, each well within the wait for a piece.
        while not stop.wait(0.5):
            try:
                sock.send(b" ")
            except OSError:
                return

    threading.Thread(target=send, daemon=True).start()
    return sock


@pytest.mark.parametrize("how", ["sigint", "restart"])
def test_a_trickling_body_does_not_hold_the_stop(tmp_path, how):
    api_bind = f"127.0.0.1:{free_port()}"
    config = write_config(tmp_path / "apps.yaml", [sleep_app("shop")], api_bind=api_bind)
    before = host_snapshot()
    stop = threading.Event()
    with start_daemon(config) as daemon:
        daemon.wait_started(["shop"])
        sock = trickle_a_config_body(api_bind, stop)
        try:
            daemon.wait_for(r"api request client=\S+ method=PUT path=/api/v1/config$")
            assert stop_orderly(daemon, how, f"http://{api_bind}/api/v1") == 0, daemon.log()
            # The body was refused as a time-out, in an answer that closes the connection.
            answer = sock.recv(65536).decode()
        finally:
            stop.set()
            sock.close()
    assert answer.startswith("HTTP/1.1 400 Bad Request\r\n"), answer
    assert "data was not received within the designated timeout" in answer, answer
    daemon.wait_for(API_BODY_DEADLINE, timeout=0)
    assert_host_unchanged(before, host_snapshot())


def every_name_its_own_address(query, transport):
    """Each name *.shop.test gets an address of its own, so every answer brings the sets something new."""
    name = query.question[0].name.to_text().rstrip(".") if query.question else ""
    number = sum(name.encode()) * 131 + len(name)
    address = f"198.18.{(number >> 8) % 256}.{number % 256}"
    return Reply(answer_from_zone(query, {name: [address]}))


def test_sigint_under_dns_and_api_load_ends_the_daemon(tmp_path):
    upstream = ScriptedUpstream(script=every_name_its_own_address)
    api_bind = f"127.0.0.1:{free_port()}"
    dns_bind = f"127.0.0.1:{free_port()}"
    config = write_config(tmp_path / "apps.yaml", [sleep_app("shop", domains=["shop.test"])], api_bind=api_bind,
                          dns_bind=dns_bind, upstreams=[upstream.address], dns={"request_timeout_ms": 2000})
    before = host_snapshot()
    done = threading.Event()
    counts = {"dns": 0, "api": 0}
    lock = threading.Condition()

    def dns_load(worker):
        host, port = dns_bind.rsplit(":", 1)
        with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as sock:
            sock.settimeout(0.2)
            number = 0
            while not done.is_set():
                number += 1
                query = dns.message.make_query(f"w{worker}n{number}.shop.test", dns.rdatatype.A)
                try:
                    sock.sendto(query.to_wire(), (host, int(port)))
                    sock.recv(4096)
                    with lock:
                        counts["dns"] += 1
                        lock.notify_all()
                except OSError:
                    pass

    def api_load():
        session = requests.Session()
        while not done.is_set():
            try:
                session.get(f"http://{api_bind}/api/v1/apps/shop/rules/domains", timeout=5)
                session.post(f"http://{api_bind}/api/v1/apps/shop/rules/domains",
                             json={"values": [f"a{counts['api']}.example"]}, timeout=5)
                with lock:
                    counts["api"] += 1
                    lock.notify_all()
            except requests.RequestException:
                pass

    workers = [threading.Thread(target=dns_load, args=(n,), daemon=True) for n in range(8)]
    workers += [threading.Thread(target=api_load, daemon=True) for _ in range(4)]
    try:
        with start_daemon(config) as daemon:
            daemon.wait_started(["shop"])
            for worker in workers:
                worker.start()
            # Well under way: many answers with new addresses and API writes have come back.
            with lock:
                assert lock.wait_for(lambda: counts["dns"] >= 1000 and counts["api"] >= 50, timeout=120), counts
            stopping = time.monotonic()
            daemon.interrupt()
            assert daemon.wait_exit() == 0, daemon.log()
            print(f"stop under load took {time.monotonic() - stopping:.2f} s; answered so far {counts}")
    finally:
        done.set()
        for worker in workers:
            if worker.is_alive():
                worker.join(10)
        upstream.close()
    assert counts["dns"] > 0 and counts["api"] > 0, counts
    assert_host_unchanged(before, host_snapshot())


def test_sigint_while_queries_wait_on_a_silent_upstream_ends_cleanly(tmp_path):
    """The stop does not wait for queries still waiting on their upstream: their tasks go with the
    daemon's runtime, after the DNS service, and must leave nothing behind that points into it (the
    sanitizer build's run of this file sees a task that does)."""
    flood = 300
    # Bound but never read, on UDP; on TCP a listener that never accepts: connections complete in its
    # backlog and their queries wait there.
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as silent, \
            socket.socket(socket.AF_INET, socket.SOCK_STREAM) as listener:
        # Room for every forwarded query until the test reads them: at the default buffer the kernel
        # drops datagrams beyond about 250 of these.
        silent.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4 << 20)
        silent.bind(("127.0.0.1", 0))
        upstream_port = silent.getsockname()[1]
        listener.bind(("127.0.0.1", upstream_port))
        listener.listen(64)
        dns_bind = f"127.0.0.1:{free_port()}"
        config = write_config(tmp_path / "apps.yaml", [sleep_app("shop")], dns_bind=dns_bind,
                              upstreams=[f"127.0.0.1:{upstream_port}"], dns={"request_timeout_ms": 600000})
        before = host_snapshot()
        clients = []
        try:
            with start_daemon(config) as daemon:
                daemon.wait_started(["shop"])
                host, port = dns_bind.rsplit(":", 1)
                dns_client.send_queries(dns_client.Server(host, int(port)),
                                        (f"n{number}.silent.test" for number in range(flood)))
                for number in range(20):
                    wire = dns.message.make_query(f"t{number}.silent.test", dns.rdatatype.A).to_wire()
                    sock = socket.create_connection((host, int(port)), timeout=10)
                    sock.sendall(len(wire).to_bytes(2, "big") + wire)
                    clients.append(sock)
                # Every datagram reached the upstream: each query task is waiting there.
                silent.settimeout(STOP_TIMEOUT)
                for _ in range(flood):
                    silent.recv(4096)
                assert daemon.stop() == 0, daemon.log()
        finally:
            for sock in clients:
                sock.close()
    assert_host_unchanged(before, host_snapshot())
