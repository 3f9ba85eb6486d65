// Caches of loaded control modules (keyed by library name, with their EVENT, JOB and SYSOUT
// operations bound) and of open connections (keyed by back-end name), for processes that follow
// many jobs one after the other. One process-wide pair serves the tracker's single tracking
// thread and takes no lock; the _list variants work on two lists the caller owns.
//
// Each list node holds a copy of one entry; callers get a pointer to the node's copy, valid
// until the node is removed. Keys compare exactly and case-sensitively. An entry left without a
// connection by a failed per-job reconnect is never handed out or compared: lookups and walks
// skip it, the next AG_ATTACH_save_connect for its back end makes a new entry, and
// AG_ATTACH_find_disconnect removes it.
#pragma once

#include "runtime/agent/cm/ag_attach.h"
#include "runtime/core/ulvlist.h"

struct BeAttachEntry {
    BeHandle* Handle;        // the module; its library name is the key
    ObjectMethods Event;
    ObjectMethods Job;
    ObjectMethods Sysout;
};

inline constexpr int AG_ATTACH_TRACK_INIT_PENDING = 5;   // the track state of a new entry

struct BeConnectEntry {
    BeAttachEntry* Attach;       // a node of the attach cache
    BeConnection* Connection;    // its back-end name is the key; null after a failed per-job reconnect
    AttrList CmParams;           // shares its array with the connection's Attributes
    int TrackState;
};

inline constexpr int AG_ATTACH_NOT_FOUND = 6;

// ---- The process-wide caches
int AG_ATTACH_find_init();
int AG_ATTACH_save_connect(const char* be_name, BeConnectEntry** out, AttrList* request, ULVError* err);
int AG_ATTACH_save_attach(const char* lib_name, const char* dir, BeAttachEntry** out);
// Refreshes the entry's CM parameters on a hit and returns that result (1 when the table could
// be read); 6 when the back end is not cached.
int AG_ATTACH_find_connect(const char* be_name, BeConnectEntry** out);
int AG_ATTACH_find_attach(const char* lib_name, BeAttachEntry** out);
int AG_ATTACH_exist_connect(const char* be_name);
int AG_ATTACH_exist_attach(const char* lib_name);
int AG_ATTACH_connect_reset();
int AG_ATTACH_connect_next(BeConnectEntry** out);
// all 0: connections of CONNECT_ONCE "Y" modules stay; all 1: everything ends, modules too.
int AG_ATTACH_find_disconnect(int all);
int AG_ATTACH_find_disconnect_one(const char* be_name);
// cmlist holds GM_PARAM_GET_SIZE bytes: a '|'-separated list of control module names.
int AG_ATTACH_connect_cmlistadd(char* cmlist);
int AG_ATTACH_connect_cmlistdel(char* cmlist, const char* name);

// ---- Caches the caller owns (both lists initialised by the caller)
int AG_ATTACH_save_connect_list(const char* be_name, BeConnectEntry** out, AttrList* request,
                                ULVLIST_handle_typ* connects, ULVLIST_handle_typ* attaches);
int AG_ATTACH_save_attach_list(const char* lib_name, const char* dir, BeAttachEntry** out,
                               ULVLIST_handle_typ* connects, ULVLIST_handle_typ* attaches);
int AG_ATTACH_find_connect_list(const char* be_name, BeConnectEntry** out, ULVLIST_handle_typ* connects);
int AG_ATTACH_find_attach_list(const char* lib_name, BeAttachEntry** out, ULVLIST_handle_typ* attaches);
int AG_ATTACH_find_disconnect_list(int all, ULVLIST_handle_typ* connects, ULVLIST_handle_typ* attaches);
