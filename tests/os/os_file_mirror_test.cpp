#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <cstring>
#include <string>

#include "runtime/core/gm_param.h"
#include "runtime/core/os_diag.h"
#include "runtime/os/os_file.h"
#include "runtime/os/os_ipc.h"
#include "runtime/platform/plat_fs.h"
#include "runtime/platform/plat_keystore.h"
#include "tests/doubles/proc_double.h"
#include "tests/os/os_test_util.h"
#include "tests/support/agent_dir.h"
#include "tests/support/fake_clock.h"

namespace {

using ostest::kProduct;
using ostest::set_reg;

const std::string kA1 = kProduct + "\\A1";

std::string pad(const std::string& name, const std::string& value) {
    std::string line = name;
    if (line.size() < 35) line.append(35 - line.size(), ' ');
    return line + " " + value + "\n";
}

class MirrorTest : public ::testing::Test {
protected:
    void SetUp() override {
        GM_PARAM_clear();   // no table a test before read in another agent directory
        OS_DIAG_set_debug_level(0);   // buffered, whatever level a test before left
        dir_.write("LOCKS/.keep", "");
        dir_.write("DATA/SSL/CERT/.keep", "");
        dir_.write("DATA/CFG_BACKUP/.keep", "");
        ostest::set_agent_env("A1");
        set_reg(kA1 + "\\CONFIG", "AGENT_DIR", "/opt/agent");
    }
    void TearDown() override {
        os_file_mirror_hooks() = MirrorHooks{};
        plat::reg_test_reset();
        GM_PARAM_clear();
        OS_DIAG_set_debug_level(0);
    }

    testsupport::AgentDir dir_;
    testsupport::ScopedFakeClock clock_;   // key stamps from 2023, files from the real clock
};

TEST_F(MirrorTest, NewerConfigKeyRewritesTheFileOnceWithPaddedLines) {
    set_reg(kA1 + "\\CONFIG", "A_NAME_THAT_IS_EXACTLY_THIRTY_SIX_CH", "v1");
    set_reg(kA1 + "\\CONFIG", "PORT", "7006");
    const std::string long_value(1500, 'L');
    set_reg(kA1 + "\\CONFIG", "LONG", long_value);
    dir_.write("DATA/CONFIG.dat", "stale\n");
    // The key's stamp (2023) is older than the stale file: nothing to do.
    EXPECT_EQ(OS_FILE_copy_registry_to_files(), 48);
    EXPECT_EQ(dir_.read("DATA/CONFIG.dat"), "stale\n");
    plat::remove("DATA\\CONFIG.dat");

    EXPECT_EQ(OS_FILE_copy_registry_to_files(), 1);
    EXPECT_EQ(dir_.read("DATA/CONFIG.dat"), pad("AGENT_DIR", "/opt/agent") +
                                                 "A_NAME_THAT_IS_EXACTLY_THIRTY_SIX_CH v1\n" +
                                                 pad("PORT", "7006") + pad("LONG", long_value));
    EXPECT_FALSE(dir_.exists("LOCKS/CONFIG.lock"));
    EXPECT_EQ(OS_FILE_copy_registry_to_files(), 48);
}

// Every mirrored file is the agent account's alone, new or rewritten, whatever the umask: a table
// takes passwords and keys under any name and in any section, a policy its settings.
TEST_F(MirrorTest, MirroredFilesAreWrittenOwnerOnly) {
    set_reg(kA1 + "\\PASSWRDS", "sapuser", "pw1");
    set_reg(kA1 + "\\SAP", "BLOWFISHKEY_DEFAULT", "k1");
    set_reg(kA1 + "\\T1", "A", "1");
    set_reg(kA1 + "\\sapacc\\XBP20ACC", "SAPR3-PASSWD", "pw2");
    set_reg(kA1 + "\\SecurityPolicy\\AG", "MODE", "strict");
    // Older than the keys, so both are rewritten.
    dir_.write("DATA/SAP.dat", "old\n");
    dir_.write("DATA/T1.dat", "old\n");
    const auto old_time = std::filesystem::file_time_type::clock::now() - std::chrono::hours(24 * 365 * 10);
    for (const char* f : {"DATA/SAP.dat", "DATA/T1.dat"}) {
        ASSERT_EQ(::chmod((dir_.path() + "/" + f).c_str(), f[5] == 'S' ? 0644 : 0640), 0);
        std::filesystem::last_write_time(dir_.path() + "/" + f, old_time);
    }
    const mode_t old_mask = ::umask(022);
    EXPECT_EQ(OS_FILE_copy_registry_to_files(), 1);
    ::umask(old_mask);
    struct Case {
        const char* file;
        const char* holds;
    } cases[] = {
        {"DATA/PASSWRDS.dat", "pw1"},    {"DATA/SAP.dat", "k1"},  {"DATA/T1.dat", "A"},
        {"DATA/CONFIG.dat", "/opt/agent"}, {"DATA/sapacc.dat", "pw2"}, {"DATA/SSL/CERT/AG.plc", "strict"},
    };
    for (const Case& c : cases) {
        struct stat st {};
        ASSERT_EQ(::stat((dir_.path() + "/" + c.file).c_str(), &st), 0) << c.file;
        EXPECT_EQ(st.st_mode & 07777, 0600u) << c.file;
        EXPECT_NE(dir_.read(c.file).find(c.holds), std::string::npos) << c.file;
    }
}

TEST_F(MirrorTest, SectionsTemporaryKeysPoliciesAndOtherInstances) {
    set_reg(kA1 + "\\T1", "TOP", "1");
    set_reg(kA1 + "\\T1\\SUB", "S", "2");
    set_reg(kA1 + "\\T1\\SUB\\INNER", "I", "3");
    set_reg(kA1 + "\\T1\\SUB2", "Z", "4");
    set_reg(kA1 + "\\x(TEMP)", "X", "5");
    set_reg(kA1 + "\\T1\\y(TEMP)", "Y", "6");
    set_reg(kA1 + "\\SecurityPolicy\\AG", "MODE", "strict");
    set_reg(kA1 + "\\SecurityPolicy\\AG\\CIPHERS", "LIST", "a\\b");
    OS_FILE_copy_registry_to_files();
    EXPECT_EQ(dir_.read("DATA/T1.dat"),
              pad("TOP", "1") + "\n[SUB]\n" + pad("S", "2") + "\n[SUB\\INNER]\n" + pad("I", "3") + "\n[SUB2]\n" +
                  pad("Z", "4"));
    EXPECT_FALSE(dir_.exists("DATA/x(TEMP).dat"));
    EXPECT_EQ(dir_.read("DATA/SSL/CERT/AG.plc"), pad("MODE", "strict") + "\n[CIPHERS]\n" + pad("LIST", "a\\b"));
    EXPECT_FALSE(dir_.exists("DATA/AG.dat"));
    EXPECT_FALSE(dir_.exists("DATA/SecurityPolicy.dat"));
    EXPECT_FALSE(dir_.exists("LOCKS/T1.lock"));
    EXPECT_FALSE(dir_.exists("LOCKS/AG.lock"));
}

TEST_F(MirrorTest, DefaultInstanceSkipsAnotherInstancesKey) {
    ostest::set_agent_env("Default");
    set_reg(kProduct + "\\CONFIG", "AGENT_DIR", "/opt/default");
    OS_FILE_copy_registry_to_files();
    EXPECT_EQ(dir_.read("DATA/CONFIG.dat"), pad("AGENT_DIR", "/opt/default"));
    EXPECT_FALSE(dir_.exists("DATA/A1.dat"));
    EXPECT_FALSE(dir_.exists("LOCKS/A1.lock"));
}

TEST_F(MirrorTest, ValueOverTheLineLimitGetsEmptyData) {
    set_reg(kA1 + "\\CONFIG", "HUGE", std::string(2049, 'h'));
    set_reg(kA1 + "\\CONFIG", "EDGE", std::string(2048, 'e'));
    EXPECT_EQ(OS_FILE_copy_registry_to_files(), 1);
    EXPECT_EQ(dir_.read("DATA/CONFIG.dat"),
              pad("AGENT_DIR", "/opt/agent") + pad("HUGE", "") + pad("EDGE", std::string(2048, 'e')));
}

// Value lines have the layout printf gives them with "%-*s %.*s\n", 35 and 2048, at the edges of
// the name's width and of the data's length, for text and number values.
TEST_F(MirrorTest, ValueLinesKeepThePrintfLayoutAtTheEdges) {
    auto line = [](const std::string& name, const std::string& data) {
        char out[3000];
        std::snprintf(out, sizeof out, "%-*s %.*s\n", 35, name.c_str(), 2048, data.c_str());
        return std::string(out);
    };
    const std::string n34(34, 'a'), n35(35, 'b'), n500(500, 'c');
    set_reg(kA1 + "\\CONFIG", n34, "x");
    set_reg(kA1 + "\\CONFIG", n35, "");
    set_reg(kA1 + "\\CONFIG", n500, std::string(2048, 'd'));
    plat::RegKey* k = nullptr;
    ASSERT_EQ(plat::reg_open(plat::Hive::LocalMachine, kA1 + "\\CONFIG", plat::kKeyAll, &k), 0u);
    const std::uint32_t port = 4294967295u;
    ASSERT_EQ(plat::reg_set_value(k, "PORT", plat::kRegDword, &port, sizeof port), 0u);
    plat::reg_close(k);
    EXPECT_EQ(OS_FILE_copy_registry_to_files(), 1);
    EXPECT_EQ(dir_.read("DATA/CONFIG.dat"), line("AGENT_DIR", "/opt/agent") + line(n34, "x") + line(n35, "") +
                                                 line(n500, std::string(2048, 'd')) + line("PORT", "4294967295"));
}

TEST_F(MirrorTest, MissingInstanceKeyGives2) {
    ostest::set_agent_env("NOPE");
    EXPECT_EQ(OS_FILE_copy_registry_to_files(), 2);
}

TEST_F(MirrorTest, LockFileExistsDuringTheRewrite) {
    static bool seen;
    seen = false;
    os_file_mirror_hooks().on_file_open = [](const char* data, const char* lock) {
        seen = std::strcmp(data, "DATA\\CONFIG.dat") == 0 && plat::stat(lock).exists;
    };
    EXPECT_EQ(OS_FILE_copy_registry_to_files(), 1);
    EXPECT_TRUE(seen);
    EXPECT_FALSE(dir_.exists("LOCKS/CONFIG.lock"));
}

TEST_F(MirrorTest, FailedWalkDeletesThePartlyWrittenFile) {
    // The failed walk's critical line goes to the daily log, whose settings are read from the
    // table whose key the walk holds: with a trace open and the tables not read yet, the line
    // must wait until the lock is let go rather than wait for it.
    dir_.write("PROCLOG/.keep", "");
    // The walk's lines reach the file only from the in-memory buffers the critical line dumps.
    OS_DIAG_set_debug_level(0);
    OS_DIAG_set_buffered_level(5);
    OS_DIAG_open("PROCLOG\\mirror.log", "mirror");
    GM_PARAM_clear();
    os_file_mirror_hooks().on_file_open = [](const char*, const char*) { os_file_mirror_hooks().query_fails = 5; };
    EXPECT_EQ(OS_FILE_copy_registry_to_files(), 2);
    OS_DIAG_close();
    EXPECT_FALSE(dir_.exists("DATA/CONFIG.dat"));
    EXPECT_FALSE(dir_.exists("LOCKS/CONFIG.lock"));
    EXPECT_EQ(clock_->slept_ms(), 20 + 40 + 60 + 80 + 100);   // the retries of the walk, no wait for a lock
    const std::string trace = dir_.read("PROCLOG/mirror.log");
    const std::size_t said = trace.find("critical error:\n\n");
    ASSERT_NE(said, std::string::npos) << trace;
    EXPECT_NE(trace.find("Open registry sub key failed after 5 retries. Aborting", said), std::string::npos);
    EXPECT_NE(trace.find("Unlocking key", said), std::string::npos);   // its dump holds the unlock before it
    os_file_mirror_hooks() = MirrorHooks{};
    EXPECT_EQ(OS_FILE_copy_registry_to_files(), 1);   // the next run writes it again
    EXPECT_EQ(dir_.read("DATA/CONFIG.dat"), pad("AGENT_DIR", "/opt/agent"));
}

TEST_F(MirrorTest, KeyLockHeldElsewhereGives2AndLeavesNoLockFile) {
    char name[1100];
    const std::string key_path = kA1 + "\\CONFIG";
    ASSERT_EQ(OS_IPC_create_global_mutex_name("lock_config", key_path.c_str(), name, sizeof name), 1);
    testsupport::ProcDouble holder({std::string("mutex:") + name, "ready", "wait"});
    ASSERT_TRUE(holder.wait_for("ready"));
    EXPECT_EQ(OS_FILE_copy_registry_to_files(), 2);
    EXPECT_FALSE(dir_.exists("LOCKS/CONFIG.lock"));
    EXPECT_FALSE(dir_.exists("DATA/CONFIG.dat"));
    holder.kill();
}

TEST_F(MirrorTest, ExportEscapesBackslashesAndQuotes) {
    set_reg(kA1 + "\\CONFIG", "DIR", "C:\\dir");
    set_reg(kA1 + "\\CONFIG", "SAY", "a \"b\"");
    EXPECT_EQ(OS_FILE_save_config_backup("CONFIG"), 1);
    EXPECT_EQ(dir_.read("DATA/CFG_BACKUP/CONFIG.reg"),
              "REGEDIT4\n[HKEY_LOCAL_MACHINE\\" + kA1 + "\\CONFIG]\n" +
                  "\"AGENT_DIR\"=\"/opt/agent\"\n\"DIR\"=\"C:\\\\dir\"\n\"SAY\"=\"a \\\"b\\\"\"\n");
    EXPECT_NE(dir_.read("DATA/CFG_BACKUP/CONFIG.bak").find("C:\\dir"), std::string::npos);
}

TEST_F(MirrorTest, ExportWritesTheBakEvenWhenTheRegCannotBe) {
    dir_.write("DATA/CFG_BACKUP/CONFIG.reg/blocker", "");   // a directory in the way
    EXPECT_EQ(OS_FILE_save_config_backup("CONFIG"), 2);
    EXPECT_NE(dir_.read("DATA/CFG_BACKUP/CONFIG.bak").find("/opt/agent"), std::string::npos);
    EXPECT_NE(OS_FILE_save_config_backup("NO_SUCH_TABLE"), 1);
}

}  // namespace
