// Process chains of BW30B: status, restart, job lists and the submission of PC_RUN_ORG runs,
// through the in-process container.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include "jobs/be_bw.h"
#include "tests/sapmod/bw_test_util.h"

namespace {

using namespace bwtest;

// An empty manual leaves E_MANUAL_ABORT out of the reply, so an empty text in the case table means
// that SAP did not send the field, while a blank means that it was sent without a mark.
ReplyBuilder chain_status(const std::string& status, const std::string& manual = "") {
    ReplyBuilder r = ReplyBuilder::bapi("RSPC_API_CHAIN_GET_STATUS").param("E_STATUS", status);
    if (!manual.empty()) r.param("E_MANUAL_ABORT", manual);
    return r.param("E_MESSAGE", "chain message");
}

class PcOperationTest : public BwFixture {};

// A, P, Q and Y count as running (R), G as finished (F), R and X as aborted (A). The letters in
// and out differ: SAP's R comes back as A, and SAP's F is no known status. The other values tried,
// blank and empty included, end with 5.
TEST_F(PcOperationTest, ChainStatusConvertsSapStatusAndReportsManualAborts) {
    struct Case {
        const char* e_status;
        const char* manual;
        int result;
        const char* letter;
        const char* flag;
    } cases[] = {
        {"A", "", 0, "R", "-"}, {"P", "", 0, "R", "-"}, {"Q", "", 0, "R", "-"}, {"Y", "", 0, "R", "-"},
        {"G", "", 0, "F", "-"}, {"R", "", 0, "A", "-"}, {"X", "", 0, "A", "-"}, {"F", "", 5, "?", "-"},
        {"S", "", 5, "?", "-"}, {" ", "", 5, "?", "-"}, {"", "", 5, "?", "-"}, {"A", "X", 0, "R", "X"},
        {"F", "X", 5, "?", "X"}, {"R", " ", 0, "A", "-"},
    };
    for (const Case& c : cases) {
        RequestAttrs request;
        OpOutcome o = testsupport::run_call(
            fake, {{"RSPC_API_CHAIN_GET_STATUS", {chain_status(c.e_status, c.manual)}}},
            [&](Outputs& out, ULVError* err) {
                // The presets show what the call leaves alone: a result of 5 keeps the ? in the
                // letter, but the abort flag is still set when SAP sends X with an unknown status,
                // as the case F with X expects.
                char letter[2] = "?", flag[2] = "-";
                int rc = make_bw<BW30B>()->pc_status_get("ZCHAIN", "LOG1", letter, flag, request.get(), err);
                out["letter"] = letter;
                out["flag"] = flag;
                return rc;
            });
        std::string label = std::string("'") + c.e_status + "' manual '" + c.manual + "'";
        EXPECT_EQ(o.result, c.result) << label << "\n" << describe(o);
        EXPECT_EQ(o.outputs["letter"], c.letter) << label;
        EXPECT_EQ(o.outputs["flag"], c.flag) << label;
        EXPECT_EQ(o.signatures,
                  std::vector<std::string>{"RSPC_API_CHAIN_GET_STATUS(I_CHAIN=ZCHAIN,I_LOGID=LOG1) o=ORD1 r=1"})
            << label;
        if (c.result == 5) {
            EXPECT_EQ(o.text, ">>> ERROR: NO STATUS for Log. ID:|LOG1|\tCHAIN ID:|ZCHAIN|") << label;
        }
    }
    // Not polling is asked for by a value beginning with X; no E_STATUS fails with the lookup's text.
    RequestAttrs no_poll{{"SAPR3-PC_DONT_POLL", "Xyes"}};
    // The reply has no E_STATUS at all, which ends with 1 and the lookup's text, while an empty
    // E_STATUS in the table above ends with 5. The attribute value Xyes is reduced to
    // I_DONT_POLL=X in the request.
    OpOutcome o = testsupport::run_call(
        fake, {{"RSPC_API_CHAIN_GET_STATUS", {ReplyBuilder::bapi("RSPC_API_CHAIN_GET_STATUS")}}},
        [&](Outputs&, ULVError* err) {
            char letter[2] = "?", flag[2] = "-";
            return make_bw<BW30B>()->pc_status_get("ZCHAIN", "LOG1", letter, flag, no_poll.get(), err);
        });
    EXPECT_EQ(o.result, 1);
    EXPECT_EQ(o.text, "Value of parameter 'E_STATUS' not found in response XML");
    EXPECT_EQ(o.signatures, std::vector<std::string>{
                                "RSPC_API_CHAIN_GET_STATUS(I_CHAIN=ZCHAIN,I_LOGID=LOG1,I_DONT_POLL=X) o=ORD1 r=1"});
}

TEST_F(PcOperationTest, RemoveScheduleRestartAndJobListAnswers) {
    // An empty chain id is refused before a request goes out, so the script can be empty.
    OpOutcome o = testsupport::run_call(fake, {}, [&](Outputs&, ULVError* err) {
        return make_bw<BW30B>()->pc_remove_schedule("", err);
    });
    EXPECT_EQ(o.result, 1);
    EXPECT_EQ(o.text, ">>> ERROR: NO Process Chain CHAIN_ID value");
    EXPECT_TRUE(o.signatures.empty());

    // The %s in the log id must reach both the request and the error text unchanged: if the id
    // were used as a format string, it would be replaced. The failure's code 17 is handed on, and
    // the id is added behind its text.
    o = testsupport::run_call(fake, {{"RSPC_API_CHAIN_RESTART", {FakeReply::failure("RFC failure", 17)}}},
                              [&](Outputs&, ULVError* err) {
                                  return make_bw<BW30B>()->restart_pc("ZCHAIN", "LOG%s1", err);
                              });
    EXPECT_EQ(o.result, 1);
    EXPECT_EQ(o.code, 17);
    EXPECT_EQ(o.text, "RFC failure (ID:LOG%s1)");
    EXPECT_EQ(o.signatures, std::vector<std::string>{"RSPC_API_CHAIN_RESTART(I_CHAIN=ZCHAIN,I_LOGID=LOG%s1)"});

    // NO_JOB is an answer without jobs: the error record is cleared and the table kept.
    BE_SAPR3_JCO_table jobs{};
    // The row OLD shows what becomes of the caller's table: it is kept on NO_JOB and replaced, not
    // added to, when a job list arrives.
    bwtest::add_rows(&jobs, {{{"JOBNAME", "OLD"}}});
    // The error record starts with code 4 and a text so that clearing it can be told from not
    // touching it.
    ULVError preset{};
    preset.code = 4;
    std::snprintf(preset.text, sizeof preset.text, "%s", "earlier");
    auto job_list = [&](Outputs&, ULVError* err) {
        return make_bw<BW30B>()->pc_get_pc_job_list("ZCHAIN", "ABAP", "V1", "E", "P", " ", &jobs, err);
    };
    o = testsupport::run_call(fake, {{"RSPC_API_PROCESS_GET_JOBS", {FakeReply::failure("Exception NO_JOB raised")}}},
                              job_list, preset);
    EXPECT_EQ(o.result, 0);
    EXPECT_EQ(o.code, 0);
    EXPECT_EQ(o.text, "");
    EXPECT_EQ(bwtest::rows_of(jobs.rows), (std::vector<Pairs>{{{"JOBNAME", "OLD"}}}));
    // NO_JOB is recognised inside a longer failure text, as in the call before; another text such
    // as NOT_FOUND stays an error and is handed on.
    o = testsupport::run_call(fake, {{"RSPC_API_PROCESS_GET_JOBS", {FakeReply::failure("NOT_FOUND")}}}, job_list);
    EXPECT_EQ(o.result, 1);
    EXPECT_EQ(o.text, "NOT_FOUND");
    o = testsupport::run_call(
        fake,
        {{"RSPC_API_PROCESS_GET_JOBS",
          {ReplyBuilder::bapi("RSPC_API_PROCESS_GET_JOBS").table("E_T_JOBLIST", {{{"JOBNAME", "NEW"}}}, 0)}}},
        job_list);
    EXPECT_EQ(o.result, 0);
    EXPECT_EQ(bwtest::rows_of(jobs.rows), (std::vector<Pairs>{{{"JOBNAME", "NEW"}}}));
    EXPECT_EQ(o.signatures, std::vector<std::string>{"RSPC_API_PROCESS_GET_JOBS(I_CHAIN=ZCHAIN,I_TYPE=ABAP,"
                                                     "I_VARIANT=V1,I_EVENT=E,I_EVENTP=P,I_ALL= ) o=ORD1 r=1"});
    BE_COMMON_JCO_table_delete(&jobs);
}

// The six calls add their results, and 6 is reached with each returning 1. They must refuse
// without writing to the error record or sending a request, so a caller learns of it from the
// return value alone.
TEST_F(PcOperationTest, TwoXAccountsRunNoChains) {
    RequestAttrs request;
    OpOutcome o = testsupport::run_call(fake, {}, [&](Outputs&, ULVError* err) {
        auto object = make_bw<BW2X>(true);
        char log_id[26] = "", letter[2] = "", flag[2] = "";
        BE_SAPR3_pc_log log{};
        BE_SAPR3_JCO_table table{};
        int failures = 0;
        failures += object->pc_list_get("*", "*", &table, err);
        failures += object->start_pc("C", log_id, "X", err);
        failures += object->schedule_pc("C", "", "X", err);
        failures += object->pc_log_read("C", "L", &log, err);
        failures += object->pc_status_get("C", "L", letter, flag, request.get(), err);
        failures += object->restart_pc("C", "L", err);
        return failures;
    });
    EXPECT_EQ(o.result, 6);
    EXPECT_FALSE(o.error_touched);
    EXPECT_TRUE(o.signatures.empty());
}

// ---------------------------------------------------------------- submission

const std::string kStatus = "RSPC_API_CHAIN_GET_STATUS(I_CHAIN=ZCHAIN,I_LOGID=OLD) o=ORD1 r=2";
const std::string kRestart = "RSPC_API_CHAIN_RESTART(I_CHAIN=ZCHAIN,I_LOGID=OLD)";
const std::string kCond = "RSPC_API_CHAIN_GET_STARTCOND(I_CHAIN=ZCHAIN) o=ORD1 r=";
// I_PERIODIC=X is sent by default; with the attribute SAPR3-PC_periodic set to NO the field is
// left out altogether, which gives kScheduleOnce.
const std::string kSchedule = "RSPC_API_CHAIN_SCHEDULE(I_CHAIN=ZCHAIN,I_PERIODIC=X)";
const std::string kScheduleOnce = "RSPC_API_CHAIN_SCHEDULE(I_CHAIN=ZCHAIN)";

// An empty log id is still sent as an empty I_LOGID field. A first run does so, and so does a
// rerun without a log id or with a new instance, while the rerun of a finished run passes the old
// id.
std::string processes_sent(const std::string& log_id, const std::string& run) {
    return "RSPC_API_CHAIN_GET_PROCESSES(I_CHAIN=ZCHAIN,I_LOGID=" + log_id + ") o=ORD1 r=" + run;
}
std::string jobs_sent(const std::string& variant, const std::string& event, const std::string& run) {
    return "RSPC_API_PROCESS_GET_JOBS(I_CHAIN=ZCHAIN,I_TYPE=ABAP,I_VARIANT=" + variant + ",I_EVENT=" + event +
           ",I_EVENTP=EP,I_ALL= ) o=ORD1 r=" + run;
}
std::string start_sent(const std::string& run) {
    return "RSPC_API_CHAIN_START(I_CHAIN=ZCHAIN,I_NOPLAN=X) o=ORD1 r=" + run;
}

ReplyBuilder process_list(const std::vector<Pairs>& rows) {
    return ReplyBuilder::bapi("RSPC_API_CHAIN_GET_PROCESSES").table("E_T_PROCESSLIST", rows, 0);
}
// The rows are copies of one job because just their number matters: with none the start condition
// is checked and the chain scheduled before the start, with one or two it is started directly.
ReplyBuilder job_list(std::size_t rows) {
    return ReplyBuilder::bapi("RSPC_API_PROCESS_GET_JOBS")
        .table("E_T_JOBLIST", std::vector<Pairs>(rows, Pairs{{"JOBNAME", "BI_PROCESS"}, {"JOBCOUNT", "1"}}), 0);
}
// META has to be X for the chain to be scheduled and started; with a blank the run ends with 1
// after this request.
ReplyBuilder start_cond(const std::string& meta) {
    return ReplyBuilder::bapi("RSPC_API_CHAIN_GET_STARTCOND").collection("E_S_TRIGGER", {{"TYPE", "TRIGGER"}, {"META", meta}});
}

// A row of type TRIGGER gets no job request, so a list with just this row starts the chain
// directly, like an empty list.
const Pairs kTrigger{{"TYPE", "TRIGGER"}, {"VARIANTE", "START"}, {"EVENT_START", "T"}, {"EVENTP_START", "T"}};
const Pairs kAbap1{{"TYPE", "ABAP"}, {"VARIANTE", "V1"}, {"EVENT_START", "E1"}, {"EVENTP_START", "EP"}};
// The row has no EVENT_START. The job request for V2 is expected to carry E1, the event of the row
// before it, so the value carries over from one row to the next.
const Pairs kAbap2NoEvent{{"TYPE", "ABAP"}, {"VARIANTE", "V2"}, {"EVENTP_START", "EP"}};

class PcInitTest : public BwFixture {};

// A first run asks for the chain's processes and their jobs, schedules the chain if there are
// processes but no jobs, and starts it. A rerun with a log id asks for the status first: SAP's R
// is an aborted run and is restarted under its old id, G is a finished one and goes on to the
// process list and a new start, and F gives no status and ends with 5. A rerun without a log id,
// or with PC_RUN_NEW_INSTANCE, skips the status request.
TEST_F(PcInitTest, StartsSchedulesOrRestartsAsTheRunAndTheChainRequire) {
    // Every case can start, schedule and restart; which of these really happened is read from
    // sent, and a start shows in the log id NEW.
    const Script start = {{"RSPC_API_CHAIN_START", {ReplyBuilder::bapi("RSPC_API_CHAIN_START").param("E_LOGID", "NEW")}},
                          {"RSPC_API_CHAIN_SCHEDULE", {ReplyBuilder::bapi("RSPC_API_CHAIN_SCHEDULE")}},
                          {"RSPC_API_CHAIN_RESTART", {ReplyBuilder::bapi("RSPC_API_CHAIN_RESTART")}}};
    struct Case {
        const char* label;
        const char* runno;
        std::vector<std::pair<std::string, std::string>> attrs;
        Script script;
        int result;
        std::vector<std::string> sent;
        std::string log_id;
        std::string text;
    } cases[] = {
        {"first run, jobs", "1", {},
         {{"RSPC_API_CHAIN_GET_PROCESSES", {process_list({kTrigger, kAbap1})}},
          {"RSPC_API_PROCESS_GET_JOBS", {job_list(1)}}},
         0, {processes_sent("", "1"), jobs_sent("V1", "E1", "1"), start_sent("1")}, "NEW", ""},
        {"first run, no jobs, META X", "1", {},
         {{"RSPC_API_CHAIN_GET_PROCESSES", {process_list({kAbap1})}},
          {"RSPC_API_PROCESS_GET_JOBS", {job_list(0)}},
          {"RSPC_API_CHAIN_GET_STARTCOND", {start_cond("X")}}},
         0, {processes_sent("", "1"), jobs_sent("V1", "E1", "1"), kCond + "1", kSchedule, start_sent("1")}, "NEW",
         ""},
        {"not periodic", "1", {{"SAPR3-PC_periodic", "NO"}},
         {{"RSPC_API_CHAIN_GET_PROCESSES", {process_list({kAbap1})}},
          {"RSPC_API_PROCESS_GET_JOBS", {job_list(0)}},
          {"RSPC_API_CHAIN_GET_STARTCOND", {start_cond("X")}}},
         0, {processes_sent("", "1"), jobs_sent("V1", "E1", "1"), kCond + "1", kScheduleOnce, start_sent("1")},
         "NEW", ""},
        {"META blank", "1", {},
         {{"RSPC_API_CHAIN_GET_PROCESSES", {process_list({kAbap1})}},
          {"RSPC_API_PROCESS_GET_JOBS", {job_list(0)}},
          {"RSPC_API_CHAIN_GET_STARTCOND", {start_cond(" ")}}},
         1, {processes_sent("", "1"), jobs_sent("V1", "E1", "1"), kCond + "1"}, "",
         "Start condition should be set to 'Start using Meta Chain or API'"},
        {"trigger only", "1", {}, {{"RSPC_API_CHAIN_GET_PROCESSES", {process_list({kTrigger})}}}, 0,
         {processes_sent("", "1"), start_sent("1")}, "NEW", ""},
        {"no processes", "1", {}, {{"RSPC_API_CHAIN_GET_PROCESSES", {process_list({})}}}, 0,
         {processes_sent("", "1"), start_sent("1")}, "NEW", ""},
        {"rerun of an aborted run", "2", {{"SAPR3-ProcessChain_LogID", "OLD"}},
         {{"RSPC_API_CHAIN_GET_STATUS", {chain_status("R")}}}, 0, {kStatus, kRestart}, "OLD", ""},
        {"rerun of a finished run", "2", {{"SAPR3-ProcessChain_LogID", "OLD"}},
         {{"RSPC_API_CHAIN_GET_STATUS", {chain_status("G")}},
          {"RSPC_API_CHAIN_GET_PROCESSES", {process_list({kAbap1})}},
          {"RSPC_API_PROCESS_GET_JOBS", {job_list(2)}}},
         0, {kStatus, processes_sent("OLD", "2"), jobs_sent("V1", "E1", "2"), start_sent("2")}, "NEW", ""},
        {"rerun, other instance", "2",
         {{"SAPR3-ProcessChain_LogID", "OLD"}, {"SAPR3-PROCESSCHAIN_RERUN_INSTANCE", "PC_RUN_NEW_INSTANCE"}},
         {{"RSPC_API_CHAIN_GET_PROCESSES", {process_list({kAbap1})}}, {"RSPC_API_PROCESS_GET_JOBS", {job_list(1)}}},
         0, {processes_sent("", "2"), jobs_sent("V1", "E1", "2"), start_sent("2")}, "NEW", ""},
        {"rerun without log id", "2", {},
         {{"RSPC_API_CHAIN_GET_PROCESSES", {process_list({kAbap1})}}, {"RSPC_API_PROCESS_GET_JOBS", {job_list(1)}}},
         0, {processes_sent("", "2"), jobs_sent("V1", "E1", "2"), start_sent("2")}, "NEW", ""},
        {"rerun, no status", "2", {{"SAPR3-ProcessChain_LogID", "OLD"}},
         {{"RSPC_API_CHAIN_GET_STATUS", {chain_status("F")}}}, 5, {kStatus}, "OLD",
         ">>> ERROR: NO STATUS for Log. ID:|OLD|\tCHAIN ID:|ZCHAIN|"},
        {"NO_JOB after rows keeps them", "1", {},
         {{"RSPC_API_CHAIN_GET_PROCESSES", {process_list({kAbap1, kAbap2NoEvent})}},
          {"RSPC_API_PROCESS_GET_JOBS", {job_list(1), FakeReply::failure("NO_JOB")}}},
         0, {processes_sent("", "1"), jobs_sent("V1", "E1", "1"), jobs_sent("V2", "E1", "1"), start_sent("1")},
         "NEW", ""},
        {"process list fails", "1", {}, {{"RSPC_API_CHAIN_GET_PROCESSES", {FakeReply::failure("down")}}}, 1,
         {processes_sent("", "1")}, "", "down"},
    };
    std::map<std::string, long> start_errors_traced;   // by run number: the trace file grows over the cases
    for (const Case& c : cases) {
        RequestAttrs request{{"ORDERNO", bwtest::kOrder},
                             {"RUNNO", c.runno},
                             {"SAPR3-ProcessChain_ID", "ZCHAIN"},
                             {"SAPR3-ProcessChain_Desc", "Nightly"}};
        for (const auto& [k, v] : c.attrs) request.add(k, v);
        Script script = start;
        script.insert(script.end(), c.script.begin(), c.script.end());
        OpOutcome o = testsupport::run_call(fake, script, [&](Outputs& out, ULVError* err) {
            // The object and the RUNNO attribute get the same run number, since it shows up as r=
            // in the requests and selects the trace read below.
            auto object = make_bw<BW30B>(false, c.runno);
            char desc[61] = "", chain[26] = "", log_id[26] = "";
            int rc = BE_BW_pc_init(object.get(), request.get(), desc, chain, log_id, err);
            out["desc"] = desc;
            out["chain"] = chain;
            out["log"] = log_id;
            return rc;
        });
        EXPECT_EQ(o.result, c.result) << c.label << "\n" << describe(o);
        EXPECT_EQ(o.signatures, c.sent) << c.label;
        // NEW after a start, the old id after a restart or a missing status, and empty when a
        // first run fails before the start.
        EXPECT_EQ(o.outputs["log"], c.log_id) << c.label;
        EXPECT_EQ(o.outputs["chain"], "ZCHAIN") << c.label;
        EXPECT_EQ(o.outputs["desc"], "Nightly") << c.label;
        EXPECT_EQ(o.text, c.text) << c.label;
        // The count covers the earlier cases of the same run number too, so the previous total is
        // taken off. META blank raises it from 0 to 1, and the later cases of run 1 find 1 again
        // and come out at 0.
        const std::vector<std::string> trace = dir.job_trace(bwtest::kOrder, c.runno);
        long traced = std::count(trace.begin(), trace.end(),
                                 "Error: Start condition should be set to 'Start using Meta Chain or API'");
        EXPECT_EQ(traced - start_errors_traced[c.runno], std::string(c.label) == "META blank" ? 1 : 0) << c.label;
        start_errors_traced[c.runno] = traced;
    }
}

TEST_F(PcInitTest, MissingChainIdOrRunNumberFailsWithoutARequest) {
    // Each pass leaves out one of the two keywords and sets the other, so the text must name the
    // one that is missing.
    for (const char* missing : {"SAPR3-ProcessChain_ID", "RUNNO"}) {
        RequestAttrs request{{"ORDERNO", bwtest::kOrder}};
        if (std::string(missing) != "RUNNO") request.add("RUNNO", "1");
        if (std::string(missing) != "SAPR3-ProcessChain_ID") request.add("SAPR3-ProcessChain_ID", "ZCHAIN");
        OpOutcome o = testsupport::run_call(fake, {}, [&](Outputs&, ULVError* err) {
            char desc[61] = "", chain[26] = "", log_id[26] = "";
            return BE_BW_pc_init(make_bw<BW30B>().get(), request.get(), desc, chain, log_id, err);
        });
        EXPECT_EQ(o.result, 1) << missing;
        EXPECT_EQ(o.text, std::string("The keyword '") + missing + "' is mandatory.");
        EXPECT_TRUE(o.signatures.empty());
    }
}

}  // namespace
