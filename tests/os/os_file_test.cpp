#include <gtest/gtest.h>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "runtime/core/gm_time.h"
#include "runtime/core/os_diag.h"
#include "runtime/os/os_file.h"
#include "runtime/os/os_file_internal.h"
#include "runtime/os/os_proc.h"
#include "runtime/platform/plat_fs.h"
#include "runtime/platform/plat_fsync.h"
#include "runtime/platform/plat_keystore.h"
#include "tests/doubles/proc_double.h"
#include "tests/os/os_test_util.h"
#include "tests/support/agent_dir.h"
#include "tests/support/fake_clock.h"

namespace {

// Open descriptors of the process, without the one through which the path mapping follows the
// large directories it keeps the names of (opened once, on its first such directory: here the
// search of the alert program along PATH).
int open_descriptors() {
    int n = 0;
    DIR* d = ::opendir("/proc/self/fd");
    while (struct dirent* e = ::readdir(d)) {
        if (e->d_name[0] == '.') continue;
        char target[64] = {};
        const std::string link = std::string("/proc/self/fd/") + e->d_name;
        if (::readlink(link.c_str(), target, sizeof target - 1) > 0 && std::string(target) == "anon_inode:inotify")
            continue;
        ++n;
    }
    ::closedir(d);
    return n;
}

// Whether somebody holds the agent's lock on the file (tried through a fresh description).
bool locked(const std::string& rel) {
    int fd = plat::open(rel, O_RDONLY);
    if (fd < 0) return false;
    bool held = plat::file_lock(fd, plat::FileLock::TryLock) != 0;
    if (!held) plat::file_lock(fd, plat::FileLock::Unlock);
    ::close(fd);
    return held;
}

class OsFileOpenTest : public ::testing::Test {
protected:
    void SetUp() override {
        ostest::set_agent_env(nullptr);
        plat::reg_test_reset();   // no descriptor a key store read of a test before kept open
        OS_PROC_set_name("qrnag");   // the agent's own lock tries, whichever process a test before named
    }
    testsupport::AgentDir dir_;
    testsupport::ScopedFakeClock clock_;
};

enum class State { Missing, Present, Locked };
enum class After { Missing, Created, Truncated, Untouched };

struct OpenCase {
    int mode;
    State state;
    int rc;
    After after;
    bool holds_lock;   // a record that came back holds the agent's lock
};

const char* state_name(State s) {
    return s == State::Missing ? "missing" : s == State::Present ? "present" : "locked";
}

TEST_F(OsFileOpenTest, EveryModeOnMissingPresentAndLockedFiles) {
    const std::vector<OpenCase> cases = {
        // truncate with waiting lock: a file held by another is truncated all the same, then 22
        {0, State::Missing, 1, After::Created, true},    {0, State::Present, 1, After::Truncated, true},
        {0, State::Locked, 22, After::Truncated, false}, {14, State::Locked, 22, After::Truncated, false},
        {17, State::Present, 1, After::Truncated, true},
        // an existing file only, truncated
        {6, State::Missing, 11, After::Missing, false},  {6, State::Present, 1, After::Truncated, true},
        {6, State::Locked, 8, After::Truncated, false},  {1, State::Missing, 11, After::Missing, false},
        {8, State::Present, 1, After::Truncated, true},  {10, State::Locked, 8, After::Truncated, false},
        // recreate with a non-waiting lock
        {2, State::Missing, 1, After::Created, true},    {2, State::Present, 1, After::Truncated, true},
        {2, State::Locked, 8, After::Untouched, false},
        // read without lock
        {3, State::Missing, 11, After::Missing, false},  {3, State::Present, 1, After::Untouched, false},
        {3, State::Locked, 1, After::Untouched, false},  {5, State::Locked, 1, After::Untouched, false},
        {13, State::Present, 1, After::Untouched, false},
        // read with waiting lock
        {4, State::Missing, 11, After::Missing, false},  {4, State::Present, 1, After::Untouched, true},
        {4, State::Locked, 2, After::Untouched, false},  {12, State::Locked, 2, After::Untouched, false},
        // append with waiting lock
        {7, State::Missing, 1, After::Created, true},    {7, State::Present, 1, After::Untouched, true},
        {7, State::Locked, 8, After::Untouched, false},  {11, State::Missing, 1, After::Created, true},
        // no lock
        {15, State::Missing, 1, After::Created, false},  {15, State::Locked, 1, After::Truncated, false},
        {16, State::Missing, 1, After::Created, false},  {16, State::Locked, 1, After::Untouched, false},
        // refused
        {9, State::Present, 2, After::Untouched, false}, {18, State::Missing, 2, After::Missing, false},
        {-1, State::Present, 2, After::Untouched, false},
    };
    const std::string rel = "TEMP/f.txt";
    const char* path = "TEMP\\f.txt";
    for (const OpenCase& c : cases) {
        SCOPED_TRACE("mode " + std::to_string(c.mode) + ", " + state_name(c.state));
        ::unlink(rel.c_str());
        if (c.state != State::Missing) dir_.write(rel, "old content");
        std::unique_ptr<testsupport::ProcDouble> holder;
        if (c.state == State::Locked) {
            holder = std::make_unique<testsupport::ProcDouble>(
                std::vector<std::string>{"flock:" + dir_.path() + "/" + rel, "ready", "wait"});
            ASSERT_TRUE(holder->wait_for("ready"));
        }
        const int before = open_descriptors();
        fd_reg* r = reinterpret_cast<fd_reg*>(0x1);
        EXPECT_EQ(OS_FILE_open(&r, path, c.mode), c.rc);
        EXPECT_EQ(r != nullptr, c.rc == 1);
        if (r != nullptr) {
            EXPECT_EQ(r->registry_backed, 0);
            EXPECT_EQ(r->no_lock, c.holds_lock ? 0 : 1);
            if (c.state != State::Locked) {
                EXPECT_EQ(locked(rel), c.holds_lock);
            }
            EXPECT_EQ(OS_FILE_close(r), 1);
        }
        EXPECT_EQ(open_descriptors(), before);
        holder.reset();
        EXPECT_FALSE(locked(rel));   // closing left no lock behind
        switch (c.after) {
            case After::Missing: EXPECT_FALSE(dir_.exists(rel)); break;
            case After::Created:
            case After::Truncated:
                EXPECT_TRUE(dir_.exists(rel));
                EXPECT_EQ(dir_.read(rel), "");
                break;
            case After::Untouched: EXPECT_EQ(dir_.read(rel), "old content"); break;
        }
    }
}

TEST_F(OsFileOpenTest, WaitingLockGivesUpAfterItsTriesOnTheFakeClock) {
    dir_.write("TEMP/f.txt", "x");
    testsupport::ProcDouble holder({"flock:" + dir_.path() + "/TEMP/f.txt", "ready", "wait"});
    ASSERT_TRUE(holder.wait_for("ready"));
    fd_reg* r = nullptr;
    EXPECT_EQ(OS_FILE_open(&r, "TEMP\\f.txt", OS_FILE_READ), 2);
    // 400 blocking requests (ten tries a second apart each), 50 ms between them.
    const std::int64_t waited = 400 * (9000 + 50);
    EXPECT_EQ(clock_->slept_ms(), waited);
    EXPECT_EQ(OS_FILE_open(&r, "TEMP\\f.txt", OS_FILE_RECREATE), 8);
    EXPECT_EQ(clock_->slept_ms(), waited);   // the non-waiting lock does not wait
}

TEST_F(OsFileOpenTest, NewFilesAreNotReadOnlyAndDescriptorsCloseOnExec) {
    fd_reg* r = nullptr;
    ASSERT_EQ(OS_FILE_open(&r, "TEMP\\new.txt", OS_FILE_APPEND), 1);
    EXPECT_NE(::fcntl(r->fd, F_GETFD) & FD_CLOEXEC, 0);
    OS_FILE_close(r);
    plat::FileInfo info = plat::stat("TEMP\\new.txt");
    EXPECT_EQ(info.mode & 0600, 0600u);
    // The lock's permission step adds owner read and write to a read-only file, nothing else.
    ::chmod("TEMP/new.txt", 0444);
    ASSERT_EQ(OS_FILE_open(&r, "TEMP\\new.txt", OS_FILE_READ), 1);
    OS_FILE_close(r);
    EXPECT_EQ(plat::stat("TEMP\\new.txt").mode & 0777, 0644u);
}

TEST_F(OsFileOpenTest, NullArgumentsAndRecords) {
    fd_reg* r = nullptr;
    EXPECT_EQ(OS_FILE_open(&r, nullptr, 3), 2);
    EXPECT_EQ(OS_FILE_fopen(nullptr, &r, 4), 2);
    EXPECT_EQ(OS_FILE_close(nullptr), 2);
    EXPECT_EQ(OS_FILE_fclose(nullptr), 2);
    char buf[8];
    std::size_t n = 99;
    EXPECT_EQ(OS_FILE_fread(buf, sizeof buf, &n, nullptr), 2);
    EXPECT_EQ(n, 0u);
    EXPECT_EQ(OS_FILE_fwrite("x", 1, nullptr), 2);
    EXPECT_EQ(OS_FILE_fgets(buf, sizeof buf, nullptr), 2);
    EXPECT_EQ(OS_FILE_fputs(nullptr, "%s", "x"), 2);
    EXPECT_EQ(OS_FILE_write(nullptr, "x", 1), 2);
    OS_FILE_fprintf(nullptr, "x");
    EXPECT_EQ(OS_FILE_feof(nullptr), 0);
}

// ---- Streams and reads ----

class OsFileStreamTest : public OsFileOpenTest {};

TEST_F(OsFileStreamTest, ModeStrings) {
    dir_.write("TEMP/t.txt", "a\r\nb\n");
    fd_reg* r = nullptr;
    char line[64];
    // 4 (like every mode without its own string) reads text: the '\r' before '\n' is dropped.
    ASSERT_EQ(OS_FILE_fopen("TEMP\\t.txt", &r, OS_FILE_READ), 1);
    EXPECT_EQ(OS_FILE_fgets(line, sizeof line, r), 1);
    EXPECT_STREQ(line, "a");
    EXPECT_EQ(OS_FILE_fclose(r), 1);
    // 12 reads bytes as they are.
    ASSERT_EQ(OS_FILE_fopen("TEMP\\t.txt", &r, 12), 1);
    EXPECT_EQ(OS_FILE_fgets(line, sizeof line, r), 1);
    EXPECT_STREQ(line, "a\r");
    OS_FILE_fclose(r);
    // 7 appends, 6 truncates and writes, 10 writes bytes.
    ASSERT_EQ(OS_FILE_fopen("TEMP\\t.txt", &r, OS_FILE_APPEND), 1);
    EXPECT_EQ(OS_FILE_fputs(r, "%s-%d\n", "c", 3), 1);
    OS_FILE_fclose(r);
    EXPECT_EQ(dir_.read("TEMP/t.txt"), "a\r\nb\nc-3\n");
    ASSERT_EQ(OS_FILE_fopen("TEMP\\t.txt", &r, OS_FILE_WRITE), 1);
    EXPECT_EQ(r->commit, 1);
    EXPECT_EQ(OS_FILE_fwrite("xy\n", 3, r), 1);
    EXPECT_EQ(dir_.read("TEMP/t.txt"), "xy\n");   // flushed by the block write
    OS_FILE_fprintf(r, "%d\n", 42);
    OS_FILE_fclose(r);
    EXPECT_EQ(dir_.read("TEMP/t.txt"), "xy\n42\n");
    ASSERT_EQ(OS_FILE_fopen("TEMP\\b.bin", &r, 10), 1);
    EXPECT_EQ(OS_FILE_fwrite("\r\n\0z", 4, r), 1);
    OS_FILE_fclose(r);
    EXPECT_EQ(dir_.read("TEMP/b.bin"), std::string("\r\n\0z", 4));
    // A stream that cannot be opened: 2 and no record.
    r = reinterpret_cast<fd_reg*>(0x1);
    EXPECT_EQ(OS_FILE_fopen("TEMP\\missing.txt", &r, OS_FILE_READ), 2);
    EXPECT_EQ(r, nullptr);
    EXPECT_EQ(OS_FILE_fopen("NODIR\\x.txt", &r, OS_FILE_WRITE), 2);
}

// A thread reuses the record of a file it closed: nothing a record noted about its last file
// (commit mode, private lines, a commit, an open descriptor) is seen by the next open, whether
// stream or descriptor, and records open at the same time stay apart.
TEST_F(OsFileStreamTest, ARecordOpenedAfterAnotherWasClosedStartsClean) {
    dir_.write("DATA/PASSWRDS", "USER secret\n");
    dir_.write("TEMP/t.txt", "plain\n");
    for (int round = 0; round < 3; ++round) {
        fd_reg* w = nullptr;
        ASSERT_EQ(OS_FILE_fopen("DATA\\PASSWRDS", &w, OS_FILE_WRITE), 1);
        EXPECT_EQ(w->commit, 1);
        EXPECT_EQ(w->private_lines, 1);
        EXPECT_EQ(OS_FILE_fwrite("USER secret\n", 12, w), 1);
        EXPECT_EQ(OS_FILE_fsync(w), 1);
        EXPECT_EQ(w->synced, 1);
        fd_reg* d = nullptr;
        ASSERT_EQ(OS_FILE_open(&d, "TEMP\\t.txt", OS_FILE_READ_NOLOCK), 1);
        EXPECT_EQ(OS_FILE_fclose(w), 1);
        fd_reg* r = nullptr;
        ASSERT_EQ(OS_FILE_fopen("TEMP\\t.txt", &r, OS_FILE_READ), 1);
        EXPECT_NE(r, d);
        EXPECT_EQ(r->commit, 0);
        EXPECT_EQ(r->private_lines, 0);
        EXPECT_EQ(r->synced, 0);
        EXPECT_EQ(r->fd, 0);
        char line[64];
        EXPECT_EQ(OS_FILE_fgets(line, sizeof line, r), 1);
        EXPECT_STREQ(line, "plain");
        EXPECT_EQ(OS_FILE_fclose(r), 1);
        EXPECT_EQ(OS_FILE_close(d), 1);
        ASSERT_EQ(OS_FILE_open(&d, "TEMP\\t.txt", OS_FILE_READ_NOLOCK), 1);
        EXPECT_EQ(d->stream, nullptr);
        EXPECT_EQ(d->commit, 0);
        EXPECT_EQ(OS_FILE_close(d), 1);
    }
    EXPECT_EQ(dir_.read("DATA/PASSWRDS"), "USER secret\n");
}

#if defined(__SANITIZE_ADDRESS__)
// The record a thread keeps of a closed file is out of bounds until the next open takes it: a
// read of a closed file's record is caught as a read of freed memory would be.
TEST_F(OsFileStreamTest, AClosedFilesRecordCannotBeReadWhileKept) {
    dir_.write("TEMP/t.txt", "plain\n");
    fd_reg* r = nullptr;
    ASSERT_EQ(OS_FILE_fopen("TEMP\\t.txt", &r, OS_FILE_READ), 1);
    ASSERT_EQ(OS_FILE_fclose(r), 1);
    volatile int* commit = &r->commit;
    EXPECT_DEATH((void)*commit, "use-after-poison|heap-use-after-free");
}
#endif

// A commit-mode stream goes to the disk at its close unless nothing was written to it since it
// was last committed (by OS_FILE_fsync or by a block write).
TEST_F(OsFileStreamTest, CloseCommitsOnlyWhatWasWrittenSinceTheLastCommit) {
    struct Case {
        const char* name;
        bool block_write;     // the first text goes through OS_FILE_fwrite (which commits it)
        bool sync;            // OS_FILE_fsync after the first text
        const char* after;    // written after that ("" = nothing)
        int syncs_at_close;
    };
    const Case cases[] = {
        {"synced, nothing after", false, true, "", 0},
        {"synced, then written", false, true, "more\n", 1},
        {"never synced", false, false, "", 1},
        {"never synced, written twice", false, false, "more\n", 1},
        {"block write, nothing after", true, false, "", 0},
        {"block write, then written", true, false, "more\n", 1},
        {"block write and sync, then one byte", true, true, "z", 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fd_reg* r = nullptr;
        ASSERT_EQ(OS_FILE_fopen("TEMP\\c.txt", &r, OS_FILE_WRITE), 1);
        const int wrote = c.block_write ? OS_FILE_fwrite("first\n", 6, r) : OS_FILE_fputs(r, "%s\n", "first");
        EXPECT_EQ(wrote, 1);
        if (c.sync) {
            EXPECT_EQ(OS_FILE_fsync(r), 1);
        }
        if (*c.after != '\0') {
            EXPECT_EQ(OS_FILE_fputs(r, "%s", c.after), 1);
        }
        const std::uint64_t before = plat::sync_count();
        EXPECT_EQ(OS_FILE_fclose(r), 1);
        EXPECT_EQ(plat::sync_count() - before, static_cast<std::uint64_t>(c.syncs_at_close));
        EXPECT_EQ(dir_.read("TEMP/c.txt"), std::string("first\n") + c.after);
    }
    // A stream that is not of mode 6 is never committed at its close, synced or not.
    fd_reg* r = nullptr;
    ASSERT_EQ(OS_FILE_fopen("TEMP\\c.txt", &r, OS_FILE_APPEND), 1);
    EXPECT_EQ(OS_FILE_fputs(r, "%s", "tail"), 1);
    std::uint64_t before = plat::sync_count();
    EXPECT_EQ(OS_FILE_fsync(r), 1);
    EXPECT_EQ(OS_FILE_fputs(r, "%s", "!"), 1);
    EXPECT_EQ(OS_FILE_fclose(r), 1);
    EXPECT_EQ(plat::sync_count() - before, 1u);
    EXPECT_EQ(dir_.read("TEMP/c.txt"), "first\nztail!");
    EXPECT_EQ(OS_FILE_fsync(nullptr), 2);
}

TEST_F(OsFileStreamTest, FailedFlushesAreRetriedFiveTimesThenTheStreamIsClosedWith2) {
    if (::access("/dev/full", W_OK) != 0) GTEST_SKIP() << "no /dev/full here";
    fd_reg* r = nullptr;
    ASSERT_EQ(OS_FILE_fopen("/dev/full", &r, OS_FILE_WRITE), 1);
    EXPECT_EQ(OS_FILE_fwrite("abc", 3, r), 2);   // the flush after the write fails
    OS_FILE_fprintf(r, "%s", "more");
    const int before = open_descriptors();
    EXPECT_EQ(OS_FILE_fclose(r), 2);   // the bytes never reached the file
    EXPECT_EQ(clock_->slept_ms(), 15000);   // waits of 1, 2, 3, 4 and 5 seconds
    EXPECT_EQ(open_descriptors(), before - 1);
}

TEST_F(OsFileStreamTest, BlockWritesThatDoNotReachTheFileGive2) {
    if (::access("/dev/full", W_OK) != 0) GTEST_SKIP() << "no /dev/full here";
    fd_reg* r = nullptr;
    ASSERT_EQ(OS_FILE_fopen("/dev/full", &r, OS_FILE_WRITE), 1);
    const std::string block(64 * 1024, 'x');   // larger than the stream's buffer: written at once
    EXPECT_EQ(os_file_put_text(r, block.data(), block.size()), 2);
    EXPECT_EQ(OS_FILE_fclose(r), 2);
    ASSERT_EQ(OS_FILE_fopen("TEMP\\ok.txt", &r, OS_FILE_WRITE), 1);
    EXPECT_EQ(os_file_put_text(r, block.data(), block.size()), 1);
    EXPECT_EQ(OS_FILE_fclose(r), 1);
    EXPECT_EQ(dir_.read("TEMP/ok.txt"), block);
}

TEST_F(OsFileStreamTest, FgetsEmptyLineLongLineAndEnd) {
    dir_.write("TEMP/t.txt", "\nabcdefgh\nlast");
    fd_reg* r = nullptr;
    ASSERT_EQ(OS_FILE_fopen("TEMP\\t.txt", &r, OS_FILE_READ), 1);
    char line[6];
    EXPECT_EQ(OS_FILE_fgets(line, sizeof line, r), 1);
    EXPECT_STREQ(line, "");
    EXPECT_EQ(OS_FILE_fgets(line, sizeof line, r), 1);   // at most size - 1 characters
    EXPECT_STREQ(line, "abcde");
    EXPECT_EQ(OS_FILE_fgets(line, sizeof line, r), 1);
    EXPECT_STREQ(line, "fgh");
    EXPECT_EQ(OS_FILE_fgets(line, sizeof line, r), 1);
    EXPECT_STREQ(line, "last");
    EXPECT_EQ(OS_FILE_feof(r), 1);
    EXPECT_EQ(OS_FILE_fgets(line, sizeof line, r), 2);
    EXPECT_STREQ(line, "");
    OS_FILE_fclose(r);
}

// Each line read leaves one level-5 line, exactly as formatting it whole would: plain, empty,
// private and long lines (past the writer's short texts) and the end of the file.
TEST_F(OsFileStreamTest, FgetsTracesEachLineAsTheFormatterWould) {
    const std::string long_line(3000, 'L');
    dir_.write("TEMP/t.txt", "NAME value\n\nPASSWORD s3cret\n  %s %d\n" + long_line + "\nlast");
    OS_DIAG_open("PROCLOG\\read.log", "t");
    OS_DIAG_set_debug_level(5);
    fd_reg* r = nullptr;
    ASSERT_EQ(OS_FILE_fopen("TEMP\\t.txt", &r, OS_FILE_READ), 1);
    std::vector<std::pair<int, std::string>> reads;
    char buf[4096];
    for (int rc = 1; rc == 1;) {
        rc = OS_FILE_fgets(buf, sizeof buf, r);
        reads.emplace_back(rc, OS_FILE_line_view(r, buf));
    }
    OS_FILE_fclose(r);
    OS_DIAG_open("PROCLOG\\formatted.log", "t");
    for (const auto& [rc, view] : reads) OS_DIAG_TRACE(5, "OS_FILE_fgets: Exit. rc=%d. Line='%s'", rc, view.c_str());
    OS_DIAG_set_debug_level(0);
    OS_DIAG_close();
    const auto only_reads = [](const std::string& log) {
        std::string kept;
        for (std::size_t at = 0, next; at < log.size(); at = next) {
            next = log.find('\n', at);
            next = next == std::string::npos ? log.size() : next + 1;
            if (log.find("OS_FILE_fgets:", at) < next) kept.append(log, at, next - at);
        }
        return kept;
    };
    const std::string got = only_reads(dir_.read("PROCLOG/read.log"));
    EXPECT_EQ(got, only_reads(dir_.read("PROCLOG/formatted.log")));
    ASSERT_EQ(reads.size(), 7u);
    EXPECT_NE(got.find("t:OS_FILE_fgets: Exit. rc=1. Line='NAME value'\n"), std::string::npos) << got;
    EXPECT_NE(got.find("t:OS_FILE_fgets: Exit. rc=1. Line='  %s %d'\n"), std::string::npos) << got;
    EXPECT_NE(got.find("Line='" + long_line + "'\n"), std::string::npos);
    EXPECT_NE(got.find("t:OS_FILE_fgets: Exit. rc=2. Line=''\n"), std::string::npos) << got;
    EXPECT_EQ(got.find("s3cret"), std::string::npos) << got;
}

TEST_F(OsFileStreamTest, FreadGivesFiveAtTheEnd) {
    dir_.write("TEMP/t.bin", "0123456789");
    fd_reg* r = nullptr;
    ASSERT_EQ(OS_FILE_fopen("TEMP\\t.bin", &r, 12), 1);
    char buf[16];
    std::size_t n = 0;
    EXPECT_EQ(OS_FILE_fread(buf, 4, &n, r), 1);
    EXPECT_EQ(n, 4u);
    EXPECT_EQ(OS_FILE_fread(buf, 10, &n, r), 5);
    EXPECT_EQ(n, 6u);
    EXPECT_EQ(std::string(buf, n), "456789");
    OS_FILE_fclose(r);
}

TEST_F(OsFileStreamTest, GetsShortBufferGivesPartsAndContinues) {
    dir_.write("TEMP/t.txt", "abcdefghij\r\nXY\n\nend");
    fd_reg* r = nullptr;
    ASSERT_EQ(OS_FILE_open(&r, "TEMP\\t.txt", OS_FILE_READ_NOLOCK), 1);
    char buf[5];
    std::vector<std::string> got;
    while (OS_FILE_gets(buf, sizeof buf, r) == 1) got.emplace_back(buf);
    EXPECT_EQ(got, (std::vector<std::string>{"abcd", "efgh", "ij", "XY", "", "end"}));
    OS_FILE_close(r);

    // With room for the whole line the "\r\n" ending does not shift the next read.
    dir_.write("TEMP/u.txt", "one\r\ntwo\r\n");
    ASSERT_EQ(OS_FILE_open(&r, "TEMP\\u.txt", OS_FILE_READ), 1);
    char big[2048];
    ASSERT_EQ(OS_FILE_gets(big, sizeof big, r), 1);
    EXPECT_STREQ(big, "one");
    ASSERT_EQ(OS_FILE_gets(big, sizeof big, r), 1);
    EXPECT_STREQ(big, "two");
    EXPECT_EQ(OS_FILE_gets(big, sizeof big, r), 2);
    OS_FILE_close(r);
}

// Line reads read ahead: the descriptor's offset, as every other call of the layer sees it, is
// still right after the line handed out, and bytes that reach the file later are still read.
TEST_F(OsFileStreamTest, GetsKeepsTheOffsetAfterTheLineForEveryOtherCall) {
    dir_.write("TEMP/t.txt", "one\r\ntwo\nthree\nfour\n");
    fd_reg* r = nullptr;
    ASSERT_EQ(OS_FILE_open(&r, "TEMP\\t.txt", OS_FILE_UPDATE_NOLOCK), 1);
    char line[64];
    ASSERT_EQ(OS_FILE_gets(line, sizeof line, r), 1);
    EXPECT_STREQ(line, "one");
    EXPECT_EQ(OS_FILE_lseek(r->fd, 0, 1), 5);

    // A mixed read takes the bytes right after the line; the next line read goes on after them.
    char raw[8];
    int len = 2;
    EXPECT_EQ(OS_FILE_read(r->fd, raw, &len), 1);
    EXPECT_STREQ(raw, "tw");
    ASSERT_EQ(OS_FILE_gets(line, sizeof line, r), 1);
    EXPECT_STREQ(line, "o");

    // A seek moves the next line read.
    EXPECT_EQ(OS_FILE_lseek(r->fd, 0, 0), 0);
    ASSERT_EQ(OS_FILE_gets(line, sizeof line, r), 1);
    EXPECT_STREQ(line, "one");

    // A write lands right after the line read.
    ASSERT_EQ(OS_FILE_gets(line, sizeof line, r), 1);
    EXPECT_EQ(OS_FILE_write(r, "THREE", 5), 1);
    ASSERT_EQ(OS_FILE_gets(line, sizeof line, r), 1);
    EXPECT_STREQ(line, "");
    ASSERT_EQ(OS_FILE_gets(line, sizeof line, r), 1);
    EXPECT_STREQ(line, "four");
    EXPECT_EQ(OS_FILE_gets(line, sizeof line, r), 2);

    // What another writer appends after the end was reached is read by the next call.
    dir_.write("TEMP/t.txt", "one\r\ntwo\nTHREE\nfour\nfive\nsix");
    ASSERT_EQ(OS_FILE_gets(line, sizeof line, r), 1);
    EXPECT_STREQ(line, "five");
    ASSERT_EQ(OS_FILE_gets(line, sizeof line, r), 1);
    EXPECT_STREQ(line, "six");
    EXPECT_EQ(OS_FILE_gets(line, sizeof line, r), 2);
    EXPECT_EQ(OS_FILE_lseek(r->fd, 0, 1), 28);
    OS_FILE_close(r);
}

TEST_F(OsFileStreamTest, GetsGivesLinesLongerThanItsReadAhead) {
    const std::string a(100000, 'a'), b(70000, 'b');
    dir_.write("TEMP/long.txt", a + "\n" + b + "\nend\n");
    fd_reg* r = nullptr;
    ASSERT_EQ(OS_FILE_open(&r, "TEMP\\long.txt", OS_FILE_READ), 1);
    std::vector<char> line(200000);
    ASSERT_EQ(OS_FILE_gets(line.data(), static_cast<int>(line.size()), r), 1);
    EXPECT_EQ(std::string(line.data()), a);
    ASSERT_EQ(OS_FILE_gets(line.data(), static_cast<int>(line.size()), r), 1);
    EXPECT_EQ(std::string(line.data()), b);
    ASSERT_EQ(OS_FILE_gets(line.data(), 3, r), 1);   // a chunk without end of line
    EXPECT_STREQ(line.data(), "en");
    EXPECT_EQ(OS_FILE_lseek(r->fd, 0, 1), 170004);
    ASSERT_EQ(OS_FILE_gets(line.data(), 3, r), 1);
    EXPECT_STREQ(line.data(), "d");
    EXPECT_EQ(OS_FILE_gets(line.data(), 3, r), 2);
    OS_FILE_close(r);
}

TEST_F(OsFileStreamTest, ReadWriteAndSeekOnDescriptors) {
    fd_reg* r = nullptr;
    ASSERT_EQ(OS_FILE_open(&r, "TEMP\\d.bin", OS_FILE_UPDATE_NOLOCK), 1);
    EXPECT_EQ(OS_FILE_write(r, "0123456789", 10), 1);
    EXPECT_EQ(OS_FILE_lseek(r->fd, 0, 0), 0);
    char buf[32];
    int len = 10;
    EXPECT_EQ(OS_FILE_read(r->fd, buf, &len), 1);   // 10 of 10
    EXPECT_EQ(len, 11);
    EXPECT_STREQ(buf, "0123456789");
    EXPECT_EQ(OS_FILE_lseek(r->fd, -4, 2), 6);
    len = 10;
    EXPECT_EQ(OS_FILE_read(r->fd, buf, &len), 5);   // fewer than asked
    EXPECT_EQ(len, 5);
    EXPECT_STREQ(buf, "6789");
    len = 10;
    EXPECT_EQ(OS_FILE_read(r->fd, buf, &len), 2);   // nothing left
    EXPECT_EQ(len, 1);
    EXPECT_EQ(OS_FILE_lseek(r->fd, 2, 1), 12);
    EXPECT_EQ(OS_FILE_lseek(r->fd, 0, 3), -1);
    OS_FILE_close(r);
    // Writing to a read-only descriptor fails.
    ASSERT_EQ(OS_FILE_open(&r, "TEMP\\d.bin", OS_FILE_READ_NOLOCK), 1);
    EXPECT_EQ(OS_FILE_write(r, "x", 1), 2);
    OS_FILE_close(r);
}

// ---- Stat, delete and small tests ----

TEST_F(OsFileOpenTest, StatFileDirectoryAndMissing) {
    dir_.write("TEMP/s.txt", "hello");
    std::uint32_t size = 99;
    int spare = 7;
    char cdate[OS_FILE_CDATE_SIZE];
    char mdate[OS_FILE_MDATE_SIZE];
    ASSERT_EQ(OS_FILE_stat("temp\\S.TXT", &size, &spare, cdate, mdate), 1);
    EXPECT_EQ(size, 5u);
    EXPECT_EQ(spare, 0);
    EXPECT_EQ(std::strlen(cdate), 14u);
    EXPECT_EQ(std::strlen(mdate), 17u);
    EXPECT_LE(std::string(cdate), std::string(mdate).substr(0, 14));
    std::int64_t size64 = 0;
    ASSERT_EQ(OS_FILE_stat64("TEMP\\s.txt", &size64, &spare, cdate, mdate), 1);
    EXPECT_EQ(size64, 5);
    EXPECT_EQ(OS_FILE_stat("TEMP", &size, &spare, cdate, mdate), 2);
    EXPECT_EQ(OS_FILE_stat("TEMP\\none.txt", &size, &spare, cdate, mdate), 2);
    EXPECT_STREQ(mdate, "");
}

// A table looked for again and again while it is missing is answered from its folder's kept
// names: it is found as soon as it is made (in any spelling), missing again once removed, and a
// folder that is another one under the same name (another agent directory) is looked at anew.
TEST_F(OsFileOpenTest, StatFindsATableMadeAfterItWasFoundMissing) {
    std::uint32_t size = 0;
    int spare = 0;
    char cdate[OS_FILE_CDATE_SIZE];
    char mdate[OS_FILE_MDATE_SIZE];
    const auto stat = [&] { return OS_FILE_stat("DATA\\NEWTAB.dat", &size, &spare, cdate, mdate); };
    struct Step {
        const char* make;     // file written before the look (nullptr: none)
        const char* remove;   // file removed before the look (nullptr: none)
        int rc;
        std::uint32_t size;
    };
    const Step steps[] = {
        {nullptr, nullptr, 2, 0},          {nullptr, nullptr, 2, 0},
        {nullptr, nullptr, 2, 0},          {"DATA/newtab.DAT", nullptr, 1, 4},
        {nullptr, "DATA/newtab.DAT", 2, 0}, {nullptr, nullptr, 2, 0},
        {"DATA/NEWTAB.dat", nullptr, 1, 4}, {nullptr, nullptr, 1, 4},
    };
    for (std::size_t i = 0; i < sizeof steps / sizeof steps[0]; ++i) {
        const Step& s = steps[i];
        if (s.make != nullptr) dir_.write(s.make, "A 1\n");
        if (s.remove != nullptr) {
            ASSERT_EQ(::unlink((dir_.path() + "/" + s.remove).c_str()), 0) << i;
        }
        size = 0;
        EXPECT_EQ(stat(), s.rc) << "step " << i;
        EXPECT_EQ(size, s.size) << "step " << i;
    }
    ASSERT_EQ(::unlink((dir_.path() + "/DATA/NEWTAB.dat").c_str()), 0);
    EXPECT_EQ(stat(), 2);
    EXPECT_EQ(stat(), 2);
    {
        testsupport::AgentDir other;   // the current directory now: its DATA holds the table
        other.write("DATA/NEWTAB.dat", "B 22\n");
        EXPECT_EQ(stat(), 1);
        EXPECT_EQ(size, 5u);
    }
    EXPECT_EQ(stat(), 2);
}

// Tables looked for in turn while they are missing (a definition looked for in one table, else in
// another, at every message) are each answered from their folders' kept names, and each is found
// as soon as it is made, whatever was looked for in between.
TEST_F(OsFileOpenTest, StatFindsEachOfTablesLookedForInTurnOnceMade) {
    std::uint32_t size = 0;
    int spare = 0;
    char cdate[OS_FILE_CDATE_SIZE];
    char mdate[OS_FILE_MDATE_SIZE];
    struct Step {
        const char* path;     // the file looked for
        const char* make;     // file written before the look (nullptr: none)
        const char* remove;   // file removed before the look (nullptr: none)
        int rc;
    };
    const Step steps[] = {
        {"DATA\\TAB_A.dat", nullptr, nullptr, 2},           {"DATA\\TAB_B.dat", nullptr, nullptr, 2},
        {"TEMP\\c.txt", nullptr, nullptr, 2},               {"DATA\\TAB_A.dat", nullptr, nullptr, 2},
        {"DATA\\TAB_B.dat", nullptr, nullptr, 2},           {"TEMP\\c.txt", nullptr, nullptr, 2},
        {"DATA\\TAB_A.dat", nullptr, nullptr, 2},           {"DATA\\TAB_B.dat", "DATA/tab_b.DAT", nullptr, 1},
        {"TEMP\\c.txt", nullptr, nullptr, 2},               {"DATA\\TAB_A.dat", nullptr, nullptr, 2},
        {"DATA\\TAB_B.dat", nullptr, "DATA/tab_b.DAT", 2},  {"TEMP\\c.txt", "TEMP/c.txt", nullptr, 1},
        {"DATA\\TAB_A.dat", "DATA/TAB_A.dat", nullptr, 1},  {"DATA\\TAB_B.dat", nullptr, nullptr, 2},
        {"DATA\\TAB_A.dat", nullptr, nullptr, 1},           {"TEMP\\c.txt", nullptr, nullptr, 1},
    };
    for (std::size_t i = 0; i < sizeof steps / sizeof steps[0]; ++i) {
        const Step& s = steps[i];
        if (s.make != nullptr) dir_.write(s.make, "A 1\n");
        if (s.remove != nullptr) {
            ASSERT_EQ(::unlink((dir_.path() + "/" + s.remove).c_str()), 0) << i;
        }
        EXPECT_EQ(OS_FILE_stat(s.path, &size, &spare, cdate, mdate), s.rc) << "step " << i << " " << s.path;
    }
}

// The identity taken with the stat is the one plat::file_identity gives, and the stat's answers
// are OS_FILE_stat's; a directory or a missing file give 2 and no identity.
TEST_F(OsFileOpenTest, StatWithIdentityAnswersAsStatAndFileIdentity) {
    dir_.write("TEMP/s.txt", "hello");
    std::uint32_t size = 0, size2 = 0;
    int spare = 7, spare2 = 7;
    char cdate[OS_FILE_CDATE_SIZE], mdate[OS_FILE_MDATE_SIZE], cdate2[OS_FILE_CDATE_SIZE], mdate2[OS_FILE_MDATE_SIZE];
    for (const char* path : {"TEMP\\s.txt", "temp\\S.TXT"}) {
        plat::FileIdentity id, want;
        ASSERT_EQ(OS_FILE_stat_identity(path, &size, &spare, cdate, mdate, &id), 1) << path;
        ASSERT_EQ(OS_FILE_stat(path, &size2, &spare2, cdate2, mdate2), 1) << path;
        ASSERT_TRUE(plat::file_identity(path, &want)) << path;
        EXPECT_EQ(id, want) << path;
        EXPECT_EQ(size, size2);
        EXPECT_EQ(spare, spare2);
        EXPECT_STREQ(cdate, cdate2);
        EXPECT_STREQ(mdate, mdate2);
    }
    for (const char* path : {"TEMP", "TEMP\\none.txt"}) {
        plat::FileIdentity id{1, 2, 3, 4};
        EXPECT_EQ(OS_FILE_stat_identity(path, &size, &spare, cdate, mdate, &id), 2) << path;
        EXPECT_EQ(id, plat::FileIdentity{}) << path;
    }
}

// The modification time as numbers is the one OS_FILE_stat writes as local text.
TEST_F(OsFileOpenTest, ModifiedTimeAsNumbersMatchesTheStatText) {
    dir_.write("TEMP/m.txt", "x");
    const std::string path = dir_.path() + "/TEMP/m.txt";
    const timespec times[2] = {{1700000000, 250000000}, {1700000000, 250000000}};
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
    std::int64_t seconds = 0;
    std::uint16_t ms = 0;
    ASSERT_EQ(OS_FILE_modified("temp\\M.TXT", &seconds, &ms), 1);
    EXPECT_EQ(seconds, 1700000000);
    EXPECT_EQ(ms, 250);
    std::uint32_t size = 0;
    int spare = 0;
    char cdate[OS_FILE_CDATE_SIZE];
    char mdate[OS_FILE_MDATE_SIZE];
    ASSERT_EQ(OS_FILE_stat("TEMP\\m.txt", &size, &spare, cdate, mdate), 1);
    char expected[OS_FILE_MDATE_SIZE];
    GM_TIME_fmt_local_ms(GM_TIME_FMT_YYYYMMDDHHMMSSFFF, seconds, ms, expected);
    EXPECT_STREQ(mdate, expected);
    for (const char* missing : {"TEMP", "TEMP\\none.txt"}) {
        seconds = 5;
        EXPECT_EQ(OS_FILE_modified(missing, &seconds, &ms), 2) << missing;
        EXPECT_EQ(seconds, 0) << missing;
    }
    EXPECT_EQ(OS_FILE_modified(nullptr, &seconds, &ms), 2);
}

TEST_F(OsFileOpenTest, DeleteExistenceDirectoryAndEmptyFiles) {
    dir_.write("TEMP/x.txt", "abc");
    EXPECT_EQ(OS_FILE_check_existence("TEMP\\x.txt", 0), 1);
    EXPECT_EQ(OS_FILE_check_existence("TEMP\\x.txt", 3), 1);
    EXPECT_EQ(OS_FILE_check_existence("TEMP\\x.txt", 4), 2);
    EXPECT_EQ(OS_FILE_check_existence("TEMP\\y.txt", 0), 2);
    EXPECT_NE(OS_FILE_is_directory("temp"), 0);
    EXPECT_EQ(OS_FILE_is_directory("TEMP\\x.txt"), 0);
    EXPECT_EQ(OS_FILE_create_empty("TEMP\\x.txt"), 1);
    EXPECT_EQ(dir_.read("TEMP/x.txt"), "");
    EXPECT_EQ(OS_FILE_create_empty("NODIR\\x.txt"), 2);
    EXPECT_EQ(OS_FILE_delete("TEMP\\x.txt"), 1);
    EXPECT_FALSE(dir_.exists("TEMP/x.txt"));
    EXPECT_EQ(OS_FILE_delete("TEMP\\x.txt"), 2);
}

// ---- Listing ----

// A closed listing's record serves the thread's next one: listings open at once each keep their
// own names, and one taken after a listing left halfway starts at its own first name.
TEST_F(OsFileOpenTest, ListingsOpenTogetherOrOneAfterAnotherKeepTheirOwnNames) {
    for (const char* n : {"a1", "a2", "a3"}) dir_.write(std::string("SYSOUT/") + n, "");
    dir_.write("TEMP/t1", "");
    const auto rest = [](OS_FILE_dir* d) {
        std::vector<std::string> got;
        char name[OS_FILE_PATH_SIZE];
        while (OS_FILE_dir_next(d, name) == 1) got.emplace_back(name);
        return got;
    };
    char name[OS_FILE_PATH_SIZE];
    for (int round = 0; round < 2; ++round) {
        OS_FILE_dir* outer = nullptr;
        OS_FILE_dir* inner = nullptr;
        ASSERT_EQ(OS_FILE_dir_open(&outer, "SYSOUT"), 1);
        ASSERT_EQ(OS_FILE_dir_next(outer, name), 1);
        EXPECT_STREQ(name, "a1");
        ASSERT_EQ(OS_FILE_dir_open(&inner, "TEMP"), 1);
        EXPECT_EQ(rest(inner), (std::vector<std::string>{"t1"}));
        EXPECT_EQ(OS_FILE_dir_close(inner), 1);
        EXPECT_EQ(rest(outer), (std::vector<std::string>{"a2", "a3"})) << round;
        EXPECT_EQ(OS_FILE_dir_close(outer), 1);
    }
    OS_FILE_dir* d = nullptr;
    ASSERT_EQ(OS_FILE_dir_open(&d, "SYSOUT"), 1);
    ASSERT_EQ(OS_FILE_dir_next(d, name), 1);
    EXPECT_EQ(OS_FILE_dir_close(d), 1);   // left after its first name
    ASSERT_EQ(OS_FILE_dir_open(&d, "TEMP"), 1);
    EXPECT_EQ(rest(d), (std::vector<std::string>{"t1"}));
    EXPECT_EQ(OS_FILE_dir_close(d), 1);
}

TEST_F(OsFileOpenTest, ListingGivesEveryEntryButDotsSorted) {
    for (const char* n : {"b.log", "A.txt", "c.dat", "_z"}) dir_.write(std::string("SYSOUT/") + n, "");
    ::mkdir("SYSOUT/sub", 0755);
    OS_FILE_dir* d = nullptr;
    ASSERT_EQ(OS_FILE_dir_open(&d, "sysout"), 1);
    std::vector<std::string> got;
    char name[OS_FILE_PATH_SIZE];
    while (OS_FILE_dir_next(d, name) == 1) got.emplace_back(name);
    EXPECT_EQ(OS_FILE_dir_next(d, name), 48);
    EXPECT_EQ(OS_FILE_dir_close(d), 1);
    EXPECT_EQ(got, (std::vector<std::string>{"A.txt", "b.log", "c.dat", "sub", "_z"}));

    ASSERT_EQ(OS_FILE_dir_open(&d, "PROCID"), 1);   // empty
    EXPECT_EQ(OS_FILE_dir_next(d, name), 48);
    OS_FILE_dir_close(d);
    d = reinterpret_cast<OS_FILE_dir*>(0x1);
    EXPECT_EQ(OS_FILE_dir_open(&d, "NOPE"), 2);
    EXPECT_EQ(d, nullptr);

    EXPECT_EQ(OS_FILE_dir_find("SYSOUT", ".da", name), 1);
    EXPECT_STREQ(name, "c.dat");
    EXPECT_EQ(OS_FILE_dir_find("SYSOUT", "B.LOG", name), 2);   // the text's case counts
    EXPECT_EQ(OS_FILE_dir_find("NOPE", "x", name), 2);
}

}  // namespace
