// The CLIREQ object of the control-module interface: the requests of the agent's SAP command-line
// client. ACTION runs the request named by SAPR3-ACTION and returns its result text in TEXT; the
// data calls give the lists "VAR_MON", "VAR_SHOW" and "ICPT_JOB_MON" as labelled text rows, one
// row per read. CLIREQ has no DATA_WRITE.
#pragma once

#include "common/be_connection.h"
#include "common/be_list_handle.h"
#include "common/kestrio_exports.h"
#include "runtime/core/ulvapi_attr.h"

class Kestrio;

extern "C" {

KESTRIO_EXPORT ULVRC ULVAPI_CLIREQ_ACTION(BeConnection* connection, const char* action, AttrList* in, AttrList* out,
                                          ULVError* err);
KESTRIO_EXPORT ULVRC ULVAPI_CLIREQ_DATA_OPEN(BeConnection* connection, list_handle** handle, AttrList* in,
                                             ULVError* err);
KESTRIO_EXPORT ULVRC ULVAPI_CLIREQ_DATA_READ(BeConnection* connection, list_handle* handle, AttrList* in,
                                             AttrList* out, ULVError* err);
KESTRIO_EXPORT ULVRC ULVAPI_CLIREQ_DATA_CLOSE(BeConnection* connection, list_handle* handle, AttrList* in,
                                              ULVError* err);

}  // extern "C"

// The XMI version of the request's account (SAPR3-ACCOUNT, mandatory) into version (at least 4
// bytes): "1.0", "2.0" or "3.0"; "2.0" when the account is not in the accounts file. 0, or the
// lookup's code with the error set.
int get_xbp_ver(char* version, AttrList* request, ULVError* err);

// "VAR_EDIT" updates by name: VAR_MOD_BY_NAME of DATA\SAP.dat starts with "1", or else the
// request's SAPR3-IGNORE_INDEX is "y" or "Y"; otherwise by index.
bool be_clireq_edit_by_name(AttrList* request);

// An operation of the dispatch table (version object, request, result text of
// BE_REQUEST_RESULT_SIZE bytes, error record).
using BeClireqOperation = int (*)(Kestrio*, AttrList*, char*, ULVError*);
// Test seam: replaces the operation of an action of the dispatch table (upper case) and returns
// the one it replaced; nullptr for an action that is not in the table.
BeClireqOperation be_clireq_replace_operation(const char* action, BeClireqOperation operation);
