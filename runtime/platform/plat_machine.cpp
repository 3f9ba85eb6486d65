/*
 * Answers questions about the machine from /proc, sysconf and uname, reading them afresh on each
 * call. cpu_times asks the function held in g_source when there is one and reads /proc/stat
 * otherwise. That atomic pointer is the only state kept between calls, so it can be swapped while
 * other threads sample.
 */
#include "runtime/platform/plat_machine.h"

#include <sys/utsname.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstring>

namespace plat {
namespace {

std::atomic<CpuTimesSource> g_source{nullptr};

bool read_proc_stat(CpuTimes* out) {
    std::FILE* f = std::fopen("/proc/stat", "r");
    if (f == nullptr) return false;
    char line[512] = {};
    bool ok = std::fgets(line, sizeof line, f) != nullptr;
    std::fclose(f);
    unsigned long long v[8] = {};
    // Seven fields are enough, since the eighth is read but not used. A parse failure sets no
    // errno of its own, hence the EIO.
    if (!ok || std::sscanf(line, "cpu %llu %llu %llu %llu %llu %llu %llu %llu", &v[0], &v[1], &v[2], &v[3], &v[4],
                           &v[5], &v[6], &v[7]) < 7) {
        errno = EIO;
        return false;
    }
    // Clock ticks to 100-nanosecond units.
    long hz = ::sysconf(_SC_CLK_TCK);
    // At 100 ticks a second a tick is 100000 units, so 250 ticks become 25000000, which is 2.5
    // seconds.
    std::uint64_t unit = 10000000ULL / static_cast<std::uint64_t>(hz > 0 ? hz : 100);
    const std::uint64_t user = v[0], nice = v[1], system = v[2], idle = v[3], iowait = v[4], irq = v[5],
                        softirq = v[6];
    out->user = (user + nice) * unit;
    out->idle = (idle + iowait) * unit;
    // Since kernel includes idle, busy time is kernel - idle + user.
    out->kernel = (system + irq + softirq + idle + iowait) * unit;
    return true;
}

}  // namespace

bool cpu_times(CpuTimes* out) {
    if (out == nullptr) return false;
    CpuTimesSource source = g_source.load();
    return source != nullptr ? source(out) : read_proc_stat(out);
}

void set_cpu_times_source(CpuTimesSource source) { g_source.store(source); }

std::string machine_architecture() {
    struct utsname u {};
    if (::uname(&u) != 0) return {};
    return u.machine;
}

int online_processors() {
    long n = ::sysconf(_SC_NPROCESSORS_ONLN);
    // sysconf gives -1 when it cannot tell; callers then get 1, never 0 or less.
    return n > 0 ? static_cast<int>(n) : 1;
}

std::string processor_model() {
    std::FILE* f = std::fopen("/proc/cpuinfo", "r");
    if (f == nullptr) return {};
    char line[512];
    std::string model;
    while (std::fgets(line, sizeof line, f) != nullptr) {
        if (std::strncmp(line, "model name", 10) == 0) {
            const char* colon = std::strchr(line, ':');
            if (colon != nullptr) {
                model = colon + 1;
                while (!model.empty() && (model.front() == ' ' || model.front() == '\t')) model.erase(0, 1);
                while (!model.empty() && (model.back() == '\n' || model.back() == ' ')) model.pop_back();
            }
            break;
        }
    }
    std::fclose(f);
    return model;
}

}  // namespace plat
