#!/usr/bin/env bash
# Runs every benchmark binary of a bench build directory in turn.
set -euo pipefail
dir=${1:-build-bench}
status=0
# Debian builds its Google Benchmark library without NDEBUG, and each binary
# says so on start; our code is built as Release (-O3 -DNDEBUG).
echo "Note: \"***WARNING*** Library was built as DEBUG\" below is about Debian's build of the"
echo "Google Benchmark library, not about the SDK, which this build compiles as Release."
for b in "$dir"/bench/*_bench; do
  [ -x "$b" ] || continue
  echo "=== $(basename "$b")"
  "$b" --benchmark_counters_tabular=true || status=1
done
exit $status
