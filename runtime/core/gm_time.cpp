/*
 * Turns times into text, text into times, and calendar dates into day counts, working in the local
 * time zone unless a GMT routine is called. Times travel as 64-bit seconds since 1970. The
 * formatters break such a value down and pass it through one shared table of fixed-length formats,
 * while the parsers gather numbers from digit texts and let mktime normalise them, so most
 * malformed dates are shifted to a real day and not refused. The current time is read from the
 * platform clock, mostly through a hook that may adjust it. Shared state is small: a process-wide
 * daylight-saving flag and per-thread result areas. Output buffers are supplied by the caller and
 * must be large enough, since their size is not passed.
 */
#include "runtime/core/gm_time.h"

#include <atomic>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "runtime/core/os_diag.h"
#include "runtime/platform/plat_clock.h"
#include "runtime/platform/plat_fs.h"

namespace {

// The gap between the two lengths is the fraction with its colon, if it has one: format 12 has 13
// + 4 = 17 (":" and three digits), format 13 has 6 + 3 = 9 (three digits only). An entry whose
// lengths disagree with its pattern would cut or misplace the text.
struct FormatEntry {
    const char* pattern;   // strftime part
    int base_length;       // length of the strftime part
    int length;            // whole length
};

// Formats 10-14 are a base pattern followed by a fraction of the second.
constexpr FormatEntry kFormats[15] = {
    {"%H%M", 4, 4},
    {"%H:%M", 5, 5},
    {"%d-%b-%Y", 11, 11},
    {"%Y%m%d", 8, 8},
    {"%Y%m%d%H%M%S", 14, 14},
    {"%Y-%m-%d %H:%M:%S", 19, 19},
    {"%m%d", 4, 4},
    {"%d%m%Y", 8, 8},
    {"%H%M%S", 6, 6},
    {"%H:%M:%S", 8, 8},
    {"%H:%M:%S", 8, 11},
    {"%H:%M:%S", 8, 12},
    {"%m%d %H:%M:%S", 13, 17},
    {"%H%M%S", 6, 9},
    {"%Y%m%d%H%M%S", 14, 17},
};

// The daylight-saving flag of the last GM_TIME_now / GM_TIME_now_gmt.
std::atomic<int> g_cached_dst{0};

// A pointer handed out by GM_TIME_gmtime stays valid until the next such call on the same thread.
// The local variant has its own area, so one result of each kind can be held together.
thread_local struct tm t_gmtime_area;
thread_local struct tm t_localtime_area;

// False when the C library cannot express the time, for instance because the year does not fit an
// int; callers then must not rely on the breakdown.
bool local_breakdown(std::int64_t time, struct tm* out) {
    time_t t = static_cast<time_t>(time);
    return ::localtime_r(&t, out) != nullptr;
}

bool gmt_breakdown(std::int64_t time, struct tm* out) {
    time_t t = static_cast<time_t>(time);
    return ::gmtime_r(&t, out) != nullptr;
}

// strftime of a catalogue format 0-9 (or the base of 10-14) cut to exactly its length. The
// fraction of 10-14 (ms below 1000) follows the base as ":%02d" of the hundredths (10), "%03d"
// (13, 14) or ":%03d" (11, 12) of the milliseconds would write it: digit by digit, as every file
// status and trace stamp has one.
int format_broken_down(int format, const struct tm& tm, std::uint16_t ms, bool with_fraction, char* buffer) {
    if (buffer == nullptr) return 0;
    // Formats 10-14 are accepted only from the caller that supplies milliseconds; from the others
    // they give "" and 0, like an unknown number.
    if (format < 0 || format > (with_fraction ? 14 : 9)) {
        buffer[0] = '\0';
        return 0;
    }
    const FormatEntry& f = kFormats[format];
    // Zero-filled, so a strftime text shorter than the table says ends early instead of exposing
    // stray bytes; the returned length is the table's either way.
    char scratch[100] = {};
    std::strftime(scratch, 99, f.pattern, &tm);
    if (format >= 10) {
        char* p = scratch + f.base_length;
        // For 47 ms, format 10 gives ":04" (hundredths are cut, not rounded), 11 and 12 give
        // ":047", and 13 and 14 give "047". A value of 1000 or more would push the first digit
        // past '9', hence the limit on ms.
        if (format != 13 && format != 14) *p++ = ':';
        if (format == 10) {
            const int hundredths = ms / 10;
            p[0] = static_cast<char>('0' + hundredths / 10);
            p[1] = static_cast<char>('0' + hundredths % 10);
        } else {
            p[0] = static_cast<char>('0' + ms / 100);
            p[1] = static_cast<char>('0' + ms / 10 % 10);
            p[2] = static_cast<char>('0' + ms % 10);
        }
    }
    // The caller's buffer needs the format's length plus one byte, at most 20 (format 5).
    std::memcpy(buffer, scratch, static_cast<size_t>(f.length));
    buffer[f.length] = '\0';
    return f.length;
}

// atoi of the characters [off, off + len) of a text, stopping at its end.
int digits_field(const char* text, size_t off, size_t len) {
    if (text == nullptr) return 0;
    char part[16] = {};
    size_t n = std::strlen(text);
    if (off >= n) return 0;
    // The part buffer stays NUL-terminated only while len is below 16; the callers here ask for 4
    // or 2 characters. A text that ends inside the field yields the digits it has.
    size_t take = n - off < len ? n - off : len;
    std::memcpy(part, text + off, take);
    return std::atoi(part);
}

// Days from 1970-01-01 of a proleptic Gregorian date (month 1-12).
std::int64_t days_from_civil(std::int64_t y, unsigned m, unsigned d) {
    // January and February count as the last months of the previous year, which puts the leap day
    // at the end of the counted year. For 1970-01-01 this gives y = 1969, era 4, yoe 369, doy 306
    // and doe 135080; 4 * 146097 + 135080 - 719468 = 0.
    y -= m <= 2;
    // Division truncates toward zero, so negative years are lowered by 399 first to land in the
    // era below; yoe then stays within 0-399.
    const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
    const unsigned yoe = static_cast<unsigned>(y - era * 400);
    const unsigned doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
    const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

// The time of a local date (month 1-12) and clock time, normalised as mktime does, daylight
// saving as it applies then.
std::int64_t local_time_of(int year, int month, int day, int hour, int minute, int second) {
    struct tm tm {};
    tm.tm_year = year - 1900;
    tm.tm_mon = month - 1;
    tm.tm_mday = day;
    tm.tm_hour = hour;
    tm.tm_min = minute;
    tm.tm_sec = second;
    // A negative flag makes mktime work out whether daylight saving applies; 0 would take a summer
    // clock time as standard time. A time mktime cannot represent comes back as -1.
    tm.tm_isdst = -1;
    return static_cast<std::int64_t>(::mktime(&tm));
}

// The local calendar day (days since 1970-01-01) of a date text, normalised as mktime does.
// Taken at noon so that a daylight-saving change cannot move it.
std::int64_t civil_day_of(int year, int month, int day) {
    // Only the fields mktime rewrites are used, not its return value: 2024-02-30 becomes
    // 2024-03-01 in tm before the days are counted.
    struct tm tm {};
    tm.tm_year = year - 1900;
    tm.tm_mon = month - 1;
    tm.tm_mday = day;
    tm.tm_hour = 12;
    tm.tm_isdst = -1;
    (void)::mktime(&tm);
    return days_from_civil(static_cast<std::int64_t>(tm.tm_year) + 1900, static_cast<unsigned>(tm.tm_mon + 1),
                           static_cast<unsigned>(tm.tm_mday));
}

std::int64_t now_seconds() {
    std::int64_t t = plat::clock_now().sec;
    // The hook sees the seconds before any caller does, so code that wants the adjusted time has
    // to come through here or OS_TIME_get_time_ms.
    OS_TIME_clock_hook(&t);
    return t;
}

int clamp_int(std::int64_t v) {
    if (v > INT_MAX) return INT_MAX;
    if (v < INT_MIN) return INT_MIN;
    return static_cast<int>(v);
}

int write_duration(std::int64_t s, char* buffer) {
    // The sign is dropped, so callers may subtract in either order. 93784 gives "1 days 2 hours 3
    // minutes 4 seconds". The buffer must hold 80 bytes.
    if (s < 0) s = -s;
    return std::snprintf(buffer, 80, "%lld days %lld hours %lld minutes %lld seconds",
                         static_cast<long long>(s / 86400), static_cast<long long>(s / 3600 % 24),
                         static_cast<long long>(s / 60 % 60), static_cast<long long>(s % 60));
}

// Writes v as exactly n decimal digits (higher digits are cut, a negative value counts as 0).
char* put_digits(char* p, int v, int n) {
    unsigned u = v < 0 ? 0u : static_cast<unsigned>(v);
    // Filled from the right, so leading zeros appear by themselves: 7 with n = 2 gives "07". No
    // NUL is written; the returned position lets calls be chained and the caller ends the text.
    for (int i = n - 1; i >= 0; --i) {
        p[i] = static_cast<char>('0' + u % 10);
        u /= 10;
    }
    return p + n;
}

// "YYYYMMDD" of a breakdown into out (9 bytes).
void put_date(char* out, const struct tm& tm) {
    char* p = put_digits(out, tm.tm_year + 1900, 4);
    p = put_digits(p, tm.tm_mon + 1, 2);
    p = put_digits(p, tm.tm_mday, 2);
    *p = '\0';
}

// Length of a text without trailing blanks.
size_t trimmed_length(const char* s) {
    if (s == nullptr) return 0;
    size_t n = std::strlen(s);
    while (n > 0 && s[n - 1] == ' ') --n;
    return n;
}

}  // namespace

// The length excludes the closing NUL, so a buffer needs one byte more; -1 marks an unknown
// format.
int GM_TIME_format_length(int format) {
    return format >= 0 && format <= 14 ? kFormats[format].length : -1;
}

// ---- Formatters

int GM_TIME_fmt_local(int format, std::int64_t time, char* buffer) {
    struct tm tm {};
    // The buffer is emptied on failure, so a caller that ignores the 0 does not print old content.
    if (!local_breakdown(time, &tm)) {
        if (buffer != nullptr) buffer[0] = '\0';
        return 0;
    }
    return format_broken_down(format, tm, 0, false, buffer);
}

int GM_TIME_fmt_gmt(int format, std::int64_t time, char* buffer) {
    struct tm tm {};
    if (!gmt_breakdown(time, &tm)) {
        if (buffer != nullptr) buffer[0] = '\0';
        return 0;
    }
    return format_broken_down(format, tm, 0, false, buffer);
}

int GM_TIME_fmt_local_ms(int format, std::int64_t time, std::uint16_t milliseconds, char* buffer) {
    struct tm tm {};
    if (!local_breakdown(time, &tm)) {
        if (buffer != nullptr) buffer[0] = '\0';
        return 0;
    }
    // The remainder keeps the fraction within three digits; whole seconds in it are not carried
    // over, so 1250 ms prints as 250 with the time unchanged. Formats 0-9 work here too and ignore
    // the fraction.
    return format_broken_down(format, tm, static_cast<std::uint16_t>(milliseconds % 1000), true, buffer);
}

int GM_TIME_fmt_now(int format, char* buffer) {
    std::int64_t t = 0;
    // Going through GM_TIME_now also refreshes the shared daylight-saving flag; the GMT
    // counterpart sets it to 0.
    GM_TIME_now(&t);
    return GM_TIME_fmt_local(format, t, buffer);
}

int GM_TIME_fmt_now_gmt(int format, char* buffer) {
    std::int64_t t = 0;
    GM_TIME_now_gmt(&t);
    return GM_TIME_fmt_gmt(format, t, buffer);
}

int GM_TIME_fmt_now_ms(int format, char* buffer) {
    std::int64_t t = 0;
    std::uint16_t ms = 0;
    // Seconds and milliseconds come from one clock reading, so the fraction belongs to the second
    // printed. The shared daylight-saving flag is left alone.
    OS_TIME_get_time_ms(&t, &ms);
    return GM_TIME_fmt_local_ms(format, t, ms, buffer);
}

// Time 0 is shown in local time, so the text is midnight only where the zone's offset was zero
// then.
int GM_TIME_fmt_epoch(int format, char* buffer) { return GM_TIME_fmt_local(format, 0, buffer); }

// ---- Clock and conversions

int GM_TIME_now(std::int64_t* time) {
    std::int64_t t = now_seconds();
    // The daylight-saving flag of a second is broken down again only when the second or the time
    // zone in force (as the last tzset left it) changed since the thread's last look.
    struct DstSeen {
        GM_TIME_SecondSeen second;
        int dst = 0;
    };
    static thread_local DstSeen seen;
    // A failed breakdown counts as no daylight saving, and that answer is kept until the second or
    // the zone moves.
    if (seen.second.moves(t)) {
        struct tm tm {};
        seen.dst = local_breakdown(t, &tm) ? tm.tm_isdst : 0;
    }
    const int dst = seen.dst;
    // Stored on each call, even when the breakdown was skipped, because another thread or
    // GM_TIME_now_gmt may have overwritten the shared flag since.
    g_cached_dst.store(dst, std::memory_order_relaxed);
    if (time != nullptr) *time = t;
    return dst;
}

int GM_TIME_now_gmt(std::int64_t* time) {
    std::int64_t t = now_seconds();
    g_cached_dst.store(0, std::memory_order_relaxed);
    if (time != nullptr) *time = t;
    return 0;
}

// Gives the flag of whichever thread asked last, not necessarily the caller's own. Relaxed order
// suffices because no other data is published through it.
int GM_TIME_cached_dst() { return g_cached_dst.load(std::memory_order_relaxed); }

double GM_TIME_difftime(std::int64_t end, std::int64_t start) {
    return std::difftime(static_cast<time_t>(end), static_cast<time_t>(start));
}

struct tm* GM_TIME_gmtime(const std::int64_t* time) {
    if (time == nullptr || !gmt_breakdown(*time, &t_gmtime_area)) return nullptr;
    return &t_gmtime_area;
}

struct tm* GM_TIME_localtime(const std::int64_t* time) {
    if (time == nullptr || !local_breakdown(*time, &t_localtime_area)) return nullptr;
    return &t_localtime_area;
}

// The caller's structure is normalised in place, so out-of-range fields come back corrected along
// with the weekday and day of the year.
std::int64_t GM_TIME_mktime(struct tm* broken_down) { return static_cast<std::int64_t>(::mktime(broken_down)); }

std::int64_t GM_TIME_time(std::int64_t* time) {
    // Read straight from the platform clock: unlike GM_TIME_now, this neither passes the hook nor
    // touches the daylight-saving flag.
    std::int64_t t = plat::clock_now().sec;
    if (time != nullptr) *time = t;
    return t;
}

void GM_TIME_split(std::int64_t time, int* seconds, int* minutes, int* hours, int* day, int* month, int* year,
                   int* weekday, int* yearday) {
    // Zeroed because the breakdown's result is not checked. Month and year are shifted to their
    // usual numbering below, while weekday (0 is Sunday) and yearday (0 is 1 January) keep the C
    // library's.
    struct tm tm {};
    (void)local_breakdown(time, &tm);
    if (seconds != nullptr) *seconds = tm.tm_sec;
    if (minutes != nullptr) *minutes = tm.tm_min;
    if (hours != nullptr) *hours = tm.tm_hour;
    if (day != nullptr) *day = tm.tm_mday;
    if (month != nullptr) *month = tm.tm_mon + 1;
    if (year != nullptr) *year = tm.tm_year + 1900;
    if (weekday != nullptr) *weekday = tm.tm_wday;
    if (yearday != nullptr) *yearday = tm.tm_yday;
}

std::int64_t GM_TIME_timestamp_to_time(const char* stamp, std::int64_t* time) {
    char s[18] = {};
    if (stamp != nullptr) std::strncpy(s, stamp, 14);
    // Fields are read from the back, and each is cut off before the one in front of it is read,
    // since atoi would otherwise run on: in "20240315143005", reading at 10 before the cut at 12
    // would give 3005, not 30. Missing trailing fields count as 0, so "20240315" means midnight.
    const int second = std::atoi(s + 12);
    s[12] = '\0';
    const int minute = std::atoi(s + 10);
    s[10] = '\0';
    const int hour = std::atoi(s + 8);
    s[8] = '\0';
    const int day = std::atoi(s + 6);
    s[6] = '\0';
    const int month = std::atoi(s + 4);
    s[4] = '\0';
    const std::int64_t t = local_time_of(std::atoi(s), month, day, hour, minute, second);
    if (time != nullptr) *time = t;
    return t;
}

std::int64_t GM_TIME_scan_timestamp64(const char* stamp) {
    int y = 0, mo = 0, d = 0, h = 0, mi = 0, s = 0;
    // Scanning stops at the first field that does not match, and the rest stay 0. Unlike the fixed
    // positions of GM_TIME_timestamp_to_time, %d skips white space first, so a blank shifts the
    // fields: "2024 315" reads as month 31, day 5.
    if (stamp != nullptr) (void)std::sscanf(stamp, "%4d%2d%2d%2d%2d%2d", &y, &mo, &d, &h, &mi, &s);
    return local_time_of(y, mo, d, h, mi, s);
}

int GM_TIME_scan_timestamp(const char* stamp) {
    // The value fits 32 bits only up to January 2038; later stamps need the 64-bit variant.
    return static_cast<int>(static_cast<std::int32_t>(GM_TIME_scan_timestamp64(stamp)));
}

void GM_TIME_local_to_gmt(const char* date, const char* clock, char* gmt_date, char* gmt_clock) {
    // Both inputs are parsed before anything is written, so the outputs may be the same buffers as
    // the inputs. They need 9 bytes for the date and 7 for the clock. The date can change too: one
    // hour ahead of UTC, 20240101 003000 becomes 20231231 233000.
    int y = 0, mo = 0, d = 0, h = 0, mi = 0, s = 0;
    if (date != nullptr) (void)std::sscanf(date, "%4d%2d%2d", &y, &mo, &d);
    if (clock != nullptr) (void)std::sscanf(clock, "%2d%2d%2d", &h, &mi, &s);
    const std::int64_t t = local_time_of(y, mo, d, h, mi, s);
    struct tm g {};
    (void)gmt_breakdown(t, &g);
    if (gmt_date != nullptr) put_date(gmt_date, g);
    if (gmt_clock != nullptr) {
        char* p = put_digits(gmt_clock, g.tm_hour, 2);
        p = put_digits(p, g.tm_min, 2);
        p = put_digits(p, g.tm_sec, 2);
        *p = '\0';
    }
}

char* GM_TIME_add_seconds(const char* stamp, char* buffer, std::int64_t seconds) {
    // The stamp is fully read before the buffer is written, so both may be the same 15 bytes.
    // Seconds are added to the time value, not the clock fields, so crossing a daylight-saving
    // change shifts the clock reading by that hour.
    std::int64_t t = GM_TIME_timestamp_to_time(stamp, nullptr);
    GM_TIME_fmt_local(GM_TIME_FMT_YYYYMMDDHHMMSS, t + seconds, buffer);
    return buffer;
}

// ---- Dates

int GM_TIME_year_of(const char* date) { return digits_field(date, 0, 4); }
int GM_TIME_month_of(const char* date) { return digits_field(date, 4, 2); }
int GM_TIME_day_of(const char* date) { return digits_field(date, 6, 2); }

// The day's number counted from the local midnight of the date in the zone's standard time,
// so that two dates in different seasons are always whole days apart.
int GM_TIME_day_number(const char* date) {
    // This call must come before timezone is read below: mktime inside it sets that variable from
    // the zone in force.
    std::int64_t day = civil_day_of(GM_TIME_year_of(date), GM_TIME_month_of(date), GM_TIME_day_of(date));
    // Local standard midnight of that day as a time value (timezone: seconds west of UTC).
    std::int64_t midnight = day * 86400 + static_cast<std::int64_t>(timezone);
    // Rounded down, so that dates before 1970 stay whole days apart as well.
    std::int64_t number = midnight / 86400 - (midnight % 86400 < 0 ? 1 : 0);
    // With the 1 added, 19700101 is day 1 at UTC and in zones west of it. East of it, local
    // midnight falls before the epoch, is rounded down to -1, and the day is 0. Use the number for
    // differences, where this offset cancels out.
    return static_cast<int>(number + 1);
}

int GM_TIME_days_diff(const char* date_a, const char* date_b) {
    // Positive when date_a is the later one: 20240301 against 20240228 gives 2, as 2024 has a 29
    // February.
    return GM_TIME_day_number(date_a) - GM_TIME_day_number(date_b);
}

int GM_TIME_day_of_year(const char* date) {
    int year = GM_TIME_year_of(date);
    std::int64_t day = civil_day_of(year, GM_TIME_month_of(date), GM_TIME_day_of(date));
    // Counted from 1 January of the year as written, not of the normalised date, so 20240301 gives
    // 61 and 20231232 gives 366.
    std::int64_t first = civil_day_of(year, 1, 1);
    return static_cast<int>(day - first + 1);
}

int GM_TIME_weekday(const char* date, int* day) {
    struct tm tm {};
    tm.tm_year = GM_TIME_year_of(date) - 1900;
    tm.tm_mon = GM_TIME_month_of(date) - 1;
    tm.tm_mday = GM_TIME_day_of(date);
    tm.tm_isdst = -1;
    int mday = tm.tm_mday;
    time_t t = ::mktime(&tm);
    // mktime moves a day that does not exist into the next month (20230230 becomes 2 March), so a
    // changed day of the month exposes it. Negative times, which include mktime's -1 for failure,
    // are refused as well.
    if (t < 0 || tm.tm_mday != mday) {
        if (day != nullptr) *day = -1;
        return 2;
    }
    // 1 is Sunday and 7 is Saturday.
    if (day != nullptr) *day = tm.tm_wday + 1;
    return 1;
}

char* GM_TIME_weekday_name(const char* date, char* out) {
    static const char* const kNames[7] = {"SUN", "MON", "TUE", "WED", "THU", "FRI", "SAT"};
    int d = 0;
    if (GM_TIME_weekday(date, &d) == 1 && d >= 1 && d <= 7) {
        // Four bytes take the NUL along, so out must hold at least 4.
        std::memcpy(out, kNames[d - 1], 4);
    } else {
        out[0] = '\0';
    }
    return out;
}

char* GM_TIME_month_name(const char* date, char* out) {
    static const char* const kNames[12] = {"JAN", "FEB", "MAR", "APR", "MAY", "JUN",
                                           "JUL", "AUG", "SEP", "OCT", "NOV", "DEC"};
    int m = GM_TIME_month_of(date);
    // An invalid month gives three blanks, keeping the column width, whereas GM_TIME_weekday_name
    // gives "" for a bad date.
    std::memcpy(out, m >= 1 && m <= 12 ? kNames[m - 1] : "   ", 4);
    return out;
}

void GM_TIME_fmt_calcdate(char* date, int days) {
    if (date == nullptr) return;
    OS_DIAG_TRACE(2, "GM_TIME_fmt_calcdate: ODATE:%s, delta: %d", date, days);
    // Shorter texts are left as they are, which also ensures room for the eight digits written
    // back. With a zero delta even an impossible date stays unchanged.
    if (std::strlen(date) < 8 || days == 0) return;
    const std::int64_t noon =
        local_time_of(GM_TIME_year_of(date), GM_TIME_month_of(date), GM_TIME_day_of(date), 12, 0, 0);
    // Starting from noon leaves room for the clock to shift an hour on the way without leaving the
    // wanted day. 20240228 with 2 days gives 20240301.
    const std::int64_t t = noon + static_cast<std::int64_t>(days) * 86400;
    struct tm out {};
    if (!local_breakdown(t, &out)) return;
    put_date(date, out);
}

// ---- Durations and clock times

int GM_TIME_abs_diff(std::int64_t time_a, std::int64_t time_b, int* seconds) {
    double d = std::fabs(GM_TIME_difftime(time_b, time_a));
    // Capped before the cast, because converting a double beyond the int range is undefined.
    int s = d >= static_cast<double>(INT_MAX) ? INT_MAX : static_cast<int>(d);
    if (seconds != nullptr) *seconds = s;
    return s;
}

// The distance has no sign, so a time in the future also counts as positive.
int GM_TIME_elapsed(std::int64_t time, int* seconds) { return GM_TIME_abs_diff(time, now_seconds(), seconds); }

int GM_TIME_elapsed_str(std::int64_t time, char* buffer) {
    return write_duration(now_seconds() - time, buffer);
}

int GM_TIME_diff_str(const char* stamp_a, const char* stamp_b, char* buffer) {
    return write_duration(GM_TIME_scan_timestamp64(stamp_a) - GM_TIME_scan_timestamp64(stamp_b), buffer);
}

int GM_TIME_compare_now(const char* stamp, std::int64_t* seconds) {
    std::int64_t t = GM_TIME_timestamp_to_time(stamp, nullptr);
    std::int64_t now = now_seconds();
    if (seconds != nullptr) *seconds = now > t ? now - t : t - now;
    // 0 when the stamp is still ahead, 1 when it is this very second, 2 when it has passed; the
    // direction is only here, as *seconds holds the bare distance.
    return now < t ? 0 : now == t ? 1 : 2;
}

int GM_TIME_days_since_epoch(std::int64_t time, int* days) {
    // The cast cuts toward zero, so times less than a day before the epoch also give 0.
    int d = clamp_int(static_cast<std::int64_t>(GM_TIME_difftime(time, 0) / 86400.0));
    if (days != nullptr) *days = d;
    return d;
}

int GM_TIME_seconds_since_midnight(std::int64_t time) {
    struct tm tm {};
    if (!local_breakdown(time, &tm)) return 0;
    tm.tm_hour = 0;
    tm.tm_min = 0;
    tm.tm_sec = 0;
    // Midnight may lie on the other side of a daylight-saving change, so its flag is worked out
    // anew. The result is real elapsed seconds: if the clocks went forward an hour that morning,
    // noon gives 39600, not 43200.
    tm.tm_isdst = -1;
    return clamp_int(time - static_cast<std::int64_t>(::mktime(&tm)));
}

namespace {
// The digit at position i of a text (0 past its end), unchecked as atoi-free arithmetic.
int digit_at(const char* text, size_t i) {
    if (text == nullptr) return 0;
    // Walks from the start so that no byte behind the NUL is read, even when i lies far beyond the
    // end.
    for (size_t k = 0; k <= i; ++k) {
        if (text[k] == '\0') return 0;
    }
    return text[i] - '0';
}
}  // namespace

// Digits are taken by position without a separator: "0130" gives 5400, and so does "013", whose
// missing last digit counts as 0.
int GM_TIME_hhmm_to_seconds(const char* text) {
    return (10 * digit_at(text, 0) + digit_at(text, 1)) * 3600 + (10 * digit_at(text, 2) + digit_at(text, 3)) * 60;
}

int GM_TIME_hhmmss_to_seconds(const char* text) {
    return GM_TIME_hhmm_to_seconds(text) + 10 * digit_at(text, 4) + digit_at(text, 5);
}

char* GM_TIME_hhmm_after(char* buffer, int minutes) {
    std::int64_t now = 0;
    GM_TIME_now(&now);
    // A sum at or before the epoch is dropped and the unshifted current time is used instead.
    // Passing midnight wraps: 20 minutes after 2350 is "0010". The buffer needs 5 bytes.
    std::int64_t shifted = now + static_cast<std::int64_t>(minutes) * 60;
    struct tm tm {};
    (void)local_breakdown(shifted > 0 ? shifted : now, &tm);
    int v = (tm.tm_hour * 60 + tm.tm_min) % 1440;
    char* p = put_digits(buffer, v / 60, 2);
    p = put_digits(p, v % 60, 2);
    *p = '\0';
    return buffer;
}

int GM_TIME_window_check_lower(const char* from, const char* until, const char* job_odate, const char* curr_odate,
                               const char* default_time) {
    char curr[8] = {};
    GM_TIME_fmt_now(GM_TIME_FMT_HHMM, curr);
    const char* dtime = default_time != nullptr ? default_time : "";
    // The default's first character is skipped and only what follows is used as the time, so a
    // default of "x0700" supplies "0700".
    const char* dvalue = dtime[0] != '\0' ? dtime + 1 : dtime;
    const char* f = from != nullptr ? from : "";
    const char* u = until != nullptr ? until : "";
    OS_DIAG_TRACE(3, "GM_TIME_window_check_lower: curr:%s, from:%s, until:%s, dtime:%s", curr, f, u, dtime);
    // With neither bound given there is no restriction, and the default time is not consulted.
    if (trimmed_length(f) == 0 && trimmed_length(u) == 0) {
        OS_DIAG_TRACE(3, "OK:until='%s' and from='%s'", u, f);
        return 1;
    }
    if (trimmed_length(f) == 0) {
        OS_DIAG_TRACE(3, "Set from to %s (old=%s)", dvalue, f);
        f = dvalue;
    }
    if (trimmed_length(u) == 0) {
        OS_DIAG_TRACE(3, "Set Until to %s (old=%s)", dvalue, u);
        u = dvalue;
    }
    // A leading '>' lets the window run past the job's own date: once job_odate is before
    // curr_odate the answer is 1 at once, without looking at from. Until then the default time
    // serves as the upper bound.
    if (u[0] == '>') {
        OS_DIAG_TRACE(3, "Set Until to %s (old=%s)", dvalue, u);
        u = dvalue;
        int job = job_odate != nullptr ? std::atoi(job_odate) : 0;
        int cur = curr_odate != nullptr ? std::atoi(curr_odate) : 0;
        if (job < cur) {
            OS_DIAG_TRACE(3, "Until=%s, Job's Odate:%s LT  Curr Odate:%s. Job ", u, job_odate ? job_odate : "",
                          curr_odate ? curr_odate : "");
            return 1;
        }
    }
    int lo = std::atoi(f);
    int hi = std::atoi(u);
    int now = std::atoi(curr);
    // Times compare as plain numbers ("0830" is 830), with from included and until excluded.
    // Otherwise the window spans midnight: from 2200 until 0600, 2300 passes and 1200 does not.
    // Equal bounds leave no time outside, so the answer is 1 all day.
    if (hi > lo) return lo <= now && now < hi ? 1 : 2;
    return hi <= now && now < lo ? 2 : 1;
}

int GM_TIME_cmp_now_hhmm(const char* text) {
    char buf[8] = {};
    if (text != nullptr) std::strncpy(buf, text, 7);
    // The first character is blanked so that atoi does not take a leading '-' as a sign: "-0830"
    // gives 830. The time is therefore expected from the second character on.
    if (buf[0] != '\0') buf[0] = ' ';
    int value = std::atoi(buf);
    char curr[8] = {};
    GM_TIME_fmt_now(GM_TIME_FMT_HHMM, curr);
    int now = std::atoi(curr);
    // The meaning of 0 depends on the text. With a '-' in it, 1 says the time has been reached and
    // 0 that it has not; without one, -1 says it has not been reached and 0 that it has.
    if (text != nullptr && std::strchr(text, '-') != nullptr) return now >= value ? 1 : 0;
    return now < value ? -1 : 0;
}

void GM_TIME_get_stamp(GM_TIME_stamp* stamp) {
    if (stamp == nullptr) return;
    OS_TIME_get_time_ms(&stamp->seconds, &stamp->milliseconds);
}

int GM_TIME_elapsed_ms(const GM_TIME_stamp* start) {
    if (start == nullptr) return 0;
    std::int64_t s = 0;
    std::uint16_t ms = 0;
    OS_TIME_get_time_ms(&s, &ms);
    // The millisecond part may be negative and is made up by the seconds: from 5 s 900 ms to 7 s
    // 100 ms is 2000 + 100 - 900 = 1200. The int result covers a little under 25 days, and is
    // negative if the clock now reads earlier than the start.
    std::int64_t d = (s - start->seconds) * 1000 + ms - start->milliseconds;
    return static_cast<int>(static_cast<std::int32_t>(d));
}

// ---- Operating-system time helpers

int OS_TIME_sleep(int seconds) {
    // Widened before multiplying, so a large number of seconds does not overflow an int.
    plat::clock_sleep_ms(static_cast<std::int64_t>(seconds) * 1000);
    return 1;
}

int OS_TIME_sleep_ms(std::int64_t milliseconds) {
    plat::clock_sleep_ms(milliseconds);
    return 1;
}

void OS_TIME_get_time_ms(std::int64_t* seconds, std::uint16_t* milliseconds) {
    plat::TimeMs now = plat::clock_now();
    std::int64_t s = now.sec;
    // Only the seconds pass the hook; the milliseconds stay those of the same clock reading.
    OS_TIME_clock_hook(&s);
    if (seconds != nullptr) *seconds = s;
    if (milliseconds != nullptr) *milliseconds = now.ms;
}

// Leaves the time as it is. A body that changes it would affect now_seconds and
// OS_TIME_get_time_ms, and with them the formatters of the current time, but not GM_TIME_time.
void OS_TIME_clock_hook(std::int64_t*) {}

// A file time here is already seconds since the epoch: its local time value is the same
// number, provided the C library can break it down.
std::int64_t OS_TIME_filetime_to_time(const OS_TIME_filetime* file_time, std::uint16_t* milliseconds) {
    struct tm tm {};
    // The breakdown serves only as a test of whether the time can be expressed; its fields are not
    // used.
    if (file_time == nullptr || !local_breakdown(file_time->seconds, &tm)) {
        if (milliseconds != nullptr) *milliseconds = 0;
        return -1;
    }
    if (milliseconds != nullptr) *milliseconds = static_cast<std::uint16_t>(file_time->milliseconds % 1000);
    return file_time->seconds;
}

std::int64_t OS_TIME_systemtime_to_time(const OS_TIME_systemtime* st) {
    if (st == nullptr) return -1;
    return local_time_of(st->year, st->month, st->day, st->hour, st->minute, st->second);   // the weekday is not read
}

// Shares the thread's result area with GM_TIME_localtime, so a call to either overwrites the
// other's result.
struct tm* OS_TIME_localtime(const std::int64_t* time) { return GM_TIME_localtime(time); }
std::int64_t OS_TIME_mktime(struct tm* broken_down) { return GM_TIME_mktime(broken_down); }
std::int64_t OS_TIME_time(std::int64_t* time) { return GM_TIME_time(time); }

int OS_TIME_stat(const char* path, OS_TIME_stat_record* record) {
    if (path == nullptr || record == nullptr) return -1;
    plat::FileInfo info = plat::stat(path);
    // The record is filled only for an existing path; on -1 it keeps its previous content.
    if (!info.exists) return -1;
    record->mode = info.mode;
    record->size = static_cast<std::int32_t>(info.size);
    record->atime = info.atime;
    record->mtime = info.mtime;
    record->ctime = info.ctime;
    return 0;
}

std::int64_t GM_TIME_local_time_of(int year, int month, int day, int hour, int minute, int second) {
    return local_time_of(year, month, day, hour, minute, second);
}
