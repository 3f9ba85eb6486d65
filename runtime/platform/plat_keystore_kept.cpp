// What this process keeps of the keys it read: the spellings from the heads of values files and
// the whole reads shared between handles, each with its file held open. The values file itself is
// in plat_keystore_file.cpp; a key's lock and the changes under it in plat_keystore_lock.cpp.
#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>
#include <mutex>
#include <new>
#include <optional>
#include <set>
#include <unordered_map>
#include <utility>
#include <vector>

#include "runtime/core/os_diag.h"
#include "runtime/platform/plat_error.h"
#include "runtime/platform/plat_keystore_internal.h"
#include "runtime/platform/plat_proc.h"
#include "runtime/platform/plat_state.h"
#include "runtime/platform/plat_thread.h"

namespace plat::keystore {

// The spellings this process read from the heads of values files, by key directory. A
// spelling is written only when a values file is made whole (a new file renamed over the old
// one); appends never touch it. While the key's values file is still the file read, unchanged
// since (same size and times: a file written over in place, as damage may be, is read again),
// its spelling is the one read, and one lstat answers instead of reading the head again. Each
// entry keeps its file open, so that no new file can take its identity.
bool same_file_state(const struct stat& a, const struct stat& b) {
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino && a.st_size == b.st_size &&
           a.st_mtim.tv_sec == b.st_mtim.tv_sec && a.st_mtim.tv_nsec == b.st_mtim.tv_nsec &&
           a.st_ctim.tv_sec == b.st_ctim.tv_sec && a.st_ctim.tv_nsec == b.st_ctim.tv_nsec;
}
constexpr std::size_t kMaxSpellingsWanted = 64;
std::mutex g_spell_lock;
// By key directory. Never destroyed, as the snapshots below.
std::unordered_map<std::string, KnownSpelling>& g_spellings = *new std::unordered_map<std::string, KnownSpelling>();

std::size_t max_spellings() {
    static const std::size_t limit = [] {
        struct rlimit rl {};
        if (::getrlimit(RLIMIT_NOFILE, &rl) != 0 || rl.rlim_cur == RLIM_INFINITY) return kMaxSpellingsWanted;
        return std::clamp<std::size_t>(static_cast<std::size_t>(rl.rlim_cur) / 16, 1, kMaxSpellingsWanted);
    }();
    return limit;
}

void forget_spelling(const std::string& dir) {
    std::lock_guard<std::mutex> lock(g_spell_lock);
    auto it = g_spellings.find(dir);
    if (it == g_spellings.end()) return;
    ::close(it->second.fd);
    g_spellings.erase(it);
}

// Takes fd (the values file of dir, whose head gave spelling) into the kept spellings.
void keep_spelling(const std::string& dir, int fd, const struct stat& st, const std::string& spelling) {
    std::lock_guard<std::mutex> lock(g_spell_lock);
    auto it = g_spellings.find(dir);
    if (it != g_spellings.end()) {
        ::close(it->second.fd);
        g_spellings.erase(it);
    }
    if (g_spellings.size() >= max_spellings()) {
        ::close(g_spellings.begin()->second.fd);
        g_spellings.erase(g_spellings.begin());
    }
    g_spellings.emplace(dir, KnownSpelling{fd, st, spelling});
}

// The key's spelling from the head of its values file (open in fd, size bytes long), without
// reading its values. false when there is no such head yet (a half-made key) or it is damaged
// (*damaged set, and reported when report is set): a length past the end of the file is never
// believed.
bool spelling_from_head(int fd, std::size_t size, const char* file, std::string* out, bool* damaged,
                        bool report) {
    char head[512];
    const ssize_t n = ::pread(fd, head, sizeof head, 0);
    if (n <= 0) return false;
    const std::string_view text(head, static_cast<std::size_t>(n));
    // Past the first line ("QRNKEY 1", or the head line of the current layout).
    const std::size_t first = text.find('\n');
    const std::size_t magic = text.compare(0, 7, "QRNKEY ") == 0 && first != std::string_view::npos ? first + 1 : 0;
    const std::size_t nl = magic == 0 ? std::string_view::npos : text.find('\n', magic);
    std::size_t len = 0;
    if (nl == std::string_view::npos || text.compare(magic, 5, "name ") != 0 ||
        !parse_size(text.substr(magic + 5, nl - magic - 5), &len)) {
        return false;
    }
    if (len >= size || size - nl - 1 < len) {
        if (report) report_damage(file, "the key name's length runs past the end of the file");
        if (damaged != nullptr) *damaged = true;
        return false;
    }
    if (nl + 1 + len <= text.size()) {
        out->assign(text.substr(nl + 1, len));
        return true;
    }
    std::string name(len, '\0');
    if (::pread(fd, name.data(), len, static_cast<off_t>(nl + 1)) != static_cast<ssize_t>(len)) return false;
    *out = std::move(name);
    return true;
}

// The spelling from the read of the key in dir that this process kept, while that read is of the
// file as now shows it (defined with the kept reads below).
bool kept_read_spelling(const std::string& dir, const struct stat& now, std::string* out);

// The spelling of the key in dir when this process read it from the values file that is still
// the key's; false (no system call) when none was kept. A directory whose values file is there
// is a key directory, as is_dir and the head would have shown. A file changed since it was read
// (appended to, or written over in place, as damage may be) has its head read again through the
// file kept open, unless the read kept of the whole key is of the file as it is now.
bool known_spelling(const Place& place, std::string* out) {
    const std::string& dir = *place.dir;
    {
        std::lock_guard<std::mutex> lock(g_spell_lock);
        if (g_spellings.find(dir) == g_spellings.end()) return false;
    }
    const FilePath file = place.file(kValuesFile);
    struct stat now {};
    const bool seen = ::fstatat(place.fd, file.c_str(), &now, AT_SYMLINK_NOFOLLOW) == 0;
    std::lock_guard<std::mutex> lock(g_spell_lock);
    auto it = g_spellings.find(dir);
    if (it == g_spellings.end()) return false;
    KnownSpelling& known = it->second;
    bool same = seen && S_ISREG(now.st_mode) && now.st_dev == known.seen.st_dev && now.st_ino == known.seen.st_ino;
    if (same && !same_file_state(now, known.seen)) {
        std::string spelling;
        // A file moved on by this process's own writes (a stamp or a value appended keeps the
        // name) is most often the file of the read kept of the key, whose spelling needs no read
        // of the head. Else the head is read again; not reported here: it is read again from the
        // path, which reports it.
        same = kept_read_spelling(dir, now, &spelling) ||
               spelling_from_head(known.fd, static_cast<std::size_t>(now.st_size), nullptr, &spelling, nullptr, false);
        if (same) {
            known.spelling = std::move(spelling);
            known.seen = now;
        }
    }
    if (!same) {
        ::close(known.fd);
        g_spellings.erase(it);
        return false;
    }
    *out = known.spelling;
    return true;
}

// The spelling of a key from the head of its values file (see spelling_from_head).
bool read_spelling(const Place& place, std::string* out, bool* damaged) {
    if (damaged != nullptr) *damaged = false;
    int fd = ::openat(place.fd, place.file(kValuesFile).c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return false;
    struct stat st {};
    const bool ok = ::fstat(fd, &st) == 0 &&
                    spelling_from_head(fd, static_cast<std::size_t>(st.st_size),
                                       FilePath(*place.dir, kValuesFile).c_str(), out, damaged, true);
    if (ok) {
        keep_spelling(*place.dir, fd, st, *out);
    } else {
        ::close(fd);
    }
    return ok;
}




// Enough for an instance's whole tree of tables, so that a pass over all of them (the mirror's)
// finds every unchanged key as the last pass read it; the least recently used goes first.
// Each kept read holds its file open: at most a quarter of the process's descriptors go to them.
constexpr std::size_t kMaxSnapshotsWanted = 256;
std::size_t max_snapshots() {
    static const std::size_t limit = [] {
        struct rlimit rl {};
        if (::getrlimit(RLIMIT_NOFILE, &rl) != 0 || rl.rlim_cur == RLIM_INFINITY) return kMaxSnapshotsWanted;
        return std::clamp<std::size_t>(static_cast<std::size_t>(rl.rlim_cur) / 4, 1, kMaxSnapshotsWanted);
    }();
    return limit;
}
std::mutex g_snap_lock;
// By key directory. Never destroyed: a detached thread may still open a key while the process exits.
std::unordered_map<std::string, SnapEntry>& g_snaps = *new std::unordered_map<std::string, SnapEntry>();
std::uint64_t g_snap_clock = 0;
std::size_t g_snap_bytes = 0;

std::size_t g_snap_locks = 0;   // kept reads that hold a lock file as well

// Entries taken out of the kept ones, with their folder's path, for the next read kept: a change
// of a key takes its read out and keeps the read after it, and the entry and the path's room are
// used again instead of made anew. Under g_snap_lock; never destroyed, as g_snaps.
using SnapNode = std::unordered_map<std::string, SnapEntry>::node_type;
constexpr std::size_t kSpareSnapNodes = 8;
std::vector<SnapNode>& g_spare_snap_nodes = *new std::vector<SnapNode>();

// Under g_snap_lock: the entry out of the kept ones, its read handed back.
std::shared_ptr<Snapshot> take_entry(std::unordered_map<std::string, SnapEntry>::iterator it) {
    std::shared_ptr<Snapshot> taken = std::move(it->second.snap);
    g_snap_bytes -= taken->kf->committed;
    if (taken->lock_fd >= 0) --g_snap_locks;
    SnapNode node = g_snaps.extract(it);
    if (g_spare_snap_nodes.capacity() == 0) g_spare_snap_nodes.reserve(kSpareSnapNodes);
    if (g_spare_snap_nodes.size() < kSpareSnapNodes) g_spare_snap_nodes.push_back(std::move(node));
    return taken;
}

// Under g_snap_lock.
void drop_snapshot(std::unordered_map<std::string, SnapEntry>::iterator it) { take_entry(it); }

std::shared_ptr<Snapshot> find_snapshot(const std::string& dir, const struct stat& now) {
    std::lock_guard<std::mutex> lock(g_snap_lock);
    auto it = g_snaps.find(dir);
    if (it == g_snaps.end()) return nullptr;
    const Snapshot& s = *it->second.snap;
    if (s.dev != now.st_dev || s.ino != now.st_ino || s.kf->committed != static_cast<std::size_t>(now.st_size)) {
        drop_snapshot(it);
        return nullptr;
    }
    it->second.used = ++g_snap_clock;
    return it->second.snap;
}

// Whether the read kept of the key in dir could be taken out of the shared ones for a change of
// the key (see take_writable_snapshot): its file is open for writing and nothing else holds it.
bool writable_snapshot_kept(const std::string& dir) {
    std::lock_guard<std::mutex> lock(g_snap_lock);
    auto it = g_snaps.find(dir);
    if (it == g_snaps.end()) return false;
    const std::shared_ptr<Snapshot>& s = it->second.snap;
    return s->writable && s.use_count() == 1 && s->kf.use_count() == 1;
}

// The read kept of the key in dir taken out of the shared ones, for a change of the key under its
// lock (see touch_locked): only while its file is open for writing, nothing else holds the read,
// and the file at the key's path, as now shows it, is the file read up to its commit.
std::shared_ptr<Snapshot> take_writable_snapshot(const std::string& dir, const struct stat& now) {
    std::lock_guard<std::mutex> lock(g_snap_lock);
    auto it = g_snaps.find(dir);
    if (it == g_snaps.end()) return nullptr;
    const std::shared_ptr<Snapshot>& s = it->second.snap;
    if (!s->writable || s.use_count() != 1 || s->kf.use_count() != 1) return nullptr;
    if (s->dev != now.st_dev || s->ino != now.st_ino || s->kf->committed != static_cast<std::size_t>(now.st_size)) {
        drop_snapshot(it);
        return nullptr;
    }
    return take_entry(it);
}

// The read kept of the key in dir with the lock file of the handle that wrote it last, taken out
// of the shared ones for a change of the key (see modify): only while nothing else holds the read
// and the lock file was opened in this process (not before a fork). The caller checks, under
// that lock, that the file is still the key's as written.
std::shared_ptr<Snapshot> take_locked_snapshot(const std::string& dir) {
    std::lock_guard<std::mutex> lock(g_snap_lock);
    auto it = g_snaps.find(dir);
    if (it == g_snaps.end()) return nullptr;
    const std::shared_ptr<Snapshot>& s = it->second.snap;
    if (!s->writable || s->lock_fd < 0 || s.use_count() != 1 || s->kf.use_count() != 1) return nullptr;
    if (s->lock_generation != fork_generation()) return nullptr;
    return take_entry(it);
}

// The order of a key's subkeys as listed: without regard to case first, then as spelt; each pair
// compared in place, with no folded copy of either name.
bool subkey_before(const std::string& a, const std::string& b) {
    const auto fold = [](char c) {
        const auto u = static_cast<unsigned char>(c);
        return u >= 'A' && u <= 'Z' ? static_cast<unsigned char>(u - 'A' + 'a') : u;
    };
    const std::size_t n = std::min(a.size(), b.size());
    for (std::size_t i = 0; i < n; ++i) {
        if (fold(a[i]) != fold(b[i])) return fold(a[i]) < fold(b[i]);
    }
    return a.size() != b.size() ? a.size() < b.size() : a < b;
}

// Whether the list of subkey spellings names name (without regard to case).
bool lists(const std::vector<std::string>& subkeys, std::string_view name) {
    for (const std::string& s : subkeys) {
        if (iequal(s, name)) return true;
    }
    return false;
}

// Whether the read kept of the key in dir could be taken with its lock file (see
// take_locked_snapshot), and lists no subkeys or lists subkeys without child among them: the look
// for the subkey child then goes by its own path whether the read is taken or not, or, once the
// read is taken, needs no look at all.
bool locked_snapshot_kept(const std::string& dir, std::string_view child) {
    std::lock_guard<std::mutex> lock(g_snap_lock);
    auto it = g_snaps.find(dir);
    if (it == g_snaps.end()) return false;
    const std::shared_ptr<Snapshot>& s = it->second.snap;
    return s->writable && s->lock_fd >= 0 && s.use_count() == 1 && s->kf.use_count() == 1 &&
           s->lock_generation == fork_generation() && (!s->has_subkeys || !lists(s->subkeys, child));
}

// Whether this process keeps the spelling or a read of the key in dir (most likely there, then).
bool kept_anything_of(const std::string& dir) {
    {
        std::lock_guard<std::mutex> lock(g_spell_lock);
        if (g_spellings.find(dir) != g_spellings.end()) return true;
    }
    std::lock_guard<std::mutex> lock(g_snap_lock);
    return g_snaps.find(dir) != g_snaps.end();
}

// A key deleted or moved: the read kept of it goes now, with the file it holds open, instead of
// when a later look finds it stale or newer reads push it out.
void forget_snapshot(const std::string& dir) {
    std::lock_guard<std::mutex> lock(g_snap_lock);
    auto it = g_snaps.find(dir);
    if (it != g_snaps.end()) drop_snapshot(it);
}

void keep_snapshot(const std::string& dir, std::shared_ptr<Snapshot> snap) {
    const std::size_t bytes = snap->kf->committed;
    std::lock_guard<std::mutex> lock(g_snap_lock);
    auto it = g_snaps.find(dir);
    if (it != g_snaps.end()) drop_snapshot(it);
    if (bytes > kMaxSnapshotBytes / 4) return;   // a huge key is not kept for others
    // A kept lock file counts as a kept read: each holds a descriptor.
    const std::size_t locks = snap->lock_fd >= 0 ? 1 : 0;
    while (!g_snaps.empty() && (g_snaps.size() + 1 + g_snap_locks + locks > max_snapshots() ||
                                g_snap_bytes + bytes > kMaxSnapshotBytes)) {
        auto oldest = g_snaps.begin();
        for (auto e = g_snaps.begin(); e != g_snaps.end(); ++e) {
            if (e->second.used < oldest->second.used) oldest = e;
        }
        drop_snapshot(oldest);
    }
    g_snap_bytes += bytes;
    g_snap_locks += locks;
    if (g_spare_snap_nodes.empty()) {
        g_snaps.emplace(dir, SnapEntry{std::move(snap), ++g_snap_clock});
        return;
    }
    SnapNode node = std::move(g_spare_snap_nodes.back());
    g_spare_snap_nodes.pop_back();
    node.key().assign(dir);
    node.mapped() = SnapEntry{std::move(snap), ++g_snap_clock};
    g_snaps.insert(std::move(node));
}

// Under g_spell_lock (g_snap_lock is never held while that one is taken).
bool kept_read_spelling(const std::string& dir, const struct stat& now, std::string* out) {
    std::lock_guard<std::mutex> lock(g_snap_lock);
    auto it = g_snaps.find(dir);
    if (it == g_snaps.end()) return false;
    const Snapshot& s = *it->second.snap;
    if (s.dev != now.st_dev || s.ino != now.st_ino || s.kf->committed != static_cast<std::size_t>(now.st_size)) {
        return false;
    }
    *out = s.kf->spelling;
    return true;
}

// The spelling of the key at place from the read of it this process kept (see find_snapshot), while
// its values file is still the file read: one look, without a read of the file's head.
bool snapshot_spelling(const Place& place, std::string* out) {
    {
        std::lock_guard<std::mutex> lock(g_snap_lock);
        if (g_snaps.find(*place.dir) == g_snaps.end()) return false;
    }
    struct stat now {};
    if (::fstatat(place.fd, place.file(kValuesFile).c_str(), &now, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(now.st_mode)) {
        return false;
    }
    std::shared_ptr<Snapshot> snap = find_snapshot(*place.dir, now);
    if (snap == nullptr) return false;
    *out = snap->kf->spelling;
    return true;
}

// The spelling of the subkey name of the key in dir, from the subkey names a handle of this
// process listed, while the key's values file is unchanged since (every subkey made, deleted
// or renamed writes it).
bool known_subkey(const Place& place, std::string_view name, std::string* spelling) {
    const std::string& dir = *place.dir;
    {
        std::lock_guard<std::mutex> lock(g_snap_lock);
        auto it = g_snaps.find(dir);
        if (it == g_snaps.end() || !it->second.snap->has_subkeys) return false;
    }
    struct stat now {};
    if (::fstatat(place.fd, place.file(kValuesFile).c_str(), &now, 0) != 0) return false;
    std::shared_ptr<Snapshot> snap = find_snapshot(dir, now);
    if (snap == nullptr) return false;
    std::lock_guard<std::mutex> lock(g_snap_lock);
    if (!snap->has_subkeys) return false;
    for (const std::string& s : snap->subkeys) {
        if (iequal(s, name)) {
            *spelling = s;
            return true;
        }
    }
    return false;
}

}  // namespace plat::keystore
