"""A shared folder whose file server stops answering, beside a local one: requests that
wait on the stalled share hold up no one else, and end once its server answers again.

The stalled share is a FUSE view (tests/fixtures/stall_fs.py) whose opens and reads wait
while the test says so; every file has been fetched once before, so its names and pages
are in the kernel's caches, as with a network drive that was read before it stalled."""

import os
import select
import socket
import ssl
import subprocess
import sys
import time

import pytest

from media_fixtures import MediaServer

STALL_FS = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "fixtures", "stall_fs.py")
WAITING = 8
# The local share must answer before this read limit runs out.
LOCAL_LIMIT = 2.0


class StallingShare:
    def __init__(self, tmp_path):
        self.source = tmp_path / "nas-source"
        self.mount = tmp_path / "nas"
        self.source.mkdir()
        self.mount.mkdir()
        self.files = {f"p{i}.jpg": os.urandom(40_000 + i) for i in range(WAITING)}
        for name, data in self.files.items():
            (self.source / name).write_bytes(data)
        self.proc = subprocess.Popen([sys.executable, STALL_FS, str(self.source), str(self.mount),
                                      "--most-stall", "60", "--life", "240"],
                                     stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                     text=True)
        self.ready = self._answer() == "ready"

    def _answer(self):
        ready, _, _ = select.select([self.proc.stdout], [], [], 15)
        return self.proc.stdout.readline().strip() if ready else ""

    def _say(self, word):
        self.proc.stdin.write(word + "\n")
        self.proc.stdin.flush()
        assert self._answer() == word

    def stall(self):
        self._say("stall")

    def release(self):
        if self.proc.poll() is None:
            self._say("release")

    def close(self):
        try:
            self.proc.stdin.close()
        except OSError:
            pass
        try:
            self.proc.wait(timeout=20)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait()


@pytest.fixture
def stalling_share(tmp_path):
    if not os.path.exists("/dev/fuse"):
        pytest.skip("needs /dev/fuse for the stalling file system")
    try:
        import fusepy  # noqa: F401
    except ImportError:
        pytest.skip("needs python3-fusepy for the stalling file system")
    share = StallingShare(tmp_path)
    if not share.ready:
        share.close()
        pytest.skip("the stalling file system could not be mounted: " + share.proc.stderr.read()[-500:])
    yield share
    share.close()


def send_request(port, path, cert, limit):
    """A connection (TLS when `cert` is given) with a GET for `path` sent on it; every
    later read on it waits at most `limit` seconds."""
    raw = socket.create_connection(("127.0.0.1", port), timeout=limit)
    conn = raw
    if cert:
        conn = ssl.create_default_context(cafile=cert).wrap_socket(raw, server_hostname="127.0.0.1")
    conn.sendall(f"GET {path} HTTP/1.1\r\nHost: x\r\n\r\n".encode())
    return conn


def read_answer(conn, limit):
    """(status, body) of a whole answer; socket.timeout when a read waits past `limit`."""
    conn.settimeout(limit)
    data = bytearray()
    with conn:
        for _ in range(10_000):
            try:
                chunk = conn.recv(65536)
            except (ConnectionResetError, ssl.SSLEOFError):
                break
            if not chunk:
                break
            data += chunk
    head, _, body = bytes(data).partition(b"\r\n\r\n")
    status = int(head.split(b" ")[1]) if head.startswith(b"HTTP/1.1 ") else None
    return status, body


def unanswered(conn):
    """True while nothing, not even the connection's end, has come back. A read that
    would wait, not the socket's state: TLS session tickets arrive unasked."""
    conn.setblocking(False)
    try:
        conn.recv(1)
    except (ssl.SSLWantReadError, BlockingIOError):
        return True
    return False


@pytest.mark.parametrize("tls", [False, True])
def test_stalled_share_holds_up_only_its_own_requests(tmp_path, stalling_share, tls):
    local = tmp_path / "local"
    local.mkdir()
    here = os.urandom(30_000)
    (local / "here.jpg").write_bytes(here)
    s = MediaServer(str(tmp_path), [str(local), str(stalling_share.mount)], tls=tls, extra=["--threads", "2"])
    waiting = []
    try:
        local_path = f"/m/{s.token}/{s.keys[0]}/here.jpg"
        nas_paths = {name: f"/m/{s.token}/{s.keys[1]}/{name}" for name in stalling_share.files}
        # Every file once, while the share answers.
        assert read_answer(send_request(s.port, local_path, s.cert, 10), 10) == (200, here)
        for name, path in nas_paths.items():
            assert read_answer(send_request(s.port, path, s.cert, 10), 10) == (200, stalling_share.files[name])

        stalling_share.stall()
        for name, path in nas_paths.items():
            waiting.append((name, send_request(s.port, path, s.cert, 10)))
        # Let the requests reach the file system's open.
        time.sleep(0.5)

        for attempt in range(3):
            try:
                got = read_answer(send_request(s.port, local_path, s.cert, LOCAL_LIMIT), LOCAL_LIMIT)
            except (socket.timeout, TimeoutError):
                pytest.fail(f"the local share gave no answer within {LOCAL_LIMIT} s "
                            f"while {WAITING} requests wait on the stalled share (request {attempt + 1})")
            assert got == (200, here)
        assert all(unanswered(conn) for _, conn in waiting), "the stalled share answered while stalled"

        stalling_share.release()
        for name, conn in waiting:
            # Each ends once the share answers again: here with the whole file.
            assert read_answer(conn, 30) == (200, stalling_share.files[name]), name
        waiting.clear()
    finally:
        stalling_share.release()
        for _, conn in waiting:
            conn.close()
        s.close()
