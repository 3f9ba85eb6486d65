#!/usr/bin/env bash
# The main job on its defaults: builds the deliverables and shows what they are.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/deps.sh
cmake -S . -B build/plain -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build/plain -j "$(nproc)" --target Kestrio p_qrnxt
lib=build/plain/sapmod/libKestrio.so
exe=build/plain/extractor/p_qrnxt
echo "Kestrio (control module): $lib"
echo "  exports: $(nm -D --defined-only "$lib" | awk '{print $3}' | grep -v '^_' | sort | tr '\n' ' ')"
echo "p_qrnxt (extractor service): $exe"
"$exe" help || true
