// Reading files and registry-backed tables through the file layer, each against a baseline of
// the same work in the same run:
// - files of 1,000, 10,000 and 100,000 40-byte lines: OS_FILE_fopen + OS_FILE_fgets, and
//   OS_FILE_open (mode 3) + OS_FILE_gets with a 2,048-byte buffer, against std::getline on an
//   ifstream;
// - a registry-backed table of 1,000 (and 10,000) values read with OS_FILE_fopen (mode 4),
//   OS_FILE_fgets to the end and OS_FILE_fclose, against the same table as a disk file read
//   through the same calls.
// Each read of the layer runs twice: tracing as in service (debug level 0, buffered level 5:
// every line read is also formatted into the in-memory trace buffer) and with tracing off
// (buffered level 0), which shows the layer's own cost.
#include <benchmark/benchmark.h>

#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>

#include "runtime/core/os_diag.h"
#include "runtime/os/os_file.h"
#include "runtime/platform/plat_keystore.h"
#include "runtime/platform/plat_state.h"
#include "tests/support/agent_dir.h"

namespace {

// The line files: TEMP/lines_<n>.txt.
std::string lines_file(int n) { return "lines_" + std::to_string(n) + ".txt"; }

// A temporary agent directory with its own platform state, made current for the whole run.
struct Scratch {
    testsupport::AgentDir agent;
    std::string dir = agent.path();
    Scratch() {
        ::setenv("ZAD2A_SETENV_MORVEX_AGENT_NAME", "Default", 1);

        for (int n : {1000, 10000, 100000}) {
            std::ofstream lines(dir + "/TEMP/" + lines_file(n), std::ios::binary);
            for (int i = 0; i < n; ++i) {
                char line[64];
                std::snprintf(line, sizeof line, "%-33s%06d\n", "line of forty bytes ....", i);   // 39 + '\n'
                lines << line;
            }
        }
    }
    void write_table(int values, const char* key, const char* disk) {
        plat::RegKey* k = nullptr;
        const std::string path = std::string("Software\\Morvex Software\\QUARNEL/Agent\\") + key;
        if (plat::reg_create(plat::Hive::LocalMachine, path, plat::kKeyAll, &k) != 0) std::abort();
        std::ofstream out(dir + "/DATA/" + disk + ".dat", std::ios::binary);
        for (int i = 0; i < values; ++i) {
            char name[32], data[64];
            std::snprintf(name, sizeof name, "KEY_%05d", i);
            std::snprintf(data, sizeof data, "value number %d of the table", i);
            plat::reg_set_value(k, name, plat::kRegSz, data, static_cast<std::uint32_t>(std::strlen(data) + 1));
            out << name << "=" << data << "\n";
        }
        plat::reg_close(k);
    }
};

Scratch& scratch() {
    static Scratch s;
    return s;
}

// Benchmark argument: 1 traces as in service, 0 traces nothing.
void set_tracing(const benchmark::State& state) {
    OS_DIAG_set_debug_level(0);
    OS_DIAG_set_buffered_level(state.range(0) != 0 ? 5 : 0);
}

void BM_LinesGetlineBaseline(benchmark::State& state) {
    scratch();
    const int lines = static_cast<int>(state.range(0));
    const std::string path = "TEMP/" + lines_file(lines);
    for (auto _ : state) {
        std::ifstream in(path);
        std::string line;
        int n = 0;
        while (std::getline(in, line)) ++n;
        if (n != lines) state.SkipWithError("wrong line count");
    }
    state.SetItemsProcessed(state.iterations() * lines);
}
BENCHMARK(BM_LinesGetlineBaseline)->Arg(1000)->Arg(10000)->Arg(100000)->Unit(benchmark::kMicrosecond);

// Arguments: tracing (1 as in service, 0 none), lines.
void BM_LinesFopenFgets(benchmark::State& state) {
    scratch();
    set_tracing(state);
    const int lines = static_cast<int>(state.range(1));
    const std::string path = "TEMP\\" + lines_file(lines);
    for (auto _ : state) {
        fd_reg* r = nullptr;
        if (OS_FILE_fopen(path.c_str(), &r, OS_FILE_READ) != 1) state.SkipWithError("open failed");
        char line[2048];
        int n = 0;
        while (OS_FILE_fgets(line, sizeof line, r) == 1) ++n;
        OS_FILE_fclose(r);
        if (n != lines) state.SkipWithError("wrong line count");
    }
    state.SetItemsProcessed(state.iterations() * lines);
}
BENCHMARK(BM_LinesFopenFgets)->ArgsProduct({{1, 0}, {1000, 10000, 100000}})->Unit(benchmark::kMicrosecond);

void BM_LinesOpenGets(benchmark::State& state) {
    scratch();
    set_tracing(state);
    const int lines = static_cast<int>(state.range(1));
    const std::string path = "TEMP\\" + lines_file(lines);
    for (auto _ : state) {
        fd_reg* r = nullptr;
        if (OS_FILE_open(&r, path.c_str(), OS_FILE_READ_NOLOCK) != 1) state.SkipWithError("open failed");
        char line[2048];
        int n = 0;
        while (OS_FILE_gets(line, sizeof line, r) == 1) ++n;
        OS_FILE_close(r);
        if (n != lines) state.SkipWithError("wrong line count");
    }
    state.SetItemsProcessed(state.iterations() * lines);
}
BENCHMARK(BM_LinesOpenGets)->ArgsProduct({{1, 0}, {1000, 10000, 100000}})->Unit(benchmark::kMicrosecond);

// The tables are made when a benchmark first needs them: the key store rewrites a key's values
// file with every value set, so a table of 10,000 values takes long to make.
void need_tables(int values) {
    static bool made_1k = false, made_10k = false;
    bool& made = values == 1000 ? made_1k : made_10k;
    if (made) return;
    made = true;
    if (values == 1000) {
        scratch().write_table(1000, "REG1K", "DISK1K");
    } else {
        scratch().write_table(10000, "REG10K", "DISK10K");
    }
}

void read_table(benchmark::State& state, const char* path, int values, bool registry) {
    need_tables(values);
    set_tracing(state);
    for (auto _ : state) {
        fd_reg* r = nullptr;
        if (OS_FILE_fopen(path, &r, OS_FILE_READ) != 1 || r->registry_backed != (registry ? 1 : 0)) {
            state.SkipWithError("open failed");
            break;
        }
        char line[4096];
        int n = 0;
        while (OS_FILE_fgets(line, sizeof line, r) == 1) ++n;
        OS_FILE_fclose(r);
        if (n != values) state.SkipWithError("wrong value count");
    }
    state.SetItemsProcessed(state.iterations() * values);
}

void BM_Table1000DiskBaseline(benchmark::State& state) { read_table(state, "DATA\\DISK1K.dat", 1000, false); }
void BM_Table1000Registry(benchmark::State& state) { read_table(state, "DATA\\REG1K.dat", 1000, true); }
void BM_Table10000DiskBaseline(benchmark::State& state) { read_table(state, "DATA\\DISK10K.dat", 10000, false); }
void BM_Table10000Registry(benchmark::State& state) { read_table(state, "DATA\\REG10K.dat", 10000, true); }
BENCHMARK(BM_Table1000DiskBaseline)->Arg(1)->Arg(0)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Table1000Registry)->Arg(1)->Arg(0)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Table10000DiskBaseline)->Arg(1)->Arg(0)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Table10000Registry)->Arg(1)->Arg(0)->Unit(benchmark::kMicrosecond);

}  // namespace
