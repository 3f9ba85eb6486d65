// Writing a key value by value through the key store: the cost of one reg_set_value while a key
// fills from empty to 1,000, 10,000 and 100,000 values (each value a new name, as a table is
// written). The time per value is the figure: it stays the same for every size when a write
// costs the value's own bytes, not the key's.
// Baselines: the same values appended one by one to a plain file with fprintf and an fflush
// after each, so that every value has reached the file when its call returns, as with the
// key store; and the same with the work the store's guarantees need (see the last one).
// Making and deleting keys: 1,000, 10,000 and 100,000 keys made as chains four deep, each chain
// by one reg_create, then deleted deepest first; the baseline does the folder and file work
// every key needs in plain code (see BM_BaselineMakeDeleteFolders).
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <stdlib.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "runtime/platform/plat_keystore.h"
#include "runtime/platform/plat_state.h"
#include "tests/support/agent_dir.h"

namespace {

// The figures of the value writes are compared with their baseline's, run for run: each is taken
// as the least of several repetitions (the time a write costs when nothing else on the machine
// gets in its way), and each repetition runs long enough to hold many writes. The largest size
// takes a second or more a run and is repeated less.
void repeated(benchmark::internal::Benchmark* b) {
    b->Unit(benchmark::kMillisecond)
        ->MinTime(0.5)
        ->ComputeStatistics("min", [](const std::vector<double>& v) { return *std::min_element(v.begin(), v.end()); })
        ->DisplayAggregatesOnly(true);
}
void small_sizes(benchmark::internal::Benchmark* b) { repeated(b->Arg(1000)->Arg(10000)->Repetitions(7)); }
void large_size(benchmark::internal::Benchmark* b) { repeated(b->Arg(100000)->Repetitions(3)); }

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
BENCHMARK(BM_KeyStoreFillKey)->Apply(small_sizes);
BENCHMARK(BM_KeyStoreFillKey)->Apply(large_size);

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
BENCHMARK(BM_BaselineAppendFile)->Apply(small_sizes);
BENCHMARK(BM_BaselineAppendFile)->Apply(large_size);

// The floor of a set that keeps the store's guarantees, in plain code: under an exclusive lock
// another process would take too, check by a stat that the file is still the one written last,
// append the value's record past the committed end, and commit it by rewriting the head with
// the new length, so that a reader or a killed writer sees the old or the new value, never a
// torn file. The files stay open (the only work left out of the store's set).
void BM_BaselineLockedAppendCommit(benchmark::State& state) {
    Scratch& s = scratch();
    const int values = static_cast<int>(state.range(0));
    const std::string file = s.dir + "/commit.dat";
    const std::string lock_file = s.dir + "/commit.lock";
    const int lock = ::open(lock_file.c_str(), O_RDWR | O_CREAT, 0600);
    if (lock < 0) std::abort();
    for (auto _ : state) {
        const int fd = ::open(file.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0600);
        if (fd < 0) std::abort();
        char head[32];
        off_t committed = std::snprintf(head, sizeof head, "HEAD %20d\n", 0);
        if (::pwrite(fd, head, static_cast<std::size_t>(committed), 0) != committed) std::abort();
        for (int v = 0; v < values; ++v) {
            char name[32], data[64], record[160];
            value(v, name, sizeof name, data, sizeof data);
            if (::flock(lock, LOCK_EX) != 0) std::abort();
            struct stat st {};
            if (::stat(file.c_str(), &st) != 0 || st.st_size != committed) std::abort();
            const int n = std::snprintf(record, sizeof record, "set %zu %zu\n%s\n%s\n", std::strlen(name),
                                        std::strlen(data), name, data);
            if (::pwrite(fd, record, static_cast<std::size_t>(n), committed) != n) std::abort();
            committed += n;
            const int h = std::snprintf(head, sizeof head, "HEAD %20lld\n", static_cast<long long>(committed));
            if (::pwrite(fd, head, static_cast<std::size_t>(h), 0) != h) std::abort();
            ::flock(lock, LOCK_UN);
        }
        ::close(fd);
    }
    ::close(lock);
    state.SetItemsProcessed(state.iterations() * values);
}
BENCHMARK(BM_BaselineLockedAppendCommit)->Apply(small_sizes);
BENCHMARK(BM_BaselineLockedAppendCommit)->Apply(large_size);

constexpr int kTreeDepth = 4;

void BM_KeyStoreMakeDeleteTree(benchmark::State& state) {
    scratch();
    const int chains = static_cast<int>(state.range(0)) / kTreeDepth;
    plat::RegKey* top = nullptr;
    if (plat::reg_create(plat::Hive::LocalMachine, "Software\\Tree", plat::kKeyAll, &top) != 0) std::abort();
    for (auto _ : state) {
        for (int c = 0; c < chains; ++c) {
            plat::RegKey* k = nullptr;
            const std::string path = "Software\\Tree\\Chain" + std::to_string(c) + "\\Level1\\Level2\\Level3";
            if (plat::reg_create(plat::Hive::LocalMachine, path, plat::kKeyAll, &k) != 0) std::abort();
            plat::reg_close(k);
        }
        for (int c = 0; c < chains; ++c) {
            std::string path = "Chain" + std::to_string(c) + "\\Level1\\Level2\\Level3";
            for (int level = 0; level < kTreeDepth; ++level) {
                if (plat::reg_delete_key(top, path) != 0) std::abort();
                path.resize(path.rfind('\\') == std::string::npos ? 0 : path.rfind('\\'));
            }
        }
    }
    plat::reg_close(top);
    state.SetItemsProcessed(state.iterations() * chains * kTreeDepth);
}
BENCHMARK(BM_KeyStoreMakeDeleteTree)->Arg(1000)->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond);

// The floor of making and deleting a key in plain code: under its parent's lock (an exclusive
// lock on the parent's lock file, opened by a path from a folder held open), the key's folder
// made, its lock file made and its values file written by a temporary file and a rename, and a
// record appended to the parent's file (open all along); the delete locks the parent again,
// lists the folder, removes its two files and the folder and appends to the parent's file.
void BM_BaselineMakeDeleteFolders(benchmark::State& state) {
    Scratch& s = scratch();
    const int chains = static_cast<int>(state.range(0)) / kTreeDepth;
    const std::string root = s.dir + "/folders";
    ::mkdir(root.c_str(), 0700);
    const int root_fd = ::open(root.c_str(), O_PATH | O_DIRECTORY);
    if (root_fd < 0) std::abort();
    const int parent_file = ::open((root + "/.values").c_str(), O_RDWR | O_CREAT, 0600);
    if (parent_file < 0) std::abort();
    off_t parent_end = 0;
    const auto append_parent = [&] {
        if (::pwrite(parent_file, "stamp 1700000000 0\n", 19, parent_end) != 19) std::abort();
        parent_end += 19;
    };
    const auto locked = [&](const std::string& folder) {
        const int fd = ::openat(root_fd, (folder.empty() ? std::string(".lock") : folder + "/.lock").c_str(),
                                O_RDWR | O_CREAT, 0600);
        if (fd < 0 || ::flock(fd, LOCK_EX) != 0) std::abort();
        return fd;
    };
    const auto chain = [](int c, int depth) {
        std::string path = "c" + std::to_string(c);
        for (int level = 1; level < depth; ++level) path += "/l" + std::to_string(level);
        return path;
    };
    for (auto _ : state) {
        for (int c = 0; c < chains; ++c) {
            for (int depth = 1; depth <= kTreeDepth; ++depth) {
                const std::string key = chain(c, depth);
                const std::string parent = depth == 1 ? std::string() : chain(c, depth - 1);
                const int lock = locked(parent);
                if (::mkdirat(root_fd, key.c_str(), 0700) != 0) std::abort();
                const int own = locked(key);
                const int tmp = ::openat(root_fd, (key + "/.values.tmp").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
                if (tmp < 0 || ::write(tmp, "name 2\nl1\nstamp 1700000000 0\n", 29) != 29) std::abort();
                ::close(tmp);
                if (::renameat(root_fd, (key + "/.values.tmp").c_str(), root_fd, (key + "/.values").c_str()) != 0) std::abort();
                append_parent();
                ::close(own);
                ::close(lock);
            }
        }
        for (int c = 0; c < chains; ++c) {
            for (int depth = kTreeDepth; depth >= 1; --depth) {
                const std::string key = chain(c, depth);
                const int lock = locked(depth == 1 ? std::string() : chain(c, depth - 1));
                const int dir = ::openat(root_fd, key.c_str(), O_RDONLY | O_DIRECTORY);
                char entries[4096];
                if (dir < 0 || ::syscall(SYS_getdents64, dir, entries, sizeof entries) <= 0) std::abort();
                if (::unlinkat(dir, ".values", 0) != 0 || ::unlinkat(dir, ".lock", 0) != 0) std::abort();
                ::close(dir);
                if (::unlinkat(root_fd, key.c_str(), AT_REMOVEDIR) != 0) std::abort();
                append_parent();
                ::close(lock);
            }
        }
    }
    ::close(parent_file);
    ::close(root_fd);
    state.SetItemsProcessed(state.iterations() * chains * kTreeDepth);
}
BENCHMARK(BM_BaselineMakeDeleteFolders)->Arg(1000)->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond);

}  // namespace
