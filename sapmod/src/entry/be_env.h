// The SAP environment of one request.
#pragma once

#include "common/kestrio_exports.h"
#include "runtime/core/ulvapi_attr.h"
#include "runtime/core/ulvapi_conn.h"

class Kestrio;

extern "C" {
KESTRIO_EXPORT char* Kestrio_version(char* buffer, int size);
}

// ---- Opening and closing environments, the version-object factory, connection profiles
extern "C" {
// Opens the environment of account for one request: the account's profile (DATA\sapacc.dat, or a
// connection profile cache file from the container), validated; a version object made, filled
// and, with check_availability, connection-tested. 0 opened (*object set); 2 account disabled;
// 6 account unavailable; 1 or another code on any other failure. On failure *object is null and
// nothing is left to delete. connection and request may be null.
KESTRIO_EXPORT int BE_ENV_open(const char* account, BeConnection* connection, AttrList* request, Kestrio** object,
                               ULVError* err, bool check_availability);
// Deletes *object (when not null) and nulls it; 0.
KESTRIO_EXPORT int BE_ENV_close(Kestrio** object, ULVError* err);
// The request's account (account holds 65 bytes): the SAPR3-ACCOUNT attribute, the SAPR3-ACCOUNT
// element of the TEXT XML, or the order's PROCID or backup file. 0 found; else the code of the
// last lookup.
int BE_ENV_find_account(AttrList* request, char* account, ULVError* err);
// application holds 64 bytes and may be rewritten; type is "NONE", "R3" or "BW". 0 made, 1 not.
int GetVersionObject(const char* xbp_version, char* application, const char* type, Kestrio** object,
                     ULVError* err);
// The process-wide factory BE_ENV_open makes its version objects with; GetVersionObject unless
// a test replaced it. Setting null restores GetVersionObject; the previous factory is returned.
using BE_ENV_version_factory_fn = int (*)(const char* xbp_version, char* application, const char* type,
                                          Kestrio** object, ULVError* err);
BE_ENV_version_factory_fn BE_ENV_get_version_factory();
BE_ENV_version_factory_fn BE_ENV_set_version_factory(BE_ENV_version_factory_fn factory);
// type holds at least 5 bytes. 0 found or "NONE"; 3 no request type (type "R3"); 1 error.
int GetJobApplicationType(AttrList* request, char* type, ULVError* err);
// mode holds 21 bytes; source "REQTYPE" or "ACTION". 0 found; 3 not found; 1 bad source.
int GetJobMode(AttrList* request, const char* source, char* mode, ULVError* err);
int GetJobMode_from_file(AttrList* request, char* mode, ULVError* err);
// path holds 512 bytes. 0 the job's cache file exists (made by the container when needed); 1 not.
int BE_ENV_create_ccp_job_cache(AttrList* request, char* path);
// path holds 512 bytes. 0 the container named the profile's cache file; 1 otherwise.
int getCcpFromUtil(const char* profile, char* path, ULVError* err);
void BE_ENV_delete_ccp_cache(const char* path);
// The new-day work of a "NEWDAY" request; failures are only traced.
void BE_ENV_newday_clean_ccp_cache(Kestrio* object, AttrList* request, ULVError* err);
int BE_ENV_newday_temp_and_obsolete(Kestrio* object, AttrList* request, ULVError* err);
// Writes SAPR3-VERSION of the account into DATA\sapacc.dat; 0 written, 1 otherwise.
int BE_ENV_change_sap_version(const char* release, const char* account, ULVError* err);
int BE_ENV_update_appl_ver(const char* release);

// Defined with the entry calls; the environment switches the trace names through them.
int BE_ENV_get_logname(AttrList* request, const char** logname);
int BE_ENV_init_logfile(const char* logname);
}
