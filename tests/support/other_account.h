// Acting as another local account (nobody) in a test that runs as root: a child that gives up
// root for the account, and a program copied where the account can reach it. A clone often lies
// in a folder only root may enter (root's home, a mktemp -d folder), and the account can then run
// nothing of the build tree: what it runs, and the libraries that loads from there, go to a folder
// under /tmp open to every account, and the test fails with the reason when that cannot be done.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

namespace testsupport {

struct Account {
    uid_t uid;
    gid_t gid;
};

// The account nobody (uid and gid 65534 where the system names no such account).
Account nobody();

// In a forked child about to act as the account: gives up root for it, root's supplementary
// groups too (they would otherwise stay with the child). false when a step failed: the child
// should end then.
bool become(const Account& account);

// A program copied, with each library it loads that the account cannot read where the loader
// finds it, into a folder of its own under /tmp that every account may enter; all of it is
// removed with the object.
class ProgramForAccount {
public:
    ProgramForAccount(const std::string& program, const Account& account);
    ~ProgramForAccount();
    ProgramForAccount(const ProgramForAccount&) = delete;
    ProgramForAccount& operator=(const ProgramForAccount&) = delete;

    // Empty when the account can run the copy; else what could not be done, for the test's failure.
    const std::string& error() const { return error_; }
    bool ready() const { return error_.empty(); }
    const std::string& path() const { return copy_; }
    const std::string& folder() const { return folder_; }

    // In a forked child: becomes the account and runs the copy with the arguments after its name,
    // in its folder and with its libraries found there first. Ends the child with 126 when it
    // cannot become the account, 127 when the program cannot be started.
    [[noreturn]] void exec_as(const std::vector<std::string>& args) const;

private:
    Account account_;
    std::string folder_;
    std::string copy_;
    std::string error_;
};

}  // namespace testsupport
