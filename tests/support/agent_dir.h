// A temporary agent directory for one test: the folders the system expects, made the
// current directory (as the agent directory is on the real host), with a platform state
// root of its own. Everything is removed and the old directory restored afterwards.
#pragma once

#include <string>
#include <string_view>

namespace testsupport {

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

private:
    std::string path_;
    std::string old_cwd_;
    std::string old_root_;
    bool had_root_ = false;
};

}  // namespace testsupport
