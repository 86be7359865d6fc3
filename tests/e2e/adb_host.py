"""Opening phone services through the real adb server's host protocol, as the
programs under test do."""

import socket
import time


class Refused(Exception):
    pass


def wait_for(predicate, timeout=10.0, step=0.1):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        value = predicate()
        if value:
            return value
        time.sleep(step)
    return predicate()


def host_socket(harness, serial, service, timeout=10.0):
    """Open `service` on a phone through the adb server's host protocol."""
    host, _, port = harness.adb_server.rpartition(":")
    sock = socket.create_connection((host, int(port)), timeout=timeout)
    try:
        for request in (f"host:transport:{serial}", service):
            sock.sendall(b"%04x" % len(request) + request.encode())
            status = sock.recv(4)
            if status != b"OKAY":
                raise Refused(f"{request}: {status!r}")
    except BaseException:
        sock.close()
        raise
    return sock


def read_exact(sock, n):
    data = bytearray()
    while len(data) < n:
        chunk = sock.recv(min(n - len(data), 1 << 20))
        if not chunk:
            raise EOFError(f"end of stream after {len(data)} of {n} bytes")
        data += chunk
    return bytes(data)


def read_to_end(sock):
    data = bytearray()
    while chunk := sock.recv(65536):
        data += chunk
    return bytes(data)
