// One tracker pass of the host: TRACK_INIT, then a TRACK of every run, all answered from the
// tracked-job list. Runs of 1,000 and 10,000 on 1 and on 20 accounts, with real procid, status,
// DATA\SAP.dat and accounts files; the version objects are the tracking fakes, which count the
// requests (one status list per account and pass, nothing else). Time is reported per TRACK.
// Baseline in the same run, per run: one load of its procid file, its status file and
// DATA\SAP.dat, and one sectioned load of the accounts file (the tracker itself reads those two
// tables again only when they changed).
#include <benchmark/benchmark.h>

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "jobs/be_job.h"
#include "runtime/core/gm_param.h"
#include "runtime/core/gm_time.h"
#include "runtime/core/os_diag.h"
#include "runtime/os/os_proc.h"
#include "tests/doubles/job_outputs.h"
#include "tests/doubles/kestrio_host.h"
#include "tests/doubles/sap_agent_dir.h"
#include "tests/sapmod/track_fake.h"

namespace {

struct Pass {
    testsupport::SapAgentDir agent;
    sapmodtest::ScopedTracking tracking;
    testsupport::HostConnection host;
    std::vector<std::unique_ptr<testsupport::RequestAttrs>> requests;
    std::vector<std::string> procids;
    std::vector<std::string> statuses;

    Pass(int runs, int accounts) {
        OS_DIAG_set_debug_level(0);
        // The agent's own directory, as an agent always knows it: without it no run's file can
        // be named, every TRACK fails on the names and the first failure raises the trace level.
        agent.tables().set("CONFIG", "AGENT_DIR", agent.path());
        OS_PROC_set_prod_dir(agent.path().c_str());
        agent.sap("CREATE_JOB_TRACE", "N");
        char now[32] = "";
        GM_TIME_fmt_now(GM_TIME_FMT_YYYYMMDDHHMMSS, now);
        for (int a = 0; a < accounts; ++a) {
            const std::string name = "ACC" + std::to_string(a);
            for (auto [key, value] : {std::pair{"XBP_VERSION", "XBP20"}, std::pair{"APP_VERSION", "R3"},
                                      std::pair{"SAPR3-USER", "TRACKER"}, std::pair{"SAPR3-LANG", "E"},
                                      std::pair{"SAPR3-CLIENT", "100"}, std::pair{"USE_EXTENDED", "N"},
                                      std::pair{"SAPR3-ASHOST", "sap.example"}, std::pair{"SAPR3-SYSNR", "00"}})
                agent.account(name, key, value);
        }
        for (int r = 0; r < runs; ++r) {
            const std::string orderno = "O" + std::to_string(r);
            const std::string account = "ACC" + std::to_string(r % accounts);
            const std::string jobname = "JOB" + std::to_string(r);
            char count[16];
            std::snprintf(count, sizeof count, "%08d", r);
            agent.procid(orderno, "1",
                         {{"SAPR3-JOB_MODE", "CREATE"}, {"EXTERNAL_USER_NAME", "TRACKER"}, {"JOBNAME", jobname},
                          {"JOBCOUNT", count}});
            agent.status(orderno, "1", now);
            auto request = std::make_unique<testsupport::RequestAttrs>();
            request->job(orderno, "1").add("SAPR3-ACCOUNT", account);
            requests.push_back(std::move(request));
            char path[BE_COMMON_PATH_SIZE] = "";
            BE_COMMON_build_procid_name(path, orderno.c_str(), "1");
            procids.push_back(path);
            BE_COMMON_build_status_name(path, orderno.c_str(), "1");
            statuses.push_back(path);
            std::string padded = jobname;
            padded.resize(40, '\0');
            BE_TRACK_insert_2_list(account.c_str(), "TRACKER", padded.data(), count, "R", 0, "CREATE");
            sapmodtest::track_world().accounts[account].letters[jobname] = "R";
        }
        // The first pass of the process only makes the list.
        track_init();
    }

    int track_init() {
        testsupport::OutputAttrs out{{"SYSOUTSIZE", 32}};
        ULVError err{};
        return ULVAPI_JOB_ACTION(host.get(), "TRACK_INIT", requests.front()->get(), out.get(), &err);
    }
};

void TrackerPass(benchmark::State& state) {
    const int runs = static_cast<int>(state.range(0));
    const int accounts = static_cast<int>(state.range(1));
    Pass pass(runs, accounts);
    auto& world = sapmodtest::track_world();
    std::size_t requests = 0;
    for (auto _ : state) {
        world.log.clear();
        benchmark::DoNotOptimize(pass.track_init());
        for (auto& request : pass.requests) {
            testsupport::OutputAttrs out{testsupport::OutputAttrs::track_rooms()};
            ULVError err{};
            benchmark::DoNotOptimize(ULVAPI_JOB_ACTION(pass.host.get(), "TRACK", request->get(), out.get(), &err));
        }
        requests = world.log.size();
    }
    // connect + list per account, nothing per run.
    state.counters["requests_per_pass"] = static_cast<double>(requests);
    state.counters["per_track"] =
        benchmark::Counter(static_cast<double>(runs), benchmark::Counter::kIsIterationInvariantRate |
                                                          benchmark::Counter::kInvert);
}

void BaselineFileLoads(benchmark::State& state) {
    const int runs = static_cast<int>(state.range(0));
    const int accounts = static_cast<int>(state.range(1));
    Pass pass(runs, accounts);
    for (auto _ : state) {
        for (int r = 0; r < runs; ++r) {
            for (const char* path : {pass.procids[r].c_str(), pass.statuses[r].c_str(), "DATA\\SAP.dat"}) {
                ULVLIST_handle_typ list{};
                benchmark::DoNotOptimize(GM_PARAM_load_file(&list, path));
                ULVLIST_clear(&list);
            }
            ULVLIST_handle_typ sections{};
            benchmark::DoNotOptimize(GM_PARAM_subtable_load_file(&sections, "DATA\\sapacc.dat"));
            GM_PARAM_subtable_list_clear(&sections);
        }
    }
    state.counters["per_track"] =
        benchmark::Counter(static_cast<double>(runs), benchmark::Counter::kIsIterationInvariantRate |
                                                          benchmark::Counter::kInvert);
}

}  // namespace

BENCHMARK(TrackerPass)->Args({1000, 1})->Args({1000, 20})->Args({10000, 1})->Args({10000, 20})
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BaselineFileLoads)->Args({1000, 1})->Args({1000, 20})->Args({10000, 1})->Args({10000, 20})
    ->Unit(benchmark::kMillisecond);
