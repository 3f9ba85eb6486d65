/*
 * Runs a small shell script as an external utility and checks what the runner hands over and
 * brings back: arguments, standard input, output, error text and exit code. Tests fill the
 * settings and parameter lists, call the runner through the fixture and then look at the buffers
 * and at the TEMP directory, where the runner keeps its files during a call. Others cover
 * time-outs, refused commands, the search for a program and start failures. Waiting is counted on
 * a fake clock, while the script itself runs in real time.
 */
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "runtime/core/gm_param.h"
#include "runtime/core/os_diag.h"
#include "runtime/os/os_file.h"
#include "runtime/os/os_proc_util.h"
#include "runtime/platform/plat_error.h"
#include "runtime/platform/plat_fs.h"
#include "tests/support/agent_dir.h"
#include "tests/support/fake_clock.h"
#include "tests/support/trace_tap.h"

namespace {

// The utility double: a script run by the runner with the mode as its first argument.
const char* const kUtility = R"(case "$1" in
echo) cat; printf 'to stderr\n' >&2; exit 3;;
args) shift; for a in "$@"; do printf '[%s]\n' "$a"; done;;
sleep) sleep 3;;
grand) (sleep 30) & echo $! > grand.pid; sleep 30;;
big) head -c 30000 /dev/zero | tr '\0' x;;
crlf) printf 'a\r\nb\r\n';;
esac
)";

class UtilRunnerTest : public ::testing::Test {
protected:
    // The table cache holds what an earlier test's agent directory said.
    void SetUp() override {
        GM_PARAM_clear();
        dir_.write("util.cmd", kUtility);
        // The default command for the tests. The quotes are part of the value and reach the
        // command line as they are.
        GM_PARAM_list_set(&settings_, "EXE_DEFAULT", "\"util.cmd\"");
    }
    void TearDown() override {
        GM_PARAM_list_clear(&settings_);
        GM_PARAM_list_clear(&params_);
        GM_PARAM_list_clear(&params2_);
        GM_PARAM_clear();
    }
    // Sends params_ before params2_, so the utility sees their values in that order. The result
    // tells whether the run worked; the utility's own exit code is in code_.
    int run(const char* input = "") {
        return OS_PROC_exec_util_with_params("act", &settings_, &params_, input, &params2_, out_.data(), err_.data(),
                                             code_);
    }
    // The path is relative, so it needs the agent directory to be the current one.
    std::vector<std::string> temp_files() const {
        std::vector<std::string> names;
        for (auto& n : plat::list_dir("TEMP")) names.push_back(n);
        return names;
    }
    static std::string read_proc_stat(pid_t pid) {
        std::FILE* f = std::fopen(("/proc/" + std::to_string(pid) + "/stat").c_str(), "r");
        if (f == nullptr) return {};
        char buf[512] = {};
        std::size_t n = std::fread(buf, 1, sizeof buf - 1, f);
        std::fclose(f);
        return std::string(buf, n);
    }
    // Polls up to 200 times with 5 ms between, about a second in all, before it calls the process
    // alive.
    static bool alive(pid_t pid) {
        for (int i = 0; i < 200; ++i) {   // the group's end reaches the grandchild at once; allow for reaping
            // Signal 0 sends nothing and just asks whether the process exists; ESRCH means it is
            // gone.
            if (::kill(pid, 0) != 0 && errno == ESRCH) return false;
            // Killed but not yet reaped by its new parent counts as ended.
            std::string stat = read_proc_stat(pid);
            // The program name stands in parentheses and may itself contain one, so the last one
            // is searched for. In "123 (sleep) Z" it is at 10 and the state letter at 12.
            std::size_t close = stat.rfind(')');
            if (close != std::string::npos && close + 2 < stat.size() && stat[close + 2] == 'Z') return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        return true;
    }

    testsupport::AgentDir dir_;
    testsupport::ScopedFakeClock clock_;
    ULVLIST_handle_typ settings_{};
    ULVLIST_handle_typ params_{};
    ULVLIST_handle_typ params2_{};
    // The count in parentheses gives that many zero bytes. Braces would take the number as the
    // value of an element.
    std::vector<char> out_ = std::vector<char>(OS_PROC_UTIL_OUT_SIZE);
    std::vector<char> err_ = std::vector<char>(OS_PROC_UTIL_OUT_SIZE);
    char code_[32] = {};
};

TEST_F(UtilRunnerTest, InputOutputErrorAndExitCode) {
    GM_PARAM_list_set(&params_, "param_1", "echo");
    // The script ends with 3 and the call still gives 1: a non-zero exit code is not a failure of
    // the run.
    EXPECT_EQ(run("hello\nworld\n"), 1);
    EXPECT_STREQ(out_.data(), "hello\nworld\n");
    EXPECT_STREQ(err_.data(), "to stderr\n");
    EXPECT_STREQ(code_, "3");
    EXPECT_TRUE(temp_files().empty());
}

TEST_F(UtilRunnerTest, ShellCharactersArriveAsLiteralText) {
    GM_PARAM_list_set(&params_, "param_1", "args");
    GM_PARAM_list_set(&params_, "param_2", "a|b>c;d");
    GM_PARAM_list_set(&params2_, "param_1", "\"$(id) %PATH% two words\"");
    GM_PARAM_list_set(&params2_, "param_2", "`x`");
    EXPECT_EQ(run(), 1);
    // The script puts brackets around each argument. The quoted value stays one argument despite
    // its spaces, and neither $(id) nor %PATH% is expanded.
    EXPECT_STREQ(out_.data(), "[a|b>c;d]\n[$(id) %PATH% two words]\n[`x`]\n");
    EXPECT_STREQ(code_, "0");
}

TEST_F(UtilRunnerTest, CrLfArrivesAsLfAndOutputIsCut) {
    GM_PARAM_list_set(&params_, "param_1", "crlf");
    EXPECT_EQ(run(), 1);
    EXPECT_STREQ(out_.data(), "a\nb\n");
    GM_PARAM_list_clear(&params_);
    GM_PARAM_list_set(&params_, "param_1", "big");
    EXPECT_EQ(run(), 1);
    // 30000 characters were written; 20479 and a NUL are kept, and the cut is not reported as an
    // error.
    EXPECT_EQ(std::string(out_.data()), std::string(20479, 'x'));
}

TEST_F(UtilRunnerTest, TimeOutKillsTheWholeGroup) {
    // The wait counts 10 ms of the fake clock per 1 ms poll: 10 s leave the script about a real
    // second to write grand.pid, also on a loaded machine.
    GM_PARAM_list_set(&settings_, "TIMEOUT", "10");
    GM_PARAM_list_set(&params_, "param_1", "grand");
    EXPECT_EQ(run(), 2);
    // The script writes the id of its background process here, relative to the agent directory it
    // runs in.
    pid_t grand = std::atoi(dir_.read("grand.pid").c_str());
    ASSERT_GT(grand, 0);
    EXPECT_FALSE(alive(grand));
    EXPECT_TRUE(temp_files().empty());
}

TEST_F(UtilRunnerTest, ChildOnlyTerminationLeavesTheGrandchild) {
    // The wait counts 10 ms of the fake clock per 1 ms poll: 10 s leave the script about a real
    // second to write grand.pid, also on a loaded machine.
    GM_PARAM_list_set(&settings_, "TIMEOUT", "10");
    // With this setting the time-out ends the started process alone. The grandchild lives on, so
    // the test has to kill it itself.
    GM_PARAM_list_set(&settings_, "OS_PROC_UTIL_EXEC", "Y");
    GM_PARAM_list_set(&params_, "param_1", "grand");
    EXPECT_EQ(run(), 2);
    pid_t grand = std::atoi(dir_.read("grand.pid").c_str());
    ASSERT_GT(grand, 0);
    EXPECT_EQ(::kill(grand, 0), 0);
    ::kill(grand, SIGKILL);
}

TEST_F(UtilRunnerTest, TimeoutZeroStartsWithoutWaiting) {
    GM_PARAM_list_set(&settings_, "TIMEOUT", "0");
    GM_PARAM_list_set(&params_, "param_1", "sleep");
    // The script sleeps for 3 seconds, but the call returns 1 with code 0 after a single second on
    // the fake clock, without the real exit code.
    EXPECT_EQ(run(), 1);
    EXPECT_STREQ(code_, "0");
    EXPECT_EQ(clock_->slept_ms(), 1000);
}

TEST_F(UtilRunnerTest, AmpersandIsRefusedBeforeAnyFileExists) {
    // Unlike the pipe, redirection and semicolon characters above, an ampersand makes the whole
    // call fail.
    GM_PARAM_list_set(&params2_, "param_1", "a&b");
    EXPECT_EQ(run(), 2);
    EXPECT_TRUE(temp_files().empty());
}

TEST_F(UtilRunnerTest, EmptyCommandIsRefused) {
    GM_PARAM_list_set(&settings_, "EXE_DEFAULT", "");
    EXPECT_EQ(run(), 2);
    EXPECT_TRUE(temp_files().empty());
}

TEST_F(UtilRunnerTest, TempFilesKeptOnRequestArePrivate) {
    dir_.write("DATA/CONFIG.dat", "EXE_UTIL_TEMP_FILES Y\n");
    GM_PARAM_list_set(&params_, "param_1", "echo");
    EXPECT_EQ(run("secret"), 1);
    std::vector<std::string> files = temp_files();
    // One each for the script, input, output and error text.
    ASSERT_EQ(files.size(), 4u);
    std::string script;
    for (const std::string& f : files) {
        struct stat st {};
        ASSERT_EQ(::stat((dir_.path() + "/TEMP/" + f).c_str(), &st), 0);
        // The mask removes the file type bits and leaves the permissions: read and write for the
        // owner, nothing for others.
        EXPECT_EQ(st.st_mode & 0777, 0600u) << f;
        // The length is tested first, because for a name shorter than four characters the unsigned
        // subtraction would wrap around.
        if (f.size() > 4 && f.compare(f.size() - 4, 4, ".cmd") == 0) script = dir_.read("TEMP/" + f);
    }
    // Cuts out what stands between " <" and ".STDIN". The 2 skips the space and the bracket, and
    // is taken off the length again.
    const std::string base = script.substr(script.find(" <") + 2, script.find(".STDIN") - script.find(" <") - 2);
    EXPECT_EQ(script, "\"util.cmd\" echo <" + base + ".STDIN 1>" + base + ".STDOUT 2>" + base + ".STDERR");
    // Searching backwards from position 0 can match only at the start, which makes this a prefix
    // test.
    EXPECT_EQ(base.rfind(".\\TEMP\\ZEL", 0), 0u);
}

TEST_F(UtilRunnerTest, XmlFormHasNoErrorFile) {
    // This form takes no parameter lists, so the mode is written into the command itself.
    GM_PARAM_list_set(&settings_, "EXE_DEFAULT", "\"util.cmd\" echo");
    std::vector<char> out(OS_PROC_UTIL_XML_OUT_SIZE);
    EXPECT_EQ(OS_PROC_exec_util_with_xml("act", &settings_, "<req/>", out.data()), 1);
    // The script also writes a line to stderr, which must not show up in the output.
    EXPECT_STREQ(out.data(), "<req/>");
}

// A utility named without a directory is found as the command interpreter finds it: beside the
// agent first, then on PATH.
struct BareNameCase {
    const char* label;
    const char* command;
    bool beside;         // an "echo" program of our own beside the agent
    const char* output;
};

class UtilRunnerLookupTest : public UtilRunnerTest, public ::testing::WithParamInterface<BareNameCase> {};

TEST_P(UtilRunnerLookupTest, BareNameBesideTheAgentThenOnPath) {
    const BareNameCase& c = GetParam();
    // Written for every case but used just by those that name it. The quoted "U.EXE" must find it
    // too, so case doesn't matter.
    dir_.write("u.exe", "#!/bin/sh\necho \"beside $1\"\n");
    ::chmod((dir_.path() + "/u.exe").c_str(), 0755);
    if (c.beside) {
        dir_.write("echo", "#!/bin/sh\necho \"own echo $1\"\n");
        ::chmod((dir_.path() + "/echo").c_str(), 0755);
    }
    GM_PARAM_list_set(&settings_, "EXE_DEFAULT", c.command);
    GM_PARAM_list_set(&params_, "param_1", "x");
    EXPECT_EQ(run(), 1);
    EXPECT_STREQ(out_.data(), c.output);
    EXPECT_STREQ(code_, "0");
    EXPECT_TRUE(temp_files().empty());
}

INSTANTIATE_TEST_SUITE_P(
    Lookup, UtilRunnerLookupTest,
    ::testing::Values(BareNameCase{"BesideTheAgent", "u.exe", false, "beside x\n"},
                      BareNameCase{"BesideTheAgentQuoted", "\"U.EXE\"", false, "beside x\n"},
                      BareNameCase{"OnPath", "echo", false, "x\n"},
                      BareNameCase{"BesideTheAgentBeforePath", "echo", true, "own echo x\n"}),
    [](const ::testing::TestParamInfo<BareNameCase>& info) { return std::string(info.param.label); });

// A utility that cannot be started says which and why, before any job step, and leaves no file.
TEST_F(UtilRunnerTest, ProgramThatCannotStartIsNamedWithTheCause) {
    testsupport::TraceTap tap(4);   // its own agent directory is the current one now
    // The mode set next has no execute right, so this file is found but can't be started, which
    // gives the second cause.
    tap.dir().write("plain.exe", "not a program");
    ::chmod((tap.dir().path() + "/plain.exe").c_str(), 0644);
    struct Case {
        const char* command;
        const char* cause;
        std::uint32_t code;
    };
    const Case cases[] = {
        {"nowhere.exe", "Program 'nowhere.exe' could not be started: The file was not found.", plat::kErrFileNotFound},
        {"plain.exe", "Program 'plain.exe' could not be started: Access is denied.", plat::kErrAccessDenied},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.command);
        // Otherwise a message from the case before could satisfy the checks.
        tap.clear();
        GM_PARAM_list_set(&settings_, "EXE_DEFAULT", c.command);
        EXPECT_EQ(run(), 2);
        // Read straight after the run, before another platform call can replace the code.
        EXPECT_EQ(plat::last_error(), c.code);
        EXPECT_TRUE(tap.contains(c.cause));
        EXPECT_TRUE(tap.contains("exec_util_execute: ERROR: Failed to create process, error: "));
        EXPECT_FALSE(tap.contains("job object"));
        EXPECT_TRUE(temp_files().empty());
    }
}

}  // namespace
