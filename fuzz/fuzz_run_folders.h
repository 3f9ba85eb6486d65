// Folders below the agent directory that a run may fill and that the next run must find empty.
// The kernel reports every name made in them to one watch: after a run the names reported are
// removed, so that a run that made nothing there costs one read of the reports instead of a
// look at every folder, and one that made a file costs its removal, not a listing of its folder.
// When reports were lost (or a folder went), and at the start, every folder is cleared (as
// Sandbox::clear_folder does) and watched anew.
#pragma once

#include <fcntl.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz/fuzz_support.h"

namespace fuzzsupport {

class RunFolders {
public:
    explicit RunFolders(std::initializer_list<const char*> rels) {
        for (const char* r : rels) folders_.push_back(Folder{r, -1, true, {}});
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
            if (f.all) {
                box.clear_folder(f.rel);
            } else {
                remove_made(box, f);
            }
            f.all = false;
            f.made.clear();
        }
        if (lost_) watch_all(false);   // every folder was cleared just now
    }

private:
    struct Folder {
        std::string rel;
        int wd;
        bool all;           // the next reset clears the whole folder
        std::string made;   // the names reported made in it since the last reset, each ended by a NUL
    };

    // The names a run made in the folder, which held nothing else before it: one that is gone
    // again (removed or renamed by the run, or reported twice) is passed over, and one that
    // names a folder is removed with what it holds.
    void remove_made(const Sandbox& box, const Folder& f) {
        if (f.made.empty()) return;
        std::string& path = path_;   // its room kept from run to run
        path.assign(box.agent()).append("/").append(f.rel).append("/");
        const std::size_t base = path.size();
        for (std::size_t at = 0; at < f.made.size();) {
            const std::string_view name(f.made.c_str() + at);
            at += name.size() + 1;
            path.resize(base);
            path.append(name);
            if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
                std::error_code ec;
                std::filesystem::remove_all(path, ec);
            }
        }
    }

    // all: whether the next reset clears every folder (at the start: what an earlier process or
    // the set-up left is not known).
    void watch_all(bool all = true) {
        lost_ = false;
        for (Folder& f : folders_) {
            f.all = all;
            f.made.clear();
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
                if (is_own) continue;
                if (ev.len > 0) {
                    f.made.append(ev.name).push_back('\0');
                } else {
                    f.all = true;
                }
            }
        });
        if (read < 0) lost_ = true;
        if (lost_) {
            for (Folder& f : folders_) f.all = true;
        }
    }

    std::vector<Folder> folders_;
    std::string path_;
    int fd_ = -1;
    bool lost_ = false;
};

// A file a run is given (rel, below the agent directory, the current one), kept from run to run:
// each run's bytes are written into the file the folder holds, without a file made and removed
// per run. The file is given a modification time of its own, taken from the precise clock: a
// reader that trusts a file it parsed while its identity (device, inode, size, time) stays
// parses every run's bytes. A file the run removed or replaced (or a folder cleared) is made or
// opened anew.
class KeptFile {
public:
    explicit KeptFile(const char* rel) : rel_(rel) {}
    ~KeptFile() {
        if (fd_ >= 0) ::close(fd_);
    }
    KeptFile(const KeptFile&) = delete;
    KeptFile& operator=(const KeptFile&) = delete;

    void put(std::string_view bytes) { put(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()); }
    void put(const std::uint8_t* data, std::size_t size) {
        struct stat st {};
        const bool there = ::stat(rel_, &st) == 0;
        if (fd_ >= 0 && !(there && st.st_dev == dev_ && st.st_ino == ino_)) {
            ::close(fd_);
            fd_ = -1;
        }
        if (fd_ < 0) {
            fd_ = ::open(rel_, O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
            if (fd_ < 0 && errno == ENOENT) {   // the folder went: made again with the file
                Sandbox::get().write(rel_, std::string_view());
                fd_ = ::open(rel_, O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
            }
            if (fd_ < 0 || ::fstat(fd_, &st) != 0) fail("open");
            dev_ = st.st_dev;
            ino_ = st.st_ino;
        }
        for (std::size_t done = 0; done < size;) {
            const ssize_t n = ::pwrite(fd_, data + done, size - done, static_cast<off_t>(done));
            if (n <= 0) fail("write");
            done += static_cast<std::size_t>(n);
        }
        // Cut to the input's length when the file held more.
        if (static_cast<std::size_t>(st.st_size) > size && ::ftruncate(fd_, static_cast<off_t>(size)) != 0) fail("cut");
        struct timespec times[2] = {{0, UTIME_OMIT}, {}};
        if (::clock_gettime(CLOCK_REALTIME, &times[1]) != 0 || ::futimens(fd_, times) != 0) fail("stamp");
    }

private:
    [[noreturn]] void fail(const char* what) const {
        std::fprintf(stderr, "cannot %s %s: %s\n", what, rel_, std::strerror(errno));
        std::abort();
    }

    const char* rel_;
    int fd_ = -1;
    dev_t dev_ = 0;
    ino_t ino_ = 0;
};

}  // namespace fuzzsupport
