// Life-check files: each long-running agent process refreshes an empty file of its own in TEMP on
// every watchdog turn and checks the files of the others; a file not refreshed for longer than the
// configured minutes is reported in the daily log ("0009") and, for the listener and the tracker,
// by an X-alert (at most one per PROCESS_NOT_RESPONDING_ALERT_INTERVAL minutes).
#pragma once

// Refreshes the file of the process type (listener 2, tracker 4, router 9); other types have none.
void AG_TRACE_set_alive(int process_type);
// Checks the file of another process and reports when it is not responding.
void AG_TRACE_check_alive(int process_type);

// The alert raiser of the check (component, subcomponent, id, severity, message, in its own thread).
using AG_TRACE_alert_fn = int (*)(const char*, const char*, int, const char*, const char*, int);
// For tests: replaces the raiser (nullptr restores AG_ALERT_send_xalert_to_server) and forgets the
// last-alert times.
void AG_TRACE_set_alert_hook_for_test(AG_TRACE_alert_fn fn);
