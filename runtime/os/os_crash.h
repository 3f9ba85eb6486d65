// The crash handler: a process that ran OS_PROC_init appends a report of a fatal fault to
// "PROCLOG\CrashReport#<program>#<pid>.log" and ends with exit code 99.
//
// Everything that runs while a crash is handled is async-signal-safe: fixed buffers, the file
// written with write(2) (CRLF line ends, each piece written at once), no trace lines. The
// report settings (HKCU ...\CrashHandler) are read when the handler is installed.
#pragma once

#include <cstddef>
#include <cstdint>

namespace plat {
struct CrashEvent;
}

// Installs the handler once per process; later calls do nothing.
void OS_initExceptionHandler();

// Serialises reports: a second crashing thread waits while the first report is written (the
// process then ends); a crash inside the report ends the process at once.
class Locker {
public:
    static void InitializeCriticalSection();
    static void EnterCriticalSection();
    static void LeaveCriticalSection();
};

struct OS_CRASH_settings {
    std::uint32_t fault_reason = 1;
    std::uint32_t stack_trace = 1;
    std::uint32_t stack_trace_ex = 1;
    std::uint32_t registries = 1;
    std::uint32_t globals = 1;
    std::uint32_t let_crash = 1;   // read; the process ends with 99 whatever it says
};

class ExceptionHandler {
public:
    // dir: the report directory, nullptr for ".\PROCLOG\". Reads the settings now.
    explicit ExceptionHandler(const char* dir);
    // Writes the report body to fd.
    void GenerateExceptionReport(const plat::CrashEvent& event, int fd);
    const char* report_path() const { return report_os_path_; }
    const char* program_name() const { return program_; }

private:
    char program_[260];
    char report_os_path_[4096];
    OS_CRASH_settings settings_;
};

// The report file name: dir (nullptr: ".\PROCLOG\"), "\CrashReport#", the program name cut at
// its last '#', "#<pid>", ".log". 1, or 2 when it does not fit into size bytes.
int OS_CRASH_report_name(const char* dir, const char* program, unsigned pid, char* out, std::size_t size);
// The name of an exception code from the runtime's table; nullptr for others.
const char* OS_CRASH_code_name(std::uint32_t code);
// Reads the settings (defaults for what cannot be read).
OS_CRASH_settings OS_CRASH_read_settings();
