// Time functions and formats of the runtime.
//
// Time values are signed 64-bit seconds since 1970-01-01 00:00 UTC. Every stamp the agent
// writes is produced from one numbered catalogue of fixed-width formats (GM_TIME_FMT_*).
// Dates are 8-digit texts YYYYMMDD, stamps 14-digit texts YYYYMMDDhhmmss, clock times HHMM
// and HHMMSS, all in local time.
//
// The clock: every reading of the wall clock and every sleep goes through the platform's
// clock seam (plat::clock_now / plat::clock_sleep_ms), so that a test's fake clock drives
// GM_TIME_now, OS_TIME_get_time_ms and OS_TIME_sleep alike.
//
// Local conversions of a date or stamp into a time value let the C library decide whether
// daylight saving applies to that moment (tm_isdst = -1); date arithmetic is done at noon
// so that a daylight-saving change never moves a date.
#pragma once

#include <cstddef>
#include <cstdint>
#include <ctime>

// The format catalogue: number, strftime pattern (then the fraction), exact length written.
enum GM_TIME_format : int {
    GM_TIME_FMT_HHMM = 0,               // "%H%M"                        4  hhmm
    GM_TIME_FMT_HH_MM = 1,              // "%H:%M"                       5  hh:mm
    GM_TIME_FMT_DD_MON_YYYY = 2,        // "%d-%b-%Y"                   11  DD-Mon-YYYY
    GM_TIME_FMT_YYYYMMDD = 3,           // "%Y%m%d"                      8  YYYYMMDD
    GM_TIME_FMT_YYYYMMDDHHMMSS = 4,     // "%Y%m%d%H%M%S"               14  YYYYMMDDhhmmss
    GM_TIME_FMT_ISO = 5,                // "%Y-%m-%d %H:%M:%S"          19  YYYY-MM-DD hh:mm:ss
    GM_TIME_FMT_MMDD = 6,               // "%m%d"                        4  MMDD
    GM_TIME_FMT_DDMMYYYY = 7,           // "%d%m%Y"                      8  DDMMYYYY
    GM_TIME_FMT_HHMMSS = 8,             // "%H%M%S"                      6  hhmmss
    GM_TIME_FMT_HH_MM_SS = 9,           // "%H:%M:%S"                    8  hh:mm:ss
    GM_TIME_FMT_HH_MM_SS_CC = 10,       // "%H:%M:%S" ":%02d" ms/10     11  hh:mm:ss:cc
    GM_TIME_FMT_HH_MM_SS_FFF = 11,      // "%H:%M:%S" ":%03d" ms        12  hh:mm:ss:fff
    GM_TIME_FMT_TRACE = 12,             // "%m%d %H:%M:%S" ":%03d" ms   17  MMDD hh:mm:ss:fff
    GM_TIME_FMT_HHMMSSFFF = 13,         // "%H%M%S" "%03d" ms            9  hhmmssfff
    GM_TIME_FMT_YYYYMMDDHHMMSSFFF = 14  // "%Y%m%d%H%M%S" "%03d" ms     17  YYYYMMDDhhmmssfff
};

// The exact length of a format's text (the caller's buffer holds length + 1 bytes);
// -1 for a number outside the catalogue.
int GM_TIME_format_length(int format);

// A start point of a duration.
struct GM_TIME_stamp {
    std::int64_t seconds;
    std::uint16_t milliseconds;   // 0-999
};

// ---- Formatters (each returns the length written; 0 and an empty text for an unknown format)
int GM_TIME_fmt_local(int format, std::int64_t time, char* buffer);                  // formats 0-9
int GM_TIME_fmt_gmt(int format, std::int64_t time, char* buffer);                    // formats 0-9
int GM_TIME_fmt_local_ms(int format, std::int64_t time, std::uint16_t milliseconds,  // formats 0-14
                         char* buffer);
int GM_TIME_fmt_now(int format, char* buffer);
int GM_TIME_fmt_now_gmt(int format, char* buffer);
int GM_TIME_fmt_now_ms(int format, char* buffer);
int GM_TIME_fmt_epoch(int format, char* buffer);

// ---- Clock and conversions
// Reads the clock; stores the local daylight-saving flag in the process-wide cache and returns it.
int GM_TIME_now(std::int64_t* time);
// The same, caching the UTC breakdown's flag (always 0).
int GM_TIME_now_gmt(std::int64_t* time);
// The cached daylight-saving flag (0 at start).
int GM_TIME_cached_dst();

// What a caller keeps of one second of local time: moves() tells whether the second or the time
// zone in force (as the last tzset left it) changed since the last call that said so, and takes
// the new ones as seen. Results worked out from a local second stay good until it moves.
struct GM_TIME_SecondSeen {
    bool known = false;
    std::int64_t time = 0;
    long zone = 0;
    int daylight = 0;
    const char* names[2] = {nullptr, nullptr};

    bool moves(std::int64_t t) {
        if (known && time == t && zone == ::timezone && daylight == ::daylight && names[0] == ::tzname[0] &&
            names[1] == ::tzname[1])
            return false;
        known = true;
        time = t;
        zone = ::timezone;
        daylight = ::daylight;
        names[0] = ::tzname[0];
        names[1] = ::tzname[1];
        return true;
    }
};

double GM_TIME_difftime(std::int64_t end, std::int64_t start);
// Breakdowns into a per-thread area (valid until the thread's next call); nullptr on failure.
struct tm* GM_TIME_gmtime(const std::int64_t* time);
struct tm* GM_TIME_localtime(const std::int64_t* time);
std::int64_t GM_TIME_mktime(struct tm* broken_down);
// The time of a local date (month 1-12) and clock time, normalised as mktime does, daylight
// saving as it applies then.
std::int64_t GM_TIME_local_time_of(int year, int month, int day, int hour, int minute, int second);
// The current time of the clock seam; also stored through time when it is not null.
std::int64_t GM_TIME_time(std::int64_t* time);

// Local breakdown into eight outputs (month 1-12, year with century, weekday 0-6 from
// Sunday, day of year 0-365). Any output may be null.
void GM_TIME_split(std::int64_t time, int* seconds, int* minutes, int* hours, int* day, int* month, int* year,
                   int* weekday, int* yearday);

// YYYYMMDDhhmmss (first 14 characters) as local time; out-of-range fields are normalised.
// The value goes out through time (when not null) and is returned.
std::int64_t GM_TIME_timestamp_to_time(const char* stamp, std::int64_t* time);
// The same stamp read with sscanf "%4d%2d%2d%2d%2d%2d"; fields that are missing count as 0.
int GM_TIME_scan_timestamp(const char* stamp);                // cut to 32 bits
std::int64_t GM_TIME_scan_timestamp64(const char* stamp);
// Local date YYYYMMDD and clock time HHMMSS to the UTC date and clock time (9 and 7 bytes).
void GM_TIME_local_to_gmt(const char* date, const char* clock, char* gmt_date, char* gmt_clock);
// The stamp plus seconds, as format 4 into buffer (15 bytes); returns buffer.
char* GM_TIME_add_seconds(const char* stamp, char* buffer, std::int64_t seconds);

// ---- Dates
int GM_TIME_year_of(const char* date);
int GM_TIME_month_of(const char* date);
int GM_TIME_day_of(const char* date);
int GM_TIME_day_number(const char* date);
int GM_TIME_days_diff(const char* date_a, const char* date_b);
int GM_TIME_day_of_year(const char* date);
// 1 with the weekday 1-7 (1 = Sunday) out; 2 with -1 out for a date that does not exist.
int GM_TIME_weekday(const char* date, int* day);
// "SUN".."SAT" into out (4 bytes), empty when the date does not exist; returns out.
char* GM_TIME_weekday_name(const char* date, char* out);
// "JAN".."DEC" into out (4 bytes), three blanks for a month outside 1-12; returns out.
char* GM_TIME_month_name(const char* date, char* out);
// Adds a signed number of days to the date in place (the text becomes exactly 8 characters).
void GM_TIME_fmt_calcdate(char* date, int days);

// ---- Durations and clock times
int GM_TIME_abs_diff(std::int64_t time_a, std::int64_t time_b, int* seconds);
int GM_TIME_elapsed(std::int64_t time, int* seconds);
// "%d days %d hours %d minutes %d seconds" of the time since/until now (buffer of 80 bytes).
int GM_TIME_elapsed_str(std::int64_t time, char* buffer);
int GM_TIME_diff_str(const char* stamp_a, const char* stamp_b, char* buffer);
// 0 when now is earlier than the stamp, 1 equal, 2 later; the absolute difference goes out.
int GM_TIME_compare_now(const char* stamp, std::int64_t* seconds);
int GM_TIME_days_since_epoch(std::int64_t time, int* days);
int GM_TIME_seconds_since_midnight(std::int64_t time);
int GM_TIME_hhmm_to_seconds(const char* text);
int GM_TIME_hhmmss_to_seconds(const char* text);
// "%02d%02d" of the local hour and minute of now plus minutes (buffer of 5 bytes); returns buffer.
char* GM_TIME_hhmm_after(char* buffer, int minutes);
// 1 when the current time lies in the window [from, until), else 2.
int GM_TIME_window_check_lower(const char* from, const char* until, const char* job_odate, const char* curr_odate,
                               const char* default_time);
int GM_TIME_cmp_now_hhmm(const char* text);
void GM_TIME_get_stamp(GM_TIME_stamp* stamp);
int GM_TIME_elapsed_ms(const GM_TIME_stamp* start);

// ---- Operating-system time helpers
// A file time as this platform gives it: seconds since the epoch and milliseconds.
struct OS_TIME_filetime {
    std::int64_t seconds;
    std::uint16_t milliseconds;
};

// The calendar fields of a moment (month 1-12, weekday 0-6 from Sunday).
struct OS_TIME_systemtime {
    std::uint16_t year;
    std::uint16_t month;
    std::uint16_t day_of_week;
    std::uint16_t day;
    std::uint16_t hour;
    std::uint16_t minute;
    std::uint16_t second;
    std::uint16_t milliseconds;
};

// What OS_TIME_stat reports: a 32-bit size and 64-bit times.
struct OS_TIME_stat_record {
    std::uint32_t mode;
    std::int32_t size;
    std::int64_t atime;
    std::int64_t mtime;
    std::int64_t ctime;
};

int OS_TIME_sleep(int seconds);                 // returns 1
int OS_TIME_sleep_ms(std::int64_t milliseconds);  // returns 1
void OS_TIME_get_time_ms(std::int64_t* seconds, std::uint16_t* milliseconds);
// Called with every clock reading of GM_TIME_now, GM_TIME_now_gmt and OS_TIME_get_time_ms;
// leaves the value unchanged on this platform.
void OS_TIME_clock_hook(std::int64_t* time);
// The file time as a local time value; the milliseconds go out. -1 (and 0 ms) when the time
// cannot be converted.
std::int64_t OS_TIME_filetime_to_time(const OS_TIME_filetime* file_time, std::uint16_t* milliseconds);
std::int64_t OS_TIME_systemtime_to_time(const OS_TIME_systemtime* system_time);
struct tm* OS_TIME_localtime(const std::int64_t* time);
std::int64_t OS_TIME_mktime(struct tm* broken_down);
std::int64_t OS_TIME_time(std::int64_t* time);
// 0 with the record filled, -1 when the path cannot be examined.
int OS_TIME_stat(const char* path, OS_TIME_stat_record* record);
