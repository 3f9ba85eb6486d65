/*
 * Turns an order number and a run number into the paths of a job's files, and saves the job's
 * parameter list there without its private keys. The paths are built by way of job_name, which
 * refuses a bad number before any name is made. A STATUS file is first saved under TEMP and then
 * renamed into place, while a BACKUP file is written directly. Writing a new STATUS file also
 * enters it in the directory listing and deletes the job's backup. The functions that return an
 * int give 1 for success and 2 for a refusal or failure.
 */
#include "runtime/agent/util/ag_jobfile.h"

#include <cstdio>
#include <cstring>

#include "runtime/core/gm_param.h"
#include "runtime/core/os_diag.h"
#include "runtime/core/ulv_private.h"
#include "runtime/dsect/dsect_appl.h"
#include "runtime/os/os_file.h"

namespace {

// For traces only: a null string must not reach a %s.
const char* text(const char* s) { return s != nullptr ? s : ""; }

// The job file name and the order number it may carry; false (traced) when refused.
bool job_name(const char* fn, const char* orderno, const char* runno, int kind, char* name, char* fullname) {
    // Both buffers must hold OS_FILE_PATH_SIZE characters. When a number is refused they are left
    // as they came in, which is why callers empty them first.
    int run = 0;
    if (!dsect_appl_orderno_ok(orderno)) {
        OS_DIAG_trace("%s: order number '%.40s' cannot name a job file", fn, text(orderno));
        return false;
    }
    if (AG_JOBFILE_parse_runno(runno, &run) != 1) {
        OS_DIAG_trace("%s: run number '%.40s' is not a number of 0 to %d", fn, text(runno), AG_JOBFILE_RUN_MAX);
        return false;
    }
    char filename[OS_FILE_PATH_SIZE] = {};
    std::snprintf(name, OS_FILE_PATH_SIZE, "%s", orderno);
    return OS_FILE_build_filetype(name, run, fullname, filename, kind) == 1;
}

// The list without the private keys, saved to path (through staging when given); 1 or 2.
int save_filtered(ULVLIST_handle_typ* list, const char* path, const char* staging = nullptr) {
    // The filter fills a second list, and that one is saved.
    ULVLIST_handle_typ filtered{};
    ULVLIST_init(&filtered);
    int rc = GM_PARAM_list_filter(list, &filtered, GM_PARAM_get_private_keys());
    if (rc == 1) {
        rc = staging != nullptr ? AG_JOBFILE_save_replacing(&filtered, path, staging)
                                : GM_PARAM_list_save(&filtered, path) == 1 ? 1 : 2;
    }
    // Reached on success and failure alike, so the filtered list is released in either case.
    GM_PARAM_list_clear(&filtered);
    return rc == 1 ? 1 : 2;
}

}  // namespace

// Accepts digits with optional spaces around them: " 007 " gives 7, while "", "-1" and "1 2" are
// refused. *run is written only on success.
int AG_JOBFILE_parse_runno(const char* runno, int* run) {
    if (runno == nullptr || run == nullptr) return 2;
    const char* p = runno;
    while (*p == ' ') ++p;
    long value = 0;
    int digits = 0;
    for (; *p >= '0' && *p <= '9'; ++p, ++digits) {
        value = value * 10 + (*p - '0');
        // Checked after each digit, so a long row of digits is refused before the value can
        // overflow.
        if (value > AG_JOBFILE_RUN_MAX) return 2;
    }
    while (*p == ' ') ++p;
    // The digit count tells "0", which is valid, from a text of spaces only, which also leaves
    // value at 0.
    if (digits == 0 || *p != '\0') return 2;
    *run = static_cast<int>(value);
    return 1;
}

int AG_JOBFILE_build_path(const char* orderno, const char* runno, int kind, char* path, std::size_t size) {
    static const char* const kFn = "AG_JOBFILE_build_path";
    if (path == nullptr || size == 0) return 2;
    path[0] = '\0';
    if (kind != AG_JOBFILE_STATUS && kind != AG_JOBFILE_BACKUP && kind != AG_JOBFILE_TEMP) {
        OS_DIAG_trace("%s: unknown job file kind %d", kFn, kind);
        return 2;
    }
    char name[OS_FILE_PATH_SIZE] = {};
    char fullname[OS_FILE_PATH_SIZE] = {};
    // A TEMP path is built as a STATUS path first; its folder is exchanged below.
    const int built = kind == AG_JOBFILE_BACKUP ? AG_JOBFILE_BACKUP : AG_JOBFILE_STATUS;
    if (!job_name(kFn, orderno, runno, built, name, fullname)) return 2;
    // The staging copy carries the STATUS file's name in TEMP.
    const char* slash = std::strchr(fullname, '\\');
    const int n = kind == AG_JOBFILE_TEMP ? std::snprintf(path, size, "%s\\%s", "TEMP", slash + 1)
                                          : std::snprintf(path, size, "%s", fullname);
    // snprintf returns the length the full text needs, so n equal to size already means a cut: a
    // size of 10 holds 9 characters. The cut path is emptied so that it cannot be used by mistake.
    if (n < 0 || static_cast<std::size_t>(n) >= size) {
        OS_DIAG_trace("%s: the path does not fit in %d characters", kFn, static_cast<int>(size - 1));
        path[0] = '\0';
        return 2;
    }
    return 1;
}

int AG_JOBFILE_write_status(ULVLIST_handle_typ* list, const char* orderno, const char* runno) {
    char status[OS_FILE_PATH_SIZE];
    char temp[OS_FILE_PATH_SIZE];
    char backup[OS_FILE_PATH_SIZE];
    // All three paths are built before anything is written, so a bad number leaves the job's files
    // as they were.
    if (AG_JOBFILE_build_path(orderno, runno, AG_JOBFILE_STATUS, status, sizeof status) != 1 ||
        AG_JOBFILE_build_path(orderno, runno, AG_JOBFILE_TEMP, temp, sizeof temp) != 1 ||
        AG_JOBFILE_build_path(orderno, runno, AG_JOBFILE_BACKUP, backup, sizeof backup) != 1) {
        return 2;
    }
    // The old backup is deleted only after this save has succeeded; on failure it stays.
    if (list == nullptr || save_filtered(list, status, temp) != 1) return 2;
    (void)OS_FILE_dir_add_entry("STATUS", status);
    (void)OS_FILE_delete(backup);
    return 1;
}

int AG_JOBFILE_save_replacing(ULVLIST_handle_typ* list, const char* path, const char* staging,
                              GM_PARAM_list_text* kept) {
    static const char* const kFn = "AG_JOBFILE_save_replacing";
    if (list == nullptr || path == nullptr || staging == nullptr) return 2;
    // The list goes to staging first, so a failed save does not touch the file at path.
    if (GM_PARAM_list_save_kept(list, staging, kept) != 1) {
        OS_DIAG_trace("%s: Failed to save %s", kFn, path);
        return 2;
    }
    if (OS_FILE_rename(staging, path) != 1) {
        OS_DIAG_trace("%s: Cannot rename %s to %s", kFn, staging, path);
        return 2;
    }
    return 1;
}

// Written straight to its place, without a staging copy.
int AG_JOBFILE_write_backup(ULVLIST_handle_typ* list, const char* orderno, const char* runno) {
    static const char* const kFn = "AG_JOBFILE_write_backup";
    char backup[OS_FILE_PATH_SIZE];
    if (AG_JOBFILE_build_path(orderno, runno, AG_JOBFILE_BACKUP, backup, sizeof backup) != 1) return 2;
    if (list == nullptr || save_filtered(list, backup) != 1) {
        OS_DIAG_trace("%s: Failed to save %s", kFn, backup);
        return 2;
    }
    return 1;
}

void AG_SUBMIT_delete_cpdata_file(const char* orderno, const char* runno) {
    static const char* const kFn = "AG_SUBMIT_delete_cpdata_file";
    char name[OS_FILE_PATH_SIZE] = {};
    char fullname[OS_FILE_PATH_SIZE] = {};
    // A refused number ends here, and nothing is deleted.
    if (!job_name(kFn, orderno, runno, OS_FILE_TYPE_CP_DATA, name, fullname)) return;
    OS_DIAG_TRACE(4, "%s: deleting %s", kFn, fullname);
    (void)OS_FILE_delete(fullname);
}

int AG_SUBMIT_cpdata_path(const char* orderno, const char* runno, char* fullname) {
    char name[OS_FILE_PATH_SIZE] = {};
    // Emptied first, so a refused number leaves an empty string. The buffer must hold
    // OS_FILE_PATH_SIZE characters.
    fullname[0] = '\0';
    return job_name("AG_SUBMIT_cpdata_path", orderno, runno, OS_FILE_TYPE_CP_DATA, name, fullname) ? 1 : 2;
}

int AG_watch_job_dsect_path(const char* folder, const char* orderno, const char* runno, char* path) {
    char status[OS_FILE_PATH_SIZE] = "";
    if (AG_JOBFILE_build_path(orderno, runno, AG_JOBFILE_STATUS, status, sizeof status) != 1) return 2;
    const char* slash = std::strchr(status, '\\');
    // Keeps the file name and exchanges the folder: "STATUS\X" with folder "OLD" becomes "OLD\X".
    // The buffer must hold OS_FILE_PATH_SIZE characters, and path is usable only when 1 is
    // returned, since a longer result is cut.
    const int n = std::snprintf(path, OS_FILE_PATH_SIZE, "%s\\%s", folder, slash != nullptr ? slash + 1 : status);
    return n > 0 && n < static_cast<int>(OS_FILE_PATH_SIZE) ? 1 : 2;
}
