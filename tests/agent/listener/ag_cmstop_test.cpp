/*
 * Exercises the stopping of CMs, both through the walk over CONFIG's CMLIST and by single name.
 * The fixture points the agent at a temporary directory and writes its message and parameter
 * tables there, so a test sets its parameters first and then calls the stop function. The scripted
 * libraries leave a record of their calls in FAKECM.calls; the tests compare that record, the
 * daily log and the captured traces with what the walk should have done.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "runtime/agent/listener/ag_main.h"
#include "runtime/core/gm_param.h"
#include "runtime/os/os_proc.h"
#include "tests/support/cm_scripts.h"
#include "tests/support/config_tables.h"
#include "tests/support/trace_tap.h"

namespace {

class AgCmStopTest : public ::testing::Test {
protected:
    // SAP and APP share one library, which lets tests tell "once per library" from "once per
    // name". OS uses another library that has no Shutdown method. The message table must exist
    // because the daily-log lines searched for below are built from its texts.
    AgCmStopTest() {
        OS_PROC_set_prod_dir(tap.dir().path().c_str());
        tap.dir().write("DATA/MSGTBL.dat", "0045 CM %s was shut down\n0046 Stopping CM %s, then '%s'\n");
        module("SAP", "scripted_cm");
        module("APP", "scripted_cm");
        module("OS", "scripted_cm_min");
    }
    void module(const std::string& name, const std::string& lib) {
        params.set(name, "CM_LIB_NAME", lib);
        params.set(name, "CM_DIR", FAKECM_DIR);
    }
    // Keeps the first word of a recorded line and drops the arguments; a line without a blank is
    // kept whole, since find then returns npos.
    std::vector<std::string> calls() const {
        std::vector<std::string> names;
        std::istringstream in(tap.dir().read("FAKECM.calls"));
        for (std::string l; std::getline(in, l);) names.push_back(l.substr(0, l.find(' ')));
        return names;
    }
    int count(const std::string& name) const {
        int n = 0;
        for (const std::string& c : calls()) n += c == name ? 1 : 0;
        return n;
    }
    std::string daily_log() const { return tap.dir().daily_log(); }

    // Must stay ahead of params, which is built from tap.dir(): members are initialised in the
    // order of declaration.
    testsupport::TraceTap tap{4};
    testsupport::ConfigTables params{tap.dir()};
    testsupport::BindingModule cm;
};

TEST(AgCmStopTrim, BlanksAroundTheNameGo) {
    char out[16];
    ag_main_trimCmName(out, sizeof out, "  SAP  ");
    EXPECT_STREQ(out, "SAP");
    ag_main_trimCmName(out, sizeof out, "   ");
    EXPECT_STREQ(out, "");
    // A buffer of 4 holds three characters and the terminator. The leading blank is skipped before
    // the cut, so "ABC" comes out and not " AB".
    ag_main_trimCmName(out, 4, " ABCDEF ");
    EXPECT_STREQ(out, "ABC");
}

TEST_F(AgCmStopTest, ModulesStopOneAfterTheOtherInListOrderWithTheirDailyLogLines) {
    params.set("CONFIG", "CMLIST", " SAP | OS ");
    params.set("CONFIG", "STOP_CM_PARALLEL", "N");
    EXPECT_EQ(AG_MAIN_stop_all_CM(), 1);
    // OS goes from Init straight to Term because its library has no Shutdown, and for the same
    // reason it gets no "was shut down" line.
    EXPECT_EQ(calls(), (std::vector<std::string>{"Init", "Shutdown", "Term", "Init", "Term"}));
    const std::string log = daily_log();
    // The quoted next name keeps its leading blank, while after the last module a single blank
    // stands there.
    const std::size_t first = log.find("Stopping CM SAP, then ' OS'");
    const std::size_t done = log.find("CM SAP was shut down");
    const std::size_t second = log.find("Stopping CM OS, then ' '");
    // A missing text gives npos, the largest size_t, which could satisfy the order checks below;
    // hence these assertions come first.
    ASSERT_NE(first, std::string::npos) << log;
    ASSERT_NE(done, std::string::npos) << log;
    ASSERT_NE(second, std::string::npos) << log;
    EXPECT_LT(first, done);
    EXPECT_LT(done, second);
    EXPECT_EQ(log.find("CM OS was shut down"), std::string::npos);
    EXPECT_TRUE(tap.contains("Shutdown method is not implemented for CM: 'OS'"));
}

TEST_F(AgCmStopTest, TwoModulesOfOneLibraryShutItDownOnce) {
    params.set("CONFIG", "CMLIST", "SAP|APP");
    params.set("CONFIG", "STOP_CM_PARALLEL", "N");
    EXPECT_EQ(AG_MAIN_stop_all_CM(), 1);
    EXPECT_EQ(count("Shutdown"), 1);
    EXPECT_TRUE(tap.contains("exit for CM: APP - shutdown already called for"));
}

TEST_F(AgCmStopTest, AFailedShutdownLetsTheNextModuleOfTheLibraryTryAgain) {
    // The first Shutdown call fails, for SAP. The library then doesn't count as shut down, so APP
    // calls it again and succeeds: two calls, one "was shut down" line, and the walk still returns
    // 1.
    cm.script({.shutdown_fails = 1});
    params.set("CONFIG", "CMLIST", "SAP|APP");
    params.set("CONFIG", "STOP_CM_PARALLEL", "N");
    EXPECT_EQ(AG_MAIN_stop_all_CM(), 1);
    EXPECT_EQ(count("Shutdown"), 2);
    const std::string log = daily_log();
    EXPECT_EQ(log.find("CM SAP was shut down"), std::string::npos);
    EXPECT_NE(log.find("CM APP was shut down"), std::string::npos);
    EXPECT_TRUE(tap.contains("Shutdown method failed for CM: 'SAP'"));
}

TEST_F(AgCmStopTest, ParallelStopsOfOneLibraryStillShutItDownOnce) {
    ag_main_stop_CM_by_name(nullptr);
    std::vector<std::thread> threads;
    // Four threads compete for one library, and whichever gets there first makes the single
    // Shutdown call. The count is taken after the joins, when the record is complete.
    for (const char* name : {"SAP", "APP", "SAP", "APP"}) {
        threads.emplace_back([name] { ag_main_stop_CM_by_name(name); });
    }
    for (std::thread& t : threads) t.join();
    EXPECT_EQ(count("Shutdown"), 1);
}

// The stop program and the listener end the process as soon as the walk returns: every module's
// shutdown has run to its end by then.
TEST_F(AgCmStopTest, TheParallelWalkStartsAThreadPerModuleAndReturnsWhenAllHaveEnded) {
    // STOP_CM_PARALLEL is left unset here, so this also covers the default. Both modules reach
    // Term, but Shutdown is recorded once because OS has none.
    params.set("CONFIG", "CMLIST", "SAP|OS");
    EXPECT_EQ(AG_MAIN_stop_all_CM(), 1);
    EXPECT_EQ(count("Term"), 2);
    EXPECT_EQ(count("Shutdown"), 1);
}

struct DisabledCase {
    const char* name;
    const char* key;        // CONFIG key set to Y, or nullptr
    const char* override;   // override file written, or nullptr
    const char* cmlist;
};

class AgCmStopDisabled : public AgCmStopTest, public ::testing::WithParamInterface<DisabledCase> {};

TEST_P(AgCmStopDisabled, NoModuleIsAttachedAndNothingLogged) {
    const DisabledCase& c = GetParam();
    if (c.cmlist != nullptr) params.set("CONFIG", "CMLIST", c.cmlist);
    params.set("CONFIG", "STOP_CM_PARALLEL", "N");
    if (c.key != nullptr) params.set("CONFIG", c.key, "Y");
    // Written empty: the file's presence is enough to disable the shutdown.
    if (c.override != nullptr) tap.dir().write(c.override, "");
    AG_MAIN_stop_all_CM();
    EXPECT_TRUE(calls().empty());
    EXPECT_EQ(daily_log().find("Stopping CM"), std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(
    Settings, AgCmStopDisabled,
    ::testing::Values(DisabledCase{"ByTheOverrideFile", nullptr, "TEMP/DISABLE_CM_SHUTDOWN_Y.cfg", "SAP"},
                      DisabledCase{"ByConfiguration", "DISABLE_CM_SHUTDOWN", nullptr, "SAP"},
                      DisabledCase{"EmptyList", nullptr, nullptr, ""},
                      DisabledCase{"NoList", nullptr, nullptr, nullptr}),
    [](const ::testing::TestParamInfo<DisabledCase>& info) { return std::string(info.param.name); });

// BROKEN has a table without CM_LIB_NAME, NOTABLE has no table. Both return 2 before a library is
// called, and the trace tells them apart.
TEST_F(AgCmStopTest, AModuleWithoutItsLibraryNameIsTraced) {
    params.set("BROKEN", "CM_DIR", FAKECM_DIR);
    EXPECT_EQ(ag_main_stop_CM_by_name("BROKEN"), 2);
    EXPECT_TRUE(tap.contains("Attribute CM_LIB_NAME is mandatory"));
    EXPECT_EQ(ag_main_stop_CM_by_name("NOTABLE"), 2);
    EXPECT_TRUE(tap.contains("Failed to Load Back End Name 'NOTABLE'"));
    EXPECT_TRUE(calls().empty());
}

}  // namespace
