// The tiny host (examples/host/tiny_host.c) as a user runs it: in a copy of the example agent
// directory made ready by its prepare.sh, against the container double, each step's result on
// its own line.
#include <gtest/gtest.h>

#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "tests/doubles/container_double.h"
#include "tests/doubles/kestrio_host.h"
#include "tests/e2e/example_agent.h"
#include "tests/support/agent_dir.h"

namespace {

constexpr const char* kConnectTest = "VIRTUAL_BAPI_FOR_CONNECT_TEST";

// Each test gets its own agent directory and container double. SetUp joins them by writing the
// double's port into the prepared configuration, run() starts the host on that directory, and the
// tests then compare the host's printed lines with the requests the double recorded.
class TinyHostTest : public ::testing::Test {
protected:
    TinyHostTest() : dbl(agent.path()) {}

    void SetUp() override {
        std::string why;
        ASSERT_TRUE(e2e::prepare_example_agent(e2e::example_agent_dir(), e2e::build_tree(), agent.path(), &why))
            << why;
        // What a user sets after preparing: the container's port and the account's password.
        const std::string conf = "cm/SAP/data/QRNSAP_container_conf.xml";
        // The port differs from the prepared file's value and is known only from the double, so it
        // is patched in before the host starts.
        agent.write(conf, e2e::with_element(agent.read(conf), "Port", std::to_string(dbl.port())));
        agent.write("DATA/sapacc.dat", e2e::with_value(agent.read("DATA/sapacc.dat"), "XBP20ACC", "SAPR3-PASSWD",
                                                      "Tiny-Secret-5"));
        const auto ok = [](const std::string& text) {
            return testsupport::ContainerReply{testsupport::ContainerReply::kAnswer, text, 0, true};
        };
        // Both replies are scripted before listen(), so no request can arrive ahead of its answer.
        dbl.script(kConnectTest, {ok(testsupport::BapiReplyBuilder(kConnectTest).str())});
        dbl.script("BAPI_USER_GETLIST", {ok(testsupport::BapiReplyBuilder("BAPI_USER_GETLIST")
                                                .table("RETURN", {}, 0)
                                                .table("USERLIST", {{{"USERNAME", "ANNA"}}, {{"USERNAME", "BEN"}}}, 0)
                                                .str())});
        dbl.listen();
    }

    // Runs the tiny host from another directory with these arguments; its output lines.
    std::vector<std::string> run(const std::vector<std::string>& args, int* code) {
        std::vector<std::string> argv = {TINY_HOST_PATH};
        argv.insert(argv.end(), args.begin(), args.end());
        // The output file lies inside the agent directory, so it belongs to this test alone.
        const std::string out = agent.path() + "/tiny_host.out";
        *code = e2e::run_program(argv, out);
        // The whole text stays in the member as well, for failure messages and for checks on lines
        // that steps() drops.
        output = e2e::read_file(out);
        std::vector<std::string> lines;
        std::istringstream in(output);
        for (std::string l; std::getline(in, l);) lines.push_back(l);
        return lines;
    }

    int requests_of(const std::string& key) const {
        int n = 0;
        // The comparison adds 1 for a matching key and 0 otherwise.
        for (const auto& r : dbl.requests()) n += r.key() == key;
        return n;
    }

    // Declared before dbl because the constructor passes agent.path() to it; members are built in
    // declaration order and destroyed in reverse.
    testsupport::AgentDir agent;
    testsupport::ContainerDouble dbl;
    std::string output;
};

// The lines without the list's reply ("  | ..."), the banner and the count of pieces read.
std::vector<std::string> steps(const std::vector<std::string>& lines) {
    std::vector<std::string> out;
    for (const std::string& l : lines) {
        if (l.rfind("  | ", 0) == 0) continue;
        // Only the success form with its opening bracket is shortened, so a failed load or read
        // keeps its full text and shows up in the comparison.
        if (l.rfind("load cm/SAP/exe/Kestrio.so: ok (", 0) == 0) {
            out.push_back("load: ok");
        } else if (l.rfind("list read: ok (", 0) == 0) {
            out.push_back("list read: ok");
        } else {
            out.push_back(l);
        }
    }
    return out;
}

TEST_F(TinyHostTest, ConnectsWithTheExampleAccountListsTheSapUsersThroughTheContainerAndDisconnects) {
    int code = -1;
    const auto lines = run({agent.path()}, &code);
    EXPECT_EQ(code, 0) << output;
    EXPECT_EQ(steps(lines), (std::vector<std::string>{"agent directory " + agent.path() + ": ok", "load: ok",
                                                      "init: ok", "connect XBP20ACC: ok",
                                                      "list of SAP users (LIST GETOWNERSLIST): ok",
                                                      "list read: ok", "list closed: ok",
                                                      "disconnect: ok", "term: ok"}))
        << output;
    // The names stand in the reply lines that steps() removes, so they are sought in the
    // unfiltered output.
    EXPECT_NE(output.find("<SAPR3-Owner>ANNA</SAPR3-Owner>"), std::string::npos) << output;
    EXPECT_NE(output.find("<SAPR3-Owner>BEN</SAPR3-Owner>"), std::string::npos) << output;
    EXPECT_EQ(requests_of(kConnectTest), 1);
    EXPECT_EQ(requests_of("BAPI_USER_GETLIST"), 1);
    // The password never reaches the module's traces.
    EXPECT_EQ(testsupport::read_trace_files(agent.path()).find("Tiny-Secret-5"), std::string::npos);
}

TEST_F(TinyHostTest, AnAccountTheAccountsFileLacksFailsItsConnectWithTheReasonAndTheHostStillEndsCleanly) {
    int code = -1;
    const auto lines = run({agent.path(), "NOSUCHACC"}, &code);
    EXPECT_EQ(code, 1) << output;
    const auto got = steps(lines);
    // Six lines are the directory, load, init, connect, disconnect and term. The assertion must
    // stop the test here, since got[3] to got[5] are indexed below.
    ASSERT_EQ(got.size(), 6u) << output;
    // The module's code and reason follow.
    EXPECT_EQ(got[3].rfind("connect NOSUCHACC: failed (1): ", 0), 0u) << got[3];
    // Being longer than the bare prefix proves that some text follows the code.
    EXPECT_GT(got[3].size(), std::string("connect NOSUCHACC: failed (1): ").size()) << got[3];
    EXPECT_EQ(got[4], "disconnect: ok");
    EXPECT_EQ(got[5], "term: ok");
    // After the failed connect no list may be requested from the container.
    EXPECT_EQ(requests_of("BAPI_USER_GETLIST"), 0);
}

TEST_F(TinyHostTest, ADirectoryNotMadeReadyByPrepareStopsAtTheLoadAndSaysWhy) {
    std::error_code ec;
    // Without the module file the directory looks unprepared to the load step, although SetUp
    // prepared it.
    std::filesystem::remove(agent.path() + "/cm/SAP/exe/Kestrio.so", ec);
    int code = -1;
    const auto lines = run({agent.path()}, &code);
    EXPECT_EQ(code, 1) << output;
    // The raw lines are counted: the directory's line and the failed load, with no disconnect or
    // term after it.
    ASSERT_EQ(lines.size(), 2u) << output;
    EXPECT_EQ(lines[1].rfind("load cm/SAP/exe/Kestrio.so: failed: ", 0), 0u) << lines[1];
    // The first and last positions differ only if the name occurs at least twice: once in the
    // step's own prefix and again in the reason. A single occurrence would give equal positions
    // and fail.
    EXPECT_NE(lines[1].find("Kestrio.so"), lines[1].rfind("Kestrio.so")) << lines[1];
}

}  // namespace
