// The table of Kestrio functions the extractor calls (and the utility runner), with the real
// functions as defaults, and the one helper that traces a failure and stores it in the run's
// error record.
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <string>

#include "jobs/be_child.h"
#include "common/be_common.h"
#include "transport/be_common_exec.h"
#include "entry/be_env.h"
#include "extract/be_extract.h"
#include "extract/be_table.h"
#include "extract/be_xt_common.h"
#include "extract/be_xt_rules.h"
#include "extractor/src/xt.h"
#include "runtime/agent/util/ag_util.h"
#include "runtime/core/os_diag.h"
#include "runtime/core/os_diag_format.h"

namespace {

// Routes the extractor's outside calls through one table of function pointers, g_imports, which
// XT_imports hands out and XT_set_imports refills slot by slot. XT_error uses the same table to
// store its message, so a replaced update_error receives the failures too. The entries here are
// matched to the members of XT_IMPORTS by position: a new member needs its default at the same
// place and its own line in XT_set_imports.
const XT_IMPORTS kDefaults = {
    BE_TABLE_create_table,
    BE_TABLE_add_line_to_table,
    BE_TABLE_get_line_count,
    BE_TABLE_find_line,
    BE_TABLE_delete_line_by_line_ptr,
    BE_TABLE_sort,
    BE_TABLE_clear_table,
    BE_TABLE_delete_table,
    BE_EXT_load_ruletable,
    BE_EXT_free_acc,
    BE_EXT_main,
    BE_ICPT_load_ruletable,
    BE_ICPT_main,
    BE_CHILD_main,
    BE_EVENTW_load_ruletable,
    BE_EVENTW_clean_event_rule_list,
    BE_EVENTW_main,
    BE_EVENTW_clean_submitted_event_table,
    BE_EVENTW_delete_event_table,
    BE_XT_COMMON_connect_to_SAP,
    BE_XT_COMMON_confirm_one_job,
    BE_ENV_close,
    BE_COMMON_XT_write_log,
    BE_COMMON_set_debug_level,
    BE_COMMON_get_data_from_file,
    BE_COMMON_GetEncryptedAgUtilToken,
    BE_COMMON_UpdateError,
    AG_UTIL_main_shown_text,
};

// Starts as a copy of the defaults, so calls work without XT_set_imports ever being called.
XT_IMPORTS g_imports = kDefaults;

// The fallback is the default, not what the slot held before. All three arguments must have the
// same pointer type, so a slot paired with a function of another signature does not compile.
template <class F>
void keep(F& slot, F given, F fallback) {
    slot = given != nullptr ? given : fallback;
}

}  // namespace

// Returns the live table, not a copy: a reference kept by a caller sees later replacements.
const XT_IMPORTS& XT_imports() { return g_imports; }

// Null restores all defaults. Otherwise each call starts afresh: if one call replaces only connect
// and the next only confirm, connect is back at its default after the second.
void XT_set_imports(const XT_IMPORTS* in) {
    if (in == nullptr) {
        g_imports = kDefaults;
        return;
    }
    const XT_IMPORTS& d = kDefaults;
    // One line per slot; a slot left out here would ignore the given function and keep its old
    // value.
    keep(g_imports.table_create, in->table_create, d.table_create);
    keep(g_imports.table_add, in->table_add, d.table_add);
    keep(g_imports.table_count, in->table_count, d.table_count);
    keep(g_imports.table_find, in->table_find, d.table_find);
    keep(g_imports.table_delete_line, in->table_delete_line, d.table_delete_line);
    keep(g_imports.table_sort, in->table_sort, d.table_sort);
    keep(g_imports.table_clear, in->table_clear, d.table_clear);
    keep(g_imports.table_delete, in->table_delete, d.table_delete);
    keep(g_imports.ext_load, in->ext_load, d.ext_load);
    keep(g_imports.ext_free, in->ext_free, d.ext_free);
    keep(g_imports.ext_main, in->ext_main, d.ext_main);
    keep(g_imports.icpt_load, in->icpt_load, d.icpt_load);
    keep(g_imports.icpt_main, in->icpt_main, d.icpt_main);
    keep(g_imports.child_main, in->child_main, d.child_main);
    keep(g_imports.eventw_load, in->eventw_load, d.eventw_load);
    keep(g_imports.eventw_clean_rules, in->eventw_clean_rules, d.eventw_clean_rules);
    keep(g_imports.eventw_main, in->eventw_main, d.eventw_main);
    keep(g_imports.eventw_clean_submitted, in->eventw_clean_submitted, d.eventw_clean_submitted);
    keep(g_imports.eventw_delete, in->eventw_delete, d.eventw_delete);
    keep(g_imports.connect, in->connect, d.connect);
    keep(g_imports.confirm, in->confirm, d.confirm);
    keep(g_imports.env_close, in->env_close, d.env_close);
    keep(g_imports.write_log, in->write_log, d.write_log);
    keep(g_imports.set_debug_level, in->set_debug_level, d.set_debug_level);
    keep(g_imports.get_data_from_file, in->get_data_from_file, d.get_data_from_file);
    keep(g_imports.get_token, in->get_token, d.get_token);
    keep(g_imports.update_error, in->update_error, d.update_error);
    keep(g_imports.run_utility, in->run_utility, d.run_utility);
}

// Formats once into a fixed buffer, where a longer message is cut, then traces it. With a null
// error the trace is all that remains.
void XT_error(ULVError* error, int code, const char* format, ...) {
    char text[ULVERROR_TEXT_SIZE];
    va_list args;
    va_start(args, format);
    std::vsnprintf(text, sizeof text, format, args);
    va_end(args);
    OS_DIAG_TRACE(1, "%s", text);
    // The finished text goes in as an argument of "%s", so a percent sign from a job or event name
    // is not read as a format again.
    if (error != nullptr) g_imports.update_error(error, code, "%s", text);
}
