/*
 * Reads a symbolic link's target and stamps a file's times, going through os_path to get the name
 * the system calls take.
 */
#include "runtime/platform/plat_futil.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include "runtime/platform/plat_fs.h"

namespace plat {

bool read_link(std::string_view path, std::string* target) {
    const std::string os = os_path(path);
    struct stat st {};
    if (::lstat(os.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) return false;
    // One byte above the reported size: readlink cuts a long target silently, so only a result
    // shorter than the buffer is known to be whole. An 11-byte target gets 12 bytes; a reported
    // size of 0 gets 256.
    std::vector<char> buffer(static_cast<std::size_t>(st.st_size > 0 ? st.st_size : 255) + 1);
    for (;;) {
        ssize_t n = ::readlink(os.c_str(), buffer.data(), buffer.size());
        if (n < 0) return false;
        if (static_cast<std::size_t>(n) < buffer.size()) {
            target->assign(buffer.data(), static_cast<std::size_t>(n));
            return true;
        }
        buffer.resize(buffer.size() * 2);
    }
}

int set_file_times(std::string_view path, std::int64_t sec) {
    struct timespec times[2];
    times[0].tv_sec = static_cast<time_t>(sec);
    times[0].tv_nsec = 0;
    times[1] = times[0];
    // Try the name as written first; only a miss pays for the case-insensitive resolution.
    std::string os(path);
    std::replace(os.begin(), os.end(), '\\', '/');
    // An empty name or one with a double slash goes straight to os_path.
    if (!os.empty() && os.find("//") == std::string::npos && ::utimensat(AT_FDCWD, os.c_str(), times, 0) == 0) {
        return 0;
    }
    os = os_path(path);
    return ::utimensat(AT_FDCWD, os.c_str(), times, 0);
}

}  // namespace plat
