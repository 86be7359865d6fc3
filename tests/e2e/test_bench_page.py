"""The bench page and its stream client scripts in headless Chromium: the scripts'
pure functions and decoding policy from a tiny loopback server, then the whole page
served by the real stream server in bench mode, mirroring fake phones."""

import asyncio
import http.server
import json
import os
import threading

import pytest

from chromium import DevTools, browser  # noqa: F401 (browser is a fixture)

BENCH_DIR = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "bridge", "src", "stream", "bench")


class BenchFiles(http.server.ThreadingHTTPServer):
    """Serves the four bench files from the source folder under /bench/, and a blank page at /."""

    def __init__(self):
        class Handler(http.server.BaseHTTPRequestHandler):
            def do_GET(self):
                name = self.path.split("?")[0].removeprefix("/bench/")
                if self.path == "/":
                    body, kind = b"<!doctype html><title>unit</title><body></body>", "text/html"
                elif name in ("protocol.js", "client.js", "worker.js"):
                    with open(os.path.join(BENCH_DIR, name), "rb") as f:
                        body, kind = f.read(), "text/javascript"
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


# Runs in the page; returns one JSON text with every result.
UNIT_JS = r"""
(async () => {
  const p = await import("/bench/protocol.js");
  const out = {};

  const h = new Uint8Array(20);
  const v = new DataView(h.buffer);
  v.setUint32(0, 0xfedcba98); v.setUint8(4, 2); v.setUint8(5, 1); v.setUint16(6, 0xbeef);
  v.setBigUint64(8, 1234567890123n);
  out.header = p.parseHeader(h.buffer);
  v.setUint8(5, 0xfe); v.setUint8(4, 1);
  out.headerNoKey = p.parseHeader(h.buffer);
  out.headerShort = p.parseHeader(new ArrayBuffer(15));
  out.constants = [p.HEADER, p.KIND_CONFIG, p.KIND_FRAME];

  out.codecs = CODEC_CASES.map(bytes => p.avcCodec(new Uint8Array(bytes)));
  out.control = [Array.from(p.controlFrame(0x01020304, new Uint8Array([5]))),
                 Array.from(p.controlFrame(4294967295, new Uint8Array([10, 0])))];

  // The slow-decoder watch, driven with a fake clock and decoder: eight frames whose
  // decode delays average `delay` ms on a tile with preference `pref`.
  const w = await import("/bench/worker.js");
  const { env, tiles, makeTile, onFrame } = w.internals;
  let clock = 0;
  env.now = () => clock;
  out.fallbacks = FALLBACK_CASES.map(([pref, delays], index) => {
    const posted = [];
    env.post = (msg) => posted.push(msg);
    const id = 100 + index;
    const tile = makeTile(id, "serial", "thumb", null);
    const decoder = { state: "configured", decodeQueueSize: 0, reset() {}, configure() {}, close() {} };
    Object.assign(tile, { pref, codec: "avc1.42C01F", config: new Uint8Array(4), decoder, configured: true,
                          needsKey: false });
    tiles.set(id, tile);
    delays.forEach((delay, i) => {
      clock = 1000 * (i + 1);
      tile.pending.set(i, clock - delay);
      tile.inflight = 0;
      onFrame(tile, decoder, { timestamp: i, displayWidth: 2, displayHeight: 2, close() {} });
    });
    tiles.delete(id);
    return { messages: posted.filter(m => m.op === "fallback"), forced: tile.forceSoftware,
             decoded: posted.filter(m => m.op === "frame").length };
  });
  return JSON.stringify(out);
})().catch(e => JSON.stringify({error: String(e && e.stack || e)}))
"""

SPS_BASELINE = [0x67, 0x42, 0xC0, 0x1F, 0xDA, 0x01, 0x40]
PPS = [0x68, 0xCE, 0x3C, 0x80]

# (bytes, codec text)
CODEC_CASES = [
    ([0, 0, 0, 1, *SPS_BASELINE, 0, 0, 0, 1, *PPS], "avc1.42C01F"),  # four-byte start code
    ([0, 0, 1, *SPS_BASELINE, 0, 0, 1, *PPS], "avc1.42C01F"),  # three-byte start code
    ([0, 0, 1, *PPS, 0, 0, 0, 1, 0x67, 0x64, 0x00, 0x28, 0xAC], "avc1.640028"),  # first SPS after a PPS
    ([0, 0, 0, 1, *PPS, 0, 0, 1, 0x65, 0x88, 0x84, 0x00], None),  # no SPS
    ([0, 0, 1, 0x67, 0x42, 0xC0], None),  # SPS cut before its level
    ([0x67, 0x42, 0xC0, 0x1F, 0, 0], None),  # no start code
]

# (preference, eight decode delays, expected fallback reason or None)
FALLBACK_CASES = [
    ("prefer-hardware", [151] * 8, "trễ 151 ms"),
    ("no-preference", [100, 200, 150, 152, 150, 150, 150, 156], "trễ 151 ms"),
    ("prefer-hardware", [150] * 8, None),
    ("prefer-hardware", [151] * 7, None),
    ("prefer-software", [400] * 8, None),
]


def test_scripts_parse_headers_codecs_control_packets_and_give_up_slow_hardware(browser):
    files = BenchFiles()
    try:
        expression = (UNIT_JS.replace("CODEC_CASES", json.dumps([c[0] for c in CODEC_CASES]))
                      .replace("FALLBACK_CASES", json.dumps([[c[0], c[1]] for c in FALLBACK_CASES])))

        async def go():
            async with DevTools(browser) as dt:
                session = await dt.open(files.origin + "/")
                return json.loads(await dt.evaluate(session, expression))

        got = asyncio.run(go())
    finally:
        files.shutdown()
    assert "error" not in got, got
    assert got["header"] == {"id": 0xFEDCBA98, "kind": 2, "key": True, "gen": 0xBEEF, "pts": 1234567890123}
    assert got["headerNoKey"] == {"id": 0xFEDCBA98, "kind": 1, "key": False, "gen": 0xBEEF, "pts": 1234567890123}
    assert got["headerShort"] is None
    assert got["constants"] == [16, 1, 2]
    assert got["codecs"] == [c[1] for c in CODEC_CASES]
    assert got["control"] == [[1, 2, 3, 4, 5], [255, 255, 255, 255, 10, 0]]
    for (pref, delays, reason), result in zip(FALLBACK_CASES, got["fallbacks"]):
        case = (pref, delays)
        if reason:
            assert result["messages"] == [{"op": "fallback", "id": result["messages"][0]["id"], "from": pref,
                                           "reason": reason}], case
            assert result["forced"] is True, case
            assert result["decoded"] == len(delays) - 1, case  # the frame that tipped it is not shown
        else:
            assert result["messages"] == [] and result["forced"] is False, case
            assert result["decoded"] == len(delays), case
