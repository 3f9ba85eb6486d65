// The built p_qrnxt as a child process in an installed agent instance: its command line and exit
// codes, the foreground run stopped by an interrupt, and its service installed, started, stopped
// and removed through the platform's service control. These wait for the child with bounded real
// time-outs: the clock seam does not reach another process.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "entry/be_entry.h"
#include "runtime/core/gm_param.h"
#include "runtime/platform/plat_service.h"
#include "tests/os/os_test_util.h"
#include "tests/support/agent_dir.h"
#include "tests/support/eventually.h"

namespace {

using testsupport::eventually;

class Program : public testing::Test {
protected:
    testsupport::AgentDir dir;
    pid_t pid = -1;

    Program() {
        // The instance inst1 lives in this agent directory.
        ostest::set_reg(ostest::kProduct + "\\inst1\\CONFIG", "AGENT_DIR", dir.path());
        // No Java process belongs to these instances: the service's stop need not wait for one.
        ostest::set_reg(ostest::kProduct + "\\inst1\\CONFIG", "OS_PROC_WAIT_FOR_PROCESS", "0");
        dir.write("cm/SAP/data/.keep", "");
        dir.write("DATA/SAP.dat", "START_EXTRACTOR N\n");
        GM_PARAM_clear();   // tables an earlier test read stay out of this directory's
    }
    ~Program() override {
        if (pid > 0) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, nullptr, 0);
        }
        GM_PARAM_clear();
    }
    // Starts p_qrnxt with the words; its output goes to out.txt of the agent directory.
    void start(const std::vector<std::string>& words) {
        const std::string out = dir.path() + "/out.txt";
        std::fflush(nullptr);
        pid = ::fork();
        if (pid == 0) {
            std::vector<std::string> copy = words;
            std::vector<char*> argv{const_cast<char*>(P_QRNXT_PATH)};
            for (std::string& w : copy) argv.push_back(w.data());
            argv.push_back(nullptr);
            if (!std::freopen(out.c_str(), "w", stdout) || !std::freopen(out.c_str(), "a", stderr)) ::_exit(99);
            ::execv(P_QRNXT_PATH, argv.data());
            ::_exit(98);
        }
    }
    // The exit code, or -1 when the child did not end in time.
    int wait_exit(int seconds) {
        int status = 0;
        const bool ended = eventually([&] { return ::waitpid(pid, &status, WNOHANG) == pid; }, seconds);
        if (!ended) return -1;
        pid = -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }
    // The trace files the child wrote, for a failure's message.
    std::string child_traces() const {
        std::string text;
        std::error_code ec;
        for (const auto& e : std::filesystem::directory_iterator(dir.path() + "/PROCLOG", ec)) {
            text += "--- " + e.path().filename().string() + "\n" + dir.read("PROCLOG/" + e.path().filename().string());
        }
        return text;
    }
    std::string start_extractor() const {
        const std::string table = dir.read("DATA/SAP.dat");
        const std::size_t at = table.find("START_EXTRACTOR");
        if (at == std::string::npos) return "<none>";
        std::size_t v = table.find_first_not_of(" \t", at + 15);
        return v == std::string::npos ? "" : table.substr(v, 1);
    }
};

struct UsageCase {
    const char* name;
    std::vector<std::string> words;
    int code;
    bool usage;
};
// Named in test output by its label.
void PrintTo(const UsageCase& c, std::ostream* os) { *os << c.name; }

class ProgramUsage : public Program, public testing::WithParamInterface<UsageCase> {};

TEST_P(ProgramUsage, AnswersWithItsExitCode) {
    start(GetParam().words);
    EXPECT_EQ(wait_exit(20), GetParam().code);
    const bool printed = dir.read("out.txt").find("usage: qrnxt [install|remove|help|run|service] [<agent name>]") !=
                         std::string::npos;
    EXPECT_EQ(printed, GetParam().usage);
}

const UsageCase kUsageCases[] = {
    {"NoArguments", {}, 1, true},
    {"HelpInAnyCase", {"HELP"}, 0, true},
    {"HelpWithMore", {"help", "a", "b"}, 0, true},
    {"RunWithoutAgentName", {"run"}, 1, true},
    {"MoreThanTwoArguments", {"run", "inst1", "x"}, 1, true},
    {"AgentNameOver99Characters", {"run", std::string(100, 'a')}, 1, true},
    {"UnknownCommandPrintsTheUsage", {"frob", "inst1"}, 1, true},
    {"UnknownWordAlonePrintsTheUsage", {"bogus"}, 1, true},
};
INSTANTIATE_TEST_SUITE_P(Cases, ProgramUsage, testing::ValuesIn(kUsageCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(Program, RunWorksOnTheInstanceAndAnInterruptEndsItWithItsMarksRemoved) {
    start({"run", "inst1"});
    ASSERT_TRUE(eventually([&] { return dir.exists("cm/SAP/data/xt_pid.dat") && start_extractor() == "Y"; }, 30))
        << dir.read("out.txt");
    EXPECT_EQ(dir.read("cm/SAP/data/xt_pid.dat"), std::to_string(pid));
    ::kill(pid, SIGINT);
    ::kill(pid, SIGINT);   // a second Ctrl-C says nothing more
    EXPECT_EQ(wait_exit(30), 1);
    EXPECT_FALSE(dir.exists("cm/SAP/data/xt_pid.dat"));
    EXPECT_FALSE(dir.exists("cm/SAP/data/xt_sync"));
    EXPECT_EQ(start_extractor(), "N");
    // The operator is told at once what the stop waits for.
    const std::string said = dir.read("out.txt");
    const std::string note = "p_qrnxt: stopping: the extractor ends the step in progress, then keeps its stop mark "
                             "cm\\SAP\\data\\xt_sync 5 seconds before it clears its marks and ends\n";
    const std::size_t at = said.find(note);
    EXPECT_NE(at, std::string::npos) << said;
    if (at != std::string::npos) {
        EXPECT_EQ(said.find(note, at + 1), std::string::npos) << said;
    }
}

// Runs p_qrnxt with the words to its end (at most the seconds given); its standard output and
// standard error apart.
struct Finished {
    int code = -1;
    std::string out;
    std::string err;
};
Finished run_to_end(const testsupport::AgentDir& dir, const std::vector<std::string>& words, int seconds) {
    const std::string out = dir.path() + "/second.out";
    const std::string err = dir.path() + "/second.err";
    std::fflush(nullptr);
    const pid_t child = ::fork();
    if (child == 0) {
        std::vector<std::string> copy = words;
        std::vector<char*> argv{const_cast<char*>(P_QRNXT_PATH)};
        for (std::string& w : copy) argv.push_back(w.data());
        argv.push_back(nullptr);
        if (!std::freopen(out.c_str(), "w", stdout) || !std::freopen(err.c_str(), "w", stderr)) ::_exit(99);
        ::execv(P_QRNXT_PATH, argv.data());
        ::_exit(98);
    }
    Finished f;
    int status = 0;
    if (!eventually([&] { return ::waitpid(child, &status, WNOHANG) == child; }, seconds)) {
        ::kill(child, SIGKILL);
        ::waitpid(child, nullptr, 0);
        return f;
    }
    f.code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    f.out = dir.read("second.out");
    f.err = dir.read("second.err");
    return f;
}

TEST_F(Program, RunSaysWhereItRunsAndASecondExtractorOfTheInstanceIsRefused) {
    start({"run", "inst1"});
    ASSERT_TRUE(eventually([&] { return dir.exists("cm/SAP/data/xt_pid.dat") && start_extractor() == "Y"; }, 30))
        << dir.read("out.txt");
    const std::string first = std::to_string(pid);
    EXPECT_NE(dir.read("out.txt").find("p_qrnxt: the extractor of agent instance \"inst1\" runs in " + dir.path() +
                                       ", traces in " + dir.path() + "/PROCLOG; Ctrl-C stops it\n"),
              std::string::npos)
        << dir.read("out.txt");

    // The module's start-up trace names the program in its file name; the process id stands there
    // with at least four digits. The trace reaches its file when the writer flushes it, which on a
    // busy machine may be after the extractor has marked itself running.
    char padded[16];
    std::snprintf(padded, sizeof padded, "%04d", static_cast<int>(pid));
    const auto startup_trace = [&] {
        std::error_code ec;
        for (const auto& e : std::filesystem::directory_iterator(dir.path() + "/PROCLOG", ec)) {
            if (e.path().filename().string().rfind(std::string("sap_init_p_qrnxt_") + padded + "_", 0) == 0)
                return true;
        }
        return false;
    };
    EXPECT_TRUE(eventually(startup_trace, 30)) << child_traces();

    const Finished second = run_to_end(dir, {"run", "inst1"}, 30);
    EXPECT_EQ(second.code, 2);   // it did not start
    EXPECT_EQ(second.out, "");
    EXPECT_NE(second.err.find("p_qrnxt: the extractor of agent instance \"inst1\" already runs as process " + first +
                              " (cm\\SAP\\data\\xt_pid.dat); this one does not start\n"),
              std::string::npos)
        << second.err;
    // Nothing of the first is touched, and it still runs.
    EXPECT_EQ(dir.read("cm/SAP/data/xt_pid.dat"), first);
    EXPECT_EQ(start_extractor(), "Y");
    int status = 0;
    EXPECT_EQ(::waitpid(pid, &status, WNOHANG), 0);

    ::kill(pid, SIGINT);
    EXPECT_EQ(wait_exit(30), 1);
    EXPECT_FALSE(dir.exists("cm/SAP/data/xt_pid.dat"));
    EXPECT_EQ(start_extractor(), "N");
}

// A mark left behind names no running extractor: the id of a process that has ended, or of a
// living process of another program (as after a restart of the machine).
struct StaleMarkCase {
    const char* name;
    bool ended;   // else this test program's own (living) process
};
void PrintTo(const StaleMarkCase& c, std::ostream* os) { *os << c.name; }

class ProgramStaleMark : public Program, public testing::WithParamInterface<StaleMarkCase> {};

TEST_P(ProgramStaleMark, DoesNotBlockAStart) {
    int stale = ::getpid();
    if (GetParam().ended) {
        const pid_t gone = ::fork();
        if (gone == 0) ::_exit(0);
        ::waitpid(gone, nullptr, 0);
        stale = gone;
    }
    dir.write("cm/SAP/data/xt_pid.dat", std::to_string(stale));
    start({"run", "inst1"});
    ASSERT_TRUE(eventually([&] { return dir.read("cm/SAP/data/xt_pid.dat") == std::to_string(pid); }, 30))
        << dir.read("out.txt");
    EXPECT_EQ(dir.read("out.txt").find("already runs"), std::string::npos);
    ::kill(pid, SIGINT);
    EXPECT_EQ(wait_exit(30), 1);
}

const StaleMarkCase kStaleMarkCases[] = {{"OfAProcessThatEnded", true}, {"OfAnotherProgram", false}};
INSTANTIATE_TEST_SUITE_P(Cases, ProgramStaleMark, testing::ValuesIn(kStaleMarkCases),
                         [](const auto& info) { return std::string(info.param.name); });

// Typed at a terminal, "service" finds no service manager behind it and says how the extractor
// is started instead. (Under an account that is not the administrator the frame refuses first,
// with its text in the event log.)
TEST_F(Program, ServiceTypedAtATerminalSaysTheServiceManagerStartsIt) {
    const Finished f = run_to_end(dir, {"service", "inst1"}, 30);
    EXPECT_EQ(f.code, 1);
    if (::geteuid() == 0) {
        EXPECT_NE(f.err.find("p_qrnxt: the service qrnxt_inst1 did not start: \"service\" is how the service manager "
                             "starts the extractor once it is installed (p_qrnxt install inst1); at a terminal, use "
                             "p_qrnxt run inst1\n"),
                  std::string::npos)
            << f.err;
    }
}

// The service of an instance whose extractor already runs in the foreground does not start: it
// stops with the status of a failed start (as the service manager reads it), and the running
// extractor keeps its marks.
TEST_F(Program, AServiceWhoseExtractorAlreadyRunsStopsWithTheStatusOfAFailedStart) {
    dir.write("DATA/CONFIG.dat", "AGENT_DIR " + dir.path() + "/\n");
    const Finished installed = run_to_end(dir, {"install", "inst1"}, 20);
    ASSERT_EQ(installed.code, 0) << installed.err;
    start({"run", "inst1"});
    ASSERT_TRUE(eventually([&] { return dir.exists("cm/SAP/data/xt_pid.dat") && start_extractor() == "Y"; }, 30))
        << dir.read("out.txt");
    const std::string first = std::to_string(pid);

    plat::ServiceControl& sc = plat::service_control();
    // The manager may see the service end before it reported running (1067) or right after.
    const std::uint32_t started = sc.start_service("qrnxt_inst1");
    EXPECT_TRUE(started == 0u || started == 1067u) << started;
    plat::ServiceStatus status;
    EXPECT_TRUE(eventually(
        [&] { return sc.query_status("qrnxt_inst1", &status) == 0 && status.state == plat::kServiceStopped; }, 60))
        << "state " << status.state << "\n" << child_traces();
    EXPECT_EQ(status.win32_exit_code, static_cast<std::uint32_t>(plat::kServiceSpecificError));
    EXPECT_EQ(status.specific_exit_code, 2u) << child_traces();
    EXPECT_EQ(dir.read("cm/SAP/data/xt_pid.dat"), first);
    EXPECT_EQ(start_extractor(), "Y");

    ::kill(pid, SIGINT);
    EXPECT_EQ(wait_exit(30), 1);
    EXPECT_EQ(run_to_end(dir, {"remove", "inst1"}, 30).code, 0);
}

TEST_F(Program, TheServiceOfTheInstanceIsInstalledStartedStoppedAndRemoved) {
    // A service is installed only from an agent directory, one with its settings.
    dir.write("DATA/CONFIG.dat", "AGENT_DIR " + dir.path() + "/\n");
    start({"install", "inst1"});
    ASSERT_EQ(wait_exit(20), 0) << dir.read("out.txt");
    plat::ServiceControl& sc = plat::service_control();
    plat::ServiceConfig config;
    ASSERT_EQ(sc.query_config("qrnxt_inst1", &config), 0u);
    ASSERT_EQ(config.argv.size(), 3u);
    EXPECT_EQ(config.argv[1], "service");
    EXPECT_EQ(config.argv[2], "inst1");
    EXPECT_EQ(config.display_name, "Quarnel Kestrio EXTRACTOR");

    ASSERT_EQ(sc.start_service("qrnxt_inst1"), 0u);
    // Running: both start marks are written and the service accepts controls (a stop while it
    // still starts is refused by the manager). The table SAP is rewritten below only once the
    // extractor has saved its START_EXTRACTOR: its save would otherwise replace the rewrite.
    plat::ServiceStatus status;
    ASSERT_TRUE(eventually(
        [&] {
            return dir.exists("cm/SAP/data/xt_pid.dat") && start_extractor() == "Y" &&
                   sc.query_status("qrnxt_inst1", &status) == 0 && status.state == plat::kServiceRunning;
        },
        30));
    // The module's shutdown stops the extractor of the instance it works for.
    dir.write("DATA/SAP.dat", "CM_DIR " + dir.path() + "/cm/SAP\nSTART_EXTRACTOR Y\n");
    GM_PARAM_clear();
    ::setenv("ZAD2A_SETENV_MORVEX_AGENT_NAME", "inst1", 1);
    ULVAPI_Shutdown();
    ::unsetenv("ZAD2A_SETENV_MORVEX_AGENT_NAME");
    ASSERT_TRUE(eventually(
        [&] {
            return sc.query_status("qrnxt_inst1", &status) == 0 && status.state == plat::kServiceStopped;
        },
        // The frame first stops the agent's other processes, then waits up to 20 s for the loop.
        60))
        << "state " << status.state << "\n" << dir.read("out.txt") << child_traces();
    EXPECT_FALSE(dir.exists("cm/SAP/data/xt_pid.dat"));
    EXPECT_EQ(start_extractor(), "N");

    start({"remove", "inst1"});
    EXPECT_EQ(wait_exit(30), 0) << dir.read("out.txt");
    EXPECT_NE(sc.query_config("qrnxt_inst1", &config), 0u);
}

}  // namespace
