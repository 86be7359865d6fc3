#!/usr/bin/env bash
# Installs what is missing, builds with AddressSanitizer and UndefinedBehaviorSanitizer
# into build/, and runs every test (unit, integration against the real adb server with
# fake phones, end-to-end) through ctest, then the unit and integration tests again under
# ThreadSanitizer (scripts/tsan.sh), then every fuzz target briefly. The ThreadSanitizer
# and fuzz builds run while ctest does. It ends with the cases that were skipped, and why
# (a missing kernel feature or tool, say), and the count of the cases ctest ran. A cold
# run (fresh clone, empty compiler cache) takes about 20 minutes on eight cores and 48 to
# 66 on two (CI allows 90), most of it compiling.
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/deps.sh test
# Light debug info keeps the coroutine-heavy files within memory and time when they
# compile in parallel; one compiler takes up to about 3 GiB here. -Og rather than -O1:
# most of a sanitizer compile is optimisation and code generation, and -Og takes a
# quarter to two fifths less of it (the heaviest files most) for code that runs about
# as fast, which counts most on a machine with two cores.
# build/ is the tests' own folder (scripts/run.sh builds into build-run/). ccache, when
# present, makes rebuilds of unchanged files free, in this clone and in any other clone
# on the machine (the top CMakeLists.txt sets it up).
cmake -S . -B build -G Ninja -DZX_SANITIZE=ON -DCMAKE_BUILD_TYPE=Debug -DCMAKE_CXX_FLAGS_DEBUG="-Og -g1"
mem_gib=$(awk '/MemTotal/ {print int($2 / 1048576)}' /proc/meminfo)
jobs=$(( mem_gib / 3 ))
[ "$jobs" -ge 1 ] || jobs=1
[ "$jobs" -le "$(nproc)" ] || jobs=$(nproc)
cmake --build build -j "$jobs"

# The tests mostly wait on their peers, so the clang builds for ThreadSanitizer and the
# fuzz targets run beside them, niced, on the cores the tests leave (their output goes
# to build/logs/side-builds.log): all but two of the build's jobs, and two at least, so
# that on a two-core machine no core idles while a test waits.
mkdir -p build/logs
side_jobs=$(( jobs > 4 ? jobs - 2 : 2 ))
( export ZX_TSAN_JOBS=$side_jobs ZX_FUZZ_JOBS=$side_jobs
  nice scripts/tsan.sh --build-only && nice scripts/fuzz.sh --build-only ) >build/logs/side-builds.log 2>&1 &
side=$!
trap 'kill "$side" 2>/dev/null || true' EXIT

export ASAN_OPTIONS="${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1}"
export UBSAN_OPTIONS="${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}"
# The entries are independent (each runs in its own network namespace): two at a time.
# Each leaves a report of its cases in build/logs/junit/ (tests/CMakeLists.txt), and
# ctest one of its entries: the summary at the end reads them.
rm -rf build/logs/junit build/logs/ctest-junit.xml
status=0
ctest --test-dir build --parallel 2 --output-on-failure --timeout 900 --output-junit logs/ctest-junit.xml "$@" \
  || status=$?
side_status=0
wait "$side" || side_status=$?
trap - EXIT
[ "$status" -eq 0 ] || exit "$status"
if [ "$side_status" -ne 0 ]; then
  tail -n 40 build/logs/side-builds.log >&2
  echo "test.sh: the ThreadSanitizer or fuzz build failed (build/logs/side-builds.log)" >&2
  exit 1
fi
# Unit, integration and integration_net under ThreadSanitizer, side by side as above
# (about 3 minutes).
scripts/tsan.sh --parallel 3
# About 10 s per target, half as many at once as there are cores; scripts/fuzz.sh NAME
# SECONDS runs one longer.
scripts/fuzz.sh all 10
# Last, so that a skipped case is seen in a green run: the skipped cases of the ctest run
# with their reasons, then "test.sh: N passed, N failed, N skipped" over its cases (the
# ThreadSanitizer run repeats the unit and integration cases; its verdict is above).
# A report it cannot read costs the summary, not the run's verdict.
/usr/bin/python3 scripts/test_summary.py build/logs/ctest-junit.xml build/logs/junit \
  || echo "test.sh: the reports could not be read; cases not counted" >&2
