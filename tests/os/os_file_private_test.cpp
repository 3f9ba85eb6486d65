// Files that may hold a job's variables or other private values are kept to the agent's account:
// which paths the rule takes, and every way the file layer and the list writers create or rewrite
// a file, for a new file, a private file left open to others, and a file of no private value.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <string>

#include "runtime/core/gm_param.h"
#include "runtime/os/os_file.h"
#include "runtime/os/os_file_internal.h"
#include "runtime/platform/plat_fs.h"
#include "tests/os/os_test_util.h"
#include "tests/support/agent_dir.h"
#include "tests/support/fake_clock.h"

namespace {

TEST(OsFilePrivate, TheRuleTakesTheJobFoldersTheTableFoldersAndThePasswordTable) {
    const struct {
        const char* path;
        bool owner_only;
    } cases[] = {
        {"STATUS\\0000A_0001.dsect", true},
        {"backup/0000A_0001.dsect", true},
        {"/opt/agent\\PROCID\\0000A_1.dat", true},
        {"/opt/agent\\TEMP\\CP_DATA_0000A_0001", true},
        {"TEMP\\0000A_0001.dsect.track", true},
        {"cm\\SAP\\TEMP\\BI_GROUP_0000A_01.sts", true},
        {"SYSOUT\\J1_0000A_1.DAT", true},
        {"DATA\\PASSWRDS.dat", true},
        {"EXPORT\\PASSWRDS.bak", true},
        {"DATA\\CONFIG.dat", true},
        {"data/sapacc.dat", true},
        {".\\DATA\\SSL\\CERT\\AG.plc", true},
        {"DATA\\CFG_BACKUP\\SAP.bak", true},
        {"cm\\SAP\\data\\xt_cfg.dat", true},
        {"cm\\SAP\\exe\\..\\data\\QRNSAP_container_conf.xml", true},
        {"cm\\SAP\\exe\\Kestrio.so", false},
        {"cm\\data\\x.dat", false},
        {"..\\DATA\\CONFIG.dat", false},
        {"DATA\\..\\EXE\\tool.sh", false},
        {"DATA", false},
        {"DAILYLOG\\daily_qrnag_20231114.log", false},
        {"PROCLOG\\trace.log", false},
        {"TEMPLATES\\x.txt", false},
        {"STATUS", false},
        {"", false},
        // Either separator may stand last or next to last, and a name that only holds "data"
        // is no table folder.
        {"DATA/SSL\\CERT/AG.plc", true},
        {"cm/SAP\\data/xt_cfg.dat", true},
        {"/opt/agent/STATUS\\0000A_0001.dsect", true},
        {"DATA\\", false},
        {"DAILYLOG\\metadata.log", false},
        {"mydata\\x.dat", false},
        {"cm\\SAP\\database\\x.dat", false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(OS_FILE_is_private_file(c.path), c.owner_only) << c.path;
        EXPECT_EQ(OS_FILE_create_mode(c.path), c.owner_only ? 0600 : 0666) << c.path;
    }
    EXPECT_FALSE(OS_FILE_is_private_file(nullptr));
}

class OsFilePrivateWriters : public ::testing::Test {
protected:
    void SetUp() override {
        ostest::set_agent_env(nullptr);
        old_mask_ = ::umask(022);
    }
    void TearDown() override { ::umask(old_mask_); }
    static unsigned mode_of(const std::string& rel) {
        struct stat st {};
        return ::stat(rel.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
    }

    testsupport::AgentDir dir_;
    testsupport::ScopedFakeClock clock_;
    mode_t old_mask_ = 022;
};

// Each writer makes a private file 0600, narrows one left 0644 to 0600 when it rewrites it, and
// makes a file of no private value as before (0666 less the umask).
TEST_F(OsFilePrivateWriters, EveryWriterKeepsPrivateFilesToTheOwner) {
    dir_.write("source.txt", "copied\n");
    const struct {
        const char* name;
        std::function<bool(const char* path)> write;
    } writers[] = {
        {"open truncate", [](const char* p) {
             fd_reg* r = nullptr;
             return OS_FILE_open(&r, p, OS_FILE_TRUNCATE) == 1 && OS_FILE_close(r) == 1;
         }},
        {"open append", [](const char* p) {
             fd_reg* r = nullptr;
             return OS_FILE_open(&r, p, OS_FILE_APPEND) == 1 && OS_FILE_close(r) == 1;
         }},
        {"open update", [](const char* p) {
             fd_reg* r = nullptr;
             return OS_FILE_open(&r, p, OS_FILE_UPDATE_NOLOCK) == 1 && OS_FILE_close(r) == 1;
         }},
        {"open recreate", [](const char* p) {
             fd_reg* r = nullptr;
             return OS_FILE_open(&r, p, OS_FILE_RECREATE) == 1 && OS_FILE_close(r) == 1;
         }},
        {"stream write", [](const char* p) {
             fd_reg* r = nullptr;
             return OS_FILE_fopen(p, &r, OS_FILE_WRITE) == 1 && OS_FILE_fputs(r, "k v\n") == 1 && OS_FILE_fclose(r) == 1;
         }},
        {"stream append", [](const char* p) {
             fd_reg* r = nullptr;
             return OS_FILE_fopen(p, &r, OS_FILE_APPEND) == 1 && OS_FILE_fputs(r, "k v\n") == 1 && OS_FILE_fclose(r) == 1;
         }},
        {"line append", [](const char* p) { return os_file_append_line(p, "k v\n", 4) == 1; }},
        {"copy", [](const char* p) { return OS_FILE_copy("source.txt", p, OS_FILE_WRITE) == 1; }},
        {"create empty", [](const char* p) { return OS_FILE_create_empty(p) == 1; }},
        {"rename", [this](const char* p) {
             dir_.write("moved.txt", "moved\n");
             return ::chmod("moved.txt", 0644) == 0 && OS_FILE_rename("moved.txt", p) == 1;
         }},
        {"list save", [](const char* p) {
             ULVLIST_handle_typ list{};
             ULVLIST_init(&list);
             GM_PARAM_list_append(&list, "%%PASSWORD", "pw");
             const bool ok = GM_PARAM_list_save(&list, p) == 1;
             GM_PARAM_list_clear(&list);
             return ok;
         }},
    };
    for (const auto& w : writers) {
        SCOPED_TRACE(w.name);
        const std::string fresh = std::string("STATUS/fresh_") + w.name;
        const std::string left_open = std::string("BACKUP/open_") + w.name;
        const std::string plain = std::string("DAILYLOG/plain_") + w.name;
        const std::string table = std::string("DATA/open_") + w.name + ".dat";
        for (const std::string& p : {left_open, table}) {
            dir_.write(p, "old\n");
            ASSERT_EQ(::chmod(p.c_str(), 0644), 0);
        }
        for (const std::string& p : {fresh, left_open, table, plain}) EXPECT_TRUE(w.write(p.c_str())) << p;
        EXPECT_EQ(mode_of(fresh), 0600u);
        EXPECT_EQ(mode_of(left_open), 0600u);
        EXPECT_EQ(mode_of(table), 0600u);
        EXPECT_EQ(mode_of(plain), 0644u);
    }
}

// Every table saved keeps to the owner, also when the former file was open to others; the
// owner's own bits are the old file's.
TEST_F(OsFilePrivateWriters, TableSavesKeepEveryTableToTheOwner) {
    dir_.write("DATA/PASSWRDS.dat", "*UTIL_TOKEN x\n");
    ASSERT_EQ(::chmod("DATA/PASSWRDS.dat", 0644), 0);
    dir_.write("DATA/OTHER.dat", "A b\n");
    ASSERT_EQ(::chmod("DATA/OTHER.dat", 0640), 0);
    dir_.write("DATA/READONLY.dat", "A b\n");
    ASSERT_EQ(::chmod("DATA/READONLY.dat", 0444), 0);
    for (const char* table : {"PASSWRDS", "OTHER", "READONLY", "NEWTABLE"}) {
        ASSERT_EQ(GM_PARAM_set(table, "PASSWORD", "y"), 1);
        ASSERT_EQ(GM_PARAM_save(table), 1) << table;
    }
    ASSERT_EQ(GM_PARAM_subtable_set("PASSWRDS", "S1", "PASSWORD", "z"), 1);
    ASSERT_EQ(GM_PARAM_subtable_save("PASSWRDS"), 1);
    EXPECT_EQ(mode_of("DATA/PASSWRDS.dat"), 0600u);
    EXPECT_EQ(mode_of("DATA/OTHER.dat"), 0600u);
    EXPECT_EQ(mode_of("DATA/READONLY.dat"), 0400u);
    EXPECT_EQ(mode_of("DATA/NEWTABLE.dat"), 0600u);
}

// The rule takes an absolute path when it passes through the agent directory, whatever its
// spelling; a folder named DATA above the agent directory makes nothing private.
TEST_F(OsFilePrivateWriters, AbsolutePathsCountWithinTheAgentDirectory) {
    namespace fs = std::filesystem;
    fs::create_directories(dir_.path() + "/DATA/agent/DATA");
    fs::create_directories(dir_.path() + "/DATA/agent/PROCLOG");
    fs::create_symlink(dir_.path() + "/DATA/agent", dir_.path() + "/link");
    fs::current_path(dir_.path() + "/DATA/agent");
    const std::string top = dir_.path();
    const struct {
        std::string path;
        bool owner_only;
    } cases[] = {
        {top + "/DATA/agent/DATA/SAP.dat", true},
        {top + "\\DATA\\agent\\DATA\\SSL\\private_keys\\k.pem", true},
        {top + "/link/DATA/keys/k1", true},
        {top + "/DATA/agent/cm/SAP/data/xt_cfg.dat", true},
        {top + "/DATA/agent/PROCLOG/trace.log", false},
        {top + "/DATA/other.dat", false},
        {top + "/DATA/agent/EXE/DATA", false},
    };
    for (const auto& c : cases) EXPECT_EQ(OS_FILE_is_private_file(c.path.c_str()), c.owner_only) << c.path;
    fs::current_path(dir_.path());
}

}  // namespace
