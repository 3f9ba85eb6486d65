// A built program run as a child, as an operator runs it: its exit code and what it wrote on
// standard output and standard error; and the files below a directory, to see what a run left.
#pragma once

#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

namespace deliverables {

struct Ran {
    int code = -1;
    std::string out;
    std::string err;
};

inline std::string drain(int fd) {
    std::string text;
    char buf[512];
    ssize_t n;
    while ((n = ::read(fd, buf, sizeof buf)) > 0) text.append(buf, static_cast<std::size_t>(n));
    ::close(fd);
    return text;
}

// root: the platform state root the program is given; nullptr leaves the test's own. unset: the
// environment variables the child goes without.
inline Ran run(const char* program, const std::vector<std::string>& args, const char* root = nullptr,
               const std::vector<std::string>& unset = {}) {
    int out[2];
    int err[2];
    Ran r;
    if (::pipe(out) != 0 || ::pipe(err) != 0) return r;
    pid_t pid = ::fork();
    if (pid == 0) {
        ::dup2(out[1], 1);
        ::dup2(err[1], 2);
        for (int fd : {out[0], out[1], err[0], err[1]}) ::close(fd);
        if (root != nullptr) ::setenv("QRN_PLATFORM_ROOT", root, 1);
        for (const std::string& name : unset) ::unsetenv(name.c_str());
        std::vector<char*> argv{const_cast<char*>(program)};
        for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        ::execv(program, argv.data());
        ::_exit(127);
    }
    ::close(out[1]);
    ::close(err[1]);
    r.out = drain(out[0]);   // small outputs: the pipes never fill
    r.err = drain(err[0]);
    int status = 0;
    ::waitpid(pid, &status, 0);
    r.code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    return r;
}

// Every entry below root, as paths relative to it with the size of each file.
inline std::vector<std::string> listing(const std::string& root) {
    std::vector<std::string> found;
    std::error_code ec;
    for (auto it = std::filesystem::recursive_directory_iterator(root, ec);
         !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
        std::string entry = std::filesystem::relative(it->path(), root).string();
        if (it->is_regular_file()) entry += " " + std::to_string(it->file_size());
        found.push_back(entry);
    }
    std::sort(found.begin(), found.end());
    return found;
}

}  // namespace deliverables
