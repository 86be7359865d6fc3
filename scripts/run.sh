#!/usr/bin/env bash
# Installs what is missing, builds into build-run/ (optimised, no sanitizers; tests
# build into build/ with sanitizers, so switching between the two rebuilds nothing) and
# starts the program, under a virtual X server when there is no display. It also puts
# the program's .desktop file and icon in ~/.local/share (scripts/install_desktop_entry.sh).
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/deps.sh run
cmake -S . -B build-run -G Ninja -DZX_SANITIZE=OFF -DZX_BUILD_TESTS=OFF -DCMAKE_BUILD_TYPE=RelWithDebInfo
cmake --build build-run -j "$(nproc)" --target zorvadex-desktop
# The desktop's application list gets the program, with its icon.
scripts/install_desktop_entry.sh build-run/app/zorvadex-desktop

if [ -z "${DISPLAY:-}" ]; then
  echo "No display: starting Zorvadex Desktop on a virtual X server (xvfb-run)." >&2
  exec xvfb-run -a -s "-screen 0 1920x1080x24" build-run/app/zorvadex-desktop "$@"
fi
exec build-run/app/zorvadex-desktop "$@"
