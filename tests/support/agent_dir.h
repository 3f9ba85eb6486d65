// A temporary agent directory for one test: the folders the system expects, made the
// current directory (as the agent directory is on the real host), with a platform state
// root of its own. Everything is removed and the old directory restored afterwards.
#pragma once

#include <map>
#include <string>
#include <string_view>

namespace testsupport {

// The environment variable through which processes started by a test find its run directory.
inline constexpr const char* kRunDirEnv = "QRN_TEST_RUN_DIR";

// The directory of this test run: every agent directory of the test process and of the
// processes it forks or starts lies inside it. The process that made it (the first of the run,
// the one that found no run directory in its environment) removes it with everything in it
// when it ends, so that a child that ended by _exit, a signal or a crash leaves nothing behind.
// Made at the latest when the program starts.
const std::string& run_dir();

class AgentDir {
public:
    AgentDir();
    ~AgentDir();
    AgentDir(const AgentDir&) = delete;
    AgentDir& operator=(const AgentDir&) = delete;

    const std::string& path() const { return path_; }   // absolute OS path
    // Writes a file below the agent directory (relative OS path with '/'), creating folders.
    void write(std::string_view rel, std::string_view content) const;
    // Reads a file below the agent directory byte-exact; empty when missing.
    std::string read(std::string_view rel) const;
    bool exists(std::string_view rel) const;
    // Every line of the daily logs (DAILYLOG, one file a day) written so far, the files in the
    // order of their names; empty when there are none.
    std::string daily_log() const;

private:
    std::string path_;
    std::string old_cwd_;
    std::string old_root_;
    bool had_root_ = false;
};

// The keys of a job file (STATUS, BACKUP) as the job-file writer lays them out: a line a key,
// the value from column 37 (or after the blank that ends a longer key); "" for a key without one.
std::map<std::string, std::string> job_file_keys(const std::string& text);

// The process as the agent's program of that name runs: named so, with dir as its product
// directory and UTC as the zone.
void agent_process(const AgentDir& dir, const char* name = "qrnag");

// Every file and folder of the key store as if last changed long ago (at the same moment each
// time), so that what a look-up read there may be kept.
void settle_key_store();

}  // namespace testsupport
