// What a reader made of one file, kept while the file keeps its identity (device, inode, size,
// modification time): a reader that looks at the same file on every request pays one stat while
// the file is unchanged. A file the registry serves, an empty one and one that changed within
// the last clock tick are read each time.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <utility>

#include "runtime/os/os_file.h"
#include "runtime/platform/plat_fs.h"

template <class T>
class OsFileKept {
public:
    // The contents of path as it is now: the kept ones while its identity is the one they were
    // read at, else what read(path, T*) makes (it answers true when it read the file whole).
    // nullptr when the file cannot be examined here or the read failed: the caller then reads
    // the file its own way, with its own traces.
    template <class Read>
    std::shared_ptr<const T> get(const char* path, Read&& read) {
        plat::FileIdentity now{};
        if (path == nullptr || !plat::file_identity(path, &now) || now.size <= 0) return nullptr;
        std::uint32_t size = 0;
        int spare = 0;
        char created[OS_FILE_CDATE_SIZE] = "";
        char modified[OS_FILE_MDATE_SIZE] = "";
        if (OS_FILE_reg_stat(path, &size, &spare, created, modified) == 1) return nullptr;
        return get_on_disk(path, now, read);
    }

    // The same for a file its reader always opens on disk, whatever the registry serves under its
    // name (a key file), that the caller has just looked at: now is the identity that look saw.
    template <class Read>
    std::shared_ptr<const T> get_on_disk(const char* path, const plat::FileIdentity& now, Read&& read) {
        if (path == nullptr || now.size <= 0) return nullptr;
        {
            std::lock_guard<std::mutex> hold(mutex_);
            if (kept_ != nullptr && identity_ == now && path_ == path) return kept_;
        }
        // Identity taken before the read: a file that changes while it is read differs next time.
        auto made = std::make_shared<T>();
        if (!read(path, made.get())) return nullptr;
        if (plat::identity_settled(now)) {
            std::lock_guard<std::mutex> hold(mutex_);
            kept_ = made;
            identity_ = now;
            path_ = path;
        }
        return made;
    }

private:
    std::mutex mutex_;
    std::shared_ptr<const T> kept_;
    plat::FileIdentity identity_{};
    std::string path_;
};
