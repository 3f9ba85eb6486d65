// The built programs' command lines as an operator meets them: usage, help and version, and the
// messages on standard error that say why p_qrnxt does not start. Each case runs the program as
// a child in the test's own agent directory (the current directory) with its own state root.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <ostream>
#include <string>
#include <vector>

#include "tests/deliverables/program_run.h"
#include "tests/doubles/kestrio_host.h"
#include "tests/support/agent_dir.h"

namespace {

using deliverables::listing;
using deliverables::Ran;
using deliverables::run;

const std::string kUsage = "usage: qrnxt [install|remove|help|run|service] [<agent name>]\n";

// What standard output holds.
enum class Out { kNothing, kUsage, kHelp };

struct CliCase {
    const char* label;
    std::vector<std::string> args;
    int code;
    Out out;
    std::string err;   // standard error holds exactly this
};

// Help is the usage line, then a line for each command that says what it does, and the exit
// statuses.
void expect_help(const std::string& out) {
    EXPECT_EQ(out.rfind(kUsage, 0), 0u) << out;
    for (const char* line : {"\n  run <agent name>       run the extractor in the foreground",
                             "\n  service <agent name>   run it as the service qrnxt",
                             "\n  install <agent name>   install that service", "\n  remove <agent name>    stop the service",
                             "\n  help ", "\nExit status: 0 done; 1 "}) {
        EXPECT_NE(out.find(line), std::string::npos) << line << "\nin:\n" << out;
    }
}

TEST(PQrnxtCommandLine, UsageHelpAndUnknownWords) {
    testsupport::AgentDir dir;
    const CliCase cases[] = {
        {"no arguments", {}, 1, Out::kUsage, ""},
        {"help", {"help"}, 0, Out::kHelp, ""},
        {"help in any case, with more", {"HeLp", "a", "b"}, 0, Out::kHelp, ""},
        {"--help", {"--help"}, 0, Out::kHelp, ""},
        {"-h", {"-h"}, 0, Out::kHelp, ""},
        {"command without agent name", {"run"}, 1, Out::kUsage,
         "p_qrnxt: run needs the agent name (Default for the one agent of a machine)\n"},
        {"too many arguments", {"install", "a", "b"}, 1, Out::kUsage,
         "p_qrnxt: install takes the agent name alone, nothing after it\n"},
        {"empty agent name", {"remove", ""}, 1, Out::kUsage, "p_qrnxt: remove needs an agent name that is not empty\n"},
        {"agent name of 100 characters", {"run", std::string(100, 'a')}, 1, Out::kUsage,
         "p_qrnxt: run takes an agent name of at most 99 characters\n"},
        {"--version with more", {"--version", "a", "b"}, 1, Out::kUsage, "p_qrnxt: --version takes no other word\n"},
        {"unknown command", {"frob", "inst1"}, 1, Out::kNothing, "p_qrnxt: unknown command \"frob\"\n" + kUsage},
        {"unknown word alone", {"bogus"}, 1, Out::kNothing, "p_qrnxt: unknown command \"bogus\"\n" + kUsage},
        {"unknown word with more", {"bogus", "a", "b"}, 1, Out::kNothing, "p_qrnxt: unknown command \"bogus\"\n" + kUsage},
    };
    for (const CliCase& c : cases) {
        SCOPED_TRACE(c.label);
        Ran r = run(P_QRNXT_PATH, c.args);
        EXPECT_EQ(r.code, c.code);
        if (c.out == Out::kHelp) {
            expect_help(r.out);
        } else {
            EXPECT_EQ(r.out, c.out == Out::kUsage ? kUsage : "");
        }
        EXPECT_EQ(r.err, c.err);
    }
}

// Every program answers "--version" with the one banner that the library hands out too.
// The usage text needs no platform state: it comes also where the state root would be refused,
// and leaves that root as it found it.
TEST(PQrnxtCommandLine, HelpNeedsNoUsableStateRoot) {
    std::string base = "/tmp/qrn_xthelp_XXXXXX";
    ASSERT_NE(::mkdtemp(base.data()), nullptr);
    ASSERT_EQ(::mkdir((base + "/elsewhere").c_str(), 0700), 0);
    ASSERT_EQ(::symlink((base + "/elsewhere").c_str(), (base + "/link").c_str()), 0);
    ASSERT_EQ(::mkdir((base + "/shared").c_str(), 0700), 0);
    ASSERT_EQ(::chmod((base + "/shared").c_str(), 0777), 0);
    std::vector<std::string> roots = {base + "/link", base + "/shared", base + "/missing/deeper"};
    if (::geteuid() == 0) {
        ASSERT_EQ(::mkdir((base + "/foreign").c_str(), 0700), 0);
        ASSERT_EQ(::chown((base + "/foreign").c_str(), 65534, 65534), 0);
        roots.push_back(base + "/foreign");
    }
    for (const std::string& root : roots) {
        SCOPED_TRACE(root);
        Ran r = run(P_QRNXT_PATH, {"help"}, root.c_str());
        EXPECT_EQ(r.code, 0);
        expect_help(r.out);
        EXPECT_EQ(r.err, "");
    }
    struct stat st {};
    EXPECT_EQ(::stat((base + "/shared").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0777u);
    EXPECT_NE(::access((base + "/missing").c_str(), F_OK), 0);
    std::error_code ec;
    std::filesystem::remove_all(base, ec);
}

// Answering "--version" is all a program does then: no state root is made, nothing is traced or
// written in the agent directory.
TEST(ProgramsVersion, EveryProgramAnswersWithTheLibrarysBanner) {
    testsupport::AgentDir dir;
    const std::string root = dir.path() + "/no_state_root";
    std::string banner;
    {
        testsupport::KestrioHost host(KESTRIO_LIB_PATH);
        ASSERT_TRUE(host.loaded()) << host.load_error();
        char text[128] = {};
        host.fn<char* (*)(char*, int)>("Kestrio_version")(text, sizeof text);
        banner = text;
    }
    ASSERT_EQ(banner.rfind("Kestrio 9.0.21.214 - ", 0), 0u) << banner;
    for (const char* program : {P_QRNXT_PATH, SILENT_LAUNCHER_PATH, BAT_WRAPPER_PATH, P_QRNAG_PATH, P_QRNAT_PATH,
                                P_QRNATW_PATH, STOP_CM_PATH, QRNCLI_PATH}) {
        SCOPED_TRACE(program);
        const std::vector<std::string> before = listing(dir.path());
        Ran r = run(program, {"--version"}, root.c_str());
        EXPECT_EQ(r.code, 0);
        EXPECT_EQ(r.out, banner + "\n");
        EXPECT_EQ(r.err, "");
        EXPECT_EQ(listing(dir.path()), before);
        EXPECT_FALSE(std::filesystem::exists(root));
    }
}

TEST(SilentLauncherCommandLine, WithoutArgumentsItPrintsItsUsageAndEndsWithOne) {
    testsupport::AgentDir dir;
    Ran r = run(SILENT_LAUNCHER_PATH, {});
    EXPECT_EQ(r.code, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err.rfind("usage: silent_launcher <mode> <script> [<script arguments>...]\n", 0), 0u) << r.err;
}

// What stops p_qrnxt from starting, said on standard error; it ends with 2, the status of a start
// that did not happen, and standard output stays empty.
struct StartCase {
    const char* name;
    // Prepares the agent directory (the current directory) at path.
    void (*prepare)(const testsupport::AgentDir& dir);
    std::vector<std::string> said;       // standard error holds each
    std::vector<std::string> not_said;   // and none of these
};
void PrintTo(const StartCase& c, std::ostream* os) { *os << c.name; }

void config(const testsupport::AgentDir& dir, const std::string& agent_dir) {
    dir.write("DATA/CONFIG.dat", "AGENT_DIR " + agent_dir + "\n");
}
// The directory as a new installation might leave it: without the SAP module's folders.
void config_without_data_folder(const testsupport::AgentDir& dir, const std::string& agent_dir) {
    config(dir, agent_dir);
    std::filesystem::remove_all(dir.path() + "/cm");
}

const char kConsoleNoAgentDir[] = "p_qrnxt: cannot start for agent instance \"inst1\": the agent directory (AGENT_DIR) is not set. "
                           "It is read from the value AGENT_DIR of the key HKLM\\Software\\Morvex Software\\"
                           "QUARNEL/Agent\\inst1\\CONFIG in the key store, else from DATA\\CONFIG.dat of the current "
                           "directory ";
const char kNoDataFolder[] = "has no folder cm\\SAP\\data, where the extractor reads its rules and keeps its marks\n";
const char kNoSeparator[] = "does not end with a path separator";

const StartCase kStartCases[] = {
    {"AgentDirSetNowhere", [](const testsupport::AgentDir&) {}, {kConsoleNoAgentDir}, {}},
    {"ConfigThatCannotBeRead", [](const testsupport::AgentDir& d) { d.write("DATA/CONFIG.dat/x", ""); },
     {"the agent directory (AGENT_DIR) is not known, and DATA\\CONFIG.dat of the current directory ",
      " cannot be read: it is a directory\n"},
     {}},
    {"AgentDirThatIsNotThere", [](const testsupport::AgentDir& d) { config(d, d.path() + "/gone/"); },
     {"the agent directory (AGENT_DIR) \"", "/gone/\" is not a directory\n"},
     {}},
    {"NoDataFolder", [](const testsupport::AgentDir& d) { config_without_data_folder(d, d.path() + "/"); },
     {kNoDataFolder}, {kNoSeparator}},
    {"AgentDirWithoutItsSeparator", [](const testsupport::AgentDir& d) { config_without_data_folder(d, d.path()); },
     {"p_qrnxt: warning: AGENT_DIR \"", "\" does not end with a path separator; set it to \"", kNoDataFolder},
     {}},
};

class PQrnxtStart : public testing::TestWithParam<StartCase> {
protected:
    testsupport::AgentDir dir;
};

TEST_P(PQrnxtStart, SaysWhatIsWrongAndEndsWithTwo) {
    const StartCase& c = GetParam();
    c.prepare(dir);
    Ran r = run(P_QRNXT_PATH, {"run", "inst1"});
    EXPECT_EQ(r.code, 2);
    EXPECT_EQ(r.out, "");
    for (const std::string& s : c.said) EXPECT_NE(r.err.find(s), std::string::npos) << s << "\nin:\n" << r.err;
    for (const std::string& s : c.not_said) EXPECT_EQ(r.err.find(s), std::string::npos) << s << "\nin:\n" << r.err;
}

INSTANTIATE_TEST_SUITE_P(Cases, PQrnxtStart, testing::ValuesIn(kStartCases),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
