// The in-house libraries' shared log: one file that threads and processes append to, each
// line numbered, time-stamped and tagged with the process id, a level name and the source
// position; or a callback that receives every line; optionally rotating through numbered
// files ("<path>_1" .. "<path>_<n>") when a size limit is reached.
//
// Threads of one process are serialised by the log's section lock, processes by an exclusive
// byte-range lock from offset 0 of the file around every append.
#pragma once

#include <cstdint>

#include "runtime/comm/inhouse/drel_lock.h"

// Level flags; the lowest of these set in a line's flags names the line.
inline constexpr int DREL_LOG_ERR = 1;
inline constexpr int DREL_LOG_WRN = 2;
inline constexpr int DREL_LOG_INF = 4;
inline constexpr int DREL_LOG_API = 8;
inline constexpr int DREL_LOG_TRC = 16;
inline constexpr int DREL_LOG_DAT = 32;

inline constexpr std::uint32_t DREL_ACCESS_READ = 0x80000000u;
inline constexpr std::uint32_t DREL_ACCESS_WRITE = 0x40000000u;

using DREL_LogCallback = void (*)(void* data, const char* source_file, int source_line, int level_flags,
                                  const char* text);

// An open log file (the system file handle).
struct DREL_FILE {
    int fd;
};

struct DREL_LOG {
    char path[512];              // cut at its first comma, trailing blanks removed
    char mode[7];                // kept, not used
    std::int32_t level_mask;     // 0 after open: nothing is written
    std::int32_t sequence;       // lines written so far
    DREL_FILE* file;
    void* callback_data;
    DREL_LogCallback callback;
    DREL_LOCK* lock;             // kind 1
    std::int32_t generation;     // number of the next rotation file
    std::int32_t max_generations;
    std::uint32_t size_limit;
    std::uint32_t size;          // bytes written since the last rotation
    std::uint32_t access;
    std::int32_t no_rotation;
    std::int32_t fd;             // an append-mode descriptor over the file, -1 when none
};

// The path text is changed in place (cut at its first comma, trailing blanks removed).
DREL_LOG* DREL_Log_Open(char* path, const char* mode);
DREL_LOG* DREL_Log_OpenEx(char* path, const char* mode, int rotate);
void DREL_Log_Close(DREL_LOG* log);
// 0 when the line was written, handed to the callback or filtered out by the mask; -1 for a
// null log, a log with neither file nor callback, or a line that could not be written.
int DREL_Log_Write(DREL_LOG* log, const char* source_file, int source_line, int level_flags, const char* text);
void DREL_Log_SetLevel(DREL_LOG* log, std::int32_t mask);
std::int32_t DREL_Log_GetLevel(const DREL_LOG* log);
void DREL_Log_SetCallback(DREL_LOG* log, DREL_LogCallback callback, void* callback_data);
void DREL_Log_SetRotation(DREL_LOG* log, std::int32_t generations, std::int32_t megabytes);
void* DREL_Log_GetLogHandle(const DREL_LOG* log);
std::int32_t DREL_Log_GetFd(const DREL_LOG* log);
void DREL_Log_SetFd(DREL_LOG* log, std::int32_t fd);
std::int32_t DREL_Log_OpenFd(DREL_LOG* log);

// DREL_Log_Open with mode "a" and every level; on failure message 255 in error_buffer.
DREL_LOG* TAVO_OpenLog(char* path, char* error_buffer, int size);

DREL_FILE* drel_log_OpenFile(const char* path, std::uint32_t access);
int drel_log_Append(DREL_FILE* file, const char* bytes, int length);
int drel_log_CloseFile(DREL_FILE* file);
std::uint32_t drel_log_DefaultAccess();
