// An administration request from the scheduler server that shows or edits one of the agent's
// table files: the input is the table file as it lies before the request, a line "%%", then the
// request's variables, one "NAME=VALUE" a line (without the "%%" line there is no table file and
// the whole input is the request). The table file is written for the name the request gives when
// that name may name one. The handler answers on a socket pair made for the run. Nothing may be
// written outside DATA, and the handler's result is one it documents.
#include <fcntl.h>
#include <sys/inotify.h>
#include <sys/socket.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz/fuzz_support.h"
#include "runtime/agent/listener/ag_admin.h"
#include "runtime/agent/listener/ag_handlers.h"
#include "runtime/core/gm_param.h"
#include "runtime/dsect/dsect_one.h"
#include "runtime/os/os_proc.h"

namespace {

constexpr std::size_t kMaxInput = 65536;

struct DirState {
    long sec = 0;
    long nsec = 0;
    long links = 0;
    bool operator==(const DirState&) const = default;
};

DirState state_of(const std::string& dir) {
    struct stat st {};
    if (::stat(dir.c_str(), &st) != 0) return {};
    return {st.st_mtim.tv_sec, st.st_mtim.tv_nsec, static_cast<long>(st.st_nlink)};
}

// The kernel's reports of what is made, removed, renamed or given other attributes in the
// folders a run's end looks at (the sandbox folder, the agent directory, DAILYLOG): a run after
// which none came changed none of them, and their checks would find what the last ones found.
// One read of the reports then stands for a status of each folder. Every report, and a watch
// that could not be set up, sends the run's end through all the checks.
class FolderReports {
public:
    explicit FolderReports(const std::string& agent) {
        fd_ = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
        if (fd_ < 0) return;
        constexpr std::uint32_t kMask = IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO | IN_ATTRIB |
                                        IN_DELETE_SELF | IN_MOVE_SELF | IN_ONLYDIR;
        const std::string root = agent.substr(0, agent.rfind('/'));
        for (const std::string& dir : {root, agent, agent + "/DAILYLOG"}) {
            if (::inotify_add_watch(fd_, dir.c_str(), kMask) < 0) {
                ::close(fd_);
                fd_ = -1;
                return;
            }
        }
    }
    FolderReports(const FolderReports&) = delete;
    FolderReports& operator=(const FolderReports&) = delete;
    // true when a report came since the last call (or none can be had); reads them all away.
    bool any() { return fuzzsupport::read_reports(fd_, [](const struct inotify_event&) {}) != 0; }

private:
    int fd_ = -1;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    auto& box = fuzzsupport::Sandbox::get();
    if (size > kMaxInput) return 0;
    fuzzsupport::trace_levels_off();
    static const bool ready = [&box] {
        OS_PROC_set_prod_dir(box.agent().c_str());
        return true;
    }();
    (void)ready;
    // The agent directory itself changes only when something is made or removed in it.
    static const DirState agent_before = state_of(box.agent());
    static fuzzsupport::KeptFiles data_files("DATA", {{"CONFIG.dat", std::string(fuzzsupport::kConfigTable)}});
    // Made after the sandbox's own set-up: the first run's end goes through every check.
    static FolderReports folders(box.agent());
    static bool first_run = true;

    const std::string_view input(reinterpret_cast<const char*>(data), size);
    std::string_view table;
    std::string_view request = input;
    bool has_table = false;
    if (input.rfind("%%\n", 0) == 0) {
        has_table = true;
        request = input.substr(3);
    } else if (const std::size_t mark = input.find("\n%%\n"); mark != std::string_view::npos) {
        has_table = true;
        table = input.substr(0, mark + 1);
        request = input.substr(mark + 4);
    }

    DSECT record;
    DSECT_ONE_init(&record);
    record.type = DSECT_TYPE_ADMIN;
    std::snprintf(record.version, sizeof record.version, "13");
    // The request's lines are cut out with memchr and copied into one buffer kept from run to
    // run, where the '=' and the line's end become NULs: a run neither walks its bytes one by
    // one in code that reports each comparison to the fuzzer nor allocates texts for its lines.
    const char* const req = request.data();
    const std::size_t req_size = request.size();
    std::size_t lines = 1;
    for (const char* p = req; (p = static_cast<const char*>(std::memchr(p, '\n', req + req_size - p))) != nullptr;
         ++p) {
        ++lines;
    }
    record.vars.reserve(lines);
    static std::string table_name;
    static std::vector<char> line;
    table_name.clear();
    for (std::size_t pos = 0; pos < req_size;) {
        const char* const start = req + pos;
        const char* nl = static_cast<const char*>(std::memchr(start, '\n', req_size - pos));
        const std::size_t len = nl != nullptr ? static_cast<std::size_t>(nl - start) : req_size - pos;
        pos += len + 1;
        const char* const eq = static_cast<const char*>(std::memchr(start, '=', len));
        if (eq == nullptr || eq == start || std::memchr(start, '\0', len) != nullptr) continue;
        line.assign(start, start + len);
        line.push_back('\0');
        char* const name = line.data();
        char* const value = name + (eq - start) + 1;
        value[-1] = '\0';
        if (table_name.empty() && std::strcmp(name, "DSECT_BE_NAME") == 0) table_name = value;
        DSECT_ONE_append_dsect_var(&record, name, value, DF_VAR4);
    }
    // The agent's own table written for the request is the one the handler's look-ups read.
    const bool config = strcasecmp(table_name.c_str(), "CONFIG") == 0;
    if (has_table && AG_ADMIN_table_name_ok(table_name.c_str())) {
        static std::string file;
        file.assign("DATA/").append(table_name).append(".dat");
        box.write(file, table);
        if (config) GM_PARAM_clear();
    }

    // The handler answers into a socket pair made once: the reply a run leaves in it is read
    // away at the run's end, so every run finds it empty.
    static int fds[2] = {-1, -1};
    if (fds[0] < 0) {
        if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) std::abort();
        int room = 4 << 20;
        ::setsockopt(fds[0], SOL_SOCKET, SO_SNDBUF, &room, sizeof room);
        ::setsockopt(fds[1], SOL_SOCKET, SO_RCVBUF, &room, sizeof room);
        if (::fcntl(fds[1], F_SETFL, ::fcntl(fds[1], F_GETFL) | O_NONBLOCK) != 0) std::abort();
    }
    OS_COMM_SESSION session{};
    session.sock = fds[0];
    session.mode = OS_COMM_CLIENT;   // closing it leaves the socket to this target
    session.proc = OS_COMM_PROC_REQUEST;
    session.timeout = 1;
    DSECT_HEADER header;
    DSECT_ONE_init_header(&header, "13", "CM", "R ", "R", "L", "100001200005", 7, "agentA", "qrnsrv", "", "OS",
                          "1.0");
    std::snprintf(header.timestmp, sizeof header.timestmp, "20231114221320");
    ULVError err{};
    fuzzsupport::check_rc("AG_ADMIN_handle_request", AG_ADMIN_handle_request(&header, &record, &session, &err),
                          {1, 2, 6});
    if (std::memchr(err.text, '\0', sizeof err.text) == nullptr) std::abort();
    DSECT_ONE_delete(&record);
    static char reply[1 << 16];
    for (;;) {
        const ssize_t n = ::read(fds[1], reply, sizeof reply);
        // The handler has written its whole reply: a read short of the buffer took the rest.
        if (n > 0 && static_cast<std::size_t>(n) < sizeof reply) break;
        if (n > 0) continue;
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
        std::fprintf(stderr, "admin request: the reply socket was closed or failed\n");
        std::abort();
    }

    const bool folders_changed = folders.any() || first_run;
    first_run = false;
    if (folders_changed && !(state_of(box.agent()) == agent_before)) {
        std::fprintf(stderr, "admin request: an entry was made or removed in the agent directory\n");
        std::abort();
    }
    // What the run made in DATA is removed; the agent's own table is written again when the run
    // wrote, edited or removed it.
    data_files.restore();
    if (config) {   // a request may edit or remove the agent's own table
        GM_PARAM_clear();
        // Read again now, as the next run's first look-up would: the run that let the table go
        // holds it again at its end, and libFuzzer sees no run keep more memory than it frees.
        (void)GM_PARAM_load("CONFIG", GM_PARAM_LOAD_NOFORCE);
    }
    if (folders_changed) {
        box.clear_folder("DAILYLOG");
        box.check_nothing_outside();
    }
    return 0;
}
