// The trusted-path check for code named by settings (see plat_trust.h).
#include "runtime/platform/plat_trust.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>

#include "runtime/platform/plat_fs.h"
#include "runtime/platform/plat_library.h"

namespace plat {
namespace {

bool real(const std::string& p, std::string& out) {
    char buf[PATH_MAX];
    if (::realpath(p.c_str(), buf) == nullptr) return false;
    out = buf;
    return true;
}

bool fail(std::string* reason, const std::string& text) {
    if (reason != nullptr) *reason = text;
    return false;
}

bool safe_owner_and_mode(const std::string& p, const struct stat& st, std::string* reason) {
    if (st.st_uid != ::geteuid() && st.st_uid != 0) return fail(reason, p + " is owned by another account");
    if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0) return fail(reason, p + " is writable by group or others");
    return true;
}

}  // namespace

bool trusted_code_path(std::string_view path, std::string_view base_dir, std::string* reason) {
    if (path.empty()) return fail(reason, "no path");
    if (base_dir.empty()) return fail(reason, "no agent directory to check against");
    std::string file;
    std::string base;
    const std::string mapped = lib_path(path);
    if (!real(mapped, file)) return fail(reason, mapped + ": " + std::strerror(errno));
    if (!real(os_path(base_dir), base)) return fail(reason, std::string(base_dir) + ": " + std::strerror(errno));
    if (file.size() <= base.size() + 1 || file.compare(0, base.size(), base) != 0 || file[base.size()] != '/') {
        return fail(reason, file + " lies outside the agent directory " + base);
    }
    struct stat st {};
    if (::stat(file.c_str(), &st) != 0) return fail(reason, file + ": " + std::strerror(errno));
    if (!S_ISREG(st.st_mode)) return fail(reason, file + " is not a regular file");
    if (!safe_owner_and_mode(file, st, reason)) return false;
    for (std::string dir = file.substr(0, file.rfind('/')); dir.size() >= base.size(); dir = dir.substr(0, dir.rfind('/'))) {
        if (::stat(dir.c_str(), &st) != 0) return fail(reason, dir + ": " + std::strerror(errno));
        if (!safe_owner_and_mode(dir, st, reason)) return false;
        if (dir.size() == base.size()) break;
    }
    return true;
}

}  // namespace plat
