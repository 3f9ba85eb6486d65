#include "runtime/platform/plat_kobj.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <new>

#include "runtime/platform/plat_clock.h"
#include "runtime/platform/plat_error.h"
#include "runtime/platform/plat_state.h"
#include "runtime/platform/plat_thread.h"

struct plat::KObj {
    int fd = -1;
    std::mutex m;       // guards owner and count between threads sharing the handle
    int owner = 0;      // kernel thread id of the owning thread, 0 when not owned
    int count = 0;      // nesting of the owner's waits
};

namespace plat {
namespace {

constexpr std::int64_t kPollMs = 10;
constexpr std::size_t kMaxFileName = 200;   // well below NAME_MAX after escaping

// The objects' directory, checked once per state root: it must be the calling account's own
// and closed to everybody else. g_dir_serial numbers each directory taken (0: none yet).
std::mutex g_dir_lock;
std::string g_dir_root;
std::string g_dir;
std::atomic<std::uint64_t> g_dir_serial{0};

// The directory of the state root key into *out, and the number it was taken under into *serial.
bool objects_dir(std::string_view key, std::string* out, std::uint64_t* serial) {
    std::lock_guard<std::mutex> lock(g_dir_lock);
    if (!g_dir.empty() && key == g_dir_root) {
        *out = g_dir;
        *serial = g_dir_serial.load(std::memory_order_relaxed);
        return true;
    }
    std::string dir = state_dir("kobj");
    (void)::chmod(dir.c_str(), 0700);
    struct stat st {};
    if (::lstat(dir.c_str(), &st) != 0) {
        set_last_error_from_errno(errno);
        return false;
    }
    if (!S_ISDIR(st.st_mode) || st.st_uid != ::geteuid() || (st.st_mode & 077) != 0) {
        set_last_error(kErrAccessDenied);
        return false;
    }
    g_dir_root = key;
    g_dir = dir;
    *out = dir;
    *serial = g_dir_serial.load(std::memory_order_relaxed) + 1;
    g_dir_serial.store(*serial, std::memory_order_release);
    return true;
}

std::string_view strip_namespace(std::string_view name) {
    for (std::string_view prefix : {std::string_view("Global\\"), std::string_view("Local\\")}) {
        if (name.substr(0, prefix.size()) == prefix) return name.substr(prefix.size());
    }
    return name;
}

// File name of an object name: letters, digits, '_', ',' and '-' stay, every other byte
// becomes %XX, so no name can leave the directory or collide with another.
std::string file_name(std::string_view name) {
    return escape_file_name(strip_namespace(name), ",", kMaxFileName);
}

int ofd_lock(int fd, short type, off_t start, bool wait) {
    struct flock fl {};
    fl.l_type = type;
    fl.l_whence = SEEK_SET;
    fl.l_start = start;
    fl.l_len = 1;
    for (;;) {
        int rc = ::fcntl(fd, wait ? F_OFD_SETLKW : F_OFD_SETLK, &fl);
        if (rc == 0 || errno != EINTR) return rc;
    }
}

// 1 when another open file description holds a lock on byte 0, 0 when none does, -1 error.
int others_hold(int fd) {
    struct flock fl {};
    fl.l_type = F_WRLCK;
    fl.l_whence = SEEK_SET;
    fl.l_start = 0;
    fl.l_len = 1;
    if (::fcntl(fd, F_OFD_GETLK, &fl) != 0) return -1;
    return fl.l_type != F_UNLCK ? 1 : 0;
}

// The path of a name's object, nullptr (last error set) when it has none. The text is the
// thread's and stays until its next call.
const char* path_of(std::string_view name) {
    // The last two names the thread asked for, each with its file name and, while the objects'
    // directory is still the one taken for the same state root, its path: a process that checks
    // the same objects again and again escapes each name once and takes no lock for it.
    struct Known {
        std::string name;
        std::string file;
        std::uint64_t serial = 0;   // the directory's number when path was made, 0: no path
        std::string root;
        std::string path;
    };
    thread_local Known t_known[2];
    thread_local int t_last = 0;
    const char* env = std::getenv(kStateRootEnv);
    const std::string_view key = env != nullptr ? env : "";
    int at = 0;
    while (at < 2 && (t_known[at].file.empty() || t_known[at].name != name)) ++at;
    if (at < 2) {
        Known& k = t_known[at];
        t_last = at;
        if (k.serial != 0 && k.serial == g_dir_serial.load(std::memory_order_acquire) && k.root == key) {
            return k.path.c_str();
        }
    } else if (strip_namespace(name).empty()) {
        set_last_error(kErrInvalidName);
        return nullptr;
    }
    std::string dir;
    std::uint64_t serial = 0;
    if (!objects_dir(key, &dir, &serial)) return nullptr;
    if (at == 2) {
        at = 1 - t_last;
        t_known[at].name.assign(name);
        t_known[at].file = file_name(name);
    }
    t_last = at;
    Known& k = t_known[at];
    k.serial = serial;
    k.root.assign(key);
    k.path = std::move(dir);
    k.path.push_back('/');
    k.path.append(k.file);
    return k.path.c_str();
}

KObj* make_handle(int fd) {
    KObj* h = new (std::nothrow) KObj;
    if (h == nullptr) {
        ::close(fd);
        set_last_error(kErrNotEnoughMemory);
        return nullptr;
    }
    h->fd = fd;
    return h;
}

KObj* fail_close(int fd, int err) {
    set_last_error_from_errno(err);
    ::close(fd);
    return nullptr;
}

}  // namespace

std::string kobj_file(std::string_view name) {
    const char* path = path_of(name);
    return path != nullptr ? std::string(path) : std::string();
}

KObj* kobj_create(std::string_view name, bool* already_existed) {
    const char* path = path_of(name);
    if (path == nullptr) return nullptr;
    int fd = ::open(path, O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) {
        set_last_error_from_errno(errno);
        return nullptr;
    }
    bool existed = false;
    for (;;) {
        // Nobody else holds the object: this call makes it.
        if (ofd_lock(fd, F_WRLCK, 0, false) == 0) {
            if (ofd_lock(fd, F_RDLCK, 0, false) != 0) return fail_close(fd, errno);
            break;
        }
        if (errno != EAGAIN && errno != EACCES) return fail_close(fd, errno);
        // Somebody holds it (or is making it right now: wait for the downgrade).
        if (ofd_lock(fd, F_RDLCK, 0, true) != 0) return fail_close(fd, errno);
        int others = others_hold(fd);
        if (others < 0) return fail_close(fd, errno);
        if (others == 1) {
            existed = true;
            break;
        }
        // The other holders closed meanwhile: try again to be the maker.
    }
    if (already_existed != nullptr) *already_existed = existed;
    set_last_error(existed ? kErrAlreadyExists : kErrSuccess);
    return make_handle(fd);
}

KObj* kobj_open(std::string_view name) {
    const char* path = path_of(name);
    if (path == nullptr) return nullptr;
    int fd = ::open(path, O_RDWR | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) {
        set_last_error_from_errno(errno);
        return nullptr;
    }
    int others = others_hold(fd);
    if (others < 0) return fail_close(fd, errno);
    if (others == 0) return fail_close(fd, ENOENT);
    if (ofd_lock(fd, F_RDLCK, 0, true) != 0) return fail_close(fd, errno);
    // The last holder may have gone between the probe and the lock.
    others = others_hold(fd);
    if (others < 0) return fail_close(fd, errno);
    if (others == 0) return fail_close(fd, ENOENT);
    set_last_error(kErrSuccess);
    return make_handle(fd);
}

int kobj_exists(std::string_view name) {
    const char* path = path_of(name);
    if (path == nullptr) return -1;
    int fd = ::open(path, O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) {
        if (errno == ENOENT) return 0;
        set_last_error_from_errno(errno);
        return -1;
    }
    int others = others_hold(fd);
    int err = errno;
    ::close(fd);
    if (others < 0) {
        set_last_error_from_errno(err);
        return -1;
    }
    return others;
}

std::uint32_t kobj_wait(KObj* handle, std::int64_t timeout_ms) {
    if (handle == nullptr) {
        set_last_error(kErrInvalidHandle);
        return kErrInvalidHandle;
    }
    const int me = thread_id();
    const TimeMs start = clock_now();
    for (;;) {
        {
            std::lock_guard<std::mutex> lock(handle->m);
            if (handle->owner == me) {
                ++handle->count;
                return kErrSuccess;
            }
            if (handle->owner == 0) {
                if (ofd_lock(handle->fd, F_WRLCK, 1, false) == 0) {
                    handle->owner = me;
                    handle->count = 1;
                    return kErrSuccess;
                }
                if (errno != EAGAIN && errno != EACCES) return set_last_error_from_errno(errno);
            }
        }
        std::int64_t wait = kPollMs;
        if (timeout_ms != kWaitInfinite) {
            const TimeMs now = clock_now();
            const std::int64_t elapsed = (now.sec - start.sec) * 1000 + (now.ms - start.ms);
            if (elapsed >= timeout_ms) {
                set_last_error(kErrWaitTimeout);
                return kErrWaitTimeout;
            }
            if (timeout_ms - elapsed < wait) wait = timeout_ms - elapsed;
        }
        clock_sleep_ms(wait);
    }
}

bool kobj_release(KObj* handle) {
    if (handle == nullptr) {
        set_last_error(kErrInvalidHandle);
        return false;
    }
    std::lock_guard<std::mutex> lock(handle->m);
    if (handle->owner != thread_id()) {
        set_last_error(kErrNotOwner);
        return false;
    }
    if (--handle->count == 0) {
        handle->owner = 0;
        if (ofd_lock(handle->fd, F_UNLCK, 1, false) != 0) {
            set_last_error_from_errno(errno);
            return false;
        }
    }
    return true;
}

bool kobj_close(KObj* handle) {
    if (handle == nullptr) {
        set_last_error(kErrInvalidHandle);
        return false;
    }
    int rc = ::close(handle->fd);   // drops every lock of this handle
    int err = errno;
    delete handle;
    if (rc != 0) {
        set_last_error_from_errno(err);
        return false;
    }
    return true;
}

}  // namespace plat
