// Process inspection through /proc.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "runtime/platform/plat_error.h"
#include "runtime/platform/plat_procinfo.h"
#include "runtime/platform/plat_thread.h"
#include "tests/support/child_process.h"
#include "tests/support/other_account.h"

namespace {

using testsupport::Child;

// The child is followed from its start to its end: it says "go", replaces itself with another
// program, is read by id, then killed and asked for again.
TEST(PlatProcinfo, ListsProcessesAndReadsCommandLinesAndImages) {
    std::vector<int> ids;
    ASSERT_TRUE(plat::list_process_ids(&ids));
    EXPECT_NE(std::find(ids.begin(), ids.end(), ::getpid()), ids.end());
    // The vector still holds the ids of the first call, so a size of 1 shows both that the limit
    // holds and that old contents are replaced.
    ASSERT_TRUE(plat::list_process_ids(&ids, 1));
    EXPECT_EQ(ids.size(), 1u);

    // A program started with arguments: NULs between them become blanks, none at the end.
    Child child([](Child& self) {
        self.write_line("go");
        char a0[] = QRN_PROC_DOUBLE_PATH;
        char a1[] = "sleep:100000";
        // The kernel ends each argument with a NUL, so an empty last one leaves two NULs in a row:
        // one becomes the blank, the other is dropped.
        char a2[] = "";
        char* argv[] = {a0, a1, a2, nullptr};
        ::execv(a0, argv);
        return 1;
    });
    ASSERT_EQ(child.read_line(), "go");
    const std::string expected = std::string(QRN_PROC_DOUBLE_PATH) + " sleep:100000 ";
    std::string line;
    // "go" is written before execv, so the child may still show the test's own command line. The
    // loop allows about 10 s (2000 times 5 ms) for the new one to appear.
    for (int i = 0; i < 2000 && line != expected; ++i) {
        plat::process_command_line(child.pid(), &line);
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    EXPECT_EQ(line, expected);   // the empty last argument leaves its blank
    ASSERT_TRUE(plat::process_command_line(child.pid(), &line, 6));
    EXPECT_EQ(line, expected.substr(0, 6));
    std::string image;
    ASSERT_TRUE(plat::process_image_path(child.pid(), &image));
    EXPECT_EQ(image, std::filesystem::canonical(QRN_PROC_DOUBLE_PATH).string());

    // A kill ends it with SIGKILL.
    EXPECT_TRUE(plat::kill_process(child.pid()));
    // A death by signal is given as 128 plus its number, here 128 + 9 = 137. The wait also
    // collects the child, so the calls below ask about a process that is gone.
    EXPECT_EQ(child.wait(), 128 + SIGKILL);
    EXPECT_FALSE(plat::process_command_line(child.pid(), &line));
    // The line held six characters from the limited read, so a failed read must clear it.
    EXPECT_EQ(line, "");
    EXPECT_FALSE(plat::process_image_path(child.pid(), &image));
    EXPECT_FALSE(plat::kill_process(child.pid()));
    EXPECT_FALSE(plat::kill_process(0));    // never the process group
    EXPECT_FALSE(plat::kill_process(-1));   // nor every process
}

TEST(PlatProcinfo, ThreadLivesWhileItsTaskEntryExists) {
    EXPECT_EQ(plat::thread_alive(plat::thread_id()), 1);
    long ended = 0;
    std::thread t([&] { ended = plat::thread_id(); });
    // The join makes the write to ended visible here, and makes sure the thread is over before its
    // id is asked about.
    t.join();
    EXPECT_EQ(plat::thread_alive(ended), 0);
    EXPECT_EQ(plat::thread_alive(0), 0);
    EXPECT_EQ(plat::thread_alive(-5), 0);
}

TEST(PlatProcinfo, ProcessLivesUntilItEndsEvenWhileNotYetReaped) {
    EXPECT_EQ(plat::process_alive(::getpid()), 1);
    // To kill, 0 means the caller's group, -1 every process it may signal, and a negative id a
    // group. The last error is reset in each round so that the check sees what this call set.
    for (int id : {0, -1, -::getpid()}) {   // group ids, never one process
        plat::set_last_error(plat::kErrSuccess);
        EXPECT_EQ(plat::process_alive(id), 0) << id;
        EXPECT_EQ(plat::last_error(), plat::kErrInvalidParameter) << id;
    }

    Child child([](Child&) {
        ::pause();
        return 0;
    });
    EXPECT_EQ(plat::process_alive(child.pid()), 1);
    ASSERT_EQ(::kill(child.pid(), SIGKILL), 0);
    // Ended but not reaped: the signal test still succeeds, the process has ended all the same.
    siginfo_t info{};
    // WNOWAIT waits for the end but leaves the child uncollected, so its id still exists and
    // child.wait() can fetch the status later.
    ASSERT_EQ(::waitid(P_PID, static_cast<id_t>(child.pid()), &info, WEXITED | WNOWAIT), 0);
    EXPECT_EQ(plat::process_alive(child.pid()), 0);
    EXPECT_EQ(plat::last_error(), plat::kErrInvalidParameter);
    EXPECT_EQ(child.wait(), 128 + SIGKILL);
    EXPECT_EQ(plat::process_alive(child.pid()), 0);
}

TEST(PlatProcinfo, ProcessWeMayNotSignalIsAlive) {
    // A process of another user: as root the child gives up its rights and looks at its parent;
    // otherwise process 1 is such a process already.
    Child child([](Child& self) {
        int target = 1;
        if (::geteuid() == 0) {
            target = static_cast<int>(::getppid());
            if (!testsupport::become(testsupport::nobody())) return 3;
        }
        errno = 0;
        // Signal 0 sends nothing and only tests existence and permission. EPERM therefore means
        // that the process exists but belongs to someone else.
        const bool denied = ::kill(target, 0) != 0 && errno == EPERM;
        // The last error starts as a failure, so the final 0 in "denied 1 0" proves that
        // process_alive reset it.
        plat::set_last_error(plat::kErrGenFailure);
        const int alive = plat::process_alive(target);
        self.write_line(std::string(denied ? "denied" : "allowed") + " " + std::to_string(alive) + " " +
                        std::to_string(plat::last_error()));
        return 0;
    });
    const std::string seen = child.read_line();
    EXPECT_EQ(child.wait(), 0);
    if (::geteuid() != 0 && seen.rfind("allowed", 0) == 0) GTEST_SKIP() << "process 1 is ours here";
    EXPECT_EQ(seen, "denied 1 0");
}

TEST(PlatProcinfo, CanonicalPathsAndPrivileges) {
    std::string out;
    ASSERT_TRUE(plat::canonical_path("/tmp/../tmp/.", &out));
    // The expected value is resolved too, since /tmp may itself be a symbolic link.
    EXPECT_EQ(out, std::filesystem::canonical("/tmp").string());
    EXPECT_FALSE(plat::canonical_path("/no/such/dir/at/all", &out));
    EXPECT_TRUE(plat::enable_privilege("SeDebugPrivilege"));
}

}  // namespace
