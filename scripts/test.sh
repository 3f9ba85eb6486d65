#!/usr/bin/env bash
# Builds everything and runs the tests twice: a plain build, then a build under
# AddressSanitizer and UndefinedBehaviorSanitizer (halting on the first error); then runs every
# fuzz target for a bounded time.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/deps.sh
JOBS=$(nproc)
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}

run() {  # name, extra cmake args...
  local name=$1; shift
  echo "=== build: $name ==="
  cmake -S . -B "build/$name" -G Ninja "$@" >/dev/null
  cmake --build "build/$name" -j "$JOBS"
  echo "=== tests: $name ==="
  (cd "build/$name" && ctest -j "$JOBS" --output-on-failure --timeout 300)
}

run plain -DCMAKE_BUILD_TYPE=RelWithDebInfo
run sanitize -DCMAKE_BUILD_TYPE=Debug -DKESTRIO_SANITIZE=ON -DKESTRIO_BENCH=OFF

# ---- Fuzzing: every reader of outside input, each target for at most 15 seconds (or 200,000
# runs) from its seed corpus, two at a time (scripts/fuzz.sh; longer runs: see the README).
echo "=== fuzz ==="
FUZZ_RUNS=200000 BUILD_JOBS="$JOBS" bash scripts/fuzz.sh 15 2
