// The helpers of the log retrieval into a run's job output (be_sysout_logs.cpp) beside the
// retrieval functions declared in be_job.h: the process-chain log pieces, the control
// translation of raw spool text and the room of an InfoPackage message line.
#pragma once

#include <cstddef>
#include <string>

#include "jobs/be_job.h"
#include "objects/kestrio.h"

// The message-line buffer of BE_SYSOUT_filter_html: a line of 255 characters without mark-up
// comes out whole with its line feed and NUL.
inline constexpr int BE_SYSOUT_MESSAGE_LINE_SIZE = 257;

extern "C" {

// ESC and the next character become one character ("-" for "4", "|" for "5", "+" otherwise; an
// ESC at the end is dropped); FS drops itself and at most five characters after it, never the
// line's end. out holds size bytes; returns the length written (NUL not counted).
std::size_t BE_SYSOUT_translate_controls(const char* in, char* out, std::size_t size);
// The chain header of the job output (PC_DESC from the procid file); 0, or 1.
int BE_SYSOUT_write_pc_header(const char* procid_path, const char* target_path, const char* chain_id,
                              const char* log_id, ULVError* err);
// One process's block of the detailed chain log appended to the target; 0, or 1.
int BE_SYSOUT_write_detailed_pc_log(const BE_SAPR3_pc_process* process, const char* target_path, ULVError* err);
// Frees the summary entries, every process row's log table and the process rows.
void BE_SYSOUT_pc_log_clear(BE_SAPR3_pc_log* log);

}  // extern "C"

// A summary entry in pieces of 80 characters, each without its trailing blanks, then "\n\n";
// empty for an empty entry.
std::string BE_SYSOUT_format_pc_log_item(const char* entry);
