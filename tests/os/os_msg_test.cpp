/*
 * Exercises the system message, library loading and configuration lookup helpers of the runtime
 * against a temporary agent directory, a fake clock and a test registry. Message tests compare
 * complete output, separators included, and library tests follow a handle from attach through
 * resolve to detach. The configuration tests share a fixture that fills the registry first, then
 * switch the agent's instance variable to see which key is read or written. Success is 1 and
 * failure 2 in the library and configuration calls.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <ctime>
#include <string>

#include "runtime/core/os_diag.h"
#include "runtime/os/os_msg.h"
#include "runtime/platform/plat_eventlog.h"
#include "runtime/platform/plat_keystore.h"
#include "tests/os/os_test_util.h"
#include "tests/support/agent_dir.h"
#include "tests/support/fake_clock.h"

namespace {

using ostest::kProduct;

// The caller's buffer is filled and also returned, which lets the result be compared directly. A
// code without a known text gives an empty string, not an error.
TEST(OsMsg, FormatErrorGivesTheTextWithoutTrailingBlanks) {
    char text[500];
    EXPECT_STREQ(OS_MSG_format_error(2, text, sizeof text), "The file was not found.");
    char small[9];
    OS_MSG_format_error(2, small, sizeof small);
    EXPECT_STREQ(small, "The file");   // cut, and the blank it ended with removed
    EXPECT_STREQ(OS_MSG_format_error(5, text, sizeof text), "Access is denied.");
    EXPECT_STREQ(OS_MSG_format_error(4242, text, sizeof text), "");
}

TEST(OsMsg, PrintWritesTextThenLineFeedAndCarriageReturnToStandardError) {
    // Both levels are set to 0 first, so that levels left by an earlier test cannot influence what
    // is captured.
    OS_DIAG_set_debug_level(0);
    OS_DIAG_set_buffered_level(0);
    testing::internal::CaptureStderr();
    testing::internal::CaptureStdout();
    OS_MSG_print("job %d of %s", 7, "ORD1");
    OS_MSG_print_system_error(2);
    // One message is cut to 19999 characters. The line feed and carriage return are added after
    // the cut, so even an over-long message ends its line.
    std::string big(25000, 'b');
    OS_MSG_print("%s", big.c_str());
    std::string out = testing::internal::GetCapturedStdout();
    std::string err = testing::internal::GetCapturedStderr();
    std::string expected = "job 7 of ORD1\n\rSystem Error Message: The file was not found.\n\r" +
                           std::string(19999, 'b') + "\n\r";
    EXPECT_EQ(err, expected);
    EXPECT_EQ(out, "");
}

TEST(OsMsg, ReportEventAppendsAnErrorLine) {
    testsupport::AgentDir dir;
    // A fixed clock makes the time stamp predictable: 1700000000 is 2023-11-14 22:13:20 in UTC.
    testsupport::ScopedFakeClock clock(1700000000);
    EXPECT_NE(OS_MSG_report_event(1001), 0);
    EXPECT_NE(OS_MSG_report_event(1002), 0);
    std::FILE* f = std::fopen(plat::event_log_file("Quarnel").c_str(), "rb");
    ASSERT_NE(f, nullptr);
    char buf[256] = {};
    std::size_t n = std::fread(buf, 1, sizeof buf - 1, f);
    std::fclose(f);
    // Each line holds time, severity, event number and an empty last field, separated by tabs.
    // Finding both lines shows that the second report appended to the log instead of replacing it.
    EXPECT_EQ(std::string(buf, n), "2023-11-14 22:13:20\tERROR\t1001\t\n2023-11-14 22:13:20\tERROR\t1002\t\n");
}

TEST(OsMsg, CtimeAndCopyHandle) {
    std::time_t t = 1700000000;
    char want[64];
    // The expected text comes from the C library at run time because it depends on the local time
    // zone.
    ctime_r(&t, want);
    EXPECT_STREQ(OS_ctime(1700000000), want);
    struct Rec {
        void* first;
        int other;
    } rec{nullptr, 5};
    int x = 0;
    // Stores the pointer itself in the first pointer-sized bytes of the target and returns the
    // target. The field behind it keeps its 5, so nothing beyond the pointer is written.
    EXPECT_EQ(OS_copy_handle(&rec, &x), &rec);
    EXPECT_EQ(rec.first, &x);
    EXPECT_EQ(rec.other, 5);
}

TEST(OsLib, AttachResolveDetach) {
    testsupport::AgentDir dir;
    void* lib = reinterpret_cast<void*>(1);
    char err[100] = "untouched";
    ASSERT_EQ(OS_LIB_attach(&lib, (std::string(QRN_TINY_LIB_DIR) + "\\qrntiny.dll").c_str(), err), 1);
    ASSERT_NE(lib, nullptr);
    void* fn = nullptr;
    ASSERT_EQ(OS_LIB_resolve_function(lib, "qrntiny_answer", &fn, err), 1);
    // Has to run while the library is attached; after the detach the function's address may no
    // longer be mapped.
    EXPECT_EQ(reinterpret_cast<int (*)()>(fn)(), 42);
    EXPECT_EQ(OS_LIB_resolve_function(lib, "nope", &fn, err), 2);
    EXPECT_STREQ(err, "Function 'nope' can not be resolved");
    EXPECT_EQ(OS_LIB_detach(lib), 1);

    // A long missing path: the loader's text cut to 100 bytes.
    std::string missing = "EXE\\" + std::string(150, 'm') + ".dll";
    // Filling the buffer without a terminator makes the length check below meaningful: 99 is
    // reached only if the call puts its own zero in the last of the 100 bytes.
    std::memset(err, 'x', sizeof err);
    EXPECT_EQ(OS_LIB_attach(&lib, missing.c_str(), err), 2);
    EXPECT_EQ(lib, nullptr);
    EXPECT_EQ(std::strlen(err), 99u);
    // The path was passed with a backslash, and the loader's text shows a slash, so separators are
    // converted before loading.
    EXPECT_NE(std::string(err).find("EXE/mmm"), std::string::npos);

    void* untouched = reinterpret_cast<void*>(0x1234);
    // Resolving in a null library reports success yet leaves the result pointer alone, so a caller
    // cannot take 1 as proof that the pointer was set. Detaching null, by contrast, fails.
    EXPECT_EQ(OS_LIB_resolve_function(nullptr, "qrntiny_answer", &untouched, err), 1);
    EXPECT_EQ(untouched, reinterpret_cast<void*>(0x1234));
    EXPECT_EQ(OS_LIB_detach(nullptr), 2);
    EXPECT_EQ(OS_LIB_version_hook("GLOBAL"), nullptr);
}

// Gives each test two instances with different AGENT_DIR values: the default one directly under
// the product's CONFIG key, and A1 under its own segment. The registry is reset afterwards so that
// no value reaches the next test.
class OsLogical : public ::testing::Test {
protected:
    void SetUp() override {
        ostest::set_reg(kProduct + "\\CONFIG", "AGENT_DIR", "/opt/default");
        ostest::set_reg(kProduct + "\\A1\\CONFIG", "AGENT_DIR", "/opt/a1");
        ostest::set_reg(kProduct, "DEFAULT_AGENT", "Default");
    }
    void TearDown() override { plat::reg_test_reset(); }
    testsupport::AgentDir dir_;
};

// "Default" in any letter case reads the product's own CONFIG key, and other names read the key
// below their segment. With the variable unset, the instance comes from DEFAULT_AGENT, which the
// fixture sets to "Default".
TEST_F(OsLogical, GetReadsTheInstancesConfigKey) {
    struct Case {
        const char* env;
        const char* want;
    } cases[] = {{"Default", "/opt/default"}, {"DEFAULT", "/opt/default"}, {"default", "/opt/default"},
                 {"A1", "/opt/a1"}, {nullptr, "/opt/default"}};
    for (const Case& c : cases) {
        ostest::set_agent_env(c.env);
        char value[519] = "stale";
        EXPECT_EQ(OS_LOGICAL_get("AGENT_DIR", nullptr, value), 1) << (c.env ? c.env : "-");
        EXPECT_STREQ(value, c.want);
    }
}

// Every failed read returns 2, and where the buffer is checked it has been emptied, so a caller
// never goes on with the stale text.
TEST_F(OsLogical, MissingDeniedAndOverLongValuesFail) {
    ostest::set_agent_env("A1");
    char value[519] = "stale";
    EXPECT_EQ(OS_LOGICAL_get("NOPE", nullptr, value), 2);
    EXPECT_STREQ(value, "");
    ostest::set_agent_env("B2");   // no such instance key
    std::strcpy(value, "stale");
    EXPECT_EQ(OS_LOGICAL_get("AGENT_DIR", nullptr, value), 2);
    EXPECT_STREQ(value, "");

    ostest::set_agent_env("A1");
    plat::reg_test_deny_access(plat::Hive::LocalMachine, kProduct + "\\A1\\CONFIG", true);
    EXPECT_EQ(OS_LOGICAL_get("AGENT_DIR", nullptr, value), 2);
    // Access is restored so the reads that follow can reach their values and fail only for their
    // own reasons.
    plat::reg_test_deny_access(plat::Hive::LocalMachine, kProduct + "\\A1\\CONFIG", false);

    // The buffer has 519 bytes: 518 characters and the terminator fit, while 519 characters are
    // refused rather than cut.
    ostest::set_reg(kProduct + "\\A1\\CONFIG", "FITS", std::string(518, 'f'));
    ostest::set_reg(kProduct + "\\A1\\CONFIG", "LONG", std::string(519, 'l'));
    EXPECT_EQ(OS_LOGICAL_get("FITS", nullptr, value), 1);
    EXPECT_EQ(std::strlen(value), 518u);
    EXPECT_EQ(OS_LOGICAL_get("LONG", nullptr, value), 2);
    EXPECT_STREQ(value, "");

    ostest::set_agent_env(std::string(600, 'x').c_str());   // no usable instance at all
    ostest::set_reg(kProduct, "DEFAULT_AGENT", "(NONE)");
    EXPECT_EQ(OS_LOGICAL_get("AGENT_DIR", nullptr, value), 2);
}

TEST_F(OsLogical, Get2ReadsTheProductKey) {
    // One byte larger than the buffer of the instance reader, since this call accepts 519
    // characters plus the terminator.
    char value[520] = "stale";
    // The value was stored as "DEFAULT_AGENT", so names are matched without regard to case.
    EXPECT_EQ(OS_LOGICAL_get_2("default_agent", value), 1);
    EXPECT_STREQ(value, "Default");
    EXPECT_EQ(OS_LOGICAL_get_2("NOPE", value), 2);
    EXPECT_STREQ(value, "");
    ostest::set_reg(kProduct, "DEFAULT_AGENT", std::string(519, 'd'));
    EXPECT_EQ(OS_LOGICAL_get_2("DEFAULT_AGENT", value), 1);
    EXPECT_EQ(std::strlen(value), 519u);
}

TEST_F(OsLogical, SetAlwaysWritesUnderTheInstanceSegment) {
    ostest::set_agent_env("Default");
    EXPECT_EQ(OS_LOGICAL_set("NEWKEY", nullptr, "v1"), 1);
    // Written under "...\Default\CONFIG", which the reader for "Default" does not look at.
    EXPECT_EQ(ostest::get_reg(kProduct + "\\Default\\CONFIG", "NEWKEY"), "v1");
    char value[519];
    EXPECT_EQ(OS_LOGICAL_get("NEWKEY", nullptr, value), 2);

    // For a named instance the reader and the writer use the same key, so the new value replaces
    // the fixture's and is read back.
    ostest::set_agent_env("A1");
    EXPECT_EQ(OS_LOGICAL_set("AGENT_DIR", nullptr, "/new/a1"), 1);
    EXPECT_EQ(OS_LOGICAL_get("AGENT_DIR", nullptr, value), 1);
    EXPECT_STREQ(value, "/new/a1");

    plat::reg_test_deny_access(plat::Hive::LocalMachine, kProduct + "\\A1\\CONFIG", true);
    EXPECT_EQ(OS_LOGICAL_set("AGENT_DIR", nullptr, "x"), 2);
}

}  // namespace
