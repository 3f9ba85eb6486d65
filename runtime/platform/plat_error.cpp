/*
 * Keeps one error code per thread and turns errno values into those codes, and codes into short
 * English texts. A failed system call's errno goes through the first table to a code, which is
 * stored for the calling thread and can be read back later or looked up in the second table for
 * its text. The two tables are constant and shared by all threads; the stored code is the only
 * state that changes. Nothing here reads errno itself, so the caller has to pass the value on
 * before another call overwrites it.
 */
#include "runtime/platform/plat_error.h"

#include <cerrno>

namespace plat {
namespace {

// Starts as success in each new thread and keeps its value until that thread sets another, so
// reading it does not clear it. A code set in one thread is not visible in another and must be
// handed over explicitly.
thread_local std::uint32_t t_last_error = kErrSuccess;

struct ErrnoMap {
    int err;
    std::uint32_t code;
};

// Several errno values may share one code, so the mapping cannot be reversed: EACCES, EPERM and
// EISDIR all become kErrAccessDenied. The search takes the first row that matches, so a second row
// for the same errno would have no effect.
constexpr ErrnoMap kErrnoTable[] = {
    {0, kErrSuccess},
    {ENOENT, kErrFileNotFound},
    {ENOTDIR, kErrPathNotFound},
    {EMFILE, kErrTooManyOpenFiles},
    {ENFILE, kErrTooManyOpenFiles},
    {EACCES, kErrAccessDenied},
    {EPERM, kErrAccessDenied},
    {EISDIR, kErrAccessDenied},
    {EBADF, kErrInvalidHandle},
    {ENOMEM, kErrNotEnoughMemory},
    {EXDEV, kErrNotSameDevice},
    {EROFS, kErrWriteProtect},
    {EAGAIN, kErrLockViolation},
    {ENOSYS, kErrNotSupported},
    {EOPNOTSUPP, kErrNotSupported},
    {EEXIST, kErrAlreadyExists},
    {EINVAL, kErrInvalidParameter},
    {EPIPE, kErrBrokenPipe},
    {ENOSPC, kErrDiskFull},
    {EDQUOT, kErrDiskFull},
    {ERANGE, kErrInsufficientBuffer},
    {ENAMETOOLONG, kErrFilenameTooLong},
    {ENOTEMPTY, kErrDirNotEmpty},
    {EBUSY, kErrBusy},
    {ETIMEDOUT, kErrTimeout},
    {EIO, kErrIoDevice},
};

struct TextMap {
    std::uint32_t code;
    const char* text;
};

// Our own short texts, one sentence each, no trailing line break.
constexpr TextMap kTextTable[] = {
    {kErrSuccess, "The operation succeeded."},
    {kErrInvalidFunction, "The function is not valid here."},
    {kErrFileNotFound, "The file was not found."},
    {kErrPathNotFound, "The path was not found."},
    {kErrTooManyOpenFiles, "Too many files are open."},
    {kErrAccessDenied, "Access is denied."},
    {kErrInvalidHandle, "The handle is not valid."},
    {kErrNotEnoughMemory, "Not enough memory to complete the operation."},
    {kErrInvalidData, "The data is not valid."},
    {kErrNotSameDevice, "The file cannot be moved to another device."},
    {kErrWriteProtect, "The medium is write-protected."},
    {kErrGenFailure, "The operation failed."},
    {kErrSharingViolation, "The file is in use by another process."},
    {kErrLockViolation, "Another process holds a lock on the file."},
    {kErrNotSupported, "The request is not supported."},
    {kErrFileExists, "The file exists."},
    {kErrInvalidParameter, "A parameter is not valid."},
    {kErrBrokenPipe, "The pipe has been ended."},
    {kErrDiskFull, "There is not enough space on the disk."},
    {kErrInsufficientBuffer, "The data area passed is too small."},
    {kErrInvalidName, "The name is not valid."},
    {kErrModNotFound, "The library was not found or cannot be loaded."},
    {kErrProcNotFound, "The function was not found in the library."},
    {kErrDirNotEmpty, "The directory is not empty."},
    {kErrBusy, "The resource is in use."},
    {kErrAlreadyExists, "The object already exists."},
    {kErrFilenameTooLong, "The file name is too long."},
    {kErrPipeBusy, "All pipe instances are busy."},
    {kErrMoreData, "More data is available."},
    {kErrWaitTimeout, "The wait timed out."},
    {kErrNoMoreItems, "No more data is available."},
    {kErrNotOwner, "The caller does not own the mutex."},
    {kErrIoPending, "The operation is in progress."},
    {kErrKeyDeleted, "The registry key has been deleted."},
    {kErrServiceAlreadyRunning, "The service is already running."},
    {kErrServiceDoesNotExist, "The service does not exist."},
    {kErrServiceCannotAcceptControl, "The service cannot accept control messages at this time."},
    {kErrServiceNotActive, "The service has not been started."},
    {kErrServiceNoDispatcher, "The service process could not connect to the service controller."},
    {kErrServiceProcessAborted, "The process terminated unexpectedly."},
    {kErrServiceExists, "The service already exists."},
    {kErrServiceInvalidControl, "The requested control is not valid for this service."},
    {kErrServiceRequestTimeout, "The service did not respond to the request in time."},
    {kErrBadNetPath, "The network path was not found."},
    {kErrIoDevice, "An input/output error occurred."},
    {kErrTimeout, "The operation timed out."},
};

}  // namespace

std::uint32_t last_error() { return t_last_error; }
void set_last_error(std::uint32_t code) { t_last_error = code; }

// Scans the table in order; ENOTEMPTY, for example, gives kErrDirNotEmpty. An errno without a row
// gives kErrGenFailure, so an unknown failure is not mistaken for success.
std::uint32_t error_from_errno(int err) {
    for (const ErrnoMap& m : kErrnoTable) {
        if (m.err == err) return m.code;
    }
    return kErrGenFailure;
}

// Passing 0 stores kErrSuccess and so clears an earlier error. The stored code is also returned,
// which saves the caller a second lookup.
std::uint32_t set_last_error_from_errno(int err) {
    t_last_error = error_from_errno(err);
    return t_last_error;
}

// The result is a string literal: it stays valid for the whole run and must not be freed. A code
// without a row gives an empty string rather than null.
const char* error_text(std::uint32_t code) {
    for (const TextMap& m : kTextTable) {
        if (m.code == code) return m.text;
    }
    return "";
}

}  // namespace plat
