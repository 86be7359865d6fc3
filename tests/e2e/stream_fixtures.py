"""The bridge service with its stream server (build/tests/stream_serve), and raw
socket helpers to talk HTTP to it byte for byte."""

import asyncio
import json
import os
import socket
import ssl
import struct
import subprocess
import time

ORIGIN = "https://app.zorvadex.io"
KEY = "dGhlIHNhbXBsZSBub25jZQ=="          # the example key of RFC 6455
ACCEPT = "s3pPLMBiTxaQ9kYGzzhZRbK+xOo="   # and its answer
READ_MS = 1500                            # each read of a request, shortened for the tests


def build_dir():
    return os.environ.get("ZX_BUILD_DIR") or os.path.join(os.path.dirname(__file__), "..", "..", "build")


class StreamServe:
    """stream_serve with its own data folder; stderr goes to a file the tests read."""

    def __init__(self, tmp, bench=False, tls=False, origins=(ORIGIN,), read_ms=READ_MS):
        os.makedirs(tmp, exist_ok=True)
        self.data = os.path.join(tmp, "data")
        self.bench_log = os.path.join(tmp, "bench.log")
        self.stderr_path = os.path.join(tmp, "stderr.txt")
        args = [os.path.join(build_dir(), "tests", "stream_serve"), "--data", self.data,
                "--read-ms", str(read_ms), "--refresh-ms", "200"]
        if bench:
            args += ["--bench", "--bench-log", self.bench_log]
        if tls:
            args.append("--tls")
        for origin in origins:
            args += ["--origin", origin]
        self._stderr = open(self.stderr_path, "wb")
        self.proc = subprocess.Popen(args, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                     stderr=self._stderr, text=True)
        line = self.proc.stdout.readline()
        if not line:
            self.proc.wait(timeout=10)
            raise RuntimeError("stream_serve: " + self.stderr())
        info = json.loads(line)
        self.port = info["relay_port"]
        self.tls = info["tls"]
        self.cert = info["cert"]
        self.host = f"127.0.0.1:{self.port}"

    def stderr(self):
        with open(self.stderr_path, "rb") as f:
            return f.read().decode("utf-8", "replace")

    def log(self):
        try:
            with open(self.bench_log, "rb") as f:
                return f.read().decode()
        except FileNotFoundError:
            return ""

    def url(self, path, scheme=None):
        return f"{scheme or ('https' if self.tls else 'http')}://127.0.0.1:{self.port}{path}"

    def connect(self, tls=False, timeout=10):
        sock = socket.create_connection(("127.0.0.1", self.port), timeout=timeout)
        if tls:
            context = ssl.create_default_context(cafile=self.cert)
            sock = context.wrap_socket(sock, server_hostname="127.0.0.1")
        return sock

    def close(self):
        try:
            self.proc.stdin.close()
            self.proc.wait(timeout=15)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait()
        finally:
            self._stderr.close()
        assert self.proc.returncode == 0, self.stderr()


def read_all(sock, limit=10.0):
    """Everything until the server closes; a reset counts as a close."""
    sock.settimeout(limit)
    out = b""
    try:
        while True:
            chunk = sock.recv(65536)
            if not chunk:
                return out
            out += chunk
    except (ConnectionResetError, ssl.SSLError):
        return out


def request_bytes(method, path, headers=(), body=b""):
    head = f"{method} {path} HTTP/1.1\r\n" + "".join(f"{n}: {v}\r\n" for n, v in headers) + "\r\n"
    return head.encode() + body


def exchange(server, data, tls=False, shut=False, pieces=(), pause=0.0):
    """Sends `data` (then each of `pieces` after `pause`), optionally ends the sending
    side, and returns all the server wrote before it closed."""
    with server.connect(tls=tls) as sock:
        sock.sendall(data)
        for piece in pieces:
            time.sleep(pause)
            sock.sendall(piece)
        if shut:
            sock.shutdown(socket.SHUT_WR)
        return read_all(sock)


def split_answer(raw):
    """(status line, [(name, value)], body) of an answer; the head kept exact."""
    head, sep, body = raw.partition(b"\r\n\r\n")
    assert sep, raw
    lines = head.decode().split("\r\n")
    return lines[0], [tuple(line.split(": ", 1)) for line in lines[1:]], body


def status_answer(status, content_type, body=b""):
    return (f"HTTP/1.1 {status}\r\nContent-Type: {content_type}\r\nContent-Length: {len(body)}\r\n"
            f"Cache-Control: no-store\r\nConnection: close\r\n\r\n").encode() + body


def upgrade_request(path="/zxstream", key=KEY, origin=None, host=None, extra=()):
    headers = [("Host", host or "127.0.0.1"), ("Upgrade", "websocket"), ("Connection", "Upgrade")]
    if key is not None:
        headers.append(("Sec-WebSocket-Key", key))
    headers.append(("Sec-WebSocket-Version", "13"))
    if origin is not None:
        headers.append(("Origin", origin))
    return request_bytes("GET", path, headers + list(extra))


UPGRADE_ANSWER = (f"HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                  f"Sec-WebSocket-Accept: {ACCEPT}\r\n\r\n").encode()


def read_upgrade_answer(sock, limit=10.0):
    """Reads up to the end of the upgrade answer's head, no further."""
    sock.settimeout(limit)
    got = b""
    while b"\r\n\r\n" not in got:
        chunk = sock.recv(1)
        if not chunk:
            break
        got += chunk
    return got


# ---------------------------------------------------------------- a zxstream viewer

KIND_CONFIG, KIND_FRAME = 1, 2


def ordered(text):
    """A JSON object as a list of (key, value) pairs in the order sent."""
    return json.loads(text, object_pairs_hook=list)


class Binary:
    def __init__(self, data):
        self.id, self.kind, self.flags, self.gen, self.pts = struct.unpack(">IBBHQ", data[:16])
        self.payload = data[16:]

    @property
    def key(self):
        return bool(self.flags & 1)


class Viewer:
    """One zxstream connection (python3-websockets). Every message received is kept in
    `seen` as ("text", ordered pairs, dict) or ("binary", Binary)."""

    def __init__(self, ws):
        self.ws = ws
        self.seen = []

    @classmethod
    async def open(cls, server, origin=ORIGIN):
        import websockets
        scheme = "wss" if server.tls else "ws"
        ws = await websockets.connect(f"{scheme}://127.0.0.1:{server.port}/zxstream", origin=origin,
                                      max_size=None, compression=None, ping_interval=None)
        return cls(ws)

    async def send(self, **command):
        await self.ws.send(json.dumps(command))

    async def control(self, sub_id, packet):
        await self.ws.send(struct.pack(">I", sub_id) + bytes(packet))

    async def next(self, limit):
        message = await asyncio.wait_for(self.ws.recv(), limit)
        if isinstance(message, bytes):
            item = ("binary", Binary(message))
        else:
            pairs = ordered(message)
            item = ("text", pairs, dict(pairs))
        self.seen.append(item)
        return item

    async def until(self, predicate, limit=20.0, what="a message"):
        """Messages up to and including the first that `predicate` accepts."""
        got = []
        deadline = time.monotonic() + limit
        while True:
            left = deadline - time.monotonic()
            if left <= 0:
                raise AssertionError(f"no {what} within {limit} s; last: {describe(got[-5:])}")
            try:
                item = await self.next(left)
            except asyncio.TimeoutError:
                continue
            got.append(item)
            if predicate(item):
                return got

    async def close(self):
        await self.ws.close()


def describe(items):
    out = []
    for item in items:
        if item[0] == "text":
            out.append(item[2])
        else:
            b = item[1]
            out.append(f"<bin id={b.id} kind={b.kind} flags={b.flags} gen={b.gen} pts={b.pts} {len(b.payload)}B>")
    return out


def is_text(t, **fields):
    return lambda item: item[0] == "text" and item[2].get("t") == t and all(
        item[2].get(k) == v for k, v in fields.items())


def is_binary(**fields):
    return lambda item: item[0] == "binary" and all(getattr(item[1], k) == v for k, v in fields.items())


def for_id(items, sub_id):
    """The messages of one subscription, statistics left out."""
    return [i for i in items if (i[0] == "text" and i[2].get("id") == sub_id and i[2].get("t") != "stats")
            or (i[0] == "binary" and i[1].id == sub_id)]
