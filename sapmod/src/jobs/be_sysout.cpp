// The SYSOUT object of the control-module interface: the action that copies, moves, deletes or
// clears a run's job output, and the data calls that read it window by window or line by line,
// building a temporary job output from the job log while the job still runs. The log retrieval
// that fills job outputs is in be_sysout_logs.cpp.
#include <atomic>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>

#include "common/be_common.h"
#include "entry/be_entry.h"
#include "jobs/be_job.h"
#include "common/be_trace.h"
#include "runtime/core/gm_rc.h"
#include "runtime/os/os_file.h"
#include "runtime/os/os_proc.h"
#include "runtime/platform/plat_thread.h"

namespace {

constexpr int kNumberMax = 32;
constexpr int kPathMax = 500;
constexpr int kWindowLine = 254;    // fgets room: pieces of at most 253 characters
constexpr int kOnstmtLine = 511;    // one line of at most 510 characters
constexpr const char* kInvalidValue = "Value '%s' is not valid for key '%s'.";
constexpr const char* kNotFound = ">>>ERROR: The keyword '%s' was not found.";
constexpr const char* kUserNoJoblog = "User has requested not to copy Joblog into Sysout.";

bool is(const char* a, const char* b) { return std::strcmp(a, b) == 0; }

bool exists(const char* path) { return OS_FILE_check_existence(path, 0) == GM_RC_OK; }

// A number that becomes part of a file name must not climb out of its folder.
bool safe_for_path(const char* value) {
    // Refuses both slashes, the colon of a drive letter and two dots in a row: "12/3" and "..7"
    // fail, while "1.2" passes.
    return std::strpbrk(value, "\\/:") == nullptr && std::strstr(value, "..") == nullptr;
}

// ORDERNO and RUNNO of the request (33 bytes each); 0, or the failure with its text set.
int run_numbers(AttrList* in, char* orderno, char* runno, ULVError* err) {
    // Copies both numbers out of the request and checks them. The entry points call this before
    // they build a job output name, so a refused number ends the request first.
    char* value = nullptr;
    int rc = BE_COMMON_get_value(in, "ORDERNO", &value, kNumberMax, 'M', err);
    if (rc != 0) return rc;
    BE_COMMON_copy_cut(orderno, kNumberMax + 1, value);
    rc = BE_COMMON_get_value(in, "RUNNO", &value, kNumberMax, 'M', err);
    if (rc != 0) return rc;
    BE_COMMON_copy_cut(runno, kNumberMax + 1, value);
    // The check is made on the cut copy, which is the text that later goes into the file names.
    if (!safe_for_path(orderno)) return BE_COMMON_UpdateError(err, 1, kInvalidValue, orderno, "ORDERNO"), 1;
    if (!safe_for_path(runno)) return BE_COMMON_UpdateError(err, 1, kInvalidValue, runno, "RUNNO"), 1;
    return 0;
}

// Best-effort deletion for CLEAR: an empty path or a missing file is normal, and a failed deletion
// is only traced, so the remaining files still get their turn.
void delete_logged(const char* what, const char* path) {
    if (path[0] == '\0') return;
    if (!exists(path)) {
        BE_TRACE(4, "No %s '%s' to delete", what, path);
        return;
    }
    if (OS_FILE_delete(path) != GM_RC_OK)
        BE_TRACE_CRIT("Failed to delete %s '%s'", what, path);
    else
        BE_TRACE(3, "Deleted %s '%s'", what, path);
}

// Removes the job output and the side files of one run. The result is always 0, since failures are
// only traced.
int action_clear(const char* sysout_path, const char* orderno, const char* runno) {
    BE_TRACE(3, "entry: '%s'", sysout_path);
    delete_logged("job output", sysout_path);
    char path[BE_COMMON_PATH_SIZE] = "";
    BE_COMMON_build_bi_status_name(path, orderno, runno);
    delete_logged("batch-input status file", path);
    // The path is emptied before each builder. If one leaves it untouched, delete_logged sees an
    // empty name and not the previous file's.
    path[0] = '\0';
    if (BE_COMMON_build_job_trace_filename(path, orderno, runno) == GM_RC_OK) delete_logged("job trace", path);
    path[0] = '\0';
    if (BE_COMMON_build_pdf_list_filename(path, orderno, runno) == GM_RC_OK && exists(path)) {
        fd_reg* list = nullptr;
        if (OS_FILE_fopen(path, &list, OS_FILE_READ) == GM_RC_OK) {
            char line[2048];
            // Each line of the list names one PDF file. The loop ends at the first read that does
            // not succeed.
            while (OS_FILE_fgets(line, sizeof line, list) == GM_RC_OK) {
                // The line end has to go, since it is not part of the file name. A blank line
                // becomes empty and is ignored by delete_logged.
                std::size_t n = std::strlen(line);
                while (n > 0 && (line[n - 1] == '\n' || line[n - 1] == '\r')) line[--n] = '\0';
                delete_logged("PDF file", line);
            }
            // Closed before the list itself is deleted below; Windows normally refuses to delete a
            // file that is still open.
            OS_FILE_fclose(list);
        } else {
            BE_TRACE_CRIT("Failed to open the PDF list '%s'", path);
        }
        // The list goes after the files it names, because it is the only record of them here.
        delete_logged("PDF list", path);
    }
    path[0] = '\0';
    BE_COMMON_create_ccp_file_name(path, orderno, runno);
    delete_logged("connection-profile cache", path);
    return 0;
}

// Serves both the copy and the move. SYSOUT_ACTION_PARAM is mandatory and may name a file or an
// existing folder.
int action_copy(AttrList* in, const char* sysout_path, ULVError* err) {
    char* dest = nullptr;
    int rc = BE_COMMON_get_value(in, "SYSOUT_ACTION_PARAM", &dest, kPathMax, 'M', err);
    if (rc != 0) return rc;
    std::string target = dest;
    if (OS_FILE_is_directory(dest) == 1) {
        // For a folder the job output keeps its own name: a source ending in \run7.dat copied to
        // D:\keep gives D:\keep\run7.dat. A source path without a backslash is appended whole.
        const char* slash = std::strrchr(sysout_path, '\\');
        target += "\\";
        target += slash != nullptr ? slash + 1 : sysout_path;
    }
    BE_TRACE(3, "copy '%s' to '%s'", sysout_path, target.c_str());
    if (OS_FILE_copy(sysout_path, target.c_str(), OS_FILE_WRITE) != GM_RC_OK) {
        BE_COMMON_UpdateError(err, 1, "Sysout copy from '%s' to '%s' failed", sysout_path, target.c_str());
        return 1;
    }
    return 0;
}

// Unlike the deletions of CLEAR, a failure here is returned to the host.
int action_delete(const char* sysout_path, ULVError* err) {
    if (OS_FILE_delete(sysout_path) != GM_RC_OK) {
        BE_COMMON_UpdateError(err, 1, "Sysout delete from '%s' failed", sysout_path);
        return 1;
    }
    return 0;
}

// The temporary job output of one open: the run's TEMP name with a suffix of this process,
// thread and open before ".DAT", so that two reads of one running run never share a file.
bool unique_temp_name(char* path, AttrList* in) {
    // The counter is atomic, so opens running at the same time in several threads each draw a
    // different number.
    static std::atomic<unsigned> opens{0};
    path[0] = '\0';
    BE_COMMON_build_sysout_name(path, in, 1);
    // An empty path is the sign that no name could be built.
    if (path[0] == '\0') return false;
    std::string name = path;
    std::string upper = name;
    // The extension is searched for in an upper-case copy, so ".dat" is found too, while the name
    // itself keeps its case. Both strings have the same length, so the position fits either.
    for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    std::size_t dot = upper.rfind(".DAT");
    if (dot == std::string::npos) dot = name.size();
    char suffix[64];
    std::snprintf(suffix, sizeof suffix, "_%s_%d_%u", OS_PROC_get_pid_string(), plat::thread_id(), ++opens);
    // With process 4120, thread 15 and the third open, RUN7.dat becomes RUN7_4120_15_3.dat.
    // Without an extension the suffix goes at the end.
    name.insert(dot, suffix);
    // A name without room for its terminator is refused, because cutting it could remove the part
    // that makes it unique.
    if (name.size() >= BE_COMMON_PATH_SIZE) return false;
    BE_COMMON_copy_cut(path, BE_COMMON_PATH_SIZE, name.c_str());
    return true;
}

// A procid value into value (max + 1 bytes); the lookup's result.
int procid_value(const char* procid_path, const char* key, int max, char* value, ULVError* err) {
    value[0] = '\0';
    return BE_COMMON_get_data_from_file(procid_path, key, max, value, err);
}

// Builds the temporary job output of a running run at temp_path; 0, or the failure.
int build_temporary(Kestrio* kestrio, const char* temp_path, const char* orderno, const char* runno, ULVError* err) {
    // Finds out from the run's procid file which SAP object is running, then decides whether its
    // log may be shown. Values that do not apply to the mode stay empty and are passed on that
    // way.
    char procid_path[BE_COMMON_PATH_SIZE] = "";
    BE_COMMON_build_procid_name(procid_path, orderno, runno);
    char mode[21] = "";
    char owner[33] = "";
    char request_id[31] = "";
    char chain_id[26] = "";
    char log_id[26] = "";
    char jobcount[9] = "";
    char jobname[33] = "";
    // The mode and the user name are both required: even result 3, key not found, ends the build.
    int rc = procid_value(procid_path, "SAPR3-JOB_MODE", 20, mode, err);
    if (rc == 0) rc = procid_value(procid_path, "EXTERNAL_USER_NAME", 32, owner, err);
    if (rc != 0) return rc;
    // The mode decides what identifies the run: a request number, a chain ID with its log ID, or,
    // for all other modes, the job count with the job name.
    if (is(mode, "IP_RUN_ORG")) {
        rc = procid_value(procid_path, "IP_RNR", 30, request_id, err);
    } else if (is(mode, "PC_RUN_ORG")) {
        rc = procid_value(procid_path, "PC_CHAIN_ID", 25, chain_id, err);
        if (rc == 0) rc = procid_value(procid_path, "PC_LOG_ID", 25, log_id, err);
    } else {
        rc = procid_value(procid_path, "JOBCOUNT", 8, jobcount, err);
        if (rc == 0) rc = procid_value(procid_path, "JOBNAME", 32, jobname, err);
        // For an ordinary job, a key that is present but empty counts as a failure too, since
        // count and name are both needed to identify it.
        if (rc == 0 && (jobcount[0] == '\0' || jobname[0] == '\0')) rc = 1;
    }
    if (rc != 0) return rc;

    char override_flag[2] = "";
    rc = procid_value(procid_path, "SAPR3-OVERRIDE_JOBLOG_DEFAULT", 1, override_flag, err);
    if (rc == 1) return 1;
    // Copying the log is the default: it is held back only when the override flag is exactly "X".
    bool copy_joblog = rc == 3 || !is(override_flag, "X");
    if (!copy_joblog) {
        char joblog[kPathMax + 1] = "";
        // With the override set, SAPR3-JOBLOG decides: "*SYSOUT" brings the log back, while
        // another value or a missing key leaves it out.
        rc = procid_value(procid_path, "SAPR3-JOBLOG", kPathMax, joblog, err);
        if (rc == 1) return 1;
        if (rc == 3) {
            BE_TRACE(2, " %s key '%s' not found, Joblog ignored", __func__, "SAPR3-JOBLOG");
        } else if (is(joblog, "*SYSOUT")) {
            copy_joblog = true;
        } else {
            BE_TRACE(2, " %s Joblog is not copied while job is running.", __func__);
        }
    }
    if (copy_joblog)
        return BE_SYSOUT_retrieve_joblog(kestrio, procid_path, temp_path, jobname, jobcount, request_id, chain_id,
                                         log_id, orderno, runno, err);
    // Without the log the file still gets this one line, so that the open which follows has a file
    // to read and the user sees the reason.
    if (BE_COMMON_update_sysout(temp_path, kUserNoJoblog, err) != 0) {
        BE_COMMON_UpdateError(err, 1, "Failed to write the temporary job output '%s'", temp_path);
        return 1;
    }
    return 0;
}

}  // namespace

// Runs one action on a run's job output: F copies it, N moves it, D deletes it, and CLEAR removes
// it with its side files. An unknown action returns 4 before the request list is read.
extern "C" KESTRIO_EXPORT ULVRC ULVAPI_SYSOUT_ACTION(BeConnection*, const char* action, AttrList* in, AttrList*,
                                                     ULVError* err) {
    if (BE_ENV_refused(err)) return 1;
    BE_ENV_enter();
    // A null action is treated as empty text, which then fails the check below and returns 4.
    if (action == nullptr) action = "";
    BE_TRACE(3, "entry: action '%s'", action);
    if (!is(action, "CLEAR") && !is(action, "F") && !is(action, "N") && !is(action, "D")) {
        BE_TRACE(2, "Sysout action '%s' is not supported", action);
        return 4;
    }
    char orderno[kNumberMax + 1] = "";
    char runno[kNumberMax + 1] = "";
    int rc = run_numbers(in, orderno, runno, err);
    if (rc != 0) return rc;
    char path[BE_COMMON_PATH_SIZE] = "";
    BE_COMMON_build_sysout_name(path, in, 0);
    if (is(action, "CLEAR")) return action_clear(path, orderno, runno);
    if (is(action, "F")) return action_copy(in, path, err);
    if (is(action, "N")) {
        rc = action_copy(in, path, err);
        // The source is deleted only after a successful copy, so a failed move leaves the job
        // output in place.
        return rc != 0 ? rc : action_delete(path, err);
    }
    return action_delete(path, err);
}

// Opens the finished job output if one exists, and otherwise builds a temporary one from the
// running job. The handle is stored only on full success; each failure after its allocation frees
// it again.
extern "C" KESTRIO_EXPORT ULVRC ULVAPI_SYSOUT_DATA_OPEN(BeConnection* connection, sysout_handle** handle,
                                                        AttrList* in, ULVError* err) {
    if (BE_ENV_refused(err)) return 1;
    BE_ENV_enter();
    BE_TRACE(3, "entry");
    Kestrio* kestrio = connection != nullptr ? static_cast<Kestrio*>(connection->UserData) : nullptr;
    char* reqtype = nullptr;
    // Requests of type TRACK or CAPDEF are let through without a connection and without asking
    // whether one is needed.
    const bool needs_none = ULVAPI_UTILS_AttrListValueGet(in, "REQTYPE", &reqtype) == 0 && reqtype != nullptr &&
                            (is(reqtype, "TRACK") || is(reqtype, "CAPDEF"));
    if (!needs_none && kestrio == nullptr) {
        int need = 1;
        int rc = BE_COMMON_check_need_connection(in, &need, err);
        if (rc == 1) return 1;
        // Result 3 counts as no connection needed. A missing connection is an error here only when
        // the check succeeds in saying that one is required.
        if (rc != 3 && need != 0) {
            BE_COMMON_UpdateError(err, 1, "UserData pointer is NULL");
            return 1;
        }
    }
    char orderno[kNumberMax + 1] = "";
    char runno[kNumberMax + 1] = "";
    int rc = run_numbers(in, orderno, runno, err);
    if (rc != 0) return rc;
    if (handle == nullptr) {
        BE_COMMON_UpdateError(err, 1, "memory allocation for sysout_handle failed");
        return 1;
    }
    auto* h = new (std::nothrow) sysout_handle{};
    if (h == nullptr) {
        BE_COMMON_UpdateError(err, 1, "memory allocation for sysout_handle failed");
        return 1;
    }
    char path[BE_COMMON_PATH_SIZE] = "";
    // The three ways of naming a job output are tried in turn, and the first file that exists is
    // used.
    for (const char* mode : {"NONE", "JOBNAME", "MEMNAME"}) {
        BE_COMMON_build_sysout_name_by_mode(path, in, mode);
        if (path[0] != '\0' && exists(path)) break;
        // Emptied after each miss, so that an empty path after the loop means no file was found.
        path[0] = '\0';
    }
    if (path[0] == '\0') {
        // The job still runs: a job output of its job log for this read only.
        h->temporary = 1;
        // A finished job output can be read without a connection, but building one from the job
        // log needs SAP.
        if (kestrio == nullptr) {
            BE_COMMON_UpdateError(err, 1, "No job output file and no SAP connection to build a temporary one");
            delete h;
            return 1;
        }
        if (!unique_temp_name(path, in)) {
            BE_COMMON_UpdateError(err, 1, "No name for the temporary job output of run %s/%s", orderno, runno);
            delete h;
            return 1;
        }
        OS_FILE_delete(path);   // a file a dead process left under this name
        rc = build_temporary(kestrio, path, orderno, runno, err);
        if (rc != 0) {
            // A failed build may leave part of a file behind. No handle is returned, so CLOSE
            // could not remove it later.
            OS_FILE_delete(path);
            delete h;
            return rc;
        }
    }
    BE_COMMON_copy_cut(h->path, sizeof h->path, path);
    BE_COMMON_copy_cut(h->open_path, sizeof h->open_path, path);
    if (OS_FILE_fopen(h->open_path, &h->file, OS_FILE_READ) != GM_RC_OK) {
        BE_TRACE_CRIT(" %s open sysout file '%s' failed", __func__, h->open_path);
        BE_COMMON_UpdateError(err, 1, "open sysout file '%s' failed", h->open_path);
        // Only a file built for this open is removed; a real job output stays even if it cannot be
        // opened.
        if (h->temporary) OS_FILE_delete(h->path);
        delete h;
        return 1;
    }
    *handle = h;
    return 0;
}

// Reads onward from the current position of the file. If the output list has a TEXT entry, its
// buffer is filled with a window of lines; otherwise one line is returned per call. Result 2 means
// nothing further could be read.
extern "C" KESTRIO_EXPORT ULVRC ULVAPI_SYSOUT_DATA_READ(BeConnection*, sysout_handle* handle, AttrList* in,
                                                        AttrList* out, ULVError* err) {
    if (BE_ENV_refused(err)) return 1;
    BE_ENV_enter();
    BE_TRACE(4, "entry");
    if (handle == nullptr) {
        BE_COMMON_UpdateError(err, 1, "sysout_handle is NULL.");
        return 1;
    }
    if (handle->file == nullptr) {
        BE_COMMON_UpdateError(err, 1, "Sysout file pointer is NULL.");
        return 1;
    }
    char* navigate = nullptr;
    int rc = ULVAPI_UTILS_AttrListValueGet(in, "NAVIGATE", &navigate);
    if (rc != 0) {
        BE_COMMON_UpdateError(err, rc, kNotFound, "NAVIGATE");
        return rc;
    }
    // NEXT is the only direction offered, so a caller can go back only by opening again.
    if (!is(navigate, "NEXT")) {
        BE_COMMON_UpdateError(err, 1, kInvalidValue, navigate, "NAVIGATE");
        return 1;
    }

    char* text = nullptr;
    // The text is written straight into the buffer of the list entry, so the entry's reported
    // length is the limit for all that follows.
    if (ULVAPI_UTILS_AttrListValueGetExact(out, "TEXT", &text) == 0 && text != nullptr) {
        int capacity = 0;
        if (ULVAPI_UTILS_AttrListValueLenGet(out, "TEXT", &capacity) != 0) {
            BE_COMMON_UpdateError(err, 1, "keyword '%s' size not found", "TEXT");
            return 1;
        }
        int reserve = 80;
        char* window = nullptr;
        if (ULVAPI_UTILS_AttrListValueGet(in, "SYSOUT_WINDOW_SIZE", &window) == 0 && window != nullptr) {
            long v = std::strtol(window, nullptr, 10);
            // A window size outside 1 to 1000000000 falls back to 80, and so does text that is not
            // a number, which strtol turns into 0.
            reserve = v >= 1 && v <= 1000000000L ? static_cast<int>(v) : 80;
        }
        if (capacity < reserve) {
            BE_COMMON_UpdateError(err, 1, "%s buffer is too small. (%d < %d)", "TEXT", capacity, reserve);
            return 1;
        }
        // Whole lines while more than the reserve and more than a longest piece are left.
        int used = 0;
        int result = 0;
        // The 255 covers a piece of 253 characters, its newline and the final terminator. With a
        // capacity of 1000 and a reserve of 80, the last piece may start at 744; it then ends at
        // 998, where the terminator still fits.
        while (capacity - used > reserve && capacity - used > 255) {
            if (OS_FILE_fgets(text + used, kWindowLine, handle->file) != GM_RC_OK) {
                // Lines read before the end stay in the buffer, so the host must use the text even
                // when the result is 2.
                result = 2;
                break;
            }
            used += static_cast<int>(std::strlen(text + used));
            // Every piece gets its own newline: a line of 300 characters arrives as one piece of
            // 253 and another with the rest.
            text[used++] = '\n';
        }
        text[used] = '\0';
        return result;
    }

    char* onstmt = nullptr;
    rc = ULVAPI_UTILS_AttrListValueGet(out, "ONSTMT", &onstmt);
    if (rc != 0) {
        BE_COMMON_UpdateError(err, rc, kNotFound, "ONSTMT");
        return rc;
    }
    char line[kOnstmtLine] = "";
    // At the end of the file the call returns 2 and leaves the output entries unchanged.
    if (OS_FILE_fgets(line, sizeof line, handle->file) != GM_RC_OK) return 2;
    char* oncode = nullptr;
    rc = ULVAPI_UTILS_AttrListValueGet(out, "ONCODE", &oncode);
    if (rc != 0) {
        BE_COMMON_UpdateError(err, rc, kNotFound, "ONCODE");
        return rc;
    }
    ULVAPI_UTILS_AttrListValueSet(out, "ONCODE", line);
    return 0;
}

// Ends one read: closes the file, removes it if it was built for this read, and frees the handle.
// A null handle is accepted with result 0.
extern "C" KESTRIO_EXPORT ULVRC ULVAPI_SYSOUT_DATA_CLOSE(BeConnection*, sysout_handle* handle, AttrList*,
                                                         ULVError* err) {
    if (BE_ENV_refused(err)) return 1;
    BE_ENV_enter();
    BE_TRACE(3, "entry");
    if (handle == nullptr) return 0;
    if (handle->file != nullptr) OS_FILE_fclose(handle->file);
    handle->file = nullptr;
    // The file is closed before this point, since it could not normally be deleted on Windows
    // while open. A real job output is left in place.
    if (handle->temporary) {
        BE_TRACE(3, " %s job is active, delete temp file: %s", __func__, handle->path);
        OS_FILE_delete(handle->path);
    }
    // Pairs with the new in ULVAPI_SYSOUT_DATA_OPEN; the host must not use the handle after this.
    delete handle;
    return 0;
}
