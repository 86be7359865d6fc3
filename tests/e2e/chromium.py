"""Headless Chromium driven over the DevTools protocol, shared by the browser tests.

`browser` (a pytest fixture) starts Debian's chromium with a fresh profile and yields
its DevTools WebSocket address; `DevTools` speaks to it: open a page, evaluate in it,
take screenshots. `PageServer` serves the pages the tests open, on loopback."""

import asyncio
import base64
import http.server
import json
import re
import shutil
import subprocess
import threading

import pytest
import websockets

CHROMIUM = shutil.which("chromium")

BLANK_PAGE = b"<!doctype html><title>page</title><body></body>"


class PageServer(http.server.ThreadingHTTPServer):
    """Serves `routes` (path -> (body, content type)) on 127.0.0.1, queries ignored, and a
    blank page at any other path (with `blank_elsewhere`) or 404."""

    def __init__(self, routes=None, blank_elsewhere=True):
        routes = dict(routes or {})

        class Handler(http.server.BaseHTTPRequestHandler):
            def do_GET(self):
                path = self.path.split("?")[0]
                if path in routes:
                    body, kind = routes[path]
                elif blank_elsewhere or path == "/":
                    body, kind = BLANK_PAGE, "text/html"
                else:
                    self.send_error(404)
                    return
                self.send_response(200)
                self.send_header("Content-Type", kind)
                self.send_header("Content-Length", str(len(body)))
                self.end_headers()
                self.wfile.write(body)

            def log_message(self, *args):
                pass

        super().__init__(("127.0.0.1", 0), Handler)
        self.origin = f"http://127.0.0.1:{self.server_address[1]}"
        threading.Thread(target=self.serve_forever, daemon=True).start()

# No GPU, no sandbox (tests run as root in a namespace), and nothing that reaches
# beyond loopback on its own.
FLAGS = ["--headless", "--no-sandbox", "--disable-gpu", "--disable-background-networking", "--disable-quic",
         "--no-first-run", "--disable-component-update", "--disable-sync"]


class Chromium:
    def __init__(self, profile_dir, extra=()):
        self.proc = subprocess.Popen([CHROMIUM, *FLAGS, *extra, "--remote-debugging-port=0",
                                      f"--user-data-dir={profile_dir}", "about:blank"],
                                     stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True)
        self.ws_url = None
        for line in self.proc.stderr:
            m = re.search(r"DevTools listening on (ws://\S+)", line)
            if m:
                self.ws_url = m.group(1)
                break
        if not self.ws_url:
            self.close()
            raise RuntimeError("chromium did not start its DevTools endpoint")
        # Keep draining its log so that it never blocks on a full pipe.
        threading.Thread(target=lambda: [None for _ in self.proc.stderr], daemon=True).start()

    def close(self):
        self.proc.terminate()
        try:
            self.proc.wait(timeout=10)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait(timeout=10)


@pytest.fixture
def browser(tmp_path):
    if not CHROMIUM:
        pytest.skip("needs Debian's chromium")
    chromium = Chromium(tmp_path / "profile")
    yield chromium.ws_url
    chromium.close()


class DevTools:
    """One DevTools connection: `async with DevTools(ws_url) as dt: session = await dt.open(url)`."""

    def __init__(self, ws_url, timeout=30):
        self.ws_url = ws_url
        self.timeout = timeout
        self.ws = None
        self.counter = 0

    async def __aenter__(self):
        self.ws = await websockets.connect(self.ws_url, max_size=None)
        return self

    async def __aexit__(self, *exc):
        await self.ws.close()

    async def call(self, method, params=None, session=None):
        self.counter += 1
        msg = {"id": self.counter, "method": method, "params": params or {}}
        if session:
            msg["sessionId"] = session
        await self.ws.send(json.dumps(msg))
        while True:  # events in between are not needed
            reply = json.loads(await asyncio.wait_for(self.ws.recv(), self.timeout))
            if reply.get("id") == self.counter:
                if "error" in reply:
                    raise RuntimeError(reply["error"])
                return reply["result"]

    async def open(self, page_url):
        """Opens a tab on `page_url`, waits until its document is complete; returns the session."""
        target = (await self.call("Target.createTarget", {"url": page_url}))["targetId"]
        session = (await self.call("Target.attachToTarget", {"targetId": target, "flatten": True}))["sessionId"]
        # The new tab holds about:blank, already complete, until the navigation commits.
        waiting = "document.readyState === 'complete' && location.href !== 'about:blank'"
        for _ in range(100):
            ready = await self.call("Runtime.evaluate", {"expression": waiting}, session)
            if ready["result"].get("value") is True:
                break
            await asyncio.sleep(0.1)
        return session

    async def evaluate(self, session, expression):
        """The value of `expression` (awaited when a promise): JSON-able values only."""
        result = await self.call("Runtime.evaluate", {"expression": expression, "awaitPromise": True,
                                                      "returnByValue": True}, session)
        if "exceptionDetails" in result:
            raise RuntimeError(result["exceptionDetails"])
        return result["result"].get("value")

    async def screenshot(self, session):
        """The page as PNG bytes."""
        shot = await self.call("Page.captureScreenshot", {"format": "png"}, session)
        return base64.b64decode(shot["data"])


async def evaluate_in_page(ws_url, page_url, expression):
    """Opens `page_url` and returns the JSON text `expression` yields, decoded."""
    async with DevTools(ws_url) as dt:
        session = await dt.open(page_url)
        return json.loads(await dt.evaluate(session, expression))
