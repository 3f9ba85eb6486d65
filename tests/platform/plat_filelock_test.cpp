#include "runtime/platform/plat_filelock.h"

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <string>

#include "runtime/platform/plat_error.h"
#include "tests/support/agent_dir.h"

TEST(PlatFileLock, RangesExcludeOtherOpensAndSurviveClosingADuplicate) {
    testsupport::AgentDir dir;
    dir.write("DATA/shared.log", "");
    const std::string path = dir.path() + "/DATA/shared.log";
    const int a = ::open(path.c_str(), O_RDWR);
    const int b = ::open(path.c_str(), O_RDWR);
    ASSERT_GE(a, 0);
    ASSERT_GE(b, 0);
    ASSERT_TRUE(plat::file_lock_range(a, 0, 10, false));
    EXPECT_FALSE(plat::file_lock_range(b, 5, 1, false));   // overlaps, even within one process
    EXPECT_EQ(plat::last_error(), plat::kErrLockViolation);
    EXPECT_TRUE(plat::file_lock_range(b, 10, 5, false));   // beside it
    EXPECT_TRUE(plat::file_unlock_range(b, 10, 5));

    const int dup = ::dup(a);
    ::close(dup);   // a record lock of the process would be gone now; this one stays
    EXPECT_FALSE(plat::file_lock_range(b, 0, 1, false));

    // Another process finds it held, then waits and gets it once the parent unlocks.
    int tried[2];
    ASSERT_EQ(::pipe(tried), 0);
    const pid_t child = ::fork();
    if (child == 0) {
        const int c = ::open(path.c_str(), O_RDWR);
        const bool busy = !plat::file_lock_range(c, 0, 1, false);
        (void)!::write(tried[1], "t", 1);
        const bool got = plat::file_lock_range(c, 0, 1, true);
        ::_exit(busy && got ? 0 : 1);
    }
    char t = 0;
    ASSERT_EQ(::read(tried[0], &t, 1), 1);
    EXPECT_TRUE(plat::file_unlock_range(a, 0, 10));
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    ::close(tried[0]);
    ::close(tried[1]);
    EXPECT_TRUE(plat::file_lock_range(b, 0, 1, false));   // the child's lock went with it

    EXPECT_FALSE(plat::file_lock_range(a, 0, 0, false));
    EXPECT_EQ(plat::last_error(), plat::kErrInvalidParameter);
    EXPECT_FALSE(plat::file_lock_range(-1, 0, 1, false));
    EXPECT_EQ(plat::last_error(), plat::kErrInvalidHandle);
    ::close(a);
    ::close(b);
}
