/*
 * Exercises the lock, library-loading and time helpers from one header through their return codes,
 * output text and error buffers. The lock tests work out who owns a lock by trying it from a
 * second thread or a forked child, because the owning thread can take it again without waiting.
 * Waits expected to time out run under a scoped fake clock, whose count of slept milliseconds
 * shows that the full timeout was used. The time tests set the zone to UTC so that the expected
 * calendar text does not depend on the machine.
 */
#include "runtime/comm/inhouse/drel_lock.h"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

#include "runtime/comm/inhouse/tavo_nls.h"
#include "tests/support/agent_dir.h"
#include "tests/support/fake_clock.h"

namespace {

constexpr const char* kName = "Global\\MORVEX_Protect_SSL";

// A child process that takes the named mutex and holds it until killed. Answers its pid once
// it holds the mutex.
pid_t child_holding(const char* name) {
    int ready[2];
    if (::pipe(ready) != 0) return -1;
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::close(ready[0]);
        // The child opens the mutex by name for itself, so the parent has to compete for it
        // through a separate lock object.
        DREL_LOCK* lock = DREL_NewLock(DREL_LOCK_MUTEX, name);
        const char ok = lock != nullptr && DREL_WriteLock(lock, DREL_INFINITE) == 0 ? 'y' : 'n';
        (void)!::write(ready[1], &ok, 1);
        // The child must never return from here, or it would carry on running the parent's test
        // body as a second copy.
        for (;;) ::pause();
    }
    ::close(ready[1]);
    char ok = 0;
    // The read blocks until the child answers. The parent's write end is already closed, so a
    // child that dies first gives end of file here, not an endless wait.
    const bool held = ::read(ready[0], &ok, 1) == 1 && ok == 'y';
    ::close(ready[0]);
    if (!held) {
        ::kill(pid, SIGKILL);
        ::waitpid(pid, nullptr, 0);
        return -1;
    }
    // The caller now owns the child and must kill it and wait for it.
    return pid;
}

}  // namespace

TEST(DrelLock, KindsAndNullLocks) {
    EXPECT_EQ(DREL_NewLock(3, "x"), nullptr);
    // A null name is accepted for sections and mutexes in the tests below, so it is the kind 0
    // that is refused here.
    EXPECT_EQ(DREL_NewLock(0, nullptr), nullptr);
    TAVO_Nls_Init();   // the printers write to standard output from here on
    testing::internal::CaptureStdout();
    EXPECT_EQ(DREL_WriteLock(nullptr, 100), -1);
    EXPECT_EQ(DREL_ReadLock(nullptr, 100), -1);
    EXPECT_EQ(DREL_ReadUnLock(nullptr), -1);
    EXPECT_EQ(DREL_WriteUnLock(nullptr), -1);
    EXPECT_EQ(DREL_UnLock(nullptr), -1);
    EXPECT_EQ(DREL_DeleteLock(nullptr), -1);
    const std::string out = testing::internal::GetCapturedStdout();
    // The search text includes the "DREL_" prefix, so "UnLock" cannot be satisfied by the
    // "ReadUnLock" or "WriteUnLock" lines.
    for (const char* op : {"WriteLock", "ReadLock", "ReadUnLock", "WriteUnLock", "UnLock", "DeleteLock"}) {
        const std::string head = std::string("TAVO DREL_") + op + " Null lock address, drel_lock, ";
        EXPECT_NE(out.find(head), std::string::npos) << op << " in:\n" << out;
    }
    // One line for each of the six null-lock calls; the two refused creations ran before the
    // capture began.
    EXPECT_EQ(std::count(out.begin(), out.end(), '\n'), 6);
}

TEST(DrelLock, SectionIsReentrantForItsOwnerAndExcludesOthers) {
    DREL_LOCK* lock = DREL_NewLock(DREL_LOCK_SECTION, nullptr);
    ASSERT_NE(lock, nullptr);
    EXPECT_EQ(lock->is_mutex, 0);
    ASSERT_EQ(DREL_WriteLock(lock, 10), 0);
    ASSERT_EQ(DREL_ReadLock(lock, 10), 0);   // the same exclusive lock, entered again
    // Atomic because this thread reads it while the other may be writing it.
    std::atomic<bool> entered{false};
    std::thread other([&] {
        DREL_WriteLock(lock, 0);   // a section waits as long as needed
        entered = true;
        DREL_UnLock(lock);
    });
    // Two entries need two exits, and the read and write forms count on the same lock: this exit
    // leaves one level, and DREL_WriteUnLock below gives up the last.
    EXPECT_EQ(DREL_UnLock(lock), 0);
    EXPECT_FALSE(entered.load());   // still held once
    EXPECT_EQ(DREL_WriteUnLock(lock), 0);
    other.join();
    EXPECT_TRUE(entered.load());
    EXPECT_EQ(DREL_DeleteLock(lock), 0);
}

TEST(DrelLock, UnnamedMutexTimesOutForOtherThreadsAndIsReentrant) {
    testsupport::ScopedFakeClock clock;
    DREL_LOCK* lock = DREL_NewLock(DREL_LOCK_MUTEX, nullptr);
    ASSERT_NE(lock, nullptr);
    EXPECT_EQ(lock->is_mutex, 1);
    ASSERT_EQ(DREL_WriteLock(lock, 100), 0);
    ASSERT_EQ(DREL_WriteLock(lock, 100), 0);
    // 99 is neither result the lock calls are expected to give, so a match proves the thread
    // stored its own. Joining at once makes the plain int safe to read.
    int other_rc = 99;
    std::thread([&] { other_rc = DREL_WriteLock(lock, 150); }).join();
    EXPECT_EQ(other_rc, -1);
    EXPECT_GE(clock->slept_ms(), 150);   // the wait ran on the clock seam
    std::thread([&] { other_rc = DREL_UnLock(lock); }).join();
    EXPECT_EQ(other_rc, -1);   // not the owner
    EXPECT_EQ(DREL_UnLock(lock), 0);
    EXPECT_EQ(DREL_UnLock(lock), 0);
    // Two locks were matched by two unlocks, so a third finds no owner and fails.
    EXPECT_EQ(DREL_UnLock(lock), -1);   // no longer held
    std::thread([&] { other_rc = DREL_WriteLock(lock, 150); DREL_UnLock(lock); }).join();
    EXPECT_EQ(other_rc, 0);
    EXPECT_EQ(DREL_DeleteLock(lock), 0);
}

TEST(DrelLock, NamedMutexHeldByAnotherProcessTimesOutThenIsTakenWhenThatProcessDies) {
    testsupport::AgentDir dir;
    const pid_t holder = child_holding(kName);
    ASSERT_GT(holder, 0);
    DREL_LOCK* lock = DREL_NewLock(DREL_LOCK_MUTEX, kName);
    ASSERT_NE(lock, nullptr);
    {
        // The fake clock covers only the attempt that must time out, and is gone before the holder
        // is killed and reaped.
        testsupport::ScopedFakeClock clock;
        EXPECT_EQ(DREL_WriteLock(lock, 200), -1);
        EXPECT_GE(clock->slept_ms(), 200);
    }
    ::kill(holder, SIGKILL);
    ::waitpid(holder, nullptr, 0);
    EXPECT_EQ(DREL_WriteLock(lock, 200), 0);   // the kernel let the dead holder's lock go
    EXPECT_EQ(DREL_UnLock(lock), 0);
    EXPECT_EQ(DREL_DeleteLock(lock), 0);
}

TEST(DrelLock, NamedMutexLeftByAThreadThatEndedIsAcquired) {
    testsupport::AgentDir dir;
    DREL_LOCK* lock = DREL_NewLock(DREL_LOCK_MUTEX, kName);
    ASSERT_NE(lock, nullptr);
    int rc = 99;
    std::thread([&] { rc = DREL_WriteLock(lock, 200); }).join();   // ends without unlocking
    ASSERT_EQ(rc, 0);
    // The ended thread never unlocked, yet its ownership does not block this one. The single
    // unlock further down is enough to free the name for the second lock object.
    EXPECT_EQ(DREL_WriteLock(lock, 200), 0);
    // The new owner holds the name against other processes too, and gives it up cleanly.
    DREL_LOCK* second = DREL_NewLock(DREL_LOCK_MUTEX, kName);
    ASSERT_NE(second, nullptr);
    {
        testsupport::ScopedFakeClock clock;
        // Tried from another thread because this one is the owner.
        std::thread([&] { rc = DREL_WriteLock(second, 100); }).join();
        EXPECT_EQ(rc, -1);
    }
    EXPECT_EQ(DREL_UnLock(lock), 0);
    std::thread([&] { rc = DREL_WriteLock(second, 200); DREL_UnLock(second); }).join();
    EXPECT_EQ(rc, 0);
    EXPECT_EQ(DREL_DeleteLock(second), 0);
    EXPECT_EQ(DREL_DeleteLock(lock), 0);
}

TEST(DrelLibrary, LoadsASmallLibraryAndReportsMissingOnes) {
    char error[DREL_ERROR_SIZE];
    // Filled with non-zero bytes so that the empty string expected after the load must have been
    // written by the call.
    std::memset(error, 'x', sizeof error);
    DREL_LIBRARY* lib = DREL_LoadLibrary((std::string(QRN_TINY_LIB_DIR) + "\\qrntiny.dll").c_str(), error, 0);
    ASSERT_NE(lib, nullptr);
    EXPECT_STREQ(error, "");
    auto answer = reinterpret_cast<int (*)()>(DREL_GetSymbol(lib, "qrntiny_answer", error));
    ASSERT_NE(answer, nullptr);
    EXPECT_EQ(answer(), 42);
    EXPECT_EQ(DREL_GetSymbol(lib, "qrntiny_missing", error), nullptr);
    EXPECT_STREQ(error, "error 127\n");
    // The buffer still holds "error 127" from the failed lookup; a successful call clears it. The
    // answer pointer must not be called after this.
    EXPECT_EQ(DREL_FreeLibrary(lib, error), 0);
    EXPECT_STREQ(error, "");

    testsupport::AgentDir dir;
    EXPECT_EQ(DREL_LoadLibrary("EXE\\nosuch.dll", error, 0), nullptr);
    EXPECT_STREQ(error, "error 126\n");
    EXPECT_EQ(DREL_FreeLibrary(nullptr, error), -1);
    EXPECT_STREQ(error, "error 6\n");
}

TEST(DrelTime, Helpers) {
    ::setenv("TZ", "UTC", 1);
    ::tzset();
    // The difference wraps as an unsigned 32-bit value before becoming a double: 5 - 7 = -2, which
    // reads as 4294967296 - 2.
    EXPECT_EQ(DREL_DiffTime(5, 7), 4294967294.0);
    EXPECT_EQ(DREL_DiffTime(7, 5), 2.0);
    // The Unix epoch counted in 100-nanosecond steps from 1601, split into low and high 32-bit
    // halves.
    EXPECT_EQ(DREL_FileTimeToUnix({static_cast<std::uint32_t>(116444736000000000ULL & 0xFFFFFFFFu),
                                   static_cast<std::uint32_t>(116444736000000000ULL >> 32)}),
              0);
    DREL_FILETIME ft{};
    DREL_UnixToFileTime(0, &ft);
    EXPECT_EQ((static_cast<std::uint64_t>(ft.high) << 32) | ft.low, 116444736000000000ULL);
    DREL_UnixToFileTime(1700000000, &ft);
    EXPECT_EQ(DREL_FileTimeToUnix(ft), 1700000000);
    DREL_SYSTEMTIME st{};
    // Success is 1 here, unlike the lock calls, which answer 0.
    ASSERT_EQ(DREL_UnixToSystemTime(1700000000, &st), 1);   // 2023-11-14 22:13:20 UTC, a Tuesday
    EXPECT_EQ(st.year, 2023);
    EXPECT_EQ(st.month, 11);
    EXPECT_EQ(st.day, 14);
    EXPECT_EQ(st.day_of_week, 2);
    EXPECT_EQ(st.hour, 22);
    EXPECT_EQ(st.minute, 13);
    EXPECT_EQ(st.second, 20);

    testsupport::ScopedFakeClock clock(1700000000, 789);
    std::int32_t now = 0;
    EXPECT_EQ(DREL_Time(&now), 1700000000);
    EXPECT_EQ(now, 1700000000);
    EXPECT_STREQ(DREL_CTime(1700000000), "Tue Nov 14 22:13:20 2023\n");
    EXPECT_STREQ(DREL_CTime(86400 * 3), "Sun Jan 04 00:00:00 1970\n");   // the day has two digits
    EXPECT_EQ(DREL_CTime(-1), nullptr);
    char big[64], small[10];
    EXPECT_STREQ(DREL_Now(big, sizeof big), "Tue Nov 14 22:13:20 2023");
    // Ten bytes hold nine characters and the terminator, so the text is cut, not refused. DREL_Now
    // also leaves off the newline that DREL_CTime adds.
    EXPECT_STREQ(DREL_Now(small, sizeof small), "Tue Nov 1");
    char copy[8];
    EXPECT_STREQ(DREL_CTimeCopy(1700000000, copy, sizeof copy), "Tue Nov");
    char stamp[32];
    EXPECT_EQ(DREL_TimeStamp(stamp, sizeof stamp), 18);
    // 4 digits of month and day, 2 spaces, 8 for the time and 4 for ".789" make the 18 returned,
    // terminator not counted.
    EXPECT_STREQ(stamp, "1114  22:13:20.789");

    const std::uint32_t before = DREL_TickCount(nullptr);
    DREL_Sleep(2);
    std::uint32_t after = 0;
    // EXPECT_EQ takes its operands by reference, so the second is read after the call has filled
    // it.
    EXPECT_EQ(DREL_TickCount(&after), after);
    // DREL_Sleep takes seconds while ticks are milliseconds, so 2 becomes 2000. Unsigned
    // subtraction stays right even if the counter wraps between the readings.
    EXPECT_EQ(after - before, 2000u);
    EXPECT_EQ(clock->slept_ms(), 2000);
}

TEST(DrelTime, CTimeBufferIsPerThread) {
    ::setenv("TZ", "UTC", 1);
    ::tzset();
    // Keeps the pointer, not a copy: with one shared buffer the other thread's call would change
    // this text to the February date. That thread copies its own result into a string before it
    // ends.
    const char* mine = DREL_CTime(0);
    std::string theirs;
    std::thread([&] { theirs = DREL_CTime(86400 * 40); }).join();
    EXPECT_STREQ(mine, "Thu Jan 01 00:00:00 1970\n");
    EXPECT_EQ(theirs, "Tue Feb 10 00:00:00 1970\n");
}
