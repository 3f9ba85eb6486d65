// Registry-backed tables: a path under "DATA\" whose key exists in the agent instance's
// registry is served from that key, one value per line, under a key lock that every process
// of the instance takes.
#include <strings.h>

#include <algorithm>
#include <cstdio>
#include <cstdint>
#include <cstring>
#include <ctime>
#include <string>
#include <string_view>
#include <vector>

#include "runtime/core/os_diag.h"
#include "runtime/core/ulv_private.h"
#include "runtime/os/os_cluster.h"
#include "runtime/os/os_file.h"
#include "runtime/os/os_file_internal.h"
#include "runtime/os/os_ipc.h"
#include "runtime/os/os_msg.h"
#include "runtime/platform/plat_clock.h"
#include "runtime/platform/plat_error.h"
#include "runtime/platform/plat_keystore.h"

namespace {

constexpr const char* kDataPrefix = "DATA\\";
constexpr const char* kProductKey = "Software\\Morvex Software\\QUARNEL/Agent\\";
constexpr const char* kLockName = "lock_config";
constexpr std::size_t kMaxKeyName = 255;
constexpr int kOpenRetries = 15;
constexpr int kRenameRetries = 10;
constexpr std::size_t kInstanceSize = 521;
constexpr std::size_t kMutexNameSize = 1100;

// The instance's key prefix: the product key, plus the instance for any instance but Default.
// Put together by hand: every look-up of a table file makes it.
bool instance_prefix(const char* instance, char* out, std::size_t size) {
    const bool named = ::strcasecmp(instance, "Default") != 0;
    const std::size_t key = std::strlen(kProductKey);
    const std::size_t name = named ? std::strlen(instance) : 0;
    const std::size_t n = key + (named ? name + 1 : 0);
    if (n >= size) {   // no room: the callers give up
        if (size > 0) out[0] = '\0';
        return false;
    }
    std::memcpy(out, kProductKey, key);
    if (named) {
        std::memcpy(out + key, instance, name);
        out[key + name] = '\\';
    }
    out[n] = '\0';
    return true;
}

// The key name of a path: after its first '\' up to the first '.' after that. A name that is
// empty or has an empty component does not name a table.
bool key_name_of(const char* path, char* out, std::size_t size) {
    const char* start = std::strchr(path, '\\');
    if (start == nullptr) return false;
    ++start;
    std::size_t n = 0;
    while (start[n] != '\0' && start[n] != '.') ++n;
    if (n == 0 || n >= size) return false;
    std::memcpy(out, start, n);
    out[n] = '\0';
    if (out[0] == '\\' || out[n - 1] == '\\' || std::strstr(out, "\\\\") != nullptr) return false;
    return true;
}

int access_of(int mode) {
    switch (mode) {
        case 0: case 3: case 6: return plat::kKeyAll;
        case 7: return plat::kKeyWrite;
        default: return plat::kKeyRead;
    }
}

// src cut to what size holds, as snprintf cuts it.
void copy_text(char* dst, std::size_t size, const char* src) {
    if (size == 0) return;
    const std::size_t n = ::strnlen(src, size - 1);
    std::memcpy(dst, src, n);
    dst[n] = '\0';
}

// The agent's instance name as OS_CLUSTER_getHostName gives it into size bytes (its result in rc),
// kept per thread while what it came from is unchanged: the agent-name variable of the
// environment or, while that is not set, the product key of the registry (its DEFAULT_AGENT
// names the default instance). Every look-up of a table file asks for it, and a table load looks
// up its file twice. serial numbers the answers: a new one each time the name is worked out
// again, so what a caller made of one answer stays good while the number is the same.
struct InstanceKept {
    std::uint64_t serial = 0;
    bool valid = false;
    int size = 0;
    bool from_env = false;
    std::string env;
    plat::RegKeyState state;
    int rc = 2;
    std::string name;
};

const InstanceKept& instance_kept(int size) {
    thread_local InstanceKept kept;
    // Never destroyed: a detached thread may still look up a table while the process exits.
    static const std::string& product_key =
        *new std::string(std::string(OS_REG_SOFTWARE) + "\\" + OS_REG_COMPANY + "\\" + OS_REG_PRODUCT);
    const char* env = std::getenv(OS_AGENT_NAME_ENV);
    if (kept.valid && kept.size == size && kept.from_env == (env != nullptr) &&
        (env != nullptr ? kept.env == env : plat::reg_key_state_holds(plat::Hive::LocalMachine, kept.state))) {
        return kept;
    }
    plat::RegKeyState now;
    const bool known = env != nullptr || plat::reg_key_state(plat::Hive::LocalMachine, product_key, &now);
    std::string out(static_cast<std::size_t>(size > 0 ? size : 1), '\0');
    const int rc = OS_CLUSTER_getHostName(out.data(), size);
    kept.valid = known && (env != nullptr || now.settled);
    kept.size = size;
    kept.from_env = env != nullptr;
    kept.env = env != nullptr ? env : "";
    kept.state = std::move(now);
    kept.rc = rc;
    kept.name.assign(out.data(), strnlen(out.data(), out.size()));
    ++kept.serial;
    return kept;
}

// The instance name into out (size bytes, cut as snprintf cuts); OS_CLUSTER_getHostName's result.
int instance_name(char* out, int size) {
    const InstanceKept& kept = instance_kept(size);
    copy_text(out, static_cast<std::size_t>(size), kept.name.c_str());
    return kept.rc;
}

// Whether a kept key path (or table path) is the one wanted. The paths of one agent's tables
// share everything up to the table's name: compared from the end, two of them part at once,
// without a library call for every kept one.
bool same_key_path(std::string_view kept, std::string_view wanted) {
    if (kept.size() != wanted.size()) return false;
    // Their last bytes (up to eight, as one word) part most of them at once.
    const std::size_t n = kept.size() < 8 ? kept.size() : 8;
    std::uint64_t a = 0;
    std::uint64_t b = 0;
    std::memcpy(&a, kept.data() + kept.size() - n, n);
    std::memcpy(&b, wanted.data() + wanted.size() - n, n);
    return a == b && std::equal(kept.rbegin() + static_cast<std::ptrdiff_t>(n), kept.rend(),
                                wanted.rbegin() + static_cast<std::ptrdiff_t>(n));
}

// The length of the first count components of a key path ("a\\b\\c" has 1, 3, 5 for 1, 2, 3);
// npos when it has fewer.
std::size_t components_prefix(std::string_view path, std::size_t count) {
    std::size_t at = 0;
    for (std::size_t n = 0; n < count; ++n) {
        if (at > path.size()) return std::string_view::npos;
        const std::size_t end = path.find('\\', at);
        if (n + 1 == count) return end == std::string_view::npos ? path.size() : end;
        if (end == std::string_view::npos) return std::string_view::npos;
        at = end + 1;
    }
    return std::string_view::npos;
}

// How many components of a key path the folder of a state stands for: its '/'s after the hive's
// folder (whose own state names it). npos when where lies elsewhere.
std::size_t state_depth(const std::string& where) {
    plat::RegKeyState root;
    if (!plat::reg_key_state(plat::Hive::LocalMachine, "", &root)) return std::string::npos;
    std::string_view dir(root.where);
    constexpr std::string_view kValues = "/.values";
    if (dir.size() > kValues.size() && dir.substr(dir.size() - kValues.size()) == kValues) {
        dir.remove_suffix(kValues.size());
    }
    if (where.size() < dir.size() || where.compare(0, dir.size(), dir) != 0) return std::string::npos;
    if (where.size() > dir.size() && where[dir.size()] != '/') return std::string::npos;
    return static_cast<std::size_t>(std::count(where.begin() + static_cast<std::ptrdiff_t>(dir.size()), where.end(), '/'));
}

// The thread's key-store hold: its number while held (0 outside), how deeply it is held, and the
// last number given out.
thread_local std::uint64_t t_hold = 0;
thread_local int t_hold_depth = 0;
thread_local std::uint64_t t_hold_serial = 0;

// The thread changed the key store: what its hold trusted is looked at again.
void lapse_hold() {
    if (t_hold != 0) t_hold = ++t_hold_serial;
}

// Opens a table's key as plat::reg_open does, but a key this thread found missing is answered
// from one look at the store: the key is kept with the state of the store where it would be made
// (the nearest folder on its path) as it was before the open that missed it, and while that state
// holds, the key is still missing, and so is every key below the same missing folder (the
// nearest folder's next name on the path, spelt the same): on an agent whose store holds no key
// of its own, one state answers for every table. Every table opened, looked at or removed asks
// for its key first, and on an agent that keeps its tables on disk the answer is always that it
// is missing. A key last found there is opened at once, without taking the store's state first.
//
// Inside a key-store hold of the thread (OS_FILE_reg_hold_begin), a missing key whose state was
// taken or found holding once in the hold is answered without another look until the hold ends:
// an application of the audit log asks for the keys of its few tables at every change and every
// save. A key this thread changes through the file layer ends that trust at once.
std::uint32_t open_table_key(const char* key_path, int access, plat::RegKey** key) {
    struct Missing {
        std::string path;
        std::size_t below = std::string::npos;   // length of path's part naming the missing folder
        plat::RegKeyState state;
        std::uint64_t hold = 0;                  // the hold in which state was last seen to hold
    };
    constexpr std::size_t kMaxMissing = 32;
    thread_local std::vector<Missing> missing;
    thread_local std::size_t next_slot = 0;
    thread_local std::vector<std::string> present;
    thread_local std::size_t next_present = 0;
    // Compared as a view: its length is taken once, not at every kept key.
    const std::string_view wanted(key_path);
    for (std::string& p : present) {
        if (!same_key_path(p, wanted)) continue;
        const std::uint32_t err = plat::reg_open(plat::Hive::LocalMachine, key_path, access, key);
        if (err == plat::kErrFileNotFound) p.clear();   // the next look-up takes the state first
        return err;
    }
    for (std::size_t i = 0; i < missing.size(); ++i) {
        Missing& m = missing[i];
        if (m.path.empty()) continue;
        const bool below = m.below != std::string::npos && wanted.size() >= m.below &&
                           (wanted.size() == m.below || wanted[m.below] == '\\') &&
                           wanted.compare(0, m.below, std::string_view(m.path).substr(0, m.below)) == 0;
        if (!below && !same_key_path(m.path, wanted)) continue;
        if ((t_hold != 0 && m.hold == t_hold) || plat::reg_key_state_holds(plat::Hive::LocalMachine, m.state)) {
            m.hold = t_hold;
            *key = nullptr;
            return plat::kErrFileNotFound;
        }
        m.path.clear();   // the slot is free for the next key found missing
        break;
    }
    plat::RegKeyState before;
    const bool known = plat::reg_key_state(plat::Hive::LocalMachine, key_path, &before);
    const std::uint32_t err = plat::reg_open(plat::Hive::LocalMachine, key_path, access, key);
    if (err == plat::kErrFileNotFound && known && before.settled) {
        Missing* slot = nullptr;
        for (Missing& m : missing) {
            if (m.path.empty() || same_key_path(m.path, wanted)) {
                slot = &m;
                break;
            }
        }
        if (slot == nullptr && missing.size() < kMaxMissing) slot = &missing.emplace_back();
        if (slot == nullptr) slot = &missing[next_slot++ % kMaxMissing];
        slot->path.assign(key_path);
        const std::size_t depth = state_depth(before.where);
        slot->below = depth == std::string::npos ? std::string::npos : components_prefix(wanted, depth + 1);
        slot->state = std::move(before);
        slot->hold = t_hold;
    } else if (err == plat::kErrSuccess) {
        std::string* slot = nullptr;
        for (std::string& p : present) {
            if (p.empty()) {
                slot = &p;
                break;
            }
        }
        if (slot == nullptr && present.size() < kMaxMissing) slot = &present.emplace_back();
        if (slot == nullptr) slot = &present[next_present++ % kMaxMissing];
        slot->assign(key_path);
    }
    return err;
}

template <typename Size>
int reg_stat_impl(const char* fn, const char* path, Size* size, int* spare, char* cdate, char* mdate,
                  bool* denied = nullptr) {
    OS_DIAG_TRACE(5, "%s looking in registry for: '%s'", fn, path);
    char key_path[OS_FILE_KEY_PATH_SIZE];
    char key_name[OS_FILE_SUBKEY_SIZE];
    if (OS_FILE_reg_filename2key(path, key_path, key_name) != 1) return 2;
    plat::RegKey* key = nullptr;
    std::uint32_t rc = open_table_key(key_path, plat::kKeyRead, &key);
    if (rc == plat::kErrAccessDenied) {
        OS_DIAG_TRACE(4, "%s ERROR: Failed to open registry key <%s> - ACCESS is DENIED", fn, key_path);
        if (denied != nullptr) *denied = true;
        return 2;
    }
    if (rc != plat::kErrSuccess) {
        // The two callers trace it each in its own words; the name is compared only for a trace.
        OS_DIAG_TRACE(5, std::strcmp(fn, "OS_FILE_reg_stat64") == 0 ? "%s: Open registry key <%s> failed. %s"
                                                                    : "%s Open registry key <%s> failed. %s",
                      fn, key_path, plat::error_text(rc));
        return 2;
    }
    plat::RegKeyInfo info;
    rc = plat::reg_query_info(key, &info);
    if (rc != plat::kErrSuccess) {
        OS_DIAG_TRACE(2, "%s ERROR: Fail to get information on registry key <%s>. %s", fn, key_path,
                      plat::error_text(rc));
        plat::reg_close(key);
        return 2;
    }
    std::time_t t = static_cast<std::time_t>(info.last_write.sec);
    struct tm tm {};
    if (::gmtime_r(&t, &tm) == nullptr) {
        OS_DIAG_TRACE(2, "%s ERROR: Fail to convert time for registry key <%s>. %s", fn, key_path, "");
        plat::reg_close(key);
        return 2;
    }
    char stamp[32];
    std::snprintf(stamp, sizeof stamp, "%.4d%.2d%.2d%.2d%.2d%.2d", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                  tm.tm_hour, tm.tm_min, tm.tm_sec);
    stamp[14] = '\0';
    std::memcpy(cdate, stamp, 15);
    std::memcpy(mdate, stamp, 15);
    *size = 0;
    *spare = 0;
    plat::reg_close(key);
    return 1;
}

}  // namespace

bool os_file_may_be_reg_table(const char* path) { return path != nullptr && std::strstr(path, kDataPrefix) != nullptr; }

namespace {

// OS_FILE_reg_filename2key of a path of len characters under the instance name, worked out.
int key_of_path(const char* path, std::size_t len, const std::string& instance_text, char* key_path, char* key_name) {
    char instance[kInstanceSize];
    copy_text(instance, sizeof instance, instance_text.c_str());
    char name[OS_FILE_SUBKEY_SIZE];
    char prefix[OS_FILE_KEY_PATH_SIZE + kInstanceSize];
    if (len > kMaxKeyName) {
        OS_DIAG_TRACE(2, "ERROR: Registry key name length of %d, is too long. Max length should be %d.",
                      static_cast<int>(len), static_cast<int>(kMaxKeyName));
        OS_DIAG_TRACE(2, "OS_FILE_reg_filename2key: Does not recognize registry key for path: <%s>", path);
        return 2;
    }
    if (!key_name_of(path, name, sizeof name) || !instance_prefix(instance, prefix, sizeof prefix) ||
        std::strlen(prefix) + std::strlen(name) >= OS_FILE_KEY_PATH_SIZE) {
        OS_DIAG_TRACE(2, "OS_FILE_reg_filename2key: Does not recognize registry key for path: <%s>", path);
        return 2;
    }
    const std::size_t plen = std::strlen(prefix);
    std::memcpy(key_path, prefix, plen);
    std::memcpy(key_path + plen, name, std::strlen(name) + 1);
    copy_text(key_name, OS_FILE_SUBKEY_SIZE, name);
    return 1;
}

}  // namespace

namespace {
thread_local bool t_disk_tables_only = false;
}  // namespace

OS_FILE_disk_tables_only::OS_FILE_disk_tables_only() : before_(t_disk_tables_only) { t_disk_tables_only = true; }

OS_FILE_disk_tables_only::~OS_FILE_disk_tables_only() { t_disk_tables_only = before_; }

int OS_FILE_reg_filename2key(const char* path, char* key_path, char* key_name) {
    static const char* const kFn = "OS_FILE_reg_filename2key";
    if (path == nullptr || key_path == nullptr || key_name == nullptr) return 2;
    key_path[0] = '\0';
    key_name[0] = '\0';
    if (t_disk_tables_only) return 2;
    OS_DIAG_TRACE(4, ">>> %s: file_path = '%s'", kFn, path);
    if (std::strstr(path, kDataPrefix) == nullptr) {
        OS_DIAG_TRACE(2, "%s: file path '%s' does not have data file format (%s)", kFn, path, "DATA\\%s.dat");
        return 2;
    }
    const InstanceKept& instance = instance_kept(static_cast<int>(kInstanceSize));
    if (instance.rc != 1) {
        OS_DIAG_TRACE(2, "%s: Failed to get Agent name", kFn);
        return 2;
    }
    // The thread's last paths found to name a table, each with its key, while the instance name
    // they were worked out with is the one in force: a table's load, save and status ask for the
    // same path one after the other, and an application of the audit log goes between a few
    // tables. A new path takes the place of the one kept longest.
    struct Known {
        std::uint64_t serial = 0;   // 0: empty
        std::string path;
        std::string key_path;
        std::string key_name;
    };
    constexpr std::size_t kKnown = 4;
    thread_local Known known[kKnown];
    thread_local std::size_t next_known = 0;
    const std::size_t len = std::strlen(path);
    const std::string_view wanted(path, len);
    for (const Known& k : known) {
        if (k.serial == instance.serial && same_key_path(k.path, wanted)) {
            std::memcpy(key_path, k.key_path.c_str(), k.key_path.size() + 1);
            std::memcpy(key_name, k.key_name.c_str(), k.key_name.size() + 1);
            return 1;
        }
    }
    if (key_of_path(path, len, instance.name, key_path, key_name) != 1) return 2;
    Known& k = known[next_known];
    next_known = (next_known + 1) % kKnown;
    k.serial = instance.serial;
    k.path.assign(wanted);
    k.key_path.assign(key_path);
    k.key_name.assign(key_name);
    return 1;
}

int OS_FILE_build_registry_path(char* key_path, const char* table) {
    static const char* const kFn = "os_file_makeAgentRegistryPath";
    if (key_path == nullptr) return 2;
    key_path[0] = '\0';
    OS_DIAG_TRACE(4, "os_file_makeAgentRegistryPath");
    char instance[501] = {};
    if (instance_name(instance, static_cast<int>(sizeof instance)) != 1) {
        OS_DIAG_trace("%s ERROR: OS_CLUSTER_getHostName", kFn);
        return 2;
    }
    char prefix[OS_FILE_KEY_PATH_SIZE + kInstanceSize];
    if (!instance_prefix(instance, prefix, sizeof prefix)) return 2;
    int n = std::snprintf(key_path, OS_FILE_KEY_PATH_SIZE, "%s%s", prefix, table != nullptr ? table : "");
    if (n < 0 || static_cast<std::size_t>(n) >= OS_FILE_KEY_PATH_SIZE) {
        key_path[0] = '\0';
        return 2;
    }
    OS_DIAG_TRACE(4, "os_file_makeAgentRegistryPath %s", key_path);
    return 1;
}

int OS_FILE_lock_reg_key(plat::KObj** lock, const char* key_path, int retries) {
    static const char* const kFn = "OS_FILE_lock_reg_key";
    if (lock == nullptr || key_path == nullptr) return 2;
    *lock = nullptr;
    char name[kMutexNameSize];
    if (OS_IPC_create_global_mutex_name(kLockName, key_path, name, sizeof name) != 1) return 2;
    OS_DIAG_TRACE(4, "%s: Locking key <%s>. Max retries = %d", kFn, key_path, retries);
    for (int attempt = 1;; ++attempt) {
        OS_IPC_MUTEX handle = nullptr;
        if (OS_IPC_mutex_create_new(&handle, name) == 1) {
            *lock = handle;
            OS_DIAG_TRACE(4, "%s: key <%s> successfully locked", kFn, key_path);
            return 1;
        }
        if (attempt > retries) {
            OS_DIAG_TRACE(1, "%s: Unable to obtain lock on key <%s> after %d retries. Aborting...", kFn, key_path,
                          retries);
            return 2;
        }
        OS_DIAG_TRACE(3, "%s: Unable to obtain lock on key <%s> at %d attempt. Sleeping and will retry after ...", kFn,
                      key_path, attempt);
        plat::clock_sleep_ms(100LL * attempt);
    }
}

int OS_FILE_unlock_reg_key(plat::KObj* lock, const char* key_path) {
    static const char* const kFn = "OS_FILE_unlock_reg_key";
    if (lock == nullptr) {
        OS_DIAG_trace("%s: Cannot unlock key <%s> when sem_id is 0", kFn, key_path != nullptr ? key_path : "");
        return 2;
    }
    int rc = OS_IPC_mutex_close(lock);
    OS_DIAG_TRACE(4, "%s: Unlocking key <%s>. rc = %d", kFn, key_path != nullptr ? key_path : "", rc);
    return rc == 1 ? 1 : 2;
}

int OS_FILE_is_reg_file(fd_reg* r, const char* path, int mode) {
    if (r == nullptr || path == nullptr) return 2;
    OS_DIAG_TRACE(5, "OS_FILE_is_reg_file looking in registry for: '%s'", path);
    char key_path[OS_FILE_KEY_PATH_SIZE];
    char key_name[OS_FILE_SUBKEY_SIZE];
    if (OS_FILE_reg_filename2key(path, key_path, key_name) != 1) return 1;

    int rc = 1;
    plat::RegKey* key = nullptr;
    std::uint32_t err = open_table_key(key_path, access_of(mode), &key);
    if (err == plat::kErrSuccess) {
        OS_DIAG_TRACE(5, "OS_FILE_is_reg_file RegOpenKeyEx success for <%s>", key_path);
        copy_text(r->subkey_name, sizeof r->subkey_name, key_name);
        copy_text(r->key_path, sizeof r->key_path, key_path);
        r->key = key;
        r->key_lock = nullptr;
        r->no_lock = 1;
        r->registry_backed = 1;
        r->value_index = 0;
        r->private_lines = ULVAPI_UTILS_is_private_entry(key_name, nullptr) ? 1 : 0;
        if (mode != OS_FILE_READ_NOLOCK) {
            plat::KObj* lock = nullptr;
            if (OS_FILE_lock_reg_key(&lock, key_path, kOpenRetries) == 1) {
                r->key_lock = lock;
                r->no_lock = 0;
                OS_DIAG_TRACE(5, "OS_FILE_is_reg_file: successfully created lock id %d", 1);
                if (mode == OS_FILE_WRITE && OS_FILE_delete_prev_values(key) != 1) {
                    OS_DIAG_TRACE(2,
                                  "OS_FILE_is_reg_file WARNING: Not all previous values were deleted for registry key "
                                  "<%s>",
                                  key_path);
                }
            } else {
                OS_DIAG_TRACE(1, "OS_FILE_is_reg_file: Failed to lock subkey '%s'. Open for write is not successful",
                              key_name);
                plat::reg_close(key);
                os_file_clear_record(r);
                rc = 2;
            }
        }
    } else if (err == plat::kErrAccessDenied) {
        OS_DIAG_TRACE(4, "OS_FILE_is_reg_file ERROR: Failed to open registry key <%s> - ACCESS is DENIED", key_path);
        rc = 2;
    } else {
        OS_DIAG_TRACE(5, "OS_FILE_is_reg_file: Open registry key <%s> failed. %s", key_path, plat::error_text(err));
    }
    OS_DIAG_TRACE(5, "OS_FILE_is_reg_file: Exit for '%s'. rc=%d", path, rc);
    return rc;
}

int OS_FILE_reg_fgets(char* buffer, int size, fd_reg* r) {
    if (buffer == nullptr || size <= 0 || r == nullptr || r->key == nullptr) return 2;
    buffer[0] = '\0';
    char name[OS_FILE_REG_NAME_MAX + 1];
    // Room for the longest data the writer stores, its NUL, and one byte that keeps any value
    // (whatever its type) terminated.
    char data[OS_FILE_REG_DATA_MAX + 2];
    std::uint32_t name_room = sizeof name;
    std::uint32_t data_room = OS_FILE_REG_DATA_MAX + 1;
    std::uint32_t type = 0;
    const std::uint32_t index = static_cast<std::uint32_t>(r->value_index++);
    if (plat::reg_enum_value(r->key, index, name, &name_room, &type, data, &data_room) != plat::kErrSuccess) {
        return 2;
    }
    data[data_room] = '\0';
    const int needed = static_cast<int>(name_room + data_room + 2);
    if (size < needed) {
        OS_DIAG_TRACE(4, "OS_FILE_reg_fgets ERROR: Max Size = %d < Current Size = %d", size, needed);
        return 2;
    }
    std::snprintf(buffer, static_cast<std::size_t>(size), "%s=%s", name, data);
    return 1;
}

int OS_FILE_reg_fputs(const char* line, fd_reg* r) {
    if (line == nullptr || r == nullptr || r->key == nullptr) return 2;
    std::size_t n = 0;
    while (line[n] != '\0' && line[n] != ' ' && line[n] != '=' && line[n] != '\t' &&
           n < static_cast<std::size_t>(OS_FILE_REG_NAME_MAX)) {
        ++n;
    }
    char name[OS_FILE_REG_NAME_MAX + 1];
    std::memcpy(name, line, n);
    name[n] = '\0';
    const char* rest = line + n;
    while (*rest == ' ' || *rest == '\t' || *rest == '=') ++rest;
    char data[OS_FILE_REG_DATA_MAX + 1];
    std::size_t d = 0;
    if (*rest == '\0') {
        OS_DIAG_TRACE(4, "OS_FILE_reg_fputs WARNING: Value name <%s> has no data", name);
    } else {
        while (rest[d] != '\0' && rest[d] != '\n' && d < static_cast<std::size_t>(OS_FILE_REG_DATA_MAX)) ++d;
        std::memcpy(data, rest, d);
    }
    data[d] = '\0';
    lapse_hold();
    std::uint32_t err =
        plat::reg_set_value(r->key, name, plat::kRegSz, data, static_cast<std::uint32_t>(d + 1));
    if (err != plat::kErrSuccess) {
        OS_DIAG_TRACE(2, "Error is: %s", plat::error_text(err));
        return 2;
    }
    return 1;
}

int OS_FILE_reg_fclose(fd_reg* r) {
    if (r == nullptr) return 2;
    OS_DIAG_TRACE(5, "OS_FILE_reg_fclose: Starting");
    if (r->no_lock == 0 && r->key_lock != nullptr) (void)OS_FILE_unlock_reg_key(r->key_lock, r->key_path);
    r->key_lock = nullptr;
    r->no_lock = 1;
    if (r->key != nullptr) plat::reg_close(r->key);
    r->key = nullptr;
    OS_DIAG_TRACE(5, "OS_FILE_reg_fclose: Exiting. cm_rc=%d", 1);
    return 1;
}

int OS_FILE_reg_stat(const char* path, std::uint32_t* size, int* spare, char* cdate, char* mdate) {
    if (path == nullptr || size == nullptr || spare == nullptr || cdate == nullptr || mdate == nullptr) return 2;
    return reg_stat_impl("OS_FILE_reg_stat", path, size, spare, cdate, mdate);
}

int os_file_reg_stat_checked(const char* path, std::uint32_t* size, int* spare, char* cdate, char* mdate,
                             bool* denied) {
    *denied = false;
    if (path == nullptr || size == nullptr || spare == nullptr || cdate == nullptr || mdate == nullptr) return 2;
    return reg_stat_impl("OS_FILE_reg_stat", path, size, spare, cdate, mdate, denied);
}

int OS_FILE_reg_stat64(const char* path, std::int64_t* size, int* spare, char* cdate, char* mdate) {
    if (path == nullptr || size == nullptr || spare == nullptr || cdate == nullptr || mdate == nullptr) return 2;
    return reg_stat_impl("OS_FILE_reg_stat64", path, size, spare, cdate, mdate);
}

int OS_FILE_delete_prev_values(plat::RegKey* key) {
    for (;;) {
        char name[261];
        std::uint32_t room = sizeof name;
        std::uint32_t err = plat::reg_enum_value(key, 0, name, &room, nullptr, nullptr, nullptr);
        if (err != plat::kErrSuccess) {
            OS_DIAG_TRACE(4, "OS_FILE_delete_prev_values: %s", plat::error_text(err));
            return 1;
        }
        lapse_hold();
        err = plat::reg_delete_value(key, name);
        if (err != plat::kErrSuccess) {
            OS_DIAG_TRACE(2, "ERROR: Fail to delete registry key value <%s>. %s", name, plat::error_text(err));
            return 2;
        }
    }
}

int os_file_delete_reg(const char* path) {
    static const char* const kFn = "os_file_delete_reg";
    char key_path[OS_FILE_KEY_PATH_SIZE];
    char key_name[OS_FILE_SUBKEY_SIZE];
    if (path == nullptr || OS_FILE_reg_filename2key(path, key_path, key_name) != 1) {
        OS_DIAG_TRACE(2, "%s: Failed to transform reg_path '%s' into registry path", kFn, path != nullptr ? path : "");
        return 2;
    }
    OS_DIAG_TRACE(4, "%s: reg_path '%s' transformed into registry path '%s'", kFn, path, key_path);
    lapse_hold();
    std::uint32_t err = plat::reg_delete_key(plat::Hive::LocalMachine, key_path);
    if (err == plat::kErrSuccess) {
        OS_DIAG_TRACE(4, "%s: Successfully deleted registry key <%s>", kFn, key_path);
        return 1;
    }
    if (err == plat::kErrAccessDenied) {
        OS_DIAG_TRACE(2, "%s: ERROR. Failed to delete registry key <%s> - ACCESS is DENIED", kFn, key_path);
    } else {
        OS_DIAG_TRACE(2, "%s: ERROR. Delete registry key <%s> failed. %s", kFn, key_path, plat::error_text(err));
    }
    return 2;
}

int os_file_rename_reg(fd_reg* source, const char* from_path, const char* to_path) {
    static const char* const kFn = "os_file_rename_reg";
    if (source == nullptr || from_path == nullptr || to_path == nullptr) return 2;
    OS_DIAG_TRACE(3, "%s: Starting. from_reg_path '%s'. to_reg_path '%s'", kFn, from_path, to_path);
    char from_key[OS_FILE_KEY_PATH_SIZE], from_name[OS_FILE_SUBKEY_SIZE];
    char to_key[OS_FILE_KEY_PATH_SIZE], to_name[OS_FILE_SUBKEY_SIZE];
    if (OS_FILE_reg_filename2key(from_path, from_key, from_name) != 1) {
        OS_DIAG_TRACE(2, "%s: Failed to transform from_reg_path '%s' into registry path", kFn, from_path);
        return 2;
    }
    if (OS_FILE_reg_filename2key(to_path, to_key, to_name) != 1) {
        OS_DIAG_TRACE(2, "%s: Failed to transform to_reg_path '%s' into registry path", kFn, to_path);
        return 2;
    }
    // A table renamed onto itself stays as it is: deleting the target would delete it.
    if (::strcasecmp(from_key, to_key) == 0) {
        OS_DIAG_TRACE(3, "%s: Exit. from_reg_path '%s'. to_reg_path '%s'. rc=%d", kFn, from_path, to_path, 1);
        return 1;
    }
    const char* new_name = std::strrchr(to_name, '\\');
    if (new_name != nullptr) {
        ++new_name;
        OS_DIAG_TRACE(4, "%s: Key <%s> truncated to registry key <%s>", kFn, to_name, new_name);
    } else {
        new_name = to_name;
    }
    plat::KObj* lock = nullptr;
    if (OS_FILE_lock_reg_key(&lock, to_key, kRenameRetries) != 1) {
        OS_DIAG_TRACE(2, "%s: Failed to lock subkey '%s'. Rename will not take place", kFn, to_name);
        return 2;
    }
    (void)os_file_delete_reg(to_path);

    // The source key is renamed within its parent.
    char parent_path[OS_FILE_KEY_PATH_SIZE];
    copy_text(parent_path, sizeof parent_path, from_key);
    char* cut = std::strrchr(parent_path, '\\');
    const char* old_name = from_key + (cut != nullptr ? (cut - parent_path) + 1 : 0);
    if (cut != nullptr) *cut = '\0';
    int rc;
    plat::RegKey* parent = nullptr;
    std::uint32_t err = plat::reg_open(plat::Hive::LocalMachine, cut != nullptr ? parent_path : "", plat::kKeyAll,
                                       &parent);
    if (err == plat::kErrSuccess) {
        lapse_hold();
        err = plat::reg_rename_key(parent, old_name, new_name);
        plat::reg_close(parent);
    }
    if (err == plat::kErrSuccess) {
        OS_DIAG_TRACE(3, "%s: Successfully renamed registry key <%s> to <%s>", kFn, from_key, new_name);
        rc = 1;
    } else if (err == plat::kErrAccessDenied) {
        OS_DIAG_TRACE(2, "%s: ERROR. Failed to rename registry key <%s> to <%s> - ACCESS is DENIED", kFn, from_key,
                      new_name);
        rc = 2;
    } else {
        OS_DIAG_TRACE(2, "%s: ERROR. Rename registry key <%s> to <%s> failed. %s", kFn, from_key, new_name,
                      plat::error_text(err));
        rc = OS_FILE_RC_REG_RENAME;
    }
    (void)OS_FILE_unlock_reg_key(lock, to_key);
    OS_DIAG_TRACE(3, "%s: Exit. from_reg_path '%s'. to_reg_path '%s'. rc=%d", kFn, from_path, to_path, rc);
    return rc;
}

void OS_FILE_reg_hold_begin() {
    if (t_hold_depth++ == 0) t_hold = ++t_hold_serial;
}

void OS_FILE_reg_hold_end() {
    if (t_hold_depth > 0 && --t_hold_depth == 0) t_hold = 0;
}

std::uint64_t OS_FILE_reg_hold_number() { return t_hold; }
