/*
 * Exercises named objects that exist while some handle is open on them and that double as
 * recursive mutexes. Each test first sets up an AgentDir, so its names start out unused, and then
 * drives creation, probing, waiting and release through threads, a forked child or a helper
 * process. Failure causes come from last_error(), read straight after the failing call. Waits
 * expected to time out run under a fake clock, so they cost no real time.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <thread>

#include "runtime/platform/plat_error.h"
#include "runtime/platform/plat_kobj.h"
#include "runtime/platform/plat_state.h"
#include "tests/doubles/proc_double.h"
#include "tests/support/agent_dir.h"
#include "tests/support/fake_clock.h"
#include "tests/support/other_account.h"

namespace {

TEST(PlatKobj, ObjectLivesWhileAHandleIsOpen) {
    testsupport::AgentDir dir;
    EXPECT_EQ(plat::kobj_exists("Global\\K1"), 0);
    EXPECT_EQ(plat::kobj_open("Global\\K1"), nullptr);
    EXPECT_EQ(plat::last_error(), plat::kErrFileNotFound);

    // Starts as true so that the false checked below must have been written by kobj_create.
    bool existed = true;
    plat::KObj* a = plat::kobj_create("Global\\K1", &existed);
    ASSERT_NE(a, nullptr);
    EXPECT_FALSE(existed);
    plat::KObj* b = plat::kobj_create("Global\\K1", &existed);
    ASSERT_NE(b, nullptr);
    EXPECT_TRUE(existed);
    // Creating a name that is already in use still returns a usable handle; only existed and
    // last_error() tell the caller it joined an existing object.
    EXPECT_EQ(plat::last_error(), plat::kErrAlreadyExists);
    plat::KObj* c = plat::kobj_open("Global\\K1");
    ASSERT_NE(c, nullptr);
    EXPECT_EQ(plat::kobj_exists("Global\\K1"), 1);

    EXPECT_TRUE(plat::kobj_close(a));
    EXPECT_TRUE(plat::kobj_close(b));
    EXPECT_EQ(plat::kobj_exists("Global\\K1"), 1);   // c still holds it
    EXPECT_TRUE(plat::kobj_close(c));
    EXPECT_EQ(plat::kobj_exists("Global\\K1"), 0);
    plat::KObj* d = plat::kobj_create("Global\\K1", &existed);
    ASSERT_NE(d, nullptr);
    EXPECT_FALSE(existed);   // made again after the last holder left
    plat::kobj_close(d);
    EXPECT_FALSE(plat::kobj_close(nullptr));
    EXPECT_EQ(plat::last_error(), plat::kErrInvalidHandle);
}

// A name with the Global or Local prefix, or with none, reaches the same object.
TEST(PlatKobj, NamesShareOneNamespaceKeepCaseAndStayInTheDirectory) {
    testsupport::AgentDir dir;
    plat::KObj* g = plat::kobj_create("Global\\Name_1");
    ASSERT_NE(g, nullptr);
    EXPECT_EQ(plat::kobj_exists("Name_1"), 1);
    EXPECT_EQ(plat::kobj_exists("Local\\Name_1"), 1);
    EXPECT_EQ(plat::kobj_exists("name_1"), 0);   // names keep their case
    plat::kobj_close(g);

    const std::string objdir = plat::state_root() + "/kobj/";
    for (const char* odd : {"..", "../x", "a/b", "Global\\..\\..\\etc", "A1,Software\\X,3", "sp ace%"}) {
        // The file must sit directly in objdir: the rfind at position 0 is a prefix test, and no
        // further slash may follow. The name ".." passes both checks, so it is ruled out
        // separately.
        std::string f = plat::kobj_file(odd);
        ASSERT_EQ(f.rfind(objdir, 0), 0u) << odd;
        EXPECT_EQ(f.find('/', objdir.size()), std::string::npos) << odd;
        EXPECT_NE(f.substr(objdir.size()), "..") << odd;
        plat::KObj* h = plat::kobj_create(odd);
        ASSERT_NE(h, nullptr) << odd;
        EXPECT_EQ(plat::kobj_exists(odd), 1) << odd;
        plat::kobj_close(h);
    }
    // If a slash were written as %2F and a percent sign left alone, these two names would share
    // one file and so one object.
    EXPECT_NE(plat::kobj_file("a/b"), plat::kobj_file("a%2Fb"));

    // Over-long names: a readable prefix, a hash, and still one object per name.
    std::string long1(600, 'x');
    // Differs from long1 only in character 601, which a plain cut to 200 characters would lose,
    // merging the two names.
    std::string long2 = long1 + "y";
    std::string f1 = plat::kobj_file(long1);
    EXPECT_LE(f1.size() - objdir.size(), 200u);
    EXPECT_EQ(f1.substr(objdir.size(), 10), "xxxxxxxxxx");
    EXPECT_NE(f1, plat::kobj_file(long2));
    plat::KObj* h = plat::kobj_create(long1);
    ASSERT_NE(h, nullptr);
    EXPECT_EQ(plat::kobj_exists(long2), 0);
    plat::kobj_close(h);

    EXPECT_EQ(plat::kobj_create(""), nullptr);
    EXPECT_EQ(plat::last_error(), plat::kErrInvalidName);
    // Only the prefix is given, so nothing is left to name an object.
    EXPECT_EQ(plat::kobj_create("Global\\"), nullptr);
}

// Checks of a few names in turn, as a process that watches others makes them, each find their
// own object, and under another state root the same names are other objects.
TEST(PlatKobj, ChecksOfNamesInTurnFindEachItsOwnObject) {
    testsupport::AgentDir dir;
    plat::KObj* a = plat::kobj_create("Global\\Seen_A");
    ASSERT_NE(a, nullptr);
    plat::KObj* c = plat::kobj_create("sp ace%");
    ASSERT_NE(c, nullptr);
    // Present and absent names alternate, and the rounds repeat, so an answer remembered from an
    // earlier check would show up under the wrong name.
    for (int round = 0; round < 3; ++round) {
        EXPECT_EQ(plat::kobj_exists("Global\\Seen_A"), 1) << round;
        EXPECT_EQ(plat::kobj_exists("Global\\Seen_B"), 0) << round;
        EXPECT_EQ(plat::kobj_exists("sp ace%"), 1) << round;
        EXPECT_EQ(plat::kobj_exists("Local\\Seen_A"), 1) << round;
        EXPECT_EQ(plat::kobj_exists("sp ace%"), 1) << round;
        EXPECT_EQ(plat::kobj_exists("Global\\Seen_B"), 0) << round;
    }
    {
        // Nested on purpose: it switches the state root for this block, and the check after the
        // block needs the first root back while a and c are still open.
        testsupport::AgentDir other;
        EXPECT_EQ(plat::kobj_exists("Global\\Seen_A"), 0);
        EXPECT_EQ(plat::kobj_exists("sp ace%"), 0);
    }
    EXPECT_EQ(plat::kobj_exists("Global\\Seen_A"), 1);
    plat::kobj_close(a);
    EXPECT_EQ(plat::kobj_exists("Global\\Seen_A"), 0);
    EXPECT_EQ(plat::kobj_exists("sp ace%"), 1);
    plat::kobj_close(c);
}

TEST(PlatKobj, LockFilesArePrivateToTheAccount) {
    testsupport::AgentDir dir;
    plat::KObj* h = plat::kobj_create("Global\\Priv");
    ASSERT_NE(h, nullptr);
    struct stat st {};
    ASSERT_EQ(::stat((plat::state_root() + "/kobj").c_str(), &st), 0);
    // The mask drops the file type bits that st_mode also carries.
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    ASSERT_EQ(::stat(plat::kobj_file("Global\\Priv").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    plat::kobj_close(h);
}

TEST(PlatKobj, AnotherAccountCanNeitherProbeNorSquat) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as another account";
    testsupport::AgentDir dir;
    plat::KObj* h = plat::kobj_create("Global\\Owned");
    ASSERT_NE(h, nullptr);
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        // The child leaves through _exit, so it never runs the destructor of its copy of dir or
        // the rest of the test run. The codes 10 to 12 tell which step failed.
        if (!testsupport::become(testsupport::nobody())) ::_exit(10);
        // The answer must be -1, not 0: a caller denied access cannot tell whether the object
        // exists.
        if (plat::kobj_exists("Global\\Owned") != -1 || plat::last_error() != plat::kErrAccessDenied) ::_exit(11);
        if (plat::kobj_create("Global\\Squat") != nullptr || plat::last_error() != plat::kErrAccessDenied) ::_exit(12);
        ::_exit(0);
    }
    int st = 0;
    ::waitpid(pid, &st, 0);
    EXPECT_TRUE(WIFEXITED(st));
    EXPECT_EQ(WEXITSTATUS(st), 0);
    plat::kobj_close(h);
}

TEST(PlatKobj, OwnershipIsRecursiveAndExcludesOtherHandles) {
    testsupport::AgentDir dir;
    testsupport::ScopedFakeClock clock;
    plat::KObj* a = plat::kobj_create("Global\\Own");
    plat::KObj* b = plat::kobj_create("Global\\Own");
    ASSERT_NE(a, nullptr);
    ASSERT_NE(b, nullptr);
    EXPECT_EQ(plat::kobj_wait(a, 0), 0u);
    EXPECT_EQ(plat::kobj_wait(a, 0), 0u);   // again by the owner

    // 99 is none of the expected results, so a thread that never stored one cannot pass for a
    // success.
    std::uint32_t other = 99;
    std::thread t([&] { other = plat::kobj_wait(b, 3000); });
    t.join();
    EXPECT_EQ(other, plat::kErrWaitTimeout);
    EXPECT_GE(clock->slept_ms(), 3000);
    // The 10 ms of slack allows the last sleep to run slightly past the 3000 ms limit.
    EXPECT_LE(clock->slept_ms(), 3010);

    // Uses the very handle that holds ownership, but from another thread: ownership belongs to the
    // thread that waited, not to whoever has the handle.
    std::thread n([&] { other = plat::kobj_release(a) ? 0 : plat::last_error(); });
    n.join();
    EXPECT_EQ(other, plat::kErrNotOwner);

    // Two waits need two releases: the count goes from 2 to 1, where b still times out, then to 0,
    // and a third release fails.
    EXPECT_TRUE(plat::kobj_release(a));
    std::thread t2([&] { other = plat::kobj_wait(b, 0); });   // still held once
    t2.join();
    EXPECT_EQ(other, plat::kErrWaitTimeout);
    EXPECT_TRUE(plat::kobj_release(a));
    EXPECT_FALSE(plat::kobj_release(a));
    std::thread t3([&] {
        other = plat::kobj_wait(b, 0);
        // Must run on this thread, since it is the owner after the wait.
        plat::kobj_release(b);
    });
    t3.join();
    EXPECT_EQ(other, 0u);
    plat::kobj_close(a);
    plat::kobj_close(b);
}

TEST(PlatKobj, ThreadsSharingOneHandleAreExcluded) {
    testsupport::AgentDir dir;
    plat::KObj* h = plat::kobj_create("Global\\Shared");
    ASSERT_NE(h, nullptr);
    std::atomic<int> inside{0};
    std::atomic<int> worst{0};
    auto body = [&] {
        for (int i = 0; i < 200; ++i) {
            // A failed ASSERT returns from the lambda only, so the other thread carries on and
            // both joins still run.
            ASSERT_EQ(plat::kobj_wait(h, plat::kWaitInfinite), 0u);
            // The increment yields the new count: 1 for a thread that is alone, 2 if the other is
            // inside as well.
            int now = ++inside;
            if (now > worst) worst = now;
            --inside;
            plat::kobj_release(h);
        }
    };
    std::thread t1(body);
    std::thread t2(body);
    t1.join();
    t2.join();
    EXPECT_EQ(worst.load(), 1);
    plat::kobj_close(h);
}

TEST(PlatKobj, AnotherProcessHoldsAndOwnsUntilItEnds) {
    testsupport::AgentDir dir;
    // The steps run in order, so "ready" is reported only after ownership is taken; checking
    // earlier would race with the helper.
    testsupport::ProcDouble holder({"own:Global\\A1,Software-X,3", "ready", "wait"});
    ASSERT_TRUE(holder.wait_for("ready"));

    bool existed = false;
    EXPECT_EQ(plat::kobj_exists("Global\\A1,Software-X,3"), 1);
    plat::KObj* h = plat::kobj_create("Global\\A1,Software-X,3", &existed);
    ASSERT_NE(h, nullptr);
    EXPECT_TRUE(existed);
    {
        testsupport::ScopedFakeClock clock;
        EXPECT_EQ(plat::kobj_wait(h, 500), plat::kErrWaitTimeout);
    }
    holder.kill();   // a dead owner frees the mutex: nothing is "abandoned"
    // A zero timeout leaves no time for a late release, so this relies on the holder being gone
    // once kill() returns.
    EXPECT_EQ(plat::kobj_wait(h, 0), 0u);
    EXPECT_TRUE(plat::kobj_release(h));
    plat::kobj_close(h);
    EXPECT_EQ(plat::kobj_exists("Global\\A1,Software-X,3"), 0);
}

TEST(PlatKobj, HandlesAreNotInheritedByChildren) {
    testsupport::AgentDir dir;
    plat::KObj* h = plat::kobj_create("Global\\NoInherit");
    ASSERT_NE(h, nullptr);
    // Started while h is open and still running at the check below; an inherited handle would keep
    // the object alive after the close here.
    testsupport::ProcDouble child({"ready", "wait"});
    ASSERT_TRUE(child.wait_for("ready"));
    plat::kobj_close(h);
    EXPECT_EQ(plat::kobj_exists("Global\\NoInherit"), 0);
    EXPECT_EQ(child.finish(), 0);
}

}  // namespace
