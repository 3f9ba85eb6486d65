// Account availability files: GM_AVSTAT_set_account_status marking n accounts unavailable and
// then available again (each account's file written, then deleted), against a baseline of the
// same files written to a temporary name, committed to disk, renamed into place and deleted with
// plain stdio; and
// the ping's list of 1,000 unavailable accounts, against reading the same files with plain
// streams. Sizes 100, 1k and 5k accounts.
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include "runtime/agent/services/ag_avstat.h"
#include "runtime/core/os_diag.h"
#include "runtime/dsect/dsect_list.h"
#include "runtime/os/os_proc.h"
#include "tests/support/agent_dir.h"

namespace {

// Agent directory that the benchmarks in this program share. The constructor creates av_status and
// writes CONFIG.dat before it hands the directory to the runtime.
struct Scratch {
    testsupport::AgentDir agent;
    // Initialised from agent, so it must stay declared after it: members are built in declaration
    // order.
    std::string dir = agent.path();
    Scratch() {
        std::filesystem::create_directories(dir + "/DATA/av_status");
        std::ofstream(dir + "/DATA/CONFIG.dat") << "AGENT_DIR " << dir << "\n";
        OS_PROC_set_prod_dir(dir.c_str());
        OS_DIAG_set_debug_level(0);
    }
    // Removes the entries but keeps av_status itself, so the next run can write there at once.
    void clear() {
        for (const auto& e : std::filesystem::directory_iterator(dir + "/DATA/av_status")) std::filesystem::remove(e);
    }
};

// Built on the first call and kept until the program exits, so later calls reuse the same
// directory.
Scratch& scratch() {
    static Scratch s;
    return s;
}

// The account depends on i alone: 7 gives "100/user00007". The same i therefore names the same
// account in the marking and the unmarking pass.
AvStatus_Record record(int i) {
    AvStatus_Record r{};
    std::snprintf(r.cm, sizeof r.cm, "SAP");
    std::snprintf(r.account, sizeof r.account, "100/user%05d", i);
    std::snprintf(r.errcode, sizeof r.errcode, "-12");
    std::snprintf(r.errmsg, sizeof r.errmsg, "the account is locked");
    return r;
}

// One item is an account marked and then unmarked, so n = 100 makes 200 status calls but counts as
// 100 items.
void BM_SetAccountStatus(benchmark::State& state) {
    Scratch& s = scratch();
    s.clear();
    const int n = static_cast<int>(state.range(0));
    for (auto _ : state) {
        for (int i = 0; i < n; ++i) {
            AvStatus_Record r = record(i);
            gm_avstat_set_status(&r, AVSTAT_UNAVAILABLE);
        }
        for (int i = 0; i < n; ++i) {
            AvStatus_Record r = record(i);
            gm_avstat_set_status(&r, AVSTAT_AVAILABLE);
        }
    }
    state.SetItemsProcessed(state.iterations() * n);
}

void BM_SetAccountStatusPlainFiles(benchmark::State& state) {
    Scratch& s = scratch();
    s.clear();
    const int n = static_cast<int>(state.range(0));
    const std::string base = s.dir + "/DATA/av_status/";
    for (auto _ : state) {
        for (int i = 0; i < n; ++i) {
            char name[64];
            // The account's slash cannot stand in a file name, so it is written as %2f; the
            // doubled percent sign is printf's escape. For i = 7 the name is
            // "SAP_100%2fuser00007".
            std::snprintf(name, sizeof name, "SAP_100%%2fuser%05d", i);
            const std::string temp = base + name + ".temp";
            std::FILE* f = std::fopen(temp.c_str(), "w");
            std::fprintf(f, "AV_CM_NAME SAP\nAV_ACCOUNT_NAME 100/user%05d\nAV_ERRCDE SAP0012\nAV_ERRMSG %s\n", i,
                         "the account is locked");
            // Committed to disk as the agent's "wc" files are.
            std::fflush(f);
            ::fsync(::fileno(f));
            std::fclose(f);
            // Renaming only after the sync and the close means the .unav name never shows a
            // half-written file.
            std::rename(temp.c_str(), (base + name + ".unav").c_str());
        }
        for (int i = 0; i < n; ++i) {
            char name[64];
            std::snprintf(name, sizeof name, "SAP_100%%2fuser%05d.unav", i);
            std::remove((base + name).c_str());
        }
    }
    state.SetItemsProcessed(state.iterations() * n);
}

// Clears first, so that exactly the accounts 0 to n-1 are marked. Callers run it before their
// timing loop, which keeps the set-up out of the result.
void fill(int n) {
    Scratch& s = scratch();
    s.clear();
    for (int i = 0; i < n; ++i) {
        AvStatus_Record r = record(i);
        gm_avstat_set_status(&r, AVSTAT_UNAVAILABLE);
    }
}

void BM_UnavailableListToPing(benchmark::State& state) {
    fill(static_cast<int>(state.range(0)));
    for (auto _ : state) {
        // A fresh list for each iteration, freed at its end, keeps entries from piling up across
        // iterations; both steps are part of the measured time.
        DSECT_LIST list;
        DSECT_LIST_init(&list);
        AG_AVSTAT_append_Unav_List_ToPing("13", &list);
        DSECT_LIST_free(&list);
    }
    state.SetItemsProcessed(state.iterations() * state.range(0));
}

void BM_UnavailableListPlainStreams(benchmark::State& state) {
    fill(static_cast<int>(state.range(0)));
    const std::string dir = scratch().dir + "/DATA/av_status";
    for (auto _ : state) {
        // Sums the characters, not the number of lines: a line of 14 characters adds 14.
        std::size_t lines = 0;
        for (const auto& e : std::filesystem::directory_iterator(dir)) {
            std::ifstream in(e.path());
            for (std::string l; std::getline(in, l);) lines += l.size();
        }
        // Keeps the compiler from discarding the sum as unused.
        benchmark::DoNotOptimize(lines);
    }
    state.SetItemsProcessed(state.iterations() * state.range(0));
}

}  // namespace

// Arg supplies state.range(0). A benchmark and its baseline need the same sizes to be comparable.
BENCHMARK(BM_SetAccountStatus)->Arg(100)->Arg(1000)->Arg(5000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SetAccountStatusPlainFiles)->Arg(100)->Arg(1000)->Arg(5000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_UnavailableListToPing)->Arg(1000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_UnavailableListPlainStreams)->Arg(1000)->Unit(benchmark::kMillisecond);
