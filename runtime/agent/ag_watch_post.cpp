// Job-end post-processing. Stand-in until it is built: the job's list stays as it is, so the
// job-ended message carries what the status file and the TRACK answer hold.
#include "runtime/agent/ag_watch_post.h"

#include "runtime/core/os_diag.h"

int AG_watch_post_process(BeConnection*, ObjectMethods*, ObjectMethods*, ULVLIST_handle_typ*, const char* name,
                          AttrList*) {
    OS_DIAG_TRACE(1, "AG_watch_post_process: stand-in, the job-end post-processing is not built: '%s' left as it is",
                  name != nullptr ? name : "");
    return 1;
}
