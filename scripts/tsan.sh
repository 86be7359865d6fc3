#!/usr/bin/env bash
# Builds the libraries with the unit and integration tests under ThreadSanitizer (clang
# 16) into build-tsan/ and runs the unit, integration and integration_net entries through
# ctest (the integration ones under tests/fixtures/harness.py, as in build/).
# Usage: scripts/tsan.sh [ctest arguments...]   e.g. scripts/tsan.sh -R '^unit$'
#        scripts/tsan.sh --build-only             (builds, runs nothing)
# Exits 1 when a test failed or ThreadSanitizer reported anything; each entry's output is
# kept in build-tsan/logs/.
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/deps.sh tsan
build=build-tsan
# ThreadSanitizer needs some optimisation to stay fast enough for the tests' peers.
cmake -S . -B "$build" -G Ninja -DZX_TSAN=ON -DCMAKE_CXX_COMPILER=clang++-16 -DCMAKE_BUILD_TYPE=Debug \
  -DCMAKE_CXX_FLAGS_DEBUG="-O1 -g1" >/dev/null
# One instrumented compile of a coroutine-heavy file takes up to about 3 GiB.
mem_gib=$(awk '/MemTotal/ {print int($2 / 1048576)}' /proc/meminfo)
jobs=${ZX_TSAN_JOBS:-$(( mem_gib / 3 ))}
[ "$jobs" -ge 1 ] || jobs=1
[ "$jobs" -le "$(nproc)" ] || jobs=$(nproc)
cmake --build "$build" -j "$jobs"
if [ "${1:-}" = --build-only ]; then exit 0; fi

# Every report counts: the first one ends the program (exit 66), and the logs are
# searched as well in case a report came from a process whose status got lost.
# clang 16's runtime looks only for its own symbolizer by name.
# tests/tsan.supp holds only reports inside Boost shown to be benign, each with its reason.
# The runtime splits its options at spaces, commas and colons: the checkout's path is
# quoted, in whichever quote it does not hold itself.
supp="$PWD/tests/tsan.supp"
case "$supp" in *\'*) supp="\"$supp\"" ;; *) supp="'$supp'" ;; esac
export TSAN_OPTIONS="${TSAN_OPTIONS:-halt_on_error=1 second_deadlock_stack=1 history_size=4} external_symbolizer_path=/usr/lib/llvm-16/bin/llvm-symbolizer suppressions=$supp"
mkdir -p "$build/logs"
log="$build/logs/ctest.log"
status=0
ctest --test-dir "$build" --output-on-failure --timeout 900 -R '^(unit|integration|integration_net)$' "$@" \
  2>&1 | tee "$log" || status=1
if grep -q 'WARNING: ThreadSanitizer\|ERROR: ThreadSanitizer' "$build"/Testing/Temporary/LastTest.log "$log" 2>/dev/null; then
  echo "tsan: ThreadSanitizer reported (see $build/Testing/Temporary/LastTest.log)" >&2
  status=1
fi
if [ "$status" -ne 0 ]; then
  echo "tsan: FAILED" >&2
  exit 1
fi
echo "tsan: unit and integration passed with no report"
