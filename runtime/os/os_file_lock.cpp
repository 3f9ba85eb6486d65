// The agent's file lock: one byte at the start of the file, with the waiting lock's retries
// and its alerts to the operators through the alert utility.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>

#include "runtime/core/gm_param.h"
#include "runtime/core/os_diag.h"
#include "runtime/os/os_cluster.h"
#include "runtime/os/os_file.h"
#include "runtime/os/os_file_internal.h"
#include "runtime/os/os_proc.h"
#include "runtime/platform/plat_clock.h"
#include "runtime/platform/plat_fs.h"
#include "runtime/platform/plat_thread.h"

namespace {

constexpr int kTries = 400;
constexpr int kAlertUtilityTries = 4;
constexpr int kTraceEvery = 20;
constexpr int kPauseMs = 50;
constexpr std::size_t kMessageMax = 254;   // characters of an alert message with its quotes
constexpr int kAgentNameSize = 256;

thread_local int t_alert_sent = 0;   // a 901 alert went out for this thread and is not cleared

std::once_flag g_agent_once;
char g_agent_name[kAgentNameSize + 1] = "";

// The name is determined once per process, by whichever thread comes first, and "Default" is kept
// in the same way when the lookup fails. Later changes of the environment have no effect.
const char* agent_name() {
    std::call_once(g_agent_once, [] {
        if (OS_CLUSTER_getLocalHostFromEnv(g_agent_name, kAgentNameSize) != 1) {
            std::snprintf(g_agent_name, sizeof g_agent_name, "%s", "Default");
        }
    });
    return g_agent_name;
}

// Wraps text in double quotes as one argument by the Windows rule: a '"' becomes \" with the
// backslashes before it doubled, and backslashes before the closing quote are doubled too. The
// result (at most kMessageMax characters) is cut only between whole units of that rule.
void quote_argument(const char* text, char* out, std::size_t size) {
    // size must be at least 3, for two quotes and the terminator. Both limits count the quotes, so
    // at most 252 characters of escaped text fit into 254.
    std::size_t room = kMessageMax < size - 1 ? kMessageMax : size - 1;
    std::size_t n = 0;
    out[n++] = '"';
    const std::size_t len = std::strlen(text);
    std::size_t i = 0;
    while (i < len) {
        // One unit is a run of backslashes with what follows it. One backslash before a quote
        // becomes three and the quote; one at the end of the text becomes two; one before a letter
        // stays single.
        std::string unit;
        std::size_t k = 0;
        while (i + k < len && text[i + k] == '\\') ++k;
        std::size_t consumed;
        if (i + k == len) {                       // backslashes before the closing quote
            unit.assign(2 * k, '\\');
            consumed = k;
        } else if (text[i + k] == '"') {          // backslashes and a quote
            unit.assign(2 * k + 1, '\\');
            unit.push_back('"');
            consumed = k + 1;
        } else {                                  // plain backslashes and the character after them
            unit.assign(k, '\\');
            unit.push_back(text[i + k]);
            consumed = k + 1;
        }
        const std::size_t u = unit.size();
        // The extra 1 reserves the closing quote. A unit that does not fit is dropped whole, since
        // half an escape could turn the closing quote into part of the text.
        if (n + u + 1 > room) break;
        std::memcpy(out + n, unit.data(), u);
        n += u;
        i += consumed;
    }
    out[n++] = '"';
    out[n] = '\0';
}

// Alerts are on unless the value begins with a capital 'N': a missing key or an empty value leaves
// them on.
bool alerts_configured_on() {
    char value[GM_PARAM_GET_SIZE] = "";
    if (GM_PARAM_get_sized("CONFIG", "SEND_FILE_LOCK_FAILED_XALERT", value, sizeof value) != 1) return true;
    return value[0] != 'N';
}

// Lets OS_FILE_F_LOCK give up early and send nothing inside the alert utility, which would
// otherwise start another copy of itself over its own failed lock.
bool in_alert_utility() {
    const char* name = OS_PROC_get_name();
    return name != nullptr && (std::strstr(name, "qrnagxalert") != nullptr || std::strstr(name, "QRNAGXALERT") != nullptr);
}

void send_alert(const char* command_line) {
    if (GM_PARAM_is_SAAS_on() == 1) return;
    char pid[16] = "";
    // A start without a process id counts as failed too. The failure is only traced; the caller's
    // lock goes on regardless.
    if (os_proc_start_process_format(command_line, pid) != 1 || pid[0] == '\0') {
        OS_DIAG_TRACE(1, "OS_FILE_F_LOCK: Failed to send xAlert.");
    }
}

const char* explain_lock_error(int err) {
    switch (err) {
        case EBADF: return "OS_FILE_F_LOCK: Invalid file handle was given to _locking.";
        case EACCES: return "OS_FILE_F_LOCK: Locking violation (EACCES) in _locking.";
        case EINVAL: return "OS_FILE_F_LOCK: An invalid argument was given to _locking.";
        case EDEADLK: return "OS_FILE_F_LOCK: Locking violation (EDEADLOCK) in _locking";
        default: return "OS_FILE_F_LOCK: Unknown error in _locking.";
    }
}

const char* explain_unlock_error(int err) {
    switch (err) {
        case EBADF: return "Invalid file descriptor.";
        case EACCES: return "Locking violation (file already locked or unlocked)";
        case EINVAL: return "An invalid argument was given to _locking.";
        case EDEADLK:
            return "Locking violation. Returned when the _LK_LOCK or _LK_RLCK flag is specified and the file cannot "
                   "be locked after 10 attempts.";
        default: return "Unexpected error in unlocking mechanism ";
    }
}

// Adds read and write for the owner and keeps the other bits: 0444 becomes 0644, while 0640 is
// left without an fchmod. It works on the descriptor and uses path for traces only. A failure does
// not stop the lock attempt that follows.
void grant_owner_rw(const char* path, int fd) {
    struct stat st {};
    if (::fstat(fd, &st) != 0) {
        OS_DIAG_TRACE(4, "failed in _chmod for file %s", path);
        return;
    }
    const mode_t wanted = (st.st_mode & 07777) | S_IRUSR | S_IWUSR;
    if (wanted != (st.st_mode & 07777) && ::fchmod(fd, wanted) != 0) {
        OS_DIAG_TRACE(4, "failed in _chmod for file %s", path);
    }
}

void to_start(int fd) {
    if (::lseek(fd, 0, SEEK_SET) < 0) OS_DIAG_TRACE(2, "_lseek to beginning failed");
}

// A descriptor about to be closed keeps its offset: nobody sees it again.
int unlock(int fd, bool closing = false) {
    if (!closing) to_start(fd);
    if (plat::file_lock(fd, plat::FileLock::Unlock) == 0) return 1;
    // Saved before the trace, which may change errno, and put back afterwards for the caller.
    const int err = errno;
    OS_DIAG_TRACE(1, "ERROR: OS_FILE_lock fail to unlock file, error is %s,  errno : %d", explain_unlock_error(err),
                  err);
    errno = err;
    return 2;
}

}  // namespace

// Tries until the lock is taken, the tries run out, or an error comes that waiting cannot cure.
// Gives 1, or 2 with errno set to the last lock error. It blocks the calling thread during the
// pauses.
int OS_FILE_F_LOCK(int fd, const char* path) {
    if (path == nullptr) path = "";
    OS_DIAG_TRACE(4, "OS_FILE_F_LOCK: Enter with file '%s'", path);
    // The alert setting matters only once a lock attempt failed: read it then, not on every lock.
    const bool alert_utility = in_alert_utility();
    int tries = alert_utility ? kAlertUtilityTries : kTries;
    // -1 means not read yet; alerts_on then reads the setting once and keeps 0 or 1 for the rest
    // of this call.
    int alerts_setting = alert_utility ? 0 : -1;
    auto alerts_on = [&alerts_setting] {
        if (alerts_setting < 0) alerts_setting = alerts_configured_on() ? 1 : 0;
        return alerts_setting == 1;
    };
    const int max_tries = tries;
    int err = 0;
    bool locked = false;
    bool first = true;
    char inner[1024];
    char message[kMessageMax + 1];
    for (;;) {
        if (plat::file_lock(fd, plat::FileLock::Lock) == 0) {
            locked = true;
            break;
        }
        err = errno;
        const bool alerts = alerts_on();
        --tries;
        first = false;
        // tries has just been lowered, so with 400 the first report comes at the 20th failure (380
        // left) and the last at 0. With the alert utility's 4 only the last failure reports.
        if (tries % kTraceEvery == 0) {
            std::snprintf(inner, sizeof inner,
                          "(%s_%d_%d) There might be a problem with the operating system, which is preventing "
                          "Quarnel/Agent from locking files using the _locking WIN API function. Please contact your "
                          "system administrator and check your operating system.",
                          OS_PROC_get_thread_name(), OS_PROC_getpid(), plat::thread_id());
            quote_argument(inner, message, sizeof message);
            OS_DIAG_TRACE(1, "OS_FILE_F_LOCK: Trying to lock file '%s', try #%d", path, max_tries - tries);
            OS_DIAG_trace("%s", message);
            if (t_alert_sent == 0) {
                if (alerts) {
                    char command[kMessageMax + kAgentNameSize + 128];
                    std::snprintf(command, sizeof command, "qrnagxalert -agent %s -CATEGORY %s -ID %d -SEVERITY %s -MSG %s ",
                                  agent_name(), "File_Lock_Failed", 901, "W", message);
                    send_alert(command);
                }
                // Set even when alerts are switched off. It outlives this call, so the thread
                // sends no further 901 until a lock succeeds at its first try.
                t_alert_sent = 1;
            }
        }
        plat::clock_sleep_ms(kPauseMs);
        // Only EACCES and EDEADLK are worth another try; other errors end the loop after one
        // pause, with tries normally still above 0, which is how the code below tells the two
        // endings apart.
        if (tries <= 0 || (err != EACCES && err != EDEADLK)) break;
    }
    if (locked) {
        // A lock gained only after waiting leaves the flag set, so a thread that keeps meeting
        // contention does not alert anew each time.
        if (first) t_alert_sent = 0;
        return 1;
    }
    const char* last;
    if (tries > 0) {
        last = explain_lock_error(err);
    } else {
        // Keeps the message whole: the fixed text takes 138 characters, so a path of 109 gives
        // 247, or 249 with the quotes, within the 254 allowed. A longer path is left out of the
        // text.
        if (std::strlen(path) <= 109) {
            std::snprintf(inner, sizeof inner,
                          "Failed locking file '%s', max number of attempts %d was exceeded. Please contact your "
                          "system administrator and check your operating system.",
                          path, kTries);
        } else {
            std::snprintf(inner, sizeof inner,
                          "Failed locking file using _locking WIN API function, max number of attempts %d was "
                          "exceeded. Please contact your system administrator and check your operating system.",
                          kTries);
        }
        quote_argument(inner, message, sizeof message);
        if (alerts_on()) {
            char command[kMessageMax + 128];
            std::snprintf(command, sizeof command, "qrnagxalert -CATEGORY %s -ID %d -SEVERITY %s -MSG %s ",
                          "File_Lock_Failed", 902, "S", message);
            send_alert(command);
        }
        last = message;
    }
    OS_DIAG_TRACE(1, "%s", last);
    errno = err;
    return 2;
}

namespace {

// The common way for all modes: it gives 1 or 2 and sets errno last, after the traces. closing
// matters only for an unlock.
int lock_request(const char* path, int fd, int mode, bool closing) {
    if (path == nullptr) path = "";
    OS_DIAG_TRACE(4, "OS_FILE_lock for '%s' and descriptor '%d'", path, fd);
    // Comes before any mode so that lines read ahead before the lock are not handed out after it.
    os_file_settle_fd(fd);
    int rc = 2;
    int err = 0;
    switch (mode) {
        case OS_FILE_UNLOCK:
            rc = unlock(fd, closing);
            err = errno;
            break;
        case OS_FILE_LOCK_WAIT:
            grant_owner_rw(path, fd);
            rc = OS_FILE_F_LOCK(fd, path);
            err = errno;
            break;
        case OS_FILE_LOCK_NOWAIT:
            // This mode moves the offset to the start even when the lock is then refused; the
            // waiting mode above has no such step.
            to_start(fd);
            grant_owner_rw(path, fd);
            if (plat::file_lock(fd, plat::FileLock::TryLock) == 0) {
                rc = 1;
            } else {
                err = errno;
                OS_DIAG_TRACE(4, "OS_FILE_lock: unable to lock %s", path);
            }
            break;
        case OS_FILE_LOCK_TEST:
            // Takes the lock and gives it straight back: 1 says it was free at that moment, and
            // the caller does not hold it afterwards.
            if (plat::file_lock(fd, plat::FileLock::TryLock) == 0) {
                rc = plat::file_lock(fd, plat::FileLock::Unlock) == 0 ? 1 : 2;
            }
            err = errno;
            break;
        default:
            OS_DIAG_TRACE(1, "ERROR: OS_FILE_lock received unrecognized mode");
            err = EINVAL;
            break;
    }
    OS_DIAG_TRACE(3, "OS_FILE_lock exiting with %s", rc == 1 ? "SUCCESS" : "FAIL");
    errno = err;
    return rc;
}

int release(int fd, bool closing) {
    OS_DIAG_TRACE(4, "OS_FILE_release for fd '%d'", fd);
    int rc = lock_request("", fd, OS_FILE_UNLOCK, closing);
    if (rc != 1) OS_DIAG_TRACE(1, "ERROR: OS_FILE_release fail to unlock file");
    return rc;
}

}  // namespace

int OS_FILE_lock(const char* path, int fd, int mode) { return lock_request(path, fd, mode, false); }

int os_file_lock_quietly(const char* path, int fd) {
    // Needed here because the quick try bypasses lock_request. If that try fails, the waiting lock
    // repeats the step, which then finds the bits already set.
    grant_owner_rw(path, fd);
    if (plat::file_lock(fd, plat::FileLock::TryLock) == 0) {
        t_alert_sent = 0;   // a first-try success, as in OS_FILE_F_LOCK
        return 1;
    }
    return lock_request(path, fd, OS_FILE_LOCK_WAIT, false);
}

int os_file_release_quietly_at_close(int fd) {
    if (plat::file_lock(fd, plat::FileLock::Unlock) == 0) return 1;
    // The unlock is tried a second time on this way, now with its traces, and that second result
    // is the one returned.
    return release(fd, true);
}

int OS_FILE_release(int fd) { return release(fd, false); }

int os_file_release_at_close(int fd) { return release(fd, true); }
