// The kill request: attach the job's control module, call its JOB action "KILL", confirm or fail,
// write the daily-log line and clean up. The request's attributes and the module's lists are
// handled as for the other job requests (ag_jobreq.cpp).
#include "runtime/agent/listener/ag_killjob.h"

#include <string>

#include "runtime/agent/cm/ag_attach.h"
#include "runtime/agent/util/ag_jobfile.h"
#include "runtime/agent/services/ag_jobreq.h"
#include "runtime/core/gm_log.h"
#include "runtime/core/os_diag.h"
#include "runtime/dsect/ag_dsect.h"
#include "runtime/dsect/ag_dsect_msg.h"

namespace {

constexpr const char* kFn = "AG_KILLJOB_handle_request";

// Only the return code counts here; the value found is dropped.
bool has_var(DSECT* record, const char* name) {
    char* value = nullptr;
    return DSECT_ONE_get_key_value(record, name, &value) == 1;
}

}  // namespace

// Returns 1 only once the kill went through and its confirmation was written to the session. Other
// results leave the answer to the request thread, which sends the text in err.
int AG_KILLJOB_handle_request(DSECT_HEADER* header, DSECT* record, BeConnection* connection,
                              OS_COMM_SESSION* session, ULVError* err) {
    (void)connection;   // the handler binds the module itself
    // Stands in for a missing err, so that err->text can be read further down.
    ULVError local{};
    if (err == nullptr) err = &local;
    if (header == nullptr || record == nullptr || session == nullptr) {
        ag_jobreq_error(err, 1, "No kill request");
        return 2;
    }
    const std::string orderno = ag_jobreq_value(record, "ORDERNO");
    const std::string runno = ag_jobreq_value(record, "RUNNO");
    const bool log_line = has_var(record, "ORDERNO") && has_var(record, "RUNNO");

    AttrList attrs{};
    int rc = ag_jobreq_request_attrs(record, "KILLJB", &attrs, err, kFn);
    if (rc != 1) return rc;

    BeConnection* conn = nullptr;
    rc = AG_ATTACH_attach_connect(header->appl_type, &attrs, &conn, err);
    // Success without a connection is turned into 2, since conn is dereferenced below.
    if (rc != AG_ATTACH_SUCCESS || conn == nullptr) {
        OS_DIAG_trace("AG_ATTACH_attach_connect failed with rc=%d", rc);
        AG_SUBMIT_delete_cpdata_file(orderno.c_str(), runno.c_str());
        AG_DSECT_release_attr(&attrs);
        return rc != AG_ATTACH_SUCCESS ? rc : 2;
    }
    ObjectMethods job{};
    // If JOB cannot be resolved, rc skips to the cleanup and is returned unchanged, with no
    // daily-log line.
    rc = AG_ATTACH_resolve(conn->Handle, "JOB", &job, err);
    if (rc == AG_ATTACH_SUCCESS) {
        OS_DIAG_TRACE(2, "%s: ObjectType = JOB, Action = KILL, order %s run %s", kFn, orderno.c_str(), runno.c_str());
        AttrList out{};
        // Kept apart from rc, which the confirmation overwrites: with urc 0 and a failed write,
        // the log line still reports a kill while the caller gets the write's rc.
        const int urc = job.Action(conn, "KILL", &attrs, &out, err);
        ag_jobreq_release_out(conn, &out);
        if (urc != 0) {
            OS_DIAG_trace("Error: %s", err->text);
            // A fixed 2, because a module code of 1 passed on would read as "already answered".
            rc = 2;
        } else {
            DSECT_MSG msg{};
            rc = AG_DSECT_pack_confirm_dsect(header, &msg);
            if (rc == 1) {
                rc = AG_DSECT_comm_message_write(session, &msg);
                AG_DSECT_message_delete(&msg);
            }
            if (rc != 1) {
                OS_DIAG_trace("%s: the confirmation of the kill could not be sent, rc=%d", kFn, rc);
                ag_jobreq_error(err, 1, "Failed to confirm the kill to the server");
            }
        }
        if (log_line) GM_LOG_write_msg(AG_KILLJOB_LOG_CODE, orderno.c_str(), runno.c_str(), urc != 0 ? "NOT " : "");
    }
    AG_SUBMIT_delete_cpdata_file(orderno.c_str(), runno.c_str());
    AG_DSECT_release_attr(&attrs);
    // The detach gets its own error record, so that it cannot overwrite the text in err that the
    // request thread may still send.
    ULVError detach_err{};
    AG_ATTACH_detach_disconnect(conn, &detach_err);
    return rc;
}
