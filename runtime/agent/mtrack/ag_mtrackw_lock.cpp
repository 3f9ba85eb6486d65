// A tracker worker's job locks and its pass over STATUS; the per-job lock of ag_job_lock.h. A job
// is tracked only under its lock file LOCKS\<status file>.lock, a non-waiting lock on the file's
// first byte that belongs to the open file description (so a worker that dies drops it with its
// descriptors).
#include <algorithm>
#include <cstdlib>
#include <cstdio>
#include <cstring>
#include <string>
#include <strings.h>
#include <sys/stat.h>
#include <vector>

#include "runtime/agent/mtrack/ag_job_lock.h"
#include "runtime/agent/mtrack/ag_mtrackw.h"
#include "runtime/agent/mtrack/ag_mtrackw_internal.h"
#include "runtime/agent/tracker/ag_watch.h"
#include "runtime/agent/mtrack/ag_mtrack_common.h"
#include "runtime/core/gm_param.h"
#include "runtime/core/gm_time.h"
#include "runtime/core/os_diag.h"
#include "runtime/os/os_file.h"
#include "runtime/os/os_proc.h"
#include "runtime/platform/plat_fs.h"

namespace {

using ag_mtrack::now_seconds;

// In seconds. It applies when MULTITRACK_SKIP_INTERVAL cannot be read or does not give a positive
// number.
constexpr int kSkipDefault = 15;
// Opens of a lock file that another worker deleted or replaced in between before giving up.
constexpr int kIdentityTries = 3;
// Longest STATUS entry, in characters, that the pass takes up; a longer name is left out of both
// of its lists.
constexpr std::size_t kListEntryMax = 499;

// The name and info change together through AG_MTRACKW_set_identity. Until then the info is empty,
// and AG_MTRACKW_ecf_lock would write an empty owner text into its lock files.
char g_name[AG_MTRACKW_NAME_SIZE] = "ATWRK";
char g_info[AG_MTRACKW_INFO_SIZE] = "";
// A one-shot request: the pass that prints its lists clears it first, so one request gives one
// printout.
bool g_print = false;
OS_EVENT_CONNECTION g_connection{};
void (*g_after_open)(const char* path) = nullptr;

// Gives the modification date as the text that the pass sorts by. mdate needs OS_FILE_MDATE_SIZE
// bytes and is emptied first, so it holds no stale text if the look fails.
bool stat_date(const char* path, char* mdate) {
    std::uint32_t size = 0;
    int spare = 0;
    char cdate[OS_FILE_CDATE_SIZE] = "";
    mdate[0] = '\0';
    return OS_FILE_stat(path, &size, &spare, cdate, mdate) == 1;
}

// out needs OS_FILE_PATH_SIZE bytes. A path that would be cut short gives false, so callers do not
// look up a different, shortened name.
bool job_path(char* out, const char* folder, const char* name) {
    const int n = std::snprintf(out, OS_FILE_PATH_SIZE, "%s\\%s", folder, name);
    return n > 0 && static_cast<std::size_t>(n) < OS_FILE_PATH_SIZE;
}

// Asked for again at each check rather than kept in a variable here.
int skip_interval() {
    static const char* const kFn = "ag_mtrackw_ecf_lock_and_read";
    char v[64] = "";
    if (GM_PARAM_get_sized("CONFIG", "MULTITRACK_SKIP_INTERVAL", v, sizeof v) != 1) {
        OS_DIAG_TRACE(4, "%s: Parameter %s not found in config. Using default value", kFn, "MULTITRACK_SKIP_INTERVAL");
        return kSkipDefault;
    }
    const int n = std::atoi(v);
    // atoi gives 0 for text without a leading number, so "abc", "0" and "-5" all lead to the
    // default of 15, while "30" gives 30. The interval therefore cannot be set to 0 to turn the
    // check off.
    if (n <= 0) {
        OS_DIAG_TRACE(1, "%s: Parameter %s = '%s' is either invalid or too large. Using default value", kFn,
                      "MULTITRACK_SKIP_INTERVAL", v);
        return kSkipDefault;
    }
    return n;
}

// The descriptor number is copied before the close because the message may need it after the
// record has been given up. A failed close is traced but does not change the caller's result.
void close_quietly(const char* fn, const char* path, fd_reg* record) {
    const int fd = record->fd;
    if (OS_FILE_close(record) != 1) OS_DIAG_trace("%s: Failed to close file '%s' with descriptor %d", fn, path, fd);
}

// The one ordering for lock names: the sort in ag_mtrackw_list_locks and the binary search in
// ag_mtrackw_lock_listed must both use it, or the search can miss names that are there.
bool less_nocase(const std::string& a, const std::string& b) { return ::strcasecmp(a.c_str(), b.c_str()) < 0; }

void print_list(const std::vector<std::string>& list, const char* what) {
    if (list.empty()) {
        OS_DIAG_TRACE(1, ">>> No Jobs that %s were found", what);
        return;
    }
    OS_DIAG_TRACE(1, ">>> Start of print - Jobs that %s", what);
    for (std::size_t i = 0; i < list.size(); ++i) OS_DIAG_TRACE(1, "%d. '%s'", static_cast<int>(i + 1), list[i].c_str());
    OS_DIAG_TRACE(1, ">>> End of print - Jobs that %s", what);
}

// "name|pid" of this process, the owner text of the lock files it takes.
std::string owner_info() {
    return std::string(OS_PROC_get_name()) + "|" + std::to_string(OS_PROC_getpid());
}

}  // namespace

// The name becomes part of a path, so one with a separator or ".." is refused, as it could lead
// out of LOCKS; even "a..b" is turned down. "job1" gives "LOCKS\job1.lock".
int AG_TRACE_job_lockfile_name(const char* file_name, char* path, std::size_t size) {
    if (file_name == nullptr || path == nullptr || file_name[0] == '\0' || std::strchr(file_name, '\\') != nullptr ||
        std::strchr(file_name, '/') != nullptr || std::strstr(file_name, "..") != nullptr) {
        OS_DIAG_trace("AG_TRACE_job_lockfile_name: '%.200s' cannot name a lock file", file_name ? file_name : "");
        return 2;
    }
    const int n = std::snprintf(path, size, "LOCKS\\%s.lock", file_name);
    // snprintf returns the length the whole text needs without its terminator, so a result equal
    // to size is already one byte too long.
    if (n < 0 || static_cast<std::size_t>(n) >= size) return 2;
    OS_DIAG_TRACE(5, "%s: Lockfile name '%s'", "AG_TRACE_job_lockfile_name", path);
    return 1;
}

// With a null owner the text is built from this process's own name and id. The result codes are
// those of AG_MTRACKW_ecf_lock_as, including 8 when the job is held elsewhere.
int AG_TRACE_job_lock(const char* file_name, const char* owner, fd_reg** lock) {
    // One protocol for the listener and the tracker workers: theirs.
    const std::string info = owner != nullptr ? owner : owner_info();
    return AG_MTRACKW_ecf_lock_as(file_name, info.c_str(), lock);
}

int AG_TRACE_job_unlock(const char* file_name, fd_reg** lock) { return AG_MTRACKW_ecf_unlock(file_name, lock); }

const char* ag_mtrackw_name() { return g_name; }
const char* ag_mtrackw_info() { return g_info; }
void ag_mtrackw_request_print(bool on) { g_print = on; }
OS_EVENT_CONNECTION* AG_MTRACKW_connection() { return &g_connection; }

// The result is a snapshot: lock files can come and go right after it, so it serves to sort jobs
// into lists and does not replace taking the lock. names is emptied first and stays empty when the
// folder cannot be opened.
bool ag_mtrackw_list_locks(std::vector<std::string>* names) {
    names->clear();
    OS_FILE_dir* listing = nullptr;
    if (OS_FILE_dir_open(&listing, "LOCKS") != 1) return false;
    char entry[OS_FILE_PATH_SIZE];
    while (OS_FILE_dir_next(listing, entry) == 1) names->emplace_back(entry);
    OS_FILE_dir_close(listing);
    std::sort(names->begin(), names->end(), less_nocase);
    return true;
}

// names must be in the order ag_mtrackw_list_locks leaves them in, since this is a binary search.
// For "job1" it looks for "job1.lock" and also accepts "JOB1.LOCK".
bool ag_mtrackw_lock_listed(const std::vector<std::string>& names, const char* name) {
    const std::string lock = std::string(name) + ".lock";
    return std::binary_search(names.begin(), names.end(), lock, less_nocase);
}

void AG_MTRACKW_set_lock_hook(void (*after_open)(const char* path)) { g_after_open = after_open; }

// The info is built from g_name, not from the argument, so a name cut to 9 characters reads the
// same in both. "ATW007" with pid "4242" gives "ATW007|4242".
void AG_MTRACKW_set_identity(const char* name, const char* pid) {
    std::snprintf(g_name, sizeof g_name, "%s", name);
    AG_MTRACKW_build_worker_info(g_info, sizeof g_info, g_name, pid);
}

int AG_MTRACKW_build_worker_info(char* out, std::size_t size, const char* name, const char* pid) {
    const int n = std::snprintf(out, size, "%s%s%s", name, "|", pid);
    // snprintf reports the length it wanted, not what it stored. With size 256 and a text of 300
    // characters the result is 255, the length really in out.
    return n < 0 ? 0 : std::min(n, static_cast<int>(size) - 1);
}

// Takes exactly one bar with text on both sides: "|42", "ATW007|" and "a|1|2" are refused, and
// name and pid are then left untouched. Blanks and tabs are trimmed around the name but not around
// the pid, so " ATW007 |4242" gives "ATW007" and "4242". Entries too long for their buffers are
// cut.
int AG_MTRACKW_parse_worker_info(const char* text, char* name, char* pid) {
    static const char* const kFn = "AG_MTRACKW_parse_worker_info";
    const char* bar = std::strchr(text, '|');
    if (bar == nullptr || std::strchr(bar + 1, '|') != nullptr || bar == text || bar[1] == '\0') {
        OS_DIAG_TRACE(1, "%s: Worker info '%s' is not valid and cannot be parsed", kFn, text);
        return 2;
    }
    std::string first(text, bar);
    const std::size_t b = first.find_first_not_of(" \t");
    // For " ATW007 " the first kept character is at 1 and the last at 6, so 6 - 1 + 1 = 6
    // characters are taken. A name of blanks alone becomes empty, which the npos test handles
    // before substr is reached.
    first = b == std::string::npos ? "" : first.substr(b, first.find_last_not_of(" \t") - b + 1);
    std::snprintf(name, AG_MTRACKW_NAME_SIZE, "%s", first.c_str());
    std::snprintf(pid, AG_MTRACKW_PID_SIZE, "%s", bar + 1);
    OS_DIAG_TRACE(4, "%s: Parsed Worker name '%s' pid '%s'", kFn, name, pid);
    return 1;
}

int AG_MTRACKW_ecf_lockfile_name(const char* name, char* path) {
    return AG_TRACE_job_lockfile_name(name, path, OS_FILE_PATH_SIZE);
}

int AG_MTRACKW_ecf_lock(const char* name, fd_reg** lock) { return AG_MTRACKW_ecf_lock_as(name, ag_mtrackw_info(), lock); }

// Opens the file, locks it, then checks that the locked file still has a name, and only then hands
// the record out. *lock is null on return unless the result is 1; with 1 the caller must give the
// record back through AG_MTRACKW_ecf_unlock.
int AG_MTRACKW_ecf_lock_as(const char* name, const char* owner, fd_reg** lock) {
    static const char* const kFn = "AG_MTRACKW_ecf_lock";
    if (lock == nullptr) return 2;
    *lock = nullptr;
    char path[OS_FILE_PATH_SIZE];
    if (AG_MTRACKW_ecf_lockfile_name(name, path) != 1) {
        OS_DIAG_TRACE(1, "%s: Open failed, returning with failure", kFn);
        return 2;
    }
    for (int attempt = 0; attempt < kIdentityTries; ++attempt) {
        fd_reg* record = nullptr;
        // Opened without a lock, so that locking is a step of its own whose result can be told
        // apart from a failed open.
        const int rc = OS_FILE_open(&record, path, OS_FILE_UPDATE_NOLOCK);
        if (rc != 1) {
            OS_DIAG_TRACE(4, "%s: OS_FILE_open for '%s' failed", kFn, path);
            if (rc == OS_FILE_RC_LOCKED) {
                OS_DIAG_trace("%s: File '%s' is already locked", kFn, path);
                return AG_MTRACKW_LOCKED;
            }
            OS_DIAG_TRACE(1, "%s: Open failed, returning with failure", kFn);
            return 2;
        }
        if (g_after_open != nullptr) g_after_open(path);
        // A refused lock is reported as held by another worker straight away; only a file that
        // lost its name leads to another attempt.
        if (OS_FILE_lock(path, record->fd, OS_FILE_LOCK_NOWAIT) != 1) {
            close_quietly(kFn, path, record);
            OS_DIAG_TRACE(4, "%s: File '%s' is already locked", kFn, path);
            return AG_MTRACKW_LOCKED;
        }
        // The holder before us deletes the path while it still holds the lock: when the file we
        // locked is no longer the one the path names, it is gone for everybody else; try anew.
        // Lock files are only made and deleted (never renamed or linked), so the file we hold is
        // the one its path names for as long as it has a name: its link count tells, without a
        // look at the path.
        struct stat held {};
        // Example: A holds the file, B opens it, A deletes and unlocks it, and B's lock then
        // succeeds on a file without a name. C could now make and lock a new file under the same
        // path, so B must not go on. A failed fstat is treated the same way, since the file's
        // identity is then unproven.
        if (::fstat(record->fd, &held) != 0 || held.st_nlink == 0) {
            OS_DIAG_TRACE(4, "%s: Lock file '%s' was replaced while it was opened, trying again", kFn, path);
            // The nameless file is let go before the next attempt, otherwise each attempt would
            // leave a descriptor open.
            OS_FILE_lock(path, record->fd, OS_FILE_UNLOCK);
            close_quietly(kFn, path, record);
            continue;
        }
        // The text tells who holds the job, but the lock itself rests on the open descriptor. A
        // failed write is therefore traced and the lock still counts as taken. The terminating
        // zero is written too: "ATW007|4242" takes 12 bytes.
        const char* info = owner;
        OS_DIAG_trace("%s: Writing data to file '%s': '%s'", kFn, path, info);
        // The descriptor is still at the file's start: it was opened without append, and neither
        // the lock (which moves to the start itself) nor the identity looks move it.
        if (OS_FILE_write(record, info, static_cast<int>(std::strlen(info)) + 1) != 1)
            OS_DIAG_TRACE(1, "%s: Failed to write the worker info into '%s'", kFn, path);
        OS_DIAG_trace("%s: The file was locked successfully", kFn);
        *lock = record;
        return 1;
    }
    // Each attempt met a file that was deleted underneath it, so other workers are busy with this
    // job; the caller is told the same as for a held lock.
    OS_DIAG_TRACE(4, "%s: File '%s' is already locked", kFn, path);
    return AG_MTRACKW_LOCKED;
}

// A null record counts as success, so a caller may unlock without knowing whether it ever held the
// lock. After a failed step the remaining ones still run, and the result is 2 if one or more
// failed.
int AG_MTRACKW_ecf_unlock(const char* name, fd_reg** lock) {
    static const char* const kFn = "AG_MTRACKW_ecf_unlock";
    if (lock == nullptr || *lock == nullptr) {
        OS_DIAG_TRACE(4, "Lockfile was not opened. Nothing to do...");
        return 1;
    }
    char path[OS_FILE_PATH_SIZE] = "";
    AG_MTRACKW_ecf_lockfile_name(name, path);
    int rc = 1;
    // Deleted first, while still held: nobody can lock this file and then lose it to our delete.
    if (OS_FILE_delete(path) != 1) {
        OS_DIAG_TRACE(1, "%s: Failed to delete file '%s'", kFn, path);
        rc = 2;
    }
    // The caller's pointer is cleared before the unlock and close, so a second call finds nothing
    // to do even when one of them fails.
    fd_reg* record = *lock;
    *lock = nullptr;
    if (OS_FILE_lock(path, record->fd, OS_FILE_UNLOCK) != 1) {
        OS_DIAG_trace("%s: File unlock failed for '%s'", kFn, path);
        rc = 2;
    }
    if (OS_FILE_close(record) != 1) {
        OS_DIAG_trace("%s: OS_FILE_close failed for '%s'", kFn, path);
        rc = 2;
    }
    OS_DIAG_TRACE(3, "%s exiting with %s", kFn, rc == 1 ? "SUCCESS" : "FAIL");
    return rc;
}

// The cheap checks come first: a job that is missing or was tracked recently is turned away
// without its lock file being touched. Only the job's own lock then guards the load, so the list
// is read while no other worker holds that job.
int ag_mtrackw_ecf_lock_and_read(const char* name, ULVLIST_handle_typ* params, fd_reg** lock, int check_skip) {
    static const char* const kFn = "ag_mtrackw_ecf_lock_and_read";
    OS_DIAG_TRACE(3, "%s entered, ecf_file_name = '%s'", kFn, name);
    *lock = nullptr;
    char path[OS_FILE_PATH_SIZE];
    // Only the file's time is wanted here (as seconds), not the date texts of a full status.
    std::int64_t size = 0;
    std::int64_t modified = 0;
    // path is built again for BACKUP when STATUS has no such file, so it ends up naming the folder
    // where the file was found, and the load below reads from there.
    bool in_status = job_path(path, "STATUS", name) && OS_FILE_stat_times(path, &size, &modified) == 1;
    if (!in_status && !(job_path(path, "BACKUP", name) && OS_FILE_stat_times(path, &size, &modified) == 1)) {
        OS_DIAG_TRACE(1, "%s: file '%s' not found in status or backup dirs", kFn, name);
        return AG_MTRACKW_NOT_FOUND;
    }
    // The interval applies to files in STATUS alone; a job found in BACKUP goes straight to the
    // lock.
    if (in_status && check_skip != 0) {
        const int skip = skip_interval();
        OS_DIAG_TRACE(4, "%s: Track-skip interval = %d seconds", kFn, skip);
        const std::int64_t age = now_seconds() - modified;
        OS_DIAG_TRACE(4, "%s: Job was last tracked %d seconds ago", kFn, static_cast<int>(age));
        // With an interval of 15, a file changed 10 seconds ago is skipped and one changed 15
        // seconds ago is tracked. A time in the future gives a negative age and also counts as
        // recent.
        if (age < skip) {
            OS_DIAG_TRACE(4, "%s: Job was recently tracked, returning...", kFn);
            return AG_MTRACKW_RECENT;
        }
    }
    const int rc = AG_MTRACKW_ecf_lock(name, lock);
    if (rc != 1) return rc;
    // After a failed load the caller gets neither list nor lock: both are given up here, so the
    // job is free for the next worker.
    if (AG_watch_kept_load(path, params) != 1) {
        GM_PARAM_list_clear(params);
        AG_MTRACKW_ecf_unlock(name, lock);
        OS_DIAG_TRACE(1, "%s: unable to load file '%s'", kFn, path);
        return 2;
    }
    OS_DIAG_TRACE(3, "%s returning success", kFn);
    return 1;
}

// Tracks one job from lock to unlock. The lock is kept through the tracking and the release of the
// loaded list, and is dropped last.
int ag_mtrackw_track_file(const char* name, OS_COMM_HANDLE* handle, OS_COMM_SESSION* session) {
    static const char* const kFn = "ag_mtrackw_track_file";
    OS_DIAG_TRACE(1, "%s: Got status file '%s'", kFn, name);
    ULVLIST_handle_typ params{};
    fd_reg* lock = nullptr;
    // A job that is held, recent, missing or unreadable gives 1, so the pass does not count a
    // skipped job as a failed one. There is nothing to release here, because the call hands over
    // no list or lock unless it returns 1.
    if (ag_mtrackw_ecf_lock_and_read(name, &params, &lock, 1) != 1) {
        OS_DIAG_TRACE(4, "Skipping job '%s'", name);
        return 1;
    }
    OS_DIAG_TRACE(2, "%s: Starting to track job '%s'", kFn, name);
    AG_watch_track_init(name, &params);
    const int rc = AG_watch_track(name, handle, session, &params);
    OS_DIAG_TRACE(2, "%s: Track job '%s' completed", kFn, name);
    AG_watch_kept_release(&params);
    AG_MTRACKW_ecf_unlock(name, &lock);
    return rc;
}

// Sorts the entries of STATUS into jobs without a lock file and jobs with one, then tracks the
// first group before the second. The split only sets the order; whether a job may be tracked is
// decided by the lock taken in ag_mtrackw_track_file.
int ag_mtrackw_file_loop(OS_COMM_HANDLE* handle, OS_COMM_SESSION* session) {
    static const char* const kFn = "ag_mtrackw_file_loop";
    OS_DIAG_TRACE(2, "%s", kFn);
    OS_FILE_dir* listing = nullptr;
    int rc = OS_FILE_dir_open(&listing, "STATUS");
    if (rc != 1) {
        OS_DIAG_trace("%s: OS_FILE_dir_open failed for directory '%s'", kFn, "STATUS");
        return rc;
    }
    // The good list in ascending "date|name" order, so the job that waited longest comes first:
    // collected, then sorted once.
    std::vector<std::string> good;
    std::vector<std::string> locked;
    std::vector<std::string> locks;
    const bool locks_listed = ag_mtrackw_list_locks(&locks);
    char entry[OS_FILE_PATH_SIZE];
    while (OS_FILE_dir_next(listing, entry) == 1) {
        char lock_path[OS_FILE_PATH_SIZE];
        char path[OS_FILE_PATH_SIZE];
        char mdate[OS_FILE_MDATE_SIZE];
        if (std::strlen(entry) > kListEntryMax) continue;
        // When LOCKS could not be listed, every entry counts as possibly locked and gets its own
        // look at the lock path.
        const bool may_be_locked = !locks_listed || ag_mtrackw_lock_listed(locks, entry);
        // The look at the lock file itself drops names whose lock was released after the listing;
        // such jobs fall through to the good list. A lock taken after the listing is not seen
        // here, but the later lock attempt meets it.
        if (AG_MTRACKW_ecf_lockfile_name(entry, lock_path) == 1 && may_be_locked && stat_date(lock_path, mdate)) {
            OS_DIAG_TRACE(2, "%s: found a job that is being tracked", kFn);
            locked.emplace_back(entry);
        } else if (job_path(path, "STATUS", entry) && stat_date(path, mdate)) {
            good.push_back(std::string(mdate) + "|" + entry);
            OS_DIAG_TRACE(5, "%s: Adding entery to Good jobs list '%s'", kFn, good.back().c_str());
        }
    }
    OS_FILE_dir_close(listing);
    std::sort(good.begin(), good.end());

    // print_list traces at level 1, so the level is set to 1 for the printout and then put back to
    // what it was.
    if (g_print) {
        g_print = false;
        const int level = OS_DIAG_get_debug_level();
        OS_DIAG_set_debug_level(1);
        print_list(good, "can be tracked");
        print_list(locked, "are currently locked");
        OS_DIAG_set_debug_level(level);
    }

    rc = 1;
    OS_DIAG_TRACE(1, "%s: >>> Starting to track GoodJobsList", kFn);
    // Asked before each job, so a lost connection ends the pass with 49 before another job is
    // started, whatever results came before.
    const auto alive = [&]() {
        if (OS_EVENT_is_connection_alive(&g_connection) == 1) return true;
        OS_DIAG_TRACE(1, "%s: connection to the tracker was lost. exiting.", kFn);
        return false;
    };
    for (const std::string& e : good) {
        if (!alive()) return AG_MTRACKW_GONE;
        // Cut at the first bar, so a bar inside the job's own name stays part of it.
        const std::string file = e.substr(e.find('|') + 1);
        OS_DIAG_TRACE(5, "%s: Good jobs list sorted '%s'", kFn, file.c_str());
        const int track = ag_mtrackw_track_file(file.c_str(), handle, session);
        // A later success does not clear an earlier failure: results 1, 2, 1 make the pass return
        // 2.
        if (track != 1) rc = track;
    }
    OS_DIAG_TRACE(1, "%s: >>> Finished tracking GoodJobsList", kFn);
    OS_DIAG_TRACE(1, "%s: >>> Starting to track BadJobsList", kFn);
    // These jobs get their turn too, because a lock may have been released by now, and a worker
    // that died leaves its lock file behind without a lock on it. One still held is simply
    // skipped.
    for (const std::string& file : locked) {
        if (!alive()) return AG_MTRACKW_GONE;
        const int track = ag_mtrackw_track_file(file.c_str(), handle, session);
        if (track != 1) rc = track;
    }
    OS_DIAG_TRACE(1, "%s: >>> Finished tracking BadJobsList", kFn);
    AG_watch_track_term();
    return rc;
}
