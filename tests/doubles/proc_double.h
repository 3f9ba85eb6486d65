// Starts tests/doubles/qrn_proc_double with a list of commands (see that program) and talks
// to it through its standard input and output.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

namespace testsupport {

class ProcDouble {
public:
    explicit ProcDouble(const std::vector<std::string>& commands);
    ~ProcDouble();   // kills the double when it still runs
    ProcDouble(const ProcDouble&) = delete;
    ProcDouble& operator=(const ProcDouble&) = delete;

    pid_t pid() const { return pid_; }
    // Reads the double's standard output until a line equal to `line`; false at its end.
    bool wait_for(const std::string& line);
    // Closes the double's standard input (ends a "wait") and returns its exit code
    // (128 + signal when a signal ended it).
    int finish();
    // Kills it with SIGKILL and reaps it.
    void kill();

private:
    pid_t pid_ = -1;
    int to_child_ = -1;
    int from_child_ = -1;
    std::string buffered_;
    int status_ = -1;
};

}  // namespace testsupport
