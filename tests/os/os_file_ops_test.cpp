/*
 * Exercises the OS_FILE helpers against real files: temporary names and scripts, renames and
 * copies, numbered generations, merging, clean-up and the free-space check. The tests lay out
 * files under the current directory with '/' paths, mostly hand the same paths to the helpers with
 * '\', then compare results and what is left on disk. A return of 1 stands for success and 2 for
 * failure, and the space check adds 56 for low but sufficient space. Retries and waits are judged
 * by the fake clock's slept time, and messages by the captured trace. Settings reach the helpers
 * through the CONFIG table, which must be written and reloaded before the call under test.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <ctime>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <thread>

#include "runtime/core/gm_param.h"
#include "runtime/core/gm_time.h"
#include "runtime/core/os_diag.h"
#include "runtime/os/os_file.h"
#include "runtime/os/os_proc.h"
#include "runtime/platform/plat_fs.h"
#include "runtime/platform/plat_launch.h"
#include "runtime/platform/plat_thread.h"
#include "tests/os/os_test_util.h"
#include "tests/support/fake_clock.h"
#include "tests/support/trace_tap.h"

namespace {

using ostest::read_file;

// Writes the file, making its folder first.
void write_plain_file(const std::string& rel, const std::string& content) {
    // Makes one folder level only, so "DAILYLOG/in/a.log" needs DAILYLOG to be there already. A
    // bare name such as "here.del" gives an empty folder and skips the mkdir, whose failure on an
    // existing folder is ignored.
    std::string dir = rel.substr(0, rel.find_last_of('/') == std::string::npos ? 0 : rel.find_last_of('/'));
    if (!dir.empty()) ::mkdir(dir.c_str(), 0755);
    ostest::write_file(rel, content);
}

// True for directories as well as files, so it also serves to check that a whole tree is gone.
bool exists(const std::string& rel) { return ::access(rel.c_str(), F_OK) == 0; }

class OsFileOpsTest : public ::testing::Test {
protected:
    // Replaces the whole table, so settings from an earlier call in the same test do not carry
    // over. The forced load makes the new text count even if CONFIG was read before. A failed
    // assertion here leaves only this helper, and the test goes on.
    void config(const std::string& lines) {
        write_plain_file("DATA/CONFIG.dat", lines);
        ASSERT_EQ(GM_PARAM_load("CONFIG", GM_PARAM_LOAD_FORCE), 1);
    }
    // Sees only what is really traced: once the space check has switched tracing off, nothing
    // arrives here.
    testsupport::TraceTap tap_;
    testsupport::ScopedFakeClock clock_;
};

// ---- Temporary names and scripts

TEST_F(OsFileOpsTest, TemporaryNamesAndScripts) {
    char full[OS_FILE_PATH_SIZE];
    char unique[64];
    // The trailing blanks of the folder are cut before use: both the trace and the path show plain
    // TEMP.
    ASSERT_EQ(OS_FILE_create_tmp_filename("TEMP   ", full, unique), 1);
    EXPECT_TRUE(tap_.contains("OS_FILE_create_tmp_filename: making tmp name at 'TEMP'"));
    const std::string tid = std::to_string(plat::thread_id());
    // The unique part is the thread id, three digits and a further number, joined by '_'; the full
    // path only puts the folder and "TMP" in front of it.
    EXPECT_TRUE(std::regex_match(unique, std::regex(tid + "_\\d{3}_\\d+"))) << unique;
    EXPECT_EQ(std::string(full), std::string(".\\TEMP\\TMP") + unique);

    char script[OS_FILE_PATH_SIZE];
    // The third argument picks the first line, 0 for "@echo off" and 1 for "@echo on"; the fourth
    // picks the extension, 1 for .bat and 2 for .cmd.
    ASSERT_EQ(OS_FILE_make_tmp_script(script, "echo 100%s done\n", 0, 1), 1);
    EXPECT_TRUE(std::regex_match(script, std::regex("\\.\\\\TEMP\\\\TMP" + tid + "_\\d{3}_\\d+\\.bat"))) << script;
    EXPECT_EQ(read_file(plat::os_path(script)), "@echo off\necho 100%s done\n");   // the text is no format
    ASSERT_EQ(OS_FILE_make_tmp_script(script, "x", 1, 2), 1);
    EXPECT_EQ(std::string(script).substr(std::string(script).size() - 4), ".cmd");
    EXPECT_EQ(read_file(plat::os_path(script)), "@echo on\nx");
    ::rmdir("TEMP");   // gone: the script cannot be written
    ::system("rm -rf TEMP");
    EXPECT_EQ(OS_FILE_make_tmp_script(script, "x", 0, 1), 2);

    // The buffer is input too: empty on entry means no temporary name is wanted, and the call
    // succeeds and leaves it empty. Any text in it, such as "x" below, asks for a name.
    char name[OS_FILE_PATH_SIZE] = "";
    EXPECT_EQ(OS_FILE_create_tmp_name("DATA\\CONFIG.dat", name), 1);
    EXPECT_STREQ(name, "");
    EXPECT_TRUE(tap_.contains("OS_FILE_create_tmp_name: Registry rename is disabled. Return empty temp file name"));
    std::snprintf(name, sizeof name, "x");
    EXPECT_EQ(OS_FILE_create_tmp_name("DATA\\CONFIG.dat", name), 1);
    EXPECT_EQ(std::string(name), "DATA\\CONFIG.dat_" + std::to_string(::getpid()) + "_" + tid);
    // "DATA\CONFIG.dat" alone has 15 characters, so 12 bytes cannot hold the name. The call must
    // fail and empty the buffer, not leave a cut-off name that a caller might use.
    char small[12] = "x";
    EXPECT_EQ(OS_FILE_create_tmp_name("DATA\\CONFIG.dat", small, sizeof small), 2);
    EXPECT_STREQ(small, "");
}

// The name made in a forked child (after the parent made one) and in another thread carries the
// ids of the process and thread that made it, not those of the first to ask.
std::string tmp_name() {
    // Starts non-empty, since an empty buffer would get no name back. A failed call turns into "",
    // which can never equal an expected name.
    char name[OS_FILE_PATH_SIZE] = "x";
    return OS_FILE_create_tmp_name("DATA\\T.dat", name) == 1 ? name : "";
}

// Reads the ids of whoever calls it, so it must run in the same process and thread as the
// tmp_name() it is compared with.
std::string own_tmp_name() {
    return "DATA\\T.dat_" + std::to_string(::getpid()) + "_" + std::to_string(plat::thread_id());
}

TEST_F(OsFileOpsTest, TemporaryNameOfAForkedChildCarriesItsOwnIds) {
    ASSERT_EQ(tmp_name(), own_tmp_name());
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // The child sends both the name it made and the one it expects, since a failed expectation
        // in the child would not count in the parent's test run. It then leaves by _exit, so the
        // parent's buffered output and exit handlers are not run a second time.
        const std::string line = tmp_name() + "|" + own_tmp_name();
        const bool ok = ::write(fds[1], line.data(), line.size()) == static_cast<ssize_t>(line.size());
        ::_exit(ok ? 0 : 1);
    }
    ::close(fds[1]);
    // Room for two names and the bar between them: each name is at most OS_FILE_PATH_SIZE - 1
    // characters long.
    char buf[2 * OS_FILE_PATH_SIZE];
    // The parent has closed its own write end by now, so a child that dies without writing gives
    // end of file and n == 0 here instead of a read that never returns.
    const ssize_t n = ::read(fds[0], buf, sizeof buf);
    ::close(fds[0]);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_GT(n, 0);
    const std::string line(buf, static_cast<std::size_t>(n));
    const std::size_t bar = line.find('|');
    ASSERT_NE(bar, std::string::npos);
    EXPECT_EQ(line.substr(0, bar), line.substr(bar + 1));
    // The process id differs, so an id kept from the parent would show up here; the last check
    // makes sure the parent's own name did not change either.
    EXPECT_NE(line.substr(0, bar), own_tmp_name());
    EXPECT_EQ(tmp_name(), own_tmp_name());
}

TEST_F(OsFileOpsTest, TemporaryNameOfAnotherThreadCarriesItsOwnId) {
    ASSERT_EQ(tmp_name(), own_tmp_name());
    std::string made;
    std::string expected;
    // Both names are made inside the thread, because the expected one needs that thread's id. The
    // join comes before the strings are read, so there is no race on them.
    std::thread([&] {
        made = tmp_name();
        expected = own_tmp_name();
    }).join();
    EXPECT_EQ(made, expected);
    EXPECT_NE(made, own_tmp_name());
    EXPECT_EQ(tmp_name(), own_tmp_name());
}

// ---- Renames and copies

TEST_F(OsFileOpsTest, RenameReplacesAnExistingTarget) {
    write_plain_file("TEMP/a.txt", "new");
    write_plain_file("TEMP/b.txt", "old");
    EXPECT_EQ(OS_FILE_rename("TEMP\\a.txt", "TEMP\\b.txt"), 1);
    EXPECT_EQ(read_file("TEMP/b.txt"), "new");
    EXPECT_FALSE(exists("TEMP/a.txt"));
    // The first attempt succeeds even though the target exists, so none of the retry waits is
    // taken.
    EXPECT_EQ(clock_->slept_ms(), 0);
}

TEST_F(OsFileOpsTest, RenameThatCannotMoveFallsBackToCopyAfterItsWaits) {
    // A move to another file system cannot be a rename.
    struct stat here {}, there {};
    // Two paths with the same device number share a file system, where the rename would simply
    // work and the fallback would never run.
    if (::stat(".", &here) != 0 || ::stat("/dev/shm", &there) != 0 || here.st_dev == there.st_dev) {
        GTEST_SKIP() << "no second file system to move to";
    }
    const std::string target = "/dev/shm/os_file_ops_" + std::to_string(::getpid());
    write_plain_file("TEMP/a.txt", "line1\nline2\n");
    EXPECT_EQ(OS_FILE_rename("TEMP\\a.txt", target.c_str()), 1);
    // Three failed moves come before the copy. The waits total 500 ms more than for the missing
    // source in the next test, where the copy fails as well.
    EXPECT_EQ(clock_->slept_ms(), 6500);
    EXPECT_EQ(read_file(target), "line1\nline2\n");
    EXPECT_FALSE(exists("TEMP/a.txt"));
    for (int n = 1; n <= 3; ++n) EXPECT_TRUE(tap_.contains("OS_FILE_rename - ERROR: MoveFile " + std::to_string(n)));
    ::unlink(target.c_str());
}

TEST_F(OsFileOpsTest, RenameOfAMissingFileFailsAfterItsRetries) {
    EXPECT_EQ(OS_FILE_rename("TEMP\\none.txt", "TEMP\\b.txt"), 2);
    EXPECT_EQ(clock_->slept_ms(), 6000);
    EXPECT_TRUE(tap_.contains("OS_FILE_rename - ERROR: CopyFile"));
    EXPECT_TRUE(tap_.contains("OS_FILE_rename - exits with: 2  file moved from 'TEMP\\none.txt' to 'TEMP\\b.txt'"));
}

TEST_F(OsFileOpsTest, CopyModesTextModeAndErrors) {
    std::string big;
    // 2890 bytes in all: 10 lines of 8 bytes, 90 of 9 and 200 of 10. The copy has 300 fewer, one
    // '\r' for each line.
    for (int i = 0; i < 300; ++i) big += "line " + std::to_string(i) + "\r\n";   // several 1000-byte blocks
    std::string plain;
    for (int i = 0; i < 300; ++i) plain += "line " + std::to_string(i) + "\n";
    write_plain_file("TEMP/src.txt", big);
    write_plain_file("TEMP/dst.txt", "old contents that are longer\n");
    EXPECT_EQ(OS_FILE_copy("TEMP\\src.txt", "TEMP\\dst.txt", OS_FILE_WRITE), 1);
    EXPECT_EQ(read_file("TEMP/dst.txt"), plain);   // text mode: "\r\n" read as "\n"
    EXPECT_EQ(OS_FILE_copy("TEMP\\src.txt", "TEMP\\dst.txt", OS_FILE_APPEND), 1);
    EXPECT_EQ(read_file("TEMP/dst.txt"), plain + plain);
    // The mode is checked before the target is touched, so a wrong one cannot cost the target its
    // contents.
    EXPECT_EQ(OS_FILE_copy("TEMP\\src.txt", "TEMP\\dst.txt", OS_FILE_READ), 2);
    EXPECT_EQ(read_file("TEMP/dst.txt"), plain + plain);   // touched nothing
    EXPECT_TRUE(tap_.contains("OS_FILE_copy illegal mode 4 legal mode are: OS_FILE_WRITE, OS_FILE_APPEND"));
    EXPECT_EQ(OS_FILE_copy("TEMP\\none.txt", "TEMP\\dst.txt", OS_FILE_WRITE), 2);
    EXPECT_EQ(OS_FILE_copy("TEMP\\src.txt", "NODIR\\dst.txt", OS_FILE_WRITE), 2);
    // A source that cannot be read (a directory) is no copy: the caller must not delete it.
    EXPECT_EQ(OS_FILE_copy("DATA", "TEMP\\dst.txt", OS_FILE_WRITE), 2);
}

// ---- Generations

TEST_F(OsFileOpsTest, RotationKeepsNumberedGenerations) {
    // With a limit of 3, each round moves the older generations up by one and puts the current
    // file at _01. In round 4, v3 goes to _02, v2 to _03, and v1 has no place left.
    int count = 0;
    for (int round = 1; round <= 4; ++round) {
        write_plain_file("TEMP/log.txt", "v" + std::to_string(round));
        ASSERT_EQ(OS_FILE_rename_to_old_version("TEMP\\log.txt", &count, 3), 1);
    }
    EXPECT_EQ(count, 3);
    EXPECT_FALSE(exists("TEMP/log.txt"));
    EXPECT_EQ(read_file("TEMP/log_01.txt"), "v4");
    EXPECT_EQ(read_file("TEMP/log_02.txt"), "v3");
    EXPECT_EQ(read_file("TEMP/log_03.txt"), "v2");   // v1 was given up
    EXPECT_FALSE(exists("TEMP/log_04.txt"));

    struct Case {
        const char* file;
        const char* first;
    };
    // Neither name has an extension, so the number goes at the very end. The dots in "./" and
    // "x.d" belong to directories and must not be taken for the start of an extension.
    for (const Case& c : {Case{"TEMP/app", "TEMP/app_01"}, Case{"./TEMP/x.d/app", "./TEMP/x.d/app_01"}}) {
        ::mkdir("TEMP/x.d", 0755);
        write_plain_file(c.file, "a");
        int n = 0;
        std::string given(c.file);
        for (char& ch : given) ch = ch == '/' ? '\\' : ch;
        EXPECT_EQ(OS_FILE_rename_to_old_version(given.c_str(), &n, 10), 1);
        EXPECT_EQ(n, 1);
        EXPECT_EQ(read_file(c.first), "a") << c.file;
    }
    int n = 0;
    EXPECT_EQ(OS_FILE_rename_to_old_version("TEMP\\none.txt", &n, 3), 2);
    EXPECT_TRUE(tap_.contains("OS_FILE_rename_to_old_version: Failed to get stats for file TEMP\\none.txt"));
}

// ---- Merging

TEST_F(OsFileOpsTest, MergeWritesOneHeaderAndDeletesTheMergedSources) {
    config("AGENT_DIR " + plat::current_dir() + "\n");
    ::mkdir("DAILYLOG/in", 0755);
    ::mkdir("DAILYLOG/in/sub.log", 0755);
    write_plain_file("DAILYLOG/in/a.log", "H\n1\n2\n");
    write_plain_file("DAILYLOG/in/b.log", "H\n3\n");
    write_plain_file("DAILYLOG/in/c.log", "H\n4\nH\n5\n");   // two files joined: the header starts over
    write_plain_file("DAILYLOG/in/keep.txt", "k\n");
    // The first H becomes the header, and later lines equal to it are dropped, including the
    // second H inside c.log. The last argument, 0 here, leaves the date out of the target's name.
    ASSERT_EQ(OS_FILE_merge_files("DAILYLOG\\in", "*.log", "merged.log", "DAILYLOG", 1, 0), 1);
    EXPECT_EQ(read_file("DAILYLOG/merged.log"), "H\n1\n2\n3\n4\n5\n");
    EXPECT_FALSE(exists("DAILYLOG/in/a.log"));
    EXPECT_FALSE(exists("DAILYLOG/in/b.log"));
    EXPECT_FALSE(exists("DAILYLOG/in/c.log"));
    EXPECT_TRUE(exists("DAILYLOG/in/keep.txt"));
    // Its name matches *.log, but it is a directory, so it is neither merged nor deleted.
    EXPECT_TRUE(exists("DAILYLOG/in/sub.log"));

    // Into a target that has content: no header again.
    write_plain_file("DAILYLOG/in/d.log", "H\n6\n");
    ASSERT_EQ(OS_FILE_merge_files("DAILYLOG\\in", "*.log", "merged.log", "DAILYLOG", 1, 0), 1);
    EXPECT_EQ(read_file("DAILYLOG/merged.log"), "H\n1\n2\n3\n4\n5\n6\n");

    // Nothing to merge into a new target: no target is left behind.
    ASSERT_EQ(OS_FILE_merge_files("DAILYLOG\\in", "*.log", "other.log", "DAILYLOG", 1, 0), 1);
    EXPECT_FALSE(exists("DAILYLOG/other.log"));

    // Dated: today's date in the name.
    write_plain_file("DAILYLOG/in/e.log", "H\n7\n");
    ASSERT_EQ(OS_FILE_merge_files("DAILYLOG\\in", "*.log", "d.log", "DAILYLOG", 1, 1), 1);
    char today[16];
    GM_TIME_fmt_now(GM_TIME_FMT_YYYYMMDD, today);
    EXPECT_EQ(read_file(std::string("DAILYLOG/") + today + "_d.log"), "H\n7\n");

    EXPECT_EQ(OS_FILE_merge_files("DAILYLOG\\nodir", "*.log", "x.log", "DAILYLOG", 1, 0), 2);
    EXPECT_FALSE(exists("DAILYLOG/x.log"));
}

TEST_F(OsFileOpsTest, MergeRotatesATargetAboveTheSizeLimit) {
    config("AGENT_DIR " + plat::current_dir() + "\nLIMIT_LOG_FILE_SIZE 1\nLIMIT_LOG_VERSIONS 2\n");
    ::mkdir("DAILYLOG/in", 0755);
    // One byte over the limit: a setting of 1 means 1048576 bytes, and the newline makes it
    // 1048577.
    write_plain_file("DAILYLOG/merged.log", std::string(1048576, 'x') + "\n");
    write_plain_file("DAILYLOG/in/a.log", "H\n1\n");
    ASSERT_EQ(OS_FILE_merge_files("DAILYLOG\\in", "*.log", "merged.log", "DAILYLOG", 1, 0), 1);
    EXPECT_FALSE(exists("DAILYLOG/merged.log"));
    // The text past the old 1048577 bytes shows the order: the source is appended first, without
    // its header as the target had content, and the grown file is then renamed to _01. That is why
    // no merged.log remains.
    EXPECT_EQ(read_file("DAILYLOG/merged_01.log").substr(1048577), "1\n");
    EXPECT_EQ(OS_FILE_merge_generation(), 1);
}

// ---- Clean-up

TEST_F(OsFileOpsTest, DirDeleteRemovesATreeOrStopsAtTheFirstFailure) {
    write_plain_file("TEMP/t/a.txt", "a");
    ::mkdir("TEMP/t/sub", 0755);
    write_plain_file("TEMP/t/sub/b.txt", "b");
    EXPECT_EQ(OS_FILE_dir_delete("TEMP\\t"), 1);
    EXPECT_FALSE(exists("TEMP/t"));

    // A name holding '\' cannot be reached through the system's paths, so it cannot be deleted.
    ::mkdir("TEMP/u", 0755);
    // The check on b.txt counts on this entry being reached before it in the walk.
    write_plain_file("TEMP/u/a\\bad", "x");
    write_plain_file("TEMP/u/b.txt", "b");
    EXPECT_EQ(OS_FILE_dir_delete("TEMP\\u"), 2);
    EXPECT_TRUE(exists("TEMP/u/b.txt"));   // stopped there
    EXPECT_TRUE(tap_.contains("OS_FILE_dir_delete: failed in deleting 'TEMP\\u\\a\\bad'. Exiting."));
    EXPECT_EQ(OS_FILE_dir_delete("TEMP\\none"), 2);
}

TEST_F(OsFileOpsTest, OldFilesGoSubdirectoriesStay) {
    clock_->set(std::time(nullptr));   // the files carry today's real date
    write_plain_file("TEMP/o/a.txt", "a");
    ::mkdir("TEMP/o/sub", 0755);
    write_plain_file("TEMP/o/sub/c.txt", "c");
    write_plain_file("TEMP/o/z.txt", "z");
    // A limit of 1 day keeps files just written, and the call still returns 1; with 0 days the
    // same files are old enough to go.
    EXPECT_EQ(OS_FILE_dir_rm_old_files("TEMP\\o", 1), 1);
    EXPECT_TRUE(exists("TEMP/o/a.txt"));   // not a day old
    EXPECT_EQ(OS_FILE_dir_rm_old_files("TEMP\\o", 0), 1);
    EXPECT_FALSE(exists("TEMP/o/a.txt"));
    EXPECT_FALSE(exists("TEMP/o/z.txt"));   // went on past the subdirectory
    EXPECT_TRUE(exists("TEMP/o/sub/c.txt"));
    EXPECT_TRUE(tap_.contains("Removing 'TEMP\\o\\a.txt'"));
}

TEST_F(OsFileOpsTest, DeleteByPattern) {
    write_plain_file("TEMP/a.tmp", "");
    write_plain_file("TEMP/B.TMP", "");
    write_plain_file("TEMP/.hidden.tmp", "");
    write_plain_file("TEMP/c.txt", "");
    // The match ignores case, so B.TMP goes too, while a name starting with '.' is passed over.
    // When nothing matches, the result is 2, as the second call shows.
    EXPECT_EQ(OS_FILE_delete_by_pattern("TEMP\\*.tmp"), 1);
    EXPECT_FALSE(exists("TEMP/a.tmp"));
    EXPECT_FALSE(exists("TEMP/B.TMP"));
    EXPECT_TRUE(exists("TEMP/.hidden.tmp"));
    EXPECT_TRUE(exists("TEMP/c.txt"));
    EXPECT_EQ(OS_FILE_delete_by_pattern("TEMP\\*.tmp"), 2);   // only the hidden one is left
    EXPECT_EQ(OS_FILE_delete_by_pattern("TEMP/*.txt"), 1);
    write_plain_file("here.del", "");
    EXPECT_EQ(OS_FILE_delete_by_pattern("*.del"), 1);   // no directory part: the current directory
    EXPECT_FALSE(exists("here.del"));
}

// ---- Free space

class OsFileFreeSpaceTest : public OsFileOpsTest {
protected:
    // Both settings outlive the test object: without this, later tests would see the made-up disk
    // figures, and tracing could stay off after a check that found too little space.
    void TearDown() override {
        plat::set_disk_space_for_tests(nullptr);
        OS_DIAG_disable(0);
    }
    // Takes megabytes and sets the two free figures alike, with the total fixed at 1000 MB; 80
    // becomes 83886080 bytes.
    void free_mb(std::int64_t mb) {
        plat::DiskSpace s{mb * 1048576, 1000 * 1048576LL, mb * 1048576};
        plat::set_disk_space_for_tests(&s);
    }
};

TEST_F(OsFileFreeSpaceTest, EnoughLowAndTooLittle) {
    // No limits are set, so the defaults of 50 and 100 MB hold: 150 gives 1, 80 lies between them
    // and gives 56, and 40 gives 2 after one further check 60 seconds later.
    config("AGENT_DIR " + plat::current_dir() + "\n");
    free_mb(150);
    EXPECT_EQ(OS_FILE_checkDiskFreeSpace("unused"), 1);
    free_mb(80);
    EXPECT_EQ(OS_FILE_checkDiskFreeSpace("unused"), 56);
    EXPECT_EQ(clock_->slept_ms(), 0);
    free_mb(40);
    EXPECT_EQ(OS_FILE_checkDiskFreeSpace("unused"), 2);
    EXPECT_EQ(clock_->slept_ms(), 60000);
    EXPECT_TRUE(tap_.contains("waiting 60 seconds for next check."));
    EXPECT_TRUE(tap_.contains("retry check 1 out of 1."));
    // Tracing stays off until a check finds enough space again.
    tap_.clear();
    OS_DIAG_TRACE(1, "while the disk is full");
    EXPECT_FALSE(tap_.contains("while the disk is full"));
    free_mb(80);
    // A result of 56 is enough to switch tracing back on, and the message about the low space is
    // already captured.
    EXPECT_EQ(OS_FILE_checkDiskFreeSpace("unused"), 56);
    EXPECT_TRUE(tap_.contains("There is enough free space but it is below the recommended amount "));
}

TEST_F(OsFileFreeSpaceTest, SettingsAndMissingAgentDir) {
    struct Case {
        const char* value;
        unsigned long want;
        bool traced;
    };
    // A value that is zero, negative or not a number falls back to 50 and says so; a missing
    // setting gives 50 silently. The missing case has to stay last, because the check after the
    // loop needs its table.
    for (const Case& c : {Case{"0", 50, true}, Case{"text", 50, true}, Case{"-5", 50, true}, Case{"20", 20, false},
                          Case{nullptr, 50, false}}) {
        // The null case writes an unrelated setting, so the warning limit is missing too and takes
        // its default of 100 instead of 7.
        config(c.value != nullptr ? std::string("MIN_FREE_SPACE ") + c.value + "\nMIN_FREE_SPACE_WARN 7\n"
                                  : std::string("X 1\n"));
        tap_.clear();
        EXPECT_EQ(os_file_getMinFreeSpace(), c.want) << (c.value ? c.value : "(none)");
        EXPECT_EQ(tap_.contains("atoi has returned a negative value, default will be used instead"), c.traced);
        EXPECT_EQ(os_file_getMinFreeSpaceWarn(), c.value != nullptr ? 7u : 100u);
    }
    // The table left by the last case has no AGENT_DIR, so the check fails with 2 although 80 MB
    // would otherwise give 56.
    free_mb(80);
    EXPECT_EQ(OS_FILE_checkDiskFreeSpace("unused"), 2);
    EXPECT_TRUE(tap_.contains("Error: Failed to obtain agent working directory"));
}

}  // namespace
