// Cost of a trace line: a buffered line (debug 0, buffered 5: formatted into memory, no file)
// against snprintf of the same line, and a line below both levels against an empty call.
#include <benchmark/benchmark.h>

#include <cstdio>

#include "runtime/core/os_diag.h"

namespace {

const char* const kPath = "DATA\\sapacc.dat";
const char* const kMode = "rb+";

// The trace line's text; with its stamp and name the line is about 120 bytes.
#define LINE_FORMAT "OS_FILE_open: file '%s' opened, mode '%s', fd %d, size %lld bytes, rc = %d"

void BM_TraceBufferedLine(benchmark::State& state) {
    OS_DIAG_open("", "KESTRIO");
    OS_DIAG_set_debug_level(0);
    OS_DIAG_set_buffered_level(5);
    int i = 0;
    for (auto _ : state) {
        OS_DIAG_TRACE(3, LINE_FORMAT, kPath, kMode, i, 123456789LL + i, 1);
        ++i;
    }
}
BENCHMARK(BM_TraceBufferedLine);

void BM_BaselineSnprintfOfTheLine(benchmark::State& state) {
    char buffer[512];
    int i = 0;
    for (auto _ : state) {
        int n = std::snprintf(buffer, sizeof buffer, "%s %s:" LINE_FORMAT "\n", "1114 22:13:20:250", "KESTRIO", kPath,
                              kMode, i, 123456789LL + i, 1);
        benchmark::DoNotOptimize(n);
        benchmark::DoNotOptimize(buffer);
        ++i;
    }
    state.counters["line_bytes"] = static_cast<double>(
        std::snprintf(buffer, sizeof buffer, "%s %s:" LINE_FORMAT "\n", "1114 22:13:20:250", "KESTRIO", kPath, kMode,
                      0, 123456789LL, 1));
}
BENCHMARK(BM_BaselineSnprintfOfTheLine);

void BM_TraceLineBelowTheLevels(benchmark::State& state) {
    OS_DIAG_set_debug_level(0);
    OS_DIAG_set_buffered_level(0);
    int i = 0;
    for (auto _ : state) {
        OS_DIAG_TRACE(1, LINE_FORMAT, kPath, kMode, i, 123456789LL + i, 1);
        ++i;
        benchmark::ClobberMemory();
    }
    OS_DIAG_set_buffered_level(5);
}
BENCHMARK(BM_TraceLineBelowTheLevels);

__attribute__((noinline)) void empty_function(int) { asm volatile(""); }

void BM_BaselineEmptyCall(benchmark::State& state) {
    int i = 0;
    for (auto _ : state) {
        empty_function(i);
        ++i;
        benchmark::ClobberMemory();
    }
}
BENCHMARK(BM_BaselineEmptyCall);

}  // namespace
