#!/usr/bin/env python3
"""Media benchmark: our media server (media_serve) and nginx side by side on loopback,
serving the same folder, driven by the same client (curl, parallel transfers):
whole large files, random 1 MiB ranges, small images over 64 connections. Prints each
workload's throughput for both and, last, ratio=<ours / nginx> (the worst of the three).

Loopback transfers driven by curl swing by 10-15% from one round to the next, for both
servers alike, so a load runs in rounds, each a transfer by both, the first of the two
taking turns, and a load's ratio is the median of its rounds' ratios.

    bench/bench_media.py BUILD_DIR [--tls] [--rounds N]
"""

import argparse
import json
import os
import random
import shutil
import socket
import statistics
import subprocess
import sys
import tempfile
import time

LARGE_FILES, LARGE_SIZE = 4, 32 * 1024 * 1024
SMALL_FILES, SMALL_SIZE = 200, 24 * 1024
RANGE = 1024 * 1024


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def make_folder(root):
    share = os.path.join(root, "share")
    os.makedirs(share)
    for i in range(LARGE_FILES):
        with open(os.path.join(share, f"large{i}.mp4"), "wb") as f:
            f.write(os.urandom(LARGE_SIZE))
    for i in range(SMALL_FILES):
        with open(os.path.join(share, f"small{i}.jpg"), "wb") as f:
            f.write(os.urandom(SMALL_SIZE))
    return share


def start_ours(build, root, share, tls):
    data = os.path.join(root, "ours")
    os.makedirs(data)
    args = [os.path.join(build, "bench", "media_serve"), data, "--threads", "2"]
    if tls:
        args.append("--tls")
    proc = subprocess.Popen(args + [share], stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
    info = json.loads(proc.stdout.readline())
    return proc, f"{info['url']}/{info['keys'][0]}", info["cert"]


def start_nginx(root, share, tls):
    conf_dir = os.path.join(root, "nginx")
    os.makedirs(conf_dir)
    port = free_port()
    cert = key = None
    ssl = ""
    if tls:
        cert, key = os.path.join(conf_dir, "cert.pem"), os.path.join(conf_dir, "key.pem")
        subprocess.run(["openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes",
                        "-keyout", key, "-out", cert, "-days", "1", "-subj", "/CN=127.0.0.1",
                        "-addext", "subjectAltName=IP:127.0.0.1"], check=True, capture_output=True)
        ssl = f" ssl;\n    ssl_certificate {cert};\n    ssl_certificate_key {key};\n    ssl_protocols TLSv1.2 TLSv1.3"
    conf = os.path.join(conf_dir, "nginx.conf")
    with open(conf, "w") as f:
        f.write(f"""
worker_processes 2;
daemon off;
pid {conf_dir}/nginx.pid;
error_log {conf_dir}/error.log;
events {{ worker_connections 1024; }}
http {{
  access_log off;
  sendfile on;
  keepalive_timeout 0;
  client_body_temp_path {conf_dir}/body;
  proxy_temp_path {conf_dir}/proxy;
  fastcgi_temp_path {conf_dir}/fastcgi;
  uwsgi_temp_path {conf_dir}/uwsgi;
  scgi_temp_path {conf_dir}/scgi;
  types {{ image/jpeg jpg; video/mp4 mp4; }}
  server {{
    listen 127.0.0.1:{port}{ssl};
    location /m/ {{
      alias {share}/;
      add_header Cache-Control "private, max-age=60";
      add_header Vary Origin;
    }}
  }}
}}
""")
    proc = subprocess.Popen(["nginx", "-c", conf, "-p", conf_dir], stdin=subprocess.DEVNULL)
    for _ in range(100):
        try:
            socket.create_connection(("127.0.0.1", port), timeout=1).close()
            break
        except OSError:
            time.sleep(0.05)
    scheme = "https" if tls else "http"
    return proc, f"{scheme}://127.0.0.1:{port}/m", cert


def workloads(rng):
    large = [(f"large{i % LARGE_FILES}.mp4", None, LARGE_SIZE) for i in range(16)]
    ranges = []
    for _ in range(300):
        start = rng.randrange(0, LARGE_SIZE - RANGE)
        ranges.append((f"large{rng.randrange(LARGE_FILES)}.mp4", f"{start}-{start + RANGE - 1}", RANGE))
    small = [(f"small{rng.randrange(SMALL_FILES)}.jpg", None, SMALL_SIZE) for _ in range(2000)]
    return [("whole large files", large, 4), ("random 1 MiB ranges", ranges, 16), ("small images, 64 connections", small, 64)]


def run_curl(root, base, cert, requests, parallel):
    cfg = os.path.join(root, "curl.cfg")
    with open(cfg, "w") as f:
        for i, (rel, rng, _) in enumerate(requests):
            if i:
                f.write("next\n")
            f.write(f'url = "{base}/{rel}"\noutput = "/dev/null"\n')
            if rng:
                f.write(f'range = "{rng}"\n')
            if cert:
                f.write(f'cacert = "{cert}"\n')
    args = ["curl", "-sS", "--no-progress-meter", "--fail", "-Z", "--parallel-immediate", "--parallel-max", str(parallel), "-K", cfg]
    started = time.monotonic()
    out = subprocess.run(args, capture_output=True, text=True)
    elapsed = time.monotonic() - started
    if out.returncode != 0:
        sys.exit(f"curl failed against {base}: {out.stderr[:500]}")
    return sum(size for _, _, size in requests) / elapsed


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("build")
    parser.add_argument("--tls", action="store_true")
    parser.add_argument("--rounds", type=int, default=7)
    args = parser.parse_args()
    root = tempfile.mkdtemp(prefix="zx-bench-media-")
    # nginx's workers run as another user: they must be able to read the folder.
    os.chmod(root, 0o755)
    procs = []
    try:
        share = make_folder(root)
        ours, ours_base, ours_cert = start_ours(args.build, root, share, args.tls)
        procs.append(ours)
        nginx, nginx_base, nginx_cert = start_nginx(root, share, args.tls)
        procs.append(nginx)
        print(f"media: {'TLS' if args.tls else 'plain'} on loopback, {args.rounds} rounds, median MiB/s "
              "and the median of the rounds' ratios (lowest-highest)")
        rng = random.Random(7)
        ratios = []
        for name, requests, parallel in workloads(rng):
            ours_runs, nginx_runs, round_ratios = [], [], []
            for turn in range(args.rounds):
                first_nginx = turn % 2 == 0
                if first_nginx:
                    nginx_runs.append(run_curl(root, nginx_base, nginx_cert, requests, parallel))
                ours_runs.append(run_curl(root, ours_base, ours_cert, requests, parallel))
                if not first_nginx:
                    nginx_runs.append(run_curl(root, nginx_base, nginx_cert, requests, parallel))
                round_ratios.append(ours_runs[-1] / nginx_runs[-1])
            ratio = statistics.median(round_ratios)
            ratios.append(ratio)
            print(f"  {name:32s} ours {statistics.median(ours_runs) / 2**20:9.1f}   "
                  f"nginx {statistics.median(nginx_runs) / 2**20:9.1f}   ratio {ratio:.2f} "
                  f"({min(round_ratios):.2f}-{max(round_ratios):.2f})")
        print(f"ratio={min(ratios):.2f}")
    finally:
        for p in procs:
            if p is procs[0]:
                p.stdin.close()
            else:
                p.terminate()
            try:
                p.wait(timeout=10)
            except subprocess.TimeoutExpired:
                p.kill()
        shutil.rmtree(root, ignore_errors=True)


if __name__ == "__main__":
    main()
