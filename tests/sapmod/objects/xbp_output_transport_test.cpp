// Job output over real transport: the object the environment opens for an account sends the
// job-log command and the page-range spool reads over TCP to the container double.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "runtime/core/gm_param.h"
#include "tests/doubles/sap_container_setup.h"

namespace {

using testsupport::Pairs;
using testsupport::SapContainerSetup;

// The job name and the path hold <, > and &, which have a meaning of their own in XML. The request
// has to parse, and the parsed body has to give back the same characters, so both escaping too
// little and escaping twice would show here.
TEST(XbpOutputTransport, JobLogCommandCarriesMarkupCharactersUnchanged) {
    SapContainerSetup setup;
    setup.answer("QRNSAP_JOB_LOG_READ_REQUEST", testsupport::container_reply("<REQUEST_RESULT>OK</REQUEST_RESULT>"));
    ULVError err{};
    testsupport::VersionObject object = setup.open("XBP20ACC", nullptr, &err);
    ASSERT_NE(object, nullptr) << err.text;
    // These two values are not arguments of the read below; they come back as the orderno and
    // runno pairs of the body.
    object->SetOrderno("42");
    object->SetRunno("3");

    const std::string name = "PAY<EU>&CO";
    const std::string path = "SYSOUT\\PAY<EU>&CO_42_3.DAT";
    ASSERT_EQ(object->BE_ABAP_direct_proc_job_joblog_read(name.c_str(), "00000017", path.c_str(), &err), 0)
        << err.text;

    const auto sent = setup.requests("QRNSAP_JOB_LOG_READ_REQUEST");
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_TRUE(sent[0].well_formed) << sent[0].parse_error;
    EXPECT_TRUE(sent[0].oddities.empty());
    EXPECT_EQ(sent[0].destination, "XBP20ACC");
    // requestID and DBGLVL are compared with fields of the same captured request, so no fixed
    // value is expected for them.
    EXPECT_EQ(sent[0].body, (Pairs{{"JOBNAME", name}, {"JOBCOUNT", "00000017"}, {"SYSOUT_PATH", path},
                                   {"orderno", "42"}, {"runno", "3"}, {"requestID", sent[0].request_id},
                                   {"DBGLVL", sent[0].dbglvl}}));
}

// Builds one reply: each string becomes a row with a single LINE field, the field that the read
// loop in the test below asks for.
std::string spool_page(const std::vector<std::string>& lines) {
    std::vector<Pairs> rows;
    for (const std::string& l : lines) rows.push_back({{"LINE", l}});
    return SapContainerSetup::bapi_ok("BAPI_XBP_JOB_READ_SINGLE_SPOOL").table("SPOOL_LIST", rows, 0).str();
}

// The two queued replies are used up in order, so the range 1 to 2 gets the first and 3 to 4 the
// second.
TEST(XbpOutputTransport, SpoolReadInTwoPageRanges) {
    SapContainerSetup setup;
    // This setting is what the RAW=X pair expected in both requests goes back to.
    setup.agent().sap("RAW_SPOOL", "Y");
    setup.answer("BAPI_XBP_JOB_READ_SINGLE_SPOOL",
                 {spool_page({"page 1 line 1", "page 2 line 1"}), spool_page({"page 3 line 1"})});
    ULVError err{};
    testsupport::VersionObject object = setup.open("XBP10ACC", nullptr, &err);
    ASSERT_NE(object, nullptr) << err.text;

    std::string lines;
    // The second range asks for two pages but its reply has one line; a short range still has to
    // return 0.
    for (const auto& [first, last] : {std::pair{1, 2}, std::pair{3, 4}}) {
        // A fresh table for each range keeps rows of the first out of the second; it is deleted at
        // the end of the pass.
        BE_SAPR3_JCO_table table{};
        ASSERT_EQ(object->BE_ABAP_job_spoollist_chunk_read("PAY", "00000017", 1, "4711", &table, first, last, &err), 0)
            << err.text;
        ULVLIST_reset(&table.rows);
        void* data = nullptr;
        std::uint32_t len = 0;
        while (ULVLIST_next_ptr(&table.rows, &data, &len) == GM_RC_OK) {
            // Starting out empty keeps the buffer a terminated string even if nothing is written
            // to it.
            char line[256] = "";
            GM_PARAM_list_get(static_cast<ULVLIST_handle_typ*>(data), "LINE", line, sizeof line);
            lines += std::string(line) + ";";
        }
        BE_COMMON_JCO_table_delete(&table);
    }
    EXPECT_EQ(lines, "page 1 line 1;page 2 line 1;page 3 line 1;");

    const auto sent = setup.requests("BAPI_XBP_JOB_READ_SINGLE_SPOOL");
    ASSERT_EQ(sent.size(), 2u);
    for (std::size_t i = 0; i < sent.size(); ++i) {
        EXPECT_TRUE(sent[i].well_formed) << sent[i].parse_error;
        EXPECT_EQ(sent[i].import_params(),
                  (Pairs{{"RAW", "X"}, {"EXTERNAL_USER_NAME", "XBP10USER"}, {"FIRST_PAGE", i == 0 ? "1" : "3"},
                         {"LAST_PAGE", i == 0 ? "2" : "4"}, {"SPOOL_REQUEST", "4711"}}));
    }
}

}  // namespace
