// The readers and builders of the record kinds of the agent-server protocol.
//
// Readers are called by DSECT_ONE_unpack (through the kind catalogue) as
// reader(version, d, text, end): d holds its type, size and version; text is the packed record,
// whose own end is text + d->size; end is the end of the text handed to DSECT_ONE_unpack (the
// message's end for the first data record, the record's end otherwise). Fields, counted nested
// lists and length prefixes are bounded by the record's own end; the records that follow a
// PING or ADMIN, the SETVARs of a version "09" ORDER and the rest of a TRACK by end.
// Result 1, or the failing step's result (2 as a rule); the caller frees the record.
//
// Builders fill the caller's record for the version given; on any failure the record's
// variables are freed and the step's result returned.
#pragma once

#include <cstddef>

#include "runtime/core/ulvlist.h"
#include "runtime/dsect/dsect_one.h"

// ---------------------------------------------------------------- job order records
int DSECT_APPL_unpack_order(const char* version, DSECT* d, const char* text, const char* end);
int DSECT_APPL_unpack_onstmt(const char* version, DSECT* d, const char* text, const char* end);
int DSECT_APPL_unpack_setvar(const char* version, DSECT* d, const char* text, const char* end);
int DSECT_APPL_unpack_capture_data(const char* version, DSECT* d, const char* text, const char* end);
int DSECT_APPL_create_setvar(const char* version, DSECT* d, const char* name, const char* value);

// Writes the in-stream file of the order and run: length characters of script, carriage
// returns removed; at most 65,536 characters. A file not written completely is deleted. 1 or 2.
// On a request thread of a refused sender (OS_COMM_serving_refused_peer) nothing is written: 1.
int dsect_appl_instream2file(const char* script, const char* orderno, const char* runno, int length);
// Reads the CP_DATA-style field at *pos (bounded by end) under key: inline below 4095
// characters, else appended to the CP_DATA file and kept as "file://" + path (for a refused
// sender the file is left alone and the value kept empty). 1 (the position moved past the field)
// or 2.
int dsect_appl_unpack_cpdata(DSECT* d, const char** pos, const char* end, const char* key, const char* orderno,
                             const char* runno);
// Appends "key value\n" (length characters of value) to the CP_DATA file at path; on a write
// failure the whole file is deleted. 1 or 2.
int dsect_appl_cpdata2file(const char* value, const char* key, const char* path, int length);
// true for an order number text that may name a file: five digits, letters or blanks.
bool dsect_appl_orderno_ok(const char* orderno);

// ---------------------------------------------------------------- job state records
int DSECT_APPL_create(const char* version, ULVLIST_handle_typ* params, DSECT* d);
int DSECT_APPL_create_longex(const char* version, ULVLIST_handle_typ* params, DSECT* d);
int DSECT_APPL_create_shexit(const char* version, ULVLIST_handle_typ* params, DSECT* d);
int DSECT_APPL_create_capture_expr(const char* version, DSECT* d, const char* name, const char* value);
int DSECT_APPL_unpack_longex(const char* version, DSECT* d, const char* text, const char* end);
int DSECT_APPL_unpack_shexit(const char* version, DSECT* d, const char* text, const char* end);
int DSECT_APPL_unpack_procid(const char* version, DSECT* d, const char* text, const char* end);

// ---------------------------------------------------------------- job service requests
int DSECT_APPL_unpack_dwnsys(const char* version, DSECT* d, const char* text, const char* end);
int DSECT_APPL_unpack_syshnd(const char* version, DSECT* d, const char* text, const char* end);
int DSECT_APPL_unpack_jcldoc(const char* version, DSECT* d, const char* text, const char* end);
int DSECT_APPL_unpack_killjb(const char* version, DSECT* d, const char* text, const char* end);
int DSECT_APPL_unpack_shout(const char* version, DSECT* d, const char* text, const char* end);
int DSECT_APPL_unpack_tmpflnm(const char* version, DSECT* d, const char* text, const char* end);

// ---------------------------------------------------------------- agent service and general records
int DSECT_APPL_unpack_errcd(const char* version, DSECT* d, const char* text, const char* end);
int DSECT_APPL_unpack_newday(const char* version, DSECT* d, const char* text, const char* end);
int DSECT_APPL_unpack_ping(const char* version, DSECT* d, const char* text, const char* end);
int DSECT_APPL_unpack_track(const char* version, DSECT* d, const char* text, const char* end);
int DSECT_APPL_unpack_text(const char* version, DSECT* d, const char* text, const char* end);
int DSECT_APPL_unpack_utilact(const char* version, DSECT* d, const char* text, const char* end);
int DSECT_APPL_unpack_utilresp(const char* version, DSECT* d, const char* text, const char* end);
int DSECT_APPL_unpack_qrnlog(const char* version, DSECT* d, const char* text, const char* end);
int DSECT_APPL_unpack_nodestate(const char* version, DSECT* d, const char* text, const char* end);
int DSECT_ONE_unpack_general_request(const char* version, DSECT* d, const char* text, const char* end);
int DSECT_APPL_unpack_general_response(const char* version, DSECT* d, const char* text, const char* end);
int DSECT_ONE_unpack_general_param(const char* version, DSECT* d, const char* text, const char* end);
int DSECT_ONE_unpack_general_result(const char* version, DSECT* d, const char* text, const char* end);
int DSECT_APPL_unpack_admin(const char* version, DSECT* d, const char* text, const char* end);
int DSECT_APPL_unpack_gnrldta(const char* version, DSECT* d, const char* text, const char* end);

int DSECT_APPL_create_errcd(const char* version, DSECT* d, unsigned code, const char* message);
int DSECT_APPL_create_ping(const char* version, DSECT* d);
int DSECT_APPL_create_text(const char* version, DSECT* d, const char* text);
int DSECT_APPL_create_utilact(const char* version, DSECT* d, const char* user, const char* text, const char* host);
int DSECT_APPL_create_utilresp(const char* version, DSECT* d, const char* exit_status, const char* exit_code);
int DSECT_APPL_create_qrnlog(const char* version, DSECT* d, const char* date, const char* time, const char* procname,
                             const char* orderno, const char* msgid, const char* message);
int DSECT_APPL_create_general_request(const char* version, DSECT* d, const char* object_type, const char* mode,
                                      const char* action, unsigned param_count, unsigned result_count);
int DSECT_APPL_create_general_response(const char* version, DSECT* d, unsigned code, const char* message,
                                       unsigned param_count);
int DSECT_APPL_create_general_param(const char* version, DSECT* d, const char* name, const char* value);
int DSECT_ONE_create_general_result(const char* version, DSECT* d, const char* name, unsigned size);
int DSECT_APPL_create_admin(const char* version, DSECT* d, const char* object_type, const char* be_name,
                            const char* mode, const char* action, unsigned param_count);
int DSECT_APPL_create_gnrldta(const char* version, DSECT* d, const char* subject, unsigned count);
