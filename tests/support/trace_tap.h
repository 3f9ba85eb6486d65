// Reads back what the calling thread writes to its trace for one test: opens the thread's
// trace file (PROCLOG\trace_tap.log) in an agent directory of its own with the trace writer
// and sets the thread's debug level so that every line up to it reaches the file. Lines of
// other threads are not seen. One instance at a time. The thread's diagnostics start as a new
// thread finds them, with no level reset pending and the queued logger off (whatever a test
// before left), and are left so again.
#pragma once

#include <string>
#include <vector>

#include "runtime/core/os_diag.h"
#include "tests/support/agent_dir.h"

namespace testsupport {

class TraceTap {
public:
    explicit TraceTap(int debug_level = 6) : old_level_(OS_DIAG_get_debug_level()) {
        OS_DIAG_reset_for_tests();
        OS_DIAG_open("PROCLOG\\trace_tap.log", kName);
        OS_DIAG_set_debug_level(debug_level);
    }
    ~TraceTap() {
        OS_DIAG_close();
        OS_DIAG_reset_for_tests();
        OS_DIAG_set_debug_level(old_level_);
    }
    TraceTap(const TraceTap&) = delete;
    TraceTap& operator=(const TraceTap&) = delete;

    // The texts of the lines written since the tap was made (or last cleared), in order,
    // without the stamp, the trace name and the newline the writer adds. A text holding a
    // newline of its own stays one entry.
    std::vector<std::string> all() const {
        const std::string file = dir_.read("PROCLOG/trace_tap.log");
        std::vector<std::string> texts;
        std::size_t pos = from_ < file.size() ? from_ : file.size();
        std::size_t start = std::string::npos;   // where the current entry's text begins
        while (pos < file.size()) {
            if (starts_line(file, pos)) {
                if (start != std::string::npos) texts.push_back(file.substr(start, pos - 1 - start));
                start = pos + kPrefixLength;
            }
            std::size_t nl = file.find('\n', pos);
            pos = nl == std::string::npos ? file.size() : nl + 1;
        }
        if (start != std::string::npos) {
            std::size_t end = file.size();
            if (end > start && file[end - 1] == '\n') --end;
            texts.push_back(file.substr(start, end - start));
        }
        return texts;
    }
    bool contains(const std::string& part) const {
        for (const std::string& l : all()) {
            if (l.find(part) != std::string::npos) return true;
        }
        return false;
    }
    // Forgets what was written so far.
    void clear() { from_ = dir_.read("PROCLOG/trace_tap.log").size(); }
    // The tap's agent directory: the current directory while the tap lives.
    const AgentDir& dir() const { return dir_; }

private:
    static constexpr const char* kName = "TRACETAP";
    // "MMDD hh:mm:ss:fff TRACETAP:"
    static constexpr std::size_t kStampLength = 17;
    static constexpr std::size_t kPrefixLength = kStampLength + 10;

    static bool starts_line(const std::string& file, std::size_t pos) {
        return file.size() - pos >= kPrefixLength && file.compare(pos + kStampLength, 10, " TRACETAP:") == 0;
    }

    AgentDir dir_;
    int old_level_;
    std::size_t from_ = 0;
};

}  // namespace testsupport
