// What the listener's sources share among themselves (ag_listen.cpp, ag_request*.cpp).
#pragma once

#include "runtime/agent/listener/ag_handlers.h"
#include "runtime/agent/listener/ag_main.h"

#include <cstddef>
#include <cstring>

// Copies text into out (size bytes), cut to fit.
inline void ag_main_copy(char* out, std::size_t size, const char* text) {
    if (out == nullptr || size == 0) return;
    std::size_t n = text != nullptr ? std::strlen(text) : 0;
    if (n >= size) n = size - 1;
    if (n > 0) std::memcpy(out, text, n);
    out[n] = '\0';
}

// Routed: CONFIG JAVA_AR does not begin with 'N', or PERSISTENT_CONNECTION is "Y" (upper-cased).
bool ag_main_is_routed();
// Applies the record's "%%DBGLVL" (1 to 5) while the thread's trace level is 0; format takes the
// key name and the value.
void ag_main_apply_debug_request(DSECT* record, const char* format);
// AG_UDA_convert; a failure is only traced.
void ag_main_uda_convert(DSECT_HEADER* header, DSECT* record);
// The submit handler while the upgrade mutex "submit" is held open.
int ag_main_run_submit(DSECT_HEADER* header, DSECT* record, OS_COMM_SESSION* session, ULVError* err, int ip_refused);
// Request threads alive at once. The listener counts a thread just before it starts it (only the
// listener starts them, so its test and its count cannot race) and the thread gives its place back
// as its last step.
inline constexpr int AG_MAIN_REQUEST_THREADS_DEFAULT = 64;
// CONFIG MAX_REQUEST_THREADS when it is a number of 1 or more, else the default.
int ag_main_request_thread_limit();
// Waits at most seconds for fewer than limit request threads: true when there are.
bool ag_main_wait_for_request_place(int limit, int seconds);
void ag_main_request_thread_started();
void ag_main_request_thread_ended();
// Request threads counted now.
int ag_main_request_threads();

// Connections from addresses not authorised are answered beside the request threads and never
// take one of them: a refusal thread reads one message of at most AG_MAIN_REFUSAL_MESSAGE bytes,
// all of it (and its answer) within AG_MAIN_REFUSAL_SECONDS, answers it with the refusal and
// closes; AG_MAIN_REFUSALS_AT_ONCE of them run at a time, and while they all do the listener
// closes further refused connections at once. A flood from such addresses thus costs a few
// threads and a few small messages, whatever it sends.
inline constexpr int AG_MAIN_REFUSALS_AT_ONCE = 4;
inline constexpr int AG_MAIN_REFUSAL_MESSAGE = 16384;
inline constexpr int AG_MAIN_REFUSAL_SECONDS = 5;
// Takes a place for one more refusal: false when every place is taken.
bool ag_main_refusal_started();
void ag_main_refusal_ended();
// The request thread's work for a request (refusal false) or a refusal.
void ag_main_serve(OS_COMM_SESSION* session, bool refusal);

// The dispatch of records of another SID than "G" (params: the record as a parameter list).
int ag_main_dispatch_by_type(const AG_MAIN_HANDLERS& h, DSECT_HEADER* header, DSECT* record, OS_COMM_SESSION* session,
                             ULVError* err, ULVLIST_handle_typ* params);
