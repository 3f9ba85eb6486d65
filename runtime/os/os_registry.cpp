/*
 * Finds the agents registered on this machine by reading the subkeys of the product's registry
 * key. A subkey counts as a live agent when its configuration key has an AGENT_DIR value naming
 * something that exists. Both listing calls go through list_hosts, which asks agent_dir_of about
 * each subkey and keeps the live ones. The listed strings are allocated here and belong to the
 * caller, who gives them back with os_registry_cleanHostList.
 */
#include "runtime/os/os_registry.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "runtime/core/os_diag.h"
#include "runtime/os/os_msg.h"
#include "runtime/platform/plat_clock.h"
#include "runtime/platform/plat_error.h"
#include "runtime/platform/plat_fs.h"
#include "runtime/platform/plat_keystore.h"

namespace {

// Size of each name and path buffer, including the one a caller passes to
// os_registry_get_agent_dir, which must hold this many bytes.
constexpr std::size_t kEntry = 500;
// The waits between attempts grow from 20 to 180 ms, so a key whose directory never turns up costs
// 900 ms in all. A key that cannot be opened is given up at once.
constexpr int kDirAttempts = 10;

std::string product_key() {
    return std::string(OS_REG_SOFTWARE) + "\\" + OS_REG_COMPANY + "\\" + OS_REG_PRODUCT;
}

// 1 live (path filled when given), 2 not.
int agent_dir_of(const char* name, char* path) {
    if (name == nullptr) return 2;
    std::string key_path = product_key() + "\\";
    // The configuration key directly below the product key belongs to the default agent; each
    // other agent has its own below its name.
    key_path += std::strcmp(name, OS_REG_CONFIG) == 0 ? std::string(OS_REG_CONFIG)
                                                     : std::string(name) + "\\" + OS_REG_CONFIG;
    plat::RegKey* key = nullptr;
    if (plat::reg_open(plat::Hive::LocalMachine, key_path, plat::kKeyRead, &key) != 0) return 2;
    int rc = 2;
    for (int attempt = 0; attempt < kDirAttempts; ++attempt) {
        if (attempt > 0) plat::clock_sleep_ms(20 * attempt);
        char dir[kEntry] = {};
        std::uint32_t size = sizeof dir - 1;   // keep room for a NUL the writer left out
        if (plat::reg_get_value(key, "AGENT_DIR", nullptr, dir, &size) != 0) continue;
        dir[size] = '\0';
        // An empty value or a missing directory is tried again, just like a failed read.
        if (dir[0] != '\0' && plat::exists(dir)) {
            if (path != nullptr) std::snprintf(path, kEntry, "%s", dir);
            rc = 1;
            break;
        }
    }
    plat::reg_close(key);
    return rc;
}

// With paths null only names are collected. The list comes back whole or empty: an allocation or
// registry error frees what was gathered and returns 2, while a full list keeps its entries and
// returns 1.
int list_hosts(const char* self, char** names, int* count, char** paths, int capacity) {
    OS_DIAG_TRACE(4, "%s Enter", self);
    if (count != nullptr) *count = 0;
    if (names == nullptr || count == nullptr || capacity <= 0) return 2;
    plat::RegKey* key = nullptr;
    if (plat::reg_open(plat::Hive::LocalMachine, product_key(), plat::kKeyRead, &key) != 0) return 2;
    int kept = 0;
    int rc = 1;
    for (std::uint32_t index = 0;; ++index) {
        // Looks for one more subkey before reporting a full list, so that an exact fit is not
        // traced as cut short.
        if (kept == capacity) {
            char probe[kEntry];
            std::uint32_t room = sizeof probe;
            if (plat::reg_enum_key(key, index, probe, &room) != plat::kErrNoMoreItems) {
                OS_DIAG_trace("%s: the list is full with %d entries; further agents are not listed", self, capacity);
            }
            break;
        }
        char* entry = static_cast<char*>(std::malloc(kEntry));
        OS_DIAG_TRACE(6, "%s: malloc hostList size %d: %p", self, static_cast<int>(kEntry), static_cast<void*>(entry));
        char* path = nullptr;
        if (entry != nullptr && paths != nullptr) {
            path = static_cast<char*>(std::calloc(1, kEntry));
            OS_DIAG_TRACE(6, "%s: malloc pathList size %d: %p", self, static_cast<int>(kEntry), static_cast<void*>(path));
            if (path == nullptr) {
                std::free(entry);
                // Dropping the name as well lets the check below handle both allocation failures
                // in one place.
                entry = nullptr;
            }
        }
        if (entry == nullptr) {
            OS_DIAG_trace("%s ERROR: Failed on malloc for entry #%d", self, static_cast<int>(index));
            rc = 2;
            break;
        }
        // Set anew for each subkey, because the call takes the length through this pointer and may
        // change it.
        std::uint32_t room = kEntry;
        std::uint32_t ret = plat::reg_enum_key(key, index, entry, &room);
        if (ret == plat::kErrNoMoreItems) {
            std::free(entry);
            std::free(path);
            OS_DIAG_TRACE(4, "%s: List complete, number of Agents = %d", self, kept);
            break;
        }
        if (ret != 0) {
            std::free(entry);
            std::free(path);
            OS_DIAG_trace("%s ERROR: Failed on RegEnumKeyEx for entry #%d. ret = %d", self, static_cast<int>(index),
                          static_cast<int>(ret));
            rc = 2;
            break;
        }
        OS_DIAG_TRACE(4, "%s: Get entry %d '%s'", self, static_cast<int>(index), entry);
        int live = paths != nullptr ? os_registry_get_agent_dir(entry, path) : os_registry_is_agent_key(entry);
        if (live == 1) {
            // Renamed only after the live check, which needs the real key name. "Default" is thus
            // a display name and does not lead back to this key when passed to
            // os_registry_get_agent_dir.
            if (std::strcmp(entry, OS_REG_CONFIG) == 0) std::snprintf(entry, kEntry, "%s", "Default");
            OS_DIAG_TRACE(4, "%s: entry %d '%s' is valid Agent", self, static_cast<int>(index), entry);
            names[kept] = entry;
            if (paths != nullptr) paths[kept] = path;
            ++kept;
        } else {
            OS_DIAG_TRACE(4, "%s: entry %d '%s' is not valid Agent", self, static_cast<int>(index), entry);
            // Only kept stands still here while index moves on, so the list has no gaps: with A
            // live, B not and C live, names holds A and C.
            std::free(entry);
            std::free(path);
        }
    }
    plat::reg_close(key);
    if (rc != 1) {
        os_registry_cleanHostList(names, kept);
        if (paths != nullptr) os_registry_cleanHostList(paths, kept);
        kept = 0;
    }
    *count = kept;
    OS_DIAG_TRACE(4, "%s Exit. listSize=%d", self, kept);
    return rc;
}

}  // namespace

int OS_REGISTYRY_getHostList(char** host_list, int* count, int capacity) {
    return list_hosts("OS_REGISTYRY_getHostList", host_list, count, nullptr, capacity);
}

int OS_REGISTYRY_getHostListAndPath(char** host_list, int* count, char** path_list, int capacity) {
    // Refused here, since list_hosts would take a null path list as a request for names only.
    if (path_list == nullptr) {
        if (count != nullptr) *count = 0;
        return 2;
    }
    return list_hosts("OS_REGISTYRY_getHostListAndPath", host_list, count, path_list, capacity);
}

int os_registry_is_agent_key(const char* name) { return agent_dir_of(name, nullptr); }

int os_registry_get_agent_dir(const char* name, char* path) { return agent_dir_of(name, path); }

// Frees the strings but not the array that holds them, and serves name and path lists alike.
// Clearing each slot makes a second call on the same list harmless.
void os_registry_cleanHostList(char** list, int count) {
    if (list == nullptr) return;
    for (int i = 0; i < count; ++i) {
        OS_DIAG_TRACE(6, "os_registry_cleanHostList: free List entry #%d: %p", i, static_cast<void*>(list[i]));
        std::free(list[i]);
        list[i] = nullptr;
    }
}
