"""A server for the black-box tests: name_server.py [--tell-peer] NAME PORTS MARKER ADDRESS...

Run inside a namespace, it puts each ADDRESS (IPv4 or IPv6) on the loopback link and answers every TCP
connection on each of PORTS (comma-separated), over both families, with NAME, then closes it. With
--tell-peer the answer is NAME, a space and the client's address as this side sees it, which shows
whether a connection was masqueraded. MARKER only makes its command line unique on the host.
"""

import ipaddress
import selectors
import socket
import subprocess
import sys


def local_address(address):
    if ipaddress.ip_address(address).version == 6:
        # nodad: usable at once, no duplicate address detection on a loopback link.
        return ["ip", "-6", "address", "replace", f"{address}/128", "dev", "lo", "nodad"]
    return ["ip", "address", "replace", f"{address}/32", "dev", "lo"]


def listener(port):
    sock = socket.socket(socket.AF_INET6, socket.SOCK_STREAM)
    sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    sock.setsockopt(socket.IPPROTO_IPV6, socket.IPV6_V6ONLY, 0)
    sock.bind(("::", port))
    sock.listen(64)
    return sock


def peer_text(peer):
    address = ipaddress.ip_address(peer[0])
    return str(address.ipv4_mapped or address)


def main():
    args = sys.argv[1:]
    tell_peer = args[:1] == ["--tell-peer"]
    if tell_peer:
        args = args[1:]
    name, ports, _marker, *addresses = args
    subprocess.run(["ip", "link", "set", "lo", "up"], check=True)
    for address in addresses:
        subprocess.run(local_address(address), check=True)
    selector = selectors.DefaultSelector()
    for port in ports.split(","):
        selector.register(listener(int(port)), selectors.EVENT_READ)
    while True:
        for key, _ in selector.select():
            conn, peer = key.fileobj.accept()
            with conn:
                conn.sendall((f"{name} {peer_text(peer)}" if tell_peer else name).encode())


if __name__ == "__main__":
    main()
