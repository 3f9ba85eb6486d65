// Delivery of a job message: the route the settings choose (the Java router, the tracker's kept
// session with one reconnection, straight to the server, not at all), the server tried first,
// the daily-log lines of each attempt and the one frame a retried router route keeps.
#include "runtime/dsect/ag_dsect_msg.h"
#include "tests/agent/watch_fixture.h"
#include "tests/doubles/router_double.h"

namespace {

using testsupport::Keys;
using testsupport::RouterDouble;
using Script = std::vector<std::vector<RouterDouble::Step>>;
// A script reads as one row per connection: {{kRead, kClose}, {kRead, kConfirm}} takes the message
// and hangs up on the first connection, then takes it again and confirms it on the second.
constexpr RouterDouble::Step kRead = RouterDouble::kRead;
constexpr RouterDouble::Step kConfirm = RouterDouble::kConfirm;
constexpr RouterDouble::Step kClose = RouterDouble::kClose;

// One row of the table: the settings and the job going in, the router's behaviour, and what must
// come out of the send.
struct RouteCase {
    const char* name;
    Keys config;          // CONFIG keys ("-": missing; "$PORT": the router's port)
    const char* submitter;  // the job's DSECT_HEADER_KEY_QRNS_HOSTNAME
    bool kept_session;    // the tracker already holds a session to the router
    // One inner list for each connection, in the order they arrive; it stays empty where the route
    // must not reach the router at all.
    Script script;
    // What AG_watch_find_host must return: 1 when sent, but also when the settings drop the
    // message, 2 when the direct send gets no confirmation, 6 when a needed setting is missing.
    int result;
    // A kept session counts as the first connection, so one lost session and its reconnection make
    // 2.
    int connections;
    std::vector<const char*> daily;   // the lines in order; empty: none at all
};

class WatchRoute : public testsupport::WatchTest, public ::testing::WithParamInterface<RouteCase> {};

TEST_P(WatchRoute, DeliversByTheConfiguredRoute) {
    const RouteCase& c = GetParam();
    // The router has to exist before the settings are written, since "$PORT" is replaced by the
    // port it got.
    RouterDouble router(c.script);
    for (const auto& [k, v] : c.config) {
        // Erasing the key, rather than storing an empty value, is what lets a row test the default
        // or the failure of a missing setting.
        if (v == "-") {
            tables_.erase("CONFIG", k);
        } else {
            tables_.set("CONFIG", k, v == "$PORT" ? router.port_text() : v);
        }
    }
    job("00001", {{"DSECT_HEADER_KEY_QRNS_HOSTNAME", c.submitter}});
    // The list belongs to the status file cache, which hands out the same pointer on later reads,
    // so only the message is deleted at the end.
    ULVLIST_handle_typ* params = nullptr;
    ASSERT_EQ(AG_watch_ecf_cache_read(file_name("00001").c_str(), &params), 1);
    DSECT_MSG msg;
    ASSERT_EQ(AG_DSECT_pack_dsect(params, &msg, 1, nullptr), 1);
    // Taken before sending, so that whatever the send adds around the text shows up as a
    // difference in the loop over the received messages.
    const int text_len = msg.len;
    // The session is opened here as the tracker would have left it, and uses up the first entry of
    // the script.
    if (c.kept_session) {
        char port[16];
        std::snprintf(port, sizeof port, "%d", router.port());
        ASSERT_EQ(OS_COMM_init(OS_COMM_CLIENT, OS_COMM_PROC_TRACKER, "127.0.0.1", port, &handle_, sizeof port), 1);
        ASSERT_EQ(OS_COMM_sess_open(&handle_, &session_), 1);
    }

    EXPECT_EQ(AG_watch_find_host(&msg, &handle_, &session_, params), c.result);
    if (c.kept_session) {
        OS_COMM_sess_close(&session_);
        OS_COMM_shut(&handle_);
    }
    router.join();
    EXPECT_EQ(router.connections(), c.connections);
    // Every attempt is checked, including those the router closed without confirming: a retry must
    // send the same text in a single frame.
    for (const auto& m : router.received()) {
        EXPECT_FALSE(m.framed_twice());
        EXPECT_EQ(static_cast<int>(m.text.size()), text_len);
        EXPECT_EQ(m.data_type(), 11);
    }
    AG_DSECT_message_delete(&msg);

    const std::string log = daily();
    // An empty list is a strict check that nothing was logged; otherwise the listed lines are
    // looked for and further lines pass.
    if (c.daily.empty()) {
        EXPECT_EQ(log, "");
    }
    // Each search starts where the previous line was found, so NOTSENT for 'b' has to stand before
    // SENT for 'a'.
    std::size_t at = 0;
    for (const char* line : c.daily) {
        at = log.find(line, at);
        ASSERT_NE(at, std::string::npos) << line << "\n" << log;
    }
}

// Both route keys are removed, so the router is reached by default.
const Keys kJavaRouter = {{"JAVA_AR", "-"}, {"AGENT_TO_SERVER_CONNECT", "-"}, {"AR_AT_COMM_PORT", "$PORT"}};
const Keys kSendOwnRouter = {{"JAVA_AR", "N"}, {"PERSISTENT_CONNECTION", "Y"}, {"AR_AT_COMM_PORT", "$PORT"}};
const Keys kDirect = {{"JAVA_AR", "N"}, {"AGENT_TO_SERVER_CONNECT", "Y"}, {"ATCMNDATA", "$PORT"},
                      {"QRNSHOST", "127.0.0.1"}};

// The base is taken by value, so the shared settings stay unchanged; a key in both takes the later
// value, and "-" there turns a set key into a missing one.
Keys send_keys_with(Keys base, const Keys& more) {
    for (const auto& [k, v] : more) base[k] = v;
    return base;
}

// In RetriedRouterRouteKeepsOneFrame the kept session and its one reconnection are both closed,
// which ends the attempt for 'b'; the attempt for 'a' is confirmed on the third connection. The
// row names become test name suffixes, so they must be unique and without spaces.
INSTANTIATE_TEST_SUITE_P(
    Routes, WatchRoute,
    ::testing::Values(
        RouteCase{"JavaRouterByDefault", kJavaRouter, "", false, {{kRead}}, 1, 1,
                  {"SENT JOB00001 00001 1 SHORT to Quarnel/Server ''"}},
        RouteCase{"KeptSessionConfirmed", kSendOwnRouter, "", true, {{kRead, kConfirm}}, 1, 1, {"SENT JOB00001"}},
        RouteCase{"KeptSessionLostReconnectsOnce", kSendOwnRouter, "", true, {{kRead, kClose}, {kRead, kConfirm}}, 1,
                  2, {"SENT JOB00001"}},
        RouteCase{"RetriedRouterRouteKeepsOneFrame", send_keys_with(kSendOwnRouter, {{"QRNSHOST", "a"}}), "b", true,
                  {{kRead, kClose}, {kRead, kClose}, {kRead, kConfirm}}, 1, 3,
                  {"NOTSENT JOB00001 00001 1 SHORT to Quarnel/Server 'b'",
                   "SENT JOB00001 00001 1 SHORT to Quarnel/Server 'a'"}},
        RouteCase{"DirectWithConfirmation", kDirect, "127.0.0.1", false, {{kRead, kConfirm}}, 1, 1,
                  {"SENT JOB00001 00001 1 SHORT to Quarnel/Server '127.0.0.1'"}},
        RouteCase{"DirectFallsBackToThePrimary", kDirect, "127.0.0.2", false, {{kRead, kConfirm}}, 1, 1,
                  {"NOTSENT JOB00001 00001 1 SHORT to Quarnel/Server '127.0.0.2'",
                   "SENT JOB00001 00001 1 SHORT to Quarnel/Server '127.0.0.1'"}},
        RouteCase{"UpdatePrimaryGoesOnlyToThePrimary", send_keys_with(kDirect, {{"AT_UPDATE_PRIMARY", "Y"}}), "127.0.0.2",
                  false, {{kRead, kConfirm}}, 1, 1, {"SENT JOB00001 00001 1 SHORT to Quarnel/Server '127.0.0.1'"}},
        RouteCase{"DirectUnconfirmedFails", kDirect, "127.0.0.1", false, {{kRead, kClose}}, 2, 1,
                  {"NOTSENT JOB00001"}},
        RouteCase{"NoServerConnectionDropsTheMessage", send_keys_with(kDirect, {{"AGENT_TO_SERVER_CONNECT", "N"}}), "", false,
                  {}, 1, 0, {}},
        RouteCase{"MissingPersistentConnectionWritesNoLine", send_keys_with(kJavaRouter, {{"PERSISTENT_CONNECTION", "-"}}), "",
                  false, {}, 6, 0, {}},
        RouteCase{"MissingRouterPortWritesNoLine", send_keys_with(kJavaRouter, {{"AR_AT_COMM_PORT", "-"}}), "", false, {}, 6, 0,
                  {}},
        RouteCase{"MissingServerPortIsNotSent", send_keys_with(kDirect, {{"ATCMNDATA", "-"}}), "127.0.0.1", false, {}, 6, 0,
                  {"NOTSENT JOB00001"}}),
    [](const ::testing::TestParamInfo<RouteCase>& i) { return std::string(i.param.name); });

}  // namespace
