// General XML requests as the agent's listener receives them: the input is the request text of a
// general-request record, handled through every route (the agent itself, its own agent requests,
// a control module). Answers go to a socket pair made for the run; names resolve through a fake
// resolver and a recycle restarts nothing. What a run changes in the tables is rewritten or
// removed before the next.
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "fuzz/fuzz_support.h"
#include "runtime/agent/ag_handlers.h"
#include "runtime/agent/ag_ping.h"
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

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    auto& box = fuzzsupport::Sandbox::get();
    if (size > kMaxInput) return 0;
    static const bool configured = [&box] {
        static NoNames names;
        plat::set_resolver(&names);
        AG_PING_RECYCLE_HOOKS hooks{};
        hooks.lock_requests = [] {};
        hooks.autorestart = [](int, void*) { return 1; };
        hooks.sleep = [](int) { return 0; };
        AG_PING_set_recycle_hooks(&hooks);
        box.write("DATA/PARAMMAP.dat", "[EVENT_TIMEOUT]\nTable CONFIG\nDefault *OSDEFAULT\n[APPLICATION_LOCALE]\n"
                                       "Table CONFIG\n[OSPARAM]\nTable *OSTABLE\nOS Unix|Win\n");
        box.write("DATA/LOCALE.dat", "English en_US\nGerman de_DE\n");
        box.write("DATA/APPLMAP.dat", "[APPLTYPE]\nSAPR3 SAP\n[DRMAP]\nSAP SAPCM\n");
        return true;
    }();
    (void)configured;
    box.write("DATA/CONFIG.dat", std::string(fuzzsupport::kConfigTable) + kConfig);
    box.write("DATA/OS.dat", "VERSION 9.0\n");
    GM_PARAM_clear();

    int fds[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM, 0, fds) != 0) return 0;
    int buf = 4 << 20;
    ::setsockopt(fds[1], SOL_SOCKET, SO_RCVBUF, &buf, sizeof buf);
    ::setsockopt(fds[0], SOL_SOCKET, SO_SNDBUF, &buf, sizeof buf);
    OS_COMM_SESSION session{};
    session.sock = fds[0];
    session.mode = OS_COMM_CLIENT;
    session.proc = OS_COMM_PROC_REQUEST;
    session.timeout = 1;

    const std::string text = fuzzsupport::as_text(data, size);
    DSECT record;
    DSECT_ONE_init(&record);
    record.type = DSECT_TYPE_GENERAL_REQUEST;
    std::snprintf(record.version, sizeof record.version, "13");
    DSECT_ONE_append_dsect_var(&record, "XMLBUF", text.c_str(), DF_VAR5);
    DSECT_HEADER header;
    DSECT_ONE_init_header(&header, "13", "CM", "G ", "R", "L", "100001200005", 7, "agentA", "qrnsrv", "", "SAP",
                          "1.0");
    ULVError err{};
    AG_GENERAL_handle_request(&header, &record, &session, &err, 0, nullptr);
    if (std::memchr(err.text, '\0', sizeof err.text) == nullptr) std::abort();
    DSECT_ONE_delete(&record);
    ::close(fds[0]);
    ::close(fds[1]);
    box.clear_folder("DATA", {"CONFIG.dat", "PARAMMAP.dat", "LOCALE.dat", "APPLMAP.dat", "OS.dat"});
    box.clear_folder("DAILYLOG");
    return 0;
}
