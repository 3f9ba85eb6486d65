// Text, XML and request utilities.
#include <gtest/gtest.h>

#include <climits>
#include <cstdlib>
#include <cstring>
#include <string>

#include "common/be_common.h"
#include "tests/sapmod/sapmod_test_util.h"
#include "tests/support/agent_dir.h"

namespace {

using sapmodtest::Attrs;

// Makes a malloc copy because the replace functions take the address of the pointer and may put
// another block there. The caller must free whatever the pointer holds afterwards, not the address
// it started with.
char* heap(const char* s) {
    char* p = static_cast<char*>(std::malloc(std::strlen(s) + 1));
    std::strcpy(p, s);
    return p;
}

TEST(BeUtilText, FieldsAndCharacters) {
    char t[32] = "a\nb\rc\td";
    EXPECT_EQ(BE_COMMON_replace_white_chars(t, ' '), 0);
    EXPECT_STREQ(t, "a b c d");
    std::strcpy(t, "key=value=x");
    // Replacing with a terminator splits the text in place: "key=value=x" becomes three strings in
    // one buffer, and reading from the start gives only "key".
    BE_COMMON_replace_chars(t, '=', '\0');
    EXPECT_STREQ(t, "key");

    char f[16] = "AB      ";
    // The last argument counts the terminator. "AB" needs 3, so a limit of 3 succeeds and a limit
    // of 2 gives 1. A field of length 0 is accepted.
    EXPECT_EQ(BE_COMMON_cut_blank(f, 8, 3), 0);
    EXPECT_STREQ(f, "AB");
    std::strcpy(f, "AB      ");
    EXPECT_EQ(BE_COMMON_cut_blank(f, 8, 2), 1);
    EXPECT_EQ(BE_COMMON_cut_blank(f, 0, 2), 0);

    // Fixed-width fields need no terminator, so the length bounds the scan. With 4, only "AB" and
    // two blanks are seen, and the result without trailing blanks is 2.
    const char field[8] = {'A', 'B', ' ', ' ', '\0', ' ', 'X', 'Y'};
    EXPECT_EQ(BE_COMMON_strlen(field, 4), 2);
    EXPECT_EQ(BE_COMMON_strlen("ABC  ", 5), 3);

    char u[16] = "abc \t \t";
    EXPECT_STREQ(BE_COMMON_unpad_with_tab_support(u), "abc");
    EXPECT_EQ(BE_COMMON_unpad_with_tab_support(nullptr), nullptr);

    char b[16] = "0123456789";
    // The function sets an exact width and can cut as well as pad: 4 shortens the ten digits to
    // "0123", and 6 then adds two blanks.
    BE_COMMON_add_blanks(b, 4);
    EXPECT_STREQ(b, "0123");
    BE_COMMON_add_blanks(b, 6);
    EXPECT_STREQ(b, "0123  ");

    // The digits are joined into one number and everything else is dropped, including the minus
    // sign, so "a1b2-c3" gives 123.
    EXPECT_EQ(BE_COMMON_remove_non_numeric_chars("a1b2-c3"), 123);
    EXPECT_EQ(BE_COMMON_remove_non_numeric_chars("12345678901234567890"), INT_MAX);   // clamped
    EXPECT_EQ(BE_COMMON_remove_non_numeric_chars("2147483647"), INT_MAX);
    EXPECT_EQ(BE_COMMON_remove_non_numeric_chars("none"), 0);
}

// The escaped text is appended to what the buffer already holds, and the size is that of the whole
// buffer, not of the space left.
TEST(BeUtilText, EscapeXmlIsCutAtTheOutputsSize) {
    char out[64] = "v=";
    BE_COMMON_escape_xml(out, sizeof out, "a<b>&\"c'");
    EXPECT_STREQ(out, "v=a&lt;b&gt;&amp;&quot;c&apos;");
    // Seven bytes hold six characters, but "ab&amp;" has seven. Output stops at the entity that
    // does not fit, and the letters after it are dropped too, so the result is always a prefix of
    // the full text.
    char small[7] = "";
    BE_COMMON_escape_xml(small, sizeof small, "ab&cdef");   // "ab&amp;" does not fit: no half entity
    EXPECT_STREQ(small, "ab");
    char tight[4] = "";
    BE_COMMON_escape_xml(tight, sizeof tight, "abcdef");
    EXPECT_STREQ(tight, "abc");
}

// Each old string is replaced once, and the matches must follow one another in the text. On any
// refusal the text stays as it was, so one check at the end covers all the failing calls.
TEST(BeUtilText, ReplaceStringsTakesTheFirstOfEachInOrder) {
    const char* olds[] = {"aa", "bb"};
    const char* news[] = {"X", "YYYY"};
    char* t = heap("aa-bb-aa-bb");
    EXPECT_EQ(BE_COMMON_replace_strings_in_text_buffer(&t, olds, news, 2), 0);
    EXPECT_STREQ(t, "X-YYYY-aa-bb");
    // Out of order or overlapping occurrences are refused and the text stays.
    const char* rev[] = {"bb", "aa"};
    // In "X-YYYY-aa-bb" the first "bb" starts at offset 10 and the first "aa" at 7, so the second
    // match lies before the first.
    EXPECT_EQ(BE_COMMON_replace_strings_in_text_buffer(&t, rev, news, 2), 1);
    EXPECT_STREQ(t, "X-YYYY-aa-bb");
    const char* overlap[] = {"YYY", "YY"};
    // "YYY" and "YY" are both first found at offset 2, so the two matches share characters.
    EXPECT_EQ(BE_COMMON_replace_strings_in_text_buffer(&t, overlap, news, 2), 1);
    const char* missing[] = {"zz"};
    EXPECT_EQ(BE_COMMON_replace_strings_in_text_buffer(&t, missing, news, 1), 1);
    const char* empty[] = {""};
    // An empty new string is refused here, although the replace-all function accepts one.
    EXPECT_EQ(BE_COMMON_replace_strings_in_text_buffer(&t, olds, empty, 1), 1);
    EXPECT_EQ(BE_COMMON_replace_strings_in_text_buffer(&t, empty, news, 1), 1);
    // A count of zero is a success that changes nothing.
    EXPECT_EQ(BE_COMMON_replace_strings_in_text_buffer(&t, olds, news, 0), 0);
    EXPECT_EQ(BE_COMMON_replace_strings_in_text_buffer(&t, nullptr, news, 1), 1);
    EXPECT_STREQ(t, "X-YYYY-aa-bb");
    std::free(t);
    char* none = nullptr;
    EXPECT_EQ(BE_COMMON_replace_strings_in_text_buffer(&none, olds, news, 1), 1);
}

struct ReplaceAllCase {
    // Used as the test name suffix, so it must be unique and made of letters and digits only.
    const char* name;
    const char* text;
    const char* old_string;
    const char* new_string;
    const char* expected;
    int replaced;
};

class BeUtilReplaceAll : public ::testing::TestWithParam<ReplaceAllCase> {};

// The call returns 0 even when nothing matches; only the count tells the two outcomes apart.
TEST_P(BeUtilReplaceAll, ReplacesEveryOccurrenceInOnePass) {
    const ReplaceAllCase& c = GetParam();
    char* t = heap(c.text);
    // Starts at -1 so that a count of 0 must have been written by the function.
    int replaced = -1;
    EXPECT_EQ(BE_COMMON_replace_all_in_text_buffer(&t, c.old_string, c.new_string, &replaced), 0);
    EXPECT_STREQ(t, c.expected);
    EXPECT_EQ(replaced, c.replaced);
    std::free(t);
}

// Inserted text is not searched again: with "ab" to "abab" a second look at the result would keep
// finding matches. In "aaaa" the matches of "aa" are at offsets 0 and 2, since the search goes on
// after each match, which gives "bb".
INSTANTIATE_TEST_SUITE_P(
    Cases, BeUtilReplaceAll,
    ::testing::Values(ReplaceAllCase{"Every", "<P>pw</P><Q>pw</Q>", "pw", "LOCAL=", "<P>LOCAL=</P><Q>LOCAL=</Q>", 2},
                      ReplaceAllCase{"NewHoldsOld", "ab-ab", "ab", "abab", "abab-abab", 2},
                      ReplaceAllCase{"NotOverlapping", "aaaa", "aa", "b", "bb", 2},
                      ReplaceAllCase{"Shorter", "xxLONGxxLONG", "LONG", "", "xxxx", 2},
                      ReplaceAllCase{"None", "nothing here", "pw", "X", "nothing here", 0}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(BeUtilText, ReplaceAllRefusesMissingTexts) {
    char* t = heap("abc");
    EXPECT_EQ(BE_COMMON_replace_all_in_text_buffer(&t, "", "x", nullptr), 1);
    EXPECT_EQ(BE_COMMON_replace_all_in_text_buffer(&t, nullptr, "x", nullptr), 1);
    // A null new string is refused, while an empty one means deletion, as in the Shorter case.
    EXPECT_EQ(BE_COMMON_replace_all_in_text_buffer(&t, "b", nullptr, nullptr), 1);
    EXPECT_STREQ(t, "abc");
    std::free(t);
    char* none = nullptr;
    EXPECT_EQ(BE_COMMON_replace_all_in_text_buffer(&none, "a", "b", nullptr), 1);
}

// The tag search returns a heap copy that the caller frees, or null. An element comes back with
// its own tags, but one that holds only white space comes back as a single blank.
TEST(BeUtilXml, TagSearchAndInstanceWalk) {
    const char* xml = "<R><V>1</V><E>\n   </E><V>22</V><V></V></R>";
    char* whole = BE_COMMON_find_XML_tag(xml, "R");
    ASSERT_NE(whole, nullptr);
    EXPECT_STREQ(whole, xml);
    std::free(whole);
    char* blank = BE_COMMON_find_XML_tag(xml, "E");
    ASSERT_NE(blank, nullptr);
    EXPECT_STREQ(blank, " ");
    std::free(blank);
    EXPECT_EQ(BE_COMMON_find_XML_tag(xml, "NONE"), nullptr);
    // An element that is never closed is not found.
    EXPECT_EQ(BE_COMMON_find_XML_tag("<A>open", "A"), nullptr);
    std::string long_tag(200, 't');
    EXPECT_EQ(BE_COMMON_find_XML_tag(xml, long_tag.c_str()), nullptr);

    std::string seen;
    char value[8];
    // The returned pointer is where the next search goes on, and null ends the walk. An empty
    // element still counts as an instance, hence the last "[]".
    for (const char* p = BE_COMMON_get_XML_value(xml, "V", value, sizeof value); p != nullptr;
         p = BE_COMMON_get_XML_value(p, "V", value, sizeof value))
        seen += std::string("[") + value + "]";
    EXPECT_EQ(seen, "[1][22][]");
    char small[3];
    // A value that is cut to the buffer still gives a non-null result, so the caller cannot tell
    // from it that text was lost.
    EXPECT_NE(BE_COMMON_get_XML_value("<V>abcdef</V>", "V", small, sizeof small), nullptr);
    EXPECT_STREQ(small, "ab");
    EXPECT_EQ(BE_COMMON_get_XML_value("</V><V>", "V", small, sizeof small), nullptr);
}

// The section search and the attribute search return values in upper case, while the plain tag
// search keeps the case: the same Name is read as "MIXEDCASE" and as "MixedCase".
TEST(BeUtilXml, ElementsOfRequestsAndReplies) {
    const char* xml = "<VEXACM><HEADER><ACTION>getList</ACTION><DESTINATION>d</DESTINATION></HEADER>"
                      "<BODY><Name>MixedCase</Name></BODY></VEXACM>";
    char v[32] = "";
    EXPECT_EQ(BE_COMMON_find_element_in_xml(xml, "BODY", "Name", v, sizeof v), 0);
    EXPECT_STREQ(v, "MIXEDCASE");
    EXPECT_EQ(BE_COMMON_find_element_in_xml(xml, "HEADER", "ACTION", v, sizeof v), 0);
    EXPECT_STREQ(v, "GETLIST");
    EXPECT_EQ(BE_COMMON_find_element_in_xml(xml, "FOOTER", "ACTION", v, sizeof v), 1);
    EXPECT_EQ(BE_COMMON_find_element_in_xml(xml, "BODY", "NONE", v, sizeof v), 1);

    Attrs req{{"TEXT", xml}};
    EXPECT_EQ(BE_COMMON_find_zelcon_xml_tag(req.get(), "Name", v, sizeof v), 0);
    EXPECT_STREQ(v, "MixedCase");
    EXPECT_EQ(BE_COMMON_find_xml_attr(req.get(), "HEADER", "DESTINATION", v, sizeof v), 0);
    EXPECT_STREQ(v, "D");
    Attrs no_text;
    // No TEXT attribute gives 2, but an empty TEXT gives 0 and leaves the buffer untouched, so the
    // caller has to preset it to recognise that case.
    EXPECT_EQ(BE_COMMON_find_xml_attr(no_text.get(), "BODY", "Name", v, sizeof v), 2);
    Attrs empty_text{{"TEXT", ""}};
    std::strcpy(v, "keep");
    EXPECT_EQ(BE_COMMON_find_xml_attr(empty_text.get(), "BODY", "Name", v, sizeof v), 0);
    EXPECT_STREQ(v, "keep");

    char reply[512];
    ULVError err{};
    // The first call copies the request's header and opens the body, and the second closes it.
    // They must run in this order on the same buffer.
    ASSERT_EQ(BE_COMMON_init_xml_body(reply, sizeof reply, xml, &err), 0);
    ASSERT_EQ(BE_COMMON_end_xml_body(reply, sizeof reply, &err), 0);
    std::string r = reply;
    EXPECT_NE(r.find("<VEXACM><HEADER><ACTION>getList</ACTION><DESTINATION>d</DESTINATION></HEADER><BODY></BODY>"
                     "</VEXACM>"),
              std::string::npos)
        << r;
    char tiny[40];
    EXPECT_EQ(BE_COMMON_init_xml_body(tiny, sizeof tiny, xml, &err), 1);
    EXPECT_EQ(err.code, 1);
    // A request without a header gives a reply without one.
    EXPECT_EQ(BE_COMMON_init_xml_body(reply, sizeof reply, "<VEXACM/>", &err), 0);
    EXPECT_EQ(std::string(reply).find("HEADER"), std::string::npos) << reply;
    // A header that does not fit the reply is an error.
    std::string big_header = std::string("<VEXACM><HEADER><ACTION>") + std::string(600, 'a') + "</ACTION></HEADER></VEXACM>";
    EXPECT_EQ(BE_COMMON_init_xml_body(reply, sizeof reply, big_header.c_str(), &err), 1);
    EXPECT_STREQ(err.text, "Failed to duplicate header.");
}

// The action is returned in upper case from both searches. The direct search helps with text that
// cannot be parsed, and an empty action element counts as none.
TEST(BeUtilXml, ActionFromHeaderOrDirectSearch) {
    char action[BE_COMMON_ACTION_SIZE] = "";
    Attrs header{{"TEXT", "<VEXACM><HEADER><ACTION>getcmlist</ACTION></HEADER><BODY/></VEXACM>"}};
    EXPECT_EQ(BE_COMMON_find_xml_action(header.get(), action), 0);
    EXPECT_STREQ(action, "GETCMLIST");
    Attrs broken{{"TEXT", "<X><ACTION>run_job</ACTION>"}};   // not well formed: direct search
    EXPECT_EQ(BE_COMMON_find_xml_action(broken.get(), action), 0);
    EXPECT_STREQ(action, "RUN_JOB");
    Attrs none{{"TEXT", "<X><ACTION></ACTION>"}};
    EXPECT_EQ(BE_COMMON_find_xml_action(none.get(), action), 1);
    // An action that is too long is cut to the buffer size less the terminator, and the call still
    // returns 0.
    std::string huge = "<X><ACTION>" + std::string(300, 'a') + "</ACTION>";
    Attrs long_action{{"TEXT", huge}};
    EXPECT_EQ(BE_COMMON_find_xml_action(long_action.get(), action), 0);
    EXPECT_EQ(std::strlen(action), static_cast<std::size_t>(BE_COMMON_ACTION_SIZE - 1));
}

struct NeedCase {
    const char* name;
    // An initializer_list only refers to its values. They live as long as the cases array in the
    // test, so a copy of a NeedCase must not outlive that array.
    std::initializer_list<std::pair<const char*, const char*>> attrs;
    bool procid_file;
    int rc;
    int need;
};

// The need and the return value are separate answers. Whenever the request is incomplete or
// unclear, the need is 1, so a connection is the default and only a recognised local request or a
// finished download goes without. A download counts as running while its PROCID file exists.
TEST(BeUtilRequest, ConnectionNeedByRequestShape) {
    const NeedCase cases[] = {
        {"xml local action", {{"TEXT", "<VEXACM><HEADER><ACTION>GetAccountsList</ACTION></HEADER></VEXACM>"}}, false, 0, 0},
        {"xml cm action", {{"TEXT", "<VEXACM><HEADER><ACTION>qrncm_get</ACTION></HEADER></VEXACM>"}}, false, 0, 0},
        {"xml sap action", {{"TEXT", "<VEXACM><HEADER><ACTION>RUN_JOB</ACTION></HEADER></VEXACM>"}}, false, 0, 1},
        {"xml without action", {{"TEXT", "<VEXACM><HEADER/></VEXACM>"}}, false, 3, 1},
        {"client local", {{"SAPR3-ACTION", "CHECK_ACCOUNT"}}, false, 0, 0},
        {"client sap", {{"SAPR3-ACTION", "GETJOBLIST"}}, false, 0, 1},
        {"other reqtype", {{"REQTYPE", "ORDER"}}, false, 0, 1},
        {"download finished", {{"REQTYPE", "DWNSYS"}, {"ORDERNO", "0000A"}, {"RUNNO", "00010"}}, false, 0, 0},
        {"download running", {{"REQTYPE", "DWNSYS"}, {"ORDERNO", "0000A"}, {"RUNNO", "00010"}}, true, 3, 1},
        {"download no run", {{"REQTYPE", "DWNSYS"}, {"ORDERNO", "0000A"}}, false, 1, 1},
        {"download unsafe", {{"REQTYPE", "DWNSYS"}, {"ORDERNO", "..\\0000A"}, {"RUNNO", "1"}}, false, 1, 1},
        {"nothing", {}, false, 3, 1},
    };
    for (const NeedCase& c : cases) {
        // A new directory for each case keeps the PROCID file of one download from making another
        // look as if it were running.
        testsupport::AgentDir dir;
        // Order 0000A with run 00010 leads to this name, since 10 is A in base 36.
        if (c.procid_file) dir.write("PROCID/0000A_A.DAT", "JOBNAME J\n");
        Attrs req;
        for (const auto& [n, v] : c.attrs) req.add(n, v);
        // Starts at -1 to show that the need is set even when the call returns an error.
        int need = -1;
        ULVError err{};
        EXPECT_EQ(BE_COMMON_check_need_connection(req.get(), &need, &err), c.rc) << c.name;
        EXPECT_EQ(need, c.need) << c.name;
    }
}

TEST(BeUtilRequest, StatusWordsRulesAndToolRequests) {
    char s[32];
    // Letters are case-sensitive: 'F' is finished, but 'f' is unknown and ends up as DISAPPEARED,
    // just like 'Z'.
    const std::pair<char, const char*> jobs[] = {{'A', "CANCELED"}, {'F', "FINISHED"}, {'I', "INTERCEPTED"},
                                                 {'P', "SCHEDULED"}, {'R', "ACTIVE"},   {'S', "RELEASED"},
                                                 {'Y', "READY"},     {'f', "DISAPPEARED"}, {'Z', "DISAPPEARED"}};
    for (const auto& [letter, word] : jobs) {
        BE_COMMON_conv_status(letter, s);
        EXPECT_STREQ(s, word) << letter;
    }
    // Process letters have meanings of their own: "R" is CANCELED here but ACTIVE for a job. The
    // argument is a string because an empty one stands for a process that has not started.
    const std::pair<const char*, const char*> procs[] = {{"", "NOT STARTED YET"}, {"A", "ACTIVE"}, {"F", "FINISHED"},
                                                         {"G", "FINISHED"},       {"R", "CANCELED"}, {"X", "CANCELED"},
                                                         {"S", "SKIPPED"},        {"Q", "DISAPPEARED"}};
    for (const auto& [letter, word] : procs) {
        BE_COMMON_conv_BW_proc_status(letter, s);
        EXPECT_STREQ(s, word) << letter;
    }
    // Star and question mark are the wildcards, and case matters. A dollar sign neither matches
    // any character nor marks the end of the name, as "PAY$OLL" and "*$" show.
    EXPECT_TRUE(BE_COMMON_fit_to_wild_card("PAY*", "PAYROLL"));
    EXPECT_TRUE(BE_COMMON_fit_to_wild_card("PAY?OLL", "PAYROLL"));
    EXPECT_FALSE(BE_COMMON_fit_to_wild_card("PAY*", "payroll"));
    EXPECT_FALSE(BE_COMMON_fit_to_wild_card("PAY$OLL", "PAYROLL"));
    EXPECT_FALSE(BE_COMMON_fit_to_wild_card("*$", "PAYROLL"));

    // The check puts the action in upper case in place, so it needs a writable buffer, and the
    // caller's text is changed afterwards.
    char a[BE_COMMON_ACTION_SIZE] = "qrncm_get";
    EXPECT_EQ(BE_COMMON_isZELCONrequest(a), 1);
    EXPECT_STREQ(a, "QRNCM_GET");
    std::strcpy(a, "QrnSap_x");
    EXPECT_EQ(BE_COMMON_isZELCONrequest(a), 1);
    std::strcpy(a, "RUN_JOB");
    EXPECT_EQ(BE_COMMON_isZELCONrequest(a), 0);
}

}  // namespace
