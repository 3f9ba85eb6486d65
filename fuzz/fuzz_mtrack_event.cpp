// What the multi-tracker and its workers read from outside: the first byte picks the reader, the
// rest (cut to what one event receive buffer holds, for the events) is its text. An internal
// event ("target|command|parameters") handled by the multi-tracker; a job event handed out with
// no worker running; the worker info ("name|pid") a tracker worker leaves in a job's lock file;
// a status file name split into order and run number. Nothing may be written past a buffer and
// the results are the documented codes.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "fuzz/fuzz_support.h"
#include "runtime/agent/mtrack/ag_mtrack.h"
#include "runtime/agent/mtrack/ag_mtrackw.h"
#include "runtime/comm/os_event.h"

namespace {

constexpr std::size_t kEventText = 256;   // one receive buffer of the multi-tracker's event loop
constexpr std::size_t kNameRoom = 256;    // order and run number of a status file name

const fuzzsupport::Require require("multi-tracker event");

bool terminated(const char* s, std::size_t room) { return std::memchr(s, '\0', room) != nullptr; }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    fuzzsupport::Sandbox::get();
    if (size == 0) return 0;
    std::string text = fuzzsupport::as_text(data + 1, size - 1);
    switch (data[0] % 4) {
    case 0: {
        if (text.size() >= kEventText) text.resize(kEventText - 1);
        fuzzsupport::check_rc("ag_mtrack_handle_internal_event", ag_mtrack_handle_internal_event("*INT", text.c_str()),
                              {1});
        break;
    }
    case 1: {
        if (text.size() >= kEventText) text.resize(kEventText - 1);
        // "appltype text" as a control module sends it.
        const std::size_t blank = text.find(' ');
        const std::string appltype = text.substr(0, blank == std::string::npos ? 0 : blank).substr(0, OS_EVENT_APPLTYPE_SIZE - 1);
        const std::string rest = blank == std::string::npos ? text : text.substr(blank + 1);
        int kind = -1;
        fuzzsupport::check_rc("ag_mtrack_distribute_event", ag_mtrack_distribute_event(appltype.c_str(), rest.c_str(), &kind),
                              {2});
        require(kind == 0, "a worker was found where none runs");
        break;
    }
    case 2: {
        // Guard bytes behind both rooms show a write past them.
        char name[AG_MTRACKW_NAME_SIZE + 1];
        char pid[AG_MTRACKW_PID_SIZE + 1];
        std::memset(name, 'G', sizeof name);
        std::memset(pid, 'G', sizeof pid);
        const int rc = AG_MTRACKW_parse_worker_info(text.c_str(), name, pid);
        fuzzsupport::check_rc("AG_MTRACKW_parse_worker_info", rc, {1, 2});
        require(name[AG_MTRACKW_NAME_SIZE] == 'G' && pid[AG_MTRACKW_PID_SIZE] == 'G', "worker info written past its room");
        if (rc == 1) {
            require(terminated(name, AG_MTRACKW_NAME_SIZE) && terminated(pid, AG_MTRACKW_PID_SIZE),
                    "worker info not terminated");
            require(pid[0] != '\0', "an empty process id was taken");
        }
        break;
    }
    default: {
        char orderno[kNameRoom + 1];
        char runno[kNameRoom + 1];
        std::memset(orderno, 'G', sizeof orderno);
        std::memset(runno, 'G', sizeof runno);
        fuzzsupport::check_rc("ag_mtrack_get_orderno_runno_from_file_name",
                              ag_mtrack_get_orderno_runno_from_file_name(text.c_str(), orderno, runno), {1, 53});
        require(orderno[kNameRoom] == 'G' && runno[kNameRoom] == 'G', "order or run number written past its room");
        require(terminated(orderno, kNameRoom) && terminated(runno, kNameRoom), "order or run number not terminated");
        break;
    }
    }
    return 0;
}
