/*
 * Runs an agent program as a service, and installs, removes, starts and stops services.
 * OS_SERVICE_main hands control to the dispatcher, which enters the service routine; that starts
 * the program's main function on a thread of its own and sleeps until the stop event. The control
 * handler stops the other agent processes first and signals the event last, after which the
 * routine reports STOPPED and ends the process. These threads share the state below, each part
 * behind its mutex or an atomic. The utilities work through plat::service_control() and open the
 * manager before they name a service.
 */
#include "runtime/os/os_service.h"

#include <atomic>
#include <cctype>
#include <condition_variable>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <strings.h>
#include <vector>

#include "runtime/core/gm_log.h"
#include "runtime/core/gm_param.h"
#include "runtime/core/gm_time.h"
#include "runtime/core/os_diag.h"
#include "runtime/os/os_cluster.h"
#include "runtime/os/os_file.h"
#include "runtime/os/os_msg.h"
#include "runtime/os/os_proc.h"
#include "runtime/os/os_proc_daemon.h"
#include "runtime/os/os_sec.h"
#include "runtime/os/os_trust.h"
#include "runtime/platform/plat_clock.h"
#include "runtime/platform/plat_error.h"
#include "runtime/platform/plat_fs.h"
#include "runtime/platform/plat_launch.h"
#include "runtime/platform/plat_osver.h"
#include "runtime/platform/plat_proc.h"
#include "runtime/platform/plat_service.h"
#include "runtime/platform/plat_trust.h"

namespace {

// ---- Process-wide state of the frame (one service per process) ---------------------------------

OS_SERVICE_main_fn g_main_fn = nullptr;
// Both names are kept as the caller's pointers, not copied, so the strings passed to
// OS_SERVICE_main must stay valid until the process ends.
const char* g_service_name = "";
const char* g_display_name = "";
plat::EventSource* g_event_source = nullptr;

std::mutex g_status_mutex;
// The status last handed to the manager; ReportStatusToSCMgr fills it under g_status_mutex.
plat::ServiceStatus g_status;

// The stop event: manual reset, signalled by the control handler.
std::mutex g_stop_mutex;
std::condition_variable g_stop_cv;
// The condition that waiters test. It stays true once set, so a stop signalled before the service
// routine starts to wait is not lost.
bool g_stop_signalled = false;
// Becomes 1 when the stop sequence has finished its work, just before the event is signalled.
std::atomic<int> g_stop_handled{0};

// The main function's thread: 0 none, 1 running, 2 ended.
std::atomic<int> g_main_state{0};

// Set when the service routine is about to end the process, with the code it ends with.
std::mutex g_end_mutex;
std::condition_variable g_end_cv;
bool g_ending = false;
// The code of whichever thread called end_process first; later callers end the process with this
// one too.
std::atomic<int> g_end_code{0};

// Set when the main function ended while no stop was asked for because its start-up gave up:
// the service then stops instead of reporting that it runs.
bool g_main_gave_up = false;   // under g_stop_mutex

// OS_SERVICE_start_service's first call of the process is done.
std::atomic<bool> g_start_called{false};

// The longest wait for the main function of a service whose name contains "qrnxt". Other services
// get no wait.
constexpr std::uint32_t kMainWaitQrnxtMs = 20000;
constexpr std::int64_t kStopPollMs = 500;
// With kStopPollMs this bounds the wait for the stop handler at 15 * 500 = 7500 ms.
constexpr int kStopPolls = 15;
// A fixed pause after a stop request; the service's state is not polled during it.
constexpr std::int64_t kStopStartWaitMs = 10000;
constexpr std::size_t kImagePathMax = 520;

OS_SERVICE_hooks default_hooks() { return OS_SERVICE_hooks{OS_PROC_stop_process}; }

std::mutex g_hooks_mutex;
OS_SERVICE_hooks g_hooks = default_hooks();

// Returns a copy, so the hook is called without the lock held: stopping a process may take long
// and must not block OS_SERVICE_set_hooks.
OS_SERVICE_hooks hooks() {
    std::lock_guard<std::mutex> g(g_hooks_mutex);
    return g_hooks;
}

// Cuts text that does not fit and always terminates it; a null text gives an empty string.
void copy_text(char* out, std::size_t size, const char* text) {
    if (out == nullptr || size == 0) return;
    std::snprintf(out, size, "%s", text != nullptr ? text : "");
}

const char* node_or_empty(const char* node) { return node != nullptr ? node : ""; }

// The watchdog marker TEMP\WATCHDOG_ENABLED_N.cfg; false when its name cannot be built.
bool marker_path(char* fullname) {
    char name[OS_FILE_PATH_SIZE] = "WATCHDOG_ENABLED";
    char filename[OS_FILE_PATH_SIZE] = "";
    // Emptied first, so the test for an empty name below also catches a build that reports success
    // without writing one.
    fullname[0] = '\0';
    return OS_FILE_build_filetype(name, 0, fullname, filename, OS_FILE_TYPE_FLAG_CFG) == 1 && fullname[0] != '\0';
}

// Only the single letter counts: "Y" and "y" are yes, while "YES", an empty value and a key that
// cannot be read are no.
bool config_is_yes(const char* key) {
    char value[64] = "";
    if (GM_PARAM_get_sized("CONFIG", key, value, sizeof value) != 1) return false;
    for (char* p = value; *p != '\0'; ++p) *p = static_cast<char>(std::toupper(static_cast<unsigned char>(*p)));
    return std::strcmp(value, "Y") == 0;
}

// The time is taken at the call, so a record written after a stop carries the moment that stop
// returned.
void write_0020(const char* what, const char* version, const char* last) {
    char now[32] = "";
    GM_TIME_fmt_now(GM_TIME_FMT_YYYYMMDDHHMMSS, now);
    GM_LOG_write_msg("0020", what, now, version, last);
}

// The process ends here, whatever other threads are doing (they end with it). Whichever of the
// service routine and the dispatcher's thread gets here first, both end it with the same code.
[[noreturn]] void end_process(int code) {
    {
        std::lock_guard<std::mutex> g(g_end_mutex);
        // Only the first caller's code is kept, so both threads leave with the same status
        // whichever reaches the exit first.
        if (!g_ending) g_end_code.store(code);
        g_ending = true;
    }
    g_end_cv.notify_all();
    plat::service_process_exit(g_end_code.load());
}

// The flag is set under the mutex. Otherwise the routine could test it, find it false and go to
// sleep just after the notification had passed.
void signal_stop_event() {
    {
        std::lock_guard<std::mutex> g(g_stop_mutex);
        g_stop_signalled = true;
    }
    g_stop_cv.notify_all();
}

// The main function has ended. When its start-up gave up (OS_PROC_start_failed) and no stop was
// asked for, the service stops now: a listener that cannot listen would otherwise be reported
// running, with nothing behind it.
void main_ended() {
    // Set before the checks, so os_service_terminate_thread sees the thread as ended whatever they
    // decide.
    g_main_state.store(2);
    // A main function that simply returns, without a failed start-up, does not stop the service;
    // it stays up until a stop control arrives.
    if (OS_PROC_is_shutdown() != 0 || !OS_PROC_start_has_failed()) return;
    {
        std::lock_guard<std::mutex> g(g_stop_mutex);
        // A stop that was already asked for wins: the service then ends as a normal stop with code
        // 0, not as a start that gave up.
        if (g_stop_signalled) return;
        g_main_gave_up = true;
        g_stop_signalled = true;
    }
    g_stop_cv.notify_all();
}

void* main_thread(void*) {
    struct Ended {
        ~Ended() { main_ended(); }
    } ended;   // also when the main function ends its thread (OS_PROC_exit unwinds)
    // The main function receives a count of 0 and an argument list whose first entry is null.
    char* none = nullptr;
    if (g_main_fn != nullptr) g_main_fn(0, &none);
    return nullptr;
}

void service_entry(int argc, char** argv) { OS_service_main_tread(argc, argv); }

void control_entry(std::uint32_t control) { OS_service_ctrl(control); }

// Runs inside the control handler, so the handler returns only when the tracker, the router, QRNRU
// and the Java process have been through their stops. The service routine stays asleep meanwhile,
// because the event is signalled at the very end; signalling it earlier would let the process exit
// with the stops half done.
void stop_sequence() {
    static const char* const kFn = "OS_service_ctrl";
    // Reported before the slow work, with a hint of 25 seconds, so the manager knows that the stop
    // is under way.
    ReportStatusToSCMgr(plat::kServiceStopPending, 0, 1, 25000);

    plat::ServiceControl& sc = plat::service_control();
    const std::string image = sc.own_image_path();
    // An unknown image path is only traced. The search below then finds nothing in the empty
    // string, and the full sequence runs.
    if (image.empty()) {
        const std::uint32_t err = plat::last_error();
        char text[256];
        OS_MSG_format_error(err, text, sizeof text);
        OS_DIAG_TRACE(1, "%s: Could not get process '%lu' handle, %lu: '%s'", kFn,
                      static_cast<unsigned long>(OS_PROC_getpid()), static_cast<unsigned long>(err), text);
    }
    // A program with "qrnfw_service" anywhere in its path, folders included, leaves the other
    // processes alone and only signals the event. The comparison is case-sensitive.
    if (image.find("qrnfw_service") == std::string::npos) {
        char marker[OS_FILE_PATH_SIZE];
        bool made = false;
        if (marker_path(marker)) {
            fd_reg* record = nullptr;
            // Only the existence of the marker matters, so the file is created empty and closed at
            // once.
            if (OS_FILE_open(&record, marker, OS_FILE_TRUNCATE_NOLOCK) == 1) {
                OS_FILE_close(record);
                made = true;
            }
        }
        if (!made) OS_DIAG_trace("%s: Unable to create DISABLE_CM_SHUTDOWN file '%s'", kFn, marker);

        char version[128] = "";
        GM_PARAM_get_agent_version(version, sizeof version);
        const OS_SERVICE_hooks h = hooks();

        // Each record is written whatever the stop gave; a failed stop does not end the sequence.
        h.stop_process(OS_PROC_TYPE_TRACKER);
        write_0020("AT_SVC", version, "N/A");
        h.stop_process(OS_PROC_TYPE_ROUTER);
        // The router is stopped in either case; the setting decides only whether the stop is
        // recorded. The same holds for QRNRU below.
        if (config_is_yes("PERSISTENT_CONNECTION")) write_0020("AR_SVC", version, "N/A");
        h.stop_process(OS_PROC_TYPE_QRNRU);
        if (config_is_yes("UPLOAD_REMOTE_UTILS")) write_0020("RL_SVC", version, "N/A");
        // The marker exists only while the tracker, the router and QRNRU are being stopped. If the
        // process dies in between, the service routine removes the leftover at its next start.
        if (made) OS_FILE_delete(marker);
        h.stop_process(OS_PROC_TYPE_AGENT_JAVA);
        write_0020("Agent Java Process", version, "N/A");
        os_service_stopCm();
        char pid[32];
        std::snprintf(pid, sizeof pid, "%d", OS_PROC_getpid());
        write_0020("AG_SVC", version, pid);
    }
    // The work is done before the event wakes the service routine, which waits for this mark.
    g_stop_handled.store(1);
    signal_stop_event();
}

}  // namespace

// ---- The frame ------------------------------------------------------------------------------------

namespace {

// The refusal of priveleged as the one line of a start-up that gives up.
void say_not_privileged() {
    // Repeats the tests of priveleged in the same order to find which one refused. When the
    // account is an administrator and the directory is known, only the write test is left as the
    // reason.
    const char* prod = OS_PROC_get_prod_dir();
    if (OS_SEC_isAdmin() == 0) {
        OS_PROC_start_failed("the service %s runs only for an administrator (root), and the account %s is not one",
                             g_service_name, OS_PROC_get_user_name());
    } else if (prod == nullptr || prod[0] == '\0') {
        char fault[1024] = "";
        OS_PROC_prod_dir_fault(fault, sizeof fault);
        OS_PROC_start_failed("%s", fault);
    } else {
        OS_PROC_start_failed("the account %s cannot write in the folder PROCLOG of the agent directory %s",
                             OS_PROC_get_user_name(), prod);
    }
}

}  // namespace

// Returns only when the service could not be run: the event source's error code, or 1. Once the
// dispatcher has run, the process ends inside this call. The event source is opened first because
// the later failures are reported to it.
int OS_SERVICE_main(const char* service_name, const char* display_name, OS_SERVICE_main_fn main_fn) {
    OS_DIAG_TRACE(2, "OS_SERVICE_main");
    g_service_name = service_name != nullptr ? service_name : "";
    g_display_name = display_name != nullptr ? display_name : "";
    g_main_fn = main_fn;

    g_event_source = plat::event_open(g_service_name);
    if (g_event_source == nullptr) {
        std::uint32_t err = plat::last_error();
        char text[256];
        OS_MSG_format_error(err, text, sizeof text);
        OS_DIAG_TRACE(4, "%s RegisterEventSource Failed; error = %s", g_service_name, text);
        // An error code of 0 becomes 1, so that the failure cannot be read as success.
        return err != 0 ? static_cast<int>(err) : 1;
    }

    char message[OS_SERVICE_PRIV_MSG_SIZE] = "";
    if (priveleged(message, sizeof message) == 0) {
        OS_SERVICE_ReportToEventLog(g_event_source, plat::EventType::Error, "%s", message);
        say_not_privileged();
        // The process ends on the next line, so buffered output is written out now.
        std::fflush(nullptr);
        plat::exit_process(OS_PROC_exit_status(1));
    }

    plat::OsVersion version;
    if (!plat::os_version(&version)) {
        OS_DIAG_trace("Cannot get OS version info.");
        return 1;
    }

    std::uint32_t rc = plat::service_control().run_dispatcher(g_service_name, service_entry);
    if (rc != 0) {
        OS_DIAG_trace("StartServiceCtrlDispatcher rc = %d", static_cast<int>(rc));
        OS_SERVICE_ReportToEventLog(g_event_source, plat::EventType::Error, "Start service %s failed", g_display_name);
        return 1;
    }
    // The service has stopped; its routine ends the process. Nothing after this returns.
    std::unique_lock<std::mutex> lock(g_end_mutex);
    // The condition also covers a service routine that reached end_process before this thread got
    // here.
    g_end_cv.wait(lock, [] { return g_ending; });
    // end_process takes the same mutex, which is not recursive; calling it with the lock still
    // held would deadlock.
    lock.unlock();
    end_process(g_end_code.load());
}

// The text is cut to 299 characters. Callers pass ready-made text through "%s", so a percent sign
// in a path is not taken for a format. A null source drops the event.
void OS_SERVICE_ReportToEventLog(plat::EventSource* source, plat::EventType type, const char* format, ...) {
    if (source == nullptr || format == nullptr) return;
    char text[300];
    va_list ap;
    va_start(ap, format);
    std::vsnprintf(text, sizeof text, format, ap);
    va_end(ap);
    plat::event_report(source, type, 0, text);
}

// The life of the service from registration to exit: START_PENDING, then RUNNING while it waits
// for the stop event, then STOPPED. It never returns, since end_process closes it on every path.
void OS_service_main_tread(int /*argc*/, char** /*argv*/) {
    static const char* const kFn = "OS_service_main_tread";
    OS_PROC_set_thread_start_time();
    OS_PROC_set_thread_name(g_service_name);
    OS_DIAG_open(nullptr, g_service_name);
    char level[32] = "0";
    GM_PARAM_get_sized("CONFIG", "DBGLVL", level, sizeof level);
    // Text that is not a number gives level 0.
    OS_DIAG_set_debug_level(std::atoi(level));

    OS_DIAG_TRACE(4, "ULV_AGENT_SERVICE: service_main started.");
    OS_DIAG_TRACE(3, "===> ServiceName='%s', ServiceDisplayName='%s'", g_service_name, g_display_name);

    plat::ServiceControl& sc = plat::service_control();
    bool gave_up = false;
    int exit_code = 0;
    if (sc.register_handler(g_service_name, control_entry) != 0) {
        OS_DIAG_trace("RegisterServiceCtrlHandler failed");
        OS_SERVICE_ReportToEventLog(g_event_source, plat::EventType::Error, "Start service %s failed", g_display_name);
    } else {
        // No control is accepted in this state, so the manager is not invited to send a stop that
        // the reset of the event just below would wipe out.
        ReportStatusToSCMgr(plat::kServiceStartPending, 0, 1, 10000);
        {
            std::lock_guard<std::mutex> g(g_stop_mutex);
            g_stop_signalled = false;
            g_main_gave_up = false;
        }
        char marker[OS_FILE_PATH_SIZE];
        std::uint32_t size = 0;
        int spare = 0;
        char created[OS_FILE_CDATE_SIZE];
        char modified[OS_FILE_MDATE_SIZE];
        // A leftover from a stop that was cut short. It is removed before the main function
        // starts, so it is not mistaken for a stop in progress.
        if (marker_path(marker) && OS_FILE_stat(marker, &size, &spare, created, modified) == 1) {
            OS_DIAG_TRACE(4, "File %s was found, delete it...", marker);
            OS_FILE_delete(marker);
        }

        OS_DIAG_TRACE(3, "Starting main loop tread.");
        // Set before the thread exists. A main function that ends at once sets 2, and setting 1
        // after the start would overwrite that and make an ended thread look alive.
        g_main_state.store(1);
        if (plat::start_detached_thread(main_thread, nullptr, 0) != 0) {
            // With state 0 the shutdown flag and the wait below are skipped, and the service goes
            // on to report STOPPED.
            g_main_state.store(0);
        } else {
            ReportStatusToSCMgr(plat::kServiceRunning, 0, 0, 0);
            OS_SERVICE_ReportToEventLog(g_event_source, plat::EventType::Information, "Service %s started",
                                        g_display_name);
            std::unique_lock<std::mutex> lock(g_stop_mutex);
            // Returns at once if the event is already signalled, for instance by a main function
            // that gave up before this line was reached.
            g_stop_cv.wait(lock, [] { return g_stop_signalled; });
            gave_up = g_main_gave_up;
        }
        // A main function that gave up leaves no stop handler to wait for.
        for (int i = 0; !gave_up && i < kStopPolls && g_stop_handled.load() == 0; ++i) plat::clock_sleep_ms(kStopPollMs);
        if (g_main_state.load() != 0) {
            // Raised before the wait, so that a main function that watches the flag can finish
            // within it.
            OS_PROC_set_shutdown(1);
            os_service_terminate_thread();
        }
        // The service stops with the status of a start that gave up (its reason in the trace and
        // the daily log).
        if (gave_up) {
            exit_code = OS_PROC_exit_status(1);
            OS_DIAG_trace("%s: the service's start-up gave up; the service stops with %d", kFn, exit_code);
        }
        OS_SERVICE_ReportToEventLog(g_event_source, plat::EventType::Information, "Service %s stopped", g_display_name);
        // The last status reported, as the process ends a few lines below. A non-zero code is
        // passed as a service-specific error, so the manager can tell a failed start from an
        // ordinary stop.
        ReportStatusToSCMgr(plat::kServiceStopped, static_cast<std::uint32_t>(exit_code), 0, 0);
    }
    OS_DIAG_TRACE(3, "%s exit", kFn);
    OS_PROC_clear_thread_start_time();
    OS_DIAG_close();
    // Also wakes OS_SERVICE_main, which waits for this after the dispatcher returns.
    end_process(exit_code);
}

void OS_service_ctrl(std::uint32_t control) {
    static const char* const kFn = "OS_service_ctrl";
    OS_DIAG_TRACE(2, "OS_service_ctrl");
    OS_DIAG_TRACE(4, "%s dwCtrlCode: %x", kFn, control);
    if (control == plat::kServiceControlStop) {
        stop_sequence();
        return;
    }
    // Only stop and shutdown are accepted; pause, continue and the rest report RUNNING again.
    ReportStatusToSCMgr(plat::kServiceRunning, 0, 0, 0);
}

// The record is filled and copied under the lock, and the copy goes to the manager after the lock
// is released, so a slow manager does not hold up another thread's update.
int ReportStatusToSCMgr(std::uint32_t state, std::uint32_t specific_code, std::uint32_t check_point,
                        std::uint32_t wait_hint) {
    static const char* const kFn = "ReportStatusToSCMgr";
    plat::ServiceStatus s;
    {
        std::lock_guard<std::mutex> g(g_status_mutex);
        g_status.type = plat::kServiceOwnProcess;
        g_status.state = state;
        // Nothing is accepted while the service starts; every other state, STOP_PENDING and
        // STOPPED included, is reported with stop and shutdown accepted.
        g_status.controls_accepted =
            state == plat::kServiceStartPending ? 0u : static_cast<std::uint32_t>(plat::kServiceAcceptStop | plat::kServiceAcceptShutdown);
        // The real code travels in the specific field and this one only points to it:
        // specific_code 3 gives kServiceSpecificError here and 3 below, and 0 gives 0 in both.
        g_status.win32_exit_code = specific_code != 0 ? static_cast<std::uint32_t>(plat::kServiceSpecificError) : 0u;
        g_status.specific_exit_code = specific_code;
        g_status.check_point = check_point;
        g_status.wait_hint = wait_hint;
        s = g_status;
    }
    if (plat::service_control().set_status(s) != 0) {
        OS_DIAG_trace("%s - SetServiceStatus FAIL", kFn);
        OS_PROC_exit(specific_code);
        return 0;
    }
    return 1;
}

// Gives the main function a last chance to end by itself. Every path returns 1, so the result does
// not tell whether the thread has ended.
int os_service_terminate_thread() {
    static const char* const kFn = "os_service_terminate_thread";
    if (g_main_state.load() != 1) {
        OS_DIAG_TRACE(3, "%s - No need to wait: thread already ended", kFn);
        return 1;
    }
    OS_DIAG_TRACE(3, "Waiting for thread to end...");
    if (std::strstr(g_service_name, "qrnxt") != nullptr) {
        const plat::TimeMs begin = plat::clock_now();
        for (;;) {
            if (g_main_state.load() != 1) return 1;
            const plat::TimeMs now = plat::clock_now();
            // The millisecond difference may be negative and still adds up: from 10 s 900 ms to 12
            // s 100 ms is 2 * 1000 - 800 = 1200 ms.
            if ((now.sec - begin.sec) * 1000 + (now.ms - begin.ms) >= kMainWaitQrnxtMs) break;
            plat::clock_sleep_ms(100);
        }
        OS_DIAG_TRACE(3, "%s - timeout reached", kFn);
    }
    // A thread cannot be ended from outside here: it ends with the process, which the service
    // routine ends as soon as it has reported STOPPED.
    OS_DIAG_TRACE(3, "%s - try to terminate the thread ", kFn);
    OS_DIAG_TRACE(3, "%s - the thread ends with the process", kFn);
    return 1;
}

// Launches the stop program detached and does not wait for it. Success and failure are only
// traced, so the stop sequence goes on either way.
void os_service_stopCm() {
    static const char* const kFn = "os_service_stopCm";
    static const char* const kCommand = ".\\EXE\\stop_cm.exe";
    OS_DIAG_TRACE(4, "%s lunching the process: '%s'", kFn, kCommand);
    int pid = 0;
    plat::TrustedFile program;
    // The file opened for the check is also handed to the launch, which ties what is started to
    // what was judged.
    const int judged = OS_TRUST_open_command(kFn, kCommand, &program, nullptr);
    if (judged == OS_TRUST_REFUSED) return;   // traced and logged there
    if (judged == OS_TRUST_OK && plat::launch_detached(kCommand, &pid, &program) == 0) {
        OS_DIAG_TRACE(4, "%s the new process has been launched successfully", kFn);
    } else {
        OS_DIAG_trace("%s CreateProcess failed with error: %d", kFn, static_cast<int>(plat::error_from_errno(errno)));
    }
}

// ---- Privileges and window stations -----------------------------------------------------------------

int priveleged(char* message, std::size_t size) {
    static const char* const kFn = "priveleged";
    if (OS_SEC_isAdmin() == 0) {
        static const char kText[] =
            "\n\n   IMPORTANT INFO:\nThe Quarnel/Agent service must run as administrator in \x91This Account\x92 "
            "mode. The service is currently running under user which is not an administrator";
        OS_DIAG_TRACE(4, "%s", kText);
        copy_text(message, size, kText);
        return 0;
    }
    const char* dir = OS_PROC_get_prod_dir();
    // No message is filled in for this case; say_not_privileged works out the reason for the user.
    if (dir == nullptr || dir[0] == '\0') return 0;
    char path[OS_FILE_PATH_SIZE];
    // Write access is tested by really creating a file. An existing test.txt in PROCLOG is emptied
    // and then deleted.
    std::snprintf(path, sizeof path, "%s\\%s\\test.txt", dir, "PROCLOG");
    OS_DIAG_TRACE(4, "%s checking the direcory: '%s'", kFn, path);
    fd_reg* record = nullptr;
    if (OS_FILE_open(&record, path, OS_FILE_TRUNCATE_NOLOCK) == 1) {
        OS_FILE_close(record);
        OS_FILE_delete(path);
        return 1;
    }
    OS_DIAG_TRACE(4, "%s Failed to open the file.", kFn);
    if (message != nullptr && size > 0) {
        std::snprintf(message, size,
                      "\n\n  IMPORTANT INFO:\nThe agent service owner user has no write permission on the agent "
                      "directories at: '%s'",
                      dir);
    }
    return 0;
}

int setSecurityWishes() {
    // No window station or desktop exists here, and Everyone is given nothing.
    OS_DIAG_TRACE(3, "setSecurityWishes succeded");
    return 1;
}

int addSidToDacl(void* /*object*/, void* /*sid*/) { return static_cast<int>(plat::kErrNotSupported); }

void* getEveryoneSid() { return nullptr; }

// ---- Service utilities -------------------------------------------------------------------------------

namespace {

// Opens the service manager of a node (the local one when empty) and fills "on node <node>" for
// the messages; a failure is printed with its system text.
bool open_manager_on(const char* node, char* node_text, std::size_t size) {
    // Stays empty for the local manager, so the messages of the callers name a node only when one
    // was given.
    node_text[0] = '\0';
    if (node != nullptr && node[0] != '\0') std::snprintf(node_text, size, "on node %s", node);
    std::uint32_t rc = plat::service_control().open_manager(node_or_empty(node));
    if (rc != 0) {
        OS_MSG_print("OpenSCManager failed:");
        OS_MSG_print_system_error(rc);
        return false;
    }
    return true;
}

// A failure of the manager: the system's text of the code, then what the manager told beyond it.
void print_failure(plat::ServiceControl& sc, std::uint32_t rc) {
    OS_MSG_print_system_error(rc);
    const std::string fault = sc.last_fault();
    if (!fault.empty()) OS_MSG_print("%s", fault.c_str());
}

// The directory a service program runs in when its manager starts it: the agent directory (the
// instance's AGENT_DIR), else the current one.
std::string service_working_dir() {
    // The agent directory is converted to the system's path form, and trailing slashes are
    // removed: "/opt/agent//" becomes "/opt/agent", while "/" alone is kept.
    const char* prod = OS_PROC_get_prod_dir();
    std::string dir = prod != nullptr && prod[0] != '\0' ? plat::os_path(prod) : plat::current_dir();
    while (dir.size() > 1 && dir.back() == '/') dir.pop_back();
    return dir;
}

}  // namespace

// Returns the first reason found against installing, or an empty string when there is none. The
// program file is judged before the agent directory, because the service would run it as root at
// every boot.
std::string OS_SERVICE_install_fault() {
    std::string why;
    const std::string image = plat::service_control().own_image_path();
    if (image.empty()) return "the program's own file cannot be told";
    if (!plat::trusted_file(image, &why)) {
        return "the program " + image + " is not safe for root to start at every boot: " + why;
    }
    const std::string prod = OS_PROC_get_prod_dir();
    if (prod.empty()) {
        char fault[1024] = "";
        OS_PROC_prod_dir_fault(fault, sizeof fault);
        return std::string("it is not run in an agent directory: ") + fault;
    }
    if (!plat::is_dir(prod)) return "the agent directory (AGENT_DIR) " + prod + " is not a directory";
    // Judged through the agent's settings, which the service reads as root: the file, the folder
    // DATA, the agent directory and every folder above it.
    const bool separated = prod.back() == '/' || prod.back() == '\\';
    // The separator is added only when it is missing, so both "/opt/agent" and "/opt/agent/" lead
    // to the same settings file. The path is converted by os_path before the file is judged.
    const std::string settings = prod + (separated ? "" : "\\") + "DATA\\CONFIG.dat";
    if (!plat::exists(settings)) {
        return "the agent directory " + prod + " has no DATA\\CONFIG.dat, the agent's settings: is it the agent directory?";
    }
    if (!plat::trusted_file(plat::os_path(settings), &why)) {
        return "the agent directory " + prod + " is not safe for the service, which runs as root in it: " + why;
    }
    return "";
}

bool OS_SERVICE_manager_starts_services() { return plat::service_control().starts_services(); }

// Describes this very program as the service to create, so it has to be run from the executable
// that is to be installed. It does not call OS_SERVICE_install_fault; a caller who wants those
// checks makes them first.
int OS_SERVICE_install(const char* service_name, const char* display_name, const char* arguments, const char* node) {
    const char* display = display_name != nullptr ? display_name : "";
    char node_text[300] = "";
    if (!open_manager_on(node, node_text, sizeof node_text)) return 2;
    plat::ServiceControl& sc = plat::service_control();
    plat::ServiceConfig config;
    const std::string image = sc.own_image_path();
    if (image.empty() || image.size() > kImagePathMax) {
        OS_MSG_print("Unable to install %s %s", display, node_text);
        OS_MSG_print_system_error(image.empty() ? plat::kErrFileNotFound : plat::kErrFilenameTooLong);
        return 2;
    }
    // The program is one entry of the vector; only the arguments are split, by the command-line rules.
    config.argv.push_back(image);
    if (arguments != nullptr && arguments[0] != '\0') {
        // The splitter expects a program name first, so "x" stands in for it and is dropped again.
        // The arguments -p "a b" split into x, -p and a b, and the last two follow the image path.
        std::vector<std::string> rest = plat::split_command_line(std::string("x ") + arguments);
        config.argv.insert(config.argv.end(), rest.begin() + 1, rest.end());
    }
    config.display_name = display;
    config.type = plat::kServiceOwnProcess | plat::kServiceInteractive;
    config.start_type = plat::kServiceAutoStart;
    config.error_control = plat::kServiceErrorNormal;
    std::string account;
    // The service is set to run under the account that installs it, or with an empty account when
    // the name cannot be told.
    if (!plat::user_name(&account)) account.clear();
    config.account = account;
    config.working_dir = service_working_dir();
    char instance[OS_SERVICE_NAME_SIZE] = "";
    // Stores the installer's instance name in the service's environment, so that the service
    // starts as the same instance. Without a name the variable is left out.
    if (OS_CLUSTER_getHostName(instance, sizeof instance) == 1 && instance[0] != '\0') {
        config.environment.push_back(std::string(OS_AGENT_NAME_ENV) + "=" + instance);
    }
    std::uint32_t rc = sc.create_service(service_name != nullptr ? service_name : "", config);
    if (rc != 0) {
        OS_MSG_print("CreateService failed:");
        print_failure(sc, rc);
        return 2;
    }
    OS_MSG_print("%s %s Installed.", display, node_text);
    return 1;
}

// Stops the service and then deletes it. A refused or failed stop does not prevent the deletion;
// only a service that cannot be opened or deleted gives 2.
int OS_SERVICE_remove(const char* service_name, const char* display_name, const char* node) {
    const char* name = service_name != nullptr ? service_name : "";
    const char* display = display_name != nullptr ? display_name : "";
    char node_text[300] = "";
    if (!open_manager_on(node, node_text, sizeof node_text)) return 2;
    plat::ServiceControl& sc = plat::service_control();
    std::uint32_t rc = sc.open_service(name);
    if (rc != 0) {
        OS_MSG_print("OpenService failed:");
        print_failure(sc, rc);
        return 2;
    }
    plat::ServiceStatus status;
    // A service that does not take the stop, for example because it is not running, skips the wait
    // and goes straight to the deletion.
    if (sc.control_service(name, plat::kServiceControlStop, &status) == 0) {
        OS_MSG_print("Stopping %s %s.", display, node_text);
        plat::clock_sleep_ms(1000);
        // Asks once a second for as long as the service reports STOP_PENDING, with no time limit.
        // The dots go to stderr and so stay out of redirected standard output.
        while (sc.query_status(name, &status) == 0 && status.state == plat::kServiceStopPending) {
            std::fputc('.', stderr);
            std::fflush(stderr);
            plat::clock_sleep_ms(1000);
        }
        if (status.state == plat::kServiceStopped) {
            OS_MSG_print("\n%s %s stopped.", display, node_text);
        } else {
            OS_MSG_print("\n%s %s failed to stop.", display, node_text);
        }
    }
    rc = sc.delete_service(name);
    if (rc != 0) {
        OS_MSG_print("DeleteService failed:");
        print_failure(sc, rc);
        return 2;
    }
    OS_MSG_print("%s %s Removed.", display, node_text);
    return 1;
}

namespace {

// Prints progress for the user and works in one of two ways: in a cluster the resource is
// switched, otherwise the service manager is used. ok holds 1 or 0 in both ways and is turned into
// 1 or 2 at the end.
int restart_or_shutdown(bool restart) {
    std::fputs(restart ? "Restarting Quarnel/Agent service, please wait...\n"
                       : "Shutting Quarnel/Agent service, please wait...\n",
               stdout);
    std::fflush(stdout);
    int ok = 0;
    if (plat::Cluster* cluster = OS_CLUSTER_open()) {
        char resource[OS_SERVICE_NAME_SIZE] = "";
        OS_CLUSTER_get_service_display_name(resource, sizeof resource, "qrnag");
        // The action numbers used in these functions are 1 to switch on, 2 to switch off and 3 to
        // restart.
        ok = OS_CLUSTER__on_off_service_resource(cluster, resource, restart ? 3 : 2) == 1;
    } else {
        char name[OS_SERVICE_NAME_SIZE];
        OS_SERVICE_build_service_name(name, "qrnag", sizeof name);
        // When the manager cannot be opened ok stays 0, and the user is told to do it by hand.
        if (plat::service_control().open_manager("") == 0) {
            ok = restart ? os_service_stop_start(name) : os_service_stop_only(name);
        }
    }
    if (restart) {
        std::fputs(ok ? "Quarnel/Agent service has been restarted successfully."
                      : "Failed to restart Quarnel/Agent service. Please restart it manually.\n",
                   stdout);
    } else {
        std::fputs(ok ? "Quarnel/Agent service has been shut down successfully."
                      : "Failed to shut down Quarnel/Agent service. Please shut it manually.\n",
                   stdout);
    }
    std::fflush(stdout);
    return ok ? 1 : 2;
}

}  // namespace

int OS_SERVICE_restart_agent() { return restart_or_shutdown(true); }

int OS_SERVICE_shutdown_agent() { return restart_or_shutdown(false); }

// The caller must have opened the manager. The result of the stop is ignored on purpose, because a
// service that was not running should still be started. Returns 1 or 0, unlike the public
// functions with their 1 and 2.
int os_service_stop_start(const char* service_name) {
    plat::ServiceControl& sc = plat::service_control();
    const char* name = service_name != nullptr ? service_name : "";
    sc.control_service(name, plat::kServiceControlStop, nullptr);
    plat::clock_sleep_ms(kStopStartWaitMs);
    return sc.start_service(name) == 0 ? 1 : 0;
}

int os_service_stop_only(const char* service_name) {
    plat::ServiceControl& sc = plat::service_control();
    const char* name = service_name != nullptr ? service_name : "";
    // The result tells whether the stop request was accepted, not whether the service had ended
    // when the pause was over.
    std::uint32_t rc = sc.control_service(name, plat::kServiceControlStop, nullptr);
    plat::clock_sleep_ms(kStopStartWaitMs);
    return rc == 0 ? 1 : 0;
}

// The default instance keeps the bare name and others get a suffix: "qrnag" stays "qrnag" for
// Default in any case, and becomes "qrnag_PROD" for the instance PROD. Without an instance name
// out is left empty.
void OS_SERVICE_build_service_name(char* out, const char* base_name, std::size_t size) {
    if (out == nullptr || size == 0) return;
    out[0] = '\0';
    char instance[OS_SERVICE_NAME_SIZE] = "";
    if (OS_CLUSTER_getHostName(instance, sizeof instance) != 1 || instance[0] == '\0') return;
    const char* base = base_name != nullptr ? base_name : "";
    if (::strcasecmp(instance, "Default") == 0) {
        std::snprintf(out, size, "%s", base);
    } else {
        std::snprintf(out, size, "%s_%s", base, instance);
    }
}

// Returns 1 when started, 24 when it was already running and 2 for any failure. The code 24 lets a
// caller tell a service it started from one that was there before.
int os_service_start_no_cluster_service(const char* base_name) {
    char name[OS_SERVICE_NAME_SIZE];
    OS_SERVICE_build_service_name(name, base_name, sizeof name);
    OS_DIAG_TRACE(4, "try to open service '%s'", name);
    plat::ServiceControl& sc = plat::service_control();
    std::uint32_t rc = sc.open_manager("");
    if (rc != 0) {
        OS_DIAG_TRACE(2, "OpenSCManager for service '%s' failed with '%d'", name, static_cast<int>(rc));
        return 2;
    }
    // Opened only to trace a missing service separately from one that fails to start.
    rc = sc.open_service(name);
    if (rc != 0) {
        OS_DIAG_TRACE(2, "OpenService for service '%s' failed with '%d'", name, static_cast<int>(rc));
        return 2;
    }
    rc = sc.start_service(name);
    if (rc == 0) {
        OS_DIAG_TRACE(4, "service '%s' has been started", name);
        return 1;
    }
    if (rc == plat::kErrServiceAlreadyRunning) {
        OS_DIAG_TRACE(4, "service '%s' is already running", name);
        return 24;
    }
    OS_DIAG_TRACE(2, "StartService for '%s' failed with error '%d'", name, static_cast<int>(rc));
    const std::string fault = sc.last_fault();
    if (!fault.empty()) OS_DIAG_TRACE(2, "%s", fault.c_str());
    return 2;
}

int os_service_control_cluster_resource(plat::Cluster* cluster, const char* base_name, int action) {
    char resource[OS_SERVICE_NAME_SIZE] = "";
    OS_CLUSTER_get_service_display_name(resource, sizeof resource, base_name != nullptr ? base_name : "");
    OS_DIAG_TRACE(4, "resource name: '%s'", resource);
    if (OS_CLUSTER__on_off_service_resource(cluster, resource, action) == 1) {
        OS_DIAG_TRACE(3, "Resource %s is ON", resource);
        return 1;
    }
    OS_DIAG_TRACE(2, "%s", action == 1 ? "OS_CLUSTER__on_off_service_resource failed on ON"
                                       : "OS_CLUSTER__on_off_service_resource failed on OFF");
    return 2;
}

// Starts the service and, on the first call of the process outside a cluster, may also clear what
// an earlier run left behind. In a cluster it returns before that and does not mark the first call
// as done.
int OS_SERVICE_start_service(const char* base_name) {
    static const char* const kFn = "OS_SERVICE_start_service";
    OS_DIAG_TRACE(3, "OS_SERVICE_start_service");
    if (plat::Cluster* cluster = OS_CLUSTER_open()) {
        int rc = os_service_control_cluster_resource(cluster, base_name, 1);
        if (rc != 1) OS_DIAG_TRACE(1, "%s - start resource did not succeed", kFn);
        return rc;
    }
    const int rc = os_service_start_no_cluster_service(base_name);
    const bool first = !g_start_called.load();
    // A failed start ends a later call here, but the first call goes on to the clean-up even when
    // the start failed. The start's result is still what it returns.
    if (rc == 2 && !first) return rc;

    char java_ar[64] = "";
    // The clean-up needs JAVA_AR to be readable and not to begin with N. The process check comes
    // last, so it is skipped when the setting already rules the clean-up out.
    if (first && GM_PARAM_get_sized("CONFIG", "JAVA_AR", java_ar, sizeof java_ar) == 1 && java_ar[0] != 'N' &&
        OS_PROC_is_process_running("qrnagj") == 48) {
        char pattern[OS_FILE_PATH_SIZE];
        std::snprintf(pattern, sizeof pattern, "%s\\%s", "PID", "*");
        if (OS_FILE_delete_by_pattern(pattern) != 1) OS_DIAG_TRACE(1, "failed to delete directory   %s.", pattern);
        OS_DIAG_TRACE(3, "Set AR AT port and  AR UT port");
        // Both ports are reset in memory before the single save that writes them, and the copy to
        // files comes after the save.
        GM_PARAM_set("CONFIG", "AR_AT_COMM_PORT", "0");
        if (GM_PARAM_set("CONFIG", "AR_UT_COMM_PORT", "0") != 1) {
            OS_DIAG_TRACE(1, "%s - failed to save AR AT port in config", kFn);
        }
        GM_PARAM_save("CONFIG");
        OS_FILE_copy_registry_to_files();
    }
    // Set whatever the start gave, so the clean-up is tried once in the life of the process.
    g_start_called.store(true);
    return rc;
}

int OS_SERVICE_stop_service(const char* base_name) {
    static const char* const kFn = "OS_SERVICE_stop_service";
    if (plat::Cluster* cluster = OS_CLUSTER_open()) {
        int rc = os_service_control_cluster_resource(cluster, base_name, 2);
        if (rc != 1) OS_DIAG_TRACE(1, "%s: stop resource did not succeed", kFn);
        return rc;
    }
    OS_DIAG_TRACE(5, "%s: stop service for non cluster - not implemented", kFn);
    return 1;
}

int OS_SERVICE_get_service_config(const char* base_name, char* account, int* interactive, std::size_t account_size) {
    // Both results are cleared before anything can fail, so a return of 2 leaves an empty account
    // and 0.
    if (account != nullptr && account_size > 0) account[0] = '\0';
    if (interactive != nullptr) *interactive = 0;
    plat::ServiceControl& sc = plat::service_control();
    std::uint32_t rc = sc.open_manager("");
    if (rc != 0) {
        OS_DIAG_TRACE(2, "OpenSCManager failed with error '%d'", static_cast<int>(rc));
        return 2;
    }
    char name[OS_SERVICE_NAME_SIZE];
    OS_SERVICE_build_service_name(name, base_name, sizeof name);
    plat::ServiceConfig config;
    rc = sc.query_config(name, &config);
    if (rc != 0) {
        OS_DIAG_TRACE(2, "QueryServiceConfig for '%s' failed with error '%d'", name, static_cast<int>(rc));
        return 2;
    }
    copy_text(account, account_size, config.account.c_str());
    // This is the masked bit itself, not 1, so callers should test it for non-zero.
    const int flag = static_cast<int>(config.type & plat::kServiceInteractive);
    if (interactive != nullptr) *interactive = flag;
    OS_DIAG_TRACE(4, "dwServiceType is: %d", static_cast<int>(config.type));
    OS_DIAG_TRACE(4, "bAllowInteract is: %d", flag);
    return 1;
}

void OS_SERVICE_set_hooks(const OS_SERVICE_hooks* h) {
    std::lock_guard<std::mutex> g(g_hooks_mutex);
    // Starts again from the defaults, so a null h or a null member restores the real stop function
    // and does not keep an earlier hook.
    g_hooks = default_hooks();
    if (h != nullptr && h->stop_process != nullptr) g_hooks.stop_process = h->stop_process;
}

// The next OS_SERVICE_start_service counts as the first of the process again and may repeat the
// clean-up.
void OS_SERVICE_forget_start_for_tests() { g_start_called.store(false); }


