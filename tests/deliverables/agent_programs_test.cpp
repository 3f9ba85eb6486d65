// The agent's programs as an installation runs them: what exists only for tests stays off until a
// test lists it in QRN_AGENT_TEST_HOOKS, and a listed word switches on that behaviour alone; and
// their command lines as an operator meets them: usage, refused words and why a start gives up.
#include <gtest/gtest.h>

#include <sys/wait.h>

#include <cstdlib>
#include <filesystem>
#include <ostream>
#include <string>
#include <vector>

#include "agent/test_hooks.h"
#include "tests/deliverables/program_run.h"
#include "tests/support/agent_dir.h"
#include "tests/support/config_tables.h"

namespace {

struct HookCase {
    const char* name;
    const char* env;   // nullptr: the variable is not set
    const char* word;
    bool on;
};
void PrintTo(const HookCase& c, std::ostream* os) { *os << c.name; }

class AgentTestHooks : public ::testing::TestWithParam<HookCase> {
protected:
    ~AgentTestHooks() override { ::unsetenv(agent_programs::kTestHooksEnv); }
};

TEST_P(AgentTestHooks, AWordCountsOnlyWhenTheListNamesItWhole) {
    const HookCase& c = GetParam();
    if (c.env != nullptr) {
        ::setenv(agent_programs::kTestHooksEnv, c.env, 1);
    } else {
        ::unsetenv(agent_programs::kTestHooksEnv);
    }
    EXPECT_EQ(agent_programs::test_hook(c.word), c.on);
}

INSTANTIATE_TEST_SUITE_P(
    Words, AgentTestHooks,
    ::testing::Values(HookCase{"Unset", nullptr, "admin", false}, HookCase{"Empty", "", "admin", false},
                      HookCase{"Alone", "admin", "admin", true},
                      HookCase{"FirstOfTwo", "admin,record-stops", "admin", true},
                      HookCase{"LastOfTwo", "admin,record-stops", "record-stops", true},
                      HookCase{"APrefixOfAnother", "record-stops", "record-stop", false},
                      HookCase{"ALongerWord", "record-stop-cm", "record-stop", false},
                      HookCase{"InsideAWord", "notadmin", "admin", false},
                      HookCase{"CaseCounts", "ADMIN", "admin", false},
                      HookCase{"BlanksAreNotSkipped", "admin, record-stops", "record-stops", false},
                      HookCase{"AnEmptyWordIsNeverOn", "admin,,", "", false}),
    [](const ::testing::TestParamInfo<HookCase>& i) { return std::string(i.param.name); });

// Runs stop_cm in the test's agent directory with the given QRN_AGENT_TEST_HOOKS (nullptr: none);
// its exit code.
int run_stop_cm(const char* hooks) {
    const std::string env =
        hooks != nullptr ? std::string(agent_programs::kTestHooksEnv) + "=" + hooks : std::string("-u ") +
                                                                                      agent_programs::kTestHooksEnv;
    const int status = std::system(("env " + env + " " STOP_CM_PATH " > /dev/null 2>&1").c_str());
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST(StopCmProgram, RecordsItsRunOnlyWhenATestAsksForIt) {
    testsupport::AgentDir dir;
    testsupport::ConfigTables tables(dir);
    tables.set("CONFIG", "AGENT_DIR", dir.path());
    tables.set("CONFIG", "CMLIST", "");

    EXPECT_EQ(run_stop_cm(nullptr), 0);
    EXPECT_FALSE(dir.exists("stop_cm.record"));
    EXPECT_EQ(run_stop_cm("admin,record-stops"), 0);
    EXPECT_FALSE(dir.exists("stop_cm.record"));

    EXPECT_EQ(run_stop_cm("record-stop-cm"), 0);
    const std::string record = dir.read("stop_cm.record");
    EXPECT_EQ(record.rfind("started ", 0), 0u) << record;
    EXPECT_NE(record.find("\nended "), std::string::npos) << record;
}

// ---------------------------------------------------------------- command lines

enum class Answer {
    kHelp,      // exit 0, the usage on standard output, nothing on standard error
    kRefused,   // the code, "<program>: <said>" and the usage on standard error, nothing on standard output
    kNoStart,   // the code, one line "<program>: cannot start: ...<said>..." on standard error
};

struct WordsCase {
    const char* name;
    const char* path;
    const char* program;   // as it names itself
    std::vector<std::string> words;
    Answer answer;
    int code;
    std::vector<std::string> said;   // each stands in the answer
};
void PrintTo(const WordsCase& c, std::ostream* os) { *os << c.name; }

const char kNoAgentDir[] = "the agent directory (AGENT_DIR) is not set.";
const char kConfigFile[] = "DATA\\CONFIG.dat of the current directory ";

const WordsCase kWordsCases[] = {
    {"ListenerHelp", P_QRNAG_PATH, "p_qrnag", {"--help"}, Answer::kHelp, 0, {"usage: p_qrnag ", "remove [<agent name>]"}},
    {"ListenerShortHelp", P_QRNAG_PATH, "p_qrnag", {"-h"}, Answer::kHelp, 0, {"usage: p_qrnag "}},
    {"TrackerHelp", P_QRNAT_PATH, "p_qrnat", {"--help"}, Answer::kHelp, 0, {"usage: p_qrnat run [<agent name>]"}},
    {"WorkerHelp", P_QRNATW_PATH, "p_qrnatw", {"--help"}, Answer::kHelp, 0, {"usage: p_qrnatw ", "-ATW_NAME"}},
    {"StopCmHelp", STOP_CM_PATH, "stop_cm", {"-h"}, Answer::kHelp, 0, {"usage: stop_cm "}},
    {"ClientHelpListsEveryEntryWithItsParameters", QRNCLI_PATH, "qrncli", {"--help"}, Answer::kHelp, 0,
     {"usage: qrncli <entry>", "  jobrun ", "qrncli cfg -help:\nUsage:\n\rqrncli\n\r\t-TABLE ", "-ULV_HOST", "-POLL_INTERVAL",
      "qrncli setparams -help:\nUsage: qrncli setparams [-CM_APPL_TYPE <value>]"}},
    {"ClientEntryHelp", QRNCLI_PATH, "qrncli", {"netcfg", "--help"}, Answer::kHelp, 0,
     {"Usage:\n\rqrncli\n\r\t-TABLE ", "RESET | UPDATE | DELETE | REMOVE | TIMESTAMP"}},

    {"ListenerUnknownWord", P_QRNAG_PATH, "p_qrnag", {"bogus"}, Answer::kRefused, 1, {"unknown word \"bogus\""}},
    {"ListenerInstallWithTwoNames", P_QRNAG_PATH, "p_qrnag", {"install", "a", "b"}, Answer::kRefused, 1,
     {"unknown word \"b\""}},
    {"ListenerServiceWithAWord", P_QRNAG_PATH, "p_qrnag", {"service", "Default"}, Answer::kRefused, 1,
     {"unknown word \"Default\""}},
    {"TrackerUnknownWord", P_QRNAT_PATH, "p_qrnat", {"start", "Default"}, Answer::kRefused, 1, {"unknown word \"start\""}},
    {"TrackerRunWithMore", P_QRNAT_PATH, "p_qrnat", {"run", "Default", "x"}, Answer::kRefused, 1, {"unknown word \"x\""}},
    {"WorkerUnknownOption", P_QRNATW_PATH, "p_qrnatw", {"Default", "-NAME", "ATW001"}, Answer::kRefused, 1,
     {"unknown word \"-NAME\""}},
    {"StopCmTakesNoWord", STOP_CM_PATH, "stop_cm", {"now"}, Answer::kRefused, 1, {"unknown word \"now\""}},
    {"ClientWithoutAnEntry", QRNCLI_PATH, "qrncli", {}, Answer::kRefused, 90, {"which entry?"}},
    {"ClientUnknownEntry", QRNCLI_PATH, "qrncli", {"bogus", "-TABLE", "CONFIG"}, Answer::kRefused, 90,
     {"unknown entry \"bogus\""}},

    {"Listener", P_QRNAG_PATH, "p_qrnag", {}, Answer::kNoStart, 1, {kNoAgentDir, kConfigFile}},
    {"ListenerService", P_QRNAG_PATH, "p_qrnag", {"service"}, Answer::kNoStart, 1, {kNoAgentDir, kConfigFile}},
    {"Tracker", P_QRNAT_PATH, "p_qrnat", {"run", "inst1"}, Answer::kNoStart, 2,
     {kNoAgentDir, "HKLM\\Software\\Morvex Software\\QUARNEL/Agent\\inst1\\CONFIG", kConfigFile}},
    {"Worker", P_QRNATW_PATH, "p_qrnatw", {"inst1", "-ATW_NAME", "ATW001"}, Answer::kNoStart, 1,
     {kNoAgentDir, "QUARNEL/Agent\\inst1\\CONFIG", kConfigFile}},
    {"StopCm", STOP_CM_PATH, "stop_cm", {}, Answer::kNoStart, 1, {kNoAgentDir, kConfigFile}},
    {"ClientEntry", QRNCLI_PATH, "qrncli", {"cfg", "-TABLE", "CONFIG", "-ACTION", "DISPLAY", "-PARAMETER", "*"},
     Answer::kNoStart, 91, {kNoAgentDir, kConfigFile}},
};

bool has(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// The agent directory (without a CONFIG table and with an empty key store) is the current one;
// the programs get a state root that does not exist yet.
class AgentProgramWords : public ::testing::TestWithParam<WordsCase> {
protected:
    testsupport::AgentDir dir;
    const std::string root = dir.path() + "/state";
    // What lies in the agent directory, the state root left out.
    std::vector<std::string> left() const {
        std::vector<std::string> all = deliverables::listing(dir.path());
        std::erase_if(all, [](const std::string& e) { return e.rfind("state", 0) == 0; });
        return all;
    }
};

TEST_P(AgentProgramWords, AnswersBeforeAnythingStarts) {
    const WordsCase& c = GetParam();
    const std::vector<std::string> before = left();
    const deliverables::Ran r = deliverables::run(c.path, c.words, root.c_str(),
                                                  {"ZAD2A_SETENV_MORVEX_AGENT_NAME", agent_programs::kTestHooksEnv});
    EXPECT_EQ(r.code, c.code) << r.out << r.err;
    const std::string prefix = std::string(c.program) + ": ";
    switch (c.answer) {
    case Answer::kHelp:
        EXPECT_EQ(r.err, "");
        for (const std::string& s : c.said) EXPECT_TRUE(has(r.out, s)) << s << "\nin:\n" << r.out;
        break;
    case Answer::kRefused:
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err.rfind(prefix + c.said.front() + "\n", 0), 0u) << r.err;
        EXPECT_TRUE(has(r.err, "\nusage: " + std::string(c.program) + " ")) << r.err;
        break;
    case Answer::kNoStart:
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err.rfind(prefix + "cannot start: ", 0), 0u) << r.err;
        EXPECT_EQ(r.err.find('\n'), r.err.size() - 1) << "one line:\n" << r.err;
        for (const std::string& s : c.said) EXPECT_TRUE(has(r.err, s)) << s << "\nin:\n" << r.err;
        break;
    }
    // Nothing is traced or written in the agent directory, and no state root is made: the words
    // alone need none, and a start that finds no agent directory leaves none behind (a key store
    // that does not exist names no AGENT_DIR).
    EXPECT_EQ(left(), before);
    EXPECT_FALSE(std::filesystem::exists(root));
}

INSTANTIATE_TEST_SUITE_P(Programs, AgentProgramWords, ::testing::ValuesIn(kWordsCases),
                         [](const ::testing::TestParamInfo<WordsCase>& i) { return std::string(i.param.name); });

// With its agent directory found, the listener names the setting its table CONFIG lacks.
TEST(AgentProgramStart, TheListenerNamesTheSettingItLacks) {
    testsupport::AgentDir dir;
    testsupport::ConfigTables tables(dir);
    tables.set("CONFIG", "AGENT_DIR", dir.path() + "/");
    const deliverables::Ran r =
        deliverables::run(P_QRNAG_PATH, {}, nullptr, {"ZAD2A_SETENV_MORVEX_AGENT_NAME", agent_programs::kTestHooksEnv});
    EXPECT_EQ(r.code, 2);
    EXPECT_EQ(r.err, "p_qrnag: cannot start: the setting PERSISTENT_CONNECTION is missing from the table CONFIG "
                     "(DATA\\CONFIG.dat of the agent directory " + dir.path() + "/)\n");
}

}  // namespace
