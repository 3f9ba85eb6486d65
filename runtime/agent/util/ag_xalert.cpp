// X-alerts: validation, the two deliveries and the alert thread, and the 32-bit control module
// alert. The server side goes through the utility runner's general-data hook (ag_util.h).
#include "runtime/agent/util/ag_xalert.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "runtime/agent/util/ag_util.h"
#include "runtime/core/gm_param.h"
#include "runtime/core/gm_time.h"
#include "runtime/core/os_diag.h"
#include "runtime/os/os_file.h"
#include "runtime/os/os_proc.h"
#include "runtime/platform/plat_thread.h"

namespace {

// Counts the alert files of this process; names of concurrent writers stay apart through the
// thread id in them.
std::atomic<int> g_alert_counter{0};

// The argument block for the alert thread. The name takes 2048 of the 2500 bytes, leaving 452 for
// the record and the pad together; a record that grows must stay below that, since the pad's size
// is what remains.
struct ThreadData {
    char name[2048];
    Xalert_Record record;
    char pad[2500 - 2048 - sizeof(Xalert_Record)];
};
OS_PROC_FORK_CHECK_ARG(ThreadData);

// Takes null as an empty string, and cuts text that does not fit while still terminating it.
void copy(char* out, std::size_t size, const char* text) { std::snprintf(out, size, "%s", text ? text : ""); }

// The check shared by both senders, run before anything is sent or written; on false they return
// 2. The flag lets the file sender trace the message up front, while the server sender traces it
// after its request.
bool validate(const Xalert_Record* r, const char* fn, bool trace_message) {
    if (r->MessageID < 1 || r->MessageID > 9999) {
        OS_DIAG_TRACE(1, "%s: MessageID value \"%d\" is out of range, max value is %d", fn, r->MessageID, 9999);
        return false;
    }
    if (trace_message) OS_DIAG_TRACE(4, "%s: Xalert message is %s", fn, r->Message);
    // strnlen stops at the end of the field, so the count stays inside the array even if no
    // terminator is there. 255 characters pass and 256 fail.
    std::size_t len = strnlen(r->Message, sizeof r->Message);
    if (len >= 256) {
        OS_DIAG_TRACE(1, "%s: Xalert message length '%d' is out of range, max range is %d", fn, static_cast<int>(len),
                      255);
        return false;
    }
    // Whole-string, case-sensitive comparison: "w" and "WE" are both refused.
    if (std::strcmp(r->Severity, "W") != 0 && std::strcmp(r->Severity, "E") != 0 && std::strcmp(r->Severity, "S") != 0) {
        OS_DIAG_TRACE(1, "%s: severity value '%s' is invalid, values are E,W or S", fn, r->Severity);
        return false;
    }
    return true;
}

// The buffer starts zeroed, so a failed time conversion gives an empty string.
std::string utc_now(const char* format) {
    std::int64_t now = OS_TIME_time(nullptr);
    struct tm* t = GM_TIME_gmtime(&now);
    char buf[64] = {};
    if (t) std::strftime(buf, sizeof buf, format, t);
    return buf;
}

// Chooses one delivery for the record, never both. The file route needs SaaS mode and a
// DATADOG_ALERTS value starting with a capital 'Y'; a missing parameter or any other value leads
// to the server.
int deliver(Xalert_Record* record) {
    char value[GM_PARAM_GET_SIZE] = {};
    if (GM_PARAM_is_SAAS_on() && GM_PARAM_get("CONFIG", "DATADOG_ALERTS", value) == 1 && value[0] == 'Y') {
        // With the uploader disabled no file is written, and the caller gets 1 just as for a
        // delivered alert.
        if (GM_PARAM_is_uploader_enabled()) return send_Xalert_to_DataDog(record);
        return 1;
    }
    return send_Xalert(record);
}

}  // namespace

// The caller's buffer must hold 400 bytes. A validated record fits easily: 19 characters of time,
// 9 of separators, 1 of severity, up to 4 of ID, 255 of message and the newline make 289.
void create_Xalert_Record(char* line, const char* severity, int message_id, const char* message) {
    std::snprintf(line, 400, "%s | %s | %d | %s\n", utc_now("%Y-%m-%d %H:%M:%S").c_str(), severity, message_id,
                  message);
}

// Returns 2 for a record that fails validation, otherwise the result of the general request, where
// 1 is success.
int send_Xalert(Xalert_Record* r) {
    static const char* fn = "send_Xalert";
    if (!validate(r, fn, false)) return 2;
    char agent[GM_PARAM_GET_SIZE] = {};
    std::string host = plat::host_name();
    if (host.size() > 2047) host.resize(2047);
    // An agent without a logical name, or with an empty one, is reported under its host name.
    if (GM_PARAM_get("CONFIG", "LOGICAL_AGENT_NAME", agent) != 1 || !agent[0]) copy(agent, sizeof agent, host.c_str());
    std::string id = std::to_string(r->MessageID);
    std::string time = utc_now("%Y%m%d%H%M%S");
    // The leading "Xalerts" and eight name and value pairs make 1 + 8 * 2 = 17 entries. A new pair
    // must raise the 17 in the array, the loop and the call together. The entries only point at
    // host, agent, id and time, so those must live until the request returns.
    const char* pairs[] = {"Xalerts",        "ComponentType", r->ComponentType, "SubComponent", r->SubComponent,
                           "ComponentMachine", host.c_str(),   "ComponentName",   agent,         "MessageID",
                           id.c_str(),       "Severity",       r->Severity,       "Message",     r->Message,
                           "Time",           time.c_str()};
    char* argv[17];
    for (int i = 0; i < 17; ++i) argv[i] = const_cast<char*>(pairs[i]);
    int rc = AG_UTIL_general_request("Xalerts", 17, argv);
    if (rc == 1)
        OS_DIAG_TRACE(4, "%s: Xalert message is '%s'", fn, r->Message);
    else
        OS_DIAG_TRACE(1, "%s: Sending Xalert message failed. rc = %d, message is '%s'", fn, rc, r->Message);
    return rc;
}

// Writes the alert under a "tmp" name, closes it, and only then renames it to "txt", so the final
// name never stands for a half-written file. Returns 2 if a step before the rename fails,
// otherwise the rename's own result.
int send_Xalert_to_DataDog(Xalert_Record* r) {
    static const char* fn = "send_Xalert_to_DataDog";
    if (!validate(r, fn, true)) return 2;
    char ext[OS_FILE_PATH_SIZE] = "tmp";
    char tmp[OS_FILE_PATH_SIZE] = {};
    char file[OS_FILE_PATH_SIZE] = {};
    // Taken once and used for both names, so the tmp and txt paths belong to the same alert. The
    // atomic increment gives concurrent calls different numbers.
    int counter = g_alert_counter.fetch_add(1);
    if (OS_FILE_build_filetype(ext, counter, tmp, file, OS_FILE_TYPE_ALERT) != 1) {
        OS_DIAG_trace("%s: Unable to build alert file path '%s' for the file '%s'", fn, tmp, file);
        return 2;
    }
    OS_DIAG_TRACE(4, "%s: alert file name is %s ", fn, tmp);
    fd_reg* fd = nullptr;
    if (OS_FILE_open(&fd, tmp, OS_FILE_TRUNCATE) != 1) {
        OS_DIAG_trace("%s: Unable to create temporary alert file for write '%s'", fn, tmp);
        return 2;
    }
    char line[400];
    create_Xalert_Record(line, r->Severity, r->MessageID, r->Message);
    int len = static_cast<int>(std::strlen(line));
    if (OS_FILE_write(fd, line, len) != 1) {
        OS_DIAG_trace("%s: Unable to write to alert file '%s'", fn, tmp);
        // The file is still open on this path and has to be closed before leaving.
        OS_FILE_close(fd);
        return 2;
    }
    if (OS_FILE_close(fd) != 1) {
        OS_DIAG_trace("%s: Unable to close alert file '%s'", fn, tmp);
        return 2;
    }
    char txt_ext[OS_FILE_PATH_SIZE] = "txt";
    char final_path[OS_FILE_PATH_SIZE] = {};
    if (OS_FILE_build_filetype(txt_ext, counter, final_path, file, OS_FILE_TYPE_ALERT) != 1) {
        OS_DIAG_trace("%s: Unable to build alert file path '%s' for the file '%s'", fn, final_path, file);
        return 2;
    }
    int rc = OS_FILE_rename(tmp, final_path);
    if (rc != 1) OS_DIAG_trace("%s: Cannot rename %s to %s", fn, tmp, final_path);
    return rc;
}

// Owns the block it receives and must free it as its last use. The delivery result is dropped
// here, so a failed threaded alert shows only in the trace.
void* AG_ALERT_send_xalert_thread(void* data) {
    auto* d = static_cast<ThreadData*>(data);
    OS_PROC_set_thread_start_time();
    // Large enough for the 10 characters of "AG_XALERT_", a name of up to 2047 and the terminator,
    // 2058 in all.
    char name[2100];
    std::snprintf(name, sizeof name, "%s_%s", "AG_XALERT", d->name);
    OS_PROC_set_thread_name(name);
    deliver(&d->record);
    OS_PROC_clear_thread_start_time();
    std::free(data);   // the copy OS_PROC_fork made for this thread
    return nullptr;
}

// Builds the record and delivers it, either in the calling thread or in a new one. With in_thread
// set, the return value tells how starting the thread went, not whether the alert arrived. ID and
// severity are left for the sender to validate.
int AG_ALERT_send_xalert_to_server(const char* component_type, const char* sub_component, int message_id,
                                   const char* severity, const char* message, int in_thread) {
    static const char* fn = "AG_ALERT_send_xalert_to_server";
    Xalert_Record r{};
    r.MessageID = message_id;
    copy(r.ComponentType, sizeof r.ComponentType, component_type);
    copy(r.SubComponent, sizeof r.SubComponent, sub_component);
    copy(r.Severity, sizeof r.Severity, severity);
    std::size_t len = std::strlen(message ? message : "");
    // Tested on the caller's text because copy would cut it silently, and the later validation
    // would then see only the shortened message.
    if (len >= sizeof r.Message) {
        OS_DIAG_TRACE(1, "%s: Xalert message length '%d' is out of range, max range is %d", fn, static_cast<int>(len),
                      255);
        return 2;
    }
    copy(r.Message, sizeof r.Message, message);
    if (!in_thread) return deliver(&r);
    ThreadData d{};
    copy(d.name, sizeof d.name, "OS");
    d.record = r;
    return OS_PROC_fork(&d, AG_ALERT_send_xalert_thread, "AG_ALERT_send_xalert_thread");
}

// ---- 32-bit control modules -------------------------------------------------------------------

int AG_ALERT_fillCMList(std::vector<std::string>& list, const char* key) {
    // Cleared before the read, so a missing key leaves an empty list and not the previous entries.
    // A key that is present but blank returns 1 with an empty list.
    list.clear();
    char value[GM_PARAM_GET_SIZE] = {};
    if (GM_PARAM_get("CONFIG", key, value) != 1) return 2;
    std::string s(value);
    std::size_t start = 0;
    // Start may equal the size after a trailing bar; substr then yields an empty entry, which is
    // skipped. "A||B|" gives A and B.
    while (start <= s.size()) {
        std::size_t bar = s.find('|', start);
        std::string entry = s.substr(start, bar == std::string::npos ? std::string::npos : bar - start);
        if (!entry.empty()) list.push_back(entry);
        if (bar == std::string::npos) break;
        start = bar + 1;
    }
    return 1;
}

int AG_ALERT_isCMInList(const std::vector<std::string>& list, const char* name) {
    for (const auto& e : list)
        if (e == name) return 1;
    return 0;
}

// Keeps the CMLIST names absent from CM_64_LIST, in their original order: "A|B|C" against "B"
// gives A and C. An empty result with return 1 means that there are no such names, while 2 means
// that a list could not be used.
int AG_ALERT_getCM32List(std::vector<std::string>& out) {
    static const char* fn = "AG_ALERT_getCM32List";
    out.clear();
    std::vector<std::string> all, wide;
    for (auto [list, key] : {std::pair{&all, "CMLIST"}, std::pair{&wide, "CM_64_LIST"}}) {
        // An empty 64-bit list also stops here; going on would count each installed CM as 32-bit.
        if (AG_ALERT_fillCMList(*list, key) != 1 || list->empty()) {
            OS_DIAG_TRACE(1, "%s: %s doesn't exist or empty in CONFIG.", fn, key);
            return 2;
        }
    }
    for (const auto& name : all) {
        if (AG_ALERT_isCMInList(wide, name.c_str()) == 1) continue;
        OS_DIAG_TRACE(4, "%s: Current CM in CM list <%s> is not in CM 64 list. Adding it in CM 32 list.", fn,
                      name.c_str());
        out.push_back(name);
    }
    return 1;
}

// The caller's buffer must hold 1024 bytes. It is written only when 1 is returned; 2 covers both a
// failed lookup and having nothing to report.
int AG_ALERT_get_32bitCMsOn64bitAgentXalertMessage(char* out) {
    static const char* fn = "AG_ALERT_get_32bitCMsOn64bitAgentXalertMessage";
    std::vector<std::string> names;
    if (AG_ALERT_getCM32List(names) != 1) {
        OS_DIAG_TRACE(1, "%s: Failed to get 32-bit CM list.", fn);
        return 2;
    }
    if (names.empty()) {
        OS_DIAG_TRACE(4, "%s: The 32-bit CM list is empty. No need to send X-Alert.", fn);
        return 2;
    }
    // The joined list keeps to 255 characters, cut after the last whole name that fits.
    std::string joined;
    std::size_t used = 0;
    for (const auto& n : names) {
        // The ", " counts towards the limit. With three names of 100 characters the lengths run
        // 100, 202 and 304, so the third is left out.
        std::string next = joined.empty() ? n : joined + ", " + n;
        if (next.size() > 255) break;
        joined = next;
        ++used;
    }
    // The wording follows the number of names that made it into the text, not the number found.
    if (used == 1)
        std::snprintf(out, 1024,
                      "Quarnel/Agent has found the following CM installed: <%s>. This CM is incompatible with a 64 bit "
                      "version of Quarnel/Agent. In order to work with this CM please install a 32 bit Quarnel/Agent.",
                      joined.c_str());
    else
        std::snprintf(out, 1024,
                      "Quarnel/Agent has found the following CMs installed: <%s>. These CMs are incompatible with a 64 "
                      "bit version of Quarnel/Agent. In order to work with these CMs please install a 32 bit "
                      "Quarnel/Agent.",
                      joined.c_str());
    return 1;
}

// Returns 2 only for a null message. Otherwise it returns 1 once the send has been tried, whatever
// its result; the 0 at the end of the call keeps delivery in this thread.
int AG_ALERT_send_32bitCMsOn64bitAgentXalert(const char* message) {
    if (!message) return 2;
    OS_DIAG_TRACE(3, "%s: Sending X-Alert with the following message: <%s>.", "AG_ALERT_send_32bitCMsOn64bitAgentXalert",
                  message);
    AG_ALERT_send_xalert_to_server("QRN_AGENT", "CM_incompatible", 401, "S", message, 0);
    return 1;
}
