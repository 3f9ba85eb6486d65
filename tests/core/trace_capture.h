// The calling thread's trace lines, written at a chosen debug level into a file of a
// temporary directory of its own (the current directory is left alone), read back as text.
#pragma once

#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>

#include "runtime/core/os_diag.h"

namespace testsupport {

class TraceCapture {
public:
    explicit TraceCapture(int debug_level) {
        char tmpl[] = "/tmp/qrn_trace_XXXXXX";
        if (::mkdtemp(tmpl) == nullptr) throw std::runtime_error("mkdtemp failed");
        dir_ = tmpl;
        path_ = dir_ + "/capture.log";
        OS_DIAG_set_debug_level(debug_level);
        OS_DIAG_set_buffered_level(0);
        OS_DIAG_open(path_.c_str(), "T");
    }
    ~TraceCapture() {
        OS_DIAG_close();
        OS_DIAG_set_debug_level(0);
        std::error_code ec;
        std::filesystem::remove_all(dir_, ec);
    }
    TraceCapture(const TraceCapture&) = delete;
    TraceCapture& operator=(const TraceCapture&) = delete;

    // Everything written so far.
    std::string text() {
        OS_DIAG_close();
        std::ifstream in(path_, std::ios::binary);
        std::ostringstream ss;
        ss << in.rdbuf();
        OS_DIAG_open(path_.c_str(), "T");
        return ss.str();
    }
    bool has(const std::string& piece) { return text().find(piece) != std::string::npos; }

private:
    std::string dir_;
    std::string path_;
};

}  // namespace testsupport
