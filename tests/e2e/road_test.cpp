// The main road of one SAP job through the agent's real processes: each case builds its own agent
// directory, platform root and ports, and checks the doubles' records and the files the road left.
#include <gtest/gtest.h>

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
    EXPECT_TRUE(road.run_main()) << road.failed_step() << ": " << road.reason();
}

}  // namespace
