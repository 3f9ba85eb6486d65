// The agent's programs as an installation runs them: what exists only for tests stays off until a
// test lists it in QRN_AGENT_TEST_HOOKS, and a listed word switches on that behaviour alone; and
// their command lines as an operator meets them: usage, refused words and why a start gives up.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <signal.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <ostream>
#include <string>
#include <vector>

#include "agent/test_hooks.h"
#include "runtime/platform/plat_service.h"
#include "tests/deliverables/program_run.h"
#include "runtime/platform/plat_proc.h"
#include "tests/support/agent_dir.h"
#include "tests/support/child_process.h"
#include "tests/support/config_tables.h"
#include "tests/support/free_port.h"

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
    kHelp,          // exit 0, the usage on standard output, nothing on standard error
    kRefused,       // the code, "<program>: <said>" and the usage on standard error, nothing on standard output
    kNoStart,       // the code, one line "<program>: cannot start: ...<said>..." on standard error
    kNotInstalled,  // the code, one line "<program>: the service ... is not installed: ...<said>..."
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
    {"WorkerWithoutItsName", P_QRNATW_PATH, "p_qrnatw", {"bogus"}, Answer::kRefused, 1,
     {"the worker's name is missing (-ATW_NAME <worker name>)"}},
    {"WorkerNameOptionWithoutAValue", P_QRNATW_PATH, "p_qrnatw", {"-ATW_NAME"}, Answer::kRefused, 1,
     {"-ATW_NAME needs the worker's name"}},
    {"StopCmTakesNoWord", STOP_CM_PATH, "stop_cm", {"now"}, Answer::kRefused, 1, {"unknown word \"now\""}},
    {"ClientWithoutAnEntry", QRNCLI_PATH, "qrncli", {}, Answer::kRefused, 90, {"which entry?"}},
    {"ClientUnknownEntry", QRNCLI_PATH, "qrncli", {"bogus", "-TABLE", "CONFIG"}, Answer::kRefused, 90,
     {"unknown entry \"bogus\""}},

    {"Listener", P_QRNAG_PATH, "p_qrnag", {}, Answer::kNoStart, 2, {kNoAgentDir, kConfigFile}},
    {"ListenerService", P_QRNAG_PATH, "p_qrnag", {"service"}, Answer::kNoStart, 2, {kNoAgentDir, kConfigFile}},
    {"Tracker", P_QRNAT_PATH, "p_qrnat", {"run", "inst1"}, Answer::kNoStart, 2,
     {kNoAgentDir, "HKLM\\Software\\Morvex Software\\QUARNEL/Agent\\inst1\\CONFIG", kConfigFile}},
    {"Worker", P_QRNATW_PATH, "p_qrnatw", {"inst1", "-ATW_NAME", "ATW001"}, Answer::kNoStart, 2,
     {kNoAgentDir, "QUARNEL/Agent\\inst1\\CONFIG", kConfigFile}},
    {"StopCm", STOP_CM_PATH, "stop_cm", {}, Answer::kNoStart, 2, {kNoAgentDir, kConfigFile}},
    {"ClientEntry", QRNCLI_PATH, "qrncli", {"cfg", "-TABLE", "CONFIG", "-ACTION", "DISPLAY", "-PARAMETER", "*"},
     Answer::kNoStart, 91, {kNoAgentDir, kConfigFile}},

    // Installing outside an agent directory writes no service, and no state root to keep it in.
    {"ListenerInstall", P_QRNAG_PATH, "p_qrnag", {"install"}, Answer::kNotInstalled, 3,
     {"the service qrnag is not installed: it is not run in an agent directory: ", kNoAgentDir, kConfigFile}},
    {"ListenerInstallOfAnInstance", P_QRNAG_PATH, "p_qrnag", {"install", "prod"}, Answer::kNotInstalled, 3,
     {"the service qrnag_prod is not installed: it is not run in an agent directory: ", kNoAgentDir}},
    {"ExtractorInstall", P_QRNXT_PATH, "p_qrnxt", {"install", "Default"}, Answer::kNotInstalled, 3,
     {"the service of agent instance \"Default\" is not installed: it is not run in an agent directory: ",
      kNoAgentDir, kConfigFile}},
    {"ExtractorRun", P_QRNXT_PATH, "p_qrnxt", {"run", "Default"}, Answer::kNoStart, 2, {kNoAgentDir, kConfigFile}},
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
    case Answer::kNotInstalled:
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err.rfind(prefix + (c.answer == Answer::kNoStart ? "cannot start" : "the service "), 0), 0u)
            << r.err;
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

// ---------------------------------------------------------------- starts that fail

// A port another program listens on, for as long as the holder lives.
class HeldPort {
public:
    HeldPort() {
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof a;
        if (fd_ >= 0 && ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 && ::listen(fd_, 1) == 0 &&
            ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len) == 0) {
            port_ = ntohs(a.sin_port);
        }
    }
    ~HeldPort() {
        if (fd_ >= 0) ::close(fd_);
    }
    HeldPort(const HeldPort&) = delete;
    HeldPort& operator=(const HeldPort&) = delete;
    int port() const { return port_; }

private:
    int fd_ = -1;
    int port_ = 0;
};

// An agent directory whose CONFIG names it, with the daily log's texts of the start lines.
struct StartDir {
    testsupport::AgentDir dir;
    testsupport::ConfigTables tables{dir};
    HeldPort held;
    std::string program;   // the program to run: a test's own copy, else the case's
    StartDir() {
        dir.write("DATA/MSGTBL.dat", "0019 START %s %s %s %s %s %s\n0020 STOP %s %s %s %s\n"
                                     "0043 FAILED %s %s %s %s %s %s\n0053 STARTED %s %s %s %s %s\n");
        tables.set("CONFIG", "AGENT_DIR", dir.path() + "/");
    }
    // The listener on its own port, which another program holds; two attempts, no pause.
    void listener_on_a_held_port() {
        tables.set("CONFIG", {{"JAVA_AR", "N"}, {"PERSISTENT_CONNECTION", "N"}, {"LISTEN_INTERFACE", "127.0.0.1"},
                              {"AGCMNDATA", std::to_string(held.port())}, {"COMMRETCNT", "1"}, {"COMMRETSLP", "0"}});
    }
    // A copy of the program in a folder of another account (nobody), which root would start.
    void program_of_another_account(const char* path) {
        const std::string folder = dir.path() + "/nb";
        std::filesystem::create_directory(folder);
        program = folder + "/" + std::filesystem::path(path).filename().string();
        std::filesystem::copy_file(path, program);
        ASSERT_EQ(::chown(folder.c_str(), 65534, 65534), 0);
        ASSERT_EQ(::chown(program.c_str(), 65534, 65534), 0);
    }
};

struct StartFailureCase {
    const char* name;
    const char* path;
    std::vector<std::string> words;
    void (*prepare)(StartDir&);
    int code;
    std::vector<std::string> said;         // the one line on standard error holds each
    std::vector<std::string> logged;       // the daily log holds each
    std::vector<std::string> not_logged;   // and none of these
    bool as_root = false;                  // needs root: a file of another account
};
void PrintTo(const StartFailureCase& c, std::ostream* os) { *os << c.name; }

const StartFailureCase kStartFailureCases[] = {
    {"ListenerLacksASetting", P_QRNAG_PATH, {}, [](StartDir&) {}, 2,
     {"p_qrnag: cannot start: the setting PERSISTENT_CONNECTION is missing from the table CONFIG (DATA\\CONFIG.dat "
      "of the agent directory "},
     {"FAILED AG ", "Failed to load communication data"}, {"START ", "STOP "}},
    {"ListenerWhosePortAnotherProgramHolds", P_QRNAG_PATH, {}, [](StartDir& d) { d.listener_on_a_held_port(); }, 2,
     {"p_qrnag: cannot start: the listener cannot listen on port ", " (AGCMNDATA of the table CONFIG) of 127.0.0.1: 2 "
      "attempts failed (is the port taken by another program?)"},
     {"FAILED AG ", "the listener cannot listen on port "}, {"START ", "STOP AG "}},
    {"TrackerLacksASetting", P_QRNAT_PATH, {"run", "Default"},
     [](StartDir& d) { d.tables.set("CONFIG", "TRACKER_STARTUP_DELAY", "1"); }, 2,
     {"p_qrnat: cannot start: the setting PERSISTENT_CONNECTION is missing from the table CONFIG"}, {"STARTED AT "}, {}},
    {"WorkerWithoutTheFolderOfItsLocks", P_QRNATW_PATH, {"-ATW_NAME", "ATW001"}, [](StartDir&) {}, 2,
     {"p_qrnatw: cannot start: Directory .\\LOCKS not found"}, {"FAILED ATW001 ", "Directory .\\LOCKS not found"}, {}},
    {"ListenerInstallOfAProgramOfAnotherAccount", P_QRNAG_PATH, {"install"},
     [](StartDir& d) { d.program_of_another_account(P_QRNAG_PATH); }, 3,
     {"p_qrnag: the service qrnag is not installed: the program ", "/nb/p_qrnag is not safe for root to start at every "
      "boot: ", "/nb is owned by another account"},
     {}, {}, true},
    {"ExtractorInstallInAnAgentDirectoryOthersMayWrite", P_QRNXT_PATH, {"install", "Default"},
     [](StartDir& d) { std::filesystem::permissions(d.dir.path() + "/DATA", std::filesystem::perms::others_write,
                                                    std::filesystem::perm_options::add); },
     3,
     {"p_qrnxt: the service qrnxt is not installed: the agent directory ", " is not safe for the service, which runs "
      "as root in it: ", "/DATA is writable by group or others"},
     {}, {}},
};

class ProgramStartFailures : public ::testing::TestWithParam<StartFailureCase> {};

// A program that does not start says why in one line and ends with the status of its table in the
// README; a listener that never listened writes its failed start, not a start and a stop; an
// install that is refused installs nothing.
TEST_P(ProgramStartFailures, SayWhyAndEndWithTheirStatus) {
    const StartFailureCase& c = GetParam();
    if (c.as_root && ::geteuid() != 0) GTEST_SKIP() << "a file of another account needs root";
    StartDir d;
    c.prepare(d);
    const deliverables::Ran r = deliverables::run(d.program.empty() ? c.path : d.program.c_str(), c.words, nullptr,
                                                  {"ZAD2A_SETENV_MORVEX_AGENT_NAME", agent_programs::kTestHooksEnv});
    EXPECT_EQ(r.code, c.code) << r.err;
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err.find('\n'), r.err.size() - 1) << "one line:\n" << r.err;
    for (const std::string& s : c.said) EXPECT_TRUE(has(r.err, s)) << s << "\nin:\n" << r.err;
    const std::string log = d.dir.daily_log();
    for (const std::string& s : c.logged) EXPECT_TRUE(has(log, s)) << s << "\nin:\n" << log;
    for (const std::string& s : c.not_logged) EXPECT_FALSE(has(log, s)) << s << "\nin:\n" << log;
    for (const char* service : {"qrnag", "qrnxt"}) {
        EXPECT_NE(plat::linux_service_control().open_service(service), 0u) << service << " was installed";
    }
}

INSTANTIATE_TEST_SUITE_P(Programs, ProgramStartFailures, ::testing::ValuesIn(kStartFailureCases),
                         [](const ::testing::TestParamInfo<StartFailureCase>& i) { return std::string(i.param.name); });


// Started in the foreground, the listener says in one line where it listens, in which agent
// directory and where its traces and daily log go; its start line in the daily log names the
// account it runs under (there is no service to take the account from); Ctrl-C ends it with 0.
TEST(ForegroundListener, SaysWhereItListensAndItsStartLineNamesItsAccount) {
    StartDir d;
    const int port = testsupport::free_loopback_port();
    d.tables.set("CONFIG", {{"JAVA_AR", "N"}, {"PERSISTENT_CONNECTION", "N"}, {"LISTEN_INTERFACE", "127.0.0.1"},
                            {"AGCMNDATA", std::to_string(port)}, {"COMMOPT", "SSL=N"}});
    ::unsetenv("ZAD2A_SETENV_MORVEX_AGENT_NAME");
    testsupport::Child listener([](testsupport::Child& c) {
        ::dup2(c.to_parent_fd(), 2);
        ::execl(P_QRNAG_PATH, P_QRNAG_PATH, static_cast<char*>(nullptr));
        return 127;
    });
    const std::string said = listener.read_line();
    ::kill(listener.pid(), SIGINT);
    EXPECT_EQ(listener.read_line(), "<eof>");
    EXPECT_EQ(listener.wait(), 0);
    const std::string dir = d.dir.path() + "/";
    EXPECT_EQ(said, "p_qrnag: listening on port " + std::to_string(port) + " (AGCMNDATA) of 127.0.0.1, in the agent "
                    "directory " + dir + ": traces in " + dir + "PROCLOG, the daily log in " + dir +
                    "DAILYLOG; Ctrl-C stops it");
    std::string account;
    ASSERT_TRUE(plat::user_name(&account));
    const std::string log = d.dir.daily_log();
    EXPECT_TRUE(has(log, " START ") && has(log, " N SSL=N " + account + " ")) << log;
}
}  // namespace
