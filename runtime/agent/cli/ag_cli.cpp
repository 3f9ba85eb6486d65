// The command-line client in process: the control module is bound here and one object's action
// is called, its data stream read, or a whole job run to its end. The network client and the
// table sender are in ag_cli_net.cpp, the table editor in ag_cli_cfg.cpp.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "runtime/agent/cm/ag_attach.h"
#include "runtime/agent/cli/ag_cli.h"
#include "runtime/agent/cli/ag_cli_internal.h"
#include "runtime/core/gm_base36.h"
#include "runtime/core/gm_param.h"
#include "runtime/core/gm_time.h"
#include "runtime/core/os_diag.h"
#include "runtime/core/ulv_private.h"
#include "runtime/dsect/ag_dsect.h"
#include "runtime/os/os_msg.h"
#include "runtime/os/os_proc.h"
#include "runtime/os/os_report.h"

namespace {

// Runs a control module's operations in the calling process and prints what they return. One
// program performs a single action or reads one data stream; the other submits a job, tracks it to
// its end, then collects statistics and output and deletes it. Both keep their lists, connection
// and output file in a Run, whose destructor releases them on every return. Parameters travel as
// key/value lists, are turned into attribute lists for the module call, and the output attributes
// are copied back into the list. An answer has to be read before the next job step, which makes
// the output list afresh.
constexpr std::size_t kSize = AG_CLI_VALUE_SIZE;
constexpr int kRetrieveRoom = 4095;   // TEXT of an action whose output is printed
constexpr int kPieceRoom = 512;       // TEXT of one data read
constexpr int kMaxKills = 4;

// End of stream and "not supported" keep results of their own, so that a caller can tell them from
// a failure: track() waits by itself when events are not supported. Every other code becomes 2.
int map_result(ULVRC rc) {
    if (rc == ULV_SUCCESS) return 1;
    if (rc == ULV_EOS) return AG_CLI_EOS;
    if (rc == 4) return AG_CLI_NOT_SUPPORTED;
    return 2;
}

std::string room(int n) { return std::string(static_cast<std::size_t>(n), ' '); }

// The module may hand back an output list in storage of its own; that goes back through its
// release, and the list the agent built through the agent's.
void release_output(BeConnection* conn, AttrList* now, AttrList* built) {
    // The same array means that the module filled the agent's list in place, and it must be
    // released once only. A different array means two lists: the module's goes back through
    // ReleaseAttr where there is one, and the built one is released as well.
    if (now->Attributes == built->Attributes) {
        AG_DSECT_release_attr(now);
        return;
    }
    BeMethods* m = conn != nullptr && conn->Handle != nullptr ? conn->Handle->Methods : nullptr;
    if (m != nullptr && m->ReleaseAttr != nullptr)
        m->ReleaseAttr(now);
    else
        AG_DSECT_release_attr(now);
    AG_DSECT_release_attr(built);
}

// A data stream needs only the data operations of its object. A failure is told in err's text.
bool resolve(BeConnection* conn, const char* object, ObjectMethods* methods, bool data, ULVError* err) {
    ULVError why{};
    *methods = ObjectMethods{};
    const int rc = conn == nullptr ? AG_ATTACH_FAIL
                   : data         ? AG_ATTACH_resolve_specific(conn->Handle, object, "DATA", methods, &why)
                                  : AG_ATTACH_resolve(conn->Handle, object, methods, &why);
    if (rc != AG_ATTACH_SUCCESS) {
        ULVAPI_UTILS_ErrorSet(err, 2, "resolve failed: %s.", why.text);
        return false;
    }
    return true;
}

// The value of name in the list without trailing blanks (what is left of the room an output
// parameter was given); empty when missing.
std::string output_value(ULVLIST_handle_typ* list, const char* name) {
    // The pointer leads into the list, so the value is copied before it is trimmed and the list
    // stays unchanged. A value that is still all blanks comes out empty, which the callers treat
    // as missing.
    char* v = nullptr;
    if (GM_PARAM_list_get_ptr(list, name, &v) != GM_RC_OK || v == nullptr) return "";
    std::string s = v;
    while (!s.empty() && s.back() == ' ') s.pop_back();
    return s;
}

// An output list of the names, each with the room of an output parameter.
bool output_list(ULVLIST_handle_typ* out, std::initializer_list<const char*> names) {
    // Drops the answers of the previous step, and with them any pointer taken from the list.
    GM_PARAM_list_clear(out);
    ULVLIST_init(out);
    for (const char* n : names) {
        if (GM_PARAM_list_append(out, n, room(AG_CLI_OUTPUT_ROOM).c_str()) != GM_RC_OK) {
            OS_MSG_print("Failed to append list var %s.", n);
            return false;
        }
    }
    return true;
}

// Everything a run holds; released in one place whatever step failed.
struct Run {
    ULVLIST_handle_typ args{};
    ULVLIST_handle_typ in{};
    ULVLIST_handle_typ out{};
    AttrList attrs{};
    BeConnection* conn = nullptr;
    std::FILE* output = nullptr;
    char module[kSize] = "";

    Run() {
        ULVLIST_init(&in);
        ULVLIST_init(&out);
    }
    ~Run() {
        // The connection goes first, while the attribute list it was attached with still exists.
        // An error here has nobody to go to and is dropped.
        if (conn != nullptr) {
            ULVError err{};
            AG_ATTACH_detach_disconnect(conn, &err);
        }
        AG_DSECT_release_attr(&attrs);
        GM_PARAM_list_clear(&args);
        GM_PARAM_list_clear(&in);
        GM_PARAM_list_clear(&out);
        if (output != nullptr) OS_REPORT_close(output);
    }
    // A copy would release the same lists, connection and file a second time.
    Run(const Run&) = delete;
    Run& operator=(const Run&) = delete;

    bool load(int argc, char** argv) {
        if (GM_PARAM_load_args(&args, argc, argv) == GM_RC_OK) {
            char level[kSize];
            ag_cli_get_param(&args, "DBGLVL", level, false);   // the client's own, not the module's
            return true;
        }
        OS_MSG_print("Failed to load arguments.");
        return false;
    }
    bool attach() {
        if (AG_DSECT_list2attr(&in, &attrs) != 1) {
            OS_MSG_print("Failed to read arguments into list.");
            return false;
        }
        ULVError err{};
        if (AG_ATTACH_attach_connect(module, &attrs, &conn, &err) != AG_ATTACH_SUCCESS || conn == nullptr) {
            // Reset so that the destructor does not detach a connection that was never
            // established.
            conn = nullptr;
            OS_MSG_print("Attach failed: %s.", err.text);
            return false;
        }
        return true;
    }
};

bool required(ULVLIST_handle_typ* args, const char* name, char* value) {
    if (ag_cli_get_param(args, name, value, false) == GM_RC_OK) return true;
    OS_MSG_print("%s can not be determined.", name);
    return false;
}

// One action of the job; the output list is made afresh with the names given.
int job_step(Run& r, const char* action, std::initializer_list<const char*> outputs) {
    if (!output_list(&r.out, outputs)) return 2;
    return AG_cli_exec_action(r.conn, "JOB", action, &r.in, &r.out);
}

// Tracks the submitted job to its end; 1 when it ended.
int track(Run& r, const std::string& poll) {
    // The status that means "keep waiting", besides "4". A non-empty JOBSTATUS among the job's
    // parameters replaces the "2".
    char wait_status[kSize] = "2";
    char* given = nullptr;
    if (GM_PARAM_list_get_ptr(&r.in, "JOBSTATUS", &given) == GM_RC_OK && given != nullptr && given[0] != '\0')
        std::snprintf(wait_status, sizeof wait_status, "%s", given);
    ULVLIST_handle_typ event{};
    ULVLIST_init(&event);
    GM_PARAM_list_append(&event, "EVENT_TYPE", "JOB");
    GM_PARAM_list_append(&event, "EVENT_TIMEOUT", poll.c_str());
    ULVLIST_handle_typ none{};
    ULVLIST_init(&none);
    int kills = 0;
    int rc = 1;
    while (rc == 1) {
        rc = job_step(r, "TRACK", {"JOBSTATUS"});
        if (rc != 1) break;
        const std::string status = output_value(&r.out, "JOBSTATUS");
        if (status.empty()) {
            OS_MSG_print("Failed to retrieve the %s value.", "JOBSTATUS");
            rc = 2;
            break;
        }
        // Leaves with rc still 1, the only successful way out. With the default wait status, "2",
        // "4", "5" waits twice and returns 1, while "9" is rejected as invalid and returns 2.
        if (status == "5") break;
        if (status == "7") {
            OS_MSG_print("Job has DISAPPEARED.");
            rc = 2;
            break;
        }
        if (status != wait_status && status != "4") {
            OS_MSG_print("Job status has invalid value '%s'.", status.c_str());
            rc = 2;
            break;
        }
        // Once a shutdown is requested, each round sends another KILL and goes on tracking, so
        // that the job's end is still noticed. After three the loop continues; the fourth gives up
        // with 2. A KILL that fails ends the loop with its own result.
        if (OS_PROC_is_shutdown() != 0) {
            rc = job_step(r, "KILL", {});
            if (rc != 1) break;
            if (++kills >= kMaxKills) {
                OS_MSG_print("Job has was attempted to KILL, giving up...");
                rc = 2;
                break;
            }
        }
        // RECEIVE's answer is copied back into this list and not read, so it is emptied before
        // each round.
        GM_PARAM_list_clear(&none);
        ULVLIST_init(&none);
        const int got = AG_cli_exec_action(r.conn, "EVENT", "RECEIVE", &event, &none);
        // Receiving an event with EVENT_TIMEOUT is normally the pause between two TRACK calls.
        // When it fails or the module does not support it, the loop sleeps for the same number of
        // seconds; otherwise it would call TRACK without a break.
        if (got == 2 || got == AG_CLI_NOT_SUPPORTED) {
            OS_DIAG_TRACE(4, "Sleep for %s seconds...", poll.c_str());
            OS_TIME_sleep(std::atoi(poll.c_str()));
        }
    }
    GM_PARAM_list_clear(&event);
    GM_PARAM_list_clear(&none);
    return rc;
}

// Digits only: "15" and "0" pass; an empty text, "-3" and "1.5" do not.
bool non_negative_number(const char* text) {
    return text[0] != '\0' && std::strspn(text, "0123456789") == std::strlen(text);
}

// Seconds between two looks at the job, as text. The POLL_INTERVAL argument comes first, then
// CONFIG EVENT_TIMEOUT if it is at least 1, then "30". An argument such as "abc" is reported and
// the search goes on.
std::string polling_interval(ULVLIST_handle_typ* args) {
    char value[kSize];
    if (ag_cli_get_param(args, "POLL_INTERVAL", value, true) == GM_RC_OK) {
        if (non_negative_number(value)) return value;
        OS_MSG_print("%s Value '%s' is not positive number. Default used.", "POLL_INTERVAL", value);
    }
    char timeout[kSize] = "";
    if (GM_PARAM_get("CONFIG", "EVENT_TIMEOUT", timeout) == GM_RC_OK && non_negative_number(timeout) &&
        std::atoi(timeout) >= 1)
        return timeout;
    return "30";
}

// Leaves a value the user gave untouched. The lookup also succeeds through a DEFAULT entry of the
// list, and then nothing is appended either.
bool add_default(ULVLIST_handle_typ* list, const char* name, const char* value) {
    char* have = nullptr;
    if (GM_PARAM_list_get_ptr(list, name, &have) == GM_RC_OK) return true;
    if (GM_PARAM_list_append(list, name, value) == GM_RC_OK) return true;
    OS_MSG_print("Failed to append in_dsect var %s.", name);
    return false;
}

void usage_head() {
    OS_MSG_print("Usage:");
    OS_MSG_print("%s", OS_PROC_get_name());
}

// The host line is for the network client only. The %-20s pads the names so that the descriptions
// line up.
void usage_tail(bool host) {
    OS_MSG_print("\t-%-20s \t<ULV Class>", "ULV_CLASS");
    OS_MSG_print("\t[-%-20s \t<ULV Mode: %s | %s>]", "ULV_MODE", "ACTION", "DATA");
    OS_MSG_print("\t[-%-20s \t<ULV Action>]", "ULV_ACTION");
    OS_MSG_print("\t[-%-20s \t<Configuration Name>]", "CM_APPL_TYPE");
    OS_MSG_print("\t[-%-20s \t<Retrieve Output Y|N (use in combination with mode ACTION only)>]", "ACTION_RET");
    if (host) OS_MSG_print("\t[-%-20s \t<Host Name>]", "ULV_HOST");
    OS_MSG_print("\t[-%-20s \t<Input File>]", "INPUT_FILE");
    OS_MSG_print("\t[-%-20s \t<Input from Environment Variables Y|N>]", "INPUT_ENV");
    OS_MSG_print("\t[-%-20s \t<Output Mode> [-%s  <Output Destination>]]", "OUTPUT_MODE", "OUTPUT_DEST");
    OS_MSG_print("\t[-%-20s \t<Debug Level: 1-5>]", "DBGLVL");
    OS_MSG_print("\t[-%-20s \t<Back End Specific Input Parameters>]", "...");
    OS_MSG_print("\t[-%s]", "ULV_OUTPUT");
    OS_MSG_print("\t[-%-20s \t<Back End Specific Output Parameters>]", "...");
}

}  // namespace

// ---------------------------------------------------------------- shared with the other sources

bool ag_cli_module_name(ULVLIST_handle_typ* args, char* name) {
    // The first key with a value wins. Each miss is reported on the way, so a call that gives only
    // TASK_CLASS prints two lines and still succeeds.
    for (const char* key : {"CM_APPL_TYPE", "ULV_APPL", "TASK_CLASS"}) {
        if (ag_cli_get_param(args, key, name, true) == GM_RC_OK) return true;
        OS_MSG_print("%s can not be determined.", key);
    }
    return false;
}

// The caller owns the file and closes it with OS_REPORT_close; here the Run does that. An empty
// mode is passed on as a null pointer.
std::FILE* ag_cli_open_output(ULVLIST_handle_typ* args) {
    char mode[kSize];
    char dest[kSize];
    ag_cli_get_param(args, "OUTPUT_MODE", mode, true);
    ag_cli_get_param(args, "OUTPUT_DEST", dest, true);
    std::FILE* out = nullptr;
    if (OS_REPORT_open(dest, mode[0] != '\0' ? mode : nullptr, &out) != GM_RC_OK || out == nullptr) {
        OS_MSG_print("Failed to open the output '%s'.", dest);
        return nullptr;
    }
    return out;
}

// Entries before the marker go to in, those after it to out, and the marker itself to neither.
// With keep_values false an output entry gets blanks as room in place of its value. On an error
// the lists stay partly filled, and clearing them is up to the caller.
int ag_cli_split(ULVLIST_handle_typ* args, ULVLIST_handle_typ* in, ULVLIST_handle_typ* out, bool keep_values) {
    const std::string blanks = room(AG_CLI_OUTPUT_ROOM);
    bool after = false;
    // A copy of the handle walks the same entries, so the caller's walk position does not move. It
    // owns nothing and must not be cleared.
    ULVLIST_handle_typ walk = *args;
    GM_PARAM_list_reset(&walk);
    char* key = nullptr;
    char* value = nullptr;
    while (GM_PARAM_list_next(&walk, &key, &value) == GM_RC_OK) {
        if (std::strcmp(key, AG_CLI_OUTPUT_MARKER) == 0) {
            after = true;
            continue;
        }
        const int rc = after ? GM_PARAM_list_append(out, key, keep_values ? value : blanks.c_str())
                             : GM_PARAM_list_append(in, key, value);
        if (rc != GM_RC_OK) return rc;
    }
    return GM_RC_OK;
}

// ---------------------------------------------------------------- object calls

int AG_cli_print_attr(std::FILE* output, ULVLIST_handle_typ* list) {
    if (list == nullptr) return 2;
    OS_REPORT_printf(output, "begin:\n");
    ULVLIST_handle_typ walk = *list;
    GM_PARAM_list_reset(&walk);
    char* key = nullptr;
    char* value = nullptr;
    while (GM_PARAM_list_next(&walk, &key, &value) == GM_RC_OK)
        OS_REPORT_printf(output, "\t%s = '%s'\n", key, ULVAPI_UTILS_traceable_value(nullptr, key, value));
    OS_REPORT_printf(output, "end");
    OS_REPORT_printf(output, "\n");
    return 1;
}

// Reports only through err and prints nothing; AG_cli_exec_action adds the printing. The out list
// is both the request, naming the values wanted and their room, and the place of the answer.
int ag_cli_call_action(BeConnection* conn, const char* object, const char* action, ULVLIST_handle_typ* in,
                       ULVLIST_handle_typ* out, ULVError* err) {
    if (action == nullptr || action[0] == '\0') {
        ULVAPI_UTILS_ErrorSet(err, 2, "Action Can not be determined.");
        return 2;
    }
    AttrList in_attrs{};
    AttrList out_attrs{};
    if (AG_DSECT_list2attr(in, &in_attrs) != 1) {
        ULVAPI_UTILS_ErrorSet(err, 2, "AG_DSECT_dsect2attr in_dsect failed.");
        return 2;
    }
    if (AG_DSECT_list2attr(out, &out_attrs) != 1) {
        ULVAPI_UTILS_ErrorSet(err, 2, "AG_DSECT_dsect2attr out_list failed.");
        AG_DSECT_release_attr(&in_attrs);
        return 2;
    }
    ObjectMethods m{};
    int rc = 2;
    // Remembers the array before the call, since the module may put another one into out_attrs;
    // release_output compares the two.
    const AttrList built = out_attrs;
    if (resolve(conn, object, &m, false, err)) {
        ULVError why{};
        rc = map_result(m.Action(conn, action, &in_attrs, &out_attrs, &why));
        if (rc != 1) ULVAPI_UTILS_ErrorSet(err, rc, "%s failed: %s.", action, why.text);
        // Runs after a failed action too, so out then holds whatever the module left. It has to
        // come before the release, which gives the attributes back.
        AG_DSECT_attr2list(&out_attrs, out, 1);
    }
    AttrList before = built;
    release_output(conn, &out_attrs, &before);
    AG_DSECT_release_attr(&in_attrs);
    return rc;
}

int AG_cli_exec_action(BeConnection* conn, const char* object, const char* action, ULVLIST_handle_typ* in,
                       ULVLIST_handle_typ* out) {
    ULVError err{};
    const int rc = ag_cli_call_action(conn, object, action, in, out, &err);
    if (rc != 1) OS_MSG_print("%s", err.text);
    return rc;
}

int AG_cli_exec_action_retrieve(BeConnection* conn, const char* object, const char* action, ULVLIST_handle_typ* in,
                                std::FILE* output) {
    ULVLIST_handle_typ out{};
    ULVLIST_init(&out);
    if (GM_PARAM_list_append(&out, "TEXT", room(kRetrieveRoom).c_str()) != GM_RC_OK) return 2;
    // The room is given as blanks; what the module leaves of them is not its answer.
    const int rc = AG_cli_exec_action(conn, object, action, in, &out);
    if (rc == 1) {
        char* text = nullptr;
        if (GM_PARAM_list_get_ptr(&out, "TEXT", &text) == GM_RC_OK && text != nullptr)
            OS_REPORT_printf(output, "%s", text);
    }
    GM_PARAM_list_clear(&out);
    return rc;
}

// Reads the object's stream piece by piece until end of stream or an error. OPEN_MODE is set in
// the caller's own list and stays there, so later steps using that list pass it along.
int AG_cli_retrieve_data(BeConnection* conn, const char* object, ULVLIST_handle_typ* in, std::FILE* output) {
    if (GM_PARAM_list_set(in, "OPEN_MODE", "READ") != GM_RC_OK) return 2;
    AttrList in_attrs{};
    if (AG_DSECT_list2attr(in, &in_attrs) != 1) {
        OS_MSG_print("AG_DSECT_dsect2attr in_dsect failed.");
        return 2;
    }
    ObjectMethods m{};
    ULVError failed{};
    if (!resolve(conn, object, &m, true, &failed)) {
        OS_MSG_print("%s", failed.text);
        AG_DSECT_release_attr(&in_attrs);
        return 2;
    }
    // The heading is written before the stream is opened, so it appears in the output even when
    // opening fails.
    const char* stars = "****************************************\n";
    const std::string notice = std::string("Data of the object ") + object;
    OS_REPORT_printf(output, "%s", stars);
    OS_REPORT_printf(output, "*\t%s\n*\t%s\n", notice.c_str(), "follows as the control module delivered it.");
    OS_REPORT_printf(output, "%s", stars);
    ULVError err{};
    void* handle = nullptr;
    if (m.DataOpen(conn, &handle, &in_attrs, &err) != ULV_SUCCESS) {
        OS_MSG_print("Error occurred: %s.", err.text);
        AG_DSECT_release_attr(&in_attrs);
        return 2;
    }
    int rc = 1;
    AttrList nav{};
    ULVAPI_UTILS_AttrListAppend_Value2Attr(&nav, "NAVIGATE", "NEXT");
    for (;;) {
        AttrList piece{};
        if (ULVAPI_UTILS_AttrListAppend_Value2Attr(&piece, "TEXT", room(kPieceRoom).c_str()) != 0) {
            rc = 2;
            break;
        }
        // The attribute keeps room for 512 characters but starts out empty, so a read that
        // delivers nothing prints nothing instead of a row of blanks.
        piece.Attributes[0].value[0] = '\0';
        const AttrList built = piece;
        err = ULVError{};
        const ULVRC got = m.DataRead(conn, handle, &nav, &piece, &err);
        // The last piece may arrive together with end of stream, so its text is printed as well:
        // "ab" with success and "c" with end of stream give "abc".
        if (got == ULV_SUCCESS || got == ULV_EOS) {
            char* text = nullptr;
            if (ULVAPI_UTILS_AttrListValueGetExact(&piece, "TEXT", &text) == 0 && text != nullptr)
                OS_REPORT_printf(output, "%s", text);
        } else {
            OS_MSG_print("Error: %s.", err.text);
            rc = 2;
        }
        AttrList before = built;
        release_output(conn, &piece, &before);
        // Tested only after the release, so that the final or failed piece is given back too.
        if (got != ULV_SUCCESS) break;
    }
    AG_DSECT_release_attr(&nav);
    OS_REPORT_printf(output, "\n");
    AttrList close{};
    ULVAPI_UTILS_AttrListAppend_Value2Attr(&close, "CLOSE_MODE", "COMMIT");
    err = ULVError{};
    // Also reached after a failed read, so an opened stream gets closed. The operation is
    // optional, and its result does not change rc.
    if (m.DataClose != nullptr) m.DataClose(conn, handle, &close, &err);
    AG_DSECT_release_attr(&close);
    AG_DSECT_release_attr(&in_attrs);
    return rc;
}

// ---------------------------------------------------------------- the programs

int AG_CLI_main(int argc, char** argv) {
    Run r;
    if (!r.load(argc, argv)) return 2;
    char cls[kSize];
    char mode[kSize];
    char ret[kSize] = "N";
    char action[kSize];
    if (!ag_cli_module_name(&r.args, r.module) || !required(&r.args, "ULV_CLASS", cls)) return 2;
    // ACTION_RET is consulted only when ULV_MODE was given. Without a mode the call is a plain
    // action and its output list is printed.
    if (ag_cli_get_param(&r.args, "ULV_MODE", mode, false) == GM_RC_OK) {
        if (ag_cli_get_param(&r.args, "ACTION_RET", ret, false) != GM_RC_OK) std::snprintf(ret, sizeof ret, "N");
    } else {
        std::snprintf(mode, sizeof mode, "ACTION");
    }
    // Not tested here, because DATA mode needs no action; ag_cli_call_action refuses an empty one.
    ag_cli_get_param(&r.args, "ULV_ACTION", action, false);
    r.output = ag_cli_open_output(&r.args);
    if (r.output == nullptr) return 2;
    if (ag_cli_split(&r.args, &r.in, &r.out, false) != GM_RC_OK) {
        OS_MSG_print("Failed to read arguments into list.");
        return 2;
    }
    if (!r.attach()) return 2;
    // For the class GENERAL any mode other than DATA counts as an action. With mode "X", GENERAL
    // runs the action, while class JOB ends at the "Invalid" message below.
    const bool as_action = std::strcmp(mode, "ACTION") == 0 ||
                           (std::strcmp(mode, "DATA") != 0 && std::strcmp(cls, "GENERAL") == 0);
    if (as_action && std::strcmp(mode, "ACTION") == 0 && std::strcmp(ret, "Y") == 0)
        return AG_cli_exec_action_retrieve(r.conn, cls, action, &r.in, r.output);
    if (as_action) {
        const int rc = AG_cli_exec_action(r.conn, cls, action, &r.in, &r.out);
        if (rc == 1) AG_cli_print_attr(r.output, &r.out);
        return rc;
    }
    if (std::strcmp(mode, "DATA") == 0) return AG_cli_retrieve_data(r.conn, cls, &r.in, r.output);
    OS_MSG_print("Invalid %s: '%s'.", "ULV_MODE", mode);
    return 2;
}

int AG_CLI_job_run(int argc, char** argv, int* exit_code) {
    Run r;
    // Changes only when STATISTICS succeeds, so a 0 means something only together with a return
    // value of 1.
    if (exit_code != nullptr) *exit_code = 0;
    if (!r.load(argc, argv)) return 2;
    if (!ag_cli_module_name(&r.args, r.module)) return 2;
    const std::string poll = polling_interval(&r.args);
    r.output = ag_cli_open_output(&r.args);
    if (r.output == nullptr) return 2;
    // What is left are the job's parameters.
    GM_PARAM_list_clear(&r.in);
    if (ULVLIST_copy(&r.args, &r.in) != 1) return 2;
    std::int64_t now = 0;
    GM_TIME_now(&now);
    char orderno[6] = "";
    GM_36_int_to_str(static_cast<int>(now), orderno, 5, 0);
    orderno[5] = '\0';
    char runno[16];
    // The last three digits of the time, padded to four: 1700000042 gives "0042". It serves only
    // when the caller gave no RUNNO.
    std::snprintf(runno, sizeof runno, "%04d", static_cast<int>(now % 1000));
    if (!add_default(&r.in, "TASKTYPE", "B") || !add_default(&r.in, "ORDERNO", orderno) ||
        !add_default(&r.in, "RUNNO", runno))
        return 2;
    if (!output_list(&r.out, {"PROCID", "JOBSTATUS"})) return 2;
    if (AG_DSECT_list2attr(&r.in, &r.attrs) != 1) {
        OS_MSG_print("Failed to read dsect into list.");
        return 2;
    }
    ULVError err{};
    if (AG_ATTACH_attach_connect(r.module, &r.attrs, &r.conn, &err) != AG_ATTACH_SUCCESS || r.conn == nullptr) {
        r.conn = nullptr;
        OS_MSG_print("Attach failed: %s.", err.text);
        return 2;
    }
    int rc = AG_cli_exec_action(r.conn, "JOB", "SUBMIT", &r.in, &r.out);
    if (rc != 1) return rc;   // nothing was submitted: nothing to collect or delete
    const std::string procid = output_value(&r.out, "PROCID");
    if (procid.empty()) {
        OS_MSG_print("Failed to retrieve the %s value.", "PROCID");
        rc = 2;
    } else {
        // From here on TRACK, KILL, STATISTICS, the SYSOUT read and DELETE find the job through
        // this entry of the shared input list.
        GM_PARAM_list_set(&r.in, "PROCID", procid.c_str());
        rc = track(r, poll);
    }
    // Statistics, output and delete follow every submission; the first failure is the result.
    const int stats = job_step(r, "STATISTICS", {"EXITSTATUS", "EXITCODE"});
    if (stats == 1) {
        // A missing EXITSTATUS is only reported; it affects neither the result nor the exit code.
        if (output_value(&r.out, "EXITSTATUS").empty())
            OS_MSG_print("Failed to retrieve the %s value.", "EXITSTATUS");
        const std::string code = output_value(&r.out, "EXITCODE");
        if (code.empty()) OS_MSG_print("Failed to retrieve the %s value.", "EXITCODE");
        // Without an EXITCODE the caller gets 1, so that an unknown outcome does not look like
        // success; "12" gives 12.
        if (exit_code != nullptr) *exit_code = code.empty() ? 1 : std::atoi(code.c_str());
    } else if (rc == 1) {
        rc = stats;
    }
    const int sysout = AG_cli_retrieve_data(r.conn, "SYSOUT", &r.in, r.output);
    // Takes over a failure only if there was none before. Tracking 1 and output 2 give 2 even when
    // DELETE then succeeds.
    if (rc == 1) rc = sysout;
    const int deleted = job_step(r, "DELETE", {});
    if (rc == 1) rc = deleted;
    return rc;
}

// ---------------------------------------------------------------- usage

void AG_CLI_main_help() {
    if (!ag_cli_help_on()) return;
    usage_head();
    usage_tail(false);
}

void AG_CLI_net_main_help() {
    if (!ag_cli_help_on()) return;
    usage_head();
    usage_tail(true);
}

// Has a list of its own because this program takes no class, mode or action: it calls fixed
// actions of the job.
void AG_CLI_job_run_help() {
    if (!ag_cli_help_on()) return;
    usage_head();
    OS_MSG_print("\t[-%-20s \t<Configuration Name>]", "CM_APPL_TYPE");
    OS_MSG_print("\t[-%-20s \t<Input File>]", "INPUT_FILE");
    OS_MSG_print("\t[-%-20s \t<Input from Environment Variables Y|N>]", "INPUT_ENV");
    OS_MSG_print("\t[-%-20s \t<Output Mode> [-%s  <Output Destination>]]", "OUTPUT_MODE", "OUTPUT_DEST");
    OS_MSG_print("\t[-%-20s \t<Polling Interval>]", "POLL_INTERVAL");
    OS_MSG_print("\t[-%-20s \t<Debug Level>]", "DBGLVL");
    OS_MSG_print("\t[-%-20s \t<Back End Specific Parameters>]", "...");
}
