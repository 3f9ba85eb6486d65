#include "runtime/platform/plat_state.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>

namespace plat {
namespace {

std::uint64_t fnv1a(std::string_view s) {
    std::uint64_t h = 1469598103934665603ULL;
    for (unsigned char c : s) {
        h ^= c;
        h *= 1099511628211ULL;
    }
    return h;
}

}  // namespace

std::string escape_file_name(std::string_view name, std::string_view extra, std::size_t max_len) {
    std::string out;
    out.reserve(name.size() + 8);
    for (unsigned char c : name) {
        if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-' ||
            (c != '\0' && extra.find(static_cast<char>(c)) != std::string_view::npos)) {
            out.push_back(static_cast<char>(c));
        } else {
            char hex[4];
            std::snprintf(hex, sizeof hex, "%%%02X", c);
            out += hex;
        }
    }
    if (out.size() > max_len) {
        char tail[24];
        std::snprintf(tail, sizeof tail, "~%016llx", static_cast<unsigned long long>(fnv1a(name)));
        out.resize(max_len - 17);
        // Never cut an escape in half.
        std::size_t pct = out.rfind('%');
        if (pct != std::string::npos && pct + 3 > out.size()) out.resize(pct);
        out += tail;
    }
    return out;
}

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
