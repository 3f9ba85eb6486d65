// The layer's error codes. Callers of the runtime speak Windows error codes (2 "file not
// found", 5 "access denied", 183 "already exists", ...): every service of the layer leaves
// such a code in a per-thread slot when it fails, mapped from errno by one table, and the
// short texts of those codes come from one table too.
#pragma once

#include <cstdint>

namespace plat {

// Codes the layer produces (the Windows values).
enum : std::uint32_t {
    kErrSuccess = 0,
    kErrInvalidFunction = 1,
    kErrFileNotFound = 2,
    kErrPathNotFound = 3,
    kErrTooManyOpenFiles = 4,
    kErrAccessDenied = 5,
    kErrInvalidHandle = 6,
    kErrNotEnoughMemory = 8,
    kErrInvalidData = 13,
    kErrNotSameDevice = 17,
    kErrWriteProtect = 19,
    kErrGenFailure = 31,
    kErrSharingViolation = 32,
    kErrLockViolation = 33,
    kErrNotSupported = 50,
    kErrFileExists = 80,
    kErrInvalidParameter = 87,
    kErrBrokenPipe = 109,
    kErrDiskFull = 112,
    kErrInsufficientBuffer = 122,
    kErrInvalidName = 123,
    kErrModNotFound = 126,
    kErrProcNotFound = 127,
    kErrDirNotEmpty = 145,
    kErrBusy = 170,
    kErrAlreadyExists = 183,
    kErrFilenameTooLong = 206,
    kErrPipeBusy = 231,
    kErrMoreData = 234,
    kErrWaitTimeout = 258,
    kErrNoMoreItems = 259,
    kErrNotOwner = 288,
    kErrIoPending = 997,
    kErrKeyDeleted = 1018,
    kErrServiceAlreadyRunning = 1056,
    kErrServiceDoesNotExist = 1060,
    kErrServiceCannotAcceptControl = 1061,
    kErrServiceNotActive = 1062,
    kErrServiceNoDispatcher = 1063,
    kErrServiceProcessAborted = 1067,
    kErrServiceExists = 1073,
    kErrServiceInvalidControl = 1052,
    kErrServiceRequestTimeout = 1053,
    kErrBadNetPath = 53,
    kErrIoDevice = 1117,
    kErrTimeout = 1460,
};

// The calling thread's last error.
std::uint32_t last_error();
void set_last_error(std::uint32_t code);

// The Windows code of an errno value (unknown values give kErrGenFailure).
std::uint32_t error_from_errno(int err);
// set_last_error(error_from_errno(err)); returns the code.
std::uint32_t set_last_error_from_errno(int err);

// The short text of a code; "" for a code the layer does not produce.
const char* error_text(std::uint32_t code);

}  // namespace plat
