// The batch-then-executable wrapper. Both commands are built as command texts and split the
// Windows way into argument vectors that start without a shell: an argument's blanks split it
// as the command interpreter would, but no character in it can start another command.
#include "setup/bat_wrapper.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "runtime/core/gm_banner.h"
#include "runtime/platform/plat_error.h"
#include "runtime/platform/plat_job.h"
#include "runtime/platform/plat_launch.h"

namespace {

// The exit code of a command that could not be started: the C library runner's -1 as a
// process exit status.
constexpr int kStartFailed = 255;

// Runs the command text with the caller's console and waits for it; its exit code.
int run_command(const std::string& command) {
    plat::JobSpec spec;
    spec.argv = plat::split_command_line(command);
    if (spec.argv.empty() || spec.argv[0].empty()) {
        std::fprintf(stderr, "Cannot start \"%s\": %s\n", command.c_str(), plat::error_text(plat::kErrInvalidName));
        return kStartFailed;
    }
    spec.own_group = false;        // the console's interrupt reaches the command as it reaches us
    spec.inherit_streams = true;   // the command reads and writes our console
    plat::Job job;
    std::fflush(nullptr);
    if (plat::job_start(spec, &job) != 0) {
        std::fprintf(stderr, "Cannot start %s: %s\n", spec.argv[0].c_str(), plat::error_text(plat::error_from_errno(errno)));
        return kStartFailed;
    }
    int code = 0;
    if (plat::job_resume(&job) != 0) {
        const int err = errno;
        plat::job_wait(&job, -1, &code);   // the child ends at once: reap it
        plat::job_release(&job);
        std::fprintf(stderr, "Cannot start %s: %s\n", spec.argv[0].c_str(), plat::error_text(plat::error_from_errno(err)));
        return kStartFailed;
    }
    if (plat::job_wait(&job, -1, &code) != 1) code = kStartFailed;
    plat::job_release(&job);
    return code;
}

bool is_all(int argc, char** argv, int i) { return i < argc && argv[i] != nullptr && std::strcmp(argv[i], "ALL") == 0; }

bool is_separator(char c) { return c == '/' || c == '\\'; }

// Where the base of the invocation text ends: at its last '.', except one that belongs to a "."
// or ".." component of the path ("./name", "../bin/name"), which is no extension.
std::size_t base_end(const std::string& invocation) {
    std::size_t end = invocation.size();
    while (end > 0) {
        const std::size_t dot = invocation.rfind('.', end - 1);
        if (dot == std::string::npos) return std::string::npos;
        std::size_t first = dot;
        while (first > 0 && invocation[first - 1] == '.') --first;
        const bool component_start = first == 0 || is_separator(invocation[first - 1]);
        const bool component_end = dot + 1 == invocation.size() || is_separator(invocation[dot + 1]);
        if (!(component_start && component_end && dot - first < 2)) return dot;
        end = first;
    }
    return std::string::npos;
}

// Installed in another program's place, the wrapper passes every argument on, "--version"
// included; under its own name it answers that itself.
bool invoked_as_itself(const std::string& invocation) {
    std::size_t start = invocation.size();
    while (start > 0 && !is_separator(invocation[start - 1])) --start;
    return invocation.compare(start, std::string::npos, "bat_wrapper") == 0;
}

}  // namespace

int bat_wrapper_main(int argc, char** argv) {
    // The base is the invocation text up to its last '.', wherever that stands (a directory's
    // '.' counts when the program's own name has none).
    const std::string invocation = argc > 0 && argv != nullptr && argv[0] != nullptr ? argv[0] : "";
    if (invoked_as_itself(invocation) && GM_VERSION_answer(argc, argv)) return 0;
    const std::size_t dot = base_end(invocation);
    std::string batch;
    std::string program;
    if (dot == std::string::npos) {
        batch = invocation + ".bat";
        program = invocation + "_old.exe";
    } else {
        const std::string base = invocation.substr(0, dot);
        batch = "\"" + base + ".bat\"";
        program = "\"" + base + "_old.exe\"";
    }
    std::string args;
    for (int i = 1; i < argc; ++i) {
        args += ' ';
        if (argv[i] != nullptr) args += argv[i];
    }

    if (is_all(argc, argv, 1) || is_all(argc, argv, 2)) {
        const int code = run_command(batch + args);
        if (code != 0) return code;
    }
    return run_command(program + args);
}
