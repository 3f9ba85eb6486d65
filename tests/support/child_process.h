// Runs a piece of a test in a forked child process, for what changes the whole process
// (start-up, exit, crashes). The child's function returns its exit code; it never returns
// into the test framework (the child ends with _exit). The child may talk back through a
// pipe: write_line in the child, read_line in the parent.
#pragma once

#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <functional>
#include <string>

namespace testsupport {

class Child {
public:
    explicit Child(const std::function<int(Child&)>& body) {
        int fds[2];
        if (::pipe(fds) != 0) return;
        std::fflush(nullptr);
        pid_ = ::fork();
        if (pid_ == 0) {
            ::close(fds[0]);
            to_parent_ = fds[1];
            int rc = body(*this);
            std::fflush(nullptr);
            ::_exit(rc);
        }
        ::close(fds[1]);
        from_child_ = fds[0];
    }
    ~Child() {
        if (pid_ > 0 && status_ < 0) {
            ::kill(pid_, SIGKILL);
            wait();
        }
        if (from_child_ >= 0) ::close(from_child_);
    }
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;

    pid_t pid() const { return pid_; }

    // In the child.
    void write_line(const std::string& line) const {
        std::string l = line + "\n";
        ssize_t n = ::write(to_parent_, l.data(), l.size());
        (void)n;
    }
    int to_parent_fd() const { return to_parent_; }

    // In the parent: the next line, or "<eof>".
    std::string read_line() {
        std::string line;
        char c;
        while (::read(from_child_, &c, 1) == 1) {
            if (c == '\n') return line;
            line.push_back(c);
        }
        return line.empty() ? "<eof>" : line;
    }
    // The exit code (128 + signal when a signal ended it).
    int wait() {
        if (status_ >= 0) return status_;
        int st = 0;
        while (::waitpid(pid_, &st, 0) < 0) {
        }
        status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
        return status_;
    }
    // true while the child has not ended.
    bool running() {
        if (status_ >= 0) return false;
        int st = 0;
        pid_t r = ::waitpid(pid_, &st, WNOHANG);
        if (r == 0) return true;
        status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
        return false;
    }

private:
    pid_t pid_ = -1;
    int to_parent_ = -1;
    int from_child_ = -1;
    int status_ = -1;
};

}  // namespace testsupport
