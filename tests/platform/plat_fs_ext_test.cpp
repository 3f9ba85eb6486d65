#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <string>
#include <vector>

#include "runtime/platform/plat_clock.h"
#include "runtime/platform/plat_fs.h"
#include "runtime/platform/plat_fsync.h"
#include "tests/doubles/proc_double.h"
#include "tests/support/agent_dir.h"
#include "tests/support/fake_clock.h"

namespace {

using Names = std::vector<std::string>;

class PlatFileLockTest : public ::testing::Test {
protected:
    void SetUp() override { dir_.write("TEMP/f.txt", "data"); }
    int open_ro() { return plat::open("TEMP\\f.txt", O_RDONLY); }

    testsupport::AgentDir dir_;
    testsupport::ScopedFakeClock clock_;
};

TEST_F(PlatFileLockTest, TwoOpensOfOneFileExcludeEachOtherEvenReadOnly) {
    int a = open_ro();
    int b = open_ro();
    ASSERT_GE(a, 0);
    ASSERT_GE(b, 0);
    EXPECT_EQ(plat::file_lock(a, plat::FileLock::TryLock), 0);
    errno = 0;
    EXPECT_EQ(plat::file_lock(b, plat::FileLock::TryLock), -1);
    EXPECT_EQ(errno, EACCES);
    EXPECT_EQ(clock_->slept_ms(), 0);
    // Unlock frees it for the other description; unlocking what is not held is no error.
    EXPECT_EQ(plat::file_lock(a, plat::FileLock::Unlock), 0);
    EXPECT_EQ(plat::file_lock(a, plat::FileLock::Unlock), 0);
    EXPECT_EQ(plat::file_lock(b, plat::FileLock::TryLock), 0);
    ::close(a);
    ::close(b);
}

TEST_F(PlatFileLockTest, BlockingRequestMakesTenTriesOneSecondApartThenDeadlock) {
    int a = open_ro();
    int b = open_ro();
    ASSERT_EQ(plat::file_lock(a, plat::FileLock::Lock), 0);
    EXPECT_EQ(clock_->slept_ms(), 0);
    errno = 0;
    EXPECT_EQ(plat::file_lock(b, plat::FileLock::Lock), -1);
    EXPECT_EQ(errno, EDEADLK);
    EXPECT_EQ(clock_->slept_ms(), 9000);
    ::close(a);
    ::close(b);
}

TEST_F(PlatFileLockTest, AnotherProcessHoldsTheLockUntilItEnds) {
    const std::string path = dir_.path() + "/TEMP/f.txt";
    testsupport::ProcDouble holder({"flock:" + path, "ready", "wait"});
    ASSERT_TRUE(holder.wait_for("ready"));
    int fd = open_ro();
    errno = 0;
    EXPECT_EQ(plat::file_lock(fd, plat::FileLock::TryLock), -1);
    EXPECT_EQ(errno, EACCES);
    holder.kill();
    EXPECT_EQ(plat::file_lock(fd, plat::FileLock::TryLock), 0);
    ::close(fd);
}

TEST_F(PlatFileLockTest, BadDescriptor) {
    errno = 0;
    EXPECT_EQ(plat::file_lock(-1, plat::FileLock::TryLock), -1);
    EXPECT_EQ(errno, EBADF);
}

TEST(PlatFindFilesPattern, MatchesWholeNameIgnoringCase) {
    struct Case {
        const char* name;
        const char* pattern;
        bool match;
    } cases[] = {
        {"a.txt", "*", true},          {"a.txt", "*.TXT", true},     {"A.TXT", "a.txt", true},
        {"a.txt", "a.tx", false},      {"a.txt", "?.txt", true},     {"ab.txt", "?.txt", false},
        {"daily_x.log", "daily*log", true}, {"daily_x.log", "*x*", true}, {"x", "x*", true},
        {"", "*", true},               {"abc", "a*c*", true},        {"abd", "a*c", false},
        {"aXbXc", "*b*c", true},       {"ab", "a??", false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(plat::name_matches(c.name, c.pattern), c.match) << c.name << " ~ " << c.pattern;
    }
}

TEST(PlatFindFiles, DotsFirstThenNamesSortedWithoutRegardToCase) {
    testsupport::AgentDir dir;
    for (const char* n : {"b.txt", "A.log", "c.TXT", "a.dat", "_x", "Z"}) dir.write(std::string("TEMP/") + n, "");
    Names names;
    ASSERT_TRUE(plat::find_files("TEMP\\*", &names));
    EXPECT_EQ(names, (Names{".", "..", "a.dat", "A.log", "b.txt", "c.TXT", "Z", "_x"}));
    // A pattern; the directory's own name is found ignoring case too.
    ASSERT_TRUE(plat::find_files("temp\\*.txt", &names));
    EXPECT_EQ(names, (Names{"b.txt", "c.TXT"}));
    ASSERT_TRUE(plat::find_files("TEMP/?.*", &names));
    EXPECT_EQ(names, (Names{"..", "a.dat", "A.log", "b.txt", "c.TXT"}));   // ".." is "?" and "."
    ASSERT_TRUE(plat::find_files("TEMP\\nothing*", &names));
    EXPECT_TRUE(names.empty());
    errno = 0;
    EXPECT_FALSE(plat::find_files("NOPE\\*", &names));
    EXPECT_EQ(errno, ENOENT);
}

// The folder is opened under the name as written and only then looked for under another
// spelling: each listing sees the folder as it is now, whoever changed it in between.
TEST(PlatFindFiles, FolderChangedBetweenListingsIsSeenAsItIsNow) {
    testsupport::AgentDir dir;
    Names names;
    for (const char* search : {"Logs\\*", "logs\\*", "LOGS/sub\\*"}) {
        errno = 0;
        EXPECT_FALSE(plat::find_files(search, &names)) << search;
        EXPECT_EQ(errno, ENOENT) << search;
    }
    dir.write("LOGS/a.txt", "");
    dir.write("LOGS/Sub/b.txt", "");
    struct Case {
        const char* search;
        Names names;
    };
    const Case cases[] = {
        {"LOGS\\*.txt", {"a.txt"}},   {"logs\\*.txt", {"a.txt"}},   {"Logs/*.txt", {"a.txt"}},
        {"logs\\sub\\*", {".", "..", "b.txt"}},   {"LOGS/SUB/*", {".", "..", "b.txt"}},
    };
    for (const Case& c : cases) {
        ASSERT_TRUE(plat::find_files(c.search, &names)) << c.search;
        EXPECT_EQ(names, c.names) << c.search;
    }
    EXPECT_EQ(plat::list_dir("logs\\SUB"), (Names{"b.txt"}));
    // Renamed to another spelling, then replaced by a file of that name.
    ASSERT_EQ(::rename((dir.path() + "/LOGS").c_str(), (dir.path() + "/logs").c_str()), 0);
    ASSERT_TRUE(plat::find_files("LOGS\\*.txt", &names));
    EXPECT_EQ(names, (Names{"a.txt"}));
    ASSERT_EQ(::rename((dir.path() + "/logs").c_str(), (dir.path() + "/old").c_str()), 0);
    dir.write("Logs", "a file");
    errno = 0;
    EXPECT_FALSE(plat::find_files("logs\\*", &names));
    EXPECT_EQ(errno, ENOTDIR);
    EXPECT_TRUE(plat::list_dir("logs").empty());
}

// A folder asked for again and again while it is missing (its parent's names are kept by then)
// is found as soon as it is there, under any spelling, and a file of its name is no folder.
TEST(PlatFindFiles, MissingFolderAskedForAgainIsFoundOnceMade) {
    testsupport::AgentDir dir;
    dir.write("DATA/CONFIG.dat", "");
    Names names;
    const auto missing = [&names](const char* search, int err) {
        for (int i = 0; i < 4; ++i) {
            errno = 0;
            EXPECT_FALSE(plat::find_files(search, &names)) << search;
            EXPECT_EQ(errno, err) << search;
        }
    };
    missing("ONSTMT\\*", ENOENT);
    missing("DATA\\rhdetails\\*", ENOENT);
    ASSERT_EQ(::mkdir((dir.path() + "/onStmt").c_str(), 0755), 0);
    dir.write("onStmt/a.txt", "");
    dir.write("DATA/RHdetails", "a file");
    ASSERT_TRUE(plat::find_files("ONSTMT\\*.txt", &names));
    EXPECT_EQ(names, (Names{"a.txt"}));
    missing("DATA\\rhdetails\\*", ENOTDIR);
    ASSERT_EQ(::unlink((dir.path() + "/DATA/RHdetails").c_str()), 0);
    missing("DATA\\rhdetails\\*", ENOENT);
    ASSERT_EQ(::mkdir((dir.path() + "/DATA/rhdetails").c_str(), 0755), 0);
    ASSERT_TRUE(plat::find_files("DATA\\rhdetails\\*", &names));
    EXPECT_EQ(names, (Names{".", ".."}));
}

// A folder whose entries take several reads of the system is listed whole.
TEST(PlatFindFiles, LargeFolderIsListedWhole) {
    testsupport::AgentDir dir;
    Names expected;
    for (int i = 0; i < 1500; ++i) {
        char name[64];
        std::snprintf(name, sizeof name, "entry_with_a_rather_long_name_%04d.dat", i);
        dir.write(std::string("TEMP/") + name, "");
        expected.emplace_back(name);
    }
    EXPECT_EQ(plat::list_dir("temp"), expected);
    Names names;
    ASSERT_TRUE(plat::find_files("Temp\\*.dat", &names));
    EXPECT_EQ(names, expected);
}

// A folder listed while another is being listed (from the outer listing's callback) leaves the
// outer listing whole.
TEST(PlatFindFiles, ListingWithinAListingKeepsBoth) {
    testsupport::AgentDir dir;
    Names outer;
    for (const char* name : {"a.dat", "b.dat", "c.dat"}) {
        dir.write(std::string("OUTER/") + name, "");
        outer.emplace_back(name);
    }
    Names inner;
    for (int i = 0; i < 20; ++i) {
        const std::string name = "inner_" + std::to_string(100 + i) + ".dat";
        dir.write("INNER/" + name, "");
        inner.push_back(name);
    }
    const int fd = plat::open_dir("outer");
    ASSERT_GE(fd, 0);
    Names seen;
    ASSERT_TRUE(plat::read_dir_entries(fd, [&seen, &inner](const char* name) {
        if (name[0] == '.') return;
        seen.emplace_back(name);
        EXPECT_EQ(plat::list_dir("inner"), inner);
    }));
    ::close(fd);
    std::sort(seen.begin(), seen.end());
    EXPECT_EQ(seen, outer);
}

// Names alike in their first eight characters, names that are prefixes of others and names
// differing only in case keep the listing's order.
TEST(PlatFindFiles, LongCommonPrefixesAndCaseVariantsKeepTheOrder) {
    testsupport::AgentDir dir;
    const Names sorted = {"0001_x", "0001_X2",   "Ab",        "aB",   "abcdefg",
                          "ABCDEFGh", "ABCDEFGH0", "abcdefgh1", "abcZ", "abc_"};
    for (auto n = sorted.rbegin(); n != sorted.rend(); ++n) dir.write("TEMP/" + *n, "");
    Names names;
    ASSERT_TRUE(plat::find_files("TEMP\\*", &names));
    Names expected = {".", ".."};
    expected.insert(expected.end(), sorted.begin(), sorted.end());
    EXPECT_EQ(names, expected);
}

TEST(PlatStatTimes, FileDirectoryAndMissing) {
    testsupport::AgentDir dir;
    dir.write("TEMP/x.txt", "12345");
    plat::FileTimes t;
    ASSERT_TRUE(plat::stat_times("temp\\X.TXT", &t));
    EXPECT_EQ(t.size, 5);
    EXPECT_FALSE(t.is_dir);
    EXPECT_GT(t.mtime, 1600000000);
    EXPECT_LT(t.mtime_ms, 1000);
    if (t.has_birth) {
        EXPECT_LE(t.birth, t.mtime);
    } else {
        EXPECT_EQ(t.birth, t.mtime);   // no birth time: the modification time stands in
        EXPECT_EQ(t.birth_ms, t.mtime_ms);
    }
    ASSERT_TRUE(plat::stat_times("TEMP", &t));
    EXPECT_TRUE(t.is_dir);
    errno = 0;
    EXPECT_FALSE(plat::stat_times("TEMP\\missing", &t));
    EXPECT_EQ(errno, ENOENT);
}

TEST(PlatPathRule, DoubledSeparatorReadsAsOne) {
    testsupport::AgentDir dir;
    dir.write("PROCID/a_ff.dat", "x");
    const std::string prod = dir.path() + "\\";
    EXPECT_TRUE(plat::exists(prod + "\\PROCID\\a_ff.dat"));
    EXPECT_TRUE(plat::exists("PROCID\\\\a_ff.dat"));
}

TEST(PlatStreamOpen, DescriptorsAreCloseOnExec) {
    testsupport::AgentDir dir;
    dir.write("TEMP/x.txt", "abc");
    for (const char* mode : {"r", "rb", "a", "wb"}) {
        std::FILE* f = plat::fopen("TEMP\\x.txt", mode);
        ASSERT_NE(f, nullptr) << mode;
        int fd = ::fileno(f);
        if (fd >= 0) {
            EXPECT_NE(::fcntl(fd, F_GETFD) & FD_CLOEXEC, 0) << mode;
        }
        std::fclose(f);
    }
    int fd = plat::open("TEMP\\x.txt", O_RDONLY);
    EXPECT_NE(::fcntl(fd, F_GETFD) & FD_CLOEXEC, 0);
    ::close(fd);
}

}  // namespace

namespace {

// The text-mode rule applied by hand: a '\r' right before '\n' goes.
std::string text_of(const std::string& bytes) {
    std::string out;
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        if (bytes[i] == '\r' && i + 1 < bytes.size() && bytes[i + 1] == '\n') continue;
        out += bytes[i];
    }
    return out;
}

std::string read_text(const char* path, std::size_t chunk) {
    std::FILE* f = plat::fopen(path, "r");
    if (f == nullptr) return "<open failed>";
    std::string out;
    std::vector<char> buf(chunk);
    std::size_t n;
    while ((n = std::fread(buf.data(), 1, buf.size(), f)) > 0) out.append(buf.data(), n);
    std::fclose(f);
    return out;
}

TEST(PlatTextRead, CarriageReturnsAcrossBlocksLinesAndTheEnd) {
    testsupport::AgentDir dir;
    // "\r\n" pairs straddling every block boundary the reader may use, lone '\r's, a long line
    // and a '\r' as the last byte.
    std::string bytes;
    for (int i = 0; i < 5000; ++i) bytes += (i % 7 == 0) ? "ab\r\n" : (i % 11 == 0) ? "x\ry\n" : "line\r\n";
    bytes += std::string(40000, 'L') + "\r\n\r\r\n";
    for (std::size_t edge : {16383u, 16384u, 32767u, 32768u}) {
        std::string shifted = std::string(edge - 1, 'p') + "\r\n" + bytes + "\r";
        dir.write("TEMP/t.txt", shifted);
        const std::string want = text_of(shifted);
        EXPECT_EQ(read_text("TEMP\\t.txt", 1), want) << edge;
        EXPECT_EQ(read_text("TEMP\\t.txt", 4096), want) << edge;
        EXPECT_EQ(read_text("TEMP\\t.txt", 100000), want) << edge;
    }
}

TEST(PlatTextRead, RewindStartsAgainAndAGrowingFileIsFollowed) {
    testsupport::AgentDir dir;
    std::string bytes;
    for (int i = 0; i < 3000; ++i) bytes += "line " + std::to_string(i) + "\r\n";
    dir.write("TEMP/t.txt", bytes);
    std::FILE* f = plat::fopen("TEMP\\t.txt", "r");
    ASSERT_NE(f, nullptr);
    char line[64];
    for (int i = 0; i < 1500; ++i) ASSERT_NE(std::fgets(line, sizeof line, f), nullptr);
    EXPECT_STREQ(line, "line 1499\n");
    std::rewind(f);
    ASSERT_NE(std::fgets(line, sizeof line, f), nullptr);
    EXPECT_STREQ(line, "line 0\n");
    while (std::fgets(line, sizeof line, f) != nullptr) {
    }
    // Lines written after the reader reached the end are read once there.
    std::FILE* w = std::fopen((dir.path() + "/TEMP/t.txt").c_str(), "ab");
    std::fputs("late\r\n", w);
    std::fclose(w);
    std::clearerr(f);
    ASSERT_NE(std::fgets(line, sizeof line, f), nullptr);
    EXPECT_STREQ(line, "late\n");
    std::fclose(f);
}

// A stream without a buffer of its own asks for one byte at a time: a '\r' is then decided by
// the byte after it, which waits for the next read; positions count the file's bytes handed out.
TEST(PlatTextRead, ByteByByteReadsAndPositionsAroundHeldCarriageReturns) {
    testsupport::AgentDir dir;
    for (const std::string bytes : {"ab\rc\r", "\r\r\n\rx\n\r", "a\r\nb\r\r\r\nc", "\r", "x\r\n"}) {
        dir.write("TEMP/t.txt", bytes);
        std::FILE* f = plat::fopen("TEMP\\t.txt", "r");
        ASSERT_NE(f, nullptr);
        ASSERT_EQ(std::setvbuf(f, nullptr, _IONBF, 0), 0);
        std::string got;
        for (int c; (c = std::fgetc(f)) != EOF;) {
            got += static_cast<char>(c);
            // Where no pair was dropped yet, the position is the count of bytes handed out.
            if (bytes.compare(0, got.size(), got) == 0) {
                EXPECT_EQ(std::ftell(f), static_cast<long>(got.size())) << bytes;
            }
        }
        EXPECT_EQ(got, text_of(bytes)) << bytes;
        // Back to a position and on from there.
        ASSERT_EQ(std::fseek(f, 1, SEEK_SET), 0);
        std::string rest;
        for (int c; (c = std::fgetc(f)) != EOF;) rest += static_cast<char>(c);
        EXPECT_EQ(rest, text_of(bytes.substr(1))) << bytes;
        std::fclose(f);
    }
}

// Files and directories alike name their file system; one that cannot be opened fails the call
// with its errno, the others are committed all the same.
TEST(PlatSyncFileSystems, CommitsByFileOrDirectoryAndReportsAMissingPath) {
    testsupport::AgentDir dir;
    dir.write("TEMP/a.txt", "a");
    EXPECT_EQ(plat::sync_file_systems({"TEMP", "TEMP\\a.txt", "TEMP"}), 0);
    EXPECT_EQ(plat::sync_file_systems({}), 0);
    errno = 0;
    EXPECT_EQ(plat::sync_file_systems({"TEMP", "NOSUCH\\dir", "TEMP\\a.txt"}), -1);
    EXPECT_EQ(errno, ENOENT);
}

}  // namespace
