"""The bench page and its stream client scripts in headless Chromium: the scripts'
pure functions and decoding policy from a tiny loopback server, then the whole page
served by the real stream server in bench mode, mirroring fake phones."""

import asyncio
import json
import os
import time
import urllib.request

import pytest

from chromium import CHROMIUM, Chromium, DevTools, PageServer, browser  # noqa: F401 (browser is a fixture)
from stream_fixtures import StreamServe, build_dir

BENCH_DIR = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "bridge", "src", "stream", "bench")


def bench_files():
    """The three bench scripts from the source folder under /bench/, and a blank page at /."""
    routes = {}
    for name in ("protocol.js", "client.js", "worker.js"):
        with open(os.path.join(BENCH_DIR, name), "rb") as f:
            routes["/bench/" + name] = (f.read(), "text/javascript")
    return PageServer(routes, blank_elsewhere=False)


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
    files = bench_files()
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


# ---------------------------------------------------------------- the page in bench mode

def stream_serve_built():
    return os.access(os.path.join(build_dir(), "tests", "stream_serve"), os.X_OK)


class BenchBridge:
    """The real bridge in bench mode, its stream server serving the page."""

    def __init__(self, tmp):
        self.server = StreamServe(tmp, bench=True)
        self.port = self.server.port
        self.origin = f"http://127.0.0.1:{self.port}"

    def devices(self):
        with urllib.request.urlopen(self.origin + "/bench/devices", timeout=10) as r:
            return json.loads(r.read())

    def reports(self):
        """The page's reports in the bench log, in order."""
        return [json.loads(line[len("[bench] "):]) for line in self.server.log().splitlines()
                if line.startswith("[bench] {")]

    def close(self):
        self.server.close()


@pytest.fixture
def bench_bridge(harness, tmp_path):
    if not stream_serve_built():
        pytest.skip("needs the stream_serve program in the build")
    bridge = BenchBridge(str(tmp_path / "bridge"))
    yield bridge
    bridge.close()


@pytest.fixture
def large_browser(tmp_path):
    """A window wide enough that the log panel covers no tile."""
    if not CHROMIUM:
        pytest.skip("needs Debian's chromium")
    chromium = Chromium(tmp_path / "profile-large", extra=["--window-size=1600,1000"])
    yield chromium.ws_url
    chromium.close()


# Clip rectangles of the tiles' pictures, above their captions.
TILE_RECTS_JS = """
JSON.stringify([...document.querySelectorAll(".tile video, .tile canvas")].map(v => {
  const r = v.getBoundingClientRect();
  return {x: r.x + 2, y: r.y + 2, width: r.width - 4, height: r.height * 0.7, scale: 1};
}))
"""


def test_bench_page_runs_its_phases_on_fake_phones(harness, phones, bench_bridge, large_browser):
    # The harness names a phone by its adb transport; the bridge lists its serial number too.
    transports = [p["serial"] for p in phones.many(3)]
    deadline = time.monotonic() + 30
    while True:
        listed = {d["transport"]: d["serial"] for d in bench_bridge.devices() if d.get("state") == "device"}
        if set(transports) <= set(listed):
            break
        assert time.monotonic() < deadline, f"the bridge never listed {transports}: {listed}"
        time.sleep(0.2)
    attached = [listed[t] for t in transports]

    async def watch():
        async with DevTools(large_browser) as dt:
            session = await dt.open(f"{bench_bridge.origin}/bench?phase=5&n={len(attached)}&tile=220")
            # Once every tile shows a picture, two screenshots of each a second apart.
            shots = []
            for _ in range(200):
                playing = await dt.evaluate(session, "[...document.querySelectorAll('.tile video')]"
                                                     ".filter(v => v.currentTime > 0).length")
                if playing == len(attached):
                    break
                await asyncio.sleep(0.1)
            rects = json.loads(await dt.evaluate(session, TILE_RECTS_JS))
            for _ in range(2):
                shots.append([await dt.call("Page.captureScreenshot", {"format": "png", "clip": r}, session)
                              for r in rects])
                await asyncio.sleep(1)
            # The run ends with "done" (or "error") in the bench log.
            for _ in range(120):
                kinds = [r["kind"] for r in bench_bridge.reports()]
                if "done" in kinds or "error" in kinds:
                    break
                await asyncio.sleep(1)
            return playing, rects, shots

    playing, rects, shots = asyncio.run(watch())
    assert playing == len(attached)
    assert len(rects) == len(attached)
    for before, after in zip(*shots):
        assert before["data"] != after["data"], "a tile's picture did not change"

    reports = bench_bridge.reports()
    kinds = [r["kind"] for r in reports]
    assert "error" not in kinds, reports
    order = ["start", "socket", "first-frame", "live", "resume", "per-device", "done"]
    assert [k for k in kinds if k in order] == order, kinds
    # The page counts its samples itself: one per 5 s a phase is set to run (phase=5 makes
    # the first 5 s, the second at least 20 s, then 10 s and 15 s).
    samples = [r["phase"] for r in reports if r["kind"] == "sample"]
    assert samples == (["1. lưới thumb"] + ["2. một máy live + lưới"] * 4 + ["3. nửa lưới khuất"] * 2
                       + ["4. lưới thumb (lại)"] * 3), samples
    by_kind = {r["kind"]: r for r in reports}
    assert sorted(d["s"] for d in by_kind["start"]["devices"]) == sorted(attached)
    assert by_kind["start"]["mode"] == "video"
    socket = by_kind["socket"]
    assert socket["ok"] is True and socket["url"] == f"ws://127.0.0.1:{bench_bridge.port}/zxstream"
    assert socket["decoder"] == "function"
    assert by_kind["first-frame"]["n"] == len(attached)
    assert by_kind["live"]["switchMs"] is not None and by_kind["live"]["stats"]["decoded"] > 0
    assert by_kind["resume"]["of"] == 2 and by_kind["resume"]["n"] == 2  # tiles 0 and 2 paused, both back
    per = {p["s"]: p for p in by_kind["per-device"]["per"]}
    assert sorted(per) == sorted(attached)
    for serial, entry in per.items():
        assert entry["w"] > 0 and entry["h"] > 0, entry
        assert entry["fps"] > 0 or entry["st"]["decoded"] > 0, entry
    # The motion reached every phone, and ended with the panels collapsed.
    for transport in transports:
        messages = [m for server in harness.scrcpy(transport)["servers"] for m in server["messages"]]
        assert "05" in messages and "07" in messages, (transport, messages)
