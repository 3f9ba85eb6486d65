// The security policy: for one role it gathers the settings of up to four registry keys (the
// site's common and role keys, the application's common and role keys; a later one wins),
// loads the security-configuration module "morvexcfg" from the directory the settings name,
// hands it every setting and then answers the session layer's questions (security level,
// module name, the session module's profile, the keystore password) through the module's
// function table of 42 slots.
//
// A policy has no lock: one thread initialises and uses it at a time.
#pragma once

#include <cstdint>

#include "runtime/comm/inhouse/morvex_loader.h"
#include "runtime/comm/inhouse/tavo_hash.h"

inline constexpr int TAVO_POLICY_KIND_MODULE = 30;
inline constexpr int TAVO_POLICY_ERROR_SIZE = 512;
inline constexpr int TAVO_POLICY_SLOTS = 42;

enum TAVO_ROLE : int {
    TAVO_ROLE_CLIENT = 0,
    TAVO_ROLE_SERVER = 1,
    TAVO_ROLE_SIGNER = 2,
    TAVO_ROLE_VERIFIER = 3,
    TAVO_ROLE_KEYSTORE = 4,
    TAVO_ROLE_AUTHENTICATOR = 5,
    TAVO_ROLE_AUTHORIZER = 6,
    TAVO_ROLE_ENCRYPTOR = 7,
};

struct TAVO_POLICY {
    std::int32_t kind;             // 0 new; 30 backed by the module; any other: in memory
    TAVO_ParamList* params;
    const char* bindir;            // own_bindir before initialisation, then the list's bindir64
    char* own_bindir;
    char* site_policy;
    char* app_policy;
    char* role_entry;
    char error_text[TAVO_POLICY_ERROR_SIZE];
    MORVEX_MODULE* module;
    void* handle;                  // slot 0's answer, passed first to every slot
    void** api;                    // the module's table of TAVO_POLICY_SLOTS entries
    const char* module_name;       // the list's module_name
    char* logfile;
    // The in-memory policy's own answers (nothing in this system fills them).
    void* sessions[3];
    char* stored[2];
    unsigned char scrambled_password[64];
};

TAVO_POLICY* TAVO_Policy_New(const char* site_policy, const char* app_policy, int role);
void TAVO_Policy_Free(TAVO_POLICY* policy);
// 0; -1, -4 (keys unreadable), -5 (no bindir64), -49 (module not loaded), or the module's
// answer of slot 3 or 8. Every non-zero answer from the key check on is also printed.
int TAVO_Policy_InitSecurityPolicy(TAVO_POLICY* policy);
int tavo_policy_InitWithFlags(TAVO_POLICY* policy, int flags);
int tavo_policy_ReadKey(TAVO_POLICY* policy, const char* key_path);
int tavo_policy_MakeModuleName(TAVO_POLICY* policy, const char* base, const char* suffix, char** out);
int tavo_policy_MakeRegistryPath(char* buffer, int size, const char* product, const char* name);
const char* TAVO_Policy_GetVersionSuffix();
int TAVO_Policy_Nop();

// The keystore password into buffer (size bytes): 0, or -1 (nothing copied).
int TAVO_Policy_GetPassword(TAVO_POLICY* policy, char* buffer, int size);
int TAVO_Policy_SetValue(TAVO_POLICY* policy, const char* name, const char* value);
void TAVO_Policy_Log(TAVO_POLICY* policy, const char* format, ...) __attribute__((format(printf, 2, 3)));

// Wrappers of single slots: without a policy or module they answer the value noted.
void TAVO_Policy_FreeString(TAVO_POLICY* policy, char* text);           // 5: nothing
int TAVO_Policy_Bootstrap(TAVO_POLICY* policy, int argument);           // 10: -1
void TAVO_Policy_SetOption(TAVO_POLICY* policy, int option);            // 11: nothing
const char* TAVO_Policy_GetValue(TAVO_POLICY* policy, const char* name);   // 14: null
const char* TAVO_Policy_GetErrorText(TAVO_POLICY* policy);              // 15: own text (null policy: null)
int TAVO_Policy_GetSecurityLevel(TAVO_POLICY* policy);                  // 17: -1 null policy, 0 no module
const char* TAVO_Policy_GetModuleName(TAVO_POLICY* policy);             // 18: null
void* TAVO_Policy_GetPrynProfile(TAVO_POLICY* policy);                  // 19: null
int TAVO_Policy_Load(TAVO_POLICY* policy);                              // 35: -1
int TAVO_Policy_Unload(TAVO_POLICY* policy);                            // 36: -1
// Any slot by number with up to three arguments after the handle (the pass-through slots):
// the slot's answer, or the slot's absent value when there is no policy, module or slot.
std::intptr_t TAVO_Policy_CallSlot(TAVO_POLICY* policy, int slot, void* a = nullptr, void* b = nullptr,
                                   void* c = nullptr);
