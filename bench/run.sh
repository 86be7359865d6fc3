#!/usr/bin/env bash
# The one entry point for the project's benchmarks: bench/run.sh NAME [ARGS...]
# Builds (optimised, no sanitizers) into build-bench/ and runs benchmark NAME, which
# measures our program and its anchor side by side and prints their ratio last.
set -euo pipefail
cd "$(dirname "$0")/.."

name="${1:-}"
[ -n "$name" ] || { echo "usage: bench/run.sh NAME   (NAME: device, hub, invoke, fanout, viewers, forward, media, scan, push)" >&2; exit 2; }
shift

scripts/deps.sh test
cmake -S . -B build-bench -G Ninja -DZX_SANITIZE=OFF -DZX_BUILD_TESTS=OFF -DCMAKE_BUILD_TYPE=Release >/dev/null
if [ "$name" = media ]; then
  # Our media server against nginx, both on loopback, driven by curl.
  cmake --build build-bench -j "$(nproc)" --target media_serve
  exec /usr/bin/python3 bench/bench_media.py build-bench "$@"
fi
cmake --build build-bench -j "$(nproc)" --target "bench_$name"

case "$name" in
  device|hub|fanout|viewers|forward|scan|push)
    # Fake phones behind the real adb server, in a private network namespace; the hub
    # benchmark also starts its own hub peer on loopback. push: our file push vs adb push.
    exec /usr/bin/python3 tests/fixtures/harness.py run -- "build-bench/bench/bench_$name" "$@" ;;
  invoke)
    # The real window on a virtual X server, inside a private network namespace.
    exec /usr/bin/python3 tests/fixtures/harness.py run -- \
      xvfb-run -a -s "-screen 0 1920x1080x24" "build-bench/bench/bench_$name" "$@" ;;
  *)
    exec "build-bench/bench/bench_$name" "$@" ;;
esac
