// General XML requests as the agent's listener receives them: the input is the request text of a
// general-request record, handled through every route (the agent itself, its own agent requests,
// a control module). Answers go to a socket pair the runs share; names resolve through a fake
// resolver and a recycle restarts nothing. What a run changes in the tables is rewritten or
// removed before the next: a table file the run changed is written again, and a table cache the
// run changed is put back to the one kept (the tables as read from the files as written), so a
// run that changes nothing reads no table again.
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "fuzz/fuzz_run_folders.h"
#include "fuzz/fuzz_support.h"
#include "runtime/agent/listener/ag_handlers.h"
#include "runtime/agent/services/ag_ping.h"
#include "runtime/core/gm_param.h"
#include "runtime/dsect/dsect_one.h"
#include "runtime/platform/plat_net.h"

namespace {

constexpr std::size_t kMaxInput = 65536;

// Every name is unknown: no look-up leaves the process.
class NoNames : public plat::Resolver {
public:
    int host_name(std::string& out) override {
        out = "fuzzhost";
        return 0;
    }
    int lookup(const std::string&, int, std::vector<plat::NetAddr>&) override { return -2; }
    int name_of(const plat::NetAddr&, bool, std::string&) override { return -2; }
    std::string error_text(int) override { return "unknown"; }
};

const char kConfig[] =
    "CM_APPL_TYPE OS\nCMLIST OS|SAP\nENABLE_GCM_API N\nQRNPERMHOSTS srvA|srvB\nLOGICAL_AGENT_NAME agentA\n";

// The table files in DATA as the set-up wrote them: after a run, what the run made there is
// removed and a file the run changed is written again (the kernel reports the changes to a watch,
// so a run that left the folder alone costs no listing and no stat).
fuzzsupport::KeptFiles& kept_files() {
    static fuzzsupport::KeptFiles files(
        "DATA", {
                    {"CONFIG.dat", std::string(fuzzsupport::kConfigTable) + kConfig},
                    {"OS.dat", "VERSION 9.0\n"},
                    {"PARAMMAP.dat", "[EVENT_TIMEOUT]\nTable CONFIG\nDefault *OSDEFAULT\n[APPLICATION_LOCALE]\n"
                                     "Table CONFIG\n[OSPARAM]\nTable *OSTABLE\nOS Unix|Win\n"},
                    {"LOCALE.dat", "English en_US\nGerman de_DE\n"},
                    {"APPLMAP.dat", "[APPLTYPE]\nALIAS SAP\n[DRMAP]\nSAP KSTCM\n"},
                });
    return files;
}

// The thread's table cache as a run finds it: CONFIG and OS read from the files in DATA, kept as
// the process's stored table list (which only a thread start stores anew, and no route of a
// general request starts one). Its generation is the cache's own right after it is put back; a
// run that left the generation where it was changed nothing in the cache. It is put back at the
// end of the run that changed it, not at the start of the next: the tables a run read into the
// cache are then freed by the run that allocated them, and a run does not look to libFuzzer as if
// it kept memory (which makes it run the input again and scan the heap for a leak).
std::uint64_t g_clean_generation = 0;

// Reads CONFIG and OS into an empty cache and stores that as the table list the runs are put back
// to: at the set-up, and once table files were written again. A file written again has a
// modification stamp of its own: tables stored with the stamps of the files before would be found
// modified by every later request (which looks at the stamps of CONFIG and of its application's
// table) and read again, and the cache put back again, in every run from then on. The run right
// after the files were written again still finds them so (as an agent finds a table another
// process rewrote), which keeps the reading of a modified table in reach; the tables are stored
// anew at its end.
bool g_store_after_run = false;

void store_clean_tables() {
    GM_PARAM_clear();
    GM_PARAM_subtable_clear();
    if (GM_PARAM_load("CONFIG", GM_PARAM_LOAD_FORCE) != 1 || GM_PARAM_load("OS", GM_PARAM_LOAD_FORCE) != 1 ||
        GM_PARAM_table_list_store() != 1)
        std::abort();
    g_clean_generation = GM_PARAM_cache_generation();
}

// The request's header, the same for every run: made once, and each run hands the handlers a
// copy of it (which they may change).
const DSECT_HEADER& request_header() {
    static const DSECT_HEADER header = [] {
        DSECT_HEADER h;
        if (DSECT_ONE_init_header(&h, "13", "CM", "G ", "R", "L", "100001200005", 7, "agentA", "qrnsrv", "", "SAP",
                                  "1.0") != 1)
            std::abort();
        return h;
    }();
    return header;
}

void restore_tables() {
    if (GM_PARAM_cache_generation() == g_clean_generation) return;
    if (GM_PARAM_table_list_restore() != 1) std::abort();
    g_clean_generation = GM_PARAM_cache_generation();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    (void)fuzzsupport::Sandbox::get();
    if (size > kMaxInput) return 0;
    static const bool configured = [] {
        static NoNames names;
        plat::set_resolver(&names);
        AG_PING_RECYCLE_HOOKS hooks{};
        hooks.lock_requests = [] {};
        hooks.autorestart = [](int, void*) { return 1; };
        hooks.sleep = [](int) { return 0; };
        AG_PING_set_recycle_hooks(&hooks);
        kept_files();
        store_clean_tables();
        g_clean_generation += 1;   // the first run's end puts it back
        return true;
    }();
    (void)configured;
    // The handlers' traces are not what this target fuzzes: no line is put together, and a
    // handler may turn traces on again, so they are turned off at every run. The levels (which
    // a request reads and sets) are those of the start only in one run in eight (by the input's
    // length): that keeps the trace lines' arguments and the branches taken only while a level
    // is wanted in reach, while the other runs, at level 0, do not compose arguments (a copy of
    // the request with its private values hidden, among others) for lines nothing writes.
    fuzzsupport::traces_off();
    fuzzsupport::start_levels_in_one_run_of_eight(size);
    // One socket pair serves every run: what a run's answers left in it is read away after the
    // run, and a pair a handler closed or shut down is made anew.
    static fuzzsupport::AnswerPair pair(false);
    if (!pair.ready()) return 0;
    OS_COMM_SESSION session = pair.session();

    const std::string text = fuzzsupport::as_text(data, size);
    DSECT record;
    DSECT_ONE_init(&record);
    record.type = DSECT_TYPE_GENERAL_REQUEST;
    std::snprintf(record.version, sizeof record.version, "13");
    DSECT_ONE_append_dsect_var(&record, "XMLBUF", text.c_str(), DF_VAR5);
    DSECT_HEADER header = request_header();
    ULVError err{};
    AG_GENERAL_handle_request(&header, &record, &session, &err, 0, nullptr);
    if (std::memchr(err.text, '\0', sizeof err.text) == nullptr) std::abort();
    DSECT_ONE_delete(&record);
    pair.drain();
    // Table files the run changed are written again (a sectioned table read from one is read
    // again when next asked for); after the next run that changes none, the tables are read from
    // them anew and stored as the list to put back.
    if (kept_files().restore()) {
        GM_PARAM_subtable_clear();
        g_store_after_run = true;
        restore_tables();
    } else if (g_store_after_run) {
        g_store_after_run = false;
        store_clean_tables();
    } else {
        restore_tables();
    }
    // The daily logs a run wrote are removed (a run that wrote none costs one read of the folder's
    // reports, not a look at the folder).
    static fuzzsupport::RunFolders logs{"DAILYLOG"};
    logs.reset();
    return 0;
}
