/*
 * Runs the OS_FILE and OS_REPORT calls on small files that the tests write under relative folders
 * such as TEMP, DATA and STATUS, then checks the return code, the output arguments and the traced
 * messages. OS_FILE calls and OS_REPORT_open are expected to return 1 when done and 2 when they
 * fail, with 53 as a further code for the policy tables. Files are made with forward slashes but
 * mostly passed to the calls with backslashes, so path translation is exercised along the way. The
 * parameter tables are process-wide state, so the fixture clears them around each test.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>

#include "runtime/core/gm_param.h"
#include "runtime/core/gm_time.h"
#include "runtime/os/os_file.h"
#include "runtime/os/os_report.h"
#include "runtime/platform/plat_fs.h"
#include "runtime/platform/plat_launch.h"
#include "tests/os/os_test_util.h"
#include "tests/support/fake_clock.h"
#include "tests/support/trace_tap.h"

namespace {

using ostest::read_file;
using ostest::write_file;

class OsFileUtilTest : public ::testing::Test {
protected:
    OsFileUtilTest() { GM_PARAM_clear(); }   // no table a test before read in another agent directory
    ~OsFileUtilTest() override { GM_PARAM_clear(); }
    // FORCE makes a second call within one test replace the table already loaded, which
    // ServerPortUpdate relies on. The ASSERT here returns from this helper only; the calling test
    // goes on after a failed load.
    void config(const std::string& lines) {
        write_file("DATA/CONFIG.dat", lines);
        ASSERT_EQ(GM_PARAM_load("CONFIG", GM_PARAM_LOAD_FORCE), 1);
    }
    // As a member it is built before the constructor body and destroyed after the destructor body,
    // so it is in place during both clears and throughout the test.
    testsupport::TraceTap tap_;
};

TEST_F(OsFileUtilTest, PrintNeedsADeviceAndPrintsLineByLine) {
    // Four lines with different ends: CR LF, plain LF, control characters before the LF, and no
    // line end at all. The third is expected to print as \x01 alone, without the \x02.
    write_file("TEMP/p.txt", "a\r\nbb\n\x01\x02\nccc");
    EXPECT_EQ(OS_FILE_print("TEMP\\none.txt", "LPT"), 2);
    EXPECT_EQ(OS_FILE_print("TEMP\\p.txt", "LPT"), 2);   // no printers here
    EXPECT_TRUE(tap_.contains("OS_FILE_print: "));

    plat::RecordingPrinter rec;
    plat::set_print_device_for_tests(&rec);
    EXPECT_EQ(OS_FILE_print("TEMP\\p.txt", "LPT"), 1);
    EXPECT_EQ(rec.device, "LPT");
    EXPECT_EQ(rec.document, "TEMP\\p.txt");
    // Fatal on purpose: the loop below indexes four entries and must not run on a shorter list.
    ASSERT_EQ(rec.lines.size(), 4u);
    const char* texts[] = {"a", "bb", "\x01", "ccc"};
    for (int i = 0; i < 4; ++i) {
        EXPECT_EQ(rec.lines[i].x, 0);
        // The position moves down 100 per line, so the four lines sit at 0, 100, 200 and 300.
        EXPECT_EQ(rec.lines[i].y, 100 * i);
        EXPECT_EQ(rec.lines[i].text, texts[i]);
    }
    EXPECT_TRUE(rec.ended);
    plat::RecordingPrinter failing;
    // With the failure set at 1, the first line is recorded and the next one fails, so the call
    // returns 2 with one line kept.
    failing.fail_at = 1;
    plat::set_print_device_for_tests(&failing);
    EXPECT_EQ(OS_FILE_print("TEMP\\p.txt", "LPT"), 2);
    EXPECT_EQ(failing.lines.size(), 1u);   // what was printed stays printed
    // The device is a pointer to a local of this test, so it has to be withdrawn before the
    // recorders go out of scope.
    plat::set_print_device_for_tests(nullptr);
}

TEST_F(OsFileUtilTest, WidthOfTheLongestLine) {
    // The length counts the newline: ten digits plus LF give 11. A limit of 11 is already reached
    // and yields 2, 12 is not, and 0 means no limit. The length is reported even when the limit is
    // hit.
    write_file("TEMP/w.txt", "abc\n0123456789\nxy\n");
    write_file("TEMP/long.txt", std::string(600, 'x') + "\n");
    struct Case {
        const char* file;
        int limit;
        int rc;
        int length;
    };
    const Case cases[] = {
        {"TEMP\\w.txt", 0, 1, 11},  {"TEMP\\w.txt", 11, 2, 11}, {"TEMP\\w.txt", 12, 1, 11},
        {"TEMP\\long.txt", 0, 1, 499},   // read in pieces of at most 499 characters
        {"TEMP\\none.txt", 0, 2, 0},
    };
    for (const Case& c : cases) {
        // Starting from -1 shows that the call writes the length itself, including the 0 for a
        // missing file.
        int length = -1;
        EXPECT_EQ(OS_FILE_width(c.file, &length, c.limit), c.rc) << c.file << " " << c.limit;
        EXPECT_EQ(length, c.length) << c.file << " " << c.limit;
    }
}

TEST_F(OsFileUtilTest, LineEndsBothWaysAndTheCapacity) {
    struct Case {
        std::string in;
        std::size_t capacity;
        int rc;
        std::string out;
    };
    // Capacity counts the NUL. "a\nb" grows from 3 to 4 characters and so needs 5, while "abc"
    // does not grow and fits exactly in 4.
    const Case to_dos[] = {
        {"a\nb", 5, 1, "a\r\nb"},   {"\n\n", 16, 1, "\r\n\r\n"}, {"abc", 4, 1, "abc"},
        {"a\nb", 4, 2, "a\nb"},      // no room for the result and its NUL: untouched
    };
    for (const Case& c : to_dos) {
        char buffer[32] = {};
        std::memcpy(buffer, c.in.data(), c.in.size());
        int length = static_cast<int>(c.in.size());
        EXPECT_EQ(OS_FILE_text_to_dos(buffer, &length, c.capacity), c.rc) << c.in;
        // Compared through the returned length rather than up to a NUL, so a refused conversion
        // must leave the length alone as well as the text.
        EXPECT_EQ(std::string(buffer, static_cast<std::size_t>(length)), c.out);
    }
    // This direction never lengthens the text, so the call takes no capacity and the column is
    // only filled with 0. In the second case the \x1a turns into a newline and the CR is dropped.
    const Case from_dos[] = {
        {"a\r\nb", 0, 1, "a\nb"}, {"x\x1ay\r", 0, 1, "x\ny"}, {"", 0, 1, ""},
    };
    for (const Case& c : from_dos) {
        char buffer[32] = {};
        std::memcpy(buffer, c.in.data(), c.in.size());
        int length = static_cast<int>(c.in.size());
        EXPECT_EQ(OS_FILE_text_from_dos(buffer, &length), c.rc);
        EXPECT_EQ(std::string(buffer, static_cast<std::size_t>(length)), c.out);
    }
}

TEST_F(OsFileUtilTest, LinksOfTheAgentDirectory) {
    char target[OS_FILE_PATH_SIZE] = "unchanged";
    EXPECT_EQ(OS_FILE_symlink_exists("JRE", target), 2);   // no AGENT_DIR
    config("AGENT_DIR " + plat::current_dir() + "\n");
    // symlink() does not check its target, so these paths need not exist on the machine. The links
    // are made in the current directory, which config has just named as AGENT_DIR.
    ASSERT_EQ(::symlink("/opt/java/jre17", "JRE"), 0);
    ASSERT_EQ(::symlink("/opt/java/other/", "JDK"), 0);
    ASSERT_EQ(::symlink("/srv/lib", "libs"), 0);
    // A regular file whose name also contains "JRE"; it must not count as a match when that text
    // is looked up.
    write_file("JRE.txt", "not a link");
    struct Case {
        const char* text;
        const char* target;
    };
    // The text is searched for in both link name and link target, and the result is the last part
    // of the target path: "/srv/lib" gives "lib", and "/opt/java/other/" gives "other" despite its
    // trailing slash.
    const Case cases[] = {
        {"libs", "lib"},
        {"jre17", "jre17"},               // the target is listed too
        {"JRE", "jre17"},
        {"JDK", "other"},
        {"/opt/java", "jre17"},           // JDK and JRE match: the later one wins
        {"LIB", "unchanged"},             // case matters
        {"JRE\" & rm -rf / | `id` ;", "unchanged"},   // just text
    };
    for (const Case& c : cases) {
        // Reset for each case, because no match still returns 1 and shows only in the target being
        // left as it was.
        std::snprintf(target, sizeof target, "unchanged");
        EXPECT_EQ(OS_FILE_symlink_exists(c.text, target), 1) << c.text;
        EXPECT_STREQ(target, c.target) << c.text;
    }
}

TEST_F(OsFileUtilTest, ServerPortUpdate) {
    config("ATCMNDATA 7006/host\n");
    // Only the number before the slash is replaced: "7006/host" becomes "7005/host".
    EXPECT_EQ(OS_FILE_update_CONFIG_qrnhost_port(7005), 1);
    EXPECT_TRUE(tap_.contains("succeed update Quarnel/Server port in CONFIG. from port: 7006 to port: 7005"));
    EXPECT_NE(read_file("DATA/CONFIG.dat").find("7005/host"), std::string::npos);
    // Without an ATCMNDATA entry the update adds one, with nothing after the slash.
    config("OTHER x\n");
    EXPECT_EQ(OS_FILE_update_CONFIG_qrnhost_port(7005), 1);
    char value[GM_PARAM_GET_SIZE];
    ASSERT_EQ(GM_PARAM_get("CONFIG", "ATCMNDATA", value), 1);
    EXPECT_STREQ(value, "7005/");
    // A table that cannot be saved is no update.
    GM_PARAM_hooks hooks{};
    // Returning 2 from this hook makes the save fail, and the port update must pass that failure
    // on.
    hooks.save_check = [](const char*) { return 2; };
    GM_PARAM_set_hooks(&hooks);
    EXPECT_EQ(OS_FILE_update_CONFIG_qrnhost_port(7010), 2);
    // The hooks live on this test's stack, so the pointer must not outlast it.
    GM_PARAM_set_hooks(nullptr);
}

TEST_F(OsFileUtilTest, SecurityPolicyTables) {
    ::mkdir("DATA/SecurityPolicy", 0755);
    // No folder is made for XY, which is what gives 53 below; a missing key in an existing table
    // gives 2 instead.
    for (const char* d : {"DATA/SecurityPolicy/site", "DATA/SecurityPolicy/AG", "DATA/SecurityPolicy/RU"}) ::mkdir(d, 0755);
    write_file("DATA/SecurityPolicy/site/x.dat", "KEY site_value\n");
    write_file("DATA/SecurityPolicy/AG/x.dat", "KEY ag_value\nlower lv\n");
    struct Case {
        const char* app;
        const char* key;
        int rc;
        const char* value;
    };
    const Case cases[] = {
        {"", "KEY", 1, "site_value"}, {"site", "KEY", 1, "site_value"}, {"AG", "KEY", 1, "ag_value"},
        {"AG", "lower", 1, "lv"},     // keys keep their case
        {"AG", "NONE", 2, ""},        {"XY", "KEY", 53, ""},
    };
    for (const Case& c : cases) {
        char value[GM_PARAM_GET_SIZE] = "";
        EXPECT_EQ(OS_FILE_get_ssl_param(c.app, "x", c.key, value), c.rc) << c.app << c.key;
        EXPECT_STREQ(value, c.value);
    }
    EXPECT_EQ(OS_FILE_set_ssl_param("XY", "x", "KEY", "v"), 53);
    // An empty table is enough for a set: the key is added, written through to the file and can
    // then be read back.
    write_file("DATA/SecurityPolicy/RU/y.dat", "");
    EXPECT_EQ(OS_FILE_set_ssl_param("RU", "y", "NEWKEY", "nv"), 1);
    EXPECT_NE(read_file("DATA/SecurityPolicy/RU/y.dat").find("nv"), std::string::npos);
    char value[GM_PARAM_GET_SIZE] = "";
    EXPECT_EQ(OS_FILE_get_ssl_param("RU", "y", "NEWKEY", value), 1);
    EXPECT_STREQ(value, "nv");
}

TEST_F(OsFileUtilTest, FileDatesDriveMapAndHooks) {
    // Freezes the time for the rest of this test, so both file times can be compared exactly.
    testsupport::ScopedFakeClock clock(1600000000);
    write_file("TEMP/d.txt", "x");
    EXPECT_EQ(OS_FILE_update_file_dates("TEMP\\d.txt"), 1);
    EXPECT_EQ(plat::stat("TEMP\\d.txt").mtime, 1600000000);
    EXPECT_EQ(plat::stat("TEMP\\d.txt").atime, 1600000000);
    EXPECT_EQ(OS_FILE_update_file_dates("TEMP\\none.txt"), 2);
    EXPECT_TRUE(tap_.contains("OS_FILE_update_file_dates: Failed updating times for file <TEMP\\none.txt>. File or "
                              "path not found. errno='2'."));

    write_file("DATA/APPLMAP.dat", "[DRMAP]\nWIN X:\\map\n");
    char value[GM_PARAM_GET_SIZE] = "";
    // The test loads no table itself; the WIN entry of APPLMAP is picked up by the call.
    EXPECT_EQ(OS_FILE_get_drive_map(value), 1);
    EXPECT_STREQ(value, "X:\\map");

    int host = 0;
    EXPECT_EQ(OS_FILE_get_host_info("h", &host), 2);
    EXPECT_EQ(OS_FILE_register_listen_port(7000), 2);
    // This test never creates STATUS\x, yet these four calls are expected to report 1.
    EXPECT_EQ(OS_FILE_dir_add_entry("STATUS", "STATUS\\x"), 1);
    EXPECT_EQ(OS_FILE_dir_remove_entry("STATUS", "STATUS\\x"), 1);
    EXPECT_EQ(OS_FILE_set_agent_owner("STATUS\\x"), 1);
    EXPECT_EQ(OS_FILE_chown("agent", "STATUS\\x"), 1);
    EXPECT_TRUE(tap_.contains("OS_FILE_chown. file STATUS\\x, owner agent, rc=1"));
}

// The size in full and the modification time, as OS_FILE_stat finds them, without its date texts.
TEST_F(OsFileUtilTest, SizeAndModificationTimeAsNumbers) {
    write_file("TEMP/s.txt", "hello");
    // 2^32 + 5 does not fit in 32 bits: OS_FILE_stat_times must return it whole, while
    // OS_FILE_stat yields just the low part, 5.
    const std::int64_t big = (std::int64_t{1} << 32) + 5;   // sparse: no disk is used
    ASSERT_EQ(::truncate("TEMP/s.txt", big), 0);
    const timespec times[2] = {{1700000000, 250000000}, {1700000000, 250000000}};
    // Set after truncate, which would itself change the modification time. The 250000000 ns are
    // the 250 ms in the date text below; the count in seconds drops them.
    ASSERT_EQ(::utimensat(AT_FDCWD, "TEMP/s.txt", times, 0), 0);
    std::int64_t size = 0;
    std::int64_t seconds = 0;
    // The spelling differs in case from the file on disk and must still find it.
    ASSERT_EQ(OS_FILE_stat_times("temp\\S.TXT", &size, &seconds), 1);
    EXPECT_EQ(size, big);
    EXPECT_EQ(seconds, 1700000000);
    std::uint32_t low = 0;
    int spare = 0;
    char cdate[OS_FILE_CDATE_SIZE];
    char mdate[OS_FILE_MDATE_SIZE];
    ASSERT_EQ(OS_FILE_stat("TEMP\\s.txt", &low, &spare, cdate, mdate), 1);
    EXPECT_EQ(low, 5u);
    char expected[OS_FILE_MDATE_SIZE];
    // Built with the runtime's own formatter, so the expected text follows the local time zone of
    // the machine.
    GM_TIME_fmt_local_ms(GM_TIME_FMT_YYYYMMDDHHMMSSFFF, seconds, 250, expected);
    EXPECT_STREQ(mdate, expected);

    // A directory is refused just like a missing file, and the 7s show that both outputs are reset
    // to 0 on failure.
    for (const char* refused : {"TEMP", "TEMP\\none.txt"}) {
        size = 7;
        seconds = 7;
        EXPECT_EQ(OS_FILE_stat_times(refused, &size, &seconds), 2) << refused;
        EXPECT_EQ(size, 0) << refused;
        EXPECT_EQ(seconds, 0) << refused;
        EXPECT_TRUE(tap_.contains(std::string("OS_FILE_stat: could not retrieve file attributes for '") + refused))
            << refused;
    }
    EXPECT_EQ(OS_FILE_stat_times(nullptr, &size, &seconds), 2);
}

// A job's status file looked for in STATUS, then in BACKUP, again and again while its submission
// is waited for: each look tells whether the file is there now, in either folder and in any
// spelling, however often it was found missing before.
TEST_F(OsFileUtilTest, StatTimesFindsAFileMadeAfterItWasFoundMissing) {
    ASSERT_EQ(::mkdir("STATUS", 0755) == 0 || errno == EEXIST, true);
    ASSERT_EQ(::mkdir("BACKUP", 0755) == 0 || errno == EEXIST, true);
    struct Step {
        const char* make;     // file written before the looks (nullptr: none)
        const char* remove;   // file removed before the looks (nullptr: none)
        int in_status;
        int in_backup;
        std::int64_t size;    // of the file found first (STATUS before BACKUP)
    };
    // The steps build on one another, since files stay until a later step removes them; reordering
    // rows changes the expected results. At index 4 the file exists in both folders, and the
    // STATUS one is made with an upper-case extension but looked up in lower case.
    const Step steps[] = {
        {nullptr, nullptr, 2, 2, 0},
        {nullptr, nullptr, 2, 2, 0},
        {"BACKUP/00007_0001.dsect", nullptr, 2, 1, 4},
        {nullptr, nullptr, 2, 1, 4},
        {"STATUS/00007_0001.DSECT", nullptr, 1, 1, 5},
        {nullptr, "STATUS/00007_0001.DSECT", 2, 1, 4},
        {nullptr, "BACKUP/00007_0001.dsect", 2, 2, 0},
        {nullptr, nullptr, 2, 2, 0},
        {"STATUS/00007_0001.dsect", nullptr, 1, 2, 5},
        {nullptr, "STATUS/00007_0001.dsect", 2, 2, 0},
    };
    for (std::size_t i = 0; i < sizeof steps / sizeof steps[0]; ++i) {
        const Step& s = steps[i];
        // The contents differ in length, 5 bytes for STATUS and 4 for BACKUP, so the size alone
        // tells which file was found.
        if (s.make != nullptr) write_file(s.make, std::strncmp(s.make, "STATUS", 6) == 0 ? "12345" : "1234");
        if (s.remove != nullptr) {
            ASSERT_EQ(::unlink(s.remove), 0) << i;
        }
        std::int64_t size = 0;
        std::int64_t seconds = 0;
        EXPECT_EQ(OS_FILE_stat_times("STATUS\\00007_0001.dsect", &size, &seconds), s.in_status) << "step " << i;
        // Saved because the BACKUP look overwrites size. At index 4 this keeps 5 although the
        // second look returns 4; if STATUS has no file, the BACKUP result is taken, which is 0
        // when that is missing too.
        std::int64_t found = size;
        EXPECT_EQ(OS_FILE_stat_times("BACKUP\\00007_0001.dsect", &size, &seconds), s.in_backup) << "step " << i;
        if (s.in_status != 1) found = size;
        EXPECT_EQ(found, s.size) << "step " << i;
    }
}

// ---- Report output

TEST_F(OsFileUtilTest, ReportDestinationsAndModes) {
    std::FILE* out = nullptr;
    // A writable array, not a literal, because OS_REPORT_open upper-cases the mode in place.
    char mode[16] = "APPEND";
    EXPECT_EQ(OS_REPORT_open("stdout", mode, &out), 1);
    EXPECT_EQ(out, stdout);
    // Either argument can select standard output: first the destination did so in spite of APPEND,
    // now the mode does so in spite of a file name.
    std::snprintf(mode, sizeof mode, "StdOut");
    EXPECT_EQ(OS_REPORT_open("TEMP\\r.txt", mode, &out), 1);
    EXPECT_EQ(out, stdout);
    EXPECT_STREQ(mode, "STDOUT");

    write_file("TEMP/r.txt", "old\n");
    std::snprintf(mode, sizeof mode, "append");
    ASSERT_EQ(OS_REPORT_open("TEMP\\r.txt", mode, &out), 1);
    EXPECT_STREQ(mode, "APPEND");   // upper-cased in place
    EXPECT_EQ(OS_REPORT_printf(out, "n=%d\n", 5), 4);
    // Read while the report is still open, so the text must have reached the file without a close.
    EXPECT_EQ(read_file("TEMP/r.txt"), "old\nn=5\n");   // flushed at once
    OS_REPORT_close(out);

    std::snprintf(mode, sizeof mode, "bogus");
    ASSERT_EQ(OS_REPORT_open("TEMP\\r.txt", mode, &out), 1);
    EXPECT_TRUE(tap_.contains("Invalid Mode: 'BOGUS' assuming 'NEW'."));
    OS_REPORT_close(out);
    EXPECT_EQ(read_file("TEMP/r.txt"), "");   // emptied as a new report

    // A null mode is accepted and creates the file; the trace below shows it opens with 'w'.
    ASSERT_EQ(OS_REPORT_open("TEMP\\n.txt", nullptr, &out), 1);
    OS_REPORT_close(out);
    EXPECT_TRUE(plat::exists("TEMP\\n.txt"));
    EXPECT_EQ(OS_REPORT_open("NODIR\\r.txt", nullptr, &out), 2);
    EXPECT_TRUE(tap_.contains("failed to open file 'NODIR\\r.txt', mode: 'w', error: "));

    // Closing stdout or null must do nothing: descriptor 1 has to stay open, as the test program
    // goes on writing to it.
    OS_REPORT_close(stdout);
    OS_REPORT_close(nullptr);
    EXPECT_NE(::fcntl(1, F_GETFD), -1);
    EXPECT_EQ(OS_REPORT_printf(stdout, "%s", ""), 0);
    EXPECT_EQ(std::ferror(stdout), 0);
    EXPECT_EQ(OS_REPORT_printf(nullptr, "x"), 0);
}

}  // namespace
