// The tracker's engine: the cache of parsed job status files, one tracking pass over STATUS, the
// three steps around one job (prepare its module, track it, end the pass), the status machine of
// one job, its daily-log lines and the delivery of its job-started and job-ended messages.
// Sources: ag_watch_cache.cpp, ag_watch_track.cpp, ag_watch_process.cpp, ag_watch_log.cpp,
// ag_watch_send.cpp; the job-end post-processing is in ag_watch_post.h.
//
// Everything here runs on the tracker's one tracking thread (or a tracker worker's own thread
// with its own lists) while it holds the tracking lock; nothing takes a lock of its own.
// Results: 1 success, 2 failure, 6 not found, 48 nothing to do, 49 the tracking lock not taken.
#pragma once

#include <cstddef>
#include <cstdint>

#include "runtime/agent/cm/ag_attach_cache.h"
#include "runtime/comm/os_comm.h"
#include "runtime/core/ulvlist.h"
#include "runtime/dsect/dsect_job_keys.h"
#include "runtime/dsect/dsect_list.h"
#include "runtime/platform/plat_fs.h"

inline constexpr int AG_WATCH_NOTHING_TO_DO = 48;
inline constexpr int AG_WATCH_LOCK_FAILED = 49;

// ---- Job status file cache -------------------------------------------------------------------

inline constexpr std::size_t AG_WATCH_ECF_NAME_MAX = 499;    // characters of a name kept and compared

// One parsed status file. The parameter list belongs to the record.
struct EcfCacheRecord {
    char name[AG_WATCH_ECF_NAME_MAX + 1];     // upper-cased file name without directory
    plat::FileIdentity identity;              // of the file parsed: device, inode, size, time in ns
    ULVLIST_handle_typ params;                // the file as a key/value list, keys as written
};

int AG_watch_ecf_cache_init();
// The parsed status file of the name (STATUS, else BACKUP): 1 with a list that stays the cache's
// (callers may change it in place, never free it) until the record is dropped. A file found only
// in BACKUP is parsed again on every read. 2 for a name that is empty or could leave the folder,
// else the stat, parse or store failure.
int AG_watch_ecf_cache_read(const char* name, ULVLIST_handle_typ** params);
// 1 dropped, 6 no record of the name.
int AG_watch_ecf_cache_delete(const char* name);
void AG_watch_ecf_cache_clear();
int AG_watch_ecf_cache_count();

// A worker's copy of the status file it last parsed under the job's lock, trusted while the file
// keeps the identity (device, inode, size, modification time in ns) it had when parsed or that
// this process left it with by its own date update: events for one job then parse its file once.
// The file at path into params (initialised here): the copy itself, lent, when the identity still
// matches, else parsed (GM_PARAM_load_file_option1) and kept when the identity held across the
// read and is settled. GM_PARAM_load_file_option1's codes. A list had from here goes back by
// AG_watch_kept_release (else the next load parses the file again).
int AG_watch_kept_load(const char* path, ULVLIST_handle_typ* params);
// Done with a list AG_watch_kept_load gave: the copy is taken back with any change to it undone,
// else the list is cleared. params is left empty.
void AG_watch_kept_release(ULVLIST_handle_typ* params);
// OS_FILE_update_file_dates of path; a copy of it stays trusted when the file still had the
// identity the copy was taken with just before the update.
int AG_watch_kept_update_dates(const char* path);
// Forgets the copy.
void AG_watch_kept_clear();

// ---- The tracking pass -----------------------------------------------------------------------

// The tracking lock the passes take (OS_IPC_sem_*2): the tracker hands in what it created.
void AG_watch_set_tracking_lock(void* lock);
void* AG_watch_get_tracking_lock();

// One pass over STATUS: 49 lock not taken, 2 lock lost or listing failed, else 48 when the last
// job tracked gave 1 (or there was none), otherwise that job's result.
int AG_watch_file_loop(OS_COMM_HANDLE* handle, OS_COMM_SESSION* session);
// params: a tracker worker's own list (used as it is), or none to read the file through the cache.
int AG_watch_track_init(const char* name, ULVLIST_handle_typ* params);
int AG_watch_track(const char* name, OS_COMM_HANDLE* handle, OS_COMM_SESSION* session, ULVLIST_handle_typ* params);
int AG_watch_track_term();

// The cached connection entry of a module, found without reading its table again; none when it
// is not connected or connects per job.
BeConnectEntry* ag_watch_cached_module(const char* be_name);

// The pass's note that its preparation of the job whose list is params could not connect the
// module be_name just now: the job's processing right after takes that failure rather than
// trying again at once (the next pass tries anew). Set by the pass only; a null params clears it.
void ag_watch_note_failed_connect(const ULVLIST_handle_typ* params, const char* be_name);
bool ag_watch_connect_failed_just_now(const ULVLIST_handle_typ* params, const char* be_name);

// ---- Job status processing -------------------------------------------------------------------

// The unavailability context of a job message (the record the message layer packs).
using UnavailInfo = UnavError;
inline constexpr int AG_WATCH_UNAV_NONE = 0;
inline constexpr int AG_WATCH_UNAV_REMOTE_HOST = 2;
inline constexpr int AG_WATCH_UNAV_CM = 4;

// 48 nothing changed and nothing sent; 1 the file was saved and a built message (if any) was
// delivered; otherwise the failing step's result (2 for a failed save or send). out: an empty list
// of the caller's, released before the return.
int AG_watch_process_job(ULVLIST_handle_typ* params, const char* name, OS_COMM_HANDLE* handle,
                         OS_COMM_SESSION* session, AttrList* out);
int AG_WATCH_process_job(ULVLIST_handle_typ* params, const char* name, OS_COMM_HANDLE* handle,
                         OS_COMM_SESSION* session, AttrList* out);
void AG_watch_check_submitted(ULVLIST_handle_typ* params, const char* name);
// The TRACK call of an executing job. module_filled: set when the module replaced the out array
// with its own (then it goes back through the module's ReleaseAttr).
void AG_watch_check_status(ULVLIST_handle_typ* params, BeConnectEntry* entry, const char* name, AttrList* out,
                           int* module_filled, UnavailInfo* unav);
// 2 when updates of the run-time property alone are suppressed for the module, else 1.
int AG_watch_send_cm_updates(BeConnection* connection);
// 1 when ended jobs are deleted in the module before their message goes out, else 0.
int AG_watch_job_delete_before_send_to_server(BeConnection* connection);
// JOB "DELETE": 1, or 2 when the module answers 1.
int AG_watch_job_delete(ULVLIST_handle_typ* params, BeConnectEntry* entry);

// ---- Daily-log lines -------------------------------------------------------------------------

enum AG_WATCH_LOG_TYPE : int {
    AG_WATCH_LOG_ENDED = 0,           // "0002" / "0003"
    AG_WATCH_LOG_DISAPPEARED = 1,     // "0028"
    AG_WATCH_LOG_EVENT = 2,           // "0029"
    AG_WATCH_LOG_SENT = 3,            // "0030"
    AG_WATCH_LOG_NOT_SENT = 4,        // "0031"
    AG_WATCH_LOG_CM_UNREACHABLE = 5,  // "0027"
    AG_WATCH_LOG_CM_BACK = 6,         // "0027"
};

// 2 when JOBNAME, ORDERNO or RUNNO (or EXITSTATUS for type 0) is missing, 1 for a type above 6,
// else the daily log's result.
int AG_watch_log(ULVLIST_handle_typ* params, int type);
// Where the job's message went, into out (size bytes).
void ag_watch_get_destination(ULVLIST_handle_typ* params, char* out, std::size_t size);

// ---- Job messages to the server --------------------------------------------------------------

// The submitting server first (unless AT_UPDATE_PRIMARY), then the primary; 1 delivered.
int AG_watch_find_host(DSECT_MSG* msg, OS_COMM_HANDLE* handle, OS_COMM_SESSION* session, ULVLIST_handle_typ* params);
// One delivery attempt to one host by the configured route; 1, else the failing step's result.
// A router route puts the frame in front of msg's text once: msg then holds the framed text.
int AG_watch_send_message(DSECT_MSG* msg, OS_COMM_HANDLE* handle, OS_COMM_SESSION* session,
                          ULVLIST_handle_typ* params, const char* host);
