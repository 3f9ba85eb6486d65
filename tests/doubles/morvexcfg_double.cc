// Stands in for the security-configuration module "morvexcfg": exports the loader's entry points
// and a function table of 42 slots in the order the security policy calls them. Written from
// the table of slots, independent of the runtime (it links nothing of it).
//
// Scripting: the environment before loading (MORVEXCFG_DOUBLE_INCOMPATIBLE: the version check
// answers 0; MORVEXCFG_DOUBLE_NULL_API: no function table), then the policy's own parameters:
//   double_apply_result  slot 8's answer (default 0)
//   reject_*             slot 6 refuses (answers -1) a parameter whose name begins so
//   security_level       slot 17 (default 1)
//   double_no_module     "Y": slot 18 names no module
//   double_no_profile    "Y": slot 19 gives no profile
//   keystore_password    slot 26's text (none when absent)
// Slot 19 loads the session module "pryn_session.so" from this module's own directory and asks
// it for a profile of the policy's role with the parameters ca_file, cert_file, key_file,
// peer_name, require_client_cert and ssl_log.
//
// For the tests: morvexcfg_double_received() lists the parameters slot 6 received (one
// "name=value" line each, since the last slot 0), morvexcfg_double_cleanups() counts calls of
// CRYPTO_cleanup_all_ex_data, morvexcfg_double_calls() lists the slots called ("0 3 6 8 ...").
#include <dlfcn.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>

#define EXPORT extern "C" __attribute__((visibility("default")))

namespace {

struct Policy {
    std::string role;
    std::map<std::string, std::string> params;
    std::string error;
    void* profile = nullptr;
    void* session_lib = nullptr;
};

int g_cleanups = 0;
std::string g_received;
std::string g_calls;
std::string g_log;
const char g_caps[] = "caps";

void note(int slot) { g_calls += std::to_string(slot) + " "; }

std::string param(Policy* p, const char* name, const char* def = "") {
    auto it = p->params.find(name);
    return it == p->params.end() ? def : it->second;
}

Policy* P(void* h) { return static_cast<Policy*>(h); }

void* slot0(void* /*api*/, void* /*work*/) {
    g_received.clear();
    g_calls.clear();
    note(0);
    return new Policy;
}
int slot1(void* h, char* /*error*/) {
    note(1);
    delete P(h);
    return 0;
}
int slot3(void* h, const char* role) {
    note(3);
    P(h)->role = role != nullptr ? role : "";
    return 0;
}
int slot4(void* h) {
    note(4);
    Policy* p = P(h);
    if (p->profile != nullptr && p->session_lib != nullptr) {
        auto fn = reinterpret_cast<void (*)(void*)>(dlsym(p->session_lib, "pryn_double_profile_free"));
        if (fn != nullptr) fn(p->profile);
        p->profile = nullptr;
    }
    if (p->session_lib != nullptr) dlclose(p->session_lib);
    p->session_lib = nullptr;
    return 0;
}
void slot5(char* s) { std::free(s); }
int slot6(void* h, const char* name, const char* value) {
    note(6);
    Policy* p = P(h);
    if (name == nullptr || value == nullptr) return -1;
    p->params[name] = value;
    g_received += std::string(name) + "=" + value + "\n";
    if (std::strncmp(name, "reject_", 7) == 0) return -1;
    return 0;
}
int slot8(void* h) {
    note(8);
    return std::atoi(param(P(h), "double_apply_result", "0").c_str());
}
int slot10(void* h, int) {
    note(10);
    (void)h;
    return 0;
}
void slot11(void*, int) { note(11); }
int slot13(void* h, const char* name, const char* value) {
    P(h)->params[name] = value;
    return 0;
}
const char* slot14(void* h, const char* name) {
    auto it = P(h)->params.find(name != nullptr ? name : "");
    return it == P(h)->params.end() ? nullptr : it->second.c_str();
}
const char* slot15(void* h) { return P(h)->error.c_str(); }
int slot17(void* h) { return std::atoi(param(P(h), "security_level", "1").c_str()); }
const char* slot18(void* h) { return param(P(h), "double_no_module") == "Y" ? nullptr : "pryn_session"; }

std::string own_dir() {
    Dl_info info{};
    if (dladdr(reinterpret_cast<void*>(&own_dir), &info) == 0 || info.dli_fname == nullptr) return ".";
    std::string f = info.dli_fname;
    std::size_t cut = f.rfind('/');
    return cut == std::string::npos ? "." : f.substr(0, cut);
}

void* slot19(void* h) {
    Policy* p = P(h);
    if (param(p, "double_no_profile") == "Y") return nullptr;
    if (p->profile != nullptr) return p->profile;
    std::string path = own_dir() + "/pryn_session.so";
    p->session_lib = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (p->session_lib == nullptr) {
        p->error = std::string("cannot load ") + path;
        return nullptr;
    }
    using NewFn = void* (*)(void* lib, const char* role, const char* ca, const char* cert, const char* key,
                            const char* peer_name, int require_client_cert, const char* log);
    auto fn = reinterpret_cast<NewFn>(dlsym(p->session_lib, "pryn_double_profile_new"));
    if (fn == nullptr) return nullptr;
    p->profile = fn(p->session_lib, p->role.c_str(), param(p, "ca_file").c_str(), param(p, "cert_file").c_str(),
                    param(p, "key_file").c_str(), param(p, "peer_name").c_str(),
                    param(p, "require_client_cert") == "Y" ? 1 : 0, param(p, "ssl_log").c_str());
    return p->profile;
}
char* slot26(void* h, char*, int) {
    auto it = P(h)->params.find("keystore_password");
    return it == P(h)->params.end() ? nullptr : strdup(it->second.c_str());
}
void slot34(void*, const char* text) { g_log += std::string(text != nullptr ? text : "") + "\n"; }
int zero(void*) { return 0; }
long minus1(void*) { return -1; }

void* g_table[42];

}  // namespace

EXPORT int MORVEX_DllVersionCompatibilityFunc(const char* version) {
    if (std::getenv("MORVEXCFG_DOUBLE_INCOMPATIBLE") != nullptr) return 0;
    return version != nullptr && std::strcmp(version, "1.0") == 0 ? 1 : 0;
}

EXPORT const void* MORVEX_DllGetCaps() { return g_caps; }

EXPORT void* MORVEX_DllAPIHandle() {
    if (std::getenv("MORVEXCFG_DOUBLE_NULL_API") != nullptr) return nullptr;
    for (void*& s : g_table) s = reinterpret_cast<void*>(&minus1);
    g_table[0] = reinterpret_cast<void*>(&slot0);
    g_table[1] = reinterpret_cast<void*>(&slot1);
    g_table[3] = reinterpret_cast<void*>(&slot3);
    g_table[4] = reinterpret_cast<void*>(&slot4);
    g_table[5] = reinterpret_cast<void*>(&slot5);
    g_table[6] = reinterpret_cast<void*>(&slot6);
    g_table[8] = reinterpret_cast<void*>(&slot8);
    g_table[10] = reinterpret_cast<void*>(&slot10);
    g_table[11] = reinterpret_cast<void*>(&slot11);
    g_table[13] = reinterpret_cast<void*>(&slot13);
    g_table[14] = reinterpret_cast<void*>(&slot14);
    g_table[15] = reinterpret_cast<void*>(&slot15);
    g_table[17] = reinterpret_cast<void*>(&slot17);
    g_table[18] = reinterpret_cast<void*>(&slot18);
    g_table[19] = reinterpret_cast<void*>(&slot19);
    g_table[26] = reinterpret_cast<void*>(&slot26);
    g_table[34] = reinterpret_cast<void*>(&slot34);
    g_table[35] = reinterpret_cast<void*>(&zero);
    g_table[36] = reinterpret_cast<void*>(&zero);
    return g_table;
}

EXPORT void CRYPTO_cleanup_all_ex_data() { ++g_cleanups; }

EXPORT int morvexcfg_double_cleanups() { return g_cleanups; }
EXPORT const char* morvexcfg_double_received() { return g_received.c_str(); }
EXPORT const char* morvexcfg_double_calls() { return g_calls.c_str(); }
EXPORT const char* morvexcfg_double_log() { return g_log.c_str(); }
