"""An app for the black-box tests: name_server.py NAME PORT MARKER ADDRESS...

Run inside its namespace, it puts each ADDRESS on the loopback link and answers every TCP connection
on PORT with NAME, then closes it. MARKER only makes its command line unique on the host.
"""

import socket
import subprocess
import sys


def main():
    name, port, _marker, *addresses = sys.argv[1:]
    for address in addresses:
        subprocess.run(["ip", "address", "replace", f"{address}/32", "dev", "lo"], check=True)
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as listener:
        listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        listener.bind(("0.0.0.0", int(port)))
        listener.listen(16)
        while True:
            conn, _ = listener.accept()
            with conn:
                conn.sendall(name.encode())


if __name__ == "__main__":
    main()
