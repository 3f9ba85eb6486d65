/*
 * Pins what the GM_TIME and OS_TIME functions return and write, using literal expectations and,
 * for the text formats, strftime as a second source. Each test fixes the zone through ScopedTZ
 * before converting, because local results depend on it. Tests that need a current time install a
 * ScopedFakeClock, which the readings follow and the sleep functions advance. A clock reading also
 * leaves a cached daylight flag behind, so the season tests take one first and then demand
 * conversions that ignore it.
 */
#include "runtime/core/gm_time.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "tests/support/agent_dir.h"
#include "tests/support/fake_clock.h"
#include "tests/support/scoped_tz.h"

namespace {

using testsupport::ScopedTZ;

// Midnight is 1709596800 (19787 * 86400), and the other 34207 s are 9 * 3600 + 30 * 60 + 7. Month,
// day, hour and second are single digits, so a missing leading zero shows in the text.
constexpr std::int64_t kMar5_093007_UTC = 1709631007;   // 2024-03-05 09:30:07 UTC
constexpr std::int64_t kJul1_1200_UTC = 1719835200;     // 2024-07-01 12:00:00 UTC
constexpr std::int64_t kJan15_1200_UTC = 1705320000;    // 2024-01-15 12:00:00 UTC

struct TimeFormatCase {
    int format;
    const char* text;
};

TEST(GmTimeFormat, CatalogueInUtc) {
    ScopedTZ tz("UTC");
    const TimeFormatCase cases[] = {
        {0, "0930"},          {1, "09:30"},          {2, "05-Mar-2024"},       {3, "20240305"},
        {4, "20240305093007"}, {5, "2024-03-05 09:30:07"}, {6, "0305"},        {7, "05032024"},
        {8, "093007"},        {9, "09:30:07"},       {10, "09:30:07:04"},      {11, "09:30:07:045"},
        {12, "0305 09:30:07:045"}, {13, "093007045"}, {14, "20240305093007045"},
    };
    for (const TimeFormatCase& c : cases) {
        SCOPED_TRACE(c.format);
        char buf[64];
        // The fill makes an overrun visible. Format 0 writes "0930" and its terminator to
        // buf[0..4], so buf[5] must still be 'x'.
        std::memset(buf, 'x', sizeof buf);
        // 45 ms becomes "045" where three digits are wanted but "04" in format 10, whose
        // hundredths are cut, not rounded.
        int n = GM_TIME_fmt_local_ms(c.format, kMar5_093007_UTC, 45, buf);
        EXPECT_EQ(std::string(buf), c.text);
        EXPECT_EQ(n, static_cast<int>(std::strlen(c.text)));
        EXPECT_EQ(n, GM_TIME_format_length(c.format));
        EXPECT_EQ(buf[n + 1], 'x') << "wrote past length + 1";
        // The functions without a milliseconds argument accept formats 0 to 9 only. In UTC the
        // local and the GMT variant must agree, so one table serves both.
        if (c.format <= 9) {
            std::memset(buf, 'x', sizeof buf);
            EXPECT_EQ(GM_TIME_fmt_local(c.format, kMar5_093007_UTC, buf), n);
            EXPECT_EQ(std::string(buf), c.text);
            EXPECT_EQ(GM_TIME_fmt_gmt(c.format, kMar5_093007_UTC, buf), n);
            EXPECT_EQ(std::string(buf), c.text);
        }
    }
}

TEST(GmTimeFormat, LocalAndGmtDifferInBerlin) {
    ScopedTZ tz("Europe/Berlin");
    char buf[32];
    EXPECT_EQ(GM_TIME_fmt_local_ms(12, kMar5_093007_UTC, 45, buf), 17);
    EXPECT_STREQ(buf, "0305 10:30:07:045");
    EXPECT_EQ(GM_TIME_fmt_gmt(4, kMar5_093007_UTC, buf), 14);
    EXPECT_STREQ(buf, "20240305093007");
    EXPECT_EQ(GM_TIME_fmt_local(4, kJul1_1200_UTC, buf), 14);   // summer: +2 hours
    EXPECT_STREQ(buf, "20240701140000");
    EXPECT_EQ(GM_TIME_fmt_epoch(4, buf), 14);
    EXPECT_STREQ(buf, "19700101010000");
}

// Every format writes what strftime makes of its pattern (and printf of the fraction), cut to the
// format's length, in both seasons of a zone and in years of fewer or more than four digits.
TEST(GmTimeFormat, EveryFormatIsStrftimesTextCutToItsLength) {
    const char* const kPatterns[15] = {"%H%M", "%H:%M", "%d-%b-%Y", "%Y%m%d", "%Y%m%d%H%M%S", "%Y-%m-%d %H:%M:%S",
                                       "%m%d", "%d%m%Y", "%H%M%S", "%H:%M:%S", "%H:%M:%S", "%H:%M:%S",
                                       "%m%d %H:%M:%S", "%H%M%S", "%Y%m%d%H%M%S"};
    const char* const kFractions[15] = {"", "", "", "", "", "", "", "", "", "", ":%02d", ":%03d", ":%03d", "%03d", "%03d"};
    // For formats 0 to 9 this place equals the full length, so printing the empty fraction there
    // puts a terminator at the cut. For the others the fraction overwrites what a longer year
    // pushed past it: in format 14 the year 10000 makes 15 characters, and the fraction starts at
    // index 14, over the last one.
    const std::size_t kBase[15] = {4, 5, 11, 8, 14, 19, 4, 8, 6, 8, 8, 8, 13, 6, 14};   // the fraction's place
    // The times lie on both sides of the points where the year gains a digit. A zone can move one
    // across: 253402300799 is the last second of 9999 in UTC but 00:59:59 on 1 January 10000 in
    // Berlin.
    const std::int64_t kTimes[] = {kMar5_093007_UTC, kJul1_1200_UTC,  kJan15_1200_UTC, 0,
                                   -30610224000,     -30610224001,    253402300799,    253402300800,
                                   -62135596800,     951782400 + 59};   // 1000, 999, 9999, 10000, year 1, leap day
    for (const char* zone : {"UTC", "Europe/Berlin", "America/St_Johns"}) {
        ScopedTZ tz(zone);
        for (std::int64_t t : kTimes) {
            // 1234 is too large for a fraction and has to come out as 234, or as 23 in the
            // hundredths of format 10.
            for (std::uint16_t ms : {std::uint16_t{0}, std::uint16_t{7}, std::uint16_t{999}, std::uint16_t{1234}}) {
                for (int format = 0; format < 15; ++format) {
                    SCOPED_TRACE(std::string(zone) + " " + std::to_string(t) + " " + std::to_string(ms) + " " +
                                 std::to_string(format));
                    const time_t tt = static_cast<time_t>(t);
                    struct tm local {};
                    struct tm gmt {};
                    ASSERT_NE(::localtime_r(&tt, &local), nullptr);
                    ASSERT_NE(::gmtime_r(&tt, &gmt), nullptr);
                    const int length = GM_TIME_format_length(format);
                    auto reference = [&](const struct tm& tm) {
                        // Zeroed because strftime may write fewer characters than kBase expects,
                        // for instance when the year 999 is not padded. The zero left in front of
                        // the fraction then ends the reference string.
                        char text[128] = {};
                        (void)std::strftime(text, 99, kPatterns[format], &tm);
                        const std::size_t base = kBase[format];
                        const int fraction = format == 10 ? ms % 1000 / 10 : ms % 1000;
                        std::snprintf(text + base, sizeof text - base, kFractions[format], fraction);
                        return std::string(text).substr(0, static_cast<std::size_t>(length));
                    };
                    char buf[64];
                    ASSERT_EQ(GM_TIME_fmt_local_ms(format, t, ms, buf), length);
                    EXPECT_EQ(std::string(buf), reference(local));
                    if (format <= 9) {
                        ASSERT_EQ(GM_TIME_fmt_local(format, t, buf), length);
                        EXPECT_EQ(std::string(buf), reference(local));
                        ASSERT_EQ(GM_TIME_fmt_gmt(format, t, buf), length);
                        EXPECT_EQ(std::string(buf), reference(gmt));
                    }
                }
            }
        }
    }
}

TEST(GmTimeFormat, NumbersOutsideTheCatalogueWriteOnlyAnEmptyText) {
    ScopedTZ tz("UTC");
    char buf[8];
    // For an unknown number the formatters return 0 and store a terminator at buf[0], while
    // GM_TIME_format_length returns -1. The 'x' in buf[1] shows that the write stopped there.
    std::memset(buf, 'x', sizeof buf);
    EXPECT_EQ(GM_TIME_fmt_local(10, kMar5_093007_UTC, buf), 0);   // fractions only with milliseconds
    EXPECT_EQ(buf[0], '\0');
    EXPECT_EQ(buf[1], 'x');
    EXPECT_EQ(GM_TIME_fmt_gmt(-1, kMar5_093007_UTC, buf), 0);
    EXPECT_EQ(GM_TIME_fmt_local_ms(15, kMar5_093007_UTC, 1, buf), 0);
    EXPECT_EQ(buf[1], 'x');
    EXPECT_EQ(GM_TIME_format_length(15), -1);
    // Milliseconds beyond 999 never widen the text.
    char ms[32];
    EXPECT_EQ(GM_TIME_fmt_local_ms(13, kMar5_093007_UTC, 65535, ms), 9);
    EXPECT_STREQ(ms, "093007535");
}

TEST(GmTimeClock, FakeClockDrivesEveryReadingAndSleep) {
    ScopedTZ tz("UTC");
    testsupport::ScopedFakeClock clock(kMar5_093007_UTC, 45);
    char buf[32];
    EXPECT_EQ(GM_TIME_fmt_now_ms(12, buf), 17);
    EXPECT_STREQ(buf, "0305 09:30:07:045");
    EXPECT_EQ(GM_TIME_fmt_now(4, buf), 14);
    EXPECT_STREQ(buf, "20240305093007");
    EXPECT_EQ(GM_TIME_fmt_now_gmt(9, buf), 8);
    EXPECT_STREQ(buf, "09:30:07");
    std::int64_t t = 0;
    // The return value is the daylight flag, 0 in UTC, and the seconds come through the pointer.
    // GM_TIME_time returns the seconds themselves.
    EXPECT_EQ(GM_TIME_now(&t), 0);
    EXPECT_EQ(t, kMar5_093007_UTC);
    EXPECT_EQ(GM_TIME_time(nullptr), kMar5_093007_UTC);

    GM_TIME_stamp start{};
    GM_TIME_get_stamp(&start);
    EXPECT_EQ(start.seconds, kMar5_093007_UTC);
    EXPECT_EQ(start.milliseconds, 45);
    // Both sleeps advance the fake clock, 2000 + 30 ms in total. Starting at 45 ms it ends two
    // seconds later at 75 ms, with no carry.
    EXPECT_EQ(OS_TIME_sleep(2), 1);
    EXPECT_EQ(OS_TIME_sleep_ms(30), 1);
    EXPECT_EQ(clock->slept_ms(), 2030);
    EXPECT_EQ(GM_TIME_elapsed_ms(&start), 2030);
    std::int64_t s = 0;
    std::uint16_t ms = 0;
    OS_TIME_get_time_ms(&s, &ms);
    EXPECT_EQ(s, kMar5_093007_UTC + 2);
    EXPECT_EQ(ms, 75);
}

TEST(GmTimeClock, CachedFlagFollowsTheLastReading) {
    ScopedTZ tz("Europe/Berlin");
    testsupport::ScopedFakeClock clock(kJul1_1200_UTC);
    EXPECT_EQ(GM_TIME_now(nullptr), 1);
    EXPECT_EQ(GM_TIME_cached_dst(), 1);
    // A GMT reading overwrites the flag with 0 although it is still summer in Berlin: the flag
    // describes the last reading, not the season.
    EXPECT_EQ(GM_TIME_now_gmt(nullptr), 0);
    EXPECT_EQ(GM_TIME_cached_dst(), 0);
    clock->set(kJan15_1200_UTC);
    EXPECT_EQ(GM_TIME_now(nullptr), 0);
}

// Conversions of local stamps must not depend on the season of the last clock reading.
TEST(GmTimeDst, StampsOfBothSeasonsConvertExactlyInBerlin) {
    ScopedTZ tz("Europe/Berlin");
    for (std::int64_t reading : {kJan15_1200_UTC, kJul1_1200_UTC}) {
        testsupport::ScopedFakeClock clock(reading);
        GM_TIME_now(nullptr);   // caches the flag of that season
        // The last two stamps are 03:00 on the spring day, the first time after the skipped hour,
        // and 04:00 on the autumn day, past the hour that occurs twice.
        for (const char* stamp : {"20240115130000", "20240701140000", "20240331030000", "20241027040000"}) {
            SCOPED_TRACE(stamp);
            char out[16];
            EXPECT_STREQ(GM_TIME_add_seconds(stamp, out, 0), stamp);
        }
        EXPECT_EQ(GM_TIME_timestamp_to_time("20240701140000", nullptr), kJul1_1200_UTC);
        EXPECT_EQ(GM_TIME_timestamp_to_time("20240115130000", nullptr), kJan15_1200_UTC);
        EXPECT_EQ(GM_TIME_scan_timestamp64("20240701140000"), kJul1_1200_UTC);
        EXPECT_EQ(GM_TIME_scan_timestamp("20240115130000"), static_cast<int>(kJan15_1200_UTC));
    }
    // Across the spring change (2024-03-31 02:00 -> 03:00): one hour of clock time is 3600 s less.
    char out[16];
    // The clock jumps from 02:00 to 03:00, so one real hour after 01:30 is 03:30. That day has 23
    // hours, which is why 86400 s after its midnight is already 01:00 on 1 April.
    EXPECT_STREQ(GM_TIME_add_seconds("20240331013000", out, 3600), "20240331033000");
    EXPECT_STREQ(GM_TIME_add_seconds("20240331000000", out, 86400), "20240401010000");
    // 10:00 summer time on the day of the change is 9 hours after midnight (winter time).
    EXPECT_EQ(GM_TIME_seconds_since_midnight(GM_TIME_timestamp_to_time("20240331100000", nullptr)), 9 * 3600);
    EXPECT_EQ(GM_TIME_seconds_since_midnight(GM_TIME_timestamp_to_time("20240701100000", nullptr)), 10 * 3600);
    char d[9], c[7];
    GM_TIME_local_to_gmt("20240701", "120000", d, c);
    EXPECT_STREQ(d, "20240701");
    EXPECT_STREQ(c, "100000");
    GM_TIME_local_to_gmt("20240101", "003000", d, c);
    EXPECT_STREQ(d, "20231231");
    EXPECT_STREQ(c, "233000");
}

struct CalcCase {
    const char* date;
    int days;
    const char* result;
};

TEST(GmTimeDst, DateArithmeticAcrossTheChangesKeepsWholeDays) {
    for (const char* zone : {"Europe/Berlin", "Europe/London", "UTC", "America/New_York"}) {
        SCOPED_TRACE(zone);
        ScopedTZ tz(zone);
        for (std::int64_t reading : {kJan15_1200_UTC, kJul1_1200_UTC}) {
            testsupport::ScopedFakeClock clock(reading);
            GM_TIME_now(nullptr);
            // In Berlin and London 31 March 2024 has 23 hours and 27 October has 25. Adding 86400
            // s to local midnight is therefore not enough: from 27 October it reaches only 23:00
            // of the same day. Each row is also read backwards, since the difference between
            // result and date must be the number of days.
            const CalcCase cases[] = {
                {"20240330", 1, "20240331"},  {"20240330", 2, "20240401"},  {"20240401", -2, "20240330"},
                {"20241026", 1, "20241027"},  {"20241027", 1, "20241028"},  {"20241028", -1, "20241027"},
                {"20240101", 200, "20240719"}, {"20240719", -200, "20240101"},
            };
            for (const CalcCase& c : cases) {
                char date[16];
                std::strcpy(date, c.date);
                GM_TIME_fmt_calcdate(date, c.days);
                EXPECT_STREQ(date, c.result) << c.date << " " << c.days;
                EXPECT_EQ(GM_TIME_days_diff(c.result, c.date), c.days) << c.date;
            }
            EXPECT_EQ(GM_TIME_day_of_year("20240101"), 1);
            EXPECT_EQ(GM_TIME_day_of_year("20240701"), 183);
            EXPECT_EQ(GM_TIME_day_of_year("20241231"), 366);
            EXPECT_EQ(GM_TIME_days_diff("20241231", "20240101"), 365);
        }
    }
}

TEST(GmTimeDates, DayNumberKeepsItsValueAndGoesPast2038) {
    ScopedTZ utc("UTC");
    // The numbering starts at 1, one above the whole days since the epoch, so day 19787 after it
    // gets 19788 in UTC.
    EXPECT_EQ(GM_TIME_day_number("19700101"), 1);
    EXPECT_EQ(GM_TIME_day_number("20240305"), 19787 + 1);
    // 2222121600 is beyond the signed 32-bit limit of 2147483647. The quotient is 25719, which
    // makes the day number 25720.
    EXPECT_EQ(GM_TIME_day_number("20400601"), static_cast<int>(2222121600 / 86400 + 1));
    EXPECT_EQ(GM_TIME_days_diff("20400101", "20371231"), 731);
    EXPECT_EQ(GM_TIME_day_of_year("20400301"), 61);
    EXPECT_EQ(GM_TIME_scan_timestamp64("20400601000000"), 2222121600);
    char buf[64];
    GM_TIME_diff_str("20400601000000", "20400530225859", buf);
    EXPECT_STREQ(buf, "1 days 1 hours 1 minutes 1 seconds");
    EXPECT_EQ(GM_TIME_seconds_since_midnight(2222121600 + 3661), 3661);
    // East of UTC the number is counted from the standard-time midnight (one less).
    ScopedTZ berlin("Europe/Berlin");
    // Midnight of 5 March in Berlin is 23:00 UTC on the 4th, hence one less. By 1 July the number
    // has risen by the 118 days between the dates, so summer time does not shift it.
    EXPECT_EQ(GM_TIME_day_number("20240305"), 19787);
    EXPECT_EQ(GM_TIME_day_number("20240701"), 19787 + 118);
    // In Berlin these two midnights are 82800 and -3600 s. Divided by 86400 and truncated toward
    // zero, both would give day 0, so the expected 1 rules out that shortcut.
    EXPECT_EQ(GM_TIME_days_diff("19700102", "19700101"), 1);
    EXPECT_EQ(GM_TIME_days_diff("19691231", "19700101"), -1);
}

TEST(GmTimeDates, CalcdateEdges) {
    ScopedTZ tz("UTC");
    // Seven digits are no full date and stay untouched, while text behind eight digits is dropped:
    // "20240305abc" becomes "20240306". The rows around 28 February rely on 2024 having a 29th.
    const CalcCase cases[] = {
        {"20240228", 2, "20240301"}, {"20240301", -1, "20240229"}, {"2024022", 5, "2024022"},
        {"20240228", 0, "20240228"}, {"20240305abc", 1, "20240306"}, {"20231231", 1, "20240101"},
    };
    for (const CalcCase& c : cases) {
        char date[16];
        std::strcpy(date, c.date);
        GM_TIME_fmt_calcdate(date, c.days);
        EXPECT_STREQ(date, c.result) << c.date;
    }
    GM_TIME_fmt_calcdate(nullptr, 3);   // nothing happens
}

TEST(GmTimeDates, FieldsWeekdaysAndMonthNames) {
    ScopedTZ tz("Europe/Berlin");
    EXPECT_EQ(GM_TIME_year_of("20240305"), 2024);
    EXPECT_EQ(GM_TIME_month_of("20240305"), 3);
    EXPECT_EQ(GM_TIME_day_of("20240305"), 5);
    EXPECT_EQ(GM_TIME_day_of("202403"), 0);
    EXPECT_EQ(GM_TIME_month_of("2024x305"), 0);

    // Days count from 1 for Sunday to 7 for Saturday. A date that is not in the calendar gives rc
    // 2, day -1 and an empty name; the start values 99 and "zzz" below reveal an output left
    // unwritten.
    struct WeekdayCase {
        const char* date;
        int rc;
        int day;
        const char* name;
    } cases[] = {
        {"20240303", 1, 1, "SUN"}, {"20240304", 1, 2, "MON"}, {"20240309", 1, 7, "SAT"},
        {"20240331", 1, 1, "SUN"},   // day of the spring change
        {"20240230", 2, -1, ""},     {"20230229", 2, -1, ""},    {"20240229", 1, 5, "THU"},
    };
    for (const WeekdayCase& c : cases) {
        int day = 99;
        EXPECT_EQ(GM_TIME_weekday(c.date, &day), c.rc) << c.date;
        EXPECT_EQ(day, c.day) << c.date;
        char name[4] = "zzz";
        EXPECT_STREQ(GM_TIME_weekday_name(c.date, name), c.name) << c.date;
    }
    char m[4];
    EXPECT_STREQ(GM_TIME_month_name("20240305", m), "MAR");
    EXPECT_STREQ(GM_TIME_month_name("20241205", m), "DEC");
    // A month outside 1 to 12 gives three blanks, whereas the weekday name of a bad date is empty.
    EXPECT_STREQ(GM_TIME_month_name("20241305", m), "   ");
    EXPECT_STREQ(GM_TIME_month_name("20240005", m), "   ");
}

TEST(GmTimeDurations, ElapsedTextsAndComparisons) {
    ScopedTZ tz("UTC");
    testsupport::ScopedFakeClock clock(kMar5_093007_UTC);
    char buf[80];
    int n = GM_TIME_elapsed_str(kMar5_093007_UTC - 90061, buf);
    EXPECT_STREQ(buf, "1 days 1 hours 1 minutes 1 seconds");
    EXPECT_EQ(n, static_cast<int>(std::strlen(buf)));
    GM_TIME_elapsed_str(kMar5_093007_UTC + 59, buf);
    EXPECT_STREQ(buf, "0 days 0 hours 0 minutes 59 seconds");

    int s = 0;
    EXPECT_EQ(GM_TIME_elapsed(kMar5_093007_UTC - 100, &s), 100);
    EXPECT_EQ(s, 100);
    EXPECT_EQ(GM_TIME_abs_diff(10, 4, &s), 6);
    EXPECT_EQ(GM_TIME_abs_diff(4, 10, nullptr), 6);

    std::int64_t d = 0;
    // The result places the stamp against the clock: 0 when it is later, 1 when equal, 2 when
    // earlier. The difference is positive both ways, so it cannot tell the direction.
    EXPECT_EQ(GM_TIME_compare_now("20240305093008", &d), 0);
    EXPECT_EQ(d, 1);
    EXPECT_EQ(GM_TIME_compare_now("20240305093007", &d), 1);
    EXPECT_EQ(d, 0);
    EXPECT_EQ(GM_TIME_compare_now("20240304093007", &d), 2);
    EXPECT_EQ(d, 86400);

    int days = 0;
    EXPECT_EQ(GM_TIME_days_since_epoch(kMar5_093007_UTC, &days), 19787);
    EXPECT_EQ(days, 19787);
    EXPECT_EQ(GM_TIME_seconds_since_midnight(kMar5_093007_UTC), 9 * 3600 + 30 * 60 + 7);

    int sec = 0, min = 0, hour = 0, mday = 0, mon = 0, year = 0, wday = 0, yday = 0;
    // The month counts from 1, but weekday and day of the year count from 0: Tuesday is 2, and 5
    // March is 31 + 29 + 4 = 64. GM_TIME_weekday starts at 1 instead.
    GM_TIME_split(kMar5_093007_UTC, &sec, &min, &hour, &mday, &mon, &year, &wday, &yday);
    EXPECT_EQ(sec, 7);
    EXPECT_EQ(min, 30);
    EXPECT_EQ(hour, 9);
    EXPECT_EQ(mday, 5);
    EXPECT_EQ(mon, 3);
    EXPECT_EQ(year, 2024);
    EXPECT_EQ(wday, 2);
    EXPECT_EQ(yday, 64);
}

TEST(GmTimeClockTimes, HhmmTextsAndShifts) {
    ScopedTZ tz("UTC");
    EXPECT_EQ(GM_TIME_hhmm_to_seconds("0130"), 5400);
    EXPECT_EQ(GM_TIME_hhmm_to_seconds("2359"), 86340);
    EXPECT_EQ(GM_TIME_hhmmss_to_seconds("013005"), 5405);
    EXPECT_EQ(GM_TIME_hhmm_to_seconds("01"), 3600);   // a short text reads no further than its end

    testsupport::ScopedFakeClock clock(1709508600);   // 2024-03-03 23:30:00 UTC
    char buf[5];
    EXPECT_STREQ(GM_TIME_hhmm_after(buf, 0), "2330");
    EXPECT_STREQ(GM_TIME_hhmm_after(buf, 45), "0015");
    EXPECT_STREQ(GM_TIME_hhmm_after(buf, -90), "2200");

    // With '+' the result is -1 while the clock is before the given time and 0 from that minute
    // on; with '-' it is 1 from that minute on and 0 before. At 23:30 "+2331" gives -1 and "-2330"
    // gives 1. Without a sign it is 0.
    struct CmpCase {
        const char* text;
        int result;
    } cases[] = {
        {"+2200", 0}, {"+2330", 0}, {"+2331", -1}, {"-2330", 1}, {"-2200", 1}, {"-2345", 0}, {" 0100", 0},
    };
    for (const CmpCase& c : cases) EXPECT_EQ(GM_TIME_cmp_now_hhmm(c.text), c.result) << c.text;
}

TEST(GmTimeClockTimes, WindowCheckLower) {
    ScopedTZ tz("UTC");
    testsupport::ScopedFakeClock clock(0);
    // Result 1 means inside the window, 2 outside; from is included, until is not. A from later
    // than until runs over midnight, and equal or blank bounds count as inside at 12:00. The time
    // behind the first character of dtime stands in for an empty from. It also ends a ">" window
    // when both dates agree: with X0900, 08:30 is inside and 12:00 is not, but an earlier job date
    // leaves 12:00 inside.
    struct WindowCase {
        std::int64_t now;   // seconds of the day
        const char* from;
        const char* until;
        const char* job_odate;
        const char* curr_odate;
        const char* dtime;
        int result;
    } cases[] = {
        {23 * 3600 + 30 * 60, "2200", "0600", "20240305", "20240305", "", 1},
        {5 * 3600, "2200", "0600", "20240305", "20240305", "", 1},
        {12 * 3600, "2200", "0600", "20240305", "20240305", "", 2},
        {6 * 3600, "2200", "0600", "20240305", "20240305", "", 2},
        {12 * 3600, "  ", "", "20240305", "20240305", "", 1},
        {12 * 3600, "0800", "1200", "20240305", "20240305", "", 2},
        {8 * 3600, "0800", "1200", "20240305", "20240305", "", 1},
        {12 * 3600, "1000", "1000", "20240305", "20240305", "", 1},
        {12 * 3600, "0800", ">", "20240304", "20240305", "X0900", 1},
        {12 * 3600, "0800", ">", "20240305", "20240305", "X0900", 2},
        {8 * 3600 + 30 * 60, "0800", ">", "20240305", "20240305", "X0900", 1},
        {7 * 3600, "", "1200", "20240305", "20240305", "X0730", 2},
        {8 * 3600, "", "1200", "20240305", "20240305", "X0730", 1},
    };
    for (const WindowCase& c : cases) {
        clock->set(1709596800 + c.now);   // 2024-03-05 00:00 UTC
        EXPECT_EQ(GM_TIME_window_check_lower(c.from, c.until, c.job_odate, c.curr_odate, c.dtime), c.result)
            << c.now << " [" << c.from << "," << c.until << ")";
    }
}

TEST(OsTime, FileTimesSystemTimesAndStat) {
    ScopedTZ tz("Europe/Berlin");
    OS_TIME_filetime ft{kJul1_1200_UTC, 42};
    std::uint16_t ms = 7;
    EXPECT_EQ(OS_TIME_filetime_to_time(&ft, &ms), kJul1_1200_UTC);
    EXPECT_EQ(ms, 42);
    // A value out of range yields -1 and resets the milliseconds, so the 42 from the previous call
    // cannot pass for a result.
    OS_TIME_filetime bad{INT64_MAX, 5};
    EXPECT_EQ(OS_TIME_filetime_to_time(&bad, &ms), -1);
    EXPECT_EQ(ms, 0);

    // The third value is the day of the week and the fourth the day of the month, as in the
    // Windows SYSTEMTIME. The fields are local time: 14:00 in July and 13:00 in January are both
    // noon UTC.
    OS_TIME_systemtime st{2024, 7, 1, 1, 14, 0, 0, 0};
    EXPECT_EQ(OS_TIME_systemtime_to_time(&st), kJul1_1200_UTC);
    OS_TIME_systemtime winter{2024, 1, 1, 15, 13, 0, 0, 0};
    EXPECT_EQ(OS_TIME_systemtime_to_time(&winter), kJan15_1200_UTC);

    std::int64_t t = 1234;
    OS_TIME_clock_hook(&t);
    EXPECT_EQ(t, 1234);

    testsupport::AgentDir dir;
    dir.write("TEMP/x.sts", "hello");
    OS_TIME_stat_record rec{};
    // The file was written as TEMP/x.sts, so on a case-sensitive file system both the backslash
    // and the letter case have to be resolved.
    EXPECT_EQ(OS_TIME_stat("temp\\X.STS", &rec), 0);
    EXPECT_EQ(rec.size, 5);
    EXPECT_GT(rec.mtime, 1600000000);
    EXPECT_EQ(OS_TIME_stat("TEMP\\missing.sts", &rec), -1);
}

}  // namespace
