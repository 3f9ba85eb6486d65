// What the tests of the job verbs share as the agent host drives them: the container double
// answering as SAP's job model, a tracking pass of the host, and the fixture that loads the
// library with dlopen and holds one host-owned connection, closed when a test connected it.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "common/be_connection.h"
#include "tests/doubles/job_outputs.h"
#include "tests/doubles/kestrio_host.h"
#include "tests/doubles/sap_container_setup.h"

namespace kestrio_jobs {

// The container double as the host's tests start: job names kept as given (QRN_MIXED_CASE "N")
// and the connection test answered.
inline void answer_as_sap(testsupport::SapContainerSetup& setup) {
    setup.agent().sap("QRN_MIXED_CASE", "N");
    setup.answer("VIRTUAL_BAPI_FOR_CONNECT_TEST", testsupport::BapiReplyBuilder("VIRTUAL_BAPI_FOR_CONNECT_TEST").str());
}

// One tracking pass of the host on the run of request: TRACK_INIT, then TRACK; into status its
// JOBSTATUS and CM_STATUS ("4 RELEASED"). false, with the test failed, when a call failed.
inline bool track_pass(ULVAPI_Action_fn action, testsupport::HostConnection& conn, testsupport::RequestAttrs& request,
                       ULVError* err, std::string* status) {
    testsupport::OutputAttrs init{{"SYSOUTSIZE", 32}};
    const int init_rc = action(conn.get(), "TRACK_INIT", request.get(), init.get(), err);
    EXPECT_EQ(init_rc, 0) << err->text;
    if (init_rc != 0) return false;
    testsupport::OutputAttrs out{testsupport::OutputAttrs::track_rooms()};
    const int rc = action(conn.get(), "TRACK", request.get(), out.get(), err);
    EXPECT_EQ(rc, 0) << err->text;
    if (rc != 0) return false;
    *status = out.value("JOBSTATUS") + " " + out.value("CM_STATUS");
    return true;
}

class JobHostTest : public ::testing::Test {
protected:
    JobHostTest() {
        answer_as_sap(setup);
        host = std::make_unique<testsupport::KestrioHost>(KESTRIO_LIB_PATH);
    }
    ~JobHostTest() override {
        if (connected) host->methods().Disconnect(conn.get(), &err);
    }

    // The status of the run on conn after each of passes tracking passes; a failed call fails
    // the test and ends the list.
    std::vector<std::string> track_statuses(ULVAPI_Action_fn action, testsupport::RequestAttrs& request,
                                            int passes = 3) {
        std::vector<std::string> statuses;
        for (int pass = 0; pass < passes; ++pass) {
            std::string status;
            if (!track_pass(action, conn, request, &err, &status)) break;
            statuses.push_back(status);
        }
        return statuses;
    }

    testsupport::SapContainerSetup setup;
    testsupport::SapJobModel model{setup.container()};
    std::unique_ptr<testsupport::KestrioHost> host;
    testsupport::HostConnection conn{{"LOAD_BALANCING", "NONE"}};
    bool connected = false;
    ULVError err{};
};

}  // namespace kestrio_jobs
