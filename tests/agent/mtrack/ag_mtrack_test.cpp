// The multi-tracker: its file pass (worker count, starving jobs, stale locks), the starting and
// letting go of workers through a recorder in place of the process calls, and its receive
// periods with fake workers: plain sockets of the test that connect, name themselves in a
// "$^$" + four-wide length frame, read what they are handed and close.
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "runtime/agent/mtrack/ag_mtrack.h"
#include "runtime/agent/mtrack/ag_mtrackw.h"
#include "runtime/agent/tracker/ag_watch_loop.h"
#include "runtime/comm/os_event.h"
#include "runtime/os/os_file.h"
#include "runtime/os/os_proc.h"
#include "runtime/os/os_proc_daemon.h"
#include "tests/agent/watch_fixture.h"
#include "tests/comm/comm_test_util.h"

namespace {

using testsupport::kWatchNow;

std::string framed(const std::string& payload) {
    char head[16];
    // The length is padded with blanks to four places: HELLO becomes the mark, three blanks, 5 and
    // the text. The width holds up to 9999 characters.
    std::snprintf(head, sizeof head, "$^$%4zu", payload.size());
    return head + payload;
}

// What the multi-tracker asked of the system.
struct Recorder {
    std::vector<std::string> starts;
    std::vector<std::string> kills;      // "pid image"
    std::vector<std::string> alerts;     // "category id severity message"
    std::map<std::string, std::string> running;   // name -> pid answered with 24 ("" unknown)
    int listener_test = 2;
    // Given out in order, so the first worker started in a test has pid 1000, a number that the
    // kill and lock tests rely on.
    int next_pid = 1000;
};
// The hooks are plain functions without an object to refer to, so they reach the recorder through
// this pointer. The fixture sets it before it installs them.
Recorder* g_rec = nullptr;

int rec_start(const char* name, char* pid) {
    // Noted before the answer is chosen, so starts also contains the names that turned out to be
    // running already.
    g_rec->starts.emplace_back(name);
    const auto it = g_rec->running.find(name);
    if (it != g_rec->running.end()) {
        // An empty pid is passed on as an empty string, which is how a test says that something
        // runs under the name but its pid is unknown.
        std::snprintf(pid, OS_PROC_PID_SIZE, "%s", it->second.c_str());
        return 24;
    }
    std::snprintf(pid, OS_PROC_PID_SIZE, "%d", g_rec->next_pid++);
    return 1;
}
// A start that also asks for shutdown: the loop's cycle in progress is its last.
int rec_start_then_stop(const char* name, char* pid) {
    // Set before the start is answered, so the loop still receives a normal result and finishes
    // its cycle before it sees the request.
    OS_PROC_set_shutdown(1);
    return rec_start(name, pid);
}
int rec_kill(const char* pid, const char* image) {
    g_rec->kills.push_back(std::string(pid) + " " + image);
    return 1;
}
int rec_test() { return g_rec->listener_test; }
// Joins the parts into one line, so a test can compare a complete alert with a single string.
int rec_alert(const char*, const char* category, int id, const char* severity, const char* message, int) {
    g_rec->alerts.push_back(std::string(category) + " " + std::to_string(id) + " " + severity + " " + message);
    return 1;
}

// Fixture for the multi-tracker tests. The tracker keeps its workers, stopped workers and starved
// jobs in state shared by the whole process, so both the constructor and the destructor reset it;
// the helpers age status files, play workers and senders, and read the lists back.
class MtrackTest : public testsupport::WatchTest {
protected:
    MtrackTest() {
        // Comes before the hooks are installed, as they use the pointer without checking it.
        g_rec = &rec_;
        AG_MTRACK_HOOKS h{rec_start, rec_kill, rec_test, rec_alert};
        AG_mtrack_set_hooks(&h);
        // The security alert of an invalid application type goes to the recorder too.
        AG_WATCH_LOOP_HOOKS wh{};
        wh.send_alert = rec_alert;
        AG_watch_set_loop_hooks(&wh);
        ag_mtrack_reset_state();
        os_event_reset_for_tests();
        std::filesystem::create_directories(tap_.dir().path() + "/STATUS");
        std::filesystem::create_directories(tap_.dir().path() + "/LOCKS");
        // FAKETRK is the one application type known to these tests, so events starting with it are
        // accepted and BADTYPE is refused.
        tables_.set("CONFIG", "CMLIST", "FAKETRK");
        // The three places are filled with order, run and a text, giving lines such as STARVE J1
        // 00001 followed by what happened; count_daily() searches for these.
        tables_.set("MSGTBL", "0048", "STARVE %s %s %s");
    }
    ~MtrackTest() override {
        // Closes the test's ends of the connections. A test that closes a descriptor itself has to
        // take it out of this list first, or the number would be closed twice.
        for (int fd : sockets_) ::close(fd);
        ag_mtrack_DisconnectAllWorkers();
        ag_mtrack_reset_state();
        OS_EVENT_shut_srv();
        AG_mtrack_set_hooks(nullptr);
        AG_watch_set_loop_hooks(nullptr);
        OS_PROC_set_shutdown(0);
        // Cleared last, after the hooks that use it have been taken out.
        g_rec = nullptr;
    }

    // A status file of the job whose last change was age seconds before the fake clock's now.
    void status_file(int n, int age = -100) {
        char name[32];
        std::snprintf(name, sizeof name, "J%d_0001.dsect", n);
        const std::string path = tap_.dir().path() + "/STATUS/" + name;
        // Written only when it is absent, so a second call for the same job just changes its age.
        // The times are set after the write, which would otherwise leave the real time on the
        // file.
        if (!std::filesystem::exists(path)) std::ofstream(path) << "ORDERNO J" << n << "\n";
        timeval t[2] = {{kWatchNow - age, 0}, {kWatchNow - age, 0}};
        ::utimes(path.c_str(), t);
    }
    void remove_status(int n) {
        std::filesystem::remove(tap_.dir().path() + "/STATUS/J" + std::to_string(n) + "_0001.dsect");
    }
    std::vector<std::string> names() const {
        std::vector<std::string> out;
        // Follows the list from its head, so the result shows the workers' order and not the order
        // of their numbers.
        for (ULVLIST_node* n = ag_mtrack_workers()->head; n != nullptr; n = n->next)
            out.emplace_back(reinterpret_cast<TrackerWorker_Entry*>(n->data)->record->name);
        return out;
    }
    int stopped_count(const std::string& name) const {
        int c = 0;
        for (ULVLIST_node* n = ag_mtrack_stopped_workers()->head; n != nullptr; n = n->next)
            c += name == reinterpret_cast<TrackerWorker_Record*>(n->data)->name ? 1 : 0;
        return c;
    }
    int count_daily(const std::string& part) const {
        const std::string all = daily();
        int c = 0;
        // Moves on by one character after each hit, so it counts places in the log where the text
        // begins.
        for (std::size_t at = all.find(part); at != std::string::npos; at = all.find(part, at + 1)) ++c;
        return c;
    }

    // The event listener on a free port.
    int listen() {
        // The port has to be in the configuration before the listener starts, because that is
        // where the listener takes it from.
        const int port = commtest::closed_port();
        tables_.set("CONFIG", "TRACKER_EVENT_PORT", std::to_string(port));
        EXPECT_EQ(OS_EVENT_init_srv(), 1);
        return port;
    }
    int connect(int port) {
        const int fd = commtest::connect_plain("127.0.0.1", port);
        EXPECT_GE(fd, 0);
        // Kept for the destructor, so a test can leave a connection open until its end.
        sockets_.push_back(fd);
        return fd;
    }
    // Starts n workers and lets each name itself on a connection of its own; the connections by
    // worker name.
    std::map<std::string, int> active_workers(int port, int n) {
        EXPECT_EQ(ag_mtrack_add_n_workers(n), 1);
        std::map<std::string, int> out;
        // The workers connect in list order, which is the reverse of their numbers for a single
        // start: with three, ATW002 comes first and ATW000 last.
        for (const std::string& name : names()) {
            const int fd = connect(port);
            commtest::send_text(fd, framed(name));
            out[name] = fd;
        }
        // A single receive period takes all the identifications that wait; the workers count as
        // active after it.
        EXPECT_EQ(ag_mtrack_receive_event("1", "N"), AG_WATCH_EVENT_DONE);
        return out;
    }
    // A sender writes its event, ends its writing and holds the connection (until the test ends):
    // the tracker takes events only from senders whose account it can tell.
    void send_event(int port, const std::string& wire) {
        const int fd = commtest::connect_plain("127.0.0.1", port);
        ASSERT_GE(fd, 0);
        commtest::send_text(fd, wire);
        ::shutdown(fd, SHUT_WR);
        sockets_.push_back(fd);
    }
    // What a fake worker was handed so far (waiting at most a moment for the first bytes).
    static std::string received(int fd) {
        std::string out;
        char buf[1024];
        pollfd p{fd, POLLIN, 0};
        // Waits up to 200 milliseconds for the first bytes and not at all after that. An empty
        // result means nothing came in that time, and several events handed over together are
        // returned as one string.
        while (::poll(&p, 1, out.empty() ? 200 : 0) > 0) {
            const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
            if (n <= 0) break;
            out.append(buf, static_cast<std::size_t>(n));
        }
        return out;
    }

    Recorder rec_;
    std::vector<int> sockets_;
};

// ---- Worker count -------------------------------------------------------------------------------

struct CountCase {
    const char* label;
    int jobs;
    const char* per_worker;   // "" missing
    const char* max_proc;     // "" missing
    int starving_passes;      // passes in a row that find a newly starving job
    int workers;
};

class WorkerCount : public MtrackTest, public ::testing::WithParamInterface<CountCase> {};

TEST_P(WorkerCount, FollowsTheJobsCappedByTheMaximumAndTheJobs) {
    const CountCase& c = GetParam();
    if (c.per_worker[0] != '\0') tables_.set("CONFIG", "MULTITRACK_JOBS_PER_WORKER", c.per_worker);
    if (c.max_proc[0] != '\0') tables_.set("CONFIG", "MULTITRACK_MAX_PROC", c.max_proc);
    for (int i = 0; i < c.jobs; ++i) status_file(i);
    // The files are fresh in this pass, so the worker count comes from the number of jobs alone.
    EXPECT_EQ(ag_mtrack_file_loop(), 1);
    for (int pass = 0; pass < c.starving_passes; ++pass) {
        // Ages a different job in each round, so every round finds one that was not starving
        // before. Ageing the same job again would not count as a new starving pass.
        status_file(pass, 300);
        EXPECT_EQ(ag_mtrack_file_loop(), 1);
    }
    EXPECT_EQ(ag_mtrack_starving_passes(), c.starving_passes);
    EXPECT_EQ(static_cast<int>(names().size()), c.workers);
}

// Without settings 25 jobs need 3 workers, and two starving passes add one each, giving 5. With 3
// jobs at one per worker the same sum would be 5 as well, but the limit of jobs plus one makes it
// 4. Both 200-job rows stop at 16, whether the maximum is missing or negative.
INSTANTIATE_TEST_SUITE_P(Cases, WorkerCount,
                         ::testing::Values(CountCase{"NoJobsStillOne", 0, "", "", 0, 1},
                                           CountCase{"TwentyFiveJobs", 25, "", "", 0, 3},
                                           CountCase{"TwoHundredJobsCappedAtSixteen", 200, "", "", 0, 16},
                                           CountCase{"StarvingPassesAddWorkers", 25, "", "", 2, 5},
                                           CountCase{"NoMoreThanJobsPlusOne", 3, "1", "", 2, 4},
                                           CountCase{"ZeroPerWorkerCountsAsOne", 3, "0", "", 0, 3},
                                           CountCase{"NegativeMaximumIsEight", 200, "", "-1", 0, 16}),
                         [](const auto& info) { return info.param.label; });

TEST_F(MtrackTest, WorkersOfOneCallFollowInReverseOrderOfTheirNumbers) {
    EXPECT_EQ(ag_mtrack_add_n_workers(3), 1);
    EXPECT_EQ(rec_.starts, (std::vector<std::string>{"ATW000", "ATW001", "ATW002"}));
    EXPECT_EQ(names(), (std::vector<std::string>{"ATW002", "ATW001", "ATW000"}));
    EXPECT_EQ(ag_mtrack_add_n_workers(2), 1);
    // The second call's workers go behind the first call's, again with the higher number first.
    // Tests that depend on who gets an event next build on this order.
    EXPECT_EQ(names(), (std::vector<std::string>{"ATW002", "ATW001", "ATW000", "ATW004", "ATW003"}));
}

TEST_F(MtrackTest, NoMoreThanAHundredWorkers) {
    // The hundred that fit are still started and kept; the 2 reports that the last one could not
    // be.
    EXPECT_EQ(ag_mtrack_add_n_workers(101), 2);
    EXPECT_EQ(names().size(), 100u);
    EXPECT_TRUE(tap_.contains("ag_mtrack_add_n_workers: Cannot create more tracker-workers"));
}

TEST_F(MtrackTest, AWorkerThatNeverNamesItselfIsKilledAfterTwoMinutes) {
    EXPECT_EQ(ag_mtrack_file_loop(), 1);
    ASSERT_EQ(names(), std::vector<std::string>{"ATW000"});
    // Exactly 120 seconds is still allowed; the kill comes with the second after that.
    clock_->advance_ms(120 * 1000);
    EXPECT_EQ(ag_mtrack_file_loop(), 1);
    EXPECT_TRUE(rec_.kills.empty());
    clock_->advance_ms(1000);
    EXPECT_EQ(ag_mtrack_file_loop(), 1);
    EXPECT_EQ(rec_.kills, std::vector<std::string>{"1000 p_qrnatw"});
    // The pass that kills does not start a replacement. The list is empty until the next pass.
    EXPECT_TRUE(names().empty());
    EXPECT_EQ(stopped_count("ATW000"), 1);
    // Its number is free again in the next pass, and the stopped copy is forgotten.
    EXPECT_EQ(ag_mtrack_file_loop(), 1);
    EXPECT_EQ(names(), std::vector<std::string>{"ATW000"});
    EXPECT_EQ(stopped_count("ATW000"), 0);
}

// A start of ATW000 is answered with the news that it runs already; the row tells what is known
// about that process and which pid, if any, should be killed.
struct RunningCase {
    const char* label;
    bool stopped_before;    // this multi-tracker let ATW000 go (with pid 4242)
    const char* running;    // the pid the start reports for the running ATW000
    int seconds_since;      // since it was let go
    const char* kill;       // "" none
};

class StillRunning : public MtrackTest, public ::testing::WithParamInterface<RunningCase> {};

TEST_P(StillRunning, IsKilledOnlyWhenItOverstaysOrIsUnknown) {
    const RunningCase& c = GetParam();
    if (c.stopped_before) {
        TrackerWorker_Record r{};
        std::snprintf(r.name, sizeof r.name, "ATW000");
        std::snprintf(r.pid, sizeof r.pid, "4242");
        ag_mtrack_add_stopped_worker(&r);
    }
    // Moves the clock after the worker was put among the stopped ones, so this is the time it has
    // had to finish.
    clock_->advance_ms(static_cast<std::int64_t>(c.seconds_since) * 1000);
    // Makes rec_start answer 24 for this name, while ATW001 is started normally.
    rec_.running["ATW000"] = c.running;
    EXPECT_EQ(ag_mtrack_add_n_workers(1), 1);
    // The name is not used this time: the next number takes its place.
    EXPECT_EQ(names(), std::vector<std::string>{"ATW001"});
    if (c.kill[0] == '\0') {
        EXPECT_TRUE(rec_.kills.empty());
    } else {
        EXPECT_EQ(rec_.kills, std::vector<std::string>{std::string(c.kill) + " p_qrnatw"});
    }
}

// 300 seconds are allowed and 301 are too many. If the start reports no pid, the one remembered
// from the stopped worker is used, so 4242 is killed. With neither a reported nor a remembered pid
// there is nothing to kill, and the last row expects no call.
INSTANTIATE_TEST_SUITE_P(
    Cases, StillRunning,
    ::testing::Values(RunningCase{"LetGoWithinTheAllowedTime", true, "4242", 300, ""},
                      RunningCase{"LetGoLongerThanAllowed", true, "4242", 301, "4242"},
                      RunningCase{"UnknownPidTakesTheStoppedOne", true, "", 301, "4242"},
                      RunningCase{"LeftByAnEarlierMultiTracker", false, "777", 0, "777"},
                      RunningCase{"EarlierAndNoPid", false, "", 0, ""}),
    [](const auto& info) { return info.param.label; });

TEST_F(MtrackTest, LettingWorkersGoKeepsTheFirstActiveOne) {
    const int port = listen();
    const auto fds = active_workers(port, 3);
    // The list is ATW002, ATW001, ATW000, so the two behind the head are let go and the head
    // stays.
    ag_mtrack_delete_n_workers(2);
    EXPECT_EQ(names(), std::vector<std::string>{"ATW002"});
    EXPECT_EQ(stopped_count("ATW001"), 1);
    EXPECT_EQ(stopped_count("ATW000"), 1);
    // Their connections are closed: they stop.
    char b;
    // A result of 0 means the other side closed the connection in an orderly way, which is the
    // signal a worker stops on.
    EXPECT_EQ(::recv(fds.at("ATW000"), &b, 1, 0), 0);
    EXPECT_EQ(::recv(fds.at("ATW001"), &b, 1, 0), 0);
}

// ---- Starving jobs --------------------------------------------------------------------------------

struct StarveCase {
    const char* label;
    std::map<std::string, std::string> keys;
    int passes;          // passes after the first one beyond the maximum starvation time
    int logged;          // "has passed max starvation period" lines
    int alerts;
    int alert_count;     // of the job's entry at the end
};

class Starvation : public MtrackTest, public ::testing::WithParamInterface<StarveCase> {};

TEST_P(Starvation, IsLoggedAndAlertedAtItsCadence) {
    const StarveCase& c = GetParam();
    for (const auto& [k, v] : c.keys) tables_.set("CONFIG", k, v);
    // 241 seconds is enough to be entered as starving and logged, but far below the maximum, so
    // this first pass sends no alert.
    status_file(1, 241);
    EXPECT_EQ(ag_mtrack_file_loop(), 1);
    EXPECT_EQ(count_daily("STARVE J1 00001 found and is not tracked for 241 seconds."), 1);
    // Brings the job to 241 + 1800 = 2041 seconds, beyond the default maximum of 1800. The clock
    // then stands still, so whatever repeats in the loop below is counted in passes and not in
    // time.
    clock_->advance_ms(1800 * 1000);
    for (int i = 0; i < c.passes; ++i) ag_mtrack_file_loop();
    EXPECT_EQ(count_daily("has passed max starvation period of 1800 seconds"), c.logged);
    EXPECT_EQ(static_cast<int>(rec_.alerts.size()), c.alerts);
    if (!rec_.alerts.empty()) {
        EXPECT_EQ(rec_.alerts[0], "Job_not_tracked 801 W Job with OrderID J1 and RunNo 00001 was not tracked for 2041 seconds.");
    }
    ASSERT_EQ(ag_mtrack_starved_jobs().size(), 1u);
    EXPECT_EQ(ag_mtrack_starved_jobs().front().alert_count, c.alert_count);
    // The line announcing a new starving job is written once, however many passes follow.
    EXPECT_EQ(count_daily("found and is not tracked"), 1);
}

// 13 lines in 240 passes and 3 in 40 fit one line at the start and one more for each 20 passes.
// With an alert in each pass, 10 passes stop at 5 alerts; a limit of -1 lifts that, giving 10, and
// the entry's count stays at 0. The 60 in the last row is taken as minutes, 3600 seconds, so 2041
// is not beyond it.
INSTANTIATE_TEST_SUITE_P(
    Cases, Starvation,
    ::testing::Values(StarveCase{"Defaults", {}, 240, 13, 3, 3},
                      StarveCase{"CadencesOfZeroTakeTheDefaults",
                                 {{"MULTITRACK_STARV_WRITE_TO_DAILY_LOG", "0"}, {"MULTITRACK_STARV_SEND_AX_INTERVALS", "0"}},
                                 240, 13, 3, 3},
                      StarveCase{"NegativeCadencesTakeTheDefaults",
                                 {{"MULTITRACK_STARV_WRITE_TO_DAILY_LOG", "-3"}, {"MULTITRACK_STARV_SEND_AX_INTERVALS", "-1"}},
                                 40, 3, 1, 1},
                      StarveCase{"AtMostFiveAlerts", {{"MULTITRACK_STARV_SEND_AX_INTERVALS", "1"}}, 10, 1, 5, 5},
                      StarveCase{"NoLimitKeepsTheCountAtZero",
                                 {{"MULTITRACK_STARV_SEND_AX_INTERVALS", "1"}, {"MULTITRACK_MAX_XALERT_COUNTER", "-1"}},
                                 10, 1, 10, 0},
                      StarveCase{"NotYetBeyondTheMaximum", {{"MULTITRACK_MAX_STARVE_TIME", "60"}}, 5, 0, 0, 0}),
    [](const auto& info) { return info.param.label; });

TEST_F(MtrackTest, StarvedJobsLeaveWhenTrackedAndOnePerPassWhenEnded) {
    for (int i = 1; i <= 3; ++i) status_file(i, 300);
    EXPECT_EQ(ag_mtrack_file_loop(), 1);
    EXPECT_EQ(ag_mtrack_starved_jobs().size(), 3u);
    status_file(1, 10);   // tracked again
    remove_status(2);
    remove_status(3);
    // This pass drops J1, whose file is fresh again, and one of the two ended jobs. The other
    // ended job stays until the next pass, hence one entry left.
    EXPECT_EQ(ag_mtrack_file_loop(), 1);
    EXPECT_EQ(count_daily("STARVE J1 00001 has been successfully tracked, and removed from starved jobs list."), 1);
    EXPECT_EQ(count_daily("has ended, and removed from starved jobs list."), 1);
    EXPECT_EQ(ag_mtrack_starved_jobs().size(), 1u);
    EXPECT_EQ(ag_mtrack_file_loop(), 1);
    EXPECT_EQ(count_daily("has ended, and removed from starved jobs list."), 2);
    EXPECT_TRUE(ag_mtrack_starved_jobs().empty());
}

// A row combines what the lock file says, whether that owner is known here and whether somebody
// holds the lock, with the expected fate of the file.
struct LockCase {
    const char* label;
    std::string content;
    bool known;    // the owner is a worker of this multi-tracker
    bool held;     // a worker holds the lock right now
    bool kept;
};

class StaleLocks : public MtrackTest, public ::testing::WithParamInterface<LockCase> {};

TEST_P(StaleLocks, GoOnlyForUnknownOwnersAndFreeLocks) {
    const LockCase& c = GetParam();
    if (c.known) {
        // Needed so that the owner ATW000 with pid 1000 written in the file matches a worker in
        // the list.
        ASSERT_EQ(ag_mtrack_add_n_workers(1), 1);   // ATW000 with pid 1000
    }
    status_file(1, 300);
    const std::string rel = "LOCKS/J1_0001.dsect.lock";
    tap_.dir().write(rel, c.content);
    fd_reg* held = nullptr;
    if (c.held) {
        // The same file as rel above, written with backslashes in the form the file layer takes.
        ASSERT_EQ(OS_FILE_open(&held, "LOCKS\\J1_0001.dsect.lock", OS_FILE_UPDATE_NOLOCK), 1);
        // Taken by the test itself through its own descriptor; the pass opens the file anew and
        // has to find it held.
        ASSERT_EQ(OS_FILE_lock("LOCKS\\J1_0001.dsect.lock", held->fd, OS_FILE_LOCK_NOWAIT), 1);
    }
    ag_mtrack_file_loop();
    EXPECT_EQ(tap_.dir().exists(rel), c.kept);
    // Closing also gives up the lock, which must last until after the pass and the check.
    if (held != nullptr) OS_FILE_close(held);
}

// The lengths are given because a string built from a literal alone would end at the first zero
// byte. In the first row the owner is ATW005|999 and the rest is left from a longer text. A file
// whose owner cannot be read, such as one without a bar or an empty one, is kept.
INSTANTIATE_TEST_SUITE_P(
    Cases, StaleLocks,
    ::testing::Values(LockCase{"UnknownOwner", std::string("ATW005|999\0old", 14), false, false, false},
                      LockCase{"KnownOwner", std::string("ATW000|1000\0", 12), true, false, true},
                      LockCase{"UnknownButHeld", std::string("ATW005|999\0", 11), false, true, true},
                      LockCase{"Unreadable", "no owner here", false, false, true},
                      LockCase{"Empty", "", false, false, true}),
    [](const auto& info) { return info.param.label; });

TEST_F(MtrackTest, AStoppedWorkersLockIsKept) {
    TrackerWorker_Record r{};
    std::snprintf(r.name, sizeof r.name, "ATW003");
    std::snprintf(r.pid, sizeof r.pid, "55");
    // A worker that was let go may still be finishing a job, so its name and pid count as a known
    // owner although it is no longer in the list of workers.
    ag_mtrack_add_stopped_worker(&r);
    status_file(1, 300);
    tap_.dir().write("LOCKS/J1_0001.dsect.lock", std::string("ATW003|55\0", 10));
    ag_mtrack_file_loop();
    EXPECT_TRUE(tap_.dir().exists("LOCKS/J1_0001.dsect.lock"));
}

// ---- Names -------------------------------------------------------------------------------------

TEST_F(MtrackTest, OrderAndRunNumbersComeFromTheFileName) {
    struct Row {
        const char* file;
        int rc;
        const char* orderno;
        const char* runno;
    };
    // The run part of the name is read in base 36 and written as five decimal digits: 000A is 10,
    // so 00010, and 0000Z is 35, so 00035. A name without the underscore gives 53 and puts an
    // explanation into both outputs in place of a number.
    for (const Row& r : {Row{"0001AB_0001.dsect", 1, "0001AB", "00001"}, Row{"X_000A.dsect", 1, "X", "00010"},
                         Row{"X_0000Z.dsect", 1, "X", "00035"},
                         Row{"nothing", 53, "*Failed to parse orderno from file name nothing*",
                             "*Failed to parse runno from file name nothing*"}}) {
        char orderno[256] = "";
        char runno[256] = "";
        EXPECT_EQ(ag_mtrack_get_orderno_runno_from_file_name(r.file, orderno, runno), r.rc) << r.file;
        EXPECT_STREQ(orderno, r.orderno);
        EXPECT_STREQ(runno, r.runno);
    }
}

// ---- Events ------------------------------------------------------------------------------------

TEST_F(MtrackTest, EventsGoToTheActiveWorkersInTurn) {
    const int port = listen();
    tables_.set("CONFIG", "MULTITRACK_JOBS_PER_WORKER", "0");   // each period ends after one event
    auto fds = active_workers(port, 3);
    // The list order, then the head again: the fourth event shows that the turn wraps around.
    for (const char* name : {"ATW002", "ATW001", "ATW000", "ATW002"}) {
        send_event(port, "FAKETRK J1 1");
        EXPECT_EQ(ag_mtrack_receive_event("5", "N"), AG_WATCH_EVENT_DONE);
        EXPECT_EQ(received(fds.at(name)), framed("FAKETRK J1 1")) << name;
    }
    // The worker that got the last event leaves: the next goes to the first active one.
    ::close(fds.at("ATW002"));
    // The descriptor is closed already and its number may be given to a new socket, so the
    // destructor must not close it as well.
    sockets_.erase(std::find(sockets_.begin(), sockets_.end(), fds.at("ATW002")));
    EXPECT_EQ(ag_mtrack_receive_event("1", "N"), AG_MTRACK_DISCONNECTED);
    EXPECT_EQ(names(), (std::vector<std::string>{"ATW001", "ATW000"}));
    // Two workers are left, and with this value the turn starts again at the head. The next event
    // therefore goes to ATW001 and not to ATW000.
    EXPECT_EQ(ag_mtrack_last_target(), 2);
    send_event(port, "FAKETRK J1 1");
    EXPECT_EQ(ag_mtrack_receive_event("5", "N"), AG_WATCH_EVENT_DONE);
    EXPECT_EQ(received(fds.at("ATW001")), framed("FAKETRK J1 1"));
    // ATW000's earlier event was already read in the loop above, so anything found here would be
    // new.
    EXPECT_EQ(received(fds.at("ATW000")), "");
}

TEST_F(MtrackTest, AChangedJobsPerWorkerHoldsFromTheNextEvent) {
    const int port = listen();
    tables_.set("CONFIG", "MULTITRACK_JOBS_PER_WORKER", "0");   // a period ends after one event
    auto fds = active_workers(port, 1);
    plat::set_poll_for_tests(true);
    // Without the look-up's own traces, as a tracker mostly runs: the value may then be kept.
    const int debug = OS_DIAG_get_debug_level();
    const int buffered = OS_DIAG_get_buffered_level();
    // Lowered for the length of the test and restored at the end, because the levels hold for the
    // whole process and would affect the tests that follow.
    OS_DIAG_set_debug_level(1);
    OS_DIAG_set_buffered_level(1);
    send_event(port, "FAKETRK J1 1");
    // Sent before the period begins, so both events are waiting; a setting of 0 still ends the
    // period after the first and leaves J2 for later.
    send_event(port, "FAKETRK J2 1");
    EXPECT_EQ(ag_mtrack_receive_event("5", "N"), AG_WATCH_EVENT_DONE);
    EXPECT_EQ(received(fds.at("ATW000")), framed("FAKETRK J1 1"));
    // Now a period takes every event that waits and ends when it has to wait.
    tables_.set("CONFIG", "MULTITRACK_JOBS_PER_WORKER", "5");
    send_event(port, "FAKETRK J3 1");
    EXPECT_EQ(ag_mtrack_receive_event("5", "N"), AG_WATCH_EVENT_DONE);
    // J2 was left over from the period before and J3 is new. Both arrive in one period and in the
    // order they were sent, which shows that the new setting was picked up.
    EXPECT_EQ(received(fds.at("ATW000")), framed("FAKETRK J2 1") + framed("FAKETRK J3 1"));
    OS_DIAG_set_debug_level(debug);
    OS_DIAG_set_buffered_level(buffered);
    plat::set_poll_for_tests(false);
}

TEST_F(MtrackTest, AnEventWithoutActiveWorkersIsDropped) {
    const int port = listen();
    send_event(port, "FAKETRK J1 1");
    // 2 tells the loop to pause, since no worker exists that could take the event.
    EXPECT_EQ(ag_mtrack_receive_event("1", "N"), 2);   // nobody at all: the loop pauses
    ASSERT_EQ(ag_mtrack_add_n_workers(1), 1);
    send_event(port, "FAKETRK J1 1");
    // The worker has been started but has not named itself, so this event is dropped too. The
    // result differs from the one above because a worker is expected soon.
    EXPECT_EQ(ag_mtrack_receive_event("1", "N"), AG_WATCH_EVENT_DONE);   // one is on its way
    send_event(port, "BADTYPE J1 1");
    // A refused application type gives 2 even though a worker is on its way.
    EXPECT_EQ(ag_mtrack_receive_event("1", "N"), 2);
    EXPECT_TRUE(tap_.contains("ag_mtrack_receive_event: Invalid appltype 'BADTYPE' in event. Ignoring event"));
}

TEST_F(MtrackTest, AnIdentificationOfNoWaitingWorkerIsClosed) {
    const int port = listen();
    ASSERT_EQ(ag_mtrack_add_n_workers(1), 1);
    // The first has the form of a worker name but belongs to nobody who was started; the second is
    // no worker name at all.
    for (const char* wrong : {"ATW007", "HELLO"}) {
        const int fd = connect(port);
        commtest::send_text(fd, framed(wrong));
        EXPECT_EQ(ag_mtrack_receive_event("1", "N"), 2) << wrong;
        char b;
        EXPECT_EQ(::recv(fd, &b, 1, 0), 0) << wrong;   // closed, not kept
    }
    EXPECT_TRUE(tap_.contains("ag_mtrack_receive_event: invalid message received"));
    // The real worker ATW000 is still waited for: a wrong identification must not use up its
    // place.
    EXPECT_EQ(reinterpret_cast<TrackerWorker_Entry*>(ag_mtrack_workers()->head->data)->record->status,
              WORKER_PENDING_START);
}

TEST_F(MtrackTest, ASenderSilentInTheMiddleOfItsMessageIsClosedNotKept) {
    const int port = listen();
    plat::set_poll_for_tests(true);
    // A plain event whose sender does not end its writing, and a frame that announces 20 bytes and
    // delivers 7. In both cases the receiver would wait for more, so the connection must be given
    // up.
    for (const char* part : {"FAKETRK J1", "$^$  20FAKETRK"}) {
        const int fd = connect(port);
        commtest::send_text(fd, part);
        EXPECT_EQ(ag_mtrack_receive_event("5", "N"), AG_WATCH_EVENT_DONE) << part;
        char b;
        EXPECT_EQ(::recv(fd, &b, 1, 0), 0) << part;   // the multi-tracker closed its side
    }
    plat::set_poll_for_tests(false);
}

// One row is an internal event as sent, the workers it should reach, the command they should read
// and a trace that shows what the multi-tracker did itself.
struct InternalCase {
    const char* label;
    const char* wire;
    std::vector<std::string> reached;   // workers that get "*INT <rest>"
    const char* rest;
    const char* trace;                  // "" none expected
};

class InternalEvents : public MtrackTest, public ::testing::WithParamInterface<InternalCase> {};

TEST_P(InternalEvents, ReachTheirTargets) {
    const InternalCase& c = GetParam();
    const int port = listen();
    auto fds = active_workers(port, 3);
    send_event(port, c.wire);
    // The result is not checked, because the rows cover accepted and refused events alike; what
    // counts is who received something.
    ag_mtrack_receive_event("1", "N");
    for (const auto& [name, fd] : fds) {
        const bool wanted = std::find(c.reached.begin(), c.reached.end(), name) != c.reached.end();
        // The target is taken off before the event is handed on: *INT ATW001|TRACK_LISTS reaches
        // the worker as *INT TRACK_LISTS in a frame. Workers that are not addressed must get
        // nothing at all.
        EXPECT_EQ(received(fd), wanted ? framed(std::string("*INT ") + c.rest) : "") << name;
    }
    if (c.trace[0] != '\0') {
        EXPECT_TRUE(tap_.contains(c.trace)) << c.trace;
    }
}

// ATW* means all workers, * the workers and the multi-tracker, AT the multi-tracker alone, and a
// full name one worker. ATW1 is refused because it lacks the three digits. A command is cut to 19
// characters, so the alphabet ends at S, and of 12 parameters the first 10 are kept.
INSTANTIATE_TEST_SUITE_P(
    Cases, InternalEvents,
    ::testing::Values(InternalCase{"AllWorkers", "*INT ATW*|TRACK_LISTS", {"ATW000", "ATW001", "ATW002"}, "TRACK_LISTS", ""},
                      InternalCase{"OneWorker", "*INT ATW001|TRACK_LISTS", {"ATW001"}, "TRACK_LISTS", ""},
                      InternalCase{"EverybodyAndHere",
                                   "*INT *|WORKERS_LIST",
                                   {"ATW000", "ATW001", "ATW002"},
                                   "WORKERS_LIST",
                                   ">>>Start printing Tracker workers list"},
                      InternalCase{"HereOnly", "*INT AT|SUMMARY", {}, "", "Command is SUMMARY"},
                      InternalCase{"ShortWorkerNameRefused", "*INT ATW1|TRACK_LISTS", {}, "",
                                   "Not supported process format"},
                      InternalCase{"AbsentWorker", "*INT ATW050|TRACK_LISTS", {}, "",
                                   "Didn't send event to specific worker 'ATW050'"},
                      InternalCase{"LongCommandCut", "*INT AT|ABCDEFGHIJKLMNOPQRSTUVWXYZ", {}, "",
                                   "Unknown request: 'ABCDEFGHIJKLMNOPQRS'"},
                      InternalCase{"ParametersOverTheTenCounted", "*INT AT|SUMMARY|1|2|3|4|5|6|7|8|9|10|11|12", {}, "",
                                   "12 parameters given, only the first 10 are kept"},
                      InternalCase{"FirstOfManyParametersKept", "*INT AT|STARVATION|7|2|3|4|5|6|7|8|9|10|11||", {}, "",
                                   "Starvation duration is: '7'"}),
    [](const auto& info) { return info.param.label; });

TEST_F(MtrackTest, StarvationPrintsEachStarvedJobWithItsLockOwner) {
    ASSERT_EQ(ag_mtrack_add_n_workers(1), 1);
    status_file(1, 300);
    // The owner matches the worker started above, so the pass leaves the lock in place and the
    // printout can name its holder.
    tap_.dir().write("LOCKS/J1_0001.dsect.lock", std::string("ATW000|1000\0", 12));
    ag_mtrack_file_loop();
    // A minimum of 0 seconds prints every starved job.
    perform_starvation(0);
    EXPECT_TRUE(tap_.contains("Job file name 'J1_0001.dsect'"));
    EXPECT_TRUE(tap_.contains("Worker name 'ATW000' with pid '1000' was found in workers list"));
    // Forgets the first printout, so the checks below see just the second one.
    tap_.clear();
    perform_starvation(100000);
    EXPECT_FALSE(tap_.contains("Job file name"));
    EXPECT_TRUE(tap_.contains("There are currently 1 starved jobs, but their starvation duration time is less than 100000"));
    // Printing only looks at the lock; it must not remove it.
    EXPECT_TRUE(tap_.dir().exists("LOCKS/J1_0001.dsect.lock"));
}

TEST_F(MtrackTest, TwoFailedListenerTestsRebuildTheListenerAndLetTheWorkersGo) {
    const int port = listen();
    auto fds = active_workers(port, 2);
    status_file(1, 300);
    ag_mtrack_file_loop();
    ASSERT_FALSE(ag_mtrack_starved_jobs().empty());

    EXPECT_EQ(ag_mtrack_test_event_listener(), 2);   // the test event is on its way
    // The period ends without the test event, which counts as the first failure. That alone
    // changes nothing: both workers are still there.
    ag_mtrack_receive_event("1", "Y");                 // and never arrives
    EXPECT_EQ(names().size(), 2u);
    EXPECT_TRUE(tap_.contains("Failed to test tracker event listener '1' times"));
    ag_mtrack_test_event_listener();
    ag_mtrack_receive_event("1", "Y");
    EXPECT_TRUE(tap_.contains("Failed to test tracker event listener '2' times. Recycling it."));
    // Workers hold connections made through the old listener, so all of them are let go when it is
    // rebuilt, and the starved jobs are forgotten with them.
    EXPECT_TRUE(names().empty());
    EXPECT_TRUE(ag_mtrack_starved_jobs().empty());
    char b;
    for (const auto& [name, fd] : fds) EXPECT_EQ(::recv(fd, &b, 1, 0), 0) << name;
    EXPECT_EQ(OS_PROC_is_shutdown(), 0);
    // A listener is up again after the rebuild and no shutdown was asked for, so the multi-tracker
    // carries on.
    EXPECT_NE(OS_EVENT_get_event_socket(), OS_COMM_NO_SOCKET);
}

TEST_F(MtrackTest, AnArrivingTestEventPassesTheListenerTest) {
    const int port = listen();
    EXPECT_EQ(ag_mtrack_test_event_listener(), 2);
    // The test hook merely returns its answer and sends nothing, so the test delivers the event
    // itself, as an arriving one would look.
    send_event(port, "*INT AT|EVENT_LISTENER_TEST");
    ag_mtrack_receive_event("1", "Y");
    EXPECT_EQ(ag_mtrack_listener_test_state(), 1);
    EXPECT_FALSE(tap_.contains("Failed to test tracker event listener"));
}

// ---- The loop ------------------------------------------------------------------------------------

TEST_F(MtrackTest, TheLoopRunsItsCyclesUntilShutdownAndThenLetsTheWorkersGo) {
    listen();
    // listen() is used here for its side effect of choosing a free port and storing it. Its
    // listener has to be gone before the loop opens the same port.
    OS_EVENT_shut_srv();   // the loop starts its own listener on the configured port
    tables_.set("CONFIG", "WATCHDOG_ENABLED", "N");
    tables_.set("CONFIG", "MULTITRACK_MAIN_EVENT_TIMEOUT", "1");
    tables_.set("MSGTBL", "0020", "STOPPED %s %s %s %s");
    // Replaces the fixture's start hook by the one that asks for shutdown, so the loop ends after
    // the cycle that starts its first worker.
    AG_MTRACK_HOOKS h{rec_start_then_stop, rec_kill, rec_test, rec_alert};
    AG_mtrack_set_hooks(&h);
    EXPECT_EQ(AG_MTRACK_loop(0, nullptr), 1);
    // Takes back the mark of a running main multi-tracker, which belongs to the process and would
    // otherwise still be set for later tests.
    OS_PROC_set_main_mtrack(0);
    EXPECT_EQ(rec_.starts, std::vector<std::string>{"ATW000"});
    EXPECT_TRUE(names().empty());
    // On its way out the loop lets its worker go in the usual manner, so it ends up among the
    // stopped ones and is not killed.
    EXPECT_EQ(stopped_count("ATW000"), 1);
    EXPECT_NE(daily().find("STOPPED AT"), std::string::npos);
    EXPECT_TRUE(tap_.contains("AG_MTRACK_loop: exiting."));
}

TEST_F(MtrackTest, TheLoopGivesUpWithoutItsListener) {
    // Without a port the listener cannot start. The loop must give up before it starts any worker,
    // since a worker would have nothing to connect to.
    tables_.erase("CONFIG", "TRACKER_EVENT_PORT");
    EXPECT_EQ(AG_MTRACK_loop(0, nullptr), 2);
    OS_PROC_set_main_mtrack(0);
    EXPECT_TRUE(tap_.contains("AG_MTRACK_loop: failed to initialize communication"));
    EXPECT_TRUE(rec_.starts.empty());
}

}  // namespace
