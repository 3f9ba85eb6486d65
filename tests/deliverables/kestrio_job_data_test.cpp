// The job-steps view, the job-definition import and a run of an existing job as the agent host
// drives them: the library loaded with dlopen, the calls bound by name, a job submitted into the
// container double's SAP job model, and SAP's selection, instance and definition replies over the
// real transport.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/deliverables/kestrio_job_host.h"

namespace {

using testsupport::OutputAttrs;
using testsupport::RequestAttrs;
using testsupport::SapContainerSetup;
using Pairs = std::vector<std::pair<std::string, std::string>>;

// Fixture for tests that begin with a job already in SAP's job model. Each test calls submit()
// first, since that call makes the connection as well as the job; the later data and action calls
// reuse the same conn. Setting connected there makes the base destructor disconnect when the test
// ends, even when an ASSERT ends it early.
class KestrioJobDataHost : public kestrio_jobs::JobHostTest {
protected:
    // Connects and submits NIGHTLY with one ABAP step as run 0000C/1; its job count.
    std::string submit() {
        // EXPECT is used here because gtest's ASSERT macros return without a value and so do not
        // compile in a function that returns a string. A failure therefore does not stop the test
        // at this point; the callers' ASSERT_EQ on the returned count does.
        RequestAttrs request;
        request.nightly("0000C");
        EXPECT_EQ(host->methods().Connect(nullptr, conn.get(), request.get(), &err), 0) << err.text;
        connected = true;
        auto action = host->fn<ULVAPI_Action_fn>("ULVAPI_JOB_ACTION");
        OutputAttrs out{OutputAttrs::submit_rooms()};
        EXPECT_EQ(action(conn.get(), "SUBMIT", request.get(), out.get(), &err), 0) << err.text;
        return out.value("PROCID");
    }
    // SAP's definition of the submitted job.
    void answer_definition() {
        // One fixed reply feeds two different views. TYP "A" becomes "ABAP PGM" in the steps text
        // and STEP_TYPE "A" in the import; PARAMETER becomes the variant, AUTHCKNAM the user or
        // step owner, and LINCT is looked for only in the import, as PRINT_NUMLINES. Changing a
        // value here means changing the expected results of both tests.
        setup.answer("BAPI_XBP_JOB_DEFINITION_GET",
                     SapContainerSetup::bapi_ok("BAPI_XBP_JOB_DEFINITION_GET")
                         .collection("JOB_HEAD", {{"JOBCLASS", "C"}, {"EXECSERVER", "sapapp1"}})
                         .table("STEP_TBL",
                                {{{"TYP", "A"}, {"PROGRAM", "RSPARAM"}, {"PARAMETER", "DAILY"},
                                  {"AUTHCKNAM", "XBP20USER"}, {"LINCT", "65"}}},
                                0)
                         .str());
    }
};

TEST_F(KestrioJobDataHost, TheStepsOfASubmittedRunAreShown) {
    ASSERT_TRUE(host->loaded()) << host->load_error();
    ASSERT_EQ(submit(), "10000001");
    answer_definition();
    auto open = host->fn<ULVAPI_DataOpen_fn>("ULVAPI_JCL_DATA_OPEN");
    auto read = host->fn<ULVAPI_DataRead_fn>("ULVAPI_JCL_DATA_READ");
    auto close = host->fn<ULVAPI_DataClose_fn>("ULVAPI_JCL_DATA_CLOSE");
    ASSERT_TRUE(open != nullptr && read != nullptr && close != nullptr);
    // These two entry points are only checked for being exported; the test does not call them.
    ASSERT_NE(host->symbol("ULVAPI_JCL_ACTION"), nullptr);
    ASSERT_NE(host->symbol("ULVAPI_JCL_DATA_WRITE"), nullptr);

    // The view names the run alone, 0000C/1, with neither job name nor job count. That the
    // definition request below carries NIGHTLY and 10000001 shows that the run was traced back to
    // the job that submit() created.
    RequestAttrs request{{"OPEN_MODE", "READ"}, {"ORDERNO", "0000C"}, {"RUNNO", "1"}};
    void* handle = nullptr;
    ASSERT_EQ(open(conn.get(), &handle, request.get(), &err), 0) << err.text;
    RequestAttrs next{{"NAVIGATE", "NEXT"}};
    OutputAttrs out{{"TEXT", 2001}};
    // The first read already answers 2, the end of the data, and still delivers text: the three
    // lines come to less than 300 characters and fit the room of 2001 in one piece. A caller has
    // to use the output before it acts on the 2.
    EXPECT_EQ(read(conn.get(), handle, next.get(), out.get(), &err), 2) << err.text;
    EXPECT_EQ(out.value("TEXT"),
              " Step type | Program Name / Command                   | Variant/Params | User        \n" +
                  std::string(87, '-') +
                  "\n ABAP PGM  | RSPARAM                                  | DAILY          | XBP20USER   \n");
    EXPECT_EQ(close(conn.get(), handle, nullptr, &err), 0);
    const auto sent = setup.requests("BAPI_XBP_JOB_DEFINITION_GET");
    // Exactly one definition request covers the submit, the open, the read and the close together.
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].params.at("JOBNAME"), "NIGHTLY");
    EXPECT_EQ(sent[0].params.at("JOBCOUNT"), "10000001");
}

TEST_F(KestrioJobDataHost, ASelectedJobIsImportedAsAttributes) {
    ASSERT_TRUE(host->loaded()) << host->load_error();
    ASSERT_EQ(submit(), "10000001");
    answer_definition();
    // The same single row serves as SELECTED_JOBS and as JOB_HEAD in the select reply, so one job
    // is there to import. Its count is that of the submitted job, which lets the model be asked
    // about it after the open.
    const std::vector<Pairs> heads = {{{"JOBNAME", "NIGHTLY"}, {"JOBCOUNT", "10000001"}}};
    setup.answer("BAPI_XBP_JOB_SELECT", SapContainerSetup::bapi_ok("BAPI_XBP_JOB_SELECT")
                                            .table("SELECTED_JOBS", heads, 0)
                                            .table("JOB_HEAD", heads, 0)
                                            .str());
    auto open = host->fn<ULVAPI_DataOpen_fn>("ULVAPI_JOB_DATA_OPEN");
    auto read = host->fn<ULVAPI_DataRead_fn>("ULVAPI_JOB_DATA_READ");
    auto close = host->fn<ULVAPI_DataClose_fn>("ULVAPI_JOB_DATA_CLOSE");
    ASSERT_TRUE(open != nullptr && read != nullptr && close != nullptr);
    ASSERT_NE(host->symbol("ULVAPI_JOB_DATA_WRITE"), nullptr);

    // Name and owner are given in lower case, while the attributes expected below carry the
    // upper-case spelling of SAP's replies.
    RequestAttrs request{{"SAPR3-JOBNAME", "nightly"}, {"SAPR3-OWNER", "xbp20user"}, {"EXTRACT_MODE", "QRNCREATE"}};
    void* handle = nullptr;
    ASSERT_EQ(open(conn.get(), &handle, request.get(), &err), 0) << err.text;
    ASSERT_NE(handle, nullptr);
    auto job = model.job("10000001");
    ASSERT_TRUE(job.has_value());
    EXPECT_TRUE(job->confirmed);   // the selected jobs are confirmed in SAP

    // The output list starts empty, without the prepared rooms of OutputAttrs: the read adds the
    // attributes itself, and count tells how many there are.
    RequestAttrs out;
    EXPECT_EQ(read(conn.get(), handle, request.get(), out.get(), &err), 0);
    Pairs got;
    for (int i = 0; i < out.get()->count; ++i)
        got.emplace_back(out.get()->Attributes[i].name, out.get()->Attributes[i].value);
    // The comparison covers order as well as content, so an added, missing or moved attribute
    // fails it. JOBNAME and TASKTYPE stand bare while the others have the %% prefix, and the job
    // name appears in both forms. EXECSERVER "sapapp1" arrives as TARGET_SERVER, and the first
    // step is numbered S01.
    EXPECT_EQ(got, (Pairs{{"JOBNAME", "NIGHTLY"},
                          {"%%SAPR3-JOBNAME", "NIGHTLY"},
                          {"%%SAPR3-JOBCOUNT", "10000001"},
                          {"%%SAPR3-JOB_MODE", "EXTERNAL"},
                          {"TASKTYPE", "EXTERNAL"},
                          {"%%SAPR3-JOBCLASS", "C"},
                          {"%%SAPR3-TARGET_SERVER", "sapapp1"},
                          {"%%SAPR3-STEP-S01-STEP_TYPE", "A"},
                          {"%%SAPR3-STEP-S01-OWNER", "XBP20USER"},
                          {"%%SAPR3-STEP-S01-PROGRAM", "RSPARAM"},
                          {"%%SAPR3-STEP-S01-VAR-NAME", "DAILY"},
                          {"%%SAPR3-STEP-S01-PRINT_NUMLINES", "65"}}));
    // Each read hands over one job. With one job selected, the first read answers 0 with its
    // attributes and the second answers 2 for the end.
    EXPECT_EQ(read(conn.get(), handle, request.get(), out.get(), &err), 2);
    EXPECT_EQ(close(conn.get(), handle, nullptr, &err), 0);
    const auto selects = setup.requests("BAPI_XBP_JOB_SELECT");
    // A single select serves the open and both reads; reading on does not ask SAP for the
    // selection again.
    ASSERT_EQ(selects.size(), 1u);
    for (const auto& r : setup.requests()) EXPECT_TRUE(r.well_formed) << r.parse_error;
}

TEST_F(KestrioJobDataHost, ARunOfTheOriginalStartsTheLatestInstanceSapHolds) {
    ASSERT_TRUE(host->loaded()) << host->load_error();
    ASSERT_EQ(submit(), "10000001");
    // SAP's instances of NIGHTLY: the model's job is the latest of the client.
    setup.answer("BAPI_XBP_JOB_COUNT",
                 SapContainerSetup::bapi_ok("BAPI_XBP_JOB_COUNT")
                     .param("NUMBER_OF_JOBS", "2")
                     .table("JOB_TABLE",
                            {{{"JOBNAME", "NIGHTLY"}, {"JOBCOUNT", "09999999"}, {"SDLDATE", "20260101"},
                              {"SDLTIME", "080000"}, {"STATUS", "F"}},
                             {{"JOBNAME", "NIGHTLY"}, {"JOBCOUNT", "10000001"}, {"SDLDATE", "20260102"},
                              {"SDLTIME", "080000"}, {"STATUS", "S"}}},
                            0)
                     .str());
    // A second run, 0000D/1, that starts a job SAP already holds. LAST has to be resolved from the
    // two instances answered above: 10000001, scheduled on 20260102, wins over 09999999 of
    // 20260101. It is also the only one of the two that exists in the job model.
    RequestAttrs request;
    request.job("0000D", "1")
        .add("REQTYPE", "SUBMIT")
        .add("SAPR3-ACCOUNT", "XBP20ACC")
        .add("SAPR3-JOB_MODE", "RUN_ORG")
        .add("SAPR3-JOBCOUNT", "LAST")
        .add("TASKTYPE", "J")
        .add("SAPR3-JOBNAME", "NIGHTLY");
    auto action = host->fn<ULVAPI_Action_fn>("ULVAPI_JOB_ACTION");
    OutputAttrs out{OutputAttrs::submit_rooms()};
    ASSERT_EQ(action(conn.get(), "SUBMIT", request.get(), out.get(), &err), 0) << err.text;
    // The run reports the count of the existing job, not a newly dealt one.
    EXPECT_EQ(out.value("PROCID"), "10000001");
    const auto starts = setup.requests("BAPI_XBP_JOB_START_ASAP");
    const auto immediate = setup.requests("BAPI_XBP_JOB_START_IMMEDIATELY");
    // Either start call is accepted for either run, so the two lists are counted together.
    EXPECT_EQ(starts.size() + immediate.size(), 2u);   // the CREATE run's start and this one
    EXPECT_EQ(model.jobs().size(), 1u);                 // the user's job is run as it stands
}

TEST_F(KestrioJobDataHost, ACopyOfAJobSapHoldsIsTrackedToItsEndAndShowsItsSteps) {
    ASSERT_TRUE(host->loaded()) << host->load_error();
    // Another tracker follows the runs: every TRACK reads the job's status from SAP.
    setup.agent().sap("ENABLE_TRACK", "Y");
    // Definitions come from the job model here instead of from answer_definition(), so the view at
    // the end is built from the copy's own steps.
    model.serve_definitions();
    ASSERT_EQ(submit(), "10000001");

    // The source is named by JOBNAME and JOBCOUNT together, the copy by its target name alone.
    // "nightly_copy" is expected to reach SAP as NIGHTLY_COPY.
    RequestAttrs request;
    request.job("0000F", "1")
        .add("REQTYPE", "SUBMIT")
        .add("SAPR3-ACCOUNT", "XBP20ACC")
        .add("SAPR3-JOB_MODE", "RUN_COPY")
        .add("SAPR3-JOBCOUNT", "10000001")
        .add("SAPR3-JOB_COPY_TARGET_VAL", "nightly_copy")
        .add("TASKTYPE", "J")
        .add("SAPR3-JOBNAME", "NIGHTLY");
    auto action = host->fn<ULVAPI_Action_fn>("ULVAPI_JOB_ACTION");
    OutputAttrs submitted{OutputAttrs::submit_rooms()};
    ASSERT_EQ(action(conn.get(), "SUBMIT", request.get(), submitted.get(), &err), 0) << err.text;
    // The model deals counts in sequence: the source got 10000001, so the copy gets 10000002.
    ASSERT_EQ(submitted.value("PROCID"), "10000002");
    const auto copies = setup.requests("BAPI_XBP_JOB_COPY");
    ASSERT_EQ(copies.size(), 1u);
    EXPECT_EQ(copies[0].params.at("SOURCE_JOBNAME"), "NIGHTLY");
    EXPECT_EQ(copies[0].params.at("SOURCE_JOBCOUNT"), "10000001");
    EXPECT_EQ(copies[0].params.at("TARGET_JOBNAME"), "NIGHTLY_COPY");
    auto copy = model.job("10000002");
    ASSERT_TRUE(copy.has_value());
    EXPECT_EQ(copy->name, "NIGHTLY_COPY");
    EXPECT_TRUE(copy->confirmed);
    EXPECT_TRUE(copy->started);
    // The steps are compared with the source job's as the model holds them now, so the test does
    // not repeat their content.
    EXPECT_EQ(copy->steps, model.job("10000001")->steps);

    // The submit's request is reused because it names the run, 0000F/1. Each of the three passes
    // sees the job one state further on: JOBSTATUS stays 4 while it is released and active and
    // turns 5 once it has finished. A failed pass would shorten the list and fail this comparison
    // too.
    EXPECT_EQ(track_statuses(action, request), (std::vector<std::string>{"4 RELEASED", "4 ACTIVE", "5 FINISHED"}));

    auto open = host->fn<ULVAPI_DataOpen_fn>("ULVAPI_JCL_DATA_OPEN");
    auto read = host->fn<ULVAPI_DataRead_fn>("ULVAPI_JCL_DATA_READ");
    auto close = host->fn<ULVAPI_DataClose_fn>("ULVAPI_JCL_DATA_CLOSE");
    ASSERT_TRUE(open != nullptr && read != nullptr && close != nullptr);
    RequestAttrs view{{"OPEN_MODE", "READ"}, {"ORDERNO", "0000F"}, {"RUNNO", "1"}};
    void* handle = nullptr;
    ASSERT_EQ(open(conn.get(), &handle, view.get(), &err), 0) << err.text;
    RequestAttrs next{{"NAVIGATE", "NEXT"}};
    OutputAttrs text{{"TEXT", 2001}};
    EXPECT_EQ(read(conn.get(), handle, next.get(), text.get(), &err), 2) << err.text;
    // The Variant column is blank, unlike in the test of the submitted run, where the scripted
    // definition supplies DAILY.
    EXPECT_EQ(text.value("TEXT"),
              " Step type | Program Name / Command                   | Variant/Params | User        \n" +
                  std::string(87, '-') +
                  "\n ABAP PGM  | RSPARAM                                  |                | XBP20USER   \n");
    EXPECT_EQ(close(conn.get(), handle, nullptr, &err), 0);
    const auto definitions = setup.requests("BAPI_XBP_JOB_DEFINITION_GET");
    ASSERT_FALSE(definitions.empty());
    // Only the latest definition request is checked, because the number of earlier ones is left
    // open. It has to name the copy; NIGHTLY with 10000001 would mean that the view had followed
    // the source job.
    EXPECT_EQ(definitions.back().params.at("JOBNAME"), "NIGHTLY_COPY");
    EXPECT_EQ(definitions.back().params.at("JOBCOUNT"), "10000002");
    for (const auto& r : setup.requests()) EXPECT_TRUE(r.well_formed) << r.parse_error;
}

}  // namespace
