// A key's lock and what is done under it: a key's stamp moved for a subkey made or deleted, the
// lock taken on the lock file kept with a read, and the read kept after a write. The reads kept
// are in plat_keystore_kept.cpp; the handles' changes in plat_keystore.cpp.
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

// The read of the key in dir kept for later calls: its values file fd, open for writing, of
// status ident, holding what kf holds. The lock file *lock_fd goes with it once its lock is let
// go (*lock_fd is then -1); one whose lock stays taken is left to the caller to close.
// subkeys (optional): the key's subkeys as they are with the file as kf holds it, kept with it.
void keep_written(const std::string& dir, int fd, const struct stat& ident, KeyFile&& kf, int* lock_fd,
                  std::vector<std::string>* subkeys) {
    auto snap = std::make_shared<Snapshot>();
    snap->fd = fd;
    snap->writable = true;
    snap->dev = ident.st_dev;
    snap->ino = ident.st_ino;
    snap->kf = std::make_shared<KeyFile>(std::move(kf));
    if (subkeys != nullptr) {
        snap->subkeys = std::move(*subkeys);
        snap->has_subkeys = true;
    }
    if (*lock_fd >= 0 && ::flock(*lock_fd, LOCK_UN) == 0) {
        snap->lock_fd = *lock_fd;
        snap->lock_generation = fork_generation();
        *lock_fd = -1;
    }
    keep_snapshot(dir, std::move(snap));
}

// Moves the stamp of the key in dir to now (keeping everything else); the caller holds its lock.
// A key's stamp moves with every subkey made or deleted below it: the read this process kept of
// the key serves while its file is still the one read, and the key as it is after the change is
// kept in its place, so that neither this nor the next reader reads the whole file again. held
// (optional): the key's file as the caller wrote it under the lock it still holds, taken over.
// change: the change of the key's subkeys the stamp moves for: a list of them kept with the read
// taken goes on with the change made to it (without one the list goes).
std::uint32_t touch_locked(const Place& place, std::string_view spelling_if_new, HeldValues* held,
                           int lock_fd, SubkeyChange change) {
    // lock_fd (optional): the key's lock file, held by the caller, taken here: let go once the
    // stamp moved, and kept open with the read kept of the key for the next change of it.
    struct Lock {
        int fd;
        ~Lock() {
            if (fd >= 0) ::close(fd);
        }
    } lock{lock_fd};
    const std::string& dir = *place.dir;
    KeyFile kf;
    struct stat ident {};
    std::uint32_t rc = kErrFileNotFound;
    const FilePath file = place.file(kValuesFile);
    int fd = -1;
    bool taken = false;
    // The subkeys listed with the read taken: the key's subkeys as they were before the change.
    bool listed = false;
    std::vector<std::string> subkeys;
    if (held != nullptr && held->fd >= 0) {
        kf = std::move(held->kf);
        fd = held->fd;
        held->fd = -1;
        ident = held->ident;
        rc = kErrSuccess;
        taken = true;
        listed = held->listed;
        subkeys = std::move(held->subkeys);
        held->listed = false;
    } else if (writable_snapshot_kept(dir)) {
        // The read kept from this process's last change of the key, its file open for writing:
        // one look at the path shows whether that file is still the key's, as it was left.
        struct stat now {};
        if (::fstatat(place.fd, file.c_str(), &now, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(now.st_mode)) {
            if (std::shared_ptr<Snapshot> snap = take_writable_snapshot(dir, now)) {
                kf = std::move(*snap->kf);
                fd = snap->fd;
                snap->fd = -1;
                ident = now;
                rc = kErrSuccess;
                taken = true;
                listed = snap->has_subkeys;
                subkeys = std::move(snap->subkeys);
            }
        }
    }
    if (taken) {
        // The change goes through the kept file.
    } else if ((fd = ::openat(place.fd, file.c_str(), O_RDWR | O_NOFOLLOW | O_CLOEXEC)) >= 0) {
        if (::fstat(fd, &ident) == 0) {
            if (std::shared_ptr<Snapshot> snap = find_snapshot(dir, ident)) {
                kf = *snap->kf;
                rc = kErrSuccess;
                std::lock_guard<std::mutex> guard(g_snap_lock);   // a listing is added under it
                listed = snap->has_subkeys;
                if (listed) subkeys = snap->subkeys;
            }
        }
        if (rc != kErrSuccess) {
            // Not the file kept: read from the descriptor just opened.
            const int open_fd = fd;
            fd = -1;
            rc = load_open_file(dir, open_fd, &kf, &fd, &ident);
        }
    } else {
        rc = errno == ENOENT || errno == ENOTDIR ? kErrFileNotFound : error_from_errno(errno);
    }
    if (rc == kErrFileNotFound) {
        kf.spelling.assign(spelling_if_new);
    } else if (rc != kErrSuccess) {
        return rc;
    }
    kf.stamp = clock_now();
    thread_local std::string record;   // kept by the thread: a stamp costs no allocation for it
    record.clear();
    append_stamp(&record, kf.stamp);
    bool replaced = false;
    rc = commit_change(place, fd, &kf, record, &replaced);
    if (rc == kErrSuccess && !replaced && fd >= 0) {
        // Appended under the lock: the file holds what kf holds, up to its new commit. A list of
        // the key's subkeys read with the file as it was, changed as they were, lists them now:
        // every change of them takes this lock and moves this file.
        const bool still_listed = listed && change.kind != SubkeyChange::kNone && change.apply(&subkeys);
        keep_written(dir, fd, ident, std::move(kf), &lock.fd, still_listed ? &subkeys : nullptr);
        return rc;
    }
    if (fd >= 0) ::close(fd);
    return rc;
}

// The lock of the key at place taken on the lock file kept with the read this process kept of the
// key (see touch_locked and reg_close), without a look for the lock file: while the values file
// at the key's path, as one look under that lock shows it, is still the file read, up to its
// commit, the folder at the path is the one the lock file was opened in (a folder keeps its lock
// file until the key is deleted, which takes the values file too). Then *values gets that file
// and what it holds, and *lock_fd the lock file, held; else false, and nothing is held.
bool take_kept_lock(const Place& place, HeldValues* values, int* lock_fd) {
    std::shared_ptr<Snapshot> kept = take_locked_snapshot(*place.dir);
    if (kept == nullptr || !KeyLock::lock_exclusive(kept->lock_fd)) return false;
    struct stat now {};
    if (::fstatat(place.fd, place.file(kValuesFile).c_str(), &now, AT_SYMLINK_NOFOLLOW) != 0 ||
        !S_ISREG(now.st_mode) || now.st_dev != kept->dev || now.st_ino != kept->ino ||
        static_cast<std::size_t>(now.st_size) != kept->kf->committed) {
        ::flock(kept->lock_fd, LOCK_UN);
        return false;   // the read and its files go with kept
    }
    values->fd = kept->fd;
    values->ident = now;
    values->kf = std::move(*kept->kf);
    values->listed = kept->has_subkeys;
    values->subkeys = std::move(kept->subkeys);
    *lock_fd = kept->lock_fd;
    kept->fd = kept->lock_fd = -1;
    return true;
}

// The lock taken by take_kept_lock let go with nothing changed: the key's file and lock file go
// back to the reads kept, as they were.
void give_back_kept_lock(const std::string& dir, HeldValues* values, int* lock_fd) {
    if (*lock_fd < 0 || values->fd < 0) return;
    keep_written(dir, values->fd, values->ident, std::move(values->kf), lock_fd,
                 values->listed ? &values->subkeys : nullptr);
    values->fd = -1;
    values->listed = false;
}

}  // namespace plat::keystore
