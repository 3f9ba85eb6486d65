// Configuration-manager requests through the general-request handler: DATA\REQUESTS.dat names a
// shell utility double that records its arguments and standard input; the handler runs beside
// the listener-peer double.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "runtime/agent/services/ag_general.h"
#include "runtime/agent/services/ag_general_zelcon.h"
#include "runtime/agent/listener/ag_handlers.h"
#include "runtime/comm/gm_scrty.h"
#include "runtime/core/gm_param.h"
#include "runtime/os/os_ipc.h"
#include "runtime/os/os_proc.h"
#include "tests/agent/ag_general_test_util.h"
#include "tests/agent/ag_request_test_util.h"
#include "tests/doubles/listener_peer_double.h"
#include "tests/support/security_module.h"
#include "tests/support/trace_tap.h"

namespace {

using testsupport::ListenerPeerDouble;
using testsupport::SchedMessage;
using testsupport::TraceTap;

// Prints each argument on a line of its own, then its standard input; waits for the file "go"
// when asked to; exits with the code in the file "code" (0 when absent).
const char kUtility[] =
    "#!/bin/sh\n"
    "dir=$(dirname \"$0\")\n"
    "for a in \"$@\"; do printf '[%s]\\n' \"$a\"; done\n"
    "if [ -f \"$dir/wait\" ]; then n=0; while [ ! -f \"$dir/go\" ] && [ $n -lt 100 ]; do sleep 0.1; n=$((n+1)); done; fi\n"
    "cat\n"
    "echo oops >&2\n"
    "[ -f \"$dir/code\" ] && exit $(cat \"$dir/code\")\n"
    "exit 0\n";

class ZelconTest : public ::testing::Test {
protected:
    ZelconTest() {
        OS_PROC_set_name("qrnag");
        sec_.config().set("CONFIG", "CM_APPL_TYPE", "OS");
        sec_.config().set("CONFIG", "LOGICAL_AGENT_NAME", "agentA");
        tap_.dir().write("EXE/util.sh", kUtility);
        ::chmod((tap_.dir().path() + "/EXE/util.sh").c_str(), 0700);
        tap_.dir().write("TEMP/.keep", "");
        peer_fd_ = peer_.pair();
        session_ = agreq::session_on(peer_fd_);
    }

    std::string encrypted(const std::string& clear) {
        std::string buf(2048, '\0');
        std::snprintf(buf.data(), buf.size(), "%s", clear.c_str());
        EXPECT_EQ(GM_SCRTY_encrypt(0, buf.data(), 2047), 1);
        return buf.c_str();
    }
    void requests(const std::string& type, const std::string& section = "GET_THING") {
        tap_.dir().write("DATA/REQUESTS.dat", "[" + section + "]\nREQ_TYPE " + type + "\nEXE_DEFAULT " +
                                                  encrypted(tap_.dir().path() + "/EXE/util.sh") + "\nTIMEOUT 20\n");
    }
    std::string answer(const std::string& action, const std::string& body) {
        ULVError err{};
        const agreq::GeneralReply r =
            agreq::ask_general(&session_, peer_, agreq::agent_request(action, body), &err, 15000, during_);
        rc_ = r.rc;
        return r.text;
    }

    TraceTap tap_{4};
    testsupport::SecurityModule sec_{tap_.dir()};
    ListenerPeerDouble peer_;
    int peer_fd_ = -1;
    OS_COMM_SESSION session_{};
    int rc_ = 0;
    std::function<void()> during_;
};

const char kException[] =
    "<Error><Code>AGT7903</Code><Message>Action 'get_thing' failed</Message><Source>QRN_AGENT</Source>"
    "<Severity>E</Severity><ExtendedMessage>Quarnel/Agent: agentA</ExtendedMessage></Error>";

// Values holding blanks, quotes and the runner's own quoting characters arrive as one argument
// each; the additional attributes are one argument more; a non-zero exit is a success.
TEST_F(ZelconTest, EveryParameterIsOneArgumentAndTheExitCodeIsReported) {
    requests("1");
    tap_.dir().write("EXE/code", "3\n");
    const std::string r = answer("get_thing", "<Stdin>line in</Stdin><Parameters><A>two words</A>"
                                              "<B>say \"hi\" \\\"x</B><C>-opt</C></Parameters>"
                                              "<AdditionalAttributes>k=v w</AdditionalAttributes>");
    EXPECT_EQ(rc_, 1);
    EXPECT_NE(r.find("<get_response><Stdout>[two words]&#10;[say &quot;hi&quot; \\&quot;x]&#10;[-opt]&#10;[k=v w]&#10;"
                     "line in</Stdout><Stderr>oops&#10;</Stderr><Retcode>3</Retcode></get_response>"),
              std::string::npos)
        << r;
}

TEST_F(ZelconTest, IllegalCharactersAreRefusedUnlessTheListIsEmpty) {
    requests("1");
    struct Case {
        const char* name;
        const char* list;   // nullptr: the key is absent
        std::string body;
        bool refused;
    };
    const Case cases[] = {
        {"semicolon in a parameter", nullptr, "<Parameters><A>a;b</A></Parameters>", true},
        {"bar in the additional attributes", nullptr, "<AdditionalAttributes>a|b</AdditionalAttributes>", true},
        {"an empty list refuses nothing", "", "<Parameters><A>a;b</A></Parameters>", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.list != nullptr) sec_.config().set("CONFIG", "ILLEGAL_CHARS_IN_ZELCON_PARAM", c.list);
        GM_PARAM_load("CONFIG", GM_PARAM_LOAD_FORCE);
        const std::string r = answer("GET_THING", c.body);
        if (c.refused) {
            EXPECT_NE(r.find("<Code>AGT7914</Code><Message>Invalid characters were found in parameters list"),
                      std::string::npos)
                << r;
        } else {
            EXPECT_EQ(rc_, 1);
            EXPECT_NE(r.find("<Stdout>[a;b]&#10;</Stdout>"), std::string::npos) << r;
        }
    }
}

TEST_F(ZelconTest, UnknownActionsAndTypesAnswerTheActionException) {
    struct Case {
        const char* name;
        std::string table;
    };
    const Case cases[] = {
        {"no table", ""},
        {"no section", "[OTHER]\nREQ_TYPE 1\n"},
        {"unknown type", "[GET_THING]\nREQ_TYPE 3\n"},
        {"no type", "[GET_THING]\nTIMEOUT 3\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.table.empty()) {
            std::filesystem::remove(tap_.dir().path() + "/DATA/REQUESTS.dat");
        } else {
            tap_.dir().write("DATA/REQUESTS.dat", c.table);
        }
        const std::string r = answer("get_thing", "");
        EXPECT_NE(rc_, 1);
        EXPECT_NE(r.find(kException), std::string::npos) << r;
    }
}

TEST_F(ZelconTest, RequestXmlGoesToTheUtilityAndItsOutputIsTheAnswer) {
    requests("2");
    const std::string r = answer("get_thing", "<X>1</X>");
    EXPECT_EQ(rc_, 1);
    EXPECT_EQ(r.rfind("<?xml version='1.0' encoding='iso-8859-1'?><VEXACM><HEADER>", 0), 0u) << r;
    EXPECT_NE(r.find("<BODY><X>1</X></BODY></VEXACM></get_response></BODY></VEXACM>"), std::string::npos)
        << r;
}

// While the utility runs another thread can take the general-request lock.
TEST_F(ZelconTest, TheLockIsFreeWhileTheUtilityRuns) {
    requests("1");
    tap_.dir().write("EXE/wait", "");
    bool taken = false;
    std::thread other;
    during_ = [&] {
        other = std::thread([&] {
            std::int64_t id = 0;
            OS_IPC_sem_create(&id, "111 XML_Mutex", 30);
            taken = OS_IPC_sem_lock(id, 10000) == 1;
            if (taken) OS_IPC_sem_unlock(id);
            tap_.dir().write("EXE/go", "");
        });
    };
    const std::string r = answer("get_thing", "<Parameters><A>x</A></Parameters>");
    other.join();
    EXPECT_TRUE(taken);
    EXPECT_EQ(rc_, 1);
    EXPECT_NE(r.find("<Stdout>[x]&#10;</Stdout>"), std::string::npos) << r;
}

// A request nested far past any real one is refused before the tree parser, whose recursion
// would exhaust the listener's stack; the utility does not run. One at the bound still runs.
TEST_F(ZelconTest, ADeeplyNestedRequestIsRefusedWithTheActionException) {
    requests("1");
    auto nested = [](int levels) {
        std::string s;
        for (int i = 0; i < levels; ++i) s += "<a>";
        for (int i = 0; i < levels; ++i) s += "</a>";
        return s;
    };
    const std::string deep = answer("get_thing", "<Parameters><A>x</A></Parameters>" + nested(20000));
    EXPECT_NE(rc_, 1);
    EXPECT_NE(deep.find(kException), std::string::npos) << deep.substr(0, 2000);
    EXPECT_EQ(deep.find("<Stdout>"), std::string::npos);
    // VEXACM, BODY and the elements of the body: the body may nest a little under the bound.
    const std::string fine = answer("get_thing", "<Parameters><A>x</A></Parameters>" + nested(250));
    EXPECT_EQ(rc_, 1);
    EXPECT_NE(fine.find("<Stdout>[x]&#10;</Stdout>"), std::string::npos) << fine.substr(0, 2000);
}

}   // namespace
