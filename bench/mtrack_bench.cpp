// The multi-tracker and its tracker workers against baselines of the same unavoidable work in
// plain code, in the same run:
// - WorkerPass: a worker's pass over 1,000, 10,000 and 50,000 status files that all changed a
//   moment ago (so each is looked at and skipped, no module call); baseline: list STATUS, stat
//   each file and its lock path, sort the "date|name" texts, stat each file again. Target: within
//   3x, and n log n (items_per_second of /50000 against /1000).
// - LockCycle: 10,000 lock-track-unlock cycles of one job lock; baseline: open, lock, stat the
//   path and the descriptor, write, unlink, unlock and close the same file. Target: within 2x.
// - MtrackPass: the multi-tracker's pass over 1,000, 10,000 and 50,000 files with 0, 10 and 50 %
//   of them starving (after the first pass found them); baseline: a bare listing with a stat of
//   each file. Target: within 2x.
// - Distribute: 10,000 events handed out over 100 active workers; baseline: the same frames sent
//   round robin on the same sockets. Target: within 2x.
// Tracing is off (debug and buffered level 0).
#include <benchmark/benchmark.h>
#include <dirent.h>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "runtime/agent/mtrack/ag_mtrack.h"
#include "runtime/agent/mtrack/ag_mtrackw.h"
#include "runtime/comm/os_event.h"
#include "runtime/core/gm_param.h"
#include "runtime/core/os_diag.h"
#include "runtime/os/os_file.h"
#include "runtime/os/os_proc_daemon.h"
#include "tests/comm/comm_test_util.h"
#include "tests/support/agent_dir.h"

namespace {

namespace fs = std::filesystem;

int g_next_pid = 1;
int start_nothing(const char*, char* pid) {
    std::snprintf(pid, OS_PROC_PID_SIZE, "%d", g_next_pid++);
    return 1;
}
int kill_nothing(const char*, const char*) { return 1; }
int test_nothing() { return 1; }
int alert_nothing(const char*, const char*, int, const char*, const char*, int) { return 1; }

struct Scratch {
    testsupport::AgentDir agent;
    commtest::Listener listener;
    int peer = -1;
    Scratch() {
        ::setenv("ZAD2A_SETENV_MORVEX_AGENT_NAME", "Default", 1);
        std::ofstream(agent.path() + "/DATA/CONFIG.dat")
            << "PERSISTENT_CONNECTION N\nJAVA_AR N\nTRACKER_EVENT_PORT " << listener.port << "\n";
        std::ofstream(agent.path() + "/DATA/MSGTBL.dat") << "0048 STARVE %s %s %s\n";
        GM_PARAM_clear();
        fs::create_directories(agent.path() + "/LOCKS");
        OS_DIAG_set_debug_level(0);
        OS_DIAG_set_buffered_level(0);
        AG_MTRACK_HOOKS h{start_nothing, kill_nothing, test_nothing, alert_nothing};
        AG_mtrack_set_hooks(&h);
        AG_MTRACKW_set_identity("ATW000", "1");
        // The worker's pass checks its event connection before each job.
        OS_EVENT_open_connection(AG_MTRACKW_connection());
        peer = listener.accept_one();
    }
    // n status files, changed now, except the first starving_percent % (changed long ago).
    void fill(int n, int starving_percent = 0) {
        fs::remove_all(agent.path() + "/STATUS");
        fs::create_directories(agent.path() + "/STATUS");
        const std::time_t now = std::time(nullptr);
        const int starving = n * starving_percent / 100;
        for (int i = 0; i < n; ++i) {
            char name[64];
            std::snprintf(name, sizeof name, "%s/STATUS/%05d_0001.dsect", agent.path().c_str(), i);
            std::ofstream(name) << "JOBSTATUS 4\n";
            const std::time_t t = i < starving ? now - 1000 : now;
            timeval times[2] = {{t, 0}, {t, 0}};
            ::utimes(name, times);
        }
    }
};

Scratch& scratch() {
    static Scratch* s = new Scratch;
    return *s;
}

const int kSizes[] = {1000, 10000, 50000};

void BM_WorkerPass(benchmark::State& state) {
    Scratch& s = scratch();
    s.fill(static_cast<int>(state.range(0)));
    OS_COMM_HANDLE handle{};
    OS_COMM_SESSION session{};
    for (auto _ : state) benchmark::DoNotOptimize(ag_mtrackw_file_loop(&handle, &session));
    state.SetItemsProcessed(state.iterations() * state.range(0));
}

void BM_WorkerPassBaseline(benchmark::State& state) {
    Scratch& s = scratch();
    s.fill(static_cast<int>(state.range(0)));
    const std::string dir = s.agent.path() + "/STATUS/";
    const std::string locks = s.agent.path() + "/LOCKS/";
    for (auto _ : state) {
        std::vector<std::string> good;
        DIR* d = ::opendir(dir.c_str());
        struct stat st {};
        while (dirent* e = ::readdir(d)) {
            if (e->d_name[0] == '.') continue;
            if (::stat((locks + e->d_name + ".lock").c_str(), &st) == 0) continue;
            if (::stat((dir + e->d_name).c_str(), &st) != 0) continue;
            good.push_back(std::to_string(st.st_mtime) + "|" + e->d_name);
        }
        ::closedir(d);
        std::sort(good.begin(), good.end());
        for (const std::string& g : good) benchmark::DoNotOptimize(::stat((dir + g.substr(g.find('|') + 1)).c_str(), &st));
    }
    state.SetItemsProcessed(state.iterations() * state.range(0));
}

void BM_LockCycle(benchmark::State& state) {
    scratch();
    for (auto _ : state) {
        for (int i = 0; i < 10000; ++i) {
            fd_reg* lock = nullptr;
            AG_MTRACKW_ecf_lock("00001_0001.dsect", &lock);
            AG_MTRACKW_ecf_unlock("00001_0001.dsect", &lock);
        }
    }
    state.SetItemsProcessed(state.iterations() * 10000);
}

void BM_LockCycleBaseline(benchmark::State& state) {
    Scratch& s = scratch();
    const std::string path = s.agent.path() + "/LOCKS/00001_0001.dsect.lock";
    const char info[] = "ATW000|1";
    for (auto _ : state) {
        for (int i = 0; i < 10000; ++i) {
            const int fd = ::open(path.c_str(), O_RDWR | O_CREAT, 0644);
            ::flock(fd, LOCK_EX | LOCK_NB);
            struct stat a {}, b {};
            ::fstat(fd, &a);
            ::stat(path.c_str(), &b);
            benchmark::DoNotOptimize(::pwrite(fd, info, sizeof info, 0));
            ::unlink(path.c_str());
            ::flock(fd, LOCK_UN);
            ::close(fd);
        }
    }
    state.SetItemsProcessed(state.iterations() * 10000);
}

void BM_MtrackPass(benchmark::State& state) {
    Scratch& s = scratch();
    s.fill(static_cast<int>(state.range(0)), static_cast<int>(state.range(1)));
    ag_mtrack_reset_state();
    ag_mtrack_file_loop();   // finds the starving jobs once
    for (auto _ : state) benchmark::DoNotOptimize(ag_mtrack_file_loop());
    state.SetItemsProcessed(state.iterations() * state.range(0));
    ag_mtrack_reset_state();
}

void BM_MtrackPassBaseline(benchmark::State& state) {
    Scratch& s = scratch();
    s.fill(static_cast<int>(state.range(0)), static_cast<int>(state.range(1)));
    const std::string dir = s.agent.path() + "/STATUS/";
    for (auto _ : state) {
        DIR* d = ::opendir(dir.c_str());
        struct stat st {};
        while (dirent* e = ::readdir(d)) {
            if (e->d_name[0] != '.') benchmark::DoNotOptimize(::stat((dir + e->d_name).c_str(), &st));
        }
        ::closedir(d);
    }
    state.SetItemsProcessed(state.iterations() * state.range(0));
}

constexpr int kWorkers = 100;
constexpr int kEvents = 10000;

// 100 socket pairs: the multi-tracker's ends and the workers' ends, which the run drains.
struct Pairs {
    int ours[kWorkers];
    int theirs[kWorkers];
    Pairs() {
        for (int i = 0; i < kWorkers; ++i) {
            int sv[2];
            ::socketpair(AF_UNIX, SOCK_STREAM, 0, sv);
            ours[i] = sv[0];
            theirs[i] = sv[1];
            const int big = 1 << 20;
            ::setsockopt(sv[0], SOL_SOCKET, SO_SNDBUF, &big, sizeof big);
            ::setsockopt(sv[1], SOL_SOCKET, SO_RCVBUF, &big, sizeof big);
        }
    }
    ~Pairs() {
        for (int i = 0; i < kWorkers; ++i) {
            ::close(ours[i]);
            ::close(theirs[i]);
        }
    }
    void drain() {
        char buf[65536];
        for (int fd : theirs) {
            while (::recv(fd, buf, sizeof buf, MSG_DONTWAIT) > 0) {
            }
        }
    }
};

void BM_Distribute(benchmark::State& state) {
    scratch();
    Pairs pairs;
    ag_mtrack_reset_state();
    ag_mtrack_add_n_workers(kWorkers);
    int i = 0;
    for (ULVLIST_node* n = ag_mtrack_workers()->head; n != nullptr; n = n->next, ++i) {
        auto* e = reinterpret_cast<TrackerWorker_Entry*>(n->data);
        e->socket = pairs.ours[i];
        e->connection = OS_EVENT_WORKER_REGISTERED;
        e->record->status = WORKER_ACTIVE;
    }
    for (auto _ : state) {
        int kind = 0;
        for (int k = 0; k < kEvents; ++k) benchmark::DoNotOptimize(ag_mtrack_distribute_event("FAKETRK", "J1 1", &kind));
        state.PauseTiming();
        pairs.drain();
        state.ResumeTiming();
    }
    state.SetItemsProcessed(state.iterations() * kEvents);
    // The sockets are the pairs' own: the entries forget them before the lists go.
    for (ULVLIST_node* n = ag_mtrack_workers()->head; n != nullptr; n = n->next)
        reinterpret_cast<TrackerWorker_Entry*>(n->data)->socket = OS_COMM_NO_SOCKET;
    ag_mtrack_reset_state();
}

void BM_DistributeBaseline(benchmark::State& state) {
    Pairs pairs;
    const char frame[] = "$^$  12FAKETRK J1 1";
    for (auto _ : state) {
        for (int k = 0; k < kEvents; ++k)
            benchmark::DoNotOptimize(::send(pairs.ours[k % kWorkers], frame, sizeof frame - 1, MSG_NOSIGNAL));
        state.PauseTiming();
        pairs.drain();
        state.ResumeTiming();
    }
    state.SetItemsProcessed(state.iterations() * kEvents);
}

void sizes(benchmark::internal::Benchmark* b) {
    for (int n : kSizes) b->Arg(n);
}
void sizes_starving(benchmark::internal::Benchmark* b) {
    for (int n : kSizes) {
        for (int p : {0, 10, 50}) b->Args({n, p});
    }
}

BENCHMARK(BM_WorkerPass)->Apply(sizes)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_WorkerPassBaseline)->Apply(sizes)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_LockCycle)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_LockCycleBaseline)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_MtrackPass)->Apply(sizes_starving)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_MtrackPassBaseline)->Apply(sizes_starving)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Distribute)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DistributeBaseline)->Unit(benchmark::kMillisecond);

}  // namespace
