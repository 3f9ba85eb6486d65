#include "runtime/platform/plat_dircache.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/magic.h>
#include <strings.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <array>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <unordered_map>
#include <utility>
#include <vector>

#include "runtime/platform/plat_proc.h"

namespace plat::detail {
namespace {

// Reads the directory and compares every entry: the answer without kept names. *entries
// counts what was read; *st gets the status of the directory read (st_ino 0 when unknown).
// The entries are read with the system call into a buffer on the stack: a directory stream
// would take a large buffer from the heap for every search.
std::string scan(const std::string& dir, const std::string& comp, std::size_t* entries, struct stat* st,
                 bool* opened) {
    st->st_ino = 0;
    const int fd = ::open(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    *opened = fd >= 0;
    if (fd < 0) return {};
    if (::fstat(fd, st) != 0) st->st_ino = 0;
    alignas(struct dirent64) char buf[8192];
    std::string best;
    for (;;) {
        const ssize_t n = ::getdents64(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        for (ssize_t off = 0; off < n;) {
            const auto* e = reinterpret_cast<const struct dirent64*>(buf + off);
            off += e->d_reclen;
            ++*entries;
            if (::strcasecmp(e->d_name, comp.c_str()) == 0) {
                // Several spellings of one name: take the first in byte order, so the choice is stable.
                if (best.empty() || std::strcmp(e->d_name, best.c_str()) < 0) best = e->d_name;
            }
        }
    }
    ::close(fd);
    return best;
}

// strcasecmp compares byte by byte through the thread's tolower: two names are equal to it
// exactly when they have the same length and the same bytes after this fold.
using Fold = std::array<unsigned char, 256>;

// The thread's fold, made again only when its locale's case table is another than at the last
// search: every search asks for it, and 256 calls of tolower cost more than the search itself.
// A locale's tables stay where they were loaded for as long as the locale is in use, so the same
// table is the same fold.
const Fold& current_fold() {
    thread_local const std::int32_t* table = nullptr;
    thread_local Fold f{};
    const std::int32_t* now = *__ctype_tolower_loc();
    if (now != table || table == nullptr) {
        for (int c = 0; c < 256; ++c) f[static_cast<std::size_t>(c)] = static_cast<unsigned char>(std::tolower(c));
        table = now;
    }
    return f;
}

// File systems whose every change of a directory is reported to a watch on this machine.
// Others (network file systems above all) can change without a report: they are read each time.
bool reports_every_change(const std::string& dir) {
    struct statfs fs {};
    if (::statfs(dir.c_str(), &fs) != 0) return false;
    switch (static_cast<unsigned long>(fs.f_type)) {
        case EXT4_SUPER_MAGIC:   // ext2, ext3 and ext4
        case TMPFS_MAGIC:
        case XFS_SUPER_MAGIC:
        case BTRFS_SUPER_MAGIC:
        case F2FS_SUPER_MAGIC:
        case RAMFS_MAGIC:
        case OVERLAYFS_SUPER_MAGIC:
            return true;
        default:
            return false;
    }
}

constexpr std::size_t kMaxDirs = 32;
// Smaller directories are kept only from their second search on: one or two reads of the
// directory cost less than a watch, and a walk through many directories holds no watch for
// them; a directory searched again and again (the same missing file asked for by every
// request) costs a status and an empty read of the reports instead of a whole read.
constexpr std::size_t kDefaultMinKeptEntries = 256;
constexpr std::size_t kSearchedOnce = 64;   // small directories remembered as searched once
constexpr std::uint32_t kWatchMask =
    IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO | IN_DELETE_SELF | IN_ONLYDIR;

// The spellings of one folded name: nearly always one, held without a list of its own (every
// entry a report adds or removes costs one map node and no more).
struct Spellings {
    std::string first;
    std::vector<std::string> more;   // further spellings, in no order
    const std::string& least() const {
        const std::string* best = &first;
        for (const std::string& s : more) {
            if (s < *best) best = &s;
        }
        return *best;
    }
};

struct Dir {
    dev_t dev = 0;
    ino_t ino = 0;
    std::uint64_t used = 0;
    std::unordered_map<std::string, Spellings> names;   // folded name -> its spellings
    // The directory's times at a search that read every report queued after its status was
    // taken, when they were settled by then (see settled): a status showing them again tells
    // that nothing was made, removed or renamed in it since, so no report about it can be
    // waiting. Any report applied to it lets them go.
    bool quiet = false;
    struct timespec quiet_mtime {};
    struct timespec quiet_ctime {};
};

// Whether a directory's change times lie so far before now (taken before its status) that any
// later change gives it other ones: a change stamps the kernel's clock, which is past now by
// then, cut to what the file system keeps (whole seconds on some, two seconds on the oldest). The
// margin is past two seconds and well above any kernel's clock tick. Asking the clock costs no
// system call; reading the reports does.
bool settled(const struct timespec& now, const struct stat& st) {
    constexpr std::int64_t kTickNs = 2050000000;
    const auto ns = [](const struct timespec& t) {
        return static_cast<std::int64_t>(t.tv_sec) * 1000000000 + static_cast<std::int64_t>(t.tv_nsec);
    };
    const std::int64_t at = ns(now) - kTickNs;
    return ns(st.st_mtim) < at && ns(st.st_ctim) < at;
}

bool same_time(const struct timespec& a, const struct timespec& b) {
    return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec;
}

std::atomic<std::size_t> g_min_kept_entries{kDefaultMinKeptEntries};

// The looks this thread holds (LooksHeld): each directory brought up to date since the hold
// began, by the path it was asked under, with the count of the thread's own changes then.
struct HeldLook {
    std::string dir;
    dev_t dev = 0;
    ino_t ino = 0;
    std::uint64_t changes = 0;
};
constexpr std::size_t kHeldLooks = 8;
thread_local int t_looks_depth = 0;
thread_local std::uint64_t t_own_changes = 0;
// Its entries outlive a hold (only the count goes back to 0): the next hold reuses their room.
thread_local std::vector<HeldLook> t_held;
thread_local std::size_t t_held_count = 0;

HeldLook* held_look(const std::string& dir) {
    if (t_looks_depth == 0) return nullptr;
    for (std::size_t i = 0; i < t_held_count; ++i) {
        if (t_held[i].dir == dir) return &t_held[i];
    }
    return nullptr;
}

void remember_look(const std::string& dir, const struct stat& st) {
    if (t_looks_depth == 0) return;
    HeldLook* h = held_look(dir);
    if (h == nullptr) {
        if (t_held_count >= kHeldLooks) return;
        if (t_held.size() <= t_held_count) t_held.emplace_back();
        h = &t_held[t_held_count++];
        h->dir.assign(dir);
    }
    h->dev = st.st_dev;
    h->ino = st.st_ino;
    h->changes = t_own_changes;
}

class Cache {
public:
    // true with *found set when the directory's names are kept; false when it is to be read.
    // *st is the directory's status (st_ino 0 when it could not be had).
    // *exact (when given) tells whether comp itself, byte for byte, is among the names.
    // *no_dir (when given) tells whether the status just asked for showed no directory there.
    bool lookup(const std::string& dir, std::string_view comp, std::string* found, struct stat* st,
                bool* exact = nullptr, bool* no_dir = nullptr) {
        return with_current(dir, st, no_dir, false, [&](Dir& d) {
            found->clear();
            // The folded name in a text whose room is kept: a search makes no text of its own.
            fold_into(&key_, comp.data(), comp.size());
            auto it = d.names.find(key_);
            if (exact != nullptr) *exact = false;
            if (it != d.names.end()) {
                const Spellings& s = it->second;
                *found = s.least();
                if (exact != nullptr) {
                    *exact = s.first == comp || std::find(s.more.begin(), s.more.end(), comp) != s.more.end();
                }
            }
        });
    }

    // true with every name of the directory (each spelling, "." and ".." with them, in no order)
    // appended to *names when they are kept; false when it is to be read.
    // *st as for lookup, but had even while nothing is kept.
    bool list(const std::string& dir, std::vector<std::string>* names, struct stat* st, bool* no_dir = nullptr) {
        return with_current(dir, st, no_dir, true, [names](Dir& d) {
            names->reserve(names->size() + d.names.size());
            for (const auto& [folded, s] : d.names) {
                names->push_back(s.first);
                names->insert(names->end(), s.more.begin(), s.more.end());
            }
        });
    }

    // Starts keeping the names of a directory just read (st: its status before the read).
    void keep(const std::string& dir, const struct stat& st) {
        const Fold& fold = current_fold();
        std::lock_guard<std::mutex> lock(mu_);
        if (!usable(fold)) {
            fd_ = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
            if (fd_ < 0) return;
            gen_ = fork_generation();
            fold_ = fold;
        }
        drain();
        if (fd_ >= 0 && find(st) == nullptr) fill(dir, st);
    }

    // Whether the small directory st was searched before (remembered among the last few);
    // remembers it when not.
    bool searched_before(const struct stat& st) {
        std::lock_guard<std::mutex> lock(mu_);
        for (const auto& [dev, ino] : once_) {
            if (dev == st.st_dev && ino == st.st_ino) return true;
        }
        once_[once_next_++ % kSearchedOnce] = {st.st_dev, st.st_ino};
        return false;
    }

    void drop() {
        std::lock_guard<std::mutex> lock(mu_);
        once_.fill({});
        once_next_ = 0;
        if (fd_ >= 0 && gen_ == fork_generation()) ::close(fd_);
        fd_ = -1;
        dirs_.clear();
        spare_.clear();
    }

    int count() {
        std::lock_guard<std::mutex> lock(mu_);
        return static_cast<int>(dirs_.size());
    }

private:
    // use(kept names of dir), under the lock, when they are kept and every report about them is
    // applied: true; false when dir is to be read. *st is the directory's status (st_ino 0 when
    // it could not be had); *no_dir (when given) tells whether it showed no directory there.
    // always_stat: the status is wanted even while nothing is kept.
    template <class Use>
    bool with_current(const std::string& dir, struct stat* st, bool* no_dir, bool always_stat, Use use) {
        st->st_ino = 0;
        if (!always_stat) {
            // Nothing kept (the common case: only large directories are): no status to ask for.
            std::lock_guard<std::mutex> lock(mu_);
            if (fd_ < 0 || dirs_.empty()) return false;
        }
        // A directory brought up to date in this thread's hold, with no change of the thread's
        // own since, answers from its kept names as they are: no status, no reports.
        if (const HeldLook* held = held_look(dir); held != nullptr && held->changes == t_own_changes) {
            const Fold& fold = current_fold();
            std::lock_guard<std::mutex> lock(mu_);
            struct stat kept {};
            kept.st_dev = held->dev;
            kept.st_ino = held->ino;
            Dir* d = usable(fold) ? find(kept) : nullptr;
            if (d != nullptr) {
                st->st_dev = held->dev;
                st->st_ino = held->ino;
                st->st_mode = S_IFDIR;
                d->used = ++tick_;
                use(*d);
                return true;
            }
        }
        // The identity first, the reports after: a directory removed before this stat has its
        // report queued by now, so a new directory that got the old one's inode number is not
        // taken for it.
        struct timespec now {};
        ::clock_gettime(CLOCK_REALTIME, &now);
        const bool looked = ::stat(dir.c_str(), st) == 0;
        if (!looked || !S_ISDIR(st->st_mode)) {
            if (no_dir != nullptr) *no_dir = looked || errno == ENOENT || errno == ENOTDIR;
            st->st_ino = 0;
            return false;
        }
        const Fold& fold = current_fold();
        std::lock_guard<std::mutex> lock(mu_);
        if (!usable(fold)) return false;
        // A directory that shows the times it had at a search that found it quiet is answered
        // from its names without a read of the reports (those of other directories wait in the
        // queue for the next read). A new directory that got its inode number has later times.
        Dir* d = find(*st);
        if (d == nullptr || !d->quiet || !same_time(st->st_mtim, d->quiet_mtime) ||
            !same_time(st->st_ctim, d->quiet_ctime)) {
            drain();
            if (fd_ < 0) return false;
            d = find(*st);
            if (d == nullptr) return false;
            d->quiet = settled(now, *st);
            d->quiet_mtime = st->st_mtim;
            d->quiet_ctime = st->st_ctim;
        }
        d->used = ++tick_;
        remember_look(dir, *st);
        use(*d);
        return true;
    }

    // Whether the kept names can answer in this process and locale; forgets them when not.
    bool usable(const Fold& fold) {
        if (fd_ >= 0 && gen_ != fork_generation()) {
            // A forked child shares the parent's queue: reading it would take the parent's
            // reports. The child keeps nothing (the descriptor closes on exec).
            fd_ = -1;
            dirs_.clear();
        }
        if (fd_ < 0) return false;
        if (fold != fold_) {   // the locale changed: the kept names were folded otherwise
            forget_all();
            fold_ = fold;
        }
        return true;
    }

    Dir* find(const struct stat& st) {
        for (auto& [wd, kept] : dirs_) {
            if (kept.dev == st.st_dev && kept.ino == st.st_ino) return &kept;
        }
        return nullptr;
    }

    void fold_into(std::string* k, const char* name, std::size_t len) const {
        k->assign(name, len);
        for (char& c : *k) c = static_cast<char>(fold_[static_cast<unsigned char>(c)]);
    }
    // Both fold the name into key_ (under mu_): a report makes no text but the entry it adds. A
    // name new to the directory takes a node a removal left (its texts' room with it), so that
    // files made and removed again and again (marks, staging files) allocate nothing.
    void add(Dir& d, const char* name) {
        fold_into(&key_, name, std::strlen(name));
        auto it = d.names.find(key_);
        if (it == d.names.end()) {
            if (spare_.empty()) {
                d.names.emplace(key_, Spellings{name, {}});
                return;
            }
            auto node = std::move(spare_.back());
            spare_.pop_back();
            node.key().assign(key_);
            node.mapped().first.assign(name);
            node.mapped().more.clear();
            d.names.insert(std::move(node));
            return;
        }
        Spellings& s = it->second;
        if (s.first != name && std::find(s.more.begin(), s.more.end(), name) == s.more.end()) {
            s.more.emplace_back(name);
        }
    }

    void remove(Dir& d, const char* name) {
        fold_into(&key_, name, std::strlen(name));
        auto it = d.names.find(key_);
        if (it == d.names.end()) return;
        Spellings& s = it->second;
        if (s.first == name) {
            if (s.more.empty()) {
                if (spare_.size() < kSpareNames) {
                    spare_.push_back(d.names.extract(it));
                } else {
                    d.names.erase(it);
                }
                return;
            }
            s.first = std::move(s.more.back());
            s.more.pop_back();
        } else {
            s.more.erase(std::remove(s.more.begin(), s.more.end(), name), s.more.end());
        }
    }

    void forget_all() {
        for (const auto& entry : dirs_) ::inotify_rm_watch(fd_, entry.first);
        dirs_.clear();
    }

    // Applies every report queued since the last call. The kernel hands out queued reports for
    // as long as the next one fits: a read that left room for the longest report emptied the
    // queue, and reports queued after it came after the caller's status of the directory (no
    // second read to find the queue empty).
    void drain() {
        char* const buf = reports_;
        constexpr ssize_t kLongestReport = sizeof(struct inotify_event) + NAME_MAX + 1;
        for (;;) {
            const ssize_t n = ::read(fd_, buf, sizeof reports_);
            if (n < 0 && errno == EINTR) continue;
            if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
            if (n <= 0) {   // the queue cannot be read: keep nothing
                ::close(fd_);
                fd_ = -1;
                dirs_.clear();
                return;
            }
            for (const char* p = buf; p < buf + n;) {
                const auto* ev = reinterpret_cast<const struct inotify_event*>(p);
                p += sizeof(struct inotify_event) + ev->len;
                if ((ev->mask & IN_Q_OVERFLOW) != 0) {   // reports were lost
                    forget_all();
                    continue;
                }
                auto it = dirs_.find(ev->wd);
                if (it == dirs_.end()) continue;
                it->second.quiet = false;
                if ((ev->mask & (IN_IGNORED | IN_DELETE_SELF | IN_UNMOUNT)) != 0) {
                    dirs_.erase(it);
                } else if (ev->len != 0 && (ev->mask & (IN_CREATE | IN_MOVED_TO)) != 0) {
                    // A name that the very next report takes away again (a staging file made and
                    // renamed over the file it replaces) needs only that removal: a name added
                    // and removed at once leaves the names as its removal alone does.
                    if (!taken_away_next(ev, p, buf + n)) add(it->second, ev->name);
                } else if (ev->len != 0 && (ev->mask & (IN_DELETE | IN_MOVED_FROM)) != 0) {
                    remove(it->second, ev->name);
                }
            }
            if (n <= static_cast<ssize_t>(sizeof reports_) - kLongestReport) return;
        }
    }

    // Whether the report after ev (at next, before end) removes from the same directory the
    // name ev adds.
    static bool taken_away_next(const struct inotify_event* ev, const char* next, const char* end) {
        if (end - next < static_cast<std::ptrdiff_t>(sizeof(struct inotify_event))) return false;
        const auto* following = reinterpret_cast<const struct inotify_event*>(next);
        return following->wd == ev->wd && (following->mask & (IN_DELETE | IN_MOVED_FROM)) != 0 &&
               following->len == ev->len && std::strcmp(following->name, ev->name) == 0;
    }

    // Watches the directory, then reads it. What changes between the two is both read (or not)
    // and reported; the reports are applied in order, so the kept names end up right either way.
    Dir* fill(const std::string& dir, const struct stat& st) {
        if (!reports_every_change(dir)) return nullptr;
        if (dirs_.size() >= kMaxDirs) {
            auto oldest = std::min_element(dirs_.begin(), dirs_.end(),
                                           [](const auto& a, const auto& b) { return a.second.used < b.second.used; });
            ::inotify_rm_watch(fd_, oldest->first);
            dirs_.erase(oldest);
        }
        const int wd = ::inotify_add_watch(fd_, dir.c_str(), kWatchMask);
        if (wd < 0) return nullptr;   // e.g. the system's limit on watches
        DIR* d = ::opendir(dir.c_str());
        struct stat now {};
        if (d == nullptr || ::fstat(::dirfd(d), &now) != 0 || now.st_dev != st.st_dev || now.st_ino != st.st_ino) {
            // The path names another directory by now: answer from a plain read.
            if (d != nullptr) ::closedir(d);
            if (dirs_.find(wd) == dirs_.end()) ::inotify_rm_watch(fd_, wd);
            return nullptr;
        }
        Dir& kept = dirs_[wd];
        kept = Dir{};
        kept.dev = st.st_dev;
        kept.ino = st.st_ino;
        while (struct dirent* e = ::readdir(d)) add(kept, e->d_name);
        ::closedir(d);
        return &kept;
    }

    std::mutex mu_;
    int fd_ = -1;
    // The fork generation the queue was made in: one made before the last fork belongs to the
    // parent. (Asking the process id costs a system call on every search.)
    std::uint64_t gen_ = 0;
    Fold fold_{};
    std::string key_;   // the folded name of the last search (under mu_)
    // Nodes of names removed from a kept directory, for the next names made (under mu_).
    static constexpr std::size_t kSpareNames = 16;
    std::vector<std::unordered_map<std::string, Spellings>::node_type> spare_;
    // The reports read at once (under mu_): room of the cache's own, not a large buffer made on
    // the stack at every read.
    alignas(struct inotify_event) char reports_[16 * 1024];
    std::unordered_map<int, Dir> dirs_;   // by watch descriptor
    std::uint64_t tick_ = 0;
    std::array<std::pair<dev_t, ino_t>, kSearchedOnce> once_{};
    std::size_t once_next_ = 0;
};

Cache& cache() {
    static Cache* c = new Cache;   // never destroyed: lookups may run while the process exits
    return *c;
}

// dir as the system calls take it ("." for none), NUL-terminated in room the thread keeps.
const std::string& dir_path(std::string_view dir) {
    thread_local std::string path;
    if (dir.empty()) {
        path.assign(".");
    } else {
        path.assign(dir);
    }
    return path;
}

}  // namespace

std::string find_case_insensitive(std::string_view dir_view, std::string_view comp_view, bool* dir_found) {
    // Both as NUL-terminated texts for the system calls, in room the thread keeps: a search
    // allocates nothing but a name it found that is too long to be held in its answer.
    const std::string& path = dir_path(dir_view);
    thread_local std::string comp;
    comp.assign(comp_view);
    std::string found;
    struct stat st {};
    bool no_dir = false;
    if (cache().lookup(path, comp, &found, &st, nullptr, &no_dir)) {
        if (dir_found != nullptr) *dir_found = true;
        return found;
    }
    // The status just asked for showed no directory there: it cannot be read either.
    if (no_dir) {
        if (dir_found != nullptr) *dir_found = false;
        return found;
    }
    std::size_t entries = 0;
    bool opened = false;
    found = scan(path, comp, &entries, &st, &opened);
    if (dir_found != nullptr) *dir_found = opened;
    if (st.st_ino != 0 &&
        (entries >= g_min_kept_entries.load(std::memory_order_relaxed) || cache().searched_before(st))) {
        cache().keep(path, st);
    }
    return found;
}

bool find_kept(std::string_view dir_view, std::string_view comp_view, std::string* found) {
    struct stat st {};
    return cache().lookup(dir_path(dir_view), comp_view, found, &st);
}

bool find_kept_exact(std::string_view dir_view, std::string_view comp_view, std::string* found, bool* exact) {
    struct stat st {};
    return cache().lookup(dir_path(dir_view), comp_view, found, &st, exact);
}

bool folder_missing_kept(std::string_view dir) {
    while (!dir.empty() && dir.back() == '/') dir.remove_suffix(1);
    if (dir.empty()) return false;   // the root, or no folder at all
    const std::size_t slash = dir.rfind('/');
    const std::string_view name = slash == std::string_view::npos ? dir : dir.substr(slash + 1);
    if (name == "." || name == "..") return false;
    const std::string_view above = slash == std::string_view::npos ? std::string_view() : dir.substr(0, slash + 1);
    thread_local std::string found;
    struct stat st {};
    return cache().lookup(dir_path(above), name, &found, &st) && found.empty();
}

bool list_kept(std::string_view dir_view, std::vector<std::string>* names, bool* no_dir) {
    const std::string& path = dir_path(dir_view);
    struct stat st {};
    if (no_dir != nullptr) *no_dir = false;
    if (cache().list(path, names, &st, no_dir)) return true;
    // A directory listed before (among the last few searched) is kept from now on, as one
    // searched again: the listing the caller would make is the one that fills the kept names.
    if (st.st_ino == 0 || !cache().searched_before(st)) return false;
    cache().keep(path, st);
    return cache().list(path, names, &st);
}

LooksHeld::LooksHeld() { ++t_looks_depth; }
LooksHeld::~LooksHeld() {
    if (--t_looks_depth == 0) t_held_count = 0;
}

void note_own_change() { ++t_own_changes; }

std::uint64_t own_changes() { return t_own_changes; }

std::size_t set_min_kept_entries(std::size_t entries) { return g_min_kept_entries.exchange(entries); }

void drop_dir_cache() { cache().drop(); }

int kept_dir_count() { return cache().count(); }

}  // namespace plat::detail
