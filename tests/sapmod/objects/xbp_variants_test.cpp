// The variant operations of the XBP classes against the in-process container: selection
// screens, variant lists and creation, showing a variant, the text form of variant values, the
// matching of a step's variant attribute groups with the current rows, copying and changing
// variants on XBP 1.0, 2.0 and 3.0, and the preparation of a step's variant before it runs.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <ostream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "runtime/core/gm_param.h"
#include "tests/doubles/fake_container.h"
#include "tests/doubles/operation_case.h"
#include "tests/doubles/sap_agent_dir.h"
#include "tests/sapmod/xbp_op_case.h"
#include "tests/support/trace_tap.h"
#include "objects/xbp1.h"
#include "objects/xbp2.h"

namespace {

using namespace xbptest;
using testsupport::OpOutcome;
using testsupport::RequestAttrs;

constexpr const char* kVariantsOrder = "42";
constexpr const char* kVariantsRun = "3";
constexpr const char* kVariantsDashes = "---------------------------------------------";

enum class VariantsCls { k1, k2, k3 };

std::unique_ptr<Xbp> make_variants_object(VariantsCls c) {
    std::unique_ptr<Xbp> x;
    if (c == VariantsCls::k1) {
        x = std::make_unique<Xbp1>();
        x->SetAccount("XBP10ACC");
        x->SetOwner("XBP10USER");
        x->SetXbpVer("XBP10");
        x->use_extended = 1;
    } else {
        x = std::make_unique<Xbp2>();
        x->SetAccount(c == VariantsCls::k2 ? "XBP20ACC" : "XBP30ACC");
        x->SetOwner(c == VariantsCls::k2 ? "XBP20USER" : "XBP30USER");
        x->SetXbpVer(c == VariantsCls::k2 ? "XBP20" : "XBP30");
    }
    x->SetClient("200");
    x->SetLang("E");
    x->SetOrderno(kVariantsOrder);
    x->SetRunno(kVariantsRun);
    return x;
}

const char* account_of(VariantsCls c) { return c == VariantsCls::k1 ? "XBP10ACC" : c == VariantsCls::k2 ? "XBP20ACC" : "XBP30ACC"; }

FakeReply contents(const std::vector<Pairs>& rows, const char* table = "VALUTAB") {
    return ok("RS_VARIANT_CONTENTS_RFC").table(table, rows, 0);
}
FakeReply vtext(const std::string& text) { return ok("RS_VARIANT_TEXT_RFC").param("V_TEXT", text); }
FakeReply long_table(bool present) {
    return ReplyBuilder::general().element("REQUEST_RESULT", present ? "OK" : "NOTFOUND");
}

// The rows of a table, values without their trailing blanks.
std::string rows_text(const BE_SAPR3_JCO_table& table) { return xbptest::rows_of(table, true); }

// A signature with runs of blanks shown as "_<n>" so that padded values stay readable.
std::string squeezed(const std::string& text) {
    std::string out;
    for (std::size_t i = 0; i < text.size();) {
        if (text[i] != ' ') {
            out += text[i++];
            continue;
        }
        std::size_t n = 0;
        while (i < text.size() && text[i] == ' ') ++i, ++n;
        out += n == 1 ? std::string(" ") : "_" + std::to_string(n);
    }
    return out;
}

std::vector<std::string> squeezed(const std::vector<std::string>& sigs) {
    std::vector<std::string> out;
    for (const std::string& s : sigs) out.push_back(squeezed(s));
    return out;
}

class XbpVariants : public ::testing::Test {
protected:
    template <class Op>
    OpOutcome run(VariantsCls c, const Script& script, Op op) {
        return testsupport::run_operation(fake, script, [c] { return make_variants_object(c); }, op);
    }
    RequestAttrs& job(RequestAttrs& r, VariantsCls c) {
        r.job(kVariantsOrder, kVariantsRun).add("SAPR3-ACCOUNT", account_of(c));
        return r;
    }
    std::string output() const { return dir.job_output(kVariantsOrder, kVariantsRun); }
    std::string output_path() const {
        std::string name = testsupport::SapAgentDir::job_output_name(kVariantsOrder, kVariantsRun);
        for (char& ch : name)
            if (ch == '\\') ch = '/';
        return dir.path() + "/" + name;
    }

    testsupport::TraceTap tap{1};
    testsupport::SapAgentDir dir;
    testsupport::FakeContainer fake;
};

// ---------------------------------------------------------------- reads and creation

TEST_F(XbpVariants, SelectionScreenAndVariantListReadOrFailClearly) {
    using Call = std::function<int(Xbp&, BE_SAPR3_JCO_table*, ULVError*)>;
    const Call selscreen = [](Xbp& x, BE_SAPR3_JCO_table* t, ULVError* e) {
        return x.BE_ABAP_get_var_selscreen("ZPROG", t, e);
    };
    const Call list = [](Xbp& x, BE_SAPR3_JCO_table* t, ULVError* e) {
        return x.BE_ABAP_variant_info_get("ZPROG", t, e);
    };
    const std::vector<Pairs> two = {{{"NAME", "P1"}}, {{"NAME", "P2"}}};
    const std::string sel_sent = "BAPI_XBP_READ_SELSCREEN(PROGRAM=ZPROG,EXTERNAL_USER_NAME=XBP20USER)";
    const std::string list_sent =
        "BAPI_XBP_VARIANT_INFO_GET(EXTERNAL_USER_NAME=XBP20USER,ABAP_PROGRAM_NAME=ZPROG,VARIANT_SELECT_OPTION=A)";
    struct Case {
        const char* what;
        Call call;
        FakeReply reply;
        std::string sent;
        int result;
        std::string rows;   // after the call; "{KEEP=1}": the caller's row stays untouched
        std::string text;
    } cases[] = {
        {"screen rows", selscreen, ok("BAPI_XBP_READ_SELSCREEN").table("SELSCREEN_INFO", two, 0), sel_sent, 0,
         "{NAME=P1};{NAME=P2}", ""},
        {"screen missing", selscreen, ok("BAPI_XBP_READ_SELSCREEN"), sel_sent, 1, "",
         "Failed to retrieve table 'SELSCREEN_INFO' from response XML"},
        {"screen without rows", selscreen, ok("BAPI_XBP_READ_SELSCREEN").table("SELSCREEN_INFO", {}, 0), sel_sent, 1,
         "", "There are no values for program 'ZPROG'"},
        {"list rows", list, ok("BAPI_XBP_VARIANT_INFO_GET").table("ABAP_VARIANT_TABLE", two, 0), list_sent, 0,
         "{NAME=P1};{NAME=P2}", ""},
        {"list of none (070)", list,
         ReplyBuilder::bapi("BAPI_XBP_VARIANT_INFO_GET").ret("E", "no variants", "XM", "070"), list_sent, 0,
         "{KEEP=1}", "no variants"},
        {"list missing", list, ok("BAPI_XBP_VARIANT_INFO_GET"), list_sent, 1, "",
         "Failed to retrieve ABAP_VARIANT_TABLE table from response XML"},
        {"list refused", list, refused("BAPI_XBP_VARIANT_INFO_GET"), list_sent, 1, "{KEEP=1}", "gone"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::string rows;
        OpOutcome o = run(VariantsCls::k2, {{"*", {c.reply}}}, [&](Xbp& x, Outputs&, ULVError* err) {
            BE_SAPR3_JCO_table table{};
            // The reads fill an empty table; a caller's row is only there to show it untouched.
            if (c.rows == "{KEEP=1}") fill_table(table, "T", {{{"KEEP", "1"}}});
            const int rc = c.call(x, &table, err);
            rows = rows_text(table);
            BE_COMMON_JCO_table_delete(&table);
            return rc;
        });
        EXPECT_EQ(o.signatures, std::vector<std::string>{c.sent});
        EXPECT_EQ(o.result, c.result) << describe(o);
        EXPECT_EQ(rows, c.rows);
        if (!c.text.empty()) {
            EXPECT_NE(o.text.find(c.text), std::string::npos) << o.text;
        }
    }
}

TEST_F(XbpVariants, CreationSendsTheCallersRowsAndFreesThemEitherWay) {
    for (bool accepted : {true, false}) {
        SCOPED_TRACE(accepted);
        int left = -1;
        OpOutcome o = run(VariantsCls::k3,
                          {{"BAPI_XBP_VARIANT_CREATE", {accepted ? FakeReply(ok("BAPI_XBP_VARIANT_CREATE"))
                                                                 : FakeReply(refused("BAPI_XBP_VARIANT_CREATE"))}}},
                          [&](Xbp& x, Outputs&, ULVError* err) {
                              BE_SAPR3_JCO_table table{};
                              fill_table(table, "VARIANT_INFO", {{{"PNAME", "P1"}, {"PLOW", "7"}}});
                              const int rc = x.BE_ABAP_variant_create("ZPROG", "V1", "first", &table, err);
                              left = ULVLIST_count(&table.rows);
                              return rc;
                          });
        EXPECT_EQ(o.signatures, std::vector<std::string>{
                                    "BAPI_XBP_VARIANT_CREATE(ABAP_PROGRAM_NAME=ZPROG,EXTERNAL_USER_NAME=XBP30USER,"
                                    "ABAP_VARIANT_NAME=V1,ABAP_VARIANT_TEXT=first,VARIANT_INFO[{PNAME=P1,PLOW=7}])"});
        EXPECT_EQ(o.result, accepted ? 0 : 1);
        EXPECT_EQ(left, 0);
    }
}

// ---------------------------------------------------------------- showing a variant

struct ShowCase {
    const char* what;
    VariantsCls cls;
    Script script;
    int result;
    std::string rows;
    std::string description;   // the buffer starts as "before"
    char form;                 // 0: not set
    std::string text;          // empty: the record stays untouched
};

TEST_F(XbpVariants, ShowReadsRowsDescriptionAndForm) {
    const std::vector<Pairs> two = {{{"SELNAME", "P1"}, {"LOW", "1"}}, {{"SELNAME", "P2"}, {"LOW", "2"}}};
    const char* kShow1 = "/ZORQVANT/VAR_SHOW";
    const ShowCase cases[] = {
        {"xbp1", VariantsCls::k1, {{kShow1, {ok(kShow1).param("VAR_TEXT_OUT", "Old text").table("NEW_VALUES", two, 0)}}}, 0,
         "{SELNAME=P1,LOW=1};{SELNAME=P2,LOW=2}", "Old text", 'Y', ""},
        {"xbp1 no text", VariantsCls::k1, {{kShow1, {ok(kShow1).table("NEW_VALUES", two, 0)}}}, 1, "", "before", 0,
         "Value of parameter 'VAR_TEXT_OUT' not found in response XML"},
        {"xbp1 no table", VariantsCls::k1, {{kShow1, {ok(kShow1).param("VAR_TEXT_OUT", "T")}}}, 1, "", "T", 0,
         "Failed to retrieve NEW_VALUES table from response XML"},
        {"xbp1 refused", VariantsCls::k1, {{kShow1, {refused(kShow1)}}}, 1, "", "before", 'Y', ""},
        {"long rows", VariantsCls::k2,
         {{"RS_VARIANT_CONTENTS_RFC", {contents(two, "VALUTABL")}}, {"RS_VARIANT_TEXT_RFC", {vtext("Desc  ")}}}, 0,
         "{SELNAME=P1,LOW=1};{SELNAME=P2,LOW=2}", "Desc", 'N', ""},
        {"empty long rows", VariantsCls::k2,
         {{"RS_VARIANT_CONTENTS_RFC",
           {ok("RS_VARIANT_CONTENTS_RFC").table("VALUTABL", {}, 0).table("VALUTAB", {two[1]}, 0)}},
          {"RS_VARIANT_TEXT_RFC", {vtext("Desc")}}},
         0, "{SELNAME=P2,LOW=2}", "Desc", 'N', ""},
        {"no rows", VariantsCls::k2, {{"RS_VARIANT_CONTENTS_RFC", {ok("RS_VARIANT_CONTENTS_RFC")}}}, 1, "", "before", 'N',
         "Failed to retrieve 'VALUTAB' table from response XML"},
        {"text fails", VariantsCls::k2,
         {{"RS_VARIANT_CONTENTS_RFC", {contents(two)}}, {"RS_VARIANT_TEXT_RFC", {ok("RS_VARIANT_TEXT_RFC")}}}, 0,
         "{SELNAME=P1,LOW=1};{SELNAME=P2,LOW=2}", "before", 'N',
         "Value of parameter 'V_TEXT' not found in response XML"},
        {"refused without text", VariantsCls::k2, {{"RS_VARIANT_CONTENTS_RFC", {FakeReply::failure("")}}}, 1, "", "before",
         0, "Show Variant action FAILED: \n\tProgram:'ZPROG'\n\tVariant:'V1'"},
    };
    for (const ShowCase& c : cases) {
        SCOPED_TRACE(c.what);
        std::string rows;
        std::string description;
        char form = 0;
        OpOutcome o = run(c.cls, c.script, [&](Xbp& x, Outputs&, ULVError* err) {
            BE_SAPR3_JCO_table table{};
            char text[31] = "before";
            const int rc = x.BE_variant_show("ZPROG", "V1", text, &table, &form, err);
            rows = rows_text(table);
            description = text;
            BE_COMMON_JCO_table_delete(&table);
            return rc;
        });
        EXPECT_EQ(o.result, c.result) << describe(o);
        EXPECT_EQ(rows, c.rows);
        EXPECT_EQ(description, c.description);
        EXPECT_EQ(form, c.form);
        if (!c.text.empty()) {
            EXPECT_EQ(o.text, c.text);
        }
    }
    // The two requests of Xbp2 as they go out.
    OpOutcome o = run(VariantsCls::k2, cases[4].script, [](Xbp& x, Outputs&, ULVError* err) {
        BE_SAPR3_JCO_table table{};
        char text[31] = "";
        const int rc = x.BE_variant_show("ZPROG", "V1", text, &table, nullptr, err);
        BE_COMMON_JCO_table_delete(&table);
        return rc;
    });
    EXPECT_EQ(o.signatures, (std::vector<std::string>{"RS_VARIANT_CONTENTS_RFC(REPORT=ZPROG,VARIANT=V1,MOVE_OR_WRITE=)",
                                                      "RS_VARIANT_TEXT_RFC(CURR_REPORT=ZPROG,LANGU=E,VARIANT=V1) o=42 r=3"}));
}

TEST_F(XbpVariants, VariantTextRefusesNullArgumentsBeforeAnyRequest) {
    struct Case {
        const char* program;
        const char* variant;
        bool buffer;
        const char* text;
    } cases[] = {{nullptr, "V1", true, "Program parameter is NULL"},
                 {"ZPROG", nullptr, true, "Variant parameter is NULL"},
                 {"ZPROG", "V1", false, "Variant Text parameter is NULL"}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        OpOutcome o = run(VariantsCls::k2, {}, [&](Xbp& x, Outputs&, ULVError* err) {
            char text[31] = "";
            return static_cast<Xbp2&>(x).BE_XBP2_variant_text(c.program, c.variant, c.buffer ? text : nullptr, err);
        });
        EXPECT_EQ(o.result, 1);
        EXPECT_EQ(o.text, c.text);
        EXPECT_TRUE(o.signatures.empty());
    }
}

// ---------------------------------------------------------------- the text form

struct ParseCase {
    const char* name;
    const char* kind;
    const char* value;
    int result;
    std::string parsed;   // "TYPE|VALUE|LOW|SIGN|OPTION|HIGH"
    std::string text;
};

void PrintTo(const ParseCase& c, std::ostream* os) { *os << c.name; }

class XbpVariantParse : public ::testing::TestWithParam<ParseCase> {};

TEST_P(XbpVariantParse, SplitsSignOptionAndValues) {
    const ParseCase& c = GetParam();
    variant_param_record r{};
    std::strcpy(r.SELNAME, "P1");
    std::strcpy(r.VALUE, c.value);
    ULVError err{};
    EXPECT_EQ(Xbp2::BE_XBP2_extract_variant_params_from_string(&r, c.kind, &err), c.result);
    if (c.result == 0) {
        EXPECT_EQ(std::string(r.TYPE) + "|" + r.VALUE + "|" + r.LOW + "|" + r.SIGN + "|" + r.OPTION + "|" + r.HIGH,
                  c.parsed);
    }
    EXPECT_EQ(err.text, c.text);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, XbpVariantParse,
    ::testing::Values(ParseCase{"Simple", "P", "I,EQ,1000", 0, "Simple|I,EQ,1000||||", ""},
                      ParseCase{"Selection", "S", "I,EQ,1000", 0, "Selection|1000||I|EQ|", ""},
                      ParseCase{"SelectionWithBlanks", "S", "E  CP  A*  extra", 0, "Selection|A*||E|CP|", ""},
                      ParseCase{"Range", "S", "I,BT,A => K", 0, "Range|I,BT,A => K|A|I|BT|K", ""},
                      ParseCase{"RangeWithoutArrow", "S", "I BT A K", 1, "", ""},
                      ParseCase{"RangeOptionAsSelection", "S", "I,BT,A", 1, "", ""},
                      ParseCase{"UnknownSign", "S", "X,EQ,1", 1, "", ""},
                      ParseCase{"TwoTokens", "S", "I,EQ", 1, "", ""},
                      ParseCase{"UnknownOption", "S", "I,XX,1", 1, "", ""},
                      ParseCase{"EmptyKind", "", "1", 1, "", "No Parameter Type"},
                      ParseCase{"KindQ", "Q", "1", 1, "", "Value 'Q' is not valid for key 'parameter kind'."}),
    [](const ::testing::TestParamInfo<ParseCase>& info) { return info.param.name; });

TEST_F(XbpVariants, ParameterLinesFollowTheKind) {
    const std::string path = output_path();
    struct Case {
        Pairs row;
        int result;
        std::string line;
    } cases[] = {
        {{{"SELNAME", "P1"}, {"KIND", "P"}, {"LOW", "  7  "}}, 0, "Parameter 1: P1=7\n"},
        {{{"PNAME", "P2"}, {"SELNAME", "XX"}, {"PKIND", "S"}, {"PSIGN", "I"}, {"POPTION", "EQ"}, {"PLOW", "5"}}, 0,
         "Parameter 2: P2=I,EQ,5\n"},
        {{{"SELNAME", "P3"}, {"KIND", "S"}, {"SIGN", "I"}, {"OPTION", "BT"}, {"LOW", "A"}, {"HIGH", "K "}}, 0,
         "Parameter 3: P3=I,BT,A => K\n"},
        {{{"SELNAME", "P4"}, {"KIND", "S"}, {"SIGN", "I"}, {"OPTION", "BT"}, {"LOW", "A"}, {"HIGH", "   "}}, 0,
         "Parameter 4: P4=I,BT,A\n"},
        {{{"SELNAME", "P5"}, {"LOW", "1"}}, 1, ""},
    };
    int number = 0;
    std::string expected;
    for (const Case& c : cases) {
        ULVLIST_handle_typ row{};
        for (const auto& [k, v] : c.row) GM_PARAM_list_set(&row, k.c_str(), v.c_str());
        ULVError err{};
        EXPECT_EQ(Xbp2::BE_XBP2_print_to_sysout(&row, nullptr, nullptr, ++number, path.c_str(), &err), c.result);
        if (c.result != 0) {
            EXPECT_STREQ(err.text, "NO parameters TYPE/PTYPE indication");
        }
        expected += c.line;
        GM_PARAM_list_clear(&row);
    }
    EXPECT_EQ(output(), expected);
}

TEST_F(XbpVariants, CopyHelpersTakeThePresentFieldsUnderEachInterfacesNames) {
    ULVLIST_handle_typ current{};
    GM_PARAM_list_set(&current, "OPTION", "EQ");
    GM_PARAM_list_set(&current, "LOW", "1");
    GM_PARAM_list_set(&current, "SELNAME", "P1");
    BE_SAPR3_JCO_table out{};
    for (int which = 0; which < 4; ++which) {
        ULVLIST_handle_typ row{};
        if (which == 0) Xbp2::BE_XBP2_add_new_var_param(&row, &current);
        if (which == 1) Xbp2::BE_XBP2_add_new_var_param_xbp3(&row, &current);
        if (which == 2) Xbp2::BE_XBP2_add_new_var_param_var_mod_by_name(&row, &current, "3.0");
        if (which == 3) Xbp2::BE_XBP2_add_new_var_param_var_mod_by_name(&row, &current, "2.0");
        ULVLIST_append(&out.rows, &row, sizeof row);
    }
    EXPECT_EQ(rows_text(out), "{SELNAME=P1,LOW=1,OPTION=EQ};{PNAME=P1,PLOW=1,POPTION=EQ};"
                              "{PNAME=P1,PLOW=1,POPTION=EQ};{SELNAME=P1,LOW=1,OPTION=EQ}");
    BE_COMMON_JCO_table_delete(&out);
    GM_PARAM_list_clear(&current);
}

// ---------------------------------------------------------------- matching attribute groups

struct Grp {
    int number;
    Pairs fields;
    int digits = 3;
};

struct MatchCase {
    const char* name;
    bool by_name;
    std::vector<Pairs> current;
    std::vector<Grp> groups;
    int result;
    std::string rows;   // under XBP 2.0 names
    std::string text = "";
};

const Pairs kA = {{"SELNAME", "A"}, {"KIND", "P"}, {"LOW", "1"}};
const Pairs kB = {{"SELNAME", "B"}, {"KIND", "P"}, {"LOW", "2"}};
const Pairs kC = {{"SELNAME", "C"}, {"KIND", "P"}, {"LOW", "3"}};
const Pairs kSelB = {{"SELNAME", "B"}, {"KIND", "S"}, {"SIGN", "I"}, {"OPTION", "EQ"}, {"LOW", "2"}};

void PrintTo(const MatchCase& c, std::ostream* os) { *os << c.name; }

class XbpVariantMatch : public XbpVariants, public ::testing::WithParamInterface<MatchCase> {
protected:
    // Runs the matching of the case for an account; the rows as built (or after a failure).
    int match(VariantsCls cls, std::string& rows, std::string& text) {
        const MatchCase& c = GetParam();
        RequestAttrs request;
        job(request, cls);
        for (const Grp& g : c.groups)
            for (const auto& [key, value] : g.fields)
                request.add(RequestAttrs::variant_name(1, g.number, key, g.digits), value);
        std::unique_ptr<Xbp> x = make_variants_object(cls);
        auto& x2 = static_cast<Xbp2&>(*x);
        BE_SAPR3_JCO_table current{};
        BE_SAPR3_JCO_table out{};
        fill_table(current, "VALUTAB", c.current);
        ULVError err{};
        const int rc = c.by_name ? x2.BE_XBP2_modify_variants(request.get(), &out, &current, 1, &err)
                                 : x2.BE_XBP2_extract_variant_params_from_extracted_format(request.get(), &out,
                                                                                           &current, 1, &err);
        rows = rows_text(out);
        text = err.text;
        BE_COMMON_JCO_table_delete(&current);
        BE_COMMON_JCO_table_delete(&out);
        return rc;
    }
};

TEST_P(XbpVariantMatch, BuildsTheNewRows) {
    const MatchCase& c = GetParam();
    std::string rows;
    std::string text;
    EXPECT_EQ(match(VariantsCls::k2, rows, text), c.result);
    EXPECT_EQ(rows, c.rows);
    EXPECT_EQ(text, c.text);
    // The same rows under XBP 3.0 carry the XBP 3.0 names, unchanged rows included.
    std::string rows3;
    match(VariantsCls::k3, rows3, text);
    std::string expected = c.rows;
    for (const char* f : {"SELNAME", "KIND", "SIGN", "OPTION", "LOW", "HIGH"}) {
        const std::string from = std::string(f) + "=";
        const std::string to = (std::strcmp(f, "SELNAME") == 0 ? std::string("PNAME") : "P" + std::string(f)) + "=";
        for (std::size_t at = expected.find(from); at != std::string::npos; at = expected.find(from, at + to.size()))
            if (at == 0 || expected[at - 1] == '{' || expected[at - 1] == ',') expected.replace(at, from.size(), to);
    }
    EXPECT_EQ(rows3, expected);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, XbpVariantMatch,
    ::testing::Values(
        MatchCase{"PositionSkipsRowsUntilTheirGroup", false, {kA, kB, kC},
                  {{1, {{"NAME", "B"}, {"TYPE", "Simple"}, {"VALUE", "7"}}},
                   {2, {{"NAME", "C"}, {"TYPE", "Simple"}, {"VALUE", "8"}}}},
                  0, "{SELNAME=A,KIND=P,LOW=1};{SELNAME=B,LOW=7,KIND=P};{SELNAME=C,LOW=8,KIND=P}"},
        MatchCase{"PositionMatchesAPrefix", false, {{{"SELNAME", "ABC"}, {"KIND", "P"}, {"LOW", "1"}}},
                  {{1, {{"NAME", "ab"}, {"TYPE", "Simple"}}}}, 0, "{SELNAME=AB,LOW=,KIND=P}"},
        MatchCase{"NameSharesAGroupAcrossRows", true, {kA, kSelB, kSelB},
                  {{1, {{"NAME", "b"}, {"TYPE", "Selection"}, {"SIGN", "e"}, {"OPTION", "ne"}, {"VALUE", "5"}}},
                   {3, {{"NAME", "A"}, {"TYPE", "Simple"}, {"VALUE", "9"}}}},
                  0,
                  "{SELNAME=A,KIND=P,LOW=1};{SELNAME=B,SIGN=E,OPTION=NE,LOW=5,KIND=S};"
                  "{SELNAME=B,SIGN=E,OPTION=NE,LOW=5,KIND=S}"},
        MatchCase{"NamePassesOverATooLongName", true, {kA, kB},
                  {{1, {{"NAME", "TOOLONGNAME"}, {"TYPE", "Simple"}}},
                   {2, {{"NAME", "B"}, {"TYPE", "Simple"}, {"VALUE", "4"}}}},
                  0, "{SELNAME=A,KIND=P,LOW=1};{SELNAME=B,LOW=4,KIND=P}"},
        MatchCase{"PositionRefusesATooLongName", false, {kA, kB},
                  {{1, {{"NAME", "TOOLONGNAME"}, {"TYPE", "Simple"}}}}, 1, "",
                  "Value 'TOOLONGNAME' is too long for key 'SAPR3-STEP-S01-VAR-P001-NAME'."},
        MatchCase{"ModifyNKeepsTheCurrentValues", true, {kB},
                  {{1, {{"NAME", "B"}, {"MODIFY", "n"}, {"TYPE", "Simple"}, {"VALUE", "4"}}}}, 0,
                  "{SELNAME=B,LOW=2,KIND=P}"},
        MatchCase{"ModifyNStillNeedsAType", true, {kB}, {{1, {{"NAME", "B"}, {"MODIFY", "N"}}}}, 1, ""},
        MatchCase{"ThreeDigitsWinOverTwo", false, {kB},
                  {{1, {{"NAME", "B"}, {"TYPE", "Simple"}, {"VALUE", "3digit"}}}, {1, {{"VALUE", "2digit"}}, 2}}, 0,
                  "{SELNAME=B,LOW=3digit,KIND=P}"},
        MatchCase{"TwoDigitsFillAnEmptyThreeDigitKey", false, {kB},
                  {{1, {{"NAME", "B"}, {"TYPE", "Simple"}, {"VALUE", ""}}}, {1, {{"VALUE", "2digit"}}, 2}}, 0,
                  "{SELNAME=B,LOW=2digit,KIND=P}"},
        MatchCase{"RangeNeedsATwoDigitHigh", false, {kSelB},
                  {{1, {{"NAME", "B"}, {"TYPE", "Range"}, {"LOW", "A"}}}}, 1, "",
                  ">>>ERROR: The keyword 'SAPR3-STEP-S01-VAR-P01-HIGH' was not found."},
        MatchCase{"RangeDefaults", false, {kSelB}, {{1, {{"NAME", "B"}, {"TYPE", "Range"}, {"HIGH", "K"}}}}, 0,
                  "{SELNAME=B,SIGN=,OPTION=,LOW=,HIGH=K,KIND=S}"},
        MatchCase{"TooLongValue", false, {kB},
                  {{1, {{"NAME", "B"}, {"TYPE", "Simple"}, {"VALUE", std::string(215, 'x')}}}}, 1, "",
                  ">>>ERROR: The keyword 'SAPR3-STEP-S01-VAR-P001-VALUE' was not found."},
        MatchCase{"UnknownType", true, {kB}, {{1, {{"NAME", "B"}, {"TYPE", "range"}, {"HIGH", "K"}}}}, 1, "",
                  "type 'range' is not supported"}),
    [](const ::testing::TestParamInfo<MatchCase>& info) { return info.param.name; });

// ---------------------------------------------------------------- copy and change, XBP 2.0 and 3.0

using Slots = std::vector<std::pair<int, std::string>>;

struct ChangeCase {
    const char* what;
    VariantsCls cls;
    const char* action;
    const char* long_values;   // USELONGVARVALUE, or null for none
    bool long_table;           // the answer to the long-table question
    const char* text;
    Slots slots;
    bool owner = true;
    int result = 0;
    std::vector<std::string> sent = {};   // squeezed signatures; empty: not checked
    std::string error = "";
    int code = 1;
};

const std::vector<Pairs> kFour = {{{"SELNAME", "R1"}, {"KIND", "P"}, {"LOW", "1"}},
                                  {{"SELNAME", "R2"}, {"KIND", "P"}, {"LOW", "2"}},
                                  {{"SELNAME", "R3"}, {"KIND", "S"}, {"SIGN", "I"}, {"OPTION", "EQ"}, {"LOW", "3"}},
                                  {{"SELNAME", "R4"}, {"KIND", "S"}, {"SIGN", "I"}, {"OPTION", "EQ"}, {"LOW", "4"}}};
const Slots kThreeSlots = {{1, "R1=new"}, {3, "R3=I,BT,A => K"}, {5, "R4=E NE Z"}};
const std::string kType = "RS_VARIANT_CONTENTS_RFC(REPORT=ZPROG,VARIANT=V1) o=42 r=3";
const std::string kShow = "RS_VARIANT_CONTENTS_RFC(REPORT=ZPROG,VARIANT=V1,MOVE_OR_WRITE=)";
const std::string kText = "RS_VARIANT_TEXT_RFC(CURR_REPORT=ZPROG,LANGU=E,VARIANT=V1) o=42 r=3";
const std::string kAsk = "QRNSAP_VERIFY_TABLE_IN_API(API_NAME=BAPI_XBP_VARIANT_CHANGE,TABLE_NAME=VARIANT_INFO_L)";
std::string four_rows(bool xbp3) {
    std::string rows =
        "{SELNAME=R1,KIND=P,LOW=new},{SELNAME=R2,KIND=P,LOW=2},{SELNAME=R3,KIND=S,OPTION=BT,SIGN=I,LOW=A,HIGH=K},"
        "{SELNAME=R4,KIND=S,LOW=4,SIGN=I,OPTION=EQ},{SELNAME=R4,KIND=S,OPTION=NE,SIGN=E,LOW=Z}";
    if (!xbp3) return rows;
    for (const char* f : {"SELNAME=", "KIND=", "OPTION=", "SIGN=", "LOW=", "HIGH="}) {
        const std::string from = f;
        const std::string to = from == "SELNAME=" ? "PNAME=" : "P" + from;
        for (std::size_t at = rows.find(from); at != std::string::npos; at = rows.find(from, at + to.size()))
            if (rows[at - 1] == '{' || rows[at - 1] == ',') rows.replace(at, from.size(), to);
    }
    return rows;
}
const std::string kDesc20 = "VARI_DESC{MANDT=200,REPORT=ZPROG,VARIANT=V1,ENVIRONMNT=A,VERSION=1,MLANGU=E}";
const std::string kTextRow = "VARI_TEXT[{MANDT=200,LANGU=E,REPORT=ZPROG,VARIANT=V1,VTEXT=New}]";

void PrintTo(const ChangeCase& c, std::ostream* os) { *os << c.what; }

class XbpVariantChange : public XbpVariants, public ::testing::WithParamInterface<ChangeCase> {};

TEST_P(XbpVariantChange, SendsTheCopyOrTheChange) {
    const ChangeCase& c = GetParam();
    if (c.long_values != nullptr) dir.sap("USELONGVARVALUE", c.long_values);
    RequestAttrs request;
    job(request, c.cls);
    const Script script = {
        {"RS_VARIANT_CONTENTS_RFC", {contents(kFour)}},
        {"RS_VARIANT_TEXT_RFC", {vtext(std::string(c.action) == "COPY" && c.text == nullptr ? "" : "Src text")}},
        {"QRNSAP_VERIFY_TABLE_IN_API", {long_table(c.long_table)}},
        {"BAPI_XBP_VARIANT_COPY", {ok("BAPI_XBP_VARIANT_COPY")}},
        {"RS_CREATE_VARIANT_RFC", {ok("RS_CREATE_VARIANT_RFC")}},
        {"RS_CHANGE_CREATED_VARIANT_RFC", {ok("RS_CHANGE_CREATED_VARIANT_RFC")}},
        {"BAPI_XBP_VARIANT_CHANGE", {ok("BAPI_XBP_VARIANT_CHANGE")}}};
    OpOutcome o = testsupport::run_operation(
        fake, script,
        [&] {
            std::unique_ptr<Xbp> x = make_variants_object(c.cls);
            if (!c.owner) x->SetOwner("");
            return x;
        },
        [&](Xbp& x, Outputs&, ULVError* err) {
            auto slots = std::make_unique<char[][BE_VARIANT_SLOT_SIZE]>(BE_VARIANT_SLOTS);
            for (const auto& [i, text] : c.slots) std::snprintf(slots[i], BE_VARIANT_SLOT_SIZE, "%s", text.c_str());
            char program[16] = "zprog";
            char variant[16] = "v1";
            if (std::string(c.action) == "COPY") std::strcpy(variant, "new");
            return x.BE_copy_or_modify_variant(program, "SRC", variant, c.text, slots.get(), c.action, 1,
                                               request.get(), 0, err, 1);
        });
    EXPECT_EQ(o.result, c.result) << describe(o);
    if (!c.sent.empty()) {
        EXPECT_EQ(squeezed(o.signatures), c.sent) << describe(o);
    }
    if (!c.error.empty()) {
        EXPECT_EQ(o.text, c.error.substr(0, BE_COMMON_ERROR_TEXT_MAX));   // the record keeps what fits
        EXPECT_EQ(o.code, c.code);
    }
    if (c.result != 0) {
        for (const std::string& s : o.signatures) {
            EXPECT_NE(s.rfind("RS_CHANGE_CREATED_VARIANT_RFC(", 0), 0u) << s;
            EXPECT_NE(s.rfind("BAPI_XBP_VARIANT_CHANGE(", 0), 0u) << s;
        }
    }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, XbpVariantChange,
    ::testing::Values(
        ChangeCase{"Copy30AsksForTheLongTable", VariantsCls::k3, "COPY", nullptr, true, "ignored", {}, true, 0,
                   {kAsk, "BAPI_XBP_VARIANT_COPY(ABAP_PROGRAM_NAME=zprog,SOURCE_VARIANT=SRC,TARGET_VARIANT=new,"
                          "EXTERNAL_USER_NAME=XBP30USER)"}},
        ChangeCase{"Copy30WithoutLongValues", VariantsCls::k3, "COPY", "N", true, nullptr, {}, true, 0,
                   {"BAPI_XBP_VARIANT_COPY(ABAP_PROGRAM_NAME=zprog,SOURCE_VARIANT=SRC,TARGET_VARIANT=new,"
                    "EXTERNAL_USER_NAME=XBP30USER)"}},
        ChangeCase{"Copy20WithDescription", VariantsCls::k2, "COPY", nullptr, true, "ignored", {}, true, 0,
                   {"RS_VARIANT_CONTENTS_RFC(REPORT=ZPROG,VARIANT=SRC,MOVE_OR_WRITE=)",
                    "RS_VARIANT_TEXT_RFC(CURR_REPORT=ZPROG,LANGU=E,VARIANT=SRC) o=42 r=3",
                    "RS_CREATE_VARIANT_RFC(CURR_REPORT=ZPROG,CURR_VARIANT=NEW,VARI_DESC{MANDT=200,REPORT=ZPROG,"
                    "VARIANT=NEW,ENVIRONMNT=A,VERSION=1,ENAME=XBP20USER,MLANGU=E},VARI_CONTENTS[{SELNAME=R1,KIND=P,"
                    "LOW=1},{SELNAME=R2,KIND=P,LOW=2},{SELNAME=R3,KIND=S,SIGN=I,OPTION=EQ,LOW=3},{SELNAME=R4,KIND=S,"
                    "SIGN=I,OPTION=EQ,LOW=4}],VARI_TEXT[{MANDT=200,LANGU=E,REPORT=ZPROG,VARIANT=NEW,"
                    "VTEXT=Src text}])"}},
        ChangeCase{"Copy20WithoutDescription", VariantsCls::k2, "COPY", nullptr, true, nullptr, {}, true, 0,
                   {"RS_VARIANT_CONTENTS_RFC(REPORT=ZPROG,VARIANT=SRC,MOVE_OR_WRITE=)",
                    "RS_VARIANT_TEXT_RFC(CURR_REPORT=ZPROG,LANGU=E,VARIANT=SRC) o=42 r=3",
                    "RS_CREATE_VARIANT_RFC(CURR_REPORT=ZPROG,CURR_VARIANT=NEW,VARI_DESC{MANDT=200,REPORT=ZPROG,"
                    "VARIANT=NEW,ENVIRONMNT=A,VERSION=1,ENAME=XBP20USER,MLANGU=E},VARI_CONTENTS[{SELNAME=R1,KIND=P,"
                    "LOW=1},{SELNAME=R2,KIND=P,LOW=2},{SELNAME=R3,KIND=S,SIGN=I,OPTION=EQ,LOW=3},{SELNAME=R4,KIND=S,"
                    "SIGN=I,OPTION=EQ,LOW=4}])"}},
        ChangeCase{"Change20SlotsOneThreeAndFive", VariantsCls::k2, "MODIFY", nullptr, true, "New", kThreeSlots, true, 0,
                   {kType, kShow, kText,
                    "RS_CHANGE_CREATED_VARIANT_RFC(CURR_REPORT=ZPROG,CURR_VARIANT=V1," + kDesc20 + "," + kTextRow +
                        ",VARI_CONTENTS[" + four_rows(false) + "]) o=42 r=3"}},
        ChangeCase{"Change30LongTable", VariantsCls::k3, "MODIFY", nullptr, true, "New", kThreeSlots, true, 0,
                   {kAsk, kType, kShow, kText,
                    "BAPI_XBP_VARIANT_CHANGE(ABAP_PROGRAM_NAME=ZPROG,ABAP_VARIANT_NAME=V1,EXTERNAL_USER_NAME="
                    "XBP30USER," + kDesc20 + "," + kTextRow + ",VARIANT_INFO_L[" + four_rows(true) + "]) o=42 r=3"}},
        ChangeCase{"Change30ShortTableKeepsXbp30Names", VariantsCls::k3, "MODIFY", "N", true, nullptr, kThreeSlots, true, 0,
                   {kType, kShow, kText,
                    "BAPI_XBP_VARIANT_CHANGE(ABAP_PROGRAM_NAME=ZPROG,ABAP_VARIANT_NAME=V1,EXTERNAL_USER_NAME="
                    "XBP30USER," + kDesc20 + ",VARIANT_INFO[" + four_rows(true) + "]) o=42 r=3"}},
        ChangeCase{"Change30NoLongTableInSap", VariantsCls::k3, "MODIFY", nullptr, false, "", {{1, "R1=x"}}, true, 0,
                   {kAsk, kType, kShow, kText,
                    "BAPI_XBP_VARIANT_CHANGE(ABAP_PROGRAM_NAME=ZPROG,ABAP_VARIANT_NAME=V1,EXTERNAL_USER_NAME="
                    "XBP30USER," + kDesc20 + ",VARI_TEXT[{MANDT=200,LANGU=E,REPORT=ZPROG,VARIANT=V1,VTEXT=}],"
                    "VARIANT_INFO[{PNAME=R1,PKIND=P,PLOW=x},{PNAME=R2,PKIND=P,PLOW=2},{PNAME=R3,PKIND=S,PLOW=3,"
                    "PSIGN=I,POPTION=EQ},{PNAME=R4,PKIND=S,PLOW=4,PSIGN=I,POPTION=EQ}]) o=42 r=3"}},
        ChangeCase{"UnknownName", VariantsCls::k2, "MODIFY", nullptr, true, "New", {{2, "ZZ=1"}}, true, 1, {}, 
                   "No parameter kind found for parameter: ZZ"},
        ChangeCase{"SlotWithoutEquals", VariantsCls::k2, "MODIFY", nullptr, true, "New", {{1, "R1 1"}}, true, 1, {},
                   "invalid syntax 'R1 1', missing ="},
        ChangeCase{"UnparsableValue", VariantsCls::k2, "MODIFY", nullptr, true, "New", {{3, "R3=I,EQ"}}, true, 1, {}, ""},
        ChangeCase{"OwnerMissing", VariantsCls::k3, "MODIFY", nullptr, true, "New", kThreeSlots, false, 1, {},
                   "SAP R3 User Name is mandatory in copy or modify", 0},
        ChangeCase{"OwnerMissingForACopy", VariantsCls::k2, "COPY", nullptr, true, nullptr, {}, false, 1, {},
                   "SAP R3 User Name is mandatory in copy or modify", 0},
        ChangeCase{"NameTooLong", VariantsCls::k3, "MODIFY", nullptr, true, "New", {{2, "NINECHARS=1"}}, true, 1, {},
                   "Value 'NINECHARS=1' is too long for key 'parameter 2'."},
        ChangeCase{"ValueTooLong", VariantsCls::k2, "MODIFY", nullptr, true, "New", {{7, "R1=" + std::string(215, 'v')}},
                   true, 1, {}, "Value 'R1=" + std::string(215, 'v') + "' is too long for key 'parameter 7'."}),
    [](const ::testing::TestParamInfo<ChangeCase>& info) { return info.param.what; });

// ---------------------------------------------------------------- XBP 1.0

TEST_F(XbpVariants, Xbp1SendsSlotsAsTextFormRowsToTheMakersModule) {
    const char* kShow1 = "/ZORQVANT/VAR_SHOW";
    const char* kMan = "/ZORQVANT/VAR_MAN";
    struct Case {
        const char* what;
        const char* action;
        const char* text;
        Slots slots;
        int result;
        std::vector<std::string> sent;
        std::string slot1;   // slot 1 after the call
        std::string error = "";
    } cases[] = {
        {"modify", "MODIFY", "New", {{1, "P1=I,EQ,5"}, {2, "P2=7"}, {4, "P4=9"}}, 0,
         {"/ZORQVANT/VAR_SHOW(PROGRAM=ZPROG,VARIANT=V1,MOVE_OR_WRITE=)",
          "/ZORQVANT/VAR_MAN(PROGRAM=ZPROG,VARIANT=V1,VARIANT_VTEXT=New,NEW_VALUES[{SELNAME=P1,LOW=I,EQ,5},"
          "{SELNAME=P2,LOW=7}])"},
         "P1"},
        {"modify without values", "MODIFY", nullptr, {}, 0,
         {"/ZORQVANT/VAR_SHOW(PROGRAM=ZPROG,VARIANT=V1,MOVE_OR_WRITE=)",
          "/ZORQVANT/VAR_MAN(PROGRAM=ZPROG,VARIANT=V1,NEW_VALUES[])"},
         ""},
        {"no equals", "MODIFY", "New", {{1, "P1=1"}, {2, "P2"}}, 1,
         {"/ZORQVANT/VAR_SHOW(PROGRAM=ZPROG,VARIANT=V1,MOVE_OR_WRITE=)"}, "P1", "invalid syntax 'P2', missing ="},
        {"copy", "COPY", nullptr, {{1, "P1=1"}}, 0,
         {"/ZORQVANT/VAR_MAN(PROGRAM=ZPROG,SOURCE_VARIANT=SRC,VARIANT=V1,NEW_VALUES[])"}, "P1=1"},
        {"other action", "DELETE", "T", {{1, "P1=1"}}, 0,
         {"/ZORQVANT/VAR_MAN(PROGRAM=ZPROG,VARIANT=V1,VARIANT_VTEXT=T,NEW_VALUES[])"}, "P1=1"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::string slot1;
        OpOutcome o = run(VariantsCls::k1,
                          {{kShow1, {ok(kShow1).param("VAR_TEXT_OUT", "Old").table("NEW_VALUES", {}, 0)}},
                           {kMan, {ok(kMan)}}},
                          [&](Xbp& x, Outputs&, ULVError* err) {
                              auto slots = std::make_unique<char[][BE_VARIANT_SLOT_SIZE]>(BE_VARIANT_SLOTS);
                              for (const auto& [i, text] : c.slots)
                                  std::snprintf(slots[i], BE_VARIANT_SLOT_SIZE, "%s", text.c_str());
                              char program[] = "ZPROG";
                              char variant[] = "V1";
                              const int rc = x.BE_copy_or_modify_variant(program, "SRC", variant, c.text, slots.get(),
                                                                         c.action, 1, nullptr, 0, err, 0);
                              slot1 = slots[1];
                              return rc;
                          });
        EXPECT_EQ(o.result, c.result) << describe(o);
        EXPECT_EQ(o.signatures, c.sent);
        EXPECT_EQ(slot1, c.slot1);
        if (!c.error.empty()) {
            EXPECT_EQ(o.text, c.error);
        }
    }
}

struct ResolveCase {
    const char* name;
    std::vector<Grp> groups;
    int result;
    std::vector<std::string> texts;   // VAR_PARAM001, 002, 003
    std::string error = "";
};

void PrintTo(const ResolveCase& c, std::ostream* os) { *os << c.name; }

class XbpResolve : public XbpVariants, public ::testing::WithParamInterface<ResolveCase> {};

TEST_P(XbpResolve, TurnsGroupsIntoTextFormAttributes) {
    const ResolveCase& c = GetParam();
    RequestAttrs request;
    job(request, VariantsCls::k1);
    for (const Grp& g : c.groups)
        for (const auto& [key, value] : g.fields) request.add(RequestAttrs::variant_name(1, g.number, key, g.digits), value);
    Xbp1 x;
    ULVError err{};
    EXPECT_EQ(x.resolve_variant_params(1, request.get(), &err), c.result);
    for (int i = 0; i < 3; ++i) {
        char name[64];
        std::snprintf(name, sizeof name, "SAPR3-STEP-S01-VAR_PARAM%03d", i + 1);
        EXPECT_EQ(request.value(name), i < static_cast<int>(c.texts.size()) ? c.texts[static_cast<std::size_t>(i)]
                                                                          : std::string("<absent>"))
            << name;
    }
    EXPECT_EQ(err.text, c.error.substr(0, BE_COMMON_ERROR_TEXT_MAX));   // the record keeps what fits
}

const std::string kLow214(214, 'L');
const std::string kHigh45(45, 'H');

INSTANTIATE_TEST_SUITE_P(
    Cases, XbpResolve,
    ::testing::Values(
        ResolveCase{"Defaults",
                    {{1, {{"TYPE", "Simple"}, {"NAME", "a"}}},
                     {2, {{"TYPE", "Selection"}, {"NAME", "b"}, {"VALUE", "5"}}},
                     {3, {{"TYPE", "Range"}, {"NAME", "c"}, {"HIGH", "9"}}}},
                    0,
                    {"A=" + std::string(214, ' '), "B=I,EQ,5", "C=I,EQ,  => 9"}},
        ResolveCase{"TwoDigitNameAndAGap",
                    {{1, {{"TYPE", "Range"}, {"SIGN", "e"}, {"OPTION", "bt"}, {"LOW", "1"}, {"HIGH", "9"}}},
                     {1, {{"NAME", "r"}}, 2},
                     {2, {{"TYPE", "Simple"}, {"NAME", "S"}, {"VALUE", "x"}}},
                     {4, {{"TYPE", "Simple"}, {"NAME", "T"}, {"VALUE", "y"}}}},
                    0,
                    {"R=E,BT,1 => 9", "S=x"}},
        ResolveCase{"RangeOverASlotIsRefused",
                    {{1, {{"TYPE", "Simple"}, {"NAME", "S"}, {"VALUE", "x"}}},
                     {2, {{"TYPE", "Range"}, {"NAME", "EIGHTCHR"}, {"OPTION", "BT"}, {"LOW", kLow214},
                          {"HIGH", kHigh45}}}},
                    1,
                    {"S=x"},
                    "Value 'EIGHTCHR=I,BT," + kLow214 + " => " + kHigh45 +
                        "' is too long for key 'SAPR3-STEP-S01-VAR_PARAM002'."},
        ResolveCase{"NameIsMandatory", {{1, {{"TYPE", "Simple"}, {"VALUE", "x"}}}}, 1, {},
                    "The keyword 'SAPR3-STEP-S01-VAR-P01-NAME' is mandatory."},
        ResolveCase{"HighIsMandatory", {{1, {{"TYPE", "Range"}, {"NAME", "R"}, {"HIGH", ""}}}}, 1, {},
                    "The keyword 'SAPR3-STEP-S01-VAR-P01-HIGH' is mandatory."},
        ResolveCase{"ValueTooLong", {{1, {{"TYPE", "Simple"}, {"NAME", "S"}, {"VALUE", std::string(215, 'v')}}}}, 1,
                    {}, ">>>Error: Get 'SAPR3-STEP-S01-VAR-P001-VALUE'"},
        ResolveCase{"UnknownType", {{1, {{"TYPE", "range"}, {"NAME", "R"}, {"HIGH", "9"}}}}, 1, {},
                    "type 'range' is not supproted"}),
    [](const ::testing::TestParamInfo<ResolveCase>& info) { return info.param.name; });

TEST_F(XbpVariants, Xbp1ListingFormOfValues) {
    struct Case {
        const char* value;
        const char* shown;
    } cases[] = {{"I BT 10 => 20", "I,BT,10 <= 20"}, {"I EQ", "I,EQ,<Empty LOW Value>"},
                 {"I CP A*", "I CP A*"},             {"E  NE  7", "E,NE,7"},
                 {"I BT 10 => 20 30", "I BT 10 => 20 30"}, {"I EQ 1 2", "I EQ 1 2"},
                 {"I", "I"},                          {"1000", "1000"}};
    for (const Case& c : cases) {
        char out[64];
        Xbp1::BE_XBP1_reformat_param_value("P", c.value, out, sizeof out);
        EXPECT_STREQ(out, c.shown) << c.value;
    }
    // The output is held to its size.
    char small[8];
    Xbp1::BE_XBP1_reformat_param_value("P", "I BT 1234567 => 20", small, sizeof small);
    EXPECT_STREQ(small, "I,BT,12");
}

// ---------------------------------------------------------------- preparing a step's variant

TEST_F(XbpVariants, Xbp1PreparationListsOldAndNewValuesAndChangesTheVariant) {
    const char* kShow1 = "/ZORQVANT/VAR_SHOW";
    const std::vector<Pairs> old_rows = {{{"SELNAME", "P1"}, {"LOW", "3   "}},
                                         {{"SELNAME", "P2"}, {"LOW", "I BT 10 => 20"}},
                                         {{"SELNAME", "P3"}, {"LOW", "I EQ"}},
                                         {{"SELNAME", "P4"}, {"LOW", "I CP A*"}}};
    const Script script = {{kShow1, {ok(kShow1).param("VAR_TEXT_OUT", "Old desc").table("NEW_VALUES", old_rows, 0)}},
                           {"/ZORQVANT/VAR_MAN", {ok("/ZORQVANT/VAR_MAN")}}};
    const std::string old_listing = std::string("OLD Parameters for Variant 'V1':\n") + kVariantsDashes +
                                    "\nParameter 1: P1=3\nParameter 2: P2=I,BT,10 <= 20\n"
                                    "Parameter 3: P3=I,EQ,<Empty LOW Value>\nParameter 4: P4=I CP A*\n"
                                    "\nDescription: Old desc\n\n\n";
    {
        RequestAttrs request;
        job(request, VariantsCls::k1).step(1, {{"VAR-DESCRIPTION", "New desc"}});
        request.variant(1, 1, {{"TYPE", "Simple"}, {"NAME", "p1"}, {"VALUE", "7"}});
        request.variant(1, 2, {{"TYPE", "Range"}, {"OPTION", "BT"}, {"LOW", "10"}, {"HIGH", "20"}});
        request.variant(1, 2, {{"NAME", "P2"}}, 2);
        OpOutcome o = run(VariantsCls::k1, script, [&](Xbp& x, Outputs&, ULVError* err) {
            return x.BE_XBP_prepare_to_modify("ZPROG", "V1", 1, request.get(), err);
        });
        EXPECT_EQ(o.result, 0) << describe(o);
        EXPECT_EQ(o.signatures,
                  (std::vector<std::string>{"/ZORQVANT/VAR_SHOW(PROGRAM=ZPROG,VARIANT=V1,MOVE_OR_WRITE=)",
                                            "/ZORQVANT/VAR_SHOW(PROGRAM=ZPROG,VARIANT=V1,MOVE_OR_WRITE=)",
                                            "/ZORQVANT/VAR_MAN(PROGRAM=ZPROG,VARIANT=V1,VARIANT_VTEXT=New desc,"
                                            "NEW_VALUES[{SELNAME=P1,LOW=7},{SELNAME=P2,LOW=I,BT,10 => 20}])"}));
        EXPECT_EQ(output(), old_listing + "NEW Parameters for Variant 'V1':\n" + kVariantsDashes +
                                "\nParameter 1: P1=7\nParameter 2: P2=I,BT,10 => 20\nDescription: New desc\n\n\n");
    }
    // Without new values the variant is only listed.
    const std::string before = output();
    RequestAttrs request;
    job(request, VariantsCls::k1);
    OpOutcome o = run(VariantsCls::k1, script, [&](Xbp& x, Outputs&, ULVError* err) {
        return x.BE_XBP_prepare_to_modify("ZPROG", "V1", 1, request.get(), err);
    });
    EXPECT_EQ(o.result, 0) << describe(o);
    EXPECT_EQ(o.signatures.size(), 1u);
    EXPECT_EQ(output(), before + old_listing);
}

TEST_F(XbpVariants, Xbp2PreparationWritesOldThenNewAndSendsTheChange) {
    const std::vector<Pairs> current = {
        {{"SELNAME", "P1"}, {"KIND", "P"}, {"LOW", "3"}},
        {{"SELNAME", "P2"}, {"KIND", "S"}, {"SIGN", "I"}, {"OPTION", "BT"}, {"LOW", "10"}, {"HIGH", "20"}}};
    RequestAttrs request;
    job(request, VariantsCls::k2).step(1, {{"VAR-DESCRIPTION", "New desc"}});
    request.variant(1, 1, {{"TYPE", "Simple"}, {"NAME", "p1"}, {"VALUE", "7"}});
    OpOutcome o = run(VariantsCls::k2,
                      {{"RS_VARIANT_CONTENTS_RFC", {contents(current)}},
                       {"RS_VARIANT_TEXT_RFC", {vtext("Old desc")}},
                       {"RS_CHANGE_CREATED_VARIANT_RFC", {ok("RS_CHANGE_CREATED_VARIANT_RFC")}}},
                      [&](Xbp& x, Outputs&, ULVError* err) {
                          return x.BE_XBP_prepare_to_modify("zprog", "v1", 1, request.get(), err);
                      });
    EXPECT_EQ(o.result, 0) << describe(o);
    EXPECT_EQ(squeezed(o.signatures),
              (std::vector<std::string>{
                  kType, kShow, kText,
                  "RS_CHANGE_CREATED_VARIANT_RFC(CURR_REPORT=ZPROG,CURR_VARIANT=V1," + kDesc20 +
                      ",VARI_TEXT[{MANDT=200,LANGU=E,REPORT=ZPROG,VARIANT=V1,VTEXT=New desc}],VARI_CONTENTS[{SELNAME="
                      "P1,LOW=7_213,KIND=P},{SELNAME=P2,KIND=S,LOW=10,HIGH=20,SIGN=I,OPTION=BT}]) o=42 r=3"}));
    const std::string heading = std::string(" Parameters for Variant 'V1':\n") + kVariantsDashes + "\n";
    EXPECT_EQ(output(), "OLD" + heading + "Parameter 1: P1=3\nParameter 2: P2=I,BT,10 => 20\n\nDescription: Old desc\n\n\n" +
                            "NEW" + heading + "Parameter 1: P1=7\nParameter 2: P2=I,BT,10 => 20\n\nDescription: New desc\n\n\n");
}

TEST_F(XbpVariants, ByNameMatchingIsChosenInTheParameterFile) {
    // Group 1 names the second row: by position it matches nothing before it, by name it does.
    const std::vector<Pairs> current = {{{"SELNAME", "P1"}, {"KIND", "P"}, {"LOW", "3"}},
                                        {{"SELNAME", "P2"}, {"KIND", "P"}, {"LOW", "4"}}};
    for (const char* setting : {"0", "1"}) {
        SCOPED_TRACE(setting);
        dir.sap("VAR_MOD_BY_NAME", setting);
        RequestAttrs request;
        job(request, VariantsCls::k2);
        request.variant(1, 1, {{"TYPE", "Simple"}, {"NAME", "P2"}, {"VALUE", "9"}});
        request.variant(1, 2, {{"TYPE", "Simple"}, {"NAME", "P1"}, {"VALUE", "8"}});
        OpOutcome o = run(VariantsCls::k2,
                          {{"RS_VARIANT_CONTENTS_RFC", {contents(current)}},
                           {"RS_VARIANT_TEXT_RFC", {vtext("")}},
                           {"RS_CHANGE_CREATED_VARIANT_RFC", {ok("RS_CHANGE_CREATED_VARIANT_RFC")}}},
                          [&](Xbp& x, Outputs&, ULVError* err) {
                              return x.BE_XBP_prepare_to_modify("ZPROG", "V1", 1, request.get(), err);
                          });
        EXPECT_EQ(o.result, 0) << describe(o);
        const std::string all = output();
        const std::string news = all.substr(all.rfind("NEW"));
        EXPECT_NE(news.find(*setting == '1' ? "Parameter 1: P1=8\nParameter 2: P2=9\n"
                                            : "Parameter 1: P1=3\nParameter 2: P2=9\n"),
                  std::string::npos)
            << news;
    }
}

}  // namespace
