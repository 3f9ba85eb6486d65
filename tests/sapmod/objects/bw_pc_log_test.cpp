// The logs of a process-chain run, its processes as job variables with the parent files of
// their jobs, and the aggregated status of a job's children, through the in-process container.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "jobs/be_child.h"
#include "extract/be_xt_records.h"
#include "tests/sapmod/bw_test_util.h"

namespace {

using namespace bwtest;

// A log row may lack fields, and the request for its text must then carry blanks instead: 20 for a
// missing MSGID and 50 for a missing MSGV2, MSGV3 or MSGV4.
const std::string kB20(20, ' ');
const std::string kB50(50, ' ');

ReplyBuilder message(const std::string& text) {
    return ReplyBuilder::bapi("BAPI_MESSAGE_GETDETAIL").param("MESSAGE", text).ret("S");
}
ReplyBuilder processes(const std::vector<Pairs>& rows) {
    return ReplyBuilder::bapi("RSPC_API_CHAIN_GET_PROCESSES").table("E_T_PROCESSLIST", rows, 0);
}
// The job name and count answered here are independent of the JOB_COUNT in the process list, so a
// test can tell which of the two the code keeps.
ReplyBuilder process_log(const std::string& jobname, const std::string& jobcount,
                         const std::vector<std::string>& lines = {}) {
    std::vector<Pairs> rows;
    for (const std::string& l : lines) rows.push_back({{"TEXT", l}});
    return ReplyBuilder::bapi("RSPC_API_PROCESS_GET_LOG")
        .param("E_JOBNAME", jobname)
        .param("E_JOBCOUNT", jobcount)
        .table("E_T_JOB_LOG", rows, 0);
}
// STATE is the raw SAP letter. pc_log_read hands it on as it is, while pc_processes_info_get turns
// it into a word, such as FINISHED for G.
Pairs process(const std::string& type, const std::string& variant, const std::string& instance,
              const std::string& state, const std::string& jobcount) {
    return {{"TYPE", type}, {"VARIANTE", variant}, {"INSTANCE", instance}, {"STATE", state}, {"JOB_COUNT", jobcount}};
}

// ---------------------------------------------------------------- chain log

class PcLogTest : public BwFixture {
protected:
    // The script gives, per function module, the replies in the order the calls use them, so the
    // second BAPI_MESSAGE_GETDETAIL request gets the second reply.
    OpOutcome read(const Script& script, BE_SAPR3_pc_log* log) {
        return testsupport::run_call(fake, script, [&](Outputs&, ULVError* err) {
            return make_bw<BW30B>()->pc_log_read("ZCHAIN", "LOG1", log, err);
        });
    }
    static std::vector<std::string> summary(const BE_SAPR3_pc_log& log) {
        std::vector<std::string> out;
        for (ULVLIST_node* n = log.summary.head; n != nullptr; n = n->next) out.emplace_back(n->data);
        return out;
    }
};

TEST_F(PcLogTest, SummaryAsksOneTextPerMessageWithBlankFilledFields) {
    // The first row fills the six message fields; the second has neither MSGID nor MSGV2 to MSGV4,
    // and its number 7 is expected in the request as it stands, without leading zeros.
    const ReplyBuilder chain_log =
        ReplyBuilder::bapi("RSPC_API_CHAIN_GET_LOG")
            .table("E_T_LOG",
                   {{{"MSGID", "RSPC"}, {"MSGNO", "123"}, {"MSGV1", "a"}, {"MSGV2", "b"}, {"MSGV3", "c"}, {"MSGV4", "d"}},
                    {{"MSGNO", "7"}, {"MSGV1", "only"}}},
                   0);
    // Longer than the 220 characters a summary entry keeps: of these 250 the last 30 are expected
    // to be cut off without an error.
    const std::string long_text(250, 'M');
    BE_SAPR3_pc_log log{};
    OpOutcome o = read({{"RSPC_API_CHAIN_GET_LOG", {chain_log}},
                        {"BAPI_MESSAGE_GETDETAIL", {message("first text"), message(long_text)}},
                        {"RSPC_API_CHAIN_GET_PROCESSES", {processes({})}}},
                       &log);
    EXPECT_EQ(o.result, 0) << describe(o);
    ASSERT_EQ(o.signatures.size(), 4u);
    EXPECT_EQ(o.signatures[0], "RSPC_API_CHAIN_GET_LOG(I_CHAIN=ZCHAIN,I_LOGID=LOG1) o=ORD1 r=1");
    EXPECT_EQ(o.signatures[1],
              "BAPI_MESSAGE_GETDETAIL(ID=RSPC,NUMBER=123,TEXTFORMAT=TXT,MESSAGE_V1=a,MESSAGE_V2=b,MESSAGE_V3=c,"
              "MESSAGE_V4=d) o=ORD1 r=1");
    EXPECT_EQ(o.signatures[2], "BAPI_MESSAGE_GETDETAIL(ID=" + kB20 + ",NUMBER=7,TEXTFORMAT=TXT,MESSAGE_V1=only,MESSAGE_V2=" +
                                   kB50 + ",MESSAGE_V3=" + kB50 + ",MESSAGE_V4=" + kB50 + ") o=ORD1 r=1");
    EXPECT_EQ(summary(log), (std::vector<std::string>{"first text", long_text.substr(0, 220)}));
    BE_SAPR3_pc_log_release(&log);

    // A text SAP cannot give stops the summary there; the messages read so far stay.
    o = read({{"RSPC_API_CHAIN_GET_LOG", {chain_log}},
              {"BAPI_MESSAGE_GETDETAIL", {message("first text"), ReplyBuilder::bapi("BAPI_MESSAGE_GETDETAIL").ret("S")}}},
             &log);
    EXPECT_EQ(o.result, 1);
    EXPECT_EQ(o.text, "Value of parameter 'MESSAGE' not found in response XML");
    // The log and two message requests: the failing text ends the read before the process list is
    // asked for, which is why this script needs no reply for it.
    EXPECT_EQ(o.signatures.size(), 3u);
    EXPECT_EQ(summary(log), std::vector<std::string>{"first text"});
    BE_SAPR3_pc_log_release(&log);

    // A reply without E_T_LOG is an error, in contrast to a table with no rows, which the next
    // test passes on its way to the processes.
    o = read({{"RSPC_API_CHAIN_GET_LOG", {ReplyBuilder::bapi("RSPC_API_CHAIN_GET_LOG")}}}, &log);
    EXPECT_EQ(o.result, 1);
    EXPECT_EQ(o.text, "Failed to retrieve E_T_LOG table from response XML");
}

// Three cases meet in one list: a process whose log is read, one whose instance is %%SKIPPED%% and
// so gets no log request, and one whose log request fails. The last costs that process its job
// data but does not fail the whole read.
TEST_F(PcLogTest, ProcessListCarriesEachJobAndItsLogAndSkipsSkippedProcesses) {
    BE_SAPR3_pc_log log{};
    OpOutcome o = read(
        {{"RSPC_API_CHAIN_GET_LOG", {ReplyBuilder::bapi("RSPC_API_CHAIN_GET_LOG").table("E_T_LOG", {}, 0)}},
         {"RSPC_API_CHAIN_GET_PROCESSES",
          {processes({process("ABAP", "V1", "I1", "G", "11111111"), process("ABAP", "V2", "%%SKIPPED%%", "S", ""),
                      process("LOADING", "V3", "I3", "R", "33333333")})}},
         {"RSPC_API_PROCESS_GET_LOG",
          {process_log("BI_PROCESS_ABAP", "11111112", {"started", "ended"}), FakeReply::failure("no log")}}},
        &log);
    EXPECT_EQ(o.result, 0) << describe(o);
    EXPECT_EQ(o.signatures,
              (std::vector<std::string>{
                  "RSPC_API_CHAIN_GET_LOG(I_CHAIN=ZCHAIN,I_LOGID=LOG1) o=ORD1 r=1",
                  "RSPC_API_CHAIN_GET_PROCESSES(I_CHAIN=ZCHAIN,I_LOGID=LOG1) o=ORD1 r=1",
                  "RSPC_API_PROCESS_GET_LOG(I_LOGID=LOG1,I_JOBCOUNT=11111111,I_VARIANT=V1,I_TYPE=ABAP,I_INSTANCE=I1) "
                  "o=ORD1 r=1",
                  "RSPC_API_PROCESS_GET_LOG(I_LOGID=LOG1,I_JOBCOUNT=33333333,I_VARIANT=V3,I_TYPE=LOADING,I_INSTANCE=I3) "
                  "o=ORD1 r=1"}));
    std::vector<std::string> seen;
    for (ULVLIST_node* n = log.processes.head; n != nullptr; n = n->next) {
        const auto* p = reinterpret_cast<const BE_SAPR3_pc_process*>(n->data);
        std::string lines;
        for (const Pairs& row : bwtest::rows_of(p->job_log.rows)) lines += row.at(0).second + ";";
        seen.push_back(std::string(p->type) + "/" + p->variant + "/" + p->instance + "/" + p->status + "/" +
                       p->jobname + "/" + p->jobcount + "/" + lines);
    }
    // For V1 the count from the process log, 11111112, replaces the 11111111 of the process list.
    // V3 came with count 33333333, but its log failed, so job name and count are both empty: a job
    // is reported just when its log could be read.
    EXPECT_EQ(seen, (std::vector<std::string>{"ABAP/V1/I1/G/BI_PROCESS_ABAP/11111112/started;ended;",
                                              "ABAP/V2/%%SKIPPED%%/S///", "LOADING/V3/I3/R///"}));
    BE_SAPR3_pc_log_release(&log);
    EXPECT_EQ(log.processes.count, 0);
}

// Here the log id of the chain itself is %%SKIPPED%%, not the instance of one process in it. The
// chain log is still asked for, but the read then fails before RSPC_API_CHAIN_GET_PROCESSES is
// sent.
TEST_F(PcLogTest, ASkippedChainHasNoProcessesToRead) {
    BE_SAPR3_pc_log log{};
    OpOutcome o = testsupport::run_call(
        fake, {{"RSPC_API_CHAIN_GET_LOG", {ReplyBuilder::bapi("RSPC_API_CHAIN_GET_LOG").table("E_T_LOG", {}, 0)}}},
        [&](Outputs&, ULVError* err) { return make_bw<BW30B>()->pc_log_read("ZNEST", "%%SKIPPED%%", &log, err); });
    EXPECT_EQ(o.result, 1);
    EXPECT_EQ(o.signatures,
              std::vector<std::string>{"RSPC_API_CHAIN_GET_LOG(I_CHAIN=ZNEST,I_LOGID=%%SKIPPED%%) o=ORD1 r=1"});
    BE_SAPR3_pc_log_release(&log);
}

// ---------------------------------------------------------------- processes as job variables

// P1, a nested chain N with Q1 and Q2, and P2.
const Script kNested = {
    {"RSPC_API_CHAIN_GET_PROCESSES",
     {processes({process("ABAP", "P1", "I1", "", "C1"), process("CHAIN", "ZNEST", "NLOG", "A", ""),
                 process("ABAP", "P2", "I2", "S", "C2")}),
      processes({process("ABAP", "Q1", "IQ1", "G", "CQ1"), process("ABAP", "Q2", "IQ2", "R", "CQ2")})}},
    {"RSPC_API_PROCESS_GET_LOG",
     {process_log("J1", "C1"), FakeReply::failure("no job for a chain"), process_log("J2", "C2"),
      process_log("JQ1", "CQ1"), process_log("JQ2", "CQ2")}},
};

class PcProcessesTest : public BwFixture {
protected:
    PcProcessesTest() { dir.sap("MAX_PC_GRID_ROWS", "10"); }

    // The output list is local, so its pairs are copied before it is cleared. vars is overwritten,
    // not extended, which lets a test compare a second walk alone.
    OpOutcome walk(RequestAttrs& request, const Script& script, Pairs* vars) {
        ULVLIST_handle_typ output{};
        OpOutcome o = testsupport::run_call(fake, script, [&](Outputs&, ULVError* err) {
            return make_bw<BW30B>()->pc_processes_info_get(request.get(), "ZTOP", "TLOG", &output, err);
        });
        *vars = bwtest::pairs_of(output);
        GM_PARAM_list_clear(&output);
        return o;
    }
    // The caller owns the returned object. With the default option 2 the walk writes child and
    // parent files, as it does with 3, while 1 leaves them out.
    static RequestAttrs* detecting(const char* runno = "1", const char* option = "2") {
        auto* r = new RequestAttrs{{"ORDERNO", "ORD1"},
                                   {"RUNNO", runno},
                                   {"SAPR3-DETECT_OPTION", option},
                                   {"SAPR3-DETECT_CHILD_JOBNAME", "CHILD*"},
                                   {"SAPR3-DETECT_CHILD_TABLE", "ZTAB"}};
        return r;
    }
    static Pairs vars_of(int n, const std::string& instance, const std::string& count, const std::string& type,
                         const std::string& status, const std::string& variant) {
        char p[32];
        // Each %% in the format prints one percent sign and the number has at least two digits, so
        // n = 3 gives the prefix %%SAPR3-PC-S03- with two leading percent signs.
        std::snprintf(p, sizeof p, "%%%%SAPR3-PC-S%02d-", n);
        return {{p + std::string("INSTANCE"), instance},
                {p + std::string("JOB_COUNT"), count},
                {p + std::string("TYPE"), type},
                {p + std::string("STATUS"), status},
                {p + std::string("VARIANT"), variant}};
    }
    // The run number is in the file name with two digits, 01 for RUNNO 1, and the process number
    // without padding, so process 3 of run 1 is PC_PROCESS_ORD1_01_3.PAR.
    std::string parent(int n) const { return dir.dir().read("cm/SAP/parents/PC_PROCESS_ORD1_01_" + std::to_string(n) + ".PAR"); }
    // The whole file is compared, so line order counts as well. GROUP_ORDID 0 and RELEASE_CHILD N
    // are expected although the requests in these tests set neither.
    static std::string parent_text(const std::string& jobname, const std::string& jobcount,
                                   const std::string& child = "CHILD*") {
        return saved_line("SAP_ACCOUNT", bwtest::kAccount) + saved_line("SAP_JOBNAME", jobname) +
               saved_line("SAP_JOBCOUNT", jobcount) + saved_line("TEMPLATE_TAB", "ZTAB") +
               saved_line("CHILD_TEMPLATE", child) + saved_line("GROUP_ORDID", "0") + saved_line("RELEASE_CHILD", "N");
    }
};

// The nested chain is number 2, Q1 and Q2 are 3 and 4, and P2 moves to 5. The process logs are
// read in another order, as the replies in kNested show: those of the outer list first, then JQ1
// and JQ2. So the job of P2 is known before the walk enters the nested chain but is written after
// that chain's jobs.
TEST_F(PcProcessesTest, NumbersProcessesDepthFirstAndWritesOneParentFilePerProcessJob) {
    std::unique_ptr<RequestAttrs> request(detecting());
    Pairs vars;
    OpOutcome o = walk(*request, kNested, &vars);
    ASSERT_EQ(o.result, 0) << describe(o);
    Pairs expected;
    // The five rows also cover the status words: an empty state is NOT STARTED YET, A is ACTIVE, G
    // is FINISHED, R is CANCELED and S is SKIPPED.
    for (const Pairs& p : {vars_of(1, "I1", "C1", "ABAP", "NOT STARTED YET", "P1"),
                           vars_of(2, "NLOG", "", "CHAIN", "ACTIVE", "ZNEST"),
                           vars_of(3, "IQ1", "CQ1", "ABAP", "FINISHED", "Q1"),
                           vars_of(4, "IQ2", "CQ2", "ABAP", "CANCELED", "Q2"),
                           vars_of(5, "I2", "C2", "ABAP", "SKIPPED", "P2")})
        expected.insert(expected.end(), p.begin(), p.end());
    EXPECT_EQ(vars, expected);
    // The nested chain's jobs and the outer job after them all stay in the one child list.
    const std::string children = saved_line("C1", "J1") + saved_line("CQ1", "JQ1") + saved_line("CQ2", "JQ2") +
                                 saved_line("C2", "J2");
    EXPECT_EQ(dir.dir().read("cm/SAP/TEMP/PC_PROCESSES_ORD1_01.txt"), children);
    EXPECT_EQ(parent(1), parent_text("J1", "C1"));
    EXPECT_EQ(parent(3), parent_text("JQ1", "CQ1"));
    EXPECT_EQ(parent(4), parent_text("JQ2", "CQ2"));
    EXPECT_EQ(parent(5), parent_text("J2", "C2"));
    EXPECT_FALSE(dir.dir().exists("cm/SAP/parents/PC_PROCESS_ORD1_01_2.PAR"));

    // A second call for the same run lists nothing twice and writes no parent file again.
    std::remove((dir.path() + "/cm/SAP/parents/PC_PROCESS_ORD1_01_1.PAR").c_str());
    // Parent file 1 has just been deleted so that a rewrite would show. C1 is still in the child
    // list file, and a job found there is taken as handled, so the file must stay away; the
    // variables are built again in full.
    o = walk(*request, kNested, &vars);
    EXPECT_EQ(o.result, 0);
    EXPECT_EQ(vars, expected);
    EXPECT_EQ(dir.dir().read("cm/SAP/TEMP/PC_PROCESSES_ORD1_01.txt"), children);
    EXPECT_FALSE(dir.dir().exists("cm/SAP/parents/PC_PROCESS_ORD1_01_1.PAR"));
}

// A process takes five variables, so 3 rows give 15. A limit of 99 gives 25, as the chain has just
// five processes, and a missing or empty setting gives none, not an unlimited list.
TEST_F(PcProcessesTest, GridRowsLimitTheVariables) {
    std::unique_ptr<RequestAttrs> request(detecting("1", "0"));
    struct Case {
        const char* rows;   // nullptr: key absent
        std::size_t vars;
    } cases[] = {{nullptr, 0}, {"3", 15}, {"", 0}, {"99", 25}};
    for (const Case& c : cases) {
        if (c.rows != nullptr)
            dir.sap("MAX_PC_GRID_ROWS", c.rows);
        else
            dir.sap_erase("MAX_PC_GRID_ROWS");
        Pairs vars;
        OpOutcome o = walk(*request, kNested, &vars);
        EXPECT_EQ(o.result, 0);
        EXPECT_EQ(vars.size(), c.vars) << (c.rows != nullptr ? c.rows : "<absent>");
        // The cut follows the walk's numbering: the third process is Q1 of the nested chain, not
        // P2 of the outer one.
        if (c.vars == 15) {
            EXPECT_EQ(vars.back().first, "%%SAPR3-PC-S03-VARIANT");
        }
    }
}

// The variables do not depend on child detection, so the 25 come in each case. Options 2 and 3 ask
// for files, but the run number is part of the file names, so one with a backslash or dots
// switches the files off, as option 1 does.
TEST_F(PcProcessesTest, ChildDetectionOffOrUnsafeGivesVariablesButNoFiles) {
    struct Case {
        const char* label;
        const char* runno;
        const char* option;
    } cases[] = {
        {"not a parent job", "1", "1"},
        {"run number with a separator", "1\\..\\x", "2"},
        {"run number with dots", "..", "3"},
    };
    for (const Case& c : cases) {
        std::unique_ptr<RequestAttrs> request(detecting(c.runno, c.option));
        Pairs vars;
        OpOutcome o = walk(*request, kNested, &vars);
        EXPECT_EQ(o.result, 0) << c.label;
        EXPECT_EQ(vars.size(), 25u) << c.label;
        std::size_t logs = 0;
        for (const std::string& s : o.signatures) logs += s.rfind("RSPC_API_PROCESS_GET_LOG", 0) == 0 ? 1 : 0;
        EXPECT_EQ(logs, 0u) << c.label;   // without child detection no process log is read
        EXPECT_TRUE(dir.dir().read("cm/SAP/TEMP/PC_PROCESSES_ORD1_01.txt").empty()) << c.label;
        EXPECT_FALSE(dir.dir().exists("cm/SAP/parents/PC_PROCESS_ORD1_01_1.PAR")) << c.label;
    }
}

// CR and LF each become one blank, so the child name below has two blanks where the line end was.
// If the line end were kept, the rest of the value would start a line of its own that reads like a
// SAP_JOBNAME entry and could name another job.
TEST_F(PcProcessesTest, LineEndsInAValueAreWrittenAsBlanks) {
    RequestAttrs request{{"ORDERNO", "ORD1"},
                         {"RUNNO", "1"},
                         {"SAPR3-DETECT_OPTION", "3"},
                         {"SAPR3-DETECT_CHILD_JOBNAME", "CHILD\r\nSAP_JOBNAME EVIL"},
                         {"SAPR3-DETECT_CHILD_TABLE", "ZTAB"}};
    Pairs vars;
    OpOutcome o = walk(request,
                       {{"RSPC_API_CHAIN_GET_PROCESSES", {processes({process("ABAP", "P1", "I1", "G", "C1")})}},
                        {"RSPC_API_PROCESS_GET_LOG", {process_log("J1", "C1")}}},
                       &vars);
    EXPECT_EQ(o.result, 0);
    EXPECT_EQ(parent(1), parent_text("J1", "C1", "CHILD  SAP_JOBNAME EVIL"));
    // The extractor's reader sees the one job the file names.
    char path[BE_COMMON_PATH_SIZE] = "cm\\SAP\\parents\\PC_PROCESS_ORD1_01_1.PAR";
    char account[31] = "", jobname[33] = "", jobcount[9] = "", child_name[65] = "", table[65] = "", group[32] = "";
    BE_CHILD_release_rec release{};
    ASSERT_EQ(BE_CHILD_read_parent_file(path, account, jobname, jobcount, child_name, table, group, &release), 0);
    EXPECT_STREQ(jobname, "J1");
    EXPECT_STREQ(child_name, "CHILD  SAP_JOBNAME EVIL");
}

// The nested chain's row has instance %%SKIPPED%%, so there is no run to list. The call ends with
// 1, but what was gathered up to then is kept, both the variables and the files.
TEST_F(PcProcessesTest, ASkippedNestedChainFailsTheWalk) {
    std::unique_ptr<RequestAttrs> request(detecting());
    Pairs vars;
    OpOutcome o = walk(*request,
                       {{"RSPC_API_CHAIN_GET_PROCESSES",
                         {processes({process("ABAP", "P1", "I1", "G", "C1"),
                                     process("CHAIN", "ZNEST", "%%SKIPPED%%", "S", "")})}},
                        {"RSPC_API_PROCESS_GET_LOG", {process_log("J1", "C1")}}},
                       &vars);
    EXPECT_EQ(o.result, 1);
    EXPECT_EQ(o.signatures.size(), 2u);   // the processes and one process log; the skipped chain sends nothing
    // Five for P1 and five for the chain's own row, which is added before the walk tries to enter
    // the chain.
    EXPECT_EQ(vars.size(), 10u);
    // The job listed before the failure keeps its line, so its parent file is not written again.
    EXPECT_EQ(dir.dir().read("cm/SAP/TEMP/PC_PROCESSES_ORD1_01.txt"), saved_line("C1", "J1"));
    EXPECT_EQ(parent(1), parent_text("J1", "C1"));
}

// The walk commits its files together at its end: each of many parent files and the child list
// is whole once the call has returned, read back through a fresh open.
TEST_F(PcProcessesTest, EveryFileOfALongWalkIsCompleteWhenTheCallReturns) {
    // Thirty per chain makes 60 jobs and 61 processes, far more than the 10 grid rows the fixture
    // allows. That limit applies to the variables, so the files are still expected for all 60
    // jobs.
    constexpr int kPerChain = 30;
    std::vector<Pairs> top, nested;
    std::vector<FakeReply> logs;
    std::string children;
    // Adds a process row, its log reply and its child line together so that the three stay in
    // step. The child lines come out in walk order because the nested chain is the last row of the
    // outer list.
    auto add = [&](std::vector<Pairs>& rows, const std::string& name) {
        const std::string count = std::to_string(50000000 + static_cast<int>(logs.size()));
        rows.push_back(process("ABAP", "P" + name, "I" + name, "G", count));
        logs.push_back(process_log("J" + name, count));
        children += saved_line(count, "J" + name);
    };
    for (int i = 0; i < kPerChain; ++i) add(top, std::to_string(i));
    top.push_back(process("CHAIN", "ZNEST", "NLOG", "G", ""));
    // The chain's row uses up a log reply as well. Without this one the replies would shift and
    // the first nested process would get the wrong job. It also moves the nested counts up by one,
    // so JN0 has count 50000031 and, as process 32, parent file 32.
    logs.push_back(FakeReply::failure("no job for a chain"));
    for (int i = 0; i < kPerChain; ++i) add(nested, "N" + std::to_string(i));
    const Script script = {{"RSPC_API_CHAIN_GET_PROCESSES", {processes(top), processes(nested)}},
                           {"RSPC_API_PROCESS_GET_LOG", logs}};
    std::unique_ptr<RequestAttrs> request(detecting());
    Pairs vars;
    OpOutcome o = walk(*request, script, &vars);
    ASSERT_EQ(o.result, 0) << describe(o);
    EXPECT_EQ(dir.dir().read("cm/SAP/TEMP/PC_PROCESSES_ORD1_01.txt"), children);
    for (int i = 0; i < kPerChain; ++i) {
        EXPECT_EQ(parent(i + 1), parent_text("J" + std::to_string(i), std::to_string(50000000 + i))) << i;
        // The nested chain's own row (number kPerChain + 1) has no job and no file.
        EXPECT_EQ(parent(kPerChain + 2 + i),
                  parent_text("JN" + std::to_string(i), std::to_string(50000000 + kPerChain + 1 + i)))
            << i;
    }
    EXPECT_FALSE(dir.dir().exists("cm/SAP/parents/PC_PROCESS_ORD1_01_" + std::to_string(kPerChain + 1) + ".PAR"));
}

// ---------------------------------------------------------------- aggregated child status

ReplyBuilder children(const std::vector<std::pair<std::string, std::string>>& jobs) {
    std::vector<Pairs> rows;
    for (const auto& [name, count] : jobs) rows.push_back({{"JOBNAME", name}, {"JOBCOUNT", count}});
    return ReplyBuilder::bapi("BAPI_XBP_JOB_CHILDREN_GET")
        .param("NR_OF_CHILDREN", std::to_string(jobs.size()))
        .table("JOB_CHILDREN", rows, 0)
        .ret("S");
}
ReplyBuilder statuses(const std::vector<Pairs>& rows) {
    return ReplyBuilder::bapi("BAPI_XBP_JOBLIST_STATUS_GET").table("JOBLIST", rows, 0).ret("S");
}
// has_child decides whether the walk goes a level deeper: with B in the grandchild case the job's
// own children are asked for, with the empty default they are not.
Pairs job(const std::string& name, const std::string& count, const std::string& status, const std::string& has_child = "") {
    return {{"JOBNAME", name}, {"JOBCOUNT", count}, {"STATUS", status}, {"HAS_CHILD", has_child}};
}

class PcAggregatedTest : public BwFixture {};

// A running job outweighs an aborted one: F F A R ends in R, yet K3 still goes into the failed
// list. Without a running job one abort gives A, and with neither the status stays F. Y counts as
// running too. An R on entry is returned without a request.
TEST_F(PcAggregatedTest, RunningChildDecidesAndAbortedChildrenAreListedOnce) {
    // The failed pairs are job count first, then job name. The grandchild case needs 4 requests:
    // children and statuses on two levels.
    struct Case {
        const char* label;
        char status_in;
        Script script;
        char status_out;
        Pairs failed;
        std::size_t requests;
    } cases[] = {
        {"F F A R", 'F',
         {{"BAPI_XBP_JOB_CHILDREN_GET", {children({{"K1", "1"}, {"K2", "2"}, {"K3", "3"}, {"K4", "4"}})}},
          {"BAPI_XBP_JOBLIST_STATUS_GET",
           {statuses({job("K1", "1", "F"), job("K2", "2", "F"), job("K3", "3", "A"), job("K4", "4", "R")})}}},
         'R', {{"3", "K3"}, {"9", "OLD"}}, 2},
        {"all F", 'F',
         {{"BAPI_XBP_JOB_CHILDREN_GET", {children({{"K1", "1"}, {"K2", "2"}})}},
          {"BAPI_XBP_JOBLIST_STATUS_GET", {statuses({job("K1", "1", "F"), job("K2", "2", "F")})}}},
         'F', {{"9", "OLD"}}, 2},
        {"aborted pair already listed", 'F',
         {{"BAPI_XBP_JOB_CHILDREN_GET", {children({{"OLD", "9"}})}},
          {"BAPI_XBP_JOBLIST_STATUS_GET", {statuses({job("OLD", "9", "A")})}}},
         'A', {{"9", "OLD"}}, 2},
        {"grandchild running", 'F',
         {{"BAPI_XBP_JOB_CHILDREN_GET", {children({{"K1", "1"}}), children({{"G1", "5"}})}},
          {"BAPI_XBP_JOBLIST_STATUS_GET", {statuses({job("K1", "1", "F", "B")}), statuses({job("G1", "5", "Y")})}}},
         'R', {{"9", "OLD"}}, 4},
        {"no children", 'F', {{"BAPI_XBP_JOB_CHILDREN_GET", {children({})}}}, 'F', {{"9", "OLD"}}, 1},
        {"running on entry", 'R', {}, 'R', {{"9", "OLD"}}, 0},
    };
    for (const Case& c : cases) {
        ULVLIST_handle_typ failed{};
        // The list already has one entry before each call, which shows that aborted jobs are added
        // to what the caller collected, and that a pair already there is not added again.
        GM_PARAM_list_append(&failed, "9", "OLD");
        char status[2] = {c.status_in, '\0'};
        OpOutcome o = testsupport::run_call(fake, c.script, [&](Outputs&, ULVError* err) {
            return make_bw<BW30B>()->pc_get_aggretgated_childs_status("PARENT", "0001", status, &failed, err);
        });
        EXPECT_EQ(o.result, 0) << c.label << "\n" << describe(o);
        EXPECT_EQ(status[0], c.status_out) << c.label;
        Pairs got = bwtest::pairs_of(failed);
        // Sorting takes the list order out of the comparison but keeps duplicates, so a pair
        // listed twice would still fail.
        std::sort(got.begin(), got.end());
        Pairs want = c.failed;
        std::sort(want.begin(), want.end());
        EXPECT_EQ(got, want) << c.label;
        EXPECT_EQ(o.requests.size(), c.requests) << c.label;
        GM_PARAM_list_clear(&failed);
    }
    // The status query names every child in one job list.
    ULVLIST_handle_typ failed{};
    char status[2] = "F";
    OpOutcome o = testsupport::run_call(fake, cases[0].script, [&](Outputs&, ULVError* err) {
        return make_bw<BW30B>()->pc_get_aggretgated_childs_status("PARENT", "0001", status, &failed, err);
    });
    EXPECT_EQ(o.signatures,
              (std::vector<std::string>{
                  "BAPI_XBP_JOB_CHILDREN_GET(JOBNAME=PARENT,JOBCOUNT=0001,SELECTION=AL,EXTERNAL_USER_NAME=BWUSER)",
                  "BAPI_XBP_JOBLIST_STATUS_GET(EXTERNAL_USER_NAME=BWUSER,JOBLIST[{JOBNAME=K1,JOBCOUNT=1},"
                  "{JOBNAME=K2,JOBCOUNT=2},{JOBNAME=K3,JOBCOUNT=3},{JOBNAME=K4,JOBCOUNT=4}])"}));
    GM_PARAM_list_clear(&failed);
}

// A failed children request hands on the text of the call, here down, while a failed status
// request is reported with the name of the function instead. A reply without a JOB_CHILDREN table
// is an error, not a job without children.
TEST_F(PcAggregatedTest, FailedStepsFailTheWalk) {
    struct Case {
        const char* label;
        Script script;
        std::string text;
    } cases[] = {
        {"children unreadable", {{"BAPI_XBP_JOB_CHILDREN_GET", {FakeReply::failure("down")}}}, "down"},
        {"children table missing",
         {{"BAPI_XBP_JOB_CHILDREN_GET", {ReplyBuilder::bapi("BAPI_XBP_JOB_CHILDREN_GET").ret("S")}}},
         "[CHILDPCSTAT] Failed to retrieve JOB_CHILDREN table from response XML (bw30B.cpp, children table check)"},
        {"status query fails",
         {{"BAPI_XBP_JOB_CHILDREN_GET", {children({{"K1", "1"}})}},
          {"BAPI_XBP_JOBLIST_STATUS_GET", {FakeReply::failure("down")}}},
         "Failed in function BE_XBP_job_list_status_get"},
    };
    for (const Case& c : cases) {
        ULVLIST_handle_typ failed{};
        char status[2] = "F";
        OpOutcome o = testsupport::run_call(fake, c.script, [&](Outputs&, ULVError* err) {
            return make_bw<BW30B>()->pc_get_aggretgated_childs_status("PARENT", "0001", status, &failed, err);
        });
        EXPECT_EQ(o.result, 1) << c.label;
        EXPECT_EQ(o.text, c.text) << c.label;
        GM_PARAM_list_clear(&failed);
    }
}

}  // namespace
