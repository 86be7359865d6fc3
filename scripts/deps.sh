#!/usr/bin/env bash
# Installs the Debian packages the project needs, skipping those already present.
# Usage: scripts/deps.sh build|test|run|fuzz|tsan
set -euo pipefail

build_pkgs=(g++ cmake ninja-build pkg-config ccache
  libboost1.81-dev libboost-json1.81-dev libboost-url1.81-dev
  libssl-dev libcurl4-openssl-dev libsodium-dev
  libgtest-dev libgmock-dev
  libwebkit2gtk-4.1-dev libgtk-3-dev)
# The window decodes H.264 (WebCodecs, media elements) through GStreamer's libav plug-in.
run_pkgs=(adb iproute2 util-linux xvfb xauth xdg-utils
  gstreamer1.0-libav gstreamer1.0-plugins-base gstreamer1.0-plugins-good)
test_pkgs=(python3 python3-pytest python3-websockets openssl x11-utils ffmpeg
  minisign curl icoutils mingw-w64 nginx-light chromium desktop-file-utils
  nmap  # the reference scanner of the LAN scan tests and benchmark
  fuse3 python3-fusepy)  # a shared folder on a file system that stalls, in the media tests
# The fuzz targets build with clang and libFuzzer, against the libraries without windows.
fuzz_pkgs=(clang-16 libclang-rt-16-dev cmake ninja-build
  libboost1.81-dev libboost-json1.81-dev libboost-url1.81-dev libssl-dev libcurl4-openssl-dev libsodium-dev)
# The ThreadSanitizer build: clang 16, and its symbolizer for readable reports.
tsan_pkgs=(clang-16 libclang-rt-16-dev llvm-16)

case "${1:-build}" in
  build) wanted=("${build_pkgs[@]}") ;;
  run) wanted=("${build_pkgs[@]}" "${run_pkgs[@]}") ;;
  test) wanted=("${build_pkgs[@]}" "${run_pkgs[@]}" "${test_pkgs[@]}") ;;
  fuzz) wanted=("${fuzz_pkgs[@]}") ;;
  tsan) wanted=("${build_pkgs[@]}" "${run_pkgs[@]}" "${test_pkgs[@]}" "${tsan_pkgs[@]}") ;;
  *) echo "usage: $0 build|test|run|fuzz|tsan" >&2; exit 2 ;;
esac

missing=()
for p in "${wanted[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
[ ${#missing[@]} -eq 0 ] && exit 0

echo "installing: ${missing[*]}"
sudo=""
[ "$(id -u)" -eq 0 ] || sudo="sudo"
export DEBIAN_FRONTEND=noninteractive
$sudo apt-get update -q
$sudo apt-get install -y -q --no-install-recommends "${missing[@]}"
