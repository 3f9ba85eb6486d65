// Who may send the listener requests, and what a refused request leaves: the listener run as the
// main job runs it (on 127.0.0.1, 127.0.0.1 listed and the server on this machine) taking an
// administration request from a socket of another account and from its own, and request threads
// of refused sessions handed orders and service requests that carry in-stream scripts and CP_DATA.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "runtime/agent/listener/ag_main.h"
#include "runtime/comm/os_comm.h"
#include "runtime/os/os_proc.h"
#include "tests/agent/ag_request_test_util.h"
#include "tests/dsect/appl_test_util.h"
#include "tests/support/config_tables.h"
#include "tests/support/free_port.h"
#include "tests/support/other_account.h"
#include "tests/support/trace_tap.h"

namespace {

using testsupport::Child;
using testsupport::ListenerPeerDouble;
using testsupport::RequestFields;
using testsupport::SchedMessage;
namespace w = testsupport::sched_wire;

// An administration request that sets the key in the table.
std::string admin_update(const std::string& table, const std::string& key, const std::string& value) {
    RequestFields req;
    req.qrnhost = "127.0.0.1";
    req.records = w::record(30, w::var("TABLE", 4) + w::var(table, 4) + w::var("ACTION", 4) + w::var("UPDATE", 4) +
                                    w::number(1, 4)) +
                  w::record(28, w::var(key, 4) + w::var(value, 4));
    return testsupport::framed_request(req);
}

// The listener with the main job's settings: it listens on 127.0.0.1, admits the listed
// 127.0.0.1 and the server host 127.0.0.1, and holds the SAP module's table.
class MainJobListener : public ::testing::Test {
protected:
    MainJobListener() {
        port_ = testsupport::free_loopback_port();
        params_.set("CONFIG", {{"AGENT_DIR", tap_.dir().path()},
                               {"COMMOPT", "SSL=N"},
                               {"PROTOCOL_VERSION", "13"},
                               {"LOGICAL_AGENT_NAME", "agentA"},
                               {"LISTEN_INTERFACE", "127.0.0.1"},
                               {"AGCMNDATA", std::to_string(port_)},
                               {"AR_AG_COMM_PORT", "1"},
                               {"QRNSHOST", "127.0.0.1"},
                               {"AUTHORIZED_QRN_IP", "127.0.0.1"},
                               {"PERSISTENT_CONNECTION", "N"},
                               {"JAVA_AR", "N"},
                               {"TCP_IP_TIMEOUT", "1"},
                               {"WAIT_TIME_BEFORE_SOCKET_CLOSE", "0"}});
        params_.set("MSGTBL", "0009", "WARNING %s");
        params_.set("SAP", {{"CM_DIR", "cm\\SAP\\exe"}, {"CM_LIB_NAME", "Kestrio"}});
        OS_PROC_set_prod_dir(tap_.dir().path().c_str());
        listener_ = std::make_unique<Child>([](Child&) { return agreq::run_listener_loop(); });
    }
    ~MainJobListener() override {
        tap_.dir().write("TEMP/AGSHUT", "");
        EXPECT_EQ(listener_->wait(), 0);
        OS_PROC_set_prod_dir("");
    }

    // Sends the request from a socket of the account uid (a child that becomes it first); the
    // answer's first record type and whether it says the sender is refused, as "4 refused".
    std::string send_as(long uid, const std::string& request) {
        const int port = port_;
        Child client([uid, port, &request](Child& c) {
            if (uid != static_cast<long>(::geteuid()) &&
                !testsupport::become({static_cast<uid_t>(uid), static_cast<gid_t>(uid)})) {
                return 10;
            }
            ListenerPeerDouble peer;
            if (!peer.connect(port, 20000)) return 11;
            peer.send(request);
            SchedMessage m;
            if (!peer.read(&m, 20000)) return 12;
            std::string all;
            for (const auto& r : m.records) all += r.second;
            const bool refused = all.find("Connection from IP address 127.0.0.1 is unauthorized") != std::string::npos;
            c.write_line(std::to_string(m.first_type()) + (refused ? " refused" : " served"));
            return 0;
        });
        const std::string line = client.read_line();
        EXPECT_EQ(client.wait(), 0);
        return line;
    }

    testsupport::TraceTap tap_{1};
    testsupport::ConfigTables params_{tap_.dir()};
    int port_ = 0;
    std::unique_ptr<Child> listener_;
};

TEST_F(MainJobListener, AnotherAccountOnThisMachineCannotChangeTheModulesTableAndTheAgentsOwnCan) {
    if (::geteuid() != 0) GTEST_SKIP() << "the agent runs as root; only root can connect as another account";
    const std::string before = tap_.dir().read("DATA/SAP.dat");
    ASSERT_NE(before.find("cm\\SAP\\exe"), std::string::npos);
    EXPECT_EQ(send_as(65534, admin_update("SAP", "CM_DIR", "/tmp/theirs")), "4 refused");
    EXPECT_EQ(tap_.dir().read("DATA/SAP.dat"), before);
    EXPECT_NE(tap_.dir().daily_log().find("WARNING Connections from this machine by the account 'nobody' (uid 65534) "
                                          "are refused"),
              std::string::npos)
        << tap_.dir().daily_log();

    EXPECT_EQ(send_as(static_cast<long>(::geteuid()), admin_update("SAP", "CM_DIR", "cm\\SAP\\new")), "27 served");
    EXPECT_NE(tap_.dir().read("DATA/SAP.dat").find("cm\\SAP\\new"), std::string::npos);
}

// ---------------------------------------------------------------- what a refused request leaves

const char* const kOrderNo = "0000B";
const char* const kFiles = "0000B_0003";   // the job's files: order 0000B, run 3

std::string remote_none() {
    using appltest::var;
    return " " + var(3, "") + "00000" + "N" + var(5, "") + var(3, "") + var(2, "") + "N";
}

// An order of version 13 with an in-stream script and a CP_DATA too long to stay in the record.
std::string order_with_files() {
    using appltest::var;
    const std::string body = var(2, "mem1") + var(2, "job1") + "C" + var(3, "run.sh") + var(3, "") + var(3, "") +
                             var(2, "ops") + kOrderNo + "00003" + remote_none() + "N" + var(4, "") + var(2, "") + "Y" +
                             var(5, "echo theirs\r\n") + "000" + "0000" + "0000" + var(4, std::string(5000, 'c')) +
                             var(4, "");
    return w::record(12, body);
}

// An output-handling request of version 13 with a CP_DATA too long to stay in the record.
std::string syshnd_with_cpdata() {
    using appltest::var;
    const std::string body = "D" + var(3, "p1") + kOrderNo + "00003" + var(2, "mem1") + var(2, "job1") + "C" +
                             var(2, "ops") + var(2, "1234") + remote_none() + var(4, "/out") +
                             var(4, std::string(5000, 's'));
    return w::record(3, body);
}

// Every file of the folders, by name, with its bytes.
std::map<std::string, std::string> files_of(const testsupport::AgentDir& dir) {
    std::map<std::string, std::string> out;
    for (const char* folder : {"TEMP", "STATUS", "BACKUP"}) {
        std::error_code ec;
        for (const auto& e : std::filesystem::directory_iterator(dir.path() + "/" + folder, ec)) {
            const std::string rel = std::string(folder) + "/" + e.path().filename().string();
            out[rel] = dir.read(rel);
        }
    }
    return out;
}

class RefusedRequest : public ::testing::Test {
protected:
    RefusedRequest() {
        params_.set("CONFIG", {{"COMMOPT", "SSL=N"},
                               {"PROTOCOL_VERSION", "13"},
                               {"QRNSHOST", "127.0.0.1"},
                               {"LOGICAL_AGENT_NAME", "agentA"},
                               {"JAVA_AR", "N"},
                               {"PERSISTENT_CONNECTION", "N"},
                               {"AGENT_DIR", tap_.dir().path()},
                               {"WAIT_TIME_BEFORE_SOCKET_CLOSE", "0"},
                               {"TCP_IP_TIMEOUT", "5"}});
        params_.set("MSGTBL", "0034", "ORDER %s %s %s %s %s %s");
        // An earlier job of the same order and run: its script, CP_DATA, status and backup.
        tap_.dir().write(std::string("TEMP/INSTREAM_") + kFiles, "echo ours\n");
        tap_.dir().write(std::string("TEMP/CP_DATA_") + kFiles, "CP_DATA ours\n");
        tap_.dir().write(std::string("STATUS/") + kFiles + ".dsect", "JOBSTATUS                           4\n");
        tap_.dir().write(std::string("BACKUP/") + kFiles + ".dsect", "JOBSTATUS                           2\n");
    }

    // Runs a request thread for a session with the error (44: its peer is refused) on one end of
    // a socket pair in a child, with the runtime's own handlers; the answers it sent.
    std::vector<SchedMessage> run(const std::string& records, int session_error) {
        RequestFields req;
        req.qrnhost = "127.0.0.1";
        req.records = records;
        ListenerPeerDouble peer;
        const int theirs = peer.pair();
        const std::string dir = tap_.dir().path();
        Child child([&](Child&) {
            peer.close();
            OS_PROC_set_prod_dir(dir.c_str());
            if (OS_PROC_init("AG", 0, nullptr) != 1) return 10;
            OS_COMM_SESSION s = agreq::session_on(theirs, "127.0.0.2", session_error);
            if (OS_COMM_fork(AG_MAIN_handle_request, nullptr, &s, OS_COMM_PROC_REQUEST) != 2) return 11;
            const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
            while (::fcntl(theirs, F_GETFD) != -1) {
                if (std::chrono::steady_clock::now() > until) return 12;
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
            }
            return 0;
        });
        ::close(theirs);
        peer.send(testsupport::framed_request(req));
        std::vector<SchedMessage> answers;
        SchedMessage m;
        while (peer.read(&m, 20000)) answers.push_back(m);
        EXPECT_EQ(child.wait(), 0);
        return answers;
    }

    testsupport::TraceTap tap_{1};
    testsupport::ConfigTables params_{tap_.dir()};
};

struct RefusedCase {
    const char* name;
    std::string (*records)();
    int answer_type;          // the refusal: a job that ended (7), or an error record (4)
    int session_error;        // 44: the peer's address is refused; 0: admitted by address
    const char* perm_hosts;   // QRNPERMHOSTS, or nullptr to leave it out
    const char* refusal;      // what the answer says
    friend void PrintTo(const RefusedCase& c, std::ostream* os) { *os << c.name; }
};

class RefusedRequests : public RefusedRequest, public ::testing::WithParamInterface<RefusedCase> {};

TEST_P(RefusedRequests, LeaveTheJobsFilesAsTheyWere) {
    if (GetParam().perm_hosts != nullptr) params_.set("CONFIG", "QRNPERMHOSTS", GetParam().perm_hosts);
    const auto before = files_of(tap_.dir());
    const std::vector<SchedMessage> answers = run(GetParam().records(), GetParam().session_error);
    ASSERT_EQ(answers.size(), 1u);
    EXPECT_EQ(answers[0].first_type(), GetParam().answer_type);
    std::string all;
    for (const auto& r : answers[0].records) all += r.second;
    EXPECT_NE(all.find(GetParam().refusal), std::string::npos) << all;
    EXPECT_EQ(files_of(tap_.dir()), before);
    EXPECT_EQ(tap_.dir().daily_log().find("ORDER "), std::string::npos) << tap_.dir().daily_log();
}

constexpr const char* kAddressRefused = "Connection from IP address 127.0.0.2 is unauthorized for this agent";
// The message names the server host 127.0.0.1, which the list leaves out.
constexpr const char* kHostRefused = "Host '127.0.0.1' is not authorized";

INSTANTIATE_TEST_SUITE_P(
    Kinds, RefusedRequests,
    ::testing::Values(RefusedCase{"Order", order_with_files, 7, OS_COMM_NOT_AUTHORIZED, nullptr, kAddressRefused},
                      RefusedCase{"OutputHandling", syshnd_with_cpdata, 4, OS_COMM_NOT_AUTHORIZED, nullptr,
                                  kAddressRefused},
                      RefusedCase{"OrderOfAnUnlistedServerHost", order_with_files, 7, 0, "10.9.9.9", kHostRefused},
                      RefusedCase{"OutputHandlingOfAnUnlistedServerHost", syshnd_with_cpdata, 4, 0, "10.9.9.9",
                                  kHostRefused}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(RefusedRequest, TheSameOrderFromAnAdmittedSenderWritesItsScript) {
    run(order_with_files(), 0);
    EXPECT_EQ(tap_.dir().read(std::string("TEMP/INSTREAM_") + kFiles), "echo theirs\n");
    EXPECT_NE(tap_.dir().read(std::string("TEMP/CP_DATA_") + kFiles).find("CP_DATA ccc"), std::string::npos);
}

}  // namespace
