// The order handler: an order from the scheduler server becomes the job's parameter list, is
// checked (sender, double submission, disk space, FIPS mode), submitted through the job's control
// module and answered with a job-started or job-ended message; the job's STATUS file is then
// left for the tracker, or its BACKUP file records the failure that was told to the server.
//
// The sender is checked before anything else of the order takes effect: a refused sender gets
// the job-ended refusal answer and nothing else (no job file read, written or deleted, no daily-log
// line), so it can neither learn an earlier job's status nor have another job's output or files
// cleared. Its in-stream script and CP_DATA were never written (the message layer writes none for
// a request thread of a refused peer).
#include <cstdio>
#include <cstring>
#include <optional>
#include <string>

#include "runtime/agent/cm/ag_attach.h"
#include "runtime/agent/listener/ag_handlers.h"
#include "runtime/agent/util/ag_jobfile.h"
#include "runtime/agent/listener/ag_main.h"
#include "runtime/agent/services/ag_ping.h"
#include "runtime/agent/listener/ag_submit.h"
#include "runtime/agent/util/ag_xalert.h"
#include "runtime/core/gm_log.h"
#include "runtime/core/gm_measure.h"
#include "runtime/core/gm_param.h"
#include "runtime/core/gm_str.h"
#include "runtime/core/gm_time.h"
#include "runtime/core/os_diag.h"
#include "runtime/dsect/ag_dsect.h"
#include "runtime/dsect/ag_dsect_msg.h"
#include "runtime/os/os_file.h"

namespace {

// Helpers trace under this name too, so their lines appear as the handler's whichever step wrote
// them.
constexpr const char* kFn = "AG_SUBMIT_handle_request";
// Result of ag_submit_check_existing_file for an order that was answered from an existing file. It
// differs from 1, which means "go on", and from 2, a failure; record_job turns it into 1, so the
// caller of the handler sees a success.
constexpr int kDoubleSubmission = 49;

// Owns a parameter list and clears it on leaving the scope, so early returns need no cleanup.
// Copying is forbidden because two destructors would clear the same entries. A missing key reads
// as an empty string from get(); where the difference matters, has() has to be asked. get()
// returns its own copy, which stays valid when the list changes later.
struct ParamList {
    ULVLIST_handle_typ list{};
    ParamList() { ULVLIST_init(&list); }
    ~ParamList() { GM_PARAM_list_clear(&list); }
    ParamList(const ParamList&) = delete;
    ParamList& operator=(const ParamList&) = delete;
    std::string get(const char* key) {
        char* v = nullptr;
        return GM_PARAM_list_get_ptr(&list, key, &v) == 1 && v != nullptr ? std::string(v) : std::string();
    }
    bool has(const char* key) {
        char* v = nullptr;
        return GM_PARAM_list_get_ptr(&list, key, &v) == 1;
    }
    void set(const char* key, const char* value) { GM_PARAM_list_set(&list, key, value); }
};

// A key that is not set and one set to an empty value both come back as "", so the callers choose
// the default.
std::string config(const char* key) {
    char value[GM_PARAM_GET_SIZE] = "";
    return GM_PARAM_get("CONFIG", key, value) == 1 ? std::string(value) : std::string();
}

std::string now_stamp() {
    char stamp[32] = "";
    GM_TIME_fmt_now(GM_TIME_FMT_YYYYMMDDHHMMSS, stamp);
    return stamp;
}

// The format takes one or two "%s". With one, the empty default for b is simply not used. Text
// longer than err->text is cut.
void set_error(ULVError* err, int code, const char* fmt, const char* a, const char* b = "") {
    err->code = code;
    std::snprintf(err->text, sizeof err->text, fmt, a, b);
}

// The header and the order's variables in the job list's order.
int build_job_list(DSECT_HEADER* h, DSECT* record, ULVLIST_handle_typ* list) {
    // The list made here serves twice: it is written to the job's files and packed as the answer
    // to the server. Entries are appended one by one, so the sequence of these calls is the
    // sequence of the list.
    GM_PARAM_list_append(list, "STATUS_FILE_VERSION", "01");
    GM_PARAM_list_append(list, DSECT_HEADER_KEY_VERSION, h->version);
    GM_PARAM_list_append(list, DSECT_HEADER_KEY_APPID, h->appid);
    GM_PARAM_list_append(list, DSECT_HEADER_KEY_SIID, h->siid);
    // SID, MID and LAST are those of a message from the agent, not those the order came with,
    // because the list goes out as the answer.
    GM_PARAM_list_append(list, DSECT_HEADER_KEY_SID, "X ");
    GM_PARAM_list_append(list, DSECT_HEADER_KEY_MID, "R");
    GM_PARAM_list_append(list, DSECT_HEADER_KEY_LAST, AG_DSECT_fix_last(h->version, "T"));
    GM_PARAM_list_append(list, DSECT_HEADER_KEY_AGENT_NAME, h->agent_name);
    GM_PARAM_list_append(list, DSECT_HEADER_KEY_QRNS_HOSTNAME, h->qrnhost);
    GM_PARAM_list_append(list, DSECT_HEADER_KEY_TASK_CLASS, h->task_class);
    GM_PARAM_list_append(list, DSECT_HEADER_KEY_APPL_TYPE, h->appl_type);
    GM_PARAM_list_append(list, DSECT_HEADER_KEY_APPL_VERSION, h->appl_version);
    // The sequence number goes in just for the protocol versions for which AG_DSECT_fix_seq
    // returns 1.
    if (AG_DSECT_fix_seq(h->version) == 1) {
        char seq[16];
        std::snprintf(seq, sizeof seq, "%d", h->seq);
        GM_PARAM_list_append(list, DSECT_HEADER_KEY_SEQ, seq);
    }
    return AG_DSECT_dsect2list(record, list);
}

// Packs the list as a job message and sends it without waiting for a confirmation.
int send_on(OS_COMM_SESSION* session, ULVLIST_handle_typ* list, UnavError* unav) {
    // A failed pack returns its own code before there is a message to delete; once packed, the
    // message is deleted whether or not the send succeeded.
    DSECT_MSG msg{};
    int rc = AG_DSECT_pack_dsect(list, &msg, 0, unav);
    if (rc != 1) return rc;
    rc = AG_DSECT_send_message(session, &msg, 0);
    AG_DSECT_message_delete(&msg);
    return rc;
}

// Whether a key of the list begins with prefix.
bool has_key_prefix(const ULVLIST_handle_typ* list, const char* prefix) {
    const std::size_t n = std::strlen(prefix);
    for (const ULVLIST_node* node = list->head; node != nullptr; node = node->next) {
        if (std::strncmp(GM_PARAM_entry_key(node->data), prefix, n) == 0) return true;
    }
    return false;
}

// Splits at commas, semicolons and spaces and skips the empty items between them. For "OS;
// FILE_TRANS" the items are "OS" (0 to 2), an empty one at 3, then "FILE_TRANS" from 4 to the end
// at 14; start becomes 15 and the loop stops. An empty list matches nothing.
bool in_list_nocase(const std::string& list, const char* entry) {
    std::size_t start = 0;
    while (start <= list.size()) {
        std::size_t end = list.find_first_of(",; ", start);
        if (end == std::string::npos) end = list.size();
        const std::string item = list.substr(start, end - start);
        if (!item.empty() && strcasecmp(item.c_str(), entry) == 0) return true;
        start = end + 1;
    }
    return false;
}

// Saves text framed as the job's file in folder (ONSTMT or CAPDEF), named as its status file;
// 1 or 2.
int save_job_text(const std::string& orderno, int run, const char* folder, const char* text) {
    // The file name is the one built for the job's status file, so whoever knows the order number
    // and run can find the text; the folder alone tells the two kinds apart.
    char name[OS_FILE_PATH_SIZE] = "";
    char full[OS_FILE_PATH_SIZE] = "";
    char file[OS_FILE_PATH_SIZE] = "";
    char path[OS_FILE_PATH_SIZE] = "";
    std::snprintf(name, sizeof name, "%s", orderno.c_str());
    if (OS_FILE_build_filetype(name, run, full, file, OS_FILE_TYPE_STATUS) != 1) return 2;
    const int n = std::snprintf(path, sizeof path, "%s\\%s", folder, file);
    // snprintf returns the length the whole path would need. A path that was cut would name
    // another file, so it is refused.
    if (n < 0 || static_cast<std::size_t>(n) >= sizeof path) return 2;
    std::string copy(text);
    // The message only borrows the string's buffer, so it must not be given to
    // AG_DSECT_message_delete, and copy has to live until the write is done.
    DSECT_MSG msg{copy.data(), static_cast<int>(copy.size())};
    return AG_DSECT_file_write(path, &msg) == 1 ? 1 : 2;
}

// The result is passed on by ag_submit_check_existing_file: 1 lets the new submission go on, 2
// ends it, since a file left in place would be taken for this job's.
int delete_old_file(const char* path, const char* what) {
    const int rc = OS_FILE_delete(path) == 1 ? 1 : 2;
    OS_DIAG_trace("%s: %s '%s' %s.", kFn, what, path, rc == 1 ? "deleted successfuly" : "could not be deleted");
    return rc;
}

// Clears the old job's output through its module's SYSOUT "CLEAR".
void clear_old_output(ParamList& old) {
    // Clearing is done as far as possible: a failure at any step is traced and not reported, and
    // the caller goes on to delete the old file.
    const std::string appl = old.get(DSECT_HEADER_KEY_APPL_TYPE);
    if (appl.empty()) {
        OS_DIAG_trace("%s: Missing attribute '%s' in old dsect", kFn, DSECT_HEADER_KEY_APPL_TYPE);
        return;
    }
    AttrList attrs{};
    if (AG_DSECT_list2attr(&old.list, &attrs) != 1) {
        OS_DIAG_trace("%s: failed to create attribute list.", kFn);
        return;
    }
    ULVError err{};
    BeConnection* conn = nullptr;
    if (AG_ATTACH_attach_connect(appl.c_str(), &attrs, &conn, &err) != AG_ATTACH_SUCCESS) {
        OS_DIAG_trace("%s: failed to connect to Back end.", kFn);
    } else {
        ObjectMethods sysout{};
        // Resolving is nested inside the successful connect, so the connection is closed after a
        // failed resolve as well as after the action, and not touched when there was none.
        if (AG_ATTACH_resolve(conn->Handle, "SYSOUT", &sysout, &err) != AG_ATTACH_SUCCESS) {
            OS_DIAG_trace("%s: failed to resolve Back end sysout function.", kFn);
        } else {
            OS_DIAG_TRACE(2, "==============");
            OS_DIAG_TRACE(2, "call to ULVAPI");
            OS_DIAG_TRACE(2, "==============");
            OS_DIAG_TRACE(2, "ObjectType = SYSOUT");
            OS_DIAG_TRACE(2, "Action = %s", "CLEAR");
            AttrList out{};
            if (sysout.Action(conn, "CLEAR", &attrs, &out, &err) != 0) {
                OS_DIAG_trace("%s: Back end failed to remove sysout file.", kFn);
            }
        }
        AG_ATTACH_detach_disconnect(conn, &err);
    }
    // Reached on each path after the attribute list was created, including a failed connect.
    AG_DSECT_release_attr(&attrs);
}

// Gives the whole minutes since the file was last modified: 119 seconds count as 1. A modification
// time in the future counts as age 0, and one that cannot be converted gives the result 2.
int minutes_old(const char* path, int* minutes) {
    std::uint32_t size = 0;
    int spare = 0;
    char cdate[OS_FILE_CDATE_SIZE] = "";
    char mdate[OS_FILE_MDATE_SIZE] = "";
    if (OS_FILE_stat(path, &size, &spare, cdate, mdate) != 1) return 2;
    // Cuts the date after its fourteen digits, YYYYMMDDHHMMSS, so that nothing behind them reaches
    // the conversion.
    mdate[14] = '\0';
    std::int64_t then = 0;
    std::int64_t now = 0;
    GM_TIME_timestamp_to_time(mdate, &then);
    GM_TIME_now(&now);
    if (then <= 0) return 2;
    *minutes = static_cast<int>((now > then ? now - then : 0) / 60);
    return 1;
}

}  // namespace

// Returns 1 when the old file belongs to the same job as the new order and 2 otherwise. Five
// attributes must be equal and the file must be recent enough; the file's age is read after the
// attributes have matched.
int ag_submit_match_jobs(ULVLIST_handle_typ* new_job, ULVLIST_handle_typ* old_job, const char* path) {
    OS_DIAG_TRACE(3, "%s: Starting for file '%s'", "ag_submit_match_jobs", path);
    const char* const keys[] = {"JOBNAME", "TASKTYPE", "CMDLINE", "MEMNAME", "MEMLIB"};
    for (const char* key : keys) {
        char* a = nullptr;
        char* b = nullptr;
        GM_PARAM_list_get_ptr(new_job, key, &a);
        GM_PARAM_list_get_ptr(old_job, key, &b);
        // A key missing from one list equals an empty value in the other, so such a pair is no
        // mismatch.
        if (std::strcmp(a != nullptr ? a : "", b != nullptr ? b : "") != 0) {
            OS_DIAG_trace("%s: %s mismatch. not the same job", "ag_submit_match_jobs", key);
            return 2;
        }
    }
    OS_DIAG_TRACE(3, "%s: all job attributes match. compare times", "ag_submit_match_jobs");
    int age = 0;
    // A file whose age cannot be read counts as another job's, even though the attributes match.
    if (minutes_old(path, &age) != 1) {
        OS_DIAG_trace("%s: failed to read file attributes for file %s", "ag_submit_match_jobs", path);
        return 2;
    }
    int limit = 0;
    char value[GM_PARAM_GET_SIZE] = "";
    if (GM_PARAM_get("CONFIG", "JOB_CLEANUP_AGE", value) == 1) limit = std::atoi(value);
    // A missing setting, a text that is not a number and a plain 0 all give 0 here, so each of
    // them leads to the default of 60 minutes.
    if (limit == 0) {
        limit = 60;
        OS_DIAG_trace("%s: Could not get parameter %s using default value %d", "ag_submit_match_jobs",
                      "JOB_CLEANUP_AGE", limit);
    }
    // The limit itself still counts as recent: with 60, a file aged 60 minutes is the same job and
    // one aged 61 is not. As minutes are rounded down, that reaches up to 60 minutes and 59
    // seconds.
    if (limit >= age) {
        OS_DIAG_trace("%s: all job attributes match. same job", "ag_submit_match_jobs");
        return 1;
    }
    OS_DIAG_trace("%s: file '%s' is older than %d minutes", "ag_submit_match_jobs", path, limit);
    return 2;
}

// Returns 1 when the submission may go on, either because no file exists or because the old one
// was removed. kDoubleSubmission means that the order was answered here and must not be submitted;
// other values are failures. May change new_job and deletes files, so it has to run after the
// sender check.
int ag_submit_check_existing_file(ULVLIST_handle_typ* new_job, OS_COMM_SESSION* session, const char* status_path,
                                  const char* backup_path, ULVError* err) {
    (void)err;
    // The STATUS file is looked for first, so when both files exist the BACKUP file is ignored.
    auto find = [&]() -> const char* {
        if (OS_FILE_check_existence(status_path, 0) == 1) return status_path;
        if (OS_FILE_check_existence(backup_path, 0) == 1) return backup_path;
        return nullptr;
    };
    const char* path = find();
    if (path == nullptr) {
        OS_DIAG_TRACE(3, "%s: no file exists for the job. continue submission.", kFn);
        return 1;
    }
    OS_DIAG_trace("%s: found existing file for this job '%s'", kFn, path);
    // The files are looked up again after a pause, because a file seen a moment ago may be gone by
    // now, or the job may have moved from its BACKUP to its STATUS file. The second lookup
    // decides.
    OS_TIME_sleep(1);
    path = find();
    if (path == nullptr) {
        OS_DIAG_TRACE(3, "%s: no file exists for the job. continue submission.", kFn);
        return 1;
    }
    OS_DIAG_trace("%s: found file:'%s' after Sleep", kFn, path);
    ParamList old;
    // With an unreadable file it is unknown whether the job already ran. The order is therefore
    // not submitted; the server is answered from the new order's list with status G.
    if (GM_PARAM_load_file(&old.list, path) != 1) {
        OS_DIAG_trace("%s: failed to load old file '%s'.", kFn, path);
        GM_PARAM_list_set(new_job, "JOBSTATUS", "G");
        GM_PARAM_list_set(new_job, "PROCID", "99999");
        send_on(session, new_job, nullptr);
        return kDoubleSubmission;
    }
    const int type = AG_DSECT_get_dsect_type(&old.list);
    const int lines = ULVLIST_count(&old.list);
    // These are the two types this handler writes into job files: 11 for a job being submitted or
    // tracked, 7 for one that ended in failure. A file of another type, or without lines, is
    // deleted, and the submission goes on if that worked.
    if (lines <= 0 || (type != 7 && type != 11)) {
        OS_DIAG_trace("%s: corrupted dsect file, %d lines read,", kFn, lines);
        return delete_old_file(path, "corrupted dsect file");
    }
    if (ag_submit_match_jobs(new_job, &old.list, path) == 1) {
        OS_DIAG_trace("%s: job attributes match. assuming double job submission", kFn);
        // A BACKUP file is written before the module returns a PROCID, so an old list taken from
        // it may have none; the answer gets a placeholder instead.
        if (!old.has("PROCID")) old.set("PROCID", "99999");
        if (!old.has("START_TIME")) old.set("START_TIME", now_stamp().c_str());
        char* new_siid = nullptr;
        GM_PARAM_list_get_ptr(new_job, DSECT_HEADER_KEY_SIID, &new_siid);
        const std::string old_siid = old.get(DSECT_HEADER_KEY_SIID);
        const std::string siid = new_siid != nullptr ? new_siid : "";
        // The server waits for an answer under the SIID of its new order. The old list takes over
        // that SIID for the answer, while the file on disk keeps the old one; the log line records
        // both.
        if (old_siid != siid) {
            char* v = nullptr;
            auto val = [&](const char* k) {
                // Reset on each call, as the lambda shares one pointer and a missing key must give
                // an empty string and not the previous value.
                v = nullptr;
                GM_PARAM_list_get_ptr(new_job, k, &v);
                return std::string(v != nullptr ? v : "");
            };
            GM_LOG_write_msg("0059", val("JOBNAME"), val("ORDERNO"), val("RUNNO"), old_siid, siid);
            OS_DIAG_trace("%s: Double job submission with different SIID. Old: '%s', New: '%s'", kFn,
                          old_siid.c_str(), siid.c_str());
            old.set(DSECT_HEADER_KEY_SIID, siid.c_str());
        }
        // The old job's list is the answer, so the server learns how that job stands. If the send
        // fails, its code goes back in place of kDoubleSubmission.
        const int rc = send_on(session, &old.list, nullptr);
        return rc == 1 ? kDoubleSubmission : rc;
    }
    OS_DIAG_trace("%s: job attributes don't match. assuming different job", kFn);
    // Works from the loaded list, which names the module that produced the output. Its outcome
    // does not matter here; deleting the file decides the result.
    clear_old_output(old);
    return delete_old_file(path, "old dsect file");
}

namespace {

// What one order carries from one step of its submission to the next.
struct SubmitOrder {
    // The pointers are borrowed from the handler's caller and must stay valid for the whole call,
    // while the job list is owned here and cleared with the order.
    SubmitOrder(DSECT_HEADER* h, DSECT* r, OS_COMM_SESSION* s, ULVError* e, int refused)
        : header(h), record(r), session(s), err(e), ip_refused(refused) {}

    DSECT_HEADER* header;
    DSECT* record;
    OS_COMM_SESSION* session;
    ULVError* err;
    int ip_refused;
    ParamList job;
    // Taken from the order by read_order and left alone afterwards. The module may put another
    // OWNER into the job list, but log lines and file names keep using these values.
    std::string jobname, owner, orderno, runno;
    bool failed = false;        // the answer tells a failed submission
    bool refused = false;       // the sender is refused: nothing of the order takes effect
    bool unavailable = false;   // the module was unavailable
    bool no_file = false;       // no job file is written for this order
    char status_path[OS_FILE_PATH_SIZE] = "";
    char backup_path[OS_FILE_PATH_SIZE] = "";
    int run = 0;
    std::string appl_desc;
    std::string host_desc;
    // Set for protocols S and W; it chooses the context that send_answer reports when the module
    // is unavailable.
    bool remote = false;
    // Has no destructor of its own: the handler releases it after the submission, and module_of
    // when it replaces the list.
    AttrList attrs{};
};

void read_order(SubmitOrder& o);
void describe_job(SubmitOrder& o);
void check_sender(SubmitOrder& o);
std::optional<int> record_job(SubmitOrder& o);
void check_fips(SubmitOrder& o);
void submit_through_module(SubmitOrder& o);
int send_answer(SubmitOrder& o);
int keep_job_file(SubmitOrder& o, int sent);

}  // namespace

// Runs the order through its steps. A step that fails sets o.failed and an error text instead of
// returning, so the later steps are skipped and control still reaches send_answer, which tells the
// server. The result is 1 when the answer was sent and the job's file, if one is due, was written.
int AG_SUBMIT_handle_request(DSECT_HEADER* header, DSECT* record, OS_COMM_SESSION* session, ULVError* err,
                             int ip_refused) {
    ULVError local{};
    // The steps write their error without checking the pointer, so a caller that passes none gets
    // a local one.
    if (err == nullptr) err = &local;
    // Without a header or a session there is nobody to answer, so this is one of the exits that
    // sends nothing.
    if (header == nullptr || record == nullptr || session == nullptr) {
        set_error(err, 1, "Corrupted job submission message. %s", "no order to submit");
        return 2;
    }
    SubmitOrder o(header, record, session, err, ip_refused);
    read_order(o);
    // Runs even when read_order has failed, so a refused sender gets the refusal and not the
    // complaint about its order. It has to stay ahead of describe_job, which writes to the daily
    // log, and of record_job, which reads and deletes files.
    check_sender(o);
    if (!o.failed) describe_job(o);
    if (!o.failed) {
        // A value means the call is over: either the order was answered from an old file or
        // handling that file failed. The attribute list is not built yet at this point, so nothing
        // has to be released.
        if (std::optional<int> done = record_job(o)) return *done;
    }
    if (!o.failed) check_fips(o);
    // Built after check_fips on purpose: that step puts JOBSTATUS and the request type SUBMIT into
    // the list the module is given.
    if (!o.failed && AG_DSECT_list2attr(&o.job.list, &o.attrs) != 1) {
        set_error(err, 1, "Failed to read dsect into list. %s", OS_DIAG_dump_banner());
        o.failed = true;
    }
    if (!o.failed) submit_through_module(o);
    AG_DSECT_release_attr(&o.attrs);
    // The answer goes out before the job's file is written, since the outcome of the send decides
    // which file it becomes.
    const int sent = send_answer(o);
    return keep_job_file(o, sent);
}

namespace {

// The job's parameter list from the order, its keys, and the paths of its files; an order
// without them is answered as failed, without a job file.
void read_order(SubmitOrder& o) {
    // The list is built before the checks, so that even an order without usable keys has the
    // header fields its failure answer needs.
    build_job_list(o.header, o.record, &o.job.list);
    ParamList& job = o.job;
    o.jobname = job.get("JOBNAME");
    o.owner = job.get("OWNER");
    o.orderno = job.get("ORDERNO");
    o.runno = job.get("RUNNO");
    // The checks stop at the first failure. Passing them guarantees to later steps that both paths
    // are built and that the run number has been parsed into o.run.
    if (!job.has("ORDERNO") || !job.has("RUNNO") ||
        AG_JOBFILE_build_path(o.orderno.c_str(), o.runno.c_str(), AG_JOBFILE_STATUS, o.status_path,
                              sizeof o.status_path) != 1 ||
        AG_JOBFILE_build_path(o.orderno.c_str(), o.runno.c_str(), AG_JOBFILE_BACKUP, o.backup_path,
                              sizeof o.backup_path) != 1 ||
        AG_JOBFILE_parse_runno(o.runno.c_str(), &o.run) != 1) {
        const char* dump = OS_DIAG_dump_banner();
        set_error(o.err, 1, "Corrupted job submission message. %s", dump);
        OS_DIAG_trace("%s - Error: %s", kFn, o.err->text);
        o.failed = true;
        o.no_file = true;
        // describe_job is skipped for this order, so the start time is set here; send_answer
        // copies it into END_TIME.
        job.set("START_TIME", now_stamp().c_str());
        job.set("DSECT_TYPE", "11");
    }
    o.host_desc = o.header->agent_name;
}

// The application and host the job runs on, into the daily log, and the job's start.
void describe_job(SubmitOrder& o) {
    ParamList& job = o.job;
    OS_DIAG_TRACE(3, "ECF file:'%s'", o.status_path);
    const std::string protocol = job.get("CONNECTION_PROTOCOL");
    // An application type named by the order itself comes before the one derived from the
    // protocol.
    if (job.has("DSECT_UDA_APPL_TYPE")) {
        o.appl_desc = job.get("DSECT_UDA_APPL_TYPE");
    } else if (protocol == "U") {
        o.appl_desc = o.header->appl_type;
    } else if (protocol == "S") {
        o.appl_desc = "ZIZ-SSH";
    } else if (protocol == "W") {
        o.appl_desc = "ZIZ-WMI";
    } else {
        o.appl_desc = "unknown";
    }
    if (protocol == "S" || protocol == "W") {
        o.remote = true;
        // An agent "a" with the target "b" is logged as "a, REMOTE HOST b"; for other protocols
        // the agent's name from read_order stays.
        o.host_desc = std::string(o.header->agent_name) + ", REMOTE HOST " + job.get("TARGET_MACHINE");
    }
    if (protocol == "U") {
        const std::string key = job.get("PASS_KEY_FLAG");
        // This is just traced: the job is not failed and goes on to submission.
        if (key == "K" || key == "L") {
            OS_DIAG_trace("%s: Job owner '%s' is defined with SSH key authentication which is not available for "
                          "local jobs",
                          kFn, o.owner.c_str());
        }
    }
    GM_LOG_write_msg("0034", o.jobname, o.orderno, o.runno, o.owner, o.appl_desc, o.host_desc);
    // Set before record_job, so the BACKUP file holds them. JOBSTATUS is 2 in that first file,
    // becomes 3 in check_fips and 4 once the module has accepted the job.
    job.set("START_TIME", now_stamp().c_str());
    job.set("DSECT_TYPE", "11");
    job.set("JOBSTATUS", "2");
}

// The sender first: a refused sender is answered with the refusal, whatever its order holds,
// and touches nothing.
void check_sender(SubmitOrder& o) {
    int sender = o.ip_refused != 0 ? AG_main_set_security_error(o.session, o.err)
                                   : AG_MAIN_validate_qrnshost(o.header->qrnhost, o.err);
    if (o.ip_refused != 0) OS_DIAG_trace("%s: Processing security error.", kFn);
    if (sender != 1) {
        OS_DIAG_trace("%s: submit request failed. %s", kFn, o.err->text);
        // The three flags act in different places: failed skips the remaining steps and selects
        // the job-ended answer, refused keeps keep_job_file from deleting the CP_DATA file, and
        // no_file keeps it from writing a job file.
        o.failed = true;
        o.refused = true;
        o.no_file = true;
        o.job.set("START_TIME", now_stamp().c_str());
        o.job.set("DSECT_TYPE", "11");
    }
}

// A job submitted before is answered as it stands (the call ends with the result); a new one is
// recorded in its BACKUP file, with the disk's free space checked.
std::optional<int> record_job(SubmitOrder& o) {
    ULVError* err = o.err;
    // Must come before the BACKUP file is written below, otherwise the order would find its own
    // file and be taken for a double submission.
    const int check = ag_submit_check_existing_file(&o.job.list, o.session, o.status_path, o.backup_path, err);
    if (check != 1) {
        // This order will not be submitted, so its CP_DATA file has no further use.
        AG_SUBMIT_delete_cpdata_file(o.orderno.c_str(), o.runno.c_str());
        return check == kDoubleSubmission ? 1 : check;
    }
    int disk = 1;
    if (AG_JOBFILE_write_backup(&o.job.list, o.orderno.c_str(), o.runno.c_str()) != 1) {
        disk = 2;
        const char* dump = OS_DIAG_dump_banner();
        // Checking is the default: a missing or empty setting counts as Y, and another value skips
        // the check.
        set_error(err, 1, "Failed to save job information to file. %s", dump);
    } else if (config("CHECK_DISK_SPACE_IND").empty() || config("CHECK_DISK_SPACE_IND") == "Y") {
        // The check names the BACKUP file's path, so it concerns the disk that holds the job
        // files. Low space sends an alert and the job goes on, with disk put back to 1; a result
        // other than low or 1 fails the order.
        disk = OS_FILE_checkDiskFreeSpace(o.backup_path);
        if (disk == OS_FILE_RC_SPACE_LOW) {
            char text[256];
            std::snprintf(text, sizeof text,
                          "Disk space is below the recommended amount. Clean up some disk space or lower the "
                          "threshold %s",
                          "MIN_FREE_SPACE_WARN");
            AG_ALERT_send_xalert_to_server("Low_disk_space_when_submit_job", "", 301, "W", text, 1);
            disk = 1;
        } else if (disk != 1) {
            set_error(err, 1, "Failed to save job information to file. %s",
                      "Disk space is critically low. Diagnostics are disabled. Clean up some disk space.");
        }
    } else {
        OS_DIAG_TRACE(3, "%s: Skipping check disk free space check..", kFn);
    }
    if (disk != 1) {
        OS_DIAG_trace("%s - Error: %s", kFn, err->text);
        o.failed = true;
        // The file could not be saved or space is critically low, so the failure is told to the
        // server without trying to write another file.
        o.no_file = true;
    }
    return std::nullopt;
}

// The job goes to submission; in FIPS mode only a control module on the FIPS list takes it.
void check_fips(SubmitOrder& o) {
    // Set outside the FIPS test because the module needs both values whether or not the mode is
    // on.
    o.job.set("JOBSTATUS", "3");
    o.job.set("REQTYPE", "SUBMIT");
    if (AG_PING_is_FIPS_on(0) != 1) return;
    std::string fips = config("CM_LIST_FIPS_ENABLED");
    if (fips.empty()) OS_DIAG_trace("%s: key %s not found. Value set to '%s'", kFn, "CM_LIST_FIPS_ENABLED", "");
    // With an empty list no module matches, so in FIPS mode a missing setting refuses every order.
    // Case does not matter: "os" in the list admits "OS".
    if (!in_list_nocase(fips, o.header->appl_type)) {
        OS_DIAG_trace("%s: CM %s not found in FIPS enabled list %s", kFn, o.header->appl_type, fips.c_str());
        set_error(o.err, 1, "CM %s is not FIPS enabled. %s", o.appl_desc.c_str(), OS_DIAG_dump_banner());
        OS_DIAG_trace("%s: submit request failed. %s", kFn, o.err->text);
        o.failed = true;
    }
}

std::string module_of(SubmitOrder& o);
void save_job_texts(SubmitOrder& o);
void call_submit(SubmitOrder& o, BeConnection* conn, ObjectMethods& job_methods);

// The job submitted through its control module's JOB object.
void submit_through_module(SubmitOrder& o) {
    // Has to run before the connect, because it may replace o.attrs with a list made for another
    // module.
    const std::string module = module_of(o);
    BeConnection* conn = nullptr;
    const int arc = AG_ATTACH_attach_connect(module.c_str(), &o.attrs, &conn, o.err);
    OS_DIAG_TRACE(2, "%s: AG_ATTACH_attach_connect returned rc=%d", kFn, arc);
    if (arc != AG_ATTACH_SUCCESS) {
        OS_DIAG_trace("Error at AG_ATTACH_attach_connect (), Job failed to submit. Error: %s", o.err->text);
        GM_LOG_write_msg("0032", o.jobname, o.orderno, o.runno, o.err->text);
        // Exactly one flag is set. An unavailable module leads to the status G answer and the
        // removal of the BACKUP file, a failure to the job-ended answer.
        if (arc == AG_ATTACH_UNAVAILABLE) o.unavailable = true; else o.failed = true;
        return;
    }
    ObjectMethods job_methods{};
    if (AG_ATTACH_resolve(conn->Handle, "JOB", &job_methods, o.err) != AG_ATTACH_SUCCESS) {
        o.failed = true;
    } else {
        // Saved before the SUBMIT action, so the texts are in place by the time the job can run.
        // Failures in saving them are traced and do not stop the submission.
        save_job_texts(o);
        call_submit(o, conn, job_methods);
    }
    // Disconnecting gets an error of its own, so that a problem there cannot overwrite the text in
    // o.err that send_answer sends.
    ULVError derr{};
    AG_ATTACH_detach_disconnect(conn, &derr);
}

// The control module of the job: a file transfer may run in the module CM_APPL_TYPE names, which
// is then told so (the flag goes to the module only, not into the job's files).
std::string module_of(SubmitOrder& o) {
    std::string module = o.header->appl_type;
    const std::string cm_appl = config("CM_APPL_TYPE");
    if (!cm_appl.empty() && std::strcmp(o.header->appl_type, "FILE_TRANS") == 0) {
        char value[GM_PARAM_GET_SIZE] = "";
        // The value of CM_APPL_TYPE is used twice: as the parameter group searched for the switch
        // and, when that is Y or y, as the name of the module to run.
        if (GM_PARAM_get(cm_appl.c_str(), "AG_RUN_AFT_IN_AM_PROC", value) == 1 &&
            (std::strcmp(value, "Y") == 0 || std::strcmp(value, "y") == 0)) {
            ParamList with_flag;
            GM_PARAM_list_merge_append(&with_flag.list, &o.job.list, 1);
            GM_PARAM_list_append(&with_flag.list, "IS_FILE_TRANS", "Y");
            // The attributes made from the plain job list are released before the flagged ones
            // take their place, as the handler releases o.attrs just once.
            AG_DSECT_release_attr(&o.attrs);
            AG_DSECT_list2attr(&with_flag.list, &o.attrs);
            module = cm_appl;
        }
    }
    return module;
}

// The order's ON statements and capture definitions, saved for the tracker.
void save_job_texts(SubmitOrder& o) {
    char* on_count = nullptr;
    char* on_buffer = nullptr;
    // Both keys are needed: a count that is missing, zero or not a number skips the text even if a
    // buffer is present.
    if (DSECT_ONE_get_key_value(o.record, "DSECT_ON_COUNT", &on_count) == 1 && on_count != nullptr &&
        std::atoi(on_count) >= 1 && DSECT_ONE_get_key_value(o.record, "DSECT_ON_BUFFER", &on_buffer) == 1 &&
        on_buffer != nullptr) {
        if (save_job_text(o.orderno, o.run, "ONSTMT", on_buffer) != 1) OS_DIAG_trace("Save ONSTMT failed");
    }
    char* cap_count = nullptr;
    char* cap_buffer = nullptr;
    if (DSECT_ONE_get_key_value(o.record, "DSECT_CAPTURE_DEF_COUNT", &cap_count) == 1 && cap_count != nullptr &&
        std::atoi(cap_count) >= 1 && DSECT_ONE_get_key_value(o.record, "DSECT_CAPTURE_DEF_BUFF", &cap_buffer) == 1 &&
        cap_buffer != nullptr) {
        if (save_job_text(o.orderno, o.run, "CAPDEF", cap_buffer) != 1) OS_DIAG_trace("Save CAPTUREDEF failed");
    }
}

// The module's SUBMIT action; a job submitted takes the module's PROCID, START_TIME and OWNER
// and goes on to tracking.
void call_submit(SubmitOrder& o, BeConnection* conn, ObjectMethods& job_methods) {
    ParamList& job = o.job;
    char procid[2048] = "";
    char start[18] = "";
    char own[2048] = "";
    char n1[] = "PROCID";
    char n2[] = "START_TIME";
    char n3[] = "OWNER";
    // The module fills these local buffers through the attribute array. START_TIME has 18 bytes,
    // enough for a fourteen-digit stamp and its terminator.
    Attr items[3] = {{n1, procid, sizeof procid}, {n2, start, sizeof start}, {n3, own, sizeof own}};
    AttrList out{3, items, 0};
    OS_DIAG_TRACE(2, "==============");
    OS_DIAG_TRACE(2, "call to ULVAPI");
    OS_DIAG_TRACE(2, "==============");
    OS_DIAG_TRACE(2, "ObjectType = JOB");
    OS_DIAG_TRACE(2, "Action = %s", "SUBMIT");
    OS_DIAG_TRACE(2, ">>>>> In Attrs:");
    GM_MEASURE_function_calls(0, 1, "ULVAPI_JOB_ACTION", "SUBMIT");
    int urc = job_methods.Action(conn, "SUBMIT", &o.attrs, &out, o.err);
    GM_MEASURE_function_calls(1, 1, "ULVAPI_JOB_ACTION", "SUBMIT");
    // Servers below protocol 09 get an ordinary failure instead of "unavailable". Versions are
    // compared as text: "08" sorts before "09" and is lowered to 1, while "10" sorts after it and
    // keeps 6.
    if (urc == 6 && std::strcmp(o.header->version, "09") < 0) {
        OS_DIAG_trace("%s: Got ulv_rc=ULV_UNAVAILABLE but resetting to ULV_FAIL due to low protocol", kFn);
        urc = 1;
    }
    // Returns before the output attributes are read, so the job list takes nothing from the
    // module; send_answer sets the PROCID.
    if (urc == 6) {
        o.unavailable = true;
        return;
    }
    if (urc != 0) {
        OS_DIAG_trace("Job failed to submit. Error: %s", o.err->text);
        GM_LOG_write_msg("0032", o.jobname, o.orderno, o.runno, o.err->text);
        o.failed = true;
        return;
    }
    OS_DIAG_TRACE(2, "<<<<< Out Attrs:");
    AG_DSECT_attr2list(&out, &job.list, 1);
    // The module may have replaced the array with one it allocated. That one is released by the
    // module's own method if there is one, otherwise by the agent, and after attr2list has read
    // it. The local array lives on the stack and must not be released.
    if (out.Attributes != items) {
        BeMethods* m = conn->Handle != nullptr ? conn->Handle->Methods : nullptr;
        if (m != nullptr && m->ReleaseAttr != nullptr) {
            OS_DIAG_TRACE(3, "%s - Release OutAttrList in CM's heap", kFn);
            m->ReleaseAttr(&out);
        } else {
            OS_DIAG_TRACE(3, "%s - Release OutAttrList in Agent's heap", kFn);
            AG_DSECT_release_attr(&out);
        }
    }
    GM_LOG_write_msg("0001", o.jobname, o.orderno, o.runno, job.get("PROCID"), o.owner, o.appl_desc);
    OS_DIAG_TRACE(1, "%s: job %s orderno  %s runno %s submitted", kFn, o.jobname.c_str(), o.orderno.c_str(),
                  o.runno.c_str());
    // From here the list describes a running job; it becomes both the job-started answer and the
    // STATUS file.
    job.set("JOBSTATUS", "4");
    job.set("REQTYPE", "TRACK");
    char version[GM_PARAM_GET_SIZE] = "";
    GM_PARAM_get_agent_version(version, sizeof version);
    job.set("AGENT_VERSION", version);
}

// The answer to the server: job started, module unavailable, or job ended with the failure;
// AG_DSECT_send_message's result.
int send_answer(SubmitOrder& o) {
    ParamList& job = o.job;
    ULVError* err = o.err;
    UnavError unav{};
    UnavError* unav_ptr = nullptr;
    // An order can end as unavailable, failed or neither; in the last case the list goes out as it
    // is, as the job-started message.
    if (o.unavailable) {
        OS_DIAG_trace("%s: rc=CM_UNAVAILABLE. Error: '%s'", kFn, err->text);
        job.set("JOBSTATUS", "G");
        job.set("PROCID", "99999");
        // The job did not run, so its BACKUP file must go: a later order for the same job would
        // find it and be answered as a double submission.
        OS_FILE_delete(o.backup_path);
        unav.unavContext = o.remote ? 1 : 3;
        // The module's error code and text are passed on for local jobs alone; for a remote one
        // the context is all that is filled in.
        if (!o.remote) {
            unav.error_id = static_cast<std::uint32_t>(err->code);
            std::snprintf(unav.error_text, sizeof unav.error_text, "%s", err->text);
        }
        unav_ptr = &unav;
    } else if (o.failed) {
        OS_DIAG_trace("%s: Error: '%s'", kFn, err->text);
        // Turns the list from a started job (11) into an ended one (7).
        job.set("DSECT_TYPE", "7");
        job.set("EXITSTATUS", "N");
        job.set("EXITCODE", "1");
        job.set("EXITMSG", err->text);
        // START_TIME is set on each path that leads here, by describe_job or by the step that
        // failed before it, so the job shows no running time.
        job.set("END_TIME", job.get("START_TIME").c_str());
        job.set("PROCID", "99999");
        job.set("JOBSTATUS", "3");
    }
    // The answer leaves out the job's "%%" variables: a job list that holds none is packed as it
    // is (packing does not change it), one that holds some through a copy without them.
    if (!has_key_prefix(&job.list, "%%")) return send_on(o.session, &job.list, unav_ptr);
    // The variables are removed from a copy because keep_job_file still writes the job's own list
    // to disk, with them included. The copy lives until the end of this statement, which covers
    // the send.
    if (ParamList answer; AG_DSECT_delete_entry_prefix(&job.list, &answer.list, "%%", 2) == 1)
        return send_on(o.session, &answer.list, unav_ptr);
    OS_DIAG_trace("Failed to initialize memory, sending original dsect.");
    return send_on(o.session, &job.list, unav_ptr);
}

// The job's file for the tracker: its STATUS file, or for a failure told to the server its
// BACKUP file; the call's result.
int keep_job_file(SubmitOrder& o, int sent) {
    // Starts as the result of the send; a file that cannot be written turns a success into 2.
    int rc = sent != 1 ? sent : 1;
    if (!o.no_file && !o.unavailable) {
        // A failure the server knows about goes to BACKUP. A started job goes to STATUS, and so
        // does a failure whose answer could not be sent. An unavailable module, a refused sender,
        // an order without usable keys and a disk problem leave no file here.
        if (sent == 1 && o.failed) {
            OS_DIAG_TRACE(3, "save long exit into %s", o.backup_path);
            if (AG_JOBFILE_write_backup(&o.job.list, o.orderno.c_str(), o.runno.c_str()) != 1) rc = 2;
        } else if (AG_JOBFILE_write_status(&o.job.list, o.orderno.c_str(), o.runno.c_str()) != 1) {
            rc = 2;
        }
    }
    // The CP_DATA file under a refused order's name is another order's, if anybody's.
    if (rc != 1 && !o.refused) AG_SUBMIT_delete_cpdata_file(o.orderno.c_str(), o.runno.c_str());
    GM_MEASURE_write_all_func_stats();
    return rc;
}

}  // namespace
