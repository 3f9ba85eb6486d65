// The SAP module's services that reach outside its own data: running an external program and
// waiting for it, a pause, and the agent-utility token (asked of the container, or encrypted in
// place with the agent's value encryption).
//
// Results follow the module's convention: 0 success, 1 failure.
#pragma once

#include "common/kestrio_exports.h"

inline constexpr int BE_COMMON_TOKEN_SIZE = 2048;          // the caller's token buffer
inline constexpr int BE_COMMON_TOKEN_REPLY_SIZE = 25600;   // the container's answer read
inline constexpr int BE_COMMON_TOKEN_CRYPT_SIZE = 2047;    // the size the encryption is given

extern "C" {

// Splits the command line the Windows way into an argument vector, starts the program without
// a shell (standard streams on the null device, the caller's environment and directory) and
// waits for its end. 0 when it ended with exit code 0; 1 for another code, a signal, a program
// that could not be started or an empty command line.
KESTRIO_EXPORT int BE_COMMON_exec_wait(char* command_line);
// Waits that many milliseconds on the runtime's clock; 0.
int BE_COMMON_sleep(int milliseconds);
// Asks the container for the encrypted utility token. 0 with the token in the buffer
// (BE_COMMON_TOKEN_SIZE bytes); 1 failure, the buffer untouched (also for a token of
// BE_COMMON_TOKEN_SIZE characters or more).
KESTRIO_EXPORT int BE_COMMON_GetEncryptedAgUtilToken(char* token);
// Encrypts the token in place with the agent's local key. 0 done, 1 failed.
KESTRIO_EXPORT int BE_COMMON_SaaS_encrypt_ag_util_token(char* token);

}  // extern "C"

// The value encryption of the security module (security type, value in and out, buffer size,
// key or null for the agent's local key): 1 encrypted, 2 failed. The default is the agent's
// value encryption (GM_SCRTY_encrypt_with_key); tests may put another in.
using BE_COMMON_encrypt_with_key_fn = int (*)(int security_type, char* value, int size, const char* key);
// nullptr puts the default back.
void BE_COMMON_set_encrypt_with_key(BE_COMMON_encrypt_with_key_fn fn);
