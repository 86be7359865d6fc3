"""The desktop program itself, in a real window on a private X server: what the page of
its origin sees, that other origins may not call commands, its descriptor limit raised,
start-up failures, and a clean exit (closing the window, or SIGTERM) within the bridge's
shut-down limit even when the hub never answers."""

import http.server
import json
import os
import queue
import resource
import shutil
import signal
import subprocess
import threading
import time

import pytest

import xwindow

BUILD = os.environ.get("ZX_BUILD_DIR", os.path.join(os.path.dirname(__file__), "..", "..", "build"))
APP = os.path.join(BUILD, "app", "zorvadex-desktop")
CAPS = ["local_devices", "scrcpy_relay", "local_files", "toolbox", "media_folders",
        "zxstream", "updater", "otg_scan", "google_login", "save_file"]

PAGE = b"""<!doctype html><title>dash</title><script>
const d = window.__ZORVADEX_DESKTOP__;
const res = {desktop: d === undefined ? null : d, frozen: d ? Object.isFrozen(d) : null};
try { window.__ZORVADEX_DESKTOP__ = 1; } catch (e) {}
res.kept = window.__ZORVADEX_DESKTOP__ === d;
(async () => {
  try { res.invoke = await window.__ZORVADEX_INVOKE__('bridge_status'); }
  catch (e) { res.invoke_error = String(e); }
  await fetch('/report', {method: 'POST', body: JSON.stringify(res)});
})();
</script>"""


# The X servers the display fixtures started, by display name, so a failed start can say
# whether its server was still up.
X_SERVERS = {}


@pytest.fixture(scope="module")
def display(tmp_path_factory):
    if not shutil.which("Xvfb"):
        pytest.skip("needs Xvfb")
    if not os.path.exists(APP):
        pytest.skip("the program is not built")
    log = tmp_path_factory.mktemp("xvfb") / "xvfb.log"
    read, write = os.pipe()
    # -noreset: without it the server resets whenever its last client leaves, and drops a
    # client caught in its connection handshake at that moment (a program starting while
    # the previous one, or a window listing, is closing).
    with open(log, "wb") as log_file:
        xvfb = subprocess.Popen(["Xvfb", "-displayfd", str(write), "-screen", "0", "1920x1080x24", "-nolisten",
                                 "tcp", "-noreset"],
                                pass_fds=(write,), stderr=log_file)
    os.close(write)
    with os.fdopen(read) as f:
        number = f.readline().strip()
    X_SERVERS[":" + number] = (xvfb, log)
    yield ":" + number
    del X_SERVERS[":" + number]
    xvfb.terminate()
    xvfb.wait(10)


def x_server_state(display):
    """Whether the display's X server still runs, and the end of its log."""
    if display not in X_SERVERS:
        return "X server %s: not ours" % display
    xvfb, log = X_SERVERS[display]
    state = "running" if xvfb.poll() is None else "exited %d" % xvfb.returncode
    with open(log, "rb") as f:
        tail = f.read()[-2000:].decode(errors="replace")
    return "X server %s: %s; its log ends: %s" % (display, state, tail)


@pytest.fixture
def page_server():
    reports = queue.Queue()

    class Handler(http.server.BaseHTTPRequestHandler):
        def do_GET(self):
            self.send_response(200)
            self.send_header("content-type", "text/html")
            self.send_header("content-length", str(len(PAGE)))
            self.end_headers()
            self.wfile.write(PAGE)

        def do_POST(self):
            body = self.rfile.read(int(self.headers["content-length"]))
            reports.put(json.loads(body))
            self.send_response(204)
            self.end_headers()

        def log_message(self, *args):
            pass

    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
    threading.Thread(target=server.serve_forever, daemon=True).start()
    server.reports = reports
    server.url = "http://127.0.0.1:%d" % server.server_address[1]
    yield server
    server.shutdown()


def open_files_limits(pid):
    """The soft and hard limits on open descriptors of a running process."""
    with open("/proc/%d/limits" % pid) as f:
        for line in f:
            if line.startswith("Max open files"):
                return tuple(line[len("Max open files"):].split()[:2])
    raise AssertionError("no open files line in /proc/%d/limits" % pid)


class App:
    def __init__(self, display, home, user=None, wrap=(), soft_open_files=None, **env):
        """`user`: a uid to run the program as (its home must be theirs), as a user whose
        adb server was started by root. `wrap`: a command the program is started through
        (it ends by executing it)."""
        self.config = os.path.join(home, "config")
        self.data = os.path.join(self.config, "io.zorvadex.desktop")
        full = dict(os.environ, DISPLAY=display, XDG_CONFIG_HOME=self.config, HOME=home,
                    XDG_CACHE_HOME=os.path.join(home, "cache"), XDG_DATA_HOME=os.path.join(home, "share"))
        full.pop("ZORVADEX_APP_URL", None)
        full.update(env)
        self.display = display
        command = [*wrap, APP]
        if user is not None:
            command = ["setpriv", f"--reuid={user}", f"--regid={user}", "--clear-groups", "--", *command]
        limit = None
        if soft_open_files is not None:
            # Started as a session would start it, with the usual soft limit below the hard one.
            hard = resource.getrlimit(resource.RLIMIT_NOFILE)[1]
            soft = soft_open_files if hard == resource.RLIM_INFINITY else min(soft_open_files, hard)
            limit = lambda: resource.setrlimit(resource.RLIMIT_NOFILE, (soft, hard))  # noqa: E731
        self.proc = subprocess.Popen(command, env=full, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                     preexec_fn=limit)

    def window_titles(self):
        tree = subprocess.run(["xwininfo", "-root", "-tree"], env=dict(os.environ, DISPLAY=self.display),
                              capture_output=True, text=True, timeout=10).stdout
        return tree

    def wait_window(self, title, timeout=30.0):
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            if '"%s"' % title in self.window_titles():
                return True
            if self.proc.poll() is not None:
                return False
            time.sleep(0.2)
        return False

    def why_no_window(self):
        """For a failed wait_window: the exit and its messages, or that it still runs."""
        if self.proc.poll() is None:
            return "still running without its window; windows: %s" % self.window_titles()
        return "exited %d: %s\n%s" % (self.proc.returncode, self.proc.stderr.read().decode(errors="replace"),
                                      x_server_state(self.display))

    def stop(self, timeout=20.0, close_window=False):
        """Closes the window as the user would, or sends SIGTERM as a session ending
        would; returns (exit code, seconds it took)."""
        began = time.monotonic()
        if close_window:
            assert xwindow.close_window(self.display, "Zorvadex 0.1.8")
        else:
            self.proc.send_signal(signal.SIGTERM)
        try:
            code = self.proc.wait(timeout)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait(10)
            raise
        return code, time.monotonic() - began

    def kill(self):
        if self.proc.poll() is None:
            self.proc.kill()
            self.proc.wait(10)


def start_paired_app(display, home, hub, token, user=None, **env):
    """The program with a pairing to `hub` already stored, as after a sign-in."""
    data = os.path.join(home, "config", "io.zorvadex.desktop")
    os.makedirs(data)
    with open(os.path.join(data, "pairing.json"), "w") as f:
        json.dump({"token": token, "join_url": hub.url("/bridge")}, f)
    if user is not None:
        for folder, _, files in os.walk(home):
            for name in [folder] + [os.path.join(folder, f) for f in files]:
                os.chown(name, user, user)
    return App(display, home, user=user, **env)


def test_page_of_the_app_origin_sees_the_desktop_but_may_not_call(harness, display, page_server, tmp_path):
    app = App(display, str(tmp_path), soft_open_files=1024, ZORVADEX_APP_URL=page_server.url + "/dash")
    try:
        assert app.wait_window("Zorvadex 0.1.8"), app.why_no_window()
        # Its waiting media requests hold more descriptors than the usual soft limit allows.
        soft, hard = open_files_limits(app.proc.pid)
        assert soft == hard
        report = page_server.reports.get(timeout=60)
        assert report["desktop"] == {"version": "0.1.8", "platform": "windows", "relayPort": None,
                                     "relayTls": True, "caps": CAPS}
        assert report["frozen"] is True and report["kept"] is True
        # The grants name only the built-in dashboard origin, whatever the app URL says.
        assert report["invoke_error"] == "Command bridge_status not allowed by ACL"
        code, _ = app.stop()
        assert code == 0
    finally:
        app.kill()


def test_exit_ends_in_time_with_a_hub_that_never_answers(harness, display, hub, tmp_path):
    token = "zxbr_" + "e" * 40
    hub.set(token=token, silent=True)
    app = start_paired_app(display, str(tmp_path), hub, token)
    try:
        assert app.wait_window("Zorvadex 0.1.8"), app.why_no_window()
        hub.wait_connections(1, timeout=20)
        code, took = app.stop(close_window=True)
        assert code == 0
        print("exit took %.2f s" % took)
    finally:
        app.kill()


def test_sigterm_while_the_program_starts_ends_in_a_clean_exit(harness, display, hub, tmp_path):
    """A session that ends while the program is still starting: the bridge already runs
    (its hub link connects before the window is built), so the signal must lead to the
    usual shut-down, not to the signal's default ending."""
    token = "zxbr_" + "f" * 40
    hub.set(token=token, auto_welcome={"bridge_id": "b-1"})
    app = start_paired_app(display, str(tmp_path), hub, token)
    try:
        hub.wait_connections(1, timeout=30, requested=True)
        code, took = app.stop()
        assert code == 0
        print("exit took %.2f s" % took)
    finally:
        app.kill()


@pytest.mark.parametrize("env", [{"ZORVADEX_APP_URL": ""}, {"DISPLAY": ""}], ids=["empty-app-url", "no-display"])
def test_startup_failure_stops_with_one_message(harness, display, tmp_path, env):
    app = App(display, str(tmp_path), **env)
    try:
        _, err = app.proc.communicate(timeout=60)
        assert app.proc.returncode != 0
        assert "không khởi động được Zorvadex Desktop: " in err.decode()
    finally:
        app.kill()
