// The in-process container kit: its parser on hand-written envelopes, the accessor seam, the
// script, the accessor failure and the reply builders as the module's reply readers see them.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "transport/be_container_access.h"
#include "transport/be_container_reqs.h"
#include "runtime/core/gm_param.h"
#include "tests/doubles/fake_container.h"
#include "tests/support/agent_dir.h"
#include "tests/support/config_tables.h"

namespace {

using testsupport::FakeContainer;
using testsupport::FakeReply;
using testsupport::Pairs;
using testsupport::RecordedRequest;
using testsupport::ReplyBuilder;
using testsupport::parse_container_request;
using testsupport::request_signature;

// ---------------------------------------------------------------- the parser

TEST(KitParserTest, BapiEnvelopeGivesEveryPartInOrder) {
    // The value mixes named entities, the character reference for a tab and a raw 0xE9 byte that
    // is valid only under the declared iso-8859-1. The white space after the closing root tag must
    // not make the parse fail.
    const std::string text =
        "<?xml version='1.0' encoding='iso-8859-1'?><VEXACM><HEADER><ACTION>BAPI</ACTION>"
        "<DESTINATION>XBP20ACC</DESTINATION></HEADER><BODY><BAPI name=\"BAPI_XBP_JOB_OPEN\">"
        "<Import name=\"INPUT\"><Parameter name=\"JOBNAME\" value=\"A&lt;B&amp;C&apos;&apos;&#9;\xE9\"/>"
        "<Collection name=\"PRINT_PARAMS\"><Parameter name=\"PDEST\" value=\"LP01\"/>"
        "<Parameter name=\"PRCOP\" value=\"1\"/></Collection><Parameter name=\"STEP_NUMBER\" value=\"3\"/>"
        "</Import><Table name=\"VARIANT\"><Collection name=\"Collection\"><Parameter name=\"NAME\" value=\"P1\"/>"
        "</Collection><Collection name=\"Collection\"><Parameter name=\"NAME\" value=\"P2\"/></Collection></Table>"
        "<Table name=\"EMPTY\"></Table></BAPI><DBGLVL>4</DBGLVL><orderno>12345</orderno><runno>7</runno>"
        "<requestID>pid_1.th_2.date_20261213104500000.99</requestID></BODY></VEXACM> \r\n\r\n";
    RecordedRequest r = parse_container_request(text);
    ASSERT_TRUE(r.well_formed) << r.parse_error;
    EXPECT_TRUE(r.oddities.empty());
    EXPECT_EQ(r.encoding, "iso-8859-1");
    EXPECT_EQ(r.action, "BAPI");
    EXPECT_EQ(r.destination, "XBP20ACC");
    EXPECT_EQ(r.key(), "BAPI_XBP_JOB_OPEN");
    EXPECT_TRUE(r.has_import);
    // Only Parameter elements directly under Import are listed here. STEP_NUMBER is found although
    // it follows a Collection, and the fields of that Collection are reached through collection(),
    // which gives null for an unknown name.
    EXPECT_EQ(r.import_params(), (Pairs{{"JOBNAME", "A<B&C''\t\xE9"}, {"STEP_NUMBER", "3"}}));
    ASSERT_NE(r.collection("PRINT_PARAMS"), nullptr);
    EXPECT_EQ(*r.collection("PRINT_PARAMS"), (Pairs{{"PDEST", "LP01"}, {"PRCOP", "1"}}));
    EXPECT_EQ(r.collection("NONE"), nullptr);
    ASSERT_EQ(r.tables.size(), 2u);
    // Both rows carry the same name, "Collection", so rows must be kept by position and not by
    // name. The size check above has to hold before table() is dereferenced.
    EXPECT_EQ(r.table("VARIANT")->rows, (std::vector<Pairs>{{{"NAME", "P1"}}, {{"NAME", "P2"}}}));
    EXPECT_TRUE(r.table("EMPTY")->rows.empty());
    EXPECT_EQ(r.dbglvl, "4");
    EXPECT_EQ(r.orderno, "12345");
    EXPECT_EQ(r.runno, "7");
    EXPECT_EQ(r.request_id, "pid_1.th_2.date_20261213104500000.99");
    // The signature follows document order, so PRINT_PARAMS stands between the two plain
    // parameters, although import_params() leaves it out. Braces hold a structure, square brackets
    // hold table rows, and an empty table still shows as []. Destination, debug level and request
    // id are left out, so they need checks of their own.
    EXPECT_EQ(request_signature(r),
              "BAPI_XBP_JOB_OPEN(JOBNAME=A<B&C''\t\xE9,PRINT_PARAMS{PDEST=LP01,PRCOP=1},STEP_NUMBER=3,"
              "VARIANT[{NAME=P1},{NAME=P2}],EMPTY[]) o=12345 r=7");
}

TEST(KitParserTest, GeneralAndGenericBodiesKeepTheirElementsInOrder) {
    RecordedRequest g = parse_container_request(
        "<?xml version='1.0' encoding='UTF-8'?><VEXACM><HEADER><ACTION>GET_ENV</ACTION>"
        "<DESTINATION>DUMMY_DEST</DESTINATION></HEADER><BODY><NAME>a&lt;b</NAME><NAME>second</NAME>"
        "<EMPTY></EMPTY></BODY></VEXACM>");
    ASSERT_TRUE(g.well_formed) << g.parse_error;
    EXPECT_EQ(g.key(), "GET_ENV");
    EXPECT_FALSE(g.has_import);
    // The repeated NAME stays as two entries, which a map would merge, and an empty element is
    // kept with an empty value.
    EXPECT_EQ(g.body, (Pairs{{"NAME", "a<b"}, {"NAME", "second"}, {"EMPTY", ""}}));
    EXPECT_TRUE(g.request_id.empty());
    EXPECT_EQ(request_signature(g), "GET_ENV(NAME=a<b,NAME=second,EMPTY=)");

    // This envelope has no XML declaration and still parses. Order and run numbers move to the o=
    // and r= suffix of the signature. The request id and DBGLVL do not show there, yet DBGLVL can
    // still be looked up with body_value().
    RecordedRequest v = parse_container_request(
        "<VEXACM><HEADER><ACTION>VALIDATE</ACTION><DESTINATION>ACC</DESTINATION></HEADER><BODY>"
        "<USER>u</USER><orderno>9</orderno><runno>1</runno><requestID>id</requestID><DBGLVL>0</DBGLVL>"
        "</BODY></VEXACM>");
    ASSERT_TRUE(v.well_formed);
    EXPECT_EQ(request_signature(v), "VALIDATE(USER=u) o=9 r=1");
    EXPECT_EQ(v.request_id, "id");
    ASSERT_NE(v.body_value("DBGLVL"), nullptr);
    EXPECT_EQ(v.body_value("nothing"), nullptr);
}

// An unexpected shape does not make the text ill-formed: it still parses, and the deviation is
// recorded as a path or phrase in oddities. Each case breaks one rule, so exactly one entry is
// expected.
TEST(KitParserTest, ShapesTheContainerWouldNotExpectAreNamed) {
    struct Case {
        const char* body;
        const char* oddity;
    } cases[] = {
        {"<BAPI name=\"B\"><Import name=\"INPUT\"><Parameter name=\"N\"/></Import></BAPI>", "BAPI/Import/Parameter"},
        {"<BAPI name=\"B\"><Import name=\"INPUT\"><Field name=\"N\" value=\"v\"/></Import></BAPI>",
         "BAPI/Import/Field"},
        {"<BAPI name=\"B\"><Import name=\"INPUT\"><Collection name=\"S\"><P name=\"a\" value=\"b\"/></Collection>"
         "</Import></BAPI>",
         "BAPI/Import/Collection/P"},
        {"<BAPI name=\"B\"><Import name=\"INPUT\"/><Table name=\"T\"><Row/></Table></BAPI>", "BAPI/Table/Row"},
        {"<BAPI name=\"B\"><Table name=\"T\"/><Import name=\"INPUT\"/></BAPI>", "BAPI/Table"},   // before Import
        {"<BAPI name=\"B\"></BAPI>", "BAPI without Import"},
        {"<BAPI name=\"B\"><Import name=\"OTHER\"/></BAPI>", "BAPI/Import name"},
        {"<X><Y>1</Y></X>", "markup in BODY/X"},
    };
    // Each body is wrapped in a correct header with action BAPI, so that the single oddity can
    // come only from the body.
    for (const Case& c : cases) {
        RecordedRequest r = parse_container_request(
            std::string("<VEXACM><HEADER><ACTION>BAPI</ACTION><DESTINATION>D</DESTINATION></HEADER><BODY>") +
            c.body + "</BODY></VEXACM>");
        ASSERT_TRUE(r.well_formed) << c.body;
        ASSERT_EQ(r.oddities.size(), 1u) << c.body;
        EXPECT_EQ(r.oddities[0], c.oddity);
        // The oddity is also part of the signature, after " ?", so a test that compares nothing
        // but signatures still fails when a request has the wrong shape.
        EXPECT_NE(request_signature(r).find(std::string(" ?") + c.oddity), std::string::npos);
    }
    // One envelope breaks three rules: BODY stands where HEADER should, TAIL follows HEADER
    // instead of BODY, and the two header elements are swapped. The action is still read, because
    // it is found by its name and not by its position.
    RecordedRequest swapped = parse_container_request(
        "<VEXACM><BODY/><HEADER><DESTINATION>D</DESTINATION><ACTION>A</ACTION></HEADER><TAIL/></VEXACM>");
    ASSERT_TRUE(swapped.well_formed);
    EXPECT_EQ(swapped.action, "A");
    EXPECT_EQ(swapped.oddities,
              (std::vector<std::string>{"no HEADER first", "no BODY after HEADER", "HEADER is not ACTION, DESTINATION"}));
}

TEST(KitParserTest, TextsThatAreNoEnvelopeAreRecordedWithTheReason) {
    // The texts are empty, not markup, cut off before the closing tags, and sound XML with the
    // wrong root. The raw text is kept for each of them, and the signature becomes "!" plus the
    // reason, so it cannot equal that of a parsed request.
    for (const char* text : {"", "this is ::: not <xml", "<VEXACM><HEADER>", "<OTHER><BODY/></OTHER>"}) {
        RecordedRequest r = parse_container_request(text);
        EXPECT_FALSE(r.well_formed) << text;
        EXPECT_FALSE(r.parse_error.empty()) << text;
        EXPECT_EQ(r.raw, text);
        EXPECT_EQ(request_signature(r), "!" + r.parse_error);
    }
    EXPECT_EQ(parse_container_request("<OTHER/>").parse_error, "root OTHER");
}

// ---------------------------------------------------------------- through the seam

class KitFakeTest : public ::testing::Test {
protected:
    // Members are built before this body runs, so dir is ready here. The empty file puts the
    // jobtrace directory in place for the job traces that the tests read back.
    KitFakeTest() { dir.write("cm/SAP/jobtrace/keep", ""); }
    testsupport::AgentDir dir;
    testsupport::ConfigTables cfg{dir};
    // Constructing the fake redirects the accessors made from then on, and destroying it ends
    // that, so a test needs no set-up call before its requests reach the script.
    FakeContainer fake;
    ULVError err{};
};

// A round trip: the module's own request class writes the XML, the kit parses it back, and the
// scripted reply travels the other way through the module's reader.
TEST_F(KitFakeTest, ARealBapiRequestIsParsedBackAsItWasBuilt) {
    ContRequestBAPIBasic req("XBP20ACC", "BAPI_XBP_JOB_ADD_ABAP_STEP", true);
    // The leading zeros do not survive: 00012345 and 007 appear as 12345 and 7 both in the
    // signature and in the name of the job trace file.
    ASSERT_TRUE(req.addOrdernoRunno("00012345", "007"));
    // Markup characters, quotes, a tab and a non-ASCII byte must all come back unchanged, which
    // holds only if the writer escapes what the parser decodes.
    req.addStringImportParm("JOBNAME", "PAY<ROLL> & 'CO'\t\xE9");
    req.addIntImportParm("STEP_NUMBER", -2);
    ULVLIST_handle_typ pairs{};
    GM_PARAM_list_set(&pairs, "PDEST", "LP01");
    GM_PARAM_list_set(&pairs, "PRTXT", "a\"b");
    req.addStructImportParm("PRINT_PARAMS", &pairs);
    req.addStringImportParm("LANGUAGE", "E");
    BE_SAPR3_JCO_table table{};
    std::snprintf(table.name, sizeof table.name, "%s", "VARIANT_TAB");
    ULVLIST_handle_typ row{};
    GM_PARAM_list_set(&row, "NAME", "P1");
    GM_PARAM_list_set(&row, "LOW", "x&y");
    // The list element is the row's own handle, not its text. That is why the end of the test
    // deletes the table and clears pairs, but does not clear row separately.
    ULVLIST_append(&table.rows, &row, sizeof row);
    req.addTableParm(&table);
    fake.script("BAPI_XBP_JOB_ADD_ABAP_STEP", {ReplyBuilder::bapi("BAPI_XBP_JOB_ADD_ABAP_STEP")
                                                   .param("STEP_NUMBER", "2")
                                                   .ret("S", "step added")});
    // The second argument selects which return message is checked: 1 for the RETURN structure, 2
    // for a RETURN table, 3 for E_S_MESSAGE. With 0 none of these is asked for, but a CMError or
    // an accessor failure still makes the call fail.
    ASSERT_EQ(req.perform(&err, 1), 0) << err.text;
    char step[8] = {};
    EXPECT_TRUE(req.getExportParm("STEP_NUMBER", step, 3, &err));
    EXPECT_STREQ(step, "2");

    // The calls are held in a local because r below refers into it.
    auto calls = fake.calls();
    ASSERT_EQ(calls.size(), 1u);
    const RecordedRequest& r = calls[0].request;
    ASSERT_TRUE(r.well_formed) << r.parse_error;
    EXPECT_TRUE(r.oddities.empty());
    EXPECT_TRUE(calls[0].scripted);
    EXPECT_EQ(calls[0].index, 0u);
    EXPECT_EQ(r.destination, "XBP20ACC");
    // The same id must appear in three places: in the XML body, in the argument handed to the
    // accessor, and in the request object.
    EXPECT_EQ(r.request_id, req.requestId());
    EXPECT_EQ(calls[0].id_argument, req.requestId());
    EXPECT_EQ(r.dbglvl, "0");
    EXPECT_EQ(request_signature(r),
              "BAPI_XBP_JOB_ADD_ABAP_STEP(JOBNAME=PAY<ROLL> & 'CO'\t\xE9,STEP_NUMBER=-2,"
              "PRINT_PARAMS{PDEST=LP01,PRTXT=a\"b},LANGUAGE=E,VARIANT_TAB[{NAME=P1,LOW=x&y}]) o=12345 r=7");
    EXPECT_TRUE(fake.unscripted().empty());
    // The job trace of the run saw the call.
    EXPECT_NE(dir.read("cm/SAP/jobtrace/job_trace_12345_7.txt").find("API : BAPI_XBP_JOB_ADD_ABAP_STEP : Ended"),
              std::string::npos);
    GM_PARAM_list_clear(&pairs);
    BE_COMMON_JCO_table_delete(&table);
}

TEST_F(KitFakeTest, GeneralAndGenericRequestsGoThroughTheSeamToo) {
    ContRequestGeneral general("GET_ENV");
    general.addToTheXML("NAME", "a<b");
    ASSERT_EQ(general.perform(&err, 0), 0) << err.text;

    ULVLIST_handle_typ params{};
    GM_PARAM_list_set(&params, "USER", "u1");
    GenericContRequest generic("VALIDATE", "ACC", &params);
    generic.addOrdernoRunno("9", "1");
    ASSERT_EQ(generic.perform(&err, 0), 0) << err.text;
    GM_PARAM_list_clear(&params);

    EXPECT_EQ(fake.signatures(), (std::vector<std::string>{"GET_ENV(NAME=a<b)", "VALIDATE(USER=u1) o=9 r=1"}));
    // Both calls succeeded without a script, since the default reply answers them. The fake lists
    // their keys here, so a test can notice a call it did not plan.
    EXPECT_EQ(fake.unscripted(), (std::vector<std::string>{"GET_ENV", "VALIDATE"}));
}

TEST_F(KitFakeTest, ScriptAnswersByKeyAndCallIndex) {
    fake.script("BAPI_A", {ReplyBuilder::bapi("BAPI_A").param("N", "first"),
                           ReplyBuilder::bapi("BAPI_A").param("N", "second")});
    fake.script_at("BAPI_B", 1, ReplyBuilder::bapi("BAPI_B").param("N", "b1"));
    fake.script("PING", {ReplyBuilder::general().element("REQUEST_RESULT", "pong")});
    // Every read builds a new request object, so the position in the script is counted by the fake
    // for each key and not by the request. The result of getExportParm is ignored: when the reply
    // has no N, out simply stays empty.
    auto read_a = [&](const char* bapi) {
        ContRequestBAPIBasic req("ACC", bapi, true);
        char out[16] = {};
        EXPECT_EQ(req.perform(&err, 0), 0) << err.text;
        req.getExportParm("N", out, 15, nullptr);
        return std::string(out);
    };
    EXPECT_EQ(read_a("BAPI_A"), "first");
    EXPECT_EQ(read_a("BAPI_B"), "");       // index 0 of B: the default reply
    EXPECT_EQ(read_a("BAPI_A"), "second");
    EXPECT_EQ(read_a("BAPI_A"), "second"); // the last reply repeats
    EXPECT_EQ(read_a("BAPI_B"), "b1");
    EXPECT_EQ(read_a("BAPI_B"), "");       // script_at does not repeat
    ContRequestGeneral ping("PING");
    ASSERT_EQ(ping.perform(&err, 0), 0);
    char out[16] = {};
    const char* path[] = {"BODY", "REQUEST_RESULT", nullptr};
    // This reader is given the full buffer size, while the getExportParm call above passes 15 for
    // a buffer of 16.
    EXPECT_TRUE(ping.getTextElemByPath(path, out, sizeof out));
    EXPECT_STREQ(out, "pong");

    std::vector<std::size_t> indexes;
    for (const auto& c : fake.calls()) indexes.push_back(c.index);
    // Indexes count per key, in the order of the calls A, B, A, A, B, B, PING. A therefore gets 0,
    // 1, 2, B gets 0, 1, 2, and PING starts at 0 again.
    EXPECT_EQ(indexes, (std::vector<std::size_t>{0, 0, 1, 2, 1, 2, 0}));
    // Only index 1 of BAPI_B was scripted, so its calls 0 and 2 are listed. The third BAPI_A call
    // is not, because a repeated last reply counts as scripted.
    EXPECT_EQ(fake.unscripted(), (std::vector<std::string>{"BAPI_B", "BAPI_B"}));

    // A reset drops the recorded calls, the script and the counters together: the next BAPI_A call
    // gets the default reply and has index 0.
    fake.reset();
    EXPECT_TRUE(fake.calls().empty());
    EXPECT_EQ(read_a("BAPI_A"), "");
    EXPECT_EQ(fake.calls()[0].index, 0u);
}

TEST_F(KitFakeTest, AccessorFailureFailsPerformWithTheGivenText) {
    fake.script("BAPI_A", {FakeReply::failure("Failed to connect to Kestrio. Maximum requests retries reached", 7)});
    // This replaces the reply for keys without a script, so OTHER below fails too. No code is
    // given, and the error record then shows 1.
    fake.set_default(FakeReply::failure("down"));
    ContRequestBAPIBasic req("ACC", "BAPI_A", true);
    req.addOrdernoRunno("5", "1");
    EXPECT_EQ(req.perform(&err, 1), 1);
    EXPECT_EQ(err.code, 7);
    EXPECT_STREQ(err.text, "Failed to connect to Kestrio. Maximum requests retries reached");
    // Only "Started" reaches the job trace when the accessor fails.
    const std::string trace = dir.read("cm/SAP/jobtrace/job_trace_5_1.txt");
    EXPECT_NE(trace.find("API : BAPI_A : Started"), std::string::npos);
    EXPECT_EQ(trace.find("Ended"), std::string::npos);
    ContRequestGeneral other("OTHER");
    EXPECT_EQ(other.perform(&err, 0), 1);
    // The same record still held 7 from the first failure, so this also shows that a later failure
    // overwrites the code.
    EXPECT_EQ(err.code, 1);
    EXPECT_STREQ(err.text, "down");
}

// The builders' replies as the module's readers and checks take them.
TEST_F(KitFakeTest, ReplyBuildersGiveWhatTheReadersRead) {
    const std::vector<Pairs> rows = {{{"JOBNAME", "J1"}, {"JOBCOUNT", "1"}}, {{"JOBNAME", "J&2"}, {"JOBCOUNT", "2"}}};
    // STATUS appears twice, first without a value, and the reader must pass over that one and
    // return "F<". The last argument of table() is the location that getExportTable has to ask
    // for. A RETURN of type W does not make perform fail, even with the RETURN check on.
    fake.script("READ", {ReplyBuilder::bapi("READ")
                             .param_without_value("STATUS")
                             .param("STATUS", "F<")
                             .collection("JOBHEAD", {{"STEPCOUNT", "3"}})
                             .table("INNER", rows, 1)
                             .table("OUTER", {rows[1]}, 0)
                             .ret("W", "warning only")});
    ContRequestBAPIBasic req("ACC", "READ", true);
    ASSERT_EQ(req.perform(&err, 1), 0) << err.text;
    char status[4] = {};
    EXPECT_TRUE(req.getExportParm("STATUS", status, 3, nullptr));
    EXPECT_STREQ(status, "F<");
    ULVLIST_handle_typ head{};
    EXPECT_TRUE(req.getExportStruct("JOBHEAD", &head));
    char steps[8] = {};
    EXPECT_EQ(GM_PARAM_list_get(&head, "STEPCOUNT", steps, sizeof steps), GM_RC_OK);
    EXPECT_STREQ(steps, "3");
    GM_PARAM_list_clear(&head);
    // Each table must be found at its own location only: at 0 INNER is missing and OUTER has one
    // row, at 1 OUTER is missing and INNER has two.
    for (int location : {0, 1}) {
        BE_SAPR3_JCO_table t{};
        EXPECT_FALSE(req.getExportTable(location == 1 ? "OUTER" : "INNER", &t, location));
        EXPECT_TRUE(req.getExportTable(location == 1 ? "INNER" : "OUTER", &t, location));
        EXPECT_EQ(ULVLIST_count(&t.rows), location == 1 ? 2 : 1);
        BE_COMMON_JCO_table_delete(&t);
    }

    // The expected texts fix the layout. From a RETURN structure or table the number is padded to
    // three places, so 44 is followed by two blanks, while E_S_MESSAGE writes 17 without padding.
    // In the table case the S row comes first and must not hide the E row. A CMError code of -1 is
    // reported as 1.
    struct Case {
        const char* label;
        ReplyBuilder reply;
        int ret_type;
        int code;
        const char* text_start;
    } cases[] = {
        {"RETURN E", ReplyBuilder::bapi("CHK").ret("E", "no such job", "XM", "123"), 1, 123,
         "BAPI (CHK) FAILED. BAPI returned:\nEXM123 no such job"},
        {"RETURN table E", ReplyBuilder::bapi("CHK").ret_table({{"S", "XM", "1", "ok"}, {"E", "XM", "44", "bad"}}), 2,
         44, "BAPI returned:\nEXM44  bad"},
        {"E_S_MESSAGE E", ReplyBuilder::bapi("CHK").e_s_message("E", "BW", "17", "one", "two"), 3, 17,
         "BAPI returned:\nEBW17 one two"},
        {"CMError", ReplyBuilder::bapi("CHK").cm_error(17, "container says no"), 0, 17, "container says no"},
        {"CMError without code", ReplyBuilder::general().cm_error(-1, "no code"), 0, 1, "no code"},
    };
    for (Case& c : cases) {
        // All cases use the key CHK, so the reset makes each one start at index 0 with only its
        // own reply.
        fake.reset();
        fake.script("CHK", {c.reply});
        ContRequestBAPIBasic chk("ACC", "CHK", true);
        // A fresh record for each case keeps an earlier code or text from satisfying the checks.
        ULVError e{};
        EXPECT_EQ(chk.perform(&e, c.ret_type), 1) << c.label;
        EXPECT_EQ(e.code, c.code) << c.label;
        // Searching backwards from position 0 can match only at the start, so this is a prefix
        // test and any further text is accepted.
        EXPECT_EQ(std::string(e.text).rfind(c.text_start, 0), 0u) << c.label << ": " << e.text;
    }
}

TEST(KitSeamTest, TheDefaultIsTheRemoteAccessorAgainOnceTheFakeIsGone) {
    // The cast gives null for any other kind of accessor, which is how the test tells the remote
    // one from the fake's.
    EXPECT_NE(dynamic_cast<RemoteAccessor*>(BE_make_accessor().get()), nullptr);
    {
        FakeContainer fake;
        EXPECT_EQ(dynamic_cast<RemoteAccessor*>(BE_make_accessor().get()), nullptr);
    }
    EXPECT_NE(dynamic_cast<RemoteAccessor*>(BE_make_accessor().get()), nullptr);
    // A factory that returns nothing must not leave the module without an accessor: the remote one
    // is made instead.
    BE_set_accessor_factory([] { return std::unique_ptr<RemoteAccessorInterface>(); });
    EXPECT_NE(dynamic_cast<RemoteAccessor*>(BE_make_accessor().get()), nullptr);
    // The factory set above would outlast this test, so it is taken out again for whatever runs
    // next.
    BE_set_accessor_factory(nullptr);
}

}  // namespace
