#!/usr/bin/env bash
# Builds the library with clang's thread-safety analysis as an error:
# every member that a lock guards (QZT_GUARDED_BY in the headers) must only
# be touched with that lock held.
#
# Usage: tests/thread_safety.sh BUILD
#   The analysis build goes to BUILD-thread-safety.  It uses libc++, whose
#   std::mutex and std::lock_guard carry the annotations (those of libstdc++
#   do not), and builds the library only.
set -euo pipefail

if [ $# -ne 1 ]; then
  echo "usage: $0 BUILD" >&2
  exit 2
fi
cd "$(dirname "$0")/.."
dir="$1-thread-safety"
jobs="${JOBS:-$(nproc 2>/dev/null || echo 2)}"
flags="-stdlib=libc++ -D_LIBCPP_ENABLE_THREAD_SAFETY_ANNOTATIONS -DQZT_THREAD_SAFETY_ANALYSIS"
flags="$flags -Wthread-safety -Werror=thread-safety"

echo "== thread-safety analysis (clang): $dir"
cmake -S . -B "$dir" -DCMAKE_CXX_COMPILER=clang++ -DCMAKE_CXX_FLAGS="$flags" \
  -DCMAKE_SHARED_LINKER_FLAGS="-stdlib=libc++" -DQZT_WERROR=ON \
  -DQZT_BUILD_TESTS=OFF -DQZT_BUILD_TOOLS=OFF -DQZT_BUILD_BENCH=OFF -DQZT_BUILD_FUZZ=OFF \
  >/dev/null
cmake --build "$dir" -j "$jobs" --target qztsdk
echo "== thread-safety analysis: passed"
