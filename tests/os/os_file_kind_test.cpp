/*
 * Checks how file names and paths are built from a file kind, a name and a run number, along with
 * the helpers for escaping, unique names, life-check files and path joining. The fixture refills
 * the three text buffers before each build, so a text left in place shows that the function did
 * not write to it. Product directory, thread id and clock all enter the results: the first is set
 * by the fixture, the second is read at run time, and the third is a fake.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "runtime/core/gm_time.h"
#include "runtime/os/os_file.h"
#include "runtime/os/os_proc.h"
#include "runtime/platform/plat_thread.h"
#include "tests/os/os_test_util.h"
#include "tests/support/agent_dir.h"
#include "tests/support/config_tables.h"
#include "tests/support/fake_clock.h"

namespace {

// The product directory ends in a backslash, and many kinds add another, which is why so many
// expected paths have two after "agent". The buffers are members so that a test can look at all
// three after a build, the name included.
class OsFileKindTest : public ::testing::Test {
protected:
    void SetUp() override {
        ostest::set_agent_env(nullptr);
        OS_PROC_set_prod_dir("C:\\agent\\");
    }

    // Builds a kind; filename starts as given, fullname as "<none>".
    int build(int kind, const char* name, int run, const char* given = "given.txt") {
        // The name is copied into a writable buffer because a build may change it in place, as the
        // SYSOUT kind does.
        std::snprintf(name_, sizeof name_, "%s", name);
        std::snprintf(filename_, sizeof filename_, "%s", given);
        std::snprintf(fullname_, sizeof fullname_, "%s", "<none>");
        return OS_FILE_build_filetype(name_, run, fullname_, filename_, kind);
    }

    testsupport::AgentDir dir_;
    testsupport::ScopedFakeClock clock_;
    char name_[OS_FILE_PATH_SIZE] = {};
    char filename_[OS_FILE_PATH_SIZE] = {};
    char fullname_[OS_FILE_PATH_SIZE] = {};
};

TEST_F(OsFileKindTest, TheKindsTable) {
    // The thread id is part of the names of kinds 26 and 34, so those expected texts are put
    // together at run time. The day used by kind 27 is read from the same fake clock as the build,
    // so midnight cannot fall between the two.
    const std::string tid = std::to_string(plat::thread_id());
    char today[16] = {};
    GM_TIME_fmt_now(GM_TIME_FMT_YYYYMMDD, today);
    struct Case {
        int kind;
        const char* name;
        // Its meaning depends on the kind. Kind 0 writes it in hexadecimal, 255 as ff. Kinds such
        // as 3 and 6 write four digits in base 36: 35 is 000z and 36 is 0010, the sign is dropped,
        // and 36 to the fourth power no longer fits and wraps to 0000. For kind 13 it names the
        // process, and for kinds 22 and 27 it selects a form of the name.
        int run;
        // What the file name buffer holds before the call. Kinds such as 14 and 30 take it as
        // input, others overwrite it, and kind 34 makes up a name from the thread id and the run
        // when it is empty.
        const char* given;
        int rc;
        // Kind 22 shows that this need not match the path: with run 0 the given name is used as it
        // stands, while runs 1 and 2 put the job in front, escape signs such as the colon and add
        // an ending.
        std::string filename;
        std::string fullname;
    };
    const Case cases[] = {
        {0, "a", 255, "g", 1, "a_ff.dat", "C:\\agent\\\\PROCID\\a_ff.dat"},
        {1, "a", 1, "g", 1, "g", "<none>"},
        {2, "a", 1, "g", 1, "g", "<none>"},
        {5, "a", 1, "g", 1, "g", "<none>"},
        {3, "a", 36, "g", 1, "a_0010.dsect", "STATUS\\a_0010.dsect"},
        {3, "a", 36 * 36 * 36 * 36, "g", 1, "a_0000.dsect", "STATUS\\a_0000.dsect"},
        {3, "a", -36, "g", 1, "a_0010.dsect", "STATUS\\a_0010.dsect"},
        {6, "j", 35, "g", 1, "TEMP_j_000z", "TEMP\\TEMP_j_000z"},
        {7, "j", 1, "g", 1, "j_0001.dsect", "BACKUP\\j_0001.dsect"},
        {8, "a", 1, "g", 2, "g", "<none>"},
        {9, "a", 1, "g", 2, "g", "<none>"},
        {19, "a", 1, "g", 2, "g", "<none>"},
        {20, "a", 1, "g", 2, "g", "<none>"},
        {45, "a", 1, "g", 2, "g", "<none>"},
        {-1, "a", 1, "g", 2, "g", "<none>"},
        {10, "a", 1, "g", 1, "a_0001_onstmt_locator.txt", "ONSTMT\\a_0001_onstmt_locator.txt"},
        {11, "a", 1, "g", 1, "INSTREAM_a_0001", "TEMP\\INSTREAM_a_0001"},
        {12, "a", 1, "g", 1, "a_0001_sshTmp.txt", "TEMP\\a_0001_sshTmp.txt"},
        {13, "a", 2, "g", 1, "listener_is_alive", "C:\\agent\\\\TEMP\\listener_is_alive"},
        {13, "a", 4, "g", 1, "tracker_is_alive", "C:\\agent\\\\TEMP\\tracker_is_alive"},
        {13, "a", 9, "g", 1, "router_is_alive", "C:\\agent\\\\TEMP\\router_is_alive"},
        {13, "a", 3, "g", 2, "Unsupported process file", "<none>"},
        {14, "a", 1, "x.tmp", 1, "x.tmp", "C:\\agent\\\\TEMP\\x.tmp"},
        {16, "a", 1, "x.tmp", 1, "x.tmp", "C:\\agent\\\\TEMP\\x.tmp"},
        {15, "WATCHDOG_ENABLED", 0, "g", 1, "WATCHDOG_ENABLED_N.cfg", "TEMP\\WATCHDOG_ENABLED_N.cfg"},
        {15, "DISABLE_CM_SHUTDOWN", 0, "g", 1, "DISABLE_CM_SHUTDOWN_Y.cfg", "TEMP\\DISABLE_CM_SHUTDOWN_Y.cfg"},
        {15, "OTHER", 0, "g", 1, "OTHER.cfg", "TEMP\\OTHER.cfg"},
        {17, "h1", 0, "g", 1, "g", "DATA\\rhdetails\\AGENT_h1.txt"},
        {18, "h1", 0, "g", 1, "g", "DATA\\rhdetails\\RH_h1.txt"},
        {21, "a", 1, "g", 1, "a_0001.result", "C:\\agent\\\\CAPDEF\\a_0001.result"},
        {22, "J", 0, "a:b", 1, "a:b", "DATA\\av_status\\a:b"},
        {22, "J", 1, "a:b", 1, "J_a%3ab.unav", "DATA\\av_status\\J_a%3ab.unav"},
        {22, "J", 2, "a/b\\c", 1, "J_a%2fb%5cc.temp", "DATA\\av_status\\J_a%2fb%5cc.temp"},
        {23, "a", 0, "setup.ini", 1, "setup.ini", "C:\\agent\\\\MORVEXINSTALL\\setup.ini"},
        {24, "20240102", 0, "g", 1, "g", "DAILYLOG\\daily_qrnag_20240102.log"},
        {25, "k.pem", 0, "g", 1, "k.pem", "C:\\agent\\\\DATA\\keys\\k.pem"},
        {26, "m", 0, "g", 1, "m_" + tid + ".csv", "MEASURE\\m_" + tid + ".csv"},
        {27, "n", 0, "SYSOUT", 1, "SYSOUT", "SYSOUT\\n"},
        {27, "n", 1, "SYSOUT", 1, "SYSOUT", "SYSOUT\\" + std::string(today) + "_n"},
        {29, "a", 0, "c.cfg", 1, "c.cfg", "C:\\agent\\\\DATA\\SSL\\config\\c.cfg"},
        {30, "a", 0, "p.exe", 1, "p.exe", "C:\\agent\\\\EXE\\p.exe"},
        {43, "a", 0, "p.exe", 1, "p.exe", "C:\\agent\\\\EXE\\p.exe"},
        {31, "a", 0, "r.csr", 1, "r.csr", "C:\\agent\\\\DATA\\SSL\\certificate_requests\\r.csr"},
        {32, "a", 0, "c.crt", 1, "c.crt", "C:\\agent\\\\DATA\\SSL\\CERT\\c.crt"},
        {33, "a", 0, "g", 1, "kstemppass.txt", "C:\\agent\\\\DATA\\SSL\\CERT\\kstemppass.txt"},
        {34, "log", 5, "", 1, "Agent.agj" + tid + "_5_exceptions",
         "C:\\agent\\\\ALERT\\Agent.agj" + tid + "_5_exceptions.log"},
        {34, "log", 5, "mine", 1, "mine", "C:\\agent\\\\ALERT\\mine.log"},
        {35, "json", 0, "m1", 1, "m1", "C:\\agent\\\\METRIC\\m1.json"},
        {36, "a", 1, "g", 1, "CP_DATA_a_0001", "C:\\agent\\\\TEMP\\CP_DATA_a_0001"},
        {37, "a", 0, "g", 1, "AGSHUT", "TEMP\\AGSHUT"},
        {38, "job", 7, "g", 1, "JOB_7", "SYSOUT\\JOB_7"},
        {39, "a", 0, "g", 1, "FTPING", "TEMP\\FTPING"},
        {40, "a", 0, "g", 1, "KeyAlias.properties", "C:\\agent\\DATA\\KeyAlias.properties"},
        {41, "a", 0, "g", 1, "CipherAlias.properties", "C:\\agent\\DATA\\CipherAlias.properties"},
        {42, "cfg", 0, "g", 1, "cfg.dwn", "DATA\\CFG_BACKUP\\cfg.dwn"},
        {44, "a", 0, "g", 1, "OVERLOAD_INDICATOR", "TEMP\\OVERLOAD_INDICATOR"},
    };
    for (const Case& c : cases) {
        // Several rows share a kind, so a failure is labelled with the run as well.
        SCOPED_TRACE("kind " + std::to_string(c.kind) + " run " + std::to_string(c.run));
        EXPECT_EQ(build(c.kind, c.name, c.run, c.given), c.rc);
        EXPECT_EQ(std::string(filename_), c.filename);
        EXPECT_EQ(std::string(fullname_), c.fullname);
    }
}

// The upper-casing reaches the caller's own buffer and not just the result, so a string literal
// must never be passed as the name for this kind.
TEST_F(OsFileKindTest, SysoutUpperCasesTheCallersName) {
    ASSERT_EQ(build(OS_FILE_TYPE_SYSOUT, "job", 7), 1);
    EXPECT_STREQ(name_, "JOB");
}

// The unique name begins with the thread id and the clock's milliseconds, here 000. The rest is a
// running number that depends on earlier calls, so it is taken from the result and only the path
// built from it is compared.
TEST_F(OsFileKindTest, MetricWithoutNameGetsAUniqueOne) {
    ASSERT_EQ(build(OS_FILE_TYPE_METRIC, "json", 0, ""), 1);
    const std::string f = filename_;
    EXPECT_EQ(f.rfind(std::to_string(plat::thread_id()) + "_000_", 0), 0u) << f;
    EXPECT_EQ(std::string(fullname_), "C:\\agent\\\\METRIC\\" + f + ".json");
}

// This kind ignores the product directory set by the fixture and follows AGENT_DIR instead, so it
// fails until that key exists. Its file name also carries the EXE directory, unlike that of kind
// 30.
TEST_F(OsFileKindTest, DllKindReadsTheAgentDirectoryFromConfiguration) {
    testsupport::ConfigTables config(dir_);
    EXPECT_EQ(build(OS_FILE_TYPE_DLL, "lib", 0), 2);   // no configuration: the key is missing
    EXPECT_STREQ(fullname_, "<none>");
    config.set("CONFIG", "AGENT_DIR", "D:\\qrn");
    ASSERT_EQ(build(OS_FILE_TYPE_DLL, "lib", 0), 1);
    EXPECT_STREQ(filename_, "EXE\\lib.DLL");
    EXPECT_STREQ(fullname_, "D:\\qrn\\EXE\\lib.DLL");   // the directory of CONFIG
}

TEST_F(OsFileKindTest, MissingProductDirectoryOrOutputs) {
    EXPECT_EQ(OS_FILE_build_filetype(name_, 1, nullptr, filename_, OS_FILE_TYPE_STATUS), 2);
    EXPECT_EQ(OS_FILE_build_filetype(name_, 1, fullname_, nullptr, OS_FILE_TYPE_STATUS), 2);
    // The path of a STATUS file does not contain the product directory, yet the build is refused
    // without one: the check applies whether or not the kind uses it.
    OS_PROC_set_prod_dir("");
    EXPECT_EQ(build(OS_FILE_TYPE_STATUS, "a", 1), 2);
    EXPECT_STREQ(fullname_, "<none>");
}

// A result that is too long must not be cut, as it would then name another file. Both outputs keep
// their old texts, so nothing is written before the length is known to fit.
TEST_F(OsFileKindTest, ResultsThatDoNotFitAreRefused) {
    const std::string long_name(300, 'n');
    std::snprintf(filename_, sizeof filename_, "%s", "g");
    std::snprintf(fullname_, sizeof fullname_, "%s", "<none>");
    // build() would copy the name into name_ and might shorten it there, so the 300 letters get a
    // buffer of their own and the function is called directly.
    char name[400];
    std::snprintf(name, sizeof name, "%s", long_name.c_str());
    EXPECT_EQ(OS_FILE_build_filetype(name, 1, fullname_, filename_, OS_FILE_TYPE_STATUS), 2);
    EXPECT_STREQ(filename_, "g");
    EXPECT_STREQ(fullname_, "<none>");
}

// Characters that cannot stand in a file name become a percent sign and two lower-case hexadecimal
// digits; the colon, for example, becomes %3a.
TEST(OsFileNames, NormalizeFilename) {
    struct Case {
        const char* in;
        const char* out;
    } cases[] = {
        {"a:b", "a%3ab"},
        {"a/b\\c", "a%2fb%5cc"},
        {"*?<>|", "%2a%3f%3c%3e%7c"},
        {"plain.name", "plain.name"},
        {"", ""},
    };
    char out[OS_FILE_PATH_SIZE];
    for (const Case& c : cases) {
        os_file_normalize_filename(c.in, out);
        EXPECT_STREQ(out, c.out) << c.in;
    }
    // Five characters and the null fit. "ab" and the escape fill them exactly and "cd" is dropped.
    // After "abc" the escape would need three more places with two left, so the text ends there,
    // and the "d" that would still fit is not added.
    char small[6];
    os_file_normalize_filename("ab:cd", small, sizeof small);
    EXPECT_STREQ(small, "ab%3a");
    os_file_normalize_filename("abc:d", small, sizeof small);
    EXPECT_STREQ(small, "abc");   // an escape is never cut
}

// The clock stands still between the two calls, so the time part is the same 042 in both names,
// padded to three digits. It is the running number, one higher in the second name, that keeps them
// apart.
TEST(OsFileNames, UniqueNamesCountUp) {
    testsupport::ScopedFakeClock clock(1700000000, 42);
    char a[64], b[64];
    os_file_build_unique_filename(a);
    os_file_build_unique_filename(b);
    const std::string prefix = std::to_string(plat::thread_id()) + "_042_";
    ASSERT_EQ(std::string(a).rfind(prefix, 0), 0u) << a;
    ASSERT_EQ(std::string(b).rfind(prefix, 0), 0u) << b;
    EXPECT_EQ(std::stoi(std::string(b).substr(prefix.size())), std::stoi(std::string(a).substr(prefix.size())) + 1);
}

// An unknown process gives 2 but still fills the buffer with a message, so the result must be
// checked before the text is used as a file name. A UNC path needs at least one character after
// the two backslashes.
TEST(OsFileNames, LifeCheckFilesAndUncPaths) {
    char name[OS_FILE_PATH_SIZE];
    EXPECT_EQ(OS_FILE_get_life_check_file(2, name), 1);
    EXPECT_STREQ(name, "listener_is_alive");
    EXPECT_EQ(OS_FILE_get_life_check_file(11, name), 2);
    EXPECT_STREQ(name, "Unsupported process file");
    EXPECT_EQ(OS_FILE_is_unc_path("\\\\host\\share"), 1);
    EXPECT_EQ(OS_FILE_is_unc_path("\\\\h"), 1);
    EXPECT_EQ(OS_FILE_is_unc_path("\\\\"), 0);
    EXPECT_EQ(OS_FILE_is_unc_path("C:\\x"), 0);
    EXPECT_EQ(OS_FILE_is_unc_path(nullptr), 0);
}

// Trailing blanks are removed from all three parts, and a slash or backslash at the end of a
// directory is replaced by the single joining backslash. The alternative wins only if the file
// exists there: f.cfg does and g.cfg does not, so g.cfg falls back to DEF. An alternative of
// blanks counts as none.
TEST(OsFileNames, MakePathPrefersTheAlternativeWhenTheFileIsThere) {
    testsupport::AgentDir dir;
    dir.write("ALT/f.cfg", "x");
    char out[OS_FILE_PATH_SIZE];
    EXPECT_EQ(OS_FILE_make_path(out, "DEF  ", "ALT/  ", "f.cfg  "), 1);
    EXPECT_STREQ(out, "ALT\\f.cfg");
    EXPECT_EQ(OS_FILE_make_path(out, "DEF  ", "ALT\\", "g.cfg"), 1);
    EXPECT_STREQ(out, "DEF\\g.cfg");
    EXPECT_EQ(OS_FILE_make_path(out, "DEF", "   ", "f.cfg"), 1);
    EXPECT_STREQ(out, "DEF\\f.cfg");
    // The joined path has thirteen characters and the buffer eight bytes, so the result is 2 with
    // an empty text, not part of a path.
    char small[8];
    EXPECT_EQ(OS_FILE_make_path(small, "DEFAULT", "", "f.cfg", sizeof small), 2);
    EXPECT_STREQ(small, "");
}

}  // namespace
