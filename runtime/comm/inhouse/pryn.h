// The session module interface: the thin PRYN_* layer through which the SSL sessions call the
// session module's function table. Every operation checks its arguments, picks one fixed slot of
// the table and passes the module's own handle for the profile first. The records below cross
// into the module, so their layout is fixed.
//
// What a session module must do for the callers: keep one session per socket under a profile
// (found with the comparator given as profile option 6), answer -32 when a step would block on
// the non-blocking socket, move plain application bytes in read and write, end TLS in
// terminate without closing the socket, accept calls for different sockets from different
// threads, verify the peer's certificate chain in both roles (the client passes no server name:
// the module must check the name its policy gives), and never log payload.
#pragma once

#include <cstddef>
#include <cstdint>

#include "runtime/comm/inhouse/morvex_loader.h"
#include "runtime/comm/os_comm.h"

struct PRYN_WRAPPER {
    void* reserved;
    void* library;           // the session module's library
    void** api;              // its function table, indexed by slot
    MORVEX_MODULE* module;   // the loader's record
};
static_assert(offsetof(PRYN_WRAPPER, library) == 8);
static_assert(offsetof(PRYN_WRAPPER, api) == 16);
static_assert(offsetof(PRYN_WRAPPER, module) == 24);

struct PRYN_PROFILE {
    std::uint32_t type;      // traced only
    PRYN_WRAPPER* wrapper;
    void* handle;            // the module's handle of this profile
};
static_assert(offsetof(PRYN_PROFILE, wrapper) == 8);
static_assert(offsetof(PRYN_PROFILE, handle) == 16);

// Option and value records of PRYN_ProfileOption and PRYN_SessionOption.
struct PRYN_OPTION {
    std::int32_t code;
    std::int32_t reserved;
    std::int64_t number;
    void* pointer;           // option 6: the comparator; option 4: where the module stores the record
    const char* text;        // option 12: the module's text
};
static_assert(offsetof(PRYN_OPTION, pointer) == 16);
static_assert(offsetof(PRYN_OPTION, text) == 24);

inline constexpr std::int32_t PRYN_OPT_SESSION_INFO = 4;
inline constexpr std::int32_t PRYN_OPT_COMPARATOR = 6;
inline constexpr std::int32_t PRYN_OPT_SESSION_TEXT = 12;

struct PRYN_CERT {
    char reserved[1032];
    char subject[1024];
    char issuer[1024];
    char reserved2[1024];
    std::int64_t valid_from;   // seconds since 1970
    std::int64_t valid_to;
};
static_assert(offsetof(PRYN_CERT, subject) == 1032);
static_assert(offsetof(PRYN_CERT, issuer) == 2056);
static_assert(offsetof(PRYN_CERT, valid_from) == 4104);
static_assert(offsetof(PRYN_CERT, valid_to) == 4112);

struct PRYN_SESSION_INFO {
    char cipher[1024];
    std::uint32_t cert_count;
    std::uint32_t padding;
    PRYN_CERT** certs;
};
static_assert(offsetof(PRYN_SESSION_INFO, cert_count) == 1024);
static_assert(offsetof(PRYN_SESSION_INFO, certs) == 1032);

inline constexpr int PRYN_LAST_ERROR_SIZE = 256;

// The operations the sessions use (socket: the session's socket number).
int PRYN_Connect(PRYN_PROFILE* profile, int step, SOCKET* sock, int zero1, int zero2, const char* text1,
                 const char* text2);
int PRYN_Accept(PRYN_PROFILE* profile, int step, SOCKET* sock, int zero1, int zero2, const char* text);
int PRYN_IsHandshakeDone(PRYN_PROFILE* profile, SOCKET* sock);
int PRYN_GetSessionId(PRYN_PROFILE* profile, SOCKET* sock);
int PRYN_Write(PRYN_PROFILE* profile, SOCKET* sock, const char* buffer, int length);
int PRYN_read(PRYN_PROFILE* profile, SOCKET* sock, char* buffer, int size);
int PRYN_Terminate(PRYN_PROFILE* profile, SOCKET* sock);
const char* PRYN_GetErrorText(PRYN_PROFILE* profile, int code);
int PRYN_ProfileOption(PRYN_PROFILE* profile, PRYN_OPTION* option, PRYN_OPTION* value);
int PRYN_SessionOption(PRYN_PROFILE* profile, SOCKET* sock, PRYN_OPTION* option, PRYN_OPTION* value);
int PRYN_GetProfileState(PRYN_PROFILE* profile);

// Members no caller here uses. Opening loads the module with MORVEX_LoadModule and answers a new
// wrapper (null with the loader's text as the calling thread's last error); closing unloads it.
PRYN_WRAPPER* PRYN_ModuleOpen(const char* path, int* rc);
int PRYN_ModuleClose(PRYN_WRAPPER* wrapper);
const char* PRYN_GetLastError();
const char* PRYN_Version();
// Option 12 for a socket: the module's text, else "session not found" (catalogue text 302) in a
// buffer of the calling thread.
const char* PRYN_SessionText(PRYN_PROFILE* profile, SOCKET* sock);
// Any other slot with up to four arguments: checked as its row of the layer's table says (the
// arguments that must be there, a length that must be positive; an empty slot fails the check)
// and forwarded with the handle first; the row's bad-argument value when the check fails. The
// error-out queries (slots 7 and 8) take the error out as their argument: a failed check answers
// 0 and sets it to -1.
std::intptr_t PRYN_Forward(PRYN_PROFILE* profile, int slot, void* a = nullptr, void* b = nullptr,
                           void* c = nullptr, void* d = nullptr);
// The constructors (slots 2 and 3) on a module wrapper: the error out is set to -1 first, the
// slot answers the module's handle and the layer wraps it in a new profile; null without a
// wrapper, an empty slot or a handle. The profile is given back with PRYN_FreeProfile, which
// calls the destructor (slot 32) with the handle and answers its result (-1 without a profile).
PRYN_PROFILE* PRYN_NewProfile(PRYN_WRAPPER* wrapper, int slot, void* a, std::uint16_t b, void* c, void* d,
                              int* error);
int PRYN_FreeProfile(PRYN_PROFILE* profile);
