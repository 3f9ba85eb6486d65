// The pid search by command line over all processes of the machine, against a bare loop that
// lists /proc and reads every command line. The search's instance matches nothing, so both
// read every process.
#include <benchmark/benchmark.h>

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "runtime/core/os_diag.h"
#include "runtime/os/os_proc_daemon.h"
#include "tests/support/agent_dir.h"

namespace {

struct Setup {
    testsupport::AgentDir agent;
    Setup() { ::setenv("ZAD2A_SETENV_MORVEX_AGENT_NAME", "no_such_instance_for_the_bench", 1); }
};
Setup g_setup;

void BM_GetPidByName(benchmark::State& state) {
    OS_DIAG_set_debug_level(0);
    OS_DIAG_set_buffered_level(0);
    char pid[OS_PROC_PID_SIZE];
    for (auto _ : state) {
        int rc = os_proc_get_pid_by_name("ATW1", pid);
        benchmark::DoNotOptimize(rc);
        if (rc != 1 || pid[0] != '\0') state.SkipWithError("unexpected result");
    }
}
BENCHMARK(BM_GetPidByName)->Unit(benchmark::kMicrosecond);

void BM_Baseline_ListProcReadCmdlines(benchmark::State& state) {
    char buf[4096];
    for (auto _ : state) {
        std::size_t total = 0;
        DIR* d = ::opendir("/proc");
        while (struct dirent* e = ::readdir(d)) {
            if (e->d_name[0] < '1' || e->d_name[0] > '9') continue;
            char path[300];
            std::snprintf(path, sizeof path, "/proc/%s/cmdline", e->d_name);
            int fd = ::open(path, O_RDONLY | O_CLOEXEC);
            if (fd < 0) continue;
            ssize_t n;
            while ((n = ::read(fd, buf, sizeof buf)) > 0) total += static_cast<std::size_t>(n);
            ::close(fd);
        }
        ::closedir(d);
        benchmark::DoNotOptimize(total);
    }
}
BENCHMARK(BM_Baseline_ListProcReadCmdlines)->Unit(benchmark::kMicrosecond);

}  // namespace
