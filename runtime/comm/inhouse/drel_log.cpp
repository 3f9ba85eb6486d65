/*
 * Builds numbered, time-stamped log lines and appends them to a file shared by threads and
 * processes, or hands the raw text to a callback instead. Opening yields a log whose level mask is
 * zero, so a mask must be set before anything gets through. A written line passes the mask, then
 * is formatted, converted to the local encoding, appended and counted towards rotation, all under
 * the log's own lock. The append adds a byte-range lock on the file, which keeps other processes
 * out. Rotation swaps the file and its append descriptor together.
 */
#include "runtime/comm/inhouse/drel_log.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "runtime/comm/inhouse/tavo_nls.h"
#include "runtime/comm/inhouse/tavo_string.h"
#include "runtime/platform/plat_filelock.h"
#include "runtime/platform/plat_fs.h"
#include "runtime/platform/plat_thread.h"

namespace {

constexpr int kLineBuffer = 4096;
constexpr std::uint32_t kDefaultLimit = 52428800u;   // 50 MiB
constexpr std::int32_t kDefaultGenerations = 10;
constexpr std::uint32_t kLockWaitMs = 5000;

// The tests run from the lowest flag up, so 18 (WRN and TRC) is named "WRN"; flags with none of
// the six bits, such as 64, give "UKN".
const char* level_name(int flags) {
    if (flags & DREL_LOG_ERR) return "ERR";
    if (flags & DREL_LOG_WRN) return "WRN";
    if (flags & DREL_LOG_INF) return "INF";
    if (flags & DREL_LOG_API) return "API";
    if (flags & DREL_LOG_TRC) return "TRC";
    if (flags & DREL_LOG_DAT) return "DAT";
    return "UKN";
}

// Opens (or creates) a log file for the access, shared, written through to the disk. A file
// opened by a rotation starts empty, so that each generation holds one cycle's lines only.
DREL_FILE* open_path(const char* path, std::uint32_t access, bool truncate) {
    if (path == nullptr || *path == '\0') return nullptr;
    int flags = O_CREAT | O_CLOEXEC | O_SYNC;
    const bool read = (access & DREL_ACCESS_READ) != 0;
    const bool write = (access & DREL_ACCESS_WRITE) != 0;
    flags |= read && write ? O_RDWR : write ? O_WRONLY : O_RDONLY;
    if (truncate && write) flags |= O_TRUNC;
    const int fd = plat::open(path, flags, 0644);
    if (fd < 0) return nullptr;
    auto* file = static_cast<DREL_FILE*>(std::calloc(1, sizeof(DREL_FILE)));
    if (file == nullptr) {
        ::close(fd);
        return nullptr;
    }
    file->fd = fd;
    return file;
}

// A runtime descriptor over the file handle, in append mode.
int append_descriptor(const DREL_FILE* file) {
    if (file == nullptr) return -1;
    const int fd = ::fcntl(file->fd, F_DUPFD_CLOEXEC, 0);
    if (fd < 0) return -1;
    // Status flags belong to the open file description, which a duplicate shares, so setting
    // O_APPEND here makes writes through file->fd append as well.
    const int fl = ::fcntl(fd, F_GETFL);
    if (fl < 0 || ::fcntl(fd, F_SETFL, fl | O_APPEND) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// Resetting to -1 makes a second call harmless and keeps a reused descriptor number from being
// closed by mistake.
void close_fd(std::int32_t* fd) {
    if (*fd >= 0) ::close(*fd);
    *fd = -1;
}

// Must run with the log's lock held, since it replaces the file and descriptor other threads write
// through. With the default of 10 generations, the first rotation opens "_2" and later ones go up
// to "_10"; the counter then passes 10 and returns to 1, so "_1" is emptied and reused next.
void rotate(DREL_LOG* log) {
    char path[sizeof log->path + 16];
    std::snprintf(path, sizeof path, "%s_%d", log->path, log->generation);
    // The next file is opened before the current one is closed, so a failure here leaves the log
    // usable.
    DREL_FILE* next = open_path(path, log->access, true);
    if (next == nullptr) return;   // keep writing to the current file; the next line tries again
    if (++log->generation > log->max_generations) log->generation = 1;
    log->size = 0;
    drel_log_CloseFile(log->file);
    close_fd(&log->fd);
    log->file = next;
    log->fd = append_descriptor(next);
}

DREL_LOG* open_log(char* path, const char* mode, bool rotating) {
    auto* log = static_cast<DREL_LOG*>(std::calloc(1, sizeof(DREL_LOG)));
    if (log == nullptr) return nullptr;
    // The zeroed record would otherwise hold descriptor 0, which DREL_Log_Close would close.
    log->fd = -1;
    if (path == nullptr || *path == '\0') return log;   // serves only with a callback

    // Text from the first comma on is dropped, then trailing blanks: "trace.log ,5" becomes
    // "trace.log" in the caller's own buffer.
    if (char* comma = std::strchr(path, ','); comma != nullptr) *comma = '\0';
    std::size_t n = std::strlen(path);
    while (n > 0 && (path[n - 1] == ' ' || path[n - 1] == '\t')) path[--n] = '\0';
    if (n >= sizeof log->path) {   // a shortened path would name another file
        std::free(log);
        return nullptr;
    }
    std::memcpy(log->path, path, n + 1);
    TAVO_Str_Copy(log->mode, mode == nullptr ? "" : mode, sizeof log->mode);

    // The 16 extra bytes hold the longest suffix, an underscore and an int of up to 11 characters,
    // with the terminator.
    char file_path[sizeof log->path + 16];
    if (rotating) {
        log->no_rotation = 0;
        log->access = drel_log_DefaultAccess();
        // "_1" is opened below, so the first rotation goes to number 2.
        log->generation = 2;
        log->max_generations = kDefaultGenerations;
        log->size_limit = kDefaultLimit;
        std::snprintf(file_path, sizeof file_path, "%s_1", log->path);
    } else {
        log->no_rotation = 1;
        std::snprintf(file_path, sizeof file_path, "%s", log->path);
    }
    log->file = drel_log_OpenFile(file_path, drel_log_DefaultAccess());
    log->fd = append_descriptor(log->file);
    log->lock = DREL_NewLock(DREL_LOCK_SECTION, nullptr);
    // A missing append descriptor does not fail the open, as lines are written through file->fd;
    // only the file and the lock are required.
    if (log->file == nullptr || log->lock == nullptr) {
        DREL_Log_Close(log);
        return nullptr;
    }
    return log;
}

}  // namespace

DREL_FILE* drel_log_OpenFile(const char* path, std::uint32_t access) { return open_path(path, access, false); }

int drel_log_Append(DREL_FILE* file, const char* bytes, int length) {
    if (file == nullptr || bytes == nullptr || length <= 0) return file == nullptr ? -1 : 0;
    // Every writer locks from offset 0, so writers of all processes exclude each other.
    if (!plat::file_lock_range(file->fd, 0, length, true)) return -1;
    int written = -1;
    // The end is sought only once the range lock is held, because another process may have
    // extended the file while this one waited.
    if (::lseek(file->fd, 0, SEEK_END) >= 0) {
        written = 0;
        while (written < length) {
            const ssize_t n = ::write(file->fd, bytes + written, static_cast<std::size_t>(length - written));
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) {
                // An error after a partial write also answers -1, although some bytes of the line
                // may already be in the file.
                written = -1;
                break;
            }
            written += static_cast<int>(n);
        }
    }
    plat::file_unlock_range(file->fd, 0, length);
    return written;
}

int drel_log_CloseFile(DREL_FILE* file) {
    if (file == nullptr) return -1;
    const int rc = ::close(file->fd);
    // The record is released even when close reports an error, so the pointer is dead after either
    // result.
    std::free(file);
    return rc == 0 ? 0 : -1;
}

std::uint32_t drel_log_DefaultAccess() { return DREL_ACCESS_READ | DREL_ACCESS_WRITE; }

DREL_LOG* DREL_Log_Open(char* path, const char* mode) { return open_log(path, mode, false); }

DREL_LOG* DREL_Log_OpenEx(char* path, const char* mode, int rotate) { return open_log(path, mode, rotate != 0); }

// Takes no lock, so no other thread may still be using the log. It also copes with the half-built
// logs open_log passes in.
void DREL_Log_Close(DREL_LOG* log) {
    if (log == nullptr) return;
    if (log->file != nullptr) drel_log_CloseFile(log->file);
    close_fd(&log->fd);
    if (log->lock != nullptr) DREL_DeleteLock(log->lock);
    std::free(log);
}

int DREL_Log_Write(DREL_LOG* log, const char* source_file, int source_line, int level_flags, const char* text) {
    const char* name = level_name(level_flags);
    if (log == nullptr) return -1;
    if ((level_flags & log->level_mask) == 0) return 0;
    // The callback runs before the lock is taken and gets the unformatted text, so threads may
    // enter it at the same time; no sequence number is used up.
    if (log->callback != nullptr) {
        log->callback(log->callback_data, source_file, source_line, level_flags, text);
        return 0;
    }
    if (log->file == nullptr || log->lock == nullptr) return -1;

    DREL_WriteLock(log->lock, kLockWaitMs);
    char stamp[32];
    DREL_TimeStamp(stamp, sizeof stamp);
    const int sequence = ++log->sequence;
    char line[kLineBuffer];
    TAVO_Nls_SnprintfUtf8(line, sizeof line, "%d:%s:pid=%d:%s:%s:%d:%s", sequence, stamp, plat::process_id(), name,
                          source_file == nullptr ? "" : source_file, source_line, text == nullptr ? "" : text);
    char local[kLineBuffer];
    TAVO_Nls_Utf8ToLocal(local, sizeof local, line);
    local[kLineBuffer - 1] = '\0';
    std::size_t length = std::strlen(local);
    // At most 4095 characters fit in the buffer; such a line is cut to 4094, putting CR at index
    // 4094 and LF at 4095. No terminator remains, so the length is passed explicitly.
    if (length > kLineBuffer - 2) length = kLineBuffer - 2;   // a full line is cut so CR LF fit
    local[length] = '\r';
    local[length + 1] = '\n';
    const int written = drel_log_Append(log->file, local, static_cast<int>(length + 2));
    // A failed append gives -1, which would become a huge count in the unsigned size.
    if (written > 0 && log->no_rotation == 0) {
        log->size += static_cast<std::uint32_t>(written);
        if (log->size >= log->size_limit) rotate(log);
    }
    DREL_UnLock(log->lock);
    return written == static_cast<int>(length + 2) ? 0 : -1;
}

void DREL_Log_SetLevel(DREL_LOG* log, std::int32_t mask) {
    if (log != nullptr) log->level_mask = mask;
}

std::int32_t DREL_Log_GetLevel(const DREL_LOG* log) { return log == nullptr ? 0 : log->level_mask; }

void DREL_Log_SetCallback(DREL_LOG* log, DREL_LogCallback callback, void* callback_data) {
    if (log == nullptr) return;
    log->callback = callback;
    log->callback_data = callback_data;
}

// Zero or negative arguments leave the current setting alone. A new size limit is first compared
// after the next written line.
void DREL_Log_SetRotation(DREL_LOG* log, std::int32_t generations, std::int32_t megabytes) {
    if (log == nullptr) return;
    if (generations > 0) log->max_generations = generations;
    if (megabytes > 0) log->size_limit = static_cast<std::uint32_t>(megabytes) * 1048576u;
}

// The result is either the callback's address or a DREL_FILE pointer, so the caller must know
// which kind of log it has.
void* DREL_Log_GetLogHandle(const DREL_LOG* log) {
    if (log == nullptr) return nullptr;
    if (log->callback != nullptr) return reinterpret_cast<void*>(log->callback);
    return log->file;
}

std::int32_t DREL_Log_GetFd(const DREL_LOG* log) { return log == nullptr ? -1 : log->fd; }

// The log owns the descriptor from here on and closes it on rotation, DREL_Log_OpenFd or
// DREL_Log_Close.
void DREL_Log_SetFd(DREL_LOG* log, std::int32_t fd) {
    if (log != nullptr) log->fd = fd;
}

std::int32_t DREL_Log_OpenFd(DREL_LOG* log) {
    if (log == nullptr) return -1;
    // The old descriptor is given up only after a new one exists, so on failure the log keeps what
    // it had.
    const int fd = append_descriptor(log->file);
    if (fd >= 0) {
        close_fd(&log->fd);
        log->fd = fd;
    }
    return fd;
}

DREL_LOG* TAVO_OpenLog(char* path, char* error_buffer, int size) {
    DREL_LOG* log = DREL_Log_Open(path, "a");
    if (log != nullptr) {
        // 255 covers all six level flags, whose sum is 63.
        DREL_Log_SetLevel(log, 255);
        return log;
    }
    if (error_buffer != nullptr && size > 0) TAVO_Nls_SnprintfMsgUtf8(error_buffer, size, 255, "Cannot initialize log.");
    return nullptr;
}
