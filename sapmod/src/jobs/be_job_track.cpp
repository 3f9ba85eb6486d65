// The TRACK verb of a run: where the run stands in SAP, mostly answered from the tracked-job list
// of the bulk pass; the account's failure window; batch-input groups; InfoPackage details; the
// version object kept for the statistics that follow an ended run.
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <tuple>

#include "common/be_common.h"
#include "entry/be_env.h"
#include "jobs/be_job.h"
#include "common/be_trace.h"
#include "runtime/core/gm_param.h"
#include "runtime/core/gm_time.h"
#include "runtime/os/os_file.h"

namespace {

constexpr const char* kNotFound = ">>>ERROR: The keyword '%s' was not found.";
constexpr const char* kAppendFailed = ">>> Error: Apend |%s| parameter and |%s| value to list";

bool is(const char* a, const char* b) { return std::strcmp(a, b) == 0; }
bool ended(const char* status) { return is(status, "F") || is(status, "A"); }
bool parent_mode(const char* mode) {
    return is(mode, "CREATE") || is(mode, "RUN_COPY") || is(mode, "RUN_ORG") || is(mode, "EXTERNAL");
}
bool is_bw_run(const char* mode) { return is(mode, "IP_RUN_ORG") || is(mode, "PC_RUN_ORG"); }

int request_value(AttrList* list, const char* key, char* value, std::size_t size, int max, char mode, ULVError* err) {
    value[0] = '\0';
    char* found = nullptr;
    const int rc = BE_COMMON_get_value(list, key, &found, max, mode, err);
    if (rc == 0) BE_COMMON_copy_cut(value, size, found);
    return rc;
}

int connection_setting(BeConnection* connection, const char* key, char* value, std::size_t size) {
    value[0] = '\0';
    if (connection == nullptr) return 3;
    ULVError quiet{};
    return request_value(&connection->Attributes, key, value, size, static_cast<int>(size) - 1, 'O', &quiet);
}

int set_output(AttrList* out, const char* name, const char* value) {
    return out != nullptr ? ULVAPI_UTILS_AttrListValueSet(out, name, value) : 2;
}

void now_seconds(char* text, std::size_t size) {
    std::snprintf(text, size, "%" PRId64, GM_TIME_time(nullptr));
}

const char* job_status_of(const char* letter) {
    if (ended(letter)) return "5";
    if (letter[0] != '\0' && letter[1] == '\0' && std::strchr("IPRSY", letter[0]) != nullptr) return "4";
    return "7";
}

// The run's procid file, loaded once per call; its keys come from that one load.
class Procid {
public:
    // Nearly every run has its file: it is read at once, and only a file that could not be read
    // is looked for.
    explicit Procid(const char* path) : path_(path) {
        loaded_ = GM_PARAM_load_file(&list_, path) == GM_RC_OK;
        if (!loaded_) ULVLIST_clear(&list_);
        present_ = loaded_ || OS_FILE_check_existence(path, 0) == 1;
    }
    ~Procid() { ULVLIST_clear(&list_); }
    Procid(const Procid&) = delete;
    Procid& operator=(const Procid&) = delete;

    bool present() const { return present_; }
    bool loaded() const { return loaded_; }
    // 0 found (cut to max characters), 3 absent (no error: a caller that needs the key says
    // so), 1 the file could not be loaded.
    int get(const char* key, int max, char* value, ULVError* err) {
        value[0] = '\0';
        if (!loaded_) {
            BE_COMMON_UpdateError(err, 1, "Failed to load file: '%s'", path_);
            return 1;
        }
        char* found = nullptr;
        if (GM_PARAM_list_get_ptr(&list_, key, &found) != GM_RC_OK || found == nullptr) return 3;
        BE_COMMON_copy_cut(value, static_cast<std::size_t>(max) + 1, found);
        return 0;
    }

private:
    const char* path_;
    ULVLIST_handle_typ list_{};
    bool present_ = false;
    bool loaded_ = false;
};

// The settings of one account from one read of the accounts file (kept while the file is
// unchanged); the file's look-ups are held while the settings are.
class AccountSettings {
public:
    AccountSettings(AttrList* in, const char* account) {
        char path[BE_COMMON_PATH_SIZE] = "";
        if (!BE_COMMON_get_account_file(path, in)) return;
        file_ = BE_COMMON_accounts_file(path);
        if (!file_->loaded) return;
        turn_ = std::unique_lock<std::mutex>(file_->mutex);
        GM_PARAM_subtable_list_find(&file_->list, account, &entries_);
    }
    AccountSettings(const AccountSettings&) = delete;
    AccountSettings& operator=(const AccountSettings&) = delete;
    // The value, or an empty text.
    const char* get(const char* key) {
        char* value = nullptr;
        if (entries_ == nullptr || GM_PARAM_list_get_ptr(entries_, key, &value) != GM_RC_OK || value == nullptr)
            return "";
        return value;
    }

private:
    std::shared_ptr<const BeTableRead> file_;
    std::unique_lock<std::mutex> turn_;   // released before the file
    ULVLIST_handle_typ* entries_ = nullptr;
};

// DATA\SAP.dat, as one read of it (kept between calls while the file is unchanged).
class SapTable {
public:
    // 0 found (cut to max characters), 3 absent or unreadable; value empty then.
    int get(const char* key, int max, char* value) {
        std::lock_guard<std::mutex> turn(sap_->mutex);
        char* found = nullptr;
        if (!sap_->loaded || GM_PARAM_list_get_ptr(&sap_->list, key, &found) != GM_RC_OK || found == nullptr) {
            value[0] = '\0';
            return 3;
        }
        BE_COMMON_copy_cut(value, static_cast<std::size_t>(max) + 1, found);
        return 0;
    }

private:
    std::shared_ptr<const BeSapSettings> sap_ = BE_COMMON_sap_settings();
};

// The version object of one call: borrowed from the connection record, or opened by the call
// and then handed to the record for an ended run or closed.
class CallObject {
public:
    explicit CallObject(BeConnection* connection) : connection_(connection) {}
    ~CallObject() {
        if (owned_) close();
    }
    CallObject(const CallObject&) = delete;
    CallObject& operator=(const CallObject&) = delete;

    Kestrio* get() const { return object_; }
    void borrow(Kestrio* object) {
        object_ = object;
        owned_ = false;
    }
    // BE_ENV_open's result.
    int open(const char* account, AttrList* in, ULVError* err) {
        if (object_ != nullptr) return 0;
        const int rc = BE_ENV_open(account, connection_, in, &object_, err, true);
        owned_ = rc == 0 && object_ != nullptr;
        return rc;
    }
    // An opened object goes to the connection record for an ended run, else it is closed.
    void settle(const char* status) {
        if (!owned_) return;
        if (ended(status) && connection_ != nullptr) {
            auto* held = static_cast<Kestrio*>(connection_->UserData);
            if (held != nullptr && held != object_) {
                ULVError quiet{};
                BE_ENV_close(&held, &quiet);
            }
            connection_->UserData = object_;
            object_ = nullptr;
            owned_ = false;
            return;
        }
        close();
    }

private:
    void close() {
        ULVError quiet{};
        BE_ENV_close(&object_, &quiet);
        owned_ = false;
    }
    BeConnection* connection_;
    Kestrio* object_ = nullptr;
    bool owned_ = false;
};

// The output variables of the call, merged into the output list at the end.
class Variables {
public:
    ~Variables() { ULVLIST_clear(&list_); }
    ULVLIST_handle_typ* list() { return &list_; }
    int add(const char* name, const char* value, int prefix, ULVError* err) {
        if (BE_COMMON_ioalist_append(&list_, name, value, prefix) == 0) return 0;
        BE_COMMON_UpdateError(err, 1, kAppendFailed, name, value);
        return 1;
    }
    // The variables of a list of the module's own, taken as they are named.
    void take(const AttrList* pieces) {
        ULVError quiet{};
        for (int i = 0; pieces->Attributes != nullptr && i < pieces->count; ++i) {
            const Attr& a = pieces->Attributes[i];
            if (a.name != nullptr) add(a.name, a.value != nullptr ? a.value : "", 0, &quiet);
        }
    }
    int merge(AttrList* out, ULVError* err) {
        AttrList temp{};
        int rc = ULVAPI_UTILS_list2attr(&list_, &temp);
        if (rc != 0) {
            ULVAPI_utils_release_attr(&temp);
            BE_COMMON_UpdateError(err, rc, "ULVAPI_UTILS_list2attr failed");
            return rc;
        }
        // The append gives the list new storage; the items it had belong to the host, which
        // frees its own areas once it sees them replaced.
        rc = ULVAPI_UTILS_AttrListAppend_Attr2Attr(&temp, out);
        ULVAPI_utils_release_attr(&temp);
        if (rc != 0) BE_COMMON_UpdateError(err, rc, "ULVAPI_UTILS_AttrListAppend_Attr2Attr failed");
        return rc;
    }

private:
    ULVLIST_handle_typ list_{};
};

// A batch-input group: every session job of the group's status file is read and its letter
// written back. The group runs while a session job has a letter other than F, A and E.
void group_status(Kestrio* kestrio, const char* orderno, const char* runno, char* status, ULVError* err) {
    status[0] = '\0';
    char path[BE_COMMON_PATH_SIZE] = "";
    BE_COMMON_build_bi_status_name(path, orderno, runno);
    ULVLIST_handle_typ sections{};
    if (GM_PARAM_subtable_load_file(&sections, path) != GM_RC_OK) {
        BE_TRACE(1, "Failed to load batch input status file '%s'", path);
        GM_PARAM_subtable_list_clear(&sections);
        return;
    }
    bool running = false;
    for (ULVLIST_node* n = sections.head; n != nullptr; n = n->next) {
        auto* section = reinterpret_cast<GM_PARAM_subtable*>(n->data);
        char session[GM_PARAM_GET_SIZE] = "";
        char jobcount[GM_PARAM_GET_SIZE] = "";
        if (GM_PARAM_list_get(&section->entries, "SESSIONNAME", session, sizeof session) != GM_RC_OK ||
            GM_PARAM_list_get(&section->entries, "JOBCOUNT", jobcount, sizeof jobcount) != GM_RC_OK)
            continue;
        char letter[2] = "";
        if (kestrio->BE_ABAP_job_status_get(session, jobcount, letter, err) != 0) continue;
        if (!is(letter, "F") && !is(letter, "A") && !is(letter, "E")) running = true;
        GM_PARAM_list_set(&section->entries, "STATUS", letter);
        if (GM_PARAM_subtable_list_save(&sections, path) != GM_RC_OK)
            BE_TRACE(1, "Failed to save batch input status file '%s'", path);
    }
    GM_PARAM_subtable_list_clear(&sections);
    std::strcpy(status, running ? "R" : "F");
}

// The chain's processes into the output variables; a failure is only traced.
void chain_processes(Kestrio* kestrio, AttrList* in, const char* chain, const char* log, Variables& vars) {
    ULVError quiet{};
    const int rc = be_track_pc_processes_info(in, kestrio, chain, log, vars.list(), &quiet);
    if (rc != 0) BE_TRACE(1, "Failed to read the processes of chain '%s' log '%s': %s", chain, log, quiet.text);
}

// The status read of a run by its job mode: 0 read, 1 failed, 5 no status could be given.
int read_status(Kestrio* kestrio, const char* mode, char* jobname, const char* jobcount, AttrList* in,
                const char* procid_path, char* status, Variables& vars, ULVError* err) {
    if (is(mode, "IP_RUN_ORG")) return kestrio->ip_status_get(jobcount, status, err);
    if (is(mode, "PC_RUN_ORG")) {
        const int rc = be_track_pc_status(kestrio, in, jobname, jobcount, status, procid_path, err);
        if (rc != 0) {
            std::strcpy(status, "R");
            return 0;
        }
        chain_processes(kestrio, in, jobname, jobcount, vars);
        return 0;
    }
    return kestrio->BE_ABAP_job_status_get(jobname, jobcount, status, err);
}

}  // namespace

extern "C" {

int BE_handle_unavailable_account(const char* account, AttrList* out, const char* wait_sap_recover) {
    if (wait_sap_recover != nullptr && wait_sap_recover[0] != '\0' && std::atoi(wait_sap_recover) != 0) return 0;
    BE_TRACE(1, "Account '%s' is unavailable: the run is reported running", account);
    set_output(out, "JOBSTATUS", "4");
    return 1;
}

int BE_JOB_add_job_to_account_list(const char* procid_path, int conn_state, const char* account, char* jobname,
                                   const char* jobcount, char* status, int detect_child, const char* job_mode,
                                   ULVError* err) {
    std::strcpy(status, "N");
    // Past the window (2), without one (3) or given up (4) the job's end is unknown: it is
    // reported so instead of running on.
    if (conn_state == 2 || conn_state == 3 || conn_state == 4) {
        BE_TRACE(1, ">>>Permanent problem with account '%s' - reported job '%s' '%s' with unknown status", account,
                 jobname, jobcount);
    } else if (conn_state == 1) {
        // The window runs already: listing the job again would only add a second entry.
        std::strcpy(status, "R");
    } else {
        char owner[33] = "";
        const int rc = BE_COMMON_get_data_from_file(procid_path, "EXTERNAL_USER_NAME", 32, owner, err);
        if (rc != 0) return rc;
        if (BE_TRACK_insert_2_list(account, owner, jobname, jobcount, "N", detect_child, job_mode) != 0)
            BE_TRACE(1, "Failed to add job '%s' '%s' to the list of account '%s'", jobname, jobcount, account);
        std::strcpy(status, "R");
    }
    BE_COMMON_UpdateError(err, 5, ">>>ERROR: Fail to connect for proc_name=<%s>, proc_id=<%s>, account=<%s>",
                          jobname, jobcount, account);
    return 0;
}

int get_background_job_details(Kestrio* kestrio, const char* request_number, char* jobname, char* jobcount,
                               ULVError* err) {
    jobname[0] = '\0';
    jobcount[0] = '\0';
    const int rc = kestrio->get_back_job_details(request_number, jobname, jobcount, err);
    for (std::size_t n = std::strlen(jobname); n > 0 && jobname[n - 1] == ' ';) jobname[--n] = '\0';
    return rc;
}

}  // extern "C"

namespace {

// The InfoPackage details as output variables.
int ip_details(Kestrio* kestrio, const char* request_number, Procid& procid, const char* procid_path,
               Variables& vars, ULVError* err) {
    if (vars.add("SAPR3-InfoPackage_RNR", request_number, 1, err) != 0) return 1;
    if (!kestrio->GetUseExtended()) {
        if (kestrio->reset_background_jobname() == 1 && vars.add("SAPR3-BACKJOBNAME", "", 1, err) != 0) return 1;
        return vars.add("SAPR3-JOBCOUNT", "", 1, err);
    }
    char known_name[33] = "";
    char known_count[9] = "";
    for (auto [key, max, value] : {std::tuple{"IP_BACK_JOBNAME", 32, known_name},
                                   std::tuple{"IP_BACK_JOBCOUNT", 8, known_count}}) {
        const int rc = procid.get(key, max, value, err);
        if (rc != 0) {
            BE_COMMON_UpdateError(err, rc, kNotFound, key);
            return rc;
        }
    }
    if (known_name[0] != '\0' && known_count[0] != '\0' && known_name[0] != ' ' && known_count[0] != ' ') return 0;
    char name[33] = "";
    char count[33] = "";
    ULVError quiet{};
    if (get_background_job_details(kestrio, request_number, name, count, &quiet) == 0) {
        if (BE_COMMON_set_data_to_file(procid_path, "IP_BACK_JOBNAME", name, &quiet) != 0 ||
            BE_COMMON_set_data_to_file(procid_path, "IP_BACK_JOBCOUNT", count, &quiet) != 0)
            BE_TRACE(1, "Failed to store the InfoPackage job in '%s'", procid_path);
    } else {
        name[0] = '\0';
        count[0] = '\0';
    }
    // SAP names an InfoPackage's job "BI_BTCH" followed by the request id: only the id is shown.
    const char* shown = std::strlen(name) >= 7 ? name + 7 : "";
    if (vars.add("SAPR3-BACKJOBNAME", shown, 1, err) != 0) return 1;
    return vars.add("SAPR3-JOBCOUNT", count, 1, err);
}

}  // namespace

extern "C" int add_ip_back_job_details(Kestrio* kestrio, const char* request_number, const char* procid_path,
                                       AttrList* out, ULVError* err) {
    Procid procid(procid_path);
    Variables vars;
    const int rc = ip_details(kestrio, request_number, procid, procid_path, vars, err);
    if (rc != 0) return rc;
    return vars.merge(out, err);
}

namespace {

// A step of TRACK that ends the call gives the call's result; std::nullopt goes on to the next.
using Answer = std::optional<int>;

// What one TRACK call carries from one step to the next.
struct TrackRun {
    TrackRun(BeConnection* c, AttrList* request, AttrList* output, const char* path, ULVError* error)
        : connection(c), in(request), out(output), procid_path(path), err(error), procid(path), object(c) {}

    BeConnection* connection;
    AttrList* in;
    AttrList* out;
    const char* procid_path;
    ULVError* err;
    char status[2] = "";
    Procid procid;
    Variables vars;
    CallObject object;
    char mode[21] = "";
    char now[32] = "";
    char orderno[33] = "";
    char runno[33] = "";
    char inc_app[6] = "";
    char child_setting[32] = "";
    char wait_child[32] = "";
    ULVError quiet{};
    char account[65] = "";
    char xbp[16] = "2.0";
    std::optional<SapTable> sap;   // read once the request is
    char owner[33] = "";
    char jobname[34] = "";
    char jobcount[31] = "";
    char chain[26] = "";   // the chain id as stored, before the list pads the job name
    bool tracker = false;
    int detect_child = 0;
    char per_job[8] = "";
    char wait[32] = "";
    int state = 0;
    bool child_xml_sent = false;
    char status_text[32] = "";   // the status letter's text, once the scheduler's status is set
};

// A version object for a step that needs one, opened on the run's account when the call has
// none yet; 6 when the account is unavailable and the run is reported so.
Answer open_object_for_step(TrackRun& run) {
    if (run.object.get() == nullptr && run.object.open(run.account, run.in, &run.quiet) == 6 &&
        BE_handle_unavailable_account(run.account, run.out, run.wait) == 1)
        return 6;
    return std::nullopt;
}

// 6 when bulk tracking marks the run's account unavailable and the run is reported so.
Answer account_unavailable(TrackRun& run) {
    char account_status[32] = "";
    ULVError account_err{};
    if (be_track_get_account_status(run.account, account_status, &account_err) == 0 &&
        is(account_status, "UNAVAILABLE") && BE_handle_unavailable_account(run.account, run.out, run.wait) == 1) {
        if (run.err != nullptr) *run.err = account_err;
        return 6;
    }
    return std::nullopt;
}

// The job reported unreachable on its account (see BE_JOB_add_job_to_account_list) in the
// account's failure-window state; its non-zero result ends the call.
Answer report_unreachable(TrackRun& run, const char* account) {
    const int rc = BE_JOB_add_job_to_account_list(run.procid_path, run.state, account, run.jobname, run.jobcount,
                                                  run.status, run.detect_child, run.mode, run.err);
    if (rc != 0) return rc;
    return std::nullopt;
}

Answer take_job_mode(TrackRun& run);
Answer read_request(TrackRun& run);
Answer answer_run_not_in_sap(TrackRun& run);
Answer read_tracking_keys(TrackRun& run);
void read_options(TrackRun& run);
Answer read_status_per_job(TrackRun& run);
Answer read_status_of_account(TrackRun& run);
Answer add_app_module_status(TrackRun& run);
Answer follow_ended_chain(TrackRun& run);
Answer set_status_outputs(TrackRun& run);
Answer add_rerun_step(TrackRun& run);
Answer add_chain_log_id(TrackRun& run);
int send_outputs(TrackRun& run);

}  // namespace

extern "C" int BE_action_track(BeConnection* connection, AttrList* in, AttrList* out, const char* procid_path,
                               ULVError* err) {
    BE_TRACE(3, "entry: '%s'", procid_path);
    TrackRun run(connection, in, out, procid_path, err);
    if (Answer done = take_job_mode(run)) return *done;
    if (Answer done = read_request(run)) return *done;
    if (Answer done = answer_run_not_in_sap(run)) return *done;
    if (Answer done = read_tracking_keys(run)) return *done;
    read_options(run);
    if (Answer done = is(run.per_job, "Y") ? read_status_per_job(run) : read_status_of_account(run)) return *done;
    if (Answer done = add_app_module_status(run)) return *done;
    if (Answer done = follow_ended_chain(run)) return *done;
    if (Answer done = set_status_outputs(run)) return *done;
    if (Answer done = add_rerun_step(run)) return *done;
    if (Answer done = add_chain_log_id(run)) return *done;
    return send_outputs(run);
}

namespace {

// The job mode, from the request or the procid file; event-raising and profile jobs have ended
// once submitted.
Answer take_job_mode(TrackRun& run) {
    int rc = request_value(run.in, "SAPR3-JOB_MODE", run.mode, sizeof run.mode, 20, 'O', run.err);
    if (rc == 3) {
        rc = run.procid.get("SAPR3-JOB_MODE", 20, run.mode, run.err);
        if (rc != 0) {
            BE_COMMON_UpdateError(run.err, rc, kNotFound, "SAPR3-JOB_MODE");
            return rc;
        }
    } else if (rc != 0) {
        return rc;
    }
    now_seconds(run.now, sizeof run.now);
    if (is(run.mode, "EVENT_TRIGGER") || is(run.mode, "MANAGE_SAP_PROFILE")) {
        set_output(run.out, "JOBSTATUS", "5");
        set_output(run.out, "CMRTPROP", run.now);
        set_output(run.out, "CM_STATUS", "N/A");
        return 0;
    }
    return std::nullopt;
}

// The request and the account's settings; the account's settings and the SAP table are each
// loaded once for the call.
Answer read_request(TrackRun& run) {
    AttrList* in = run.in;
    ULVError* quiet = &run.quiet;
    int rc = 0;
    if ((rc = request_value(in, "ORDERNO", run.orderno, sizeof run.orderno, 32, 'M', run.err)) != 0) return rc;
    if ((rc = request_value(in, "RUNNO", run.runno, sizeof run.runno, 32, 'M', run.err)) != 0) return rc;
    request_value(in, "SAPR3-INC_APP_STAT", run.inc_app, sizeof run.inc_app, 5, 'O', quiet);
    request_value(in, "SAPR3-JOB_STATUS_CHILD", run.child_setting, sizeof run.child_setting, 31, 'O', quiet);
    request_value(in, "SAPR3-JOB_WAIT_CHILD", run.wait_child, sizeof run.wait_child, 31, 'O', quiet);
    if (request_value(in, "SAPR3-ACCOUNT", run.account, sizeof run.account, 64, 'O', quiet) == 0) {
        AccountSettings settings(in, run.account);
        const char* version = settings.get("XBP_VERSION");
        if (is(version, "XBP10")) std::strcpy(run.xbp, "1.0");
        if (is(version, "XBP30")) std::strcpy(run.xbp, "3.0");
        const char* host = settings.get("SAPR3-ASHOST");
        if (host[0] == '\0') host = settings.get("SAPR3-MSHOST");
        if (host[0] != '\0') run.vars.add("SAPR3-HOST_NAME", host, 1, quiet);
        const char* user = settings.get("SAPR3-USER");
        if (user[0] != '\0') run.vars.add("SAPR3-ACC_OWNER", user, 1, quiet);
    } else if (BE_COMMON_get_xbpVersion_from_AccountFile(in, run.xbp, quiet) != 0 || run.xbp[0] == '\0') {
        std::strcpy(run.xbp, "2.0");
    }
    run.sap.emplace();
    return std::nullopt;
}

// A run whose submission failed never started in SAP; detector runs end at once.
Answer answer_run_not_in_sap(TrackRun& run) {
    if (run.procid.present()) {
        char failed[2] = "";
        const int rc = run.procid.get("SUBMISSION_FAILURE", 1, failed, run.err);
        if (rc == 1) return 1;
        if (rc == 0) {
            set_output(run.out, "JOBSTATUS", "5");
            set_output(run.out, "CMRTPROP", is_bw_run(run.mode) ? run.now : "FINISHED");
            run.vars.add("SAPR3-STATUS", "FINISHED", 1, &run.quiet);
            return run.vars.merge(run.out, run.err);
        }
    }
    if (is(run.mode, "DA_DETECTOR")) return set_output(run.out, "JOBSTATUS", "5") == 0 ? 0 : 2;
    return std::nullopt;
}

// The owner and the two tracking keys of the job mode, from the procid file.
Answer read_tracking_keys(TrackRun& run) {
    const char* first_key = "JOBNAME";
    const char* second_key = "JOBCOUNT";
    int first_max = 32;
    int second_max = 8;
    if (is(run.mode, "IP_RUN_ORG")) {
        first_key = "IP_TECH_NAME";
        second_key = "IP_RNR";
        first_max = second_max = 30;
    } else if (is(run.mode, "PC_RUN_ORG")) {
        first_key = "PC_CHAIN_ID";
        second_key = "PC_LOG_ID";
        first_max = second_max = 25;
    }
    for (auto [key, max, value] : {std::tuple{"EXTERNAL_USER_NAME", 32, run.owner},
                                   std::tuple{first_key, first_max, run.jobname},
                                   std::tuple{second_key, second_max, run.jobcount}}) {
        const int rc = run.procid.get(key, max, value, run.err);
        if (rc != 0) {
            BE_COMMON_UpdateError(run.err, rc, kNotFound, key);
            set_output(run.out, "JOBSTATUS", "7");
            return 1;
        }
    }
    BE_COMMON_copy_cut(run.chain, sizeof run.chain, run.jobname);
    return std::nullopt;
}

// The tracker flag, the detect-child flag and the per-job connection setting.
void read_options(TrackRun& run) {
    char enable[32] = "";
    run.tracker = run.sap->get("ENABLE_TRACK", 31, enable) == 0 && (enable[0] == 'Y' || enable[0] == 'y');
    run.detect_child = BE_COMMON_is_parent_job(run.in, &run.quiet) ? 1 : 0;
    connection_setting(run.connection, "CONNECT_PERJOB", run.per_job, sizeof run.per_job);
}

// With a connection per job: the status read through the object of the connection record,
// without the tracked-job list.
Answer read_status_per_job(TrackRun& run) {
    Kestrio* held = run.connection != nullptr ? static_cast<Kestrio*>(run.connection->UserData) : nullptr;
    if (held == nullptr) {
        BE_COMMON_UpdateError(run.err, 1, "NULL connection user data received");
        return 1;
    }
    run.object.borrow(held);
    int rc = 0;
    if (is(run.mode, "BATCHINPUT") && is(run.jobcount, "BI_GROUP")) {
        // A group has no job of its own in SAP: its sessions' jobs are read.
        group_status(held, run.orderno, run.runno, run.status, run.err);
    } else {
        rc = read_status(held, run.mode, run.jobname, run.jobcount, run.in, run.procid_path, run.status, run.vars,
                         run.err);
    }
    if (rc == 1) run.status[0] = '\0';
    if (rc == 5) {
        rc = BE_JOB_add_job_to_account_list(run.procid_path, 0, "", run.jobname, run.jobcount, run.status,
                                            run.detect_child, run.mode, run.err);
        if (rc != 0) return rc;
    }
    run.sap->get("WAIT_SAP_RECOVER", 31, run.wait);
    return std::nullopt;
}

Answer ask_tracked_list(TrackRun& run, bool* answered);
void report_from_bulk_pass(TrackRun& run);
Answer read_status_directly(TrackRun& run);

// Through the run's account: the account's availability, then the tracked-job list, the bulk
// pass alone, or a read of SAP.
Answer read_status_of_account(TrackRun& run) {
    run.sap->get("WAIT_SAP_RECOVER", 31, run.wait);
    const int rc = request_value(run.in, "SAPR3-ACCOUNT", run.account, sizeof run.account, 64, 'M', run.err);
    if (rc != 0) return rc;
    if (Answer done = account_unavailable(run)) return done;
    bool answered = false;
    if (!run.tracker) {
        if (Answer done = ask_tracked_list(run, &answered)) return done;
    }
    char list_only[8] = "";
    connection_setting(run.connection, "TRACK_LIST_ONLY", list_only, sizeof list_only);
    if (answered) return std::nullopt;
    if (list_only[0] == 'Y' || list_only[0] == 'y') {
        report_from_bulk_pass(run);
        return std::nullopt;
    }
    return read_status_directly(run);
}

// The status from the tracked-job list; *answered: the list gave it (or failed to).
Answer ask_tracked_list(TrackRun& run, bool* answered) {
    const char* account = run.account;
    int rc = BE_TRACK_check_acc_conn_stat(account, &run.state, run.mode, run.err);
    // A failing account is tried again once a pass (the bulk pass's try counts): when it
    // answers its window ends and the list answers as usual.
    if (rc == 0 && (run.state == 1 || run.state == 2) &&
        BE_TRACK_probe_due(account, run.mode, run.jobname, run.jobcount) == 1) {
        ULVError probe{};
        BE_TRACK_probe_account(run.connection, run.in, account, run.mode, run.jobname, run.jobcount, &probe);
        rc = BE_TRACK_check_acc_conn_stat(account, &run.state, run.mode, run.err);
    }
    if (rc == 0 && run.state == 1) {
        BE_TRACE(1, ">>>Account '%s' is still faulty.\nJob '%s' '%s' is reported as ACTIVE", account, run.jobname,
                 run.jobcount);
        std::strcpy(run.status, "R");
        *answered = true;
        return std::nullopt;
    }
    if (rc == 0 && run.state == 2) {
        if (Answer done = report_unreachable(run, account)) return done;
        *answered = true;
        return std::nullopt;
    }
    if (rc == 0) {
        rc = BE_TRACK_find_and_get_stat(account, run.jobname, run.jobcount, run.status, run.mode);
        if (run.state == 4 && (rc == 3 || is(run.status, "N"))) {
            rc = BE_JOB_add_job_to_account_list(run.procid_path, run.state, account, run.jobname, run.jobcount,
                                                run.status, run.detect_child, run.mode, run.err);
            if (rc != 0) return rc;
        }
    }
    if (rc == 0) {
        *answered = true;
    } else if (rc == 1) {
        run.status[0] = '\0';
        BE_COMMON_UpdateError(run.err, 1,
                              ">>>ERROR: Fail to check in list for proc_name=<%s>, proc_id=<%s>, "
                              "account=<%s>",
                              run.jobname, run.jobcount, account);
        *answered = true;
    } else if (rc != 3) {
        run.status[0] = '\0';
        BE_COMMON_UpdateError(run.err, 1,
                              ">>>ERROR: Unexpected return from check in list for proc_name=<%s>, "
                              "proc_id=<%s>, account=<%s>",
                              run.jobname, run.jobcount, account);
        *answered = true;
    }
    return std::nullopt;
}

// The status comes from the bulk pass only: the job runs, and is put on the tracked-job list.
void report_from_bulk_pass(TrackRun& run) {
    std::strcpy(run.status, "R");
    if (!is(run.wait_child, "Y") &&
        BE_TRACK_insert_2_list(run.account, run.owner, run.jobname, run.jobcount, "R", run.detect_child, run.mode) !=
            0)
        BE_TRACE(1, "Failed to add job '%s' '%s' to the tracked list", run.jobname, run.jobcount);
}

Answer read_status_by_mode(TrackRun& run, int* read_rc);
Answer settle_status_read(TrackRun& run, int read_rc);

// The status read from SAP through an object opened for the account. An account in its failure
// window is tried once a pass.
Answer read_status_directly(TrackRun& run) {
    const char* account = run.account;
    int open_rc = 1;
    const int check = BE_TRACK_check_acc_conn_stat(account, &run.state, run.mode, &run.quiet);
    if (check == 3) run.state = 0;
    const bool window = check == 0 && (run.state == 1 || run.state == 2);
    const bool probing = window && BE_TRACK_probe_due(account, run.mode, run.jobname, run.jobcount) == 1;
    const bool opened = check == 3 || run.state == 0 || run.state == 3 || probing;
    if (opened) {
        open_rc = run.object.open(account, run.in, run.err);
        if (open_rc == 6 && BE_handle_unavailable_account(account, run.out, run.wait) == 1) return 6;
    }
    if (opened && open_rc == 0 && run.object.get() != nullptr && probing) {
        BE_TRACK_account_recovered(account, run.mode);
        run.state = 0;
    }
    if (window && !probing && run.state == 1) {
        BE_TRACE(1, ">>>Account '%s' is still faulty.\nJob '%s' '%s' is reported as ACTIVE", account, run.jobname,
                 run.jobcount);
        std::strcpy(run.status, "R");
        return std::nullopt;
    }
    if (open_rc != 0 || run.object.get() == nullptr) {
        // The window may have ended while the account was tried.
        if (probing) BE_TRACK_check_acc_conn_stat(account, &run.state, run.mode, &run.quiet);
        if (Answer done = report_unreachable(run, account)) return done;
        if (opened) BE_TRACK_probe_taken(account, run.mode, run.jobname, run.jobcount);
        return std::nullopt;
    }
    int read_rc = 0;
    if (Answer done = read_status_by_mode(run, &read_rc)) return done;
    return settle_status_read(run, read_rc);
}

Answer track_event_watcher(TrackRun& run);

// The status read by job mode; *read_rc: 0 read, 1 failed, 5 no status could be given.
Answer read_status_by_mode(TrackRun& run, int* read_rc) {
    Kestrio* kestrio = run.object.get();
    if (is(run.mode, "EVENT_WATCHER")) return track_event_watcher(run);
    if (is(run.mode, "BATCHINPUT") && is(run.jobcount, "BI_GROUP")) {
        group_status(kestrio, run.orderno, run.runno, run.status, run.err);
    } else if (is(run.mode, "IP_RUN_ORG")) {
        if (ip_details(kestrio, run.jobcount, run.procid, run.procid_path, run.vars, &run.quiet) != 0)
            BE_TRACE(1, "InfoPackage details of '%s' not added: %s", run.jobcount, run.quiet.text);
        *read_rc = kestrio->ip_status_get(run.jobcount, run.status, run.err);
    } else {
        *read_rc = read_status(kestrio, run.mode, run.jobname, run.jobcount, run.in, run.procid_path, run.status,
                               run.vars, run.err);
    }
    return std::nullopt;
}

// An event watcher's run: the watcher sets the status outputs itself, and the matched event id
// and parameter go out as the variables the request names. Ends the call.
Answer track_event_watcher(TrackRun& run) {
    ULVError* quiet = &run.quiet;
    char event_id[33] = "";
    char event_parameter[65] = "";
    const int rc = BE_JOB_track_monitor_event_job(run.in, run.out, run.procid_path, run.object.get(), event_id,
                                                  event_parameter, run.err);
    char variable[300];
    char* name = nullptr;
    if (BE_COMMON_get_value(run.in, "SAPR3-JOB_EVENT_WATCH_ID_FOUND_VAR", &name, 256, 'O', quiet) == 0) {
        std::snprintf(variable, sizeof variable, "\\%s", name);
        run.vars.add(variable, event_id, 1, quiet);
    }
    name = nullptr;
    if (BE_COMMON_get_value(run.in, "SAPR3-JOB_EVENT_WATCH_PARAM_FOUND_VAR", &name, 256, 'O', quiet) == 0) {
        std::snprintf(variable, sizeof variable, "\\%s", name);
        run.vars.add(variable, event_parameter, 1, quiet);
    }
    run.vars.add("SAPR3-STATUS", "", 1, quiet);
    run.object.settle("");
    if (rc != 0) return rc;
    return run.vars.merge(run.out, run.err);
}

void take_children_status(TrackRun& run);

// After the read: a parent waiting for its children takes their status; a failed read empties
// the status, an unreachable account reports the job so; a job still running is released when
// intercepted and put on the tracked-job list; an ended parent has its children detected.
Answer settle_status_read(TrackRun& run, int read_rc) {
    Kestrio* kestrio = run.object.get();
    if (read_rc != 1 && read_rc != 5 && parent_mode(run.mode) && is(run.wait_child, "Y")) take_children_status(run);
    if (read_rc == 1) {
        run.status[0] = '\0';
        BE_TRACE(1, "Fail in get status for proc_name=<%s>, proc_id=<%s>, account=<%s>", run.jobname, run.jobcount,
                 run.account);
    } else if (read_rc == 5) {
        if (Answer done = report_unreachable(run, run.account)) return done;
    } else if (!ended(run.status)) {
        if (is(run.status, "I")) {
            ULVError released{};
            if (kestrio->BE_ABAP_release_intercepted(run.jobname, run.jobcount, "", &released) != 0)
                BE_TRACE(1, "Failed to release intercepted job '%s' '%s': %s", run.jobname, run.jobcount,
                         released.text);
        }
        if (!run.tracker && !is(run.wait_child, "Y") &&
            BE_TRACK_insert_2_list(run.account, kestrio->GetOwner(), run.jobname, run.jobcount, run.status,
                                   run.detect_child, run.mode) != 0)
            BE_TRACE(1, "Failed to add job '%s' '%s' to the tracked list", run.jobname, run.jobcount);
    } else if (parent_mode(run.mode) && run.detect_child != 0) {
        ULVError detect{};
        be_job_detect_child(kestrio, run.account, run.jobname, run.jobcount, run.status, run.detect_child, run.mode,
                            run.wait_child, run.tracker ? 1 : 0, &detect);
    }
    return std::nullopt;
}

// A parent that waits for its children takes their status, and their XML goes out in chunks.
void take_children_status(TrackRun& run) {
    char disable[32] = "N";
    if (run.sap->get("DISABLE_CHILD_XML", 31, disable) != 0) std::strcpy(disable, "N");
    std::string xml(BE_JOB_CHILD_XML_SIZE, '\0');
    ULVError child_err{};
    if (be_job_consider_child_status(run.object.get(), run.account, run.jobname, run.jobcount, run.status,
                                     run.child_setting, run.procid_path, run.in, xml.data(), disable,
                                     &child_err) != 0) {
        BE_TRACE(1, "Children of '%s' '%s' not considered: %s", run.jobname, run.jobcount, child_err.text);
    } else if (!is(disable, "Y")) {
        // The chunks go out with the call's other variables: the host's own
        // items stay the host's.
        AttrList pieces{};
        const int chunks = be_job_set_child_xml(&pieces, xml.c_str());
        if (chunks > 0) run.vars.take(&pieces);
        ULVAPI_utils_release_attr(&pieces);
        if (chunks > 0) {
            run.vars.add("SAPR3-CHILD_XML_NUM_OF_CHUNKS", std::to_string(chunks).c_str(), 1, &run.quiet);
            run.child_xml_sent = true;
        }
    }
}

// The application module of an XBP 3.0 job that ended.
Answer add_app_module_status(TrackRun& run) {
    if (!is(run.status, "F") || !is(run.inc_app, "yes") || !is(run.xbp, "3.0")) return std::nullopt;
    if (Answer done = open_object_for_step(run)) return done;
    if (run.object.get() != nullptr) {
        char letter[2] = "";
        ULVError app{};
        if (run.object.get()->BE_ABAP_get_app_mod_status(run.owner, run.jobname, run.jobcount, letter, &app) == 0) {
            if (letter[0] != '\0' && !is(letter, "F")) std::strcpy(run.status, letter);
        } else {
            BE_TRACE(1, "Application module status of '%s' '%s' failed: %s", run.jobname, run.jobcount, app.text);
        }
    }
    return std::nullopt;
}

// The processes and child jobs of an ended chain.
Answer follow_ended_chain(TrackRun& run) {
    if (!is(run.mode, "PC_RUN_ORG") || !ended(run.status)) return std::nullopt;
    if (Answer done = open_object_for_step(run)) return done;
    if (run.object.get() != nullptr) {
        chain_processes(run.object.get(), run.in, run.chain, run.jobcount, run.vars);
        be_job_follow_pc_children(run.object.get(), run.account, run.status, run.child_setting, run.wait_child,
                                  run.procid_path, run.in);
    }
    return std::nullopt;
}

// The scheduler's status and the status texts; an ended SAP job keeps an object for the
// statistics that follow.
Answer set_status_outputs(TrackRun& run) {
    char* text = run.status_text;
    BE_COMMON_conv_status(run.status[0], text);
    if (set_output(run.out, "JOBSTATUS", job_status_of(run.status)) != 0) BE_TRACE(1, "%s", "JOBSTATUS not set");
    set_output(run.out, "CM_STATUS", text);
    if (is_bw_run(run.mode)) {
        set_output(run.out, "CMRTPROP", run.now);
    } else {
        set_output(run.out, "CMRTPROP", text);
        if ((is(run.mode, "CREATE") || is(run.mode, "RUN_COPY") || is(run.mode, "RUN_ORG")) && ended(run.status)) {
            if (Answer done = open_object_for_step(run)) return done;
        }
    }
    run.vars.add("SAPR3-STATUS", text, 1, &run.quiet);
    return std::nullopt;
}

// The step a failed job is to be rerun from.
Answer add_rerun_step(TrackRun& run) {
    if (!is(job_status_of(run.status), "5") || !parent_mode(run.mode)) return std::nullopt;
    if (Answer done = open_object_for_step(run)) return done;
    if (run.object.get() != nullptr) {
        // The step goes out with the call's other variables: the host's own items stay the host's.
        AttrList step{};
        be_job_set_rerun_step(run.object.get(), run.in, &step, run.mode, run.jobname, run.jobcount,
                              run.status_text, run.child_setting);
        run.vars.take(&step);
        ULVAPI_utils_release_attr(&step);
    }
    return std::nullopt;
}

// The chain's log id.
Answer add_chain_log_id(TrackRun& run) {
    if (is(run.mode, "PC_RUN_ORG") && run.vars.add("SAPR3-ProcessChain_LogID", run.jobcount, 1, run.err) != 0) {
        run.object.settle(run.status);
        return run.err != nullptr ? run.err->code : 1;
    }
    return std::nullopt;
}

// The outputs merged into the output list, the object handed on or closed, and the account's
// availability once more.
int send_outputs(TrackRun& run) {
    // A child XML sent carries the time.
    if (run.child_xml_sent) run.vars.add("CMRTPROP", run.now, 0, &run.quiet);
    const int rc = run.vars.merge(run.out, run.err);
    run.object.settle(run.status);
    if (rc != 0) return rc;
    if (!is(run.per_job, "Y")) {
        if (Answer done = account_unavailable(run)) return *done;
    }
    return 0;
}

}  // namespace
