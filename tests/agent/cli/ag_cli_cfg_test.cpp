// The configuration command line and the configuration manager's table requests: tables are
// fixtures of the test's agent directory, console texts are taken from standard error, listings
// from standard output, and requests go through the general-request handler on a socket pair.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <regex>
#include <string>
#include <vector>

#include "runtime/agent/cli/ag_cli.h"
#include "runtime/agent/services/ag_general.h"
#include "runtime/agent/listener/ag_handlers.h"
#include "runtime/core/gm_param.h"
#include "runtime/core/gm_param_scramble.h"
#include "runtime/os/os_proc.h"
#include "runtime/os/os_proc_daemon.h"
#include "tests/agent/ag_general_test_util.h"
#include "tests/agent/ag_request_test_util.h"
#include "tests/doubles/listener_peer_double.h"
#include "tests/support/captured_main.h"
#include "tests/support/config_tables.h"
#include "tests/support/trace_tap.h"

namespace {

using testsupport::ConfigTables;
using testsupport::ListenerPeerDouble;
using testsupport::SchedMessage;
using testsupport::TraceTap;

// Checks that configuration tables can be listed, changed and refused in the same way from the
// command line and through agent requests. The base fixture fills a temporary agent directory, and
// cfg() runs one command in this process with its output captured. The derived fixture inherits
// those tables and adds ask(), which hands a request to the handler and collects the reply on the
// other end of a socket pair. Tests then judge the result code and text, and read the table file
// and the daily log back. Both routes share the directory owned by tap_, so tables must be set
// before the command or request that uses them.
class CliCfgTest : public ::testing::Test {
protected:
    CliCfgTest() {
        // The usage text is expected to show this name, while change records carry "cfgtool", the
        // first argument that cfg() adds.
        testsupport::agent_process(tap_.dir(), "qrncfg");
        // The placeholders take key, table, new value and requester, in that order. Setting BETA
        // to three gives "CHANGED BETA in T1 to three by cfgtool", so every check on the daily log
        // depends on this wording.
        tables_.set("MSGTBL", "0037", "CHANGED %s in %s to %s by %s");
        tables_.set("CONFIG", "AGENT_DIR", tap_.dir().path());
        // T1 is a flat table, with no sections. Its keys are given out of alphabetical order, yet
        // listings are expected to start with AGENT_OWNER. Its own AGENT_OWNER also matters to the
        // request tests, where it has to stand in place of the service user.
        tables_.set("T1", {{"ALPHA", "1"}, {"BETA", "two"}, {"PASSWORD", "old"}, {"AGENT_OWNER", "owner1"}});
        // SECT holds parameters only inside a section, the opposite of T1. The tests for refused
        // changes rely on this contrast.
        tables_.set_sub("SECT", "S1", "K1", "v1");
    }

    // out: the listing; err: the console.
    using Run = testsupport::CapturedRun;
    // AG_CLI_cfg on "-NAME value" pairs, as the program "cfgtool" would hand them over.
    Run cfg(std::vector<std::string> args) {
        // The vector is the function's own copy, so the program name can be put in front without
        // touching the caller's list. It also becomes the requester in the log when no -REQUESTER
        // is given.
        args.insert(args.begin(), "cfgtool");
        return testsupport::run_captured(AG_CLI_cfg, std::move(args));
    }
    // The marker returned for an absent key keeps a deleted parameter apart from one stored with
    // an empty value.
    std::string config_of(const std::string& table, const std::string& key) {
        return tables_.stored(table, key, "<missing>");
    }
    // Gives the raw text of the table file, so that a comparison before and after a call also
    // notices changed layout, sections or order, which a lookup by key would miss.
    std::string file(const std::string& table) const { return tap_.dir().read("DATA/" + table + ".dat"); }
    std::string daily() const { return tap_.dir().daily_log(); }
    static bool has(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

    // Must stay declared before tables_: members are built in declaration order and tables_ is
    // given this object's directory. Destruction runs the other way, so tables_ goes while the
    // directory's owner still exists.
    TraceTap tap_{4};
    ConfigTables tables_{tap_.dir()};
};

// ---------------------------------------------------------------- the command line

TEST_F(CliCfgTest, UpdateSavesTheValueAndLogsTheChangeOnce) {
    // The action is in lower case here and in upper case in the second call; both have to work.
    Run r = cfg({"-TABLE", "T1", "-ACTION", "update", "-PARAMETER", "BETA", "-VALUE", "three"});
    EXPECT_EQ(r.rc, 1) << r.err;
    EXPECT_EQ(config_of("T1", "BETA"), "three");
    EXPECT_TRUE(has(r.out, "Configuration table 'T1' saved.\n")) << r.out;
    EXPECT_TRUE(has(daily(), "CHANGED BETA in T1 to three by cfgtool")) << daily();

    // The same value again changes nothing: no record, no save.
    const std::string before = daily();
    // The other requester would show in a second record, so comparing the whole log catches one
    // even though key and value are the same.
    r = cfg({"-TABLE", "T1", "-ACTION", "UPDATE", "-PARAMETER", "BETA", "-VALUE", "three", "-REQUESTER", "me"});
    // Having nothing to update still counts as success.
    EXPECT_EQ(r.rc, 1);
    EXPECT_TRUE(has(r.err, "Value of parameter 'BETA' in table T1 is already 'three'. No update required")) << r.err;
    EXPECT_FALSE(has(r.out, "saved"));
    EXPECT_EQ(daily(), before);
}

// A key that is not there has its own result, 6, apart from the 2 given for calls that are
// refused. The same command is run twice, and the first run is what makes the second one fail.
TEST_F(CliCfgTest, DeleteRemovesTheKeyAndAMissingKeyGivesSix) {
    Run r = cfg({"-TABLE", "T1", "-ACTION", "DELETE", "-PARAMETER", "ALPHA"});
    EXPECT_EQ(r.rc, 1) << r.err;
    EXPECT_FALSE(has(file("T1"), "ALPHA"));
    // A deletion is logged as a change to an empty value, which leaves two blanks between "to" and
    // "by".
    EXPECT_TRUE(has(daily(), "CHANGED ALPHA in T1 to  by cfgtool")) << daily();
    r = cfg({"-TABLE", "T1", "-ACTION", "DELETE", "-PARAMETER", "ALPHA"});
    EXPECT_EQ(r.rc, 6);
    EXPECT_TRUE(has(r.err, "Failed to delete parameter 'ALPHA' from table T1: parameter was not found")) << r.err;
}

TEST_F(CliCfgTest, DisplayListsTheMatchingKeysInTableOrder) {
    // The pattern has to match the whole name: *A takes ALPHA and BETA, which end in A, and leaves
    // out AGENT_OWNER and PASSWORD. Names are padded to 20 columns before the tab, as wide as the
    // dashes under the heading.
    Run r = cfg({"-TABLE", "T1", "-ACTION", "DISPLAY", "-PARAMETER", "*A"});
    EXPECT_EQ(r.rc, 1);
    EXPECT_EQ(r.out, "\nPARAMETER           \tVALUE\n--------------------\t----------------------------------------\n"
                     "ALPHA               \t1\nBETA                \ttwo\n");
    // Quiet mode drops the blank line, the heading and the dashes, leaving one line per key. The
    // switch is accepted in lower case too.
    r = cfg({"-TABLE", "T1", "-ACTION", "DISPLAY", "-PARAMETER", "*", "-QUIET_MODE", "y"});
    EXPECT_EQ(r.out, "AGENT_OWNER         \towner1\nALPHA               \t1\nBETA                \ttwo\n"
                     "PASSWORD            \told\n");
}

TEST_F(CliCfgTest, CryptStoresScrambledDigitsThatInternalShowsInTheClear) {
    Run r = cfg({"-TABLE", "T1", "-ACTION", "UPDATE", "-PARAMETER", "TOKEN", "-VALUE", "s3cret", "-CRYPT", "Y"});
    ASSERT_EQ(r.rc, 1) << r.err;
    GM_PARAM_load("T1", GM_PARAM_LOAD_FORCE);
    char stored[GM_PARAM_GET_SIZE] = "";
    ASSERT_EQ(GM_PARAM_get("T1", "TOKEN", stored), 1);
    // The value has six characters but is stored as 128 digits, two for each of the 64 characters
    // a value to be encrypted may have at most. A value of 65 characters is among the refused
    // calls below.
    EXPECT_EQ(std::string(stored).size(), 128u);
    EXPECT_EQ(std::string(stored).find_first_not_of("0123456789abcdef"), std::string::npos) << stored;
    // Neither the daily log nor the trace holds the value.
    EXPECT_TRUE(has(daily(), "CHANGED TOKEN in T1 to Private Data by cfgtool")) << daily();
    // The log is searched for the stored digits and the trace for the plain text, so neither form
    // of the value may turn up where it is looked for.
    EXPECT_FALSE(has(daily(), stored));
    EXPECT_FALSE(tap_.contains("s3cret"));
    EXPECT_TRUE(tap_.contains("Value encrypted='Private Data'"));

    // INTERNAL turns the stored digits back into the value and prints the line without a heading.
    // It needs -CRYPT Y: the same call without it ends with 2 and its own message.
    r = cfg({"-TABLE", "T1", "-ACTION", "INTERNAL", "-PARAMETER", "TOKEN", "-CRYPT", "Y"});
    EXPECT_EQ(r.rc, 1);
    EXPECT_EQ(r.out, "TOKEN               \ts3cret\n");
    r = cfg({"-TABLE", "T1", "-ACTION", "INTERNAL", "-PARAMETER", "TOKEN"});
    EXPECT_EQ(r.rc, 2);
    EXPECT_TRUE(has(r.err, "Invalid use of ACTION INTERNAL")) << r.err;
}

// No -CRYPT is given here, so the masking must come from the parameter itself: PASSWORD in an
// ordinary table, and *UTIL_TOKEN in PASSWRDS.
TEST_F(CliCfgTest, APasswordKeyIsLoggedMasked) {
    Run r = cfg({"-TABLE", "T1", "-ACTION", "UPDATE", "-PARAMETER", "PASSWORD", "-VALUE", "n3wpass"});
    EXPECT_EQ(r.rc, 1) << r.err;
    // The fixture has no PASSWRDS table, so it is made here. The starting value differs from the
    // new one, because an update to the same value would write no record to check.
    tables_.set("PASSWRDS", "*UTIL_TOKEN", "x");
    r = cfg({"-TABLE", "PASSWRDS", "-ACTION", "UPDATE", "-PARAMETER", "*UTIL_TOKEN", "-VALUE", "tok9"});
    EXPECT_EQ(r.rc, 1) << r.err;
    EXPECT_TRUE(has(daily(), "CHANGED PASSWORD in T1 to Private Data by cfgtool")) << daily();
    EXPECT_TRUE(has(daily(), "CHANGED *UTIL_TOKEN in PASSWRDS to Private Data by cfgtool")) << daily();
    EXPECT_FALSE(has(daily(), "n3wpass"));
    EXPECT_FALSE(has(daily(), "tok9"));
}

TEST_F(CliCfgTest, UpdateIntoANewSectionCreatesIt) {
    // The section is named in lower case and has to appear as [S2] in the file and in the log
    // record.
    Run r = cfg({"-TABLE", "SECT", "-SUBTABLE", "s2", "-ACTION", "UPDATE", "-PARAMETER", "K2", "-VALUE", "v2"});
    EXPECT_EQ(r.rc, 1) << r.err;
    EXPECT_TRUE(has(file("SECT"), "[S2]")) << file("SECT");
    // The file may pad the key with any number of blanks, so the pattern fixes only the key, the
    // value and the end of the line. The next check makes sure the section that was there before
    // survives the save.
    EXPECT_TRUE(std::regex_search(file("SECT"), std::regex("K2 +v2\n"))) << file("SECT");
    EXPECT_TRUE(std::regex_search(file("SECT"), std::regex("K1 +v1\n"))) << file("SECT");
    EXPECT_TRUE(has(daily(), "CHANGED K2 in SECT[S2] to v2 by cfgtool")) << daily();
    // K? would match K1 as well, so a listing with K2 alone shows that the display stays within
    // its section.
    r = cfg({"-TABLE", "SECT", "-SUBTABLE", "S2", "-ACTION", "DISPLAY", "-PARAMETER", "K?", "-QUIET_MODE", "Y"});
    EXPECT_EQ(r.out, "K2                  \tv2\n");
}

// One command line that must be refused. The name becomes part of the test's name, so it has to be
// unique and made of letters, digits or underscores. The message need only be a part of the
// console text.
struct BadCall {
    const char* name;
    std::vector<std::string> args;
    int rc;
    const char* message;
};

class CliCfgBadCall : public CliCfgTest, public ::testing::WithParamInterface<BadCall> {};

// T1 is compared whichever table the case names. The log can be expected to be empty because each
// case gets a fixture of its own, in which no change has been made before the call.
TEST_P(CliCfgBadCall, IsRefusedWithItsMessageAndChangesNothing) {
    const std::string before = file("T1");
    const Run r = cfg(GetParam().args);
    EXPECT_EQ(r.rc, GetParam().rc);
    EXPECT_TRUE(has(r.err, GetParam().message)) << r.err;
    EXPECT_EQ(file("T1"), before);
    EXPECT_EQ(daily(), "");
}

// Some rows sit on an edge. A PARAMETER that is given but empty counts as missing. The value with
// a line break would put "EVIL 1" on a line of its own in the file, where it would read as another
// parameter. The value of 65 characters is one over the limit for encryption. The last row is the
// only one with 6, since its call is well formed and just the key is absent.
INSTANTIATE_TEST_SUITE_P(
    Cases, CliCfgBadCall,
    ::testing::Values(
        BadCall{"NoTable", {"-ACTION", "UPDATE", "-PARAMETER", "A"}, 2, "Parameter TABLE is mandatory."},
        BadCall{"NoAction", {"-TABLE", "T1", "-PARAMETER", "A"}, 2, "Parameter ACTION is mandatory."},
        BadCall{"EmptyParameter", {"-TABLE", "T1", "-ACTION", "DELETE", "-PARAMETER", ""}, 2,
                "Parameter PARAMETER is mandatory."},
        BadCall{"NoValue", {"-TABLE", "T1", "-ACTION", "UPDATE", "-PARAMETER", "A"}, 2, "Parameter -VALUE is missing"},
        BadCall{"UnknownAction", {"-TABLE", "T1", "-ACTION", "SHOW", "-PARAMETER", "A"}, 2,
                "Invalid value SHOW specified for parameter -ACTION"},
        BadCall{"MissingTable", {"-TABLE", "NOPE", "-ACTION", "DISPLAY", "-PARAMETER", "*"}, 2,
                "Failed to load table NOPE"},
        BadCall{"MissingSection", {"-TABLE", "SECT", "-SUBTABLE", "X", "-ACTION", "DISPLAY", "-PARAMETER", "*"}, 2,
                "Failed to read subtable 'X'."},
        BadCall{"LineBreakInValue", {"-TABLE", "T1", "-ACTION", "UPDATE", "-PARAMETER", "A", "-VALUE", "x\nEVIL 1"},
                2, "Failed to set parameter 'A' in table T1"},
        BadCall{"ValueTooLongToEncrypt",
                {"-TABLE", "T1", "-ACTION", "UPDATE", "-PARAMETER", "A", "-VALUE", std::string(65, 'v'), "-CRYPT", "Y"},
                2, "Value of parameter 'A' is longer than the 64 characters that can be encrypted"},
        BadCall{"InternalOfMissingKey", {"-TABLE", "T1", "-ACTION", "INTERNAL", "-PARAMETER", "NO", "-CRYPT", "Y"},
                6, "Parameter 'NO' was not found in the table 'T1'"}),
    [](const ::testing::TestParamInfo<BadCall>& i) { return std::string(i.param.name); });

// A change that would be saved in the other shape than the file's is refused and the file kept:
// the whole table of a sectioned file (written flat, it would lose its sections), or a section
// of a file with parameters outside sections (written as sections, it would lose those).
TEST_F(CliCfgTest, AChangeThatWouldLoseTheFilesShapeIsRefused) {
    // With a second section in the file, a save that dropped or merged sections would show in the
    // comparison.
    tables_.set_sub("SECT", "S2", "K2", "v2");
    // Written as plain text to get a file with both shapes, A outside any section and K1 inside
    // S1.
    tap_.dir().write("DATA/MIXED.dat", "A 1\n[S1]\nK1 v1\n");
    // Update and delete are each tried in both directions: SECT without a section, then a flat or
    // mixed table with one. In MIXED the named section and key do exist, and the change is still
    // refused, because saving by sections would lose A.
    const struct {
        std::vector<std::string> args;
        const char* table;
        const char* message;
    } cases[] = {
        {{"-TABLE", "SECT", "-ACTION", "UPDATE", "-PARAMETER", "K1", "-VALUE", "new"}, "SECT",
         "Failed to set parameter 'K1' in table SECT to value 'new': table SECT is divided into sections: name one "
         "with -SUBTABLE"},
        {{"-TABLE", "SECT", "-ACTION", "DELETE", "-PARAMETER", "K1"}, "SECT",
         "Failed to delete parameter 'K1' from table SECT: table SECT is divided into sections"},
        {{"-TABLE", "T1", "-SUBTABLE", "S9", "-ACTION", "UPDATE", "-PARAMETER", "A", "-VALUE", "1"}, "T1",
         "Failed to set parameter 'A' in table T1[S9] to value '1': table T1 holds parameters outside sections"},
        {{"-TABLE", "MIXED", "-SUBTABLE", "S1", "-ACTION", "DELETE", "-PARAMETER", "K1"}, "MIXED",
         "Failed to delete parameter 'K1' from table MIXED[S1]: table MIXED holds parameters outside sections"},
    };
    for (const auto& c : cases) {
        // All rows run through the same checks, so the message is what tells which row failed.
        SCOPED_TRACE(c.message);
        const std::string before = file(c.table);
        const Run r = cfg(c.args);
        EXPECT_EQ(r.rc, 2);
        EXPECT_TRUE(has(r.err, c.message)) << r.err;
        EXPECT_EQ(file(c.table), before);
    }
    // This has to come before the accepted update below, which writes a record. Checked after the
    // loop, it covers all the refused changes at once.
    EXPECT_EQ(daily(), "");
    // Named, the section changes alone.
    Run r = cfg({"-TABLE", "SECT", "-SUBTABLE", "S1", "-ACTION", "UPDATE", "-PARAMETER", "K1", "-VALUE", "new"});
    EXPECT_EQ(r.rc, 1) << r.err;
    // The pattern wants the key right under its section heading, so the new value is proved to be
    // in S1 and not merely somewhere in the file. The next line does the same for the untouched
    // S2.
    EXPECT_TRUE(std::regex_search(file("SECT"), std::regex("\\[S1\\]\nK1 +new\n"))) << file("SECT");
    EXPECT_TRUE(std::regex_search(file("SECT"), std::regex("\\[S2\\]\nK2 +v2\n"))) << file("SECT");
}

TEST_F(CliCfgTest, HelpPrintsTheUsageUnlessSwitchedOff) {
    testing::internal::CaptureStderr();
    AG_CLI_cfg_help();
    const std::string on = testing::internal::GetCapturedStderr();
    EXPECT_TRUE(has(on, "Usage:\n\rqrncfg\n\r\t-TABLE                \t<Configuration Table Name>\n\r")) << on;
    EXPECT_TRUE(has(on, "\t[-QUIET_MODE           \t<Quiet Mode: Y | N>]\n\r")) << on;
    AG_CLI_help_disable();
    testing::internal::CaptureStderr();
    AG_CLI_cfg_help();
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    // The switch is not tied to the fixture, so it is set back here; otherwise later tests in the
    // same process would find the help still off.
    AG_CLI_help_enable();
}

TEST_F(CliCfgTest, AgentParametersAreWrittenToConfig) {
    tables_.set("CONFIG", "QRNSHOST", "keep");
    // The names mix the cases that matter: -agcmndata is in lower case and must be stored in upper
    // case, -3 starts with a dash but is the value of -DEBUG, and -OTHER is not a parameter this
    // call stores.
    std::vector<std::string> args = {"setparams", "-agcmndata", "7100", "-EVENT_TIMEOUT", "45", "-DEBUG", "-3",
                                     "-OTHER", "x"};
    std::vector<char*> argv;
    // The pointers refer to the strings in args, so args must not grow or change until the call is
    // over.
    for (std::string& a : args) argv.push_back(a.data());
    testing::internal::CaptureStderr();
    testing::internal::CaptureStdout();
    const int rc = AG_CLI_set_agent_params(static_cast<int>(argv.size()), argv.data());
    const std::string out = testing::internal::GetCapturedStdout();
    const std::string err = testing::internal::GetCapturedStderr();
    // One bad number does not fail the call: DEBUG is left out with a message, and the good values
    // are still saved.
    EXPECT_EQ(rc, 1);
    // Compared in full, so the table is reported as saved once and not once per parameter.
    EXPECT_EQ(out, "Configuration table 'CONFIG' saved.\n");
    EXPECT_TRUE(has(err, "Parameter 'DEBUG' Value '-3' is not positive number. Not Set.")) << err;
    EXPECT_EQ(config_of("CONFIG", "AGCMNDATA"), "7100");
    EXPECT_EQ(config_of("CONFIG", "EVENT_TIMEOUT"), "45");
    EXPECT_EQ(config_of("CONFIG", "QRNSHOST"), "keep");
    EXPECT_EQ(config_of("CONFIG", "DEBUG"), "<missing>");
    EXPECT_EQ(config_of("CONFIG", "OTHER"), "<missing>");
}

// ---------------------------------------------------------------- the table requests

class ConfigRequestTest : public CliCfgTest {
protected:
    ConfigRequestTest() {
        tables_.set("CONFIG", "CM_APPL_TYPE", "OS");
        // The peer keeps one end of the pair and hands out the other, on which the session is then
        // built, so the order of these two lines matters.
        peer_fd_ = peer_.pair();
        session_ = agreq::session_on(peer_fd_);
    }
    // Leaves no agent handlers set for the tests that follow, since the setting does not belong to
    // the fixture.
    ~ConfigRequestTest() override { AG_GENERAL_set_agent_handlers(nullptr); }

    static std::string request(const std::string& action, const std::string& body) {
        return agreq::agent_request(action, body);
    }
    // The handler's result and the reply text the peer read.
    std::pair<int, std::string> ask(const std::string& action, const std::string& body) {
        DSECT d;
        DSECT_ONE_init(&d);
        d.type = DSECT_TYPE_GENERAL_REQUEST;
        std::snprintf(d.version, sizeof d.version, "13");
        const std::string text = request(action, body);
        // The request travels as one variable named XMLBUF. The text is held in a local string
        // that lives until the end of ask(), so its pointer stays valid throughout the handling.
        DSECT_ONE_append_dsect_var(&d, "XMLBUF", text.c_str(), DF_VAR5);
        DSECT_HEADER h = agreq::header("G ", "R", "qrnsrv", "SAP");
        // Marks the request as complete in this one message. The same mark ends the reply in the
        // loop below.
        std::snprintf(h.last, sizeof h.last, "L");
        ULVError err{};
        testing::internal::CaptureStderr();
        testing::internal::CaptureStdout();
        const int rc = AG_GENERAL_handle_request(&h, &d, &session_, &err, 0, nullptr);
        // Both streams are kept, errors first, so that a failing check can print what the handler
        // wrote.
        console_ = testing::internal::GetCapturedStderr() + testing::internal::GetCapturedStdout();
        // Released before the reply is read, so the early return below has nothing left to free.
        DSECT_ONE_delete(&d);
        std::string all;
        SchedMessage m;
        // The first message back must be the confirmation. Without it the result code is still
        // returned, with a marker text that no expected answer contains.
        if (!peer_.read(&m, 2000) || m.mid != "C") return {rc, "<no confirmation>"};
        // The reply may be spread over several messages, so the text of their records numbered 17
        // is joined in order of arrival until the last one. If a read fails first, the loop ends
        // and the checks see just the text that came in.
        while (peer_.read(&m, 2000)) {
            for (const auto& r : m.records)
                if (r.first == 17) all += testsupport::sched_wire::text_of(r.second, m.version);
            if (m.last == "L") break;
        }
        return {rc, all};
    }
    // Builds the element as it should stand in the reply. Key and value go in unescaped, so it
    // suits only texts without XML special characters.
    static std::string param(const std::string& key, const std::string& value) {
        return "<CONFIG_PARAM><PARAMETER>" + key + "</PARAMETER><VALUE>" + value + "</VALUE></CONFIG_PARAM>";
    }
    // The owner expected when a table has no AGENT_OWNER of its own. It is asked of the system at
    // run time, so the tests do not depend on the account they run under.
    static std::string owner() {
        char user[256] = "";
        OS_PROC_get_agent_service_user(user, sizeof user);
        return user;
    }

    ListenerPeerDouble peer_;
    int peer_fd_ = -1;
    OS_COMM_SESSION session_{};
    std::string console_;
};

// CONFIG also holds OTHER and has no AGENT_OWNER. The expected text runs without a gap from the
// opening to the closing tag, so OTHER must be left out and the owner added though nobody asked
// for it.
TEST_F(ConfigRequestTest, GetReturnsTheAskedKeysThenTheOwner) {
    tables_.set("CONFIG", "QRNSHOST", "srv1");
    tables_.set("CONFIG", "OTHER", "x");
    auto [rc, r] = ask("QRNAG_GET_CONFIG_REQUEST",
                       "<TABLE>CONFIG</TABLE><CONFIG_PARAMS><PARAMETER>QRNSHOST</PARAMETER></CONFIG_PARAMS>");
    EXPECT_EQ(rc, 1);
    EXPECT_TRUE(has(r, "<QRNAG_GET_CONFIG_response><CONFIG_PARAMS>" + param("QRNSHOST", "srv1") +
                           param("AGENT_OWNER", owner()) + "</CONFIG_PARAMS></QRNAG_GET_CONFIG_response>"))
        << r;
}

// T1 brings its own AGENT_OWNER, so owner1 must appear in its place in the table and no second
// owner may follow. Matching up to the closing tag is what proves the latter.
TEST_F(ConfigRequestTest, GetOfAWholeTableGivesTheOwnerOnceAndMasksSecrets) {
    auto [rc, r] = ask("QRNAG_GET_CONFIG_REQUEST", "<TABLE>T1</TABLE>");
    EXPECT_EQ(rc, 1);
    EXPECT_TRUE(has(r, "<CONFIG_PARAMS>" + param("AGENT_OWNER", "owner1") + param("ALPHA", "1") +
                           param("BETA", "two") + param("PASSWORD", "Private Data") + "</CONFIG_PARAMS>"))
        << r;
    tables_.set("PASSWRDS", "*SSL_KEYSTORE", "ks-secret");
    std::tie(rc, r) = ask("QRNAG_GET_CONFIG_REQUEST", "<TABLE>PASSWRDS</TABLE>");
    EXPECT_EQ(rc, 1);
    EXPECT_TRUE(has(r, param("*SSL_KEYSTORE", "Private Data"))) << r;
    EXPECT_FALSE(has(r, "ks-secret"));
}

// The owner has to follow K1 directly; a flat table's or another section's keys would break the
// expected text.
TEST_F(ConfigRequestTest, GetOfASectionReadsOnlyThatSection) {
    auto [rc, r] = ask("QRNAG_GET_CONFIG_REQUEST", "<TABLE>SECT</TABLE><SUBTABLE>S1</SUBTABLE>");
    EXPECT_EQ(rc, 1);
    EXPECT_TRUE(has(r, "<CONFIG_PARAMS>" + param("K1", "v1") + param("AGENT_OWNER", owner()))) << r;
}

// One request that must be refused. The name ends up in the test's name, and the answer is the
// part of the reply that carries the code and message.
struct RefusedRequest {
    const char* name;
    const char* action;
    const char* body;
    const char* answer;
};

class ConfigRequestRefused : public ConfigRequestTest, public ::testing::WithParamInterface<RefusedRequest> {};

// The result is only required not to be 1; the exact reason is checked in the reply. Both table
// files are compared, because the update rows aim at T1 as well as SECT.
TEST_P(ConfigRequestRefused, AnswersTheExceptionAndChangesNothing) {
    const std::string before = file("T1");
    const std::string sections_before = file("SECT");
    auto [rc, r] = ask(GetParam().action, GetParam().body);
    EXPECT_NE(rc, 1);
    EXPECT_TRUE(has(r, GetParam().answer)) << r;
    EXPECT_TRUE(has(r, "<Source>QRN_AGENT</Source><Severity>E</Severity>")) << r;
    EXPECT_EQ(file("T1"), before);
    EXPECT_EQ(file("SECT"), sections_before);
}

// The codes separate the causes: AGT7911 for no table name, AGT7908 for a table that cannot be
// loaded, AGT7909 for a section, AGT7910 for a parameter that cannot be changed. An empty TABLE
// element counts as none. A path with either kind of slash is answered like a missing table. When
// no section was named, the message ends in "subtable " with nothing after it.
INSTANTIATE_TEST_SUITE_P(
    Cases, ConfigRequestRefused,
    ::testing::Values(
        RefusedRequest{"GetWithoutTable", "QRNAG_GET_CONFIG_REQUEST", "<TABLE></TABLE>",
                       "<Code>AGT7911</Code><Message>TABLE attribute is missing</Message>"},
        RefusedRequest{"GetOfAMissingTable", "QRNAG_GET_CONFIG_REQUEST", "<TABLE>NOPE</TABLE>",
                       "<Code>AGT7908</Code><Message>Error loading table NOPE</Message>"},
        RefusedRequest{"GetOfAMissingSection", "QRNAG_GET_CONFIG_REQUEST",
                       "<TABLE>SECT</TABLE><SUBTABLE>NOSUCH</SUBTABLE>",
                       "<Code>AGT7909</Code><Message>Error loading subtable NOSUCH from table SECT</Message>"},
        RefusedRequest{"GetOutsideTheDataDirectory", "QRNAG_GET_CONFIG_REQUEST", "<TABLE>../T1</TABLE>",
                       "<Code>AGT7908</Code><Message>Error loading table ../T1</Message>"},
        RefusedRequest{"UpdateWithoutTable", "QRNAG_UPDATE_CONFIG_REQUEST",
                       "<CONFIG_PARAMS><PARAMETER>A</PARAMETER><VALUE>1</VALUE></CONFIG_PARAMS>",
                       "<Code>AGT7911</Code><Message>TABLE attribute is missing</Message>"},
        RefusedRequest{"UpdateOfASectionedTableNamingNoSection", "QRNAG_UPDATE_CONFIG_REQUEST",
                       "<TABLE>SECT</TABLE><CONFIG_PARAMS><PARAMETER>K1</PARAMETER><VALUE>x</VALUE></CONFIG_PARAMS>",
                       "<Code>AGT7910</Code><Message>Error while trying to modify parameter K1 in table SECT "
                       "subtable </Message>"},
        RefusedRequest{"UpdateOfASectionOfAFlatTable", "QRNAG_UPDATE_CONFIG_REQUEST",
                       "<TABLE>T1</TABLE><SUBTABLE>S1</SUBTABLE><CONFIG_PARAMS><PARAMETER>ALPHA</PARAMETER>"
                       "<VALUE>x</VALUE></CONFIG_PARAMS>",
                       "<Code>AGT7910</Code><Message>Error while trying to modify parameter ALPHA in table T1 "
                       "subtable S1</Message>"},
        RefusedRequest{"UpdateOutsideTheDataDirectory", "QRNAG_UPDATE_CONFIG_REQUEST",
                       "<TABLE>..\\T1</TABLE><CONFIG_PARAMS><PARAMETER>A</PARAMETER><VALUE>1</VALUE></CONFIG_PARAMS>",
                       "<Code>AGT7908</Code>"}),
    [](const ::testing::TestParamInfo<RefusedRequest>& i) { return std::string(i.param.name); });

// One request carries each kind of pair. DBGLVL is set, ZIZ_CONN_MODE is skipped and keeps A, and
// OLDKEY is deleted by its empty value. Deleting NOSUCHKEY, which is not there, is no error, and
// LONELY has no VALUE and is passed over. The whole still succeeds with an empty response element.
TEST_F(ConfigRequestTest, UpdateSetsSkipsAndDeletesWithARecordForEachChange) {
    tables_.set("CONFIG", "OLDKEY", "gone");
    tables_.set("CONFIG", "ZIZ_CONN_MODE", "A");
    auto [rc, r] = ask("QRNAG_UPDATE_CONFIG_REQUEST",
                       "<TABLE>CONFIG</TABLE><CONFIG_PARAMS><PARAMETER>DBGLVL</PARAMETER><VALUE>3</VALUE>"
                       "<PARAMETER>ZIZ_CONN_MODE</PARAMETER><VALUE>X</VALUE>"
                       "<PARAMETER>OLDKEY</PARAMETER><VALUE></VALUE>"
                       "<PARAMETER>NOSUCHKEY</PARAMETER><VALUE/>"
                       "<PARAMETER>LONELY</PARAMETER></CONFIG_PARAMS>");
    EXPECT_EQ(rc, 1) << r << console_;
    EXPECT_TRUE(has(r, "<QRNAG_UPDATE_CONFIG_response></QRNAG_UPDATE_CONFIG_response>")) << r;
    EXPECT_EQ(config_of("CONFIG", "DBGLVL"), "3");
    EXPECT_EQ(config_of("CONFIG", "ZIZ_CONN_MODE"), "A");
    EXPECT_EQ(config_of("CONFIG", "OLDKEY"), "<missing>");
    const std::string log = daily();
    // Changes made by request are recorded under ZELCON, where the command line would put its
    // program name or -REQUESTER.
    EXPECT_TRUE(has(log, "CHANGED DBGLVL in CONFIG to 3 by ZELCON")) << log;
    EXPECT_TRUE(has(log, "CHANGED OLDKEY in CONFIG to  by ZELCON")) << log;
    EXPECT_FALSE(has(log, "ZIZ_CONN_MODE"));
    EXPECT_FALSE(has(log, "LONELY"));
    EXPECT_TRUE(tap_.contains("ag_general_update_config: Not setting ZIZ_CONN_MODE"));
}

TEST_F(ConfigRequestTest, UpdateWithoutPairsChangesNothing) {
    // The last text has a VALUE before its PARAMETER, which makes no pair: a value belongs to the
    // parameter in front of it. The one before it holds only a key that is skipped.
    for (const char* params : {"", "<CONFIG_PARAMS></CONFIG_PARAMS>",
                               "<CONFIG_PARAMS><PARAMETER>ZIZ_CONN_MODE</PARAMETER><VALUE>X</VALUE></CONFIG_PARAMS>",
                               "<CONFIG_PARAMS><VALUE>1</VALUE><PARAMETER>A</PARAMETER></CONFIG_PARAMS>"}) {
        SCOPED_TRACE(params);
        const std::string before = file("T1");
        auto [rc, r] = ask("QRNAG_UPDATE_CONFIG_REQUEST", std::string("<TABLE>T1</TABLE>") + params);
        EXPECT_EQ(rc, 1) << r;
        EXPECT_EQ(file("T1"), before);
    }
    EXPECT_EQ(daily(), "");
}

// Pairs are applied one by one and not undone. ALPHA is stored before BETA fails, and GAMMA, which
// comes after, is never reached. The empty SUBTABLE element counts as no section, so the flat
// table can be changed.
TEST_F(ConfigRequestTest, AnOverlongValueStopsTheUpdateAndEarlierPairsStay) {
    const std::string big(3000, 'v');
    auto [rc, r] = ask("QRNAG_UPDATE_CONFIG_REQUEST",
                       "<TABLE>T1</TABLE><SUBTABLE></SUBTABLE><CONFIG_PARAMS><PARAMETER>ALPHA</PARAMETER>"
                       "<VALUE>a&amp;b</VALUE><PARAMETER>BETA</PARAMETER><VALUE>" +
                           big +
                           "</VALUE><PARAMETER>GAMMA</PARAMETER><VALUE>g</VALUE></CONFIG_PARAMS>");
    EXPECT_NE(rc, 1);
    EXPECT_TRUE(has(r, "<Code>AGT7910</Code><Message>Error while trying to modify parameter BETA in table T1 "
                       "subtable </Message>"))
        << r;
    // The value arrives as a&amp;b and is stored decoded.
    EXPECT_EQ(config_of("T1", "ALPHA"), "a&b");
    EXPECT_EQ(config_of("T1", "BETA"), "two");
    EXPECT_EQ(config_of("T1", "GAMMA"), "<missing>");
}

// A table line separates key and value by blanks, so a key with a blank in it could not be read
// back as written. The pair is refused with its key in the answer, while ALPHA before it stays
// changed.
TEST_F(ConfigRequestTest, AFailedPairAnswersItsKeyAndStopsTheRest) {
    auto [rc, r] = ask("QRNAG_UPDATE_CONFIG_REQUEST",
                       "<TABLE>T1</TABLE><CONFIG_PARAMS><PARAMETER>ALPHA</PARAMETER><VALUE>9</VALUE>"
                       "<PARAMETER>BAD KEY</PARAMETER><VALUE>1</VALUE>"
                       "<PARAMETER>GAMMA</PARAMETER><VALUE>g</VALUE></CONFIG_PARAMS>");
    EXPECT_NE(rc, 1);
    EXPECT_TRUE(has(r, "Error while trying to modify parameter BAD KEY in table T1 subtable ")) << r;
    EXPECT_EQ(config_of("T1", "ALPHA"), "9");
    EXPECT_EQ(config_of("T1", "GAMMA"), "<missing>");
}

// The counterpart of the refused update without a section: with S1 named, the same key can be
// changed, and the record shows the section in brackets after the table.
TEST_F(ConfigRequestTest, UpdateOfASectionGoesThroughTheSectionedTable) {
    auto [rc, r] = ask("QRNAG_UPDATE_CONFIG_REQUEST",
                       "<TABLE>SECT</TABLE><SUBTABLE>S1</SUBTABLE><CONFIG_PARAMS><PARAMETER>K1</PARAMETER>"
                       "<VALUE>new</VALUE></CONFIG_PARAMS>");
    EXPECT_EQ(rc, 1) << r << console_;
    EXPECT_TRUE(std::regex_search(file("SECT"), std::regex("K1 +new\n"))) << file("SECT");
    EXPECT_TRUE(has(daily(), "CHANGED K1 in SECT[S1] to new by ZELCON")) << daily();
}

}  // namespace
