// Starting a judged program through its descriptor (see plat_exec.h).
#include "runtime/platform/plat_exec.h"

#include <fcntl.h>
#include <unistd.h>

#include <strings.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string_view>

extern char** environ;

namespace plat {
namespace {

bool ends_with_ci(const std::string& s, const char* tail) {
    const std::size_t n = std::strlen(tail);
    return s.size() >= n && ::strcasecmp(s.c_str() + s.size() - n, tail) == 0;
}

// The start of the file: its "#!" line, parsed as the kernel does (the interpreter up to the
// first blank, then at most one argument: the rest of the line without its outer blanks).
struct Head {
    // Both flags stay false for a file that is too short, unreadable or plain text; the
    // constructor then treats it as a program, with the shell as a possible fallback.
    bool shebang = false;
    bool elf = false;
    std::string interpreter;
    std::string arg;
};

Head read_head(int fd) {
    Head head;
    char buf[256];
    // pread leaves the file offset alone, which matters because duplicates of a descriptor share
    // it.
    const ssize_t n = ::pread(fd, buf, sizeof buf, 0);
    if (n < 2) return head;
    const std::string_view text(buf, static_cast<std::size_t>(n));
    // The literal is split because 'E' is a hex digit and would otherwise be taken into the \x7f
    // escape.
    head.elf = text.size() >= 4 && text.compare(0, 4, "\x7f" "ELF") == 0;
    if (text.compare(0, 2, "#!") != 0) return head;
    head.shebang = true;
    // For "#!/bin/sh -e\n" the newline is at 12, so 10 characters from position 2 give "/bin/sh
    // -e". Without a newline in the bytes read, the line is all that was read.
    std::string_view line = text.substr(2, text.find('\n') == std::string_view::npos ? std::string_view::npos
                                                                                      : text.find('\n') - 2);
    auto blank = [](char c) { return c == ' ' || c == '\t'; };
    while (!line.empty() && blank(line.front())) line.remove_prefix(1);
    while (!line.empty() && blank(line.back())) line.remove_suffix(1);
    std::size_t end = 0;
    while (end < line.size() && !blank(line[end])) ++end;
    head.interpreter.assign(line.substr(0, end));
    line.remove_prefix(end);
    while (!line.empty() && blank(line.front())) line.remove_prefix(1);
    // The rest stays one argument even with blanks inside: "#!/bin/sh -e -u" gives "-e -u".
    head.arg.assign(line);
    return head;
}

// Shells that take "-c <command> <name> <args>" and read a script with ".", keeping the
// positional parameters.
bool posix_shell(const std::string& interpreter) {
    const std::size_t slash = interpreter.rfind('/');
    const std::string base = slash == std::string::npos ? interpreter : interpreter.substr(slash + 1);
    // Only the interpreter's own name counts: "#!/usr/bin/env bash" has the base name "env" and is
    // left to the kernel.
    return base == "sh" || base == "dash" || base == "bash";
}

// The pointers lead into the strings of text, so text must not change or move while out is in use.
// The closing nullptr is the end mark execve needs.
void pointers(std::vector<std::string>& text, std::vector<char*>& out) {
    out.clear();
    for (std::string& s : text) out.push_back(s.data());
    out.push_back(nullptr);
}

}  // namespace

ExecPlan::ExecPlan(const std::string& path, const std::vector<std::string>& argv, const TrustedFile& judged,
                   bool shell_fallback)
    : shell_fallback_(shell_fallback), fd_(judged.fd()) {
    // Descriptors 0-2 become the child's standard streams before the exec.
    if (fd_ >= 0 && fd_ < 3) fd_ = own_fd_ = ::fcntl(fd_, F_DUPFD_CLOEXEC, 3);
    argv_text_ = argv;
    pointers(argv_text_, argv_);
    // Tested before the file's head is read, so a "#!" line in such a script does not choose the
    // shell.
    if (ends_with_ci(path, ".cmd") || ends_with_ci(path, ".bat")) {
        way_ = Way::Shell;
        shell_through_fd("/bin/sh", "", path, argv);
        return;
    }
    const Head head = read_head(fd_);
    if (head.shebang && posix_shell(head.interpreter)) {
        way_ = Way::Shell;
        shell_through_fd(head.interpreter, head.arg, path, argv);
    } else if (head.shebang) {
        way_ = Way::Interpreter;
    } else {
        way_ = Way::Program;
        // Prepared here because exec runs after the fork and must not allocate. The way stays
        // Program, so the file itself is still tried first.
        if (shell_fallback_ && !head.elf) shell_through_fd("/bin/sh", "", path, argv);
    }
}

ExecPlan::~ExecPlan() {
    if (own_fd_ >= 0) ::close(own_fd_);
}

void ExecPlan::shell_through_fd(const std::string& shell, const std::string& shell_arg, const std::string& path,
                                const std::vector<std::string>& argv) {
    char command[48];
    std::snprintf(command, sizeof command, ". /proc/self/fd/%d", fd_);
    shell_ = shell;
    shell_text_ = {shell};
    if (!shell_arg.empty()) shell_text_.push_back(shell_arg);
    // With descriptor 5, path "/opt/a.sh", shell argument "-e" and argv {"a.sh", "x"}, the vector
    // is /bin/sh, -e, -c, ". /proc/self/fd/5", /opt/a.sh, x. The shell takes the word after the
    // command as $0 and the next as $1, so argv[0] is left out.
    shell_text_.insert(shell_text_.end(), {"-c", command, path});
    if (argv.size() > 1) shell_text_.insert(shell_text_.end(), argv.begin() + 1, argv.end());
    pointers(shell_text_, shell_argv_);
}

void ExecPlan::exec(char* const* envp) const {
    char* const* env = envp != nullptr ? envp : environ;
    // Also reached when the constructor could not copy a low descriptor above 2, since fd_ then
    // holds the -1 of that failed fcntl.
    if (fd_ < 0) {
        errno = EBADF;
        return;
    }
    switch (way_) {
        case Way::Shell:
            ::fcntl(fd_, F_SETFD, 0);   // the shell reads the script through it
            ::execve(shell_.c_str(), shell_argv_.data(), env);
            return;
        case Way::Interpreter:
            ::fcntl(fd_, F_SETFD, 0);   // the interpreter opens /dev/fd/<n>
            ::fexecve(fd_, argv_.data(), env);
            return;
        case Way::Program:
            ::fexecve(fd_, argv_.data(), env);
            // ENOEXEC means the kernel does not know the file's format. The shell vector is filled
            // in this way only when the fallback was asked for and the file has no ELF header.
            if (errno == ENOEXEC && !shell_argv_.empty()) {
                ::fcntl(fd_, F_SETFD, 0);
                ::execve(shell_.c_str(), shell_argv_.data(), env);
                // If the shell cannot be started either, the caller sees the error of the program,
                // not that of the shell.
                errno = ENOEXEC;
            }
            return;
    }
}

}  // namespace plat
