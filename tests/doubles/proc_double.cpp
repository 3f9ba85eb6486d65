/*
 * Runs the helper program as a child with a pipe on its standard input and another on its standard
 * output. The constructor starts it, wait_for() follows its output, and finish() or kill() reaps
 * it and stores the exit status. That status, -1 until then, tells the other methods whether the
 * child is still to be reaped.
 */
#include "tests/doubles/proc_double.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <stdexcept>

extern char** environ;

namespace testsupport {

ProcDouble::ProcDouble(const std::vector<std::string>& commands) {
    int in[2];
    int out[2];
    // Close-on-exec keeps the parent's pipe ends out of the child; holding the write end of its
    // own input, it would never see that input close. The dup2 copies on 0 and 1 stay open.
    if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, in[0], 0);
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    std::vector<std::string> args{QRN_PROC_DOUBLE_PATH};
    args.insert(args.end(), commands.begin(), commands.end());
    std::vector<char*> argv;
    for (std::string& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    int rc = ::posix_spawn(&pid_, QRN_PROC_DOUBLE_PATH, &fa, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    ::close(in[0]);
    ::close(out[1]);
    to_child_ = in[1];
    from_child_ = out[0];
    if (rc != 0) {
        pid_ = -1;
        throw std::runtime_error("cannot start qrn_proc_double");
    }
}

ProcDouble::~ProcDouble() {
    if (pid_ > 0 && status_ < 0) kill();
    if (to_child_ >= 0) ::close(to_child_);
    if (from_child_ >= 0) ::close(from_child_);
}

bool ProcDouble::wait_for(const std::string& line) {
    for (;;) {
        std::size_t nl;
        // Lines before the match are dropped; text after it stays buffered for the next call.
        while ((nl = buffered_.find('\n')) != std::string::npos) {
            std::string got = buffered_.substr(0, nl);
            buffered_.erase(0, nl + 1);
            if (got == line) return true;
        }
        char buf[256];
        ssize_t n = ::read(from_child_, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        buffered_.append(buf, static_cast<std::size_t>(n));
    }
}

int ProcDouble::finish() {
    if (status_ >= 0) return status_;
    if (to_child_ >= 0) {
        ::close(to_child_);
        to_child_ = -1;
    }
    int st = 0;
    while (::waitpid(pid_, &st, 0) < 0 && errno == EINTR) {
    }
    // A child ended by SIGKILL (9) gives 137.
    status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
    return status_;
}

void ProcDouble::kill() {
    // Once reaped, the pid may belong to another process, so no signal is sent.
    if (pid_ <= 0 || status_ >= 0) return;
    ::kill(pid_, SIGKILL);
    finish();
}

}  // namespace testsupport
