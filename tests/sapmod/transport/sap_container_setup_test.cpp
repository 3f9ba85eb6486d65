// The real-transport fixture: a version object opened on one of the agent directory's accounts
// sends its requests over TCP to the container double named by the configuration file.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "tests/doubles/sap_container_setup.h"

namespace {

using testsupport::SapContainerSetup;

TEST(SapContainerSetupTest, AnOpenedObjectReachesTheDoubleWithItsAccount) {
    SapContainerSetup setup;
    setup.answer("BAPI_XBP_JOB_STATUS_GET", SapContainerSetup::bapi_ok("BAPI_XBP_JOB_STATUS_GET").param("STATUS", "F").str());
    for (const char* account : {testsupport::kXbp10Account.name, testsupport::kXbp20Account.name}) {
        ULVError err{};
        testsupport::VersionObject object = setup.open(account, nullptr, &err);
        ASSERT_NE(object, nullptr) << account << ": " << err.text;
        EXPECT_STREQ(object->GetAccount(), account);
        EXPECT_EQ(object->BE_ABAP_call_virtual_api(&err), 0) << err.text;
        char status[2] = "";
        EXPECT_EQ(object->BE_ABAP_job_status_get("JOB", "12345678", status, &err), 0) << err.text;
        EXPECT_STREQ(status, "F");
    }
    const auto sent = setup.requests("BAPI_XBP_JOB_STATUS_GET");
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(sent[1].destination, testsupport::kXbp20Account.name);
    EXPECT_EQ(sent[1].params.at("JOBCOUNT"), "12345678");
    EXPECT_EQ(setup.keys().size(), 4u);
}

// As SAP, the double runs no XBP function without an external user, whatever the script says;
// a call that is no XBP function is answered as scripted.
TEST(SapContainerSetupTest, AnXbpCallWithoutTheExternalUserIsRefusedAsSapRefusesIt) {
    SapContainerSetup setup;
    setup.answer("BAPI_XBP_JOB_STATUS_GET",
                 SapContainerSetup::bapi_ok("BAPI_XBP_JOB_STATUS_GET").param("STATUS", "F").str());
    ULVError err{};
    testsupport::VersionObject object = setup.open(testsupport::kXbp20Account.name, nullptr, &err);
    ASSERT_NE(object, nullptr) << err.text;
    object->SetOwner("");
    EXPECT_EQ(object->BE_ABAP_call_virtual_api(&err), 0) << err.text;
    char status[2] = "";
    EXPECT_NE(object->BE_ABAP_job_status_get("JOB", "12345678", status, &err), 0);
    EXPECT_NE(std::string(err.text).find("Import parameter EXTERNAL_USER_NAME is missing or empty"), std::string::npos)
        << err.text;
    EXPECT_STREQ(status, "");
    const auto sent = setup.requests("BAPI_XBP_JOB_STATUS_GET");
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].params.at("EXTERNAL_USER_NAME"), "");
}

TEST(SapContainerSetupTest, AnUnknownAccountOpensNothingAndSaysWhy) {
    SapContainerSetup setup;
    ULVError err{};
    EXPECT_EQ(setup.open("NOSUCH", nullptr, &err), nullptr);
    EXPECT_NE(err.code, 0);
    EXPECT_NE(std::string(err.text), "");
}

}  // namespace

namespace {

// The job model: a job exists from its open, runs S, R, F over status reads once started,
// aborts only while active, and a job it does not hold gets an SAP error.
TEST(SapJobModelTest, AJobLivesThroughItsStatusReads) {
    SapContainerSetup setup;
    testsupport::SapJobModel model(setup.container(), 500);
    ULVError err{};
    testsupport::VersionObject object = setup.open(testsupport::kXbp20Account.name, nullptr, &err);
    ASSERT_NE(object, nullptr) << err.text;
    char jobcount[9] = "";
    int created = 0;
    ASSERT_EQ(object->BE_ABAP_job_open("NIGHTLY", jobcount, "C", &created, &err), 0) << err.text;
    EXPECT_STREQ(jobcount, "500");

    BE_SAPR3_start_options start{};
    std::strcpy(start.start_mode, "X");
    EXPECT_NE(object->BE_ABAP_start_job("NIGHTLY", jobcount, &start, nullptr, &err), 0);   // not closed yet
    ASSERT_EQ(object->BE_ABAP_job_close("NIGHTLY", jobcount, "", nullptr, &err), 0) << err.text;
    ASSERT_EQ(object->BE_ABAP_start_job("NIGHTLY", jobcount, &start, nullptr, &err), 0) << err.text;
    std::string seen;
    for (int i = 0; i < 4; ++i) {
        char status[2] = "";
        ASSERT_EQ(object->BE_ABAP_job_status_get("NIGHTLY", jobcount, status, &err), 0) << err.text;
        seen += status;
    }
    EXPECT_EQ(seen, "SRFF");
    EXPECT_NE(object->BE_ABAP_job_abort("NIGHTLY", jobcount, &err), 0);   // finished
    ASSERT_EQ(object->BE_ABAP_job_delete("NIGHTLY", jobcount, &err), 0) << err.text;
    EXPECT_FALSE(model.job("500").has_value());
    char status[2] = "";
    EXPECT_NE(object->BE_ABAP_job_status_get("NIGHTLY", jobcount, status, &err), 0);

    // Other keys still come from the script.
    setup.answer("BAPI_XBP_EVENT_RAISE", SapContainerSetup::bapi_ok("BAPI_XBP_EVENT_RAISE").str());
    EXPECT_EQ(object->BE_ABAP_raise_event("EV", "", &err), 0) << err.text;
}

}  // namespace
