// A job's whole way through the XBP objects over real transport: the object the environment
// opens for an account sends each request over TCP to the container double.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "tests/doubles/sap_container_setup.h"

namespace {

using testsupport::RequestAttrs;
using testsupport::SapContainerSetup;

// One account with the exact order of requests expected from it. The same keys also decide which
// replies are prepared, so a request outside the list has no prepared answer.
struct Flow {
    const char* account;
    std::vector<std::string> keys;
};

// The same six calls run for both accounts but give different traffic: seven requests for XBP10ACC
// and six for XBP20ACC. The external step, for example, goes out under another function name in
// each.
TEST(XbpTransport, OpenStepsCloseConfirmAndStartReachTheContainer) {
    const Flow flows[] = {
        {"XBP10ACC",
         {"BAPI_XBP_JOB_OPEN", "BAPI_XBP_JOB_ADD_ABAP_STEP", "/ZORQVANT/ABAP_STEP_PARM_ADD",
          "BAPI_XBP_JOB_ADD_EXT_STEP", "BAPI_XBP_JOB_CLOSE", "/ZORQVANT/MARK_AS_QRN", "BAPI_XBP_JOB_START_ASAP"}},
        {"XBP20ACC",
         {"BAPI_XBP_JOB_OPEN", "BAPI_XBP_JOB_ADD_ABAP_STEP", "BAPI_XBP_ADD_JOB_STEP", "BAPI_XBP_JOB_CLOSE",
          "BAPI_XBP_CONFIRM_JOB", "BAPI_XBP_JOB_START_ASAP"}},
    };
    for (const Flow& f : flows) {
        SCOPED_TRACE(f.account);
        // A new setup for each account keeps the recorded requests of one flow out of the
        // comparison for the next.
        SapContainerSetup setup;
        for (const std::string& key : f.keys) {
            auto reply = SapContainerSetup::bapi_ok(key);
            // Only the open reply carries a job count; the later calls need it to name the job.
            if (key == "BAPI_XBP_JOB_OPEN") reply.param("JOBCOUNT", "20260001");
            setup.answer(key, reply.str());
        }
        ULVError err{};
        testsupport::VersionObject object = setup.open(f.account, nullptr, &err);
        ASSERT_NE(object, nullptr) << err.text;
        // Order number and run number match those given to the request attributes below.
        object->SetOrderno("42");
        object->SetRunno("3");

        // Eight characters and the terminator. The open call fills it, and each later call passes
        // it on.
        char jobcount[9] = "";
        int created = 0;
        ASSERT_EQ(object->BE_ABAP_job_open("NIGHTLY", jobcount, "C", &created, &err), 0) << err.text;
        EXPECT_STREQ(jobcount, "20260001");
        EXPECT_EQ(created, 1);

        RequestAttrs request;
        request.job("42", "3").add("SAPR3-ACCOUNT", f.account);
        request.step(1, {{"PROGRAM", "RSPARAM"}, {"PRINT_COPIES", "2"}});
        ASSERT_EQ(object->BE_ABAP_create_abap_step(1, "ADD", "NIGHTLY", jobcount, request.get(), &err), 0) << err.text;

        // Zeroed first, so that the fields not set here are empty.
        BE_SAPR3_job_step ext{};
        std::strcpy(ext.Program, "/usr/bin/true");
        std::strcpy(ext.Termcntl, "C");
        ASSERT_EQ(object->BE_ABAP_job_add_or_modify_ext_step("E", "NIGHTLY", jobcount, &ext, 0, "ADD", &err), 0)
            << err.text;
        ASSERT_EQ(object->BE_ABAP_job_close("NIGHTLY", jobcount, "", nullptr, &err), 0) << err.text;
        ASSERT_EQ(object->BE_ABAP_confirm_one_job("G", "NIGHTLY", jobcount, &err), 0) << err.text;
        BE_SAPR3_start_options start{};
        // In both flows this mode goes out as BAPI_XBP_JOB_START_ASAP.
        std::strcpy(start.start_mode, "X");
        ASSERT_EQ(object->BE_ABAP_start_job("NIGHTLY", jobcount, &start, request.get(), &err), 0) << err.text;

        // Compares the whole sequence, so a missing, extra or swapped request fails.
        EXPECT_EQ(setup.keys(), f.keys);
        for (const auto& r : setup.requests()) {
            EXPECT_TRUE(r.well_formed) << r.parse_error;
            // The account name given to open must arrive as the destination of each request.
            EXPECT_EQ(r.destination, f.account);
            EXPECT_TRUE(r.oddities.empty()) << r.key();
        }
        const auto step = setup.requests("BAPI_XBP_JOB_ADD_ABAP_STEP");
        ASSERT_EQ(step.size(), 1u);
        // The count returned by the open reply comes back in the step request, which shows that it
        // was really handed from one call to the next.
        EXPECT_EQ(step[0].params.at("JOBCOUNT"), "20260001");
        EXPECT_EQ(step[0].params.at("ABAP_PROGRAM_NAME"), "RSPARAM");
    }
}

}  // namespace
