// Request threads: the listener hands an accepted session to a detached thread of its own, which
// knows whether the session's peer was refused.
#include <cstdlib>
#include <cstring>
#include <new>

#include "runtime/comm/os_comm.h"
#include "runtime/core/gm_param.h"
#include "runtime/core/os_diag.h"
#include "runtime/os/os_msg.h"
#include "runtime/platform/plat_proc.h"

namespace {
// Many request threads may live at once and each one's stack is address space held for its whole
// life: they get the stack of a thread on the system's home platform, as their code keeps its large
// buffers on the heap. The sanitizers make every frame several times larger.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr std::size_t kThreadStack = 4194304;
#else
constexpr std::size_t kThreadStack = 1048576;
#endif

thread_local bool t_serving_refused_peer = false;

// What the new thread runs: the routine on its session copy.
struct Start {
    void* (*routine)(void*);
    OS_COMM_SESSION* session;
};

void* start_request(void* arg) {
    const Start start = *static_cast<Start*>(arg);
    delete static_cast<Start*>(arg);
    t_serving_refused_peer = start.session->error == OS_COMM_NOT_AUTHORIZED;
    return start.routine(start.session);
}
}  // namespace

int OS_COMM_serving_refused_peer() { return t_serving_refused_peer ? 1 : 0; }

void OS_COMM_mark_refused_peer() { t_serving_refused_peer = true; }

int OS_COMM_fork(void* (*routine)(void* session), OS_COMM_HANDLE*, OS_COMM_SESSION* session, OS_COMM_PROC proc) {
    static const char* const fn = "OS_COMM_fork";
    if (routine == nullptr || session == nullptr) return 1;
    auto* copy = static_cast<OS_COMM_SESSION*>(std::malloc(sizeof(OS_COMM_SESSION)));
    if (copy == nullptr) {
        OS_DIAG_trace("%s: Malloc sess_id_new Failed (size %d)", fn, static_cast<int>(sizeof(OS_COMM_SESSION)));
        return 1;
    }
    std::memcpy(copy, session, sizeof *copy);
    if (os_comm_checkSslMode(copy, proc) != 1) {
        std::free(copy);
        return 1;
    }
    copy->ssl_established = 0;
    std::memcpy(session, copy, sizeof *session);
    copy->owned_by_thread = 1;
    GM_PARAM_table_list_store();
    auto* start = new (std::nothrow) Start{routine, copy};
    if (start == nullptr) {
        std::free(copy);
        OS_DIAG_trace("%s: no memory to start the request thread", fn);
        return 1;
    }
    unsigned long id = 0;
    if (int err = plat::start_detached_thread(start_request, start, kThreadStack, &id); err != 0) {
        delete start;
        std::free(copy);
        char text[256] = "";
        OS_DIAG_trace("CreateTread failed. error: %s", OS_MSG_format_error(static_cast<std::uint32_t>(err), text,
                                                                             sizeof text));
        return 1;
    }
    // The thread may already have closed (and freed) its copy: only the caller's record is used here.
    session->thread_id = static_cast<std::uint32_t>(id);
    OS_DIAG_TRACE(4, "Thread Created '%u'", session->thread_id);
    return 2;
}
