// The agent's runtime module GLOBAL as a utility loads it to decrypt a -TOKEN: the runtime's
// value decryption exported under its plain name.
#include "runtime/comm/gm_scrty.h"

extern "C" __attribute__((visibility("default"))) int global_module_decrypt(int type, char* value, int size)
    __asm__("GM_SCRTY_decrypt");

extern "C" int global_module_decrypt(int type, char* value, int size) { return ::GM_SCRTY_decrypt(type, value, size); }
