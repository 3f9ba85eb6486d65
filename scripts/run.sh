#!/usr/bin/env bash
# The main job: installs a throw-away agent and runs one SAP job end to end on 127.0.0.1 through
# the agent's real processes and p_qrnxt (doubles only for the scheduler server and the SAP
# container), then stops everything; prints the report and exits with its verdict.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/deps.sh
LAUNCH=()
if command -v ccache >/dev/null 2>&1; then
  LAUNCH=(-DCMAKE_C_COMPILER_LAUNCHER=ccache -DCMAKE_CXX_COMPILER_LAUNCHER=ccache)
fi
cmake -S . -B build/plain -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo "${LAUNCH[@]}" >/dev/null
cmake --build build/plain -j "$(nproc)" --target Kestrio p_qrnxt qrn_listener_double qrn_tracker_double \
  qrn_stopcm_double qrn_mainjob
exec build/plain/tests/qrn_mainjob
