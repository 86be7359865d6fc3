#!/usr/bin/env bash
# Installs what is missing, builds into build/ (no sanitizers) and starts the program.
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/deps.sh run
cmake -S . -B build -G Ninja -DZX_SANITIZE=OFF -DCMAKE_BUILD_TYPE=RelWithDebInfo
cmake --build build -j "$(nproc)"

if [ -x build/app/zorvadex-desktop ]; then
  if [ -z "${DISPLAY:-}" ] && command -v xvfb-run >/dev/null; then
    exec xvfb-run -a build/app/zorvadex-desktop "$@"
  fi
  exec build/app/zorvadex-desktop "$@"
fi
echo "Built the device library and the bridge's adb server starter (build/)."
echo "The desktop application does not exist yet, so there is nothing to start."
echo "Try the device benchmark instead: bench/run.sh device"
