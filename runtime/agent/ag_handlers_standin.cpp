// Stand-ins for the request handlers and the duty pass that are not built yet. Each says so in
// its trace line, fills the error record with code 1 and a text naming the handler and returns 2,
// so that the server hears why its request was not served. A handler that lands deletes its
// stand-in here; the table in ag_handlers.cpp keeps pointing at the name.
#include <atomic>
#include <cstdio>

#include "runtime/agent/ag_handlers.h"
#include "runtime/agent/ag_main_duty.h"
#include "runtime/agent/ag_newday.h"
#include "runtime/core/os_diag.h"

namespace {

int not_built(const char* handler, ULVError* err) {
    OS_DIAG_trace("%s: stand-in, the handler is not built yet", handler);
    if (err != nullptr) {
        err->code = 1;
        std::snprintf(err->text, sizeof err->text, "%s is not available in this agent", handler);
    }
    return 2;
}

}  // namespace

int AG_TRACE_handle_request(DSECT_HEADER*, DSECT*, OS_COMM_SESSION*, ULVError* err) {
    return not_built("AG_TRACE_handle_request", err);
}
