// perform against the container double: replies, container errors, SAP application errors,
// job trace lines; and the reply readers.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "transport/be_container_access.h"
#include "transport/be_container_reqs.h"
#include "runtime/core/os_diag.h"
#include "runtime/core/gm_param.h"
#include "runtime/core/gm_param_entry.h"
#include "tests/sapmod/container_fixture.h"
#include "tests/sapmod/sapmod_test_util.h"

namespace {

using testsupport::BapiReplyBuilder;
using testsupport::ContainerReply;
using testsupport::Pairs;

// Scripted replies go through the whole request path here: a test queues replies under an action
// or BAPI name, builds a request of that name and calls perform, which sends it to the container
// double and judges the answer. What comes back is checked as a return code, a ULVError, job trace
// lines and values read from the kept reply, so a reader is of use only after perform has
// succeeded. The second argument of perform picks the check of the SAP outcome: 0 none, 1 a RETURN
// structure, 2 a RETURN table, 3 an E_S_MESSAGE structure.
ContainerReply perform_answer(const std::string& text) {
    ContainerReply r;
    r.text = text;
    return r;
}

// A reply in another mode than an answer, made whole before it goes into a table of cases: g++ 12
// at -O3 took a reply brace-initialised in place there for one its clean-up might free unmade.
ContainerReply reply_in_mode(ContainerReply::Mode mode) {
    ContainerReply r;
    r.mode = mode;
    return r;
}

// Takes the lines that end in a newline; text after the last newline is dropped, so "a\nb" gives
// just "a" and an empty text gives no lines. A trace line that was not finished would therefore be
// missing from a comparison.
std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> out;
    std::size_t start = 0;
    for (std::size_t nl; (nl = text.find('\n', start)) != std::string::npos; start = nl + 1)
        out.push_back(text.substr(start, nl - start));
    return out;
}

class ContainerPerformTest : public sapmodtest::ContainerFixture {
protected:
    ContainerPerformTest() {
        dbl.listen();
        // The placeholder file puts the job trace directory in place before a request writes to
        // it; job_trace reads from that same directory.
        dir.write("cm/SAP/jobtrace/keep", "");
    }
    // The texts of the job trace lines (the stamp removed).
    std::vector<std::string> job_trace(const std::string& o, const std::string& r) {
        // Each line is kept from its first "API" on, which drops the stamp whatever its length. A
        // line without "API" makes substr throw and so fails the test.
        std::vector<std::string> out;
        for (const std::string& l : lines_of(dir.read("cm/SAP/jobtrace/job_trace_" + o + "_" + r + ".txt")))
            out.push_back(l.substr(l.find("API")));
        return out;
    }
    // Zeroed anew for each test but shared by the calls within one. Cases that check for an error
    // left alone, or for exact contents in a loop, use a ULVError of their own.
    ULVError err{};
};

TEST_F(ContainerPerformTest, GeneralRequestSucceedsAndReadsTextByPath) {
    // Forty characters against a buffer of 32: the reader cuts to 31 and the terminator, and still
    // reports success.
    dbl.script("CHECK", {perform_answer(testsupport::container_reply("<REQUEST_RESULT>" + std::string(40, 'r') +
                                                             "</REQUEST_RESULT><EMPTY/>"))});
    ContRequestGeneral req("CHECK");
    req.addToTheXML("NAME", "a<b&c");
    ASSERT_EQ(req.perform(&err, 0), 0) << err.text;
    char out[32] = {};
    const char* path[] = {"BODY", "REQUEST_RESULT", nullptr};
    EXPECT_TRUE(req.getTextElemByPath(path, out, sizeof out));
    EXPECT_EQ(std::string(out), std::string(31, 'r'));
    // A path is a list of element names ended by nullptr. An element that is there but empty reads
    // as false just like a missing one, so a caller cannot tell the two apart; a path without
    // names and a null path are refused too.
    const char* empty[] = {"BODY", "EMPTY", nullptr};
    const char* missing[] = {"BODY", "NOPE", nullptr};
    const char* none[] = {nullptr};
    EXPECT_FALSE(req.getTextElemByPath(empty, out, sizeof out));
    EXPECT_FALSE(req.getTextElemByPath(missing, out, sizeof out));
    EXPECT_FALSE(req.getTextElemByPath(none, out, sizeof out));
    EXPECT_FALSE(req.getTextElemByPath(nullptr, out, sizeof out));

    auto reqs = dbl.requests();
    ASSERT_EQ(reqs.size(), 1u);
    EXPECT_TRUE(reqs[0].well_formed) << reqs[0].parse_error;
    EXPECT_EQ(reqs[0].action, "CHECK");
    EXPECT_TRUE(reqs[0].request_id.empty());   // a general body carries no requestID

    // A copy answers from its own copy of the reply, also after the source is gone.
    auto* source = new ContRequestGeneral("X");
    dbl.script("X", {perform_answer(testsupport::container_reply("<REQUEST_RESULT>copy</REQUEST_RESULT>"))});
    ASSERT_EQ(source->perform(&err, 0), 0);
    // The copy is taken after perform, when the source already holds its reply, and the source is
    // deleted before the read. A copy that shared the reply with its source would read freed
    // memory here.
    GenericContRequest copy(*source);
    delete source;
    EXPECT_TRUE(copy.getTextElemByPath(path, out, sizeof out));
    EXPECT_STREQ(out, "copy");
}

TEST_F(ContainerPerformTest, ContainerErrorsAndBadReplies) {
    struct Case {
        const char* what;
        ContainerReply reply;
        int code;
        std::string text;
    };
    // 300 characters do not fit the error text: 255 of them arrive, the rest is lost without a
    // change to the code or the result.
    const std::string long_msg(300, 'm');
    // perform returns 1 in all these cases, so the cause is told by code and text alone. A
    // container error keeps its own code, 17 stays 17, and one built with -1 ends as 1. A reply of
    // blanks is a parse error with code 34, while well-formed XML with a wrong root gets code 1.
    std::vector<Case> cases = {
        {"code and message", perform_answer(testsupport::container_error_reply(17, "broken")), 17, "broken"},
        {"no code", perform_answer(testsupport::container_error_reply(-1, "no code here")), 1, "no code here"},
        {"message cut", perform_answer(testsupport::container_error_reply(5, long_msg)), 5, std::string(255, 'm')},
        {"empty document", perform_answer("   "), 34, "Error parsing response xml: Error document empty."},
        {"other root", reply_in_mode(ContainerReply::kOtherRoot), 1, "Invalid root element 'OTHER' in response xml"},
    };
    for (Case& c : cases) {
        dbl.script("BAD", {c.reply});
        // Request and error are new in each round, so a code or text left by the case before
        // cannot satisfy the checks.
        ContRequestGeneral req("BAD");
        ULVError e{};
        EXPECT_EQ(req.perform(&e, 0), 1) << c.what;
        EXPECT_EQ(e.code, c.code) << c.what;
        EXPECT_EQ(std::string(e.text), c.text) << c.what;
    }
    dbl.script("BAD", {reply_in_mode(ContainerReply::kGarbage)});
    // The trace must be open before perform for the hint to land in it, and it is closed again
    // before the file is read.
    OS_DIAG_open("PROCLOG\\garbage.log", "GARBAGE");
    ContRequestGeneral req("BAD");
    EXPECT_EQ(req.perform(&err, 0), 1);
    OS_DIAG_close();
    EXPECT_EQ(err.code, 34);
    // Only the start of the text is compared, as what follows the prefix is the parser's own
    // wording.
    EXPECT_EQ(std::string(err.text).rfind("Error parsing response xml: ", 0), 0u) << err.text;
    // The trace beside it says where the port that answered is set.
    const std::string trace = dir.read("PROCLOG/garbage.log");
    EXPECT_NE(trace.find("to BAD is not XML: is the port of cm\\SAP\\data\\QRNSAP_container_conf.xml the "
                         "container's?"),
              std::string::npos)
        << trace;
}

// Fields of a complete return message in the order SAP names them. The case of an incomplete
// structure lists its fields itself instead of using this.
Pairs ret(const char* type, const char* id, const char* number, const std::string& message) {
    return {{"TYPE", type}, {"ID", id}, {"NUMBER", number}, {"MESSAGE", message}};
}

TEST_F(ContainerPerformTest, ReturnStructure) {
    // 234 characters, enough to overflow the error text. The prefix up to and including "EXM123 "
    // takes 44 of the 255 characters, so 211 of the message are left in the expected text.
    const std::string msg = "Job " + std::string(230, 'x');
    // Types S and W succeed and leave the error alone. Type E fails with NUMBER read as a number,
    // "058" giving 58, and with the ID cut to two characters, XMX to XM. The exception is XM 057
    // from BAPI_XBP_JOB_SELECT: perform returns 1 but code and text stay as they were, which lets
    // a caller tell "no jobs" from a real error. The same BAPI with 058 is reported in full.
    struct Case {
        const char* bapi;
        bool fail_on_app_error;
        Pairs fields;
        int rc;
        int code;
        std::string text;
    } cases[] = {
        {"BAPI_A", true, ret("S", "XM", "000", "fine"), 0, 0, "untouched"},
        {"BAPI_A", true, ret("W", "XM", "001", "warn"), 0, 0, "untouched"},
        {"BAPI_A", true, ret("E", "XMX", "123", msg), 1, 123,
         ("BAPI (BAPI_A) FAILED. BAPI returned:\nEXM123 " + msg.substr(0, 220)).substr(0, 255)},
        {"BAPI_XBP_JOB_SELECT", false, ret("E", "XM", "057", "no jobs"), 1, 0, "untouched"},
        {"BAPI_XBP_JOB_SELECT", false, ret("E", "XM", "058", "other"), 1, 58,
         "BAPI (BAPI_XBP_JOB_SELECT) FAILED. BAPI returned:\nEXM058 other"},
        {"BAPI_A", true, {{"TYPE", "E"}}, 1, 1, "Invalid BAPIRET2 structure returned from container"},
    };
    for (const auto& c : cases) {
        dbl.script(c.bapi, {perform_answer(BapiReplyBuilder(c.bapi).collection("RETURN", c.fields).str())});
        ContRequestBAPIBasic req("ACC", c.bapi, c.fail_on_app_error);
        // SAP runs an XBP function only for a named external user.
        req.addStringImportParm("EXTERNAL_USER_NAME", "XBPUSER");
        ULVError e{};
        // A known text beforehand shows whether perform wrote to the error at all; an empty one
        // could not be told from a text that had been cleared.
        std::snprintf(e.text, sizeof e.text, "%s", "untouched");
        EXPECT_EQ(req.perform(&e, 1), c.rc) << c.fields[0].second;
        EXPECT_EQ(e.code, c.code) << c.bapi;
        EXPECT_EQ(std::string(e.text), c.text);
    }
    // With return type 1 a reply that lacks RETURN is a failure, not a silent success.
    dbl.script("BAPI_NORET", {perform_answer(BapiReplyBuilder("BAPI_NORET").str())});
    ContRequestBAPIBasic req("ACC", "BAPI_NORET", true);
    EXPECT_EQ(req.perform(&err, 1), 1);
    EXPECT_STREQ(err.text, "RETURN collection not found in response DOM tree");
    // 7 is no known return type. It ends in an error that names the checking method, so a wrong
    // constant in a caller shows up at once.
    ContRequestBAPIBasic bad("ACC", "BAPI_NORET", true);
    EXPECT_EQ(bad.perform(&err, 7), 1);
    EXPECT_STREQ(err.text, "ContRequestBAPIBasic::checkActionErrResponse called with invalid ret_type");
}

TEST_F(ContainerPerformTest, ReturnTable) {
    // Three replies under one name are handed out in order, one to each perform below, so the
    // order of the requests must follow the order of this list.
    dbl.script("BAPI_T", {perform_answer(BapiReplyBuilder("BAPI_T")
                                     .table("RETURN", {ret("S", "A", "1", "s"), ret("W", "B", "2", "w"),
                                                       ret("E", "CC", "077", "bad row"), ret("E", "D", "9", "later")},
                                            0)
                                     .str()),
                          perform_answer(BapiReplyBuilder("BAPI_T").table("RETURN", {}, 0).str()),
                          perform_answer(BapiReplyBuilder("BAPI_T").str())});
    ContRequestBAPIBasic first("ACC", "BAPI_T", true);
    // The first row of type E decides. The S and W rows before it are passed over and the later E
    // row with number 9 is not looked at, so the code is 77 from "077". The text has no "BAPI
    // (name) FAILED." part, unlike that of the structure.
    EXPECT_EQ(first.perform(&err, 2), 1);
    EXPECT_EQ(err.code, 77);
    EXPECT_STREQ(err.text, "BAPI returned:\nECC077 bad row");
    ContRequestBAPIBasic empty("ACC", "BAPI_T", true);
    // A table without rows means nothing went wrong, whereas a reply without the table, tried
    // next, is an error.
    EXPECT_EQ(empty.perform(&err, 2), 0);
    ContRequestBAPIBasic missing("ACC", "BAPI_T", true);
    EXPECT_EQ(missing.perform(&err, 2), 1);
    EXPECT_STREQ(err.text, "RETURN table not found in response XML");
}

TEST_F(ContainerPerformTest, ESMessage) {
    // Far longer than any of the message fields needs, to show that oversized values are cut and
    // do not overrun the error text.
    const std::string big(4095, 'v');
    dbl.script("BAPI_M", {perform_answer(BapiReplyBuilder("BAPI_M").collection("E_S_MESSAGE", {{"MSGTY", "E"}, {"MSGID", "ZZ"},
                                                                                       {"MSGV1", "one"}, {"MSGV3", "three"}})
                                     .str()),
                          perform_answer(BapiReplyBuilder("BAPI_M")
                                     .collection("E_S_MESSAGE", {{"MSGTY", "E" + big}, {"MSGID", big}, {"MSGNO", "42" + big},
                                                                 {"MSGV1", big}})
                                     .str()),
                          perform_answer(BapiReplyBuilder("BAPI_M").collection("E_S_MESSAGE", {{"MSGTY", "S"}}).str()),
                          perform_answer(BapiReplyBuilder("BAPI_M").str())});
    ContRequestBAPIBasic no_number("ACC", "BAPI_M", true);
    EXPECT_EQ(no_number.perform(&err, 3), 1);
    EXPECT_EQ(err.code, 1);
    // A missing MSGNO counts as 1, both in the code and in the text. The missing MSGV2 keeps its
    // place between the blanks, hence two blanks before "three", while nothing trails after the
    // last value.
    EXPECT_STREQ(err.text, "BAPI returned:\nEZZ1 one  three");
    ContRequestBAPIBasic huge("ACC", "BAPI_M", true);
    EXPECT_EQ(huge.perform(&err, 3), 1);
    EXPECT_EQ(err.code, 42);   // the leading digits of MSGNO
    // The prefix with its line break and the E take 16 characters, which leaves 239 of the 255 for
    // the run of v.
    EXPECT_EQ(std::string(err.text), ("BAPI returned:\nE" + big + big).substr(0, 255));
    ContRequestBAPIBasic success("ACC", "BAPI_M", true);
    EXPECT_EQ(success.perform(&err, 3), 0);
    ContRequestBAPIBasic none("ACC", "BAPI_M", true);
    // A reply without E_S_MESSAGE is a success, the opposite of return types 1 and 2, where a
    // missing RETURN fails.
    EXPECT_EQ(none.perform(&err, 3), 0);
}

TEST_F(ContainerPerformTest, JobTraceLinesFollowTheOutcome) {
    dbl.script("BAPI_OK", {perform_answer(BapiReplyBuilder("BAPI_OK").str())});
    dbl.script("BAPI_CM", {perform_answer(testsupport::container_error_reply(9, "down"))});
    dbl.script("BAPI_BAD", {perform_answer("   ")});
    // Ended says that the exchange is over, not that it went well: it is written also for a
    // container error and for a reply that cannot be parsed. Only the container error adds a third
    // line with message and code.
    struct Case {
        const char* bapi;
        const char* run;
        std::vector<std::string> lines;
    } cases[] = {
        {"BAPI_OK", "1", {"API : BAPI_OK : Started", "API : BAPI_OK : Ended"}},
        {"BAPI_CM", "2", {"API : BAPI_CM : Started", "API : BAPI_CM : Ended", "API 'BAPI_CM' ERROR Message: down. Code: 9"}},
        {"BAPI_BAD", "3", {"API : BAPI_BAD : Started", "API : BAPI_BAD : Ended"}},
    };
    for (const auto& c : cases) {
        ContRequestBAPIBasic req("ACC", c.bapi, true);
        // The order number goes in as 00077 and the file is looked up as 77, so leading zeros must
        // be dropped from the file name. Each case has its own run number and with it a file of
        // its own.
        req.addOrdernoRunno("00077", c.run);
        req.perform(&err, 0);
        EXPECT_EQ(job_trace("77", c.run), c.lines) << c.bapi;
    }
    // The accessor fails: Started only.
    write_conf("1", "0", "0");
    ContRequestBAPIBasic req("ACC", "BAPI_OK", true);
    req.addOrdernoRunno("77", "4");
    // Must be set before perform. No reply comes back this time, so the trace stops after Started
    // and the missing Ended marks the call that never got through.
    start_listens = false;
    EXPECT_EQ(req.perform(&err, 0), 1);
    EXPECT_EQ(job_trace("77", "4"), std::vector<std::string>{"API : BAPI_OK : Started"});
}

TEST_F(ContainerPerformTest, Readers) {
    // JOBCOUNT comes twice, first without a value: the reader must pass over that one and find the
    // second. The JOBS table has an empty row in the middle, and the last argument of table is the
    // place that getExportTable later asks for.
    dbl.script("BAPI_R", {perform_answer(BapiReplyBuilder("BAPI_R")
                                     .param_without_value("JOBCOUNT")
                                     .param("JOBCOUNT", "12345678901")
                                     .collection("HEAD", {{"A", "1"}, {"B", "2"}, {"A", "3"}})
                                     .table("IN_EXPORT", {{{"F", "1"}}, {{"F", "2"}}}, 1)
                                     .table("JOBS", {{{"N", "j1"}, {"C", "1"}}, {}, {{"N", "j3"}}}, 0)
                                     .str())});
    ContRequestBAPIBasic req("ACC", "BAPI_R", true);
    ASSERT_EQ(req.perform(&err, 0), 0) << err.text;
    // The size given to getExportParm counts characters without the terminator, so a size of 8
    // needs 9 bytes, and 12345678901 is cut to 12345678. getTextElemByPath differs: its size
    // includes the terminator.
    char count[9] = {};
    EXPECT_TRUE(req.getExportParm("JOBCOUNT", count, 8, &err));
    EXPECT_STREQ(count, "12345678");
    ULVError e{};
    EXPECT_FALSE(req.getExportParm("NOPE", count, 8, &e));
    EXPECT_STREQ(e.text, "Value of parameter 'NOPE' not found in response XML");

    // The reader fills a list that then belongs to the caller, who has to clear it.
    ULVLIST_handle_typ head{};
    ASSERT_TRUE(req.getExportStruct("HEAD", &head));
    char v[16] = {};
    EXPECT_EQ(GM_PARAM_list_get(&head, "A", v, sizeof v), 1);
    EXPECT_STREQ(v, "3");   // a repeated name keeps its last value
    EXPECT_EQ(ULVLIST_count(&head), 2);
    GM_PARAM_list_clear(&head);

    // The first field of each row, in order. JOBS expects two values from three rows because the
    // empty row is left out; the loop below relies on that, since a row without fields would leave
    // value null.
    struct TableCase {
        const char* name;
        int location;
        std::vector<std::string> first_fields;
    } tables[] = {{"JOBS", 0, {"j1", "j3"}}, {"IN_EXPORT", 1, {"1", "2"}}};
    for (const auto& t : tables) {
        BE_SAPR3_JCO_table table{};
        ASSERT_TRUE(req.getExportTable(t.name, &table, t.location)) << t.name;
        EXPECT_STREQ(table.name, t.name);
        std::vector<std::string> got;
        // The walk uses the list's own cursor, which has to be set back to the start before the
        // first step. The same holds for the field list of each row.
        ULVLIST_reset(&table.rows);
        void* data = nullptr;
        std::uint32_t len = 0;
        while (ULVLIST_next_ptr(&table.rows, &data, &len) == 1) {
            auto* row = static_cast<ULVLIST_handle_typ*>(data);
            char* key = nullptr;
            char* value = nullptr;
            GM_PARAM_list_reset(row);
            GM_PARAM_list_next(row, &key, &value);
            // The text is copied into a string here, so it is still good after the table has been
            // deleted.
            got.push_back(value);
        }
        EXPECT_EQ(got, t.first_fields);
        BE_COMMON_JCO_table_delete(&table);
    }
    BE_SAPR3_JCO_table wrong{};
    // JOBS lies in place 0: asking in place 1, or in 2, which is no place at all, is refused, and
    // the table handed in keeps its empty name.
    EXPECT_FALSE(req.getExportTable("JOBS", &wrong, 1));
    EXPECT_FALSE(req.getExportTable("JOBS", &wrong, 2));
    EXPECT_EQ(wrong.name[0], '\0');
}

// The rows of a reply table read exactly as field lists built by GM_PARAM_list_set from the same
// pairs (names and values cut alike, a repeated name replaced in its place, the cursor where
// that call leaves it). Rows and fields linked to the table afterwards are freed with it, and
// rows taken from it outlive it.
TEST_F(ContainerPerformTest, ReplyTableRowsMatchListsBuiltOneByOne) {
    const std::string long_name(70, 'K');
    const std::string long_value(5000, 'v');
    // The first row must come out as A=3, B=2: the later A replaces the value but keeps the
    // earlier position. ONLY shows that an empty value still makes a field, and in the third row
    // the long name has to match its own repeat after both are cut.
    const std::vector<Pairs> rows = {
        {{"A", "1"}, {"B", "2"}, {"A", "3"}},
        {{"ONLY", ""}},
        {{long_name, long_value}, {"C", "x"}, {long_name, "again"}, {"C", "y"}},
        {},
        {{"Z", "last"}},
    };
    dbl.script("BAPI_T", {perform_answer(BapiReplyBuilder("BAPI_T").table("T", rows, 0).str())});
    ContRequestBAPIBasic req("ACC", "BAPI_T", true);
    ASSERT_EQ(req.perform(&err, 0), 0) << err.text;

    // A field is one block: the name at its start, the value GM_PARAM_KEY_SIZE bytes further on.
    // The length of the block is part of the text, so two lists match only if their blocks have
    // the same size too.
    auto fields_of = [](const ULVLIST_handle_typ* list) {
        std::vector<std::string> out;
        for (const ULVLIST_node* n = list->head; n != nullptr; n = n->next) {
            const char* blob = static_cast<const char*>(n->data);
            out.push_back(std::string(blob) + "=" + (blob + GM_PARAM_KEY_SIZE) + "/" + std::to_string(n->len));
        }
        return out;
    };
    // Gives the cursor as a position, since the nodes of two lists have different addresses; -1
    // means that it stands on no node of the list.
    auto cursor_of = [](const ULVLIST_handle_typ* list) {
        int at = 0;
        for (const ULVLIST_node* n = list->head; n != nullptr; n = n->next, ++at)
            if (n == list->current) return at;
        return -1;
    };

    BE_SAPR3_JCO_table table{};
    ASSERT_TRUE(req.getExportTable("T", &table, 0));
    ASSERT_EQ(ULVLIST_count(&table.rows), 4);   // the empty row is left out
    // Moves on only for rows that have fields, in step with the skip in the loop, because the
    // table holds no node for the empty row.
    const ULVLIST_node* node = table.rows.head;
    for (const Pairs& pairs : rows) {
        if (pairs.empty()) continue;
        ASSERT_NE(node, nullptr);
        ULVLIST_handle_typ expected{};
        for (const auto& [k, v] : pairs) GM_PARAM_list_set(&expected, k.c_str(), v.c_str());
        const auto* got = reinterpret_cast<const ULVLIST_handle_typ*>(node->data);
        EXPECT_EQ(fields_of(got), fields_of(&expected)) << pairs.front().first;
        EXPECT_EQ(got->count, expected.count) << pairs.front().first;
        EXPECT_EQ(cursor_of(got), cursor_of(&expected)) << pairs.front().first;
        GM_PARAM_list_clear(&expected);
        node = node->next;
    }

    // Other code may link heap rows and fields to a reply table: the delete frees those too.
    GM_PARAM_list_append(reinterpret_cast<ULVLIST_handle_typ*>(table.rows.head->data), "ADDED", "1");
    ULVLIST_handle_typ extra{};
    GM_PARAM_list_append(&extra, "MORE", "rows");
    // From here on the field of extra is freed with the table. Clearing extra as well would free
    // it a second time.
    ASSERT_EQ(ULVLIST_append(&table.rows, &extra, sizeof extra), 1);
    BE_COMMON_JCO_table_delete(&table);
    EXPECT_EQ(table.rows.head, nullptr);
    EXPECT_EQ(table.pool, nullptr);

    BE_SAPR3_JCO_table again{};
    ASSERT_TRUE(req.getExportTable("T", &again, 0));
    ULVLIST_handle_typ kept{};
    // Taking the rows leaves the table without any, and the four rows with their fields now have
    // to be freed through kept.
    ASSERT_EQ(BE_COMMON_JCO_table_take_rows(&again, &kept), 1);
    EXPECT_EQ(again.rows.head, nullptr);
    ASSERT_EQ(ULVLIST_count(&kept), 4);
    char v[16] = {};
    EXPECT_EQ(GM_PARAM_list_get(reinterpret_cast<ULVLIST_handle_typ*>(kept.head->data), "A", v, sizeof v), 1);
    EXPECT_STREQ(v, "3");
    BE_SAPR3_JCO_table owner{};
    owner.rows = kept;   // plain heap rows: freed node by node
    BE_COMMON_JCO_table_delete(&owner);
}

// A secret request's reply reaches the trace with every value masked; any other's with the
// values of private names masked only.
TEST_F(ContainerPerformTest, TheReplyOfASecretRequestIsTracedWithoutItsValues) {
    dir.write("PROCLOG/keep", "");
    const std::string reply = testsupport::container_reply(
        "<REQUEST_RESULT>L0cal+pw</REQUEST_RESULT><PASSWORD>other</PASSWORD><X a=\"attr-value\">t</X>");
    // This one reply serves both runs of traced below, so the two logs differ only by the secret
    // flag.
    dbl.script("ConvertPasswordEncryptionCommand", {perform_answer(reply)});
    auto traced = [&](bool secret) {
        OS_DIAG_open("PROCLOG\\secret_tap.log", "SECRETTAP");
        const int level = OS_DIAG_get_debug_level();
        OS_DIAG_set_debug_level(6);
        ContRequestGeneral req("ConvertPasswordEncryptionCommand");
        req.setSecret(secret);
        req.addToTheXML("PASSWD", "netPW-7");
        EXPECT_EQ(req.perform(&err, 1), 0) << err.text;
        // The mark of a secret exchange must be gone once perform returns, or later traces of
        // other requests would be masked as well.
        EXPECT_FALSE(BE_container_secret_exchange());
        char out[64] = "";
        const char* path[] = {"BODY", "REQUEST_RESULT", nullptr};
        EXPECT_TRUE(req.getTextElemByPath(path, out, sizeof out));
        EXPECT_STREQ(out, "L0cal+pw");   // the caller still gets the value
        OS_DIAG_close();
        OS_DIAG_set_debug_level(level);
        const std::string log = dir.read("PROCLOG/secret_tap.log");
        // Emptied after reading, so that the checks on the second run cannot find text of the
        // first.
        dir.write("PROCLOG/secret_tap.log", "");
        return log;
    };
    const std::string secret = traced(true);
    // Proves first that the reply was traced at all; with an empty log the checks for absent
    // values would pass for nothing.
    EXPECT_NE(secret.find("Response (first"), std::string::npos) << secret;
    for (const char* value : {"L0cal+pw", "netPW-7", "other", "attr-value"})
        EXPECT_EQ(secret.find(value), std::string::npos) << value << "\n" << secret;
    // Masking replaces values but keeps the element and attribute names, so the shape of the reply
    // can still be read in the trace.
    EXPECT_NE(secret.find("<REQUEST_RESULT>Private Data</REQUEST_RESULT>"), std::string::npos) << secret;
    EXPECT_NE(secret.find("a=\"Private Data\""), std::string::npos) << secret;

    const std::string plain = traced(false);
    EXPECT_NE(plain.find("<REQUEST_RESULT>L0cal+pw</REQUEST_RESULT>"), std::string::npos) << plain;
    // PASSWORD is a private name, so its value stays masked without the secret flag, while
    // REQUEST_RESULT is written as it came.
    EXPECT_EQ(plain.find("other"), std::string::npos) << plain;
}

}  // namespace
