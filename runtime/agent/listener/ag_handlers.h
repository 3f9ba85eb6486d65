// The request handlers a request thread dispatches to and the listener's duty pass, bound through
// one table. Each entry defaults to the function of the same name. The handlers of the agent's
// services are declared with them (ag_newday.h, ag_ping.h, ag_general.h, ag_syshnd.h, ag_shout.h,
// ag_jcldoc.h).
//
// The handler convention: (header, first record, session[, extras], error record) -> 1 when the
// handler answered on the session itself; any other result makes the request thread answer with
// an error record of code 1 and the error record's text.
#pragma once

#include "runtime/agent/services/ag_general.h"
#include "runtime/agent/services/ag_jcldoc.h"
#include "runtime/agent/services/ag_newday.h"
#include "runtime/agent/services/ag_ping.h"
#include "runtime/agent/services/ag_shout.h"
#include "runtime/agent/services/ag_syshnd.h"
#include "runtime/comm/os_comm.h"
#include "runtime/core/ulvapi_attr.h"
#include "runtime/core/ulvapi_conn.h"
#include "runtime/core/ulvlist.h"
#include "runtime/dsect/dsect_one.h"

// Order (12); ip_refused: the sender's address is not authorised (the handler refuses it).
int AG_SUBMIT_handle_request(DSECT_HEADER* header, DSECT* record, OS_COMM_SESSION* session, ULVError* err,
                             int ip_refused);
// Track (16).
int AG_TRACE_handle_request(DSECT_HEADER* header, DSECT* record, OS_COMM_SESSION* session, ULVError* err);
// Administration (30).
int AG_ADMIN_handle_request(DSECT_HEADER* header, DSECT* record, OS_COMM_SESSION* session, ULVError* err);
// Output download (2) and kill (6); connection may be none.
int AG_DWNSYS_handle_request(DSECT_HEADER* header, DSECT* record, BeConnection* connection,
                             OS_COMM_SESSION* session, ULVError* err);
int AG_KILLJOB_handle_request(DSECT_HEADER* header, DSECT* record, BeConnection* connection,
                              OS_COMM_SESSION* session, ULVError* err);

// The listener's duty pass, run between requests at most once per TCP_IP_TIMEOUT seconds (and at
// the first turn), with the three flags the listener owns: set until the first pass, set once a
// session was opened, set until the first control-module list request.
void AG_MAIN_duty_pass(int* first_pass, int* connection_established, int* cm_list_first_time);
// Passes run in this process.
int AG_MAIN_duty_pass_count();

struct AG_MAIN_HANDLERS {
    int (*newday)(DSECT_HEADER*, DSECT*, OS_COMM_SESSION*, const char*, ULVError*);
    int (*ping)(DSECT_HEADER*, DSECT*, OS_COMM_SESSION*, int*, ULVError*);
    int (*submit)(DSECT_HEADER*, DSECT*, OS_COMM_SESSION*, ULVError*, int);
    int (*trace)(DSECT_HEADER*, DSECT*, OS_COMM_SESSION*, ULVError*);
    int (*admin)(DSECT_HEADER*, DSECT*, OS_COMM_SESSION*, ULVError*);
    int (*general)(DSECT_HEADER*, DSECT*, OS_COMM_SESSION*, ULVError*, int, ULVLIST_handle_typ*);
    int (*dwnsys)(DSECT_HEADER*, DSECT*, BeConnection*, OS_COMM_SESSION*, ULVError*);
    int (*syshnd)(DSECT_HEADER*, DSECT*, BeConnection*, OS_COMM_SESSION*, ULVError*);
    int (*killjob)(DSECT_HEADER*, DSECT*, BeConnection*, OS_COMM_SESSION*, ULVError*);
    int (*shout)(DSECT_HEADER*, DSECT*, BeConnection*, OS_COMM_SESSION*, ULVError*);
    int (*jcldoc)(DSECT_HEADER*, DSECT*, const char*, const char*, OS_COMM_SESSION*, ULVError*);
    void (*duty_pass)(int*, int*, int*);
};

// The table in use (the named functions unless a test replaced some).
AG_MAIN_HANDLERS AG_MAIN_handlers();
// For tests only: replaces the non-null members; nullptr (or a null member) restores the named
// function.
void AG_MAIN_set_handlers_for_test(const AG_MAIN_HANDLERS* handlers);
