// An order and then a download of the job's output, sent by the server double through the
// listener running in a forked child with the runtime's own handlers and the scripted job module
// (the scripted control module). The test reads back the job's status file and the output the double
// received. Short settings (one-second session time-outs) and bounded real waits, as the other
// listener tests run.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "runtime/agent/listener/ag_main.h"
#include "runtime/os/os_proc.h"
#include "runtime/os/os_proc_daemon.h"
#include "tests/agent/ag_request_test_util.h"
#include "tests/support/cm_scripts.h"
#include "tests/support/config_tables.h"
#include "tests/support/trace_tap.h"
#include "tests/support/free_port.h"

namespace {

using testsupport::Child;
using testsupport::ListenerPeerDouble;
using testsupport::RequestFields;
using testsupport::SchedMessage;

int download_free_port() { return testsupport::free_loopback_port(); }

std::string framed(const std::string& records) {
    RequestFields req;
    req.appl_type = "FAKESUB";
    req.records = records;
    return testsupport::framed_request(req);
}

// An order record of version 13 as the server writes it: job J1, order 0000A, run 3, without
// in-stream script, ON statements, variables, capture definitions or CP data.
std::string order() {
    namespace w = testsupport::sched_wire;
    const std::string fields = w::var("J1", 2) + w::var("J1", 2) + "J" + w::var("", 3) + w::var("", 3) +
                               w::var("", 3) + w::var("ops", 2) + w::fixed("0000A", 5) + w::number(3, 5) + " " +
                               w::var("", 3) + w::number(0, 5) + "N" + w::var("", 5) + w::var("", 3) + w::var("", 2) +
                               "N" + "N" + w::var("", 4) + w::var("", 2) + "N" + w::var("", 5) + "000" + "0000" +
                               "0000" + w::var("", 4) + w::var("", 4);
    return framed(w::record(12, fields));
}

// A download request record of version 13 for the same job, without limits.
std::string download() {
    namespace w = testsupport::sched_wire;
    const std::string fields = w::fixed("0000A", 5) + w::number(3, 5) + w::var("J1", 2) + w::var("J1", 2) + "J" +
                               w::var("4711", 2) + " " + w::var("", 3) + w::number(0, 5) + "N" + w::var("", 5) +
                               w::var("", 3) + w::var("", 2) + "N" + w::var("", 4) + w::number(0, 6) +
                               w::number(0, 6);
    return framed(w::record(2, fields));
}

class OrderAndDownloadThroughTheListener : public ::testing::Test {
protected:
    OrderAndDownloadThroughTheListener() {
        tap_.dir().write("DATA/MSGTBL.dat",
                         "0034 ORDER %s %s %s owner=%s appl=%s host=%s\n"
                         "0001 SUBMITTED %s %s %s procid=%s owner=%s appl=%s\n");
        params_.set("CONFIG", "AGENT_DIR", tap_.dir().path());
        params_.set("CONFIG", "COMMOPT", "SSL=N");
        params_.set("CONFIG", "PROTOCOL_VERSION", "13");
        params_.set("CONFIG", "QRNSHOST", "qrnsrv");
        params_.set("CONFIG", "LOGICAL_AGENT_NAME", "agentA");
        params_.set("CONFIG", "FIX_NUMBER", "9.0.21.100");
        params_.set("CONFIG", "TCP_IP_TIMEOUT", "1");
        params_.set("CONFIG", "COMMRETSLP", "1");
        params_.set("CONFIG", "COMMRETCNT", "2");
        params_.set("CONFIG", "PERSISTENT_CONNECTION", "Y");
        params_.set("CONFIG", "WAIT_TIME_BEFORE_SOCKET_CLOSE", "0");
        params_.set("CONFIG", "CHECK_DISK_SPACE_IND", "N");
        params_.scripted_module("FAKESUB");
        // The job's output is the file the agent reads itself: SYSOUT\<ORDERNO>_<RUNNO>.
        params_.set("FAKESUB", "CM_OUTPUT_FILENAME_TEMPLATE", "*DEFAULT");
        port_ = download_free_port();
        params_.set("CONFIG", "AR_AG_COMM_PORT", std::to_string(port_));
    }
    ~OrderAndDownloadThroughTheListener() override {
        if (child_ != nullptr) {
            tap_.dir().write("TEMP/AGSHUT", "");
            child_->wait();
        }
        if (HasFailure()) {   // the listener's traces and daily log tell why
            std::error_code ec;
            for (const std::string folder : {"PROCLOG", "DAILYLOG"}) {
                for (const auto& e : std::filesystem::directory_iterator(tap_.dir().path() + "/" + folder, ec)) {
                    const std::string text = tap_.dir().read(folder + "/" + e.path().filename().string());
                    std::fprintf(stderr, "%s\n", text.c_str());
                }
            }
        }
    }

    // The listener in a child, with the runtime's handlers; duty passes do nothing.
    void start() {
        child_ = std::make_unique<Child>([](Child&) { return agreq::run_listener_loop(); });
    }

    // Sends one request on a session of its own: the answer's messages up to the one marked last.
    // Returns once the agent closed the session, so the request's handler has ended (the job's
    // STATUS file is written after the answer went out).
    std::vector<SchedMessage> exchange(const std::string& bytes) {
        std::vector<SchedMessage> got;
        ListenerPeerDouble server;
        if (!server.connect(port_)) return got;
        server.send(bytes);
        SchedMessage m;
        while (server.read(&m)) {
            got.push_back(m);
            if (m.last == "L") break;
        }
        EXPECT_TRUE(server.closed_by_agent());
        return got;
    }

    std::map<std::string, std::string> status_keys() const {
        return testsupport::job_file_keys(tap_.dir().read("STATUS/0000A_0003.dsect"));
    }

    testsupport::TraceTap tap_{1};
    testsupport::ConfigTables params_{tap_.dir()};
    testsupport::FakeSubmitModule module_;   // the job module, scripted before the listener forks
    std::unique_ptr<Child> child_;
    int port_ = 0;
};

TEST_F(OrderAndDownloadThroughTheListener, TheJobIsTrackedAndItsOutputArrivesWhole) {
    std::string output;
    for (int i = 0; output.size() < 100000; ++i) output += "output line " + std::to_string(i) + " of job J1\n";
    tap_.dir().write("SYSOUT/0000A_3", output);
    start();

    const auto answer = exchange(order());
    ASSERT_FALSE(answer.empty());
    EXPECT_EQ(answer.front().first_type(), 11);
    auto status = status_keys();
    EXPECT_EQ(status["JOBSTATUS"], "4");
    EXPECT_EQ(status["REQTYPE"], "TRACK");
    EXPECT_EQ(status["PROCID"], "4711");
    EXPECT_FALSE(tap_.dir().exists("BACKUP/0000A_0003.dsect"));

    const auto messages = exchange(download());
    ASSERT_FALSE(messages.empty());
    EXPECT_EQ(messages.back().last, "L");
    std::string received;
    for (const auto& m : messages) {
        for (const auto& r : m.records) received += testsupport::sched_wire::text_of(r.second, m.version);
    }
    EXPECT_EQ(received.size(), output.size());
    EXPECT_TRUE(received == output);
}

}  // namespace
