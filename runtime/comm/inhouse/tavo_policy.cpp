// The security policy (see tavo_policy.h): reading the policy keys through the configuration
// sources, loading the security-configuration module through the module loader, and the
// wrappers of its function table. Values read from the keys may be secrets under any name:
// no failure text or printout shows one.
#include "runtime/comm/inhouse/tavo_policy.h"

#include <unistd.h>

#include <cstdarg>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "runtime/comm/inhouse/fesk_source.h"
#include "runtime/comm/inhouse/tavo_nls.h"
#include "runtime/comm/inhouse/tavo_string.h"

namespace {

// TAVO_Str_Format gets this size for both the key paths and a linked path, and the last byte is
// for the terminator.
constexpr int kPathSize = 512;          // key paths of at most 511 characters
constexpr int kNameBuffer = 1024;
constexpr int kModuleNameSize = 1024;
constexpr const char* kRegistryRoot = "SOFTWARE\\Morvex Software\\";
constexpr const char* kPrivate = "Private Data";

// Indexed by TAVO_ROLE, so the order must follow the enum: TAVO_ROLE_SIGNER (2) gives "signer".
// The text is also the last part of a role's key path and the name handed to slot 3.
const char* const kRoles[] = {"client",        "server",     "signer",    "verifier",
                              "keystore",      "authenticator", "authorizer", "encryptor"};

// Reads p without a null check, so callers test the policy first.
bool module_backed(const TAVO_POLICY* p) { return p->kind == TAVO_POLICY_KIND_MODULE; }

// The gate in front of the module's table. A non-null result proves that p and p->handle are set,
// which is why the wrappers read p->handle after testing just the function pointer. Until slot 0
// has produced a handle, each slot looks absent here.
void* slot_fn(TAVO_POLICY* p, int slot) {
    if (p == nullptr || p->handle == nullptr || p->api == nullptr || slot < 0 || slot >= TAVO_POLICY_SLOTS) {
        return nullptr;
    }
    return p->api[slot];
}

// Nothing checks Fn against the function in the table, so the signature written at a call must
// match what the module puts in that slot.
template <typename Fn>
Fn slot_as(TAVO_POLICY* p, int slot) {
    return reinterpret_cast<Fn>(slot_fn(p, slot));
}

// What a slot answers without a policy, a module or the slot itself.
std::intptr_t absent_value(int slot) {
    // The listed slots answer with a status where 0 would read as success, so a missing module has
    // to give -1. The others fall back to 0, which a caller of a pointer-valued slot sees as null:
    // slot 35 gives -1, slot 14 gives 0.
    switch (slot) {
    case 7: case 9: case 10: case 13: case 26: case 27: case 30:
    case 35: case 36: case 37: case 38: case 39: case 40:
        return -1;
    default:
        return 0;
    }
}

// Needs p->params to exist already. On failure the message carries the name and a fixed
// placeholder in place of the value, since a setting under any name may be a secret; keep it so
// when changing the text.
int set_param(TAVO_POLICY* p, const char* name, const char* value) {
    int rc = TAVO_ParamList_SetString(p->params, name, value);
    if (rc != 0) {
        TAVO_Str_Format(p->error_text, TAVO_POLICY_ERROR_SIZE, "TAVO_ParamList_SetString '%s'='%s' failed.", name,
                        kPrivate);
        TAVO_Nls_PrintfUtf8("%s\n", p->error_text);
    }
    return rc;
}

// Null equals nothing, not even another null, so an unset module_name or setting name simply fails
// to match.
bool equal_nocase(const char* a, const char* b) { return a != nullptr && b != nullptr && strcasecmp(a, b) == 0; }

}  // namespace

// calloc leaves kind at 0 and the pointers null, so a new policy counts as in-memory until
// tavo_policy_InitWithFlags changes the kind. Both locations are copied, and either may be null; a
// role outside 0 to 7 is refused before it can index kRoles.
TAVO_POLICY* TAVO_Policy_New(const char* site_policy, const char* app_policy, int role) {
    if (role < 0 || role > TAVO_ROLE_ENCRYPTOR) return nullptr;
    auto* p = static_cast<TAVO_POLICY*>(std::calloc(1, sizeof(TAVO_POLICY)));
    if (p == nullptr) {
        TAVO_Nls_PrintfUtf8("calloc failed\n");
        return nullptr;
    }
    p->role_entry = TAVO_Str_Dup(kRoles[role]);
    if (site_policy != nullptr) p->site_policy = TAVO_Str_Dup(site_policy);
    if (app_policy != nullptr) p->app_policy = TAVO_Str_Dup(app_policy);
    return p;
}

void TAVO_Policy_Free(TAVO_POLICY* p) {
    if (p == nullptr) return;
    // Slot 4 and then slot 1 run while the module is still loaded, because both are code inside
    // it. Slot 1 also receives error_text, so the policy itself must outlive the call.
    if (p->handle != nullptr && p->api != nullptr) {
        if (auto release = slot_as<int (*)(void*)>(p, 4); release != nullptr) release(p->handle);
        if (auto end = slot_as<int (*)(void*, char*)>(p, 1); end != nullptr) end(p->handle, p->error_text);
    }
    // bindir and module_name are not freed by themselves: they point into this list, or in the
    // case of bindir possibly at own_bindir, which is freed below.
    TAVO_ParamList_Free(&p->params);
    if (p->module != nullptr) MORVEX_UnloadModule(p->module);
    for (char* s : p->stored) std::free(s);
    std::free(p->logfile);
    std::free(p->own_bindir);
    std::free(p->site_policy);
    std::free(p->app_policy);
    std::free(p->role_entry);
    std::free(p);
}

// Copies one key's named values into p->params, which the caller must have created. Returns 0 at
// the normal end, -1 for a missing argument, -4 if the key or its link target cannot be opened,
// and otherwise the code of the failing step. Values stored before a failure stay in the list.
int tavo_policy_ReadKey(TAVO_POLICY* p, const char* key_path) {
    if (p == nullptr || key_path == nullptr || *key_path == '\0') return -1;
    FESK_SOURCE* source = FESK_Open(FESK_KIND_REGISTRY, key_path, FESK_OPEN_READ);
    if (source == nullptr) return -4;
    char* link = nullptr;
    // A non-empty policy_link redirects the whole read: the first key is closed and its other
    // values are not used. The redirect happens once; a policy_link found in the target is stored
    // like an ordinary setting.
    if (FESK_GetValue(source, "policy_link", &link) == 0 && link != nullptr && *link != '\0') {
        FESK_Close(source);
        char linked[kPathSize];
        // The target is the registry root, the link text and the policy's role, whatever the last
        // part of key_path was. A link "X" for the client role ends in X\client.
        TAVO_Str_Format(linked, sizeof linked, "%s%s%c%s", kRegistryRoot, link, '\\', p->role_entry);
        source = FESK_Open(FESK_KIND_REGISTRY, linked, FESK_OPEN_READ);
        if (source == nullptr) {
            std::free(link);
            return -4;
        }
        // Recorded after the target has opened, so a broken link leaves no policy_link setting
        // behind.
        set_param(p, "policy_link", link);
    }
    std::free(link);
    char* name = nullptr;
    char* value = nullptr;
    int rc = FESK_FirstValue(source, &name, &value);
    for (; rc == 0; rc = FESK_NextValue(source, &name, &value)) {
        int set = 0;
        // A value without a name cannot become a setting, so it is passed over and the walk goes
        // on.
        if (*name == '\0') {
            set = 0;
        } else if (p->logfile != nullptr && equal_nocase(name, "logfile")) {
            // A logfile given earlier through TAVO_Policy_SetValue beats the one in the key; the
            // same holds for bindir below. Such calls must therefore come before initialisation to
            // have an effect here.
            set = set_param(p, "logfile", p->logfile);
        } else if (p->own_bindir != nullptr && equal_nocase(name, "bindir")) {
            set = set_param(p, "bindir", p->own_bindir);
        } else {
            set = set_param(p, name, value);
        }
        // Each pass owns both strings and releases them whether or not the setting was stored.
        std::free(name);
        std::free(value);
        name = value = nullptr;
        if (set != 0) {
            rc = set;
            break;
        }
    }
    FESK_Close(source);
    // -6 is how the walk reports that no values are left, so it becomes success; other codes pass
    // through.
    return rc == -6 ? 0 : rc;
}

// On success the caller owns *out and releases it with free. *out is cleared first, so after a
// later failure it is null and freeing it does no harm.
int tavo_policy_MakeModuleName(TAVO_POLICY* p, const char* base, const char* suffix, char** out) {
    if (p == nullptr || out == nullptr) return -1;
    *out = nullptr;
    const char* dir = p->bindir != nullptr ? p->bindir : "(missing)";
    if (suffix == nullptr) suffix = "";
    char name[kModuleNameSize];
    // With dir "D:\sec" and base "morvexcfg" the result is D:\sec\morvexcfg.dll, or
    // D:\sec\morvexcfgnl.dll when the module_name setting is DEFAULT_NAME_NL in any letter case.
    int n = equal_nocase(p->module_name, "DEFAULT_NAME_NL")
                ? std::snprintf(name, sizeof name, "%s%c%s%s%s%s%s", dir, '\\', base, suffix, "nl", ".dll", "")
                : std::snprintf(name, sizeof name, "%s%c%s%s%s%s", dir, '\\', base, suffix, ".dll", "");
    // snprintf reports the length it wanted, so a cut name shows up here instead of being loaded.
    // The longest name accepted has 1022 characters.
    if (n < 0 || n >= kModuleNameSize - 1) {
        TAVO_Nls_SnprintfMsgUtf8(p->error_text, TAVO_POLICY_ERROR_SIZE, 198,
                                 "Buffer Overrun in TAVO_Policy_InitSecurityPolicy");
        return -1;
    }
    *out = TAVO_Str_Dup(name);
    if (*out == nullptr) {
        TAVO_Nls_SnprintfMsgUtf8(p->error_text, TAVO_POLICY_ERROR_SIZE, 240,
                                 "Out of memory in TAVO_Policy_InitSecurityPolicy");
        return -44;
    }
    return 0;
}

// The bits of flags choose the keys: 1 site role, 2 site common, 4 application role, 8 application
// common. Each later stage runs only while rc is 0. A failure undoes nothing: the list, module and
// handle obtained so far stay in the policy for TAVO_Policy_Free.
int tavo_policy_InitWithFlags(TAVO_POLICY* p, int flags) {
    if (p == nullptr) return -1;
    const bool site = p->site_policy != nullptr && *p->site_policy != '\0';
    const bool app = p->app_policy != nullptr && *p->app_policy != '\0';
    if (!site && !app) {
        TAVO_Nls_PrintfUtf8("NULL sitePolicy and appsPolicy\n");
        return -1;
    }
    // Set before anything can fail, so after a failed start the accessors still take the module
    // path and find no slot, rather than answering from the in-memory fields.
    p->kind = TAVO_POLICY_KIND_MODULE;
    p->params = TAVO_ParamList_New();
    if (p->params == nullptr) {
        TAVO_Nls_PrintfUtf8("TAVO_ParamList_New failed\n");
        return -1;
    }
    char paths[4][kPathSize] = {};
    // Starting at -1 makes a key that was not asked for count as unreadable. With just a site
    // policy, entries 2 and 3 stay -1 and the outcome rests on entries 0 and 1.
    int results[4] = {-1, -1, -1, -1};
    auto read = [&](int i, const char* base, const char* sub) {
        TAVO_Str_Format(paths[i], kPathSize, "%s%c%s", base, '\\', sub);
        results[i] = tavo_policy_ReadKey(p, paths[i]);
    };
    if (site) {
        // The order sets the precedence: common before role and site before application, so that
        // the more specific value is stored last.
        if ((flags & 2) != 0) read(0, p->site_policy, "common");
        if ((flags & 1) != 0) read(1, p->site_policy, p->role_entry);
        // Stored after the site's keys have been read, so the real location replaces a setting of
        // the same name found in them.
        set_param(p, "PARAM_site_plc_loc", p->site_policy);
    }
    if (app) {
        if ((flags & 8) != 0) read(2, p->app_policy, "common");
        if ((flags & 4) != 0) read(3, p->app_policy, p->role_entry);
        set_param(p, "PARAM_app_plc_loc", p->app_policy);
    }
    int rc = 0;
    char* module_path = nullptr;
    const char* site_text = site ? p->site_policy : "";
    const char* app_text = app ? p->app_policy : "";
    // One readable key is enough to go on. Paths that were not read are empty in the message.
    if (results[0] != 0 && results[1] != 0 && results[2] != 0 && results[3] != 0) {
        TAVO_Str_Format(p->error_text, TAVO_POLICY_ERROR_SIZE,
                        "Security policy is either missing or unreadable: %s %s %s %s", paths[0], paths[1], paths[2],
                        paths[3]);
        rc = -4;
    } else if (const char* bindir = nullptr; TAVO_ParamList_GetString(p->params, "bindir64", &bindir) != 0 ||
                                             bindir == nullptr) {
        TAVO_Nls_SnprintfMsgUtf8(p->error_text, TAVO_POLICY_ERROR_SIZE, 199,
                                 "Security policy entry %s does not contain %s entry", p->role_entry, "bindir64");
        rc = -5;
    } else {
        // Borrowed from the parameter list, like module_name below, so both are valid just as long
        // as the list keeps those entries.
        p->bindir = bindir;
        const char* module_name = nullptr;
        if (TAVO_ParamList_GetString(p->params, "module_name", &module_name) == 0) p->module_name = module_name;
        if (tavo_policy_MakeModuleName(p, "morvexcfg", "", &module_path) != 0) {
            TAVO_Str_Format(p->error_text, TAVO_POLICY_ERROR_SIZE, "tavo_policy_MakeModuleName for %s failed",
                            "morvexcfg");
            rc = -1;
        }
    }
    if (rc == 0) {
        int load_rc = 0;
        p->module = MORVEX_LoadModule(module_path, &load_rc, 0, "1.0");
        if (load_rc != 0 || p->module == nullptr) {
            TAVO_Str_Format(p->error_text, TAVO_POLICY_ERROR_SIZE, "Unable to load module '%s',%s", module_path,
                            MORVEX_LoadModuleError());
            rc = -49;
        }
    }
    if (rc == 0) {
        p->api = static_cast<void**>(p->module->api);
        char work[1024] = {};
        // Slot 0 is fetched straight from the table because slot_fn refuses every slot while there
        // is no handle, and this call is what creates it.
        auto startup = reinterpret_cast<void* (*)(void*, void*)>(p->api[0]);
        p->handle = startup != nullptr ? startup(p->api, work) : nullptr;
        if (p->handle == nullptr) {
            TAVO_Str_Format(p->error_text, TAVO_POLICY_ERROR_SIZE, "pMCFG_Startup for siteplc='%s' appplc='%s'failed",
                            site_text, app_text);
            rc = -1;
        }
    }
    if (rc == 0) {
        auto create = slot_as<int (*)(void*, const char*)>(p, 3);
        rc = create != nullptr ? create(p->handle, p->role_entry) : -1;
        if (rc != 0) {
            TAVO_Str_Format(p->error_text, TAVO_POLICY_ERROR_SIZE,
                            "pMCFG_SecurityPolicyNew for siteplc='%s' appplc='%s'failed", site_text, app_text);
        }
    }
    if (rc == 0) {
        auto set = slot_as<int (*)(void*, const char*, const char*)>(p, 6);
        char name[kNameBuffer];
        char value[kNameBuffer + 1];
        // length goes in as the room in value and comes back as the size of the entry, so it must
        // be reset before each further step or a short entry would shrink the room for the next
        // one.
        std::int32_t length = kNameBuffer;
        int walk = TAVO_ParamList_First(p->params, name, sizeof name, value, &length);
        for (; walk == 0; walk = TAVO_ParamList_Next(p->params, name, sizeof name, value, &length)) {
            // The value is terminated here by its reported length. The buffer has one byte more
            // than the walk may fill, so a value of 1024 bytes puts the terminator at value[1024],
            // still inside.
            value[length < kNameBuffer ? length : kNameBuffer] = '\0';
            length = kNameBuffer;
            if (set == nullptr || set(p->handle, name, value) != 0) {
                TAVO_Str_Format(p->error_text, TAVO_POLICY_ERROR_SIZE,
                                "pMCFG_SecurityPolicyParamListSet failed for name='%s' value='%s'", name, kPrivate);
                rc = -1;
                break;
            }
        }
        if (rc == 0) {
            // Slot 8 comes after the whole list has been handed over through slot 6; a single
            // refused setting skips it.
            auto apply = slot_as<int (*)(void*)>(p, 8);
            rc = apply != nullptr ? apply(p->handle) : -1;
        }
    }
    std::free(module_path);
    if (rc != 0 && p->error_text[0] != '\0') TAVO_Nls_PrintfUtf8("%s\n", p->error_text);
    return rc;
}

// 15 is 1 + 2 + 4 + 8, all four keys.
int TAVO_Policy_InitSecurityPolicy(TAVO_POLICY* policy) { return tavo_policy_InitWithFlags(policy, 15); }

// For product "X" and name "client" the path is the registry root followed by
// X\SecurityPolicy_v3.0\client. A path that does not fit gives -1, with the cut text left in
// buffer.
int tavo_policy_MakeRegistryPath(char* buffer, int size, const char* product, const char* name) {
    if (buffer == nullptr || size <= 0) return -1;
    int n = std::snprintf(buffer, static_cast<std::size_t>(size), "%s%s\\%s%s\\%s", kRegistryRoot,
                          product != nullptr ? product : "", "SecurityPolicy", TAVO_Policy_GetVersionSuffix(),
                          name != nullptr ? name : "");
    return n >= 0 && n < size ? 0 : -1;
}

const char* TAVO_Policy_GetVersionSuffix() { return "_v3.0"; }

int TAVO_Policy_Nop() { return 0; }

int TAVO_Policy_GetPassword(TAVO_POLICY* p, char* buffer, int size) {
    if (p == nullptr || buffer == nullptr || size <= 0) return -1;
    if (!module_backed(p)) {
        // The in-memory form: each byte XORed with the complement of a key byte taken from the
        // policy's address (low four bytes) and the process id (four bytes), by position mod 8.
        const auto addr = static_cast<std::uint32_t>(reinterpret_cast<std::uintptr_t>(p));
        // Address and process id both enter the key, so the stored block decodes only in the same
        // process and with the policy at the same address; a policy copied elsewhere in memory
        // would give other bytes.
        const auto pid = static_cast<std::uint32_t>(::getpid());
        unsigned char key[8];
        for (int i = 0; i < 4; ++i) {
            key[i] = static_cast<unsigned char>(addr >> (8 * i));
            key[4 + i] = static_cast<unsigned char>(pid >> (8 * i));
        }
        // The 65th byte stays zero and ends a password that uses all 64 bytes.
        unsigned char plain[65] = {};
        // The key repeats every 8 bytes, so position 9 uses key[1]. With a key byte of 0x0F the
        // mask is 0xF0, and a stored 0x91 becomes 0x61.
        for (int i = 0; i < 64; ++i) plain[i] = p->scrambled_password[i] ^ static_cast<unsigned char>(~key[i % 8]);
        std::memcpy(buffer, plain, static_cast<std::size_t>(size < 65 ? size : 65));
        return 0;
    }
    auto get = slot_as<char* (*)(void*, char*, int)>(p, 26);
    if (get == nullptr) return -1;
    char* text = get(p->handle, buffer, size);
    if (text == nullptr) return -1;
    int rc = -1;
    // The terminator must fit as well: a size of 8 takes at most 7 characters. A longer text gives
    // -1 and is still handed back through slot 5.
    if (std::strlen(text) <= static_cast<std::size_t>(size - 1)) {
        std::memcpy(buffer, text, std::strlen(text) + 1);
        rc = 0;
    }
    TAVO_Policy_FreeString(p, text);
    return rc;
}

// logfile and bindir are kept in the policy itself, where tavo_policy_ReadKey looks for them, and
// so work without a module. Other names go to slot 13 and give -1 until the module is running.
int TAVO_Policy_SetValue(TAVO_POLICY* p, const char* name, const char* value) {
    if (p == nullptr || name == nullptr || value == nullptr) return -1;
    if (equal_nocase(name, "logfile") || equal_nocase(name, "bindir")) {
        char*& own = equal_nocase(name, "logfile") ? p->logfile : p->own_bindir;
        // Copied before the old text is freed, so a failed allocation keeps the old setting.
        char* copy = TAVO_Str_Dup(value);
        if (copy == nullptr) return -1;
        std::free(own);
        own = copy;
        // Before initialisation bindir points at own_bindir, which was just replaced, so it has to
        // follow. Afterwards it belongs to the parameter list and is left alone.
        if (&own == &p->own_bindir && p->kind != TAVO_POLICY_KIND_MODULE) p->bindir = own;
        return 0;
    }
    auto set = slot_as<int (*)(void*, const char*, const char*)>(p, 13);
    return set != nullptr ? set(p->handle, name, value) : -1;
}

// The text is built in error_text, so a logged line replaces the last error message and is limited
// by that buffer. Without slot 34 the function returns first and the message survives.
void TAVO_Policy_Log(TAVO_POLICY* p, const char* format, ...) {
    auto log = slot_as<void (*)(void*, const char*)>(p, 34);
    if (log == nullptr || format == nullptr) return;
    va_list args;
    va_start(args, format);
    TAVO_Nls_VSnprintfUtf8(p->error_text, TAVO_POLICY_ERROR_SIZE, format, args);
    va_end(args);
    log(p->handle, p->error_text);
}

// Text handed out by the module goes back to the module through slot 5, not to free. This slot
// takes the text alone, without the handle.
void TAVO_Policy_FreeString(TAVO_POLICY* p, char* text) {
    auto fn = slot_as<void (*)(char*)>(p, 5);
    if (fn != nullptr && text != nullptr) fn(text);
}

int TAVO_Policy_Bootstrap(TAVO_POLICY* p, int argument) {
    auto fn = slot_as<int (*)(void*, int)>(p, 10);
    return fn != nullptr ? fn(p->handle, argument) : -1;
}

void TAVO_Policy_SetOption(TAVO_POLICY* p, int option) {
    if (auto fn = slot_as<void (*)(void*, int)>(p, 11); fn != nullptr) fn(p->handle, option);
}

const char* TAVO_Policy_GetValue(TAVO_POLICY* p, const char* name) {
    auto fn = slot_as<const char* (*)(void*, const char*)>(p, 14);
    return fn != nullptr && name != nullptr ? fn(p->handle, name) : nullptr;
}

const char* TAVO_Policy_GetErrorText(TAVO_POLICY* p) {
    if (p == nullptr) return nullptr;
    // If initialisation failed before a handle existed, the slot is absent and the policy's own
    // text is the answer, which is where the reason was written.
    auto fn = module_backed(p) ? slot_as<const char* (*)(void*)>(p, 15) : nullptr;
    return fn != nullptr ? fn(p->handle) : p->error_text;
}

int TAVO_Policy_GetSecurityLevel(TAVO_POLICY* p) {
    if (p == nullptr) return -1;
    auto fn = slot_as<int (*)(void*)>(p, 17);
    return fn != nullptr ? fn(p->handle) : 0;
}

const char* TAVO_Policy_GetModuleName(TAVO_POLICY* p) {
    auto fn = slot_as<const char* (*)(void*)>(p, 18);
    return fn != nullptr ? fn(p->handle) : nullptr;
}

void* TAVO_Policy_GetPrynProfile(TAVO_POLICY* p) {
    // The same field that TAVO_Policy_CallSlot gives for slot 19 of an in-memory policy; keep the
    // two in step.
    if (p != nullptr && !module_backed(p)) return p->sessions[0];
    auto fn = slot_as<void* (*)(void*)>(p, 19);
    return fn != nullptr ? fn(p->handle) : nullptr;
}

int TAVO_Policy_Load(TAVO_POLICY* p) { return static_cast<int>(TAVO_Policy_CallSlot(p, 35)); }
int TAVO_Policy_Unload(TAVO_POLICY* p) { return static_cast<int>(TAVO_Policy_CallSlot(p, 36)); }

// An in-memory policy answers a few slots from its own fields; the rest go on to the table.
// Pointer answers come back as integers for the caller to cast.
std::intptr_t TAVO_Policy_CallSlot(TAVO_POLICY* p, int slot, void* a, void* b, void* c) {
    if (p != nullptr && !module_backed(p)) {
        switch (slot) {
        // Replaces both stored texts with copies of a and b, a null clearing its place. Slots 24
        // and 28 read them back.
        case 9:
            for (int i = 0; i < 2; ++i) {
                const char* text = static_cast<const char*>(i == 0 ? a : b);
                std::free(p->stored[i]);
                p->stored[i] = text != nullptr ? TAVO_Str_Dup(text) : nullptr;
            }
            return 0;
        case 15: return reinterpret_cast<std::intptr_t>(p->error_text);
        // Slots 19, 20 and 21 map to sessions[0], [1] and [2].
        case 19: case 20: case 21: return reinterpret_cast<std::intptr_t>(p->sessions[slot - 19]);
        case 24: return reinterpret_cast<std::intptr_t>(p->stored[0]);
        case 28: return reinterpret_cast<std::intptr_t>(p->stored[1]);
        default: break;
        }
    }
    // Slot 5 expects the text as its first argument. The general call below would pass the handle
    // there, and the module would be asked to release its own handle.
    if (slot == 5) {
        auto release = slot_as<void (*)(void*)>(p, 5);
        if (release != nullptr && a != nullptr) release(a);
        return 0;
    }
    using Fn = std::intptr_t (*)(void*, void*, void*, void*);
    auto fn = slot_as<Fn>(p, slot);
    if (fn == nullptr) return absent_value(slot);
    // Slot 41 takes the handle a second time as its last argument, so a caller's c is ignored.
    if (slot == 41) return fn(p->handle, a, b, p->handle);
    return fn(p->handle, a, b, c);
}
