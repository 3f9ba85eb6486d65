// The key store's calls: a handle's read of its key and the changes it writes, deletes and
// renames, and the state of a key for the mirror. The walk that opens a key is in
// plat_keystore_open.cpp; the other parts are listed in plat_keystore_internal.h.
#include "runtime/platform/plat_keystore.h"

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

namespace plat {

namespace {

// Writes one change of the key as its cache holds it, under the key's lock: fn changes the key
// and adds the record that writes the change (after the record of the new stamp). kept_lock: the
// lock was taken on the lock file the handle kept (it writes the key over and over): the head
// line the change leaves is kept, so that the next change tells without a stat that the file is
// still as left (see RegKey::head_as_left).
template <class Fn>
std::uint32_t change_locked(RegKey* key, Fn&& fn, bool kept_lock = false) {
    // One buffer per thread for the record: a set costs no allocation for it.
    thread_local std::string record;
    record.clear();
    // Read before the write: a file taken from its path since moves it on (see reg_close).
    const std::uint64_t taken = g_files_taken.load(std::memory_order_acquire);
    const TimeMs stamp = clock_now();
    append_stamp(&record, stamp);
    // The read may be shared with other handles: this handle changes a copy of its own.
    if (key->cache.use_count() > 1) key->cache = std::make_shared<KeyFile>(*key->cache);
    std::uint32_t rc = fn(*key->cache, &record);
    if (rc != kErrSuccess) return rc;
    key->cache->stamp = stamp;
    bool replaced = false;
    rc = commit_change(key->place(), key->cache_fd, key->cache.get(), record, &replaced, key->head_page_of_cache());
    if (record.capacity() > (std::size_t{1} << 20)) std::string().swap(record);
    // After a rewrite (or a failure) the cache is read again from the file by the next call.
    if (replaced || rc != kErrSuccess) {
        key->drop_cache();
    } else {
        key->written_in = taken;
        if (kept_lock) {
            key->see_head();
        } else {
            key->head_seen_valid = false;
        }
    }
    return rc;
}

// One locked change of the key (see change_locked).
template <class Fn>
std::uint32_t modify(RegKey* key, Fn&& fn) {
    if (key == nullptr) return kErrInvalidHandle;
    if ((key->access & kKeyWrite) == 0) return kErrAccessDenied;
    std::lock_guard<std::mutex> guard(key->m);
    if (key->lock_fd >= 0) {
        // The handle wrote the key last time: when its file is still as it left it, the change
        // goes on the kept lock and file, without a look at the paths.
        if (key->lock_generation == fork_generation() &&
            KeyLock::lock_exclusive(key->lock_fd)) {
            struct Unlock {
                int fd;
                ~Unlock() { ::flock(fd, LOCK_UN); }
            } unlock{key->lock_fd};   // whatever leaves the change, a throw included
            if (key->head_as_left() || key->still_written_as_left()) return change_locked(key, fn, true);
        }
        ::close(key->lock_fd);
        key->lock_fd = -1;
    } else if (std::shared_ptr<Snapshot> kept = take_locked_snapshot(key->dir)) {
        // The last handle that wrote the key left its files with the read it kept: under that
        // lock, a values file still linked, of the committed size, is still the key's as that
        // handle wrote it (see still_written_as_left), and this handle goes on from there.
        key->drop_cache();
        if (KeyLock::lock_exclusive(kept->lock_fd)) {
            struct Unlock {
                int fd;
                ~Unlock() { ::flock(fd, LOCK_UN); }
            } unlock{kept->lock_fd};
            key->cache = std::move(kept->kf);
            key->cache_dev = kept->dev;
            key->cache_ino = kept->ino;
            auto own = std::make_shared<Snapshot>();   // the file is held open by cache_fd
            own->dev = kept->dev;
            own->ino = kept->ino;
            key->pin = std::move(own);
            key->cache_fd = kept->fd;
            kept->fd = -1;
            key->lock_fd = kept->lock_fd;
            key->lock_generation = kept->lock_generation;
            kept->lock_fd = -1;
            if (key->still_written_as_left()) return change_locked(key, fn);
            key->drop_cache();
        }
        // Unlocked before it is closed: a process forked since may hold the same open file.
        if (key->lock_fd >= 0) ::close(key->lock_fd);
        key->lock_fd = -1;
    }
    // The lock file lives in the key's directory: a key deleted meanwhile fails here.
    const Place here = key->place();
    KeyLock lock(here);
    if (lock.error() != kErrSuccess) return is_dir(here) ? lock.error() : kErrKeyDeleted;
    std::uint32_t rc = key->refresh(true);
    if (rc == kErrInvalidData && !is_dir(here)) rc = kErrKeyDeleted;
    if (rc == kErrInvalidData && !key->has_cache()) {
        // No values file at all (a key made by hand, or one whose first write never landed).
        KeyFile kf;
        if (load_file(here, &kf) == kErrFileNotFound) {
            key->cache = std::make_shared<KeyFile>();
            key->cache->spelling = key->comps.empty() ? std::string() : key->comps.back();
            key->cache->rewrite = true;
            rc = kErrSuccess;
        }
    }
    if (rc == kErrSuccess) rc = key->make_writable();
    if (rc != kErrSuccess) return rc;
    rc = change_locked(key, fn);
    key->lock_fd = lock.keep();
    key->lock_generation = fork_generation();
    return rc;
}

// The folders of the keys deleted on this thread, their names escaped below the folder they
// start from: a caller deleting keys deepest first asks next for a key whose path begins as the
// last one's did, and the names it shares with it are not escaped again. An escaped name depends
// on the name alone, so nothing kept here can be out of date.
class EscapedPaths {
public:
    // The folder of path (at least one name) below the folder start; *parent_size: the length of
    // its parent folder's path, with which it begins.
    const std::string& below(const std::string& start, std::string_view path, std::size_t* parent_size) {
        if (start_ != start || esc_.capacity() > (std::size_t{64} << 10)) {
            start_ = start;
            raw_.clear();
            ends_.clear();
            esc_ = start;
        }
        std::size_t n = 0;   // names of path taken so far
        bool shared = true;  // all of them were the kept ones
        std::string_view c;
        for (std::size_t pos = 0; next_component(path, &pos, &c); ++n) {
            if (shared && n < ends_.size()) {
                const std::size_t from = n == 0 ? 0 : ends_[n - 1].raw;
                if (std::string_view(raw_).substr(from, ends_[n].raw - from) == c) continue;
            }
            if (shared) {
                cut(n);
                shared = false;
            }
            raw_.append(c);
            esc_ += '/';
            append_dir_name(&esc_, c);
            ends_.push_back(End{raw_.size(), esc_.size()});
        }
        cut(n);
        *parent_size = n >= 2 ? ends_[n - 2].esc : start_.size();
        return esc_;
    }

private:
    struct End {
        std::size_t raw;   // where the name ends in raw_
        std::size_t esc;   // where its folder's path ends in esc_
    };
    // Keeps the first n names.
    void cut(std::size_t n) {
        if (n >= ends_.size()) return;
        raw_.resize(n == 0 ? 0 : ends_[n - 1].raw);
        esc_.resize(n == 0 ? start_.size() : ends_[n - 1].esc);
        ends_.resize(n);
    }
    std::string start_;
    std::string raw_;    // the names as given, one after the other
    std::string esc_;    // start_ and the escaped names, '/'-separated
    std::vector<End> ends_;
};

// What a delete carries from one step to the next: the key's folder (target) and its parent's,
// the folder the calls go below (up_fd, the key's name relative to it), and the parent's lock.
struct KeyDelete {
    Hive hive;
    const RegKey* base;
    std::string_view path;
    std::string_view last;   // the path's first name (the last one, once the path is walked)
    std::size_t pos = 0;
    std::size_t root_size = 0;   // target and parent begin with the hive's folder
    const std::string* target = nullptr;
    std::size_t parent_size = 0;
    HiveFolderRef hive_folder;
    OpenFolder up;
    int up_fd = -1;
    std::string_view up_rel;
    const char* name = nullptr;   // relative to up_fd
    HeldValues held;   // the parent's values file, when its lock was taken on the one kept with it
    std::optional<ParentLock> lock;

    KeyDelete(Hive h, const RegKey* b, std::string_view p) : hive(h), base(b), path(p) {}
    KeyDelete(const KeyDelete&) = delete;
    KeyDelete& operator=(const KeyDelete&) = delete;
    ~KeyDelete() {
        lock.reset();
        if (held.fd >= 0) ::close(held.fd);
    }
};

const std::string& key_folder_to_delete(KeyDelete& d);
bool key_not_there(KeyDelete& d);
bool open_parent_folder(KeyDelete& d, std::string& parent);
std::uint32_t remove_key_folder(KeyDelete& d, const Place& above);

// Deletes path below the hive, or below base (not null) in its hive: a key with subkeys is
// refused (5).
std::uint32_t delete_impl(Hive hive, const RegKey* base, std::string_view path) {
    KeyDelete d(hive, base, path);
    if (!next_component(path, &d.pos, &d.last)) return kErrInvalidParameter;
    d.target = &key_folder_to_delete(d);
    if (key_not_there(d)) return kErrFileNotFound;
    thread_local std::string parent;
    if (!open_parent_folder(d, parent)) return kErrFileNotFound;
    const Place above(d.up_fd, d.up_rel, parent);
    d.lock.emplace(above, &d.held);
    if (d.lock->error() != kErrSuccess) {
        return is_dir(Place(d.up_fd, d.name, *d.target)) ? d.lock->error() : kErrFileNotFound;
    }
    return remove_key_folder(d, above);
}

// The key's folder: below the hive's, or below the base's. The paths it works on are the
// thread's buffers, kept from call to call.
const std::string& key_folder_to_delete(KeyDelete& d) {
    thread_local std::string start;
    hive_root_into(&start, d.hive, d.base != nullptr ? d.base->dir.size() : 0);
    d.root_size = start.size();
    if (d.base != nullptr && d.base->plain && d.base->root() == start) {
        start = d.base->dir;   // the same names escaped again would give the same directory
    } else if (d.base != nullptr) {
        for (const std::string& c : d.base->comps) {
            start += '/';
            append_dir_name(&start, c);
        }
    }
    thread_local EscapedPaths escaped;
    const std::string& target = escaped.below(start, d.path, &d.parent_size);
    // The handle's hive folder, or the store's (when a call opened it already; else asked for
    // once the key is there).
    d.hive_folder = d.base != nullptr && d.base->root() == std::string_view(start).substr(0, d.root_size)
                        ? d.base->hive_folder
                        : nullptr;
    if (d.hive_folder == nullptr) {
        d.hive_folder = hive_folder_of(d.hive, std::string_view(start).substr(0, d.root_size), true);
    }
    return target;
}

// A key that is not there is not there under any lock: one look answers (a key deleted twice, or
// a delete before a key is written anew, asks for one often). A key this process keeps a read
// of is most likely there: the look is left to the steps under the lock, which answer the same
// for a key that is not.
bool key_not_there(KeyDelete& d) {
    const std::string& target = *d.target;
    bool read_kept = false;
    {
        std::lock_guard<std::mutex> lock(g_snap_lock);
        read_kept = g_snaps.find(target) != g_snaps.end();
    }
    struct stat there {};
    return !read_kept &&
           ::fstatat(d.hive_folder != nullptr ? d.hive_folder->fd : AT_FDCWD,
                     d.hive_folder != nullptr ? target.c_str() + d.root_size + 1 : target.c_str(), &there, 0) != 0 &&
           (errno == ENOENT || errno == ENOTDIR);
}

// Every call below goes below the hive's folder held open; without it, below the parent's
// folder, opened by its whole path (false: a parent that is not there has no such key).
bool open_parent_folder(KeyDelete& d, std::string& parent) {
    const std::string& target = *d.target;
    if (d.hive_folder == nullptr) {
        d.hive_folder = hive_folder_of(d.hive, std::string_view(target).substr(0, d.root_size));
    }
    const int hive_fd = d.hive_folder != nullptr ? d.hive_folder->fd : -1;
    parent.assign(target, 0, d.parent_size);
    d.up_fd = hive_fd;
    d.up_rel = std::string_view(parent).substr(std::min(parent.size(), d.root_size + 1));
    d.name = target.c_str() + d.root_size + 1;
    if (hive_fd < 0) {
        d.up.open(AT_FDCWD, parent.c_str());
        if (d.up.fd < 0) return false;
        d.up_fd = d.up.fd;
        d.up_rel = {};
        d.name = target.c_str() + parent.size() + 1;
    }
    return true;
}

// Under the parent's lock: the key's folder removed with its own files (refused when it holds a
// subkey), and the parent's stamp moved for the subkey deleted.
std::uint32_t remove_key_folder(KeyDelete& d, const Place& above) {
    const std::string& target = *d.target;
    const int up_fd = d.up_fd;
    const char* name = d.name;
    // The key's own name, the last of its path: the subkey of the parent deleted.
    std::string_view key_name = d.last;
    for (std::string_view c; next_component(d.path, &d.pos, &c);) key_name = c;
    const SubkeyChange deleted{SubkeyChange::kDeleted, key_name};
    // The key's folder looked at under the parent's lock (its being there is the look whether the
    // key is). A folder whose link count shows no folder in it has no subkey: its values and lock
    // files go by name, and the folder with them, without a listing. A link count that counts no
    // folders (some file systems keep 1), or a file of another name left in the folder (the folder
    // then stays), takes the listing below.
    struct stat key_st {};
    if (::fstatat(up_fd, name, &key_st, 0) != 0) {
        return errno == ENOENT || errno == ENOTDIR ? kErrFileNotFound : error_from_errno(errno);
    }
    if (!S_ISDIR(key_st.st_mode)) return kErrFileNotFound;
    if (key_st.st_nlink == 2) {
        forget_spelling(target);
        forget_snapshot(target);
        // The key's own lock (after its parent's) held while its values file is marked as no
        // longer the key's and its files go: a handle appending to the file on the lock it kept
        // finds the mark under that lock (see retire_values_file).
        const Place key(up_fd, name, target);
        const KeyLock key_lock(key);
        if (key_lock.error() == kErrSuccess) retire_values_file(key);
        for (const char* own : {kLockFile, kValuesFile}) ::unlinkat(up_fd, FilePath(name, own).c_str(), 0);
        file_taken();
        if (::unlinkat(up_fd, name, AT_REMOVEDIR) == 0) {
            return touch_locked(above, {}, &d.held, d.lock->release(), deleted);
        }
        if (errno != ENOTEMPTY && errno != EEXIST) return error_from_errno(errno);
    }
    // The key's folder, opened under the parent's lock, to list it and remove its files.
    const int key_fd = ::openat(up_fd, name, O_RDONLY | O_NONBLOCK | O_DIRECTORY | O_CLOEXEC);
    if (key_fd < 0) return errno == ENOENT || errno == ENOTDIR ? kErrFileNotFound : error_from_errno(errno);
    struct CloseFd {
        int fd;
        ~CloseFd() { ::close(fd); }
    } close_key{key_fd};
    // Its lock as above, taken before the listing (a lock file the lock makes is listed).
    const Place key(up_fd, name, target);
    const KeyLock key_lock(key);
    // The key's own files, each name ended by a NUL, in one buffer kept by the thread.
    thread_local std::string files;
    files.clear();
    bool has_subkeys = false;
    each_entry_of(key_fd, [&](const char* entry, unsigned char) {
        if (entry[0] != '.') {
            has_subkeys = true;
            return false;
        }
        files.append(entry).push_back('\0');
        return true;
    });
    if (has_subkeys) return kErrAccessDenied;
    forget_spelling(target);
    forget_snapshot(target);
    if (key_lock.error() == kErrSuccess) retire_values_file(key);
    for (std::size_t at = 0; at < files.size();) {
        const char* f = files.data() + at;
        // A folder among them was left by a process that stopped while it made a key there.
        if (::unlinkat(key_fd, f, 0) != 0 && errno == EISDIR) remove_tmp_key(key_fd, f);
        at += std::strlen(f) + 1;
    }
    if (files.capacity() > 4096) std::string().swap(files);
    file_taken();
    if (::unlinkat(up_fd, name, AT_REMOVEDIR) != 0) return error_from_errno(errno);
    return touch_locked(above, {}, &d.held, d.lock->release(), deleted);
}

std::uint32_t copy_out(const std::string& src, char* dst, std::uint32_t* room) {
    if (room == nullptr) return kErrInvalidParameter;
    if (dst == nullptr || src.size() + 1 > *room) return kErrMoreData;
    std::memcpy(dst, src.data(), src.size());
    dst[src.size()] = '\0';
    return kErrSuccess;
}

}  // namespace

std::uint32_t reg_open(Hive hive, std::string_view path, int access, RegKey** out) {
    return no_throw([&]() -> std::uint32_t {
        return open_impl(hive, nullptr, path, access, false, out, nullptr);
    });
}

std::uint32_t reg_open(RegKey* parent, std::string_view path, int access, RegKey** out) {
    return no_throw([&]() -> std::uint32_t {
        if (parent == nullptr) return kErrInvalidHandle;
        return open_impl(parent->hive, parent, path, access, false, out, nullptr);
    });
}

std::uint32_t reg_create(Hive hive, std::string_view path, int access, RegKey** out, bool* created) {
    return no_throw([&]() -> std::uint32_t {
        return open_impl(hive, nullptr, path, access, true, out, created);
    });
}

std::uint32_t reg_create(RegKey* parent, std::string_view path, int access, RegKey** out, bool* created) {
    return no_throw([&]() -> std::uint32_t {
        if (parent == nullptr) return kErrInvalidHandle;
        const std::uint32_t rc = open_impl(parent->hive, parent, path, access, true, out, created);
        // A walk of the parent's subkeys under way looks again at its next step.
        std::lock_guard<std::mutex> guard(parent->m);
        parent->next_enum_key = 0;
        return rc;
    });
}

void reg_close(RegKey* key) {
    if (key == nullptr) return;
    // A handle that wrote the key holds it as its file now is (the file open in cache_fd): while
    // the file is still the key's, of the size this handle committed, that read goes to the
    // shared ones, so that the next handle on the key does not read back what was just written.
    // The kept read is checked against the file at the key's path by whoever takes it. So when
    // nothing in this process took a values file from its path since the handle's last write and
    // no other handle left a read of the key (which may be newer than this handle's), the file is
    // as the handle left it but for what other processes did, and it is not looked at here.
    if (key->cache_fd >= 0 && key->has_cache()) {
        bool as_left = key->written_in == g_files_taken.load(std::memory_order_acquire);
        if (as_left) {
            std::lock_guard<std::mutex> lock(g_snap_lock);
            as_left = g_snaps.find(key->dir) == g_snaps.end();
        }
        struct stat st {};
        if (as_left || (::fstat(key->cache_fd, &st) == 0 && st.st_nlink > 0 && st.st_dev == key->cache_dev &&
                        st.st_ino == key->cache_ino && static_cast<std::size_t>(st.st_size) == key->cache->committed)) {
            try {
                auto snap = std::make_shared<Snapshot>();
                snap->fd = key->cache_fd;
                snap->writable = true;
                key->cache_fd = -1;
                // The lock file the handle kept goes with it, for the next handle that writes.
                snap->lock_fd = key->lock_fd;
                snap->lock_generation = key->lock_generation;
                key->lock_fd = -1;
                snap->dev = key->cache_dev;
                snap->ino = key->cache_ino;
                snap->kf = std::move(key->cache);
                keep_snapshot(key->dir, std::move(snap));
            } catch (...) {
                // Not kept: the next handle reads the file.
            }
        }
    }
    delete key;
}

std::uint32_t reg_set_value(RegKey* key, std::string_view name, std::uint32_t type, const void* data,
                            std::uint32_t size) {
    return no_throw([&]() -> std::uint32_t {
        if (type_tag(type) == nullptr || (data == nullptr && size != 0)) return kErrInvalidParameter;
        const std::string_view bytes(static_cast<const char*>(data), size);
        return modify(key, [&](KeyFile& kf, std::string* record) {
            append_value(record, name, type, bytes);
            kf.set(name, type, std::string(bytes));
            return kErrSuccess;
        });
    });
}

std::uint32_t reg_delete_value(RegKey* key, std::string_view name) {
    return no_throw([&]() -> std::uint32_t {
        return modify(key, [&](KeyFile& kf, std::string* record) {
            if (!kf.erase(name)) return kErrFileNotFound;
            char line[48];
            std::snprintf(line, sizeof line, "delete %zu\n", name.size());
            *record += line;
            record->append(name);
            *record += '\n';
            return kErrSuccess;
        });
    });
}

std::uint32_t reg_get_value(RegKey* key, std::string_view name, std::uint32_t* type, void* data,
                            std::uint32_t* size) {
    return no_throw([&]() -> std::uint32_t {
        if (key == nullptr) return kErrInvalidHandle;
        if ((key->access & kKeyRead) == 0) return kErrAccessDenied;
        std::lock_guard<std::mutex> guard(key->m);
        std::uint32_t rc = key->refresh();
        if (rc != kErrSuccess) return rc;
        const Value* v = key->cache->find(name);
        if (v == nullptr) return kErrFileNotFound;
        if (data != nullptr) {
            if (size == nullptr) return kErrInvalidParameter;
            if (v->data.size() > *size) return kErrMoreData;
            std::memcpy(data, v->data.data(), v->data.size());
        }
        if (type != nullptr) *type = v->type;
        if (size != nullptr) *size = static_cast<std::uint32_t>(v->data.size());
        return kErrSuccess;
    });
}

std::uint32_t reg_enum_value(RegKey* key, std::uint32_t index, char* name, std::uint32_t* name_room,
                             std::uint32_t* type, void* data, std::uint32_t* data_room) {
    return no_throw([&]() -> std::uint32_t {
        if (key == nullptr) return kErrInvalidHandle;
        if ((key->access & kKeyRead) == 0) return kErrAccessDenied;
        if (name_room == nullptr) return kErrInvalidParameter;
        std::lock_guard<std::mutex> guard(key->m);
        // A walk through the values (index 0, 1, 2, ...) reads the file once, at its start: the
        // rest of the walk is served from that snapshot unless this handle changed the key.
        const bool continues = index != 0 && index == key->next_enum && key->has_cache();
        key->next_enum = index + 1;
        if (!continues) {
            std::uint32_t rc = key->refresh();
            if (rc != kErrSuccess) return rc;
        }
        if (index >= key->cache->values.size()) return kErrNoMoreItems;
        const Value& v = key->cache->values[index];
        if (name == nullptr || v.name.size() + 1 > *name_room) return kErrMoreData;
        if (data != nullptr && (data_room == nullptr || v.data.size() > *data_room)) return kErrMoreData;
        std::memcpy(name, v.name.data(), v.name.size());
        name[v.name.size()] = '\0';
        *name_room = static_cast<std::uint32_t>(v.name.size());
        if (data != nullptr) std::memcpy(data, v.data.data(), v.data.size());
        if (data_room != nullptr) *data_room = static_cast<std::uint32_t>(v.data.size());
        if (type != nullptr) *type = v.type;
        return kErrSuccess;
    });
}

std::uint32_t reg_enum_key(RegKey* key, std::uint32_t index, char* name, std::uint32_t* name_room) {
    return no_throw([&]() -> std::uint32_t {
        if (key == nullptr) return kErrInvalidHandle;
        if ((key->access & kKeyRead) == 0) return kErrAccessDenied;
        std::lock_guard<std::mutex> guard(key->m);
        // As with the values: a walk (index 0, 1, 2, ...) looks at the key at its start, and the
        // rest of it is served from the listing made then.
        const bool continues = index != 0 && index == key->next_enum_key && key->has_cache() && key->subkeys_cached;
        key->next_enum_key = index + 1;
        if (!continues) {
            std::uint32_t rc = key->refresh();   // every subkey change rewrites this key's values file
            if (rc != kErrSuccess) return rc;
            rc = key->load_subkeys();
            if (rc != kErrSuccess) return rc;
        }
        if (index >= key->subkeys.size()) return kErrNoMoreItems;
        const std::uint32_t rc = copy_out(key->subkeys[index], name, name_room);
        if (rc == kErrSuccess) *name_room = static_cast<std::uint32_t>(key->subkeys[index].size());
        return rc;
    });
}

std::uint32_t reg_query_info(RegKey* key, RegKeyInfo* info) {
    return no_throw([&]() -> std::uint32_t {
        if (key == nullptr) return kErrInvalidHandle;
        if (info == nullptr) return kErrInvalidParameter;
        if ((key->access & kKeyRead) == 0) return kErrAccessDenied;
        std::lock_guard<std::mutex> guard(key->m);
        std::uint32_t rc = key->refresh();
        if (rc != kErrSuccess) return rc;
        rc = key->load_subkeys();
        if (rc != kErrSuccess) return rc;
        RegKeyInfo r;
        r.subkeys = static_cast<std::uint32_t>(key->subkeys.size());
        for (const std::string& s : key->subkeys) r.max_subkey_len = std::max<std::uint32_t>(r.max_subkey_len, s.size());
        r.values = static_cast<std::uint32_t>(key->cache->values.size());
        for (const Value& v : key->cache->values) {
            r.max_value_name_len = std::max<std::uint32_t>(r.max_value_name_len, v.name.size());
            r.max_value_len = std::max<std::uint32_t>(r.max_value_len, v.data.size());
        }
        r.last_write = key->cache->stamp;
        *info = r;
        return kErrSuccess;
    });
}

std::uint32_t reg_delete_key(Hive hive, std::string_view path) { return delete_impl(hive, nullptr, path); }

std::uint32_t reg_delete_key(RegKey* parent, std::string_view path) {
    return no_throw([&]() -> std::uint32_t {
        if (parent == nullptr) return kErrInvalidHandle;
        std::uint32_t rc = delete_impl(parent->hive, parent, path);
        std::lock_guard<std::mutex> guard(parent->m);
        parent->drop_cache();
        return rc;
    });
}

std::uint32_t reg_rename_key(RegKey* parent, std::string_view from, std::string_view to) {
    return no_throw([&]() -> std::uint32_t {
        if (parent == nullptr) return kErrInvalidHandle;
        if ((parent->access & kKeyWrite) == 0) return kErrAccessDenied;
        if (from.empty() || to.empty() || from.find('\\') != std::string_view::npos ||
            to.find('\\') != std::string_view::npos) {
            return kErrInvalidParameter;
        }
        {
            std::lock_guard<std::mutex> lock(g_hook_lock);
            if (g_fail_rename) return g_fail_rename_code;
        }
        std::string src = parent->dir + "/" + dir_name(from);
        std::string dst = parent->dir + "/" + dir_name(to);
        std::uint32_t rc;
        {
            KeyLock lock(parent->dir);
            if (lock.error() != kErrSuccess) return lock.error();
            if (!is_dir(src)) return kErrFileNotFound;
            if (src != dst) {
                if (is_dir(dst)) return kErrAlreadyExists;
                if (::rename(src.c_str(), dst.c_str()) != 0) return error_from_errno(errno);
                file_taken();
                forget_spelling(src);
                forget_snapshot(src);
            }
            {
                KeyLock sub_lock(dst);
                KeyFile kf;
                rc = load_file(dst, &kf);
                if (rc == kErrFileNotFound) {
                    kf.stamp = clock_now();
                    rc = kErrSuccess;
                }
                if (rc == kErrSuccess) {
                    kf.spelling.assign(to);
                    rc = store_file(dst, kf);
                }
            }
            if (rc == kErrSuccess) rc = touch_locked(parent->dir, {});
        }
        std::lock_guard<std::mutex> guard(parent->m);
        parent->drop_cache();
        return rc;
    });
}

std::string reg_key_path(const RegKey* key) {
    std::string out;
    if (key == nullptr) return out;
    try {
        // The folder of each name in turn (dir holds one folder name per name of comps), for the
        // spellings the open took as named: read now, as the keys are spelt now.
        std::size_t end = key->root_size;
        for (std::size_t i = 0; i < key->comps.size(); ++i) {
            if (!out.empty()) out += '\\';
            if (i >= key->unread_end) {
                out += key->comps[i];
                continue;
            }
            end = std::min(key->dir.find('/', end + 1), key->dir.size());
            std::string spelling;
            const std::string folder = key->dir.substr(0, end);
            const Place place = key->hive_folder != nullptr && folder.size() > key->root_size
                                    ? Place(key->hive_folder->fd, std::string_view(folder).substr(key->root_size + 1),
                                            folder)
                                    : Place(folder);
            if (i >= key->unread_begin && (known_spelling(place, &spelling) || snapshot_spelling(place, &spelling) ||
                                           read_spelling(place, &spelling))) {
                out += spelling;
            } else {
                out += key->comps[i];
            }
        }
    } catch (...) {
        out.clear();
    }
    return out;
}

namespace {

// A change this long ago can no longer share its time stamp with a later one: file times move
// with the kernel's clock tick, which is far shorter.
constexpr std::int64_t kSettledNs = 50'000'000;

std::int64_t ns_of(const struct timespec& t) { return static_cast<std::int64_t>(t.tv_sec) * 1'000'000'000 + t.tv_nsec; }

void take_state(const std::string& where, const struct stat& st, RegKeyState* out) {
    out->where = where;
    out->dev = static_cast<std::uint64_t>(st.st_dev);
    out->ino = static_cast<std::uint64_t>(st.st_ino);
    out->size = static_cast<std::int64_t>(st.st_size);
    out->mtime_ns = ns_of(st.st_mtim);
    out->ctime_ns = ns_of(st.st_ctim);
    struct timespec now {};
    ::clock_gettime(CLOCK_REALTIME, &now);
    out->settled = ns_of(now) - out->mtime_ns > kSettledNs;
}

}  // namespace

bool reg_key_state(Hive hive, std::string_view path, RegKeyState* out) {
    if (out == nullptr) return false;
    *out = RegKeyState();
    try {
        out->settings = g_settings_generation.load(std::memory_order_relaxed);
        const std::string root = hive_root(hive);
        // The folder names of the last path asked for on this thread (a caller asks for the same
        // key again and again), as "/name/name..." with the end of each name. Kept in two blocks
        // whose room only grows: a new path allocates no more blocks than it frees.
        thread_local std::string last_path;
        thread_local std::string last_names;
        thread_local std::vector<std::size_t> last_ends;
        thread_local bool known = false;
        if (!known || last_path != path) {
            known = false;
            last_names.clear();
            last_ends.clear();
            for (const std::string& c : split_path(path)) {
                (last_names += '/') += dir_name(c);
                last_ends.push_back(last_names.size());
            }
            last_path.assign(path);
            known = true;
        }
        const std::string& names = last_names;
        const std::vector<std::size_t>& ends = last_ends;
        std::string dir = root;
        dir += names;
        // The key is there: its values file (every change of its values writes it, and a key
        // made again gets a new one).
        struct stat st {};
        std::string file = in_dir(dir, kValuesFile);
        if (::lstat(file.c_str(), &st) == 0) {
            if (!S_ISREG(st.st_mode)) return false;
            take_state(file, st, out);
            return true;
        }
        if (errno != ENOENT && errno != ENOTDIR) return false;
        // Else the nearest folder on its path: a key made or removed below it changes it.
        std::string at = root;
        if (::stat(at.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return false;
        for (std::size_t i = 0; i < ends.size(); ++i) {
            std::string sub = root;
            sub.append(names, 0, ends[i]);
            struct stat sub_st {};
            if (::stat(sub.c_str(), &sub_st) != 0) {
                if (errno != ENOENT && errno != ENOTDIR) return false;
                break;
            }
            if (!S_ISDIR(sub_st.st_mode)) break;
            at = std::move(sub);
            st = sub_st;
        }
        take_state(at, st, out);
        return true;
    } catch (...) {
        return false;
    }
}

namespace {

// Whether where lies in the hive's folder of the store: compared in place with the store's root
// while the state-root setting is the one that root was made for, else through hive_root.
bool in_hive(Hive hive, const std::string& where) {
    const char* env = std::getenv(kStateRootEnv);
    std::size_t at = 0;
    {
        std::lock_guard<std::mutex> lock(g_root_lock);
        if (!g_root_dir.empty() && g_root_env.compare(env != nullptr ? env : "") == 0) {
            if (where.compare(0, g_root_dir.size(), g_root_dir) != 0) return false;
            at = g_root_dir.size();
        }
    }
    if (at == 0) {
        const std::string root = hive_root(hive);
        return where.compare(0, root.size(), root) == 0 && (where.size() == root.size() || where[root.size()] == '/');
    }
    const char* name = hive_dir_name(hive);
    const std::size_t n = std::strlen(name);
    return where.size() > at && where[at] == '/' && where.compare(at + 1, n, name) == 0 &&
           (where.size() == at + 1 + n || where[at + 1 + n] == '/');
}

}  // namespace

bool reg_key_state_holds(Hive hive, const RegKeyState& kept) {
    try {
        if (kept.where.empty() || kept.settings != g_settings_generation.load(std::memory_order_relaxed)) return false;
        if (!in_hive(hive, kept.where)) return false;
        // A values file is looked at as reg_key_state did (not followed), a folder followed.
        const bool values = kept.where.size() > std::strlen(kValuesFile) &&
                            kept.where.compare(kept.where.size() - std::strlen(kValuesFile), std::string::npos,
                                               kValuesFile) == 0;
        struct stat st {};
        if ((values ? ::lstat(kept.where.c_str(), &st) : ::stat(kept.where.c_str(), &st)) != 0) return false;
        // The same identity as take_state records it (the place and the settings are kept's own).
        return static_cast<std::uint64_t>(st.st_dev) == kept.dev && static_cast<std::uint64_t>(st.st_ino) == kept.ino &&
               static_cast<std::int64_t>(st.st_size) == kept.size && ns_of(st.st_mtim) == kept.mtime_ns &&
               ns_of(st.st_ctim) == kept.ctime_ns;
    } catch (...) {
        return false;
    }
}

void reg_test_deny_access(Hive hive, std::string_view path, bool deny) {
    std::lock_guard<std::mutex> lock(g_hook_lock);
    g_settings_generation.fetch_add(1, std::memory_order_relaxed);
    std::string k = hook_key(hive, split_path(path));
    if (deny) {
        g_denied.insert(k);
    } else {
        g_denied.erase(k);
    }
}

void reg_test_fail_rename(bool fail, std::uint32_t code) {
    std::lock_guard<std::mutex> lock(g_hook_lock);
    g_settings_generation.fetch_add(1, std::memory_order_relaxed);
    g_fail_rename = fail;
    g_fail_rename_code = code;
}

void reg_test_reset() {
    file_taken();   // a test's store goes with its settings
    std::lock_guard<std::mutex> lock(g_hook_lock);
    g_settings_generation.fetch_add(1, std::memory_order_relaxed);
    g_denied.clear();
    g_fail_rename = false;
    g_fail_rename_code = kErrAccessDenied;
    std::lock_guard<std::mutex> spell_lock(g_spell_lock);
    for (auto& e : g_spellings) ::close(e.second.fd);
    g_spellings.clear();
    // Kept reads hold their files (and a writer's lock file) open, and the hive folders theirs:
    // none outlives the test.
    {
        std::lock_guard<std::mutex> snap_lock(g_snap_lock);
        while (!g_snaps.empty()) drop_snapshot(g_snaps.begin());
    }
    forget_hive_folders();
}

std::string reg_test_folder_name(std::string_view name) {
    std::string out;
    append_dir_name(&out, name);
    return out;
}

void reg_test_forget_below(Hive hive, std::string_view path) {
    no_throw([&]() -> std::uint32_t {
        file_taken();   // the files of handles still open may be gone
        std::string dir = hive_root(hive);
        std::string_view c;
        for (std::size_t pos = 0; next_component(path, &pos, &c);) {
            dir += '/';
            append_dir_name(&dir, c);
        }
        const auto below = [&](const std::string& d) {
            return d.size() > dir.size() && d[dir.size()] == '/' && d.compare(0, dir.size(), dir) == 0;
        };
        {
            std::lock_guard<std::mutex> lock(g_spell_lock);
            for (auto it = g_spellings.begin(); it != g_spellings.end();) {
                if (below(it->first)) {
                    ::close(it->second.fd);
                    it = g_spellings.erase(it);
                } else {
                    ++it;
                }
            }
        }
        std::lock_guard<std::mutex> lock(g_snap_lock);
        for (auto it = g_snaps.begin(); it != g_snaps.end();) {
            if (below(it->first)) {
                auto gone = it++;
                drop_snapshot(gone);
                continue;
            }
            if (it->first == dir) {
                it->second.snap->has_subkeys = false;
                it->second.snap->subkeys.clear();
            }
            ++it;
        }
        return kErrSuccess;
    });
}

}  // namespace plat
