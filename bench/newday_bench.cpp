// The new day's clean-up of expired job files (AG_newday_clean_exit_folder over STATUS) against a
// baseline of the same unavoidable work in plain code, in the same run, over 1,000, 10,000 and
// 100,000 files of jobs ten days old with a retention of three days:
// - NewDay: each file is listed, stat'ed, read as a key/value list, its module (the job module
//   double, whose SYSOUT "CLEAR" does nothing) clears its output through one cached connection,
//   the file is deleted and the deletion written to the daily log.
// - Baseline: list STATUS, stat every file and delete it.
// - ReadBaseline: the same with each file read whole as well, which the new day cannot leave out
//   (the job's module and order number are in it).
// Tracing is off (debug and buffered level 0), so the lines measure the work, not the trace buffer.
// Targets: NewDay within 3x of its baseline, and the time per file at 100,000 within 1.5x of that
// at 1,000 (items_per_second of the /100000 line against /1000).
#include <benchmark/benchmark.h>
#include <dirent.h>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <cstdio>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <string>
#include <utility>

#include "runtime/agent/cm/ag_attach_cache.h"
#include "runtime/agent/services/ag_newday.h"
#include "runtime/core/gm_param.h"
#include "runtime/core/os_diag.h"
#include "tests/support/cm_scripts.h"
#include "tests/support/agent_dir.h"

namespace {

namespace fs = std::filesystem;

struct Scratch {
    testsupport::AgentDir agent;
    testsupport::FakeSubmitModule module;
    Scratch() {
        table("CONFIG", "AGENT_DIR " + agent.path() + "\n");
        table("FAKESUB", std::string("CM_LIB_NAME ") + testsupport::kScriptedModule + "\nCM_DIR " + FAKECM_DIR + "\n");
        table("MSGTBL", "0023 DELETED %s %s %s %s %s\n0024 DELETED WITH ERROR %s %s %s %s: %s\n");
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
    // n job files ten days old, in the writer's layout.
    void fill(int n) {
        fs::remove_all(agent.path() + "/STATUS");
        fs::create_directories(agent.path() + "/STATUS");
        const std::time_t old = std::time(nullptr) - 10 * 86400;
        const timeval times[2] = {{old, 0}, {old, 0}};
        for (int i = 0; i < n; ++i) {
            char orderno[16];
            std::snprintf(orderno, sizeof orderno, "%05d", i);
            const std::string path = agent.path() + "/STATUS/" + orderno + "_0001.dsect";
            {
                std::ofstream f(path);
                const std::pair<const char*, std::string> keys[] = {
                    {"DSECT_HEADER_KEY_APPL_TYPE", "FAKESUB"}, {"DSECT_TYPE", "11"},  {"ORDERNO", orderno},
                    {"RUNNO", "1"}, {"JOBNAME", std::string("JOB") + orderno},          {"JOBSTATUS", "3"},
                };
                for (const auto& [k, v] : keys) {
                    char line[2200];
                    std::snprintf(line, sizeof line, "%-35s %s\n", k, v.c_str());
                    f << line;
                }
            }
            ::utimes(path.c_str(), times);
        }
    }
};

Scratch& scratch() {
    static Scratch s;
    return s;
}

// The plain work of a clean: each job file's age looked at and the file removed; with reading,
// each file read whole first.
void plain_clean(bool reading) {
    DIR* d = ::opendir("STATUS");
    if (d == nullptr) std::abort();
    char path[512];
    char block[4096];
    while (dirent* e = ::readdir(d)) {
        if (e->d_name[0] == '.') continue;
        std::snprintf(path, sizeof path, "STATUS/%s", e->d_name);
        struct stat st;
        if (::stat(path, &st) != 0) std::abort();
        benchmark::DoNotOptimize(st.st_mtime);
        if (reading) {
            const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
            if (fd < 0) std::abort();
            while (::read(fd, block, sizeof block) > 0) benchmark::DoNotOptimize(block[0]);
            ::close(fd);
        }
        if (::unlink(path) != 0) std::abort();
    }
    ::closedir(d);
}

enum class Clean { kPlain, kPlainReading, kNewDay };

void run(benchmark::State& state, Clean how) {
    Scratch& s = scratch();
    char today[16];
    const std::time_t now = std::time(nullptr);
    std::strftime(today, sizeof today, "%Y%m%d", std::localtime(&now));
    for (auto _ : state) {
        state.PauseTiming();
        s.fill(static_cast<int>(state.range(0)));
        s.module.forget_calls();
        state.ResumeTiming();
        if (how == Clean::kNewDay) {
            ULVError err{};
            AG_newday_clean_exit_folder("STATUS", "3", today, &err);
        } else {
            plain_clean(how == Clean::kPlainReading);
        }
        state.PauseTiming();
        if (!fs::is_empty(s.agent.path() + "/STATUS")) state.SkipWithError("files were left");
        state.ResumeTiming();
    }
    state.SetItemsProcessed(state.iterations() * state.range(0));
}

// Each size's three lines run one after the other, so that their ratio sees the same load of
// the machine; the short 1,000-file pass is repeated more often to steady it.
[[maybe_unused]] const bool registered = [] {
    const std::pair<const char*, Clean> lines[] = {
        {"BM_CleanBaseline", Clean::kPlain}, {"BM_CleanReadBaseline", Clean::kPlainReading},
        {"BM_CleanNewDay", Clean::kNewDay}};
    for (const int files : {1000, 10000, 100000}) {
        for (const auto& [name, how] : lines) {
            benchmark::RegisterBenchmark(name, run, how)
                ->Arg(files)
                ->Iterations(files == 1000 ? 10 : 3)
                ->Unit(benchmark::kMillisecond);
        }
    }
    return true;
}();

}  // namespace
