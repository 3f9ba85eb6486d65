/*
 * Checks crash reporting at three levels: the mapping from signal to 32-bit exception code, the
 * bounded text builder, and real faults taken in child processes. A child stores its pipe
 * descriptor, installs the callback and then faults; the callback writes the code as one line of
 * hex, which the parent reads before checking for exit status 99.
 */
#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <string>

#include "runtime/platform/plat_crash.h"
#include "runtime/platform/plat_proc.h"
#include "tests/support/child_process.h"

namespace {

TEST(PlatCrashCodes, SignalsMapToExceptionCodes) {
    struct Case {
        int signo;
        // Software-sent signals (SI_USER, SI_TKILL) expect 0xE0000000 plus the signal number:
        // SIGABRT is 6, giving 0xE0000006.
        int si_code;
        bool guard;
        std::uint32_t want;
    } cases[] = {
        {SIGSEGV, SEGV_MAPERR, false, 0xC0000005u}, {SIGSEGV, SEGV_ACCERR, true, 0xC00000FDu},
        {SIGBUS, BUS_ADRERR, false, 0xC0000005u},   {SIGBUS, BUS_ADRALN, false, 0x80000002u},
        {SIGFPE, FPE_INTDIV, false, 0xC0000094u},   {SIGFPE, FPE_INTOVF, false, 0xC0000095u},
        {SIGFPE, FPE_FLTDIV, false, 0xC000008Eu},   {SIGFPE, FPE_FLTOVF, false, 0xC0000091u},
        {SIGFPE, FPE_FLTUND, false, 0xC0000093u},   {SIGFPE, FPE_FLTRES, false, 0xC000008Fu},
        {SIGFPE, FPE_FLTINV, false, 0xC0000090u},   {SIGILL, ILL_ILLOPC, false, 0xC000001Du},
        {SIGILL, ILL_PRVOPC, false, 0xC0000096u},   {SIGTRAP, TRAP_BRKPT, false, 0x80000003u},
        {SIGABRT, SI_TKILL, false, 0xE0000006u},    {SIGFPE, SI_USER, false, 0xE0000008u},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(plat::crash_code(c.signo, c.si_code, c.guard), c.want) << c.signo << "/" << c.si_code;
    }
}

TEST(PlatCrashText, AppendsWithinItsBuffer) {
    char buf[12];
    plat::SafeText t{buf, sizeof buf, 0};
    t.clear();
    t.add("ab");
    t.add_hex(0xC0000005u, 8);
    EXPECT_STREQ(buf, "abC0000005");
    t.add_dec(7, 3);   // only one more character fits
    // 7 padded to three digits is 007; ten characters are used and the twelfth byte holds the
    // terminator, so just the first 0 lands.
    EXPECT_STREQ(buf, "abC00000050");
    t.clear();
    t.add_dec(42, 1);
    t.add_char(' ', 2);
    t.add_hex(0xA, 4);
    EXPECT_STREQ(buf, "42  000A");
}

int g_report_fd = -1;

// Runs while the process is crashing, so it formats on the stack and avoids stdio and allocation.
void report_code(const plat::CrashEvent& ev) {
    char line[64];
    plat::SafeText t{line, sizeof line, 0};
    t.clear();
    t.add_hex(ev.code, 8);
    t.add("\n");
    plat::crash_write(g_report_fd, t.buf, t.len);
}

// Volatile, so the compiler must load the pointer and cannot assume the store hits null.
int* volatile g_null = nullptr;

__attribute__((noinline, no_sanitize("address", "undefined"))) void write_null() { *g_null = 1; }

volatile int g_limit = 1 << 30;

// Each frame holds 4096 bytes, so a 256 KiB stack runs out within 64 calls, long before g_limit.
// Adding pad[0] after the call prevents a tail call.
__attribute__((noinline, no_sanitize("address", "undefined"))) int recurse(int depth) {
    volatile char pad[4096];
    pad[0] = static_cast<char>(depth);
    if (depth > g_limit) return 0;
    return recurse(depth + 1) + pad[0];
}

void* overflow_thread(void*) {
    recurse(0);
    return nullptr;
}

TEST(PlatCrashCapture, FaultReachesTheCallbackAndEndsWith99) {
    testsupport::Child child([](testsupport::Child& self) {
        g_report_fd = self.to_parent_fd();
        plat::crash_install(report_code);
        write_null();
        return 1;
    });
    EXPECT_EQ(child.read_line(), "C0000005");
    EXPECT_EQ(child.wait(), 99);
}

TEST(PlatCrashCapture, StackOverflowOfARuntimeThreadIsReported) {
    testsupport::Child child([](testsupport::Child& self) {
        g_report_fd = self.to_parent_fd();
        plat::crash_install(report_code);
        plat::start_detached_thread(overflow_thread, nullptr, 256 * 1024);
        // Keeps the child alive until the other thread overflows; returning would end it with the
        // wrong status.
        for (;;) ::pause();
        return 1;
    });
    EXPECT_EQ(child.read_line(), "C00000FD");
    EXPECT_EQ(child.wait(), 99);
}

}  // namespace
