// The services the message layer takes from the agent core and the agent services, behind one
// hook table until those subsystems land: the persistent-router test and the served application
// types read the configuration as the agent core does; recording an account's availability is a
// stand-in that says so.
#include <atomic>
#include <cstring>

#include "runtime/core/gm_param.h"
#include "runtime/core/os_diag.h"
#include "runtime/dsect/ag_dsect_msg.h"
#include "runtime/agent/services/ag_avstat.h"
#include "runtime/agent/listener/ag_main.h"

namespace {

// The listener's decision (taken once when it starts; read from CONFIG before).
int default_is_persistent_ar_ag() { return ag_main_persistent_ar_ag(); }

// CMLIST holds the served types separated by commas, semicolons or blanks.
bool listed(const char* list, const char* type) {
    const std::size_t n = std::strlen(type);
    const char* p = list;
    while (*p != '\0') {
        while (*p == ',' || *p == ';' || *p == ' ') ++p;
        const char* start = p;
        while (*p != '\0' && *p != ',' && *p != ';' && *p != ' ') ++p;
        if (static_cast<std::size_t>(p - start) == n && n > 0 && std::strncmp(start, type, n) == 0) return true;
    }
    return false;
}

int default_validate_appltype(const char* appl_type, int alert) {
    static const char* const fn = "AG_WATCH_validate_appltype";
    if (appl_type == nullptr || appl_type[0] == '\0' || std::strlen(appl_type) >= 32) return 2;
    if (std::strcmp(appl_type, "*INT") == 0) return 1;
    char value[GM_PARAM_GET_SIZE] = "";
    if (GM_PARAM_get_sized("CONFIG", "CMLIST", value, sizeof value) == 1 && listed(value, appl_type)) return 1;
    if (GM_PARAM_subtable_get("APPLMAP", "APPLTYPE", appl_type, value) == 1) return 1;
    // Alerts belong to the agent core: with alert set the refusal is traced instead.
    if (alert != 0) OS_DIAG_trace("%s: application type '%s' is not served by the agent", fn, appl_type);
    return 2;
}

std::atomic<decltype(AG_DSECT_AGENT_HOOKS::is_persistent_ar_ag)> g_persistent{default_is_persistent_ar_ag};
std::atomic<decltype(AG_DSECT_AGENT_HOOKS::validate_appltype)> g_validate{default_validate_appltype};
std::atomic<decltype(AG_DSECT_AGENT_HOOKS::set_account_status)> g_avstat{gm_avstat_record_account_status};

}  // namespace

void AG_DSECT_set_agent_hooks(const AG_DSECT_AGENT_HOOKS* hooks) {
    static const AG_DSECT_AGENT_HOOKS kNone{};
    const AG_DSECT_AGENT_HOOKS& h = hooks != nullptr ? *hooks : kNone;
    g_persistent.store(h.is_persistent_ar_ag != nullptr ? h.is_persistent_ar_ag : default_is_persistent_ar_ag);
    g_validate.store(h.validate_appltype != nullptr ? h.validate_appltype : default_validate_appltype);
    g_avstat.store(h.set_account_status != nullptr ? h.set_account_status : gm_avstat_record_account_status);
}

int AG_MAIN_is_persistent_ar_ag() { return g_persistent.load()(); }
int AG_WATCH_validate_appltype(const char* appl_type, int alert) { return g_validate.load()(appl_type, alert); }
int GM_AVSTAT_set_account_status(char* record, unsigned status) { return g_avstat.load()(record, status); }
