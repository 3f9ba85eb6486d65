// FIPS mode requests: the agent's FIPS state and the lists of FIPS-enabled and FIPS-disabled
// control modules in CONFIG, switched module by module through each module's FIPS object.
#include <cctype>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "runtime/agent/cm/ag_attach.h"
#include "runtime/agent/services/ag_general.h"
#include "runtime/core/gm_log.h"
#include "runtime/core/gm_param.h"
#include "runtime/core/gm_str.h"
#include "runtime/core/gm_time.h"
#include "runtime/core/gm_wildcard.h"
#include "runtime/core/os_diag.h"
#include "runtime/dsect/ag_dsect.h"
#include "runtime/os/os_proc.h"

namespace {

using Names = std::vector<std::string>;

// Blanks of every kind around a value.
std::string trim(const std::string& s) { return GM_STR_trimmed(s, " \t\n\v\f\r"); }

// The entries of a '|' list, blanks around each removed, empty entries left out.
Names split(const std::string& list) {
    Names out;
    // The bound is inclusive so that a list ending in a bar, or an empty list, gets one last pass
    // over empty text, which is then dropped. For example " A | |B|" gives "A" and "B".
    std::size_t at = 0;
    while (at <= list.size()) {
        const std::size_t bar = list.find('|', at);
        const std::string e = trim(list.substr(at, bar == std::string::npos ? std::string::npos : bar - at));
        if (!e.empty()) out.push_back(e);
        if (bar == std::string::npos) break;
        at = bar + 1;
    }
    return out;
}

// The inverse of split: a bar is put in only once out holds something, so an empty list gives an
// empty text and there is no leading or trailing bar.
std::string join(const Names& names) {
    std::string out;
    for (const std::string& n : names) {
        if (!out.empty()) out += '|';
        out += n;
    }
    return out;
}

bool contains(const Names& names, const std::string& entry) {
    const std::string list = join(names);
    return GM_PARAM_delimited_list_entry_exist(list.c_str(), "|", entry.c_str(), 1) == 1;
}

// Both sides are compared in upper case and each duplicate goes too. erase hands back the next
// position, so the iterator is advanced only when nothing was removed.
void remove(Names* names, const std::string& entry) {
    for (auto it = names->begin(); it != names->end();) {
        if (GM_STR_upper(*it) == GM_STR_upper(entry)) {
            it = names->erase(it);
        } else {
            ++it;
        }
    }
}

// On a failed read out keeps what it held. Callers use this for defaults, and must clear a text
// they reuse.
bool config(const char* key, std::string* out) {
    char value[GM_PARAM_GET_SIZE] = "";
    if (GM_PARAM_get("CONFIG", key, value) != 1) return false;
    *out = value;
    return true;
}

// An empty list removes the key instead of storing an empty value; read_fips_config takes a
// missing key as an empty list.
void set_or_delete(const char* key, const Names& names) {
    if (names.empty()) {
        GM_PARAM_delete("CONFIG", key);
    } else {
        GM_PARAM_set("CONFIG", key, join(names).c_str());
    }
}

std::string now_text() {
    char stamp[32] = "";
    GM_TIME_fmt_now(GM_TIME_FMT_YYYYMMDDHHMMSS, stamp);
    return stamp;
}

const char* user_name() {
    const char* u = OS_PROC_get_user_name();
    return u != nullptr ? u : "";
}

}  // namespace

// Returns 1 when the module answered success, 48 when it answered ULV_EOS, 2 for its other
// answers, and the attach's own code when that failed. The text left in err becomes the module's
// line in the report, on success as well.
int AG_GENERAL_fips_handle_one_cm(const char* cm_name, const char* fips_action, const char* mode, ULVError* err) {
    static const char* const kFn = "AG_GENERAL_fips_handle_one_cm";
    const char* m = mode != nullptr ? mode : "";
    AttrList in{};
    ULVAPI_UTILS_AttrListAppend_Value2Attr(&in, "MODE", m);
    AttrList out{};
    BeConnection* conn = nullptr;
    int rc = AG_ATTACH_attach_connect(cm_name, &in, &conn, err);
    // A connect that reports success without a connection is turned into 2, so the caller cannot
    // take it for a switched module. A connection handed back along with a failure is still
    // detached.
    if (rc != 1 || conn == nullptr) {
        ULVAPI_UTILS_ErrorSet(err, 1, "Failed to connect");
        AG_DSECT_release_attr(&in);
        if (conn != nullptr) {
            ULVError detach{};
            AG_ATTACH_detach_disconnect(conn, &detach);
        }
        return rc != 1 ? rc : 2;
    }
    ObjectMethods methods{};
    if (AG_ATTACH_resolve(conn->Handle, "FIPS", &methods, err) != 1 || methods.Action == nullptr) {
        ULVAPI_UTILS_ErrorSet(err, 1, "Not supported");
        rc = 2;
    } else {
        *err = ULVError{};
        const int cm_rc = methods.Action(conn, fips_action, &in, &out, err);
        const bool get = std::strcmp(fips_action, "GET") == 0;
        if (cm_rc == ULV_SUCCESS) {
            // For GET the return code is the answer itself: success means ON and ULV_EOS means
            // OFF, so 48 is not a failure there. For SET a text the module supplied is kept, and
            // the standard sentence is used only when it left none.
            if (get) {
                ULVAPI_UTILS_ErrorSet(err, 0, "FIPS is %s", "ON");
            } else if (err->text[0] == '\0') {
                ULVAPI_UTILS_ErrorSet(err, 0, "FIPS mode %s was successfully %s", m, "SET");
            }
            GM_LOG_write_msg("0051", cm_name, m, user_name(), now_text().c_str());
            rc = 1;
        } else if (cm_rc == ULV_EOS) {
            if (get) ULVAPI_UTILS_ErrorSet(err, 2, "FIPS is %s", "OFF");
            rc = 48;
        } else {
            if (cm_rc == 4 && err->text[0] == '\0') ULVAPI_UTILS_ErrorSet(err, 4, "Not supported");
            OS_DIAG_TRACE(1, "%s: %s of CM %s answered %d", kFn, fips_action, cm_name, cm_rc);
            rc = 2;
        }
    }
    AG_DSECT_release_attr(&in);
    AG_DSECT_release_attr(&out);
    // Detaching reports into its own error record, so the text gathered in err for the report is
    // not overwritten.
    ULVError detach{};
    AG_ATTACH_detach_disconnect(conn, &detach);
    return rc;
}

namespace {

constexpr const char* kFipsFn = "AG_GENERAL_fips";

// What a FIPS request carries from step to step: what it asks, and the lists it changes.
struct FipsRun {
    // The request.
    bool set = false;
    const char* fips_action = "GET";
    std::string mode;
    std::string cmname;
    std::string options;
    // Holds only for a set to ON; it lets modules other than the system's fail without failing the
    // request.
    bool force = false;
    // CONFIG's module lists and state.
    std::string os_cm;
    std::string cmlist;
    // CMLIST as read, kept so that save_fips_state can write it back when a set to ON is refused.
    std::string original_cmlist;
    bool pattern = false;
    Names walk;
    Names en;
    Names dis;
    // Stays OFF when CONFIG has no FIPS_STATE or an empty one.
    std::string state = "OFF";
    std::string old_state;
    // The request's return code: 1 until a step lowers the outcome to 2, and a value other than 1
    // keeps save_fips_state from starting.
    int overall = 1;
};

// 1. The request: the mode (mandatory to set one), the modules (all by default) and the options.
int read_fips_request(const char* action, const char* request, FipsRun* run, ULVError* err) {
    // The action is matched exactly; whatever is not SetFipsMode is handled as a query, which
    // changes neither the lists nor CONFIG.
    run->set = std::strcmp(action, "SetFipsMode") == 0;
    run->fips_action = run->set ? "SET" : "GET";
    char buf[GM_PARAM_GET_SIZE];
    AG_GENERAL_body_value(request, "MODE", buf, sizeof buf);
    run->mode = buf;
    if (run->mode.empty() && run->set) {
        ULVAPI_UTILS_ErrorSet(err, 2, "%s is mandatory for request %s", "MODE", action);
        return 2;
    }
    AG_GENERAL_body_value(request, "CMNAME", buf, sizeof buf);
    run->cmname = buf[0] != '\0' ? GM_STR_upper(buf) : "*";
    AG_GENERAL_body_value(request, "OPTIONS", buf, sizeof buf);
    run->options = GM_STR_upper(buf);
    run->force = run->options.find("FORCE") != std::string::npos && run->set && run->mode == "ON";
    return 1;
}

// 2. CONFIG read anew: the system's module, the module list (else the system's module alone),
// the modules walked, the FIPS lists and the agent's FIPS state.
int read_fips_config(FipsRun* run, ULVError* err) {
    GM_PARAM_load("CONFIG", GM_PARAM_LOAD_FORCE);
    if (!config("CM_APPL_TYPE", &run->os_cm) || run->os_cm.empty()) run->os_cm = "OS";
    run->os_cm = GM_STR_upper(run->os_cm);
    // The fallback reads CM_APPL_TYPE again instead of using os_cm, because os_cm may hold the
    // built-in "OS". With both keys missing the request ends here with the read's code.
    if (!config("CMLIST", &run->cmlist)) {
        char value[GM_PARAM_GET_SIZE] = "";
        const int read = GM_PARAM_get("CONFIG", "CM_APPL_TYPE", value);
        if (read != 1) {
            ULVAPI_UTILS_ErrorSet(err, read, "Cannot find %s", "CMLIST");
            return read;
        }
        run->cmlist = value;
    }
    run->original_cmlist = run->cmlist;
    run->pattern = GM_STR_has_wildcard(run->cmname.c_str()) == 1;
    // A pattern such as "AB*" walks the whole CMLIST and is filtered in switch_modules. A plain
    // name such as "ABC" is walked alone, whether or not CMLIST has it.
    run->walk = run->pattern ? split(GM_STR_upper(run->cmlist)) : Names{run->cmname};
    std::string text;
    config("CM_LIST_FIPS_ENABLED", &text);
    run->en = split(text);
    // Needed because config leaves the text alone when the key is missing; otherwise the enabled
    // modules would be taken as the disabled ones too.
    text.clear();
    config("CM_LIST_FIPS_DISABLED", &text);
    run->dis = split(text);
    // text may still hold the disabled list at this point, so it is used only after a successful
    // read.
    if (config("FIPS_STATE", &text) && !text.empty()) run->state = text;
    run->old_state = run->state;
    return 1;
}

// 3. A set that would change nothing is refused; from the state OFF every module starts disabled.
int check_fips_set(FipsRun* run, ULVError* err) {
    if (!run->set) return 1;
    // Only the literal "*" is refused here. A narrower selection goes on even when the agent
    // already has the requested state, since single modules may differ from it.
    if (run->mode == run->state && run->cmname == "*") {
        ULVAPI_UTILS_ErrorSet(err, 2, "FIPS state already set to %s", run->mode.c_str());
        return 2;
    }
    if (run->mode == "OFF" && !run->pattern && !contains(run->en, run->cmname)) {
        ULVAPI_UTILS_ErrorSet(err, 2, "CM %s is already disabled", run->cmname.c_str());
        return 2;
    }
    // Whatever CM_LIST_FIPS_DISABLED held is replaced by the full module list; each module that
    // then switches to ON is moved out of it by note_module_switched.
    if (run->state == "OFF") run->dis = split(run->cmlist);
    return 1;
}

// 4b. A module's answer to a set moves it between the FIPS lists.
void note_module_switched(FipsRun* run, const std::string& cm, int rc) {
    if (run->mode == "ON") {
        if (rc == 1) {
            // Removing first keeps a module from being listed twice when it was already enabled.
            remove(&run->en, cm);
            run->en.push_back(cm);
            remove(&run->dis, cm);
        } else if (run->force && cm != run->os_cm) {
            remove(&run->dis, cm);
            run->dis.push_back(cm);
        } else if (rc == 2) {
            run->overall = 2;
            OS_DIAG_TRACE(1, "%s: Failed for CM %s", kFipsFn, cm.c_str());
        }
    } else if (run->mode == "OFF" && rc == 1) {
        remove(&run->en, cm);
        remove(&run->dis, cm);
        // Put at the front, so the module disabled last comes first: switching off A and then B
        // gives "B|A" ahead of the older entries.
        run->dis.insert(run->dis.begin(), cm);
    }
}

// 4. Each module matched asked through its FIPS object; the answers make the report.
void switch_modules(FipsRun* run, ULVError* err) {
    std::string report;
    int counted = 0;
    for (const std::string& cm : run->walk) {
        if (GM_STR_wildcard_match(cm.c_str(), run->cmname.c_str()) != 1) {
            OS_DIAG_TRACE(4, "%s: %s CM unmatched the filter %s and is skipped ", kFipsFn, cm.c_str(),
                          run->cmname.c_str());
            continue;
        }
        // "OS" is skipped when CM_APPL_TYPE names another module for the system. It is not counted
        // either, so a request for "OS" alone then ends as having matched nothing.
        if (cm == "OS" && run->os_cm != "OS") continue;
        ++counted;
        ULVError one{};
        // The code matters only for a set. For a query overall stays 1, and a module's failure
        // shows only in its report line, such as "CM ABC - action GET: Not supported".
        const int rc = AG_GENERAL_fips_handle_one_cm(cm.c_str(), run->fips_action, run->mode.c_str(), &one);
        report += "\nCM " + cm + " - action " + run->fips_action + ": " + one.text;
        if (run->set) note_module_switched(run, cm, rc);
    }
    if (counted == 0) {
        run->overall = 2;
        ULVAPI_UTILS_ErrorSet(err, 2, "No CM matched the selection criteria. Action taken for %d CM's", 0);
    } else {
        ULVAPI_UTILS_ErrorSet(err, run->overall, "%s", report.c_str());
    }
}

// 5. A successful set decides the agent's state (ON only with the system's module enabled) and
// the module list, and saves them with the FIPS lists in CONFIG.
void save_fips_state(FipsRun* run, ULVError* err) {
    if (!run->set || run->overall != 1) return;
    Names cms;
    if (run->mode == "OFF") {
        // The system's module is still enabled, so the agent's state stays as it was and CMLIST is
        // cut to the enabled modules. Otherwise the agent leaves FIPS mode: CMLIST gets the
        // enabled modules followed by the disabled ones, and both FIPS lists are emptied.
        if (contains(run->en, run->os_cm)) {
            cms = run->en;
        } else {
            cms = run->en;
            for (const std::string& d : run->dis) {
                if (!contains(run->en, d)) cms.push_back(d);
            }
            run->en.clear();
            run->dis.clear();
            run->state = "OFF";
        }
    } else if (contains(run->en, run->os_cm)) {
        // CMLIST shrinks to the enabled modules; the rest survive only in CM_LIST_FIPS_DISABLED,
        // from which a later OFF restores them. With "OS" and "ABC" enabled and "XYZ" disabled,
        // CMLIST becomes "OS|ABC"; switching "*" to OFF then makes it "ABC|OS|XYZ".
        run->state = "ON";
        cms = run->en;
    } else {
        run->state = "OFF";
        run->en.clear();
        run->dis.clear();
        cms = split(run->original_cmlist);
        // Set before the writes below, because it makes them put the original CMLIST back instead
        // of cms.
        run->overall = 2;
        ULVAPI_UTILS_ErrorSet(err, 2, "When setting FIPS mode %s, %s CM must be set to ON. Action is not performed",
                              run->mode.c_str(), run->os_cm.c_str());
    }
    GM_PARAM_set("CONFIG", "FIPS_STATE", run->state.c_str());
    GM_PARAM_set("CONFIG", "CMLIST", run->overall == 1 ? join(cms).c_str() : run->original_cmlist.c_str());
    set_or_delete("CM_LIST_FIPS_ENABLED", run->en);
    set_or_delete("CM_LIST_FIPS_DISABLED", run->dis);
    // AG_GENERAL_get_cm_list compares its list with this key, so removing it makes the next list
    // request store the list again.
    GM_PARAM_delete("CONFIG", "CM_LIST_SENT2QRNS");
    if (GM_PARAM_save("CONFIG") != 1) OS_DIAG_trace("%s: Failed to save %s table", kFipsFn, "CONFIG");
}

// 6. The daily log tells of a set that changed the agent's state, or of one over a pattern.
void log_fips_set(const FipsRun& run, const ULVError* err) {
    if (!run.set) return;
    // A refused or failed set does not count as a change of state; it is logged only when it went
    // over a pattern.
    if (run.overall == 1 && run.state != run.old_state) {
        GM_LOG_write_msg("0049", run.state.c_str(), user_name(), now_text().c_str(), "OPTIONS", run.options.c_str(),
                         err->text);
    } else if (run.pattern) {
        GM_LOG_write_msg("0050", run.mode.c_str(), user_name(), err->text);
    }
}

}  // namespace

// The first three steps may end the request before a module is contacted. After them the order is
// fixed: saving needs the lists and overall from the switching, and the log compares the state
// saving decided with old_state. err then carries the report or the refusal.
int AG_GENERAL_fips(const char* action, GM_XML_TEXT*, const char* request, ULVError* err) {
    FipsRun run;
    if (const int rc = read_fips_request(action, request, &run, err); rc != 1) return rc;
    if (const int rc = read_fips_config(&run, err); rc != 1) return rc;
    if (const int rc = check_fips_set(&run, err); rc != 1) return rc;
    switch_modules(&run, err);
    save_fips_state(&run, err);
    log_fips_set(run, err);
    return run.overall;
}
