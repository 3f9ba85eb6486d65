// The job verbs as the agent host drives them: the library loaded with dlopen, the connection's
// version object made by ULVAPI_Connect, and ULVAPI_JOB_ACTION bound by name, against the
// container double answering as SAP's job model.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/deliverables/kestrio_job_host.h"

namespace {

using testsupport::OutputAttrs;
using testsupport::RequestAttrs;

class KestrioJobHost : public kestrio_jobs::JobHostTest {
protected:
    std::vector<std::string> job_keys() const {
        std::vector<std::string> keys;
        for (const std::string& k : setup.keys())
            if (k != "VIRTUAL_BAPI_FOR_CONNECT_TEST") keys.push_back(k);
        return keys;
    }
};

TEST_F(KestrioJobHost, SubmitCreatesTheJobInSapAndKillAbortsItUnderTheSubmitter) {
    ASSERT_TRUE(host->loaded()) << host->load_error();
    auto action = host->fn<ULVAPI_Action_fn>("ULVAPI_JOB_ACTION");
    ASSERT_NE(action, nullptr);

    RequestAttrs request;
    request.nightly("0000B").step(2, {{"STEP_TYPE", "E"}, {"PROGRAM", "/usr/bin/true"}});
    ASSERT_EQ(host->methods().Connect(nullptr, conn.get(), request.get(), &err), 0) << err.text;
    connected = true;
    ASSERT_NE(conn.get()->UserData, nullptr);

    OutputAttrs out{OutputAttrs::submit_rooms()};
    ASSERT_EQ(action(conn.get(), "SUBMIT", request.get(), out.get(), &err), 0) << err.text;
    EXPECT_EQ(job_keys(), (std::vector<std::string>{"BAPI_XBP_JOB_OPEN", "BAPI_XBP_JOB_ADD_ABAP_STEP",
                                                    "BAPI_XBP_ADD_JOB_STEP", "BAPI_XBP_JOB_CLOSE",
                                                    "BAPI_XBP_CONFIRM_JOB", "BAPI_XBP_JOB_START_IMMEDIATELY"}));
    EXPECT_EQ(out.value("PROCID"), "10000001") << setup.agent().procid_text("0000B", "1");
    auto job = model.job("10000001");
    ASSERT_TRUE(job.has_value());
    EXPECT_EQ(job->name, "NIGHTLY");
    EXPECT_EQ(job->steps.size(), 2u);
    EXPECT_EQ(job->status, "S");
    EXPECT_TRUE(job->confirmed);

    // The run was submitted by another SAP user than the connection's: the abort goes under it.
    std::string procid = setup.agent().procid_text("0000B", "1");
    const std::string from = "XBP20USER";
    const auto at = procid.find(from);
    ASSERT_NE(at, std::string::npos) << procid;
    procid.replace(at, from.size(), "OPERATOR1");
    setup.agent().dir().write("PROCID/0000B_1.DAT", procid);

    OutputAttrs kill_out{{"SYSOUTSIZE", 32}};
    ASSERT_EQ(action(conn.get(), "KILL", request.get(), kill_out.get(), &err), 0) << err.text;
    job = model.job("10000001");
    ASSERT_TRUE(job.has_value());
    EXPECT_EQ(job->status, "A");
    EXPECT_EQ(job->aborted_by, "OPERATOR1");
    for (const auto& r : setup.requests()) {
        EXPECT_TRUE(r.well_formed) << r.parse_error;
        EXPECT_EQ(r.destination, "XBP20ACC");
    }
}

}  // namespace
