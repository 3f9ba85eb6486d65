// SAP lists and system facts of the XBP classes against the in-process container: users,
// distribution lists, programs, commands, devices, print formats, target servers, calendars,
// the job documentation URL, the XBP 2.0 functions, usage facts, the account check and named
// container commands.
#include <cstring>

#include "tests/sapmod/xbp_op_case.h"

namespace {

using testsupport::Bapiret2;
using namespace xbptest;

using ListTableCall = std::function<int(Kestrio&, BE_SAPR3_JCO_table*, ULVError*)>;
// Adapts a plain list call to the Op form the cases need. The table is rendered and counted
// whatever the call returned, so failing cases can also state which rows they expect.
xbptest::Op list_into_table(ListTableCall call) {
    return [call](Kestrio& k, Outputs& out, ULVError* err) {
        // The table starts zeroed and belongs to this one run, so any row that shows up was put
        // there by the call under test.
        BE_SAPR3_JCO_table table{};
        const int rc = call(k, &table, err);
        // The rows are copied out as text here because the table is deleted before the operation
        // returns.
        out["rows"] = rows_of(table);
        out["count"] = std::to_string(ULVLIST_count(&table.rows));
        BE_COMMON_JCO_table_delete(&table);
        return rc;
    };
}

// Reply rows shared by most successful cases. The operations are expected to hand them over
// unchanged and in this order, whatever the reply table is called.
const std::vector<Pairs> kTwo = {{{"NAME", "A1"}, {"TEXT", "first"}}, {{"NAME", "A2"}, {"TEXT", "second"}}};
// kTwo as rows_of prints it: fields joined by commas inside braces, rows joined by semicolons.
// Change both constants together, or the cases that read kTwo back will fail.
const std::string kTwoRows = "{NAME=A1,TEXT=first};{NAME=A2,TEXT=second}";

// ---------------------------------------------------------------- lists

class XbpListOps : public xbptest::XbpOpTest {};

// The body is the same for every case, because what differs sits in the OpCase values of the suite
// below.
TEST_P(XbpListOps, SendsReadsAndFailsAsDefined) { run_case(); }

const char* kUsers = "BAPI_USER_GETLIST";
// Ties the arguments of users() to the request: the pattern A* becomes LOW of a single
// SELECTION_RANGE row with OPTION=CP, and the limit 10 becomes MAX_ROWS. SELECTION_EXP, RETURN and
// USERLIST are sent as empty tables, which makes four tables in all.
const std::string kUsersSent =
    "BAPI_USER_GETLIST(MAX_ROWS=10,WITH_USERNAME=,SELECTION_RANGE[{PARAMETER=USERNAME,SIGN=I,OPTION=CP,LOW=A*}],"
    "SELECTION_EXP[],RETURN[],USERLIST[])";
// The pattern and the limit are fixed here, so a change to either must also be made in kUsersSent.
ListTableCall users() {
    return [](Kestrio& k, BE_SAPR3_JCO_table* t, ULVError* e) { return k.BE_get_user_list("A*", 10, t, e); };
}

// Used both as the key of the scripted reply and as the name the reply is built for, so the two
// cannot drift apart.
const char* kDist = "SO_DLI_LIST_READ_XDL";
// The lambda keeps only the pointer to the type text, which must therefore outlive the operation.
// The cases pass string literals, which do.
ListTableCall dist(const char* type) {
    // The 0 given before the table has no counterpart in the request that dist_sent expects.
    return [type](Kestrio& k, BE_SAPR3_JCO_table* t, ULVError* e) { return k.BE_get_dist_list("D*", 0, t, type, e); };
}
// Builds the expected request from the two flags. Type P gives PRIVATE=X and PUBLIC as one blank,
// type S gives the reverse, and any other type, such as the X used below, leaves both values
// empty. A blank and an empty value are thus different expectations.
std::string dist_sent(const std::string& priv, const std::string& pub) {
    return "SO_DLI_LIST_READ_XDL(DLI_GENERIC_NAME=D*,PRIVATE=" + priv + ",PUBLIC=" + pub + ")";
}

const char* kReports = "BAPI_XBP_REPORT_SEARCH";
// Names count from 0, so a reply of 49 rows ends with Z_PROG_48. An n of 0 gives an empty table,
// not a missing one.
std::vector<Pairs> programs(int n) {
    std::vector<Pairs> rows;
    for (int i = 0; i < n; ++i) rows.push_back({{"NAME", "Z_PROG_" + std::to_string(i)}});
    return rows;
}
// Reports only the number of rows and the last row, since the cases turn on whether one further
// row was appended after up to 50 programs.
xbptest::Op program_search(int max_rows) {
    return [max_rows](Kestrio& k, Outputs& out, ULVError* err) {
        BE_SAPR3_JCO_table table{};
        const int rc = k.BE_get_program_list("Z*", max_rows, &table, "X", err);
        // Taken before the table is deleted; the last row is cut out of this copy.
        const std::string rows = rows_of(table);
        out["count"] = std::to_string(ULVLIST_count(&table.rows));
        // Cuts the text from its last opening brace: of "{NAME=Z_PROG_0};{NAME=Z_PROG_1}" the part
        // "{NAME=Z_PROG_1}" remains. With no rows there is no brace, and the start falls back to 0
        // so that an empty text results; passing npos to substr would throw.
        out["last"] = rows.substr(rows.rfind('{') == std::string::npos ? 0 : rows.rfind('{'));
        BE_COMMON_JCO_table_delete(&table);
        return rc;
    };
}
// The request for a maximum of 50. The case that searches with a maximum of 0 spells out its own
// text with COUNT=0, so a change to the parameters has to be made in both places.
const std::string kReportsSent = "BAPI_XBP_REPORT_SEARCH(REPORT=Z*,EXTERNAL_USER_NAME=BATCH01,COUNT=50,RESET=X)";

const char* kDevices = "BAPI_XBP_OUTPUT_DEVICE_SEARCH";
// Returns the long-name flag beside the rows, because the rows alone do not tell which of the two
// reply tables they came from: the cases fill either one with the same kTwo.
xbptest::Op devices() {
    return [](Kestrio& k, Outputs& out, ULVError* err) {
        BE_SAPR3_JCO_table table{};
        // Starts at a value that is neither of the two expected answers, 0 and 1, so a flag the
        // call did not set would show up as -1.
        int long_names = -1;
        // The user ANYONE given here must not reach the request: kDevicesSent expects BATCH01
        // instead.
        const int rc = k.BE_output_device_search("ANYONE", "L*", &table, &long_names, err);
        out["rows"] = rows_of(table);
        out["long"] = std::to_string(long_names);
        BE_COMMON_JCO_table_delete(&table);
        return rc;
    };
}
// RETURN_LONG_NAMES=X is expected in every device case, even where the reply then holds only the
// table with short names.
const std::string kDevicesSent =
    "BAPI_XBP_OUTPUT_DEVICE_SEARCH(EXTERNAL_USER_NAME=BATCH01,OUTPUT_DEVICE_SHORT=L*,RETURN_LONG_NAMES=X)";

const char* kFormats = "BAPI_XBP_PRINT_FORMAT_SEARCH";
// Serves both the target server and the server group cases. Their requests are identical; only the
// reply table that is read differs, RESOURCE_INFO for servers and SRVGRP_INFO for groups.
const char* kResources = "BAPI_XBP_GET_CURR_BP_RESOURCES";
const char* kCalendar = "SBFC_FACTORY_CALENDAR_TRANSFER";

// Each case gives its name, the object maker, the operation, the scripted replies, the expected
// requests, the return value, the outputs and the error text; a trailing number is the expected
// error code. Success does not imply an empty error: DL_LIST_NO_ENTRIES returns 0 with an empty
// list, and message 101 returns 0 with all rows read, yet both leave their text behind. The
// program list gets its additional row once the reply reaches the maximum: 50 rows of 50 become
// 51, while 49 stay 49, and a maximum of 0 adds none.
INSTANTIATE_TEST_SUITE_P(
    Lists, XbpListOps,
    ::testing::ValuesIn(std::vector<OpCase>{
        {"UsersWithTheirFourTables", make<Xbp2>(), list_into_table(users()),
         {{kUsers, {ReplyBuilder::bapi(kUsers).ret_table({{"S", "01", "0", "ok"}}).table("USERLIST", kTwo, 0)}}},
         {kUsersSent}, 0, {{"rows", kTwoRows}}, ""},
        {"UsersCheckTheReturnTable", make<Xbp1>("XBP10ACC"), list_into_table(users()),
         {{kUsers, {ok(kUsers).table("USERLIST", kTwo, 0)}}}, {kUsersSent}, 1, {{"rows", ""}},
         "RETURN table not found in response XML"},
        {"UsersWithoutTheirTable", make<Xbp2>(), list_into_table(users()),
         {{kUsers, {ReplyBuilder::bapi(kUsers).ret_table({})}}}, {kUsersSent}, 1, {{"rows", ""}},
         "Failed to retrieve USERLIST table from response XML"},
        {"PrivateDistributionLists", make<Xbp2>(), list_into_table(dist("P")),
         {{kDist, {ReplyBuilder::bapi(kDist).table("DLI_DISPLAY_TAB", kTwo, 0)}}}, {dist_sent("X", " ")}, 0,
         {{"rows", kTwoRows}}, ""},
        {"SharedDistributionLists", make<Xbp1>("XBP10ACC"), list_into_table(dist("S")),
         {{kDist, {ReplyBuilder::bapi(kDist).table("DLI_DISPLAY_TAB", {}, 0)}}}, {dist_sent(" ", "X")}, 0,
         {{"rows", ""}}, ""},
        {"OtherDistributionListTypeSendsNeitherFlag", make<Xbp2>(), list_into_table(dist("X")),
         {{kDist, {ReplyBuilder::bapi(kDist)}}}, {dist_sent("", "")}, 1, {{"rows", ""}},
         "Failed to retrieve DLI_DISPLAY_TAB table from response XML"},
        {"NoDistributionListIsAnEmptyList", make<Xbp2>(), list_into_table(dist("P")),
         {{kDist, {ReplyBuilder::bapi(kDist).cm_error(1, "Exception DL_LIST_NO_ENTRIES raised")}}},
         {dist_sent("X", " ")}, 0, {{"rows", ""}}, "Exception DL_LIST_NO_ENTRIES raised"},
        {"OtherDistributionListErrorsFail", make<Xbp2>(), list_into_table(dist("P")),
         {{kDist, {ReplyBuilder::bapi(kDist).cm_error(4, "Exception FOLDER_NOT_EXIST raised")}}},
         {dist_sent("X", " ")}, 1, {{"rows", ""}}, "Exception FOLDER_NOT_EXIST raised", "", 4},
        {"ProgramsOfXbp1SendThePatternOnly", make<Xbp1>("XBP10ACC"), list_into_table([](Kestrio& k, BE_SAPR3_JCO_table* t,
                                                                                    ULVError* e) {
             // The maximum 50 and the X are passed as for the newer search, but the XBP 1 request
             // carries only the pattern.
             return k.BE_get_program_list("Z*", 50, t, "X", e);
         }),
         {{"/ZORQVANT/GET_PGM_LIST", {ok("/ZORQVANT/GET_PGM_LIST").table("PGM_TABLE", kTwo, 0)}}},
         {"/ZORQVANT/GET_PGM_LIST(GEN_PGM_NAME=Z*)"}, 0, {{"rows", kTwoRows}}, ""},
        {"ProgramsFillingTheMaximumGetAMoreRow", make<Xbp2>(), program_search(50),
         {{kReports, {ok(kReports).table("REPORTS", programs(50), 0)}}}, {kReportsSent}, 0,
         {{"count", "51"}, {"last", "{NAME=Additional results...}"}}, ""},
        {"ProgramsBelowTheMaximumStayAsRead", make<Xbp2>(), program_search(50),
         {{kReports, {ok(kReports).table("REPORTS", programs(49), 0)}}}, {kReportsSent}, 0,
         {{"count", "49"}, {"last", "{NAME=Z_PROG_48}"}}, ""},
        {"ProgramsWithoutAMaximumGetNoMoreRow", make<Xbp2>(), program_search(0),
         {{kReports, {ok(kReports).table("REPORTS", {}, 0)}}},
         {"BAPI_XBP_REPORT_SEARCH(REPORT=Z*,EXTERNAL_USER_NAME=BATCH01,COUNT=0,RESET=X)"}, 0, {{"count", "0"}}, ""},
        {"ProgramsWithMessage101AreStillRead", make<Xbp2>(), program_search(50),
         {{kReports, {ReplyBuilder::bapi(kReports).ret("E", "more", "XM", "101").table("REPORTS", programs(50), 0)}}},
         {kReportsSent}, 0, {{"count", "51"}},
         "BAPI (BAPI_XBP_REPORT_SEARCH) FAILED. BAPI returned:\nEXM101 more", "", 101},
        {"ProgramsRefusedOtherwiseFail", make<Xbp2>(), program_search(50),
         {{kReports, {refused(kReports).table("REPORTS", programs(2), 0)}}}, {kReportsSent}, 1, {{"count", "0"}},
         bapi_error(kReports), "", 9},
        {"ExternalCommands", make<Xbp2>(),
         list_into_table([](Kestrio& k, BE_SAPR3_JCO_table* t, ULVError* e) {
             // The limit 20 does not appear in the expected request, which holds just the pattern
             // and the user BATCH01.
             return k.BE_get_external_cmd_list("Z*", 20, t, e);
         }),
         {{"BAPI_XBP_EXT_COMM_SEARCH", {ok("BAPI_XBP_EXT_COMM_SEARCH").table("EXT_COMMANDS", kTwo, 0)}}},
         {"BAPI_XBP_EXT_COMM_SEARCH(COMMAND=Z*,EXTERNAL_USER_NAME=BATCH01)"}, 0, {{"rows", kTwoRows}}, ""},
        {"DevicesWithLongNames", make<Xbp2>(), devices(),
         {{kDevices, {ok(kDevices).table("OUTPUT_DEVICES_LONG", kTwo, 0).table("OUTPUT_DEVICES", {}, 0)}}},
         {kDevicesSent}, 0, {{"rows", kTwoRows}, {"long", "1"}}, ""},
        {"DevicesWithShortNamesOnly", make<Xbp2>(), devices(),
         {{kDevices, {ok(kDevices).table("OUTPUT_DEVICES", kTwo, 0)}}}, {kDevicesSent}, 0,
         {{"rows", kTwoRows}, {"long", "0"}}, ""},
        {"DevicesWithNeitherTable", make<Xbp2>(), devices(), {{kDevices, {ok(kDevices)}}}, {kDevicesSent}, 1,
         {{"rows", ""}}, "Failed to retrieve 'OUTPUT_DEVICES_LONG' and 'OUTPUT_DEVICES' tables from response XML"},
        {"PrintFormats", make<Xbp2>(),
         list_into_table([](Kestrio& k, BE_SAPR3_JCO_table* t, ULVError* e) {
             // As with the devices, the user ANYONE is expected to be replaced by BATCH01, while
             // printer and layout pattern go out as given.
             return k.BE_print_format_search("ANYONE", "LP01", "X_*", t, e);
         }),
         {{kFormats, {ok(kFormats).table("LAYOUTS", kTwo, 0)}}},
         {"BAPI_XBP_PRINT_FORMAT_SEARCH(EXTERNAL_USER_NAME=BATCH01,PRINTER=LP01,LAYOUT=X_*)"}, 0,
         {{"rows", kTwoRows}}, ""},
        {"PrintFormatsWithoutTheirTable", make<Xbp2>(),
         list_into_table([](Kestrio& k, BE_SAPR3_JCO_table* t, ULVError* e) {
             // The same call as in the case above, but the reply lacks LAYOUTS. The request is
             // still sent, and the failure comes from reading the reply.
             return k.BE_print_format_search("ANYONE", "LP01", "X_*", t, e);
         }),
         {{kFormats, {ok(kFormats)}}}, {"BAPI_XBP_PRINT_FORMAT_SEARCH(EXTERNAL_USER_NAME=BATCH01,PRINTER=LP01,LAYOUT=X_*)"},
         1, {{"rows", ""}}, "Failed to retrieve LAYOUTS table from response XML LAYOUTS_TBL"},
        {"TargetServers", make<Xbp1>("XBP10ACC"),
         list_into_table([](Kestrio& k, BE_SAPR3_JCO_table* t, ULVError* e) { return k.BE_ABAP_get_target_servers(t, e); }),
         {{kResources, {ok(kResources).table("RESOURCE_INFO", kTwo, 0).table("SRVGRP_INFO", {}, 0)}}},
         {"BAPI_XBP_GET_CURR_BP_RESOURCES(EXTERNAL_USER_NAME=BATCH01)"}, 0, {{"rows", kTwoRows}}, ""},
        {"TargetServerGroups", make<Xbp2>(),
         list_into_table([](Kestrio& k, BE_SAPR3_JCO_table* t, ULVError* e) { return k.BE_ABAP_get_target_server_grp(t, e); }),
         {{kResources, {ok(kResources).table("RESOURCE_INFO", {}, 0).table("SRVGRP_INFO", kTwo, 0)}}},
         {"BAPI_XBP_GET_CURR_BP_RESOURCES(EXTERNAL_USER_NAME=BATCH01)"}, 0, {{"rows", kTwoRows}}, ""},
        {"TargetServerGroupsWithoutTheirTable", make<Xbp2>(),
         list_into_table([](Kestrio& k, BE_SAPR3_JCO_table* t, ULVError* e) { return k.BE_ABAP_get_target_server_grp(t, e); }),
         {{kResources, {ok(kResources).table("RESOURCE_INFO", kTwo, 0)}}},
         {"BAPI_XBP_GET_CURR_BP_RESOURCES(EXTERNAL_USER_NAME=BATCH01)"}, 1, {{"rows", ""}},
         "Failed to retrieve SRVGRP_INFO table from response XML"},
        {"Calendars", make<Xbp2>(),
         list_into_table([](Kestrio& k, BE_SAPR3_JCO_table* t, ULVError* e) { return k.BE_ABAP_get_calendar_table(t, e); }),
         {{kCalendar, {ReplyBuilder::bapi(kCalendar).table("E_T_TFACS", kTwo, 0)}}}, {"SBFC_FACTORY_CALENDAR_TRANSFER()"},
         0, {{"rows", kTwoRows}}, ""},
        {"CalendarsMissingFailWithoutText", make<Xbp2>(),
         list_into_table([](Kestrio& k, BE_SAPR3_JCO_table* t, ULVError* e) { return k.BE_ABAP_get_calendar_table(t, e); }),
         {{kCalendar, {ReplyBuilder::bapi(kCalendar)}}}, {"SBFC_FACTORY_CALENDAR_TRANSFER()"}, 1, {{"rows", ""}}, "",
         "no E_T_TFACS table in the reply"},
    }),
    xbptest::case_name);

// ---------------------------------------------------------------- system facts

class XbpFactOps : public xbptest::XbpOpTest {};

// Cases of this suite read single values into text buffers instead of tables, and most of them
// preset the buffer to show what was left alone.
TEST_P(XbpFactOps, SendsReadsAndFailsAsDefined) { run_case(); }

const char* kFuncCheck = "BAPI_XBP_NEW_FUNC_CHECK";
// The answer folds two reply parameters into one digit. INTERCEPTION=X with PARENTCHILD=X gives 2,
// and INTERCEPTION=3 with PARENTCHILD=XY gives 3. Without a parent-child value the result is 0,
// even if INTERCEPTION is 3.
xbptest::Op func_check() {
    return [](Kestrio& k, Outputs& out, ULVError* err) {
        // Preset to a letter that is not among the expected digits, so the refused case can prove
        // that a failed check leaves the caller's text alone.
        char result[4] = "u";
        const int rc = k.BE_ABAP_initXBP2(result, err);
        out["result"] = result;
        return rc;
    };
}
// A null pointer leaves the parameter out of the reply, while an empty string sends it without a
// value. The cases use both forms, and both end in the result 0.
ReplyBuilder functions(const char* interception, const char* parent_child) {
    ReplyBuilder reply = ok(kFuncCheck);
    if (interception != nullptr) reply.param("INTERCEPTION", interception);
    if (parent_child != nullptr) reply.param("PARENTCHILD", parent_child);
    return reply;
}

// Copies the four facts out even after a failure, because several cases stop halfway and state
// which fields were already filled by then.
xbptest::Op usage() {
    return [](Kestrio& k, Outputs& out, ULVError* err) {
        // Zeroed so that fields the operation did not reach read as empty text, which the cases
        // that stop early rely on.
        BE_SAPR3_usage_measurement record{};
        const int rc = k.BE_ABAP_get_usage_measurments(&record, err);
        out["host"] = record.physical_host_name;
        out["os"] = record.os_type;
        out["version"] = record.os_version;
        out["cpus"] = record.num_cpu;
        return rc;
    };
}
// Builds the replies to the three usage requests, each of which can lack its content. A null cpus
// leaves the table out and makes the operation fail, whereas a pointer to an empty vector sends a
// table without rows, which succeeds with no CPU count. All three replies are scripted even when
// the operation is expected to stop earlier, so those cases list their shorter request sequence
// themselves.
Script usage_script(const char* opsystem, bool system_info, const std::vector<Pairs>* cpus) {
    Script script;
    ReplyBuilder parameter = ReplyBuilder::bapi("GET_PARAMETER");
    // Without FP_OPSYSTEM the operation ends after this first request and still returns 0, with
    // every checked fact empty.
    if (opsystem != nullptr) parameter.param("FP_OPSYSTEM", opsystem);
    script.push_back({"GET_PARAMETER", {parameter}});
    ReplyBuilder info = ReplyBuilder::bapi("RFC_SYSTEM_INFO");
    // Host and system name carry trailing blanks on purpose: the cases expect dbhost01 and Linux
    // without them. Without the structure the operation stops after the second request, returns 0
    // and keeps the version it already has.
    if (system_info)
        info.collection("RFCSI_EXPORT", {{"RFCSYSID", "PRD"}, {"RFCDBHOST", "dbhost01   "}, {"RFCOPSYS", "Linux  "}});
    script.push_back({"RFC_SYSTEM_INFO", {info}});
    ReplyBuilder cpu = ReplyBuilder::bapi("GET_CPU_ALL");
    if (cpus != nullptr) cpu.table("TF_CPU_ALL", *cpus, 0);
    script.push_back({"GET_CPU_ALL", {cpu}});
    return script;
}
// The full sequence, in the order the operation must follow. A case that ends early shows this by
// expecting only a leading part of it.
const std::vector<std::string> kUsageSent = {"GET_PARAMETER()", "RFC_SYSTEM_INFO()", "GET_CPU_ALL()"};
// Two rows with different counts show that only the first is used: the expected number is 8,
// neither 4 nor the sum 12.
const std::vector<Pairs> kCpus = {{{"NBR_CPU", "8"}, {"CPU_TYPE", "x86"}}, {{"NBR_CPU", "4"}}};
const std::vector<Pairs> kNoCpus = {};
// A row is present but lacks NBR_CPU. Unlike an empty table, this is expected to fail with a text
// of its own.
const std::vector<Pairs> kCpuWithoutCount = {{{"CPU_TYPE", "x86"}}};

// The URL buffer is 16 bytes of 'Z'; the operation is told it holds 8.
xbptest::Op doc_url() {
    return [](Kestrio& k, Outputs& out, ULVError* err) {
        char url[16];
        std::memset(url, 'Z', sizeof url);
        // Ends the filler at the last byte, so that the part behind the eighth byte can be read as
        // a string of seven Z.
        url[15] = '\0';
        // The size passed is 8 although the buffer is larger. For the scripted address this leaves
        // room for seven characters and the terminator, hence the expected "https:/".
        const int rc = k.BE_ABAP_get_job_doc_url(url, 8, "PAYROLL", "XBP20ACC", "SOLMAN", err);
        // The length is bounded by 8, so a text left without a terminator in its own eight bytes
        // does not run on into the filler behind them.
        out["url"] = std::string(url, strnlen(url, 8));
        // Bytes 8 to 14 must still be seven Z. Any shorter or different text means that the
        // operation wrote past the size it was given.
        out["beyond"] = std::string(url + 8);
        return rc;
    };
}
// The managed system PRD is not an argument of the call; it comes from RFCSYSID in the reply to
// RFC_SYSTEM_INFO. That is why the system request has to come first and why its failure ends the
// operation with a single request sent.
const std::string kFindSent =
    "AGS_EJR_FIND_JOBDOC_BY_NAME(IV_JOB_NAME=PAYROLL,IV_MANAGED_SYSTEM=PRD,IV_JOB_COUNT=,IV_MANAGED_SYSTEM_CIENT=)";
// Gives three kinds of reply: no RFCSI_EXPORT at all, the structure with another field but no
// RFCSYSID, and the structure with the system id. The first two fail with different texts. When
// with_export is false the second argument has no effect.
ReplyBuilder system_info(bool with_export, bool with_sysid) {
    ReplyBuilder info = ReplyBuilder::bapi("RFC_SYSTEM_INFO");
    if (with_export) info.collection("RFCSI_EXPORT", with_sysid ? Pairs{{"RFCSYSID", "PRD"}} : Pairs{{"RFCHOST", "h"}});
    return info;
}
const char* kFind = "AGS_EJR_FIND_JOBDOC_BY_NAME";

// Runs a named container command and shows the caller's buffer. The operation gets no size, yet
// the ten-character answer ABCDEFGHIJ is expected back as ABCDEFG, that is seven characters and a
// terminator. The lambda stores just the pointer to the command, so it must be given a text that
// outlives it.
xbptest::Op general(const char* command) {
    return [command](Kestrio& k, Outputs& out, ULVError* err) {
        char result[16];
        // The filler proves that a missing answer or an unreachable container leaves the buffer
        // untouched: those cases expect all 15 Z back.
        std::memset(result, 'Z', sizeof result);
        result[15] = '\0';
        const int rc = k.general_request(command, result, err);
        out["result"] = result;
        return rc;
    };
}

// Wraps the usual maker and empties the application version before the object is used. The same
// kind of object otherwise sends XBP20 and R3, as AccountCheckSendsBothVersions shows. With the
// version emptied, the check must fail before any request goes out and must leave the error text
// empty.
xbptest::Maker without_versions() {
    return [] {
        std::unique_ptr<Kestrio> k = make<Xbp1>("XBP10ACC")();
        k->SetAppVer("");
        return k;
    };
}
// There is nothing to read back, so these cases are judged by the return value, the request and
// the error alone.
xbptest::Op check_account() {
    return [](Kestrio& k, Outputs&, ULVError* err) { return k.BE_ABAP_check_account(err); };
}

// The usage cases pin how the version is cut from the system text: it starts at the first digit
// and ends before the next blank. "SunOS 6.1 SP2" gives 6.1 and "OS 10 X" gives 10; "Linux 5.14"
// has no later blank and runs to the end; "AIX" has no digit and gives its last character, X. A
// later failure keeps earlier facts, so the host is still filled when the CPU table is missing. An
// empty documentation address fails with a different text from a missing one.
INSTANTIATE_TEST_SUITE_P(
    Facts, XbpFactOps,
    ::testing::ValuesIn(std::vector<OpCase>{
        {"BothNewFunctionsActive", make<Xbp2>(), func_check(), {{kFuncCheck, {functions("X", "X")}}},
         {"BAPI_XBP_NEW_FUNC_CHECK(EXTERNAL_USER_NAME=BATCH01)"}, 0, {{"result", "2"}}, ""},
        {"InterceptionOfRelease3", make<Xbp2>(), func_check(), {{kFuncCheck, {functions("3", "XY")}}},
         {"BAPI_XBP_NEW_FUNC_CHECK(EXTERNAL_USER_NAME=BATCH01)"}, 0, {{"result", "3"}}, ""},
        {"InterceptionWithoutParentChild", make<Xbp2>(), func_check(), {{kFuncCheck, {functions("3", "")}}},
         {"BAPI_XBP_NEW_FUNC_CHECK(EXTERNAL_USER_NAME=BATCH01)"}, 0, {{"result", "0"}}, ""},
        {"NeitherFunctionReported", make<Xbp2>(), func_check(), {{kFuncCheck, {functions(nullptr, nullptr)}}},
         {"BAPI_XBP_NEW_FUNC_CHECK(EXTERNAL_USER_NAME=BATCH01)"}, 0, {{"result", "0"}}, ""},
        {"FunctionCheckRefusedLeavesTheText", make<Xbp2>(), func_check(), {{kFuncCheck, {refused(kFuncCheck)}}},
         {"BAPI_XBP_NEW_FUNC_CHECK(EXTERNAL_USER_NAME=BATCH01)"}, 1, {{"result", "u"}}, bapi_error(kFuncCheck), "", 9},
        {"UsageOfAFullAnswer", make<Xbp2>(), usage(), usage_script("SunOS 6.1 SP2", true, &kCpus), kUsageSent, 0,
         {{"host", "dbhost01"}, {"os", "Linux"}, {"version", "6.1"}, {"cpus", "8"}}, ""},
        {"UsageVersionRunsToTheEndWithoutABlank", make<Xbp2>(), usage(), usage_script("Linux 5.14", true, &kCpus),
         kUsageSent, 0, {{"version", "5.14"}}, ""},
        {"UsageVersionWithoutDigitsIsTheLastCharacter", make<Xbp2>(), usage(), usage_script("AIX", true, &kCpus),
         kUsageSent, 0, {{"version", "X"}}, ""},
        {"UsageWithoutOperatingSystemStopsAtOnce", make<Xbp2>(), usage(), usage_script(nullptr, true, &kCpus),
         {"GET_PARAMETER()"}, 0, {{"host", ""}, {"version", ""}, {"cpus", ""}}, ""},
        {"UsageWithoutSystemInfoKeepsTheVersionOnly", make<Xbp2>(), usage(), usage_script("OS 10 X", false, &kCpus),
         {"GET_PARAMETER()", "RFC_SYSTEM_INFO()"}, 0, {{"host", ""}, {"os", ""}, {"version", "10"}, {"cpus", ""}},
         ""},
        {"UsageWithoutTheCpuTable", make<Xbp2>(), usage(), usage_script("OS 10 X", true, nullptr), kUsageSent, 1,
         {{"host", "dbhost01"}, {"cpus", ""}}, "Failed to retrieve TF_CPU_ALL table from response XML"},
        {"UsageWithAnEmptyCpuTable", make<Xbp2>(), usage(), usage_script("OS 10 X", true, &kNoCpus), kUsageSent, 0,
         {{"os", "Linux"}, {"cpus", ""}}, ""},
        {"UsageWithACpuRowWithoutCount", make<Xbp2>(), usage(), usage_script("OS 10 X", true, &kCpuWithoutCount),
         kUsageSent, 1, {{"cpus", ""}}, "Failed to retrieve NBR_CPU from the first row of the TF_CPU_ALL table"},
        {"UsageNotDelivered", make<Xbp2>(), usage(), {{"GET_PARAMETER", {FakeReply::failure("container down")}}},
         {"GET_PARAMETER()"}, 1, {{"version", ""}}, "container down"},
        {"DocumentationUrlIsCutToTheBuffer", make<Xbp2>(), doc_url(),
         {{"RFC_SYSTEM_INFO", {system_info(true, true)}},
          {kFind, {ReplyBuilder::bapi(kFind).param("EV_URL", "https://solman/doc/PAYROLL")}}},
         {"RFC_SYSTEM_INFO()", kFindSent}, 0, {{"url", "https:/"}, {"beyond", "ZZZZZZZ"}}, ""},
        {"DocumentationUrlWithoutSystemInfo", make<Xbp1>("XBP10ACC"), doc_url(),
         {{"RFC_SYSTEM_INFO", {FakeReply::failure("container down")}}}, {"RFC_SYSTEM_INFO()"}, 1,
         {{"beyond", "ZZZZZZZ"}},
         "Failed to obtain job documentation for job 'PAYROLL', RFC_SYSTEM_INFO BAPI failed"},
        {"DocumentationUrlWithoutTheSystemStructure", make<Xbp2>(), doc_url(),
         {{"RFC_SYSTEM_INFO", {system_info(false, false)}}}, {"RFC_SYSTEM_INFO()"}, 1, {},
         "Failed to obtain job documentation for job 'PAYROLL', could not obtain RFCSI_EXPORT and System ID"},
        {"DocumentationUrlWithoutTheSystemId", make<Xbp2>(), doc_url(),
         {{"RFC_SYSTEM_INFO", {system_info(true, false)}}}, {"RFC_SYSTEM_INFO()"}, 1, {}, "Could not obtain System ID"},
        {"DocumentationUrlSearchFails", make<Xbp2>(), doc_url(),
         {{"RFC_SYSTEM_INFO", {system_info(true, true)}}, {kFind, {ReplyBuilder::bapi(kFind).cm_error(3, "no")}}},
         {"RFC_SYSTEM_INFO()", kFindSent}, 1, {},
         "Failed to obtain job documentation URL for job 'PAYROLL'"},
        {"DocumentationUrlMissing", make<Xbp2>(), doc_url(),
         {{"RFC_SYSTEM_INFO", {system_info(true, true)}}, {kFind, {ReplyBuilder::bapi(kFind)}}},
         {"RFC_SYSTEM_INFO()", kFindSent}, 1, {{"beyond", "ZZZZZZZ"}},
         "Failed to obtain job documentation URL for job 'PAYROLL'"},
        {"DocumentationUrlEmpty", make<Xbp2>(), doc_url(),
         {{"RFC_SYSTEM_INFO", {system_info(true, true)}}, {kFind, {ReplyBuilder::bapi(kFind).param("EV_URL", "")}}},
         {"RFC_SYSTEM_INFO()", kFindSent}, 1, {{"url", ""}},
         "Job 'PAYROLL' does not exist in Solution Manager"},
        {"AccountCheckSendsBothVersions", make<Xbp1>("XBP10ACC"), check_account(),
         {{"/ZORQVANT/CHECK_ACCOUNT", {ok("/ZORQVANT/CHECK_ACCOUNT")}}},
         {"/ZORQVANT/CHECK_ACCOUNT(XBP_VERSION=XBP20,APP_VERSION=R3)"}, 0, {}, ""},
        {"AccountCheckRefused", make<Xbp2>(), check_account(),
         {{"/ZORQVANT/CHECK_ACCOUNT", {refused("/ZORQVANT/CHECK_ACCOUNT")}}},
         {"/ZORQVANT/CHECK_ACCOUNT(XBP_VERSION=XBP20,APP_VERSION=R3)"}, 1, {}, bapi_error("/ZORQVANT/CHECK_ACCOUNT"),
         "", 9},
        {"AccountCheckWithoutVersionsSendsNothing", without_versions(), check_account(), {}, {}, 1, {}, "",
         "xbp_version and app_version should have a value"},
        {"GeneralRequestAnswerIsCutToSevenCharacters", make<Xbp2>(), general("QRNSAP_PING"),
         {{"QRNSAP_PING", {ReplyBuilder::general().element("REQUEST_RESULT", "ABCDEFGHIJ")}}}, {"QRNSAP_PING()"}, 0,
         {{"result", "ABCDEFG"}}, ""},
        {"GeneralRequestWithoutResult", make<Xbp1>("XBP10ACC"), general("QRNSAP_PING"),
         {{"QRNSAP_PING", {ReplyBuilder::general()}}}, {"QRNSAP_PING()"}, 1, {{"result", std::string(15, 'Z')}},
         "Failed to retrieve REQUEST_RESULT from response XML"},
        {"GeneralRequestNotDelivered", make<Xbp2>(), general("QRNSAP_PING"),
         {{"QRNSAP_PING", {FakeReply::failure("container down")}}}, {"QRNSAP_PING()"}, 1,
         {{"result", std::string(15, 'Z')}}, "container down"},
    }),
    xbptest::case_name);

// Both requests of the documentation URL go to the solution-manager account.
TEST_F(XbpFactOps, DocumentationUrlIsAskedOfTheSolutionManager) {
    // Scripted by hand instead of through an OpCase, because this test looks at the destination of
    // each request. Both replies are complete, so the operation reaches its second request.
    fake.script("RFC_SYSTEM_INFO", {system_info(true, true)});
    fake.script(kFind, {ReplyBuilder::bapi(kFind).param("EV_URL", "u")});
    std::unique_ptr<Kestrio> k = make<Xbp2>()();
    char url[8] = "";
    ULVError err{};
    // A failed call ends the test here and prints the error text, since the checks on the requests
    // would say little after that.
    ASSERT_EQ(k->BE_ABAP_get_job_doc_url(url, sizeof url, "PAYROLL", "XBP20ACC", "SOLMAN", &err), 0) << err.text;
    EXPECT_STREQ(url, "u");
    const auto sent = fake.requests();
    // Checked before the loop, which would otherwise pass without testing anything if no request
    // had been recorded.
    ASSERT_EQ(sent.size(), 2u);
    for (const auto& r : sent) EXPECT_EQ(r.destination, "SOLMAN") << r.key();
}

}  // namespace
