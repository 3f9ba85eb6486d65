#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>

#include "runtime/platform/plat_fs.h"
#include "runtime/platform/plat_fsync.h"
#include "runtime/platform/plat_futil.h"
#include "tests/support/agent_dir.h"

namespace {

std::string slurp(std::FILE* f) {
    std::string s;
    char buf[7];   // small on purpose: line ends fall across reads
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) s.append(buf, n);
    return s;
}

TEST(PlatFs, BackslashesBecomeSlashesAndMissingComponentsMatchIgnoringCase) {
    testsupport::AgentDir dir;
    std::FILE* f = plat::fopen("TEMP\\x.sts", "w");
    ASSERT_NE(f, nullptr);
    std::fputs("state\n", f);
    std::fclose(f);

    EXPECT_EQ(plat::os_path("temp\\X.STS"), "TEMP/x.sts");
    std::FILE* g = plat::fopen("temp\\X.STS", "r");
    ASSERT_NE(g, nullptr);
    EXPECT_EQ(slurp(g), "state\n");
    std::fclose(g);
    EXPECT_TRUE(plat::exists("Temp\\x.STS"));
    EXPECT_EQ(plat::stat("TEMP\\X.sts").size, 6);
}

// The first try of a name as written: backslashes as slashes, and nothing for os_path alone.
TEST(PlatFs, NameAsWrittenForTheFirstTry) {
    char out[16];
    const struct {
        std::string path;
        const char* written;   // nullptr: no first try
    } cases[] = {
        {"DATA\\x.dat", "DATA/x.dat"}, {"/abs/a", "/abs/a"},  {"a\\\\b", nullptr}, {"a//b", nullptr},
        {"a\\/b", nullptr},          {"", nullptr},          {"0123456789abcde", "0123456789abcde"},
        {"0123456789abcdef", nullptr},
    };
    for (const auto& c : cases) {
        const bool tried = plat::path_as_written(c.path, out, sizeof out);
        EXPECT_EQ(tried, c.written != nullptr) << c.path;
        if (tried && c.written != nullptr) {
            EXPECT_STREQ(out, c.written) << c.path;
        }
    }
}

// Doubled separators name what single ones do, found under any spelling.
TEST(PlatFs, DoubledSeparatorsResolveAsSingleOnes) {
    testsupport::AgentDir dir;
    dir.write("DATA/Sub/X.Dat", "x");
    const struct {
        std::string path;
        std::string expected;
    } cases[] = {
        {"data\\\\sub\\\\x.dat", "DATA/Sub/X.Dat"},
        {"DATA//Sub//X.Dat", "DATA/Sub/X.Dat"},
        {"data//SUB/x.dat", "DATA/Sub/X.Dat"},
        {"DATA\\\\Sub\\\\", "DATA/Sub/"},
        {"DATA//Sub//new.dat", "DATA/Sub/new.dat"},
        {"nosuch//a", "nosuch/a"},
        {dir.path() + "//data//sub//X.DAT", dir.path() + "/DATA/Sub/X.Dat"},
    };
    for (const auto& c : cases) EXPECT_EQ(plat::os_path(c.path), c.expected) << c.path;
    EXPECT_EQ(plat::stat("data\\\\sub\\x.dat").size, 1);
}

TEST(PlatFs, NewNamesKeepTheirSpellingInTheResolvedParent) {
    testsupport::AgentDir dir;
    EXPECT_EQ(plat::os_path("data\\New.Dat"), "DATA/New.Dat");
    EXPECT_EQ(plat::os_path("nosuch\\deeper\\f"), "nosuch/deeper/f");
    EXPECT_EQ(plat::mkdir("proclog\\Sub"), 0);
    EXPECT_TRUE(dir.exists("PROCLOG/Sub"));
}

TEST(PlatFs, ExactNameWinsOverACaseVariant) {
    testsupport::AgentDir dir;
    dir.write("DATA/abc", "lower");
    dir.write("DATA/ABC", "upper");
    EXPECT_EQ(plat::os_path("DATA\\ABC"), "DATA/ABC");
    EXPECT_EQ(plat::os_path("DATA\\abc"), "DATA/abc");
    EXPECT_EQ(plat::os_path("DATA\\Abc"), "DATA/ABC");   // first in byte order
}

// Opening tries the name as written first: that must not change which file an open reaches.
TEST(PlatFs, OpenReachesTheFileTheNameResolvesTo) {
    testsupport::AgentDir dir;
    dir.write("DATA/CONFIG.dat", "config");
    struct Case {
        const char* path;
        int flags;
        bool opens;
        const char* file;      // the file opened (or created)
        const char* content;   // its content afterwards
        int error;             // errno of an open that fails
    } cases[] = {
        {"DATA\\CONFIG.dat", O_RDONLY, true, "DATA/CONFIG.dat", "config", 0},
        {"data\\config.DAT", O_WRONLY | O_APPEND | O_CREAT, true, "DATA/CONFIG.dat", "config+", 0},
        {"data\\New.dat", O_WRONLY | O_CREAT, true, "DATA/New.dat", "+", 0},
        {"DATA\\CONFIG.dat", O_WRONLY | O_CREAT | O_EXCL, false, "DATA/CONFIG.dat", "config+", EEXIST},
        {"data\\missing.dat", O_RDONLY, false, "DATA/missing.dat", "", ENOENT},
        {"nosuch\\deeper\\f", O_WRONLY | O_APPEND, false, "nosuch/deeper/f", "", ENOENT},
        {"DATA\\CONFIG.dat\\f", O_RDONLY, false, "DATA/CONFIG.dat", "config+", ENOTDIR},
    };
    for (const auto& c : cases) {
        errno = 0;
        const int fd = plat::open(c.path, c.flags, 0644);
        EXPECT_EQ(fd >= 0, c.opens) << c.path;
        if (fd < 0) {
            EXPECT_EQ(errno, c.error) << c.path;
        }
        if (fd >= 0) {
            EXPECT_NE(::fcntl(fd, F_GETFD) & FD_CLOEXEC, 0) << c.path;
            if ((c.flags & O_ACCMODE) != O_RDONLY) {
                EXPECT_EQ(::write(fd, "+", 1), 1) << c.path;
            }
            ::close(fd);
        }
        EXPECT_EQ(dir.read(c.file), c.content) << c.path;
    }
    EXPECT_FALSE(dir.exists("data"));   // nothing made under the name as written
}

// Streams opened for reading and file times also try the name as written first: the file they
// reach must still be the one the name resolves to.
TEST(PlatFs, ReadingStreamsAndFileTimesReachTheFileTheNameResolvesTo) {
    testsupport::AgentDir dir;
    dir.write("DATA/CONFIG.dat", "config");
    dir.write("DATA/abc", "lower");
    dir.write("DATA/ABC", "upper");
    struct Case {
        const char* path;
        const char* content;   // of the file reached; null: none is
        const char* file;
    } cases[] = {
        {"DATA\\CONFIG.dat", "config", "DATA/CONFIG.dat"},
        {"data\\config.DAT", "config", "DATA/CONFIG.dat"},
        {"DATA\\abc", "lower", "DATA/abc"},
        {"DATA\\Abc", "upper", "DATA/ABC"},
        {"data\\missing.dat", nullptr, nullptr},
    };
    std::int64_t stamp = 1000000000;
    for (const auto& c : cases) {
        for (const char* mode : {"r", "rb", "r+"}) {
            std::FILE* f = plat::fopen(c.path, mode);
            EXPECT_EQ(f != nullptr, c.content != nullptr) << c.path << ' ' << mode;
            if (f == nullptr) {
                EXPECT_EQ(errno, ENOENT) << c.path << ' ' << mode;
                continue;
            }
            EXPECT_EQ(slurp(f), c.content) << c.path << ' ' << mode;
            std::fclose(f);
        }
        plat::FileIdentity id;
        EXPECT_EQ(plat::file_identity(c.path, &id), c.content != nullptr) << c.path;
        if (c.content != nullptr) {
            EXPECT_EQ(id.size, static_cast<std::int64_t>(std::strlen(c.content))) << c.path;
        }
        stamp += 100;
        EXPECT_EQ(plat::set_file_times(c.path, stamp) == 0, c.content != nullptr) << c.path;
        if (c.file != nullptr) {
            EXPECT_EQ(plat::stat(c.file).mtime, stamp) << c.path;
        }
        plat::FileTimes times;
        EXPECT_EQ(plat::stat_times(c.path, &times), c.content != nullptr) << c.path;
        if (c.file != nullptr) {
            EXPECT_EQ(times.mtime, stamp) << c.path;
        }
    }
    // Removal: the exact name first, then the one the name resolves to; a miss keeps ENOENT.
    EXPECT_EQ(plat::remove("DATA\\ABC"), 0);
    EXPECT_EQ(dir.read("DATA/abc"), "lower");
    EXPECT_EQ(plat::remove("DATA\\ABC"), 0);
    EXPECT_FALSE(dir.exists("DATA/abc"));
    errno = 0;
    EXPECT_EQ(plat::remove("DATA\\abc"), -1);
    EXPECT_EQ(errno, ENOENT);
    EXPECT_FALSE(dir.exists("data"));
}

// Writing streams reach the file the name resolves to (the exact name before a case variant),
// truncate or append to it as their mode says, and make a missing file under its name as given
// in the resolved folder.
TEST(PlatFs, WritingStreamsReachTheFileTheNameResolvesTo) {
    struct Case {
        const char* path;
        const char* mode;
        const char* file;      // the file written
        const char* content;   // what it holds afterwards
    } cases[] = {
        {"DATA\\abc", "w", "DATA/abc", "new"},
        {"DATA\\Abc", "w", "DATA/ABC", "new"},
        {"data\\ABC", "wb", "DATA/ABC", "new"},
        {"DATA\\abc", "a", "DATA/abc", "lowernew"},
        {"data\\abc", "ab", "DATA/abc", "lowernew"},
        {"data\\Made.txt", "w", "DATA/Made.txt", "new"},
        {"data\\Appended.txt", "a", "DATA/Appended.txt", "new"},
        {"DATA\\abc", "w+", "DATA/abc", "new"},
        {"DATA\\Abc", "w+b", "DATA/ABC", "new"},
        {"DATA\\abc", "a+", "DATA/abc", "lowernew"},
        {"data\\ABC", "a+b", "DATA/ABC", "uppernew"},
        {"data\\Made.txt", "w+", "DATA/Made.txt", "new"},
        {"data\\Appended.txt", "a+", "DATA/Appended.txt", "new"},
    };
    for (const auto& c : cases) {
        testsupport::AgentDir dir;
        dir.write("DATA/abc", "lower");
        dir.write("DATA/ABC", "upper");
        std::FILE* f = plat::fopen(c.path, c.mode);
        ASSERT_NE(f, nullptr) << c.path << ' ' << c.mode;
        EXPECT_GE(std::fputs("new", f), 0);
        if (std::strchr(c.mode, '+') != nullptr) {   // such a stream reads the whole file too
            std::rewind(f);
            EXPECT_EQ(slurp(f), c.content) << c.path << ' ' << c.mode;
        }
        EXPECT_EQ(std::fclose(f), 0);
        EXPECT_EQ(dir.read(c.file), c.content) << c.path << ' ' << c.mode;
        const std::string other = std::string(c.file) == "DATA/abc" ? "DATA/ABC" : "DATA/abc";
        EXPECT_EQ(dir.read(other), other == "DATA/abc" ? "lower" : "upper") << c.path << ' ' << c.mode;
        EXPECT_FALSE(dir.exists("data")) << c.path;
    }
}

TEST(PlatFs, AbsolutePathsAreResolvedToo) {
    testsupport::AgentDir dir;
    dir.write("DATA/CONFIG.dat", "x");
    EXPECT_EQ(plat::os_path(dir.path() + "\\data\\config.DAT"), dir.path() + "/DATA/CONFIG.dat");
}

struct TextCase {
    const char* raw;
    const char* text;
};

TEST(PlatFs, TextModeDropsCarriageReturnBeforeLineFeedOnly) {
    const TextCase cases[] = {
        {"a\r\nb\r\n", "a\nb\n"},
        {"no end\r", "no end\r"},
        {"lone\rcr\r\n", "lone\rcr\n"},
        {"\r\r\n", "\r\n"},
        {"abcdef\r\nghijklmnop\r\n", "abcdef\nghijklmnop\n"},   // CR at a read boundary
        {"", ""},
    };
    testsupport::AgentDir dir;
    for (const auto& c : cases) {
        dir.write("DATA/t.dat", c.raw);
        std::FILE* f = plat::fopen("DATA\\t.dat", "r");
        ASSERT_NE(f, nullptr);
        EXPECT_EQ(slurp(f), c.text) << "raw: " << c.raw;
        std::fclose(f);

        std::FILE* b = plat::fopen("DATA\\t.dat", "rb");
        ASSERT_NE(b, nullptr);
        EXPECT_EQ(slurp(b), c.raw);
        std::fclose(b);
    }
}

// A thread reuses the reader of a text stream it closed: a stream closed in the middle of a line
// end (a held '\r', a byte carried past it) leaves nothing to the next one, and streams open at
// the same time, on one thread or on two, each read their own file.
TEST(PlatFs, TextStreamsOpenedAfterOthersReadOnlyTheirOwnFile) {
    testsupport::AgentDir dir;
    dir.write("DATA/a.dat", "one\r");
    dir.write("DATA/b.dat", "\rx\r\ntwo\r\n");
    dir.write("DATA/c.dat", "three\r\n");
    for (int round = 0; round < 3; ++round) {
        std::FILE* a = plat::fopen("DATA\\a.dat", "r");
        ASSERT_NE(a, nullptr);
        char four[4];
        ASSERT_EQ(std::fread(four, 1, sizeof four, a), 4u);   // "one" and the held '\r'
        EXPECT_EQ(std::string(four, 4), "one\r");
        std::FILE* b = plat::fopen("data\\B.dat", "r");
        ASSERT_NE(b, nullptr);
        EXPECT_EQ(std::fgetc(b), '\r');   // one byte at a time: a byte is carried past the '\r'
        std::fclose(a);                   // closed while b is open: b keeps its own reader
        std::FILE* c = plat::fopen("DATA\\c.dat", "r");
        ASSERT_NE(c, nullptr);
        EXPECT_EQ(slurp(c), "three\n");
        std::fclose(c);
        EXPECT_EQ(slurp(b), "x\ntwo\n");
        std::fclose(b);
        std::string other;
        std::thread([&other] {
            std::FILE* t = plat::fopen("DATA\\c.dat", "r");
            if (t != nullptr) {
                other = slurp(t);
                std::fclose(t);
            }
        }).join();
        EXPECT_EQ(other, "three\n");
    }
}

TEST(PlatFs, TextModeLinesReadWithFgets) {
    testsupport::AgentDir dir;
    dir.write("DATA/CONFIG.dat", "KEY1 v1\r\nKEY2 v2\r\n");
    std::FILE* f = plat::fopen("data\\config.dat", "rt");
    ASSERT_NE(f, nullptr);
    char line[64];
    ASSERT_NE(std::fgets(line, sizeof line, f), nullptr);
    EXPECT_STREQ(line, "KEY1 v1\n");
    ASSERT_NE(std::fgets(line, sizeof line, f), nullptr);
    EXPECT_STREQ(line, "KEY2 v2\n");
    EXPECT_EQ(std::fgets(line, sizeof line, f), nullptr);
    std::rewind(f);
    ASSERT_NE(std::fgets(line, sizeof line, f), nullptr);
    EXPECT_STREQ(line, "KEY1 v1\n");
    std::fclose(f);
}

TEST(PlatFs, WritingInTextModeWritesLineFeedsUnchanged) {
    testsupport::AgentDir dir;
    std::FILE* f = plat::fopen("TEMP\\w.txt", "wt");
    ASSERT_NE(f, nullptr);
    std::fputs("one\ntwo\n", f);
    std::fclose(f);
    EXPECT_EQ(dir.read("TEMP/w.txt"), "one\ntwo\n");
}

// A status, a change of mode and a rename try a name as written before they resolve it: the file
// reached is still the one the name resolves to (the exact spelling when it is there, else the
// one in another case), and a rename replaces a target there in another spelling.
TEST(PlatFs, StatusModeAndRenameReachTheFileTheNameResolvesTo) {
    testsupport::AgentDir dir;
    dir.write("TEMP/A.txt", "upper");
    dir.write("TEMP/a.txt", "lower!");
    dir.write("TEMP/X.txt", "x");
    dir.write("TEMP/y.TXT", "old y");
    const struct {
        const char* path;
        std::int64_t size;   // -1: not there
    } sizes[] = {{"TEMP\\A.txt", 5}, {"TEMP\\a.txt", 6}, {"temp\\x.TXT", 1}, {"TEMP\\missing", -1}};
    for (const auto& c : sizes) {
        const plat::FileInfo info = plat::stat(c.path);
        EXPECT_EQ(info.exists, c.size >= 0) << c.path;
        if (info.exists) {
            EXPECT_EQ(info.size, c.size) << c.path;
        }
    }
    ASSERT_EQ(plat::chmod("temp\\X.TXT", 0600), 0);
    EXPECT_EQ(plat::stat("TEMP\\X.txt").mode & 0777, 0600u);
    ASSERT_EQ(plat::chmod("TEMP\\a.txt", 0640), 0);
    EXPECT_EQ(plat::stat("TEMP\\a.txt").mode & 0777, 0640u);
    EXPECT_NE(plat::stat("TEMP\\A.txt").mode & 0777, 0640u);
    EXPECT_NE(plat::chmod("TEMP\\missing", 0600), 0);

    EXPECT_EQ(plat::rename("temp\\x.TXT", "TEMP\\Y.txt"), 0);   // onto y.TXT
    EXPECT_EQ(plat::list_dir("TEMP"), (std::vector<std::string>{"A.txt", "a.txt", "y.TXT"}));
    EXPECT_EQ(dir.read("TEMP/y.TXT"), "x");
    EXPECT_EQ(plat::rename("TEMP\\a.txt", "TEMP\\b.txt"), 0);   // the exact name, not A.txt
    EXPECT_EQ(plat::list_dir("TEMP"), (std::vector<std::string>{"A.txt", "b.txt", "y.TXT"}));
    EXPECT_EQ(dir.read("TEMP/b.txt"), "lower!");
    EXPECT_NE(plat::rename("TEMP\\missing", "TEMP\\z.txt"), 0);
    EXPECT_EQ(errno, ENOENT);
}

// A name missing as written is looked for once in its directory, which is kept after a few
// searches: a spelling made, removed or renamed there by another handle afterwards is still what
// a status and a rename find.
TEST(PlatFs, StatusAndRenameOfAMissingNameSeeSpellingsMadeElsewhere) {
    testsupport::AgentDir dir;
    dir.write("TEMP/keep.txt", "k");
    for (int i = 0; i < 3; ++i) EXPECT_FALSE(plat::stat("TEMP\\q.txt").exists);   // the directory is kept
    dir.write("TEMP/Q.TXT", "made");   // written by the helper, not through the mapping
    EXPECT_EQ(plat::stat("TEMP\\q.txt").size, 4);
    ASSERT_EQ(::rename((dir.path() + "/TEMP/Q.TXT").c_str(), (dir.path() + "/TEMP/q.Txt").c_str()), 0);
    EXPECT_EQ(plat::stat("TEMP\\q.txt").size, 4);
    ASSERT_EQ(::unlink((dir.path() + "/TEMP/q.Txt").c_str()), 0);
    EXPECT_FALSE(plat::stat("TEMP\\q.txt").exists);
    EXPECT_NE(plat::rename("TEMP\\q.txt", "TEMP\\r.txt"), 0);
    EXPECT_EQ(errno, ENOENT);
    dir.write("TEMP/Q.txt", "again");
    EXPECT_EQ(plat::rename("TEMP\\q.txt", "TEMP\\r.txt"), 0);
    EXPECT_EQ(plat::list_dir("TEMP"), (std::vector<std::string>{"keep.txt", "r.txt"}));
    EXPECT_EQ(dir.read("TEMP/r.txt"), "again");
}

TEST(PlatFs, RenameRemoveAndListGoThroughTheMapping) {
    testsupport::AgentDir dir;
    dir.write("TEMP/A.txt", "1");
    dir.write("TEMP/b.txt", "2");
    EXPECT_EQ(plat::rename("temp\\a.TXT", "TEMP\\c.txt"), 0);
    EXPECT_EQ(plat::list_dir("temp"), (std::vector<std::string>{"b.txt", "c.txt"}));
    EXPECT_EQ(plat::remove("Temp\\B.TXT"), 0);
    EXPECT_EQ(plat::list_dir("TEMP"), (std::vector<std::string>{"c.txt"}));
    EXPECT_NE(plat::remove("TEMP\\missing"), 0);
    EXPECT_TRUE(plat::list_dir("NOPE").empty());
    EXPECT_EQ(plat::fopen("NOPE\\x", "r"), nullptr);
}

}  // namespace
