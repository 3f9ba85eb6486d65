// What a tracker worker reads on its event connection: the bytes after the first one arrive from
// the multi-tracker on a local stream socket, and one receive period of the worker takes them as
// it does in service (frames, internal events, the event's back end and its parse, the order
// number, the job's status file under its lock, the track). The first byte: bit 0 keeps the
// sending end open after the bytes (the period then waits zero seconds; else the end closes and
// the period ends with the connection), bit 1 puts the status file of order 00001 run 1 in
// STATUS, bit 2 makes that job one still at its submission, bit 3 keeps the trace lines of every
// level in memory as a worker does by default (else only the lines written whatever the level
// are: each event's trace texts cost about a third of its handling). The back end FAKETRK is the
// tracking module double (its PARSE takes "<orderno> <runno>"); SAP is listed but not installed,
// so its attach fails. No connection, lock or status file may stay open after the run. Each run
// removes what the period wrote (locks, daily log, copies in BACKUP) and the module's record of
// calls. A run hands over the first three messages of the input and ignores the rest: each event
// costs the whole track (lock, status file, module), and replaying the seeds and a corpus grown
// without the limit covers the same functions and edges with it as without (a limit of two loses
// the table reloads between events and the audit log's rename branches, one also a frame's length
// checks and the kept connection's reuse; a frame longer than the receive buffer is one message
// and is sent whole).
#include <dlfcn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "fuzz/fuzz_run_folders.h"
#include "fuzz/fuzz_support.h"
#include "runtime/agent/cm/ag_attach_cache.h"
#include "runtime/agent/util/ag_jobfile.h"
#include "runtime/agent/mtrack/ag_mtrackw.h"
#include "runtime/agent/tracker/ag_watch.h"
#include "runtime/agent/tracker/ag_watch_loop.h"
#include "runtime/comm/os_event.h"
#include "runtime/core/gm_param.h"
#include "runtime/core/os_diag.h"
#include "runtime/os/os_proc.h"
#include "runtime/platform/plat_sock.h"
#include "tests/doubles/scripted_cm.h"

namespace {

constexpr const char* kStatusFile = "STATUS/00001_0001.dsect";

// The module the worker binds: connects, prepares and ends its tracking, and finds every job
// still executing.
constexpr const char* kTrackScript = R"(on Connect
rc 0
on JOB.ACTION
rc 1
error unknown action
on JOB.ACTION TRACK_INIT
rc 0
on JOB.ACTION TRACK_TERM
rc 0
on JOB.ACTION TRACK
rc 0
out #0 4
out #1
out #2
on JOB.ACTION DELETE
rc 0
on EVENT.ACTION PARSE
parse
)";

int no_alert(const char*, const char*, int, const char*, const char*, int) { return 1; }

struct Setup {
    std::string executing;   // the status file of a job that runs
    std::string submitted;   // the same job still at its submission
    scriptcm_reset_fn reset_module = nullptr;
    scriptcm_script_fn script = nullptr;
    // Forgets what the module recorded and scripts it afresh: every job runs on.
    void reset() const {
        reset_module();
        if (script(kTrackScript, 1) != 0) std::abort();   // 0: taken
    }
    int kept_trace_level = 0;   // the level up to which a worker keeps trace lines in memory
};

// A descriptor that was open after an earlier run and looked at then: the same number naming the
// same file, unchanged since (device, inode, change time), names what it named then.
struct SeenDescriptor {
    int fd;
    dev_t device;
    ino_t inode;
    struct timespec changed;
};

bool same_file(const SeenDescriptor& seen, int fd, const struct stat& st) {
    return seen.fd == fd && seen.device == st.st_dev && seen.inode == st.st_ino &&
           seen.changed.tv_sec == st.st_ctim.tv_sec && seen.changed.tv_nsec == st.st_ctim.tv_nsec;
}

// The events one run hands over: the bytes of the first kEventsPerRun messages, as the worker's
// reader cuts them from the stream (a framed message is its 7-byte head and its announced length,
// an unframed one the next 1023 bytes or what is left; a head that is broken or cut short ends the
// period there anyway). The rest of the input is not sent.
constexpr int kEventsPerRun = 3;

std::size_t capped_size(const std::uint8_t* data, std::size_t size) {
    constexpr std::size_t kPrefix = 3;
    constexpr std::size_t kHead = kPrefix + OS_EVENT_LENGTH_WIDTH;
    std::size_t at = 1;
    for (int n = 0; n < kEventsPerRun && at < size; ++n) {
        const std::size_t rest = size - at;
        if (rest < kPrefix || std::memcmp(data + at, OS_EVENT_PREFIX, kPrefix) != 0) {
            at += std::min<std::size_t>(rest, OS_EVENT_RECV_SIZE - 1);
            continue;
        }
        if (rest < kHead) return size;
        std::size_t length = 0;
        std::size_t i = at + kPrefix;
        while (i < at + kHead && data[i] == ' ') ++i;
        for (; i < at + kHead; ++i) {
            if (data[i] < '0' || data[i] > '9') return size;
            length = length * 10 + (data[i] - '0');
        }
        if (length == 0) return size;
        at += kHead + length;
    }
    return std::min(at, size);
}

// Aborts when a descriptor from lowest up is a socket or a file in LOCKS or STATUS (deleted or
// not): the connection, a job's lock or its status file left open by the run. Descriptors the
// layers keep open from run to run are read by name once, while they stay the same file.
void check_descriptors(int lowest) {
    static std::vector<SeenDescriptor> seen;
    fuzzsupport::each_descriptor_open_from(lowest, [](int fd) {
        struct stat st {};
        if (::fstat(fd, &st) != 0) return;   // closed meanwhile: not open after the run
        bool known = false;
        for (const SeenDescriptor& d : seen) known = known || same_file(d, fd, st);
        if (known) return;
        char path[32];
        std::snprintf(path, sizeof path, "/proc/self/fd/%d", fd);
        char link[512];
        const ssize_t len = ::readlink(path, link, sizeof link - 1);
        if (len <= 0) return;
        link[len] = '\0';
        if (S_ISSOCK(st.st_mode) || std::strncmp(link, "socket:", 7) == 0 || std::strstr(link, "/LOCKS/") != nullptr ||
            std::strstr(link, "/STATUS/") != nullptr) {
            std::fprintf(stderr, "%s was left open by the run\n", link);
            std::abort();
        }
        // Kept by a layer: remembered in place of what its number named before.
        bool replaced = false;
        for (SeenDescriptor& d : seen) {
            if (d.fd != fd) continue;
            d = SeenDescriptor{fd, st.st_dev, st.st_ino, st.st_ctim};
            replaced = true;
        }
        if (!replaced) seen.push_back(SeenDescriptor{fd, st.st_dev, st.st_ino, st.st_ctim});
    });
}

// The status file the job-file writer makes for order 00001 run 1 with the status given.
std::string status_file(fuzzsupport::Sandbox& box, const char* status) {
    const char* const keys[][2] = {
        {"STATUS_FILE_VERSION", "01"}, {"DSECT_HEADER_KEY_VERSION", "09"}, {"DSECT_HEADER_KEY_APPID", "CM"},
        {"DSECT_HEADER_KEY_SIID", "000000000001"}, {"DSECT_HEADER_KEY_MID", "R"}, {"DSECT_HEADER_KEY_LAST", "T"},
        {"DSECT_HEADER_KEY_AGENT_NAME", "agent1"}, {"DSECT_HEADER_KEY_TASK_CLASS", "SAP"},
        {"DSECT_HEADER_KEY_APPL_TYPE", "FAKETRK"}, {"DSECT_HEADER_KEY_APPL_VERSION", "1"}, {"DSECT_TYPE", "11"},
        {"ORDERNO", "00001"}, {"RUNNO", "1"}, {"JOBNAME", "JOB00001"}, {"OWNER", "ops"}, {"TASKTYPE", "J"},
        {"START_TIME", "20231114221000"}, {"JOBSTATUS", status}, {"PROCID", "77"},
    };
    ULVLIST_handle_typ list{};
    ULVLIST_init(&list);
    for (const auto& k : keys) GM_PARAM_list_append(&list, k[0], k[1]);
    if (AG_JOBFILE_write_status(&list, "00001", "1") != 1) std::abort();
    GM_PARAM_list_clear(&list);
    FILE* f = std::fopen((box.agent() + "/" + kStatusFile).c_str(), "rb");
    if (f == nullptr) std::abort();
    std::string content;
    char buf[4096];
    for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, f)) > 0;) content.append(buf, n);
    std::fclose(f);
    box.remove(kStatusFile);
    return content;
}

const Setup& setup(fuzzsupport::Sandbox& box) {
    static const Setup* s = [&box] {
        auto* out = new Setup();
        AG_WATCH_LOOP_HOOKS hooks{};
        hooks.send_alert = no_alert;
        AG_watch_set_loop_hooks(&hooks);
        OS_PROC_set_prod_dir(box.agent().c_str());
        box.write("DATA/CONFIG.dat", std::string(fuzzsupport::kConfigTable) +
                                         "CMLIST FAKETRK| SAP \nPERSISTENT_CONNECTION N\nJAVA_AR N\n"
                                         "AGENT_TO_SERVER_CONNECT N\nDELETE_BACKUP_FILES N\n");
        box.write("DATA/APPLMAP.dat", "[APPLTYPE]\nALIAS FAKETRK\n");
        box.write("DATA/FAKETRK.dat", std::string("CM_LIB_NAME scripted_cm\nCM_DIR ") + FUZZ_TRACK_CM_DIR + "\n");
        box.write("LOCKS/.keep", "");   // makes the folder, which is all the worker needs
        box.remove("LOCKS/.keep");
        GM_PARAM_clear();
        GM_PARAM_subtable_clear();
        // The module the worker binds, held open here for its control functions.
        void* module = ::dlopen(FUZZ_TRACK_CM_DIR "/scripted_cm.so", RTLD_NOW | RTLD_LOCAL);
        if (module == nullptr) std::abort();
        out->reset_module = reinterpret_cast<scriptcm_reset_fn>(::dlsym(module, "scriptcm_reset"));
        out->script = reinterpret_cast<scriptcm_script_fn>(::dlsym(module, "scriptcm_script"));
        if (out->reset_module == nullptr || out->script == nullptr) std::abort();
        out->executing = status_file(box, "4");
        out->submitted = status_file(box, "2");
        AG_ATTACH_find_init();
        AG_watch_ecf_cache_init();
        AG_MTRACKW_set_identity("ATW001", "4242");
        out->kept_trace_level = OS_DIAG_get_buffered_level();
        return out;
    }();
    return *s;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0 || size > 65536) return 0;
    auto& box = fuzzsupport::Sandbox::get();
    const Setup& s = setup(box);
    s.reset();
    const bool keep_open = (data[0] & 1) != 0;
    OS_DIAG_set_buffered_level((data[0] & 8) != 0 ? s.kept_trace_level : 0);
    // Whether STATUS may hold the status file an earlier run was given (the run may have moved
    // or removed it): it stays from one run that is given it to the next.
    static bool status_left = false;
    if ((data[0] & 2) != 0) {
        static fuzzsupport::KeptFile status(kStatusFile);
        status.put((data[0] & 4) != 0 ? s.submitted : s.executing);
        status_left = true;
    } else if (status_left) {
        box.remove(kStatusFile);
        status_left = false;
    }

    // Every descriptor the run opens takes a number from the lowest free one up.
    const int lowest_free = ::dup(0);
    ::close(lowest_free);
    int fds[2];
    fuzzsupport::feed_socket_pair(data, capped_size(data, size), !keep_open, fds);
    OS_EVENT_CONNECTION* connection = AG_MTRACKW_connection();
    connection->handle.sock = fds[1];
    connection->session.sock = fds[1];
    OS_EVENT_use_connection_socket(connection);

    OS_COMM_HANDLE handle{};
    OS_COMM_SESSION session{};
    const int rc = AG_MTRACKW_receive_event(keep_open ? "0" : "1", "1", &handle, &session);
    fuzzsupport::check_rc("AG_MTRACKW_receive_event", rc, {1, AG_WATCH_EVENT_DONE, AG_MTRACKW_GONE});
    // A peer that closed without sending more has its socket closed by the reader and forgotten;
    // else (also after a broken frame) the socket is still the event socket.
    if (OS_EVENT_get_event_socket() == fds[1]) {
        ::close(fds[1]);
        os_event_reset_for_tests();
    } else if (OS_EVENT_get_event_socket() != OS_COMM_NO_SOCKET || connection->session.sock != OS_COMM_NO_SOCKET) {
        std::abort();
    }
    connection->handle.sock = OS_COMM_NO_SOCKET;
    connection->session.sock = OS_COMM_NO_SOCKET;
    if (fds[0] >= 0) ::close(fds[0]);

    AG_ATTACH_find_disconnect(0);
    // Files a layer opens once and keeps are no concern here; the connection or a job's lock or
    // status file left open is.
    check_descriptors(lowest_free);
    // The status file this run was given, by its name; the folders are then empty unless the run
    // made more there.
    static fuzzsupport::RunFolders folders{"LOCKS", "STATUS", "BACKUP", "DAILYLOG"};
    folders.reset(status_left ? kStatusFile : "");
    box.check_nothing_outside();
    return 0;
}
