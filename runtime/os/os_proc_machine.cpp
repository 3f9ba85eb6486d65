/*
 * Gathers facts about the host and measures its CPU use for workload data. The environment is
 * asked first for architecture and processor count, and the platform answers only for a variable
 * that is not set. A workload figure is the average of several os_proc_getCpuUsage calls, each of
 * which blocks its caller between two readings of the system times. The encrypted-file reader sits
 * in an atomic pointer that get_cpu_specs loads once, so a replacement must be installed before
 * the first call to it.
 */
#include "runtime/os/os_proc_machine.h"

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>

#include "runtime/comm/gm_scrty.h"
#include "runtime/comm/os_comm_names.h"
#include "runtime/core/gm_param.h"
#include "runtime/core/os_diag.h"
#include "runtime/os/os_proc.h"
#include "runtime/platform/plat_clock.h"
#include "runtime/platform/plat_machine.h"

namespace {

constexpr std::size_t kSpecsSize = 61440;

// Empties the buffer before reading, so a read that fails without writing leaves an empty string.
// The size is capped at INT_MAX because the reader takes an int, and a larger size_t could turn
// negative in the cast.
int default_read_encrypted(const char* path, const char* key, char* buffer, std::size_t size) {
    if (buffer == nullptr || size == 0) return 2;
    buffer[0] = '\0';
    const int room = size > static_cast<std::size_t>(INT_MAX) ? INT_MAX : static_cast<int>(size);
    return GM_SCRTY_readEncryptedFile(0, key, path, buffer, room);
}

std::atomic<OS_PROC_read_encrypted_fn> g_read_encrypted{default_read_encrypted};

// Cuts text that does not fit to size - 1 characters and still ends it with a zero.
void copy(char* out, std::size_t size, const std::string& text) { std::snprintf(out, size, "%s", text.c_str()); }

}  // namespace

// Null puts the default back, so the stored pointer is never null and get_cpu_specs can call it
// unchecked.
void OS_PROC_set_read_encrypted_file(OS_PROC_read_encrypted_fn fn) {
    g_read_encrypted.store(fn != nullptr ? fn : default_read_encrypted);
}

int OS_PROC_gather_machine_details(OS_PROC_machine_details* r) {
    static const char* const kFn = "OS_PROC_gather_machine_details";
    OS_DIAG_TRACE(3, ">>> %s", kFn);
    std::memset(r, 0, sizeof *r);
    copy(r->os_type, sizeof r->os_type, "Windows");
    // An unset variable is answered by the platform rather than read as nothing.
    const char* arch = std::getenv("PROCESSOR_ARCHITECTURE");
    std::string a = arch != nullptr ? std::string(arch).substr(0, 99) : plat::machine_architecture();
    // Only these exact spellings are renamed; any other value, such as "x86", is passed on as it
    // is.
    if (a == "IA64" || a == "ia64") a = "Itanium";
    else if (a == "AMD64" || a == "amd64") a = "x86_64";
    copy(r->cpu_arch, sizeof r->cpu_arch, a);
    OS_DIAG_TRACE(4, "%s: Retrieved CPU arch: %s", kFn, r->cpu_arch);
    const char* num = std::getenv("NUMBER_OF_PROCESSORS");
    std::string n = num != nullptr ? num : std::to_string(plat::online_processors());
    // Text that does not start with a number gives 0.
    r->num_cpus = std::atoi(n.c_str());
    OS_DIAG_TRACE(4, "%s: Retrieved CPU number: %s", kFn, n.c_str());
    r->num_sockets = plat::online_processors();
    OS_DIAG_TRACE(4, "%s: Retrieved CPU Sockets number: %d", kFn, r->num_sockets);
    char name[2048] = {};
    if (GM_PARAM_get_sized("CONFIG", "LOGICAL_AGENT_NAME", name, sizeof name) != 1 || name[0] == '\0') {
        OS_COMM_gethostname(name, static_cast<int>(sizeof name));
    }
    // The field is smaller than the buffer: a name over 767 characters is cut here.
    copy(r->agent_name, sizeof r->agent_name, name);
    char version[256] = {};
    if (os_proc_get_os_version(version, sizeof version) == 1) {
        copy(r->os_name, sizeof r->os_name, "Microsoft Windows");
        copy(r->os_version, sizeof r->os_version, version);
    } else {
        copy(r->os_name, sizeof r->os_name, "Not found");
        copy(r->os_version, sizeof r->os_version, "Not found");
    }
    OS_DIAG_TRACE(3, "<<< %s exited, Number of cpus = %d, Number of cpu sockets = %d, CPU architecture = %s", kFn,
                  r->num_cpus, r->num_sockets, r->cpu_arch);
    return 1;
}

// The high half is widened before the shift, since shifting a 32-bit value by 32 is undefined.
// High 1 and low 5 give 4294967301.
void os_proc_defineObject(std::uint64_t* out, std::uint32_t low, std::uint32_t high) {
    *out = (static_cast<std::uint64_t>(high) << 32) | low;
    OS_DIAG_TRACE(4, "%s: Ularge_integer.QuadPart: %lld", "os_proc_defineObject", static_cast<long long>(*out));
}

int os_proc_getCpuUsage(int milliseconds) {
    static const char* const kFn = "os_proc_getCpuUsage";
    plat::CpuTimes a, b;
    if (!plat::cpu_times(&a)) {
        OS_DIAG_trace("%s: GetSystemTimes has failed with error: %d", kFn, errno);
        return -1;
    }
    OS_DIAG_TRACE(4, "%s: System times was obtained the first time", kFn);
    OS_DIAG_TRACE(4, "%s: Sleep for %d mili seconds", kFn, milliseconds);
    plat::clock_sleep_ms(milliseconds);
    if (!plat::cpu_times(&b)) {
        OS_DIAG_trace("%s: GetSystemTimes has failed with error: %d", kFn, errno);
        return -1;
    }
    OS_DIAG_TRACE(4, "%s: System times was obtained the second time", kFn);
    const std::int64_t user = static_cast<std::int64_t>(b.user - a.user);
    const std::int64_t kernel = static_cast<std::int64_t>(b.kernel - a.kernel);
    const std::int64_t idle = static_cast<std::int64_t>(b.idle - a.idle);
    OS_DIAG_TRACE(4, "%s\t   User Time is:   %lld", kFn, static_cast<long long>(user));
    OS_DIAG_TRACE(4, "%s\t   Kernel Time is: %lld", kFn, static_cast<long long>(kernel));
    OS_DIAG_TRACE(4, "%s\t   Idle Time is:   %lld", kFn, static_cast<long long>(idle));
    // Kernel time includes idle time, as GetSystemTimes counts it, so user + kernel is the whole
    // period and idle must be taken off. User 30, kernel 70 and idle 60 give (100 - 60) * 100 /
    // 100 = 40 percent.
    const std::int64_t total = user + kernel;
    // No time passed between the samples: nothing was used.
    const int cpu = total > 0 ? static_cast<int>((total - idle) * 100 / total) : 0;
    OS_DIAG_TRACE(4, "%s: cpu is: %d", kFn, cpu);
    return cpu;
}

// Blocks for count times interval, 15 seconds with the defaults. One failed sample ends the run
// with 2 and leaves *value untouched.
int OS_PROC_collect_workload_cpu(int* value, char* message, int size) {
    static const char* const kFn = "OS_PROC_collect_workload_cpu";
    OS_DIAG_TRACE(4, ">>> %s enter", kFn);
    int interval = GM_PARAM_get_int_by_name("CONFIG", "WKL_CPU_SAMPLE_INTERVAL", 5);
    // An interval of 0 is kept and takes the two readings of a sample without a pause between
    // them.
    if (interval < 0) interval = 5;
    int count = GM_PARAM_get_int_by_name("CONFIG", "WKL_CPU_SAMPLE_NUM", 3);
    if (count <= 0) count = 3;   // a count of 0 would divide by nothing
    long long sum = 0;
    int rc = 1;
    for (int i = 0; i < count; ++i) {
        int cpu = os_proc_getCpuUsage(interval * 1000);
        if (cpu < 0) {
            rc = 2;
            break;
        }
        sum += cpu;
    }
    // The average drops its fraction: samples of 10, 20 and 25 give 55 / 3 = 18.
    if (rc == 1) {
        *value = static_cast<int>(sum / count);
        OS_DIAG_TRACE(4, "%s CPU usage is: %d", kFn, *value);
    } else {
        OS_DIAG_TRACE(4, "%s Failed to collect CPU usage", kFn);
        if (message != nullptr && size > 0) {
            std::snprintf(message, static_cast<std::size_t>(size), "%s",
                          "Failed to collect CPU usage.\nFor more information check the Agent logs.");
        }
    }
    OS_DIAG_TRACE(4, "<<< %s exit with: %d", kFn, rc);
    return rc;
}

// Threads that arrive during the first read wait for it in call_once, and later calls return the
// same static buffer. The reader's result is ignored, so a failed read is not tried again.
const char* get_cpu_specs() {
    static char specs[kSpecsSize];
    static std::once_flag once;
    std::call_once(once, [] {
        char path[64];
        std::snprintf(path, sizeof path, "DATA\\%s.dat", "get_cpu_specs");
        (void)g_read_encrypted.load()(path, nullptr, specs, sizeof specs);
        // An installed reader may fill the buffer to its last byte, so the end is set here.
        specs[sizeof specs - 1] = '\0';
    });
    return specs;
}
