// Kill, output-handling and shout requests: each runs against the scripted job-control module
// (the scripted control module) with the handler on one end of a socket pair and the listener-peer double
// reading the answer on the other; the daily log, the job's BACKUP and CP_DATA files are read
// back from the test's agent directory. The shout goes through the request thread's dispatch,
// which connects the module for it.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "runtime/agent/cm/ag_attach_cache.h"
#include "runtime/agent/listener/ag_handlers.h"
#include "runtime/agent/listener/ag_request_internal.h"
#include "runtime/core/gm_param.h"
#include "runtime/dsect/ag_dsect.h"
#include "runtime/os/os_proc.h"
#include "tests/agent/ag_request_test_util.h"
#include "tests/support/cm_scripts.h"
#include "tests/doubles/listener_peer_double.h"
#include "tests/support/fake_clock.h"

namespace {

using testsupport::FakeJobctlModule;
using testsupport::SchedMessage;
using Vars = std::vector<std::pair<std::string, std::string>>;

// The log record of a reply as the server reads it: order number, message id, text.
struct LogRecord {
    // Strings stay empty when a reply holds no log record, so a comparison with an expected
    // message id fails instead of matching by accident.
    std::string orderno, msgid, text;
};

// Type (2), length (4), date and time (4 + 4), process (2), order number (5), message id (4),
// then the text with a length of 3 digits (2 before version "05").
LogRecord log_record(const SchedMessage& m) {
    LogRecord l;
    // A reply without records, or whose first record is not of type 22, gives back the empty
    // LogRecord.
    if (m.records.empty() || m.records.front().first != 22) return l;
    const std::string& r = m.records.front().second;
    // The versions are compared as text, which orders them properly as long as both have two
    // digits: "13" and "07" take 3 length digits, "04" takes 2.
    const std::size_t digits = m.version >= "05" ? 3 : 2;
    // The fixed part is 2 + 4 + 4 + 4 + 2 + 5 + 4 = 25 bytes. A record too short for it and the
    // length digits is dropped here, since substr throws when its start lies past the end.
    if (r.size() < 25 + digits) return l;
    // Offset 16 is what type, length, date, time and process take up (2 + 4 + 4 + 4 + 2); the
    // message id follows 5 bytes later, at 21.
    l.orderno = r.substr(16, 5);
    l.msgid = r.substr(21, 4);
    // For "COPIED TO /tmp/out " the digits are "019", so n is 19 and the closing blank is part of
    // the text. A length beyond the record is cut by substr at the record's end.
    const std::size_t n = static_cast<std::size_t>(std::atol(r.substr(25, digits).c_str()));
    l.text = r.substr(25 + digits, n);
    return l;
}

// ORDERNO has to stay the first entry: the end of AnswersTheServerAndLogs looks at the front of a
// case's vars to tell whether the request named a job. Order 0000A with run 3 matches the file
// names ending in 0000A_0003.
const Vars kJob = {{"ORDERNO", "0000A"}, {"RUNNO", "3"}, {"JOBNAME", "J1"}};

// Works on its own copy of base, so kJob is unchanged, and appends behind it, so ORDERNO stays in
// front.
Vars with(Vars base, const Vars& more) {
    for (const auto& v : more) base.push_back(v);
    return base;
}

// Common ground of the request tests. The tables, trace tap, listener peer, session and error
// record used here are inherited from HandlerTest; this class adds the clock, the scripted module
// and one entry point for the three kinds of request.
class JobRequestTest : public agreq::HandlerTest {
protected:
    JobRequestTest() {
        // Registers the name FAKEJC, the default application type of request(). A case that passes
        // another name, such as NOSUCH, asks for a module that cannot be loaded.
        tables_.scripted_module("FAKEJC");
        // The texts are short so that the tests can spell out results. In 0038 the last %s is
        // either empty or "NOT ", giving "KILL 0000A 3 DONE" or "KILL 0000A 3 NOT DONE". The
        // output actions have pairs of success and failure: 0011 and 0012 for F, 0013 and 0014 for
        // N, 0017 and 0018 for D; another action gets 0000.
        tables_.set("MSGTBL", {{"0038", "KILL %s %s %sDONE"},     {"0027", "OUTPUT %s %s %s: %s"},
                               {"0011", "COPIED TO %s"},          {"0012", "COPY FAILED %s"},
                               {"0013", "MOVED TO %s"},           {"0014", "MOVE FAILED %s"},
                               {"0017", "DELETED %s"},            {"0018", "DELETE FAILED %s"},
                               {"0000", "ACTION ON %s"},          {"0007", "SHOUT TO %s"},
                               {"0008", "SHOUT FAILED TO %s"}});
    }

    // The request of type with vars, as a server of version sends it to the module FAKEJC.
    int request(int type, const Vars& vars, const char* version = "13", const char* appl_type = "FAKEJC") {
        // The record is owned by this call and deleted once the handler has returned, whichever
        // branch ran.
        DSECT d = agreq::record(type, vars);
        DSECT_HEADER h = agreq::header("R ", "R", "qrnsrv", appl_type);
        // The server version goes into both the header and the record, so that the two agree
        // whichever of them the handler reads.
        std::snprintf(h.version, sizeof h.version, "%s", version);
        std::snprintf(d.version, sizeof d.version, "%s", version);
        // Clears what an earlier request left, so that the error text checked afterwards belongs
        // to this one.
        err_ = ULVError{};
        int rc = 2;
        if (type == DSECT_TYPE_KILLJB) {
            rc = AG_KILLJOB_handle_request(&h, &d, nullptr, &session_, &err_);
        } else if (type == DSECT_TYPE_SYSHND) {
            rc = AG_SYSHND_handle_request(&h, &d, nullptr, &session_, &err_);
        } else {
            // The dispatch takes the request's variables as a list besides the record. The list is
            // filled from the record first and cleared after the call, before the record itself
            // goes.
            ULVLIST_handle_typ params;
            ULVLIST_init(&params);
            AG_DSECT_dsect2list(&d, &params);
            rc = ag_main_dispatch_by_type(AG_MAIN_handlers(), &h, &d, &session_, &err_, &params);
            GM_PARAM_list_clear(&params);
        }
        DSECT_ONE_delete(&d);
        return rc;
    }
    // The request has run to its end before this is called, so an answer is already waiting on the
    // socket pair, and finding none means that none was sent.
    bool reply(SchedMessage* m) { return peer_.read(m, 0); }
    bool exists(const std::string& rel) const { return tap_.dir().exists(rel); }
    void backup_file() {
        // Keys are padded to 35 columns and a blank comes before the value: PROCID is 6 + 29,
        // JOBNAME 7 + 28. The file name is the order number and the run number in 4 digits.
        tap_.dir().write("BACKUP/0000A_0003.dsect", std::string("PROCID") + std::string(29, ' ') + " 4711\n" +
                                                        "JOBNAME" + std::string(28, ' ') + " J1\n");
    }

    testsupport::ScopedFakeClock clock_{1700000000};
    FakeJobctlModule module_;
};

// kNone expects no message and an error text in err_, kConfirm a "C" message without records, kLog
// a "D" message with a log record.
enum class Reply { kNone, kConfirm, kLog };

// The defaults describe a request that succeeds without a reply, so a case names just what differs
// from that.
struct JobCase {
    const char* name;
    int type;
    Vars vars;
    int module_rc = 0;                  // the module's result for the action asked
    const char* error = "";             // its error text with a non-zero result
    const char* version = "13";
    // A module failure that reaches the server as a log record still counts as 1, as in MoveFailed
    // and ShoutFailed; a failed kill sends no reply and gives 2.
    int rc = 1;
    Reply reply = Reply::kNone;
    const char* msgid = "";             // the log record's message id
    std::string text{};                 // the log record's text, or the error text with kNone
    // When empty, a kill must have left no line with KILL in the daily log; for the other types
    // nothing is checked.
    const char* daily = "";             // a daily-log line written
    // When empty, neither the module's calls nor its disconnect are checked.
    const char* module_call = "";       // the module's call
    const char* appl_type = "FAKEJC";
};

// Lets googletest show the case's name in a failure instead of the bytes of the struct.
void PrintTo(const JobCase& c, std::ostream* os) { *os << c.name; }

// Each case names its members in the order JobCase declares them.
std::vector<JobCase> job_cases() {
    // Long enough that "DELETE FAILED " with it (14 + 80 characters) exceeds the 50 an old server
    // gets.
    const std::string p80(80, 'p');
    // In output log records the module's error text follows the message after a blank, so a
    // success ends in one blank; shout texts have two. For the old server the text is "DELETE
    // FAILED " and 36 of the p's (50), a blank and 100 e's. A shout of type O goes to CONSOLE, one
    // without destination to Unknown. Without an order number the shout is still sent, but the
    // request ends with 6 and no reply.
    return {
        {.name = "KillConfirmed", .type = DSECT_TYPE_KILLJB, .vars = kJob, .reply = Reply::kConfirm,
         .daily = "KILL 0000A 3 DONE", .module_call = "JOB KILL"},
        {.name = "KillFailed", .type = DSECT_TYPE_KILLJB, .vars = kJob, .module_rc = 1, .error = "no such job",
         .rc = 2, .text = "no such job", .daily = "KILL 0000A 3 NOT DONE", .module_call = "JOB KILL"},
        {.name = "KillWithoutOrderNumber", .type = DSECT_TYPE_KILLJB, .vars = {{"RUNNO", "3"}},
         .reply = Reply::kConfirm, .module_call = "JOB KILL"},
        {.name = "KillOfAnUnknownModule", .type = DSECT_TYPE_KILLJB, .vars = kJob, .rc = 2,
         .text = "Failed to Load Back End Name 'NOSUCH'", .appl_type = "NOSUCH"},
        {.name = "CopyDone", .type = DSECT_TYPE_SYSHND,
         .vars = with(kJob, {{"SYSOUT_ACTION", "F"}, {"SYSOUT_ACTION_PARAM", "/tmp/out"}}), .reply = Reply::kLog,
         .msgid = "0011", .text = "COPIED TO /tmp/out ", .daily = "OUTPUT J1 0000A 3: COPIED TO /tmp/out",
         .module_call = "SYSOUT F"},
        {.name = "MoveFailed", .type = DSECT_TYPE_SYSHND,
         .vars = with(kJob, {{"SYSOUT_ACTION", "N"}, {"SYSOUT_ACTION_PARAM", "/x"}}), .module_rc = 1,
         .error = "disk full", .reply = Reply::kLog, .msgid = "0014", .text = "MOVE FAILED /x disk full",
         .daily = "OUTPUT J1 0000A 3: MOVE FAILED /x", .module_call = "SYSOUT N"},
        {.name = "OtherActionHasNoCodeOfItsOwn", .type = DSECT_TYPE_SYSHND,
         .vars = with(kJob, {{"SYSOUT_ACTION", "X"}, {"SYSOUT_ACTION_PARAM", "p"}}), .reply = Reply::kLog,
         .msgid = "0000", .text = "ACTION ON p ", .module_call = "SYSOUT X"},
        // Below version "07" the text keeps 50 characters and the error 100.
        {.name = "OldServerGetsTheTextCut", .type = DSECT_TYPE_SYSHND,
         .vars = with(kJob, {{"SYSOUT_ACTION", "D"}, {"SYSOUT_ACTION_PARAM", p80}}), .module_rc = 1,
         .error = "eeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeee",
         .version = "06", .reply = Reply::kLog, .msgid = "0018",
         .text = ("DELETE FAILED " + p80).substr(0, 50) + " " + std::string(100, 'e'), .module_call = "SYSOUT D"},
        {.name = "NewServerGetsTheWholeText", .type = DSECT_TYPE_SYSHND,
         .vars = with(kJob, {{"SYSOUT_ACTION", "D"}, {"SYSOUT_ACTION_PARAM", p80}}), .version = "07",
         .reply = Reply::kLog, .msgid = "0017", .text = "DELETED " + p80 + " ", .module_call = "SYSOUT D"},
        {.name = "OutputActionMissing", .type = DSECT_TYPE_SYSHND, .vars = kJob, .rc = 2,
         .text = "Invalid DSECT format, keyword SYSOUT_ACTION not found"},
        {.name = "ShoutSent", .type = DSECT_TYPE_SHOUT, .vars = with(kJob, {{"SHOUT_DESTINATION", "ops"}}),
         .reply = Reply::kLog, .msgid = "0007", .text = "SHOUT TO ops  ", .module_call = "SHOUT SEND"},
        {.name = "ShoutFailed", .type = DSECT_TYPE_SHOUT, .vars = with(kJob, {{"SHOUT_DESTINATION", "ops"}}),
         .module_rc = 1, .error = "mail is down", .reply = Reply::kLog, .msgid = "0008",
         .text = "SHOUT FAILED TO ops  mail is down", .module_call = "SHOUT SEND"},
        {.name = "ShoutToTheConsole", .type = DSECT_TYPE_SHOUT,
         .vars = with(kJob, {{"SHOUT_TYPE", "O"}, {"SHOUT_DESTINATION", ""}}), .reply = Reply::kLog,
         .msgid = "0007", .text = "SHOUT TO CONSOLE  ", .module_call = "SHOUT SEND"},
        {.name = "ShoutWithoutDestination", .type = DSECT_TYPE_SHOUT, .vars = kJob, .reply = Reply::kLog,
         .msgid = "0007", .text = "SHOUT TO Unknown  ", .module_call = "SHOUT SEND"},
        {.name = "ShoutWithoutOrderNumber", .type = DSECT_TYPE_SHOUT, .vars = {{"SHOUT_DESTINATION", "ops"}},
         .rc = 6, .text = "Invalid DSECT format, keyword ORDERNO not found", .module_call = "SHOUT SEND"},
    };
}

class JobRequest : public JobRequestTest, public ::testing::WithParamInterface<JobCase> {};

TEST_P(JobRequest, AnswersTheServerAndLogs) {
    const JobCase& c = GetParam();
    ASSERT_TRUE(module_.loaded());
    FakeJobctlScript s;
    // One result serves the three actions, because a case asks the module for just one of them.
    s.kill_rc = s.sysout_rc = s.send_rc = c.module_rc;
    std::snprintf(s.error, sizeof s.error, "%s", c.error);
    module_.script(s);
    // Written for each case, also those without an order number, so that the last check can tell a
    // file that was dropped from one that was left.
    tap_.dir().write("TEMP/CP_DATA_0000A_0003", "CP_DATA x\n");

    EXPECT_EQ(request(c.type, c.vars, c.version, c.appl_type), c.rc);
    SchedMessage m;
    if (c.reply == Reply::kNone) {
        // Without a reply the reason is found in the error record, and it has to match in full.
        EXPECT_FALSE(reply(&m));
        EXPECT_EQ(std::string(err_.text), c.text);
    } else {
        // An assertion, since the checks below would otherwise read a message that was not filled.
        ASSERT_TRUE(reply(&m));
        EXPECT_EQ(m.seq, 8);
        EXPECT_EQ(m.last, "L");
        if (c.reply == Reply::kConfirm) {
            EXPECT_EQ(m.mid, "C");
            EXPECT_TRUE(m.records.empty());
        } else {
            EXPECT_EQ(m.mid, "D");
            const LogRecord l = log_record(m);
            EXPECT_EQ(l.orderno, c.type == DSECT_TYPE_SHOUT || c.type == DSECT_TYPE_SYSHND ? "0000A" : "");
            EXPECT_EQ(l.msgid, c.msgid);
            EXPECT_EQ(l.text, c.text);
        }
        // The message marked "L" was the whole answer, so a second read finds nothing.
        EXPECT_FALSE(reply(&m));
    }
    if (c.daily[0] != '\0') {
        EXPECT_NE(daily().find(c.daily), std::string::npos) << daily();
    } else if (c.type == DSECT_TYPE_KILLJB) {
        EXPECT_EQ(daily().find("KILL"), std::string::npos);
    }
    if (c.module_call[0] != '\0') {
        // Exactly one call, and one disconnect even when the module reported a failure, so a
        // connection is not left open on the error path.
        EXPECT_EQ(module_.count(c.module_call), 1) << module_.calls();
        EXPECT_EQ(module_.count("Disconnect"), 1);
    }
    if (c.type == DSECT_TYPE_KILLJB && c.module_call[0] != '\0') {
        EXPECT_EQ(module_.input("JOB", "REQTYPE"), "KILLJB");
    }
    if (c.type == DSECT_TYPE_SYSHND && c.module_call[0] != '\0') {
        EXPECT_EQ(module_.input("SYSOUT", "REQTYPE"), "SYSHND");
    }
    // Kill and output handling drop the job's spilled data whatever the outcome; a shout leaves it.
    const bool has_order = c.vars.front().first == "ORDERNO";
    // KillWithoutOrderNumber starts with RUNNO, so the file cannot be tied to its job and stays.
    // OutputActionMissing has an order number and loses the file although the request fails with
    // 2.
    EXPECT_EQ(exists("TEMP/CP_DATA_0000A_0003"), c.type == DSECT_TYPE_SHOUT || !has_order);
}

// The case name becomes part of the test name, so it has to be unique and made of letters and
// digits.
INSTANTIATE_TEST_SUITE_P(Requests, JobRequest, ::testing::ValuesIn(job_cases()),
                         [](const auto& info) { return std::string(info.param.name); });

// The BACKUP file after an output action, by DELETE_BACKUP_FILES and the module's CLEAR.
struct BackupCase {
    const char* name;
    // The SYSOUT_ACTION letter: N moves the output, D deletes it, F copies it.
    const char* action;
    const char* setting;   // DELETE_BACKUP_FILES, "" when not set
    int clear_rc;
    bool cleared;          // CLEAR was called with the BACKUP file's keys
    // Whether the BACKUP file is still there after the request.
    bool remains;
};

void PrintTo(const BackupCase& c, std::ostream* os) { *os << c.name; }

class BackupAfterOutput : public JobRequestTest, public ::testing::WithParamInterface<BackupCase> {};

TEST_P(BackupAfterOutput, GoesOnlyWhenTheModuleClearedTheJob) {
    const BackupCase& c = GetParam();
    // An empty setting leaves the key out of CONFIG altogether, which is a different case from the
    // value N.
    if (c.setting[0] != '\0') tables_.set("CONFIG", "DELETE_BACKUP_FILES", c.setting);
    FakeJobctlScript s;
    s.clear_rc = c.clear_rc;
    module_.script(s);
    backup_file();
    // The result is 1 in each case, also when the clear fails: the output action itself was done.
    ASSERT_EQ(request(DSECT_TYPE_SYSHND, with(kJob, {{"SYSOUT_ACTION", c.action}, {"SYSOUT_ACTION_PARAM", "p"}})), 1);
    EXPECT_EQ(module_.count("SYSOUT CLEAR"), c.cleared ? 1 : 0);
    if (c.cleared) {
        // The request carries no PROCID, so 4711 can only have come from the BACKUP file.
        EXPECT_EQ(module_.input("CLEAR", "PROCID"), "4711");
    }
    EXPECT_EQ(exists("BACKUP/0000A_0003.dsect"), c.remains);
    // Holds for ClearFailsTheFileStays alone; where CLEAR was not called the file stays without
    // this trace line.
    if (c.cleared && c.remains) {
        EXPECT_TRUE(tap_.contains("The backup file will remain"));
    }
}

// The setting counts in either case of Y. With it on, N and D clear the job, while F does not, as
// the output is still in its place after a copy.
INSTANTIATE_TEST_SUITE_P(
    Backup, BackupAfterOutput,
    ::testing::Values(BackupCase{"MovedLowerCaseY", "N", "y", 0, true, false},
                      BackupCase{"DeletedUpperCaseY", "D", "Y", 0, true, false},
                      BackupCase{"ClearFailsTheFileStays", "N", "y", 1, true, true},
                      BackupCase{"SettingMissing", "N", "", 0, false, true},
                      BackupCase{"SettingNo", "D", "N", 0, false, true},
                      BackupCase{"CopyKeepsTheJob", "F", "Y", 0, false, true}),
    [](const auto& info) { return std::string(info.param.name); });

// With no BACKUP file there are no keys to clear the job with: CLEAR is skipped and the failed
// load is traced, but the server still gets the message for a successful move.
TEST_F(JobRequestTest, AMovedOutputWithoutBackupFileIsStillAnswered) {
    tables_.set("CONFIG", "DELETE_BACKUP_FILES", "Y");
    ASSERT_EQ(request(DSECT_TYPE_SYSHND, with(kJob, {{"SYSOUT_ACTION", "N"}, {"SYSOUT_ACTION_PARAM", "p"}})), 1);
    SchedMessage m;
    ASSERT_TRUE(reply(&m));
    EXPECT_EQ(log_record(m).msgid, "0013");
    EXPECT_EQ(module_.count("SYSOUT CLEAR"), 0);
    EXPECT_TRUE(tap_.contains("Failed to load backup file"));
}

}  // namespace
