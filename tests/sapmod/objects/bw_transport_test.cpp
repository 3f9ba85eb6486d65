// BW operations over real transport: a BW 3.x account opened through the environment sends
// its InfoPackage and process-chain requests over TCP to the container double, and the parent
// files of a chain's process jobs are read back by the extractor's reader.
#include <gtest/gtest.h>

#include <string>

#include "jobs/be_bw.h"
#include "jobs/be_child.h"
#include "extract/be_xt_records.h"
#include "objects/bw30B.h"
#include "runtime/core/gm_param.h"
#include "tests/doubles/sap_container_setup.h"

namespace {

using testsupport::BapiReplyBuilder;
using testsupport::RequestAttrs;
using testsupport::SapContainerSetup;

// This one name is the key the settings are filed under, the destination expected on the start
// request and the account expected in the parent file.
constexpr const char* kBwAccount = "BW30ACC";

class BwTransportTest : public ::testing::Test {
protected:
    // The settings must be in place before a test calls open, because the object's class follows
    // from them: XBP30 with the application version BW 3.<X> gives the BW30B that the first test
    // checks for.
    BwTransportTest() {
        const std::pair<const char*, const char*> keys[] = {
            {"XBP_VERSION", "XBP30"}, {"APP_VERSION", "BW 3.<X>"}, {"SAPR3-USER", "BWUSER"},
            {"SAPR3-LANG", "E"},      {"SAPR3-CLIENT", "400"},   {"USE_EXTENDED", "N"},
            {"SAPR3-R3NAME", "BW3"},  {"SAPR3-ASHOST", "host-bw3"}, {"SAPR3-SYSNR", "00"}};
        for (const auto& [k, v] : keys) setup.agent().account(kBwAccount, k, v);
        setup.agent().sap("QRN_MIXED_CASE", "N");
        setup.agent().sap("MAX_PC_GRID_ROWS", "5");
    }
    SapContainerSetup setup;
};

TEST_F(BwTransportTest, InfoPackageIsStartedAndItsStatusRead) {
    // The RETURN table is present but empty, so no message speaks against the start, and RNR_9 has
    // to come from the REQUESTID parameter.
    setup.answer("BAPI_IPAK_START", BapiReplyBuilder("BAPI_IPAK_START").param("REQUESTID", "RNR_9").table("RETURN", {}, 0).str());
    setup.answer("BAPI_ISREQUEST_GETSTATUS",
                 SapContainerSetup::bapi_ok("BAPI_ISREQUEST_GETSTATUS").param("TECHSTATUS", "G").str());
    RequestAttrs request{{"ORDERNO", "ORD1"},
                         {"RUNNO", "1"},
                         {"REQTYPE", "JOB"},
                         {"SAPR3-JOB_MODE", "IP_RUN_ORG"},
                         {"SAPR3-InfoPackage_TechName", "ZPAK"},
                         {"SAPR3-InfoPackage_Desc", "Sales"}};
    ULVError err{};
    testsupport::VersionObject object = setup.open(kBwAccount, request.get(), &err);
    ASSERT_NE(object, nullptr) << err.text;
    ASSERT_NE(dynamic_cast<BW30B*>(object.get()), nullptr);
    // The initialiser applies to count alone. The other buffers have no defined content until the
    // submit fills them, so rnr is read only after the assertion on the result.
    char bg[33], tech[31], rnr[31], desc[61], count[9] = "";
    ASSERT_EQ(BE_BW_ip_submit_original(object.get(), bg, kBwAccount, request.get(), tech, rnr, desc, count, &err), 0)
        << err.text;
    EXPECT_STREQ(rnr, "RNR_9");
    char status[2] = "";
    // The ID handed back by the start is the key of this query. The reply's TECHSTATUS G comes
    // back as the status F, one character and its terminator.
    ASSERT_EQ(object->ip_status_get(rnr, status, &err), 0) << err.text;
    EXPECT_STREQ(status, "F");

    const auto started = setup.requests("BAPI_IPAK_START");
    ASSERT_EQ(started.size(), 1u);
    EXPECT_EQ(started[0].destination, kBwAccount);
    EXPECT_EQ(started[0].params.at("INFOPACKAGE"), "ZPAK");
    // The request names no job, yet the parameter still goes out, as 32 blanks and not as an empty
    // string.
    EXPECT_EQ(started[0].params.at("JOBNAME"), std::string(32, ' '));
    const auto asked = setup.requests("BAPI_ISREQUEST_GETSTATUS");
    ASSERT_EQ(asked.size(), 1u);
    EXPECT_EQ(asked[0].params.at("REQUESTID"), "RNR_9");
}

TEST_F(BwTransportTest, ProcessJobsGetParentFilesTheExtractorReads) {
    setup.answer("RSPC_API_CHAIN_GET_PROCESSES",
                 BapiReplyBuilder("RSPC_API_CHAIN_GET_PROCESSES")
                     .table("E_T_PROCESSLIST",
                            {{{"TYPE", "ABAP"}, {"VARIANTE", "P1"}, {"INSTANCE", "I1"}, {"STATE", "G"}, {"JOB_COUNT", "C1"}}},
                            0)
                     .str());
    // Two job counts are in play: C1 from the process row is what the log is asked for with, while
    // 10203040 from this reply is what has to end up in the parent file.
    setup.answer("RSPC_API_PROCESS_GET_LOG", BapiReplyBuilder("RSPC_API_PROCESS_GET_LOG")
                                                 .param("E_JOBNAME", "BI_PROCESS_ABAP")
                                                 .param("E_JOBCOUNT", "10203040")
                                                 .table("E_T_JOB_LOG", {{{"TEXT", "done"}}}, 0)
                                                 .str());
    // The child name, table and group set here are expected back unchanged from the parent file at
    // the end of the test.
    RequestAttrs request{{"ORDERNO", "ORD1"},
                         {"RUNNO", "1"},
                         {"REQTYPE", "JOB"},
                         {"SAPR3-JOB_MODE", "PC_RUN_ORG"},
                         {"SAPR3-DETECT_OPTION", "2"},
                         {"SAPR3-DETECT_CHILD_JOBNAME", "CHILD*"},
                         {"SAPR3-DETECT_CHILD_TABLE", "ZTAB"},
                         {"SAPR3-GROUP_ORDID", "G42"}};
    ULVError err{};
    testsupport::VersionObject object = setup.open(kBwAccount, request.get(), &err);
    ASSERT_NE(object, nullptr) << err.text;
    ULVLIST_handle_typ vars{};
    ASSERT_EQ(object->pc_processes_info_get(request.get(), "ZCHAIN", "LOG1", &vars, &err), 0) << err.text;
    EXPECT_EQ(vars.count, 5);
    // The call fills the list for its caller, who has to free the entries.
    GM_PARAM_list_clear(&vars);

    char account[31] = "", jobname[33] = "", jobcount[9] = "", child[65] = "", table[65] = "", group[32] = "";
    BE_CHILD_release_rec release{};
    // The file name carries the request's order ORD1 and run 1. Going through the extractor's own
    // reader, instead of comparing file text, makes the test fail as soon as writer and reader
    // disagree on the format.
    ASSERT_EQ(BE_CHILD_read_parent_file("cm\\SAP\\parents\\PC_PROCESS_ORD1_01_1.PAR", account, jobname, jobcount, child,
                                        table, group, &release),
              0);
    EXPECT_STREQ(account, kBwAccount);
    EXPECT_STREQ(jobname, "BI_PROCESS_ABAP");
    EXPECT_STREQ(jobcount, "10203040");
    EXPECT_STREQ(child, "CHILD*");
    EXPECT_STREQ(table, "ZTAB");
    EXPECT_STREQ(group, "G42");
    // The request says nothing about a release, and the record then reads back as N.
    EXPECT_STREQ(release.flag, "N");
    const auto logs = setup.requests("RSPC_API_PROCESS_GET_LOG");
    ASSERT_EQ(logs.size(), 1u);
    EXPECT_EQ(logs[0].params.at("I_JOBCOUNT"), "C1");
}

}  // namespace
