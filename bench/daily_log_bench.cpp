// The daily log: one GM_LOG_write_msg line at the default trace levels against an fopen("a"),
// fprintf and fclose of the same line, the floor a line is held to (within 1.5x), and against an
// open for appending, a write and a close of it (also with the agent's file lock taken and
// released around the write), each formatted in the loop from the clock as every line must be,
// in the same run. And the queued logger's
// producer: a trace line of about 120 bytes handed to the Logger by 1 and 8 threads (10^5
// lines in all) against fwrite + fflush of the same line on the producing thread.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <string>

#include "runtime/core/gm_log.h"
#include "runtime/core/gm_logger.h"
#include "runtime/core/os_diag.h"
#include "runtime/os/os_proc.h"
#include "runtime/platform/plat_state.h"
#include "runtime/platform/plat_thread.h"
#include "tests/support/agent_dir.h"

namespace {

constexpr int kLines = 100000;

// A temporary agent directory with its own platform state, made current for the whole run.
struct Scratch {
    testsupport::AgentDir agent;
    std::string dir = agent.path();
    Scratch() {
        ::setenv("ZAD2A_SETENV_MORVEX_AGENT_NAME", "Default", 1);
        std::ofstream(dir + "/DATA/MSGTBL.dat") << "0044 Critical error in thread %s: %s\n";
        std::ofstream(dir + "/DATA/CONFIG.dat") << "AG_LOG_ON Y\n";
        OS_PROC_set_name("qrnag");
        OS_PROC_set_prod_dir(".");
        OS_PROC_set_thread_name("BENCH");
    }
};

Scratch& scratch() {
    static Scratch s;
    return s;
}

const char* const kText = "OS_FILE_open: file 'DATA\\sapacc.dat' opened, mode 'rb+', fd 7, size 123456789 bytes";

// Argument 1: the trace levels as in service (every trace line of the call is formatted into
// the in-memory trace buffer); 0: no trace buffer, which shows the cost of the line itself.
void BM_DailyLogLine(benchmark::State& state) {
    scratch();
    const int buffered = os_diag_levels.buffered;
    if (state.range(0) == 0) OS_DIAG_set_buffered_level(0);
    for (auto _ : state) benchmark::DoNotOptimize(GM_LOG_write_msg("0044", "17", kText));
    OS_DIAG_set_buffered_level(buffered);
}
BENCHMARK(BM_DailyLogLine)->Arg(1)->Arg(0);

// What every line must do whatever the code: read the clock, name the day's file from the date
// and fill the message text's arguments; the line with its stamp is then formatted from these.
struct LineParts {
    struct tm local {};
    char message[512];
};

void line_parts(LineParts* parts, char* path, std::size_t path_size) {
    const std::time_t now = std::time(nullptr);
    localtime_r(&now, &parts->local);
    const struct tm& local = parts->local;
    std::snprintf(path, path_size, "DAILYLOG/%04d%02d%02d.log", local.tm_year + 1900, local.tm_mon + 1, local.tm_mday);
    std::snprintf(parts->message, sizeof parts->message, "Critical error in thread %s: %s", "17", kText);
}

constexpr const char* kLineFormat = "%02d%02d %02d%02d%02d %-15.15s %-12.12s %s\n";

int format_line(char* path, std::size_t path_size, char* line, std::size_t line_size) {
    LineParts parts;
    line_parts(&parts, path, path_size);
    const struct tm& local = parts.local;
    return std::snprintf(line, line_size, kLineFormat, local.tm_mon + 1, local.tm_mday, local.tm_hour, local.tm_min,
                         local.tm_sec, " 44", "BENCH", parts.message);
}

// The floor the daily-log line is held to: fopen("a"), fprintf of the line and fclose.
void BM_BaselineFopenFprintfFclose(benchmark::State& state) {
    scratch();
    char path[64];
    LineParts parts;
    for (auto _ : state) {
        line_parts(&parts, path, sizeof path);
        const struct tm& local = parts.local;
        std::FILE* f = std::fopen(path, "a");
        benchmark::DoNotOptimize(std::fprintf(f, kLineFormat, local.tm_mon + 1, local.tm_mday, local.tm_hour,
                                              local.tm_min, local.tm_sec, " 44", "BENCH", parts.message));
        std::fclose(f);
    }
}
BENCHMARK(BM_BaselineFopenFprintfFclose);

void BM_BaselineAppendWriteClose(benchmark::State& state) {
    scratch();
    char path[64];
    char line[1024];
    for (auto _ : state) {
        const int n = format_line(path, sizeof path, line, sizeof line);
        int fd = ::open(path, O_WRONLY | O_APPEND | O_CREAT, 0644);
        benchmark::DoNotOptimize(::write(fd, line, static_cast<std::size_t>(n)));
        ::close(fd);
    }
}
BENCHMARK(BM_BaselineAppendWriteClose);

// The same with the agent's file lock every process takes on the daily log while it appends:
// the floor of a daily-log line.
void BM_BaselineAppendLockedWriteClose(benchmark::State& state) {
    scratch();
    char path[64];
    char line[1024];
    for (auto _ : state) {
        const int n = format_line(path, sizeof path, line, sizeof line);
        int fd = ::open(path, O_WRONLY | O_APPEND | O_CREAT, 0644);
        ::flock(fd, LOCK_EX | LOCK_NB);
        benchmark::DoNotOptimize(::write(fd, line, static_cast<std::size_t>(n)));
        ::flock(fd, LOCK_UN);
        ::close(fd);
    }
}
BENCHMARK(BM_BaselineAppendLockedWriteClose);

// A trace line of about 120 bytes.
std::string trace_line() {
    return std::string("1114 22:13:20:250 KESTRIO:") + kText + "\n";
}

void BM_QueuedLoggerProducer(benchmark::State& state) {
    scratch();
    const int id = 100000 + state.thread_index();
    if (state.thread_index() == 0) OS_DIAG_set_debug_level(0);
    OS_DIAG_logger_registration r{};
    std::snprintf(r.trace_name, sizeof r.trace_name, "B%d", id);
    std::snprintf(r.trace_path, sizeof r.trace_path, "PROCLOG\\queued_%d.log", id);
    r.level_slots[0] = 1;
    r.thread_id = id;
    Logger_register(&r);
    const std::string line = trace_line();
    for (auto _ : state) Logger_enqueue(line.c_str(), id, 1);
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * line.size()));
    Logger_flush();   // outside the timed loop: the writer catches up before the next run
}
BENCHMARK(BM_QueuedLoggerProducer)->Threads(1)->Iterations(kLines)->UseRealTime();
BENCHMARK(BM_QueuedLoggerProducer)->Threads(8)->Iterations(kLines / 8)->UseRealTime();

void BM_BaselineFwriteFflush(benchmark::State& state) {
    scratch();
    char path[64];
    std::snprintf(path, sizeof path, "PROCLOG/direct_%d.log", state.thread_index());
    std::FILE* f = std::fopen(path, "a");
    const std::string line = trace_line();
    for (auto _ : state) {
        std::fwrite(line.data(), 1, line.size(), f);
        std::fflush(f);
    }
    std::fclose(f);
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * line.size()));
}
BENCHMARK(BM_BaselineFwriteFflush)->Threads(1)->Iterations(kLines)->UseRealTime();
BENCHMARK(BM_BaselineFwriteFflush)->Threads(8)->Iterations(kLines / 8)->UseRealTime();

}  // namespace
