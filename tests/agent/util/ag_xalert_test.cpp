// X-alerts: validation, the eight general-data parameters sent to the server, the alert files of
// a SaaS agent (.tmp renamed to .txt, one whole line each, also from several threads at once)
// and the text of the alert about 32-bit control modules.
#include "runtime/agent/util/ag_xalert.h"

#include <gtest/gtest.h>

#include <dirent.h>

#include <algorithm>
#include <string>
#include <thread>
#include <vector>

#include "runtime/agent/util/ag_util.h"
#include "runtime/os/os_proc.h"
#include "tests/support/config_tables.h"
#include "tests/support/fake_clock.h"
#include "tests/support/trace_tap.h"

namespace {

// Filled by record_general, which has no context argument to reach the fixture. Each element holds
// one request, and the fixture's constructor empties the list.
std::vector<std::vector<std::string>> g_requests;

// The subject takes the place of argv[0], so the entry at index i of a stored request is argv[i]
// of the call. Returning 1 reports success.
int record_general(const char* subject, int argc, char** argv, char**, std::size_t*) {
    std::vector<std::string> r{subject};
    for (int i = 1; i < argc; ++i) r.emplace_back(argv[i]);
    g_requests.push_back(r);
    return 1;
}

class Xalerts : public testing::Test {
protected:
    // The clock stands at 2023-11-14 22:13:20 UTC, which the expected times below rely on.
    testsupport::ScopedFakeClock clock;
    testsupport::TraceTap tap;
    testsupport::ConfigTables config{tap.dir()};

    Xalerts() {
        OS_PROC_set_prod_dir(tap.dir().path().c_str());
        // Writing this file makes the ALERT directory exist before an alert needs it; alert_files
        // leaves it out of its list.
        tap.dir().write("ALERT/keep", "");
        g_requests.clear();
        AgUtilHooks hooks{nullptr, nullptr, record_general, nullptr};
        AG_UTIL_set_hooks(&hooks);
    }
    ~Xalerts() override { AG_UTIL_set_hooks(nullptr); }

    // Sets the keys that make alerts go to files instead of to the server; the uploader value
    // decides whether a file is written at all.
    void saas_files(const char* uploader) {
        config.set("CONFIG", "INSTALL_CATEGORY", "NEW");
        config.set("CONFIG", "DATADOG_ALERTS", "Y");
        config.set("CONFIG", "ENABLE_UPLOADER", uploader);
    }
    // readdir gives no fixed order, so the names are sorted. Files with other endings are listed
    // too, which means a .tmp file left behind would show up in the counts.
    std::vector<std::string> alert_files() const {
        std::vector<std::string> names;
        DIR* d = opendir((tap.dir().path() + "/ALERT").c_str());
        if (!d) return names;
        while (dirent* e = readdir(d))
            if (e->d_name[0] != '.' && std::string(e->d_name) != "keep") names.emplace_back(e->d_name);
        closedir(d);
        std::sort(names.begin(), names.end());
        return names;
    }
};

struct ValidationCase {
    const char* label;
    int id;
    std::size_t length;
    const char* severity;
    int rc;
};

class XalertValidation : public Xalerts, public testing::WithParamInterface<ValidationCase> {};

TEST_P(XalertValidation, RefusesOutOfRangeValuesBeforeSending) {
    const auto& c = GetParam();
    std::string message(c.length, 'm');
    EXPECT_EQ(AG_ALERT_send_xalert_to_server("QRN_AGENT", "Cat", c.id, c.severity, message.c_str(), 0), c.rc);
    // A refused alert must not reach the server hook, and an accepted one must reach it exactly
    // once.
    EXPECT_EQ(g_requests.size(), c.rc == 1 ? 1u : 0u);
}

// The rows sit on both sides of each limit: identifiers 1 to 9999, messages up to 255 characters,
// and a severity of one upper-case letter. Identifier 0 is refused here, whereas the qrnagxalert
// utility turns it into 9999 before sending.
const ValidationCase kValidation[] = {
    {"IdZero", 0, 5, "W", 2},          {"IdOne", 1, 5, "W", 1},           {"Id9999", 9999, 5, "E", 1},
    {"Id10000", 10000, 5, "W", 2},     {"Message255", 7, 255, "S", 1},    {"Message256", 7, 256, "S", 2},
    {"SeverityLower", 7, 5, "w", 2},   {"SeverityWord", 7, 5, "WARN", 2},
};
INSTANTIATE_TEST_SUITE_P(Fields, XalertValidation, testing::ValuesIn(kValidation),
                         [](const auto& info) { return std::string(info.param.label); });

TEST_F(Xalerts, ServerGetsTheEightParametersInOrderWithUtcTime) {
    config.set("CONFIG", "LOGICAL_AGENT_NAME", "agent7");
    ASSERT_EQ(AG_ALERT_send_xalert_to_server("QRN_AGENT", "Job_not_tracked", 801, "W", "job 42 lost", 0), 1);
    ASSERT_EQ(g_requests.size(), 1u);
    const auto& r = g_requests[0];
    // One subject plus eight pairs of name and value makes 17. Names sit at the odd indexes and
    // values at the even ones, so MessageID is at 9 and its value at 10.
    ASSERT_EQ(r.size(), 17u);
    EXPECT_EQ(r[0], "Xalerts");
    const std::vector<std::string> names{"ComponentType", "SubComponent", "ComponentMachine", "ComponentName",
                                         "MessageID",     "Severity",     "Message",          "Time"};
    for (std::size_t i = 0; i < names.size(); ++i) EXPECT_EQ(r[1 + 2 * i], names[i]);
    EXPECT_EQ(r[2], "QRN_AGENT");
    EXPECT_EQ(r[4], "Job_not_tracked");
    EXPECT_EQ(r[8], "agent7");
    EXPECT_EQ(r[10], "801");
    EXPECT_EQ(r[12], "W");
    EXPECT_EQ(r[14], "job 42 lost");
    EXPECT_EQ(r[16], "20231114221320");
}

// Runs the whole way from the command line to the server hook, so the defaults for category,
// identifier and severity are checked in the request that is sent.
TEST_F(Xalerts, AlertUtilityRaisesWithDefaults) {
    std::string a0 = "qrnagxalert", a1 = "-ID", a2 = "0", a3 = "-MSG", a4 = "hello";
    char* argv[] = {a0.data(), a1.data(), a2.data(), a3.data(), a4.data()};
    char out[2048];
    ASSERT_EQ(AG_UTIL_main(5, argv, out, sizeof out), 1);
    ASSERT_EQ(g_requests.size(), 1u);
    EXPECT_EQ(g_requests[0][4], "AG_Util_xAlert");
    EXPECT_EQ(g_requests[0][10], "9999");
    EXPECT_EQ(g_requests[0][12], "W");
}

TEST_F(Xalerts, SaasAlertsBecomeWholeTxtFilesWithRisingCounters) {
    saas_files("Y");
    ASSERT_EQ(AG_ALERT_send_xalert_to_server("QRN_AGENT", "Cat", 301, "W", "disk low", 0), 1);
    ASSERT_EQ(AG_ALERT_send_xalert_to_server("QRN_AGENT", "Cat", 302, "S", "disk full", 0), 1);
    auto files = alert_files();
    ASSERT_EQ(files.size(), 2u);
    for (const auto& f : files) EXPECT_EQ(f.substr(f.size() - 4), ".txt") << f;
    // The clock does not move, so both alerts carry the same second and the sorted file names must
    // put the first alert first by their counter alone.
    EXPECT_EQ(tap.dir().read("ALERT/" + files[0]) + tap.dir().read("ALERT/" + files[1]),
              "2023-11-14 22:13:20 | W | 301 | disk low\n2023-11-14 22:13:20 | S | 302 | disk full\n");
    EXPECT_TRUE(g_requests.empty());
}

// The call still reports success, although the alert goes neither to a file nor to the server.
TEST_F(Xalerts, UploaderOffDropsTheAlert) {
    saas_files("N");
    EXPECT_EQ(AG_ALERT_send_xalert_to_server("QRN_AGENT", "Cat", 301, "W", "disk low", 0), 1);
    EXPECT_TRUE(alert_files().empty());
    EXPECT_TRUE(g_requests.empty());
}

TEST_F(Xalerts, ConcurrentAlertsEachWriteAWholeFile) {
    saas_files("Y");
    constexpr int kThreads = 6;
    std::vector<std::thread> threads;
    // Sized before the threads start; each thread writes its own element, so no lock is needed.
    std::vector<int> results(kThreads, 0);
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([t, &results] {
            std::string message = "alert of thread " + std::to_string(t);
            results[static_cast<std::size_t>(t)] =
                AG_ALERT_send_xalert_to_server("QRN_AGENT", "Cat", 100 + t, "W", message.c_str(), 0);
        });
    for (auto& th : threads) th.join();
    for (int rc : results) EXPECT_EQ(rc, 1);
    auto files = alert_files();
    // With every thread at the same clock time, names built from the time alone would collide. Six
    // files show that no alert replaced another.
    ASSERT_EQ(files.size(), static_cast<std::size_t>(kThreads));
    std::vector<std::string> lines;
    for (const auto& f : files) lines.push_back(tap.dir().read("ALERT/" + f));
    // Threads finish in any order. Sorting the lines puts them by identifier, 100 to 105, since
    // the text before it is the same in each.
    std::sort(lines.begin(), lines.end());
    for (int t = 0; t < kThreads; ++t)
        EXPECT_EQ(lines[static_cast<std::size_t>(t)],
                  "2023-11-14 22:13:20 | W | " + std::to_string(100 + t) + " | alert of thread " + std::to_string(t) + "\n");
}

struct CmCase {
    const char* label;
    const char* all;
    const char* wide;   // nullptr: key missing
    int rc;
    const char* text;
};

class CmIncompatible : public Xalerts, public testing::WithParamInterface<CmCase> {};

TEST_P(CmIncompatible, ComposesTheMessage) {
    const auto& c = GetParam();
    config.set("CONFIG", "CMLIST", c.all);
    // A null list leaves the key unset, which is a different case from an empty list.
    if (c.wide) config.set("CONFIG", "CM_64_LIST", c.wide);
    char out[1024] = {};
    EXPECT_EQ(AG_ALERT_get_32bitCMsOn64bitAgentXalertMessage(out), c.rc);
    EXPECT_STREQ(out, c.text);
}

// The message names the entries of CMLIST that are not in CM_64_LIST: A|B|C without B leaves "A,
// C" and the plural wording, while A|B leaves A and the singular. Names are compared with case, so
// "a" is not covered by "A". With nothing left over, or with CM_64_LIST missing, the result is 2
// and the text stays empty.
const CmCase kCmCases[] = {
    {"TwoNames", "A|B|C", "B", 1,
     "Quarnel/Agent has found the following CMs installed: <A, C>. These CMs are incompatible with a 64 bit version "
     "of Quarnel/Agent. In order to work with these CMs please install a 32 bit Quarnel/Agent."},
    {"OneName", "A|B", "B", 1,
     "Quarnel/Agent has found the following CM installed: <A>. This CM is incompatible with a 64 bit version of "
     "Quarnel/Agent. In order to work with this CM please install a 32 bit Quarnel/Agent."},
    {"AllWide", "A|B|C", "A|B|C", 2, ""},
    {"CaseMatters", "a", "A", 1,
     "Quarnel/Agent has found the following CM installed: <a>. This CM is incompatible with a 64 bit version of "
     "Quarnel/Agent. In order to work with this CM please install a 32 bit Quarnel/Agent."},
    {"WideListMissing", "A|B", nullptr, 2, ""},
};
INSTANTIATE_TEST_SUITE_P(Lists, CmIncompatible, testing::ValuesIn(kCmCases),
                         [](const auto& info) { return std::string(info.param.label); });

}  // namespace
