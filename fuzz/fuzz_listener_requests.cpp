// Requests as the agent's listener receives them on the persistent router connection: the input is
// cut into framed messages, each is filed by the gathering of multi-part general requests, and each
// is unpacked and dispatched as a request thread does (undecodable ones through the unpack-error
// answers). The handlers are the runtime's own; answers go to a socket pair the runs share.
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <cstdio>
#include <cstring>
#include <string>

#include "fuzz/fuzz_support.h"
#include "runtime/agent/listener/ag_main.h"
#include "runtime/agent/services/ag_newday.h"
#include "runtime/agent/util/ag_xalert.h"
#include "runtime/core/gm_param.h"
#include "runtime/dsect/dsect_list.h"
#include "runtime/os/os_file.h"
#include "runtime/platform/plat_proc.h"

namespace {

constexpr std::size_t kMaxInput = 65536;
// Messages of an input handed over: the rest are not (see scripts/fuzz.sh). Each message is one
// more pass through the handlers, and libFuzzer's bookkeeping of a run grows with the
// distinct hit counts those passes leave; the first 8 reach every function and edge the
// whole input does (a corpus grown with 16, whose inputs held up to 24 messages, covers the
// same edges with 8 as with 16; the longest inputs then cost half as much).
constexpr int kMaxMessages = 8;

// The message texts of the input: each "a " + eight hexadecimal digits takes that many bytes (at
// most what is left); bytes without a frame are one message to the end. Only the first
// kMaxMessages are handed to f.
template <typename F>
void each_message(const std::uint8_t* data, std::size_t size, F f) {
    std::size_t at = 0;
    for (int count = 0; at < size && count < kMaxMessages; ++count) {
        std::size_t len = size - at;
        std::size_t body = at;
        if (size - at >= 10 && data[at] == 'a' && data[at + 1] == ' ') {
            char hex[9] = {};
            std::memcpy(hex, data + at + 2, 8);
            char* end = nullptr;
            const unsigned long n = std::strtoul(hex, &end, 16);
            if (end == hex + 8) {
                body = at + 10;
                len = n < size - body ? n : size - body;
            }
        }
        f(reinterpret_cast<const char*>(data + body), len);
        at = body + len;
        if (len == 0 && body == at) ++at;
    }
}

// The new day's alert, sent as the handler sends it, on the run's own thread instead of one of its
// own: the same checks, record and request, without a thread made and ended for each newday
// message (most of such a run's cost) or the tables that thread would read anew.
int send_alert_here(const char* component, const char* sub_component, int id, const char* severity,
                    const char* message, int /*in_thread*/) {
    return AG_ALERT_send_xalert_to_server(component, sub_component, id, severity, message, 0);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size > kMaxInput) return 0;
    // The configuration every run starts from. A run that sets parameters saves them there (and
    // may leave other tables): the folder is brought back after such a run, so that no run works
    // on what earlier ones piled up (each lookup of a parameter would walk them all).
    static fuzzsupport::KeptFiles data_folder(
        "DATA", {{"CONFIG.dat", std::string(fuzzsupport::kConfigTable) +
                                    "PROTOCOL_VERSION 13\nQRNSHOST qrnsrv\nLOGICAL_AGENT_NAME agentA\n"
                                    "WAIT_TIME_BEFORE_SOCKET_CLOSE 0\nJAVA_AR Y\nCOMMOPT SSL=N\n"}});
    static const bool configured = [] {
        GM_PARAM_clear();
        AG_NEWDAY_HOOKS hooks{};
        hooks.send_alert = send_alert_here;
        AG_NEWDAY_set_hooks_for_test(&hooks);
        return true;
    }();
    (void)configured;
    // The handlers' traces are not what this target fuzzes: no line is put together. The levels
    // are those of the start in one run in eight (picked by the input's size), where the handlers
    // still work out what their lines would show (the masking of secret values, for one), and 0
    // in the others, which neither look at the lines' arguments nor print records for them. A
    // handler may turn traces on again or raise the levels, so both are set at every run.
    fuzzsupport::traces_off();
    fuzzsupport::start_levels_in_one_run_of_eight(size);
    // One socket pair serves every run: what a run's answers left in it is read away after the
    // run, and a pair a handler closed or shut down is made anew.
    static fuzzsupport::AnswerPair pair(true);
    if (!pair.ready()) return 0;
    // What a run leaves in TEMP (the new day's marker file, above all) is removed after it, found
    // through the folder's watch: no listing of the folder after the runs that made something
    // there, and no look at it after those that did not.
    static fuzzsupport::KeptFiles temp("TEMP", {});
    OS_COMM_SESSION session = pair.session("127.0.0.1");

    ULVLIST_handle_typ pending;
    ULVLIST_init(&pending);
    const int threads_before = plat::detached_threads_running();
    each_message(data, size, [&](const char* text, std::size_t len) {
        DSECT_MSG msg;
        msg.text = static_cast<char*>(std::malloc(len + 1));
        std::memcpy(msg.text, text, len);
        msg.text[len] = '\0';
        msg.len = static_cast<int>(len);
        fuzzsupport::check_rc("AG_MAIN_are_dsects_ready", AG_MAIN_are_dsects_ready(&session, &msg, &pending), {0, 1});
        // A request is unpacked and handled in one key-store hold, as the request thread does.
        OS_FILE_reg_hold_begin();
        DSECT_HEADER header;
        DSECT record;
        ULVError err{};
        if (DSECT_LIST_msg_get_dsect(&msg, &header, &record) != 1) {
            ag_main_handle_dsect_unpack_error(&header, &record, &session, &err);
        } else {
            AG_MAIN_set_server_code(&record);
            AG_main_handle_dsect(&header, &record, &session, &err, msg.len % 2);
        }
        if (std::memchr(err.text, '\0', sizeof err.text) == nullptr) std::abort();
        DSECT_ONE_delete(&record);
        OS_FILE_reg_hold_end();
        std::free(msg.text);
    });
    ULVLIST_clear(&pending);
    // A handler may send an alert on a thread of its own: the run ends when that thread has, so
    // that nothing of one run still works during the next or during a leak check after it. The
    // wait is woken by the thread's end.
    if (!plat::wait_detached_threads(threads_before, 20000)) {
        std::fprintf(stderr, "listener requests: a thread the run started did not end within 20 s\n");
        std::abort();
    }
    pair.drain();
    temp.restore();
    // The thread's tables are read again when the configuration was written back: a file
    // written within the same millisecond as the run's own save would keep its stamp.
    if (data_folder.restore()) GM_PARAM_clear();
    return 0;
}
