// The trusted-path check for code the agent loads or runs (see plat_trust.h).
#include "runtime/platform/plat_trust.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <vector>

#include "runtime/platform/plat_fs.h"
#include "runtime/platform/plat_library.h"

namespace plat {
namespace {

// As many links as the kernel follows in one lookup.
constexpr int kMaxLinks = 40;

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
    if ((st.st_mode & (S_IWGRP | S_IWOTH)) == 0) return true;
    // Others may add entries to a root-owned sticky folder but not rename or remove the entries
    // of root or of this account, so what this check accepted below it stays in place.
    if (S_ISDIR(st.st_mode) && st.st_uid == 0 && (st.st_mode & S_ISVTX) != 0) return true;
    return fail(reason, p + " is writable by group or others");
}

void push_components(std::deque<std::string>& pending, const std::string& path) {
    std::vector<std::string> parts;
    std::size_t at = 0;
    while (at <= path.size()) {
        std::size_t slash = path.find('/', at);
        if (slash == std::string::npos) slash = path.size();
        if (slash > at) parts.emplace_back(path, at, slash - at);
        at = slash + 1;
    }
    pending.insert(pending.begin(), parts.begin(), parts.end());
}

std::string parent_of(const std::string& dir) {
    const std::size_t slash = dir.rfind('/');
    return slash == 0 || slash == std::string::npos ? "/" : dir.substr(0, slash);
}

std::string join(const std::string& dir, const std::string& name) { return dir == "/" ? "/" + name : dir + "/" + name; }

}  // namespace

bool trusted_file(std::string_view os_path, std::string* reason) {
    if (os_path.empty()) return fail(reason, "no path");
    std::string start(os_path);
    if (start[0] != '/') {
        char cwd[PATH_MAX];
        if (::getcwd(cwd, sizeof cwd) == nullptr) return fail(reason, std::string("current directory: ") + std::strerror(errno));
        start = join(cwd, start);
    }
    // The path is resolved here one component at a time, as the kernel does, and every folder
    // the resolution passes through is judged before anything in it is believed.
    struct stat st {};
    if (::lstat("/", &st) != 0) return fail(reason, std::string("/: ") + std::strerror(errno));
    if (!safe_owner_and_mode("/", st, reason)) return false;
    std::deque<std::string> pending;
    push_components(pending, start);
    std::string at = "/";   // the folder reached so far: no link in it, already judged
    int links = 0;
    while (!pending.empty()) {
        const std::string name = pending.front();
        pending.pop_front();
        if (name == ".") continue;
        if (name == "..") {
            at = parent_of(at);
            continue;
        }
        const std::string next = join(at, name);
        if (::lstat(next.c_str(), &st) != 0) return fail(reason, next + ": " + std::strerror(errno));
        if (S_ISLNK(st.st_mode)) {
            if (++links > kMaxLinks) return fail(reason, start + ": " + std::strerror(ELOOP));
            std::vector<char> target(static_cast<std::size_t>(st.st_size > 0 ? st.st_size : PATH_MAX) + 1);
            const ssize_t n = ::readlink(next.c_str(), target.data(), target.size());
            if (n < 0) return fail(reason, next + ": " + std::strerror(errno));
            if (static_cast<std::size_t>(n) >= target.size()) return fail(reason, next + ": link changed while read");
            const std::string to(target.data(), static_cast<std::size_t>(n));
            if (!to.empty() && to[0] == '/') at = "/";
            push_components(pending, to);
            continue;
        }
        if (!safe_owner_and_mode(next, st, reason)) return false;
        if (pending.empty()) {
            if (!S_ISREG(st.st_mode)) return fail(reason, next + " is not a regular file");
        } else if (!S_ISDIR(st.st_mode)) {
            return fail(reason, next + ": " + std::strerror(ENOTDIR));
        }
        at = next;
    }
    if (at == "/" || !S_ISREG(st.st_mode)) return fail(reason, start + " is not a regular file");
    return true;
}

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
    return trusted_file(mapped, reason);
}

}  // namespace plat
