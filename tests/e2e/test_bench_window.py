"""The bench page in the application's own window: the program in bench mode on a
private X server, its bridge over local TLS, mirroring fake phones behind the real adb
server; the page's reports come back through the bench log file."""
import json
import os
import shutil
import signal
import subprocess
import time

import pytest

from test_app import APP, display  # noqa: F401 (display is a fixture)


def reports(log):
    try:
        with open(log, "rb") as f:
            text = f.read().decode("utf-8", "replace")
    except FileNotFoundError:
        return []
    return [json.loads(line[len("[bench] "):]) for line in text.splitlines() if line.startswith("[bench] {")]


def test_bench_page_runs_in_the_window_over_tls(harness, phones, display, tmp_path):  # noqa: F811
    phones.many(2)
    # The program beside a resources folder with a stand-in jar (fake phones take any jar).
    folder = tmp_path / "app"
    (folder / "resources").mkdir(parents=True)
    program = folder / "zorvadex-desktop"
    shutil.copy2(APP, program)
    (folder / "resources" / "scrcpy-server.jar").write_bytes(b"PK\x03\x04 stand-in for scrcpy-server 5.0.1")
    log = tmp_path / "bench.log"
    home = tmp_path / "home"
    env = dict(os.environ, DISPLAY=display, HOME=str(home), XDG_CONFIG_HOME=str(home / "config"),
               XDG_CACHE_HOME=str(home / "cache"), XDG_DATA_HOME=str(home / "share"),
               ZORVADEX_BENCH="phase=4&n=2&tile=220", ZORVADEX_BENCH_LOG=str(log))
    env.pop("ZORVADEX_APP_URL", None)
    stderr_path = tmp_path / "stderr.txt"
    with open(stderr_path, "wb") as stderr:
        proc = subprocess.Popen([str(program)], env=env, stdout=subprocess.DEVNULL, stderr=stderr)
    try:
        deadline = time.monotonic() + 240
        while time.monotonic() < deadline and proc.poll() is None:
            kinds = [r["kind"] for r in reports(log)]
            if "done" in kinds or "error" in kinds:
                break
            time.sleep(1)
        got = reports(log)
        kinds = [r["kind"] for r in got]
        assert "done" in kinds, (kinds, stderr_path.read_text(errors="replace")[-3000:])
        assert "error" not in kinds, got
        by_kind = {r["kind"]: r for r in got}
        socket = by_kind["socket"]
        # The window opened the page over https, so the page's own stream is wss.
        assert socket["ok"] is True, socket
        assert socket["url"].startswith("wss://127.0.0.1:") and socket["url"].endswith("/zxstream"), socket
        assert socket["decoder"] == "function"
        assert len(by_kind["start"]["devices"]) == 2
        per = by_kind["per-device"]["per"]
        assert len(per) == 2
        for entry in per:
            assert entry["fps"] > 0 or (entry.get("st") or {}).get("decoded", 0) > 0, entry
            assert entry["w"] > 0 and entry["h"] > 0, entry
        proc.send_signal(signal.SIGTERM)
        assert proc.wait(30) == 0
    finally:
        if proc.poll() is None:
            proc.kill()
            proc.wait(10)
