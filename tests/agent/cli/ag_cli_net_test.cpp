// The command-line client through a running agent: the scheduler-server double stands in for an
// agent that reads the client's requests and answers with records given, and the real request
// thread of the listener, run in a forked child on an accepted connection, answers table changes
// and object calls as the agent does.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include "runtime/agent/cli/ag_cli.h"
#include "runtime/agent/listener/ag_main.h"
#include "runtime/core/gm_param_scramble.h"
#include "runtime/agent/listener/ag_handlers.h"
#include "runtime/os/os_proc.h"
#include "runtime/os/os_proc_daemon.h"
#include "tests/agent/ag_request_test_util.h"
#include "tests/support/cm_scripts.h"
#include "tests/doubles/sched_server_double.h"
#include "tests/support/child_process.h"
#include "tests/support/fake_clock.h"
#include "tests/support/free_port.h"

namespace {

using testsupport::FakeCliModule;

using testsupport::SchedMessage;
using testsupport::SchedServerDouble;
using testsupport::SchedStep;
namespace wire = testsupport::sched_wire;

using Ran = testsupport::CapturedRun;

// A plain substring test, case-sensitive; the console checks use it because the console may hold
// more than the part looked for.
bool has(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

using wire::Fields;

// Builds the type 27 record that carries the outcome of a request. The count is written as given
// and is not derived from anything, so a caller that adds param() records has to pass their
// number: two param() records go with response(0, "", 2).
std::string response(int code, const std::string& text, int count = 0) {
    return wire::record(27, wire::number(code, 4) + wire::var(text, 4) + wire::number(count, 4));
}
// One name and value pair as a type 28 record. The client sends its own parameters under the same
// type, as the request test below checks.
std::string param(const std::string& name, const std::string& value) {
    return wire::record(28, wire::var(name, 4) + wire::var(value, 4));
}
// The client prints the words of this record as they stand, with no prefix and no line end added,
// so a caller that wants a line end puts it into the text.
std::string text(const std::string& t) { return wire::record(17, wire::var(t, 5)); }
// The client puts "Error Message: " before this text and a line end after it. The number 9 does
// not appear in what it prints.
std::string error(const std::string& t) { return wire::record(4, wire::number(9, 6) + wire::var(t, 3)); }

// Base of the network tests. It fills the settings the client reads and leaves the other end of
// the connection to the test: a double with scripted steps, a port that refuses, or a listener.
class CliNetTest : public agreq::ClientTest {
protected:
    // Settings for a client that talks without SSL. The protocol version 13 set here is the one
    // the request test expects to find again in the message header, so the two have to change
    // together.
    CliNetTest() {
        tables_.set("CONFIG", {{"PROTOCOL_VERSION", "13"},
                               {"QRNSHOST", "qrnsrv"},
                               {"LOGICAL_AGENT_NAME", "agentA"},
                               {"COMMOPT", "SSL=N"},
                               {"TCP_IP_TIMEOUT", "5"},
                               {"UTTIMEOUT", "20"},
                               {"WAIT_TIME_BEFORE_SOCKET_CLOSE", "0"}});
    }

    using Fn = int (*)(int, char**);
    Ran call(Fn fn, std::vector<std::string> args) { return run(fn, std::move(args)); }
    // Adds the address of the other end behind the caller's arguments, so port 5000 gives
    // "-AGCMNDATA 5000/30". The pair lands after a "-ULV_OUTPUT" marker if the caller gave one;
    // the request test shows that the client still does not count host and port as outputs.
    static std::vector<std::string> at(int port, std::vector<std::string> args) {
        args.insert(args.end(), {"-ULV_HOST", "127.0.0.1", "-AGCMNDATA", std::to_string(port) + "/30"});
        return args;
    }
};

// ---------------------------------------------------------------- replies

struct ReplyCase {
    const char* name;
    // Sent in this order in one answer step. The order matters, because a later response record
    // overrides the result of an earlier one.
    std::vector<std::string> records;
    // The client's functions return 1 for success; the failures in this table give 2.
    int rc;
    // Compared for equality, so one additional character on standard output fails the case.
    std::string out;                  // the whole output
    // An empty list checks nothing about the console.
    std::vector<std::string> err;     // parts the console holds
};
// GoogleTest finds this by argument-dependent lookup when it prints a parameter. Without it a
// failing case would be shown as a dump of the structure's bytes.
void PrintTo(const ReplyCase& c, std::ostream* os) { *os << c.name; }

class CliNetReply : public CliNetTest, public ::testing::WithParamInterface<ReplyCase> {};

TEST_P(CliNetReply, EveryRecordIsPrintedByItsTypeUntilTheAgentCloses) {
    const ReplyCase& c = GetParam();
    // The double follows its steps in order: it takes the request first, then sends the records,
    // then closes. The close tells the client that no more records follow.
    SchedServerDouble agent({SchedStep::read(), SchedStep::answer(c.records), SchedStep::close()});
    const Ran r = call(AG_CLI_net_main, at(agent.port(), {"-ULV_CLASS", "GENERAL", "-ULV_ACTION", "GO"}));
    // Joined before the checks, so that the double has gone through its steps and no thread
    // outlives a failed expectation.
    agent.join();
    EXPECT_EQ(r.rc, c.rc) << r.err;
    EXPECT_EQ(r.out, c.out);
    for (const std::string& part : c.err) EXPECT_TRUE(has(r.err, part)) << part << "\n--- console:\n" << r.err;
}

// Parameter names are padded to 20 columns: OUT1 gets 16 blanks before the tab. A text alone is
// printed but gives 2, since no response record reported success. Response texts go to the console
// with a full stop added, so "went wrong" becomes "went wrong.". Of the codes 5 and then 0 the
// last one sets the result, 1, though the first text is still shown. An unknown type is named and
// does not spoil a good response, whereas a record that claims more than the message holds turns
// even a good response into 2.
INSTANTIATE_TEST_SUITE_P(
    Replies, CliNetReply,
    ::testing::Values(
        ReplyCase{"ResponseWithParameters", {response(0, "", 2), param("OUT1", "hello"), param("N", "")}, 1,
                  "\tOUT1                \t=\t'hello'\n\tN                   \t=\t''\n", {}},
        ReplyCase{"OnlyATextIsAFailure", {text("just words\n")}, 2, "just words\n", {}},
        ReplyCase{"AnErrorRecord", {error("not allowed")}, 2, "Error Message: not allowed\n", {}},
        ReplyCase{"AFailedResponsePrintsItsText", {response(5, "went wrong")}, 2, "", {"went wrong."}},
        ReplyCase{"TheLastResponseDecides", {response(5, "first"), response(0, "")}, 1, "", {"first."}},
        ReplyCase{"AnUnknownTypeIsNamed", {wire::record(9, ""), response(0, "")}, 1, "", {"Unknown DSECT  type 9."}},
        ReplyCase{"ARecordRunningPastTheMessageIsRefused", {response(0, ""), "2700999999"}, 2, "",
                  {"Can not retrieve results from the Agent."}}),
    [](const auto& info) { return std::string(info.param.name); });

// The same answer as in the case of the failed response above, which leaves standard output
// untouched. With -DBGLVL 1 the outcome line appears there. It shows the agent's code 5, while the
// function itself returns 2.
TEST_F(CliNetTest, AtDebugLevelOneTheOutcomeIsPrinted) {
    SchedServerDouble agent({SchedStep::read(), SchedStep::answer({response(5, "went wrong")}), SchedStep::close()});
    const Ran r = call(AG_CLI_net_main,
                       at(agent.port(), {"-ULV_CLASS", "GENERAL", "-ULV_ACTION", "GO", "-DBGLVL", "1"}));
    agent.join();
    EXPECT_EQ(r.rc, 2);
    EXPECT_EQ(r.out, "Request Failed rc = 5.\n");
}

// ---------------------------------------------------------------- the requests

TEST_F(CliNetTest, AnObjectCallGoesAsAGeneralRequestWithItsParametersInOrder) {
    SchedServerDouble agent({SchedStep::read(), SchedStep::answer({response(0, "")}), SchedStep::close()});
    // "-ULV_OUTPUT" divides the list: ORDERNO before it is an input, JOBSTATUS after it is an
    // output. The value behind the marker belongs to the marker and is not a parameter of the
    // call.
    const Ran r = call(AG_CLI_net_main, at(agent.port(), {"-ULV_CLASS", "JOB", "-ULV_ACTION", "TRACK", "-ORDERNO",
                                                          "0001a", "-ULV_OUTPUT", "-", "-JOBSTATUS", "-"}));
    agent.join();
    ASSERT_EQ(r.rc, 1) << r.err;
    const std::vector<SchedMessage> got = agent.received();
    // An assertion and not an expectation, because got[0] is read next and must exist.
    ASSERT_EQ(got.size(), 1u);
    const SchedMessage& m = got[0];
    ASSERT_TRUE(m.header_ok);
    EXPECT_EQ(m.version, "13");
    EXPECT_EQ(m.appid, "CM");
    // The blank is part of the field: the double hands over the field at its full width, so "G"
    // alone would not match.
    EXPECT_EQ(m.sid, "G ");
    EXPECT_EQ(m.mid, "R");
    EXPECT_EQ(m.last, "T");
    EXPECT_EQ(m.seq, 1);
    EXPECT_EQ(m.appl_type, "CLI");   // the module, which this version's header carries as its type
    // One type 26 record for the call plus one type 28 record for each of the two parameters.
    // Class and action travel inside the first record; host and port are not among the records.
    ASSERT_EQ(m.records.size(), 3u);
    EXPECT_EQ(m.records[0].first, 26);
    // Fields keeps its place in the record: a read returns the next field and moves on. The order
    // of the checks below is therefore the order of the fields on the wire, and leaving one out
    // shifts the rest.
    Fields f{m.records[0].second};
    EXPECT_EQ(f.var4(), "JOB");
    // No -ULV_MODE was given, so this is the mode the client fills in by itself.
    EXPECT_EQ(f.var4(), "ACTION");
    EXPECT_EQ(f.var4(), "TRACK");
    EXPECT_EQ(f.number(), 1);   // inputs
    EXPECT_EQ(f.number(), 1);   // outputs
    std::vector<std::pair<std::string, std::string>> params;
    for (std::size_t i = 1; i < m.records.size(); ++i) {
        EXPECT_EQ(m.records[i].first, 28);
        Fields p{m.records[i].second};
        // Read into a variable first. C++ leaves the order in which function arguments are
        // evaluated open, so two var4() calls inside one emplace_back() could swap name and value.
        std::string name = p.var4();
        params.emplace_back(name, p.var4());
    }
    // Inputs come before outputs, and an output keeps the value given on the command line, here
    // "-".
    EXPECT_EQ(params, (std::vector<std::pair<std::string, std::string>>{{"ORDERNO", "0001a"}, {"JOBSTATUS", "-"}}));
}

TEST_F(CliNetTest, ATableChangeGoesAsAnAdministrationRequestWithTheValueScrambledOnRequest) {
    SchedServerDouble agent({SchedStep::read(), SchedStep::answer({response(0, "")}), SchedStep::close()});
    // Action, parameter name and the -CRYPT answer are given in lower case on purpose: the checks
    // below expect UPDATE and DBGLVL, and the value has to arrive scrambled although the answer
    // was a small y.
    const Ran r = call(AG_CLI_net_cfg, at(agent.port(), {"-TABLE", "MYTAB", "-ACTION", "update", "-PARAMETER",
                                                         "dbglvl", "-VALUE", "secret", "-CRYPT", "y"}));
    agent.join();
    ASSERT_EQ(r.rc, 1) << r.err;
    const std::vector<SchedMessage> got = agent.received();
    ASSERT_EQ(got.size(), 1u);
    ASSERT_EQ(got[0].records.size(), 2u);
    EXPECT_EQ(got[0].sid, "G ");
    // A table change has its own record type, 30, where an object call has 26. The parameter that
    // follows is again a separate record.
    EXPECT_EQ(got[0].records[0].first, 30);
    Fields f{got[0].records[0].second};
    EXPECT_EQ(f.var4(), "BACKEND");
    EXPECT_EQ(f.var4(), "MYTAB");
    EXPECT_EQ(f.var4(), "ACTION");
    EXPECT_EQ(f.var4(), "UPDATE");
    EXPECT_EQ(f.number(), 2);
    Fields p{got[0].records[1].second};
    EXPECT_EQ(p.var4(), "DBGLVL");
    const std::string value = p.var4();
    // The six characters of "secret" arrive as 128 hexadecimal digits, so the length sent does not
    // follow the length of the value. 128 digits make 64 bytes, which agrees with the limit of 64
    // characters tested below.
    EXPECT_EQ(value.size(), 128u);
    EXPECT_EQ(value.find_first_not_of("0123456789abcdef"), std::string::npos) << value;
    char plain[256] = {};
    // GM_PARAM_unscramble_value() works in place, so the digits are copied into a writable buffer.
    // Its 256 bytes leave room for the 128 digits and the terminator.
    std::snprintf(plain, sizeof plain, "%s", value.c_str());
    // Returns 1 on success. It is asserted, since after a failure the buffer would not hold a
    // value worth comparing.
    ASSERT_EQ(GM_PARAM_unscramble_value(plain), 1);
    EXPECT_STREQ(plain, "secret");
}

// None of these calls goes through at(), so the client is given no host or port. Each must stop at
// its own check of the parameters and name the one at fault.
TEST_F(CliNetTest, BadParametersAreNamedBeforeAnyConnection) {
    Ran r = call(AG_CLI_net_cfg, {"-ACTION", "UPDATE"});
    EXPECT_EQ(r.rc, 2);
    EXPECT_TRUE(has(r.err, "Parameter TABLE is mandatory.")) << r.err;
    r = call(AG_CLI_net_cfg, {"-TABLE", "MYTAB"});
    EXPECT_EQ(r.rc, 2);
    EXPECT_TRUE(has(r.err, "Parameter ACTION is mandatory.")) << r.err;
    // 65 characters are one more than the limit of 64, the smallest value that has to be refused.
    // The limit belongs to encryption, which is why -CRYPT Y is needed to reach this message.
    r = call(AG_CLI_net_cfg, {"-TABLE", "MYTAB", "-ACTION", "UPDATE", "-PARAMETER", "K", "-VALUE",
                              std::string(65, 'v'), "-CRYPT", "Y"});
    EXPECT_EQ(r.rc, 2);
    EXPECT_TRUE(has(r.err, "Value of parameter 'K' is longer than the 64 characters that can be encrypted")) << r.err;
    r = call(AG_CLI_net_main, {"-ULV_ACTION", "GO"});
    EXPECT_EQ(r.rc, 2);
    EXPECT_TRUE(has(r.err, "ULV_CLASS can not be determined.")) << r.err;
}

TEST_F(CliNetTest, CommretcntTwoMakesThreeAttemptsWithThePauseBetween) {
    // This form of the double takes no steps: it stands for a port on which connections are
    // refused, so each attempt fails at connecting.
    SchedServerDouble refusing{SchedServerDouble::Refusing{}};
    // Has to be in place before the client runs. The pauses then advance the fake clock, and the
    // two minutes they add up to are not spent in real time.
    testsupport::ScopedFakeClock clock;
    // COMMRETCNT counts the attempts after the first, so 2 gives 1 + 2 = 3 attempts.
    const Ran r = call(AG_CLI_net_cfg, at(refusing.port(), {"-TABLE", "MYTAB", "-ACTION", "RESET", "-COMMRETCNT",
                                                            "2", "-COMMRETSLP", "60"}));
    EXPECT_NE(r.rc, 1);
    EXPECT_TRUE(has(r.err, "Failed to connect to the Agent on '127.0.0.1', port:'" + refusing.port_text() +
                               "/30' after 3 attempts."))
        << r.err;
    // Three attempts have two pauses between them: 2 x 60 s = 120000 ms. A third pause after the
    // last attempt would bring 180000 ms, which the upper bound excludes, while short waits
    // elsewhere in the client still fit in between.
    EXPECT_GE(clock->slept_ms(), 120000);
    EXPECT_LT(clock->slept_ms(), 180000);
}

// ---------------------------------------------------------------- against the agent's listener

// A listening socket on a free port of 127.0.0.1; a forked child takes one connection and serves
// it with the listener's request thread and its real handlers. The control module the agent binds
// is the scripted double; the child reports the module's calls and the inputs of its last call.
class CliAgentTest : public CliNetTest {
protected:
    // The socket is bound and listening before the child is forked. The kernel then queues the
    // client's connection even if the child has not reached accept() yet, so no retry or delay is
    // needed.
    CliAgentTest() {
        tables_.scripted_module("CLI");
        fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
        // Zeroed, so the port stays 0 and the kernel picks a free one at bind(). getsockname()
        // reads the choice back below.
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
        ::listen(fd_, 1);
        // Both input and output of getsockname(): it must hold the size of the buffer before the
        // call.
        socklen_t len = sizeof a;
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
        port_ = ntohs(a.sin_port);
    }
    // Closes the parent's descriptor. The forked child has its own copy, which ends with the
    // child.
    ~CliAgentTest() override { ::close(fd_); }

    // The module's calls joined by ';' and the inputs of the call named.
    struct Seen {
        // Each call is followed by its own ';', so the list ends with one: "Connect;GENERAL
        // GO;Disconnect;".
        std::string calls;
        std::string input;
    };
    // Runs one client call against one forked agent. The child accepts, serves the request and
    // then reports two lines: the module's calls, and the inputs of the call named by asked. The
    // parent runs the client meanwhile and reads the two lines afterwards. A test that cares about
    // the client's side alone leaves out the last two arguments.
    Ran served(Fn fn, const std::vector<std::string>& args, const std::string& asked = "", Seen* seen = nullptr) {
        const std::string dir = tap_.dir().path();
        const int listen_fd = fd_;
        FakeCliModule& module = module_;
        testsupport::Child agent([&](testsupport::Child& c) {
            OS_PROC_set_prod_dir(dir.c_str());
            // The codes 10 and 11 tell a failed start from a failed accept. They reach the test
            // through agent.wait(), which expects 0.
            if (OS_PROC_init("AG", 0, nullptr) != 1) return 10;
            // The listening socket is still a blocking one, so the child waits here until the
            // client connects.
            const int fd = ::accept(listen_fd, nullptr, nullptr);
            if (fd < 0) return 11;
            // As the listener hands it over: non-blocking, with the session's time-out, here
            // one second so that a request that waits for parts never coming ends soon.
            ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
            OS_COMM_SESSION s = agreq::session_on(fd);
            s.timeout = 1;
            // Runs the whole request in this thread of the child and returns when it is done. The
            // module's calls are complete from here on, so they may be reported.
            ag_main_serve_request(&s);
            std::string calls = module.calls();
            // The report is read line by line. Line ends left inside the list would end the first
            // line early, and the parent would take the second call for the inputs.
            for (char& ch : calls) ch = ch == '\n' ? ';' : ch;
            c.write_line(calls);
            c.write_line(module.input(asked));
            return 0;
        });
        Ran r = call(fn, at(port_, args));
        // A braced list is evaluated from left to right, so the first line goes to calls and the
        // second to input. The order has to match the two write_line() calls of the child.
        Seen got{agent.read_line(), agent.read_line()};
        if (seen != nullptr) *seen = got;
        EXPECT_EQ(agent.wait(), 0);
        return r;
    }

    FakeCliModule module_;
    int fd_ = -1;
    int port_ = 0;
};

TEST_F(CliAgentTest, ATableChangeSentToTheAgentIsSaved) {
    const Ran r = served(AG_CLI_net_cfg, {"-TABLE", "MYTAB", "-ACTION", "UPDATE", "-PARAMETER", "dbglvl", "-VALUE", "4"});
    EXPECT_EQ(r.rc, 1) << r.err;
    // The agent's message spells the path with a backslash, while the file itself is found under
    // DATA/ with a forward slash, as the next step reads it.
    EXPECT_TRUE(has(r.err, "File 'DATA\\MYTAB.dat' Saved.")) << r.err;
    const std::string table = tap_.dir().read("DATA/MYTAB.dat");
    // The parameter was given as dbglvl; the table holds the name in capitals.
    EXPECT_TRUE(has(table, "DBGLVL")) << table;
}

TEST_F(CliAgentTest, ATableNameLeavingTheDataFolderIsRefusedByTheAgent) {
    const Ran r = served(AG_CLI_net_cfg, {"-TABLE", "..\\evil", "-ACTION", "UPDATE", "-PARAMETER", "K", "-VALUE", "v"});
    EXPECT_EQ(r.rc, 2);
    EXPECT_TRUE(has(r.err, "Invalid Attribute 'DSECT_BE_NAME' value: '..\\evil'.")) << r.err;
    // One level above DATA is the agent's directory itself, so this is where a file written under
    // that name would have turned up.
    EXPECT_FALSE(tap_.dir().exists("evil.dat"));
}

// An object call the client sends runs on the module the agent binds, as it runs in process.
struct ObjectCallCase {
    const char* name;
    std::vector<std::string> args;
    // What the module double does when it is called. It is loaded before the child is forked.
    FakeCliScript script;
    int rc;
    std::string out;                // the whole output
    std::vector<std::string> err;   // parts the console holds
    std::string calls;              // the module's calls
    // Selects whose inputs the child reports, spelled as in the list of calls, for instance
    // "SYSOUT DataOpen".
    std::string call;               // the call whose inputs are checked
    std::string input;              // its inputs
};
void PrintTo(const ObjectCallCase& c, std::ostream* os) { *os << c.name; }

// Fills a script for the module double. Outputs are NAME=value pairs and sysout is a list of
// pieces, both divided by '|'. The texts pass through "%s", so a percent sign in them is not taken
// as a format, and a text longer than its field is cut and stays terminated.
FakeCliScript object_script(const char* outputs, int action_rc = 0, const char* error = "", const char* sysout = "") {
    FakeCliScript s;
    std::snprintf(s.outputs, sizeof s.outputs, "%s", outputs);
    s.action_rc = action_rc;
    std::snprintf(s.error, sizeof s.error, "%s", error);
    std::snprintf(s.sysout, sizeof s.sysout, "%s", sysout);
    return s;
}

class CliObjectCall : public CliAgentTest, public ::testing::WithParamInterface<ObjectCallCase> {};

TEST_P(CliObjectCall, RunsOnTheModuleTheAgentBinds) {
    const ObjectCallCase& c = GetParam();
    // Must come before served(), which forks the agent and sends the request at once.
    module_.script(c.script);
    Seen seen;
    const Ran r = served(AG_CLI_net_main, c.args, c.call, &seen);
    EXPECT_EQ(r.rc, c.rc) << r.err;
    EXPECT_EQ(r.out, c.out) << r.err;
    for (const std::string& part : c.err) EXPECT_TRUE(has(r.err, part)) << part << " in " << r.err;
    EXPECT_EQ(seen.calls, c.calls);
    EXPECT_EQ(seen.input, c.input);
}

// OUT1 was sent as "ignored" and comes back as the module's "done"; OUT2, which the module leaves
// out, comes back blank and not as "x". An output the module adds brings a ReleaseAttr call. "no
// such order.." ends in two full stops because the client adds one to the response text it gets.
// The three data pieces are joined with nothing between them, and the stream is closed with
// COMMIT. A bad mode or module name is refused before the module is connected.
INSTANTIATE_TEST_SUITE_P(
    Calls, CliObjectCall,
    ::testing::Values(
        ObjectCallCase{"AnActionAnswersItsOutputParameters",
                       {"-ULV_CLASS", "GENERAL", "-ULV_ACTION", "GO", "-IN1", "a", "-IN2", "b c", "-ULV_OUTPUT", "-",
                        "-OUT1", "ignored", "-OUT2", "x"},
                       object_script("OUT1=done"),
                       1,
                       "\tOUT1                \t=\t'done'\n\tOUT2                \t=\t''\n",
                       {},
                       "Connect;GENERAL GO;Disconnect;",
                       "GENERAL GO",
                       "IN1=a IN2=b c"},
        ObjectCallCase{"AnOutputTheModuleAddsIsAnsweredToo",
                       {"-ULV_CLASS", "GENERAL", "-ULV_ACTION", "GO", "-ULV_OUTPUT", "-", "-OUT1", "x"},
                       object_script("OUT1=1|EXTRA=2"),
                       1,
                       "\tOUT1                \t=\t'1'\n\tEXTRA               \t=\t'2'\n",
                       {},
                       "Connect;GENERAL GO;ReleaseAttr;Disconnect;",
                       "GENERAL GO",
                       ""},
        ObjectCallCase{"APrivateOutputIsMasked",
                       {"-ULV_CLASS", "GENERAL", "-ULV_ACTION", "GO", "-ULV_OUTPUT", "-", "-PASSWORD", "-"},
                       object_script("PASSWORD=secret"),
                       1,
                       "\tPASSWORD            \t=\t'Private Data'\n",
                       {},
                       "Connect;GENERAL GO;Disconnect;",
                       "GENERAL GO",
                       ""},
        ObjectCallCase{"AFailingActionIsTold",
                       {"-ULV_CLASS", "GENERAL", "-ULV_ACTION", "GO", "-IN1", "a"},
                       object_script("", 1, "no such order"),
                       2,
                       "",
                       {"GO failed: no such order.."},
                       "Connect;GENERAL GO;Disconnect;",
                       "GENERAL GO",
                       "IN1=a"},
        ObjectCallCase{"AnObjectsDataIsSentAsItsPieces",
                       {"-ULV_CLASS", "SYSOUT", "-ULV_MODE", "DATA", "-IN1", "a"},
                       object_script("", 0, "", "one|two|three"),
                       1,
                       "onetwothree",
                       {},
                       "Connect;SYSOUT DataOpen OPEN_MODE=READ;SYSOUT DataRead room=30719 NAVIGATE=NEXT;"
                       "SYSOUT DataRead room=30719 NAVIGATE=NEXT;SYSOUT DataRead room=30719 NAVIGATE=NEXT;"
                       "SYSOUT DataClose CLOSE_MODE=COMMIT;Disconnect;",
                       "SYSOUT DataOpen",
                       "IN1=a OPEN_MODE=READ"},
        ObjectCallCase{"AnUnknownModeIsRefused",
                       {"-ULV_CLASS", "JOB", "-ULV_MODE", "SOMETHING", "-ULV_ACTION", "GO"},
                       object_script(""),
                       2,
                       "Error Message: Invalid ULV_MODE: 'SOMETHING'.\n",
                       {},
                       "",
                       "",
                       ""},
        ObjectCallCase{"AModuleNameLeavingTheDataFolderIsRefused",
                       {"-CM_APPL_TYPE", "..\\CLI", "-ULV_CLASS", "GENERAL", "-ULV_ACTION", "GO"},
                       object_script(""),
                       2,
                       "Error Message: ..\\CLI is not installed on this agent\n",
                       {},
                       "",
                       "",
                       ""}),
    [](const auto& info) { return std::string(info.param.name); });

// The client against a running listener: the agent's own port, its accept, a request thread and
// the module it binds.
TEST_F(CliNetTest, TheClientDrivesARunningListener) {
    tables_.scripted_module("CLI");
    FakeCliModule module;
    // Set before the fork, like the settings below, so that the listener finds script and port
    // when it starts.
    module.script(object_script("OUT1=done"));
    // Zero means that no free port was found; the assertion then stops the test before the
    // listener is started.
    const int port = testsupport::free_loopback_port();
    ASSERT_NE(port, 0);
    tables_.set("CONFIG", "JAVA_AR", "N");
    tables_.set("CONFIG", "PERSISTENT_CONNECTION", "N");
    tables_.set("CONFIG", "LISTEN_INTERFACE", "127.0.0.1");
    tables_.set("CONFIG", "AGCMNDATA", std::to_string(port));
    tables_.set("CONFIG", "TCP_IP_TIMEOUT", "1");
    const std::string dir = tap_.dir().path();
    testsupport::Child listener([&](testsupport::Child&) {
        OS_PROC_set_prod_dir(dir.c_str());
        return agreq::run_listener_loop();
    });
    // The listener may still be opening its port: the client tries again a second apart.
    const Ran r = call(AG_CLI_net_main, at(port, {"-ULV_CLASS", "GENERAL", "-ULV_ACTION", "GO", "-IN1", "a",
                                                  "-COMMRETCNT", "20", "-ULV_OUTPUT", "-", "-OUT1", "x"}));
    EXPECT_EQ(r.rc, 1) << r.err;
    EXPECT_TRUE(has(r.out, "\tOUT1                \t=\t'done'\n")) << r.out << r.err;
    // The running listener loop takes this file as its order to stop. It is written after the
    // client has its answer and before wait(), which otherwise would have nothing to wait for.
    tap_.dir().write("TEMP/AGSHUT", "");
    EXPECT_EQ(listener.wait(), 0);
}

}  // namespace
