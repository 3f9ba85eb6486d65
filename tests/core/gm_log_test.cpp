// The daily log: its line, the link text, switching off, the lock retries, its measurement
// every 100 lines; and the checked formatter of message texts.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <stdlib.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <limits>
#include <cstdio>
#include <filesystem>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "runtime/core/gm_log.h"
#include "runtime/core/gm_param.h"
#include "runtime/core/os_diag.h"
#include "runtime/os/os_proc.h"
#include "runtime/platform/plat_fs.h"
#include "tests/support/fake_clock.h"
#include "tests/support/trace_tap.h"

namespace {

constexpr std::int64_t kMarch5 = 1709631007;   // 2024-03-05 09:30:07 UTC

// Each test starts with its own tables, a clock that moves only when told to or slept on, UTC, and
// fixed process and thread names, so whole lines can be compared. The process name goes into the
// log's file name, the thread name into the line. The constructor's body runs after tap_ and
// clock_ are built, which table() needs.
class DailyLogTest : public ::testing::Test {
protected:
    DailyLogTest() : clock_(kMarch5) {
        ::setenv("TZ", "UTC", 1);
        ::tzset();
        GM_PARAM_clear();
        OS_PROC_set_name("qrnag");
        OS_PROC_set_prod_dir(".");
        OS_PROC_set_thread_name("WORKER");
        table("MSGTBL", "0044 Critical error in thread %s: %s\n0020 Service stopped\nABCD Letters %d\n"
                        "0000 Zero code\n0100 Line %d\n");
        table("MSGTBLNK", "0020 doc/service-stop\n");
    }
    ~DailyLogTest() override { GM_PARAM_clear(); }
    // A table file; the cache is dropped so that the next read sees it.
    void table(const std::string& name, const std::string& content) {
        // The whole file is replaced, so a test that calls this for MSGTBL loses the codes set up
        // by the constructor.
        tap_.dir().write("DATA/" + name + ".dat", content);
        GM_PARAM_clear();
    }
    std::string daily(const char* date = "20240305") const {
        return tap_.dir().read(std::string("DAILYLOG/daily_qrnag_") + date + ".log");
    }
    testsupport::TraceTap tap_{2};
    testsupport::ScopedFakeClock clock_;
};

// A numeric code other than 0000 is printed without its leading zeros, right-aligned in three
// places, so 0044 shows as " 44". The thread name is padded to 12 characters.
TEST_F(DailyLogTest, GoldenLineInTheFileOfTheDay) {
    EXPECT_EQ(GM_LOG_write_msg("0044", "17", "boom"), 1);
    EXPECT_EQ(daily(), "0305 093007  44             WORKER       Critical error in thread 17: boom\n");
    EXPECT_TRUE(tap_.contains("GM_LOG_write_msg"));
}

// The stamp of each line is that of its own moment: the next second, a new time zone in force,
// and midnight, which also opens the next day's file.
TEST_F(DailyLogTest, EachLineCarriesItsOwnSecondZoneAndDay) {
    GM_LOG_write_msg("0020");
    clock_->advance_ms(1000);
    GM_LOG_write_msg("0020");
    ::setenv("TZ", "EST5", 1);
    ::tzset();
    // The clock still stands at 09:30:08 UTC; EST5 is five hours behind, so the line reads 043008
    // and stays in the file of 5 March.
    GM_LOG_write_msg("0020");
    ::setenv("TZ", "UTC", 1);
    ::tzset();
    // 09:30:07 plus 14:29:53 is midnight. UTC has to be back in force by now: in EST5 it would
    // still be 19:00 on 5 March.
    clock_->set(kMarch5 + 14 * 3600 + 29 * 60 + 53);   // 2024-03-06 00:00:00
    GM_LOG_write_msg("0020");
    EXPECT_EQ(daily(), "0305 093007  20             WORKER       Service stopped\n"
                       "0305 093008  20             WORKER       Service stopped\n"
                       "0305 043008  20             WORKER       Service stopped\n");
    EXPECT_EQ(daily("20240306"), "0306 000000  20             WORKER       Service stopped\n");
}

TEST_F(DailyLogTest, LetterCodeAndZeroCodeArePrintedUnchanged) {
    EXPECT_EQ(GM_LOG_write_msg("ABCD", 5), 1);
    EXPECT_EQ(GM_LOG_write_msg("0000"), 1);
    EXPECT_EQ(daily(), "0305 093007 ABCD            WORKER       Letters 5\n"
                       "0305 093007 0000            WORKER       Zero code\n");
}

// The name is cut to its first 12 characters, the width of its column. With no thread name the
// process name fills the column.
TEST_F(DailyLogTest, LongThreadNameIsCutAndProcessNameStandsIn) {
    OS_PROC_set_thread_name("A_VERY_LONG_THREAD_NAME");
    GM_LOG_write_msg("0020");
    OS_PROC_set_thread_name("");
    GM_LOG_write_msg("0020");
    EXPECT_EQ(daily(), "0305 093007  20             A_VERY_LONG_ Service stopped\n"
                       "0305 093007  20             qrnag        Service stopped\n");
}

// The switch takes n as well as N. A line dropped this way gives 1, as a written one does, so the
// result does not show that nothing was written.
TEST_F(DailyLogTest, LoggingOffInLowerCase) {
    table("CONFIG", "AG_LOG_ON n\n");
    EXPECT_EQ(GM_LOG_write_msg("0020"), 1);
    EXPECT_FALSE(tap_.dir().exists("DAILYLOG/daily_qrnag_20240305.log"));
}

// With no DEFAULT entry in MSGTBL a missing code gives 2, and no log file is created for it.
TEST_F(DailyLogTest, UnknownCodeWritesNothingAndFails) {
    EXPECT_EQ(GM_LOG_write_msg("9999", "x"), 2);
    EXPECT_FALSE(tap_.dir().exists("DAILYLOG/daily_qrnag_20240305.log"));
}

TEST_F(DailyLogTest, DefaultKeyAnswersAnUnknownCode) {
    table("MSGTBL", "DEFAULT Unknown message %s\n");
    EXPECT_EQ(GM_LOG_write_msg("0777", "x"), 1);
    EXPECT_EQ(daily(), "0305 093007 777             WORKER       Unknown message x\n");
}

TEST_F(DailyLogTest, LinkIsAppendedAndTheSettingIsReadOncePerThread) {
    table("CONFIG", "AG_LOG_APPEND_LINK y\n");
    // Threads of their own, which have read nothing yet.
    std::thread([this] {
        // The name set by the constructor belongs to the test's own thread, so this one has to set
        // its own.
        OS_PROC_set_thread_name("WORKER");
        GM_LOG_write_msg("0020");
        GM_LOG_write_msg("0044", "1", "x");   // no link for this code
        EXPECT_EQ(daily(), "0305 093007  20             WORKER       Service stopped. More information at doc/service-stop\n"
                           "0305 093007  44             WORKER       Critical error in thread 1: x\n");
        // A change of the setting is not seen by this thread, but a new thread reads it.
        table("CONFIG", "AG_LOG_APPEND_LINK N\n");
        char text[200];
        // The limit leaves out the NUL, so an array of 200 takes a limit of 199.
        EXPECT_EQ(GM_LOG_get_msg_text("0020", text, 199), 1);
        EXPECT_STREQ(text, "Service stopped. More information at doc/service-stop");
    }).join();
    std::thread([] {
        char t[200];
        EXPECT_EQ(GM_LOG_get_msg_text("0020", t, 199), 1);
        EXPECT_STREQ(t, "Service stopped");
    }).join();
}

// The text of a code is kept across changes of other tables; a change of its link shows.
TEST_F(DailyLogTest, TheLinkTextsChangeShowsInTheNextLine) {
    table("CONFIG", "AG_LOG_APPEND_LINK Y\n");
    // A thread of its own reads the setting at its first line.
    std::thread([this] {
        OS_PROC_set_thread_name("WORKER");
        EXPECT_EQ(GM_LOG_write_msg("0020"), 1);
        GM_PARAM_set("OTHER", "0020", "x");
        EXPECT_EQ(GM_LOG_write_msg("0020"), 1);
        GM_PARAM_set("MSGTBLNK", "0020", "doc/halt");
        EXPECT_EQ(GM_LOG_write_msg("0020"), 1);
        EXPECT_EQ(daily(), "0305 093007  20             WORKER       Service stopped. More information at doc/service-stop\n"
                           "0305 093007  20             WORKER       Service stopped. More information at doc/service-stop\n"
                           "0305 093007  20             WORKER       Service stopped. More information at doc/halt\n");
    }).join();
}

// GM_LOG_get_msg_text reports the cut with 47, while GM_LOG_write_msg writes the cut text and
// gives 1.
TEST_F(DailyLogTest, MessageTextIsCutAt1024AndStillWritten) {
    const std::string longtext(1500, 'm');
    table("MSGTBL", "0100 " + longtext + "\n");
    // Larger than the whole 1,500 characters, so a missed cut would show as a wrong text and not
    // overrun the array.
    char text[2000];
    EXPECT_EQ(GM_LOG_get_msg_text("0100", text, 1024), 47);
    EXPECT_EQ(std::string(text), std::string(1024, 'm'));
    EXPECT_EQ(GM_LOG_write_msg("0100"), 1);
    EXPECT_EQ(daily(), "0305 093007 100             WORKER       " + std::string(1024, 'm') + "\n");
}

TEST_F(DailyLogTest, LockedFileGivesThreeAttemptsAndFails) {
    table("CONFIG", "SEND_FILE_LOCK_FAILED_XALERT N\n");
    tap_.dir().write("DAILYLOG/daily_qrnag_20240305.log", "");
    // Another open file description holds the lock.
    int fd = ::open((tap_.dir().path() + "/DAILYLOG/daily_qrnag_20240305.log").c_str(), O_RDWR);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(plat::file_lock(fd, plat::FileLock::TryLock), 0);
    EXPECT_EQ(GM_LOG_write_msg("0044", "1", "lost"), 2);
    ::close(fd);
    EXPECT_EQ(daily(), "");
    int retries = 0;
    for (const std::string& l : tap_.all()) {
        retries += l.find("GM_LOG_write_msg: File is locked or not found. Retries left") != std::string::npos;
    }
    EXPECT_EQ(retries, 3);
    EXPECT_TRUE(tap_.contains("GM_LOG_write_msg: Failed to write log message 'Critical error in thread 1: lost'"));
    EXPECT_TRUE(tap_.contains("GM_LOG_write_msg: Failed to open file DAILYLOG\\daily_qrnag_20240305.log due to locks"));
    EXPECT_GT(clock_->slept_ms(), 0);   // the file layer's waits ran on the fake clock
}

TEST_F(DailyLogTest, HundredthLineWritesOneMeasurement) {
    const std::string measure = "MEASURE/qrnag_" + std::to_string(::gettid()) + ".csv";
    // The period is the process's: lines written before this test count in it. It is closed
    // first, and its measurement put away.
    for (int i = 0; i < 100 && !tap_.dir().exists(measure); ++i) GM_LOG_write_msg("0100", i);
    // 100 lines pass the end of a period wherever the count stood before. The loop stops at the
    // line that closed it, so the count below starts from zero.
    ASSERT_TRUE(tap_.dir().exists(measure));
    std::filesystem::remove(tap_.dir().path() + "/" + measure);

    for (int i = 1; i <= 99; ++i) GM_LOG_write_msg("0100", i);
    EXPECT_FALSE(tap_.dir().exists(measure));
    GM_LOG_write_msg("0100", 100);
    std::string csv = tap_.dir().read(measure);
    ASSERT_NE(csv.find('\n'), std::string::npos);
    // Skips the heading line; position 0 means that the first row begins with this text. The clock
    // stands still, so the three date and time pairs are equal, and 100 is the number of lines
    // measured.
    EXPECT_EQ(csv.substr(csv.find('\n') + 1).find("20240305,093007,20240305,093007,20240305,093007,IO,AVERAGE,ms,100,"),
              0u)
        << csv;
    GM_LOG_write_msg("0100", 101);   // starts a new period
    EXPECT_EQ(tap_.dir().read(measure), csv);
}

TEST_F(DailyLogTest, ThreadsWritingAtOnceLoseNoLineAndCountEveryMeasurement) {
    constexpr int kThreads = 4;
    constexpr int kLines = 50;
    std::vector<std::thread> threads;
    std::atomic<int> failures{0};
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([t, &failures] {
            const std::string name = "W" + std::to_string(t);
            OS_PROC_set_thread_name(name.c_str());
            for (int i = 0; i < kLines; ++i) {
                if (GM_LOG_write_msg("0100", t * 1000 + i) != 1) ++failures;
            }
        });
    }
    for (std::thread& t : threads) t.join();
    EXPECT_EQ(failures.load(), 0);

    // Every line whole, each thread's lines in its own order. Threads that meet the file locked
    // wait on the fake clock, so the time of day moves on.
    std::vector<int> next(kThreads, 0);
    std::istringstream in(daily());
    std::string line;
    int count = 0;
    while (std::getline(in, line)) {
        ++count;
        int t = -1, n = -1;
        char name[16] = "";
        // %*6d skips the time without being counted, so a good line gives 2. %15s leaves room for
        // the NUL in name.
        ASSERT_EQ(std::sscanf(line.c_str(), "0305 %*6d 100             %15s Line %d", name, &n), 2) << line;
        t = n / 1000;
        ASSERT_TRUE(t >= 0 && t < kThreads) << line;
        EXPECT_EQ(std::string(name), "W" + std::to_string(t)) << line;
        // Each thread's positions have to come as 0, 1, 2 and so on; a lost, doubled or swapped
        // line breaks the count at that point.
        EXPECT_EQ(n % 1000, next[static_cast<std::size_t>(t)]++) << line;
    }
    EXPECT_EQ(count, kThreads * kLines);

    // 200 lines make two whole measurement periods, whichever threads close them.
    int measures = 0;
    for (const std::string& f : plat::list_dir(tap_.dir().path() + "/MEASURE")) {
        std::istringstream csv(tap_.dir().read("MEASURE/" + f));
        while (std::getline(csv, line)) measures += line.find(",IO,AVERAGE,ms,100,") != std::string::npos;
    }
    EXPECT_EQ(measures, 2);
}

// A thread keeps what it looked up for its lines only while its table cache is unchanged: every
// way the cache changes shows in the next line.
class DailyLogCacheTest;

// name becomes part of the test's name, so it must be unique and hold only letters, digits and
// underscores. change is a plain function pointer, so its lambdas cannot capture; what they need
// comes in as test.
struct CacheChange {
    const char* name;
    void (*change)(DailyLogCacheTest& test);
    const char* second;   // the second line, "" when none is written
};

// rewrite is public because the lambdas in the list of cases stand outside the class. Unlike
// table() it leaves the cache alone, so that each case itself decides how the change is picked up.
class DailyLogCacheTest : public DailyLogTest, public ::testing::WithParamInterface<CacheChange> {
public:
    // Rewrites a table file behind the cache's back.
    void rewrite(const std::string& name, const std::string& content) {
        tap_.dir().write("DATA/" + name + ".dat", content);
    }
};

TEST_P(DailyLogCacheTest, ChangedTableShowsInTheNextLine) {
    // The first line makes the thread look up and keep its entries; without it the second would
    // have nothing stale to show.
    EXPECT_EQ(GM_LOG_write_msg("0020"), 1);
    GetParam().change(*this);
    GM_LOG_write_msg("0020");
    EXPECT_EQ(daily(), std::string("0305 093007  20             WORKER       Service stopped\n") + GetParam().second);
}

INSTANTIATE_TEST_SUITE_P(
    Changes, DailyLogCacheTest,
    ::testing::Values(
        CacheChange{"TextSet", [](DailyLogCacheTest&) { GM_PARAM_set("MSGTBL", "0020", "Service halted"); },
                    "0305 093007  20             WORKER       Service halted\n"},
        CacheChange{"TextDeletedDefaultAnswers",
                    [](DailyLogCacheTest&) {
                        GM_PARAM_set("MSGTBL", "DEFAULT", "Unknown %s");
                        // With 0020 gone the lookup falls back to DEFAULT. The call passes no
                        // argument, so %s stays in the line as written.
                        GM_PARAM_delete("MSGTBL", "0020");
                    },
                    "0305 093007  20             WORKER       Unknown %s\n"},
        CacheChange{"LoggingSwitchedOff", [](DailyLogCacheTest&) { GM_PARAM_set("CONFIG", "AG_LOG_ON", "N"); }, ""},
        CacheChange{"TableReloaded",
                    [](DailyLogCacheTest& t) {
                        t.rewrite("MSGTBL", "0020 Service ended\n");
                        GM_PARAM_load("MSGTBL", GM_PARAM_LOAD_FORCE);
                    },
                    "0305 093007  20             WORKER       Service ended\n"},
        CacheChange{"CacheCleared",
                    [](DailyLogCacheTest& t) {
                        t.rewrite("MSGTBL", "0020 Service gone\n");
                        // Nothing is loaded here: the next lookup finds the cache empty and reads
                        // the file again.
                        GM_PARAM_clear();
                    },
                    "0305 093007  20             WORKER       Service gone\n"}),
    [](const ::testing::TestParamInfo<CacheChange>& info) { return std::string(info.param.name); });

TEST_F(DailyLogTest, CriticalTraceLineWritesCode0044) {
    OS_DIAG_set_hooks(nullptr);
    OS_DIAG_set_debug_level(0);
    OS_DIAG_trace("disk gone");
    const std::string log = daily();
    // rfind from 0 tests for a prefix. What identifies the thread after it is not fixed, so the
    // rest of the line is searched instead of compared.
    EXPECT_EQ(log.rfind("0305 093007  44             WORKER       Critical error in thread ", 0), 0u) << log;
    EXPECT_NE(log.find("disk gone"), std::string::npos);
}

// ---- The checked formatter

GM_LOG_arg I(long long v) { return GM_LOG_make_arg(v); }
// An unsigned cannot hold ~0ULL, so rows with that value call GM_LOG_make_arg themselves.
GM_LOG_arg U(unsigned v) { return GM_LOG_make_arg(v); }
GM_LOG_arg D(double v) { return GM_LOG_make_arg(v); }
GM_LOG_arg S(const char* v) { return GM_LOG_make_arg(v); }

struct FormatCase {
    const char* text;
    std::vector<GM_LOG_arg> args;
    const char* expected;
};

TEST(DailyLogFormat, CheckedConversionsTable) {
    const std::vector<FormatCase> cases = {
        {"plain", {}, "plain"},
        {"100%% sure", {}, "100% sure"},
        {"%s and %s", {S("one")}, "one and %s"},                 // fewer arguments
        {"%d", {I(1), I(2), I(3)}, "1"},                          // more arguments
        {"%s", {I(42)}, "42"},                                    // an integer for a text
        {"%d|%5.1f", {S("text"), S("x")}, "text|x"},              // texts for numbers
        {"%f", {I(7)}, "7"},
        {"%d", {D(2.5)}, "2.5"},
        {"[%5d][%-5d][%05d]", {I(42), I(42), I(42)}, "[   42][42   ][00042]"},
        {"[%8.3f][%-6s][%.2s]", {D(3.14159), S("ab"), S("abcdef")}, "[   3.142][ab    ][ab]"},
        {"%x %X %o %u %c", {U(255), I(255), I(8), U(7), I('A')}, "ff FF 10 7 A"},
        {"%ld %lld %lu", {I(-5), I(6), U(7)}, "-5 6 7"},
        {"count%n here", {I(1)}, "count%n here"},                 // %n is never a write
        {"%*d", {I(5), I(6)}, "%*d"},
        {"%y and %d", {I(1)}, "%y and 1"},
        {"ends with %", {}, "ends with %"},
        {"%s", {S(nullptr)}, "(null)"},
        {"%d %i %u", {I(-42), I(0), I(-1)}, "-42 0 18446744073709551615"},
        {"%d|%u", {I(std::numeric_limits<long long>::min()), GM_LOG_make_arg(~0ULL)},
         "-9223372036854775808|18446744073709551615"},
        {"%i", {GM_LOG_make_arg(~0ULL)}, "-1"},
    };
    for (const FormatCase& c : cases) {
        char out[256];
        GM_LOG_format(out, sizeof out, c.text, c.args.data(), static_cast<int>(c.args.size()));
        EXPECT_STREQ(out, c.expected) << c.text;
    }
}

TEST(DailyLogFormat, WideFieldsAreCutAtTheMessageLimit) {
    // Larger than GM_LOG_MESSAGE_MAX, so it is the message limit that cuts, not the buffer.
    std::vector<char> out(8192);
    const GM_LOG_arg a = I(1);
    std::size_t n = GM_LOG_format(out.data(), out.size(), "%99999d", &a, 1);
    EXPECT_EQ(n, GM_LOG_MESSAGE_MAX);
    EXPECT_EQ(std::string(out.data()).size(), GM_LOG_MESSAGE_MAX);
    char small[8];
    // Here the buffer cuts: 8 bytes hold 7 characters and the NUL, and the result counts only the
    // 7.
    EXPECT_EQ(GM_LOG_format(small, sizeof small, "abcdefghijk", nullptr, 0), 7u);
    EXPECT_STREQ(small, "abcdefg");
}

}  // namespace
