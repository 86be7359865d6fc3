"""The stream server of the real bridge service (tests/stream_serve) against raw
sockets, curl and, for the zxstream protocol, python3-websockets with fake phones
behind the real adb server: the exact answers, the refusals, the request limits, the
bench routes and the viewer connection end to end."""

import asyncio
import json
import struct
import subprocess
import time

import pytest

from media_fixtures import curl, header
from stream_fixtures import (KEY, KIND_CONFIG, KIND_FRAME, ORIGIN, UPGRADE_ANSWER, StreamServe, Viewer, describe,
                             exchange, for_id, is_binary, is_text, read_all, read_upgrade_answer, request_bytes,
                             split_answer, status_answer, upgrade_request)

EMPTY_404 = status_answer("404 Not Found", "text/plain")
NO_CONTENT = status_answer("204 No Content", "text/plain")


@pytest.fixture(scope="module")
def bench(tmp_path_factory):
    s = StreamServe(str(tmp_path_factory.mktemp("bench")), bench=True)
    yield s
    s.close()


@pytest.fixture(scope="module")
def plain(tmp_path_factory):
    s = StreamServe(str(tmp_path_factory.mktemp("plain")), bench=False)
    yield s
    s.close()


@pytest.fixture(scope="module")
def secure(tmp_path_factory):
    s = StreamServe(str(tmp_path_factory.mktemp("tls")), bench=True, tls=True)
    yield s
    s.close()


def get(server, path, host=None, method="GET", extra=(), body=b""):
    headers = [("Host", host or server.host), *extra]
    if body:
        headers.append(("Content-Length", str(len(body))))
    return exchange(server, request_bytes(method, path, headers, body))


def post_log(server, body, extra=(), length=None):
    headers = [("Host", server.host), ("Content-Length", str(len(body) if length is None else length)), *extra]
    return exchange(server, request_bytes("POST", "/bench/log", headers, body))


# ---------------------------------------------------------------- routes and heads

BENCH_FILES = [
    ("/bench", "text/html; charset=utf-8"),
    ("/bench/", "text/html; charset=utf-8"),
    ("/bench?phones=4&phase=grid", "text/html; charset=utf-8"),
    ("/bench/protocol.js", "text/javascript; charset=utf-8"),
    ("/bench/client.js", "text/javascript; charset=utf-8"),
    ("/bench/worker.js", "text/javascript; charset=utf-8"),
    ("/bench/devices", "application/json"),
    ("/bench/encoders", "application/json"),
]


def test_bench_routes_answer_with_the_exact_head(bench):
    page = None
    for path, content_type in BENCH_FILES:
        status, headers, body = split_answer(get(bench, path))
        assert status == "HTTP/1.1 200 OK", path
        assert headers == [("Content-Type", content_type), ("Content-Length", str(len(body))),
                           ("Cache-Control", "no-store"), ("Connection", "close")], path
        assert body, path
        if content_type.startswith("text/html"):
            page = page or body
            assert body == page, path  # the same page whatever the query
    assert json.loads(get(bench, "/bench/devices").partition(b"\r\n\r\n")[2]) == []
    assert json.loads(get(bench, "/bench/encoders").partition(b"\r\n\r\n")[2]) == []


@pytest.mark.parametrize("method,path,host,extra", [
    ("HEAD", "/bench", None, ()),
    ("get", "/bench", None, ()),
    ("POST", "/bench", None, ()),
    ("GET", "/bench/log", None, ()),
    ("GET", "/Bench", None, ()),
    ("GET", "/bench/other.js", None, ()),
    ("GET", "/", None, ()),
    ("GET", "/bench", "127.0.0.1", ()),
    ("GET", "/bench", "127.0.0.1:1", ()),
    ("GET", "/bench", "LOCALHOST:{port}", ()),
    ("GET", "/zxstream", None, ()),
    ("GET", "/zxstream", None, (("Upgrade", "h2c"),)),
], ids=["head", "lower-case", "post-page", "get-log", "capital", "unknown", "root", "host-without-port",
        "host-other-port", "host-capitals", "zxstream-without-upgrade", "zxstream-other-upgrade"])
def test_unrouted_requests_get_an_empty_404(bench, method, path, host, extra):
    host = host.format(port=bench.port) if host else None
    assert get(bench, path, host=host, method=method, extra=extra) == EMPTY_404


def test_localhost_host_is_served(bench):
    assert get(bench, "/bench/devices", host=f"localhost:{bench.port}").startswith(b"HTTP/1.1 200 OK\r\n")


def test_bench_routes_are_absent_outside_bench_mode(plain):
    for path, _ in BENCH_FILES:
        assert get(plain, path) == EMPTY_404, path
    assert post_log(plain, b"line\n") == EMPTY_404


# ---------------------------------------------------------------- the upgrade

def test_upgrade_answer_is_exact(bench):
    # Nothing but the upgrade header counts: no Connection, no version, any host.
    bare = request_bytes("GET", "/zxstream", [("Upgrade", "WebSocket"), ("Sec-WebSocket-Key", KEY)])
    for data in (upgrade_request(), bare, upgrade_request(host="elsewhere.example:80")):
        with bench.connect() as sock:
            sock.sendall(data)
            assert read_upgrade_answer(sock) == UPGRADE_ANSWER


@pytest.mark.parametrize("server,origin,key,answer", [
    ("plain", "https://evil.example", None, ("403 Forbidden", b"origin")),
    ("plain", "https://evil.example", KEY, ("403 Forbidden", b"origin")),
    ("plain", "http://127.0.0.1:{port}", KEY, ("403 Forbidden", b"origin")),
    ("plain", None, None, ("400 Bad Request", b"key")),
    ("plain", ORIGIN, None, ("400 Bad Request", b"key")),
    ("bench", "http://127.0.0.1:{port}", None, ("400 Bad Request", b"key")),
    ("bench", "https://localhost:{port}", None, ("400 Bad Request", b"key")),
    ("bench", "http://127.0.0.1:1", None, ("403 Forbidden", b"origin")),
], ids=["foreign-no-key", "foreign", "bench-origin-outside-bench", "no-key", "allowed-no-key",
        "bench-origin", "bench-origin-https-localhost", "bench-origin-other-port"])
def test_upgrade_refusals(request, server, origin, key, answer):
    server = request.getfixturevalue(server)
    origin = origin.format(port=server.port) if origin else None
    got = exchange(server, upgrade_request(key=key, origin=origin))
    assert got == status_answer(answer[0], "text/plain", answer[1])


def test_the_65th_viewer_is_busy_until_one_leaves(plain):
    viewers = []
    try:
        for _ in range(64):
            sock = plain.connect()
            sock.sendall(upgrade_request(origin=ORIGIN))
            assert read_upgrade_answer(sock) == UPGRADE_ANSWER
            viewers.append(sock)
        assert exchange(plain, upgrade_request()) == status_answer("503 Service Unavailable", "text/plain", b"busy")
        viewers.pop().close()
        # The permit comes back once the server has seen the viewer go.
        for _ in range(100):
            sock = plain.connect()
            sock.sendall(upgrade_request())
            answer = read_upgrade_answer(sock)
            if answer == UPGRADE_ANSWER:
                viewers.append(sock)
                break
            assert answer.startswith(b"HTTP/1.1 503 ")
            sock.close()
            time.sleep(0.05)
        assert answer == UPGRADE_ANSWER
    finally:
        for sock in viewers:
            sock.close()


# ---------------------------------------------------------------- request limits

def padded_head(total, host, blank_line=True):
    """A GET of /bench/devices whose head is `total` bytes, ending in its blank line or not."""
    start = f"GET /bench/devices HTTP/1.1\r\nHost: {host}\r\n".encode()
    end = b"\r\n" if blank_line else b""
    rest = total - len(start) - len(end)
    lines = []
    while rest > 0:
        size = min(rest, 1000)
        if 0 < rest - size < 10:
            size = rest - 10  # every line at least "X-Pad: " and its CR LF
        lines.append(b"X-Pad: " + b"p" * (size - 9) + b"\r\n")
        rest -= size
    return start + b"".join(lines) + end


def test_head_limits(bench):
    # The blank line arrives in the read that crosses 8192 bytes: served.
    head = padded_head(8196, bench.host)
    assert len(head) == 8196 and head.find(b"\r\n\r\n") == 8192
    assert exchange(bench, head).startswith(b"HTTP/1.1 200 OK\r\n")
    # More than 8192 bytes without a blank line: closed without an answer.
    assert exchange(bench, padded_head(9000, bench.host, blank_line=False)) == b""
    assert exchange(bench, padded_head(20000, bench.host, blank_line=False) + b"\r\n") == b""


def test_silent_and_truncated_clients_get_no_answer(bench):
    with bench.connect() as sock:  # sends nothing: closed once the read limit passes
        assert read_all(sock) == b""
    # A head cut short, then the end of the stream.
    assert exchange(bench, b"GET /bench HTTP/1.1\r\nHost: x\r\n", shut=True) == b""
    # Not UTF-8, or no target.
    assert exchange(bench, f"GET /bench HTTP/1.1\r\nHost: {bench.host}\r\nX: ".encode() + b"\xff\r\n\r\n") == b""
    assert exchange(bench, b"GET\r\n\r\n") == b""


@pytest.mark.parametrize("value", ["abc", "-5", "", "0"])
def test_unreadable_content_length_counts_as_zero(bench, value):
    assert post_log(bench, b"", length=value) == NO_CONTENT


def test_content_length_rules(bench):
    # "+12": the server waits for the twelve bytes that come later.
    head = request_bytes("POST", "/bench/log", [("Host", bench.host), ("Content-Length", "+12")])
    assert exchange(bench, head, pieces=[b"plus twelve!"], pause=0.3) == NO_CONTENT
    assert "[bench] plus twelve!\n" in bench.log()
    # Fewer bytes than announced, then the end of the stream: still answered.
    head = request_bytes("POST", "/bench/log", [("Host", bench.host), ("Content-Length", "100")])
    assert exchange(bench, head + b"short body", shut=True) == NO_CONTENT
    assert "[bench] short body\n" in bench.log()
    # Fewer bytes and a silent client: closed without an answer at the read limit.
    assert exchange(bench, head + b"never finished") == b""
    assert "never finished" not in bench.log()
    # 262,144 bytes are taken, one more is refused before anything is read.
    assert post_log(bench, b"z" * 262144) == NO_CONTENT
    assert exchange(bench, request_bytes("POST", "/bench/log", [("Host", bench.host),
                                                                 ("Content-Length", "262145")])) == b""


# ---------------------------------------------------------------- the bench log

def test_bench_log_lines(bench):
    before_log, before_err = bench.log(), bench.stderr()
    body = "".join(f"line {i}\n" for i in range(2500)).encode()
    assert post_log(bench, body) == NO_CONTENT
    assert post_log(bench, b"first\r\nsecond\r\n", extra=[("Origin", f"http://localhost:{bench.port}")]) == NO_CONTENT
    assert post_log(bench, "tiếng việt ".encode() + b"\xff") == NO_CONTENT
    expected = "".join(f"[bench] line {i}\n" for i in range(2000)) + "[bench] first\n[bench] second\n" + \
        "[bench] tiếng việt \ufffd\n"
    assert bench.log()[len(before_log):] == expected
    assert expected in bench.stderr()[len(before_err):]


@pytest.mark.parametrize("origin", ["https://evil.example", "http://127.0.0.1:1"])
def test_bench_log_refuses_foreign_pages(bench, origin):
    before = bench.log()
    assert post_log(bench, b"planted line\n", extra=[("Origin", origin)]) == \
        status_answer("403 Forbidden", "text/plain", b"origin")
    assert bench.log() == before


# ---------------------------------------------------------------- TLS

def test_tls_and_plain_on_one_port(secure):
    status, headers, body = curl(secure.url("/bench/devices"), cert=secure.cert)
    assert (status, header(headers, "content-type"), header(headers, "cache-control"), body) == \
        (200, "application/json", "no-store", b"[]")
    status, _, body = curl(secure.url("/zxstream"), "-H", "Upgrade: websocket", "-H", "Origin: https://evil.example",
                           cert=secure.cert)
    assert (status, body) == (403, b"origin")
    status, _, body = curl(secure.url("/bench", scheme="http"))
    assert status == 200 and body
    with secure.connect(tls=True) as sock:
        sock.sendall(upgrade_request(origin=f"https://localhost:{secure.port}"))
        assert read_upgrade_answer(sock) == UPGRADE_ANSWER
    head = request_bytes("POST", "/bench/log", [("Host", secure.host), ("Content-Length", "9")])
    assert exchange(secure, head + b"over tls\n", tls=True) == NO_CONTENT
    assert "[bench] over tls\n" in secure.log()


# ---------------------------------------------------------------- the zxstream protocol

STATE_KEYS = ["t", "id", "state", "tier", "msg"]
VIDEO_KEYS = ["t", "id", "gen", "tier", "codec", "w", "h", "name"]
STATS_KEYS = ["t", "subs", "queue"]
SUB_STATS_KEYS = ["id", "tier", "frames", "bytes", "dropped", "switches"]
DEVICE_KEYS = ["serial", "transport", "state", "model", "android", "sdk", "width", "height", "connection"]
ENCODER_KEYS = ["serial", "tier", "running", "stats"]
ENCODER_STATS_KEYS = ["frames", "bytes", "starts", "start_ms", "key_requests", "width", "height"]
BRIDGE_CONTROL_TYPES = {10, 17}  # display power and reset video: the bridge sends these itself


def bench_json(server, path):
    status, _, body = split_answer(get(server, path))
    assert status == "HTTP/1.1 200 OK"
    return json.loads(body, object_pairs_hook=list)


def listed_phone(server, serial, limit=20.0):
    """The phone's entry in /bench/devices once the bridge lists it as connected; its adb
    serial is the entry's transport."""
    deadline = time.monotonic() + limit
    while time.monotonic() < deadline:
        for entry in bench_json(server, "/bench/devices"):
            if dict(entry)["transport"] == serial and dict(entry)["state"] == "device":
                return entry
        time.sleep(0.1)
    raise AssertionError(f"{serial} not listed: {bench_json(server, '/bench/devices')}")


def encoders(server):
    """/bench/encoders with every key order checked."""
    out = []
    for pairs in bench_json(server, "/bench/encoders"):
        entry = dict(pairs)
        assert [k for k, _ in pairs] == ENCODER_KEYS and [k for k, _ in entry["stats"]] == ENCODER_STATS_KEYS
        entry["stats"] = dict(entry["stats"])
        out.append(entry)
    return out


async def first_video(viewer, sub_id, gen, tier, name, first_state="starting"):
    """Reads up to the key frame of a new video and checks the order: (state), header,
    config, "live", key frame. Returns the header."""
    got = for_id(await viewer.until(lambda i: is_binary(id=sub_id, kind=KIND_FRAME, gen=gen)(i), what="key frame"),
                 sub_id)
    if first_state:
        assert got[0][1] == [("t", "state"), ("id", sub_id), ("state", first_state), ("tier", tier), ("msg", None)]
        got = got[1:]
    header, config, live, key = got[-4:]
    assert [k for k, _ in header[1]] == VIDEO_KEYS
    assert header[2] | {"w": 0, "h": 0} == {"t": "video", "id": sub_id, "gen": gen, "tier": tier, "codec": "h264",
                                             "w": 0, "h": 0, "name": name}
    assert header[2]["w"] > 0 and header[2]["h"] > 0
    assert config[0] == "binary"
    assert (config[1].id, config[1].kind, config[1].flags, config[1].gen, config[1].pts) == (sub_id, KIND_CONFIG, 0,
                                                                                            gen, 0)
    assert config[1].payload.startswith(b"\0\0\0\1") or config[1].payload.startswith(b"\0\0\1")
    assert live[1] == [("t", "state"), ("id", sub_id), ("state", "live"), ("tier", tier), ("msg", None)]
    assert (key[1].kind, key[1].flags, key[1].gen) == (KIND_FRAME, 1, gen)
    # Whatever came before the header belongs to the earlier video.
    assert all(i[1].gen != gen for i in got[:-4] if i[0] == "binary"), describe(got)
    return header[2], config[1], key[1]


async def stats_of(viewer, sub_id):
    [*_, item] = await viewer.until(is_text("stats"), what="stats")
    assert [k for k, _ in item[1]] == STATS_KEYS
    assert 0 <= item[2]["queue"] <= 384
    [entry] = [e for e in item[2]["subs"] if dict(e)["id"] == sub_id]
    assert [k for k, _ in entry] == SUB_STATS_KEYS
    return dict(entry)


def decodes(data, tmp_path):
    """Frames ffmpeg decodes from an Annex B stream, with nothing reported as an error."""
    out = subprocess.run(["ffmpeg", "-hide_banner", "-nostdin", "-v", "error", "-f", "h264", "-i", "-",
                          "-f", "framemd5", "-"], input=data, capture_output=True, timeout=120)
    assert out.returncode == 0 and out.stderr == b"", out.stderr
    return len([line for line in out.stdout.splitlines() if not line.startswith(b"#")])


def run(coroutine):
    return asyncio.run(asyncio.wait_for(coroutine, 60))


def test_a_viewer_sees_the_video_and_drives_the_phone(bench, harness, phones, tmp_path):
    serial = phones()["serial"]
    harness.set_scrcpy(serial, device_name="Máy thử 1")
    entry = listed_phone(bench, serial)
    assert [k for k, _ in entry] == DEVICE_KEYS

    panels_and_key = [bytes([5]), bytes([6]), bytes([7]), bytes([0, 1]) + bytes(range(12))]
    dropped = [bytes([10, 2]), bytes([4]), bytes([0, 1]) + bytes(11), bytes([0, 1]) + bytes(13),
               bytes([2, 3]) + bytes(30), bytes([2, 0]) + bytes(30)]  # the touch has width 0

    async def scenario():
        viewer = await Viewer.open(bench)
        try:
            await viewer.send(t="sub", id=7, serial=serial, tier="thumb")
            header, config, key = await first_video(viewer, 7, 1, "thumb", "Máy thử 1")
            w, h = header["w"], header["h"]

            # Frames keep their generation and the phone's rising timestamps, and decode.
            frames = [key]
            while len(frames) < 20:
                [*_, (_, frame)] = await viewer.until(is_binary(id=7, kind=KIND_FRAME), what="frame")
                assert frame.gen == 1 and frame.flags in (0, 1)
                frames.append(frame)
            assert all(a.pts < b.pts for a, b in zip(frames, frames[1:]))
            assert decodes(config.payload + b"".join(f.payload for f in frames), tmp_path) > 0

            [enc] = [e for e in encoders(bench) if e["serial"] == serial]
            assert enc["tier"] == "thumb" and enc["running"] is True
            assert enc["stats"]["frames"] > 0 and (enc["stats"]["width"], enc["stats"]["height"]) == (w, h)

            # Control packets for the subscription reach the phone byte for byte; those
            # that are not on the list never do.
            # Touch and scroll carry the size of the video drawn, which picks the encoder.
            touch = bytes([2, 0]) + bytes(range(1, 17)) + struct.pack(">HH", w, h) + bytes(range(10))
            scroll = bytes([3]) + bytes(range(1, 9)) + struct.pack(">HH", w, h) + bytes(range(8))
            sent = panels_and_key + [touch, scroll]
            for packet, bad in zip(sent, dropped):
                await viewer.control(7, bad)
                await viewer.control(7, packet)
            await viewer.control(8, bytes([5]))  # no such subscription
            await viewer.ws.send(b"\0\0\0")
            stats = await stats_of(viewer, 7)
            assert stats["tier"] == "thumb" and stats["frames"] >= 20 and stats["bytes"] > 0
            return sent
        finally:
            await viewer.close()

    sent = run(scenario())

    def delivered():
        report = harness.scrcpy(serial)
        return [bytes.fromhex(m) for s in report["servers"] for m in s["messages"]
                if bytes.fromhex(m)[0] not in BRIDGE_CONTROL_TYPES]
    deadline = time.monotonic() + 10
    while delivered() != sent and time.monotonic() < deadline:
        time.sleep(0.1)
    assert delivered() == sent


def test_tier_switch_pause_resume_and_key(bench, harness, phones, tmp_path):
    serial = phones()["serial"]
    harness.set_scrcpy(serial, device_name="Máy thử 2")
    listed_phone(bench, serial)

    async def scenario():
        viewer = await Viewer.open(bench)
        try:
            await viewer.send(t="sub", id=3, serial=serial)  # thumb by default
            await first_video(viewer, 3, 1, "thumb", "Máy thử 2")
            before = await stats_of(viewer, 3)

            # The old video goes on until the live tier's key frame; then a new
            # generation, without a "starting" in between.
            await viewer.send(t="tier", id=3, tier="live")
            mark = len(viewer.seen)
            header, config, key = await first_video(viewer, 3, 2, "live", "Máy thử 2", first_state=None)
            between = for_id(viewer.seen[mark:], 3)
            assert not any(i[0] == "text" and i[2]["t"] == "state" and i[2]["state"] != "live" for i in between)
            after = await stats_of(viewer, 3)
            assert after["switches"] == before["switches"] + 1 and after["tier"] == "live"
            assert {e["tier"] for e in encoders(bench) if e["serial"] == serial} >= {"live"}

            # Pause: frames stop, "paused" follows.
            await viewer.send(t="pause", id=3, on=True)
            await viewer.until(is_text("state", id=3, state="paused"), what="paused")
            mark = len(viewer.seen)
            try:
                await viewer.until(is_binary(id=3), limit=1.0)
            except AssertionError:
                pass
            assert not [i for i in for_id(viewer.seen[mark:], 3) if i[0] == "binary"]

            # Resume: as after "sub", with the next generation.
            await viewer.send(t="pause", id=3, on=False)
            await first_video(viewer, 3, 3, "live", "Máy thử 2")

            # A key request reaches the phone as a reset of its video (one every 2 s at
            # most, so a request too soon after another is sent again), and a key frame comes.
            def resets():
                return sum(server["resets"] for server in harness.scrcpy(serial)["servers"])
            before = resets()
            for _ in range(3):
                await viewer.send(t="key", id=3)
                for _ in range(25):
                    if resets() > before:
                        break
                    await asyncio.sleep(0.1)
                if resets() > before:
                    break
            assert resets() > before
            await viewer.until(is_binary(id=3, kind=KIND_FRAME, flags=1), what="key frame after the request")
            [live] = [e for e in encoders(bench) if e["serial"] == serial and e["tier"] == "live"]
            assert live["stats"]["key_requests"] >= 1
        finally:
            await viewer.close()

    run(scenario())
