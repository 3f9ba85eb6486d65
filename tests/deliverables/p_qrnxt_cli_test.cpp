// The command line of p_qrnxt as an operator meets it.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

namespace {

// The code stays -1 when run() cannot make its pipes, a value that no program that ran can give.
struct Ran {
    int code = -1;
    std::string out;
    std::string err;
};

// Reads until end of file, which comes once every copy of the pipe's write end is closed, and then
// closes the descriptor it was given.
std::string drain(int fd) {
    std::string text;
    char buf[512];
    ssize_t n;
    while ((n = ::read(fd, buf, sizeof buf)) > 0) text.append(buf, static_cast<std::size_t>(n));
    ::close(fd);
    return text;
}

// root: the platform state root the program is given; nullptr leaves the test's own.
Ran run(const std::vector<std::string>& args, const char* root = nullptr) {
    int out[2];
    int err[2];
    Ran r;
    if (::pipe(out) != 0 || ::pipe(err) != 0) return r;
    pid_t pid = ::fork();
    if (pid == 0) {
        ::dup2(out[1], 1);
        ::dup2(err[1], 2);
        // The copies at 1 and 2 are what the child keeps. A write end left open beside them could
        // outlive the program's own closing of its output and hold up drain() in the parent.
        for (int fd : {out[0], out[1], err[0], err[1]}) ::close(fd);
        if (root != nullptr) ::setenv("QRN_PLATFORM_ROOT", root, 1);
        std::vector<char*> argv{const_cast<char*>(P_QRNXT_PATH)};
        for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        ::execv(P_QRNXT_PATH, argv.data());
        ::_exit(127);
    }
    ::close(out[1]);
    ::close(err[1]);
    r.out = drain(out[0]);   // small outputs: the pipes never fill
    r.err = drain(err[0]);
    int status = 0;
    ::waitpid(pid, &status, 0);
    // A program ended by a signal gives 128 plus the signal's number, as a shell reports it: an
    // abort, signal 6, gives 134. A program that could not be started gives 127 from the child's
    // _exit.
    r.code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    return r;
}

// With usage set, standard output must be exactly the usage text; without it, empty.
struct CliCase {
    const char* label;
    std::vector<std::string> args;
    int code;
    bool usage;
    const char* err;   // standard error holds this
};

// The usage text goes to standard output for wrong command lines too, so the exit code alone tells
// them from a request for help: 1 against 0.
TEST(PQrnxtCommandLine, UsageHelpAndUnknownWords) {
    const std::string kUsage = "usage: qrnxt [install|remove|help|run|service] [<agent name>]\n";
    const CliCase cases[] = {
        {"no arguments", {}, 1, true, ""},
        {"help", {"help"}, 0, true, ""},
        {"help in any case, with more", {"HeLp", "a", "b"}, 0, true, ""},
        {"command without agent name", {"run"}, 1, true, ""},
        {"too many arguments", {"install", "a", "b"}, 1, true, ""},
    };
    for (const CliCase& c : cases) {
        SCOPED_TRACE(c.label);
        Ran r = run(c.args);
        EXPECT_EQ(r.code, c.code);
        EXPECT_EQ(r.out, c.usage ? kUsage : "");
        EXPECT_EQ(r.err, c.err);
    }
}

// The usage text needs no platform state: it comes also where the state root would be refused,
// and leaves that root as it found it.
TEST(PQrnxtCommandLine, HelpNeedsNoUsableStateRoot) {
    // mkdtemp writes the chosen name over the X's in place, so base afterwards holds the real
    // path.
    std::string base = "/tmp/qrn_xthelp_XXXXXX";
    ASSERT_NE(::mkdtemp(base.data()), nullptr);
    ASSERT_EQ(::mkdir((base + "/elsewhere").c_str(), 0700), 0);
    ASSERT_EQ(::symlink((base + "/elsewhere").c_str(), (base + "/link").c_str()), 0);
    ASSERT_EQ(::mkdir((base + "/shared").c_str(), 0700), 0);
    // The mode is set by chmod because mkdir would have the umask taken off it.
    ASSERT_EQ(::chmod((base + "/shared").c_str(), 0777), 0);
    std::vector<std::string> roots = {base + "/link", base + "/shared", base + "/missing/deeper"};
    // Giving a directory to another account takes root, so this case joins the list just for a
    // root run.
    if (::geteuid() == 0) {
        ASSERT_EQ(::mkdir((base + "/foreign").c_str(), 0700), 0);
        ASSERT_EQ(::chown((base + "/foreign").c_str(), 65534, 65534), 0);
        roots.push_back(base + "/foreign");
    }
    for (const std::string& root : roots) {
        SCOPED_TRACE(root);
        Ran r = run({"help"}, root.c_str());
        EXPECT_EQ(r.code, 0);
        EXPECT_EQ(r.out, "usage: qrnxt [install|remove|help|run|service] [<agent name>]\n");
        EXPECT_EQ(r.err, "");
    }
    struct stat st {};
    EXPECT_EQ(::stat((base + "/shared").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0777u);
    // Looking for the parent is enough: "missing/deeper" cannot exist without "missing".
    EXPECT_NE(::access((base + "/missing").c_str(), F_OK), 0);
    std::error_code ec;
    std::filesystem::remove_all(base, ec);
}

}  // namespace
