"""The media file server on its own (build/bench/media_serve) over a folder made for the
test, and curl as its client."""

import json
import os
import subprocess

import pytest

ORIGIN = "https://app.zorvadex.io"


def build_dir():
    return os.environ.get("ZX_BUILD_DIR") or os.path.join(os.path.dirname(__file__), "..", "..", "build")


class MediaServer:
    def __init__(self, tmp, folders, tls=False, extra=()):
        self.data = os.path.join(tmp, "data")
        os.makedirs(self.data, exist_ok=True)
        args = [os.path.join(build_dir(), "bench", "media_serve"), self.data, "--origin", ORIGIN, *extra]
        if tls:
            args.append("--tls")
        self.proc = subprocess.Popen(args + list(folders), stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                     stderr=subprocess.PIPE, text=True)
        line = self.proc.stdout.readline()
        if not line:
            raise RuntimeError("media_serve: " + self.proc.stderr.read())
        info = json.loads(line)
        self.url = info["url"]
        self.keys = info["keys"]
        self.cert = info["cert"]
        self.port = int(self.url.split(":")[2].split("/")[0])
        self.token = self.url.rsplit("/", 1)[1]

    def file_url(self, rel, key=None):
        return f"{self.url}/{key or self.keys[0]}/{rel}"

    def close(self):
        self.proc.stdin.close()
        try:
            self.proc.wait(timeout=10)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait()


def curl(url, *args, cert=None, body_file=None, timeout=20):
    """(status, headers as a list of (lower-case name, value), body bytes)."""
    cmd = ["curl", "-sS", "--max-time", str(timeout), "--path-as-is", "-D", "-", "-o", body_file or "-", *args]
    if cert:
        cmd += ["--cacert", cert]
    out = subprocess.run(cmd + [url], capture_output=True, timeout=timeout + 5)
    raw = out.stdout
    head, _, body = raw.partition(b"\r\n\r\n")
    lines = head.decode("utf-8", "replace").split("\r\n")
    if not lines or not lines[0].startswith("HTTP/"):
        return None, [], raw
    status = int(lines[0].split(" ")[1])
    headers = []
    for line in lines[1:]:
        name, _, value = line.partition(":")
        headers.append((name.strip().lower(), value.strip()))
    return status, headers, body


def header(headers, name):
    values = [v for n, v in headers if n == name]
    return values[-1] if values else None


@pytest.fixture
def media_folder(tmp_path):
    """A shared folder with pictures, a video, and the traps: links, a FIFO, a folder named
    like a picture. Returns (folder, outside folder)."""
    share = tmp_path / "share"
    outside = tmp_path / "outside"
    (share / "sub").mkdir(parents=True)
    outside.mkdir()
    (share / "ten.jpg").write_bytes(b"0123456789")
    (share / "PHOTO.JPG").write_bytes(b"\xff\xd8" + os.urandom(5000))
    (share / "empty.png").write_bytes(b"")
    (share / "big.mp4").write_bytes(os.urandom(3 * 1024 * 1024 + 17))
    (share / "sub" / "a.jpg").write_bytes(b"sub picture")
    (share / "notes.txt").write_bytes(b"not media")
    (share / "x.jpg").mkdir()
    (outside / "secret.jpg").write_bytes(b"outside the share")
    (share / "out.jpg").symlink_to(outside / "secret.jpg")
    (share / "inside.jpg").symlink_to(share / "ten.jpg")
    os.mkfifo(share / "fifo.mp4")
    return share, outside
