/*
 * Commits written data to the disk, by single file or by whole file system, and sets permission
 * bits. A stream is flushed and then takes the descriptor path, so one shared counter covers both.
 * Whole file system commits and mode changes leave that counter alone.
 */
#include "runtime/platform/plat_fsync.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <string>
#include <vector>

#include "runtime/platform/plat_fs.h"

namespace plat {

namespace {
std::atomic<std::uint64_t> g_syncs{0};
}  // namespace

int sync_descriptor(int fd) {
    g_syncs.fetch_add(1, std::memory_order_relaxed);
    return ::fsync(fd);
}

std::uint64_t sync_count() { return g_syncs.load(std::memory_order_relaxed); }

int sync_stream(std::FILE* stream) {
    if (stream == nullptr) return -1;
    // fsync sees just what the kernel holds, so the stdio buffer must go first; ferror also
    // catches a write that failed earlier.
    if (std::fflush(stream) != 0 || std::ferror(stream) != 0) return -1;
    return sync_descriptor(::fileno(stream));
}

int sync_file_systems(std::initializer_list<std::string_view> paths) {
    int first_error = 0;
    std::vector<dev_t> synced;
    for (std::string_view path : paths) {
        std::string os = os_path(path);
        int fd = ::open(os.c_str(), O_RDONLY | O_CLOEXEC);
        struct stat st {};
        int err = 0;
        if (fd < 0 || ::fstat(fd, &st) != 0) {
            err = errno;
        } else if (std::find(synced.begin(), synced.end(), st.st_dev) == synced.end()) {
            // A device is listed only after success, so a later path on it tries again after a
            // failure.
            if (::syncfs(fd) == 0)
                synced.push_back(st.st_dev);
            else
                err = errno;
        }
        if (fd >= 0) ::close(fd);
        if (err != 0 && first_error == 0) first_error = err;
    }
    if (first_error == 0) return 0;
    errno = first_error;
    return -1;
}

int chmod(std::string_view path, std::uint32_t mode) {
    // The name as written first; only a miss pays for the name's resolution.
    char p[PATH_MAX];
    // The mask drops file type bits: 0100644 becomes 0644.
    if (path_as_written(path, p, sizeof p) && ::chmod(p, static_cast<mode_t>(mode & 07777)) == 0) return 0;
    std::string os = os_path(path);
    return ::chmod(os.c_str(), static_cast<mode_t>(mode & 07777));
}

}  // namespace plat
