// The output-handling request: the SYSOUT action of the job's control module, the message code
// and text of its outcome, the daily-log line, the log-record reply and the clean-up of the
// job's BACKUP file after its output was moved or deleted.
#include "runtime/agent/services/ag_syshnd.h"

#include <cstdio>
#include <cstring>
#include <string>

#include "runtime/agent/cm/ag_attach.h"
#include "runtime/agent/util/ag_jobfile.h"
#include "runtime/agent/services/ag_jobreq.h"
#include "runtime/core/gm_log.h"
#include "runtime/core/gm_param.h"
#include "runtime/core/os_diag.h"
#include "runtime/dsect/ag_dsect.h"
#include "runtime/dsect/ag_dsect_msg.h"
#include "runtime/os/os_file.h"

namespace {

// Carries out a SYSOUT action on a job's output and reports how it went. The handler copies the
// record's values, attaches and connects the module by application type, runs the action, then
// writes the daily log before replying to the server. Two successful actions also trigger the
// backup clean-up, which needs the connection still open. Once the connection is made, both
// failure and success pass through the same release and detach steps at the end.
constexpr const char* kFn = "AG_SYSHND_handle_request";
constexpr const char* kBackupFn = "ag_syshnd_deleteBackUp";
constexpr std::size_t kReplyText = 1024;   // at most 1,023 characters

struct ActionCodes {
    const char* action;
    const char* success;
    const char* failure;
};

// Each row pairs an action with its success and failure codes; the handler compares against "0013"
// and "0017" to decide on the backup clean-up, so changing those rows means changing that test
// too.
constexpr ActionCodes kCodes[] = {
    {"F", "0011", "0012"},
    {"N", "0013", "0014"},
    {"R", "0015", "0016"},
    {"D", "0017", "0018"},
};

}  // namespace

// Compares the whole action, case included: "N" with success gives "0013", with failure "0014". A
// null or unlisted action gives "0000" whatever the result.
const char* ag_syshnd_message_code(const char* action, bool success) {
    for (const ActionCodes& c : kCodes) {
        if (action != nullptr && std::strcmp(action, c.action) == 0) return success ? c.success : c.failure;
    }
    return "0000";
}

// Rebuilds the job's attributes from its backup file and passes them to the module's CLEAR action.
// Failures are only traced, since nothing is returned; a caller wanting details must look at err.
void ag_syshnd_deleteBackUp(ObjectMethods* sysout, BeConnection* connection, AttrList* out, ULVError* err,
                            const char* orderno, const char* runno) {
    char setting[GM_PARAM_GET_SIZE] = "";
    GM_PARAM_get_sized("CONFIG", "DELETE_BACKUP_FILES", setting, sizeof setting);
    // Clean-up is opt-in: an unset value leaves the buffer empty and ends here, and so does
    // anything but a lone "Y" or "y", such as "YES".
    if (std::strcmp(setting, "Y") != 0 && std::strcmp(setting, "y") != 0) {
        OS_DIAG_TRACE(3, "%s: No need to perform job cleanup", kBackupFn);
        return;
    }
    char path[OS_FILE_PATH_SIZE] = "";
    ULVLIST_handle_typ job{};
    ULVLIST_init(&job);
    // The path is built first, and the load is skipped if that fails.
    if (AG_JOBFILE_build_path(orderno, runno, AG_JOBFILE_BACKUP, path, sizeof path) != 1 ||
        GM_PARAM_load_file(&job, path) != 1) {
        OS_DIAG_trace("%s: Failed to load backup file '%s'", kBackupFn, path);
        GM_PARAM_list_clear(&job);
        return;
    }
    AttrList attrs{};
    if (AG_DSECT_list2attr(&job, &attrs) != 1) {
        OS_DIAG_trace("%s: Failed to build attribute list", kBackupFn);
        AG_DSECT_release_attr(&attrs);
        GM_PARAM_list_clear(&job);
        return;
    }
    GM_PARAM_list_clear(&job);
    AttrList local_out{};
    if (out == nullptr) out = &local_out;
    const int rc = sysout->Action(connection, "CLEAR", &attrs, out, err);
    ag_jobreq_release_out(connection, out);
    // The file goes only after CLEAR succeeded, because it holds the attributes that another CLEAR
    // would need.
    if (rc == 0) {
        OS_FILE_delete(path);
        OS_DIAG_TRACE(3, "%s: backup file '%s' deleted", kBackupFn, path);
    } else {
        OS_DIAG_trace("%s: call to ULVAPI_ACTION_SYSOUT_CLEAR has faild. The backup file will remain", kBackupFn);
    }
    AG_DSECT_release_attr(&attrs);
}

int AG_SYSHND_handle_request(DSECT_HEADER* header, DSECT* record, BeConnection* connection,
                             OS_COMM_SESSION* session, ULVError* err) {
    (void)connection;   // the handler binds the module itself
    ULVError local{};
    if (err == nullptr) err = &local;
    if (header == nullptr || record == nullptr || session == nullptr) {
        ag_jobreq_error(err, 1, "No output handling request");
        return 2;
    }
    char* action_value = nullptr;
    // Presence is kept apart from the value, so an absent keyword is refused below while a present
    // but empty action still goes to the module and is reported with "0000".
    const bool has_action = DSECT_ONE_get_key_value(record, "SYSOUT_ACTION", &action_value) == 1;
    const std::string action = ag_jobreq_value(record, "SYSOUT_ACTION");
    const std::string param = ag_jobreq_value(record, "SYSOUT_ACTION_PARAM");
    const std::string jobname = ag_jobreq_value(record, "JOBNAME");
    const std::string orderno = ag_jobreq_value(record, "ORDERNO");
    const std::string runno = ag_jobreq_value(record, "RUNNO");

    AttrList attrs{};
    int rc = ag_jobreq_request_attrs(record, "SYSHND", &attrs, err, kFn);
    if (rc != 1) return rc;

    BeConnection* conn = nullptr;
    rc = AG_ATTACH_attach_connect(header->appl_type, &attrs, &conn, err);
    // A successful return code without a connection also counts as failure and becomes 2, so the
    // caller never sees success for an action that didn't run.
    if (rc != AG_ATTACH_SUCCESS || conn == nullptr) {
        OS_DIAG_trace("%s: AG_ATTACH_attach_connect failed with rc=%d", kFn, rc);
        AG_SUBMIT_delete_cpdata_file(orderno.c_str(), runno.c_str());
        AG_DSECT_release_attr(&attrs);
        return rc != AG_ATTACH_SUCCESS ? rc : 2;
    }
    ObjectMethods sysout{};
    rc = AG_ATTACH_resolve(conn->Handle, "SYSOUT", &sysout, err);
    // When the object can't be resolved or the action is absent, no log record is sent; the caller
    // learns of it through rc and err alone.
    if (rc != AG_ATTACH_SUCCESS) {
        OS_DIAG_trace("%s: AG_ATTACH_resolve failed rc=%d", kFn, rc);
    } else if (!has_action) {
        std::snprintf(err->text, sizeof err->text, "Invalid DSECT format, keyword %s not found", "SYSOUT_ACTION");
        err->code = 1;
        OS_DIAG_trace("%s: %s", kFn, err->text);
        rc = 2;
    } else {
        OS_DIAG_TRACE(2, "%s: ObjectType = SYSOUT, Action = %s", kFn, action.c_str());
        AttrList out{};
        const int urc = sysout.Action(conn, action.c_str(), &attrs, &out, err);
        ag_jobreq_release_out(conn, &out);
        if (urc != 0) OS_DIAG_trace("%s: Error: %s", kFn, err->text);
        const char* code = ag_syshnd_message_code(action.c_str(), urc == 0);
        char text[kReplyText] = "";
        AG_DSECT_formated_msg(text, sizeof text, code, param.c_str());
        // Logged before the reply is sent, so the outcome is on record even if the server can't be
        // reached.
        GM_LOG_write_msg("0027", jobname.c_str(), orderno.c_str(), runno.c_str(), text);
        std::string reply;
        // Versions are two-digit strings, so text order matches numeric order: "06" takes the
        // short form, "07" and "10" the long one. The short form holds at most 50 + 1 + 100 = 151
        // characters.
        if (std::strcmp(header->version, "07") < 0) {
            reply.assign(text, ::strnlen(text, 50));
            reply += ' ';
            reply.append(err->text, ::strnlen(err->text, 100));
        } else {
            reply = std::string(text) + " " + err->text;
        }
        if (reply.size() > kReplyText - 1) reply.resize(kReplyText - 1);
        // From here rc tells whether the reply was delivered, not whether the action worked: a
        // failed action with a delivered reply returns 1.
        rc = ag_jobreq_send_log(session, header, orderno.c_str(), code, reply.c_str());
        if (rc != 1) ag_jobreq_error(err, 1, "Failed to send the outcome of the output action to the server");
        // These are the success codes of "N" and "D", so a failed action never reaches the
        // clean-up. Its separate error and output objects keep a clean-up problem from altering
        // what the caller gets.
        if (std::strcmp(code, "0013") == 0 || std::strcmp(code, "0017") == 0) {
            ULVError clear_err{};
            AttrList clear_out{};
            ag_syshnd_deleteBackUp(&sysout, conn, &clear_out, &clear_err, orderno.c_str(), runno.c_str());
        }
    }
    AG_SUBMIT_delete_cpdata_file(orderno.c_str(), runno.c_str());
    AG_DSECT_release_attr(&attrs);
    // Detaching reports into its own error object, so the request's error text survives for the
    // caller.
    ULVError detach_err{};
    AG_ATTACH_detach_disconnect(conn, &detach_err);
    return rc;
}
