// Configuration tables: a forced load of a 5,000-key table against reading the same file with
// std::getline into a std::unordered_map (a quadratic append would show at once), and a
// sub-table lookup of the last key of the last section of a 100 x 20 sectioned file against a
// bare stat() of that file (the lookup compares the file's stamp at every call). Both run with
// the debug and buffered trace levels at 0.
#include <benchmark/benchmark.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <unordered_map>

#include "runtime/core/gm_param.h"
#include "runtime/core/os_diag.h"
#include "runtime/os/os_file.h"
#include "tests/support/agent_dir.h"

namespace {

// A temporary agent directory, made current, with its own platform state root.
struct Agent {
    testsupport::AgentDir agent;
    Agent() {
        std::ofstream big("DATA/BIG.dat");
        for (int i = 0; i < 5000; ++i) big << "KEY_" << i << "    value number " << i << " of the table\n";
        std::ofstream sect("DATA/SECT.dat");
        for (int s = 0; s < 100; ++s) {
            sect << "[SECTION_" << s << "]\n";
            for (int k = 0; k < 20; ++k) sect << "key_" << k << "  value " << s << "." << k << "\n";
        }
        OS_DIAG_set_debug_level(0);
        OS_DIAG_set_buffered_level(0);
    }
};

Agent& agent() {
    static Agent a;
    return a;
}

void BM_ParamLoadForce5000Keys(benchmark::State& state) {
    agent();
    for (auto _ : state) {
        int rc = GM_PARAM_load("BIG", GM_PARAM_LOAD_FORCE);
        if (rc != 1) state.SkipWithError("load failed");
        benchmark::DoNotOptimize(rc);
    }
    char value[GM_PARAM_GET_SIZE] = "";
    if (GM_PARAM_get("BIG", "KEY_4999", value) != 1) state.SkipWithError("last key missing");
    GM_PARAM_clear();
}
BENCHMARK(BM_ParamLoadForce5000Keys)->Unit(benchmark::kMicrosecond);

void BM_BaselineGetlineIntoUnorderedMap(benchmark::State& state) {
    agent();
    for (auto _ : state) {
        std::unordered_map<std::string, std::string> map;
        std::ifstream in("DATA/BIG.dat");
        std::string line;
        while (std::getline(in, line)) {
            std::size_t end = line.find_first_of(" =\t");
            std::size_t start = line.find_first_not_of(" \t", end + 1);
            map.emplace(line.substr(0, end), start == std::string::npos ? "" : line.substr(start));
        }
        benchmark::DoNotOptimize(map.size());
    }
}
BENCHMARK(BM_BaselineGetlineIntoUnorderedMap)->Unit(benchmark::kMicrosecond);

void BM_SubtableGetLastKeyOfLastSection(benchmark::State& state) {
    agent();
    char value[GM_PARAM_GET_SIZE] = "";
    if (GM_PARAM_subtable_get("SECT", "SECTION_99", "key_19", value) != 1) state.SkipWithError("lookup failed");
    for (auto _ : state) {
        int rc = GM_PARAM_subtable_get("SECT", "SECTION_99", "key_19", value);
        benchmark::DoNotOptimize(rc);
        benchmark::DoNotOptimize(value);
    }
}
BENCHMARK(BM_SubtableGetLastKeyOfLastSection);

void BM_BaselineStatOfTheFile(benchmark::State& state) {
    agent();
    struct stat st {};
    for (auto _ : state) {
        int rc = ::stat("DATA/SECT.dat", &st);
        benchmark::DoNotOptimize(rc);
        benchmark::DoNotOptimize(st);
    }
}
BENCHMARK(BM_BaselineStatOfTheFile);

}  // namespace

namespace {
void BM_FileLayerStatOfTheFile(benchmark::State& state) {
    agent();
    for (auto _ : state) {
        std::uint32_t size = 0;
        int spare = 0;
        char c[16], m[18];
        int rc = OS_FILE_stat("DATA\\SECT.dat", &size, &spare, c, m);
        benchmark::DoNotOptimize(rc);
    }
}
BENCHMARK(BM_FileLayerStatOfTheFile);
}
