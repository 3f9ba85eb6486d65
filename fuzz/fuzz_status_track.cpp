// A job status file as the tracker reads it on a pass: the bytes are STATUS\00042_0001.dsect, read
// through the status file cache and taken through the tracking steps and the status machine (the
// record type, the module name, the status, the counters and times it holds). The module the file
// names is not installed, so its connection fails; messages are dropped as delivered. Each run
// removes the copies the pass left in BACKUP and the daily log it wrote.
#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include "fuzz/fuzz_support.h"
#include "runtime/agent/ag_attach_cache.h"
#include "runtime/agent/ag_watch.h"
#include "runtime/core/gm_param.h"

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
    box.write("STATUS/00042_0001.dsect", data, size);
    OS_COMM_HANDLE handle{};
    OS_COMM_SESSION session{};
    fuzzsupport::check_rc("AG_watch_file_loop", AG_watch_file_loop(&handle, &session), {1, 2, 5, 6, 8, 11, 22, 48});
    AG_ATTACH_find_disconnect(1);
    box.remove("STATUS/00042_0001.dsect");   // mostly all the pass left there
    box.clear_folder("STATUS");
    box.clear_folder("BACKUP");
    box.clear_folder("DAILYLOG");
    box.check_nothing_outside();
    return 0;
}
