// Writing a key value by value through the key store: the cost of one reg_set_value while a key
// fills from empty to 1,000, 10,000 and 100,000 values (each value a new name, as a table is
// written). The time per value is the figure: it stays the same for every size when a write
// costs the value's own bytes, not the key's.
// Baseline: the same values appended one by one to a plain file with fprintf and an fflush
// after each, so that every value has reached the file when its call returns, as with the
// key store.
#include <benchmark/benchmark.h>

#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "runtime/platform/plat_keystore.h"
#include "runtime/platform/plat_state.h"
#include "tests/support/agent_dir.h"

namespace {

struct Scratch {
    testsupport::AgentDir agent;
    std::string dir = agent.path();
};

Scratch& scratch() {
    static Scratch s;
    return s;
}

void value(int v, char* name, std::size_t name_size, char* data, std::size_t data_size) {
    std::snprintf(name, name_size, "KEY_%05d", v);
    std::snprintf(data, data_size, "value number %d of the table", v);
}

void BM_KeyStoreFillKey(benchmark::State& state) {
    scratch();
    const int values = static_cast<int>(state.range(0));
    int round = 0;
    for (auto _ : state) {
        state.PauseTiming();
        const std::string path = "Software\\Fill\\K" + std::to_string(round++);
        plat::RegKey* k = nullptr;
        if (plat::reg_create(plat::Hive::LocalMachine, path, plat::kKeyAll, &k) != 0) std::abort();
        state.ResumeTiming();
        for (int v = 0; v < values; ++v) {
            char name[32], data[64];
            value(v, name, sizeof name, data, sizeof data);
            if (plat::reg_set_value(k, name, plat::kRegSz, data, static_cast<std::uint32_t>(std::strlen(data) + 1)) != 0) {
                std::abort();
            }
        }
        state.PauseTiming();
        plat::reg_close(k);
        plat::reg_delete_key(plat::Hive::LocalMachine, path);
        state.ResumeTiming();
    }
    state.SetItemsProcessed(state.iterations() * values);
}
BENCHMARK(BM_KeyStoreFillKey)->Arg(1000)->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond);

void BM_BaselineAppendFile(benchmark::State& state) {
    Scratch& s = scratch();
    const int values = static_cast<int>(state.range(0));
    const std::string file = s.dir + "/append.txt";
    for (auto _ : state) {
        std::FILE* f = std::fopen(file.c_str(), "w");
        if (f == nullptr) std::abort();
        for (int v = 0; v < values; ++v) {
            char name[32], data[64];
            value(v, name, sizeof name, data, sizeof data);
            if (std::fprintf(f, "%s %s\n", name, data) < 0 || std::fflush(f) != 0) std::abort();
        }
        std::fclose(f);
    }
    state.SetItemsProcessed(state.iterations() * values);
}
BENCHMARK(BM_BaselineAppendFile)->Arg(1000)->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond);

}  // namespace
