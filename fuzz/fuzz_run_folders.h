// Folders below the agent directory that a run may fill and that the next run must find empty.
// The kernel reports every name made in them to one watch: after a run only the folders where a
// name was made are cleared (as Sandbox::clear_folder does), so that a run that made nothing
// there costs one read of the reports instead of a look at every folder. When reports were lost
// (or a folder went), every folder is cleared and watched anew.
#pragma once

#include <sys/inotify.h>
#include <unistd.h>

#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz/fuzz_support.h"

namespace fuzzsupport {

class RunFolders {
public:
    explicit RunFolders(std::initializer_list<const char*> rels) {
        for (const char* r : rels) folders_.push_back(Folder{r, -1, true});
        fd_ = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
        watch_all();
    }
    ~RunFolders() {
        if (fd_ >= 0) ::close(fd_);
    }
    RunFolders(const RunFolders&) = delete;
    RunFolders& operator=(const RunFolders&) = delete;

    // Clears the folders the run made names in. own: a file ("folder/name") the harness wrote
    // before the run and removes itself after it; its reports alone do not make its folder one
    // to clear.
    void reset(std::string_view own = {}) {
        drain(own);
        const Sandbox& box = Sandbox::get();
        for (Folder& f : folders_) {
            if (!f.made) continue;
            box.clear_folder(f.rel);
            f.made = false;
        }
        if (lost_) watch_all(false);   // every folder was cleared just now
    }

private:
    struct Folder {
        std::string rel;
        int wd;
        bool made;
    };

    // made: whether the next reset clears every folder (at the start: what an earlier process or
    // the set-up left is not known).
    void watch_all(bool made = true) {
        lost_ = false;
        for (Folder& f : folders_) {
            f.made = made;
            f.wd = -1;
            if (fd_ < 0) continue;
            const std::string dir = Sandbox::get().agent() + "/" + f.rel;
            f.wd = ::inotify_add_watch(fd_, dir.c_str(), IN_CREATE | IN_MOVED_TO | IN_DELETE_SELF | IN_MOVE_SELF | IN_ONLYDIR);
            if (f.wd < 0) lost_ = true;
        }
    }

    void drain(std::string_view own) {
        const long read = read_reports(fd_, [&](const struct inotify_event& ev) {
            for (Folder& f : folders_) {
                if (f.wd != ev.wd) continue;
                const bool is_own = ev.len > 0 && own.size() == f.rel.size() + 1 + std::string_view(ev.name).size() &&
                                    own.substr(0, f.rel.size()) == f.rel && own[f.rel.size()] == '/' &&
                                    own.substr(f.rel.size() + 1) == ev.name;
                if (!is_own) f.made = true;
            }
        });
        if (read < 0) lost_ = true;
        if (lost_) {
            for (Folder& f : folders_) f.made = true;
        }
    }

    std::vector<Folder> folders_;
    int fd_ = -1;
    bool lost_ = false;
};

}  // namespace fuzzsupport
