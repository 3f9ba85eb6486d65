/*
 * Exercises the DREL log end to end by writing through its C interface and comparing what lands on
 * disk, or in a callback, with exact expected text. The fixture supplies an agent directory and
 * pins the time zone, so a path such as PROCLOG\drel.log given to the log can be read back as
 * PROCLOG/drel.log. Two ideas recur: a newly opened log has an empty level mask, so tests raise
 * the level before expecting output, and the number that starts each line shows which writes were
 * counted. The later tests reach into the log structure to force a write failure, follow rotation
 * and check two processes sharing one file.
 */
#include "runtime/comm/inhouse/drel_log.h"

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <map>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "runtime/platform/plat_thread.h"
#include "tests/support/agent_dir.h"
#include "tests/support/fake_clock.h"

namespace {

// Splits at CRLF and drops the separators. Text left after the last CRLF is returned with an
// "<unterminated>" prefix, so a torn last line breaks the size or content checks instead of
// passing as a normal line.
std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> out;
    std::size_t start = 0;
    for (std::size_t at; (at = text.find("\r\n", start)) != std::string::npos; start = at + 2) {
        out.push_back(text.substr(start, at - start));
    }
    if (start < text.size()) out.push_back("<unterminated>" + text.substr(start));
    return out;
}

class DrelLogTest : public testing::Test {
protected:
    // Log lines carry local time, so the zone must be fixed before a test compares a formatted
    // timestamp.
    void SetUp() override {
        ::setenv("TZ", "UTC", 1);
        ::tzset();
    }
    // Opens a log on a (writable) copy of the path text, as callers hand over their own text.
    DREL_LOG* open(const std::string& path, int rotate = 0) {
        // The copy has to be writable because opening may shorten the path text in place, as the
        // comma test below shows.
        std::vector<char> text(path.begin(), path.end());
        // The vector was filled from the string's characters alone, so the terminator has to be
        // added by hand.
        text.push_back('\0');
        return DREL_Log_OpenEx(text.data(), "a", rotate);
    }
    testsupport::AgentDir dir;
};

}  // namespace

TEST_F(DrelLogTest, LineCarriesEveryField) {
    testsupport::ScopedFakeClock clock(1700000000, 789);   // 2023-11-14 22:13:20.789 UTC
    DREL_LOG* log = open("PROCLOG\\drel.log");
    ASSERT_NE(log, nullptr);
    EXPECT_EQ(DREL_Log_GetLevel(log), 0);
    // A filtered write counts as success, so callers cannot tell from the 0 that nothing was
    // written.
    EXPECT_EQ(DREL_Log_Write(log, "policy.c", 42, DREL_LOG_ERR, "first"), 0);   // mask 0: nothing
    EXPECT_EQ(dir.read("PROCLOG/drel.log"), "");
    DREL_Log_SetLevel(log, 255);
    EXPECT_EQ(DREL_Log_Write(log, "policy.c", 42, DREL_LOG_ERR, "hello world"), 0);
    const std::string pid = std::to_string(plat::process_id());
    // The line starts with 1 although it is the second write: the filtered one used no sequence
    // number. After it come month and day (1114), two blanks, the time with milliseconds, the
    // process id, level name, source file, line and text.
    EXPECT_EQ(dir.read("PROCLOG/drel.log"), "1:1114  22:13:20.789:pid=" + pid + ":ERR:policy.c:42:hello world\r\n");
    DREL_Log_Close(log);
    DREL_Log_Close(nullptr);
}

TEST_F(DrelLogTest, LevelNamesMaskAndSequence) {
    DREL_LOG* log = open("PROCLOG\\drel.log");
    ASSERT_NE(log, nullptr);
    // A message passes when it shares at least one bit with this mask. Its name then comes from
    // its own flags: 3 passes although 1 alone does not, yet it is labelled ERR. 0x40 by itself
    // has no name and prints UKN, but adding a known bit, as in 0x42 or 0x50, gives that bit's
    // name.
    DREL_Log_SetLevel(log, DREL_LOG_WRN | DREL_LOG_TRC | 0x40);
    struct {
        int flags;
        const char* name;   // null: filtered out
    } cases[] = {{0x40, "UKN"}, {3, "ERR"}, {1, nullptr}, {DREL_LOG_TRC | DREL_LOG_DAT, "TRC"}, {0x42, "WRN"},
                 {0x80, nullptr}, {0x50, "TRC"}};
    std::vector<std::string> want;
    for (const auto& c : cases) {
        EXPECT_EQ(DREL_Log_Write(log, "f.c", 1, c.flags, "x"), 0);
        if (c.name != nullptr) want.push_back(c.name);
    }
    DREL_Log_SetLevel(log, 255);
    EXPECT_EQ(DREL_Log_Write(log, "f.c", 1, 3, "x"), 0);
    want.push_back("ERR");
    // Seven cases minus the two filtered ones, plus the final write under mask 255, make six lines
    // numbered without gaps.
    const auto lines = lines_of(dir.read("PROCLOG/drel.log"));
    ASSERT_EQ(lines.size(), want.size());
    for (std::size_t i = 0; i < lines.size(); ++i) {
        EXPECT_EQ(lines[i].substr(0, lines[i].find(':')), std::to_string(i + 1));   // 1, 2, ... 6
        EXPECT_NE(lines[i].find(":" + want[i] + ":f.c:1:x"), std::string::npos) << lines[i];
    }
    // A missing log is an error, unlike a filtered message, which answers 0.
    EXPECT_EQ(DREL_Log_Write(nullptr, "f.c", 1, 1, "x"), -1);
    DREL_Log_Close(log);
}

TEST_F(DrelLogTest, PathIsCutAtTheCommaAndTheFirstFileIsAppendedTo) {
    dir.write("PROCLOG/old.log", "kept\r\n");
    // Both the comma with what follows and the blanks before it are removed.
    char path[] = "PROCLOG\\old.log   ,size=5";
    DREL_LOG* log = DREL_Log_Open(path, "a");
    ASSERT_NE(log, nullptr);
    EXPECT_STREQ(path, "PROCLOG\\old.log");   // the caller's text, changed in place
    EXPECT_STREQ(log->path, "PROCLOG\\old.log");
    DREL_Log_SetLevel(log, 255);
    EXPECT_EQ(DREL_Log_Write(log, "f.c", 7, DREL_LOG_INF, "more"), 0);
    const auto lines = lines_of(dir.read("PROCLOG/old.log"));
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0], "kept");
    // Numbering belongs to the open log, not to the file: the existing line "kept" does not push
    // the new one to 2.
    EXPECT_EQ(lines[1].rfind("1:", 0), 0u);
    EXPECT_GE(DREL_Log_GetFd(log), 0);
    EXPECT_EQ(DREL_Log_GetLogHandle(log), static_cast<void*>(log->file));
    DREL_Log_Close(log);
}

namespace {
// Counts the calls and keeps only the latest message, which is enough to show that each write
// reached the callback.
struct Seen {
    int calls = 0;
    std::string last;
};
// Joins all the arguments into one string, so a single comparison such as "g.c:9:4:again" checks
// every one of them.
void collect(void* data, const char* file, int line, int flags, const char* text) {
    auto* seen = static_cast<Seen*>(data);
    ++seen->calls;
    seen->last = std::string(file) + ":" + std::to_string(line) + ":" + std::to_string(flags) + ":" + text;
}
}  // namespace

TEST_F(DrelLogTest, EmptyPathServesOnlyACallback) {
    char empty[] = "";
    DREL_LOG* log = DREL_Log_Open(empty, "a");
    ASSERT_NE(log, nullptr);
    DREL_Log_SetLevel(log, 255);
    // An empty path still opens, so the lack of any destination only shows up here, at the first
    // write that passes the mask.
    EXPECT_EQ(DREL_Log_Write(log, "f.c", 1, 1, "x"), -1);   // neither file nor callback
    Seen seen;
    DREL_Log_SetCallback(log, collect, &seen);
    EXPECT_EQ(DREL_Log_Write(log, "g.c", 9, 4, "to the callback"), 0);
    EXPECT_EQ(DREL_Log_Write(log, "g.c", 9, 4, "again"), 0);
    EXPECT_EQ(seen.calls, 2);
    EXPECT_EQ(seen.last, "g.c:9:4:again");
    EXPECT_EQ(log->sequence, 0);   // nothing counted
    // With no file the handle is the callback's address; a log with a file answers its file stream
    // instead.
    EXPECT_EQ(DREL_Log_GetLogHandle(log), reinterpret_cast<void*>(&collect));
    DREL_Log_Close(log);
}

TEST_F(DrelLogTest, LongLinesAreCutSoThatCrLfFit) {
    DREL_LOG* log = open("PROCLOG\\drel.log");
    ASSERT_NE(log, nullptr);
    DREL_Log_SetLevel(log, 255);
    EXPECT_EQ(DREL_Log_Write(log, "f.c", 1, 1, std::string(5000, 'y').c_str()), 0);
    const std::string text = dir.read("PROCLOG/drel.log");
    // The 4096 bytes include prefix and line ending: text runs up to index 4093 and CRLF takes
    // 4094 and 4095. The cut is not reported, since the write still answers 0.
    EXPECT_EQ(text.size(), 4096u);
    EXPECT_EQ(text.substr(4094), "\r\n");
    EXPECT_EQ(text[4093], 'y');
    DREL_Log_Close(log);
}

TEST_F(DrelLogTest, OpenFailuresAndTavoOpenLog) {
    char missing_dir[] = "NOSUCHDIR\\x.log";
    EXPECT_EQ(DREL_Log_Open(missing_dir, "a"), nullptr);
    // Cutting at the comma leaves nothing, and that fails, whereas a path that was empty from the
    // start opens a log for callbacks.
    char only_comma[] = ",x";
    EXPECT_EQ(DREL_Log_Open(only_comma, "a"), nullptr);
    // Filled beforehand so that the comparison proves the failing call wrote its message.
    char error[64] = "stale";
    char bad[] = "NOSUCHDIR\\y.log";
    EXPECT_EQ(TAVO_OpenLog(bad, error, sizeof error), nullptr);
    EXPECT_STREQ(error, "Cannot initialize log.");
    char good[] = "PROCLOG\\policy.log";
    DREL_LOG* log = TAVO_OpenLog(good, error, sizeof error);
    ASSERT_NE(log, nullptr);
    // This opener turns on every level itself; a log from the plain opener starts at 0.
    EXPECT_EQ(DREL_Log_GetLevel(log), 255);
    DREL_Log_Close(log);
}

TEST_F(DrelLogTest, AFailedAppendIsReported) {
    DREL_LOG* log = open("PROCLOG\\drel.log");
    ASSERT_NE(log, nullptr);
    DREL_Log_SetLevel(log, 255);
    // The real descriptor is kept so that it can be put back before the log is closed; otherwise
    // it would leak and the close would act on a number already closed.
    const int writable = log->file->fd;
    log->file->fd = ::open("/dev/null", O_RDONLY);   // the handle can no longer be written
    EXPECT_EQ(DREL_Log_Write(log, "f.c", 1, 1, "lost"), -1);
    ::close(log->file->fd);
    log->file->fd = writable;
    // A failed write does not disable the log: the next one succeeds once the descriptor works
    // again.
    EXPECT_EQ(DREL_Log_Write(log, "f.c", 1, 1, "kept"), 0);
    DREL_Log_Close(log);
}

TEST_F(DrelLogTest, RotationMovesThroughTheGenerationsAndStartsReusedFilesEmpty) {
    DREL_LOG* log = open("PROCLOG\\rot.log", 1);
    ASSERT_NE(log, nullptr);
    EXPECT_EQ(log->max_generations, 10);
    EXPECT_EQ(log->size_limit, 52428800u);
    // The field holds the number of the next file, not the current one: it reads 2 while lines go
    // to rot.log_1.
    EXPECT_EQ(log->generation, 2);
    DREL_Log_SetRotation(log, 3, 1);
    DREL_Log_SetRotation(log, 0, 0);   // non-positive values change nothing
    EXPECT_EQ(log->max_generations, 3);
    // The size argument counts mebibytes: 1 becomes 1048576 bytes.
    EXPECT_EQ(log->size_limit, 1048576u);
    DREL_Log_SetLevel(log, 255);
    const std::string text(4000, 'r');

    // Writes until the log moves on to another file; answers the lines written.
    auto fill = [&] {
        // A rotation shows as a changed file pointer. The limit of 1000 lines stops the loop if
        // the log never moves on.
        const DREL_FILE* before = log->file;
        int lines = 0;
        while (log->file == before && lines < 1000) {
            EXPECT_EQ(DREL_Log_Write(log, "f.c", 1, 1, text.c_str()), 0);
            ++lines;
        }
        return lines;
    };
    const int per_file = fill();
    // Lines are at most 4096 bytes, so 200 of them make at most 819,200 bytes and cannot reach the
    // limit.
    EXPECT_GT(per_file, 200);
    const std::string first = dir.read("PROCLOG/rot.log_1");
    EXPECT_GE(first.size(), 1048576u);   // the line that reached the limit is still in _1
    EXPECT_EQ(dir.read("PROCLOG/rot.log_2"), "");
    EXPECT_EQ(log->generation, 3);
    EXPECT_EQ(fill(), per_file);
    // With three generations the number after 3 wraps to 1, while rot.log_3 is being filled.
    EXPECT_EQ(log->generation, 1);
    EXPECT_GE(dir.read("PROCLOG/rot.log_2").size(), 1048576u);
    EXPECT_EQ(fill(), per_file);
    EXPECT_EQ(log->generation, 2);
    // Back to _1, which starts empty rather than growing by another cycle.
    EXPECT_EQ(dir.read("PROCLOG/rot.log_1"), "");
    EXPECT_EQ(DREL_Log_Write(log, "f.c", 1, 1, "next cycle"), 0);
    const auto lines = lines_of(dir.read("PROCLOG/rot.log_1"));
    ASSERT_EQ(lines.size(), 1u);
    // Three full files came before this line, so with 259 lines per file, for example, it would be
    // number 778.
    EXPECT_EQ(lines[0].rfind(std::to_string(3 * per_file + 1) + ":", 0), 0u);   // the sequence goes on
    EXPECT_FALSE(dir.exists("PROCLOG/rot.log"));
    DREL_Log_Close(log);
}

TEST_F(DrelLogTest, TwoProcessesAppendingLeaveEveryLineWholeAndPresent) {
    constexpr int kLines = 300;
    pid_t children[2];
    for (pid_t& child : children) {
        child = ::fork();
        if (child == 0) {
            char path[] = "PROCLOG\\shared.log";
            DREL_LOG* log = DREL_Log_Open(path, "a");
            // Children leave through _exit so that they do not run the fixture's cleanup or the
            // test runner's reporting. Status 2 means the open failed, 1 that some write did.
            if (log == nullptr) ::_exit(2);
            DREL_Log_SetLevel(log, 255);
            // One repeated letter chosen from the process id makes text from another writer inside
            // a line likely to show.
            const std::string text(700, static_cast<char>('a' + (::getpid() % 26)));
            int failed = 0;
            for (int i = 0; i < kLines; ++i) failed += DREL_Log_Write(log, "child.c", i, DREL_LOG_INF, text.c_str()) != 0;
            DREL_Log_Close(log);
            ::_exit(failed == 0 ? 0 : 1);
        }
        ASSERT_GT(child, 0);
    }
    // Both children must have ended before the file is read, or lines could still be on their way.
    for (pid_t child : children) {
        int status = 0;
        ASSERT_EQ(::waitpid(child, &status, 0), child);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    }
    const auto lines = lines_of(dir.read("PROCLOG/shared.log"));
    ASSERT_EQ(lines.size(), 2u * kLines);
    // Groups are sequence, process id, source line and letter. The back-reference requires 699
    // more of the same letter, 700 in all, so a cut or mixed line fails.
    const std::regex whole(R"((\d+):\d{4}  \d\d:\d\d:\d\d\.\d{3}:pid=(\d+):INF:child\.c:(\d+):([a-z])\4{699})");
    std::map<std::string, std::vector<int>> sequences;
    for (const std::string& line : lines) {
        std::smatch m;
        ASSERT_TRUE(std::regex_match(line, m, whole)) << line.substr(0, 80);
        // The source line is the loop index from 0 and the sequence starts at 1, so they differ by
        // one if each process counts for itself.
        EXPECT_EQ(std::stoi(m[1]), std::stoi(m[3]) + 1);
        sequences[m[2]].push_back(std::stoi(m[1]));
    }
    ASSERT_EQ(sequences.size(), 2u);
    for (const auto& [pid, seq] : sequences) {
        ASSERT_EQ(seq.size(), static_cast<std::size_t>(kLines)) << pid;
        // Lines of the two processes may interleave, but those of one process must appear in the
        // order written.
        for (int i = 0; i < kLines; ++i) EXPECT_EQ(seq[static_cast<std::size_t>(i)], i + 1);
    }
}
