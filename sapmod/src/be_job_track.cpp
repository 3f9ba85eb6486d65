// The TRACK verb of a run: where the run stands in SAP, mostly answered from the tracked-job list
// of the bulk pass; the account's failure window; batch-input groups; InfoPackage details; the
// version object kept for the statistics that follow an ended run.
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <string>
#include <tuple>

#include "be_common.h"
#include "be_env.h"
#include "be_job.h"
#include "be_trace.h"
#include "runtime/core/gm_param.h"
#include "runtime/core/gm_time.h"
#include "runtime/os/os_file.h"

namespace {

constexpr const char* kSapFile = "DATA\\SAP.dat";
constexpr const char* kNotFound = ">>>ERROR: The keyword '%s' was not found.";
constexpr const char* kAppendFailed = ">>> Error: Apend |%s| parameter and |%s| value to list";

bool is(const char* a, const char* b) { return std::strcmp(a, b) == 0; }
bool ended(const char* status) { return is(status, "F") || is(status, "A"); }
bool parent_mode(const char* mode) {
    return is(mode, "CREATE") || is(mode, "RUN_COPY") || is(mode, "RUN_ORG") || is(mode, "EXTERNAL");
}
bool is_bw_run(const char* mode) { return is(mode, "IP_RUN_ORG") || is(mode, "PC_RUN_ORG"); }

// The value is emptied before the lookup, so on a non-zero result the caller holds an empty text
// and can go on with it when the key is optional. Callers pass max as one less than the buffer,
// such as 32 for orderno[33]. A result of 3 is what BE_action_track takes as "not in the request".
int request_value(AttrList* list, const char* key, char* value, std::size_t size, int max, char mode, ULVError* err) {
    value[0] = '\0';
    char* found = nullptr;
    const int rc = BE_COMMON_get_value(list, key, &found, max, mode, err);
    if (rc == 0) BE_COMMON_copy_cut(value, size, found);
    return rc;
}

// Errors go to a local record, so a setting that is not there leaves the caller's err alone. The
// limit follows from the buffer: per_job[8] allows seven characters. Without a connection the
// result is 3 and the value is empty, which the callers treat like a setting that was not made.
int connection_setting(BeConnection* connection, const char* key, char* value, std::size_t size) {
    value[0] = '\0';
    if (connection == nullptr) return 3;
    ULVError quiet{};
    return request_value(&connection->Attributes, key, value, size, static_cast<int>(size) - 1, 'O', &quiet);
}

// A missing output list gives 2, a failure like one of the list call itself. Most callers ignore
// the result, so a track without an output list still runs through.
int set_output(AttrList* out, const char* name, const char* value) {
    return out != nullptr ? ULVAPI_UTILS_AttrListValueSet(out, name, value) : 2;
}

void now_seconds(char* text, std::size_t size) {
    std::snprintf(text, size, "%" PRId64, GM_TIME_time(nullptr));
}

// Maps SAP's letter to the scheduler's code: F and A give "5", one of I, P, R, S and Y gives "4",
// the rest "7". An empty letter, left by a failed read, therefore becomes "7", as does "N". The
// test for an empty letter is needed because strchr also finds the terminating NUL and would turn
// it into "4".
const char* job_status_of(const char* letter) {
    if (ended(letter)) return "5";
    if (letter[0] != '\0' && letter[1] == '\0' && std::strchr("IPRSY", letter[0]) != nullptr) return "4";
    return "7";
}

// The run's procid file, loaded once per call; its keys come from that one load.
class Procid {
public:
    // Keeps the path pointer, not a copy, so the text must outlive the object. present_ and
    // loaded_ differ for a file that exists but cannot be read: BE_action_track looks for a failed
    // submission when the file is present, and get then answers 1.
    explicit Procid(const char* path) : path_(path) {
        present_ = OS_FILE_check_existence(path, 0) == 1;
        loaded_ = present_ && GM_PARAM_load_file(&list_, path) == GM_RC_OK;
    }
    ~Procid() { ULVLIST_clear(&list_); }
    // Copies are ruled out because two objects would clear the same list nodes.
    Procid(const Procid&) = delete;
    Procid& operator=(const Procid&) = delete;

    bool present() const { return present_; }
    bool loaded() const { return loaded_; }
    // 0 found (cut to max characters), 3 absent (no error: a caller that needs the key says
    // so), 1 the file could not be loaded.
    int get(const char* key, int max, char* value, ULVError* err) {
        // The buffer must hold max + 1 bytes: a max of 8 needs nine. Values come from the load in
        // the constructor, so what BE_COMMON_set_data_to_file writes to the same file later in the
        // call is not seen here.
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

// The settings of one account from the accounts file, loaded once.
class AccountSettings {
public:
    // When the accounts file cannot be found or loaded, or the account has no section, entries_
    // stays null and get answers an empty text for each key. The caller needs no separate error
    // path.
    AccountSettings(AttrList* in, const char* account) {
        char path[BE_COMMON_PATH_SIZE] = "";
        if (!BE_COMMON_get_account_file(path, in) || GM_PARAM_subtable_load_file(&sections_, path) != GM_RC_OK)
            return;
        GM_PARAM_subtable_list_find(&sections_, account, &entries_);
    }
    // entries_ is a section inside sections_ and goes with it. Texts handed out by get should be
    // used or copied while this object lives.
    ~AccountSettings() { GM_PARAM_subtable_list_clear(&sections_); }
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
    ULVLIST_handle_typ sections_{};
    ULVLIST_handle_typ* entries_ = nullptr;
};

// DATA\SAP.dat, as one read of it (kept between calls while the file is unchanged).
class SapTable {
public:
    // 0 found (cut to max characters), 3 absent or unreadable; value empty then.
    int get(const char* key, int max, char* value) {
        // The settings are shared, so the lookup and the copy into the caller's buffer are both
        // made under the lock; the found pointer must not be used after it is released. As in
        // Procid, the buffer needs max + 1 bytes.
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
    // Fetched once when the table is built: the shared pointer keeps this one read alive and the
    // same for each get of the call, even if newer settings are handed to others meanwhile.
    std::shared_ptr<const BeSapSettings> sap_ = BE_COMMON_sap_settings();
};

// The version object of one call: borrowed from the connection record, or opened by the call
// and then handed to the record for an ended run or closed.
class CallObject {
public:
    explicit CallObject(BeConnection* connection) : connection_(connection) {}
    // Covers the early returns of the caller: an object opened by the call is closed unless settle
    // has already passed it on, and a borrowed one is left to the connection.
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
        // An object already there, borrowed or opened earlier, counts as success and is kept. The
        // later steps can therefore ask for one without opening a second.
        if (object_ != nullptr) return 0;
        const int rc = BE_ENV_open(account, connection_, in, &object_, err, true);
        owned_ = rc == 0 && object_ != nullptr;
        return rc;
    }
    // An opened object goes to the connection record for an ended run, else it is closed.
    void settle(const char* status) {
        // Call this last: after it an opened object is gone from here and get() answers null,
        // whether it was handed over or closed. For a borrowed object it does nothing, since the
        // connection record already holds it.
        if (!owned_) return;
        if (ended(status) && connection_ != nullptr) {
            // The record has room for one object, so a different one left there by an earlier
            // track is closed before it is replaced; otherwise its last pointer would be
            // overwritten.
            auto* held = static_cast<Kestrio*>(connection_->UserData);
            if (held != nullptr && held != object_) {
                ULVError quiet{};
                BE_ENV_close(&held, &quiet);
            }
            connection_->UserData = object_;
            // Clearing the pointer and the flag completes the handover: the destructor would
            // otherwise close the object that the connection now owns.
            object_ = nullptr;
            owned_ = false;
            return;
        }
        close();
    }

private:
    void close() {
        // The closing has its own error record so that it cannot overwrite the reason the caller
        // is about to return.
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
    // The result is 0 or 1 whatever code the list call gave, and err is filled on failure. Callers
    // for whom a variable is a mere extra pass a throwaway record and ignore the result.
    int add(const char* name, const char* value, int prefix, ULVError* err) {
        if (BE_COMMON_ioalist_append(&list_, name, value, prefix) == 0) return 0;
        BE_COMMON_UpdateError(err, 1, kAppendFailed, name, value);
        return 1;
    }
    // The variables of a list of the module's own, taken as they are named.
    void take(const AttrList* pieces) {
        // A null value is passed on as an empty text, an attribute without a name is skipped, and
        // a failed add drops that one variable without stopping the rest. pieces stays the
        // caller's to release.
        ULVError quiet{};
        for (int i = 0; pieces->Attributes != nullptr && i < pieces->count; ++i) {
            const Attr& a = pieces->Attributes[i];
            if (a.name != nullptr) add(a.name, a.value != nullptr ? a.value : "", 0, &quiet);
        }
    }
    // The variables become a temporary attribute list, which is then appended to out and released
    // on both paths. list_ is not emptied, so a second merge would append the same variables
    // again; a track merges once, just before it returns.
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
    // The status stays empty when the group's file cannot be loaded, and an empty status ends up
    // as job status "7". The buffer needs two bytes.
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
        // Each node's data is a whole subtable record, so the section's entries can be changed in
        // place and saved with the list.
        auto* section = reinterpret_cast<GM_PARAM_subtable*>(n->data);
        char session[GM_PARAM_GET_SIZE] = "";
        char jobcount[GM_PARAM_GET_SIZE] = "";
        if (GM_PARAM_list_get(&section->entries, "SESSIONNAME", session, sizeof session) != GM_RC_OK ||
            GM_PARAM_list_get(&section->entries, "JOBCOUNT", jobcount, sizeof jobcount) != GM_RC_OK)
            continue;
        char letter[2] = "";
        if (kestrio->BE_ABAP_job_status_get(session, jobcount, letter, err) != 0) continue;
        // One unfinished session is enough: the letters F, R and A give "R" for the group, while
        // F, A and E give "F". A session that was skipped above, because a name is missing or its
        // read failed, does not take part in this.
        if (!is(letter, "F") && !is(letter, "A") && !is(letter, "E")) running = true;
        GM_PARAM_list_set(&section->entries, "STATUS", letter);
        // Saved after each session, so the letters read so far are in the file even if a later
        // session cannot be read. A failed save does not change the group's status.
        if (GM_PARAM_subtable_list_save(&sections, path) != GM_RC_OK)
            BE_TRACE(1, "Failed to save batch input status file '%s'", path);
    }
    GM_PARAM_subtable_list_clear(&sections);
    std::strcpy(status, running ? "R" : "F");
}

// The chain's processes into the output variables; a failure is only traced.
void chain_processes(Kestrio* kestrio, AttrList* in, const char* chain, const char* log, Variables& vars) {
    // The processes are written straight into the call's variable list and go out with its merge.
    // The local error record keeps a failure here from looking like a failed status read.
    ULVError quiet{};
    const int rc = be_track_pc_processes_info(in, kestrio, chain, log, vars.list(), &quiet);
    if (rc != 0) BE_TRACE(1, "Failed to read the processes of chain '%s' log '%s': %s", chain, log, quiet.text);
}

// The status read of a run by its job mode: 0 read, 1 failed, 5 no status could be given.
int read_status(Kestrio* kestrio, const char* mode, char* jobname, const char* jobcount, AttrList* in,
                const char* procid_path, char* status, Variables& vars, ULVError* err) {
    // For an InfoPackage the argument jobcount carries the request number (IP_RNR), for a chain
    // jobname and jobcount carry the chain id and the log id; BE_action_track loads them so by job
    // mode.
    if (is(mode, "IP_RUN_ORG")) return kestrio->ip_status_get(jobcount, status, err);
    if (is(mode, "PC_RUN_ORG")) {
        const int rc = be_track_pc_status(kestrio, in, jobname, jobcount, status, procid_path, err);
        if (rc != 0) {
            // A chain whose status cannot be read counts as running, so a passing failure does not
            // end the run. The results 1 and 5 thus come from the InfoPackage and the plain job
            // reads, not from a chain.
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
    // A non-zero number tells the caller to carry on despite the account: "5" gives 0 here. Null,
    // an empty text, "0" and a text that does not start with a number, such as "Y", all take the
    // other way: JOBSTATUS "4" and the answer 1, on which the callers return 6.
    if (wait_sap_recover != nullptr && wait_sap_recover[0] != '\0' && std::atoi(wait_sap_recover) != 0) return 0;
    BE_TRACE(1, "Account '%s' is unavailable: the run is reported running", account);
    set_output(out, "JOBSTATUS", "4");
    return 1;
}

int BE_JOB_add_job_to_account_list(const char* procid_path, int conn_state, const char* account, char* jobname,
                                   const char* jobcount, char* status, int detect_child, const char* job_mode,
                                   ULVError* err) {
    // Set first because the states 2, 3 and 4 leave it as it is, and "N" later becomes job status
    // "7". It also stands when the owner cannot be read from the procid file and the function
    // returns that error.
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
        // The run is reported as running even when it could not be entered in the list, since the
        // failed connection says nothing about the job itself.
        std::strcpy(status, "R");
    }
    // The error record is filled although the function then returns 0: the connection failure is
    // passed on as text, while the answer for the run is in status.
    BE_COMMON_UpdateError(err, 5, ">>>ERROR: Fail to connect for proc_name=<%s>, proc_id=<%s>, account=<%s>",
                          jobname, jobcount, account);
    return 0;
}

int get_background_job_details(Kestrio* kestrio, const char* request_number, char* jobname, char* jobcount,
                               ULVError* err) {
    jobname[0] = '\0';
    jobcount[0] = '\0';
    const int rc = kestrio->get_back_job_details(request_number, jobname, jobcount, err);
    // The name comes back padded with blanks, which are cut from the end. This is sound after a
    // failure too, because both buffers were emptied before the call.
    for (std::size_t n = std::strlen(jobname); n > 0 && jobname[n - 1] == ' ';) jobname[--n] = '\0';
    return rc;
}

}  // extern "C"

namespace {

// The InfoPackage details as output variables.
int ip_details(Kestrio* kestrio, const char* request_number, Procid& procid, const char* procid_path,
               Variables& vars, ULVError* err) {
    if (vars.add("SAPR3-InfoPackage_RNR", request_number, 1, err) != 0) return 1;
    // Without extended functions there is no lookup of the background job: empty variables are
    // sent instead, the job name's only when reset_background_jobname answers 1.
    if (!kestrio->GetUseExtended()) {
        if (kestrio->reset_background_jobname() == 1 && vars.add("SAPR3-BACKJOBNAME", "", 1, err) != 0) return 1;
        return vars.add("SAPR3-JOBCOUNT", "", 1, err);
    }
    char known_name[33] = "";
    char known_count[9] = "";
    for (auto [key, max, value] : {std::tuple{"IP_BACK_JOBNAME", 32, known_name},
                                   std::tuple{"IP_BACK_JOBCOUNT", 8, known_count}}) {
        // Here an absent key is an error, unlike in Procid::get itself: 3 is turned into a message
        // and returned. A key that is present with an empty or blank value is accepted and leads
        // to the lookup below.
        const int rc = procid.get(key, max, value, err);
        if (rc != 0) {
            BE_COMMON_UpdateError(err, rc, kNotFound, key);
            return rc;
        }
    }
    // Both values known means that an earlier call has stored them, so SAP is not asked again and
    // neither variable is sent again. A leading blank counts as not known.
    if (known_name[0] != '\0' && known_count[0] != '\0' && known_name[0] != ' ' && known_count[0] != ' ') return 0;
    char name[33] = "";
    char count[33] = "";
    ULVError quiet{};
    if (get_background_job_details(kestrio, request_number, name, count, &quiet) == 0) {
        // Stored in the file by path so that the next track, which loads it afresh, finds them and
        // stops at the test above. If storing fails the variables still go out and the lookup is
        // simply made again next time.
        if (BE_COMMON_set_data_to_file(procid_path, "IP_BACK_JOBNAME", name, &quiet) != 0 ||
            BE_COMMON_set_data_to_file(procid_path, "IP_BACK_JOBCOUNT", count, &quiet) != 0)
            BE_TRACE(1, "Failed to store the InfoPackage job in '%s'", procid_path);
    } else {
        // A failed lookup may have filled one of the two; both are cleared so that the variables
        // go out empty rather than half right.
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
    // Loads the procid file itself, for callers outside a track. Since the variables are gathered
    // first and merged last, out is unchanged when the details cannot be had.
    Procid procid(procid_path);
    Variables vars;
    const int rc = ip_details(kestrio, request_number, procid, procid_path, vars, err);
    if (rc != 0) return rc;
    return vars.merge(out, err);
}

// Finds one status letter for the run and turns it into output values. The letter comes from the
// connection's object (CONNECT_PERJOB), the tracked-job list or a direct read, in that order;
// later steps may change it or add variables before JOBSTATUS is set. 0 means that out holds an
// answer, which can be "7" for unknown; 6 means the account is unavailable and JOBSTATUS is "4".
// Values set with set_output reach out at once, those in vars only at the merge, so an early
// return without a merge drops them.
extern "C" int BE_action_track(BeConnection* connection, AttrList* in, AttrList* out, const char* procid_path,
                               ULVError* err) {
    BE_TRACE(3, "entry: '%s'", procid_path);
    char status[2] = "";
    Procid procid(procid_path);
    Variables vars;
    CallObject object(connection);

    // 1-2: the job mode; event-raising and profile jobs have ended once submitted.
    char mode[21] = "";
    // The request goes before the procid file, which is asked only when the key is absent (3).
    // Other errors end the call at once, before JOBSTATUS is set.
    int rc = request_value(in, "SAPR3-JOB_MODE", mode, sizeof mode, 20, 'O', err);
    if (rc == 3) {
        rc = procid.get("SAPR3-JOB_MODE", 20, mode, err);
        if (rc != 0) {
            BE_COMMON_UpdateError(err, rc, kNotFound, "SAPR3-JOB_MODE");
            return rc;
        }
    } else if (rc != 0) {
        return rc;
    }
    char now[32] = "";
    // Taken once, so each time value this call sends is the same.
    now_seconds(now, sizeof now);
    if (is(mode, "EVENT_TRIGGER") || is(mode, "MANAGE_SAP_PROFILE")) {
        set_output(out, "JOBSTATUS", "5");
        set_output(out, "CMRTPROP", now);
        set_output(out, "CM_STATUS", "N/A");
        return 0;
    }

    // 3: the request and the account's settings.
    char orderno[33] = "";
    char runno[33] = "";
    char inc_app[6] = "";
    char child_setting[32] = "";
    char wait_child[32] = "";
    if ((rc = request_value(in, "ORDERNO", orderno, sizeof orderno, 32, 'M', err)) != 0) return rc;
    if ((rc = request_value(in, "RUNNO", runno, sizeof runno, 32, 'M', err)) != 0) return rc;
    // Receives the errors of optional values and side steps, so that err keeps the reason that
    // belongs to the call's result.
    ULVError quiet{};
    request_value(in, "SAPR3-INC_APP_STAT", inc_app, sizeof inc_app, 5, 'O', &quiet);
    request_value(in, "SAPR3-JOB_STATUS_CHILD", child_setting, sizeof child_setting, 31, 'O', &quiet);
    request_value(in, "SAPR3-JOB_WAIT_CHILD", wait_child, sizeof wait_child, 31, 'O', &quiet);
    // The account's settings and the SAP table, each loaded once for the call.
    char account[65] = "";
    // The default stands unless the account's section says XBP10 or XBP30. The version matters in
    // step 16, which is limited to "3.0".
    char xbp[16] = "2.0";
    if (request_value(in, "SAPR3-ACCOUNT", account, sizeof account, 64, 'O', &quiet) == 0) {
        // Scoped to this block, so the accounts file's list is freed before the slower work with
        // SAP; what is needed from it is taken here. An application server host is preferred and
        // the message server is the fallback.
        AccountSettings settings(in, account);
        const char* version = settings.get("XBP_VERSION");
        if (is(version, "XBP10")) std::strcpy(xbp, "1.0");
        if (is(version, "XBP30")) std::strcpy(xbp, "3.0");
        const char* host = settings.get("SAPR3-ASHOST");
        if (host[0] == '\0') host = settings.get("SAPR3-MSHOST");
        if (host[0] != '\0') vars.add("SAPR3-HOST_NAME", host, 1, &quiet);
        const char* user = settings.get("SAPR3-USER");
        if (user[0] != '\0') vars.add("SAPR3-ACC_OWNER", user, 1, &quiet);
    } else if (BE_COMMON_get_xbpVersion_from_AccountFile(in, xbp, &quiet) != 0 || xbp[0] == '\0') {
        std::strcpy(xbp, "2.0");
    }
    SapTable sap;

    // 4: a run whose submission failed never started in SAP.
    if (procid.present()) {
        char failed[2] = "";
        rc = procid.get("SUBMISSION_FAILURE", 1, failed, err);
        // The file exists but could not be loaded, which is different from a missing key (3), the
        // normal case for a run that was submitted.
        if (rc == 1) return 1;
        // The key's presence decides, not its value. The run is reported as ended without
        // contacting SAP, and the variables gathered so far are still merged.
        if (rc == 0) {
            set_output(out, "JOBSTATUS", "5");
            set_output(out, "CMRTPROP", is_bw_run(mode) ? now : "FINISHED");
            vars.add("SAPR3-STATUS", "FINISHED", 1, &quiet);
            return vars.merge(out, err);
        }
    }
    // 5: detector runs end at once.
    if (is(mode, "DA_DETECTOR")) return set_output(out, "JOBSTATUS", "5") == 0 ? 0 : 2;

    // 6: the owner and the two tracking keys of the job mode.
    const char* first_key = "JOBNAME";
    const char* second_key = "JOBCOUNT";
    int first_max = 32;
    int second_max = 8;
    // The limits must fit the buffers filled below: an InfoPackage allows 30 characters, which
    // with the NUL is just the 31 bytes of jobcount. Raising a limit means enlarging jobname or
    // jobcount as well.
    if (is(mode, "IP_RUN_ORG")) {
        first_key = "IP_TECH_NAME";
        second_key = "IP_RNR";
        first_max = second_max = 30;
    } else if (is(mode, "PC_RUN_ORG")) {
        first_key = "PC_CHAIN_ID";
        second_key = "PC_LOG_ID";
        first_max = second_max = 25;
    }
    char owner[33] = "";
    char jobname[34] = "";
    char jobcount[31] = "";
    for (auto [key, max, value] : {std::tuple{"EXTERNAL_USER_NAME", 32, owner}, std::tuple{first_key, first_max, jobname},
                                   std::tuple{second_key, second_max, jobcount}}) {
        rc = procid.get(key, max, value, err);
        // Without these keys the run cannot be named to SAP or to the list, so it is reported as
        // unknown ("7"). This also catches a procid file that does not exist, since step 4 is
        // passed over in that case.
        if (rc != 0) {
            BE_COMMON_UpdateError(err, rc, kNotFound, key);
            set_output(out, "JOBSTATUS", "7");
            return 1;
        }
    }
    char chain[26] = "";   // the chain id as stored, before the list pads the job name
    BE_COMMON_copy_cut(chain, sizeof chain, jobname);

    // 7: options.
    char enable[32] = "";
    // With the tracker on, the list lookup of step 11 is skipped and a directly read job is not
    // entered in the list in step 13. An absent key counts as off.
    const bool tracker =
        sap.get("ENABLE_TRACK", 31, enable) == 0 &&
        (enable[0] == 'Y' || enable[0] == 'y');
    const int detect_child = BE_COMMON_is_parent_job(in, &quiet) ? 1 : 0;
    char per_job[8] = "";
    connection_setting(connection, "CONNECT_PERJOB", per_job, sizeof per_job);
    char wait[32] = "";
    // The account's connection state: 1 while its failure window runs, 2 once that is past, 3 when
    // it has none, 4 when it was given up, and 0 when no problem is known.
    int state = 0;
    bool child_xml_sent = false;

    if (is(per_job, "Y")) {
        // 8: the object of the connection record, no list.
        Kestrio* held = connection != nullptr ? static_cast<Kestrio*>(connection->UserData) : nullptr;
        if (held == nullptr) {
            BE_COMMON_UpdateError(err, 1, "NULL connection user data received");
            return 1;
        }
        // Borrowed, so neither settle nor the destructor closes it, and the later steps that need
        // an object find this one instead of opening another.
        object.borrow(held);
        if (is(mode, "BATCHINPUT") && is(jobcount, "BI_GROUP")) {
            // A group has no job of its own in SAP: its sessions' jobs are read.
            group_status(held, orderno, runno, status, err);
            rc = 0;
        } else {
            rc = read_status(held, mode, jobname, jobcount, in, procid_path, status, vars, err);
        }
        // A failed read does not end the call: the empty letter travels on and comes out as job
        // status "7", with the reason left in err.
        if (rc == 1) status[0] = '\0';
        if (rc == 5) {
            // No account is known to this path, so the job is listed under an empty name, and
            // state 0 makes it report "R" after the entry.
            rc = BE_JOB_add_job_to_account_list(procid_path, 0, "", jobname, jobcount, status, detect_child, mode,
                                                err);
            if (rc != 0) return rc;
        }
        sap.get("WAIT_SAP_RECOVER", 31, wait);
    } else {
        // 9-10: the window setting and the account's availability.
        sap.get("WAIT_SAP_RECOVER", 31, wait);
        // Read again, now as mandatory: step 3 could do without an account, but the list and the
        // direct read are keyed by it.
        if ((rc = request_value(in, "SAPR3-ACCOUNT", account, sizeof account, 64, 'M', err)) != 0) return rc;
        char account_status[32] = "";
        ULVError account_err{};
        // Asked before any connection is tried. When WAIT_SAP_RECOVER holds a non-zero number the
        // handler answers 0 and the track goes on as usual; otherwise the account's own error is
        // handed to the caller.
        if (be_track_get_account_status(account, account_status, &account_err) == 0 &&
            is(account_status, "UNAVAILABLE") && BE_handle_unavailable_account(account, out, wait) == 1) {
            if (err != nullptr) *err = account_err;
            return 6;
        }

        // 11: the tracked-job list.
        bool answered = false;
        if (!tracker) {
            rc = BE_TRACK_check_acc_conn_stat(account, &state, mode, err);
            // A failing account is tried again once a pass (the bulk pass's try counts): when it
            // answers its window ends and the list answers as usual.
            if (rc == 0 && (state == 1 || state == 2) && BE_TRACK_probe_due(account, mode, jobname, jobcount) == 1) {
                ULVError probe{};
                BE_TRACK_probe_account(connection, in, account, mode, jobname, jobcount, &probe);
                // The probe may have ended the window, so the state is read again; the branches
                // below must work with the new one.
                rc = BE_TRACK_check_acc_conn_stat(account, &state, mode, err);
            }
            if (rc == 0 && state == 1) {
                BE_TRACE(1, ">>>Account '%s' is still faulty.\nJob '%s' '%s' is reported as ACTIVE", account, jobname,
                         jobcount);
                std::strcpy(status, "R");
                // An answer found here skips both step 12 and the direct read in step 13, so SAP
                // is not contacted for the status.
                answered = true;
            } else if (rc == 0 && state == 2) {
                rc = BE_JOB_add_job_to_account_list(procid_path, state, account, jobname, jobcount, status,
                                                    detect_child, mode, err);
                if (rc != 0) return rc;
                answered = true;
            } else {
                if (rc == 0) {
                    // 0 means that the list knows the job and has filled status; 3 means that it
                    // does not, and the search goes on with step 12 or 13. For an account given up
                    // (4), a job that is absent or still "N" would get no further news, so it is
                    // answered as unknown right here.
                    rc = BE_TRACK_find_and_get_stat(account, jobname, jobcount, status, mode);
                    if (state == 4 && (rc == 3 || is(status, "N"))) {
                        rc = BE_JOB_add_job_to_account_list(procid_path, state, account, jobname, jobcount, status,
                                                            detect_child, mode, err);
                        if (rc != 0) return rc;
                    }
                }
                if (rc == 0) {
                    answered = true;
                } else if (rc == 1) {
                    // A failed lookup counts as answered: the run comes out as "7" instead of
                    // being read directly.
                    status[0] = '\0';
                    BE_COMMON_UpdateError(err, 1,
                                          ">>>ERROR: Fail to check in list for proc_name=<%s>, proc_id=<%s>, "
                                          "account=<%s>",
                                          jobname, jobcount, account);
                    answered = true;
                } else if (rc != 3) {
                    status[0] = '\0';
                    BE_COMMON_UpdateError(err, 1,
                                          ">>>ERROR: Unexpected return from check in list for proc_name=<%s>, "
                                          "proc_id=<%s>, account=<%s>",
                                          jobname, jobcount, account);
                    answered = true;
                }
            }
        }

        char list_only[8] = "";
        connection_setting(connection, "TRACK_LIST_ONLY", list_only, sizeof list_only);
        if (!answered && (list_only[0] == 'Y' || list_only[0] == 'y')) {
            // 12: the status comes from the bulk pass only.
            std::strcpy(status, "R");
            if (!is(wait_child, "Y") &&
                BE_TRACK_insert_2_list(account, owner, jobname, jobcount, "R", detect_child, mode) != 0)
                BE_TRACE(1, "Failed to add job '%s' '%s' to the tracked list", jobname, jobcount);
        } else if (!answered) {
            // 13: read directly. An account in its failure window is tried once a pass.
            int open_rc = 1;
            // Checked again because step 11 is skipped with the tracker on. A result of 3 means
            // that nothing is recorded against the account, so it may be opened.
            const int check = BE_TRACK_check_acc_conn_stat(account, &state, mode, &quiet);
            if (check == 3) state = 0;
            const bool window = check == 0 && (state == 1 || state == 2);
            const bool probing = window && BE_TRACK_probe_due(account, mode, jobname, jobcount) == 1;
            // An account is opened when nothing stands against it, when it has no window, or when
            // this job makes the pass's one try. In a window without a due try, and in state 4, it
            // is left alone.
            const bool opened = check == 3 || state == 0 || state == 3 || probing;
            if (opened) {
                open_rc = object.open(account, in, err);
                if (open_rc == 6 && BE_handle_unavailable_account(account, out, wait) == 1) return 6;
            }
            if (opened && open_rc == 0 && object.get() != nullptr && probing) {
                // The successful try ends the failure window for the jobs of this account, so it
                // must be recorded before the state is reset and the read begins.
                BE_TRACK_account_recovered(account, mode);
                state = 0;
            }
            if (window && !probing && state == 1) {
                BE_TRACE(1, ">>>Account '%s' is still faulty.\nJob '%s' '%s' is reported as ACTIVE", account, jobname,
                         jobcount);
                std::strcpy(status, "R");
            } else if (open_rc != 0 || object.get() == nullptr) {
                // The window may have ended while the account was tried.
                if (probing) BE_TRACK_check_acc_conn_stat(account, &state, mode, &quiet);
                rc = BE_JOB_add_job_to_account_list(procid_path, state, account, jobname, jobcount, status,
                                                    detect_child, mode, err);
                if (rc != 0) return rc;
                // Marks this pass's try as used, so that the account's other jobs do not each wait
                // for a connection that has just failed.
                if (opened) BE_TRACK_probe_taken(account, mode, jobname, jobcount);
            } else {
                // 14: by job mode.
                Kestrio* kestrio = object.get();
                int read_rc = 0;
                if (is(mode, "EVENT_WATCHER")) {
                    char event_id[33] = "";
                    char event_parameter[65] = "";
                    rc = BE_JOB_track_monitor_event_job(in, out, procid_path, kestrio, event_id, event_parameter, err);
                    char variable[300];
                    char* name = nullptr;
                    if (BE_COMMON_get_value(in, "SAPR3-JOB_EVENT_WATCH_ID_FOUND_VAR", &name, 256, 'O', &quiet) == 0) {
                        // The variable's name from the request gets a leading backslash. At most
                        // 256 characters are accepted, so with backslash and NUL 258 of the 300
                        // bytes are used.
                        std::snprintf(variable, sizeof variable, "\\%s", name);
                        vars.add(variable, event_id, 1, &quiet);
                    }
                    name = nullptr;
                    if (BE_COMMON_get_value(in, "SAPR3-JOB_EVENT_WATCH_PARAM_FOUND_VAR", &name, 256, 'O', &quiet) ==
                        0) {
                        std::snprintf(variable, sizeof variable, "\\%s", name);
                        vars.add(variable, event_parameter, 1, &quiet);
                    }
                    vars.add("SAPR3-STATUS", "", 1, &quiet);
                    // An empty status is not an ended one, so an object opened for the watcher is
                    // closed here and not kept in the connection record.
                    object.settle("");
                    if (rc != 0) return rc;
                    return vars.merge(out, err);
                }
                if (is(mode, "BATCHINPUT") && is(jobcount, "BI_GROUP")) {
                    group_status(kestrio, orderno, runno, status, err);
                } else if (is(mode, "IP_RUN_ORG")) {
                    // The details are an addition: if they cannot be had, the status of the
                    // request is still read and reported.
                    if (ip_details(kestrio, jobcount, procid, procid_path, vars, &quiet) != 0)
                        BE_TRACE(1, "InfoPackage details of '%s' not added: %s", jobcount, quiet.text);
                    read_rc = kestrio->ip_status_get(jobcount, status, err);
                } else {
                    read_rc = read_status(kestrio, mode, jobname, jobcount, in, procid_path, status, vars, err);
                }

                // 15: after the read; a parent waiting for its children takes their status.
                if (read_rc != 1 && read_rc != 5 && parent_mode(mode) && is(wait_child, "Y")) {
                    char disable[32] = "N";
                    // A missing key leaves an empty text in the buffer, so the default has to be
                    // put back afterwards.
                    if (sap.get("DISABLE_CHILD_XML", 31, disable) != 0)
                        std::strcpy(disable, "N");
                    // The callee writes into a zero-filled buffer of fixed size, and the later
                    // c_str() ends at the first NUL. The status may be changed by this call, so it
                    // has to come before the tests for an ended run below.
                    std::string xml(BE_JOB_CHILD_XML_SIZE, '\0');
                    ULVError child_err{};
                    if (be_job_consider_child_status(kestrio, account, jobname, jobcount, status, child_setting,
                                                     procid_path, in, xml.data(), disable, &child_err) != 0) {
                        BE_TRACE(1, "Children of '%s' '%s' not considered: %s", jobname, jobcount, child_err.text);
                    } else if (!is(disable, "Y")) {
                        // The chunks go out with the call's other variables: the host's own
                        // items stay the host's.
                        AttrList pieces{};
                        const int chunks = be_job_set_child_xml(&pieces, xml.c_str());
                        if (chunks > 0) vars.take(&pieces);
                        ULVAPI_utils_release_attr(&pieces);
                        if (chunks > 0) {
                            vars.add("SAPR3-CHILD_XML_NUM_OF_CHUNKS", std::to_string(chunks).c_str(), 1, &quiet);
                            child_xml_sent = true;
                        }
                    }
                }
                if (read_rc == 1) {
                    // The letter is emptied so that a half-finished read cannot be taken for a
                    // status; the run is reported as "7".
                    status[0] = '\0';
                    BE_TRACE(1, "Fail in get status for proc_name=<%s>, proc_id=<%s>, account=<%s>", jobname,
                             jobcount, account);
                } else if (read_rc == 5) {
                    rc = BE_JOB_add_job_to_account_list(procid_path, state, account, jobname, jobcount, status,
                                                        detect_child, mode, err);
                    if (rc != 0) return rc;
                } else if (!ended(status)) {
                    // An intercepted job would wait in SAP until it is released. The letter stays
                    // "I", which is reported as "4", and a later track reads the new one; if the
                    // release fails, the next direct read tries again.
                    if (is(status, "I")) {
                        ULVError released{};
                        if (kestrio->BE_ABAP_release_intercepted(jobname, jobcount, "", &released) != 0)
                            BE_TRACE(1, "Failed to release intercepted job '%s' '%s': %s", jobname, jobcount,
                                     released.text);
                    }
                    // Entering the job lets the bulk pass answer later tracks. Waiting parents are
                    // left out because a list answer would skip step 15, where their children are
                    // considered.
                    if (!tracker && !is(wait_child, "Y") &&
                        BE_TRACK_insert_2_list(account, kestrio->GetOwner(), jobname, jobcount, status, detect_child,
                                               mode) != 0)
                        BE_TRACE(1, "Failed to add job '%s' '%s' to the tracked list", jobname, jobcount);
                } else if (parent_mode(mode) && detect_child != 0) {
                    ULVError detect{};
                    be_job_detect_child(kestrio, account, jobname, jobcount, status, detect_child, mode, wait_child,
                                        tracker ? 1 : 0, &detect);
                }
            }
        }
    }

    // 16: the application module of an XBP 3.0 job.
    if (is(status, "F") && is(inc_app, "yes") && is(xbp, "3.0")) {
        // After a list answer no object is open yet, so it is opened here. If that fails for a
        // reason other than 6, the step is passed over and the letter stands.
        if (object.get() == nullptr && object.open(account, in, &quiet) == 6 &&
            BE_handle_unavailable_account(account, out, wait) == 1)
            return 6;
        if (object.get() != nullptr) {
            char letter[2] = "";
            ULVError app{};
            if (object.get()->BE_ABAP_get_app_mod_status(owner, jobname, jobcount, letter, &app) == 0) {
                // A finished job whose application part is not finished takes that part's letter:
                // "F" with an application letter "R" becomes "R", and the run is reported as "4"
                // instead of "5". An empty letter changes nothing.
                if (letter[0] != '\0' && !is(letter, "F")) std::strcpy(status, letter);
            } else {
                BE_TRACE(1, "Application module status of '%s' '%s' failed: %s", jobname, jobcount, app.text);
            }
        }
    }
    // 17: the processes of an ended chain.
    if (is(mode, "PC_RUN_ORG") && ended(status)) {
        if (object.get() == nullptr && object.open(account, in, &quiet) == 6 &&
            BE_handle_unavailable_account(account, out, wait) == 1)
            return 6;
        if (object.get() != nullptr) {
            // Uses the chain id saved in step 6, because the list lookup may have padded jobname
            // with blanks.
            chain_processes(object.get(), in, chain, jobcount, vars);
            be_job_follow_pc_children(object.get(), account, status, child_setting, wait_child, procid_path, in);
        }
    }

    // 18-19: the scheduler's status and the status texts.
    char text[32] = "";
    // Must come after steps 15 to 17, which may still change the letter; the texts and JOBSTATUS
    // are both derived from this final value.
    BE_COMMON_conv_status(status[0], text);
    if (set_output(out, "JOBSTATUS", job_status_of(status)) != 0) BE_TRACE(1, "%s", "JOBSTATUS not set");
    set_output(out, "CM_STATUS", text);
    if (is_bw_run(mode)) {
        set_output(out, "CMRTPROP", now);
    } else {
        set_output(out, "CMRTPROP", text);
        // Opened for an ended run even though its status is known: settle then leaves the object
        // in the connection record, where the statistics that follow find it.
        if ((is(mode, "CREATE") || is(mode, "RUN_COPY") || is(mode, "RUN_ORG")) && ended(status) &&
            object.get() == nullptr && object.open(account, in, &quiet) == 6 &&
            BE_handle_unavailable_account(account, out, wait) == 1)
            return 6;
    }
    vars.add("SAPR3-STATUS", text, 1, &quiet);

    // 20: the step a failed job is to be rerun from.
    if (is(job_status_of(status), "5") && (parent_mode(mode))) {
        // This also covers EXTERNAL jobs, which the step before leaves out; for the other modes an
        // object is usually open by now and is used again.
        if (object.get() == nullptr && object.open(account, in, &quiet) == 6 &&
            BE_handle_unavailable_account(account, out, wait) == 1)
            return 6;
        if (object.get() != nullptr) {
            // The step goes out with the call's other variables: the host's own items stay the host's.
            AttrList step{};
            be_job_set_rerun_step(object.get(), in, &step, mode, jobname, jobcount, text, child_setting);
            vars.take(&step);
            ULVAPI_utils_release_attr(&step);
        }
    }

    // 21: the chain's log id.
    if (is(mode, "PC_RUN_ORG") && vars.add("SAPR3-ProcessChain_LogID", jobcount, 1, err) != 0) {
        // Without this the destructor would close the object; settling first keeps it for an ended
        // run even though the call fails.
        object.settle(status);
        return err != nullptr ? err->code : 1;
    }

    // 22: a child XML sent carries the time.
    if (child_xml_sent) vars.add("CMRTPROP", now, 0, &quiet);

    // 23-25.
    rc = vars.merge(out, err);
    // Done after the merge and whatever its result, since a failed merge does not change that the
    // run has ended. No step after this may use the object.
    object.settle(status);
    if (rc != 0) return rc;
    char account_status[32] = "";
    ULVError account_err{};
    // The account may have become unavailable while the call was at work. JOBSTATUS is then set
    // back to "4" over the value from step 18 and the call answers 6, so an uncertain result is
    // not taken as final. Runs with a connection of their own are not checked against the list.
    if (!is(per_job, "Y") && be_track_get_account_status(account, account_status, &account_err) == 0 &&
        is(account_status, "UNAVAILABLE") && BE_handle_unavailable_account(account, out, wait) == 1) {
        if (err != nullptr) *err = account_err;
        return 6;
    }
    return 0;
}
