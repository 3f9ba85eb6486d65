#!/usr/bin/env bash
# The main job: makes a throw-away agent directory from examples/agent (its prepare.sh, then the
# job's ports, password and quicker timings) and runs one SAP job end to end on 127.0.0.1 through
# the agent's real processes and p_qrnxt (doubles only for the scheduler server and the SAP
# container), then stops everything; prints the report and exits with its verdict.
#
#   KEEP=1   keep the agent directory (its path is in the report)
#   JOBS=N   build with N parallel jobs (default: the number of cores)
#
# The build's output goes to build/run.log; the console shows one line per stage, the build's
# counting its steps as ninja takes them. The job itself installs and starts services, which only
# root may do: as another user it runs through sudo.
set -euo pipefail
cd "$(dirname "$0")/.."
JOBS=${JOBS:-$(nproc)}
case $JOBS in
  ''|*[!0-9]*|0) echo "run.sh: JOBS must be a number of parallel build jobs, not '$JOBS'" >&2; exit 1 ;;
esac
ARGS=()
[ "${KEEP:-0}" = "1" ] && ARGS+=(--keep)

# Decided before anything is built: how the job will get root.
AS_ROOT=()
if [ "$(id -u)" -ne 0 ]; then
  if ! command -v sudo >/dev/null 2>&1; then
    echo "run.sh: the main job installs and starts the agent's services, which needs root; run it as root" \
         "(sudo is not installed)" >&2
    exit 1
  fi
  AS_ROOT=(sudo --preserve-env=QRN_PLATFORM_ROOT)
fi

mkdir -p build
LOG=build/run.log
: > "$LOG"
stage() {  # name, command...
  local name=$1; shift
  echo "== $name"
  if ! "$@" >>"$LOG" 2>&1; then
    echo "run.sh: $name failed; its output is in $PWD/$LOG (last lines below)" >&2
    tail -n 20 "$LOG" >&2
    exit 1
  fi
}

# The build stage: one line that counts ninja's steps ("[n/m]") in place on a terminal and ends
# with how many there were; elsewhere (a log, CI) the line is begun at once and ended when the
# build is done.
build_stage() {  # name, command...
  local name=$1; shift
  local tty=0 steps="" line status=1 done_text
  [ -t 1 ] && tty=1
  printf '== %s' "$name"
  while IFS= read -r line; do
    case $line in
      "run.sh-status "*) status=${line#run.sh-status }; continue ;;
      \[[0-9]*/[0-9]*\]*)
        steps=${line%%]*}; steps=${steps#[}
        [ $tty = 1 ] && printf '\r== %s: step %s' "$name" "$steps" ;;
    esac
    printf '%s\n' "$line" >>"$LOG"
  done < <("$@" 2>&1; echo "run.sh-status $?")
  if [ "$status" != 0 ]; then
    done_text="failed at step ${steps:-?}"
  elif [ -n "$steps" ]; then
    done_text="${steps%/*} steps done"
  else
    done_text="nothing to do"
  fi
  if [ $tty = 1 ]; then
    printf '\r\033[K== %s: %s\n' "$name" "$done_text"
  else
    printf ': %s\n' "$done_text"
  fi
  if [ "$status" != 0 ]; then
    echo "run.sh: $name failed; its output is in $PWD/$LOG (last lines below)" >&2
    tail -n 20 "$LOG" >&2
    exit 1
  fi
}

stage "packages (scripts/deps.sh)" bash scripts/deps.sh
. scripts/ccache.sh
stage "configure (build/plain)" cmake -S . -B build/plain -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DKESTRIO_WERROR=ON "${LAUNCH[@]}"
# The agent's programs that the example's prepare.sh places, and the job itself.
build_stage "build ($JOBS jobs)" cmake --build build/plain -j "$JOBS" --target Kestrio p_qrnxt p_qrnag \
  p_qrnat p_qrnatw stop_cm qrn_mainjob
if [ ${#AS_ROOT[@]} -gt 0 ]; then
  echo "== main job (through sudo: the agent's services need root)"
else
  echo "== main job"
fi
exec "${AS_ROOT[@]}" build/plain/tests/qrn_mainjob "${ARGS[@]}"
