// The costs of the runtime's locks, each against the plain work it stands in for:
// - a named mutex made and closed (paid on every registry-backed table open) against open +
//   flock + close of a plain file;
// - a numbered lock taken and left at debug level 0 against a std::recursive_mutex.
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <stdlib.h>
#include <sys/file.h>
#include <unistd.h>

#include <cstdlib>
#include <mutex>
#include <string>

#include "runtime/core/os_diag.h"
#include "runtime/os/os_ipc.h"
#include "tests/support/agent_dir.h"

namespace {

// A state root of the run's own, removed at exit.
struct Root {
    testsupport::AgentDir agent;
    std::string dir = agent.path();
};
Root g_root;

void quiet() {
    OS_DIAG_set_debug_level(0);
    OS_DIAG_set_buffered_level(0);
}

void BM_MutexCreateNewClose(benchmark::State& state) {
    quiet();
    for (auto _ : state) {
        OS_IPC_MUTEX h = nullptr;
        int rc = OS_IPC_mutex_create_new(&h, "Global\\A1,Software-Morvex Software-QUARNEL/Agent-CONFIG,1");
        benchmark::DoNotOptimize(rc);
        OS_IPC_mutex_close(h);
    }
}
BENCHMARK(BM_MutexCreateNewClose);

void BM_Baseline_OpenFlockClose(benchmark::State& state) {
    const std::string path = g_root.dir + "/plain.lock";
    for (auto _ : state) {
        int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
        int rc = ::flock(fd, LOCK_EX | LOCK_NB);
        benchmark::DoNotOptimize(rc);
        ::close(fd);
    }
}
BENCHMARK(BM_Baseline_OpenFlockClose);

void BM_SemLockUnlock(benchmark::State& state) {
    quiet();
    std::int64_t id = 0;
    OS_IPC_sem_create(&id, "102 SUBTABLE_Mutex", 0);
    OS_IPC_init_registry_critical_section();
    for (auto _ : state) {
        OS_IPC_sem_lock(id, 0);
        OS_IPC_sem_unlock(id);
    }
}
BENCHMARK(BM_SemLockUnlock);

void BM_Baseline_RecursiveMutex(benchmark::State& state) {
    static std::recursive_mutex m;
    for (auto _ : state) {
        m.lock();
        m.unlock();
        benchmark::ClobberMemory();
    }
}
BENCHMARK(BM_Baseline_RecursiveMutex);

}  // namespace
