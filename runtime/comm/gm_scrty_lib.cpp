// The security module binding: loads the module from the agent's EXE folder (trusted paths only),
// binds its entry points by name and sets up the one security context under the numbered lock
// 112. The context is read without a lock on the fast path, so it is an atomic pointer published
// only after the tables are written.
#include "runtime/comm/gm_scrty_lib.h"

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "runtime/core/gm_param.h"
#include "runtime/core/os_diag.h"
#include "runtime/core/ulvlist.h"
#include "runtime/os/os_file.h"
#include "runtime/os/os_file_kept.h"
#include "runtime/os/os_ipc.h"
#include "runtime/os/os_msg.h"
#include "runtime/os/os_proc.h"
#include "runtime/os/os_proc_dir.h"
#include "runtime/platform/plat_fs.h"
#include "runtime/platform/plat_trust.h"

namespace {

GM_SCRTY_CONTEXT g_context{nullptr};
void* g_module = nullptr;   // written only under lock 112
QRNSECU_TABLE g_qrnsecu{};
STRING_ENCRYPTORS_TABLE g_encryptors{};
std::atomic<bool> g_encryptors_bound{false};
// Moves whenever a module is let go or a context is set up: what was asked of one module is not
// taken for another's.
std::atomic<std::uint64_t> g_module_generation{0};
thread_local int t_fips_override = -1;

constexpr int kLockId = 112;
constexpr int kLockWaitMs = 30000;
constexpr int kCipherSize = 2048;

// Resolves names[i] into slots[i] in order; 2 at the first name that does not resolve.
int bind(const char* const* names, void** slots, int count) {
    char err[256] = {};
    for (int i = 0; i < count; ++i) {
        if (OS_LIB_resolve_function(g_module, names[i], &slots[i], err) != 1) {
            OS_DIAG_trace("Function %s could not be resolved", names[i]);
            return 2;
        }
    }
    return 1;
}

constexpr const char* kQrnsecuNames[] = {
    "QRNSECU_init",           "QRNSECU_cleanup",        "QRNSECU_getLastErrorMsg",   "QRNSECU_getSSLVersion",
    "QRNSECU_getSSLPlatform", "QRNSECU_getSSLBuiltOn",  "QRNSECU_getSSLFipsMode",    "QRNSECU_base_64_decode",
    "QRNSECU_base_64_encode", "QRNSECU_aes_256_encrypt_1", "QRNSECU_aes_256_encrypt_2", "QRNSECU_aes_256_decrypt_1",
    "QRNSECU_aes_256_decrypt_2"};
constexpr const char* kEncryptorNames[] = {"QrnStringEncryptors_init",
                                           "QrnStringEncryptors_cleanup",
                                           "QrnStringEncryptors_encrypt",
                                           "QrnStringEncryptors_decrypt",
                                           "QrnStringEncryptors_encrypt_with_iv",
                                           "QrnStringEncryptors_decrypt_with_iv",
                                           "QrnStringEncryptors_encrypt_with_iv_and_key",
                                           "QrnStringEncryptors_decrypt_with_iv_and_key",
                                           "QrnStringEncryptors_encrypt_with_key_file_path",
                                           "QrnStringEncryptors_decrypt_key_file_path",
                                           "QrnStringEncryptors_get_strongest_cipher",
                                           "QrnStringEncryptors_get_supported_cipher_csv"};
static_assert(sizeof kQrnsecuNames / sizeof *kQrnsecuNames == sizeof(QRNSECU_TABLE) / sizeof(void*));
static_assert(sizeof kEncryptorNames / sizeof *kEncryptorNames == sizeof(STRING_ENCRYPTORS_TABLE) / sizeof(void*));

void unload() {
    if (g_module != nullptr) OS_LIB_detach(g_module);
    g_module = nullptr;
    g_qrnsecu = {};
    g_encryptors = {};
    g_encryptors_bound.store(false);
    g_module_generation.fetch_add(1);
}

const char* text(const char* s) { return s != nullptr ? s : ""; }

// Holds lock 112 for its lifetime once taken.
class Section {
public:
    Section(const char* fn) {
        char name[OS_IPC_LOCK_NAME_SIZE] = {};
        if (OS_IPC_sem_make_name2(OS_PROC_get_thread_name(), name, kLockId) != 1) {
            OS_DIAG_trace("%s: Unable to create synchronization semaphore file name", fn);
            return;
        }
        OS_DIAG_TRACE(4, "%s: QRNSECU semaphore name - %s", fn, name);
        if (OS_IPC_sem_create(&id_, name, kLockWaitMs / 1000) != 1 || OS_IPC_sem_lock(id_, kLockWaitMs) != 1) {
            OS_DIAG_trace("%s: Unable to create semaphore lock for name %s", fn, name);
            return;
        }
        held_ = true;
    }
    ~Section() {
        if (held_) OS_IPC_sem_unlock(id_);
    }
    Section(const Section&) = delete;
    Section& operator=(const Section&) = delete;
    bool held() const { return held_; }

private:
    std::int64_t id_ = 0;
    bool held_ = false;
};

// Under lock 112 with the context empty: load, bind and start the module.
int start_module(GM_SCRTY_CONTEXT* ctx, const char* fn) {
    const int fips = GM_SCRTY_is_FIPS_on(GM_PARAM_LOAD_FORCE) == 1 ? 1 : 0;
    OS_DIAG_TRACE(5, "%s: Before QRNSECU_init", fn);
    if (int rc = gm_scrty_load_veverizir_lib(); rc != 1) {
        OS_DIAG_TRACE(3, "%s: Failed to Load qrnsecure Library rc=%d", fn, rc);
        return 2;
    }
    char alias_name[OS_FILE_PATH_SIZE] = {};
    char alias_path[OS_FILE_PATH_SIZE] = {};
    if (int rc = OS_FILE_build_filetype(nullptr, 0, alias_path, alias_name, OS_FILE_TYPE_KEY_ALIAS); rc != 1) {
        OS_DIAG_TRACE(3, "%s: Failed to get KeyAlias file name rc=%d", fn, rc);
        unload();
        return 2;
    }
    void* made = nullptr;
    int sec_rc = 0;
    const bool gcm = g_encryptors_bound.load();
    if (gcm) {
        OS_DIAG_TRACE(5, "Alias file name: %s ending:", alias_path);
        // The module opens the file itself: it gets the path in the system's own form.
        sec_rc = g_encryptors.QrnStringEncryptors_init(&made, fips, plat::os_path(alias_path).c_str());
    } else {
        sec_rc = g_qrnsecu.QRNSECU_init(&made, fips);
        OS_DIAG_TRACE(5, "%s: After  QRNSECU_init. sec_rc=%d", fn, sec_rc);
    }
    if (sec_rc != 0) {
        OS_DIAG_trace("Failed to init qrnsecure library [rc = %d]", sec_rc);
        if (made != nullptr) {
            OS_DIAG_trace("Last error message: %s", text(g_qrnsecu.QRNSECU_getLastErrorMsg(made)));
            if (gcm) {
                OS_DIAG_TRACE(5, " >> QrnStringEncryptors_cleanup ctx : %p", made);
                g_encryptors.QrnStringEncryptors_cleanup(&made);
            } else {
                OS_DIAG_TRACE(5, " >> QRNSECU_cleanup ctx : %p", made);
                g_qrnsecu.QRNSECU_cleanup(&made);
            }
        }
        unload();   // the next call loads the module again
        return 2;
    }
    OS_DIAG_TRACE(4, " >> ctx initialized");
    OS_DIAG_TRACE(5, " >> ==============================================");
    OS_DIAG_TRACE(5, " >> ctx               : %p", made);
    OS_DIAG_TRACE(5, " >> openssl version   : %s", text(g_qrnsecu.QRNSECU_getSSLVersion(made)));
    OS_DIAG_TRACE(5, " >> openssl platform  : %s", text(g_qrnsecu.QRNSECU_getSSLPlatform(made)));
    OS_DIAG_TRACE(5, " >> openssl built on  : %s", text(g_qrnsecu.QRNSECU_getSSLBuiltOn(made)));
    OS_DIAG_TRACE(5, " >> openssl fips mode : %d", g_qrnsecu.QRNSECU_getSSLFipsMode(made));
    g_module_generation.fetch_add(1);
    ctx->store(made, std::memory_order_release);
    return 1;
}

}  // namespace

GM_SCRTY_CONTEXT* GM_SCRTY_context() { return &g_context; }

void GM_SCRTY_unload_for_tests() {
    void* made = g_context.exchange(nullptr);
    if (made != nullptr) {
        if (g_encryptors_bound.load()) {
            g_encryptors.QrnStringEncryptors_cleanup(&made);
        } else {
            g_qrnsecu.QRNSECU_cleanup(&made);
        }
    }
    unload();
    t_fips_override = -1;
    gm_scrty_rearm_warnings_for_tests();
}
const QRNSECU_TABLE& GM_SCRTY_qrnsecu() { return g_qrnsecu; }
const STRING_ENCRYPTORS_TABLE& GM_SCRTY_string_encryptors() { return g_encryptors; }
bool GM_SCRTY_string_encryptors_bound() { return g_encryptors_bound.load(std::memory_order_acquire); }

int gm_scrty_load_veverizir_lib() {
    static const char* const kFn = "gm_scrty_load_veverizir_lib";
    OS_DIAG_TRACE(4, "%s enter", kFn);
    // Once a context runs on the tables they stay as they are for the life of the process.
    if (g_context.load(std::memory_order_acquire) != nullptr) return 1;
    char name[OS_FILE_PATH_SIZE] = "veverizir";
    char path[OS_FILE_PATH_SIZE] = {};
    char file[OS_FILE_PATH_SIZE] = {};
    if (int rc = OS_FILE_build_filetype(name, 0, path, file, OS_FILE_TYPE_DLL); rc != 1) {
        OS_DIAG_trace("%s: Failed to build the library path rc=%d", kFn, rc);
        return 2;
    }
    OS_DIAG_TRACE(4, "%s: Load library name = %s ", kFn, path);
    // The path comes from a setting: only a module the agent's account alone can change is run,
    // and the one loaded is the very file judged.
    std::string reason;
    plat::TrustedFile module;
    if (!plat::open_trusted_code(path, OS_PROC_get_prod_dir(), &module, &reason)) {
        OS_DIAG_trace("%s: Library %s refused: %s", kFn, path, reason.c_str());
        return 2;
    }
    unload();
    char err[256] = {};
    if (int rc = OS_LIB_attach_file(&g_module, module, err); rc != 1) {
        g_module = nullptr;
        return rc;
    }
    if (bind(kQrnsecuNames, reinterpret_cast<void**>(&g_qrnsecu), 13) != 1) {
        unload();
        return 2;
    }
    if (GM_SCRTY_is_gcm_api_enabled() == 1) {
        if (bind(kEncryptorNames, reinterpret_cast<void**>(&g_encryptors), 12) != 1) {
            unload();
            return 2;
        }
        g_encryptors_bound.store(true, std::memory_order_release);
    }
    OS_DIAG_TRACE(4, "%s exit. rc=%d", kFn, 1);
    return 1;
}

int gm_scrty_build_filetype(const char* name, char* fullname, char* filename, int kind) {
    struct Built {
        int kind = -1;
        std::string name;
        std::uint64_t dir = 0;   // the generation of the agent's directory the paths were built in
        char full[OS_FILE_PATH_SIZE] = "";
        char file[OS_FILE_PATH_SIZE] = "";
    };
    thread_local Built built[4];
    thread_local unsigned next = 0;
    const char* given = name != nullptr ? name : "";
    // The directory's generation is taken before the build: a directory set meanwhile moves it,
    // and the paths built are then made again next time.
    const bool known = OS_PROC_prod_dir_known();
    const std::uint64_t dir = OS_PROC_prod_dir_generation();
    if (known) {
        for (const Built& b : built) {
            if (b.kind == kind && b.dir == dir && b.name == given) {
                std::memcpy(fullname, b.full, std::strlen(b.full) + 1);
                std::memcpy(filename, b.file, std::strlen(b.file) + 1);
                return 1;
            }
        }
    }
    char copy[OS_FILE_PATH_SIZE] = {};
    std::snprintf(copy, sizeof copy, "%s", given);
    const int rc = OS_FILE_build_filetype(name != nullptr ? copy : nullptr, 0, fullname, filename, kind);
    if (rc == 1 && known) {
        Built& b = built[next++ % 4];
        b.kind = kind;
        b.name = given;
        b.dir = dir;
        std::snprintf(b.full, sizeof b.full, "%s", fullname);
        std::snprintf(b.file, sizeof b.file, "%s", filename);
    }
    return rc;
}

int GM_SCRTY_initialize_library(GM_SCRTY_CONTEXT* ctx) {
    static const char* const kFn = "GM_SCRTY_initialize_library";
    if (ctx == nullptr) return 2;
    if (void* c = ctx->load(std::memory_order_acquire); c != nullptr) {
        OS_DIAG_TRACE(4, "%s: QRNSECU CTX already initialized", kFn);
        OS_DIAG_TRACE(4, " >> ctx               : %p", c);
        return 1;
    }
    OS_DIAG_TRACE(3, "%s: Starting", kFn);
    Section section(kFn);
    if (!section.held()) return 2;
    if (ctx->load(std::memory_order_acquire) != nullptr) {
        OS_DIAG_TRACE(4, "%s: QRNSECU CTX already initialized (inside critical section)", kFn);
        return 1;
    }
    return start_module(ctx, kFn);
}

int GM_SCRTY_is_gcm_api_enabled() {
    static const char* const kFn = "GM_SCRTY_is_gcm_api_enabled";
    // The answer comes from the calling thread's CONFIG table: kept while that table is the one
    // it was read from (the table's generation in the thread's cache), looked up again after a
    // load, set, delete or clear of it. A table that could not be loaded is asked again.
    struct Kept {
        bool known = false;
        int on = 1;
        std::uint64_t generation = 0;
    };
    thread_local Kept kept;
    OS_DIAG_TRACE(4, "%s enter", kFn);
    int on = kept.on;
    if (!kept.known || kept.generation != GM_PARAM_table_generation("CONFIG")) {
        char value[GM_PARAM_GET_SIZE] = {};
        GM_PARAM_table* table = nullptr;
        const bool found = GM_PARAM_get("CONFIG", "ENABLE_GCM_API", value) == 1 ||
                           GM_PARAM_table_find(&table, "CONFIG") == 1;
        on = value[0] == 'N' ? 0 : 1;
        kept.known = found;
        kept.on = on;
        kept.generation = GM_PARAM_table_generation("CONFIG");
    }
    OS_DIAG_TRACE(4, "%s: GCM API is: %s", kFn, on == 1 ? "enabled" : "disabled");
    return on;
}

void GM_SCRTY_force_FIPS(int value) { t_fips_override = value < 0 ? -1 : value; }

int GM_SCRTY_is_FIPS_on(int reload_flag) {
    static const char* const kFn = "GM_SCRTY_is_FIPS_on";
    OS_DIAG_TRACE(4, "%s: Starting. force_reload_config=%d", kFn, reload_flag);
    if (t_fips_override >= 0) {
        OS_DIAG_TRACE(4, "%s: Forcing FIPS to %d", kFn, t_fips_override);
        return t_fips_override;
    }
    GM_PARAM_load("CONFIG", reload_flag);
    char value[GM_PARAM_GET_SIZE] = {};
    if (GM_PARAM_get("CONFIG", "FIPS_STATE", value) != 1) {
        std::snprintf(value, sizeof value, "%s", "OFF");
        OS_DIAG_TRACE(3, "%s: key %s not found. Setting default to %s", kFn, "FIPS_STATE", value);
    } else {
        OS_DIAG_TRACE(4, "%s: %s=%s", kFn, "FIPS_STATE", value);
    }
    OS_DIAG_TRACE(3, "%s: FIPS state is %s", kFn, value);
    return std::strcmp(value, "ON") == 0 ? 1 : 0;
}

namespace {

// The names of a cipher-alias file in its order, each cut to 63 characters.
using AliasNames = std::vector<std::string>;
constexpr std::size_t kAliasNameMax = 63;

int read_alias_names(const char* path, AliasNames* names) {
    ULVLIST_handle_typ list{};
    if (int rc = GM_PARAM_load_file(&list, path); rc != 1) {
        GM_PARAM_list_clear(&list);
        return rc;
    }
    GM_PARAM_list_reset(&list);
    // Room for every name at once: the file is read again whenever it changes, and each growth
    // of the list would move the names read so far.
    if (list.count > 0) names->reserve(names->size() + static_cast<std::size_t>(list.count));
    char* key = nullptr;
    char* value = nullptr;
    while (GM_PARAM_list_next(&list, &key, &value) == 1) {
        const char* name = text(key);
        names->emplace_back(name, ::strnlen(name, kAliasNameMax));
    }
    GM_PARAM_list_clear(&list);
    return 1;
}

OsFileKept<AliasNames>& alias_names() {
    static auto& kept = *new OsFileKept<AliasNames>;   // request threads may outlive the process's exit
    return kept;
}

}  // namespace

int GM_SCRTY_get_encryption_type(char* out, int size) {
    static const char* const kFn = "GM_SCRTY_get_encryption_type";
    OS_DIAG_TRACE(3, "%s: Starting size = %d", kFn, size);
    if (out == nullptr || size <= 0) return 2;
    if (GM_SCRTY_is_gcm_api_enabled() != 1) {
        std::snprintf(out, static_cast<std::size_t>(size), "%s", "1");
        return 1;
    }
    char name[OS_FILE_PATH_SIZE] = {};
    char path[OS_FILE_PATH_SIZE] = {};
    if (int rc = gm_scrty_build_filetype(nullptr, path, name, OS_FILE_TYPE_CIPHER_ALIAS); rc != 1) {
        std::snprintf(out, static_cast<std::size_t>(size), "%s", "AES256CBC");
        OS_DIAG_TRACE(3, "%s: Failed to get KeyAlias file name rc=%d", kFn, rc);
        return 2;
    }
    // The file's names as last read, while the file is unchanged.
    const std::shared_ptr<const AliasNames> kept = alias_names().get(path, [](const char* file, AliasNames* names) {
        return read_alias_names(file, names) == 1;
    });
    AliasNames read;
    if (kept == nullptr) {
        if (int rc = read_alias_names(path, &read); rc != 1) {
            OS_DIAG_TRACE(3, "%s: Failed to load KeyAlias file '%s'. rc=%d", kFn, path, rc);
            std::snprintf(out, static_cast<std::size_t>(size), "%s", "AES256CBC");
            return 2;
        }
    }
    const AliasNames& names = kept != nullptr ? *kept : read;
    std::memset(out, 0, static_cast<std::size_t>(size));
    std::size_t used = 0;
    bool first = true;
    for (const std::string& entry : names) {
        const std::size_t add = entry.size() + (first ? 0 : 1);
        if (used + add + 1 >= static_cast<std::size_t>(size)) return 2;
        if (!first) out[used++] = ',';
        std::memcpy(out + used, entry.data(), entry.size());
        used += entry.size();
        first = false;
    }
    OS_DIAG_TRACE(3, "%s: Exiting. types = %s", kFn, out);
    return 1;
}

int GM_SCRTY_get_strongest_cipher_type(char* out, int size) {
    static const char* const kFn = "GM_SCRTY_get_strongest_cipher_type";
    OS_DIAG_TRACE(4, "%s enter. Max size is %d", kFn, size);
    if (out == nullptr || size <= 0) return 2;
    std::memset(out, 0, static_cast<std::size_t>(size));
    int result = 1;
    std::string strongest;
    if (GM_SCRTY_is_gcm_api_enabled() == 1) {
        char local[kCipherSize] = {};
        if (int rc = GM_SCRTY_get_encryption_type(local, kCipherSize - 1); rc != 1) {
            OS_DIAG_TRACE(4, "%s cannot get encryption types", kFn);
            return rc;
        }
        OS_DIAG_TRACE(1, "%s: Local encryption types: '%s'", kFn, local);
        if (int rc = GM_SCRTY_initialize_library(&g_context); rc != 1) {
            OS_DIAG_TRACE(1, "%s Failed to initialize security library", kFn);
            return rc;
        }
        if (!GM_SCRTY_string_encryptors_bound()) {
            OS_DIAG_TRACE(1, "%s: The GCM API was off when the security module was loaded; restart the agent", kFn);
            return 2;
        }
        void* ctx = g_context.load(std::memory_order_acquire);
        char supported[kCipherSize] = {};
        if (int rc = g_encryptors.QrnStringEncryptors_get_supported_cipher_csv(ctx, supported, kCipherSize); rc != 0) {
            OS_DIAG_TRACE(1, "%s: Failed to get supported ciphers, error code %d", kFn, rc);
            OS_DIAG_TRACE(1, "    Error message: %s", text(g_qrnsecu.QRNSECU_getLastErrorMsg(ctx)));
            return 2;
        }
        OS_DIAG_TRACE(5, "%s: supported ciphers '%s'", kFn, supported);
        char cipher[kCipherSize] = {};
        if (int rc = g_encryptors.QrnStringEncryptors_get_strongest_cipher(ctx, supported, local, cipher, kCipherSize);
            rc != 0) {
            OS_DIAG_TRACE(1, "%s: Failed to get strongest cipher, error code %d", kFn, rc);
            OS_DIAG_TRACE(1, "    Error message: %s", text(g_qrnsecu.QRNSECU_getLastErrorMsg(ctx)));
            result = 2;
        }
        cipher[kCipherSize - 1] = '\0';
        strongest = cipher;
    } else {
        strongest = "aes";
    }
    if (strongest.size() > static_cast<std::size_t>(size) - 1) {
        OS_DIAG_trace("%s: Error. Cannot copy cipher. strongestCiper len = %d, Max size = %d", kFn,
                      static_cast<int>(strongest.size()), size);
        return 2;
    }
    std::memcpy(out, strongest.c_str(), strongest.size() + 1);
    OS_DIAG_TRACE(2, "%s: strongest cipher type: '%s'", kFn, out);
    OS_DIAG_TRACE(4, "%s: exit. strongest cipher: '%s', rc = %d", kFn, out, result);
    return result;
}

namespace {

// How long value encryption takes the kept strongest cipher without looking at the cipher-alias
// file again. The choice only names the cipher of values written from now on (every stored value
// names its own), so an edited alias file may take this long to be followed, and each value is
// spared the two looks at the file.
constexpr std::int64_t kCipherLookMs = 1000;

// The strongest cipher as last asked for, with what it was asked of: the cipher-alias file (its
// path and its names as kept, the same object while the file is unchanged) and the module.
struct KeptCipher {
    std::mutex lock;
    bool known = false;
    std::string path;
    std::shared_ptr<const AliasNames> names;
    std::uint64_t module = 0;
    std::int64_t looked_ms = 0;   // when the file was last looked at (steady clock)
    std::string cipher;
};

KeptCipher& kept_cipher() {
    static auto& kept = *new KeptCipher;   // request threads may outlive the process's exit
    return kept;
}

std::int64_t steady_ms() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// The kept cipher into out when it answers for path and module; false otherwise.
bool kept_answer(KeptCipher& kept, const char* path, std::uint64_t module, char* out, int size) {
    if (!kept.known || kept.module != module || kept.path != path || kept.cipher.size() >= static_cast<std::size_t>(size)) {
        return false;
    }
    std::memcpy(out, kept.cipher.c_str(), kept.cipher.size() + 1);
    return true;
}

}  // namespace

int gm_scrty_strongest_cipher_for_values(char* out, int size) {
    if (out == nullptr || size <= 0) return 2;
    char name[OS_FILE_PATH_SIZE] = {};
    char path[OS_FILE_PATH_SIZE] = {};
    const bool ready = g_encryptors_bound.load(std::memory_order_acquire) &&
                       g_context.load(std::memory_order_acquire) != nullptr &&
                       gm_scrty_build_filetype(nullptr, path, name, OS_FILE_TYPE_CIPHER_ALIAS) == 1;
    const std::uint64_t module = g_module_generation.load(std::memory_order_acquire);
    KeptCipher& kept = kept_cipher();
    if (!ready) return GM_SCRTY_get_strongest_cipher_type(out, size);
    {
        std::lock_guard<std::mutex> hold(kept.lock);
        if (steady_ms() - kept.looked_ms < kCipherLookMs && kept_answer(kept, path, module, out, size)) return 1;
    }
    // The file's names as kept while it is unchanged: the same object means the same answer.
    const std::shared_ptr<const AliasNames> names =
        alias_names().get(path, [](const char* file, AliasNames* read) { return read_alias_names(file, read) == 1; });
    const std::int64_t looked = steady_ms();
    if (names != nullptr) {
        std::lock_guard<std::mutex> hold(kept.lock);
        if (kept.names == names && kept_answer(kept, path, module, out, size)) {
            kept.looked_ms = looked;
            return 1;
        }
    }
    const int rc = GM_SCRTY_get_strongest_cipher_type(out, size);
    std::lock_guard<std::mutex> hold(kept.lock);
    // Kept only when asked of the names and the module looked at above; else asked again next time.
    kept.known = rc == 1 && names != nullptr && module == g_module_generation.load(std::memory_order_acquire);
    kept.path = path;
    kept.names = kept.known ? names : nullptr;
    kept.module = module;
    kept.looked_ms = looked;
    kept.cipher = kept.known ? out : "";
    return rc;
}

int GM_SCRTY_encrypt_info(char out[4][GM_SCRTY_INFO_FIELD_SIZE]) {
    static const char* const kFn = "GM_SCRTY_encrypt_info";
    OS_DIAG_TRACE(3, "%s enter ", kFn);
    if (out == nullptr) return 2;
    for (int i = 0; i < 4; ++i) out[i][0] = '\0';
    std::snprintf(out[0], GM_SCRTY_INFO_FIELD_SIZE, "%s", "aes");
    int result = 1;
    if (GM_SCRTY_is_gcm_api_enabled() == 1) {
        if (GM_SCRTY_get_strongest_cipher_type(out[1], GM_SCRTY_INFO_FIELD_SIZE) != 1) result = 2;
        const int kinds[2] = {OS_FILE_TYPE_KEY_ALIAS, OS_FILE_TYPE_CIPHER_ALIAS};
        for (int i = 0; i < 2; ++i) {
            char name[OS_FILE_PATH_SIZE] = {};
            char path[OS_FILE_PATH_SIZE] = {};
            if (OS_FILE_build_filetype(nullptr, 0, path, name, kinds[i]) != 1) {
                result = 2;
                continue;
            }
            std::snprintf(out[2 + i], GM_SCRTY_INFO_FIELD_SIZE, "%s", path);
        }
    }
    OS_DIAG_TRACE(5, "%s exit with: %d", kFn, result);
    return result;
}
