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

// Tracking and the bulk status pass.
int BE_action_track(BeConnection*, AttrList*, AttrList*, const char*, ULVError* err) {
    return pending(err, "BE_action_track");
}
int BE_TRACK_update_acc_conn_failure_param(const char*, ULVError*) {
    // Nothing to clear while no pass keeps failure windows.
    BE_TRACE(4, "%s not built yet", "BE_TRACK_update_acc_conn_failure_param");
    return 0;
}
int BE_TRACK_exec_bulk_queries(BeConnection*, AttrList*, ULVError* err) {
    return pending(err, "BE_TRACK_exec_bulk_queries");
}

// Statistics.
int BE_action_stats(BeConnection*, AttrList*, AttrList*, const char*, const char*, const char*, ULVError* err) {
    return pending(err, "BE_action_stats");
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
