// The tracker's pass over STATUS (AG_watch_file_loop) against a baseline of the same unavoidable
// work in plain code, in the same run, over 1,000, 10,000 and 50,000 status files:
// - Waiting: jobs in status "2" within their submission time-out. Their files do not change, so
//   the pass reads none (one stat per file decides); baseline: list the folder and stat every file.
// - Executing: jobs in status "4" whose module (the scripted tracking module double) answers "4"
//   unchanged. The pass touches every file, so the next pass parses each again; baseline: list the
//   folder, stat every file, read it whole and touch it.
// Both baselines also do, per file, what every job of a pass must do and a bare listing skips:
// the job's module is looked up through the connection cache, which takes a changed module table
// at its next use, so the module's table and the application-type map are looked at again (a stat
// of each); a waiting job's start time, a local time, is turned into a time to measure its wait.
// Tracing is off (debug and buffered level 0), so the lines measure the work, not the trace buffer.
// Targets: Waiting within 3x of its baseline, Executing within 4x, and for both the time per file
// at 50,000 within 1.5x of that at 1,000 (items_per_second of the /50000 line against /1000).
#include <benchmark/benchmark.h>
#include <dirent.h>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <string>

#include "runtime/agent/cm/ag_attach_cache.h"
#include "runtime/agent/tracker/ag_watch.h"
#include "runtime/core/gm_param.h"
#include "runtime/core/os_diag.h"
#include "tests/support/agent_dir.h"
#include "tests/support/cm_scripts.h"

namespace {

namespace fs = std::filesystem;

struct Scratch {
    testsupport::AgentDir agent;
    testsupport::FakeTrackModule module;   // answers "4" to every TRACK
    Scratch() {
        ::setenv("ZAD2A_SETENV_MORVEX_AGENT_NAME", "Default", 1);
        table("CONFIG", "PERSISTENT_CONNECTION N\nJAVA_AR N\nAGENT_TO_SERVER_CONNECT N\n");
        table("FAKETRK", std::string("CM_LIB_NAME ") + testsupport::kScriptedModule + "\nCM_DIR " + FAKECM_DIR + "\n");
        // The application-type map every agent has: without it each lookup lists DATA to match
        // the name in another case.
        table("APPLMAP", "[APPLTYPE]\n");
        if (!module.loaded()) std::abort();
        OS_DIAG_set_debug_level(0);
        OS_DIAG_set_buffered_level(0);
        AG_ATTACH_find_init();
    }
    void table(const std::string& name, const std::string& text) {
        std::ofstream(agent.path() + "/DATA/" + name + ".dat") << text;
        GM_PARAM_clear();
    }
    // n status files of jobs in the status given, in the writer's layout.
    void fill(int n, const char* status) {
        fs::remove_all(agent.path() + "/STATUS");
        fs::create_directories(agent.path() + "/STATUS");
        AG_watch_ecf_cache_init();
        char now[32];
        const std::time_t t = std::time(nullptr);
        std::strftime(now, sizeof now, "%Y%m%d%H%M%S", std::localtime(&t));
        for (int i = 0; i < n; ++i) {
            char orderno[16];
            std::snprintf(orderno, sizeof orderno, "%05d", i);
            const std::pair<const char*, std::string> keys[] = {
                {"STATUS_FILE_VERSION", "01"},          {"DSECT_HEADER_KEY_VERSION", "09"},
                {"DSECT_HEADER_KEY_APPID", "CM"},       {"DSECT_HEADER_KEY_SIID", "000000000001"},
                {"DSECT_HEADER_KEY_SID", "X "},         {"DSECT_HEADER_KEY_MID", "R"},
                {"DSECT_HEADER_KEY_LAST", "T"},         {"DSECT_HEADER_KEY_AGENT_NAME", "agent1"},
                {"DSECT_HEADER_KEY_QRNS_HOSTNAME", ""}, {"DSECT_HEADER_KEY_TASK_CLASS", "SAP"},
                {"DSECT_HEADER_KEY_APPL_TYPE", "FAKETRK"}, {"DSECT_HEADER_KEY_APPL_VERSION", "1"},
                {"DSECT_TYPE", "11"},                   {"ORDERNO", orderno},
                {"RUNNO", "1"},                         {"JOBNAME", std::string("JOB") + orderno},
                {"OWNER", "ops"},                       {"TASKTYPE", "J"},
                {"START_TIME", now},                    {"JOBSTATUS", status},
                {"PROCID", "77"},                       {"REQTYPE", "TRACK"},
            };
            std::ofstream f(agent.path() + "/STATUS/" + orderno + "_0001.dsect");
            for (const auto& [k, v] : keys) {
                char line[2200];
                std::snprintf(line, sizeof line, "%-35s %s\n", k, v.c_str());
                f << line;
            }
        }
    }
};

Scratch& scratch() {
    static Scratch s;
    return s;
}

// The baseline: list STATUS and stat each file (and read it whole and touch it when asked; else
// measure the wait since its start time), with a look at the module's table and the map per file.
void plain_pass(bool read) {
    DIR* d = ::opendir("STATUS");
    if (d == nullptr) std::abort();
    char path[512];
    static char buffer[8192];
    while (dirent* e = ::readdir(d)) {
        if (e->d_name[0] == '.') continue;
        std::snprintf(path, sizeof path, "STATUS/%s", e->d_name);
        struct stat st;
        if (::stat(path, &st) != 0) std::abort();
        struct stat table;
        benchmark::DoNotOptimize(::stat("DATA/FAKETRK.dat", &table));
        benchmark::DoNotOptimize(::stat("DATA/APPLMAP.dat", &table));
        if (read) {
            const int fd = ::open(path, O_RDONLY);
            while (::read(fd, buffer, sizeof buffer) > 0) {
            }
            ::futimens(fd, nullptr);
            ::close(fd);
        } else {
            std::tm start{};
            start.tm_year = 126;
            start.tm_mon = 11;
            start.tm_mday = 13;
            start.tm_hour = 12;
            start.tm_isdst = -1;
            benchmark::DoNotOptimize(std::time(nullptr) - std::mktime(&start));
        }
        benchmark::DoNotOptimize(st.st_size);
    }
    ::closedir(d);
}

void tracker_pass(benchmark::State& state) {
    OS_COMM_HANDLE handle{};
    OS_COMM_SESSION session{};
    const int rc = AG_watch_file_loop(&handle, &session);
    if (rc != AG_WATCH_NOTHING_TO_DO) state.SkipWithError("the pass did not end with nothing to do");
}

void run(benchmark::State& state, const char* status, bool tracker, bool read) {
    Scratch& s = scratch();
    s.fill(static_cast<int>(state.range(0)), status);
    if (tracker) tracker_pass(state);   // the first pass parses every file
    for (auto _ : state) {
        if (tracker) {
            state.PauseTiming();
            s.module.forget_calls();
            state.ResumeTiming();
            tracker_pass(state);
        } else {
            plain_pass(read);
        }
    }
    state.SetItemsProcessed(state.iterations() * state.range(0));
}

void BM_WaitingBaseline(benchmark::State& state) { run(state, "2", false, false); }
void BM_WaitingTracker(benchmark::State& state) { run(state, "2", true, false); }
void BM_ExecutingBaseline(benchmark::State& state) { run(state, "4", false, true); }
void BM_ExecutingTracker(benchmark::State& state) { run(state, "4", true, false); }

#define SIZES ->Arg(1000)->Arg(10000)->Arg(50000)->Unit(benchmark::kMillisecond)
BENCHMARK(BM_WaitingBaseline) SIZES;
BENCHMARK(BM_WaitingTracker) SIZES;
BENCHMARK(BM_ExecutingBaseline) SIZES;
BENCHMARK(BM_ExecutingTracker) SIZES;

}  // namespace
