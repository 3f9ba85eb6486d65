// What a job produced, read through the XBP classes against the in-process container: job logs
// as reply tables or written by the container, the failed step, spool lists of a step or of a
// page range (raw or plain), a spool request as PDF and the application-module information.
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "tests/sapmod/xbp_op_case.h"

namespace {

using namespace xbptest;

// Builds a container reply with a single element. The cases for a missing answer use the bare
// general reply instead, so an absent element and an unexpected text are tested apart.
ReplyBuilder answer(const char* element, const std::string& text) {
    return ReplyBuilder::general().element(element, text);
}

// ---------------------------------------------------------------- job log and step spool

const char* kJobLog = "BAPI_XBP_JOB_JOBLOG_READ";
// The tail after the closing parenthesis is part of the expected text. The job log, spool and PDF
// requests carry it, while the failed-step request further down does not.
const std::string kJobLogSent =
    "BAPI_XBP_JOB_JOBLOG_READ(JOBNAME=PAY,JOBCOUNT=12345678,EXTERNAL_USER_NAME=BATCH01) o=42 r=3";
// Two log rows with five fields each. Their order counts, because the rows are compared as one
// text.
const std::vector<Pairs> kProtocol = {
    {{"MSGID", "00"}, {"MSGNO", "516"}, {"TEXT", "Job started"}, {"ENTERDATE", "20260102"}, {"ENTERTIME", "030405"}},
    {{"MSGID", "00"}, {"MSGNO", "517"}, {"TEXT", "Job finished"}, {"ENTERDATE", "20260102"}, {"ENTERTIME", "031500"}}};
// kProtocol in the printed form of the table. Both constants must be changed together.
const std::string kProtocolRows =
    "{MSGID=00,MSGNO=516,TEXT=Job started,ENTERDATE=20260102,ENTERTIME=030405};"
    "{MSGID=00,MSGNO=517,TEXT=Job finished,ENTERDATE=20260102,ENTERTIME=031500}";
// Run through into_table, whose table already holds the row {X=stale}, as the stub case shows. An
// expected empty list therefore proves that the operation cleared the old row, not merely that it
// added nothing.
TableCall job_log() {
    return [](Kestrio& k, BE_SAPR3_JCO_table* t, ULVError* e) {
        return k.BE_ABAP_job_joblog_read("PAY", "12345678", t, e);
    };
}

const char* kStepSpool = "BAPI_XBP_JOB_SPOOLLIST_READ";
// STEP_NUMBER=2 is the step that step_spool passes; the other job values are the same as for the
// job log.
const std::string kStepSpoolSent =
    "BAPI_XBP_JOB_SPOOLLIST_READ(JOBNAME=PAY,JOBCOUNT=12345678,EXTERNAL_USER_NAME=BATCH01,STEP_NUMBER=2) o=42 r=3";
// Also used by the page range cases, where it stands for the regular spool list as opposed to the
// plain one.
const std::vector<Pairs> kLines = {{{"LINE", "page 1"}}, {{"LINE", "page 2"}}};
const std::string kLineRows = "{LINE=page 1};{LINE=page 2}";
// Same table handling as job_log, with the step number as the one further argument.
TableCall step_spool() {
    return [](Kestrio& k, BE_SAPR3_JCO_table* t, ULVError* e) {
        return k.BE_ABAP_job_spoollist_read("PAY", "12345678", 2, t, e);
    };
}

class XbpJobLogOps : public xbptest::XbpOpTest {};
TEST_P(XbpJobLogOps, SendsReadsAndFailsAsDefined) { run_case(); }

// Old rows must be gone both after new rows arrive and after a reply without its table, which
// fails with no rows left. The BW object answers with its stub: it sends nothing, returns 1 and
// leaves the stale row in place.
INSTANTIATE_TEST_SUITE_P(
    JobLog, XbpJobLogOps,
    ::testing::ValuesIn(std::vector<OpCase>{
        {"JobLogRowsReplaceTheStaleOnes", make<Xbp2>(), into_table(job_log()),
         {{kJobLog, {ok(kJobLog).table("JOB_PROTOCOL", kProtocol, 0)}}}, {kJobLogSent}, 0,
         {{"rows", kProtocolRows}}, ""},
        {"JobLogOnXbp1IsTheSameRequest", make<Xbp1>("XBP10ACC"), into_table(job_log()),
         {{kJobLog, {ok(kJobLog).table("JOB_PROTOCOL", kProtocol, 0)}}}, {kJobLogSent}, 0,
         {{"rows", kProtocolRows}}, ""},
        {"JobLogMissingLeavesNoRows", make<Xbp2>(), into_table(job_log()), {{kJobLog, {ok(kJobLog)}}},
         {kJobLogSent}, 1, {{"rows", ""}}, "Failed to retrieve JOB_PROTOCOL table from response XML"},
        {"JobLogRefused", make<Xbp2>(), into_table(job_log()), {{kJobLog, {refused(kJobLog)}}}, {kJobLogSent}, 1,
         {}, xbptest::bapi_error(kJobLog), "", 9},
        {"JobLogOnBwAnswersTheStub", bw2x(), into_table(job_log()), {}, {}, 1, {{"rows", "{X=stale}"}},
         stub_text("BE_ABAP_job_joblog_read")},
        {"StepSpoolRows", make<Xbp2>(), into_table(step_spool()),
         {{kStepSpool, {ok(kStepSpool).table("SPOOL_LIST", kLines, 0)}}}, {kStepSpoolSent}, 0,
         {{"rows", kLineRows}}, ""},
        {"StepSpoolMissing", make<Xbp2>(), into_table(step_spool()), {{kStepSpool, {ok(kStepSpool)}}},
         {kStepSpoolSent}, 1, {{"rows", ""}}, "Failed to retrieve SPOOL_LIST table from response XML"},
    }),
    xbptest::case_name);

// ---------------------------------------------------------------- container commands

const char* kLogRead = "QRNSAP_JOB_LOG_READ_REQUEST";
const char* kFailedStep = "QRNSAP_JOB_LOG_GET_FAILED_STEP_REQUEST";
const char* kPdf = "QRNSAP_GET_SPOOL_AS_PDF";
// The path reaches the request as the caller gave it. The doubled backslash is C++ notation for a
// single one.
const std::string kLogReadSent =
    "QRNSAP_JOB_LOG_READ_REQUEST(JOBNAME=PAY,JOBCOUNT=12345678,SYSOUT_PATH=SYSOUT\\42_3.DAT) o=42 r=3";
// Has no tail after the parenthesis, unlike the other two container commands, so it is not built
// from a shared ending.
const std::string kFailedStepSent = "QRNSAP_JOB_LOG_GET_FAILED_STEP_REQUEST(JOBNAME=PAY,JOBCOUNT=12345678)";
// The numeric flag 1 that pdf() passes is sent as the text 1; the escaping test below covers the
// value 0.
const std::string kPdfSent =
    "QRNSAP_GET_SPOOL_AS_PDF(JOB_NAME=PAY,JOB_COUNT=12345678,SYSOUT_NAME=42_3.DAT,SPOOL_ID=4711,"
    "USE_DEFAULT_SPOOL_PATH=1) o=42 r=3";

// The container writes the log itself, so no content comes back. The answer decides: OK succeeds,
// another text fails without an error text, and a reply with no answer counts as done.
xbptest::Op log_read() {
    return [](Kestrio& k, Outputs&, ULVError* err) {
        return k.BE_ABAP_direct_proc_job_joblog_read("PAY", "12345678", "SYSOUT\\42_3.DAT", err);
    };
}
xbptest::Op failed_step() {
    return [](Kestrio& k, Outputs& out, ULVError* err) {
        // Preset so the cases can tell a kept text from an emptied one. A reply without the
        // element returns 0 and keeps "old"; so do the unreachable container and the BW stub,
        // which return 1.
        char step[1000] = "old";
        const int rc = k.BE_ABAP_direct_proc_get_failed_step("PAY", "12345678", step, err);
        out["step"] = step;
        return rc;
    };
}
// preset: the record comes in with that code, so that a kept code shows.
xbptest::Op pdf(int preset = 0) {
    return [preset](Kestrio& k, Outputs&, ULVError* err) {
        // Set before the call because the refused case checks the code afterwards: the answer
        // becomes the error text while the 7 stays as it was.
        if (preset != 0) err->code = preset;
        return k.BE_ABAP_get_spool_as_pdf("PAY", "12345678", "42_3.DAT", "4711", 1, err);
    };
}

class XbpCommandOps : public xbptest::XbpOpTest {};
TEST_P(XbpCommandOps, SendsReadsAndFailsAsDefined) { run_case(); }

// Log and PDF treat a refusal differently: an answer other than OK leaves the error text empty for
// the log, but becomes the error text for the PDF. A missing answer is a success for all three
// commands. An unreachable container fails with code 5, and the request is still recorded as sent.
INSTANTIATE_TEST_SUITE_P(
    Commands, XbpCommandOps,
    ::testing::ValuesIn(std::vector<OpCase>{
        {"LogWrittenByTheContainer", make<Xbp2>(), log_read(), {{kLogRead, {answer("REQUEST_RESULT", "OK")}}},
         {kLogReadSent}, 0, {}, ""},
        {"LogAnsweredOtherwiseFailsWithoutText", make<Xbp1>("XBP10ACC"), log_read(),
         {{kLogRead, {answer("REQUEST_RESULT", "NO_LOG")}}}, {kLogReadSent}, 1, {}, "", "NO_LOG"},
        {"LogWithoutAnswerCountsAsDone", make<Xbp2>(), log_read(), {{kLogRead, {ReplyBuilder::general()}}},
         {kLogReadSent}, 0, {}, "", "failed to get result for request 'QRNSAP_JOB_LOG_READ_REQUEST'"},
        {"LogUnreachable", make<Xbp2>(), log_read(), {{kLogRead, {unreachable()}}}, {kLogReadSent}, 1, {},
         "container not reachable", "Request 'QRNSAP_JOB_LOG_READ_REQUEST' failed", 5},
        {"FailedStepCopied", make<Xbp2>(), failed_step(),
         {{kFailedStep, {answer("FAILED_STEP", "Step 002 RSPARAM ended with error")}}}, {kFailedStepSent}, 0,
         {{"step", "Step 002 RSPARAM ended with error"}}, ""},
        {"FailedStepMissingLeavesTheText", make<Xbp2>(), failed_step(), {{kFailedStep, {ReplyBuilder::general()}}},
         {kFailedStepSent}, 0, {{"step", "old"}}, ""},
        {"FailedStepUnreachable", make<Xbp2>(), failed_step(), {{kFailedStep, {unreachable()}}}, {kFailedStepSent},
         1, {{"step", "old"}}, "container not reachable", "", 5},
        {"PdfWritten", make<Xbp2>(), pdf(), {{kPdf, {answer("REQUEST_RESULT", "OK")}}}, {kPdfSent}, 0, {},
         "", ""},
        {"PdfRefusedTextBecomesTheErrorCodeKept", make<Xbp2>(), pdf(7),
         {{kPdf, {answer("REQUEST_RESULT", "Spool request 4711 has no pages")}}}, {kPdfSent}, 1, {},
         "Spool request 4711 has no pages", "", 7},
        {"PdfWithoutAnswerCountsAsDone", make<Xbp2>(), pdf(), {{kPdf, {ReplyBuilder::general()}}}, {kPdfSent}, 0,
         {}, ""},
        {"CommandOnBwAnswersTheStub", bw2x(), failed_step(), {}, {}, 1, {{"step", "old"}},
         stub_text("BE_ABAP_direct_proc_get_failed_step")},
    }),
    xbptest::case_name);

// Every value of a container command is escaped in the request text and reads back unchanged.
TEST(XbpCommandEscaping, EveryValueArrivesEscapedAndReadsBackUnchanged) {
    // This test does not use the XbpOpTest fixture, so it sets up the trace tap, the agent
    // directory and the container itself. They stay alive for all three commands in the loop.
    testsupport::TraceTap tap{1};
    testsupport::SapAgentDir dir;
    testsupport::FakeContainer fake;
    // Holds all the characters whose escaping is checked below: both angle brackets, the ampersand
    // and the double quote.
    const std::string name = "PAY<1>&\"A\"";
    const std::string count = "1&2";
    const std::string path = "SYSOUT\\<JOB>&\"x\".DAT";
    // Pairs each command with the values its request body must hold. The lambdas capture the
    // strings above by reference, which works because the array lives in the same scope.
    struct Case {
        const char* action;
        std::function<int(Kestrio&, ULVError*)> call;
        Pairs body;
    } cases[] = {
        {kLogRead,
         [&](Kestrio& k, ULVError* e) {
             return k.BE_ABAP_direct_proc_job_joblog_read(name.c_str(), count.c_str(), path.c_str(), e);
         },
         {{"JOBNAME", name}, {"JOBCOUNT", count}, {"SYSOUT_PATH", path}}},
        {kFailedStep,
         [&](Kestrio& k, ULVError* e) {
             // The buffer is needed only to make the call. Its content is not checked, as the
             // scripted reply has no failed step.
             char step[1000] = "";
             return k.BE_ABAP_direct_proc_get_failed_step(name.c_str(), count.c_str(), step, e);
         },
         {{"JOBNAME", name}, {"JOBCOUNT", count}}},
        {kPdf,
         [&](Kestrio& k, ULVError* e) {
             // The spool id gets angle brackets too, so a value other than the names is escaped as
             // well, and the flag 0 must arrive as the text 0.
             return k.BE_ABAP_get_spool_as_pdf(name.c_str(), count.c_str(), path.c_str(), "<4711>", 0, e);
         },
         {{"JOB_NAME", name}, {"JOB_COUNT", count}, {"SYSOUT_NAME", path}, {"SPOOL_ID", "<4711>"},
          {"USE_DEFAULT_SPOOL_PATH", "0"}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.action);
        // One bare reply serves all three commands, since each of them counts a missing answer as
        // done. That is why the result is expected to be 0 every time.
        const testsupport::OpOutcome o = testsupport::run_operation(
            fake, {{c.action, {ReplyBuilder::general()}}}, make<Xbp2>(),
            [&](Kestrio& k, Outputs&, ULVError* err) { return c.call(k, err); });
        EXPECT_EQ(o.result, 0) << o.text;
        // Must hold before the first request is taken from the list below. A failed ASSERT also
        // ends the whole test, so the remaining commands are not tried.
        ASSERT_EQ(o.requests.size(), 1u);
        const testsupport::RecordedRequest& r = o.requests[0];
        EXPECT_TRUE(r.well_formed) << r.parse_error;
        EXPECT_TRUE(r.oddities.empty());
        // Looks at the raw text, because the parsed values alone would not show how the characters
        // were written. All three commands carry the job name, so the same two searches fit each
        // of them.
        EXPECT_EQ(r.raw.find("PAY<1>"), std::string::npos);
        EXPECT_NE(r.raw.find("PAY&lt;1&gt;&amp;&quot;A&quot;"), std::string::npos);
        // Reads every value back from the parsed request and compares it with the original, which
        // would catch a character escaped twice or lost.
        for (const auto& [key, value] : c.body) {
            const std::string* sent = r.body_value(key);
            // Stops before the pointer is used if the element is not in the request.
            ASSERT_NE(sent, nullptr) << key;
            EXPECT_EQ(*sent, value) << key;
        }
    }
}

// ---------------------------------------------------------------- page ranges

const char* kChunk = "BAPI_XBP_JOB_READ_SINGLE_SPOOL";
// Only the later part of the request, including the closing parenthesis. The two constants below
// put the function name and the opening parenthesis in front, with or without the raw flag.
const std::string kChunkParams =
    "EXTERNAL_USER_NAME=BATCH01,FIRST_PAGE=1,LAST_PAGE=50,SPOOL_REQUEST=4711) o=42 r=3";
// The raw flag is expected as the first parameter. Without raw spool the parameter is absent
// altogether, not sent empty.
const std::string kChunkRaw = std::string(kChunk) + "(RAW=X," + kChunkParams;
const std::string kChunkPlain = std::string(kChunk) + "(" + kChunkParams;
const std::vector<Pairs> kPlain = {{{"LINE", "plain 1"}}};
// Left in the error text although the call returns 0, when the list is missing but the plain one
// has rows. An empty list leads to the same plain rows without this note.
const std::string kNoList =
    "Failed to retrieve 'SPOOL_LIST' table from response XML, trying to get spool from table 'SPOOL_LIST_PLAIN'";
// Expected whenever the plain table is missing too. If both tables are missing, this text is what
// remains, not the note above.
const std::string kNoPlain = "Failed to retrieve 'SPOOL_LIST_PLAIN' table from response XML";

// How RAW_SPOOL stands in DATA\SAP.dat for a case.
enum class Raw { kAbsent, kYes, kLowerY, kNoFile };

// An operation receives only the object, the outputs and the error record, so it cannot reach the
// fixture. This class therefore publishes its agent directory through a static pointer, which lets
// chunk() change SAP.dat.
class XbpChunkOps : public xbptest::XbpOpTest {
public:
    // The directory is a member of the base class and so already exists when its address is taken
    // here.
    XbpChunkOps() { current = &dir; }
    // Cleared when the case ends, so the pointer does not keep the address of a directory that is
    // gone.
    ~XbpChunkOps() override { current = nullptr; }
    static testsupport::SapAgentDir* current;
};
testsupport::SapAgentDir* XbpChunkOps::current = nullptr;

// Puts SAP.dat into the wanted state first and then reads pages 1 to 50, all inside the operation.
// kAbsent changes nothing and so leaves the key unset.
xbptest::Op chunk(Raw raw) {
    return [raw](Kestrio& k, Outputs& out, ULVError* err) {
        // Valid only while an XbpChunkOps case is running; outside this fixture the pointer is
        // null.
        testsupport::SapAgentDir& dir = *XbpChunkOps::current;
        if (raw == Raw::kYes) dir.sap("RAW_SPOOL", "Yes");
        if (raw == Raw::kLowerY) dir.sap("RAW_SPOOL", "y");
        // Removes the whole file, which differs from a missing key: the read still succeeds
        // without raw spool, but a note about the file stays in the error text.
        if (raw == Raw::kNoFile) std::remove((dir.path() + "/DATA/SAP.dat").c_str());
        BE_SAPR3_JCO_table table{};
        // A row from before the call. The cases that state rows do not list it, so it must be gone
        // whether the read succeeds or finds no table.
        fill_table(table, "OLD", {{{"X", "stale"}}});
        const int rc = k.BE_ABAP_job_spoollist_chunk_read("PAY", "12345678", 3, "4711", &table, 1, 50, err);
        out["rows"] = rows_of(table);
        BE_COMMON_JCO_table_delete(&table);
        return rc;
    };
}

TEST_P(XbpChunkOps, SendsReadsAndFallsBackAsDefined) { run_case(); }

// The value Yes turns raw spool on, while a lower-case y does not. The plain table comes into play
// when the regular list is empty or missing; if it is missing as well, the call fails with no
// rows.
INSTANTIATE_TEST_SUITE_P(
    PageRanges, XbpChunkOps,
    ::testing::ValuesIn(std::vector<OpCase>{
        {"RawSpoolYesAsksForTheRawSpool", make<Xbp2>(), chunk(Raw::kYes),
         {{kChunk, {ok(kChunk).table("SPOOL_LIST", kLines, 0)}}}, {kChunkRaw}, 0, {{"rows", kLineRows}}, ""},
        {"LowerCaseYDoesNot", make<Xbp2>(), chunk(Raw::kLowerY),
         {{kChunk, {ok(kChunk).table("SPOOL_LIST", kLines, 0)}}}, {kChunkPlain}, 0, {{"rows", kLineRows}}, ""},
        {"NoKeyNoRaw", make<Xbp1>("XBP10ACC"), chunk(Raw::kAbsent),
         {{kChunk, {ok(kChunk).table("SPOOL_LIST", kLines, 0)}}}, {kChunkPlain}, 0, {{"rows", kLineRows}}, ""},
        {"UnloadableFileKeepsItsNote", make<Xbp2>(), chunk(Raw::kNoFile),
         {{kChunk, {ok(kChunk).table("SPOOL_LIST", kLines, 0)}}}, {kChunkPlain}, 0, {{"rows", kLineRows}},
         "Failed to load file: 'DATA\\SAP.dat'"},
        {"EmptyListGivesThePlainRowsQuietly", make<Xbp2>(), chunk(Raw::kAbsent),
         {{kChunk, {ok(kChunk).table("SPOOL_LIST", {}, 0).table("SPOOL_LIST_PLAIN", kPlain, 0)}}}, {kChunkPlain},
         0, {{"rows", "{LINE=plain 1}"}}, ""},
        {"MissingListGivesThePlainRowsWithANote", make<Xbp2>(), chunk(Raw::kAbsent),
         {{kChunk, {ok(kChunk).table("SPOOL_LIST_PLAIN", kPlain, 0)}}}, {kChunkPlain}, 0,
         {{"rows", "{LINE=plain 1}"}}, kNoList},
        {"EmptyListWithoutPlainFails", make<Xbp2>(), chunk(Raw::kAbsent),
         {{kChunk, {ok(kChunk).table("SPOOL_LIST", {}, 0)}}}, {kChunkPlain}, 1, {{"rows", ""}}, kNoPlain},
        {"BothMissingFail", make<Xbp2>(), chunk(Raw::kAbsent), {{kChunk, {ok(kChunk)}}}, {kChunkPlain}, 1,
         {{"rows", ""}}, kNoPlain},
        {"Refused", make<Xbp2>(), chunk(Raw::kAbsent), {{kChunk, {refused(kChunk)}}}, {kChunkPlain}, 1, {},
         xbptest::bapi_error(kChunk), "", 9},
    }),
    xbptest::case_name);

// ---------------------------------------------------------------- application modules

const char* kInfo = "BAPI_XBP_APPL_INFO_GET";
const char* kContent = "BAPI_XBP_APPL_LOG_CONTENT_GET";
// The user here is the one the caller names, OTHERUSER, and not the BATCH01 that the job log and
// spool requests carry.
const std::string kInfoSent =
    "BAPI_XBP_APPL_INFO_GET(I_EXTERNAL_USER_NAME=OTHERUSER,I_JOBNAME=PAY,I_JOBCOUNT=12345678) o=42 r=3";
// The message range 1 to 1000 is not an argument of app_log; the operation supplies it.
const std::string kContentSent =
    "BAPI_XBP_APPL_LOG_CONTENT_GET(I_EXTERNAL_USER_NAME=OTHERUSER,I_LOGHANDLE=LH01,I_MESSAGES_FROM=1,"
    "I_MESSAGES_TO=1000) o=42 r=3";

// One character and its terminator. The question mark shows whether the status was written: it
// must survive the no-op classes, a missing status and a refusal.
xbptest::Op app_status() {
    return [](Kestrio& k, Outputs& out, ULVError* err) {
        char status[2] = "?";
        const int rc = k.BE_ABAP_get_app_mod_status("OTHERUSER", "PAY", "12345678", status, err);
        out["status"] = status;
        return rc;
    };
}
// Run through into_table like the job log. On XBP 1 the call returns 0 and keeps the stale row, so
// a return of 0 alone does not mean that handles were read.
TableCall app_handles() {
    return [](Kestrio& k, BE_SAPR3_JCO_table* t, ULVError* e) {
        return k.BE_ABAP_get_app_mod_loghandles("OTHERUSER", "PAY", "12345678", t, e);
    };
}
// The text buffer has exactly the caller's 1,001 bytes, so that a write past it shows.
xbptest::Op app_log() {
    return [](Kestrio& k, Outputs& out, ULVError* err) {
        std::unique_ptr<char[]> text(new char[1001]);
        // The array comes uninitialised from new, so it needs a terminator before the call. The
        // no-op cases and the missing table expect it to be still empty afterwards.
        std::strcpy(text.get(), "");
        const int rc = k.BE_ABAP_get_app_mod_log("OTHERUSER", "LH01", text.get(), err);
        out["text"] = text.get();
        return rc;
    };
}

// 40 messages of 40 characters each: far more than the text holds.
std::vector<Pairs> long_log() {
    // The buffer of 41 bytes fits the 40 characters and the terminator exactly, and the two-digit
    // number keeps all rows equally long.
    std::vector<Pairs> rows;
    for (int i = 0; i < 40; ++i) {
        char text[41];
        std::snprintf(text, sizeof text, "message %02d ......................... end", i);
        rows.push_back({{"MSG", text}});
    }
    return rows;
}
// Builds the expected text in the operation's own form, field name, colon, blank, value and line
// feed. Each message takes 5 + 40 + 1 = 46 characters, 1,840 for all 40. The cut at 1,000 keeps 21
// whole lines, 966 characters, and the first 34 of the next line, so the text may end inside a
// message.
std::string long_log_text() {
    std::string all;
    for (const Pairs& row : long_log()) all += "MSG: " + row[0].second + "\n";
    return all.substr(0, 1000);
}

class XbpAppModOps : public xbptest::XbpOpTest {};
TEST_P(XbpAppModOps, SendsReadsAndFailsAsDefined) { run_case(); }

// XBP 1 and BW objects send nothing and return 0 here, unlike the BW stub for the job log, which
// fails. For XBP 2 the tables must lie under the export part of the reply: the last argument of
// table() is 1 where the rows are found, and the same handles built with 0 count as missing. The
// log text is written field by field, each on its own line, with nothing between messages.
INSTANTIATE_TEST_SUITE_P(
    ApplicationModules, XbpAppModOps,
    ::testing::ValuesIn(std::vector<OpCase>{
        {"Xbp1StatusIsANoOp", make<Xbp1>("XBP10ACC"), app_status(), {}, {}, 0, {{"status", "?"}}, ""},
        {"Xbp1HandlesAreANoOp", make<Xbp1>("XBP10ACC"), into_table(app_handles()), {}, {}, 0,
         {{"rows", "{X=stale}"}}, ""},
        {"Xbp1LogIsANoOp", make<Xbp1>("XBP10ACC"), app_log(), {}, {}, 0, {{"text", ""}}, ""},
        {"BwStatusIsANoOp", bw2x(), app_status(), {}, {}, 0, {{"status", "?"}}, ""},
        {"BwLogIsANoOp", bw2x(), app_log(), {}, {}, 0, {{"text", ""}}, ""},
        {"StatusForTheCallersOwner", make<Xbp2>(), app_status(),
         {{kInfo, {ok(kInfo).param("E_JOB_STATUS", "F")}}}, {kInfoSent}, 0, {{"status", "F"}}, ""},
        {"StatusMissingFailsWithoutText", make<Xbp2>(), app_status(), {{kInfo, {ok(kInfo)}}}, {kInfoSent}, 1,
         {{"status", "?"}}, ""},
        {"StatusRefused", make<Xbp2>(), app_status(), {{kInfo, {refused(kInfo)}}}, {kInfoSent}, 1,
         {{"status", "?"}}, xbptest::bapi_error(kInfo), "", 9},
        {"HandlesFromUnderExport", make<Xbp2>(), into_table(app_handles()),
         {{kInfo, {ok(kInfo).table("E_T_LOGHANDLES", {{{"LOGHANDLE", "LH01"}}, {{"LOGHANDLE", "LH02"}}}, 1)}}},
         {kInfoSent}, 0, {{"rows", "{LOGHANDLE=LH01};{LOGHANDLE=LH02}"}}, ""},
        {"HandlesBesideExportAreMissing", make<Xbp2>(), into_table(app_handles()),
         {{kInfo, {ok(kInfo).table("E_T_LOGHANDLES", {{{"LOGHANDLE", "LH01"}}}, 0)}}}, {kInfoSent}, 1,
         {{"rows", ""}}, "Failed to retrieve E_T_LOGHANDLES table from response XML"},
        {"LogTextFieldByField", make<Xbp2>(), app_log(),
         {{kContent,
           {ok(kContent).table("E_T_MESSAGES",
                               {{{"MSGTY", "I"}, {"TEXT", "Posting run started"}}, {{"MSGTY", "E"}, {"TEXT", "Lock"}}},
                               1)}}},
         {kContentSent}, 0, {{"text", "MSGTY: I\nTEXT: Posting run started\nMSGTY: E\nTEXT: Lock\n"}}, ""},
        {"LogTextKeptToOneThousand", make<Xbp2>(), app_log(),
         {{kContent, {ok(kContent).table("E_T_MESSAGES", long_log(), 1)}}}, {kContentSent}, 0,
         {{"text", long_log_text()}}, ""},
        {"LogMessagesMissing", make<Xbp2>(), app_log(), {{kContent, {ok(kContent)}}}, {kContentSent}, 1,
         {{"text", ""}}, "Failed to retrieve E_T_MESSAGES table from response XML"},
    }),
    xbptest::case_name);

}  // namespace
