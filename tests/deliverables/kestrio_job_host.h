// What the tests of the job verbs share as the agent host drives them: the library loaded with
// dlopen against the container double answering as SAP's job model (job names kept as given,
// the connection test answered), one host-owned connection the fixture closes when a test
// connected it, and the tracking of a submitted run through its statuses.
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

class JobHostTest : public ::testing::Test {
protected:
    JobHostTest() {
        setup.agent().sap("QRN_MIXED_CASE", "N");
        setup.answer("VIRTUAL_BAPI_FOR_CONNECT_TEST",
                     testsupport::BapiReplyBuilder("VIRTUAL_BAPI_FOR_CONNECT_TEST").str());
        host = std::make_unique<testsupport::KestrioHost>(KESTRIO_LIB_PATH);
    }
    ~JobHostTest() override {
        if (connected) host->methods().Disconnect(conn.get(), &err);
    }

    // JOBSTATUS and CM_STATUS ("4 RELEASED") of the run after each of passes TRACK_INIT and
    // TRACK pairs; a failed call fails the test and ends the list.
    std::vector<std::string> track_statuses(ULVAPI_Action_fn action, testsupport::RequestAttrs& request,
                                            int passes = 3) {
        std::vector<std::string> statuses;
        for (int pass = 0; pass < passes; ++pass) {
            testsupport::OutputAttrs init{{"SYSOUTSIZE", 32}};
            const int init_rc = action(conn.get(), "TRACK_INIT", request.get(), init.get(), &err);
            EXPECT_EQ(init_rc, 0) << err.text;
            if (init_rc != 0) break;
            testsupport::OutputAttrs out{testsupport::OutputAttrs::track_rooms()};
            const int rc = action(conn.get(), "TRACK", request.get(), out.get(), &err);
            EXPECT_EQ(rc, 0) << err.text;
            if (rc != 0) break;
            statuses.push_back(out.value("JOBSTATUS") + " " + out.value("CM_STATUS"));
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
