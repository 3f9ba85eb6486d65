// Where the agent host enters Kestrio: the library's load and unload, thread start and end, the
// connection calls, and the trace names of the process and its threads.
#pragma once

#include "common/be_connection.h"
#include "common/kestrio_exports.h"
#include "runtime/core/ulvapi_attr.h"

inline constexpr int BE_ENV_PROC_NAME_SIZE = 64;   // the buffer of BE_ENV_get_proc_name
inline constexpr int BE_ENV_REQTYPE_SIZE = 200;    // the request type kept by ULVAPI_Connect

extern "C" {

// ---- The four load notices. The library's constructor runs the process attach and its
// destructor the process detach; BE_ENV_enter runs the thread attach.
void BE_ENV_process_attach();
void BE_ENV_thread_attach();
void BE_ENV_thread_detach();
void BE_ENV_process_detach();

// Every exported entry point calls this first. The loader gives no notice of a thread's first
// call, so the thread attach runs here, once per thread, at the thread's first entry into the
// module (never on the thread that loaded it); the thread's end writes the detach line. Threads
// that existed before the load get the attach at their first entry too.
void BE_ENV_enter();

// The version banner "Kestrio 9.0.21.214 - <branch tag> - <build time>".
const char* BE_ENV_banner();

// The log name of a request ("KESTRIO", "AT", "qrnxt", "qrnextract" or "qrnr3req"); 0.
int BE_ENV_get_logname(AttrList* request, const char** logname);
// The process's name into name (BE_ENV_PROC_NAME_SIZE bytes): 1, or 2 when the program's
// image cannot be found.
int BE_ENV_get_proc_name(char* name);
// The module's own log name "KESTRIO"; 0.
int BE_ENV_get_agent_version(const char** name);
// The process leaves its start-up trace name "sap_init" for the log name at the first call;
// later calls do nothing. 0.
int BE_ENV_init_logfile(const char* logname);
// 1 while the process still writes under "sap_init".
int BE_ENV_first_request_pending();
// Tests only: the next request switches the trace again, as the first after the load does.
void BE_ENV_reset_first_request_for_tests();

// ---- The host's entry points.
KESTRIO_EXPORT ULVRC ULVAPI_Init(BeHandle* handle, int flags, ULVError* err);
KESTRIO_EXPORT ULVRC ULVAPI_Term(BeHandle* handle, ULVError* err);
KESTRIO_EXPORT ULVRC ULVAPI_Connect(BeHandle* handle, BeConnection* connection, AttrList* request, ULVError* err);
KESTRIO_EXPORT ULVRC ULVAPI_Disconnect(BeConnection* connection, ULVError* err);
KESTRIO_EXPORT ULVRC ULVAPI_ReleaseAttr(AttrList* list);
KESTRIO_EXPORT ULVRC ULVAPI_Shutdown();

}  // extern "C"
