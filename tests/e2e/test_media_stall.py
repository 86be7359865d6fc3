"""A shared folder whose file server stops answering, beside a local one: requests that
wait on the stalled share hold up no one else, and end once its server answers again.
The same for a network drive mounted inside a local shared folder, for many shared
folders of one stalled server, for several stalled servers beside one that answers, and
for clients that ask a stalled share and leave. A slow server that answers every call is
no stalled one: its large files are sent whole, also to clients that leave halfway.

The stalled share is a FUSE view (tests/fixtures/stall_fs.py) whose opens and reads wait
while the test says so; files fetched once before have their names and pages in the
kernel's caches, as with a network drive that was read before it stalled, yet each open
still waits on the server."""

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
# These tests hold requests on a stalled share and read them whole once it answers again:
# long before the share would count as not answering and have them answered at once.
HOLD = ["--threads", "2", "--not-answering-ms", "600000"]
# The local share must answer before this read limit runs out.
LOCAL_LIMIT = 2.0


class StallingShare:
    """`script` is stall_fs.py or one of its kind, `extra` its further options; `picture(i)`
    gives the bytes of each folder's picture i, named `name.format(i)`."""

    def __init__(self, tmp_path, mount=None, folders=("",), per_folder=WAITING, script=STALL_FS, extra=(),
                 picture=lambda i: os.urandom(40_000 + i), name="p{}.jpg"):
        self.source = tmp_path / "nas-source"
        self.mount = mount or tmp_path / "nas"
        self.source.mkdir()
        self.mount.mkdir()
        # rel below the mount -> bytes
        self.files = {}
        for folder in folders:
            (self.source / folder).mkdir(exist_ok=True)
            for i in range(per_folder):
                rel = os.path.join(folder, name.format(i))
                self.files[rel] = picture(i)
                (self.source / rel).write_bytes(self.files[rel])
        self.proc = subprocess.Popen([sys.executable, script, str(self.source), str(self.mount),
                                      "--most-stall", "60", "--life", "240", *extra],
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


def can_stall():
    if not os.path.exists("/dev/fuse"):
        pytest.skip("needs /dev/fuse for the stalling file system")
    try:
        import fusepy  # noqa: F401
    except ImportError:
        pytest.skip("needs python3-fusepy for the stalling file system")


@pytest.fixture
def stalling_mounts():
    """Makes StallingShare(...) mounts, and unmounts them at the end."""
    can_stall()
    made = []

    def make(*args, **kwargs):
        share = StallingShare(*args, **kwargs)
        made.append(share)
        if not share.ready:
            pytest.skip("the stalling file system could not be mounted: " + share.proc.stderr.read()[-500:])
        return share

    yield make
    for share in made:
        share.release()
        share.close()


@pytest.fixture
def stalling_share(tmp_path, stalling_mounts):
    return stalling_mounts(tmp_path)


def send_request(port, path, cert, limit):
    """A connection (TLS when `cert` is given) with a GET for `path` sent on it; every
    later read on it waits at most `limit` seconds."""
    raw = socket.create_connection(("127.0.0.1", port), timeout=limit)
    conn = raw
    if cert:
        conn = ssl.create_default_context(cafile=cert).wrap_socket(raw, server_hostname="127.0.0.1")
    conn.sendall(f"GET {path} HTTP/1.1\r\nHost: x\r\n\r\n".encode())
    return conn


def answered_within(port, path, cert, limit):
    """(status, body), or a test failure naming the wait."""
    try:
        return read_answer(send_request(port, path, cert, limit), limit)
    except (socket.timeout, TimeoutError):
        pytest.fail(f"{path}: no answer within {limit} s")


def read_answer(conn, limit):
    """(status, body) of a whole answer; socket.timeout when a read waits past `limit`."""
    return parsed_answer(whole_answer(conn, limit))


def whole_answer(conn, limit):
    """The raw bytes of a whole answer; socket.timeout when a read waits past `limit`."""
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
    return bytes(data)


def parsed_answer(data):
    head, _, body = bytes(data).partition(b"\r\n\r\n")
    status = int(head.split(b" ")[1]) if head.startswith(b"HTTP/1.1 ") else None
    return status, body


def answer_so_far(conn, data):
    """Appends to `data` what has come on `conn`, without waiting; True once the answer
    has ended (the server closed)."""
    conn.setblocking(False)
    try:
        for _ in range(1000):
            chunk = conn.recv(65536)
            if not chunk:
                return True
            data += chunk
    except (ssl.SSLWantReadError, BlockingIOError):
        return False
    except (ConnectionResetError, ssl.SSLEOFError):
        return True
    return False


def unanswered(conn):
    """True while nothing, not even the connection's end, has come back. A read that
    would wait, not the socket's state: TLS session tickets arrive unasked."""
    conn.setblocking(False)
    try:
        conn.recv(1)
    except (ssl.SSLWantReadError, BlockingIOError):
        return True
    return False


def local_answers_while_stalled(s, nas, nas_paths, local_paths, before_each=lambda: None, rounds=2):
    """Every file once while `nas` answers; then `nas` stalled with a request waiting on
    each of `nas_paths` (rel below the mount -> request path), while each of `local_paths`
    (request path -> bytes) must answer within LOCAL_LIMIT, `rounds` times, `before_each`
    run before each round; once released, each waiting request ends with its whole file."""
    waiting = []
    try:
        for path, data in local_paths.items():
            assert answered_within(s.port, path, s.cert, 10) == (200, data)
        for rel, path in nas_paths.items():
            assert answered_within(s.port, path, s.cert, 10) == (200, nas.files[rel])

        nas.stall()
        for rel, path in nas_paths.items():
            waiting.append((rel, send_request(s.port, path, s.cert, 10)))
        # Let the requests reach the file system's open.
        time.sleep(0.5)

        for _ in range(rounds):
            before_each()
            for path, data in local_paths.items():
                assert answered_within(s.port, path, s.cert, LOCAL_LIMIT) == (200, data)
        assert all(unanswered(conn) for _, conn in waiting), "the stalled server answered while stalled"

        nas.release()
        for rel, conn in waiting:
            assert read_answer(conn, 30) == (200, nas.files[rel]), rel
        waiting.clear()
    finally:
        nas.release()
        for _, conn in waiting:
            conn.close()


@pytest.mark.parametrize("tls", [False, True])
def test_stalled_share_holds_up_only_its_own_requests(tmp_path, stalling_share, tls):
    local = tmp_path / "local"
    local.mkdir()
    here = os.urandom(30_000)
    (local / "here.jpg").write_bytes(here)
    s = MediaServer(str(tmp_path), [str(local), str(stalling_share.mount)], tls=tls, extra=HOLD)
    try:
        local_paths = {f"/m/{s.token}/{s.keys[0]}/here.jpg": here}
        nas_paths = {name: f"/m/{s.token}/{s.keys[1]}/{name}" for name in stalling_share.files}
        local_answers_while_stalled(s, stalling_share, nas_paths, local_paths, rounds=3)
    finally:
        s.close()


def cold(path):
    """Drops the file's pages from the kernel's cache, as after a restart: its next read
    waits for the disk."""
    fd = os.open(path, os.O_RDONLY)
    try:
        os.fsync(fd)
        os.posix_fadvise(fd, 0, 0, os.POSIX_FADV_DONTNEED)
    finally:
        os.close(fd)


@pytest.mark.parametrize("tls", [False, True])
def test_a_network_drive_inside_a_local_share_holds_up_only_its_own_files(tmp_path, stalling_mounts, tls):
    pictures = tmp_path / "Pictures"
    pictures.mkdir()
    nas = stalling_mounts(tmp_path, mount=pictures / "NAS")
    mine = os.urandom(20_000)
    (pictures / "mine.jpg").write_bytes(mine)
    other = tmp_path / "other"
    other.mkdir()
    there = os.urandom(30_000)
    (other / "there.jpg").write_bytes(there)
    s = MediaServer(str(tmp_path), [str(pictures), str(other)], tls=tls, extra=HOLD)
    try:
        # The other share, and the files of the same share beside the mount.
        local_paths = {f"/m/{s.token}/{s.keys[0]}/mine.jpg": mine, f"/m/{s.token}/{s.keys[1]}/there.jpg": there}
        nas_paths = {rel: f"/m/{s.token}/{s.keys[0]}/NAS/{rel}" for rel in nas.files}
        local_answers_while_stalled(s, nas, nas_paths, local_paths)
    finally:
        s.close()


STALLED_SHARES = 12
PER_SHARE = 3


@pytest.mark.parametrize("tls", [False, True])
def test_many_stalled_shares_leave_threads_for_a_local_share(tmp_path, stalling_mounts, tls):
    folders = [f"f{i}" for i in range(STALLED_SHARES)]
    nas = stalling_mounts(tmp_path, folders=folders, per_folder=PER_SHARE)
    local = tmp_path / "local"
    local.mkdir()
    here = os.urandom(300_000)
    (local / "here.jpg").write_bytes(here)
    s = MediaServer(str(tmp_path), [str(local)] + [str(nas.mount / f) for f in folders], tls=tls,
                    extra=HOLD)
    try:
        local_paths = {f"/m/{s.token}/{s.keys[0]}/here.jpg": here}
        nas_paths = {rel: f"/m/{s.token}/{s.keys[1 + folders.index(os.path.dirname(rel))]}/{os.path.basename(rel)}"
                     for rel in nas.files}
        # From the disk each time, as after a restart.
        local_answers_while_stalled(s, nas, nas_paths, local_paths, before_each=lambda: cold(local / "here.jpg"))
    finally:
        s.close()


def descriptors(pid):
    return len(os.listdir(f"/proc/{pid}/fd"))


# Requests a stalled share's lane takes in: two at work, the rest waiting for a place.
LANE_TAKES = 2 + 256
HELD_OPEN = LANE_TAKES + 40
DEPARTED = 1000


@pytest.mark.parametrize("tls", [False, True])
def test_requests_whose_clients_left_let_go_of_their_sockets(tmp_path, stalling_share, tls):
    s = MediaServer(str(tmp_path), [str(stalling_share.mount)], tls=tls, extra=HOLD)
    held = []
    try:
        paths = [f"/m/{s.token}/{s.keys[0]}/{rel}" for rel in stalling_share.files]
        for rel, path in zip(stalling_share.files, paths):
            assert answered_within(s.port, path, s.cert, 10) == (200, stalling_share.files[rel])
        before = descriptors(s.proc.pid)

        stalling_share.stall()
        # More than the lane takes in: those past it are refused at once.
        for i in range(HELD_OPEN):
            held.append(send_request(s.port, paths[i % len(paths)], s.cert, 10))
        # Which requests find the lane full depends on the order in which they reach it,
        # not the order they were sent (TLS handshakes end in any order): as many as
        # are past the bound are answered 503, the rest wait.
        got = {id(conn): bytearray() for conn in held}
        ended = []
        deadline = time.monotonic() + 60
        while len(ended) < HELD_OPEN - LANE_TAKES and time.monotonic() < deadline:
            ended += [conn for conn in held if conn not in ended and answer_so_far(conn, got[id(conn)])]
            time.sleep(0.05)
        time.sleep(0.5)
        ended += [conn for conn in held if conn not in ended and answer_so_far(conn, got[id(conn)])]
        assert [parsed_answer(got[id(conn)])[0] for conn in ended] == [503] * (HELD_OPEN - LANE_TAKES)
        assert not any(got[id(conn)] for conn in held if conn not in ended)
        for conn in held:
            conn.close()
        held.clear()

        for i in range(DEPARTED):
            send_request(s.port, paths[i % len(paths)], s.cert, 10).close()
        now = None
        for _ in range(50):
            time.sleep(0.1)
            now = descriptors(s.proc.pid)
            if now <= before + 32:
                break
        assert now <= before + 32, f"{now} descriptors open against {before} before {DEPARTED} clients came and left"

        # The share still answers once its server does.
        stalling_share.release()
        assert answered_within(s.port, paths[0], s.cert, 30) == (200, stalling_share.files[list(stalling_share.files)[0]])
    finally:
        stalling_share.release()
        for conn in held:
            conn.close()
        s.close()


def unavailable(data):
    head = data.partition(b"\r\n\r\n")[0].lower()
    return head.startswith(b"http/1.1 503 ") and b"\r\nretry-after: " in head


# How long one call into a share may wait, none coming back, before the share counts as
# not answering: short, so the test does not wait the program's own few seconds.
NOT_ANSWERING_MS = 1000


@pytest.mark.parametrize("tls", [False, True])
def test_a_share_that_stops_answering_answers_its_requests_at_once(tmp_path, stalling_share, tls):
    """A page keeps a few connections per host: requests held on a stalled share would
    take them all. Once one of the share's calls has waited past the limit, the share's
    waiting requests and its new ones are answered 503 at once, until its server answers."""
    s = MediaServer(str(tmp_path), [str(stalling_share.mount)], tls=tls,
                    extra=["--threads", "2", "--not-answering-ms", str(NOT_ANSWERING_MS)])
    waiting = []
    try:
        paths = {rel: f"/m/{s.token}/{s.keys[0]}/{rel}" for rel in stalling_share.files}
        for rel, path in paths.items():
            assert answered_within(s.port, path, s.cert, 10) == (200, stalling_share.files[rel])

        stalling_share.stall()
        # Two at work on the share's lane, the rest waiting for a place.
        waiting = [send_request(s.port, path, s.cert, 10) for path in paths.values()]
        answers = []
        for conn in waiting:
            try:
                answers.append(whole_answer(conn, 10))
            except (socket.timeout, TimeoutError):
                answers.append(b"(no answer within 10 s)")
        waiting.clear()
        assert [unavailable(a) for a in answers] == [True] * len(paths), answers
        # A new request is not even queued.
        fresh = send_request(s.port, next(iter(paths.values())), s.cert, LOCAL_LIMIT)
        assert unavailable(whole_answer(fresh, LOCAL_LIMIT))

        # Its server answers again: so does the share.
        stalling_share.release()
        rel, path = next(iter(paths.items()))
        status, body = None, None
        for _ in range(60):
            status, body = answered_within(s.port, path, s.cert, 10)
            if status == 200:
                break
            time.sleep(0.5)
        assert (status, body) == (200, stalling_share.files[rel])
    finally:
        stalling_share.release()
        for conn in waiting:
            conn.close()
        s.close()


# A share whose server answers every call, but slowly: each open and read takes this long.
SLOW = ["--delay", "0.2"]
SLOW_NOT_ANSWERING_MS = 2000
# Many reads of the slow share: several times the limit in all.
LARGE = 6 * 1024 * 1024 + 17


def slow_share(tmp_path, stalling_mounts):
    return stalling_mounts(tmp_path, per_folder=1, extra=SLOW, picture=lambda i: os.urandom(LARGE), name="v{}.mp4")


def read_until_end(conn, each, whole):
    """(raw bytes, whether the server ended the answer): each read waits at most `each`
    seconds, all of them `whole`."""
    conn.settimeout(each)
    data = bytearray()
    deadline = time.monotonic() + whole
    with conn:
        for _ in range(100_000):
            if time.monotonic() > deadline:
                break
            try:
                chunk = conn.recv(1 << 18)
            except (ConnectionResetError, ssl.SSLEOFError):
                return bytes(data), True
            except (socket.timeout, TimeoutError):
                break
            if not chunk:
                return bytes(data), True
            data += chunk
    return bytes(data), False


@pytest.mark.parametrize("tls", [False, True])
def test_a_slow_share_sends_a_large_file_whole(tmp_path, stalling_mounts, tls):
    """Each call into a slow server comes back, so the share is answering however long
    the whole file takes: no call may span so much of the file that it alone outlasts
    the limit."""
    nas = slow_share(tmp_path, stalling_mounts)
    s = MediaServer(str(tmp_path), [str(nas.mount)], tls=tls,
                    extra=["--threads", "2", "--not-answering-ms", str(SLOW_NOT_ANSWERING_MS)])
    try:
        (rel, want), = nas.files.items()
        path = f"/m/{s.token}/{s.keys[0]}/{rel}"
        # From the server, then again from the kernel's cache.
        for turn in ("first", "again"):
            data, ended = read_until_end(send_request(s.port, path, s.cert, 20), 20, 120)
            status, body = parsed_answer(data)
            assert (turn, status, len(body), ended) == (turn, 200, len(want), True), data.partition(b"\r\n\r\n")[0]
            assert body == want, turn
    finally:
        nas.release()
        s.close()


@pytest.mark.parametrize("tls", [False, True])
def test_a_client_that_leaves_mid_body_leaves_the_server_serving(tmp_path, stalling_mounts, tls):
    """A page drops a video it no longer shows: the server's next write meets a closed
    socket, and the server goes on."""
    nas = slow_share(tmp_path, stalling_mounts)
    local = tmp_path / "local"
    local.mkdir()
    here = os.urandom(30_000)
    (local / "here.jpg").write_bytes(here)
    s = MediaServer(str(tmp_path), [str(local), str(nas.mount)], tls=tls,
                    extra=["--threads", "2", "--not-answering-ms", str(SLOW_NOT_ANSWERING_MS)])
    try:
        (rel, _), = nas.files.items()
        conn = send_request(s.port, f"/m/{s.token}/{s.keys[1]}/{rel}", s.cert, 20)
        got = 0
        for _ in range(100):
            chunk = conn.recv(65536)
            got += len(chunk)
            if not chunk or got >= 300_000:
                break
        assert got >= 300_000, f"the body stopped after {got} bytes"
        conn.close()
        # Time for the server's next turns on the slow share to meet the closed socket.
        for _ in range(30):
            if s.proc.poll() is not None:
                break
            time.sleep(0.1)
        assert s.proc.poll() is None, f"media_serve ended with {s.proc.returncode} after a client left mid-body"
        assert answered_within(s.port, f"/m/{s.token}/{s.keys[0]}/here.jpg", s.cert, LOCAL_LIMIT) == (200, here)
    finally:
        nas.release()
        s.close()


def answers_by(conns, deadline, between=lambda: None):
    """What came on each of `conns` once all have ended or `deadline` (monotonic) has
    passed, `between` run in each round of looking; None for one that had not ended."""
    got = [bytearray() for _ in conns]
    ended = [False] * len(conns)
    for _ in range(2000):
        for i, conn in enumerate(conns):
            if not ended[i]:
                ended[i] = answer_so_far(conn, got[i])
        if all(ended) or time.monotonic() > deadline:
            break
        between()
        time.sleep(0.05)
    return [bytes(g) if e else None for g, e in zip(got, ended)]


# Shorter than the program's own limit, so the tests do not wait its few seconds.
CAP_NOT_ANSWERING = 1.5
STALLED_SERVERS = 4
# Every request to a stalled server of these, each of its own: more remote work than the
# cap's six places, two of each share's lane.
PER_STALLED = 2


@pytest.mark.parametrize("tls", [False, True])
def test_a_network_share_answers_beside_more_stalled_shares_than_the_cap_holds(tmp_path, stalling_mounts, tls):
    """Several network shares whose servers stall take every place of the cap on remote
    work, and more wait for one; a network share whose server answers is still served,
    once the stalled ones count as not answering, and they are answered 503 at once."""
    servers = []
    for i in range(1 + STALLED_SERVERS):
        base = tmp_path / f"server{i}"
        base.mkdir()
        # Two files read before the stall, the rest only during it.
        servers.append(stalling_mounts(base, per_folder=2 + PER_STALLED))
    healthy, stalled = servers[0], servers[1:]
    s = MediaServer(str(tmp_path), [str(n.mount) for n in servers], tls=tls,
                    extra=["--threads", "2", "--not-answering-ms", str(int(CAP_NOT_ANSWERING * 1000))])
    waiting = []
    try:
        def path(i, name):
            return f"/m/{s.token}/{s.keys[i]}/{name}"

        for i, nas in enumerate(servers):
            for name in ("p0.jpg", "p1.jpg"):
                assert answered_within(s.port, path(i, name), s.cert, 10) == (200, nas.files[name])

        for nas in stalled:
            nas.stall()
        stalled_at = time.monotonic()
        for i in range(1, 1 + STALLED_SERVERS):
            for k in range(PER_STALLED):
                waiting.append(send_request(s.port, path(i, f"p{2 + k}.jpg"), s.cert, 10))
        # Let them take the cap's places and queue for it.
        time.sleep(0.2)

        limit = CAP_NOT_ANSWERING + 3
        assert answered_within(s.port, path(0, "p0.jpg"), s.cert, limit) == (200, healthy.files["p0.jpg"])
        # Beside the stalled shares, the healthy one answers at once: a file it never read
        # and one it read.
        for name in ("p2.jpg", "p1.jpg"):
            assert answered_within(s.port, path(0, name), s.cert, LOCAL_LIMIT) == (200, healthy.files[name]), name

        # Those that waited for the cap reach their stalled server only then.
        answers = answers_by(waiting, stalled_at + 2 * CAP_NOT_ANSWERING + 4)
        assert [a is not None and unavailable(a) for a in answers] == [True] * len(waiting), answers
    finally:
        for nas in servers:
            nas.release()
        for conn in waiting:
            conn.close()
        s.close()


def served_again(s, path, within=30):
    """(status, body) of the first answer that is not 503, asking again while the share
    still counts as not answering, for at most `within` seconds."""
    status, body = None, None
    deadline = time.monotonic() + within
    for _ in range(100):
        status, body = answered_within(s.port, path, s.cert, 10)
        if status != 503 or time.monotonic() > deadline:
            break
        time.sleep(0.3)
    return status, body


@pytest.mark.parametrize("tls", [False, True])
def test_a_stalled_mount_inside_a_local_share_is_answered_at_once_beside_its_local_files(tmp_path, stalling_mounts,
                                                                                         tls):
    """The mount's files wait on the share's remote track, its own files on the local
    one: the remote track counts as not answering and its requests are answered 503 at
    once, while the local files, read from the disk all along, keep answering."""
    pictures = tmp_path / "Pictures"
    pictures.mkdir()
    # Four files read before the stall, four only during and after it.
    nas = stalling_mounts(tmp_path, mount=pictures / "nas")
    mine = {f"mine{i}.jpg": os.urandom(20_000 + i) for i in range(3)}
    for name, data in mine.items():
        (pictures / name).write_bytes(data)
    s = MediaServer(str(tmp_path), [str(pictures)], tls=tls,
                    extra=["--threads", "2", "--not-answering-ms", str(int(CAP_NOT_ANSWERING * 1000))])
    waiting = []
    try:
        def path(rel):
            return f"/m/{s.token}/{s.keys[0]}/{rel}"

        def local_answers():
            for name, data in mine.items():
                # From the disk, on the share's own lane.
                cold(pictures / name)
                assert answered_within(s.port, path(name), s.cert, LOCAL_LIMIT) == (200, data), name

        local_answers()
        for i in range(4):
            assert answered_within(s.port, path(f"nas/p{i}.jpg"), s.cert, 10) == (200, nas.files[f"p{i}.jpg"])

        nas.stall()
        stalled_at = time.monotonic()
        # Read before or not, each open waits on the server.
        for i in (0, 1, 2, 4, 5, 6):
            waiting.append(send_request(s.port, path(f"nas/p{i}.jpg"), s.cert, 10))
        answers = answers_by(waiting, stalled_at + CAP_NOT_ANSWERING + 6.5, between=local_answers)
        assert [a is not None and unavailable(a) for a in answers] == [True] * len(waiting), answers
        local_answers()

        nas.release()
        for name in ("p7.jpg", "p0.jpg"):
            assert served_again(s, path(f"nas/{name}")) == (200, nas.files[name]), name
    finally:
        nas.release()
        for conn in waiting:
            conn.close()
        s.close()
