// What the tests of framed messages on sessions share: an agent directory with its tables
// (plain sessions, a 10-second time-out, protocol version "13", a server host), a client session
// to a scheduler-server double, and messages built for them.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "runtime/comm/os_comm.h"
#include "runtime/dsect/ag_dsect_msg.h"
#include "runtime/dsect/dsect_appl.h"
#include "runtime/platform/plat_sock.h"
#include "tests/doubles/sched_server_double.h"
#include "tests/support/config_tables.h"
#include "tests/support/fake_clock.h"
#include "tests/support/trace_tap.h"

namespace dsect_test {

class SessionFixture : public ::testing::Test {
protected:
    SessionFixture() {
        setenv("TZ", "UTC", 1);
        tzset();
        params.set("CONFIG", "COMMOPT", "SSL=N");
        params.set("CONFIG", "TCP_IP_TIMEOUT", "10");
        params.set("CONFIG", "PROTOCOL_VERSION", "13");
        params.set("CONFIG", "QRNSHOST", "qrnsrv");
        params.set("CONFIG", "LOGICAL_AGENT_NAME", "agentA");
        plat::reset_sock_test_hooks();
        handle.sock = OS_COMM_NO_SOCKET;
        for (SOCKET& s : handle.ipv6_socks) s = OS_COMM_NO_SOCKET;
        // The process-wide copies follow this test's configuration.
        AG_dsect_get_config_dsect_version(1);
        AG_DSECT_fix_seq("");
    }
    ~SessionFixture() override {
        disconnect();
        plat::set_poll_for_tests(false);
        plat::reset_sock_test_hooks();
        AG_DSECT_set_agent_hooks(nullptr);
    }

    void connect(const testsupport::SchedServerDouble& server) {
        std::string port = server.port_text();
        ASSERT_EQ(OS_COMM_init(OS_COMM_CLIENT, OS_COMM_PROC_TRACKER, "127.0.0.1", port.data(), &handle), 1);
        ASSERT_EQ(OS_COMM_sess_open(&handle, &session), 1);
        connected = true;
    }
    void disconnect() {
        if (connected) OS_COMM_shut(&handle);
        connected = false;
    }

    testsupport::TraceTap tap{4};
    testsupport::ConfigTables params{tap.dir()};
    testsupport::ScopedFakeClock clock{1700000000, 0};   // 2023-11-14 22:13:20 UTC
    OS_COMM_HANDLE handle{};
    OS_COMM_SESSION session{};
    bool connected = false;
};

// A request header of the server as a handler receives it.
inline DSECT_HEADER request_header(const char* version, const char* last = " ", int seq = 7) {
    DSECT_HEADER h;
    DSECT_ONE_init_header(&h, version, "CM", "G ", "R", last, "100001200005", seq, "agentA", "qrnsrv", "", "SAP",
                          "1.0");
    return h;
}

// A message of a header and one TEXT record, as the layer builds it.
inline DSECT_MSG text_message(const std::string& text, const char* version = "13") {
    DSECT_LIST list;
    DSECT_LIST_create(&list, 0, version, "CM", "G ", "D", "L", "100001200005", 1, "agentA", "qrnsrv", "", "SAP", "1.0");
    DSECT d;
    DSECT_APPL_create_text(version, &d, text.c_str());
    DSECT_LIST_append(&list, &d);
    DSECT_ONE_delete(&d);
    DSECT_MSG msg;
    DSECT_LIST_mk_msg(&list, &msg);
    DSECT_LIST_free(&list);
    return msg;
}

inline std::string text_of(const DSECT_MSG& m) { return m.text != nullptr ? std::string(m.text, m.len) : ""; }

}  // namespace dsect_test
