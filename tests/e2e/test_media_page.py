"""The dashboard's page in the program's own window shows pictures of a shared folder
whose server stalls, then pictures of a local folder: the local ones load although the
web view keeps at most six connections to the media server. A folder whose server is
slow but answers is shown in full.

The window opens the dashboard's own address. The program runs in a mount namespace of
its own where /etc/hosts names 127.0.0.1 for the dashboard's host and the system's
certificate authorities include a test one, so the page served here is the dashboard's
as far as the web view can tell, and may call the program's commands."""

import base64
import http.server
import json
import os
import queue
import shutil
import ssl
import subprocess
import sys
import threading
import zlib

import pytest

from test_app import App, display  # noqa: F401 (display is a fixture)
from test_media_stall import StallingShare, can_stall

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "fixtures"))

import hub_ca  # noqa: E402

STALL_ALL_FS = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "fixtures", "stall_all_fs.py")
DASHBOARD_HOST = "app.zorvadex.io"
SYSTEM_CAS = "/etc/ssl/certs/ca-certificates.crt"
FAR_PICTURES = 24
NEAR_PICTURES = 6
# The local pictures must have loaded this long after they were added to the page.
NEAR_LIMIT_MS = 10_000
# A slow folder's pictures: two at a time, each some 7 calls of 1 s.
SLOW_LIMIT_MS = 200_000
# A 1x1 PNG; each picture differs in a text chunk, so none is another's cached copy.
PNG = base64.b64decode("iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR4nGNgYPj/HwADAgH/5dGqTQAAAABJRU5ErkJggg==")


def picture(i):
    text = b"tEXtn\x00" + str(i).encode()
    chunk = len(text[4:]).to_bytes(4, "big") + text + zlib.crc32(text).to_bytes(4, "big")
    # After the header chunk (8 bytes of signature, 25 of IHDR).
    return PNG[:33] + chunk + PNG[33:]


# Asks the program for the media server's address, shows the far folder's pictures and
# then the near folder's, and reports each picture's outcome and when it came (ms after
# it was added), once all have come or at `limit` ms.
PAGE = """<!doctype html><title>dash</title><body><script>
const FOLDERS = %(folders)s;
const LIMIT = %(limit)d;
const report = body => fetch('/report', {method: 'POST', body: JSON.stringify(body)});
(async () => {
  let list = null;
  for (let i = 0; i < 100 && !(list && list.url); i++) {
    list = await window.__ZORVADEX_INVOKE__('bridge_media_list');
    if (typeof list === 'string') list = JSON.parse(list);
    if (!list.url) await new Promise(r => setTimeout(r, 200));
  }
  const outcome = {};
  const shown = [];
  const added = performance.now();
  for (const [side, key, names] of FOLDERS) {
    for (const name of names) {
      const img = new Image(8, 8);
      const id = side + '/' + name;
      shown.push(new Promise(resolve => {
        img.onload = () => { outcome[id] = ['load', Math.round(performance.now() - added)]; resolve(); };
        img.onerror = () => {
          const failed = ['error', Math.round(performance.now() - added)];
          if (side !== 'near') {
            outcome[id] = failed;
            return resolve();
          }
          // What the web view's timing saw of the failed load, for the report.
          failed.push(JSON.stringify(performance.getEntriesByName(img.src).map(e => e.toJSON())));
          // Under load the web view now and then shows a local picture as broken although
          // the server sent all of it, the same bytes as the pictures that loaded (seen on
          // the wire and in the server's own account). Such a picture is asked for once
          // more, under the same limit: one held up behind the stalled folder loads
          // neither time.
          const again = new Image(8, 8);
          again.onload = () => {
            outcome[id] = ['load', Math.round(performance.now() - added), 'after'].concat(failed);
            resolve();
          };
          again.onerror = () => {
            // For the report: what the server says when asked a third time.
            outcome[id] = failed.concat(['then error', Math.round(performance.now() - added)]);
            fetch(img.src, {cache: 'no-store'}).then(r => 'then ' + r.status, e => 'then ' + e)
                .then(third => { outcome[id].push(third); resolve(); });
          };
          again.src = img.src + '?again';
          document.body.appendChild(again);
        };
      }));
      img.src = list.url + '/' + key + '/' + name;
      document.body.appendChild(img);
    }
  }
  await Promise.race([Promise.all(shown), new Promise(r => setTimeout(r, LIMIT))]);
  await report({url: list.url, outcome});
})().catch(e => report({error: String(e)}));
</script>"""


class DashboardServer:
    """The dashboard's host over TLS on 127.0.0.1:443: the page, and the page's report."""

    def __init__(self, certs, page):
        reports = self.reports = queue.Queue()

        class Handler(http.server.BaseHTTPRequestHandler):
            def do_GET(self):
                body = page.encode() if self.path.split("?")[0] == "/" else b""
                self.send_response(200 if body else 404)
                self.send_header("content-type", "text/html")
                self.send_header("content-length", str(len(body)))
                self.end_headers()
                self.wfile.write(body)

            def do_POST(self):
                reports.put(json.loads(self.rfile.read(int(self.headers["content-length"]))))
                self.send_response(204)
                self.end_headers()

            def log_message(self, *args):
                pass

        tls = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        tls.load_cert_chain(certs["cert"], certs["key"])
        self.server = http.server.ThreadingHTTPServer(("127.0.0.1", 443), Handler)
        self.server.socket = tls.wrap_socket(self.server.socket, server_side=True)
        threading.Thread(target=self.server.serve_forever, daemon=True).start()

    def close(self):
        self.server.shutdown()
        self.server.server_close()


def as_the_dashboard(tmp_path):
    """The command the program is started through: a mount namespace where the
    dashboard's host is 127.0.0.1 and its certificate is trusted. Gives (wrap, certs)."""
    if not shutil.which("unshare") or os.geteuid() != 0:
        pytest.skip("needs root and unshare(1) to give the program the dashboard's host name")
    certs = hub_ca.make_hub_certs(str(tmp_path / "certs"), hosts=(DASHBOARD_HOST,))
    hosts = tmp_path / "hosts"
    with open("/etc/hosts") as f:
        hosts.write_text(f.read().rstrip("\n") + f"\n127.0.0.1 {DASHBOARD_HOST}\n")
    cas = tmp_path / "ca-certificates.crt"
    with open(SYSTEM_CAS, "rb") as f:
        cas.write_bytes(f.read() + b"\n" + open(certs["ca"], "rb").read())
    # The harness's own /etc/hosts is a bind of a file it has deleted, which cannot be
    # bound over: taken off first, in this namespace only.
    script = ('umount /etc/hosts 2>/dev/null; mount --bind "$1" /etc/hosts && mount --bind "$2" "$3" && shift 3 && '
              'exec "$@"')
    return ["unshare", "-m", "--propagation", "private", "/bin/sh", "-c", script, "sh", str(hosts), str(cas),
            SYSTEM_CAS], certs


@pytest.fixture
def names_resolve():
    """The web view looks names up for IPv4 only where the system has an IPv4 address
    besides loopback (AI_ADDRCONFIG): one on a veth pair of the harness's namespace, for
    the test's length. Nothing is sent to it."""
    link = "zxdash0"
    made = subprocess.run(["ip", "link", "add", link, "type", "veth", "peer", "name", "zxdash1"], capture_output=True)
    if made.returncode != 0:
        pytest.skip("needs a veth pair for the dashboard's name lookup: " + made.stderr.decode(errors="replace"))
    try:
        subprocess.run(["ip", "addr", "add", "10.77.9.1/32", "dev", link], check=True)
        for end in (link, "zxdash1"):
            subprocess.run(["ip", "link", "set", end, "up"], check=True)
        yield
    finally:
        subprocess.run(["ip", "link", "del", link], capture_output=True)


def drained(stream, kept):
    # The program's output is read as it comes, so a full pipe never stops it.
    for line in iter(stream.readline, b""):
        kept.append(line)
        del kept[:-200]


@pytest.mark.parametrize("far", ["stalled", "slow"])
def test_local_pictures_load_beside_a_stalled_or_slow_folder(harness, display, names_resolve, tmp_path, far):  # noqa: F811
    can_stall()
    extra = ["--delay", "1"] if far == "slow" else []
    nas = StallingShare(tmp_path, folders=("photos",), per_folder=FAR_PICTURES, script=STALL_ALL_FS, extra=extra,
                        picture=picture, name="p{}.png")
    app = dashboard = None
    try:
        if not nas.ready:
            pytest.skip("the stalling file system could not be mounted: " + nas.proc.stderr.read()[-500:])
        local = tmp_path / "local"
        local.mkdir()
        near = [f"n{i}.png" for i in range(NEAR_PICTURES)]
        for i, name in enumerate(near):
            (local / name).write_bytes(picture(100 + i))
        home = tmp_path / "home"
        data = home / "config" / "io.zorvadex.desktop"
        data.mkdir(parents=True)
        (data / "media-folders.json").write_text(json.dumps([
            {"key": "far-photos-0001", "name": "photos", "path": str(nas.mount / "photos")},
            {"key": "near-photos-0001", "name": "local", "path": str(local)}]))
        if far == "stalled":
            nas.stall()

        wrap, certs = as_the_dashboard(tmp_path)
        folders = [["far", "far-photos-0001", sorted(os.path.basename(rel) for rel in nas.files)],
                   ["near", "near-photos-0001", near]]
        limit = NEAR_LIMIT_MS if far == "stalled" else SLOW_LIMIT_MS
        dashboard = DashboardServer(certs, PAGE % {"folders": json.dumps(folders), "limit": limit})
        app = App(display, str(home), wrap=wrap)
        output = []
        for stream in (app.proc.stdout, app.proc.stderr):
            threading.Thread(target=drained, args=(stream, output), daemon=True).start()
        got = None
        for _ in range(int(90 + limit / 1000)):
            try:
                got = dashboard.reports.get(timeout=1)
                break
            except queue.Empty:
                if app.proc.poll() is not None:
                    break
        if got is None:
            pytest.fail("no report from the page; the program's output ends: " +
                        b"".join(output).decode(errors="replace")[-3000:])
        assert "error" not in got, got
        assert got["url"].startswith("https://127.0.0.1:"), got
        outcome = got["outcome"]
        if far == "stalled":
            near_seen = {name: outcome.get("near/" + name) for name in near}
            loaded = [name for name, seen in near_seen.items() if seen and seen[0] == "load"]
            assert len(loaded) == NEAR_PICTURES, \
                f"{len(loaded)}/{NEAR_PICTURES} local pictures loaded within 10 s: {near_seen}; the program's " \
                f"output ends: {b''.join(output).decode(errors='replace')[-3000:]}"
        else:
            # A slow server is no stalled one: every picture comes, none refused.
            failed = {id: seen for id, seen in outcome.items() if seen[0] != "load"}
            assert not failed and len(outcome) == FAR_PICTURES + NEAR_PICTURES, (failed, len(outcome))
    finally:
        nas.release()
        if app:
            app.kill()
        if dashboard:
            dashboard.close()
        nas.release()
        nas.close()
