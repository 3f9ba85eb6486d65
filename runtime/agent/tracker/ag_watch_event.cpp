// Job events from control modules: between two tracking passes the tracker waits on the event
// channel; each event is validated, parsed by its module into the job's order and run number,
// and that job is tracked at once.
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

#include "runtime/agent/cm/ag_attach_cache.h"
#include "runtime/agent/tracker/ag_watch.h"
#include "runtime/agent/tracker/ag_watch_loop.h"
#include "runtime/agent/tracker/ag_watch_event_attrs.h"
#include "runtime/comm/os_event.h"
#include "runtime/core/gm_param.h"
#include "runtime/core/gm_time.h"
#include "runtime/core/os_diag.h"
#include "runtime/core/ulvapi_attr.h"
#include "runtime/os/os_file.h"
#include "runtime/os/os_ipc.h"
#include "runtime/os/os_proc.h"

namespace {

using ag_watch_event::OwnedAttrs;
using ag_watch_event::event_request_attrs;
using ag_watch_event::fill_job_event;
using ag_watch_event::kEventTextSize;
using ag_watch_event::rtrim;

// The longest application type accepted. It also caps how much of a refused value goes into the
// alert text, so an overlong type or order number is cut there.
constexpr std::size_t kTypeMax = 31;
constexpr std::size_t kOrdernoMax = 31;
// Each round that finds the job not yet submitted ends in a one-second sleep, so the wait for
// submission lasts about ten seconds, with the tracking lock held throughout.
constexpr int kSubmitRounds = 10;
constexpr int kLockWait = 60;
constexpr int kEventTimedOut = 46;   // the event channel's time-out result


// Blanks and tabs are cut at both ends without copying: the result points into s and lives only as
// long as its text. For " AB " the first kept index is 1 and the last 2, giving a length of 2. An
// all-blank piece returns early, so the second search always finds a character.
std::string_view trim(std::string_view s) {
    const std::size_t b = s.find_first_not_of(" \t");
    if (b == std::string_view::npos) return {};
    return s.substr(b, s.find_last_not_of(" \t") - b + 1);
}

// b is compared by its given length and needs no terminator. The casts to unsigned char matter
// because tolower is undefined for negative char values.
bool same_text(std::string_view a, const char* b, std::size_t b_len) {
    if (a.size() != b_len) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i])))
            return false;
    }
    return true;
}

// CMLIST of the calling thread's CONFIG as last looked up: asked for every event, it is looked up
// again only when that table changed since, or while the look-up's own traces are wanted (they
// are then made as before). A list not found is looked for at every call.
struct ModuleList {
    GM_PARAM_kept kept;
    // Holds the CMLIST text between calls, so an event that finds the table unchanged is matched
    // against it without a look-up.
    char text[GM_PARAM_DLIST_ENTRY_MAX + 1] = "";
};

// Whether appltype (len characters, at least one) is one of the names CMLIST holds between its
// bars, blanks around them aside, in any case; false with a trace when CONFIG has no CMLIST.
bool in_module_list(const char* kFn, const char* appltype, std::size_t len) {
    // One copy for each thread, since it mirrors that thread's own CONFIG; no lock is needed
    // around it.
    static thread_local ModuleList kept;
    if (!GM_PARAM_kept_good(kept.kept, "CONFIG")) {
        const bool found = GM_PARAM_get_sized("CONFIG", "CMLIST", kept.text, sizeof kept.text) == 1;
        GM_PARAM_kept_now(&kept.kept, "CONFIG", found);
        if (!found) {
            OS_DIAG_TRACE(1, "%s: Cannot find key %s in table %s", kFn, "CMLIST", "CONFIG");
            return false;
        }
    }
    const std::string_view all(kept.text);
    // Walks the pieces between bars. For "A|B" from is 0, then 2, then 4, which is past the size
    // of 3 and ends the loop. The <= also lets an empty last piece through, which does no harm
    // because an empty piece never equals a name of at least one character.
    for (std::size_t from = 0; from <= all.size();) {
        std::size_t bar = all.find('|', from);
        if (bar == std::string_view::npos) bar = all.size();
        if (len > 0 && same_text(trim(all.substr(from, bar - from)), appltype, len)) return true;
        from = bar + 1;
    }
    return false;
}

// Puts the same text in the trace and in the alert. The precision keeps the value to 31
// characters, so the text fits its buffer however long the received value is.
void hacking_alert(const char* what, const char* value) {
    char text[160];
    std::snprintf(text, sizeof text, "Received event with invalid %s '%.*s'. Possible hacking attempt", what,
                  static_cast<int>(kTypeMax), value);
    OS_DIAG_trace("%s", text);
    ag_watch_send_alert("Possible_Hacking_Attempt", 211, text);
}

std::int64_t now_seconds() {
    std::int64_t t = 0;
    GM_TIME_now(&t);
    return t;
}

}  // namespace

// The checks run from cheap to costly: length, the literal "*INT" (exact case), the CMLIST names
// (any case), then the APPLMAP table. An empty type passes the length check but matches nothing,
// so it gives 2. With alert 0 a refusal raises no alert. appltype must not be null.
int ag_watch_validate_appltype(const char* appltype, int alert) {
    static const char* const kFn = "AG_WATCH_validate_appltype";
    const std::size_t len = std::strlen(appltype);
    bool valid = false;
    if (len > kTypeMax) {
        OS_DIAG_TRACE(1, "%s: Length %d of appltype '%s' exceed 31", kFn, static_cast<int>(len), appltype);
    } else if (std::strcmp(appltype, "*INT") == 0) {
        valid = true;
    } else {
        valid = in_module_list(kFn, appltype, len);
        if (!valid) {
            // Only the presence of the key counts; the value read into v is not used.
            char v[GM_PARAM_DLIST_ENTRY_MAX + 1] = "";
            valid = len > 0 && GM_PARAM_subtable_get("APPLMAP", "APPLTYPE", appltype, v) == 1;
            if (!valid)
                OS_DIAG_TRACE(1, "%s: appltype '%s' not found in table %s section %s. Not valid appltype", kFn,
                              appltype, "APPLMAP", "APPLTYPE");
        }
    }
    if (!valid && alert != 0) hacking_alert("appltype", appltype);
    return valid ? 1 : 2;
}

// Letters and digits only, at most 31, so a path separator, dot or blank is refused before the
// number is used to build a file name. An empty order number gives 1, because the loop has nothing
// to refuse; a caller that needs one must test for emptiness itself, as AG_watch_receive_event
// does.
int AG_WATCH_validate_orderno(const char* orderno, int alert) {
    static const char* const kFn = "AG_WATCH_validate_orderno";
    const std::size_t len = std::strlen(orderno);
    bool valid = true;
    if (len > kOrdernoMax) {
        OS_DIAG_trace("%s: Length %d of orderno '%s' exceed 31", kFn, static_cast<int>(len), orderno);
        valid = false;
    } else {
        for (std::size_t i = 0; i < len; ++i) {
            const unsigned char c = static_cast<unsigned char>(orderno[i]);
            if (std::isalnum(c) == 0) {
                OS_DIAG_trace("%s: Character '%c' (x'%x') in orderno index %d is not alphanumeric", kFn, c, c,
                              static_cast<int>(i));
                valid = false;
                break;
            }
        }
    }
    if (!valid && alert != 0) hacking_alert("orderno", orderno);
    return valid ? 1 : 2;
}

// Turns the module's convention (0 is success) into this component's (1 success, 2 failure). The
// parsed job keys come back in out; err must be given, as a failed attach writes its text there.
int AG_watch_parse_event(const char* appltype, AttrList* in, AttrList* out, ULVError* err) {
    static const char* const kFn = "AG_watch_parse_event";
    if (appltype == nullptr || appltype[0] == '\0') {
        OS_DIAG_trace("%s: NULL appltype", kFn);
        return 2;
    }
    BeConnectEntry* entry = nullptr;
    // The module is connected with the event's own request (REQTYPE "EVENT"), which it answers
    // without a session of its own; a request without a type would be taken for a job's and
    // refused for want of the job's order number, and no event would ever be parsed.
    if (AG_ATTACH_save_connect(appltype, &entry, in, err) != 1 || entry == nullptr ||
        entry->Connection == nullptr) {
        std::snprintf(err->text, sizeof err->text, "Cannot attach %s", appltype);
        return 2;
    }
    const int rc = entry->Attach->Event.Action(entry->Connection, "PARSE", in, out, err);
    // Runs whatever the module answered; the answer is already saved in rc.
    AG_ATTACH_find_disconnect(0);
    return rc == 0 ? 1 : 2;
}

// Serves events until the time is used up, a round brings no job to track, or shutdown begins.
// wait and retry_wait are seconds as decimal text. AG_WATCH_EVENT_DONE means the waiting is over,
// AG_WATCH_LOCK_FAILED that the tracking lock was not obtained; 1 is returned at shutdown and when
// the event's job had no usable status file or was not submitted in time.
int AG_watch_receive_event(const char* wait, const char* retry_wait, OS_COMM_HANDLE* handle,
                           OS_COMM_SESSION* session) {
    static const char* const kFn = "AG_watch_receive_event";
    const std::int64_t start = now_seconds();
    const int total = std::atoi(wait);
    // Ten digits and the terminator, enough for the largest 31-bit number.
    char next_wait[11];
    std::snprintf(next_wait, sizeof next_wait, "%s", wait);
    OwnedAttrs in = event_request_attrs();
    // The code below reads these by position: 0 is the order number and 1 the run number, so their
    // order must not change.
    OwnedAttrs out{{"ORDERNO", 32}, {"RUNNO", 32}, {"PROCID", 32}, {"START_TIME", 18}};
    int result = 1;
    while (result == 1 && OS_PROC_is_shutdown() == 0) {
        char appltype[OS_EVENT_APPLTYPE_SIZE] = "";
        char text[kEventTextSize] = "";
        // Stays false after a time-out, a channel failure, a refused type or a failed parse, so
        // all of these end the wait at the one test below.
        bool tracked_kind = false;
        const int received = OS_EVENT_receive(appltype, text, sizeof text, nullptr, std::atoi(next_wait));
        if (received != 1 && received != kEventTimedOut) {
            // Without a working event channel the wait still lasts its time: the passes would
            // otherwise follow one another at once and take a whole processor.
            OS_DIAG_trace("%s: events cannot be received (rc=%d), waiting %s seconds", kFn, received, next_wait);
            // Sleeps in one-second steps so that a shutdown is noticed between them.
            for (int left = std::atoi(next_wait); left > 0 && OS_PROC_is_shutdown() == 0; --left) OS_TIME_sleep(1);
        }
        if (received == 1) {
            if (ag_watch_validate_appltype(appltype, 1) != 1) {
                OS_DIAG_trace("%s: Invalid appltype '%s' in event. Ignoring event", kFn, appltype);
            } else {
                fill_job_event(in, out, next_wait, text);
                ULVError err{};
                if (AG_watch_parse_event(appltype, &in.list, &out.list, &err) == 1) {
                    // Trailing blanks must go before the checks: a padded order number would be
                    // refused as not alphanumeric, and an all-blank one would not look empty.
                    rtrim(out.at(0));
                    rtrim(out.at(1));
                    if (out.at(0)[0] != '\0' && AG_WATCH_validate_orderno(out.at(0), 1) != 1) {
                        OS_DIAG_trace("%s: Invalid orderno '%s' in event. Ignoring event", kFn, out.at(0));
                        // Emptying the number makes the next test treat the event as having no
                        // job.
                        out.at(0)[0] = '\0';
                    }
                    tracked_kind = out.at(0)[0] != '\0' && out.at(1)[0] != '\0';
                    if (!tracked_kind) OS_DIAG_trace("%s: Unknown event received - terminate Time Out!", kFn);
                }
            }
        }
        if (!tracked_kind) {
            result = AG_WATCH_EVENT_DONE;
            break;
        }
        const char* orderno = out.at(0);
        const char* runno = out.at(1);
        OS_DIAG_TRACE(1, "%s: event track started for job orderno  %s runno %s", kFn, orderno, runno);
        char name_in[OS_FILE_PATH_SIZE];
        std::snprintf(name_in, sizeof name_in, "%s", orderno);
        char fullname[OS_FILE_PATH_SIZE] = "";
        char filename[OS_FILE_PATH_SIZE] = "";
        OS_FILE_build_filetype(name_in, std::atoi(runno), fullname, filename, OS_FILE_TYPE_STATUS);
        // The status file cache and the tracking steps take no lock themselves, so this one is
        // held from the first cache read until the job has been tracked. Any return added in
        // between must release it.
        void* lock = AG_watch_get_tracking_lock();
        if (OS_IPC_sem_lock2(lock, kLockWait) != 1) {
            OS_IPC_sem_unlock2(lock);
            OS_DIAG_trace("%s: Unable to lock semaphore %d", kFn, 1);
            return AG_WATCH_LOCK_FAILED;
        }
        // "2" stands for a job not yet submitted. Starting with it makes an unreadable status file
        // count as such, so the loop tries again.
        char status[16] = "2";
        int round = 0;
        for (; round < kSubmitRounds && std::strcmp(status, "2") == 0; ++round) {
            ULVLIST_handle_typ* params = nullptr;
            // Reading through the cache in every round picks up a new status, since a changed file
            // is parsed again. params belongs to the cache and must not be freed here.
            if (AG_watch_ecf_cache_read(filename, &params) != 1) {
                char del[16] = "";
                GM_PARAM_get_sized("CONFIG", "DELETE_BACKUP_FILES", del, sizeof del);
                if (del[0] == 'Y' || del[0] == 'y') {
                    OS_DIAG_trace("%s: dsect file for orderno:%s runno: %s was deleted after sysout move/delete.", kFn,
                                  orderno, runno);
                    OS_DIAG_trace("%s: Ignore the event and continue.", kFn);
                    OS_IPC_sem_unlock2(lock);
                    return 1;
                }
            } else {
                GM_PARAM_list_get(params, "JOBSTATUS", status, sizeof status);
                if (std::strcmp(status, "2") != 0) {
                    AG_watch_log(params, AG_WATCH_LOG_EVENT);
                    break;
                }
            }
            OS_DIAG_trace("%s: Wait for Agent to submit job i: %d orderno:%s runno: %s", kFn, round, orderno, runno);
            OS_TIME_sleep(1);
        }
        if (std::strcmp(status, "2") == 0) {
            OS_IPC_sem_unlock2(lock);
            OS_DIAG_trace("%s: FAIL: Waited for Agent submission more then %d seconds", kFn, kSubmitRounds);
            return 1;
        }
        // With no list of its own to pass, the tracking reads the file through the cache. Only 2
        // counts as a failure here; the next receive then waits retry_wait instead of the time
        // left.
        if (AG_watch_track(filename, handle, session, nullptr) == 2) {
            OS_DIAG_trace("%s: Failed to read ECF file '%s'- terminate Time Out!", kFn, filename);
            std::snprintf(next_wait, sizeof next_wait, "%s", retry_wait);
            OS_DIAG_trace("Retry...");
        } else {
            // The time left is measured from the start of the call, so events do not extend it.
            // With wait "60" and 45 seconds gone, the next receive waits "15"; at 60 seconds 0
            // remains and the loop ends.
            const std::int64_t remaining = total - (now_seconds() - start);
            if (remaining < 1) {
                OS_DIAG_trace("%s: Time Out expired!", kFn);
                result = AG_WATCH_EVENT_DONE;
            } else {
                std::snprintf(next_wait, sizeof next_wait, "%d", static_cast<int>(remaining & 0x7fffffff));
                OS_DIAG_trace("%s: Time Out %s left", kFn, next_wait);
            }
        }
        OS_IPC_sem_unlock2(lock);
    }
    return result;
}
