// The in-house libraries' small layer over the system: locks (process-local sections or
// named mutexes shared between processes), library loading with error texts in UTF-8, and
// time helpers. Results: 0 success, -1 failure.
#pragma once

#include <cstdint>

#include "runtime/platform/plat_trust.h"

inline constexpr int DREL_LOCK_SECTION = 1;   // process-local, re-entrant, waits without time-out
inline constexpr int DREL_LOCK_MUTEX = 2;     // named (or unnamed: process-local) mutex with time-out
inline constexpr std::uint32_t DREL_INFINITE = 0xFFFFFFFFu;

struct DREL_LOCK {
    void* object;            // the section, or the mutex
    std::int32_t is_mutex;   // 0 for kind 1, 1 for kind 2
};

// Kind 1 or 2 (name may be null); null for any other kind or when the mutex cannot be made.
DREL_LOCK* DREL_NewLock(int kind, const char* name);
int DREL_DeleteLock(DREL_LOCK* lock);
// Both take the one exclusive lock. Kind 2 waits up to milliseconds (DREL_INFINITE: for ever);
// a mutex left by a thread or process that ended counts as acquired.
int DREL_ReadLock(DREL_LOCK* lock, std::uint32_t milliseconds);
int DREL_WriteLock(DREL_LOCK* lock, std::uint32_t milliseconds);
int DREL_ReadUnLock(DREL_LOCK* lock);
int DREL_WriteUnLock(DREL_LOCK* lock);
int DREL_UnLock(DREL_LOCK* lock);
// The wait of DREL_WriteLock without the null check.
int drel_lock_Wait(DREL_LOCK* lock, std::uint32_t milliseconds);

// ---- libraries ----
// Each clears the caller's 256-byte error buffer and, on failure, writes "error %d\n" there
// (catalogue message 178) with the platform's error code.
struct DREL_LIBRARY {
    void* handle;
};
inline constexpr int DREL_ERROR_SIZE = 256;

DREL_LIBRARY* DREL_LoadLibrary(const char* path, char* error_buffer, int flags);
// The library judged and held open (plat_trust.h): that very file is loaded.
DREL_LIBRARY* DREL_LoadLibraryFile(const plat::TrustedFile& file, char* error_buffer, int flags);
int DREL_FreeLibrary(DREL_LIBRARY* library, char* error_buffer);
// Only a symbol of the library's own image is found, never one of a library it depends on.
void* DREL_GetSymbol(DREL_LIBRARY* library, const char* name, char* error_buffer);

// ---- time ----
// Seconds are signed 32-bit values counted from 1970-01-01 00:00 UTC.
struct DREL_FILETIME {
    std::uint32_t low;
    std::uint32_t high;
};

struct DREL_SYSTEMTIME {
    std::uint16_t year;
    std::uint16_t month;
    std::uint16_t day_of_week;
    std::uint16_t day;
    std::uint16_t hour;
    std::uint16_t minute;
    std::uint16_t second;
    std::uint16_t milliseconds;
};
static_assert(sizeof(DREL_SYSTEMTIME) == 16, "eight 16-bit fields");

std::int32_t DREL_Time(std::int32_t* out);
// "Www Mmm DD hh:mm:ss YYYY\n" in local time (the day with two digits, as the Windows runtime
// writes it) in a per-thread buffer; null for a negative time.
const char* DREL_CTime(std::int32_t time);
char* DREL_CTimeCopy(std::int32_t time, char* buffer, int size);
char* DREL_Now(char* buffer, int size);
// "MMDD  hh:mm:ss.fff" of the local time now; answers the length.
int DREL_TimeStamp(char* buffer, int size);
std::int32_t DREL_FileTimeToUnix(DREL_FILETIME file_time);
void DREL_UnixToFileTime(std::int32_t seconds, DREL_FILETIME* out);
int DREL_UnixToSystemTime(std::int32_t seconds, DREL_SYSTEMTIME* out);   // 1 success, 0 failure
void DREL_Sleep(std::int32_t seconds);
std::uint32_t DREL_TickCount(std::uint32_t* out);
double DREL_DiffTime(std::int32_t a, std::int32_t b);
