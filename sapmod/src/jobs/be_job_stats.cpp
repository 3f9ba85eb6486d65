// The STATISTICS verb of a run that has ended: whether it ended well, its result attributes for
// the scheduler, and what it left in SAP (job log, application-module logs, spool lists, chain
// and InfoPackage logs, execution facts and step variants) gathered into its job output. The
// retrieval functions it calls are in be_sysout_logs.cpp.
#include <cinttypes>
#include <initializer_list>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "common/be_common.h"
#include "entry/be_env.h"
#include "jobs/be_job.h"
#include "jobs/be_sysout.h"
#include "common/be_trace.h"
#include "runtime/core/gm_param.h"
#include "runtime/core/gm_param_types.h"
#include "runtime/core/gm_rc.h"
#include "runtime/core/gm_str.h"
#include "runtime/core/gm_time.h"

namespace {

// Reports on a run that has ended by combining what the procid file recorded with what SAP still
// knows. BE_action_stats fills a Stats record and sends event and detector modes to short reports
// that need no SAP object. Other modes go through ordinary_job, whose steps share an OrdinaryRun:
// keys and the SAP object come first, then times and definition, the verdict, the result
// attributes, and last the logs, spools and facts. Stats::finish closes the object afterwards
// whenever this call owns it.
constexpr const char* kSapFile = "DATA\\SAP.dat";
constexpr const char* kUserNoJoblog = "User has requested not to copy Joblog into Sysout.";
constexpr const char* kChildFailed =
    "Job failed since any of its child jobs has failed and parent job is set to consider child jobs status.";
constexpr const char* kRule = "+------------------------------------------------";
constexpr int kMaxVariantRows = 999;
// No real limit can be -1, because read_times_and_definition stores only values of 0 or more.
constexpr std::int64_t kNoLimit = -1;

bool is(const char* a, const char* b) { return std::strcmp(a, b) == 0; }

bool is_one_of(const char* mode, std::initializer_list<const char*> modes) {
    for (const char* m : modes)
        if (is(mode, m)) return true;
    return false;
}

// The attribute lets the compiler check the arguments against the format string, which it could
// not do for a plain variadic function.
std::string format(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
std::string format(const char* fmt, ...) {
    // Longer text is cut at 2399 characters, not refused.
    char text[2400];
    va_list args;
    va_start(args, fmt);
    std::vsnprintf(text, sizeof text, fmt, args);
    va_end(args);
    return text;
}

void job_trace(const char* orderno, const char* runno, const std::string& line) {
    BE_COMMON_write_job_trace(orderno, runno, line.c_str());
}

std::string unpadded(const char* text, std::size_t max) {
    // strnlen bounds the read, so a fixed-width field of the job header that is filled to its last
    // byte needs no terminator.
    std::string s(text, strnlen(text, max));
    while (!s.empty() && (s.back() == ' ' || s.back() == '\0')) s.pop_back();
    return s;
}

std::string now_stamp() {
    char now[32] = "";
    GM_TIME_fmt_now(GM_TIME_FMT_YYYYMMDDHHMMSS, now);
    return now;
}

// A procid value (max characters); rc of the lookup, the value empty unless found.
int procid(const char* path, const char* key, int max, std::string& value, ULVError* err) {
    // The extra byte is for the terminator; the string is rebuilt from buffer.c_str() so that the
    // unused zero bytes do not count in its length.
    std::string buffer(static_cast<std::size_t>(max) + 1, '\0');
    int rc = BE_COMMON_get_data_from_file(path, key, max, buffer.data(), err);
    value = rc == 0 ? std::string(buffer.c_str()) : std::string();
    return rc;
}

int procid_quiet(const char* path, const char* key, int max, std::string& value) {
    ULVError quiet{};
    return procid(path, key, max, value, &quiet);
}

// A request value (0 found, 3 missing, 1 too long or mandatory missing with the error set).
int request(AttrList* in, const char* key, int max, char mode, std::string& value, ULVError* err) {
    char* found = nullptr;
    int rc = BE_COMMON_get_value(in, key, &found, max, mode, err);
    // The value is copied into a string of its own, so callers do not depend on the list's
    // storage.
    value = rc == 0 && found != nullptr ? found : "";
    return rc;
}

// A key of DATA\SAP.dat read as a parameter file; the lookup's result.
int sap_key(const char* key, std::string& value, ULVError* err) { return procid(kSapFile, key, 32, value, err); }

void set(AttrList* out, const char* name, const std::string& value) {
    // A caller without an output list is allowed; the value is then dropped.
    if (out != nullptr) ULVAPI_UTILS_AttrListValueSet(out, name, value.c_str());
}

std::string file_size(const char* path) {
    char size[BE_COMMON_SIZE_TEXT] = "0";
    if (BE_COMMON_get_file_size(path, size) != 0) std::strcpy(size, "0");
    return size;
}

// Hundredths of a second between two stamps; 0 when the end lies before the start.
std::string elapsed(const std::string& start, const std::string& end) {
    std::int64_t from = GM_TIME_timestamp_to_time(start.c_str(), nullptr);
    std::int64_t to = GM_TIME_timestamp_to_time(end.c_str(), nullptr);
    // The stamps differ in whole seconds: 20240101120000 to 20240101120130 is 90 seconds, which
    // gives 9000.
    std::int64_t diff = to > from ? (to - from) * 100 : 0;
    return format("%lu", static_cast<unsigned long>(diff));
}

// The run's START_TIME, required: false with the error set when missing.
bool start_time(AttrList* in, std::string& value, ULVError* err) {
    char* found = nullptr;
    if (ULVAPI_UTILS_AttrListValueGet(in, "START_TIME", &found) != 0 || found == nullptr || found[0] == '\0') {
        ULVAPI_UTILS_ErrorSet(err, 1, "the attribute '%s' is mandatory", "START_TIME");
        return false;
    }
    value = found;
    return true;
}

std::string start_or_now(AttrList* in) {
    // Unlike start_time, a missing attribute is no error here; the elapsed time then comes out at
    // or near 0.
    char* found = nullptr;
    if (ULVAPI_UTILS_AttrListValueGet(in, "START_TIME", &found) == 0 && found != nullptr && found[0] != '\0')
        return found;
    BE_TRACE(2, "No START_TIME: the start is taken as now");
    return now_stamp();
}

std::string shown_time(const std::string& t) {
    // Only a full 14-digit stamp is split, so 20240131063000 becomes 2024/01/31 06:30:00. Anything
    // else, such as an empty time, is returned as it is and substr is never asked for a position
    // beyond the end.
    if (t.size() != 14) return t;
    return t.substr(0, 4) + "/" + t.substr(4, 2) + "/" + t.substr(6, 2) + " " + t.substr(8, 2) + ":" +
           t.substr(10, 2) + ":" + t.substr(12, 2);
}

std::int64_t size_value(const char* text) {
    if (text == nullptr) return 0;
    // Conversion stops at the first character that is no digit, so trailing padding does no harm,
    // and text without a leading number counts as 0 bytes.
    return std::strtoll(text, nullptr, 10);
}

// The verb's state for one call: what it read and what it must close.
struct Stats {
    BeConnection* connection = nullptr;
    AttrList* in = nullptr;
    AttrList* out = nullptr;
    const char* procid_path = "";
    const char* orderno = "";
    const char* runno = "";
    ULVError* err = nullptr;

    std::string mode;
    std::string inc_app_stat;
    std::string xbp = "2.0";
    char sysout[BE_COMMON_PATH_SIZE] = "";
    // Stays null for a run that failed in submission, unless the connection is held per job; code
    // that uses it must come after that case has been left.
    Kestrio* kestrio = nullptr;
    // Set by take_object when no connection per job is in use, and read by finish to decide
    // whether the object is closed.
    bool owns = false;
    std::string account;

    // Appends text to the job output; false when the write failed.
    bool append(const std::string& text) const {
        // A failed append is reported through the return value only, so it cannot overwrite an SAP
        // error in err.
        ULVError quiet{};
        return BE_COMMON_update_sysout(sysout, text.c_str(), &quiet) == 0;
    }
    bool append_to(const std::string& path, const std::string& text) const {
        ULVError quiet{};
        return BE_COMMON_update_sysout(path.c_str(), text.c_str(), &quiet) == 0;
    }
    // An SAP failure's text into the job output and its code into EXITCODE.
    void report_failure() {
        // Without a text there is nothing to report, and an EXITCODE set earlier is left in place.
        if (err == nullptr || err->text[0] == '\0') return;
        ULVError quiet{};
        BE_COMMON_handle_update_sysout(in, out, orderno, runno, err->text, err->code, &quiet);
        set(out, "EXITCODE", format("%d", err->code));
    }
    // The end of the verb: an object it owns is closed and the slot cleared.
    int finish(int rc) {
        // An object held per job belongs to the connection record and stays open. An owned one is
        // closed and the record's slot cleared, so that no later call picks up a closed object. A
        // failed close is only traced and does not change rc.
        if (owns && kestrio != nullptr) {
            ULVError quiet{};
            if (BE_ENV_close(&kestrio, &quiet) != 0)
                BE_TRACE_CRIT("STATUS: WARNING: Fail to disconnect from account=<%s>", account.c_str());
            if (connection != nullptr) connection->UserData = nullptr;
        }
        kestrio = nullptr;
        return rc;
    }
};

// The outcome comes from the procid file alone, without asking SAP. A missing exit code counts as
// 1, and only the exact text 0 gives exit status Y. Without a START_TIME the method returns 1
// before it sets a single attribute.
int event_job(Stats& s) {
    std::string code;
    std::string message;
    if (procid_quiet(s.procid_path, "EXITCODE", 60, code) != 0) code = "1";
    if (procid_quiet(s.procid_path, "EXITMSG", 250, message) != 0) message = "N";
    const std::string size = file_size(s.sysout);
    std::string start;
    if (!start_time(s.in, start, s.err)) return 1;
    const std::string end = now_stamp();
    set(s.out, "EXITSTATUS", code == "0" ? "Y" : "N");
    set(s.out, "END_TIME", end);
    set(s.out, "EXITCODE", code);
    set(s.out, "EXITMSG", message);
    set(s.out, "CPUUSED", "0");
    set(s.out, "ELAPSEDTIME", elapsed(start, end));
    set(s.out, "SYSOUTSIZE", size);
    return 0;
}

// SAP is not asked here either. With a START_TIME present the run is reported as completed with
// exit code 0, and only the end and elapsed times depend on the run.
int detector_job(Stats& s) {
    std::string status;
    if (procid_quiet(s.procid_path, "EXITSTATUS", 31, status) != 0) status = "N";
    set(s.out, "EXITSTATUS", status);
    set(s.out, "SYSOUTSIZE", file_size(s.sysout));
    BE_TRACE(2, " %s jobmode: %s, No statistical information provided", __func__, s.mode.c_str());
    std::string start;
    if (!start_time(s.in, start, s.err)) return 1;
    const std::string end = now_stamp();
    set(s.out, "EXITSTATUS", "Y");
    set(s.out, "END_TIME", end);
    set(s.out, "EXITCODE", "0");
    set(s.out, "EXITMSG", "Job Completed");
    set(s.out, "CPUUSED", "Unknown");
    set(s.out, "ELAPSEDTIME", elapsed(start, end));
    return 0;
}

// The sessions of a batch-input group: true when every one finished.
bool group_ended_well(Stats& s) {
    char path[BE_COMMON_PATH_SIZE] = "";
    BE_COMMON_build_bi_status_name(path, s.orderno, s.runno);
    ULVLIST_handle_typ sections{};
    // The sections are the ones BE_JOB_submit_batch_input wrote, one per started session. If they
    // cannot be loaded nothing is known about the group, so it counts as not well ended.
    if (GM_PARAM_subtable_load_file(&sections, path) != GM_RC_OK) {
        BE_TRACE_CRIT(" %s Failed to load batch input status file '%s'.\n", __func__, path);
        GM_PARAM_subtable_list_clear(&sections);
        return false;
    }
    int errors = 0, finished = 0, running = 0, other = 0;
    for (ULVLIST_node* node = sections.head; node != nullptr; node = node->next) {
        auto* section = reinterpret_cast<GM_PARAM_subtable*>(node->data);
        char qid[GM_PARAM_GET_SIZE] = "";
        char session[GM_PARAM_GET_SIZE] = "";
        if (GM_PARAM_list_get(&section->entries, "QID", qid, sizeof qid) != GM_RC_OK ||
            GM_PARAM_list_get(&section->entries, "SESSIONNAME", session, sizeof session) != GM_RC_OK)
            continue;
        char status[8] = "";
        // A session whose status cannot be read counts as an error, but the loop goes on so that
        // the others are still asked. Its stored STATUS is left unchanged.
        if (s.kestrio->BE_ABAP_bi_monitor(session, qid, status, s.err) != 0) {
            ++errors;
            s.report_failure();
            continue;
        }
        switch (status[0]) {
            case 'E': ++errors; break;
            case 'F': ++finished; break;
            case 'R': ++running; break;
            default: ++other; break;
        }
        GM_PARAM_list_set(&section->entries, "STATUS", status);
        // The whole file is saved after each session, so the statuses read so far are on disk even
        // if a later step does not finish.
        if (GM_PARAM_subtable_list_save(&sections, path) != GM_RC_OK)
            BE_TRACE_CRIT(" %s Failed to save batch input status file '%s'", __func__, path);
    }
    GM_PARAM_subtable_list_clear(&sections);
    BE_TRACE(3, "Batch-input group: %d finished, %d in error, %d in process, %d other", finished, errors, running,
             other);
    // Every counter but finished must be zero: sessions with F, F and R make two finished and one
    // running, and the group has not ended well.
    return errors == 0 && running == 0 && other == 0;
}

// The steps of the run and their variants in the job output; the result of the last step with a
// variant.
int write_steps(Stats& s, BE_SAPR3_JCO_table* steps) {
    const std::string heading = format("\n%s\n|   Steps Details\n%s\n", kRule, kRule);
    s.append(heading);
    int result = 0;
    int number = 0;
    for (ULVLIST_node* node = steps->rows.head; node != nullptr; node = node->next) {
        auto* row = reinterpret_cast<ULVLIST_handle_typ*>(node->data);
        const char* program = BE_COMMON_row_field(row, "PROGRAM");
        const char* typ = BE_COMMON_row_field(row, "TYP");
        const char* variant = BE_COMMON_row_field(row, "PARAMETER");
        std::string type = typ != nullptr ? typ : "";
        // Three type letters are spelled out for the reader; any other type is printed as SAP gave
        // it. The variant test below compares with the spelled-out ABAP, so this must come first.
        if (type == "A") type = "ABAP";
        else if (type == "C") type = "Ext. Command";
        else if (type == "X") type = "Ext. Program";
        s.append(format("|%-13s: %d\n|%-13s: %s\n|%-13s: %s\n", "Step", ++number, "Program",
                        program != nullptr ? program : "", "Type", type.c_str()));
        // A step without a variant leaves the result of an earlier step standing.
        if (variant != nullptr && variant[0] != '\0') {
            if (type == "ABAP") {
                s.append(format("|%-13s: %s\n", "Variant", variant));
                s.append("|\n|Variant parameters:\n");
                BE_SAPR3_JCO_table values{};
                char description[256] = "";
                char form[2] = "";
                int rc = s.kestrio->BE_variant_show(program != nullptr ? program : "", variant, description, &values,
                                                    form, s.err);
                if (rc == 0) {
                    int n = 0;
                    // At most 999 rows are printed for each variant; n starts at 0 and is raised
                    // before use, so the rows are numbered from 1.
                    for (ULVLIST_node* v = values.rows.head; v != nullptr && n < kMaxVariantRows; v = v->next) {
                        rc = print_variant_to_sysout(reinterpret_cast<ULVLIST_handle_typ*>(v->data), ++n, s.sysout,
                                                     s.err);
                        if (rc != 0) {
                            BE_TRACE(1, "Printing row %d of variant '%s' failed", n, variant);
                            break;
                        }
                    }
                } else if (rc == 1 && s.err != nullptr && s.err->code == 34) {
                    s.append(s.err->text);
                    rc = 0;
                } else {
                    s.append(heading);
                }
                // The values belong to this one variant and are released before the next step,
                // whichever branch was taken.
                BE_COMMON_JCO_table_delete(&values);
                result = rc;
            } else {
                s.append("Unable to get variant parameters");
                result = 0;
            }
        }
        s.append(format("%s\n", kRule));
    }
    return result;
}

// What the statistics of an ordinary run read on the way, from one step to the next.
struct OrdinaryRun {
    // Only the mode concerned fills its ids: request_id for IP_RUN_ORG, chain_id and log_id for
    // PC_RUN_ORG. They stay empty otherwise and are passed on like that.
    std::string request_id, chain_id, log_id, owner;
    bool ip = false;
    bool pc = false;
    bool submission_failed = false;
    std::string jobname, jobcount, start, end, exec_server;
    std::int64_t limit = kNoLimit;
    std::int64_t joblog_size = 0;
    std::int64_t spool_size = 0;
    JobHeaderData header{};
    BE_SAPR3_JCO_table steps{};
    // Tells judge_ended_well that the header cannot be trusted for the status and must be replaced
    // by a separate status read.
    bool definition_failed = false;
    int step_count = 0;
    std::string elapsed_time;
    bool well = false;
    // Keeps a failure that should not stop the remaining output; ordinary_job returns it at the
    // very end.
    int result = 0;

    OrdinaryRun() = default;
    // The destructor releases the step table, so a copy would release the same rows twice. The
    // destructor also covers each early return of ordinary_job.
    OrdinaryRun(const OrdinaryRun&) = delete;
    OrdinaryRun& operator=(const OrdinaryRun&) = delete;
    ~OrdinaryRun() { BE_COMMON_JCO_table_delete(&steps); }
};

int read_run_keys(Stats& s, OrdinaryRun& r);
int take_object(Stats& s, OrdinaryRun& r);
int read_times_and_definition(Stats& s, OrdinaryRun& r);
void trace_times(Stats& s, OrdinaryRun& r);
void judge_ended_well(Stats& s, OrdinaryRun& r);
void note_failed_children(Stats& s, OrdinaryRun& r);
void set_exit_outputs(Stats& s, OrdinaryRun& r);
void report_failed_submission(Stats& s);
int copy_job_log(Stats& s, OrdinaryRun& r);
int copy_spool_lists(Stats& s, OrdinaryRun& r);
void append_execution_facts(Stats& s, OrdinaryRun& r);
void append_steps(Stats& s, OrdinaryRun& r);

// The order matters. The object must exist before the definition is read, and the verdict uses
// that definition. The children come after the verdict, as they may turn it to failed, and before
// the exit outputs, which read the message they store. A result other than 0 from a step that
// returns one ends the run at once.
int ordinary_job(Stats& s) {
    OrdinaryRun r;
    if (int rc = read_run_keys(s, r)) return rc;
    if (int rc = take_object(s, r)) return rc;
    if (int rc = read_times_and_definition(s, r)) return rc;
    trace_times(s, r);
    judge_ended_well(s, r);
    note_failed_children(s, r);
    set_exit_outputs(s, r);
    // Everything after this point calls SAP or uses the job's definition, neither of which a
    // failed submission can count on. The exit outputs are already set, and the report replaces
    // their exit code.
    if (r.submission_failed) {
        report_failed_submission(s);
        return 0;
    }
    if (int rc = copy_job_log(s, r)) return rc;
    if (int rc = copy_spool_lists(s, r)) return rc;
    append_execution_facts(s, r);
    append_steps(s, r);
    set(s.out, "SYSOUTSIZE", file_size(s.sysout));
    return r.result;
}

// The run's keys of its job mode and owner from the procid file, and its account.
int read_run_keys(Stats& s, OrdinaryRun& r) {
    std::string account;
    int rc = 0;
    if (s.mode == "IP_RUN_ORG") {
        // Any result but 0 ends the read, so a key that is merely missing stops the statistics
        // just as an error does.
        rc = procid(s.procid_path, "IP_RNR", 30, r.request_id, s.err);
    } else if (s.mode == "PC_RUN_ORG") {
        rc = procid(s.procid_path, "PC_CHAIN_ID", 25, r.chain_id, s.err);
        if (rc == 0) rc = procid(s.procid_path, "PC_LOG_ID", 25, r.log_id, s.err);
    }
    if (rc == 0) rc = procid(s.procid_path, "EXTERNAL_USER_NAME", 32, r.owner, s.err);
    if (rc == 0) rc = request(s.in, "SAPR3-ACCOUNT", 64, 'M', account, s.err);
    if (rc != 0) return rc;
    // Kept in the shared record for the opening of the object here and for the warning finish
    // writes if closing fails.
    s.account = account;
    r.ip = s.mode == "IP_RUN_ORG";
    r.pc = s.mode == "PC_RUN_ORG";
    return 0;
}

// The version object: the connection record's with a connection per job, else the one the
// record holds or one opened on the account (none for a run whose submission failed).
int take_object(Stats& s, OrdinaryRun& r) {
    const std::string& account = s.account;
    char per_job[2] = "";
    if (s.connection != nullptr) {
        char* value = nullptr;
        ULVError quiet{};
        if (BE_COMMON_get_value(&s.connection->Attributes, "CONNECT_PERJOB", &value, 1, 'O', &quiet) == 0)
            BE_COMMON_copy_cut(per_job, sizeof per_job, value);
    }
    if (is(per_job, "Y")) {
        s.kestrio = static_cast<Kestrio*>(s.connection->UserData);
        if (s.kestrio == nullptr) {
            BE_COMMON_UpdateError(s.err, 1, "NULL connection user data received");
            return 1;
        }
    } else {
        s.owns = true;
    }
    ULVError check{};
    // The check answers 0 when the submission did fail, so the comparison turns it into a plain
    // yes.
    r.submission_failed = has_job_failed_in_submission(s.procid_path, &check) == 0;
    if (!r.submission_failed && s.owns) {
        // An object the record already holds is reused instead of opening a second one. As owns is
        // set, finish closes that one too.
        s.kestrio = s.connection != nullptr ? static_cast<Kestrio*>(s.connection->UserData) : nullptr;
        if (s.kestrio == nullptr) {
            const int rc = BE_ENV_open(account.c_str(), s.connection, s.in, &s.kestrio, s.err, true);
            if (rc == 2) {
                BE_COMMON_UpdateError(s.err, 1, " %s %s: Failed in BE_ENV_open, account is disabled",
                                      "BE_action_stats", account.c_str());
                // The pointer is reset on failure so that finish does not try to close an object
                // that was never opened.
                s.kestrio = nullptr;
                return 1;
            }
            if (rc != 0) {
                s.kestrio = nullptr;
                BE_COMMON_UpdateError(s.err, 1, "STATUS: Fail to connect to account=<%s>", account.c_str());
                return 1;
            }
            // Stored in the record while the statistics run; finish clears the slot again when it
            // closes the object.
            if (s.connection != nullptr) s.connection->UserData = s.kestrio;
        }
    }
    return 0;
}

void read_definition(Stats& s, OrdinaryRun& r);

// The run's times, the size limit of its job log and spool lists, and the job's definition
// (its header, steps and sizes) for a SAP job.
int read_times_and_definition(Stats& s, OrdinaryRun& r) {
    // These runs have no job name, count or definition to read, so the start comes from the
    // request and the end is now. They also leave before the size limit is read and therefore have
    // none.
    if (r.ip || r.pc) {
        if (!start_time(s.in, r.start, s.err)) return 1;
        r.end = now_stamp();
        return 0;
    }
    int rc = procid(s.procid_path, "JOBNAME", 32, r.jobname, s.err);
    // A missing JOBNAME is tolerated and the count is still read; only result 1 ends the
    // statistics.
    if (rc == 0 || rc == 3) rc = procid(s.procid_path, "JOBCOUNT", 32, r.jobcount, s.err);
    if (rc == 1) return 1;
    std::string max;
    rc = sap_key("LOG_SPOOL_MAX", max, s.err);
    if (rc == 1) {
        BE_COMMON_UpdateError(s.err, 1, "The keyword '%s' was not found in '%s'.", "LOG_SPOOL_MAX", kSapFile);
        return 1;
    }
    if (rc == 0) {
        // A limit that is present must be a number, whereas a missing key skips this block and
        // leaves the sizes unlimited.
        if (GM_STR_is_number(max.c_str()) != 1) return 1;
        long long v = std::strtoll(max.c_str(), nullptr, 10);
        // The setting counts in millions of bytes: 5 gives a limit of 5000000. Values too large to
        // multiply are set to the largest 64-bit number instead of overflowing, and 0 is a real
        // limit that refuses any log with content.
        if (v >= 0) r.limit = v > INT64_MAX / 1000000 ? INT64_MAX : static_cast<std::int64_t>(v) * 1000000;
    }
    const bool group = s.mode == "BATCHINPUT" && r.jobcount == "BI_GROUP";
    // A group stands for several sessions and has no single job definition, and a failed
    // submission may have no object to ask.
    if (!r.submission_failed && !group) read_definition(s, r);
    // Both times are replaced together even if just one is missing, so that start and end come
    // from the same source.
    if (r.start.empty() || r.end.empty()) {
        r.start = start_or_now(s.in);
        r.end = now_stamp();
    }
    // Stays 0 when no definition was read, and the spool loops then have no step to visit.
    r.step_count = ULVLIST_count(&r.steps.rows);
    return 0;
}

// The job's definition from SAP: its header (times, server, status), steps, and the sizes of
// its job log and spool lists.
void read_definition(Stats& s, OrdinaryRun& r) {
    JobHeaderData& header = r.header;
    BE_SAPR3_JCO_table spool_attrs{};
    ULVLIST_handle_typ joblog_attrs{};
    // The last flag is 1 only when a limit is set, the one case in which the job log and spool
    // sizes decide anything.
    const int rc = s.kestrio->BE_ABAP_job_definition_get(r.jobname.c_str(), r.jobcount.c_str(), &header, &r.steps,
                                                         &spool_attrs, &joblog_attrs, r.limit != kNoLimit ? 1 : 0,
                                                         s.err);
    if (rc != 0) {
        // The failure does not end the statistics: the run goes on with substitute times and a
        // separate status read.
        r.definition_failed = true;
        BE_TRACE(1, "STATUS: Fail to get job definition for jobname=<%s>, jobcount=<%s>", r.jobname.c_str(),
                 r.jobcount.c_str());
        if (s.err != nullptr && s.err->text[0] != '\0') s.report_failure();
    } else {
        r.exec_server = unpadded(header.ExecServer, sizeof header.ExecServer);
        char size[64] = "";
        if (GM_PARAM_list_get(&joblog_attrs, "TMSSIZE", size, sizeof size) == GM_RC_OK)
            r.joblog_size = size_value(size);
        job_trace(s.orderno, s.runno, format("Job log size is %" PRId64 " bytes", r.joblog_size));
        // The sizes of all spool lists are added up, because the limit is held against their total
        // and not against each list.
        if (spool_attrs.rows.head != nullptr) {
            for (ULVLIST_node* n = spool_attrs.rows.head; n != nullptr; n = n->next)
                r.spool_size +=
                    size_value(BE_COMMON_row_field(reinterpret_cast<ULVLIST_handle_typ*>(n->data), "TMSSIZE"));
            job_trace(s.orderno, s.runno, format("Job total spool size is %" PRId64 " bytes", r.spool_size));
        }
    }
    BE_COMMON_JCO_table_delete(&spool_attrs);
    GM_PARAM_list_clear(&joblog_attrs);
    r.end = unpadded(header.EndDate, 8) + unpadded(header.EndTime, 6);
    r.start = unpadded(header.StrtDate, 8) + unpadded(header.StrtTime, 6);
    // A blank date must clear the whole stamp. With a blank EndDate and an EndTime of 000000 the
    // joined text would be 000000, which is not empty and would keep the caller from using its
    // substitute times.
    if (header.EndDate[0] == '\0' || header.EndDate[0] == ' ') r.end.clear();
    if (header.StrtDate[0] == '\0' || header.StrtDate[0] == ' ') r.start.clear();
}

// The run's start and end into the job's trace, and its elapsed time.
void trace_times(Stats& s, OrdinaryRun& r) {
    job_trace(s.orderno, s.runno,
              format("Job started on SAP at '%s' and ended at '%s'", shown_time(r.start).c_str(),
                     shown_time(r.end).c_str()));
    // Computed here because the times are final by now; set_exit_outputs reports the value later.
    r.elapsed_time = elapsed(r.start, r.end);
}

// Whether the run ended well, asked the way its job mode needs.
void judge_ended_well(Stats& s, OrdinaryRun& r) {
    r.well = false;
    // Must come before the status reads, as the object may be null after a failed submission.
    if (r.submission_failed) return;
    if (s.mode == "BATCHINPUT" && r.jobcount != "BI_GROUP") {
        std::string qid;
        procid(s.procid_path, "SAPR3-BI_QID", 20, qid, s.err);
        char status[8] = "";
        // For a single session the job name from the procid file is the session name, and together
        // with the QID it identifies the session.
        const int rc = s.kestrio->BE_ABAP_bi_monitor(r.jobname.c_str(), qid.c_str(), status, s.err);
        if (rc == 0 && is(status, "F")) {
            r.well = true;
        } else if (rc != 0 && s.err != nullptr && s.err->text[0] != '\0') {
            s.report_failure();
            job_trace(s.orderno, s.runno, format("Batch Input session failed with SAP ERROR: '%s'", s.err->text));
        }
    } else if (s.mode == "BATCHINPUT") {
        r.well = group_ended_well(s);
    } else if (r.ip || r.pc) {
        char status[8] = "";
        const int rc = r.ip ? s.kestrio->ip_status_get(r.request_id.c_str(), status, s.err)
                            : be_track_pc_status(s.kestrio, s.in, r.chain_id.c_str(), r.log_id.c_str(), status,
                                                 s.procid_path, s.err);
        if (rc == 0 && is(status, "F"))
            r.well = true;
        else if (rc != 0)
            s.report_failure();
    } else if (!r.definition_failed) {
        // With a definition at hand its status letter is enough and saves another call.
        r.well = r.header.Status[0] == 'F';
    } else {
        char status[8] = "";
        ULVError quiet{};
        // The status is asked for on its own when the definition failed. If this read fails too,
        // the run stays marked as not well ended.
        if (s.kestrio->BE_ABAP_job_status_get(r.jobname.c_str(), r.jobcount.c_str(), status, &quiet) == 0)
            r.well = status[0] == 'F';
        else
            BE_TRACE(1, "The status of '%s'/'%s' could not be read: %s", r.jobname.c_str(), r.jobcount.c_str(),
                     quiet.text);
    }
}

// A child job that failed fails the run, when the request asks for the children's status.
void note_failed_children(Stats& s, OrdinaryRun& r) {
    std::string child_setting, child_failed;
    // The tests run from left to right, so the procid file is read only when the request has the
    // setting at Y.
    if (request(s.in, "SAPR3-JOB_STATUS_CHILD", 31, 'O', child_setting, s.err) == 0 && child_setting == "Y" &&
        procid_quiet(s.procid_path, "CHILD_JOB_FAILED", 31, child_failed) == 0 && child_failed == "Y") {
        r.well = false;
        s.append(format("\n%s\n", kChildFailed));
        ULVError quiet{};
        // Stored in the procid file so that set_exit_outputs, which runs next, finds it as the
        // exit message.
        BE_COMMON_set_data_to_file(s.procid_path, "JOB_ERROR_MESSAGE", kChildFailed, &quiet);
    }
}

// The result attributes: end, exit status, code and message, times.
void set_exit_outputs(Stats& s, OrdinaryRun& r) {
    std::string message = "Job Completed";
    if (!r.well) {
        message = r.submission_failed ? "Job failed to submit" : "Job Canceled";
        std::string stored;
        // For a failed run the stored message takes precedence over Job Canceled. A failed
        // submission keeps its own fixed message, as its error text is reported separately.
        if (!r.submission_failed && procid_quiet(s.procid_path, "JOB_ERROR_MESSAGE", 1024, stored) == 0)
            message = stored;
    }
    set(s.out, "END_TIME", r.end);
    set(s.out, "EXITSTATUS", r.well ? "Y" : "N");
    set(s.out, "EXITCODE", r.well ? "0" : "1");
    set(s.out, "EXITMSG", message);
    set(s.out, "CPUUSED", "0");
    set(s.out, "ELAPSEDTIME", r.elapsed_time);
}

// A run whose submission failed: the submission's error into the job output, its code the
// exit code.
void report_failed_submission(Stats& s) {
    std::string text;
    procid_quiet(s.procid_path, "SUBMISSION_ERROR_MESSAGE", 1024, text);
    ULVError quiet{};
    BE_COMMON_handle_update_sysout(s.in, s.out, s.orderno, s.runno, text.c_str(), -1, &quiet);
    const std::size_t blank = text.find(' ');
    set(s.out, "EXITCODE", text.substr(0, blank));
}

// The job log (and the application module's logs) to the job output or the file the request
// names, unless it is bigger than allowed.
int copy_job_log(Stats& s, OrdinaryRun& r) {
    const std::string sysout = s.sysout;
    // A log of exactly the limit is still copied. The note goes to the job output and the method
    // returns 0, so the spool lists still get their turn.
    if (r.limit != kNoLimit && r.joblog_size > r.limit) {
        s.append(format("Job log is bigger than '%" PRId64 "' bytes, ignoring joblog.\n", r.limit));
        job_trace(s.orderno, s.runno,
                  format("Job log size is bigger than allowed (%" PRId64 ") and will not be downloaded", r.limit));
        return 0;
    }
    std::string pc_spool, override_flag, joblog;
    ULVError quiet{};
    sap_key("RETRIEVE_PC_LOG_SPOOL", pc_spool, &quiet);
    const int override_rc = request(s.in, "SAPR3-OVERRIDE_JOBLOG_DEFAULT", 500, 'O', override_flag, s.err);
    auto pc_header = [&]() {
        // Both pc_header and retrieve take their data from the run; pc_header answers true on
        // success, while retrieve writes a failure to the job output and leaves the statistics
        // running.
        return BE_SYSOUT_write_pc_header(s.procid_path, s.sysout, r.chain_id.c_str(), r.log_id.c_str(), s.err) == 0;
    };
    auto retrieve = [&](const std::string& target) {
        int rc = BE_SYSOUT_retrieve_joblog(s.kestrio, s.procid_path, target.c_str(), r.jobname.c_str(),
                                           r.jobcount.c_str(), r.request_id.c_str(), r.chain_id.c_str(),
                                           r.log_id.c_str(), s.orderno, s.runno, s.err);
        if (rc != 0) {
            BE_TRACE(1, "retrieve joblog failed %s", s.err != nullptr ? s.err->text : "");
            if (s.err != nullptr && s.err->text[0] != '\0') {
                ULVError q{};
                BE_COMMON_handle_update_sysout(s.in, s.out, s.orderno, s.runno, s.err->text, s.err->code, &q);
            }
        }
    };
    // With this setting at N a process chain gets the header and the note instead of its log,
    // whatever the request says.
    if (r.pc && pc_spool == "N") {
        if (!pc_header() || !s.append(kUserNoJoblog)) return 1;
        return 0;
    }
    // Result 3 means that the request does not override the default, so the log goes to the job
    // output and SAPR3-JOBLOG is not looked at.
    if (override_rc == 3) {
        retrieve(sysout);
        return 0;
    }
    if (override_rc != 0) return override_rc;
    const int joblog_rc = request(s.in, "SAPR3-JOBLOG", 500, 'O', joblog, s.err);
    if (joblog_rc != 0 && joblog_rc != 3) return joblog_rc;
    std::string destination;
    // With the override present, a missing SAPR3-JOBLOG means that no log is wanted. The
    // destination stays empty, which ends the method below once the note is written.
    if (joblog_rc == 3) {
        if (r.pc && !pc_header()) return 1;
        if (!s.append(kUserNoJoblog)) return 1;
    } else if (joblog == "*SYSOUT") {
        destination = sysout;
    } else {
        s.append(format("User requested to copy %s to the file: %s\n", "Job Log", joblog.c_str()));
        destination = joblog;
    }
    if (destination.empty()) return 0;
    // The module logs that follow go to the same destination, after the job log, and only for an
    // SAPR3-INC_APP_STAT of exactly yes.
    retrieve(destination);
    if (s.inc_app_stat != "yes") return 0;
    if (s.xbp == "3.0") {
        if (BE_SYSOUT_retrieve_app_module_logs(s.kestrio, destination.c_str(), r.owner.c_str(), r.jobname.c_str(),
                                               r.jobcount.c_str(), s.err) != 0) {
            BE_TRACE(1, "Application-module logs failed: %s", s.err != nullptr ? s.err->text : "");
            s.report_failure();
        }
    } else {
        s.append(format("Application Module:\n>>> Error: XBP version '%s' - is not supported", s.xbp.c_str()));
    }
    return 0;
}

void copy_spools_by_step(Stats& s, OrdinaryRun& r, const std::string& destination, int default_path);

// The spool lists to the job output or the file the request names, unless they are bigger
// than allowed (r.result 1 when that note cannot be written).
int copy_spool_lists(Stats& s, OrdinaryRun& r) {
    if (r.limit != kNoLimit && r.spool_size > r.limit) {
        job_trace(s.orderno, s.runno,
                  format("Job spool size (%" PRId64 ") is bigger than allowed (%" PRId64 ") and will not be downloaded",
                         r.spool_size, r.limit));
        // A note that cannot be written is remembered in the result but does not stop the
        // execution facts and steps that come after it.
        if (!s.append(format("Spool list is bigger than '%" PRId64 "' bytes, ignoring Spool list.\n", r.limit)))
            r.result = 1;
        return 0;
    }
    std::string spool;
    const int spool_rc = request(s.in, "SAPR3-SPOOL", 500, 'O', spool, s.err);
    if (spool_rc == 1) return 1;
    // Unlike the job log there is no default: spool lists are copied only when the request names a
    // destination.
    if (spool_rc == 3) {
        BE_TRACE(2, " %s key '%s' not found, Spool ignored", "ordinary_job", "SAPR3-SPOOL");
        return 0;
    }
    // Tells the PDF download whether the destination is the job output, 1, or a file named by the
    // request, 0.
    int default_path = 1;
    std::string destination = s.sysout;
    if (spool != "*SYSOUT") {
        s.append(format("User requested to copy %s to the file: %s\n", "Spool", spool.c_str()));
        destination = spool;
        default_path = 0;
    }
    // Below XBP 3.0 each step's spool is fetched in one call, and its errors are dropped so that
    // one step cannot hold up the next.
    if (s.xbp != "3.0") {
        for (int step = 1; step <= r.step_count; ++step) {
            ULVError quiet{};
            BE_SYSOUT_retrieve_spool(s.kestrio, destination.c_str(), r.jobname.c_str(), r.jobcount.c_str(), step,
                                     s.in, &quiet);
        }
    } else {
        copy_spools_by_step(s, r, destination, default_path);
    }
    return 0;
}

// With XBP 3.0: each step's spool requests, in chunks, and as PDF when the request asks.
void copy_spools_by_step(Stats& s, OrdinaryRun& r, const std::string& destination, int default_path) {
    const char* jobname = r.jobname.c_str();
    const char* jobcount = r.jobcount.c_str();
    std::string pdf;
    const bool want_pdf = request(s.in, "SAPR3-SPOOL_AS_PDF", 256, 'O', pdf, s.err) == 0 && pdf == "Y";
    for (int step = 1; step <= r.step_count; ++step) {
        BE_SAPR3_JCO_table requests{};
        char count[32] = "";
        ULVError local{};
        // A failed read is traced and the loop over the requests still runs, so the table is
        // released at the bottom on every path.
        if (s.kestrio->BE_ABAP_job_read(jobname, jobcount, step, &requests, count, &local) != 0)
            BE_TRACE(1, "Reading step %d of '%s' failed: %s", step, jobname, local.text);
        for (ULVLIST_node* n = requests.rows.head; n != nullptr; n = n->next) {
            auto* row = reinterpret_cast<ULVLIST_handle_typ*>(n->data);
            const char* id = BE_COMMON_row_field(row, "SPOOLID");
            const char* pages_text = BE_COMMON_row_field(row, "SPOPAGES");
            // A request without an id or a numeric page count cannot be fetched; those with no
            // pages are skipped just below.
            if (id == nullptr || pages_text == nullptr || GM_STR_is_number(pages_text) != 1) continue;
            const long long pages = std::strtoll(pages_text, nullptr, 10);
            if (pages < 1) continue;
            // The page count is passed on as an int, so very large values are held at 1000000000
            // instead of being cut off by the conversion.
            const int page_count = pages > 1000000000LL ? 1000000000 : static_cast<int>(pages);
            ULVError spool_err{};
            if (BE_SYSOUT_retrieve_chunk_spool(s.kestrio, destination.c_str(), jobname, jobcount, step, id,
                                               page_count, s.in, &spool_err) != 0) {
                BE_TRACE(1, "Spool '%s' of step %d failed: %s", id, step, spool_err.text);
                // A spool that failed as text is not tried as PDF.
                continue;
            }
            if (!want_pdf) continue;
            std::string text;
            // Exactly 100 pages are still fetched; 101 pages produce the note instead. The text
            // stays empty when the PDF succeeds, which is how the code below knows there is
            // nothing to report.
            if (page_count > 100) {
                text = format("Spool number '%s' has more than 100 pages (%d), it will not be downloaded "
                              "in PDF format.",
                              id, page_count);
            } else if (s.kestrio->BE_ABAP_get_spool_as_pdf(jobname, jobcount, destination.c_str(), id, default_path,
                                                            &spool_err) != 0) {
                text = format("Failed to download Spool number '%s' as PDF: %s", id, spool_err.text);
            }
            if (!text.empty()) {
                job_trace(s.orderno, s.runno, text);
                // The note is put where the spool itself went, which may be the requested file and
                // not the job output.
                s.append_to(destination, format("\n%s\n", text.c_str()));
            }
        }
        BE_COMMON_JCO_table_delete(&requests);
    }
}

// The execution server, client and system into the job output, unless switched off.
void append_execution_facts(Stats& s, OrdinaryRun& r) {
    std::string add_info;
    ULVError quiet{};
    // On by default: the facts are left out only when the key can be read and holds something
    // other than Y.
    if (sap_key("APPEND_ADD_INFO_TO_SYSOUT", add_info, &quiet) != 0 || add_info == "Y") {
        std::string text;
        if (is_one_of(s.mode.c_str(), {"RUN_COPY", "RUN_ORG", "CREATE", "DA_WRITE", "DA_DETECTOR", "EXTERNAL"}))
            text += format("\nExecution Server : %s", r.exec_server.c_str());
        text += format("\nSAP Client       : %s\n", s.kestrio->GetClient());
        if (s.kestrio->GetSid()[0] != '\0') text += format("\nSystem ID        : %s\n", s.kestrio->GetSid());
        s.append(text);
    }
}

// The job's steps and their variants into the job output, when switched on.
void append_steps(Stats& s, OrdinaryRun& r) {
    std::string var_info;
    ULVError quiet{};
    // Off by default, the reverse of the facts above: the key must be readable and hold Y, and the
    // job mode must be one whose steps are shown.
    if (sap_key("APPEND_VAR_INFO_TO_SYSOUT", var_info, &quiet) == 0 && var_info == "Y" &&
        is_one_of(s.mode.c_str(), {"RUN_COPY", "RUN_ORG", "CREATE", "EXTERNAL"})) {
        int steps_rc = write_steps(s, &r.steps);
        // An earlier failure, such as the spool note that could not be written, is not replaced by
        // the result of the steps.
        if (r.result == 0) r.result = steps_rc;
    }
}

}  // namespace

extern "C" int BE_action_stats(BeConnection* connection, AttrList* in, AttrList* out, const char* procid_path,
                               const char* orderno, const char* runno, ULVError* err) {
    BE_TRACE(3, "entry: '%s'", procid_path);
    // A run failed by tracking for its duration gets only that note.
    char limit[32] = "";
    ULVError quiet{};
    // Checked before the request is read, so such a run needs neither a job mode nor an SAP
    // object. The call itself counts as done and returns 0.
    if (BE_COMMON_get_data_from_file(procid_path, "FAIL_DAYS_LIMIT", 31, limit, &quiet) == 0) {
        BE_COMMON_UpdateError(err, 1, "Job passed max days limit %s", limit);
        BE_COMMON_handle_update_sysout(in, out, orderno, runno, err != nullptr ? err->text : "", 1, &quiet);
        return 0;
    }

    Stats s;
    s.connection = connection;
    s.in = in;
    s.out = out;
    s.procid_path = procid_path;
    s.orderno = orderno;
    s.runno = runno;
    s.err = err;
    int rc = request(in, "SAPR3-JOB_MODE", 20, 'M', s.mode, err);
    if (rc != 0) return rc;
    rc = request(in, "SAPR3-INC_APP_STAT", 5, 'O', s.inc_app_stat, err);
    if (rc == 1) return 1;
    char version[8] = "";
    ULVError local{};
    if (BE_COMMON_get_xbpVersion_from_AccountFile(in, version, &local) == 0 && version[0] != '\0') {
        // A version found for the account replaces the 2.0 set in Stats. Later steps compare it
        // with the exact text 3.0 to choose how logs and spools are fetched.
        s.xbp = version;
    } else {
        BE_TRACE(2, "XBP version was not found - add %s as default", "2.0");
    }
    // Must be built before a mode is chosen, because each of them reads the size of this file or
    // appends to it.
    BE_COMMON_build_sysout_name(s.sysout, in, 0);

    // These two reports return directly because they take no object, so there is nothing for
    // finish to close.
    if (is_one_of(s.mode.c_str(), {"EVENT_TRIGGER", "EVENT_WATCHER", "MANAGE_SAP_PROFILE"})) return event_job(s);
    if (s.mode == "DA_DETECTOR") return detector_job(s);
    // Passing the result through finish closes an owned object on each way out of ordinary_job,
    // errors included, and hands the result back unchanged.
    return s.finish(ordinary_job(s));
}
