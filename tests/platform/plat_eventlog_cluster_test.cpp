/*
 * Compares a whole event log file, written under a fixed clock in a temporary agent directory,
 * with the expected bytes, then plays scripted resource states through the cluster calls. The
 * script must be installed before the cluster is opened, since opening yields null without one.
 */
#include <gtest/gtest.h>

#include <string>

#include "runtime/platform/plat_cluster.h"
#include "runtime/platform/plat_eventlog.h"
#include "tests/support/agent_dir.h"
#include "tests/support/fake_clock.h"

namespace {

// A file that can't be opened reads as empty, so a missing log fails the comparison.
std::string read_file(const std::string& path) {
    std::string s;
    if (std::FILE* f = std::fopen(path.c_str(), "rb")) {
        char buf[512];
        std::size_t n;
        while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) s.append(buf, n);
        std::fclose(f);
    }
    return s;
}

TEST(PlatEventLog, AppendsOneLinePerEvent) {
    testsupport::AgentDir dir;
    testsupport::ScopedFakeClock clock(1700000000);   // 2023-11-14 22:13:20 UTC
    plat::EventSource* s = plat::event_open("Quarnel");
    ASSERT_NE(s, nullptr);
    EXPECT_TRUE(plat::event_report(s, plat::EventType::Error, 1001, ""));
    // The line break must come out as a space, or one event would take two lines.
    EXPECT_TRUE(plat::event_report(s, plat::EventType::Warning, 7, "two\nlines"));
    // Of the 400 characters only the first 299 are expected in the log.
    EXPECT_TRUE(plat::event_report(s, plat::EventType::Information, 8, std::string(400, 'x')));
    EXPECT_TRUE(plat::event_close(s));
    const std::string expected = "2023-11-14 22:13:20\tERROR\t1001\t\n"
                                 "2023-11-14 22:13:20\tWARNING\t7\ttwo lines\n"
                                 "2023-11-14 22:13:20\tINFORMATION\t8\t" +
                                 std::string(299, 'x') + "\n";
    EXPECT_EQ(read_file(plat::event_log_file("Quarnel")), expected);
    // A source name must not climb out of the log's folder.
    EXPECT_EQ(plat::event_log_file("../x").find("/../"), std::string::npos);
    EXPECT_FALSE(plat::event_report(nullptr, plat::EventType::Error, 1, ""));
    EXPECT_EQ(plat::event_open(""), nullptr);
}

TEST(PlatCluster, NotClusteredUnlessAScriptIsInstalled) {
    EXPECT_EQ(plat::cluster_open(), nullptr);
    plat::ClusterScript script;
    // Each query takes the next state: 3, then 129, then 2.
    script.resources["R"].states = {3, 129, 2};
    plat::cluster_test_install(&script);
    plat::Cluster* c = plat::cluster_open();
    ASSERT_NE(c, nullptr);
    EXPECT_EQ(plat::cluster_open_resource(c, "missing"), nullptr);
    plat::ClusterResource* r = plat::cluster_open_resource(c, "R");
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(plat::cluster_resource_state(r), 3);
    EXPECT_EQ(plat::cluster_resource_state(r), 129);
    EXPECT_EQ(plat::cluster_resource_state(r), 2);
    EXPECT_EQ(plat::cluster_resource_state(r), 2);   // the last state repeats
    plat::cluster_close_resource(r);
    // Installing null takes the script away, so later tests in this process find no cluster.
    plat::cluster_test_install(nullptr);
    EXPECT_EQ(plat::cluster_open(), nullptr);
}

}  // namespace
