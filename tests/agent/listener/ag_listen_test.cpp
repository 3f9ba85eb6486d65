// The listener process, run in a forked child with the router and server doubles in the test:
// where it listens, its attempts, configuration changes, the shutdown signal file, the duty
// passes, the persistent router connection and its end. Each run uses short settings (one-second
// session time-outs) and bounded real waits; the child reports its handler calls, duty passes and
// the service stop through its pipe.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "agent/test_hooks.h"
#include "runtime/agent/listener/ag_main.h"
#include "runtime/agent/listener/ag_request_internal.h"
#include "runtime/core/gm_param.h"
#include "runtime/dsect/ag_dsect_msg.h"
#include "runtime/dsect/dsect_appl.h"
#include "runtime/os/os_proc.h"
#include "runtime/os/os_proc_daemon.h"
#include "runtime/os/os_sec.h"
#include "runtime/os/os_service.h"
#include "runtime/platform/plat_service.h"
#include "tests/agent/ag_request_test_util.h"
#include "tests/support/cm_scripts.h"
#include "tests/support/config_tables.h"
#include "tests/support/other_account.h"
#include "tests/support/trace_tap.h"

namespace {

using agreq::recorder;
using testsupport::Child;
using testsupport::RequestFields;
using testsupport::ListenerPeerDouble;
using testsupport::SchedMessage;

// A listening socket on a free port of 127.0.0.1 (kept open while the object lives).
class PortHolder {
public:
    PortHolder() {
        fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
        int one = 1;
        ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
        ::listen(fd_, 4);
        socklen_t len = sizeof a;
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
        port_ = ntohs(a.sin_port);
    }
    ~PortHolder() { release(); }
    void release() {
        if (fd_ >= 0) ::close(fd_);
        fd_ = -1;
    }
    int port() const { return port_; }

private:
    int fd_ = -1;
    int port_ = 0;
};

// A port that was free a moment ago.
int free_port() {
    PortHolder h;
    return h.port();
}

std::string ping_request(const std::string& siid = "100001200005", const std::string& qrnhost = "qrnsrv") {
    DSECT d;
    DSECT_APPL_create_ping("13", &d);
    RequestFields req;
    req.siid = siid;
    req.qrnhost = qrnhost;
    req.records = agreq::packed(d);
    DSECT_ONE_delete(&d);
    return testsupport::framed_request(req);
}

// While it lives, the listener program run as the service admits this account, and its stop
// sequence records the daemons it would stop instead of stopping the machine's.
struct ServiceProgramHooks {
    ServiceProgramHooks() { ::setenv(agent_programs::kTestHooksEnv, "admin,record-stops", 1); }
    ~ServiceProgramHooks() { ::unsetenv(agent_programs::kTestHooksEnv); }
};

class AgListenTest : public ::testing::Test {
protected:
    AgListenTest() {
        tap.dir().write("DATA/MSGTBL.dat",
                        "0019 START %s %s %s %s %s %s\n0020 STOP %s %s %s %s\n0043 FAILED %s %s %s %s %s %s\n"
                        "0052 SIGNAL %s %s\n0009 WARNING %s\n0053 STARTED %s %s %s %s %s\n0045 CMDOWN %s\n0046 CMSTOP %s %s\n");
        params.set("CONFIG", "AGENT_DIR", tap.dir().path());
        OS_PROC_set_prod_dir(tap.dir().path().c_str());   // not the one an earlier test left
        AG_MAIN_reset_hosts_line_for_test();   // the default admission is noted once per process
        params.set("CONFIG", "COMMOPT", "SSL=N");
        params.set("CONFIG", "PROTOCOL_VERSION", "13");
        params.set("CONFIG", "QRNSHOST", "qrnsrv");
        params.set("CONFIG", "LOGICAL_AGENT_NAME", "agentA");
        params.set("CONFIG", "FIX_NUMBER", "9.0.21.100");
        params.set("CONFIG", "TCP_IP_TIMEOUT", "1");
        params.set("CONFIG", "COMMRETSLP", "1");
        params.set("CONFIG", "COMMRETCNT", "2");
        params.set("CONFIG", "PERSISTENT_CONNECTION", "Y");
        params.set("CONFIG", "WAIT_TIME_BEFORE_SOCKET_CLOSE", "0");
        params.set("CONFIG", "CMLIST", "FAKE");
        params.set("CONFIG", "STOP_CM_PARALLEL", "N");
        params.set("FAKE", "CM_LIB_NAME", "scripted_cm");
        params.set("FAKE", "CM_DIR", FAKECM_DIR);
        recorder().calls.clear();
        recorder().rc = 1;
    }

    // The listener in a child: handlers, duty passes and the service stop report to the test;
    // with confirm_pings the ping handler also answers each ping with a confirmation.
    void start() {
        const bool confirm = confirm_pings;
        child = std::make_unique<Child>([confirm](Child& c) {
            recorder().child_fd = c.to_parent_fd();
            AG_MAIN_HANDLERS h = agreq::recording_handlers();
            h.duty_pass = [](int*, int*, int*) { recorder().add("duty"); };
            if (confirm) {
                h.ping = [](DSECT_HEADER* header, DSECT*, OS_COMM_SESSION* session, int* after, ULVError*) {
                    *after = 0;
                    recorder().add("ping");
                    return AG_DSECT_send_confirm_dsect(session, header, "L");
                };
            }
            AG_MAIN_set_handlers_for_test(&h);
            OS_PROC_daemon_hooks d{};
            d.shutdown_agent_service = [] {
                recorder().add("service-shutdown");
                OS_PROC_set_shutdown(1);
            };
            d.agent_service_user = [](char* out, std::size_t size) {
                std::snprintf(out, size, "svcuser");
                return 1;
            };
            OS_PROC_set_daemon_hooks(&d);
            return AG_MAIN_loop(0, nullptr);
        });
    }
    // Starts the listener on a free port of its own (AR_AG_COMM_PORT); the port.
    int start_on_free_port() {
        const int port = free_port();
        params.set("CONFIG", "AR_AG_COMM_PORT", std::to_string(port));
        start();
        return port;
    }
    // The next line of the child that is not a duty pass (or "<eof>").
    std::string next_call() {
        for (;;) {
            std::string l = child->read_line();
            if (l != "call duty") return l;
            ++duties;
        }
    }
    // Asks the listener to stop through the signal file; its exit code.
    int stop() {
        tap.dir().write("TEMP/AGSHUT", "");
        std::string l;
        while ((l = next_call()) != "<eof>") lines.push_back(l);
        return child->wait();
    }
    std::string daily_log() const { return tap.dir().daily_log(); }
    std::string traces() const {
        std::string all;
        std::error_code ec;
        for (const auto& e : std::filesystem::directory_iterator(tap.dir().path() + "/PROCLOG", ec)) {
            all += tap.dir().read("PROCLOG/" + e.path().filename().string());
        }
        return all;
    }
    static int occurrences(const std::string& text, const std::string& part) {
        int n = 0;
        for (std::size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
        return n;
    }
    // Waits (at most 20 s) until the traces hold the text at least n times.
    bool wait_for_trace(const std::string& part, int n) {
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (std::chrono::steady_clock::now() < until) {
            if (occurrences(traces(), part) >= n) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        return false;
    }

    testsupport::TraceTap tap{1};
    testsupport::ConfigTables params{tap.dir()};
    testsupport::BindingModule cm;   // FAKE, which the listener stops when it ends
    std::unique_ptr<Child> child;
    bool confirm_pings = false;
    std::vector<std::string> lines;
    int duties = 0;
};

TEST_F(AgListenTest, ByDefaultItListensForTheRouterAndEndsOnTheSignalFileStoppingTheModules) {
    const int port = free_port();
    params.set("CONFIG", "AR_AG_COMM_PORT", std::to_string(port));
    for (const char* f : {"TEMP/router_is_alive", "TEMP/listener_is_alive", "TEMP/tracker_is_alive"}) {
        tap.dir().write(f, "");
    }
    start();
    ListenerPeerDouble router;
    ASSERT_TRUE(router.connect(port));
    router.send(ping_request());
    EXPECT_EQ(next_call(), "call ping");
    EXPECT_TRUE(router.closed_by_agent());
    EXPECT_EQ(stop(), 0);
    EXPECT_EQ(lines, std::vector<std::string>{"call service-shutdown"});
    EXPECT_GE(duties, 1);
    EXPECT_FALSE(tap.dir().exists("TEMP/AGSHUT"));
    const std::string log = daily_log();
    EXPECT_EQ(occurrences(log, "START "), 1) << log;
    EXPECT_NE(log.find("Y SSL=N svcuser 0.21.100"), std::string::npos) << log;
    EXPECT_NE(log.find("SIGNAL ALL Shutdown signal"), std::string::npos) << log;
    EXPECT_EQ(occurrences(log, "STOP AG "), 1) << log;
    EXPECT_NE(log.find("CMSTOP FAKE"), std::string::npos) << log;
    EXPECT_NE(log.find("CMDOWN FAKE"), std::string::npos) << log;
    EXPECT_NE(tap.dir().read("FAKECM.calls").find("Shutdown"), std::string::npos);
    for (const char* f : {"TEMP/router_is_alive", "TEMP/listener_is_alive", "TEMP/tracker_is_alive"}) {
        EXPECT_FALSE(tap.dir().exists(f)) << f;
    }
}

// A refused peer never becomes the router connection: its request gets the refusal, the
// connection is closed, and the router that connects next is served on it.
TEST_F(AgListenTest, ARouterConnectionFromARefusedAddressGetsItsRefusalAndIsClosed) {
    params.set("CONFIG", "PERSISTENT_AR_AG_CONNECTION", "Y");
    params.set("CONFIG", "JAVA_AR", "Y");
    params.set("CONFIG", "AUTHORIZED_QRN_IP", "10.9.9.9|127.0.0.1");
    const int port = start_on_free_port();
    ListenerPeerDouble refused;
    ASSERT_TRUE(refused.connect(port, 10000, "127.0.0.2"));
    refused.send(ping_request());
    SchedMessage answer;
    ASSERT_TRUE(refused.read(&answer)) << traces();
    ASSERT_EQ(answer.first_type(), 4);
    EXPECT_NE(answer.records[0].second.find("is unauthorized for this agent"), std::string::npos);
    EXPECT_TRUE(refused.closed_by_agent());
    ListenerPeerDouble router;
    ASSERT_TRUE(router.connect(port));
    for (int i = 0; i < 2; ++i) {
        router.send(ping_request());
        EXPECT_EQ(next_call(), "call ping");
    }
    EXPECT_EQ(stop(), 0);
    EXPECT_EQ(lines, std::vector<std::string>{"call service-shutdown"});
}

TEST_F(AgListenTest, ARefusedSessionGetsTheRefusalText) {
    params.set("CONFIG", "AUTHORIZED_QRN_IP", "10.9.9.9");
    const int port = start_on_free_port();
    ListenerPeerDouble router;
    for (int i = 0; i < 2; ++i) {
        ASSERT_TRUE(router.connect(port, 10000, "127.0.0.2"));
        router.send(ping_request());
        SchedMessage answer;
        ASSERT_TRUE(router.read(&answer)) << traces();
        ASSERT_EQ(answer.first_type(), 4);
        EXPECT_NE(answer.records[0].second.find("is unauthorized for this agent"), std::string::npos);
    }
    EXPECT_EQ(stop(), 0);
    EXPECT_EQ(lines, std::vector<std::string>{"call service-shutdown"});
}

// Without AUTHORIZED_QRN_IP and QRNPERMHOSTS the server named by QRNSHOST gets in, another
// address of this very host does not; "*" in both lets everybody in.
TEST_F(AgListenTest, WithoutListsOnlyTheServerHostGetsInAndAStarLetsEverybodyIn) {
    params.set("CONFIG", "QRNSHOST", "127.0.0.3");
    const int port = start_on_free_port();
    auto ping_from = [&](const char* address, const char* qrnhost, SchedMessage* answer) {
        ListenerPeerDouble peer;
        if (!peer.connect(port, 10000, address)) return false;
        peer.send(ping_request("100001200005", qrnhost));
        // An admitted ping is answered by the recording handler, which sends nothing.
        if (!peer.read(answer, 20000)) answer->records.clear();
        return true;
    };
    SchedMessage answer;
    ASSERT_TRUE(ping_from("127.0.0.2", "127.0.0.3", &answer));
    ASSERT_EQ(answer.first_type(), 4) << traces();
    EXPECT_NE(answer.records[0].second.find("Connection from IP address 127.0.0.2 is unauthorized"), std::string::npos);
    ASSERT_TRUE(ping_from("127.0.0.3", "127.0.0.3", &answer));
    ASSERT_TRUE(answer.records.empty()) << traces();
    EXPECT_EQ(next_call(), "call ping");
    const std::string log = daily_log();
    EXPECT_NE(log.find("AUTHORIZED_QRN_IP doesn't exist or empty in CONFIG. Only the local host and the scheduler server "
                       "hosts '127.0.0.3' will be authorized."),
              std::string::npos)
        << log;
    EXPECT_NE(log.find("key 'QRNPERMHOSTS' not found or empty in table CONFIG. Allowing only the server host '127.0.0.3' "
                       "and the local host"),
              std::string::npos)
        << log;

    params.set("CONFIG", "AUTHORIZED_QRN_IP", "*");
    params.set("CONFIG", "QRNPERMHOSTS", "*");
    // The listener sees the change at its next turn: a peer accepted before that is still refused.
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    do {
        ASSERT_TRUE(ping_from("127.0.0.2", "elsewhere", &answer));
    } while (!answer.records.empty() && std::chrono::steady_clock::now() < until);
    ASSERT_TRUE(answer.records.empty()) << traces();
    EXPECT_EQ(next_call(), "call ping");
    ASSERT_TRUE(ping_from("127.0.0.3", "elsewhere", &answer));
    ASSERT_TRUE(answer.records.empty()) << traces();
    EXPECT_EQ(next_call(), "call ping");
    EXPECT_EQ(stop(), 0);
}

// The daily-log lines every agent process writes, and the stop line of a requested shutdown.
TEST_F(AgListenTest, StartFailedStartedAndStoppedLinesCarryTheirArguments) {
    Child c([](Child&) {
        OS_PROC_daemon_hooks d{};
        d.agent_service_user = [](char* out, std::size_t size) {
            std::snprintf(out, size, "svcuser");
            return 1;
        };
        OS_PROC_set_daemon_hooks(&d);
        AG_MAIN_write_agent_start_failed_msg_to_daily_log("AT", "no port");
        AG_MAIN_write_agent_start_msg_to_daily_log("ATW001", "worker");
        AG_MAIN_request_shutdown();
        AG_MAIN_request_shutdown();
        return OS_PROC_is_shutdown() == 1 ? 0 : 1;
    });
    EXPECT_EQ(c.wait(), 0);
    const std::string log = daily_log();
    const std::string pid = std::to_string(c.pid());
    EXPECT_NE(log.find(" svcuser 0.21.100 " + pid + " no port"), std::string::npos) << log;
    EXPECT_NE(log.find("FAILED AT "), std::string::npos) << log;
    EXPECT_NE(log.find("STARTED ATW001 "), std::string::npos) << log;
    EXPECT_NE(log.find(" 0.21.100 " + pid + " worker"), std::string::npos) << log;
    EXPECT_EQ(occurrences(log, "STOP AG "), 1) << log;
    EXPECT_NE(log.find(" 0.21.100 " + pid), std::string::npos) << log;
}

// Without LISTEN_INTERFACE, and with a blank one, the listener listens on every interface.
TEST_F(AgListenTest, WithoutTheRouterItListensOnAllInterfacesOnTheServerPort) {
    for (const char* iface : {static_cast<const char*>(nullptr), "", "  "}) {
        const std::string name = iface == nullptr ? "no LISTEN_INTERFACE" : "LISTEN_INTERFACE '" + std::string(iface) + "'";
        const int port = free_port();
        params.set("CONFIG", "JAVA_AR", "N");
        params.set("CONFIG", "PERSISTENT_CONNECTION", "N");
        params.set("CONFIG", "AGCMNDATA", std::to_string(port));
        params.set("CONFIG", "AR_AG_COMM_PORT", "1");
        if (iface != nullptr) params.set("CONFIG", "LISTEN_INTERFACE", iface);
        start();
        ListenerPeerDouble server;
        ASSERT_TRUE(server.connect(port)) << name;
        server.send(ping_request());
        EXPECT_EQ(next_call(), "call ping") << name;
        EXPECT_EQ(stop(), 0) << name;
        EXPECT_NE(traces().find("Listening on interface :''"), std::string::npos) << name;
    }
}

TEST_F(AgListenTest, MissingCommunicationDataFailsTheStartWithItsDailyLogLine) {
    params.erase("CONFIG", "PERSISTENT_CONNECTION");
    params.set("CONFIG", "AR_AG_COMM_PORT", std::to_string(free_port()));
    start();
    EXPECT_EQ(child->wait(), 2);
    const std::string log = daily_log();
    EXPECT_NE(log.find("FAILED AG "), std::string::npos) << log;
    EXPECT_NE(log.find("Failed to load communication data"), std::string::npos) << log;
    EXPECT_EQ(log.find("START "), std::string::npos) << log;
    EXPECT_EQ(log.find("STOP "), std::string::npos) << log;
}

TEST_F(AgListenTest, AnEndpointThatCannotOpenIsTriedCommretcntPlusOneTimesThenTheListenerEnds) {
    PortHolder busy;
    params.set("CONFIG", "JAVA_AR", "N");
    params.set("CONFIG", "PERSISTENT_CONNECTION", "N");
    params.set("CONFIG", "LISTEN_INTERFACE", "127.0.0.1");
    params.set("CONFIG", "AGCMNDATA", std::to_string(busy.port()));
    params.set("CONFIG", "COMMRETCNT", "0");
    start();
    // It never listened: it ends as a start-up that failed does, and says so in the daily log in
    // place of a start and a stop.
    EXPECT_EQ(child->wait(), 1);
    // One attempt: the server is set up once (a second attempt would try it again).
    const std::string all = traces();
    EXPECT_EQ(occurrences(all, "trying to start server on address 127.0.0.1 and port " + std::to_string(busy.port())), 1)
        << all;
    EXPECT_NE(all.find("Failed to establish connection"), std::string::npos);
    const std::string log = daily_log();
    EXPECT_NE(log.find("FAILED AG "), std::string::npos) << log;
    EXPECT_NE(log.find("1 attempts failed (is the port taken by another program?)"), std::string::npos) << log;
    EXPECT_EQ(occurrences(log, "START "), 0) << log;
    EXPECT_EQ(occurrences(log, "STOP AG "), 0) << log;
}

TEST_F(AgListenTest, ABusyRouterPortMovesAndTheNewPortIsSaved) {
    PortHolder busy;
    params.set("CONFIG", "AR_AG_COMM_PORT", std::to_string(busy.port()));
    start();
    const std::string key = "AR_AG_COMM_PORT ";
    std::string moved;
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (moved.empty() && std::chrono::steady_clock::now() < until) {
        std::istringstream in(tap.dir().read("DATA/CONFIG.dat"));
        for (std::string l; std::getline(in, l);) {
            if (l.rfind(key, 0) == 0 && l.substr(key.size()) != std::to_string(busy.port())) moved = l.substr(key.size());
        }
        if (moved.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    ASSERT_FALSE(moved.empty());
    ListenerPeerDouble router;
    ASSERT_TRUE(router.connect(std::stoi(moved)));
    router.send(ping_request());
    EXPECT_EQ(next_call(), "call ping");
    EXPECT_EQ(stop(), 0);
}

TEST_F(AgListenTest, TheSleepIsTakenOverWithoutReconnectWhileATimeOutChangeReconnects) {
    params.set("CONFIG", "DBGLVL", "2");
    const int port = start_on_free_port();
    ListenerPeerDouble router;
    ASSERT_TRUE(router.connect(port));
    router.send(ping_request());
    EXPECT_EQ(next_call(), "call ping");
    const std::string seen = "Table CONFIG was modified";
    const std::string reconnect = "reconnect & reset connect count";
    const int loads = occurrences(traces(), seen);
    params.set("CONFIG", "COMMRETSLP", "0");
    ASSERT_TRUE(wait_for_trace(seen, loads + 1));
    EXPECT_EQ(occurrences(traces(), "changed from '1' to '0'"), 1);
    EXPECT_EQ(occurrences(traces(), reconnect), 0);
    params.set("CONFIG", "TCP_IP_TIMEOUT", "2");
    ASSERT_TRUE(wait_for_trace(reconnect, 1));
    ASSERT_TRUE(router.connect(port));
    router.send(ping_request());
    EXPECT_EQ(next_call(), "call ping");
    EXPECT_EQ(stop(), 0);
}

TEST_F(AgListenTest, DutyPassesRunAtTheFirstTurnAndThenEveryTimeOut) {
    start_on_free_port();
    EXPECT_EQ(child->read_line(), "call duty");
    const auto begun = std::chrono::steady_clock::now();
    EXPECT_EQ(child->read_line(), "call duty");
    EXPECT_GE(std::chrono::steady_clock::now() - begun, std::chrono::milliseconds(900));
    EXPECT_EQ(stop(), 0);
}

// The listener program as the agent service: the stand-ins answer, the signal file stops the
// service through the service manager, whose stop sequence ends the process.
TEST_F(AgListenTest, TheListenerProgramServesAsTheAgentServiceUntilTheSignalFileStopsIt) {
    ::setenv("ZAD2A_SETENV_MORVEX_AGENT_NAME", "Default", 1);
    OS_SEC_set_admin_for_test(1);
    ServiceProgramHooks hooks;
    const int port = free_port();
    params.set("CONFIG", "AR_AG_COMM_PORT", std::to_string(port));
    ASSERT_EQ(std::system((std::string(P_QRNAG_PATH) + " install > /dev/null 2>&1").c_str()), 0);
    ASSERT_EQ(OS_SERVICE_start_service("qrnag"), 1);
    ListenerPeerDouble router;
    ASSERT_TRUE(router.connect(port));
    router.send(ping_request());
    SchedMessage answer;
    ASSERT_TRUE(router.read(&answer));
    // The ping is confirmed with its general parameters, the fixed additions last.
    ASSERT_EQ(answer.first_type(), 28);
    EXPECT_EQ(answer.mid, "C");
    EXPECT_NE(answer.records.back().second.find("ZIZ_LIMIT_NUMBER_OF_JOBS"), std::string::npos);
    tap.dir().write("TEMP/AGSHUT", "");
    plat::ServiceStatus status;
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (std::chrono::steady_clock::now() < until &&
           !(plat::service_control().query_status("qrnag", &status) == 0 && status.state == plat::kServiceStopped)) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    EXPECT_EQ(status.state, plat::kServiceStopped);
    EXPECT_FALSE(tap.dir().exists("TEMP/AGSHUT"));
    EXPECT_EQ(tap.dir().read("stops.record"), "4\n9\n13\n14\n");
    const std::string log = daily_log();
    EXPECT_NE(log.find("SIGNAL ALL Shutdown signal"), std::string::npos) << log;
    EXPECT_NE(log.find("STOP AG_SVC "), std::string::npos) << log;
}

// The listener service whose port another program holds has not started: instead of reporting
// that it runs with nothing listening, the service stops, its status naming the failed start (the
// status a start that gave up ends with), and the daily log has the failed start alone.
TEST_F(AgListenTest, AListenerServiceThatCannotListenStopsWithTheStatusOfAFailedStart) {
    ::setenv("ZAD2A_SETENV_MORVEX_AGENT_NAME", "Default", 1);
    OS_SEC_set_admin_for_test(1);
    ServiceProgramHooks hooks;
    PortHolder busy;
    params.set("CONFIG", "JAVA_AR", "N");
    params.set("CONFIG", "PERSISTENT_CONNECTION", "N");
    params.set("CONFIG", "LISTEN_INTERFACE", "127.0.0.1");
    params.set("CONFIG", "AGCMNDATA", std::to_string(busy.port()));
    params.set("CONFIG", "COMMRETCNT", "0");
    ASSERT_EQ(std::system((std::string(P_QRNAG_PATH) + " install > /dev/null 2>&1").c_str()), 0);
    ASSERT_EQ(OS_SERVICE_start_service("qrnag"), 1);
    plat::ServiceStatus status;
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (std::chrono::steady_clock::now() < until &&
           !(plat::service_control().query_status("qrnag", &status) == 0 && status.state == plat::kServiceStopped)) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    EXPECT_EQ(status.state, plat::kServiceStopped);
    EXPECT_EQ(status.win32_exit_code, static_cast<std::uint32_t>(plat::kServiceSpecificError));
    EXPECT_EQ(status.specific_exit_code, 2u);
    // It gave up on its own: no stop sequence ran.
    EXPECT_FALSE(tap.dir().exists("stops.record"));
    const std::string log = daily_log();
    EXPECT_NE(log.find("FAILED AG "), std::string::npos) << log;
    EXPECT_NE(log.find("the listener cannot listen on port " + std::to_string(busy.port())), std::string::npos) << log;
    EXPECT_EQ(log.find("START "), std::string::npos) << log;
    EXPECT_EQ(log.find("STOP AG "), std::string::npos) << log;
}

// ---------------------------------------------------------------- floods

// A number of a process's status in /proc ("Threads:", "VmRSS:" in kB), -1 when missing.
long status_of(pid_t pid, const std::string& field) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    for (std::string l; std::getline(in, l);) {
        if (l.rfind(field, 0) == 0) return std::stol(l.substr(field.size()));
    }
    return -1;
}
// Threads and open descriptors of a process.
int threads_of(pid_t pid) { return static_cast<int>(status_of(pid, "Threads:")); }
int descriptors_of(pid_t pid) {
    int n = 0;
    std::error_code ec;
    for (auto it = std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec);
         !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
        ++n;
    }
    return n;
}

struct Holdings {
    int threads = 0;
    int descriptors = 0;
};
// What the process holds once it has been idle a moment: each count when it stayed the same for
// half a second (looked at for at most 30 s).
Holdings settled(pid_t pid) {
    auto one = [pid](int (*count)(pid_t)) {
        int last = count(pid);
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        for (int same = 0; same < 5 && std::chrono::steady_clock::now() < until;) {
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
            const int now = count(pid);
            same = now == last ? same + 1 : 0;
            last = now;
        }
        return last;
    };
    Holdings h;
    h.threads = one(threads_of);
    h.descriptors = one(descriptors_of);
    return h;
}
// Waits (at most seconds) until the process holds no more than before; what it holds then.
Holdings back_to(pid_t pid, const Holdings& before, int seconds) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    while (std::chrono::steady_clock::now() < until &&
           (threads_of(pid) > before.threads || descriptors_of(pid) > before.descriptors)) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return Holdings{threads_of(pid), descriptors_of(pid)};
}

// Connections that send nothing hold a request thread each until their read times out; beyond the
// bound they wait in the accept queue, and a ping that arrives meanwhile is served in its turn.
TEST_F(AgListenTest, AFloodOfIdleConnectionsRunsAtMostTheBoundOfRequestThreadsAndLeavesNothingBehind) {
    constexpr int kBound = 4;
    constexpr int kFlood = 40;
    params.set("CONFIG", "MAX_REQUEST_THREADS", std::to_string(kBound));
    params.set("CONFIG", "DBGLVL", "1");
    const int port = start_on_free_port();
    ListenerPeerDouble first;
    ASSERT_TRUE(first.connect(port));
    first.send(ping_request());
    ASSERT_TRUE(first.closed_by_agent(30000));
    EXPECT_EQ(next_call(), "call ping");
    // What the listener holds between requests, once the first request's thread is gone.
    const Holdings before = settled(child->pid());

    std::vector<std::unique_ptr<ListenerPeerDouble>> flood;
    for (int i = 0; i < kFlood; ++i) {
        flood.push_back(std::make_unique<ListenerPeerDouble>());
        ASSERT_TRUE(flood.back()->connect(port));
    }
    ListenerPeerDouble ping;
    ASSERT_TRUE(ping.connect(port));
    ping.send(ping_request());
    int most = 0;
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(3);
    while (std::chrono::steady_clock::now() < until) {
        most = std::max(most, threads_of(child->pid()));
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    // A thread that has given its place back may still be on its way out (a few of them, on a slow
    // machine); without the bound there would be one thread per connection.
    EXPECT_LE(most, before.threads + 2 * kBound);
    EXPECT_TRUE(ping.closed_by_agent(60000)) << traces();
    EXPECT_EQ(next_call(), "call ping");
    EXPECT_TRUE(wait_for_trace("4 request threads are running; new requests wait until one ends", 1));

    flood.clear();
    const Holdings after = back_to(child->pid(), before, 60);
    EXPECT_EQ(after.threads, before.threads);
    EXPECT_EQ(after.descriptors, before.descriptors);
    EXPECT_EQ(stop(), 0);
}

// Peers from 127.0.0.2, an address not authorised, flood the listener while the server pings it
// from an admitted address: some trickle bytes that begin no frame, some send the frame of a
// 16 MB message and its bytes as fast as the agent takes them, some stay silent, and each that
// the agent closes connects again. Their refusals run beside the request threads: the pings are
// answered, at most the few refusal threads run beside the request threads, and after the flood
// the threads, descriptors and resident memory are back where they were.
class AgListenFlood : public AgListenTest {
protected:
    AgListenFlood() {
        params.set("CONFIG", "AUTHORIZED_QRN_IP", "127.0.0.1");
        params.set("CONFIG", "TCP_IP_TIMEOUT", "2");
        params.set("CONFIG", "MAX_REQUEST_THREADS", std::to_string(kRequestThreads));
        params.set("CONFIG", "DBGLVL", "1");
    }
    // Sends a ping from the admitted address on a connection of its own: false when none opened.
    bool send_ping(ListenerPeerDouble& server, const std::string& siid) {
        if (!server.connect(port)) return false;
        server.send(ping_request(siid));
        return true;
    }

    static constexpr int kRequestThreads = 2;
    int port = 0;
};

TEST_F(AgListenFlood, RefusedPeersTakeNoRequestThreadAndTheServersPingsAreAnswered) {
    constexpr int kPeers = 60;
    constexpr long kMemorySlackKb = 16 * 1024;
    confirm_pings = true;
    port = start_on_free_port();
    {
        ListenerPeerDouble first;
        ASSERT_TRUE(send_ping(first, "100001200000"));
        SchedMessage answer;
        ASSERT_TRUE(first.read(&answer, 30000)) << traces();
        EXPECT_EQ(answer.mid, "C");
        EXPECT_TRUE(first.closed_by_agent(30000));
    }
    const Holdings before = settled(child->pid());
    const long resident = status_of(child->pid(), "VmRSS:");

    // Every third peer trickles, every third sends a large message, the others keep silent.
    const std::string large_frame = "a 01000000";
    const std::string chunk(256 * 1024, 'L');
    std::vector<std::unique_ptr<ListenerPeerDouble>> flood;
    auto connect_peer = [&](int i) {
        auto& p = flood[static_cast<std::size_t>(i)];
        if (!p->connect(port, 10000, "127.0.0.2")) return;
        if (i % 3 == 1) ::send(p->fd(), large_frame.data(), large_frame.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    };
    for (int i = 0; i < kPeers; ++i) {
        flood.push_back(std::make_unique<ListenerPeerDouble>());
        connect_peer(i);
    }
    int most = 0;
    int answered = 0;
    int reconnects = 0;
    ListenerPeerDouble server;
    ASSERT_TRUE(send_ping(server, "100001200001"));
    const auto begun = std::chrono::steady_clock::now();
    const auto until = begun + std::chrono::seconds(30);
    // Two pings answered (the second sent when the first was), and at least three seconds of flood.
    while (std::chrono::steady_clock::now() < until &&
           (answered < 2 || std::chrono::steady_clock::now() - begun < std::chrono::seconds(3))) {
        for (int i = 0; i < kPeers; ++i) {
            auto& p = flood[static_cast<std::size_t>(i)];
            if (p->fd() < 0 || !p->quiet_for(0)) {
                // Closed by the agent (what else arrives is a refusal): connect again.
                char buf[4096];
                const long r = p->fd() < 0 ? 0 : ::recv(p->fd(), buf, sizeof buf, MSG_DONTWAIT);
                if (r == 0 || (r < 0 && errno != EAGAIN && errno != EWOULDBLOCK)) {
                    connect_peer(i);
                    ++reconnects;
                    continue;
                }
            }
            if (i % 3 == 0) ::send(p->fd(), "zzzzzzzzzz", 10, MSG_NOSIGNAL | MSG_DONTWAIT);
            if (i % 3 == 1) ::send(p->fd(), chunk.data(), chunk.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
        }
        if (answered < 2 && !server.quiet_for(0)) {
            SchedMessage answer;
            ASSERT_TRUE(server.read(&answer, 30000)) << traces();
            EXPECT_EQ(answer.mid, "C");
            if (++answered < 2) {
                ASSERT_TRUE(send_ping(server, "100001200002"));
            }
        }
        most = std::max(most, threads_of(child->pid()));
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    EXPECT_EQ(answered, 2) << traces();
    EXPECT_GT(reconnects, 0);
    // The request threads and the refusals' few; a thread that has given its place back may still
    // be on its way out (a few, on a slow machine). Without the bounds there would be one thread
    // per connection.
    EXPECT_LE(most, before.threads + kRequestThreads + AG_MAIN_REFUSALS_AT_ONCE + 4);
    EXPECT_TRUE(wait_for_trace("refusals are being answered: further connections from addresses not authorised are "
                               "closed at once",
                               1));

    flood.clear();
    server.close();
    const Holdings after = back_to(child->pid(), before, 30);
    EXPECT_EQ(after.threads, before.threads);
    EXPECT_EQ(after.descriptors, before.descriptors);
#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
    // Under the sanitizers freed memory is held back on purpose (the address sanitizer's
    // quarantine, the thread sanitizer's shadow of every byte touched): the bound holds in the
    // plain build only.
    EXPECT_LE(status_of(child->pid(), "VmRSS:"), resident + kMemorySlackKb);
#else
    (void)resident;
    (void)kMemorySlackKb;
#endif
    EXPECT_EQ(stop(), 0);
}

// Another account of this machine floods the listener from 127.0.0.1, an address the list admits:
// it holds a few thousand connections open, then connects and closes as fast as it can. Each of
// its connections is judged by its socket's owner with one question to the kernel, however many
// connections the machine has: the server's pings, sent one after another meanwhile, are each
// answered within a generous bound.
TEST_F(AgListenFlood, AnotherAccountsFloodFromThisMachineLeavesTheServersPingsAnswered) {
    if (::geteuid() != 0) GTEST_SKIP() << "only root can flood as another account";
    static constexpr int kHeld = 3000;
    static constexpr int kFloodSeconds = 6;
    constexpr auto kBound = std::chrono::seconds(15);
    confirm_pings = true;
    port = start_on_free_port();
    {
        ListenerPeerDouble first;
        ASSERT_TRUE(send_ping(first, "100001200000"));
        SchedMessage answer;
        ASSERT_TRUE(first.read(&answer, 30000)) << traces();
    }
    const int target = port;
    Child flood([target](Child& c) {
        rlimit files{};
        ::getrlimit(RLIMIT_NOFILE, &files);
        files.rlim_cur = files.rlim_max;
        ::setrlimit(RLIMIT_NOFILE, &files);
        if (!testsupport::become(testsupport::nobody())) return 10;
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        to.sin_port = htons(static_cast<std::uint16_t>(target));
        auto connected = [&to] {
            const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
            if (fd >= 0 && ::connect(fd, reinterpret_cast<const sockaddr*>(&to), sizeof to) == 0) return fd;
            if (fd >= 0) ::close(fd);
            return -1;
        };
        std::vector<int> held;
        for (int i = 0; i < kHeld; ++i) {
            const int fd = connected();
            if (fd < 0) break;
            held.push_back(fd);
        }
        c.write_line("held " + std::to_string(held.size()));
        long made = 0;
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(kFloodSeconds);
        while (std::chrono::steady_clock::now() < until) {
            const int fd = connected();
            if (fd < 0) continue;
            ::close(fd);
            ++made;
        }
        c.write_line("made and closed " + std::to_string(made));
        return 0;
    });
    const std::string held = flood.read_line();
    ASSERT_EQ(held.rfind("held ", 0), 0u) << held;
    int answered = 0;
    auto slowest = std::chrono::steady_clock::duration::zero();
    while (flood.running()) {
        const auto sent = std::chrono::steady_clock::now();
        ListenerPeerDouble server;
        ASSERT_TRUE(server.connect(port, 15000));
        server.send(ping_request("100001200001"));
        SchedMessage answer;
        ASSERT_TRUE(server.read(&answer, 15000)) << "ping " << answered + 1 << " unanswered";
        EXPECT_EQ(answer.mid, "C");
        slowest = std::max(slowest, std::chrono::steady_clock::now() - sent);
        ++answered;
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
    const std::string made = flood.read_line();
    EXPECT_EQ(flood.wait(), 0);
    const auto slowest_ms = std::chrono::duration_cast<std::chrono::milliseconds>(slowest).count();
    std::printf("the flood: %s, %s; %d pings answered, the slowest in %lld ms\n", held.c_str(), made.c_str(), answered,
                static_cast<long long>(slowest_ms));
    EXPECT_GE(answered, 3);
    EXPECT_LT(slowest, kBound);
    EXPECT_TRUE(wait_for_trace("Connections from this machine by the account 'nobody' (uid 65534) are refused", 1));
    EXPECT_EQ(stop(), 0);
}

// ---------------------------------------------------------------- the persistent router connection

class AgListenPersistentTest : public AgListenTest {
protected:
    AgListenPersistentTest() {
        params.set("CONFIG", "PERSISTENT_AR_AG_CONNECTION", "Y");
        params.set("CONFIG", "JAVA_AR", "Y");
        port = free_port();
        params.set("CONFIG", "AR_AG_COMM_PORT", std::to_string(port));
    }
    int port = 0;
};

TEST_F(AgListenPersistentTest, OneConnectionCarriesManyRequestsAndOnlyTheListenerClosesIt) {
    recorder().rc = 2;   // every request is answered on the connection with an error record
    start();
    ListenerPeerDouble router;
    ASSERT_TRUE(router.connect(port));
    for (int i = 0; i < 5; ++i) {
        router.send(ping_request("10000120000" + std::to_string(i)));
        SchedMessage answer;
        ASSERT_TRUE(router.read(&answer));
        EXPECT_EQ(answer.first_type(), 4);
        EXPECT_EQ(answer.siid, "10000120000" + std::to_string(i));
        EXPECT_EQ(next_call(), "call ping");
    }
    EXPECT_TRUE(router.quiet_for(300));
    EXPECT_EQ(stop(), 0);
    EXPECT_TRUE(router.closed_by_agent(1000));
}

TEST_F(AgListenPersistentTest, PartsOfAGeneralRequestReachOneThread) {
    start();
    ListenerPeerDouble router;
    ASSERT_TRUE(router.connect(port));
    DSECT d;
    DSECT_APPL_create_general_param("13", &d, "NAME", "value");
    RequestFields part;
    part.sid = "G ";
    part.last = " ";
    part.siid = "G00000000001";
    part.records = agreq::packed(d);
    DSECT_ONE_delete(&d);
    router.send(testsupport::framed_request(part));
    part.last = "L";
    router.send(testsupport::framed_request(part));
    EXPECT_EQ(next_call(), "call general parts=1");
    EXPECT_EQ(stop(), 0);
}

TEST_F(AgListenPersistentTest, TwentyFourFailedReadsCloseTheConnectionAndANewOneIsAccepted) {
    start();
    ListenerPeerDouble router;
    ASSERT_TRUE(router.connect(port));
    std::string bad;
    for (int i = 0; i < 24; ++i) bad += "a zzzzzzzz";
    router.send(bad);
    EXPECT_TRUE(router.closed_by_agent(20000));
    ASSERT_TRUE(router.connect(port));
    router.send(ping_request());
    EXPECT_EQ(next_call(), "call ping");
    EXPECT_EQ(stop(), 0);
}

// Before the listener has decided, the persistent mode is the thread's CONFIG: a set, a reload of
// a changed file, a table gone and back are each seen by the next question, and while the
// look-ups' traces are on every question makes them again.
TEST(AgListenPersistentMode, FollowsTheThreadsConfigUntilTheListenerDecides) {
    testsupport::TraceTap tap(0);
    GM_PARAM_clear();
    auto write_config = [&](const char* persistent, const char* java_ar, int second) {
        const std::string path = tap.dir().path() + "/DATA/CONFIG.dat";
        std::ofstream(path) << "PERSISTENT_AR_AG_CONNECTION " << persistent << "\nJAVA_AR " << java_ar << "\n";
        std::filesystem::last_write_time(path, std::filesystem::file_time_type::clock::now() +
                                                   std::chrono::seconds(second));
    };
    write_config("Y", "Y", 1);
    EXPECT_EQ(ag_main_persistent_ar_ag(), 1);
    EXPECT_EQ(ag_main_persistent_ar_ag(), 1);
    ASSERT_EQ(GM_PARAM_set("CONFIG", "JAVA_AR", "N"), 1);
    EXPECT_EQ(ag_main_persistent_ar_ag(), 0);
    write_config("Y", "Y", 2);
    EXPECT_EQ(ag_main_persistent_ar_ag(), 0);   // the thread's copy until it is loaded again
    ASSERT_EQ(GM_PARAM_load("CONFIG", GM_PARAM_LOAD_NOFORCE), 1);
    EXPECT_EQ(ag_main_persistent_ar_ag(), 1);
    std::filesystem::remove(tap.dir().path() + "/DATA/CONFIG.dat");
    ASSERT_EQ(GM_PARAM_load("CONFIG", GM_PARAM_LOAD_NOFORCE), 2);
    EXPECT_EQ(ag_main_persistent_ar_ag(), 0);
    EXPECT_EQ(ag_main_persistent_ar_ag(), 0);
    write_config("Y", "Y", 3);
    EXPECT_EQ(ag_main_persistent_ar_ag(), 1);   // a table not loaded is tried again
    OS_DIAG_set_debug_level(4);
    tap.clear();
    EXPECT_EQ(ag_main_persistent_ar_ag(), 1);
    EXPECT_EQ(ag_main_persistent_ar_ag(), 1);
    int lookups = 0;
    for (const std::string& l : tap.all()) lookups += l.find("GM_PARAM_get: rc = 1, table:'CONFIG'") != std::string::npos;
    EXPECT_EQ(lookups, 4);
    GM_PARAM_clear();
}

}  // namespace
