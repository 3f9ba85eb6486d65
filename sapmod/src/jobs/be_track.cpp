// Bulk tracking: the process-wide list of tracked accounts and their jobs, refreshed once per
// tracking pass with one status request per account; the per-account connection-failure window
// with its console alerts; and the process-chain helpers of tracking and statistics.
//
// The lists and the two ints below are process-wide and unlocked: the host serialises the job
// verbs of the module, and every operation runs on its calling thread.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <string>
#include <unordered_map>
#include <vector>

#include "common/be_common.h"
#include "jobs/be_da.h"
#include "entry/be_env.h"
#include "jobs/be_job.h"
#include "common/be_trace.h"
#include "runtime/core/gm_param.h"
#include "runtime/core/gm_time.h"

namespace {

ULVLIST_handle_typ BE_TRACK_account_list{};
int BE_TRACK_first_call = 1;
int MAX_WAIT_FOR_SAP_RECOVER = 0;
// The host's tracking passes so far (one per TRACK_INIT), counted from 1.
int BE_TRACK_pass = 1;

constexpr const char* kSapFile = "DATA\\SAP.dat";
constexpr const char* kNoConnection = "NO_ACC_CONN";
constexpr int kJobNameWidth = 32;
constexpr int kErrorTextMax = 9999;

bool is(const char* a, const char* b) { return std::strcmp(a, b) == 0; }

// The account type a lookup searches for, from a job mode.
const char* type_for(const char* job_mode) {
    if (job_mode != nullptr && (is(job_mode, "IP_RUN_ORG") || is(job_mode, "PC_RUN_ORG") || is(job_mode, "BW")))
        return "BW";
    return "R3";
}

bool is_bi_group(const char* job_mode, const char* jobcount) {
    return job_mode != nullptr && jobcount != nullptr && is(job_mode, "BATCHINPUT") && is(jobcount, "BI_GROUP");
}

void clear_mark(BE_TRACK_account* acc) { std::memset(acc->conn_fail_date_time, 0, 18); }

// A key of the SAP table file, from its copy kept while the file stays the same: the window
// setting is read at every TRACK, and loading the file each time would cost a TRACK as much as
// its own run's files. Other files are loaded as they are asked for.
int file_value(const char* path, const char* key, int max, char* value, ULVError* err) {
    if (path != nullptr && is(path, kSapFile))
        return BE_COMMON_get_sap_setting(*BE_COMMON_sap_settings(), key, max, value, err);
    return BE_COMMON_get_data_from_file(path, key, max, value, err);
}

// A SAP table key (empty when absent or unreadable).
void sap_value(const char* key, char* value, int max) {
    ULVError quiet{};
    value[0] = '\0';
    if (file_value(kSapFile, key, max, value, &quiet) != 0) value[0] = '\0';
}

bool alerts_suppressed(const char* key) {
    char value[32] = "";
    sap_value(key, value, 31);
    return is(value, "X");
}

// "<job name>/<job count>" without the name's padding, cut to the account's room.
void probe_key(char* key, std::size_t size, const char* jobname, const char* jobcount) {
    std::size_t n = std::strlen(jobname);
    while (n > 0 && jobname[n - 1] == ' ') --n;
    std::snprintf(key, size, "%.*s/%s", static_cast<int>(n), jobname, jobcount);
}

// The index kept beside an account's job list, so that a TRACK finds its job and an add appends
// without walking a list of thousands: the nodes of each job name and count in list order (a job
// added twice has two entries) and the list's last node. Only this file changes the job lists,
// through the functions below; an index whose node count no longer matches its list's is built
// again from the list.
struct JobIndex {
    std::unordered_map<std::string, std::vector<ULVLIST_node*>> nodes;
    ULVLIST_node* last = nullptr;
    std::int32_t count = 0;
};

// Keyed by the account record, which stays at its address while the account is listed. Never
// destroyed, as the lists it indexes are not: a verb may still run while the process exits.
std::unordered_map<const BE_TRACK_account*, JobIndex>& job_indexes() {
    static auto& indexes = *new std::unordered_map<const BE_TRACK_account*, JobIndex>;
    return indexes;
}

std::string job_key(const char* jobname, const char* jobcount) {
    std::string key(jobname);
    key.push_back('\0');
    key.append(jobcount);
    return key;
}

JobIndex& index_of(BE_TRACK_account* acc) {
    JobIndex& index = job_indexes()[acc];
    if (index.count == acc->jobs.count) return index;
    index = JobIndex{};
    for (ULVLIST_node* n = acc->jobs.head; n != nullptr; n = n->next) {
        const auto* job = reinterpret_cast<const BE_TRACK_job*>(n->data);
        index.nodes[job_key(job->jobname, job->jobcount)].push_back(n);
        index.last = n;
        ++index.count;
    }
    return index;
}

void forget_jobs(BE_TRACK_account* acc) {
    job_indexes().erase(acc);
    ULVLIST_clear(&acc->jobs);
}

// Appends a copy of the job to the account's list; 1 when the list refused.
int append_job(BE_TRACK_account* acc, const BE_TRACK_job& job) {
    JobIndex& index = index_of(acc);
    if (ULV_list_insert_ptr(&acc->jobs, index.last, &job, static_cast<std::uint32_t>(sizeof job)) != GM_RC_OK)
        return 1;
    ULVLIST_node* node = index.last != nullptr ? index.last->next : acc->jobs.head;
    index.nodes[job_key(job.jobname, job.jobcount)].push_back(node);
    index.last = node;
    ++index.count;
    return 0;
}

// The first node of the account's list holding this job name and count; none when not listed.
ULVLIST_node* find_job(BE_TRACK_account* acc, const char* jobname, const char* jobcount) {
    JobIndex& index = index_of(acc);
    auto found = index.nodes.find(job_key(jobname, jobcount));
    return found != index.nodes.end() ? found->second.front() : nullptr;
}

// Removes a node find_job gave; the list's cursor moves to its predecessor.
int delete_job(BE_TRACK_account* acc, ULVLIST_node* node) {
    JobIndex& index = index_of(acc);
    const auto* job = reinterpret_cast<const BE_TRACK_job*>(node->data);
    auto found = index.nodes.find(job_key(job->jobname, job->jobcount));
    if (found == index.nodes.end() || found->second.front() != node) return 1;
    found->second.erase(found->second.begin());
    if (found->second.empty()) index.nodes.erase(found);
    if (index.last == node) index.last = node->prev;
    --index.count;
    return ULV_list_delete_known(&acc->jobs, node) == GM_RC_OK ? 0 : 1;
}

// The node of the first account matching name, type (null: any) and, when asked, an empty mark.
ULVLIST_node* find_account_node(const char* name, const char* type, bool empty_mark_only) {
    for (ULVLIST_node* n = BE_TRACK_account_list.head; n != nullptr; n = n->next) {
        auto* acc = reinterpret_cast<BE_TRACK_account*>(n->data);
        if (!is(acc->account, name)) continue;
        if (type != nullptr && !is(acc->type, type)) continue;
        if (empty_mark_only && acc->conn_fail_date_time[0] != '\0') continue;
        BE_TRACK_account_list.current = n;
        return n;
    }
    return nullptr;
}

BE_TRACK_account* account_of(ULVLIST_node* node) { return reinterpret_cast<BE_TRACK_account*>(node->data); }

// Removes an account whose job list is empty; 1 when it still has jobs or the list refused.
int be_track_delete_account(ULVLIST_node* node) {
    BE_TRACK_account* acc = account_of(node);
    if (acc->jobs.count != 0) {
        BE_TRACE(2, "account '%s' still has %d jobs: not removed", acc->account, acc->jobs.count);
        return 1;
    }
    forget_jobs(acc);
    return ULV_list_delete_ptr(&BE_TRACK_account_list, node) == GM_RC_OK ? 0 : 1;
}

// Pads a job name with blanks to 32 characters in place; a longer one stays as it is.
void be_track_fill_token_end(char* jobname) {
    std::size_t n = std::strlen(jobname);
    while (n < static_cast<std::size_t>(kJobNameWidth)) jobname[n++] = ' ';
    jobname[n] = '\0';
}

// Runs the console alert utility; its failures are only traced.
void shout(const char* message, const char* severity) {
    AttrList attrs{};
    ULVError quiet{};
    if (BE_COMMON_append_value(&attrs, "dest", "VANTOR", &quiet) != 0 ||
        BE_COMMON_append_value(&attrs, "message", message, &quiet) != 0 ||
        BE_COMMON_append_value(&attrs, "severity", severity, &quiet) != 0) {
        BE_TRACE(1, ">>>Error: shout failed.\n\t'%s'", "cannot build the attribute list");
        ULVAPI_utils_release_attr(&attrs);
        return;
    }
    char output[BE_DA_MESSAGE_SIZE] = "";
    const int rc = BE_DA_agent_utility()("", "", "qrnshout", &attrs, output, &quiet);
    output[BE_DA_MESSAGE_SIZE - 1] = '\0';
    if (rc != 1) BE_TRACE(1, ">>>Error: shout failed.\n\t'%s'", output);
    ULVAPI_utils_release_attr(&attrs);
}

int be_track_reset_all_conn_fail_params(ULVError*) {
    for (ULVLIST_node* n = BE_TRACK_account_list.head; n != nullptr; n = n->next) clear_mark(account_of(n));
    return 0;
}

// Starts the failure window of an account once per failure.
int be_track_set_conn_fail_start(const char* account, const char* job_mode) {
    if (MAX_WAIT_FOR_SAP_RECOVER == 0) return 0;
    ULVLIST_node* node = find_account_node(account, type_for(job_mode), true);
    if (node == nullptr) return 0;
    BE_TRACK_account* acc = account_of(node);
    char now[32] = "";
    GM_TIME_fmt_now(GM_TIME_FMT_YYYYMMDDHHMMSS, now);
    BE_COMMON_copy_cut(acc->conn_fail_date_time, sizeof acc->conn_fail_date_time, now);
    // The failure was just seen: that was the account's try of this pass.
    acc->probe_pass = BE_TRACK_pass;
    acc->probe_job[0] = '\0';
    BE_TRACE(1, "SAP Connection FAILURE for account: '%s' time at:'%s'", acc->account, now);
    if (!alerts_suppressed("SEND_ALERT_F_ACC")) {
        char message[256];
        std::snprintf(message, sizeof message, "FAILURE SAP CONNECTION - account:'%s' time:'%s'", acc->account, now);
        shout(message, "v");
    }
    return 0;
}

int be_track_set_all_jobs_2_diss(BE_TRACK_account* acc) {
    for (ULVLIST_node* n = acc->jobs.head; n != nullptr; n = n->next)
        std::strcpy(reinterpret_cast<BE_TRACK_job*>(n->data)->sapr3_job_status, "N");
    BE_TRACE(1, ">>>All jobs in account '%s' set to DISSAPEARED", acc->account);
    return 0;
}

// An account that answers again after a failure: the recovery alert, then the mark goes.
void recover(BE_TRACK_account* acc) {
    if (acc->conn_fail_date_time[0] == '\0') return;
    if (!alerts_suppressed("SEND_ALERT_F_ACC")) {
        char message[256];
        std::snprintf(message, sizeof message, "RECOVER SAP CONNECTION - account:'%s' time:'%s'", acc->account,
                      acc->conn_fail_date_time);
        shout(message, "r");
    }
    clear_mark(acc);
    BE_TRACE(1, "Account: '%s' recovered", acc->account);
}

// The batch-input group entry of the per-job pass: every session job of the group's status file
// is read and its letter written back as the section's STATUS.
int group_status_per_job(Kestrio* kestrio, AttrList* in, ULVError* err) {
    char* orderno = nullptr;
    char* runno = nullptr;
    int rc = BE_COMMON_get_value(in, "ORDERNO", &orderno, 32, 'M', err);
    if (rc != 0) return rc;
    rc = BE_COMMON_get_value(in, "RUNNO", &runno, 32, 'M', err);
    if (rc != 0) return rc;
    char path[BE_COMMON_PATH_SIZE] = "";
    BE_COMMON_build_bi_status_name(path, orderno, runno);
    ULVLIST_handle_typ sections{};
    if (GM_PARAM_subtable_load_file(&sections, path) != GM_RC_OK) {
        std::printf("Failed to load batch input status file '%s'.\n", path);
        GM_PARAM_subtable_list_clear(&sections);
        return 1;
    }
    int result = 0;
    for (ULVLIST_node* n = sections.head; n != nullptr; n = n->next) {
        auto* section = reinterpret_cast<GM_PARAM_subtable*>(n->data);
        char jobcount[GM_PARAM_GET_SIZE] = "";
        char session[GM_PARAM_GET_SIZE] = "";
        if (GM_PARAM_list_get(&section->entries, "JOBCOUNT", jobcount, sizeof jobcount) != GM_RC_OK ||
            GM_PARAM_list_get(&section->entries, "SESSIONNAME", session, sizeof session) != GM_RC_OK)
            continue;
        char status[2] = "";
        result = kestrio->BE_ABAP_job_status_get(session, jobcount, status, err);
        if (result == 0) {
            GM_PARAM_list_set(&section->entries, "STATUS", status);
            if (GM_PARAM_subtable_list_save(&sections, path) != GM_RC_OK)
                BE_TRACE(1, "cannot save the batch input status file '%s'", path);
        }
    }
    GM_PARAM_subtable_list_clear(&sections);
    return result;
}

// The per-job pass of an account whose object does not read job lists in one request.
int be_track_get_status_per_job(BE_TRACK_account* acc, Kestrio* kestrio, AttrList* in, ULVError* err) {
    if (acc->jobs.count == 0) return 0;
    int rc = 0;
    const int count = acc->jobs.count;
    ULVLIST_node* n = acc->jobs.head;
    for (int i = 0; i < count && n != nullptr; ++i, n = n->next) {
        auto* job = reinterpret_cast<BE_TRACK_job*>(n->data);
        if (is_bi_group(job->jobmode, job->jobcount)) {
            rc = group_status_per_job(kestrio, in, err);
            if (rc == 1) return 1;
            continue;
        }
        char status[2] = "";
        rc = kestrio->BE_ABAP_job_status_get(job->jobname, job->jobcount, status, err);
        if (rc != 0) {
            job->sapr3_job_status[0] = '\0';
            BE_TRACE(1, ">>>ERROR: Fail get status for jobname=<%s>, jobcount=<%s>", job->jobname, job->jobcount);
        } else {
            std::memcpy(job->sapr3_job_status, status, sizeof status);
        }
    }
    return rc;
}

// The bulk query of one account; it counts as the account's try of this pass, made by the TRACK
// of the job named by probe_job ("" for the bulk pass).
int be_track_connect_and_exec(ULVLIST_node* node, BeConnection* connection, AttrList* in, bool* skipped,
                              const char* probe_job, ULVError* err) {
    BE_TRACK_account* acc = account_of(node);
    acc->probe_pass = BE_TRACK_pass;
    BE_COMMON_copy_cut(acc->probe_job, sizeof acc->probe_job, probe_job);
    ULVLIST_handle_typ params{};
    char* runno = nullptr;
    char* orderno = nullptr;
    if (GM_PARAM_list_set(&params, "REQTYPE", "ACTION") != GM_RC_OK ||
        GM_PARAM_list_set(&params, "SAPR3-JOB_MODE", acc->type) != GM_RC_OK) {
        ULVLIST_clear(&params);
        BE_COMMON_UpdateError(err, 1, ">>>Error: GM_PARAM_list_set failed");
        return 1;
    }
    if (ULVAPI_UTILS_AttrListValueGet(in, "RUNNO", &runno) != 0 || runno == nullptr) {
        ULVLIST_clear(&params);
        BE_COMMON_UpdateError(err, 1, ">>>Error: ULVAPI_UTILS_AttrListValueGet failed - could not find run number");
        return 1;
    }
    if (ULVAPI_UTILS_AttrListValueGet(in, "ORDERNO", &orderno) != 0 || orderno == nullptr) {
        ULVLIST_clear(&params);
        BE_COMMON_UpdateError(err, 1, ">>>Error: ULVAPI_UTILS_AttrListValueGet failed - could not find order number");
        return 1;
    }
    GM_PARAM_list_set(&params, "RUNNO", runno);
    GM_PARAM_list_set(&params, "ORDERNO", orderno);
    AttrList attrs{};
    if (ULVAPI_UTILS_list2attr(&params, &attrs) != 0) {
        ULVLIST_clear(&params);
        ULVAPI_utils_release_attr(&attrs);
        BE_COMMON_UpdateError(err, 1, ">>> Error:failed in copy of temp. attr. list to Attributes_for_order");
        return 1;
    }

    Kestrio* kestrio = nullptr;
    int open_rc = 1;
    if (!is(acc->conn_fail_date_time, kNoConnection))
        open_rc = BE_ENV_open(acc->account, connection, &attrs, &kestrio, err, true);
    ULVLIST_clear(&params);
    ULVAPI_utils_release_attr(&attrs);

    acc->status[0] = '\0';
    acc->error_code = 0;
    acc->error_text[0] = '\0';

    if (open_rc == 6) {
        std::strcpy(acc->status, "UNAVAILABLE");
        BE_COMMON_copy_cut(acc->error_text, kErrorTextMax + 1, err != nullptr ? err->text : "");
        acc->error_code = err != nullptr ? err->code : 6;
        BE_ENV_close(&kestrio, err);
        return 6;
    }
    if (open_rc == 1) {
        if (MAX_WAIT_FOR_SAP_RECOVER == 0) {
            int rc = 0;
            if (acc->conn_fail_date_time[0] == '\0') {
                rc = be_track_set_all_jobs_2_diss(acc);
                std::strcpy(acc->conn_fail_date_time, kNoConnection);
            }
            return rc;
        }
        // Both calls search the list by name: keep the account's own name, the record may go.
        char name[sizeof acc->account];
        char type[sizeof acc->type];
        std::strcpy(name, acc->account);
        std::strcpy(type, acc->type);
        be_track_set_conn_fail_start(name, type);
        int state = 0;
        if (BE_TRACK_check_acc_conn_stat(name, &state, type, err) != 0) return 1;
        if (state == 4) {
            be_track_delete_account(node);
            return 1;
        }
        if (state == 2) {
            const int rc = be_track_set_all_jobs_2_diss(acc);
            std::strcpy(acc->conn_fail_date_time, kNoConnection);
            return rc;
        }
        return 1;
    }
    if (open_rc != 0 || kestrio == nullptr) {
        // A disabled account gives no object: it is left to the TRACK of each of its runs.
        BE_TRACE(1, "account '%s' skipped by the bulk pass (open answered %d)", acc->account, open_rc);
        BE_ENV_close(&kestrio, err);
        *skipped = true;
        return 0;
    }

    recover(acc);
    int rc;
    if (kestrio->BE_ABAP_job_list_in_use() != 0) {
        rc = kestrio->BE_ABAP_track_list(&acc->jobs, err);
        if (rc != 0) rc = 3;
    } else {
        rc = be_track_get_status_per_job(acc, kestrio, in, err);
    }
    if (rc == 3 || rc == 5) {
        be_track_set_conn_fail_start(acc->account, acc->type);
        rc = 1;
    } else if (rc == 0) {
        clear_mark(acc);
    } else {
        BE_TRACE(1, ">>>Error: Unknown error occured");
    }
    BE_ENV_close(&kestrio, err);
    return rc;
}

// Drops the accounts the bulk pass cannot query (disabled ones) and their jobs.
void drop_account(ULVLIST_node* node) {
    BE_TRACK_account* acc = account_of(node);
    forget_jobs(acc);
    ULV_list_delete_ptr(&BE_TRACK_account_list, node);
}

}  // namespace

extern "C" {

int BE_TRACK_update_acc_conn_failure_param(const char* sap_file, ULVError* err) {
    char value[32] = "";
    ULVError quiet{};
    const int rc = file_value(sap_file, "WAIT_SAP_RECOVER", 31, value, &quiet);
    if (rc != 0 || value[0] == '\0') {
        MAX_WAIT_FOR_SAP_RECOVER = 0;
        return be_track_reset_all_conn_fail_params(err);
    }
    int minutes = std::atoi(value);
    if (minutes < 0) {
        BE_TRACE(1, ">>>Illegal NEGATIVE value received for acc_conn_fail_param. Set acc_conn_fail_param = 0");
        minutes = 0;
    }
    int result = 0;
    if (minutes == 0 && MAX_WAIT_FOR_SAP_RECOVER > 0) result = be_track_reset_all_conn_fail_params(err);
    MAX_WAIT_FOR_SAP_RECOVER = minutes;
    return result;
}

int BE_TRACK_exec_bulk_queries(BeConnection* connection, AttrList* in, ULVError* err) {
    if (BE_TRACK_first_call != 0) {
        BE_TRACK_first_call = 0;
        // Runs tracked before the first pass are kept: an all-zero handle is already an empty list.
        if (BE_TRACK_account_list.head != nullptr) return 0;
        return ULVLIST_init(&BE_TRACK_account_list) == GM_RC_OK ? 0 : 1;
    }
    if (BE_TRACK_account_list.count == 0) return 0;
    int failed = 0;
    int rc = 0;
    ULVLIST_node* node = BE_TRACK_account_list.head;
    while (node != nullptr) {
        ULVLIST_node* next = node->next;
        BE_TRACK_account* acc = account_of(node);
        if (std::strchr(acc->account, ' ') != nullptr) {
            node = next;
            continue;
        }
        bool skipped = false;
        rc = be_track_connect_and_exec(node, connection, in, &skipped, "", err);
        if (rc == 1) ++failed;
        if (skipped) drop_account(node);
        node = next;
    }
    return failed > 0 ? 5 : rc;
}

int BE_TRACK_check_acc_conn_stat(const char* account, int* state, const char* job_mode, ULVError*) {
    if (MAX_WAIT_FOR_SAP_RECOVER == 0) {
        *state = 3;
        return 0;
    }
    ULVLIST_node* node = find_account_node(account, type_for(job_mode), false);
    if (node == nullptr) return 3;
    const char* mark = account_of(node)->conn_fail_date_time;
    if (mark[0] == '\0') {
        *state = 0;
    } else if (is(mark, kNoConnection)) {
        *state = 4;
    } else {
        const std::int64_t start = GM_TIME_timestamp_to_time(mark, nullptr);
        char end[32] = "";
        char now[32] = "";
        GM_TIME_fmt_local(GM_TIME_FMT_YYYYMMDDHHMMSS, start + static_cast<std::int64_t>(MAX_WAIT_FOR_SAP_RECOVER) * 60,
                          end);
        GM_TIME_fmt_now(GM_TIME_FMT_YYYYMMDDHHMMSS, now);
        *state = std::strcmp(end, now) > 0 ? 1 : 2;
    }
    return 0;
}

int BE_TRACK_find_and_get_stat(const char* account, char* jobname, const char* jobcount, char* status,
                               const char* job_mode) {
    if (BE_TRACK_account_list.count == 0 || is_bi_group(job_mode, jobcount)) return 3;
    ULVLIST_node* node = find_account_node(account, type_for(job_mode), false);
    if (node == nullptr) return 3;
    BE_TRACK_account* acc = account_of(node);
    be_track_fill_token_end(jobname);
    if (ULVLIST_node* n = find_job(acc, jobname, jobcount); n != nullptr) {
        auto* job = reinterpret_cast<BE_TRACK_job*>(n->data);
        status[0] = job->sapr3_job_status[0];
        status[1] = '\0';
        if (status[0] == 'F' || status[0] == 'A' || status[0] == 'N') {
            if (delete_job(acc, n) != 0)
                BE_TRACE(1, "WARNING: Fail deleting jobname=<%s>, jobcount=<%s> for account=<%s>", jobname, jobcount,
                         account);
            else if (acc->jobs.count == 0)
                be_track_delete_account(node);
        }
        return 0;
    }
    if (is(acc->conn_fail_date_time, kNoConnection) && acc->jobs.count == 0) be_track_delete_account(node);
    return 3;
}

int BE_TRACK_insert_2_list(const char* account, const char* owner, char* jobname, const char* jobcount,
                           const char* status, int detect_child, const char* job_mode) {
    if (job_mode != nullptr && (is(job_mode, "IP_RUN_ORG") || is(job_mode, "PC_RUN_ORG"))) return 0;
    // A batch-input group is read from its own status file by each TRACK, never from the list.
    if (is_bi_group(job_mode, jobcount)) return 0;
    if (std::strlen(jobname) > static_cast<std::size_t>(kJobNameWidth)) {
        BE_TRACE(1, "job name '%s' is longer than %d characters: not tracked in bulk", jobname, kJobNameWidth);
        return 1;
    }
    ULVLIST_node* node = find_account_node(account, "R3", false);
    if (node == nullptr) {
        BE_TRACK_account fresh{};
        BE_COMMON_copy_cut(fresh.account, sizeof fresh.account, account);
        BE_COMMON_copy_cut(fresh.owner, sizeof fresh.owner, owner != nullptr ? owner : "");
        std::strcpy(fresh.type, "R3");
        if (ULVLIST_append(&BE_TRACK_account_list, &fresh, static_cast<int>(sizeof fresh)) != GM_RC_OK) return 1;
        node = find_account_node(account, "R3", false);
        if (node == nullptr) return 1;
    }
    BE_TRACK_account* acc = account_of(node);
    if (!is(acc->conn_fail_date_time, kNoConnection)) {
        be_track_fill_token_end(jobname);
        BE_TRACK_job job{};
        BE_COMMON_copy_cut(job.jobname, sizeof job.jobname, jobname);
        BE_COMMON_copy_cut(job.jobcount, sizeof job.jobcount, jobcount);
        BE_COMMON_copy_cut(job.sapr3_job_status, sizeof job.sapr3_job_status, status);
        job.detect_child = detect_child;
        BE_COMMON_copy_cut(job.jobmode, sizeof job.jobmode, job_mode != nullptr ? job_mode : "");
        if (append_job(acc, job) != 0) return 1;
    }
    if (status != nullptr && status[0] == 'N') {
        char name[sizeof acc->account];
        std::strcpy(name, acc->account);
        if (be_track_set_conn_fail_start(name, job_mode) != 0) return 1;
    } else {
        clear_mark(acc);
    }
    return 0;
}

int be_track_get_account_status(const char* account, char* status, ULVError* err) {
    ULVLIST_node* node = find_account_node(account, nullptr, false);
    if (node == nullptr) return 3;
    BE_TRACK_account* acc = account_of(node);
    BE_COMMON_copy_cut(status, 32, acc->status);
    if (err != nullptr) {
        err->code = acc->error_code;
        BE_COMMON_copy_cut(err->text, sizeof err->text, acc->error_text);
    }
    return 0;
}

int be_track_pc_status(Kestrio* kestrio, AttrList* in, const char* chain_id, const char* log_id, char* status,
                       const char* procid_path, ULVError* err) {
    if (log_id == nullptr || log_id[0] == '\0') return 1;
    char manual[2] = "";
    int rc = kestrio->pc_status_get(chain_id, log_id, status, manual, in, err);
    if (rc != 0) return rc;
    if (status[0] != 'R' || manual[0] != 'X') return 0;
    char sent[2] = "";
    ULVError quiet{};
    rc = BE_COMMON_get_data_from_file(procid_path, "PC_MANUALLY_ABORTED_ALERT", 1, sent, &quiet);
    if (rc == 0) return 0;
    if (rc != 3) return 1;
    if (alerts_suppressed("SEND_ALERT_PC_MANUALLY_ABORTED")) return 0;
    char chain[64] = "";
    BE_COMMON_copy_cut(chain, sizeof chain, chain_id);
    for (std::size_t n = std::strlen(chain); n > 0 && chain[n - 1] == ' ';) chain[--n] = '\0';
    char message[256];
    std::snprintf(message, sizeof message, "MANUALLY_ABORTED-ChainId:'%s' LogId:'%s'", chain, log_id);
    shout(message, "v");
    if (BE_COMMON_set_data_to_file(procid_path, "PC_MANUALLY_ABORTED_ALERT", "1", &quiet) != 0)
        BE_TRACE(1, "cannot write the manual-abort mark into '%s'", procid_path);
    return 0;
}

void clean_rerun_pc_grid_steps(ULVLIST_handle_typ* out, AttrList* in, ULVError* err) {
    for (int n = 1; n < 100; ++n) {
        char key[64];
        std::snprintf(key, sizeof key, "SAPR3-PC-S%02d-STATUS", n);
        char* value = nullptr;
        ULVError quiet{};
        if (BE_COMMON_get_value(in, key, &value, 20, 'O', &quiet) != 0 || value == nullptr) return;
        for (const char* field : {"INSTANCE", "JOB_COUNT", "TYPE", "STATUS", "VARIANT"}) {
            std::snprintf(key, sizeof key, "SAPR3-PC-S%02d-%s", n, field);
            if (BE_COMMON_ioalist_append(out, key, " ", 1) != 0)
                BE_COMMON_UpdateError(err, 1, ">>> Error: Apend |%s| parameter and |%s| value to list", key, " ");
        }
    }
}

int be_track_pc_processes_info(AttrList* in, Kestrio* kestrio, const char* chain_id, const char* log_id,
                               ULVLIST_handle_typ* out, ULVError* err) {
    char disabled[32] = "";
    sap_value("DISABLE_PC_ACTIVE_AE", disabled, 31);
    if (disabled[0] == '1') return 0;
    clean_rerun_pc_grid_steps(out, in, err);
    return kestrio->pc_processes_info_get(in, chain_id, log_id, out, err);
}

void BE_TRACK_clear_lists() {
    for (ULVLIST_node* n = BE_TRACK_account_list.head; n != nullptr; n = n->next) forget_jobs(account_of(n));
    ULVLIST_clear(&BE_TRACK_account_list);
    job_indexes().clear();
    BE_TRACK_account_list = ULVLIST_handle_typ{};
    BE_TRACK_first_call = 1;
    MAX_WAIT_FOR_SAP_RECOVER = 0;
    BE_TRACK_pass = 1;
}

void BE_TRACK_new_pass() { ++BE_TRACK_pass; }

int BE_TRACK_probe_due(const char* account, const char* job_mode, const char* jobname, const char* jobcount) {
    ULVLIST_node* node = find_account_node(account, type_for(job_mode), false);
    if (node == nullptr) return 1;
    BE_TRACK_account* acc = account_of(node);
    if (acc->probe_pass != BE_TRACK_pass) return 1;
    char key[sizeof acc->probe_job];
    probe_key(key, sizeof key, jobname, jobcount);
    // After a try of the bulk pass the first job turned away stands for the pass: when it comes
    // back without a new pass announced, the host has begun one.
    if (acc->probe_job[0] == '\0') {
        BE_COMMON_copy_cut(acc->probe_job, sizeof acc->probe_job, key);
        return 0;
    }
    return is(acc->probe_job, key) ? 1 : 0;
}

void BE_TRACK_probe_taken(const char* account, const char* job_mode, const char* jobname, const char* jobcount) {
    ULVLIST_node* node = find_account_node(account, type_for(job_mode), false);
    if (node == nullptr) return;
    BE_TRACK_account* acc = account_of(node);
    acc->probe_pass = BE_TRACK_pass;
    probe_key(acc->probe_job, sizeof acc->probe_job, jobname, jobcount);
}

int BE_TRACK_probe_account(BeConnection* connection, AttrList* in, const char* account, const char* job_mode,
                           const char* jobname, const char* jobcount, ULVError* err) {
    ULVLIST_node* node = find_account_node(account, type_for(job_mode), false);
    if (node == nullptr) return 3;
    char key[sizeof BE_TRACK_account::probe_job];
    probe_key(key, sizeof key, jobname, jobcount);
    BE_TRACE(1, "Account '%s' is tried again for job '%s'", account, key);
    bool skipped = false;
    const int rc = be_track_connect_and_exec(node, connection, in, &skipped, key, err);
    if (skipped) drop_account(node);
    return rc;
}

void BE_TRACK_account_recovered(const char* account, const char* job_mode) {
    ULVLIST_node* node = find_account_node(account, type_for(job_mode), false);
    if (node != nullptr) recover(account_of(node));
}

const ULVLIST_handle_typ* BE_TRACK_accounts() { return &BE_TRACK_account_list; }

}  // extern "C"
