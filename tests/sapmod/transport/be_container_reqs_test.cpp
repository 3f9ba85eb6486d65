// Rendering of container requests: the envelope byte for byte against texts written by hand.
#include <gtest/gtest.h>

#include <memory>
#include <regex>
#include <string>
#include <vector>

#include "transport/be_container_reqs.h"
#include "runtime/core/gm_param.h"
#include "tests/support/agent_dir.h"
#include "tests/support/config_tables.h"

namespace {

using testsupport::AgentDir;
using testsupport::ConfigTables;

// Requests are filled through their adders, rendered with toXml and compared as whole strings, so
// a change in the order of elements fails as surely as a wrong value. The CONFIG settings I18N and
// DBGLVL shape the prolog and the debug element, and tests that need them set them before they
// build the request. The request ID differs from request to request and is therefore taken from
// the request itself. Escaping, the form of the ID and refused tables are checked apart from the
// envelope.
constexpr const char* kUtf8Prolog = "<?xml version='1.0' encoding='UTF-8'?>";
// Used for I18N LATIN-1. A missing setting, CJK and an unknown value all lead to the UTF-8 prolog.
constexpr const char* kLatinProlog = "<?xml version='1.0' encoding='iso-8859-1'?>";

std::string render(RequestGeneratorInterface& r) {
    std::string out;
    EXPECT_TRUE(r.toXml(out));
    return out;
}

// Owns the fields of one list and frees them at the end of its scope. A copy would free the same
// fields twice, so pass it by reference or keep it behind a pointer.
struct ListGuard {
    ULVLIST_handle_typ list{};
    ~ListGuard() { GM_PARAM_list_clear(&list); }
    ListGuard& add(const char* k, const char* v) {
        GM_PARAM_list_append(&list, k, v);
        return *this;
    }
};

class ContainerEnvelopeTest : public ::testing::Test {
protected:
    // dir has to stay declared before cfg, which is built from it: members are made in this order
    // and destroyed in reverse.
    AgentDir dir;
    ConfigTables cfg{dir};
};

TEST_F(ContainerEnvelopeTest, BapiWithParametersStructureAndTable) {
    cfg.set("CONFIG", "I18N", "LATIN-1");
    cfg.set("CONFIG", "DBGLVL", "4");
    ContRequestBAPIBasic req("ACC1", "BAPI_XBP_JOB_OPEN", true);
    ListGuard st;
    st.add("F1", "a").add("F2", "b");
    ListGuard row1, row2;
    row1.add("C1", "x");
    row2.add("C1", "y").add("C2", "z");
    BE_SAPR3_JCO_table table{};
    std::snprintf(table.name, sizeof table.name, "%s", "STEPS");
    // A table row is the list head of its fields, so the row in the table and the guard lead to
    // the same fields. Only one of them may free these.
    ULVLIST_append(&table.rows, &row1.list, sizeof row1.list);
    ULVLIST_append(&table.rows, &row2.list, sizeof row2.list);
    EXPECT_TRUE(req.addStringImportParm("JOBNAME", "J1"));
    EXPECT_TRUE(req.addIntImportParm("COUNT", -42));
    EXPECT_TRUE(req.addStructImportParm("EXT", &st.list));
    // The rows are turned to text or taken over within this call: the table is emptied before the
    // request is rendered, and they must still appear in it.
    EXPECT_TRUE(req.addTableParm(&table));
    // Leading zeros are dropped from both numbers: 000012345 is written as 12345 and 007 as 7.
    EXPECT_TRUE(req.addOrdernoRunno("000012345", "007"));
    ULVLIST_clear(&table.rows);   // the rows' lists belong to the guards

    const std::string expected = std::string(kLatinProlog) +
        "<VEXACM><HEADER><ACTION>BAPI</ACTION><DESTINATION>ACC1</DESTINATION></HEADER><BODY>"
        "<BAPI name=\"BAPI_XBP_JOB_OPEN\"><Import name=\"INPUT\">"
        "<Parameter name=\"JOBNAME\" value=\"J1\"/><Parameter name=\"COUNT\" value=\"-42\"/>"
        "<Collection name=\"EXT\"><Parameter name=\"F1\" value=\"a\"/><Parameter name=\"F2\" value=\"b\"/></Collection>"
        "</Import><Table name=\"STEPS\"><Collection name=\"Collection\"><Parameter name=\"C1\" value=\"x\"/></Collection>"
        "<Collection name=\"Collection\"><Parameter name=\"C1\" value=\"y\"/><Parameter name=\"C2\" value=\"z\"/>"
        "</Collection></Table></BAPI><DBGLVL>4</DBGLVL><orderno>12345</orderno><runno>7</runno>"
        "<requestID>" + std::string(req.requestId()) + "</requestID></BODY></VEXACM>";
    EXPECT_EQ(render(req), expected);
}

TEST_F(ContainerEnvelopeTest, BapiWithNothingAndDefaults) {
    // I18N missing: UTF-8 prolog; DBGLVL missing: "0"; an order number of zeros only: no
    // orderno and runno.
    ContRequestBAPIBasic req("ACC1", "BAPI_XMI_LOGON", true);
    // Zeros only are accepted with true, yet neither the order number nor the run number is
    // written.
    EXPECT_TRUE(req.addOrdernoRunno("0000", "1"));
    const std::string expected = std::string(kUtf8Prolog) +
        "<VEXACM><HEADER><ACTION>BAPI</ACTION><DESTINATION>ACC1</DESTINATION></HEADER><BODY>"
        "<BAPI name=\"BAPI_XMI_LOGON\"><Import name=\"INPUT\"></Import></BAPI><DBGLVL>0</DBGLVL>"
        "<requestID>" + std::string(req.requestId()) + "</requestID></BODY></VEXACM>";
    EXPECT_EQ(render(req), expected);
    // Null is refused with false, unlike the zeros above.
    EXPECT_FALSE(req.addOrdernoRunno(nullptr, "1"));
}

TEST_F(ContainerEnvelopeTest, GenericBodyWritesValuesAsStored) {
    cfg.set("CONFIG", "I18N", "CJK");
    ListGuard params;
    // The generic body does not escape: the value goes out with its bare < and &, so whoever fills
    // such a request must pass text that is already fit for XML.
    params.add("ACCOUNT", "A<1>&'").add("MODE", "x");
    GenericContRequest req("VALIDATE", "ACC2", &params.list);
    req.addOrdernoRunno("5", "6");
    // DBGLVL closes the generic body, after the request ID, whereas in a BAPI body it comes before
    // the order number.
    const std::string expected = std::string(kUtf8Prolog) +
        "<VEXACM><HEADER><ACTION>VALIDATE</ACTION><DESTINATION>ACC2</DESTINATION></HEADER><BODY>"
        "<ACCOUNT>A<1>&'</ACCOUNT><MODE>x</MODE><orderno>5</orderno><runno>6</runno>"
        "<requestID>" + std::string(req.requestId()) + "</requestID><DBGLVL>0</DBGLVL></BODY></VEXACM>";
    EXPECT_EQ(render(req), expected);

    // Without a parameter list the body is wholly empty, with neither request ID nor DBGLVL, and
    // the destination falls back to DUMMY_DEST.
    GenericContRequest none("NOLIST");
    EXPECT_EQ(render(none), std::string(kUtf8Prolog) +
                                "<VEXACM><HEADER><ACTION>NOLIST</ACTION><DESTINATION>DUMMY_DEST</DESTINATION>"
                                "</HEADER><BODY></BODY></VEXACM>");
}

TEST_F(ContainerEnvelopeTest, GeneralBodyIsEscapedAndCarriesNothingElse) {
    cfg.set("CONFIG", "I18N", "OTHER");
    ContRequestGeneral req("GetEncryptedAgUtilToken");
    req.addToTheXML("NAME", "a<b");
    // The numbers are taken without complaint but are not written to a general body.
    req.addOrdernoRunno("1", "2");
    EXPECT_EQ(render(req), std::string(kUtf8Prolog) +
                               "<VEXACM><HEADER><ACTION>GetEncryptedAgUtilToken</ACTION><DESTINATION>DUMMY_DEST"
                               "</DESTINATION></HEADER><BODY><NAME>a&lt;b</NAME></BODY></VEXACM>");
}

TEST(ContainerEscapingTest, EveryByteOfTheTable) {
    struct Case {
        const char* in;
        const char* out;
    } cases[] = {
        {"\t", "&#9;"},   {"\n", "&#10;"},  {"\r", "&#13;"},   {"\"", "&quot;"},
        {"&", "&amp;"},   {"'", "&apos;"},  {"<", "&lt;"},     {">", "&gt;"},
        {"\xE9", "\xE9"}, {"\x01", "\x01"}, {"a<&''b", "a&lt;&amp;&apos;&apos;b"},
    };
    for (const Case& c : cases) {
        // The old content shows that prepare_XML_char_data replaces its target and does not append
        // to it.
        std::string out = "old";
        prepare_XML_char_data(out, c.in);
        EXPECT_EQ(out, c.out) << "input byte " << static_cast<int>(static_cast<unsigned char>(c.in[0]));
        std::string param;
        add_parm_name_and_value_to_XML(param, "N", c.in, "");
        EXPECT_EQ(param, std::string("<Parameter name=\"N\" value=\"") + c.out + "\"/>");
    }
}

// Tables far larger than any internal piece: entities at every offset, values of up to 4,095
// characters of which some are all entities, rows longer and shorter than the first, and two
// tables in a row. The expected text is built here with a plain escaper.
TEST_F(ContainerEnvelopeTest, LargeTablesComeOutWhole) {
    // Written apart from the code under test, so that a mistake in the real escaper cannot slip
    // into the expected text as well.
    auto esc = [](const std::string& in) {
        std::string out;
        for (char c : in) {
            switch (c) {
                case '\t': out += "&#9;"; break;
                case '\n': out += "&#10;"; break;
                case '\r': out += "&#13;"; break;
                case '"': out += "&quot;"; break;
                case '&': out += "&amp;"; break;
                case '\'': out += "&apos;"; break;
                case '<': out += "&lt;"; break;
                case '>': out += "&gt;"; break;
                default: out += c;
            }
        }
        return out;
    };
    ContRequestBAPIBasic req("ACC", "BAPI_X", true);
    std::vector<std::unique_ptr<ListGuard>> rows;
    std::string tables;
    for (int t = 0; t < 2; ++t) {
        BE_SAPR3_JCO_table table{};
        std::snprintf(table.name, sizeof table.name, "T%d", t);
        tables += std::string("<Table name=\"T") + std::to_string(t) + "\">";
        for (int r = 0; r < 300; ++r) {
            // The guards sit behind pointers because the vector moves its elements as it grows;
            // they live to the end of the test and free the fields of all rows.
            rows.push_back(std::make_unique<ListGuard>());
            tables += "<Collection name=\"Collection\">";
            for (int f = 0; f < 3; ++f) {
                std::string value;
                // The first row of the second table grows fourfold, 4,095 characters to 16,380 of
                // entities, and row 7 is as long but needs no escaping. Elsewhere 0 to 39 letters
                // come before the entities, for example 9 for row 1, field 2, so these fall at
                // ever different offsets.
                if (r == 0 && t == 1) value.assign(4095, '<');
                else if (r == 7) value.assign(4095, 'x');
                else value = std::string(static_cast<std::size_t>((r * 7 + f) % 40), 'a') + "<\t\xE9&'\"\r\n>" +
                             std::to_string(r);
                // The third name ends in &, as names have to be escaped just like values.
                const std::string name = "F" + std::to_string(f) + (f == 2 ? "&" : "");
                rows.back()->add(name.c_str(), value.c_str());
                tables += "<Parameter name=\"" + esc(name) + "\" value=\"" + esc(value) + "\"/>";
            }
            tables += "</Collection>";
            ULVLIST_append(&table.rows, &rows.back()->list, sizeof rows.back()->list);
        }
        tables += "</Table>";
        EXPECT_TRUE(req.addTableParm(&table));
        // Frees the nodes of this table before it goes out of scope; the fields stay with their
        // guards.
        ULVLIST_clear(&table.rows);
    }
    const std::string expected = std::string(kUtf8Prolog) +
        "<VEXACM><HEADER><ACTION>BAPI</ACTION><DESTINATION>ACC</DESTINATION></HEADER><BODY>"
        "<BAPI name=\"BAPI_X\"><Import name=\"INPUT\"></Import>" + tables + "</BAPI><DBGLVL>0</DBGLVL>"
        "<requestID>" + std::string(req.requestId()) + "</requestID></BODY></VEXACM>";
    EXPECT_EQ(render(req), expected);
}

TEST(ContainerRequestIdTest, FormAndRange) {
    AgentDir dir;
    // The whole ID has to match. The date part has exactly 17 digits, and the fourth group is the
    // closing number, checked below to lie between 1 and 32768.
    const std::regex form(R"(pid_(\d+)\.th_(\d+)\.date_(\d{17})\.(\d+))");
    // The closing number varies, so one ID would say little about its range.
    for (int i = 0; i < 200; ++i) {
        ContRequestGeneral req("X");
        std::cmatch m;
        ASSERT_TRUE(std::regex_match(req.requestId(), m, form)) << req.requestId();
        int n = std::stoi(m[4].str());
        EXPECT_GE(n, 1);
        EXPECT_LE(n, 32768);
    }
}

TEST(ContainerAdderTest, TableWithoutNameOrTableIsRefused) {
    AgentDir dir;
    ConfigTables cfg{dir};
    ContRequestBAPIBasic req("A", "B", true);
    // A zeroed table has an empty name, and that alone is enough for a refusal.
    BE_SAPR3_JCO_table empty{};
    EXPECT_FALSE(req.addTableParm(nullptr));
    EXPECT_FALSE(req.addTableParm(&empty));
    std::string out;
    req.toXml(out);
    // A refused table must leave no trace in the request, not even an opening tag.
    EXPECT_EQ(out.find("<Table"), std::string::npos);
}

}  // namespace
