// The variant lists: the variant names of a program (and of an archiving object's write
// program), the values of one variant in the full and the compressed form, and the selection
// screen of a program, each read through the LIST object.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "lists/be_list.h"
#include "tests/sapmod/list_fixture.h"
#include "tests/sapmod/list_test_util.h"

namespace {

using sapmodtest::Attrs;
using sapmodtest::Fields;
using sapmodtest::kBlanks;
using sapmodtest::kEnd;
using sapmodtest::list_request;
using sapmodtest::piece;
using sapmodtest::Reads;

// Drives the variant actions through the list calls and compares the delivered pieces with the
// expected ones. A test first gives the fake its rows, form or return codes, then opens a request
// and reads the pieces to the end; the fake's call log shows which operation ran and with which
// arguments. A second path, build_and_read, calls a builder on a handle it prepares itself and
// then uses the same reading code. The parameterized fixtures further down derive from this class
// and share its fake, err and handle, so the fake must be filled before the list is opened.
class VariantLists : public sapmodtest::ListFixture {
protected:
    // The entries of a list opened with the request, as delivered.
    std::vector<std::string> entries_of(const std::string& xml) {
        // A failed open is only recorded here and does not end the method, so the null check below
        // is what keeps read_all from running without a handle.
        EXPECT_EQ(open(xml), 0) << err.text;
        if (handle == nullptr) return {};
        return entry_pieces(read_all(handle));
    }
    // A builder called directly (the client requests call them so), then read.
    Reads build_and_read(int (*builder)(Kestrio*, list_handle*, AttrList*, ULVError*), Attrs& request) {
        list_handle built;
        BE_LIST_handle_init(&built);
        // No request is opened on this path, so the entry limit and the response header are filled
        // in by hand before the builder runs.
        built.list_data.max_entries = 100;
        std::strcpy(built.xml_header, "<HEADER><ACTION>VAR_SHOW</ACTION></HEADER>");
        EXPECT_EQ(builder(&fake, &built, request.get(), &err), 0) << err.text;
        // The local handle ends with this method. Reading therefore goes through the one made from
        // it, which is also entered in opened.
        handle = BE_LIST_handle_new(&built);
        opened.push_back(handle);
        return read_all(handle);
    }
};

// A full-form entry: name, value, low, sign, option, high, type.
std::string full(const std::string& name, const std::string& value, const std::string& low, const std::string& sign,
                 const std::string& option, const std::string& high, const std::string& type) {
    // All seven cells are handed to piece, empty ones included, so an expected entry also pins
    // down which cells stay without content.
    return piece("SAPR3-VAR_PARAM", {{"SAPR3-NAME", name},
                                     {"SAPR3-VALUE", value},
                                     {"SAPR3-LOW", low},
                                     {"SAPR3-SIGN", sign},
                                     {"SAPR3-OPTION", option},
                                     {"SAPR3-HIGH", high},
                                     {"SAPR3-TYPE", type}});
}

std::string var(const std::string& name) { return "<SAPR3-VAR>" + name + "</SAPR3-VAR>"; }

// ---- Variant names

struct NamesCase {
    const char* name;
    // Request fields besides the program, which the test itself puts in front.
    Fields body;
    std::vector<std::string> expected;
};

class VariantNames : public VariantLists, public ::testing::WithParamInterface<NamesCase> {};

TEST_P(VariantNames, FitThePattern) {
    // The third name has 18 characters and comes out cut to its first 14, as ZLONGERTHAN14C. The
    // fourth row has no VARIANT at all and stands for a row without a name.
    fake.list_rows["BE_ABAP_variant_info_get"] = {{{"VARIANT", "ZFIRST"}}, {{"VARIANT", "AOTHER"}},
                                                   {{"VARIANT", "ZLONGERTHAN14CHARS"}}, {}};
    Fields body = GetParam().body;
    // The program is given in lower case; the logged call below shows that it reaches the
    // operation in upper case.
    body.insert(body.begin(), {"SAPR3-PROGRAM", "zreport"});
    EXPECT_EQ(entries_of(list_request("GETVARIANTSLIST", body)), GetParam().expected);
    EXPECT_EQ(fake.list_calls.back(), "BE_ABAP_variant_info_get ZREPORT");
}

// What the row without a VARIANT turns into: it is still delivered as an entry when no pattern is
// given.
const std::string kBlankVar = var(kBlanks);

// The lower-case z* finds the upper-case names ZFIRST and ZLONGERTHAN14C. In ?OTHER the question
// mark stands for the A of AOTHER. A dollar sign is no wildcard for the rest of a name, so Z$
// selects nothing, and the list still opens with code 0. With a pattern the nameless row drops
// out; without one all four rows come back.
INSTANTIATE_TEST_SUITE_P(
    Patterns, VariantNames,
    ::testing::Values(NamesCase{"StartingWithZ", {{"SAPR3-VAR", "z*"}}, {var("ZFIRST"), var("ZLONGERTHAN14C")}},
                      NamesCase{"DollarFitsNothing", {{"SAPR3-VAR", "Z$"}}, {}},
                      NamesCase{"NoPatternListsAll",
                                {},
                                {var("ZFIRST"), var("AOTHER"), var("ZLONGERTHAN14C"), kBlankVar}},
                      NamesCase{"QuestionMarkIsOneCharacter", {{"SAPR3-VAR", "?OTHER"}}, {var("AOTHER")}}),
    [](const auto& info) { return std::string(info.param.name); });

struct ArchivingCase {
    const char* name;
    const char* action;
    Fields body;
    const char* op;
    // The whole log line: the operation, a blank, then its arguments in upper case, joined by a
    // bar where there are two.
    std::string call;
};

class VariantsOfWritePrograms : public VariantLists, public ::testing::WithParamInterface<ArchivingCase> {};

// The write program of the archiving object is asked for first in each case, even when the request
// brings its own program, which then wins over ZWRITE_PGM. The object name is passed on as
// written, fi_Doc, while zmine and v1 arrive as ZMINE and V1.
TEST_P(VariantsOfWritePrograms, AskForTheProgramOfTheObjectUnlessTheRequestNamesOne) {
    fake.write_pgm = "ZWRITE_PGM";
    fake.variant_form = "Y";
    ASSERT_EQ(open(list_request(GetParam().action, GetParam().body)), 0) << err.text;
    // The count has to be right before the two entries are indexed, so this check ends the test
    // when it fails.
    ASSERT_EQ(fake.list_calls.size(), 2u);
    EXPECT_EQ(fake.list_calls[0], "BE_ABAP_da_get_write_pgm fi_Doc");
    EXPECT_EQ(fake.list_calls[1], GetParam().call);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, VariantsOfWritePrograms,
    ::testing::Values(
        ArchivingCase{"Names", "GETDAVARIANTSLIST", {{"SAPR3-DA_ARC_OBJ", "fi_Doc"}}, "BE_ABAP_variant_info_get",
                      "BE_ABAP_variant_info_get ZWRITE_PGM"},
        ArchivingCase{"NamesOfTheRequestsOwnProgram", "GETDAVARIANTSLIST",
                      {{"SAPR3-DA_ARC_OBJ", "fi_Doc"}, {"SAPR3-PROGRAM", "zmine"}}, "BE_ABAP_variant_info_get",
                      "BE_ABAP_variant_info_get ZMINE"},
        ArchivingCase{"Details", "GETDAVARIANTDETAILS", {{"SAPR3-DA_ARC_OBJ", "fi_Doc"}, {"SAPR3-VAR", "v1"}},
                      "BE_variant_show", "BE_variant_show ZWRITE_PGM|V1"}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- Variant values in the full form

struct DetailsCase {
    const char* name;
    // How the fake says its rows are laid out: Y for one text in LOW, N for separate KIND, SIGN,
    // OPTION, LOW and HIGH fields.
    const char* form;
    std::vector<Fields> rows;
    std::vector<std::string> expected;
};

class VariantDetails : public VariantLists, public ::testing::WithParamInterface<DetailsCase> {};

// The description is not an entry: it follows the last one, in the same piece as the end of the
// response.
TEST_P(VariantDetails, SplitEachValueIntoItsCells) {
    fake.variant_form = GetParam().form;
    fake.variant_description = "Month end";
    fake.list_rows["BE_variant_show"] = GetParam().rows;
    ASSERT_EQ(open(list_request("GETVARIANTDETAILS", {{"SAPR3-PROGRAM", "zrep"}, {"SAPR3-VAR", "v1"}})), 0)
        << err.text;
    EXPECT_EQ(fake.list_calls.back(), "BE_variant_show ZREP|V1");
    Reads r = read_all(handle);
    EXPECT_EQ(entry_pieces(r), GetParam().expected);
    EXPECT_EQ(r.pieces.back(), std::string("<SAPR3-DESCRIPTION>Month end</SAPR3-DESCRIPTION>") + kEnd);
}

// In text rows, "I BT 10 => 20" splits into sign I, option BT, low 10 and high 20. "I EQ" without
// a value becomes a selection holding one blank, with sign and option left empty, and "E NB => 7"
// has a blank low. "I NE 5 6" has one word too many and stays whole as a simple value. In field
// rows, EQ drops its HIGH, and BT with a blank HIGH counts as a selection. A selection without
// OPTION, or a form other than Y and N, still yields an entry, but with every cell empty, the name
// too.
INSTANTIATE_TEST_SUITE_P(
    Forms, VariantDetails,
    ::testing::Values(
        DetailsCase{"TextRows",
                    "Y",
                    {{{"SELNAME", "P_RANGE"}, {"LOW", "I BT 10 => 20"}},
                     {{"SELNAME", "P_SEL"}, {"LOW", "I EQ 5"}},
                     {{"SELNAME", "P_EQ"}, {"LOW", "I EQ"}},
                     {{"SELNAME", "P_WORD"}, {"LOW", "word"}},
                     {{"SELNAME", "P_ALT"}, {"LOW", "E NB => 7"}},
                     {{"SELNAME", "P_MORE"}, {"LOW", "I NE 5 6"}}},
                    {full("P_RANGE", "", "10", "I", "BT", "20", "Range"),
                     full("P_SEL", "5", "", "I", "EQ", "", "Selection"),
                     full("P_EQ", " ", "", "", "", "", "Selection"),
                     full("P_WORD", "word", "", "", "", "", "Simple"),
                     full("P_ALT", "", " ", "E", "NB", "7", "Range"),
                     full("P_MORE", "I NE 5 6", "", "", "", "", "Simple")}},
        DetailsCase{"FieldRows",
                    "N",
                    {{{"SELNAME", "P_PARAM"}, {"KIND", "P"}, {"LOW", "42"}},
                     {{"SELNAME", "S_EQ"}, {"KIND", "S"}, {"SIGN", "I"}, {"OPTION", "EQ"}, {"LOW", "a"},
                      {"HIGH", "z"}},
                     {{"SELNAME", "S_BT"}, {"KIND", "S"}, {"SIGN", "I"}, {"OPTION", "BT"}, {"LOW", "a"},
                      {"HIGH", "   "}},
                     {{"SELNAME", "S_RANGE"}, {"KIND", "S"}, {"SIGN", "E"}, {"OPTION", "BT"}, {"LOW", "a"},
                      {"HIGH", "z  "}},
                     {{"SELNAME", "S_NOOPT"}, {"KIND", "S"}, {"LOW", "a"}}},
                    {full("P_PARAM", "42", "", "", "", "", "Simple"), full("S_EQ", "a", "", "I", "EQ", "", "Selection"),
                     full("S_BT", "a", "", "I", "BT", "", "Selection"),
                     full("S_RANGE", "", "a", "E", "BT", "z", "Range"), full("", "", "", "", "", "", "")}},
        DetailsCase{"OtherFormLeavesEntriesEmpty", "Q", {{{"SELNAME", "P"}, {"LOW", "x"}}},
                    {full("", "", "", "", "", "", "")}}),
    [](const auto& info) { return std::string(info.param.name); });

// With no rows the first read already answers 2, the code of the last piece, and the description
// the fake holds is left out.
TEST_F(VariantLists, AVariantWithoutValuesHasNoDescription) {
    fake.variant_description = "unused";
    ASSERT_EQ(open(list_request("GETVARIANTDETAILS", {{"SAPR3-PROGRAM", "Z"}, {"SAPR3-VAR", "V"}})), 0) << err.text;
    Reads r = read_all(handle);
    ASSERT_EQ(r.codes, std::vector<int>{2});
    EXPECT_EQ(r.pieces[0].find("DESCRIPTION"), std::string::npos) << r.pieces[0];
}

// ---- Variant values in the compressed form

TEST_F(VariantLists, CompressedValuesAreOneTextEach) {
    fake.variant_description = "Short";
    fake.list_rows["BE_variant_show"] = {
        {{"SELNAME", "S_RANGE8"}, {"KIND", "S"}, {"SIGN", "I"}, {"OPTION", "BT"}, {"LOW", "10  "}, {"HIGH", "20"}},
        {{"SELNAME", "S_SEL"}, {"KIND", "S"}, {"SIGN", "E"}, {"OPTION", "CP"}, {"LOW", "A*"}},
        {{"SELNAME", "S_NOOP"}, {"KIND", "S"}, {"SIGN", "I"}, {"OPTION", "  "}, {"LOW", "x"}},
        {{"SELNAME", "P_PARAM"}, {"KIND", "P"}, {"LOW", "value  "}},
        {{"SELNAME", "P_OTHER"}, {"KIND", "Q"}, {"LOW", "v"}},
    };
    Attrs request{{"SAPR3-PROGRAM", "zrep"}, {"SAPR3-VAR", "v1"}};
    // The builder takes one argument more than build_and_read can pass. A lambda without captures
    // fills in the "Y" and still converts to the plain function pointer.
    Reads r = build_and_read(
        [](Kestrio* o, list_handle* h, AttrList* a, ULVError* e) { return BE_LIST_get_variant_details(o, h, a, "Y", e); },
        request);
    auto value = [](const std::string& name, const std::string& text) {
        return piece("SAPR3-VAR_PARAM", {{"SAPR3-NAME", name}, {"SAPR3-VALUE", text}});
    };
    // An eight-character name fills its cell: the blanks behind it are delivered.
    EXPECT_EQ(entry_pieces(r), (std::vector<std::string>{value("S_RANGE8" + std::string(247, ' '), "I BT 10 =&gt; 20"),
                                                           value("S_SEL", "E CP A*"), value("S_NOOP", "I    x"),
                                                           value("P_PARAM", "value"), value("P_OTHER", kBlanks)}));
    EXPECT_EQ(r.pieces.back(), std::string("<SAPR3-DESCRIPTION>Short</SAPR3-DESCRIPTION>") + kEnd);
}

TEST_F(VariantLists, CompressedTextRowsKeepTheirValueButAnEmptySelection) {
    fake.variant_form = "Y";
    // A text row is already in the compressed form, so the range passes through unsplit. Only "I
    // EQ" followed by blanks changes: it becomes an empty value.
    fake.list_rows["BE_variant_show"] = {{{"SELNAME", "S_EMPTY"}, {"LOW", "I EQ   "}},
                                         {{"SELNAME", "S_RANGE"}, {"LOW", "I BT 1 => 9"}}};
    Attrs request{{"SAPR3-PROGRAM", "zrep"}, {"SAPR3-VAR", "v1"}};
    Reads r = build_and_read(
        [](Kestrio* o, list_handle* h, AttrList* a, ULVError* e) { return BE_LIST_get_variant_details(o, h, a, "Y", e); },
        request);
    EXPECT_EQ(entry_pieces(r),
              (std::vector<std::string>{piece("SAPR3-VAR_PARAM", {{"SAPR3-NAME", "S_EMPTY"}, {"SAPR3-VALUE", ""}}),
                                        piece("SAPR3-VAR_PARAM", {{"SAPR3-NAME", "S_RANGE"},
                                                                  {"SAPR3-VALUE", "I BT 1 =&gt; 9"}})}));
}

// Checks the two entry functions against each other on a bare buffer. Extracting moves the parts
// of the range out into their own cells and compressing joins them again, so the value cell must
// end up with the text it started from, and the name cell must be untouched.
TEST(VariantEntries, ExtractThenCompressGivesARangeOrASimpleTextBack) {
    std::vector<char> entry(BE_LIST_ENTRY_SIZE);
    for (const char* text : {"I BT 10 => 20", "plain"}) {
        // The buffer serves both texts, so it is emptied before each one; cells filled for the
        // range must not show up in the entry for "plain".
        BE_LIST_entry_empty(entry.data());
        BE_LIST_set_cell(entry.data(), 0, 8, "NAME");
        BE_LIST_set_cell(entry.data(), 1, 214, text);
        BE_LIST_extract_variant_params(entry.data());
        BE_LIST_compress_variant_entry(entry.data());
        EXPECT_STREQ(entry.data() + BE_LIST_CELL_SIZE, text);
        EXPECT_STREQ(entry.data(), "NAME");
    }
}

// ---- The selection screen

TEST_F(VariantLists, TheSelectionScreenIsTrimmedAndTyped) {
    // Blanks and tabs are cut at both ends here, in names as well as values. A selection with a
    // blank option keeps its value in the low cell, where the variant details put it in the value
    // cell. A row of an unknown kind keeps only its name and does not stop the list.
    fake.list_rows["BE_ABAP_get_var_selscreen"] = {
        {{"SELNAME", " P_DATE "}, {"KIND", "P"}, {"LOW", "\t20260101 "}},
        {{"SELNAME", "S_RANGE"}, {"KIND", "S"}, {"SIGN", "I"}, {"OPTION", "BT"}, {"LOW", " 1"}, {"HIGH", "9 "}},
        {{"SELNAME", "S_BLANK"}, {"KIND", "S"}, {"SIGN", "I"}, {"OPTION", "  "}, {"LOW", "x"}},
        {{"SELNAME", "X_ODD"}, {"KIND", "Z"}, {"LOW", "x"}},
    };
    const std::vector<std::string> entries =
        entries_of(list_request("GETSELSCREEN", {{"SAPR3-ACCOUNT", "XBP30ACC"}, {"SAPR3-PROGRAM", "zrep"}}));
    EXPECT_EQ(fake.list_calls.back(), "BE_ABAP_get_var_selscreen ZREP");
    EXPECT_EQ(entries, (std::vector<std::string>{full("P_DATE", "20260101", "", "", "", "", "Simple"),
                                                 full("S_RANGE", "", "1", "I", "BT", "9", "Range"),
                                                 full("S_BLANK", "", "x", "I", "", "", "Selection"),
                                                 full("X_ODD", "", "", "", "", "", "")}));
}

// ---- Failures

struct VariantFailure {
    const char* name;
    const char* action;
    Fields body;
    const char* form;
    // Served by both operations, so one table covers the details and the selection screen.
    std::vector<Fields> rows;
    int code;
    std::string text;
};

class VariantFailures : public VariantLists, public ::testing::WithParamInterface<VariantFailure> {};

// A failed open must leave no handle behind, whichever of the checks stopped it.
TEST_P(VariantFailures, StopTheListWithTheirText) {
    const VariantFailure& c = GetParam();
    fake.variant_form = c.form;
    fake.list_rows["BE_variant_show"] = c.rows;
    fake.list_rows["BE_ABAP_get_var_selscreen"] = c.rows;
    EXPECT_EQ(open(list_request(c.action, c.body)), c.code);
    EXPECT_EQ(err.text, c.text);
    EXPECT_EQ(handle, nullptr);
}

// Complete requests, so that a failure in the cases using them comes from the rows and not from a
// missing key.
const Fields kDetails = {{"SAPR3-PROGRAM", "Z"}, {"SAPR3-VAR", "V"}};
const Fields kScreen = {{"SAPR3-ACCOUNT", "XBP30ACC"}, {"SAPR3-PROGRAM", "Z"}};
const Fields kGood = {{"SELNAME", "P"}, {"KIND", "P"}, {"LOW", "1"}};

// The messages are compared to the letter, double blanks included. One bad row is enough even
// after a good one. An OPTION that is missing fails on the selection screen, although a blank one
// is accepted there. V23456789012345 has 15 characters and OBJ45678901 has 11, and both are
// refused rather than cut, unlike the long names an operation returns.
INSTANTIATE_TEST_SUITE_P(
    Cases, VariantFailures,
    ::testing::Values(
        VariantFailure{"FullRowWithoutKind", "GETVARIANTDETAILS", kDetails, "N", {kGood, {{"SELNAME", "P"}}}, 1,
                       "NO parameters KIND  indication"},
        VariantFailure{"FullRowOfAnotherKind", "GETVARIANTDETAILS", kDetails, "N", {{{"KIND", "X"}}}, 1,
                       "NO parameters TYPE indication"},
        VariantFailure{"ScreenRowWithoutKind", "GETSELSCREEN", kScreen, "N", {{{"SELNAME", "P"}}}, 1,
                       "NO parameters TYPE  indication"},
        VariantFailure{"ScreenSelectionWithoutOption", "GETSELSCREEN", kScreen, "N", {{{"KIND", "S"}}}, 1,
                       "NO parameters OPTION  indication"},
        VariantFailure{"ScreenSelectionWithAnUnknownOption", "GETSELSCREEN", kScreen, "N",
                       {{{"KIND", "S"}, {"OPTION", "XX"}}}, 1, "parameter OPTION is missing"},
        VariantFailure{"ScreenOnAnXbp20Account", "GETSELSCREEN", {{"SAPR3-ACCOUNT", "XBP20ACC"}, {"SAPR3-PROGRAM", "Z"}},
                       "N", {kGood}, 1, "command requires connection profile to be set to XBP 3.0"},
        VariantFailure{"NamesWithoutProgram", "GETVARIANTSLIST", {}, "N", {}, 1,
                       "The keyword 'SAPR3-PROGRAM' is mandatory."},
        VariantFailure{"DetailsWithoutVariant", "GETVARIANTDETAILS", {{"SAPR3-PROGRAM", "Z"}}, "N", {}, 1,
                       "The keyword 'SAPR3-VAR' is mandatory."},
        VariantFailure{"VariantNameTooLong", "GETVARIANTDETAILS",
                       {{"SAPR3-PROGRAM", "Z"}, {"SAPR3-VAR", "V23456789012345"}}, "N", {}, 1,
                       "Value 'V23456789012345' is too long for key 'SAPR3-VAR'."},
        VariantFailure{"ArchivingObjectTooLong", "GETDAVARIANTSLIST", {{"SAPR3-DA_ARC_OBJ", "OBJ45678901"}}, "N", {}, 1,
                       "Value 'OBJ45678901' is too long for key 'SAPR3-DA_ARC_OBJ'."}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(VariantLists, FailingOperationsPassTheirCodeOn) {
    fake.list_rc["BE_ABAP_variant_info_get"] = 9;
    EXPECT_EQ(open(list_request("GETVARIANTSLIST", {{"SAPR3-PROGRAM", "Z"}})), 9);
    EXPECT_STREQ(err.text, "BE_ABAP_variant_info_get failed");
    // The write program is looked up before the variant is read, so its failure ends the request.
    // The code set above for the names stays in the fake but concerns another operation.
    fake.list_rc["BE_ABAP_da_get_write_pgm"] = 4;
    EXPECT_EQ(open(list_request("GETDAVARIANTDETAILS", {{"SAPR3-DA_ARC_OBJ", "O"}, {"SAPR3-VAR", "V"}})), 4);
    EXPECT_STREQ(err.text, "BE_ABAP_da_get_write_pgm failed");
    fake.list_rc["BE_ABAP_get_var_selscreen"] = 5;
    // The selection screen does not hand the operation's code through: the 5 set above comes back
    // as 1, while the text is kept.
    EXPECT_EQ(open(list_request("GETSELSCREEN", kScreen)), 1);
    EXPECT_STREQ(err.text, "BE_ABAP_get_var_selscreen failed");
}

}  // namespace
