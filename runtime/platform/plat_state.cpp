#include "runtime/platform/plat_state.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>

namespace plat {

bool make_dirs(const std::string& os_dir) {
    if (os_dir.empty()) return false;
    std::string cur;
    std::size_t pos = 0;
    while (pos != std::string::npos) {
        pos = os_dir.find('/', pos + 1);
        cur = os_dir.substr(0, pos);
        if (cur.empty()) continue;
        if (::mkdir(cur.c_str(), 0755) != 0 && errno != EEXIST) return false;
    }
    struct stat st {};
    return ::stat(os_dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

std::string state_root() {
    std::string root;
    if (const char* env = std::getenv(kStateRootEnv); env != nullptr && *env != '\0') {
        root = env;
    } else {
        const char* home = std::getenv("HOME");
        root = std::string(home != nullptr && *home != '\0' ? home : "/tmp") + "/.qrnagent/platform";
    }
    while (root.size() > 1 && root.back() == '/') root.pop_back();
    make_dirs(root);
    return root;
}

std::string state_dir(const char* name) {
    std::string dir = state_root() + "/" + name;
    make_dirs(dir);
    return dir;
}

}  // namespace plat
