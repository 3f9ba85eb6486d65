/*
 * Runs the trace writer against a temporary agent directory, a fake clock and fake services, and
 * compares the files it leaves byte for byte. Two ways of writing run through the tests: with a
 * debug level above 0 a wanted line goes straight to the file, and with debug level 0 it stays in
 * one of two memory buffers until a critical line dumps both. A dump also raises the thread's
 * debug level, so a test that wants memory mode again sets it back to 0. The fakes record their
 * calls in globals that the fixture clears before each test, and expected text is built with the
 * fixture's own line and file name helpers.
 */
#include "runtime/core/os_diag.h"
#include "runtime/core/os_diag_format.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "runtime/platform/plat_clock.h"
#include "runtime/platform/plat_fs.h"
#include "runtime/platform/plat_state.h"
#include "runtime/platform/plat_thread.h"
#include "tests/support/agent_dir.h"
#include "tests/support/fake_clock.h"
#include "tests/support/scoped_tz.h"

namespace {

constexpr std::int64_t kNow = 1700000000;   // 2023-11-14 22:13:20 UTC
// Month and day, then the time down to the millisecond: 17 characters. It is kNow plus the 250 ms
// the fixture's clock starts with, read in UTC.
const char* const kStamp = "1114 22:13:20:250";

// ---- Fakes of the configuration, the daily log, the tables and the queued logger.

std::map<std::string, std::string> g_config;
// These records have no lock. A test with several threads must let just one of them cause an entry
// at a time.
std::vector<std::string> g_daily_log;
std::vector<std::string> g_table_calls;
// Result codes the table fakes hand back, 1 for success. A test sets 2 to act out a failure, and
// the fixture puts them back to 1.
int g_table_set_rc = 1;
int g_table_save_rc = 1;
std::vector<OS_DIAG_logger_registration> g_registrations;
std::vector<std::string> g_enqueued;
std::vector<int> g_logger_levels;
int g_logger_closes = 0;
std::vector<std::string> g_removed_entries;

// Gives 1 for a value found, 6 for a key that is not in g_config and 2 for a table other than
// CONFIG. The value is cut to the caller's buffer and always ends in a null when size is above 0.
int fake_config_get(const char* table, const char* key, char* value, std::size_t size) {
    if (std::strcmp(table, "CONFIG") != 0) return 2;
    auto it = g_config.find(key);
    if (it == g_config.end()) return 6;
    std::snprintf(value, size, "%s", it->second.c_str());
    return 1;
}
int fake_daily_log(const char* code, const char* a, const char* b) {
    g_daily_log.push_back(std::string(code) + "|" + a + "|" + b);
    return 1;
}
int fake_table_load(const char* table) {
    g_table_calls.push_back(std::string("load ") + table);
    return 1;
}
// The call is recorded before the result code is chosen, so a refused change shows in
// g_table_calls as well.
int fake_table_set(const char* table, const char* key, const char* value) {
    g_table_calls.push_back(std::string("set ") + table + " " + key + "=" + value);
    return g_table_set_rc;
}
int fake_table_save(const char* table) {
    g_table_calls.push_back(std::string("save ") + table);
    return g_table_save_rc;
}
// The struct is copied, since the caller's registration need not outlive the call.
void fake_register(const OS_DIAG_logger_registration* r) { g_registrations.push_back(*r); }
// Stored as "thread|level|line", with the line's own newline kept at the end.
void fake_enqueue(const char* line, int tid, int level) {
    g_enqueued.push_back(std::to_string(tid) + "|" + std::to_string(level) + "|" + line);
}
void fake_logger_close() { ++g_logger_closes; }
void fake_logger_set_level(int level) { g_logger_levels.push_back(level); }
void fake_remove_entry(const char* dir, const char* path) {
    g_removed_entries.push_back(std::string(dir) + "|" + path);
}

using testsupport::ScopedTZ;

// A fresh agent directory, UTC, a fake clock, fake services, the thread's diagnostics as a new
// thread finds them and its slots filled.
class TraceWriterTest : public ::testing::Test {
protected:
    // The members are built before this body runs, so the directory, the time zone and the clock
    // are in place before the first diagnostics call.
    TraceWriterTest() : tz_("UTC"), clock_(kNow, 250) {
        OS_DIAG_reset_for_tests();
        g_config.clear();
        g_daily_log.clear();
        g_table_calls.clear();
        g_registrations.clear();
        g_enqueued.clear();
        g_logger_levels.clear();
        g_removed_entries.clear();
        g_table_set_rc = 1;
        g_table_save_rc = 1;
        g_logger_closes = 0;
        // The braces set every hook to null; a test that needs more services fills its own table.
        OS_DIAG_hooks hooks{};
        hooks.config_get = fake_config_get;
        hooks.daily_log = fake_daily_log;
        OS_DIAG_set_hooks(&hooks);
        // The thread name and start time are parts of the default file name. They are set here to
        // fixed values so that default_name() can rebuild it.
        plat::set_thread_name("tst");
        plat::set_thread_start_time("080000123");
        // Debug 0 with buffered level 5 is memory mode: lines of levels 1 to 5 are kept, deeper
        // ones are dropped, and a line at level 0 is critical and causes a dump.
        OS_DIAG_set_debug_level(0);
        OS_DIAG_set_buffered_level(5);
    }
    // The configuration tables the SSL setting goes through, as fakes.
    static void use_fake_tables() {
        OS_DIAG_hooks hooks{};
        hooks.config_get = fake_config_get;
        hooks.table_load = fake_table_load;
        hooks.table_set = fake_table_set;
        hooks.table_save = fake_table_save;
        OS_DIAG_set_hooks(&hooks);
    }
    // This body runs before the members are destroyed, so the stream is closed while its directory
    // still exists and while the hooks are still set.
    ~TraceWriterTest() override {
        OS_DIAG_close();
        OS_DIAG_set_hooks(nullptr);
        OS_DIAG_reset_for_tests();
    }

    // Rebuilds "PROCLOG\name_process_thread_start.log" with the ids padded to at least four
    // digits. It uses the calling thread's id and the fixture's start time, so a test with other
    // threads has to ask OS_DIAG_trace_path() on those threads instead.
    static std::string default_name(const char* thread_name) {
        char buf[512];
        std::snprintf(buf, sizeof buf, "PROCLOG\\%s_%04d_%04d_080000123.log", thread_name, plat::process_id(),
                      plat::thread_id());
        return buf;
    }
    // The file of a system path, read byte-exact.
    std::string file(const std::string& system_path) const {
        // System paths use backslashes, while the directory helper is given forward slashes.
        std::string rel = system_path;
        for (char& c : rel) {
            if (c == '\\') c = '/';
        }
        return dir_.read(rel);
    }
    bool has(const std::string& system_path) const {
        std::string rel = system_path;
        for (char& c : rel) {
            if (c == '\\') c = '/';
        }
        return dir_.exists(rel);
    }
    // The head is the stamp, a blank, the name and a colon. With "KESTRIO" that is 17 + 1 + 7 + 1
    // = 26 characters, a number the size sums below build on.
    static std::string line(const char* name, const std::string& text, const char* stamp = kStamp) {
        return std::string(stamp) + " " + name + ":" + text + "\n";
    }

    // Members are destroyed in reverse order: first the clock, then the time zone, and the
    // directory last.
    testsupport::AgentDir dir_;
    ScopedTZ tz_;
    testsupport::ScopedFakeClock clock_;
};

TEST_F(TraceWriterTest, FileNameAndLineLayout) {
    // An empty path asks for the default name, made from the thread's name, ids and start time.
    OS_DIAG_open("", "KESTRIO");
    EXPECT_EQ(std::string(OS_DIAG_trace_path()), default_name("tst"));
    EXPECT_STREQ(OS_DIAG_trace_name(), "KESTRIO");
    OS_DIAG_set_debug_level(3);
    // Level 3 equals the debug level and is written; level 4 on the next line is above it and
    // leaves no trace in the file.
    OS_DIAG_TRACE(3, "value %d of '%s'", 42, "x");
    OS_DIAG_TRACE(4, "never");
    OS_DIAG_TRACE(1, "two\nlines");
    OS_DIAG_trace("critical %s", "line");   // at debug 3 a critical line is a plain line
    EXPECT_EQ(file(default_name("tst")), line("KESTRIO", "value 42 of 'x'") + line("KESTRIO", "two\nlines") +
                                             line("KESTRIO", "critical line"));
    EXPECT_TRUE(g_daily_log.empty());
    EXPECT_EQ(OS_DIAG_get_debug_level(), 3);
    // OS_DIAG_TRACE leaves the message level at 0 again, so a later OS_DIAG_trace call counts as
    // critical once the debug level is 0.
    EXPECT_EQ(OS_DIAG_get_msg_level(), 0);
}

TEST_F(TraceWriterTest, ProcessNameWhenTheThreadHasNoneAndAnExplicitPath) {
    // An empty thread name makes the process name take its place in the file name. A null path
    // asks for the default name just as an empty one does.
    plat::set_thread_name("");
    plat::set_process_name("p_qrnxt");
    OS_DIAG_open(nullptr, "qrnxt");
    EXPECT_EQ(std::string(OS_DIAG_trace_path()), default_name("p_qrnxt"));
    // Opening again replaces the path. Nothing was written under the first one, so its file must
    // not exist at the end.
    OS_DIAG_open("PROCLOG\\own.log", "qrnxt");
    OS_DIAG_set_debug_level(1);
    OS_DIAG_TRACE(1, "here");
    EXPECT_EQ(file("PROCLOG\\own.log"), line("qrnxt", "here"));
    EXPECT_FALSE(has(default_name("p_qrnxt")));
}

// A platform state root the layer narrowed to its owner before any trace was open is noted in
// the first trace opened.
TEST_F(TraceWriterTest, AStateRootNarrowedBeforeTheTraceIsNotedInIt) {
    const std::string root = dir_.path() + "/open_root";
    ASSERT_EQ(::mkdir(root.c_str(), 0700), 0);
    // chmod is not subject to the umask, so the mode is exactly the 0755 the expected note quotes.
    ASSERT_EQ(::chmod(root.c_str(), 0755), 0);
    ::setenv(plat::kStateRootEnv, root.c_str(), 1);
    // With no writer set, the note made by the narrowing in the next call has nowhere to go yet
    // and has to wait for the trace.
    plat::set_note_writer(nullptr);
    EXPECT_EQ(plat::state_root(), root);
    // Raised before the open, because the waiting note is written during it and at level 0 would
    // not end up as a plain line in the file.
    OS_DIAG_set_debug_level(1);
    OS_DIAG_open("PROCLOG\\own.log", "qrnxt");
    EXPECT_EQ(file("PROCLOG\\own.log"),
              line("qrnxt", "platform state directory '" + root +
                                "' was open to group or others (mode 0755): narrowed to 0700"));
    plat::set_note_writer(nullptr);
}

TEST_F(TraceWriterTest, LongTextsAndNamesAreCut) {
    // A trace name keeps at most 499 characters, so 101 of these 600 are dropped.
    std::string long_name(600, 'n');
    OS_DIAG_open("PROCLOG\\long.log", long_name.c_str());
    EXPECT_EQ(std::strlen(OS_DIAG_trace_name()), 499u);
    OS_DIAG_open("PROCLOG\\long.log", "KESTRIO");
    OS_DIAG_set_debug_level(1);
    // A text is cut at 32,768 characters. With the short name the line is 26 + 32,768 + 1 = 32,795
    // characters, under the limit for a whole line, and keeps its newline.
    std::string text(40000, 't');
    OS_DIAG_trace("%s", text.c_str());
    EXPECT_EQ(file("PROCLOG\\long.log"), line("KESTRIO", std::string(32768, 't')));
    // A long name leaves less room: the line is cut at 33,024 characters, its newline too.
    OS_DIAG_open("PROCLOG\\cut.log", long_name.c_str());
    // The head is now 17 + 1 + 499 + 1 = 518 characters, which leaves 33,024 - 518 = 32,506 for
    // the text. The cut falls inside it, so the last character is a 't' and not a newline.
    OS_DIAG_trace("%s", text.c_str());
    std::string got = file("PROCLOG\\cut.log");
    EXPECT_EQ(got.size(), 33024u);
    EXPECT_EQ(got.back(), 't');
}

TEST_F(TraceWriterTest, AReadyTextIsWrittenAsTheFormatterWritesIt) {
    OS_DIAG_open("PROCLOG\\text.log", "KESTRIO");
    OS_DIAG_set_debug_level(1);
    // An empty text, a plain one, one with percent signs that must come out as they are, and one
    // long enough to be cut.
    const std::string texts[] = {"", "Parm 3:'x'", "a%sb%d", std::string(40000, 't')};
    for (const std::string& text : texts) {
        OS_DIAG_trace("%s", text.c_str());
        // Each text goes through the formatter and then as a ready text, so the file must hold
        // every line twice.
        OS_DIAG_trace_text(text.data(), text.size());
    }
    std::string expected;
    for (const std::string& text : texts) {
        expected += line("KESTRIO", text.substr(0, 32768)) + line("KESTRIO", text.substr(0, 32768));
    }
    EXPECT_EQ(file("PROCLOG\\text.log"), expected);
    // Buffered: kept in memory and dumped with a critical line, at the message level in force.
    OS_DIAG_open("", "KESTRIO");
    OS_DIAG_set_debug_level(0);
    // OS_DIAG_trace_text takes no level and goes by this field. At 4, with debug 0 and buffered
    // level 5, the line is kept; set back to 0, the next one is critical.
    os_diag_levels.msg = 4;
    OS_DIAG_trace_text("kept", 4);
    os_diag_levels.msg = 0;
    // Checked before the critical line, because its dump is what creates the file.
    EXPECT_FALSE(has(default_name("tst")));
    OS_DIAG_trace_text("critical", 8);
    const std::string dump = file(default_name("tst"));
    EXPECT_NE(dump.find(line("KESTRIO", "kept") + line("KESTRIO", "critical") + ">>> End dump active buffer\n"),
              std::string::npos)
        << dump;
}

// A line's head (stamp and trace name) is made once per millisecond and name: lines kept in memory
// carry the stamp of their millisecond and the name in force, short names and names too long for
// the head's one-piece copy alike, whether the line is a ready text or formatted.
TEST_F(TraceWriterTest, KeptLinesCarryTheStampAndNameInForce) {
    const std::string long_name(60, 'N');
    struct Step {
        const char* name;   // opened before the line (same millisecond), or nullptr
        int advance_ms;
        const char* stamp;
    };
    const Step steps[] = {{"KESTRIO", 0, "1114 22:13:20:250"}, {nullptr, 0, "1114 22:13:20:250"},
                          {nullptr, 1, "1114 22:13:20:251"},   {"XT", 0, "1114 22:13:20:251"},
                          {nullptr, 1000, "1114 22:13:21:251"}, {long_name.c_str(), 0, "1114 22:13:21:251"},
                          {nullptr, 0, "1114 22:13:21:251"},   {nullptr, 749, "1114 22:13:22:000"},
                          {"KESTRIO", 0, "1114 22:13:22:000"}};
    std::string expected;
    const char* name = nullptr;
    for (const Step& step : steps) {
        // The clock moves before the open, so a name and a stamp can change in the same step or
        // one without the other.
        clock_->advance_ms(step.advance_ms);
        if (step.name != nullptr) {
            OS_DIAG_open("PROCLOG\\head.log", step.name);   // empties the kept lines
            name = step.name;
            // The expected text starts over with the buffers: lines kept before this open are gone
            // and may not be looked for in the dump.
            expected.clear();
        }
        // Both calls below go by the message level. At 3 they are kept in memory; left at 0, the
        // first would already cause the dump.
        os_diag_levels.msg = 3;
        OS_DIAG_trace_text("ready", 5);
        OS_DIAG_trace("formatted %d", step.advance_ms);
        os_diag_levels.msg = 0;
        expected += line(name, "ready", step.stamp) + line(name, "formatted " + std::to_string(step.advance_ms), step.stamp);
    }
    // The message level is 0 again and so is the debug level, which makes this line critical. It
    // is added to the active buffer itself before the dump, so it is the last line there.
    OS_DIAG_trace("end");
    const std::string dump = file("PROCLOG\\head.log");
    EXPECT_NE(dump.find(">>> Start dump active buffer\n" + expected + line(name, "end", "1114 22:13:22:000") +
                        ">>> End dump active buffer\n"),
              std::string::npos)
        << dump;
}

TEST_F(TraceWriterTest, DebugLevelDecidesWhatReachesTheFile) {
    OS_DIAG_open("", "KESTRIO");
    OS_DIAG_set_debug_level(3);
    // The buffered level counts only while the debug level is 0: at debug 3 the level 4 line is
    // dropped although 5 would have allowed it.
    OS_DIAG_set_buffered_level(5);
    OS_DIAG_TRACE(4, "dropped by the writer");
    OS_DIAG_TRACE(3, "kept");
    EXPECT_EQ(file(default_name("tst")), line("KESTRIO", "kept"));

    // Buffered mode: nothing reaches the file until a critical line.
    OS_DIAG_set_debug_level(0);
    // Levels 3 and 5 are within the buffered level and are kept, 6 is not. The file must not
    // change for any of them.
    OS_DIAG_TRACE(3, "buffered three");
    OS_DIAG_TRACE(6, "never formatted");
    OS_DIAG_TRACE(5, "buffered five");
    EXPECT_EQ(file(default_name("tst")), line("KESTRIO", "kept"));
    // The SAP module's form: message level 0, debug level 0 -> a critical line.
    ULVAPI_UTILS_TraceAtLevel(1, "only at debug %d", 1);
    // Level 1 is above debug level 0, so the call has written nothing and has not caused a dump.
    EXPECT_EQ(file(default_name("tst")), line("KESTRIO", "kept"));
    // With both levels at 0 no ordinary line is wanted any more, but level 0 still is: critical
    // lines do not depend on the buffered level.
    OS_DIAG_set_buffered_level(0);
    EXPECT_FALSE(OS_DIAG_level_wanted(1));
    EXPECT_TRUE(OS_DIAG_level_wanted(0));
}

TEST_F(TraceWriterTest, TraceAtLevelTestsOnlyTheDebugLevel) {
    OS_DIAG_open("", "KESTRIO");
    OS_DIAG_set_debug_level(2);
    ULVAPI_UTILS_TraceAtLevel(2, "two %s", "ok");
    ULVAPI_UTILS_TraceAtLevel(3, "three");
    // This entry point cuts its text at 4,999 characters, far earlier than the 32,768 of
    // OS_DIAG_trace.
    std::string big(6000, 'b');
    ULVAPI_UTILS_TraceAtLevel(1, "%s", big.c_str());
    EXPECT_EQ(file(default_name("tst")), line("KESTRIO", "two ok") + line("KESTRIO", std::string(4999, 'b')));
}

// The dump of a critical line in buffered mode, byte for byte.
TEST_F(TraceWriterTest, CriticalLineDumpsBothBuffers) {
    // The value ends in a separator because the file name is appended to it directly.
    g_config["AGENT_DIR"] = dir_.path() + "/agent\\";
    dir_.write("agent/installed-versions.txt", "Agent 9.0.21.100\nKestrio 9.0.21.7\n");
    OS_DIAG_open("", "KESTRIO");
    OS_DIAG_TRACE(3, "first %d", 1);
    OS_DIAG_TRACE(6, "too deep");
    // 250 + 1005 = 1255 ms, so the stamp moves from 20:250 to 21:255. The two kept lines then show
    // that each has the stamp of its own writing and not that of the dump.
    clock_->advance_ms(1005);
    OS_DIAG_TRACE(5, "second");
    EXPECT_FALSE(has(default_name("tst")));
    OS_DIAG_trace("failed: %s", "boom");

    const std::string s1 = kStamp;
    const std::string s2 = "1114 22:13:21:255";
    const std::string critical = s2 + " KESTRIO:failed: boom\n";
    // The critical line appears twice, once under the heading and once as the last line of the
    // active buffer. The other buffer has not been used yet, so its two markers stand next to each
    // other.
    const std::string expected = s2 + ": Quarnel/Agent has encountered the following critical error:\n\n" + critical +
                                 "\n" + "Agent 9.0.21.100\nKestrio 9.0.21.7\n" + "\n" +
                                 "Full debug log containing the error:\n\n" +
                                 ">>> Start dump non active buffer\n" + ">>> End dump non active buffer\n" +
                                 ">>> Start dump active buffer\n" + s1 + " KESTRIO:first 1\n" + s2 +
                                 " KESTRIO:second\n" + critical + ">>> End dump active buffer\n" +
                                 "\nContinue generating debug information. Debug level will reset in 600 seconds\n\n";
    EXPECT_EQ(file(default_name("tst")), expected);
    ASSERT_EQ(g_daily_log.size(), 1u);
    // The daily log gets the code, the thread id and the whole line with stamp and newline.
    EXPECT_EQ(g_daily_log[0], "0044|" + std::to_string(plat::thread_id()) + "|" + critical);
    EXPECT_EQ(OS_DIAG_get_debug_level(), 5);   // raised to the buffered level
    // The reset stamp is in whole seconds: the dump came 1,005 ms after the start, which makes it
    // kNow + 1.
    EXPECT_EQ(OS_DIAG_reset_stamp(), kNow + 1);

    // The buffers start empty again: the next dump holds only what came after.
    OS_DIAG_set_debug_level(0);
    OS_DIAG_trace("again");
    std::string all = file(default_name("tst"));
    EXPECT_NE(all.find(">>> Start dump active buffer\n" + s2 + " KESTRIO:again\n>>> End dump active buffer\n"),
              std::string::npos);
}

TEST_F(TraceWriterTest, InstalledVersionsErrorsAreWrittenInTheDump) {
    struct Case {
        const char* agent_dir;   // nullptr: key absent
        std::string error;
    } cases[] = {
        {nullptr, "failed to get agent directory"},
        {"missing\\", "failed to open input file 'missing\\installed-versions.txt'"},
    };
    OS_DIAG_open("", "KESTRIO");
    for (const Case& c : cases) {
        OS_DIAG_close();   // the file is removed below: no stream may stay on it
        // substr(8) drops the eight characters of "PROCLOG\", leaving the bare file name for the
        // host path.
        std::filesystem::remove(std::filesystem::path(dir_.path()) / "PROCLOG" / default_name("tst").substr(8));
        // Removed each time, so that the case with a null pointer finds no key whatever the order
        // of the cases.
        g_config.erase("AGENT_DIR");
        if (c.agent_dir != nullptr) g_config["AGENT_DIR"] = c.agent_dir;
        // The dump of the case before raised the level to 5; without this the second "x" would be
        // a plain line.
        OS_DIAG_set_debug_level(0);
        OS_DIAG_trace("x");
        std::string got = file(default_name("tst"));
        std::string head = std::string(kStamp) + ": Quarnel/Agent has encountered the following critical error:\n\n" +
                           kStamp + " KESTRIO:x\n\n" + c.error + "\nFull debug log containing the error:\n\n";
        // Only the start is compared, up to the heading of the buffers; their content is covered
        // by other tests.
        EXPECT_EQ(got.substr(0, head.size()), head);
    }
}

TEST_F(TraceWriterTest, ALineOfAThreadWithoutPathIsOnlyBuffered) {
    // No trace has been opened on this thread since the reset, so there is no path to write to.
    OS_DIAG_TRACE(2, "kept in memory");
    OS_DIAG_trace("critical without file");
    // Without a path the critical line has none of its usual effects: no daily log entry, no
    // raised level and no file.
    EXPECT_TRUE(g_daily_log.empty());
    EXPECT_EQ(OS_DIAG_get_debug_level(), 0);
    EXPECT_TRUE(std::filesystem::is_empty(std::filesystem::path(dir_.path()) / "PROCLOG"));
}

TEST_F(TraceWriterTest, RaisedLevelIsResetAfterTheInterval) {
    OS_DIAG_open("", "KESTRIO");
    OS_DIAG_trace("boom");
    ASSERT_EQ(OS_DIAG_get_debug_level(), 5);
    const std::string path = default_name("tst");
    // Remembers where the dump ends, so the comparison below sees only the lines after it.
    std::size_t before = file(path).size();

    // The level drops only when more than the interval has passed. At exactly 600 seconds the line
    // is written and the level stays at 5; one second later it falls.
    clock_->advance_ms(600 * 1000);   // exactly the interval: not yet
    OS_DIAG_TRACE(2, "still five");
    EXPECT_EQ(OS_DIAG_get_debug_level(), 5);
    clock_->advance_ms(1000);
    // The line that finds the interval over is itself still written at the old level. The notice
    // of the reset follows it with the same stamp, and the reset stamp goes back to 0.
    OS_DIAG_TRACE(2, "last at five");
    EXPECT_EQ(OS_DIAG_get_debug_level(), 0);
    EXPECT_EQ(OS_DIAG_reset_stamp(), 0);
    EXPECT_EQ(file(path).substr(before), line("KESTRIO", "still five", "1114 22:23:20:250") +
                                             line("KESTRIO", "last at five", "1114 22:23:21:250") +
                                             line("KESTRIO", "Reseting debug level to 0 after 600 seconds",
                                                  "1114 22:23:21:250"));
}

// The reset stamp is process-wide: the first thread to write a file line after the interval
// is the one whose level drops, whichever thread raised its own.
TEST_F(TraceWriterTest, TheResetFallsOnTheFirstThreadToWriteAfterTheInterval) {
    int raised = -1;
    std::thread t([&] {
        plat::set_thread_name("dumper");
        OS_DIAG_open("", "T1");
        OS_DIAG_trace("boom");
        // The debug level belongs to the thread, so it has to be read here; the main thread would
        // read its own.
        raised = OS_DIAG_get_debug_level();
        OS_DIAG_close();
    });
    // Joined before anything is checked, so raised and the reset stamp are final.
    t.join();
    EXPECT_EQ(raised, 5);
    EXPECT_EQ(OS_DIAG_reset_stamp(), kNow);
    OS_DIAG_open("", "KESTRIO");
    // This level was set by hand and not raised by a dump, yet the expired stamp takes it down to
    // 0 all the same.
    OS_DIAG_set_debug_level(2);
    clock_->advance_ms(601 * 1000);
    OS_DIAG_TRACE(2, "other thread");
    EXPECT_EQ(OS_DIAG_get_debug_level(), 0);
    EXPECT_EQ(OS_DIAG_reset_stamp(), 0);
    EXPECT_EQ(file(default_name("tst")), line("KESTRIO", "other thread", "1114 22:23:21:250") +
                                             line("KESTRIO", "Reseting debug level to 0 after 600 seconds",
                                                  "1114 22:23:21:250"));
}

TEST_F(TraceWriterTest, ResetIntervalComesFromTheConfiguration) {
    // Configured in seconds. The text of the dump, the getter and the reset itself must all follow
    // it; 31 seconds is the first whole second past the limit.
    g_config["DBG_RESET_INTERVAL"] = "30";
    OS_DIAG_open("", "KESTRIO");
    OS_DIAG_trace("boom");
    EXPECT_NE(file(default_name("tst")).find("Debug level will reset in 30 seconds\n\n"), std::string::npos);
    EXPECT_EQ(OS_DIAG_reset_interval(), 30);
    clock_->advance_ms(31 * 1000);
    OS_DIAG_TRACE(1, "x");
    EXPECT_EQ(OS_DIAG_get_debug_level(), 0);
}

TEST_F(TraceWriterTest, FullBufferSwitchesToTheOtherAndRestartsIt) {
    OS_DIAG_open("", "KESTRIO");
    std::string text(990, 'z');   // about 1,016 bytes a line
    // Each line is 26 + 4 + 990 + 1 = 1,021 bytes, so 250 of them come to 255,250 bytes, more than
    // the two buffers hold together.
    for (int i = 0; i < 250; ++i) OS_DIAG_TRACE(3, "%03d %s", i, text.c_str());
    OS_DIAG_trace("end");
    std::string dump = file(default_name("tst"));
    EXPECT_EQ(dump.find("KESTRIO:000 "), std::string::npos);   // the oldest lines are gone
    std::size_t non_active = dump.find(">>> Start dump non active buffer\n");
    std::size_t active = dump.find(">>> Start dump active buffer\n");
    ASSERT_NE(non_active, std::string::npos);
    ASSERT_NE(active, std::string::npos);
    // Time order: the non-active buffer holds the older lines, the active one ends with "end".
    std::size_t older = dump.find("KESTRIO:100 ");
    std::size_t newer = dump.find("KESTRIO:249 ");
    EXPECT_LT(non_active, older);
    EXPECT_LT(older, active);
    EXPECT_LT(active, newer);
    EXPECT_NE(dump.find("KESTRIO:end\n>>> End dump active buffer\n"), std::string::npos);
    // The dump can hold two full buffers at most; the extra 1,000 bytes leave room for its
    // headings and markers.
    EXPECT_LT(dump.size(), 2 * OS_DIAG_BUFFER_SIZE + 1000);
    int lines_in_dump = 0;
    for (int i = 0; i < 250; ++i) {
        char key[32];
        // The name before the number and the blank after it keep the key from matching anything
        // but the head of that line.
        std::snprintf(key, sizeof key, "KESTRIO:%03d ", i);
        if (dump.find(key) != std::string::npos) ++lines_in_dump;
    }
    // Both bounds hang on OS_DIAG_BUFFER_SIZE and on the line length above; a change to either may
    // call for new ones.
    EXPECT_GT(lines_in_dump, 97);
    EXPECT_LT(lines_in_dump, 196);
}

// Lines of many lengths, long ones among them, formatted or ready texts, fill both buffers several
// times: the dump holds the newest lines whole and in order with nothing between or after them,
// whichever way each line went into its buffer.
TEST_F(TraceWriterTest, BuffersHoldWholeLinesOnlyAcrossManySwitches) {
    OS_DIAG_open("", "KESTRIO");
    std::vector<std::string> lines;
    for (int i = 0; i < 600; ++i) {
        // Lengths jump about between 0 and 2,999, for example 389 for i = 1 and 112 for i = 8, so
        // that buffers fill up at many different points. Twelve lines of 40,000 characters, at 7,
        // 57 and so on up to 557, are cut on the way in.
        const std::size_t length = i % 50 == 7 ? 40000 : static_cast<std::size_t>(i * 389 % 3000);
        // The number at the start makes each text unique, so a lost or swapped line cannot go
        // unnoticed.
        std::string text = std::to_string(i) + ":" + std::string(length, static_cast<char>('a' + i % 26));
        if (i % 3 == 1) {   // a ready text, which may go into its buffer by another way
            os_diag_levels.msg = 3;
            OS_DIAG_trace_text(text.data(), text.size());
            os_diag_levels.msg = 0;
        } else if (i % 6 == 2) {   // pieces, written in place while the buffer has room
            const std::string_view all(text);
            // The split into 1, 7 and the rest gives very short pieces and one of any length.
            // substr(8) throws for a text shorter than eight characters, which matters if the
            // lengths above are changed.
            OS_DIAG_trace_pieces(3, {all.substr(0, 1), all.substr(1, 7), all.substr(8)});
        } else {
            OS_DIAG_TRACE(3, "%s", text.c_str());
        }
        // A text is cut to the line: its stamp, its name and what fits of it.
        lines.push_back(line("KESTRIO", text.substr(0, std::min(text.size(), OS_DIAG_TEXT_MAX))));
    }
    OS_DIAG_trace("end");
    lines.push_back(line("KESTRIO", "end"));
    const std::string dump = file(default_name("tst"));
    const std::string open_old = ">>> Start dump non active buffer\n", close_old = ">>> End dump non active buffer\n";
    const std::string open_new = ">>> Start dump active buffer\n", close_new = ">>> End dump active buffer\n";
    // All four markers are needed before any text is cut out, since the lengths below are
    // differences of these positions.
    const std::size_t a = dump.find(open_old), b = dump.find(close_old), c = dump.find(open_new),
                      d = dump.find(close_new);
    ASSERT_TRUE(a != std::string::npos && b != std::string::npos && c != std::string::npos && d != std::string::npos);
    // The non-active buffer holds the older lines, so its text comes first and the two parts
    // joined read in the order of writing.
    const std::string held = dump.substr(a + open_old.size(), b - a - open_old.size()) +
                             dump.substr(c + open_new.size(), d - c - open_new.size());
    // Built from the last line backwards until it is at least as long as the held text. The sizes
    // agree only if the held text starts at the beginning of a line, so a line cut in half shows
    // as a difference in size.
    std::string newest;
    std::size_t kept = 0;
    while (kept < lines.size() && newest.size() < held.size()) newest = lines[lines.size() - ++kept] + newest;
    EXPECT_EQ(held.size(), newest.size());
    // Compared as a plain condition, so a failure prints the number of lines and not both texts in
    // full.
    EXPECT_TRUE(held == newest) << "the dump differs from the newest " << kept << " lines";
    EXPECT_GT(kept, 40u);
}

// A line put together from pieces, or written in place, holds the bytes the formatter would give
// the joined text, kept in memory or written to the file: pieces of every short length, empty
// ones, texts long enough to take the formatter's way, and a level above the thread's levels
// writes nothing.
TEST_F(TraceWriterTest, PiecesMakeTheLineTheFormatterMakes) {
    const std::string long_piece(3000, 'p');
    const std::vector<std::vector<std::string>> cases = {
        {},
        {"", "", ""},
        {"Parm ", "7", ":'", "x", "'"},
        {"ab", "abc", "abcd", "abcdefg", "abcdefgh", "abcdefghi", "abcdefghijklmnop", "abcdefghijklmnopq"},
        {"%s%d", " = ", std::string(200, 'v')},
        {long_piece, long_piece},                       // longer than a line kept in place
        {"<", std::string(40000, 'w'), ">"},           // cut as the formatter cuts it
    };
    // At 0 the lines are kept in memory and seen through a dump, at 3 they go to the file
    // directly. The expected lines are the same for both.
    for (const int debug : {0, 3}) {
        OS_DIAG_open(debug == 0 ? "" : "PROCLOG\\pieces.log", "KESTRIO");
        OS_DIAG_set_debug_level(debug);
        std::string expected;
        for (const std::vector<std::string>& pieces : cases) {
            std::string joined;
            for (const std::string& p : pieces) joined += p;
            // Fills up with empty pieces to the eight that the call below passes. The views point
            // into the strings of the case, which outlive the call.
            const auto piece = [&](std::size_t i) { return i < pieces.size() ? std::string_view(pieces[i]) : ""; };
            OS_DIAG_trace_pieces(3, {piece(0), piece(1), piece(2), piece(3), piece(4), piece(5), piece(6), piece(7)});
            OS_DIAG_TRACE(3, "%s", joined.c_str());
            // Level 6 is above the buffered level 5 and above debug level 3, so it is dropped in
            // both rounds.
            OS_DIAG_trace_pieces(6, {"never"});
            expected += line("KESTRIO", joined.substr(0, 32768)) + line("KESTRIO", joined.substr(0, 32768));
            // The text written in place, when it is short enough for that.
            EXPECT_EQ(OS_DIAG_line_begin(6, 1), nullptr);
            if (joined.size() < 4096) {
                // Eight characters more than the text are asked for and filled, but
                // OS_DIAG_line_end is given the true length. The word "overrun!" must therefore
                // not show up in the line.
                char* const room = OS_DIAG_line_begin(3, joined.size() + 8);
                ASSERT_NE(room, nullptr);
                std::memcpy(room, (joined + "overrun!").data(), joined.size() + 8);
                OS_DIAG_line_end(joined.size());
                expected += line("KESTRIO", joined);
            } else {
                // No room is given for a text of this length, and after a null there is no line to
                // end. The caller has to write it another way.
                EXPECT_EQ(OS_DIAG_line_begin(3, joined.size()), nullptr);
            }
        }
        // Neither the lines begun and ended nor the refused ones may leave a message level behind;
        // otherwise "end" below would not be critical.
        EXPECT_EQ(OS_DIAG_get_msg_level(), 0);
        if (debug == 0) {
            OS_DIAG_trace("end");
            // Everything is looked for in the active buffer alone, so all the cases of a round
            // must fit in one buffer. They come to just under 79,000 bytes, most of them from the
            // two cut lines of 32,795 each; longer cases could force a switch.
            EXPECT_NE(file(default_name("tst")).find(">>> Start dump active buffer\n" + expected +
                                                     line("KESTRIO", "end") + ">>> End dump active buffer\n"),
                      std::string::npos);
        } else {
            EXPECT_EQ(file("PROCLOG\\pieces.log"), expected);
        }
    }
}

// Lines written under a hold take the stamp of its first line, however the clock moves meanwhile,
// in memory and in the file, formatted or not; holds nest, and once the last ends each line
// reads the clock again.
TEST_F(TraceWriterTest, LinesUnderAHoldShareTheStampOfTheFirst) {
    for (const int debug : {0, 3}) {
        OS_DIAG_open(debug == 0 ? "" : "PROCLOG\\hold.log", "KESTRIO");
        OS_DIAG_set_debug_level(debug);
        // The clock runs on from the first round to the second. From 20:250 the first round adds 1
        // for its first stamp, 20:251, then 1 + 1000 + 1 for 21:253. The second starts there:
        // 21:254, then 22:256.
        const std::string first = debug == 0 ? "1114 22:13:20:251" : "1114 22:13:21:254";
        const std::string after = debug == 0 ? "1114 22:13:21:253" : "1114 22:13:22:256";
        clock_->advance_ms(1);
        std::string expected;
        {
            const OS_DIAG_stamp_hold outer;
            OS_DIAG_trace_pieces(3, {"one"});
            clock_->advance_ms(1);
            {
                // The end of this inner hold must not free the stamp: "three", written a second
                // later, still carries the stamp of "one".
                const OS_DIAG_stamp_hold inner;
                OS_DIAG_TRACE(3, "two %d", 2);
            }
            clock_->advance_ms(1000);
            // A ready text goes by the message level, so 3 makes it an ordinary line in both
            // rounds. At 0 it would be critical in the first and cause the dump too early.
            os_diag_levels.msg = 3;
            OS_DIAG_trace_text("three", 5);
            os_diag_levels.msg = 0;
            expected = line("KESTRIO", "one", first.c_str()) + line("KESTRIO", "two 2", first.c_str()) +
                       line("KESTRIO", "three", first.c_str());
        }
        clock_->advance_ms(1);
        OS_DIAG_TRACE(3, "four");
        expected += line("KESTRIO", "four", after.c_str());
        if (debug == 0) {
            OS_DIAG_trace("end");
            EXPECT_NE(file(default_name("tst")).find(">>> Start dump active buffer\n" + expected +
                                                     line("KESTRIO", "end", after.c_str()) +
                                                     ">>> End dump active buffer\n"),
                      std::string::npos)
                << file(default_name("tst"));
        } else {
            EXPECT_EQ(file("PROCLOG\\hold.log"), expected);
        }
    }
}

// Lines kept in memory and written again from there read as if formatted afresh at that moment;
// whatever breaks the run (a line between, a switch of buffers, lines that went to the file, a
// line holding a line end) leaves the caller to format them itself.
TEST_F(TraceWriterTest, KeptLinesAreRepeatedWithTheTimeOfNow) {
    OS_DIAG_open("", "KESTRIO");
    OS_DIAG_TRACE(3, "before");
    // A mark taken before and one taken after delimit the run of lines to be repeated.
    const OS_DIAG_mark from = OS_DIAG_get_mark();
    // The width 8 pads KEY with five blanks and the precision 5 cuts the value to "value". A
    // repeat must give the formatted result again and not the arguments.
    OS_DIAG_TRACE(4, "\t%-*s = %.5s", 8, "KEY", "value-cut");
    OS_DIAG_TRACE(4, "second %d", 2);
    const OS_DIAG_mark to = OS_DIAG_get_mark();
    EXPECT_EQ(OS_DIAG_kept_lines(from, to), 2);
    clock_->advance_ms(1005);
    // Set to the level of the kept lines, because the repeat takes no level of its own; at 0 it
    // would stand for a critical line.
    OS_DIAG_set_msg_level(4);
    EXPECT_TRUE(OS_DIAG_repeat_lines(from, to));
    OS_DIAG_set_msg_level(0);
    // The run is over once the thread has written past it.
    EXPECT_EQ(OS_DIAG_kept_lines(from, to), -1);
    EXPECT_FALSE(OS_DIAG_repeat_lines(from, to));

    const OS_DIAG_mark inner_from = OS_DIAG_get_mark();
    // Here what follows the inner line end is shorter than a 17-character stamp. The next case has
    // a longer second part, so the refusal cannot rest on that length alone.
    OS_DIAG_TRACE(4, "one\ntwo");
    const OS_DIAG_mark inner_to = OS_DIAG_get_mark();
    OS_DIAG_set_msg_level(4);
    EXPECT_FALSE(OS_DIAG_repeat_lines(inner_from, inner_to));   // two line ends in one line
    OS_DIAG_set_msg_level(0);
    const OS_DIAG_mark long_from = OS_DIAG_get_mark();
    OS_DIAG_TRACE(4, "one\n%s", "and a second part longer than a stamp");
    const OS_DIAG_mark long_to = OS_DIAG_get_mark();
    OS_DIAG_set_msg_level(4);
    EXPECT_FALSE(OS_DIAG_repeat_lines(long_from, long_to));
    OS_DIAG_set_msg_level(0);

    OS_DIAG_trace("end");
    const std::string s2 = "1114 22:13:21:255";
    // The two refused repeats add nothing: each of the lines with an inner line end is there once,
    // with the stamp of its first writing.
    const std::string held = line("KESTRIO", "before") + line("KESTRIO", "\tKEY      = value") +
                             line("KESTRIO", "second 2") + line("KESTRIO", "\tKEY      = value", s2.c_str()) +
                             line("KESTRIO", "second 2", s2.c_str()) + line("KESTRIO", "one\ntwo", s2.c_str()) +
                             line("KESTRIO", "one\nand a second part longer than a stamp", s2.c_str()) +
                             line("KESTRIO", "end", s2.c_str());
    EXPECT_NE(file(default_name("tst")).find(">>> Start dump active buffer\n" + held + ">>> End dump active buffer\n"),
              std::string::npos);
}

TEST_F(TraceWriterTest, KeptLinesAreNotRepeatedWhenTheRunIsBroken) {
    OS_DIAG_open("", "KESTRIO");
    struct Case {
        const char* name;
        void (*between)();   // what happens after the second mark
    };
    // The debug level is already 0 when the second case sets it to 0, so setting it is enough to
    // end the run, even without a change of value. The lambdas capture nothing, which lets them
    // turn into plain function pointers.
    const Case cases[] = {
        {"a critical line empties the buffers", [] { OS_DIAG_trace("critical"); }},
        {"the debug level changes", [] { OS_DIAG_set_debug_level(0); }},
        {"the thread opens its diagnostics again", [] { OS_DIAG_open("", "KESTRIO"); }},
    };
    for (const Case& c : cases) {
        // The critical line of the first case raises the level to 5. Back at 0, the next line is
        // kept in memory again.
        OS_DIAG_set_debug_level(0);
        const OS_DIAG_mark from = OS_DIAG_get_mark();
        OS_DIAG_TRACE(4, "kept");
        const OS_DIAG_mark to = OS_DIAG_get_mark();
        c.between();
        OS_DIAG_set_msg_level(4);
        EXPECT_FALSE(OS_DIAG_repeat_lines(from, to)) << c.name;
        OS_DIAG_set_msg_level(0);
    }
    // Lines written to the file at a raised debug level are not in memory to repeat.
    OS_DIAG_set_debug_level(5);
    const OS_DIAG_mark from = OS_DIAG_get_mark();
    OS_DIAG_TRACE(4, "to the file");
    const OS_DIAG_mark to = OS_DIAG_get_mark();
    OS_DIAG_set_msg_level(4);
    EXPECT_FALSE(OS_DIAG_repeat_lines(from, to));
    OS_DIAG_set_msg_level(0);
    // The first and the last place found are the same, so the refused repeat has not written a
    // second copy.
    EXPECT_EQ(file(default_name("tst")).find("to the file\n"), file(default_name("tst")).rfind("to the file\n"));
}

// A run that would not fit in what is left of the active buffer is not repeated: the lines
// written afresh would switch buffers part-way.
TEST_F(TraceWriterTest, KeptLinesAreNotRepeatedPastTheEndOfTheBuffer) {
    OS_DIAG_open("", "KESTRIO");
    const std::string text(1000, 'x');
    const OS_DIAG_mark from = OS_DIAG_get_mark();
    // Each line is 26 + 1,000 + 1 = 1,027 bytes and the run 61,620. A second copy would bring the
    // buffer to 123,240, which is more than it holds.
    for (int i = 0; i < 60; ++i) OS_DIAG_TRACE(4, "%s", text.c_str());
    const OS_DIAG_mark to = OS_DIAG_get_mark();
    // Shows that the run itself lies in one buffer, so the refusal below comes from the room left
    // and not from a switch within the run.
    ASSERT_EQ(OS_DIAG_kept_lines(from, to), 60);
    OS_DIAG_set_msg_level(4);
    EXPECT_FALSE(OS_DIAG_repeat_lines(from, to));
    OS_DIAG_set_msg_level(0);
}

TEST_F(TraceWriterTest, RotationKeepsTheConfiguredGenerations) {
    // The size limit is in megabytes, and two older generations are to be kept.
    g_config["LIMIT_LOG_FILE_SIZE"] = "1";
    g_config["LIMIT_LOG_VERSIONS"] = "2";
    OS_DIAG_open("PROCLOG\\ag.log", "AG");
    OS_DIAG_set_debug_level(1);
    std::string text(11000, 'r');   // 100 lines pass 1 MB
    auto batch = [&](char tag) {
        // Each line is 11,023 bytes, so the 96th takes the file past 1,048,576. It is still
        // renamed only at the 100th: an earlier rename would leave a new ag.log with the rest of
        // the batch. The count of 100 is therefore part of what is tested.
        for (int i = 0; i < 100; ++i) OS_DIAG_TRACE(1, "%c%s", tag, text.c_str());
    };
    auto first_tag = [&](const char* path) {
        std::string s = file(path);
        // Position 21 is the first character of the text, the batch's tag. A missing or too short
        // text gives '-'.
        return s.size() > 21 ? s[21] : '-';   // "<stamp> AG:" is 21 characters
    };
    batch('A');
    EXPECT_FALSE(has("PROCLOG\\ag.log"));   // renamed at the 100th line
    EXPECT_EQ(first_tag("PROCLOG\\ag_01.log"), 'A');
    // The second rotation moves _01 to _02 before the full file takes the name _01, so the lower
    // number is the newer file.
    batch('B');
    EXPECT_EQ(first_tag("PROCLOG\\ag_01.log"), 'B');
    EXPECT_EQ(first_tag("PROCLOG\\ag_02.log"), 'A');
    batch('C');   // the old _02 is deleted first
    EXPECT_EQ(first_tag("PROCLOG\\ag_01.log"), 'C');
    EXPECT_EQ(first_tag("PROCLOG\\ag_02.log"), 'B');
    EXPECT_FALSE(has("PROCLOG\\ag_03.log"));
    // The first line after a rotation creates the file under its plain name again.
    OS_DIAG_TRACE(1, "Dnew");
    EXPECT_EQ(first_tag("PROCLOG\\ag.log"), 'D');
}

TEST_F(TraceWriterTest, OtherNamesNeverRotate) {
    g_config["LIMIT_LOG_FILE_SIZE"] = "1";
    g_config["LIMIT_LOG_VERSIONS"] = "2";
    OS_DIAG_open("PROCLOG\\k.log", "KESTRIO");
    OS_DIAG_set_debug_level(1);
    std::string text(11000, 'r');
    // 250 lines of 11,027 bytes make 2,756,750, well past two megabytes. The limits are the same
    // as for "AG" above, so the trace name is what makes the difference.
    for (int i = 0; i < 250; ++i) OS_DIAG_TRACE(1, "%s", text.c_str());
    EXPECT_FALSE(has("PROCLOG\\k_01.log"));
    EXPECT_GT(file("PROCLOG\\k.log").size(), 2u * 1048576);
}

TEST_F(TraceWriterTest, OpenOnceClosesTheFileAfterEveryLine) {
    for (bool once : {false, true}) {
        SCOPED_TRACE(once);
        // "No" makes the writer close the file after each line; with the key absent it stays open
        // between lines.
        if (once) g_config["DBG_OPEN_ONCE"] = "No";
        OS_DIAG_open("PROCLOG\\once.log", "KESTRIO");
        OS_DIAG_set_debug_level(1);
        OS_DIAG_TRACE(1, "first");
        // On a POSIX system an open stream keeps a removed file alive without a name, which is how
        // the test tells an open stream from a closed one.
        std::filesystem::remove(std::filesystem::path(dir_.path()) / "PROCLOG/once.log");
        OS_DIAG_TRACE(1, "second");
        // Kept open, the second line went into the removed file; closed each time, it makes a new one.
        EXPECT_EQ(has("PROCLOG\\once.log"), once);
        if (once) {
            EXPECT_EQ(file("PROCLOG\\once.log"), line("KESTRIO", "second"));
        }
        OS_DIAG_close();
        // Removed again so that the next round, and the line after the loop, start without a file.
        std::filesystem::remove(std::filesystem::path(dir_.path()) / "PROCLOG/once.log");
    }
    // After close, lines still reach the file, opened and closed for each.
    OS_DIAG_TRACE(1, "after close");
    EXPECT_EQ(file("PROCLOG\\once.log"), line("KESTRIO", "after close"));
}

TEST_F(TraceWriterTest, DisableAndEnable) {
    OS_DIAG_open("", "KESTRIO");
    OS_DIAG_set_debug_level(1);
    OS_DIAG_disable(0);   // already enabled: nothing
    OS_DIAG_disable(1);
    OS_DIAG_TRACE(1, "lost");
    // A critical line is lost as well: disabling holds for every level and no dump takes place.
    OS_DIAG_trace("lost too");
    // Already disabled, so no second notice is written. The first notice goes out before writing
    // stops, and the other one after it has started again.
    OS_DIAG_disable(1);
    OS_DIAG_disable(0);
    OS_DIAG_TRACE(1, "back");
    EXPECT_EQ(file(default_name("tst")), line("KESTRIO", "==Diagnostics are being disabled==") +
                                             line("KESTRIO", "==Diagnostics are being enabled ==") +
                                             line("KESTRIO", "back"));
}

TEST_F(TraceWriterTest, LevelSlots) {
    // Slot 0 stands for the thread's debug level, and setting it fills all the other slots with
    // the same value.
    OS_DIAG_set_level_slot(4, 0);
    EXPECT_EQ(OS_DIAG_get_debug_level(), 4);
    for (int i = 0; i < OS_DIAG_LEVEL_SLOTS; ++i) EXPECT_EQ(OS_DIAG_get_level_slot(i), 4) << i;
    // Any other slot is set alone: its neighbour and the debug level keep their 4.
    OS_DIAG_set_level_slot(2, 7);
    EXPECT_EQ(OS_DIAG_get_level_slot(7), 2);
    EXPECT_EQ(OS_DIAG_get_level_slot(8), 4);
    EXPECT_EQ(OS_DIAG_get_debug_level(), 4);
    OS_DIAG_set_level_slot(9, 32);   // outside: nothing
    OS_DIAG_set_level_slot(9, -1);
    // Reading outside the slots gives 0, and the 9 stored above must not have reached any of them.
    EXPECT_EQ(OS_DIAG_get_level_slot(32), 0);
    EXPECT_EQ(OS_DIAG_get_level_slot(-1), 0);
    OS_DIAG_set_debug_level(1);
    EXPECT_EQ(OS_DIAG_get_level_slot(0), 1);
}

TEST_F(TraceWriterTest, TwoThreadsKeepTheirOwnFilesAndLevels) {
    struct Result {
        std::string path;
        int debug_after = -1;
    } results[2];
    // Runs on both threads at once. Each writes only its own element of results, so no lock is
    // needed there.
    auto body = [&](int n) {
        // Name and start time are kept per thread and are missing on a new one. They are set
        // before the open, which builds the file name from them.
        plat::set_thread_name(n == 0 ? "one" : "two");
        plat::set_thread_start_time(n == 0 ? "090000001" : "090000002");
        OS_DIAG_open("", n == 0 ? "T1" : "T2");
        OS_DIAG_set_debug_level(n == 0 ? 2 : 0);
        for (int i = 0; i < 200; ++i) OS_DIAG_TRACE(2, "line %d of %d", i, n);
        // Only this thread writes a critical line, so g_daily_log, which has no lock, has a single
        // writer.
        if (n == 1) OS_DIAG_trace("critical of two");
        // Copied into a string here, because the path asked for is that of the calling thread.
        results[n].path = OS_DIAG_trace_path();
        results[n].debug_after = OS_DIAG_get_debug_level();
        OS_DIAG_close();
    };
    std::thread a(body, 0);
    std::thread b(body, 1);
    a.join();
    b.join();
    EXPECT_EQ(OS_DIAG_get_debug_level(), 0);   // this thread's level untouched
    EXPECT_NE(results[0].path, results[1].path);
    EXPECT_EQ(results[0].path.rfind("PROCLOG\\one_", 0), 0u);
    EXPECT_EQ(results[1].path.rfind("PROCLOG\\two_", 0), 0u);
    EXPECT_EQ(results[0].debug_after, 2);
    // The dump raised the second thread to 5, while the first keeps the 2 it set itself.
    EXPECT_EQ(results[1].debug_after, 5);
    std::string one = file(results[0].path);
    std::string two = file(results[1].path);
    std::string expected_one;
    for (int i = 0; i < 200; ++i) expected_one += line("T1", "line " + std::to_string(i) + " of 0");
    EXPECT_EQ(one, expected_one);
    EXPECT_EQ(two.find("T1:"), std::string::npos);
    // The dump of the second thread ends with its own last line and its critical line, with
    // nothing from the first thread between them.
    EXPECT_NE(two.find("T2:line 199 of 1\n" + std::string(kStamp) + " T2:critical of two\n>>> End dump active buffer"),
              std::string::npos);
    EXPECT_EQ(g_daily_log.size(), 1u);
}

TEST_F(TraceWriterTest, QueuedLoggerGetsTheLinesWhenConfigured) {
    g_config["LOGGER_QUE"] = "Y";
    // 2,048 x 1,048,576 is 2,147,483,648, one more than a signed 32-bit number can hold, so the
    // product has to be made in 64 bits.
    g_config["LIMIT_LOG_FILE_SIZE"] = "2048";   // 2 GiB: does not overflow
    OS_DIAG_hooks hooks{};
    hooks.config_get = fake_config_get;
    hooks.logger_register = fake_register;
    hooks.logger_enqueue = fake_enqueue;
    hooks.logger_close = fake_logger_close;
    hooks.logger_set_level = fake_logger_set_level;
    OS_DIAG_set_hooks(&hooks);
    // Set before the open, so that the registration has a slot to carry over. The logger is not on
    // yet and hears nothing of it, which is why the list of levels below holds only the 2.
    OS_DIAG_set_level_slot(3, 5);
    OS_DIAG_open("", "AT");
    ASSERT_TRUE(OS_DIAG_queued_logger_on());
    ASSERT_EQ(g_registrations.size(), 1u);
    const OS_DIAG_logger_registration& r = g_registrations[0];
    EXPECT_STREQ(r.trace_name, "AT");
    EXPECT_EQ(std::string(r.trace_path), default_name("tst"));
    EXPECT_EQ(r.rotation_enabled, 1);
    EXPECT_EQ(r.max_size, std::int64_t{2048} * 1048576);
    // No number of versions is configured here, so this is the default. The file counts as kept
    // open for the same reason: DBG_OPEN_ONCE is absent.
    EXPECT_EQ(r.max_versions, 10);
    EXPECT_EQ(r.keep_open, 1);
    EXPECT_EQ(r.level_slots[5], 3);
    EXPECT_EQ(r.thread_id, plat::thread_id());

    OS_DIAG_set_debug_level(2);
    OS_DIAG_TRACE(2, "queued");
    OS_DIAG_TRACE(3, "not wanted");
    ASSERT_EQ(g_enqueued.size(), 1u);
    // The logger gets the finished line with stamp, name and newline, and the level it was written
    // at.
    EXPECT_EQ(g_enqueued[0], std::to_string(plat::thread_id()) + "|2|" + line("AT", "queued"));
    // The writer does not touch the file itself while the queued logger is on.
    EXPECT_FALSE(has(default_name("tst")));
    EXPECT_EQ(g_logger_levels, std::vector<int>({2}));
    OS_DIAG_close();
    EXPECT_EQ(g_logger_closes, 1);
}

TEST_F(TraceWriterTest, WithoutLoggerQueTheLinesStayInTheFile) {
    g_config["LOGGER_QUE"] = "N";
    OS_DIAG_open("", "AT");
    EXPECT_FALSE(OS_DIAG_queued_logger_on());
    OS_DIAG_set_debug_level(1);
    OS_DIAG_TRACE(1, "direct");
    EXPECT_EQ(file(default_name("tst")), line("AT", "direct"));
}

TEST_F(TraceWriterTest, SslDebugLevelThroughTheTables) {
    use_fake_tables();
    OS_DIAG_open("", "KESTRIO");
    // High enough for the entry, result and exit lines of the call to reach the file, where they
    // are looked for at the end.
    OS_DIAG_set_debug_level(4);
    EXPECT_EQ(OS_DIAG_set_ssl_debug(2), 1);
    // Both tables are loaded before either is changed, and both are changed before either is
    // saved. Level 2 leaves only errors in the log level.
    EXPECT_EQ(g_table_calls, std::vector<std::string>({
                                 "load SecurityPolicy\\site\\client",
                                 "load SecurityPolicy\\site\\server",
                                 "set SecurityPolicy\\site\\client LOGLEVEL=ERROR",
                                 "set SecurityPolicy\\site\\server LOGLEVEL=ERROR",
                                 "save SecurityPolicy\\site\\client",
                                 "save SecurityPolicy\\site\\server",
                             }));
    g_table_calls.clear();
    EXPECT_EQ(OS_DIAG_set_ssl_debug(3), 1);
    // Entry 2 is the first change, after the two loads. From 2 to 3 the setting goes from errors
    // alone to the full list.
    EXPECT_EQ(g_table_calls[2], "set SecurityPolicy\\site\\client LOGLEVEL=ERROR,API,TRACE,WARNING,INFO,DATA");
    // Failures are tried one at a time, first in saving and then in setting. Either makes the call
    // return 2 and leaves its own message in the trace.
    g_table_save_rc = 2;
    EXPECT_EQ(OS_DIAG_set_ssl_debug(3), 2);
    g_table_save_rc = 1;
    g_table_set_rc = 2;
    EXPECT_EQ(OS_DIAG_set_ssl_debug(3), 2);
    g_table_set_rc = 1;
    std::string t = file(default_name("tst"));
    EXPECT_NE(t.find(line("KESTRIO", ">>> OS_DIAG_set_ssl_debug, Agent's debug level = 2")), std::string::npos);
    EXPECT_NE(t.find(line("KESTRIO", "SSL debug level set successfully.") +
                     line("KESTRIO", "SSL debug level saved successfully.") +
                     line("KESTRIO", "<<< OS_DIAG_set_ssl_debug, rc = 1")),
              std::string::npos);
    EXPECT_NE(t.find(line("KESTRIO", "ERROR: failed to save SSL configuration tables.") +
                     line("KESTRIO", "<<< OS_DIAG_set_ssl_debug, rc = 2")),
              std::string::npos);
    EXPECT_NE(t.find(line("KESTRIO", "ERROR: failed to set SSL debug level.")), std::string::npos);
}

TEST_F(TraceWriterTest, SslDebugWithoutTablesFails) {
    // Tables that refuse every change (the real ones set in memory and fail only on saving).
    use_fake_tables();
    g_table_set_rc = 2;
    OS_DIAG_open("", "KESTRIO");
    // At debug level 1 only the error line shows. The entry and exit lines seen in the test above
    // are written at a deeper level.
    OS_DIAG_set_debug_level(1);
    EXPECT_EQ(OS_DIAG_set_ssl_debug(5), 2);
    g_table_set_rc = 1;
    EXPECT_EQ(file(default_name("tst")), line("KESTRIO", "ERROR: failed to set SSL debug level."));
}

TEST_F(TraceWriterTest, RemoveOldLogsByCreationDate) {
    OS_DIAG_hooks hooks{};
    hooks.config_get = fake_config_get;
    hooks.dir_remove_entry = fake_remove_entry;
    OS_DIAG_set_hooks(&hooks);
    dir_.write("PROCLOG/a.log", "a");
    dir_.write("PROCLOG/other.txt", "b");
    dir_.write("PROCLOG/sub/keep.log", "c");
    // The files get their times from the real system clock, so the fake clock is set relative to
    // one of them and not to kNow.
    const std::int64_t real_now = plat::stat("PROCLOG\\a.log").ctime;
    // Nine days is below the limit and nothing is removed, which still counts as success. At
    // exactly ten days, 864,000 seconds, the files go.
    clock_->set(real_now + 9 * 86400);
    EXPECT_EQ(OS_DIAG_remove_old_logs(10), 1);
    EXPECT_TRUE(has("PROCLOG\\a.log"));
    clock_->set(real_now + 10 * 86400);
    EXPECT_EQ(OS_DIAG_remove_old_logs(10), 1);
    EXPECT_FALSE(has("PROCLOG\\a.log"));
    // The extension does not matter, but subdirectories are not entered: sub/keep.log stays.
    EXPECT_FALSE(has("PROCLOG\\other.txt"));
    EXPECT_TRUE(has("PROCLOG\\sub\\keep.log"));
    // The hook is told of each removed file, with its directory and its full system path.
    EXPECT_EQ(g_removed_entries,
              std::vector<std::string>({"PROCLOG|PROCLOG\\a.log", "PROCLOG|PROCLOG\\other.txt"}));
    EXPECT_EQ(OS_DIAG_truncate_logs(), 1);
}

TEST_F(TraceWriterTest, BannerAndTraceFileName) {
    OS_DIAG_open("PROCLOG\\b.log", "KESTRIO");
    OS_DIAG_set_debug_level(1);
    // The banner call writes a line of its own at the message level in force; 1 is within the
    // debug level, so it goes to the file.
    OS_DIAG_set_msg_level(1);
    EXPECT_STREQ(OS_DIAG_dump_banner(), "For more information, see Agent diagnostics dump file PROCLOG\\b.log");
    OS_DIAG_set_msg_level(0);
    // The call does two things: it returns a text that names the dump file and writes this heading
    // into that file.
    EXPECT_EQ(file("PROCLOG\\b.log"), line("KESTRIO", "*** Morvex Quarnel/Agent diagnostic messages dump ***"));
    EXPECT_STREQ(OS_DIAG_get_trace_file_name(), "PROCLOG\\b.log");
    OS_DIAG_open("PROCLOG\\c.log", "KESTRIO");
    EXPECT_STREQ(OS_DIAG_get_trace_file_name(), "PROCLOG\\b.log");   // fixed at the first call
}

}  // namespace

namespace {

// The short-text copy writes exactly the characters asked for, whatever their number, and
// nothing around them.
TEST(TraceCopy, CopiesExactlyTheCharactersAskedFor) {
    std::string from;
    // Letters only, so a '#' in the target can only be one that was there before.
    for (int i = 0; i < 80; ++i) from.push_back(static_cast<char>('a' + i % 26));
    for (std::size_t n = 0; n <= 70; ++n) {
        std::string to(80, '#');
        // Offsets 3 and 1 keep target and source from starting at the same alignment. With at most
        // 70 characters the copy reads up to 71 and writes up to 73 of the 80, so both strings
        // have room to spare.
        OS_DIAG_copy(to.data() + 3, from.data() + 1, n);
        EXPECT_EQ(to.substr(0, 3), "###") << n;
        EXPECT_EQ(to.substr(3, n), from.substr(1, n)) << n;
        // For n = 70 seven marks remain after the copy. Checking them all finds a copy that writes
        // whole blocks beyond the end asked for.
        EXPECT_EQ(to.substr(3 + n), std::string(80 - 3 - n, '#')) << n;
    }
}

}  // namespace
