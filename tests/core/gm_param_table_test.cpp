// The per-thread table cache: get, set, delete, save, load, the copy that seeds new threads, and
// parameter lists from the command line and the environment.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/lsan_interface.h>
#endif

#include "runtime/core/gm_param.h"
#include "runtime/core/gm_str.h"
#include "runtime/core/gm_wildcard.h"
#include "runtime/core/os_diag.h"
#include "runtime/os/os_file.h"
#include "runtime/os/os_ipc.h"
#include "runtime/os/os_proc.h"
#include "runtime/platform/plat_fs.h"
#include "runtime/platform/plat_keystore.h"
#include "tests/core/gm_param_test_util.h"
#include "tests/doubles/refresh_double.h"
#include "tests/os/os_test_util.h"
#include "tests/support/agent_dir.h"

namespace {

using paramtest::entries;
using paramtest::Pairs;
using paramtest::repeat;
using paramtest::set_mtime;

constexpr std::int64_t kTableT0 = 1700000000000;   // a moment in milliseconds

// Sets the file's modification time to mtime moved by delta_ns.
void set_mtime_ns(const std::string& os_path, timespec mtime, long delta_ns) {
    timespec times[2] = {mtime, mtime};
    times[1].tv_nsec += delta_ns;
    while (times[1].tv_nsec >= 1000000000L) {
        times[1].tv_nsec -= 1000000000L;
        ++times[1].tv_sec;
    }
    ASSERT_EQ(::utimensat(AT_FDCWD, os_path.c_str(), times, 0), 0);
}

class ParamCache : public ::testing::Test {
protected:
    ParamCache() {
        GM_PARAM_clear();
        OS_DIAG_set_debug_level(0);
    }
    ~ParamCache() override {
        GM_PARAM_clear();
        GM_PARAM_set_hooks(nullptr);
    }
    // Writes DATA/<table>.dat and stamps it with the moment.
    void table(const std::string& name, const std::string& content, std::int64_t ms = kTableT0) {
        dir_.write("DATA/" + name + ".dat", content);
        set_mtime(os("DATA/" + name + ".dat"), ms);
    }
    std::string os(const std::string& rel) const { return dir_.path() + "/" + rel; }
    // Writes text over the start of the file at path, its time then moved delta_ns from before.
    void rewrite_in_place(const std::string& path, const std::string& text, long delta_ns) {
        struct stat st {};
        ASSERT_EQ(::stat(path.c_str(), &st), 0);
        std::ofstream(path, std::ios::binary | std::ios::in | std::ios::out) << text;
        set_mtime_ns(path, st.st_mtim, delta_ns);
    }
    // Puts text in place of the file at path by a rename, under the replaced file's time.
    void replace_keeping_time(const std::string& path, const std::string& text) {
        dir_.write("DATA/T.new", text);
        struct stat st {};
        ASSERT_EQ(::stat(path.c_str(), &st), 0);
        set_mtime_ns(os("DATA/T.new"), st.st_mtim, 0);
        std::filesystem::rename(os("DATA/T.new"), path);
    }
    static std::string get(const char* table, const char* key, int* rc = nullptr) {
        char value[GM_PARAM_GET_SIZE] = "<unset>";
        int r = GM_PARAM_get(table, key, value);
        if (rc != nullptr) *rc = r;
        return value;
    }
    std::vector<std::string> data_files() const {
        std::vector<std::string> out;
        for (const auto& e : std::filesystem::directory_iterator(dir_.path() + "/DATA")) {
            out.push_back(e.path().filename().string());
        }
        std::sort(out.begin(), out.end());
        return out;
    }
    testsupport::AgentDir dir_;
};

TEST_F(ParamCache, FirstGetReadsTheFileLaterChangesWaitForANoforceLoad) {
    table("CONFIG", "A 1\n", kTableT0);
    EXPECT_EQ(get("CONFIG", "A"), "1");
    table("CONFIG", "A 2\n", kTableT0 + 1000);
    EXPECT_EQ(get("CONFIG", "A"), "1");   // cached
    EXPECT_EQ(GM_PARAM_load("CONFIG", GM_PARAM_LOAD_NOFORCE), 1);
    EXPECT_EQ(get("CONFIG", "A"), "2");
    EXPECT_EQ(GM_PARAM_load("CONFIG", GM_PARAM_LOAD_NOFORCE), 6);
    EXPECT_EQ(GM_PARAM_load("CONFIG", GM_PARAM_LOAD_PRIVATE), 6);
    // Within the same second: the stamp holds the milliseconds.
    table("CONFIG", "A 3\n", kTableT0 + 1001);
    EXPECT_EQ(GM_PARAM_load("CONFIG", GM_PARAM_LOAD_NOFORCE), 1);
    EXPECT_EQ(get("CONFIG", "A"), "3");
    char stamp[GM_PARAM_STAMP_SIZE] = "";
    EXPECT_EQ(GM_PARAM_table_get_last_load_time("CONFIG", stamp), 1);
    EXPECT_EQ(std::strlen(stamp), 17u);
    EXPECT_STREQ(stamp + 14, "001");
    EXPECT_EQ(GM_PARAM_load("CONFIG", GM_PARAM_LOAD_FORCE), 1);
    EXPECT_EQ(GM_PARAM_load("CONFIG", 9), 1);   // any other flag with bit 0 set forces too
    // The file goes: the load fails and the table leaves the cache.
    std::filesystem::remove(os("DATA/CONFIG.dat"));
    EXPECT_EQ(GM_PARAM_load("CONFIG", GM_PARAM_LOAD_NOFORCE), 2);
    EXPECT_EQ(GM_PARAM_table_get_last_load_time("CONFIG", stamp), 6);
    EXPECT_STREQ(stamp, "");
    int rc = 0;
    EXPECT_EQ(get("CONFIG", "A", &rc), "<unset>");
    EXPECT_EQ(rc, 2);
}

// What callers keep of the cache is good while its generation stands: a table that is still not
// there leaves it, a table put in or let go moves it, and the table's arrival is still seen.
TEST_F(ParamCache, TheGenerationMovesOnlyWhenTheCacheDoes) {
    const std::uint64_t g0 = GM_PARAM_cache_generation();
    for (int flag : {GM_PARAM_LOAD_NOFORCE, GM_PARAM_LOAD_FORCE, GM_PARAM_LOAD_NOFORCE}) {
        EXPECT_EQ(GM_PARAM_load("OS", flag), 2);
        EXPECT_EQ(GM_PARAM_cache_generation(), g0) << flag;
    }
    int rc = 0;
    EXPECT_EQ(get("OS", "K", &rc), "<unset>");
    EXPECT_EQ(GM_PARAM_cache_generation(), g0);
    table("OS", "K v\n");
    EXPECT_EQ(GM_PARAM_load("OS", GM_PARAM_LOAD_NOFORCE), 1);
    const std::uint64_t g1 = GM_PARAM_cache_generation();
    EXPECT_NE(g1, g0);
    EXPECT_EQ(get("OS", "K"), "v");
    EXPECT_EQ(GM_PARAM_load("OS", GM_PARAM_LOAD_NOFORCE), 6);
    EXPECT_EQ(GM_PARAM_cache_generation(), g1);
    EXPECT_EQ(GM_PARAM_load("OS", GM_PARAM_LOAD_FORCE), 1);   // let go and put in again
    const std::uint64_t g2 = GM_PARAM_cache_generation();
    EXPECT_NE(g2, g1);
    std::filesystem::remove(os("DATA/OS.dat"));
    EXPECT_EQ(GM_PARAM_load("OS", GM_PARAM_LOAD_NOFORCE), 2);
    const std::uint64_t g3 = GM_PARAM_cache_generation();
    EXPECT_NE(g3, g2);
    EXPECT_EQ(get("OS", "K", &rc), "<unset>");
    EXPECT_EQ(rc, 2);
    EXPECT_EQ(GM_PARAM_load("OS", GM_PARAM_LOAD_FORCE), 2);
    EXPECT_EQ(GM_PARAM_cache_generation(), g3);
    table("OS", "K w\n", kTableT0 + 5000);
    EXPECT_EQ(get("OS", "K"), "w");
    EXPECT_NE(GM_PARAM_cache_generation(), g3);
}

// A table's own generation moves with what changes that table (put in, let go, set, delete,
// under any spelling of its name that the cache keeps as one) and with a clear or restore, never
// with a change of another table.
TEST_F(ParamCache, ATablesGenerationMovesWithItsOwnChangesOnly) {
    table("OS", "K v\n");
    table("AUX", "A b\n");
    EXPECT_EQ(get("OS", "K"), "v");
    EXPECT_EQ(get("AUX", "A"), "b");
    std::uint64_t os_gen = GM_PARAM_table_generation("OS");
    const auto moved = [&os_gen](bool expected, const char* what) {
        const std::uint64_t now = GM_PARAM_table_generation("OS");
        EXPECT_EQ(now != os_gen, expected) << what;
        os_gen = now;
    };
    GM_PARAM_set("AUX", "A", "c");
    GM_PARAM_delete("AUX", "A");
    EXPECT_EQ(GM_PARAM_load("AUX", GM_PARAM_LOAD_FORCE), 1);
    EXPECT_EQ(GM_PARAM_load("MISSING", GM_PARAM_LOAD_FORCE), 2);
    moved(false, "other tables changed");
    EXPECT_EQ(GM_PARAM_load("OS", GM_PARAM_LOAD_NOFORCE), 6);
    moved(false, "unchanged file");
    GM_PARAM_set("OS", "K", "w");
    moved(true, "set");
    GM_PARAM_delete("OS  ", "K");
    moved(true, "delete under the name with trailing blanks");
    EXPECT_EQ(GM_PARAM_load("OS", GM_PARAM_LOAD_FORCE), 1);
    moved(true, "reloaded");
    GM_PARAM_table_list_restore();
    moved(true, "restored");
    GM_PARAM_clear();
    moved(true, "cleared");
    // More tables changed than are kept one by one: every table counts as changed.
    for (int i = 0; i < 40; ++i) GM_PARAM_set(("T" + std::to_string(i)).c_str(), "K", "v");
    moved(true, "many tables changed");
    EXPECT_GE(GM_PARAM_cache_generation(), os_gen);
}

TEST_F(ParamCache, GetMissesLeaveTheBufferAndLongValuesAreCut) {
    table("T", "A 1\n");
    int rc = 0;
    EXPECT_EQ(get("T", "B", &rc), "<unset>");
    EXPECT_EQ(rc, 6);
    EXPECT_EQ(get("NOFILE", "B", &rc), "<unset>");
    EXPECT_EQ(rc, 2);
    EXPECT_EQ(GM_PARAM_delete("NOFILE", "B"), 2);
    EXPECT_EQ(GM_PARAM_delete("T", "B"), 6);
    EXPECT_EQ(GM_PARAM_set("T", "BIG", repeat('v', 3000).c_str()), 1);
    EXPECT_EQ(get("T", "BIG"), repeat('v', 2047));
    EXPECT_EQ(GM_PARAM_delete("T", "BIG"), 1);
    EXPECT_EQ(get("T", "BIG", &rc), "<unset>");

    const std::string name63 = repeat('N', 63);
    const std::string name64 = repeat('N', 64);
    table(name63, "K v\n");
    EXPECT_EQ(get(name63.c_str(), "K"), "v");
    EXPECT_EQ(GM_PARAM_load(name64.c_str(), GM_PARAM_LOAD_FORCE), 2);
    EXPECT_EQ(GM_PARAM_set(name64.c_str(), "K", "v"), 2);
    EXPECT_EQ(GM_PARAM_get(name64.c_str(), "K", nullptr), 2);

    GM_PARAM_table* record = nullptr;
    ASSERT_EQ(GM_PARAM_table_find(&record, "T"), 1);
    EXPECT_STREQ(record->name, "T");
    EXPECT_EQ(GM_PARAM_table_count(record), 1);
    ULVLIST_handle_typ handle{};
    EXPECT_EQ(GM_PARAM_load_table_from_cache(&handle, "T"), 1);
    EXPECT_EQ(entries(handle), (Pairs{{"A", "1"}}));
    EXPECT_EQ(GM_PARAM_load_table_from_cache(&handle, "NOFILE"), 2);
}

TEST_F(ParamCache, SaveRewritesTheTableAndANoforceLoadThenSeesNoChange) {
    testsupport::RefreshDouble java;
    table("JAVACONF", "QRN.AGENT.JAVA.PORT 8443\n");
    table("CONFIG", "# comment\n\nb 2\n[SECTION]\nLONGER_KEY_THAN_THIRTY_FIVE_CHARS_XX x\n", kTableT0);
    EXPECT_EQ(GM_PARAM_set("CONFIG", "C", "3"), 1);
    EXPECT_EQ(GM_PARAM_set("CONFIG", "B", repeat('w', 3000).c_str()), 1);
    EXPECT_EQ(GM_PARAM_save("CONFIG"), 1);
    EXPECT_EQ(dir_.read("DATA/CONFIG.dat"), "B" + repeat(' ', 34) + " " + repeat('w', 2048) +
                                                "\nLONGER_KEY_THAN_THIRTY_FIVE_CHARS_XX x\nC" + repeat(' ', 34) +
                                                " 3\n");
    EXPECT_EQ(GM_PARAM_load("CONFIG", GM_PARAM_LOAD_NOFORCE), 6);
    ASSERT_EQ(java.requests().size(), 1u);
    EXPECT_EQ(java.requests()[0].port_key, "QRN.AGENT.JAVA.PORT");
    EXPECT_EQ(java.requests()[0].port, "8443");
    EXPECT_EQ(java.requests()[0].request, "GET /admin/config/refreshAll");
    EXPECT_FALSE(java.requests()[0].has_body);
    EXPECT_EQ(data_files(), (std::vector<std::string>{"CONFIG.dat", "JAVACONF.dat"}));

    // A table that has no file: made in memory, then saved into a new file of one line.
    EXPECT_EQ(GM_PARAM_set("NEWT", "k", "v"), 1);
    char stamp[GM_PARAM_STAMP_SIZE] = "";
    EXPECT_EQ(GM_PARAM_table_get_last_load_time("NEWT", stamp), 1);
    EXPECT_EQ(std::strlen(stamp), 14u);
    EXPECT_EQ(GM_PARAM_save("NEWT"), 1);
    EXPECT_EQ(dir_.read("DATA/NEWT.dat"), "k" + repeat(' ', 34) + " v\n");
    // Saving a table the thread never loaded reads it first and writes it back in the layout.
    table("OTHER", "x   1\n");
    EXPECT_EQ(GM_PARAM_save("OTHER"), 1);
    EXPECT_EQ(dir_.read("DATA/OTHER.dat"), "X" + repeat(' ', 34) + " 1\n");
    EXPECT_EQ(GM_PARAM_save("NOFILE"), 2);
    EXPECT_EQ(java.requests().size(), 3u);
}

// The saved table has the old file's permission bits for its owner (those the umask takes from
// new files among them), none for group and others (a table is the agent account's alone), and
// replaces the old file under the spelling it has on disk.
TEST_F(ParamCache, SaveKeepsThePermissionBitsAndTheSpellingOnDisk) {
    const mode_t umask_was = ::umask(022);
    for (const char* file : {"CONFIG.dat", "config.DAT"}) {
        for (unsigned mode : {0640u, 0666u, 0604u, 0400u}) {
            SCOPED_TRACE(std::string(file) + " " + std::to_string(mode));
            GM_PARAM_clear();
            std::filesystem::remove(os("DATA/CONFIG.dat"));
            std::filesystem::remove(os("DATA/config.DAT"));
            dir_.write(std::string("DATA/") + file, "A 1\n");
            ASSERT_EQ(::chmod(os(std::string("DATA/") + file).c_str(), mode), 0);
            ASSERT_EQ(GM_PARAM_set("CONFIG", "A", "2"), 1);
            EXPECT_EQ(GM_PARAM_save("CONFIG"), 1);
            const std::vector<std::string> files = data_files();
            EXPECT_EQ(std::count(files.begin(), files.end(), file), 1);
            EXPECT_EQ(std::count_if(files.begin(), files.end(),
                                    [](const std::string& f) { return ::strcasecmp(f.c_str(), "config.dat") == 0; }),
                      1);
            struct stat st {};
            ASSERT_EQ(::stat(os(std::string("DATA/") + file).c_str(), &st), 0);
            EXPECT_EQ(st.st_mode & 07777, mode & 0700);
            EXPECT_EQ(dir_.read(std::string("DATA/") + file), "A" + repeat(' ', 34) + " 2\n");
            // The stamp kept is the saved file's: a load that is not forced finds nothing changed.
            EXPECT_EQ(GM_PARAM_load("CONFIG", GM_PARAM_LOAD_NOFORCE), 6);
        }
    }
    ::umask(umask_was);
}

// A save right after a forced load in one key-store hold (the load, change and save of the
// extractor's marks) replaces the table file with the bits and under the spelling that load
// found. That look serves that one save in that hold: bits changed after a save, or after a
// forced load outside any hold, are the next save's.
TEST_F(ParamCache, ASaveAfterAForcedLoadInAHoldTakesTheBitsAndSpellingOfTheLoadsLookOnce) {
    const mode_t umask_was = ::umask(022);
    const auto bits = [this](const std::string& file) {
        struct stat st {};
        EXPECT_EQ(::stat(os("DATA/" + file).c_str(), &st), 0);
        return st.st_mode & 07777;
    };
    const auto one_spelling = [this](const std::string& file) {
        const std::vector<std::string> files = data_files();
        return std::count(files.begin(), files.end(), file) == 1 &&
               std::count_if(files.begin(), files.end(), [](const std::string& f) {
                   return ::strcasecmp(f.c_str(), "config.dat") == 0;
               }) == 1;
    };
    for (const std::string file : {"CONFIG.dat", "config.DAT"}) {
        for (const mode_t mode : {0640u, 0604u}) {
            SCOPED_TRACE(file + " " + std::to_string(mode));
            GM_PARAM_clear();
            std::filesystem::remove(os("DATA/CONFIG.dat"));
            std::filesystem::remove(os("DATA/config.DAT"));
            dir_.write("DATA/" + file, "A 1\n");
            ASSERT_EQ(::chmod(os("DATA/" + file).c_str(), mode), 0);
            set_mtime(os("DATA/" + file), kTableT0);
            // A reading of the settled file, so that the forced loads below find it as read.
            ASSERT_EQ(get("CONFIG", "A"), "1");

            OS_FILE_reg_hold_begin();
            ASSERT_EQ(GM_PARAM_load("CONFIG", GM_PARAM_LOAD_FORCE), 1);
            ASSERT_EQ(GM_PARAM_set("CONFIG", "A", "2"), 1);
            ASSERT_EQ(GM_PARAM_save("CONFIG"), 1);
            EXPECT_EQ(bits(file), mode & 0700);
            EXPECT_TRUE(one_spelling(file));
            EXPECT_EQ(dir_.read("DATA/" + file), "A" + repeat(' ', 34) + " 2\n");
            // Changed after the save, in the same hold: the next save looks again.
            ASSERT_EQ(::chmod(os("DATA/" + file).c_str(), 0400), 0);
            ASSERT_EQ(GM_PARAM_set("CONFIG", "A", "3"), 1);
            ASSERT_EQ(GM_PARAM_save("CONFIG"), 1);
            EXPECT_EQ(bits(file), 0400u);
            OS_FILE_reg_hold_end();

            // A forced load outside any hold leaves the save to look for itself.
            ASSERT_EQ(GM_PARAM_load("CONFIG", GM_PARAM_LOAD_FORCE), 1);
            ASSERT_EQ(::chmod(os("DATA/" + file).c_str(), 0760), 0);
            ASSERT_EQ(GM_PARAM_set("CONFIG", "A", "4"), 1);
            ASSERT_EQ(GM_PARAM_save("CONFIG"), 1);
            EXPECT_EQ(bits(file), 0700u);
            EXPECT_TRUE(one_spelling(file));
            EXPECT_EQ(dir_.read("DATA/" + file), "A" + repeat(' ', 34) + " 4\n");
        }
    }
    ::umask(umask_was);
}

// A table found missing once in a key-store hold (one request's handling) is taken as missing
// for the rest of it, unless this thread makes its file there meanwhile; one another process
// makes is found by the first look of the next hold, and outside any hold every look is a look.
TEST_F(ParamCache, ATableFoundMissingInAHoldIsLookedForAgainAfterOwnChangesOrInTheNextHold) {
    int rc = 0;
    OS_FILE_reg_hold_begin();
    EXPECT_EQ(get("APPLMAP", "A", &rc), "<unset>");
    EXPECT_NE(rc, 1);
    table("APPLMAP", "A 1\n");   // as another process would make it
    EXPECT_EQ(get("APPLMAP", "A", &rc), "<unset>");
    EXPECT_NE(rc, 1);
    // Made by this thread through the file layer: seen at once.
    EXPECT_EQ(get("OWNMAP", "B"), "<unset>");
    const int fd = plat::open("DATA\\OWNMAP.dat", O_WRONLY | O_CREAT | O_TRUNC);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::write(fd, "B 2\n", 4), 4);
    ::close(fd);
    EXPECT_EQ(get("OWNMAP", "B"), "2");
    OS_FILE_reg_hold_end();
    EXPECT_EQ(get("APPLMAP", "A"), "1");

    OS_FILE_reg_hold_begin();
    EXPECT_EQ(get("LATEMAP", "C"), "<unset>");
    OS_FILE_reg_hold_end();
    table("LATEMAP", "C 3\n");
    EXPECT_EQ(get("LATEMAP", "C"), "3");
    EXPECT_EQ(get("NOMAP", "D"), "<unset>");
    table("NOMAP", "D 4\n");
    EXPECT_EQ(get("NOMAP", "D"), "4");
}

// A temporary file left beside the table by an earlier process of the same ids, under the very
// name or another spelling of it, does not reach the saved table: the save writes the table whole
// and leaves no file under the temporary's name.
TEST_F(ParamCache, ASaveOverALeftTemporaryFileWritesTheTableWhole) {
    char temporary[OS_FILE_PATH_SIZE + 64] = "x";
    ASSERT_EQ(OS_FILE_create_tmp_name("DATA\\CONFIG.dat", temporary, sizeof temporary), 1);
    std::string name = temporary;
    std::replace(name.begin(), name.end(), '\\', '/');
    const std::string other = "DATA/config.DAT" + name.substr(std::string("DATA/CONFIG.dat").size());
    for (const std::string& left : {name, other}) {
        SCOPED_TRACE(left);
        GM_PARAM_clear();
        table("CONFIG", "A 1\n");
        dir_.write(left, "LEFT " + repeat('x', 500) + "\nOVER 1\n");
        ASSERT_EQ(GM_PARAM_set("CONFIG", "B", "2"), 1);
        ASSERT_EQ(GM_PARAM_save("CONFIG"), 1);
        EXPECT_EQ(dir_.read("DATA/CONFIG.dat"), "A" + repeat(' ', 34) + " 1\nB" + repeat(' ', 34) + " 2\n");
        EXPECT_FALSE(std::filesystem::exists(os(name)));
        // A forced load reads the table as saved.
        ASSERT_EQ(GM_PARAM_load("CONFIG", GM_PARAM_LOAD_FORCE), 1);
        EXPECT_EQ(get("CONFIG", "OVER"), "<unset>");
        EXPECT_EQ(get("CONFIG", "B"), "2");
        std::filesystem::remove(os(other));
    }
}

int g_saves_checked = 0;
int g_java_asked = 0;
int failing_write(const char* temporary) {
    ++g_saves_checked;
    std::string os_form = temporary;
    std::replace(os_form.begin(), os_form.end(), '\\', '/');
    EXPECT_TRUE(std::filesystem::exists(os_form)) << os_form;   // written, not yet in place
    EXPECT_EQ(os_form.rfind("DATA/CONFIG.dat_", 0), 0u);
    return 2;
}
int java_runs(int) { return 1; }
int count_requests(const char*, const char*, char*, int, std::size_t, char*, std::size_t) {
    ++g_java_asked;
    return 1;
}

TEST_F(ParamCache, AFailedWriteLeavesTheOldFileAndNoTemporaryFile) {
    const std::string original = "# keep me\nA 1\n";
    table("CONFIG", original, kTableT0);
    table("JAVACONF", "QRN.AGENT.JAVA.PORT 1\n");
    GM_PARAM_hooks hooks{};
    hooks.save_check = failing_write;
    hooks.is_running = java_runs;
    hooks.http_request = count_requests;
    GM_PARAM_set_hooks(&hooks);
    GM_PARAM_set("CONFIG", "A", "2");
    EXPECT_EQ(GM_PARAM_save("CONFIG"), 2);
    EXPECT_EQ(g_saves_checked, 1);
    EXPECT_EQ(g_java_asked, 0);
    EXPECT_EQ(dir_.read("DATA/CONFIG.dat"), original);
    EXPECT_EQ(data_files(), (std::vector<std::string>{"CONFIG.dat", "JAVACONF.dat"}));
    EXPECT_EQ(get("CONFIG", "A"), "2");   // the cached entries are unchanged
    // The stamp was taken after the failed save, so the unchanged file is not read again.
    EXPECT_EQ(GM_PARAM_load("CONFIG", GM_PARAM_LOAD_NOFORCE), 6);
}

TEST_F(ParamCache, RefreshRequestOnlyAfterASuccessfulSaveWithJavaRunning) {
    testsupport::RefreshDouble java(0);
    table("CONFIG", "A 1\n");
    EXPECT_EQ(GM_PARAM_save("CONFIG"), 1);
    EXPECT_TRUE(java.requests().empty());   // Java not running
    java.set_running(1);
    EXPECT_EQ(GM_PARAM_save("CONFIG"), 1);   // no port key: the request fails, the save does not
    EXPECT_TRUE(java.requests().empty());
    table("JAVACONF", "QRN.AGENT.JAVA.PORT=9000\n");
    java.set_result(48);
    EXPECT_EQ(GM_PARAM_save("CONFIG"), 1);
    ASSERT_EQ(java.requests().size(), 1u);
    EXPECT_EQ(java.requests()[0].port, "9000");
    java.set_result(1);
    EXPECT_EQ(GM_PARAM_save("NOFILE"), 2);
    EXPECT_EQ(java.requests().size(), 1u);
}

TEST_F(ParamCache, RegistryBackedTableIsReadAndRewrittenInTheKeyStore) {
    ostest::set_agent_env("A1");
    const std::string key = ostest::kProduct + "\\A1\\REGT";
    ostest::set_reg(key, "K1", "v1");
    ostest::set_reg(key, "GONE", "x");
    EXPECT_EQ(get("REGT", "K1"), "v1");
    EXPECT_EQ(GM_PARAM_delete("REGT", "GONE"), 1);
    EXPECT_EQ(GM_PARAM_set("REGT", "K2", "two words"), 1);
    EXPECT_EQ(GM_PARAM_save("REGT"), 1);
    EXPECT_EQ(ostest::get_reg(key, "K1"), "v1");
    EXPECT_EQ(ostest::get_reg(key, "K2"), "two words");
    EXPECT_EQ(ostest::get_reg(key, "GONE"), "<no value>");
    EXPECT_TRUE(data_files().empty());   // no file and no temporary file
    EXPECT_EQ(GM_PARAM_load("REGT", GM_PARAM_LOAD_NOFORCE), 6);
    plat::reg_test_reset();
    ostest::set_agent_env(nullptr);
}

TEST_F(ParamCache, NewThreadsStartWithTheStoredCopy) {
    table("CONFIG", "A 1\n");
    EXPECT_EQ(get("CONFIG", "A"), "1");
    EXPECT_EQ(GM_PARAM_table_list_store(), 1);
    GM_PARAM_set("CONFIG", "A", "parent");   // after the store: not handed on
    EXPECT_EQ(GM_PARAM_table_list_store(), 1);   // the changed flag is clear: nothing copied
    std::filesystem::remove(os("DATA/CONFIG.dat"));
    std::string seen;
    std::thread child([&] {
        EXPECT_EQ(GM_PARAM_table_list_restore(), 1);
        seen = get("CONFIG", "A");   // from the copy: the file is gone
        GM_PARAM_set("CONFIG", "A", "child");
        OS_DIAG_set_debug_level(6);   // the cache the thread leaves behind is freed at its exit
    });
    child.join();
    EXPECT_EQ(seen, "1");
    EXPECT_EQ(get("CONFIG", "A"), "parent");
    // A thread that restores nothing it was not given finds an empty cache.
    std::thread bare([&] {
        int rc = 0;
        seen = get("OTHER", "A", &rc);
        EXPECT_EQ(rc, 2);
    });
    bare.join();
}

TEST_F(ParamCache, NewThreadsRestoreWhileTheParentStoresAgain) {
    table("CONFIG", "A 0\nB x\n");
    EXPECT_EQ(get("CONFIG", "A"), "0");
    ASSERT_EQ(GM_PARAM_table_list_store(), 1);
    std::atomic<bool> done{false};
    std::atomic<int> bad{0};
    std::atomic<int> restored{0};
    std::vector<std::thread> readers;
    for (int r = 0; r < 3; ++r) {
        readers.emplace_back([&] {
            while (!done.load()) {
                std::thread([&] {
                    int rc_a = 0, rc_b = 0;
                    if (GM_PARAM_table_list_restore() != 1) ++bad;
                    const std::string a = get("CONFIG", "A", &rc_a);
                    const std::string b = get("CONFIG", "B", &rc_b);
                    const bool number = !a.empty() && a.find_first_not_of("0123456789") == std::string::npos &&
                                        std::stoi(a) <= 40;
                    if (rc_a != 1 || rc_b != 1 || !number || b != "x") ++bad;
                    ++restored;
                }).join();
            }
        });
    }
    for (int i = 1; i <= 40; ++i) {
        table("CONFIG", "A " + std::to_string(i) + "\nB x\n");
        if (GM_PARAM_load("CONFIG", GM_PARAM_LOAD_FORCE) != 1 || GM_PARAM_table_list_store() != 1) ++bad;
    }
    while (restored.load() < 30) std::this_thread::yield();
    done.store(true);
    for (auto& t : readers) t.join();
    EXPECT_EQ(bad.load(), 0);
}

// Forced loads (and the first use of a table) take a pending audit log away and apply it; the
// other loads leave it where it is.
TEST_F(ParamCache, ForcedLoadsApplyThePendingAuditLogFirst) {
    const std::string change = "\"TABLE\",\"CONFIG\",\"x\",\"null\",\"A\",\"1\",\"2\"\n";
    table("CONFIG", "A 1\n");
    dir_.write("DATA/CONFAUDT", change);
    EXPECT_EQ(GM_PARAM_load("CONFIG", GM_PARAM_LOAD_NOFORCE), 1);
    EXPECT_EQ(GM_PARAM_load_option1("CONFIG", GM_PARAM_LOAD_FORCE, 0), 1);
    EXPECT_EQ(get("CONFIG", "A"), "1");
    EXPECT_TRUE(dir_.exists("DATA/CONFAUDT"));
    EXPECT_EQ(GM_PARAM_load("CONFIG", GM_PARAM_LOAD_FORCE), 1);
    EXPECT_EQ(get("CONFIG", "A"), "2");
    EXPECT_EQ(data_files(), (std::vector<std::string>{"CONFIG.dat"}));   // consumed
    dir_.write("DATA/CONFAUDT", "\"TABLE\",\"CONFIG\",\"x\",\"null\",\"A\",\"2\",\"3\"\n");
    EXPECT_EQ(GM_PARAM_load("CONFIG", GM_PARAM_LOAD_CHECK_AUDIT), 1);
    EXPECT_EQ(get("CONFIG", "A"), "3");
    dir_.write("DATA/CONFAUDT", "\"TABLE\",\"CONFIG\",\"x\",\"null\",\"A\",\"3\",\"4\"\n");
    GM_PARAM_clear();
    EXPECT_EQ(get("OTHER", "A"), "<unset>");   // a first use of any table applies it too
    EXPECT_EQ(get("CONFIG", "A"), "4");
    EXPECT_FALSE(dir_.exists("DATA/CONFAUDT"));
}

// A forced load of a cached table takes the nodes of its earlier reading: what it gives is what a
// first reading of the file gives, whether the file (replaced by another writer under the same
// stamp) has more, fewer or longer entries than before; a file gone drops the table.
TEST_F(ParamCache, AForcedLoadOfACachedTableGivesWhatAFirstReadingGives) {
    const std::string long_value = repeat('v', 3000);
    struct Case {
        const char* name;
        std::string before;
        std::string after;
    } cases[] = {
        {"new values", "A 1\nB 2\n", "A 10\nB 20\n"},
        {"fewer entries", "A 1\nB 2\nC 3\n", "c 3\n"},
        {"more entries", "A 1\n", "A 1\nb 2\nC 3\n"},
        {"longer and shorter values", "A 1\nB " + long_value + "\n", "A " + long_value + "\nB 2\n"},
        {"from an empty file", "", "Ab 1\n[S]\nB 2\n"},
        {"to an empty file", "A 1\nB 2\n", ""},
    };
    for (bool option1 : {false, true}) {
        for (const Case& c : cases) {
            const auto load = [&] {
                return option1 ? GM_PARAM_load_option1("T", GM_PARAM_LOAD_FORCE, 0)
                               : GM_PARAM_load("T", GM_PARAM_LOAD_FORCE);
            };
            const auto cached = [] {
                GM_PARAM_table* record = nullptr;
                return GM_PARAM_table_find(&record, "T") == 1 ? entries(record->entries) : Pairs{};
            };
            GM_PARAM_clear();
            table("T", c.after);
            ASSERT_EQ(load(), 1) << c.name;
            const Pairs fresh = cached();
            GM_PARAM_clear();
            table("T", c.before);
            ASSERT_EQ(load(), 1) << c.name;
            dir_.write("DATA/T.new", c.after);
            set_mtime(os("DATA/T.new"), kTableT0);
            std::filesystem::rename(os("DATA/T.new"), os("DATA/T.dat"));
            EXPECT_EQ(load(), 1) << c.name;
            EXPECT_EQ(cached(), fresh) << c.name << (option1 ? " (option 1)" : "");
        }
        std::filesystem::remove(os("DATA/T.dat"));
        EXPECT_EQ(GM_PARAM_load("T", GM_PARAM_LOAD_FORCE), 2);
        char stamp[GM_PARAM_STAMP_SIZE] = "";
        EXPECT_EQ(GM_PARAM_table_get_last_load_time("T", stamp), 6);
    }
}

// The entries a reading of DATA/<table>.dat gives.
Pairs reading(const std::string& os_path) {
    ULVLIST_handle_typ list{};
    EXPECT_EQ(GM_PARAM_load_file(&list, os_path.c_str()), 1) << os_path;
    Pairs out = entries(list);
    ULVLIST_clear(&list);
    return out;
}

Pairs cached_entries(const char* table) {
    GM_PARAM_table* record = nullptr;
    return GM_PARAM_table_find(&record, table) == 1 ? entries(record->entries) : Pairs{};
}

// A forced load of the table gives expected (nothing: the table is gone), as a reading of its file
// at path does.
void expect_forced_load(const char* table, const std::string& path, const Pairs& expected, const char* name) {
    EXPECT_EQ(GM_PARAM_load(table, GM_PARAM_LOAD_FORCE), expected.empty() ? 2 : 1) << name;
    EXPECT_EQ(cached_entries(table), expected) << name;
    if (!expected.empty()) {
        EXPECT_EQ(reading(path), expected) << name;
    }
}

// Tables read after the cache was cleared hold exactly their own entries, whether they have more,
// fewer, longer or shorter entries than the tables cleared before them.
TEST_F(ParamCache, TablesReadAfterAClearHoldExactlyTheirOwnEntries) {
    const std::string rounds[] = {
        "A 1\nB 22\nC 333\n",
        "A " + repeat('x', 200) + "\nB\nC 3\nD " + repeat('L', 3000) + "\nE 5\n",
        "ONLY one\n",
        "A a\nB " + repeat('y', 150) + "\nC c\nD d\nE e\nF f\nG g\n",
        "",
    };
    for (const std::string& round : rounds) {
        table("T", round);
        table("U", round + "EXTRA 1\n");
        ASSERT_EQ(GM_PARAM_load("T", GM_PARAM_LOAD_NOFORCE), 1);
        ASSERT_EQ(GM_PARAM_load("U", GM_PARAM_LOAD_NOFORCE), 1);
        EXPECT_EQ(cached_entries("T"), reading(os("DATA/T.dat"))) << round;
        Pairs with_extra = reading(os("DATA/T.dat"));
        with_extra.emplace_back("EXTRA", "1");
        EXPECT_EQ(cached_entries("U"), with_extra) << round;
        GM_PARAM_clear();
    }
#if defined(__SANITIZE_ADDRESS__)
    // What the cleared tables left to the thread is no leak.
    EXPECT_EQ(__lsan_do_recoverable_leak_check(), 0);
#endif
}


// A forced load after this thread saved the table gives what a reading of the file gives, each
// time: when nothing changed since the save, when another writer changed the file in place or
// replaced it, and when the cached entries changed without a save.
TEST_F(ParamCache, AForcedLoadAfterASaveGivesWhatTheFileHolds) {
    const std::string path = os("DATA/T.dat");
    // The saved file: "A 3" and "B 2" in the saved layout; the changes below keep its size.
    const std::string other = "A" + repeat(' ', 34) + " 9\nB" + repeat(' ', 34) + " 8\n";
    struct Case {
        const char* name;
        std::function<void()> after_save;
        Pairs expected;
    } cases[] = {
        {"nothing changed", [] {}, {{"A", "3"}, {"B", "2"}}},
        {"rewritten in place to the same size, a nanosecond later",
         [&] { rewrite_in_place(path, other, 1); },
         {{"A", "9"}, {"B", "8"}}},
        {"replaced by a rename keeping size and time",
         [&] { replace_keeping_time(path, other); },
         {{"A", "9"}, {"B", "8"}}},
        {"an entry set after the save", [] { GM_PARAM_set("T", "B", "7"); }, {{"A", "3"}, {"B", "2"}}},
        {"an entry deleted after the save", [] { GM_PARAM_delete("T", "A"); }, {{"A", "3"}, {"B", "2"}}},
        {"the cached list changed in place",
         [] {
             GM_PARAM_table* record = nullptr;
             ASSERT_EQ(GM_PARAM_table_find(&record, "T"), 1);
             GM_PARAM_list_set(&record->entries, "B", "77");
         },
         {{"A", "3"}, {"B", "2"}}},
        {"the file removed", [&] { std::filesystem::remove(path); }, {}},
    };
    for (const Case& c : cases) {
        GM_PARAM_clear();
        table("T", "a 1\nb   2\n");
        ASSERT_EQ(GM_PARAM_set("T", "A", "3"), 1);
        ASSERT_EQ(GM_PARAM_save("T"), 1);
        c.after_save();
        expect_forced_load("T", path, c.expected, c.name);
    }
    std::filesystem::remove(os("DATA/T.new"));
}

// A forced load after this thread read the table gives what a reading of the file gives, each
// time: when nothing changed since the reading, when another writer changed the file in place or
// replaced it, when the cached entries changed, when a registry copy appeared; and when the file
// had just been written before the reading and is rewritten in place within its clock tick.
TEST_F(ParamCache, AForcedLoadAfterAReadingGivesWhatTheFileHolds) {
    const std::string path = os("DATA/T.dat");
    const std::string first = "A 1\nB 2\n";
    const std::string other = "A 9\nB 8\n";   // the same size
    const auto rewrite_keeping_time = [&] { rewrite_in_place(path, other, 0); };
    struct Case {
        const char* name;
        bool written_just_now;   // the file written right before the reading (its time unsettled)
        std::function<void()> after_reading;
        Pairs expected;
    } cases[] = {
        {"nothing changed", false, [] {}, {{"A", "1"}, {"B", "2"}}},
        {"nothing changed, read just after it was written", true, [] {}, {{"A", "1"}, {"B", "2"}}},
        {"rewritten in place to the same size, a nanosecond later",
         false,
         [&] { rewrite_in_place(path, other, 1); },
         {{"A", "9"}, {"B", "8"}}},
        {"written just before the reading, rewritten in place under the same time", true, rewrite_keeping_time,
         {{"A", "9"}, {"B", "8"}}},
        {"replaced by a rename keeping size and time",
         false,
         [&] { replace_keeping_time(path, other); },
         {{"A", "9"}, {"B", "8"}}},
        {"an entry set after the reading", false, [] { GM_PARAM_set("T", "B", "7"); }, {{"A", "1"}, {"B", "2"}}},
        {"an entry deleted after the reading", false, [] { GM_PARAM_delete("T", "A"); }, {{"A", "1"}, {"B", "2"}}},
        {"the cached list changed in place",
         false,
         [] {
             GM_PARAM_table* record = nullptr;
             ASSERT_EQ(GM_PARAM_table_find(&record, "T"), 1);
             GM_PARAM_list_set(&record->entries, "B", "77");
         },
         {{"A", "1"}, {"B", "2"}}},
        {"read with keys as written in between",
         false,
         [&] {
             table("T", "a 5\nb 6\n");
             ASSERT_EQ(GM_PARAM_load_option1("T", GM_PARAM_LOAD_FORCE, 0), 1);
         },
         {{"A", "5"}, {"B", "6"}}},
        {"the file removed", false, [&] { std::filesystem::remove(path); }, {}},
    };
    for (const Case& c : cases) {
        GM_PARAM_clear();
        if (c.written_just_now) {
            // Stamped a little ahead, as a write the reading follows at once: a slow machine
            // cannot let it settle before the reading.
            dir_.write("DATA/T.dat", first);
            timespec now{};
            ::clock_gettime(CLOCK_REALTIME, &now);
            set_mtime_ns(path, now, 20000000);
        } else {
            table("T", first);
        }
        ASSERT_EQ(GM_PARAM_load("T", GM_PARAM_LOAD_NOFORCE), 1) << c.name;
        c.after_reading();
        expect_forced_load("T", path, c.expected, c.name);
    }
    std::filesystem::remove(os("DATA/T.new"));
}

// A registry-backed copy of a table that appears after this thread read the table's file is what
// a forced load reads.
TEST_F(ParamCache, AForcedLoadAfterAReadingSeesARegistryCopyThatAppeared) {
    ostest::set_agent_env("A1");
    table("REGT", "A 1\n");
    ASSERT_EQ(GM_PARAM_load("REGT", GM_PARAM_LOAD_NOFORCE), 1);
    ostest::set_reg(ostest::kProduct + "\\A1\\REGT", "K1", "v1");
    EXPECT_EQ(GM_PARAM_load("REGT", GM_PARAM_LOAD_FORCE), 1);
    EXPECT_EQ(cached_entries("REGT"), (Pairs{{"K1", "v1"}}));
    plat::reg_test_reset();
    ostest::set_agent_env(nullptr);
}

// Entries a reading does not give back as they are (cut, trimmed, taken for a comment, a section
// or two lines, a key in small letters): a forced load after the save gives the reading.
TEST_F(ParamCache, AForcedLoadAfterSavingEntriesThatDoNotReadBackReadsTheFile) {
    const std::string long_value = repeat('v', 3000);
    const std::pair<const char*, std::string> entries_set[] = {
        {"low", "1"},       {"K", "ends in a blank "}, {"K", " starts with one"}, {"K", "\tor a tab"},
        {"K", long_value},  {"#K", "1"},               {"[S]", "1"},              {"K", "two\nlines"},
        {"A B", "1"},       {"A=B", "1"},              {"K", ""},
    };
    for (const auto& [key, value] : entries_set) {
        GM_PARAM_clear();
        table("T", "A 1\n");
        ASSERT_EQ(GM_PARAM_set("T", key, value.c_str()), 1);
        ASSERT_EQ(GM_PARAM_save("T"), 1);
        ASSERT_EQ(GM_PARAM_load("T", GM_PARAM_LOAD_FORCE), 1);
        const Pairs fresh = reading(os("DATA/T.dat"));
        EXPECT_EQ(cached_entries("T"), fresh) << key;
        // A second save and load settle on what the file holds.
        ASSERT_EQ(GM_PARAM_save("T"), 1);
        ASSERT_EQ(GM_PARAM_load("T", GM_PARAM_LOAD_FORCE), 1);
        EXPECT_EQ(cached_entries("T"), fresh) << key;
    }
}

// A registry-backed copy of a table that appears after this thread saved the table's file is
// what a forced load reads.
TEST_F(ParamCache, AForcedLoadAfterASaveSeesARegistryCopyThatAppeared) {
    ostest::set_agent_env("A1");
    table("REGT", "A 1\n");
    ASSERT_EQ(GM_PARAM_set("REGT", "A", "2"), 1);
    ASSERT_EQ(GM_PARAM_save("REGT"), 1);
    ostest::set_reg(ostest::kProduct + "\\A1\\REGT", "K1", "v1");
    EXPECT_EQ(GM_PARAM_load("REGT", GM_PARAM_LOAD_FORCE), 1);
    EXPECT_EQ(cached_entries("REGT"), (Pairs{{"K1", "v1"}}));
    plat::reg_test_reset();
    ostest::set_agent_env(nullptr);
}

// A table is read from where the look at its stamp found it: from the key store once a copy
// appears there, from the disk file again once that copy is gone; plain and sectioned alike. A
// key the store refuses to open keeps the table from being read.
TEST_F(ParamCache, ATableIsReadFromWhereItsStampWasFound) {
    ostest::set_agent_env("A1");
    const std::string plain_key = ostest::kProduct + "\\A1\\REGT";
    const std::string sectioned_key = ostest::kProduct + "\\A1\\REGS";
    table("REGT", "A 1\n");
    table("REGS", "[S]\nA 1\n");
    const auto sectioned = [] {
        char value[GM_PARAM_GET_SIZE] = "<unset>";
        EXPECT_EQ(GM_PARAM_subtable_load("REGS", GM_PARAM_LOAD_FORCE), 1);
        (void)GM_PARAM_subtable_get("REGS", "S", "A", value);
        return std::string(value);
    };
    for (int round = 0; round < 2; ++round) {
        ASSERT_EQ(GM_PARAM_load("REGT", GM_PARAM_LOAD_FORCE), 1);
        EXPECT_EQ(cached_entries("REGT"), (Pairs{{"A", "1"}})) << round;
        EXPECT_EQ(sectioned(), "1") << round;
        ostest::set_reg(plain_key, "K1", "v1");
        ostest::set_reg(sectioned_key, "K1", "v1");
        ASSERT_EQ(GM_PARAM_load("REGT", GM_PARAM_LOAD_FORCE), 1);
        EXPECT_EQ(cached_entries("REGT"), (Pairs{{"K1", "v1"}})) << round;
        EXPECT_EQ(sectioned(), "<unset>") << round;   // the store's copy has no section
        ASSERT_EQ(plat::reg_delete_key(plat::Hive::LocalMachine, plain_key), 0u);
        ASSERT_EQ(plat::reg_delete_key(plat::Hive::LocalMachine, sectioned_key), 0u);
    }
    // A table whose key in the store is there but cannot be opened is not read from its disk file.
    table("DENT", "A 1\n");
    table("DENS", "[S]\nA 1\n");
    ostest::set_reg(ostest::kProduct + "\\A1\\DENT", "K1", "v1");
    ostest::set_reg(ostest::kProduct + "\\A1\\DENS", "K1", "v1");
    plat::reg_test_deny_access(plat::Hive::LocalMachine, ostest::kProduct + "\\A1\\DENT", true);
    plat::reg_test_deny_access(plat::Hive::LocalMachine, ostest::kProduct + "\\A1\\DENS", true);
    EXPECT_NE(GM_PARAM_load("DENT", GM_PARAM_LOAD_FORCE), 1);
    EXPECT_NE(GM_PARAM_subtable_load("DENS", GM_PARAM_LOAD_FORCE), 1);
    GM_PARAM_subtable_clear();
    plat::reg_test_reset();
    ostest::set_agent_env(nullptr);
}

// A table file read into a list is read from the key store while a copy of it is there, and
// from its disk file (line ends as a text stream gives them) while none is; a copy whose key
// cannot be opened keeps the file from being read at all.
TEST_F(ParamCache, AListLoadOfATableReadsTheKeyStoreCopyOrTheDiskFile) {
    ostest::set_agent_env("A1");
    const std::string key = ostest::kProduct + "\\A1\\LSTT";
    table("LSTT", "A 1\r\nB two words\r\n");
    const auto loaded = [] {
        ULVLIST_handle_typ list{};
        const int rc = GM_PARAM_load_file(&list, "DATA\\LSTT.dat");
        Pairs got = entries(list);
        ULVLIST_clear(&list);
        if (rc != 1) got.emplace_back("<rc>", std::to_string(rc));
        return got;
    };
    const Pairs on_disk{{"A", "1"}, {"B", "two words"}};
    EXPECT_EQ(loaded(), on_disk);
    ostest::set_reg(key, "K1", "v1");
    EXPECT_EQ(loaded(), (Pairs{{"K1", "v1"}}));
    plat::reg_test_deny_access(plat::Hive::LocalMachine, key, true);
    EXPECT_EQ(loaded(), (Pairs{{"<rc>", "2"}}));
    plat::reg_test_deny_access(plat::Hive::LocalMachine, key, false);
    ASSERT_EQ(plat::reg_delete_key(plat::Hive::LocalMachine, key), 0u);
    EXPECT_EQ(loaded(), on_disk);
    ASSERT_TRUE(std::filesystem::remove(dir_.path() + "/DATA/LSTT.dat"));
    EXPECT_EQ(loaded(), (Pairs{{"<rc>", "2"}}));
    plat::reg_test_reset();
    ostest::set_agent_env(nullptr);
}

// A save keeps the stamp of the file it wrote: the next load that is not forced keeps what was
// saved, and reads again what changes after the save: a rewritten file (plain and sectioned
// tables), a copy that appears in the key store (plain tables; a sectioned table read from disk
// is taken as found while its file keeps its identity).
TEST_F(ParamCache, ALoadAfterASaveSeesWhatChangedSinceTheSave) {
    ostest::set_agent_env("A1");
    const std::string plain_key = ostest::kProduct + "\\A1\\REGT";
    const auto sectioned_value = [] {
        char value[GM_PARAM_GET_SIZE] = "<unset>";
        (void)GM_PARAM_subtable_get("REGS", "S", "A", value);
        return std::string(value);
    };
    struct Change {
        const char* what;
        std::function<void()> make;
        Pairs plain;
        std::string sectioned;
    } changes[] = {
        {"rewritten", [this] {
             table("REGT", "A 3\n");
             table("REGS", "[S]\nA 3\n");
         }, {{"A", "3"}}, "3"},
        {"a copy in the key store", [&] { ostest::set_reg(plain_key, "K1", "v1"); }, {{"K1", "v1"}}, ""},
    };
    for (const Change& c : changes) {
        table("REGT", "A 1\n");
        table("REGS", "[S]\nA 1\n");
        ASSERT_EQ(GM_PARAM_load("REGT", GM_PARAM_LOAD_FORCE), 1);
        ASSERT_EQ(GM_PARAM_subtable_load("REGS", GM_PARAM_LOAD_FORCE), 1);
        ASSERT_EQ(GM_PARAM_set("REGT", "A", "2"), 1);
        ASSERT_EQ(GM_PARAM_subtable_set("REGS", "S", "A", "2"), 1);
        ASSERT_EQ(GM_PARAM_save("REGT"), 1);
        ASSERT_EQ(GM_PARAM_subtable_save("REGS"), 1);
        EXPECT_EQ(GM_PARAM_load("REGT", GM_PARAM_LOAD_NOFORCE), 6) << c.what;
        EXPECT_EQ(GM_PARAM_subtable_load("REGS", GM_PARAM_LOAD_NOFORCE), 6) << c.what;
        c.make();   // stamped otherwise than the save
        EXPECT_EQ(GM_PARAM_load("REGT", GM_PARAM_LOAD_NOFORCE), 1) << c.what;
        EXPECT_EQ(cached_entries("REGT"), c.plain) << c.what;
        if (!c.sectioned.empty()) {
            EXPECT_EQ(GM_PARAM_subtable_load("REGS", GM_PARAM_LOAD_NOFORCE), 1) << c.what;
            EXPECT_EQ(sectioned_value(), c.sectioned) << c.what;
        }
        (void)plat::reg_delete_key(plat::Hive::LocalMachine, plain_key);
    }
    GM_PARAM_subtable_clear();
    plat::reg_test_reset();
    ostest::set_agent_env(nullptr);
}

TEST_F(ParamCache, OptionOneLoadKeepsCaseAndStopsAtTheFirstSection) {
    table("MIX", "aB 1\n[S]\nC 2\n");
    EXPECT_EQ(GM_PARAM_load_option1("MIX", GM_PARAM_LOAD_FORCE, 1), 1);
    EXPECT_EQ(get("MIX", "aB"), "1");
    int rc = 0;
    get("MIX", "C", &rc);
    EXPECT_EQ(rc, 6);
}

// Command lines and what they give: list, debug level and the messages on standard error.
TEST_F(ParamCache, CommandLineOptions) {
    struct Case {
        std::string config;
        std::vector<std::string> args;
        Pairs list;
        int level;
        std::string message;
    } cases[] = {
        {"", {"-dbglvl", "3", "-A", "x"}, {{"DBGLVL", "3"}, {"A", "x"}}, 3, ""},
        {"DBGLVL 2\n",
         {"-DBGLVL", "9"},
         {{"DBGLVL", "9"}},
         2,
         "-DBGLVL Value '9' is not in a valid range of 0 to 6. Retrieve from config table.\n"},
        {"",
         {"-DBGLVL", "9"},
         {{"DBGLVL", "9"}},
         0,
         "-DBGLVL Value '9' is not in a valid range of 0 to 6. Retrieve from config table.\n"},
        {"DBGLVL 7\n", {}, {}, 0, "Config table value '7' is not in a valid range of 0 to 6. Using default 0.\n"},
        {"DBGLVL 4\n", {"-DBGLVL", "-1"}, {{"DBGLVL", "-1"}}, 4,
         "-DBGLVL Value '-1' is not in a valid range of 0 to 6. Retrieve from config table.\n"},
        {"DBGLVL 5\n", {"-A", "1", "word", "-B", "2"}, {{"A", "1"}}, 5, ""},
        {"", {"-A", "1", "-Z"}, {{"A", "1"}}, 0, ""},
        {"", {"-A", "1", "-A", "2", "-" + repeat('k', 70) + "  ", "v"}, {{"A", "1"}, {"A", "2"}, {repeat('K', 63), "v"}}, 0, ""},
        {"", {"-A", "1", "-INPUT_FILE", "DATA\\in.txt"}, {{"A", "1"}, {"C", "7"}}, 0, ""},
    };
    dir_.write("DATA/in.txt", "A 5\nC 7\n");
    for (const Case& c : cases) {
        table("CONFIG", c.config);
        GM_PARAM_clear();
        OS_DIAG_set_debug_level(6);
        std::vector<char*> argv{const_cast<char*>("prog")};
        for (const std::string& a : c.args) argv.push_back(const_cast<char*>(a.c_str()));
        ULVLIST_handle_typ list{};
        ::testing::internal::CaptureStderr();
        EXPECT_EQ(GM_PARAM_load_args(&list, static_cast<int>(argv.size()), argv.data()), 1);
        std::string err = ::testing::internal::GetCapturedStderr();
        EXPECT_EQ(entries(list), c.list) << c.args.size();
        EXPECT_EQ(OS_DIAG_get_debug_level(), c.level) << c.config;
        if (c.message.empty()) {
            EXPECT_EQ(err, "");
        } else {
            EXPECT_NE(err.find(c.message), std::string::npos) << err;
        }
        ULVLIST_clear(&list);
    }
    // An input file that cannot be read fails the whole list.
    std::vector<const char*> bad{"prog", "-A", "1", "-INPUT_FILE", "DATA\\missing.txt"};
    ULVLIST_handle_typ list{};
    EXPECT_EQ(GM_PARAM_load_args(&list, 5, const_cast<char**>(bad.data())), 2);
    EXPECT_EQ(list.count, 0);
}

TEST_F(ParamCache, EnvironmentWithAndWithoutPrefix) {
    ::setenv("XY_level", "4", 1);
    ::setenv("XYZ_OTHER", "no", 1);
    table("CONFIG", "QRNENV_PREFIX XY_\n");
    ULVLIST_handle_typ list{};
    EXPECT_EQ(GM_PARAM_load_env(&list), 1);
    EXPECT_EQ(entries(list), (Pairs{{"LEVEL", "4"}}));
    ULVLIST_clear(&list);
    // Through the command line: INPUT_ENV Y merges it without overwriting options.
    std::vector<const char*> argv{"prog", "-LEVEL", "1", "-INPUT_ENV", "Y", "-B", "2"};
    EXPECT_EQ(GM_PARAM_load_args(&list, 7, const_cast<char**>(argv.data())), 1);
    EXPECT_EQ(entries(list), (Pairs{{"LEVEL", "1"}, {"B", "2"}}));
    ULVLIST_clear(&list);

    table("CONFIG", "INPUT_ENV Y\n", kTableT0 + 5000);
    GM_PARAM_clear();
    std::vector<const char*> plain{"prog"};
    EXPECT_EQ(GM_PARAM_load_args(&list, 1, const_cast<char**>(plain.data())), 1);
    char value[GM_PARAM_GET_SIZE] = "";
    EXPECT_EQ(GM_PARAM_list_get(&list, "XY_LEVEL", value, sizeof value), 1);   // no prefix: every variable
    EXPECT_STREQ(value, "4");
    EXPECT_EQ(GM_PARAM_list_get(&list, "PATH", value, sizeof value), 1);
    ULVLIST_clear(&list);
}

// The other parts read their CONFIG settings through the cache, with nothing to install first.
TEST_F(ParamCache, OtherPartsReadTheirSettingsThroughTheCache) {
    table("CONFIG", "AGENT_DIR /opt/x/\nFIX_NUMBER 9.7.1\nIGNORE_EOL Y\nDBG_RESET_INTERVAL 77\n");
    ostest::set_agent_env(nullptr);
    OS_PROC_set_prod_dir("");
    EXPECT_STREQ(OS_PROC_get_prod_dir(), "/opt/x/");   // no registry entry: the CONFIG table
    char value[64] = "";
    EXPECT_EQ(GM_PARAM_get_sized("CONFIG", "AGENT_DIR", value, 4), 1);
    EXPECT_STREQ(value, "/op");
    EXPECT_EQ(GM_PARAM_get_agent_version(value, sizeof value), 1);
    EXPECT_STREQ(value, "7.1");
    EXPECT_EQ(OS_IPC_create_upgrade_mutex_name("qrnag", value, sizeof value), 1);
    EXPECT_STREQ(value, "Global\\qrnag__7.1_upgrade");
    GM_STR_wildcard_forget_config();
    int start = 0;
    int end = 0;
    EXPECT_EQ(GM_STR_wildcard_search("first\nxxabcxx", "*abc*", &start, &end), 2);   // IGNORE_EOL Y
    GM_STR_wildcard_forget_config();

    dir_.write("DATA/SecurityPolicy/site/client.dat", "LOGLEVEL ERROR\n");
    dir_.write("DATA/SecurityPolicy/site/server.dat", "");
    EXPECT_EQ(OS_DIAG_set_ssl_debug(3), 1);
    EXPECT_NE(dir_.read("DATA/SecurityPolicy/site/server.dat").find("ERROR,API,TRACE,WARNING,INFO,DATA"),
              std::string::npos);

    OS_DIAG_open("", "TST");
    OS_DIAG_trace("a critical line");
    OS_DIAG_close();
    std::string all;
    for (const auto& e : std::filesystem::directory_iterator(dir_.path() + "/PROCLOG")) {
        all += dir_.read("PROCLOG/" + e.path().filename().string());
    }
    EXPECT_NE(all.find("Debug level will reset in 77 seconds"), std::string::npos) << all;
}

// No value of a private key or of the PASSWRDS table reaches a trace file, also when every
// line of the levels is written and the buffers are dumped.
TEST_F(ParamCache, SecretsNeverReachTheTraces) {
    table("CONFIG", "PASSWORD s3cret-a\nKEY_PASSPHRASE s3cret-b\nPLAIN visible-1\n");
    table("PASSWRDS", "USER1 s3cret-c\n" + repeat('U', 64) + " s3cret-d\n");
    table("ACCOUNTS", "[ACC1]\nPASSWORD s3cret-e\nUSER visible-2\n");
    for (int buffered : {0, 1}) {
        GM_PARAM_clear();
        GM_PARAM_subtable_clear();
        OS_DIAG_open("", "TST");
        if (buffered) {
            OS_DIAG_set_debug_level(0);
            OS_DIAG_set_buffered_level(6);
        } else {
            OS_DIAG_set_debug_level(6);
        }
        EXPECT_EQ(get("CONFIG", "PASSWORD"), "s3cret-a");
        EXPECT_EQ(get("CONFIG", "PLAIN"), "visible-1");
        EXPECT_EQ(get("PASSWRDS", "USER1"), "s3cret-c");
        GM_PARAM_set("CONFIG", "PASSWORD", "s3cret-f");
        GM_PARAM_set("PASSWRDS", "USER2", "s3cret-g");
        ULVLIST_handle_typ handle{};
        GM_PARAM_load_table_from_cache(&handle, "CONFIG");
        GM_PARAM_list_print(&handle);
        GM_PARAM_load_table_from_cache(&handle, "PASSWRDS");
        GM_PARAM_list_print(&handle);
        char value[GM_PARAM_GET_SIZE] = "";
        EXPECT_EQ(GM_PARAM_subtable_get("ACCOUNTS", "ACC1", "PASSWORD", value), 1);
        EXPECT_STREQ(value, "s3cret-e");
        EXPECT_EQ(GM_PARAM_subtable_get("ACCOUNTS", "ACC1", "USER", value), 1);
        ULVLIST_handle_typ subtables{};
        GM_PARAM_subtable_load_file(&subtables, "DATA\\ACCOUNTS.dat");
        GM_PARAM_subtable_list_print(&subtables);
        GM_PARAM_subtable_list_clear(&subtables);
        ULVLIST_handle_typ values{};
        GM_PARAM_load_valuelist(&values, "PASSWORD s3cret-h|A b", "|");
        GM_PARAM_save_valuelist(&values, value, ",");
        ULVLIST_clear(&values);
        GM_param_parse_str(&values, "INSTREAM_SCRIPT s3cret-i");
        GM_param_parse_str(&values, repeat('K', 64).c_str());
        ULVLIST_clear(&values);
        OS_DIAG_trace("the end");   // a critical line: dumps the buffers in buffered mode
        OS_DIAG_close();
    }
    std::string all;
    for (const auto& e : std::filesystem::directory_iterator(dir_.path() + "/PROCLOG")) {
        all += dir_.read("PROCLOG/" + e.path().filename().string());
    }
    EXPECT_NE(all.find("visible-1"), std::string::npos);   // the traces were written
    EXPECT_NE(all.find("visible-2"), std::string::npos);
    EXPECT_NE(all.find("Private Data"), std::string::npos);
    EXPECT_EQ(all.find("s3cret"), std::string::npos) << all.substr(all.find("s3cret") - 200, 400);
}

}  // namespace
