// Every record kind at the versions where its fields change: records written by hand from the
// field tables, read and compared variable by variable; where the agent builds the kind, the
// same values built and compared byte by byte; every golden record cut short fails.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "runtime/dsect/dsect_appl.h"
#include "runtime/os/os_proc.h"
#include "runtime/platform/plat_fs.h"
#include "tests/dsect/appl_test_util.h"
#include "tests/support/agent_dir.h"
#include "tests/support/trace_tap.h"

using namespace appltest;

namespace {

const std::string K = "0001a";   // ORDERNO
const std::string R = "00042";   // RUNNO
const std::string END = "20261213083000";
const std::string START = "20261213080000";

const std::string ON = rec("13", "01" + var(3, "ok*") + var(3, "OK=0"));
const std::string SV05 = "14000803%%A01x";          // worked example, version "05"
const std::string SV06 = rec("14", var(3, "%%A") + var(3, "x"));
const std::string SV10 = "140011003%%A0001x";       // worked example, version "10"
const std::string CAP = rec("33", var(4, "ERR") + var(4, "") + var(1, "1") + var(1, "2") + "W" + var(4, " ,") +
                                      var(1, "3") + var(4, "%%OUT"));

std::vector<Var> key_vars() { return {{"ORDERNO", K, DF_B5}, {"RUNNO", R, DF_I5}}; }

struct Golden {
    const char* kind;
    const char* version;
    std::string wire;
    std::vector<Var> vars;
};

std::vector<Golden> goldens() {
    std::vector<Golden> g;
    // ---- ORDER
    const std::vector<Var> order_head07 = std::vector<Var>{{"MEMNAME", "mem1", DF_VAR2}, {"JOBNAME", "job1", DF_VAR2},
                                                           {"TASKTYPE", "C", DF_C1},    {"CMDLINE", "run.sh", DF_VAR3},
                                                           {"MEMLIB", "/lib", DF_VAR3}, {"OVERLIB", "", DF_VAR3},
                                                           {"OWNER", "user", DF_VAR2}} +
                                          key_vars() + remote_vars() +
                                          std::vector<Var>{{"HANDLE_SYSOUT", "Y", DF_C1},
                                                           {"SYSOUT_DIRECTORY", "/out", DF_VAR4},
                                                           {"ENCODING_TYPE", "UTF-8", DF_VAR2}};
    const std::string order_head07_wire = var(2, "mem1") + var(2, "job1") + "C" + var(3, "run.sh") + var(3, "/lib") +
                                          var(3, "") + var(2, "user") + K + R + kRemoteWire + "Y" + var(4, "/out") +
                                          var(2, "UTF-8");
    g.push_back({"ORDER", "01",
                 rec("12", var(2, "mem1") + "C" + var(3, "run.sh") + var(2, "/lib") + var(2, "") + var(2, "user") + K +
                               R + "000" + "001" + SV05.substr(0, 2) + "0008" + "03%%A01x"),
                 std::vector<Var>{{"MEMNAME", "mem1", DF_VAR2}, {"TASKTYPE", "C", DF_C1}, {"CMDLINE", "run.sh", DF_VAR3},
                                  {"MEMLIB", "/lib", DF_VAR2}, {"OVERLIB", "", DF_VAR2}, {"OWNER", "user", DF_VAR2}} +
                     key_vars() +
                     std::vector<Var>{{"DSECT_ON_COUNT", "000", DF_I3}, {"DSECT_ON_BUFFER", "", DF_DSECT_LIST},
                                      {"%%A", "x", DF_VAR2}}});
    g.push_back({"ORDER", "07", rec("12", order_head07_wire + "001" + ON + "001" + SV06),
                 order_head07 + std::vector<Var>{{"DSECT_ON_COUNT", "001", DF_I3},
                                                 {"DSECT_ON_BUFFER", ON, DF_DSECT_LIST},
                                                 {"%%A", "x", DF_VAR3}}});
    const std::vector<Var> instream_n = {{"INSTREAM_USE", "N", DF_C1}, {"INSTREAM_SCRIPT", "echo", DF_VAR5}};
    g.push_back({"ORDER", "10", rec("12", order_head07_wire + "N" + var(5, "echo") + "000" + "0001" + SV10),
                 order_head07 + instream_n +
                     std::vector<Var>{{"DSECT_ON_COUNT", "000", DF_I3}, {"DSECT_ON_BUFFER", "", DF_DSECT_LIST},
                                      {"%%A", "x", DF_VAR4}}});
    const std::vector<Var> order_tail11 = {{"DSECT_ON_COUNT", "000", DF_I3}, {"DSECT_ON_BUFFER", "", DF_DSECT_LIST},
                                           {"%%A", "x", DF_VAR4}, {"DSECT_CAPTURE_DEF_COUNT", "0001", DF_I4},
                                           {"DSECT_CAPTURE_DEF_BUFF", CAP, DF_DSECT_LIST}};
    g.push_back({"ORDER", "11", rec("12", order_head07_wire + "N" + var(5, "echo") + "000" + "0001" + SV10 + "0001" + CAP),
                 order_head07 + instream_n + order_tail11});
    g.push_back({"ORDER", "13",
                 rec("12", order_head07_wire + "N" + var(5, "echo") + "000" + "0001" + SV10 + "0001" + CAP +
                               var(4, "cp1") + var(4, "")),
                 order_head07 + instream_n + order_tail11 +
                     std::vector<Var>{{"CP_DATA", "cp1", DF_VAR4}, {"CP2_DATA", "", DF_VAR4}}});
    // ---- nested kinds of an ORDER
    g.push_back({"ONSTMT", "10", ON,
                 {{"DSECT_ON_NUMBER", "01", DF_I2}, {"ONSTMT", "ok*", DF_VAR3}, {"ONCODE", "OK=0", DF_VAR3}}});
    g.push_back({"CAPTURE_DATA", "11", CAP,
                 {{"SEARCH_STRING", "ERR", DF_VAR4}, {"FUTURE_USE", "", DF_VAR4}, {"LINES_TO_SKIP", "1", DF_VAR1},
                  {"CHARS_WORDS_TO_SKIP", "2", DF_VAR1}, {"CAPTURE_BY_WORDS_CHARACTERS", "W", DF_C1},
                  {"DELIMITERS", " ,", DF_VAR4}, {"COUNT_TO_TAKE", "3", DF_VAR1}, {"VARIABLE_NAME", "%%OUT", DF_VAR4}}});
    g.push_back({"SETVAR", "05", SV05, {{"%%A", "x", DF_VAR2}}});
    g.push_back({"SETVAR", "07", SV06, {{"%%A", "x", DF_VAR3}}});
    g.push_back({"SETVAR", "08", SV10, {{"%%A", "x", DF_VAR4}}});
    g.push_back({"SETVAR", "10", SV10, {{"%%A", "x", DF_VAR4}}});
    // ---- job state
    const std::vector<Var> longex_mid = {{"TASKTYPE", "C", DF_C1}, {"ORDERNO", K, DF_B5}, {"RUNNO", R, DF_I5},
                                         {"JOBSTATUS", "E", DF_C1}, {"EXITSTATUS", "N", DF_C1},
                                         {"EXITCODE", "0", DF_IVAR1}};
    const std::vector<Var> longex_nums = {{"SYSOUTSIZE", "512", DF_IVAR1}, {"CPUUSED", "0", DF_IVAR1},
                                          {"ELAPSEDTIME", "7", DF_IVAR1}, {"DSECT_ON_MATCH", "", DF_VAR4}};
    const std::string lx_mid = "C" + K + R + "E" + "N" + "10";
    const std::string lx_nums = "3512" "10" "17" "0000";
    g.push_back({"LONGEX", "01", rec("07", "123456" + lx_mid + "00" + lx_nums),
                 std::vector<Var>{{"PROCID", "123456", DF_C6}} + longex_mid +
                     std::vector<Var>{{"EXITMSG", "", DF_VAR2}} + longex_nums});
    g.push_back({"LONGEX", "05", rec("07", var(2, "1234") + lx_mid + "00" + lx_nums + END),
                 std::vector<Var>{{"PROCID", "1234", DF_VAR2}} + longex_mid +
                     std::vector<Var>{{"EXITMSG", "", DF_VAR2}} + longex_nums +
                     std::vector<Var>{{"END_TIME", END, DF_C14}}});
    g.push_back({"LONGEX", "06", rec("07", var(2, "1234") + lx_mid + "00" + lx_nums + END + "001" + SV06),
                 std::vector<Var>{{"PROCID", "1234", DF_VAR2}} + longex_mid +
                     std::vector<Var>{{"EXITMSG", "", DF_VAR2}} + longex_nums +
                     std::vector<Var>{{"END_TIME", END, DF_C14}, {"%%A", "x", DF_VAR3}}});
    g.push_back({"LONGEX", "07", rec("07", var(2, "1234") + lx_mid + var(3, "done") + lx_nums + END + "000"),
                 std::vector<Var>{{"PROCID", "1234", DF_VAR2}} + longex_mid +
                     std::vector<Var>{{"EXITMSG", "done", DF_VAR3}} + longex_nums +
                     std::vector<Var>{{"END_TIME", END, DF_C14}}});
    g.push_back({"LONGEX", "10", rec("07", var(2, "1234") + lx_mid + "000" + lx_nums + END + "0001" + SV10 + "00"),
                 std::vector<Var>{{"PROCID", "1234", DF_VAR2}} + longex_mid +
                     std::vector<Var>{{"EXITMSG", "", DF_VAR3}} + longex_nums +
                     std::vector<Var>{{"END_TIME", END, DF_C14}, {"%%A", "x", DF_VAR4}}});
    const std::vector<Var> shexit_head = {{"PROCID", "1234", DF_VAR2}, {"TASKTYPE", "C", DF_C1}, {"ORDERNO", K, DF_B5},
                                          {"RUNNO", R, DF_I5}, {"JOBSTATUS", "R", DF_C1}};
    g.push_back({"SHEXIT", "01", rec("11", "123456C" + K + R + "R"),
                 {{"PROCID", "123456", DF_C6}, {"TASKTYPE", "C", DF_C1}, {"ORDERNO", K, DF_B5}, {"RUNNO", R, DF_I5},
                  {"JOBSTATUS", "R", DF_C1}}});
    g.push_back({"SHEXIT", "05", rec("11", var(2, "1234") + "C" + K + R + "R" + START),
                 shexit_head + std::vector<Var>{{"START_TIME", START, DF_C14}}});
    g.push_back({"SHEXIT", "06", rec("11", var(2, "1234") + "C" + K + R + "R" + START + "001" + SV06),
                 shexit_head + std::vector<Var>{{"START_TIME", START, DF_C14}, {"%%A", "x", DF_VAR3}}});
    g.push_back({"SHEXIT", "10", rec("11", var(2, "1234") + "C" + K + R + "R" + START + "0001" + SV10 + "00"),
                 shexit_head + std::vector<Var>{{"START_TIME", START, DF_C14}, {"%%A", "x", DF_VAR4}}});
    g.push_back({"PROCID", "01", rec("10", "123456C" + K + R),
                 {{"PROCID", "123456", DF_C6}, {"TASKTYPE", "C", DF_C1}, {"ORDERNO", K, DF_B5}, {"RUNNO", R, DF_I5}}});
    g.push_back({"PROCID", "02", rec("10", var(2, "1234") + "C" + K + R),
                 {{"PROCID", "1234", DF_VAR2}, {"TASKTYPE", "C", DF_C1}, {"ORDERNO", K, DF_B5}, {"RUNNO", R, DF_I5}}});
    // ---- job service requests
    g.push_back({"DWNSYS", "01", rec("02", K + R + var(2, "mem1") + "C"),
                 key_vars() + std::vector<Var>{{"MEMNAME", "mem1", DF_VAR2}, {"TASKTYPE", "C", DF_C1}}});
    const std::vector<Var> dwn08 =
        key_vars() + std::vector<Var>{{"MEMNAME", "mem1", DF_VAR2}, {"JOBNAME", "job1", DF_VAR2}, {"TASKTYPE", "C", DF_C1}};
    const std::string dwn08_wire = K + R + var(2, "mem1") + var(2, "job1") + "C";
    g.push_back({"DWNSYS", "08", rec("02", dwn08_wire), dwn08});
    const std::vector<Var> dwn09 = dwn08 + std::vector<Var>{{"PROCID", "1234", DF_VAR2}} + remote_vars() +
                                   std::vector<Var>{{"SYSOUT_DIRECTORY", "/out", DF_VAR4}};
    const std::string dwn09_wire = dwn08_wire + var(2, "1234") + kRemoteWire + var(4, "/out");
    g.push_back({"DWNSYS", "09", rec("02", dwn09_wire), dwn09});
    g.push_back({"DWNSYS", "10", rec("02", dwn09_wire + "001000" + "002000"),
                 dwn09 + std::vector<Var>{{"OUTPUT_LIMIT_SIZE_START", "001000", DF_I6},
                                          {"OUTPUT_LIMIT_SIZE_END", "002000", DF_I6}}});
    const std::string syshnd_tail = K + R + var(2, "mem1") + var(2, "job1") + "C" + var(2, "user");
    const std::vector<Var> syshnd_tail_vars =
        key_vars() + std::vector<Var>{{"MEMNAME", "mem1", DF_VAR2}, {"JOBNAME", "job1", DF_VAR2},
                                      {"TASKTYPE", "C", DF_C1}, {"OWNER", "user", DF_VAR2}};
    g.push_back({"SYSHND", "04", rec("03", "D" + var(2, "p1") + syshnd_tail),
                 std::vector<Var>{{"SYSOUT_ACTION", "D", DF_C1}, {"SYSOUT_ACTION_PARAM", "p1", DF_VAR2}} +
                     syshnd_tail_vars});
    const std::vector<Var> syshnd05 =
        std::vector<Var>{{"SYSOUT_ACTION", "D", DF_C1}, {"SYSOUT_ACTION_PARAM", "p1", DF_VAR3}} + syshnd_tail_vars;
    g.push_back({"SYSHND", "05", rec("03", "D" + var(3, "p1") + syshnd_tail), syshnd05});
    const std::vector<Var> syshnd09 = syshnd05 + std::vector<Var>{{"PROCID", "1234", DF_VAR2}} + remote_vars() +
                                      std::vector<Var>{{"SYSOUT_DIRECTORY", "/out", DF_VAR4}};
    const std::string syshnd09_wire = "D" + var(3, "p1") + syshnd_tail + var(2, "1234") + kRemoteWire + var(4, "/out");
    g.push_back({"SYSHND", "09", rec("03", syshnd09_wire), syshnd09});
    g.push_back({"SYSHND", "13", rec("03", syshnd09_wire + var(4, "cp")),
                 syshnd09 + std::vector<Var>{{"CP_DATA", "cp", DF_VAR4}}});
    const std::string jcl_users = var(2, "usr") + var(2, "own") + "L";
    const std::vector<Var> jcl_users_vars = {{"USER", "usr", DF_VAR2}, {"OWNER", "own", DF_VAR2}, {"LOCKMODE", "L", DF_C1}};
    g.push_back({"JCLDOC", "02", rec("05", var(2, "mem1") + var(2, "job1") + var(2, "/lib") + var(2, "/ov") + jcl_users),
                 std::vector<Var>{{"MEMNAME", "mem1", DF_VAR2}, {"JOBNAME", "job1", DF_VAR2}, {"MEMLIB", "/lib", DF_VAR2},
                                  {"OVERLIB", "/ov", DF_VAR2}} +
                     jcl_users_vars});
    g.push_back({"JCLDOC", "04",
                 rec("05", var(2, "mem1") + var(2, "job1") + var(2, "/lib") + var(2, "/ov") + jcl_users + "C"),
                 std::vector<Var>{{"MEMNAME", "mem1", DF_VAR2}, {"JOBNAME", "job1", DF_VAR2}, {"MEMLIB", "/lib", DF_VAR2},
                                  {"OVERLIB", "/ov", DF_VAR2}} +
                     jcl_users_vars + std::vector<Var>{{"TASKTYPE", "C", DF_C1}}});
    const std::string jcl05_wire = var(2, "mem1") + var(2, "job1") + var(3, "/lib") + var(3, "/ov") + jcl_users + "C" + K + R;
    const std::vector<Var> jcl05 = std::vector<Var>{{"MEMNAME", "mem1", DF_VAR2}, {"JOBNAME", "job1", DF_VAR2},
                                                    {"MEMLIB", "/lib", DF_VAR3}, {"OVERLIB", "/ov", DF_VAR3}} +
                                   jcl_users_vars + std::vector<Var>{{"TASKTYPE", "C", DF_C1}} + key_vars();
    g.push_back({"JCLDOC", "05", rec("05", jcl05_wire), jcl05});
    const std::vector<Var> jcl07 = jcl05 + remote_vars() + std::vector<Var>{{"SYSOUT_DIRECTORY", "/out", DF_VAR4}};
    g.push_back({"JCLDOC", "07", rec("05", jcl05_wire + kRemoteWire + var(4, "/out")), jcl07});
    g.push_back({"JCLDOC", "13", rec("05", jcl05_wire + kRemoteWire + var(4, "/out") + var(4, "cp")),
                 jcl07 + std::vector<Var>{{"CP_DATA", "cp", DF_VAR4}}});
    const std::vector<Var> kill_mid = {{"TASKTYPE", "C", DF_C1}, {"USER", "usr", DF_VAR2}};
    g.push_back({"KILLJB", "01", rec("06", "123456C" + var(2, "usr")),
                 std::vector<Var>{{"PROCID", "123456", DF_C6}} + kill_mid});
    g.push_back({"KILLJB", "02", rec("06", var(2, "1234") + "C" + var(2, "usr")),
                 std::vector<Var>{{"PROCID", "1234", DF_VAR2}} + kill_mid});
    const std::vector<Var> kill03 = std::vector<Var>{{"PROCID", "1234", DF_VAR2}} + kill_mid + key_vars();
    g.push_back({"KILLJB", "03", rec("06", var(2, "1234") + "C" + var(2, "usr") + K + R), kill03});
    g.push_back({"KILLJB", "07", rec("06", var(2, "1234") + "C" + var(2, "usr") + K + R + kRemoteWire),
                 kill03 + remote_vars()});
    g.push_back({"KILLJB", "13", rec("06", var(2, "1234") + "C" + var(2, "usr") + K + R + kRemoteWire + var(4, "cp")),
                 kill03 + remote_vars() + std::vector<Var>{{"CP_DATA", "cp", DF_VAR4}}});
    const std::vector<Var> shout_mid = {{"SHOUT_TYPE", "U", DF_C1}, {"SHOUT_DESTINATION", "ops", DF_VAR2},
                                        {"SHOUT_URGENCY", "R", DF_C1}};
    g.push_back({"SHOUT", "04", rec("21", K + "U" + var(2, "ops") + "R" + var(2, "hello")),
                 std::vector<Var>{{"ORDERNO", K, DF_B5}} + shout_mid + std::vector<Var>{{"MESSAGE", "hello", DF_VAR2}}});
    g.push_back({"SHOUT", "06", rec("21", K + "U" + var(2, "ops") + "R" + var(3, "hello")),
                 std::vector<Var>{{"ORDERNO", K, DF_B5}} + shout_mid + std::vector<Var>{{"MESSAGE", "hello", DF_VAR3}}});
    g.push_back({"SHOUT", "07", rec("21", K + R + "U" + var(2, "ops") + "R" + var(3, "hello") + "01000" + "T" + var(2, "own")),
                 key_vars() + shout_mid +
                     std::vector<Var>{{"MESSAGE", "hello", DF_VAR3}, {"ATTACHMENT_MAX_SIZE", "01000", DF_I5},
                                      {"ATTACHMENT_TYPE", "T", DF_C1}, {"OWNER", "own", DF_VAR2}}});
    g.push_back({"TMPFLNM", "10", rec("18", var(2, "mem1")), {{"MEMNAME", "mem1", DF_VAR2}}});
    // ---- agent service and general records
    g.push_back({"ERRCD", "10", rec("04", "000012" + var(3, "bad")),
                 {{"DSECT_ERROR_CODE", "000012", DF_I6}, {"DSECT_ERROR_MESSAGE", "bad", DF_VAR3}}});
    g.push_back({"NEWDAY", "10", rec("08", "007"), {{"SYSKEEPDAYS", "007", DF_I3}}});
    g.push_back({"PING", "02", rec("09", ""), {}});
    g.push_back({"PING", "10", rec("09", ""), {}});
    const std::string job = rec("17", var(5, "j"));
    g.push_back({"TRACK", "10", rec("16", "A00001" + job),
                 {{"DSECT_TRACK_MODE", "A", DF_C1}, {"DSECT_TRACK_COUNT", "00001", DF_I5},
                  {"DSECT_TRACK_LIST", job, DF_DSECT_LIST}}});
    g.push_back({"TEXT", "04", rec("17", var(4, "hi")), {{"TEXT", "hi", DF_VAR4}}});
    g.push_back({"TEXT", "05", rec("17", var(5, "hi")), {{"TEXT", "hi", DF_VAR5}}});
    g.push_back({"UTILACT", "04", rec("19", var(2, "usr") + var(2, "hostA") + var(4, "ctm")),
                 {{"USER", "usr", DF_VAR2}, {"HOSTNAME", "hostA", DF_VAR2}, {"TEXT", "ctm", DF_VAR4}}});
    g.push_back({"UTILACT", "05", rec("19", var(2, "usr") + var(2, "hostA") + var(5, "ctm")),
                 {{"USER", "usr", DF_VAR2}, {"HOSTNAME", "hostA", DF_VAR2}, {"TEXT", "ctm", DF_VAR5}}});
    g.push_back({"UTILRESP", "10", rec("20", "Y" "212"), {{"EXITSTATUS", "Y", DF_C1}, {"EXITCODE", "12", DF_IVAR1}}});
    const std::vector<Var> qrn = {{"DATE", "1213", DF_C4}, {"TIME", "0830", DF_C4}, {"DSECT_PROCNAME", "AG", DF_C2},
                                  {"ORDERNO", K, DF_B5}, {"DSECT_MSGID", "5001", DF_C4}};
    g.push_back({"QRNLOG", "04", rec("22", "1213" "0830" "AG" + K + "5001" + var(2, "msg")),
                 qrn + std::vector<Var>{{"MESSAGE", "msg", DF_VAR2}}});
    g.push_back({"QRNLOG", "05", rec("22", "1213" "0830" "AG" + K + "5001" + var(3, "msg")),
                 qrn + std::vector<Var>{{"MESSAGE", "msg", DF_VAR3}}});
    g.push_back({"NODESTATE", "10", rec("23", var(2, "node1") + "U"),
                 {{"DSECT_NODE_NAME", "node1", DF_VAR2}, {"DSECT_NODE_STATE", "U", DF_C1}}});
    g.push_back({"GENERAL_REQUEST", "10", rec("26", var(5, "<x/>")), {{"XMLBUF", "<x/>", DF_VAR5}}});
    g.push_back({"GENERAL_RESPONSE", "10", rec("27", "0012" + var(4, "bad") + "0003"),
                 {{"DSECT_ERROR_CODE", "0012", DF_I4}, {"DSECT_ERROR_MESSAGE", "bad", DF_VAR4},
                  {"DSECT_PARAM_COUNT", "0003", DF_I4}}});
    g.push_back({"GENERAL_PARAM", "10", rec("28", var(4, "A") + var(4, "x")),
                 {{"DSECT_VARIABLE_NAME", "A", DF_VAR4}, {"DSECT_VARIABLE_VALUE", "x", DF_VAR4}}});
    g.push_back({"GENERAL_RESULT", "10", rec("29", var(4, "A") + "0100"),
                 {{"DSECT_VARIABLE_NAME", "A", DF_VAR4}, {"DSECT_VARIABLE_SIZE", "0100", DF_I4}}});
    g.push_back({"ADMIN", "10", rec("30", var(4, "TBL") + var(4, "CONFIG") + var(4, "M") + var(4, "SET") + "0000"),
                 {{"DSECT_OBJECT_TYPE", "TBL", DF_VAR4}, {"DSECT_BE_NAME", "CONFIG", DF_VAR4},
                  {"DSECT_OBJECT_MODE", "M", DF_VAR4}, {"DSECT_OBJECT_ACTION", "SET", DF_VAR4}}});
    g.push_back({"GNRLDTA", "10", rec("32", var(2, "subj") + "007"),
                 {{"DSECT_GNRLDTA_SUBJECT", "subj", DF_VAR2}, {"DSECT_GNRLDTA_COUNT", "007", DF_I3}}});
    return g;
}

class DsectApplGolden : public ::testing::Test {
protected:
    void SetUp() override { OS_PROC_set_prod_dir(dir.path().c_str()); }
    testsupport::AgentDir dir;
};

TEST_F(DsectApplGolden, EveryKindReadsItsFieldsAtEveryVersion) {
    const std::vector<Golden> all = goldens();
    for (std::size_t i = 0; i < all.size(); ++i) {
        const Golden& g = all[i];
        DSECT d;
        ASSERT_EQ(unpack(g.version, g.wire, &d), 1) << g.kind << " " << g.version;
        EXPECT_EQ(vars_of(d), g.vars) << g.kind << " " << g.version;
        // The kind's latest row also reads as "14" and as "15" (read like "14").
        bool latest = i + 1 == all.size() || std::string(all[i + 1].kind) != g.kind;
        for (const char* later : {"14", "15"}) {
            if (!latest) break;
            DSECT again;
            ASSERT_EQ(unpack(later, g.wire, &again), 1) << g.kind << " " << later;
            EXPECT_EQ(vars_of(again), g.vars) << g.kind << " " << later;
        }
    }
}

TEST_F(DsectApplGolden, EveryCutShortOfTheEndFailsAndWritesNothing) {
    for (const Golden& g : goldens()) {
        for (std::size_t cut = 0; cut < g.wire.size(); ++cut) {
            DSECT d;
            EXPECT_EQ(unpack(g.version, g.wire.substr(0, cut), &d), 2) << g.kind << " " << g.version << " " << cut;
        }
    }
    EXPECT_TRUE(plat::list_dir("TEMP").empty());
}

// The same cuts with the record's length rewritten to fit them: the readers' own bounds stop
// at the record's end. Only what lies after the last field a reader reads may be cut away.
TEST_F(DsectApplGolden, RecordsCutWithTheirLengthFailInsideTheReadFields) {
    for (const Golden& g : goldens()) {
        const std::string kind = g.kind, version = g.version;
        std::size_t reads_to = g.wire.size();
        if ((kind == "LONGEX" || kind == "SHEXIT") && version == "10") reads_to -= 2;   // CM_STATUS is not read
        if (kind == "TRACK") reads_to = 12;                                                // the rest is kept raw
        for (std::size_t cut = 6; cut < g.wire.size(); ++cut) {
            std::string w = g.wire.substr(0, cut);
            char len[8];
            std::snprintf(len, sizeof len, "%04d", static_cast<int>(cut - 6));
            w.replace(2, 4, len);
            DSECT d;
            int rc = unpack(g.version, w, &d);
            if (cut < reads_to) {
                EXPECT_EQ(rc, 2) << kind << " " << version << " " << cut;
            }
        }
    }
    EXPECT_TRUE(plat::list_dir("TEMP").empty());
}

}  // namespace

namespace {

Params job_params() {
    return Params{{"PROCID", "1234"},    {"TASKTYPE", "C"},   {"ORDERNO", K}, {"RUNNO", "42"}, {"JOBSTATUS", "E"},
                  {"SYSOUTSIZE", "512"}, {"ELAPSEDTIME", "7"}, {"END_TIME", END}, {"START_TIME", START},
                  {"%%A", "x"}};
}

struct Built {
    const char* kind;
    const char* version;
    std::function<int(const char*, DSECT*)> build;
    std::string wire;
};

TEST_F(DsectApplGolden, BuildersWriteTheHandWrittenBytes) {
    Params p = job_params();
    const std::string lx_mid = "C" + K + R + "E" + "N" + "10";
    const std::string lx_nums = "3512" "10" "17" "0000";
    auto longex = [&p](const char* v, DSECT* d) { return DSECT_APPL_create_longex(v, &p.list, d); };
    auto shexit = [&p](const char* v, DSECT* d) { return DSECT_APPL_create_shexit(v, &p.list, d); };
    const std::vector<Built> rows = {
        {"SETVAR", "05", [](const char* v, DSECT* d) { return DSECT_APPL_create_setvar(v, d, "%%A", "x"); }, SV05},
        {"SETVAR", "07", [](const char* v, DSECT* d) { return DSECT_APPL_create_setvar(v, d, "%%A", "x"); }, SV06},
        {"SETVAR", "10", [](const char* v, DSECT* d) { return DSECT_APPL_create_setvar(v, d, "%%A", "x"); }, SV10},
        {"LONGEX", "05", longex, rec("07", var(2, "1234") + lx_mid + "00" + lx_nums + END)},
        {"LONGEX", "06", longex, rec("07", var(2, "1234") + lx_mid + "00" + lx_nums + END + "001" + SV06)},
        {"LONGEX", "09", longex, rec("07", var(2, "1234") + lx_mid + "000" + lx_nums + END + "001" + SV10 + "00")},
        {"LONGEX", "10", longex, rec("07", var(2, "1234") + lx_mid + "000" + lx_nums + END + "0001" + SV10 + "00")},
        {"LONGEX", "11", longex, rec("07", var(2, "1234") + lx_mid + "000" + lx_nums + END + "0001" + SV10 + "00" + "0000")},
        {"SHEXIT", "05", shexit, rec("11", var(2, "1234") + "C" + K + R + "E" + START)},
        {"SHEXIT", "06", shexit, rec("11", var(2, "1234") + "C" + K + R + "E" + START + "001" + SV06)},
        // The worked example: after START_TIME the count 0001, the SETVAR record, an empty CM_STATUS.
        {"SHEXIT", "10", shexit, rec("11", var(2, "1234") + "C" + K + R + "E" + START + "0001" + SV10 + "00")},
        {"ERRCD", "10", [](const char* v, DSECT* d) { return DSECT_APPL_create_errcd(v, d, 12, "bad"); },
         rec("04", "000012" + var(3, "bad"))},
        {"PING", "10", [](const char* v, DSECT* d) { return DSECT_APPL_create_ping(v, d); }, "090000"},
        {"TEXT", "04", [](const char* v, DSECT* d) { return DSECT_APPL_create_text(v, d, "hi"); }, rec("17", var(4, "hi"))},
        {"TEXT", "05", [](const char* v, DSECT* d) { return DSECT_APPL_create_text(v, d, "hi"); }, rec("17", var(5, "hi"))},
        {"UTILACT", "04", [](const char* v, DSECT* d) { return DSECT_APPL_create_utilact(v, d, "usr", "ctm", "hostA"); },
         rec("19", var(2, "usr") + var(2, "hostA") + var(4, "ctm"))},
        {"UTILACT", "05", [](const char* v, DSECT* d) { return DSECT_APPL_create_utilact(v, d, "usr", "ctm", "hostA"); },
         rec("19", var(2, "usr") + var(2, "hostA") + var(5, "ctm"))},
        {"UTILRESP", "10", [](const char* v, DSECT* d) { return DSECT_APPL_create_utilresp(v, d, "Y", "12"); },
         rec("20", "Y" "212")},
        {"QRNLOG", "04",
         [](const char* v, DSECT* d) { return DSECT_APPL_create_qrnlog(v, d, "121326", "083015", "AG", "0001a", "5001", "msg"); },
         rec("22", "1213" "0830" "AG" + K + "5001" + var(2, "msg"))},
        {"QRNLOG", "05",
         [](const char* v, DSECT* d) { return DSECT_APPL_create_qrnlog(v, d, "121326", "083015", "AG", "0001a", "5001", "msg"); },
         rec("22", "1213" "0830" "AG" + K + "5001" + var(3, "msg"))},
        {"GENERAL_REQUEST", "10",
         [](const char* v, DSECT* d) { return DSECT_APPL_create_general_request(v, d, "JOB", "M", "RUN", 3, 0); },
         rec("26", var(4, "JOB") + var(4, "M") + var(4, "RUN") + "0003" + "0000")},
        {"GENERAL_RESPONSE", "10",
         [](const char* v, DSECT* d) { return DSECT_APPL_create_general_response(v, d, 12, "bad", 3); },
         rec("27", "0012" + var(4, "bad") + "0003")},
        {"GENERAL_PARAM", "10", [](const char* v, DSECT* d) { return DSECT_APPL_create_general_param(v, d, "A", "x"); },
         rec("28", var(4, "A") + var(4, "x"))},
        {"GENERAL_RESULT", "10", [](const char* v, DSECT* d) { return DSECT_ONE_create_general_result(v, d, "A", 100); },
         rec("29", var(4, "A") + "0100")},
        {"ADMIN", "10",
         [](const char* v, DSECT* d) { return DSECT_APPL_create_admin(v, d, "TBL", "CONFIG", "M", "SET", 2); },
         rec("30", var(4, "TBL") + var(4, "CONFIG") + var(4, "M") + var(4, "SET") + "0002")},
        {"GNRLDTA", "10", [](const char* v, DSECT* d) { return DSECT_APPL_create_gnrldta(v, d, "subj", 7); },
         rec("32", var(2, "subj") + "007")},
        {"CAPTURE_EXPR", "11", [](const char* v, DSECT* d) { return DSECT_APPL_create_capture_expr(v, d, "OUT", "v"); },
         rec("34", var(4, "OUT") + var(4, "v"))},
    };
    for (const Built& b : rows) {
        DSECT d;
        ASSERT_EQ(b.build(b.version, &d), 1) << b.kind << " " << b.version;
        EXPECT_EQ(pack(d), b.wire) << b.kind << " " << b.version;
    }
    // The job-state builders keep the version they built for.
    DSECT d;
    ASSERT_EQ(DSECT_APPL_create_longex("0699", &p.list, &d), 1);
    EXPECT_STREQ(d.version, "06");
}

}  // namespace
