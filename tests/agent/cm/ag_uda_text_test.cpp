/*
 * Checks the text helpers for application definitions: finding %% references, reading and
 * replacing tagged values, reading and writing whole files, and looking up a type in CMLIST. Tags
 * are found by plain string search, not by an XML parser, so order and exact spelling of the tags
 * decide. Several helpers hand back allocated text that the caller must free, with one shared
 * exception for blank elements.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "runtime/agent/cm/ag_uda_text.h"
#include "tests/support/config_tables.h"
#include "tests/support/trace_tap.h"

namespace {

struct LocateCase {
    const char* label;
    const char* text;
    int start;
    int offset;
    const char* name;
};

class AgUdaLocateTest : public ::testing::TestWithParam<LocateCase> {};

// The buffer starts as "x" so that the cases without a reference also show that the name is
// emptied and no old text is left in it.
TEST_P(AgUdaLocateTest, FindsTheNextReference) {
    const LocateCase& c = GetParam();
    char name[64] = "x";
    EXPECT_EQ(AG_uda_locate_autoedit(c.text, c.start, name, sizeof name), c.offset);
    EXPECT_STREQ(name, c.name);
}

// The offset counts from start, not from the beginning of the text: in the second case the
// reference is at 17 and the search starts at 16, so the result is 1. Letters, digits, "_" and "-"
// belong to a name, and "." ends it. Two percent signs with no name after them are passed over,
// and the search goes on, as with "%%/b" before "%%C" at 7.
INSTANTIATE_TEST_SUITE_P(
    References, AgUdaLocateTest,
    ::testing::Values(LocateCase{"FirstOfTwo", "run %%MYAPP-HOST %%MYAPP-PORT", 0, 4, "%%MYAPP-HOST"},
                      LocateCase{"FromAStart", "run %%MYAPP-HOST %%MYAPP-PORT", 16, 1, "%%MYAPP-PORT"},
                      LocateCase{"EndsAtADelimiter", "x=%%A_B-1.txt", 0, 2, "%%A_B-1"},
                      LocateCase{"RunsToTheEnd", "%%ODATE", 0, 0, "%%ODATE"},
                      LocateCase{"ThreePercentSigns", "a%%%N b", 0, 2, "%%N"},
                      LocateCase{"AtTheEndIsNone", "tail %%", 0, AG_UDA_NONE, ""},
                      LocateCase{"BeforeADelimiterIsNone", "a %%/b %%C", 0, 7, "%%C"},
                      LocateCase{"BeforeABlankOnlyIsNone", "a %% b", 0, AG_UDA_NONE, ""},
                      LocateCase{"NoReference", "plain text", 0, AG_UDA_NONE, ""},
                      LocateCase{"StartPastTheEnd", "ab", 5, AG_UDA_NONE, ""}),
    [](const ::testing::TestParamInfo<LocateCase>& i) { return std::string(i.param.label); });

// Six bytes hold five characters and the terminator, so "%%ABCDEFG" becomes "%%ABC"; the offset is
// not affected by the cut.
TEST(AgUdaLocate, ALongNameIsCutToTheBuffer) {
    char name[6] = {};
    EXPECT_EQ(AG_uda_locate_autoedit("%%ABCDEFG", 0, name, sizeof name), 0);
    EXPECT_STREQ(name, "%%ABC");
}

// Holds the awkward forms on purpose: a tag that occurs twice, an element with only white space in
// it, and a closing tag with a blank before its bracket.
const char* const kDefinition =
    "<MYAPP>\n <CMDLINE>run %%MYAPP-HOST</CMDLINE>\n <%%MYAPP-PORT> \n</%%MYAPP-PORT>\n</MYAPP>\n"
    "<MYAPP>second</MYAPP><BAD></BAD ><REV></REV><REV>";

// The result points just behind the closing tag, here at the newline, so a caller can go on from
// there. "</BAD >" is not taken as a closing tag, and a closing tag in front of the opening one
// does not count; both give null. With four bytes the value is cut to "run".
TEST(AgUdaTags, ValuesAreTakenByPlainSearch) {
    char value[64];
    const char* after = AG_uda_get_XML_value(kDefinition, "CMDLINE", value, sizeof value);
    ASSERT_NE(after, nullptr);
    EXPECT_STREQ(value, "run %%MYAPP-HOST");
    EXPECT_EQ(std::string(after, 1), "\n");
    EXPECT_EQ(AG_uda_get_XML_value(kDefinition, "NONE", value, sizeof value), nullptr);
    EXPECT_EQ(AG_uda_get_XML_value(kDefinition, "BAD", value, sizeof value), nullptr);
    EXPECT_EQ(AG_uda_get_XML_value("</X><X>", "X", value, sizeof value), nullptr);   // closing tag first
    // A value cut to the buffer.
    char small[4];
    ASSERT_NE(AG_uda_get_XML_value(kDefinition, "CMDLINE", small, sizeof small), nullptr);
    EXPECT_STREQ(small, "run");
}

// The returned element includes its tags and is the first of that name. It is a copy the caller
// frees, but an element with only white space gives the shared blank text, which must not be
// freed. Callers therefore have to compare with AG_uda_blank_text() first.
TEST(AgUdaTags, FindGivesTheWholeElementOrTheSharedBlank) {
    char* app = AG_uda_find_XML_tag(kDefinition, "MYAPP");
    ASSERT_NE(app, nullptr);
    EXPECT_EQ(std::string(app).rfind("<MYAPP>\n <CMDLINE>", 0), 0u);
    EXPECT_EQ(std::string(app).substr(std::string(app).size() - 8), "</MYAPP>");
    std::free(app);
    const char* blank = AG_uda_find_XML_tag(kDefinition, "%%MYAPP-PORT");
    // On two C strings EXPECT_EQ compares the pointers, so this checks that it is the shared text
    // itself; the next line checks its content.
    EXPECT_EQ(blank, AG_uda_blank_text());
    EXPECT_STREQ(blank, " ");
    EXPECT_EQ(AG_uda_find_XML_tag(kDefinition, "NONE"), nullptr);
    EXPECT_EQ(AG_uda_find_XML_tag(kDefinition, std::string(126, 'T').c_str()), nullptr);
}

// On success the new text is allocated and the caller frees it. On failure out is set to null,
// which matters here because it still holds the pointer freed just before.
TEST(AgUdaTags, ReplaceKeepsEverythingAroundTheContent) {
    testsupport::TraceTap tap{6};
    char* out = nullptr;
    ASSERT_EQ(AG_uda_replace_XML_value("a<L>old</L>b", "L", "new", &out), 1);
    EXPECT_STREQ(out, "a<L>new</L>b");
    std::free(out);
    EXPECT_EQ(AG_uda_replace_XML_value("a<L>old", "L", "new", &out), 2);
    EXPECT_EQ(out, nullptr);
    EXPECT_TRUE(tap.contains("closing tag - 'L' not found"));
    EXPECT_EQ(AG_uda_replace_XML_value("a</L>", "L", "new", &out), 2);
    EXPECT_TRUE(tap.contains("opening tag - 'L' not found"));
}

// Paths are written with a backslash and still reach the file under DATA. Reading gives the whole
// text, final newline included, to be freed by the caller, or null on failure. Writing replaces
// all of the content but does not create a file that is missing.
TEST(AgUdaFiles, ReadWholeAndRewriteOnlyAnExistingFile) {
    testsupport::TraceTap tap{6};
    tap.dir().write("DATA/UDA.dat", "<A><CMDLINE>x</CMDLINE></A>\n");
    char* text = nullptr;
    ASSERT_EQ(AG_uda_Read_file_into_buffer("DATA\\UDA.dat", &text), 1);
    EXPECT_STREQ(text, "<A><CMDLINE>x</CMDLINE></A>\n");
    std::free(text);
    EXPECT_EQ(AG_uda_Read_file_into_buffer("DATA\\NONE.dat", &text), 2);
    EXPECT_EQ(text, nullptr);
    EXPECT_EQ(AG_UDA_write_buffer_into_file("DATA\\UDA.dat", "new"), 1);
    EXPECT_EQ(tap.dir().read("DATA/UDA.dat"), "new");
    EXPECT_EQ(AG_UDA_write_buffer_into_file("DATA\\NONE.dat", "new"), 2);
    EXPECT_FALSE(tap.dir().exists("DATA/NONE.dat"));
}

struct UdaCmListCase {
    const char* label;
    const char* cmlist;   // nullptr: no CMLIST
    const char* type;
    int rc;
};

class AgUdaCmListTest : public ::testing::TestWithParam<UdaCmListCase> {
protected:
    testsupport::TraceTap tap_{6};
    testsupport::ConfigTables tables_{tap_.dir()};
};

// List entries are split at "|", trimmed and upper-cased, while the type is compared as given:
// from "app | os", APP matches and app does not. "*" matches as soon as there is a list, but
// without CMLIST even "*" gives 2.
TEST_P(AgUdaCmListTest, InstalledModulesAreUpperCasedTheTypeIsNot) {
    const UdaCmListCase& c = GetParam();
    if (c.cmlist != nullptr) tables_.set("CONFIG", "CMLIST", c.cmlist);
    EXPECT_EQ(AG_uda_checkCMList(c.type), c.rc);
}

INSTANTIATE_TEST_SUITE_P(Types, AgUdaCmListTest,
                         ::testing::Values(UdaCmListCase{"UpperCasedEntry", "app | os", "APP", 1},
                                           UdaCmListCase{"TrimmedEntry", "app | os", "OS", 1},
                                           UdaCmListCase{"LowerCaseTypeDoesNotMatch", "app | os", "app", 2},
                                           UdaCmListCase{"NotInstalled", "app|os", "MYAPP", 2},
                                           UdaCmListCase{"StarAlwaysThere", "app", "*", 1},
                                           UdaCmListCase{"NoListNoModule", nullptr, "*", 2}),
                         [](const ::testing::TestParamInfo<UdaCmListCase>& i) { return std::string(i.param.label); });

}  // namespace
