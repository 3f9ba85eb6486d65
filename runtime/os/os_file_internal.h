// Helpers the parts of the file layer share; not for callers of the layer.
#pragma once

#include "runtime/os/os_file.h"
#include "runtime/platform/plat_fs.h"

// Empties a record before a path is decided.
void os_file_clear_record(fd_reg* record);
// Marks the record's lines private when the path names the password table.
void os_file_note_private(fd_reg* record, const char* path);
// The text to trace for a line of the record's file: the line, or "Private Data".
const char* os_file_line_view(const fd_reg* record, const char* line);
// Writes the level-5 trace line of a line read from the record's file, as OS_FILE_fgets writes
// it (rc its result): for readers that hand out a file's lines themselves. The caller asks
// OS_DIAG_level_wanted(5) first.
void os_file_trace_line_read(const fd_reg* record, const char* line, int rc);
// Writes the bytes as they are, like OS_FILE_fputs with "%s" but without formatting (a line
// built by the caller): 1, or 2 without a stream or when the stream takes fewer bytes (a full
// disk). A registry-backed record takes them as a line.
int os_file_put_text(fd_reg* record, const char* text, std::size_t length);
// Before a call that uses the descriptor's offset: puts it back where the lines OS_FILE_gets
// handed out end, and drops the bytes read ahead. Nothing to do for most descriptors.
void os_file_settle_fd(int fd);
// OS_FILE_release for a descriptor that is closed next: the same unlock and traces, without
// moving the offset first.
int os_file_release_at_close(int fd);
// The waiting lock of OS_FILE_lock for a descriptor just opened: a first try that succeeds takes
// it without a trace line; otherwise the whole waiting lock runs, with its traces, retries and
// alerts. 1 locked, 2 not (errno tells why).
int os_file_lock_quietly(const char* path, int fd);
// The unlock before a close, without a trace line when it succeeds; otherwise as
// os_file_release_at_close.
int os_file_release_quietly_at_close(int fd);

// Whether the path has the form of a table the registry may keep (DATA\<name>.dat); any other
// path is a disk file, and opening it asks nothing of the registry.
bool os_file_may_be_reg_table(const char* path);

// The registry side of a stat: 1 with the table's size and modification time when the path is
// a table kept in the registry, 2 when it must be looked for on disk, else the registry's result.
int os_file_reg_times(const char* path, std::int64_t* size, std::int64_t* seconds);

// OS_FILE_reg_stat; *denied: the table's key is there but could not be opened for reading.
int os_file_reg_stat_checked(const char* path, std::uint32_t* size, int* spare, char* cdate, char* mdate,
                             bool* denied);

// The status of a file on disk as OS_FILE_stat takes it, with its traces (fn names the caller): a
// file the thread found missing shortly before is asked of its folder's kept names first. False
// when it is not there or is a folder.
bool os_file_disk_times(const char* fn, const char* path, plat::FileTimes* t);
