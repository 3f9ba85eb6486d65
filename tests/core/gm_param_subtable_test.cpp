// The process-wide cache of sectioned tables.
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "runtime/core/gm_param.h"
#include "tests/core/gm_param_test_util.h"
#include "tests/support/agent_dir.h"

namespace {

using paramtest::repeat;
using paramtest::set_mtime;

constexpr std::int64_t kT0 = 1700000000000;

class ParamSubtable : public ::testing::Test {
protected:
    ParamSubtable() { GM_PARAM_subtable_clear(); }
    ~ParamSubtable() override { GM_PARAM_subtable_clear(); }
    void file(const std::string& name, const std::string& content, std::int64_t ms = kT0) {
        dir_.write("DATA/" + name + ".dat", content);
        set_mtime(dir_.path() + "/DATA/" + name + ".dat", ms);
    }
    static std::string get(const char* table, const char* section, const char* key, int* rc = nullptr) {
        char value[GM_PARAM_GET_SIZE] = "<unset>";
        int r = GM_PARAM_subtable_get(table, section, key, value);
        if (rc != nullptr) *rc = r;
        return value;
    }
    // The ways a table file MAP is changed: (text, its time in ms) → the file holds text.
    struct Change {
        const char* what;
        std::function<void(const std::string&, std::int64_t)> change;
    };
    std::vector<Change> map_changes() {
        return {
            {"rewritten in place", [this](const std::string& text, std::int64_t ms) { file("MAP", text, ms); }},
            {"replaced by a rename",
             [this](const std::string& text, std::int64_t ms) {
                 file("MAP.new", text, ms);
                 std::filesystem::rename(dir_.path() + "/DATA/MAP.new.dat", dir_.path() + "/DATA/MAP.dat");
             }},
        };
    }
    testsupport::AgentDir dir_;
};

TEST_F(ParamSubtable, SectionNamesAreUpperCaseUnlessReadByPath) {
    file("ACCS", "[acc1]\nuser x\nDEFAULT d\n");
    int rc = 0;
    EXPECT_EQ(get("ACCS", "ACC1", "user"), "x");
    EXPECT_EQ(get("ACCS", "ACC1", "other"), "d");
    EXPECT_EQ(get("ACCS", "acc1", "user", &rc), "<unset>");
    EXPECT_EQ(rc, 6);
    EXPECT_EQ(get("ACCS", "ACC1", "USER"), "d");   // keys keep their case: USER is not user
    EXPECT_EQ(get("NOFILE", "ACC1", "user", &rc), "<unset>");
    EXPECT_EQ(rc, 2);
    char value[GM_PARAM_GET_SIZE] = "";
    EXPECT_EQ(GM_PARAM_subtable_get_option1("DATA\\ACCS.dat", "acc1", "user", value), 1);
    EXPECT_STREQ(value, "x");
    EXPECT_EQ(GM_PARAM_subtable_get_option1("DATA\\ACCS.dat", "ACC1", "user", value), 6);
}

TEST_F(ParamSubtable, AChangedFileIsReadAgainAndUnsavedChangesAreLost) {
    file("ACCS", "[A]\nk 1\n", kT0);
    EXPECT_EQ(get("ACCS", "A", "k"), "1");
    EXPECT_EQ(GM_PARAM_subtable_set("ACCS", "A", "mem", "only"), 1);
    EXPECT_EQ(get("ACCS", "A", "mem"), "only");
    EXPECT_EQ(GM_PARAM_subtable_load("ACCS", GM_PARAM_LOAD_NOFORCE), 6);
    file("ACCS", "[A]\nk 2\n", kT0 + 1);   // one millisecond later
    EXPECT_EQ(get("ACCS", "A", "k"), "2");
    int rc = 0;
    get("ACCS", "A", "mem", &rc);
    EXPECT_EQ(rc, 6);
    // The file goes: the cached copy is handed out with the failure.
    std::filesystem::remove(dir_.path() + "/DATA/ACCS.dat");
    EXPECT_EQ(get("ACCS", "A", "k", &rc), "<unset>");
    EXPECT_EQ(rc, 2);
}

// A loaded table is checked at every lookup: however its file is changed, the next lookup reads
// it again, also right after lookups that found it unchanged.
TEST_F(ParamSubtable, EveryLookupSeesAChangedFile) {
    std::int64_t ms = kT0;
    for (const auto& c : map_changes()) {
        file("MAP", "[A]\nk old\n", ms += 10);
        EXPECT_EQ(get("MAP", "A", "k"), "old") << c.what;
        EXPECT_EQ(get("MAP", "A", "k"), "old") << c.what;
        c.change("[A]\nk new\n", ms + 1);   // the same size, a millisecond later
        EXPECT_EQ(get("MAP", "A", "k"), "new") << c.what;
        EXPECT_EQ(get("MAP", "A", "k"), "new") << c.what;
    }
}

// A load that is not forced reads the file again when it changed since it was read, however it
// was changed, and leaves the cached table alone while it did not.
TEST_F(ParamSubtable, ALoadNotForcedReadsAChangedFileAgain) {
    std::int64_t ms = kT0;
    for (const auto& c : map_changes()) {
        file("MAP", "[A]\nk old\n", ms += 10);
        EXPECT_EQ(GM_PARAM_subtable_load("MAP", GM_PARAM_LOAD_FORCE), 1) << c.what;
        EXPECT_EQ(GM_PARAM_subtable_load("MAP", GM_PARAM_LOAD_NOFORCE), 6) << c.what;
        EXPECT_EQ(GM_PARAM_subtable_load("MAP", GM_PARAM_LOAD_NOFORCE), 6) << c.what;
        c.change("[A]\nk new\n", ms + 1);   // the same size, a millisecond later
        EXPECT_EQ(GM_PARAM_subtable_load("MAP", GM_PARAM_LOAD_NOFORCE), 1) << c.what;
        EXPECT_EQ(get("MAP", "A", "k"), "new") << c.what;
        EXPECT_EQ(GM_PARAM_subtable_load("MAP", GM_PARAM_LOAD_NOFORCE), 6) << c.what;
    }
    // A table saved from the cache is the file's content: not read again.
    EXPECT_EQ(GM_PARAM_subtable_set("MAP", "A", "k", "saved"), 1);
    EXPECT_EQ(GM_PARAM_subtable_save("MAP"), 1);
    EXPECT_EQ(GM_PARAM_subtable_load("MAP", GM_PARAM_LOAD_NOFORCE), 6);
    EXPECT_EQ(get("MAP", "A", "k"), "saved");
}

// A table found unchanged while the lock is held is taken as found until the holder lets go:
// a change of the file made meanwhile shows at the first lookup after that, and in the same hold
// once the table was read again (a forced load).
TEST_F(ParamSubtable, AHoldOfTheLockTakesATableAsFoundUntilItIsLetGo) {
    std::int64_t ms = kT0;
    for (const auto& c : map_changes()) {
        file("MAP", "[A]\nk old\n", ms += 10);
        ASSERT_EQ(GM_PARAM_subtable_lock(), 1);
        EXPECT_EQ(get("MAP", "A", "k"), "old") << c.what;
        EXPECT_EQ(GM_PARAM_subtable_load("MAP", GM_PARAM_LOAD_NOFORCE), 6) << c.what;
        c.change("[A]\nk new\n", ms + 1);   // the same size, a millisecond later
        EXPECT_EQ(get("MAP", "A", "k"), "old") << c.what;
        EXPECT_EQ(GM_PARAM_subtable_load("MAP", GM_PARAM_LOAD_NOFORCE), 6) << c.what;
        // Nested holds: letting go of the inner one keeps the outer one's view.
        ASSERT_EQ(GM_PARAM_subtable_lock(), 1);
        ASSERT_EQ(GM_PARAM_subtable_unlock(), 1);
        EXPECT_EQ(get("MAP", "A", "k"), "old") << c.what;
        ASSERT_EQ(GM_PARAM_subtable_unlock(), 1);
        EXPECT_EQ(get("MAP", "A", "k"), "new") << c.what;

        // A forced load in the hold reads the file, and a later change is seen in the same hold.
        file("MAP", "[A]\nk one\n", ms += 10);
        ASSERT_EQ(GM_PARAM_subtable_lock(), 1);
        EXPECT_EQ(get("MAP", "A", "k"), "one") << c.what;
        EXPECT_EQ(GM_PARAM_subtable_load("MAP", GM_PARAM_LOAD_FORCE), 1) << c.what;
        c.change("[A]\nk two\n", ms + 1);
        EXPECT_EQ(get("MAP", "A", "k"), "two") << c.what;
        ASSERT_EQ(GM_PARAM_subtable_unlock(), 1);
    }
    // Clearing the cache in a hold forgets what was found.
    file("MAP", "[A]\nk x\n", ms += 10);
    ASSERT_EQ(GM_PARAM_subtable_lock(), 1);
    EXPECT_EQ(get("MAP", "A", "k"), "x");
    GM_PARAM_subtable_clear();
    file("MAP", "[A]\nk y\n", ms + 1);
    EXPECT_EQ(get("MAP", "A", "k"), "y");
    ASSERT_EQ(GM_PARAM_subtable_unlock(), 1);
}

// A load that is not forced and reads the file in a hold (the table not cached, or changed
// since) stands for the hold as one that found it unchanged: the change's get and set take what
// it read, and the file as it is shows once the holder lets go.
TEST_F(ParamSubtable, ALoadThatReadsTheFileInAHoldTakesItAsFound) {
    std::int64_t ms = kT0;
    for (const auto& c : map_changes()) {
        for (const bool cached : {false, true}) {
            GM_PARAM_subtable_clear();
            file("MAP", "[A]\nk old\n", ms += 10);
            if (cached) {
                EXPECT_EQ(get("MAP", "A", "k"), "old") << c.what;
                c.change("[A]\nk mid\n", ms += 10);
            }
            const std::string read = cached ? "mid" : "old";
            ASSERT_EQ(GM_PARAM_subtable_lock(), 1);
            EXPECT_EQ(GM_PARAM_subtable_load("MAP", GM_PARAM_LOAD_NOFORCE), 1) << c.what << cached;
            c.change("[A]\nk new\n", ms + 1);
            EXPECT_EQ(get("MAP", "A", "k"), read) << c.what << cached;
            EXPECT_EQ(GM_PARAM_subtable_set("MAP", "A", "j", "set"), 1) << c.what << cached;
            EXPECT_EQ(get("MAP", "A", "j"), "set") << c.what << cached;
            ASSERT_EQ(GM_PARAM_subtable_unlock(), 1);
            EXPECT_EQ(get("MAP", "A", "k"), "new") << c.what << cached;
            int rc = 0;
            get("MAP", "A", "j", &rc);   // the change made from the table as read is not in the file
            EXPECT_EQ(rc, 6) << c.what << cached;
        }
    }
}

TEST_F(ParamSubtable, SetSaveAndGetWithoutReload) {
    file("ACCS", "# comment\n[A]\nk 1\n");
    EXPECT_EQ(GM_PARAM_subtable_set("ACCS", "NEW", "key", "v"), 1);
    EXPECT_EQ(GM_PARAM_subtable_set("ACCS", "A", "k", "one"), 1);
    EXPECT_EQ(GM_PARAM_subtable_save("ACCS"), 1);
    const std::string written = "[A]\nk" + repeat(' ', 63) + "  one\n[NEW]\nkey" + repeat(' ', 61) + "  v\n";
    EXPECT_EQ(dir_.read("DATA/ACCS.dat"), written);
    // Someone writes the file behind our back but its stamp stays: the cached copy is kept.
    auto stamp = std::filesystem::last_write_time(dir_.path() + "/DATA/ACCS.dat");
    dir_.write("DATA/ACCS.dat", "[A]\nk other\n");
    std::filesystem::last_write_time(dir_.path() + "/DATA/ACCS.dat", stamp);
    EXPECT_EQ(get("ACCS", "NEW", "key"), "v");
    EXPECT_EQ(get("ACCS", "A", "k"), "one");

    EXPECT_EQ(GM_PARAM_subtable_delete_entry("ACCS", "A", "k"), 1);
    EXPECT_EQ(GM_PARAM_subtable_delete_entry("ACCS", "A", "k"), 6);
    EXPECT_EQ(GM_PARAM_subtable_delete_entry("ACCS", "NONE", "k"), 6);
    EXPECT_EQ(GM_PARAM_subtable_delete("ACCS", "NONE"), 6);
    EXPECT_EQ(GM_PARAM_subtable_delete("ACCS", "NEW"), 1);
    int rc = 0;
    get("ACCS", "NEW", "key", &rc);
    EXPECT_EQ(rc, 6);
}

TEST_F(ParamSubtable, SaveNeedsAFile) {
    EXPECT_EQ(GM_PARAM_subtable_set("FRESH", "S", "a", "1"), 1);
    EXPECT_EQ(GM_PARAM_subtable_save("FRESH"), 2);
    EXPECT_FALSE(dir_.exists("DATA/FRESH.dat"));
    file("FRESH", "");
    EXPECT_EQ(GM_PARAM_subtable_set("FRESH", "S", "b", "2"), 1);   // reloads the empty file: a is gone
    EXPECT_EQ(GM_PARAM_subtable_save("FRESH"), 1);
    EXPECT_EQ(dir_.read("DATA/FRESH.dat"), "[S]\nb" + repeat(' ', 63) + "  2\n");

    EXPECT_EQ(GM_PARAM_subtable_set(repeat('T', 64).c_str(), "S", "a", "1"), 2);
    EXPECT_EQ(GM_PARAM_subtable_set("FRESH", repeat('s', 64).c_str(), "a", "1"), 2);
    EXPECT_EQ(GM_PARAM_subtable_load(repeat('T', 64).c_str(), GM_PARAM_LOAD_FORCE), 2);
}

TEST_F(ParamSubtable, PathOperationsKeepCaseAndWriteTheSeparatorForm) {
    dir_.write("rules/r.txt", "[first]\nA=1\n[Second]\nb 2\n");
    char value[GM_PARAM_GET_SIZE] = "";
    EXPECT_EQ(GM_PARAM_subtable_get_option1("rules\\r.txt", "Second", "b", value), 1);
    EXPECT_STREQ(value, "2");
    EXPECT_EQ(GM_PARAM_subtable_set_option1("rules\\r.txt", "first", "c", "3"), 1);
    EXPECT_EQ(GM_PARAM_subtable_save_option1("rules\\r.txt", "="), 1);
    EXPECT_EQ(dir_.read("rules/r.txt"), "[first]\nA=1\nc=3\n\n[Second]\nb=2\n");
    EXPECT_EQ(GM_PARAM_subtable_load_option1("rules\\r.txt", GM_PARAM_LOAD_NOFORCE, 0), 6);
    EXPECT_EQ(GM_PARAM_subtable_load_option1("rules\\r.txt", GM_PARAM_LOAD_FORCE, 1), 1);
    EXPECT_EQ(GM_PARAM_subtable_get_option1("rules\\r.txt", "FIRST", "c", value), 1);
    GM_PARAM_table* record = nullptr;
    ASSERT_EQ(GM_PARAM_subtable_lock(), 1);
    EXPECT_EQ(GM_PARAM_subtable_table_find_option1(&record, "rules\\r.txt"), 1);
    ASSERT_NE(record, nullptr);
    EXPECT_STREQ(record->name, "rules\\r.txt");
    EXPECT_EQ(GM_PARAM_subtable_unlock(), 1);
}

TEST_F(ParamSubtable, ThreadsShareTheCache) {
    file("SHARED", "[BASE]\nk 0\n");
    std::atomic<int> failures{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([t, &failures] {
            std::string section = "T" + std::to_string(t);
            for (int i = 0; i < 200; ++i) {
                std::string v = std::to_string(i);
                if (GM_PARAM_subtable_set("SHARED", section.c_str(), "n", v.c_str()) != 1) ++failures;
                char value[GM_PARAM_GET_SIZE] = "";
                if (GM_PARAM_subtable_get("SHARED", section.c_str(), "n", value) != 1 || v != value) ++failures;
                if (GM_PARAM_subtable_get("SHARED", "BASE", "k", value) != 1 || std::string(value) != "0") ++failures;
            }
        });
    }
    for (auto& th : threads) th.join();
    EXPECT_EQ(failures.load(), 0);
    EXPECT_EQ(get("SHARED", "T3", "n"), "199");
}

}  // namespace
