// The JCL calls: the job behind a run (procid file, then the backup file), the header and step
// lines as they fit the host's text buffer over several reads, the cuts of long cells, and the
// refusals of the calls and values that are not supported.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "jobs/be_job.h"
#include "tests/doubles/job_outputs.h"
#include "tests/doubles/kestrio_host.h"
#include "tests/doubles/sap_agent_dir.h"
#include "tests/sapmod/definition_version_object.h"

namespace {

using testsupport::OutputAttrs;
using testsupport::RequestAttrs;
using Calls = std::vector<std::string>;

// The header takes 174 characters: a title row of 86 with its newline, then 87 dashes and a
// newline. The buffer lengths in the tests below are worked out from this number, so a changed
// column width changes them too.
const std::string kHeader =
    " Step type | Program Name / Command                   | Variant/Params | User        \n" +
    std::string(87, '-') + "\n";
// A step line takes 86 characters: a leading space, cells of 9, 40, 14 and 12, three separators of
// 3 and the newline. Short values are padded with blanks to the cell width.
const std::string kStep1 = " ABAP PGM  | RSPARAM                                  | DAILY          | BATCH       \n";
const std::string kStep2 = " Ext. CMD  | ZLS                                      | -l             | BATCH       \n";
const std::string kStep3 = " Ext. PGM  | /bin/run                                 |                | EXTUSER     \n";

// Each test starts with a procid file for order 0000A, run 1, and a job of three steps behind it.
// The host only borrows the scripted object through UserData; object is declared before host, so
// it is destroyed after it.
class JclView : public ::testing::Test {
protected:
    JclView() {
        host.get()->UserData = &object;
        // With N the procid file's "nightly" is looked up as NIGHTLY, which is why the steps are
        // stored under the upper-case key.
        agent.sap("QRN_MIXED_CASE", "N");
        agent.procid("0000A", "1", {{"EXTERNAL_USER_NAME", "OPS"},
                                    {"JOBNAME", "nightly"},
                                    {"JOBCOUNT", "12345678"},
                                    {"SAPR3-JOB_MODE", "CREATE"}});
        // The third step has no PARAMETER at all, which must show as a blank cell, not shift the
        // user column.
        object.definitions["NIGHTLY/12345678"].steps = {
            {{"TYP", "A"}, {"PROGRAM", "RSPARAM"}, {"PARAMETER", "DAILY"}, {"AUTHCKNAM", "BATCH"}},
            {{"TYP", "C"}, {"PROGRAM", "ZLS"}, {"PARAMETER", "-l"}, {"AUTHCKNAM", "BATCH"}},
            {{"TYP", "X"}, {"PROGRAM", "/bin/run"}, {"AUTHCKNAM", "EXTUSER"}},
        };
    }
    ~JclView() override {
        // The destructor body runs before the members go, so the view is closed while its host and
        // object still exist. A test whose open failed or never ran leaves handle null and skips
        // this.
        if (handle != nullptr) ULVAPI_JCL_DATA_CLOSE(host.get(), handle, nullptr, &err);
        host.get()->UserData = nullptr;
    }

    int open(const char* mode = "READ") {
        RequestAttrs request{{"OPEN_MODE", mode}, {"ORDERNO", "0000A"}, {"RUNNO", "1"}};
        return ULVAPI_JCL_DATA_OPEN(host.get(), &handle, request.get(), &err);
    }
    // One read into a TEXT buffer of the given usable length; the text written.
    int read(int length, std::string* text, const char* navigate = "NEXT") {
        // One more than the usable length, for the terminating zero: read(72) makes a field of 73,
        // and the refusal tested below reports 72.
        OutputAttrs out{{"TEXT", length + 1}};
        RequestAttrs request{{"NAVIGATE", navigate}};
        int rc = ULVAPI_JCL_DATA_READ(host.get(), handle, request.get(), out.get(), &err);
        *text = out.value("TEXT");
        return rc;
    }

    testsupport::SapAgentDir agent;
    sapmodtest::DefinitionVersionObject object;
    testsupport::HostConnection host;
    void* handle = nullptr;
    ULVError err{};
};

TEST_F(JclView, OneLargeBufferTakesTheWholeTable) {
    ASSERT_EQ(open(), 0) << err.text;
    EXPECT_EQ(object.asked, Calls{"definition NIGHTLY/12345678 header=N spool=N log=Y attrs=0"});
    std::string text;
    // Header and steps need 174 + 3 * 86 = 432 characters, so one read takes them all. It returns
    // 2 along with the text: 2 marks the last piece, 0 says that more follows.
    EXPECT_EQ(read(2000, &text), 2);
    EXPECT_EQ(text, kHeader + kStep1 + kStep2 + kStep3);
}

TEST_F(JclView, ASmallBufferTakesTheTableInPieces) {
    ASSERT_EQ(open(), 0) << err.text;
    std::string text;
    // The header leaves 26 of the 200 characters, too few for a step line, so that line waits for
    // the next read. Two lines then take 172, and the third would need 258.
    EXPECT_EQ(read(200, &text), 0);
    EXPECT_EQ(text, kHeader);
    EXPECT_EQ(read(200, &text), 0);
    EXPECT_EQ(text, kStep1 + kStep2);
    EXPECT_EQ(read(200, &text), 2);
    EXPECT_EQ(text, kStep3);
}

TEST_F(JclView, ALineIsCutToEndWithinTheBuffer) {
    ASSERT_EQ(open(), 0) << err.text;
    std::string text;
    // Here 85 characters remain after the header for a line of 86. The line is shortened to 84 and
    // keeps its newline, so only a padding blank is lost; the result is 0 because two steps are
    // still to come.
    EXPECT_EQ(read(174 + 85, &text), 0);   // the header, then the first line with one character less
    EXPECT_EQ(text, kHeader + kStep1.substr(0, 84) + "\n");
}

TEST_F(JclView, LongCellsAreCut) {
    object.definitions["NIGHTLY/12345678"].steps = {
        {{"TYP", "Z"}, {"PROGRAM", std::string(60, 'P')}, {"PARAMETER", std::string(255, 'V')},
         {"AUTHCKNAM", "A_USER_OF_MORE_THAN_12"}}};
    ASSERT_EQ(open(), 0) << err.text;
    std::string text;
    // The type Z is not a known one and shows as Unknown. The program is cut from 60 to 40
    // characters, the parameter from 255 to 14 and the user from 22 to 12, so the line keeps its
    // 86 characters.
    EXPECT_EQ(read(2000, &text), 2);
    EXPECT_EQ(text, kHeader + " Unknown   | " + std::string(40, 'P') + " | " + std::string(14, 'V') +
                        " | A_USER_OF_MO\n");
}

TEST_F(JclView, AJobWithoutStepsShowsNothing) {
    object.definitions["NIGHTLY/12345678"].steps.clear();
    ASSERT_EQ(open(), 0) << err.text;
    std::string text;
    // A length of 100 could not hold the header, yet the read succeeds: without steps no header is
    // written and the end is reported at once.
    EXPECT_EQ(read(100, &text), 2);
    EXPECT_EQ(text, "");
}

TEST_F(JclView, TheBackupFileNamesTheJobOnceTheProcidFileIsGone) {
    std::remove((agent.path() + "/PROCID/0000A_1.DAT").c_str());
    ASSERT_FALSE(agent.has_procid("0000A", "1"));
    // The backup name pads the run number to two digits, 01, where the procid name has 1. The job
    // count comes from the PROCID line, and the name Mixed is raised to upper case like one from
    // the procid file.
    agent.dir().write("BACKUP/0000A_01.dsect",
                      "%%SAPR3-JOBNAME Mixed\nPROCID 00000042\n%%SAPR3-JOB_MODE CREATE\n");
    object.definitions["MIXED/00000042"].steps = {{{"TYP", "A"}, {"PROGRAM", "RSPARAM"}}};
    ASSERT_EQ(open(), 0) << err.text;
    EXPECT_EQ(object.asked, Calls{"definition MIXED/00000042 header=N spool=N log=Y attrs=0"});
}

TEST_F(JclView, MixedCaseKeepsTheJobName) {
    object.definitions["nightly/12345678"].steps = {{{"TYP", "A"}, {"PROGRAM", "RSPARAM"}}};
    // The request's own SAPR3-MIXED_CASE outranks the N set in the fixture, so the name is asked
    // for as written.
    RequestAttrs request{{"OPEN_MODE", "READ"}, {"ORDERNO", "0000A"}, {"RUNNO", "1"}, {"SAPR3-MIXED_CASE", "Y"}};
    ASSERT_EQ(ULVAPI_JCL_DATA_OPEN(host.get(), &handle, request.get(), &err), 0) << err.text;
    EXPECT_EQ(object.asked, Calls{"definition nightly/12345678 header=N spool=N log=Y attrs=0"});
}

TEST_F(JclView, OpenFailures) {
    struct Case {
        const char* name;
        const char* mode;
        const char* orderno;
        int definition_rc;
        bool no_object;
        int rc;
        const char* error;
    };
    const Case cases[] = {
        {"write mode", "WRITE", "0000A", 0, false, 4, "mode is not supported: WRITE"},
        {"no object", "READ", "0000A", 0, true, 1, "UserData pointer is NULL"},
        {"order number climbs out", "READ", "..\\0000A", 0, false, 1,
         "Value '..\\0000A' is not valid for key 'ORDERNO'."},
        {"no procid and no backup", "READ", "0000B", 0, false, 1, "Failed to load file: 'BACKUP\\0000B_01.dsect'"},
        {"definition read fails", "READ", "0000A", 9, false, 9, "definition of NIGHTLY/12345678 failed"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        object.definitions["NIGHTLY/12345678"].rc = c.definition_rc;
        // Both settings are made anew for each case, since the object and the host are shared and
        // would carry the previous case's failure along.
        host.get()->UserData = c.no_object ? nullptr : &object;
        RequestAttrs request{{"OPEN_MODE", c.mode}, {"ORDERNO", c.orderno}, {"RUNNO", "1"}};
        EXPECT_EQ(ULVAPI_JCL_DATA_OPEN(host.get(), &handle, request.get(), &err), c.rc);
        EXPECT_STREQ(err.text, c.error);
        // A failed open must leave the handle null, or the fixture's destructor would close a view
        // that was never opened.
        EXPECT_EQ(handle, nullptr);
    }
}

TEST_F(JclView, ReadRefusals) {
    ASSERT_EQ(open(), 0) << err.text;
    struct Case {
        const char* name;
        int length;
        const char* navigate;
        const char* error;
    };
    // A length of 72 fails the general minimum of 73. A length of 175 passes that one but not the
    // 176 asked for while the header is still to be written.
    const Case cases[] = {
        {"navigation other than next", 2000, "PREV", "Value 'PREV' is not valid for key 'NAVIGATE'."},
        {"buffer below the least", 72, "NEXT", "The DSECT buffer 72 is too small: < 73"},
        {"no room for the header", 175, "NEXT", "The DSECT buffer 175 is too small: < 176"},
    };
    std::string text;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(read(c.length, &text, c.navigate), 1);
        EXPECT_STREQ(err.text, c.error);
    }
    // An absent keyword returns 2, unlike the unsupported value above, which returns 1.
    RequestAttrs no_navigate;
    OutputAttrs out{{"TEXT", 2001}};
    EXPECT_EQ(ULVAPI_JCL_DATA_READ(host.get(), handle, no_navigate.get(), out.get(), &err), 2);
    EXPECT_STREQ(err.text, ">>>ERROR: The keyword 'NAVIGATE' was not found.");
    RequestAttrs next{{"NAVIGATE", "NEXT"}};
    OutputAttrs no_text{{"OTHER", 2001}};
    EXPECT_EQ(ULVAPI_JCL_DATA_READ(host.get(), handle, next.get(), no_text.get(), &err), 2);
    EXPECT_STREQ(err.text, ">>>ERROR: The keyword 'TEXT' was not found.");
    // The refused reads left the view as it was.
    EXPECT_EQ(read(2000, &text), 2);
    EXPECT_EQ(text, kHeader + kStep1 + kStep2 + kStep3);
}

TEST_F(JclView, CallsThatAreNotSupported) {
    // No view is opened in this test, so handle stays null for the close and the read at the end.
    // Action and write have return codes of their own, 3 and 4, repeated in err.code.
    EXPECT_EQ(ULVAPI_JCL_ACTION(host.get(), "SUBMIT", nullptr, nullptr, &err), 3);
    EXPECT_EQ(err.code, 3);
    EXPECT_STREQ(err.text, "JCL action SUBMIT is not implemented yet");
    EXPECT_EQ(ULVAPI_JCL_DATA_WRITE(host.get(), nullptr, nullptr, &err), 4);
    EXPECT_EQ(err.code, 4);
    EXPECT_STREQ(err.text, "Write is not supported.");
    EXPECT_EQ(ULVAPI_JCL_DATA_CLOSE(host.get(), nullptr, nullptr, &err), 1);
    EXPECT_STREQ(err.text, "Handle is NULL.");
    std::string text;
    EXPECT_EQ(read(2000, &text), 1);
    EXPECT_STREQ(err.text, "Handle is NULL.");
}

}  // namespace
