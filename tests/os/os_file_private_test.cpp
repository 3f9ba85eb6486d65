// Files that may hold a job's variables or other private values are kept to the agent's account:
// which paths the rule takes, and every way the file layer and the list writers create or rewrite
// a file, for a new file, a private file left open to others, and a file of no private value.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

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

TEST(OsFilePrivate, TheRuleTakesTheJobFoldersAndThePasswordTable) {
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
        {"DATA\\CONFIG.dat", false},
        {"DAILYLOG\\daily_qrnag_20231114.log", false},
        {"PROCLOG\\trace.log", false},
        {"TEMPLATES\\x.txt", false},
        {"STATUS", false},
        {"", false},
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
        dir_.write(left_open, "old\n");
        ASSERT_EQ(::chmod(left_open.c_str(), 0644), 0);
        for (const std::string& p : {fresh, left_open, plain}) EXPECT_TRUE(w.write(p.c_str())) << p;
        EXPECT_EQ(mode_of(fresh), 0600u);
        EXPECT_EQ(mode_of(left_open), 0600u);
        EXPECT_EQ(mode_of(plain), 0644u);
    }
}

// A table of private values saved through its key store's disk copy keeps to the owner, also
// when the former file was open to others; another table keeps the bits it had.
TEST_F(OsFilePrivateWriters, TableSavesKeepThePasswordTableToTheOwner) {
    dir_.write("DATA/PASSWRDS.dat", "*UTIL_TOKEN x\n");
    ASSERT_EQ(::chmod("DATA/PASSWRDS.dat", 0644), 0);
    dir_.write("DATA/OTHER.dat", "A b\n");
    ASSERT_EQ(::chmod("DATA/OTHER.dat", 0640), 0);
    ASSERT_EQ(GM_PARAM_set("PASSWRDS", "*UTIL_TOKEN", "y"), 1);
    ASSERT_EQ(GM_PARAM_save("PASSWRDS"), 1);
    ASSERT_EQ(GM_PARAM_set("OTHER", "A", "c"), 1);
    ASSERT_EQ(GM_PARAM_save("OTHER"), 1);
    EXPECT_EQ(mode_of("DATA/PASSWRDS.dat"), 0600u);
    EXPECT_EQ(mode_of("DATA/OTHER.dat"), 0640u);
}

}  // namespace
