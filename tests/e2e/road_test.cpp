// The main road of one SAP job through the agent's real processes: each case builds its own agent
// directory, platform root and ports, and checks the doubles' records and the files the road left.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <sstream>

#include "tests/doubles/listener_peer_double.h"
#include "tests/e2e/road.h"

namespace {

using e2e::Road;
using e2e::RoadJob;

class RoadTest : public ::testing::Test {
protected:
    // The services' frame admits an administrator only (the account of the service manager).
    void SetUp() override {
        if (::geteuid() != 0) GTEST_SKIP() << "the agent's services run only under an administrator (root)";
    }
    ~RoadTest() override {
        if (HasFailure()) std::fprintf(stderr, "%s\n", report.str().c_str());
    }
    std::ostringstream report;
};

TEST_F(RoadTest, TheMainRoadRunsTheJobExtractsAnotherAndStopsCleanly) {
    Road road(report);
    ASSERT_TRUE(road.run_main()) << road.failed_step() << ": " << road.reason();
    const RoadJob job;
    // The server confirmed the job's started and ended messages; the job was retired to BACKUP.
    int confirmed_states = 0;
    for (const auto& m : road.server().received()) {
        for (const auto& r : m.message.records) {
            if ((r.first == 7 || r.first == 10 || r.first == 11) && m.answer == "C") ++confirmed_states;
        }
    }
    EXPECT_GE(confirmed_states, 2);
    EXPECT_FALSE(road.job_file_exists("STATUS", job));
    const auto backup = road.job_file("BACKUP", job);
    EXPECT_EQ(backup.at("JOBSTATUS"), "5");
    // SAP's job ran its two steps to the end and was confirmed once by the extractor.
    const auto jobs = road.model().jobs();
    ASSERT_EQ(jobs.size(), 1u);
    EXPECT_EQ(jobs[0].steps.size(), 2u);
    EXPECT_EQ(jobs[0].status, "F");
    EXPECT_TRUE(jobs[0].confirmed);
    EXPECT_EQ(backup.at("PROCID"), jobs[0].count);
    // The stop left nothing running and the extractor's marks gone.
    EXPECT_TRUE(road.road_processes().empty());
    EXPECT_EQ(road.table_value("DATA/SAP.dat", "START_EXTRACTOR"), "N");
    EXPECT_FALSE(road.daily_lines(52).empty());
    // The example's tables served every process: the daily log has each step's line in its own
    // words, the listener found the tracker where it starts it, the tracker its event port.
    for (int code : {19, 40, 53, 34, 1, 30, 2, 52, 20}) {
        const auto lines = road.daily_lines(code);
        ASSERT_FALSE(lines.empty()) << "no daily-log line " << code << " in\n" << road.daily_log();
        EXPECT_EQ(lines.front().find('%'), std::string::npos) << lines.front();
    }
    EXPECT_FALSE(road.daily_lines(2, "Job ROADJOB (order 0000R, run 00001) ended OK after ").empty())
        << road.daily_log();
    // No program the agent starts is missing (the agent's Java process, which the tracker's watchdog
    // asks for, is no part of this system), and no table it reads.
    std::istringstream traces(road.traces());
    for (std::string l; std::getline(traces, l);) {
        if (l.find("Failed to create process using") != std::string::npos) {
            EXPECT_NE(l.find("EXE\\qrnagj.cmd"), std::string::npos) << l;
        }
        EXPECT_EQ(l.find("MSGTBL.dat' - "), std::string::npos) << l;
        EXPECT_EQ(l.find("Cannot find TRACKER_EVENT_PORT"), std::string::npos) << l;
    }
}

// A job of an account that DATA\sapacc.dat does not hold ends failed with the module's reason.
TEST_F(RoadTest, AnOrderForAnUnknownAccountEndsFailedWithTheModulesReason) {
    Road road(report);
    ASSERT_TRUE(road.start()) << road.failed_step() << ": " << road.reason();
    RoadJob job;
    job.account = "NOSUCHACC";
    ASSERT_FALSE(road.order(job).empty());
    e2e::JobSeen seen;
    ASSERT_TRUE(road.wait_job_end(job, &seen)) << road.reason();
    EXPECT_EQ(seen.jobstatus, "3");
    EXPECT_EQ(seen.exitcode, "1");
    EXPECT_NE(seen.exitmsg.find("NOSUCHACC"), std::string::npos) << seen.exitmsg;
    // The reason names no file; the module's trace beside it names the accounts file.
    EXPECT_NE(road.traces().find("the account 'NOSUCHACC' is neither a section of DATA\\sapacc.dat"),
              std::string::npos);
    EXPECT_FALSE(road.job_file_exists("STATUS", job));
    EXPECT_TRUE(road.stop()) << road.failed_step() << ": " << road.reason();
}

}  // namespace

// ---- Bad input and failures on the road: each is told clearly and loses nothing.

class RoadFailureTest : public RoadTest {
protected:
    void SetUp() override {
        RoadTest::SetUp();
        if (IsSkipped()) return;
        ASSERT_TRUE(road.start()) << road.failed_step() << ": " << road.reason();
    }
    void TearDown() override {
        if (IsSkipped()) return;
        EXPECT_TRUE(road.stop()) << road.failed_step() << ": " << road.reason();
        if (HasFailure()) std::fprintf(stderr, "agent directory kept in %s\n", road.keep_copy().c_str());
    }

    // Orders the job and waits for its end; the values the server was told.
    e2e::JobSeen run(const RoadJob& job) {
        e2e::JobSeen seen;
        EXPECT_FALSE(road.order(job).empty());
        EXPECT_TRUE(road.wait_job_end(job, &seen)) << road.reason();
        return seen;
    }

    Road road{report};
};

TEST_F(RoadFailureTest, JunkAndAnOversizedFrameEndTheirSessionAndTheListenerGoesOn) {
    const std::string oversized = "a ffffffff" + std::string(64, 'x');
    for (const std::string& bytes : {std::string("this is no message at all, only junk\r\n"), oversized}) {
        testsupport::ListenerPeerDouble peer;
        ASSERT_TRUE(peer.connect(road.listener_port()));
        peer.send(bytes);
        testsupport::SchedMessage answer;
        // Either an error record comes back or the session is closed.
        if (peer.read(&answer, 15000)) {
            EXPECT_EQ(answer.first_type(), 4) << bytes;
        }
    }
    EXPECT_TRUE(road.ping()) << road.reason();
    EXPECT_EQ(run(RoadJob{}).jobstatus, "5");
}

TEST_F(RoadFailureTest, AStatusReadTheContainerLeavesUnansweredIsTracedAndTheJobStillEnds) {
    road.model().close_next_status_read();
    const RoadJob job;
    const e2e::JobSeen seen = run(job);
    EXPECT_EQ(seen.jobstatus, "5");
    EXPECT_EQ(road.messages_of(job, 7), 1);
    EXPECT_NE(road.traces().find("RemoteAccessor call failed: Recv() failed"), std::string::npos);
}

TEST_F(RoadFailureTest, AWithheldEndConfirmationRetiresTheJobWithoutResendingAndTheTrackRequestTellsItsEnd) {
    road.server().withhold_confirmations(1);
    const RoadJob job;
    const e2e::JobSeen seen = run(job);
    EXPECT_EQ(seen.jobstatus, "5");
    EXPECT_EQ(road.messages_of(job, 7), 1);
    int type = 0;
    const auto tracked = road.track(job, &type);
    EXPECT_EQ(type, 7);
    EXPECT_EQ(tracked.count("JOBSTATUS") != 0 ? tracked.at("JOBSTATUS") : "", "5");
    EXPECT_FALSE(road.job_file_exists("STATUS", job));
}

TEST_F(RoadFailureTest, AKilledTrackerIsStartedAgainAndTracksTheJobToItsEndFromItsStatusFile) {
    road.model().hold_running(true);
    const RoadJob job;
    ASSERT_FALSE(road.order(job).empty());
    ASSERT_TRUE(Road::eventually(
        [&] {
            const auto jobs = road.model().jobs();
            return !jobs.empty() && jobs[0].status == "R";
        },
        30));
    const int first = road.tracker_pid();
    ASSERT_GT(first, 0);
    ASSERT_EQ(::kill(first, SIGKILL), 0);
    ASSERT_TRUE(Road::eventually([&] { return road.tracker_pid() != first && road.tracker_pid() != 0; }, 30))
        << road.daily_log();
    EXPECT_TRUE(road.job_file_exists("STATUS", job));
    road.model().hold_running(false);
    e2e::JobSeen seen;
    ASSERT_TRUE(road.wait_job_end(job, &seen)) << road.reason();
    EXPECT_EQ(seen.jobstatus, "5");
}

TEST_F(RoadFailureTest, ARefusedOrderOfTheExtractorIsHeldBackOrderedAgainAndConfirmedOnce) {
    road.server().refuse_orders(true);
    const RoadJob job;
    const e2e::JobSeen seen = run(job);
    ASSERT_TRUE(road.model().job(seen.procid).has_value());
    auto answered = [&](const std::string& answer) {
        int n = 0;
        for (const auto& m : road.server().received()) {
            n += testsupport::RoadSchedulerDouble::utility_text(m.message).rfind("qrnorder", 0) == 0 && m.answer == answer;
        }
        return n;
    };
    auto extractor_confirmations = [&] {
        int n = 0;
        for (const auto& c : road.model().confirmations()) n += c.orderno.empty();
        return n;
    };
    ASSERT_TRUE(Road::eventually([&] { return answered("N") > 0; }, 75));
    EXPECT_EQ(extractor_confirmations(), 0);
    road.server().refuse_orders(false);
    ASSERT_TRUE(Road::eventually([&] { return answered("Y") > 0; }, 60));
    ASSERT_TRUE(Road::eventually([&] { return extractor_confirmations() > 0; }, 30));
    EXPECT_EQ(extractor_confirmations(), 1);
    EXPECT_EQ(answered("Y"), 1);
}

TEST_F(RoadFailureTest, AnOrderWithoutItsRunNumberIsRefusedAndTheNextOneRuns) {
    RoadJob broken;
    broken.orderno = "0000B";
    broken.with_runno = false;
    const auto answer = road.order(broken);
    ASSERT_FALSE(answer.empty());
    std::string told;
    for (const auto& m : answer) {
        for (const auto& r : m.records) told += std::to_string(r.first) + ":" + r.second + "|";
    }
    EXPECT_NE(told.find("Corrupted job submission message."), std::string::npos) << told;
    EXPECT_FALSE(road.job_file_exists("STATUS", broken));
    EXPECT_FALSE(road.job_file_exists("BACKUP", broken));
    EXPECT_EQ(run(RoadJob{}).jobstatus, "5");
}
