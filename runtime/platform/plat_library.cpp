#include "runtime/platform/plat_library.h"

#include <dlfcn.h>
#include <link.h>

#include <mutex>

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
    if (error != nullptr) error->clear();
    return true;
}

}  // namespace plat
