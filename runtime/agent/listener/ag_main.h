// The agent's listener process: the loop that accepts the scheduler server's requests directly or
// behind the local router (ag_listen.cpp), the request threads that unpack, check and dispatch each
// request (ag_request.cpp, with multi-part gathering, undecodable messages and the submit after a
// PING in ag_request_more.cpp), the stop of every control module when the listener ends
// (ag_cmstop.cpp) and the start, start-failed and stop lines every agent process writes to the
// daily log. The handlers a request reaches are bound through the table of ag_handlers.h.
//
// Results: 1 success, 2 failure, 44 the sender's address is refused, other values as named.
#pragma once

#include <cstddef>

#include "runtime/agent/util/ag_process_log.h"
#include "runtime/agent/util/ag_requests_lock.h"
#include "runtime/comm/os_comm.h"
#include "runtime/core/ulvapi_attr.h"
#include "runtime/core/ulvlist.h"
#include "runtime/dsect/dsect_list.h"

// ---------------------------------------------------------------- the listener

// Size of the listener's configuration buffers.
inline constexpr std::size_t AG_MAIN_BUFFER_SIZE = 2048;

// The listener. Returns 2 when the communication data cannot be loaded or a port the endpoint
// moved to cannot be saved; otherwise the process ends inside (0, or 1 when its start-up fails).
int AG_MAIN_loop(int argc, char** argv);
// For the listener program's stop handler: the stop line once, then the process shutdown flag.
void AG_MAIN_request_shutdown();
// 1 when the router connection carries many requests (PERSISTENT_AR_AG_CONNECTION and JAVA_AR of
// CONFIG both begin with 'Y'): decided once when the listener starts, read from CONFIG before.
int ag_main_persistent_ar_ag();
// The process-wide copy of COMMOPT the listener keeps, into out (size bytes).
void AG_MAIN_get_commopt(char* out, std::size_t size);


// Deletes the life-check files of the router, the listener and the tracker. 1.
int ag_main_del_life_check_files();
// Deletes TEMP\AGSHUT: 1, or the delete's failure.
int AG_MAIN_clear_shutdown_signal();

// ---------------------------------------------------------------- request threads

// Thread body started by the listener through OS_COMM_fork (process kind 5); ends the thread.
void* AG_MAIN_handle_request(void* session);
// Everything the thread does but ending itself: the session is closed (and its copy freed).
void ag_main_serve_request(OS_COMM_SESSION* session);
// Thread body started by the listener for a session from an address not authorised (44): one
// small message read within a few seconds is answered with the refusal, then the session is
// closed; ends the thread.
void* AG_MAIN_answer_refusal(void* session);
// Everything that thread does but ending itself.
void ag_main_serve_refusal(OS_COMM_SESSION* session);
// Checks the sender and dispatches to the handler by record type and SID: 1 handled and answered,
// 44 refused address, any other failure with err filled.
int AG_main_handle_dsect(DSECT_HEADER* header, DSECT* record, OS_COMM_SESSION* session, ULVError* err,
                         int ip_refused);
// Code 44 and the refusal text naming the sender's address. 44.
int AG_main_set_security_error(OS_COMM_SESSION* session, ULVError* err);
// 1 when the server host may send requests (QRNPERMHOSTS), 2 refused with err filled.
int AG_MAIN_validate_qrnshost(const char* host, ULVError* err);
// For tests only: the "Allowing all hosts" line may be written once more.
void AG_MAIN_reset_hosts_line_for_test();
// SERVER_CODE and NAMESPACE_PATH into the record; the calling thread keeps the server code.
int AG_MAIN_set_server_code(DSECT* record);
// The calling thread's server code into buffer (size bytes). 1.
int AG_MAIN_get_server_code(char* buffer, std::size_t size);
// Routed only: keeps the socket open WAIT_TIME_BEFORE_SOCKET_CLOSE seconds (at most 60).
void AG_MAIN_wait_before_socket_closed();
// The job-script handler for the request's type, then for CONFIG CM_APPL_TYPE.
int ag_main_tryReadJCL(DSECT_HEADER* header, DSECT* record, OS_COMM_SESSION* session, ULVError* err);

// Persistent router connection: files one message read by the listener into the pending list
// (framed-message texts without their frame, in arrival order). 1 when a request is complete and
// a request thread is to start with the list; 0 when not.
int AG_MAIN_are_dsects_ready(OS_COMM_SESSION* session, const DSECT_MSG* message, ULVLIST_handle_typ* pending);
// The order that a PING announced, read from the same session: the submit handler's result, 2
// when none came in five tries. On the persistent connection 1 without reading: the listener
// files the order and starts a request thread of its own for it.
int ag_main_submit_after_ping(OS_COMM_SESSION* session, ULVError* err, int ip_refused);
// Answers a message that could not be unpacked: 1 when an answer was sent.
int ag_main_handle_dsect_unpack_error(DSECT_HEADER* header, DSECT* record, OS_COMM_SESSION* session,
                                      ULVError* err);

// Hands a request thread the pending list of a persistent request; the thread's session holds a
// descriptor of its own on the listener's router connection, so closing it releases only that.
// Returns the ticket to put into session.thread_id before OS_COMM_fork (0: nothing handed over,
// the list stays the caller's).
unsigned ag_main_hand_over(ULVLIST_handle_typ* pending, int ssl_established);
// Withdraws what a ticket handed over when the thread could not be started; the list is freed.
void ag_main_withdraw(unsigned ticket);

// ---------------------------------------------------------------- control module stop

// Stops every control module of CMLIST (one thread per module unless STOP_CM_PARALLEL is N) and
// returns when every one has ended its shutdown.
int AG_MAIN_stop_all_CM();
// Stops one module; with nullptr empties the set of libraries already shut down.
int ag_main_stop_CM_by_name(const char* name);
// Thread body: the module name at the start of the 2,500-byte block, which the thread frees.
void* AG_MAIN_stop_CM_by_name_thread(void* data);
// The name without leading and trailing blanks into out (size bytes).
void ag_main_trimCmName(char* out, std::size_t size, const char* name);
