"""The hub peer itself, driven from the bridge's side of the link.

The client here is websockets' sans-I/O client on a plain socket, so a test
controls every frame it sends (empty close frames, pings, writes that must
not block) and sees every frame and end of stream the hub produces.
"""

import base64
import collections
import json
import socket
import ssl
import struct
import subprocess

import pytest

from websockets.client import ClientConnection
from websockets.connection import SEND_EOF
from websockets.frames import OP_BINARY, OP_CLOSE, OP_PING, OP_PONG, OP_TEXT
from websockets.http11 import Response
from websockets.uri import parse_uri

from hub_fixtures import HubError, HubPeer

TIMEOUT = 10.0


class Client:
    """The bridge's side: one blocking WebSocket client connection."""

    def __init__(self, url, token=None, headers=(), ssl_context=None):
        wsuri = parse_uri(url)
        sock = socket.create_connection((wsuri.host, wsuri.port), timeout=TIMEOUT)
        if wsuri.secure:
            try:
                sock = ssl_context.wrap_socket(sock, server_hostname=wsuri.host)
            except BaseException:
                sock.close()
                raise
        self.sock = sock
        self.ws = ClientConnection(wsuri, max_size=None)
        self.events = collections.deque()
        self.eof = False
        request = self.ws.connect()
        if token is not None:
            request.headers["authorization"] = f"Bearer {token}"
        for name, value in headers:
            request.headers[name] = value
        self.ws.send_request(request)
        self.flush()
        self.response = self.next_event()
        self.status = self.response.status_code if isinstance(self.response, Response) else None

    def close_socket(self):
        self.sock.close()

    def flush(self):
        for data in self.ws.data_to_send():
            if data == SEND_EOF:
                try:
                    self.sock.shutdown(socket.SHUT_WR)
                except OSError:
                    pass  # already ended by us, or by the hub
            else:
                self.sock.sendall(data)

    def next_event(self):
        """The next handshake response or frame; None at the end of the stream."""
        while not self.events and not self.eof:
            data = self.sock.recv(65536)
            if data:
                self.ws.receive_data(data)
            else:
                self.eof = True
                self.ws.receive_eof()
            self.events.extend(self.ws.events_received())
            self.flush()
        return self.events.popleft() if self.events else None

    def next_frame(self):
        """The next frame other than a pong: (kind, payload) or None at the end."""
        while True:
            frame = self.next_event()
            if frame is None:
                return None
            if frame.opcode is not OP_PONG:
                return {OP_TEXT: "text", OP_BINARY: "binary", OP_CLOSE: "close",
                        OP_PING: "ping"}[frame.opcode], bytes(frame.data)

    def next_json(self):
        kind, data = self.next_frame()
        assert kind == "text", (kind, data)
        return json.loads(data)

    def send_json(self, value):
        self.ws.send_text(json.dumps(value).encode())
        self.flush()

    def hello(self):
        self.send_json({"type": "hello", "version": "0.1.8", "name": "PC-1", "platform": "windows",
                        "caps": ["adb"]})


@pytest.fixture
def clients():
    opened = []

    def connect(url, **kwargs):
        client = Client(url, **kwargs)
        opened.append(client)
        return client

    yield connect
    for client in opened:
        client.close_socket()


def header(record, name):
    values = [v for k, v in record["headers"] if k.lower() == name.lower()]
    return values[0] if len(values) == 1 else values or None


# ---------------------------------------------------------------- upgrades

AUTH_CASES = [
    # hub token, authorization headers sent, status
    ("t1", ["Bearer t1"], 101),
    ("t1", ["Bearer t2"], 401),
    ("t1", [], 401),
    ("t1", ["bearer t1"], 401),
    ("t1", ["Bearer  t1"], 401),
    ("t1", ["Bearer t1", "Bearer t1"], 401),
    ("tök\tx", ["Bearer tök\tx"], 101),
    (None, [], 101),
    (None, ["Bearer anything"], 101),
]


@pytest.mark.parametrize("token,sent,status", AUTH_CASES,
                         ids=[f"{t}-{'+'.join(s) or 'none'}" for t, s, _ in AUTH_CASES])
def test_authorization_decides_the_upgrade(hub_factory, clients, token, sent, status):
    hub = hub_factory(token=token)
    client = clients(hub.url(), headers=[("authorization", v) for v in sent])
    assert client.status == status
    [record] = hub.wait_connections(1)
    assert record["status"] == status and record["open"] == (status == 101)


def test_token_can_change_between_attempts(hub, clients):
    hub.set(token="old")
    assert clients(hub.url(), token="old").status == 101
    hub.set(token="new")
    assert clients(hub.url(), token="old").status == 401
    assert clients(hub.url(), token="new").status == 101
    hub.set(token=None)
    assert clients(hub.url()).status == 101


@pytest.mark.parametrize("status", [401, 403, 404, 500])
def test_every_upgrade_answered_with_set_status(hub_factory, clients, status):
    hub = hub_factory(token="t1")
    hub.set(status=status)
    refused = clients(hub.url(), token="t1")
    assert refused.status == status
    assert refused.next_event() is None  # the hub ends the socket after its answer
    hub.set(status=None)
    assert clients(hub.url(), token="t1").status == 101
    assert [c["status"] for c in hub.connections()] == [status, 101]


def test_request_is_recorded_whole(hub, clients):
    clients(hub.url("/bridge/v1?pair=ab%20c&x=1"), token="t9", headers=[("X-Extra", "yes")])
    [record] = hub.wait_connections(1)
    assert record["path"] == "/bridge/v1" and record["query"] == "pair=ab%20c&x=1"
    assert header(record, "authorization") == "Bearer t9"
    assert header(record, "x-extra") == "yes"
    assert header(record, "host") == f"127.0.0.1:{hub.port}"
    names = [k.lower() for k, _ in record["headers"]]
    assert {"upgrade", "connection", "sec-websocket-key", "sec-websocket-version"} <= set(names)
    assert record["t"] <= record["request_t"]


def test_attempts_are_counted_with_refused_ones(hub_factory, clients):
    hub = hub_factory(token="t1")
    for token in ("bad", "t1", None, "t1"):
        clients(hub.url(), token=token)
    records = hub.wait_connections(4)
    assert [r["conn"] for r in records] == [1, 2, 3, 4]
    assert [r["status"] for r in records] == [401, 101, 401, 101]
    times = [r["t"] for r in records]
    assert times == sorted(times)
    assert [r["conn"] for r in hub.wait_connections(2, status=101)] == [2, 4]
    with pytest.raises(HubError, match=r"waiting for 3 connections with status 101"):
        hub.wait_connections(3, status=101, timeout=0.2)


def test_held_upgrade_is_never_answered(hub, clients):
    hub.set(hang_upgrade=True)
    sock = socket.create_connection(("127.0.0.1", hub.port), timeout=TIMEOUT)
    try:
        sock.sendall(f"GET /held HTTP/1.1\r\nHost: 127.0.0.1:{hub.port}\r\nUpgrade: websocket\r\n"
                     "Connection: Upgrade\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n"
                     "Sec-WebSocket-Version: 13\r\n\r\n".encode())
        [record] = hub.wait_connections(1, requested=True)
        assert record["status"] is None
        hub.set(hang_upgrade=False)
        assert clients(hub.url()).status == 101
        # Dropping the held one shows that it got no answer at all.
        hub.drop(conn=record["conn"])
        assert sock.recv(4096) == b""
    finally:
        sock.close()
    assert hub.connections()[0]["path"] == "/held"


def test_listening_stops_and_resumes_on_the_same_port(hub, clients):
    live = clients(hub.url())
    hub.listen(False)
    with pytest.raises(ConnectionRefusedError):
        socket.create_connection(("127.0.0.1", hub.port), timeout=TIMEOUT).close()
    live.hello()  # connections already made carry on
    assert hub.wait_messages(1, type="hello")
    hub.listen(True)
    assert clients(hub.url()).status == 101
    assert len(hub.connections()) == 2


# ---------------------------------------------------------------- what the hub records

def test_frames_are_recorded_in_order(hub, clients):
    client = clients(hub.url())
    client.hello()
    client.ws.send_binary(b"\x00\xffraw")
    client.ws.send_text(b'{"type":"dev', fin=False)
    client.ws.send_continuation(b'ices","devices":[]}', fin=True)
    client.ws.send_text(b"not json")
    client.ws.send_close(4000, "done")
    client.flush()
    frames = hub.wait_frames(5, conn=1)
    assert [f["seq"] for f in frames] == [1, 2, 3, 4, 5]
    assert [f["t"] for f in frames] == sorted(f["t"] for f in frames)
    assert json.loads(frames[0]["data"])["type"] == "hello"
    assert frames[1]["kind"] == "binary"
    assert base64.b64decode(frames[1]["data"]) == b"\x00\xffraw" and frames[1]["size"] == 5
    assert frames[2] == {**frames[2], "kind": "text", "data": '{"type":"devices","devices":[]}'}
    assert frames[3]["data"] == "not json"
    assert frames[4] == {**frames[4], "kind": "close", "code": 4000, "reason": "done"}


def test_close_without_payload_is_recorded_without_code(hub, clients):
    client = clients(hub.url())
    client.ws.send_close()
    client.flush()
    [frame] = hub.wait_frames(1, kind="close")
    assert frame["code"] is None and frame["reason"] == ""
    # The hub answers in kind, then ends the socket.
    assert client.next_frame() == ("close", b"")
    assert client.next_frame() is None
    record = hub.wait_closed()
    assert record["end"] == "closed"
    assert record["close_received"] == record["close_sent"] == {"code": None, "reason": ""}


def test_frames_are_kept_per_connection(hub, clients):
    first = clients(hub.url())
    first.hello()
    second = clients(hub.url())
    second.hello()
    first.send_json({"id": "r1", "ok": True, "result": 1})
    assert [f["conn"] for f in hub.wait_frames(3)] == [1, 2, 1]
    assert len(hub.frames(conn=2)) == 1


FILTER_CASES = [
    ({"kind": "text"}, [1, 2, 3, 4]),
    ({"kind": "binary"}, [5]),
    ({"type": "hello"}, [1]),
    ({"type": "runner"}, [2]),
    ({"id": "7"}, [3]),
    ({"id": 7}, [4]),
    ({"type": "hello", "id": "7"}, []),
    ({"after": 3}, [4, 5]),
    ({"conn": 1}, [1, 2, 3, 4, 5]),
    ({"conn": 2}, []),
]


def test_frame_filters(hub, clients):
    client = clients(hub.url())
    client.hello()
    client.send_json({"type": "runner", "items": []})
    client.send_json({"id": "7", "ok": False, "error": "x"})
    client.send_json({"id": 7, "ok": True, "result": None})
    client.ws.send_binary(b'{"type":"hello"}')
    client.flush()
    hub.wait_frames(5)
    for where, seqs in FILTER_CASES:
        assert [f["seq"] for f in hub.frames(**where)] == seqs, where


def test_wait_frames_waits_for_later_frames(hub, clients):
    client = clients(hub.url())
    client.hello()
    hub.wait_frames(1)
    hub.send_request("adb_shell", {"command": "echo hi"}, id="q1")
    request = client.next_json()
    client.send_json({"id": request["id"], "ok": True, "result": "hi\n"})
    [reply] = hub.wait_messages(1, id="q1")
    assert reply == {"id": "q1", "ok": True, "result": "hi\n"}


def test_wait_frames_gives_up_with_what_it_saw(hub, clients):
    client = clients(hub.url())
    client.hello()
    with pytest.raises(HubError, match=r"1 of 2 matching frames.*hello"):
        hub.wait_frames(2, timeout=0.2, type="hello")


def test_clear_forgets_recorded_frames(hub, clients):
    client = clients(hub.url())
    client.hello()
    hub.wait_frames(1)
    hub.welcome()
    hub.clear()
    assert hub.frames() == [] and hub.sent() == []
    client.send_json({"type": "devices", "devices": []})
    [frame] = hub.wait_frames(1)
    assert frame["seq"] == 2  # numbering goes on


# ---------------------------------------------------------------- what the hub sends

SEND_CASES = [
    ("welcome", lambda h: h.welcome(), '{"type":"welcome"}'),
    ("welcome fields", lambda h: h.welcome(bridge_id="b-1", outdated=False, reverse_port=443,
                                           runner_relay=True, extra=[1]),
     '{"type":"welcome","bridge_id":"b-1","outdated":false,"reverse_port":443,'
     '"runner_relay":true,"extra":[1]}'),
    ("welcome null", lambda h: h.welcome(min_version=None),
     '{"type":"welcome","min_version":null}'),
    ("devices_ack", lambda h: h.devices_ack({"SER1": "d-1", "SER2": 5}),
     '{"type":"devices_ack","devices":{"SER1":"d-1","SER2":5}}'),
    ("devices_ack array", lambda h: h.devices_ack([]), '{"type":"devices_ack","devices":[]}'),
    ("agent_setup", lambda h: h.agent_setup(device_id="d-1", ok=True),
     '{"type":"agent_setup","device_id":"d-1","ok":true}'),
    ("media_ack", lambda h: h.media_ack("k1", "f-9"),
     '{"type":"media_ack","key":"k1","folder_id":"f-9"}'),
    ("runner", lambda h: h.runner([{"a": 1}, "b"]), '{"type":"runner","items":[{"a":1},"b"]}'),
    ("request", lambda h: h.send_request("adb_shell", {"serial": "S", "command": "id"}, id="7"),
     '{"id":"7","method":"adb_shell","params":{"serial":"S","command":"id"}}'),
    ("request no params", lambda h: h.send_request("media_read", id="8"),
     '{"id":"8","method":"media_read"}'),
    ("request null params", lambda h: h.send_request("m", None, id="9"),
     '{"id":"9","method":"m","params":null}'),
    ("request made id", lambda h: h.send_request("m"), '{"id":"hub-1","method":"m"}'),
    ("json", lambda h: h.send({"id": 7, "method": "x", "é": "ü"}),
     '{"id":7,"method":"x","é":"ü"}'),
    ("json array", lambda h: h.send([]), "[]"),
    ("raw text", lambda h: h.send_text("{not json"), "{not json"),
]


@pytest.mark.parametrize("send,expected", [c[1:] for c in SEND_CASES],
                         ids=[c[0] for c in SEND_CASES])
def test_scripted_sends(hub, clients, send, expected):
    client = clients(hub.url())
    send(hub)
    assert client.next_frame() == ("text", expected.encode())
    assert hub.sent() == [{**hub.sent()[0], "conn": 1, "kind": "text", "data": expected}]


def test_binary_send(hub, clients):
    client = clients(hub.url())
    hub.call("send", binary=base64.b64encode(b"\x01\x02").decode())
    assert client.next_frame() == ("binary", b"\x01\x02")


def test_sends_go_to_the_latest_or_the_named_connection(hub, clients):
    first = clients(hub.url())
    clients(hub.url(), token="x")
    hub.set(token="t")
    clients(hub.url(), token="wrong")  # refused: never the latest
    hub.welcome(bridge_id="to-2")
    hub.welcome(bridge_id="to-1", conn=1)
    assert first.next_json() == {"type": "welcome", "bridge_id": "to-1"}
    assert [s["conn"] for s in hub.sent()] == [2, 1]


def test_auto_welcome_answers_each_hello(hub, clients):
    hub.set(auto_welcome={"bridge_id": "b-7", "runner_relay": True})
    for _ in range(2):
        client = clients(hub.url())
        client.send_json({"type": "devices", "devices": []})
        client.hello()
        assert client.next_json() == {"type": "welcome", "bridge_id": "b-7", "runner_relay": True}
    assert [s["conn"] for s in hub.sent()] == [1, 2]
    hub.set(auto_welcome=None)
    client = clients(hub.url())
    client.hello()
    hub.wait_messages(1, conn=3)
    assert [s["conn"] for s in hub.sent()] == [1, 2]


# ---------------------------------------------------------------- ends

@pytest.mark.parametrize("code,reason,payload", [
    (4401, "", struct.pack("!H", 4401)),
    (1000, "bye", struct.pack("!H", 1000) + b"bye"),
    (None, "", b""),
])
def test_close_frames(hub, clients, code, reason, payload):
    client = clients(hub.url())
    hub.close(code=code, reason=reason)
    assert client.next_frame() == ("close", payload)
    assert client.next_frame() is None  # we answered; the hub ended the socket
    record = hub.wait_closed()
    assert record["end"] == "closed"
    assert record["close_sent"] == {"code": code, "reason": reason}
    assert record["close_received"] == {"code": code, "reason": reason}
    assert hub.wait_frames(1, kind="close")[0]["code"] == code


def test_drop_ends_the_socket_without_close_frame(hub, clients):
    client = clients(hub.url())
    hub.drop()
    assert client.next_frame() is None
    assert hub.wait_closed()["end"] == "dropped"
    assert hub.wait_frames(0, kind="close") == []


def test_drop_with_reset(hub, clients):
    client = clients(hub.url())
    client.hello()
    hub.wait_frames(1)
    hub.drop(reset=True)
    with pytest.raises(ConnectionResetError):
        client.next_frame()


def test_client_leaving_without_close_is_an_eof(hub, clients):
    client = clients(hub.url())
    client.hello()
    hub.wait_frames(1)
    client.sock.shutdown(socket.SHUT_WR)
    assert hub.wait_closed()["end"] == "eof"
    assert client.next_frame() is None


def test_silence_swallows_everything(hub, clients):
    hub.set(auto_welcome={})
    client = clients(hub.url())
    hub.silence()
    client.ws.send_ping(b"p1")
    client.hello()  # no auto welcome either
    hub.wait_messages(1, type="hello")
    with pytest.raises(HubError, match="connection 1 is silent"):
        hub.welcome()
    # Nothing was written meanwhile: the first frame after speaking up again is ours.
    hub.silence(False)
    hub.send_text("marker")
    assert client.next_frame() == ("text", b"marker")

    hub.silence()
    client.ws.send_close(1000, "")
    client.flush()
    hub.wait_frames(1, kind="close")
    hub.drop()
    assert client.next_frame() is None  # no close reply came before the end
    assert hub.connections()[0]["close_sent"] is None


def test_new_connections_can_start_silent(hub, clients):
    hub.set(silent=True, auto_welcome={})
    client = clients(hub.url())
    client.hello()
    hub.wait_messages(1)
    hub.drop()
    assert client.next_frame() is None
    assert hub.sent() == []


@pytest.mark.parametrize("tls", [False, True], ids=["ws", "wss"])
def test_stop_reading_backs_up_the_clients_writes(hub_factory, clients, tls):
    hub = hub_factory(tls=tls)
    context = ssl.create_default_context(cafile=hub.ca_file) if tls else None
    client = clients(hub.url(), ssl_context=context)
    client.hello()
    hub.wait_frames(1)
    hub.stop_reading()
    chunk = bytes(range(256)) * 256
    client.sock.setblocking(False)
    written, frames, pending = 0, 0, b""
    # 64 MiB bound: far beyond what loopback buffers hold.
    while frames < 1024:
        if not pending:
            client.ws.send_binary(chunk)
            pending = b"".join(client.ws.data_to_send())
            frames += 1
        try:
            n = client.sock.send(pending)
        except (BlockingIOError, ssl.SSLWantWriteError):
            break
        written += n
        pending = pending[n:]
    else:
        pytest.fail(f"{written} bytes written and the socket never refused more")
    backlog = hub.backlog()
    print(f"{hub.scheme}: writes blocked after {written} bytes ({frames} frames of 64 KiB); "
          f"hub receive queue {backlog} bytes")
    assert backlog > 0
    assert hub.frames(kind="binary") == []

    hub.resume_reading()
    client.sock.setblocking(True)
    client.sock.settimeout(TIMEOUT)
    client.sock.sendall(pending)
    received = hub.wait_frames(frames, kind="binary", timeout=30)
    assert all(f["size"] == len(chunk) for f in received)
    assert base64.b64decode(received[-1]["data"]) == chunk


# ---------------------------------------------------------------- wss

def test_wss_with_the_test_ca(hub_tls, clients):
    context = ssl.create_default_context(cafile=hub_tls.ca_file)
    hub_tls.set(auto_welcome={"bridge_id": "b"})
    for host in ("127.0.0.1", "localhost"):
        client = clients(hub_tls.url(host=host), ssl_context=context)
        assert client.status == 101
        client.hello()
        assert client.next_json() == {"type": "welcome", "bridge_id": "b"}
    assert hub_tls.info()["tls"] is True


def test_wss_trust_through_ssl_cert_file(hub_tls, clients, monkeypatch):
    monkeypatch.setenv("SSL_CERT_FILE", hub_tls.ca_file)
    monkeypatch.delenv("SSL_CERT_DIR", raising=False)
    client = clients(hub_tls.url(), ssl_context=ssl.create_default_context())
    assert client.status == 101
    out = subprocess.run(["openssl", "s_client", "-connect", f"127.0.0.1:{hub_tls.port}",
                          "-verify_return_error", "-verify_ip", "127.0.0.1"],
                         input=b"", capture_output=True, timeout=TIMEOUT)
    assert out.returncode == 0 and b"Verify return code: 0 (ok)" in out.stdout


def test_wss_untrusted_is_refused_and_counted(hub_tls, clients, monkeypatch, tmp_path):
    monkeypatch.setenv("SSL_CERT_FILE", str(tmp_path / "none.pem"))
    with pytest.raises(ssl.SSLCertVerificationError):
        clients(hub_tls.url(), ssl_context=ssl.create_default_context())
    [record] = hub_tls.wait_connections(1)
    assert hub_tls.wait_closed(conn=1)["end"] == "tls_failed"
    assert record["path"] is None


# ---------------------------------------------------------------- the control channel

CONTROL_ERRORS = [
    ({"op": "fly"}, "unknown op"),
    ({"op": "set", "colour": "red"}, "unknown setting"),
    ({"op": "set", "status": 99}, "HTTP status"),
    ({"op": "set", "status": 101}, "HTTP status"),
    ({"op": "set", "status": "401"}, "HTTP status"),
    ({"op": "set", "auto_welcome": []}, "auto_welcome"),
    ({"op": "welcome"}, "no connection has been accepted yet"),
    ({"op": "frames", "after": "x"}, "after"),
    ({"op": "wait_frames", "timeout": -1}, "timeout"),
    ({"op": "wait_frames", "count": "2"}, "count"),
    ({"op": "close", "conn": 3}, "unknown connection: 3"),
]


@pytest.mark.parametrize("op,error", CONTROL_ERRORS, ids=[json.dumps(o) for o, _ in CONTROL_ERRORS])
def test_control_errors(hub, op, error):
    reply = hub.exchange(op)
    assert reply["ok"] is False and error in reply["error"]


CONNECTION_ERRORS = [
    ({"op": "send"}, "exactly one of"),
    ({"op": "send", "json": 1, "text": "1"}, "exactly one of"),
    ({"op": "send", "binary": "***"}, "base64"),
    ({"op": "request"}, "method"),
    ({"op": "close", "code": 1005}, "close: invalid status code"),
    ({"op": "close", "reason": "why"}, "reason without a code"),
    ({"op": "welcome", "fields": []}, "fields"),
]


@pytest.mark.parametrize("op,error", CONNECTION_ERRORS,
                         ids=[json.dumps(o) for o, _ in CONNECTION_ERRORS])
def test_connection_op_errors(hub, clients, op, error):
    clients(hub.url())
    reply = hub.exchange(op)
    assert reply["ok"] is False and error in reply["error"]


def test_ended_and_refused_connections_take_no_sends(hub, clients):
    client = clients(hub.url())
    hub.set(token="t")
    clients(hub.url())
    with pytest.raises(HubError, match="connection 2 was not accepted"):
        hub.welcome(conn=2)
    hub.close(code=1000)
    with pytest.raises(HubError, match="connection 1 is closing"):
        hub.welcome()
    assert client.next_frame() == ("close", struct.pack("!H", 1000))
    assert client.next_frame() is None
    hub.wait_closed()
    with pytest.raises(HubError, match=r"connection 1 has ended \(closed\)"):
        hub.drop()


def test_peer_exits_when_its_stdin_closes():
    peer = HubPeer()
    try:
        peer.proc.stdin.close()
        assert peer.proc.wait(TIMEOUT) == 0
    finally:
        peer.stop()
