// A child program run as a job: its own process group, standard streams on files, started
// held at a gate until the caller has set it up, waited on with a time-out on the clock seam.
#pragma once

#include <string>
#include <vector>

#include "runtime/platform/plat_trust.h"

namespace plat {

struct JobSpec {
    std::vector<std::string> argv;   // argv[0] the program (found by find_program, plat_which.h);
                                     // ".cmd" / ".bat" run through /bin/sh
    std::string stdin_path;          // empty: /dev/null
    std::string stdout_path;         // empty: /dev/null
    std::string stderr_path;         // empty: /dev/null
    bool own_group = true;           // a process group of its own (the job)
    bool inherit_streams = false;    // the caller's standard streams; the three paths are unused
    bool stderr_to_stdout = false;   // standard error on the descriptor of standard output (one file
                                     // holding both in the order written); stderr_path is unused
    const TrustedFile* judged = nullptr;   // argv[0] as open_trusted opened it (plat_trust.h): that
                                           // very file is started through its descriptor (plat_exec.h),
                                           // nothing is looked up; it is not kept after job_start
};

struct Job {
    int pid = -1;
    int pidfd = -1;
    int gate = -1;    // write end of the gate; the child waits until it is written or closed
    int report = -1;  // read end of the exec report
    int exec_error = 0;   // set by job_resume when the program could not be started (errno)
};

// Starts the child held at its gate. 0, or -1 with errno (ENOENT when the program is nowhere,
// EINVAL for a judged file that is not open).
int job_start(const JobSpec& spec, Job* job);
// Lets the child run. 0, or -1 with errno (the exec error, also in exec_error, when the program
// was found but could not be started: the child reports it through the gate).
int job_resume(Job* job);
// Waits for the end of the child: timeout_ms < 0 without limit. 1 ended (*exit_code: its
// code, or 128 + signal), 0 time-out, -1 error.
int job_wait(Job* job, long long timeout_ms, int* exit_code);
// SIGKILL to the child's group (whole true) or to the child alone; then reaps it.
int job_kill(Job* job, bool whole);
// Closes the handles without waiting (the child runs on; nobody reaps it later: it is handed
// to a reaper thread).
void job_release(Job* job);
// Creates the file empty with mode 0600 (exclusive: it must not exist yet). 0, or -1 with errno.
int create_private_file(const std::string& path, bool exclusive);
// Gives the file mode 0600 (the runner's files may hold secrets). 0 or -1.
int restrict_file(const std::string& path);

}  // namespace plat
