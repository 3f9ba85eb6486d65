// The extractor's configuration files and its start and stop marks: every key's default, range
// and failure, a reload of one file never touching the other's settings, and the PID file and
// START_EXTRACTOR while a run lives.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <ostream>
#include <string>

#include "runtime/core/gm_param.h"
#include "runtime/platform/plat_clock.h"
#include "runtime/platform/plat_dircache.h"
#include "tests/extractor/xt_fixture.h"
#include "tests/os/os_test_util.h"

namespace {

std::string xt_cfg(const std::string& merge_extra, const std::string& gen) {
    return "[MERGE_PARAMS]\nFIRST_PRIORITY I\nSECOND_PRIORITY E\nTHIRD_PRIORITY C\nADD_CHILD_FLAG N\n"
           "ADD_EXTRACT_FLAG Y\nADD_INTERCEPT_FLAG N\n" +
           merge_extra + "[GEN_XT_PARAMS]\n" + gen;
}
const std::string kGen = "INTERVAL_TIME 60\nACTIVITY_LOG N\nORDER_INTERVAL_DELAY 7\nORDER_MAX_RETRY 4\n";
// What the defaults read as.
constexpr const char* kDefaults = "P=C,N,N add=N,N,Y on=--C int=120 log=1 delay=0 retry=0";

std::string summary(const XT_PRIORITIES& p, const XT_CONFIG& c) {
    auto letter = [](int t) { return t == 1 ? 'I' : t == 2 ? 'E' : t == 3 ? 'C' : 'N'; };
    char out[200];
    std::snprintf(out, sizeof out, "P=%c,%c,%c add=%c,%c,%c on=%c%c%c int=%d log=%d delay=%d retry=%d",
                  letter(p.priority[1]), letter(p.priority[2]), letter(p.priority[3]), p.add_flag[1] ? 'Y' : 'N',
                  p.add_flag[2] ? 'Y' : 'N', p.add_flag[3] ? 'Y' : 'N', c.intercept_enabled ? 'I' : '-',
                  c.extract_enabled ? 'E' : '-', c.spawned_enabled ? 'C' : '-', c.interval_time, c.activity_log,
                  c.order_interval_delay, c.order_max_retry);
    return out;
}

struct XtCfgCase {
    const char* name;
    const std::string* content;   // null: no file
    int rc;
    const char* settings;
    const char* message;   // in the error record ("" for none)
    const char* trace = nullptr;   // a trace line holding this (the file named), when set
    std::string notice = "";       // the daily log's notice after "cm\SAP\data\xt_cfg.dat: " ("" none)
};
// Named in test output by its label.
void PrintTo(const XtCfgCase& c, std::ostream* os) { *os << c.name; }

class XtCfg : public xttest::XtTest, public testing::WithParamInterface<XtCfgCase> {};

TEST_P(XtCfg, ReadsOrDefaults) {
    const XtCfgCase& c = GetParam();
    if (c.content != nullptr) dir().write("cm/SAP/data/xt_cfg.dat", *c.content);
    XT_PRIORITIES p;
    XT_CONFIG config;
    std::memset(&p, 0x5a, sizeof p);
    std::memset(&config, 0x5a, sizeof config);
    EXPECT_EQ(XT_MAIN_load_xt_proc_config(&p, &config, &error), c.rc);
    if (c.rc == 0) {
        EXPECT_EQ(summary(p, config), c.settings);
    }
    EXPECT_NE(std::string(error.text).find(c.message), std::string::npos) << error.text;
    if (c.trace != nullptr) {
        // The error record keeps its text; the trace line beside it names the file.
        EXPECT_STREQ(error.text, c.message);
        EXPECT_TRUE(tap.contains(c.trace)) << c.trace;
    }
    // The operator reads in the daily log what was not taken and what the extractor does instead.
    const std::vector<std::string> none;
    const std::string said = "cm\\SAP\\data\\xt_cfg.dat: " + c.notice;
    EXPECT_EQ(notices(), c.notice.empty() ? none : std::vector<std::string>{said});
}

const std::string kRead = xt_cfg("", kGen);
const std::string kBadPriority = "[MERGE_PARAMS]\nFIRST_PRIORITY X\n[GEN_XT_PARAMS]\n" + kGen;
const std::string kLongWord = "[MERGE_PARAMS]\nFIRST_PRIORITY Ext\nSECOND_PRIORITY N\nTHIRD_PRIORITY N\n"
                              "ADD_CHILD_FLAG Y\nADD_EXTRACT_FLAG N\nADD_INTERCEPT_FLAG N\n[GEN_XT_PARAMS]\n" + kGen;
const std::string kDefaultKey = "[MERGE_PARAMS]\nFIRST_PRIORITY E\nDEFAULT N\n[GEN_XT_PARAMS]\n" + kGen;
const std::string kInterval86400 = xt_cfg("", "INTERVAL_TIME 86400\nACTIVITY_LOG N\n");
const std::string kNoInterval = xt_cfg("", "ACTIVITY_LOG N\n");
const std::string kNoLog = xt_cfg("", "INTERVAL_TIME 60\n");
const std::string kBadLog = xt_cfg("", "INTERVAL_TIME 60\nACTIVITY_LOG maybe\n");
const std::string kRetry300 = xt_cfg("", "INTERVAL_TIME 60\nACTIVITY_LOG Y\nORDER_MAX_RETRY 300\n");
const std::string kCountsMissing = xt_cfg("", "INTERVAL_TIME 0\nACTIVITY_LOG Y\n");
const std::string kBadAdd = "[MERGE_PARAMS]\nFIRST_PRIORITY I\nSECOND_PRIORITY N\nTHIRD_PRIORITY N\n"
                            "ADD_CHILD_FLAG X\n[GEN_XT_PARAMS]\n" + kGen;
const std::string kNoGen = "[MERGE_PARAMS]\nFIRST_PRIORITY I\n";
const std::string kIntervalAbc = xt_cfg("", "INTERVAL_TIME abc\nACTIVITY_LOG Y\n");
const std::string kBothCountsBad =
    xt_cfg("", "INTERVAL_TIME 60\nACTIVITY_LOG Y\nORDER_INTERVAL_DELAY x\nORDER_MAX_RETRY 300\n");
// What a program file, or a file saved by a word processor, begins with.
const std::string kBinary = std::string("\x7f" "ELF\x02\x01\x01\0\0\0\0\0\0\0\0\0[MERGE_PARAMS]\n\0\x03\0", 32);
// What the defaults do, as the notice says it.
const std::string kOnDefaults =
    ": the extractor runs on its defaults until the file is mended: it collects only the child jobs of scheduler "
    "jobs (no extraction or interception), every 120 seconds";

const XtCfgCase kXtCfgCases[] = {
    {"AllKeysRead", &kRead, 0, "P=I,E,C add=N,Y,N on=IEC int=60 log=0 delay=7 retry=4", ""},
    {"MissingFileGivesDefaults", nullptr, 0, kDefaults, "Cannot load configuration file",
     "Cannot load configuration file <cm\\SAP\\data\\xt_cfg.dat>: it is missing", "it is missing" + kOnDefaults},
    {"MissingSectionGivesDefaults", &kNoGen, 0, kDefaults, "Cannot load configuration file",
     "Cannot load configuration file <cm\\SAP\\data\\xt_cfg.dat>: it has no section [GEN_XT_PARAMS]",
     "it has no section [GEN_XT_PARAMS]" + kOnDefaults},
    {"BinaryFileGivesDefaults", &kBinary, 0, kDefaults, "Cannot load configuration file",
     "Cannot load configuration file <cm\\SAP\\data\\xt_cfg.dat>: it is not a text file (it holds NUL bytes)",
     "it is not a text file (it holds NUL bytes)" + kOnDefaults},
    {"UnknownPriorityGivesDefaults", &kBadPriority, 0, kDefaults, "Not valid 'priority' parameter 'X'", nullptr,
     "FIRST_PRIORITY 'X' of [MERGE_PARAMS] is none of C, I, E and N" + kOnDefaults},
    {"PriorityReadByItsFirstLetter", &kLongWord, 0, "P=E,N,N add=N,N,Y on=-E- int=60 log=0 delay=7 retry=4",
     ""},
    {"SectionDefaultKeyFillsMissingKeys", &kDefaultKey, 0,
     "P=E,N,N add=N,N,N on=-E- int=60 log=0 delay=7 retry=4", ""},
    {"BadAddFlagGivesDefaults", &kBadAdd, 0, kDefaults, "Not valid 'add flag' parameter'X'", nullptr,
     "ADD_CHILD_FLAG 'X' of [MERGE_PARAMS] is neither Y nor N" + kOnDefaults},
    {"IntervalOfADayGivesDefaults", &kInterval86400, 0, kDefaults,
     "Not valid 'interval time' parameter '86400'", nullptr,
     "INTERVAL_TIME '86400' of [GEN_XT_PARAMS] is not a number of seconds from 0 to 86399" + kOnDefaults},
    {"IntervalNotANumberGivesDefaults", &kIntervalAbc, 0, kDefaults, "Not valid 'interval time' parameter 'abc'",
     nullptr, "INTERVAL_TIME 'abc' of [GEN_XT_PARAMS] is not a number of seconds from 0 to 86399" + kOnDefaults},
    {"MissingIntervalFails", &kNoInterval, 1, "", "Cannot retrieve interval time", nullptr,
     "INTERVAL_TIME is missing from [GEN_XT_PARAMS]: the extractor stops"},
    {"MissingActivityLogFails", &kNoLog, 1, "", "Cannot retrieve activity_log y or n", nullptr,
     "ACTIVITY_LOG is missing from [GEN_XT_PARAMS]: the extractor stops"},
    {"BadActivityLogGivesDefaults", &kBadLog, 0, kDefaults, "Not valid 'activity_log' parameter'm'", nullptr,
     "ACTIVITY_LOG 'maybe' of [GEN_XT_PARAMS] is neither Y nor N" + kOnDefaults},
    {"RetryOutOfRangeGivesThree", &kRetry300, 0, "P=I,E,C add=N,Y,N on=IEC int=60 log=1 delay=5 retry=3",
     "Value '300' is not valid for key 'ORDER_MAX_RETRY'.", nullptr,
     "ORDER_MAX_RETRY '300' of [GEN_XT_PARAMS] is not a number from 0 to 255: 3 is used"},
    {"EveryKeyThatFallsBackAloneIsNamed", &kBothCountsBad, 0,
     "P=I,E,C add=N,Y,N on=IEC int=60 log=1 delay=5 retry=3", "Value '300' is not valid for key 'ORDER_MAX_RETRY'.",
     nullptr,
     "ORDER_INTERVAL_DELAY 'x' of [GEN_XT_PARAMS] is not a number from 0 to 255: 5 is used; ORDER_MAX_RETRY '300' "
     "of [GEN_XT_PARAMS] is not a number from 0 to 255: 3 is used"},
    {"MissingCountsGiveFiveAndThree", &kCountsMissing, 0,
     "P=I,E,C add=N,Y,N on=IEC int=0 log=1 delay=5 retry=3", ""},
};
INSTANTIATE_TEST_SUITE_P(Cases, XtCfg, testing::ValuesIn(kXtCfgCases),
                         [](const auto& info) { return std::string(info.param.name); });

struct EventCfgCase {
    const char* name;
    const char* content;
    int extract;
    int retry;
    const char* message;
    const char* trace = nullptr;   // a trace line holding this (the file named), when set
    const char* notice = "";       // the daily log's notice after "cm\SAP\data\event_cfg.dat: " ("" none)
};
// Named in test output by its label.
void PrintTo(const EventCfgCase& c, std::ostream* os) { *os << c.name; }

class EventCfg : public xttest::XtTest, public testing::WithParamInterface<EventCfgCase> {};

TEST_P(EventCfg, ReadsOrDefaults) {
    const EventCfgCase& c = GetParam();
    if (c.content != nullptr) dir().write("cm/SAP/data/event_cfg.dat", c.content);
    XT_CONFIG config{};
    config.interval_time = 77;
    EXPECT_EQ(XT_MAIN_load_event_config(&config, &error), 0);
    EXPECT_EQ(config.extract_event_from_sap, c.extract);
    EXPECT_EQ(config.event_order_max_retry, c.retry);
    EXPECT_EQ(config.interval_time, 77);
    EXPECT_NE(std::string(error.text).find(c.message), std::string::npos) << error.text;
    if (c.trace != nullptr) {
        EXPECT_STREQ(error.text, c.message);
        EXPECT_TRUE(tap.contains(c.trace)) << c.trace;
    }
    const std::vector<std::string> none;
    const std::string said = std::string("cm\\SAP\\data\\event_cfg.dat: ") + c.notice;
    EXPECT_EQ(notices(), c.notice[0] == '\0' ? none : std::vector<std::string>{said});
}

// Without the file the events are off, as they are meant to be: no notice.
const EventCfgCase kEventCfgCases[] = {
    {"Read", "[GEN_EVENT_PARAMS]\nEXTRACT_EVENT_FROM_SAP Y\nORDER_MAX_RETRY 0\n", 1, 0, ""},
    {"MissingKeys", "[GEN_EVENT_PARAMS]\nOTHER 1\n", 0, 3, ""},
    {"MissingFile", nullptr, 0, 3, "Cannot load event configuration file",
     "Cannot load event configuration file <cm\\SAP\\data\\event_cfg.dat>: it is missing"},
    {"MissingSection", "[OTHER]\nEXTRACT_EVENT_FROM_SAP Y\n", 0, 3, "Cannot load event configuration file",
     "Cannot load event configuration file <cm\\SAP\\data\\event_cfg.dat>: it has no section [GEN_EVENT_PARAMS]",
     "it has no section [GEN_EVENT_PARAMS]: SAP events are not watched"},
    {"BadFlag", "[GEN_EVENT_PARAMS]\nEXTRACT_EVENT_FROM_SAP X\nORDER_MAX_RETRY 5\n", 0, 5,
     "Value 'X' is not valid for key 'EXTRACT_EVENT_FROM_SAP'.", nullptr,
     "EXTRACT_EVENT_FROM_SAP 'X' of [GEN_EVENT_PARAMS] is neither Y nor N: SAP events are not watched"},
    {"BadRetry", "[GEN_EVENT_PARAMS]\nEXTRACT_EVENT_FROM_SAP Y\nORDER_MAX_RETRY 256\n", 1, 3,
     "Value '256' is not valid for key 'ORDER_MAX_RETRY'.", nullptr,
     "ORDER_MAX_RETRY '256' of [GEN_EVENT_PARAMS] is not a number from 0 to 255: 3 is used"},
};
INSTANTIATE_TEST_SUITE_P(Cases, EventCfg, testing::ValuesIn(kEventCfgCases),
                         [](const auto& info) { return std::string(info.param.name); });

class XtFiles : public xttest::XtTest {
protected:
    // A table SAP with the mark off, and the file rel (below the agent directory) left behind
    // with content, which a reader holds the agent's lock on: the reader's descriptor, or -1.
    int locked_leftover(const char* rel, const char* content) {
        dir().write("DATA/SAP.dat", "START_EXTRACTOR N\n");
        dir().write(rel, content);
        const int reader = ::open((dir().path() + "/" + rel).c_str(), O_RDONLY | O_CLOEXEC);
        if (reader >= 0 && ::flock(reader, LOCK_EX | LOCK_NB) != 0) {
            ::close(reader);
            return -1;
        }
        return reader;
    }
};

// A reload of xt_cfg.dat, also one that falls back to the defaults, keeps the event settings.
TEST_F(XtFiles, TheTwoLoadersKeepToTheirOwnSettings) {
    dir().write("cm/SAP/data/event_cfg.dat", "[GEN_EVENT_PARAMS]\nEXTRACT_EVENT_FROM_SAP Y\nORDER_MAX_RETRY 9\n");
    XT_PRIORITIES p{};
    XT_CONFIG config{};
    ASSERT_EQ(XT_MAIN_load_event_config(&config, &error), 0);
    ASSERT_EQ(XT_MAIN_load_xt_proc_config(&p, &config, &error), 0);
    dir().write("cm/SAP/data/xt_cfg.dat", kBadPriority);
    ASSERT_EQ(XT_MAIN_load_xt_proc_config(&p, &config, &error), 0);
    EXPECT_EQ(config.extract_event_from_sap, 1);
    EXPECT_EQ(config.event_order_max_retry, 9);
    EXPECT_EQ(config.interval_time, 120);
}

TEST_F(XtFiles, TheStartMarkHoldsThePidAndTheStopMarkClearsEverything) {
    dir().write("DATA/SAP.dat", "START_EXTRACTOR N\n");
    ASSERT_EQ(XT_MAIN_save_PID(), 0);
    EXPECT_EQ(dir().read("cm/SAP/data/xt_pid.dat"), std::to_string(::getpid()));
    char value[GM_PARAM_GET_SIZE] = "";
    GM_PARAM_load("SAP", GM_PARAM_LOAD_FORCE);
    ASSERT_EQ(GM_PARAM_get("SAP", "START_EXTRACTOR", value), GM_RC_OK);
    EXPECT_STREQ(value, "Y");

    const std::int64_t slept = clock->slept_ms();
    EXPECT_EQ(XT_MAIN_delete_PID(), 0);
    EXPECT_EQ(clock->slept_ms() - slept, 5000);
    EXPECT_FALSE(dir().exists("cm/SAP/data/xt_pid.dat"));
    EXPECT_FALSE(dir().exists("cm/SAP/data/xt_sync"));
    GM_PARAM_load("SAP", GM_PARAM_LOAD_FORCE);
    ASSERT_EQ(GM_PARAM_get("SAP", "START_EXTRACTOR", value), GM_RC_OK);
    EXPECT_STREQ(value, "N");
}

// The stop's sync mark is only made and removed: a reader holding the agent's lock on a mark
// left behind neither delays the stop nor keeps the mark from being made and removed.
TEST_F(XtFiles, TheStopDoesNotWaitForALockOnTheSyncMark) {
    const int reader = locked_leftover("cm/SAP/data/xt_sync", "");
    ASSERT_GE(reader, 0);
    ASSERT_EQ(XT_MAIN_save_PID(), 0);
    const std::int64_t slept = clock->slept_ms();
    EXPECT_EQ(XT_MAIN_delete_PID(), 0);
    EXPECT_EQ(clock->slept_ms() - slept, 5000);
    EXPECT_FALSE(dir().exists("cm/SAP/data/xt_pid.dat"));
    EXPECT_FALSE(dir().exists("cm/SAP/data/xt_sync"));
    ::close(reader);
}

// The start writes its process id into a file left behind while a reader holds the agent's lock
// on it, without waiting for the reader.
TEST_F(XtFiles, TheStartDoesNotWaitForALockOnThePidFile) {
    const int reader = locked_leftover("cm/SAP/data/xt_pid.dat", "123456789");
    ASSERT_GE(reader, 0);
    const std::int64_t slept = clock->slept_ms();
    ASSERT_EQ(XT_MAIN_save_PID(), 0);
    EXPECT_EQ(clock->slept_ms(), slept);
    EXPECT_EQ(dir().read("cm/SAP/data/xt_pid.dat"), std::to_string(::getpid()));
    ::close(reader);
    EXPECT_EQ(XT_MAIN_delete_PID(), 0);
    EXPECT_FALSE(dir().exists("cm/SAP/data/xt_pid.dat"));
}

// The start looks up where SAP lives once for its load and save; a key-store copy of the table
// that appears after the start is where the stop writes its mark.
TEST_F(XtFiles, TheStopMarkGoesToAKeyStoreCopyThatAppearedAfterTheStart) {
    ostest::set_agent_env("A1");
    const std::string key = ostest::kProduct + "\\A1\\SAP";
    dir().write("DATA/SAP.dat", "START_EXTRACTOR N\n");
    ASSERT_EQ(XT_MAIN_save_PID(), 0);
    ostest::set_reg(key, "START_EXTRACTOR", "Y");
    EXPECT_EQ(XT_MAIN_delete_PID(), 0);
    EXPECT_EQ(ostest::get_reg(key, "START_EXTRACTOR"), "N");
    EXPECT_NE(dir().read("DATA/SAP.dat").find("Y"), std::string::npos);   // the disk file as the start left it
    plat::reg_test_reset();
    ostest::set_agent_env(nullptr);
}

TEST_F(XtFiles, APidFileThatCannotBeWrittenEndsTheRunAtOnce) {
    std::filesystem::create_directories(dir().path() + "/cm/SAP/data/xt_pid.dat");
    table_params jobs = jobs_table();
    table_params events = events_table();
    int collector_calls = 0;
    static int* calls;
    calls = &collector_calls;
    imports.child_main = [](table_params*, Kestrio**, ULVError*) {
        ++*calls;
        return 0;
    };
    apply();
    EXPECT_EQ(XT_MAIN_xt_proc(&jobs, &events, &error), 2);
    EXPECT_EQ(collector_calls, 0);
    EXPECT_EQ(clock->slept_ms(), 0);
    BE_TABLE_delete_table(&jobs, &error);
    BE_TABLE_delete_table(&events, &error);
}

// Copies started at the same instant: each looks for a running extractor and writes its own id
// while the others still run; exactly one finds none and starts. Each copy begins as a program
// started on its own would: on the real clock, with no directory names kept from the test.
TEST_F(XtFiles, OfCopiesStartedAtOnceExactlyOneStarts) {
    constexpr int kCopies = 4;
    int go[2];
    int results[2];
    int hold[2];
    ASSERT_EQ(::pipe(go), 0);
    ASSERT_EQ(::pipe(results), 0);
    ASSERT_EQ(::pipe(hold), 0);
    pid_t kids[kCopies];
    for (pid_t& kid : kids) {
        kid = ::fork();
        ASSERT_GE(kid, 0);
        if (kid == 0) {
            plat::set_clock_source(nullptr);
            plat::detail::drop_dir_cache();
            ::close(go[1]);
            ::close(results[0]);
            ::close(hold[1]);
            char c = 0;
            if (::read(go[0], &c, 1) != 0) ::_exit(3);   // all start when the parent closes its end
            const char rc = XT_MAIN_save_PID() == 0 ? 'y' : 'n';
            if (::write(results[1], &rc, 1) != 1) ::_exit(4);
            // Alive until every copy has looked: a dead winner's mark would let the next one start.
            if (::read(hold[0], &c, 1) != 0) ::_exit(5);
            ::_exit(0);
        }
    }
    ::close(go[0]);
    ::close(results[1]);
    ::close(hold[0]);
    ::close(go[1]);
    std::string answers;
    char c = 0;
    while (answers.size() < kCopies && ::read(results[0], &c, 1) == 1) answers += c;
    ::close(hold[1]);
    for (pid_t kid : kids) {
        int st = 0;
        ::waitpid(kid, &st, 0);
        EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0);
    }
    ::close(results[0]);
    EXPECT_EQ(answers.size(), static_cast<std::size_t>(kCopies));
    EXPECT_EQ(std::count(answers.begin(), answers.end(), 'y'), 1) << answers;
    // The winner's id is the mark; it is dead now, so a later start is not held up.
    const std::string mark = dir().read("cm/SAP/data/xt_pid.dat");
    EXPECT_NE(std::find(std::begin(kids), std::end(kids), static_cast<pid_t>(std::stoi(mark))), std::end(kids)) << mark;
    EXPECT_EQ(XT_MAIN_save_PID(), 0);
    EXPECT_EQ(XT_MAIN_delete_PID(), 0);
}

}  // namespace
