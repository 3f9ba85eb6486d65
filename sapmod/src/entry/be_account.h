// Requests that need the container process but no version object: validating an SAP account
// (by its name or by the connection parameters a request carries), importing an SAP calendar
// into a JSON file, and handing an interception-profile definition to the container.
//
// Every value taken from a request or a caller is escaped for XML before it goes into a
// request body; the password travels in the form the request carries it.
#pragma once

#include <cstddef>

#include "common/be_common.h"
#include "transport/be_container_reqs.h"
#include "common/be_list_handle.h"
#include "runtime/core/ulvapi_attr.h"
#include "runtime/core/ulvlist.h"

inline constexpr int BE_ACCOUNT_CONN_VALUE_MAX = 1024;     // characters of a connection value taken
inline constexpr int BE_ACCOUNT_PROFILE_MAX = 204788;      // characters of a profile definition sent

extern "C" {

// 0 the container answered "OK"; 1 otherwise (the buffer holds the explanation, or a single
// blank when the reply has none), or perform's result with err filled. A null account
// name validates by the connection parameters of the request.
int BE_ENV_validate_account(const char* account, AttrList* request, char* result, int size, ULVError* err);
// Copies the request's connection keys, in their fixed order, into the key/value list (a key
// the request lacks or whose value is longer than 1,024 characters is left out). 1 all found
// keys stored; 2 storing a key failed.
int BE_ENV_connect_attr2list(AttrList* request, ULVLIST_handle_typ* list, ULVError* err);
// 0 the container answered "0"; 1 otherwise, or perform's result with err filled. The request
// is not read.
int BE_ENV_import_calendar_json(const char* server, const char* account, const char* calendar_name,
                                const char* calendar_year, const char* output_path, const char* input_file,
                                const char* description, const char* alias, AttrList* request, char* result,
                                int size, ULVError* err);
// Sends the profile definition and leaves the container's answer in handle->xmlResponse.
// 0 done; 1 otherwise with err filled.
int BE_ENV_container_request(const char* action, const char* destination, const char* profile,
                             list_handle* handle, ULVError* err);

}  // extern "C"

// Reads the outcome of a performed request: BODY/VALIDATE_RESULT into the buffer (size bytes);
// 0 when it equals expected. Otherwise 1 with BODY/VALIDATE_RESULT_TEXT (or a single blank) in
// the buffer. label names the request in the trace.
int ParseResponse(const GenericContRequest& request, const char* label, char* result, const char* expected,
                  int size);
