// Data-archiving detector: write-job records per group, session numbers and the ordering of
// the jobs an archiving session produced.
#include "jobs/be_da.h"

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "common/be_common.h"
#include "common/be_trace.h"
#include "runtime/agent/util/ag_util.h"
#include "runtime/core/gm_base36.h"
#include "runtime/core/gm_param.h"
#include "runtime/core/gm_str.h"
#include "runtime/os/os_file.h"

namespace {

constexpr const char* kTable = "sap_da";
constexpr const char* kSection = "DA_SESSIONS_FOR_GROUPS";
constexpr const char* kOrderUtility = "qrnorder";
// The maxima from kArcObjMax to kCountMax count characters without the ending NUL, so the buffers
// declared from them are one byte larger.
constexpr int kArcObjMax = 10;
constexpr int kJobTypeMax = 20;
constexpr int kGroupMax = 32;
constexpr int kSessionMax = 6;
constexpr int kNameMax = 32;
constexpr int kCountMax = 8;
// The longest key is the 25 characters of "DA_SESSION_NBR_FOR_GROUP_" with a group of at most 32
// and the NUL, 58 bytes, so no key is cut.
constexpr int kKeySize = 128;
// The utility's text is cut so that three line feeds still fit the message buffer.
constexpr int kUtilityTextMax = BE_DA_MESSAGE_SIZE - 4;

const char* text(const char* s) { return s != nullptr ? s : ""; }

std::atomic<BE_DA_agent_utility_fn> g_agent_utility{nullptr};

BE_DA_agent_utility_fn agent_utility() {
    // The pointer is loaded once, so the test and the returned value agree even if another thread
    // puts a runner in place between them.
    BE_DA_agent_utility_fn fn = g_agent_utility.load();
    return fn != nullptr ? fn : &AG_UTIL_main_2;
}

// Values that put a job in no group, for every use.
bool no_group(const char* group) {
    // Null is tested first because strcmp needs a string. A group of "0" passes this test as a
    // real group; only the recording variant below turns it away.
    return group == nullptr || *group == '\0' || std::strcmp(group, "NOT_IN_GROUP") == 0 ||
           std::strcmp(group, "QRNERRGROUP_ORDID") == 0;
}

// For recording (write-job details, session numbers) a number equal to 0 is no group either.
bool no_group_for_recording(const char* group) {
    // The number test must come before atoi, which also gives 0 for text without digits: "ABC"
    // stays a group, while "0" and "000" are none.
    return no_group(group) || (GM_STR_is_number(group) == 1 && std::atoi(group) == 0);
}

// The group order id of a request for recording: 0 and the group, 3 no group, 1 too long.
int recording_group(AttrList* request, char* group, ULVError* err, const char* function) {
    char* value = nullptr;
    int rc = BE_COMMON_get_value(request, "SAPR3-GROUP_ORDID", &value, kGroupMax, 'O', err);
    if (rc == 1) return 1;
    // An absent value becomes an empty string, so the test below treats a missing group and a
    // named non-group alike, and both end in 3.
    BE_COMMON_copy_cut(group, kGroupMax + 1, rc == 0 ? value : "");
    if (no_group_for_recording(group)) {
        BE_TRACE(4, " %s the job is not a part of a group, session number will not be written", function);
        return 3;
    }
    return 0;
}

// Sets one key of the group section and saves the table. The sectioned-table cache saves only
// a table whose file exists, so a missing session file is made first (opened for appending:
// a file another process has just made is never truncated).
int record(const char* key, const char* value, ULVError* err) {
    char path[BE_COMMON_PATH_SIZE];
    BE_COMMON_build_DA_file_name(path);
    // A failed creation is not reported here: the save below then decides the result. Since the
    // table is saved on every call, a value recorded by an earlier call stays in the file when a
    // later one fails.
    if (OS_FILE_check_existence(path, 0) != 1) {
        fd_reg* rec = nullptr;
        if (OS_FILE_fopen(path, &rec, OS_FILE_APPEND) == 1) {
            OS_FILE_fclose(rec);
            BE_TRACE(4, "session file '%s' created", path);
        }
    }
    if (GM_PARAM_subtable_set(kTable, kSection, key, value) != 1) {
        BE_COMMON_UpdateError(err, 1, "GM_PARAM_subtable_set failed");
        return 1;
    }
    if (GM_PARAM_subtable_save(kTable) != 1) {
        BE_COMMON_UpdateError(err, 1, "GM_PARAM_subtable_save failed");
        return 1;
    }
    return 0;
}

// A mandatory or optional request value copied into a room of max characters.
int request_value(AttrList* request, const char* name, char* out, int max, char mode, ULVError* err) {
    // The lookup's code is handed back unchanged, and out is terminated in every case, empty
    // unless the code is 0. Callers take 1 as a failure and 3 as an optional value that is absent.
    char* value = nullptr;
    int rc = BE_COMMON_get_value(request, name, &value, max, mode, err);
    BE_COMMON_copy_cut(out, static_cast<std::size_t>(max) + 1, rc == 0 ? value : "");
    return rc;
}

int append_autoedit(AttrList* list, const char* name, const char* value, ULVError* err) {
    // The append takes no error record, unlike BE_COMMON_append_value, so the message is added
    // here for the callers that just pass the code on.
    int rc = BE_COMMON_append_autoedit(list, name, value);
    if (rc != 0) BE_COMMON_UpdateError(err, rc, "Failed to append keyword '%s'.", name);
    return rc;
}

}  // namespace

void BE_DA_set_agent_utility(BE_DA_agent_utility_fn runner) { g_agent_utility.store(runner); }

BE_DA_agent_utility_fn BE_DA_agent_utility() { return agent_utility(); }

// Stores the SAP job name and count under two keys of the group, from which BE_DA_get_values can
// later ask SAP for the session number. It needs both keys before it uses either. A job outside a
// group counts as success and records nothing.
extern "C" int BE_DA_write_job_details(const char* jobname, const char* jobcount, AttrList* request, ULVError* err) {
    BE_TRACE(3, "entry");
    char group[kGroupMax + 1] = "";
    int rc = recording_group(request, group, err, "BE_DA_write_job_details");
    if (rc == 3) return 0;
    if (rc != 0) return 1;
    char key[kKeySize];
    std::snprintf(key, sizeof key, "BE_SAPR3_DA_JOBNAME_%s", group);
    if (record(key, text(jobname), err) != 0) return 1;
    std::snprintf(key, sizeof key, "BE_SAPR3_DA_JOBCOUNT_%s", group);
    if (record(key, text(jobcount), err) != 0) return 1;
    BE_TRACE(4, "write job '%s' - '%s' recorded for group '%s'", text(jobname), text(jobcount), group);
    return 0;
}

// Asks SAP for the session of a write job and records it for the group. Without a group it returns
// 0 before the connection is needed and leaves session as the caller set it, so a caller must
// empty session first to tell the cases apart.
extern "C" int BE_DA_write_session_nbr(const char* jobname, const char* jobcount, char* session, AttrList* request,
                                       Kestrio* kestrio, ULVError* err) {
    BE_TRACE(3, "entry");
    char group[kGroupMax + 1] = "";
    int rc = recording_group(request, group, err, "BE_DA_write_session_nbr");
    if (rc == 3) return 0;
    if (rc != 0) return rc;
    if (kestrio == nullptr) {
        BE_COMMON_UpdateError(err, 1, "no SAP connection to ask for the session number");
        return 1;
    }
    char found[kSessionMax + 1] = "";
    rc = kestrio->BE_ABAP_get_da_session_nbr(jobname, jobcount, found, err);
    if (rc != 0) return rc;
    found[kSessionMax] = '\0';
    // The caller gets the number before it is recorded. If the save below fails, BE_DA_get_values
    // still holds a usable session and goes on with it.
    if (session != nullptr) BE_COMMON_copy_cut(session, kSessionMax + 1, found);
    char key[kKeySize];
    std::snprintf(key, sizeof key, "DA_SESSION_NBR_FOR_GROUP_%s", group);
    if (record(key, found, err) != 0) return 1;
    BE_TRACE(4, "session number '%s' recorded for group '%s'", found, group);
    return 0;
}

// Looks for the session number in three places: the request, the number recorded for the group,
// and SAP itself through the recorded write job. A result of 0 does not promise a number: when the
// last place yields none, session is empty and the caller must test it.
extern "C" int BE_DA_get_values(AttrList* request, const char* sysout_path, char* arc_obj, char* job_type,
                                char* group_ordid, char* session, Kestrio* kestrio, ULVError* err) {
    static const char* const kFunction = "BE_DA_get_values";
    BE_TRACE(3, "entry");
    session[0] = '\0';
    int rc = request_value(request, "SAPR3-DA_ARC_OBJ", arc_obj, kArcObjMax, 'M', err);
    if (rc != 0) return rc;
    rc = request_value(request, "SAPR3-DA_JOB_TYPE", job_type, kJobTypeMax, 'M', err);
    if (rc != 0) return rc;
    rc = request_value(request, "SAPR3-GROUP_ORDID", group_ordid, kGroupMax, 'O', err);
    if (rc == 1) return rc;
    rc = request_value(request, "SAPR3-DA_SESSION_NUMBER", session, kSessionMax, 'O', err);
    if (rc == 0) return 0;
    if (rc == 1) return rc;
    // From here on the group is the only way to a session, so a request with neither a number nor
    // a group is an error.
    if (no_group(group_ordid)) {
        BE_COMMON_UpdateError(err, 1, "group_ordid: '%s', unable to find session number", group_ordid);
        return 1;
    }
    char key[kKeySize];
    char value[GM_PARAM_GET_SIZE] = "";
    std::snprintf(key, sizeof key, "DA_SESSION_NBR_FOR_GROUP_%s", group_ordid);
    rc = GM_PARAM_subtable_get(kTable, kSection, key, value);
    if (rc == 1) {
        BE_COMMON_copy_cut(session, kSessionMax + 1, value);
        BE_TRACE(4, " %s session number '%s' of group '%s' from '%s'", kFunction, session, group_ordid, kTable);
        return 0;
    }
    // GM_RC_END is the ordinary answer that the key is not there yet and is passed over silently.
    // Other codes are traced as critical, but the search still goes on with the write job.
    if (rc != GM_RC_END) {
        char path[BE_COMMON_PATH_SIZE];
        BE_COMMON_build_DA_file_name(path);
        BE_TRACE_CRIT(" %s GM_PARAM_subtable_get failed", kFunction);
        BE_TRACE_CRIT(" %s fail to load list from file '%s'", kFunction, path);
    }
    char jobname[GM_PARAM_GET_SIZE] = "";
    char jobcount[GM_PARAM_GET_SIZE] = "";
    std::snprintf(key, sizeof key, "BE_SAPR3_DA_JOBNAME_%s", group_ordid);
    bool have_name = GM_PARAM_subtable_get(kTable, kSection, key, jobname) == 1;
    std::snprintf(key, sizeof key, "BE_SAPR3_DA_JOBCOUNT_%s", group_ordid);
    bool have_count = GM_PARAM_subtable_get(kTable, kSection, key, jobcount) == 1;
    if (have_name && have_count) {
        // The buffers have the size the table lookup needs; the values are cut to the 32 and 8
        // characters of an SAP job name and count before they are used.
        jobname[kNameMax] = '\0';
        jobcount[kCountMax] = '\0';
        // A failure is only traced, and the function still returns 0. The detector then finds
        // session empty and reports that in the job output instead of failing the run.
        if (BE_DA_write_session_nbr(jobname, jobcount, session, request, kestrio, err) != 0)
            BE_TRACE(1, " %s no session number from SAP for write job '%s' - '%s'", kFunction, jobname, jobcount);
    } else {
        char line[BE_DA_MESSAGE_SIZE];
        std::snprintf(line, sizeof line, "write job details were not found in file %s\n", kTable);
        BE_COMMON_update_sysout(sysout_path, line, err);
    }
    return 0;
}

// Orders one job for each detected row, all with a single attribute list: the common attributes
// are added once, and three keywords are overwritten per row. The first job that cannot be ordered
// ends the loop; those ordered before it stay ordered.
extern "C" int BE_DA_order_jobs(BE_SAPR3_JCO_table* jobs, const char* group_ordid, AttrList* request,
                                const char* sysout_path, char* message, int* order_failed, ULVError* err) {
    BE_TRACE(3, "entry");
    char param_file[BE_COMMON_PATH_SIZE];
    // The parameter file is the same file that holds the session records. The job type names the
    // section in it from which the runner adds attributes.
    BE_COMMON_build_DA_file_name(param_file);
    char section[kJobTypeMax + 1];
    char schedtab[kNameMax + 1];
    char jobname[kNameMax + 1];
    int rc = request_value(request, "SAPR3-DA_JOB_TYPE", section, kJobTypeMax, 'M', err);
    if (rc == 0) rc = request_value(request, "SAPR3-SCHEDTAB", schedtab, kNameMax, 'M', err);
    if (rc == 0) rc = request_value(request, "JOBNAME", jobname, kNameMax, 'M', err);
    if (rc != 0) return rc;

    AttrList attrs{};
    // The destructor releases the attribute list on each of the many returns below.
    struct Release {
        AttrList* list;
        ~Release() { ULVAPI_utils_release_attr(list); }
    } release{&attrs};
    const char blanks_name[] = "                                ";   // 32 blanks
    const char blanks_count[] = "        ";                          // 8 blanks
    if ((rc = BE_COMMON_append_value(&attrs, "SCHEDTAB", schedtab, err)) != 0) return rc;
    // This plain JOBNAME is the job to be ordered and comes from the request. The autoedit keyword
    // of the same name, added further down, carries the name of the detected SAP job.
    if ((rc = BE_COMMON_append_value(&attrs, "JOBNAME", jobname, err)) != 0) return rc;
    if ((rc = append_autoedit(&attrs, "APPLFORM", "SAP R3", err)) != 0) return rc;
    if (!no_group(group_ordid)) {
        int number = std::atoi(group_ordid);
        if (number <= 0) {
            BE_COMMON_UpdateError(err, 1, "group order id '%s' not numeric, atoi returned: %d", group_ordid, number);
            return 1;
        }
        char decimal[16];
        // The decimal digit count serves as the width in base 36, which never needs more digits
        // than decimal: 1295 has four decimal digits and is ZZ in base 36. The largest int has ten
        // digits, so b36 has room for the NUL at that width.
        int width = std::snprintf(decimal, sizeof decimal, "%d", number);
        char b36[16] = "";
        GM_36_int_to_str(number, b36, width, 0);
        b36[width] = '\0';
        if ((rc = BE_COMMON_append_value(&attrs, "INGROUPORDERID", b36, err)) != 0) return rc;
    }
    // The three keywords are created here with blanks of full width, 32 for a name and 8 for a
    // count, and get their values in the loop.
    if ((rc = append_autoedit(&attrs, "SAPR3-JOBNAME", blanks_name, err)) != 0) return rc;
    if ((rc = append_autoedit(&attrs, "JOBNAME", blanks_name, err)) != 0) return rc;
    if ((rc = append_autoedit(&attrs, "SAPR3-JOBCOUNT", blanks_count, err)) != 0) return rc;

    // The handle is copied so that the walk moves its own cursor and not that of the caller's
    // table. A null table gives an empty handle, so the loop does not run and the result is 0.
    ULVLIST_handle_typ walk = jobs != nullptr ? jobs->rows : ULVLIST_handle_typ{};
    ULVLIST_reset(&walk);
    void* data = nullptr;
    std::uint32_t len = 0;
    while (ULVLIST_next_ptr(&walk, &data, &len) == 1) {
        char name[kNameMax + 1] = "";
        char count[kCountMax + 1] = "";
        // Each row is itself a list handle, so its length is checked before the data is read as
        // one. A shorter row leaves name and count empty.
        if (len >= sizeof(ULVLIST_handle_typ)) {
            auto* fields = static_cast<ULVLIST_handle_typ*>(data);
            if (GM_PARAM_list_get(fields, "JOBNAME", name, sizeof name) != 1) name[0] = '\0';
            if (GM_PARAM_list_get(fields, "JOBCOUNT", count, sizeof count) != 1) count[0] = '\0';
        }
        if (name[0] == '\0' || count[0] == '\0')
            BE_TRACE(1, "detected job row without JOBNAME or JOBCOUNT: '%s' '%s'", name, count);
        const char* const sets[][2] = {{"SAPR3-JOBNAME", name}, {"JOBNAME", name}, {"SAPR3-JOBCOUNT", count}};
        for (const auto& s : sets) {
            rc = BE_COMMON_set_autoedit(&attrs, s[0], s[1]);
            if (rc != 0) {
                BE_COMMON_UpdateError(err, rc, "failed to set %s attribute", s[0]);
                return rc;
            }
        }
        char line[BE_DA_MESSAGE_SIZE];
        std::snprintf(line, sizeof line, "\njob detected: jobname: '%s', jobcount: '%s'\n", name, count);
        if ((rc = BE_COMMON_update_sysout(sysout_path, line, err)) != 0) return rc;
        // Emptied for each job, so a runner that writes nothing does not leave the previous job's
        // text to be printed again.
        message[0] = '\0';
        int ordered = agent_utility()(param_file, section, kOrderUtility, &attrs, message, err);
        // The cut at index 2044 leaves room for the line feeds at 2044 to 2046 and the NUL at
        // 2047, the last byte of the 2048.
        message[kUtilityTextMax] = '\0';
        std::strcat(message, "\n\n\n");
        // The utility's text goes to the job output before its result is judged, so the reason for
        // a failed order can be read there.
        if ((rc = BE_COMMON_update_sysout(sysout_path, message, err)) != 0) return rc;
        if (ordered != 1) {
            BE_TRACE_CRIT("ordering job for '%s' - '%s' failed, rc = %d", name, count, ordered);
            // This flag sets a refused order apart from the other failures, which return without
            // it; BE_DA_submit_detector treats the two differently.
            if (order_failed != nullptr) *order_failed = 1;
            return 1;
        }
    }
    return 0;
}

// Finds the session, asks SAP for its jobs and orders them. A missing session number or an empty
// job table is not a failure: either is written to the job output, and the result is that of the
// writing.
extern "C" int BE_DA_detect_new_jobs(Kestrio* kestrio, const char* sysout_path, AttrList* request,
                                     int* order_failed, ULVError* err) {
    static const char* const kFunction = "BE_DA_detect_new_jobs";
    BE_TRACE(3, "entry");
    char arc_obj[kArcObjMax + 1] = "";
    char job_type[kJobTypeMax + 1] = "";
    char group[kGroupMax + 1] = "";
    char session[kSessionMax + 1] = "";
    int rc = BE_DA_get_values(request, sysout_path, arc_obj, job_type, group, session, kestrio, err);
    if (rc != 0) return rc;
    char message[BE_DA_MESSAGE_SIZE];
    if (session[0] == '\0') {
        std::snprintf(message, sizeof message, "session number not found");
        return BE_COMMON_update_sysout(sysout_path, message, err);
    }
    if (kestrio == nullptr) {
        BE_COMMON_UpdateError(err, 1, "no SAP connection to detect the archiving jobs");
        return 1;
    }
    char all_detected[8] = "";
    BE_SAPR3_JCO_table jobs{};
    rc = kestrio->BE_detect_da_jobs(arc_obj, job_type, session, all_detected, &jobs, err);
    if (rc != 0) {
        // The table is deleted on the failed path too, since the call may have filled part of it.
        BE_COMMON_JCO_table_delete(&jobs);
        return rc;
    }
    if (ULVLIST_count(&jobs.rows) == 0) {
        std::snprintf(message, sizeof message, "\n%s", "NO JOBS DETECTED");
        rc = BE_COMMON_update_sysout(sysout_path, message, err);
    } else {
        // The local message buffer is lent to the ordering step for the utility's text and is
        // written anew afterwards.
        rc = BE_DA_order_jobs(&jobs, group, request, sysout_path, message, order_failed, err);
        if (rc != 0) BE_TRACE_CRIT(" %s BE_DA_order_jobs failed, rc = %d", kFunction, rc);
    }
    // Reported only if the step before it succeeded. It can also follow "NO JOBS DETECTED",
    // because the mark comes from SAP and not from the row count.
    if (rc == 0 && std::strcmp(all_detected, "X") == 0) {
        std::snprintf(message, sizeof message, "\n%s", "ALL JOBS DETECTED");
        rc = BE_COMMON_update_sysout(sysout_path, message, err);
    }
    BE_COMMON_JCO_table_delete(&jobs);
    return rc;
}

// Runs the detector and turns its outcome into the status "Y" or "N". The status goes both to the
// PROCID file made here and to exit_status, from which BE_action_submit writes EXITSTATUS again
// when it saves its own PROCID file.
extern "C" int BE_DA_submit_detector(Kestrio* kestrio, char* jobcount, const char* procid_path, char* exit_status,
                                     AttrList* request, ULVError* err) {
    static const char* const kFunction = "BE_DA_submit_detector";
    BE_TRACE(3, "entry");
    if (jobcount != nullptr) jobcount[0] = '\0';
    char sysout[BE_COMMON_PATH_SIZE] = "";
    int rc = BE_COMMON_build_sysout_path(sysout, request, err);
    if (rc != 0) {
        BE_TRACE_CRIT(" %s BE_COMMON_build_sysout_path failed, rc = %d", kFunction, rc);
        return rc;
    }
    int order_failed = 0;
    char status[2] = "Y";
    rc = BE_DA_detect_new_jobs(kestrio, sysout, request, &order_failed, err);
    if (rc != 0) {
        status[0] = 'N';
        // A job that could not be ordered leaves status "N" but a result of 0. Any other failure
        // keeps its code together with the "N".
        if (order_failed) {
            BE_TRACE(2, " %s changing rc to ULV_SUCCESS, in order to enable view sysout", kFunction);
            rc = 0;
        }
    }
    if (exit_status != nullptr) BE_COMMON_copy_cut(exit_status, 2, status);
    if (procid_path == nullptr || OS_FILE_create_empty(procid_path) != 1) {
        BE_TRACE_CRIT(" %s creating file '%s' failed", kFunction, text(procid_path));
        return 1;
    }
    int set = BE_COMMON_set_data_to_file(procid_path, "EXITSTATUS", status, err);
    // A status that could not be written overrides the result, even one that was just changed to
    // 0.
    if (set != 0) rc = set;
    return rc;
}
