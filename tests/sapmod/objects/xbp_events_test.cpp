// Events, criteria profiles and job interception of the XBP classes against the in-process
// container: what each operation sends, what it reads back and how it fails.
#include <cstring>

#include "tests/sapmod/xbp_op_case.h"

namespace {

using namespace xbptest;

// Ending of an expected request that carries an order number and a run number. Expectations
// written without it, such as those for profiles, event definitions and the criteria table,
// describe requests that go out without the two.
constexpr const char* kRun = " o=42 r=3";

// Runs an operation that reads into a table of the test and reports its rows and name.
using TableCall = std::function<int(Kestrio&, BE_SAPR3_JCO_table*, ULVError*)>;
// Wraps a table read as an operation. The call and the given rows are captured by value because
// the operation runs after this function has returned. The rows and the name are copied into the
// outputs before the table is freed, and the result code is held back until then, so a failing
// call is cleaned up the same way.
xbptest::Op into_table(TableCall call, std::vector<Pairs> given = {}) {
    return [call, given](Kestrio& k, Outputs& out, ULVError* err) {
        BE_SAPR3_JCO_table table{};
        // Without given rows the table stays empty and unnamed. With rows it starts as "ANY", so a
        // case that expects TBCICPT_TABLE afterwards shows that the operation renamed it.
        if (!given.empty()) fill_table(table, "ANY", given);
        const int rc = call(k, &table, err);
        out["rows"] = rows_of(table);
        out["name"] = table.name;
        BE_COMMON_JCO_table_delete(&table);
        return rc;
    };
}

// Rows for the scripted replies. The string below is the same data as rows_of prints it: fields
// joined by commas in their stored order, rows by semicolons. Change both together.
const std::vector<Pairs> kEvents = {{{"EVENTGUID", "G1"}, {"EVENTID", "E1"}, {"EVENTPARM", "P1"}},
                                    {{"EVENTGUID", "G2"}, {"EVENTID", "E1"}, {"EVENTPARM", "P2"}}};
const std::string kEventRows = "{EVENTGUID=G1,EVENTID=E1,EVENTPARM=P1};{EVENTGUID=G2,EVENTID=E1,EVENTPARM=P2}";
const std::vector<Pairs> kJobs = {{{"JOBNAME", "PAY"}, {"JOBCOUNT", "11"}, {"SDLUNAME", "U1"}}};
const std::string kJobRows = "{JOBNAME=PAY,JOBCOUNT=11,SDLUNAME=U1}";
const std::vector<Pairs> kCriteria = {{{"CLIENT", "200"}, {"JOBNAME", "Z*"}, {"JOBCREATOR", "*"}},
                                      {{"CLIENT", "200"}, {"JOBNAME", "Y*"}, {"JOBCREATOR", "U1"}}};
const std::string kCriteriaRows = "{CLIENT=200,JOBNAME=Z*,JOBCREATOR=*};{CLIENT=200,JOBNAME=Y*,JOBCREATOR=U1}";

// ---------------------------------------------------------------- profiles, definitions, raising

class XbpEventOps : public xbptest::XbpOpTest {};

// The body is the same for each case, so new behaviour is covered by adding a row to the list
// below and not by adding code here.
TEST_P(XbpEventOps, SendsReadsAndFailsAsDefined) { run_case(); }

const char* kProfiles = "BAPI_CM_PROFILES_GET";
const char* kDefinitions = "BAPI_XBP_EVENT_DEFINITIONS_GET";
const char* kEventList = "/ZORQVANT/GET_EVENTS_LIST";

// The mask is kept as a pointer, so it has to outlive the operation; the callers pass string
// literals. A mask of "*" or "" is expected in the request as "%", while "Z_*" goes out unchanged.
TableCall events_definitions(const char* mask) {
    return [mask](Kestrio& k, BE_SAPR3_JCO_table* t, ULVError* e) { return k.BE_xbp3_get_event_list(mask, t, e); };
}
// The 5 is passed on each call but does not show up in the expected request, which holds
// GEN_EVENT_ID alone for both classes.
TableCall event_list(const char* pattern) {
    return [pattern](Kestrio& k, BE_SAPR3_JCO_table* t, ULVError* e) {
        return k.BE_get_event_list(pattern, 5, t, e);
    };
}
// The call goes through the base reference, so the object made by the case decides the module:
// Xbp1 sends EVENT_ID and EVENT_PARAM to /ZORQVANT/RAISE_EVENT, Xbp2 sends EVENTID and EVENTPARM
// to BAPI_XBP_EVENT_RAISE. An empty parameter is still sent, as "EVENTPARM=".
xbptest::Op raise(const char* id, const char* param) {
    return [id, param](Kestrio& k, Outputs&, ULVError* e) { return k.BE_ABAP_raise_event(id, param, e); };
}
// The result hangs on REQUEST_RESULT in the reply: "OK" gives 0, another value such as "NOT_FOUND"
// gives 1 with an empty error text, and a reply without the element counts as 0. A request that is
// not delivered gives 1 with the reason for the failure.
xbptest::Op switch_profile(const char* type, const char* action, const char* id) {
    return [type, action, id](Kestrio& k, Outputs&, ULVError* e) {
        return k.BE_COMMAND_manage_sap_profile(type, action, id, e);
    };
}

// Shared by the cases that switch JOB, ACTIVATE, 7. Xbp1 and Xbp2 are expected to send the same
// text here.
const std::string kSwitchSent = "QRNSAP_MANAGE_SAP_PROFILE(PROFILE_TYPE=JOB,PROFILE_ACTION=ACTIVATE,PROFILE_ID=7)" +
                                std::string(kRun);

// A case lists its name, the object, the operation, the replies per module, the expected requests,
// the result, the outputs and the error text; some add a further text and a number. The last
// argument of table() decides whether a read finds the table: profiles and definitions need 1, the
// event list is given 0. E_T_PROFILES scripted with 0 is therefore reported as missing. A table
// that is there but has no rows is a success, as the Z_* mask shows; a missing one is a failure.
INSTANTIATE_TEST_SUITE_P(
    Events, XbpEventOps,
    ::testing::ValuesIn(std::vector<OpCase>{
        {"ProfilesComeFromTheExportTable", make<Xbp2>(),
         into_table([](Kestrio& k, BE_SAPR3_JCO_table* t, ULVError* e) { return k.BE_ABAP_get_profiles("JOB", t, e); }),
         {{kProfiles, {ok(kProfiles).table("E_T_PROFILES", {{{"ID", "7"}, {"TYPE", "JOB"}}}, 1)}}},
         {"BAPI_CM_PROFILES_GET(I_EXTERNAL_USER_NAME=BATCH01,I_PROFILETYPE=JOB)"}, 0,
         {{"rows", "{ID=7,TYPE=JOB}"}, {"name", "E_T_PROFILES"}}, ""},
        {"ProfilesBesideTheExportAreMissing", make<Xbp1>(),
         into_table([](Kestrio& k, BE_SAPR3_JCO_table* t, ULVError* e) { return k.BE_ABAP_get_profiles("JOB", t, e); }),
         {{kProfiles, {ok(kProfiles).table("E_T_PROFILES", {{{"ID", "7"}}}, 0)}}},
         {"BAPI_CM_PROFILES_GET(I_EXTERNAL_USER_NAME=BATCH01,I_PROFILETYPE=JOB)"}, 1, {{"rows", ""}},
         "Failed to retrieve E_T_PROFILES table from response XML"},
        {"DefinitionsWithTheStarMaskAskForPercent", make<Xbp1>(), into_table(events_definitions("*")),
         {{kDefinitions, {ok(kDefinitions).table("E_T_EVENTS", {{{"EVENTID", "E1"}}}, 1)}}},
         {"BAPI_XBP_EVENT_DEFINITIONS_GET(I_EXTERNAL_USER_NAME=BATCH01,I_EVENTID_MASK=%)"}, 0,
         {{"rows", "{EVENTID=E1}"}}, ""},
        {"DefinitionsWithAnEmptyMaskAskForPercent", make<Xbp2>(), into_table(events_definitions("")),
         {{kDefinitions, {ok(kDefinitions)}}},
         {"BAPI_XBP_EVENT_DEFINITIONS_GET(I_EXTERNAL_USER_NAME=BATCH01,I_EVENTID_MASK=%)"}, 1, {{"rows", ""}},
         "Failed to retrieve E_T_EVENTS table from response XML"},
        {"DefinitionsKeepAnyOtherMask", make<Xbp2>(), into_table(events_definitions("Z_*")),
         {{kDefinitions, {ok(kDefinitions).table("E_T_EVENTS", {}, 1)}}},
         {"BAPI_XBP_EVENT_DEFINITIONS_GET(I_EXTERNAL_USER_NAME=BATCH01,I_EVENTID_MASK=Z_*)"}, 0, {{"rows", ""}}, ""},
        {"EventListOfXbp1SendsThePatternOnly", make<Xbp1>("XBP10ACC"), into_table(event_list("Z*")),
         {{kEventList, {ok(kEventList).table("EVENT_TABLE", kEvents, 0)}}}, {"/ZORQVANT/GET_EVENTS_LIST(GEN_EVENT_ID=Z*)"},
         0, {{"rows", kEventRows}}, ""},
        {"EventListOfXbp2WithoutItsTable", make<Xbp2>(), into_table(event_list("Z*")),
         {{kEventList, {ok(kEventList)}}}, {"/ZORQVANT/GET_EVENTS_LIST(GEN_EVENT_ID=Z*)"}, 1, {{"rows", ""}},
         "Failed to retrieve EVENT_TABLE table from response XML"},
        {"RaiseOnXbp1UsesTheMakersModule", make<Xbp1>("XBP10ACC"), raise("E1", "P 1"),
         {{"/ZORQVANT/RAISE_EVENT", {ok("/ZORQVANT/RAISE_EVENT")}}},
         {"/ZORQVANT/RAISE_EVENT(EVENT_ID=E1,EVENT_PARAM=P 1,EXTERNAL_USER_NAME=BATCH01)" + std::string(kRun)}, 0, {},
         ""},
        {"RaiseOnXbp2UsesTheStandardInterface", make<Xbp2>(), raise("E1", ""),
         {{"BAPI_XBP_EVENT_RAISE", {ok("BAPI_XBP_EVENT_RAISE")}}},
         {"BAPI_XBP_EVENT_RAISE(EVENTID=E1,EVENTPARM=,EXTERNAL_USER_NAME=BATCH01)" + std::string(kRun)}, 0, {}, ""},
        {"RaiseRefusedBySap", make<Xbp2>(), raise("E1", "P"),
         {{"BAPI_XBP_EVENT_RAISE", {refused("BAPI_XBP_EVENT_RAISE")}}},
         {"BAPI_XBP_EVENT_RAISE(EVENTID=E1,EVENTPARM=P,EXTERNAL_USER_NAME=BATCH01)" + std::string(kRun)}, 1, {},
         bapi_error("BAPI_XBP_EVENT_RAISE"), "", 9},
        {"ProfileSwitchAnsweredOk", make<Xbp2>(), switch_profile("JOB", "ACTIVATE", "7"),
         {{"QRNSAP_MANAGE_SAP_PROFILE", {ReplyBuilder::general().element("REQUEST_RESULT", "OK")}}}, {kSwitchSent}, 0,
         {}, ""},
        {"ProfileSwitchAnsweredOtherwiseFailsWithoutText", make<Xbp1>(), switch_profile("JOB", "ACTIVATE", "7"),
         {{"QRNSAP_MANAGE_SAP_PROFILE", {ReplyBuilder::general().element("REQUEST_RESULT", "NOT_FOUND")}}},
         {kSwitchSent}, 1, {}, "", "REQUEST_RESULT 'NOT_FOUND'"},
        {"ProfileSwitchWithoutResultCountsAsDone", make<Xbp2>(), switch_profile("JOB", "ACTIVATE", "7"),
         {{"QRNSAP_MANAGE_SAP_PROFILE", {ReplyBuilder::general()}}}, {kSwitchSent}, 0, {}, "",
         "no REQUEST_RESULT in the reply"},
        {"ProfileSwitchNotDelivered", make<Xbp2>(), switch_profile("JOB", "ACTIVATE", "7"),
         {{"QRNSAP_MANAGE_SAP_PROFILE", {FakeReply::failure("container down")}}}, {kSwitchSent}, 1, {},
         "container down"},
        // Escaped once: the container reads the values back as they were given.
        {"ProfileSwitchValuesAreEscaped", make<Xbp2>(), switch_profile("J<B>", "ON&OFF", "7'\""),
         {{"QRNSAP_MANAGE_SAP_PROFILE", {ReplyBuilder::general().element("REQUEST_RESULT", "OK")}}},
         {"QRNSAP_MANAGE_SAP_PROFILE(PROFILE_TYPE=J<B>,PROFILE_ACTION=ON&OFF,PROFILE_ID=7'\")" + std::string(kRun)}, 0,
         {}, ""},
    }),
    xbptest::case_name);

// ---------------------------------------------------------------- event history (XBP 2.0)

class XbpHistoryOps : public xbptest::XbpOpTest {};

TEST_P(XbpHistoryOps, SendsReadsAndFailsAsDefined) { run_case(); }

// The whole read and the filtered read use this one module; they differ in the EVENTIDS and PARAMS
// parameters, which the filtered read adds.
const char* kHistory = "BAPI_XBP_BTC_EVTHISTORY_GET";

// The filtered read with the caller's parameter in a buffer of its own; reports the rows and
// what the buffer holds afterwards.
xbptest::Op filtered(const char* param) {
    // strlen needs a real string, so a null parameter cannot go through this helper; it has a test
    // of its own at the end of the file.
    return [param](Kestrio& k, Outputs& out, ULVError* e) {
        // The operation writes into the caller's text, so it gets a writable copy including the
        // terminator, never the literal. For "P1  " that is five bytes, of which the first three
        // read "P1" afterwards.
        std::vector<char> caller(param, param + std::strlen(param) + 1);
        BE_SAPR3_JCO_table table{};
        const int rc = k.BE_XBP_get_triggered_events_table_filtered(&table, "E1", caller.data(), "N", "N", e);
        out["rows"] = rows_of(table);
        // Reads up to the first terminator, which is how the trimming becomes visible to the case.
        out["param"] = caller.data();
        BE_COMMON_JCO_table_delete(&table);
        return rc;
    };
}
// Takes the parameter as it should arrive, after trimming: "EV 1 \t\r\n" is expected as "EV 1" and
// "  EV " as "  EV". Text that is empty or blank is expected as "*".
std::string filtered_sent(const std::string& params) {
    return "BAPI_XBP_BTC_EVTHISTORY_GET(EXTERNAL_USER_NAME=BATCH01,EVENTIDS=E1,PARAMS=" + params +
           ",SELECT_STATE=N,ACTION=N)" + kRun;
}
// The table's own name becomes the parameter name in the request, as in
// EVTHIST_GUIDS[{EVENTGUID=G1}]. With an empty name the operation fails and sends nothing, even
// though the table holds a row.
xbptest::Op confirm(const char* name) {
    return [name](Kestrio& k, Outputs&, ULVError* e) {
        BE_SAPR3_JCO_table t{};
        fill_table(t, name, {{{"EVENTGUID", "G1"}}});
        const int rc = k.BE_XBP_confirm_events(&t, e);
        BE_COMMON_JCO_table_delete(&t);
        return rc;
    };
}
// The flag also picks the table that is read back: " " reads JOBINFO and "X" reads JOBINFO2. The
// other table in the reply is no substitute, so "X" fails when the reply holds JOBINFO alone.
TableCall intercepted(const char* more_info) {
    return [more_info](Kestrio& k, BE_SAPR3_JCO_table* t, ULVError* e) {
        return k.BE_get_intercepted_jobs(t, "NC", more_info, e);
    };
}
std::string intercepted_sent(const std::string& flag) {
    return "BAPI_XBP_GET_INTERCEPTED_JOBS(CLIENT=200,MORE_INFO=" + flag + ",SELECTION=NC,EXTERNAL_USER_NAME=BATCH01)";
}
const char* kIntercepted = "BAPI_XBP_GET_INTERCEPTED_JOBS";

// The history table is found when it is scripted with 0 and reported as missing when scripted with
// 1, the reverse of the profile tables. The filtered cases check two things at once, the text that
// is sent and the text left in the caller's buffer; for a blank parameter these differ, "*"
// against "". The buffer is expected trimmed even when SAP refuses the read or the reply lacks its
// table, so the trimming does not depend on the outcome.
INSTANTIATE_TEST_SUITE_P(
    History, XbpHistoryOps,
    ::testing::ValuesIn(std::vector<OpCase>{
        {"WholeHistoryIsRead", make<Xbp2>(),
         into_table([](Kestrio& k, BE_SAPR3_JCO_table* t, ULVError* e) {
             // The two flags differ here, N and C, which shows that the first one goes out as
             // SELECT_STATE and the second as ACTION.
             return k.BE_XBP_get_triggered_events_table(t, "N", "C", e);
         }),
         {{kHistory, {ok(kHistory).table("RAISED_EVENTS", kEvents, 0)}}},
         {"BAPI_XBP_BTC_EVTHISTORY_GET(EXTERNAL_USER_NAME=BATCH01,SELECT_STATE=N,ACTION=C)" + std::string(kRun)}, 0,
         {{"rows", kEventRows}, {"name", "RAISED_EVENTS"}}, ""},
        {"WholeHistoryWithoutItsTable", make<Xbp2>(),
         into_table([](Kestrio& k, BE_SAPR3_JCO_table* t, ULVError* e) {
             // Same request as in the case above; the difference lies in where the reply carries
             // the table, and the caller's table must stay without rows.
             return k.BE_XBP_get_triggered_events_table(t, "N", "C", e);
         }),
         {{kHistory, {ok(kHistory).table("RAISED_EVENTS", kEvents, 1)}}},
         {"BAPI_XBP_BTC_EVTHISTORY_GET(EXTERNAL_USER_NAME=BATCH01,SELECT_STATE=N,ACTION=C)" + std::string(kRun)}, 1,
         {{"rows", ""}}, "Failed to retrieve RAISED_EVENTS table from response XML"},
        // The caller's parameter is trimmed where it stands: the caller goes on with the trimmed text.
        {"FilteredParameterLosesTrailingWhiteSpace", make<Xbp2>(), filtered("EV 1 \t\r\n"),
         {{kHistory, {ok(kHistory).table("RAISED_EVENTS", kEvents, 0)}}}, {filtered_sent("EV 1")}, 0,
         {{"rows", kEventRows}, {"param", "EV 1"}}, ""},
        {"FilteredParameterOfTheCallerIsTrimmedInPlace", make<Xbp2>(), filtered("P1  "),
         {{kHistory, {ok(kHistory).table("RAISED_EVENTS", {kEvents[0]}, 0)}}}, {filtered_sent("P1")}, 0,
         {{"rows", "{EVENTGUID=G1,EVENTID=E1,EVENTPARM=P1}"}, {"param", "P1"}}, ""},
        {"FilteredParameterKeepsLeadingWhiteSpace", make<Xbp2>(), filtered("  EV "),
         {{kHistory, {ok(kHistory).table("RAISED_EVENTS", {}, 0)}}}, {filtered_sent("  EV")}, 0,
         {{"rows", ""}, {"param", "  EV"}}, ""},
        {"FilteredEmptyParameterMatchesAll", make<Xbp2>(), filtered(""),
         {{kHistory, {ok(kHistory).table("RAISED_EVENTS", {}, 0)}}}, {filtered_sent("*")}, 0,
         {{"rows", ""}, {"param", ""}}, ""},
        {"FilteredBlankParameterMatchesAll", make<Xbp2>(), filtered("  \t "), {{kHistory, {ok(kHistory)}}},
         {filtered_sent("*")}, 1, {{"rows", ""}, {"param", ""}},
         "Failed to retrieve RAISED_EVENTS table from response XML"},
        {"FilteredReadRefusedBySap", make<Xbp2>(), filtered("P "), {{kHistory, {refused(kHistory)}}},
         {filtered_sent("P")}, 1, {{"rows", ""}, {"param", "P"}}, bapi_error(kHistory), "", 9},
        {"ConfirmationSendsTheTableUnderItsOwnName", make<Xbp2>(), confirm("EVTHIST_GUIDS"),
         {{"BAPI_XBP_BTC_EVTHIST_CONFIRM", {ok("BAPI_XBP_BTC_EVTHIST_CONFIRM")}}},
         {"BAPI_XBP_BTC_EVTHIST_CONFIRM(EXTERNAL_USER_NAME=BATCH01,EVTHIST_GUIDS[{EVENTGUID=G1}])" + std::string(kRun)},
         0, {}, ""},
        {"ConfirmationOfAnUnnamedTableSendsNothing", make<Xbp2>(), confirm(""), {}, {}, 1, {},
         "No table of events to confirm"},
        {"InterceptedJobsWithoutMoreInfo", make<Xbp2>(), into_table(intercepted(" ")),
         {{kIntercepted, {ok(kIntercepted).table("JOBINFO", kJobs, 0).table("JOBINFO2", {}, 0)}}},
         {intercepted_sent(" ")}, 0, {{"rows", kJobRows}, {"name", "JOBINFO"}}, ""},
        {"InterceptedJobsWithMoreInfo", make<Xbp2>(), into_table(intercepted("X")),
         {{kIntercepted, {ok(kIntercepted).table("JOBINFO", {}, 0).table("JOBINFO2", kJobs, 0)}}},
         {intercepted_sent("X")}, 0, {{"rows", kJobRows}, {"name", "JOBINFO2"}}, ""},
        {"InterceptedJobsMissingTheAskedTable", make<Xbp2>(), into_table(intercepted("X")),
         {{kIntercepted, {ok(kIntercepted).table("JOBINFO", kJobs, 0)}}}, {intercepted_sent("X")}, 1, {{"rows", ""}},
         "Failed to retrieve JOBINFO2 table from response XML"},
    }),
    xbptest::case_name);

// ---------------------------------------------------------------- interception criteria

class XbpCriteriaOps : public xbptest::XbpOpTest {};

TEST_P(XbpCriteriaOps, SendsReadsAndFailsAsDefined) { run_case(); }

const char* kModify = "BAPI_XBP_MODIFY_CRITERIA_TABLE";
// Builds the one request behind showing, clearing and replacing; the flags tell them apart.
// Showing sends X and X with no rows, clearing sends blanks with no rows, and replacing sends a
// blank APPEND, the caller's flag as CONTENTS and the caller's rows.
std::string modify_sent(const std::string& append, const std::string& contents, const std::string& rows) {
    return "BAPI_XBP_MODIFY_CRITERIA_TABLE(EXTERNAL_USER_NAME=BATCH01,APPEND=" + append + ",CONTENTS=" + contents +
           ",TBCICPT_TABLE[" + rows + "])";
}
// Needs an empty table from the caller. One that already has rows is refused before anything is
// sent, and its rows stay as they were.
TableCall show() {
    return [](Kestrio& k, BE_SAPR3_JCO_table* t, ULVError* e) { return k.show_criteria_table(t, e); };
}
// The flag may be "X" or " ". Another value such as "Y" is refused before sending and leaves the
// caller's rows alone. Once the request has gone out, the rows are replaced by those of the reply,
// or dropped when the reply has no table.
TableCall replace(const char* flag) {
    return [flag](Kestrio& k, BE_SAPR3_JCO_table* t, ULVError* e) { return k.replace_criteria_table(flag, t, e); };
}
// The "<" would break the request's XML if it were sent raw; the expected requests hold it as
// given, which shows that it survives the way to the container.
const std::vector<Pairs> kNewCriteria = {{{"CLIENT", "200"}, {"JOBNAME", "X<1"}}};

// Three outcomes for the caller's rows matter here: kept when the call is refused up front,
// replaced when the reply brings TBCICPT_TABLE, and gone when the reply lacks it, although that
// last call returns 1. A caller must not expect its own rows back after a failed replacement.
// Appending returns 0 without a request and leaves the rows in place, so 0 does not mean that SAP
// holds them.
INSTANTIATE_TEST_SUITE_P(
    Criteria, XbpCriteriaOps,
    ::testing::ValuesIn(std::vector<OpCase>{
        {"ShowAsksForTheContentsAndAppendsNothing", make<Xbp2>(), into_table(show()),
         {{kModify, {ok(kModify).table("TBCICPT_TABLE", kCriteria, 0)}}}, {modify_sent("X", "X", "")}, 0,
         {{"rows", kCriteriaRows}, {"name", "TBCICPT_TABLE"}}, ""},
        {"ShowRefusesATableWithRows", make<Xbp2>(), into_table(show(), kNewCriteria), {}, {}, 1,
         {{"rows", "{CLIENT=200,JOBNAME=X<1}"}}, "Internal Table is not empty."},
        {"ShowWithoutTheTableInTheReply", make<Xbp2>(), into_table(show()), {{kModify, {ok(kModify)}}},
         {modify_sent("X", "X", "")}, 1, {{"rows", ""}}, "Failed to retrieve TBCICPT_TABLE table from response XML"},
        {"ClearSendsAnEmptyTable", make<Xbp2>(),
         [](Kestrio& k, Outputs&, ULVError* e) { return int(k.clear_criteria_table(e)); },
         {{kModify, {ok(kModify).table("TBCICPT_TABLE", {}, 0)}}}, {modify_sent(" ", " ", "")}, 0, {}, ""},
        {"ClearRefusedBySap", make<Xbp2>(),
         [](Kestrio& k, Outputs&, ULVError* e) { return int(k.clear_criteria_table(e)); },
         {{kModify, {refused(kModify)}}}, {modify_sent(" ", " ", "")}, 1, {}, bapi_error(kModify), "", 9},
        {"ReplaceSendsTheRowsAndKeepsSapsAnswer", make<Xbp2>(), into_table(replace("X"), kNewCriteria),
         {{kModify, {ok(kModify).table("TBCICPT_TABLE", kCriteria, 0)}}},
         {modify_sent(" ", "X", "{CLIENT=200,JOBNAME=X<1}")}, 0, {{"rows", kCriteriaRows}, {"name", "TBCICPT_TABLE"}},
         ""},
        {"ReplaceWithoutContentsFreesTheRowsWhenTheReplyHasNone", make<Xbp2>(), into_table(replace(" "), kNewCriteria),
         {{kModify, {ok(kModify)}}}, {modify_sent(" ", " ", "{CLIENT=200,JOBNAME=X<1}")}, 1, {{"rows", ""}},
         "Failed to retrieve TBCICPT_TABLE table from response XML"},
        {"ReplaceRefusesAnUnknownFlagBeforeSending", make<Xbp2>(), into_table(replace("Y"), kNewCriteria), {}, {}, 1,
         {{"rows", "{CLIENT=200,JOBNAME=X<1}"}}, "append_flag < > or show_content_flag <Y> are not valid"},
        {"AppendSendsNothing", make<Xbp2>(),
         into_table([](Kestrio& k, BE_SAPR3_JCO_table* t, ULVError* e) { return k.append_2_criteria_table("X", t, e); },
                    kNewCriteria),
         {}, {}, 0, {{"rows", "{CLIENT=200,JOBNAME=X<1}"}}, ""},
        {"ModificationOfTheCommonClassIsOnlyTraced", make<Xbp1>("XBP10ACC"),
         into_table([](Kestrio& k, BE_SAPR3_JCO_table* t, ULVError* e) {
             // The operation is reached through Xbp, so the reference is cast; an object of
             // another class would throw std::bad_cast. The call returns 0 and sends nothing, and
             // the trace text is the sole sign of it.
             return dynamic_cast<Xbp&>(k).BE_XBP_modify_criteria_table(" ", " ", t, e);
         }),
         {}, {}, 0, {}, "", "ACTION NOT SUPPORTED Xbp::BE_XBP_modify_criteria_table was called"},
    }),
    xbptest::case_name);

// A missing parameter matches every event.
TEST_F(XbpHistoryOps, FilteredReadWithoutAParameterMatchesAll) {
    // The reply has to be scripted before the call below asks for it. This test uses the fixture
    // outside the parameterized cases, so it has no case to read and does its steps by hand.
    fake.script(kHistory, {ok(kHistory).table("RAISED_EVENTS", {}, 0)});
    Xbp2 k;
    BE_SAPR3_JCO_table table{};
    ULVError err{};
    EXPECT_EQ(k.BE_XBP_get_triggered_events_table_filtered(&table, "E1", nullptr, "N", "N", &err), 0) << err.text;
    // Stops the test here when nothing was sent, since the next line indexes the first request.
    ASSERT_EQ(fake.requests().size(), 1u);
    EXPECT_EQ(fake.requests()[0].params.at("PARAMS"), "*");
    BE_COMMON_JCO_table_delete(&table);
}

}  // namespace
