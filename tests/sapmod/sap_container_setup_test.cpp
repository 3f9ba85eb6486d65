// The real-transport fixture: a version object opened on one of the agent directory's accounts
// sends its requests over TCP to the container double named by the configuration file.
#include <gtest/gtest.h>

#include <string>

#include "tests/doubles/sap_container_setup.h"

namespace {

using testsupport::SapContainerSetup;

// Checks that requests made through an opened version object arrive at the container double under
// the right account, and that a failed opening reports its reason. The first test scripts one
// answer, runs the same calls on two accounts in turn, then reads back what the double received.
// The second opens an account name that is expected to be unknown and looks only at the null
// object and the error.
TEST(SapContainerSetupTest, AnOpenedObjectReachesTheDoubleWithItsAccount) {
    SapContainerSetup setup;
    setup.answer("BAPI_XBP_JOB_STATUS_GET", SapContainerSetup::bapi_ok("BAPI_XBP_JOB_STATUS_GET").param("STATUS", "F").str());
    for (const char* account : {testsupport::kXbp10Account.name, testsupport::kXbp20Account.name}) {
        ULVError err{};
        testsupport::VersionObject object = setup.open(account, nullptr, &err);
        // A null object must end the test here, because the lines below dereference it.
        ASSERT_NE(object, nullptr) << account << ": " << err.text;
        EXPECT_STREQ(object->GetAccount(), account);
        EXPECT_EQ(object->BE_ABAP_call_virtual_api(&err), 0) << err.text;
        char status[2] = "";
        EXPECT_EQ(object->BE_ABAP_job_status_get("JOB", "12345678", status, &err), 0) << err.text;
        EXPECT_STREQ(status, "F");
    }
    const auto sent = setup.requests("BAPI_XBP_JOB_STATUS_GET");
    ASSERT_EQ(sent.size(), 2u);
    // Index 1 is the second pass of the loop, so this holds only while the XBP 2.0 account comes
    // last in the list.
    EXPECT_EQ(sent[1].destination, testsupport::kXbp20Account.name);
    EXPECT_EQ(sent[1].params.at("JOBCOUNT"), "12345678");
    EXPECT_EQ(setup.keys().size(), 4u);
}

TEST(SapContainerSetupTest, AnUnknownAccountOpensNothingAndSaysWhy) {
    SapContainerSetup setup;
    ULVError err{};
    EXPECT_EQ(setup.open("NOSUCH", nullptr, &err), nullptr);
    EXPECT_NE(err.code, 0);
    EXPECT_NE(std::string(err.text), "");
}

}  // namespace
