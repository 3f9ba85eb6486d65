// The tracker's daily-log lines: the code and arguments each message type takes from the job's
// list, and the destination text of the sent and not-sent lines.
#include "tests/agent/watch_fixture.h"

namespace {

using testsupport::Keys;

// One row: the job's keys, the JAVA_AR setting and the message type go in, the result and text are
// expected out. The text is searched for inside the log, so a row may give just its beginning.
struct LogCase {
    const char* name;
    Keys job;             // the job's keys besides JOBNAME J1, ORDERNO 00001, RUNNO 1 ("-": left out)
    const char* java_ar;  // CONFIG JAVA_AR, nullptr: missing
    int type;
    int result;
    const char* line;     // the text written, nullptr: no line
};

class WatchLog : public testsupport::WatchTest, public ::testing::WithParamInterface<LogCase> {};

TEST_P(WatchLog, WritesTheLineOfTheType) {
    const LogCase& c = GetParam();
    if (c.java_ar != nullptr) {
        tables_.set("CONFIG", "JAVA_AR", c.java_ar);
    } else {
        // The entry is removed, not set empty, so the row covers a missing key.
        tables_.erase("CONFIG", "JAVA_AR");
    }
    Keys all = {{"JOBNAME", "J1"}, {"ORDERNO", "00001"}, {"RUNNO", "1"}, {"DSECT_HEADER_KEY_APPL_TYPE", "FAKETRK"}};
    // A row's key replaces the default of the same name: {"JOBNAME", "-"} turns J1 into "-", and
    // the loop below then leaves JOBNAME out of the list.
    for (const auto& [k, v] : c.job) all[k] = v;
    ULVLIST_handle_typ list{};
    ULVLIST_init(&list);
    for (const auto& [k, v] : all) {
        if (v != "-") GM_PARAM_list_append(&list, k.c_str(), v.c_str());
    }
    EXPECT_EQ(AG_watch_log(&list, c.type), c.result);
    GM_PARAM_list_clear(&list);
    const std::string log = daily();
    // A row without a line demands an empty log. The result alone would not show it: type 7
    // returns 1 and still writes nothing.
    if (c.line == nullptr) {
        EXPECT_EQ(log, "");
    } else {
        EXPECT_NE(log.find(c.line), std::string::npos) << log;
    }
}

// Times are printed with two decimals: 250 becomes 2.50 and 5 becomes 0.05. Missing times read
// 0.00, a missing SYSOUTSIZE stays blank. DSECT_TYPE 7 reads LONG, 11 SHORT and 3 UNKNOWN. JAVA_AR
// "Y" names the router as destination; "N" or no entry names the server with QRNSHOST in quotes,
// empty if missing.
INSTANTIATE_TEST_SUITE_P(
    Types, WatchLog,
    ::testing::Values(
        LogCase{"EndedWithY", {{"EXITSTATUS", "Y"}, {"ELAPSEDTIME", "250"}, {"CPUUSED", "5"}, {"SYSOUTSIZE", "12"}},
                "N", 0, 1, "ENDED-OK J1 00001 1 elapsed=2.50 cpu=0.05 sysout=12"},
        LogCase{"EndedWithN", {{"EXITSTATUS", "N"}}, "N", 0, 1, "ENDED-NOTOK J1 00001 1 elapsed=0.00 cpu=0.00 sysout="},
        LogCase{"EndedWithAnEmptyStatus", {{"EXITSTATUS", ""}}, "N", 0, 1, "ENDED-NOTOK J1"},
        LogCase{"EndedWithOtherText", {{"EXITSTATUS", "yes"}}, "N", 0, 1, "ENDED-NOTOK J1"},
        LogCase{"EndedWithoutStatus", {}, "N", 0, 2, nullptr},
        LogCase{"NoJobName", {{"JOBNAME", "-"}}, "N", 1, 2, nullptr},
        LogCase{"TypeSevenWritesNothing", {}, "N", 7, 1, nullptr},
        LogCase{"Disappeared", {}, "N", 1, 1, "DISAPPEARED J1 00001 1 cm=FAKETRK"},
        LogCase{"Event", {}, "N", 2, 1, "EVENT J1 00001 1 cm=FAKETRK"},
        LogCase{"SentLongToTheRouter", {{"DSECT_TYPE", "7"}, {"QRNSHOST", "a"}}, "Y", 3, 1,
                "SENT J1 00001 1 LONG to AGENT AR-Service"},
        LogCase{"NotSentShortToTheServer", {{"DSECT_TYPE", "11"}, {"QRNSHOST", "a"}}, "N", 4, 1,
                "NOTSENT J1 00001 1 SHORT to Quarnel/Server 'a'"},
        LogCase{"WithoutJavaArTheServerIsNamed", {{"DSECT_TYPE", "3"}}, nullptr, 3, 1,
                "SENT J1 00001 1 UNKNOWN to Quarnel/Server ''"},
        LogCase{"ModuleUnreachable", {}, "N", 5, 1, "CM J1 00001 1: Can not connect to CM FAKETRK"},
        LogCase{"ModuleBack", {{"CM_CONNECT_FAIL_COUNT", "4"}}, "N", 6, 1,
                "CM J1 00001 1: Connection to CM FAKETRK succeeded after 4 failures"}),
    [](const ::testing::TestParamInfo<LogCase>& i) { return std::string(i.param.name); });

}  // namespace
