// Machine facts and the CPU-time sampler.
#pragma once

#include <cstdint>
#include <string>

namespace plat {

// The machine's CPU times in 100-nanosecond units since boot, as the agent's workload data
// counts them: user = user + nice; kernel = system + irq + softirq + idle + iowait (kernel
// includes idle); idle = idle + iowait.
struct CpuTimes {
    std::uint64_t idle = 0;
    std::uint64_t kernel = 0;
    std::uint64_t user = 0;
};
// From the first line of /proc/stat (or the test source). false with errno when unreadable.
bool cpu_times(CpuTimes* out);
// Test seam: every later cpu_times asks this function (nullptr goes back to /proc/stat).
using CpuTimesSource = bool (*)(CpuTimes* out);
void set_cpu_times_source(CpuTimesSource source);

// The machine's hardware name (uname), the number of online processors, the processor model
// (/proc/cpuinfo "model name", empty when not known).
std::string machine_architecture();
int online_processors();
std::string processor_model();

}  // namespace plat
