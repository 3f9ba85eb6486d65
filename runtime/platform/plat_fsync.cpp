#include "runtime/platform/plat_fsync.h"

#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "runtime/platform/plat_fs.h"

namespace plat {

int sync_stream(std::FILE* stream) {
    if (stream == nullptr) return -1;
    if (std::fflush(stream) != 0 || std::ferror(stream) != 0) return -1;
    return ::fsync(::fileno(stream));
}

int chmod(std::string_view path, std::uint32_t mode) {
    std::string os = os_path(path);
    return ::chmod(os.c_str(), static_cast<mode_t>(mode & 07777));
}

}  // namespace plat
