"""The program's forward port as a phone reaches it: the agent set-up of the built
program makes `adb reverse` on a fake phone behind the real adb server, a connection
dialled on the phone comes through the adb server to the forward port and on to the hub
address of the set-up reply. A page in a browser on this computer knocking on the same
port gets nothing, and its bytes never reach the hub side. On exit the reverse is taken
back."""

import http.server
import json
import os
import queue
import signal
import socket
import subprocess
import tempfile
import threading
import time

from test_app import display, start_paired_app  # noqa: F401 (display is a fixture)

TOKEN = "zxbr_" + "f" * 40
PACKAGE = "com.brivalune.llmagent"
DEVICE_PORT = 7070
WAIT = 30.0
REPLY_LIMIT = 1 << 20
ANSWER = b"hub side here"


class HubSide:
    """The hub address the set-up reply names: records each request and answers it."""

    def __init__(self):
        self.requests = queue.Queue()
        seen = self.requests

        class Handler(http.server.BaseHTTPRequestHandler):
            def do_GET(self):
                seen.put({"path": self.path, "headers": dict(self.headers)})
                self.send_response(200)
                self.send_header("content-length", str(len(ANSWER)))
                self.send_header("connection", "close")
                self.end_headers()
                self.wfile.write(ANSWER)

            def log_message(self, *args):
                pass

        self.server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        self.port = self.server.server_address[1]
        threading.Thread(target=self.server.serve_forever, daemon=True).start()

    def close(self):
        self.server.shutdown()
        self.server.server_close()


def wait_for(what, probe, timeout=WAIT):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        found = probe()
        if found:
            return found
        time.sleep(0.1)
    raise AssertionError(f"no {what} within {timeout:g} s")


def read_to_end(sock):
    """Everything until the peer ends the connection; a reset counts as an end."""
    got = b""
    while len(got) < REPLY_LIMIT:
        try:
            piece = sock.recv(65536)
        except ConnectionResetError:
            break
        if not piece:
            break
        got += piece
    return got


def request(path, port, extra=""):
    return (f"GET {path} HTTP/1.1\r\nHost: 127.0.0.1:{port}\r\n{extra}Connection: close\r\n\r\n").encode()


def start_forward_app(display, home, hub, user=None):  # noqa: F811
    # No agent APK beside the program: the phone has the agent already.
    return start_paired_app(display, home, hub, TOKEN, user=user,
                            ZORVADEX_BRVAGENT_APK=os.path.join(home, "no-brvagent.apk"))


def answer_agent_setup(hub, phone, hub_side):
    """Names the phone to the hub, then answers its set-up request with a reverse."""
    def listed():
        for frame in hub.frames(kind="text", type="devices"):
            for device in json.loads(frame["data"])["devices"]:
                if device["transport"] == phone["serial"] and device["state"] == "device":
                    return device["serial"]
        return None

    serial = wait_for("listing of the phone", listed)
    hub.devices_ack({serial: "dev-1"})
    asked = hub.wait_messages(1, timeout=WAIT, type="agent_setup")[0]
    assert asked == {"type": "agent_setup", "device_id": "dev-1", "via": "usb"}
    hub.agent_setup(device_id="dev-1", ok=True, via="usb", package=PACKAGE, commands=[],
                    reverse={"device_port": DEVICE_PORT, "hub_url": f"ws://127.0.0.1:{hub_side.port}/hub"})


def phone_with_reverse(harness, app, hub, phone, hub_side):
    """Once the window shows, the phone set up by the hub with its reverse: the phone's
    reverses and the forward port they point at."""
    assert app.wait_window("Zorvadex 0.1.8"), app.why_no_window()
    hub.wait_connections(1, timeout=WAIT)
    answer_agent_setup(hub, phone, hub_side)
    reverses = wait_for("reverse on the phone", lambda: harness.reverses(phone["serial"]))
    return reverses, int(reverses[0]["local"].removeprefix("tcp:"))


def test_forward_port_serves_the_adb_server_only(harness, phones, display, hub, tmp_path):  # noqa: F811
    hub.set(token=TOKEN, auto_welcome={"bridge_id": "b-1"})
    phone = phones(packages={PACKAGE: 5})
    hub_side = HubSide()
    app = start_forward_app(display, str(tmp_path), hub)
    try:
        remote = f"tcp:{DEVICE_PORT}"
        reverses, forward_port = phone_with_reverse(harness, app, hub, phone, hub_side)
        assert [r["remote"] for r in reverses] == [remote]

        # From the phone: through the adb server to the forward port, on to the hub side.
        dial = harness.control.call({"op": "reverse_dial", "serial": phone["serial"], "remote": remote})
        with socket.create_connection((dial["host"], dial["port"]), timeout=WAIT) as on_phone:
            on_phone.sendall(request("/agent/ping", forward_port, "X-From: phone\r\n"))
            reply = read_to_end(on_phone)
        assert reply.startswith(b"HTTP/1.0 200") and reply.endswith(b"\r\n\r\n" + ANSWER), reply
        came = hub_side.requests.get(timeout=WAIT)
        assert came["path"] == "/agent/ping" and came["headers"].get("X-From") == "phone"

        # A page in a browser here: closed with not a byte, and nothing goes on.
        evil = request("/agent/ping", forward_port,
                       f"Origin: http://evil.example:{forward_port}\r\nSec-Fetch-Site: cross-site\r\n"
                       "Sec-Fetch-Mode: no-cors\r\nSec-Fetch-Dest: empty\r\n")
        with socket.create_connection(("127.0.0.1", forward_port), timeout=WAIT) as browser:
            try:
                browser.sendall(evil)
            except (BrokenPipeError, ConnectionResetError):
                pass  # closed before the bytes went
            assert read_to_end(browser) == b""
        assert hub_side.requests.empty(), hub_side.requests.get()

        code, _ = app.stop()
        assert code == 0
        # The shut-down takes back the reverse the set-up made.
        services = [e["service"] for e in harness.log(phone["serial"])
                    if e["event"] == "open" and e["service"].startswith("reverse:")]
        assert services == [f"reverse:forward:{remote};tcp:{forward_port}", f"reverse:killforward:{remote}"]
        assert harness.reverses(phone["serial"]) == []
    finally:
        app.kill()
        hub_side.close()


USER = 65534  # the program's user where root started the adb server

# A dialer of the program's user: connects, sends a request and stays until the port
# ends the connection ("stay"), or closes at once ("leave").
DIALER = """
import socket, sys
port, how = int(sys.argv[1]), sys.argv[2]
s = socket.create_connection(("127.0.0.1", port), timeout=30)
s.sendall(("GET /agent/%s HTTP/1.1\\r\\nHost: 127.0.0.1\\r\\nConnection: close\\r\\n\\r\\n" % how).encode())
if how == "leave":
    s.close()
    sys.exit(0)
got = b""
while len(got) < 65536:
    try:
        piece = s.recv(65536)
    except ConnectionResetError:
        break
    if not piece:
        break
    got += piece
sys.stdout.write("%d" % len(got))
"""


def dial_as_user(port, how, user=USER):
    """Runs the dialer as `user`; its output (bytes got, for "stay")."""
    done = subprocess.run(["setpriv", f"--reuid={user}", f"--regid={user}", "--clear-groups", "--",
                           "/usr/bin/python3", "-c", DIALER, str(port), how],
                          capture_output=True, text=True, timeout=WAIT)
    assert done.returncode == 0, done.stderr
    return done.stdout


def test_forward_port_with_a_root_adb_server_and_the_program_as_a_user(harness, phones, display, hub):  # noqa: F811
    """`sudo adb start-server`, then the program as an ordinary user: the program cannot
    read the adb server's descriptors, and compares users. The phone is served; the
    user's own dialers are refused, one that closed before the program accepted too."""
    hub.set(token=TOKEN, auto_welcome={"bridge_id": "b-1"})
    phone = phones(packages={PACKAGE: 5})
    hub_side = HubSide()
    home = tempfile.mkdtemp(prefix="zx-forward-user-")
    os.chmod(home, 0o755)
    app = start_forward_app(display, home, hub, user=USER)
    try:
        remote = f"tcp:{DEVICE_PORT}"
        _, forward_port = phone_with_reverse(harness, app, hub, phone, hub_side)

        dial = harness.control.call({"op": "reverse_dial", "serial": phone["serial"], "remote": remote})
        with socket.create_connection((dial["host"], dial["port"]), timeout=WAIT) as on_phone:
            on_phone.sendall(request("/agent/ping", forward_port, "X-From: phone\r\n"))
            reply = read_to_end(on_phone)
        assert reply.endswith(b"\r\n\r\n" + ANSWER), reply
        assert hub_side.requests.get(timeout=WAIT)["path"] == "/agent/ping"

        # The program's own user, dialling directly: closed with nothing.
        assert dial_as_user(forward_port, "stay") == "0"
        # One gone before the program accepts: the kernel completes the connection and
        # keeps the request while the program is stopped. Its socket is orphaned, and
        # some kernels report such a socket as root's, the adb server's user here (this
        # dialer is root, so that every kernel shows that case).
        app.proc.send_signal(signal.SIGSTOP)
        try:
            dial_as_user(forward_port, "leave", user=0)
        finally:
            app.proc.send_signal(signal.SIGCONT)
        # The phone again, after the knocks: what was queued before it has been judged.
        with socket.create_connection((dial["host"], dial["port"]), timeout=WAIT) as on_phone:
            on_phone.sendall(request("/agent/again", forward_port))
            assert read_to_end(on_phone).endswith(ANSWER)

        code, _ = app.stop()
        assert code == 0
        assert harness.reverses(phone["serial"]) == []
        # Counted once the program has ended, so that a request piped beside the phone's
        # had its time to arrive: only the phone's came.
        came = []
        while not hub_side.requests.empty():
            came.append(hub_side.requests.get()["path"])
        assert came == ["/agent/again"]
    finally:
        app.kill()
        hub_side.close()
        subprocess.run(["rm", "-rf", home], timeout=WAIT)
