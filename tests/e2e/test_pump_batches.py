"""The viewer pump's batched writes (tests/pump_serve) read by real clients:
python3-websockets and Chromium, over plain TCP and TLS. Every message must arrive whole
and in order, across every header length form, with the Close frame after the last
batch, and with the client's pings answered in between."""

import asyncio
import json
import os
import ssl
import struct
import subprocess

import pytest
import websockets

from chromium import CHROMIUM, Chromium, PageServer, evaluate_in_page
from stream_fixtures import build_dir

# 0 and the sizes around the 7-bit, 16-bit and 64-bit length forms.
SIZES = [0, 1, 16, 125, 126, 127, 65535, 65536, 65537, 200000]


class PumpServe:
    def __init__(self, tls):
        self.proc = subprocess.Popen([os.path.join(build_dir(), "tests", "pump_serve")] + (["--tls"] if tls else []),
                                     stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
        info = json.loads(self.proc.stdout.readline())
        self.port = info["port"]
        self.cert = info["cert"]

    def url(self, sizes, repeat=1, scheme="ws"):
        return f"{scheme}://127.0.0.1:{self.port}/batch?sizes={','.join(map(str, sizes))}&repeat={repeat}"

    def close(self):
        self.proc.stdin.close()
        try:
            self.proc.wait(timeout=15)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait()
        assert self.proc.returncode == 0


@pytest.fixture(scope="module")
def plain_pump():
    p = PumpServe(tls=False)
    yield p
    p.close()


@pytest.fixture(scope="module")
def tls_pump():
    p = PumpServe(tls=True)
    yield p
    p.close()


def expected_messages(sizes, repeat):
    """What pump_serve queues, in order: ("text", str) or ("binary", bytes)."""
    longest = max(sizes) + 256
    letters = "abcdefghijklmnopqrstuvwxyz" * (longest // 26 + 2)
    cycle = bytes(range(251)) * (longest // 251 + 2)
    out = []
    i = 0
    for _ in range(repeat):
        for n in sizes:
            out.append(("text", letters[i % 26:i % 26 + n]))
            i += 1
            if n < 16:
                continue
            header = struct.pack(">IBBHQ", i, 2, 0, 1, n)
            start = (i * 31) % 251
            out.append(("binary", header + cycle[start:start + n - 16]))
            i += 1
    return out


async def read_with_websockets(url, cafile=None, ping_every=0, ping_until=0):
    context = None
    if url.startswith("wss:"):
        context = ssl.create_default_context(cafile=cafile)
    got = []
    pongs = []
    received_close = None
    async with websockets.connect(url, ssl=context, max_size=None, compression=None, ping_interval=None) as ws:
        try:
            while len(got) < 100000:
                message = await asyncio.wait_for(ws.recv(), 30)
                got.append(("binary", message) if isinstance(message, bytes) else ("text", message))
                if ping_every and len(got) % ping_every == 0 and len(got) < ping_until:
                    pongs.append(await ws.ping())
        except websockets.exceptions.ConnectionClosed as closed:
            # A Close frame without a code reads as 1005 (an "error" to this library);
            # a framing error would show as 1002 sent by the client.
            received_close = closed.rcvd.code if closed.rcvd else None
            assert closed.sent is None or closed.sent.code != 1002
        answered = 0
        for pong in pongs:
            try:
                await asyncio.wait_for(pong, 10)
                answered += 1
            except websockets.exceptions.ConnectionClosed:
                pass  # a ping that crossed the server's Close frame
    return got, received_close, answered


def sizes_of(messages):
    return [(kind, len(data)) for kind, data in messages]


@pytest.mark.parametrize("tls", [False, True], ids=["plain", "tls"])
@pytest.mark.parametrize("repeat", [1, 7], ids=["one-batch", "several-batches"])
def test_websockets_reads_every_batched_message_whole(plain_pump, tls_pump, tls, repeat):
    pump = tls_pump if tls else plain_pump
    url = pump.url(SIZES, repeat, "wss" if tls else "ws")
    got, code, _ = asyncio.run(read_with_websockets(url, pump.cert))
    want = expected_messages(SIZES, repeat)
    assert sizes_of(got) == sizes_of(want)
    assert got == want
    assert code == 1005  # the pump's Close frame, without a code, after the last message


@pytest.mark.parametrize("tls", [False, True], ids=["plain", "tls"])
def test_pings_answered_between_batches_never_split_a_message(plain_pump, tls_pump, tls):
    pump = tls_pump if tls else plain_pump
    sizes = [65536, 126, 0, 70000]
    want = expected_messages(sizes, 100)  # some 27 MB: the pump is still writing while the pings come
    url = pump.url(sizes, 100, "wss" if tls else "ws")
    got, code, answered = asyncio.run(read_with_websockets(url, pump.cert, ping_every=3, ping_until=len(want) // 4))
    assert got == want
    assert answered > 0 and code == 1005


PAGE = b"""<!doctype html><title>batches</title><script>
function readAll(url) {
  return new Promise((resolve) => {
    const out = [];
    const ws = new WebSocket(url);
    ws.binaryType = "arraybuffer";
    ws.onmessage = (e) => {
      if (typeof e.data === "string") { out.push(["text", e.data.length, e.data]); return; }
      const bytes = new Uint8Array(e.data);
      let sum = 0;
      for (let i = 0; i < bytes.length; i++) sum = (sum * 31 + bytes[i]) % 1000000007;
      out.push(["binary", bytes.length, sum]);
    };
    ws.onclose = (e) => resolve(JSON.stringify({messages: out, code: e.code, clean: e.wasClean}));
    ws.onerror = () => {};
  });
}
</script>"""


def page_digest(messages):
    out = []
    for kind, data in messages:
        if kind == "text":
            out.append(["text", len(data), data])
        else:
            total = 0
            for b in data:
                total = (total * 31 + b) % 1000000007
            out.append(["binary", len(data), total])
    return out


@pytest.mark.parametrize("tls", [False, True], ids=["plain", "tls"])
def test_chromium_reads_every_batched_message_whole(tmp_path, plain_pump, tls_pump, tls):
    if not CHROMIUM:
        pytest.skip("needs Debian's chromium")
    pump = tls_pump if tls else plain_pump
    chromium = Chromium(tmp_path / "profile", extra=["--ignore-certificate-errors"] if tls else [])
    pages = PageServer({"/batches": (PAGE, "text/html")})
    try:
        repeat = 3
        url = pump.url(SIZES, repeat, "wss" if tls else "ws")
        result = asyncio.run(evaluate_in_page(chromium.ws_url, pages.origin + "/batches", f"readAll({json.dumps(url)})"))
    finally:
        pages.shutdown()
        chromium.close()
    assert result["messages"] == page_digest(expected_messages(SIZES, repeat))
    assert result["code"] == 1005 and result["clean"]
