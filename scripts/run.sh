#!/usr/bin/env bash
# Installs what is missing, builds into build/ (no sanitizers) and starts the program,
# under a virtual X server when there is no display.
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/deps.sh run
cmake -S . -B build -G Ninja -DZX_SANITIZE=OFF -DCMAKE_BUILD_TYPE=RelWithDebInfo
cmake --build build -j "$(nproc)" --target zorvadex-desktop

if [ -z "${DISPLAY:-}" ]; then
  echo "No display: starting Zorvadex Desktop on a virtual X server (xvfb-run)." >&2
  exec xvfb-run -a -s "-screen 0 1920x1080x24" build/app/zorvadex-desktop "$@"
fi
exec build/app/zorvadex-desktop "$@"
