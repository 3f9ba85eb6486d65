// The silent install and uninstall launcher. It talks to the script only through the
// process-id file the script writes in the current directory and, for an install, the result
// file named there; every wait is a one-second poll on the runtime's clock.
#include "setup/silent_launcher.h"

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "runtime/core/gm_banner.h"
#include "runtime/core/gm_time.h"
#include "runtime/platform/plat_error.h"
#include "runtime/platform/plat_fs.h"
#include "runtime/platform/plat_job.h"
#include "runtime/platform/plat_procinfo.h"

namespace {

// Line sizes of the files the script writes, each with room for the terminator.
constexpr int kNumberLine = 16;     // process id, result code
constexpr int kTitleLine = 256;     // title, result message
constexpr int kPathLine = 260;      // status or result path, log path
constexpr int kPidFileTries = 10;
constexpr int kResultFileTries = 5;
constexpr std::size_t kErrorTextSize = 5120;

constexpr char kBanner[] = "************************************************************************";
static_assert(sizeof kBanner == 73);

SilentLauncherHooks g_hooks{};

// One line as the C library's line reader gives it: at most size - 1 characters, the line feed
// kept when it fits; "" at the end of the file. A longer line leaves its rest for the next read.
std::string read_line(std::FILE* f, int size) {
    std::vector<char> buf(static_cast<std::size_t>(size));
    if (std::fgets(buf.data(), size, f) == nullptr) return "";
    return buf.data();
}

// Nothing before the line feed counts as empty, as a line that is not there does.
bool is_empty_line(const std::string& line) { return line.empty() || line == "\n"; }

// A decimal number the way the C library's conversion reads one: leading blanks, a sign,
// digits up to the first other character; no digits give 0. Kept within an int.
int parse_number(const std::string& text) {
    long long v = std::strtoll(text.c_str(), nullptr, 10);
    if (v > INT_MAX) return INT_MAX;
    if (v < INT_MIN) return INT_MIN;
    return static_cast<int>(v);
}

// Opens the file for reading, sleeping one second after every failed try.
std::FILE* open_with_retries(const std::string& path, int tries) {
    for (int i = 0; i < tries; ++i) {
        if (std::FILE* f = plat::fopen(path, "r")) return f;
        OS_TIME_sleep(1);
    }
    return nullptr;
}

// The current local date and time in the C library's fixed text form, line feed included.
std::string local_time_text() {
    static const char* const kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
    static const char* const kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                          "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    std::int64_t now = OS_TIME_time(nullptr);
    const struct tm* t = OS_TIME_localtime(&now);
    if (t == nullptr || t->tm_wday < 0 || t->tm_wday > 6 || t->tm_mon < 0 || t->tm_mon > 11) return "\n";
    char buf[64];
    std::snprintf(buf, sizeof buf, "%.3s %.3s%3d %.2d:%.2d:%.2d %d\n", kDays[t->tm_wday], kMonths[t->tm_mon],
                  t->tm_mday, t->tm_hour, t->tm_min, t->tm_sec, t->tm_year + 1900);
    return buf;
}

constexpr char kHostName[] = "%windir%\\system32\\wscript.exe";

// The system's error and which script host it concerns, where it was looked for.
void print_host_error(int err, const std::string& host, bool windir_set) {
    print_system_error(plat::error_from_errno(err));
    std::printf(" Script host: %s (%s%s)\n", plat::os_path(host).c_str(), kHostName,
                windir_set ? "" : "; windir is not set");
    std::fflush(stdout);
}

// Starts the script host and waits for it without limit. false (the error printed) when it
// cannot be started. Its exit code tells nothing: the result comes through the files. It writes
// on the launcher's own standard streams, so that what it says of a script it cannot run (a
// wrong path) reaches the operator.
bool run_script_host(std::vector<std::string> argv, bool windir_set) {
    const std::string host = argv.front();
    plat::JobSpec spec;
    spec.argv = std::move(argv);
    spec.own_group = false;   // no job of its own: an interrupt at the console reaches it too
    spec.inherit_streams = true;
    plat::Job job;
    std::fflush(stdout);
    std::fflush(stderr);
    if (plat::job_start(spec, &job) != 0) {
        print_host_error(errno, host, windir_set);
        return false;
    }
    int code = 0;
    if (plat::job_resume(&job) != 0) {
        const int err = errno;
        plat::job_wait(&job, -1, &code);   // the child ends at once: reap it
        plat::job_release(&job);
        print_host_error(err, host, windir_set);
        return false;
    }
    plat::job_wait(&job, -1, &code);
    plat::job_release(&job);
    return true;
}

void print_banner(const char* mode, const std::string& title) {
    std::printf("\n%s\n", kBanner);
    std::printf("\t%s", title.c_str());
    std::printf("\tSilent %s\n", mode);
    std::printf("\t%s", local_time_text().c_str());
    std::printf("%s\n\n", kBanner);
    std::fflush(stdout);   // seen while the installation runs
}

// The installation's result from the result file; 0 when there is none.
int report_install_result(const std::string& result_path) {
    int exit_code = 0;
    std::FILE* f = open_with_retries(result_path, kResultFileTries);
    if (f == nullptr) return exit_code;
    const std::string code = read_line(f, kNumberLine);
    if (!is_empty_line(code)) {
        const std::string message = read_line(f, kTitleLine);
        exit_code = parse_number(code);
        if (!is_empty_line(message)) std::printf("%s\n\n", message.c_str());
    }
    std::fclose(f);
    return exit_code;
}

}  // namespace

// Everything after the script host has ended; the exit code.
int follow_installation(const char* mode, bool uninstall, const std::string& pid_file) {
    std::FILE* f = open_with_retries(pid_file, kPidFileTries);
    if (f == nullptr) return 0;
    const std::string pid_line = read_line(f, kNumberLine);
    if (is_empty_line(pid_line)) {
        std::fclose(f);
        return 0;
    }
    const std::string title = read_line(f, kTitleLine);
    std::fclose(f);
    if (!is_empty_line(title)) print_banner(mode, title);

    const int pid = parse_number(pid_line);
    while (is_process_alive(pid) != 0) OS_TIME_sleep(1);

    // Read again: the installation has written its status by now.
    std::string status;
    std::string log_path;
    f = open_with_retries(pid_file, kPidFileTries);
    if (f != nullptr) {
        if (!is_empty_line(read_line(f, kNumberLine))) {
            read_line(f, kTitleLine);
            status = read_line(f, kPathLine);
            log_path = read_line(f, kPathLine);
        }
        std::fclose(f);
    }
    if (!status.empty() && status.back() == '\n') status.pop_back();

    int exit_code;
    if (status.empty()) {
        std::printf("Silent %s ended with undetermined status.\n\n", mode);
        exit_code = 1;
    } else if (uninstall) {
        const bool ok = parse_number(status) != 0;
        std::printf("Silent uninstall completed %s.\n\n", ok ? "successfully" : "unsuccessfully");
        exit_code = ok ? 0 : 1;
    } else {
        exit_code = report_install_result(status);
    }
    if (!is_empty_line(log_path)) {
        std::printf("For more details, refer to the log file: \n%s\n\n", log_path.c_str());
    } else {
        std::printf("Refer to the trace.log file from the executing location for more details, if exists.\n");
    }
    return exit_code;
}

int is_process_alive(int pid) {
    if (g_hooks.process_alive != nullptr) return g_hooks.process_alive(pid);
    return plat::process_alive(pid);
}

void silent_launcher_set_hooks(const SilentLauncherHooks* hooks) { g_hooks = hooks != nullptr ? *hooks : SilentLauncherHooks{}; }

void get_system_error_text(std::uint32_t code, char* text, std::size_t size) {
    if (text == nullptr || size == 0) return;
    std::snprintf(text, size, "%s", plat::error_text(code));
    std::size_t n = std::strlen(text);
    while (n > 0 && std::strchr(" \t\r\n", text[n - 1]) != nullptr) text[--n] = '\0';
}

void print_system_error(std::uint32_t code) {
    std::vector<char> text(kErrorTextSize);
    get_system_error_text(code, text.data(), text.size());
    std::printf("System Error Message: %s", text.data());
    std::fflush(stdout);
}

namespace {

void usage(std::FILE* to) {
    std::fprintf(to,
                 "usage: silent_launcher <mode> <script> [<script arguments>...]\n"
                 "  mode \"uninstall\" runs an uninstall, any other word an install; the script runs through\n"
                 "  the script host %%windir%%\\system32\\wscript.exe and writes install.pid or uninstall.pid\n"
                 "  in the current directory\n");
    std::fflush(to);
}

}  // namespace

int silent_launcher_main(int argc, char** argv) {
    if (argc < 2 || argv == nullptr || argv[1] == nullptr) {
        // Nothing is started; the operator learns what the tool wants.
        usage(stderr);
        return 1;
    }
    // Asked for, whatever follows: the usage, and nothing started (no install runs in a mode of
    // that name).
    if (std::strcmp(argv[1], "--help") == 0 || std::strcmp(argv[1], "-h") == 0) {
        usage(stdout);
        return 0;
    }
    if (GM_VERSION_answer(argc, argv)) return 0;
    const char* mode = argv[1];
    const bool uninstall = std::strcmp(mode, "uninstall") == 0;
    const std::string pid_file = uninstall ? "uninstall.pid" : "install.pid";

    // The script host, then every argument after the mode as one entry each: nothing is
    // re-split or cut on the way.
    const char* windir = std::getenv("windir");
    std::vector<std::string> host_argv{std::string(windir != nullptr ? windir : "") + "\\system32\\wscript.exe"};
    for (int i = 2; i < argc; ++i) host_argv.emplace_back(argv[i] != nullptr ? argv[i] : "");

    // Only a file written by this run may be read.
    plat::remove(pid_file);
    int exit_code = 1;
    if (run_script_host(std::move(host_argv), windir != nullptr)) exit_code = follow_installation(mode, uninstall, pid_file);
    plat::remove(pid_file);
    std::fflush(stdout);
    return exit_code;
}
