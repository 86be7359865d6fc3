"""Headless Chromium reads a shared video by byte ranges from a page of an allowed origin,
and is refused from a page of another origin. Driven over the DevTools protocol."""

import asyncio
import hashlib
import json
import shutil
import subprocess

import pytest

from chromium import PageServer, browser, evaluate_in_page  # noqa: F401 (browser is a fixture)
from media_fixtures import MediaServer

# Plays `url` in a muted video element: "played" once half a second has gone by.
PLAY_JS = """
function play(url) {
  const video = document.createElement("video");
  video.crossOrigin = "anonymous";
  video.muted = true;
  const played = new Promise(resolve => {
    video.ontimeupdate = () => { if (video.currentTime > 0.5) resolve("played"); };
    video.onerror = () => resolve("error " + (video.error && video.error.code));
    setTimeout(() => resolve("stalled"), 15000);
  });
  video.src = url;
  document.body.appendChild(video);
  video.play().catch(() => {});
  return played;
}
"""

# Reads the file in three ranges, then plays it.
PAGE_JS = PLAY_JS + """
(async () => {
  const url = %s;
  const pieces = [];
  let total = null;
  for (const range of ["bytes=0-9999", "bytes=10000-", "bytes=-7"]) {
    const r = await fetch(url, {headers: {Range: range}});
    const buf = new Uint8Array(await r.arrayBuffer());
    pieces.push({status: r.status, range: r.headers.get("Content-Range"), length: buf.length});
    if (range !== "bytes=-7") total = total ? new Uint8Array([...total, ...buf]) : buf;
  }
  const digest = await crypto.subtle.digest("SHA-256", total);
  const hex = [...new Uint8Array(digest)].map(b => b.toString(16).padStart(2, "0")).join("");
  return JSON.stringify({pieces, hex, video: await play(url)});
})().catch(e => JSON.stringify({error: String(e)}))
"""

VIDEO_JS = PLAY_JS + """
(async () => JSON.stringify({video: await play(%s)}))()
"""


def test_allowed_origin_plays_by_ranges_and_another_is_refused(tmp_path, browser):
    if not shutil.which("ffmpeg"):
        pytest.skip("needs Debian's ffmpeg to make the video")
    share = tmp_path / "share"
    share.mkdir()
    subprocess.run(["ffmpeg", "-loglevel", "error", "-y", "-f", "lavfi", "-i",
                    "testsrc=duration=3:size=160x120:rate=10", "-c:v", "libvpx", "-b:v", "200k",
                    str(share / "clip.webm")], check=True, timeout=120)
    data = (share / "clip.webm").read_bytes()
    size = len(data)
    allowed, foreign = PageServer(), PageServer()
    server = MediaServer(str(tmp_path), [str(share)], extra=["--origin", allowed.origin])
    try:
        url = server.file_url("clip.webm")
        got = asyncio.run(evaluate_in_page(browser, allowed.origin + "/", PAGE_JS % json.dumps(url)))
        assert "error" not in got, got
        assert got["pieces"] == [
            {"status": 206, "range": f"bytes 0-9999/{size}", "length": 10000},
            {"status": 206, "range": f"bytes 10000-{size - 1}/{size}", "length": size - 10000},
            {"status": 206, "range": f"bytes {size - 7}-{size - 1}/{size}", "length": 7},
        ]
        assert got["hex"] == hashlib.sha256(data).hexdigest()
        assert got["video"] == "played"

        refused = asyncio.run(evaluate_in_page(browser, foreign.origin + "/", PAGE_JS % json.dumps(url)))
        assert refused == {"error": "TypeError: Failed to fetch"}
        # The video element alone, from the other origin: its CORS load fails.
        blocked = asyncio.run(evaluate_in_page(browser, foreign.origin + "/", VIDEO_JS % json.dumps(url)))
        assert blocked["video"].startswith("error"), blocked
    finally:
        server.close()
        allowed.shutdown()
        foreign.shutdown()
