/*
 * Takes and releases byte-range locks through one helper that checks the arguments, calls fcntl
 * and turns its errors into Windows codes.
 */
#include "runtime/platform/plat_filelock.h"

#include <fcntl.h>

#include <cerrno>

#include "runtime/platform/plat_error.h"

namespace plat {
namespace {

bool set_lock(int fd, short type, std::int64_t start, std::int64_t length, bool wait) {
    if (fd < 0) {
        set_last_error(kErrInvalidHandle);
        return false;
    }
    // A length of 0 would mean "to the end of the file, however far it grows" to fcntl, so it is
    // refused.
    if (start < 0 || length <= 0) {
        set_last_error(kErrInvalidParameter);
        return false;
    }
    // Zeroed because open-file-description locks require l_pid to be 0.
    struct flock fl {};
    fl.l_type = type;
    fl.l_whence = SEEK_SET;
    fl.l_start = static_cast<off_t>(start);
    fl.l_len = static_cast<off_t>(length);
    for (;;) {
        if (::fcntl(fd, wait ? F_OFD_SETLKW : F_OFD_SETLK, &fl) == 0) return true;
        // A signal can interrupt a waiting call; the same request is simply made again.
        if (errno == EINTR) continue;
        if (errno == EAGAIN || errno == EACCES) {
            set_last_error(kErrLockViolation);
        } else {
            set_last_error_from_errno(errno);
        }
        return false;
    }
}

}  // namespace

bool file_lock_range(int fd, std::int64_t start, std::int64_t length, bool wait) {
    return set_lock(fd, F_WRLCK, start, length, wait);
}

bool file_unlock_range(int fd, std::int64_t start, std::int64_t length) {
    return set_lock(fd, F_UNLCK, start, length, false);
}

}  // namespace plat
