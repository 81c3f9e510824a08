"""name_client.py ADDRESS PORT TIMEOUT: prints what the server at ADDRESS answers on a TCP connection,
or nothing when the connection fails (the reason then goes to standard error); run inside a namespace
with `ip netns exec`."""

import socket
import sys


def main():
    address, port, timeout = sys.argv[1], int(sys.argv[2]), float(sys.argv[3])
    data = b""
    try:
        with socket.create_connection((address, port), timeout=timeout) as conn:
            conn.settimeout(timeout)
            while chunk := conn.recv(256):
                data += chunk
    except OSError as failure:
        # Nothing on standard output; the reason for the record of a failing test.
        sys.stderr.write(f"{address} {port}: {failure!r}\n")
        return
    sys.stdout.write(data.decode())


if __name__ == "__main__":
    main()
