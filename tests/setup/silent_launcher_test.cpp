// The silent install and uninstall launcher, run in process on a fake clock against a script
// host double that records its arguments and writes the process-id file staged by the test.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <ctime>
#include <fcntl.h>
#include <string>
#include <vector>

#include "runtime/platform/plat_clock.h"
#include "setup/silent_launcher.h"
#include "tests/setup/setup_test_util.h"
#include "tests/support/agent_dir.h"
#include "tests/support/child_process.h"

namespace {

using setuptest::Args;

// A fake clock that counts the launcher's one-second polls. The short slices of the wait for
// the script host do not move it: that wait takes no time here, whatever the double took.
class PollClock : public plat::FakeClock {
public:
    void sleep_ms(std::int64_t ms) override {
        if (ms < 1000) return;
        seconds_slept += ms / 1000;
        plat::FakeClock::sleep_ms(ms);
    }
    std::int64_t seconds_slept = 0;
};

// The script host double: it records $0 and its arguments (NUL-separated), notes whether a
// process-id file was still there when it started, and copies each staged process-id file into
// place with @PID@ replaced by its own process id (a process that has ended once it returns).
constexpr char kHostDouble[] =
    "#!/bin/sh\n"
    "for a in \"$0\" \"$@\"; do printf '%s\\0' \"$a\"; done > host_argv.rec\n"
    "for f in install.pid uninstall.pid; do\n"
    "  [ -e \"$f\" ] && echo \"$f\" >> stale_seen.txt\n"
    "  [ -f \"staged_$f\" ] && sed \"s/@PID@/$$/\" \"staged_$f\" > \"$f\"\n"
    "done\n"
    "exit 0\n";

// The banner as it stands before the result, dated by the fake clock.
std::string banner(const std::string& title_line, const std::string& mode) {
    std::time_t t = 1700000000;
    struct tm tm {};
    ::localtime_r(&t, &tm);
    char date[64];
    std::strftime(date, sizeof date, "%a %b %e %H:%M:%S %Y\n", &tm);
    const std::string stars(72, '*');
    return "\n" + stars + "\n\t" + title_line + "\tSilent " + mode + "\n\t" + date + stars + "\n\n";
}

class SilentLauncherTest : public ::testing::Test {
protected:
    void SetUp() override {
        dir_.write("WIN/System32/wscript.exe", kHostDouble);
        ::chmod(host_path().c_str(), 0755);
        ::setenv("windir", (dir_.path() + "/WIN").c_str(), 1);
        plat::set_clock_source(&clock_);
    }
    void TearDown() override {
        plat::set_clock_source(nullptr);
        silent_launcher_set_hooks(nullptr);
        ::unsetenv("windir");
    }

    std::string host_path() const { return dir_.path() + "/WIN/System32/wscript.exe"; }

    // Runs the launcher with the arguments after the program name; its output goes to *out.
    int run(const Args& args, std::string* out) {
        return setuptest::run_main(silent_launcher_main, "silent_launcher", args, out);
    }

    // What the script host double received, $0 first.
    Args host_argv() const { return setuptest::recorded_args(dir_.read("host_argv.rec")); }

    testsupport::AgentDir dir_;
    PollClock clock_;
};

const char kReferToTrace[] = "Refer to the trace.log file from the executing location for more details, if exists.\n";

struct ResultCase {
    const char* name;
    Args args;
    const char* staged_install;     // nullptr: the script writes no such file
    const char* staged_uninstall;
    const char* result_file;        // DATA/result.txt, nullptr: none
    int exit_code;
    std::string output;
    int seconds_slept;
};

class SilentLauncherResult : public SilentLauncherTest, public ::testing::WithParamInterface<ResultCase> {};

TEST_P(SilentLauncherResult, ReportsTheInstallationsOutcome) {
    const ResultCase& c = GetParam();
    if (c.staged_install != nullptr) dir_.write("staged_install.pid", c.staged_install);
    if (c.staged_uninstall != nullptr) dir_.write("staged_uninstall.pid", c.staged_uninstall);
    if (c.result_file != nullptr) dir_.write("DATA/result.txt", c.result_file);
    std::string out;
    EXPECT_EQ(run(c.args, &out), c.exit_code);
    EXPECT_EQ(out, c.output);
    EXPECT_EQ(clock_.seconds_slept, c.seconds_slept);
    // The file it read is gone; the other mode's file is not its business.
    EXPECT_FALSE(dir_.exists(c.args[0] == "uninstall" ? "uninstall.pid" : "install.pid"));
}

const std::string kLogLines = "For more details, refer to the log file: \nC:\\logs\\setup.log\n\n\n";

INSTANTIATE_TEST_SUITE_P(
    Cases, SilentLauncherResult,
    ::testing::Values(
        ResultCase{"UninstallStatusOneSucceeds", {"uninstall", "un.vbs"}, nullptr,
                   "@PID@\nAgent 9\n1\nC:\\logs\\setup.log\n", nullptr, 0,
                   banner("Agent 9\n", "uninstall") + "Silent uninstall completed successfully.\n\n" +
                       kLogLines,
                   0},
        ResultCase{"UninstallStatusZeroFails", {"uninstall", "un.vbs"}, nullptr, "@PID@\nAgent 9\n0\n", nullptr, 1,
                   banner("Agent 9\n", "uninstall") +
                       "Silent uninstall completed unsuccessfully.\n\n" + kReferToTrace,
                   0},
        ResultCase{"NonNumericUninstallStatusCountsAsZero", {"uninstall", "un.vbs"}, nullptr, "@PID@\n\nx\n", nullptr,
                   1, std::string("Silent uninstall completed unsuccessfully.\n\n") + kReferToTrace, 0},
        ResultCase{"InstallTakesTheResultFilesCodeAndMessage", {"install", "in.vbs"},
                   "@PID@\nAgent 9\nDATA\\result.txt\nC:\\logs\\setup.log\n", nullptr, "3\nDisk full\n", 3,
                   banner("Agent 9\n", "install") + "Disk full\n\n\n" + kLogLines, 0},
        // Only "uninstall" itself means an uninstall: this reads install.pid.
        ResultCase{"ModeDifferingInCaseIsAnInstall", {"Uninstall", "un.vbs"}, "@PID@\nAgent 9\nDATA\\result.txt\n",
                   "@PID@\nWrong file\n1\n", "0\n\n", 0,
                   banner("Agent 9\n", "Uninstall") + kReferToTrace, 0},
        ResultCase{"InstallWithoutResultFileGivesZeroAfterFiveTries", {"install", "in.vbs"},
                   "@PID@\n\nDATA\\missing.txt\n", nullptr, nullptr, 0, kReferToTrace, 5},
        ResultCase{"ResultFileWithEmptyCodeGivesZero", {"install", "in.vbs"}, "@PID@\n\nDATA\\result.txt\n", nullptr,
                   "\nignored\n", 0, kReferToTrace, 0},
        ResultCase{"MissingStatusIsUndetermined", {"install", "in.vbs"}, "@PID@\nAgent 9\n", nullptr, nullptr, 1,
                   banner("Agent 9\n", "install") +
                       "Silent install ended with undetermined status.\n\n" + kReferToTrace,
                   0},
        // An empty first line ends the run before anything is printed.
        ResultCase{"EmptyProcessIdLineEndsWithZero", {"install", "in.vbs"}, "\nAgent 9\nDATA\\result.txt\n", nullptr,
                   "3\nDisk full\n", 0, "", 0},
        // An id that is no process (or a number too big for one) does not delay either.
        ResultCase{"InvalidProcessIdsDoNotDelay", {"uninstall", "un.vbs"}, nullptr, "99999999999999\n\n1\n", nullptr, 0,
                   std::string("Silent uninstall completed successfully.\n\n") + kReferToTrace, 0}),
    [](const ::testing::TestParamInfo<ResultCase>& info) { return std::string(info.param.name); });

TEST_F(SilentLauncherTest, ScriptArgumentsReachTheScriptHostWhole) {
    dir_.write("staged_install.pid", "@PID@\n\n1\n");
    const std::string long_arg(1000, 'L');
    std::string out;
    run({"install", "C:\\setup dir\\silent install.vbs", "a b", long_arg, "", "$(id);x"}, &out);
    EXPECT_EQ(host_argv(), (Args{host_path(), "C:\\setup dir\\silent install.vbs", "a b", long_arg, "", "$(id);x"}));
}

TEST_F(SilentLauncherTest, StaleProcessIdFileIsRemovedAndAMissingOneEndsWithZeroAfterTenTries) {
    dir_.write("install.pid", "1\nOld title\nDATA\\result.txt\n");
    dir_.write("DATA/result.txt", "3\nOld result\n");
    std::string out;
    EXPECT_EQ(run({"install", "in.vbs"}, &out), 0);
    EXPECT_EQ(out, "");
    EXPECT_EQ(clock_.seconds_slept, 10);
    EXPECT_FALSE(dir_.exists("stale_seen.txt"));
    EXPECT_FALSE(dir_.exists("install.pid"));
}

TEST_F(SilentLauncherTest, WithoutArgumentsNothingStartsAndTheUsageGoesToStandardError) {
    std::string out;
    testing::internal::CaptureStderr();
    EXPECT_EQ(run({}, &out), 1);
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(out, "");
    EXPECT_EQ(err.rfind("usage: silent_launcher <mode> <script> [<script arguments>...]\n", 0), 0u) << err;
    EXPECT_NE(err.find("%windir%\\system32\\wscript.exe"), std::string::npos) << err;
    EXPECT_FALSE(dir_.exists("host_argv.rec"));
}

// --help and -h (whatever follows) print the usage on standard output and start nothing: no
// install runs in a mode of that name.
TEST_F(SilentLauncherTest, HelpWordsPrintTheUsageAndStartNothing) {
    for (const Args& args : {Args{"--help"}, Args{"-h"}, Args{"--help", "in.vbs"}}) {
        SCOPED_TRACE(args.size() == 1 ? args[0] : args[0] + " " + args[1]);
        std::string out;
        EXPECT_EQ(run(args, &out), 0);
        EXPECT_EQ(out.rfind("usage: silent_launcher <mode> <script> [<script arguments>...]\n", 0), 0u) << out;
        EXPECT_FALSE(dir_.exists("host_argv.rec"));
        EXPECT_EQ(clock_.seconds_slept, 0);
    }
}

// A script the host cannot run writes no process-id file: the launcher ends after its ten tries
// with 0 and says nothing of its own, but what the host says on either stream reaches the operator.
struct HostSaysCase {
    const char* name;
    const char* redirect;   // of the host's line: "" standard output, ">&2" standard error
    bool on_stderr;
};

class SilentLauncherHostSays : public SilentLauncherTest, public ::testing::WithParamInterface<HostSaysCase> {};

TEST_P(SilentLauncherHostSays, TheHostsOwnMessagesReachTheOperator) {
    const HostSaysCase& c = GetParam();
    dir_.write("WIN/System32/wscript.exe", std::string("#!/bin/sh\n[ -f \"$1\" ] || echo \"cannot find script file $1\" ") +
                                               c.redirect + "\nexit 1\n");
    ::chmod(host_path().c_str(), 0755);
    std::string out;
    testing::internal::CaptureStderr();
    const int rc = run({"install", "no such.vbs"}, &out);
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(rc, 0);
    EXPECT_EQ(clock_.seconds_slept, 10);
    const std::string said = "cannot find script file no such.vbs\n";
    EXPECT_EQ(out, c.on_stderr ? "" : said);
    EXPECT_EQ(err, c.on_stderr ? said : "");
}

INSTANTIATE_TEST_SUITE_P(Cases, SilentLauncherHostSays,
                         ::testing::Values(HostSaysCase{"OnStandardError", ">&2", true},
                                           HostSaysCase{"OnStandardOutput", "", false}),
                         [](const ::testing::TestParamInfo<HostSaysCase>& info) { return std::string(info.param.name); });

// The liveness query answers "alive" three times, as for a process of another user that may
// not be looked at: the launcher waits a second for each, then reads the status.
int g_alive_answers = 0;
std::vector<int> g_asked;
int alive_three_times(int pid) {
    g_asked.push_back(pid);
    return g_alive_answers-- > 0 ? 1 : 0;
}

TEST_F(SilentLauncherTest, LivingInstallationIsWaitedForSecondBySecond) {
    dir_.write("staged_uninstall.pid", "4242\nAgent 9\n1\n");
    g_alive_answers = 3;
    g_asked.clear();
    SilentLauncherHooks hooks{alive_three_times};
    silent_launcher_set_hooks(&hooks);
    std::string out;
    EXPECT_EQ(run({"uninstall", "un.vbs"}, &out), 0);
    EXPECT_EQ(g_asked, (std::vector<int>{4242, 4242, 4242, 4242}));
    EXPECT_EQ(clock_.seconds_slept, 3);
    EXPECT_NE(out.find("completed successfully"), std::string::npos) << out;
}

struct HostFailureCase {
    const char* name;
    const char* windir;   // below the test directory; nullptr: not set
    bool executable;
    const char* text;
    const char* host;     // where the host was looked for: below the test directory unless absolute
};

class SilentLauncherHostFailure : public SilentLauncherTest, public ::testing::WithParamInterface<HostFailureCase> {};

TEST_P(SilentLauncherHostFailure, PrintsTheSystemErrorAndEndsWithOne) {
    const HostFailureCase& c = GetParam();
    if (c.windir == nullptr) {
        ::unsetenv("windir");
    } else {
        ::setenv("windir", (dir_.path() + "/" + c.windir).c_str(), 1);
    }
    if (!c.executable) ::chmod(host_path().c_str(), 0644);
    dir_.write("install.pid", "1\nOld title\n1\n");
    std::string out;
    EXPECT_EQ(run({"install", "in.vbs"}, &out), 1);
    const std::string host = c.host[0] == '/' ? c.host : dir_.path() + "/" + c.host;
    EXPECT_EQ(out, std::string("System Error Message: ") + c.text + " Script host: " + host +
                       " (%windir%\\system32\\wscript.exe" + (c.windir == nullptr ? "; windir is not set" : "") + ")\n");
    EXPECT_EQ(clock_.seconds_slept, 0);
    EXPECT_FALSE(dir_.exists("install.pid"));
}

INSTANTIATE_TEST_SUITE_P(
    Cases, SilentLauncherHostFailure,
    ::testing::Values(HostFailureCase{"NoScriptHostInTheTree", "EMPTY", true, "The file was not found.",
                                      "EMPTY/system32/wscript.exe"},
                      HostFailureCase{"NoWindowsDirectorySet", nullptr, true, "The file was not found.",
                                      "/system32/wscript.exe"},
                      HostFailureCase{"ScriptHostNotExecutable", "WIN", false, "Access is denied.",
                                      "WIN/System32/wscript.exe"}),
    [](const ::testing::TestParamInfo<HostFailureCase>& info) { return std::string(info.param.name); });

TEST(SilentLauncherText, SystemErrorTextIsTrimmedAndBounded) {
    char text[64];
    get_system_error_text(2, text, sizeof text);
    EXPECT_STREQ(text, "The file was not found.");
    char small[8];
    get_system_error_text(2, small, sizeof small);
    EXPECT_STREQ(small, "The fil");
    get_system_error_text(1234567, text, sizeof text);   // no text of ours
    EXPECT_STREQ(text, "");
}

// The real program, on the real clock: nothing in this run waits a whole second.
TEST_F(SilentLauncherTest, ProgramRunsTheScriptAndEndsWithTheInstallationsCode) {
    plat::set_clock_source(nullptr);
    dir_.write("staged_install.pid", "@PID@\nAgent 9\nDATA\\result.txt\n");
    dir_.write("DATA/result.txt", "3\nDisk full\n");
    const std::string out_path = dir_.path() + "/launcher.out";
    testsupport::Child child([&](testsupport::Child&) {
        int fd = ::open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        ::dup2(fd, 1);
        char a0[] = SILENT_LAUNCHER_PATH;
        char a1[] = "install";
        char a2[] = "in setup.vbs";
        char* argv[] = {a0, a1, a2, nullptr};
        ::execv(a0, argv);
        return 99;
    });
    EXPECT_EQ(child.wait(), 3);
    const std::string out = dir_.read("launcher.out");
    EXPECT_NE(out.find("\tAgent 9\n\tSilent install\n"), std::string::npos) << out;
    EXPECT_NE(out.find("Disk full\n\n\n" + std::string(kReferToTrace)), std::string::npos) << out;
    EXPECT_EQ(host_argv(), (Args{host_path(), "in setup.vbs"}));
    EXPECT_FALSE(dir_.exists("install.pid"));
}

}  // namespace
