// The agent host's view of Kestrio: the library loaded with dlopen, entry points bound by name,
// connection records and attribute lists owned by the host, trace files read from PROCLOG.
#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <string>
#include <vector>
#include <thread>

#include "runtime/core/os_diag.h"
#include "runtime/core/ulvapi_attr.h"
#include "runtime/core/ulvapi_conn.h"
#include "tests/doubles/kestrio_host.h"
#include "tests/doubles/sap_agent_dir.h"
#include "tests/support/fresh_process.h"
#include "tests/support/child_process.h"

namespace {

using testsupport::KestrioHost;
using testsupport::read_trace_files;
using testsupport::trace_file_names;

using VersionFn = char* (*)(char*, int);
using SetLevelFn = void (*)(int);

class KestrioEntryHost : public ::testing::Test {
protected:
    // The module reads CONFIG's DBGLVL when it is loaded, so the level is set first.
    void load(const char* dbglvl = "5") {
        agent.tables().set("CONFIG", "DBGLVL", dbglvl);
        host = std::make_unique<KestrioHost>(KESTRIO_LIB_PATH);
        ASSERT_TRUE(host->loaded()) << host->load_error();
    }
    std::string traces(const std::string& prefix = "") { return read_trace_files(agent.path(), prefix); }

    testsupport::SapAgentDir agent;
    std::unique_ptr<KestrioHost> host;
    ULVError err{};
};

bool has_prefix(const std::vector<std::string>& names, const std::string& prefix) {
    for (const auto& n : names)
        if (n.rfind(prefix, 0) == 0) return true;
    return false;
}

TEST_F(KestrioEntryHost, LoadWritesUnderSapInitAndInitTermAnswerZeroWithTheBanner) {
    if (!testsupport::in_fresh_process()) return;   // what comes once per process
    load();
    ASSERT_NE(host->methods().Init, nullptr);
    ASSERT_NE(host->methods().Term, nullptr);
    ASSERT_NE(host->methods().Connect, nullptr);
    ASSERT_NE(host->methods().Disconnect, nullptr);
    ASSERT_NE(host->methods().ReleaseAttr, nullptr);
    ASSERT_NE(host->methods().Shutdown, nullptr);
    EXPECT_EQ(host->methods().Extended_Length, nullptr);

    EXPECT_EQ(host->methods().Init(nullptr, 0, &err), 0);
    EXPECT_EQ(host->methods().Term(nullptr, &err), 0);

    char banner[128] = {};
    host->fn<VersionFn>("Kestrio_version")(banner, sizeof banner);
    std::string text = traces("sap_init_");
    // The start-up trace's file carries the name of the program that loaded the module.
    EXPECT_TRUE(has_prefix(trace_file_names(agent.path()), "sap_init_t_deliverables_"));
    EXPECT_NE(text.find("sap_init:"), std::string::npos);
    EXPECT_NE(text.find("in DLL_PROCESS_ATTACH"), std::string::npos);
    EXPECT_NE(text.find("end of DLL_PROCESS_ATTACH"), std::string::npos);
    EXPECT_NE(text.find("ULVAPI_Init: ULVAPI_Init"), std::string::npos);
    EXPECT_NE(text.find(std::string("ULVAPI_Init: ") + banner), std::string::npos) << text;
    EXPECT_NE(text.find("ULVAPI_Term: ULVAPI_Term"), std::string::npos);

}

// The library stays mapped while a thread that used it lives, so its unload notice comes with
// the end of the process; the process ends cleanly.
TEST_F(KestrioEntryHost, UnloadAndProcessEndAreClean) {
    if (!testsupport::in_fresh_process()) return;   // what comes once per process
    agent.tables().set("CONFIG", "DBGLVL", "5");
    testsupport::Child child([](testsupport::Child&) {
        KestrioHost inner(KESTRIO_LIB_PATH);
        if (!inner.loaded()) return 3;
        ULVError e{};
        inner.methods().Init(nullptr, 0, &e);
        inner.unload();
        std::exit(0);
    });
    EXPECT_EQ(child.wait(), 0);
    EXPECT_NE(traces("sap_init_").find("end of DLL_PROCESS_ATTACH"), std::string::npos);
}

TEST_F(KestrioEntryHost, VersionBannerIsCutToTheBufferAndAlwaysTerminated) {
    load();
    auto version = host->fn<VersionFn>("Kestrio_version");
    ASSERT_NE(version, nullptr);
    char one[1] = {'x'};
    EXPECT_STREQ(version(one, 1), "");
    char whole[128];
    std::string banner = version(whole, sizeof whole);
    EXPECT_EQ(banner.rfind("Kestrio 9.0.21.214 - ", 0), 0u) << banner;
    EXPECT_LT(banner.size(), 127u);
    // "<tag> - Www Mmm dd hh:mm:ss yyyy"
    ASSERT_GT(banner.size(), 24u);
    std::string stamp = banner.substr(banner.size() - 24);
    EXPECT_EQ(banner.substr(banner.size() - 27, 3), " - ");
    EXPECT_EQ(stamp[3], ' ');
    EXPECT_EQ(stamp[7], ' ');
    EXPECT_EQ(stamp[13], ':');
    EXPECT_EQ(stamp[16], ':');
    char cut[10];
    EXPECT_STREQ(version(cut, sizeof cut), "Kestrio 9");
}

TEST_F(KestrioEntryHost, ANewThreadIsAttachedAtItsFirstEntryAndDetachedAtItsEnd) {
    load();
    auto set_level = host->fn<SetLevelFn>("BE_COMMON_set_debug_level");
    ASSERT_NE(set_level, nullptr);
    std::thread worker([&] {
        set_level(5);
        ULVError e{};
        EXPECT_EQ(host->methods().Init(nullptr, 0, &e), 0);
        EXPECT_EQ(host->methods().Term(nullptr, &e), 0);
    });
    worker.join();
    std::string text = traces();
    EXPECT_NE(text.find("KESTRIO:[be_env.cpp"), std::string::npos) << text;
    EXPECT_NE(text.find("in DLL_THREAD_DETACH"), std::string::npos) << text;
    // The loading thread is never attached: its lines stay under "sap_init".
    EXPECT_EQ(host->methods().Init(nullptr, 0, &err), 0);
    std::size_t detach = text.find("in DLL_THREAD_DETACH");
    EXPECT_EQ(text.find("in DLL_THREAD_DETACH", detach + 1), std::string::npos);
}

TEST_F(KestrioEntryHost, ReleaseAttrFreesAnOutputListAndRefusesNull) {
    load();
    AttrList out{};
    ASSERT_EQ(ULVAPI_UTILS_AttrListAppend_Value2Attr(&out, "STATUS", "ENDED OK"), 0);
    EXPECT_EQ(host->methods().ReleaseAttr(&out), 0);
    EXPECT_EQ(out.count, 0);
    EXPECT_EQ(host->methods().ReleaseAttr(nullptr), 1);
}

TEST_F(KestrioEntryHost, HostAndModuleKeepTheirOwnDebugLevels) {
    if (!testsupport::in_fresh_process()) return;   // what comes once per process
    load("1");
    auto set_level = host->fn<SetLevelFn>("BE_COMMON_set_debug_level");
    ASSERT_NE(set_level, nullptr);
    // The host's runtime at 6 does not lift the module's level 1: no banner line.
    OS_DIAG_set_debug_level(6);
    EXPECT_EQ(host->methods().Init(nullptr, 0, &err), 0);
    EXPECT_EQ(traces().find("ULVAPI_Init: Kestrio 9.0.21.214"), std::string::npos);
    // The module's level pushed to 4 leaves the host's at 6; the host's dropped to 0 leaves
    // the module's at 4.
    set_level(4);
    EXPECT_EQ(OS_DIAG_get_debug_level(), 6);
    OS_DIAG_set_debug_level(0);
    EXPECT_EQ(host->methods().Init(nullptr, 0, &err), 0);
    EXPECT_NE(traces().find("ULVAPI_Init: Kestrio 9.0.21.214"), std::string::npos) << traces();
    EXPECT_EQ(OS_DIAG_get_debug_level(), 0);
}

}  // namespace
