// Job output download: the request handler and the server check between messages. The output
// is opened, read and closed through ag_output.h.
#include "runtime/agent/listener/ag_dwnsys.h"

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>

#include "runtime/agent/cm/ag_attach.h"
#include "runtime/agent/listener/ag_handlers.h"
#include "runtime/agent/util/ag_jobfile.h"
#include "runtime/core/gm_param.h"
#include "runtime/core/gm_wildcard.h"
#include "runtime/core/os_diag.h"
#include "runtime/dsect/ag_dsect.h"
#include "runtime/dsect/ag_dsect_msg.h"
#include "runtime/dsect/dsect_list.h"

namespace {

// Serves one download of job output from the request to the last message. The handler takes the
// size limits from the record, turns the record into the attributes used to attach to the control
// module, and opens the output there. The head goes to the server while the output is read, the
// tail waits in a list and is sent once the output is closed. Between messages of the head the
// sending code calls the incoming check, so the server can end a download early.
constexpr const char* kFn = "AG_DWNSYS_handle_request";

void set_error(ULVError* err, int code, const char* text) {
    if (err == nullptr) return;
    err->code = code;
    std::snprintf(err->text, sizeof err->text, "%s", text);
}

}  // namespace

// Returns 1 when nothing waits on the socket, so the download goes on. Any message that does
// arrive ends it: AG_DWNSYS_SERVER_ERROR for an error dsect, 2 for one that is unreadable or of
// another type.
int AG_dwnsys_check_incoming(OS_COMM_SESSION* session) {
    static const char* const fn = "AG_dwnsys_check_incoming";
    if (session == nullptr || OS_COMM_is_socket_ready(session->sock, 0) != 1) return 1;
    DSECT_MSG msg{};
    if (AG_DSECT_comm_message_read(session, &msg) != 1) {
        OS_DIAG_trace("%s: Failed to read dsect from socket '%d'", fn, static_cast<int>(session->sock));
        return 2;
    }
    DSECT_HEADER h;
    DSECT d;
    // Initialised before the parse because the delete below runs on the failed-parse path too.
    DSECT_ONE_init(&d);
    int rc;
    if (DSECT_LIST_msg_get_dsect(&msg, &h, &d) != 1) {
        OS_DIAG_trace("%s: Failed to parse dsect message", fn);
        rc = 2;
    } else if (d.type == 4) {
        char* text = nullptr;
        DSECT_ONE_get_key_value(&d, "DSECT_ERROR_MESSAGE", &text);
        OS_DIAG_trace("%s: received error dsect with error '%s'. aborting view sysout", fn,
                      text != nullptr ? text : "");
        // Kept apart from 2 so that the sender can tell a stop by the server from a local failure
        // and fill in the error text.
        rc = AG_DWNSYS_SERVER_ERROR;
    } else {
        OS_DIAG_trace("%s: Received unexpected dsect type '%d'", fn, d.type);
        rc = 2;
    }
    DSECT_ONE_delete(&d);
    AG_DSECT_message_delete(&msg);
    return rc;
}

int AG_DWNSYS_handle_request(DSECT_HEADER* header, DSECT* record, BeConnection* connection,
                             OS_COMM_SESSION* session, ULVError* err) {
    (void)connection;
    ULVError local{};
    // The code below reads err->text, so a caller's null is replaced by a local block.
    if (err == nullptr) err = &local;
    if (header == nullptr || record == nullptr || session == nullptr) {
        set_error(err, 1, "No download request");
        return 2;
    }
    int start = 0;
    int end = 0;
    char banner[AG_DWNSYS_BANNER_SIZE] = "";
    AG_DWNSYS_is_sysout_limit_configured(record, &start, &end, banner);

    ULVLIST_handle_typ params{};
    ULVLIST_init(&params);
    AG_DSECT_dsect2list(record, &params);
    char* orderno = nullptr;
    char* runno = nullptr;
    // Without both keys the job file is not looked up and the request goes on with the record's
    // own values.
    if (GM_PARAM_list_get_ptr(&params, "ORDERNO", &orderno) == 1 && GM_PARAM_list_get_ptr(&params, "RUNNO", &runno) == 1) {
        char path[OS_FILE_PATH_SIZE] = "";
        ULVLIST_handle_typ job{};
        ULVLIST_init(&job);
        bool loaded = false;
        if (AG_JOBFILE_build_path(orderno, runno, AG_JOBFILE_STATUS, path, sizeof path) == 1)
            loaded = GM_PARAM_load_file(&job, path) == 1;
        // The backup is tried when the status file has no path or does not load; the list is
        // emptied first so nothing of a partial load remains.
        if (!loaded && AG_JOBFILE_build_path(orderno, runno, AG_JOBFILE_BACKUP, path, sizeof path) == 1) {
            GM_PARAM_list_clear(&job);
            ULVLIST_init(&job);
            loaded = GM_PARAM_load_file(&job, path) == 1;
        }
        char* protocol = nullptr;
        if (loaded && GM_PARAM_list_get_ptr(&job, "CONNECTION_PROTOCOL", &protocol) == 1 && protocol != nullptr) {
            GM_PARAM_list_set(&params, "CONNECTION_PROTOCOL", protocol);
        }
        GM_PARAM_list_clear(&job);
    }
    // Must precede the conversion below, which builds the request from this list.
    if (GM_PARAM_list_set(&params, "REQTYPE", "DWNSYS") != 1) {
        OS_DIAG_trace("%s: Failed to set attr %s.", kFn, "REQTYPE");
        GM_PARAM_list_clear(&params);
        set_error(err, 1, "Failed to set attr REQTYPE.");
        return 2;
    }
    AttrList request{};
    AG_DSECT_list2attr(&params, &request);

    BeConnection* conn = nullptr;
    int rc = AG_ATTACH_attach_connect(header->appl_type, &request, &conn, err);
    if (rc != AG_ATTACH_SUCCESS) {
        AG_DSECT_release_attr(&request);
        GM_PARAM_list_clear(&params);
        return rc;
    }
    ObjectMethods sysout{};
    rc = AG_ATTACH_resolve(conn->Handle, "SYSOUT", &sysout, err);
    if (rc != AG_ATTACH_SUCCESS) {
        // A separate error block keeps the resolve error in err for the caller.
        ULVError derr{};
        AG_ATTACH_detach_disconnect(conn, &derr);
        AG_DSECT_release_attr(&request);
        GM_PARAM_list_clear(&params);
        return rc;
    }
    void* data = nullptr;
    const int orc = AG_DWNSYS_Data_Open(&sysout, conn, &data, &params, &request, err);
    // Both 0 and 7 mean opened; 7 marks an output link, which the agent reads itself.
    if (orc != 0 && orc != 7) {
        OS_DIAG_trace("%s: AG_DWNSYS_Data_Open failed. Setting rc to CM_FAIL.", kFn);
        // A text already set by the open is more precise and is kept.
        if (err->text[0] == '\0') set_error(err, 1, "Failed to open the job output");
        rc = 2;
    } else {
        const int is_link = orc == 7 ? 1 : 0;
        ULVLIST_handle_typ saved{};
        ULVLIST_init(&saved);
        int saved_size = 0;
        unsigned counter = 0;
        // With limits of 100 KB and 50 KB and an output of 300 KB, this call sends the first
        // 102400 bytes and leaves at most 51200 + 30720 bytes in saved; the later call sends the
        // banner and the last 51200.
        rc = AG_DWNSYS_get_from_CM_send_to_server_or_save(header, &sysout, conn, data, is_link, session, err, &saved,
                                                          &saved_size, start, end, &counter, banner);
        OS_DIAG_TRACE(3, "ULVAPI DataClose...");
        ULVError cerr{};
        // Closed after a failed read as well, and with its own error block so that the read's
        // error survives.
        AG_DWNSYS_Data_Close(&sysout, conn, data, is_link, &cerr);
        // After a failure or a stop by the server the tail is dropped, not sent.
        if (rc == 1) {
            rc = AG_DWNSYS_send_saved_to_server(header, session, &counter, banner, &saved, end, &saved_size);
        }
        ULVLIST_clear(&saved);
    }
    AG_DSECT_release_attr(&request);
    GM_PARAM_list_clear(&params);
    ULVError derr{};
    AG_ATTACH_detach_disconnect(conn, &derr);
    return rc;
}
