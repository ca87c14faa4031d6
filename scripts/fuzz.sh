#!/usr/bin/env bash
# Builds the libFuzzer targets (fuzz/) with clang in build/fuzz and runs each for a bounded time, keeping what
# each run learnt in build/fuzz/corpus/<target> (seeded from fuzz/seeds/<target> where that exists). Prints the
# executions and findings per target; exits non-zero when a target found a crash or a broken property (the input
# is saved as build/fuzz/findings/<target>/crash-*).
#
#   scripts/fuzz.sh [seconds per target, default 60] [target ...]
set -euo pipefail
cd "$(dirname "$0")/.."

seconds=${1:-60}
shift || true
targets=("$@")
[ ${#targets[@]} -gt 0 ] || targets=(entity_id yaml db_time tags_header export_target api_json json_stream task_list)
jobs=${NOLVO_JOBS:-2}
cxx=${NOLVO_FUZZ_CXX:-clang++-19}
command -v "$cxx" >/dev/null || bash scripts/setup.sh

export CCACHE_BASEDIR="$PWD" CCACHE_NOHASHDIR=true
cmake -S . -B build/fuzz -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_CXX_COMPILER="$cxx" -DNOLVO_FUZZ=ON \
  -DNOLVO_BUILD_TESTS=OFF -DNOLVO_BUILD_BENCH=OFF >/dev/null
cmake --build build/fuzz -j "$jobs" --target $(printf 'fuzz_%s ' "${targets[@]}")

export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
failed=0
summary=()
for t in "${targets[@]}"; do
  corpus=build/fuzz/corpus/$t findings=build/fuzz/findings/$t log=build/fuzz/$t.log
  mkdir -p "$corpus" "$findings"
  seeds=()
  [ -d "fuzz/seeds/$t" ] && seeds=("fuzz/seeds/$t")
  status=0
  build/fuzz/fuzz/fuzz_$t -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 -max_len=4096 \
    -artifact_prefix="$findings/" -print_final_stats=1 "$corpus" "${seeds[@]}" >"$log" 2>&1 || status=$?
  runs=$(grep -oE 'stat::number_of_executed_units: *[0-9]+' "$log" | grep -oE '[0-9]+$' || echo "?")
  found=$(find "$findings" -type f | wc -l)
  if [ "$status" -ne 0 ]; then
    failed=1
    summary+=("$t: $runs executions, FAILED (exit $status, $found saved inputs in $findings; see $log)")
  else
    summary+=("$t: $runs executions, $(find "$corpus" -type f | wc -l) corpus inputs, no findings")
  fi
done
printf '\n==== fuzzing, %s s per target\n' "$seconds"
printf '%s\n' "${summary[@]}"
exit $failed
