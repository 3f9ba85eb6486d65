// The main road of one SAP job through the agent's real processes: each case builds its own agent
// directory, platform root and ports, and checks the doubles' records and the files the road left.
#include <gtest/gtest.h>

#include <cstdio>
#include <sstream>

#include "tests/e2e/road.h"

namespace {

using e2e::Road;
using e2e::RoadJob;

class RoadTest : public ::testing::Test {
protected:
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
    EXPECT_FALSE(road.daily_lines("[0052]").empty());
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
    EXPECT_FALSE(road.job_file_exists("STATUS", job));
    EXPECT_TRUE(road.stop()) << road.failed_step() << ": " << road.reason();
}

}  // namespace
