// The module loader of the in-house libraries: loads a plug-in module's shared library once per
// path and counts its users (64 modules at most), checks that it exports the agreed entry
// points, asks it for its function table and hands it this process's globalisation environment.
// Also the library start and end (TAVO_Init / TAVO_Term) that create and delete its lock.
//
// Only a library inside the agent directory that nobody but the agent's account (or root) can
// change is loaded: the paths come from registry settings.
#pragma once

#include <cstdint>

#include "runtime/comm/inhouse/drel_lock.h"

using MORVEX_VersionFn = int (*)(const char* interface_version);   // 0: incompatible
using MORVEX_CapsFn = void* (*)();
using MORVEX_ApiFn = void* (*)();
using MORVEX_CleanupFn = void (*)();

struct MORVEX_MODULE {
    char origin[16];   // "loaded by user"
    DREL_LIBRARY* library;
    void* api;
    MORVEX_VersionFn version_check;
    MORVEX_CapsFn caps;
};

inline constexpr int MORVEX_SLOTS = 64;
inline constexpr int MORVEX_ERROR_SIZE = 1024;

// Binding flags: 1 version check required and called, 2 capabilities required, 4 API table
// required and fetched, 8 the environment handed over when the module takes it.
inline constexpr std::uint32_t MORVEX_DEFAULT_BINDING = 15;

// rc: 0, -1, or the binding's failure code. A second load of the same path (byte for byte)
// answers the same record. load_flags is passed to the library layer.
MORVEX_MODULE* MORVEX_LoadModule(const char* path, int* rc, int load_flags, const char* interface_version);
// 0 while users remain or after a clean release; -1 for no module, no lock, or a failed release.
int MORVEX_UnloadModule(MORVEX_MODULE* module);
// The text of the calling thread's last failed load or unload (cleared when either starts).
const char* MORVEX_LoadModuleError();
const char* MORVEX_GetLoadModuleError();
void MORVEX_SetBindingFlags(std::uint32_t flags);

// Starts the globalisation layer and, on the first call, the loader (its slots cleared, its lock
// made): 0, or -1 when the lock cannot be made or is there although nothing started it.
// Counted under a lock: threads may start and end the library concurrently.
int TAVO_Init();
// Ends the globalisation layer; the call that brings the count to 0 deletes the loader's lock
// and answers that deletion's result, others answer 0. Loaded modules stay loaded.
int TAVO_Term();
