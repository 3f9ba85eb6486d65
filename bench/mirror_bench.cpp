// The registry mirror over 50 tables of 100 values, each with 3 subtables of 100 values:
// - unchanged (every table current, 48): against reading the same keys' stamps directly
//   through the key store;
// - all changed (every key newer than its file, as after the tables were edited): against
//   writing the same files over with fprintf, and with fprintf and an fsync per file (the mirror
//   makes each data file durable before it reports);
// - all missing (the first pass after an install: every file made anew): against the same
//   durable files made anew (BM_BaselineFprintfFsyncNew).
#include <benchmark/benchmark.h>

#include <stdlib.h>
#include <sys/time.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>

#include "runtime/os/os_file.h"
#include "runtime/platform/plat_clock.h"
#include "runtime/platform/plat_keystore.h"
#include "runtime/platform/plat_state.h"
#include "tests/support/agent_dir.h"

namespace {

constexpr int kTables = 50;
constexpr int kValues = 100;
constexpr int kSubkeys = 3;
const std::string kProduct = "Software\\Morvex Software\\QUARNEL/Agent\\";

void fill(plat::RegKey* k) {
    for (int v = 0; v < kValues; ++v) {
        char name[32], data[64];
        std::snprintf(name, sizeof name, "KEY_%03d", v);
        std::snprintf(data, sizeof data, "value number %d of the table", v);
        plat::reg_set_value(k, name, plat::kRegSz, data, static_cast<std::uint32_t>(std::strlen(data) + 1));
    }
}

struct Scratch {
    testsupport::AgentDir agent;
    std::string dir = agent.path();
    Scratch() {
        for (const char* d : {"/DATA/SSL/CERT", "/LOCKS", "/BASE"}) std::filesystem::create_directories(dir + d);
        ::setenv("ZAD2A_SETENV_MORVEX_AGENT_NAME", "Default", 1);
        plat::FakeClock past(1700000000, 0);   // keys older than any file written by the run
        plat::set_clock_source(&past);
        for (int t = 0; t < kTables; ++t) {
            plat::RegKey* k = nullptr;
            if (plat::reg_create(plat::Hive::LocalMachine, kProduct + "T" + std::to_string(t), plat::kKeyAll, &k) != 0) {
                std::abort();
            }
            fill(k);
            for (int s = 0; s < kSubkeys; ++s) {
                plat::RegKey* sub = nullptr;
                plat::reg_create(k, "SUB" + std::to_string(s), plat::kKeyAll, &sub);
                fill(sub);
                plat::reg_close(sub);
            }
            plat::reg_close(k);
        }
        plat::set_clock_source(nullptr);
    }
    // Every data file older than its key (the keys were written at 1700000000).
    void age_files() {
        const struct timeval old[2] = {{1600000000, 0}, {1600000000, 0}};
        for (int t = 0; t < kTables; ++t) {
            if (::utimes((dir + "/DATA/T" + std::to_string(t) + ".dat").c_str(), old) != 0) std::abort();
        }
    }
    void remove_files() {
        for (int t = 0; t < kTables; ++t) std::filesystem::remove(dir + "/DATA/T" + std::to_string(t) + ".dat");
    }
};

Scratch& scratch() {
    static Scratch s;
    return s;
}

void BM_MirrorUnchanged(benchmark::State& state) {
    scratch();
    OS_FILE_copy_registry_to_files();
    for (auto _ : state) benchmark::DoNotOptimize(OS_FILE_copy_registry_to_files());
}
BENCHMARK(BM_MirrorUnchanged)->Unit(benchmark::kMillisecond);

void BM_BaselineReadStamps(benchmark::State& state) {
    scratch();
    for (auto _ : state) {
        for (int t = 0; t < kTables; ++t) {
            plat::RegKey* k = nullptr;
            plat::reg_open(plat::Hive::LocalMachine, kProduct + "T" + std::to_string(t), plat::kKeyRead, &k);
            plat::RegKeyInfo info;
            plat::reg_query_info(k, &info);
            for (int s = 0; s < kSubkeys; ++s) {
                plat::RegKey* sub = nullptr;
                plat::reg_open(k, "SUB" + std::to_string(s), plat::kKeyRead, &sub);
                plat::reg_query_info(sub, &info);
                benchmark::DoNotOptimize(info.last_write.sec);
                plat::reg_close(sub);
            }
            plat::reg_close(k);
        }
    }
}
BENCHMARK(BM_BaselineReadStamps)->Unit(benchmark::kMillisecond);

void BM_MirrorAllChanged(benchmark::State& state) {
    Scratch& s = scratch();
    OS_FILE_copy_registry_to_files();
    for (auto _ : state) {
        state.PauseTiming();
        s.age_files();
        state.ResumeTiming();
        benchmark::DoNotOptimize(OS_FILE_copy_registry_to_files());
    }
}
BENCHMARK(BM_MirrorAllChanged)->Unit(benchmark::kMillisecond);

void BM_MirrorAllMissing(benchmark::State& state) {
    Scratch& s = scratch();
    for (auto _ : state) {
        state.PauseTiming();
        s.remove_files();
        state.ResumeTiming();
        benchmark::DoNotOptimize(OS_FILE_copy_registry_to_files());
    }
}
BENCHMARK(BM_MirrorAllMissing)->Unit(benchmark::kMillisecond);

// The same files written with fprintf; with durable true each is also flushed and synced to
// the disk before it is closed, as the mirror does with every data file it writes; with fresh
// true a lock file "LOCKS/B<n>.lock" is made before each file and deleted after it.
void write_baseline(Scratch& s, bool durable, bool fresh = false) {
    for (int t = 0; t < kTables; ++t) {
        const std::string lock = s.dir + "/LOCKS/B" + std::to_string(t) + ".lock";
        if (fresh) std::fclose(std::fopen(lock.c_str(), "w"));
        std::FILE* f = std::fopen((s.dir + "/BASE/T" + std::to_string(t) + ".dat").c_str(), "w");
        for (int sub = -1; sub < kSubkeys; ++sub) {
            if (sub >= 0) std::fprintf(f, "\n[SUB%d]\n", sub);
            for (int v = 0; v < kValues; ++v) {
                char name[32], data[64];
                std::snprintf(name, sizeof name, "KEY_%03d", v);
                std::snprintf(data, sizeof data, "value number %d of the table", v);
                std::fprintf(f, "%-*s %.*s\n", 35, name, 2048, data);
            }
        }
        if (durable && (std::fflush(f) != 0 || ::fsync(::fileno(f)) != 0)) std::abort();
        std::fclose(f);
        if (fresh) std::remove(lock.c_str());
    }
}

void BM_BaselineFprintf(benchmark::State& state) {
    Scratch& s = scratch();
    for (auto _ : state) write_baseline(s, false);
}
BENCHMARK(BM_BaselineFprintf)->Unit(benchmark::kMillisecond);

void BM_BaselineFprintfFsync(benchmark::State& state) {
    Scratch& s = scratch();
    for (auto _ : state) write_baseline(s, true);
}
BENCHMARK(BM_BaselineFprintfFsync)->Unit(benchmark::kMillisecond);

// The floor under the all-missing mirror: the durable files, each made anew (the old one
// deleted outside the timing, as the mirror's first run finds them missing),
// with a lock file made before and deleted after it. New files cost the file system more than
// files written over: it allocates each inode and syncs the directory with the file.
void BM_BaselineFprintfFsyncNew(benchmark::State& state) {
    Scratch& s = scratch();
    for (auto _ : state) {
        state.PauseTiming();
        for (int t = 0; t < kTables; ++t) std::filesystem::remove(s.dir + "/BASE/T" + std::to_string(t) + ".dat");
        state.ResumeTiming();
        write_baseline(s, true, true);
    }
}
BENCHMARK(BM_BaselineFprintfFsyncNew)->Unit(benchmark::kMillisecond);

}  // namespace
