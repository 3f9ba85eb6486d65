// The listener's answer to the scheduler server's ping: the protocol version agreed with the
// server, the settings it pushes kept in CONFIG, the FIPS state, cipher aliases and job limit
// reported back, port changes and SSL-protocol switches of the security policy tables.
//
// Results: 1 success, 2 failure, other values as named.
#pragma once

#include <cstddef>

#include "runtime/comm/os_comm.h"
#include "runtime/core/ulvapi_attr.h"
#include "runtime/dsect/dsect_one.h"

int AG_PING_handle_advanced_request(DSECT_HEADER* header, DSECT* record, OS_COMM_SESSION* session, int* port,
                                    ULVError* err);
int AG_PING_handle_agent_advanced_request(DSECT_HEADER* header, DSECT* record, OS_COMM_SESSION* session, int* port,
                                          ULVError* err);
int AG_PING_handle_cm_request(DSECT_HEADER* header, DSECT* record, OS_COMM_SESSION* session, ULVError* err);
int AG_PING_handle_sa_port_request(DSECT* record, ULVError* err, const char* new_port, int* port);
// 1 nothing changed, 57 a policy table changed (the agent must recycle), 2 invalid protocol.
int AG_PING_handle_ssl_protocol_request(DSECT_HEADER* header, DSECT* record, OS_COMM_SESSION* session,
                                        const char* protocol, ULVError* err);
// 1 when FIPS mode is on (CONFIG FIPS_STATE "ON"), else 0.
int AG_PING_is_FIPS_on(int reload_flag);
// The comma-separated cipher aliases into out (size bytes).
int AG_PING_get_encryption_type(char* out, int size);
// The highest protocol version the agent accepts, as "%02d" into out (3 bytes or more).
int AG_PING_get_max_protocol_version(char* out);
// 1 when value (in and out, GM_PARAM_GET_SIZE bytes) was added to QRNPERMHOSTS and now holds the
// new list; 2 otherwise.
int ag_ping_updatePermittedHosts(char* value);
// True for exactly one caller: the one whose delete of TEMP\FTPING succeeded.
bool ag_ping_is_first_ping_ever();
int ag_ping_post_ping_actions(OS_COMM_SESSION* session, int ssl_recycle, int saas_utils, DSECT_HEADER* header,
                              int new_port);
// After a port change: a header-only probe (MID "I") to the router on the new port; when no
// answer comes, the Java process is asked to shut down (the watchdog restarts it). 1 the router
// answered or the shutdown was accepted, 2 otherwise.
int ag_ping_handle_java_ar_ns_port_change(DSECT_HEADER* header, int new_port);

// What ends the process after an SSL-protocol switch: the request lock, the restarts and the
// pause between them (the recycle of the general requests uses the same seam).
struct AG_PING_RECYCLE_HOOKS {
    void (*lock_requests)();
    int (*autorestart)(int what, void* session);
    int (*sleep)(int seconds);
};
// nullptr (or a null member) restores AG_MAIN_lock_requests, OS_PROC_autorestart, OS_TIME_sleep.
void AG_PING_set_recycle_hooks(const AG_PING_RECYCLE_HOOKS* hooks);
// The functions in force (the defaults where none was set); the general requests' recycle uses them.
AG_PING_RECYCLE_HOOKS AG_PING_recycle_hooks();
// Runs the recycle: lock, restart 0, 10 seconds, restart 1 with the session.
void AG_PING_recycle_agent(OS_COMM_SESSION* session);
// For tests: the maximum version is read again on next use.
void AG_PING_reset_max_version_for_test();
// For tests: replaces the alert raiser of an invalid SSL protocol (nullptr restores it).
#include "runtime/agent/services/ag_alive.h"
void AG_PING_set_alert_hook_for_test(AG_TRACE_alert_fn fn);

// The PING request (9); *submit_after_ping set: an order follows on the same connection.
int AG_PING_handle_request(DSECT_HEADER* header, DSECT* record, OS_COMM_SESSION* session, int* submit_after_ping,
                           ULVError* err);
