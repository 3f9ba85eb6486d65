// Stand-in for the configuration interface, used by the message layer and the session layer's
// name services until the configuration tables are in place:
//   param_hook_get          stands for GM_PARAM_get (table, key, value buffer)
//   param_hook_subtable_get stands for GM_PARAM_subtable_get (table, sub-table, key, value buffer)
//   param_hook_is_saas_on   stands for GM_PARAM_is_SAAS_on
// Each read goes through a hook; the defaults answer "not found" (6) for every key and
// "not SaaS" (0), so the callers' fallbacks apply. Tests install hooks of their own
// (tests/support/fake_params.h); when the table code lands, the callers switch to the GM_PARAM
// functions and this seam goes.
#pragma once

struct ParamHooks {
    // One key of a configuration table: copies at most size - 1 characters; 1 found, 6 not found.
    int (*get)(const char* table, const char* key, char* value, int size);
    // One key of a [section] of a sectioned table (APPLMAP); 1 found, 6 not found.
    int (*subtable_get)(const char* table, const char* section, const char* key, char* value, int size);
    // 1 when the agent runs in SaaS mode, else 0.
    int (*is_saas_on)();
};

// Installs hooks for the whole process (nullptr, or a null member, restores the default).
// The caller keeps the record alive until it restores.
void param_hook_install(const ParamHooks* hooks);

int param_hook_get(const char* table, const char* key, char* value, int size);
int param_hook_subtable_get(const char* table, const char* section, const char* key, char* value, int size);
int param_hook_is_saas_on();
