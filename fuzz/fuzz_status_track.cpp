// A job status file as the tracker reads it on a pass: the bytes are STATUS\00042_0001.dsect, read
// through the status file cache and taken through the tracking steps and the status machine (the
// record type, the module name, the status, the counters and times it holds). The module the file
// names is not installed, so its connection fails; messages are dropped as delivered. Each run
// removes the copies the pass left in BACKUP and the daily log it wrote.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <string_view>

#include "fuzz/fuzz_run_folders.h"
#include "fuzz/fuzz_support.h"
#include "runtime/agent/ag_attach_cache.h"
#include "runtime/agent/ag_watch.h"
#include "runtime/core/gm_param.h"

namespace {

// The status file a run reads, STATUS\00042_0001.dsect, kept from run to run: each run writes
// its bytes into the file the folder holds, the one the run before left there (its own, or the
// one a save of the pass put in its place), without a file made and removed per run. The file
// is given a modification time of its own, taken from the precise clock: the tracker's cache of
// parsed files, which trusts a file while its identity (inode, size, time) stays, parses every
// run's bytes. A pass that removed the file (or a clearing of the folder) has it made anew.
class StatusFile {
public:
    // rel: below the agent directory, the current one.
    explicit StatusFile(const char* rel) : rel_(rel) {}
    ~StatusFile() {
        if (fd_ >= 0) ::close(fd_);
    }
    StatusFile(const StatusFile&) = delete;
    StatusFile& operator=(const StatusFile&) = delete;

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
                fuzzsupport::Sandbox::get().write(rel_, std::string_view());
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

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    auto& box = fuzzsupport::Sandbox::get();
    // Each run starts at trace levels 0: a status file's %%DBGLVL raises the debug level for the
    // rest of its run, which would otherwise carry into the runs after it.
    fuzzsupport::trace_levels_off();
    static const bool ready = [&box] {
        box.write("DATA/CONFIG.dat", std::string(fuzzsupport::kConfigTable) +
                                         "PERSISTENT_CONNECTION N\nJAVA_AR N\nAGENT_TO_SERVER_CONNECT N\n");
        GM_PARAM_clear();
        AG_ATTACH_find_init();
        AG_watch_ecf_cache_init();
        return true;
    }();
    (void)ready;
    static StatusFile status("STATUS/00042_0001.dsect");
    status.put(data, size);
    OS_COMM_HANDLE handle{};
    OS_COMM_SESSION session{};
    fuzzsupport::check_rc("AG_watch_file_loop", AG_watch_file_loop(&handle, &session), {1, 2, 5, 6, 8, 11, 22, 48});
    AG_ATTACH_find_disconnect(1);
    static fuzzsupport::RunFolders folders{"STATUS", "BACKUP", "DAILYLOG"};
    folders.reset("STATUS/00042_0001.dsect");   // the status file stays for the next run
    // The folder names the file layer keeps take this run's removals in at the next pass's
    // listing of STATUS, which the kept names answer: each run then frees the names of the run
    // before as it makes its own, and its count of blocks stays even.
    box.check_nothing_outside();
    return 0;
}
