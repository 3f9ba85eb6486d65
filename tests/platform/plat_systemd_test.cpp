// The service manager on systemd: the units it writes (read back by systemd's rules and checked
// by systemd-analyze), install, start, stop, status and remove through the systemctl double, and
// a service process that tells systemd when it runs and takes SIGTERM as its stop.
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <poll.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <ostream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "runtime/platform/plat_error.h"
#include "runtime/platform/plat_service.h"
#include "runtime/platform/plat_state.h"
#include "runtime/platform/plat_systemd.h"
#include "tests/doubles/systemctl_double.h"
#include "tests/platform/service_host.h"
#include "tests/support/agent_dir.h"
#include "tests/support/child_process.h"

namespace {

namespace fs = std::filesystem;
using testsupport::Child;
using testsupport::SystemdSandbox;
using testsupport::UnitSetting;

// Reads in binary, so the text compares byte for byte with what was written; a file that cannot be
// opened gives an empty string, which no expected unit text equals.
std::string read_all(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// The settings of a unit by "Section.Key"; a key given twice fails the test.
std::map<std::string, std::string> settings_of(const std::string& text) {
    std::vector<UnitSetting> settings;
    std::string why;
    // EXPECT rather than ASSERT, because gtest's ASSERT macros return without a value and cannot
    // stand in a function that returns a map.
    EXPECT_TRUE(testsupport::read_unit(text, &settings, &why)) << why << "\n" << text;
    std::map<std::string, std::string> out;
    for (const UnitSetting& s : settings) {
        // emplace keeps the first value and answers false for a key already there, so a second
        // ExecStart in the Service section is reported instead of silently replacing the first.
        EXPECT_TRUE(out.emplace(s.section + "." + s.key, s.value).second) << s.key << " twice in\n" << text;
    }
    return out;
}

// ---- The unit's text --------------------------------------------------------------------------------

struct UnitCase {
    const char* name;
    // Three forms are understood: empty for the built listener, the word "blank" for a link to it
    // in a folder whose name holds a blank, and otherwise the path itself. "blank" exists because
    // the folder's path is known only while the test runs.
    std::string program;   // "" : the built listener
    std::string dir;
    std::string display;
    std::vector<std::string> args;
    std::vector<std::string> env;
    // Compared as a whole with the fault, so the wording, the quoting and the escapes in it are
    // all part of the check.
    const char* refused;   // the fault, or nullptr when the unit is made
};
// gtest finds this by argument lookup and prints the case's name when a test fails, not the raw
// bytes of the struct.
void PrintTo(const UnitCase& c, std::ostream* os) { *os << c.name; }

class SystemdUnitText : public ::testing::TestWithParam<UnitCase> {};

// Builds a configuration from the case, has the unit text made, and then either expects the
// refusal or reads the text back and compares it value by value with what went in. systemd-analyze
// gives the last word on the same text.
TEST_P(SystemdUnitText, EveryValueStandsExactlyOrTheUnitIsRefused) {
    const UnitCase& c = GetParam();
    testsupport::AgentDir dir;
    plat::ServiceConfig config;
    std::string program = c.program.empty() ? std::string(P_QRNAG_PATH) : c.program;
    if (program == "blank") {   // the built program, reached through a directory with a blank
        fs::create_directories(dir.path() + "/my agent");
        program = dir.path() + "/my agent/p_qrnag";
        // A link to the real binary, so the path with the blank leads to a program that exists
        // when the unit is verified.
        fs::create_symlink(P_QRNAG_PATH, program);
    }
    // The program is argv[0] and the case's arguments follow it; the whole list is later compared
    // with the words of ExecStart.
    config.argv = {program};
    config.argv.insert(config.argv.end(), c.args.begin(), c.args.end());
    config.working_dir = c.dir;
    config.display_name = c.display;
    config.environment = c.env;

    std::string fault;
    const std::string text = plat::systemd_unit_text("qrnag_t", config, &fault);
    // A refusal is an empty text together with a filled fault. Nothing is left to read back, so
    // the case ends here.
    if (c.refused != nullptr) {
        EXPECT_EQ(text, "");
        EXPECT_EQ(fault, c.refused);
        return;
    }
    ASSERT_NE(text, "") << fault;

    // Exactly these settings, one line each: no value added a line or a directive.
    const std::map<std::string, std::string> s = settings_of(text);
    std::vector<std::string> keys;
    // The map iterates in sorted order, which is why the expected list below is alphabetical by
    // section and key and says nothing about the order of lines in the unit. A value that broke
    // out of its line, such as one carrying ExecStartPre, would show up as an extra key.
    for (const auto& [key, value] : s) keys.push_back(key);
    EXPECT_EQ(keys, (std::vector<std::string>{"Install.WantedBy", "Service.Environment", "Service.ExecStart",
                                              "Service.KillMode", "Service.NotifyAccess", "Service.Restart",
                                              "Service.RestartSec", "Service.TimeoutStopSec", "Service.Type",
                                              "Service.WorkingDirectory", "Unit.After", "Unit.Description"}));

    // Each value as systemd reads it is the one given.
    std::string why;
    std::vector<std::string> exec;
    // systemd replaces $NAME and ${NAME} in ExecStart and expands % specifiers, so arguments such
    // as "$HOME", "${PATH}" and "%n" come back unchanged only if the writer escaped them.
    ASSERT_TRUE(testsupport::unit_words(s.at("Service.ExecStart"), true, &exec, &why)) << why;
    EXPECT_EQ(exec, config.argv);
    std::vector<std::string> env;
    ASSERT_TRUE(testsupport::unit_words(s.at("Service.Environment"), false, &env, &why)) << why;
    // The order counts: the service's name comes first, then the configuration's own entries as
    // given, and the platform root last. A new variable in the unit has to be added here at its
    // place.
    std::vector<std::string> want_env{"QRN_SERVICE_START=qrnag_t"};
    want_env.insert(want_env.end(), c.env.begin(), c.env.end());
    want_env.push_back(std::string("QRN_PLATFORM_ROOT=") + plat::state_root());
    EXPECT_EQ(env, want_env);
    std::string plain;
    // The working directory and the description are single values, not lists of words, so blanks
    // and quotes inside them belong to the value: /srv/my "agent" 'x' has to come back as one
    // string.
    ASSERT_TRUE(testsupport::unit_plain(s.at("Service.WorkingDirectory"), &plain));
    EXPECT_EQ(plain, c.dir);
    ASSERT_TRUE(testsupport::unit_plain(s.at("Unit.Description"), &plain));
    EXPECT_EQ(plain, c.display);

    // And systemd takes the unit without a word.
    const std::string path = dir.path() + "/" + plat::systemd_unit_name("qrnag_t");
    // The temporary stream is closed at the end of this statement, so the file is complete before
    // the verifier opens it. The file carries the unit's real name because systemd tells a unit's
    // type from its suffix.
    std::ofstream(path) << text;
    const auto [rc, said] = testsupport::verify_unit(path);
    EXPECT_EQ(rc, 0) << said;
    // Warnings count as failures too: systemd-analyze can complain about a line and still exit
    // with 0.
    EXPECT_EQ(said, "");
}

// The environment shared by cases that test something other than the environment.
const std::vector<std::string> kInstance{"ZAD2A_SETENV_MORVEX_AGENT_NAME=Default"};

// Fields run in the order name, program, directory, display name, arguments, environment, fault.
// Arguments and environment values may hold line breaks, tabs and quotes, since quoted words can
// carry escapes; the directory and the display name may not hold control characters. A backslash
// at the end is refused for those two because systemd would join the next line to it. Faults show
// bad characters escaped: a directory ending in one backslash is printed with two, and a line
// break as a backslash and an n, so the message stays on one line.
INSTANTIATE_TEST_SUITE_P(
    Values, SystemdUnitText,
    ::testing::Values(
        UnitCase{"Plain", "", "/srv/agent", "Quarnel Agent listener", {"service"}, kInstance, nullptr},
        UnitCase{"QuotesInTheAgentDirectory", "", "/srv/my \"agent\" 'x'", "Agent", {"service"}, kInstance, nullptr},
        UnitCase{"SpecifierAndVariableInTheAgentDirectory", "", "/srv/100%n$HOME", "Agent", {}, kInstance, nullptr},
        UnitCase{"LineBreakInTheAgentDirectory", "", "/srv/agent\nExecStartPre=/bin/rm -rf /srv", "Agent", {}, {},
                 "the agent directory '/srv/agent\\nExecStartPre=/bin/rm -rf /srv' holds a control character (a "
                 "line break, a tab)"},
        UnitCase{"AgentDirectoryEndingInABackslash", "", "/srv/agent\\", "Agent", {}, {},
                 "the agent directory '/srv/agent\\\\' ends with a backslash"},
        UnitCase{"AgentDirectoryEndingInABlank", "", "/srv/agent ", "Agent", {}, {},
                 "the agent directory '/srv/agent ' begins or ends with a blank"},
        UnitCase{"RelativeAgentDirectory", "", "srv/agent", "Agent", {}, {},
                 "the agent directory 'srv/agent' is not an absolute path"},
        UnitCase{"UpLevelInTheAgentDirectory", "", "/srv/../etc", "Agent", {}, {},
                 "the agent directory '/srv/../etc' holds a \"..\" component"},
        UnitCase{"QuotesAndSpecifiersInTheDisplayName", "", "/srv/agent", "The \"agent\" at 100% 'x' $HOME",
                 {"service"}, kInstance, nullptr},
        UnitCase{"LineBreakInTheDisplayName", "", "/srv/agent", "Agent\n[Service]\nExecStartPre=/bin/false", {}, {},
                 "the display name 'Agent\\n[Service]\\nExecStartPre=/bin/false' holds a control character (a line "
                 "break, a tab)"},
        UnitCase{"DisplayNameEndingInABackslash", "", "/srv/agent", "Agent\\", {}, {},
                 "the display name 'Agent\\\\' ends with a backslash"},
        UnitCase{"ArgumentsOfEveryKind", "", "/srv/agent", "Agent",
                 {"service", "two words", "line\nbreak", "quo\"te", "it's", "back\\slash", "$HOME", "${PATH}",
                  "50%", "%n", ";", "tab\there", "\xc3\xa9t\xc3\xa9", "\x01"},
                 kInstance, nullptr},
        UnitCase{"LineBreakAndQuoteInTheInstanceName", "", "/srv/agent", "Agent", {"service"},
                 {"ZAD2A_SETENV_MORVEX_AGENT_NAME=pr\"od\nExecStartPre=/bin/false"}, nullptr},
        UnitCase{"InstanceNameThatIsNoText", "", "/srv/agent", "Agent", {}, {"ZAD2A_SETENV_MORVEX_AGENT_NAME=\xff"},
                 "the environment entry 'ZAD2A_SETENV_MORVEX_AGENT_NAME=\\xff' is not UTF-8 text"},
        UnitCase{"ProgramInADirectoryWithABlank", "blank", "/srv/agent", "Agent", {"service"}, kInstance, nullptr},
        UnitCase{"ProgramPathWithAQuote", "/opt/a\"b/p_qrnag", "/srv/agent", "Agent", {}, {},
                 "the program '/opt/a\\\"b/p_qrnag' holds the character \""},
        UnitCase{"ProgramPathWithALineBreak", "/opt/a\nb/p_qrnag", "/srv/agent", "Agent", {}, {},
                 "the program '/opt/a\\nb/p_qrnag' holds a control character (a line break, a tab)"}),
    [](const ::testing::TestParamInfo<UnitCase>& i) { return std::string(i.param.name); });

// An escaped character becomes \x and its two hex digits: the blank is \x20, the @ is \x40 and the
// slash is \x2f. Letters, digits, the underscore and the dash stay as they are. A dot at the start
// is escaped as \x2e.
TEST(SystemdUnitName, CharactersAUnitNameCannotHoldAreEscaped) {
    EXPECT_EQ(plat::systemd_unit_name("qrnag"), "qrnag.service");
    EXPECT_EQ(plat::systemd_unit_name("qrnxt_prod-2"), "qrnxt_prod-2.service");
    EXPECT_EQ(plat::systemd_unit_name("qrnxt_my site@x/y"), "qrnxt_my\\x20site\\x40x\\x2fy.service");
    EXPECT_EQ(plat::systemd_unit_name(".hidden"), "\\x2ehidden.service");
    // The suffix ".service" takes 8 characters, so 247 + 8 = 255 is the longest name that fits;
    // 248 would make 256 and gives an empty string instead of a shortened name.
    EXPECT_EQ(plat::systemd_unit_name(std::string(247, 'a')), std::string(247, 'a') + ".service");
    EXPECT_EQ(plat::systemd_unit_name(std::string(248, 'a')), "");   // past 255 characters
}

// ---- The manager through systemctl --------------------------------------------------------------------

class SystemdManager : public ::testing::Test {
protected:
    // Built anew for each call, so a test can change its copy, as the failed install does with the
    // directory, and still compare against the unchanged values.
    plat::ServiceConfig config() const {
        plat::ServiceConfig c;
        c.display_name = "Quarnel Agent listener";
        c.argv = {P_QRNAG_PATH, "service"};
        c.working_dir = dir.path();
        c.environment = {"ZAD2A_SETENV_MORVEX_AGENT_NAME=t"};
        c.account = "root";
        return c;
    }
    // Goes through systemd_unit_name so the path follows the same escaping as the manager's.
    std::string unit_path(const char* service) const {
        return sandbox.unit_dir() + "/" + plat::systemd_unit_name(service);
    }

    // The order of these members matters: the sandbox is built from the directory, and
    // service_control() picks its mapping when it is called, so sc must be bound after the sandbox
    // is in place. They are torn down in reverse, the directory last.
    testsupport::AgentDir dir;
    SystemdSandbox sandbox{dir};
    plat::ServiceControl& sc = plat::service_control();
};

// The addresses are compared because both mappings are handed out by reference. Removing the probe
// file changes the answer within the same process, so the choice is not kept from the first call.
TEST_F(SystemdManager, TheMappingIsInForceOnlyWhereSystemdRuns) {
    EXPECT_EQ(&plat::service_control(), &plat::systemd_service_control());
    fs::remove(dir.path() + "/.systemd/probe");
    EXPECT_EQ(&plat::service_control(), &plat::linux_service_control());
}

// Follows one service through its whole life. Each take_calls() hands over the systemctl calls
// made since the last one, so a list checks both which commands ran and in what order.
TEST_F(SystemdManager, InstallStartStopAndRemoveGoThroughSystemctl) {
    if (::geteuid() != 0) GTEST_SKIP() << "installing a unit takes root";
    ASSERT_EQ(sc.create_service("qrnag_t", config()), 0u) << sc.last_fault();
    const std::string path = unit_path("qrnag_t");
    struct stat st {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    // The mask 07777 keeps the setuid, setgid and sticky bits in the comparison, so the mode must
    // be 0644 and nothing more.
    EXPECT_EQ(st.st_mode & 07777, 0644u);
    EXPECT_EQ(st.st_uid, 0u);
    EXPECT_EQ(st.st_gid, 0u);
    std::string fault;
    EXPECT_EQ(read_all(path), plat::systemd_unit_text("qrnag_t", config(), &fault));
    // The reload comes first so that systemd has read the new unit by the time it is enabled.
    EXPECT_EQ(sandbox.take_calls(), (std::vector<std::string>{"daemon-reload", "enable qrnag_t.service"}));
    // The record beside it answers for the configuration.
    plat::ServiceConfig back;
    ASSERT_EQ(sc.query_config("qrnag_t", &back), 0u);
    EXPECT_EQ(back.argv, config().argv);
    // A second install under the same name is turned away before systemctl is called; the empty
    // list on the next line also covers the configuration query above, which is answered without
    // systemctl.
    EXPECT_EQ(sc.create_service("qrnag_t", config()), plat::kErrServiceExists);
    EXPECT_TRUE(sandbox.take_calls().empty());

    // Starting and stopping first ask for the unit's state with this command. That answer lets a
    // start report a service already running and a stop report one that is not active.
    const std::string show = "show --property=LoadState,ActiveState,SubState qrnag_t.service";
    ASSERT_EQ(sc.start_service("qrnag_t"), 0u);
    EXPECT_EQ(sandbox.take_calls(), (std::vector<std::string>{show, "start qrnag_t.service"}));
    plat::ServiceStatus s;
    ASSERT_EQ(sc.query_status("qrnag_t", &s), 0u);
    EXPECT_EQ(s.state, plat::kServiceRunning);
    EXPECT_EQ(sc.start_service("qrnag_t"), plat::kErrServiceAlreadyRunning);
    // Drops the calls of the status query and the refused start, so the next list holds only those
    // of the stop.
    sandbox.take_calls();

    // A stop is not waited for: systemd stops the service, the caller follows its status.
    ASSERT_EQ(sc.control_service("qrnag_t", plat::kServiceControlStop, &s), 0u);
    EXPECT_EQ(s.state, plat::kServiceStopPending);
    EXPECT_EQ(sandbox.take_calls(), (std::vector<std::string>{show, "stop --no-block qrnag_t.service"}));
    // The double shows the unit as deactivating to the first query and as inactive to the next, so
    // two queries in a row see the stop pending and then done. An extra query in between would
    // shift these results.
    ASSERT_EQ(sc.query_status("qrnag_t", &s), 0u);
    EXPECT_EQ(s.state, plat::kServiceStopPending);
    ASSERT_EQ(sc.query_status("qrnag_t", &s), 0u);
    EXPECT_EQ(s.state, plat::kServiceStopped);
    EXPECT_EQ(sc.control_service("qrnag_t", plat::kServiceControlStop, &s), plat::kErrServiceNotActive);
    sandbox.take_calls();

    ASSERT_EQ(sc.delete_service("qrnag_t"), 0u) << sc.last_fault();
    // This stop has no --no-block, unlike the one above, so systemctl waits until the unit is
    // down. It is issued even though the service is already stopped, and the closing reload makes
    // systemd reread its units.
    EXPECT_EQ(sandbox.take_calls(),
              (std::vector<std::string>{"disable qrnag_t.service", "stop qrnag_t.service", "daemon-reload"}));
    EXPECT_FALSE(fs::exists(path));
    // Both calls must fail, since the record kept beside the unit has to go along with the unit
    // file.
    EXPECT_EQ(sc.open_service("qrnag_t"), plat::kErrServiceDoesNotExist);
    EXPECT_EQ(sc.query_config("qrnag_t", &back), plat::kErrServiceDoesNotExist);
}

TEST_F(SystemdManager, AFailedInstallLeavesNeitherUnitNorRecord) {
    if (::geteuid() != 0) GTEST_SKIP() << "installing a unit takes root";
    sandbox.fail("enable");
    EXPECT_EQ(sc.create_service("qrnag_t", config()), plat::kErrGenFailure);
    EXPECT_EQ(sc.last_fault(),
              "systemctl enable qrnag_t.service failed (exit 1): Failed to enable unit: Access denied");
    EXPECT_FALSE(fs::exists(unit_path("qrnag_t")));
    EXPECT_EQ(sc.open_service("qrnag_t"), plat::kErrServiceDoesNotExist);
    // The second reload belongs to the undoing: the unit is taken away again and systemd is told
    // so. No disable is sent, as the enable never succeeded.
    EXPECT_EQ(sandbox.take_calls(),
              (std::vector<std::string>{"daemon-reload", "enable qrnag_t.service", "daemon-reload"}));

    // A value no unit can carry: refused before anything is written or called.
    plat::ServiceConfig bad = config();
    bad.working_dir = "/srv/a\nb";
    EXPECT_EQ(sc.create_service("qrnag_t", bad), plat::kErrInvalidParameter);
    EXPECT_EQ(sc.last_fault(), "the agent directory '/srv/a\\nb' holds a control character (a line break, a tab)");
    EXPECT_TRUE(sandbox.take_calls().empty());
    EXPECT_EQ(sc.open_service("qrnag_t"), plat::kErrServiceDoesNotExist);

    // Without systemctl, the install says so.
    ::setenv(plat::kSystemctlEnv, (dir.path() + "/no/systemctl").c_str(), 1);
    // The reload is the first systemctl call of an install, so it is the one named in the fault.
    // The unit and the record must be gone here as well.
    EXPECT_EQ(sc.create_service("qrnag_t", config()), plat::kErrGenFailure);
    EXPECT_NE(sc.last_fault().find("systemctl daemon-reload: " + dir.path() + "/no/systemctl cannot be run"),
              std::string::npos)
        << sc.last_fault();
    EXPECT_EQ(sc.open_service("qrnag_t"), plat::kErrServiceDoesNotExist);
}

// The counterpart of the install tests, which are skipped for other accounts: a run as root skips
// this one. The refusal must leave neither a unit nor a record.
TEST_F(SystemdManager, OnlyRootInstalls) {
    if (::geteuid() == 0) GTEST_SKIP() << "runs as an account other than root";
    EXPECT_EQ(sc.create_service("qrnag_t", config()), plat::kErrAccessDenied);
    EXPECT_EQ(sc.last_fault(), "installing a service takes root: its unit goes to " + sandbox.unit_dir());
    EXPECT_FALSE(fs::exists(unit_path("qrnag_t")));
    EXPECT_EQ(sc.open_service("qrnag_t"), plat::kErrServiceDoesNotExist);
}

struct StateCase {
    // Also serves as the test's name, so it may hold only letters, digits and underscores.
    const char* active_state;
    std::uint32_t state;
    std::uint32_t controls;
    std::uint32_t exit_code;
    std::uint32_t stop;   // what a stop control gets: only a service that runs takes one
};
void PrintTo(const StateCase& c, std::ostream* os) { *os << c.active_state; }

// Adds the parameter through WithParamInterface because SystemdManager already derives from
// ::testing::Test; TestWithParam would bring in a second copy of that base.
class SystemdStatus : public SystemdManager, public ::testing::WithParamInterface<StateCase> {};

TEST_P(SystemdStatus, TheUnitsActiveStateIsTheServiceState) {
    const StateCase& c = GetParam();
    // The unit is written by hand instead of through create_service, so these cases need no root.
    std::ofstream(unit_path("qrnag_t")) << "[Service]\n";   // a unit systemd knows
    sandbox.set_state("qrnag_t.service", c.active_state);
    plat::ServiceStatus s;
    ASSERT_EQ(sc.query_status("qrnag_t", &s), 0u);
    EXPECT_EQ(s.state, c.state);
    EXPECT_EQ(s.controls_accepted, c.controls);
    EXPECT_EQ(s.win32_exit_code, c.exit_code);
    // Without setting it again, the query above would have moved "deactivating" on to "inactive",
    // and the stop would get kErrServiceNotActive instead of kErrServiceCannotAcceptControl.
    sandbox.set_state("qrnag_t.service", c.active_state);   // the double ends a stop once it is seen
    EXPECT_EQ(sc.control_service("qrnag_t", plat::kServiceControlStop, nullptr), c.stop);
}

constexpr std::uint32_t kTakes = plat::kServiceAcceptStop | plat::kServiceAcceptShutdown;

// A unit on its way up or down accepts no controls and refuses a stop; one that is down answers
// that it is not active. "failed" differs from "inactive" only in its exit code, which is how a
// caller tells a crash from an ordinary stop.
INSTANTIATE_TEST_SUITE_P(
    States, SystemdStatus,
    ::testing::Values(
        StateCase{"active", plat::kServiceRunning, kTakes, 0, 0},
        StateCase{"reloading", plat::kServiceRunning, kTakes, 0, 0},
        StateCase{"activating", plat::kServiceStartPending, 0, 0, plat::kErrServiceCannotAcceptControl},
        StateCase{"deactivating", plat::kServiceStopPending, 0, 0, plat::kErrServiceCannotAcceptControl},
        StateCase{"inactive", plat::kServiceStopped, 0, 0, plat::kErrServiceNotActive},
        StateCase{"failed", plat::kServiceStopped, 0, plat::kErrServiceProcessAborted, plat::kErrServiceNotActive}),
    [](const ::testing::TestParamInfo<StateCase>& i) { return std::string(i.param.active_state); });

// ---- The service process under systemd ---------------------------------------------------------------

// Says it started, waits for the file "go" before it reports RUNNING, and stops on the stop
// control.
Child* g_child = nullptr;
// A plain function cannot capture anything, so it reaches the pipe to the test through g_child,
// which the child process sets before it enters the dispatcher. argv[0] is the service's name.
void held_main(int, char** argv) {
    plat::service_control().register_handler(argv[0], service_host::handler);
    service_host::report(plat::kServiceStartPending, 0);
    // This line also tells the test that the handler is registered and the start is pending. The
    // test expects "gone": the variable has left the environment by now, so programs started from
    // here do not inherit it.
    g_child->write_line(std::string("started, NOTIFY_SOCKET ") + (std::getenv("NOTIFY_SOCKET") ? "kept" : "gone"));
    while (!fs::exists("go")) std::this_thread::sleep_for(std::chrono::milliseconds(2));
    service_host::run_until_stopped();
}

// The next datagram on the socket, or "<none>" after a long while.
std::string next_message(int fd) {
    // Waits up to 30 seconds. A timeout or an error gives a text that no expected message equals,
    // so the test fails instead of hanging.
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 30000) != 1) return "<none>";
    char buf[256];
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    return n > 0 ? std::string(buf, static_cast<std::size_t>(n)) : "<none>";
}

// The test plays systemd's part: it owns the notify socket, sends SIGTERM and reads what the
// service reports.
TEST_F(SystemdManager, TheServiceTellsSystemdItRunsAndTakesSigtermAsItsStop) {
    const std::string socket_path = dir.path() + "/notify";
    const int fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(fd, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", socket_path.c_str());
    // Bound before the child starts, so the socket is there for its first message; datagrams then
    // queue until they are read.
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);

    // The body runs in the child process, so the variables set there do not touch the test's own
    // environment. A dispatcher that fails turns into exit code 3.
    Child service([&](Child& c) {
        g_child = &c;
        ::setenv(plat::kServiceStartEnv, "svc_notify", 1);   // as the unit sets it
        ::setenv("NOTIFY_SOCKET", socket_path.c_str(), 1);
        return plat::service_control().run_dispatcher("svc_notify", held_main) == 0 ? 0 : 3;
    });
    // Waiting for this line makes sure the service has registered its handler and is still
    // starting when SIGTERM is sent.
    EXPECT_EQ(service.read_line(), "started, NOTIFY_SOCKET gone");
    // A stop while the service is still starting waits until it accepts one.
    ::kill(service.pid(), SIGTERM);
    std::ofstream("go").close();
    // READY must come first although the signal was sent before "go" existed; a stop acted on
    // during the start would put STOPPING first.
    EXPECT_EQ(next_message(fd), "READY=1\nSTATUS=running");
    EXPECT_EQ(next_message(fd), "STOPPING=1\nSTATUS=stopping");
    // An exit code of 0 shows that the signal was turned into an orderly stop and did not kill the
    // process.
    EXPECT_EQ(service.wait(), 0);
    ::close(fd);
}

}  // namespace
