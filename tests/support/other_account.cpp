// Acting as another local account in a test: giving up root in a child, and a program copied with
// the build tree's libraries it loads to where that account can reach them (other_account.h).
#include "tests/support/other_account.h"

#include <grp.h>
#include <pwd.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <sstream>
#include <system_error>

namespace testsupport {

namespace {

namespace fs = std::filesystem;

// Reads what a child writes on the pipe's read end until it closes it, then waits for the child;
// its exit code, or -1 when it did not exit.
int drain_and_wait(pid_t pid, int from_child, std::string* out) {
    char buf[4096];
    ssize_t n = 0;
    while ((n = ::read(from_child, buf, sizeof buf)) != 0) {
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) break;
        out->append(buf, static_cast<std::size_t>(n));
    }
    ::close(from_child);
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// The libraries the loader finds for the program, "name path" each, as it lists them when asked to
// trace them only (the program itself does not run). Empty with the reason in error on failure.
std::vector<std::pair<std::string, std::string>> loaded_libraries(const std::string& program, std::string* error) {
    std::vector<std::pair<std::string, std::string>> found;
    int fds[2];
    if (::pipe(fds) != 0) {
        *error = std::string("pipe: ") + std::strerror(errno);
        return found;
    }
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::dup2(fds[1], 1);
        ::close(fds[0]);
        ::close(fds[1]);
        ::setenv("LD_TRACE_LOADED_OBJECTS", "1", 1);
        ::execl(program.c_str(), program.c_str(), static_cast<char*>(nullptr));
        ::_exit(127);
    }
    ::close(fds[1]);
    if (pid < 0) {
        ::close(fds[0]);
        *error = std::string("fork: ") + std::strerror(errno);
        return found;
    }
    std::string listing;
    const int rc = drain_and_wait(pid, fds[0], &listing);
    if (rc != 0) {
        *error = "the loader did not list the libraries of " + program + " (exit " + std::to_string(rc) + ")";
        return found;
    }
    // "\tname => /path/name (0x...)", "\tname => not found", "\t/lib64/ld-linux... (0x...)"
    std::istringstream lines(listing);
    std::string line;
    while (std::getline(lines, line)) {
        std::istringstream words(line);
        std::string name, arrow, path;
        if (!(words >> name >> arrow) || arrow != "=>") continue;
        if (!(words >> path) || path == "not") {
            *error = program + " needs " + name + ", which the loader does not find";
            found.clear();
            return found;
        }
        found.emplace_back(name, path);
    }
    return found;
}

// For each path, whether the account may open it with the access mode (asked in a child that
// becomes the account). Empty with the reason in error when the child could not tell.
std::vector<bool> reachable_by(const Account& account, const std::vector<std::string>& paths, int mode,
                               std::string* error) {
    int fds[2];
    if (::pipe(fds) != 0) {
        *error = std::string("pipe: ") + std::strerror(errno);
        return {};
    }
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::close(fds[0]);
        if (!become(account)) ::_exit(126);
        std::string answers;
        for (const std::string& p : paths) answers += ::access(p.c_str(), mode) == 0 ? '1' : '0';
        const ssize_t n = ::write(fds[1], answers.data(), answers.size());
        ::_exit(n == static_cast<ssize_t>(answers.size()) ? 0 : 1);
    }
    ::close(fds[1]);
    if (pid < 0) {
        ::close(fds[0]);
        *error = std::string("fork: ") + std::strerror(errno);
        return {};
    }
    std::string answers;
    const int rc = drain_and_wait(pid, fds[0], &answers);
    if (rc != 0 || answers.size() != paths.size()) {
        *error = rc == 126 ? "a child cannot become user " + std::to_string(account.uid) + " (is the test root?)"
                           : "a child of user " + std::to_string(account.uid) + " could not tell what it reaches";
        return {};
    }
    std::vector<bool> reachable;
    for (char c : answers) reachable.push_back(c == '1');
    return reachable;
}

}  // namespace

Account nobody() {
    const passwd* pw = ::getpwnam("nobody");
    return pw != nullptr ? Account{pw->pw_uid, pw->pw_gid} : Account{65534, 65534};
}

bool become(const Account& account) {
    return ::setgroups(0, nullptr) == 0 && ::setgid(account.gid) == 0 && ::setuid(account.uid) == 0;
}

ProgramForAccount::ProgramForAccount(const std::string& program, const Account& account) : account_(account) {
    const auto libraries = loaded_libraries(program, &error_);
    if (!error_.empty()) return;
    std::vector<std::string> paths;
    for (const auto& library : libraries) paths.push_back(library.second);
    const std::vector<bool> reachable = reachable_by(account, paths, R_OK, &error_);
    if (!error_.empty()) return;

    char tmpl[] = "/tmp/qrn_other_account_XXXXXX";
    if (::mkdtemp(tmpl) == nullptr) {
        error_ = std::string("mkdtemp in /tmp: ") + std::strerror(errno);
        return;
    }
    folder_ = tmpl;
    std::error_code ec;
    fs::permissions(folder_, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                 fs::perms::others_read | fs::perms::others_exec, ec);
    copy_ = folder_ + "/" + fs::path(program).filename().string();
    std::vector<std::string> placed = {folder_, copy_};
    if (!ec) fs::copy_file(program, copy_, ec);
    for (std::size_t i = 0; i < libraries.size() && !ec; ++i) {
        if (reachable[i]) continue;
        const std::string to = folder_ + "/" + libraries[i].first;
        fs::copy_file(libraries[i].second, to, ec);   // the file a link names, under the name asked for
        placed.push_back(to);
    }
    if (ec) {
        error_ = "cannot place " + program + " and its libraries in " + folder_ + ": " + ec.message();
        return;
    }
    // The copies keep the build's modes; the check below says whether the account may use them.
    const std::vector<bool> usable = reachable_by(account, {copy_}, X_OK, &error_);
    if (!error_.empty()) return;
    if (!usable.front()) {
        error_ = "user " + std::to_string(account.uid) + " cannot run " + copy_ + " (is /tmp mounted noexec?)";
        return;
    }
    const std::vector<bool> readable = reachable_by(account, placed, R_OK, &error_);
    for (std::size_t i = 0; i < readable.size(); ++i) {
        if (!readable[i]) error_ = "user " + std::to_string(account.uid) + " cannot read " + placed[i];
    }
}

ProgramForAccount::~ProgramForAccount() {
    if (folder_.empty()) return;
    std::error_code ec;
    fs::remove_all(folder_, ec);
}

void ProgramForAccount::exec_as(const std::vector<std::string>& args) const {
    if (!become(account_)) ::_exit(126);
    if (::chdir(folder_.c_str()) != 0) ::_exit(127);
    const char* inherited = std::getenv("LD_LIBRARY_PATH");
    const std::string search = inherited != nullptr && inherited[0] != '\0' ? folder_ + ":" + inherited : folder_;
    ::setenv("LD_LIBRARY_PATH", search.c_str(), 1);
    std::vector<std::string> all = {copy_};
    all.insert(all.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (std::string& a : all) argv.push_back(a.data());
    argv.push_back(nullptr);
    ::execv(copy_.c_str(), argv.data());
    ::_exit(127);
}

}  // namespace testsupport
