// The tracking pass with the SAP module itself (the built library, loaded by the agent from the
// module's folder) against the container double answering as SAP's job model: a run ordered
// through the module is followed by the tracker when the module reconnects for every job
// (CONNECT_PERJOB "Y").
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <map>
#include <sstream>
#include <string>

#include "runtime/agent/cm/ag_attach_cache.h"
#include "runtime/agent/util/ag_jobfile.h"
#include "runtime/agent/tracker/ag_watch.h"
#include "runtime/core/gm_param.h"
#include "runtime/os/os_proc.h"
#include "tests/doubles/job_outputs.h"
#include "tests/doubles/kestrio_host.h"
#include "tests/doubles/sap_container_setup.h"
#include "tests/support/trace_tap.h"

namespace {

namespace fs = std::filesystem;
using testsupport::OutputAttrs;
using testsupport::RequestAttrs;

class WatchSap : public ::testing::Test {
protected:
    WatchSap() {
        ::setenv("TZ", "UTC", 1);
        ::tzset();
        OS_PROC_set_name("qrnag");
        OS_PROC_set_prod_dir(setup_.path().c_str());
        // The agent loads <CM_DIR>\<CM_LIB_NAME>: the library stands in the module's own folder,
        // from which the module finds its container configuration.
        std::error_code ec;
        fs::create_symlink(fs::path(KESTRIO_DIR) / "Kestrio.so", setup_.path() + "/cm/SAP/bin/Kestrio.so", ec);
        setup_.agent().sap("CM_LIB_NAME", "Kestrio");
        setup_.agent().sap("QRN_MIXED_CASE", "N");
        setup_.agent().tables().set("CONFIG", "PERSISTENT_CONNECTION", "N");
        setup_.agent().tables().set("CONFIG", "JAVA_AR", "N");
        setup_.agent().tables().set("CONFIG", "AGENT_TO_SERVER_CONNECT", "N");
        setup_.answer("VIRTUAL_BAPI_FOR_CONNECT_TEST",
                      testsupport::BapiReplyBuilder("VIRTUAL_BAPI_FOR_CONNECT_TEST").str());
        AG_ATTACH_find_init();
        AG_watch_ecf_cache_init();
        AG_watch_kept_clear();
    }
    ~WatchSap() override {
        AG_ATTACH_find_disconnect(1);
        AG_watch_ecf_cache_clear();
        AG_watch_kept_clear();
    }

    // Orders run 1 of 0000K through the module as the order handler does, and writes the
    // job's status file as the handler leaves it: the order's values and the run's PROCID; the
    // status file names the job's account as account.
    void order(const std::string& account = "XBP20ACC") {
        testsupport::KestrioHost host(fs::path(KESTRIO_DIR) / "Kestrio.so");
        ASSERT_TRUE(host.loaded()) << host.load_error();
        auto action = host.fn<ULVAPI_Action_fn>("ULVAPI_JOB_ACTION");
        ASSERT_NE(action, nullptr);
        const std::map<std::string, std::string> order = {
            {"ORDERNO", "0000K"},      {"RUNNO", "1"},           {"SAPR3-ACCOUNT", "XBP20ACC"},
            {"SAPR3-JOB_MODE", "CREATE"}, {"TASKTYPE", "J"},      {"SAPR3-JOBNAME", "NIGHTLY"},
            {"JOBNAME", "NIGHTLY"},    {"OWNER", "ops"}};
        RequestAttrs request;
        for (const auto& [k, v] : order) request.add(k, v);
        request.add("REQTYPE", "SUBMIT").step(1, {{"STEP_TYPE", "A"}, {"PROGRAM", "RSPARAM"}});
        testsupport::HostConnection conn{{"LOAD_BALANCING", "NONE"}};
        ULVError err{};
        ASSERT_EQ(host.methods().Connect(nullptr, conn.get(), request.get(), &err), 0) << err.text;
        OutputAttrs submitted{OutputAttrs::submit_rooms()};
        ASSERT_EQ(action(conn.get(), "SUBMIT", request.get(), submitted.get(), &err), 0) << err.text;
        const std::string procid = submitted.value("PROCID");
        EXPECT_EQ(host.methods().Disconnect(conn.get(), &err), 0);

        std::map<std::string, std::string> all = {
            {"STATUS_FILE_VERSION", "01"},
            {"DSECT_HEADER_KEY_VERSION", "09"},
            {"DSECT_HEADER_KEY_APPID", "CM"},
            {"DSECT_HEADER_KEY_SID", "X "},
            {"DSECT_HEADER_KEY_MID", "R"},
            {"DSECT_HEADER_KEY_LAST", "T"},
            {"DSECT_HEADER_KEY_QRNS_HOSTNAME", "a"},
            {"DSECT_HEADER_KEY_APPL_TYPE", "SAP"},
            {"DSECT_TYPE", "11"},
            {"START_TIME", submitted.value("START_TIME")},
            {"JOBSTATUS", "4"},
            {"PROCID", procid},
            {"SAPR3-STEP-S01-STEP_TYPE", "A"},
            {"SAPR3-STEP-S01-PROGRAM", "RSPARAM"},
        };
        all.insert(order.begin(), order.end());
        all["SAPR3-ACCOUNT"] = account;
        ULVLIST_handle_typ list{};
        ULVLIST_init(&list);
        for (const auto& [k, v] : all) GM_PARAM_list_append(&list, k.c_str(), v.c_str());
        const int rc = AG_JOBFILE_write_status(&list, "0000K", "1");
        GM_PARAM_list_clear(&list);
        ASSERT_EQ(rc, 1);
    }

    // A key of the job's file in STATUS (or BACKUP); "<absent>" when the file or the key is missing.
    std::string status_key(const std::string& key, const std::string& folder = "STATUS") {
        std::istringstream in(setup_.agent().dir().read(folder + "/0000K_0001.dsect"));
        for (std::string line; std::getline(in, line);) {
            if (line.rfind(key + " ", 0) == 0) {
                const std::size_t at = line.find_first_not_of(' ', key.size());
                return at == std::string::npos ? "" : line.substr(at);
            }
        }
        return "<absent>";
    }

    // The tap first: the agent directory made after it is the current one.
    testsupport::TraceTap tap_{4};
    testsupport::SapContainerSetup setup_;
    testsupport::SapJobModel model_{setup_.container()};
    OS_COMM_HANDLE handle_{};
    OS_COMM_SESSION session_{};
};

// Each job's connection carries the job's own request: the module finds the job's account from
// it (it refuses a request that names neither a type nor an order number) and reads the run's
// status from SAP. So also for a module connected once and switched to a connection per job
// meanwhile, when the job is tracked without the module being prepared first (as after an event).
TEST_F(WatchSap, AJobIsTrackedWhenTheModuleReconnectsForEveryJob) {
    setup_.agent().sap("ENABLE_TRACK", "Y");
    setup_.agent().sap("CONNECT_ONCE", "Y");
    order();
    ASSERT_EQ(status_key("JOBSTATUS"), "4");
    AG_watch_file_loop(&handle_, &session_);
    EXPECT_EQ(status_key("CM_STATUS"), "RELEASED") << setup_.agent().dir().read("STATUS/0000K_0001.dsect");
    setup_.agent().sap("CONNECT_PERJOB", "Y");
    AG_watch_track("0000K_0001.dsect", &handle_, &session_, nullptr);
    EXPECT_EQ(status_key("CM_STATUS"), "ACTIVE") << setup_.agent().dir().read("STATUS/0000K_0001.dsect");
    EXPECT_EQ(status_key("CM_CONNECT_FAIL_COUNT"), "<absent>");
    // The run ended in SAP: the next pass retires the job.
    AG_watch_file_loop(&handle_, &session_);
    EXPECT_FALSE(setup_.agent().dir().exists("STATUS/0000K_0001.dsect"));
    EXPECT_EQ(status_key("JOBSTATUS", "BACKUP"), "5");
    EXPECT_EQ(status_key("CM_STATUS", "BACKUP"), "FINISHED");
    EXPECT_EQ(status_key("EXITSTATUS", "BACKUP"), "Y");
    EXPECT_FALSE(tap_.contains("is mandatory"));
    EXPECT_EQ(testsupport::read_trace_files(setup_.path()).find("is mandatory"), std::string::npos);
}

// A job whose account is a connection profile: each per-job connection opens the account from
// the job's own profile file, with the job's order and run numbers, and leaves the connection's
// attributes as the cache gave them (a profile fetched by name would add its file to them). The
// connection is kept across passes, and every pass reads the cached module's parameters again.
TEST_F(WatchSap, AJobOfAConnectionProfileIsTrackedWhenTheModuleReconnectsForEveryJob) {
    setup_.agent().sap("ENABLE_TRACK", "Y");
    setup_.agent().sap("CONNECT_ONCE", "Y");
    setup_.agent().sap("CONNECT_PERJOB", "Y");
    std::string profile = setup_.agent().dir().read("DATA/sapacc.dat");
    const std::size_t at = profile.find("[XBP20ACC]");
    ASSERT_NE(at, std::string::npos);
    profile.replace(at, std::string("[XBP20ACC]").size(), "[PROF1]");
    setup_.agent().dir().write("cm/SAP/ccp_cache/0000K_1.cache", profile);
    order("PROF1");
    AG_watch_file_loop(&handle_, &session_);
    EXPECT_EQ(status_key("CM_STATUS"), "RELEASED") << setup_.agent().dir().read("STATUS/0000K_0001.dsect");
    AG_watch_file_loop(&handle_, &session_);
    EXPECT_EQ(status_key("CM_STATUS"), "ACTIVE") << setup_.agent().dir().read("STATUS/0000K_0001.dsect");
    AG_watch_file_loop(&handle_, &session_);
    EXPECT_FALSE(setup_.agent().dir().exists("STATUS/0000K_0001.dsect"));
    EXPECT_EQ(status_key("CM_STATUS", "BACKUP"), "FINISHED");
    EXPECT_TRUE(setup_.requests("GetCpDataServerCommand").empty());
    EXPECT_TRUE(setup_.requests("CreateCacheForCcpJob").empty());
}

}  // namespace
