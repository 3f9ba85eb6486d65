// One tracking pass over STATUS and the three steps around each job: the job's control module is
// prepared once per pass (TRACK_INIT), the job is tracked (retired to BACKUP when its end is
// already recorded, else handed to the status machine of ag_watch_process.cpp), and every module
// that prepared is told the pass is over (TRACK_TERM).
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "runtime/agent/tracker/ag_watch.h"
#include "runtime/agent/tracker/ag_watch_keys.h"
#include "runtime/core/gm_param.h"
#include "runtime/core/os_diag.h"
#include "runtime/dsect/ag_dsect.h"
#include "runtime/dsect/dsect_one.h"
#include "runtime/os/os_file.h"
#include "runtime/os/os_ipc.h"
#include "runtime/core/gm_time.h"

namespace {

void* g_lock = nullptr;
constexpr int kLockWait = 60;

// The job whose preparation in this pass could not connect its module, and the module's name.
struct FailedConnect {
    const ULVLIST_handle_typ* params = nullptr;
    std::string be_name;
};
FailedConnect g_failed_connect;

// The parameter list of the job: the worker's own, or the cache's.
int job_list(const char* fn, const char* name, ULVLIST_handle_typ* given, ULVLIST_handle_typ** out) {
    if (given != nullptr) {
        OS_DIAG_TRACE(1, "%s entered, called from multitracker", fn);
        *out = given;
        return 1;
    }
    return AG_watch_ecf_cache_read(name, out);
}

int job_path(char* path, std::size_t size, const char* folder, const char* name) {
    const int n = std::snprintf(path, size, "%s\\%s", folder, name);
    return n >= 0 && static_cast<std::size_t>(n) < size ? 1 : 2;
}

// A job whose end is already recorded: its file moves to BACKUP.
int retire(const char* name, ULVLIST_handle_typ* params) {
    static const char* const kFn = "AG_watch_track";
    OS_DIAG_TRACE(1, "%s: found long exit dsect. job already ended.", kFn);
    char backup[OS_FILE_PATH_SIZE];
    char status[OS_FILE_PATH_SIZE];
    if (job_path(backup, sizeof backup, "BACKUP", name) != 1 || job_path(status, sizeof status, "STATUS", name) != 1)
        return 2;
    const int rc = GM_PARAM_list_save(params, backup);
    if (rc != 1) {
        // Deleting STATUS now would lose the job's only record: it stays for the next pass.
        OS_DIAG_trace("%s: Failed to save '%s', rc=%d; '%s' kept", kFn, backup, rc, status);
        AG_watch_ecf_cache_delete(name);
        return rc;
    }
    OS_FILE_dir_remove_entry("STATUS", status);
    OS_FILE_delete(status);
    AG_watch_ecf_cache_delete(name);
    return OS_FILE_set_agent_owner(backup);
}

}  // namespace

BeConnectEntry* ag_watch_cached_module(const char* be_name) {
    // A walk of the connection cache, which holds one entry per module: unlike a lookup through
    // AG_ATTACH_find_connect it does not read the module's table again.
    AG_ATTACH_connect_reset();
    for (BeConnectEntry* e = nullptr; AG_ATTACH_connect_next(&e) == 1;) {
        if (std::strcmp(e->Connection->BackEndName, be_name) != 0) continue;
        AttrList params = e->CmParams;
        char* value = nullptr;
        const bool per_job = ULVAPI_UTILS_AttrListValueGetExact(&params, "CONNECT_PERJOB", &value) == 0 &&
                             value != nullptr && std::strcmp(value, "Y") == 0;
        return per_job ? nullptr : e;
    }
    return nullptr;
}

void ag_watch_note_failed_connect(const ULVLIST_handle_typ* params, const char* be_name) {
    g_failed_connect.params = params;
    if (params != nullptr && be_name != nullptr) g_failed_connect.be_name = be_name;
}

bool ag_watch_connect_failed_just_now(const ULVLIST_handle_typ* params, const char* be_name) {
    return params != nullptr && g_failed_connect.params == params && be_name != nullptr &&
           g_failed_connect.be_name == be_name;
}

void AG_watch_set_tracking_lock(void* lock) { g_lock = lock; }
void* AG_watch_get_tracking_lock() { return g_lock; }

namespace {

// The keys of a job's list the pass reads before its steps, found in one walk.
enum { TYPE_KEY, CM_KEY };
using PassKeys = AgWatchKeys<2>;

// The preparation of a job whose parameter list (of record type type) is at hand; note: a module
// that cannot be connected is noted for the job's processing right after; keys: the module's name
// as the pass found it (else it is looked up here).
int track_init_list(ULVLIST_handle_typ* params, int type, bool note = false, const PassKeys* keys = nullptr) {
    static const char* const kFn = "AG_watch_track_init";
    if (type != DSECT_TYPE_SHEXIT) return 1;
    // Later jobs of a module prepared in this pass have nothing to do here: the job's own
    // processing connects (and refreshes the module's parameters) again.
    char* cm_name = nullptr;
    int found = GM_RC_END;
    if (keys != nullptr) {
        cm_name = const_cast<char*>(keys->take(CM_KEY));
        if (cm_name != nullptr) found = 1;
    } else {
        found = GM_PARAM_list_get_ptr(params, DSECT_HEADER_KEY_APPL_TYPE, &cm_name);
    }
    if (found != 1) {
        OS_DIAG_trace("%s: Key %s not found - Can not determine CM name. Terminating track init", kFn,
                      DSECT_HEADER_KEY_APPL_TYPE);
        return found;
    }
    const BeConnectEntry* known = ag_watch_cached_module(cm_name);
    if (known != nullptr && known->TrackState != AG_ATTACH_TRACK_INIT_PENDING) return 1;
    // The name is copied before the list is looked at again (the converted attributes below
    // leave the list as it is).
    char cm[GM_PARAM_GET_SIZE] = {};
    std::snprintf(cm, sizeof cm, "%s", cm_name);
    AttrList attrs{};
    int rc = AG_DSECT_list2attr(params, &attrs);
    if (rc != 1) {
        AG_DSECT_release_attr(&attrs);
        return rc;
    }
    BeConnectEntry* entry = nullptr;
    ULVError err{};
    rc = AG_ATTACH_save_connect(cm, &entry, &attrs, &err);
    if (rc != 1 || entry == nullptr || entry->Connection == nullptr) {
        OS_DIAG_trace("%s: Can not connect to the CM '%s'. Terminating track init", kFn, cm);
        if (note) ag_watch_note_failed_connect(params, cm);
        AG_DSECT_release_attr(&attrs);
        return rc != 1 ? rc : 2;
    }
    if (entry->TrackState == AG_ATTACH_TRACK_INIT_PENDING) {
        AttrList out{};
        ULVError cm_err{};
        entry->TrackState = entry->Attach->Job.Action(entry->Connection, "TRACK_INIT", &attrs, &out, &cm_err);
        if (entry->TrackState != 0)
            OS_DIAG_trace("%s: JOB TRACK_INIT of '%s' failed, rc=%d: %s", kFn, cm, entry->TrackState, cm_err.text);
    }
    AG_DSECT_release_attr(&attrs);
    return 1;
}

// The tracking of a job whose parameter list (of record type type) is at hand.
int track_list(const char* name, ULVLIST_handle_typ* params, int type, OS_COMM_HANDLE* handle,
               OS_COMM_SESSION* session) {
    static const char* const kFn = "AG_watch_track";
    if (type == DSECT_TYPE_LONGEX) return retire(name, params);
    if (type != DSECT_TYPE_SHEXIT) {
        OS_DIAG_trace("%s: '%s' holds record type %d, neither a started nor an ended job", kFn, name, type);
        AG_watch_ecf_cache_delete(name);
        return 2;
    }
    AttrList out{};
    const int rc = AG_watch_process_job(params, name, handle, session, &out);
    if (rc == AG_WATCH_NOTHING_TO_DO) return 1;
    AG_watch_ecf_cache_delete(name);
    return rc;
}

}  // namespace

int AG_watch_track_init(const char* name, ULVLIST_handle_typ* given) {
    ULVLIST_handle_typ* params = nullptr;
    const int rc = job_list("AG_watch_track_init", name, given, &params);
    return rc != 1 ? rc : track_init_list(params, AG_DSECT_get_dsect_type(params));
}

int AG_watch_track(const char* name, OS_COMM_HANDLE* handle, OS_COMM_SESSION* session, ULVLIST_handle_typ* given) {
    ULVLIST_handle_typ* params = nullptr;
    const int rc = job_list("AG_watch_track", name, given, &params);
    return rc != 1 ? rc : track_list(name, params, AG_DSECT_get_dsect_type(params), handle, session);
}

int AG_watch_track_term() {
    static const char* const kFn = "AG_watch_track_term";
    AG_ATTACH_connect_reset();
    // The walk hands out only entries with a connection: one left without by a failed per-job
    // reconnect has no module to tell.
    for (BeConnectEntry* e = nullptr; AG_ATTACH_connect_next(&e) == 1;) {
        if (e->TrackState != 0) continue;
        AttrList in{};
        AttrList out{};
        ULVError err{};
        const int rc = e->Attach->Job.Action(e->Connection, "TRACK_TERM", &in, &out, &err);
        if (rc != 0) OS_DIAG_trace("%s: JOB TRACK_TERM of '%s' failed, rc=%d: %s", kFn, e->Connection->BackEndName, rc,
                                   err.text);
        e->TrackState = AG_ATTACH_TRACK_INIT_PENDING;
    }
    return 1;
}

int AG_watch_file_loop(OS_COMM_HANDLE* handle, OS_COMM_SESSION* session) {
    static const char* const kFn = "AG_watch_file_loop";
    OS_DIAG_TRACE(2, "%s: %d status files cached", kFn, AG_watch_ecf_cache_count());
    if (OS_IPC_sem_lock2(g_lock, kLockWait) != 1) {
        OS_IPC_sem_unlock2(g_lock);
        OS_DIAG_trace("%s: Unable to lock semaphore %d", kFn, 1);
        return AG_WATCH_LOCK_FAILED;
    }
    OS_FILE_dir* listing = nullptr;
    int rc = OS_FILE_dir_open(&listing, "STATUS");
    if (rc != 1) {
        OS_IPC_sem_unlock2(g_lock);
        return rc;
    }
    int last = 1;
    char entry[OS_FILE_PATH_SIZE];
    while ((rc = OS_FILE_dir_next(listing, entry)) == 1) {
        const int waiting = OS_IPC_sem_waiters2(g_lock);
        if (waiting > 0) {
            OS_DIAG_trace("%s: found %d process%s waiting for semaphore %d", kFn, waiting, waiting > 1 ? "es" : "", 1);
            OS_IPC_sem_unlock2(g_lock);
            OS_TIME_sleep(1);
            if (OS_IPC_sem_lock2(g_lock, kLockWait) != 1) {
                OS_IPC_sem_unlock2(g_lock);
                OS_FILE_dir_close(listing);
                return 2;
            }
        }
        // One read of the file serves both steps: nothing between them touches it, nor the
        // record type it holds.
        ULVLIST_handle_typ* params = nullptr;
        last = AG_watch_ecf_cache_read(entry, &params);
        if (last != 1) continue;
        // The job's steps look for the module's table, the application map and CONFIG, each
        // found missing from the key store on an agent that keeps its tables on disk: one look
        // at the key store answers them all. The hold covers one job only, not the pass, whose
        // pauses for waiting processes would keep a key made meanwhile out of sight too long.
        OS_FILE_reg_hold_begin();
        const PassKeys keys(params, {"DSECT_TYPE", DSECT_HEADER_KEY_APPL_TYPE});
        const char* type_text = keys.take(TYPE_KEY);
        const int type = type_text != nullptr ? std::atoi(type_text) : 0;   // as AG_DSECT_get_dsect_type
        track_init_list(params, type, true, &keys);
        last = track_list(entry, params, type, handle, session);
        OS_FILE_reg_hold_end();
        ag_watch_note_failed_connect(nullptr, nullptr);
    }
    OS_FILE_dir_close(listing);
    AG_watch_track_term();
    OS_IPC_sem_unlock2(g_lock);
    if (last != 1) return last;
    return rc == AG_WATCH_NOTHING_TO_DO ? rc : 2;
}
