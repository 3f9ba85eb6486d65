// Merging a directory of log files into one file: OS_FILE_merge_files of 10 sources of 1,000,
// 10,000 and 100,000 lines in all (about 100 bytes each, one header line per source) into a new
// target, against a baseline of the
// same work done bare: each source read with fgets and each line written with one raw write to
// the target, the source then removed. The merge writes line by line too; the difference is
// the file layer's own cost. The merge runs with tracing as in service (debug level 0,
// buffered level 5: lines of level 5 and below go to the in-memory trace buffer) and with
// tracing off (buffered level 0).
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>

#include "runtime/core/os_diag.h"
#include "runtime/os/os_file.h"
#include "runtime/platform/plat_state.h"
#include "tests/support/agent_dir.h"

namespace {

constexpr int kSources = 10;

struct Scratch {
    testsupport::AgentDir agent;
    std::string dir = agent.path();
    Scratch() {
        std::filesystem::create_directories(dir + "/DAILYLOG/in");
        std::ofstream(dir + "/DATA/CONFIG.dat") << "AGENT_DIR " << dir << "\n";
    }
    static std::string template_dir(int total) { return "/DAILYLOG/template" + std::to_string(total); }
    // The sources of `total` lines in all, made once per size.
    void make(int total) {
        const std::string from = dir + template_dir(total);
        if (std::filesystem::exists(from)) return;
        std::filesystem::create_directories(from);
        const int lines = total / kSources;
        for (int s = 0; s < kSources; ++s) {
            std::ofstream out(from + "/src" + std::to_string(s) + ".log", std::ios::binary);
            out << "HEADER date time process thread message of the daily log, one line per event, "
                   "about a hundred bytes\n";
            for (int i = 1; i < lines; ++i) {
                char line[128];
                std::snprintf(line, sizeof line, "20261213 10:%02d:%02d qrnag %05d event %06d of source %02d %-30s\n",
                              i / 60 % 60, i % 60, 4242, i, s, "with some padding text");
                out << line;
            }
        }
    }
    void refill(int total) {
        make(total);
        std::filesystem::remove(dir + "/DAILYLOG/merged.log");
        for (int s = 0; s < kSources; ++s) {
            std::string name = "/src" + std::to_string(s) + ".log";
            std::filesystem::copy_file(dir + template_dir(total) + name, dir + "/DAILYLOG/in" + name,
                                       std::filesystem::copy_options::overwrite_existing);
        }
    }
};

Scratch& scratch() {
    static Scratch s;
    return s;
}

void BM_MergeFiles(benchmark::State& state) {
    Scratch& s = scratch();
    OS_DIAG_set_debug_level(0);
    const int total = static_cast<int>(state.range(0));
    OS_DIAG_set_buffered_level(static_cast<int>(state.range(1)));
    for (auto _ : state) {
        state.PauseTiming();
        s.refill(total);
        state.ResumeTiming();
        if (OS_FILE_merge_files("DAILYLOG\\in", "*.log", "merged.log", "DAILYLOG", 1, 0) != 1) {
            state.SkipWithError("merge failed");
            break;
        }
    }
    state.SetItemsProcessed(state.iterations() * total);
}
BENCHMARK(BM_MergeFiles)
    ->ArgsProduct({{1000, 10000, 100000}, {5, 0}})
    ->ArgNames({"lines", "buffered_level"})
    ->Unit(benchmark::kMillisecond);

void BM_BaselineFgetsWrite(benchmark::State& state) {
    Scratch& s = scratch();
    const int total = static_cast<int>(state.range(0));
    for (auto _ : state) {
        state.PauseTiming();
        s.refill(total);
        state.ResumeTiming();
        int out = ::open("DAILYLOG/merged.log", O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
        bool header_done = false;
        for (int k = 0; k < kSources; ++k) {
            std::string src = "DAILYLOG/in/src" + std::to_string(k) + ".log";
            std::FILE* in = std::fopen(src.c_str(), "r");
            char line[1024];
            bool first = true;
            while (std::fgets(line, sizeof line, in) != nullptr) {
                if (first && header_done) {
                    first = false;
                    continue;
                }
                first = false;
                if (::write(out, line, std::strlen(line)) < 0) state.SkipWithError("write failed");
            }
            header_done = true;
            std::fclose(in);
            ::unlink(src.c_str());
        }
        ::close(out);
    }
    state.SetItemsProcessed(state.iterations() * total);
}
BENCHMARK(BM_BaselineFgetsWrite)->Arg(1000)->Arg(10000)->Arg(100000)->ArgName("lines")->Unit(benchmark::kMillisecond);

}  // namespace
