// The daily configuration validity check: CONFIG and the control module's table against the
// rules of DATA\PARAMMAP.dat; problems are raised as X-alerts, and a configuration that passed
// is copied to DATA\CFG_BACKUP.
#include <cctype>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <string>
#include <vector>

#include "runtime/agent/util/ag_table_name.h"
#include "runtime/agent/services/ag_newday.h"
#include "runtime/core/gm_param.h"
#include "runtime/core/os_diag.h"
#include "runtime/core/ulv_private.h"

namespace {

constexpr const char* kBackupDir = "DATA\\CFG_BACKUP";
constexpr const char* kRulesFile = "DATA\\PARAMMAP.dat";
constexpr const char* kComponent = "QRN_AGENT";
constexpr const char* kSubComponent = "Configuration_files_check";
// Longest parameter name the check loop can hold; a longer entry in kChecked would be cut by
// snprintf and then looked up under the shortened name.
constexpr std::size_t kNameWidth = 64;
// Callers format into larger buffers, so a long value or message loses the end of its text here,
// starting with the hint about where to restore from.
constexpr std::size_t kAlertText = 255;

// The parameters checked, in the order they are checked.
constexpr const char* kChecked[] = {
    "CODE_VERSION", "AGENT_DIR", "QRNSHOST", "QRNPERMHOSTS", "AGCMNDATA", "ATCMNDATA", "LISTEN_INTERFACE",
    "ALLOW_COMM_INIT", "PERSISTENT_CONNECTION", "DBGLVL", "EVENT_TIMEOUT", "CM_APPL_TYPE", "PROTOCOL_VERSION",
    "COMMRETCNT", "NOFORK", "QRNENV_PREFIX", "FD_NUMBER", "CMLIST", "USE_JOB_VARIABLES", "LOGKEEPDAYS",
    "COMM_TRACE", "QRNS_ADDR_MODE", "AG_LOG_ON", "LOGICAL_AGENT_NAME", "UTTIMEOUT", "FIX_NUMBER",
    "AGENT_TO_SERVER_CONNECT", "COMMOPT", "AR_AG_COMM_PORT", "AR_AT_COMM_PORT", "AR_UT_COMM_PORT",
    "TRACKER_EVENT_PORT", "WATCHDOG_ENABLED", "I18N", "WKL_SLEEP_INTERVAL", "WKL_HB_INTERVAL",
    "WKL_CPU_SAMPLE_NUM", "WKL_CPU_SAMPLE_INTERVAL", "MEASURE_USAGE_DAYS", "CMACC_AV_INTERVAL",
    "CMACC_UNAV_INTERVAL", "CHANGE_TO_USER_HOMEDIR", "RUN_USER_LOGON_SCRIPT", "CM_LIB_NAME", "CONNECT_ONCE",
    "OUTPUT_NAME", "VERSION", "APPLICATION_VERSION", "LOGON_AS_USER", "DFTPRT", "DOMAIN", "WRAP_PARAM_QUOTES",
    "DOMAIN_SERVER", "JOB_STATISTIC", "MAIL_PASSWORD", "MAIL_PROFILE", "CM_DIR", "ZIZ_DETAILS_TO_OUTPUT",
    "ZIZ_CONN_TRY", "ZIZ_CONN_TOUT", "ZIZ_CLEAN_ENV", "ZIZ_OUTPUT_DIR", "ZIZ_SYNC_TOUT", "ZIZ_OVMS_DEFAULT_QUEUE",
    "ZIZ_OVMS_SETVERIFY", "JOB_WAIT", "SMTP_PORT_NUMBER", "SMTP_SENDER_EMAIL", "ECHO_OUTPUT"};
// Adding or removing a name above must change this number too, otherwise the build stops.
static_assert(std::size(kChecked) == 69);

// Cuts the text and sends it through the hook table, so tests can catch alerts. The result of the
// send is dropped: an alert that could not be sent changes neither the check's result nor its
// course.
void alert(int id, const char* severity, const std::string& text) {
    const std::string cut = text.substr(0, kAlertText);
    ag_newday_hooks().send_alert(kComponent, kSubComponent, id, severity, cut.c_str(), 1);
}

std::string upper(std::string text) {
    for (char& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return text;
}

std::string rtrim(const std::string& text) {
    const std::size_t end = text.find_last_not_of(' ');
    return end == std::string::npos ? std::string() : text.substr(0, end + 1);
}

// Splits at runs of spaces and tabs, so repeated separators give no empty words and a blank text
// gives an empty list.
std::vector<std::string> words(const std::string& text) {
    std::vector<std::string> out;
    std::size_t at = 0;
    while (at < text.size()) {
        const std::size_t start = text.find_first_not_of(" \t", at);
        if (start == std::string::npos) break;
        std::size_t end = text.find_first_of(" \t", start);
        if (end == std::string::npos) end = text.size();
        out.push_back(text.substr(start, end - start));
        at = end;
    }
    return out;
}

// A decimal number with an optional sign and nothing else.
bool parse_number(const std::string& text, long long* out) {
    std::size_t i = 0;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) ++i;
    // A lone sign or an empty text is no number. At most 18 digits are taken because every such
    // value fits a long long, so atoll below cannot overflow. *out is left untouched on failure.
    if (i == text.size() || text.size() - i > 18) return false;
    for (std::size_t j = i; j < text.size(); ++j) {
        if (!std::isdigit(static_cast<unsigned char>(text[j]))) return false;
    }
    *out = std::atoll(text.c_str());
    return true;
}

// Applies the rule type from the Validation entry to the value. limits means something different
// per type: a range for 1 and 11, a word list for 2, a maximum length for 34. A type not listed
// here accepts every value.
bool valid(int type, const std::string& value, const std::string& limits) {
    switch (type) {
        case 1:
        case 11: {
            long long v = 0;
            // Only the part before the first slash is tested: "7005/30" is checked as 7005.
            // Without a slash find gives npos and substr takes the whole value.
            if (!parse_number(value.substr(0, value.find('/')), &v)) return false;
            std::vector<long long> bounds;
            for (const std::string& w : words(limits)) {
                long long n = 0;
                // Words that are not numbers are skipped, so "0 - 100" gives the bounds 0 and 100.
                // Written as "0-100" it is one unparsable word, gives no bounds and rejects every
                // value.
                if (parse_number(w, &n)) bounds.push_back(n);
            }
            if (bounds.empty()) return false;
            // A single number makes no range, so the value only has to be numeric. With two, both
            // ends are included, and further numbers are ignored.
            if (bounds.size() == 1) return true;
            return bounds[0] <= v && v <= bounds[1];
        }
        case 2: {
            if (limits == "!DO-NOT-CHANGE-THIS-PARAMETER!") return true;
            // An empty value is looked up as two quote characters, so a rule permits it by listing
            // "" among its words. Both sides are upper-cased, which makes the match ignore case.
            const std::string v = value.empty() ? std::string("\"\"") : upper(value);
            for (const std::string& w : words(limits)) {
                if (upper(w) == v) return true;
            }
            return false;
        }
        case 4:
            // Only the first character counts, in either case: "Y", "yes" and "No" all pass, while
            // an empty value fails.
            return !value.empty() && (std::toupper(static_cast<unsigned char>(value[0])) == 'Y' ||
                                      std::toupper(static_cast<unsigned char>(value[0])) == 'N');
        case 13: {
            // Unlike parse_number this takes no sign, so "+5" fails here but would pass as type 1
            // with a fitting range.
            if (value.empty() || value.size() > 18) return false;
            for (char c : value) {
                if (!std::isdigit(static_cast<unsigned char>(c))) return false;
            }
            return true;
        }
        case 31:
            return !rtrim(value).empty();
        case 32:
            return value.find(' ') == std::string::npos;
        case 34:
            // Trailing spaces do not count towards the length. Limits that do not start with a
            // number read as 0, and then only a blank value passes.
            return rtrim(value).size() <= static_cast<std::size_t>(std::atoll(limits.c_str()));
        default:
            return true;
    }
}

// Gives an empty string when the entry cannot be read, so callers cannot tell a missing entry from
// an empty one.
std::string rule(ULVLIST_handle_typ* rules, const char* section, const char* key) {
    char value[GM_PARAM_DLIST_ENTRY_MAX + 1] = "";
    if (GM_PARAM_subtable_list_get(rules, section, key, value, static_cast<int>(sizeof value)) != 1) return "";
    return value;
}

bool has_section(ULVLIST_handle_typ* rules, const char* section) {
    ULVLIST_handle_typ* entries = nullptr;
    return GM_PARAM_subtable_list_find(rules, section, &entries) == 1 && entries != nullptr;
}

// The table's file read into list: 1, or 2 after its alert.
int load_table(const char* table, bool first, ULVLIST_handle_typ* list) {
    const std::string path = std::string("DATA\\") + table + ".dat";
    std::uint32_t size = 0;
    int spare = 0;
    char cdate[OS_FILE_CDATE_SIZE] = "";
    char mdate[OS_FILE_MDATE_SIZE] = "";
    // The module's table is named in CONFIG: a name that could leave DATA counts as missing.
    const bool name_ok = table[0] == '\0' || AG_ADMIN_table_name_ok(table);
    // The name test comes first so that a refused name is never looked up on disk. An empty name
    // skips that test and is looked up as DATA\.dat.
    if (!name_ok || OS_FILE_stat(path.c_str(), &size, &spare, cdate, mdate) != 1) {
        char text[1024];
        std::snprintf(text, sizeof text,
                      first ? "Configuration file '%s' does not exist. Configuration files can be restored from %s "
                            : "Configuration file '%s' does not exist. Configuration files can be restored from %s.",
                      path.c_str(), kBackupDir);
        alert(121, "S", text);
        return 2;
    }
    if (GM_PARAM_load_file_option1(list, path.c_str(), 1) != 1) {
        char text[1024];
        std::snprintf(text, sizeof text,
                      first ? "Failed to load configuration file %s. Configuration files can be restored from %s."
                            : "Failed to load OS configuration file %s. Configuration files can be restored from %s.",
                      path.c_str(), kBackupDir);
        alert(124, "W", text);
        return 2;
    }
    return 1;
}

// Takes the table name, not the path. first only selects the trace text; a failed load and a
// failed copy give the same result 2.
int backup(const char* table, bool first) {
    static const char* const fn = "ag_newday_config_validity_check";
    // The backup copies the cached table: make sure it is there.
    int rc = GM_PARAM_load(table, GM_PARAM_LOAD_NOFORCE);
    if (rc == 1) rc = OS_FILE_save_config_backup(table);
    if (rc != 1) {
        if (first) {
            OS_DIAG_trace("%s: Failed to backup configuration file '%s' ", fn, table);
        } else {
            OS_DIAG_trace("%s: Failed to backup OS configuration file '%s' ", fn, table);
        }
        return 2;
    }
    return 1;
}

}  // namespace

// A parameter without a section in the rules, or whose Validation entry is missing or not a
// number, counts as valid. A null value is checked as an empty one.
int ag_newday_check_config_param(const char* name, const char* value, ULVLIST_handle_typ* rules) {
    if (name == nullptr || rules == nullptr || !has_section(rules, name)) return 1;
    const std::string limits = rule(rules, name, "Limits");
    const std::string type = rule(rules, name, "Validation");
    const std::string message = rule(rules, name, "ErrMsg");
    long long kind = 0;
    if (!parse_number(type, &kind)) return 1;
    const std::string v = value != nullptr ? value : "";
    if (valid(static_cast<int>(kind), v, limits)) return 1;
    char text[2048];
    std::snprintf(text, sizeof text,
                  "Configuration parameter '%s' value [%s] is not valid: %s. Configuration files can be restored "
                  "from %s ",
                  name, ULVAPI_UTILS_traceable_value(nullptr, name, v.c_str()), message.c_str(), kBackupDir);
    alert(123, "S", text);
    return 0;
}

// Loads both tables and the rules, then checks each name in kChecked against the merged values.
// Invalid values show only as alerts and a skipped backup; the result stays 1 for them.
int ag_newday_config_validity_check(const char* first_table, const char* second_table) {
    static const char* const fn = "ag_newday_config_validity_check";
    const char* second = second_table != nullptr ? second_table : "";
    ULVLIST_handle_typ first_list;
    ULVLIST_handle_typ second_list;
    ULVLIST_handle_typ rules;
    // All three lists are initialised before the first load because the clean-up at the end clears
    // them on every path, even when an early load failed.
    ULVLIST_init(&first_list);
    ULVLIST_init(&second_list);
    ULVLIST_init(&rules);
    int rc = load_table(first_table, true, &first_list);
    if (rc == 1) rc = load_table(second, false, &second_list);
    if (rc == 1 && GM_PARAM_subtable_load_file(&rules, kRulesFile) != 1) {
        OS_DIAG_trace("%s Failed to get validation parameters from file '%s'", fn, kRulesFile);
        rc = 2;
    }
    if (rc == 1) {
        bool all_valid = true;
        for (const char* checked : kChecked) {
            char name[kNameWidth + 1];
            std::snprintf(name, sizeof name, "%s", checked);
            char value[GM_PARAM_DLIST_ENTRY_MAX + 1] = "";
            bool found = GM_PARAM_list_get(&first_list, name, value, static_cast<int>(sizeof value)) == 1;
            char other[GM_PARAM_DLIST_ENTRY_MAX + 1] = "";
            // The second table overrides the first: with DBGLVL 0 in the first and 3 in the
            // second, 3 is checked. The separate buffer keeps the first table's value intact when
            // this lookup fails.
            if (GM_PARAM_list_get(&second_list, name, other, static_cast<int>(sizeof other)) == 1) {
                std::snprintf(value, sizeof value, "%s", other);
                found = true;
            }
            if (!found) {
                char text[1024];
                std::snprintf(text, sizeof text,
                              "Configuration parameter '%s' is missing in configuration file. Configuration files "
                              "can be restored from %s.",
                              name, kBackupDir);
                alert(122, "W", text);
                // A missing parameter raises its alert but leaves all_valid alone, so by itself it
                // does not hold back the backup.
                continue;
            }
            if (ag_newday_check_config_param(name, value, &rules) == 0) all_valid = false;
        }
        if (all_valid) {
            if (backup(first_table, true) != 1) rc = 2;
            // Tried even when the first backup failed, so one bad copy does not cost the other;
            // either failure gives 2.
            if (backup(second, false) != 1) rc = 2;
        }
    }
    GM_PARAM_list_clear(&first_list);
    GM_PARAM_list_clear(&second_list);
    GM_PARAM_subtable_list_clear(&rules);
    return rc;
}
