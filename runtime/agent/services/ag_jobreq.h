// What the server's requests on one job (kill, output handling, shout, job script) share: the
// request's attributes for the job's control module, the release of a list a module filled, and
// the log-record reply. The handlers themselves are in ag_killjob.cpp, ag_syshnd.cpp,
// ag_shout.cpp and ag_jcldoc.cpp.
#pragma once

#include <string>

#include "runtime/comm/os_comm.h"
#include "runtime/core/ulvapi_attr.h"
#include "runtime/core/ulvapi_conn.h"
#include "runtime/dsect/dsect_one.h"

// The record's value of name, "" when it has none.
std::string ag_jobreq_value(DSECT* record, const char* name);

// The record's variables with REQTYPE set to reqtype as the module's input attributes (names
// beginning "DSECT_" left out). 1, or the failing step's code with the error record filled.
int ag_jobreq_request_attrs(DSECT* record, const char* reqtype, AttrList* out, ULVError* err, const char* caller);

// Frees a list a module's action filled: through the module's ReleaseAttr when it has one.
void ag_jobreq_release_out(BeConnection* connection, AttrList* out);

// Answers the request with one log record (MID "D", LAST "L"): order number, message id, text.
// The write's result.
int ag_jobreq_send_log(OS_COMM_SESSION* session, DSECT_HEADER* header, const char* orderno, const char* msgid,
                       const char* text);

// Fills the error record (code, text cut to its size).
void ag_jobreq_error(ULVError* err, int code, const char* text);
