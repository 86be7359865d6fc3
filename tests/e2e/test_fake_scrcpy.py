"""The fake phone's scrcpy-server side, reached through the real adb server the way
the bridge reaches a phone: sync STAT and push of the jar, `mv -f`, the launch shell,
the abstract sockets, the video framing and the control socket."""

import socket
import struct
import subprocess
import time

import pytest

import fake_scrcpy
from adb_host import Refused, host_socket, read_exact, read_to_end, wait_for

JAR = "/data/local/tmp/zorvadex-scrcpy-5.0.1-0123abcd.jar"
JAR_BYTES = bytes(range(256)) * 600  # three sync DATA chunks
OPTIONS = "max_size=480 max_fps=15 video_bit_rate=600000 video_codec_options=i-frame-interval=2"

SESSION, CONFIG, KEY = 1 << 63, 1 << 62, 1 << 61
PTS_MASK = KEY - 1


# ---------------------------------------------------------------- a client like the bridge

def sync(harness, serial, *requests):
    """Runs sync requests ("STAT", path) or ("SEND", path, bytes) on one sync: stream;
    returns the STAT tuples and the SEND replies."""
    replies = []
    with host_socket(harness, serial, "sync:") as sock:
        for request in requests:
            path = request[1].encode()
            if request[0] == "STAT":
                sock.sendall(b"STAT" + struct.pack("<I", len(path)) + path)
                assert read_exact(sock, 4) == b"STAT"
                replies.append(struct.unpack("<3I", read_exact(sock, 12)))
            else:
                spec = path + b",33188"
                out = b"SEND" + struct.pack("<I", len(spec)) + spec
                data = request[2]
                for at in range(0, len(data), 65536):
                    chunk = data[at:at + 65536]
                    out += b"DATA" + struct.pack("<I", len(chunk)) + chunk
                sock.sendall(out + b"DONE" + struct.pack("<I", int(time.time())))
                word, length = struct.unpack("<4sI", read_exact(sock, 8))
                replies.append((word, read_exact(sock, length) if word == b"FAIL" else b""))
    return replies


def shell(harness, serial, command):
    with host_socket(harness, serial, f"shell:{command}") as sock:
        return read_to_end(sock)


def put_jar(harness, serial):
    tmp = f"{JAR}.part4242"
    assert sync(harness, serial, ("SEND", tmp, JAR_BYTES)) == [(b"OKAY", b"")]
    assert shell(harness, serial, f"mv -f {tmp} {JAR}") == b""


def launch(harness, serial, scid, version="5.0.1", options=OPTIONS):
    return host_socket(harness, serial, (
        f"shell:CLASSPATH={JAR} app_process / com.genymobile.scrcpy.Server {version} "
        f"scid={scid} tunnel_forward=true audio=false cleanup=false {options}"))


def connect(harness, serial, scid, timeout=10.0):
    """The video socket, retried while the server is not listening yet."""
    deadline = time.monotonic() + timeout
    while True:
        try:
            return host_socket(harness, serial, f"localabstract:scrcpy_{scid}")
        except Refused:
            if time.monotonic() > deadline:
                raise
            time.sleep(0.05)


class Video:
    def __init__(self, sock):
        self.sock = sock

    def header(self):
        return struct.unpack(">QI", read_exact(self.sock, 12))

    def packet(self):
        """("session", (w, h)) | ("config", payload) | ("frame", key, pts, payload)"""
        word, size = self.header()
        if word & SESSION:
            return "session", (word & 0xFFFFFFFF, size)
        payload = read_exact(self.sock, size)
        if word & CONFIG:
            return "config", payload
        return "frame", bool(word & KEY), word & PTS_MASK, payload


class Session:
    """A started server: launch shell, video and control sockets, greeting read."""

    def __init__(self, harness, serial, scid, options=OPTIONS):
        self.launch = launch(harness, serial, scid, options=options)
        self.video_sock = connect(harness, serial, scid)
        self.greeting = read_exact(self.video_sock, 1)
        self.control = host_socket(harness, serial, f"localabstract:scrcpy_{scid}")
        self.name = read_exact(self.video_sock, 64)
        self.codec = read_exact(self.video_sock, 4)
        self.video = Video(self.video_sock)

    def close(self):
        for sock in (self.video_sock, self.control, self.launch):
            sock.close()

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()


@pytest.fixture
def phone(harness, phones):
    serial = phones()["serial"]
    put_jar(harness, serial)
    harness.scrcpy(serial, clear=True)
    return serial


# ---------------------------------------------------------------- jar

def test_jar_stat_push_and_move(harness, phones):
    serial = phones()["serial"]
    tmp = f"{JAR}.part77"
    assert sync(harness, serial, ("STAT", JAR)) == [(0, 0, 0)]
    assert sync(harness, serial, ("SEND", tmp, JAR_BYTES), ("STAT", JAR)) == [(b"OKAY", b""), (0, 0, 0)]
    assert shell(harness, serial, f"mv -f {tmp} {JAR}") == b""
    [(mode, size, _)] = sync(harness, serial, ("STAT", JAR))
    assert (mode & 0xF000, size) == (0x8000, len(JAR_BYTES))
    assert sync(harness, serial, ("STAT", tmp)) == [(0, 0, 0)]

    report = harness.scrcpy(serial)
    assert report["jar_pushes"] == 1 and report["pushes"] == [tmp]
    assert report["moves"] == [{"from": tmp, "to": JAR, "ok": True}]


def test_failing_move_leaves_the_jar_out(harness, phones):
    serial = phones()["serial"]
    harness.set_scrcpy(serial, fault="mv_fail")
    tmp = f"{JAR}.part77"
    sync(harness, serial, ("SEND", tmp, JAR_BYTES))
    assert b"Permission denied" in shell(harness, serial, f"mv -f {tmp} {JAR}")
    assert sync(harness, serial, ("STAT", JAR)) == [(0, 0, 0)]
    assert harness.scrcpy(serial)["moves"] == [{"from": tmp, "to": JAR, "ok": False}]


# ---------------------------------------------------------------- a session

def test_session_bytes_as_the_bridge_reads_them(harness, phone):
    harness.set_scrcpy(phone, listen_delay=1.0, device_name="Pixel 7 Pro")
    shell_sock = launch(harness, phone, "0000abcd")
    with shell_sock:
        with pytest.raises(Refused):  # not listening yet
            host_socket(harness, phone, "localabstract:scrcpy_0000abcd")
        assert harness.scrcpy(phone)["servers"][0]["state"] == "starting"
        with pytest.raises(Refused):  # another scid is nobody's
            host_socket(harness, phone, "localabstract:scrcpy_0000abce")

        video_sock = connect(harness, phone, "0000abcd")
        with video_sock, host_socket(harness, phone, "localabstract:scrcpy_0000abcd") as control:
            assert read_exact(video_sock, 1) == b"\0"
            assert read_exact(video_sock, 64) == b"Pixel 7 Pro".ljust(64, b"\0")
            assert read_exact(video_sock, 4) == b"h264"
            with pytest.raises(Refused):  # the server listens for two connections only
                host_socket(harness, phone, "localabstract:scrcpy_0000abcd")

            video = Video(video_sock)
            assert video.packet() == ("session", (160, 120))
            kind, config = video.packet()
            assert kind == "config"
            assert [u[0] & 0x1F for u in fake_scrcpy.nal_units(config)] == [7, 8]
            frames = [video.packet() for _ in range(3)]
            assert [(f[0], f[1], f[2]) for f in frames] == [
                ("frame", True, 0), ("frame", False, 66667), ("frame", False, 133333)]  # 15 fps
            control.settimeout(0.2)
            with pytest.raises(socket.timeout):  # the server sends nothing on control
                control.recv(1)

        report = harness.scrcpy(phone)
        [launched] = report["launches"]
        assert launched["jar"] == JAR and launched["version"] == "5.0.1"
        assert launched["scid"] == "0000abcd"
        assert launched["options"] == {
            "scid": "0000abcd", "tunnel_forward": "true", "audio": "false", "cleanup": "false",
            "max_size": "480", "max_fps": "15", "video_bit_rate": "600000",
            "video_codec_options": "i-frame-interval=2"}
        # Closing the video socket ends the server, and with it the launch shell.
        shell_sock.settimeout(10)
        assert read_to_end(shell_sock) == b""
    assert wait_for(lambda: harness.scrcpy(phone)["servers"][0]["state"] == "ended")


@pytest.mark.parametrize("kind", ["baseline", "main", "high", "scaling"])
def test_streams_are_the_sample_and_decode(harness, phone, tmp_path, kind):
    harness.set_scrcpy(phone, stream=kind, fps=240)
    sample = harness.scrcpy_sample(kind)
    with open(sample["path"], "rb") as f:
        source = f.read()
    with Session(harness, phone, "00000001") as s:
        assert s.video.packet() == ("session", (sample["width"], sample["height"]))
        kind_, config = s.video.packet()
        assert kind_ == "config"
        # One loop and the start of the next.
        got = [s.video.packet() for _ in range(sample["frames"] + 2)]
    assert all(g[0] == "frame" for g in got)
    assert [i for i, g in enumerate(got) if g[1]] == sample["key_frames"] + [sample["frames"]]
    assert [g[2] for g in got] == [round(i * 1e6 / 240) for i in range(len(got))]
    loop = config + b"".join(g[3] for g in got[:sample["frames"]])
    assert loop == source
    assert got[sample["frames"]][3] == got[0][3]

    received = tmp_path / "received.h264"
    received.write_bytes(loop)
    out = subprocess.run(["ffmpeg", "-hide_banner", "-nostdin", "-i", str(received), "-f", "framemd5", "-"],
                         capture_output=True, text=True, timeout=120, check=True).stdout
    assert len([line for line in out.splitlines() if not line.startswith("#")]) == sample["frames"]


def test_control_bytes_recorded_and_reset_answered(harness, phone):
    touch = bytes([2, 0]) + bytes(range(30))  # a touch event, 32 bytes
    sent = [bytes([10, 0]), touch, bytes([17]), bytes([10, 1])]
    with Session(harness, phone, "00000002") as s:
        assert s.video.packet()[0] == "session"
        assert s.video.packet()[0] == "config"
        assert s.video.packet()[:2] == ("frame", True)
        s.control.sendall(b"".join(sent[:2]))
        s.control.sendall(b"".join(sent[2:]))
        # Whatever frames were on their way, then a new start: session, config, key frame.
        for _ in range(100):
            packet = s.video.packet()
            if packet[0] == "session":
                break
            assert packet[0] == "frame"
        assert packet == ("session", (160, 120))
        assert s.video.packet()[0] == "config"
        assert s.video.packet()[:2] == ("frame", True)

        report = wait_for(lambda: (r := harness.scrcpy(phone))["servers"][0]["messages"] and
                          len(r["servers"][0]["messages"]) == 4 and r)
    [server] = report["servers"]
    assert bytes.fromhex(server["control"]) == b"".join(sent)
    assert [bytes.fromhex(m) for m in server["messages"]] == sent
    assert server["resets"] == 1
    assert server["display_power"] == [False, True]
    assert report["display_power"] is True


def test_pts_from_the_phone_clock(harness, phone):
    harness.set_scrcpy(phone, pts="clock")
    before = time.clock_gettime_ns(time.CLOCK_MONOTONIC) // 1000
    with Session(harness, phone, "00000003") as s:
        s.video.packet(), s.video.packet()
        pts = [s.video.packet()[2] for _ in range(3)]
    after = time.clock_gettime_ns(time.CLOCK_MONOTONIC) // 1000
    assert before <= pts[0] < pts[1] < pts[2] <= after


def test_stop_ends_the_server(harness, phone):
    with Session(harness, phone, "00000004") as s:
        s.video.packet()
        assert harness.scrcpy_stop(phone) == 1
        s.launch.settimeout(10)
        assert read_to_end(s.launch) == b""
        with pytest.raises((EOFError, ConnectionError)):
            for _ in range(1000):
                s.video.packet()
    assert harness.scrcpy(phone)["servers"][0]["state"] == "ended"


# ---------------------------------------------------------------- faults

LAUNCH_FAULTS = [
    # settings, jar pushed, version, what the launch shell prints before it ends
    ({"fault": "no_jar"}, True, "5.0.1", b"java.lang.ClassNotFoundException"),
    ({}, False, "5.0.1", b"java.lang.ClassNotFoundException"),
    ({"fault": "exit"}, True, "5.0.1", None),
    ({"fault": "error"}, True, "5.0.1", b"[server] ERROR: "),
    ({}, True, "2.7", b"[server] ERROR: The server version (5.0.1) does not match"),
]


@pytest.mark.parametrize("settings,jar,version,printed", LAUNCH_FAULTS,
                         ids=["no_jar", "jar_never_pushed", "exit", "error", "version"])
def test_launch_faults(harness, phones, settings, jar, version, printed):
    serial = phones()["serial"]
    if jar:
        put_jar(harness, serial)
    harness.set_scrcpy(serial, say=["[server] INFO: Device: [Google] Pixel 7"], **settings)
    with launch(harness, serial, "00000010", version=version) as sock:
        sock.settimeout(10)
        out = read_to_end(sock)
    if printed is None:
        assert out == b""
    else:
        assert printed in out
    if settings.get("fault") == "no_jar":
        assert harness.files(serial) == []
    with pytest.raises(Refused):
        host_socket(harness, serial, "localabstract:scrcpy_00000010")


def test_server_that_never_listens(harness, phone):
    harness.set_scrcpy(phone, fault="never_listen", say=["starting"])
    with launch(harness, phone, "00000011") as sock:
        sock.settimeout(10)
        assert read_exact(sock, 9) == b"starting\n"
        time.sleep(0.3)
        with pytest.raises(Refused):
            host_socket(harness, phone, "localabstract:scrcpy_00000011")
        assert harness.scrcpy(phone)["servers"][0]["state"] == "starting"
        assert harness.scrcpy_stop(phone, "00000011") == 1
        assert read_to_end(sock) == b""


def expect_greeting(byte):
    def check(s):
        assert s.greeting == byte
    return check


def expect_codec(codec, ends):
    def check(s):
        assert s.greeting == b"\0" and s.codec == codec
        if ends:
            s.video_sock.settimeout(10)
            assert read_to_end(s.video_sock) == b""
    return check


def expect_session(width, height):
    def check(s):
        assert s.video.packet() == ("session", (width, height))
    return check


def expect_first_frame_size(size, read_payload):
    def check(s):
        s.video.packet(), s.video.packet()
        word, announced = s.video.header()
        assert word & KEY and announced == size
        if read_payload:
            payload = read_exact(s.video_sock, size)
            assert size == 0 or payload.startswith(b"\0\0\0\1")  # the key frame, zero-padded
            assert s.video.packet()[0] == "frame"  # and the stream goes on
    return check


def expect_cut(s):
    s.video.packet(), s.video.packet(), s.video.packet(), s.video.packet()
    word, size = s.video.header()
    s.video_sock.settimeout(10)
    assert 0 < len(read_to_end(s.video_sock)) < size


VIDEO_FAULTS = [
    ("dummy_byte", {"fault": "dummy_byte"}, expect_greeting(b"\1")),
    ("codec_h265", {"codec": "h265"}, expect_codec(b"h265", False)),
    ("codec_0", {"codec": 0}, expect_codec(b"\0\0\0\0", True)),
    ("size_0", {"size": [0, 100]}, expect_session(0, 100)),
    ("size_16385", {"size": [16385, 100]}, expect_session(16385, 100)),
    ("size_16384", {"size": [16384, 16384]}, expect_session(16384, 16384)),
    ("packet_0", {"packet_size": 0}, expect_first_frame_size(0, True)),
    ("packet_8MiB", {"packet_size": 8 << 20}, expect_first_frame_size(8 << 20, True)),
    ("packet_over_8MiB", {"packet_size": (8 << 20) + 1}, expect_first_frame_size((8 << 20) + 1, False)),
    ("cut", {"fault": "cut"}, expect_cut),
]


@pytest.mark.parametrize("settings,check", [c[1:] for c in VIDEO_FAULTS], ids=[c[0] for c in VIDEO_FAULTS])
def test_video_faults(harness, phone, settings, check):
    harness.set_scrcpy(phone, **settings)
    with Session(harness, phone, "00000020") as s:
        check(s)


CONTROL_ERRORS = [
    ({"colour": "red"}, "unknown scrcpy setting"),
    ({"fault": "melt"}, "unknown fault"),
    ({"stream": "vp9"}, "unknown stream"),
    ({"pts": "wall"}, "unknown pts"),
    ({"size": [640]}, "size must be"),
    ({"fps": 0}, "fps must be"),
    ({"codec": "h2645"}, "codec must be"),
]


@pytest.mark.parametrize("settings,error", CONTROL_ERRORS, ids=[e for _, e in CONTROL_ERRORS])
def test_setting_errors(harness, phones, settings, error):
    serial = phones(attach=False)["serial"]
    reply = harness.request({"op": "set", "serial": serial, "scrcpy": settings})
    assert reply["ok"] is False and error in reply["error"]
