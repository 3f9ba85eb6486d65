/*
 * Checks how the agent name is found, picked and passed on, and how a cluster resource is switched
 * on and off. The name comes from the environment variable, the registry, the command line or a
 * numbered menu on standard input, and the choosing functions leave it in the environment for
 * later lookups. Environment, registry, standard input and captured output are process-wide, so a
 * test sets up the ones it depends on before its first call. The cluster test drives a scripted
 * cluster on a fake clock and measures the waiting by the time slept.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "runtime/os/os_cluster.h"
#include "runtime/os/os_registry.h"
#include "runtime/platform/plat_keystore.h"
#include "tests/os/os_test_util.h"
#include "tests/support/agent_dir.h"
#include "tests/support/fake_clock.h"

namespace {

using ostest::kProduct;

// Installs an agent: its CONFIG key with an AGENT_DIR that exists.
void install(testsupport::AgentDir& dir, const std::string& name) {
    // The Default agent keeps its CONFIG key directly under the product key, while a named agent
    // has a key of its own in between. The .keep file is written so that the directory named by
    // AGENT_DIR really exists.
    std::string agent_dir = dir.path() + "/inst_" + name;
    dir.write("inst_" + name + "/.keep", "");
    std::string key = name == "Default" ? kProduct + "\\CONFIG" : kProduct + "\\" + name + "\\CONFIG";
    ostest::set_reg(key, "AGENT_DIR", agent_dir);
}

// Feeds standard input from a text for the menu.
void feed_stdin(const std::string& text) {
    // The menu reads the real standard input, so the text goes through a temporary file put in
    // place of descriptor 0. A failed ASSERT leaves this helper only, not the calling test.
    char path[] = "/tmp/qrn_stdin_XXXXXX";
    int fd = ::mkstemp(path);
    ASSERT_GE(fd, 0);
    // Writing moves the file offset to the end, and the duplicated descriptor shares that offset.
    // Without the rewind that follows, the menu would read end of input at once. The unlinked file
    // lives on until descriptor 0 is replaced or closed.
    ASSERT_EQ(::write(fd, text.data(), text.size()), static_cast<ssize_t>(text.size()));
    ::lseek(fd, 0, SEEK_SET);
    ::dup2(fd, 0);
    ::close(fd);
    ::unlink(path);
    // An earlier test may have read to the end of input. Its end-of-file mark stays on the stream
    // although the descriptor below has changed, and could end the next read early.
    std::clearerr(stdin);
}

// Builds a writable argc/argv pair from literals. The pointers in argv lead into the strings of
// words, so words must not change afterwards, and a copied Args would still point into the strings
// of its source.
struct Args {
    std::vector<std::string> words;
    std::vector<char*> argv;
    explicit Args(std::vector<std::string> w) : words(std::move(w)) {
        for (std::string& s : words) argv.push_back(s.data());
        // The closing null follows the convention of main(). argc() counts words, so the null is
        // not included in it.
        argv.push_back(nullptr);
    }
    int argc() const { return static_cast<int>(words.size()); }
};

// DEFAULT_AGENT is the fallback in two cases: the variable is not set, or its value does not fit
// the buffer. Both count as success with result 1.
TEST(OsClusterName, TheVariableBeatsTheRegistry) {
    testsupport::AgentDir dir;
    ostest::set_reg(kProduct, "DEFAULT_AGENT", "RegAgent");
    char name[16];
    ostest::set_agent_env("A1");
    EXPECT_EQ(OS_CLUSTER_getHostName(name, sizeof name), 1);
    EXPECT_STREQ(name, "A1");
    // Sixteen characters need seventeen bytes with the terminating null, one more than name has.
    // The value is passed over whole and not cut, since a cut name could be that of another agent.
    ostest::set_agent_env("0123456789abcdef");   // as long as the buffer: falls back
    EXPECT_EQ(OS_CLUSTER_getHostName(name, sizeof name), 1);
    EXPECT_STREQ(name, "RegAgent");
    ostest::set_agent_env(nullptr);
    EXPECT_EQ(OS_CLUSTER_getHostName(name, sizeof name), 1);
    EXPECT_STREQ(name, "RegAgent");
}

// Result 2 does not mean that the buffer is empty: the text (NONE) and a shortened name are both
// handed back with it, so a caller must look at the result before using the name.
TEST(OsClusterName, DefaultAgentValues) {
    testsupport::AgentDir dir;
    ostest::set_agent_env(nullptr);
    char name[8];
    EXPECT_EQ(OS_CLUSTER_getHostName(name, sizeof name), 2);   // no value at all
    EXPECT_STREQ(name, "");
    ostest::set_reg(kProduct, "DEFAULT_AGENT", "(NONE)");
    EXPECT_EQ(OS_CLUSTER_getHostName(name, sizeof name), 2);
    EXPECT_STREQ(name, "(NONE)");
    // Thirteen characters meet a buffer of eight, so seven of them and the null remain.
    ostest::set_reg(kProduct, "DEFAULT_AGENT", "LongAgentName");
    EXPECT_EQ(OS_CLUSTER_get_default_agent(name, sizeof name), 2);
    EXPECT_STREQ(name, "LongAge");   // cut to the buffer
}

// A program without a display name, or a null one, still gives 1 with an empty text. The result 2
// is seen where no agent name can be found.
TEST(OsClusterName, ServiceDisplayNames) {
    testsupport::AgentDir dir;
    ostest::set_agent_env("A1");
    struct Case {
        const char* proc;
        const char* want;
    } cases[] = {{"qrnag", "Quarnel/Agent A1"}, {"qrnat", "Quarnel/Agent A1 Tracker"},
                 {"qrnar", "Quarnel/Agent A1 Router"}, {"qrnxt", ""}, {nullptr, ""}};
    for (const Case& c : cases) {
        // The old content shows that the function clears the buffer itself when it has no name to
        // give.
        char out[300] = "stale";
        EXPECT_EQ(OS_CLUSTER_get_service_display_name(out, sizeof out, c.proc), 1);
        EXPECT_STREQ(out, c.want);
    }
    // Here a text that is too long is cut and still reported as 1: nine characters and the null
    // fill the ten bytes.
    char small[10];
    EXPECT_EQ(OS_CLUSTER_get_service_display_name(small, sizeof small, "qrnat"), 1);
    EXPECT_STREQ(small, "Quarnel/A");
    ostest::set_agent_env(nullptr);
    ostest::set_reg(kProduct, "DEFAULT_AGENT", "(NONE)");
    char out[300];
    EXPECT_EQ(OS_CLUSTER_get_service_display_name(out, sizeof out, "qrnat"), 2);
    EXPECT_STREQ(out, "");
}

TEST(OsClusterConsole, AgentArgumentInAnyCase) {
    for (const char* flag : {"-agent", "-Agent", "-AGENT"}) {
        Args a({"util", "-x", flag, "MyAgent", "-y"});
        char name[64] = {};
        int found = 0;
        EXPECT_EQ(OS_CLUSTER_get_agent_arg(a.argc(), a.argv.data(), name, sizeof name, &found), 1) << flag;
        EXPECT_EQ(found, 1);
        EXPECT_STREQ(name, "MyAgent");
    }
    // A flag without a value gives 2 but sets found to 1, which lets a caller tell it from a
    // missing flag. In the next call found starts as 1, so the 0 expected there shows that the
    // function resets it.
    Args last({"util", "-AGENT"});
    char name[8] = {};
    int found = 0;
    EXPECT_EQ(OS_CLUSTER_get_agent_arg(last.argc(), last.argv.data(), name, sizeof name, &found), 2);
    EXPECT_EQ(found, 1);
    Args prog({"-AGENT", "x"});   // the program name is not an argument
    EXPECT_EQ(OS_CLUSTER_get_agent_arg(prog.argc(), prog.argv.data(), name, sizeof name, &found), 2);
    EXPECT_EQ(found, 0);
    Args too_long({"util", "-AGENT", "ABCDEFGHIJ"});   // would be cut to another name: refused
    EXPECT_EQ(OS_CLUSTER_get_agent_arg(too_long.argc(), too_long.argv.data(), name, sizeof name, &found), 2);
}

// The user counts from 1 and the result counts from 0, so "2" gives 1, and with three entries 1 to
// 3 are accepted. Apart from an optional line end the line must be the number alone: a leading
// blank, a trailing letter or a sign is refused. The fourteen nines must be refused too, not
// wrapped into a small number.
TEST(OsClusterConsole, MenuChoiceTable) {
    struct Case {
        const char* line;
        int rc;
        int choice;
    } cases[] = {{"2\n", 1, 1}, {"1\n", 1, 0}, {"3\n", 1, 2}, {"3", 1, 2}, {"0\n", 2, -1}, {"4\n", 2, -1},
                 {"2a\n", 2, -1}, {"\n", 2, -1}, {"", 2, -1}, {" 2\n", 2, -1}, {"-1\n", 2, -1},
                 {"99999999999999\n", 2, -1}};
    for (const Case& c : cases) {
        int choice = -1;
        EXPECT_EQ(OS_CLUSTER_check_menu_choice(&choice, c.line, 3), c.rc) << "'" << c.line << "'";
        EXPECT_EQ(choice, c.choice) << "'" << c.line << "'";
    }
}

// Each refused line is echoed and the whole menu printed again, so three input lines give three
// menus. The result is 2, the number as typed, whereas OS_CLUSTER_check_menu_choice counts from 0.
TEST(OsClusterConsole, MenuRefusesThenTakesAChoice) {
    std::string a = "A", b = "B", c = "C";
    char* list[] = {a.data(), b.data(), c.data()};
    feed_stdin("0\n2a\n2\n");
    testing::internal::CaptureStdout();
    char name[32] = {};
    int n = OS_CLUSTER_agent_menu(list, 3, name, sizeof name);
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(n, 2);
    EXPECT_STREQ(name, "B");
    const std::string menu = "\n1) A\n2) B\n3) C\nq) Quit\n\nPlease enter your choice: ";
    EXPECT_EQ(out, menu + "wrong input: 0\n try again\n" + menu + "wrong input: 2a\n try again\n" + menu);
}

// The last input, "x", is a wrong choice followed by end of input: the menu must ask again and
// then end the process, not loop. Exit code 7 would show that the menu had returned to its caller.
TEST(OsClusterConsole, QuitAndEndOfInputEndTheProcessWithZero) {
    // The process ends by exit(): a forked child of a process where an earlier test left a
    // thread could hang there on a lock that thread held, so the child starts afresh.
    const std::string style = GTEST_FLAG_GET(death_test_style);
    // In this style the child runs the test program anew instead of going on from the fork. The
    // flag is global, so the old style is put back after the loop for the tests that follow.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    std::string a = "A", b = "B";
    char* list[] = {a.data(), b.data()};
    for (const char* input : {"Q\n", "q\n", "", "x\n"}) {
        EXPECT_EXIT(
            {
                feed_stdin(input);
                char name[32];
                OS_CLUSTER_agent_menu(list, 2, name, sizeof name);
                std::exit(7);   // not reached
            },
            ::testing::ExitedWithCode(0), "")
            << "'" << input << "'";
    }
    GTEST_FLAG_SET(death_test_style, style);
}

// Walks the ways to an agent: a name on the command line, a list of one, the menu, and an unknown
// name that leads to the menu. Each step checks the environment variable, because that is where
// the choice is left.
TEST(OsClusterConsole, ChooseAgent) {
    testsupport::AgentDir dir;
    std::string a = "A", b = "B";
    char* two[] = {a.data(), b.data()};
    char* one[] = {a.data()};
    char name[32];

    ostest::set_agent_env(nullptr);
    Args given({"util", "-agent", "b"});
    EXPECT_EQ(OS_CLUSTER_choose_agent(given.argc(), given.argv.data(), name, sizeof name, two, 2), 1);
    EXPECT_STREQ(std::getenv("ZAD2A_SETENV_MORVEX_AGENT_NAME"), "b");   // taken as written

    // With a single agent there is nothing to ask: it is taken without a menu and the result is 0.
    // The later call with two agents returns the typed number, 2.
    Args none({"util"});
    EXPECT_EQ(OS_CLUSTER_choose_agent_with_path(none.argc(), none.argv.data(), name, sizeof name, one, 1, 1), 0);
    EXPECT_STREQ(std::getenv("ZAD2A_SETENV_MORVEX_AGENT_NAME"), "A");

    testing::internal::CaptureStdout();
    feed_stdin("2\n");
    EXPECT_EQ(OS_CLUSTER_choose_agent_with_path(none.argc(), none.argv.data(), name, sizeof name, two, 2, 1), 2);
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(out.rfind("\nSelect agent from the list:\n", 0), 0u);
    EXPECT_STREQ(std::getenv("ZAD2A_SETENV_MORVEX_AGENT_NAME"), "B");

    testing::internal::CaptureStdout();
    feed_stdin("1\n");
    // A name that is not in the list is no failure here. The error line comes first, then the
    // choice is made from the menu, and the result is the same 1 as for a name that was found.
    Args unknown({"util", "-AGENT", "Z"});
    EXPECT_EQ(OS_CLUSTER_choose_agent(unknown.argc(), unknown.argv.data(), name, sizeof name, two, 2), 1);
    out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(out.rfind("Error: Agent 'Z' was not found\n", 0), 0u);
    EXPECT_STREQ(std::getenv("ZAD2A_SETENV_MORVEX_AGENT_NAME"), "A");
}

// Unlike the choosing functions this one has no menu to fall back on, so a missing argument and an
// unknown agent both end with 2 and a message. The agents are those installed in the registry; "a"
// matches "A" and is kept as written.
TEST(OsClusterConsole, SetAgentFromArgs) {
    testsupport::AgentDir dir;
    ostest::set_agent_env(nullptr);
    Args none({"util"});
    testing::internal::CaptureStdout();
    EXPECT_EQ(OS_CLUSTER_set_agent_from_args(none.argc(), none.argv.data()), 2);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "Parameters -Agent <agent name> are mandatory\n");

    ostest::set_reg(kProduct, "DEFAULT_AGENT", "x");   // the product key exists from now on
    install(dir, "A");
    Args a({"util", "-Agent", "a"});
    EXPECT_EQ(OS_CLUSTER_set_agent_from_args(a.argc(), a.argv.data()), 1);
    EXPECT_STREQ(std::getenv("ZAD2A_SETENV_MORVEX_AGENT_NAME"), "a");
    Args z({"util", "-Agent", "Z"});
    testing::internal::CaptureStdout();
    EXPECT_EQ(OS_CLUSTER_set_agent_from_args(z.argc(), z.argv.data()), 2);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "Error: Agent 'Z' was not found\n");
}

TEST(OsClusterConsole, Banners) {
    testsupport::AgentDir dir;
    ostest::set_agent_env("A1");
    testing::internal::CaptureStdout();
    OS_CLUSTER_print_config_banner();
    OS_CLUSTER_print_utility_banner("Config");
    OS_CLUSTER_print_unknown_agent("Q9");
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "\n\t\tAgent Configuration Utility \nAgent Name: A1\n\n"
              "|\tQuarnel/Agent Config Utility          |\n|\tAgent Name: A1\t\t\n"
              "Error: Agent 'Q9' was not found\n");
    EXPECT_EQ(OS_CLUSTER_is_multi_agent(), 1);
}

TEST(OsClusterConsole, WinsockTextsAndFreeList) {
    char out[300];
    EXPECT_STREQ(OS_CLUSTER_wsa_error_text(10050, out, sizeof out), "The network subsystem has failed.");
    EXPECT_STREQ(OS_CLUSTER_wsa_error_text(1, out, sizeof out), "Spechial error description was not found");
    EXPECT_EQ(std::strncmp(OS_CLUSTER_wsa_error_text(10014, out, sizeof out), "The name parameter", 18), 0);
    // The entries come from malloc because OS_CLUSTER_free_list releases them. The array itself is
    // on the stack and stays with the caller, its entries set to null.
    char* list[2] = {static_cast<char*>(std::malloc(5)), static_cast<char*>(std::malloc(5))};
    EXPECT_EQ(OS_CLUSTER_free_list(list, 2), 2);
    EXPECT_EQ(list[0], nullptr);
}

TEST(OsClusterResource, NoClusterGivesNull) { EXPECT_EQ(OS_CLUSTER_open(), nullptr); }

// The table scripts the states the resource reports and the results of the online and offline
// requests. Actions 1, 2 and 3 are online, offline and restart. A resource already online or on
// its way succeeds although the request would give 5, so the state is looked at first. The states
// 2, 3 cost 10000 ms after a pending offline and 2, 2, 3 cost 15000, so one more look costs 5000.
// A resource that never comes online is given up at 50000.
TEST(OsClusterResource, OnlineOfflineAndRestartOnTheFake) {
    testsupport::ScopedFakeClock clock;
    plat::ClusterScript script;
    auto& online = script.resources["Quarnel/Agent A1"];
    plat::cluster_test_install(&script);
    plat::Cluster* c = OS_CLUSTER_open();
    ASSERT_NE(c, nullptr);
    EXPECT_EQ(OS_CLUSTER_open(), c);   // opened once

    struct Case {
        const char* what;
        std::vector<int> states;
        std::uint32_t online_rc, offline_rc;
        int action, want;
        std::int64_t slept;
    } cases[] = {
        {"already online", {2}, 5, 0, 1, 1, 0},
        {"online pending", {129}, 5, 0, 1, 1, 0},
        {"started", {3}, 0, 0, 1, 1, 0},
        {"already running", {3}, 1056, 0, 1, 1, 0},
        {"pending then online", {3, 3, 129, 2}, 997, 0, 1, 1, 15000},
        {"pending for ever", {3}, 997, 0, 1, 0, 50000},
        {"online refused", {3}, 5, 0, 1, 0, 0},
        {"offline", {2}, 0, 0, 2, 1, 0},
        {"offline pending", {2, 2, 3}, 0, 997, 2, 1, 15000},
        {"offline refused", {2}, 0, 5, 2, 0, 0},
        {"restart", {2, 3}, 0, 997, 3, 1, 10000},
        {"restart whose online step fails", {3}, 5, 0, 3, 0, 0},
        {"unknown action", {2}, 0, 0, 4, 0, 0},
    };
    for (const Case& k : cases) {
        // A fresh resource drops whatever the previous case left in the script, and the cleared
        // log makes the "close" found below belong to this call.
        online = plat::ClusterScript::Resource{};
        online.states = k.states;
        online.online_result = k.online_rc;
        online.offline_result = k.offline_rc;
        script.log.clear();
        // The fake clock adds up the sleeps of all cases, so each case is measured by the
        // difference.
        std::int64_t before = clock->slept_ms();
        EXPECT_EQ(OS_CLUSTER__on_off_service_resource(c, "Quarnel/Agent A1", k.action), k.want) << k.what;
        EXPECT_EQ(clock->slept_ms() - before, k.slept) << k.what;
        // The resource handle must be closed on every way out, including refusals, the timeout and
        // the unknown action.
        EXPECT_EQ(script.log.back(), "close") << k.what;
    }
    EXPECT_EQ(OS_CLUSTER__on_off_service_resource(c, "missing", 1), 0);
    // The script is a local of this test and OS_CLUSTER_open keeps the handle it opened. Both must
    // be let go here, or a later test could be given a handle to a cluster that has ended.
    plat::cluster_test_install(nullptr);
    OS_CLUSTER_forget_for_tests();
}

}  // namespace
