#!/usr/bin/env bash
# Builds the fuzz targets with clang (build/fuzz) and runs each from its seed corpus.
#   bash scripts/fuzz.sh [seconds per target] [parallel targets] [target ...]
# Defaults: 20 seconds, 2 targets at a time, every target. FUZZ_RUNS, when set, also ends each
# target after that many runs. New corpus entries go to
# build/fuzz/corpus/<target> (the seeds in fuzz/corpus stay as they are); a fault leaves its
# input in build/fuzz/artifacts/<target>/ and the script fails.
set -euo pipefail
cd "$(dirname "$0")/.."
SECONDS_EACH=${1:-20}
PARALLEL=${2:-2}
shift $(( $# < 2 ? $# : 2 ))
ROOT=$PWD
. scripts/ccache.sh
# Configured once (line tables are all the reports' stacks need: see CMakeLists.txt): ninja configures again by itself when a CMakeLists.txt changes, while each
# configure stamps the module's build time anew, and every target would be linked again.
if [ ! -f build/fuzz/build.ninja ]; then
  CC=clang-14 CXX=clang++-14 cmake -S . -B build/fuzz -G Ninja "${LAUNCH[@]}" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKESTRIO_WERROR=ON -DKESTRIO_FUZZ=ON \
    -DKESTRIO_LINE_TABLES=ON -DKESTRIO_TESTS=OFF -DKESTRIO_BENCH=OFF >/dev/null
fi
cmake --build build/fuzz -j "${BUILD_JOBS:-$(nproc)}" --target fuzz_targets

targets=("$@")
if [ ${#targets[@]} -eq 0 ]; then
  for d in fuzz/corpus/*/; do targets+=("$(basename "$d")"); done
fi

dict_of() {
  case $1 in
    xml|xml_attr|container_reply|list_request) echo "$ROOT/fuzz/dict/xml.dict" ;;
    attr_list) echo "$ROOT/fuzz/dict/attr_list.dict" ;;
    param_table|audit_log|ini|sap_accounts|sap_param_file|criteria_file|xt_state) echo "$ROOT/fuzz/dict/config.dict" ;;
    sap_replies) echo "$ROOT/fuzz/dict/sap_replies.dict" ;;
    job_files) echo "$ROOT/fuzz/dict/job_files.dict" ;;
    submit_request) echo "$ROOT/fuzz/dict/submit_request.dict" ;;
    order_lists) echo "$ROOT/fuzz/dict/order_lists.dict" ;;
    admin_request) echo "$ROOT/fuzz/dict/admin_request.dict" ;;
    watch_event) echo "$ROOT/fuzz/dict/watch_event.dict" ;;
    mtrack_event) echo "$ROOT/fuzz/dict/mtrack_event.dict" ;;
    mtrackw_receive) echo "$ROOT/fuzz/dict/mtrackw_receive.dict" ;;
    mtrack_receive) echo "$ROOT/fuzz/dict/mtrack_receive.dict" ;;
    job_output) echo "$ROOT/fuzz/dict/job_output.dict" ;;
    general_xml) echo "$ROOT/fuzz/dict/general_xml.dict" ;;
  esac
}

# Longest input a run makes, where a seed would otherwise let every run be as large as it: the
# container replies' 300 KB seed made each run parse hundreds of KB (the reply size bounds are
# shown by the reader's tests); seeds larger than this are cut to it.
#
# admin_request: a table file and a request together; 2400 bytes leave room for a table line
# longer than the 2112 characters the parser uses and for a parameter name longer than the 2048
# it keeps, so every branch of the handler stays within reach (replaying the seeds and a corpus
# grown without the cap covers the same code with it), while runs no longer parse tables of
# 4 KB most of the time.
#
# status_track, xt_state, audit_log: table and status files written from the input; the same 2400
# bytes leave room for a line longer than the 2112 characters the line reader hands out, the
# longest case their readers have. mtrackw_receive: the bytes of one receive period; 2400 bytes
# hold a frame longer than the 1024-byte receive buffer with its dropped tail, and several reads;
# its harness hands over only the first three messages of an input (a longer frame is one of
# them), which covers what the whole input does (two or one would not).
# For each, replaying a corpus grown without the cap, with and without it, covers the same
# functions and edges (1024 bytes would lose the long-line and long-frame branches).
# status_track's harness also hands over only an input's first 64 lines (see its comment).
#
# mtrack_receive: its harness sends at most five messages of an input, each on a connection of its
# own, which is most of what a run costs. Replaying the seeds and a corpus grown with eight, with
# five, covers the same functions and edges (four lose a branch of the pass that removes
# the workers seen gone).
#
# listener_requests: its harness hands over at most the first 8 messages of an input. Each message
# is another pass through the handlers, and a grown corpus had inputs of up to hundreds of them:
# the distinct hit counts those passes leave made libFuzzer's own bookkeeping most of a run's
# cost, above all while it loads the corpus. Replaying the seeds, the grown corpus and a corpus
# grown for a minute without the limit covers the same functions and edges with it as without it;
# a corpus grown for 8 minutes with 16 (inputs of up to 24 messages) covers the same edges with 8.
#
# sap_param_file: a parameter file read whole; 2400 bytes hold a line longer than the 2120
# characters the line reader hands out, whose rest is skipped. Without a cap libFuzzer lets inputs
# grow to 4096 bytes, and as the longest mutations reach that size in a long run (from the seeds,
# at once from the grown corpus) each run parses nearly twice as much. Replaying the grown corpus
# and a corpus grown for a minute, with and without the cap, covers the same functions and edges.
#
# param_table: one table file read per run, in one of several ways; 2400 bytes hold a line
# longer than the 2112 characters the line reader hands out. Replaying the seeds and a grown
# corpus with and without the cap covers the same edges.
#
# policy_key: each line becomes a value or a key of the store, and a run costs about what its
# keys cost; 2400 bytes hold a value name longer than the 2048 characters the reader takes, the
# longest of its limits below the default 4096 (a value's 16384 bytes of data are out of reach of
# both). Replaying the grown corpus and the seeds with and without the cap covers the same
# functions and edges. Its harness also hands over at most 4 sections of an input and 4 values
# of each key, and nothing from a section whose key lies more than 5 levels below the site key
# on: each level is a key made and removed, each value a value written (most runs lay the keys into
# the store's folders directly; one input in eight writes them through the configuration source,
# a locked write per value). Replaying the seeds and the
# grown corpus (5,800 inputs, grown with 8 sections, 8 values and 8 levels) covers the same
# functions and edges with these limits as with those (ft drops by about a seventh), at less than
# half the cost of a run; 3 sections, or 3 levels, lose edges. Five levels also keep the walk
# that holds a deeper folder open once a path goes 8 names below the hive.
max_len_of() {
  case $1 in
    container_reply) echo 16384 ;;
    admin_request|status_track|xt_state|audit_log|mtrackw_receive|policy_key|sap_param_file|param_table) echo 2400 ;;
  esac
}

# While fuzzing, the address sanitizer records two frames of each allocation's and release's
# stack instead of thirty: it finds the same faults, and each allocation costs less (about a
# twentieth of a run of the key-store target). A fault's input is run again afterwards with the
# stacks whole, and that run's report is the one shown.
FUZZ_ASAN="${ASAN_OPTIONS:+$ASAN_OPTIONS:}malloc_context_size=2"

run_one() {  # target
  local t=$1 work="$ROOT/build/fuzz/corpus/$1" art="$ROOT/build/fuzz/artifacts/$1/" dict max_len
  mkdir -p "$work" "$art"
  dict=$(dict_of "$t")
  max_len=$(max_len_of "$t")
  # Paths are absolute: each target works in a temporary agent directory of its own. One process
  # per target: nothing else adds to its corpus folder, so the folder is not listed again every
  # second for inputs of other processes (-reload=0; a large grown corpus made that a tenth of a run).
  if ASAN_OPTIONS="$FUZZ_ASAN" "$ROOT/build/fuzz/fuzz/fuzz_$t" -max_total_time="$SECONDS_EACH" ${FUZZ_RUNS:+-runs="$FUZZ_RUNS"} -timeout=10 -rss_limit_mb=2048 -reload=0 \
       -print_final_stats=1 -artifact_prefix="$art" ${dict:+-dict="$dict"} ${max_len:+-max_len="$max_len"} "$work" "$ROOT/fuzz/corpus/$t" \
       >"$ROOT/build/fuzz/$t.log" 2>&1; then
    echo "fuzz $t: ok ($(grep -ao 'stat::number_of_executed_units: *[0-9]*' "$ROOT/build/fuzz/$t.log" | grep -o '[0-9]*$') runs," \
         "$(grep -ao 'stat::average_exec_per_sec: *[0-9]*' "$ROOT/build/fuzz/$t.log" | grep -o '[0-9]*$') runs/s," \
         "$(grep -ao 'cov: [0-9]*' "$ROOT/build/fuzz/$t.log" | tail -1))"
  else
    echo "fuzz $t: FAILED (build/fuzz/$t.log, input in build/fuzz/artifacts/$t/)"
    local report="$ROOT/build/fuzz/$t.log" input
    input=$(ls -t "$art" 2>/dev/null | head -1)
    if [ -n "$input" ] && ! "$ROOT/build/fuzz/fuzz/fuzz_$t" -timeout=10 -rss_limit_mb=2048 "$art$input" \
         >"$ROOT/build/fuzz/$t.again.log" 2>&1; then
      report="$ROOT/build/fuzz/$t.again.log"   # the same fault, its stacks whole
      echo "  (run again with whole stacks: build/fuzz/$t.again.log)"
    fi
    grep -a -m1 -A20 'ERROR\|deadly signal\|result ' "$report" || tail -20 "$report"
    return 1
  fi
}

failed=0
pids=()
for t in "${targets[@]}"; do
  run_one "$t" & pids+=($!)
  if [ ${#pids[@]} -ge "$PARALLEL" ]; then
    wait "${pids[0]}" || failed=1
    pids=("${pids[@]:1}")
  fi
done
for p in "${pids[@]}"; do wait "$p" || failed=1; done
exit $failed
