// One extraction cycle of 1,000, 10,000 or 100,000 SAP jobs and 100 extract rules: XT_MAIN_loop
// with BE_EXT_main selecting the jobs from a scripted version object (every job fits one rule),
// the merge, one qrnorder per job through the utility runner whose server side answers at once,
// and the confirmations recorded; the run stops after the last confirmation. Baseline: BE_EXT_main
// alone on the same selection and rules, traced the same way; and BE_EXT_main with, per job, the
// request text, the server's answer and the confirmation done in plain code, which is the work a
// cycle cannot leave out. Compare the time per job.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "bench/xt_select_double.h"
#include "extract/be_extract.h"
#include "extract/be_table.h"
#include "extract/be_xt_rules.h"
#include "extractor/src/xt.h"
#include "runtime/agent/util/ag_util.h"
#include "runtime/core/os_diag.h"
#include "runtime/os/os_proc.h"
#include "tests/sapmod/extract_rules_text.h"
#include "tests/sapmod/fake_version_object.h"
#include "tests/support/agent_dir.h"
#include "tests/support/fake_clock.h"

namespace {

constexpr int kRules = 100;

// The selection's job names: job i fits rule i % kRules.
std::vector<std::string> job_names(int jobs) {
    std::vector<std::string> names;
    for (int i = 0; i < jobs; ++i) names.push_back("JOB_R" + std::to_string(i % kRules) + "_" + std::to_string(i));
    return names;
}

void write_rules(const testsupport::AgentDir& dir) {
    std::string text = sapmodtest::account_text("XBP20ACC") + sapmodtest::condition_text("C1");
    for (int r = 0; r < kRules; ++r) {
        text += sapmodtest::rule_text("R" + std::to_string(r),
                                      {{"JOBNAME", "JOB_R" + std::to_string(r) + "_*"}, {"GROUP_ID", "NONE"}});
    }
    dir.write("cm/SAP/data/extract_rules.dat", text);
}

Kestrio* g_object = nullptr;
int g_expected = 0;
int g_confirmed = 0;

int ext_main(table_params* jobs, ULVLIST_handle_typ* accounts, Kestrio** env, ULVError* err) {
    if (*env == nullptr) *env = g_object;
    return BE_EXT_main(jobs, accounts, env, err);
}
int connect(const char*, Kestrio** env, ULVError*) {
    *env = g_object;
    return 0;
}
int confirm(const char*, const char*, const char*, Kestrio*, ULVError*) {
    if (++g_confirmed == g_expected) OS_PROC_set_shutdown(1);
    return 0;
}
int env_close(Kestrio** env, ULVError*) {
    *env = nullptr;
    return 0;
}
int server_exec(const char*, const char*, int, char** out_text, std::size_t*) {
    std::strcpy(*out_text, "ordered");
    return AG_UTIL_RC_OK;
}

void run_cycles(benchmark::State& state) {
    const int jobs = static_cast<int>(state.range(0));
    testsupport::AgentDir dir;
    testsupport::ScopedFakeClock clock;
    write_rules(dir);
    dir.write("DATA/CONFIG.dat", "DBGLVL 0\n");
    dir.write("cm/SAP/data/xt_cfg.dat",
              "[MERGE_PARAMS]\nFIRST_PRIORITY E\nSECOND_PRIORITY N\nTHIRD_PRIORITY N\nADD_CHILD_FLAG N\n"
              "ADD_EXTRACT_FLAG N\nADD_INTERCEPT_FLAG N\n[GEN_XT_PARAMS]\nINTERVAL_TIME 60\nACTIVITY_LOG N\n");
    // A complete installation: without its event settings the run reports a critical error,
    // which raises the trace level for the rest of the run.
    dir.write("cm/SAP/data/event_cfg.dat", "[GEN_EVENT_PARAMS]\nEXTRACT_EVENT_FROM_SAP N\nORDER_MAX_RETRY 3\n");
    xtbench::ScriptedSelect object(job_names(jobs));
    g_object = &object;
    g_expected = jobs;
    XT_IMPORTS imports{};
    imports.ext_main = ext_main;
    imports.connect = connect;
    imports.confirm = confirm;
    imports.env_close = env_close;
    XT_set_imports(&imports);
    AgUtilHooks hooks{server_exec, nullptr, nullptr, nullptr};
    AG_UTIL_set_hooks(&hooks);
    for (auto _ : state) {
        g_confirmed = 0;
        OS_PROC_set_shutdown(0);
        if (XT_MAIN_loop(0, nullptr) != 1) state.SkipWithError("the run failed");
    }
    if (g_confirmed != jobs) state.SkipWithError("not every job was confirmed");
    OS_PROC_set_shutdown(0);
    AG_UTIL_set_hooks(nullptr);
    XT_set_imports(nullptr);
    state.counters["per_job"] = benchmark::Counter(static_cast<double>(jobs), benchmark::Counter::kIsIterationInvariantRate |
                                                                                   benchmark::Counter::kInvert);
}

// As in service: debug level 0, every line up to the buffered level formatted into the thread's
// in-memory trace buffer.
void BM_Cycle(benchmark::State& state) { run_cycles(state); }

// The same without the trace buffer (buffered level 0), which shows the cost of the work itself
// beside the cost of the trace lines every order writes.
void BM_CycleNoTraceBuffer(benchmark::State& state) {
    const int buffered = os_diag_levels.buffered;
    OS_DIAG_set_buffered_level(0);
    run_cycles(state);
    OS_DIAG_set_buffered_level(buffered);
}

// BE_EXT_main on the selection alone; with orders, plus the work every job needs on its way to the
// scheduler and back, done in plain code: the qrnorder request text as the server receives it, the
// server's answer through the same exchange seam, and the confirmation in SAP through the same seam.
void run_extract(benchmark::State& state, bool orders) {
    const int jobs = static_cast<int>(state.range(0));
    testsupport::AgentDir dir;
    write_rules(dir);
    ULVLIST_handle_typ accounts{};
    ULVError err{};
    if (BE_EXT_load_ruletable(&accounts, &err) != 0) {
        state.SkipWithError("rule file not loaded");
        return;
    }
    xtbench::ScriptedSelect object(job_names(jobs));
    Kestrio* env = &object;
    // Traced as the extractor's thread is: its own trace file, the debug level of CONFIG (0).
    OS_DIAG_open(nullptr, "qrnxt");
    OS_DIAG_set_debug_level(0);
    table_params table{};
    table.table_struct_size = sizeof(XT_JOB_LINE);
    std::strcpy(table.table_desc, "JOBS_GEN_TABLE");
    BE_TABLE_create_table(&table, &err);
    if (orders) g_expected = -1;
    std::vector<char> answer(orders ? AG_UTIL_OUT_SIZE : 0);
    char command[2048];
    int found = 0;
    for (auto _ : state) {
        if (BE_EXT_main(&table, &accounts, &env, &err) != 0) state.SkipWithError(err.text);
        if (!orders) {
            BE_TABLE_get_line_count(&table, &found, &err);
            BE_TABLE_clear_table(&table, &err);
            continue;
        }
        found = 0;
        for (ULVLIST_node* node = table.table_list.head; node != nullptr; node = node->next) {
            const auto* row = reinterpret_cast<const XT_JOB_LINE*>(node->data);
            std::snprintf(command, sizeof command,
                          "qrnorder \"-SCHEDTAB\" \"%s\" \"-AUTOEDIT\" \"%%%%SAPR3-JOBNAME\" \"%s\" \"-AUTOEDIT\" "
                          "\"%%%%JOBNAME\" \"%s\" \"-JOBNAME\" \"%s\" \"-AUTOEDIT\" \"%%%%SAPR3-JOBCOUNT\" \"%s\" "
                          "\"-AUTOEDIT\" \"%%%%APPLFORM\" \"SAP R3\" \"-AUTOEDIT\" \"%%%%SAPR3-XT_SOURCE\" \"E\" "
                          "\"-AUTOEDIT\" \"%%%%SAPR3-JOB_MODE\" \"EXTERNAL\" \"-AUTOEDIT\" \"%%%%CYCLIC\" \"N\" "
                          "\"-FORCE\" \"Y\" \"-ODATE\" \"ODAT\"",
                          row->qrn_schedtab, row->jobname, row->jobname, row->qrn_jobname, row->jobcount);
            char* out = answer.data();
            std::size_t size = answer.size();
            out[0] = '\0';
            if (server_exec(command, "", 0, &out, &size) != AG_UTIL_RC_OK ||
                confirm("G", row->jobname, row->jobcount, env, &err) != 0) {
                state.SkipWithError("the exchange failed");
            }
            ++found;
        }
        BE_TABLE_clear_table(&table, &err);
    }
    if (found != jobs) state.SkipWithError("unexpected number of rows");
    BE_TABLE_delete_table(&table, &err);
    BE_EXT_free_acc(&accounts, &err);
    state.counters["per_job"] = benchmark::Counter(static_cast<double>(jobs), benchmark::Counter::kIsIterationInvariantRate |
                                                                                   benchmark::Counter::kInvert);
}

void BM_ExtractBaseline(benchmark::State& state) { run_extract(state, false); }
void BM_ExtractOrderBaseline(benchmark::State& state) { run_extract(state, true); }

}  // namespace

BENCHMARK(BM_Cycle)->Arg(1000)->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_CycleNoTraceBuffer)->Arg(1000)->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ExtractBaseline)->Arg(1000)->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ExtractOrderBaseline)->Arg(1000)->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond);
