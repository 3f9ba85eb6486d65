// What every fuzz target shares: one temporary agent directory per process (made current, with
// the folders the system expects and a platform state root of its own) inside a sandbox folder
// that must hold nothing but it, on the memory file system when one is mounted (made once; each
// run only rewrites the files it reads), the check that a result code is one the reader may
// give, and the bytes of an input as a NUL-terminated text.
#pragma once

#include <limits.h>
#include <poll.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <initializer_list>
#include <string>
#include <vector>
#include <string_view>
#include <utility>

#include "runtime/comm/os_comm.h"

struct AttrList;

// A harness's own work (putting an input in place, checking what the code under test left) is
// kept out of the coverage the fuzzer steers by: its branches say nothing of the code under test,
// and a run does not pay for the hooks of its comparisons.
#define HARNESS_ONLY __attribute__((no_sanitize("coverage")))

namespace fuzzsupport {

// What the sandbox's DATA\CONFIG.dat holds (a target that lets a run change it writes it again).
inline constexpr std::string_view kConfigTable = "DBGLVL 0\n";

class Sandbox {
public:
    // The process's sandbox, made on first use and removed at exit.
    static Sandbox& get();

    const std::string& agent() const { return agent_; }
    // Writes a file below the agent directory (relative path with '/'), creating folders.
    void write(std::string_view rel, std::string_view content) const;
    void write(std::string_view rel, const std::uint8_t* data, std::size_t size) const;
    // Removes a file below the agent directory when it is there (what a run left that the next
    // one must not find).
    void remove(std::string_view rel) const;
    // Removes every entry of a folder below the agent directory but those named in keep. On the
    // memory file system a folder's size counts its entries: one that holds none is not listed.
    void clear_folder(std::string_view rel, std::initializer_list<std::string_view> keep = {}) const;
    // Aborts when anything but the agent directory appeared in the sandbox folder.
    void check_nothing_outside();

private:
    struct RootState {
        long sec = 0;
        long nsec = 0;
        long links = 0;
        bool operator==(const RootState&) const = default;
    };
    Sandbox();
    RootState root_state() const;
    std::string root_;
    std::string agent_;
    RootState root_seen_;
    // The size of a folder without entries on the memory file system; -1 elsewhere, where a
    // folder's size does not tell how many entries it holds.
    long empty_folder_size_ = -1;
};

// Files a target keeps in a folder below the agent directory from run to run. They are written
// once, and the kernel reports every change of the folder to a watch: after a run, what the run
// made there is removed and only the kept files it touched are written again, without a listing
// of the folder or a rewrite of files the run left alone. When reports were lost (or the folder
// itself went), the folder is cleared by a listing and every kept file written again.
class KeptFiles {
public:
    // files: (name in the folder, content); the folder is rel below the agent directory.
    KeptFiles(std::string rel, std::vector<std::pair<std::string, std::string>> files);
    ~KeptFiles();
    KeptFiles(const KeptFiles&) = delete;
    KeptFiles& operator=(const KeptFiles&) = delete;
    // Brings the folder back to the kept files alone, as they were written. true when anything in
    // the folder changed since the last restore (or that cannot be known), as a reader of a file
    // there may then have read one the run changed.
    bool restore();

private:
    void watch();
    // Reads the reports queued; with apply, notes what they tell (else only whether any were lost).
    void drain(bool apply);
    std::string rel_;
    std::string dir_;
    std::vector<std::pair<std::string, std::string>> files_;
    std::vector<bool> touched_;
    std::string made_;   // names made in the folder and still there, each ended by a NUL
    int fd_ = -1;
    bool lost_ = false;
    bool changed_ = false;   // a report was read since the last restore
};

// Reads away every report queued on a folder watch's descriptor (made with IN_NONBLOCK), handing
// each that tells of an entry or of the folder to on_report(const inotify_event&). The count of
// reports read, or -1 when reports were lost or cannot be had: the queue overflowed, a watch
// ended (its folder removed, moved or unmounted), or the descriptor is not there or failed. The
// reports after a lost one are read away all the same.
template <class OnReport>
long read_reports(int fd, OnReport&& on_report) {
    if (fd < 0) return -1;
    alignas(struct inotify_event) char buf[8192];
    // The kernel hands out queued reports for as long as the next one fits: a read that left
    // room for the longest report emptied the queue (no second read to find it empty).
    constexpr ssize_t kLongestReport = sizeof(struct inotify_event) + NAME_MAX + 1;
    long count = 0;
    bool lost = false;
    for (;;) {
        const ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
        if (n <= 0) {
            lost = true;
            break;
        }
        for (const char* p = buf; p < buf + n;) {
            const auto* ev = reinterpret_cast<const struct inotify_event*>(p);
            p += sizeof(struct inotify_event) + ev->len;
            ++count;
            if ((ev->mask & (IN_Q_OVERFLOW | IN_IGNORED | IN_DELETE_SELF | IN_MOVE_SELF | IN_UNMOUNT)) != 0) {
                lost = true;
                continue;
            }
            on_report(*ev);
        }
        if (n <= static_cast<ssize_t>(sizeof buf) - kLongestReport) break;
    }
    return lost ? -1 : count;
}

// A session's socket pair shared by the runs of a target: fds()[0] is the handlers' end,
// fds()[1] takes their answers. After a run, drain() reads away what the answers left; a pair
// a handler closed or shut down is made anew by the next ready(). With answers_only, fds()[1]
// sends nothing (shut for writing): a handler waiting for more on the session reads its end at
// once.
class AnswerPair {
public:
    explicit AnswerPair(bool answers_only) : answers_only_(answers_only) {}
    AnswerPair(const AnswerPair&) = delete;
    AnswerPair& operator=(const AnswerPair&) = delete;
    // false when no pair can be made.
    bool ready();
    const int* fds() const { return fds_; }
    // A request session on the handlers' end, as the listener hands one to a handler, with the
    // peer's address. A client session: closing it leaves the socket to the pair.
    OS_COMM_SESSION session(const char* sender_ip = "") const;
    void drain();

private:
    bool answers_only_;
    int fds_[2] = {-1, -1};
};

// The checks a target makes of what its reader gave: a failed one names the input and what was
// wrong, and ends the run as a fault.
class Require {
public:
    explicit constexpr Require(const char* input) : input_(input) {}
    void operator()(bool ok, const char* what) const;

private:
    const char* input_;
};

// Walks an attribute list from its start, touching each name and value.
void walk_attrs(AttrList* list);

// The calling thread writes no trace lines, not even into the memory kept for a critical dump:
// for targets whose reader is not the trace writer, where every line would be put together for
// nothing. Cheap once it is off (a target may call it at every run).
void traces_off();

// As traces_off, and the calling thread's buffered and debug levels are 0 as well: no line of
// level 1 to 6 is even put together (its arguments are not looked at). For targets whose
// reader's traces are not what is fuzzed; called at every run, as a run may raise the levels.
void trace_levels_off();

// The calling thread's buffered and debug levels are those of the process's start (as the first
// call finds them) in one run in eight, by pick (the input's size, or bits of it), and at most
// others in the others (0 by default): the lines, their arguments and the branches taken only
// while a level is wanted stay in reach, while most runs compose no lines. Whether lines are
// written is the caller's (traces_off). Called at every run, as a run may change the levels.
void start_levels_in_one_run_of_eight(std::size_t pick, int others = 0);

// Trace lines are put together and written, at the levels of the process's start, in one run in
// eight (by pick, as start_levels_in_one_run_of_eight picks it); the other runs write none and
// compose none. For targets whose reader traces every line it reads or handles: set at every run.
void traces_in_one_run_of_eight(std::size_t pick);

// Aborts, naming the reader, when rc is not one of allowed.
void check_rc(const char* reader, long rc, std::initializer_list<long> allowed);

// Connects a socket pair and sends the input's bytes after its first into it; fds[1] is the
// reading end. Both ends are non-blocking. When close_sender is set the sending end is closed
// (fds[0] is -1).
void feed_socket_pair(const std::uint8_t* data, std::size_t size, bool close_sender, int fds[2]);

// Every descriptor a run opens takes the lowest number free, so all that a run leaves open lie
// within this many numbers from the lowest one free before it (no run has nearly so many open).
inline constexpr int kDescriptorWindow = 128;

// Calls fn(fd) for each descriptor open among the Window numbers from lowest up, told by one poll
// (a number not open reports itself invalid), not by a listing of /proc/self/fd. A target whose
// runs hold few descriptors looks at fewer numbers. Should the window's last number be open, the
// window is too narrow to see them all, and the target says so and stops.
template <int Window = kDescriptorWindow, class Fn>
void each_descriptor_open_from(int lowest, Fn&& fn) {
    struct pollfd window[Window];
    for (int i = 0; i < Window; ++i) window[i] = pollfd{lowest + i, 0, 0};
    if (::poll(window, Window, 0) < 0) std::abort();
    for (const pollfd& p : window) {
        if ((p.revents & POLLNVAL) == 0) fn(p.fd);
    }
    if ((window[Window - 1].revents & POLLNVAL) == 0) {
        std::fprintf(stderr, "descriptors open up to %d: the window of a run's descriptors is too narrow\n",
                     window[Window - 1].fd);
        std::abort();
    }
}

// The input as a text that ends at its first NUL (the reader sees what a C caller would pass).
inline std::string as_text(const std::uint8_t* data, std::size_t size) {
    std::string s(reinterpret_cast<const char*>(data), size);
    s.resize(std::char_traits<char>::length(s.c_str()));
    return s;
}

}  // namespace fuzzsupport
