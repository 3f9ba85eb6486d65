// The files that describe a job the agent runs, named after its order number and run number:
// STATUS\<name> while it is tracked, BACKUP\<name> while its submission is under way or after it
// ended, TEMP\<name> as the staging copy of a STATUS file, and the CP_DATA file under the agent's
// TEMP folder. <name> is "<order number>_<run number in 4 base-36 characters>.dsect".
//
// The order number comes from the server and becomes part of a path: a text that is not five
// ASCII letters, digits or blanks is refused (the width of every record's ORDERNO field), as is
// a run number that is not a decimal number of 0 to 1,679,615 (what four base-36 characters
// hold). Callers treat a refusal as a missing key.
//
// The status file text is one line per key in list order: the key padded to 35 characters (a
// longer key whole), a blank, the value cut at 2,048 characters. PASSWORD, PASSWORD_KEY,
// KEY_PASSPHRASE and INSTREAM_SCRIPT are never written.
#pragma once

#include <cstddef>

#include "runtime/core/ulvlist.h"

struct GM_PARAM_list_text;

inline constexpr int AG_JOBFILE_RUN_MAX = 1679615;   // "zzzz"

// The job file kinds: OS_FILE_TYPE_STATUS, OS_FILE_TYPE_BACKUP, and the TEMP staging copy.
inline constexpr int AG_JOBFILE_STATUS = 3;
inline constexpr int AG_JOBFILE_BACKUP = 7;
inline constexpr int AG_JOBFILE_TEMP = 6;

// The run number text as a number; 1, or 2 when it is not a decimal number of 0 to
// AG_JOBFILE_RUN_MAX (blanks around it are allowed).
int AG_JOBFILE_parse_runno(const char* runno, int* run);

// The path of the job file of kind for the order number and run number texts, "%s\\%s" of the
// folder and the name; path holds size bytes. 1, or 2 (traced) for a refused order or run
// number, another kind or a path that does not fit.
int AG_JOBFILE_build_path(const char* orderno, const char* runno, int kind, char* path, std::size_t size);

// The path of a job's ON-statement or capture-definition file: folder "ONSTMT" or "CAPDEF" and
// the job's status file name; path holds OS_FILE_PATH_SIZE bytes. 1, or 2 for a refused order or
// run number.
int AG_watch_job_dsect_path(const char* folder, const char* orderno, const char* runno, char* path);

// The STATUS file of a job: the filtered list to TEMP\<name>, moved to STATUS\<name> with the
// replacing rename, announced in the STATUS directory, then BACKUP\<name> deleted. 1, or 2 when
// the name is refused, the TEMP file cannot be written ("Failed to save %s") or the move fails
// ("Cannot rename %s to %s"; the BACKUP file and the TEMP file then stay).
int AG_JOBFILE_write_status(ULVLIST_handle_typ* list, const char* orderno, const char* runno);

// Saves the list to staging, which then takes the place of path with the replacing rename: a
// process killed while writing, or a full disk, leaves the former file whole. 1, or 2 (traced:
// "Failed to save %s", or "Cannot rename %s to %s" with the staging file left). kept: the list's
// text kept for the saves of the same entries (GM_PARAM_list_save_kept), else NULL.
int AG_JOBFILE_save_replacing(ULVLIST_handle_typ* list, const char* path, const char* staging,
                              GM_PARAM_list_text* kept = nullptr);

// The BACKUP file of a job: the filtered list straight to BACKUP\<name>, each line tried up to
// three times. 1, or 2.
int AG_JOBFILE_write_backup(ULVLIST_handle_typ* list, const char* orderno, const char* runno);

// Deletes the job's CP_DATA file when its path can be built (run number as a decimal number).
void AG_SUBMIT_delete_cpdata_file(const char* orderno, const char* runno);
// The path of the job's CP_DATA file into fullname (OS_FILE_PATH_SIZE bytes); 1, or 2 (traced)
// when the order or run number cannot name it.
int AG_SUBMIT_cpdata_path(const char* orderno, const char* runno, char* fullname);
