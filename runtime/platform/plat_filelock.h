// Byte-range file locks (the platform's LockFileEx / UnlockFile) on an open descriptor.
//
// The locks belong to the open file description, not to the process: closing another
// descriptor of the same file (a dup, or a second open elsewhere in the process) does not drop
// them, and two separate opens of one file exclude each other even inside one process. The
// kernel drops them when the description's last descriptor closes, also when a holder dies.
// Failures leave a Windows code in plat::last_error().
#pragma once

#include <cstdint>

namespace plat {

// An exclusive lock of [start, start + length); length must be above 0. With wait, blocks
// until granted; without, fails at once (kErrLockViolation) while another holds an overlap.
bool file_lock_range(int fd, std::int64_t start, std::int64_t length, bool wait);

// Releases a range locked through the same description.
bool file_unlock_range(int fd, std::int64_t start, std::int64_t length);

}  // namespace plat
