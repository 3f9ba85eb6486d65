/*
 * Starts and ends the agent's processes and threads and keeps the state they share: names, product
 * directory, arguments and the shutdown flag. The first OS_PROC_init claims the process and runs
 * the full start-up; later calls set up a thread. OS_PROC_exit mirrors this, ending a thread,
 * undoing one nested start or ending the process. The shutdown flag is paired with a pipe, so that
 * a signal handler can wake sleepers without locks. Most shared values are atomics; the product
 * directory and the hooks have their own mutexes.
 */
#include "runtime/os/os_file.h"
#include "runtime/os/os_proc.h"
#include "runtime/os/os_proc_dir.h"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <mutex>
#include <optional>
#include <string>

#include "runtime/comm/os_event.h"
#include "runtime/core/gm_measure.h"
#include "runtime/core/gm_time.h"
#include "runtime/core/gm_param.h"
#include "runtime/core/os_diag.h"
#include "runtime/core/gc_locale.h"
#include "runtime/core/gm_str.h"
#include "runtime/os/os_crash.h"
#include "runtime/os/os_ipc.h"
#include "runtime/os/os_msg.h"
#include "runtime/platform/plat_crash.h"
#include "runtime/platform/plat_fs.h"
#include "runtime/platform/plat_library.h"
#include "runtime/platform/plat_proc.h"
#include "runtime/platform/plat_state.h"
#include "runtime/platform/plat_clock.h"
#include "runtime/platform/plat_thread.h"

extern char** environ;

namespace {

constexpr std::size_t kProcessNameKept = 33;
constexpr std::size_t kThreadNameKept = 255;
constexpr std::size_t kProdDirSize = 520;
constexpr std::size_t kTableNameSize = 64;

// Process-wide texts handed out as const char*: every value ever set stays alive, so a
// reader on another thread never sees freed memory; the pointer itself is atomic.
// Process-wide texts handed out as const char*: static slots that are never freed (exit on one
// thread leaves them intact for the others, and a library unload frees nothing it must not),
// taken in turn, so a reader on another thread never sees freed memory; the pointer itself is
// atomic. Every text kept here is shorter than a slot.
constexpr std::size_t kTextSlots = 256;
// Has to exceed the longest text given to keep: 63 characters for a table name, 33 for a process
// name.
constexpr std::size_t kTextSlotSize = 72;
char g_text_slots[kTextSlots][kTextSlotSize];
// Unsigned wrap-around does no harm, since 256 divides the counter's range and the rotation
// continues without a jump.
std::atomic<unsigned> g_next_slot{0};
static_assert(kTextSlotSize > kTableNameSize && kTextSlotSize > kProcessNameKept);

// Copies the text into the next slot and returns that slot. Calls 0 and 256 both use slot 0, so a
// returned text holds until 256 further calls have been made; a reader should not keep the pointer
// beyond that.
const char* keep(const std::string& text) {
    char* slot = g_text_slots[g_next_slot.fetch_add(1) % kTextSlots];
    std::snprintf(slot, kTextSlotSize, "%s", text.c_str());
    return slot;
}

// Null means that no name was set yet, which makes OS_PROC_get_name derive one from the platform.
std::atomic<const char*> g_name{nullptr};
std::atomic<const char*> g_config_file{nullptr};
std::atomic<int> g_shutdown{0};

// The wake of the sleeps that end at the shutdown: a pipe that holds a byte while the flag is
// set, so that a sleeper, whenever it starts, finds it readable. Made once, before the stop
// signal's handler is installed, and kept for the process's life; -1 until then. The signal
// handler writes to it, which is safe in a handler.
std::atomic<int> g_wake_read{-1};
std::atomic<int> g_wake_write{-1};
std::once_flag g_wake_made;
// The stop signal's note for standard error, written at most once.
std::atomic<const char*> g_stop_note{nullptr};

int wake_fd() {
    std::call_once(g_wake_made, [] {
        int fds[2];
        // Non-blocking on both ends: the signal handler must not hang on a full pipe, and
        // drain_wake relies on a read that fails once the pipe is empty. If the pipe cannot be
        // made, both ends stay -1 for good, because call_once does not run again after a normal
        // return.
        if (::pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0) return;
        g_wake_write.store(fds[1], std::memory_order_release);
        g_wake_read.store(fds[0], std::memory_order_release);
    });
    return g_wake_read.load(std::memory_order_acquire);
}

// Safe in a signal handler: one write, errno kept.
void wake_sleepers() {
    const int fd = g_wake_write.load(std::memory_order_acquire);
    if (fd < 0) return;
    const int saved = errno;
    const char byte = 1;
    [[maybe_unused]] const ssize_t n = ::write(fd, &byte, 1);   // a full pipe is awake already
    errno = saved;
}

// Takes back the wake of a shutdown that was withdrawn.
void drain_wake() {
    const int fd = g_wake_read.load(std::memory_order_acquire);
    if (fd < 0) return;
    char buf[64];
    // Several shutdown requests may each have left a byte, so it reads until nothing is left. One
    // remaining byte would keep the pipe readable and end later sleeps early.
    while (::read(fd, buf, sizeof buf) > 0) {
    }
}

// Guards g_prod_dir. It is not recursive, so nothing called while it is held may come back to
// OS_PROC_get_prod_dir or OS_PROC_set_prod_dir on the same thread.
std::mutex g_prod_lock;   // trivially destroyed
char g_prod_dir[kProdDirSize] = {};
std::atomic<bool> g_prod_known{false};   // g_prod_dir is not empty
// Lets code that derived something from the directory notice a change by comparing numbers,
// without taking the lock or comparing texts.
std::atomic<std::uint64_t> g_prod_generation{0};   // moves whenever g_prod_dir is written

// hhmmssfff of the clock in local time.
std::string local_hhmmssfff() {
    char buf[16] = {};
    GM_TIME_fmt_now_ms(13, buf);
    return buf;
}

}  // namespace

const char* OS_PROC_get_name() {
    const char* n = g_name.load(std::memory_order_acquire);
    if (n != nullptr) return n;
    // Two threads may both get here at first use; each stores a name taken from the same process
    // name, so either result will do.
    OS_PROC_set_name(plat::process_name().c_str());
    return g_name.load(std::memory_order_acquire);
}

// The platform and g_name receive the same text, cut to 33 characters. A null name is stored as
// "", which counts as set, so OS_PROC_get_name then returns "" and no longer falls back to the
// platform's name.
void OS_PROC_set_name(const char* name) {
    std::string n = name != nullptr ? name : "";
    if (n.size() > kProcessNameKept) n.resize(kProcessNameKept);
    plat::set_process_name(n);
    g_name.store(keep(n), std::memory_order_release);
}

int OS_PROC_getpid() { return plat::process_id(); }

const char* OS_PROC_get_pid_hex() {
    // One buffer per thread: the text holds until the next call on the same thread.
    static thread_local char buf[24];
    std::snprintf(buf, sizeof buf, "%x", static_cast<unsigned>(plat::process_id()));
    return buf;
}

const char* OS_PROC_get_pid_string() {
    static thread_local char buf[24];
    std::snprintf(buf, sizeof buf, "%ld", static_cast<long>(plat::process_id()));
    return buf;
}

char** OS_PROC_get_environ() { return environ; }

// Looks the directory up on first use, in the registry and then in the CONFIG table, and keeps it.
// The returned pointer is the shared buffer, which OS_PROC_set_prod_dir rewrites in place, so a
// caller that needs a stable value should copy it, as process_start does.
const char* OS_PROC_get_prod_dir() {
    std::lock_guard<std::mutex> lock(g_prod_lock);
    // Only a found directory is remembered. After a failure the buffer is still empty and the next
    // call searches again.
    if (g_prod_dir[0] == '\0') {
        char value[kProdDirSize] = {};
        // Without a platform state root there is no key store to name the directory or to keep
        // the table CONFIG; looking in it would make the root, and a program that then does not
        // start must leave nothing behind.
        const bool no_store = plat::state_root_absent();
        if (!no_store && OS_LOGICAL_get("AGENT_DIR", nullptr, value) == 1) {
            std::snprintf(g_prod_dir, sizeof g_prod_dir, "%s", value);
            g_prod_generation.fetch_add(1, std::memory_order_release);
        } else {
            OS_DIAG_TRACE(2, "OS_PROC_get_prod_dir: Cannot retrieve Product directory with OS_LOGICAL_get");
            value[0] = '\0';
            // Made only when there is no state root, and it lives until the end of this branch, so
            // it covers the parameter lookup below and nothing after it.
            std::optional<OS_FILE_disk_tables_only> disk_only;
            if (no_store) disk_only.emplace();
            int rc = GM_PARAM_get_sized("CONFIG", "AGENT_DIR", value, sizeof value);
            if (rc == 1) {
                std::snprintf(g_prod_dir, sizeof g_prod_dir, "%s", value);
                g_prod_generation.fetch_add(1, std::memory_order_release);
            } else {
                OS_DIAG_TRACE(2, "OS_PROC_get_prod_dir: Cannot retrieve Product directory with GM_PARAM_get");
            }
        }
    }
    // Set on each call from the buffer itself, so the flag agrees with the text whichever lookup
    // supplied it.
    g_prod_known.store(g_prod_dir[0] != '\0', std::memory_order_release);
    OS_DIAG_TRACE(4, "OS_PROC_get_prod_dir: %s", g_prod_dir);
    return g_prod_dir;
}

// Reads an atomic and takes no lock, so it can be asked even while a lookup holds g_prod_lock.
bool OS_PROC_prod_dir_known() { return g_prod_known.load(std::memory_order_acquire); }

std::uint64_t OS_PROC_prod_dir_generation() { return g_prod_generation.load(std::memory_order_acquire); }

// Replaces the directory without checking that it exists. Null or "" clears it, and the next
// OS_PROC_get_prod_dir then searches again. The generation moves even when the same text is set
// twice.
const char* OS_PROC_set_prod_dir(const char* dir) {
    std::lock_guard<std::mutex> lock(g_prod_lock);
    std::snprintf(g_prod_dir, sizeof g_prod_dir, "%s", dir != nullptr ? dir : "");
    g_prod_generation.fetch_add(1, std::memory_order_release);
    g_prod_known.store(g_prod_dir[0] != '\0', std::memory_order_release);
    OS_DIAG_TRACE(4, "OS_PROC_set_prod_dir: %s", g_prod_dir);
    return g_prod_dir;
}

const char* OS_PROC_config_file() {
    const char* t = g_config_file.load(std::memory_order_acquire);
    if (t == nullptr) t = "CONFIG";
    OS_DIAG_TRACE(4, "OS_PROC_config_file: %s", t);
    return t;
}

// Cuts the name to 63 characters. Null stores an empty name, not the default: "CONFIG" applies
// just as long as this was never called.
void OS_PROC_set_config_file(const char* table) {
    std::string t = table != nullptr ? table : "";
    if (t.size() >= kTableNameSize) t.resize(kTableNameSize - 1);
    OS_DIAG_TRACE(4, "OS_PROC_config_file: %s", t.c_str());
    g_config_file.store(keep(t), std::memory_order_release);
}

void OS_PROC_set_shutdown(int value) {
    wake_fd();
    // The flag changes before the pipe does. A sleeper woken by the byte must already find the
    // flag set; otherwise it would take the wake for a leftover, drain it and go back to sleep.
    g_shutdown.store(value, std::memory_order_release);
    if (value != 0) {
        wake_sleepers();
    } else {
        drain_wake();
    }
    if (value != 0 && OS_DIAG_level_wanted(1)) {
        OS_DIAG_set_msg_level(1);
        OS_MSG_print("Shutdown requested.");
        OS_DIAG_set_msg_level(0);
    }
}

int OS_PROC_is_shutdown() { return g_shutdown.load(std::memory_order_acquire); }

// Returns 1 when a shutdown is requested and 0 when the time has passed. The flag is tested first,
// so a pending shutdown gives 1 even for zero seconds.
int OS_PROC_sleep_unless_shutdown(int seconds) {
    const int fd = wake_fd();
    // Widened before multiplying: 3,000,000 seconds are 3,000,000,000 ms, which a 32-bit int
    // cannot hold.
    std::int64_t left = static_cast<std::int64_t>(seconds) * 1000;
    for (;;) {
        if (OS_PROC_is_shutdown() != 0) return 1;
        if (left <= 0) return 0;
        // Gives back the time still to wait. A 5-second sleep woken after 2 seconds by a withdrawn
        // shutdown has about 3000 ms left, drains the pipe and waits for the rest; without the
        // drain the pipe would stay readable and the loop would spin.
        left = plat::clock_sleep_ms_or_readable(left, fd);
        // Woken with the flag clear: a wake left over from a shutdown taken back.
        if (left > 0 && OS_PROC_is_shutdown() == 0) drain_wake();
    }
}

// Stores the pointer, not a copy, and the signal handler reads it later, so the text must stay
// valid and unchanged; a string literal meets this.
void OS_PROC_set_stop_note(const char* text) { g_stop_note.store(text, std::memory_order_release); }

void OS_PROC_set_thread_name(const char* name) {
    std::string_view n = name != nullptr ? name : "";
    plat::set_thread_name(n.substr(0, kThreadNameKept));
}

// An unnamed thread answers with the process name, so the result is not null. The pointer refers
// to the platform's own string and should not be kept across a change of the name.
const char* OS_PROC_get_thread_name() {
    const std::string& n = plat::thread_name();
    return n.empty() ? OS_PROC_get_name() : n.c_str();
}

void OS_PROC_set_thread_start_time() { plat::set_thread_start_time(local_hhmmssfff()); }

const char* OS_PROC_get_thread_start_time() { return plat::thread_start_time().c_str(); }

void OS_PROC_clear_thread_start_time() {
    plat::set_thread_start_time("");
    // Closes the trace for unnamed threads; a named thread keeps it open and closes it in
    // OS_PROC_exit.
    if (plat::thread_name().empty()) OS_DIAG_close();
}

// Recognises "ATW" followed by a digit and reads the number from the fourth character on: "ATW12"
// gives 1 and worker 12, while "ATW" and "ATWRK" give 0. When the result is 0, *worker is left as
// it was; a null worker asks for the test alone.
int OS_PROC_is_track_worker(const char* process_name, int* worker) {
    if (process_name == nullptr) {
        OS_DIAG_trace("%s: procname is NULL", "OS_PROC_is_track_worker");
        return 0;
    }
    if (std::strlen(process_name) <= 3 || std::strncmp(process_name, "ATW", 3) != 0 ||
        !std::isdigit(static_cast<unsigned char>(process_name[3]))) {
        return 0;
    }
    if (worker != nullptr) *worker = std::atoi(process_name + 3);
    return 1;
}

// ---- Start-up and exit ----------------------------------------------------------------------------

namespace {

constexpr std::size_t kSavedDirSize = 520;
constexpr std::size_t kUserNameSize = 65;

// Process-wide state: atomics, or texts written once before other threads exist.
std::atomic<unsigned> g_main_thread{0};
// Raised by each OS_PROC_init after the first and lowered by OS_PROC_exit on the main thread,
// which ends the process once it finds zero here.
std::atomic<int> g_nested{0};
std::atomic<int> g_wk_started{0};
std::atomic<int> g_main_mtrack{0};
std::atomic<int> g_watchdog_started{0};
std::atomic<int> g_argc{0};
// Holds the pointer given to OS_PROC_init without copying, so the array must live as long as
// OS_PROC_get_arg may be called, as main's argv does.
std::atomic<char**> g_argv{nullptr};
char g_saved_dir[kSavedDirSize] = {};
char g_user_name[kUserNameSize] = {};

std::mutex g_hooks_lock;
OS_PROC_hooks g_hooks{};

void default_measure_init() { GM_MEASURE_init(); }
long default_peer_uid(long uid) { return uid; }

// Returns a copy with the unset entries filled by defaults. The lock is released before the caller
// runs a hook, so a hook may itself call OS_PROC_set_hooks without a deadlock.
OS_PROC_hooks hooks() {
    std::lock_guard<std::mutex> lock(g_hooks_lock);
    OS_PROC_hooks h = g_hooks;
    if (h.measure_init == nullptr) h.measure_init = default_measure_init;
    if (h.close_listen_socket == nullptr) h.close_listen_socket = OS_EVENT_close_listen_socket;
    if (h.copy_registry_to_files == nullptr) h.copy_registry_to_files = OS_FILE_copy_registry_to_files;
    if (h.term_pipe_peer_uid == nullptr) h.term_pipe_peer_uid = default_peer_uid;
    return h;
}

// A signal stores the request and wakes the sleepers; the only text it writes is the stop note,
// with one write: nothing formatted or traced in a signal handler.
void on_shutdown_signal(int) {
    g_shutdown.store(1, std::memory_order_release);
    wake_sleepers();
    // The exchange hands the note to one signal alone; a second one finds null and writes nothing.
    if (const char* note = g_stop_note.exchange(nullptr, std::memory_order_acq_rel); note != nullptr) {
        const int saved = errno;
        std::size_t length = 0;
        while (note[length] != '\0') ++length;
        [[maybe_unused]] const ssize_t n = ::write(STDERR_FILENO, note, length);
        errno = saved;
    }
}

unsigned this_thread_id() { return static_cast<unsigned>(plat::thread_id()); }

void set_debug_level_from_config() {
    char level[GM_PARAM_GET_SIZE] = "0";
    GM_PARAM_get_sized("CONFIG", "DBGLVL", level, sizeof level);
    // atoi gives 0 for a text that does not begin with a number, so such an entry sets level 0.
    OS_DIAG_set_debug_level(std::atoi(level));
}

bool is_daemon_name(const char* name) {
    // A tracker worker is one only under its full name ("ATW" and digits): a worker started
    // without a name runs as "ATWRK" just long enough to report why it cannot start.
    if (std::strncmp(name, "ATW", 3) == 0) return OS_PROC_is_track_worker(name, nullptr) == 1;
    static const char* const kDaemons[] = {"qrnat", "qrnar", "qrnru", "qrnam"};
    for (const char* d : kDaemons) {
        // Compares just the length of the listed name, so a longer name that begins with one of
        // them, such as "qrnat2", counts as a daemon too.
        if (std::strncmp(name, d, std::strlen(d)) == 0) return true;
    }
    return false;
}

// Full start-up of the process, run once. The steps build on each other: user and directory come
// first, then the name and the trace that is opened under it, then levels, signals, locale and
// limits, and last the single-instance check for daemons. A result of 2 means that the process
// should not go on; the reason has been given to OS_PROC_start_failed.
int process_start(const char* name, int argc, char** argv) {
    static const char* const kFunction = "OS_PROC_init";
    // Taken before the change to the product directory below, so that OS_PROC_exit can return to
    // where the process was started.
    std::snprintf(g_saved_dir, sizeof g_saved_dir, "%s", plat::current_dir().c_str());

    std::string user;
    // A name of 65 or more characters is refused, not cut, since a shortened name could denote
    // another account.
    if (!plat::user_name(&user) || user.size() >= kUserNameSize) {
        OS_DIAG_trace("%s: ERROR: Failed to retrieve current user", kFunction);
        OS_PROC_start_failed("the name of the account (user id %ld) cannot be read", plat::effective_uid());
        return 2;
    }
    std::snprintf(g_user_name, sizeof g_user_name, "%s", user.c_str());

    // Copied, because the returned buffer is shared and can be rewritten, while prod is needed
    // again for GC_init.
    std::string prod = OS_PROC_get_prod_dir();
    if (prod.empty()) {
        OS_DIAG_trace(">>> PROC %s INIT failed <<<", name);
        char fault[1024] = "";
        OS_PROC_prod_dir_fault(fault, sizeof fault);
        OS_PROC_start_failed("%s", fault);
        return 2;
    }
    std::string dir = prod;
    if (dir.back() != '\\' && dir.back() != '/') dir += '\\';
    plat::chdir(dir);
    OS_PROC_set_name(name);
    g_argc.store(argc);
    g_argv.store(argv);
    OS_DIAG_open(nullptr, OS_PROC_get_name());
    OS_IPC_init_registry_critical_section();
    set_debug_level_from_config();
    OS_DIAG_TRACE(4, ">>> PROCESS %s INIT <<<", OS_PROC_get_name());

    char buffered[GM_PARAM_GET_SIZE] = "";
    // Falls back to level 5 when the entry cannot be read or is not a positive number, so "abc"
    // gives 5 and "3" stays 3.
    if (GM_PARAM_get_sized(OS_PROC_config_file(), "BUFFERED_DBGLVL", buffered, sizeof buffered) != 1 ||
        GM_STR_is_positive_number(buffered) != 1) {
        std::snprintf(buffered, sizeof buffered, "5");
    }
    OS_DIAG_set_buffered_level(std::atoi(buffered));
    OS_DIAG_TRACE(4, "%s: buffered debug level was set to %s", kFunction, buffered);

    wake_fd();   // before the handler that writes to it
    plat::install_shutdown_signals(on_shutdown_signal);
    const char* loc = plat::set_ctype_locale_from_user();
    if (loc != nullptr) {
        OS_DIAG_TRACE(4, "%s: setlocale SUCCEEDED %s", kFunction, loc);
    } else {
        OS_DIAG_TRACE(1, "%s: setlocale FAILED", kFunction);
    }
    GC_init(prod.c_str());
    if (OS_DIAG_level_wanted(1)) OS_PROC_print_versions(1);
    // Sockets need no start-up here.

    char max_files[GM_PARAM_GET_SIZE] = "2048";
    GM_PARAM_get_sized("CONFIG", "MAX_OPEN_FILES", max_files, sizeof max_files);
    long want = std::atol(max_files);
    // Zero, a negative number or a text without a leading number leaves the system's limit as it
    // is. The second trace shows the value that set_open_files_limit returned, which need not
    // equal the one asked for.
    if (want > 0) {
        OS_DIAG_TRACE(2, "%s: Setting max number of open files to '%s'", kFunction, max_files);
        long now = plat::set_open_files_limit(want);
        OS_DIAG_TRACE(2, "%s: New max number of open files = %d", kFunction, static_cast<int>(now));
    }
    OS_initExceptionHandler();

    if (is_daemon_name(name)) {
        // Only daemons are held to one copy each; other programs skip this block and may run side
        // by side. 48 means that a copy already runs and gets its own message.
        int rc = initExistanceObject(name);
        if (rc == 48) {
            OS_DIAG_TRACE(4, "%s: '%s' process is already running", kFunction, name);
            std::printf("\n%s process is already running.\n", name);
            std::fflush(stdout);
            OS_PROC_start_failed("the process %s of this agent instance already runs; one copy runs at a time", name);
            return 2;
        }
        // After a result of 2 the pipe is not attempted, because the condition stops at its first
        // true part.
        if (rc == 2 || initPipe(name) != 1) {
            OS_DIAG_trace("%s: ERROR: An error has occurred, '%s' will not start", kFunction, name);
            std::printf("An error has occurred, %s will not start", name);
            std::fflush(stdout);
            OS_PROC_start_failed("the single-instance object or the term pipe of the process %s cannot be made in "
                                 "the platform state root; the trace in PROCLOG tells why",
                                 name);
            return 2;
        }
    }
    // "%n" stays disabled: nothing of the system needs memory writes through formats.
    return 1;
}

// Lighter set-up for each OS_PROC_init after the first. Directory, signals, locale and limits
// belong to the process and are left alone; the crash handling, parameter tables and trace are
// prepared for this thread.
int thread_start(const char* name) {
    g_nested.fetch_add(1);
    plat::crash_thread_setup();
    // Tracing is switched off while the table list is restored, because the trace is opened under
    // this name only afterwards. The list is the one that OS_PROC_fork stored before starting the
    // thread.
    OS_DIAG_disable(1);
    GM_PARAM_table_list_restore();
    OS_DIAG_disable(0);
    OS_DIAG_open(nullptr, name);
    OS_DIAG_TRACE(4, ">>> THREAD %s INIT <<<", name);
    // OS_PROC_exit clears this flag by testing the platform's thread name, not this argument, so
    // the thread must also carry the name "WK" for the flag to drop again.
    if (std::strcmp(name, "WK") == 0) {
        OS_DIAG_TRACE(4, "Setting os_proc_WK_thread_started to TRUE. Previous value = %d", g_wk_started.load());
        g_wk_started.store(1);
    }
    return 1;
}

}  // namespace

// Copies the structure, so the caller's may go away. Null, or a null entry, brings back the
// default that hooks() fills in.
void OS_PROC_set_hooks(const OS_PROC_hooks* h) {
    std::lock_guard<std::mutex> lock(g_hooks_lock);
    g_hooks = h != nullptr ? *h : OS_PROC_hooks{};
}

// Used by the term-pipe thread.
int os_proc_close_listen_socket_hook() { return hooks().close_listen_socket(); }
long os_proc_term_pipe_peer_uid_hook(long uid) { return hooks().term_pipe_peer_uid(uid); }

int OS_PROC_init(const char* name, int argc, char** argv) {
    OS_DIAG_TRACE(4, "IN: %s", "OS_PROC_init");
    g_main_mtrack.store(0);
    // Tested before the process is claimed, so a call without a name does not use up the start-up;
    // the next valid call still performs it.
    if (name == nullptr) {
        OS_DIAG_trace(">>> empty PROC INIT failed <<<");
        return 2;
    }
    // The first call of the process (on whichever thread) is the process start-up.
    unsigned expected = 0;
    // Swaps 0 for this thread's id, which one caller alone can do even if several threads arrive
    // together. The id stays after a failed start, so a second attempt would run as a thread start
    // and not repeat the process start-up.
    bool first = g_main_thread.compare_exchange_strong(expected, this_thread_id(), std::memory_order_acq_rel);
    int rc = first ? process_start(name, argc, argv) : thread_start(name);
    // Runs after failed starts as well; rc still carries the result of the start.
    hooks().measure_init();
    if (OS_DIAG_level_wanted(1)) OS_PROC_print_versions(1);
    OS_DIAG_TRACE(4, "OUT: %s", "OS_PROC_init");
    return rc;
}

// Has three outcomes. A thread other than the main one ends itself; the main thread with nested
// starts open takes one back and returns; otherwise the process ends. Callers must therefore
// expect that the call can return.
void OS_PROC_exit(unsigned code) {
    unsigned main_id = g_main_thread.load(std::memory_order_acquire);
    // An id of 0 means that OS_PROC_init never claimed the process. Such a caller ends its thread,
    // not the process.
    if (main_id == 0 || main_id != this_thread_id()) {
        const char* tname = OS_PROC_get_thread_name();
        OS_DIAG_TRACE(3, "OS_PROC_exit called, threadName = '%s'", tname);
        if (std::strcmp(plat::thread_name().c_str(), "WK") == 0) {
            OS_DIAG_TRACE(4, "Setting os_proc_WK_thread_started to FALSE. Previous value: %d", g_wk_started.load());
            g_wk_started.store(0);
        }
        OS_DIAG_TRACE(1, ">>> PROCESS %s THREAD %d EXITING <<<", OS_PROC_get_name(), plat::thread_id());
        GM_PARAM_clear();
        OS_DIAG_close();
        // Must not return: the code below is for the main thread and would take back a nested
        // start or end the process.
        plat::exit_thread(code);
    }
    int nested = g_nested.load();
    // Lowers the count without going below zero. A failed exchange reloads nested and tries again,
    // and after the loop nested holds the value before the decrement: from 2 the count drops to 1,
    // the trace shows 2 and the call returns.
    while (nested > 0 && !g_nested.compare_exchange_weak(nested, nested - 1)) {
    }
    if (nested > 0) {
        OS_DIAG_TRACE(3, "OS_PROC_exit called with nested=%d, returning", nested);
        return;
    }
    GC_release();
    OS_DIAG_TRACE(1, "OS_PROC_exit: >>> PROCESS %s EXITING <<<", OS_PROC_get_name());
    OS_DIAG_close();
    // The directory is restored after the trace is closed, so the trace's last lines are still
    // written from the product directory.
    if (g_saved_dir[0] != '\0') plat::chdir(g_saved_dir);
    std::fflush(nullptr);
    // The code is not passed to the system as it is; OS_PROC_exit_status maps it to the exit
    // status first.
    plat::exit_process(OS_PROC_exit_status(static_cast<int>(code)));
}

// Small start-up for a library inside another program. It does not claim the main thread, change
// the directory or install signal handlers, so the host's own settings stay, and OS_PROC_exit
// without an earlier OS_PROC_init ends the calling thread only.
int OS_PROC_init_lib(const char* name, const char* trace_path) {
    OS_PROC_set_name(name);   // bounded to the 33 characters the name keeps
    OS_DIAG_open(trace_path, OS_PROC_get_name());
    OS_IPC_init_registry_critical_section();
    set_debug_level_from_config();
    return 1;
}

// Starts a detached thread, not a new process. Non-null data must be readable for
// OS_PROC_FORK_DATA_SIZE bytes, whatever the caller's structure needs, because that whole block is
// copied. The copy lets the caller's data go out of scope at once; after a successful start it
// belongs to the thread function, which has to free it.
int OS_PROC_fork(const void* data, OS_PROC_thread_fn function, const char* /*function_name*/) {
    static const char* const kFunction = "OS_PROC_fork";
    OS_DIAG_TRACE(4, "%s", kFunction);
    void* copy = nullptr;
    if (data != nullptr) {
        copy = std::calloc(1, OS_PROC_FORK_DATA_SIZE);
        if (copy == nullptr) {
            OS_DIAG_trace("%s calloc failed to allocate memory", kFunction);
            return 2;
        }
        std::memcpy(copy, data, OS_PROC_FORK_DATA_SIZE);
        OS_DIAG_TRACE(4, "%s The memory at: '%p' was allocated and copied", kFunction, copy);
    } else {
        OS_DIAG_TRACE(4, "%s An empty pData pointer was forwarded", kFunction);
    }
    // Done before the thread exists, since it may run at once and restore the list in its own
    // OS_PROC_init.
    GM_PARAM_table_list_store();
    unsigned long id = 0;
    int err = plat::start_detached_thread(function, copy, OS_PROC_FORK_STACK_SIZE, &id);
    int rc = 1;
    if (err == 0) {
        OS_DIAG_TRACE(4, "%s The new thread with ID: '%d' has been created", kFunction, static_cast<int>(id));
    } else {
        OS_DIAG_trace("%s CreateThread failed with error: '%d'", kFunction, err);
        // No thread took over the copy, so it is released here. It may be null when no data was
        // given, which free accepts.
        std::free(copy);
        rc = 2;
    }
    OS_DIAG_TRACE(4, "%s exit with: %d", kFunction, rc);
    return rc;
}

unsigned OS_PROC_get_main_thread_id() { return g_main_thread.load(std::memory_order_acquire); }

const char* OS_PROC_get_user_name() { return g_user_name; }

int OS_PROC_get_arg(int index, char* buffer, std::size_t size) {
    if (buffer == nullptr || size == 0) return 2;
    char** argv = g_argv.load();
    int argc = g_argc.load();
    // Index 0 is the first argument after the program name. With argc 3 the indexes 0 and 1 are
    // valid, and 2 fails because 2 + 1 reaches argc. A failure empties the buffer, so it can be
    // printed without testing the result.
    if (argv == nullptr || index < 0 || index + 1 >= argc || argv[index + 1] == nullptr) {
        buffer[0] = '\0';
        return 2;
    }
    std::snprintf(buffer, size, "%s", argv[index + 1]);
    return 1;
}

// Leaves out the program name, so an argc of 3 gives 2, matching the indexes of OS_PROC_get_arg.
int OS_PROC_get_arg_count() { return g_argc.load() - 1; }

const char* OS_PROC_get_console_name() { return "con:"; }

char* OS_PROC_get_system_banner(char* buffer, std::size_t size) {
    if (buffer == nullptr || size == 0) return buffer;
    std::string host = plat::host_name();
    if (host.size() > 127) host.resize(127);
    char version[256] = "";
    os_proc_get_os_version(version, sizeof version);
    const char* cpu = std::getenv("PROCESSOR_IDENTIFIER");
    std::string cpu_text = cpu != nullptr ? cpu : "";
    if (cpu_text.size() > 127) cpu_text.resize(127);
    // Host and processor are cut to 127 characters each, so that one long part does not push out
    // the rest. Without PROCESSOR_IDENTIFIER in the environment the banner ends in " - ".
    std::snprintf(buffer, size, "%s - %s - %s", host.c_str(), version, cpu_text.c_str());
    return buffer;
}

void OS_PROC_print_versions(int to_trace) {
    char banner[512];
    OS_PROC_get_system_banner(banner, sizeof banner);
    if (to_trace != 0) {
        OS_DIAG_TRACE(1, "%s", banner);
    } else {
        std::printf("%s \n", banner);
    }
    static const char* const kModules[][2] = {
        {"AG.dll", "AG"}, {"ULV.dll", "ULV"}, {"DSECT.dll", "DSECT"}, {"GLOBAL.dll", "GLOBAL"}};
    for (const auto& m : kModules) {
        // Asks for modules that are already loaded, so printing versions does not bring in a
        // library; one that is absent is skipped. Each handle obtained is closed at the end of its
        // turn.
        void* lib = plat::lib_open_loaded(m[0]);
        if (lib == nullptr) continue;
        char entry[32];
        std::snprintf(entry, sizeof entry, "%s_version", m[1]);
        using VersionFn = char* (*)(char*, int);
        auto fn = reinterpret_cast<VersionFn>(plat::lib_symbol(lib, entry));
        if (fn != nullptr) {
            char text[128] = "";
            // The function may return a pointer into its own library instead of text, so the
            // result is printed before the library is closed.
            const char* v = fn(text, static_cast<int>(sizeof text));
            if (v == nullptr) v = "";
            if (to_trace != 0) {
                OS_DIAG_TRACE(1, "%s", v);
            } else {
                std::printf("%s\n", v);
            }
        }
        plat::lib_close(lib);
    }
}

void OS_PROC_set_main_mtrack(int flag) { g_main_mtrack.store(flag); }
int OS_PROC_is_main_mtrack() { return g_main_mtrack.load(); }

void OS_PROC_start_am_watchdog() {
    static std::once_flag once;
    // The check and the start of the watchdog are tried once per process. A missing parameter,
    // library or function also uses up that attempt, and later calls do not try again.
    std::call_once(once, [] {
        GM_PARAM_load("AM_CONFIG", GM_PARAM_LOAD_FORCE);
        char recovery[GM_PARAM_GET_SIZE] = "";
        char shut_ok[GM_PARAM_GET_SIZE] = "";
        // Goes on only when both entries can be read, recovery is anything but "N" and AM_SHUT_OK
        // is exactly "N". An unreadable entry counts against starting.
        if (GM_PARAM_get_sized("AM_CONFIG", "AM_ENABLE_RECOVERY", recovery, sizeof recovery) != 1 ||
            std::strcmp(recovery, "N") == 0 ||
            GM_PARAM_get_sized("AM_CONFIG", "AM_SHUT_OK", shut_ok, sizeof shut_ok) != 1 ||
            std::strcmp(shut_ok, "N") != 0) {
            return;
        }
        void* lib = nullptr;
        char err[256] = "";
        if (OS_LIB_attach(&lib, ".\\exe\\ZAD2A.dll", err) != 1 || lib == nullptr) return;
        void* fn = nullptr;
        if (OS_LIB_resolve_function(lib, "BE_initializeAmWatchdogThread", &fn, err) != 1 || fn == nullptr) return;
        reinterpret_cast<void (*)()>(fn)();
        // Set after the start function has returned, so 1 means that it was really called, not
        // just that the settings asked for it.
        g_watchdog_started.store(1);   // the library stays loaded
    });
    // Outside the once-block: each call loads the application's table again if one is named and
    // then runs the copy hook, whether or not the watchdog was started.
    char appl[GM_PARAM_GET_SIZE] = "";
    if (GM_PARAM_get_sized("CONFIG", "CM_APPL_TYPE", appl, sizeof appl) == 1 && appl[0] != '\0') {
        GM_PARAM_load(appl, GM_PARAM_LOAD_NOFORCE);
    }
    hooks().copy_registry_to_files();
}

// Nothing here resets the flag, so a 1 tells that the watchdog was started at some time, not that
// it still runs.
int OS_PROC_is_am_watchdog_started() { return g_watchdog_started.load(); }
int OS_PROC_is_wk_thread_started() { return g_wk_started.load(); }
int OS_PROC_is_agent_dir_on_nfs() { return 0; }
int OS_PROC_alive_file_touch_needed() { return 0; }
int OS_PROC_get_nfs_clock_diff() { return 0; }
int OS_PROC_get_locale_list(char* /*buffer*/) { return 20; }

int OS_PROC_newday_clean_up() {
    OS_DIAG_TRACE(4, "%s exit with: %d", "OS_PROC_newday_clean_up", 2);
    return 2;
}
