#!/usr/bin/env bash
# Builds the fuzz targets with clang and runs each for a bounded time.
#
# Usage: fuzz/run.sh BUILD_DIR [--smoke] [TARGET...]
#   --smoke   about 20 s per target (CI); otherwise FUZZ_SECONDS (default 180)
#   TARGET    run only these targets (default: every target that was built)
#
# Environment: FUZZ_SECONDS (seconds per target), JOBS (targets run side by
# side, default nproc), QZT_FUZZ_SLOW_MS / QZT_FUZZ_SLOW_ABORT (time budget of
# one fee calculation, see support/fee_input.h).
#
# Seeds come from fuzz/corpus/<target>/ (kept in the repository, never
# written); inputs found during a run go to BUILD_DIR/fuzz-corpus/<target>/,
# crash reproducers to BUILD_DIR/fuzz-artifacts/<target>/, each target's log
# to BUILD_DIR/fuzz-logs/<target>.log.  Exit status 1 when a target crashed,
# leaked or timed out.
set -euo pipefail

if [ $# -lt 1 ]; then
  echo "usage: $0 BUILD_DIR [--smoke] [TARGET...]" >&2
  exit 2
fi
root="$(cd "$(dirname "$0")/.." && pwd)"
build="$1"
shift
case "$build" in /*) ;; *) build="$root/$build" ;; esac
seconds="${FUZZ_SECONDS:-180}"
targets=()
for arg in "$@"; do
  case "$arg" in
    --smoke) seconds="${FUZZ_SECONDS:-20}" ;;
    *) targets+=("$arg") ;;
  esac
done
jobs="${JOBS:-$(nproc 2>/dev/null || echo 2)}"

if ! command -v clang++ >/dev/null; then
  echo "fuzz: clang++ not found" >&2
  exit 1
fi
CC=clang CXX=clang++ cmake -S "$root" -B "$build" -DQZT_BUILD_FUZZ=ON -DQZT_BUILD_TESTS=OFF \
  -DQZT_BUILD_TOOLS=OFF -DQZT_BUILD_BENCH=OFF -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$build" --target qzt_fuzz -j "$jobs"

if [ ${#targets[@]} -eq 0 ]; then
  for exe in "$build"/fuzz/fuzz_*; do
    [ -x "$exe" ] && [ -f "$exe" ] && targets+=("$(basename "$exe")")
  done
fi
mkdir -p "$build/fuzz-corpus" "$build/fuzz-artifacts" "$build/fuzz-logs"

run_one() {  # target
  local t="$1"
  local corpus="$build/fuzz-corpus/$t" artifacts="$build/fuzz-artifacts/$t/"
  local seeds="$root/fuzz/corpus/$t" log="$build/fuzz-logs/$t.log"
  mkdir -p "$corpus" "$artifacts"
  local dirs=("$corpus")
  [ -d "$seeds" ] && dirs+=("$seeds")
  local rc=0
  ASAN_OPTIONS="detect_leaks=1:halt_on_error=1:print_stacktrace=1" \
  UBSAN_OPTIONS="halt_on_error=1:print_stacktrace=1" \
    "$build/fuzz/$t" -max_total_time="$seconds" -timeout=2 -rss_limit_mb=2048 -max_len=8192 \
    -use_value_profile=1 -print_final_stats=1 -artifact_prefix="$artifacts" "${dirs[@]}" \
    >"$log" 2>&1 || rc=$?
  echo "$rc" >"$log.rc"
}

echo "== fuzzing ${#targets[@]} targets for $seconds s each, $jobs at a time"
running=0
for t in "${targets[@]}"; do
  if [ ! -x "$build/fuzz/$t" ]; then
    echo "fuzz: no target $t" >&2
    exit 2
  fi
  run_one "$t" &
  running=$((running + 1))
  if [ "$running" -ge "$jobs" ]; then
    wait -n || true
    running=$((running - 1))
  fi
done
wait || true

failed=0
printf '%-20s %12s %8s %8s %6s %s\n' target execs exec/s corpus slow result
for t in "${targets[@]}"; do
  log="$build/fuzz-logs/$t.log"
  rc=$(cat "$log.rc" 2>/dev/null || echo 1)
  execs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -1)
  rate=$(sed -n 's/^stat::average_exec_per_sec: *//p' "$log" | tail -1)
  corpus=$(find "$build/fuzz-corpus/$t" "$root/fuzz/corpus/$t" -type f 2>/dev/null | wc -l)
  slow=$(grep -c '^SLOW INPUT' "$log" || true)
  crashes=$(find "$build/fuzz-artifacts/$t" -type f 2>/dev/null | wc -l)
  result=ok
  if [ "$rc" != 0 ] || [ "$crashes" -gt 0 ]; then
    result="FAILED (exit $rc, $crashes artifacts in $build/fuzz-artifacts/$t)"
    failed=1
  fi
  printf '%-20s %12s %8s %8s %6s %s\n' "$t" "${execs:-?}" "${rate:-?}" "$corpus" "$slow" "$result"
done
if [ "$failed" -ne 0 ]; then
  echo "== fuzz: failures; see $build/fuzz-logs/ (the reports start with '==' or 'check failed')"
  exit 1
fi
echo "== fuzz: no failures"
