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

// The event-watcher run's tracking.
int BE_JOB_track_monitor_event_job(AttrList*, AttrList*, const char*, Kestrio*, char*, char*, ULVError* err) {
    return pending(err, "BE_JOB_track_monitor_event_job");
}

// Event jobs.
int BE_JOB_submit_event_trigger(Kestrio*, AttrList*, char*, char*, ULVError* err) {
    return pending(err, "BE_JOB_submit_event_trigger");
}
int BE_JOB_submit_manage_sap_profile(Kestrio*, AttrList*, char*, char*, ULVError* err) {
    return pending(err, "BE_JOB_submit_manage_sap_profile");
}
int BE_JOB_submit_monitor_sap_event(Kestrio*, AttrList*, event_watch_info*, char*, char*, ULVError* err) {
    return pending(err, "BE_JOB_submit_monitor_sap_event");
}

}  // extern "C"
