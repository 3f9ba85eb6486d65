// The process walk of a chain run with child detection on: 500 processes (250 in the chain,
// 250 in one nested chain), each with a process job, through the in-process container in the
// tests' agent directory. The first call for a run lists every process job and writes its
// parent file; the baseline is the same call repeated for the same run, where every job is
// already listed and no file is written.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "objects/bw30B.h"
#include "runtime/core/gm_param.h"
#include "runtime/core/os_diag.h"
#include "tests/doubles/fake_container.h"
#include "tests/doubles/sap_agent_dir.h"

namespace {

using testsupport::Pairs;
using testsupport::ReplyBuilder;

constexpr int kPerChain = 250;

struct Agent {
    testsupport::SapAgentDir dir;
    testsupport::FakeContainer fake;
    testsupport::Script script;
    int run = 1;   // each first call is a new run: its files are new, as in production
    Agent() {
        OS_DIAG_set_debug_level(0);
        OS_DIAG_set_buffered_level(0);
        dir.sap("MAX_PC_GRID_ROWS", "1000");
        dir.sap("CREATE_JOB_TRACE", "N");
        std::vector<Pairs> top, nested;
        testsupport::KeyScript logs;
        auto add = [&](std::vector<Pairs>& rows, const std::string& name) {
            const std::string count = std::to_string(10000000 + static_cast<int>(logs.size()));
            rows.push_back({{"TYPE", "ABAP"}, {"VARIANTE", name}, {"INSTANCE", "I" + name}, {"STATE", "G"},
                            {"JOB_COUNT", count}});
            logs.push_back(ReplyBuilder::bapi("RSPC_API_PROCESS_GET_LOG")
                               .param("E_JOBNAME", "BI_PROCESS_" + name)
                               .param("E_JOBCOUNT", count)
                               .table("E_T_JOB_LOG", {{{"TEXT", "done"}}}, 0));
        };
        for (int i = 0; i < kPerChain - 1; ++i) add(top, "P" + std::to_string(i));
        top.push_back({{"TYPE", "CHAIN"}, {"VARIANTE", "ZNEST"}, {"INSTANCE", "NLOG"}, {"STATE", "G"}});
        logs.push_back(testsupport::FakeReply::failure("no job for a chain"));
        for (int i = 0; i < kPerChain; ++i) add(nested, "Q" + std::to_string(i));
        script = {{"RSPC_API_CHAIN_GET_PROCESSES",
                   {ReplyBuilder::bapi("RSPC_API_CHAIN_GET_PROCESSES").table("E_T_PROCESSLIST", top, 0),
                    ReplyBuilder::bapi("RSPC_API_CHAIN_GET_PROCESSES").table("E_T_PROCESSLIST", nested, 0)}},
                  {"RSPC_API_PROCESS_GET_LOG", logs}};
    }
    // One call for the current run; false when the walk failed.
    bool walk() {
        fake.reset();
        fake.script(script);
        AttrList request{};
        const std::string runno = std::to_string(run);
        const std::pair<const char*, const char*> attrs[] = {
            {"ORDERNO", "ORD1"}, {"RUNNO", runno.c_str()}, {"SAPR3-DETECT_OPTION", "2"},
            {"SAPR3-DETECT_CHILD_JOBNAME", "CHILD*"}, {"SAPR3-DETECT_CHILD_TABLE", "ZTAB"}};
        for (const auto& [k, v] : attrs) ULVAPI_UTILS_AttrListAppend_Value2Attr(&request, k, v);
        BW30B object("XBP30");
        object.SetAccount("BWACC");
        object.SetOwner("BWUSER");
        object.SetOrderno("ORD1");
        object.SetRunno(runno.c_str());
        ULVLIST_handle_typ vars{};
        ULVError err{};
        int rc = object.pc_processes_info_get(&request, "ZTOP", "TLOG", &vars, &err);
        bool ok = rc == 0 && vars.count == 5 * 2 * kPerChain;
        GM_PARAM_list_clear(&vars);
        ULVAPI_utils_release_attr(&request);
        return ok;
    }
};

Agent& agent() {
    static Agent a;
    return a;
}

void BM_PcWalkFirstCall(benchmark::State& state) {
    Agent& a = agent();
    for (auto _ : state) {
        ++a.run;
        if (!a.walk()) state.SkipWithError("walk failed");
    }
    state.SetItemsProcessed(state.iterations() * 2 * kPerChain);
}

void BM_PcWalkRepeatCall_Baseline(benchmark::State& state) {
    Agent& a = agent();
    ++a.run;
    if (!a.walk()) state.SkipWithError("first walk failed");
    for (auto _ : state) {
        if (!a.walk()) state.SkipWithError("walk failed");
    }
    state.SetItemsProcessed(state.iterations() * 2 * kPerChain);
}

BENCHMARK(BM_PcWalkFirstCall)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PcWalkRepeatCall_Baseline)->Unit(benchmark::kMillisecond);

}  // namespace
