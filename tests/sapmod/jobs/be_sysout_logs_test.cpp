// The log retrieval into a job output against golden texts: the formatted job log and the
// container's own read, batch-input sessions, InfoPackage logs and their message filter,
// process-chain logs with nested sub-chains, application-module logs, spool by step and in
// chunks, and the translation of raw spool control characters.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "jobs/be_job.h"
#include "jobs/be_sysout.h"
#include "tests/doubles/sap_agent_dir.h"
#include "tests/sapmod/output_fake.h"
#include "tests/sapmod/sapmod_test_util.h"

namespace {

using sapmodtest::output_script;
using sapmodtest::Row;
using Asked = std::vector<std::string>;

// The calls get paths with backslashes; the test reads the same file back as SYSOUT/OUT.DAT.
constexpr const char* kTarget = "SYSOUT\\OUT.DAT";
// Opens every formatted job log, even one without rows, so counting it shows how many logs were
// written.
constexpr const char* kHeading = "   Date      Time     Class  No.   Message\n--------------------+------------+--------\n";

// Sets up one order with its procid file, a scripted SAP object and an output file. Tests fill
// output_script() with the answers SAP should give, run a retrieval, then compare the whole target
// file and, where it matters, the calls recorded in `asked`.
class SysoutLogs : public ::testing::Test {
protected:
    SysoutLogs() {
        object.SetAccount("XBP30ACC");
        // The job mode decides which log the dispatcher fetches. The descriptions and the
        // technical name go into the headings of the InfoPackage and chain logs.
        agent.procid("0000L", "1", {{"SAPR3-JOB_MODE", "CREATE"}, {"IP_TECH_NAME", "ZPAK_1"}, {"IP_DESC", "Sales load"},
                                    {"PC_DESC", "Nightly chain"}});
        // The name has to be built from the same order id and run number as the procid file above,
        // or the retrievals would not find it.
        BE_COMMON_build_procid_name(procid, "0000L", "1");
    }
    std::string target() const { return agent.dir().read("SYSOUT/OUT.DAT"); }

    testsupport::SapAgentDir agent;
    sapmodtest::ScopedOutputFake fake;
    sapmodtest::OutputFake object;
    char procid[BE_COMMON_PATH_SIZE] = "";
    ULVError err{};
};

// ---- Job log

TEST_F(SysoutLogs, TheFormattedJobLog) {
    agent.sap("JOBLOGREAD", "N");   // only the key's presence counts
    // Three rows for three edge cases: trailing blanks in the text are cut, a missing MSGID leaves
    // its column blank, and a short time or empty date keeps the separators, so "1200" becomes
    // "12:00:" with blanks for the seconds.
    output_script().joblog = {
        {{"MSGID", "00"}, {"MSGNO", "516"}, {"TEXT", "Job started   "}, {"ENTERTIME", "235959"},
         {"ENTERDATE", "20260131"}},
        {{"MSGNO", "550"}, {"TEXT", "Step 001 started"}, {"ENTERTIME", "000001"}, {"ENTERDATE", "20260201"}},
        {{"MSGID", "BT"}, {"MSGNO", "7"}, {"TEXT", "no date"}, {"ENTERTIME", "1200"}, {"ENTERDATE", ""}},
    };
    ASSERT_EQ(BE_SYSOUT_retrieve_ccms_joblog(&object, kTarget, "NIGHTLY", "11111111", "QID42", &err), 0) << err.text;
    // The session line in front of the heading appears because a QID is passed; the tests that
    // pass nullptr get the heading alone.
    EXPECT_EQ(target(), std::string("\nSession Name: NIGHTLY Jobcount: 11111111 QID: QID42\n") + kHeading +
                            "2026/01/31 23:59:59 | 00     516 | Job started\n"
                            "2026/02/01 00:00:01 |        550 | Step 001 started\n"
                            "    /  /   12:00:   | BT     7   | no date\n");
    // With JOBLOGREAD set, the container's own read is not even tried.
    EXPECT_EQ(output_script().asked, (Asked{"joblog NIGHTLY/11111111"}));
}

TEST_F(SysoutLogs, AJobLogOfManyBlocksComesOutWhole) {
    agent.sap("JOBLOGREAD", "Y");
    // The heading is expected once, at the top, however many rows follow.
    std::string expected = kHeading;
    // Each line has at least 56 characters, so 3000 of them make more than 160,000. That is enough
    // to show any loss or doubling where one block of output ends and the next begins.
    for (int i = 0; i < 3000; ++i) {
        const std::string text = "Step " + std::to_string(i) + " of a long job";
        output_script().joblog.push_back(
            {{"MSGID", "00"}, {"MSGNO", "550"}, {"TEXT", text}, {"ENTERTIME", "120000"}, {"ENTERDATE", "20261213"}});
        expected += "2026/12/13 12:00:00 | 00     550 | " + text + "\n";
    }
    ASSERT_EQ(BE_SYSOUT_retrieve_ccms_joblog(&object, kTarget, "NIGHTLY", "1", nullptr, &err), 0) << err.text;
    EXPECT_EQ(target(), expected);
}

// Each retrieval appends to its target: a new file, one found under another spelling, and one
// under the table folder (which the file layer's streams write, as they know tables).
TEST_F(SysoutLogs, AJobLogIsAppendedToItsTargetWhereverItIs) {
    // Forces the formatted log, whose text is known exactly.
    agent.sap("JOBLOGREAD", "Y");
    output_script().joblog = {
        {{"MSGID", "00"}, {"MSGNO", "516"}, {"TEXT", "Job started"}, {"ENTERTIME", "235959"}, {"ENTERDATE", "20260131"}}};
    const std::string block = std::string(kHeading) + "2026/01/31 23:59:59 | 00     516 | Job started\n";
    const struct {
        const char* target;
        const char* before;   // made with "before\n" first, or nullptr
        const char* file;     // where the text lands
    } cases[] = {
        {"SYSOUT\\NEW.DAT", nullptr, "SYSOUT/NEW.DAT"},
        {"SYSOUT\\Other.Dat", "SYSOUT/OTHER.DAT", "SYSOUT/OTHER.DAT"},
        {"DATA\\JOBLOG.TXT", nullptr, "DATA/JOBLOG.TXT"},
    };
    for (const auto& c : cases) {
        // Creates the file under its upper-case name, while the call asks for Other.Dat. The text
        // must join the existing file and not start a second one.
        if (c.before != nullptr) agent.dir().write(c.before, "before\n");
        for (int i = 0; i < 2; ++i)
            ASSERT_EQ(BE_SYSOUT_retrieve_ccms_joblog(&object, c.target, "NIGHTLY", "1", nullptr, &err), 0) << c.target;
        // Two retrievals must leave two complete blocks, after any earlier content. A target
        // opened for overwriting would keep only the last one.
        EXPECT_EQ(agent.dir().read(c.file), std::string(c.before != nullptr ? "before\n" : "") + block + block)
            << c.target;
    }
}

TEST_F(SysoutLogs, TheContainerReadsTheJobLogUnlessJoblogreadIsSet) {
    // JOBLOGREAD is not set, so the container is tried first. The scripted container read fails
    // until direct_rc is set to 0, which makes this first call fall back.
    ASSERT_EQ(BE_SYSOUT_retrieve_ccms_joblog(&object, kTarget, "NIGHTLY", "11111111", nullptr, &err), 0);
    // A failed container read falls back to the formatted log; both are then in the file.
    output_script().direct_rc = 0;
    ASSERT_EQ(BE_SYSOUT_retrieve_ccms_joblog(&object, kTarget, "NIGHTLY", "11111111", nullptr, &err), 0);
    EXPECT_EQ(target(), std::string("container job log\n") + kHeading + "container job log\n");
    // The first retrieval asks twice, direct and then formatted; the second is content with the
    // direct read.
    EXPECT_EQ(output_script().asked,
              (Asked{"direct NIGHTLY/11111111", "joblog NIGHTLY/11111111", "direct NIGHTLY/11111111"}));
}

TEST_F(SysoutLogs, AFailedJobLogReadIsReturnedAfterTheHeading) {
    agent.sap("JOBLOGREAD", "Y");
    // The heading is written before the rows are read, so a failed read returns its code 5 and
    // still leaves the heading in the file.
    output_script().joblog_rc = 5;
    EXPECT_EQ(BE_SYSOUT_retrieve_ccms_joblog(&object, kTarget, "NIGHTLY", "1", nullptr, &err), 5);
    EXPECT_STREQ(err.text, "job log read failed");
    EXPECT_EQ(target(), kHeading);
    // The job log read is still set to fail with 5. The 1 therefore shows that the call gives up
    // on the target before it asks SAP.
    EXPECT_EQ(BE_SYSOUT_retrieve_ccms_joblog(&object, "NOSUCHDIR\\X\\OUT.DAT", "NIGHTLY", "1", nullptr, &err), 1);
}

TEST_F(SysoutLogs, TheDispatcherFollowsTheJobMode) {
    agent.sap("JOBLOGREAD", "Y");
    // A batch-input group: each session with its count, the QID when it has one.
    agent.dir().write("TEMP/BI_GROUP_0000L_01.sts",
                      "[S1]\nJOBCOUNT 00000001\nSESSIONNAME SESS_A\nQID Q1\n[S2]\nJOBCOUNT 00000002\n"
                      "[S3]\nJOBCOUNT 00000003\nSESSIONNAME SESS_C\n");
    // The sessions come from the .sts file, whose name holds the order id and the run number in
    // two digits. A section without SESSIONNAME is passed over, so S2 is not retrieved.
    ASSERT_EQ(BE_SYSOUT_retrieve_joblog(&object, procid, kTarget, "GROUP", "BI_GROUP", "", "", "", "0000L", "1", &err),
              0)
        << err.text;
    // SESS_A has a QID and gets the session line. SESS_C has none, so its log is only the second
    // heading.
    EXPECT_EQ(target(), std::string("\nSession Name: SESS_A Jobcount: 00000001 QID: Q1\n") + kHeading + kHeading);
    EXPECT_EQ(output_script().asked, (Asked{"joblog SESS_A/00000001", "joblog SESS_C/00000003"}));
    // No procid file: nothing is written.
    EXPECT_EQ(BE_SYSOUT_retrieve_joblog(&object, "PROCID\\NONE.DAT", "SYSOUT\\NEW.DAT", "J", "1", "", "", "", "0000L",
                                        "1", &err),
              1);
    // The procid file is read before the target is opened, so a failure there does not even create
    // an empty file.
    EXPECT_FALSE(agent.dir().exists("SYSOUT/NEW.DAT"));
}

// ---- InfoPackage log

struct IpCase {
    const char* name;
    int rc;
    char status;
    bool extended;
    // Differs from `rc` where the retrieval handles a failure itself (4 gives 0) or finds one in
    // good data (a bad status letter gives 1).
    int expected_rc;
    const char* body;
};

class SysoutIpLog : public SysoutLogs, public ::testing::WithParamInterface<IpCase> {};

constexpr const char* kIpHead =
    "SYSOUT for InfoPackage:\nSales load (ZPAK_1)\n--------------------------------------------------------\n\n";

TEST_P(SysoutIpLog, Layout) {
    const IpCase& c = GetParam();
    output_script().ip_rc = c.rc;
    output_script().ip_status = c.status;
    // These two counts are set for every case but printed only in extended mode, as "(7 from 9)".
    output_script().sent = 7;
    output_script().selected = 9;
    // The row without LINE adds nothing, while the row with an empty LINE adds an empty line. The
    // markup in the first row is removed.
    output_script().ip_messages = {{{"LINE", "<b>Load</b> ended"}}, {{"OTHER", "x"}}, {{"LINE", ""}}};
    object.use_extended = c.extended ? 1 : 0;
    // The request name is passed with trailing blanks, which must not show up in the file.
    EXPECT_EQ(BE_SYSOUT_retrieve_ip_joblog(&object, procid, kTarget, "REQU_1  ", &err), c.expected_rc);
    EXPECT_EQ(target(), c.body);
}

// Status F reads as updated successfully and A as incorrect or terminated. Return code 4 is
// answered with advice on the 'Use Extended' parameter and counts as success. A bad status letter
// stops the log after its heading, but a failed read with code 3 leaves nothing, since the reply
// is checked before the heading is written.
INSTANTIATE_TEST_SUITE_P(
    Table, SysoutIpLog,
    ::testing::Values(
        IpCase{"Plain", 0, 'F', false, 0,
               "SYSOUT for InfoPackage:\nSales load (ZPAK_1)\n--------------------------------------------------------"
               "\n\nRequest:          REQU_1\nTotal:            Request updated successfully\n"
               "Technical:        Tech info\nProcessing Step:  Loading\n\nMESSAGES:\n---------\nLoad ended\n\n"},
        IpCase{"Extended", 0, 'A', true, 0,
               "SYSOUT for InfoPackage:\nSales load (ZPAK_1)\n--------------------------------------------------------"
               "\n\nRequest:          REQU_1 - (7 from 9)\nTotal:            Request incorrect or terminated\n"
               "Technical:        Tech info\nProcessing Step:  Loading\n\nMESSAGES:\n---------\nLoad ended\n\n"},
        IpCase{"NoFunctionModules", 4, 'F', false, 0,
               "\n'Use Extended' parameter is not set.\n\nCannot retrieve information from SAP.\n"
               "Select the 'Use Extended' parameter to enable usage of\nQuarnel Function Modules.\n"},
        IpCase{"BadStatusLetter", 0, 'Q', false, 1,
               "SYSOUT for InfoPackage:\nSales load (ZPAK_1)\n--------------------------------------------------------"
               "\n\n"},
        IpCase{"ReadFails", 3, 'F', false, 3, ""}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(SysoutLogs, ABadStatusLetterNamesTheRequest) {
    // Any letter without a text of its own ends the log; the message then names the request, so
    // the user can look it up.
    output_script().ip_status = 'X';
    EXPECT_EQ(BE_SYSOUT_retrieve_ip_joblog(&object, procid, kTarget, "REQU_9", &err), 1);
    EXPECT_STREQ(err.text, ">>> ERROR: NO Sysout STATUS for request |REQU_9|");
}

// One message line before and after the filter, with the return code.
struct FilterCase {
    const char* name;
    std::string line;
    int rc;
    std::string out;
};

class SysoutFilter : public ::testing::TestWithParam<FilterCase> {};

TEST_P(SysoutFilter, OneMessageLine) {
    const FilterCase& c = GetParam();
    // The filter works in place and adds a line feed, so the buffer has to be larger than the
    // text. For 255 characters it needs 257 bytes: the text, the line feed and the closing zero.
    char line[BE_SYSOUT_MESSAGE_LINE_SIZE] = {};
    // The size of 256 leaves room for 255 characters and the closing zero, which is just what the
    // longest case needs.
    BE_COMMON_copy_cut(line, 256, c.line.c_str());
    ULVError err{};
    EXPECT_EQ(BE_SYSOUT_filter_html(line, &err), c.rc);
    EXPECT_EQ(std::string(line), c.out);
}

// A message header becomes a title made of id and number, here RSM123, and the text inside it is
// dropped. Without a number the filter returns 1 but still leaves the remaining text. A heading
// tag discards what came before it. An empty line stays a line, while a line of markup alone
// disappears without even a line feed.
INSTANTIATE_TEST_SUITE_P(
    Table, SysoutFilter,
    ::testing::Values(
        FilterCase{"MessageHeader", "<msghead ty = \"E\" id = \"RSM\" no = \"123\">text</msghead>", 0,
                   "Message no. RSM123\n--------------------\n\n"},
        FilterCase{"BoldTags", "<b>Load</b> ended", 0, "Load ended\n"},
        FilterCase{"EmptyLine", "", 0, "\n"},
        FilterCase{"LongestLineWhole", std::string(255, 'x'), 0, std::string(255, 'x') + "\n"},
        FilterCase{"HeaderWithoutNumber", "<msghead ty = \"E\" id = \"RSM\">body", 1, "body\n"},
        FilterCase{"HeadingTagResets", "lost<h1>Title</h1>", 0, "\nTitle\n"},
        FilterCase{"OnlyMarkUp", "<p></p>", 0, ""}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(SysoutFilterNull, ANullLineIsRefused) {
    ULVError err{};
    EXPECT_EQ(BE_SYSOUT_filter_html(nullptr, &err), 1);
    EXPECT_STREQ(err.text, ">>> ERROR: Output message from SAP = NULL");
}

// ---- Process-chain log

TEST_F(SysoutLogs, AChainWithASubChainInsideASubChain) {
    using Chain = sapmodtest::OutputScript::Chain;
    using Process = sapmodtest::OutputScript::Process;
    // The blank in position 80 is missing from the expected summary: the 79 a's are followed
    // directly by the 20 b's.
    const std::string long_entry = std::string(79, 'a') + " " + std::string(20, 'b');   // the 80th is a blank
    // For a process of type CHAIN, the variant is the id of the sub-chain and the instance is its
    // log id. SUB with L2 therefore leads to "pc_log SUB/L2", and SUB leads to INNER in the same
    // way.
    output_script().chains["TOP"] =
        Chain{{long_entry, "Top second"},
              {Process{"LOAD_1", "I1", "G", "BI_LOAD", "00000001", "LOADING", {"loaded   ", "done"}},
               Process{"SUB", "L2", "F", "", "", "CHAIN", {}}}};
    output_script().chains["SUB"] =
        Chain{{"Sub first"}, {Process{"INNER", "L3", "R", "", "", "CHAIN", {}}}};
    // An empty state letter is shown as NOT STARTED YET; G and F both give FINISHED, and R gives
    // CANCELED.
    output_script().chains["INNER"] = Chain{{"Inner first"}, {Process{"ABAP_1", "I4", "", "JOB4", "4", "ABAP", {}}}};
    // Starts zeroed, is filled by the retrieval and belongs to the caller, who clears it after
    // use.
    BE_SAPR3_pc_log log{};
    ASSERT_EQ(BE_SYSOUT_retrieve_pc_joblog(&object, &log, procid, kTarget, "TOP", "L1", &err), 0) << err.text;
    BE_SYSOUT_pc_log_clear(&log);
    // All summaries come first, from the outer chain to the innermost, and only then the details
    // in the same order. Each sub-chain is listed as a process of its parent before its own
    // processes follow.
    const std::string expected =
        "SYSOUT for Process Chain\n------------------------\n\nDescription: Nightly chain\nChain ID   : TOP\n"
        "Log ID     : L1\n\n--------------------------------------------------------\n\n"
        "Summary log:\n------------\n" +
        std::string(79, 'a') + std::string(20, 'b') + "\n\nTop second\n\nSub first\n\nInner first\n\n"
        "Detailed log:\n-------------\n"
        "LOADING_FINISHED_LOAD_1\nJob Name:\t\tBI_LOAD\nJob Count:\t\t00000001\nJob Status:\t\tFINISHED\n"
        "Process Type:\t\tLOADING\nProcess Variant:\tLOAD_1\nProcess Instance:\tI1\nProcess Log:\nloaded\ndone\n\n\n"
        "CHAIN_FINISHED_SUB\nJob Name:\t\t\nJob Count:\t\t\nJob Status:\t\tFINISHED\nProcess Type:\t\tCHAIN\n"
        "Process Variant:\tSUB\nProcess Instance:\tL2\nProcess Log:\n\n\n"
        "CHAIN_CANCELED_INNER\nJob Name:\t\t\nJob Count:\t\t\nJob Status:\t\tCANCELED\nProcess Type:\t\tCHAIN\n"
        "Process Variant:\tINNER\nProcess Instance:\tL3\nProcess Log:\n\n\n"
        "ABAP_NOT STARTED YET_ABAP_1\nJob Name:\t\tJOB4\nJob Count:\t\t4\nJob Status:\t\tNOT STARTED YET\n"
        "Process Type:\t\tABAP\nProcess Variant:\tABAP_1\nProcess Instance:\tI4\nProcess Log:\n\n\n";
    EXPECT_EQ(target(), expected);
    // The top chain is read once. Each sub-chain is read twice, once for the summary and once for
    // the details.
    EXPECT_EQ(output_script().asked,
              (Asked{"pc_log TOP/L1", "pc_log SUB/L2", "pc_log INNER/L3", "pc_log SUB/L2", "pc_log INNER/L3"}));
}

TEST_F(SysoutLogs, AChainHeaderNeedsItsDescription) {
    // Replaces the procid file with one that lacks PC_DESC. The header cannot be built, so the
    // call fails before it writes anything.
    agent.procid("0000L", "1", {{"SAPR3-JOB_MODE", "PC_RUN_ORG"}});
    BE_SAPR3_pc_log log{};
    EXPECT_EQ(BE_SYSOUT_retrieve_pc_joblog(&object, &log, procid, kTarget, "TOP", "L1", &err), 1);
    EXPECT_EQ(target(), "");
    // The dispatcher answers 1 for an unreadable chain after its header.
    agent.procid("0000L", "1", {{"SAPR3-JOB_MODE", "PC_RUN_ORG"}, {"PC_DESC", "D"}});
    // The mode PC_RUN_ORG sends the dispatcher to the chain log. No chain NONE is scripted, so the
    // read fails, but by then the header is already in the file.
    EXPECT_EQ(BE_SYSOUT_retrieve_joblog(&object, procid, kTarget, "", "", "", "NONE", "L9", "0000L", "1", &err), 1);
    EXPECT_NE(target().find("Chain ID   : NONE\n"), std::string::npos);
}

// ---- Application modules

TEST_F(SysoutLogs, ApplicationModuleLogs) {
    // Two log handles show that the messages of each one follow its own heading, after a single
    // status line.
    output_script().app_handles = {"H1", "H2"};
    ASSERT_EQ(BE_SYSOUT_retrieve_app_module_logs(&object, kTarget, "OWNER", "NIGHTLY", "1", &err), 0);
    EXPECT_EQ(target(), "\n\nApplication Module:--------------------+------------+--------\n\nStatus: S\n"
                        "\nLog Handle: H1\nMessage: \nmessages of H1\nLog Handle: H2\nMessage: \nmessages of H2");
    // A failed status read is taken as a job without application modules: the file says so and the
    // call returns 0.
    output_script().app_status_rc = 1;
    ASSERT_EQ(BE_SYSOUT_retrieve_app_module_logs(&object, "SYSOUT\\NONE.DAT", "OWNER", "NIGHTLY", "1", &err), 0);
    EXPECT_EQ(agent.dir().read("SYSOUT/NONE.DAT"), "\n\nNo Applications Module were found.\n");
}

// ---- Spool

TEST_F(SysoutLogs, SpoolOfAStepTranslatesControls) {
    const std::string esc(1, '\x1b');
    const std::string fs(1, '\x1c');
    // Traced row by row: trailing blanks are cut; escape 4, 4 and 5 give "--|"; the separator and
    // the five characters after it vanish, leaving "ab"; and with only one character after the
    // separator, that one goes too, leaving "end".
    output_script().spool[2] = {"Report line   ", esc + "4" + esc + "4" + esc + "5", "a" + fs + "12345b", "end" + fs + "1"};
    ASSERT_EQ(BE_SYSOUT_retrieve_spool(&object, kTarget, "NIGHTLY", "1", 2, nullptr, &err), 0);
    // An empty step writes no heading.
    ASSERT_EQ(BE_SYSOUT_retrieve_spool(&object, kTarget, "NIGHTLY", "1", 3, nullptr, &err), 0);
    // The step number is written with two digits, and the single heading belongs to step 2, since
    // step 3 has no rows.
    EXPECT_EQ(target(), "\nSpool for step 02:\n------------------\nReport line\n--|\nab\nend\n");
}

// The sources for the chunk size and the heading switch, with the page ranges they must lead to.
struct ChunkCase {
    const char* name;
    const char* setting;    // SPOOL_CHUNK_PAGES, "" none
    const char* variable;   // %%SPOOL_CHUNK_PAGES, nullptr none
    const char* disable;    // DISABLE_SPOOL_HEADER, "" none
    Asked chunks;
    bool heading;
};

class SysoutChunks : public SysoutLogs, public ::testing::WithParamInterface<ChunkCase> {};

TEST_P(SysoutChunks, PagesInChunks) {
    const ChunkCase& c = GetParam();
    // An empty string means that the key is not written at all, so the built-in value applies.
    if (c.setting[0] != '\0') agent.sap("SPOOL_CHUNK_PAGES", c.setting);
    if (c.disable[0] != '\0') agent.sap("DISABLE_SPOOL_HEADER", c.disable);
    sapmodtest::Attrs in;
    if (c.variable != nullptr) in.add("%%SPOOL_CHUNK_PAGES", c.variable);
    // The spool has 120 pages, which no chunk size used here divides without a short last chunk,
    // except the 60 of the variable.
    ASSERT_EQ(BE_SYSOUT_retrieve_chunk_spool(&object, kTarget, "NIGHTLY", "1", 1, "4711", 120, in.get(), &err), 0);
    EXPECT_EQ(output_script().asked, c.chunks);
    const std::string text = target();
    // The heading belongs to the spool and not to the chunk, so it appears once even when three
    // chunks are read.
    EXPECT_EQ(sapmodtest::count_of(text, "\nSpool 4711 for step 01\n------------------------\n"), c.heading ? 1 : 0);
    // Every page must arrive exactly once, with none lost or repeated where two chunks meet. The
    // heading does not count, as it begins with a capital S.
    EXPECT_EQ(sapmodtest::count_of(text, "spool 4711 page "), 120);
    EXPECT_NE(text.find("spool 4711 page 120 line 1\n"), std::string::npos);
}

// The 120 pages at 50 a chunk: two full chunks and a last one of 20, which ends at the page count
// and not at 150.
const Asked kFifty{"chunk 1 4711 1-50", "chunk 1 4711 51-100", "chunk 1 4711 101-120"};

// A setting of 20 is raised to 50, and 100 is used as it is. The order's variable goes before the
// setting, so 60 gives 1-60 and 61-120, but text that is not a number falls back to the setting.
// "Yes" turns the heading off and "N" keeps it.
INSTANTIATE_TEST_SUITE_P(
    Table, SysoutChunks,
    ::testing::Values(ChunkCase{"Default", "", nullptr, "", kFifty, true},
                      ChunkCase{"BelowFiftyIsFifty", "20", nullptr, "", kFifty, true},
                      ChunkCase{"Configured", "100", nullptr, "", {"chunk 1 4711 1-100", "chunk 1 4711 101-120"}, true},
                      ChunkCase{"VariableWins", "100", "60", "", {"chunk 1 4711 1-60", "chunk 1 4711 61-120"}, true},
                      ChunkCase{"VariableNotANumber", "100", "lots", "", {"chunk 1 4711 1-100", "chunk 1 4711 101-120"},
                                true},
                      ChunkCase{"HeadingDisabled", "", nullptr, "Yes", kFifty, false},
                      ChunkCase{"HeadingNotDisabled", "", nullptr, "N", kFifty, true}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(SysoutLogs, LongSpoolLinesKeepTheirLength) {
    // Makes the line longer than a reply row can carry, so the cut comes from the row and not from
    // the writing.
    output_script().line_tail = std::string(5000, 'z');
    ASSERT_EQ(BE_SYSOUT_retrieve_chunk_spool(&object, kTarget, "NIGHTLY", "1", 1, "9", 1, nullptr, &err), 0);
    const std::string text = target();
    // Measures from the start of the page line, to keep the heading out of the count.
    const std::size_t start = text.find("spool 9 page 1");
    ASSERT_NE(start, std::string::npos);
    // A reply row holds at most 4,095 characters of a value: all of them and the line feed.
    EXPECT_EQ(text.size() - start, 4096u);
}

// Raw spool text and its translation, checked without SAP or files.
struct ControlCase {
    const char* name;
    std::string in;
    std::string out;
};

class SysoutControls : public ::testing::TestWithParam<ControlCase> {};

TEST_P(SysoutControls, Translation) {
    char out[64];
    // The translation returns the length it wrote, and the result is compared by that length and
    // not by a closing zero.
    std::size_t n = BE_SYSOUT_translate_controls(GetParam().in.c_str(), out, sizeof out);
    EXPECT_EQ(std::string(out, n), GetParam().out);
}

// The literals are split after \x1b and \x1c because a hex escape would take in the digits that
// follow. After an escape, 4 gives "-", 5 gives "|" and x gives "+"; an escape at the end is
// dropped. The separator takes up to five characters with it, so "123456" leaves 6, but it stops
// at the line feed, so the line still ends.
INSTANTIATE_TEST_SUITE_P(
    Table, SysoutControls,
    ::testing::Values(ControlCase{"Plain", "abc\n", "abc\n"},
                      ControlCase{"EscPairs", "\x1b" "4\x1b" "5\x1b" "x\n", "-|+\n"},
                      ControlCase{"EscAtTheEnd", "ab\x1b", "ab"},
                      ControlCase{"FsDropsFive", "a\x1c" "123456\n", "a6\n"},
                      ControlCase{"FsNearTheEnd", "a\x1c" "12\n", "a\n"},
                      ControlCase{"FsLast", "a\x1c", "a"}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
