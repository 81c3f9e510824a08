"""Peers that fill the API's connection limit with request bodies they send one byte every 4 seconds
(each byte well within the 5 seconds a piece may take): a body that falls behind the minimum rate
gives its place to the next peer, so the API still answers."""

import socket
import threading

import requests

from support.daemon import BINARY, DaemonProcess, free_port, sleep_app, write_config

LIMIT = 1024
CAP = 224  # the API's connection limit under that open-files limit
PEERS = 240
TRICKLE_INTERVAL = 4
# A test bound, far beyond the body's grace and the turns of the accept loop.
ANSWER_WAIT = 15
TIMED_OUT = b'{"error":"Failed to buffer the request body: data was not received within the designated timeout"}'

HEAD = (b"PUT /api/v1/config HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\n"
        b"Content-Length: 2000000\r\n\r\n{")


class Tricklers:
    """`count` connections that each sent a request head and send one body byte every interval."""

    def __init__(self, api_bind, count):
        host, port = api_bind.rsplit(":", 1)
        self.sockets = []
        for _ in range(count):
            sock = socket.create_connection((host, int(port)))
            sock.sendall(HEAD)
            self.sockets.append(sock)
        self._stop = threading.Event()
        self._thread = threading.Thread(target=self._trickle, daemon=True)
        self._thread.start()

    def _trickle(self):
        live = list(self.sockets)
        while not self._stop.wait(TRICKLE_INTERVAL):
            for sock in list(live):
                try:
                    sock.send(b" ")
                except OSError:
                    live.remove(sock)

    def replies(self):
        """What the server has sent so far on each connection that has an answer."""
        replies = []
        for sock in self.sockets:
            sock.setblocking(False)
            data = b""
            try:
                while chunk := sock.recv(4096):
                    data += chunk
            except OSError:
                pass
            sock.setblocking(True)
            if data:
                replies.append(data)
        return replies

    def close(self):
        self._stop.set()
        self._thread.join()
        for sock in self.sockets:
            sock.close()


def test_trickling_bodies_leave_room_for_the_next_request(tmp_path):
    api_bind = f"127.0.0.1:{free_port()}"
    config = write_config(tmp_path / "apps.yaml", [sleep_app("shop")], api_bind=api_bind,
                          dns_bind=f"127.0.0.1:{free_port()}")
    tricklers = None
    try:
        with DaemonProcess([BINARY, str(config)], wrapper=("prlimit", f"--nofile={LIMIT}:{LIMIT}")) as daemon:
            daemon.wait_started(["shop"])
            tricklers = Tricklers(api_bind, PEERS)
            # Every place is taken by a body being read; the rest of the peers wait in the listen queue.
            seen = -1
            for _ in range(CAP):
                seen = daemon.wait_for(r"api request client=\S+ method=PUT path=/api/v1/config$", after=seen + 1)

            health = requests.get(f"http://{api_bind}/api/v1/health", timeout=ANSWER_WAIT)
            assert health.status_code == 200, health.text
            assert health.json() == {"status": "ok"}

            # The places were given up by trickling bodies, each refused as one too slow.
            refused = tricklers.replies()
            assert refused, daemon.log()
            for reply in refused:
                assert reply.startswith(b"HTTP/1.1 400 Bad Request\r\n"), reply
                assert reply.endswith(TIMED_OUT), reply

            tricklers.close()
            tricklers = None
            assert daemon.stop() == 0, daemon.log()
            assert not daemon.escaped_exceptions(), daemon.log()
    finally:
        if tricklers:
            tricklers.close()
