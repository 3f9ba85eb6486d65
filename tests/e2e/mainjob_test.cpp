// The main job's program as the operator runs it: its closing summary names files that exist when
// the agent directory is kept, and an interrupt to its process group stops everything it started.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/e2e/road.h"
#include "tests/support/agent_dir.h"

namespace {

namespace fs = std::filesystem;

std::string read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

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

    // The directory was made from the example agent directory's files.
    // (the programs add their own keys to the tables as they run).
    for (const char* table : {"DATA/SAP.dat", "DATA/sapacc.dat"}) {
        const auto kept_pairs = e2e::table_pairs(read_file(kept_ + "/" + table));
        for (const auto& pair : e2e::table_pairs(read_file(std::string(KESTRIO_EXAMPLE_AGENT_DIR) + "/" + table))) {
            EXPECT_NE(std::find(kept_pairs.begin(), kept_pairs.end(), pair), kept_pairs.end())
                << table << ": " << pair.first << " " << pair.second;
        }
    }
    EXPECT_TRUE(fs::exists(kept_ + "/cm/SAP/exe/kestriobe.cmd"));
    EXPECT_NE(read_file(kept_ + "/road_programs.out").find("agent directory ready: "), std::string::npos);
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
}

}  // namespace
