// DATA\SAP.dat read once and kept while the file is unchanged: a change is seen by the next
// look-up, or by the first after the hold of one verb. And a TRACK of a run whose procid file
// lacks an optional key (SUBMISSION_FAILURE is there only after a failed submission) answers
// without an error and leaves the trace level where it was.
#include <gtest/gtest.h>
#include <utime.h>

#include <ctime>
#include <string>

#include "common/be_common.h"
#include "jobs/be_job.h"
#include "runtime/core/gm_param.h"
#include "runtime/core/gm_time.h"
#include "runtime/core/os_diag.h"
#include "runtime/os/os_proc.h"
#include "tests/doubles/job_outputs.h"
#include "tests/doubles/kestrio_host.h"
#include "tests/doubles/sap_agent_dir.h"
#include "tests/sapmod/track_fake.h"

namespace {

std::string setting(const char* key) {
    char value[32] = "";
    ULVError quiet{};
    const std::shared_ptr<const BeSapSettings> sap = BE_COMMON_sap_settings();
    return BE_COMMON_get_sap_setting(*sap, key, 31, value, &quiet) == 0 ? value : "<absent>";
}

class SapSettings : public ::testing::Test {
protected:
    // The file's times moved back: a file changed in the last moments is never kept, and the
    // case here is the kept one.
    void settle(std::time_t ago) {
        const std::string file = agent.path() + "/DATA/SAP.dat";
        const std::time_t then = std::time(nullptr) - ago;
        struct utimbuf times {then, then};
        ASSERT_EQ(::utime(file.c_str(), &times), 0);
    }
    testsupport::SapAgentDir agent;
};

TEST_F(SapSettings, AChangedFileIsSeenByTheNextLookUp) {
    agent.sap("JOB_MAX_DAYS_TO_RUN", "3");
    settle(60);
    EXPECT_EQ(setting("JOB_MAX_DAYS_TO_RUN"), "3");
    EXPECT_EQ(setting("JOB_MAX_DAYS_TO_RUN"), "3");   // from the read kept
    agent.sap("JOB_MAX_DAYS_TO_RUN", "12");
    settle(30);
    EXPECT_EQ(setting("JOB_MAX_DAYS_TO_RUN"), "12");
    agent.sap_erase("JOB_MAX_DAYS_TO_RUN");
    settle(20);
    EXPECT_EQ(setting("JOB_MAX_DAYS_TO_RUN"), "<absent>");
}

// A hold keeps the read it took for its thread's look-ups, an inner hold the outer one's; the
// change is seen once the outer hold ends.
TEST_F(SapSettings, AHoldKeepsOneReadUntilItEnds) {
    agent.sap("JOB_MAX_DAYS_TO_RUN", "3");
    settle(60);
    {
        const BeSapSettingsHold outer;
        EXPECT_EQ(setting("JOB_MAX_DAYS_TO_RUN"), "3");
        agent.sap("JOB_MAX_DAYS_TO_RUN", "12");
        settle(30);
        {
            const BeSapSettingsHold inner;
            EXPECT_EQ(setting("JOB_MAX_DAYS_TO_RUN"), "3");
        }
        EXPECT_EQ(setting("JOB_MAX_DAYS_TO_RUN"), "3");
    }
    EXPECT_EQ(setting("JOB_MAX_DAYS_TO_RUN"), "12");
}

TEST_F(SapSettings, AMissingFileIsAFailureAndNotKept) {
    agent.sap("ENABLE_TRACK", "Y");
    settle(60);
    EXPECT_EQ(setting("ENABLE_TRACK"), "Y");
    ASSERT_EQ(std::remove((agent.path() + "/DATA/SAP.dat").c_str()), 0);
    char value[32] = "";
    ULVError err{};
    EXPECT_EQ(BE_COMMON_get_sap_setting(*BE_COMMON_sap_settings(), "ENABLE_TRACK", 31, value, &err), 1);
    EXPECT_STREQ(value, "");
    EXPECT_NE(std::string(err.text).find("Failed to load file: 'DATA\\SAP.dat'"), std::string::npos) << err.text;
}

TEST(TrackOptionalKey, ARunWithoutSubmissionFailureAnswersWithoutAnErrorOrACriticalLine) {
    testsupport::SapAgentDir agent;
    agent.tables().set("CONFIG", "AGENT_DIR", agent.path());
    // The agent's directory as an agent knows it (the run's files are named from it), put back after.
    const std::string before = OS_PROC_prod_dir_known() ? OS_PROC_get_prod_dir() : "";
    OS_PROC_set_prod_dir(agent.path().c_str());
    struct Restore {
        const std::string& dir;
        ~Restore() { OS_PROC_set_prod_dir(dir.c_str()); }
    } restore{before};
    sapmodtest::ScopedTracking tracking;
    testsupport::HostConnection host;
    agent.procid("0000T", "1",
                 {{"SAPR3-JOB_MODE", "CREATE"}, {"EXTERNAL_USER_NAME", "SUBMITTER"}, {"JOBNAME", "NIGHTLY"},
                  {"JOBCOUNT", "11111111"}});
    char now[32] = "";
    GM_TIME_fmt_now(GM_TIME_FMT_YYYYMMDDHHMMSS, now);
    agent.status("0000T", "1", now);
    sapmodtest::track_world().accounts["XBP20ACC"].letters = {{"NIGHTLY", "R"}};
    testsupport::RequestAttrs request;
    request.job("0000T", "1").add("SAPR3-ACCOUNT", "XBP20ACC");
    OS_DIAG_set_debug_level(0);
    testsupport::OutputAttrs out{testsupport::OutputAttrs::track_rooms()};
    ULVError err{};
    ASSERT_EQ(ULVAPI_JOB_ACTION(host.get(), "TRACK", request.get(), out.get(), &err), 0) << err.text;
    EXPECT_EQ(out.value("JOBSTATUS"), "4");
    EXPECT_EQ(err.code, 0);
    EXPECT_STREQ(err.text, "");
    // A critical line would have dumped the buffers and raised the level.
    EXPECT_EQ(OS_DIAG_get_debug_level(), 0);
    auto* held = static_cast<Kestrio*>(host.get()->UserData);
    ULVError quiet{};
    BE_ENV_close(&held, &quiet);
    host.get()->UserData = nullptr;
}

}  // namespace
