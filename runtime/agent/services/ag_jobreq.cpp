// Pieces the job-level request handlers share: the module's input attributes with the request
// type, the release of a module-filled list and the log-record reply. The handlers are in
// ag_killjob.cpp, ag_syshnd.cpp, ag_shout.cpp and ag_jcldoc.cpp.
#include "runtime/agent/services/ag_jobreq.h"

#include <cstdio>

#include "runtime/agent/cm/ag_attach.h"
#include "runtime/core/gm_param.h"
#include "runtime/core/os_diag.h"
#include "runtime/dsect/ag_dsect.h"
#include "runtime/dsect/ag_dsect_msg.h"

// Helpers that move a request between its record, a temporary key/value list and the attribute
// list a module takes, and that send a log record back. Steps here count 1 as success and hand any
// other code on unchanged. A missing value reads as empty text, so callers need no null test.
std::string ag_jobreq_value(DSECT* record, const char* name) {
    char* value = nullptr;
    if (record == nullptr || DSECT_ONE_get_key_value(record, name, &value) != 1 || value == nullptr) return "";
    return value;
}

// A null err is accepted, so callers can report without testing for one.
void ag_jobreq_error(ULVError* err, int code, const char* text) {
    if (err == nullptr) return;
    err->code = code;
    std::snprintf(err->text, sizeof err->text, "%s", text);
}

// The temporary list is cleared on each way out, and out starts empty. After a failure nothing is
// left in out for the caller to free; the job script handler relies on that and returns at once.
int ag_jobreq_request_attrs(DSECT* record, const char* reqtype, AttrList* out, ULVError* err, const char* caller) {
    *out = AttrList{};
    ULVLIST_handle_typ params{};
    ULVLIST_init(&params);
    int rc = AG_DSECT_dsect2list(record, &params);
    if (rc != 1) {
        OS_DIAG_TRACE(2, "%s: AG_DSECT_dsect2list returned with rc=%d", caller, rc);
        ag_jobreq_error(err, 1, "Failed to read the request record.");
        GM_PARAM_list_clear(&params);
        return rc;
    }
    rc = GM_PARAM_list_set(&params, "REQTYPE", reqtype);
    if (rc != 1) {
        OS_DIAG_TRACE(2, "Failed to set request type attr.");
        ag_jobreq_error(err, 1, "Failed to set request type attr.");
        GM_PARAM_list_clear(&params);
        return rc;
    }
    rc = AG_DSECT_list2attr(&params, out);
    OS_DIAG_TRACE(5, "%s: AG_DSECT_list2attr returned with rc=%d", caller, rc);
    if (rc != 1) {
        ag_jobreq_error(err, 1, "Failed to build the request's attributes.");
        AG_DSECT_release_attr(out);
    }
    GM_PARAM_list_clear(&params);
    return rc;
}

void ag_jobreq_release_out(BeConnection* connection, AttrList* out) {
    // A list the module never touched has neither array nor count and needs no release.
    if (out == nullptr || (out->Attributes == nullptr && out->count <= 0)) return;
    BeMethods* m = connection != nullptr && connection->Handle != nullptr ? connection->Handle->Methods : nullptr;
    // Memory the module allocated goes back through the module's own routine; the agent's release
    // is the fallback when there is no connection or no such method.
    if (m != nullptr && m->ReleaseAttr != nullptr) {
        m->ReleaseAttr(out);
    } else {
        AG_DSECT_release_attr(out);
    }
    *out = AttrList{};
}

int ag_jobreq_send_log(OS_COMM_SESSION* session, DSECT_HEADER* header, const char* orderno, const char* msgid,
                       const char* text) {
    DSECT_MSG msg{};
    int rc = AG_DSECT_pack_qrnlog_dsect(header, orderno, msgid, text, &msg);
    if (rc != 1) {
        OS_DIAG_trace("Failed to build the log record %s for order %s", msgid, orderno);
        return rc;
    }
    rc = AG_DSECT_comm_message_write(session, &msg);
    // Deleted whether or not the write succeeded; the write's code is what the caller gets.
    AG_DSECT_message_delete(&msg);
    return rc;
}
