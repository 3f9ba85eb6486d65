// FIPS mode requests: the agent's FIPS state and the lists of FIPS-enabled and FIPS-disabled
// control modules in CONFIG, switched module by module through each module's FIPS object.
#include <cctype>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "runtime/agent/ag_attach.h"
#include "runtime/agent/ag_general.h"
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
    std::size_t at = 0;
    // The position can equal the size for an empty list or after a trailing '|'. substr then
    // yields an empty text, which is left out, and the missing bar ends the loop.
    while (at <= list.size()) {
        const std::size_t bar = list.find('|', at);
        const std::string e = trim(list.substr(at, bar == std::string::npos ? std::string::npos : bar - at));
        if (!e.empty()) out.push_back(e);
        if (bar == std::string::npos) break;
        at = bar + 1;
    }
    return out;
}

// Counterpart of split: an empty vector gives an empty string, and no bar stands at either end.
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

// Compares without regard to case and removes every occurrence, so removing and then appending
// leaves an entry exactly once. erase returns the next position, so the iterator advances only in
// the other branch.
void remove(Names* names, const std::string& entry) {
    for (auto it = names->begin(); it != names->end();) {
        if (GM_STR_upper(*it) == GM_STR_upper(entry)) {
            it = names->erase(it);
        } else {
            ++it;
        }
    }
}

// Leaves out unchanged when the read fails, so a caller that reuses a string has to clear it first
// or test the result.
bool config(const char* key, std::string* out) {
    char value[GM_PARAM_GET_SIZE] = "";
    if (GM_PARAM_get("CONFIG", key, value) != 1) return false;
    *out = value;
    return true;
}

// An empty list removes the key rather than storing an empty value. The caller saves the table
// afterwards.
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

// Null becomes an empty text, since the result goes straight into log messages.
const char* user_name() {
    const char* u = OS_PROC_get_user_name();
    return u != nullptr ? u : "";
}

}  // namespace

// Connects to one control module, runs GET or SET on its FIPS object and disconnects. Returns 1 on
// success, 48 when the module answers ULV_EOS, the connect's code when that fails, and 2
// otherwise. For GET, success means FIPS is on and ULV_EOS means it is off. The text for the
// caller's report is left in err.
int AG_GENERAL_fips_handle_one_cm(const char* cm_name, const char* fips_action, const char* mode, ULVError* err) {
    static const char* const kFn = "AG_GENERAL_fips_handle_one_cm";
    const char* m = mode != nullptr ? mode : "";
    AttrList in{};
    ULVAPI_UTILS_AttrListAppend_Value2Attr(&in, "MODE", m);
    AttrList out{};
    BeConnection* conn = nullptr;
    int rc = AG_ATTACH_attach_connect(cm_name, &in, &conn, err);
    // A connect may report success without a connection, which becomes 2, or fail with one, which
    // still has to be detached.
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
    // A module without a FIPS object and one whose object has no Action are treated alike.
    if (AG_ATTACH_resolve(conn->Handle, "FIPS", &methods, err) != 1 || methods.Action == nullptr) {
        ULVAPI_UTILS_ErrorSet(err, 1, "Not supported");
        rc = 2;
    } else {
        *err = ULVError{};
        // err was blanked just before, so any text found afterwards comes from the module's action
        // and not from the connect or the resolve.
        const int cm_rc = methods.Action(conn, fips_action, &in, &out, err);
        const bool get = std::strcmp(fips_action, "GET") == 0;
        if (cm_rc == ULV_SUCCESS) {
            if (get) {
                // Only an empty text is replaced after a SET, so the module's own message wins.
                // After a GET the fixed ON text is always set.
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
    // Detaching gets its own error structure, so it can't overwrite the action's message in err.
    ULVError detach{};
    AG_ATTACH_detach_disconnect(conn, &detach);
    return rc;
}

// Handles a FIPS request: "SetFipsMode" switches modules, any other action only queries them. It
// reloads CONFIG, runs the action on each selected module while moving names between the enabled
// and disabled lists, then writes lists, state and CMLIST back together. Returns 1, 2 or the code
// of a failed CONFIG read, with the modules' messages collected in err.
int AG_GENERAL_fips(const char* action, GM_XML_TEXT*, const char* request, ULVError* err) {
    static const char* const kFn = "AG_GENERAL_fips";
    const bool set = std::strcmp(action, "SetFipsMode") == 0;
    const char* fips_action = set ? "SET" : "GET";
    char buf[GM_PARAM_GET_SIZE];
    AG_GENERAL_body_value(request, "MODE", buf, sizeof buf);
    const std::string mode = buf;
    if (mode.empty() && set) {
        ULVAPI_UTILS_ErrorSet(err, 2, "%s is mandatory for request %s", "MODE", action);
        return 2;
    }
    AG_GENERAL_body_value(request, "CMNAME", buf, sizeof buf);
    // Without CMNAME the request covers every module of CMLIST.
    const std::string cmname = buf[0] != '\0' ? GM_STR_upper(buf) : "*";
    AG_GENERAL_body_value(request, "OPTIONS", buf, sizeof buf);
    const std::string options = GM_STR_upper(buf);
    // FORCE counts only when switching on. It lets modules that can't be switched drop out instead
    // of failing the request.
    const bool force = options.find("FORCE") != std::string::npos && set && mode == "ON";

    // Reloaded first because the lists read below are changed and written back whole.
    GM_PARAM_load("CONFIG", GM_PARAM_LOAD_FORCE);
    std::string os_cm;
    if (!config("CM_APPL_TYPE", &os_cm) || os_cm.empty()) os_cm = "OS";
    os_cm = GM_STR_upper(os_cm);
    std::string cmlist;
    // Without a CMLIST the module named by CM_APPL_TYPE is the only one. When that is missing too,
    // the read's code is returned.
    if (!config("CMLIST", &cmlist)) {
        char value[GM_PARAM_GET_SIZE] = "";
        const int read = GM_PARAM_get("CONFIG", "CM_APPL_TYPE", value);
        if (read != 1) {
            ULVAPI_UTILS_ErrorSet(err, read, "Cannot find %s", "CMLIST");
            return read;
        }
        cmlist = value;
    }
    // Kept so that a refused switch to ON can put CMLIST back as it was.
    const std::string original_cmlist = cmlist;
    const bool pattern = GM_STR_has_wildcard(cmname.c_str()) == 1;
    // A module named without a wildcard is tried even when CMLIST doesn't hold it.
    const Names walk = pattern ? split(GM_STR_upper(cmlist)) : Names{cmname};
    std::string text;
    config("CM_LIST_FIPS_ENABLED", &text);
    Names en = split(text);
    // config leaves text alone when the key is missing, so without this the enabled list would be
    // taken for the disabled one.
    text.clear();
    config("CM_LIST_FIPS_DISABLED", &text);
    Names dis = split(text);
    std::string state = "OFF";
    if (config("FIPS_STATE", &text) && !text.empty()) state = text;
    const std::string old_state = state;

    if (set) {
        // Only a request for all modules is refused when the mode is already set. A single module
        // can still be switched on later while the state is ON.
        if (mode == state && cmname == "*") {
            ULVAPI_UTILS_ErrorSet(err, 2, "FIPS state already set to %s", mode.c_str());
            return 2;
        }
        if (mode == "OFF" && !pattern && !contains(en, cmname)) {
            ULVAPI_UTILS_ErrorSet(err, 2, "CM %s is already disabled", cmname.c_str());
            return 2;
        }
        // While the state is OFF every module counts as disabled, so the list starts from CMLIST
        // and each success below moves a name out of it.
        if (state == "OFF") dis = split(cmlist);
    }

    std::string report;
    int overall = 1;
    int counted = 0;
    for (const std::string& cm : walk) {
        if (GM_STR_wildcard_match(cm.c_str(), cmname.c_str()) != 1) {
            OS_DIAG_TRACE(4, "%s: %s CM unmatched the filter %s and is skipped ", kFn, cm.c_str(), cmname.c_str());
            continue;
        }
        // When CM_APPL_TYPE names another module for the operating system, the entry "OS" is
        // passed over and isn't counted.
        if (cm == "OS" && os_cm != "OS") continue;
        ++counted;
        ULVError one{};
        const int rc = AG_GENERAL_fips_handle_one_cm(cm.c_str(), fips_action, mode.c_str(), &one);
        report += "\nCM " + cm + " - action " + fips_action + ": " + one.text;
        // A query only collects messages: a module that fails is reported in the text, and the
        // overall result stays 1.
        if (!set) continue;
        if (mode == "ON") {
            if (rc == 1) {
                remove(&en, cm);
                en.push_back(cm);
                remove(&dis, cm);
            } else if (force && cm != os_cm) {
                remove(&dis, cm);
                dis.push_back(cm);
            } else if (rc == 2) {
                overall = 2;
                OS_DIAG_TRACE(1, "%s: Failed for CM %s", kFn, cm.c_str());
            }
        } else if (mode == "OFF" && rc == 1) {
            remove(&en, cm);
            remove(&dis, cm);
            dis.insert(dis.begin(), cm);
        }
    }
    if (counted == 0) {
        overall = 2;
        ULVAPI_UTILS_ErrorSet(err, 2, "No CM matched the selection criteria. Action taken for %d CM's", 0);
    } else {
        ULVAPI_UTILS_ErrorSet(err, overall, "%s", report.c_str());
    }

    if (set && overall == 1) {
        Names cms;
        if (mode == "OFF") {
            // The operating system's module is still enabled, so the state stays and CMLIST
            // shrinks to the enabled modules: switching B off in "OS|B" leaves "OS".
            if (contains(en, os_cm)) {
                cms = en;
            } else {
                // The operating system's module is off, so FIPS ends as a whole. CMLIST gets back
                // both the enabled and the disabled modules, each once, and the two lists are
                // emptied, which deletes their keys.
                cms = en;
                for (const std::string& d : dis) {
                    if (!contains(en, d)) cms.push_back(d);
                }
                en.clear();
                dis.clear();
                state = "OFF";
            }
        } else if (contains(en, os_cm)) {
            state = "ON";
            cms = en;
        } else {
            // ON is refused without the operating system's module. The state and both lists are
            // reset, and the result 2 makes the CMLIST line below write the original list.
            state = "OFF";
            en.clear();
            dis.clear();
            cms = split(original_cmlist);
            overall = 2;
            ULVAPI_UTILS_ErrorSet(err, 2, "When setting FIPS mode %s, %s CM must be set to ON. Action is not performed",
                                  mode.c_str(), os_cm.c_str());
        }
        GM_PARAM_set("CONFIG", "FIPS_STATE", state.c_str());
        GM_PARAM_set("CONFIG", "CMLIST", overall == 1 ? join(cms).c_str() : original_cmlist.c_str());
        set_or_delete("CM_LIST_FIPS_ENABLED", en);
        set_or_delete("CM_LIST_FIPS_DISABLED", dis);
        GM_PARAM_delete("CONFIG", "CM_LIST_SENT2QRNS");
        if (GM_PARAM_save("CONFIG") != 1) OS_DIAG_trace("%s: Failed to save %s table", kFn, "CONFIG");
    }
    if (set) {
        // "0049" is written only when the agent's state really changed. Otherwise a wildcard
        // request gets "0050", and a request for one named module gets neither, its success being
        // logged as "0051" by the per-module function.
        if (overall == 1 && state != old_state) {
            GM_LOG_write_msg("0049", state.c_str(), user_name(), now_text().c_str(), "OPTIONS", options.c_str(),
                             err->text);
        } else if (pattern) {
            GM_LOG_write_msg("0050", mode.c_str(), user_name(), err->text);
        }
    }
    return overall;
}
