#!/usr/bin/env bash
# Builds the libFuzzer targets (tests/fuzz/<name>.cpp) with clang 16 into build-fuzz/
# and runs one of them, or all, for SECONDS each. Each run starts from a scratch copy of
# the target's seed corpus (tests/fuzz/corpus/<name>/) under build-fuzz/corpus/, which
# keeps what earlier runs found; inputs that break a target land in build-fuzz/crashes/.
# Usage: scripts/fuzz.sh [NAME|all] [SECONDS]   (defaults: all, 10)
#        scripts/fuzz.sh --build-only             (builds every target, runs none)
# Exits 1 when any target failed or ran no input, naming the target and its crash input.
# Targets run side by side, half as many as there are cores and at least two
# (ZX_FUZZ_PARALLEL sets it).
set -euo pipefail
cd "$(dirname "$0")/.."

usage() { echo "usage: $0 [NAME|all] [SECONDS] | --build-only" >&2; exit 2; }
build_only=0
if [ "${1:-}" = --build-only ]; then build_only=1; shift; fi
name="${1:-all}"
seconds="${2:-10}"
[[ "$seconds" =~ ^[1-9][0-9]*$ ]] || usage

all_targets=()
for source in tests/fuzz/*.cpp; do all_targets+=("$(basename "$source" .cpp)"); done
if [ "$name" = all ]; then
  targets=("${all_targets[@]}")
elif [ -f "tests/fuzz/$name.cpp" ]; then
  targets=("$name")
else
  echo "no fuzz target '$name'; targets: ${all_targets[*]}" >&2
  exit 2
fi

scripts/deps.sh fuzz
build=build-fuzz
cmake -S . -B "$build" -G Ninja -DZX_FUZZ=ON -DCMAKE_CXX_COMPILER=clang++-16 -DCMAKE_BUILD_TYPE=Debug \
  -DCMAKE_CXX_FLAGS_DEBUG="-O1 -g1" >/dev/null
# One sanitized compile of a coroutine-heavy file takes up to about 3 GiB.
mem_gib=$(awk '/MemTotal/ {print int($2 / 1048576)}' /proc/meminfo)
jobs=${ZX_FUZZ_JOBS:-$(( mem_gib / 3 ))}
[ "$jobs" -ge 1 ] || jobs=1
[ "$jobs" -le "$(nproc)" ] || jobs=$(nproc)
cmake --build "$build" -j "$jobs" --target "${targets[@]/#/fuzz_}"
[ "$build_only" -eq 0 ] || exit 0

export ASAN_OPTIONS="${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1}"
export UBSAN_OPTIONS="${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}"
# Runs one target for SECONDS; its verdict goes to build-fuzz/logs/<target>.result.
run_target() {
  local target=$1 corpus="$build/corpus/$1" crashes="$build/crashes/$1" log="$build/logs/$1.log"
  local result="$build/logs/$1.result" status=0 runs input
  mkdir -p "$corpus" "$crashes" "$(dirname "$log")"
  [ -d "tests/fuzz/corpus/$target" ] && cp -r "tests/fuzz/corpus/$target/." "$corpus/"
  # libFuzzer stops itself after SECONDS; the outer limit only catches a hung process.
  timeout --kill-after=10 $(( seconds + 120 )) "$build/fuzz/$target" "$corpus" \
    -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 \
    -artifact_prefix="$crashes/" -print_final_stats=1 >"$log" 2>&1 || status=$?
  runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -n 1)
  # A target that ran no input at all tested nothing: that is a failure too.
  if [ "$status" -eq 0 ] && [ "${runs:-0}" -ge 1 ] 2>/dev/null; then
    echo "fuzz $target: ok, $runs inputs in ${seconds} s" >"$result"
  elif [ "$status" -eq 0 ]; then
    echo "fuzz $target: FAILED, it ran no input (executed units: ${runs:-none reported}); log: $log" >"$result"
  else
    input=$(sed -n 's/.*Test unit written to \(.*\)$/\1/p' "$log" | tail -n 1)
    { echo "fuzz $target: FAILED (exit $status) after ${runs:-?} inputs; input: ${input:-none written}; log: $log"
      grep -a -m 5 -E 'property violated|ERROR: |runtime error|^  [^ ]' "$log" || true
    } >"$result"
  fi
}

# Each target is one single-threaded process: run half as many at a time as there are
# cores, so the targets share the machine without starving each other, and at least two
# (on two cores nothing else runs beside them).
parallel=${ZX_FUZZ_PARALLEL:-$(( $(nproc) / 2 ))}
[ "$parallel" -ge 2 ] || parallel=2
mkdir -p "$build/logs"
running=0
for target in "${targets[@]}"; do
  rm -f "$build/logs/$target.result"
  if [ "$running" -ge "$parallel" ]; then
    wait -n || true
    running=$(( running - 1 ))
  fi
  run_target "$target" &
  running=$(( running + 1 ))
done
wait
failed=()
for target in "${targets[@]}"; do
  result="$build/logs/$target.result"
  if [ -f "$result" ] && head -n 1 "$result" | grep -q ': ok,'; then
    cat "$result"
  else
    [ -f "$result" ] && cat "$result" >&2 || echo "fuzz $target: FAILED (no result)" >&2
    failed+=("$target")
  fi
done

if [ ${#failed[@]} -gt 0 ]; then
  echo "fuzz: ${#failed[@]} of ${#targets[@]} targets FAILED: ${failed[*]}" >&2
  exit 1
fi
echo "fuzz: all ${#targets[@]} targets passed, ${seconds} s each"
