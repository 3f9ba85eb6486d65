// The connection-failure window of tracking end to end: a run submitted and tracked through the
// job verbs, whose version objects talk over TCP to the container double answering as SAP's
// job model. The container is stopped while the job runs and started again inside the window, or
// kept down past it; the host's tracking passes (TRACK_INIT, then TRACK) run on the fake clock,
// with another tracker ("ENABLE_TRACK" Y) and with bulk tracking (N).
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "transport/be_container_reqs.h"
#include "jobs/be_da.h"
#include "jobs/be_job.h"
#include "tests/doubles/job_outputs.h"
#include "tests/doubles/kestrio_host.h"
#include "tests/doubles/sap_container_setup.h"
#include "tests/support/fake_clock.h"
#include "tests/support/scoped_tz.h"

namespace {

using testsupport::OutputAttrs;
using testsupport::SapContainerSetup;

constexpr std::int64_t kWindowStart = 1765620000;   // 2025-12-13 10:00:00 UTC
constexpr int kPassSeconds = 10;

std::vector<std::string>& alerts() {
    static std::vector<std::string> sent;
    return sent;
}

int record_alert(const char*, const char*, const char*, AttrList* attrs, char* message, ULVError*) {
    char* text = nullptr;
    if (ULVAPI_UTILS_AttrListValueGetExact(attrs, "message", &text) == 0 && text != nullptr)
        alerts().emplace_back(text);
    std::strcpy(message, "sent");
    return 1;
}

// A container that was stopped stays down until the test starts it.
int container_stays_down(const char* const*) { return 2; }

class TrackWindow : public ::testing::TestWithParam<const char*> {
protected:
    TrackWindow() {
        alerts().clear();
        BE_TRACK_clear_lists();
        BE_DA_set_agent_utility(&record_alert);
        BE_set_container_launcher(&container_stays_down);
        setup.agent().sap("QRN_MIXED_CASE", "N");
        setup.agent().sap("ENABLE_TRACK", GetParam());
        setup.agent().sap("WAIT_SAP_RECOVER", "2");
        setup.answer("VIRTUAL_BAPI_FOR_CONNECT_TEST",
                     testsupport::BapiReplyBuilder("VIRTUAL_BAPI_FOR_CONNECT_TEST").str());
        request.nightly("0000W");
        ULVError open_err{};
        conn.get()->UserData = setup.open("XBP20ACC", request.get(), &open_err).release();
        EXPECT_NE(conn.get()->UserData, nullptr) << open_err.text;
        OutputAttrs submitted{OutputAttrs::submit_rooms()};
        EXPECT_EQ(ULVAPI_JOB_ACTION(conn.get(), "SUBMIT", request.get(), submitted.get(), &err), 0) << err.text;
        model.hold_running(true);
    }
    ~TrackWindow() override {
        auto* held = static_cast<Kestrio*>(conn.get()->UserData);
        BE_ENV_close(&held, nullptr);
        conn.get()->UserData = nullptr;
        BE_TRACK_clear_lists();
        BE_set_container_launcher(nullptr);
        BE_DA_set_agent_utility(nullptr);
    }

    // One tracking pass of the host, kPassSeconds after the one before: "JOBSTATUS CM_STATUS".
    std::string pass() {
        clock->advance_ms(kPassSeconds * 1000);
        OutputAttrs init{{"SYSOUTSIZE", 32}};
        ULVError init_err{};
        ULVAPI_JOB_ACTION(conn.get(), "TRACK_INIT", request.get(), init.get(), &init_err);
        OutputAttrs out{OutputAttrs::track_rooms()};
        err = ULVError{};
        EXPECT_EQ(ULVAPI_JOB_ACTION(conn.get(), "TRACK", request.get(), out.get(), &err), 0) << err.text;
        return out.value("JOBSTATUS") + " " + out.value("CM_STATUS");
    }
    // Passes until the job is no longer reported running (at most max); the last answer.
    std::string track_to_end(int max) {
        std::string last;
        for (int i = 0; i < max; ++i) {
            last = pass();
            if (last.rfind("4 ", 0) != 0) break;
        }
        return last;
    }
    int status_reads() const {
        return static_cast<int>(setup.requests("BAPI_XBP_JOB_STATUS_GET").size() +
                                setup.requests("BAPI_XBP_JOBLIST_STATUS_GET").size());
    }
    bool alerted(const std::string& prefix) const {
        for (const std::string& a : alerts())
            if (a.rfind(prefix, 0) == 0) return true;
        return false;
    }

    testsupport::ScopedTZ tz{"UTC"};
    testsupport::ScopedFakeClock clock{kWindowStart};
    SapContainerSetup setup;
    testsupport::SapJobModel model{setup.container()};
    testsupport::HostConnection conn{{"LOAD_BALANCING", "NONE"}};
    testsupport::RequestAttrs request;
    ULVError err{};
};

TEST_P(TrackWindow, AContainerBackInsideTheWindowIsReadAgainAndTheJobEndsWithItsStatus) {
    EXPECT_EQ(pass(), "4 RELEASED");
    EXPECT_EQ(pass(), "4 ACTIVE");
    setup.container().stop();
    // Down for 25 seconds: longer than a pass, well inside the two-minute window.
    std::vector<std::string> down;
    for (int i = 0; i < 2; ++i) down.push_back(pass());
    EXPECT_EQ(down, (std::vector<std::string>{"4 ACTIVE", "4 ACTIVE"}));
    EXPECT_TRUE(alerted("FAILURE SAP CONNECTION - account:'XBP20ACC'"));
    clock->advance_ms(5000);
    const int reads_before = status_reads();
    setup.container().listen();
    model.hold_running(false);

    EXPECT_EQ(track_to_end(5), "5 FINISHED");
    EXPECT_GT(status_reads(), reads_before);
    EXPECT_TRUE(alerted("RECOVER SAP CONNECTION - account:'XBP20ACC'"));
    // The account's window is over: nothing of it is left to answer for the next runs.
    for (const ULVLIST_node* n = BE_TRACK_accounts()->head; n != nullptr; n = n->next)
        EXPECT_STREQ(reinterpret_cast<const BE_TRACK_account*>(n->data)->conn_fail_date_time, "");
}

TEST_P(TrackWindow, AContainerDownPastTheWindowEndsTheJobUnknown) {
    EXPECT_EQ(pass(), "4 RELEASED");
    EXPECT_EQ(pass(), "4 ACTIVE");
    setup.container().stop();
    const std::int64_t down_since = clock->now().sec;
    const std::size_t requests_before = setup.requests().size();

    // A pass every ten seconds: the two-minute window ends within 13 of them.
    EXPECT_EQ(track_to_end(16), "7 DISAPPEARED");
    EXPECT_GE(clock->now().sec - down_since, 120);
    EXPECT_LE(clock->now().sec - down_since, 130 + kPassSeconds);
    EXPECT_EQ(err.code, 5);
    // The job name as the call has it: padded when the list was asked in the call.
    const std::string text = err.text;
    EXPECT_EQ(text.rfind(">>>ERROR: Fail to connect for proc_name=<NIGHTLY", 0), 0u) << text;
    const std::string tail = ">, proc_id=<10000001>, account=<XBP20ACC>";
    EXPECT_TRUE(text.size() > tail.size() && text.compare(text.size() - tail.size(), tail.size(), tail) == 0)
        << text;
    EXPECT_EQ(setup.requests().size(), requests_before);
    EXPECT_TRUE(alerted("FAILURE SAP CONNECTION - account:'XBP20ACC'"));
}

INSTANTIATE_TEST_SUITE_P(Trackers, TrackWindow, ::testing::Values("Y", "N"),
                         [](const auto& info) { return std::string(info.param[0] == 'Y' ? "OtherTracker" : "Bulk"); });

}  // namespace
