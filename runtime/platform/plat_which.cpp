#include "runtime/platform/plat_which.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <strings.h>

#include "runtime/platform/plat_error.h"
#include "runtime/platform/plat_fs.h"

namespace plat {
namespace {

bool is_script(const std::string& name) {
    auto ends = [&](const char* ext) {
        const std::size_t n = std::char_traits<char>::length(ext);
        return name.size() >= n && ::strcasecmp(name.c_str() + name.size() - n, ext) == 0;
    };
    return ends(".cmd") || ends(".bat");
}

bool regular_file(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

int fail(int err) {
    errno = err;
    set_last_error_from_errno(err);
    return -1;
}

}  // namespace

int find_program(std::string_view name, std::string* found) {
    if (name.empty()) return fail(EINVAL);
    const std::string path = os_path(name);
    if (path.find('/') != std::string::npos) {
        *found = path;
        return 0;
    }
    // The current directory first, as the command interpreter does. A file that is there but
    // may not be run is still the program: starting it then says so.
    if (regular_file(path)) {
        *found = "./" + path;
        return 0;
    }
    const char* env = std::getenv("PATH");
    const std::string dirs = env != nullptr ? env : "";
    const int wanted = is_script(path) ? R_OK : X_OK;
    bool denied = false;
    std::size_t start = 0;
    for (;;) {
        const std::size_t colon = dirs.find(':', start);
        std::string dir = dirs.substr(start, colon == std::string::npos ? std::string::npos : colon - start);
        if (!dir.empty()) {   // an empty entry would be the current directory, already searched
            // Matched ignoring case there too, as every file name of the system is.
            const std::string candidate = os_path(dir + (dir.back() == '/' ? "" : "/") + path);
            if (regular_file(candidate)) {
                if (::access(candidate.c_str(), wanted) == 0) {
                    *found = candidate;
                    return 0;
                }
                denied = true;
            }
        }
        if (colon == std::string::npos) break;
        start = colon + 1;
    }
    return fail(denied ? EACCES : ENOENT);
}

}  // namespace plat
