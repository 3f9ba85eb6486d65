// The error setter, the SAP error block and the privacy of traced values.
#include <gtest/gtest.h>

#include <cstring>
#include <ostream>
#include <string>

#include "common/be_common.h"
#include "tests/core/trace_capture.h"
#include "tests/sapmod/sapmod_test_util.h"
#include "tests/support/agent_dir.h"

namespace {

using sapmodtest::Attrs;
using sapmodtest::count_of;

// Pins both sides of the limit on the record's text. 255 characters fit whole and leave no
// trimming notice in the trace, while anything longer is cut in the record and traced in full.
TEST(BeErrorSet, KeepsTwoHundredFiftyFiveCharactersAndTracesTheWholeText) {
    testsupport::TraceCapture trace(4);
    ULVError err{};
    std::string exact(255, 'a');
    BE_COMMON_UpdateError(&err, 7, "%s", exact.c_str());
    EXPECT_EQ(err.code, 7);
    EXPECT_EQ(std::string(err.text), exact);
    EXPECT_FALSE(trace.has("it will be trimmed"));

    // 259 characters: the record keeps the 255 b's and loses TAIL, while the trace line must still
    // end in TAIL. The trace therefore has to be written from the uncut text.
    std::string longer = std::string(255, 'b') + "TAIL";
    BE_COMMON_UpdateError(&err, 8, "%s", longer.c_str());
    EXPECT_EQ(std::string(err.text), std::string(255, 'b'));
    std::string text = trace.text();
    EXPECT_NE(text.find("BE_COMMON_ErrorSet: " + longer), std::string::npos);
    EXPECT_NE(text.find("Error message is longer then 255, it will be trimmed"), std::string::npos);
    // Lines carry "[file:line] function:" before the text.
    EXPECT_NE(text.find("[be_common.cpp:"), std::string::npos);
}

// The argument itself holds %s and %d. If the finished text were passed on as a format string, to
// the record or to the trace, those would be expanded again from arguments that do not exist.
TEST(BeErrorSet, PercentSignsOfTheFormattedTextSurvive) {
    testsupport::TraceCapture trace(4);
    ULVError err{};
    BE_COMMON_UpdateError(&err, 1, "SAP says: %s", "disk 95%s full %d");
    EXPECT_STREQ(err.text, "SAP says: disk 95%s full %d");
    EXPECT_TRUE(trace.has("ErrorSet: SAP says: disk 95%s full %d"));
}

// A new capture is opened for each level, so the counts cover one error call and do not add up
// over the loop.
TEST(BeErrorSet, OneTraceLinePerErrorAtEveryLevel) {
    for (int level = 0; level <= 6; ++level) {
        testsupport::TraceCapture trace(level);
        ULVError err{};
        BE_COMMON_UpdateError(&err, 2, "unique error %d", 4711);
        std::string text = trace.text();
        if (level == 0) {
            // A critical line: the writer shows it once as the error and once in its buffer dump.
            EXPECT_EQ(count_of(text, "has encountered the following critical error"), 1);
            EXPECT_EQ(count_of(text, "BE_COMMON_UpdateError: unique error 4711"), 2);
        } else {
            EXPECT_EQ(count_of(text, "unique error 4711"), 1) << "level " << level;
        }
    }
}

// A caller with no error record may pass null; the call then returns 0.
TEST(BeErrorSet, NullRecordIsHarmless) { EXPECT_EQ(BE_COMMON_UpdateError(nullptr, 1, "x"), 0); }

// One row of the table. A code of -1 has the code read from the digits that open the message,
// while 0 and 42 are printed as given and leave the message whole.
struct BlockCase {
    const char* message;
    int code;
    const char* expected;
};

// googletest finds this by name and prints the message when a row fails, instead of the raw bytes
// of the struct.
void PrintTo(const BlockCase& c, std::ostream* os) { *os << c.message; }

class BeErrorBlock : public ::testing::TestWithParam<BlockCase> {};

// The block is built in place over the message, so the buffer must have the full block size and
// not just room for the input.
TEST_P(BeErrorBlock, FormatsTheSapErrorBlock) {
    char buf[BE_COMMON_SAP_MSG_SIZE];
    std::strcpy(buf, GetParam().message);
    BE_COMMON_format_error_message(buf, GetParam().code);
    EXPECT_STREQ(buf, GetParam().expected);
}

// With -1 the text starts at the fifth character whatever the first four are: "123 Job not found"
// gives "Job not found", but "Job not found" gives "not found", and "ab" gives nothing. The code
// takes at most nine leading digits, so 1234567890123 becomes 123456789, and it is 1 when there
// are none.
INSTANTIATE_TEST_SUITE_P(
    Table, BeErrorBlock,
    ::testing::Values(
        BlockCase{"123 Job not found", -1,
                  "Kestrio detected the following SAP error:\n\tError message: Job not found\n\tError code: 123\n"},
        BlockCase{"Job not found", -1,
                  "Kestrio detected the following SAP error:\n\tError message: not found\n\tError code: 1\n"},
        BlockCase{"ab", -1, "Kestrio detected the following SAP error:\n\tError message: \n\tError code: 1\n"},
        BlockCase{"", -1, "Kestrio detected the following SAP error:\n\tError message: \n\tError code: 1\n"},
        BlockCase{"1234567890123 x", -1,
                  "Kestrio detected the following SAP error:\n\tError message: 567890123 x\n\tError code: "
                  "123456789\n"},
        BlockCase{"No authority", 0,
                  "Kestrio detected the following SAP error:\n\tError message: No authority\n\tError code: 0\n"},
        BlockCase{"No authority", 42,
                  "Kestrio detected the following SAP error:\n\tError message: No authority\n\tError code: 42\n"}));

// Two limits apply in turn: the message is cut from 1250 to 1200 characters, then the whole block
// to what the buffer holds with its terminator.
TEST(BeErrorBlock, CutsAMessageOverTwelveHundred) {
    char buf[BE_COMMON_SAP_MSG_SIZE];
    std::string msg(1250, 'm');
    std::strcpy(buf, msg.c_str());
    BE_COMMON_format_error_message(buf, 5);
    std::string expected = "Kestrio detected the following SAP error:\n\tError message: " + std::string(1200, 'm') +
                           "\n\tError code: 5\n";
    EXPECT_EQ(std::string(buf), expected.substr(0, BE_COMMON_SAP_MSG_SIZE - 1));
    EXPECT_LT(std::strlen(buf), static_cast<std::size_t>(BE_COMMON_SAP_MSG_SIZE));
}

// Passwords pass through three calls here: reading the account section, finding the action in the
// XML and fetching an attribute. The names must stay visible in the trace with their values
// replaced.
TEST(BePrivacy, AccountSectionAndRequestTextShowPrivateData) {
    testsupport::AgentDir dir;
    dir.write("DATA/sapacc.dat",
              "[PROD]\nSAPR3-USER batch\nSAPR3-PASSWD s3cr3tPW\nXBP_VERSION XBP30\n[TEST]\nSAPR3-PASSWD other\n");
    testsupport::TraceCapture trace(5);
    Attrs req{{"SAPR3-ACCOUNT", "PROD"}};
    char version[8] = "";
    ULVError err{};
    ASSERT_EQ(BE_COMMON_get_xbpVersion_from_AccountFile(req.get(), version, &err), 0);
    EXPECT_STREQ(version, "3.0");

    // The same secret appears as an XML element and as an attribute. The tags with a tab or a
    // newline before the closing bracket are still valid XML, so masking must not depend on an
    // exact match of the tag.
    Attrs xml{{"TEXT",
               "<VEXACM><HEADER><ACTION>check_account</ACTION></HEADER><BODY><SAPR3-PASSWD>s3cr3tPW</SAPR3-PASSWD>"
               "<PASSWORD>pw2</PASSWORD><SAPR3-PASSWD\t>tabPW</SAPR3-PASSWD><SAPR3-PASSWD\n>nlPW</SAPR3-PASSWD>"
               "</BODY></VEXACM>"},
              {"SAPR3-PASSWD", "s3cr3tPW"}};
    char action[BE_COMMON_ACTION_SIZE] = "";
    EXPECT_EQ(BE_COMMON_find_xml_action(xml.get(), action), 0);
    EXPECT_STREQ(action, "CHECK_ACCOUNT");
    char* pw = nullptr;
    // The password has eight characters against a maximum of 2, so the call fails with 1 and fills
    // the error text, which must not quote the value.
    EXPECT_EQ(BE_COMMON_get_value(xml.get(), "SAPR3-PASSWD", &pw, 2, 'M', &err), 1);   // too long: error text
    // Read after the last call, so the checks below cover the output of the three together.
    std::string text = trace.text();
    EXPECT_NE(text.find("<<<<<<<<<<Print Acc_Attributes"), std::string::npos);
    EXPECT_NE(text.find("SAPR3-USER = batch"), std::string::npos);
    EXPECT_NE(text.find("SAPR3-PASSWD = Private Data"), std::string::npos);
    EXPECT_NE(text.find("<SAPR3-PASSWD>Private Data</SAPR3-PASSWD>"), std::string::npos);
    EXPECT_NE(text.find("<PASSWORD>Private Data</PASSWORD>"), std::string::npos);
    EXPECT_EQ(text.find("s3cr3tPW"), std::string::npos) << text;
    EXPECT_EQ(text.find("pw2"), std::string::npos);
    EXPECT_EQ(text.find("tabPW"), std::string::npos) << text;
    EXPECT_EQ(text.find("nlPW"), std::string::npos) << text;
    EXPECT_EQ(std::string(err.text).find("s3cr3tPW"), std::string::npos);
}

}  // namespace
