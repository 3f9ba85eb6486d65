// The configuration command line: edit, delete, list or show unscrambled the parameters of a
// table or of one section of a sectioned table, with a daily-log record for every change.
#include <atomic>
#include <cctype>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>

#include "runtime/agent/cli/ag_cli.h"
#include "runtime/agent/cli/ag_cli_internal.h"
#include "runtime/core/gm_log.h"
#include "runtime/core/gm_param.h"
#include "runtime/core/gm_param_scramble.h"
#include "runtime/core/gm_str.h"
#include "runtime/core/gm_wildcard.h"
#include "runtime/core/os_diag.h"
#include "runtime/core/ulv_private.h"
#include "runtime/os/os_msg.h"
#include "runtime/os/os_proc.h"
#include "runtime/os/os_report.h"

namespace {

// Runs one configuration command from start to end: the options are copied into a CfgArgs, load
// brings in the table or section, the output is opened, and one do_ function carries out the
// action. An action changes the table in memory and raises a changed flag; AG_CLI_cfg saves once
// afterwards if the flag is set. Options are taken out of the argument list by ag_cli_get_param,
// which the network client shares along with the usage switch. A second entry point copies a fixed
// set of agent settings into CONFIG and saves that table whatever was set.
constexpr std::size_t kSize = AG_CLI_VALUE_SIZE;

// The flag is allocated once and not destroyed, so it stays usable while other static objects are
// torn down at exit. The static initialisation is thread-safe, and the atomic lets one thread
// switch the texts while another reads the flag.
std::atomic<bool>& help_on() {
    static auto& on = *new std::atomic<bool>(true);
    return on;
}

// Works in place. The cast to unsigned char is needed because toupper is undefined for negative
// values, which a plain char above 127 can be.
void upper(char* text) {
    for (char* p = text; *p != '\0'; ++p) *p = static_cast<char>(std::toupper(static_cast<unsigned char>(*p)));
}

// A key is the first word of its table line and a value the rest of that line: a key with a
// blank or a control character, or a value with a line break, would write other lines.
bool storable(const char* key, const char* value) {
    for (const char* p = key; *p != '\0'; ++p) {
        const auto c = static_cast<unsigned char>(*p);
        if (std::isspace(c) || std::iscntrl(c)) return false;
    }
    // Blanks and tabs inside a value are fine, since the value runs to the end of its line; only
    // CR and LF would end it early.
    return std::strpbrk(value, "\r\n") == nullptr;
}

// The options of one run, each empty when not given. The buffers add up to about 24 KB, which is
// why AG_CLI_cfg keeps the object on the heap.
struct CfgArgs {
    char table[kSize] = "";
    char subtable[kSize] = "";
    char action[kSize] = "";
    char parameter[kSize] = "";
    char value[kSize] = "";
    char crypt[kSize] = "";
    char quiet[kSize] = "";
    char mode[kSize] = "";
    char dest[kSize] = "";
    char requester[kSize] = "";
    // Room for two texts of up to 2047 characters, the two brackets and the terminator: 4097 of
    // the 4098 bytes.
    char shown[2 * kSize + 2] = "";   // the table as messages name it
};

// The file of a table: DATA\<table>.dat.
std::string table_path(const char* table) { return std::string("DATA\\") + table + ".dat"; }

// The entries of one section of DATA\<table>.dat walked in file order; false when the file or
// the section cannot be read.
template <typename Fn>
bool each_section_entry(const char* table, const char* subtable, Fn fn) {
    // The file is read afresh into a private list, so the walk shows what is on disk and does not
    // depend on the table held in memory.
    const std::string path = table_path(table);
    ULVLIST_handle_typ all{};
    ULVLIST_init(&all);
    bool ok = GM_PARAM_subtable_load_file(&all, path.c_str()) == GM_RC_OK;
    ULVLIST_handle_typ* entries = nullptr;
    if (ok) ok = GM_PARAM_subtable_list_find(&all, subtable, &entries) == GM_RC_OK && entries != nullptr;
    if (ok) {
        // The walk uses a copy of the list handle, so the reset and the steps act on the copy and
        // not on the handle found.
        ULVLIST_handle_typ walk = *entries;
        GM_PARAM_list_reset(&walk);
        char* key = nullptr;
        char* value = nullptr;
        while (GM_PARAM_list_next(&walk, &key, &value) == GM_RC_OK) fn(key, value);
    }
    // Cleared only after the walk, because entries was obtained from this list; it also runs when
    // the load or the search failed.
    GM_PARAM_subtable_list_clear(&all);
    return ok;
}

template <typename Fn>
void each_table_entry(const char* table, Fn fn) {
    GM_PARAM_table* record = nullptr;
    if (GM_PARAM_table_find(&record, table) != GM_RC_OK || record == nullptr) return;
    ULVLIST_handle_typ walk = record->entries;
    GM_PARAM_list_reset(&walk);
    char* key = nullptr;
    char* value = nullptr;
    while (GM_PARAM_list_next(&walk, &key, &value) == GM_RC_OK) fn(key, value);
}

// Why a change to the table (or to its section) cannot be saved without a loss, else empty: a
// save of the whole table writes it flat and drops the sections of a sectioned file, and a save
// of a section writes the sections only and drops the entries a file holds outside them.
std::string shape_loss(const CfgArgs& a) {
    const std::string path = table_path(a.table);
    GM_PARAM_file_shape shape;
    if (GM_PARAM_file_shape_of(path.c_str(), &shape) != GM_RC_OK) return "";   // no file: nothing to lose
    if (a.subtable[0] == '\0' && shape.sections)
        return std::string("table ") + a.table + " is divided into sections: name one with -SUBTABLE";
    if (a.subtable[0] != '\0' && shape.loose_entries)
        return std::string("table ") + a.table +
               " holds parameters outside sections, which a save of one section would lose";
    return "";
}

// Gets the value in its stored form, scrambled if it was stored so. No size is passed on, so value
// must have AG_CLI_VALUE_SIZE bytes.
int current_value(const CfgArgs& a, char* value) {
    return a.subtable[0] != '\0' ? GM_PARAM_subtable_get(a.table, a.subtable, a.parameter, value)
                                 : GM_PARAM_get(a.table, a.parameter, value);
}

// Checks come first, then the change in memory, then the log record; *changed is set only at the
// end, so a refusal or an equal value causes no save.
int do_update(CfgArgs& a, bool* changed) {
    if (a.value[0] == '\0') {
        OS_MSG_print("Parameter -%s is missing", "VALUE");
        return GM_RC_FAIL;
    }
    const bool crypt = std::strcmp(a.crypt, "Y") == 0;
    // A value counts as secret when it is to be scrambled or when its name is private in this
    // table; messages and the log then show the mask text.
    const bool secret = crypt || ULVAPI_UTILS_is_private_entry(a.table, a.parameter);
    // Measured on the clear text, before scrambling: 64 characters pass and become 128 digits, 65
    // are refused.
    if (crypt && std::strlen(a.value) > static_cast<std::size_t>(AG_CLI_CRYPT_MAX)) {
        OS_MSG_print("Value of parameter '%s' is longer than the %d characters that can be encrypted", a.parameter,
                     AG_CLI_CRYPT_MAX);
        return GM_RC_FAIL;
    }
    if (crypt) {
        // Zero-filled so that the bytes after the value are defined when the scrambler works on
        // the field in place.
        char scrambled[kSize] = {};
        std::snprintf(scrambled, sizeof scrambled, "%s", a.value);
        GM_PARAM_scramble_value(scrambled);
        // From here on a.value is the stored form, and the checks, the comparison and the set
        // below all work on it.
        std::snprintf(a.value, sizeof a.value, "%s", scrambled);
        OS_DIAG_trace("Value encrypted='%s'", ULVAPI_UTILS_PRIVATE_TEXT);
    }
    const char* logged = secret ? ULVAPI_UTILS_PRIVATE_TEXT : a.value;
    if (!storable(a.parameter, a.value)) {
        OS_MSG_print("Failed to set parameter '%s' in table %s to value '%s'", a.parameter, a.shown, logged);
        return GM_RC_FAIL;
    }
    if (const std::string why = shape_loss(a); !why.empty()) {
        OS_MSG_print("Failed to set parameter '%s' in table %s to value '%s': %s", a.parameter, a.shown, logged,
                     why.c_str());
        return GM_RC_FAIL;
    }
    char old[kSize] = "";
    // With CRYPT Y this compares scrambled text with scrambled text. A parameter that does not
    // exist yet fails the read and goes on to be set.
    if (current_value(a, old) == GM_RC_OK && std::strcmp(old, a.value) == 0) {
        OS_MSG_print("Value of parameter '%s' in table %s is already '%s'. No update required", a.parameter, a.shown,
                     logged);
        return GM_RC_OK;
    }
    const int rc = a.subtable[0] != '\0' ? GM_PARAM_subtable_set(a.table, a.subtable, a.parameter, a.value)
                                         : GM_PARAM_set(a.table, a.parameter, a.value);
    if (rc != GM_RC_OK) {
        OS_MSG_print("Failed to set parameter '%s' in table %s to value '%s'", a.parameter, a.shown, logged);
        return rc;
    }
    // Written once the change in memory has succeeded; the save follows in AG_CLI_cfg.
    GM_LOG_write_msg("0037", a.parameter, a.shown, logged, a.requester);
    *changed = true;
    return GM_RC_OK;
}

// Passes the layer's code through, so a missing parameter ends the command with GM_RC_END rather
// than the general failure, and the message says so.
int do_delete(const CfgArgs& a, bool* changed) {
    if (const std::string why = shape_loss(a); !why.empty()) {
        OS_MSG_print("Failed to delete parameter '%s' from table %s: %s", a.parameter, a.shown, why.c_str());
        return GM_RC_FAIL;
    }
    const int rc = a.subtable[0] != '\0' ? GM_PARAM_subtable_delete_entry(a.table, a.subtable, a.parameter)
                                         : GM_PARAM_delete(a.table, a.parameter);
    if (rc != GM_RC_OK) {
        OS_MSG_print("Failed to delete parameter '%s' from table %s%s", a.parameter, a.shown,
                     rc == GM_RC_END ? ": parameter was not found" : "");
        return rc;
    }
    // The empty third text stands where an update logs its new value.
    GM_LOG_write_msg("0037", a.parameter, a.shown, "", a.requester);
    *changed = true;
    return GM_RC_OK;
}

// The parameter is a wildcard pattern here, and values are printed as stored, so scrambled ones
// stay scrambled. No match still returns success, with just the heading or, with QUIET_MODE Y,
// nothing.
int do_display(const CfgArgs& a, std::FILE* out) {
    if (std::strcmp(a.quiet, "Y") != 0) {
        OS_REPORT_printf(out, "\n%-20s\t%s\n", "PARAMETER", "VALUE");
        // The precisions cut the 40 dashes to 20 under the name column and leave 40 under the
        // value column.
        OS_REPORT_printf(out, "%-20.20s\t%.40s\n", "----------------------------------------",
                         "----------------------------------------");
    }
    auto print = [&](const char* key, const char* value) {
        if (key != nullptr && GM_STR_wildcard_match(key, a.parameter) == 1)
            OS_REPORT_printf(out, "%-20s\t%s\n", key, value != nullptr ? value : "");
    };
    if (a.subtable[0] != '\0')
        each_section_entry(a.table, a.subtable, print);
    else
        each_table_entry(a.table, print);
    return GM_RC_OK;
}

int do_internal(const CfgArgs& a, std::FILE* out) {
    // The clear text is shown only when CRYPT Y is given as well, so ACTION INTERNAL alone is
    // refused.
    if (std::strcmp(a.crypt, "Y") != 0) {
        OS_MSG_print("Invalid use of %s %s", "ACTION", "INTERNAL");
        return GM_RC_FAIL;
    }
    char value[kSize] = "";
    const int rc = current_value(a, value);
    if (rc != GM_RC_OK) {
        OS_MSG_print("Parameter '%s' was not found in the table '%s'", a.parameter, a.shown);
        return rc;
    }
    // Works on the local copy, so the table in memory keeps the scrambled text.
    GM_PARAM_unscramble_value(value);
    OS_REPORT_printf(out, "%-20s\t%s\n", a.parameter, value);
    return GM_RC_OK;
}

// The table (or its section) ready for the action; 1, or the failure with its message printed.
int load(const CfgArgs& a) {
    if (a.subtable[0] == '\0') {
        const int rc = GM_PARAM_load(a.table, GM_PARAM_LOAD_FORCE);
        if (rc != GM_RC_OK) OS_MSG_print("Failed to load table %s", a.table);
        return rc;
    }
    const std::string path = table_path(a.table);
    // Brings all sections into memory, which the later get, set, delete and save of one section
    // work on.
    const int rc = GM_PARAM_subtable_load(a.table, GM_PARAM_LOAD_FORCE);
    if (rc != GM_RC_OK) {
        OS_MSG_print("Failed to load table from file '%s'.", path.c_str());
        return rc;
    }
    if (std::strcmp(a.action, "UPDATE") == 0) return GM_RC_OK;   // a missing section is created
    // The empty callback makes this a pure existence check: it fails if the section cannot be
    // found. DISPLAY can therefore ignore the result of its own walk.
    if (!each_section_entry(a.table, a.subtable, [](const char*, const char*) {})) {
        OS_MSG_print("Failed to read subtable '%s'.", a.subtable);
        return GM_RC_FAIL;
    }
    return GM_RC_OK;
}

// CONFIG is not consulted, so these options must stand on the command line; an empty value counts
// as missing.
int mandatory(ULVLIST_handle_typ* args, const char* name, char* value) {
    if (ag_cli_get_param(args, name, value, false) == GM_RC_OK) return GM_RC_OK;
    OS_MSG_print("Parameter %s is mandatory.", name);
    return GM_RC_FAIL;
}

}  // namespace

// Taking an option also removes it from the list, so what remains after the known options are
// parameters for the back end. The value is empty on every failure, which lets callers ignore the
// result for optional ones.
int ag_cli_get_param(ULVLIST_handle_typ* list, const char* name, char* value, bool config_fallback) {
    value[0] = '\0';
    char* found = nullptr;
    int rc = GM_RC_FAIL;
    if (list != nullptr && GM_PARAM_list_get_ptr(list, name, &found) == GM_RC_OK && found != nullptr) {
        // Copied before the delete below, since found points to the list's own text. Text beyond
        // 2047 characters is cut.
        std::snprintf(value, kSize, "%s", found);
        GM_PARAM_list_delete(list, name);
        rc = GM_RC_OK;
    } else if (config_fallback) {
        rc = GM_PARAM_get("CONFIG", name, value);
    }
    // An option given with an empty value ends here as a failure: it was found in the list, so
    // CONFIG was not asked.
    if (rc == GM_RC_OK && value[0] == '\0') rc = GM_RC_FAIL;
    if (rc != GM_RC_OK) {
        value[0] = '\0';
        OS_DIAG_TRACE(4, "-%s value is not specified.", name);
    }
    return rc;
}

bool ag_cli_help_on() { return help_on(); }

void AG_CLI_help_disable() { help_on() = false; }
void AG_CLI_help_enable() { help_on() = true; }

// The order matters: options are read and the list freed, names upper-cased, the table loaded, the
// output opened, the action run, the table saved if changed, the output closed.
int AG_CLI_cfg(int argc, char** argv) {
    ULVLIST_handle_typ args{};
    if (GM_PARAM_load_args(&args, argc, argv) != GM_RC_OK) {
        OS_MSG_print("Failed to load arguments.");
        return GM_RC_FAIL;
    }
    auto a = std::make_unique<CfgArgs>();
    int rc = mandatory(&args, "TABLE", a->table);
    if (rc == GM_RC_OK) {
        ag_cli_get_param(&args, "SUBTABLE", a->subtable, false);
        rc = mandatory(&args, "ACTION", a->action);
    }
    if (rc == GM_RC_OK) rc = mandatory(&args, "PARAMETER", a->parameter);
    if (rc != GM_RC_OK) {
        GM_PARAM_list_clear(&args);
        return rc;
    }
    // Results are ignored because an option that is not given leaves an empty text, which the
    // actions test for.
    ag_cli_get_param(&args, "VALUE", a->value, false);
    ag_cli_get_param(&args, "CRYPT", a->crypt, false);
    ag_cli_get_param(&args, "QUIET_MODE", a->quiet, true);
    ag_cli_get_param(&args, "OUTPUT_MODE", a->mode, true);
    ag_cli_get_param(&args, "OUTPUT_DEST", a->dest, true);
    // The requester goes into the log record; without the option and the CONFIG key it is the
    // program's name from the command line.
    if (ag_cli_get_param(&args, "REQUESTER", a->requester, true) != GM_RC_OK && argc > 0 && argv[0] != nullptr)
        std::snprintf(a->requester, sizeof a->requester, "%s", argv[0]);
    GM_PARAM_list_clear(&args);
    // The actions compare with capital literals, so "-ACTION update" works. Table, parameter,
    // value, destination and requester keep their case.
    for (char* t : {a->subtable, a->action, a->crypt, a->quiet, a->mode}) upper(t);
    if (a->subtable[0] != '\0')
        std::snprintf(a->shown, sizeof a->shown, "%s[%s]", a->table, a->subtable);
    else
        std::snprintf(a->shown, sizeof a->shown, "%s", a->table);

    rc = load(*a);
    if (rc != GM_RC_OK) return rc;
    std::FILE* out = nullptr;
    // Opened after the load, so a table that cannot be loaded leaves the output untouched.
    if (OS_REPORT_open(a->dest, a->mode[0] != '\0' ? a->mode : nullptr, &out) != GM_RC_OK) {
        OS_MSG_print("Failed to open the output '%s'.", a->dest);
        return GM_RC_FAIL;
    }
    bool changed = false;
    if (std::strcmp(a->action, "UPDATE") == 0) {
        rc = do_update(*a, &changed);
    } else if (std::strcmp(a->action, "DELETE") == 0) {
        rc = do_delete(*a, &changed);
    } else if (std::strcmp(a->action, "DISPLAY") == 0) {
        rc = do_display(*a, out);
    } else if (std::strcmp(a->action, "INTERNAL") == 0) {
        rc = do_internal(*a, out);
    } else {
        OS_MSG_print("Invalid value %s specified for parameter -%s", a->action, "ACTION");
        rc = GM_RC_FAIL;
    }
    if (changed) {
        // The save must match the way the table was loaded and changed: by sections or flat.
        const int saved = a->subtable[0] != '\0' ? GM_PARAM_subtable_save(a->table) : GM_PARAM_save(a->table);
        if (saved == GM_RC_OK) {
            OS_REPORT_printf(out, "Configuration table '%s' saved.\n", a->shown);
        } else {
            OS_REPORT_printf(out, "Failed to save Configuration table '%s'.\n", a->shown);
            // A failed save overrides the action's success, so the exit status tells that the
            // change did not reach the file.
            rc = saved;
        }
    }
    OS_REPORT_close(out);
    return rc;
}

void AG_CLI_cfg_help() {
    if (!help_on()) return;
    OS_MSG_print("Usage:");
    OS_MSG_print("%s", OS_PROC_get_name());
    OS_MSG_print("\t-%-20s \t<Configuration Table Name>", "TABLE");
    OS_MSG_print("\t-%-20s \t<Action: %s | %s | %s>", "ACTION", "UPDATE", "DELETE", "DISPLAY");
    OS_MSG_print("\t-%-20s \t<Parameter Name>", "PARAMETER");
    OS_MSG_print("\t[-%-20s \t<Parameter Value>]", "VALUE");
    OS_MSG_print("\t[-%-20s \t<Output Mode> [-%s  <Output Destination>]]", "OUTPUT_MODE", "OUTPUT_DEST");
    OS_MSG_print("\t[-%-20s \t<Debug Level>]", "DBGLVL");
    OS_MSG_print("\t[-%-20s \t<Quiet Mode: %s | %s>]", "QUIET_MODE", "Y", "N");
}

// A refused value is reported and skipped while the others go on; the result is that of the save
// alone.
int AG_CLI_set_agent_params(int argc, char** argv) {
    ULVLIST_handle_typ args{};
    if (GM_PARAM_load_args(&args, argc, argv) != GM_RC_OK) {
        OS_MSG_print("Failed to load arguments.");
        return GM_RC_FAIL;
    }
    // The save below writes the whole table, so its present entries are loaded first.
    GM_PARAM_load("CONFIG", GM_PARAM_LOAD_FORCE);
    char value[kSize];
    for (const char* name : {"CM_APPL_TYPE", "AGCMNDATA", "ATCMNDATA", "QRNSHOST", "QRNPERMHOSTS", "EVENT_TIMEOUT"}) {
        // With the CONFIG fallback, a name missing from the command line is set to the value it
        // already has; one missing in both places is skipped.
        if (ag_cli_get_param(&args, name, value, true) != GM_RC_OK) continue;
        if (!storable(name, value)) {
            OS_MSG_print("Failed to set parameter '%s' in table %s to value '%s'", name, "CONFIG", value);
            continue;
        }
        GM_PARAM_set("CONFIG", name, value);
    }
    if (ag_cli_get_param(&args, "DEBUG", value, true) == GM_RC_OK) {
        // Passes when the leading run of digits is the whole text: "12" gives 2 and 2, "-1" gives
        // 0 and 2 and is refused. An empty text does not get this far.
        if (std::strspn(value, "0123456789") == std::strlen(value))
            GM_PARAM_set("CONFIG", "DEBUG", value);
        else
            OS_MSG_print("Parameter '%s' Value '%s' is not positive number. Not Set.", "DEBUG", value);
    }
    GM_PARAM_list_clear(&args);
    const int rc = GM_PARAM_save("CONFIG");
    if (rc == GM_RC_OK)
        OS_REPORT_printf(stdout, "Configuration table '%s' saved.\n", "CONFIG");
    else
        OS_REPORT_printf(stdout, "Failed to save Configuration table '%s'.\n", "CONFIG");
    return rc;
}
