// Object calls that the command-line client sends through a running agent: a general request
// whose record names an object, a mode and an action, followed by the call's parameters, rather
// than an XML document. The call runs as the client runs it in process (ag_cli.cpp), and the
// answer is a general response with the output parameters, or the object's data stream. The XML
// requests are in ag_general.cpp.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "runtime/agent/cm/ag_attach.h"
#include "runtime/agent/cli/ag_cli.h"
#include "runtime/agent/cli/ag_cli_internal.h"
#include "runtime/agent/services/ag_general.h"
#include "runtime/core/gm_param.h"
#include "runtime/core/gm_str.h"
#include "runtime/core/os_diag.h"
#include "runtime/core/ulv_private.h"
#include "runtime/dsect/ag_dsect.h"
#include "runtime/dsect/ag_dsect_msg.h"
#include "runtime/dsect/dsect_appl.h"

namespace {

constexpr const char* kFn = "AG_GENERAL_handle_request";
// The record's own fields; the call's parameters follow them.
constexpr int kOwnFields = 5;

std::string value_of(DSECT* d, const char* name) {
    char* v = nullptr;
    if (DSECT_ONE_get_key_value(d, name, &v) != 1 || v == nullptr) return "";
    return v;
}

int count_of(DSECT* d, const char* name) {
    const int n = std::atoi(value_of(d, name).c_str());
    return n > 0 ? n : 0;
}

// Everything a call holds; released in one place whatever step failed.
struct Call {
    ULVLIST_handle_typ in{};
    ULVLIST_handle_typ out{};
    AttrList attrs{};
    BeConnection* conn = nullptr;

    Call() {
        ULVLIST_init(&in);
        ULVLIST_init(&out);
    }
    ~Call() {
        if (conn != nullptr) {
            ULVError detach{};
            AG_ATTACH_detach_disconnect(conn, &detach);
        }
        AG_DSECT_release_attr(&attrs);
        GM_PARAM_list_clear(&in);
        GM_PARAM_list_clear(&out);
    }
    Call(const Call&) = delete;
    Call& operator=(const Call&) = delete;
};

// The record's parameters in order: the first inputs ones go to in, the next outputs ones to out,
// each output with the room the module writes its answer into. What follows them the request
// thread added.
bool split_parameters(DSECT* first, int inputs, int outputs, Call* call) {
    const std::string room(static_cast<std::size_t>(AG_CLI_OUTPUT_ROOM), ' ');
    const std::size_t end = std::min(first->vars.size(), static_cast<std::size_t>(kOwnFields + inputs + outputs));
    for (std::size_t i = kOwnFields; i < end; ++i) {
        const DSECT_VAR& v = first->vars[i];
        const bool input = static_cast<int>(i - kOwnFields) < inputs;
        const int rc = input ? GM_PARAM_list_append(&call->in, v.name, v.value())
                             : GM_PARAM_list_append(&call->out, v.name, room.c_str());
        if (rc != GM_RC_OK) return false;
    }
    return true;
}

// The answer message: a general response, then one general parameter per output parameter with
// what the module left in its room (the blanks it did not use are not part of the answer). A
// private value is shown as the client shows it when it calls the module itself.
int send_response(OS_COMM_SESSION* session, DSECT_HEADER* header, int code, const char* text,
                  ULVLIST_handle_typ* outputs) {
    const int seq = AG_DSECT_fix_seq(header->version) ? header->seq + 1 : 1;
    DSECT_LIST reply;
    int rc = DSECT_LIST_create(&reply, 1, header->version, header->appid, header->sid, "D",
                               AG_DSECT_fix_last(header->version, "L"), "", seq, "", "", "", "", "");
    const unsigned count = outputs != nullptr ? static_cast<unsigned>(ULVLIST_count(outputs)) : 0u;
    DSECT d;
    if (rc == 1) {
        rc = DSECT_APPL_create_general_response(header->version, &d, static_cast<unsigned>(code), text, count);
        if (rc == 1) rc = DSECT_LIST_append(&reply, &d);
        DSECT_ONE_delete(&d);
    }
    if (rc == 1 && outputs != nullptr) {
        ULVLIST_handle_typ walk = *outputs;
        GM_PARAM_list_reset(&walk);
        char* key = nullptr;
        char* value = nullptr;
        DSECT_ONE_init(&d);
        while (rc == 1 && GM_PARAM_list_next(&walk, &key, &value) == GM_RC_OK) {
            const std::string left = GM_STR_trimmed(value != nullptr ? value : "", " ");
            const std::string answer = ULVAPI_UTILS_traceable_value(nullptr, key, left.c_str());
            rc = AG_dsect_append_general_param(header->version, &reply, &d, key, answer.c_str(), kFn);
        }
        DSECT_ONE_delete(&d);
    }
    DSECT_MSG msg;
    if (rc == 1) rc = DSECT_LIST_mk_msg(&reply, &msg);
    DSECT_LIST_free(&reply);
    if (rc != 1) {
        OS_DIAG_trace("%s: failed to make the response of an object call", kFn);
        return rc;
    }
    rc = AG_DSECT_comm_message_write(session, &msg);
    AG_DSECT_message_delete(&msg);
    return rc;
}

}  // namespace

bool ag_general_is_object_call(DSECT* first) {
    if (first == nullptr || first->type != DSECT_TYPE_GENERAL_REQUEST) return false;
    char* v = nullptr;
    return DSECT_ONE_get_key_value(first, "DSECT_OBJECT_TYPE", &v) == 1;
}

int ag_general_object_call(DSECT_HEADER* header, DSECT* first, OS_COMM_SESSION* session, ULVError* err) {
    std::string module = GM_STR_trimmed(header->task_class);
    if (module.empty()) module = GM_STR_trimmed(header->appl_type);
    const std::string object = value_of(first, "DSECT_OBJECT_TYPE");
    std::string mode = value_of(first, "DSECT_OBJECT_MODE");
    GM_STR_to_upper(mode.data());
    const std::string action = value_of(first, "DSECT_OBJECT_ACTION");
    OS_DIAG_TRACE(3, "%s: object call of '%s': %s %s %s", kFn, module.c_str(), object.c_str(), mode.c_str(),
                  action.c_str());
    // The name picks the module's table file and, through it, the library to load.
    if (!AG_GENERAL_is_safe_table_name(module.c_str())) {
        ULVAPI_UTILS_ErrorSet(err, 1, "%s is not installed on this agent", module.c_str());
        return 2;
    }
    const bool action_mode = mode == "ACTION" || (mode != "DATA" && object == "GENERAL");
    if (!action_mode && mode != "DATA") {
        ULVAPI_UTILS_ErrorSet(err, 1, "Invalid %s: '%s'.", "ULV_MODE", mode.c_str());
        return 2;
    }
    Call call;
    if (!split_parameters(first, count_of(first, "DSECT_PARAM_COUNT"), count_of(first, "DSECT_RESULT_COUNT"), &call) ||
        AG_DSECT_list2attr(&call.in, &call.attrs) != 1) {
        ULVAPI_UTILS_ErrorSet(err, 1, "Failed to read arguments into list.");
        return 2;
    }
    ULVError attach{};
    if (AG_ATTACH_attach_connect(module.c_str(), &call.attrs, &call.conn, &attach) != AG_ATTACH_SUCCESS ||
        call.conn == nullptr) {
        call.conn = nullptr;
        ULVAPI_UTILS_ErrorSet(err, 1, "Attach failed: %s.", attach.text);
        return 2;
    }
    if (action_mode) {
        ULVError failed{};
        const int rc = ag_cli_call_action(call.conn, object.c_str(), action.c_str(), &call.in, &call.out, &failed);
        if (rc == 1) return send_response(session, header, 0, "", &call.out);
        return send_response(session, header, rc, failed.text, nullptr);
    }
    ObjectMethods methods{};
    ULVError failed{};
    if (AG_ATTACH_resolve_specific(call.conn->Handle, object.c_str(), "DATA", &methods, &failed) != AG_ATTACH_SUCCESS) {
        return send_response(session, header, 2, (std::string("resolve failed: ") + failed.text + ".").c_str(),
                             nullptr);
    }
    if (GM_PARAM_list_set(&call.in, "OPEN_MODE", "READ") != GM_RC_OK) {
        ULVAPI_UTILS_ErrorSet(err, 1, "Failed to read arguments into list.");
        return 2;
    }
    AttrList open_in{};
    if (AG_DSECT_list2attr(&call.in, &open_in) != 1) {
        ULVAPI_UTILS_ErrorSet(err, 1, "Failed to read arguments into list.");
        return 2;
    }
    const int rc = ag_general_stream_data(call.conn, session, &methods, header, &open_in, &failed);
    AG_DSECT_release_attr(&open_in);
    if (rc == 1) return send_response(session, header, 0, "", nullptr);
    const std::string text = failed.text[0] != '\0' ? std::string("Error: ") + failed.text + "." : "Error occurred.";
    return send_response(session, header, 2, text.c_str(), nullptr);
}
