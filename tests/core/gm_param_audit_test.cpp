// The audit log of configuration changes: taking the file away, applying its changes to tables
// and files, the daily-log record of each table change, saving, and what becomes of bad lines,
// paths outside the agent directory, private values and files that cannot be read or saved.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <stdlib.h>
#include <time.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "runtime/core/gm_param.h"
#include "runtime/core/os_diag.h"
#include "runtime/os/os_proc.h"
#include "runtime/platform/plat_clock.h"
#include "runtime/platform/plat_keystore.h"
#include "runtime/platform/plat_thread.h"
#include "tests/support/config_tables.h"
#include "tests/support/fake_clock.h"
#include "tests/os/os_test_util.h"
#include "tests/support/trace_tap.h"

namespace {

namespace fs = std::filesystem;

constexpr std::int64_t kAuditMarch5 = 1709631007;   // 2024-03-05 09:30:07 UTC

// One audit line of seven quoted fields.
std::string change(const std::string& type, const std::string& name, const std::string& file,
                   const std::string& section, const std::string& key, const std::string& old_value,
                   const std::string& new_value) {
    return "\"" + type + "\",\"" + name + "\",\"" + file + "\",\"" + section + "\",\"" + key + "\",\"" + old_value +
           "\",\"" + new_value + "\"\n";
}
std::string table_change(const std::string& table, const std::string& key, const std::string& old_value,
                         const std::string& new_value, const std::string& section = "null") {
    return change("TABLE", table, "x", section, key, old_value, new_value);
}

std::size_t count(const std::string& text, const std::string& part) {
    std::size_t n = 0;
    for (std::size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size())) ++n;
    return n;
}

class AuditLogTest : public ::testing::Test {
protected:
    AuditLogTest() {
        ::setenv("TZ", "UTC", 1);
        ::tzset();
        OS_PROC_set_name("qrnag");
        OS_PROC_set_prod_dir(".");
        OS_PROC_set_thread_name("WORKER");
        tables_.set("MSGTBL", "0037", "Key %s of %s set to '%s' by %s");
    }
    ~AuditLogTest() override {
        GM_PARAM_set_hooks(nullptr);
        GM_PARAM_subtable_clear();
    }

    const testsupport::AgentDir& dir() const { return tap_.dir(); }
    void audit(const std::string& lines) const { dir().write("DATA/CONFAUDT", lines); }
    // A forced load of the table, as the first use of a table in a thread does.
    static void forced_load() { (void)GM_PARAM_load("MSGTBL", GM_PARAM_LOAD_FORCE); }
    // The value in the table file, read afresh.
    static std::string stored(const char* table, const char* key) {
        GM_PARAM_clear();
        char value[GM_PARAM_GET_SIZE] = "<none>";
        (void)GM_PARAM_get(table, key, value);
        return value;
    }
    std::string daily() const { return dir().read("DAILYLOG/daily_qrnag_20240305.log"); }
    std::string trace() const { return dir().read("PROCLOG/trace_tap.log"); }
    std::vector<std::string> data_files() const {
        std::vector<std::string> out;
        for (const auto& e : fs::directory_iterator(dir().path() + "/DATA")) out.push_back(e.path().filename());
        std::sort(out.begin(), out.end());
        return out;
    }
    static std::string private_name() {
        return std::string("DATA\\CONFAUDT_") + OS_PROC_get_pid_string() + "_" + std::to_string(plat::thread_id());
    }

    testsupport::TraceTap tap_{6};
    testsupport::ConfigTables tables_{tap_.dir()};
    testsupport::ScopedFakeClock clock_{kAuditMarch5};
};

TEST_F(AuditLogTest, CheckAndRenameFindsMovesOrReportsTheFile) {
    char path[GM_PARAM_AUDIT_PATH_SIZE] = "";
    EXPECT_EQ(GM_PARAM_check_and_rename_audit_log(path, 1), 2);
    EXPECT_STREQ(path, "DATA\\CONFAUDT");
    audit(table_change("CONFIG", "A", "1", "2"));
    EXPECT_EQ(GM_PARAM_check_and_rename_audit_log(path, 0), 1);
    EXPECT_STREQ(path, "DATA\\CONFAUDT");
    EXPECT_TRUE(dir().exists("DATA/CONFAUDT"));
    EXPECT_EQ(GM_PARAM_check_and_rename_audit_log(path, 1), 1);
    EXPECT_EQ(path, private_name());
    EXPECT_FALSE(dir().exists("DATA/CONFAUDT"));
    EXPECT_EQ(dir().read("DATA/" + std::string(path).substr(5)), table_change("CONFIG", "A", "1", "2"));
    char tiny[8] = "";
    audit("x");
    EXPECT_EQ(GM_PARAM_check_and_rename_audit_log(tiny, 1, sizeof tiny), 2);   // no room for the name
    EXPECT_TRUE(dir().exists("DATA/CONFAUDT"));
}

// Every table load looks for the log, which is nearly always absent; however often it was
// missed before, a log that arrives (in any spelling, written or renamed into place) is found
// at the next look, also when the DATA folder had not changed for long.
TEST_F(AuditLogTest, AnAbsentLogIsFoundAtTheNextLookOnceItArrives) {
    struct Arrival {
        const char* how;
        void (*arrive)(const testsupport::AgentDir&);
    } arrivals[] = {
        {"written in lower case", [](const testsupport::AgentDir& d) { d.write("DATA/confaudt", "x"); }},
        {"renamed into place",
         [](const testsupport::AgentDir& d) {
             d.write("TEMP/pending", "x");
             fs::rename(d.path() + "/TEMP/pending", d.path() + "/DATA/CONFAUDT");
         }},
        {"made by another process after other names in DATA changed",
         [](const testsupport::AgentDir& d) {
             const std::string data = d.path() + "/DATA/";
             const std::string command = "touch " + data + "t.tmp && mv " + data + "t.tmp " + data +
                                         "Other.dat && rm " + data + "Other.dat && touch " + data + "ConfAudt";
             ASSERT_EQ(std::system(command.c_str()), 0);
         }},
    };
    for (const Arrival& a : arrivals) {
        // The folder as if unchanged for long.
        const struct timespec long_ago[2] = {{kAuditMarch5, 0}, {kAuditMarch5, 0}};
        ASSERT_EQ(::utimensat(AT_FDCWD, (dir().path() + "/DATA").c_str(), long_ago, 0), 0);
        char path[GM_PARAM_AUDIT_PATH_SIZE] = "";
        for (int again = 0; again < 2; ++again) EXPECT_EQ(GM_PARAM_check_and_rename_audit_log(path, 0), 2) << a.how;
        a.arrive(dir());
        EXPECT_EQ(GM_PARAM_check_and_rename_audit_log(path, 1), 1) << a.how;
        EXPECT_EQ(path, private_name()) << a.how;
        EXPECT_EQ(GM_PARAM_check_and_rename_audit_log(path, 0), 2) << a.how;
        fs::remove(dir().path() + "/" + std::string(private_name()).replace(4, 1, "/"));
    }
}

TEST_F(AuditLogTest, MatchingChangesAreAppliedRecordedAndEachTableSavedOnce) {
    tables_.set("CONFIG", "DBGLVL", "0");
    tables_.set("CONFIG", "OTHER", "1");
    tables_.set("CONFIG", "GONE", "v");
    tables_.set("AGPARM", "X", "a");
    const std::string lines = table_change("CONFIG", "DBGLVL", "0", "3") + table_change("CONFIG", "OTHER", "1", "2") +
                              table_change("CONFIG", "NEWKEY", "null", "added") +
                              table_change("CONFIG", "GONE", "v", "null") + table_change("AGPARM", "X", "a", "b");
    audit(lines);
    forced_load();
    EXPECT_EQ(stored("CONFIG", "DBGLVL"), "3");
    EXPECT_EQ(stored("CONFIG", "OTHER"), "2");
    EXPECT_EQ(stored("CONFIG", "NEWKEY"), "added");
    EXPECT_EQ(stored("CONFIG", "GONE"), "<none>");
    EXPECT_EQ(stored("AGPARM", "X"), "b");
    const std::string log = daily();
    const std::string by = " by " + private_name() + "\n";
    EXPECT_NE(log.find("Key DBGLVL of CONFIG set to '3'" + by), std::string::npos) << log;
    EXPECT_NE(log.find("Key GONE of CONFIG set to ''" + by), std::string::npos) << log;
    EXPECT_NE(log.find("Key X of AGPARM set to 'b'" + by), std::string::npos) << log;
    EXPECT_EQ(count(log, "\n"), 5u);
    const std::string t = trace();
    EXPECT_EQ(count(t, "Saving table CONFIG\n"), 1u);
    EXPECT_EQ(count(t, "Saving table AGPARM\n"), 1u);
    EXPECT_EQ(count(t, "Warnings occurred"), 0u);
    // The log's status is shown where its level is wanted (and only looked at for that).
    const std::string size = "size : " + std::to_string(lines.size());
    EXPECT_EQ(count(t, "GM_PARAM_apply_audit_log_changes: File name: '" + private_name() + "', " + size), 1u) << t;
    EXPECT_EQ(data_files(), (std::vector<std::string>{"AGPARM.dat", "CONFIG.dat", "MSGTBL.dat"}));
}

// Changes that name a table in other letters than its file's, one after the other and around a
// change of another table, are applied to that file, which keeps its name.
TEST_F(AuditLogTest, ChangesNamingATableInOtherLettersApplyToItsFile) {
    tables_.set("CONFIG", "DBGLVL", "0");
    tables_.set("AGPARM", "X", "a");
    audit(table_change("Config", "DBGLVL", "0", "1") + table_change("Config", "DBGLVL", "1", "2") +
          table_change("AGPARM", "X", "a", "b") + table_change("Config", "DBGLVL", "2", "3") +
          table_change("Config", "NEWKEY", "null", "added"));
    forced_load();
    EXPECT_EQ(stored("CONFIG", "DBGLVL"), "3");
    EXPECT_EQ(stored("CONFIG", "NEWKEY"), "added");
    EXPECT_EQ(stored("AGPARM", "X"), "b");
    EXPECT_EQ(count(daily(), "\n"), 5u);
    EXPECT_EQ(count(trace(), "Warnings occurred"), 0u);
    EXPECT_EQ(data_files(), (std::vector<std::string>{"AGPARM.dat", "CONFIG.dat", "MSGTBL.dat"}));
}

// Lines of one log that name a table in several spellings change one table when the names lead
// to one file: every change is kept and the file is written once. Where each spelling is a file
// of its own, each file gets its own changes.
TEST_F(AuditLogTest, SpellingsOfOneTableInALogChangeOneCopySavedOnce) {
    struct Case {
        const char* what;
        std::vector<std::string> files;   // the tables' files in DATA, each holding A 1 and B 1
        std::string lines;
        std::vector<std::pair<std::string, std::string>> expected;   // file, content
        std::size_t saves;
    } cases[] = {
        {"one file",
         {"MIXED.dat"},
         table_change("Mixed", "A", "1", "2") + table_change("MIXED", "B", "1", "3") +
             table_change("mixed", "C", "null", "4") + table_change("Mixed", "A", "2", "5"),
         {{"MIXED.dat", "A 5 B 3 C 4"}},
         1},
        {"a file for each spelling",
         {"MIXED.dat", "Mixed.dat"},
         table_change("Mixed", "A", "1", "2") + table_change("MIXED", "B", "1", "3"),
         {{"MIXED.dat", "A 1 B 3"}, {"Mixed.dat", "A 2 B 1"}},
         2},
    };
    for (const Case& c : cases) {
        for (const std::string& f : c.files) dir().write("DATA/" + f, "A 1\nB 1\n");
        const std::size_t saved_before = count(trace(), "Saving table M");
        const std::size_t warned_before = count(trace(), "Warnings occurred");
        audit(c.lines);
        forced_load();
        for (const auto& [file, content] : c.expected) {
            std::string words;
            std::istringstream in(dir().read("DATA/" + file));
            for (std::string word; in >> word;) words += (words.empty() ? "" : " ") + word;
            EXPECT_EQ(words, content) << c.what << ": " << file;
        }
        EXPECT_EQ(count(trace(), "Saving table M") - saved_before, c.saves) << c.what;
        EXPECT_EQ(count(trace(), "Warnings occurred"), warned_before) << c.what;
        for (const std::string& f : c.files) fs::remove(dir().path() + "/DATA/" + f);
        GM_PARAM_clear();
    }
}

TEST_F(AuditLogTest, ChangedOldValueSkipsTheLineWithAWarningAndTheFileIsStillDeleted) {
    tables_.set("CONFIG", "DBGLVL", "2");
    tables_.set("CONFIG", "B", "1");
    audit(table_change("CONFIG", "DBGLVL", "0", "3") + table_change("CONFIG", "B", "1", "5") +
          table_change("NOSUCH", "K", "null", "v"));
    char path[GM_PARAM_AUDIT_PATH_SIZE];
    ASSERT_EQ(GM_PARAM_check_and_rename_audit_log(path, 1), 1);
    EXPECT_EQ(GM_PARAM_apply_audit_log_changes(path), 1);
    EXPECT_EQ(stored("CONFIG", "DBGLVL"), "2");
    EXPECT_EQ(stored("CONFIG", "B"), "5");
    EXPECT_FALSE(dir().exists("DATA/NOSUCH.dat"));   // a table that cannot be loaded is not made
    EXPECT_TRUE(tap_.contains("Current value for key 'DBGLVL' in table 'CONFIG' different then Audit log original "
                              "value"));
    EXPECT_TRUE(tap_.contains("    Current value: '2', Audit log original value '0'"));
    EXPECT_TRUE(tap_.contains("Failed to load table NOSUCH"));
    EXPECT_TRUE(tap_.contains("GM_PARAM_apply_audit_log_changes: Warnings occurred while updating configurations "
                              "from Audit log file '" + std::string(path) + "'"));
    EXPECT_EQ(count(daily(), "\n"), 1u);
    EXPECT_EQ(data_files(), (std::vector<std::string>{"CONFIG.dat", "MSGTBL.dat"}));
}

TEST_F(AuditLogTest, TrueAndFalseTakeTheStyleOfTheCurrentValue) {
    struct Case {
        const char* current;
        const char* value;
        const char* expected;
    };
    const Case cases[] = {
        {"0", "true", "1"},     {"1", "false", "0"},    {"N", "true", "Y"},      {"Y", "false", "N"},
        {"NO", "true", "YES"},  {"YES", "false", "NO"}, {"ON", "false", "OFF"},  {"OFF", "true", "ON"},
        {"null", "true", "Y"},  {"y", "false", "N"},    {"Y", "TRUE", "TRUE"},   {"1", "yes", "yes"},
    };
    for (const Case& c : cases) {
        char value[8];
        std::snprintf(value, sizeof value, "%s", c.value);
        EXPECT_EQ(GM_param_handle_boolean_value(c.current, value), 1);
        EXPECT_STREQ(value, c.expected) << c.current << " " << c.value;
    }
    // In a run: "true" matches a current "Y", and "false" is stored in the table's style.
    tables_.set("CONFIG", "FLAG", "Y");
    tables_.set("CONFIG", "BIT", "1");
    audit(table_change("CONFIG", "FLAG", "true", "false") + table_change("CONFIG", "BIT", "true", "false"));
    forced_load();
    EXPECT_EQ(stored("CONFIG", "FLAG"), "N");
    EXPECT_EQ(stored("CONFIG", "BIT"), "0");
}

TEST_F(AuditLogTest, CommunicationPortsAreUpdatedWhateverTheOldValue) {
    tables_.set("CONFIG", "AR_AT_COMM_PORT", "7006");
    tables_.set("CONFIG", "AR_UT_COMM_PORT", "7007");
    tables_.set("CONFIG", "PORT", "7008");
    audit(table_change("CONFIG", "AR_AT_COMM_PORT", "1", "7010") + table_change("CONFIG", "AR_UT_COMM_PORT", "2",
                                                                                "7011") +
          table_change("CONFIG", "PORT", "3", "7012"));
    forced_load();
    EXPECT_EQ(stored("CONFIG", "AR_AT_COMM_PORT"), "7010");
    EXPECT_EQ(stored("CONFIG", "AR_UT_COMM_PORT"), "7011");
    EXPECT_EQ(stored("CONFIG", "PORT"), "7008");
    EXPECT_TRUE(tap_.contains("Force update for key 'AR_AT_COMM_PORT', current value: 7006"));
}

TEST_F(AuditLogTest, SectionOfATableIsChangedAndSavedWithItsSections) {
    tables_.set_sub("APPLMAP", "ACC1", "USER", "a");
    tables_.set_sub("APPLMAP", "ACC1", "HOST", "h");
    tables_.set_sub("APPLMAP", "ACC2", "USER", "z");
    audit(table_change("APPLMAP", "USER", "a", "b", "ACC1") + table_change("APPLMAP", "HOST", "h", "null", "ACC1") +
          table_change("APPLMAP", "NEW", "null", "n", "ACC2"));
    forced_load();
    GM_PARAM_subtable_clear();
    char value[GM_PARAM_GET_SIZE] = "";
    EXPECT_EQ(GM_PARAM_subtable_get("APPLMAP", "ACC1", "USER", value), 1);
    EXPECT_STREQ(value, "b");
    EXPECT_NE(GM_PARAM_subtable_get("APPLMAP", "ACC1", "HOST", value), 1);
    EXPECT_EQ(GM_PARAM_subtable_get("APPLMAP", "ACC2", "NEW", value), 1);
    EXPECT_STREQ(value, "n");
    EXPECT_EQ(count(trace(), "Saving table APPLMAP with sections\n"), 1u);
    EXPECT_NE(daily().find("Key USER of APPLMAP[ACC1] set to 'b'"), std::string::npos) << daily();
}

// A table's file is looked at once per log, except after the log itself rewrote it: a file line
// that changes the table's file between two changes of that table is seen by the second, which
// reads the file again, and the table saved at the end keeps the file line's change.
TEST_F(AuditLogTest, AFileLineRewritingATablesFileIsSeenByTheTablesNextChange) {
    const struct {
        const char* what;
        const char* file;   // DATA/<file>: KEY a and OTHER 1
        const char* content;
        const char* section;
        const char* expected;   // the file's words afterwards
    } cases[] = {
        {"plain", "PLAIN.dat", "KEY a\nOTHER 1\n", "null", "KEY a OTHER 2"},
        {"sectioned", "SECT.dat", "[ONE]\nKEY a\nOTHER 1\n", "ONE", "[ONE] KEY a OTHER 2"},
    };
    for (const auto& c : cases) {
        const std::string table = std::string(c.file).substr(0, std::strlen(c.file) - 4);
        dir().write(std::string("DATA/") + c.file, c.content);
        // Written long ago: the file line's save gives the file another stamp, whenever it runs.
        const std::string path = dir().path() + "/DATA/" + c.file;
        fs::last_write_time(path, fs::last_write_time(path) - std::chrono::hours(24 * 400));
        audit(table_change(table, "KEY", "a", "b", c.section) +
              change("FILE", "n", std::string("DATA\\") + c.file, c.section, "OTHER", "1", "2") +
              table_change(table, "KEY", "b", "c", c.section));
        forced_load();
        std::string words;
        std::istringstream in(dir().read(std::string("DATA/") + c.file));
        for (std::string word; in >> word;) words += (words.empty() ? "" : " ") + word;
        EXPECT_EQ(words, c.expected) << c.what;
        GM_PARAM_clear();
        GM_PARAM_subtable_clear();
    }
}

TEST_F(AuditLogTest, OtherTypesRewriteTheNamedFileAtOnceWithoutADailyLogLine) {
    dir().write("cm/plain.cfg", "KEY1 v1\nKEY2 v2\n");
    dir().write("cm/sections.cfg", "[S1]\nK a\n[S2]\nK c\n");
    audit(change("FILE", "n", "cm\\plain.cfg", "null", "KEY1", "v1", "v9") +
          change("FILE", "n", "cm\\sections.cfg", "S2", "K", "c", "d") +
          change("FILE", "n", "cm\\plain.cfg", "null", "MISSING", "null", "x") +
          change("FILE", "n", "cm\\nofile.cfg", "null", "K", "a", "b"));
    forced_load();
    EXPECT_EQ(dir().read("cm/plain.cfg"), "KEY1" + std::string(31, ' ') + " v9\nKEY2" + std::string(31, ' ') +
                                              " v2\n");
    EXPECT_EQ(dir().read("cm/sections.cfg"),
              "[S1]\nK" + std::string(63, ' ') + "  a\n[S2]\nK" + std::string(63, ' ') + "  d\n");
    EXPECT_FALSE(dir().exists("cm/nofile.cfg"));
    EXPECT_TRUE(tap_.contains("Key 'MISSING' of section 'null' not found in file 'cm\\plain.cfg'. rc=6"));
    EXPECT_TRUE(tap_.contains("Warnings occurred"));
    EXPECT_FALSE(dir().exists("DAILYLOG/daily_qrnag_20240305.log"));
    EXPECT_FALSE(dir().exists("DATA/CONFAUDT"));
}

TEST_F(AuditLogTest, PathsOutsideTheAgentDirectoryAreRefused) {
    // A neighbour of the agent directory whose name begins with the directory's own name.
    const fs::path agent(dir().path());
    const std::string stem = agent.filename().string() + "_victim";
    const fs::path victim_file = agent.parent_path() / (stem + ".cfg");
    const fs::path victim_table = agent.parent_path() / (stem + ".dat");
    struct Cleanup {
        std::vector<fs::path> paths;
        ~Cleanup() {
            for (const auto& p : paths) fs::remove(p);
        }
    } cleanup{{victim_file, victim_table}};
    for (const auto& p : cleanup.paths) {
        std::FILE* f = std::fopen(p.c_str(), "w");
        ASSERT_NE(f, nullptr);
        std::fputs("K a\n", f);
        std::fclose(f);
    }
    dir().write("cm/inside.cfg", "K a\n");
    audit(change("FILE", "n", victim_file.string(), "null", "K", "a", "abs") +
          change("FILE", "n", "..\\" + stem + ".cfg", "null", "K", "a", "up") +
          change("FILE", "n", "DATA\\..\\..\\" + stem + ".cfg", "null", "K", "a", "upup") +
          table_change("..\\..\\" + stem, "K", "a", "tbl") +
          change("FILE", "n", "DATA\\..\\cm\\inside.cfg", "null", "K", "a", "ok"));
    forced_load();
    for (const auto& p : cleanup.paths) {
        std::FILE* f = std::fopen(p.c_str(), "r");
        ASSERT_NE(f, nullptr);
        char text[32] = "";
        EXPECT_NE(std::fgets(text, sizeof text, f), nullptr);
        std::fclose(f);
        EXPECT_STREQ(text, "K a\n") << p;
    }
    EXPECT_EQ(count(trace(), "outside the agent directory"), 4u);
    EXPECT_EQ(dir().read("cm/inside.cfg"), "K" + std::string(34, ' ') + " ok\n");   // inside: works as before
    EXPECT_TRUE(tap_.contains("Warnings occurred"));
}

// A relative path is judged by where its "." and ".." lead, whatever its separators: it may also
// climb out of the agent directory, or past the root, and come back in.
TEST_F(AuditLogTest, RelativePathsAreJudgedByWhereTheirDotsLead) {
    const fs::path agent = fs::current_path();   // the agent directory as the system sees it
    const std::string name = agent.filename().string();
    const fs::path from_root = agent.relative_path();
    std::string past_root = "..\\";
    for (auto it = from_root.begin(); it != from_root.end(); ++it) past_root += "..\\";
    struct Case {
        std::string path;
        bool inside;
    } cases[] = {
        {"cm\\in.cfg", true},
        {"cm/./in.cfg", true},
        {".\\cm\\..\\cm//in.cfg", true},
        {"DATA\\..\\..\\" + name + "\\cm\\in.cfg", true},
        {past_root + from_root.string() + "/cm/in.cfg", true},
        {"cm\\..\\..\\cm\\in.cfg", false},
        {"..\\" + name + "_x\\cm\\in.cfg", false},
        {"cm\\in.cfg\\..\\..\\..\\x", false},
    };
    std::size_t outside = 0;
    for (const Case& c : cases) {
        dir().write("cm/in.cfg", "K a\n");
        audit(change("FILE", "n", c.path, "null", "K", "a", "v"));
        forced_load();
        EXPECT_EQ(dir().read("cm/in.cfg"), c.inside ? "K" + std::string(34, ' ') + " v\n" : "K a\n") << c.path;
        if (!c.inside) ++outside;
        EXPECT_EQ(count(trace(), "outside the agent directory"), outside) << c.path;
    }
}

TEST_F(AuditLogTest, MalformedLinesAreSkippedWithTheirNumberAndTheOthersApplied) {
    tables_.set("CONFIG", "A", "0");
    const std::string bad[] = {
        "\"TABLE\",\"CONFIG\",\"x\",\"null\",\"A\",\"0\"",                  // six fields
        "\"TABLE\",\"CONFIG\",\"x\",\"null\",\"A\",\"0\",\"1",              // last quote missing
        "\"TABLE\",\"CONFIG\",\"x\",\"null\",\"A\",\"\",\"1\"",             // empty field
        "\"TABLE\", \"CONFIG\",\"x\",\"null\",\"A\",\"0\",\"1\"",           // blank after a comma
        "TABLE,CONFIG,x,null,A,0,1",                                        // unquoted
        "\"TABLE\",\"CONFIG\",\"x\",\"null\",\"A\",\"0\",\"" + std::string(2048, '9') + "\"",   // field too long
        "\"TABLE\",\"CONFIG\",\"x\",\"null\",\"A\",\"0\",\"" + std::string(2300, '8') + "\"",   // line too long
        "",                                                                 // blank line
        "\"TABLE\",\"CONFIG\",\"x\",\"null\",\"A\",\"0\",\"SECRET-in-a-bad-line",
    };
    // Each bad line is followed by a good one that moves A on from the value the one before set.
    std::string lines;
    int number = 0;
    int value = 0;
    std::vector<int> bad_numbers;
    for (const std::string& b : bad) {
        lines += b + "\n";
        bad_numbers.push_back(++number);
        lines += table_change("CONFIG", "A", std::to_string(value), std::to_string(value + 1));
        ++value;
        ++number;
    }
    // What follows the seventh field is ignored; a field of 2047 characters is whole.
    lines += "\"TABLE\",\"CONFIG\",\"x\",\"null\",\"A\",\"" + std::to_string(value) + "\",\"" +
             std::string(2047, '7') + "\" trailing words\n";
    audit(lines);
    forced_load();
    EXPECT_EQ(stored("CONFIG", "A"), std::string(2047, '7'));   // every good line was applied in turn
    for (int n : bad_numbers) {
        EXPECT_TRUE(tap_.contains("Line " + std::to_string(n) + " of Audit log file '" + private_name() + "'"))
            << "line " << n;
    }
    EXPECT_TRUE(tap_.contains("Line 13 of Audit log file '" + private_name() + "' is longer than 2210 characters"));
    EXPECT_EQ(trace().find("SECRET-in-a-bad-line"), std::string::npos);
    EXPECT_TRUE(tap_.contains("Warnings occurred"));
    EXPECT_FALSE(dir().exists("DATA/CONFAUDT"));
}

TEST_F(AuditLogTest, PrivateValuesNeverAppearInTheDailyLogOrTheTraces) {
    tables_.set("CONFIG", "PASSWORD", "s3cret-old");
    tables_.set("PASSWRDS", "USER1", "pw-old");
    tables_.set("PASSWRDS", "USER2", "pw-two");
    audit(table_change("CONFIG", "PASSWORD", "s3cret-old", "s3cret-new") +
          table_change("PASSWRDS", "USER1", "pw-old", "pw-new") +
          table_change("PASSWRDS", "USER2", "pw-stale", "pw-lost") +
          change("FILE", "n", "DATA\\PASSWRDS.dat", "null", "USER2", "pw-wrong", "pw-file"));
    forced_load();
    const std::string log = daily();
    EXPECT_NE(log.find("Key PASSWORD of CONFIG set to 'Private Data' by"), std::string::npos) << log;
    EXPECT_NE(log.find("Key USER1 of PASSWRDS set to 'Private Data' by"), std::string::npos) << log;
    EXPECT_TRUE(tap_.contains("    Current value: 'Private Data', Audit log original value 'Private Data'"));
    for (const std::string& text : {log, trace()}) {
        EXPECT_EQ(text.find("s3cret"), std::string::npos) << text;
        EXPECT_EQ(text.find("pw-"), std::string::npos) << text;
    }
    EXPECT_EQ(stored("CONFIG", "PASSWORD"), "s3cret-new");
    EXPECT_EQ(stored("PASSWRDS", "USER1"), "pw-new");
    EXPECT_EQ(stored("PASSWRDS", "USER2"), "pw-two");
}

TEST_F(AuditLogTest, UnreadableFileIsTriedThreeTimesASecondApartAndKept) {
    EXPECT_EQ(GM_PARAM_apply_audit_log_changes("DATA\\CONFAUDT_gone"), 2);
    EXPECT_EQ(clock_->slept_ms(), 3000);
    EXPECT_TRUE(tap_.contains("GM_PARAM_apply_audit_log_changes: try #3 - stat and open"));
    EXPECT_FALSE(tap_.contains("try #4"));
    EXPECT_TRUE(tap_.contains("Failed to open Audit log file 'DATA\\CONFAUDT_gone'"));
    EXPECT_TRUE(tap_.contains("Error occurred while updating configurations from Audit log file "
                              "'DATA\\CONFAUDT_gone'"));
}

// A log the key store keeps (a value a line, the line its name) is read from its key line by
// line, applied and removed with its key, as one on disk is.
TEST_F(AuditLogTest, ALogKeptInTheKeyStoreIsAppliedAndItsKeyRemoved) {
    ostest::set_agent_env("A1");
    tables_.set("CONFIG", "A", "0");
    const std::string key = ostest::kProduct + "\\A1\\CONFAUDT_KEPT";
    ostest::set_reg(key, "\"TABLE\",\"CONFIG\",\"x\",\"null\",\"A\",\"0\",\"1\"", "");
    ostest::set_reg(key, "\"TABLE\",\"CONFIG\",\"x\",\"null\",\"B\",\"null\",\"2\"", "");
    EXPECT_EQ(GM_PARAM_apply_audit_log_changes("DATA\\CONFAUDT_KEPT"), 1);
    EXPECT_EQ(stored("CONFIG", "A"), "1");
    EXPECT_EQ(stored("CONFIG", "B"), "2");
    EXPECT_EQ(ostest::get_reg(key, "\"TABLE\",\"CONFIG\",\"x\",\"null\",\"A\",\"0\",\"1\""), "<no key>");
    plat::reg_test_reset();
    ostest::set_agent_env(nullptr);
}

int refuse_writes(const char*) { return 2; }

TEST_F(AuditLogTest, ATableThatCannotBeSavedKeepsTheFileUnderItsPrivateNameOnly) {
    tables_.set("CONFIG", "A", "1");
    const std::string lines = table_change("CONFIG", "A", "1", "2");
    audit(lines);
    GM_PARAM_hooks hooks{};
    hooks.save_check = refuse_writes;
    GM_PARAM_set_hooks(&hooks);
    forced_load();
    EXPECT_TRUE(tap_.contains("Error occurred while saving table CONFIG"));
    EXPECT_TRUE(tap_.contains("Error occurred while updating configurations"));
    EXPECT_EQ(dir().read("DATA/" + private_name().substr(5)), lines);
    EXPECT_FALSE(dir().exists("DATA/CONFAUDT"));
    GM_PARAM_set_hooks(nullptr);
    forced_load();   // the kept file is not picked up again
    EXPECT_EQ(count(trace(), "Starting for Audit log file"), 1u);
    EXPECT_EQ(stored("CONFIG", "A"), "1");
}

// A log that arrives while another is applied is not applied by a forced load inside that work
// (the daily log's table look-ups, a table save's own loads), but by the thread's next forced load.
const testsupport::AgentDir* g_arrival_dir = nullptr;
bool g_found_inside = false;
int log_arrives_during_save(const char*) {
    g_arrival_dir->write("DATA/CONFAUDT", table_change("CONFIG", "B", "1", "2"));
    (void)GM_PARAM_load("AGPARM", GM_PARAM_LOAD_FORCE);
    g_found_inside = g_arrival_dir->exists("DATA/CONFAUDT");
    return 1;
}

TEST_F(AuditLogTest, ALogArrivingDuringAnotherIsAppliedAfterIt) {
    tables_.set("CONFIG", "A", "1");
    tables_.set("CONFIG", "B", "1");
    tables_.set("AGPARM", "X", "a");
    audit(table_change("CONFIG", "A", "1", "2"));
    g_arrival_dir = &dir();
    g_found_inside = false;
    GM_PARAM_hooks hooks{};
    hooks.save_check = log_arrives_during_save;
    GM_PARAM_set_hooks(&hooks);
    forced_load();
    GM_PARAM_set_hooks(nullptr);
    EXPECT_TRUE(g_found_inside);
    EXPECT_TRUE(dir().exists("DATA/CONFAUDT"));
    EXPECT_EQ(count(daily(), "\n"), 1u) << daily();
    forced_load();
    EXPECT_FALSE(dir().exists("DATA/CONFAUDT"));
    EXPECT_EQ(count(trace(), "Starting for Audit log file"), 2u);
    EXPECT_EQ(stored("CONFIG", "A"), "2");
    EXPECT_EQ(stored("CONFIG", "B"), "2");
    EXPECT_EQ(count(daily(), "\n"), 2u) << daily();
}

// A clock for several threads: stands still, and sleeping moves it.
class SharedFakeClock : public plat::ClockSource {
public:
    plat::TimeMs now() override {
        std::int64_t t = ms_.load();
        return {t / 1000, static_cast<std::uint16_t>(t % 1000)};
    }
    void sleep_ms(std::int64_t ms) override { ms_ += ms; }

private:
    std::atomic<std::int64_t> ms_{kAuditMarch5 * 1000};
};

TEST_F(AuditLogTest, ConcurrentFirstUsesInNewThreadsApplyTheLogOnce) {
    SharedFakeClock shared;
    plat::set_clock_source(&shared);
    tables_.set("CONFIG", "A", "1");
    tables_.set("CONFIG", "N", "0");
    // Applied twice, the second line would fail against its own result; counted in the daily log.
    audit(table_change("CONFIG", "A", "1", "2") + table_change("CONFIG", "N", "0", "1"));
    std::vector<std::thread> threads;
    for (int i = 0; i < 4; ++i) {
        threads.emplace_back([] {
            OS_PROC_set_thread_name("READER");
            char value[GM_PARAM_GET_SIZE];
            (void)GM_PARAM_get("CONFIG", "A", value);   // the thread's first use: a forced load
        });
    }
    for (auto& t : threads) t.join();
    forced_load();   // a later load finds nothing to apply
    plat::set_clock_source(&*clock_);
    EXPECT_EQ(count(daily(), "Key A of CONFIG set to '2'"), 1u) << daily();
    EXPECT_EQ(count(daily(), "\n"), 2u) << daily();
    EXPECT_EQ(stored("CONFIG", "A"), "2");
    EXPECT_EQ(stored("CONFIG", "N"), "1");
    EXPECT_EQ(data_files(), (std::vector<std::string>{"CONFIG.dat", "MSGTBL.dat"}));
}

}  // namespace
