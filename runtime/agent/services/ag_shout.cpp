// The shout request: the SHOUT object's "SEND" on the connection the request thread made, and
// the log-record reply with the outcome and the module's error text.
#include "runtime/agent/services/ag_shout.h"

#include <cstdio>
#include <string>

#include "runtime/agent/cm/ag_attach.h"
#include "runtime/agent/services/ag_jobreq.h"
#include "runtime/core/os_diag.h"
#include "runtime/dsect/ag_dsect.h"
#include "runtime/dsect/ag_dsect_msg.h"

namespace {

// Turns one shout request into a module call and a log reply. The record becomes an attribute
// list, the SHOUT object resolved from the connection performs "SEND", and its result picks the
// message code. That code, the destination and the module's error text then form the reply sent
// under the order number.
constexpr const char* kFn = "AG_SHOUT_handle_request";
constexpr std::size_t kReplyText = 1024;

}  // namespace

int AG_SHOUT_handle_request(DSECT_HEADER* header, DSECT* record, BeConnection* connection,
                            OS_COMM_SESSION* session, ULVError* err) {
    ULVError local{};
    if (err == nullptr) err = &local;
    if (header == nullptr || record == nullptr || session == nullptr || connection == nullptr) {
        ag_jobreq_error(err, 1, "No shout request");
        return 2;
    }
    ObjectMethods shout{};
    int rc = AG_ATTACH_resolve(connection->Handle, "SHOUT", &shout, err);
    if (rc != AG_ATTACH_SUCCESS) return rc;
    AttrList attrs{};
    rc = AG_DSECT_dsect2attr(record, &attrs);
    if (rc != 1) {
        ag_jobreq_error(err, 1, "Failed to read the shout request into attributes.");
        AG_DSECT_release_attr(&attrs);
        return rc;
    }
    AttrList out{};
    const int urc = shout.Action(connection, "SEND", &attrs, &out, err);
    ag_jobreq_release_out(connection, &out);
    AG_DSECT_release_attr(&attrs);
    const char* code = AG_SHOUT_SENT_CODE;
    // The module signals success with 0, unlike the helpers here, which use 1. A failed shout
    // doesn't end the request: it only selects the failure code, so the function still returns 1
    // once that outcome reaches the server.
    if (urc != 0) {
        OS_DIAG_TRACE(2, "Error: %s", err->text);
        code = AG_SHOUT_FAILED_CODE;
    } else {
        *err = ULVError{};
    }

    char* orderno = nullptr;
    rc = DSECT_ONE_get_key_value(record, "ORDERNO", &orderno);
    if (rc != 1 || orderno == nullptr) {
        OS_DIAG_trace("%s: Invalid DSECT format, keyword %s not found", kFn, "ORDERNO");
        // An error text left by a failed shout is kept, as it says more than the absent keyword.
        if (err->text[0] == '\0')
            ag_jobreq_error(err, 1, "Invalid DSECT format, keyword ORDERNO not found");
        return rc != 1 ? rc : 2;
    }
    char* value = nullptr;
    std::string destination = "Unknown";
    if (DSECT_ONE_get_key_value(record, "SHOUT_DESTINATION", &value) == 1 && value != nullptr) destination = value;
    // Applies only when SHOUT_DESTINATION is present but empty; an absent keyword leaves
    // "Unknown", even for type "O".
    if (ag_jobreq_value(record, "SHOUT_TYPE") == "O" && destination.empty()) destination = "CONSOLE";

    char text[kReplyText] = "";
    AG_DSECT_formated_msg(text, sizeof text, code, destination.c_str());
    char reply[kReplyText] = "";
    // The precisions cap the reply at 100 + 2 + 200 = 302 characters.
    std::snprintf(reply, sizeof reply, "%.100s  %.200s", text, err->text);
    rc = ag_jobreq_send_log(session, header, orderno, code, reply);
    if (rc != 1) ag_jobreq_error(err, 1, "Failed to send the outcome of the shout to the server");
    return rc;
}
