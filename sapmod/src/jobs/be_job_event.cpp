// Event jobs: raising an SAP event, switching an SAP profile, and watching SAP's event history
// for a matching event (set up at SUBMIT, looked for at every TRACK until found, timed out or
// killed); the job-details block these jobs write into their job output.
#include <cctype>
#include <cinttypes>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>

#include "common/be_common.h"
#include "jobs/be_da.h"
#include "jobs/be_job.h"
#include "common/be_trace.h"
#include "runtime/core/gm_param.h"
#include "runtime/core/gm_time.h"
#include "runtime/core/ulvapi_attr.h"

// found_parameter holds 65 bytes, found_id 33 and found_guid 33 (a GUID of SAP's event history
// has 32 characters).
extern "C" int BE_JOB_find_matching_event(BE_SAPR3_JCO_table* history, int, const char* event_id,
                                          const char* event_parameter, char* found_parameter, char* found_id,
                                          char* found_guid) {
    BE_TRACE(3, "entry: '%s' '%s'", event_id, event_parameter);
    // The result is 0 for a match and 3 for none; a missing table counts as no match.
    if (history == nullptr) return 3;
    // An empty parameter and "*" both accept every event, including one raised without a
    // parameter.
    const bool any_parameter = event_parameter[0] == '\0' || std::strcmp(event_parameter, "*") == 0;
    BE_COMMON_row_cursor rows(history->rows);
    const ULVLIST_handle_typ* row = nullptr;
    while ((row = rows.next()) != nullptr) {
        // The order of these keys fixes the indexes of v below, so a new column must be added to
        // both.
        static const char* const kKeys[] = {"EVENTGUID", "EVENTID", "EVENTPARM", "EVENTSERVER", "EVTTIMESTAMP"};
        const char* v[5] = {};
        BE_COMMON_row_fields(row, kKeys, 5, v);
        // guid, id and parameter have the same sizes as the caller's three buffers, which is why
        // the plain copies after a match stay within bounds.
        char guid[33], id[33], parameter[65], server[41], stamp[15];
        // A column absent from the row becomes an empty text.
        std::snprintf(guid, sizeof guid, "%s", v[0] != nullptr ? v[0] : "");
        std::snprintf(id, sizeof id, "%s", v[1] != nullptr ? v[1] : "");
        std::snprintf(parameter, sizeof parameter, "%s", v[2] != nullptr ? v[2] : "");
        std::snprintf(server, sizeof server, "%s", v[3] != nullptr ? v[3] : "");
        std::snprintf(stamp, sizeof stamp, "%s", v[4] != nullptr ? v[4] : "");
        // An event without a parameter never matches a specific one.
        const bool parameter_fits =
            any_parameter || (parameter[0] != '\0' && BE_COMMON_fit_to_wild_card(event_parameter, parameter));
        // The wanted texts are the patterns and the event's values are matched against them. The
        // first fitting row in table order wins.
        if (!parameter_fits || !BE_COMMON_fit_to_wild_card(event_id, id)) continue;
        BE_TRACE(3, "Event '%s' '%s' (%s) raised on '%s' at %s matches", id, parameter, guid, server, stamp);
        std::strcpy(found_guid, guid);
        std::strcpy(found_id, id);
        std::strcpy(found_parameter, parameter);
        return 0;
    }
    return 3;
}

namespace {

constexpr const char* kRefused = "command requires connection profile to be set to XBP 3.0";
constexpr const char* kJobFailed = "Job failed, error code: '%d', error message: '%s'.\n";
constexpr const char* kCompleted = "Job Completed";
constexpr const char* kIllegalLimit = "Illegal format for parameter 'Time limit'.";
constexpr const char* kTimedOut = "Job failed, no event that matches the job definition was found before job ended.";
constexpr const char* kKeysMissing = "cannot check for events, event ID and/or parameter are missing";
// Room the callers of the submit functions must provide for the exit code; kExitMessageSize is the
// same for the message, which is cut to fit.
constexpr std::size_t kExitCodeSize = 61;
constexpr std::size_t kExitMessageSize = 251;
// A part of a time limit is read from at most this many digits, so that no sum can overflow.
constexpr int kLimitDigits = 6;

bool is(const char* a, const char* b) { return std::strcmp(a, b) == 0; }

// A request value of at most max characters copied into a room of max characters; empty
// unless found.
int request_value(AttrList* in, const char* name, char* out, int max, char mode, ULVError* err) {
    char* value = nullptr;
    const int rc = BE_COMMON_get_value(in, name, &value, max, mode, err);
    // The terminator needs one byte more, so out must have max + 1 bytes: a limit of 32 goes with
    // a buffer of 33. The lookup's result is returned unchanged, since callers accept 3 for
    // optional values.
    BE_COMMON_copy_cut(out, static_cast<std::size_t>(max) + 1, rc == 0 ? value : "");
    return rc;
}

// The same into a field of room bytes, which holds one character less than the lookup allows:
// a value that long is cut to the field.
template <std::size_t room>
int request_field(AttrList* in, const char* name, char (&field)[room], int max, char mode, ULVError* err) {
    char* value = nullptr;
    const int rc = BE_COMMON_get_value(in, name, &value, max, mode, err);
    // The room comes from the array's type, so the field is filled within its own size however
    // large the lookup limit is.
    BE_COMMON_copy_cut(field, room, rc == 0 ? value : "");
    return rc;
}

// Sets one output value. Without an output list it returns 2 instead of failing, and the tracking
// below can run with out being null.
int set_output(AttrList* out, const char* name, const char* value) {
    return out != nullptr ? ULVAPI_UTILS_AttrListValueSet(out, name, value) : 2;
}

// The current time in seconds as decimal text, the form in which CMRTPROP is reported.
void now_seconds(char* text, std::size_t size) { std::snprintf(text, size, "%" PRId64, GM_TIME_time(nullptr)); }

void append_sysout(const char* path, const std::string& text) {
    ULVError quiet{};
    // With no path the write is skipped. In both failure cases the text itself goes to the trace,
    // so it is not lost.
    if (path[0] == '\0' || BE_COMMON_update_sysout(path, text.c_str(), &quiet) != 0)
        BE_TRACE(1, "job output '%s' not written: '%s'", path, text.c_str());
}

// Formats into a string of exactly the needed length by running vsnprintf twice, first to measure
// and then to write. The attribute makes the compiler check the arguments against the format.
std::string format(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
std::string format(const char* fmt, ...) {
    va_list args;
    va_start(args, fmt);
    va_list again;
    // The first vsnprintf uses up args, so the second pass needs its own copy taken beforehand.
    va_copy(again, args);
    const int n = std::vsnprintf(nullptr, 0, fmt, args);
    va_end(args);
    // A formatting error, reported as a negative length, gives an empty string.
    std::string text(n > 0 ? static_cast<std::size_t>(n) : 0, '\0');
    // The extra byte is for the terminator, which lands on the string's own closing null
    // character.
    if (n > 0) std::vsnprintf(text.data(), text.size() + 1, fmt, again);
    va_end(again);
    return text;
}

// The display names and values of a run's job-details block, in order.
class Details {
public:
    Details() { ULVLIST_init(&list_); }
    ~Details() { GM_PARAM_list_clear(&list_); }
    // Copying is ruled out because the destructor clears the list, and two copies would clear the
    // same nodes.
    Details(const Details&) = delete;
    Details& operator=(const Details&) = delete;

    // Returns 0 when added and 1 with the error record filled, so the callers can chain several
    // calls and stop at the first failure.
    int add(const char* name, const char* value, ULVError* err) {
        // The list function reports success as 1, unlike the 0 used by add.
        if (GM_PARAM_list_append(&list_, name, value) == 1) return 0;
        ULVAPI_UTILS_ErrorSet(err, 1, "failed to append '%s' to sysout_job_details", name);
        return 1;
    }
    void print(AttrList* in) {
        ULVError quiet{};
        be_job_print_job_details(in, &list_, &quiet);
    }

private:
    ULVLIST_handle_typ list_{};
};

// An attribute list released at the end of its scope.
struct OwnedAttrs {
    // Lets functions with several early returns release the attributes without a call at each of
    // them.
    AttrList list{};
    ~OwnedAttrs() { ULVAPI_utils_release_attr(&list); }
};

// True when the account's XBP version cannot serve the event jobs (the error record then says
// so); a version that cannot be read counts as 3.0.
bool xbp_refused(AttrList* in, ULVError* err) {
    char version[16] = "";
    ULVError quiet{};
    if (BE_COMMON_get_xbpVersion_from_AccountFile(in, version, &quiet) != 0) std::strcpy(version, "3.0");
    // Only exactly "1.0" and "2.0" are refused; any other text is accepted, the assumed "3.0"
    // included.
    if (!is(version, "1.0") && !is(version, "2.0")) return false;
    BE_TRACE(1, "account's XBP version %s refuses the event job", version);
    ULVAPI_UTILS_ErrorSet(err, 1, "%s", kRefused);
    return true;
}

// The exit code and message of a failed event job, from the error record; its line goes to the
// job output.
void failed_exit(const char* sysout, const ULVError* err, char* exit_code, char* exit_message) {
    // Without an error record the job ends with code 1 and an empty message.
    const int code = err != nullptr ? err->code : 1;
    const char* text = err != nullptr ? err->text : "";
    append_sysout(sysout, format(kJobFailed, code, text));
    std::snprintf(exit_code, kExitCodeSize, "%d", code);
    BE_COMMON_copy_cut(exit_message, kExitMessageSize, text);
}

// Counterpart of failed_exit for a job that went well: code 0 and a fixed message. It writes
// nothing to the job output; the callers do that beforehand.
void completed_exit(char* exit_code, char* exit_message) {
    std::strcpy(exit_code, "0");
    BE_COMMON_copy_cut(exit_message, kExitMessageSize, kCompleted);
}

// The leading decimal digits of a text (at most kLimitDigits of them); 0 when there are none.
int leading_number(const std::string& text) {
    int n = 0;
    // Stops at the first character that is no digit: "12ab" gives 12 and "ab" gives 0. The cast
    // keeps isdigit defined for characters with negative values.
    for (int i = 0; i < static_cast<int>(text.size()) && i < kLimitDigits && std::isdigit(static_cast<unsigned char>(text[i])); ++i)
        n = n * 10 + (text[i] - '0');
    return n;
}

// The stop time of a time limit as "YYYYMMDDhhmm" (empty for NO_LIMIT) and its display text;
// false for a limit of no known form.
bool stop_time(const char* limit, char* until, std::size_t until_size, std::string& display) {
    if (is(limit, "NO_LIMIT")) {
        // An empty stop time is how "no limit" is carried on; the tracking checks the time only
        // when the text is not empty.
        until[0] = '\0';
        display = "No limit";
        return true;
    }
    const std::string text = limit;
    const std::size_t colon = text.find(':');
    std::int64_t now = 0;
    GM_TIME_now(&now);
    const struct tm* local = GM_TIME_localtime(&now);
    if (local == nullptr) return false;
    // A copy of the current local time is the starting point, so the fields not set below keep
    // today's values.
    struct tm stop = *local;
    std::string hours;
    std::string minutes;
    std::string days;
    // A leading "+" marks a duration from now, such as "+02:30"; without it the limit is a time of
    // day and a number of days, such as "18:30,1".
    const bool after = text[0] == '+';
    if (after) {
        // "+HH:MM" has 6 characters, the least that is accepted.
        if (text.size() < 6 || colon == std::string::npos) return false;
        hours = text.substr(1, 2);
        minutes = text.substr(colon + 1, 2);
        // The sums may leave the normal range, and mktime brings them back: "+02:30" at 23:15
        // gives hour 25 and minute 45, which becomes 01:45 on the next day.
        stop.tm_hour += leading_number(hours);
        stop.tm_min += leading_number(minutes);
    } else {
        const std::size_t comma = text.find(',');
        // The shortest accepted form is "HH:MM,D" with 7 characters.
        if (text.size() < 7 || colon == std::string::npos || comma == std::string::npos) return false;
        hours = text.substr(0, 2);
        minutes = text.substr(colon + 1, 2);
        days = text.substr(comma + 1);
        // Here hour and minute replace the current ones and only the day is added to: "18:30,1"
        // means 18:30 tomorrow.
        stop.tm_hour = leading_number(hours);
        stop.tm_min = leading_number(minutes);
        stop.tm_mday += leading_number(days);
    }
    // Leaves it to mktime whether daylight saving time applies at the stop time, which may differ
    // from now.
    stop.tm_isdst = -1;
    if (GM_TIME_mktime(&stop) == -1) return false;
    // Read after mktime, when the fields are back in range. The fixed widths make the order of the
    // texts the order of the times, which the tracking relies on when it compares them as strings.
    std::snprintf(until, until_size, "%d%02d%02d%02d%02d", stop.tm_year + 1900, stop.tm_mon + 1, stop.tm_mday,
                  stop.tm_hour, stop.tm_min);
    // The display text shows the parts as they were entered, followed by the calculated stop time.
    display = after ? format("Stop after '%s' hours and '%s' minutes at %s", hours.c_str(), minutes.c_str(), until)
                    : format("Stop at '%s:%s' + '%s' days at %s", hours.c_str(), minutes.c_str(), days.c_str(), until);
    return true;
}

// The run's end in its procid file; a failed write is only traced.
void write_exit(const char* procid_path, const char* exit_message, const char* exit_code) {
    ULVError quiet{};
    // A non-empty EXITMSG is what later tracking calls recognise an ended run by. The exit code is
    // written even if the message could not be.
    if (BE_COMMON_set_data_to_file(procid_path, "EXITMSG", exit_message, &quiet) != 0)
        BE_TRACE(1, "EXITMSG not written to '%s': %s", procid_path, quiet.text);
    if (BE_COMMON_set_data_to_file(procid_path, "EXITCODE", exit_code, &quiet) != 0)
        BE_TRACE(1, "EXITCODE not written to '%s': %s", procid_path, quiet.text);
}

// The time-out alert to the management console; a failure is only traced.
void send_alert(const char* orderno, const char* message, const char* severity) {
    // Released when the function is left, also on the early return.
    OwnedAttrs attrs;
    ULVError quiet{};
    // The chain stops at the first value that cannot be added, and then no alert is sent.
    if (BE_COMMON_append_value(&attrs.list, "dest", "VANTOR", &quiet) != 0 ||
        BE_COMMON_append_value(&attrs.list, "orderid", orderno, &quiet) != 0 ||
        BE_COMMON_append_value(&attrs.list, "message", message, &quiet) != 0 ||
        BE_COMMON_append_value(&attrs.list, "severity", severity, &quiet) != 0) {
        BE_TRACE(1, ">>>Error: shout failed.\n\t'%s'", "cannot build the attribute list");
        return;
    }
    char output[BE_DA_MESSAGE_SIZE] = "";
    const int rc = BE_DA_agent_utility()("", "", "qrnshout", &attrs.list, output, &quiet);
    // The last byte is set to null so that the output can be traced as text whatever the utility
    // has put there.
    output[BE_DA_MESSAGE_SIZE - 1] = '\0';
    // This call reports success as 1. The trace prefers the error text and falls back on the
    // utility's output.
    if (rc != 1) BE_TRACE(1, ">>>Error: shout failed.\n\t'%s'", quiet.text[0] != '\0' ? quiet.text : output);
}

// Reads one value of the procid file into a string. The result of the read goes to *rc, 0 for
// success, so callers can tell an empty value from a failed read.
std::string procid_value(const char* procid_path, const char* key, int max, int* rc) {
    // One byte more than max, all null, so there is a terminated text even if the read fills in
    // nothing.
    std::string value(static_cast<std::size_t>(max) + 1, '\0');
    ULVError quiet{};
    *rc = BE_COMMON_get_data_from_file(procid_path, key, max, value.data(), &quiet);
    // Cuts the string from buffer size to text length; otherwise empty() and comparisons would see
    // the null characters behind the text.
    value.resize(std::strlen(value.c_str()));
    return value;
}

}  // namespace

extern "C" {

// Builds the whole block in memory and appends it to the job output in one write. It returns 0
// even if that fails, as the failure is only traced.
int be_job_print_job_details(AttrList* in, ULVLIST_handle_typ* details, ULVError*) {
    char path[BE_COMMON_PATH_SIZE] = "";
    BE_COMMON_build_sysout_name(path, in, 0);
    static const char kRule[] =
        "+----------------------------------------------------------------------------------\n";
    static const char kColumns[] =
        "+--------------------------+-------------------------------------------------------\n";
    std::string block = std::string(kRule) + "|                    Job Details\n" + kRule +
                        "|      Parameter Name      |      Parameter Value\n" + kColumns;
    // Without a list, just the title and the column heads are written.
    if (details != nullptr) {
        // The list has a read position, which must be put back to the start before walking it.
        GM_PARAM_list_reset(details);
        char* name = nullptr;
        char* value = nullptr;
        while (GM_PARAM_list_next(details, &name, &value) == 1) block += format("| %-24s | %s\n", name, value) + kColumns;
    }
    block += "\n";
    append_sysout(path, block);
    return 0;
}

// Raises an event as a job. A non-zero return means the job could not be prepared; once the raise
// is attempted the return is 0, and success or failure is found in exit_code and exit_message.
int BE_JOB_submit_event_trigger(Kestrio* kestrio, AttrList* in, char* exit_code, char* exit_message, ULVError* err) {
    BE_TRACE(3, "entry");
    char sysout[BE_COMMON_PATH_SIZE] = "";
    BE_COMMON_build_sysout_name(sysout, in, 0);
    char event_id[33] = "";
    char event_param[65] = "";
    int rc = request_value(in, "SAPR3-EVENT_ID", event_id, 32, 'M', err);
    if (rc != 0) return rc;
    rc = request_value(in, "SAPR3-JOB_EVENT_TRIGGER_PARAMETER", event_param, 64, 'O', err);
    // A result of 3 is accepted for the optional parameter, which is then empty.
    if (rc != 0 && rc != 3) return rc;
    // BE_REQUEST_raise_event reads its input from a list under its own names, so the job's trigger
    // parameter is passed on as SAPR3-EVENT_PARAM.
    OwnedAttrs raise;
    if ((rc = BE_COMMON_append_value(&raise.list, "SAPR3-EVENT_ID", event_id, err)) != 0) return rc;
    if ((rc = BE_COMMON_append_value(&raise.list, "SAPR3-EVENT_PARAM", event_param, err)) != 0) return rc;

    Details details;
    if ((rc = details.add("Job type", "Trigger an SAP event", err)) != 0 ||
        (rc = details.add("Event ID", event_id, err)) != 0 ||
        (rc = details.add("Event Parameter", event_param, err)) != 0)
        return rc;
    // Printed before the event is raised, so the job output shows the details even if raising it
    // fails.
    details.print(in);

    char message[BE_REQUEST_RESULT_SIZE] = "";
    // Starts as failed, so a refused version or a missing connection leads to failed_exit without
    // further checks. Both have filled the error record by then.
    int raised = 1;
    if (!xbp_refused(in, err)) {
        if (kestrio == nullptr)
            ULVAPI_UTILS_ErrorSet(err, 1, "NULL RFC handle received");
        else
            raised = BE_REQUEST_raise_event(kestrio, &raise.list, message, err);
    }
    if (raised != 0) {
        failed_exit(sysout, err, exit_code, exit_message);
    } else {
        append_sysout(sysout, message);
        completed_exit(exit_code, exit_message);
    }
    return 0;
}

// Switches an SAP profile on or off as a job, reporting as BE_JOB_submit_event_trigger does: a
// non-zero return for a job that could not be prepared, and otherwise 0 with the outcome in the
// exit values.
int BE_JOB_submit_manage_sap_profile(Kestrio* kestrio, AttrList* in, char* exit_code, char* exit_message,
                                     ULVError* err) {
    BE_TRACE(3, "entry");
    char sysout[BE_COMMON_PATH_SIZE] = "";
    BE_COMMON_build_sysout_name(sysout, in, 0);
    char type[33] = "";
    char action[33] = "";
    // This default is what SAP is given on deactivation, because the profile ID is read from the
    // request only when activating.
    char profile_id[33] = "-1";
    std::string description = "N/A";
    int rc = request_value(in, "SAPR3-MANAGE_SAP_PROFILE_TYPE", type, 32, 'M', err);
    if (rc != 0) return rc;
    if ((rc = request_value(in, "SAPR3-MANAGE_SAP_PROFILE_ACTION", action, 32, 'M', err)) != 0) return rc;
    // Used for display only: any type other than "INTERC" is shown as event history, while the
    // call to SAP gets the type as requested.
    const char* shown_type = is(type, "INTERC") ? "Interception" : "Event history";
    const bool activate = is(action, "ACTIVATE");
    const char* shown_action = activate ? "Activate" : "Deactivate";
    if (activate) {
        if ((rc = request_value(in, "SAPR3-MANAGE_SAP_PROFILE_ID", profile_id, 32, 'M', err)) != 0) return rc;
        char text[991] = "";
        rc = request_value(in, "SAPR3-MANAGE_SAP_PROFILE_DESC", text, 990, 'O', err);
        if (rc != 0 && rc != 3) return rc;
        description = text;
    }

    Details details;
    if ((rc = details.add("Job type", "Activate/deactivate an SAP profile", err)) != 0 ||
        (rc = details.add("SAP profile type", shown_type, err)) != 0 ||
        (rc = details.add("Action", shown_action, err)) != 0)
        return rc;
    // The rows for ID and description appear only on activation, the one case in which they were
    // read.
    if (activate && ((rc = details.add("Profile ID", profile_id, err)) != 0 ||
                     (rc = details.add("Profile description", description.c_str(), err)) != 0))
        return rc;
    details.print(in);

    // As in the trigger job, the failed state is the starting point and only a successful call
    // changes it.
    int switched = 1;
    if (!xbp_refused(in, err)) {
        if (kestrio == nullptr)
            ULVAPI_UTILS_ErrorSet(err, 1, "NULL RFC handle received");
        else
            switched = kestrio->BE_COMMAND_manage_sap_profile(type, action, profile_id, err);
    }
    if (switched != 0) {
        failed_exit(sysout, err, exit_code, exit_message);
    } else {
        append_sysout(sysout, format("Action %s SAP Profile completed successfully.\n", shown_action));
        completed_exit(exit_code, exit_message);
    }
    return 0;
}

// Prepares a watch without looking for the event: it fills info from the request, works out the
// stop time and prints the details. The search is done by BE_JOB_track_monitor_event_job.
int BE_JOB_submit_monitor_sap_event(Kestrio*, AttrList* in, event_watch_info* info, char* exit_code,
                                    char* exit_message, ULVError* err) {
    BE_TRACE(3, "entry");
    int rc = request_value(in, "SAPR3-EVENT_ID", info->event_id, 32, 'M', err);
    if (rc != 0) return rc;
    rc = request_value(in, "SAPR3-JOB_EVENT_WATCH_PARAMETER", info->event_parameter, 64, 'O', err);
    // An absent parameter becomes "*", so events match whatever parameter they carry.
    if (rc == 3) std::strcpy(info->event_parameter, "*");
    else if (rc != 0) return rc;
    if ((rc = request_field(in, "SAPR3-JOB_EVENT_WATCH_ALERT_VANTOR", info->alert, 32, 'M', err)) != 0) return rc;
    rc = request_field(in, "SAPR3-JOB_EVENT_WATCH_ALERT_VANTOR_SEV", info->alert_severity, 32, 'O', err);
    if (rc != 0 && rc != 3) return rc;
    if ((rc = request_field(in, "SAPR3-JOB_EVENT_WATCH_TIME_LIMIT", info->time_limit, 256, 'M', err)) != 0)
        return rc;
    rc = request_field(in, "SAPR3-JOB_EVENT_WATCH_ID_FOUND_VAR", info->id_variable, 256, 'O', err);
    if (rc != 0 && rc != 3) return rc;
    rc = request_field(in, "SAPR3-JOB_EVENT_WATCH_PARAM_FOUND_VAR", info->parameter_variable, 256, 'O', err);
    if (rc != 0 && rc != 3) return rc;

    Details details;
    if ((rc = details.add("Job type", "Watch for an SAP event", err)) != 0 ||
        (rc = details.add("Event ID", info->event_id, err)) != 0 ||
        (rc = details.add("Event Parameter", info->event_parameter, err)) != 0)
        return rc;
    std::string limit_text;
    // An unreadable limit ends the submit with an error before any details are printed, and the
    // stop time is cleared.
    if (!stop_time(info->time_limit, info->until, sizeof info->until, limit_text)) {
        info->until[0] = '\0';
        ULVAPI_UTILS_ErrorSet(err, 1, "%s", kIllegalLimit);
        return 1;
    }
    if ((rc = details.add("Time limit", limit_text.c_str(), err)) != 0 ||
        (rc = details.add("Send alert on timeout", info->alert, err)) != 0)
        return rc;
    // The severity is shown only when an alert is to be sent.
    if (is(info->alert, "Y") && (rc = details.add("Alert severity", info->alert_severity, err)) != 0) return rc;
    if (info->id_variable[0] != '\0' && (rc = details.add("Event ID variable", info->id_variable, err)) != 0)
        return rc;
    if (info->parameter_variable[0] != '\0' &&
        (rc = details.add("Event parameter variable", info->parameter_variable, err)) != 0)
        return rc;
    details.print(in);

    // A refused version still returns 0; the failure is carried by exit code 1 and the message.
    if (xbp_refused(in, err)) {
        std::strcpy(exit_code, "1");
        BE_COMMON_copy_cut(exit_message, kExitMessageSize, kRefused);
    } else {
        std::strcpy(exit_code, "0");
        // The message stays empty because the watch is only beginning; the tracking regards a run
        // as ended once its EXITMSG has text.
        exit_message[0] = '\0';
    }
    return 0;
}

// One look at a watched run. The order matters: first whether the run has already ended, then the
// time limit, then the event history. It returns 0 throughout and reports through out and the
// procid file; found_id needs 33 bytes and found_parameter 65, and both are written only on a
// confirmed match.
int BE_JOB_track_monitor_event_job(AttrList* in, AttrList* out, const char* procid_path, Kestrio* kestrio,
                                   char* found_id, char* found_parameter, ULVError* err) {
    BE_TRACE(3, "entry: '%s'", procid_path);
    char orderno[33] = "";
    char runno[33] = "";
    ULVError quiet{};
    // Order and run number only label traces and alerts, so missing ones are replaced by "NA" and
    // the tracking goes on.
    if (request_value(in, "ORDERNO", orderno, 32, 'M', &quiet) != 0) std::strcpy(orderno, "NA");
    if (request_value(in, "RUNNO", runno, 32, 'M', &quiet) != 0) std::strcpy(runno, "NA");
    char sysout[BE_COMMON_PATH_SIZE] = "";
    BE_COMMON_build_sysout_name(sysout, in, 0);
    set_output(out, "CM_STATUS", "N/A");
    char now[32] = "";
    now_seconds(now, sizeof now);

    // An ended run answers ended at every later call.
    int rc = 0;
    const std::string ended = procid_value(procid_path, "EXITMSG", 255, &rc);
    // The check comes first so that an ended run neither reads the history nor sends an alert
    // again. Its message is added to the job output on each such call.
    if (rc == 0 && !ended.empty()) {
        set_output(out, "JOBSTATUS", "5");
        set_output(out, "CMRTPROP", now);
        append_sysout(sysout, ended + "\n");
        return 0;
    }

    // The time limit, compared as text with the current local minute.
    const std::string until = procid_value(procid_path, "EVENT_UNTIL", 32, &rc);
    char current[32] = "";
    GM_TIME_fmt_now(GM_TIME_FMT_YYYYMMDDHHMMSS, current);
    // Cuts the seconds off, leaving the 12 characters that stop_time produces.
    current[12] = '\0';
    // The comparison is strict, so the stop minute still belongs to the watch: with a limit of
    // 18:45 the run is still looked at during 18:45 and times out from 18:46.
    if (rc == 0 && !until.empty() && std::strcmp(until.c_str(), current) < 0) {
        BE_TRACE(1, "run %s/%s watched until %s: no event came", orderno, runno, until.c_str());
        append_sysout(sysout, std::string(kTimedOut) + "\n");
        // The end is recorded before the alert goes out, so later calls stop at the EXITMSG check
        // above.
        write_exit(procid_path, kTimedOut, "1");
        set_output(out, "JOBSTATUS", "5");
        set_output(out, "CMRTPROP", now);
        // The left side sets rc before the right side tests it; && guarantees that order.
        if (procid_value(procid_path, "EVENT_ALERT_VANTOR", 32, &rc) == "Y" && rc == 0) {
            const std::string severity = procid_value(procid_path, "EVENT_ALERT_VANTOR_SEVERITY", 32, &rc);
            send_alert(orderno, kTimedOut, severity.c_str());
        }
        return 0;
    }

    bool failed = false;
    char exit_message[kExitMessageSize] = "";
    int id_rc = 0;
    int parameter_rc = 0;
    const std::string event_id = procid_value(procid_path, "EVENT_ID", 32, &id_rc);
    char parameter[65] = "";
    BE_COMMON_copy_cut(parameter, sizeof parameter,
                       procid_value(procid_path, "EVENT_PARAMETER", 64, &parameter_rc).c_str());
    be_request_trim_white_space(parameter);   // trailing white space only: the buffer keeps the leading
    // A parameter of white space only is treated like an absent one and matches any event.
    if (parameter[0] == '\0') std::strcpy(parameter, "*");

    BE_SAPR3_JCO_table history{};
    // Keys that cannot be read end the run as failed, unlike an unreadable history, after which
    // the watch goes on.
    if (id_rc != 0 || parameter_rc != 0) {
        failed = true;
        BE_COMMON_copy_cut(exit_message, sizeof exit_message, kKeysMissing);
        BE_TRACE(1, "%s", kKeysMissing);
    } else {
        // Starts as not read, so a missing connection is handled like a failed read: no match this
        // time, and another try at the next call.
        int read = 1;
        ULVError read_err{};
        if (kestrio != nullptr)
            read = kestrio->BE_XBP_get_triggered_events_table_filtered(&history, event_id.c_str(), parameter, "N",
                                                                       "N", &read_err);
        if (read != 0) BE_TRACE(1, "event history not read (%d): %s", read_err.code, read_err.text);
        char guid[33] = "";
        char id[33] = "";
        char matched[65] = "";
        // The history is searched only if it was read; matched, id and guid are filled only when
        // the search returns 0.
        if (read != 0 || BE_JOB_find_matching_event(&history, static_cast<int>(ULVLIST_count(&history.rows)),
                                                    event_id.c_str(), parameter, matched, id, guid) != 0) {
            BE_COMMON_write_job_trace(orderno, runno, "No matching event found");
        } else {
            BE_COMMON_write_job_trace(orderno, runno,
                                      format("Matching event '%s' and parameter '%s' found", id, matched).c_str());
            // The event found is confirmed to SAP through a table with a single row that holds its
            // GUID.
            BE_SAPR3_JCO_table confirm{};
            BE_COMMON_copy_cut(confirm.name, sizeof confirm.name, "EVTHIST_GUIDS");
            ULVLIST_handle_typ row{};
            int confirmed = 1;
            // Both steps must succeed: the GUID goes into the row, then the row into the table.
            if (GM_PARAM_list_append(&row, "EVENTGUID", guid) == 1 &&
                ULVLIST_append(&confirm.rows, &row, static_cast<int>(sizeof row)) == 1) {
                // kestrio cannot be null here, since a match requires a history that was read
                // through it.
                confirmed = kestrio->BE_XBP_confirm_events(&confirm, err);
            } else {
                // The row is cleared here only when it did not get into the table; once appended
                // it is left to the delete of confirm.
                GM_PARAM_list_clear(&row);
                ULVAPI_UTILS_ErrorSet(err, 1, "failed to build table '%s'", "EVTHIST_GUIDS");
            }
            BE_COMMON_JCO_table_delete(&confirm);
            // The run counts as completed only after the confirmation; until then nothing about
            // the match is given to the caller.
            if (confirmed == 0) {
                append_sysout(sysout, format("Job completed ok, the following event that matches the job "
                                             "definitions was found:\nID: %s\nParameter: %s\nGUID: %s\n",
                                             id, matched, guid));
                BE_COMMON_copy_cut(found_id, 33, id);
                BE_COMMON_copy_cut(found_parameter, 65, matched);
                write_exit(procid_path, "job completed ok", "0");
                // This path returns early and so has to release the history itself.
                BE_COMMON_JCO_table_delete(&history);
                set_output(out, "JOBSTATUS", "5");
                set_output(out, "CMRTPROP", now);
                return 0;
            }
            // A match that cannot be confirmed ends the run as failed, with the error text as its
            // exit message.
            failed = true;
            BE_COMMON_copy_cut(exit_message, sizeof exit_message, err != nullptr ? err->text : "");
            append_sysout(sysout, std::string(exit_message) + "\n");
        }
    }
    BE_COMMON_JCO_table_delete(&history);
    if (failed) write_exit(procid_path, exit_message, "1");
    // "5" is reported for an ended run and "4" while the watch goes on, which covers both no match
    // and a history that could not be read.
    set_output(out, "JOBSTATUS", failed ? "5" : "4");
    set_output(out, "CMRTPROP", now);
    return 0;
}

}  // extern "C"

// ---- Raising an event, for the event jobs and the request operations

extern "C" int BE_REQUEST_raise_event(Kestrio* kestrio, AttrList* request, char* result, ULVError* err) {
    BE_TRACE(3, "entry");
    char event_id[33];
    char event_param[65];
    // The event ID is required, and any failure to get it is returned before SAP is called.
    int rc = be_request_value(request, "SAPR3-EVENT_ID", event_id, 32, 'M', err);
    if (rc != 0) return rc;
    rc = be_request_value(request, "SAPR3-EVENT_PARAM", event_param, 64, 'O', err);
    // An absent parameter, reported as 3, is no error; the event is then raised without one.
    if (rc != 0 && rc != 3) return rc;
    // kestrio is used without a check, so callers must make sure it is not null, as
    // BE_JOB_submit_event_trigger does.
    rc = kestrio->BE_ABAP_raise_event(event_id, event_param, err);
    if (rc != 0) return rc;
    // The result text is set only after success. On failure the caller has the return code and the
    // error record.
    be_request_result(result, "Event raised successfully.\n");
    return 0;
}
