/*
 * Checks how a record for a user-defined application type is turned into a command job for the
 * type named in CM_APPL_TYPE. A test writes a definition file, convert() builds a new header and
 * record and runs the conversion, and var() reads the record afterwards. The command line comes
 * from the CMDLINE pattern of the application's element, with the record's variables put in for
 * its references. Types listed in CMLIST need no conversion and pass through as they are.
 */
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "runtime/agent/cm/ag_uda.h"
#include "runtime/dsect/dsect_fld.h"
#include "tests/support/config_tables.h"
#include "tests/support/trace_tap.h"

namespace {

using Vars = std::vector<std::pair<std::string, std::string>>;

class AgUdaTest : public ::testing::Test {
protected:
    // The lower-case sap here has to match the type SAP used below, so CMLIST entries are compared
    // in upper case. OS is the type a converted header must end up with.
    void SetUp() override {
        tables_.set("CONFIG", "CMLIST", "sap|os");
        tables_.set("CONFIG", "CM_APPL_TYPE", "OS");
    }
    void definition(const std::string& file, const std::string& element) {
        tap_.dir().write("DATA/" + file + ".dat", element + "\n");
    }
    // Converts a record of the type with the variables; the record afterwards.
    int convert(int type, const Vars& vars, const char* appl = "MYAPP") {
        // Header and record are members and are cleared on each call, so one test can convert
        // several times without variables of an earlier run, and can look at both afterwards.
        header_ = DSECT_HEADER{};
        std::snprintf(header_.appl_type, sizeof header_.appl_type, "%s", appl);
        record_ = DSECT{};
        record_.type = type;
        for (const auto& [k, v] : vars) DSECT_ONE_append_dsect_var(&record_, k.c_str(), v.c_str(), DF_VAR4);
        return AG_UDA_convert(&header_, &record_);
    }
    std::string var(const char* name) {
        char* value = nullptr;
        return DSECT_ONE_get_key_value(&record_, name, &value) == 1 && value != nullptr ? value : "<none>";
    }

    testsupport::TraceTap tap_{6};
    testsupport::ConfigTables tables_{tap_.dir()};
    DSECT_HEADER header_{};
    DSECT record_{};
};

const Vars kJob = {{"ORDERNO", "00ABC"}, {"CMDLINE", "orig"}, {"TASKTYPE", "J"}, {"%%MYAPP-HOST", "h1"},
                   {"%%MYAPP-PORT", "80"}, {"%%OTHER", "x"}};

// For type 12 the pattern replaces the command line. The application's own %%MYAPP- variables are
// then removed, while %%OTHER stays, and the former type is kept in DSECT_UDA_APPL_TYPE as
// "MYAPP(UDA)".
TEST_F(AgUdaTest, AnOrderBecomesACommandJob) {
    definition("UDA_MORVEX", "<MYAPP><CMDLINE>run %%MYAPP-HOST %%MYAPP-PORT</CMDLINE></MYAPP>");
    ASSERT_EQ(convert(12, kJob), 1);
    EXPECT_EQ(var("CMDLINE"), "run h1 80");
    EXPECT_EQ(var("TASKTYPE"), "C");
    EXPECT_EQ(var("%%MYAPP-HOST"), "<none>");
    EXPECT_EQ(var("%%MYAPP-PORT"), "<none>");
    EXPECT_EQ(var("%%OTHER"), "x");
    EXPECT_EQ(var("DSECT_UDA_APPL_TYPE"), "MYAPP(UDA)");
    EXPECT_STREQ(header_.appl_type, "OS");
}

// One pattern: the definition element, the record's variables, the return code and the command
// line afterwards. Every vars list has to hold TASKTYPE J, because the failure branch of the test
// checks that it is still there.
struct PatternCase {
    const char* label;
    const char* element;
    Vars vars;
    int rc;
    std::string cmdline;   // the CMDLINE afterwards
};

class AgUdaPatternTest : public AgUdaTest, public ::testing::WithParamInterface<PatternCase> {};

// A failed conversion must leave no half-done record: the command line, the header's type and
// TASKTYPE are all checked to be as before.
TEST_P(AgUdaPatternTest, BuildsTheCommandLine) {
    const PatternCase& c = GetParam();
    definition("UDA", c.element);
    EXPECT_EQ(convert(12, c.vars), c.rc);
    EXPECT_EQ(var("CMDLINE"), c.cmdline);
    if (c.rc != 1) {
        EXPECT_STREQ(header_.appl_type, "MYAPP");   // nothing changed
        EXPECT_EQ(var("TASKTYPE"), "J");
    }
}

const Vars kHostOnly = {{"CMDLINE", "orig"}, {"TASKTYPE", "J"}, {"%%MYAPP-HOST", "h1"}};

// An own reference without a variable fails unless the definition has an element of that name,
// which makes it optional. That element may list others to drop with it: without A, B goes too
// although it has the value b, and "run %%MYAPP-A %%MYAPP-HOST %%MYAPP-B" becomes "run  h1 " with
// both blanks kept. References of another prefix stay as text. Of three percent signs the last two
// start the reference, so one remains in "p%h1". The built line may have 2047 characters; 2048
// fails.
INSTANTIATE_TEST_SUITE_P(
    Patterns, AgUdaPatternTest,
    ::testing::Values(
        PatternCase{"MissingOwnReferenceFails", "<MYAPP><CMDLINE>run %%MYAPP-HOST %%MYAPP-PORT</CMDLINE></MYAPP>",
                    kHostOnly, 2, "orig"},
        PatternCase{"EmptyOptionalElementDropsIt",
                    "<MYAPP><CMDLINE>run %%MYAPP-HOST %%MYAPP-PORT</CMDLINE><%%MYAPP-PORT></%%MYAPP-PORT></MYAPP>",
                    kHostOnly, 1, "run h1 "},
        PatternCase{"OptionalDropsTheListedToo",
                    "<MYAPP><CMDLINE>run %%MYAPP-A %%MYAPP-HOST %%MYAPP-B</CMDLINE>"
                    "<%%MYAPP-A>%%MYAPP-B</%%MYAPP-A><%%MYAPP-B></%%MYAPP-B></MYAPP>",
                    {{"CMDLINE", "o"}, {"TASKTYPE", "J"}, {"%%MYAPP-HOST", "h1"}, {"%%MYAPP-B", "b"}}, 1, "run  h1 "},
        PatternCase{"ForeignReferenceStays", "<MYAPP><CMDLINE>run %%ODATE %%MYAPP-HOST</CMDLINE></MYAPP>", kHostOnly,
                    1, "run %%ODATE h1"},
        PatternCase{"TabsAndNewlinesBecomeBlanks", "<MYAPP><CMDLINE>run\t%%MYAPP-HOST\nend</CMDLINE></MYAPP>",
                    kHostOnly, 1, "run h1 end"},
        PatternCase{"ThreePercentSigns", "<MYAPP><CMDLINE>p%%%MYAPP-HOST</CMDLINE></MYAPP>", kHostOnly, 1, "p%h1"},
        PatternCase{"PercentsBeforeADelimiter", "<MYAPP><CMDLINE>a %%/b %%MYAPP-HOST</CMDLINE></MYAPP>", kHostOnly,
                    1, "a %%/b h1"},
        PatternCase{"LongestCommandLine", "<MYAPP><CMDLINE>%%MYAPP-HOST</CMDLINE></MYAPP>",
                    {{"CMDLINE", "o"}, {"TASKTYPE", "J"}, {"%%MYAPP-HOST", std::string(2047, 'h')}}, 1, std::string(2047, 'h')},
        PatternCase{"CommandLineTooLong", "<MYAPP><CMDLINE>%%MYAPP-HOST</CMDLINE></MYAPP>",
                    {{"CMDLINE", "o"}, {"TASKTYPE", "J"}, {"%%MYAPP-HOST", std::string(2048, 'h')}}, 2, "o"},
        PatternCase{"NoCmdline", "<MYAPP><X>1</X></MYAPP>", kHostOnly, 2, "orig"},
        PatternCase{"BlankCmdline", "<MYAPP><CMDLINE>  </CMDLINE></MYAPP>", kHostOnly, 2, "orig"}),
    [](const ::testing::TestParamInfo<PatternCase>& i) { return std::string(i.param.label); });

// The limits are 2047 characters for the pattern and 49 for the prefix. One character more gives 2
// and a trace line, since a cut pattern or prefix would quietly run another command or match other
// variables. The last step shows that exactly 49 is still taken.
TEST_F(AgUdaTest, OverlongDefinitionsAreRefusedNotCut) {
    definition("UDA", "<MYAPP><CMDLINE>" + std::string(2048, 'c') + "</CMDLINE></MYAPP>");
    EXPECT_EQ(convert(12, kHostOnly), 2);
    EXPECT_TRUE(tap_.contains("longer than 2047 characters"));
    definition("UDA", "<MYAPP><CMDLINE>run</CMDLINE><AUTOEDIT-PREFIX>" + std::string(50, 'p') +
                          "</AUTOEDIT-PREFIX></MYAPP>");
    EXPECT_EQ(convert(12, kHostOnly), 2);
    EXPECT_TRUE(tap_.contains("longer than 49 characters"));
    definition("UDA", "<MYAPP><CMDLINE>run</CMDLINE><AUTOEDIT-PREFIX>" + std::string(49, 'p') +
                          "</AUTOEDIT-PREFIX></MYAPP>");
    EXPECT_EQ(convert(12, kHostOnly), 1);
}

// Both files define MYAPP and the one with the suffix is used. Once that file holds only another
// application, the search goes on to UDA.dat, and the trace says where the definition came from.
TEST_F(AgUdaTest, TheMakersFileWinsAndTheOtherVendorsIsNoticed) {
    definition("UDA_MORVEX", "<MYAPP><CMDLINE>first</CMDLINE></MYAPP>");
    definition("UDA", "<MYAPP><CMDLINE>second</CMDLINE></MYAPP>");
    ASSERT_EQ(convert(12, kHostOnly), 1);
    EXPECT_EQ(var("CMDLINE"), "first");
    tap_.dir().write("DATA/UDA_MORVEX.dat", "<OTHER><CMDLINE>x</CMDLINE></OTHER>\n");
    ASSERT_EQ(convert(12, kHostOnly), 1);
    EXPECT_EQ(var("CMDLINE"), "second");
    EXPECT_TRUE(tap_.contains("comes from DATA\\UDA.dat"));
}

// Type 13 changes the type and TASKTYPE but does not apply the pattern, so CMDLINE stays "orig".
// AUTOEDIT-PREFIX takes the place of the application name when variables are removed: %%MA-X goes
// and %%MYAPP-HOST stays.
TEST_F(AgUdaTest, OtherRequestsAreRetargetedWithoutTheirCommandLine) {
    definition("UDA", "<MYAPP><CMDLINE>run %%MYAPP-HOST</CMDLINE><AUTOEDIT-PREFIX>MA</AUTOEDIT-PREFIX></MYAPP>");
    ASSERT_EQ(convert(13, {{"CMDLINE", "orig"}, {"TASKTYPE", "J"}, {"%%MA-X", "1"}, {"%%MYAPP-HOST", "h"}}), 1);
    EXPECT_EQ(var("CMDLINE"), "orig");
    EXPECT_EQ(var("TASKTYPE"), "C");
    EXPECT_EQ(var("%%MA-X"), "<none>");
    EXPECT_EQ(var("%%MYAPP-HOST"), "h");
    EXPECT_STREQ(header_.appl_type, "OS");
}

// A type from CMLIST returns 1 with nothing changed. A type that is neither in the list nor
// defined returns 2, and the header keeps its name.
TEST_F(AgUdaTest, ControlModulesAndUnknownTypesAreLeftAlone) {
    EXPECT_EQ(convert(12, kHostOnly, "SAP"), 1);
    EXPECT_EQ(var("TASKTYPE"), "J");
    EXPECT_EQ(convert(12, kHostOnly, "NOAPP"), 2);
    EXPECT_TRUE(tap_.contains("Failed to retrieve command line pattern for application NOAPP"));
    EXPECT_STREQ(header_.appl_type, "NOAPP");
}

}  // namespace
