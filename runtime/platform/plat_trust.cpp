// The trust rule for code the agent loads or runs, walked through descriptors (see plat_trust.h);
// starting and loading through the judged descriptor are in plat_exec.cpp and plat_library.cpp.
#include "runtime/platform/plat_trust.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <utility>
#include <vector>

#include "runtime/platform/plat_fs.h"
#include "runtime/platform/plat_library.h"

namespace plat {

TrustedFile::~TrustedFile() { close(); }

TrustedFile::TrustedFile(TrustedFile&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)),
      folder_fd_(std::exchange(other.folder_fd_, -1)),
      path_(std::move(other.path_)),
      name_(std::move(other.name_)) {}

TrustedFile& TrustedFile::operator=(TrustedFile&& other) noexcept {
    if (this != &other) {
        close();
        fd_ = std::exchange(other.fd_, -1);
        folder_fd_ = std::exchange(other.folder_fd_, -1);
        path_ = std::move(other.path_);
        name_ = std::move(other.name_);
    }
    return *this;
}

void TrustedFile::close() {
    for (int* fd : {&fd_, &folder_fd_}) {
        if (*fd >= 0) ::close(*fd);
        *fd = -1;
    }
    path_.clear();
    name_.clear();
}

namespace {

// As many links as the kernel follows in one lookup.
constexpr int kMaxLinks = 40;

bool fail(std::string* reason, const std::string& text, int error) {
    if (reason != nullptr) *reason = text;
    errno = error;
    return false;
}

bool fail_errno(std::string* reason, const std::string& what) {
    const int error = errno;
    return fail(reason, what + ": " + std::strerror(error), error);
}

bool others_may_write(const struct stat& st) { return (st.st_mode & (S_IWGRP | S_IWOTH)) != 0; }

bool own_account(uid_t uid) { return uid == 0 || uid == ::geteuid(); }

bool safe_owner_and_mode(const std::string& p, const struct stat& st, std::string* reason) {
    if (!own_account(st.st_uid)) return fail(reason, p + " is owned by another account", EACCES);
    if (!others_may_write(st)) return true;
    // Others may add entries to a root-owned sticky folder but not rename or remove the entries
    // of root or of this account, so what this check accepted below it stays in place.
    if (S_ISDIR(st.st_mode) && st.st_uid == 0 && (st.st_mode & S_ISVTX) != 0) return true;
    return fail(reason, p + " is writable by group or others", EACCES);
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

std::string join(const std::string& dir, const std::string& name) { return dir == "/" ? "/" + name : dir + "/" + name; }

// A folder reached and judged: the descriptor the next name is looked up in.
struct Folder {
    int fd;
    std::string path;
    struct stat st;
};

// The folders from "/" down to where the walk stands; ".." goes back one of them, so the
// parent is the folder walked through, not whatever a name ".." in it now leads to.
class Walk {
public:
    ~Walk() {
        for (const Folder& f : folders_) ::close(f.fd);
    }
    bool start(std::string* reason) {
        const int fd = ::open("/", O_PATH | O_DIRECTORY | O_CLOEXEC);
        if (fd < 0) return fail_errno(reason, "/");
        struct stat st {};
        if (::fstat(fd, &st) != 0) {
            const bool r = fail_errno(reason, "/");
            ::close(fd);
            return r;
        }
        folders_.push_back({fd, "/", st});
        return safe_owner_and_mode("/", st, reason);
    }
    const Folder& at() const { return folders_.back(); }
    void enter(int fd, const std::string& path, const struct stat& st) { folders_.push_back({fd, path, st}); }
    void up() {
        if (folders_.size() < 2) return;
        ::close(folders_.back().fd);
        folders_.pop_back();
    }
    void to_root() {
        while (folders_.size() > 1) up();
    }

private:
    std::vector<Folder> folders_;
};

// The text of the link open (O_PATH) at fd, read through that descriptor.
bool read_link(int fd, const std::string& name, const struct stat& st, std::string* to, std::string* reason) {
    std::vector<char> target(static_cast<std::size_t>(st.st_size > 0 ? st.st_size : PATH_MAX) + 1);
    const ssize_t n = ::readlinkat(fd, "", target.data(), target.size());
    if (n < 0) return fail_errno(reason, name);
    if (static_cast<std::size_t>(n) >= target.size()) return fail(reason, name + ": link changed while read", EAGAIN);
    to->assign(target.data(), static_cast<std::size_t>(n));
    if (to->empty()) return fail(reason, name + ": " + std::strerror(ENOENT), ENOENT);
    return true;
}

// Opens the last name, found a regular file by its O_PATH descriptor, for reading, and judges
// the open file itself: the one handed on.
int open_final(const Folder& in, const std::string& name, const std::string& path, const struct stat& seen,
               std::string* reason) {
    const int fd = ::openat(in.fd, name.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
    if (fd < 0) {
        fail_errno(reason, path);
        return -1;
    }
    struct stat st {};
    bool ok = true;
    if (::fstat(fd, &st) != 0) {
        ok = fail_errno(reason, path);
    } else if (st.st_dev != seen.st_dev || st.st_ino != seen.st_ino) {
        ok = fail(reason, path + " was replaced while it was judged", EACCES);
    } else if (!S_ISREG(st.st_mode)) {
        ok = fail(reason, path + " is not a regular file", EACCES);
    } else {
        ok = safe_owner_and_mode(path, st, reason);
    }
    if (ok) {
        // Opened without blocking on what might have been something else; read as usual now.
        const int flags = ::fcntl(fd, F_GETFL);
        if (flags >= 0) ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
        return fd;
    }
    const int error = errno;
    ::close(fd);
    errno = error;
    return -1;
}

}  // namespace

bool open_trusted(std::string_view os_path, TrustedFile* out, std::string* reason) {
    if (out != nullptr) out->close();
    if (os_path.empty()) return fail(reason, "no path", EINVAL);
    std::string start(os_path);
    if (start[0] != '/') {
        char cwd[PATH_MAX];
        if (::getcwd(cwd, sizeof cwd) == nullptr) return fail_errno(reason, "current directory");
        start = join(cwd, start);
    }
    // The path is resolved here one component at a time, as the kernel does, each looked up in
    // the descriptor of the folder judged before it, so that nothing is believed before the
    // folder holding it was.
    Walk walk;
    if (!walk.start(reason)) return false;
    std::deque<std::string> pending;
    push_components(pending, start);
    int links = 0;
    while (!pending.empty()) {
        const std::string name = pending.front();
        pending.pop_front();
        if (name == ".") continue;
        if (name == "..") {
            walk.up();
            continue;
        }
        const Folder& in = walk.at();
        const std::string next = join(in.path, name);
        const int fd = ::openat(in.fd, name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC);
        if (fd < 0) return fail_errno(reason, next);
        struct stat st {};
        if (::fstat(fd, &st) != 0) {
            const bool r = fail_errno(reason, next);
            ::close(fd);
            return r;
        }
        if (S_ISLNK(st.st_mode)) {
            std::string to;
            bool ok = true;
            if (others_may_write(in.st) && !own_account(st.st_uid)) {
                ok = fail(reason, next + " is a link of another account in a folder others may write", EACCES);
            } else if (++links > kMaxLinks) {
                ok = fail(reason, start + ": " + std::strerror(ELOOP), ELOOP);
            } else {
                ok = read_link(fd, next, st, &to, reason);
            }
            ::close(fd);
            if (!ok) return false;
            if (to[0] == '/') walk.to_root();
            push_components(pending, to);
            continue;
        }
        if (!safe_owner_and_mode(next, st, reason)) {
            ::close(fd);
            return false;
        }
        if (!pending.empty()) {
            if (!S_ISDIR(st.st_mode)) {
                ::close(fd);
                return fail(reason, next + ": " + std::strerror(ENOTDIR), ENOTDIR);
            }
            walk.enter(fd, next, st);
            continue;
        }
        ::close(fd);
        if (!S_ISREG(st.st_mode)) return fail(reason, next + " is not a regular file", EACCES);
        const int file = open_final(in, name, next, st, reason);
        if (file < 0) return false;
        if (out == nullptr) {
            ::close(file);
            return true;
        }
        const int folder = ::fcntl(in.fd, F_DUPFD_CLOEXEC, 0);
        if (folder < 0) {
            const bool r = fail_errno(reason, in.path);
            ::close(file);
            return r;
        }
        out->fd_ = file;
        out->folder_fd_ = folder;
        out->path_.assign(os_path);
        out->name_ = name;
        return true;
    }
    // The walk ended in a folder ("bin/..", "/").
    return fail(reason, start + " is not a regular file", EACCES);
}

bool open_trusted_code(std::string_view path, std::string_view base_dir, TrustedFile* out, std::string* reason) {
    if (out != nullptr) out->close();
    if (path.empty()) return fail(reason, "no path", EINVAL);
    if (base_dir.empty()) return fail(reason, "no agent directory to check against", EINVAL);
    TrustedFile file;
    if (!open_trusted(lib_path(path), &file, reason)) return false;
    // Where the open file really is, told by the kernel from the descriptor.
    char link[64];
    std::snprintf(link, sizeof link, "/proc/self/fd/%d", file.fd());
    char where[PATH_MAX];
    const ssize_t n = ::readlink(link, where, sizeof where - 1);
    if (n < 0) return fail_errno(reason, file.path());
    const std::string real_file(where, static_cast<std::size_t>(n));
    char base[PATH_MAX];
    if (::realpath(plat::os_path(base_dir).c_str(), base) == nullptr) return fail_errno(reason, std::string(base_dir));
    const std::string real_base(base);
    const std::string prefix = real_base == "/" ? real_base : real_base + "/";
    if (real_file.size() <= prefix.size() || real_file.compare(0, prefix.size(), prefix) != 0) {
        return fail(reason, real_file + " lies outside the agent directory " + real_base, EACCES);
    }
    if (out != nullptr) *out = std::move(file);
    return true;
}

bool trusted_file(std::string_view os_path, std::string* reason) { return open_trusted(os_path, nullptr, reason); }

bool trusted_code_path(std::string_view path, std::string_view base_dir, std::string* reason) {
    return open_trusted_code(path, base_dir, nullptr, reason);
}

bool trust_missing(int error) { return error == ENOENT || error == ENOTDIR; }

}  // namespace plat
