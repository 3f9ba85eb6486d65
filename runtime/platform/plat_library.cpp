#include "runtime/platform/plat_library.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <link.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <map>
#include <mutex>
#include <vector>

#include "runtime/platform/plat_error.h"
#include "runtime/platform/plat_fs.h"

namespace plat {
namespace {

// dlerror's text is per thread, but dlopen and dlerror from two threads must not interleave
// between the call and the reading of its text.
std::mutex g_loader_lock;

void take_error(std::string* error) {
    const char* text = ::dlerror();
    if (error != nullptr) *error = text != nullptr ? text : "";
}

// The libraries lib_open_file loaded, by the device and inode of the file judged. The loader
// knows each by "/proc/self/fd/<folder>/<name>", as the name of a library it loaded then, or as
// one more name of a library it had loaded already (the same file, told by device and inode).
// It keeps such a name as long as the library stays loaded: so does this table the folder's
// descriptor, since closed, its number could be given to another folder, and a later load
// under that name would be taken for the library that still carries it (and the library's own
// location would lead nowhere). A file loaded again is asked for by the library's own name,
// which adds no name and no descriptor. Under g_loader_lock.
struct Loaded {
    void* handle;
    std::string name;          // the loader's name of the library
    ElfW(Addr) base;           // where it is loaded: with the name, tells it is still there
    std::vector<int> folders;  // the descriptors names of it stand on
};
std::map<std::pair<dev_t, ino_t>, Loaded> g_loaded;
std::vector<int> g_stranded;   // descriptors of names a library not taken may still carry

std::string descriptor_name(int fd) { return "/proc/self/fd/" + std::to_string(fd); }

// Whether a loaded object is known by that name (and, base not 0, loaded there).
bool loaded_as(const std::string& name, ElfW(Addr) base = 0) {
    struct Look {
        const std::string* name;
        ElfW(Addr) base;
        bool found;
    } look{&name, base, false};
    ::dl_iterate_phdr(
        [](dl_phdr_info* info, std::size_t, void* data) {
            auto* l = static_cast<Look*>(data);
            l->found = info->dlpi_name != nullptr && *l->name == info->dlpi_name &&
                       (l->base == 0 || l->base == info->dlpi_addr);
            return l->found ? 1 : 0;
        },
        &look);
    return look.found;
}

// Forgets the libraries that are no longer loaded, closing their descriptors.
void forget_unloaded() {
    for (auto it = g_loaded.begin(); it != g_loaded.end();) {
        if (loaded_as(it->second.name, it->second.base)) {
            ++it;
            continue;
        }
        for (int fd : it->second.folders) ::close(fd);
        it = g_loaded.erase(it);
    }
}

// A descriptor of the folder above 2 under which no loaded library carries the name (one
// whose descriptor was closed behind this layer's back still could); -1 with errno.
int fresh_folder(int folder, const std::string& name) {
    std::vector<int> taken;
    int copy = ::fcntl(folder, F_DUPFD_CLOEXEC, 3);
    while (copy >= 0 && loaded_as(descriptor_name(copy) + "/" + name) && taken.size() < 64) {
        taken.push_back(copy);
        copy = ::fcntl(folder, F_DUPFD_CLOEXEC, 3);
    }
    const int error = errno;
    for (int t : taken) ::close(t);
    if (copy >= 0 && loaded_as(descriptor_name(copy) + "/" + name)) {
        ::close(copy);
        copy = -1;
    }
    errno = error;
    return copy;
}

void replace_all(std::string& text, const std::string& from, const std::string& to) {
    for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
        text.replace(at, from.size(), to);
    }
}

// Whether the name in the folder is still the file judged (its device and inode in *judged).
bool still_judged(const TrustedFile& file, int folder, const struct stat& judged) {
    struct stat named {};
    return ::fstatat(folder, file.name().c_str(), &named, AT_SYMLINK_NOFOLLOW) == 0 && judged.st_dev == named.st_dev &&
           judged.st_ino == named.st_ino;
}

}  // namespace

std::string lib_path(std::string_view name) {
    std::string n(name);
    if (n.size() >= 4) {
        std::string_view ext = std::string_view(n).substr(n.size() - 4);
        if (ext == ".dll" || ext == ".DLL") n.replace(n.size() - 4, 4, ".so");
    }
    return os_path(n);
}

void* lib_open(std::string_view name, std::string* error, bool resident) {
    std::string path = lib_path(name);
    std::lock_guard<std::mutex> lock(g_loader_lock);
    (void)::dlerror();
    const int flags = RTLD_NOW | RTLD_LOCAL | (resident ? RTLD_NODELETE : 0);
    void* lib = path.empty() ? nullptr : ::dlopen(path.c_str(), flags);
    if (lib == nullptr) {
        if (path.empty()) {
            if (error != nullptr) *error = "empty library name";
        } else {
            take_error(error);
        }
        set_last_error(kErrModNotFound);
        return nullptr;
    }
    if (error != nullptr) error->clear();
    return lib;
}

void* lib_open_file(const TrustedFile& file, std::string* error, bool resident) {
    auto fail = [&](const std::string& text) -> void* {
        if (error != nullptr) *error = text;
        set_last_error(kErrModNotFound);
        return nullptr;
    };
    struct stat judged {};
    if (!file.is_open() || file.folder_fd() < 0) return fail(file.path() + ": " + std::strerror(EBADF));
    if (::fstat(file.fd(), &judged) != 0) return fail(file.path() + ": " + std::strerror(errno));
    const int flags = RTLD_NOW | RTLD_LOCAL | (resident ? RTLD_NODELETE : 0);
    std::lock_guard<std::mutex> lock(g_loader_lock);
    forget_unloaded();
    const auto key = std::make_pair(judged.st_dev, judged.st_ino);
    if (const auto known = g_loaded.find(key); known != g_loaded.end()) {
        void* lib = ::dlopen(known->second.name.c_str(), flags | RTLD_NOLOAD);
        (void)::dlerror();
        if (lib == known->second.handle) {
            if (error != nullptr) error->clear();
            return lib;
        }
        if (lib != nullptr) ::dlclose(lib);
    }
    const int folder = fresh_folder(file.folder_fd(), file.name());
    if (folder < 0) return fail(file.path() + ": " + std::strerror(errno));
    const std::string name = descriptor_name(folder) + "/" + file.name();
    if (!still_judged(file, folder, judged)) {
        ::close(folder);
        return fail(file.path() + " was replaced after it was judged");
    }
    (void)::dlerror();
    void* lib = ::dlopen(name.c_str(), flags);
    if (lib == nullptr) {
        std::string text;
        take_error(&text);
        replace_all(text, name, file.path());
        ::close(folder);
        return fail(text);
    }
    if (!still_judged(file, folder, judged)) {
        // Replaced while the loader opened it: which of the two it mapped cannot be told. A
        // library that stays (resident, or loaded before) may keep the name: so does the folder
        // its descriptor, for good.
        ::dlclose(lib);
        g_stranded.push_back(folder);
        return fail(file.path() + " was replaced while it was loaded");
    }
    link_map* map = nullptr;
    if (::dlinfo(lib, RTLD_DI_LINKMAP, &map) != 0) (void)::dlerror();
    Loaded& loaded = g_loaded[key];
    if (loaded.handle != lib) {
        loaded.handle = lib;
        loaded.name = map != nullptr && map->l_name != nullptr ? map->l_name : name;
        loaded.base = map != nullptr ? map->l_addr : 0;
    }
    loaded.folders.push_back(folder);
    if (error != nullptr) error->clear();
    return lib;
}

void* lib_open_loaded(std::string_view name) {
    std::string path = lib_path(name);
    if (path.empty()) {
        set_last_error(kErrModNotFound);
        return nullptr;
    }
    std::lock_guard<std::mutex> lock(g_loader_lock);
    void* lib = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL | RTLD_NOLOAD);
    (void)::dlerror();
    if (lib == nullptr) set_last_error(kErrModNotFound);
    return lib;
}

void* lib_symbol(void* lib, const char* symbol, std::string* error) {
    if (lib == nullptr || symbol == nullptr) {
        if (error != nullptr) *error = lib == nullptr ? "no library handle" : "no symbol name";
        set_last_error(lib == nullptr ? kErrInvalidHandle : kErrInvalidParameter);
        return nullptr;
    }
    std::lock_guard<std::mutex> lock(g_loader_lock);
    (void)::dlerror();
    void* addr = ::dlsym(lib, symbol);
    if (addr == nullptr) {
        take_error(error);
        set_last_error(kErrProcNotFound);
        return nullptr;
    }
    if (error != nullptr) error->clear();
    return addr;
}

void* lib_own_symbol(void* lib, const char* symbol, std::string* error) {
    void* addr = lib_symbol(lib, symbol, error);
    if (addr == nullptr) return nullptr;
    std::lock_guard<std::mutex> lock(g_loader_lock);
    link_map* own = nullptr;
    link_map* holder = nullptr;
    Dl_info info{};
    if (::dlinfo(lib, RTLD_DI_LINKMAP, &own) != 0 ||
        ::dladdr1(addr, &info, reinterpret_cast<void**>(&holder), RTLD_DL_LINKMAP) == 0 || holder != own) {
        (void)::dlerror();
        if (error != nullptr) *error = std::string(symbol) + ": not defined by the library itself";
        set_last_error(kErrProcNotFound);
        return nullptr;
    }
    return addr;
}

bool lib_close(void* lib, std::string* error) {
    if (lib == nullptr) {
        if (error != nullptr) *error = "no library handle";
        set_last_error(kErrInvalidHandle);
        return false;
    }
    std::lock_guard<std::mutex> lock(g_loader_lock);
    (void)::dlerror();
    if (::dlclose(lib) != 0) {
        take_error(error);
        set_last_error(kErrInvalidHandle);
        return false;
    }
    forget_unloaded();
    if (error != nullptr) error->clear();
    return true;
}

}  // namespace plat
