// The PRYN_* forwarders over the session module's function table (see pryn.h). They hold no
// state and take no lock; the last-error text and the session-text buffer are per thread.
#include "runtime/comm/inhouse/pryn.h"

#include <cstdlib>
#include <cstring>

#include "runtime/comm/inhouse/tavo_nls.h"
#include "runtime/comm/inhouse/tavo_string.h"

namespace {

// Holds a copy of the loader's text, so later loads or unloads on this thread that bypass
// PRYN_ModuleOpen do not change it.
thread_local char t_last_error[PRYN_LAST_ERROR_SIZE];
thread_local char t_session_text[256];

constexpr const char* kVersion = "PRYN Version 1.0|tavo6.0.0.0|win32|Jan 21 2020|14:26:41";

// Null stands for a missing profile, wrapper or table as well as an empty slot, so callers need
// one test. The index is not range-checked; it must come from a constant or from kRows.
void* slot_of(PRYN_PROFILE* p, int slot) {
    if (p == nullptr || p->wrapper == nullptr || p->wrapper->api == nullptr) return nullptr;
    return p->wrapper->api[slot];
}

// The cast is unchecked: Fn must match the signature the module uses for that slot, with the
// profile's handle as first argument.
template <typename Fn>
Fn fn_of(PRYN_PROFILE* p, int slot) {
    return reinterpret_cast<Fn>(slot_of(p, slot));
}

// One row per unused slot: the bad-argument value, how many leading arguments must be present,
// which argument (1-based, 0 none) is a length that must be positive, and which one (1-based, 0
// none) is an error out that a failed check sets to -1. An empty slot gives the bad value too.
struct Row {
    int slot;
    std::intptr_t bad;
    int required;
    int length_arg;
    int error_out = 0;
};

// For example {45, -1, 1, 2} needs a non-null first argument and a positive second one, else
// answers -1. {7, 0, 0, 0, 1} requires no argument, but a refusal answers 0 and stores -1 through
// the first argument if that is not null.
constexpr Row kRows[] = {
    {7, 0, 0, 0, 1}, {8, 0, 0, 0, 1},
    {4, 0, 0, 0},  {5, 0, 1, 0},   {6, 0, 1, 0},   {24, 0, 1, 0},
    {25, 0, 1, 0}, {47, 0, 1, 0},  {16, -1, 1, 0}, {23, -1, 1, 2},
    {35, -1, 1, 0}, {39, -1, 1, 0}, {40, -1, 1, 0}, {41, -1, 1, 0},
    {48, -1, 1, 0}, {49, -1, 1, 0}, {50, -1, 1, 0}, {51, -1, 1, 0},
    {52, -1, 1, 0}, {54, -1, 1, 0}, {43, -1, 1, 0},  {44, -1, 1, 0},
    {45, -1, 1, 2}, {46, -1, 1, 2},  {17, 0, 1, 0},  {29, 0, 1, 0},
    {30, 0, 1, 0}, {33, 0, 1, 0},  {42, 0, 1, 0},
};

}  // namespace

// A non-null fn proves that p is not null, which is why p->handle may be read after the check. The
// other forwarders rely on the same order.
int PRYN_Connect(PRYN_PROFILE* p, int step, SOCKET* sock, int z1, int z2, const char* t1, const char* t2) {
    auto fn = fn_of<int (*)(void*, int, SOCKET*, int, int, const char*, const char*)>(p, 18);
    if (fn == nullptr || sock == nullptr || t1 == nullptr || t2 == nullptr) return -1;
    return fn(p->handle, step, sock, z1, z2, t1, t2);
}

int PRYN_Accept(PRYN_PROFILE* p, int step, SOCKET* sock, int z1, int z2, const char* text) {
    auto fn = fn_of<int (*)(void*, int, SOCKET*, int, int, const char*)>(p, 19);
    if (fn == nullptr || sock == nullptr || text == nullptr) return -1;
    return fn(p->handle, step, sock, z1, z2, text);
}

// Generates the forwarders that take just a socket; each answers -1 for an empty slot or a null
// socket without calling the module.
#define PRYN_SOCKET_OP(name, slot)                                   \
    int name(PRYN_PROFILE* p, SOCKET* sock) {                        \
        auto fn = fn_of<int (*)(void*, SOCKET*)>(p, slot);           \
        return fn != nullptr && sock != nullptr ? fn(p->handle, sock) : -1; \
    }
PRYN_SOCKET_OP(PRYN_IsHandshakeDone, 21)
PRYN_SOCKET_OP(PRYN_GetSessionId, 22)
PRYN_SOCKET_OP(PRYN_Terminate, 31)
#undef PRYN_SOCKET_OP

int PRYN_Write(PRYN_PROFILE* p, SOCKET* sock, const char* buffer, int length) {
    auto fn = fn_of<int (*)(void*, SOCKET*, const char*, int)>(p, 27);
    // A length of 0 is refused with -1 like a negative one, so an empty write never reaches the
    // module.
    if (fn == nullptr || sock == nullptr || buffer == nullptr || length <= 0) return -1;
    return fn(p->handle, sock, buffer, length);
}

int PRYN_read(PRYN_PROFILE* p, SOCKET* sock, char* buffer, int size) {
    auto fn = fn_of<int (*)(void*, SOCKET*, char*, int)>(p, 28);
    if (fn == nullptr || sock == nullptr || buffer == nullptr || size <= 0) return -1;
    return fn(p->handle, sock, buffer, size);
}

const char* PRYN_GetErrorText(PRYN_PROFILE* p, int code) {
    auto fn = fn_of<const char* (*)(void*, int)>(p, 34);
    return fn != nullptr ? fn(p->handle, code) : nullptr;
}

// A null value is passed through to the module here, whereas PRYN_SessionOption refuses it.
int PRYN_ProfileOption(PRYN_PROFILE* p, PRYN_OPTION* option, PRYN_OPTION* value) {
    auto fn = fn_of<int (*)(void*, PRYN_OPTION*, PRYN_OPTION*)>(p, 36);
    return fn != nullptr && option != nullptr ? fn(p->handle, option, value) : -1;
}

int PRYN_SessionOption(PRYN_PROFILE* p, SOCKET* sock, PRYN_OPTION* option, PRYN_OPTION* value) {
    auto fn = fn_of<int (*)(void*, SOCKET*, PRYN_OPTION*, PRYN_OPTION*)>(p, 37);
    return fn != nullptr && sock != nullptr && option != nullptr && value != nullptr
               ? fn(p->handle, sock, option, value)
               : -1;
}

int PRYN_GetProfileState(PRYN_PROFILE* p) {
    auto fn = fn_of<int (*)(void*)>(p, 38);
    return fn != nullptr ? fn(p->handle) : -1;
}

// Loads the module for interface version "1.0" and wraps its function table. The result is
// released with PRYN_ModuleClose.
PRYN_WRAPPER* PRYN_ModuleOpen(const char* path, int* rc) {
    int dummy = 0;
    if (rc == nullptr) rc = &dummy;
    MORVEX_MODULE* module = MORVEX_LoadModule(path, rc, 0, "1.0");
    if (module == nullptr) {
        TAVO_Str_Copy(t_last_error, MORVEX_LoadModuleError(), PRYN_LAST_ERROR_SIZE);
        return nullptr;
    }
    auto* w = static_cast<PRYN_WRAPPER*>(std::calloc(1, sizeof(PRYN_WRAPPER)));
    if (w == nullptr) {
        MORVEX_UnloadModule(module);
        return nullptr;
    }
    // library and api are borrowed from the module record, which stays owned by the loader;
    // closing the wrapper gives back one use of the module and does not free these two itself.
    w->library = module->library;
    w->api = static_cast<void**>(module->api);
    w->module = module;
    return w;
}

// The wrapper is freed whatever the unload answers. Free its profiles first, because
// PRYN_FreeProfile still reads the function table through the wrapper.
int PRYN_ModuleClose(PRYN_WRAPPER* w) {
    if (w == nullptr) return -1;
    int rc = MORVEX_UnloadModule(w->module);
    std::free(w);
    return rc;
}

const char* PRYN_GetLastError() { return t_last_error; }

const char* PRYN_Version() { return kVersion; }

// Returns the module's own pointer on success, otherwise this thread's buffer, which the next
// failing call on the thread rewrites. The result is therefore never null.
const char* PRYN_SessionText(PRYN_PROFILE* p, SOCKET* sock) {
    PRYN_OPTION option{};
    PRYN_OPTION value{};
    option.code = PRYN_OPT_SESSION_TEXT;
    if (PRYN_SessionOption(p, sock, &option, &value) == 0 && value.text != nullptr) return value.text;
    TAVO_Nls_SnprintfMsgUtf8(t_session_text, sizeof t_session_text, 302, "session not found");
    return t_session_text;
}

// Serves only the slots listed in kRows; any other slot, such as 18 with its own forwarder, gives
// -1 and touches no argument.
std::intptr_t PRYN_Forward(PRYN_PROFILE* p, int slot, void* a, void* b, void* c, void* d) {
    const Row* row = nullptr;
    for (const Row& r : kRows) {
        if (r.slot == slot) row = &r;
    }
    if (row == nullptr) return -1;
    void* args[4] = {a, b, c, d};
    // Shared by all failed checks once the row is known, so the error out and the return value
    // agree however the call was refused.
    const auto refuse = [&] {
        if (row->error_out > 0 && args[row->error_out - 1] != nullptr) *static_cast<int*>(args[row->error_out - 1]) = -1;
        return row->bad;
    };
    if (p == nullptr || p->wrapper == nullptr || p->wrapper->api == nullptr) return refuse();
    for (int i = 0; i < row->required; ++i) {
        if (args[i] == nullptr) return refuse();
    }
    // The length travels in a pointer-sized argument and is compared as a signed number, so both 0
    // and negative lengths are refused.
    if (row->length_arg > 0 && reinterpret_cast<std::intptr_t>(args[row->length_arg - 1]) <= 0) return refuse();
    using Fn = std::intptr_t (*)(void*, void*, void*, void*, void*);
    auto fn = fn_of<Fn>(p, slot);
    if (fn == nullptr) return refuse();
    return fn(p->handle, a, b, c, d);
}

PRYN_PROFILE* PRYN_NewProfile(PRYN_WRAPPER* w, int slot, void* a, std::uint16_t b, void* c, void* d, int* error) {
    // Set before the checks, so an early return leaves -1 with the caller; after that the module's
    // function receives the same pointer.
    if (error != nullptr) *error = -1;
    if ((slot != 2 && slot != 3) || w == nullptr || w->api == nullptr || w->api[slot] == nullptr) return nullptr;
    auto fn = reinterpret_cast<void* (*)(void*, std::uint16_t, void*, void*, int*)>(w->api[slot]);
    void* handle = fn(a, b, c, d, error);
    if (handle == nullptr) return nullptr;
    auto* p = static_cast<PRYN_PROFILE*>(std::calloc(1, sizeof(PRYN_PROFILE)));
    if (p == nullptr) return nullptr;
    // The profile only borrows the wrapper, which must stay open for as long as the profile is
    // used.
    p->wrapper = w;
    p->handle = handle;
    return p;
}

// Hands the handle back through slot 32 and returns that function's result, or 0 when the slot is
// empty. The profile record is freed in either case; the wrapper is left open.
int PRYN_FreeProfile(PRYN_PROFILE* p) {
    if (p == nullptr) return -1;
    int rc = 0;
    auto fn = fn_of<int (*)(void*)>(p, 32);
    if (fn != nullptr && p->handle != nullptr) rc = fn(p->handle);
    std::free(p);
    return rc;
}
