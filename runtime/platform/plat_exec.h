// How a new process becomes a program the trust rule judged (plat_trust.h): through the judged
// file's descriptor, never its path again, so that no swap after the check changes what runs.
// Shared by the launchers (plat_launch.cpp, plat_job.cpp): built before the fork, run in the child.
#pragma once

#include <string>
#include <vector>

#include "runtime/platform/plat_trust.h"

namespace plat {

class ExecPlan {
public:
    // path: the program's OS path as found (what a script sees as $0); argv: the vector a
    // program gets (argv[0] its name); judged: the same file, open. How it is started:
    //   - a ".cmd" or ".bat" script, or a "#!" script for sh, dash or bash: that shell reads
    //     the script through /proc/self/fd/<n> ("sh -c '. /proc/self/fd/<n>' <path> <args>"), so
    //     that $0 and the arguments are what they would be had the shell been given the path;
    //   - any other "#!" script: the kernel starts its interpreter on /dev/fd/<n>;
    //   - a program: fexecve. With shell_fallback, a file that is neither (no "#!", no ELF
    //     header) runs through /bin/sh as above, as execvp does.
    // The descriptor stays open in the started process only where its shell or interpreter
    // reads the script through it. Allocates: call before the fork.
    ExecPlan(const std::string& path, const std::vector<std::string>& argv, const TrustedFile& judged,
             bool shell_fallback);
    ~ExecPlan();
    ExecPlan(const ExecPlan&) = delete;
    ExecPlan& operator=(const ExecPlan&) = delete;

    // In the child, after its descriptors are in place (those from 3 up marked close-on-exec):
    // becomes the program with envp (nullptr: the caller's environment). Returns only when that
    // failed, with errno. Async-signal-safe.
    void exec(char* const* envp) const;

private:
    enum class Way { Shell, Interpreter, Program };
    void shell_through_fd(const std::string& shell, const std::string& shell_arg, const std::string& path,
                          const std::vector<std::string>& argv);

    Way way_ = Way::Program;
    bool shell_fallback_ = false;
    int fd_ = -1;
    int own_fd_ = -1;   // a copy of the judged descriptor made above 2, closed with the plan
    std::string shell_;
    std::vector<std::string> shell_text_;
    std::vector<char*> shell_argv_;
    std::vector<std::string> argv_text_;
    std::vector<char*> argv_;
};

}  // namespace plat
