#!/usr/bin/env bash
# Builds everything and runs the tests: a Release build as a user's default configure makes it, with
# its tests (each alone, then each program whole in a shuffled order), the other build types a user
# may pick (warning-free; the Release one installed, the header's calls linked against it and its example made ready), a build under AddressSanitizer and UndefinedBehaviorSanitizer
# (halting on the first error) with every test, the threaded tests under ThreadSanitizer, and
# every fuzz target for a bounded time. Each stage ends with its wall and CPU time.
#
# What each tree catches (the compiler warns from what its optimiser sees, so every optimisation
# level a user may pick is compiled once, and none twice for nothing):
#   release     Release, -O3, what a default configure builds (deliverables, tests, benchmarks):
#               the tests; -O3's warnings everywhere a user who picks Release sees them; the
#               install. (The tests at -O3 rather than in a RelWithDebInfo tree of their own: one
#               compile of the tests fewer, about a sixth of a run's CPU time.)
#   relwithdebinfo  RelWithDebInfo, -O2, deliverables: -O2's warnings.
#   minsizerel  MinSizeRel, -Os, deliverables: -Os's warnings.
#   sanitize    Debug, -O0, with ASan/UBSan: every test under the sanitizers, and a Debug build's
#               warnings on every target (at -O0 they come from what the compiler parses, which the
#               sanitizers' instrumentation does not change): no Debug tree of its own.
#   tsan        ThreadSanitizer at -O1: the threaded tests, built from the sources that hold them.
#   fuzz        clang with libFuzzer at -O1: every reader of outside input.
# Debug information is line tables only in every tree (KESTRIO_LINE_TABLES): the sanitizers'
# reports and a crash's stack need no more, and full debug information costs 1.4 to 2 times the
# compile and four times the object size. The benchmarks are built (not run) in the release
# tree, so that a change that breaks one is seen here. Every ELF file of every tree and of
# the install is checked for library search paths that name the current folder or a folder others
# may write (scripts/check_runpath.sh).
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/deps.sh
JOBS=${JOBS:-$(nproc)}
# Tests run more at a time than there are cores: they mostly wait (for a child process, a socket, a
# double's answer), a whole test program using about an eighth of its wall time on the CPU. The
# sanitizer trees, whose tests use several times the CPU, run half as many.
TEST_JOBS=${TEST_JOBS:-$(( JOBS * 4 ))}
# Compiler cache (scripts/ccache.sh): a run on a machine that built the same sources before (an
# earlier run, a developer's tree, another clone) compiles only what changed.
. scripts/ccache.sh
CONFIG=(-G Ninja "${LAUNCH[@]}" -DKESTRIO_WERROR=ON -DKESTRIO_LINE_TABLES=ON)
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}

# Stage clock: the wall time and the CPU time (user + system, of the processes waited for) since
# the previous stage ended, and the run's totals at the end.
CLOCK_FILE=$(mktemp)
trap 'rm -rf "$CLOCK_FILE" ${PREFIX:+"$PREFIX"}; [ -z "${SHUFFLE_PID:-}" ] || kill "$SHUFFLE_PID" 2>/dev/null || true' EXIT
cpu_now() {  # sets CPU_NOW: centiseconds of CPU the finished child processes have used so far
  local self children
  times >"$CLOCK_FILE"   # the builtin in this shell: a subshell would count its own children
  { read -r self; read -r children; } <"$CLOCK_FILE"
  CPU_NOW=$(awk '{ t = 0; for (i = 1; i <= 2; i++) { split($i, p, /[ms]/); t += p[1] * 60 + p[2] }
                   printf "%d\n", t * 100 }' <<<"$children")
}
cpu_now
RUN_START=$SECONDS RUN_CPU=$CPU_NOW STAGE_START=$SECONDS STAGE_CPU=$CPU_NOW
stage_done() {  # name
  cpu_now
  echo "--- $1: $(( SECONDS - STAGE_START )) s, CPU $(( (CPU_NOW - STAGE_CPU) / 100 )) s"
  STAGE_START=$SECONDS STAGE_CPU=$CPU_NOW
}

build() {  # name, extra cmake args... (then the targets after --)
  local name=$1 targets=(); shift
  local args=()
  while [ $# -gt 0 ] && [ "$1" != "--" ]; do args+=("$1"); shift; done
  [ $# -gt 0 ] && { shift; targets=(--target "$@"); }
  echo "=== build: $name ==="
  cmake -S . -B "build/$name" "${CONFIG[@]}" "${args[@]}" >/dev/null
  cmake --build "build/$name" -j "$JOBS" "${targets[@]}"
  bash scripts/check_runpath.sh "build/$name"
  stage_done "build $name"
}

tests() {  # name, parallel tests, ctest args...
  local name=$1 parallel=$2; shift 2
  echo "=== tests: $name ==="
  (cd "build/$name" && ctest -j "$parallel" --output-on-failure --timeout 300 "$@")
  stage_done "tests $name"
}

# Runs the command with the checkout closed to other accounts, as a clone in root's home or in a
# mktemp -d folder is: a test that runs something as another account (nobody) must put it where
# that account can reach it, and would pass unseen from an open checkout. A checkout that some
# closed folder above already hides runs as it is; else the checkout's own folder is closed for the
# command (mode 0700; the build trees' absolute paths point inside it) and its mode restored after,
# also when the run stops on a failure or an interrupt.
closed_to_others() {  # command...
  local dir=$PWD
  while :; do
    if [ $(( 8#$(stat -c %a "$dir") & 1 )) -eq 0 ]; then
      echo "(the checkout lies in $dir, closed to other accounts)"
      "$@"
      return
    fi
    [ "$dir" = / ] && break
    dir=$(dirname "$dir")
  done
  local mode previous
  mode=$(stat -c %a "$PWD")
  previous=$(trap -p EXIT)
  take_third() { printf '%s' "$3"; }
  CLOSED_TOP=$PWD CLOSED_MODE=$mode CLOSED_PREVIOUS=$(eval "take_third $previous")
  trap 'chmod "$CLOSED_MODE" "$CLOSED_TOP"; eval "$CLOSED_PREVIOUS"' EXIT
  trap 'exit 130' INT TERM
  chmod go-rwx "$PWD"
  echo "(the checkout $PWD closed to other accounts for this stage)"
  "$@"
  chmod "$mode" "$PWD"
  trap - INT TERM
  eval "${previous:-trap - EXIT}"
}

build release -DCMAKE_BUILD_TYPE=Release
closed_to_others tests release "$TEST_JOBS"

# Every test program of the release tree once more, whole in one process and in a shuffled order,
# several programs at a time (the largest first): a test that relies on what another left behind,
# or leaves something behind for the next, fails here. The order is fixed, so that a run is
# repeatable and a failure is the change's; TEST_SEED=<seed> tries another order.
SEED=${TEST_SEED:-12345}
# The pass mostly waits (for child processes, sockets, doubles), so it runs beside the next stage's
# builds, which keep the cores busy; its result is taken before the install.
echo "=== tests: release, shuffled (seed $SEED), beside the next builds ==="
SHUFFLE_LOGS=$(mktemp -d)
(cd build/release/tests &&
 find . -maxdepth 1 -type f -executable -name 't_*' ! -name '*.*' -printf '%s %f\n' | sort -rn | cut -d' ' -f2 |
 xargs -P "$TEST_JOBS" -I{} sh -c './{} --gtest_shuffle --gtest_random_seed='"$SEED"' --gtest_brief=1 \
     >"$0/{}.log" 2>&1 || { echo "{} failed (seed '"$SEED"'):"; cat "$0/{}.log"; exit 1; }' "$SHUFFLE_LOGS") \
  >"$SHUFFLE_LOGS/failures" 2>&1 &
SHUFFLE_PID=$!

# The other optimisation levels a user may pick, deliverables only (the release tree has the tests),
# warning-free; then the Release tree installed into a temporary prefix, and a tiny host compiled
# against the installed public header and run against the installed library.
DELIVERABLES=(Kestrio p_qrnxt silent_launcher bat_wrapper p_qrnag p_qrnat p_qrnatw stop_cm qrncli)
for type in RelWithDebInfo MinSizeRel; do
  build "${type,,}" -DCMAKE_BUILD_TYPE="$type" -DKESTRIO_TESTS=OFF -DKESTRIO_BENCH=OFF -- "${DELIVERABLES[@]}"
done
echo "=== tests: release, shuffled (seed $SEED): the result ==="
if ! wait "$SHUFFLE_PID"; then
  cat "$SHUFFLE_LOGS/failures"
  rm -rf "$SHUFFLE_LOGS"
  exit 1
fi
rm -rf "$SHUFFLE_LOGS"
stage_done "tests release, shuffled (what was left of it after the builds)"
echo "=== install: release ==="
PREFIX=$(mktemp -d)
cmake --install build/release --prefix "$PREFIX" >/dev/null
(cd "$PREFIX" && find . \( -type f -o -type l \) | sort)
for f in lib/libKestrio.so lib/Kestrio.so include/kestrio/ulvapi.h bin/p_qrnxt bin/silent_launcher bin/bat_wrapper \
         bin/p_qrnag bin/p_qrnat bin/p_qrnatw bin/stop_cm bin/qrncli \
         share/doc/Kestrio/examples/agent/prepare.sh share/doc/Kestrio/examples/host/tiny_host.c; do
  [ -e "$PREFIX/$f" ] || { echo "install: $f is missing"; exit 1; }
done
bash scripts/check_runpath.sh "$PREFIX"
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
for f in EXE/P_QRNAT.EXE EXE/P_QRNATW.EXE EXE/stop_cm.exe; do
  [ -x "$PREFIX/agent/$f" ] || { echo "prepare.sh: $f is missing or not executable"; exit 1; }
done
[ -r "$PREFIX/agent/cm/SAP/exe/Kestrio.so" ] || { echo "prepare.sh: cm/SAP/exe/Kestrio.so is missing"; exit 1; }
stage_done "install, tiny host, example"

build sanitize -DCMAKE_BUILD_TYPE=Debug -DKESTRIO_SANITIZE=ON -DKESTRIO_BENCH=OFF
tests sanitize $(( (TEST_JOBS + 1) / 2 ))

# ThreadSanitizer: a third build holding only the test programs with tests labelled "threaded",
# each of only the sources holding such tests, and only those tests run (halting on the first race).
build tsan -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKESTRIO_TSAN=ON -DKESTRIO_BENCH=OFF -- threaded_tests
TSAN_OPTIONS=${TSAN_OPTIONS:-halt_on_error=1:second_deadlock_stack=1} tests tsan $(( (TEST_JOBS + 1) / 2 )) -L threaded

# ---- Fuzzing: every reader of outside input from its seed corpus, one target per core
# (scripts/fuzz.sh; longer runs: see the README). Each target gets 15 seconds on an 8-core machine
# and proportionally less on a smaller one (at least 1 second: 3 on two cores), so that the stage
# takes about the same share of a run everywhere, and stops after 200,000 runs. FUZZ_SECONDS sets
# the time per target instead.
FUZZ_EACH=${FUZZ_SECONDS:-$(( JOBS >= 8 ? 15 : (JOBS * 15 / 8 > 0 ? JOBS * 15 / 8 : 1) ))}
echo "=== fuzz (${FUZZ_EACH} s per target) ==="
FUZZ_RUNS=200000 BUILD_JOBS="$JOBS" bash scripts/fuzz.sh "$FUZZ_EACH" "$JOBS"
bash scripts/check_runpath.sh build/fuzz
stage_done "fuzz"
cpu_now
echo "=== all passed: $(( SECONDS - RUN_START )) s, CPU $(( (CPU_NOW - RUN_CPU) / 100 )) s ==="
