/*
 * Provides locks of three kinds: fixed sections inside the process, lock objects kept in a
 * caller's own structure, and named mutexes made by the platform layer. For the first kind, a
 * lock's name is reduced to a number, and that number picks one of a few static sections; the
 * tracking, SSL and WMI calls go straight to sections of their own. A caller's structure must be
 * initialised before entering it has any effect. A named mutex goes from building its name through
 * creating and waiting to an unlock that also closes the handle. Most calls return 1 for success
 * and 2 for failure.
 */
#include "runtime/os/os_ipc.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "runtime/core/gm_param.h"
#include "runtime/core/os_diag.h"
#include "runtime/os/os_cluster.h"
#include "runtime/os/os_msg.h"
#include "runtime/platform/plat_error.h"

namespace {

// The sections live for the whole process. Deleting one only traces: a thread that still
// held it would otherwise be left with a destroyed lock.
// A recursive section: a plain mutex with its owner and depth (a little cheaper than a
// recursive pthread mutex; the table cache takes these locks on every lookup).
thread_local char t_me;

class Section {
public:
    void lock() {
        // The address of a thread_local variable differs between all running threads, so it serves
        // as a cheap thread id.
        const void* me = &t_me;
        // Relaxed order is enough: only this thread ever stores its own address, so the comparison
        // can be true only while it holds the section. The data under the lock is ordered by m_
        // itself.
        if (owner_.load(std::memory_order_relaxed) == me) {
            ++depth_;
            return;
        }
        m_.lock();
        owner_.store(me, std::memory_order_relaxed);
        depth_ = 1;
    }
    // A leave by a thread that does not hold the section is ignored (it would break the lock).
    void unlock() {
        if (owner_.load(std::memory_order_relaxed) != &t_me) return;
        // Each lock needs its own unlock: after two locks the first unlock lowers the depth to 1
        // and keeps the mutex, and the second one frees it.
        if (--depth_ == 0) {
            // The owner must be cleared before the mutex is released. Afterwards another thread
            // could already have entered, and this store would wipe out its ownership.
            owner_.store(nullptr, std::memory_order_relaxed);
            m_.unlock();
        }
    }

private:
    std::mutex m_;
    std::atomic<const void*> owner_{nullptr};
    // Needs no atomic, because only the thread that holds m_ touches it.
    int depth_ = 0;
};

struct Sections {
    Section def, s101, s102, s103, s111, s112, tracking, comm_ssl, wmi;
};
Sections g_sections;
std::once_flag g_init_once;
// Lets the lock path skip call_once after the first time. The sections are static objects and do
// not depend on this flag.
std::atomic<int> g_init_flag{0};

void init_sections() {
    std::call_once(g_init_once, [] { g_init_flag.store(1, std::memory_order_release); });
}

// Sections 101 to 112 by id - 101; the others share the default section.
Section* const kNumbered[12] = {&g_sections.s101, &g_sections.s102, &g_sections.s103, &g_sections.def,
                                             &g_sections.def,  &g_sections.def,  &g_sections.def,  &g_sections.def,
                                             &g_sections.def,  &g_sections.def,  &g_sections.s111, &g_sections.s112};

// The unsigned cast lets one comparison check both ends of the range: 101 gives slot 0 and 112
// slot 11, while 100 wraps round to a huge number and falls to the default section. Locks that
// share the default section block each other, so a thread holding 104 also keeps others out of
// 110.
inline Section& section_of(std::int64_t id) {
    const std::uint64_t slot = static_cast<std::uint64_t>(id - 101);
    return slot < 12 ? *kNumbered[slot] : g_sections.def;
}

// Valid only while cs->initialised is 1, that is, between OS_IPC_cs_init and OS_IPC_cs_delete.
// launder is needed because the mutex was constructed inside raw storage.
std::recursive_mutex* cs_mutex(OS_IPC_CS* cs) { return std::launder(reinterpret_cast<std::recursive_mutex*>(cs->storage)); }

// The agent instance of the lock names: the variable, empty when unset or longer than 255.
std::string instance_from_env() {
    const char* env = std::getenv(OS_AGENT_NAME_ENV);
    if (env == nullptr || std::strlen(env) > 255) return {};
    return env;
}

// Keeps the low 31 bits as a non-negative number for traces; the handle cannot be rebuilt from it.
int handle_number(OS_IPC_MUTEX h) { return static_cast<int>(reinterpret_cast<std::uintptr_t>(h) & 0x7fffffff); }

// Copies the whole text or nothing: a text of 10 characters needs 11 bytes, and with less the
// output is empty and the result 2. A lock name cut short could be equal to the name of a
// different lock.
int put(const std::string& text, char* out, std::size_t size) {
    if (out == nullptr || size == 0) return 2;
    if (text.size() >= size) {
        out[0] = '\0';
        return 2;
    }
    std::memcpy(out, text.c_str(), text.size() + 1);
    return 1;
}

}  // namespace

int OS_IPC_init_registry_critical_section() {
    init_sections();
    return 1;
}

// Creates no lock; it only turns a name into the id for the later calls. The number before the
// first blank counts, so "103 Cache" gives 103. A name without a blank, or without a leading
// number, gives 0 and so the default section.
int OS_IPC_sem_create(std::int64_t* sem_id, const char* name, int max_sec_wait) {
    const char* n = name != nullptr ? name : "";
    OS_DIAG_TRACE(3, "OS_IPC_sem_create. filename = %s, max_sec_wait=%d", n, max_sec_wait);
    std::int64_t id = 0;
    if (std::strcmp(n, "101 TABLE_Mutex") == 0) {
        // This one name gets the id that lock, unlock and delete skip, so its users run without
        // any section.
        id = -1;
    } else {
        char copy[OS_IPC_LOCK_NAME_SIZE];
        std::snprintf(copy, sizeof copy, "%s", n);
        if (char* blank = std::strchr(copy, ' ')) {
            *blank = '\0';
            id = std::atoi(copy);
        }
    }
    if (sem_id != nullptr) *sem_id = id;
    OS_DIAG_TRACE(5, "OS_IPC_sem_create. Exit. filename = %s, sem_id=%lld", n, static_cast<long long>(id));
    return 1;
}

// The wait argument is only traced; the call blocks until the section is free. The same thread may
// lock again, as the sections are recursive.
int OS_IPC_sem_lock(std::int64_t sem_id, int wait) {
    if (__builtin_expect(sem_id == -1, 0)) {
        OS_DIAG_TRACE(5, " skipping lock OS_IPC_sem_lock");
        return 1;
    }
    if (__builtin_expect(g_init_flag.load(std::memory_order_acquire) == 0, 0)) {
        OS_DIAG_TRACE(5, "InitializeCriticalSection()");
        init_sections();
    }
    section_of(sem_id).lock();
    OS_DIAG_TRACE(3, "OS_IPC_sem_lock. sem_id = %lld, wait=%d", static_cast<long long>(sem_id), wait);
    return 1;
}

int OS_IPC_sem_unlock(std::int64_t sem_id) {
    if (__builtin_expect(sem_id == -1, 0)) {
        OS_DIAG_TRACE(5, " skipping lock OS_IPC_sem_unlock");
        return 1;
    }
    // A caller that does not hold the section changes nothing, yet still gets 1.
    section_of(sem_id).unlock();
    OS_DIAG_TRACE(3, "OS_IPC_sem_unlock. sem_id = %lld", static_cast<long long>(sem_id));
    return 1;
}

int OS_IPC_sem_delete(std::int64_t sem_id) {
    if (sem_id == -1) return 1;
    OS_DIAG_TRACE(4, "OS_IPC_sem_delete. sem_id = %lld", static_cast<long long>(sem_id));
    return 1;
}

int OS_IPC_sem_create2(void**, const char*, int, int) { return 1; }

// Writes the "number name" form that OS_IPC_sem_create takes apart: key 103 and name "Cache" give
// "103 Cache". The output must have OS_IPC_LOCK_NAME_SIZE bytes.
int OS_IPC_sem_make_name2(const char* name, char* out, int key) {
    if (out != nullptr) std::snprintf(out, OS_IPC_LOCK_NAME_SIZE, "%d %s", key, name != nullptr ? name : "");
    return 1;
}

int OS_IPC_sem_init2(const char*, void*) { return 1; }

// The lock argument is ignored: all callers of this family share the one tracking section,
// whatever object they pass, and wait for it without a time limit.
int OS_IPC_sem_lock2(void*, int) {
    OS_DIAG_TRACE(4, "OS_IPC_sem_lock2: before critical section");
    g_sections.tracking.lock();
    OS_DIAG_TRACE(4, "OS_IPC_sem_lock2: in critical section");
    return 1;
}

int OS_IPC_sem_unlock2(void*) {
    OS_DIAG_TRACE(4, "OS_IPC_sem_unlock2");
    g_sections.tracking.unlock();
    return 1;
}

int OS_IPC_sem_delete2(void*) {
    OS_DIAG_TRACE(4, "OS_IPC_sem_delete2");
    return 1;
}

int OS_IPC_sem_remove2(void* lock, const char*) { return OS_IPC_sem_delete2(lock); }

int OS_IPC_sem_waiters2(void*) { return 0; }

int OS_IPC_COMM_SSL_init_cs() {
    OS_DIAG_TRACE(4, "OS_IPC_COMM_SSL_init_cs");
    init_sections();
    return 1;
}

int OS_IPC_COMM_SSL_enter_cs() {
    OS_DIAG_TRACE(1, "OS_IPC_COMM_SSL_enter_cs: before critical section");
    g_sections.comm_ssl.lock();
    OS_DIAG_TRACE(1, "OS_IPC_COMM_SSL_enter_cs: in critical section");
    return 1;
}

int OS_IPC_COMM_SSL_leave_cs() {
    OS_DIAG_TRACE(1, "OS_IPC_COMM_SSL_leave_cs before");
    g_sections.comm_ssl.unlock();
    OS_DIAG_TRACE(1, "OS_IPC_COMM_SSL_leave_cs after");
    return 1;
}

int OS_IPC_COMM_SSL_delete_cs() {
    OS_DIAG_TRACE(4, "OS_IPC_COMM_SSL_delete_cs");
    return 1;
}

// Only traces, since the section is a static object and can be entered without this call.
int OS_IPC_WMIList_init_cs() {
    OS_DIAG_TRACE(4, "OS_IPC_WMIList_init_cs");
    return 1;
}

int OS_IPC_WMIList_enter_cs() {
    OS_DIAG_TRACE(4, "OS_IPC_WMIList_enter_cs: before critical section");
    g_sections.wmi.lock();
    OS_DIAG_TRACE(4, "OS_IPC_WMIList_enter_cs: in critical section");
    return 1;
}

int OS_IPC_WMIList_leave_cs() {
    OS_DIAG_TRACE(4, "OS_IPC_WMIList_leave_cs before");
    g_sections.wmi.unlock();
    OS_DIAG_TRACE(4, "OS_IPC_WMIList_leave_cs after");
    return 1;
}

int OS_IPC_WMIList_delete_cs() {
    OS_DIAG_TRACE(4, "OS_IPC_WMIList_delete_cs");
    return 1;
}

// A second call keeps the existing mutex, which may be in use. The field must therefore not hold 1
// by chance before the first call, and that call must be finished before other threads use the
// structure, because the check and the construction are separate steps.
int OS_IPC_cs_init(OS_IPC_CS* cs) {
    if (cs != nullptr && cs->initialised != 1) {
        new (cs->storage) std::recursive_mutex;
        cs->initialised = 1;
    }
    return 1;
}

// On a null or uninitialised structure this returns 1 without having locked anything.
int OS_IPC_cs_enter(OS_IPC_CS* cs) {
    if (cs != nullptr && cs->initialised == 1) cs_mutex(cs)->lock();
    return 1;
}

int OS_IPC_cs_leave(OS_IPC_CS* cs) {
    if (cs != nullptr && cs->initialised == 1) cs_mutex(cs)->unlock();
    return 1;
}

// No thread may hold or wait for the mutex at this point, since destroying a held mutex is
// undefined. Resetting the field allows a later OS_IPC_cs_init.
int OS_IPC_cs_delete(OS_IPC_CS* cs) {
    if (cs != nullptr && cs->initialised == 1) {
        cs_mutex(cs)->~recursive_mutex();
        cs->initialised = 0;
    }
    return 1;
}

// Returns 1 for a new mutex, 59 when the name already existed and 2 on failure. With 59 the caller
// also gets an open handle, which it must close just like a new one.
int OS_IPC_mutex_create(OS_IPC_MUTEX* handle, const char* name) {
    if (handle != nullptr) *handle = nullptr;
    bool existed = false;
    plat::KObj* h = plat::kobj_create(name != nullptr ? name : "", &existed);
    if (h == nullptr) {
        char text[500];
        OS_MSG_format_error(plat::last_error(), text, sizeof text);
        OS_DIAG_trace("OS_IPC_mutex_create: Failed to create Mutex: %s", text);
        return 2;
    }
    // Without a place to store the handle nobody could close it later, so it is closed here.
    if (handle == nullptr) {
        plat::kobj_close(h);
        return 2;
    }
    *handle = h;
    if (existed) {
        OS_DIAG_TRACE(4, "OS_IPC_mutex_create Mutex '%s' already exist, handle %d", name, handle_number(h));
        return 59;
    }
    OS_DIAG_TRACE(4, "OS_IPC_mutex_create Mutex '%s' successfully created, handle %d", name, handle_number(h));
    return 1;
}

int OS_IPC_mutex_create_new(OS_IPC_MUTEX* handle, const char* name) {
    int rc = OS_IPC_mutex_create(handle, name);
    if (rc == 59) {
        // The pointer cannot be null here, because OS_IPC_mutex_create returns 2 and not 59 for a
        // null one. The caller still sees 59, but with the handle closed and set to null.
        plat::kobj_close(*handle);
        *handle = nullptr;
    }
    return rc;
}

int OS_IPC_mutex_close(OS_IPC_MUTEX handle) {
    if (handle == nullptr) return 1;
    if (!plat::kobj_close(handle)) {
        char text[500];
        OS_MSG_format_error(plat::last_error(), text, sizeof text);
        OS_DIAG_trace("OS_IPC_mutex_close: Failed to close Mutex: %s", text);
        return 2;
    }
    return 1;
}

// Joins instance, name and id with commas behind the "Global\" prefix. Instance "ag1", name "a\b"
// and id "7" give "Global\ag1,a-b,7".
int OS_IPC_create_global_mutex_name(const char* name, const char* id, char* out, std::size_t size) {
    const char* n = name != nullptr ? name : "";
    const char* i = id != nullptr ? id : "";
    OS_DIAG_TRACE(4, "OS_IPC_create_global_mutex_name enter. For name '%s' and id '%s'", n, i);
    std::string full = "Global\\" + instance_from_env() + "," + n + "," + i;
    OS_DIAG_TRACE(5, "OS_IPC_create_global_mutex_name: Replacing all '%s' in '%s'", "\\", full.c_str());
    // Starts at 7, the length of "Global\", so that the prefix keeps its backslash while later
    // ones become '-'.
    for (std::size_t k = 7; k < full.size(); ++k) {
        if (full[k] == '\\') full[k] = '-';
    }
    int rc = put(full, out, size);
    OS_DIAG_TRACE(4, "OS_IPC_create_global_mutex_name exit: Mutex Full Name - %s", out != nullptr ? out : "");
    return rc;
}

// Builds a name of the form "Global\name_instance_version_upgrade", so different agent versions
// get different mutexes. Without a version the text "no_ver" takes its place and the call still
// goes on.
int OS_IPC_create_upgrade_mutex_name(const char* name, char* out, std::size_t size) {
    OS_DIAG_TRACE(4, "OS_IPC_create_upgrade_mutex_name enter");
    char version[128] = "no_ver";
    char got[128] = {};
    if (GM_PARAM_get_agent_version(got, sizeof got) == 1 && got[0] != '\0') {
        std::snprintf(version, sizeof version, "%s", got);
    } else {
        OS_DIAG_trace("OS_IPC_create_upgrade_mutex_name: Failed to get Agent version, using Default - %s", version);
    }
    OS_DIAG_TRACE(4, "OS_IPC_create_upgrade_mutex_name: Agent version - %s", version);
    std::string full = std::string("Global\\") + (name != nullptr ? name : "") + "_" + instance_from_env() + "_" +
                       version + "_upgrade";
    int rc = put(full, out, size);
    OS_DIAG_TRACE(4, "OS_IPC_create_upgrade_mutex_name exit: Mutex Full Name - %s", out != nullptr ? out : "");
    return rc;
}

int semaphore_locked(OS_IPC_MUTEX handle, std::uint32_t ms) {
    // The largest 32-bit value means to wait without end; taken as a number it would run out after
    // about 49.7 days.
    std::int64_t timeout = ms == 0xFFFFFFFFu ? plat::kWaitInfinite : static_cast<std::int64_t>(ms);
    std::uint32_t rc = plat::kobj_wait(handle, timeout);
    if (rc == 0) {
        OS_DIAG_TRACE(4, "semaphore_locked '%d'", 0);
        return 1;
    }
    // A dead owner's lock is simply free, so an "abandoned" wait cannot happen here.
    if (rc == plat::kErrWaitTimeout) OS_DIAG_TRACE(2, "Locking Mutex: TIME_OUT");
    // A timeout and any other failed wait both return 2; only the timeout leaves a trace.
    return 2;
}

int OS_IPC_mutex_unlock(OS_IPC_MUTEX handle) {
    int rc = 1;
    if (!plat::kobj_release(handle)) {
        OS_DIAG_TRACE(2, "Failed to release mutex");
        rc = 2;
    }
    // The handle is closed even when the release failed, so it does not leak. It must not be used
    // after this call: locking again needs a newly created handle.
    if (os_ipc_closeMutexHandle(handle) != 1) rc = 2;
    return rc;
}

// Unlike OS_IPC_mutex_close, this passes a null handle on to the platform call instead of
// answering 1 itself.
int os_ipc_closeMutexHandle(OS_IPC_MUTEX handle) {
    if (!plat::kobj_close(handle)) {
        OS_DIAG_TRACE(2, "Fail to Close handle on mutex");
        return 2;
    }
    return 1;
}
