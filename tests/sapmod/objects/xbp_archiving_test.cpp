// Data archiving and batch input through the XBP classes against the in-process container:
// the write job's pre-checks, detection of an archiving session's jobs, its session number
// (waited for through the clock seam), the archiving lists and write program, starting and
// watching batch-input sessions, and the clean-up of obsolete jobs.
#include <memory>
#include <string>
#include <vector>

#include "tests/sapmod/xbp_op_case.h"
#include "tests/support/fake_clock.h"

namespace {

using testsupport::RequestAttrs;
using namespace xbptest;

// ---------------------------------------------------------------- pre-checks of the write job

const char* kPre = "/ZORQVANT/DA_PRE_CHECKS";
// The request the unchanged pre_checks() must produce. Its four values come from the four
// attributes below, so changing a default there means changing this text too.
const std::string kPreSent =
    "/ZORQVANT/DA_PRE_CHECKS(ARCOBJ=FI_DOCUMNT,WRITE_VARIANT=NIGHTLY,CHECK_SESSIONS=X,CHECK_VARIANT=X) o=42 r=3";
// Keys under which step one is looked up in the request after the call. The test never sets them
// itself, so a value found there was put in by the operation.
const std::string kProgram = RequestAttrs::step_name(1, "PROGRAM");
const std::string kStepType = RequestAttrs::step_name(1, "STEP_TYPE");

// The write job's request; override replaces one attribute's value (an empty value leaves it out).
xbptest::Op pre_checks(std::string key = "", std::string value = "") {
    // Key and value are captured by value because the returned function runs after pre_checks has
    // returned and its parameters are gone.
    return [key, value](Kestrio& k, Outputs& out, ULVError* err) {
        Pairs attrs = {{"SAPR3-DA_ARC_OBJ", "FI_DOCUMNT"},
                       {RequestAttrs::step_name(1, "VAR-NAME"), "NIGHTLY"},
                       {"SAPR3-DA_CHECK_SESSIONS", "X"},
                       {"SAPR3-DA_CHECK_VARIANT", "X"}};
        RequestAttrs request;
        for (const auto& [name, v] : attrs) {
            // An empty key matches none of the names, so pre_checks() sends all four defaults.
            // With key SAPR3-DA_ARC_OBJ and an empty value, the match yields an empty string, the
            // next line skips the attribute, and the mandatory-keyword case gets a request without
            // it.
            const std::string& given = name == key ? value : v;
            if (!given.empty()) request.add(name, given);
        }
        // The starting text shows whether the call wrote to the buffer. The refused case still
        // expects "none", while the open-session case expects the program name although the call
        // fails.
        char write_pgm[256] = "none";
        const int rc = k.BE_da_pre_checks(request.get(), write_pgm, err);
        out["program"] = write_pgm;
        // Read from the same request object after the call, because appending the step changes the
        // caller's request. The two values are joined with a slash, so one comparison covers both:
        // "FI_DOCUMNT_WRI/A" after a passed check.
        out["step"] = request.value(kProgram) + "/" + request.value(kStepType);
        return rc;
    };
}
// A blank flag means the check passed and "X" means it failed. The write program is in the reply
// either way, so a failing case shows that the flags, and not a missing program, keep the step
// out.
ReplyBuilder checked(const char* sessions_failed, const char* variant_failed) {
    return ok(kPre)
        .param("WRITE_PROGRAM", "FI_DOCUMNT_WRI")
        .param("CHECK_SESSIONS_FAILED", sessions_failed)
        .param("CHECK_VARIANT_FAILED", variant_failed);
}
// What the joined step output looks like when neither key was added to the request.
const std::string kNoStep = "<absent>/<absent>";

// A fixture of its own keeps this table separate: googletest runs the tests of a fixture with the
// parameters of each suite instantiated for it, so sharing one would mix the tables.
class XbpPreChecks : public xbptest::XbpOpTest {};
TEST_P(XbpPreChecks, SendsChecksAndAppendsAsDefined) { run_case(); }

// Each row gives a name, the object, the operation, the scripted replies, the requests expected in
// order, the return code, the outputs and the error text. Rows with empty reply and request lists
// prove that bad input is turned down before anything is sent: a missing archiving object, a
// 15-character variant or a two-letter flag. A reply without the two flags counts as passed. When
// both flags are "X", the two messages are joined in one error, open session first.
INSTANTIATE_TEST_SUITE_P(
    WriteJob, XbpPreChecks,
    ::testing::ValuesIn(std::vector<OpCase>{
        {"PassedChecksMakeStepOneTheWriteProgram", make<Xbp2>(), pre_checks(), {{kPre, {checked(" ", " ")}}},
         {kPreSent}, 0, {{"program", "FI_DOCUMNT_WRI"}, {"step", "FI_DOCUMNT_WRI/A"}}, ""},
        {"FlagsLeftOutPassToo", make<Xbp1>("XBP10ACC"), pre_checks(),
         {{kPre, {ok(kPre).param("WRITE_PROGRAM", "FI_DOCUMNT_WRI")}}}, {kPreSent}, 0,
         {{"step", "FI_DOCUMNT_WRI/A"}}, ""},
        {"OpenSessionStopsTheJob", make<Xbp2>(), pre_checks(), {{kPre, {checked("X", " ")}}}, {kPreSent}, 1,
         {{"program", "FI_DOCUMNT_WRI"}, {"step", kNoStep}}, "Incomplete Archiving session exists."},
        {"TwinVariantStopsTheJob", make<Xbp2>(), pre_checks(), {{kPre, {checked(" ", "X")}}}, {kPreSent}, 1,
         {{"step", kNoStep}}, "Archiving job with the same variant exists."},
        {"BothChecksFailedNameBoth", make<Xbp2>(), pre_checks(), {{kPre, {checked("X", "X")}}}, {kPreSent}, 1,
         {{"step", kNoStep}},
         "Incomplete Archiving session exists. Archiving job with the same variant exists."},
        {"RefusedAppendsNothing", make<Xbp2>(), pre_checks(), {{kPre, {refused(kPre)}}}, {kPreSent}, 1,
         {{"program", "none"}, {"step", kNoStep}}, xbptest::bapi_error(kPre), "", 9},
        {"ArchivingObjectIsMandatory", make<Xbp2>(), pre_checks("SAPR3-DA_ARC_OBJ", ""), {}, {}, 1,
         {{"step", kNoStep}}, "The keyword 'SAPR3-DA_ARC_OBJ' is mandatory.", "", 3},
        {"VariantLongerThanAStepVariantIsRefused", make<Xbp2>(),
         pre_checks(RequestAttrs::step_name(1, "VAR-NAME"), "VARIANT_OF_15CH"), {}, {}, 1, {{"step", kNoStep}},
         "Value 'VARIANT_OF_15CH' is too long for key 'SAPR3-STEP-S01-VAR-NAME'."},
        {"CheckFlagHoldsOneLetter", make<Xbp2>(), pre_checks("SAPR3-DA_CHECK_VARIANT", "XX"), {}, {}, 1,
         {{"step", kNoStep}}, "Value 'XX' is too long for key 'SAPR3-DA_CHECK_VARIANT'."},
    }),
    xbptest::case_name);

// ---------------------------------------------------------------- detection and session number

const char* kDetect = "/ZORQVANT/DA_DETECT_JOBS";
// Takes the short code that goes over the wire, not the word given to the operation:
// detect("STORE") is paired with detect_sent("STO"), and detect("DELETE") with detect_sent("DEL").
// "END" is the same in both.
std::string detect_sent(const char* type) {
    return std::string(kDetect) + "(ARCOBJ=FI_DOCUMNT,JOBTYPE=" + type +
           ",SESSION_NBR=000123,EXTERNAL_USER_NAME=BATCH01)";
}
const std::vector<Pairs> kDetected = {{{"JOBNAME", "ARV_FI_DOCUMNT_DEL"}, {"JOBCOUNT", "00000001"}}};
xbptest::Op detect(const char* type) {
    return [type](Kestrio& k, Outputs& out, ULVError* err) {
        BE_SAPR3_JCO_table jobs{};
        // A leftover row shows when the table is emptied. A refused job type leaves "{X=stale}" in
        // place, a reply without SELECTED_JOBS leaves no rows, and a good reply leaves just the
        // detected row under the new table name.
        fill_table(jobs, "OLD", {{{"X", "stale"}}});
        // Stays "?" when the reply has no ALL_JOB_DETECTED, which is still a success, as the
        // DELETE case shows.
        char all[8] = "?";
        const int rc = k.BE_detect_da_jobs("FI_DOCUMNT", type, "000123", all, &jobs, err);
        out["all"] = all;
        out["name"] = jobs.name;
        out["rows"] = rows_of(jobs);
        // The table belongs to this operation, so it is freed here on success and failure alike,
        // and only after its name and rows have been read into the outputs.
        BE_COMMON_JCO_table_delete(&jobs);
        return rc;
    };
}

const char* kSession = "/ZORQVANT/DA_GET_SESSION_NBR";
const std::string kSessionSent = "/ZORQVANT/DA_GET_SESSION_NBR(JOBNAME=ARCHW,JOBCOUNT=12345678)";
// The waits are counted on a fake clock.
xbptest::Op session_nbr() {
    return [](Kestrio& k, Outputs& out, ULVError* err) {
        // Must exist before the call and until slept_ms() is read: the waits are then added up on
        // the fake clock and the case does not really sleep for seconds.
        testsupport::ScopedFakeClock clock;
        // Room for six digits such as "000123" and the terminator. "old" remains when no session
        // number is delivered.
        char session[7] = "old";
        const int rc = k.BE_ABAP_get_da_session_nbr("ARCHW", "12345678", session, err);
        out["session"] = session;
        out["slept"] = std::to_string(clock->slept_ms());
        return rc;
    };
}
const FakeReply kSessionOk = ok(kSession).param("SESSION_NBR", "000123");
// Its text differs from that of a plain refusal, so the case with five failed tries can tell that
// the last error is reported and not one of the earlier ones.
const FakeReply kSessionBusy = refused(kSession, "busy");

class XbpArchivingRun : public xbptest::XbpOpTest {};
TEST_P(XbpArchivingRun, SendsReadsAndFailsAsDefined) { run_case(); }

// The session cases fix the timing: a wait of 2000 ms comes before each try, the first included.
// Success at once therefore sleeps 2000, success on the third try 6000, and five refusals 10000,
// after which the call gives up. Only a refusal is retried; an accepted reply without SESSION_NBR
// ends with return code 0 and the buffer unchanged. The BW object fails with its stub text and
// sends nothing.
INSTANTIATE_TEST_SUITE_P(
    Detection, XbpArchivingRun,
    ::testing::ValuesIn(std::vector<OpCase>{
        {"StoreIsSentAsSto", make<Xbp2>(), detect("STORE"),
         {{kDetect, {ok(kDetect).param("ALL_JOB_DETECTED", "X").table("SELECTED_JOBS", kDetected, 0)}}},
         {detect_sent("STO")}, 0,
         {{"all", "X"}, {"name", "SELECTED_JOBS"},
          {"rows", "{JOBNAME=ARV_FI_DOCUMNT_DEL,JOBCOUNT=00000001}"}},
         ""},
        {"DeleteIsSentAsDel", make<Xbp1>("XBP10ACC"), detect("DELETE"),
         {{kDetect, {ok(kDetect).table("SELECTED_JOBS", kDetected, 0)}}}, {detect_sent("DEL")}, 0,
         {{"all", "?"}, {"rows", "{JOBNAME=ARV_FI_DOCUMNT_DEL,JOBCOUNT=00000001}"}}, ""},
        {"OtherTypeRefusedBeforeAnyRequest", make<Xbp2>(), detect("STOR"), {}, {}, 1, {{"rows", "{X=stale}"}},
         "Value 'STOR' is not valid for key 'SAPR3-DA_JOB_TYPE'."},
        {"SelectedJobsMissing", make<Xbp2>(), detect("END"), {{kDetect, {ok(kDetect)}}}, {detect_sent("END")}, 1,
         {{"rows", ""}}, "Failed to retrieve SELECTED_JOBS table from response XML"},
        {"SessionAfterTwoSeconds", make<Xbp2>(), session_nbr(), {{kSession, {kSessionOk}}}, {kSessionSent}, 0,
         {{"session", "000123"}, {"slept", "2000"}}, ""},
        {"SessionRetriedAfterEachWait", make<Xbp2>(), session_nbr(),
         {{kSession, {kSessionBusy, kSessionBusy, kSessionOk}}}, {kSessionSent, kSessionSent, kSessionSent}, 0,
         {{"session", "000123"}, {"slept", "6000"}}, ""},
        {"SessionMissingIsQuiet", make<Xbp2>(), session_nbr(), {{kSession, {ok(kSession)}}}, {kSessionSent}, 0,
         {{"session", "old"}}, ""},
        {"FiveFailedTriesGiveTheLastError", make<Xbp2>(), session_nbr(),
         {{kSession, {kSessionBusy, kSessionBusy, kSessionBusy, kSessionBusy, refused(kSession)}}},
         std::vector<std::string>(5, kSessionSent), 1, {{"session", "old"}, {"slept", "10000"}},
         xbptest::bapi_error(kSession), "", 9},
        {"BwHasNoSessions", bw2x(), session_nbr(), {}, {}, 1, {{"session", "old"}},
         stub_text("BE_ABAP_get_da_session_nbr")},
    }),
    xbptest::case_name);

// ---------------------------------------------------------------- lists, write program, batch input

TableCall arc_objects() {
    // The pattern is passed on as it is and appears as GEN_ARC_OBJ_NAME=FI* in the expected
    // request. into_table turns such a table call into an operation that the cases can run.
    return [](Kestrio& k, BE_SAPR3_JCO_table* t, ULVError* e) { return k.BE_ABAP_get_arc_obj_list("FI*", t, e); };
}
TableCall sessions() {
    return [](Kestrio& k, BE_SAPR3_JCO_table* t, ULVError* e) {
        return k.BE_ABAP_get_da_session_list("FI_DOCUMNT", t, e);
    };
}
TableCall queues() {
    // Only the pattern is given here. The CLIENT=200 in the expected request has to come from the
    // object itself.
    return [](Kestrio& k, BE_SAPR3_JCO_table* t, ULVError* e) { return k.BE_ABAP_get_qid_list("MAP*", t, e); };
}
xbptest::Op write_program() {
    return [](Kestrio& k, Outputs& out, ULVError* err) {
        // Forty characters and the terminator. A reply without WRITE_PROGRAM leaves "old" here and
        // still returns 0.
        char program[41] = "old";
        const int rc = k.BE_ABAP_da_get_write_pgm("FI_DOCUMNT", program, err);
        out["program"] = program;
        return rc;
    };
}
xbptest::Op bi_start(const char* queue_id) {
    // Only the pointer is captured, so the queue id must outlive the case: pass a string literal
    // or null, never the c_str() of a temporary.
    return [queue_id](Kestrio& k, Outputs& out, ULVError* err) {
        // A queue id such as "20260102030405000123" has 20 characters and fills this buffer
        // exactly with its terminator. The job count below likewise needs eight plus one.
        char actual[21] = "old";
        char jobcount[9] = "old";
        const int rc = k.BE_ABAP_bi_start("MAP1", queue_id, actual, jobcount, "", err);
        out["actual"] = actual;
        out["jobcount"] = jobcount;
        return rc;
    };
}
xbptest::Op bi_monitor() {
    return [](Kestrio& k, Outputs& out, ULVError* err) {
        // One status letter and the terminator. Unlike the write program, a missing STATUS is an
        // error, and "?" shows that the buffer was left alone.
        char status[2] = "?";
        const int rc = k.BE_ABAP_bi_monitor("MAP1", "Q1", status, err);
        out["status"] = status;
        return rc;
    };
}
xbptest::Op obsolete() {
    // There is no output to record, so these cases rest on the request sent, the return code and
    // the error text.
    return [](Kestrio& k, Outputs&, ULVError* err) { return k.BE_ABAP_del_obsolete_jobs(err); };
}

const char* kArc = "/ZORQVANT/DA_GET_ARC_OBJ_LIST";
const char* kSessions = "/ZORQVANT/DA_GET_SESSION_LIST";
const char* kQid = "/ZORQVANT/GET_QID_LIST";
const char* kWrite = "/ZORQVANT/DA_GET_WRITE_PGM";
const char* kStart = "/ZORQVANT/BI_START";
const char* kMonitor = "/ZORQVANT/BI_MONITOR";
const char* kObsolete = "/ZORQVANT/DEL_OBSOLETE_JOBS";
const std::string kQidSent = "/ZORQVANT/GET_QID_LIST(GEN_SESSION_NAME=MAP*,CLIENT=200) o=42 r=3";
// Shared by both start cases: a null queue id is sent as an empty QID field instead of being left
// out or refused.
const std::string kStartSent =
    "/ZORQVANT/BI_START(MAP_NAME=MAP1,QID=,EXTERNAL_USER_NAME=BATCH01,TARGET_SERVER=) o=42 r=3";
const std::string kMonitorSent = "/ZORQVANT/BI_MONITOR(MAP_NAME=MAP1,QID=Q1) o=42 r=3";

class XbpArchivingLists : public xbptest::XbpOpTest {};
TEST_P(XbpArchivingLists, SendsReadsAndFailsAsDefined) { run_case(); }

// The rows separate required from optional reply parts. A missing table fails the call and leaves
// no rows, and a missing STATUS fails it too. A missing WRITE_PROGRAM or ACTUAL_QID is accepted,
// and the caller's buffer keeps its old text.
INSTANTIATE_TEST_SUITE_P(
    ListsAndBatchInput, XbpArchivingLists,
    ::testing::ValuesIn(std::vector<OpCase>{
        {"ArchivingObjects", make<Xbp2>(), into_table(arc_objects()),
         {{kArc, {ok(kArc).table("ARC_OBJ_TABLE", {{{"OBJECT", "FI_DOCUMNT"}}}, 0)}}},
         {"/ZORQVANT/DA_GET_ARC_OBJ_LIST(GEN_ARC_OBJ_NAME=FI*)"}, 0, {{"rows", "{OBJECT=FI_DOCUMNT}"}}, ""},
        {"ArchivingObjectsMissing", make<Xbp2>(), into_table(arc_objects()), {{kArc, {ok(kArc)}}},
         {"/ZORQVANT/DA_GET_ARC_OBJ_LIST(GEN_ARC_OBJ_NAME=FI*)"}, 1, {{"rows", ""}},
         "Failed to retrieve ARC_OBJ_TABLE table from response XML"},
        {"Sessions", make<Xbp1>("XBP10ACC"), into_table(sessions()),
         {{kSessions, {ok(kSessions).table("SESSION_TABLE", {{{"DOCUMENT", "000123"}}}, 0)}}},
         {"/ZORQVANT/DA_GET_SESSION_LIST(ARC_OBJ=FI_DOCUMNT)"}, 0, {{"rows", "{DOCUMENT=000123}"}}, ""},
        {"SessionsRefused", make<Xbp2>(), into_table(sessions()), {{kSessions, {refused(kSessions)}}},
         {"/ZORQVANT/DA_GET_SESSION_LIST(ARC_OBJ=FI_DOCUMNT)"}, 1, {}, xbptest::bapi_error(kSessions), "", 9},
        {"QueuesOfTheObjectsClient", make<Xbp2>(), into_table(queues()),
         {{kQid, {ok(kQid).table("QID_TABLE", {{{"MAPNAME", "MAP1"}, {"QID", "Q1"}}}, 0)}}}, {kQidSent}, 0,
         {{"rows", "{MAPNAME=MAP1,QID=Q1}"}}, ""},
        {"QueuesMissing", make<Xbp2>(), into_table(queues()), {{kQid, {ok(kQid)}}}, {kQidSent}, 1, {{"rows", ""}},
         "Failed to retrieve QID_TABLE table from response XML"},
        {"WriteProgram", make<Xbp2>(), write_program(),
         {{kWrite, {ok(kWrite).param("WRITE_PROGRAM", "FI_DOCUMNT_WRI")}}},
         {"/ZORQVANT/DA_GET_WRITE_PGM(ARCOBJ=FI_DOCUMNT)"}, 0, {{"program", "FI_DOCUMNT_WRI"}}, ""},
        {"WriteProgramMissingIsQuiet", make<Xbp2>(), write_program(), {{kWrite, {ok(kWrite)}}},
         {"/ZORQVANT/DA_GET_WRITE_PGM(ARCOBJ=FI_DOCUMNT)"}, 0, {{"program", "old"}}, ""},
        {"StartWithoutQueueSendsItEmpty", make<Xbp2>(), bi_start(nullptr),
         {{kStart, {ok(kStart).param("JOBCOUNT", "87654321")}}}, {kStartSent}, 0,
         {{"jobcount", "87654321"}, {"actual", "old"}}, ""},
        {"StartReadsTheActualQueue", make<Xbp2>(), bi_start(""),
         {{kStart, {ok(kStart).param("JOBCOUNT", "87654321").param("ACTUAL_QID", "20260102030405000123")}}},
         {kStartSent}, 0, {{"jobcount", "87654321"}, {"actual", "20260102030405000123"}}, ""},
        {"MonitorStatus", make<Xbp2>(), bi_monitor(), {{kMonitor, {ok(kMonitor).param("STATUS", "F")}}},
         {kMonitorSent}, 0, {{"status", "F"}}, ""},
        {"MonitorStatusMissing", make<Xbp2>(), bi_monitor(), {{kMonitor, {ok(kMonitor)}}}, {kMonitorSent}, 1,
         {{"status", "?"}}, "Failed to retrieve STATUS  from response XML"},
        {"ObsoleteJobs", make<Xbp2>(), obsolete(), {{kObsolete, {ok(kObsolete)}}}, {"/ZORQVANT/DEL_OBSOLETE_JOBS()"},
         0, {}, ""},
        {"ObsoleteJobsRefused", make<Xbp1>("XBP10ACC"), obsolete(), {{kObsolete, {refused(kObsolete)}}},
         {"/ZORQVANT/DEL_OBSOLETE_JOBS()"}, 1, {}, xbptest::bapi_error(kObsolete), "", 9},
    }),
    xbptest::case_name);

}  // namespace
