// An order from the scheduler server as the order handler receives it, and the job file an
// earlier submission of the same order and run may have left. The first byte picks where that
// file lies (none, STATUS or BACKUP), whether the sender was refused and the protocol version;
// the next two bytes (little-endian) are the file's length, then its bytes; the rest is the
// order record's fields. The handler runs as a request thread runs it, its answers going to a
// socket pair the runs share; the job's module is not installed, so its attach fails. Each run
// removes the job files, logs and temporary files it left.

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "fuzz/fuzz_run_folders.h"
#include "fuzz/fuzz_support.h"
#include "runtime/agent/cm/ag_attach_cache.h"
#include "runtime/agent/listener/ag_handlers.h"
#include "runtime/agent/util/ag_jobfile.h"
#include "runtime/core/gm_param.h"
#include "runtime/dsect/dsect_one.h"
#include "runtime/os/os_proc.h"

namespace {

constexpr std::size_t kMaxInput = 65536;

// Writes the earlier job file where the order's numbers name it (when they name one).
void place_old_file(fuzzsupport::Sandbox& box, DSECT* d, int kind, const std::uint8_t* text, std::size_t len) {
    char* orderno = nullptr;
    char* runno = nullptr;
    if (DSECT_ONE_get_key_value(d, "ORDERNO", &orderno) != 1 || DSECT_ONE_get_key_value(d, "RUNNO", &runno) != 1)
        return;
    char path[512] = "";
    if (AG_JOBFILE_build_path(orderno, runno, kind, path, sizeof path) != 1) return;
    std::string rel = path;
    for (char& c : rel) {
        if (c == '\\') c = '/';
    }
    box.write(rel, text, len);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    auto& box = fuzzsupport::Sandbox::get();
    if (size < 3 || size > kMaxInput) return 0;
    // The handler's trace lines are put together, at the levels in force at the start, in one run
    // in eight (picked by the input's size): the lines, their arguments and the branches taken
    // only while a level is wanted stay in reach, while the other runs neither compose lines that
    // nothing reads nor look at their arguments. Set at every run, as a run may change levels.
    fuzzsupport::traces_in_one_run_of_eight(size);
    static const bool configured = [&box] {
        box.write("DATA/CONFIG.dat", std::string(fuzzsupport::kConfigTable) +
                                          "PROTOCOL_VERSION 13\nQRNSHOST qrnsrv\nLOGICAL_AGENT_NAME agentA\n"
                                          "CHECK_DISK_SPACE_IND N\nJOB_CLEANUP_AGE 60\nJAVA_AR N\n");
        GM_PARAM_clear();
        OS_PROC_set_prod_dir(box.agent().c_str());   // where the job files are named
        AG_ATTACH_find_init();
        return true;
    }();
    (void)configured;
    // The folders a run may leave files in: only those it made names in are emptied after it.
    static fuzzsupport::RunFolders folders({"STATUS", "BACKUP", "DAILYLOG", "TEMP", "PROCID", "SYSOUT"});
    static const char* const versions[] = {"06", "07", "08", "09", "10", "11", "12", "13"};
    const int placement = data[0] & 3;
    const int ip_refused = (data[0] >> 2) & 1;
    const char* version = versions[(data[0] >> 3) & 7];
    std::size_t old_len = static_cast<std::size_t>(data[1]) | static_cast<std::size_t>(data[2]) << 8;
    if (old_len > size - 3) old_len = size - 3;
    const std::uint8_t* old_text = data + 3;
    const std::size_t body = size - 3 - old_len;
    if (body > 9999) return 0;

    // Exactly the record on the heap, so that a read past its end is caught.
    std::vector<char> rec(DSECT_PREFIX_LEN + body);
    char frame[DSECT_PREFIX_LEN + 1];
    std::snprintf(frame, sizeof frame, "%02d%04d", DSECT_TYPE_ORDER, static_cast<int>(body));
    std::memcpy(rec.data(), frame, DSECT_PREFIX_LEN);
    if (body > 0) std::memcpy(rec.data() + DSECT_PREFIX_LEN, old_text + old_len, body);
    DSECT d;
    if (DSECT_ONE_unpack(version, &d, rec.data(), rec.data() + rec.size()) != 1) {
        DSECT_ONE_delete(&d);
        folders.reset();
        return 0;
    }
    if (placement == 1 || placement == 3) place_old_file(box, &d, AG_JOBFILE_STATUS, old_text, old_len);
    if (placement == 2) place_old_file(box, &d, AG_JOBFILE_BACKUP, old_text, old_len);

    DSECT_HEADER h;
    DSECT_ONE_init_header(&h, version, "CM", "R ", "R", "L", "100001200005", 7, "agentA", "qrnsrv", "", "FUZZCM",
                          "1.0");
    std::snprintf(h.timestmp, sizeof h.timestmp, "20231114221320");

    // One socket pair serves every run: what a run's answers left in it is read away after the
    // run, and a pair a handler closed or shut down is made anew.
    static fuzzsupport::AnswerPair pair(false);
    if (!pair.ready()) std::abort();
    OS_COMM_SESSION session = pair.session("127.0.0.1");

    ULVError err{};
    fuzzsupport::check_rc("AG_SUBMIT_handle_request",
                          AG_SUBMIT_handle_request(&h, &d, &session, &err, ip_refused), {1, 2, 5, 6, 7, 9, 13});
    if (std::memchr(err.text, '\0', sizeof err.text) == nullptr) std::abort();
    DSECT_ONE_delete(&d);
    AG_ATTACH_find_disconnect(1);
    pair.drain();
    folders.reset();
    box.check_nothing_outside();
    return 0;
}
