// Files and descriptors: opening with the agent's file lock, reading, writing, closing, stat,
// delete and directory listings. Registry-backed tables are handled in os_file_reg.cpp; the
// kinds of files and small path helpers in os_file_kind.cpp.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>
#include <string>
#include <vector>

#include "runtime/core/gm_time.h"
#include "runtime/core/os_diag.h"
#include "runtime/core/os_diag_format.h"
#include "runtime/core/ulv_private.h"
#include "runtime/os/os_file.h"
#include "runtime/os/os_file_internal.h"
#include "runtime/platform/plat_clock.h"
#include "runtime/platform/plat_fs.h"
#include "runtime/platform/plat_fsync.h"
#include "runtime/platform/plat_spare.h"


// ---- OS_FILE_gets's read-ahead ---------------------------------------------------------------

// The bytes read from the descriptor beyond the lines handed out: data[start, end). While some
// are left the descriptor's offset is ahead of the record's; the record is then listed, and
// every other call that uses the descriptor's offset (OS_FILE_read, OS_FILE_lseek, OS_FILE_lock,
// OS_FILE_write) first moves the offset back to just after the last line handed out and drops
// the bytes. So every caller of the layer sees the offset where a read of one line would have
// left it. The descriptors are close-on-exec: no other process shares the offset.
struct os_file_read_ahead {
    int fd = -1;
    char* data = nullptr;
    std::size_t capacity = 0;
    std::size_t start = 0;
    std::size_t end = 0;
    bool listed = false;
};

namespace {

constexpr std::size_t kReadAheadSize = 32 * 1024;

std::mutex g_ahead_mutex;
std::vector<os_file_read_ahead*> g_ahead_listed;   // records whose descriptor offset is ahead
std::atomic<int> g_ahead_count{0};                 // size of g_ahead_listed, read without the lock

void unlist_locked(os_file_read_ahead* a) {
    auto it = std::find(g_ahead_listed.begin(), g_ahead_listed.end(), a);
    if (it != g_ahead_listed.end()) g_ahead_listed.erase(it);
    g_ahead_count.store(static_cast<int>(g_ahead_listed.size()), std::memory_order_release);
    a->listed = false;
}

// Puts the descriptor's offset back after the last line handed out and drops the unread bytes.
void settle_locked(os_file_read_ahead* a) {
    const std::size_t unread = a->end - a->start;
    if (unread > 0 && ::lseek(a->fd, -static_cast<off_t>(unread), SEEK_CUR) < 0) {
        OS_DIAG_trace("OS_FILE_gets: lseek : %s", std::strerror(errno));
    }
    a->start = a->end = 0;
    if (a->listed) unlist_locked(a);
}

void settle_record(fd_reg* r) {
    if (r == nullptr || r->ahead == nullptr || !r->ahead->listed) return;
    std::lock_guard<std::mutex> hold(g_ahead_mutex);
    settle_locked(r->ahead);
}

// Lists or unlists the record after a line was handed out.
void note_ahead(os_file_read_ahead* a) {
    const bool ahead = a->end > a->start;
    if (!ahead) a->start = a->end = 0;
    if (ahead == a->listed) return;
    std::lock_guard<std::mutex> hold(g_ahead_mutex);
    if (ahead) {
        g_ahead_listed.push_back(a);
        g_ahead_count.store(static_cast<int>(g_ahead_listed.size()), std::memory_order_release);
        a->listed = true;
    } else {
        unlist_locked(a);
    }
}

void drop_ahead(fd_reg* r) {
    if (r == nullptr || r->ahead == nullptr) return;
    if (r->ahead->listed) {
        std::lock_guard<std::mutex> hold(g_ahead_mutex);
        unlist_locked(r->ahead);
    }
    std::free(r->ahead->data);
    delete r->ahead;
    r->ahead = nullptr;
}

// ---- The agent's file lock at open and close -------------------------------------------------

// 1 locked, 2 not (errno tells why). The file is at its start after the open.
int lock_at_open(const char* path, int fd, bool wait) {
    return OS_FILE_lock(path, fd, wait ? OS_FILE_LOCK_WAIT : OS_FILE_LOCK_NOWAIT);
}

int unlock_at_close(int fd) { return os_file_release_at_close(fd); }

// ---- Open modes --------------------------------------------------------------------------------

enum class LockKind { None, Wait, NoWait };

struct ModeRule {
    int flags;
    LockKind lock;
    int open_fail;   // result when the file cannot be opened
    int lock_fail;   // result when the lock fails
    bool known;
};

ModeRule mode_rule(int mode) {
    switch (mode) {
        case 0: case 14: case 17:
            return {O_WRONLY | O_CREAT | O_TRUNC, LockKind::Wait, 2, OS_FILE_RC_NOT_LOCKED, true};
        case 1: case 6: case 8: case 10:
            return {O_RDWR | O_TRUNC, LockKind::Wait, OS_FILE_RC_CANNOT_OPEN, OS_FILE_RC_LOCKED, true};
        case 2:
            return {O_RDWR, LockKind::NoWait, OS_FILE_RC_LOCKED, OS_FILE_RC_LOCKED, true};
        case 3: case 5: case 13:
            return {O_RDONLY, LockKind::None, OS_FILE_RC_CANNOT_OPEN, 0, true};
        case 4: case 12:
            return {O_RDONLY, LockKind::Wait, OS_FILE_RC_CANNOT_OPEN, 2, true};
        case 7: case 11:
            return {O_WRONLY | O_APPEND | O_CREAT, LockKind::Wait, OS_FILE_RC_CANNOT_OPEN, OS_FILE_RC_LOCKED, true};
        case 15:
            return {O_WRONLY | O_CREAT | O_TRUNC, LockKind::None, 2, 0, true};
        case 16:
            return {O_RDWR | O_CREAT, LockKind::None, 2, 0, true};
        default:
            return {0, LockKind::None, 2, 2, false};
    }
}

void trace_open_failure(const char* path, int err) {
    switch (err) {
        case ENOENT:
            OS_DIAG_TRACE(2, "OS_FILE_open: Fail open file <%s>. (%d) File or path not found.", path, err);
            break;
        case EACCES:
            OS_DIAG_TRACE(2, "OS_FILE_open: Fail open file <%s>. (%d) Access is denied.", path, err);
            break;
        case EEXIST:
            OS_DIAG_TRACE(2, "OS_FILE_open: Fail create existing file <%s> (%d)", path, err);
            break;
        case EINVAL:
            OS_DIAG_TRACE(2, "OS_FILE_open: Fail open file <%s>. (%d) Invalid open mode.", path, err);
            break;
        case EMFILE:
            OS_DIAG_TRACE(2, "OS_FILE_open: Fail open file <%s>. (%d) No more file handles available.", path, err);
            break;
        default:
            OS_DIAG_TRACE(2, "OS_FILE_open: Fail open file <%s>. Unexpected ERROR (%d) %s", path, err,
                          std::strerror(err));
            break;
    }
}

// open(2) for the layer's open modes: a file that may hold private values is made owner-only,
// and one opened for writing is kept so (OS_FILE_is_private_file).
int open_file(const char* path, int flags) {
    const bool owner_only = (flags & (O_WRONLY | O_RDWR)) != 0 && OS_FILE_is_private_file(path);
    const int fd = plat::open(path, flags, owner_only ? plat::kOwnerOnlyMode : plat::kNewFileMode);
    if (fd >= 0 && owner_only) (void)plat::keep_owner_only(fd);
    return fd;
}

// Whether another holder keeps the agent's lock on the file. On this platform a file can be
// unlinked under its holder's feet; the recreating mode must not take a held file away.
bool held_by_another(const char* path) {
    int fd = plat::open(path, O_RDONLY);
    if (fd < 0) return false;
    bool held = plat::file_lock(fd, plat::FileLock::TryLock) != 0 && errno == EACCES;
    ::close(fd);
    return held;
}

// Mode 2: delete and create again; else open as it is; else create exclusively.
int open_recreate(const char* path) {
    if (!held_by_another(path) && OS_FILE_delete(path) == 1) {
        return open_file(path, O_RDWR | O_CREAT | O_TRUNC);
    }
    int fd = open_file(path, O_RDWR);
    if (fd < 0) fd = open_file(path, O_RDWR | O_CREAT | O_EXCL);
    return fd;
}

// Each thread keeps the record of its last closed file for its next open: a table load opens
// and closes one file after another.
void release_record(fd_reg* r) { std::free(r); }
using SpareRecord = plat::ThreadSpare<fd_reg, release_record>;

fd_reg* new_record() {
    fd_reg* r = SpareRecord::take();
    if (r == nullptr) return static_cast<fd_reg*>(std::calloc(1, sizeof(fd_reg)));
    std::memset(r, 0, sizeof *r);
    return r;
}

void free_record(fd_reg* r) {
    if (!SpareRecord::keep(r)) std::free(r);
}

// The name of a table line, as the table readers find it: after the leading blanks and tabs,
// up to the first blank, tab or '='.
void line_name(const char* line, char* name, std::size_t size) {
    // One library scan each for the blanks and the name (asked of every line a trace may show).
    line += std::strspn(line, " \t");
    const std::size_t n = std::min(std::strcspn(line, " =\t"), size - 1);
    std::memcpy(name, line, n);
    name[n] = '\0';
}

}  // namespace

void os_file_settle_fd(int fd) {
    if (g_ahead_count.load(std::memory_order_acquire) == 0) return;
    std::lock_guard<std::mutex> hold(g_ahead_mutex);
    for (os_file_read_ahead* a : g_ahead_listed) {
        if (a->fd == fd) {
            settle_locked(a);
            return;
        }
    }
}

// ---- Shared with the code of registry-backed tables---------------------------------------------------------

void os_file_clear_record(fd_reg* record) {
    std::memset(record, 0, sizeof *record);
}

void os_file_note_private(fd_reg* record, const char* path) {
    // The file name's stem (after the last separator, before the first '.') is the table name.
    // Every file opened asks: the library's scans find both ends.
    const char* const back = std::strrchr(path, '\\');
    const char* const slash = std::strrchr(path, '/');
    const char* const last = back == nullptr ? slash : slash == nullptr ? back : std::max(back, slash);
    const char* const base = last == nullptr ? path : last + 1;
    char stem[OS_FILE_SUBKEY_SIZE] = {};
    const std::size_t n = std::min(std::strcspn(base, "."), sizeof stem - 1);
    std::memcpy(stem, base, n);
    record->private_lines = ULVAPI_UTILS_is_private_entry(stem, nullptr) ? 1 : 0;
}

const char* os_file_line_view(const fd_reg* record, const char* line) {
    if (record != nullptr && record->private_lines != 0) return ULVAPI_UTILS_PRIVATE_TEXT;
    if (record == nullptr || record->registry_backed == 0) {
        // Most lines of a disk file begin with a character no private name begins with.
        const char* first = line;
        while (*first == ' ' || *first == '\t') ++first;
        if (!ULVAPI_UTILS_may_be_private_name(*first)) return line;
    }
    char name[OS_FILE_REG_NAME_MAX + 1];
    line_name(line, name, sizeof name);
    return ULVAPI_UTILS_traceable_value(record != nullptr && record->registry_backed ? record->subkey_name : nullptr,
                                        name, line);
}

// ---- Opening and closing ----------------------------------------------------------------------

int OS_FILE_open(fd_reg** out, const char* path, int mode) {
    if (out == nullptr) return 2;
    *out = nullptr;
    if (path == nullptr) return 2;
    OS_DIAG_TRACE(4, "OS_FILE_open file_name='%s'", path);
    const ModeRule rule = mode_rule(mode);
    if (!rule.known) {
        OS_DIAG_TRACE(2, "OS_FILE_open received unrecognized mode");
        OS_DIAG_TRACE(2, "OS_FILE_open: fail to lock file <%s>", path);
        return 2;
    }
    fd_reg* r = new_record();
    if (r == nullptr) {
        OS_DIAG_trace("OS_FILE_open malloc fd_reg failed (size=%d)", static_cast<int>(sizeof(fd_reg)));
        return 2;
    }
    os_file_clear_record(r);
    if (OS_FILE_is_reg_file(r, path, mode) != 1) {
        free_record(r);
        return 2;
    }
    if (r->registry_backed) {
        *out = r;
        return 1;
    }
    os_file_note_private(r, path);

    int fd = mode == OS_FILE_RECREATE ? open_recreate(path) : open_file(path, rule.flags);
    if (fd < 0) {
        trace_open_failure(path, errno);
        free_record(r);
        return rule.open_fail;
    }
    r->fd = fd;
    if (rule.lock == LockKind::None) {
        r->no_lock = 1;
    } else if (lock_at_open(path, fd, rule.lock == LockKind::Wait) != 1) {
        const int err = errno;
        if (rule.lock_fail == OS_FILE_RC_NOT_LOCKED) {
            OS_DIAG_TRACE(2, "Failed in _locking for file %s", path);
        } else if (mode == 4 || mode == 12 || mode == 7 || mode == 11) {
            OS_DIAG_TRACE(2, "OS_FILE_open: _locking fail to lock file %s - errno = %d", path, err);
        }
        ::close(fd);
        free_record(r);
        OS_DIAG_TRACE(2, "OS_FILE_open: fail to lock file <%s>", path);
        return rule.lock_fail;
    }
    OS_DIAG_TRACE(4, "OS_FILE_open: file <%s> was successfully opened", path);
    *out = r;
    return 1;
}

int os_file_append_line(const char* path, const char* text, std::size_t length) {
    if (path == nullptr) return 2;
    if (OS_DIAG_level_wanted(2) || std::strstr(path, "DATA\\") != nullptr) {
        // A table's path may be backed by the registry: the whole open decides. And the trace
        // lines of the open, the write and the close are wanted: the same steps write them.
        fd_reg* r = nullptr;
        const int rc = OS_FILE_open(&r, path, OS_FILE_APPEND);
        if (rc != 1) return rc;
        OS_FILE_write(r, text, static_cast<int>(length));
        OS_FILE_close(r);
        return 1;
    }
    const ModeRule rule = mode_rule(OS_FILE_APPEND);
    const int fd = open_file(path, rule.flags);
    if (fd < 0) {
        trace_open_failure(path, errno);
        return rule.open_fail;
    }
    if (os_file_lock_quietly(path, fd) != 1) {
        const int err = errno;
        OS_DIAG_TRACE(2, "OS_FILE_open: _locking fail to lock file %s - errno = %d", path, err);
        ::close(fd);
        OS_DIAG_TRACE(2, "OS_FILE_open: fail to lock file <%s>", path);
        return rule.lock_fail;
    }
    (void)plat::write_whole(fd, std::string_view(text, length));
    if (os_file_release_quietly_at_close(fd) != 1) {
        OS_DIAG_TRACE(2, "OS_FILE_close WARNING: Fail to unlock file before close");
    }
    ::close(fd);
    return 1;
}

namespace {

// Opens a stream; with check_registry false the path is always a disk file (the mirror writes
// the disk copy of a registry-backed table).
int fopen_record(const char* kFn, const char* path, fd_reg** out, int mode, bool check_registry) {
    if (out == nullptr) return 2;
    *out = nullptr;
    if (path == nullptr) return 2;
    OS_DIAG_TRACE(4, "%s started : %s. mode=%d", kFn, path, mode);
    fd_reg* r = new_record();
    if (r == nullptr) {
        OS_DIAG_trace("%s: malloc fd_reg failed (size=%d)", kFn, static_cast<int>(sizeof(fd_reg)));
        return 2;
    }
    os_file_clear_record(r);
    if (check_registry && OS_FILE_is_reg_file(r, path, mode) != 1) {
        OS_DIAG_TRACE(2, "%s: Failed to identify if '%s' is registry (mode=%d)", kFn, path, mode);
        free_record(r);
        return 2;
    }
    if (r->registry_backed) {
        *out = r;
        return 1;
    }
    os_file_note_private(r, path);
    const char* smode = mode == 6 ? "wc" : mode == 7 ? "a" : mode == 10 ? "wb" : mode == 12 ? "rb" : "r";
    const bool owner_only = (mode == 6 || mode == 7 || mode == 10) && OS_FILE_is_private_file(path);
    r->stream = plat::fopen(path, smode, owner_only ? plat::kOwnerOnlyMode : plat::kNewFileMode);
    if (r->stream != nullptr && owner_only) (void)plat::keep_owner_only(::fileno(r->stream));
    if (r->stream == nullptr) {
        OS_DIAG_TRACE(2, "%s failed to open file: %s. mode: %s. errno=%d", kFn, path, smode, errno);
        free_record(r);
        return 2;
    }
    r->commit = mode == 6 ? 1 : 0;
    *out = r;
    return 1;
}

}  // namespace

int OS_FILE_fopen(const char* path, fd_reg** out, int mode) {
    return fopen_record("OS_FILE_fopen", path, out, mode, true);
}

int os_file_fopen(const char* path, fd_reg** out, int mode) {
    return fopen_record("os_file_fopen", path, out, mode, false);
}

int os_file_fopen_found_on_disk(const char* path, fd_reg** out, int mode) {
    return fopen_record("OS_FILE_fopen", path, out, mode, false);
}

int OS_FILE_close(fd_reg* r) {
    if (r == nullptr) {
        OS_DIAG_TRACE(2, "OS_FILE_close ERROR: Try to close NULL fd");
        return 2;
    }
    if (r->registry_backed) {
        (void)OS_FILE_reg_fclose(r);
        free_record(r);
        return 1;
    }
    drop_ahead(r);
    if (r->no_lock == 0 && unlock_at_close(r->fd) != 1) {
        OS_DIAG_TRACE(2, "OS_FILE_close WARNING: Fail to unlock file before close");
    }
    int rc = ::close(r->fd) == 0 ? 1 : 2;
    free_record(r);
    return rc;
}

namespace {

// A commit-mode stream remembers where it stood when its data last reached the disk. The
// streams of this layer are written sequentially (none is moved back), so a stream standing at
// that position after a flush has had nothing written since.
void note_synced(fd_reg* r) {
    const off_t at = ::ftello(r->stream);
    r->synced = at >= 0 ? 1 : 0;
    r->synced_at = at;
}

bool still_synced(fd_reg* r) { return r->synced == 1 && ::ftello(r->stream) == r->synced_at; }

}  // namespace

int OS_FILE_fsync(fd_reg* r) {
    if (r == nullptr || r->registry_backed || r->stream == nullptr) return 2;
    if (plat::sync_stream(r->stream) != 0) {
        r->synced = 0;
        return 2;
    }
    note_synced(r);
    return 1;
}

int OS_FILE_fclose(fd_reg* r) {
    if (r == nullptr) {
        OS_DIAG_TRACE(2, "OS_FILE_fclose ERROR: Try to close NULL fd");
        return 2;
    }
    if (r->registry_backed) {
        (void)OS_FILE_reg_fclose(r);
        free_record(r);
        return 1;
    }
    if (r->stream == nullptr) {
        OS_DIAG_trace("OS_FILE_fclose: The file descriptor is NULL. Cannot close NULL.");
        drop_ahead(r);
        free_record(r);
        return 1;
    }
    // A stream whose buffered bytes never reached the file, or that fails to close, gives 2:
    // callers that wrote a whole file (the mirror, the exports) then drop the partial file.
    bool flushed = false;
    for (int attempt = 1; attempt <= 5; ++attempt) {
        bool ok = std::fflush(r->stream) == 0;
        if (ok && r->commit && !still_synced(r)) ok = plat::sync_descriptor(::fileno(r->stream)) == 0;
        if (ok) {
            flushed = true;
            break;
        }
        const int err = errno;
        OS_DIAG_trace("OS_FILE_fclose: fflush error: %d. %s", err, std::strerror(err));
        plat::clock_sleep_ms(1000LL * attempt);
    }
    bool closed = true;
    if (std::fclose(r->stream) != 0) {
        const int err = errno;
        OS_DIAG_trace("OS_FILE_fclose: fclose error: %d. %s", err, std::strerror(err));
        closed = false;
    }
    free_record(r);
    return flushed && closed ? 1 : 2;
}

// ---- Reading and writing -----------------------------------------------------------------------

int OS_FILE_fread(void* buffer, std::size_t length, std::size_t* count, fd_reg* r) {
    if (count != nullptr) *count = 0;
    if (r == nullptr) {
        OS_DIAG_TRACE(2, "OS_FILE_fread ERROR: Try to read from NULL fd");
        return 2;
    }
    if (r->registry_backed || r->stream == nullptr) {
        OS_DIAG_TRACE(2, "OS_FILE_fread ERROR: Try to read block from the registry");
        return 2;
    }
    std::size_t n = std::fread(buffer, 1, length, r->stream);
    if (count != nullptr) *count = n;
    if (std::ferror(r->stream)) {
        OS_DIAG_TRACE(2, "OS_FILE_fread: File read error: %s", std::strerror(errno));
        return 2;
    }
    return std::feof(r->stream) ? OS_FILE_RC_EOF : 1;
}

int OS_FILE_fwrite(const void* buffer, std::size_t length, fd_reg* r) {
    if (r == nullptr) {
        OS_DIAG_TRACE(2, "OS_FILE_fwrite ERROR: Try to write into NULL fd");
        return 2;
    }
    if (r->registry_backed || r->stream == nullptr) {
        OS_DIAG_TRACE(2, "OS_FILE_fwrite ERROR: Try to write block into the registry");
        return 2;
    }
    std::size_t n = std::fwrite(buffer, 1, length, r->stream);
    if (n == length) {
        if (std::fflush(r->stream) == 0 && r->commit) {
            if (plat::sync_descriptor(::fileno(r->stream)) == 0)
                note_synced(r);
            else
                r->synced = 0;
        }
    }
    if (std::ferror(r->stream) || n != length) {
        OS_DIAG_TRACE(2, "OS_FILE_fwrite: File read error: %s", std::strerror(errno));
        return 2;
    }
    return 1;
}

const char* OS_FILE_line_view(const fd_reg* record, const char* line) { return os_file_line_view(record, line); }

// The level-5 line of every line read: "OS_FILE_fgets: Exit. rc=<rc>. Line='<line>'", put
// together without the formatter (the rule and table files give thousands of lines a run).
__attribute__((noinline)) void os_file_trace_line_read(const fd_reg* r, const char* line, int rc) {
    char digits[24];
    OS_DIAG_trace_pieces(5, {"OS_FILE_fgets: Exit. rc=", OS_DIAG_decimal_text(digits, rc), ". Line='",
                             os_file_line_view(r, line), "'"});
}

int OS_FILE_fgets(char* buffer, int size, fd_reg* r) {
    if (r == nullptr) {
        OS_DIAG_TRACE(2, "OS_FILE_fgets ERROR: Try to get string from the NULL fd");
        return 2;
    }
    if (buffer == nullptr || size <= 0) return 2;
    int rc;
    if (r->registry_backed) {
        rc = OS_FILE_reg_fgets(buffer, size, r);
    } else {
        buffer[0] = '\0';
        rc = 2;
        if (r->stream != nullptr && size > 1 && std::fgets(buffer, size, r->stream) != nullptr && buffer[0] != '\0') {
            rc = 1;
            if (char* nl = std::strchr(buffer, '\n')) *nl = '\0';
        }
    }
    if (OS_DIAG_level_wanted(5)) os_file_trace_line_read(r, buffer, rc);
    return rc;
}

int OS_FILE_gets(char* buffer, int size, fd_reg* r) {
    if (buffer == nullptr || size <= 0 || r == nullptr) return 2;
    if (r->registry_backed) {
        std::memset(buffer, 0, static_cast<std::size_t>(size));
        return OS_FILE_reg_fgets(buffer, size, r);
    }
    buffer[0] = '\0';
    if (r->ahead == nullptr) {
        r->ahead = new (std::nothrow) os_file_read_ahead;
        if (r->ahead == nullptr) return 2;
        r->ahead->fd = r->fd;
    }
    os_file_read_ahead* a = r->ahead;
    // One call hands out what one read of size - 1 bytes would give: up to and including the
    // first '\n' among them, or all of them (fewer at the end of the file).
    const std::size_t want = static_cast<std::size_t>(size - 1);
    const char* nl = nullptr;
    for (;;) {
        const std::size_t have = a->end - a->start;
        if (have > 0) nl = static_cast<const char*>(std::memchr(a->data + a->start, '\n', std::min(have, want)));
        if (nl != nullptr || have >= want) break;
        if (a->start > 0) {
            std::memmove(a->data, a->data + a->start, have);
            a->start = 0;
            a->end = have;
        }
        if (a->capacity < want || a->capacity == a->end) {
            const std::size_t capacity = std::max({kReadAheadSize, want, a->capacity * 2});
            char* grown = static_cast<char*>(std::realloc(a->data, capacity));
            if (grown == nullptr) return 2;
            a->data = grown;
            a->capacity = capacity;
        }
        ssize_t n;
        do {
            n = ::read(r->fd, a->data + a->end, a->capacity - a->end);
        } while (n < 0 && errno == EINTR);
        if (n < 0) {
            OS_DIAG_trace("OS_FILE_gets: problem reading file : %s", std::strerror(errno));
            return 2;
        }
        if (n == 0) break;
        a->end += static_cast<std::size_t>(n);
    }
    const char* from = a->data + a->start;
    const std::size_t have = std::min(a->end - a->start, want);
    if (have == 0) {
        note_ahead(a);
        OS_DIAG_TRACE(5, "OS_FILE_gets: reached EOF");
        return 2;
    }
    if (nl == nullptr) {
        std::memcpy(buffer, from, have);
        buffer[have] = '\0';
        a->start += have;
        note_ahead(a);
        OS_DIAG_TRACE(5, "OS_FILE_gets: can't find EOL in the line");
        return 1;
    }
    std::size_t len = static_cast<std::size_t>(nl - from);
    a->start += len + 1;
    // Text reading: the line ends before "\r\n" as before "\n".
    if (len > 0 && from[len - 1] == '\r') --len;
    std::memcpy(buffer, from, len);
    buffer[len] = '\0';
    note_ahead(a);
    return 1;
}

static int put_line(fd_reg* r, const char* format, va_list args) {
    if (r->registry_backed) {
        char line[OS_FILE_REG_LINE_MAX + 1];
        int len = std::vsnprintf(line, sizeof line, format, args);
        if (len > OS_FILE_REG_LINE_MAX) {
            OS_DIAG_TRACE(2, "OS_FILE_fputs WARNING: Try to put a huge string of size %d. Part of data will be ignored",
                          len);
        }
        if (len < 0) line[0] = '\0';
        return OS_FILE_reg_fputs(line, r);
    }
    if (r->stream == nullptr) return 2;
    std::vfprintf(r->stream, format, args);
    return 1;
}

int OS_FILE_fputs(fd_reg* r, const char* format, ...) {
    if (r == nullptr) {
        OS_DIAG_TRACE(2, "OS_FILE_fputs ERROR: Try to put string to the NULL fd");
        return 2;
    }
    va_list args;
    va_start(args, format);
    int rc = put_line(r, format, args);
    va_end(args);
    return rc;
}

int os_file_put_text(fd_reg* r, const char* text, std::size_t length) {
    if (r == nullptr) {
        OS_DIAG_TRACE(2, "OS_FILE_fputs ERROR: Try to put string to the NULL fd");
        return 2;
    }
    if (r->registry_backed) return OS_FILE_fputs(r, "%.*s", static_cast<int>(length), text);
    if (r->stream == nullptr) return 2;
    // The stream belongs to the record, which one thread uses at a time.
    if (::fwrite_unlocked(text, 1, length, r->stream) != length) {
        OS_DIAG_TRACE(2, "OS_FILE_fputs: File write error: %s", std::strerror(errno));
        return 2;
    }
    return 1;
}

void OS_FILE_vfprintf(fd_reg* r, const char* format, va_list args) {
    if (r == nullptr) {
        OS_DIAG_TRACE(2, "OS_FILE_vfprintf ERROR: Try to put string to the NULL fd");
        return;
    }
    if (r->registry_backed || r->stream == nullptr) return;
    std::vfprintf(r->stream, format, args);
}

void OS_FILE_fprintf(fd_reg* r, const char* format, ...) {
    if (r == nullptr) {
        OS_DIAG_TRACE(2, "OS_FILE_fprintf ERROR: Try to put string to the NULL fd");
        return;
    }
    if (r->registry_backed || r->stream == nullptr) return;
    va_list args;
    va_start(args, format);
    std::vfprintf(r->stream, format, args);
    va_end(args);
}

int OS_FILE_write(fd_reg* r, const void* buffer, int length) {
    const char* text = static_cast<const char*>(buffer);
    if (text == nullptr && length > 0) {
        OS_DIAG_TRACE(2, "OS_FILE_write: (%d) '%s'", length, "");
        return 2;
    }
    if (length < 0 || text == nullptr) length = 0;
    if (OS_DIAG_level_wanted(2)) {
        // The buffer need not end in a NUL: trace its bytes, no further.
        std::string shown(text != nullptr ? text : "", static_cast<std::size_t>(length));
        shown.resize(std::strlen(shown.c_str()));
        OS_DIAG_TRACE(2, "OS_FILE_write: (%d) '%s'", length, os_file_line_view(r, shown.c_str()));
    }
    if (r == nullptr) {
        OS_DIAG_TRACE(2, "OS_FILE_write ERROR: Try to write into NULL fd");
        return 2;
    }
    if (r->registry_backed) {
        OS_DIAG_TRACE(4, "Handle is: %d", r->key_lock != nullptr ? 1 : 0);
        char line[OS_FILE_REG_LINE_MAX + 1];
        std::size_t n = 0;
        while (n < static_cast<std::size_t>(length) && n < OS_FILE_REG_LINE_MAX && text[n] != '\0') ++n;
        std::memcpy(line, text, n);
        line[n] = '\0';
        int rc = OS_FILE_reg_fputs(line, r);
        OS_DIAG_TRACE(4, "OS_FILE_write WRITING RESULT IS: %d", rc);
        return rc;
    }
    settle_record(r);
    ssize_t done = 0;
    while (done < length) {
        ssize_t n = ::write(r->fd, text + done, static_cast<std::size_t>(length - done));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        done += n;
    }
    if (done == 0 && length > 0) {
        const int err = errno;
        OS_DIAG_TRACE(1, "OS_FILE_write : error: %d. %s", err, std::strerror(err));
    }
    return done == length ? 1 : 2;
}

int OS_FILE_read(int fd, char* buffer, int* length) {
    if (buffer == nullptr || length == nullptr || *length < 0) return 2;
    const int wanted = *length;
    OS_DIAG_TRACE(4, "OS_FILE_read bytes_to_read: %d, buff_size:%d", wanted, wanted + 1);
    os_file_settle_fd(fd);
    ssize_t n;
    do {
        n = ::read(fd, buffer, static_cast<std::size_t>(wanted));
    } while (n < 0 && errno == EINTR);
    if (n < 0) n = 0;
    buffer[n] = '\0';
    *length = static_cast<int>(n) + 1;
    OS_DIAG_TRACE(4, "OS_FILE_read size: %d", *length);
    if (n == 0) return 2;
    return n == wanted ? 1 : OS_FILE_RC_EOF;
}

int OS_FILE_feof(fd_reg* r) {
    if (r == nullptr || r->stream == nullptr) return 0;
    return std::feof(r->stream);
}

std::int64_t OS_FILE_lseek(int fd, std::int64_t offset, int origin) {
    int whence;
    switch (origin) {
        case 0: whence = SEEK_SET; break;
        case 1: whence = SEEK_CUR; break;
        case 2: whence = SEEK_END; break;
        default: return -1;
    }
    os_file_settle_fd(fd);
    return static_cast<std::int64_t>(::lseek(fd, static_cast<off_t>(offset), whence));
}

// ---- Stat, delete and small tests ---------------------------------------------------------------

namespace {

bool disk_times(const char* fn, const char* path, plat::FileTimes* t, plat::FileIdentity* identity = nullptr) {
    OS_DIAG_TRACE(5, "%s looking on disk for '%s'", fn, path);
    // The files the thread last found missing: a table that is not there (an optional one, looked
    // for at every message) is asked of its folder's kept names first. While they show it missing
    // that is the answer a look at the file would give, without the look; when the folder's names
    // are not kept or show the file, it is looked at as any other. A few are kept, each in turn
    // taking the place of the one found missing longest ago: a message may look for two or more
    // optional tables one after the other (a definition in one, else in another).
    constexpr std::size_t kMissingKept = 4;
    thread_local std::string t_missing[kMissingKept];
    thread_local std::size_t t_next_missing = 0;
    std::string* kept = nullptr;
    for (std::string& m : t_missing) {
        if (m == path) kept = &m;
    }
    const bool known_missing = kept != nullptr && plat::known_missing(path);
    if (known_missing) errno = ENOENT;
    if (known_missing || !plat::stat_times(path, t, identity)) {
        if (errno == ENOENT && kept == nullptr) {
            t_missing[t_next_missing].assign(path);
            t_next_missing = (t_next_missing + 1) % kMissingKept;
        }
        OS_DIAG_TRACE(2, "%s: could not retrieve file attributes for '%s' - %s'", fn, path, std::strerror(errno));
        return false;
    }
    if (kept != nullptr) kept->clear();
    if (t->is_dir) {
        OS_DIAG_TRACE(2, "%s: could not retrieve file attributes for '%s' - %s'", fn, path, "Access is denied.");
        return false;
    }
    return true;
}

}  // namespace

bool os_file_disk_times(const char* fn, const char* path, plat::FileTimes* t) { return disk_times(fn, path, t); }

namespace {

void format_dates(const plat::FileTimes& t, char* cdate, char* mdate) {
    if (GM_TIME_fmt_local_ms(GM_TIME_FMT_YYYYMMDDHHMMSSFFF, t.mtime, t.mtime_ms, mdate) == 0) mdate[0] = '\0';
    if (GM_TIME_fmt_local(GM_TIME_FMT_YYYYMMDDHHMMSS, t.birth, cdate) == 0) cdate[0] = '\0';
}

void trace_dates(const char* fn, const char* cdate, const char* mdate) {
    OS_DIAG_TRACE(4, "%s file_modify_date: '%s'", fn, mdate);
    OS_DIAG_TRACE(4, "%s file_creation_date: '%s'", fn, cdate);
}

int disk_stat(const char* fn, const char* path, std::int64_t* size, char* cdate, char* mdate,
              plat::FileIdentity* identity = nullptr) {
    plat::FileTimes t;
    if (!disk_times(fn, path, &t, identity)) return 2;
    *size = t.size;
    format_dates(t, cdate, mdate);
    trace_dates(fn, cdate, mdate);
    return 1;
}

}  // namespace

namespace {

// The status of a table file (a registry-backed copy first, else the file on disk) with its
// size cut to 32 bits; identity (when given) gets the disk file's identity, none for a copy nor
// for a table whose key in the store could not be opened (the file layer's open refuses it).
// ask_registry false: the caller knows the file to be on disk.
int stat_32(const char* path, std::uint32_t* size, int* spare, char* cdate, char* mdate,
            plat::FileIdentity* identity, bool ask_registry = true) {
    if (path == nullptr || size == nullptr || spare == nullptr || cdate == nullptr || mdate == nullptr) return 2;
    bool denied = false;
    int rc = ask_registry ? os_file_reg_stat_checked(path, size, spare, cdate, mdate, &denied) : 2;
    if (rc != 2) return rc;
    *size = 0;
    *spare = 0;
    cdate[0] = '\0';
    mdate[0] = '\0';
    std::int64_t full = 0;
    rc = disk_stat("OS_FILE_stat", path, &full, cdate, mdate, identity);
    if (rc == 1) {
        *size = static_cast<std::uint32_t>(static_cast<std::uint64_t>(full) & 0xFFFFFFFFu);
    }
    if ((rc != 1 || denied) && identity != nullptr) *identity = plat::FileIdentity{};
    return rc;
}

}  // namespace

int OS_FILE_stat(const char* path, std::uint32_t* size, int* spare, char* cdate, char* mdate) {
    return stat_32(path, size, spare, cdate, mdate, nullptr);
}

int OS_FILE_stat_identity(const char* path, std::uint32_t* size, int* spare, char* cdate, char* mdate,
                          plat::FileIdentity* identity) {
    if (identity == nullptr) return 2;
    *identity = plat::FileIdentity{};
    return stat_32(path, size, spare, cdate, mdate, identity);
}

int os_file_stat_written_on_disk(const char* path, std::uint32_t* size, int* spare, char* cdate, char* mdate,
                                 plat::FileIdentity* identity) {
    if (identity == nullptr) return 2;
    *identity = plat::FileIdentity{};
    return stat_32(path, size, spare, cdate, mdate, identity, false);
}

int OS_FILE_stat64(const char* path, std::int64_t* size, int* spare, char* cdate, char* mdate) {
    if (path == nullptr || size == nullptr || spare == nullptr || cdate == nullptr || mdate == nullptr) return 2;
    int rc = OS_FILE_reg_stat64(path, size, spare, cdate, mdate);
    if (rc != 2) return rc;
    *size = 0;
    *spare = 0;
    cdate[0] = '\0';
    mdate[0] = '\0';
    return disk_stat("OS_FILE_stat64", path, size, cdate, mdate);
}

int os_file_reg_times(const char* path, std::int64_t* size, std::int64_t* seconds) {
    *size = 0;
    *seconds = 0;
    char cdate[OS_FILE_CDATE_SIZE] = "";
    char mdate[OS_FILE_MDATE_SIZE] = "";
    std::uint32_t table_size = 0;
    int spare = 0;
    const int rc = OS_FILE_reg_stat(path, &table_size, &spare, cdate, mdate);
    if (rc == 1) {
        *size = table_size;
        GM_TIME_timestamp_to_time(mdate, seconds);
    }
    return rc;
}

int OS_FILE_modified(const char* path, std::int64_t* seconds, std::uint16_t* milliseconds) {
    static const char* const kFn = "OS_FILE_modified";
    if (path == nullptr || seconds == nullptr || milliseconds == nullptr) return 2;
    *milliseconds = 0;
    std::int64_t size = 0;
    const int rc = os_file_reg_times(path, &size, seconds);
    if (rc != 2) return rc;
    char cdate[OS_FILE_CDATE_SIZE] = "";
    char mdate[OS_FILE_MDATE_SIZE] = "";
    plat::FileTimes t;
    if (!disk_times(kFn, path, &t)) return 2;
    *seconds = t.mtime;
    *milliseconds = t.mtime_ms;
    if (OS_DIAG_level_wanted(4)) {
        format_dates(t, cdate, mdate);
        trace_dates(kFn, cdate, mdate);
    }
    return 1;
}

int OS_FILE_delete(const char* path) {
    static const char* const kFn = "OS_FILE_delete";
    if (path == nullptr) return 2;
    OS_DIAG_TRACE(2, "OS_FILE_delete: deleting file '%s'", path);
    // The record lives only for this call: on the stack.
    fd_reg record;
    fd_reg* const r = &record;
    os_file_clear_record(r);
    if (OS_FILE_is_reg_file(r, path, OS_FILE_TRUNCATE) != 1) {
        OS_DIAG_TRACE(2, "%s: Failed on checking if file '%s' is registry or regular", kFn, path);
        return 2;
    }
    int rc;
    if (r->registry_backed) {
        OS_DIAG_TRACE(4, "%s: File '%s' is registry", kFn, path);
        rc = os_file_delete_reg(path);
        (void)OS_FILE_reg_fclose(r);
    } else if (plat::remove(path) == 0) {
        OS_DIAG_TRACE(4, "File deleted successfully");
        rc = 1;
    } else {
        OS_DIAG_TRACE(2, "OS_FILE_delete FAILED, Error: %d", errno);
        rc = 2;
    }
    return rc;
}

int OS_FILE_check_existence(const char* path, int mode) {
    if (path == nullptr) return 2;
    plat::FileInfo info = plat::stat(path);
    if (!info.exists) {
        const int err = errno;
        OS_DIAG_TRACE(3, "OS_FILE_check_existence : _stat '%s' Errno=%d - %s", path, err, std::strerror(err));
        return 2;
    }
    return mode >= 0 && mode <= 3 ? 1 : 2;
}

int OS_FILE_is_directory(const char* path) {
    return path != nullptr && plat::is_dir(path) ? 1 : 0;
}

int OS_FILE_create_empty(const char* path) {
    if (path == nullptr) return 2;
    int fd = open_file(path, O_WRONLY | O_CREAT | O_TRUNC);
    if (fd < 0) return 2;
    ::close(fd);
    return 1;
}

// ---- Directory listing ----------------------------------------------------------------------------

struct OS_FILE_dir {
    std::vector<std::string> names;
    std::size_t next = 0;
};

namespace {

void release_dir(OS_FILE_dir* d) { delete d; }
// A listing closed is kept, with the room of its names, for the thread's next one: the tracker
// lists STATUS at every pass.
using SpareDir = plat::ThreadSpare<OS_FILE_dir, release_dir>;

}  // namespace

int OS_FILE_dir_open(OS_FILE_dir** listing, const char* directory) {
    if (listing == nullptr) return 2;
    *listing = nullptr;
    if (directory == nullptr) return 2;
    std::string search = std::string(directory) + "\\*";
    OS_DIAG_TRACE(4, "%s. dir_name:%s", "OS_FILE_dir_open", search.c_str());
    OS_FILE_dir* d = SpareDir::take();
    if (d == nullptr) d = new (std::nothrow) OS_FILE_dir;
    if (d == nullptr) return 2;
    if (!plat::find_files(search, &d->names)) {
        OS_DIAG_TRACE(2, "error: %d", errno);
        OS_FILE_dir_close(d);
        return 2;
    }
    *listing = d;
    return 1;
}

int OS_FILE_dir_next(OS_FILE_dir* d, char* name) {
    if (d == nullptr || name == nullptr) return OS_FILE_RC_NO_MORE_ENTRIES;
    while (d->next < d->names.size()) {
        const std::string& n = d->names[d->next++];
        if (n == "." || n == ".." || n.size() >= OS_FILE_PATH_SIZE) continue;
        std::memcpy(name, n.c_str(), n.size() + 1);
        return 1;
    }
    return OS_FILE_RC_NO_MORE_ENTRIES;
}

int OS_FILE_dir_close(OS_FILE_dir* d) {
    if (d == nullptr) return 1;
    d->names.clear();
    d->next = 0;
    if (!SpareDir::keep(d)) delete d;
    return 1;
}

int OS_FILE_dir_find(const char* directory, const char* text, char* name) {
    if (text == nullptr || name == nullptr) return 2;
    OS_FILE_dir* d = nullptr;
    if (OS_FILE_dir_open(&d, directory) != 1) return 2;
    int rc = 2;
    char entry[OS_FILE_PATH_SIZE];
    while (OS_FILE_dir_next(d, entry) == 1) {
        if (std::strstr(entry, text) != nullptr) {
            std::memcpy(name, entry, std::strlen(entry) + 1);
            rc = 1;
            break;
        }
    }
    OS_FILE_dir_close(d);
    return rc;
}
