// What the SAP operations of the XBP classes share beyond the request classes: reading a reply
// table into the caller's record, and the event list that Xbp1 and Xbp2 carry out alike.
#pragma once

#include "transport/be_container_reqs.h"
#include "objects/kestrio.h"

// Reads the reply table name (location 0: a table of the module; 1: inside Export) into table.
// When the reply lacks it: frees the rows of the record when free_rows is set and fails with
// code 1 and "Failed to retrieve <name> table from response XML".
bool xbp_read_reply_table(ContRequestBAPIBasic& request, const char* name, int location, BE_SAPR3_JCO_table* table,
                          bool free_rows, ULVError* err);

// The event definitions matching pattern from the maker's function module; the maximum number
// of entries is not sent. 0, or 1 with err filled.
int xbp_get_event_list(Kestrio& object, const char* pattern, BE_SAPR3_JCO_table* table, ULVError* err);

// A text argument as it is sent: NULL is sent empty.
inline const char* xbp_text(const char* text) { return text != nullptr ? text : ""; }
