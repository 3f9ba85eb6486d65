#!/usr/bin/env bash
# Builds everything and runs the tests twice: a plain build, then a build under
# AddressSanitizer and UndefinedBehaviorSanitizer (halting on the first error); then the threaded
# tests under ThreadSanitizer, and every fuzz target for a bounded time.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/deps.sh
JOBS=${JOBS:-$(nproc)}
# Compiler cache: a run on a machine that built the same sources before (an earlier run, a
# developer's tree) compiles only what changed. Paths are taken relative to the checkout, so
# another clone's objects serve too.
LAUNCH=()
if command -v ccache >/dev/null 2>&1; then
  LAUNCH=(-DCMAKE_C_COMPILER_LAUNCHER=ccache -DCMAKE_CXX_COMPILER_LAUNCHER=ccache)
  export CCACHE_BASEDIR="$PWD" CCACHE_NOHASHDIR=1
fi
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}

run() {  # name, extra cmake args...
  local name=$1; shift
  echo "=== build: $name ==="
  cmake -S . -B "build/$name" -G Ninja "${LAUNCH[@]}" -DKESTRIO_WERROR=ON "$@" >/dev/null
  cmake --build "build/$name" -j "$JOBS"
  echo "=== tests: $name ==="
  (cd "build/$name" && ctest -j "$JOBS" --output-on-failure --timeout 300)
}

run plain -DCMAKE_BUILD_TYPE=RelWithDebInfo

# Every test program of the plain tree once more, whole in one process and in a shuffled order,
# several programs at a time (the largest first): a test that relies on what another left behind,
# or leaves something behind for the next, fails here. The order is fixed, so that a run is
# repeatable and a failure is the change's; TEST_SEED=<seed> tries another order.
SEED=${TEST_SEED:-12345}
echo "=== tests: plain, shuffled (seed $SEED) ==="
SHUFFLE_LOGS=$(mktemp -d)
if ! (cd build/plain/tests &&
      find . -maxdepth 1 -type f -executable -name 't_*' ! -name '*.*' -printf '%s %f\n' | sort -rn | cut -d' ' -f2 |
      xargs -P "$JOBS" -I{} sh -c './{} --gtest_shuffle --gtest_random_seed='"$SEED"' --gtest_brief=1 \
          >"$0/{}.log" 2>&1 || { echo "{} failed (seed '"$SEED"'):"; cat "$0/{}.log"; exit 1; }' "$SHUFFLE_LOGS"); then
  rm -rf "$SHUFFLE_LOGS"
  exit 1
fi
rm -rf "$SHUFFLE_LOGS"

# The other build types a user may pick, deliverables only (no tests: the plain tree has them),
# warning-free; then the Release tree installed into a temporary prefix, and a tiny host
# compiled against the installed public header and run against the installed library.
DELIVERABLES=(Kestrio p_qrnxt silent_launcher bat_wrapper p_qrnag p_qrnat p_qrnatw stop_cm qrncli)
for type in Release Debug MinSizeRel; do
  echo "=== build: ${type,,} (deliverables) ==="
  cmake -S . -B "build/${type,,}" -G Ninja "${LAUNCH[@]}" -DKESTRIO_WERROR=ON -DCMAKE_BUILD_TYPE="$type" \
    -DKESTRIO_TESTS=OFF -DKESTRIO_BENCH=OFF >/dev/null
  cmake --build "build/${type,,}" -j "$JOBS" --target "${DELIVERABLES[@]}"
done
echo "=== install: release ==="
PREFIX=$(mktemp -d)
trap 'rm -rf "$PREFIX"' EXIT
cmake --install build/release --prefix "$PREFIX" >/dev/null
(cd "$PREFIX" && find . \( -type f -o -type l \) | sort)
for f in lib/libKestrio.so lib/Kestrio.so include/kestrio/ulvapi.h bin/p_qrnxt bin/silent_launcher bin/bat_wrapper \
         bin/p_qrnag bin/p_qrnat bin/p_qrnatw bin/stop_cm bin/qrncli \
         share/doc/Kestrio/examples/agent/prepare.sh share/doc/Kestrio/examples/host/tiny_host.c; do
  [ -e "$PREFIX/$f" ] || { echo "install: $f is missing"; exit 1; }
done
echo "=== tiny host against the installed header; the installed example made ready ==="
cc -std=c11 -Wall -Wextra -Werror -I"$PREFIX/include" "$PREFIX/share/doc/Kestrio/examples/host/tiny_host.c" \
  -o "$PREFIX/tiny_host" -ldl
c++ -std=c++20 -Wall -Wextra -Werror -fsyntax-only -x c++ -I"$PREFIX/include" - <<<'#include <kestrio/ulvapi.h>'
# Every call the header declares is in the installed library: a missing one fails this link.
CALLS=$(cc -E -P -I"$PREFIX/include" - <<<'#include <kestrio/ulvapi.h>' |
        grep -oE '\b(ULVAPI_[A-Za-z0-9_]+|Kestrio_version)\(' | tr -d '(' | sort -u)
{ echo '#include <kestrio/ulvapi.h>'; echo 'int main(void) {'; echo '    const void* calls[] = {'
  for c in $CALLS; do echo "        (const void*)$c,"; done
  echo '    };'; echo '    return calls[0] == 0;'; echo '}'; } > "$PREFIX/calls.c"
cc -std=c11 -Wall -Wextra -Werror -I"$PREFIX/include" "$PREFIX/calls.c" -o "$PREFIX/calls" -L"$PREFIX/lib" -lKestrio
echo "the header's $(wc -w <<<"$CALLS") calls are all in the installed library"
# prepare.sh without options takes the programs of the prefix it was installed under. The tiny host
# runs against the container double in t_e2e (TinyHostTest).
cp -r "$PREFIX/share/doc/Kestrio/examples/agent" "$PREFIX/agent"
"$PREFIX/agent/prepare.sh"
for f in EXE/P_QRNAT.EXE EXE/P_QRNATW.EXE EXE/stop_cm.exe cm/SAP/exe/Kestrio.so; do
  [ -x "$PREFIX/agent/$f" ] || { echo "prepare.sh: $f is missing"; exit 1; }
done
run sanitize -DCMAKE_BUILD_TYPE=Debug -DKESTRIO_SANITIZE=ON -DKESTRIO_BENCH=OFF

# ThreadSanitizer: a third build holding only the test programs with tests labelled "threaded",
# and only those tests run (halting on the first race).
echo "=== build: tsan ==="
cmake -S . -B build/tsan -G Ninja "${LAUNCH[@]}" -DKESTRIO_WERROR=ON -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKESTRIO_TSAN=ON -DKESTRIO_BENCH=OFF >/dev/null
cmake --build build/tsan -j "$JOBS" --target threaded_tests
echo "=== tests: tsan ==="
(cd build/tsan && TSAN_OPTIONS=${TSAN_OPTIONS:-halt_on_error=1:second_deadlock_stack=1} \
  ctest -j "$JOBS" -L threaded --output-on-failure --timeout 300)

# ---- Fuzzing: every reader of outside input from its seed corpus, one target per two cores (at
# least two at a time; scripts/fuzz.sh; longer runs: see the README). Each target gets 15 seconds on an 8-core
# machine and proportionally less on a smaller one (at least 1 second: 3 on two cores, where the
# builds above already take most of the time), and stops after 200,000 runs. FUZZ_SECONDS sets
# the time per target instead.
FUZZ_EACH=${FUZZ_SECONDS:-$(( JOBS >= 8 ? 15 : (JOBS * 15 / 8 > 0 ? JOBS * 15 / 8 : 1) ))}
echo "=== fuzz (${FUZZ_EACH} s per target) ==="
FUZZ_RUNS=200000 BUILD_JOBS="$JOBS" bash scripts/fuzz.sh "$FUZZ_EACH" $(( JOBS / 2 > 2 ? JOBS / 2 : 2 ))
