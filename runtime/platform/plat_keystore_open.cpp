// The walk that opens a key, making the keys missing on its path for a create: each name found
// by what this process keeps of it, made whole, or read from its values file. The calls that use
// it are in plat_keystore.cpp; the parts it walks through are listed in plat_keystore_internal.h.
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <memory>
#include <new>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "runtime/platform/plat_error.h"
#include "runtime/platform/plat_keystore_internal.h"
#include "runtime/platform/plat_proc.h"

namespace plat::keystore {
namespace {

// The levels a walk goes below the folder it holds before it holds the deeper one instead: a
// name looked up costs the kernel far less than the open and close of a folder, so a key a few
// levels below the hive is reached below the hive's folder all the way.
constexpr std::size_t kAnchorLevels = 8;

// A key made by a walk, as the walk wrote it: its values file and lock file still open, so that
// the handle of a key made there starts with what it wrote instead of reading it back. Its lock
// stays held until the walk ends or goes below it: a key made below it then needs neither the
// lock taken again nor its file looked up to move its stamp, and a folder the walk made has no
// subkey to look for.
struct MadeKey {
    HeldValues values;
    int lock_fd = -1;      // the key's lock file
    bool locked = false;   // lock_fd's lock is held
    bool fresh = false;    // its folder was made by this call
    // lock_fd and values are the lock file and read this process kept of the key (see
    // take_kept_lock): given back to the reads kept when no key is made below it.
    bool kept = false;
    std::uint64_t taken = 0;   // g_files_taken before its values file was written
    MadeKey() = default;
    MadeKey(const MadeKey&) = delete;
    MadeKey& operator=(const MadeKey&) = delete;
    ~MadeKey() { reset(); }
    void reset() {
        if (values.fd >= 0) ::close(values.fd);
        if (lock_fd >= 0) ::close(lock_fd);
        values.fd = lock_fd = -1;
        values.listed = false;
        fresh = locked = kept = false;
    }
    // The lock of a key taken on the lock file kept with its read let go, both kept again.
    void give_back(const std::string& key_dir) {
        if (!kept) return;
        give_back_kept_lock(key_dir, &values, &lock_fd);
        reset();
    }
    void take(MadeKey& from) {
        reset();
        values.fd = from.values.fd;
        values.ident = from.values.ident;
        values.kf = std::move(from.values.kf);
        values.listed = from.values.listed;
        values.subkeys = std::move(from.values.subkeys);
        from.values.listed = false;
        lock_fd = from.lock_fd;
        fresh = from.fresh;
        locked = from.locked;
        kept = from.kept;
        taken = from.taken;
        from.values.fd = from.lock_fd = -1;
        from.fresh = from.locked = from.kept = false;
    }
};

// The walk's buffers are the thread's, kept from call to call: an open costs no fresh room of
// the path's size, and the handle takes the folder's path alone. Two for the walk (each level
// swaps them), and the hive's path: the handle copies it, and an open that fails needs none.
struct WalkBuffers {
    std::string dir;
    std::string sub;
    std::string root;
};

WalkBuffers& walk_buffers() {
    thread_local WalkBuffers buffers;
    return buffers;
}

// What a walk down a key's path carries from one step to the next (see open_impl).
struct KeyWalk {
    KeyWalk(Hive h, const RegKey* p, std::string_view whole_path, bool make, bool* made_out, WalkBuffers& buffers)
        : hive(h), parent(p), path(whole_path), create(make), created(made_out), dir(buffers.dir), sub(buffers.sub),
          root(buffers.root) {}

    Hive hive;
    const RegKey* parent;
    std::string_view path;
    bool create;
    bool* created;
    // The names as found, made room for at the first one (a key not there costs no list).
    std::vector<std::string> comps;
    std::string& dir;    // the folder of the key reached so far
    std::string& sub;    // the folder of the next name
    std::string& root;   // the hive's folder
    std::size_t root_size = 0;   // dir begins with the hive's directory
    // The hive's folder held open: the parent's, or the store's when a call opened it already,
    // else asked for once the walk goes below its first level (a key missing there costs one
    // look and no descriptor). Looks below it spare the kernel the state root's long path.
    HiveFolderRef hive_folder;
    bool plain = true;   // dir is root and the directory names of comps, in order
    // The key this call made last, and the one made before it (the key above the next name).
    MadeKey made_key;
    MadeKey made_above;
    // Every call of the walk names its file below the hive's folder held open (at_fd), by the
    // names walked since, so the kernel does not walk the state root's path at each of them. A
    // deep walk moves that folder down every few levels: the kernel looks up each name of a
    // relative path at each call, and a chain of keys made below it would cost it the square of
    // its depth. Without the hive's folder, the first level's calls take whole paths and the
    // folder of the first level is opened once the walk goes below it; a folder that cannot be
    // opened is reached by whole paths.
    OpenFolder at;
    int at_fd = -1;
    std::size_t start_size = 0;   // dir's first start_size bytes name the folder at_fd holds
    std::size_t depth = 0;        // dir's names below that folder
    std::size_t pos = 0;          // the rest of path from here
    std::size_t level = 0;        // the names of path walked
    std::string_view c;           // the name being walked
    // The names of comps taken as given, their spellings not read (see RegKey::unread_begin).
    std::size_t unread_begin = 0;
    std::size_t unread_end = 0;

    void found(std::string name) {
        if (comps.capacity() == 0) {
            comps.reserve((parent != nullptr ? parent->comps.size() : 0) + 1 +
                          static_cast<std::size_t>(std::count(path.begin(), path.end(), '\\')));
            if (parent != nullptr) comps.insert(comps.end(), parent->comps.begin(), parent->comps.end());
        }
        comps.push_back(std::move(name));
    }
    void set_created(bool made) {
        if (created != nullptr) *created = made;
    }
    // The folder below which the walk's calls name their files, holding dir.
    Place place_of(const std::string& folder) const {
        if (at_fd < 0) return Place(folder);
        return Place(at_fd, std::string_view(folder).substr(std::min(folder.size(), start_size + 1)), folder);
    }
};

void start_at_parent(KeyWalk& w);
void skip_to_key_kept(KeyWalk& w);
std::uint32_t walk_one_level(KeyWalk& w);
void end_walk(KeyWalk& w);
std::uint32_t new_handle(KeyWalk& w, int access, RegKey** out);

}  // namespace

// Opens path below the hive, or below parent (not null) in its hive.
std::uint32_t open_impl(Hive hive, const RegKey* parent, std::string_view path, int access, bool create,
                        RegKey** out, bool* created) {
    if (out == nullptr || (access & kKeyAll) == 0) return kErrInvalidParameter;
    *out = nullptr;
    if (created != nullptr) *created = false;
    KeyWalk w(hive, parent, path, create, created, walk_buffers());
    start_at_parent(w);
    skip_to_key_kept(w);
    for (; next_component(path, &w.pos, &w.c); ++w.level, ++w.depth) {
        const std::uint32_t rc = walk_one_level(w);
        if (rc != kErrSuccess) return rc;
    }
    end_walk(w);
    if (denied(hive, w.comps)) return kErrAccessDenied;
    return new_handle(w, access, out);
}

namespace {

// The walk starts at the parent's folder (or the hive's), below the hive's folder held open.
void start_at_parent(KeyWalk& w) {
    const RegKey* parent = w.parent;
    // Room for the parent's path and the whole path escaped (at most three bytes a byte) after it,
    // and a file name after that.
    const std::size_t room = (parent != nullptr ? parent->dir.size() : 0) + 3 * w.path.size() + 2 + 16;
    hive_root_into(&w.root, w.hive);
    std::string& dir = w.dir;
    dir.reserve(room);
    dir.assign(w.root);
    w.root_size = dir.size();
    if (parent != nullptr && parent->root() == dir) w.hive_folder = parent->hive_folder;
    if (w.hive_folder == nullptr) w.hive_folder = hive_folder_of(w.hive, dir, true);
    if (parent != nullptr && parent->plain && parent->root() == dir) {
        dir = parent->dir;   // the same names escaped again would give the same directory
    } else if (parent != nullptr) {
        for (const std::string& c : parent->comps) {
            dir += '/';
            append_dir_name(&dir, c);
        }
    }
    w.sub.reserve(dir.capacity());
    w.at_fd = w.hive_folder != nullptr ? w.hive_folder->fd : -1;
    w.start_size = w.root_size;
    w.depth = parent != nullptr ? parent->comps.size() : 0;
    w.unread_begin = parent != nullptr ? parent->unread_begin : 0;
    w.unread_end = parent != nullptr ? parent->unread_end : 0;
}

// A key below keys this process read before: the deepest key of the path that must be there
// (the key itself, or for a create the key above it) is looked at first, by its whole path
// below the hive's folder. While its values file is still the one whose spelling was read,
// every folder on the way to it is there, and the keys above it are taken as named: their
// spellings are read when the key's path is asked for, so an open does not look at each of
// them. A key not read before, or changed since, has the keys above it looked at the same
// way, deepest first, up to the first one kept (a key made below a key read before, or a
// chain of keys made at once, costs one look for the keys above them all); the rest of the
// path goes the walk below.
void skip_to_key_kept(KeyWalk& w) {
    std::size_t names = 0;
    std::string_view last_name;   // the path's last name
    std::string_view c;
    for (std::size_t p = 0; next_component(w.path, &p, &c);) {
        ++names;
        last_name = c;
    }
    const std::size_t lead = w.create ? (names > 0 ? names - 1 : 0) : names;
    if (lead < 2 || w.hive_folder == nullptr) return;
    std::string& probe = w.sub;   // the walk's other buffer, swapped with dir once it serves
    probe.assign(w.dir);
    std::size_t after = 0;
    for (std::size_t i = 0; i < lead && next_component(w.path, &after, &c); ++i) {
        probe += '/';
        append_dir_name(&probe, c);
    }
    std::string known;
    // The key to make below a key whose last change this process made, its lock file kept
    // with it: that lock is taken at once, and the look at the key under it (which the make
    // needs all the same) shows whether the read kept is still the key as it is; the walk
    // below then goes on holding it. A key this process knows of is most likely there, and
    // is looked for first, as any; one found there after all gives the lock back. So is a key
    // that the subkeys listed with the read name.
    bool parent_locked = false;
    if (w.create && locked_snapshot_kept(probe, last_name)) {
        thread_local std::string child;
        child.assign(probe).push_back('/');
        append_dir_name(&child, last_name);
        parent_locked = !kept_anything_of(child);
    }
    if (parent_locked) {
        const Place target(w.hive_folder->fd, std::string_view(probe).substr(w.root_size + 1), probe);
        parent_locked = take_kept_lock(target, &w.made_key.values, &w.made_key.lock_fd);
        if (parent_locked) {
            known = w.made_key.values.kf.spelling;
            w.made_key.locked = w.made_key.kept = true;
        }
    }
    for (std::size_t kept = lead; kept >= 2; --kept) {
        // A key of which this process keeps nothing costs no look here.
        const Place target(w.hive_folder->fd, std::string_view(probe).substr(w.root_size + 1), probe);
        if (!parent_locked && !known_spelling(target, &known) && !snapshot_spelling(target, &known)) {
            probe.resize(probe.rfind('/'));   // an escaped name holds no '/'
            continue;
        }
        const std::size_t first = (w.parent != nullptr ? w.parent->comps.size() : 0);
        for (std::size_t i = 0; i + 1 < kept && next_component(w.path, &w.pos, &c); ++i) w.found(std::string(c));
        next_component(w.path, &w.pos, &c);
        if (!iequal(known, c)) w.plain = false;
        w.found(std::move(known));
        if (w.unread_end <= w.unread_begin) w.unread_begin = first;
        w.unread_end = first + kept - 1;
        w.level = kept;
        w.depth += kept;
        w.dir.swap(probe);
        w.set_created(false);
        break;
    }
}

void hold_folder_for_level(KeyWalk& w);
bool take_name_known(KeyWalk& w, const Place& here, const Place& below, bool none_below);
std::uint32_t make_missing_key(KeyWalk& w, const Place& here, const Place& below);
std::uint32_t take_name_read(KeyWalk& w, const Place& below);

// One name of the path: the key below dir found by what this process knows of it, made, or
// found by its values file; dir then names it.
std::uint32_t walk_one_level(KeyWalk& w) {
    w.made_above.take(w.made_key);   // a key made on the way is not the one opened
    hold_folder_for_level(w);
    w.sub.assign(w.dir).append(1, '/');
    append_dir_name(&w.sub, w.c);
    const Place here = w.place_of(w.dir);
    const Place below = w.place_of(w.sub);
    // Nothing can be below a folder this call made, while it holds the folder's lock; nor
    // anything the subkeys listed with the read of the key taken with its lock do not name
    // (every subkey made or deleted takes that lock and moves the file read).
    const MadeKey& above = w.made_above;
    const bool none_below = above.fresh || (above.kept && above.values.listed && !lists(above.values.subkeys, w.c));
    if (!take_name_known(w, here, below, none_below)) {
        const std::uint32_t rc =
            none_below || !is_dir(below) ? make_missing_key(w, here, below) : take_name_read(w, below);
        if (rc != kErrSuccess) return rc;
    }
    w.dir.swap(w.sub);
    return kErrSuccess;
}

// The folder the walk's calls name their files below: the hive's once it is opened, moved down
// every few levels.
void hold_folder_for_level(KeyWalk& w) {
    if (w.level == 1 && w.at_fd < 0 && w.at.fd < 0 && w.hive_folder == nullptr) {
        w.hive_folder = hive_folder_of(w.hive, std::string_view(w.dir).substr(0, w.root_size));
        if (w.hive_folder != nullptr) w.at_fd = w.hive_folder->fd;   // dir's names below it: depth
    }
    if (w.at_fd < 0 ? w.level == 1 && w.at.fd < 0 : w.level > 0 && w.depth >= kAnchorLevels) {
        // Below the folder held (dir's tail after it ends the string: NUL-terminated).
        w.at.open(w.at_fd >= 0 ? w.at_fd : AT_FDCWD, w.at_fd >= 0 ? w.dir.c_str() + w.start_size + 1 : w.dir.c_str());
        w.at_fd = w.at.fd;
        w.start_size = w.dir.size();
        w.depth = 0;
    }
}

// The name's spelling from what this process knows of the key: the subkeys listed with the
// read of the key above, or the key's own spelling or read kept; false when nothing is known.
bool take_name_known(KeyWalk& w, const Place& here, const Place& below, bool none_below) {
    if (none_below) return false;
    std::string known;
    if (known_subkey(here, w.c, &known)) {   // known names c without regard to case
        w.set_created(false);
        w.made_above.give_back(w.dir);
        w.found(std::move(known));
        return true;
    }
    if (known_spelling(below, &known) || snapshot_spelling(below, &known)) {
        w.set_created(false);
        w.made_above.give_back(w.dir);
        if (!iequal(known, w.c)) w.plain = false;
        w.found(std::move(known));
        return true;
    }
    return false;
}

std::uint32_t make_key_with_chain(KeyWalk& w, const Place& below, const KeyFile& whole, bool last, bool* chained,
                                  std::string* image);
void take_key_made_whole(KeyWalk& w, KeyFile&& whole, std::string&& image, bool last, bool chained);
std::uint32_t make_key_in_place(KeyWalk& w, const Place& below, bool fresh, bool* made);
std::uint32_t move_stamp_above(KeyWalk& w, const Place& here, std::optional<ParentLock>& lock);
void take_chain_names(KeyWalk& w);

// The key of the name is not there: made (with the keys the path names below it, when they can
// be made at once), under the lock of the folder above, whose stamp then moves.
std::uint32_t make_missing_key(KeyWalk& w, const Place& here, const Place& below) {
    if (!w.create) return kErrFileNotFound;
    // The folder's lock: still held when this call made the key above.
    std::optional<ParentLock> lock;
    if (!w.made_above.locked) {
        lock.emplace(here, &w.made_above.values);
        if (lock->error() != kErrSuccess) return lock->error();
    }
    KeyFile whole;
    whole.spelling.assign(w.c);
    whole.stamp = clock_now();
    std::size_t after = w.pos;
    std::string_view next;
    const bool last = !next_component(w.path, &after, &next);
    bool chained = false;
    std::string image;   // the deepest key's file as written
    std::uint32_t rc = make_key_with_chain(w, below, whole, last, &chained, &image);
    bool made = rc == kErrSuccess;
    if (made) {
        take_key_made_whole(w, std::move(whole), std::move(image), last, chained);
    } else {
        made = ::mkdirat(below.fd, below.rel.data(), 0700) == 0;   // rel ends sub: NUL-terminated
        if (!made && errno != EEXIST) return error_from_errno(errno);
        rc = kErrSuccess;
    }
    if (w.made_key.lock_fd < 0) rc = make_key_in_place(w, below, made, &made);
    if (rc != kErrSuccess) return rc;
    if (made) {
        rc = move_stamp_above(w, here, lock);
        if (rc != kErrSuccess) return rc;
    }
    // A key made by another meanwhile: nothing changed above. One there that the subkeys
    // listed with the read taken did not name was made behind the store's back: the list
    // goes.
    if (!made) w.made_above.values.listed = false;
    w.made_above.give_back(w.dir);
    w.made_above.reset();   // the lock of the folder goes after its stamp moved
    w.set_created(made);
    w.found(std::string(w.c));
    if (chained) take_chain_names(w);
    return kErrSuccess;
}

// Made whole where no reader sees it before it is, with the keys the path names below it (none
// of them can be there yet). When those cannot be made with it, the lock of a key made on the
// way is held for the stamp the key below it moves. *chained: the keys below were made with it.
std::uint32_t make_key_with_chain(KeyWalk& w, const Place& below, const KeyFile& whole, bool last, bool* chained,
                                  std::string* image) {
    const std::string_view chain = w.path.substr(std::min(w.pos, w.path.size()));
    MadeKey& made_key = w.made_key;
    made_key.taken = g_files_taken.load(std::memory_order_acquire);
    int top_fd = -1;
    struct stat top_ident {};
    std::uint32_t rc = make_key_whole(below, whole, chain, false, &made_key.values.fd, &made_key.values.ident,
                                      &made_key.lock_fd, &top_fd, &top_ident, image);
    *chained = rc == kErrSuccess && !last;
    if (*chained && top_fd >= 0) {
        // The key itself as written, kept as a read of it, as its stamp moved for the
        // subkey made below it would have left it: a look at it in this process reads
        // nothing again while its file stays as written.
        auto snap = std::make_shared<Snapshot>();
        snap->fd = top_fd;
        snap->writable = true;
        snap->dev = top_ident.st_dev;
        snap->ino = top_ident.st_ino;
        KeyFile top = whole;
        top.committed = static_cast<std::size_t>(top_ident.st_size);
        snap->kf = std::make_shared<KeyFile>(std::move(top));
        keep_snapshot(*below.dir, std::move(snap));
    }
    if (rc != kErrSuccess && rc != kErrAlreadyExists && !last) {
        rc = make_key_whole(below, whole, {}, true, &made_key.values.fd, &made_key.values.ident, &made_key.lock_fd,
                            nullptr, nullptr, image);
    }
    return rc;
}

// The deepest key made whole, as written, kept for the handle.
void take_key_made_whole(KeyWalk& w, KeyFile&& whole, std::string&& image, bool last, bool chained) {
    if (chained) {
        // The deepest key made: the last name of the path.
        std::string_view deepest = w.c;
        std::string_view next;
        for (std::size_t at = w.pos; next_component(w.path, &at, &next);) deepest = next;
        whole.spelling.assign(deepest);
    }
    whole.committed = static_cast<std::size_t>(w.made_key.values.ident.st_size);
    if (image.size() == whole.committed && image.size() <= kImageRoom) whole.image = std::move(image);
    w.made_key.values.kf = std::move(whole);
    w.made_key.fresh = true;
    w.made_key.locked = !last && !chained;
}

// The key's values file written in its folder, made (fresh) or found there, under the key's
// lock, which stays held. *made: false when another made the key meanwhile (opened as it is).
std::uint32_t make_key_in_place(KeyWalk& w, const Place& below, bool fresh, bool* made) {
    MadeKey& made_key = w.made_key;
    KeyLock sub_lock(below);
    KeyFile kf;
    kf.spelling.assign(w.c);
    kf.stamp = clock_now();
    // In a folder this call made, a values file is most likely not there: the rename
    // that puts the new one in place refuses to replace one made meanwhile, instead of
    // a look first. Else (or where the file system cannot refuse) the look comes first.
    std::uint32_t rc =
        fresh ? store_file(below, kf, &made_key.values.fd, &made_key.values.ident, true) : kErrFileNotFound;
    if (rc == kErrFileNotFound) {
        KeyFile there;
        rc = load_file(below, &there) == kErrFileNotFound
                 ? store_file(below, kf, &made_key.values.fd, &made_key.values.ident)
                 : kErrAlreadyExists;
    }
    *made = rc != kErrAlreadyExists;
    if (rc == kErrAlreadyExists) rc = kErrSuccess;   // a key made by another: opened as it is
    if (*made && rc == kErrSuccess) {
        kf.committed = static_cast<std::size_t>(made_key.values.ident.st_size);
        made_key.values.kf = std::move(kf);
        made_key.lock_fd = sub_lock.keep_locked();
        made_key.fresh = fresh;
        made_key.locked = true;
    }
    return rc;
}

// The stamp of the key above moved for the subkey made, under the lock of its folder.
std::uint32_t move_stamp_above(KeyWalk& w, const Place& here, std::optional<ParentLock>& lock) {
    const std::vector<std::string>& above = w.comps.empty() && w.parent != nullptr ? w.parent->comps : w.comps;
    // A lock taken on the lock file kept with the key's read goes back with the read.
    const int held_lock = lock.has_value()   ? lock->release()
                          : w.made_above.kept ? std::exchange(w.made_above.lock_fd, -1)
                                              : -1;
    return touch_locked(here, above.empty() ? std::string_view() : std::string_view(above.back()), &w.made_above.values,
                        held_lock, SubkeyChange{SubkeyChange::kMade, w.c});
}

// The rest of the path was made with the key: the walk ends at its deepest key.
void take_chain_names(KeyWalk& w) {
    for (std::string_view name; next_component(w.path, &w.pos, &name);) {
        w.found(std::string(name));
        w.sub += '/';
        append_dir_name(&w.sub, name);
    }
}

// The key of the name is there: its spelling read from the head of its values file.
std::uint32_t take_name_read(KeyWalk& w, const Place& below) {
    w.set_created(false);
    w.made_above.give_back(w.dir);
    std::string spelling;
    bool damaged = false;
    std::size_t after_c = w.pos;
    std::string_view next_c;
    if (read_spelling(below, &spelling, &damaged)) {
        if (!iequal(spelling, w.c)) w.plain = false;   // its directory name is not the spelling's
        w.found(std::move(spelling));
    } else if (damaged && !next_component(w.path, &after_c, &next_c)) {
        return kErrInvalidData;   // the key opened: a key above it is taken as named
    } else {
        w.found(std::string(w.c));
    }
    return kErrSuccess;
}

// The locks the walk held let go; the names of a path that named nothing are the parent's.
void end_walk(KeyWalk& w) {
    w.made_above.reset();
    if (w.made_key.locked) ::flock(w.made_key.lock_fd, LOCK_UN);   // held since it was made
    if (w.comps.empty() && w.parent != nullptr) w.comps = w.parent->comps;   // the parent itself
}

// The handle of the key the walk reached; a key it made starts with what it wrote.
std::uint32_t new_handle(KeyWalk& w, int access, RegKey** out) {
    RegKey* key = new (std::nothrow) RegKey;
    if (key == nullptr) return kErrNotEnoughMemory;
    key->hive = w.hive;
    key->comps = std::move(w.comps);
    key->hive_folder = w.hive_folder != nullptr ? std::move(w.hive_folder) : hive_folder_of(w.hive, w.root);
    key->dir.assign(w.dir);   // begins with root
    key->root_size = w.root.size();
    key->plain = w.plain;
    key->unread_begin = w.unread_begin;
    key->unread_end = w.unread_end;
    key->access = access;
    MadeKey& made_key = w.made_key;
    if (made_key.values.fd >= 0 && made_key.lock_fd >= 0) {
        // As a write of the handle would leave it (see modify): the next write checks under the
        // lock that the file is still as written here.
        key->cache = std::make_shared<KeyFile>(std::move(made_key.values.kf));
        key->cache_dev = made_key.values.ident.st_dev;
        key->cache_ino = made_key.values.ident.st_ino;
        auto pin = std::make_shared<Snapshot>();   // the file is held open by cache_fd
        pin->dev = key->cache_dev;
        pin->ino = key->cache_ino;
        pin->kf = key->cache;
        key->pin = std::move(pin);
        key->cache_fd = made_key.values.fd;
        key->lock_fd = made_key.lock_fd;
        key->lock_generation = fork_generation();
        key->written_in = made_key.taken;
        made_key.values.fd = made_key.lock_fd = -1;
    }
    *out = key;
    return kErrSuccess;
}
}  // namespace
}  // namespace plat::keystore
