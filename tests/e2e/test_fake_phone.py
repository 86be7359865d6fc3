"""The fake phones as the real adb server and the adb command line see them."""

import hashlib
import os
import socket
import struct
import time
import zlib

import pytest

from adb_host import Refused, host_socket, read_to_end, wait_for
from harness import HarnessError

PATTERN = bytes((i * 7 + 3) % 256 for i in range(256))


def pattern(n):
    return (PATTERN * (n // 256 + 1))[:n]


def adb_ok(harness, *args, timeout=30):
    res = harness.adb(*args, timeout=timeout)
    assert res.returncode == 0, (args, res.stdout, res.stderr)
    return res.stdout


# ---------------------------------------------------------------- listing

def test_listed_as_device_with_banner_fields(harness, phones):
    phone = phones(model="Galaxy_S23", name="dm1q", device="dm1q")
    state, fields = harness.devices()[phone["serial"]]
    assert state == "device"
    assert fields["model"] == "Galaxy_S23"
    assert fields["product"] == "dm1q" and fields["device"] == "dm1q"
    assert fields["transport_id"].isdigit()


def test_unauthorized_until_allowed(harness, phones):
    phone = phones(mode="unauthorized")
    assert harness.devices()[phone["serial"]][0] == "unauthorized"
    res = harness.adb("-s", phone["serial"], "shell", "echo", "x", timeout=15)
    assert res.returncode != 0 and b"unauthorized" in res.stderr + res.stdout

    harness.set(phone["serial"], mode="device")
    assert wait_for(lambda: harness.devices()[phone["serial"]][0] == "device")


def test_silent_phone_stays_offline(harness, phones):
    phone = phones(mode="silent")
    assert harness.devices()[phone["serial"]][0] == "offline"


def test_removed_phone_is_disconnected(harness, phones):
    phone = phones()
    harness.remove(phone["serial"])
    assert phone["serial"] not in harness.devices()


def test_vanished_phone_leaves_or_goes_offline(harness, phones):
    phone = phones()
    harness.remove(phone["serial"], vanish=True)
    assert wait_for(lambda: harness.devices().get(phone["serial"], ("gone",))[0] != "device")


# ---------------------------------------------------------------- shell

SHELL_CASES = [
    (["echo", "hello"], b"hello\n"),
    (["echo", "'a  b'", "c"], b"a  b c\n"),
    (["true"], b""),
    (["sleep", "0.05"], b""),
    (["wm", "size"], b"Physical size: 1080x2400\n"),
    (["getprop", "ro.build.version.sdk"], b"34\n"),
    (["head", "-c", "5", "/dev/zero"], b"\0" * 5),
    (["pm", "list", "packages"], b""),
    (["reboot-now"], b"/system/bin/sh: reboot-now: not found\n"),
]


@pytest.mark.parametrize("args,expected", SHELL_CASES, ids=[" ".join(a) for a, _ in SHELL_CASES])
def test_shell_command_output(harness, phones, args, expected):
    phone = phones()
    assert adb_ok(harness, "-s", phone["serial"], "shell", *args) == expected


def test_getprop_lists_sorted_properties(harness, phones):
    phone = phones(model="Moto_G", serialno="ZX123", props={"ro.product.brand": "motorola"})
    out = adb_ok(harness, "-s", phone["serial"], "shell", "getprop").decode()
    assert out == ("[ro.build.version.release]: [14]\n"
                   "[ro.build.version.sdk]: [34]\n"
                   "[ro.product.brand]: [motorola]\n"
                   "[ro.product.model]: [Moto_G]\n"
                   "[ro.serialno]: [ZX123]\n")


def test_ip_text_names_wlan0(harness, phones):
    phone = phones()
    out = adb_ok(harness, "-s", phone["serial"], "shell",
                 "ip -4 -f inet -o a show scope global").decode()
    assert out.startswith(f"3: wlan0    inet {phone['host']}/24 ")
    assert out.endswith("scope global wlan0\\       valid_lft forever preferred_lft forever\n")

    harness.set(phone["serial"], ip="", wm="Physical size: 720x1600\n")
    assert adb_ok(harness, "-s", phone["serial"], "shell", "ip", "a") == b""
    assert adb_ok(harness, "-s", phone["serial"], "shell", "wm", "size") == b"Physical size: 720x1600\n"


@pytest.mark.parametrize("verb", ["exec-out", "shell"])
@pytest.mark.parametrize("size", [70000, 600000])
def test_binary_output_arrives_exact(harness, phones, verb, size):
    phone = phones()
    assert adb_ok(harness, "-s", phone["serial"], verb, "zx-pattern", str(size)) == pattern(size)


def test_shell_v2_framing(harness, phones):
    phone = phones()
    with host_socket(harness, phone["serial"], "shell,v2,raw:echo hi") as sock:
        data = read_to_end(sock)
    assert data == struct.pack("<BI", 1, 3) + b"hi\n" + struct.pack("<BI", 3, 1) + b"\0"


def test_stalled_phone_never_answers_open(harness, phones):
    phone = phones(stall_services=True)
    with pytest.raises(socket.timeout):
        host_socket(harness, phone["serial"], "shell:echo x", timeout=1.0)
    harness.set(phone["serial"], stall_services=False)
    assert adb_ok(harness, "-s", phone["serial"], "shell", "echo", "x") == b"x\n"


# ---------------------------------------------------------------- other services

def test_push_is_recorded(harness, phones, tmp_path):
    phone = phones()
    blob = bytes(range(256)) * 800 + b"tail"  # several sync DATA chunks
    local = tmp_path / "blob.bin"
    local.write_bytes(blob)
    adb_ok(harness, "-s", phone["serial"], "push", str(local), "/data/local/tmp/x.bin")
    adb_ok(harness, "-s", phone["serial"], "push", str(local), "/sdcard/")

    files = {f["path"]: f for f in harness.files(phone["serial"])}
    assert set(files) == {"/data/local/tmp/x.bin", "/sdcard/blob.bin"}
    for entry in files.values():
        assert entry["size"] == len(blob)
        assert entry["sha256"] == hashlib.sha256(blob).hexdigest()
        assert entry["mode"] & 0o777 == local.stat().st_mode & 0o777


def test_refused_push_fails_with_the_phone_text(harness, phones, tmp_path):
    phone = phones(push_fail="secure_mkdirs failed: Operation not permitted")
    local = tmp_path / "a.txt"
    local.write_bytes(b"abc")
    res = harness.adb("-s", phone["serial"], "push", str(local), "/sdcard/a.txt")
    assert res.returncode != 0
    assert b"secure_mkdirs failed: Operation not permitted" in res.stdout + res.stderr
    assert harness.files(phone["serial"]) == []


def test_screencap_is_a_png(harness, phones):
    phone = phones()
    png = adb_ok(harness, "-s", phone["serial"], "exec-out", "screencap", "-p")
    assert png.startswith(b"\x89PNG\r\n\x1a\n")
    width, height = struct.unpack(">II", png[16:24])
    idat = png.index(b"IDAT")
    length = struct.unpack(">I", png[idat - 4:idat])[0]
    assert len(zlib.decompress(png[idat + 4:idat + 4 + length])) == height * (1 + 3 * width)


def test_tcpip_answers_restarting(harness, phones):
    phone = phones()
    out = adb_ok(harness, "-s", phone["serial"], "tcpip", "5556")
    assert out == b"restarting in TCP mode port: 5556\n"


def test_reverse_is_recorded_and_listed(harness, phones):
    phone = phones()
    adb_ok(harness, "-s", phone["serial"], "reverse", "tcp:27183", "tcp:8080")
    assert harness.reverses(phone["serial"]) == [{"remote": "tcp:27183", "local": "tcp:8080"}]
    listed = adb_ok(harness, "-s", phone["serial"], "reverse", "--list")
    assert b"tcp:27183 tcp:8080" in listed
    adb_ok(harness, "-s", phone["serial"], "reverse", "--remove-all")
    assert harness.reverses(phone["serial"]) == []


def socket_owner(local):
    """The pid of the process holding the TCP socket bound at `local` (host, port)."""
    host, port = local
    want = "%08X:%04X" % (struct.unpack("<I", socket.inet_aton(host))[0], port)
    with open("/proc/net/tcp") as table:
        inodes = [line.split()[9] for line in table.readlines()[1:] if line.split()[1] == want]
    assert len(inodes) == 1, inodes
    link = f"socket:[{inodes[0]}]"
    for pid in filter(str.isdigit, os.listdir("/proc")):
        try:
            if any(os.readlink(f"/proc/{pid}/fd/{fd}") == link for fd in os.listdir(f"/proc/{pid}/fd")):
                return int(pid)
        except OSError:
            continue
    return None


def test_a_reversed_port_is_dialled_through_the_adb_server(harness, phones):
    """Something on the phone dials the reversed port: the phone opens "tcp:Y" toward the
    host, and the adb server connects to the host's listener from its own socket."""
    phone = phones()
    with socket.create_server(("127.0.0.1", 0)) as listener:
        listener.settimeout(10)
        port = listener.getsockname()[1]
        adb_ok(harness, "-s", phone["serial"], "reverse", "tcp:27183", f"tcp:{port}")
        dial = harness.control.call({"op": "reverse_dial", "serial": phone["serial"], "remote": "tcp:27183"})
        with socket.create_connection((dial["host"], dial["port"]), timeout=10) as on_phone:
            host_side, peer = listener.accept()
            with host_side:
                host_side.settimeout(10)
                with open(f"/proc/{socket_owner(peer)}/cmdline", "rb") as cmdline:
                    assert b"fork-server" in cmdline.read()
                on_phone.sendall(b"ping" * 100000)
                got = b""
                while len(got) < 400000:
                    got += host_side.recv(65536)
                assert got == b"ping" * 100000
                host_side.sendall(b"pong")
                assert on_phone.recv(4) == b"pong"
            # adb streams have no half close: the host's close ends the phone's side.
            assert on_phone.recv(1) == b""
    adb_ok(harness, "-s", phone["serial"], "reverse", "--remove", "tcp:27183")
    with pytest.raises(HarnessError):
        harness.control.call({"op": "reverse_dial", "serial": phone["serial"], "remote": "tcp:27183"})


def test_unknown_service_is_refused(harness, phones):
    phone = phones()
    with pytest.raises(Refused):
        host_socket(harness, phone["serial"], "frobnicate:now")


# ---------------------------------------------------------------- control channel

def test_log_has_open_and_close_on_our_clock(harness, phones):
    phone = phones()
    since = time.monotonic()
    adb_ok(harness, "-s", phone["serial"], "shell", "echo", "logged")
    events = [e for e in harness.log(phone["serial"], since=since)
              if e["service"] == "shell:echo logged"]
    assert [e["event"] for e in events] == ["open", "close"]
    assert all(e["command"] == "echo logged" and e["phone"] == phone["serial"] for e in events)
    assert since <= events[0]["t"] <= events[1]["t"] <= time.monotonic()


CONTROL_ERRORS = [
    ({"op": "fly"}, "unknown op"),
    ({"op": "add", "colour": "red", "attach": False}, "unknown setting"),
    ({"op": "add", "mode": "asleep", "attach": False}, "unknown mode"),
    ({"op": "add", "host": "127.0.0.1", "attach": False}, "127.0.0.2"),
    ({"op": "files", "serial": "127.0.0.9:1"}, "unknown phone"),
]


@pytest.mark.parametrize("op,error", CONTROL_ERRORS, ids=[e for _, e in CONTROL_ERRORS])
def test_control_errors(harness, op, error):
    reply = harness.request(op)
    assert reply["ok"] is False and error in reply["error"]


def test_addresses_are_distinct_loopback_hosts(harness, phones):
    added = phones.many(3, attach=False)
    hosts = [p["host"] for p in added]
    assert len(set(hosts)) == 3
    assert all(h.startswith("127.0.0.") and h != "127.0.0.1" for h in hosts)
    with pytest.raises(HarnessError):
        harness.add(host=hosts[0], port=added[0]["port"], attach=False)
