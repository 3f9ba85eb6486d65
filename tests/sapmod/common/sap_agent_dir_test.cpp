// The SAP agent-directory fixture as the module reads it, the readers of job output and job
// trace against the module's writers, the request attribute builder and the table helper.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "common/be_common.h"
#include "transport/be_container_reqs.h"
#include "tests/doubles/operation_case.h"
#include "tests/doubles/sap_agent_dir.h"

namespace {

using testsupport::FakeReply;
using testsupport::OpOutcome;
using testsupport::Outputs;
using testsupport::ReplyBuilder;
using testsupport::RequestAttrs;
using testsupport::SapAgentDir;

// Each look-up goes through the module's own readers, so the test fails if the fixture and the
// module disagree about a folder, a file name or a key's form.
TEST(KitAgentDirTest, FilesAndFoldersAreWhereTheModuleLooks) {
    SapAgentDir d;
    for (const char* folder : {"SYSOUT", "TEMP", "cm/SAP/TEMP", "cm/SAP/parents", "cm/SAP/jobtrace"})
        EXPECT_TRUE(d.dir().exists(folder)) << folder;
    char value[64] = {};
    ULVError err{};
    // The length passed is 63 for a buffer of 64, which leaves the last byte for the terminator;
    // the account look-ups below do the same.
    ASSERT_EQ(BE_COMMON_get_data_from_file("DATA\\SAP.dat", "CM_DIR", 63, value, &err), 0) << err.text;
    EXPECT_STREQ(value, "cm\\SAP\\bin");

    RequestAttrs request;
    struct Case {
        const testsupport::SapAccount& account;
        const char* version;
    } cases[] = {{testsupport::kXbp10Account, "1.0"}, {testsupport::kXbp20Account, "2.0"},
                 {testsupport::kXbp30Account, "3.0"}};
    // The version reader gives a dotted form of the stored value: the XBP30 written further down
    // comes back as 3.0. The other keys are expected back exactly as the account holds them.
    for (const Case& c : cases) {
        char version[8] = {};
        ASSERT_EQ(BE_COMMON_get_xbpVersion_by_accountName(request.get(), c.account.name, version, &err), 0)
            << c.account.name << ": " << err.text;
        EXPECT_STREQ(version, c.version);
        for (const auto& [key, expected] : std::vector<std::pair<const char*, const char*>>{
                 {"SAPR3-USER", c.account.user},
                 {"SAPR3-CLIENT", c.account.client},
                 {"USE_EXTENDED", c.account.use_extended},
                 {"APP_VERSION", "R3"}}) {
            char v[64] = {};
            ASSERT_EQ(BE_COMMON_get_value_from_AccountFile(request.get(), c.account.name, key, v, 63, &err), 0);
            EXPECT_STREQ(v, expected) << c.account.name << " " << key;
        }
    }
    // A change is seen by the next read.
    d.account(testsupport::kXbp20Account.name, "XBP_VERSION", "XBP30");
    // Both files have already been read in this test, so these writes also show that neither
    // reader answers from an older read.
    d.sap("CM_DIR", "elsewhere");
    char version[8] = {};
    ASSERT_EQ(BE_COMMON_get_xbpVersion_by_accountName(request.get(), "XBP20ACC", version, &err), 0);
    EXPECT_STREQ(version, "3.0");
    ASSERT_EQ(BE_COMMON_get_data_from_file("DATA\\SAP.dat", "CM_DIR", 63, value, &err), 0);
    EXPECT_STREQ(value, "elsewhere");
}

// For job output the name is worked out twice, by the module's builder and by the fixture's
// reader, and both must give the same path before anything is written.
TEST(KitAgentDirTest, ReadersFindWhatTheModuleWrites) {
    SapAgentDir d;
    struct Case {
        const char* mode;     // SYSOUT_NAME, empty for none
        const char* prefix;   // the prefix the reader is given
        const char* name;
    } cases[] = {{"", "", "SYSOUT\\0000A_A.DAT"}, {"JOBNAME", "Payroll run", "SYSOUT\\PAYROLL RUN_0000A_A.DAT"}};
    // The order of the cases matters: both share one directory, the first needs SYSOUT_NAME unset,
    // and the second sets it for the rest of the test.
    for (const Case& c : cases) {
        if (c.mode[0] != '\0') d.sap("SYSOUT_NAME", c.mode);
        RequestAttrs request;
        request.job("0000A", "00010").add("JOBNAME", "Payroll run");
        char path[BE_COMMON_PATH_SIZE] = {};
        // Run number 00010 becomes A in the file name while the order number keeps its zeros. With
        // JOBNAME as the mode, the job name is put in front in upper case, giving PAYROLL
        // RUN_0000A_A.DAT.
        BE_COMMON_build_sysout_path(path, request.get(), nullptr);
        EXPECT_STREQ(path, c.name);
        EXPECT_EQ(SapAgentDir::job_output_name("0000A", "00010", c.prefix), c.name);
        // In the second round the first round's file exists already, so this also shows that the
        // prefix leads to a different file.
        EXPECT_FALSE(d.has_job_output("0000A", "00010", c.prefix));
        ASSERT_EQ(BE_COMMON_update_sysout(path, "line 1\nline 2\n", nullptr), 0);
        EXPECT_EQ(d.job_output("0000A", "00010", c.prefix), "line 1\nline 2\n");
    }
    // Output that was never written reads as an empty string; has_job_output is what tells a
    // missing file.
    EXPECT_EQ(d.job_output("0000B", "1"), "");

    EXPECT_TRUE(d.job_trace("00012", "003").empty());
    BE_COMMON_write_job_trace("00012", "003", "API : X : Started");
    BE_COMMON_write_job_trace("00012", "003", "API 'X' ERROR Message: BAPI returned:\nEXM1 bad. Code: 1");
    // Leading zeros are dropped from both numbers, so 12 and 3 name the same trace file as 00012
    // and 003, and this entry becomes the third in it.
    BE_COMMON_write_job_trace("12", "3", "last");
    EXPECT_EQ(SapAgentDir::job_trace_name("00012", "003"), "cm\\SAP\\jobtrace\\job_trace_12_3.txt");
    // The second entry holds a line break of its own, so the reader has to split the file by
    // entries and not by lines.
    EXPECT_EQ(d.job_trace("00012", "003"),
              (std::vector<std::string>{"API : X : Started", "API 'X' ERROR Message: BAPI returned:\nEXM1 bad. Code: 1",
                                        "last"}));
}

// Steps are numbered with two digits and variant parameters with three, unless a last argument
// gives another width: parameter 7 is P007 by default and P07 with width 2.
TEST(KitAttrsTest, StepGroupsAndVariantParametersAreNumbered) {
    EXPECT_EQ(RequestAttrs::step_name(1, "ABAP_NAME"), "SAPR3-STEP-S01-ABAP_NAME");
    EXPECT_EQ(RequestAttrs::step_name(12, "LANGU"), "SAPR3-STEP-S12-LANGU");
    EXPECT_EQ(RequestAttrs::variant_name(2, 7, "NAME"), "SAPR3-STEP-S02-VAR-P007-NAME");
    EXPECT_EQ(RequestAttrs::variant_name(2, 7, "NAME", 2), "SAPR3-STEP-S02-VAR-P07-NAME");
    RequestAttrs a{{"JOBNAME", "J"}};
    a.job("0000A", "00010")
        .step(1, {{"ABAP_NAME", "RSPARAM"}, {"VARIANT", ""}})
        .step(2, {{"ABAP_NAME", "RSBTCDEL"}})
        .variant(1, 1, {{"NAME", "P1"}, {"LOW", "x"}})
        .variant(1, 2, {{"NAME", "P2"}}, 2);
    // The nine are JOBNAME, two from job, two from step 1, one from step 2, two from the first
    // variant parameter and one from the second.
    EXPECT_EQ(a.get()->count, 9);
    EXPECT_EQ(a.value("JOBNAME"), "J");
    EXPECT_EQ(a.value("RUNNO"), "00010");
    EXPECT_EQ(a.value("SAPR3-STEP-S01-ABAP_NAME"), "RSPARAM");
    // A value given as empty is stored and counted; only a name that was never added answers with
    // the absent mark, as step 3 does below.
    EXPECT_EQ(a.value("SAPR3-STEP-S01-VARIANT"), "");
    EXPECT_EQ(a.value("SAPR3-STEP-S02-ABAP_NAME"), "RSBTCDEL");
    EXPECT_EQ(a.value("SAPR3-STEP-S01-VAR-P001-LOW"), "x");
    EXPECT_EQ(a.value("SAPR3-STEP-S01-VAR-P02-NAME"), "P2");
    EXPECT_EQ(a.value("SAPR3-STEP-S03-ABAP_NAME"), "<absent>");
}

// A stand-in for a version object: the helper knows no class of the module.
struct StatusReader {
    // Only the pointer is kept, so the account name must outlive the object; the test passes a
    // string literal.
    explicit StatusReader(const char* account) : account(account) {}
    // Returns 0 only when the request succeeds and the reply holds STATUS. One character is asked
    // for, so the caller's buffer needs two bytes.
    int status_get(const char* job, char* status, ULVError* err) {
        ContRequestBAPIBasic req(account, "BAPI_XBP_JOB_STATUS_GET", true);
        req.addOrdernoRunno("0000A", "2");
        req.addStringImportParm("JOBNAME", job);
        if (req.perform(err, 1) != 0) return 1;
        // getExportParm answers true when the value was found, the reverse of the zero-is-success
        // results used elsewhere, hence the swap.
        return req.getExportParm("STATUS", status, 1, err) ? 0 : 1;
    }
    const char* account;
};

TEST(KitOperationTest, TableOfCasesGivesSignatureResultOutputsAndError) {
    SapAgentDir d;
    testsupport::FakeContainer fake;
    const char* kBapi = "BAPI_XBP_JOB_STATUS_GET";
    // The signature shows the order number without its leading zeros: 0000A is written as o=A.
    const std::string kSent = "BAPI_XBP_JOB_STATUS_GET(JOBNAME=J1) o=A r=2";
    struct Case {
        const char* label;
        testsupport::Script script;
        int result;
        const char* status;
        int code;
        const char* text;
        bool touched;
    } cases[] = {
        {"finished", {{kBapi, {ReplyBuilder::bapi(kBapi).param("STATUS", "F").ret("S")}}}, 0, "F", 0, "", false},
        {"no status", {{kBapi, {ReplyBuilder::bapi(kBapi).ret("S")}}}, 1, "", 1,
         "Value of parameter 'STATUS' not found in response XML", true},
        {"error return", {{kBapi, {ReplyBuilder::bapi(kBapi).param("STATUS", "F").ret("E", "gone", "XM", "9")}}},
         1, "", 9, "BAPI (BAPI_XBP_JOB_STATUS_GET) FAILED. BAPI returned:\nEXM9   gone", true},
        {"container down", {{"*", {FakeReply::failure("no container")}}}, 1, "", 1, "no container", true},
    };
    for (const Case& c : cases) {
        // The factory makes a new StatusReader for each case, so nothing is carried over from one
        // row to the next except the shared fake.
        OpOutcome o = testsupport::run_operation(
            fake, c.script, [] { return std::make_unique<StatusReader>("XBP20ACC"); },
            [](StatusReader& r, Outputs& out, ULVError* err) {
                char status[2] = {};
                int rc = r.status_get("J1", status, err);
                out["status"] = status;
                return rc;
            });
        // The request is recorded even when the container fails it, so all four cases expect the
        // same signature.
        EXPECT_EQ(o.signatures, std::vector<std::string>{kSent}) << c.label;
        EXPECT_EQ(o.requests.at(0).destination, "XBP20ACC");
        EXPECT_EQ(o.result, c.result) << c.label << "\n" << describe(o);
        EXPECT_EQ(o.outputs["status"], c.status) << c.label;
        EXPECT_EQ(o.code, c.code) << c.label;
        EXPECT_EQ(o.text, c.text) << c.label;
        EXPECT_EQ(o.error_touched, c.touched) << c.label;
        // The last case scripts only the wildcard and not the BAPI by name, so its request counts
        // as unscripted although it got an answer.
        EXPECT_EQ(o.unscripted.empty(), std::string(c.label) != "container down") << c.label;
    }
    // A preset that the call leaves alone is reported untouched; one it changes is not.
    ULVError preset{};
    preset.code = 57;
    std::snprintf(preset.text, sizeof preset.text, "%s", "kept");
    // run_call takes the call alone, without a factory, and starts from the given error record
    // instead of a fresh one.
    OpOutcome kept = testsupport::run_call(
        fake, {}, [](Outputs&, ULVError*) { return 0; }, preset);
    EXPECT_FALSE(kept.error_touched);
    EXPECT_EQ(kept.code, 57);
    EXPECT_TRUE(kept.signatures.empty());
}

}  // namespace
