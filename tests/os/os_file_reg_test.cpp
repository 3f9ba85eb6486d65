#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>

#include <cstring>
#include <string>
#include <vector>

#include "runtime/core/os_diag.h"
#include "runtime/os/os_file.h"
#include "runtime/os/os_ipc.h"
#include "runtime/platform/plat_error.h"
#include "runtime/platform/plat_fs.h"
#include "runtime/platform/plat_keystore.h"
#include "runtime/platform/plat_state.h"
#include "tests/doubles/proc_double.h"
#include "tests/os/os_test_util.h"
#include "tests/support/agent_dir.h"
#include "tests/support/child_process.h"
#include "tests/support/fake_clock.h"

namespace {

using ostest::kProduct;
using Lines = std::vector<std::string>;

const std::string kRegA1 = kProduct + "\\A1";
const std::string kConfig = kRegA1 + "\\CONFIG";

class OsFileRegTest : public ::testing::Test {
protected:
    void SetUp() override {
        ostest::set_agent_env("A1");
        ostest::set_reg(kConfig, "AGENT_DIR", "/opt/agent");
    }
    void TearDown() override {
        plat::reg_test_reset();
        OS_DIAG_set_debug_level(0);
    }

    static std::vector<std::pair<std::string, std::string>> values(const std::string& key_path) {
        std::vector<std::pair<std::string, std::string>> out;
        plat::RegKey* k = nullptr;
        if (plat::reg_open(plat::Hive::LocalMachine, key_path, plat::kKeyRead, &k) != 0) return out;
        for (std::uint32_t i = 0;; ++i) {
            char name[300];
            char data[5000] = {};
            std::uint32_t nroom = sizeof name, droom = sizeof data - 1;
            if (plat::reg_enum_value(k, i, name, &nroom, nullptr, data, &droom) != 0) break;
            out.emplace_back(name, std::string(data));
        }
        plat::reg_close(k);
        return out;
    }
    static bool key_exists(const std::string& key_path) {
        plat::RegKey* k = nullptr;
        if (plat::reg_open(plat::Hive::LocalMachine, key_path, plat::kKeyRead, &k) != 0) return false;
        plat::reg_close(k);
        return true;
    }
    // Reads a whole table through the stream calls.
    static Lines read_all(const char* path, int size = 4096) {
        Lines out;
        fd_reg* r = nullptr;
        if (OS_FILE_fopen(path, &r, OS_FILE_READ) != 1) return {"<open failed>"};
        std::vector<char> buf(static_cast<std::size_t>(size));
        while (OS_FILE_fgets(buf.data(), size, r) == 1) out.emplace_back(buf.data());
        OS_FILE_fclose(r);
        return out;
    }

    testsupport::AgentDir dir_;
    testsupport::ScopedFakeClock clock_;
};

TEST_F(OsFileRegTest, PathToKeyMapping) {
    struct Case {
        const char* path;
        int rc;
        const char* key_name;
    } cases[] = {
        {"DATA\\CONFIG.dat", 1, "CONFIG"},
        {".\\DATA\\CONFIG.dat", 1, "DATA\\CONFIG"},
        {"C:\\agent\\DATA\\CONFIG.dat", 1, "agent\\DATA\\CONFIG"},
        {"DATA\\SecurityPolicy\\AG\\x.dat", 1, "SecurityPolicy\\AG\\x"},
        {"DATA\\CONFIG", 1, "CONFIG"},
        {"data\\CONFIG.dat", 2, ""},      // the "DATA\" test respects case
        {"DATA/CONFIG.dat", 2, ""},
        {"TEMP\\CONFIG.dat", 2, ""},
        {"DATA\\.dat", 2, ""},            // an empty key name is not a table
        {"DATA\\..\\x.dat", 2, ""},
        {"DATA\\\\CONFIG.dat", 2, ""},    // nor is one with an empty component
        {"DATA\\a\\\\b.dat", 2, ""},
        {"DATA\\a\\.dat", 2, ""},
    };
    for (const Case& c : cases) {
        char key_path[OS_FILE_KEY_PATH_SIZE] = "x";
        char key_name[OS_FILE_SUBKEY_SIZE] = "x";
        EXPECT_EQ(OS_FILE_reg_filename2key(c.path, key_path, key_name), c.rc) << c.path;
        EXPECT_STREQ(key_name, c.key_name) << c.path;
        if (c.rc == 1) {
            EXPECT_EQ(std::string(key_path), kRegA1 + "\\" + c.key_name);
        }
    }
    std::string long_path = "DATA\\" + std::string(251, 'x');   // 256 characters
    char key_path[OS_FILE_KEY_PATH_SIZE];
    char key_name[OS_FILE_SUBKEY_SIZE];
    EXPECT_EQ(OS_FILE_reg_filename2key(long_path.c_str(), key_path, key_name), 2);
    std::string long_ok = "DATA\\CONFIG." + std::string(243, 'x');   // 255 characters
    EXPECT_EQ(OS_FILE_reg_filename2key(long_ok.c_str(), key_path, key_name), 1);
    EXPECT_STREQ(key_name, "CONFIG");
    // No instance at all: every path is a disk file.
    ostest::set_agent_env(nullptr);
    EXPECT_EQ(OS_FILE_reg_filename2key("DATA\\CONFIG.dat", key_path, key_name), 2);
}

// The same paths asked again, one after the other, map to their own keys under the instance in
// force at each look-up.
TEST_F(OsFileRegTest, RepeatedPathsFollowTheirPathAndTheInstance) {
    struct Step {
        const char* instance;
        const char* path;
        const char* key_name;
        const char* key_path;   // below the product key
    } steps[] = {
        {"A1", "DATA\\CONFIG.dat", "CONFIG", "\\A1\\CONFIG"},
        {"A1", "DATA\\CONFIG.dat", "CONFIG", "\\A1\\CONFIG"},
        {"A1", "DATA\\SAP.dat", "SAP", "\\A1\\SAP"},
        {"A1", "DATA\\CONFIG.dat", "CONFIG", "\\A1\\CONFIG"},
        {"B2", "DATA\\CONFIG.dat", "CONFIG", "\\B2\\CONFIG"},
        {"Default", "DATA\\CONFIG.dat", "CONFIG", "\\CONFIG"},
        {"A1", "x\\DATA\\CONFIG.dat", "DATA\\CONFIG", "\\A1\\DATA\\CONFIG"},
        {"A1", "DATA\\CONFIG.dat", "CONFIG", "\\A1\\CONFIG"},
    };
    for (const Step& st : steps) {
        SCOPED_TRACE(std::string(st.instance) + " " + st.path);
        ostest::set_agent_env(st.instance);
        char key_path[OS_FILE_KEY_PATH_SIZE] = "x";
        char key_name[OS_FILE_SUBKEY_SIZE] = "x";
        ASSERT_EQ(OS_FILE_reg_filename2key(st.path, key_path, key_name), 1);
        EXPECT_EQ(std::string(key_path), kProduct + st.key_path);
        EXPECT_STREQ(key_name, st.key_name);
    }
    ostest::set_agent_env(nullptr);   // no instance at all: no table
    char key_path[OS_FILE_KEY_PATH_SIZE];
    char key_name[OS_FILE_SUBKEY_SIZE];
    EXPECT_EQ(OS_FILE_reg_filename2key("DATA\\CONFIG.dat", key_path, key_name), 2);
}

TEST_F(OsFileRegTest, DefaultInstanceInAnyCaseHasNoInstanceLevel) {
    for (const char* inst : {"default", "DEFAULT", "Default"}) {
        ostest::set_agent_env(inst);
        char key_path[OS_FILE_KEY_PATH_SIZE];
        char key_name[OS_FILE_SUBKEY_SIZE];
        ASSERT_EQ(OS_FILE_reg_filename2key("DATA\\CONFIG.dat", key_path, key_name), 1) << inst;
        EXPECT_EQ(std::string(key_path), kProduct + "\\CONFIG") << inst;
        ASSERT_EQ(OS_FILE_build_registry_path(key_path, ""), 1);
        EXPECT_EQ(std::string(key_path), kProduct + "\\");
    }
    ostest::set_agent_env("A1");
    char key_path[OS_FILE_KEY_PATH_SIZE];
    ASSERT_EQ(OS_FILE_build_registry_path(key_path, "SSL"), 1);
    EXPECT_EQ(std::string(key_path), kRegA1 + "\\SSL");
}

TEST_F(OsFileRegTest, EmptyKeyNameNeverEmptiesTheInstanceKey) {
    ostest::set_agent_env("Default");
    ostest::set_reg(kProduct, "DEFAULT_AGENT", "Default");
    fd_reg* r = nullptr;
    ASSERT_EQ(OS_FILE_open(&r, "DATA\\.dat", OS_FILE_TRUNCATE), 1);
    EXPECT_EQ(r->registry_backed, 0);
    OS_FILE_close(r);
    ASSERT_EQ(OS_FILE_fopen("DATA\\..\\x.dat", &r, OS_FILE_WRITE), 1);
    EXPECT_EQ(r->registry_backed, 0);
    OS_FILE_fclose(r);
    EXPECT_EQ(ostest::get_reg(kProduct, "DEFAULT_AGENT"), "Default");
    EXPECT_TRUE(dir_.exists("DATA/.dat"));
    EXPECT_TRUE(dir_.exists("x.dat"));
}

TEST_F(OsFileRegTest, WrittenLinesReadBackAsNameEqualsData) {
    dir_.write("DATA/CONFIG.dat", "DISK_ONLY y\n");   // the key wins over the disk file
    fd_reg* w = nullptr;
    ASSERT_EQ(OS_FILE_fopen("DATA\\CONFIG.dat", &w, OS_FILE_WRITE), 1);
    EXPECT_EQ(w->registry_backed, 1);
    EXPECT_EQ(w->no_lock, 0);
    EXPECT_STREQ(w->subkey_name, "CONFIG");
    EXPECT_EQ(std::string(w->key_path), kConfig);
    EXPECT_EQ(OS_FILE_fputs(w, "%-35s %s\n", "KEY", "value with blanks"), 1);
    EXPECT_EQ(OS_FILE_fputs(w, "%s", "B=VALUE"), 1);
    EXPECT_EQ(OS_FILE_fputs(w, "%s", "C"), 1);
    EXPECT_EQ(OS_FILE_fputs(w, "%s", " lead\tdata"), 1);
    EXPECT_EQ(OS_FILE_write(w, "D=from write, not this", 12), 1);   // the length bounds the text
    EXPECT_EQ(OS_FILE_fclose(w), 1);
    EXPECT_EQ(values(kConfig), (std::vector<std::pair<std::string, std::string>>{
                                   {"KEY", "value with blanks"}, {"B", "VALUE"}, {"C", ""}, {"", "lead\tdata"},
                                   {"D", "from write"}}));
    EXPECT_EQ(read_all("DATA\\CONFIG.dat"),
              (Lines{"KEY=value with blanks", "B=VALUE", "C=", "=lead\tdata", "D=from write"}));
    EXPECT_EQ(dir_.read("DATA/CONFIG.dat"), "DISK_ONLY y\n");

    // The descriptor calls serve the same lines.
    fd_reg* r = nullptr;
    ASSERT_EQ(OS_FILE_open(&r, "DATA\\CONFIG.dat", OS_FILE_READ), 1);
    char line[2048];
    ASSERT_EQ(OS_FILE_gets(line, sizeof line, r), 1);
    EXPECT_STREQ(line, "KEY=value with blanks");
    EXPECT_EQ(OS_FILE_close(r), 1);
}

TEST_F(OsFileRegTest, OnlyModeSixEmptiesTheTable) {
    ostest::set_reg(kConfig, "OLD", "1");
    for (int mode : {0, 14, 17, 3, 4, 7}) {
        fd_reg* r = nullptr;
        ASSERT_EQ(OS_FILE_open(&r, "DATA\\CONFIG.dat", mode), 1) << mode;
        EXPECT_EQ(r->registry_backed, 1);
        EXPECT_EQ(r->no_lock, mode == 3 ? 1 : 0);
        OS_FILE_close(r);
        EXPECT_EQ(ostest::get_reg(kConfig, "OLD"), "1") << mode;
    }
    fd_reg* r = nullptr;
    ASSERT_EQ(OS_FILE_open(&r, "DATA\\CONFIG.dat", OS_FILE_WRITE), 1);
    OS_FILE_close(r);
    EXPECT_TRUE(values(kConfig).empty());
    EXPECT_TRUE(key_exists(kConfig));
    EXPECT_EQ(clock_->slept_ms(), 0);
}

TEST_F(OsFileRegTest, KeyLockSerialisesOpensButModeThreeDoesNotWait) {
    fd_reg* writer = nullptr;
    ASSERT_EQ(OS_FILE_fopen("DATA\\CONFIG.dat", &writer, OS_FILE_APPEND), 1);
    fd_reg* reader = nullptr;
    ASSERT_EQ(OS_FILE_open(&reader, "DATA\\CONFIG.dat", OS_FILE_READ_NOLOCK), 1);
    EXPECT_EQ(clock_->slept_ms(), 0);
    EXPECT_EQ(OS_FILE_close(reader), 1);
    // Another locking open waits 15 retries, k x 100 ms after attempt k: 12 s, then fails.
    reader = reinterpret_cast<fd_reg*>(0x1);
    EXPECT_EQ(OS_FILE_open(&reader, "DATA\\CONFIG.dat", OS_FILE_READ), 2);
    EXPECT_EQ(reader, nullptr);
    EXPECT_EQ(clock_->slept_ms(), 12000);
    EXPECT_EQ(OS_FILE_fclose(writer), 1);   // releases the key lock
    ASSERT_EQ(OS_FILE_open(&reader, "DATA\\CONFIG.dat", OS_FILE_READ), 1);
    EXPECT_EQ(clock_->slept_ms(), 12000);
    OS_FILE_close(reader);
}

TEST_F(OsFileRegTest, KeyLockHeldByAnotherProcessFailsTheOpen) {
    char name[1100];
    ASSERT_EQ(OS_IPC_create_global_mutex_name("lock_config", kConfig.c_str(), name, sizeof name), 1);
    testsupport::ProcDouble holder({std::string("mutex:") + name, "ready", "wait"});
    ASSERT_TRUE(holder.wait_for("ready"));
    fd_reg* r = nullptr;
    EXPECT_EQ(OS_FILE_open(&r, "DATA\\CONFIG.dat", OS_FILE_READ), 2);
    EXPECT_EQ(r, nullptr);
    EXPECT_EQ(clock_->slept_ms(), 12000);
    EXPECT_EQ(OS_FILE_fopen("DATA\\CONFIG.dat", &r, OS_FILE_WRITE), 2);
    EXPECT_EQ(OS_FILE_delete("DATA\\CONFIG.dat"), 2);
    EXPECT_TRUE(key_exists(kConfig));
    EXPECT_EQ(ostest::get_reg(kConfig, "AGENT_DIR"), "/opt/agent");   // mode 6 emptied nothing
    holder.kill();
    ASSERT_EQ(OS_FILE_open(&r, "DATA\\CONFIG.dat", OS_FILE_READ), 1);
    OS_FILE_close(r);
}

TEST_F(OsFileRegTest, LongLinesAreCutAtTheirLimits) {
    fd_reg* w = nullptr;
    ASSERT_EQ(OS_FILE_fopen("DATA\\CONFIG.dat", &w, OS_FILE_WRITE), 1);
    EXPECT_EQ(OS_FILE_fputs(w, "K %s", std::string(2998, 'x').c_str()), 1);
    // 3000 characters: 2112 are kept, so the data after 64 + 2000 characters is 48 long.
    const std::string name64(64, 'N');
    EXPECT_EQ(OS_FILE_fputs(w, "%s%s%s", name64.c_str(), std::string(2000, ' ').c_str(),
                            std::string(936, 'y').c_str()),
              1);
    // A name longer than 64 characters is cut; its rest begins the data.
    const std::string other64(64, 'M');
    EXPECT_EQ(OS_FILE_fputs(w, "%s%s=v", other64.c_str(), "tail"), 1);
    OS_FILE_fclose(w);
    auto v = values(kConfig);
    ASSERT_EQ(v.size(), 3u);
    EXPECT_EQ(v[0].first, "K");
    EXPECT_EQ(v[0].second, std::string(2048, 'x'));
    EXPECT_EQ(v[1].first, name64);
    EXPECT_EQ(v[1].second, std::string(48, 'y'));
    EXPECT_EQ(v[2].first, other64);
    EXPECT_EQ(v[2].second, "tail=v");
}

TEST_F(OsFileRegTest, DataOfTheMaximumLengthReadsBackAndLaterKeysAreKept) {
    fd_reg* w = nullptr;
    ASSERT_EQ(OS_FILE_fopen("DATA\\CONFIG.dat", &w, OS_FILE_WRITE), 1);
    OS_FILE_fputs(w, "FULL %s", std::string(2048, 'f').c_str());
    OS_FILE_fputs(w, "AFTER 1");
    OS_FILE_fclose(w);
    EXPECT_EQ(read_all("DATA\\CONFIG.dat"), (Lines{"FULL=" + std::string(2048, 'f'), "AFTER=1"}));
    // A longer value (never written by this layer) ends the reading there.
    ostest::set_reg(kConfig, "HUGE", std::string(2049, 'h'));
    ostest::set_reg(kConfig, "LATER", "2");
    EXPECT_EQ(read_all("DATA\\CONFIG.dat"), (Lines{"FULL=" + std::string(2048, 'f'), "AFTER=1"}));
}

TEST_F(OsFileRegTest, LineTooBigForTheBufferIsSkipped) {
    fd_reg* w = nullptr;
    ASSERT_EQ(OS_FILE_fopen("DATA\\CONFIG.dat", &w, OS_FILE_WRITE), 1);
    OS_FILE_fputs(w, "A 12345");
    OS_FILE_fputs(w, "B 1");
    OS_FILE_fclose(w);
    fd_reg* r = nullptr;
    ASSERT_EQ(OS_FILE_fopen("DATA\\CONFIG.dat", &r, OS_FILE_READ), 1);
    char line[8];   // "A=12345" needs 1 + 6 + 2 = 9 by the reader's rule
    EXPECT_EQ(OS_FILE_fgets(line, sizeof line, r), 2);
    EXPECT_EQ(OS_FILE_fgets(line, sizeof line, r), 1);
    EXPECT_STREQ(line, "B=1");
    EXPECT_EQ(OS_FILE_fgets(line, sizeof line, r), 2);
    OS_FILE_fclose(r);
}

TEST_F(OsFileRegTest, BlockCallsRefuseTables) {
    fd_reg* r = nullptr;
    ASSERT_EQ(OS_FILE_fopen("DATA\\CONFIG.dat", &r, OS_FILE_READ), 1);
    char buf[16];
    std::size_t n = 0;
    EXPECT_EQ(OS_FILE_fread(buf, sizeof buf, &n, r), 2);
    EXPECT_EQ(OS_FILE_fwrite("x", 1, r), 2);
    OS_FILE_fprintf(r, "ignored %d", 1);
    OS_FILE_fclose(r);
    EXPECT_EQ(values(kConfig).size(), 1u);
}

TEST_F(OsFileRegTest, AccessDeniedFailsWithoutTryingTheDisk) {
    dir_.write("DATA/CONFIG.dat", "ON_DISK 1\n");
    plat::reg_test_deny_access(plat::Hive::LocalMachine, kConfig, true);
    fd_reg* r = nullptr;
    EXPECT_EQ(OS_FILE_open(&r, "DATA\\CONFIG.dat", OS_FILE_READ_NOLOCK), 2);
    EXPECT_EQ(r, nullptr);
    EXPECT_EQ(OS_FILE_fopen("DATA\\CONFIG.dat", &r, OS_FILE_READ), 2);
    EXPECT_EQ(OS_FILE_delete("DATA\\CONFIG.dat"), 2);
    EXPECT_TRUE(dir_.exists("DATA/CONFIG.dat"));
    // Stat falls back to the disk when the registry cannot answer.
    std::uint32_t size = 0;
    int spare = 1;
    char cdate[OS_FILE_CDATE_SIZE], mdate[OS_FILE_MDATE_SIZE];
    EXPECT_EQ(OS_FILE_stat("DATA\\CONFIG.dat", &size, &spare, cdate, mdate), 1);
    EXPECT_EQ(size, 10u);
}

TEST_F(OsFileRegTest, StatReportsTheKeyStampInUtc) {
    std::uint32_t size = 99;
    int spare = 1;
    char cdate[OS_FILE_CDATE_SIZE], mdate[OS_FILE_MDATE_SIZE];
    ASSERT_EQ(OS_FILE_stat("DATA\\CONFIG.dat", &size, &spare, cdate, mdate), 1);
    EXPECT_EQ(size, 0u);
    EXPECT_EQ(spare, 0);
    EXPECT_STREQ(cdate, "20231114221320");   // the fake clock's 1700000000 in UTC
    EXPECT_STREQ(mdate, cdate);
    std::int64_t size64 = 5;
    ASSERT_EQ(OS_FILE_stat64("DATA\\CONFIG.dat", &size64, &spare, cdate, mdate), 1);
    EXPECT_EQ(size64, 0);
    EXPECT_EQ(OS_FILE_reg_stat("DATA\\NOTAKEY.dat", &size, &spare, cdate, mdate), 2);
    EXPECT_EQ(OS_FILE_stat("DATA\\NOTAKEY.dat", &size, &spare, cdate, mdate), 2);   // nor a file
    // The same stamp with an identity asked for: a table in the registry has none, even with a
    // file of its name on disk.
    dir_.write("DATA/CONFIG.dat", "ON_DISK 1\n");
    plat::FileIdentity id{1, 2, 3, 4};
    ASSERT_EQ(OS_FILE_stat_identity("DATA\\CONFIG.dat", &size, &spare, cdate, mdate, &id), 1);
    EXPECT_EQ(size, 0u);
    EXPECT_STREQ(mdate, "20231114221320");
    EXPECT_EQ(id, plat::FileIdentity{});
}

TEST_F(OsFileRegTest, DeleteTables) {
    ASSERT_EQ(OS_FILE_delete("DATA\\CONFIG.dat"), 1);
    EXPECT_FALSE(key_exists(kConfig));
    EXPECT_EQ(OS_FILE_delete("DATA\\CONFIG.dat"), 2);   // now a disk file, and there is none
    // A key with subkeys stays, and its lock is released again.
    ostest::set_reg(kRegA1 + "\\SecurityPolicy\\AG", "X", "1");
    EXPECT_EQ(OS_FILE_delete("DATA\\SecurityPolicy.dat"), 2);
    EXPECT_TRUE(key_exists(kRegA1 + "\\SecurityPolicy"));
    fd_reg* r = nullptr;
    ASSERT_EQ(OS_FILE_open(&r, "DATA\\SecurityPolicy.dat", OS_FILE_READ), 1);
    EXPECT_EQ(r->registry_backed, 1);
    OS_FILE_close(r);
    EXPECT_EQ(clock_->slept_ms(), 0);
}

TEST_F(OsFileRegTest, RenameReplacesTheTargetTable) {
    ostest::set_reg(kRegA1 + "\\NEWCFG", "FRESH", "1");
    ostest::set_reg(kConfig, "STALE", "1");
    fd_reg src;
    std::memset(&src, 0, sizeof src);
    ASSERT_EQ(OS_FILE_is_reg_file(&src, "DATA\\NEWCFG.dat", OS_FILE_READ_NOLOCK), 1);
    ASSERT_EQ(src.registry_backed, 1);
    EXPECT_EQ(os_file_rename_reg(&src, "DATA\\NEWCFG.dat", "DATA\\CONFIG.dat"), 1);
    OS_FILE_reg_fclose(&src);
    EXPECT_FALSE(key_exists(kRegA1 + "\\NEWCFG"));
    EXPECT_EQ((values(kConfig)), (std::vector<std::pair<std::string, std::string>>{{"FRESH", "1"}}));
    // Onto itself: nothing happens, nothing is lost.
    EXPECT_EQ(os_file_rename_reg(&src, "DATA\\CONFIG.dat", "DATA\\config.dat"), 1);
    EXPECT_EQ(ostest::get_reg(kConfig, "FRESH"), "1");
}

TEST_F(OsFileRegTest, RenameFailures) {
    ostest::set_reg(kRegA1 + "\\NEWCFG", "FRESH", "1");
    fd_reg src;
    std::memset(&src, 0, sizeof src);
    ASSERT_EQ(OS_FILE_is_reg_file(&src, "DATA\\NEWCFG.dat", OS_FILE_READ_NOLOCK), 1);
    plat::reg_test_fail_rename(true, plat::kErrGenFailure);
    EXPECT_EQ(os_file_rename_reg(&src, "DATA\\NEWCFG.dat", "DATA\\CONFIG.dat"), OS_FILE_RC_REG_RENAME);
    plat::reg_test_fail_rename(true, plat::kErrAccessDenied);
    EXPECT_EQ(os_file_rename_reg(&src, "DATA\\NEWCFG.dat", "DATA\\OTHER.dat"), 2);
    plat::reg_test_fail_rename(false);
    EXPECT_EQ(os_file_rename_reg(&src, "DATA\\NEWCFG.dat", "TEMP\\x.dat"), 2);   // target is no table
    OS_FILE_reg_fclose(&src);
    EXPECT_TRUE(key_exists(kRegA1 + "\\NEWCFG"));
    // The target's lock was released every time.
    for (const std::string& key : {kConfig, kRegA1 + "\\OTHER"}) {
        plat::KObj* lock = nullptr;
        EXPECT_EQ(OS_FILE_lock_reg_key(&lock, key.c_str(), 0), 1) << key;
        OS_FILE_unlock_reg_key(lock, key.c_str());
    }
}

TEST_F(OsFileRegTest, KeyLockCalls) {
    plat::KObj* lock = nullptr;
    ASSERT_EQ(OS_FILE_lock_reg_key(&lock, kConfig.c_str(), 0), 1);
    plat::KObj* second = nullptr;
    EXPECT_EQ(OS_FILE_lock_reg_key(&second, kConfig.c_str(), 2), 2);
    EXPECT_EQ(clock_->slept_ms(), 300);   // 100 + 200
    EXPECT_EQ(OS_FILE_unlock_reg_key(lock, kConfig.c_str()), 1);
    EXPECT_EQ(OS_FILE_unlock_reg_key(nullptr, kConfig.c_str()), 2);
    ASSERT_EQ(OS_FILE_lock_reg_key(&second, kConfig.c_str(), 0), 1);
    OS_FILE_unlock_reg_key(second, kConfig.c_str());
}

TEST_F(OsFileRegTest, TracedLinesOfPrivateTablesAndNamesShowPrivateData) {
    ostest::set_reg(kRegA1 + "\\PASSWRDS", "sapuser", "s3cretA");
    ostest::set_reg(kConfig, "PASSWORD", "s3cretB");
    dir_.write("DATA/PASSWRDS.dat", "other s3cretC\n");
    // Indented names are names to the table readers, so they are private here too.
    dir_.write("DATA/plain.dat", "PASSWORD_KEY s3cretD\nVISIBLE shown\n  SAPR3-PASSWD s3cretF\n\tPASSWORD s3cretG\n");
    OS_DIAG_open("PROCLOG\\reg.log", "t");
    OS_DIAG_set_debug_level(5);
    EXPECT_EQ(read_all("DATA\\PASSWRDS.dat"), (Lines{"sapuser=s3cretA"}));
    EXPECT_EQ(read_all("DATA\\CONFIG.dat"), (Lines{"AGENT_DIR=/opt/agent", "PASSWORD=s3cretB"}));
    ostest::set_agent_env("B2");   // no tables: the disk files
    EXPECT_EQ(read_all("DATA\\PASSWRDS.dat"), (Lines{"other s3cretC"}));
    EXPECT_EQ(read_all("DATA\\plain.dat"),
              (Lines{"PASSWORD_KEY s3cretD", "VISIBLE shown", "  SAPR3-PASSWD s3cretF", "\tPASSWORD s3cretG"}));
    fd_reg* w = nullptr;
    ASSERT_EQ(OS_FILE_open(&w, "DATA\\plain.dat", OS_FILE_APPEND), 1);
    OS_FILE_write(w, "KEY_PASSPHRASE s3cretE\n", 23);
    OS_FILE_close(w);
    OS_DIAG_set_debug_level(0);
    OS_DIAG_close();
    const std::string log = dir_.read("PROCLOG/reg.log");
    EXPECT_EQ(log.find("s3cret"), std::string::npos) << log;
    EXPECT_NE(log.find("Line='Private Data'"), std::string::npos);
    EXPECT_NE(log.find("Line='VISIBLE shown'"), std::string::npos);
    EXPECT_NE(log.find("OS_FILE_write: (23) 'Private Data'"), std::string::npos);
}

using testsupport::settle_key_store;

// The instance a table path maps to follows the agent-name variable and, without it, the
// product key's DEFAULT_AGENT, however often it was asked before and however old the key is.
TEST_F(OsFileRegTest, InstanceFollowsItsSourceAcrossRepeatedLookups) {
    struct Step {
        const char* what;
        const char* env;            // the agent-name variable, nullptr: not set
        const char* default_agent;  // DEFAULT_AGENT written before the lookup, nullptr: none
        bool settle;                // the store's times moved back after the write
        const char* instance;       // nullptr: no instance, the path is no table
    } steps[] = {
        {"no product key", nullptr, nullptr, true, nullptr},
        {"no product key, asked again", nullptr, nullptr, true, nullptr},
        {"the key made", nullptr, "I1", false, "I1"},
        {"the key settled", nullptr, nullptr, true, "I1"},
        {"asked again", nullptr, nullptr, false, "I1"},
        {"changed at the same time stamp", nullptr, "I2", true, "I2"},
        {"changed and asked at once", nullptr, "I3", false, "I3"},
        {"the variable wins", "E1", nullptr, false, "E1"},
        {"the variable changed", "E2", nullptr, false, "E2"},
        {"the variable gone", nullptr, nullptr, true, "I3"},
    };
    ostest::set_agent_env(nullptr);
    const std::string agent_key = kProduct;
    // The fixture made the product key: start without it.
    ASSERT_EQ(plat::reg_delete_key(plat::Hive::LocalMachine, kConfig), 0u);
    ASSERT_EQ(plat::reg_delete_key(plat::Hive::LocalMachine, kRegA1), 0u);
    ASSERT_EQ(plat::reg_delete_key(plat::Hive::LocalMachine, kProduct), 0u);
    for (const Step& s : steps) {
        ostest::set_agent_env(s.env);
        if (s.default_agent != nullptr) ostest::set_reg(agent_key, "DEFAULT_AGENT", s.default_agent);
        if (s.settle) settle_key_store();
        char key_path[OS_FILE_KEY_PATH_SIZE];
        char key_name[OS_FILE_SUBKEY_SIZE];
        for (int again = 0; again < 2; ++again) {
            if (s.instance == nullptr) {
                EXPECT_EQ(OS_FILE_reg_filename2key("DATA\\CONFIG.dat", key_path, key_name), 2) << s.what;
                continue;
            }
            ASSERT_EQ(OS_FILE_reg_filename2key("DATA\\CONFIG.dat", key_path, key_name), 1) << s.what;
            EXPECT_EQ(std::string(key_path), kProduct + "\\" + s.instance + "\\CONFIG") << s.what;
            ASSERT_EQ(OS_FILE_build_registry_path(key_path, "SSL"), 1) << s.what;
            EXPECT_EQ(std::string(key_path), kProduct + "\\" + s.instance + "\\SSL") << s.what;
        }
    }
}

// A product key another process makes is seen by this process's next lookup, however long the
// missing key was asked for before and whether the store's times then look old or new.
TEST_F(OsFileRegTest, AProductKeyMadeByAnotherProcessIsSeenByTheNextLookup) {
    ostest::set_agent_env(nullptr);
    for (bool settle_after : {false, true}) {
        SCOPED_TRACE(settle_after ? "times moved back after the write" : "fresh times");
        (void)plat::reg_delete_key(plat::Hive::LocalMachine, kConfig);
        (void)plat::reg_delete_key(plat::Hive::LocalMachine, kRegA1);
        (void)plat::reg_delete_key(plat::Hive::LocalMachine, kProduct);
        settle_key_store();
        char key_path[OS_FILE_KEY_PATH_SIZE];
        char key_name[OS_FILE_SUBKEY_SIZE];
        for (int again = 0; again < 3; ++again) {
            EXPECT_EQ(OS_FILE_reg_filename2key("DATA\\CONFIG.dat", key_path, key_name), 2);
        }
        testsupport::Child maker([](testsupport::Child&) {
            ostest::set_reg(kProduct, "DEFAULT_AGENT", "P9");
            return 0;
        });
        ASSERT_EQ(maker.wait(), 0);
        if (settle_after) settle_key_store();
        ASSERT_EQ(OS_FILE_reg_filename2key("DATA\\CONFIG.dat", key_path, key_name), 1);
        EXPECT_EQ(std::string(key_path), kProduct + "\\P9\\CONFIG");
    }
}

}  // namespace

namespace {

// A table key asked for while missing, however often and however old the store looks, is found by
// the next look-up once it is made, by this process or another, and whether the store's times
// then look old or new; a key found is missing again once removed.
TEST_F(OsFileRegTest, ATableKeyMadeAfterItWasFoundMissingIsSeenByTheNextLookup) {
    const std::string table = kRegA1 + "\\NEWT";
    for (bool in_child : {false, true}) {
        for (bool settle_after : {false, true}) {
            SCOPED_TRACE(std::string(in_child ? "made by another process" : "made here") +
                         (settle_after ? ", times moved back after the write" : ", fresh times"));
            (void)plat::reg_delete_key(plat::Hive::LocalMachine, table);
            settle_key_store();
            std::uint32_t size = 0;
            int spare = 0;
            char cdate[OS_FILE_CDATE_SIZE], mdate[OS_FILE_MDATE_SIZE];
            for (int again = 0; again < 3; ++again) {
                EXPECT_EQ(OS_FILE_reg_stat("DATA\\NEWT.dat", &size, &spare, cdate, mdate), 2);
                fd_reg* r = nullptr;
                EXPECT_NE(OS_FILE_open(&r, "DATA\\NEWT.dat", OS_FILE_READ_NOLOCK), 1);   // nor a file
            }
            if (in_child) {
                testsupport::Child maker([&table](testsupport::Child&) {
                    ostest::set_reg(table, "KEY", "made");
                    return 0;
                });
                ASSERT_EQ(maker.wait(), 0);
            } else {
                ostest::set_reg(table, "KEY", "made");
            }
            if (settle_after) settle_key_store();
            EXPECT_EQ(OS_FILE_reg_stat("DATA\\NEWT.dat", &size, &spare, cdate, mdate), 1);
            EXPECT_EQ(read_all("DATA\\NEWT.dat"), Lines{"KEY=made"});
            // Found once, it is still looked for: removed, it is missing again.
            ASSERT_EQ(plat::reg_delete_key(plat::Hive::LocalMachine, table), 0u);
            EXPECT_EQ(OS_FILE_reg_stat("DATA\\NEWT.dat", &size, &spare, cdate, mdate), 2);
        }
    }
}

// Tables of an instance whose key the store does not hold share the one missing folder: any of
// them, looked up after others were found missing, is still found when another process or this
// one makes it, and the others stay missing.
TEST_F(OsFileRegTest, TablesBelowAMissingInstanceKeyAreFoundOnceMade) {
    ostest::set_agent_env("A2");
    const std::string instance = kProduct + "\\A2";
    for (bool in_child : {false, true}) {
        for (bool settle_after : {false, true}) {
            SCOPED_TRACE(std::string(in_child ? "made by another process" : "made here") +
                         (settle_after ? ", times moved back after the write" : ", fresh times"));
            (void)plat::reg_delete_key(plat::Hive::LocalMachine, instance + "\\LATE");
            (void)plat::reg_delete_key(plat::Hive::LocalMachine, instance);
            settle_key_store();
            std::uint32_t size = 0;
            int spare = 0;
            char cdate[OS_FILE_CDATE_SIZE], mdate[OS_FILE_MDATE_SIZE];
            for (const char* path : {"DATA\\T1.dat", "DATA\\T2.dat", "DATA\\LATE.dat", "DATA\\T1.dat"}) {
                EXPECT_EQ(OS_FILE_reg_stat(path, &size, &spare, cdate, mdate), 2) << path;
            }
            if (in_child) {
                testsupport::Child maker([&instance](testsupport::Child&) {
                    ostest::set_reg(instance + "\\LATE", "KEY", "made");
                    return 0;
                });
                ASSERT_EQ(maker.wait(), 0);
            } else {
                ostest::set_reg(instance + "\\LATE", "KEY", "made");
            }
            if (settle_after) settle_key_store();
            EXPECT_EQ(OS_FILE_reg_stat("DATA\\LATE.dat", &size, &spare, cdate, mdate), 1);
            EXPECT_EQ(read_all("DATA\\LATE.dat"), Lines{"KEY=made"});
            EXPECT_EQ(OS_FILE_reg_stat("DATA\\T2.dat", &size, &spare, cdate, mdate), 2);
            ASSERT_EQ(plat::reg_delete_key(plat::Hive::LocalMachine, instance + "\\LATE"), 0u);
            EXPECT_EQ(OS_FILE_reg_stat("DATA\\LATE.dat", &size, &spare, cdate, mdate), 2);
        }
    }
}

}  // namespace

namespace {

// A key-store hold looks for a missing table key once: a key another process makes meanwhile is
// seen by the first look after the hold (nested holds end with the outermost), and a table key
// this thread makes through the file layer inside the hold is seen there at once.
TEST_F(OsFileRegTest, AHoldLooksForAMissingTableKeyOnceAndSeesItsOwnChangesAtOnce) {
    const std::string late = kRegA1 + "\\LATEKEY";
    const std::string source = kRegA1 + "\\SRCKEY";
    const std::string moved = kRegA1 + "\\MOVEDKEY";
    (void)plat::reg_delete_key(plat::Hive::LocalMachine, late);
    (void)plat::reg_delete_key(plat::Hive::LocalMachine, moved);
    ostest::set_reg(source, "KEY", "moved");
    settle_key_store();
    std::uint32_t size = 0;
    int spare = 0;
    char cdate[OS_FILE_CDATE_SIZE], mdate[OS_FILE_MDATE_SIZE];
    const auto stat_of = [&](const char* path) { return OS_FILE_reg_stat(path, &size, &spare, cdate, mdate); };

    OS_FILE_reg_hold_begin();
    OS_FILE_reg_hold_begin();
    EXPECT_EQ(stat_of("DATA\\LATEKEY.dat"), 2);
    EXPECT_EQ(stat_of("DATA\\MOVEDKEY.dat"), 2);
    testsupport::Child maker([&late](testsupport::Child&) {
        ostest::set_reg(late, "KEY", "made");
        return 0;
    });
    ASSERT_EQ(maker.wait(), 0);
    EXPECT_EQ(stat_of("DATA\\LATEKEY.dat"), 2);   // one view for the hold
    OS_FILE_reg_hold_end();
    EXPECT_EQ(stat_of("DATA\\LATEKEY.dat"), 2);   // still inside the outer hold

    // This thread moves a key through the file layer onto a name found missing in the hold: the
    // target is seen at once.
    fd_reg src;
    std::memset(&src, 0, sizeof src);
    ASSERT_EQ(OS_FILE_is_reg_file(&src, "DATA\\SRCKEY.dat", OS_FILE_READ_NOLOCK), 1);
    ASSERT_EQ(src.registry_backed, 1);
    EXPECT_EQ(os_file_rename_reg(&src, "DATA\\SRCKEY.dat", "DATA\\MOVEDKEY.dat"), 1);
    OS_FILE_reg_fclose(&src);
    EXPECT_EQ(stat_of("DATA\\MOVEDKEY.dat"), 1);
    EXPECT_EQ(read_all("DATA\\MOVEDKEY.dat"), Lines{"KEY=moved"});
    EXPECT_EQ(stat_of("DATA\\SRCKEY.dat"), 2);
    OS_FILE_reg_hold_end();

    // After the hold, the key the other process made is seen by the next look.
    EXPECT_EQ(stat_of("DATA\\LATEKEY.dat"), 1);
    EXPECT_EQ(read_all("DATA\\LATEKEY.dat"), Lines{"KEY=made"});
    OS_FILE_reg_hold_end();   // an end without a hold changes nothing
    ASSERT_EQ(plat::reg_delete_key(plat::Hive::LocalMachine, late), 0u);
    EXPECT_EQ(stat_of("DATA\\LATEKEY.dat"), 2);
    (void)plat::reg_delete_key(plat::Hive::LocalMachine, moved);
}

}  // namespace
