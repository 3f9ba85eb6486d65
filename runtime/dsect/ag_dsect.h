// Conversions between records, the agent's key/value parameter lists and the attribute lists
// of the control-module interface; the record type kept in a parameter list.
//
// Every attribute made here is one malloc block "name\0value\0" (ULVAPI_utils_release_attr
// frees it); the array is malloc'd too. Values traced on the way go through the runtime's
// privacy check.
#pragma once

#include "runtime/core/ulvapi_attr.h"
#include "runtime/core/ulvlist.h"
#include "runtime/dsect/dsect_one.h"

int AG_DSECT_set_dsect_type(ULVLIST_handle_typ* params, unsigned type);
// The integer value of DSECT_TYPE; 0 when missing.
int AG_DSECT_get_dsect_type(ULVLIST_handle_typ* params);
// DSECT_TYPE first, then every variable but the nested lists: "%%" names appended, others set.
int AG_DSECT_dsect2list(DSECT* d, ULVLIST_handle_typ* params);
// Every variable not beginning "DSECT_"; 1, or 2 (the list freed) when memory runs out.
int AG_DSECT_dsect2attr(DSECT* d, AttrList* out);
// Every entry not beginning "DSECT_", then DSECT_IS_SAAS_ON = "Y" in SaaS mode; 1 or 2.
int AG_DSECT_list2attr(ULVLIST_handle_typ* params, AttrList* out);
// Sets every attribute into the list; with replace 1 an existing key moves to the end.
int AG_DSECT_attr2list(AttrList* in, ULVLIST_handle_typ* params, int replace);
// The configuration table of a control module (be_name, or its APPLMAP APPLTYPE mapping) as
// an attribute list, with CODE_VERSION; 2 for a name that could leave the DATA folder.
int AG_DSECT_param2attr(const char* be_name, AttrList* out);
// Copies to `to` every entry of `from` whose name does not begin with len characters of prefix.
int AG_DSECT_delete_entry_prefix(ULVLIST_handle_typ* from, ULVLIST_handle_typ* to, const char* prefix, int len);
int AG_DSECT_print_attr(AttrList* list);
int AG_DSECT_release_attr(AttrList* list);
