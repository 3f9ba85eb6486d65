// The main job's program as the operator runs it: its closing summary names files that exist when
// the agent directory is kept, and an interrupt to its process group stops everything it started.
// Its agent directory is the example agent directory as prepare.sh makes it, with only the
// changes the README lists put over it.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/e2e/road.h"
#include "tests/support/agent_dir.h"
#include "tests/support/other_account.h"

namespace {

namespace fs = std::filesystem;

using e2e::read_file;

// The program in a process group of its own, its output into a file.
pid_t start_mainjob(const std::vector<std::string>& args, const std::string& output) {
    std::vector<std::string> all = {QRN_MAINJOB_PATH};
    all.insert(all.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (std::string& a : all) argv.push_back(a.data());
    argv.push_back(nullptr);
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::setpgid(0, 0);
        std::FILE* out = std::fopen(output.c_str(), "w");
        if (out != nullptr) {
            ::dup2(::fileno(out), 1);
            ::dup2(::fileno(out), 2);
        }
        ::execv(argv[0], argv.data());
        ::_exit(127);
    }
    if (pid > 0) ::setpgid(pid, pid);
    return pid;
}

// The exit code (128 + signal when killed); -1 when it did not end in time (it is killed then).
int wait_exit(pid_t pid, int seconds) {
    int status = 0;
    const bool ended = e2e::Road::eventually([&] { return ::waitpid(pid, &status, WNOHANG) == pid; }, seconds);
    if (!ended) {
        ::kill(-pid, SIGKILL);
        ::waitpid(pid, &status, 0);
        return -1;
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// The value behind "<label>: " on each line of the report holding it.
std::vector<std::string> values_of(const std::string& report, const std::string& label) {
    std::vector<std::string> out;
    std::istringstream in(report);
    for (std::string l; std::getline(in, l);) {
        const std::size_t at = l.find("   " + label + ": ");
        if (at == 0) out.push_back(l.substr(label.size() + 5));
    }
    return out;
}

std::string path_part(const std::string& value) { return value.substr(0, value.find(' ')); }

// What the README's "The main job" says the job puts over the example agent directory: its own
// directory (by prepare.sh), ports, the account's password and quicker timings; and prepare.sh's
// backup copy of the container configuration.
const e2e::Allowed& job_changes() {
    static const e2e::Allowed kChanges = {
        {"cm/SAP/data/QRNSAP_container_conf_backup.xml", {"*"}},
        {"DATA/CONFIG.dat",
         {"AGENT_DIR", "AGCMNDATA", "ATCMNDATA", "UTCMNDATA", "TRACKER_EVENT_PORT", "TCP_IP_TIMEOUT", "UTTIMEOUT",
          "COMMRETSLP", "COMMRETCNT", "EVENT_TIMEOUT", "TRACKER_STARTUP_DELAY", "OS_PROC_WAIT_FOR_PROCESS",
          "WAIT_TIME_BEFORE_SOCKET_CLOSE", "AVAILABILITY_INTERVAL", "COLLECTOR_INTERVAL"}},
        {"DATA/sapacc.dat", {"[XBP20ACC]SAPR3-PASSWD"}},
        {"cm/SAP/data/QRNSAP_container_conf.xml", {"Port"}},
        {"cm/SAP/data/xt_cfg.dat", {"[GEN_XT_PARAMS]INTERVAL_TIME"}},
    };
    return kChanges;
}

// The job's directory before anything ran in it (no root needed: nothing is started).
TEST(MainJobDirectory, IsTheExampleMadeReadyByPrepareWithOnlyTheListedChangesOverIt) {
    std::ostringstream report;
    const e2e::Road road(report);
    const std::string example = KESTRIO_EXAMPLE_AGENT_DIR;
    EXPECT_EQ(e2e::differences_from_example(example, road.dir(), job_changes()), std::vector<std::string>{});
    // Every change listed is made: the list is exactly what the job changes.
    for (const auto& [file, keys] : job_changes()) {
        for (const std::string& key : keys) {
            e2e::Allowed all_but_one = job_changes();
            all_but_one[file].erase(key);
            EXPECT_EQ(e2e::differences_from_example(example, road.dir(), all_but_one).size(), 1u) << file << " " << key;
        }
    }
    // prepare.sh's part: the directory, the programs where the agent starts them, the accounts
    // file closed to others, the folder of the tracker workers' locks, and the copy of the
    // container configuration the SAP module restores a damaged one from.
    EXPECT_EQ(road.table_value("DATA/CONFIG.dat", "AGENT_DIR"), road.dir() + "/");
    EXPECT_TRUE(fs::is_directory(road.dir() + "/LOCKS"));
    EXPECT_EQ(read_file(road.dir() + "/cm/SAP/data/QRNSAP_container_conf_backup.xml"),
              read_file(example + "/cm/SAP/data/QRNSAP_container_conf.xml"));
    for (const char* program : {"EXE/P_QRNAT.EXE", "EXE/P_QRNATW.EXE", "EXE/stop_cm.exe", "cm/SAP/exe/Kestrio.so"}) {
        EXPECT_TRUE(fs::is_regular_file(road.dir() + "/" + program)) << program;
    }
    EXPECT_EQ(fs::status(road.dir() + "/DATA/sapacc.dat").permissions(),
              fs::perms::owner_read | fs::perms::owner_write);
}

class MainJobTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (::geteuid() != 0) GTEST_SKIP() << "the agent's services run only under an administrator (root)";
        static int made = 0;
        output_ = testsupport::run_dir() + "/mainjob_" + std::to_string(::getpid()) + "_" + std::to_string(++made) +
                  ".out";
        fs::remove(output_);
    }
    void TearDown() override {
        if (HasFailure()) std::fprintf(stderr, "%s\n", read_file(output_).c_str());
        if (!kept_.empty()) fs::remove_all(kept_);
    }
    std::string output_;
    std::string kept_;
};

TEST_F(MainJobTest, WithKeepTheSummaryNamesTheJobAndFilesThatExistInTheKeptDirectory) {
    const pid_t pid = start_mainjob({"--keep"}, output_);
    ASSERT_GT(pid, 0);
    ASSERT_EQ(wait_exit(pid, 240), 0);
    const std::string report = read_file(output_);
    EXPECT_NE(report.find("\nmain job: OK\n"), std::string::npos);
    // The first "agent directory" line is the start's, the last the summary's.
    const auto kept = values_of(report, "agent directory");
    ASSERT_EQ(kept.size(), 2u) << report;
    ASSERT_EQ(kept[1].rfind("kept in ", 0), 0u) << kept[1];
    kept_ = path_part(kept[1].substr(8));
    ASSERT_TRUE(fs::is_directory(kept_)) << kept_;

    // The SAP job, its states with their meaning, and the end the scheduler saw.
    ASSERT_EQ(values_of(report, "SAP job").size(), 1u);
    EXPECT_EQ(values_of(report, "SAP job")[0].rfind("ROADJOB, count 1", 0), 0u);
    EXPECT_EQ(values_of(report, "its states in SAP")[0], "S released (waiting to start), R running, F finished");
    EXPECT_EQ(values_of(report, "at the scheduler")[0].rfind("JOBSTATUS 5 (ended), exit code 0", 0), 0u);
    ASSERT_EQ(values_of(report, "total time").size(), 1u);

    // Every file named lies in the kept directory and exists.
    std::vector<std::string> named;
    for (const char* label : {"job output", "traces", "daily log"}) {
        const auto values = values_of(report, label);
        EXPECT_FALSE(values.empty()) << label;
        for (const std::string& v : values) named.push_back(path_part(v));
    }
    for (const std::string& path : named) {
        EXPECT_EQ(path.rfind(kept_ + "/", 0), 0u) << path;
        EXPECT_TRUE(fs::exists(path)) << path;
    }
    EXPECT_NE(read_file(named.front()).find("ROADJOB"), std::string::npos);

    // The job ran in the example's files with the listed changes; the programs add only their
    // own marks: the extractor's START_EXTRACTOR (its start and stop mark) in the SAP table.
    e2e::Allowed changes = job_changes();
    changes["DATA/SAP.dat"].insert("START_EXTRACTOR");
    EXPECT_EQ(e2e::differences_from_example(KESTRIO_EXAMPLE_AGENT_DIR, kept_, changes), std::vector<std::string>{});
    EXPECT_NE(report.find("agent directory ready: "), std::string::npos);
}

TEST_F(MainJobTest, RunByAnAccountOtherThanRootItSaysThatRootIsNeededAndStartsNothing) {
    // The build tree may lie where nobody cannot go: nobody runs a copy.
    const testsupport::ProgramForAccount program(QRN_MAINJOB_PATH, testsupport::nobody());
    ASSERT_TRUE(program.ready()) << program.error();
    const pid_t pid = ::fork();
    if (pid == 0) {
        std::FILE* out = std::fopen(output_.c_str(), "w");
        if (out != nullptr) {
            ::dup2(::fileno(out), 1);
            ::dup2(::fileno(out), 2);
        }
        program.exec_as({});
    }
    ASSERT_GT(pid, 0);
    EXPECT_EQ(wait_exit(pid, 60), 1);
    const std::string said = read_file(output_);
    EXPECT_NE(said.find("which needs root; run it as root"), std::string::npos) << said;
    EXPECT_EQ(said.find("=="), std::string::npos) << said;
}

TEST_F(MainJobTest, AnInterruptToItsProcessGroupStopsEverythingRemovesTheDirectoryAndExits130) {
    const pid_t pid = start_mainjob({}, output_);
    ASSERT_GT(pid, 0);
    // Interrupted once the services run and the job is under way.
    const bool under_way = e2e::Road::eventually(
        [&] { return read_file(output_).find("== 3.") != std::string::npos; }, 120);
    ::kill(-pid, SIGINT);
    ASSERT_TRUE(under_way);
    ASSERT_EQ(wait_exit(pid, 180), 130);
    const std::string report = read_file(output_);
    EXPECT_NE(report.find("\nmain job: INTERRUPTED"), std::string::npos);
    EXPECT_NE(report.find("   service qrnag: stopped"), std::string::npos);
    EXPECT_TRUE(e2e::Road::road_processes().empty());
    const auto dir = values_of(report, "agent directory");
    ASSERT_EQ(dir.size(), 2u) << report;
    ASSERT_EQ(dir[1].rfind("removed (it was ", 0), 0u) << dir[1];
    const std::string was = dir[1].substr(16, dir[1].find(';') - 16);
    EXPECT_EQ(was, dir[0]);
    EXPECT_FALSE(fs::exists(was)) << was;
    // The files the summary lists went with the directory, and it says so of each.
    for (const char* label : {"traces", "daily log"}) {
        for (const std::string& v : values_of(report, label)) {
            EXPECT_EQ(v.rfind(was + "/", 0), 0u) << v;
            EXPECT_TRUE(v.ends_with(" (removed with the agent directory)")) << v;
        }
    }
}

}  // namespace
