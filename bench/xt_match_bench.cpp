// One job-extractor cycle: BE_EXT_main over one account with one condition of 10 or 100 rules
// whose selection returns 1,000 or 10,000 jobs; one job in ten fits only the last rule, the
// others none, so every job is tried against every rule. The selection comes from a scripted
// version object that hands over a ready table. Baseline: the same BE_COMMON_fit_to_wild_card
// calls on job names and patterns taken out beforehand. Compare the time per job-rule pair.
#include <benchmark/benchmark.h>

#include <cstring>
#include <string>
#include <vector>

#include "bench/xt_bench_util.h"
#include "bench/xt_select_double.h"
#include "common/be_common.h"
#include "extract/be_extract.h"
#include "extract/be_table.h"
#include "tests/sapmod/extract_rules_text.h"
#include "tests/sapmod/fake_version_object.h"
#include "tests/support/agent_dir.h"

namespace {

std::string pattern(int rule) { return xtbench::pattern("JOB", rule); }

std::vector<std::string> job_names(int jobs, int rules) { return xtbench::names("JOB", jobs, rules); }


void BM_ExtractCycle(benchmark::State& state) {
    const int jobs = static_cast<int>(state.range(0));
    const int rules = static_cast<int>(state.range(1));
    testsupport::AgentDir dir;
    std::string text = sapmodtest::account_text("XBP20ACC") + sapmodtest::condition_text("C1");
    for (int r = 0; r < rules; ++r) text += sapmodtest::rule_text("R" + std::to_string(r), {{"JOBNAME", pattern(r)}});
    dir.write("cm/SAP/data/extract_rules.dat", text);
    ULVLIST_handle_typ accounts{};
    ULVError err{};
    if (BE_EXT_load_ruletable(&accounts, &err) != 0) {
        state.SkipWithError("rule file not loaded");
        return;
    }
    Kestrio* object = new xtbench::ScriptedSelect(job_names(jobs, rules));
    table_params table{};
    xtbench::create_table(table, sizeof(XT_JOB_LINE), "JOBS_GEN_TABLE", err);
    int found = 0;
    for (auto _ : state) {
        if (BE_EXT_main(&table, &accounts, &object, &err) != 0) state.SkipWithError(err.text);
        state.PauseTiming();
        BE_TABLE_get_line_count(&table, &found, &err);
        BE_TABLE_clear_table(&table, &err);
        state.ResumeTiming();
    }
    if (found != jobs / 10) state.SkipWithError("unexpected number of rows");
    BE_TABLE_delete_table(&table, &err);
    BE_EXT_free_acc(&accounts, &err);
    delete object;
    xtbench::set_pairs(state, jobs, rules);
}

void BM_WildcardBaseline(benchmark::State& state) { xtbench::wildcard_baseline(state, "JOB", false); }

}  // namespace

BENCHMARK(BM_ExtractCycle)->ArgsProduct({{1000, 10000}, {10, 100}})->Unit(benchmark::kMillisecond);
BENCHMARK(BM_WildcardBaseline)->ArgsProduct({{1000, 10000}, {10, 100}})->Unit(benchmark::kMillisecond);
