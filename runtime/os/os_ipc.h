// Locks: numbered locks (process-wide recursive sections chosen by the number that begins a
// lock name), the tracking, COMM_SSL and WMIList sections, sections owned by the caller, and
// named mutexes that hold across processes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <new>

#include "runtime/platform/plat_kobj.h"

using OS_IPC_MUTEX = plat::KObj*;

inline constexpr std::size_t OS_IPC_LOCK_NAME_SIZE = 512;   // a lock name has at most 511 characters

// Numbered locks (all return 1).
int OS_IPC_init_registry_critical_section();
int OS_IPC_sem_create(std::int64_t* sem_id, const char* name, int max_sec_wait);
int OS_IPC_sem_lock(std::int64_t sem_id, int wait);
int OS_IPC_sem_unlock(std::int64_t sem_id);
int OS_IPC_sem_delete(std::int64_t sem_id);

// The tracking lock (the second family).
int OS_IPC_sem_create2(void** lock, const char* name, int count, int key);
// Writes "%d %s" (key, name) into out (OS_IPC_LOCK_NAME_SIZE bytes).
int OS_IPC_sem_make_name2(const char* name, char* out, int key);
int OS_IPC_sem_init2(const char* name, void* lock);
int OS_IPC_sem_lock2(void* lock, int wait);
int OS_IPC_sem_unlock2(void* lock);
int OS_IPC_sem_delete2(void* lock);
int OS_IPC_sem_remove2(void* lock, const char* name);
int OS_IPC_sem_waiters2(void* lock);

int OS_IPC_COMM_SSL_init_cs();
int OS_IPC_COMM_SSL_enter_cs();
int OS_IPC_COMM_SSL_leave_cs();
int OS_IPC_COMM_SSL_delete_cs();
int OS_IPC_WMIList_init_cs();
int OS_IPC_WMIList_enter_cs();
int OS_IPC_WMIList_leave_cs();
int OS_IPC_WMIList_delete_cs();

// A section the caller owns: init before use, delete after.
struct OS_IPC_CS {
    alignas(std::recursive_mutex) unsigned char storage[sizeof(std::recursive_mutex)];
    int initialised;
};
int OS_IPC_cs_init(OS_IPC_CS* cs);
int OS_IPC_cs_enter(OS_IPC_CS* cs);
int OS_IPC_cs_leave(OS_IPC_CS* cs);
int OS_IPC_cs_delete(OS_IPC_CS* cs);

// Named mutexes.
// 1 created, 59 it existed (the handle is open all the same), 2 failure (handle none).
int OS_IPC_mutex_create(OS_IPC_MUTEX* handle, const char* name);
// As OS_IPC_mutex_create, but 59 closes the handle again: 1 means the caller holds the name.
int OS_IPC_mutex_create_new(OS_IPC_MUTEX* handle, const char* name);
int OS_IPC_mutex_close(OS_IPC_MUTEX handle);
// "Global\<instance>,<name>,<id>" with every '\' after the prefix turned into '-'; out holds
// size bytes. 1, or 2 (out empty) when it does not fit.
int OS_IPC_create_global_mutex_name(const char* name, const char* id, char* out, std::size_t size);
// "Global\<name>_<instance>_<version or no_ver>_upgrade"; 1 or 2 as above.
int OS_IPC_create_upgrade_mutex_name(const char* name, char* out, std::size_t size);
// Waits up to ms milliseconds (0xFFFFFFFF: for ever) for the mutex: 1 owned, 2 otherwise.
int semaphore_locked(OS_IPC_MUTEX handle, std::uint32_t ms);
// Releases the mutex and closes the handle: 1 or 2.
int OS_IPC_mutex_unlock(OS_IPC_MUTEX handle);
int os_ipc_closeMutexHandle(OS_IPC_MUTEX handle);
