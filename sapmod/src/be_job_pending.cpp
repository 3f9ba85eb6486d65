// Job-control functions whose bodies come later: each answers 1 with "<name> not built yet", so
// that a verb reaching one fails with a clear text instead of doing half its work.
#include "be_common.h"
#include "be_job.h"
#include "be_trace.h"

namespace {
int pending(ULVError* err, const char* name) {
    BE_TRACE(1, "%s not built yet", name);
    BE_COMMON_UpdateError(err, 1, "%s not built yet", name);
    return 1;
}
}  // namespace

extern "C" {

// Statistics.
int BE_action_stats(BeConnection*, AttrList*, AttrList*, const char*, const char*, const char*, ULVError* err) {
    return pending(err, "BE_action_stats");
}

}  // extern "C"
