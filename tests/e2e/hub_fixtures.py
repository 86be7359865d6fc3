"""The hub peer (tests/fixtures/hub_peer.py) for pytest.

    def test_something(hub):
        hub.set(token="t1", auto_welcome={"bridge_id": "b-1"})
        ... start the bridge against hub.url("/bridge") ...
        hello = hub.wait_messages(1, type="hello")[0]

`hub` serves ws://127.0.0.1:PORT; `hub_tls` serves wss:// and names in
`ca_file` what SSL_CERT_FILE should point at; `hub_factory(token=..., tls=...)`
starts more. Every peer started here is stopped at the end of its test.
Nothing here needs the adb harness: the hub only ever listens on 127.0.0.1.
"""

import json
import os
import selectors
import socket
import subprocess
import threading
import time

import pytest

FIXTURES = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "fixtures")
HUB_PEER = os.path.normpath(os.path.join(FIXTURES, "hub_peer.py"))
PYTHON = "/usr/bin/python3"  # where Debian's python3-websockets is
START_TIMEOUT = 20.0
STOP_TIMEOUT = 5.0
REPLY_MARGIN = 30.0  # on top of a wait op's own timeout

__all__ = ["HubError", "HubPeer", "hub_factory", "hub", "hub_tls"]


class HubError(RuntimeError):
    pass


class HubPeer:
    """One hub_peer.py process and its control channel."""

    def __init__(self, token=None, tls_dir=None):
        args = [PYTHON, HUB_PEER]
        if token is not None:
            args += ["--token", token]
        if tls_dir is not None:
            args += ["--tls", str(tls_dir)]
        self.tls_dir = tls_dir
        self.proc = subprocess.Popen(args, stdin=subprocess.PIPE, stdout=subprocess.PIPE)
        self.sock = None
        try:
            ports = self._read_ports()
            self.control_port, self.port = ports["CONTROL"], ports["HUB"]
            self.sock = socket.create_connection(("127.0.0.1", self.control_port), timeout=10)
        except BaseException:
            self.stop()
            raise
        self.file = self.sock.makefile("rb")
        self.lock = threading.Lock()

    def _read_ports(self):
        # Raw reads: a buffered readline could swallow the second line unseen by select.
        ports, buffer = {}, b""
        deadline = time.monotonic() + START_TIMEOUT
        fd = self.proc.stdout.fileno()
        with selectors.DefaultSelector() as sel:
            sel.register(fd, selectors.EVENT_READ)
            while len(ports) < 2:
                if b"\n" not in buffer:
                    if not sel.select(max(0.0, deadline - time.monotonic())):
                        raise HubError("hub peer did not report its ports within "
                                       f"{START_TIMEOUT:g} s")
                    chunk = os.read(fd, 4096)
                    if not chunk:
                        raise HubError(f"hub peer ended before reporting its ports "
                                       f"(exit status {self.proc.wait(STOP_TIMEOUT)})")
                    buffer += chunk
                    continue
                line, _, buffer = buffer.partition(b"\n")
                words = line.decode().split()
                if len(words) != 2 or words[0] not in ("CONTROL", "HUB"):
                    raise HubError(f"hub peer said {line!r}")
                ports[words[0]] = int(words[1])
        return ports

    def stop(self):
        if self.sock is not None:
            self.sock.close()
            self.sock = None
        if self.proc.poll() is None:
            self.proc.stdin.close()  # the peer exits when its stdin ends
            try:
                self.proc.wait(STOP_TIMEOUT)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait(STOP_TIMEOUT)
        for stream in (self.proc.stdin, self.proc.stdout):
            if not stream.closed:
                stream.close()

    # -- addresses

    @property
    def scheme(self):
        return "wss" if self.tls_dir is not None else "ws"

    def url(self, path="/bridge", host="127.0.0.1"):
        return f"{self.scheme}://{host}:{self.port}{path}"

    @property
    def ca_file(self):
        return os.path.join(str(self.tls_dir), "ca.pem") if self.tls_dir is not None else None

    # -- the control channel

    def exchange(self, op):
        """Sends one op; returns the reply, {"ok": false, ...} included."""
        timeout = op.get("timeout")
        wait = timeout if isinstance(timeout, (int, float)) else 0
        with self.lock:
            self.sock.settimeout(wait + REPLY_MARGIN)
            self.sock.sendall(json.dumps(op).encode() + b"\n")
            line = self.file.readline()
        if not line:
            raise HubError("hub peer closed the control channel")
        return json.loads(line)

    def call(self, op, **args):
        reply = self.exchange({"op": op, **args})
        if not reply.get("ok"):
            raise HubError(f"{op}: {reply.get('error')}")
        return reply

    @staticmethod
    def _conn(conn):
        return {} if conn is None else {"conn": conn}

    def info(self):
        return self.call("info")

    def set(self, **settings):
        self.call("set", **settings)

    def listen(self, on=True):
        self.call("listen", on=on)

    def connections(self):
        return self.call("connections")["connections"]

    def wait_connections(self, count, timeout=10.0, status=None, requested=False):
        args = {"requested": requested} if status is None else {"status": status,
                                                                "requested": requested}
        return self.call("wait_connections", count=count, timeout=timeout, **args)["connections"]

    def wait_closed(self, conn=None, timeout=10.0):
        return self.call("wait_closed", timeout=timeout, **self._conn(conn))["connection"]

    def frames(self, **where):
        return self.call("frames", **where)["frames"]

    def wait_frames(self, count=1, timeout=10.0, **where):
        return self.call("wait_frames", count=count, timeout=timeout, **where)["frames"]

    def wait_messages(self, count=1, timeout=10.0, **where):
        """The JSON values of the first text frames that match."""
        frames = self.wait_frames(count, timeout, kind="text", **where)
        return [json.loads(f["data"]) for f in frames]

    def sent(self, conn=None):
        return self.call("sent", **self._conn(conn))["frames"]

    def send(self, value, conn=None):
        return self.call("send", json=value, **self._conn(conn))

    def send_text(self, text, conn=None):
        return self.call("send", text=text, **self._conn(conn))

    def welcome(self, conn=None, **fields):
        return self.call("welcome", fields=fields, **self._conn(conn))

    def devices_ack(self, devices, conn=None):
        return self.call("devices_ack", devices=devices, **self._conn(conn))

    def agent_setup(self, conn=None, **fields):
        return self.call("agent_setup", fields=fields, **self._conn(conn))

    def media_ack(self, key, folder_id, conn=None):
        return self.call("media_ack", key=key, folder_id=folder_id, **self._conn(conn))

    def runner(self, items, conn=None):
        return self.call("runner", items=items, **self._conn(conn))

    _NO_PARAMS = object()

    def send_request(self, method, params=_NO_PARAMS, id=None, conn=None):
        """Sends {id, method, params}; returns the id (made up when not given)."""
        args = {"method": method, **self._conn(conn)}
        if params is not self._NO_PARAMS:
            args["params"] = params
        if id is not None:
            args["id"] = id
        return self.call("request", **args)["id"]

    def close(self, code=None, reason="", conn=None):
        return self.call("close", code=code, reason=reason, **self._conn(conn))

    def drop(self, reset=False, conn=None):
        return self.call("drop", reset=reset, **self._conn(conn))

    def silence(self, on=True, conn=None):
        return self.call("silence", on=on, **self._conn(conn))

    def stop_reading(self, conn=None):
        return self.call("stop_reading", **self._conn(conn))

    def resume_reading(self, conn=None):
        return self.call("resume_reading", **self._conn(conn))

    def backlog(self, conn=None):
        return self.call("backlog", **self._conn(conn))["bytes"]

    def clear(self):
        self.call("clear")


@pytest.fixture
def hub_factory(tmp_path):
    started = []

    def start(token=None, tls=False):
        tls_dir = tmp_path / f"hub-tls-{len(started) + 1}" if tls else None
        peer = HubPeer(token=token, tls_dir=tls_dir)
        started.append(peer)
        return peer

    yield start
    for peer in started:
        peer.stop()


@pytest.fixture
def hub(hub_factory):
    return hub_factory()


@pytest.fixture
def hub_tls(hub_factory):
    return hub_factory(tls=True)
