// The LIST object as the host drives it: DATA_OPEN with a request XML, DATA_READ until 2, and
// DATA_CLOSE, with a version object whose list operations answer scripted rows.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <tinyxml.h>

#include "lists/be_list.h"
#include "tests/doubles/sap_agent_dir.h"
#include "tests/sapmod/list_fixture.h"
#include "tests/sapmod/list_test_util.h"
#include "tests/sapmod/sapmod_test_util.h"
#include "tests/support/fake_clock.h"

namespace {

using sapmodtest::Attrs;
using sapmodtest::Fields;
using sapmodtest::list_request;
using sapmodtest::ListFake;
using sapmodtest::TextOut;

using sapmodtest::kBlanks;
using sapmodtest::kEnd;
using sapmodtest::piece;
using sapmodtest::Reads;
using ListTest = sapmodtest::ListFixture;

// ---- The whole road

TEST_F(ListTest, PiecesJoinToOneDocumentCarryingTheRequestHeader) {
    // LASTNAME is left out of all three rows, which the count of blank cells below relies on.
    fake.list_rows["BE_get_user_list"] = {{{"USERNAME", "ANNA"}, {"FIRSTNAME", "Anna"}},
                                          {{"USERNAME", "BEN"}},
                                          {{"USERNAME", "CARL"}, {"FULLNAME", "Carl C"}}};
    // A lower-case action is taken as its upper-case name.
    ASSERT_EQ(open(list_request("getownerslist", {{"SAPR3-OWNER", "*"}}, "req-42")), 0) << err.text;
    Reads r = read_all(handle);
    ASSERT_EQ(r.codes, (std::vector<int>{0, 0, 0, 2}));   // N entries, N + 1 reads
    EXPECT_EQ(r.pieces.back(), kEnd);

    // The parser's white-space setting is the process's: back to what it was when the test ends.
    struct KeepBlanks {
        // A member initializer runs before the constructor body, so the old setting is saved
        // before it is changed.
        bool was = TiXmlBase::IsWhiteSpaceCondensed();
        KeepBlanks() { TiXmlBase::SetCondenseWhiteSpace(false); }
        ~KeepBlanks() { TiXmlBase::SetCondenseWhiteSpace(was); }
    } keep_blanks;
    TiXmlDocument doc;
    doc.Parse(r.joined().c_str());
    ASSERT_FALSE(doc.Error()) << doc.ErrorDesc() << "\n" << r.joined();
    TiXmlElement* root = doc.RootElement();
    ASSERT_STREQ(root->Value(), "VEXACM");
    ASSERT_NE(root->FirstChildElement("HEADER"), nullptr);
    EXPECT_STREQ(root->FirstChildElement("HEADER")->FirstChildElement("REQUEST_ID")->GetText(), "req-42");
    std::vector<std::string> owners;
    // The walk over the children of BODY checks the order too: the entries must arrive in the
    // order of the scripted rows.
    for (TiXmlElement* e = root->FirstChildElement("BODY")->FirstChildElement(); e; e = e->NextSiblingElement()) {
        EXPECT_STREQ(e->Value(), "SAPR3-USER");
        owners.push_back(e->FirstChildElement("SAPR3-Owner")->GetText());
        EXPECT_NE(e->FirstChildElement("SAPR3-Last_Name"), nullptr);
    }
    EXPECT_EQ(owners, (std::vector<std::string>{"ANNA", "BEN", "CARL"}));
    // An untouched cell is delivered as 255 blanks.
    EXPECT_EQ(sapmodtest::count_of(r.joined(), "<SAPR3-Last_Name>" + kBlanks + "</SAPR3-Last_Name>"), 3);

    // Reads after the end repeat the end piece.
    Reads again = read_all(handle);
    EXPECT_EQ(again.codes, std::vector<int>{2});
    EXPECT_EQ(again.pieces, std::vector<std::string>{kEnd});
}

TEST_F(ListTest, AnEmptyListIsOneReadAndCloseFreesTheHandle) {
    ASSERT_EQ(open(list_request("GETOWNERSLIST", {{"SAPR3-OWNER", "NOBODY"}})), 0) << err.text;
    Reads r = read_all(handle);
    ASSERT_EQ(r.codes, std::vector<int>{2});
    // With no entries the first piece and the end piece are one: declaration, header, an empty
    // BODY and the closing tags come in the same read, which already returns 2.
    EXPECT_NE(r.pieces[0].find("<HEADER><ACTION>GETOWNERSLIST</ACTION><REQUEST_ID>1</REQUEST_ID></HEADER><BODY></BODY></VEXACM>"),
              std::string::npos)
        << r.pieces[0];
    EXPECT_EQ(r.pieces[0].rfind("<?xml", 0), 0u);
    EXPECT_EQ(ULVAPI_LIST_DATA_CLOSE(&conn, handle, nullptr, &err), 0);
    // Closed by hand just before, so the handle must not stay in the list of handles still open.
    opened.clear();
    EXPECT_EQ(ULVAPI_LIST_DATA_CLOSE(&conn, nullptr, nullptr, &err), 1);
    EXPECT_STREQ(err.text, "Handle is NULL.");
    ULVError e{};
    // The LIST object offers its lists through the data calls; an action call fails with 3 and
    // names the action it was given, even without a request or an output list.
    EXPECT_EQ(ULVAPI_LIST_ACTION(&conn, "GETOWNERSLIST", nullptr, nullptr, &e), 3);
    EXPECT_STREQ(e.text, "LIST action 'GETOWNERSLIST' is not implemented yet");
}

TEST_F(ListTest, AnXmlElementWinsOverAHostAttributeAndTheHostFillsTheRest) {
    ASSERT_EQ(open(list_request("GETDISTLIST", {{"SAPR3-DIST_LIST", "xml*"}}),
                   {{"SAPR3-DIST_LIST", "HOST*"}, {"SAPR3-DIST_LIST_TYPE", "P"}}),
              0)
        << err.text;
    // Three sources meet in this call: XML* is the request's own pattern in upper case and not the
    // host's, 100 is the entry limit in force, and P comes from the host because the XML does not
    // give a type.
    EXPECT_EQ(fake.list_calls, std::vector<std::string>{"BE_get_dist_list XML*|100|P"});
}

// ---- Every builder: request, scripted rows, entries delivered and the call made

struct BuilderCase {
    const char* name;
    const char* action;
    Fields body;
    const char* op;             // the operation that answers
    std::vector<Fields> rows;
    std::string call;           // as the fake recorded it
    // Element around each entry. Empty means that the entry has no wrapper and its single cell
    // stands directly in BODY.
    std::string wrapper;
    // What the reader gets after the cuts: the owner SMITHSONIANXX has 13 characters and is
    // delivered as SMITHSONIANX with 12. A cell the row did not fill is 255 blanks in lists such
    // as the owners, but empty in the profile list.
    std::vector<Fields> entries;
    // Runs before the list is opened, to change the fake or the agent files for this case.
    std::function<void(ListFake&, testsupport::SapAgentDir&)> setup = nullptr;
    int (*direct)(Kestrio*, list_handle*, AttrList*, ULVError*) = nullptr;   // called without DATA_OPEN
};

class ListBuilders : public ListTest, public ::testing::WithParamInterface<BuilderCase> {};

TEST_P(ListBuilders, DeliverTheRowsAsEntries) {
    const BuilderCase& c = GetParam();
    if (c.setup) c.setup(fake, agent);
    // Keyed by the operation's name: a builder that called a different operation would find no
    // rows, and the recorded call would differ as well.
    fake.list_rows[c.op] = c.rows;
    if (c.direct == nullptr) {
        ASSERT_EQ(open(list_request(c.action, c.body)), 0) << err.text;
    } else {
        // Without DATA_OPEN the XML is never parsed, so the elements of the body are passed as
        // attributes at once.
        Attrs request;
        for (const auto& p : c.body) request.add(p.first, p.second);
        list_handle built;
        BE_LIST_handle_init(&built);
        // DATA_OPEN would have set the entry limit and the header; the builder is called directly,
        // so the test has to.
        built.list_data.max_entries = 100;
        std::strcpy(built.xml_header, "<HEADER><ACTION>ICPT_JOB_MON</ACTION></HEADER>");
        ASSERT_EQ(c.direct(&fake, &built, request.get(), &err), 0) << err.text;
        handle = BE_LIST_handle_new(&built);
        opened.push_back(handle);
    }
    ASSERT_FALSE(fake.list_calls.empty());
    // Checks the last call, as a list may need other calls before the one that delivers. The
    // strings show how request values are changed on the way: SAPR3-READ_NEXT X is passed as a
    // blank and N as X, the event pattern z*ev* becomes Z%EV%, and owner patterns go out in upper
    // case.
    EXPECT_EQ(fake.list_calls.back(), c.call);
    Reads r = read_all(handle);
    ASSERT_EQ(r.codes.back(), 2);
    std::vector<std::string> expected;
    for (const Fields& e : c.entries) expected.push_back(piece(c.wrapper, e));
    EXPECT_EQ(entry_pieces(r), expected);
}

std::string chars(std::size_t n, char c) { return std::string(n, c); }

// Rows are dropped as well as renamed. Target servers skip a repeat only when it follows directly,
// so A, A, B, A gives A, B, A. The job list drops JobB of client 100 and keeps JobA of 200 and
// JobC, which names no client. The six letters at the end of its call are the flags from scheduled
// to canceled: XNNXNN asks for scheduled and active jobs. A single profile is matched after
// trimming and in its exact case: of P2, " p2 " and p22, the second is delivered.
const BuilderCase kBuilderCases[] = {
    {"Programs", "GETABAPPROGRAMSLIST", {{"SAPR3-PROGRAM", "z*"}, {"SAPR3-READ_NEXT", "X"}}, "BE_get_program_list",
     {{{"NAME", "ZPROG"}, {"TEXT", "A report"}, {"SPRSL", "EN"}}}, "BE_get_program_list Z*|100| ",
     "SAPR3-ABAPPROGRAM",
     {{{"SAPR3-PROGRAM", "ZPROG"}, {"SAPR3-DESCRIPTION", "A report"}, {"SAPR3-LANGUAGE", "E"}}}},
    {"ProgramsFromTheStart", "GETABAPPROGRAMSLIST", {{"SAPR3-PROGRAM", "Z"}, {"SAPR3-READ_NEXT", "N"}},
     "BE_get_program_list", {}, "BE_get_program_list Z|100|X", "SAPR3-ABAPPROGRAM", {}},
    {"ExternalCommands", "GETEXTERNALCOMMANDSLIST", {{"SAPR3-PROGRAM", "ls*"}}, "BE_get_external_cmd_list",
     {{{"NAME", "LSCMD"}, {"OPSYSTEM", "Linux"}, {"OPCOMMAND", "ls"}, {"PARAMETERS", "-l"}}},
     "BE_get_external_cmd_list LS*|100", "SAPR3-EXTERNALCMD",
     {{{"SAPR3-External_Command ", "LSCMD"}, {"SAPR3-Operating_System", "Linux"}, {"SAPR3-OS_Command", "ls"},
       {"SAPR3-OS_Parameters", "-l"}}}},
    {"Owners", "GETOWNERSLIST", {{"SAPR3-OWNER", "sm*"}}, "BE_get_user_list",
     {{{"USERNAME", "SMITHSONIANXX"}, {"FIRSTNAME", "Jo"}, {"LASTNAME", "Smith"}}}, "BE_get_user_list SM*|100",
     "SAPR3-USER",
     {{{"SAPR3-Owner", "SMITHSONIANX"}, {"SAPR3-First_Name", "Jo"}, {"SAPR3-Last_Name", "Smith"},
       {"SAPR3-Full_Name", kBlanks}}}},
    {"DistributionLists", "GETDISTLIST", {{"SAPR3-DIST_LIST", "d*"}, {"SAPR3-DIST_LIST_TYPE", "S"}},
     "BE_get_dist_list", {{{"OBJNAM", "DL1"}, {"OBJDES", "Team"}, {"FOLNAM", "F"}}}, "BE_get_dist_list D*|100|S",
     "SAPR3-USER", {{{"SAPR3-Distribution_List", "DL1"}, {"SAPR3-Description", "Team"}, {"SAPR3-Folder", "F"}}}},
    {"EventsBeforeXbp30", "GETEVENTSLIST", {{"SAPR3-EVENT_ID", "z*ev*"}, {"SAPR3-ACCOUNT", "XBP20ACC"}},
     "BE_get_event_list", {{{"EVENTID", "ZEV1"}, {"CHANGEUSER", "ME"}}}, "BE_get_event_list Z%EV%|100",
     "SAPR3-EVENT", {{{"SAPR3-Event_ID", "ZEV1"}, {"SAPR3-Change_User", "ME"}}}},
    {"EventsOnXbp30", "GETEVENTSLIST", {{"SAPR3-EVENT_ID", "z*"}, {"SAPR3-ACCOUNT", "XBP30ACC"}},
     "BE_xbp3_get_event_list", {{{"EVENTID", "ZEV2"}}}, "BE_xbp3_get_event_list Z%", "SAPR3-EVENT",
     {{{"SAPR3-Event_ID", "ZEV2"}, {"SAPR3-Change_User", kBlanks}}}},
    {"EventsOfAnUnknownAccount", "GETEVENTSLIST", {{"SAPR3-EVENT_ID", "E"}, {"SAPR3-ACCOUNT", "NOSUCHACC"}},
     "BE_get_event_list", {}, "BE_get_event_list E|100", "SAPR3-EVENT", {}},
    {"ArchivingObjects", "GETARCHOBJECTSLIST", {{"SAPR3-DA_ARC_OBJ", "fi*"}}, "BE_ABAP_get_arc_obj_list",
     {{{"OBJECT", "FI_DOC"}, {"OBJTEXT", "Documents"}}}, "BE_ABAP_get_arc_obj_list FI*", "SAPR3-ARC_OBJ",
     {{{"SAPR3-DA_ARC_OBJ", "FI_DOC"}, {"SAPR3-DESCRIPTION", "Documents"}}}},
    {"ArchivingSessions", "GETARCHSESSIONSLIST", {{"SAPR3-DA_ARC_OBJ", "fi_doc"}}, "BE_ABAP_get_da_session_list",
     {{{"DOCUMENT", "1234567"}, {"COMMENTS", "Run"}}}, "BE_ABAP_get_da_session_list FI_DOC", "SAPR3-ARC_SESSION_OBJ",
     {{{"SAPR3-DA_SESSION_NUMBER", "123456"}, {"SAPR3-NOTE", "Run"}}}},
    {"TargetServersSkipRepeats", "GETTARGETSERVERSLIST", {}, "BE_ABAP_get_target_servers",
     {{{"SERVER", "A"}, {"HOST", "ha"}}, {{"SERVER", "A"}}, {{"SERVER", "B"}}, {{"SERVER", "A"}}},
     "BE_ABAP_get_target_servers", "",
     {{{"SAPR3-TARGET_SERVER", "A"}}, {{"SAPR3-TARGET_SERVER", "B"}}, {{"SAPR3-TARGET_SERVER", "A"}}}},
    {"TargetServersByHost", "GETTARGETSERVERSLIST",
     {{"SAPR3-SERVER_OR_GROUP_TYPE", "S"}, {"SAPR3-SHORT_TARGET_SNAME", "X"}}, "BE_ABAP_get_target_servers",
     {{{"SERVER", "A"}, {"HOST", "ha"}}, {{"SERVER", "B"}, {"HOST", "hb"}}}, "BE_ABAP_get_target_servers", "",
     {{{"SAPR3-TARGET_SERVER", "ha"}}, {{"SAPR3-TARGET_SERVER", "hb"}}}},
    {"TargetServerGroups", "GETTARGETSERVERSLIST", {{"SAPR3-SERVER_OR_GROUP_TYPE", "G"}},
     "BE_ABAP_get_target_server_grp", {{{"SRVGRP", "G1"}}, {{"SRVGRP", "G1"}}, {{"SRVGRP", "G2"}}},
     "BE_ABAP_get_target_server_grp", "", {{{"SAPR3-TARGET_GROUP", "G1"}}, {{"SAPR3-TARGET_GROUP", "G2"}}}},
    {"Layouts", "GETLAYOUTSLIST", {{"SAPR3-PRINT_DEST", "lp01"}, {"SAPR3-PRINT_LAYOUT", "x_*"}},
     "BE_print_format_search", {{{"LAYOUT", "X_65_80"}}}, "BE_print_format_search JOBOWNER|LP01|X_*", "",
     {{{"SAPR3-PRINT_LAYOUT", "X_65_80"}}}},
    {"OutputDevicesWithLongNames", "GETOUTPUTDEVICESLIST", {{"SAPR3-PRINT_DEST", "l*"}}, "BE_output_device_search",
     {{{"DEVICE", "L1"}, {"DEVICESHORT", "LP1"}, {"DEVICELONG", "Long printer"}, {"DEVICETYPE", "POST2"},
       {"STATE_LOCA", "ok"}}},
     "BE_output_device_search JOBOWNER|L*", "SAPR3-OUTPUT_DEVICE",
     {{{"SAPR3-DEVICE", "LP1"}, {"SAPR3-DEVICE_DESCRIPTION", "Long printer"}, {"SAPR3-DEVICE_TYPE", "POST2"},
       {"SAPR3-DEVICE_MESSAGE", "ok"}}},
     [](ListFake& f, testsupport::SapAgentDir&) { f.long_names = 1; }},
    {"OutputDevicesWithShortNames", "GETOUTPUTDEVICESLIST", {{"SAPR3-PRINT_DEST", "l*"}}, "BE_output_device_search",
     {{{"DEVICE", "L1"}, {"DEVICESHORT", "LP1"}, {"DEVICELONG", "Long printer"}, {"DEVICETYPE", "POST2"}}},
     "BE_output_device_search JOBOWNER|L*", "SAPR3-OUTPUT_DEVICE",
     {{{"SAPR3-DEVICE", "L1"}, {"SAPR3-DEVICE_DESCRIPTION", " "}, {"SAPR3-DEVICE_TYPE", "POST2"},
       {"SAPR3-DEVICE_MESSAGE", kBlanks}}}},
    {"BatchInputQueues", "GETQIDLIST", {{"SAPR3-JOBNAME", "map*"}}, "BE_ABAP_get_qid_list",
     {{{"MAPNAME", "MAP1"}, {"QID", "Q1"}}}, "BE_ABAP_get_qid_list MAP*", "SAPR3-MAP_NAME",
     {{{"SAPR3-JOBNAME", "MAP1"}, {"SAPR3-BI_QID", "Q1"}}}},
    {"InfoPackages", "GETIPLIST", {{"SAPR3-Info_Source", "Sales"}}, "ip_list_get",
     {{{"TEXT", "Load"}, {"INFOPACKAGE", "ZPAK_1"}}}, "ip_list_get *|Sales|*|*", "SAPR3-INFOPACKAGE",
     {{{"SAPR3-InfoPackage_Desc", "Load"}, {"SAPR3-InfoPackage_TechName", "ZPAK_1"}}}},
    {"ProcessChains", "GETPCLIST", {{"SAPR3-ProcessChain_ID", "Chain1"}}, "pc_list_get",
     {{{"TXTLG", "Nightly"}, {"CHAIN_ID", "CHAIN1"}}}, "pc_list_get *|Chain1", "SAPR3-PROCESSCHAIN",
     {{{"SAPR3-ProcessChain_Desc", "Nightly"}, {"SAPR3-ProcessChain_ID", "CHAIN1"}}}},
    {"ProcessChainsWithATooLongDescription", "GETPCLIST",
     {{"SAPR3-ProcessChain_ID", "C"}, {"SAPR3-ProcessChain_Desc", chars(61, 'd')}}, "pc_list_get", {},
     "pc_list_get *|C", "SAPR3-PROCESSCHAIN", {}},
    {"AllProfiles", "GETSAPPROFILESLIST",
     {{"SAPR3-ACCOUNT", "XBP30ACC"}, {"SAPR3-MANAGE_SAP_PROFILE_TYPE", "T"}, {"SAPR3-MANAGE_SAP_PROFILE_ID", "*"}},
     "BE_ABAP_get_profiles",
     {{{"ID", "  P1 \t"}, {"DESCRIPTION", " First "}, {"LASTCHUSER", "U"}, {"LASTCHTMSTMP", "2026"}},
      {{"DESCRIPTION", "no id"}},
      {{"ID", "p2"}}},
     "BE_ABAP_get_profiles T", "SAPR3-PROFILE",
     {{{"SAPR3-ID", "P1"}, {"SAPR3-DESCRIPTION", "First"}, {"SAPR3-CHANGED_BY_USER", "U"},
       {"SAPR3-LAST_UPDATE", "2026"}},
      {{"SAPR3-ID", "p2"}, {"SAPR3-DESCRIPTION", ""}, {"SAPR3-CHANGED_BY_USER", ""}, {"SAPR3-LAST_UPDATE", ""}}}},
    {"OneProfile", "GETSAPPROFILESLIST",
     {{"SAPR3-ACCOUNT", "XBP30ACC"}, {"SAPR3-MANAGE_SAP_PROFILE_TYPE", "T"}, {"SAPR3-MANAGE_SAP_PROFILE_ID", "p2"}},
     "BE_ABAP_get_profiles", {{{"ID", "P2"}}, {{"ID", " p2 "}, {"DESCRIPTION", "x"}}, {{"ID", "p22"}}},
     "BE_ABAP_get_profiles T", "SAPR3-PROFILE",
     {{{"SAPR3-ID", "p2"}, {"SAPR3-DESCRIPTION", "x"}, {"SAPR3-CHANGED_BY_USER", ""}, {"SAPR3-LAST_UPDATE", ""}}}},
    {"InterceptedJobs", "ICPT_JOB_MON", {{"SAPR3-OWNER", "me"}}, "BE_get_intercepted_jobs",
     {{{"JOBNAME", "J1"}, {"JOBCOUNT", "12345678"}, {"SDLUNAME", "U"}, {"ICPDATE", "20260101"}, {"ICPTIME", "101500"}}},
     "BE_get_intercepted_jobs NC| ", "SAPR3-CCMSJOB",
     {{{"SAPR3-JOBNAME", "J1"}, {"SAPR3-JOBCOUNT", "12345678"}, {"SAPR3-DATE", "20260101"}, {"SAPR3-TIME", "101500"}}},
     nullptr, BE_LIST_get_intercepted_jobs},
    {"CcmsJobsOfTheConnectionsClient", "GETCCMSJOBSLIST",
     {{"SAPR3-SCHEDULED", "x"}, {"SAPR3-RELEASED", "N"}, {"SAPR3-READY", "N"}, {"SAPR3-ACTIVE", "X"},
      {"SAPR3-FINISHED", "n"}, {"SAPR3-CANCELED", "N"}, {"SAPR3-JOBNAME", "Job*"}},
     "BE_ABAP_job_select",
     {{{"AUTHCKMAN", "200"}, {"JOBNAME", "JobA"}, {"JOBCOUNT", "11111111"}, {"STATUS", "P"}, {"LASTCHNAME", "ME"}},
      {{"AUTHCKMAN", "100"}, {"JOBNAME", "JobB"}, {"JOBCOUNT", "22222222"}, {"STATUS", "R"}},
      {{"JOBNAME", "JobC"}, {"JOBCOUNT", "33333333"}, {"STATUS", "Q"}, {"LASTCHNAME", "YOU"}}},
     "BE_ABAP_job_select AL|Job*|*|||||||X||||XNNXNN", "SAPR3-CCMSJOB",
     {{{"SAPR3-JOBNAME", "JobA"}, {"SAPR3-JOBCOUNT", "11111111"}, {"SAPR3-STATUS", "SCHEDULED"},
       {"SAPR3-LAST_CHANGED_BY", "ME"}},
      {{"SAPR3-JOBNAME", "JobC"}, {"SAPR3-JOBCOUNT", "33333333"}, {"SAPR3-STATUS", "DISAPPEARED"},
       {"SAPR3-LAST_CHANGED_BY", "YOU"}}}},
    {"CcmsJobsOnA45BPartner", "GETCCMSJOBSLIST",
     {{"SAPR3-SCHEDULED", "N"}, {"SAPR3-RELEASED", "X"}, {"SAPR3-READY", "N"}, {"SAPR3-ACTIVE", "N"},
      {"SAPR3-FINISHED", "N"}, {"SAPR3-CANCELED", "X"}, {"SAPR3-JOBNAME", "J"}, {"SAPR3-SELECTION", "ab"},
      {"SAPR3-OWNER", "someone"}},
     "BE_ABAP_job_select", {{{"JOBNAME", "J"}, {"JOBCOUNT", "123456789"}, {"STATUS", "F"}}},
     "BE_ABAP_job_select AB|J|SOMEONE|||||||||||NXNNNX", "SAPR3-CCMSJOB",
     {{{"SAPR3-JOBNAME", "J"}, {"SAPR3-JOBCOUNT", "12345678"}}},
     [](ListFake& f, testsupport::SapAgentDir&) { f.set_partner_release("45B"); }},
    {"JobStepsOfASpecificJob", "GETJOBSTEPS",
     {{"SAPR3-ACCOUNT", "XBP20ACC"}, {"SAPR3-JOBNAME", "Job1"}, {"SAPR3-JOB_COUNT_MODE", "specific_job"},
      {"SAPR3-JOB_COUNT", "12345678"}},
     "BE_ABAP_job_steps_get",
     {{{"PROGRAM", "RSPARAM"}, {"TYP", "A"}, {"AUTHCKNAM", "U1"}, {"PARAMETER", "V1"}},
      {{"PROGRAM", "cmd"}, {"TYP", "C"}},
      {{"PROGRAM", "prog"}, {"TYP", "X"}, {"PARAMETER", chars(300, 'p')}},
      {{"PROGRAM", "odd"}, {"TYP", "Q"}}},
     "BE_ABAP_job_steps_get Job1|12345678|XBP20USER", "SAPR3-JOBSTEPS",
     {{{"SAPR3-STEP", "1"}, {"SAPR3-PROGRAM", "RSPARAM"}, {"SAPR3-TYPE", "ABAP"}, {"SAPR3-USER", "U1"},
       {"SAPR3-PARAMETER", "V1"}},
      {{"SAPR3-STEP", "2"}, {"SAPR3-PROGRAM", "cmd"}, {"SAPR3-TYPE", "Ext. Command"}, {"SAPR3-USER", kBlanks},
       {"SAPR3-PARAMETER", kBlanks}},
      {{"SAPR3-STEP", "3"}, {"SAPR3-PROGRAM", "prog"}, {"SAPR3-TYPE", "Ext. Program"}, {"SAPR3-USER", kBlanks},
       {"SAPR3-PARAMETER", chars(255, 'p')}},
      {{"SAPR3-STEP", "4"}, {"SAPR3-PROGRAM", "odd"}, {"SAPR3-TYPE", "Q"}, {"SAPR3-USER", kBlanks},
       {"SAPR3-PARAMETER", kBlanks}}}},
    {"JobDocumentation", "GETSAPJOBDOCUMENTATION", {{"SAPR3-JOBNAME", "Job1"}, {"SAPR3-ACCOUNT", "XBP20ACC"}},
     "BE_ABAP_get_job_doc_url", {}, "BE_ABAP_get_job_doc_url 2048|Job1|XBP20ACC|SOLMAN", "",
     {{{"SAPR3-JOB_DOC_URL", "http://" + chars(248, 'u')}}},
     [](ListFake& f, testsupport::SapAgentDir& a) {
         // The builder takes the second account from the first one's SOLUTION_MANAGER_ACCOUNT, so
         // SOLMAN appears at the end of the recorded call.
         a.account("XBP20ACC", "SOLUTION_MANAGER_ACCOUNT", "SOLMAN");
         // Seven characters of prefix and 293 more make 300; the delivered cell keeps 255, which
         // is the prefix and 248.
         f.doc_url = "http://" + chars(293, 'u');
     }},
};

// Step types with a known letter are spelled out, A as ABAP, C as Ext. Command and X as Ext.
// Program; an unknown Q is delivered as it is. On a 45B partner the job entries have no status and
// no last changer, and the job count 123456789 is cut to eight digits.
INSTANTIATE_TEST_SUITE_P(AllBuilders, ListBuilders, ::testing::ValuesIn(kBuilderCases),
                         [](const auto& info) { return std::string(info.param.name); });

// ---- Job count modes

struct CountCase {
    const char* mode;
    const char* jobcount;   // passed to the step read
};

class ListJobCountModes : public ListTest, public ::testing::WithParamInterface<CountCase> {};

TEST_P(ListJobCountModes, PickTheJobCount) {
    // Two rows are there to be passed over. 44444444 belongs to client 999 and would otherwise be
    // the first of all at 09:00; 55555555 has no SDLTIME and would otherwise be the last with its
    // date in 2027. A row without AUTHCKMAN is accepted like one of client 200.
    fake.list_rows["BE_ABAP_job_count"] = {
        {{"JOBCOUNT", "11111111"}, {"SDLDATE", "20260101"}, {"SDLTIME", "100000"}, {"STATUS", "S"}},
        {{"JOBCOUNT", "22222222"}, {"SDLDATE", "20260101"}, {"SDLTIME", "120000"}, {"STATUS", "S"}},
        {{"JOBCOUNT", "33333333"}, {"SDLDATE", "20260101"}, {"SDLTIME", "120000"}, {"STATUS", "P"}},
        {{"JOBCOUNT", "44444444"}, {"SDLDATE", "20260101"}, {"SDLTIME", "090000"}, {"STATUS", "P"},
         {"AUTHCKMAN", "999"}},
        {{"JOBCOUNT", "55555555"}, {"SDLDATE", "20270101"}, {"STATUS", "P"}},
        {{"JOBCOUNT", "66666666"}, {"SDLDATE", "20260101"}, {"SDLTIME", "110000"}, {"STATUS", "P"},
         {"AUTHCKMAN", "200"}},
    };
    ASSERT_EQ(open(list_request("GETJOBSTEPS", {{"SAPR3-ACCOUNT", "XBP20ACC"},
                                                {"SAPR3-JOBNAME", "Job1"},
                                                {"SAPR3-JOB_COUNT_MODE", GetParam().mode}})),
              0)
        << err.text;
    // The count found in the first call is what the second must carry, together with the user of
    // the account.
    ASSERT_EQ(fake.list_calls.size(), 2u);
    EXPECT_EQ(fake.list_calls[0], "BE_ABAP_job_count Job1");
    EXPECT_EQ(fake.list_calls[1], std::string("BE_ABAP_job_steps_get Job1|") + GetParam().jobcount + "|XBP20USER");
}

// Of the rows that count, LAST has a tie at 12:00 between 22222222 and 33333333 and keeps the
// earlier row. The scheduled modes look at status P alone: 33333333 at 12:00 is the last and
// 66666666 at 11:00 the first. FIRST takes 11111111 at 10:00.
INSTANTIATE_TEST_SUITE_P(Modes, ListJobCountModes,
                         ::testing::Values(CountCase{"LAST", "22222222"}, CountCase{"FIRST", "11111111"},
                                           CountCase{"LAST_SCHEDULED", "33333333"},
                                           CountCase{"FIRST_SCHEDULED", "66666666"}),
                         [](const auto& info) { return std::string(info.param.mode); });

// ---- Limits, cuts and escaping

struct LimitCase {
    const char* name;
    const char* max_entries;
    int rows;
    // One code for each read; the final 2 comes with the end piece and not with an entry.
    std::vector<int> codes;
};

class ListLimits : public ListTest, public ::testing::WithParamInterface<LimitCase> {};

TEST_P(ListLimits, MaxListEntriesEndsTheReads) {
    agent.sap("MAX_LIST_ENTRIES", GetParam().max_entries);
    for (int i = 0; i < GetParam().rows; ++i)
        fake.list_rows["BE_get_user_list"].push_back({{"USERNAME", "U" + std::to_string(i)}});
    ASSERT_EQ(open(list_request("GETOWNERSLIST", {{"SAPR3-OWNER", "U*"}})), 0) << err.text;
    // The limit goes to the operation as well, but the fake may still hand over more rows, five in
    // the first case, so the list has to cut them itself.
    EXPECT_EQ(fake.list_calls[0], std::string("BE_get_user_list U*|") + GetParam().max_entries);
    Reads r = read_all(handle);
    EXPECT_EQ(r.codes, GetParam().codes);
    EXPECT_EQ(r.pieces.back(), kEnd);
}

// A limit of three gives three entries and then the end whether there are three rows or five;
// nothing in the codes tells the reader that rows were left out.
INSTANTIATE_TEST_SUITE_P(Cases, ListLimits,
                         ::testing::Values(LimitCase{"FiveOverThree", "3", 5, {0, 0, 0, 2}},
                                           LimitCase{"ThreeOfThree", "3", 3, {0, 0, 0, 2}},
                                           LimitCase{"TwoUnderThree", "3", 2, {0, 0, 2}}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(ListTest, TheProgramListLetsTheAdditionalResultsEntryThrough) {
    agent.sap("MAX_LIST_ENTRIES", "10");
    for (int i = 0; i < 10; ++i) fake.list_rows["BE_get_program_list"].push_back({{"NAME", "Z" + std::to_string(i)}});
    // An eleventh row beyond the limit of ten. This list lets it pass, so the reader learns that
    // there is more: eleven entries and the end piece make twelve reads.
    fake.list_rows["BE_get_program_list"].push_back({{"NAME", "Additional results..."}});
    ASSERT_EQ(open(list_request("GETABAPPROGRAMSLIST", {{"SAPR3-PROGRAM", "Z*"}, {"SAPR3-READ_NEXT", "N"}})), 0)
        << err.text;
    EXPECT_EQ(fake.list_calls[0], "BE_get_program_list Z*|10|X");
    Reads r = read_all(handle);
    ASSERT_EQ(r.codes.size(), 12u);
    EXPECT_EQ(r.pieces[10], piece("SAPR3-ABAPPROGRAM", {{"SAPR3-PROGRAM", "Additional results..."},
                                                        {"SAPR3-DESCRIPTION", kBlanks},
                                                        {"SAPR3-LANGUAGE", kBlanks}}));
}

TEST_F(ListTest, ValuesAreCutTo255AndEscaped) {
    // A raw carriage return in element text would reach the reader as a line feed, since XML
    // parsers normalize line ends; the numeric reference expected below keeps it.
    fake.list_rows["BE_get_external_cmd_list"] = {
        {{"NAME", "C"}, {"OPCOMMAND", "a&b<c>d\"e\tf\ng\rh"}, {"PARAMETERS", std::string(300, 'x')}}};
    ASSERT_EQ(open(list_request("GETEXTERNALCOMMANDSLIST", {{"SAPR3-PROGRAM", "C"}})), 0) << err.text;
    Reads r = read_all(handle);
    ASSERT_EQ(r.codes, (std::vector<int>{0, 2}));
    EXPECT_NE(r.pieces[0].find("<SAPR3-OS_Command>a&amp;b&lt;c&gt;d&quot;e&#9;f&#10;g&#13;h</SAPR3-OS_Command>"),
              std::string::npos)
        << r.pieces[0];
    EXPECT_NE(r.pieces[0].find("<SAPR3-OS_Parameters>" + std::string(255, 'x') + "</SAPR3-OS_Parameters>"),
              std::string::npos);
    // The row gives no OPSYSTEM, so its cell stays blank at full width.
    EXPECT_NE(r.pieces[0].find("<SAPR3-Operating_System>" + kBlanks + "</SAPR3-Operating_System>"), std::string::npos);
}

// ---- Failures of DATA_OPEN

struct OpenFailure {
    const char* name;
    std::function<std::string()> xml;   // the TEXT; empty: none
    int code;
    std::string text;
    // Called from the table outside the fixture class, so agent and fake must remain public
    // members of the fixture.
    std::function<void(ListTest&)> setup = nullptr;
    bool no_object = false;
    // The two can differ: a missing mandatory attribute returns 1 from the open while the record
    // keeps 3. The default of -1 stands for no difference.
    int err_code = -1;   // the code of the error record when it differs from the result
};

class ListOpenFails : public ListTest, public ::testing::WithParamInterface<OpenFailure> {};

// A request that would open; the cases built on it fail for what their setup or the missing object
// changes.
std::string owners() { return list_request("GETOWNERSLIST", {{"SAPR3-OWNER", "A"}}); }

TEST_P(ListOpenFails, WithCodeAndText) {
    const OpenFailure& c = GetParam();
    if (c.setup) c.setup(*this);
    if (c.no_object) conn.UserData = nullptr;
    Attrs in;
    const std::string xml = c.xml();
    // No TEXT attribute at all, and not an empty one, is what the NoText case needs.
    if (!xml.empty()) in.add("TEXT", xml);
    // Starts from null so that the last check shows that a failed open hands out no handle.
    handle = nullptr;
    EXPECT_EQ(ULVAPI_LIST_DATA_OPEN(&conn, &handle, in.get(), &err), c.code);
    EXPECT_EQ(err.text, c.text);
    EXPECT_EQ(err.code, c.err_code >= 0 ? c.err_code : c.code);
    EXPECT_EQ(handle, nullptr);
}

// Two of the cases probe the limits of the XML reader: an element name of 64 characters and a
// value of 2048 are already too long. Unknown actions and job count modes are quoted in upper
// case, whatever the request had, as newest gives 'NEWEST'. GETACCOUNTSLIST and the qrncm_ action
// get past the missing object and fail later, for a reason of their own.
const OpenFailure kOpenFailures[] = {
    {"NoAction", [] { return std::string("<VEXACM><HEADER><X>1</X></HEADER><BODY></BODY></VEXACM>"); }, 1,
     ">>>ERROR: The keyword 'ACTION' was not found."},
    {"NoText", [] { return std::string(); }, 1, ">>>ERROR: The keyword 'ACTION' was not found."},
    {"NoObject", owners, 1, "UserData pointer is NULL", nullptr, true},
    {"NoObjectNeededForAccounts", [] { return list_request("GETACCOUNTSLIST", {}); }, 1,
     "The keyword 'SAPR3-ACCOUNT' is mandatory.", nullptr, true, 3},
    // Handed over without an object, and refused there for the blank in its name.
    {"NoObjectNeededForConfigurationManager", [] { return list_request("qrncm_get profiles", {}); }, 1,
     "Value 'QRNCM_GET PROFILES' is not valid for key 'ACTION'.", nullptr, true},
    {"UnparsableXml",
     [] { return std::string("<VEXACM><HEADER><ACTION>GETOWNERSLIST</ACTION></HEADER><BODY><A>x</B></BODY></VEXACM>"); },
     1, "Function ULVAPI_UTILS_xmlBuff2attr failed"},
    {"ElementNameOf64", [] { return list_request("GETOWNERSLIST", {{std::string(64, 'N'), "x"}}); }, 1,
     "Function ULVAPI_UTILS_xmlBuff2attr failed"},
    {"ValueOf2048", [] { return list_request("GETOWNERSLIST", {{"SAPR3-OWNER", std::string(2048, 'v')}}); }, 1,
     "Function ULVAPI_UTILS_xmlBuff2attr failed"},
    {"NoHeader",
     [] { return std::string("<VEXACM><ACTION>GETOWNERSLIST</ACTION><BODY><SAPR3-OWNER>A</SAPR3-OWNER></BODY></VEXACM>"); },
     1, "Failed to duplicate header."},
    {"HeaderOver4095",
     [] {
         std::string pad;
         // Each element has 1400 characters of text and 9 of tags, so three give 4227 and take the
         // header over 4095. The text is split because a single value of that length would already
         // fail on the limit of 2048.
         for (int i = 0; i < 3; ++i) pad += "<P" + std::to_string(i) + ">" + std::string(1400, 'h') + "</P" +
                                            std::to_string(i) + ">";
         return "<VEXACM><HEADER><ACTION>GETOWNERSLIST</ACTION>" + pad +
                "</HEADER><BODY><SAPR3-OWNER>A</SAPR3-OWNER></BODY></VEXACM>";
     },
     1, "Failed to duplicate header."},
    {"UnknownAction", [] { return list_request("GETNOTHING", {}); }, 1,
     "Value 'GETNOTHING' is not valid for key 'ACTION'."},
    {"MaxListEntriesMissing", owners, 3, "The keyword 'MAX_LIST_ENTRIES' was not found in 'DATA\\SAP.dat'.",
     [](ListTest& t) { t.agent.sap_erase("MAX_LIST_ENTRIES"); }},
    {"MaxListEntriesZero", owners, 1, "Value '0' is not valid for key 'MAX_LIST_ENTRIES'.",
     [](ListTest& t) { t.agent.sap("MAX_LIST_ENTRIES", "0"); }},
    {"MandatoryAttributeMissing", [] { return list_request("GETARCHSESSIONSLIST", {}); }, 1,
     "The keyword 'SAPR3-DA_ARC_OBJ' is mandatory.", nullptr, false, 3},
    {"AttributeTooLong", [] { return list_request("GETOWNERSLIST", {{"SAPR3-OWNER", std::string(13, 'o')}}); }, 1,
     "Value 'ooooooooooooo' is too long for key 'SAPR3-OWNER'."},
    {"ProgramsWithoutReadNext", [] { return list_request("GETABAPPROGRAMSLIST", {{"SAPR3-PROGRAM", "Z"}}); }, 3,
     "The keyword 'SAPR3-READ_NEXT' is mandatory."},
    {"EventsWithoutAccount", [] { return list_request("GETEVENTSLIST", {{"SAPR3-EVENT_ID", "E"}}); }, 1,
     "'SAPR3-ACCOUNT' key is missing from request attributes"},
    {"TargetServerTypeOther", [] { return list_request("GETTARGETSERVERSLIST", {{"SAPR3-SERVER_OR_GROUP_TYPE", "Q"}}); },
     1, "Value 'Q' is not valid for key 'SAPR3-SERVER_OR_GROUP_TYPE'."},
    {"ProfilesOnXbp20",
     [] {
         return list_request("GETSAPPROFILESLIST",
                             {{"SAPR3-ACCOUNT", "XBP20ACC"}, {"SAPR3-MANAGE_SAP_PROFILE_TYPE", "T"}});
     },
     1, "command requires connection profile to be set to XBP 3.0"},
    {"StatusFlagOtherThanXOrN",
     [] {
         return list_request("GETCCMSJOBSLIST", {{"SAPR3-SCHEDULED", "X"}, {"SAPR3-RELEASED", "Y"}});
     },
     1, "Value 'Y' is not valid for key 'SAPR3-RELEASED'."},
    {"UnknownJobCountMode",
     [] {
         return list_request("GETJOBSTEPS", {{"SAPR3-ACCOUNT", "XBP20ACC"},
                                             {"SAPR3-JOBNAME", "J"},
                                             {"SAPR3-JOB_COUNT_MODE", "newest"}});
     },
     1, "Value 'NEWEST' is not valid for key 'SAPR3-JOB_COUNT_MODE'."},
    {"NoSolutionManagerAccount",
     [] { return list_request("GETSAPJOBDOCUMENTATION", {{"SAPR3-JOBNAME", "J"}, {"SAPR3-ACCOUNT", "XBP20ACC"}}); },
     1, "Solution Manager Account not defined in account XBP20ACC"},
    {"OperationFails", owners, 7, "BE_get_user_list failed",
     [](ListTest& t) { t.fake.list_rc["BE_get_user_list"] = 7; }},
};

INSTANTIATE_TEST_SUITE_P(Cases, ListOpenFails, ::testing::ValuesIn(kOpenFailures),
                         [](const auto& info) { return std::string(info.param.name); });

// ---- Failures of DATA_READ

TEST_F(ListTest, ReadFailuresChangeNothing) {
    fake.list_rows["BE_get_user_list"] = {{{"USERNAME", "A"}}};
    ASSERT_EQ(open(owners()), 0) << err.text;
    TextOut out;
    {
        Attrs none;
        EXPECT_EQ(ULVAPI_LIST_DATA_READ(&conn, handle, none.get(), out.get(), &err), 2);
        EXPECT_STREQ(err.text, ">>>ERROR: The keyword 'NAVIGATE' was not found.");
    }
    // A wrong NAVIGATE returns 1, but a missing one returns 2, and so does a missing TEXT.
    Attrs prev{{"NAVIGATE", "PREV"}};
    EXPECT_EQ(ULVAPI_LIST_DATA_READ(&conn, handle, prev.get(), out.get(), &err), 1);
    EXPECT_STREQ(err.text, "Value 'PREV' is not valid for key 'NAVIGATE'.");
    Attrs next{{"NAVIGATE", "NEXT"}};
    {
        Attrs no_text;
        EXPECT_EQ(ULVAPI_LIST_DATA_READ(&conn, handle, next.get(), no_text.get(), &err), 2);
        EXPECT_STREQ(err.text, ">>>ERROR: The keyword 'TEXT' was not found.");
    }
    // The error text counts characters without the closing NUL: of 100 bytes 99 are available.
    // None of the piece is written, so the caller can ask again with more room.
    TextOut small(100);
    EXPECT_EQ(ULVAPI_LIST_DATA_READ(&conn, handle, next.get(), small.get(), &err), 1);
    EXPECT_NE(std::string(err.text).find(">>>ERROR: The value of 'TEXT' is too small: "), std::string::npos);
    EXPECT_NE(std::string(err.text).find(" characters needed, 99 available."), std::string::npos) << err.text;
    EXPECT_EQ(small.text(), std::string(99, '#'));
    // A read with room gets the first piece all the same.
    Reads r = read_all(handle);
    ASSERT_EQ(r.codes, (std::vector<int>{0, 2}));
    EXPECT_EQ(r.pieces[0].rfind("<?xml", 0), 0u);
    EXPECT_EQ(ULVAPI_LIST_DATA_READ(&conn, nullptr, next.get(), out.get(), &err), 1);
    EXPECT_STREQ(err.text, "Handle is NULL.");
}

TEST_F(ListTest, NineValuesAreReadOnlyFromTheUsageLists) {
    // Both handles are the same apart from the action in the header, so it is the action that
    // decides whether nine values may be read.
    for (const char* header : {"<HEADER><ACTION>GETOWNERSLIST</ACTION></HEADER>",
                               "<HEADER><ACTION>QRNAG_GET_APP_SERVER_CPU_SPECS</ACTION></HEADER>"}) {
        list_handle built;
        BE_LIST_handle_init(&built);
        std::strcpy(built.xml_header, header);
        built.list_data.max_entries = 10;
        built.list_data.num_of_values = 9;
        // The tags V0 to V8 make the last cell, index 8, recognizable in the piece.
        for (int i = 0; i < 9; ++i) std::snprintf(built.list_data.value_tags[i], BE_LIST_TAG_SIZE, "V%d", i);
        std::vector<char> entry(BE_LIST_ENTRY_SIZE);
        BE_LIST_entry_blank(entry.data());
        BE_LIST_set_cell(entry.data(), 8, 255, "ninth");
        ASSERT_EQ(BE_LIST_append_entry(&built, entry.data(), BE_LIST_ENTRY_SIZE, &err), 0);
        handle = BE_LIST_handle_new(&built);
        opened.push_back(handle);
        Reads r = read_all(handle);
        if (std::strstr(header, "QRNAG") == nullptr) {
            // The refusal comes from the read, as the append just before accepted nine values.
            EXPECT_EQ(r.codes, std::vector<int>{1});
            EXPECT_STREQ(err.text, "num_of_values exceeds '7'");
        } else {
            EXPECT_EQ(r.codes, (std::vector<int>{0, 2}));
            EXPECT_NE(r.pieces[0].find("<V8>ninth</V8>"), std::string::npos);
        }
    }
}

TEST_F(ListTest, TheTrailerFollowsTheLastEntry) {
    list_handle built;
    BE_LIST_handle_init(&built);
    std::strcpy(built.xml_header, "<HEADER><ACTION>GETVARIANTSLIST</ACTION></HEADER>");
    built.list_data.max_entries = 10;
    built.list_data.num_of_values = 1;
    std::strcpy(built.list_data.value_tags[0], "V");
    // The trailer's text is taken from the cell behind the values, here index 1, since
    // num_of_values is 1.
    std::strcpy(built.list_data.trailer_tag, "T");
    std::vector<char> entry(BE_LIST_ENTRY_SIZE);
    for (const char* value : {"first", "last"}) {
        BE_LIST_entry_empty(entry.data());
        BE_LIST_set_cell(entry.data(), 0, 255, value);
        // Each entry brings its own trailer text; the end piece takes that of the last, so it
        // shows "after last" and not "after first".
        BE_LIST_set_cell(entry.data(), 1, 255, (std::string("after ") + value).c_str());
        ASSERT_EQ(BE_LIST_append_entry(&built, entry.data(), BE_LIST_ENTRY_SIZE, &err), 0);
    }
    handle = BE_LIST_handle_new(&built);
    opened.push_back(handle);
    Reads r = read_all(handle);
    ASSERT_EQ(r.codes, (std::vector<int>{0, 0, 2}));
    EXPECT_EQ(r.pieces[1], "<V>last</V>");
    EXPECT_EQ(r.pieces[2], std::string("<T>after last</T>") + kEnd);
}

// ---- Configuration-manager handles: 1,000-character chunks

struct ChunkCase {
    const char* name;
    int length;
    // Size of the buffer with its NUL: 1001 is the smallest that holds a full chunk.
    int text_size;
    // Also sets the number of reads, since the loop makes one for each code; some cases go on past
    // the end in this way.
    std::vector<int> codes;
    // Failed reads are left out, so this can be shorter than codes.
    std::vector<int> lengths;
};

class ListChunks : public ListTest, public ::testing::WithParamInterface<ChunkCase> {};

TEST_P(ListChunks, AreReadInTurn) {
    const ChunkCase& c = GetParam();
    list_handle built;
    BE_LIST_handle_init(&built);
    // Marks a handle whose xmlResponse is delivered in chunks instead of entries; it is given
    // neither entries nor a header here.
    built.zelcon_flag = 1;
    std::string response;
    // Letters in a cycle of 26 make a misplaced chunk visible: 1000 is 38 times 26 and 12 over, so
    // the second chunk starts with m and not with a.
    for (int i = 0; i < c.length; ++i) response += static_cast<char>('a' + i % 26);
    // A copy of its own, because the handle stays in opened after this function and its response
    // string are gone.
    built.xmlResponse = strdup(response.c_str());
    handle = BE_LIST_handle_new(&built);
    opened.push_back(handle);
    std::vector<int> codes;
    std::vector<int> lengths;
    std::string joined;
    bool done = false;
    Attrs in;   // NAVIGATE is not read
    for (std::size_t i = 0; i < c.codes.size(); ++i) {
        TextOut out(c.text_size);
        codes.push_back(ULVAPI_LIST_DATA_READ(&conn, handle, in.get(), out.get(), &err));
        if (codes.back() == 1) continue;
        lengths.push_back(static_cast<int>(out.text().size()));
        // A read after the end repeats the last chunk, so joining stops with the first 2;
        // otherwise Exactly2000 would come out with 3000 characters.
        if (!done) joined += out.text();
        done = done || codes.back() == 2;
    }
    EXPECT_EQ(codes, c.codes);
    EXPECT_EQ(lengths, c.lengths);
    // With a smaller buffer a case may get no text at all, as TextUnder1000 does, so the joined
    // text is compared for the full-sized ones.
    if (c.text_size > 1000) {
        EXPECT_EQ(joined, response);
    }
}

// The end comes together with the last chunk, not in a read of its own: 2000 characters take two
// reads, 2001 take three, the last with one character, and an empty answer takes one. What must
// fit is the piece and not a whole chunk: 500 characters pass in a buffer of 999, while the first
// 1000 of 1500 do not.
INSTANTIATE_TEST_SUITE_P(Cases, ListChunks,
                         ::testing::Values(ChunkCase{"Exactly2000", 2000, 1001, {0, 2, 2}, {1000, 1000, 1000}},
                                           ChunkCase{"Of2001", 2001, 1001, {0, 0, 2}, {1000, 1000, 1}},
                                           ChunkCase{"Empty", 0, 1001, {2}, {0}},
                                           ChunkCase{"TextUnder1000", 1500, 999, {1, 1}, {}},
                                           ChunkCase{"ShortAnswerInASmallText", 500, 999, {2}, {500}}),
                         [](const auto& info) { return std::string(info.param.name); });

// ---- Pauses and threads

TEST_F(ListTest, UsageListsPauseOnTheRuntimeClock) {
    conn.UserData = nullptr;
    // Without an accounts file both fail at once, after their pause.
    ASSERT_EQ(std::remove((agent.path() + "/DATA/sapacc.dat").c_str()), 0);
    for (const auto& [action, pause] : {std::pair<const char*, std::int64_t>{"QRNAG_GET_APP_SERVER_CPU_SPECS", 8000},
                                        std::pair<const char*, std::int64_t>{"QRNAG_GET_CM_ACC_AVAILABILITY", 5000}}) {
        // A new clock in each round starts from zero, so the sum belongs to this action alone.
        testsupport::ScopedFakeClock clock;
        EXPECT_EQ(open(list_request(action, {{"Accounts", "<Account>*</Account>"}})), 1);
        EXPECT_EQ(clock->slept_ms(), pause) << action;
    }
}

TEST_F(ListTest, ListsOpenedOnTwoConnectionsKeepTheirOwnHeader) {
    // Each connection has its own object, so a row in the wrong list would show that the two opens
    // had mixed their state.
    ListFake other;
    BeConnection conn2{};
    conn2.UserData = &other;
    fake.list_rows["BE_get_user_list"] = {{{"USERNAME", "ONE"}}};
    other.list_rows["BE_get_user_list"] = {{{"USERNAME", "TWO"}}};
    list_handle* h1 = nullptr;
    list_handle* h2 = nullptr;
    auto opener = [](BeConnection* c, list_handle** h, const std::string& id) {
        Attrs in{{"TEXT", list_request("GETOWNERSLIST", {{"SAPR3-OWNER", "*"}}, id)}};
        // A record of its own for each thread; the fixture's err would be written by both at once.
        ULVError e{};
        EXPECT_EQ(ULVAPI_LIST_DATA_OPEN(c, h, in.get(), &e), 0) << e.text;
    };
    std::thread t1(opener, &conn, &h1, "first");
    std::thread t2(opener, &conn2, &h2, "second");
    // Both threads are joined before their handles are looked at, because h1 and h2 are written by
    // the threads without a lock.
    t1.join();
    t2.join();
    ASSERT_NE(h1, nullptr);
    ASSERT_NE(h2, nullptr);
    // The threads do not touch opened themselves; it is filled here, after both have ended.
    opened = {h1, h2};
    const std::string one = read_all(h1).joined();
    const std::string two = read_all(h2).joined();
    EXPECT_NE(one.find("<REQUEST_ID>first</REQUEST_ID>"), std::string::npos) << one;
    EXPECT_NE(one.find(">ONE<"), std::string::npos);
    EXPECT_NE(two.find("<REQUEST_ID>second</REQUEST_ID>"), std::string::npos) << two;
    EXPECT_NE(two.find(">TWO<"), std::string::npos);
}

// ---- The entry store

TEST(ListEntries, KeepWhatAReadShows) {
    list_handle h;
    BE_LIST_handle_init(&h);
    // Two values and one trailer cell are kept from an entry; the fourth cell, "beyond", must be
    // dropped.
    h.list_data.num_of_values = 2;
    std::strcpy(h.list_data.trailer_tag, "TOTAL");
    ULVError err{};
    std::vector<char> entry(BE_LIST_ENTRY_SIZE);
    BE_LIST_entry_blank(entry.data());
    BE_LIST_set_cell(entry.data(), 0, 3, "abcdef");
    std::memset(entry.data() + BE_LIST_CELL_SIZE, 'z', BE_LIST_CELL_SIZE);   // a full cell without NUL
    BE_LIST_set_cell(entry.data(), 2, 255, "trailer");
    BE_LIST_set_cell(entry.data(), 3, 255, "beyond");
    ASSERT_EQ(BE_LIST_append_entry(&h, entry.data(), BE_LIST_ENTRY_SIZE, &err), 0);
    // This entry has a size of its own and holds one text; the store takes both sizes in the same
    // handle.
    std::vector<char> doc(BE_LIST_DOC_ENTRY_SIZE, '\0');
    std::strcpy(doc.data(), "url");
    ASSERT_EQ(BE_LIST_append_entry(&h, doc.data(), BE_LIST_DOC_ENTRY_SIZE, &err), 0);
    // The tag is looked at when an entry is appended: clearing it now affects the third entry but
    // not the trailer cell already kept for the first.
    h.list_data.trailer_tag[0] = '\0';   // without a trailer its cell is not kept
    ASSERT_EQ(BE_LIST_append_entry(&h, entry.data(), BE_LIST_ENTRY_SIZE, &err), 0);
    ASSERT_EQ(BE_LIST_entry_count(&h), 3u);
    // Builds the string from the pointer and the length, and so does not rely on a closing NUL.
    auto cell = [&](std::size_t i, int c) {
        BE_LIST_cell v = BE_LIST_entry_cell(&h, i, c);
        return std::string(v.text, static_cast<std::size_t>(v.length));
    };
    EXPECT_EQ(cell(0, 0), "abc");
    EXPECT_EQ(cell(0, 1), std::string(255, 'z'));
    EXPECT_EQ(cell(0, 2), "trailer");
    EXPECT_EQ(cell(0, 3), "");   // behind the trailer cell: not kept
    EXPECT_EQ(cell(1, 0), "url");
    EXPECT_EQ(cell(2, 0), "abc");
    EXPECT_EQ(cell(2, 2), "");
    // There are three entries, 0 to 2; asking for a fourth gives an empty cell and not an error.
    EXPECT_EQ(cell(3, 0), "");
    BE_LIST_release_contents(&h);
    EXPECT_EQ(BE_LIST_entry_count(&h), 0u);
}

TEST(ListEntries, EntriesOfEverySizeKeepTheirCellsAcrossTheStore) {
    list_handle h;
    BE_LIST_handle_init(&h);
    ULVError err{};
    // One buffer is refilled for each of the entries, which works only because the append copies
    // the cells into the store.
    std::vector<char> entry(BE_LIST_ENTRY_SIZE);
    // Entry i: a hundred full cells every 97th entry (the largest an entry can be), else a few
    // short ones; cell c of entry i holds a text of its own.
    auto text = [](std::size_t i, int c, bool full) {
        // The text names its own place, so a cell read from the wrong entry cannot pass. Entry 1,
        // cell 2 gives "1.2:" and one letter, d, since 1 % 7 is 1 and (1 + 2) % 26 is 3.
        std::string t = std::to_string(i) + "." + std::to_string(c) + ":";
        t.resize(full ? BE_LIST_CELL_TEXT_MAX : t.size() + i % 7, static_cast<char>('a' + (i + c) % 26));
        return t;
    };
    constexpr std::size_t kEntries = 2000;
    for (std::size_t i = 0; i < kEntries; ++i) {
        const bool full = i % 97 == 0;
        // The number of values changes between appends to one handle, so the store has to remember
        // for each entry how many cells it kept.
        h.list_data.num_of_values = static_cast<std::int16_t>(full ? BE_LIST_MAX_VALUES : 3);
        BE_LIST_entry_empty(entry.data());
        for (int c = 0; c < h.list_data.num_of_values; ++c)
            BE_LIST_set_cell(entry.data(), c, BE_LIST_CELL_TEXT_MAX, text(i, c, full).c_str());
        ASSERT_EQ(BE_LIST_append_entry(&h, entry.data(), BE_LIST_ENTRY_SIZE, &err), 0);
    }
    ASSERT_EQ(BE_LIST_entry_count(&h), kEntries);
    // Read back after the last append, so that a store which moves or extends its memory while
    // growing is checked for the early entries too.
    for (std::size_t i = 0; i < kEntries; ++i) {
        const bool full = i % 97 == 0;
        for (int c = 0; c < (full ? BE_LIST_MAX_VALUES : 3); ++c) {
            BE_LIST_cell v = BE_LIST_entry_cell(&h, i, c);
            // ASSERT stops at the first wrong cell; with 2000 entries an EXPECT could flood the
            // output.
            ASSERT_EQ(std::string(v.text, static_cast<std::size_t>(v.length)), text(i, c, full)) << i << "/" << c;
        }
    }
    BE_LIST_release_contents(&h);
}

}  // namespace
