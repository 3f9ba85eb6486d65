// Job reading of the XBP classes against the in-process container: counts, selections, a job's
// definition, steps and spool attributes, external jobs, children and child detection.
#include <cstring>
#include <string>
#include <vector>

#include "tests/sapmod/xbp_op_case.h"

namespace {

using namespace xbptest;

// kHeadRows below is the text rows_of gives for these rows: fields joined by commas in braces,
// rows joined by semicolons. Change both together.
const std::vector<Pairs> kHeads = {{{"JOBNAME", "PAY"}, {"JOBCOUNT", "11111111"}},
                                   {{"JOBNAME", "PAY"}, {"JOBCOUNT", "22222222"}}};
const std::string kHeadRows = "{JOBNAME=PAY,JOBCOUNT=11111111};{JOBNAME=PAY,JOBCOUNT=22222222}";

// ---------------------------------------------------------------- selection and count

const char* kSelect = "BAPI_XBP_JOB_SELECT";
// select() passes one status string, YNYNYN, and each status field gets what is left of it from
// its own position on: PRELIM all six characters, SCHEDUL the last five (NYNYN), READY four
// (YNYN), RUNNING three (NYN), FINISHED two (YN) and ABORTED the last one (N). kSelectAnyOwner
// cuts the 12 characters USERNAME=OPS out of this text, so a change to that field has to be made
// there too.
const std::string kSelectParam =
    "JOB_SELECT_PARAM{JOBNAME=PAY*,JOBGROUP=GRP,USERNAME=OPS,FROM_DATE=20260101,FROM_TIME=000000,"
    "TO_DATE=20261231,TO_TIME=235959,NO_DATE=,WITH_PRED=X,EVENTID=EV1,EVENTPARM=P1,PRELIM=YNYNYN,SCHEDUL=NYNYN,"
    "READY=YNYN,RUNNING=NYN,FINISHED=YN,ABORTED=N,JOBCOUNT=}";
// The external user is the account's SAP user, as in every XBP call; the owner of the jobs
// sought (OPS) goes only into the structure.
const std::string kSelectXbp2 = std::string(kSelect) + "(EXTERNAL_USER_NAME=BATCH01," + kSelectParam + ",SELECTION=NC)";
// select() passes NC whichever class it runs on, but the Xbp1 request is expected without a
// SELECTION parameter. The string is built at start-up from kSelect and kSelectParam, so it has to
// stay below both.
const std::string kSelectXbp1 = std::string(kSelect) + "(EXTERNAL_USER_NAME=BATCH01," + kSelectParam + ")";
// A selection of jobs of any owner (an extract rule's empty USERNAME) still names the external user.
const std::string kSelectAnyOwner =
    std::string(kSelect) + "(EXTERNAL_USER_NAME=BATCH01," +
    std::string(kSelectParam).replace(kSelectParam.find("USERNAME=OPS"), 12, "USERNAME=") + ",SELECTION=NC)";

// Returns a closure that the case runs later, so the arguments are captured by value. Of owner
// only the pointer is kept, so pass a string literal or something else that outlives the case. An
// empty owner stands for jobs of any owner.
xbptest::Op select(int print_error = 1, const char* owner = "OPS") {
    return [print_error, owner](Kestrio& k, Outputs& out, ULVError* err) {
        // Decides how a selection without a match ends: with 1 the call returns 0 and an empty
        // table, with 0 the same reply makes it return 1.
        k.Set_if_Print_Error(print_error);
        BE_SAPR3_JCO_table table{};
        const int rc = k.BE_ABAP_job_select("NC", "PAY*", owner, "", "GRP", "20260101", "000000", "20261231", "235959",
                                            "", "X", "EV1", "P1", "YNYNYN", &table, err);
        // The rows are recorded whatever rc is, because the failure cases also check that the
        // table came back empty. It has to happen before the delete.
        out["rows"] = rows_of(table);
        BE_COMMON_JCO_table_delete(&table);
        return rc;
    };
}

// The copy selection takes no dates, group or event, and its structure is expected with NO_DATE=X.
// The status string is cut up as in select(): NNYYNN gives SCHEDUL=NYYNN, READY=YYNN, down to
// ABORTED=N.
xbptest::Op copy_select() {
    return [](Kestrio& k, Outputs& out, ULVError* err) {
        BE_SAPR3_JCO_table table{};
        const int rc = k.BE_ABAP_copy_job_select("PAY", "OPS", "X", "NNYYNN", &table, err);
        out["rows"] = rows_of(table);
        BE_COMMON_JCO_table_delete(&table);
        return rc;
    };
}

const char* kCount = "BAPI_XBP_JOB_COUNT";
// The o=42 r=3 at the end is part of the expected request. The selection requests above are
// expected without it, so the two kinds of call differ here.
const std::string kCountSent = "BAPI_XBP_JOB_COUNT(JOBNAME=PAY,EXTERNAL_USER_NAME=BATCH01) o=42 r=3";
xbptest::Op count() {
    return [](Kestrio& k, Outputs& out, ULVError* err) {
        BE_SAPR3_JCO_table table{};
        // The stale row makes clearing visible: if the call left the table alone, rows would read
        // {X=stale} instead of being empty.
        fill_table(table, "OLD", {{{"X", "stale"}}});
        // No reply here gives -1, so a recorded -1 means that the call never wrote the count.
        int n = -1;
        const int rc = k.BE_ABAP_job_count("PAY", &n, &table, err);
        out["count"] = std::to_string(n);
        out["rows"] = rows_of(table);
        BE_COMMON_JCO_table_delete(&table);
        return rc;
    };
}

// The message code is the type, the id and the number of the reply's return entry run together: E,
// XM and 057 give EXM057, followed by a space and the message text.
const std::string kNoMatch = "BAPI (BAPI_XBP_JOB_SELECT) FAILED. BAPI returned:\nEXM057 no job matches";

// Each group of cases has a fixture class of its own, because an instantiation feeds its cases to
// every TEST_P of the suite it names.
class XbpSelectOps : public xbptest::XbpOpTest {};
TEST_P(XbpSelectOps, SendsReadsAndFailsAsDefined) { run_case(); }

// A case gives its name, the object factory, the operation, the replies per function, the expected
// requests, the return code, the outputs and the error text. Both tables must be in a selection
// reply, but the rows come from JOB_HEAD: the Xbp1 case has an empty SELECTED_JOBS and still
// yields two rows. The copy selection needs JOB_HEAD alone. The count is stored before JOB_TABLE
// is read, so a reply with 7 and no table fails with count 7 and no rows. "2 jobs" counts as 2,
// since atoi stops at the first character that is no digit.
INSTANTIATE_TEST_SUITE_P(
    Selection, XbpSelectOps,
    ::testing::ValuesIn(std::vector<OpCase>{
        {"Xbp2SendsTheStatusSuffixesAndTheSelection", make<Xbp2>(), select(),
         {{kSelect, {ok(kSelect).table("SELECTED_JOBS", kHeads, 0).table("JOB_HEAD", kHeads, 0)}}}, {kSelectXbp2}, 0,
         {{"rows", kHeadRows}}, ""},
        {"AnyOwnerSendsTheAccountsUserAsExternalUser", make<Xbp2>(), select(1, ""),
         {{kSelect, {ok(kSelect).table("SELECTED_JOBS", kHeads, 0).table("JOB_HEAD", kHeads, 0)}}}, {kSelectAnyOwner},
         0, {{"rows", kHeadRows}}, ""},
        {"Xbp1SendsNoSelection", make<Xbp1>("XBP10ACC"), select(),
         {{kSelect, {ok(kSelect).table("SELECTED_JOBS", {}, 0).table("JOB_HEAD", kHeads, 0)}}}, {kSelectXbp1}, 0,
         {{"rows", kHeadRows}}, ""},
        {"NoMatchIsAnEmptySelectionWithItsText", make<Xbp2>(), select(1),
         {{kSelect, {ReplyBuilder::bapi(kSelect).ret("E", "no job matches", "XM", "057")}}}, {kSelectXbp2}, 0,
         {{"rows", ""}}, kNoMatch, "Ignoring error", 57},
        {"NoMatchWithoutPrintErrorStaysAFailure", make<Xbp2>(), select(0),
         {{kSelect, {ReplyBuilder::bapi(kSelect).ret("E", "no job matches", "XM", "057")}}}, {kSelectXbp2}, 1,
         {{"rows", ""}}, ""},
        {"SelectedJobsMissing", make<Xbp2>(), select(),
         {{kSelect, {ok(kSelect).table("JOB_HEAD", kHeads, 0)}}}, {kSelectXbp2}, 1, {{"rows", ""}},
         "Failed to retrieve SELECTED_JOBS table from response XML"},
        {"JobHeadMissing", make<Xbp2>(), select(),
         {{kSelect, {ok(kSelect).table("SELECTED_JOBS", kHeads, 0)}}}, {kSelectXbp2}, 1, {{"rows", ""}},
         "Failed to retrieve JOB_HEAD table from response XML"},
        {"CopySelectionSendsTheShortStructure", make<Xbp2>(), copy_select(),
         {{kSelect, {ok(kSelect).table("JOB_HEAD", kHeads, 0)}}},
         {"BAPI_XBP_JOB_SELECT(EXTERNAL_USER_NAME=BATCH01,JOB_SELECT_PARAM{JOBNAME=PAY,USERNAME=OPS,NO_DATE=X,"
          "PRELIM=NNYYNN,SCHEDUL=NYYNN,READY=YYNN,RUNNING=YNN,FINISHED=NN,ABORTED=N})"},
         0, {{"rows", kHeadRows}}, ""},
        {"CountThroughAtoi", make<Xbp2>(), count(),
         {{kCount, {ok(kCount).param("NUMBER_OF_JOBS", "2 jobs").table("JOB_TABLE", kHeads, 0)}}}, {kCountSent}, 0,
         {{"count", "2"}, {"rows", kHeadRows}}, ""},
        {"CountMissing", make<Xbp2>(), count(), {{kCount, {ok(kCount).table("JOB_TABLE", kHeads, 0)}}}, {kCountSent},
         1, {{"count", "-1"}}, "Value of parameter 'NUMBER_OF_JOBS' not found in response XML"},
        {"CountWithoutJobTableEmptiesTheTable", make<Xbp2>(), count(),
         {{kCount, {ok(kCount).param("NUMBER_OF_JOBS", "7")}}}, {kCountSent}, 1, {{"count", "7"}, {"rows", ""}},
         "Failed to retrieve JOB_TABLE table from response XML"},
        {"CountRefusedEmptiesTheTable", make<Xbp2>(), count(), {{kCount, {refused(kCount)}}}, {kCountSent}, 1,
         {{"count", "-1"}, {"rows", ""}}, xbptest::bapi_error(kCount), "", 9},
    }),
    xbptest::case_name);

// ---------------------------------------------------------------- definition, steps and read

const char* kReadingDef = "BAPI_XBP_JOB_DEFINITION_GET";
// The user here is the account's own, as the call in reading_definition() names none. kStepsSentAs
// is the same request with a user given by the caller.
const std::string kReadingDefSent =
    "BAPI_XBP_JOB_DEFINITION_GET(JOBNAME=PAY,JOBCOUNT=12345678,EXTERNAL_USER_NAME=BATCH01) o=42 r=3";
// STATUS and JOBCLASS are one character longer than the header keeps, so FX has to arrive as F and
// AB as A. With both servers filled, EXECSERVER is the one expected in the header.
const Pairs kHead = {{"STRTDATE", "20260102"}, {"STRTTIME", "030405"}, {"ENDDATE", "20260102"},
                     {"ENDTIME", "031500"},    {"STATUS", "FX"},       {"JOBCLASS", "AB"},
                     {"EXECSERVER", "app01_PRD_00"}, {"REAXSERVER", "app02_PRD_00"}};
const std::vector<Pairs> kSteps = {{{"PROGRAM", "RSPARAM"}}, {{"PROGRAM", "BTCTEST"}}};
const std::string kStepRows = "{PROGRAM=RSPARAM};{PROGRAM=BTCTEST}";

// The header's bytes, each NUL shown as '~'.
std::string header_bytes(const JobHeaderData& h) {
    // The length is passed so that the copy runs over the whole structure; without it the string
    // would end at the first NUL. Any change to the layout of JobHeaderData changes this text and
    // with it the expected headers below.
    std::string out(reinterpret_cast<const char*>(&h), sizeof h);
    for (char& c : out)
        if (c == '\0') c = '~';
    return out;
}

// A definition read with every output; "none" gives NULL outputs.
xbptest::Op reading_definition(int with_attrs, bool none = false) {
    // Spool and joblog start with stale content, and the header starts zeroed. The cases can so
    // tell three results apart: filled from the reply, cleared, and not touched at all.
    return [with_attrs, none](Kestrio& k, Outputs& out, ULVError* err) {
        JobHeaderData header{};
        BE_SAPR3_JCO_table steps{};
        BE_SAPR3_JCO_table spool{};
        fill_table(spool, "OLD", {{{"X", "stale"}}});
        ULVLIST_handle_typ joblog{};
        GM_PARAM_list_set(&joblog, "OLD", "stale");
        // With none set the locals are not handed over, so they are recorded below just as they
        // were prepared: a zeroed header, no steps and the stale spool and joblog.
        const int rc = none ? k.BE_ABAP_job_definition_get("PAY", "12345678", nullptr, nullptr, nullptr, nullptr,
                                                           with_attrs, err)
                            : k.BE_ABAP_job_definition_get("PAY", "12345678", &header, &steps, &spool, &joblog,
                                                           with_attrs, err);
        out["header"] = header_bytes(header);
        out["steps"] = rows_of(steps);
        out["spool"] = rows_of(spool);
        std::string pairs;
        // Goes back to the start of the list, so that the loop below sees every pair.
        GM_PARAM_list_reset(&joblog);
        char* key = nullptr;
        char* value = nullptr;
        while (GM_PARAM_list_next(&joblog, &key, &value) == GM_RC_OK) pairs += std::string(key) + "=" + value + ";";
        out["joblog"] = pairs;
        // The list and both tables belong to this closure, so it frees them on the failure path
        // too, after their content has been copied into out.
        GM_PARAM_list_clear(&joblog);
        BE_COMMON_JCO_table_delete(&steps);
        BE_COMMON_JCO_table_delete(&spool);
        return rc;
    };
}

// The pieces follow the header's fields: 14 characters each for start and end, date and time
// joined (20260102 and 030405), two each for status and class with their NUL, and 21 for the
// server name, here 12 characters and 9 NULs.
const std::string kFullHeader = "20260102030405" "20260102031500" "F~" "A~" "app01_PRD_00~~~~~~~~~";
// 53 is the size of the whole header: 14 + 14 + 2 + 2 + 21. The case with only a status and a
// server counts on the same layout, with 28 NULs in front of the status.
const std::string kEmptyHeader(53, '~');

using StepsCall = std::function<int(Kestrio&, BE_SAPR3_JCO_table*, ULVError*)>;
// Lets two calls with different arguments share one way of recording. The table is handed to the
// call empty, so rows can only come from the reply.
xbptest::Op steps_of(StepsCall call) {
    return [call](Kestrio& k, Outputs& out, ULVError* err) {
        BE_SAPR3_JCO_table steps{};
        const int rc = call(k, &steps, err);
        out["steps"] = rows_of(steps);
        BE_COMMON_JCO_table_delete(&steps);
        return rc;
    };
}
// Passes no user, so the request is expected with the account's BATCH01. An unreachable container
// makes this call return 1.
StepsCall get_job_steps() {
    return [](Kestrio& k, BE_SAPR3_JCO_table* t, ULVError* e) {
        return k.BE_ABAP_get_job_steps("PAY", "12345678", t, e);
    };
}
// Passes its own user, which is expected in the request in place of the account's. Unlike the call
// above it returns 0 when the container is not reachable, with the error text still set and no
// steps, so a return of 0 does not prove that the steps were read. A reply without STEP_TBL does
// make it fail.
StepsCall job_steps_get() {
    return [](Kestrio& k, BE_SAPR3_JCO_table* t, ULVError* e) {
        return k.BE_ABAP_job_steps_get("PAY", "12345678", "SAPUSER", t, e);
    };
}
const std::string kStepsSentAs =
    "BAPI_XBP_JOB_DEFINITION_GET(JOBNAME=PAY,JOBCOUNT=12345678,EXTERNAL_USER_NAME=SAPUSER) o=42 r=3";

const char* kRead = "BAPI_XBP_JOB_READ";
// Without a table the call gets a null pointer, and then the step count is not read either, even
// though the reply has one.
xbptest::Op job_read(bool with_table) {
    return [with_table](Kestrio& k, Outputs& out, ULVError* err) {
        BE_SAPR3_JCO_table spool{};
        // The word none cannot come from a reply used here, so finding it afterwards shows that
        // the step count was not written.
        char step_count[16] = "none";
        const int rc = k.BE_ABAP_job_read("PAY", "12345678", 2, with_table ? &spool : nullptr, step_count, err);
        out["spool"] = rows_of(spool);
        out["steps"] = step_count;
        BE_COMMON_JCO_table_delete(&spool);
        return rc;
    };
}
const std::string kReadSent =
    "BAPI_XBP_JOB_READ(JOBNAME=PAY,JOBCOUNT=12345678,EXTERNAL_USER_NAME=BATCH01,STEP_NUMBER=2) o=42 r=3";
// The step count sits in the structure JOBHEAD, spelled without the underscore that JOB_HEAD has
// in the definition reply. The spool attributes are a table beside it.
ReplyBuilder read_reply() {
    return ok(kRead).table("SPOOL_ATTR", {{{"SPOOLID", "4711"}}}, 0).collection("JOBHEAD", {{"STEPCOUNT", "3"}});
}

class XbpDefinitionOps : public xbptest::XbpOpTest {};
TEST_P(XbpDefinitionOps, SendsReadsAndFailsAsDefined) { run_case(); }

// JOB_HEAD and STEP_TBL are required when their outputs are asked for: if either is missing the
// call returns 1 and leaves both tables empty, even when the reply holds rows for one of them. The
// spool and joblog attributes are optional: with the flag set and no attributes in the reply they
// are cleared and the call still returns 0, and without the flag they keep their old content. An
// empty EXECSERVER makes the header take REAXSERVER, here app02. With null outputs even a reply
// without any of these parts is a success.
INSTANTIATE_TEST_SUITE_P(
    Definition, XbpDefinitionOps,
    ::testing::ValuesIn(std::vector<OpCase>{
        {"HeaderStepsAndAttributes", make<Xbp2>(), reading_definition(1),
         {{kReadingDef,
           {ok(kReadingDef).collection("JOB_HEAD", kHead).collection("JOBLG_ATTR", {{"LOGLEVEL", "3"}})
                .table("SPOOL_ATTR", {{{"SPOOLID", "4711"}}}, 0).table("STEP_TBL", kSteps, 0)}}},
         {kReadingDefSent}, 0,
         {{"header", kFullHeader}, {"steps", kStepRows}, {"spool", "{SPOOLID=4711}"}, {"joblog", "LOGLEVEL=3;"}},
         ""},
        {"WithoutTheFlagTheAttributesAreNotRead", make<Xbp2>(), reading_definition(0),
         {{kReadingDef, {ok(kReadingDef).collection("JOB_HEAD", kHead).collection("JOBLG_ATTR", {{"LOGLEVEL", "3"}})
                      .table("SPOOL_ATTR", {{{"SPOOLID", "4711"}}}, 0).table("STEP_TBL", kSteps, 0)}}},
         {kReadingDefSent}, 0, {{"spool", "{X=stale}"}, {"joblog", "OLD=stale;"}}, ""},
        {"MissingAttributesAreClearedOnly", make<Xbp1>("XBP10ACC"), reading_definition(1),
         {{kReadingDef, {ok(kReadingDef).collection("JOB_HEAD", kHead).table("STEP_TBL", kSteps, 0)}}},
         {"BAPI_XBP_JOB_DEFINITION_GET(JOBNAME=PAY,JOBCOUNT=12345678,EXTERNAL_USER_NAME=BATCH01) o=42 r=3"}, 0,
         {{"header", kFullHeader}, {"steps", kStepRows}, {"spool", ""}, {"joblog", ""}}, ""},
        {"ServerThatRanItWhenNoneWasAsked", make<Xbp2>(), reading_definition(0),
         {{kReadingDef, {ok(kReadingDef).collection("JOB_HEAD", {{"STATUS", "A"}, {"EXECSERVER", ""}, {"REAXSERVER", "app02"}})
                      .table("STEP_TBL", kSteps, 0)}}},
         {kReadingDefSent}, 0,
         {{"header", std::string(28, '~') + "A~~~app02" + std::string(16, '~')}, {"steps", kStepRows}}, ""},
        {"JobHeadMissingEmptiesBothTables", make<Xbp2>(), reading_definition(1),
         {{kReadingDef, {ok(kReadingDef).table("SPOOL_ATTR", {{{"SPOOLID", "4711"}}}, 0).table("STEP_TBL", kSteps, 0)}}},
         {kReadingDefSent}, 1, {{"header", kEmptyHeader}, {"steps", ""}, {"spool", ""}},
         "Failed to retrieve JOB_HEAD structure from response XML"},
        {"StepTableMissingEmptiesBothTables", make<Xbp2>(), reading_definition(1),
         {{kReadingDef, {ok(kReadingDef).collection("JOB_HEAD", kHead).table("SPOOL_ATTR", {{{"SPOOLID", "4711"}}}, 0)}}},
         {kReadingDefSent}, 1, {{"steps", ""}, {"spool", ""}}, "Failed to retrieve STEP_TBL table from response XML"},
        {"NullOutputsReadNothing", make<Xbp2>(), reading_definition(1, true), {{kReadingDef, {ok(kReadingDef)}}}, {kReadingDefSent}, 0,
         {{"header", kEmptyHeader}, {"steps", ""}, {"spool", "{X=stale}"}, {"joblog", "OLD=stale;"}}, ""},
        {"DefinitionRefused", make<Xbp2>(), reading_definition(1), {{kReadingDef, {refused(kReadingDef)}}}, {kReadingDefSent}, 1,
         {{"header", kEmptyHeader}}, xbptest::bapi_error(kReadingDef), "", 9},
        {"GetJobStepsReads", make<Xbp2>(), steps_of(get_job_steps()),
         {{kReadingDef, {ok(kReadingDef).table("STEP_TBL", kSteps, 0)}}}, {kReadingDefSent}, 0, {{"steps", kStepRows}}, ""},
        {"GetJobStepsUnreachableFails", make<Xbp2>(), steps_of(get_job_steps()), {{kReadingDef, {unreachable()}}},
         {kReadingDefSent}, 1, {{"steps", ""}}, "container not reachable", "", 5},
        {"JobStepsGetUnreachableIsNoFailure", make<Xbp2>(), steps_of(job_steps_get()), {{kReadingDef, {unreachable()}}},
         {kStepsSentAs}, 0, {{"steps", ""}}, "container not reachable", "", 5},
        {"JobStepsGetWithoutTable", make<Xbp2>(), steps_of(job_steps_get()), {{kReadingDef, {ok(kReadingDef)}}}, {kStepsSentAs},
         1, {{"steps", ""}}, "Failed to retrieve STEP_TBL table from response XML"},
        {"JobReadWithTable", make<Xbp2>(), job_read(true), {{kRead, {read_reply()}}}, {kReadSent}, 0,
         {{"spool", "{SPOOLID=4711}"}, {"steps", "3"}}, ""},
        {"JobReadWithoutTableReadsNothing", make<Xbp2>(), job_read(false), {{kRead, {read_reply()}}}, {kReadSent}, 0,
         {{"steps", "none"}}, ""},
        {"JobReadMissingPartsAreTracedOnly", make<Xbp2>(), job_read(true), {{kRead, {ok(kRead)}}}, {kReadSent}, 0,
         {{"spool", ""}, {"steps", "none"}}, ""},
    }),
    xbptest::case_name);

// ---------------------------------------------------------------- external jobs and children

xbptest::Op external() {
    return [](Kestrio& k, Outputs& out, ULVError* err) {
        BE_SAPR3_JCO_table table{};
        // One complete row, one without a count and one without a name but with an additional
        // field. The confirmation sends just the JOBNAME and JOBCOUNT that a row has, so OTHER is
        // left out of the request and no empty fields are put in.
        fill_table(table, "GIVEN", {{{"JOBNAME", "EXT1"}, {"JOBCOUNT", "00000001"}}, {{"JOBNAME", "EXT2"}},
                                    {{"JOBCOUNT", "00000003"}, {"OTHER", "x"}}});
        // The table is input and output at once. A plain Xbp1 sends nothing and an Xbp2 confirms
        // the rows, and both leave them as given; an extended Xbp1 replaces them with the
        // SELECTED_JOBS of the reply, or empties the table if that is missing.
        const int rc = k.BE_select_external_jobs(&table, "X", err);
        out["rows"] = rows_of(table);
        BE_COMMON_JCO_table_delete(&table);
        return rc;
    };
}
const char* kExternal = "/ZORQVANT/SELECT_EXTERNAL_JOBS";
const std::string kGivenRows = "{JOBNAME=EXT1,JOBCOUNT=00000001};{JOBNAME=EXT2};{JOBCOUNT=00000003,OTHER=x}";

const char* kChildren = "BAPI_XBP_JOB_CHILDREN_GET";
// The selection is a parameter because the two operations below differ in it: children() asks with
// AL, while the child detection sends NC by itself.
std::string children_sent(const char* selection, const char* jobcount = "12345678") {
    return std::string(kChildren) + "(JOBNAME=PARENT,JOBCOUNT=" + jobcount + ",SELECTION=" + selection +
           ",EXTERNAL_USER_NAME=BATCH01)";
}
const std::vector<Pairs> kTwoChildren = {{{"JOBNAME", "C1"}, {"JOBCOUNT", "00000001"}},
                                         {{"JOBNAME", "C2"}, {"JOBCOUNT", "00000002"}}};

xbptest::Op children() {
    return [](Kestrio& k, Outputs& out, ULVError* err) {
        BE_SAPR3_JCO_table table{};
        // Neither -1 nor the 99 below is an expected result, so the zeroes in the cases prove that
        // the call sets both numbers, also when it fails or sends nothing.
        int n = -1;
        unsigned rows = 99;
        const int rc = k.BE_ABAP_job_children_get("PARENT", "12345678", "AL", &n, &rows, &table, err);
        out["children"] = std::to_string(n);
        out["rows"] = std::to_string(rows);
        out["table"] = rows_of(table);
        BE_COMMON_JCO_table_delete(&table);
        return rc;
    };
}

// The status must be a single character. Both it and the flag decide whether a request is sent at
// all: with flag 0, or with a parent in status R, the cases expect none.
xbptest::Op reading_detect(const char* status, int flag) {
    return [status, flag](Kestrio& k, Outputs& out, ULVError* err) {
        // Room for one character and its NUL. The call may overwrite the status, so it needs a
        // writable copy and not the literal itself.
        char s[2];
        std::strcpy(s, status);
        // For a parent in F or A the call asks for children with the selection NC. One row turns F
        // into R, so the parent counts as active again; no rows leave the status as it was, and so
        // does a refused query, which returns 1.
        const int rc = k.BE_ABAP_detect_child("PARENT", "12345678", s, flag, err);
        out["status"] = s;
        return rc;
    };
}

class XbpExternalAndChildOps : public xbptest::XbpOpTest {};
TEST_P(XbpExternalAndChildOps, SendsReadsAndFailsAsDefined) { run_case(); }

// The number of children and the number of rows are separate results: a reply with NR_OF_CHILDREN
// 5 and two rows gives 5 and 2, and a missing number gives 0 and 2. The table has the last word,
// though: with 3 announced and no rows both are 0, and without the table the call fails and both
// are 0 again. The Xbp1 cases for children and detection have no replies and no requests, because
// that class answers 0 without asking the container and leaves the status alone.
INSTANTIATE_TEST_SUITE_P(
    ExternalAndChildren, XbpExternalAndChildOps,
    ::testing::ValuesIn(std::vector<OpCase>{
        {"Xbp1WithoutExtendedSendsNothing", make<Xbp1>("XBP10ACC"), external(), {}, {}, 0, {{"rows", kGivenRows}},
         "", "Use Extended=NO"},
        {"Xbp1ExtendedSelects", xbp1_extended(), external(),
         {{kExternal, {ok(kExternal).table("SELECTED_JOBS", kHeads, 0)}}},
         {"/ZORQVANT/SELECT_EXTERNAL_JOBS(IGNORE_DUPLICATES=X)"}, 0, {{"rows", kHeadRows}}, ""},
        {"Xbp1ExtendedWithoutTableEmptiesIt", xbp1_extended(), external(), {{kExternal, {ok(kExternal)}}},
         {"/ZORQVANT/SELECT_EXTERNAL_JOBS(IGNORE_DUPLICATES=X)"}, 1, {{"rows", ""}},
         "Failed to retrieve SELECTED_JOBS table from response XML"},
        {"Xbp2ConfirmsTheGivenJobs", make<Xbp2>(), external(),
         {{"BAPI_XBP_CONFIRM_JOB", {ok("BAPI_XBP_CONFIRM_JOB")}}},
         {"BAPI_XBP_CONFIRM_JOB(EXTERNAL_USER_NAME=BATCH01,JOBS[{JOBNAME=EXT1,JOBCOUNT=00000001},{JOBNAME=EXT2},"
          "{JOBCOUNT=00000003}]) o=42 r=3"},
         0, {{"rows", kGivenRows}}, ""},
        {"Xbp1NeverQueriesChildren", make<Xbp1>("XBP10ACC"), children(), {}, {}, 0,
         {{"children", "0"}, {"rows", "0"}, {"table", ""}}, ""},
        {"ChildrenCountedByRows", make<Xbp2>(), children(),
         {{kChildren, {ok(kChildren).param("NR_OF_CHILDREN", "5").table("JOB_CHILDREN", kTwoChildren, 0)}}},
         {children_sent("AL")}, 0,
         {{"children", "5"}, {"rows", "2"}, {"table", "{JOBNAME=C1,JOBCOUNT=00000001};{JOBNAME=C2,JOBCOUNT=00000002}"}},
         ""},
        {"ChildrenNumberMissingIsZero", make<Xbp2>(), children(),
         {{kChildren, {ok(kChildren).table("JOB_CHILDREN", kTwoChildren, 0)}}}, {children_sent("AL")}, 0,
         {{"children", "0"}, {"rows", "2"}}, ""},
        {"NoChildRowsGiveZeroes", make<Xbp2>(), children(),
         {{kChildren, {ok(kChildren).param("NR_OF_CHILDREN", "3").table("JOB_CHILDREN", {}, 0)}}},
         {children_sent("AL")}, 0, {{"children", "0"}, {"rows", "0"}}, ""},
        {"ChildrenTableMissing", make<Xbp2>(), children(),
         {{kChildren, {ok(kChildren).param("NR_OF_CHILDREN", "3")}}}, {children_sent("AL")}, 1,
         {{"children", "0"}, {"rows", "0"}, {"table", ""}}, "Failed to retrieve JOB_CHILDREN table from response XML"},
        {"DetectionOffSendsNothing", make<Xbp2>(), reading_detect("F", 0), {}, {}, 0, {{"status", "F"}}, ""},
        {"RunningParentIsNotQueried", make<Xbp2>(), reading_detect("R", 1), {}, {}, 0, {{"status", "R"}}, ""},
        {"EndedParentWithUnconfirmedChildStaysActive", make<Xbp2>(), reading_detect("F", 1),
         {{kChildren, {ok(kChildren).param("NR_OF_CHILDREN", "1").table("JOB_CHILDREN", {kTwoChildren[0]}, 0)}}},
         {children_sent("NC")}, 0, {{"status", "R"}}, ""},
        {"AbortedParentWithoutChildrenStays", make<Xbp2>(), reading_detect("A", 1),
         {{kChildren, {ok(kChildren).param("NR_OF_CHILDREN", "0").table("JOB_CHILDREN", {}, 0)}}},
         {children_sent("NC")}, 0, {{"status", "A"}}, ""},
        {"FailedDetectionKeepsTheStatus", make<Xbp2>(), reading_detect("F", 1), {{kChildren, {refused(kChildren)}}},
         {children_sent("NC")}, 1, {{"status", "F"}}, xbptest::bapi_error(kChildren), "Fail to detect children", 9},
        {"Xbp1DetectionNeverChangesTheStatus", make<Xbp1>("XBP10ACC"), reading_detect("F", 1), {}, {}, 0,
         {{"status", "F"}}, ""},
    }),
    xbptest::case_name);

}  // namespace
