// The utilities the runner performs locally: the X-alert options, the change of the
// communication options in CONFIG, and the internal event to the tracker. The runner itself is
// in ag_util.cpp.
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "runtime/agent/util/ag_util.h"
#include "runtime/comm/os_event.h"
#include "runtime/core/gm_param.h"
#include "runtime/core/os_diag.h"

namespace {

// How long the internal event's sender waits for the tracker to take it: longer than a tracking
// pass between two of the tracker's receives mostly takes.
constexpr int kTakenWaitMs = 30 * 1000;

// The cut comes before the upper-casing, so callers match options without regard to case: "-msg"
// and "-Msg" both become "-MSG". The cast to unsigned char matters because toupper is undefined
// for negative char values.
std::string upper_cut(const char* arg, std::size_t max) {
    std::string s(arg);
    if (s.size() > max) s.resize(max);
    for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return s;
}

void set_text(char* out, const char* text) { std::snprintf(out, AG_UTIL_OUT_SIZE, "%s", text); }

// An empty string counts as not numeric, and so does a sign, so "-5" and "+5" are refused along
// with "5x".
bool all_digits(const char* s) {
    if (!*s) return false;
    for (; *s; ++s)
        if (!std::isdigit(static_cast<unsigned char>(*s))) return false;
    return true;
}

}  // namespace

// Stores the defaults first and lets each recognised option overwrite its own field, so a caller
// who gives only -MSG gets a complete alert. Category, ID and severity fall back when their value
// is unusable; the message has no fallback and fails the call. The output text is written only for
// the usage line and for a missing -MSG; the other problems go to the trace.
int ag_util_parse_xalert_args(int argc, char** argv, AgUtilXalertRequest* alert, char** out_text) {
    static const char* fn = "ag_util_parse_xalert_args";
    std::snprintf(alert->category, sizeof alert->category, "%s", "AG_Util_xAlert");
    alert->message_id = 9999;
    std::snprintf(alert->severity, sizeof alert->severity, "%s", "W");
    alert->message[0] = '\0';
    if (argc < 2) {
        std::snprintf(*out_text, AG_UTIL_OUT_SIZE,
                      "Usage: qrnagxalert -CATEGORY <Category> -ID <MessageID> -SEVERITY <Severity> -MSG "
                      "<Message>%c -MSG <Message> is mandatory",
                      '\n');
        return AG_UTIL_RC_FAIL;
    }
    bool have_msg = false;
    // Stopping one short of argc guarantees that argv[i + 1] exists. An option standing last
    // without a value is therefore never examined, and a lone trailing -MSG ends in the
    // "mandatory" answer below.
    for (int i = 1; i + 1 < argc; ++i) {
        std::string opt = upper_cut(argv[i], 255);
        const char* value = argv[i + 1];
        std::size_t len = std::strlen(value);
        if (opt == "-CATEGORY") {
            // The strict comparison leaves room for the terminator. A value that is too long is
            // not cut; the field keeps what it already holds.
            if (len < sizeof alert->category)
                std::snprintf(alert->category, sizeof alert->category, "%s", value);
            else
                OS_DIAG_TRACE(1, "CATEGORY size exceeded maximum allowed, using default '%s'", alert->category);
        } else if (opt == "-ID") {
            // Nine digits is the longest length that cannot overflow atoi: 999999999 fits a 32-bit
            // int, while ten digits might not. Anything else becomes -1, which the range test
            // below turns down, as it does 0 and 10000.
            int id = all_digits(value) && len <= 9 ? std::atoi(value) : -1;
            if (id >= 1 && id <= 9999)
                alert->message_id = id;
            else
                OS_DIAG_TRACE(1, "MessageID value \"%d\" is out of range, max value is %d, using default '%d'",
                              std::atoi(value), 9999, 9999);
        } else if (opt == "-SEVERITY") {
            if (len < sizeof alert->severity)
                std::snprintf(alert->severity, sizeof alert->severity, "%s", value);
            else
                OS_DIAG_TRACE(1, "SEVERITY size exceeded maximum allowed, using default '%s'", alert->severity);
        } else if (opt == "-MSG") {
            if (len == 0) {
                OS_DIAG_TRACE(1, "%s: MESSAGE was not supplied, it's mandatory", fn);
                return AG_UTIL_RC_FAIL;
            }
            if (len > 254) {
                OS_DIAG_TRACE(1, "MESSAGE size exceeded maximum allowed %d, using default '%s'", 255, "");
                return AG_UTIL_RC_FAIL;
            }
            std::snprintf(alert->message, sizeof alert->message, "%s", value);
            have_msg = true;
        } else {
            // An unknown word uses up only itself, so in "foo -ID 5" the next pass still finds
            // -ID.
            continue;
        }
        // Steps over the value just used, so that it is not read as an option itself: in "-MSG
        // -ID" the text "-ID" is the message.
        ++i;
    }
    if (!have_msg) {
        set_text(*out_text, "-MSG <Message> is mandatory");
        return AG_UTIL_RC_FAIL;
    }
    return AG_UTIL_RC_OK;
}

// Checks the action and the option, applies the change, then saves CONFIG. Bad arguments return
// AG_UTIL_RC_FAIL, but a failed change or save returns the GM_PARAM result as it came. Each path
// leaves a text for the user in the output buffer.
int ag_util_change_comm_opt(int argc, char** argv, char** out_text) {
    static const char* actions = "-PRIMARY|-ADD|-REMOVE";
    char* out = *out_text;
    if (argc != 3) {
        std::snprintf(out, AG_UTIL_OUT_SIZE, "Usage: %s %s <commopt>", argv[0], actions);
        return AG_UTIL_RC_FAIL;
    }
    std::string action = upper_cut(argv[1], 255);
    // Only the three listed actions get past this point, which is what lets the last else below
    // stand for -REMOVE.
    if (GM_PARAM_delimited_list_entry_exist(actions, "|", action.c_str(), 1) != 1) {
        std::snprintf(out, AG_UTIL_OUT_SIZE, "Usage: %s %s <commopt>", argv[0], actions);
        return AG_UTIL_RC_FAIL;
    }
    char value[GM_PARAM_GET_SIZE] = {};
    std::snprintf(value, sizeof value, "%s", argv[2]);
    if (GM_PARAM_commopt_is_valid(value) != 1) {
        std::snprintf(out, AG_UTIL_OUT_SIZE, "commopt '%s' is not valid", argv[2]);
        return AG_UTIL_RC_FAIL;
    }
    int rc;
    if (action == "-PRIMARY")
        rc = GM_PARAM_commopt_set_primary(value);
    else if (action == "-ADD")
        rc = GM_PARAM_commopt_add(value);
    else
        rc = GM_PARAM_commopt_remove(value);
    // The save runs only after a successful change, and rc then carries its result, so the single
    // test below covers both steps.
    if (rc == 1) rc = GM_PARAM_save("CONFIG");
    if (rc != 1) {
        std::snprintf(out, AG_UTIL_OUT_SIZE, "%s failed to perform action %s for commopt '%s'", argv[0],
                      action.c_str(), argv[2]);
        return rc;
    }
    std::snprintf(out, AG_UTIL_OUT_SIZE, "Action %s for commopt '%s' completed successfully", action.c_str(),
                  argv[2]);
    return AG_UTIL_RC_OK;
}

// Sends the arguments as one "*INT" event and returns OK only once the tracker has taken it. The
// output text is not used; failures show in the trace and the return code.
int ag_util_iternal(int argc, char** argv, char** /*out_text*/) {
    static const char* fn = "ag_util_iternal";
    if (argc - 1 < 2) {
        OS_DIAG_TRACE(1, ">>> %s Minimum parameters needed are at least 2, received '%d'", fn, argc - 1);
        return AG_UTIL_RC_FAIL;
    }
    std::string text;
    for (int i = 1; i < argc; ++i) {
        // The bar goes before each argument but the first: "a", "b" and "c" become "a|b|c", with
        // no bar at either end.
        if (i > 1) text += '|';
        text += argv[i];
    }
    // Measured after joining, so the bars count towards the 255 as well. A longer text is refused
    // whole, not cut.
    if (text.size() > 255) {
        OS_DIAG_trace("%s: the event text of %zu characters is over 255", fn, text.size());
        return AG_UTIL_RC_FAIL;
    }
    if (OS_EVENT_send("*INT", text.c_str(), static_cast<int>(text.size()), 0) != 1) return AG_UTIL_RC_FAIL;
    // The utility's process ends soon: the tracker must have taken the event by then, or it would
    // refuse it as one whose sender cannot be told.
    if (!OS_EVENT_wait_taken(kTakenWaitMs)) {
        OS_DIAG_trace("%s: the tracker did not take the event within %d seconds (is it running?)", fn,
                      kTakenWaitMs / 1000);
        return AG_UTIL_RC_FAIL;
    }
    return AG_UTIL_RC_OK;
}
