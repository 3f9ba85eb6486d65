/*
 * Checks the runtime's named and numbered locks through their return codes and the names they
 * build. Numbered locks turn text such as "102 SUBTABLE_Mutex" into an id, and that id selects a
 * section for threads of one process; mutexes opened by name also exclude other processes. Threads
 * that count how many are inside prove exclusion, while child processes hold a name or own a mutex
 * where a second process is needed. In these calls 1 means success, 2 failure or timeout, and 59
 * that the name already exists.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <string>
#include <thread>

#include "runtime/core/os_diag.h"
#include "runtime/os/os_ipc.h"
#include "tests/doubles/proc_double.h"
#include "tests/os/os_test_util.h"
#include "tests/support/agent_dir.h"
#include "tests/support/config_tables.h"
#include "tests/support/fake_clock.h"

namespace {

// The id is the number before the first blank, with one exception: the exact text "101
// TABLE_Mutex" gives -1. A single trailing blank breaks that match and gives 101. Text without a
// blank, such as "102X", gives 0, as does text whose first word is not a number.
TEST(OsIpcNumbered, SemIdTable) {
    struct Case {
        const char* name;
        std::int64_t id;
    } cases[] = {{"101 TABLE_Mutex", -1},
                 {"101 x", 101},
                 {"101 TABLE_Mutex ", 101},
                 {"102 SUBTABLE_Mutex", 102},
                 {"103 LOADTABLE_Mutex", 103},
                 {"111 XML_Mutex", 111},
                 {"102X", 0},
                 {"Software\\Morvex Software\\QUARNEL/Agent\\CONFIG", 0},
                 {"", 0},
                 {"7 enc", 7}};
    for (const Case& c : cases) {
        // Starts at a value no case expects, so a call that returns 1 without writing the id is
        // noticed.
        std::int64_t id = 12345;
        EXPECT_EQ(OS_IPC_sem_create(&id, c.name, 30), 1);
        EXPECT_EQ(id, c.id) << c.name;
    }
    // The blank sits after 2000 digits, beyond the part that is copied, so the cut text has none
    // and yields 0 just as "102X" does.
    std::string long_name(2000, '9');   // bounded copy; atoi of the cut text
    std::int64_t id = 0;
    EXPECT_EQ(OS_IPC_sem_create(&id, (long_name + " x").c_str(), 0), 1);
    EXPECT_EQ(id, 0);
    char name2[OS_IPC_LOCK_NAME_SIZE];
    EXPECT_EQ(OS_IPC_sem_make_name2("ENC_INIT", name2, 5), 1);
    EXPECT_STREQ(name2, "5 ENC_INIT");
}

TEST(OsIpcNumbered, TableMutexTakesNoLockOthersExcludeThreads) {
    // -1 locks nothing: another thread gets straight through while this one "holds" it.
    EXPECT_EQ(OS_IPC_sem_lock(-1, 0), 1);
    std::atomic<bool> passed{false};
    std::thread t([&] {
        OS_IPC_sem_lock(-1, 0);
        OS_IPC_sem_unlock(-1);
        passed = true;
    });
    t.join();
    EXPECT_TRUE(passed);
    EXPECT_EQ(OS_IPC_sem_unlock(-1), 1);

    // The ids cover the default section (0 and 7) and the listed ones. If a section let two
    // threads in together, the count inside could reach 2; a worst value of 1 means they took
    // turns.
    for (std::int64_t id : {0LL, 7LL, 101LL, 102LL, 103LL, 111LL, 112LL}) {
        std::atomic<int> inside{0};
        std::atomic<int> worst{0};
        auto body = [&] {
            for (int i = 0; i < 2000; ++i) {
                OS_IPC_sem_lock(id, 0);
                // The same thread enters twice, so a section that is not recursive would hang
                // here. Two leaves must follow, or the other thread could never enter.
                OS_IPC_sem_lock(id, 0);   // recursive
                int now = ++inside;
                if (now > worst) worst = now;
                --inside;
                OS_IPC_sem_unlock(id);
                OS_IPC_sem_unlock(id);
            }
        };
        std::thread a(body);
        std::thread b(body);
        a.join();
        b.join();
        EXPECT_EQ(worst.load(), 1) << id;
    }
}

TEST(OsIpcNumbered, DefaultSectionIsSharedAndListedOnesAreSeparate) {
    EXPECT_EQ(OS_IPC_init_registry_critical_section(), 1);
    // Id 7 has no section of its own and falls back to the one id 0 uses. Holding it here must
    // block a thread asking for 0 but not one asking for 102.
    OS_IPC_sem_lock(7, 0);
    std::atomic<int> result{0};
    std::thread t([&] {
        // Section 102 is free; the default section (shared by 0 and 7) is held by the main thread.
        OS_IPC_sem_lock(102, 0);
        OS_IPC_sem_unlock(102);
        result = 1;
    });
    t.join();
    EXPECT_EQ(result.load(), 1);
    std::atomic<bool> got_default{false};
    std::thread u([&] {
        OS_IPC_sem_lock(0, 0);
        got_default = true;
        OS_IPC_sem_unlock(0);
    });
    std::this_thread::yield();
    EXPECT_FALSE(got_default.load());
    // Must come before the join: the thread waits for this section and could not finish while it
    // is held.
    OS_IPC_sem_unlock(7);
    u.join();
    EXPECT_TRUE(got_default.load());
    EXPECT_EQ(OS_IPC_sem_delete(0), 1);

    // A leave by a thread that does not hold the section changes nothing.
    OS_IPC_sem_lock(112, 0);
    std::thread stray([] { OS_IPC_sem_unlock(112); });
    // Joined before the next thread starts, so the stray leave has surely happened by the time the
    // section is tried.
    stray.join();
    std::atomic<bool> got{false};
    std::thread w([&] {
        OS_IPC_sem_lock(112, 0);
        got = true;
        OS_IPC_sem_unlock(112);
    });
    std::this_thread::yield();
    EXPECT_FALSE(got.load());
    OS_IPC_sem_unlock(112);
    w.join();
    EXPECT_TRUE(got.load());
}

TEST(OsIpcSections, TrackingSslWmiAndCallerSections) {
    // A null section pointer is accepted by these calls. Entering twice on one thread and leaving
    // twice shows that it nests.
    EXPECT_EQ(OS_IPC_sem_lock2(nullptr, 0), 1);
    EXPECT_EQ(OS_IPC_sem_lock2(nullptr, 0), 1);
    EXPECT_EQ(OS_IPC_sem_unlock2(nullptr), 1);
    EXPECT_EQ(OS_IPC_sem_unlock2(nullptr), 1);
    EXPECT_EQ(OS_IPC_sem_waiters2(nullptr), 0);
    EXPECT_EQ(OS_IPC_COMM_SSL_init_cs(), 1);
    EXPECT_EQ(OS_IPC_COMM_SSL_enter_cs(), 1);
    EXPECT_EQ(OS_IPC_COMM_SSL_leave_cs(), 1);
    EXPECT_EQ(OS_IPC_WMIList_init_cs(), 1);
    EXPECT_EQ(OS_IPC_WMIList_enter_cs(), 1);
    EXPECT_EQ(OS_IPC_WMIList_leave_cs(), 1);

    OS_IPC_CS cs{};
    // A caller's own section has to be initialised before the first enter and is deleted only
    // after both threads have been joined.
    EXPECT_EQ(OS_IPC_cs_init(&cs), 1);
    std::atomic<int> inside{0};
    std::atomic<int> worst{0};
    auto body = [&] {
        for (int i = 0; i < 2000; ++i) {
            OS_IPC_cs_enter(&cs);
            int now = ++inside;
            if (now > worst) worst = now;
            --inside;
            OS_IPC_cs_leave(&cs);
        }
    };
    std::thread a(body);
    std::thread b(body);
    a.join();
    b.join();
    EXPECT_EQ(worst.load(), 1);
    EXPECT_EQ(OS_IPC_cs_delete(&cs), 1);
}

// A global name is the instance, the key and the number joined by commas, with each backslash in
// the key turned into '-' because the prefix uses one as its separator. Without an instance its
// field stays empty but the comma remains. An upgrade name carries the version, or "no_ver" when
// none is configured.
TEST(OsIpcNames, GlobalAndUpgradeNames) {
    testsupport::AgentDir dir;
    testsupport::ConfigTables config(dir);
    char out[600];
    ostest::set_agent_env("A1");
    EXPECT_EQ(OS_IPC_create_global_mutex_name("Software\\X\\Y", "3", out, sizeof out), 1);
    EXPECT_STREQ(out, "Global\\A1,Software-X-Y,3");
    ostest::set_agent_env(nullptr);
    EXPECT_EQ(OS_IPC_create_global_mutex_name("T", "1", out, sizeof out), 1);
    EXPECT_STREQ(out, "Global\\,T,1");
    EXPECT_EQ(OS_IPC_create_upgrade_mutex_name("qrnag", out, sizeof out), 1);
    EXPECT_STREQ(out, "Global\\qrnag__no_ver_upgrade");
    config.set("CONFIG", "FIX_NUMBER", "1.9.0.21.100");   // the version is what follows the first '.'
    ostest::set_agent_env("A1");
    EXPECT_EQ(OS_IPC_create_upgrade_mutex_name("qrnag", out, sizeof out), 1);
    EXPECT_STREQ(out, "Global\\qrnag_A1_9.0.21.100_upgrade");

    // A name that does not fit is refused with 2 and an empty string, never cut, since a cut name
    // could match that of another lock.
    char small[10];
    EXPECT_EQ(OS_IPC_create_global_mutex_name("Software\\X\\Y", "3", small, sizeof small), 2);
    EXPECT_STREQ(small, "");
}

// The two ways of creating differ when the name exists: both return 59, but the plain one still
// hands back an open handle that must be closed, while the "new" one sets the handle to null.
TEST(OsIpcMutex, CreateCloseInOneProcess) {
    testsupport::AgentDir dir;
    OS_IPC_MUTEX a = nullptr;
    OS_IPC_MUTEX b = reinterpret_cast<OS_IPC_MUTEX>(1);
    EXPECT_EQ(OS_IPC_mutex_create(&a, "Global\\A1,T,1"), 1);
    EXPECT_EQ(OS_IPC_mutex_create(&b, "Global\\A1,T,1"), 59);
    EXPECT_NE(b, nullptr);   // still open
    OS_IPC_MUTEX c = reinterpret_cast<OS_IPC_MUTEX>(1);
    EXPECT_EQ(OS_IPC_mutex_create_new(&c, "Global\\A1,T,1"), 59);
    EXPECT_EQ(c, nullptr);
    EXPECT_EQ(OS_IPC_mutex_close(a), 1);
    EXPECT_EQ(OS_IPC_mutex_close(b), 1);
    // The name is free again because both handles to it, a and b, have been closed.
    EXPECT_EQ(OS_IPC_mutex_create_new(&c, "Global\\A1,T,1"), 1);
    EXPECT_EQ(OS_IPC_mutex_close(c), 1);
    EXPECT_EQ(OS_IPC_mutex_close(nullptr), 1);
    OS_IPC_MUTEX bad = reinterpret_cast<OS_IPC_MUTEX>(1);
    EXPECT_EQ(OS_IPC_mutex_create(&bad, ""), 2);
    EXPECT_EQ(bad, nullptr);
}

TEST(OsIpcMutex, AnotherProcessHoldsTheName) {
    testsupport::AgentDir dir;
    testsupport::ProcDouble holder({"mutex:Global\\A1,Software-X-Y,3", "ready", "wait", "exit:0"});
    ASSERT_TRUE(holder.wait_for("ready"));
    OS_IPC_MUTEX h = reinterpret_cast<OS_IPC_MUTEX>(1);
    // The holder has reported "ready", so its mutex exists before this call; without that wait the
    // result would depend on which process ran first.
    EXPECT_EQ(OS_IPC_mutex_create_new(&h, "Global\\A1,Software-X-Y,3"), 59);
    EXPECT_EQ(h, nullptr);
    EXPECT_EQ(holder.finish(), 0);
    EXPECT_EQ(OS_IPC_mutex_create_new(&h, "Global\\A1,Software-X-Y,3"), 1);
    EXPECT_NE(h, nullptr);
    OS_IPC_mutex_close(h);
}

TEST(OsIpcMutex, SemaphoreLockedTimesOutWhileAnotherProcessOwnsIt) {
    testsupport::AgentDir dir;
    testsupport::ScopedFakeClock clock;
    testsupport::ProcDouble owner({"own:Global\\Upg", "ready", "wait"});
    ASSERT_TRUE(owner.wait_for("ready"));
    OS_IPC_MUTEX h = nullptr;
    // 59 still gives a usable handle to the other process's mutex. Having the handle is not owning
    // it; that takes the lock call below.
    ASSERT_EQ(OS_IPC_mutex_create(&h, "Global\\Upg"), 59);
    EXPECT_EQ(semaphore_locked(h, 2000), 2);
    // The wait runs on the fake clock, so the two seconds are counted rather than spent.
    EXPECT_GE(clock->slept_ms(), 2000);
    EXPECT_EQ(owner.finish(), 0);   // the owner ends: the mutex is free, not "abandoned"
    EXPECT_EQ(semaphore_locked(h, 2000), 1);
    EXPECT_EQ(semaphore_locked(h, 0), 1);   // recursive for its owner
    EXPECT_EQ(OS_IPC_mutex_unlock(h), 1);   // releases once and closes
}

TEST(OsIpcMutex, UnlockWithoutOwnershipFailsButStillCloses) {
    testsupport::AgentDir dir;
    OS_IPC_MUTEX h = nullptr;
    // Creating a mutex does not make the caller its owner, so the unlock that follows has nothing
    // to release and returns 2. It closes the handle all the same, and h must not be used after
    // it.
    ASSERT_EQ(OS_IPC_mutex_create(&h, "Global\\NotOwned"), 1);
    EXPECT_EQ(OS_IPC_mutex_unlock(h), 2);
    OS_IPC_MUTEX again = nullptr;
    EXPECT_EQ(OS_IPC_mutex_create_new(&again, "Global\\NotOwned"), 1);   // the handle was closed
    OS_IPC_mutex_close(again);
}

}  // namespace
