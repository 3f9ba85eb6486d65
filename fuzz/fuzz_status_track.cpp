// A job status file as the tracker reads it on a pass: the bytes (their first 64 lines) are
// STATUS\00042_0001.dsect, read through the status file cache and taken through the tracking
// steps and the status machine (the record type, the module name, the status, the counters and
// times it holds). The module the file names is not installed, so its connection fails; messages
// are dropped as delivered. Each run removes the copies the pass left in BACKUP and the daily log
// it wrote.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "fuzz/fuzz_run_folders.h"
#include "fuzz/fuzz_support.h"
#include "runtime/agent/cm/ag_attach_cache.h"
#include "runtime/agent/tracker/ag_watch.h"
#include "runtime/core/gm_param.h"

namespace {

// The status file a run gets holds the input's first 64 lines at most. Every line is an entry
// that each step of the pass walks, converts, saves and packs again, so an input of hundreds of
// short lines cost ten times a run of a few; grown inputs reach 500 lines within the 2400 bytes.
// Replaying the seeds and a grown corpus (2,700 inputs of up to 535 lines) with and without the
// limit covers the same functions and edges of the product (ft drops by a twentieth: the hit
// counts of the walks); 48 lines lose an edge of the line reader, which the grown inputs reach only
// past their 48th line.
constexpr std::size_t kMaxLines = 64;

// The length of the input's first kMaxLines lines (each with its line end), or its whole length.
std::size_t handed_over(const std::uint8_t* data, std::size_t size) {
    const std::uint8_t* at = data;
    const std::uint8_t* const end = data + size;
    for (std::size_t n = 0; n < kMaxLines; ++n) {
        at = static_cast<const std::uint8_t*>(std::memchr(at, '\n', static_cast<std::size_t>(end - at)));
        if (at == nullptr) return size;
        ++at;
    }
    return static_cast<std::size_t>(at - data);
}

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
    // The status file a run reads, kept from run to run (the one the run before left there, its
    // own or the one a save of the pass put in its place); the tracker's cache of parsed files
    // parses every run's bytes.
    static fuzzsupport::KeptFile status("STATUS/00042_0001.dsect");
    status.put(data, handed_over(data, size));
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
