// The tracker process around real peers: a job submitted through the order handler and followed
// by the tracker process (a forked child on the fake clock) to its end, its messages through the
// router double or straight to the scheduler-server double, the module detached when a stop
// signal ends the process; a job ordered with private variables, which leave them in no file
// others can read; the watchdog's starts of the router and the remote-utilities process
// (the daemon double installed under their program names) and the life check of a running one;
// the daily-log merge script.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "runtime/agent/services/ag_alive.h"
#include "runtime/agent/cm/ag_attach_cache.h"
#include "runtime/agent/listener/ag_handlers.h"
#include "runtime/agent/tracker/ag_watch_loop.h"
#include "runtime/os/os_proc.h"
#include "runtime/os/os_proc_daemon.h"
#include "runtime/os/os_file.h"
#include "runtime/platform/plat_fs.h"
#include "runtime/platform/plat_sock.h"
#include "runtime/platform/plat_state.h"
#include "tests/agent/ag_request_test_util.h"
#include "tests/agent/watch_fixture.h"
#include "tests/doubles/router_double.h"
#include "tests/doubles/sched_server_double.h"
#include "tests/support/child_process.h"
#include "tests/support/free_port.h"

namespace {

namespace fs = std::filesystem;
using testsupport::Child;
using testsupport::Keys;
using testsupport::RouterDouble;
using testsupport::SchedServerDouble;
using testsupport::SchedStep;

// Waits (for another process or thread, up to about 30 s of real time) until the condition holds.
template <typename F>
bool eventually(F condition) {
    for (int i = 0; i < 1500; ++i) {
        if (condition()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return condition();
}

int free_port() { return testsupport::free_loopback_port(); }

// The tracker's waits in the child: what a peer of the test answers within a few real
// milliseconds is seen, and an idle wait moves only the fake clock.
void short_real_pause() { std::this_thread::sleep_for(std::chrono::milliseconds(20)); }

class TrackerRoadTest : public testsupport::WatchTest {
protected:
    TrackerRoadTest() {
        tables_.scripted_module("FAKEROAD");
        tables_.set("CONFIG", "AGENT_DIR", tap_.dir().path());
        tables_.set("CONFIG", "CHECK_DISK_SPACE_IND", "N");
        tables_.set("CONFIG", "COMMOPT", "SSL=N");
        tables_.set("CONFIG", "WATCHDOG_ENABLED", "N");
        tables_.set("CONFIG", "TRACKER_EVENT_PORT", std::to_string(free_port()));
        const char* const texts[][2] = {
            {"0034", "ORDER %s %s %s owner=%s appl=%s host=%s"},
            {"0001", "SUBMITTED %s %s %s procid=%s owner=%s appl=%s"},
            {"0053", "STARTED %s %s %s %s%s"},
            {"0020", "STOPPED %s %s %s %s"},
        };
        for (const auto& t : texts) tables_.set("MSGTBL", t[0], t[1]);
        module_.more(testsupport::road_script("4:R1|5:R1"));
    }

    // The order of job J1 (order 0000A, run 1) for FAKEROAD, sent by qrnhost; the handler's
    // confirmation is read off the socket pair. Afterwards the module is unloaded again, so that
    // the tracker process binds it afresh, and its calls so far are forgotten.
    void submit(const char* qrnhost, std::vector<std::pair<std::string, std::string>> more = {}) {
        testsupport::ListenerPeerDouble peer;
        OS_COMM_SESSION session = agreq::session_on(peer.pair());
        std::vector<std::pair<std::string, std::string>> fields = {
            {"ORDERNO", "0000A"}, {"RUNNO", "1"}, {"JOBNAME", "J1"}, {"OWNER", "ops"}, {"TASKTYPE", "J"}};
        fields.insert(fields.end(), more.begin(), more.end());
        DSECT d = agreq::record(12, fields);
        DSECT_HEADER h = agreq::header("R ", "R", qrnhost, "FAKEROAD");
        ULVError err{};
        ASSERT_EQ(AG_SUBMIT_handle_request(&h, &d, &session, &err, 0), 1) << err.text;
        DSECT_ONE_delete(&d);
        testsupport::SchedMessage answer;
        ASSERT_TRUE(peer.read(&answer, 2000));
        EXPECT_EQ(answer.first_type(), 11);
        ::close(session.sock);
        AG_ATTACH_find_disconnect(1);
        ASSERT_EQ(keys("STATUS", "0000A")["JOBSTATUS"], "4");
        fs::remove(tap_.dir().path() + "/FAKECM_ROAD.calls");
    }

    // Runs the tracker process in a child until the job's file is in BACKUP and the messages
    // were delivered, then stops it with SIGTERM; its exit code.
    template <typename Delivered>
    int follow(Delivered delivered) {
        Child child([](Child&) {
            plat::set_poll_for_tests(true, short_real_pause);
            return AG_WATCH_loop(0, nullptr);
        });
        EXPECT_TRUE(eventually([&] { return in("BACKUP", "0000A") && !in("STATUS", "0000A") && delivered(); }))
            << tap_.dir().read("FAKECM_ROAD.calls");
        ::kill(child.pid(), SIGTERM);
        return child.wait();
    }

    std::vector<std::string> calls() const {
        std::vector<std::string> out;
        std::istringstream in(tap_.dir().read("FAKECM_ROAD.calls"));
        for (std::string l; std::getline(in, l);) out.push_back(l);
        return out;
    }

    // The module's calls in the tracker: started, then ended with its statistics, and the
    // module ended last, when the stop signal ended the process.
    void expect_followed_and_detached() {
        const std::vector<std::string> c = calls();
        auto at = [&](const std::string& call) {
            for (std::size_t i = 0; i < c.size(); ++i)
                if (c[i] == call) return static_cast<int>(i);
            return -1;
        };
        ASSERT_GE(at("TRACK 0000A 4"), 0) << tap_.dir().read("FAKECM_ROAD.calls");
        EXPECT_GT(at("TRACK 0000A 5"), at("TRACK 0000A 4"));
        EXPECT_GT(at("STATISTICS 0000A"), at("TRACK 0000A 5"));
        ASSERT_FALSE(c.empty());
        EXPECT_EQ(c.back(), "Term");
        const Keys ended = keys("BACKUP", "0000A");
        EXPECT_EQ(ended.at("JOBSTATUS").substr(0, 1), "5") << tap_.dir().read("BACKUP/0000A_0001.dsect");
        EXPECT_NE(daily().find("STOPPED AT"), std::string::npos);
    }
};

TEST_F(TrackerRoadTest, ASubmittedJobIsFollowedToItsEndThroughTheJavaRouter) {
    RouterDouble router({{RouterDouble::kRead}, {RouterDouble::kRead}});
    tables_.erase("CONFIG", "JAVA_AR");
    tables_.erase("CONFIG", "AGENT_TO_SERVER_CONNECT");
    tables_.set("CONFIG", "AR_AT_COMM_PORT", router.port_text());
    tables_.set("CONFIG", "QRNSHOST", "qrnsrv");   // the server the order comes from
    submit("qrnsrv");
    EXPECT_EQ(follow([&] { return router.received().size() >= 2; }), 0);
    router.join();
    const auto got = router.received();
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[0].data_type(), 11);   // started
    EXPECT_EQ(got[1].data_type(), 7);    // ended
    expect_followed_and_detached();
}

TEST_F(TrackerRoadTest, ASubmittedJobIsFollowedToItsEndStraightToTheServer) {
    SchedServerDouble server({SchedStep::read(), SchedStep::confirm()}, 2);
    tables_.set("CONFIG", "JAVA_AR", "N");
    tables_.set("CONFIG", "AGENT_TO_SERVER_CONNECT", "Y");
    tables_.set("CONFIG", "ATCMNDATA", server.port_text());
    tables_.set("CONFIG", "QRNSHOST", "127.0.0.1");
    submit("127.0.0.1");
    EXPECT_EQ(follow([&] { return server.received().size() >= 2; }), 0);
    server.join();
    const auto got = server.received();
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[0].first_type(), 11);
    EXPECT_EQ(got[1].first_type(), 7);
    expect_followed_and_detached();
}

// Every regular file below dir whose own mode lets group or others read it and that holds one
// of the texts: "path (mode)" each.
std::vector<std::string> readable_by_others_holding(const std::string& dir, const std::vector<std::string>& texts) {
    std::vector<std::string> found;
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(dir, ec); !ec && it != fs::recursive_directory_iterator();
         it.increment(ec)) {
        struct stat st {};
        if (::lstat(it->path().c_str(), &st) != 0 || !S_ISREG(st.st_mode) || (st.st_mode & 044) == 0) continue;
        std::ifstream in(it->path(), std::ios::binary);
        const std::string body((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        for (const std::string& t : texts) {
            if (body.find(t) == std::string::npos) continue;
            char mode[8];
            std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(st.st_mode & 07777));
            found.push_back(it->path().string() + " (" + mode + ")");
            break;
        }
    }
    return found;
}

// A job ordered with private variables and followed to its end, traced at level 5: its job
// files, request copies and the tables it touched may hold those values, but only in files of
// the agent's account alone; the agent directory and the platform state root are walked whole.
TEST_F(TrackerRoadTest, PrivateJobValuesAreKeptInOwnerOnlyFiles) {
    OS_DIAG_set_debug_level(5);
    SchedServerDouble server({SchedStep::read(), SchedStep::confirm()}, 2);
    tables_.set("CONFIG", "JAVA_AR", "N");
    tables_.set("CONFIG", "AGENT_TO_SERVER_CONNECT", "Y");
    tables_.set("CONFIG", "ATCMNDATA", server.port_text());
    tables_.set("CONFIG", "QRNSHOST", "127.0.0.1");
    const std::vector<std::string> secrets = {"pw-Kq93xZ", "inst-Vb27wR"};
    submit("127.0.0.1", {{"%%PASSWORD", secrets[0]}, {"%%INSTREAM_SCRIPT", "echo " + secrets[1]}});
    EXPECT_EQ(follow([&] { return server.received().size() >= 2; }), 0);
    server.join();
    // The values did reach the job's files: the walk below has something to find.
    EXPECT_NE(tap_.dir().read("BACKUP/0000A_0001.dsect").find(secrets[0]), std::string::npos);
    for (const std::string& root : {tap_.dir().path(), std::string(std::getenv(plat::kStateRootEnv))}) {
        EXPECT_EQ(readable_by_others_holding(root, secrets), std::vector<std::string>{}) << root;
    }
}

// ---- The watchdog's daemons -------------------------------------------------------------------

int g_road_listener_starts = 0;
int road_listener_start() {
    ++g_road_listener_starts;
    return 1;
}

class WatchdogTest : public testsupport::WatchTest {
protected:
    WatchdogTest() : inst_("w" + std::to_string(::getpid())) {
        ::setenv("ZAD2A_SETENV_MORVEX_AGENT_NAME", inst_.c_str(), 1);
        tables_.set("CONFIG", "AGENT_DIR", tap_.dir().path());
        tables_.set("CONFIG", "WATCHDOG_ENABLED", "Y");
        tables_.set("MSGTBL", "0040", "RESTARTED %s %s");
        tables_.set("MSGTBL", "0009", "WARNING %s");
        for (const char* exe : {"P_QRNAR.EXE", "P_QRNRU.EXE"}) {
            const fs::path target = fs::path(tap_.dir().path()) / "EXE" / exe;
            fs::create_directories(target.parent_path());
            fs::create_symlink(QRN_DAEMON_DOUBLE_PATH, target);
        }
        g_road_listener_starts = 0;
        OS_PROC_daemon_hooks d{};
        d.start_listener_service = road_listener_start;
        OS_PROC_set_daemon_hooks(&d);
        AG_watch_set_loop_hooks(nullptr);
    }
    ~WatchdogTest() override {
        OS_PROC_set_daemon_hooks(nullptr);
        for (const char* rec : {"P_QRNAR.EXE.record", "P_QRNRU.EXE.record"}) {
            for (const std::string& line : lines(rec)) {
                const int pid = std::atoi(line.c_str());
                if (pid > 0) ::kill(pid, SIGKILL);
            }
        }
        ::unsetenv("ZAD2A_SETENV_MORVEX_AGENT_NAME");
    }
    std::vector<std::string> lines(const std::string& rel) const {
        std::vector<std::string> out;
        std::istringstream in(tap_.dir().read(rel));
        for (std::string l; std::getline(in, l);) out.push_back(l);
        return out;
    }
    // The record of a daemon double once it has a line (a started daemon writes it at once).
    bool started(const char* exe) const {
        const std::string rec = std::string(exe) + ".record";
        return eventually([&] { return !lines(rec).empty(); });
    }
    int count(const std::string& text) const {
        int n = 0;
        const std::string log = daily();
        for (std::size_t at = log.find(text); at != std::string::npos; at = log.find(text, at + 1)) ++n;
        return n;
    }

    std::string inst_;
};

struct DaemonCase {
    const char* name;
    Keys config;    // CONFIG keys ("-": missing)
    Keys rhconf;    // RHCONF keys
    bool router;
    bool remote_utilities;
};

class WatchdogDaemons : public WatchdogTest, public ::testing::WithParamInterface<DaemonCase> {};

TEST_P(WatchdogDaemons, StartsTheRouterAndRemoteUtilitiesByTheirRules) {
    const DaemonCase& c = GetParam();
    for (const auto& [k, v] : c.config) {
        if (v == "-") {
            tables_.erase("CONFIG", k);
        } else {
            tables_.set("CONFIG", k, v);
        }
    }
    for (const auto& [k, v] : c.rhconf) tables_.set("RHCONF", k, v);
    EXPECT_EQ(AG_watch_watchdog(testsupport::kWatchNow), 1);
    EXPECT_EQ(g_road_listener_starts, 1);
    EXPECT_EQ(count("RESTARTED AT AG"), 1);
    if (c.router) {
        ASSERT_TRUE(started("P_QRNAR.EXE"));
        EXPECT_EQ(lines("P_QRNAR.EXE.record")[0].substr(lines("P_QRNAR.EXE.record")[0].find('[')),
                  "[run][" + inst_ + "]");
    }
    if (c.remote_utilities) {
        ASSERT_TRUE(started("P_QRNRU.EXE"));
    }
    EXPECT_EQ(count("RESTARTED AT AR"), c.router ? 1 : 0);
    EXPECT_EQ(count("RESTARTED AT RL"), c.remote_utilities ? 1 : 0);
    EXPECT_EQ(tap_.dir().exists("P_QRNAR.EXE.record"), c.router);
    EXPECT_EQ(tap_.dir().exists("P_QRNRU.EXE.record"), c.remote_utilities);
}

const Keys kOwnRouter = {{"JAVA_AR", "N"}, {"PERSISTENT_CONNECTION", "Y"}};

INSTANTIATE_TEST_SUITE_P(
    Cases, WatchdogDaemons,
    ::testing::Values(
        DaemonCase{"RouterForItsOwnPersistentConnection", kOwnRouter, {}, true, false},
        DaemonCase{"NoRouterWithTheJavaRouter", {{"JAVA_AR", "Y"}, {"PERSISTENT_CONNECTION", "Y"}}, {}, false, false},
        DaemonCase{"NoRouterWithoutJavaArSet", {{"JAVA_AR", "-"}, {"PERSISTENT_CONNECTION", "Y"}}, {}, false, false},
        DaemonCase{"NoRouterWhenTransient", {{"JAVA_AR", "N"}, {"PERSISTENT_CONNECTION", "N"}}, {}, false, false},
        DaemonCase{"RemoteUtilitiesWithoutTheJavaHost", {{"UPLOAD_REMOTE_UTILS", "y"}}, {{"JAVA_RH", "N"}}, false,
                   true},
        DaemonCase{"RemoteUtilitiesForAnUpgrade", {{"UPLOAD_REMOTE_UTILS", "Y"}}, {{"JAVA_RH_UPGRADE", "Y"}}, false,
                   true},
        DaemonCase{"NoRemoteUtilitiesWithoutUpload", {}, {{"JAVA_RH", "N"}}, false, false},
        DaemonCase{"NoRemoteUtilitiesBesideTheJavaHost", {{"UPLOAD_REMOTE_UTILS", "Y"}}, {}, false, false}),
    [](const ::testing::TestParamInfo<DaemonCase>& i) { return std::string(i.param.name); });

TEST_F(WatchdogTest, ARunningRouterIsLifeCheckedNotStartedAgain) {
    for (const auto& [k, v] : kOwnRouter) tables_.set("CONFIG", k, v);
    ASSERT_EQ(AG_watch_watchdog(testsupport::kWatchNow), 1);
    ASSERT_TRUE(started("P_QRNAR.EXE"));
    ASSERT_TRUE(eventually([] { return OS_PROC_is_process_running("qrnar") == 1; }));
    // The router last refreshed its life-check file ten minutes ago.
    AG_TRACE_set_alive(OS_PROC_TYPE_ROUTER);
    char name[OS_FILE_PATH_SIZE] = "";
    char fullname[OS_FILE_PATH_SIZE] = "";
    char filename[OS_FILE_PATH_SIZE] = "";
    ASSERT_EQ(OS_FILE_build_filetype(name, OS_PROC_TYPE_ROUTER, fullname, filename, OS_FILE_TYPE_LIFE_CHECK), 1);
    const std::string life = plat::os_path(fullname);
    struct timespec times[2];
    times[0].tv_sec = times[1].tv_sec = testsupport::kWatchNow - 600;
    times[0].tv_nsec = times[1].tv_nsec = 0;
    ASSERT_EQ(::utimensat(AT_FDCWD, life.c_str(), times, 0), 0);

    ASSERT_EQ(AG_watch_watchdog(testsupport::kWatchNow), 1);
    EXPECT_EQ(lines("P_QRNAR.EXE.record").size(), 1u);
    EXPECT_EQ(count("RESTARTED AT AR"), 1);
    EXPECT_EQ(count("WARNING Agent Router Process is not responding for 10 minutes"), 1) << daily();
}

// ---- The daily-log merge script -------------------------------------------------------------------

TEST_F(WatchdogTest, TheMergeRunsTheScriptWithTheForceFlag) {
    tap_.dir().write("EXE/merge_dailylog.cmd", "printf '[%s]' \"$@\" >> merge.record\necho >> merge.record\n");
    tables_.set("CONFIG", "SPLIT_DAILYLOG_JAVA", "Y");
    AG_watch_reset_marks();
    AG_WATCH_merge_dailylog(1);
    ASSERT_TRUE(eventually([&] { return lines("merge.record").size() >= 1; }));
    AG_WATCH_merge_dailylog(0);
    ASSERT_TRUE(eventually([&] { return lines("merge.record").size() >= 2; }));
    AG_WATCH_merge_dailylog(0);   // within the interval: not again
    clock_->advance_ms(61 * 60 * 1000);
    AG_WATCH_merge_dailylog(0);
    ASSERT_TRUE(eventually([&] { return lines("merge.record").size() >= 3; }));
    EXPECT_EQ(lines("merge.record"), (std::vector<std::string>{"[1]", "[0]", "[0]"}));
}

}  // namespace
