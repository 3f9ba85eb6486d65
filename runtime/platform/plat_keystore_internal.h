// What the parts of the key store share: the layout of a key's folder and values file, the
// reads kept, the lock, the handle. Not for callers of the store (see plat_keystore.h). The
// parts: plat_keystore.cpp (a handle's reads and changes, deletes, the calls),
// plat_keystore_open.cpp (the walk that opens a key), plat_keystore_names.cpp (names and
// paths), plat_keystore_file.cpp (the values file), plat_keystore_hive.cpp (state root, hives,
// test settings), plat_keystore_kept.cpp (spellings and reads kept), plat_keystore_lock.cpp (a
// key's lock and the changes made under it).
#pragma once

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <algorithm>
#include <memory>
#include <mutex>
#include <new>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "runtime/platform/plat_clock.h"
#include "runtime/platform/plat_error.h"
#include "runtime/platform/plat_keystore.h"

namespace plat::keystore {

inline constexpr const char* kValuesFile = ".values";
inline constexpr const char* kLockFile = ".lock";
inline constexpr const char* kMagic = "QRNKEY 1\n";   // the first layout, without a head line
inline constexpr std::size_t kMaxDirName = 200;

inline constexpr std::size_t kHeadSize = 52;   // "QRNKEY 2 " 16 hex, ' ', 16 hex, ' ', 8 hex, '\n'
inline constexpr std::size_t kImageRoom = 4096;   // the most of a file kept as its image (KeyFile::image)

// The same path, for a system call: put together on the stack (on the heap only when long).
// An empty dir gives the file's name alone (a path relative to an open folder).
class FilePath {
public:
    FilePath(std::string_view dir, std::string_view file) {
        const std::size_t sep = dir.empty() ? 0 : 1;
        const std::size_t n = dir.size() + sep + file.size();
        char* out = buf_;
        if (n >= sizeof buf_) {
            long_.resize(n);
            out = long_.data();
        }
        if (sep != 0) {
            std::memcpy(out, dir.data(), dir.size());
            out[dir.size()] = '/';
        }
        if (!file.empty()) std::memcpy(out + dir.size() + sep, file.data(), file.size());
        if (out == buf_) buf_[n] = '\0';
        path_ = out;
    }
    FilePath(const FilePath&) = delete;
    FilePath& operator=(const FilePath&) = delete;
    const char* c_str() const { return path_; }

private:
    char buf_[512];
    std::string long_;
    const char* path_ = nullptr;
};

// A key's folder as the system calls reach it: by the path rel below the open folder fd (rel
// empty: fd is the key's folder itself), or, with fd AT_FDCWD, by its whole path. Working below
// a folder opened once spares the kernel a walk of the whole path from the root at each call.
// dir is always the folder's whole path: what this process keeps of a key is kept under it, and
// reports name it.
struct Place {
    int fd = AT_FDCWD;
    std::string_view rel;
    const std::string* dir = nullptr;
    Place(const std::string& whole) : rel(whole), dir(&whole) {}   // NOLINT: a whole path is a place
    Place(int at, std::string_view below, const std::string& whole) : fd(at), rel(below), dir(&whole) {}
    // The path of a file in the folder, relative to fd.
    FilePath file(std::string_view name) const { return FilePath(rel, name); }
};

// The key store's calls are C-style: no exception may leave them. Memory running out gives 8,
// anything else thrown (a length no file can hold) 13.
template <class Fn>
std::uint32_t no_throw(Fn&& fn) noexcept {
    try {
        return fn();
    } catch (const std::bad_alloc&) {
        return kErrNotEnoughMemory;
    } catch (...) {
        return kErrInvalidData;
    }
}

struct Value {
    std::string name;
    std::uint32_t type = kRegSz;
    std::string data;
};

// Names and paths (plat_keystore_names.cpp).
std::string in_dir(std::string_view dir, std::string_view file);
std::size_t digits(std::size_t n);
std::size_t value_bytes(const Value& v);
std::uint64_t name_hash(std::string_view name);
std::string lower(std::string_view s);
bool iequal(std::string_view a, std::string_view b);
std::string dir_name(std::string_view name);
void append_dir_name(std::string* out, std::string_view name);
std::vector<std::string> split_path(std::string_view path);
bool next_component(std::string_view path, std::size_t* pos, std::string_view* out);
const char* hive_dir_name(Hive hive);
const char* type_tag(std::uint32_t type);
bool tag_type(std::string_view tag, std::uint32_t* type);

struct KeyFile {
    std::string spelling;
    TimeMs stamp;
    std::vector<Value> values;
    std::unordered_multimap<std::uint64_t, std::size_t> index;   // name hash -> place in values
    std::size_t live = 0;        // bytes of the values as a rewrite would write them
    std::size_t committed = 0;   // the file's committed length: records past it are not part of the key
    bool rewrite = false;        // the next write rewrites the file (old layout, or bytes past the commit)
    bool indexed = false;        // index is built (only a key of many values being changed builds it)
    // The file's bytes up to its commit, when this process wrote or read them whole and they fit
    // one page (else empty): a change then writes its record and the moved head line at once.
    std::string image;

    // The index entry of the name, or index.end().
    std::unordered_multimap<std::uint64_t, std::size_t>::iterator slot(std::string_view name) {
        auto [it, end] = index.equal_range(name_hash(name));
        for (; it != end; ++it) {
            if (iequal(values[it->second].name, name)) return it;
        }
        return index.end();
    }
    const Value* find(std::string_view name) const {
        if (indexed) {
            auto [it, end] = index.equal_range(name_hash(name));
            for (; it != end; ++it) {
                if (iequal(values[it->second].name, name)) return &values[it->second];
            }
            return nullptr;
        }
        for (const Value& v : values) {
            if (iequal(v.name, name)) return &v;
        }
        return nullptr;
    }
    void build_index() {
        if (indexed) return;
        index.clear();
        index.reserve(values.size());
        for (std::size_t i = 0; i < values.size(); ++i) index.emplace(name_hash(values[i].name), i);
        indexed = true;
    }
    // A value of a rewritten file's own list: names there are unique.
    void add_listed(Value v) {
        live += value_bytes(v);
        if (indexed) index.emplace(name_hash(v.name), values.size());
        values.push_back(std::move(v));
    }
    // A key of a few values is searched in order: its index would cost more to build than the
    // searches it spares.
    static constexpr std::size_t kIndexFrom = 16;
    void set(std::string_view name, std::uint32_t type, std::string data) {
        Value* found = nullptr;
        if (!indexed && values.size() < kIndexFrom) {
            for (Value& v : values) {
                if (iequal(v.name, name)) {
                    found = &v;
                    break;
                }
            }
        } else {
            build_index();
            if (auto it = slot(name); it != index.end()) found = &values[it->second];
        }
        if (found != nullptr) {
            live -= value_bytes(*found);
            found->type = type;
            found->data = std::move(data);
            live += value_bytes(*found);
            return;
        }
        if (indexed) index.emplace(name_hash(name), values.size());
        values.push_back(Value{std::string(name), type, std::move(data)});
        live += value_bytes(values.back());
    }
    bool erase(std::string_view name) {
        if (!indexed) {
            // The search costs what the erase costs: no index is built for it.
            for (auto v = values.begin(); v != values.end(); ++v) {
                if (!iequal(v->name, name)) continue;
                live -= value_bytes(*v);
                values.erase(v);
                return true;
            }
            return false;
        }
        auto it = slot(name);
        if (it == index.end()) return false;
        const std::size_t at = it->second;
        live -= value_bytes(values[at]);
        values.erase(values.begin() + static_cast<std::ptrdiff_t>(at));
        index.erase(it);
        for (auto& [h, i] : index) {
            if (i > at) --i;
        }
        return true;
    }
};

// Calls fn(name, d_type) for each entry of the folder open in fd but "." and "..", until fn
// returns false; read from its start with a buffer on the stack (a directory stream allocates
// 32 KB for each listing). A read that fails ends the listing, as the end of a directory stream
// would. fd stays open.
template <class Fn>
void each_entry_of(int fd, Fn&& fn) {
    alignas(8) char buf[4096];
    for (bool more = true; more;) {
        const long n = ::syscall(SYS_getdents64, fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        for (long at = 0; at < n && more;) {
            const auto* e = reinterpret_cast<const struct dirent64*>(buf + at);
            at += e->d_reclen;
            if (e->d_name[0] == '.' && (e->d_name[1] == '\0' || (e->d_name[1] == '.' && e->d_name[2] == '\0'))) continue;
            more = fn(static_cast<const char*>(e->d_name), e->d_type);
        }
    }
}

// The values file (plat_keystore_file.cpp).
void report_damage(const std::string& file, const char* what);
void append_value(std::string* out, std::string_view name, std::uint32_t type, std::string_view data);
void append_value(std::string* out, const Value& v);
void append_stamp(std::string* out, TimeMs stamp);
bool parse_size(std::string_view text, std::size_t* out);
std::uint32_t load_file(const Place& dir, KeyFile* kf, int* keep_fd = nullptr, bool writable = false,
                        struct stat* ident = nullptr);
std::uint32_t load_open_file(const std::string& dir, int fd, KeyFile* kf, int* keep_fd, struct stat* ident);
extern std::atomic<std::uint64_t> g_files_taken;
void file_taken();
std::uint32_t store_file(const Place& dir, const KeyFile& kf, int* keep_fd = nullptr, struct stat* ident = nullptr,
                         bool only_new = false, int current_fd = -1);
void retire_values_file(const Place& dir, int fd = -1);
std::uint32_t commit_change(const Place& dir, int fd, KeyFile* kf, std::string_view record, bool* replaced,
                            char* head_page = nullptr);
bool remove_tmp_key(int at, const std::string& folder);
std::uint32_t make_key_whole(const Place& below, const KeyFile& kf, std::string_view chain, bool hold, int* values_fd,
                             struct stat* ident, int* lock_fd, int* top_fd = nullptr,
                             struct stat* top_ident = nullptr, std::string* image = nullptr);
bool is_dir(const Place& place);

// The key's lock (an exclusive flock on its lock file), held for one read-modify-write.
class KeyLock {
public:
    explicit KeyLock(const Place& dir) {
        fd_ = ::openat(dir.fd, dir.file(kLockFile).c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (fd_ < 0) {
            err_ = error_from_errno(errno);
            return;
        }
        if (!lock_exclusive(fd_)) {
            err_ = error_from_errno(errno);
            ::close(fd_);
            fd_ = -1;
        }
    }
    ~KeyLock() {
        if (fd_ >= 0) ::close(fd_);
    }
    KeyLock(const KeyLock&) = delete;
    KeyLock& operator=(const KeyLock&) = delete;
    std::uint32_t error() const { return err_; }
    // Lets the lock go and hands its file over, open, to the caller (-1 when it was not taken).
    int keep() {
        const int fd = keep_locked();
        if (fd >= 0) ::flock(fd, LOCK_UN);
        return fd;
    }
    // Hands the lock file over to the caller with the lock still held (-1 when it was not taken).
    int keep_locked() {
        const int fd = fd_;
        fd_ = -1;
        return fd;
    }
    static bool lock_exclusive(int fd) {
        while (::flock(fd, LOCK_EX) != 0) {
            if (errno != EINTR) return false;
        }
        return true;
    }

private:
    int fd_ = -1;
    std::uint32_t err_ = kErrSuccess;
};

// A folder held open for the calls made below it (fd -1: not open).
struct OpenFolder {
    int fd = -1;
    OpenFolder() = default;
    OpenFolder(const OpenFolder&) = delete;
    OpenFolder& operator=(const OpenFolder&) = delete;
    ~OpenFolder() {
        if (fd >= 0) ::close(fd);
    }
    // Opens path (below the folder base) in place of the folder held; a failure leaves none open.
    void open(int base, const char* path) {
        const int next = ::openat(base, path, O_PATH | O_DIRECTORY | O_CLOEXEC);
        if (fd >= 0) ::close(fd);
        fd = next;
    }
};

// A hive's folder, held open while its state root is the one in use: the calls of a walk or a
// key's handle name their files below it, so that the kernel does not walk the state root's
// long path at each of them. Handed out shared: a state root given up (tests change it) closes
// its folders once no call still works below them.
using HiveFolder = OpenFolder;
using HiveFolderRef = std::shared_ptr<const HiveFolder>;

// The state root, the hives' folders and the test settings (plat_keystore_hive.cpp).
extern std::mutex g_hook_lock;
extern std::set<std::string>& g_denied;
extern bool g_fail_rename;
extern std::uint32_t g_fail_rename_code;
extern std::atomic<std::uint64_t> g_settings_generation;
std::string hook_key(Hive hive, const std::vector<std::string>& comps);
bool denied(Hive hive, const std::vector<std::string>& comps);
extern std::mutex g_root_lock;
extern std::string& g_root_env;
extern std::string& g_root_dir;
// Closes the hive folders and forgets the root they were made under (the test reset).
void forget_hive_folders();
std::string hive_root(Hive hive, std::size_t extra = 0, HiveFolderRef* folder = nullptr);
void hive_root_into(std::string* out, Hive hive, std::size_t extra = 0);
HiveFolderRef hive_folder_of(Hive hive, std::string_view root, bool held_only = false);

// A spelling read from the head of a values file, with the file kept open (see plat_keystore_kept.cpp).
struct KnownSpelling {
    int fd = -1;
    struct stat seen {};
    std::string spelling;
};

// The keys this process read last, shared between its handles: a handle opened on a key that
// another handle has just read takes the values and subkeys it read (after one stat shows the
// values file is still the one read, up to the same commit) instead of reading them again.
// Every change of a key's values or of its direct subkeys writes its values file, so an
// unchanged file means an unchanged key. Each entry keeps the file open, so its identity holds.
struct Snapshot {
    int fd = -1;
    bool writable = false;   // fd is open for writing (a change of the key may go through it)
    dev_t dev = 0;
    ino_t ino = 0;
    std::shared_ptr<KeyFile> kf;   // never changed once kept here
    bool has_subkeys = false;
    std::vector<std::string> subkeys;
    // The key's lock file, open and unlocked, as the handle that wrote the key last kept it (see
    // modify): the next handle to change the key takes both files and writes as that one would.
    int lock_fd = -1;
    std::uint64_t lock_generation = 0;   // fork_generation() when lock_fd was opened
    ~Snapshot() {
        if (fd >= 0) ::close(fd);
        if (lock_fd >= 0) ::close(lock_fd);
    }
};

inline constexpr std::size_t kMaxSnapshotBytes = std::size_t{8} << 20;   // of the values files kept
struct SnapEntry {
    std::shared_ptr<Snapshot> snap;
    std::uint64_t used = 0;   // g_snap_clock at the last use
};

// The spellings and reads this process keeps (plat_keystore_kept.cpp).
extern std::mutex g_spell_lock;
extern std::unordered_map<std::string, KnownSpelling>& g_spellings;
void forget_spelling(const std::string& dir);
bool known_spelling(const Place& place, std::string* out);
bool read_spelling(const Place& place, std::string* out, bool* damaged = nullptr);
extern std::mutex g_snap_lock;
extern std::unordered_map<std::string, SnapEntry>& g_snaps;
void drop_snapshot(std::unordered_map<std::string, SnapEntry>::iterator it);
std::shared_ptr<Snapshot> find_snapshot(const std::string& dir, const struct stat& now);
bool writable_snapshot_kept(const std::string& dir);
std::shared_ptr<Snapshot> take_writable_snapshot(const std::string& dir, const struct stat& now);
std::shared_ptr<Snapshot> take_locked_snapshot(const std::string& dir);
bool subkey_before(const std::string& a, const std::string& b);
bool lists(const std::vector<std::string>& subkeys, std::string_view name);
bool locked_snapshot_kept(const std::string& dir, std::string_view child);
bool kept_anything_of(const std::string& dir);
void forget_snapshot(const std::string& dir);
void keep_snapshot(const std::string& dir, std::shared_ptr<Snapshot> snap);
bool snapshot_spelling(const Place& place, std::string* out);
bool known_subkey(const Place& place, std::string_view name, std::string* spelling);

// A key's values file as this process wrote it, open read-write (fd), with what it holds (kf) and
// its identity: handed to touch_locked by a caller that has held the key's lock since the write,
// so that no other writer can have changed it.
struct HeldValues {
    int fd = -1;
    struct stat ident {};
    KeyFile kf;
    // The key's subkeys as listed with the read the file came from (see Snapshot), when listed:
    // under the key's lock, with the file still as read, they are the key's subkeys now.
    bool listed = false;
    std::vector<std::string> subkeys;
};

// A change of a key's subkeys made under its lock, for the list of them kept with its read: the
// subkey of this spelling made, or the subkey of this name deleted.
struct SubkeyChange {
    enum Kind { kNone, kMade, kDeleted } kind = kNone;
    std::string_view name;
    // The list as it is after the change (in the order of subkey_before), from the list as it was;
    // false when the list cannot have been the key's (a subkey made that it names already).
    bool apply(std::vector<std::string>* subkeys) const {
        auto at = std::find_if(subkeys->begin(), subkeys->end(), [&](const std::string& s) { return iequal(s, name); });
        if (kind == kDeleted) {
            if (at != subkeys->end()) subkeys->erase(at);
            return true;
        }
        if (kind != kMade || at != subkeys->end()) return false;
        std::string made(name);
        subkeys->insert(std::upper_bound(subkeys->begin(), subkeys->end(), made, subkey_before), std::move(made));
        return true;
    }
};

// A key's lock and the changes made under it (plat_keystore_lock.cpp).
void keep_written(const std::string& dir, int fd, const struct stat& ident, KeyFile&& kf, int* lock_fd,
                  std::vector<std::string>* subkeys = nullptr);
std::uint32_t touch_locked(const Place& place, std::string_view spelling_if_new, HeldValues* held = nullptr,
                           int lock_fd = -1, SubkeyChange change = {});
bool take_kept_lock(const Place& place, HeldValues* values, int* lock_fd);
void give_back_kept_lock(const std::string& dir, HeldValues* values, int* lock_fd);

// A key's lock held for a change of the key: on the lock file kept with the read this process
// kept of the key when that read is still the key's (*values then holds it, see take_kept_lock),
// else on the lock file opened at the key's path. fd: the lock file, held (-1 when the lock
// could not be taken: error() says why); closed with the lock unless handed on.
class ParentLock {
public:
    ParentLock(const Place& place, HeldValues* values) {
        if (take_kept_lock(place, values, &fd_)) return;
        KeyLock lock(place);
        err_ = lock.error();
        fd_ = lock.keep_locked();
    }
    ~ParentLock() {
        if (fd_ >= 0) ::close(fd_);
    }
    ParentLock(const ParentLock&) = delete;
    ParentLock& operator=(const ParentLock&) = delete;
    std::uint32_t error() const { return err_; }
    // The lock file handed on, held (see touch_locked).
    int release() {
        const int fd = fd_;
        fd_ = -1;
        return fd;
    }

private:
    int fd_ = -1;
    std::uint32_t err_ = kErrSuccess;
};

}  // namespace plat::keystore

namespace plat {

// The parts of the store name what they share as their own.
using namespace keystore;

struct RegKey {
    Hive hive = Hive::LocalMachine;
    std::vector<std::string> comps;   // spelling as found
    std::string dir;
    // The hive's directory when the key was opened: dir begins with it (see root()).
    std::size_t root_size = 0;
    HiveFolderRef hive_folder;        // that directory held open (null when it could not be opened)
    bool plain = true;                // dir is root and the directory names of comps, in order
    // comps[unread_begin, unread_end) are the names as the caller gave them: keys above the key
    // opened that were not looked at (see open_impl); reg_key_path reads their spellings.
    std::size_t unread_begin = 0;
    std::size_t unread_end = 0;
    int access = 0;

    std::mutex m;          // guards the cache below
    std::shared_ptr<Snapshot> pin;   // the read the cache came from (its file kept open, so its identity holds)
    int cache_fd = -1;     // the same file open for writing, once this handle wrote to it
    dev_t cache_dev = 0;
    ino_t cache_ino = 0;
    // Shared with the snapshot it came from; none until the key is read or written (a handle
    // closed before either costs no empty one).
    std::shared_ptr<KeyFile> cache;
    bool subkeys_cached = false;
    std::vector<std::string> subkeys;   // spellings, case-insensitive order
    std::uint32_t next_enum = 0;        // the value index that continues the current enumeration
    std::uint32_t next_enum_key = 0;    // the same for the subkeys
    // The key's lock file, kept open (unlocked) after this handle's last write: the next write
    // locks it again without looking the path up (see modify).
    int lock_fd = -1;
    // fork_generation() when lock_fd was opened: a lock file kept open before a fork is shared
    // with the parent (one open file, one lock for both), so the child opens its own.
    std::uint64_t lock_generation = 0;
    // g_files_taken as it was before this handle's last write through cache_fd (see reg_close).
    std::uint64_t written_in = ~std::uint64_t{0};

    // The first page of the file open in cache_fd mapped for writing its head line (see
    // commit_change), and the file it maps: the mapping holds that file, so while cache_fd's file
    // has the same identity it is the file mapped.
    char* head_page = nullptr;
    dev_t head_dev = 0;
    ino_t head_ino = 0;
    // The head line as this handle's last change left it in the mapped page, when that change
    // went on the kept lock (head_seen_valid; see head_as_left).
    char head_seen[kHeadSize] = {};
    bool head_seen_valid = false;

    ~RegKey() {
        unmap_head();
        if (cache_fd >= 0) ::close(cache_fd);
        if (lock_fd >= 0) ::close(lock_fd);
    }

    void unmap_head() {
        if (head_page != nullptr) ::munmap(head_page, kImageRoom);
        head_page = nullptr;
        head_seen_valid = false;
    }

    // The first page of cache_fd's file, mapped shared (null when it cannot be mapped).
    char* map_head_page() {
        if (cache_fd < 0 || !has_cache()) return nullptr;
        if (head_page != nullptr && head_dev == cache_dev && head_ino == cache_ino) return head_page;
        unmap_head();
        void* p = ::mmap(nullptr, kImageRoom, PROT_READ | PROT_WRITE, MAP_SHARED, cache_fd, 0);
        if (p == MAP_FAILED) return nullptr;
        head_page = static_cast<char*>(p);
        head_dev = cache_dev;
        head_ino = cache_ino;
        return head_page;
    }

    // The head page of cache_fd's file for a change past the page the image path writes whole
    // (null when it cannot be mapped: the head line is then written).
    char* head_page_of_cache() {
        if (cache_fd < 0 || !has_cache() || cache->committed <= kImageRoom) return nullptr;
        return map_head_page();
    }

    // After a change appended to the file open in cache_fd: its head line as it is now (this
    // handle's, under the lock still held) is kept for head_as_left.
    void see_head() {
        head_seen_valid = false;
        if (const char* page = map_head_page()) {
            std::memcpy(head_seen, page, kHeadSize);
            head_seen_valid = true;
        }
    }

    // Under the key's lock, taken on lock_fd, without a system call: the values file this handle
    // wrote last is still the key's, as this handle left it (what still_written_as_left tells by
    // a stat). Every change appended to a file moves its committed length, which only grows, so a
    // head line as this handle's last change left it shows that no other change reached the file
    // since; and a file is taken from its key's path (a new file renamed over it, the key deleted)
    // only by a writer that holds the key's lock and first marks the file's head line (see
    // retire_values_file), which then reads as no change of this handle left it. Folders removed
    // behind the store's back by this process move g_files_taken: the stat then tells.
    bool head_as_left() const {
        return head_seen_valid && cache_fd >= 0 && has_cache() && head_page != nullptr && head_dev == cache_dev &&
               head_ino == cache_ino && written_in == g_files_taken.load(std::memory_order_acquire) &&
               std::memcmp(head_page, head_seen, kHeadSize) == 0;
    }

    // Under the key's lock, taken on lock_fd: the values file this handle wrote last is still the
    // key's, as this handle left it. Every write either appends to the file (its size moves) or
    // renames a new file over it, and a key deleted or renamed loses its file the same way, so
    // a file still linked, of the committed size, is the key's file unchanged; and while it is,
    // its folder's lock file is still the one lock_fd holds (only a key's deletion removes it).
    bool still_written_as_left() const {
        if (cache_fd < 0 || !has_cache()) return false;
        struct stat st {};
        return ::fstat(cache_fd, &st) == 0 && st.st_nlink > 0 && st.st_ino == cache_ino && st.st_dev == cache_dev &&
               static_cast<std::size_t>(st.st_size) == cache->committed;
    }

    bool has_cache() const { return pin != nullptr; }

    // The key's folder as the system calls reach it: below the hive's folder held open, else by
    // its whole path.
    Place place() const {
        if (hive_folder == nullptr || dir.size() < root_size) return Place(dir);
        return Place(hive_folder->fd, std::string_view(dir).substr(std::min(dir.size(), root_size + 1)), dir);
    }

    // The hive's directory when the key was opened.
    std::string_view root() const { return std::string_view(dir).substr(0, root_size); }

    void drop_cache() {
        unmap_head();
        if (cache_fd >= 0) ::close(cache_fd);
        cache_fd = -1;
        pin.reset();
        subkeys_cached = false;
        subkeys.clear();
    }

    // Brings the cache up to date with the values file; 0, 1018 (key deleted) or 13. The cache
    // holds while the file is the one it was read from and ends where the cache's commit ends:
    // every write either replaces the file or appends to it. With for_write (a change follows,
    // under the key's lock) a file read anew is opened for writing at once and becomes the
    // handle's own (cache_fd): it is not kept for other handles, as the change moves it on.
    std::uint32_t refresh(bool for_write = false) {
        struct stat now {};
        const Place here = place();
        const bool seen = ::fstatat(here.fd, here.file(kValuesFile).c_str(), &now, 0) == 0;
        if (has_cache()) {
            if (seen && now.st_ino == cache_ino && now.st_dev == cache_dev &&
                static_cast<std::size_t>(now.st_size) == cache->committed) {
                return kErrSuccess;
            }
            drop_cache();
        }
        if (seen) {
            if (std::shared_ptr<Snapshot> snap = find_snapshot(dir, now)) {
                cache_dev = snap->dev;
                cache_ino = snap->ino;
                cache = snap->kf;
                {
                    std::lock_guard<std::mutex> lock(g_snap_lock);
                    subkeys_cached = snap->has_subkeys;
                    if (subkeys_cached) subkeys = snap->subkeys;
                }
                pin = std::move(snap);
                return kErrSuccess;
            }
        }
        KeyFile kf;
        struct stat ident {};
        int fd = -1;
        std::uint32_t rc = load_file(here, &kf, &fd, for_write, &ident);
        if (rc == kErrFileNotFound) return is_dir(here) ? kErrInvalidData : kErrKeyDeleted;
        if (rc != kErrSuccess) return rc;
        cache = std::make_shared<KeyFile>(std::move(kf));
        cache_dev = ident.st_dev;
        cache_ino = ident.st_ino;
        if (for_write) {
            auto own = std::make_shared<Snapshot>();   // the file is held open by cache_fd
            own->dev = cache_dev;
            own->ino = cache_ino;
            pin = std::move(own);
            cache_fd = fd;
            return kErrSuccess;
        }
        auto snap = std::make_shared<Snapshot>();
        snap->fd = fd;
        snap->dev = cache_dev;
        snap->ino = cache_ino;
        snap->kf = cache;
        pin = snap;
        keep_snapshot(dir, std::move(snap));
        return kErrSuccess;
    }

    // After refresh, under the key's lock: the values file open for writing.
    std::uint32_t make_writable() {
        if (!has_cache() || cache_fd >= 0) return kErrSuccess;
        const Place here = place();
        int fd = ::openat(here.fd, here.file(kValuesFile).c_str(), O_RDWR | O_NOFOLLOW | O_CLOEXEC);
        if (fd < 0) return error_from_errno(errno);
        struct stat st {};
        if (::fstat(fd, &st) != 0 || st.st_dev != cache_dev || st.st_ino != cache_ino) {
            ::close(fd);
            return kErrInvalidData;   // not the file the cache holds: the lock was bypassed
        }
        cache_fd = fd;
        return kErrSuccess;
    }

    std::uint32_t load_subkeys() {
        if (subkeys_cached) return kErrSuccess;
        std::vector<std::string> names;
        // Each subkey's files are looked at below the folder being listed, not by whole paths.
        const Place here = place();
        const int listed = ::openat(here.fd, here.rel.empty() ? "." : FilePath(here.rel, {}).c_str(),
                                    O_RDONLY | O_NONBLOCK | O_DIRECTORY | O_CLOEXEC);
        if (listed < 0) return errno == ENOENT ? kErrKeyDeleted : error_from_errno(errno);
        struct CloseFd {
            int fd;
            ~CloseFd() { ::close(fd); }
        } close_listed{listed};
        // Each subkey's whole path, put together in one buffer of the listing: the key's path and
        // '/' stay, the entry's name follows them.
        std::string sub;
        sub.reserve(dir.size() + 1 + 256);
        sub.assign(dir).push_back('/');
        const std::size_t name_at = sub.size();
        each_entry_of(listed, [&](const char* entry, unsigned char type) {
            if (entry[0] == '.') return true;
            sub.resize(name_at);
            sub.append(entry);
            const Place place(listed, entry, sub);
            if (type != DT_DIR && (type != DT_UNKNOWN || !is_dir(place))) return true;
            std::string spelling;
            // A spelling this process read from the file that is still the subkey's (from its head,
            // or with the whole key) needs no second read; else half-made or damaged: not listed.
            if (known_spelling(place, &spelling) || snapshot_spelling(place, &spelling) ||
                read_spelling(place, &spelling)) {
                names.push_back(std::move(spelling));
            }
            return true;
        });
        std::sort(names.begin(), names.end(), subkey_before);
        subkeys = std::move(names);
        subkeys_cached = true;
        // The listing belongs to the file the cache holds: keep it with that file's snapshot.
        std::lock_guard<std::mutex> lock(g_snap_lock);
        auto it = g_snaps.find(dir);
        if (it != g_snaps.end()) {
            Snapshot& s = *it->second.snap;
            if (s.dev == cache_dev && s.ino == cache_ino && s.kf->committed == cache->committed && !s.has_subkeys) {
                s.subkeys = subkeys;
                s.has_subkeys = true;
            }
        }
        return kErrSuccess;
    }
};

}  // namespace plat

namespace plat::keystore {

// The walk (plat_keystore_open.cpp): opens path below the hive, or below parent (not null) in
// its hive; with create, makes the keys missing on it.
std::uint32_t open_impl(Hive hive, const RegKey* parent, std::string_view path, int access, bool create,
                        RegKey** out, bool* created);

}  // namespace plat::keystore
