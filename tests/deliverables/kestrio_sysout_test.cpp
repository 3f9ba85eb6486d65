// The main road as the agent host drives it, over real transport: a job submitted, tracked to
// its end against the container double's SAP job model, its job log read through SYSOUT while
// it runs, its statistics gathered into the job output and read back whole, then the run
// deleted and its output cleared; a second job killed while it runs ends canceled.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/deliverables/kestrio_job_host.h"

namespace {

using testsupport::BapiReplyBuilder;
using testsupport::HostConnection;
using testsupport::KestrioHost;
using testsupport::OutputAttrs;
using testsupport::RequestAttrs;
using testsupport::SapContainerSetup;
using testsupport::SapJobModel;

// The job's record as STATISTICS gets it once the job has ended; the tests pass F for a finished
// job and A for a canceled one. It starts at 10:00:00 and ends at 10:01:30, the 90 seconds from
// which the first test's elapsed time comes.
BapiReplyBuilder definition(const std::string& status) {
    return SapContainerSetup::bapi_ok("BAPI_XBP_JOB_DEFINITION_GET")
        .collection("JOB_HEAD", {{"STRTDATE", "20261213"}, {"STRTTIME", "100000"}, {"ENDDATE", "20261213"},
                                 {"ENDTIME", "100130"}, {"STATUS", status}, {"EXECSERVER", "sapapp01"}})
        .table("STEP_TBL", {{{"PROGRAM", "RSPARAM"}, {"TYP", "A"}}}, 0);
}

class KestrioSysoutHost : public ::testing::Test {
protected:
    // Runs after all members are built, so the module is already loaded, but before any of its
    // exports is called. The definition's answer is left to the tests, as it depends on how the
    // job ended.
    KestrioSysoutHost() {
        kestrio_jobs::answer_as_sap(setup);
        setup.agent().sap("ENABLE_TRACK", "Y");
        setup.agent().sap("JOBLOGREAD", "Y");
        setup.answer("BAPI_XBP_JOB_JOBLOG_READ",
                     SapContainerSetup::bapi_ok("BAPI_XBP_JOB_JOBLOG_READ")
                         .table("JOB_PROTOCOL",
                                {{{"ENTERDATE", "20261213"}, {"ENTERTIME", "100000"}, {"MSGID", "00"},
                                  {"MSGNO", "516"}, {"TEXT", "Job NIGHTLY started"}}},
                                0)
                         .str());
        // These two lines must turn up, in this order, under the spool heading of the job output.
        setup.answer("BAPI_XBP_JOB_SPOOLLIST_READ",
                     SapContainerSetup::bapi_ok("BAPI_XBP_JOB_SPOOLLIST_READ")
                         .table("SPOOL_LIST", {{{"LINE", "Spool line 1"}}, {{"LINE", "Spool line 2"}}}, 0)
                         .str());
    }

    // The same request serves connect, submit, tracking, statistics and delete. The run number
    // keeps the jobs of the two tests apart, and the order number 0000K is the one the output
    // checks use.
    void request_for(RequestAttrs& request, const std::string& runno, const std::string& jobname) {
        request.job("0000K", runno)
            .add("REQTYPE", "SUBMIT")
            .add("SAPR3-ACCOUNT", "XBP20ACC")
            .add("SAPR3-JOB_MODE", "CREATE")
            .add("TASKTYPE", "J")
            .add("SAPR3-JOBNAME", jobname)
            .add("START_TIME", "20261213100000")
            .add("SAPR3-SPOOL", "*SYSOUT")
            .step(1, {{"STEP_TYPE", "A"}, {"PROGRAM", "RSPARAM"}});
    }
    // One tracking pass. The text it returns has a number and a state, such as 4 RELEASED while
    // the job is still to be followed and 5 FINISHED once it has ended.
    std::string pass(HostConnection& conn, RequestAttrs& request) {
        std::string status;
        kestrio_jobs::track_pass(action, conn, request, &err, &status);
        return status;
    }
    // The job output as SYSOUT reads it; whether the open made a temporary file, and its path.
    std::string read_sysout(HostConnection& conn, RequestAttrs& request, std::string* temp_path = nullptr) {
        auto open = host.fn<ULVAPI_DataOpen_fn>("ULVAPI_SYSOUT_DATA_OPEN");
        auto read = host.fn<ULVAPI_DataRead_fn>("ULVAPI_SYSOUT_DATA_READ");
        auto close = host.fn<ULVAPI_DataClose_fn>("ULVAPI_SYSOUT_DATA_CLOSE");
        void* handle = nullptr;
        EXPECT_EQ(open(conn.get(), &handle, request.get(), &err), 0) << err.text;
        // A text no job output equals, so the caller's comparison fails and the read is never
        // given a null handle.
        if (handle == nullptr) return "<no handle>";
        // The handle's first fields: the stream, the temporary flag, the path.
        struct View {
            // Read by position: a change to the order or size of these fields in the module's
            // handle has to be made here as well.
            void* file;
            int temporary;
            char path[500];
        };
        const auto* view = static_cast<const View*>(handle);
        // Copied now, because the view points into the handle and must not be used after the
        // close. An empty path means that the open made no temporary file.
        if (temp_path != nullptr) *temp_path = view->temporary ? view->path : "";
        RequestAttrs next{{"NAVIGATE", "NEXT"}};
        std::string text;
        // The bound keeps a read that never reports its end from hanging the test.
        for (int i = 0; i < 100; ++i) {
            // New for each read, so a read that delivers nothing cannot add the previous text
            // again.
            OutputAttrs out{{"TEXT", 30720}};
            int rc = read(conn.get(), handle, next.get(), out.get(), &err);
            // Added before the result is looked at, so text that comes along with the final,
            // nonzero result is not lost.
            text += out.value("TEXT");
            if (rc != 0) break;
        }
        EXPECT_EQ(close(conn.get(), handle, nullptr, &err), 0);
        return text;
    }

    // Members are built in this order and need it: the model takes the container from setup, and
    // action is looked up in host.
    SapContainerSetup setup;
    SapJobModel model{setup.container()};
    KestrioHost host{KESTRIO_LIB_PATH};
    ULVAPI_Action_fn action = host.fn<ULVAPI_Action_fn>("ULVAPI_JOB_ACTION");
    // Shared by all calls of a test; its text is what a failed assertion prints.
    ULVError err{};
};

TEST_F(KestrioSysoutHost, SubmitTrackOutputStatisticsDeleteAndClear) {
    ASSERT_TRUE(host.loaded()) << host.load_error();
    auto sysout_action = host.fn<ULVAPI_Action_fn>("ULVAPI_SYSOUT_ACTION");
    ASSERT_NE(sysout_action, nullptr);
    RequestAttrs request;
    request_for(request, "1", "NIGHTLY");
    HostConnection conn{{"LOAD_BALANCING", "NONE"}, {"PROCID_KEEP_DAYS", "0"}};
    ASSERT_EQ(host.methods().Connect(nullptr, conn.get(), request.get(), &err), 0) << err.text;
    OutputAttrs submitted{OutputAttrs::submit_rooms()};
    ASSERT_EQ(action(conn.get(), "SUBMIT", request.get(), submitted.get(), &err), 0) << err.text;

    // Each pass is expected to find the job one state further on. The log is read between the
    // second and third pass, which puts that read while the job is active.
    EXPECT_EQ(pass(conn, request), "4 RELEASED");
    EXPECT_EQ(pass(conn, request), "4 ACTIVE");
    // While it runs: a temporary job output of its job log, gone after the close.
    std::string temp;
    // Made from the log answer of the fixture: 20261213 and 100000 become 2026/12/13 10:00:00,
    // followed by message class 00 and number 516.
    const std::string job_log = "   Date      Time     Class  No.   Message\n"
                                "--------------------+------------+--------\n"
                                "2026/12/13 10:00:00 | 00     516 | Job NIGHTLY started\n";
    EXPECT_EQ(read_sysout(conn, request, &temp), job_log);
    ASSERT_FALSE(temp.empty());
    // The path comes with backslashes, while the check for the file needs forward slashes.
    // Unconverted, the file would not be found and the next check would pass for the wrong reason.
    for (char& c : temp)
        if (c == '\\') c = '/';
    EXPECT_FALSE(setup.agent().dir().exists(temp)) << temp;
    // Reading while the job runs leaves no lasting output; that comes with STATISTICS below.
    EXPECT_FALSE(setup.agent().has_job_output("0000K", "1"));

    EXPECT_EQ(pass(conn, request), "5 FINISHED");
    // Has to be in place before STATISTICS, which takes the end state and the times from it.
    setup.answer("BAPI_XBP_JOB_DEFINITION_GET", definition("F").str());
    OutputAttrs stats{OutputAttrs::stats_rooms("", "")};
    ASSERT_EQ(action(conn.get(), "STATISTICS", request.get(), stats.get(), &err), 0) << err.text;
    EXPECT_EQ(stats.value("EXITSTATUS"), "Y");
    EXPECT_EQ(stats.value("EXITMSG"), "Job Completed");
    // 90 seconds between start and end, given in hundredths: 90 * 100 = 9000.
    EXPECT_EQ(stats.value("ELAPSEDTIME"), "9000");
    const std::string output = setup.agent().job_output("0000K", "1");
    // Found at position 0, so the output opens with the same log text that was read while the job
    // ran; the spool follows it.
    EXPECT_EQ(output.find(job_log), 0u) << output;
    EXPECT_NE(output.find("\nSpool for step 01:\n------------------\nSpool line 1\nSpool line 2\n"), std::string::npos)
        << output;
    EXPECT_EQ(stats.value("SYSOUTSIZE"), std::to_string(output.size()));
    // STATISTICS leaves no object on the connection, so the download that follows runs without
    // one.
    EXPECT_EQ(conn.get()->UserData, nullptr);
    // Read back whole through SYSOUT by a download, which needs no SAP connection.
    RequestAttrs download;
    download.job("0000K", "1").add("REQTYPE", "DWNSYS");
    EXPECT_EQ(read_sysout(conn, download, &temp), output);
    // Once the output is stored, the open reads it directly and makes no temporary file.
    EXPECT_TRUE(temp.empty());

    OutputAttrs deleted{{"SYSOUTSIZE", 32}};
    ASSERT_EQ(action(conn.get(), "DELETE", request.get(), deleted.get(), &err), 0) << err.text;
    EXPECT_FALSE(setup.agent().has_procid("0000K", "1"));
    OutputAttrs none{};
    // Clearing the output is a call of its own, made through another export than DELETE, which is
    // checked above for the run's procid.
    ASSERT_EQ(sysout_action(conn.get(), "CLEAR", request.get(), none.get(), &err), 0) << err.text;
    EXPECT_FALSE(setup.agent().has_job_output("0000K", "1"));
    // Looks back over the requests the double received in the whole test, so a malformed one fails
    // even if its answer was accepted.
    for (const auto& r : setup.requests()) EXPECT_TRUE(r.well_formed) << r.parse_error;
    EXPECT_EQ(host.methods().Disconnect(conn.get(), &err), 0);
}

TEST_F(KestrioSysoutHost, AJobKilledWhileItRunsEndsCanceled) {
    ASSERT_TRUE(host.loaded()) << host.load_error();
    RequestAttrs request;
    request_for(request, "2", "WEEKLY");
    HostConnection conn{{"LOAD_BALANCING", "NONE"}};
    ASSERT_EQ(host.methods().Connect(nullptr, conn.get(), request.get(), &err), 0) << err.text;
    OutputAttrs submitted{OutputAttrs::submit_rooms()};
    ASSERT_EQ(action(conn.get(), "SUBMIT", request.get(), submitted.get(), &err), 0) << err.text;
    // Just one pass, so the kill reaches the job before any pass has reported it finished.
    EXPECT_EQ(pass(conn, request), "4 RELEASED");
    OutputAttrs killed{{"SYSOUTSIZE", 32}};
    ASSERT_EQ(action(conn.get(), "KILL", request.get(), killed.get(), &err), 0) << err.text;
    EXPECT_EQ(pass(conn, request), "5 CANCELED");
    // With A the statistics must report failure, N with exit code 1, where the F of the first test
    // gave Y.
    setup.answer("BAPI_XBP_JOB_DEFINITION_GET", definition("A").str());
    OutputAttrs stats{OutputAttrs::stats_rooms("", "")};
    ASSERT_EQ(action(conn.get(), "STATISTICS", request.get(), stats.get(), &err), 0) << err.text;
    EXPECT_EQ(stats.value("EXITSTATUS"), "N");
    EXPECT_EQ(stats.value("EXITCODE"), "1");
    EXPECT_EQ(stats.value("EXITMSG"), "Job Canceled");
    EXPECT_EQ(host.methods().Disconnect(conn.get(), &err), 0);
}

}  // namespace
