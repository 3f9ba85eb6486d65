// The calling thread's trace lines, written at a chosen debug level into a file of the test's
// own agent directory, read back as text.
#pragma once

#include <string>

#include "runtime/core/os_diag.h"
#include "tests/support/agent_dir.h"

namespace testsupport {

class TraceCapture {
public:
    explicit TraceCapture(int debug_level) {
        OS_DIAG_set_debug_level(debug_level);
        OS_DIAG_set_buffered_level(0);
        OS_DIAG_open("PROCLOG\\capture.log", "T");
    }
    ~TraceCapture() {
        OS_DIAG_close();
        OS_DIAG_set_debug_level(0);
    }
    TraceCapture(const TraceCapture&) = delete;
    TraceCapture& operator=(const TraceCapture&) = delete;

    // Everything written so far.
    std::string text() {
        OS_DIAG_close();
        std::string t = dir_.read("PROCLOG/capture.log");
        OS_DIAG_open("PROCLOG\\capture.log", "T");
        return t;
    }
    bool has(const std::string& piece) { return text().find(piece) != std::string::npos; }
    const AgentDir& dir() const { return dir_; }

private:
    AgentDir dir_;
};

}  // namespace testsupport
