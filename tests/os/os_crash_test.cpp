// Crash reports. Every crash happens in a child process of the test.
#include <gtest/gtest.h>

#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>

#include "runtime/os/os_crash.h"
#include "runtime/platform/plat_crash.h"
#include "runtime/platform/plat_keystore.h"
#include "tests/support/agent_dir.h"
#include "tests/support/child_process.h"

namespace {

using testsupport::AgentDir;
using testsupport::Child;

// The pointer itself is volatile, as are the two numbers, so the compiler cannot work out the null
// or the zero in advance and must leave the faulting instruction in place.
int* volatile g_null = nullptr;
volatile int g_zero = 0;
volatile int g_seven = 7;

// Without the attribute a sanitizer build would check this access and report it itself, before the
// real fault could reach the crash handler. Keeping the function out of line keeps the fault in a
// frame of its own.
__attribute__((noinline, no_sanitize("address", "undefined"))) void write_null() { *g_null = 1; }
__attribute__((noinline, no_sanitize("address", "undefined"))) int divide() { return g_seven / g_zero; }

void throw_out(int) noexcept(false) { throw std::runtime_error("nobody catches this"); }
// The exception may leave throw_out but not this function: at the noexcept boundary the runtime
// calls std::terminate, which is the uncaught exception the handler has to report.
void uncaught() noexcept { throw_out(0); }

// If the path has no slash, rfind gives npos, and npos + 1 wraps to 0, so the whole path is taken.
std::string program() {
    std::string exe = plat::exe_path();
    return exe.substr(exe.rfind('/') + 1);
}

// The process id in the name is that of the crashed child, so the caller passes child.pid(), not
// its own id.
std::string report_of(const AgentDir& dir, pid_t pid) {
    return dir.read("PROCLOG/CrashReport#" + program() + "#" + std::to_string(pid) + ".log");
}

// The search goes on one character after each hit, so overlapping hits count separately: "aa" is
// found twice in "aaa".
std::size_t count(const std::string& text, const std::string& part) {
    std::size_t n = 0;
    for (std::size_t p = text.find(part); p != std::string::npos; p = text.find(part, p + 1)) ++n;
    return n;
}

// The line is 63 characters wide; 11 of them are the two frame signs and "Program: ". A
// nine-letter name leaves 43 blanks, 21 before and 22 after the text. From 53 letters on there are
// no blanks and the line grows beyond 63.
std::string banner_program_line(const std::string& prog) {
    int free_width = 63 - static_cast<int>(prog.size() + 11);
    if (free_width < 0) free_width = 0;
    int p = free_width / 2;
    return "=" + std::string(static_cast<std::size_t>(p), ' ') + "Program: " + prog +
           std::string(static_cast<std::size_t>(free_width - p), ' ') + "=\r\n";
}

// The child would return 1 if the write did not fault, so 99 shows that the handler ended the
// process. The banner is compared only as far as the crash date, which changes from run to run.
TEST(OsCrashReport, AccessViolationWritesTheReportAndEndsWith99) {
    AgentDir dir;
    Child child([](Child&) {
        OS_initExceptionHandler();
        write_null();
        return 1;
    });
    ASSERT_EQ(child.wait(), 99);
    std::string r = report_of(dir, child.pid());
    ASSERT_FALSE(r.empty());
    std::string head = "===============================================================\r\n"
                       "=                        CRASH REPORT                         =\r\n" +
                       banner_program_line(program()) + "=        Crash date: ";
    EXPECT_EQ(r.compare(0, head.size(), head), 0) << r;
    EXPECT_NE(r.find("Exception code: C0000005 ACCESS_VIOLATION\r\n"), std::string::npos) << r;
    EXPECT_NE(r.find("Fault address:  "), std::string::npos);
    EXPECT_EQ(count(r, "Call stack:\r\n"), 2u);   // the stack section and the locals section
    EXPECT_EQ(count(r, "Local Variables And Parameters:\r\n"), 1u);
    // Every line ends CRLF.
    EXPECT_EQ(count(r, "\n"), count(r, "\r\n"));
}

// Printing the quotient keeps the division from being dropped as unused. For the uncaught
// exception only the code and the blank after it are compared, as OS_CRASH_code_name has no name
// for it.
TEST(OsCrashReport, CodesOfOtherFaults) {
    struct Case {
        const char* what;
        void (*crash)();
        const char* want;
    } cases[] = {
        {"integer divide", [] { std::printf("%d", divide()); }, "Exception code: C0000094 INT_DIVIDE_BY_ZERO\r\n"},
        {"uncaught exception", [] { uncaught(); }, "Exception code: E0000006 "},
    };
    for (const Case& c : cases) {
        AgentDir dir;
        Child child([&](Child&) {
            OS_initExceptionHandler();
            c.crash();
            return 1;
        });
        ASSERT_EQ(child.wait(), 99) << c.what;
        EXPECT_NE(report_of(dir, child.pid()).find(c.want), std::string::npos) << c.what;
    }
}

// With the settings at 0 the fault, stack and locals sections are gone: the report ends with the
// date line of the banner, its closing rule and two empty lines. The values are stored before the
// child starts, so its handler finds them.
TEST(OsCrashReport, SettingsOffLeaveTheBannerAndTheLastLineEnd) {
    AgentDir dir;
    plat::RegKey* key = nullptr;
    ASSERT_EQ(plat::reg_create(plat::Hive::CurrentUser, "Software\\Morvex Software\\QUARNEL\\Agent\\CrashHandler",
                               plat::kKeyAll, &key),
              0u);
    for (const char* name : {"FaultReason", "StackTrace", "StackTraceEx", "LetCrash"}) {
        std::uint32_t zero = 0;
        ASSERT_EQ(plat::reg_set_value(key, name, plat::kRegDword, &zero, sizeof zero), 0u);
    }
    plat::reg_close(key);
    Child child([](Child&) {
        OS_initExceptionHandler();
        write_null();
        return 1;
    });
    ASSERT_EQ(child.wait(), 99);   // LetCrash 0 changes nothing
    std::string r = report_of(dir, child.pid());
    const std::string tail = "       =\r\n===============================================================\r\n\r\n\r\n";
    // Guards the subtraction below, which would wrap to a huge position on a report shorter than
    // the tail.
    ASSERT_GE(r.size(), tail.size());
    EXPECT_EQ(r.substr(r.size() - tail.size()), tail) << r;
    EXPECT_EQ(r.find("Exception code"), std::string::npos);
}

// The child writes the earlier report itself, since the file name holds its own process id. The
// new banner must follow the old text directly, with nothing overwritten.
TEST(OsCrashReport, ASecondCrashAppends) {
    AgentDir dir;
    Child child([](Child&) {
        OS_initExceptionHandler();
        std::string path = "PROCLOG/CrashReport#" + program() + "#" + std::to_string(::getpid()) + ".log";
        FILE* f = std::fopen(path.c_str(), "wb");
        std::fputs("an earlier report\r\n", f);
        std::fclose(f);
        write_null();
        return 1;
    });
    ASSERT_EQ(child.wait(), 99);
    std::string r = report_of(dir, child.pid());
    EXPECT_EQ(r.rfind("an earlier report\r\n=================", 0), 0u) << r;
    EXPECT_EQ(count(r, "CRASH REPORT"), 1u);
}

std::atomic<int> g_go{0};

// Both threads wait for g_go so that they fault at nearly the same time. The one that comes second
// must neither write a report of its own nor end the process while the first is still writing.
TEST(OsCrashReport, TwoThreadsCrashingLeaveOneWholeReport) {
    AgentDir dir;
    Child child([](Child&) {
        OS_initExceptionHandler();
        auto body = [] {
            plat::crash_thread_setup();
            while (g_go.load() == 0) std::this_thread::yield();
            write_null();
        };
        std::thread a(body);
        std::thread b(body);
        g_go.store(1);
        a.join();
        b.join();
        return 1;
    });
    ASSERT_EQ(child.wait(), 99);
    std::string r = report_of(dir, child.pid());
    EXPECT_EQ(count(r, "CRASH REPORT"), 1u);
    EXPECT_EQ(count(r, "Exception code: C0000005"), 1u);
    EXPECT_EQ(count(r, "Local Variables And Parameters:"), 1u);
    // The final line end shows that the report was not broken off in the middle of a line.
    ASSERT_GE(r.size(), 4u);
    EXPECT_EQ(r.substr(r.size() - 2), "\r\n");
}

// The sign # separates the parts of the file name, so a program name is cut at its first #, its
// extension included. A buffer that is too small gives 2 and an empty text, not a shortened path.
TEST(OsCrashNames, ReportFileNamesAndCodeNames) {
    char out[256];
    ASSERT_EQ(OS_CRASH_report_name(nullptr, "p_qrnxt.exe", 4711, out, sizeof out), 1);
    EXPECT_STREQ(out, ".\\PROCLOG\\\\CrashReport#p_qrnxt.exe#4711.log");
    ASSERT_EQ(OS_CRASH_report_name(nullptr, "a#b.exe", 4711, out, sizeof out), 1);
    EXPECT_STREQ(out, ".\\PROCLOG\\\\CrashReport#a#4711.log");
    ASSERT_EQ(OS_CRASH_report_name(nullptr, "a#b", 4711, out, sizeof out), 1);
    EXPECT_STREQ(out, ".\\PROCLOG\\\\CrashReport#a#4711.log");
    char small[16];
    EXPECT_EQ(OS_CRASH_report_name(nullptr, "p_qrnxt", 1, small, sizeof small), 2);
    EXPECT_STREQ(small, "");
    EXPECT_STREQ(OS_CRASH_code_name(0xC00000FDu), "STACK_OVERFLOW");
    EXPECT_STREQ(OS_CRASH_code_name(0x80000002u), "DATATYPE_MISALIGNMENT");
    EXPECT_EQ(OS_CRASH_code_name(0xE0000006u), nullptr);
}

}  // namespace
