"""The media file server against curl and raw sockets: whole files, ranges, HEAD, CORS,
tokens, paths that try to leave the shared folder, links, a FIFO, head limits."""

import filecmp
import os
import socket
import ssl
import time

import pytest

from media_fixtures import ORIGIN, MediaServer, curl, header, media_folder  # noqa: F401


@pytest.fixture
def server(tmp_path, media_folder):  # noqa: F811
    share, _ = media_folder
    s = MediaServer(str(tmp_path), [str(share)], extra=["--head-ms", "1500"])
    yield s
    s.close()


def test_whole_files_are_sent_byte_for_byte(server, media_folder, tmp_path):  # noqa: F811
    share, _ = media_folder
    for rel, mime in [("big.mp4", "video/mp4"), ("PHOTO.JPG", "image/jpeg"), ("sub/a.jpg", "image/jpeg"),
                      ("inside.jpg", "image/jpeg")]:
        got = str(tmp_path / "got")
        status, headers, _ = curl(server.file_url(rel), body_file=got)
        assert status == 200, rel
        assert header(headers, "content-type") == mime
        assert header(headers, "content-length") == str(os.path.getsize(share / rel))
        assert header(headers, "accept-ranges") == "bytes"
        assert header(headers, "cache-control") == "private, max-age=60"
        assert header(headers, "connection") == "close"
        assert filecmp.cmp(got, share / rel, shallow=False), rel


@pytest.mark.parametrize("value,status,content_range,body", [
    ("bytes=0-0", 206, "bytes 0-0/10", b"0"),
    ("bytes=5-", 206, "bytes 5-9/10", b"56789"),
    ("bytes=-3", 206, "bytes 7-9/10", b"789"),
    ("bytes=4-100", 206, "bytes 4-9/10", b"456789"),
    ("bytes= 2 - 3 ", 206, "bytes 2-3/10", b"23"),
    ("bytes=10-", 416, "bytes */10", b""),
    ("bytes=0-1,3-4", 416, "bytes */10", b""),
    ("items=0-1", 416, "bytes */10", b""),
    ("bytes=+1-2", 416, "bytes */10", b""),
    ("bytes=-0", 416, "bytes */10", b""),
])
def test_byte_ranges(server, value, status, content_range, body):
    got_status, headers, got = curl(server.file_url("ten.jpg"), "-H", f"Range: {value}")
    assert got_status == status
    assert header(headers, "content-range") == content_range
    assert got == body
    assert header(headers, "content-length") == str(len(body))


def test_empty_file_and_head(server):
    status, headers, body = curl(server.file_url("empty.png"))
    assert (status, header(headers, "content-length"), body) == (200, "0", b"")
    status, headers, _ = curl(server.file_url("empty.png"), "-H", "Range: bytes=0-0")
    assert (status, header(headers, "content-range")) == (416, "bytes */0")
    # HEAD: the head a GET would get, without a body.
    path = f"/m/{server.token}/{server.keys[0]}/ten.jpg"
    for extra, expected in [("", b"200"), ("Range: bytes=1-2\r\n", b"206"), ("Range: bytes=99-\r\n", b"416")]:
        get = raw_exchange(server.port, [f"GET {path} HTTP/1.1\r\n{extra}\r\n".encode()])
        head = raw_exchange(server.port, [f"HEAD {path} HTTP/1.1\r\n{extra}\r\n".encode()])
        assert head.startswith(b"HTTP/1.1 " + expected)
        assert head == get.partition(b"\r\n\r\n")[0] + b"\r\n\r\n"


def test_big_range_is_the_right_slice(server, media_folder):  # noqa: F811
    share, _ = media_folder
    data = (share / "big.mp4").read_bytes()
    first, last = 1_000_000, 2_048_575
    status, headers, body = curl(server.file_url("big.mp4"), "-H", f"Range: bytes={first}-{last}")
    assert status == 206
    assert body == data[first:last + 1]


def test_origins_and_preflight(server):
    url = server.file_url("ten.jpg")
    status, headers, body = curl(url, "-H", f"Origin: {ORIGIN}")
    assert status == 200 and body == b"0123456789"
    assert header(headers, "access-control-allow-origin") == ORIGIN
    assert header(headers, "access-control-expose-headers") == "Content-Length, Content-Range, Accept-Ranges"
    assert [v for n, v in headers if n == "vary"] == ["Origin"]
    # Without Origin: no CORS lines, but the answer still varies with Origin, so a cache
    # never hands it to a page that needs them.
    status, headers, _ = curl(url)
    assert status == 200 and header(headers, "access-control-allow-origin") is None
    assert [v for n, v in headers if n == "vary"] == ["Origin"]
    for foreign in ["https://evil.example", ORIGIN + "/", ORIGIN.upper(), "null", ""]:
        # "Origin;" is curl's way of sending the header with an empty value.
        status, headers, body = curl(url, "-H", f"Origin: {foreign}" if foreign else "Origin;")
        assert (status, body, header(headers, "access-control-allow-origin")) == (403, b"", None), foreign
    status, headers, _ = curl(url, "-X", "OPTIONS", "-H", f"Origin: {ORIGIN}")
    assert status == 204
    assert header(headers, "access-control-allow-methods") == "GET, HEAD"
    assert header(headers, "access-control-allow-headers") == "Range"
    assert header(headers, "access-control-max-age") == "600"
    assert header(headers, "access-control-allow-origin") == ORIGIN
    status, headers, _ = curl(server.url + "/anything", "-X", "OPTIONS")
    assert status == 204 and header(headers, "access-control-allow-origin") is None
    assert curl(url, "-X", "OPTIONS", "-H", "Origin: https://evil.example")[0] == 403
    assert curl(url, "-X", "POST", "-H", f"Origin: {ORIGIN}")[0] == 405
    assert curl(url, "-X", "get")[0] == 405


def test_tokens_keys_and_paths_that_leave_the_folder(server, media_folder):  # noqa: F811
    key = server.keys[0]
    base = server.url.rsplit("/", 1)[0]
    encoded_key = "".join(f"%{b:02X}" for b in key.encode())
    cases = {
        "wrong token": f"{base}/{'0' * 32}/{key}/ten.jpg",
        "token one short": f"{base}/{server.token[:-1]}/{key}/ten.jpg",
        "token last character": f"{base}/{server.token[:-1]}{'0' if server.token[-1] != '0' else '1'}/{key}/ten.jpg",
        "upper-case M": server.url.replace("/m/", "/M/") + f"/{key}/ten.jpg",
        "three pieces": f"{server.url}/{key}",
        "unknown key": server.file_url("ten.jpg", key="0" * 36),
        "encoded key": server.file_url("ten.jpg", key=encoded_key),
        "dot dot": server.file_url("../outside/secret.jpg"),
        "dot dot deeper": server.file_url("sub/../../outside/secret.jpg"),
        "encoded dot dot": server.file_url("%2e%2e/outside/secret.jpg"),
        "encoded slashes": server.file_url("..%2F..%2Foutside%2Fsecret.jpg"),
        "encoded backslash": server.file_url("..%5Coutside%5Csecret.jpg"),
        "absolute": server.file_url("%2Fetc%2Fpasswd.jpg"),
        "bad percent": server.file_url("ten%G1.jpg"),
        "short percent": server.file_url("ten.jpg%4"),
        "link out of the folder": server.file_url("out.jpg"),
        "FIFO": server.file_url("fifo.mp4"),
        "folder named like a picture": server.file_url("x.jpg"),
        "not media": server.file_url("notes.txt"),
        "hidden": server.file_url(".ten.jpg"),
        "missing": server.file_url("nope.jpg"),
    }
    for name, url in cases.items():
        status, headers, body = curl(url, timeout=10)
        assert (status, body) == (404, b""), name
    # Forms that name a file inside the folder are served.
    for name, url in {
        "encoded slash": server.file_url("sub%2Fa.jpg"),
        "double slash": f"http://127.0.0.1:{server.port}//m/{server.token}/{server.keys[0]}/ten.jpg",
        "query": server.file_url("ten.jpg?x=1"),
        "dot segment": server.file_url("./sub/./a.jpg"),
    }.items():
        assert curl(url)[0] == 200, name


def raw_exchange(port, chunks, pause=0.0, timeout=10):
    """Sends the chunks (with a pause between) and reads until the server closes."""
    with socket.create_connection(("127.0.0.1", port), timeout=timeout) as s:
        try:
            for i, chunk in enumerate(chunks):
                if i and pause:
                    time.sleep(pause)
                s.sendall(chunk)
        except (BrokenPipeError, ConnectionResetError):
            pass
        received = b""
        try:
            while True:
                data = s.recv(65536)
                if not data:
                    break
                received += data
        except ConnectionResetError:
            pass
        return received


def test_head_limits_and_timing(server):
    path = f"/m/{server.token}/{server.keys[0]}/ten.jpg"
    line = f"GET {path} HTTP/1.1\r\n".encode()

    def head_of(total):
        filler = total - len(line) - len(b"X-Fill: \r\n\r\n")
        return line + b"X-Fill: " + b"a" * filler + b"\r\n\r\n"

    assert raw_exchange(server.port, [head_of(16384)]).startswith(b"HTTP/1.1 200 OK\r\n")
    assert raw_exchange(server.port, [head_of(16385)]) == b""
    # A head sent in pieces, each within the read limit, is served.
    assert raw_exchange(server.port, [line, b"Host: x\r\n", b"\r\n"], pause=0.3).startswith(b"HTTP/1.1 200")
    # A pause longer than the read limit closes without an answer.
    assert raw_exchange(server.port, [line, b"\r\n"], pause=2.5) == b""
    assert raw_exchange(server.port, [b"GET\r\n\r\n"]) == b""
    # Without a version the request is served; lines after the head are not parsed.
    assert raw_exchange(server.port, [f"GET {path}\r\n\r\n".encode()]).startswith(b"HTTP/1.1 200")
    answer = raw_exchange(server.port, [line + b"\r\nOrigin: https://evil.example\r\nRange: bytes=0-0\r\n\r\n"])
    assert answer.startswith(b"HTTP/1.1 200") and answer.endswith(b"0123456789")
    # Header names in any case and with blanks; the last Origin counts.
    answer = raw_exchange(server.port, [line + f"ORIGIN: x\r\nOrigin : {ORIGIN}\r\n\r\n".encode()])
    assert f"Access-Control-Allow-Origin: {ORIGIN}\r\n".encode() in answer


def test_tls_and_plain_on_one_port(tmp_path, media_folder):  # noqa: F811
    share, _ = media_folder
    s = MediaServer(str(tmp_path), [str(share)], tls=True)
    try:
        assert s.url.startswith("https://")
        got = str(tmp_path / "got")
        status, headers, _ = curl(s.file_url("big.mp4"), cert=s.cert, body_file=got)
        assert status == 200 and filecmp.cmp(got, share / "big.mp4", shallow=False)
        status, _, body = curl(s.file_url("ten.jpg"), "-H", "Range: bytes=-3", cert=s.cert)
        assert (status, body) == (206, b"789")
        plain = s.file_url("ten.jpg").replace("https://", "http://")
        assert curl(plain)[2] == b"0123456789"
    finally:
        s.close()


def slow_get(port, path, extra="", cert=None, on_first=None, first=256 * 1024, most=64 * 1024 * 1024):
    """A GET over a connection with a small receive window, read only after a pause, so
    the server's socket fills and its sends must wait for room. `on_first` runs once
    `first` bytes have arrived. Returns (head, body)."""
    raw = socket.socket()
    raw.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 8192)
    raw.settimeout(20)
    raw.connect(("127.0.0.1", port))
    conn = raw
    if cert:
        conn = ssl.create_default_context(cafile=cert).wrap_socket(raw, server_hostname="127.0.0.1")
    with conn:
        conn.sendall(f"GET {path} HTTP/1.1\r\nHost: x\r\n{extra}\r\n".encode())
        time.sleep(0.3)
        data = bytearray()
        called = False
        for _ in range(1_000_000):
            chunk = conn.recv(65536)
            if not chunk:
                break
            data += chunk
            assert len(data) <= most
            if on_first and not called and len(data) >= first:
                on_first()
                called = True
    head, _, body = bytes(data).partition(b"\r\n\r\n")
    return head, body


@pytest.mark.parametrize("tls", [False, True])
def test_slow_reader_gets_every_byte(tmp_path, media_folder, tls):  # noqa: F811
    share, _ = media_folder
    data = os.urandom(6 * 1024 * 1024 + 5)
    (share / "slow.mp4").write_bytes(data)
    s = MediaServer(str(tmp_path), [str(share)], tls=tls)
    try:
        path = f"/m/{s.token}/{s.keys[0]}/slow.mp4"
        head, body = slow_get(s.port, path, cert=s.cert)
        assert head.startswith(b"HTTP/1.1 200 OK\r\n")
        assert f"Content-Length: {len(data)}\r\n".encode() in head
        assert body == data
        head, body = slow_get(s.port, path, "Range: bytes=1000-4000999\r\n", cert=s.cert)
        assert head.startswith(b"HTTP/1.1 206 Partial Content\r\n")
        assert f"Content-Range: bytes 1000-4000999/{len(data)}\r\n".encode() in head
        assert body == data[1000:4001000]
    finally:
        s.close()


@pytest.mark.parametrize("tls", [False, True])
def test_file_that_shrinks_while_sent_gives_a_shorter_body(tmp_path, media_folder, tls):  # noqa: F811
    share, _ = media_folder
    data = os.urandom(16 * 1024 * 1024)
    (share / "shrinks.mp4").write_bytes(data)
    s = MediaServer(str(tmp_path), [str(share)], tls=tls)
    try:
        path = f"/m/{s.token}/{s.keys[0]}/shrinks.mp4"
        head, body = slow_get(s.port, path, cert=s.cert,
                              on_first=lambda: os.truncate(share / "shrinks.mp4", 1024 * 1024))
        assert f"Content-Length: {len(data)}\r\n".encode() in head
        assert 256 * 1024 <= len(body) < len(data)
        # Up to the cut the bytes are the file's. A plain body leaves by sendfile, whose
        # bytes still in the socket are read from the file when they go, so past the cut
        # they may be what the shortening left there.
        cut = min(len(body), 1024 * 1024)
        assert body[:cut] == data[:cut]
        if tls:
            assert body == data[:len(body)]
    finally:
        s.close()
