// The file lock, the patterned listing and the stat with the creation time (see plat_fs.h).
#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstring>
#include <ctime>
#include <iterator>
#include <utility>

#include "runtime/platform/plat_clock.h"
#include "runtime/platform/plat_dircache.h"
#include "runtime/platform/plat_fs.h"

namespace plat {
namespace {

constexpr int kLockTries = 10;
constexpr std::int64_t kLockPauseMs = 1000;

int try_flock(int fd) {
    for (;;) {
        if (::flock(fd, LOCK_EX | LOCK_NB) == 0) return 0;
        if (errno == EINTR) continue;
        if (errno == EWOULDBLOCK) errno = EACCES;
        return -1;
    }
}

unsigned char up(unsigned char c) { return static_cast<unsigned char>(std::toupper(c)); }

bool ascii_without_case(unsigned char c) { return c < 0x80 && !((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')); }

// Windows lists a directory in the order of the upper-cased names.
bool listing_less(const std::string& a, const std::string& b) {
    const std::size_t n = std::min(a.size(), b.size());
    for (std::size_t i = 0; i < n; ++i) {
        if (a[i] == b[i]) continue;   // most names share a long prefix: only a difference is upper-cased
        unsigned char x = static_cast<unsigned char>(a[i]);
        unsigned char y = static_cast<unsigned char>(b[i]);
        // Digits and the other ASCII characters that are no letters have no case in any locale.
        if (!ascii_without_case(x) || !ascii_without_case(y)) {
            x = up(x);
            y = up(y);
        }
        if (x != y) return x < y;
    }
    if (a.size() != b.size()) return a.size() < b.size();
    return a < b;   // names that differ only in case: a stable order
}

// A name's first eight characters, compared as listing_less compares them, as one number: a
// shorter name is padded with zeros, which no name holds. Names with different numbers are in
// the numbers' order; only the others need listing_less.
std::uint64_t listing_key(const std::string& name) {
    std::uint64_t key = 0;
    for (std::size_t i = 0; i < 8; ++i) {
        unsigned char c = i < name.size() ? static_cast<unsigned char>(name[i]) : 0;
        if (!ascii_without_case(c)) c = up(c);
        key = key << 8 | c;
    }
    return key;
}

// A vector of the thread's, kept from listing to listing so that a folder listed again and again
// (the tracker's STATUS folder, at every pass) does not make it anew each time: emptied for the
// listing and after it, and given back whole after one of a big folder.
template <class T>
class ListingRoom {
public:
    explicit ListingRoom(std::vector<T>& room) : room_(room) { room_.clear(); }
    ~ListingRoom() {
        room_.clear();
        if (room_.capacity() > 256) std::vector<T>().swap(room_);
    }
    ListingRoom(const ListingRoom&) = delete;
    ListingRoom& operator=(const ListingRoom&) = delete;

private:
    std::vector<T>& room_;
};

// The names in listing order, moved from found to the end of names.
void move_sorted(std::vector<std::string>& found, std::vector<std::string>* names) {
    thread_local std::vector<std::pair<std::uint64_t, std::size_t>> order;
    const ListingRoom room(order);
    order.reserve(found.size());
    for (std::size_t i = 0; i < found.size(); ++i) order.emplace_back(listing_key(found[i]), i);
    std::sort(order.begin(), order.end(), [&found](const auto& a, const auto& b) {
        return a.first != b.first ? a.first < b.first : listing_less(found[a.second], found[b.second]);
    });
    names->reserve(names->size() + found.size());
    for (const auto& o : order) names->push_back(std::move(found[o.second]));
}

// Whether the folder written (path_as_written's result, "/" at its end or not) is surely not
// there under any spelling, as known_missing tells of a file.
bool folder_known_missing(const char* written) {
    std::string_view p(written);
    if (p.size() > 1 && p.back() == '/') p.remove_suffix(1);
    return known_missing(p);
}

}  // namespace

int file_lock(int fd, FileLock request) {
    switch (request) {
        case FileLock::Unlock:
            for (;;) {
                if (::flock(fd, LOCK_UN) == 0) return 0;
                if (errno != EINTR) return -1;
            }
        case FileLock::TryLock:
            return try_flock(fd);
        case FileLock::Lock:
            for (int i = 1;; ++i) {
                if (try_flock(fd) == 0) return 0;
                if (errno != EACCES) return -1;
                if (i == kLockTries) break;
                clock_sleep_ms(kLockPauseMs);
            }
            errno = EDEADLK;
            return -1;
    }
    errno = EINVAL;
    return -1;
}

bool name_matches(std::string_view name, std::string_view pattern) {
    // Iterative match with one back-tracking point for the last '*'.
    std::size_t n = 0, p = 0, star = std::string_view::npos, mark = 0;
    while (n < name.size()) {
        if (p < pattern.size() && pattern[p] == '*') {
            if (p + 1 == pattern.size()) return true;   // a last '*' takes the rest of the name
            star = p++;
            mark = n;
        } else if (p < pattern.size() &&
                   (pattern[p] == '?' || up(static_cast<unsigned char>(pattern[p])) ==
                                             up(static_cast<unsigned char>(name[n])))) {
            ++p;
            ++n;
        } else if (star != std::string_view::npos) {
            p = star + 1;
            n = ++mark;
        } else {
            return false;
        }
    }
    while (p < pattern.size() && pattern[p] == '*') ++p;
    return p == pattern.size();
}

bool find_files(std::string_view search, std::vector<std::string>* names) {
    names->clear();
    std::string s(search);
    std::size_t cut = s.find_last_of("\\/");
    std::string dir = cut == std::string::npos ? std::string(".") : s.substr(0, cut + 1);
    std::string pattern = cut == std::string::npos ? s : s.substr(cut + 1);
    if (pattern.empty()) {
        errno = ENOENT;
        return false;
    }
    thread_local std::vector<std::string> found;
    const ListingRoom found_room(found);
    bool dot = false, dotdot = false;
    // Whether a matching name is one to hand out after the dots.
    const auto wanted = [&](std::string_view name) {
        if (!name_matches(name, pattern)) return false;
        if (name == ".") {
            dot = true;
        } else if (name == "..") {
            dotdot = true;
        } else {
            return true;
        }
        return false;
    };
    // A folder listed again and again (the tracker's STATUS folder, at every pass) is most often
    // one whose names the folder cache keeps up to date: they answer for a read of the folder,
    // at the cost of its status. The folder as written, as the open below tries it first unless
    // the thread last found it under another spelling.
    char written[PATH_MAX];
    std::string other;
    thread_local std::vector<std::string> kept;
    const ListingRoom kept_room(kept);
    bool no_dir = false;
    if (path_as_written(dir, written, sizeof written) && !spelt_otherwise(written, &other) &&
        detail::list_kept(written, &kept, &no_dir)) {
        for (std::string& name : kept) {
            if (wanted(name)) found.push_back(std::move(name));
        }
    } else {
        // The folder is not there as written, and the kept names of the folder above it hold it
        // in no spelling either: there is nothing to open (the new day's clean-up asks for
        // several folders an agent may never have made, at every new day).
        if (no_dir && folder_known_missing(written)) {
            errno = ENOENT;
            return false;
        }
        const int fd = open_dir(dir);
        if (fd < 0) return false;
        const bool read = read_dir_entries(fd, [&](const char* name) {
            if (wanted(name)) found.emplace_back(name);
        });
        const int err = errno;
        ::close(fd);
        if (!read) {
            errno = err;
            return false;
        }
    }
    names->reserve(found.size() + 2);
    if (dot) names->emplace_back(".");
    if (dotdot) names->emplace_back("..");
    move_sorted(found, names);
    return true;
}

namespace {

// What tells one version of a file from another, from its status.
FileIdentity identity_of(const struct stat& st) {
    FileIdentity id;
    id.device = static_cast<std::uint64_t>(st.st_dev);
    id.inode = static_cast<std::uint64_t>(st.st_ino);
    id.size = static_cast<std::int64_t>(st.st_size);
    id.mtime_ns = static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
    return id;
}

}  // namespace

bool file_identity(std::string_view path, FileIdentity* out) { return file_identity(path, out, nullptr, nullptr); }

bool file_identity(std::string_view path, FileIdentity* out, std::uint32_t* mode, std::string* found) {
    *out = FileIdentity{};
    if (mode != nullptr) *mode = 0;
    if (found != nullptr) found->clear();
    struct stat st {};
    if (!look_up_spelt(path, [&](const char* name) {
            if (::stat(name, &st) != 0) return -1;
            if (found != nullptr) found->assign(name);
            return 0;
        })) {
        return false;
    }
    *out = identity_of(st);
    if (mode != nullptr) *mode = static_cast<std::uint32_t>(st.st_mode);
    return true;
}

bool identity_settled(const FileIdentity& id) {
    constexpr std::int64_t kTickNs = 50000000;   // well above any kernel's clock tick
    struct timespec now {};
    ::clock_gettime(CLOCK_REALTIME, &now);
    return static_cast<std::int64_t>(now.tv_sec) * 1000000000 + now.tv_nsec - id.mtime_ns > kTickNs;
}

bool fd_identity(int fd, FileIdentity* out) {
    std::uint32_t mode = 0;
    return fd_identity(fd, out, &mode);
}

bool fd_identity(int fd, FileIdentity* out, std::uint32_t* mode) {
    *out = FileIdentity{};
    *mode = 0;
    struct stat st {};
    if (::fstat(fd, &st) != 0) return false;
    *out = identity_of(st);
    *mode = static_cast<std::uint32_t>(st.st_mode);
    return true;
}

bool stat_times(std::string_view path, FileTimes* out) { return stat_times(path, out, nullptr); }

bool stat_times(std::string_view path, FileTimes* out, FileIdentity* identity) {
    *out = FileTimes{};
    if (identity != nullptr) *identity = FileIdentity{};
    struct statx sx {};
    const unsigned mask = STATX_BASIC_STATS | STATX_BTIME;
    // Try the name as written first; only a miss pays for the case-insensitive resolution.
    if (!look_up_spelt(path, [&](const char* name) { return ::statx(AT_FDCWD, name, 0, mask, &sx); })) return false;
    if (identity != nullptr) {
        identity->device = static_cast<std::uint64_t>(makedev(sx.stx_dev_major, sx.stx_dev_minor));
        identity->inode = static_cast<std::uint64_t>(sx.stx_ino);
        identity->size = static_cast<std::int64_t>(sx.stx_size);
        identity->mtime_ns = static_cast<std::int64_t>(sx.stx_mtime.tv_sec) * 1000000000 + sx.stx_mtime.tv_nsec;
    }
    out->size = static_cast<std::int64_t>(sx.stx_size);
    out->is_dir = S_ISDIR(sx.stx_mode);
    out->mtime = sx.stx_mtime.tv_sec;
    out->mtime_ms = static_cast<std::uint16_t>(sx.stx_mtime.tv_nsec / 1000000);
    if ((sx.stx_mask & STATX_BTIME) != 0) {
        out->has_birth = true;
        out->birth = sx.stx_btime.tv_sec;
        out->birth_ms = static_cast<std::uint16_t>(sx.stx_btime.tv_nsec / 1000000);
    } else {
        out->birth = out->mtime;
        out->birth_ms = out->mtime_ms;
    }
    return true;
}

}  // namespace plat
