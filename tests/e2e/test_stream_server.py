"""The stream server of the real bridge service (tests/stream_serve) against raw
sockets, curl and, for the zxstream protocol, python3-websockets with fake phones
behind the real adb server: the exact answers, the refusals, the request limits, the
bench routes and the viewer connection end to end."""

import json
import os
import socket
import time

import pytest

from media_fixtures import curl, header
from stream_fixtures import (ACCEPT, KEY, ORIGIN, UPGRADE_ANSWER, StreamServe, exchange, read_all,
                             read_upgrade_answer, request_bytes, split_answer, status_answer,
                             upgrade_request)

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
