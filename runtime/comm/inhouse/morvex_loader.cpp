// The module loader and the library start/end (see morvex_loader.h). The slot table is only
// touched under the loader's lock; the last error text is kept per thread, so each caller reads
// the text of its own failed load.
#include "runtime/comm/inhouse/morvex_loader.h"

#include <sys/stat.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>

#include "runtime/comm/inhouse/tavo_nls.h"
#include "runtime/comm/inhouse/tavo_string.h"
#include "runtime/os/os_proc.h"
#include "runtime/platform/plat_library.h"
#include "runtime/platform/plat_trust.h"

namespace {

// A slot with use_count 0 is free. A slot in use owns its path copy and the module record, both of
// which live until the last user unloads.
struct Slot {
    char* path;
    MORVEX_MODULE* module;
    std::int32_t use_count;
};

Slot g_slots[MORVEX_SLOTS];
// Atomic because loads and unloads read the pointer without taking g_init_mutex. Null means the
// library is not started, and a load then refuses with message 166.
std::atomic<DREL_LOCK*> g_lock{nullptr};
int g_init_count = 0;
std::mutex g_init_mutex;   // guards g_init_count and g_lock's creation and deletion
// The default 15 is 1 + 2 + 4 + 8, so all four binding steps run unless MORVEX_SetBindingFlags
// changes them.
std::atomic<std::uint32_t> g_binding{MORVEX_DEFAULT_BINDING};
thread_local char t_error[MORVEX_ERROR_SIZE];

constexpr std::uint32_t kLockWaitMs = 1000;
constexpr int kLocalPathSize = 1024;

using PutEnvFn = void (*)(const TAVO_KIT*, void*, void*, void*);

#define MORVEX_MSG(number, ...) TAVO_Nls_SnprintfMsgUtf8(t_error, MORVEX_ERROR_SIZE, number, __VA_ARGS__)

void* symbol(MORVEX_MODULE* m, const char* name, char* err) { return DREL_GetSymbol(m->library, name, err); }

// Fills m step by step and stops at the first failure with the message in t_error. A library
// already loaded stays in m->library on failure, so the caller has to pass m to drop.
int bind_module(const char* path, const plat::TrustedFile& file, MORVEX_MODULE* m, const char* version,
                int load_flags) {
    char err[DREL_ERROR_SIZE] = {};
    m->library = DREL_LoadLibraryFile(file, err, load_flags);
    if (m->library == nullptr) {
        MORVEX_MSG(173, "Error loading shared lib: %s, %s\n", path != nullptr ? path : " ", err);
        return -1;
    }
    // Read once, so a concurrent MORVEX_SetBindingFlags cannot change the rules halfway through
    // one binding.
    const std::uint32_t flags = g_binding.load();
    // Captures err by reference, so the message carries whatever text the symbol lookup just
    // before it left there.
    auto missing = [&](const char* entry) {
        MORVEX_MSG(174, "Error: symbol (%s)::%s not found. %s\n", path, entry, err);
        return -1;
    };
    if ((flags & 1u) != 0) {
        m->version_check = reinterpret_cast<MORVEX_VersionFn>(symbol(m, "MORVEX_DllVersionCompatibilityFunc", err));
        if (m->version_check == nullptr) return missing("MORVEX_DllVersionCompatibilityFunc");
    }
    // With bit 1 clear, version_check is still null from the calloc in MORVEX_LoadModule, and the
    // module is accepted without a version check.
    if (m->version_check != nullptr && m->version_check(version) == 0) {
        MORVEX_MSG(175, "Error: shared lib %s is not version compatible with the application.\n", path);
        return -1;
    }
    // The capabilities function is only looked up and stored here; unlike the API retriever below,
    // it is not called.
    if ((flags & 2u) != 0) {
        m->caps = reinterpret_cast<MORVEX_CapsFn>(symbol(m, "MORVEX_DllGetCaps", err));
        if (m->caps == nullptr) return missing("MORVEX_DllGetCaps");
    }
    if ((flags & 4u) != 0) {
        auto api = reinterpret_cast<MORVEX_ApiFn>(symbol(m, "MORVEX_DllAPIHandle", err));
        if (api == nullptr) return missing("MORVEX_DllAPIHandle");
        m->api = api();
        if (m->api == nullptr) {
            MORVEX_MSG(176, "Error: shared lib %s API handle retriever returned NULL\n", path);
            return -1;
        }
    }
    // This export is optional: a module without it still binds, whereas a missing entry point for
    // bits 1, 2 or 4 fails the load.
    if ((flags & 8u) != 0) {
        if (auto put = reinterpret_cast<PutEnvFn>(symbol(m, "TavoGlobalcPutEnvironment", err)); put != nullptr) {
            put(TAVO_Nls_GetKit(), TAVO_Nls_GetUtf8Locale(), TAVO_Nls_GetLocale(), TAVO_Nls_GetCatalogue());
        }
    }
    return 0;
}

// A record whose binding failed: its library is released again.
void drop(MORVEX_MODULE* m) {
    // Accepts null and a record whose library never loaded. The release text goes to a local
    // buffer, so t_error keeps the message that explains the failed binding.
    if (m == nullptr) return;
    if (m->library != nullptr) {
        char err[DREL_ERROR_SIZE];
        DREL_FreeLibrary(m->library, err);
    }
    std::free(m);
}

// Status, kind and trust of the file: 0 with the file judged open in *file (the one then
// loaded), or -1 with the message set.
int check_file(const char* path, plat::TrustedFile* file) {
    char local[kLocalPathSize] = {};
    TAVO_Nls_Utf8ToLocal(local, sizeof local, path);
    // The stat below must look at the name the library layer resolves, not at the caller's
    // spelling, or its result could describe a different file.
    const std::string os = plat::lib_path(local);   // the file the library layer will load
    struct stat st {};
    if (::stat(os.c_str(), &st) != 0) {
        MORVEX_MSG(168, "Cannot get initial values of module stats: %s\n", std::strerror(errno));
        return -1;
    }
    if (!S_ISREG(st.st_mode)) {
        MORVEX_MSG(169, "%s must be a regular file\n", path);
        return -1;
    }
    std::string reason;
    // The opened file is handed back in *file and bind_module loads from that, not from the path
    // again, so the file that was judged is the one that gets loaded.
    if (!plat::open_trusted_code(local, OS_PROC_get_prod_dir(), file, &reason)) {
        MORVEX_MSG(173, "Error loading shared lib: %s, %s\n", path, reason.c_str());
        return -1;
    }
    return 0;
}

}  // namespace

// Holds the loader's lock from the slot search to the slot's filling, so two threads asking for
// the same new path cannot both load it. On failure the result is null and *rc is nonzero; a null
// rc is redirected to a local.
MORVEX_MODULE* MORVEX_LoadModule(const char* path, int* rc, int load_flags, const char* interface_version) {
    int dummy = 0;
    if (rc == nullptr) rc = &dummy;
    *rc = 0;
    t_error[0] = '\0';
    if (path == nullptr) {
        *rc = -1;
        return nullptr;
    }
    DREL_LOCK* lock = g_lock.load();
    if (lock == nullptr) {
        MORVEX_MSG(166, "MORVEX_LoadModule: Lock pointer is NULL, call TAVO_Init first.\n");
        *rc = -1;
        return nullptr;
    }
    if (DREL_WriteLock(lock, kLockWaitMs) != 0) {
        MORVEX_MSG(167, "MORVEX_LoadModule: unable to obtain a lock");
        *rc = -1;
        return nullptr;
    }
    // A hit returns before the file check and the binding, so interface_version, load_flags and
    // the current binding flags matter only for the load that fills the slot.
    for (Slot& s : g_slots) {
        if (s.use_count > 0 && s.path != nullptr && std::strcmp(s.path, path) == 0) {
            ++s.use_count;
            DREL_WriteUnLock(lock);
            return s.module;
        }
    }
    MORVEX_MODULE* m = nullptr;
    plat::TrustedFile file;
    if (check_file(path, &file) != 0) {
        *rc = -1;
    } else if ((m = static_cast<MORVEX_MODULE*>(std::calloc(1, sizeof(MORVEX_MODULE)))) == nullptr) {
        MORVEX_MSG(170, "Cannot allocate memory for the module\n");
        *rc = -1;
    } else {
        TAVO_Str_Copy(m->origin, "loaded by user", sizeof m->origin);
        if (int b = bind_module(path, file, m, interface_version, load_flags); b != 0) {
            *rc = b;
            drop(m);
            m = nullptr;
        }
    }
    // Only a bound module takes a slot. With all 64 slots in use, or no memory for the path copy,
    // copy stays null and the new module is dropped again.
    if (m != nullptr) {
        Slot* free_slot = nullptr;
        for (Slot& s : g_slots) {
            if (s.use_count == 0) {
                free_slot = &s;
                break;
            }
        }
        char* copy = free_slot != nullptr ? TAVO_Str_Dup(path) : nullptr;
        if (copy == nullptr) {
            *rc = -1;
            drop(m);
            m = nullptr;
        } else {
            *free_slot = Slot{copy, m, 1};
        }
    }
    DREL_WriteUnLock(lock);
    return m;
}

int MORVEX_UnloadModule(MORVEX_MODULE* module) {
    t_error[0] = '\0';
    if (module == nullptr) return -1;
    char err[DREL_ERROR_SIZE] = {};
    if (auto cleanup = reinterpret_cast<MORVEX_CleanupFn>(DREL_GetSymbol(module->library, "CRYPTO_cleanup_all_ex_data", err));
        cleanup != nullptr) {
        cleanup();
    }
    DREL_LOCK* lock = g_lock.load();
    if (lock == nullptr || DREL_WriteLock(lock, kLockWaitMs) != 0) {
        MORVEX_MSG(167, "MORVEX_LoadModule: unable to obtain a lock");
        return -1;
    }
    Slot* slot = nullptr;
    for (Slot& s : g_slots) {
        if (s.use_count > 0 && s.module == module) {
            slot = &s;
            break;
        }
    }
    // For a path loaded twice, the first unload takes the count from 2 to 1 and returns here; the
    // second reaches 0 and goes on to release the library.
    if (slot != nullptr && --slot->use_count > 0) {
        DREL_WriteUnLock(lock);
        return 0;
    }
    // The record is freed and its slot cleared whatever the release answers, so the caller's
    // pointer is invalid even after a nonzero result.
    int result = DREL_FreeLibrary(module->library, err);
    if (result != 0) TAVO_Str_Copy(t_error, err, MORVEX_ERROR_SIZE);
    std::free(module);
    if (slot != nullptr) {
        std::free(slot->path);
        *slot = Slot{};
    }
    DREL_WriteUnLock(lock);
    return result;
}

// Points into the calling thread's own buffer, which that thread's next load or unload overwrites;
// copy the text to keep it.
const char* MORVEX_LoadModuleError() { return t_error; }
const char* MORVEX_GetLoadModuleError() { return t_error; }
// Affects later bindings only; modules already in a slot keep what they were bound with.
void MORVEX_SetBindingFlags(std::uint32_t flags) { g_binding.store(flags); }

int TAVO_Init() {
    (void)TAVO_Nls_Init();
    std::lock_guard<std::mutex> guard(g_init_mutex);
    // The old count decides: the first call sees 0 and goes on to create the lock, a second sees 1
    // and returns at once.
    if (g_init_count++ > 0) return 0;
    if (g_lock.load() != nullptr) return -1;
    for (Slot& s : g_slots) s = Slot{};
    g_lock.store(DREL_NewLock(DREL_LOCK_SECTION, nullptr));
    return g_lock.load() != nullptr ? 0 : -1;
}

int TAVO_Term() {
    (void)TAVO_Nls_Term();
    std::lock_guard<std::mutex> guard(g_init_mutex);
    // After two starts the first end leaves 1 and returns; the next reaches 0 and deletes the
    // lock. A surplus call gets -1, which is reset to 0, finds no lock and returns 0.
    if (--g_init_count > 0) return 0;
    g_init_count = 0;
    // The pointer is swapped out before the lock is deleted, so a load starting after this point
    // reads null and refuses.
    DREL_LOCK* lock = g_lock.exchange(nullptr);
    return lock != nullptr ? DREL_DeleteLock(lock) : 0;
}
