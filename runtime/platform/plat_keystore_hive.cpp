// The key store's state root and its two hives' folders (made once, held open), and the settings
// tests give the store (keys denied, renames failing). The handles and the walk that opens a key
// are in plat_keystore.cpp.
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

// ---- test settings ----

std::mutex g_hook_lock;
// "<hive>\<lower-case path>". This and the globals below are never destroyed: a detached thread may
// still open a key while the process exits.
std::set<std::string>& g_denied = *new std::set<std::string>();
bool g_fail_rename = false;
std::uint32_t g_fail_rename_code = kErrAccessDenied;
// Moves with every change of the settings above: a key's state taken before it is another.
std::atomic<std::uint64_t> g_settings_generation{0};

std::string hook_key(Hive hive, const std::vector<std::string>& comps) {
    std::string k = hive_dir_name(hive);
    for (const std::string& c : comps) k += "\\" + lower(c);
    return k;
}

bool denied(Hive hive, const std::vector<std::string>& comps) {
    std::lock_guard<std::mutex> lock(g_hook_lock);
    return !g_denied.empty() && g_denied.count(hook_key(hive, comps)) != 0;
}

// The hive directories, made once per state root; the store is the agent account's own.
std::mutex g_root_lock;
std::string& g_root_env = *new std::string();
std::string& g_root_dir = *new std::string();
bool g_hive_ready[2] = {false, false};   // hive directory known to exist under g_root_dir

HiveFolderRef g_hive_folder[2];        // under g_root_lock; opened at the first call that asks for it
bool g_hive_folder_tried[2] = {false, false};

void forget_hive_folders() {
    std::lock_guard<std::mutex> lock(g_root_lock);
    for (int slot = 0; slot < 2; ++slot) {
        g_hive_folder[slot].reset();
        g_hive_folder_tried[slot] = false;
        g_hive_ready[slot] = false;
    }
    g_root_dir.clear();
    g_root_env.clear();
}

// Under g_root_lock, with the hive ready at path: its folder, opened at the first call that asks
// (a process that never walks a key holds no descriptor for it).
HiveFolderRef hive_folder_locked(int slot, std::string_view path) {
    if (g_hive_folder[slot] == nullptr && !g_hive_folder_tried[slot]) {
        g_hive_folder_tried[slot] = true;
        auto opened = std::make_shared<HiveFolder>();
        opened->fd = ::open(std::string(path).c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
        if (opened->fd >= 0) g_hive_folder[slot] = std::move(opened);
    }
    return g_hive_folder[slot];
}

// The hive made already under the same state root: its path into *out (room for extra more
// made at once, the room *out has kept), and with folder its folder held open. false when the
// hive is still to be made.
bool made_hive_path(Hive hive, std::size_t extra, std::string* out, HiveFolderRef* folder) {
    const char* env = std::getenv(kStateRootEnv);
    const int slot = hive == Hive::LocalMachine ? 0 : 1;
    std::lock_guard<std::mutex> lock(g_root_lock);
    if (!g_hive_ready[slot] || g_root_dir.empty() || g_root_env.compare(env != nullptr ? env : "") != 0) return false;
    const char* name = hive_dir_name(hive);
    out->reserve(g_root_dir.size() + 1 + std::strlen(name) + extra);
    out->assign(g_root_dir).append(1, '/').append(name);
    if (folder != nullptr) *folder = hive_folder_locked(slot, *out);
    return true;
}

// extra: room the caller wants after the hive's path, reserved at once. folder (optional): the
// hive's folder held open, or null when it could not be opened (the caller then names whole
// paths).
std::string hive_root(Hive hive, std::size_t extra, HiveFolderRef* folder) {
    if (folder != nullptr) folder->reset();
    std::string path;
    if (made_hive_path(hive, extra, &path, folder)) return path;
    const char* env = std::getenv(kStateRootEnv);
    const int slot = hive == Hive::LocalMachine ? 0 : 1;
    std::string key = env != nullptr ? env : "";
    std::string base;
    {
        std::lock_guard<std::mutex> lock(g_root_lock);
        if (g_root_dir.empty() || key != g_root_env) {
            g_root_dir = state_dir("registry");
            (void)::chmod(g_root_dir.c_str(), 0700);
            g_root_env = key;
            g_hive_ready[0] = g_hive_ready[1] = false;
            g_hive_folder[0].reset();
            g_hive_folder[1].reset();
            g_hive_folder_tried[0] = g_hive_folder_tried[1] = false;
        }
        base = g_root_dir;
    }
    std::string dir = base + "/" + hive_dir_name(hive);
    {
        std::lock_guard<std::mutex> lock(g_root_lock);
        if (g_hive_ready[slot] && base == g_root_dir) {
            if (folder != nullptr) *folder = hive_folder_locked(slot, dir);
            return dir;
        }
    }
    if (!is_dir(dir)) {
        (void)::mkdir(dir.c_str(), 0700);
        KeyLock lock(dir);
        if (lock.error() == kErrSuccess) {
            KeyFile kf;
            if (load_file(dir, &kf) == kErrFileNotFound) {
                kf.spelling = hive == Hive::LocalMachine ? "HKEY_LOCAL_MACHINE" : "HKEY_CURRENT_USER";
                kf.stamp = clock_now();
                store_file(dir, kf);
            }
        }
    }
    if (is_dir(dir)) {
        std::lock_guard<std::mutex> lock(g_root_lock);
        if (base == g_root_dir) {
            g_hive_ready[slot] = true;
            if (folder != nullptr) *folder = hive_folder_locked(slot, dir);
        }
    }
    return dir;
}

// hive_root into *out, whose room is kept: a caller that keeps no copy of the path (a buffer of
// its thread) costs no allocation for it once the hive is made.
void hive_root_into(std::string* out, Hive hive, std::size_t extra) {
    if (!made_hive_path(hive, extra, out, nullptr)) *out = hive_root(hive, extra);
}

// The folder of the hive whose path is root (as hive_root gave it), held open; null when the
// store has since moved to another state root or the folder cannot be opened. With held_only,
// null as well while no call has opened it yet.
HiveFolderRef hive_folder_of(Hive hive, std::string_view root, bool held_only) {
    const int slot = hive == Hive::LocalMachine ? 0 : 1;
    const char* name = hive_dir_name(hive);
    const std::size_t n = std::strlen(name);
    std::lock_guard<std::mutex> lock(g_root_lock);
    if (!g_hive_ready[slot] || g_root_dir.empty() || root.size() != g_root_dir.size() + 1 + n ||
        root.compare(0, g_root_dir.size(), g_root_dir) != 0 || root[g_root_dir.size()] != '/' ||
        root.compare(g_root_dir.size() + 1, n, name) != 0) {
        return nullptr;
    }
    if (held_only) return g_hive_folder[slot];
    return hive_folder_locked(slot, root);
}

}  // namespace plat::keystore
