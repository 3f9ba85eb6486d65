// The table of request handlers and the duty pass: every entry is the function of its name unless
// a test put its own in place. The table is read once per request, under a lock, by value.
#include <mutex>

#include "runtime/agent/listener/ag_handlers.h"

namespace {

constexpr AG_MAIN_HANDLERS kNamed{AG_NEWDAY_handle_request,  AG_PING_handle_request,    AG_SUBMIT_handle_request,
                                  AG_TRACE_handle_request,   AG_ADMIN_handle_request,   AG_GENERAL_handle_request,
                                  AG_DWNSYS_handle_request,  AG_SYSHND_handle_request,  AG_KILLJOB_handle_request,
                                  AG_SHOUT_handle_request,   AG_JCLDOC_handle_request,  AG_MAIN_duty_pass};

std::mutex g_lock;
AG_MAIN_HANDLERS g_table = kNamed;

template <typename F>
F pick(F given, F named) {
    return given != nullptr ? given : named;
}

}  // namespace

AG_MAIN_HANDLERS AG_MAIN_handlers() {
    std::lock_guard<std::mutex> guard(g_lock);
    return g_table;
}

void AG_MAIN_set_handlers_for_test(const AG_MAIN_HANDLERS* handlers) {
    static const AG_MAIN_HANDLERS kNone{};
    const AG_MAIN_HANDLERS& h = handlers != nullptr ? *handlers : kNone;
    std::lock_guard<std::mutex> guard(g_lock);
    g_table = AG_MAIN_HANDLERS{pick(h.newday, kNamed.newday),   pick(h.ping, kNamed.ping),
                               pick(h.submit, kNamed.submit),   pick(h.trace, kNamed.trace),
                               pick(h.admin, kNamed.admin),     pick(h.general, kNamed.general),
                               pick(h.dwnsys, kNamed.dwnsys),   pick(h.syshnd, kNamed.syshnd),
                               pick(h.killjob, kNamed.killjob), pick(h.shout, kNamed.shout),
                               pick(h.jcldoc, kNamed.jcldoc),   pick(h.duty_pass, kNamed.duty_pass)};
}
