#!/usr/bin/env bash
# Runs the test suite again under the sanitizers:
#   BUILD-asan  AddressSanitizer + UndefinedBehaviorSanitizer, the whole suite;
#   BUILD-tsan  ThreadSanitizer, the concurrency tests only.
#
# Usage: tests/sanitize.sh BUILD [asan|tsan]...
#   BUILD is the name of the ordinary build folder (e.g. "build"); the
#   sanitizer builds go to BUILD-asan and BUILD-tsan next to it.  With no
#   further argument both runs are made.
#
# Concurrency tests are selected by name: every test whose ctest name (the
# gtest "Suite.Case", possibly with a parameter suffix) contains
# "Concurrency" or "Thread" runs under ThreadSanitizer.  Name new
# multi-threaded tests accordingly (e.g. a suite "RegistryConcurrency").
#
# Environment:
#   JOBS                 parallel build and test jobs (default: nproc)
#   QZT_TSAN_REGEX       ctest -R regex of the ThreadSanitizer run
#   QZT_LOAD_SECONDS     length of the load test's run (the load test reads
#                        it; this script sets 20 under ASan, 10 under TSan
#                        unless it is set already)
#   QZT_SANITIZE_TOOLS   ON/OFF: build tools/ (the simulator) too (default ON)
set -euo pipefail

if [ $# -lt 1 ]; then
  echo "usage: $0 BUILD [asan|tsan]..." >&2
  exit 2
fi
cd "$(dirname "$0")/.."
build="$1"
shift
runs=("$@")
[ ${#runs[@]} -gt 0 ] || runs=(asan tsan)

jobs="${JOBS:-$(nproc 2>/dev/null || echo 2)}"
# Most test cases sleep on sockets; twice as many ctest jobs as cores keeps
# both cores busy without starving the timing-bound cases.
test_jobs=$((jobs * 2))
tsan_regex="${QZT_TSAN_REGEX:-Concurrency|Thread}"
tools="${QZT_SANITIZE_TOOLS:-ON}"

configure_and_build() {  # dir sanitizers
  local dir="$1" sanitizers="$2"
  cmake -S . -B "$dir" -DQZT_SANITIZE="$sanitizers" -DQZT_BUILD_TESTS=ON \
    -DQZT_BUILD_TOOLS="$tools" -DQZT_BUILD_BENCH=OFF -DQZT_BUILD_FUZZ=OFF \
    -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
  cmake --build "$dir" -j "$jobs"
}

# Options shared by both runs: stop at the first report, with a stack.
export UBSAN_OPTIONS="halt_on_error=1:print_stacktrace=1:report_error_type=1"

run_asan() {
  local dir="${build}-asan"
  echo "== AddressSanitizer + UndefinedBehaviorSanitizer: $dir"
  export ASAN_OPTIONS="detect_leaks=1:halt_on_error=1:print_stacktrace=1:abort_on_error=0:strict_string_checks=1:detect_stack_use_after_return=1:check_initialization_order=1:strict_init_order=1"
  export LSAN_OPTIONS="print_suppressions=0"
  export QZT_LOAD_SECONDS="${QZT_LOAD_SECONDS_ASAN:-${QZT_LOAD_SECONDS:-20}}"
  local start=$SECONDS
  configure_and_build "$dir" "address,undefined"
  (cd "$dir" && ctest --output-on-failure -j "$test_jobs" --timeout 300)
  echo "== asan: passed in $((SECONDS - start)) s"
}

run_tsan() {
  local dir="${build}-tsan"
  echo "== ThreadSanitizer: $dir (tests matching '$tsan_regex')"
  export TSAN_OPTIONS="halt_on_error=1:second_deadlock_stack=1:history_size=4"
  export QZT_LOAD_SECONDS="${QZT_LOAD_SECONDS_TSAN:-${QZT_LOAD_SECONDS:-10}}"
  local start=$SECONDS
  configure_and_build "$dir" "thread"
  local count
  count=$(cd "$dir" && ctest -N -R "$tsan_regex" | sed -n 's/^Total Tests: //p')
  if [ "${count:-0}" -eq 0 ]; then
    echo "== tsan: no test matches '$tsan_regex'; nothing to run"
    return 0
  fi
  (cd "$dir" && ctest --output-on-failure -j "$test_jobs" --timeout 300 -R "$tsan_regex")
  echo "== tsan: $count tests passed in $((SECONDS - start)) s"
}

for r in "${runs[@]}"; do
  case "$r" in
    asan) run_asan ;;
    tsan) run_tsan ;;
    *) echo "unknown run '$r' (asan or tsan)" >&2; exit 2 ;;
  esac
done
