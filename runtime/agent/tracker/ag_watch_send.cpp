// Delivery of a job message to the scheduler server: which server (the one that submitted the
// job, else the configured primary) and which route (the agent's Java router, the tracker's kept
// session to its own router, or straight to the server), each attempt logged in the daily log.
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "runtime/agent/tracker/ag_watch.h"
#include "runtime/core/gm_param.h"
#include "runtime/core/os_diag.h"
#include "runtime/dsect/ag_dsect_msg.h"

namespace {

bool starts(const char* value, char c) { return value[0] == c; }

// A router route puts the frame in front of the text; a retry for another server must not add a
// second one. A message text begins with its header record ("01..."), never with "a ".
bool is_framed(const DSECT_MSG* msg) {
    // The length is tested before the two characters are read, so a null, empty or short text
    // counts as unframed.
    return msg->text != nullptr && msg->len >= DSECT_FRAME_LEN && msg->text[0] == 'a' && msg->text[1] == ' ';
}

// Returns 1 when msg carries a frame, whether it had one already or gets it here. Returns 2 when
// the frame cannot be built, and msg->text is then not released.
int frame_once(DSECT_MSG* msg) {
    if (is_framed(msg)) return 1;
    DSECT_MSG framed;
    if (ag_dsect_prepare_header_and_dsect(msg, &framed) != 1) return 2;
    // The old text is freed only once the framed copy exists. msg then takes over the new buffer,
    // so msg->text must be a heap block that free accepts, and a pointer to the old text that a
    // caller kept is no longer valid.
    std::free(msg->text);
    *msg = framed;
    return 1;
}

// Opens a connection for this one message and closes it again before returning. The result is 1 or
// the code of the first step that failed.
int send_direct(DSECT_MSG* msg, OS_COMM_HANDLE* handle, OS_COMM_SESSION* session, const char* host) {
    static const char* const kFn = "AG_watch_send_message";
    OS_DIAG_TRACE(1, "%s - transient connection mode, send message directly to QRN server ", kFn);
    char port[GM_PARAM_GET_SIZE] = {};
    int rc = GM_PARAM_get("CONFIG", "ATCMNDATA", port);
    if (rc != 1) {
        OS_DIAG_trace("%s - Can not retrieve value of %s parameter from %s table", kFn, "ATCMNDATA", "CONFIG");
        return rc;
    }
    rc = OS_COMM_init(OS_COMM_CLIENT, OS_COMM_PROC_TRACKER, host, port, handle, sizeof port);
    if (rc != 1) {
        OS_DIAG_trace("%s - Connection to the server can not be established.", kFn);
        return rc;
    }
    rc = OS_COMM_sess_open(handle, session);
    if (rc != 1) {
        OS_DIAG_trace("%s - Open Session failed.", kFn);
        // The handle was opened by OS_COMM_init above, so it is shut here although no session
        // exists.
        OS_COMM_shut(handle);
        return rc;
    }
    // A message framed by an earlier router attempt goes out without that frame: the direct
    // route writes its own.
    DSECT_MSG plain = *msg;
    // plain is a shallow copy that shares the text buffer. Only its pointer and length move past
    // the frame, so msg->text still points at the start of the block, as a later free needs.
    if (is_framed(msg)) {
        plain.text += DSECT_FRAME_LEN;
        plain.len -= DSECT_FRAME_LEN;
    }
    rc = AG_DSECT_send_message(session, &plain, 1);
    OS_COMM_sess_close(session);
    OS_COMM_shut(handle);
    return rc;
}

// not_tried: set when the router port is not configured, an attempt that gets no daily-log line.
int send_router(DSECT_MSG* msg, OS_COMM_HANDLE* handle, OS_COMM_SESSION* session, bool kept_session,
                bool* not_tried) {
    static const char* const kFn = "AG_watch_send_message";
    OS_DIAG_TRACE(1, "%s - Send message to AR process ", kFn);
    // The frame stays in msg even when the send below fails. The next attempt, for another server
    // or by the direct route, recognises it through is_framed.
    if (frame_once(msg) != 1) {
        OS_DIAG_trace("%s - Unable to allocate memory for new buffer", kFn);
        return 2;
    }
    char port[GM_PARAM_GET_SIZE] = {};
    int rc = GM_PARAM_get("CONFIG", "AR_AT_COMM_PORT", port);
    if (rc != 1) {
        OS_DIAG_trace("%s - Can not retrieve value of %s parameter from %s table", kFn, "AR_AT_COMM_PORT", "CONFIG");
        *not_tried = true;
        return rc;
    }
    // The kept session is tried first. If that send fails, the session is closed, opened anew and
    // the whole message is sent once more, so one call makes at most two sends.
    if (kept_session) {
        rc = AG_DSECT_send_message_all(session, msg, 1);
        if (rc == 1) return 1;
        OS_DIAG_trace("%s - connection to AR process lost, try to reconnect.", kFn);
        OS_COMM_sess_close(session);
        OS_COMM_shut(handle);
    }
    // The router is reached over the loopback address, so it has to run on the tracker's own
    // machine.
    rc = OS_COMM_init(OS_COMM_CLIENT, OS_COMM_PROC_TRACKER, "127.0.0.1", port, handle, sizeof port);
    if (rc != 1) {
        OS_DIAG_trace("%s - Unable to reinitialize connection to AR process.", kFn);
        return rc;
    }
    rc = OS_COMM_sess_open(handle, session);
    if (rc != 1) {
        OS_DIAG_trace("%s - Unable to reconnect to AR process.", kFn);
        OS_COMM_shut(handle);
        return rc;
    }
    rc = AG_DSECT_send_message_all(session, msg, kept_session ? 1 : 0);
    // A connection opened for one message ends here. A kept one stays open in handle and session
    // for the next call.
    if (!kept_session) {
        OS_COMM_sess_close(session);
        OS_COMM_shut(handle);
    }
    return rc;
}

}  // namespace

// JAVA_AR not starting with 'N' picks the Java router, whatever the connection mode. With 'N', a
// persistent connection uses the kept session and a transient one goes straight to host. Only the
// direct route connects to host; on the router routes it is merely recorded in params.
int AG_watch_send_message(DSECT_MSG* msg, OS_COMM_HANDLE* handle, OS_COMM_SESSION* session,
                          ULVLIST_handle_typ* params, const char* host) {
    static const char* const kFn = "AG_watch_send_message";
    if (msg == nullptr || msg->text == nullptr || handle == nullptr || session == nullptr || params == nullptr)
        return 2;
    GM_PARAM_load("CONFIG", GM_PARAM_LOAD_CHECK_AUDIT);
    OS_DIAG_TRACE(1, "%s: message '%.*s'", kFn, msg->len, msg->text);
    char persistent[GM_PARAM_GET_SIZE] = {};
    int rc = GM_PARAM_get("CONFIG", "PERSISTENT_CONNECTION", persistent);
    if (rc != 1) {
        OS_DIAG_trace("%s - can't get persistent connection mode from configuration", kFn);
        return rc;
    }
    char to_server[GM_PARAM_GET_SIZE] = {};
    GM_PARAM_get("CONFIG", "AGENT_TO_SERVER_CONNECT", to_server);
    // This returns 1 although nothing is sent or logged, so AG_watch_find_host takes the message
    // as done and does not go on to the primary server.
    if (!starts(persistent, 'Y') && starts(to_server, 'N')) {
        OS_DIAG_TRACE(4, "%s: %s is set to 'NO', message will not be sent while in transient mode", kFn,
                      "AGENT_TO_SERVER_CONNECT");
        return 1;
    }
    char java_ar[GM_PARAM_GET_SIZE] = "Y";
    GM_PARAM_get("CONFIG", "JAVA_AR", java_ar);
    const bool own_router = starts(java_ar, 'N');
    bool not_tried = false;
    if (!own_router) {
        rc = send_router(msg, handle, session, false, &not_tried);
    } else if (starts(persistent, 'Y')) {
        rc = send_router(msg, handle, session, true, &not_tried);
    } else {
        rc = send_direct(msg, handle, session, host != nullptr ? host : "");
    }
    if (not_tried) return rc;
    OS_DIAG_TRACE(1, "%s: rc - '%d'", kFn, rc);
    // The host is stored before logging because AG_watch_log receives the same list. The entry
    // stays in the caller's list, so after a second attempt it names the second server.
    GM_PARAM_list_set(params, "QRNSHOST", host != nullptr ? host : "");
    AG_watch_log(params, rc == 1 ? AG_WATCH_LOG_SENT : AG_WATCH_LOG_NOT_SENT);
    return rc;
}

int AG_watch_find_host(DSECT_MSG* msg, OS_COMM_HANDLE* handle, OS_COMM_SESSION* session, ULVLIST_handle_typ* params) {
    static const char* const kFn = "AG_watch_find_host";
    char primary[GM_PARAM_GET_SIZE] = {};
    GM_PARAM_get("CONFIG", "QRNSHOST", primary);
    char update_primary[GM_PARAM_GET_SIZE] = "N";
    GM_PARAM_get("CONFIG", "AT_UPDATE_PRIMARY", update_primary);
    char submitter[GM_PARAM_GET_SIZE] = {};
    // The submitting server goes first only if it differs from the primary and AT_UPDATE_PRIMARY
    // does not start with 'Y'. With submitter "srv2" and primary "srv1", srv1 is tried only if
    // srv2 does not give 1. The comparison is case-sensitive, so "SRV1" and "srv1" count as two
    // servers.
    if (params != nullptr &&
        GM_PARAM_list_get(params, DSECT_HEADER_KEY_QRNS_HOSTNAME, submitter, sizeof submitter) == 1 &&
        std::strcmp(submitter, primary) != 0 && !starts(update_primary, 'Y')) {
        OS_DIAG_TRACE(4, "%s: Try to send message to server %s from .ecf file", kFn, submitter);
        if (AG_watch_send_message(msg, handle, session, params, submitter) == 1) return 1;
    }
    OS_DIAG_TRACE(4, "%s: Try to send message to server %s from QRNSHOST registry ", kFn, primary);
    return AG_watch_send_message(msg, handle, session, params, primary);
}
