// Account availability: the files written and removed per account (names, lines, the error code
// in the agent's form, replacement by rename), the listings (files of earlier versions
// included), the ping's records, the intervals, the answer lines of a module and the check pass's
// choice of tests on the fake clock.
#include "runtime/agent/services/ag_avstat.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "runtime/dsect/ag_dsect_msg.h"
#include "runtime/dsect/dsect_list.h"
#include "runtime/os/os_file.h"
#include "runtime/os/os_proc.h"
#include "tests/support/cm_scripts.h"
#include "tests/support/config_tables.h"
#include "tests/support/fake_clock.h"
#include "tests/support/trace_tap.h"

namespace {

// Thread starts a test has asked for, one text each: the thread name, a blank and the module name.
// The list stands outside the fixture because the hook lambdas capture nothing and so cannot reach
// its members.
std::vector<std::string> g_forks;
int g_rename_rc = 0;   // 0: the real rename

// Each test works on the files below the trace tap's directory, with a fake clock and with hooks
// that note thread starts instead of making them. The two globals are reset in the constructor, so
// nothing carries over from an earlier test.
class AvStat : public testing::Test {
protected:
    testsupport::ScopedFakeClock clock;
    testsupport::TraceTap tap;
    // Built from tap.dir(), so it must stay declared after tap: members are constructed in the
    // order of their declaration.
    testsupport::ConfigTables config{tap.dir()};

    AvStat() {
        OS_PROC_set_prod_dir(tap.dir().path().c_str());
        tap.dir().write("DATA/av_status/.keep", "");
        // Writing .keep makes the directory and removing it leaves the directory empty. The
        // listings then count only the files a test puts there, and the missing directory test can
        // delete it with a plain remove, which fails on a directory that still has entries.
        std::remove((tap.dir().path() + "/DATA/av_status/.keep").c_str());
        g_forks.clear();
        g_rename_rc = 0;
        AG_AVSTAT_HOOKS h{};
        // Reports success without running the thread function, so the check pass can be judged by
        // what it would have started. The data is copied as text at once, which gives entries such
        // as "AG_AVSTAT_get_one_cm_av_status SAP".
        h.fork = [](const void* data, OS_PROC_thread_fn, const char* name) {
            g_forks.push_back(std::string(name) + " " + static_cast<const char*>(data));
            return 1;
        };
        // A nonzero g_rename_rc is returned as it is and the disk is left alone. That is how a
        // test makes the step from the temporary file to the .unav file fail.
        h.rename = [](const char* from, const char* to) { return g_rename_rc != 0 ? g_rename_rc : OS_FILE_rename(from, to); };
        AG_AVSTAT_set_hooks_for_test(&h);
    }
    ~AvStat() override {
        AG_AVSTAT_set_hooks_for_test(nullptr);
        OS_PROC_set_prod_dir("");
    }

    // The record starts zeroed and snprintf cuts a text that is too long for its field, so every
    // field ends in a NUL. The code is given as a module would send it; gm_avstat_set_status
    // brings it into the agent's form.
    static AvStatus_Record record(const char* cm, const char* account, const char* code = "", const char* msg = "") {
        AvStatus_Record r{};
        std::snprintf(r.cm, sizeof r.cm, "%s", cm);
        std::snprintf(r.account, sizeof r.account, "%s", account);
        std::snprintf(r.errcode, sizeof r.errcode, "%s", code);
        std::snprintf(r.errmsg, sizeof r.errmsg, "%s", msg);
        return r;
    }
    std::string file(const std::string& name) const { return tap.dir().read("DATA/av_status/" + name); }
    bool has(const std::string& name) const { return tap.dir().exists("DATA/av_status/" + name); }
};

// The account appears in two forms: escaped in the file name, where "/" becomes %2f and ":"
// becomes %3a, and unchanged in the AV_ACCOUNT_NAME line. The removal has to build the same
// escaped name to find the file again.
TEST_F(AvStat, UnavailableWritesTheFileAvailableRemovesIt) {
    AvStatus_Record r = record("SAP", "100/user:x", "-12", "locked");
    ASSERT_EQ(gm_avstat_set_status(&r, AVSTAT_UNAVAILABLE), 1);
    // The converted code is written back into the caller's record as well as into the file, so a
    // record that has been through this call no longer holds the code it was filled with.
    EXPECT_STREQ(r.errcode, "SAP0012");
    EXPECT_EQ(file("SAP_100%2fuser%3ax.unav"),
              "AV_CM_NAME SAP\nAV_ACCOUNT_NAME 100/user:x\nAV_ERRCDE SAP0012\nAV_ERRMSG locked\n");
    r = record("SAP", "100/user:x");
    ASSERT_EQ(gm_avstat_set_status(&r, AVSTAT_AVAILABLE), 1);
    EXPECT_FALSE(has("SAP_100%2fuser%3ax.unav"));
    r = record("SAP", "nobody");
    EXPECT_EQ(gm_avstat_set_status(&r, AVSTAT_NOT_FOUND), 1);   // no file: nothing to do
}

struct CodeCase {
    const char* label;
    const char* cm;
    const char* code;
    const char* expected;
};

// Inherits the whole fixture, since the conversion is seen through gm_avstat_set_status, which
// also writes a file.
class AvStatCode : public AvStat, public testing::WithParamInterface<CodeCase> {};

TEST_P(AvStatCode, ErrorCodeTakesTheAgentsForm) {
    AvStatus_Record r = record(GetParam().cm, "u", GetParam().code);
    ASSERT_EQ(gm_avstat_set_status(&r, AVSTAT_UNAVAILABLE), 1);
    EXPECT_STREQ(r.errcode, GetParam().expected);
}

// The form is the first three characters of the module name and the number in four digits without
// its sign: "APPX" with "-12" gives APP0012. A name shorter than three characters is used whole,
// as in OS0007, and a text that is not a number counts as 0.
INSTANTIATE_TEST_SUITE_P(Cases, AvStatCode,
                         testing::Values(CodeCase{"Negative", "APPX", "-12", "APP0012"},
                                         CodeCase{"ShortModuleName", "OS", "7", "OS0007"},
                                         CodeCase{"NotANumber", "SAP", "abc", "SAP0000"}),
                         [](const testing::TestParamInfo<CodeCase>& i) { return std::string(i.param.label); });

TEST_F(AvStat, ModuleNamesFromAnswersCannotLeaveTheDirectory) {
    AvStatus_Record r = record("../x", "u");
    ASSERT_EQ(gm_avstat_set_status(&r, AVSTAT_UNAVAILABLE), 1);
    // The slash is escaped while the dots stay, so "..%2fx_u.unav" is one ordinary file name. With
    // a bare slash the path would lead to x_u.unav one level up.
    EXPECT_TRUE(has("..%2fx_u.unav"));
}

// The new text goes to SAP_u.temp first and takes the place of SAP_u.unav by rename. When the
// rename fails, its code 2 comes back to the caller, the temporary file is gone and the old text
// can still be read.
TEST_F(AvStat, AFailedReplacementKeepsTheOldFile) {
    AvStatus_Record r = record("SAP", "u", "1", "first");
    ASSERT_EQ(gm_avstat_set_status(&r, AVSTAT_UNAVAILABLE), 1);
    g_rename_rc = 2;
    r = record("SAP", "u", "2", "second");
    EXPECT_EQ(gm_avstat_set_status(&r, AVSTAT_UNAVAILABLE), 2);
    EXPECT_NE(file("SAP_u.unav").find("first"), std::string::npos);
    EXPECT_FALSE(has("SAP_u.temp"));
    g_rename_rc = 0;
    // The same record is set again with the real rename, which shows that the failed attempt left
    // nothing behind that blocks the next one.
    ASSERT_EQ(gm_avstat_set_status(&r, AVSTAT_UNAVAILABLE), 1);
    EXPECT_NE(file("SAP_u.unav").find("second"), std::string::npos);
}

TEST_F(AvStat, ListingsTakeNamesOfOldFilesFromTheFileName) {
    AvStatus_Record r = record("SAP", "u1", "5", "m");
    gm_avstat_set_status(&r, AVSTAT_UNAVAILABLE);
    // This file has no AV_CM_NAME or AV_ACCOUNT_NAME line, so the listing must take ORA and
    // olduser from the two sides of the underscore in its name.
    tap.dir().write("DATA/av_status/ORA_olduser.unav", "AV_ERRMSG old\n");
    tap.dir().write("DATA/av_status/SAP_left.temp", "AV_ERRMSG tmp\n");
    tap.dir().write("DATA/av_status/X_" + std::string(230, 'a') + ".unav", "");
    std::vector<std::string> cms;
    ASSERT_EQ(GM_AVSTAT_get_unavailable_cmlist(&cms), 1);
    // Each module comes once and in sorted order. The leftover temporary file adds no empty name
    // to the list.
    EXPECT_EQ(cms, (std::vector<std::string>{"ORA", "SAP", "X"}));

    std::vector<AvStatus_Record> all;
    ASSERT_EQ(GM_AVSTAT_get_unavailable_account("All", &all, 0), 1);
    // Four files give four records in the order of their names: ORA_olduser, SAP_left, SAP_u1,
    // X_aaa and so on. SAP_left.temp is therefore at index 1, with an empty module name because
    // names are not taken from a .temp file.
    ASSERT_EQ(all.size(), 4u);
    EXPECT_STREQ(all[0].cm, "ORA");
    EXPECT_STREQ(all[0].account, "olduser");
    EXPECT_STREQ(all[1].cm, "");   // the leftover temporary file
    EXPECT_STREQ(all[3].cm, "X");
    EXPECT_EQ(std::strlen(all[3].account), 127u);   // a long old name is cut

    std::vector<AvStatus_Record> sap;
    // With a module name only that module's accounts are listed, and the leftover temporary file
    // is not among them. The last argument 1 leaves the message out: u1 has "m" on file, yet
    // errmsg comes back empty.
    ASSERT_EQ(GM_AVSTAT_get_unavailable_account("SAP", &sap, 1), 1);
    ASSERT_EQ(sap.size(), 1u);
    EXPECT_STREQ(sap[0].account, "u1");
    EXPECT_STREQ(sap[0].errmsg, "");
}

// Both listings answer 2 when the directory is not there, so a caller can tell this from a listing
// that was made.
TEST_F(AvStat, MissingDirectoryIsAFailureOfTheListings) {
    std::remove((tap.dir().path() + "/DATA/av_status").c_str());
    std::vector<AvStatus_Record> records;
    EXPECT_EQ(GM_AVSTAT_get_unavailable_account("All", &records, 0), 2);
    DSECT_LIST list;
    DSECT_LIST_init(&list);
    EXPECT_EQ(AG_AVSTAT_append_Unav_List_ToPing("13", &list), 2);
    DSECT_LIST_free(&list);
}

TEST_F(AvStat, PingGetsSixRecordsPerAccount) {
    for (const char* a : {"u1", "u2"}) {
        AvStatus_Record r = record("SAP", a, "3", "bad");
        gm_avstat_set_status(&r, AVSTAT_UNAVAILABLE);
    }
    DSECT_LIST list;
    DSECT_LIST_init(&list);
    // The list needs its header before the account records are appended. The version "13" here is
    // the same as the one given to the append call below.
    ASSERT_EQ(DSECT_LIST_create(&list, 0, "13", "CM", "R ", "C", "L", "1", 1, "a", "h", "", "OS", "1"), 1);
    ASSERT_EQ(AG_AVSTAT_append_Unav_List_ToPing("13", &list), 1);
    DSECT_MSG msg;
    ASSERT_EQ(DSECT_LIST_mk_msg(&list, &msg), 1);
    DSECT_LIST_free(&list);
    DSECT_LIST back;
    DSECT_LIST_init(&back);
    ASSERT_EQ(DSECT_LIST_mk_from_msg(&back, &msg), 1);
    std::vector<std::string> pairs;
    DSECT d;
    // Reads the message back record by record until there is no next one. Names and values are
    // copied into pairs before the record is deleted, and a key that is not found leaves its
    // pointer null and counts as an empty text.
    while (DSECT_LIST_getnext(&back, &d) == 1) {
        char* n = nullptr;
        char* v = nullptr;
        DSECT_ONE_get_key_value(&d, "DSECT_VARIABLE_NAME", &n);
        DSECT_ONE_get_key_value(&d, "DSECT_VARIABLE_VALUE", &v);
        pairs.push_back(std::string(n ? n : "") + "=" + (v ? v : ""));
        DSECT_ONE_delete(&d);
    }
    DSECT_LIST_free(&back);
    AG_DSECT_message_delete(&msg);
    // Two accounts of six records make twelve, in this order. END=Y closes an account's group, so
    // a reader knows where the next one begins.
    EXPECT_EQ(pairs, (std::vector<std::string>{"APPLIC_TYPE=SAP", "ACC_NAME=u1", "AV_STAT=U", "ERRMSG=bad",
                                               "ERRID=SAP0003", "END=Y", "APPLIC_TYPE=SAP", "ACC_NAME=u2",
                                               "AV_STAT=U", "ERRMSG=bad", "ERRID=SAP0003", "END=Y"}));
}

// A null all or unav means that the setting is left out of the configuration, which is a different
// case from a bad value.
struct IntervalCase {
    const char* label;
    const char* all;
    const char* unav;
    int all_expected;
    int unav_expected;
};

class AvStatInterval : public AvStat, public testing::WithParamInterface<IntervalCase> {};

TEST_P(AvStatInterval, OutOfRangeGivesTheDefault) {
    const IntervalCase& c = GetParam();
    if (c.all != nullptr) config.set("CONFIG", "CMACC_AV_INTERVAL", c.all);
    if (c.unav != nullptr) config.set("CONFIG", "CMACC_UNAV_INTERVAL", c.unav);
    int all = 0, unav = 0;
    EXPECT_EQ(GM_AVSTAT_getAvailabilityIntervals(&all, &unav), 1);
    EXPECT_EQ(all, c.all_expected);
    EXPECT_EQ(unav, c.unav_expected);
}

// The interval for all accounts is taken from 600 to 36000 and is otherwise 3600; the one for
// unavailable accounts is taken from 10 to 900 and is otherwise 90. So 300 and 5 fall back to 3600
// and 90, while 600 and 10 stand.
INSTANTIATE_TEST_SUITE_P(Cases, AvStatInterval,
                         testing::Values(IntervalCase{"Missing", nullptr, nullptr, 3600, 90},
                                         IntervalCase{"TooShort", "300", "5", 3600, 90},
                                         IntervalCase{"TooLong", "40000", "1000", 3600, 90},
                                         IntervalCase{"Bounds", "600", "10", 600, 10},
                                         IntervalCase{"UpperBounds", "36000", "900", 36000, 900},
                                         IntervalCase{"NotANumber", "x", "y", 3600, 90}),
                         [](const testing::TestParamInfo<IntervalCase>& i) { return std::string(i.param.label); });

TEST_F(AvStat, AnswerLinesRecordTheStatusInAnyCase) {
    ag_avstat_save_CM_data("<ApplType>SAP</ApplType><Name>u</Name><ErrorCode>4</ErrorCode>"
                           "<ErrorMsg>gone</ErrorMsg><Status>Unavailable</Status>");
    EXPECT_TRUE(has("SAP_u.unav"));
    // A status that is neither of the two known words changes nothing, so the file from the first
    // answer is still there. An answer with no Status element at all, as in the next call, is
    // reported in the trace.
    ag_avstat_save_CM_data("<ApplType>SAP</ApplType><Name>u</Name><Status>maybe</Status>");
    EXPECT_TRUE(has("SAP_u.unav"));
    ag_avstat_save_CM_data("<ApplType>SAP</ApplType><Name>u</Name>");
    EXPECT_TRUE(tap.contains("XML is invalid"));
    ag_avstat_save_CM_data("<ApplType>SAP</ApplType><Name>u</Name><Status>available</Status>");
    EXPECT_FALSE(has("SAP_u.unav"));
}

// The control module's LIST data stream (the module answers the scripted lines): the
// request names the accounts on file, each answer line sets its account.
TEST_F(AvStat, ModuleAnswersReadThroughItsListStreamSetTheAccounts) {
    testsupport::BindingModule cm;
    config.set("FAKE", "CM_LIB_NAME", "scripted_cm");
    config.set("FAKE", "CM_DIR", FAKECM_DIR);
    // Puts u1 on file first, because the request sent with a second argument of 0 names the
    // accounts found there.
    AvStatus_Record r = record("FAKE", "u1", "5", "down");
    ASSERT_EQ(gm_avstat_set_status(&r, AVSTAT_UNAVAILABLE), 1);
    cm.script({.list_lines = {"<ApplType>FAKE</ApplType><Name>u1</Name><Status>AVAILABLE</Status>",
                              "<ApplType>FAKE</ApplType><Name>u2</Name><ErrorCode>-3</ErrorCode>"
                              "<ErrorMsg>locked</ErrorMsg><Status>UNAVAILABLE</Status>"}});
    EXPECT_EQ(ag_avstat_get_acc_status("FAKE", 0), 1);
    // The scripted module writes the calls it receives to this file, so the request can be checked
    // as the module saw it.
    const std::string calls = tap.dir().read("FAKECM.calls");
    EXPECT_NE(calls.find("LIST_DATA_OPEN TEXT=<QRNAG><HEADER><ACTION>QRNAG_GET_CM_ACC_AVAILABILITY</ACTION></HEADER>"
                         "<BODY><Accounts><Account>u1</Account></Accounts>"),
              std::string::npos)
        << calls;
    EXPECT_FALSE(has("FAKE_u1.unav"));
    // The answer for u2 goes the same way as a direct call: "-3" from module FAKE is written as
    // FAK0003.
    EXPECT_EQ(file("FAKE_u2.unav"), "AV_CM_NAME FAKE\nAV_ACCOUNT_NAME u2\nAV_ERRCDE FAK0003\nAV_ERRMSG locked\n");
}

TEST_F(AvStat, TheUnavailableRequestNamesEveryAccount) {
    // The names have 101 to 103 characters and the tags add 19, so the 150 elements come to 18,190
    // bytes. A request cut at the old size would show up as a smaller count below.
    for (int i = 0; i < 150; ++i) {   // more than a 12,288-byte document holds
        AvStatus_Record r = record("SAP", (std::string(100, 'a') + std::to_string(i)).c_str());
        gm_avstat_set_status(&r, AVSTAT_UNAVAILABLE);
    }
    const std::string xml = ag_avstat_build_acc_xml("SAP", 0);
    std::size_t n = 0;
    for (auto p = xml.find("<Account>"); p != std::string::npos; p = xml.find("<Account>", p + 1)) ++n;
    EXPECT_EQ(n, 150u);
    // With 1 the request asks for every account by "*", and the 150 files on record play no part
    // in it.
    EXPECT_EQ(ag_avstat_build_acc_xml("SAP", 1),
              "<QRNAG><HEADER><ACTION>QRNAG_GET_CM_ACC_AVAILABILITY</ACTION></HEADER><BODY><Accounts>"
              "<Account>*</Account></Accounts></BODY></QRNAG>");
}

TEST_F(AvStat, CheckPassTestsAllAtStartThenWhatIsDue) {
    // Four modules, of which two are to be tested: SAP and APP are switched on, ORA is set to 0
    // and OS has no setting. The blanks around APP must be trimmed for its setting to be found.
    config.set("CONFIG", "CMLIST", "SAP|OS|ORA| APP ");
    config.set("SAP", "IS_CM_ACCT_AVAIL_ENABLED", "1");
    config.set("APP", "IS_CM_ACCT_AVAIL_ENABLED", "1");
    config.set("ORA", "IS_CM_ACCT_AVAIL_ENABLED", "0");
    tap.dir().write("DATA/av_status/SAP_old.unav", "");
    AG_AVSTAT_check_availability();
    EXPECT_EQ(g_forks, (std::vector<std::string>{"AG_AVSTAT_get_one_cm_av_status SAP",
                                                 "AG_AVSTAT_get_one_cm_av_status APP"}));
    EXPECT_FALSE(has("SAP_old.unav"));   // every file goes first

    AvStatus_Record r = record("SAP", "u");
    gm_avstat_set_status(&r, AVSTAT_UNAVAILABLE);
    g_forks.clear();
    // After 60 seconds neither the 90 seconds for unavailable accounts nor the 3600 for all
    // accounts have passed, so nothing is started.
    clock->advance_ms(60 * 1000);
    AG_AVSTAT_check_availability();
    EXPECT_TRUE(g_forks.empty());
    clock->advance_ms(31 * 1000);   // 91 seconds: the unavailable accounts
    AG_AVSTAT_check_availability();
    // APP is enabled too, but only SAP has an account on file, so only SAP is asked about its
    // unavailable accounts.
    EXPECT_EQ(g_forks, std::vector<std::string>{"AG_AVSTAT_get_one_cm_unav_status SAP"});

    g_forks.clear();
    clock->advance_ms(3600 * 1000);   // both due: only all accounts
    AG_AVSTAT_check_availability();
    // One full test each for SAP and APP. A test of the unavailable accounts started beside them
    // would raise the count to three.
    EXPECT_EQ(g_forks.size(), 2u);
    EXPECT_EQ(g_forks[0].rfind("AG_AVSTAT_get_one_cm_av_status", 0), 0u);
}

}  // namespace
