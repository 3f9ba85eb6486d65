// The few configuration-table services this layer needs before the configuration tables are
// in place: reading one key of a table, loading a table file into a key/value list, and
// setting a key of such a list. The table cache installs its own functions here; until then
// every key is absent and no table file loads. Tests install fakes.
#pragma once

#include <cstddef>

#include "runtime/core/ulvlist.h"

struct GM_PARAM_seam_hooks {
    // Copies the value of key in table into value (at most size - 1 characters and a NUL);
    // 1 found, 6 not found, 2 table not available. Default: 6.
    int (*get)(const char* table, const char* key, char* value, int size);
    // Initialises list and fills it with the entries of the table file at path (system form,
    // "DATA\\X.dat"); 1, or the failure (the list untouched). Default: 2.
    int (*load_file)(ULVLIST_handle_typ* list, const char* path);
    // Replaces the value of the first entry with the key in place, or appends a new entry;
    // 1, or 2 out of memory. Default: done on the entry layout (key cut to 63, value to 4095).
    int (*list_set)(ULVLIST_handle_typ* list, const char* key, const char* value);
};

// Installs hooks for the whole process; a null member keeps that hook's default, a null
// argument restores all defaults. Call before threads use them.
void GM_PARAM_set_seam(const GM_PARAM_seam_hooks* hooks);

int GM_PARAM_seam_get(const char* table, const char* key, char* value, int size);
int GM_PARAM_seam_load_file(ULVLIST_handle_typ* list, const char* path);
int GM_PARAM_seam_list_set(ULVLIST_handle_typ* list, const char* key, const char* value);
