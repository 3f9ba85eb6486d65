// The ping handler: protocol version negotiation, the pushed settings and what is answered for
// each, the fixed additions of every reply, the SSL-protocol switch of the security policy tables
// with the recycle after it, and port changes. The handler answers on one end of a socket pair;
// the test reads the reply from the other.
#include "runtime/agent/services/ag_ping.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "runtime/agent/listener/ag_handlers.h"
#include "runtime/core/gm_param.h"
#include "runtime/dsect/ag_dsect_msg.h"
#include "runtime/os/os_file.h"
#include "runtime/agent/listener/ag_main.h"
#include "runtime/os/os_proc.h"
#include "runtime/os/os_proc_daemon.h"
#include "tests/agent/ag_request_test_util.h"
#include "tests/doubles/java_double.h"
#include "tests/doubles/sched_server_double.h"
#include "tests/support/cm_scripts.h"
#include "tests/support/config_tables.h"
#include "runtime/agent/util/ag_util.h"
#include "tests/support/child_process.h"
#include "tests/support/fake_clock.h"
#include "tests/support/security_module.h"
#include "tests/support/trace_tap.h"

namespace {

using Vars = std::vector<std::pair<std::string, std::string>>;

// Record of what the hooks installed by the fixture were asked to do, in call order. It lives at
// namespace scope because the hook lambdas capture nothing, and the fixture constructor clears it
// so that one test never sees the entries of another.
std::vector<std::string> g_events;

// What the other end of the socket pair received, decoded. With no message at all, sent stays
// false and the rest keeps its defaults, which is how a test tells silence from an empty answer.
struct PingReply {
    bool sent = false;
    DSECT_HEADER header;
    std::vector<int> types;
    // Order and duplicates are kept, because one setting pushed twice is answered twice.
    Vars params;   // GENERAL_PARAM name and value, in order
    int error_code = 0;
    std::string error_text;
};

// Shared setup of the ping tests. ping() runs the handler synchronously on fds[0], the reply waits
// in the socket buffer, and reply() then collects it from fds[1], so no second thread is needed.
// The hooks and paths set here are process-wide, hence the matching resets in the destructor.
class Ping : public testing::Test {
protected:
    testsupport::ScopedFakeClock clock;
    testsupport::TraceTap tap;
    // Built from tap.dir(), so tap has to stay declared above it; members are initialized in
    // declaration order.
    testsupport::ConfigTables config{tap.dir()};
    int fds[2] = {-1, -1};
    // Kept as a member because the handler writes into it: after a version mismatch the tests read
    // the agent's version back from here.
    DSECT_HEADER hdr;
    ULVError err{};
    int submit = 0;

    Ping() {
        OS_PROC_set_prod_dir(tap.dir().path().c_str());
        // The texts the daily log checks rely on. Entry 0037 takes key, table, value and origin,
        // giving for example "Set QRNPERMHOSTS in CONFIG to 'qrnsrv|other|newhost' by SERVER".
        tap.dir().write("DATA/MSGTBL.dat", "0037 Set %s in %s to '%s' by %s\n0039 Ping %s %s %s from %s\n");
        tap.dir().write("TEMP/keep", "");
        // Equal to the "13" that the tests outside the negotiation cases put in the header, so
        // those pings pass the version check and reach the part under test.
        config.set("CONFIG", "PROTOCOL_VERSION", "13");
        config.set("CONFIG", "PERSISTENT_CONNECTION", "N");
        config.set("CONFIG", "QRNPERMHOSTS", "qrnsrv|other");
        // The maximum version outlives a single test within the process. Without this reset, the
        // case with limits "7 14" could be judged by the 13 left over from the case before it.
        AG_PING_reset_max_version_for_test();
        AG_DSECT_fix_seq("");
        AG_dsect_get_config_dsect_version(1);
        g_events.clear();
        // Turns an alert into one comparable line: sub-application, id, severity and text. The
        // last argument is not recorded.
        AG_PING_set_alert_hook_for_test([](const char*, const char* sub, int id, const char* sev, const char* text,
                                           int) {
            g_events.push_back(std::string("alert ") + sub + " " + std::to_string(id) + " " + sev + " " + text);
            return 1;
        });
        AG_PING_RECYCLE_HOOKS r{[] { g_events.push_back("lock"); },
                                [](int what, void*) {
                                    g_events.push_back("restart " + std::to_string(what));
                                    return 1;
                                },
                                [](int seconds) {
                                    g_events.push_back("sleep " + std::to_string(seconds));
                                    return 1;
                                }};
        AG_PING_set_recycle_hooks(&r);
        EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
    }
    // Puts the process-wide hooks and paths back before the members go, since the TCP table path
    // may point into the directory owned by tap.
    ~Ping() override {
        AG_PING_set_recycle_hooks(nullptr);
        AG_PING_set_alert_hook_for_test(nullptr);
        OS_COMM_set_tcp_table_path(nullptr);
        ::close(fds[0]);
        ::close(fds[1]);
        OS_PROC_set_prod_dir("");
    }

    // Sends one PING record with the given variables and returns the handler's code. Only the
    // version of the default header is replaced. submit and err are not cleared between calls, so
    // a test that pings twice sees what the first call left in them.
    int ping(const char* header_version, const Vars& vars) {
        hdr = agreq::header("R ", "R");
        std::snprintf(hdr.version, sizeof hdr.version, "%s", header_version);
        DSECT record = agreq::record(DSECT_TYPE_PING, vars);
        OS_COMM_SESSION s = agreq::session_on(fds[0]);
        const int rc = AG_PING_handle_request(&hdr, &record, &s, &submit, &err);
        // The record stays owned by the test; the handler's return code does not change that.
        DSECT_ONE_delete(&record);
        return rc;
    }
    // The message the handler wrote, if any.
    PingReply reply() {
        // The write side is shut down first so that the read below meets end of stream when the
        // handler wrote nothing, instead of blocking forever. The price is that fds[0] cannot send
        // again: a second ping after reply() needs a new socket pair.
        PingReply r;
        ::shutdown(fds[0], SHUT_WR);
        OS_COMM_SESSION s = agreq::session_on(fds[1]);
        DSECT_MSG msg;
        // Anything but 1 counts as no reply, including the plain end of stream after a mismatch.
        if (AG_DSECT_comm_message_read(&s, &msg) != 1) return r;
        r.sent = true;
        DSECT_LIST list;
        DSECT_LIST_init(&list);
        EXPECT_EQ(DSECT_LIST_mk_from_msg(&list, &msg), 1);
        DSECT_LIST_get_header(&list, &r.header);
        DSECT d;
        while (DSECT_LIST_getnext(&list, &d) == 1) {
            // The type is noted for every record, also those not decoded below, so a test can
            // assert that an error record came alone.
            r.types.push_back(d.type);
            char* name = nullptr;
            char* value = nullptr;
            if (d.type == DSECT_TYPE_GENERAL_PARAM) {
                DSECT_ONE_get_key_value(&d, "DSECT_VARIABLE_NAME", &name);
                DSECT_ONE_get_key_value(&d, "DSECT_VARIABLE_VALUE", &value);
                // Copied into strings before the record is deleted, with a missing name or value
                // turned into an empty string.
                r.params.emplace_back(name ? name : "", value ? value : "");
            } else if (d.type == DSECT_TYPE_ERRCD) {
                DSECT_ONE_get_key_value(&d, "DSECT_ERROR_MESSAGE", &value);
                r.error_text = value ? value : "";
            }
            DSECT_ONE_delete(&d);
        }
        DSECT_LIST_free(&list);
        AG_DSECT_message_delete(&msg);
        return r;
    }
    std::string stored(const char* key) { return config.stored("CONFIG", key); }
    std::string daily_log() const { return tap.dir().daily_log(); }
    // A security policy table of the application and role with its lines.
    void policy(const char* app, const char* role, const std::string& lines) {
        // An empty lines argument still creates the table file, which is a different case from a
        // table that does not exist.
        tap.dir().write(std::string("DATA/SecurityPolicy/") + app + "/" + role + ".dat", lines);
    }
    static std::string value_of(const Vars& vars, const std::string& name) {
        for (const auto& [n, v] : vars) {
            if (n == name) return v;
        }
        return "<none>";
    }
};

// ---------------------------------------------------------------- negotiation

struct VersionCase {
    // Becomes part of the test name through the generator at the end of the suite, so it may hold
    // only letters, digits and underscores and must be unique.
    const char* label;
    const char* agent;      // CONFIG PROTOCOL_VERSION
    const char* header;     // the request header's version
    const char* pushed;     // DEFAULT_PROTOCOL_VERSION, nullptr when not pushed
    bool first_ping;        // TEMP\FTPING present
    const char* limits;     // PARAMMAP PROTOCOL_VERSION Limits, nullptr when missing (13)
    // 1 when the ping goes on and is answered, 2 when the versions disagree and the current ping
    // fails.
    int rc;
    const char* stored;     // PROTOCOL_VERSION afterwards
    const char* error;      // the mismatch text ("" none)
    bool replied;
    const char* echoed;     // DEFAULT_PROTOCOL_VERSION in the reply (nullptr: not checked)
};

class PingVersion : public Ping, public testing::WithParamInterface<VersionCase> {};

// Runs one negotiation and checks the return code, the version left in CONFIG, the error text and
// the reply. An adopted version is stored even though the ping that brought it fails, so it is the
// next ping that can succeed with it.
TEST_P(PingVersion, AgreesOnTheVersionOrFailsTheCurrentPing) {
    const VersionCase& c = GetParam();
    config.set("CONFIG", "PROTOCOL_VERSION", c.agent);
    if (c.limits != nullptr) config.set_sub("PARAMMAP", "PROTOCOL_VERSION", "Limits", c.limits);
    if (c.first_ping) tap.dir().write("TEMP/FTPING", "");
    Vars vars;
    if (c.pushed != nullptr) vars.emplace_back("DEFAULT_PROTOCOL_VERSION", c.pushed);
    EXPECT_EQ(ping(c.header, vars), c.rc);
    EXPECT_EQ(stored("PROTOCOL_VERSION"), c.stored);
    // Holds for every case: the marker is consumed when it was there and is not created when it
    // was not.
    EXPECT_FALSE(tap.dir().exists("TEMP/FTPING"));
    if (c.rc == 2) {
        EXPECT_EQ(std::string(err.text), c.error);
        EXPECT_STREQ(hdr.version, c.stored);   // the error record carries the agent's version
    }
    const PingReply r = reply();
    // A mismatch is reported through err and the return code alone; the handler itself writes
    // nothing to the socket.
    EXPECT_EQ(r.sent, c.replied);
    if (c.echoed != nullptr) {
        EXPECT_EQ(value_of(r.params, "DEFAULT_PROTOCOL_VERSION"), c.echoed);
    }
}

// The error text shows the agent version after adoption: a first ping with agent 13 and header 09
// stores 09 and reports "Agent:09 Server:09", yet still returns 2. A pushed 11 is at most 13 and
// is taken, so 11 no longer matches header 09. A pushed 14 is above 13, so 09 stays, matches the
// header and is echoed; with limits "7 14" the same 14 is taken.
INSTANTIATE_TEST_SUITE_P(
    Cases, PingVersion,
    testing::Values(
        VersionCase{"FirstPingMatching", "13", "13", nullptr, true, nullptr, 1, "13", "", true, "<none>"},
        VersionCase{"FirstPingAdoptsTheHeader", "13", "09", nullptr, true, nullptr, 2, "09",
                    "Protocol version mismatch. Agent:09 Server:09", false, nullptr},
        VersionCase{"HigherDefaultWithinTheMaximum", "09", "09", "11", false, "7 13", 2, "11",
                    "Protocol version mismatch. Agent:11 Server:09", false, nullptr},
        VersionCase{"DefaultAboveTheMaximumChangesNothing", "09", "09", "14", false, "7 13", 1, "09", "", true, "09"},
        VersionCase{"MaximumReadFromTheLimits", "09", "09", "14", false, "7 14", 2, "14",
                    "Protocol version mismatch. Agent:14 Server:09", false, nullptr},
        VersionCase{"LowerDefaultIsAlwaysAdopted", "13", "13", "07", false, nullptr, 2, "07",
                    "Protocol version mismatch. Agent:07 Server:13", false, nullptr},
        VersionCase{"HeaderDiffersWithoutDefault", "13", "09", nullptr, false, nullptr, 2, "13",
                    "Protocol version mismatch. Agent:13 Server:09", false, nullptr},
        VersionCase{"DefaultEqualsAgentButHeaderDiffers", "13", "09", "13", false, nullptr, 2, "13",
                    "Protocol version mismatch. Agent:13 Server:09", false, nullptr},
        VersionCase{"SameVersionEverywhere", "13", "13", "13", false, nullptr, 1, "13", "", true, "13"}),
    [](const testing::TestParamInfo<VersionCase>& i) { return std::string(i.param.label); });

// Both threads compete for one marker file. Exactly one may see it as the first ping, which fails
// if looking for the file and removing it are two separate steps that both threads can pass. The
// call after the joins shows that the marker is gone for good.
TEST_F(Ping, TwoRacingPingsConsumeTheFirstPingMarkerOnce) {
    tap.dir().write("TEMP/FTPING", "");
    std::atomic<int> firsts{0};
    std::thread a([&] { firsts += ag_ping_is_first_ping_ever() ? 1 : 0; });
    std::thread b([&] { firsts += ag_ping_is_first_ping_ever() ? 1 : 0; });
    a.join();
    b.join();
    EXPECT_EQ(firsts.load(), 1);
    EXPECT_FALSE(ag_ping_is_first_ping_ever());
}

// ---------------------------------------------------------------- pushed settings

TEST_F(Ping, PushedSettingsAreKeptOrAnsweredWithTheCurrentValueThenTheFixedAdditions) {
    // Two options, so that the answer "SSL=N" below shows that only the SSL part is reported while
    // the stored value keeps both.
    config.set("CONFIG", "COMMOPT", "SSL=N|SOCKET=1");
    config.set("CONFIG", "WKL_NODEID_CPU_UPDATE", "5");
    // One variable for each way of handling. The name starting with DSECT_ gets no answer.
    // "maybe", "-3" and "SSL=Y" are refused and answered with the current N, 5 and SSL=N. QRNSRV
    // matches the listed qrnsrv regardless of case, so the list stays as it is, while newhost is
    // appended. The last three have no value in CONFIG and come back empty.
    ASSERT_EQ(ping("13", {{"DSECT_SOMETHING", "x"},
                          {"PERSISTENT_CONNECTION", "maybe"},
                          {"WKL_NODEID_CPU_UPDATE", "-3"},
                          {"AUTHORIZED_HOSTNAME", "QRNSRV"},
                          {"AUTHORIZED_HOSTNAME", "newhost"},
                          {"COMMOPT", "SSL=Y"},
                          {"PING_BEFORE_SUBMIT", "Y"},
                          {"ENABLE_AGENT_UTIL", "Y"},
                          {"SOME_KEY", "v"}}),
              1);
    const PingReply r = reply();
    ASSERT_TRUE(r.sent);
    EXPECT_EQ(r.header.mid[0], 'C');
    EXPECT_EQ(r.header.seq, 8);
    const Vars expected = {{"PERSISTENT_CONNECTION", "N"},
                           {"WKL_NODEID_CPU_UPDATE", "5"},
                           {"QRNPERMHOSTS", "qrnsrv|other"},
                           {"QRNPERMHOSTS", "qrnsrv|other|newhost"},
                           {"COMMOPT", "SSL=N"},
                           {"PING_BEFORE_SUBMIT", ""},
                           {"ENABLE_AGENT_UTIL", ""},
                           {"SOME_KEY", ""}};
    // Must stop the test here: the iterator arithmetic below would run past the end of a shorter
    // list. Eight answers and five additions make 13 parameters.
    ASSERT_GE(r.params.size(), expected.size() + 5);
    EXPECT_EQ(Vars(r.params.begin(), r.params.begin() + expected.size()), expected);
    std::vector<std::string> fixed;
    // Only the names of the remaining parameters are collected, because the value of
    // EncryptionType is not checked. Comparing the complete list also catches an extra or
    // reordered addition, which the minimum size above would let through.
    for (auto it = r.params.begin() + expected.size(); it != r.params.end(); ++it) fixed.push_back(it->first);
    EXPECT_EQ(fixed, (std::vector<std::string>{"FIPS_state", "EncryptionType", "IsHttpsSupported", "HostNameMaxLen",
                                               "ZIZ_LIMIT_NUMBER_OF_JOBS"}));
    EXPECT_EQ(value_of(r.params, "FIPS_state"), "Off");
    EXPECT_EQ(value_of(r.params, "IsHttpsSupported"), "N");
    EXPECT_EQ(value_of(r.params, "HostNameMaxLen"), "256");
    EXPECT_EQ(value_of(r.params, "ZIZ_LIMIT_NUMBER_OF_JOBS"), "9999");
    // Set because the pushed Y differs from the unset value in CONFIG.
    EXPECT_EQ(submit, 1);
    // Kept in CONFIG and saved once; the refused values are not.
    EXPECT_EQ(stored("QRNPERMHOSTS"), "qrnsrv|other|newhost");
    EXPECT_EQ(stored("PERSISTENT_CONNECTION"), "N");
    // The refused SSL=Y changes neither the SSL option nor its neighbour SOCKET=1.
    EXPECT_EQ(stored("COMMOPT"), "SSL=N|SOCKET=1");
    EXPECT_EQ(stored("ENABLE_AGENT_UTIL"), "");
    EXPECT_NE(daily_log().find("Set QRNPERMHOSTS in CONFIG to 'qrnsrv|other|newhost' by SERVER"), std::string::npos);
    EXPECT_NE(daily_log().find("Ping SUCCESSFULLY LOCAL AGENT agentA from qrnsrv"), std::string::npos);
}

// The counterpart of the test above: with Y already in CONFIG, the same pushed Y leaves submit at
// 0 and is answered with Y.
TEST_F(Ping, PingBeforeSubmitIsActedOnOnlyWhenItDiffersFromConfig) {
    config.set("CONFIG", "PING_BEFORE_SUBMIT", "Y");
    ASSERT_EQ(ping("13", {{"PING_BEFORE_SUBMIT", "Y"}}), 1);
    EXPECT_EQ(submit, 0);
    EXPECT_EQ(value_of(reply().params, "PING_BEFORE_SUBMIT"), "Y");
}

// A nullptr leaves the setting out of its table, so the lookup has to fall through to the next
// source.
struct LimitCase {
    const char* label;
    const char* rhconf;
    const char* config;
    bool saas;
    const char* reported;
};

class PingJobLimit : public Ping, public testing::WithParamInterface<LimitCase> {};

// The limit is looked up in RHCONF, then in CONFIG, and then falls back to a default, which is 100
// when INSTALL_CATEGORY is NEW and 9999 otherwise.
TEST_P(PingJobLimit, ReportsTheConfiguredLimitOrTheDefault) {
    const LimitCase& c = GetParam();
    if (c.rhconf != nullptr) config.set("RHCONF", "ZIZ_LIMIT_NUMBER_OF_JOBS", c.rhconf);
    if (c.config != nullptr) config.set("CONFIG", "ZIZ_LIMIT_NUMBER_OF_JOBS", c.config);
    if (c.saas) config.set("CONFIG", "INSTALL_CATEGORY", "NEW");
    ASSERT_EQ(ping("13", {}), 1);
    EXPECT_EQ(value_of(reply().params, "ZIZ_LIMIT_NUMBER_OF_JOBS"), c.reported);
}

// The first case sets both tables to different values, so 40 rather than 50 proves that RHCONF
// wins.
INSTANTIATE_TEST_SUITE_P(Cases, PingJobLimit,
                         testing::Values(LimitCase{"FromRhconf", "40", "50", false, "40"},
                                         LimitCase{"FromConfig", nullptr, "50", false, "50"},
                                         LimitCase{"Default", nullptr, nullptr, false, "9999"},
                                         LimitCase{"SaasDefault", nullptr, nullptr, true, "100"}),
                         [](const testing::TestParamInfo<LimitCase>& i) { return std::string(i.param.label); });

TEST_F(Ping, RemoteHostPingBelowVersionSevenIsAnsweredWithError7) {
    // Agent and header are both 06, so the negotiation itself passes and the refusal can only come
    // from the remote host check.
    config.set("CONFIG", "PROTOCOL_VERSION", "06");
    ASSERT_EQ(ping("06", {{"CONNECTION_PROTOCOL", "S"}, {"TARGET_MACHINE", "rh1"}}), 1);
    const PingReply r = reply();
    ASSERT_TRUE(r.sent);
    // The error record is the whole reply: no answered settings and no fixed additions. The return
    // code is still 1, as the refusal was delivered to the server.
    EXPECT_EQ(r.types, std::vector<int>{DSECT_TYPE_ERRCD});
    EXPECT_EQ(r.error_text, "Server-Agent Protocol Version 07 or higher is required to connect to Remote Hosts");
}

TEST_F(Ping, PingThroughTheControlModuleCallsItsPingAction) {
    testsupport::BindingModule cm;
    config.set("FAKE", "CM_LIB_NAME", "scripted_cm");
    config.set("FAKE", "CM_DIR", FAKECM_DIR);
    // Built by hand because ping() always uses the default header, and here the header has to name
    // the control module FAKE, whose table was filled above.
    hdr = agreq::header("R ", "R", "qrnsrv", "FAKE");
    DSECT record = agreq::record(DSECT_TYPE_PING, {{"OWNER", "ops"}, {"DSECT_X", "1"}});
    OS_COMM_SESSION s = agreq::session_on(fds[0]);
    ASSERT_EQ(AG_PING_handle_request(&hdr, &record, &s, &submit, &err), 1);
    DSECT_ONE_delete(&record);
    EXPECT_TRUE(reply().sent);
    // The scripted module writes down its calls in this file. OWNER is handed to the action, while
    // the variable with the DSECT_ prefix is held back.
    const std::string calls = tap.dir().read("FAKECM.calls");
    EXPECT_NE(calls.find("PING_ACTION OWNER=ops"), std::string::npos) << calls;
    EXPECT_EQ(calls.find("DSECT_X"), std::string::npos);
}

TEST_F(Ping, PingThroughAnUnknownControlModuleIsAnsweredWithItsError) {
    // No table is set up for NOSUCH, so the module cannot be loaded. The failure goes back as an
    // error record with return code 1, and only the presence of a text is checked, not its
    // wording.
    hdr = agreq::header("R ", "R", "qrnsrv", "NOSUCH");
    DSECT record = agreq::record(DSECT_TYPE_PING, {{"OWNER", "ops"}});
    OS_COMM_SESSION s = agreq::session_on(fds[0]);
    ASSERT_EQ(AG_PING_handle_request(&hdr, &record, &s, &submit, &err), 1);
    DSECT_ONE_delete(&record);
    const PingReply r = reply();
    EXPECT_EQ(r.types, std::vector<int>{DSECT_TYPE_ERRCD});
    EXPECT_FALSE(r.error_text.empty());
}

// ---------------------------------------------------------------- SSL protocol

TEST_F(Ping, SslProtocolSwitchKeepsTheCipherSuiteThenRecyclesInOrder) {
    // The four tables cover different starting points: a protocol next to a cipher suite, an empty
    // site table that gains the key, an agent table whose protocol is replaced, and an empty agent
    // table that must stay without it.
    policy("site", "client", "provider_options SSLProtocol=TLS1_3,TLSCipherSuite=TLS_AES_256_GCM_SHA384\n");
    policy("site", "server", "");
    policy("AG", "client", "provider_options SSLProtocol=TLS1_3\n");
    policy("AG", "server", "");   // no key: not created in the agent's own tables
    ASSERT_EQ(ping("13", {{"SSL_PROTOCOL", "TLS1_2"}}), 1);
    // The server still gets its answer although the same request sets off a recycle.
    EXPECT_TRUE(reply().sent);
    char value[GM_PARAM_GET_SIZE] = "";
    ASSERT_EQ(OS_FILE_get_ssl_param("site", "client", "provider_options", value), 1);
    EXPECT_STREQ(value, "SSLProtocol=TLS1_2,TLSCipherSuite=TLS_AES_256_GCM_SHA384");
    ASSERT_EQ(OS_FILE_get_ssl_param("site", "server", "provider_options", value), 1);
    EXPECT_STREQ(value, "SSLProtocol=TLS1_2");
    ASSERT_EQ(OS_FILE_get_ssl_param("AG", "client", "provider_options", value), 1);
    EXPECT_STREQ(value, "SSLProtocol=TLS1_2");
    EXPECT_NE(OS_FILE_get_ssl_param("AG", "server", "provider_options", value), 1);
    EXPECT_NE(daily_log().find("Set provider_options in site-client to "
                               "'SSLProtocol=TLS1_2,TLSCipherSuite=TLS_AES_256_GCM_SHA384' by PING"),
              std::string::npos);
    // The order matters: requests are locked before the first restart call, and the ten second
    // pause lies between the two calls.
    EXPECT_EQ(g_events, (std::vector<std::string>{"lock", "restart 0", "sleep 10", "restart 1"}));
}

// The callbacks in the child process capture nothing, so the pipe, the clock and the session they
// need are reached through these globals. They are set inside the child and leave the parent's
// copies untouched.
int g_report_fd = -1;
plat::FakeClock* g_child_clock = nullptr;
// Never opened. Only its address counts, as the close hook compares it with the session it is
// given.
OS_COMM_SESSION g_recycled_session{};

// Sends the line and its newline in one write, so the parent can read it as a unit. A failed write
// is not handled here; it shows up as a missing line in the parent's checks.
void report_line(const std::string& line) {
    const std::string l = line + "\n";
    ssize_t n = ::write(g_report_fd, l.data(), l.size());
    (void)n;
}

// The real recycle, in a child process: requests are locked before the session is closed, and
// the process ends after the pauses (on the fake clock) with code 0. No tracker or Java process
// is installed, so both restarts fail and the recycle still goes through to the end.
TEST_F(Ping, RecycleLocksRequestsClosesTheSessionAndEndsTheProcess) {
    testsupport::Child child([this](testsupport::Child& self) {
        // Removes the recording hooks that the fixture installed, otherwise the recycle would only
        // add to g_events and return.
        AG_PING_set_recycle_hooks(nullptr);
        // The process id makes the agent name unique to this child, so runs side by side do not
        // share an instance.
        const std::string instance = "g1r" + std::to_string(::getpid());
        ::setenv("ZAD2A_SETENV_MORVEX_AGENT_NAME", instance.c_str(), 1);
        g_report_fd = self.to_parent_fd();
        g_child_clock = &*clock;
        OS_PROC_daemon_hooks h{};
        h.sess_close = [](void* session) {
            // The lock state is read at the moment of closing, which proves that the lock came
            // first and not merely that it was set by the end.
            report_line(std::string("closed ") + (session == &g_recycled_session ? "the session" : "another") +
                        " locked=" + std::to_string(AG_MAIN_are_requests_locked()));
            return 1;
        };
        OS_PROC_set_daemon_hooks(&h);
        // Registered with atexit so that the total pause is reported when the recycle ends the
        // process through exit. It is therefore the last line the parent reads.
        std::atexit([] { report_line("slept=" + std::to_string(g_child_clock->slept_ms())); });
        AG_PING_recycle_agent(&g_recycled_session);
        return 99;   // never reached
    });
    EXPECT_EQ(child.read_line(), "closed the session locked=1");
    const std::string slept = child.read_line();
    // Checked with ASSERT because the number is parsed from offset 6, the length of "slept=".
    ASSERT_EQ(slept.rfind("slept=", 0), 0u) << slept;
    EXPECT_GE(std::atol(slept.c_str() + 6), 60000);   // the 10 s pause and the 50 s before the end
    EXPECT_EQ(child.wait(), 0);
}

TEST_F(Ping, SslProtocolAlreadySetNeedsNoRecycle) {
    // All four tables already hold the requested protocol, so nothing is rewritten and no lock,
    // restart or sleep may be recorded.
    for (const char* app : {"site", "AG"})
        for (const char* role : {"client", "server"}) policy(app, role, "provider_options SSLProtocol=TLS1_3\n");
    ULVError e{};
    EXPECT_EQ(AG_PING_handle_ssl_protocol_request(nullptr, nullptr, nullptr, "TLS1_3", &e), 1);
    EXPECT_TRUE(g_events.empty());
}

TEST_F(Ping, InvalidSslProtocolRaisesAlert912AndThePingGoesOn) {
    ASSERT_EQ(ping("13", {{"SSL_PROTOCOL", "SSL3"}}), 1);
    EXPECT_TRUE(reply().sent);
    // Comparing the complete list also shows that the refused protocol starts no recycle. The ping
    // goes on as if the setting had not been pushed.
    EXPECT_EQ(g_events,
              (std::vector<std::string>{"alert Incorrect_SSL_protocol 912 W invalid SSL Protocol SSL3, expected "
                                        "TLS1_2, TLS1_3"}));
    char value[GM_PARAM_GET_SIZE] = "";
    EXPECT_NE(OS_FILE_get_ssl_param("site", "client", "provider_options", value), 1);
}

// ---------------------------------------------------------------- port change

TEST_F(Ping, PortChangeToABusyPortIsRefusedWithCode8) {
    config.set("CONFIG", "AGCMNDATA", "7001");
    // A table in the layout of /proc/net/tcp, where ports are hexadecimal and state 0A means
    // listening. 1B5A is 4096 + 2816 + 80 + 10 = 7002, exactly the port requested below.
    tap.dir().write("tcp_table",
                    "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  timeout inode\n"
                    "   0: 00000000:1B5A 00000000:0000 0A 00000000:00000000 00:00000000 00000000  1000 0 1 1\n");
    OS_COMM_set_tcp_table_path((tap.dir().path() + "/tcp_table").c_str());
    ASSERT_EQ(ping("13", {{"SA_PORT", "7002"}}), 1);
    const PingReply r = reply();
    // The busy port replaces the normal reply with a single error record, while the handler still
    // returns 1. The stored port stays 7001.
    EXPECT_EQ(r.types, std::vector<int>{DSECT_TYPE_ERRCD});
    EXPECT_EQ(r.error_text, "Failed to update Server to Agent port. Port is busy");
    EXPECT_EQ(stored("AGCMNDATA"), "7001");
    EXPECT_NE(daily_log().find("Ping UNSUCCESSFULLY LOCAL AGENT agentA"), std::string::npos);
}

TEST_F(Ping, PortChangeIsStoredUnlessOnlyTested) {
    config.set("CONFIG", "AGCMNDATA", "7001");
    // Only the heading line, so no port counts as busy and the result does not depend on what the
    // machine is really listening on.
    tap.dir().write("tcp_table", "  sl  local_address rem_address   st\n");
    OS_COMM_set_tcp_table_path((tap.dir().path() + "/tcp_table").c_str());
    ULVError e{};
    int port = 0;
    DSECT test = agreq::record(DSECT_TYPE_PING, {{"TEST", "Y"}});
    // With TEST=Y the port is only tried: the call succeeds, but CONFIG keeps 7001 and the output
    // port keeps its 0. The same call without TEST stores 7003 and hands it back.
    EXPECT_EQ(AG_PING_handle_sa_port_request(&test, &e, "7003", &port), 1);
    EXPECT_EQ(stored("AGCMNDATA"), "7001");
    EXPECT_EQ(port, 0);
    DSECT_ONE_delete(&test);
    DSECT real = agreq::record(DSECT_TYPE_PING, {});
    EXPECT_EQ(AG_PING_handle_sa_port_request(&real, &e, "7003", &port), 1);
    EXPECT_EQ(stored("AGCMNDATA"), "7003");
    EXPECT_EQ(port, 7003);
    DSECT_ONE_delete(&real);
}

// ---------------------------------------------------------------- router probe after a port change

// The router on the new port (the scheduler-server double speaks its side of the protocol) and
// the Java process asked to shut down when the router does not answer.
struct ProbeCase {
    const char* label;
    bool router_answers;
    const char* java_answer;   // nullptr: no Java process listens
    bool watchdog;
    // 1 when the router answered or the Java process accepted the shutdown, 2 when neither could
    // be achieved.
    int rc;
    const char* daily;         // the "0009" text, nullptr: none
};

class PingArProbe : public Ping, public testing::WithParamInterface<ProbeCase> {};

// Calls the port change step directly with the port of the router double. The pause comes first,
// then one internal ping; only if that gets no answer is the Java process asked to shut down, and
// only with the watchdog on.
TEST_P(PingArProbe, ProbesTheNewPortAndShutsJavaDownWhenNoAnswerComes) {
    const ProbeCase& c = GetParam();
    using testsupport::SchedStep;
    // Replaces the fixture's message table, so that the text of entry 0009 reaches the daily log
    // unchanged.
    tap.dir().write("DATA/MSGTBL.dat", "0009 %s\n");
    config.set("CONFIG", "LISTEN_INTERFACE", "*ANY");
    config.set("CONFIG", "SLEEP_AFTER_AR_NS_PORT_CHANGE", "3");
    // Only the switched-off state is written; the other cases rely on the watchdog being enabled
    // when the setting is missing.
    if (!c.watchdog) config.set("CONFIG", "WATCHDOG_ENABLED", "N");
    // Both scripts read the ping, so it is checked in every case. The silent router then closes
    // the connection instead of confirming, which lets the probe fail without waiting for a
    // timeout.
    testsupport::SchedServerDouble router(c.router_answers ? std::vector<SchedStep>{SchedStep::read(), SchedStep::confirm()}
                                                           : std::vector<SchedStep>{SchedStep::read(), SchedStep::close()});
    std::unique_ptr<testsupport::JavaDouble> java;
    if (c.java_answer != nullptr) {
        // The port is entered in JAVACONF only when a double is listening; with a nullptr answer
        // the setting stays out and there is no process to ask.
        java = std::make_unique<testsupport::JavaDouble>(testsupport::JavaDouble::Behaviour::answer_and_close,
                                                         c.java_answer);
        config.set("JAVACONF", "QRN.AGENT.JAVA.PORT", java->port_text());
    }
    hdr = agreq::header("R ", "R");
    std::snprintf(hdr.version, sizeof hdr.version, "%s", "13");
    EXPECT_EQ(ag_ping_handle_java_ar_ns_port_change(&hdr, router.port()), c.rc);
    // The configured 3 seconds pass on the fake clock, so the test does not really wait.
    EXPECT_GE(clock->slept_ms(), 3000);
    // The double has to finish before its received messages are read.
    router.join();
    const auto got = router.received();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].mid, "I");
    EXPECT_EQ(got[0].seq, 1);
    EXPECT_EQ(got[0].version, "13");
    EXPECT_TRUE(got[0].records.empty());
    EXPECT_FALSE(got[0].siid.empty());
    const std::string log = daily_log();
    if (c.daily != nullptr) {
        EXPECT_NE(log.find(c.daily), std::string::npos) << log;
    } else {
        // An answered probe must leave no trace of Java in the daily log.
        EXPECT_EQ(log.find("Java"), std::string::npos) << log;
    }
    if (java) {
        const auto requests = java->requests();
        const bool asked = !requests.empty() && requests[0].rfind("POST /admin/services/shutdown", 0) == 0;
        // Also covers the negative cases: a Java double that would answer 200 must not be asked
        // when the router confirmed or the watchdog is off.
        EXPECT_EQ(asked, !c.router_answers && c.watchdog);
    }
}

// Complete responses with an empty body. Only the status separates them: 200 counts as an accepted
// shutdown, 500 as a refused one.
const char kJavaOk[] = "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n";
const char kJavaFails[] = "HTTP/1.1 500 Internal Server Error\r\nContent-Length: 0\r\n\r\n";

// The expected texts are searched for as substrings, so the case without Java can use just the
// beginning of the message that the refusing case checks in full.
INSTANTIATE_TEST_SUITE_P(
    Cases, PingArProbe,
    testing::Values(
        ProbeCase{"RouterAnswers", true, kJavaOk, true, 1, nullptr},
        ProbeCase{"SilentRouterJavaShutsDown", false, kJavaOk, true, 1,
                  "Succeeded sending shutdown request to Java process, due to failure in sending ping to AR, after "
                  "listen socket to QRN-Server port change.."},
        ProbeCase{"SilentRouterJavaRefuses", false, kJavaFails, true, 2,
                  "Failed to send shutdown request to Java process, due to failure in sending ping to AR, after "
                  "listen socket to QRN-Server port change."},
        ProbeCase{"SilentRouterNoJava", false, nullptr, true, 2, "Failed to send shutdown request to Java process"},
        ProbeCase{"SilentRouterWatchdogOff", false, kJavaOk, false, 2,
                  "Failed to verify that AR to QRN-Server socket started after port change. Watchdog is disabled. "
                  "Java AR process will not be restarted."}),
    [](const testing::TestParamInfo<ProbeCase>& i) { return std::string(i.param.label); });

TEST_F(Ping, PortChangeIsConfirmedWithTheRouterOnlyWhenRoutedAndEnabled) {
    using testsupport::SchedStep;
    config.set("CONFIG", "AGCMNDATA", "7001");
    // Both this setting and JAVA_AR are Y here, so the connection counts as routed and the port
    // change in the full ping handler leads to the probe.
    config.set("CONFIG", "PERSISTENT_CONNECTION", "Y");
    config.set("CONFIG", "JAVA_AR", "Y");
    tap.dir().write("tcp_table", "  sl  local_address rem_address   st\n");
    OS_COMM_set_tcp_table_path((tap.dir().path() + "/tcp_table").c_str());
    {
        testsupport::SchedServerDouble router({SchedStep::read(), SchedStep::confirm()});
        ASSERT_EQ(ping("13", {{"SA_PORT", router.port_text()}}), 1);
        EXPECT_TRUE(reply().sent);
        router.join();
        ASSERT_EQ(router.received().size(), 1u);
        EXPECT_EQ(router.received()[0].mid, "I");
        // The new port is stored as well as confirmed; the probe went to that same port, since the
        // double was listening there.
        EXPECT_EQ(stored("AGCMNDATA"), router.port_text());
    }
    // Switched off: the port is changed and nobody is asked.
    config.set("CONFIG", "SEND_AR_PING_AFTER_PORT_CHANGE", "N");
    // Provides a port number without a router that would answer, so this ping can only go through
    // smoothly if the probe is left out.
    testsupport::SchedServerDouble idle(testsupport::SchedServerDouble::Refusing{});
    ::close(fds[0]);
    ::close(fds[1]);
    // A new pair is needed because the first reply() shut down the sending side of fds[0].
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
    ASSERT_EQ(ping("13", {{"SA_PORT", idle.port_text()}}), 1);
    EXPECT_TRUE(reply().sent);
    EXPECT_EQ(stored("AGCMNDATA"), idle.port_text());
    // The trace line shows that the probe was skipped on purpose and did not fail unnoticed.
    EXPECT_TRUE(tap.contains("Sending Internal ping to AR to confirm port change, is disabled."));
}

}  // namespace

namespace {

// SaaS utilities: the access token pushed on is stored encrypted, pushed off it is removed, and
// it never reaches a trace.
TEST(PingSaasToken, TheUtilitiesTokenIsStoredEncryptedAndNeverTraced) {
    // This test does without the Ping fixture because the security module brings its own
    // configuration, reached through sec.config().
    testsupport::ScopedFakeClock clock;
    testsupport::TraceTap tap;
    testsupport::SecurityModule sec(tap.dir());
    sec.config().set("CONFIG", "INSTALL_CATEGORY", "NEW");
    sec.config().set("CONFIG", "PROTOCOL_VERSION", "13");
    // A second entry keeps the password table from being empty while the token is not in it.
    sec.config().set("PASSWRDS", "OTHER", "x");
    ag_util_access_token_reset();
    // Fetched before the pings, so the stored value and the traces can be compared with the plain
    // token.
    const std::string token = ag_util_access_token();
    ASSERT_FALSE(token.empty());
    int fds[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
    // Pushes ENABLE_AGENT_UTIL with the given value and returns what the password table then holds
    // for the token. The replies are left unread in the socket buffer, so unlike with reply() the
    // same pair serves both calls.
    auto ping = [&](const char* value) {
        DSECT_HEADER hdr = agreq::header("R ", "R");
        DSECT record = agreq::record(DSECT_TYPE_PING, {{"ENABLE_AGENT_UTIL", value}});
        OS_COMM_SESSION s = agreq::session_on(fds[0]);
        ULVError err{};
        int submit = 0;
        EXPECT_EQ(AG_PING_handle_request(&hdr, &record, &s, &submit, &err), 1);
        DSECT_ONE_delete(&record);
        // Drops the parameters held in memory and loads the table again, so the result shows what
        // was really written and not a cached value.
        GM_PARAM_clear();
        char stored[GM_PARAM_GET_SIZE] = "";
        GM_PARAM_load("PASSWRDS", GM_PARAM_LOAD_FORCE);
        return GM_PARAM_get("PASSWRDS", "*UTIL_TOKEN", stored) == 1 ? std::string(stored) : std::string("<none>");
    };
    const std::string stored = ping("Y");
    // Three steps: something was stored, it is not the plain token, and the token is not embedded
    // in it either. The push of N afterwards must remove the entry altogether, not just blank it.
    EXPECT_NE(stored, "<none>");
    EXPECT_NE(stored, token);
    EXPECT_EQ(stored.find(token), std::string::npos);
    EXPECT_EQ(ping("N"), "<none>");
    std::error_code ec;
    // Runs after both pings, so the traces of storing and of removing the token are searched
    // together, one file of PROCLOG at a time.
    for (const auto& e : std::filesystem::directory_iterator(tap.dir().path() + "/PROCLOG", ec)) {
        EXPECT_EQ(tap.dir().read("PROCLOG/" + e.path().filename().string()).find(token), std::string::npos);
    }
    ::close(fds[0]);
    ::close(fds[1]);
    OS_PROC_set_prod_dir("");
}

}  // namespace
