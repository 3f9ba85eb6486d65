// The SUBMIT modes that act on a job SAP already holds: the job count of a job name and
// job-count keyword, running a copy of the job (RUN_COPY), the job as it stands (RUN_ORG), and
// following a job scheduled outside the scheduler (EXTERNAL).
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <ctime>

#include "common/be_common.h"
#include "jobs/be_job.h"
#include "common/be_trace.h"
#include "runtime/core/gm_str.h"
#include "runtime/core/gm_time.h"
#include "runtime/os/os_file.h"

namespace {

// Turns a request for work that SAP already holds into a job name and job count, then starts that
// job or checks that it exists. The copy, original and external entries first resolve the count
// through BE_JOB_get_job_count, from the request or by picking one of SAP's instances. Copy and
// original then confirm the job, write the parent file and start the job, taking the file back if
// the start fails. Batch input goes its own way: one session is started directly, while a pattern
// becomes a list whose started sessions are recorded in a status file.
constexpr const char* kSapFile = "DATA\\SAP.dat";
constexpr const char* kInvalidValue = "Value '%s' is not valid for key '%s'.";

bool is(const char* a, const char* b) { return std::strcmp(a, b) == 0; }

// The compare is exact and case-sensitive, which is why a keyword read from DATA\SAP.dat is
// upper-cased before it is checked here.
bool is_keyword(const char* text) {
    return is(text, "FIRST") || is(text, "LAST") || is(text, "FIRST_SCHEDULED") || is(text, "LAST_SCHEDULED");
}

// The scheduled start of an instance row as local time; 0 when it cannot be read.
std::time_t scheduled_start(const ULVLIST_handle_typ* row) {
    const char* date = BE_COMMON_row_field(row, "SDLDATE");
    const char* time = BE_COMMON_row_field(row, "SDLTIME");
    // A row lacking either field gets 0, which pick_instance treats as having no scheduled start
    // and passes over.
    if (date == nullptr || time == nullptr) return 0;
    char stamp[15];
    // Both fields are padded or cut to fixed widths so that the digits stay in their columns: date
    // 20240131 and time 063000 become 20240131063000, exactly the 14 characters that stamp holds
    // with its terminator.
    std::snprintf(stamp, sizeof stamp, "%-8.8s%-6.6s", date, time);
    int y = 0, mo = 0, d = 0, h = 0, mi = 0, s = 0;
    // All six numbers must be read. A blank date with time 063000 leaves only 0630 and 00 to
    // convert, so the count is 2 and the row gets 0.
    if (std::sscanf(stamp, "%4d%2d%2d%2d%2d%2d", &y, &mo, &d, &h, &mi, &s) != 6) return 0;
    const std::int64_t t = GM_TIME_local_time_of(y, mo, d, h, mi, s);
    return t > 0 ? t : 0;
}

// The instance of the job the keyword picks out of the rows, into jobcount (9 bytes).
void pick_instance(Kestrio* kestrio, BE_SAPR3_JCO_table* table, const char* jobname, const char* keyword,
                   char* jobcount) {
    // The keyword is taken apart into two independent choices: the suffix restricts the rows to
    // scheduled instances, and the prefix decides between the latest and the earliest start.
    // Callers must have checked the keyword, since other text would behave like FIRST here.
    const bool scheduled = std::strstr(keyword, "_SCHEDULED") != nullptr;
    const bool latest = std::strncmp(keyword, "LAST", 4) == 0;
    const char* client = kestrio->GetClient() != nullptr ? kestrio->GetClient() : "";
    std::time_t kept = 0;
    BE_COMMON_row_cursor rows(table->rows);
    const ULVLIST_handle_typ* row = nullptr;
    while ((row = rows.next()) != nullptr) {
        const char* owner_client = BE_COMMON_row_field(row, "AUTHCKMAN");
        // Only a row that names a different client is skipped; one without the field stays a
        // candidate.
        if (owner_client != nullptr && !is(owner_client, client)) {
            BE_TRACE(3, "An instance of job '%s' belongs to client '%s', not '%s': skipped", jobname, owner_client,
                     client);
            continue;
        }
        const std::time_t start = scheduled_start(row);
        if (start <= 0) continue;
        if (scheduled) {
            const char* status = BE_COMMON_row_field(row, "STATUS");
            if (status == nullptr || status[0] != 'P') continue;
        }
        // A kept value of 0 means nothing has been picked yet, so the first usable row is always
        // taken. On equal starts the row met first stays: with LAST and starts 100, 300, 300 the
        // second row wins and the third is skipped.
        if (kept != 0 && (latest ? start <= kept : start >= kept)) continue;
        const char* count = BE_COMMON_row_field(row, "JOBCOUNT");
        // The count is padded to eight characters. A row without one therefore leaves eight
        // blanks, the same mark BE_JOB_get_job_count reads as no instance found.
        std::snprintf(jobcount, 9, "%-8.8s", count != nullptr ? count : "");
        kept = start;
    }
}

// Removes the parent file of a start that failed and empties the outputs that named it.
void undo_parent_file(const char* parent_path, char* child_template, char* child_table) {
    // An empty path means that no parent file was recorded, so there is nothing to delete and the
    // outputs are left alone.
    if (parent_path[0] == '\0') return;
    if (OS_FILE_delete(parent_path) != GM_RC_OK) BE_TRACE(1, "Failed to delete the parent file '%s'", parent_path);
    child_template[0] = '\0';
    child_table[0] = '\0';
}

void write_parent_file(AttrList* in, const char* jobname, const char* jobcount, char* parent_path,
                       char* child_template, char* child_table) {
    // The failure goes into a local error and the trace only. The job is started even without its
    // parent file, and the caller's err stays free for the result of the start.
    ULVError quiet{};
    if (be_job_write_parent_file(in, jobname, jobcount, parent_path, child_template, child_table, &quiet) != 0)
        BE_TRACE(1, "Failed to write the parent file of job '%s' (%s): %s", jobname, jobcount, quiet.text);
}

}  // namespace

// The count is settled in stages: a literal count in the request is returned at once without
// asking SAP, a keyword in the request comes next, and otherwise the job mode names the key of
// DATA\SAP.dat that holds the keyword. Only a keyword leads to a query for the job's instances.
// The jobcount buffer must hold 9 bytes.
extern "C" int BE_JOB_get_job_count(Kestrio* kestrio, AttrList* in, const char* jobname, char* jobcount,
                                    const char* job_mode, ULVError* err) {
    BE_TRACE(3, "entry: '%s' mode '%s'", jobname, job_mode);
    // Eight blanks stand for no count yet; the test after pick_instance relies on this exact
    // value.
    std::strcpy(jobcount, "        ");
    char keyword[33] = "";
    const char* source = "SAPR3-JOBCOUNT";
    char* given = nullptr;
    // Up to 20 characters are accepted because the longest keyword, FIRST_SCHEDULED, has 15. The
    // limit of eight for a literal count is therefore checked separately below.
    int rc = BE_COMMON_get_value(in, "SAPR3-JOBCOUNT", &given, 20, 'O', err);
    if (rc == 1) return 1;
    if (rc == 0) {
        if (!is_keyword(given)) {
            if (std::strlen(given) > 8) {
                BE_COMMON_UpdateError(err, 1, "Value '%s' is too long for key '%s'.", given, "SAPR3-JOBCOUNT");
                return 1;
            }
            std::snprintf(jobcount, 9, "%s", given);
            return 0;
        }
        BE_COMMON_copy_cut(keyword, sizeof keyword, given);
    } else {
        // The source name doubles as the key looked up in DATA\SAP.dat and as the key named in
        // later error messages. An external job has no such default, so its request must carry the
        // count or keyword itself.
        if (is(job_mode, "RUN_COPY")) {
            source = "RUN_COPY_MODE";
        } else if (is(job_mode, "RUN_ORG")) {
            source = "RUN_ORG_MODE";
        } else if (is(job_mode, "EXTERNAL")) {
            BE_COMMON_UpdateError(err, 1, "Job in %s mode must have %s defined", "EXTERNAL", "SAPR3-JOBCOUNT");
            return 1;
        } else {
            BE_COMMON_UpdateError(err, 1, kInvalidValue, job_mode, "Jobmode");
            return 1;
        }
        ULVError quiet{};
        if (BE_COMMON_get_data_from_file(kSapFile, source, 32, keyword, &quiet) != 0 || keyword[0] == '\0') {
            BE_COMMON_UpdateError(err, 1, "The keyword '%s' was not found in '%s'.", source, kSapFile);
            return 1;
        }
    }
    GM_STR_to_upper(keyword);

    char disable[33] = "";
    ULVError quiet{};
    BE_COMMON_get_data_from_file(kSapFile, "DISABLE_SELECT_API_FOR_COPY", 32, disable, &quiet);
    BE_SAPR3_JCO_table table{};
    rc = 1;
    bool asked = false;
    // The select call is tried only for the two scheduled keywords, and any non-empty value of the
    // switch turns it off.
    if ((is(keyword, "FIRST_SCHEDULED") || is(keyword, "LAST_SCHEDULED")) && disable[0] == '\0') {
        rc = kestrio->BE_ABAP_copy_job_select(jobname, "*", "X", "XNNNNN", &table, err);
        asked = true;
    }
    // This is both the route for the plain keywords and the fallback when the select call failed.
    // The table is emptied first so that rows of a failed call cannot mix with those of the job
    // count call.
    if (!asked || rc != 0) {
        BE_COMMON_JCO_table_delete(&table);
        int instances = 0;
        rc = kestrio->BE_ABAP_job_count(jobname, &instances, &table, err);
    }
    if (rc != 0) {
        BE_COMMON_JCO_table_delete(&table);
        return rc;
    }
    // Only a keyword from DATA\SAP.dat can be refused here, as one from the request was checked
    // before it was copied.
    if (!is_keyword(keyword)) {
        BE_COMMON_JCO_table_delete(&table);
        BE_COMMON_UpdateError(err, 1, kInvalidValue, keyword, source);
        return 1;
    }
    pick_instance(kestrio, &table, jobname, keyword, jobcount);
    BE_COMMON_JCO_table_delete(&table);
    // The blanks set at the start are still there when every row was skipped for its client, its
    // start time or its status.
    if (is(jobcount, "        ")) {
        BE_COMMON_UpdateError(err, 1,
                              "No job '%s' found to copy/run from, make sure the job exists on client '%s', as "
                              "defined in the Connection Profile",
                              jobname, kestrio->GetClient() != nullptr ? kestrio->GetClient() : "");
        return 1;
    }
    BE_TRACE(3, "Job '%s' count '%s' picked by '%s'", jobname, jobcount, keyword);
    return 0;
}

// The source count is resolved into a local buffer, while jobcount receives the count of the copy.
// From BE_Job_Copy onwards every call names the copy by new_jobname and jobcount, so the source
// job is only read from. The new_jobname buffer needs 33 bytes, and options must not be null.
extern "C" int BE_JOB_submit_copy(Kestrio* kestrio, char* jobcount, const char* jobname, char* new_jobname,
                                  const char* job_mode, int start_step, BE_SAPR3_start_options* options,
                                  AttrList* in, char* child_template, char* child_table, ULVError* err) {
    BE_TRACE(3, "entry: '%s'", jobname);
    char mixed[4] = "";
    if (BE_COMMON_get_extended_case(in, mixed, "RUN_COPY", err) == 1) return 1;
    char source_count[9] = "";
    int rc = BE_JOB_get_job_count(kestrio, in, jobname, source_count, job_mode, err);
    if (rc != 0) return rc;

    char* target = nullptr;
    rc = BE_COMMON_get_value(in, "SAPR3-JOB_COPY_TARGET_VAL", &target, 32, 'O', err);
    if (rc == 1) return 1;
    if (rc == 0) {
        std::snprintf(new_jobname, 33, "%s", target);
        // A target name from the request is upper-cased unless the extended-case setting is Y; the
        // source name used as the default keeps its case.
        if (!is(mixed, "Y")) GM_STR_to_upper(new_jobname);
    } else {
        std::snprintf(new_jobname, 33, "%s", jobname);
    }

    int created = 0;
    // A negative start step is passed as 0. The created flag is kept apart from the result, since
    // the call may fail after the copy already exists.
    rc = kestrio->BE_Job_Copy(jobname, source_count, new_jobname, jobcount, options->target_server,
                              static_cast<unsigned>(start_step < 0 ? 0 : start_step), &created, err);
    if (rc == 0) rc = kestrio->BE_ABAP_confirm_one_job("G", new_jobname, jobcount, err);
    if (rc == 0) {
        char parent_path[BE_COMMON_PATH_SIZE] = "";
        write_parent_file(in, new_jobname, jobcount, parent_path, child_template, child_table);
        rc = kestrio->BE_ABAP_start_job(new_jobname, jobcount, options, in, err);
        // The parent file was written before the start and names a job that did not start, so it
        // is removed again.
        if (rc != 0) undo_parent_file(parent_path, child_template, child_table);
    }
    // A copy that could not be confirmed or started would be left behind in SAP, so it is deleted.
    // The deletion has its own error record, which keeps the original cause in err for the caller.
    if (rc != 0 && created == 1) {
        ULVError own{};
        if (kestrio->BE_ABAP_job_delete(new_jobname, jobcount, &own) != 0)
            BE_TRACE(1, "Failed to delete the copy '%s' (%s): %s", new_jobname, jobcount, own.text);
    }
    return rc;
}

// Works like the copy path without the copying: the resolved count names the job that is confirmed
// and started, and nothing in SAP is deleted when the start fails.
extern "C" int BE_JOB_submit_original(Kestrio* kestrio, char* jobcount, const char* jobname, const char* job_mode,
                                      BE_SAPR3_start_options* options, AttrList* in, char* child_template,
                                      char* child_table, ULVError* err) {
    BE_TRACE(3, "entry: '%s'", jobname);
    int rc = BE_JOB_get_job_count(kestrio, in, jobname, jobcount, job_mode, err);
    if (rc == 0) rc = kestrio->BE_ABAP_confirm_one_job("G", jobname, jobcount, err);
    if (rc != 0) return rc;
    char parent_path[BE_COMMON_PATH_SIZE] = "";
    write_parent_file(in, jobname, jobcount, parent_path, child_template, child_table);
    rc = kestrio->BE_ABAP_start_job(jobname, jobcount, options, in, err);
    if (rc != 0) undo_parent_file(parent_path, child_template, child_table);   // the job itself is the user's
    return rc;
}

// Nothing is started here. Reading the status serves as the test that the job exists, and the
// parent file is the only thing produced, so unlike in the other two modes a failure to write it
// is the result.
extern "C" int BE_JOB_submit_external(Kestrio* kestrio, char* jobcount, const char* jobname, const char* job_mode,
                                      AttrList* in, char* child_template, char* child_table, ULVError* err) {
    BE_TRACE(3, "entry: '%s'", jobname);
    int rc = BE_JOB_get_job_count(kestrio, in, jobname, jobcount, job_mode, err);
    if (rc != 0) return rc;
    char status[2] = "";
    ULVError status_err{};
    rc = kestrio->BE_ABAP_job_status_get(jobname, jobcount, status, &status_err);
    if (rc != 0) {
        // The read's own code (SAP's message number, the container's code) tells the operator
        // why; a read that failed without recording one still reports a failure.
        const int code = status_err.code != 0 ? status_err.code : rc;
        BE_COMMON_UpdateError(err, code, "external job '%s' count '%s' not found in SAP", jobname, jobcount);
        return rc;
    }
    // An unknown status is only traced. The separate test for an empty status is needed because
    // strchr also finds the terminating zero and would report it as a known letter.
    if (std::strchr("AFIPRSY", status[0]) == nullptr || status[0] == '\0')
        BE_TRACE(1, "External job '%s' (%s) has the unknown status '%s'", jobname, jobcount, status);
    char parent_path[BE_COMMON_PATH_SIZE] = "";
    rc = be_job_write_parent_file(in, jobname, jobcount, parent_path, child_template, child_table, err);
    if (rc != 0) BE_TRACE(1, "Failed to write the parent file of external job '%s' (%s)", jobname, jobcount);
    return rc;
}

// ---- Batch-input sessions

namespace {

// The run's numbers for its job trace; empty when the request lacks them.
void run_numbers(AttrList* in, char* orderno, char* runno) {
    ULVError quiet{};
    char* v = nullptr;
    // Both start out empty and a failed lookup leaves them so. The buffers must hold 33 bytes
    // each.
    orderno[0] = runno[0] = '\0';
    if (BE_COMMON_get_value(in, "ORDERNO", &v, 32, 'O', &quiet) == 0) BE_COMMON_copy_cut(orderno, 33, v);
    if (BE_COMMON_get_value(in, "RUNNO", &v, 32, 'O', &quiet) == 0) BE_COMMON_copy_cut(runno, 33, v);
}

// Starts one session and writes its job-trace line; the start's result.
int start_session(Kestrio* kestrio, const char* name, const char* qid, char* actual_qid, char* jobcount,
                  const char* target_server, const char* orderno, const char* runno, ULVError* err) {
    // The trace line is written for success and failure alike, and it quotes the requested QID,
    // not the one SAP returned in actual_qid.
    int rc = kestrio->BE_ABAP_bi_start(name, qid, actual_qid, jobcount, target_server, err);
    char line[1200];
    if (rc == 0)
        std::snprintf(line, sizeof line,
                      "Submitted successfully Batch Input session, name '%s', QID '%s', jobcount '%s'", name, qid,
                      jobcount);
    else
        std::snprintf(line, sizeof line, "Failed to submit Batch Input session, name '%s', QID '%s', ERROR: '%s'",
                      name, qid, err != nullptr ? err->text : "");
    BE_COMMON_write_job_trace(orderno, runno, line);
    return rc;
}

}  // namespace

// A plain name starts one session and returns its queue id and job count. A pattern starts each
// matching session and returns the marker BI_GROUP as the job count, leaving queue_id untouched;
// the statistics later read the sessions from the status file.
extern "C" int BE_JOB_submit_batch_input(Kestrio* kestrio, char* jobcount, char* queue_id, const char* name,
                                         int pattern, const char* target_server, AttrList* in, ULVError* err) {
    BE_TRACE(3, "entry: '%s' pattern %d", name, pattern);
    if (std::strlen(name) > 12) {
        BE_COMMON_UpdateError(err, 1, "Value '%s' is too long for key '%s'.", name,
                              pattern == 1 ? "SAPR3-BI_PATTERN_NAME" : "SAPR3-JOBNAME");
        return 1;
    }
    char orderno[33];
    char runno[33];
    run_numbers(in, orderno, runno);
    // A wildcard in the name makes it a group even when the caller did not set pattern.
    const bool group = pattern == 1 || std::strpbrk(name, "*?") != nullptr;
    if (!group) {
        char qid[21] = "";
        char* v = nullptr;
        int rc = BE_COMMON_get_value(in, "SAPR3-BI_QID", &v, 20, 'O', err);
        if (rc == 1) return 1;
        if (rc == 0) BE_COMMON_copy_cut(qid, sizeof qid, v);
        return start_session(kestrio, name, qid, queue_id, jobcount, target_server, orderno, runno, err);
    }

    BE_SAPR3_JCO_table sessions{};
    int rc = kestrio->BE_ABAP_get_qid_list(name, &sessions, err);
    if (rc != 0) {
        BE_COMMON_JCO_table_delete(&sessions);
        return rc;
    }
    if (sessions.rows.count == 0) {
        BE_COMMON_JCO_table_delete(&sessions);
        BE_COMMON_UpdateError(err, -1, "No Batch Input jobs matching pattern '%s' found", name);
        return 1;
    }
    char* v = nullptr;
    // Only the presence of the two keys is tested here, since run_numbers has already copied their
    // values. A single session can do without them, but a group's status file is named from them.
    if (BE_COMMON_get_value(in, "ORDERNO", &v, 32, 'M', err) != 0 ||
        BE_COMMON_get_value(in, "RUNNO", &v, 32, 'M', err) != 0) {
        BE_COMMON_JCO_table_delete(&sessions);
        return 1;
    }
    char path[BE_COMMON_PATH_SIZE] = "";
    BE_COMMON_build_bi_status_name(path, orderno, runno);
    fd_reg* file = nullptr;
    if (path[0] == '\0' || OS_FILE_fopen(path, &file, OS_FILE_WRITE) != 1) {
        BE_TRACE(1, "Failed to create the batch-input status file '%s'", path);
        BE_COMMON_UpdateError(err, 1, "Failed to create the batch-input status file '%s'", path);
        BE_COMMON_JCO_table_delete(&sessions);
        return 1;
    }

    // Every session is tried; the first failure to start is the result of the group.
    ULVError first{};
    int first_rc = 0;
    int started = 0;
    BE_COMMON_row_cursor rows(sessions.rows);
    const ULVLIST_handle_typ* row = nullptr;
    while ((row = rows.next()) != nullptr) {
        const char* map = BE_COMMON_row_field(row, "MAPNAME");
        const char* qid_field = BE_COMMON_row_field(row, "QID");
        char map_name[13];
        char qid[21];
        std::snprintf(map_name, sizeof map_name, "%s", map != nullptr ? map : "");
        std::snprintf(qid, sizeof qid, "%s", qid_field != nullptr ? qid_field : "");
        char actual[21] = "";
        char count[9] = "";
        ULVError one{};
        const int one_rc = start_session(kestrio, map_name, qid, actual, count, target_server, orderno, runno, &one);
        if (one_rc != 0) {
            if (first_rc == 0) {
                first_rc = one_rc;
                // The error is copied because the local record is gone with the next turn of the
                // loop.
                first = one;
            }
            continue;
        }
        // The number rises only for sessions that started, so sections have no gaps: if the second
        // of three fails, the file holds BI_JOB_0 and BI_JOB_1.
        OS_FILE_fputs(file, "\n[BI_JOB_%d]\n", started++);
        OS_FILE_fputs(file, "%s %s\n", "SESSIONNAME", map_name);
        // The QID returned by the start is preferred, as the statistics ask for the session's
        // status by this value; the listed one is used when none came back.
        OS_FILE_fputs(file, "%s %s\n", "QID", actual[0] != '\0' ? actual : qid);
        OS_FILE_fputs(file, "%s %s\n", "JOBCOUNT", count);
        // The status stays blank until group_ended_well stores the one it reads from SAP.
        OS_FILE_fputs(file, "%s %s\n", "STATUS", "");
    }
    OS_FILE_fclose(file);
    BE_COMMON_JCO_table_delete(&sessions);
    // The marker is set even when some sessions failed, because the others are running and are
    // recorded in the file. It fills the 9-byte buffer exactly.
    std::strcpy(jobcount, "BI_GROUP");
    if (first_rc != 0) {
        if (err != nullptr) *err = first;
        return first_rc;
    }
    return 0;
}
