// The ping handler of the listener's request threads.
#include "runtime/agent/services/ag_ping.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>

#include "runtime/agent/services/ag_alive.h"
#include "runtime/agent/cm/ag_attach.h"
#include "runtime/agent/services/ag_avstat.h"
#include "runtime/agent/util/ag_requests_lock.h"
#include "runtime/agent/util/ag_util.h"
#include "runtime/agent/util/ag_xalert.h"
#include "runtime/comm/gm_scrty.h"
#include "runtime/comm/gm_scrty_lib.h"
#include "runtime/core/gm_log.h"
#include "runtime/core/gm_param.h"
#include "runtime/core/gm_str.h"
#include "runtime/core/gm_time.h"
#include "runtime/core/os_diag.h"
#include "runtime/dsect/ag_dsect.h"
#include "runtime/dsect/ag_dsect_msg.h"
#include "runtime/dsect/dsect_appl.h"
#include "runtime/os/os_file.h"
#include "runtime/os/os_proc_daemon.h"

namespace {

// The highest protocol version, shared by the request threads; -1 means that it has not been read
// yet. It is atomic because several pings can fill it at the same time.
std::atomic<int> g_max_version{-1};
std::atomic<AG_TRACE_alert_fn> g_alert{nullptr};

// Replacements for the calls that AG_PING_recycle_agent makes. A null pointer stands for the real
// function, which is chosen at the moment of use.
void (*g_lock)() = nullptr;
int (*g_autorestart)(int, void*) = nullptr;
int (*g_sleep)(int) = nullptr;

// Callers may pass no error block, in which case nothing is recorded. Text that is too long is cut
// to the size of the field.
void set_error(ULVError* err, int code, const char* text) {
    if (err == nullptr) return;
    err->code = code;
    std::snprintf(err->text, sizeof err->text, "%s", text);
}

// The fallback applies when the key cannot be read; a key that is present with an empty value
// gives the empty string.
std::string config(const char* key, const char* fallback = "") {
    char value[GM_PARAM_GET_SIZE] = "";
    if (GM_PARAM_get("CONFIG", key, value) != 1) return fallback;
    return value;
}

// The record's variable, or nullptr when the record has none of that name.
const char* var(DSECT* record, const char* name) {
    // A null result means that the name was not sent, which callers tell apart from a value sent
    // empty. If a name occurs twice, the first one counts.
    if (record == nullptr) return nullptr;
    for (const DSECT_VAR& v : record->vars) {
        if (std::strcmp(v.name, name) == 0) return v.value();
    }
    return nullptr;
}

// Versions and ports are compared through this, so "07" and "7" are equal. Empty or non-numeric
// text counts as 0.
int number(const std::string& text) { return std::atoi(text.c_str()); }

// Just a capital Y in first place counts: "YES" is a yes, "y" is not.
bool starts_y(const std::string& text) { return !text.empty() && text[0] == 'Y'; }

// Names that accept_value recognises but does not store. Being listed here spares them the trace
// about an unsupported key; their reply record still carries what CONFIG holds.
bool known_other_key(const char* name) {
    static const char* const kKeys[] = {"TARGET_MACHINE", "SSH_PORT_NUMBER", "CONNECTION_PROTOCOL", "TEST",
                                        "PING_BEFORE_SUBMIT", "LOAD_BALANCER_NAME", "SA_PORT", "OWNER",
                                        "PASS_KEY_FLAG", "PASSWORD_KEY"};
    for (const char* k : kKeys) {
        if (std::strcmp(k, name) == 0) return true;
    }
    return false;
}

void raise_alert(const char* sub, int id, const char* severity, const char* text) {
    // The hook is loaded once into a local, so the pointer that was tested is also the one that is
    // called, even if another thread changes the hook in between.
    AG_TRACE_alert_fn raise = g_alert.load();
    if (raise == nullptr) raise = AG_ALERT_send_xalert_to_server;
    raise("QRN_AGENT", sub, id, severity, text, 1);
}

// The job limit reported to the server.
std::string job_limit() {
    // RHCONF comes before CONFIG, and an empty value counts as not set in both. When neither has
    // one, the answer depends on the mode: 100 under SaaS, 9999 otherwise.
    char value[GM_PARAM_GET_SIZE] = "";
    if (GM_PARAM_get("RHCONF", "ZIZ_LIMIT_NUMBER_OF_JOBS", value) == 1 && value[0] != '\0') return value;
    if (GM_PARAM_get("CONFIG", "ZIZ_LIMIT_NUMBER_OF_JOBS", value) == 1 && value[0] != '\0') return value;
    return GM_PARAM_is_SAAS_on() == 1 ? "100" : "9999";
}

// What one pushed pair comes to.
struct PairOutcome {
    std::string stored_key;   // the CONFIG key and the reply record's name
    std::string reply;        // the reply record's value
    bool set = false;         // CONFIG was changed
};

}  // namespace

// ---------------------------------------------------------------- small services

int AG_PING_is_FIPS_on(int reload_flag) {
    const int on = GM_SCRTY_is_FIPS_on(reload_flag);
    OS_DIAG_TRACE(4, "%s: FIPS is %s", "AG_PING_is_FIPS_on", on == 1 ? "on" : "off");
    return on;
}

int AG_PING_get_encryption_type(char* out, int size) {
    const int rc = GM_SCRTY_get_encryption_type(out, size);
    OS_DIAG_TRACE(4, "%s: rc=%d", "AG_PING_get_encryption_type", rc);
    return rc;
}

// Puts the cache back to unread, so the next call looks at the Limits entry again.
void AG_PING_reset_max_version_for_test() { g_max_version.store(-1); }

// Writes the version as two digits and a terminator, so out needs at least three bytes. When the
// first look-up fails, its result is returned although out holds the default 13; as that 13 is
// then cached, later calls return 1.
int AG_PING_get_max_protocol_version(char* out) {
    static const char* const kFn = "AG_PING_get_max_protocol_version";
    int max = g_max_version.load();
    int rc = 1;
    if (max < 0) {
        char value[GM_PARAM_GET_SIZE] = "";
        int low = 0;
        int high = 0;
        rc = GM_PARAM_subtable_get("PARAMMAP", "PROTOCOL_VERSION", "Limits", value);
        // Both numbers must be present, but only the second is used: "7 13" gives 13. A single
        // number is treated like an unreadable entry.
        if (rc == 1 && std::sscanf(value, " %d %d", &low, &high) == 2) {
            max = high;
        } else {
            OS_DIAG_TRACE(2, "%s: Limits of PROTOCOL_VERSION cannot be read (rc=%d), using 13", kFn, rc);
            max = 13;
        }
        // A negative number would look like "not read yet", so it is not cached.
        if (max >= 0) g_max_version.store(max);
    }
    // The remainder keeps the text at two digits: 7 becomes "07" and 113 becomes "13". The
    // unsigned type keeps both digits in the range 0 to 9 even for a negative number.
    const unsigned shown = static_cast<unsigned>(max) % 100u;
    out[0] = static_cast<char>('0' + shown / 10);
    out[1] = static_cast<char>('0' + shown % 10);
    out[2] = '\0';
    return rc;
}

// True for one caller at most per marker file, because asking consumes the marker. A second call
// within the same ping would get false, so versions_agree asks once and keeps the answer in
// first_ping.
bool ag_ping_is_first_ping_ever() {
    static const char* const kFn = "ag_ping_is_first_ping_ever";
    char name[OS_FILE_PATH_SIZE] = "FTPING";
    char fullname[OS_FILE_PATH_SIZE] = "";
    char filename[OS_FILE_PATH_SIZE] = "";
    if (OS_FILE_build_filetype(name, 0, fullname, filename, OS_FILE_TYPE_FTPING) != 1) {
        OS_DIAG_TRACE(3, "%s: First time PING ever flag is not supported by this platform", kFn);
        return false;
    }
    // One delete decides: only the caller whose delete succeeded sees the marker.
    const bool first = OS_FILE_delete(fullname) == 1;
    if (first) OS_DIAG_TRACE(3, "%s: First time PING ever flag found and consumed", kFn);
    return first;
}

// On entry value is one host, on success it is the whole new list, so the buffer must hold
// GM_PARAM_GET_SIZE bytes. CONFIG is not changed here; the caller stores the list. The result is 2
// also when the host is already listed, which means nothing to store.
int ag_ping_updatePermittedHosts(char* value) {
    static const char* const kFn = "ag_ping_updatePermittedHosts";
    char list[GM_PARAM_GET_SIZE] = "";
    if (GM_PARAM_get("CONFIG", "QRNPERMHOSTS", list) != 1) {
        OS_DIAG_TRACE(1, "%s: key '%s' not found in table %s", kFn, "QRNPERMHOSTS", "CONFIG");
        return 2;
    }
    if (GM_PARAM_delimited_list_entry_exist(list, nullptr, value, 1) == 1) return 2;
    if (GM_PARAM_delimited_list_insert_entry(list, nullptr, value, 1, nullptr) != 1) return 2;
    std::snprintf(value, GM_PARAM_GET_SIZE, "%s", list);
    return 1;
}

// ---------------------------------------------------------------- advanced requests

int AG_PING_handle_sa_port_request(DSECT* record, ULVError* err, const char* new_port, int* port) {
    // Gives 1 when the port is changed, is already in use by this agent or passes a test run, and
    // 2 with err filled otherwise. *port is written only after a saved change, and this is what
    // later starts the check of the router.
    static const char* const kFn = "AG_PING_handle_sa_port_request";
    const std::string current = config("AGCMNDATA");
    const char* test = var(record, "TEST");
    const int wanted = new_port != nullptr ? std::atoi(new_port) : 0;
    // Has to come before the test for a free port: the agent may itself be listening on its
    // current port, and that port would then be reported as busy.
    if (wanted == number(current)) {
        OS_DIAG_TRACE(3, "%s: No change detected between old and new ports", kFn);
        return 1;
    }
    if (OS_COMM_is_port_free(wanted) != 1) {
        OS_DIAG_TRACE(1, "%s: Port %s is busy, port change discarded", kFn, new_port);
        set_error(err, 8, "Failed to update Server to Agent port. Port is busy");
        return 2;
    }
    // With TEST=Y the request ends here: the port was found free, but neither CONFIG nor *port
    // changes.
    if (test != nullptr && std::strcmp(test, "Y") == 0) return 1;
    if (GM_PARAM_set("CONFIG", "AGCMNDATA", new_port) != 1) {
        set_error(err, 1, "Failed to update configuration");
        return 2;
    }
    if (GM_PARAM_save("CONFIG") != 1) {
        set_error(err, 1, "Failed to save configuration");
        return 2;
    }
    OS_DIAG_TRACE(2, "%s: Port updated successfully", kFn);
    GM_LOG_write_msg("0037", "AGCMNDATA", "CONFIG", new_port, "SERVER");
    if (port != nullptr) *port = wanted;
    return 1;
}

// Connects through the control module, runs its PING action and disconnects again. The result is 1
// only if the action itself succeeded; each failure before that leaves it at 2, with the reason in
// the error block.
int AG_PING_handle_cm_request(DSECT_HEADER* header, DSECT* record, OS_COMM_SESSION*, ULVError* err) {
    static const char* const kFn = "AG_PING_handle_cm_request";
    ULVError local{};
    // The local block stands in when the caller gave none, so the calls below have a place for
    // their error and the traces can read its text.
    ULVError* e = err != nullptr ? err : &local;
    AttrList attrs{};
    if (const int rc = AG_DSECT_dsect2attr(record, &attrs); rc != 1) {
        set_error(e, rc, "Failed to read dsect into list.");
        return 2;
    }
    BeConnection* connection = nullptr;
    int result = 2;
    if (AG_ATTACH_attach_connect(header->appl_type, &attrs, &connection, e) != 1 || connection == nullptr) {
        OS_DIAG_TRACE(1, "%s: Error: %s", kFn, e->text);
    } else {
        ObjectMethods methods{};
        if (AG_ATTACH_resolve(connection->Handle, "PING", &methods, e) != 1 || methods.Action == nullptr) {
            OS_DIAG_TRACE(1, "%s: Error: %s", kFn, e->text);
        } else {
            AttrList out{};
            *e = ULVError{};
            // The action reports success with 0, unlike the functions around it, which use 1.
            if (methods.Action(connection, "PING", &attrs, &out, e) != 0) {
                OS_DIAG_TRACE(1, "Error: %s", e->text);
            } else {
                result = 1;
            }
            AG_DSECT_release_attr(&out);
        }
        // Detaching gets an error block of its own, so that it cannot overwrite the message of a
        // failed ping that is still to be sent to the server.
        ULVError detach{};
        AG_ATTACH_detach_disconnect(connection, &detach);
    }
    AG_DSECT_release_attr(&attrs);
    return result;
}

// SA_PORT is looked at first: if a record has both SA_PORT and OWNER, just the port request is
// handled. With neither of them the result is 1 and the regular ping goes on.
int AG_PING_handle_agent_advanced_request(DSECT_HEADER* header, DSECT* record, OS_COMM_SESSION* session, int* port,
                                          ULVError* err) {
    static const char* const kFn = "AG_PING_handle_agent_advanced_request";
    if (const char* sa_port = var(record, "SA_PORT"); sa_port != nullptr) {
        OS_DIAG_TRACE(3, "%s: Port change request detected", kFn);
        return AG_PING_handle_sa_port_request(record, err, sa_port, port);
    }
    if (var(record, "OWNER") != nullptr) return AG_PING_handle_cm_request(header, record, session, err);
    OS_DIAG_TRACE(4, "%s: No advanced request detected, will continue with regular ping", kFn);
    return 1;
}

// The mere presence of CONNECTION_PROTOCOL chooses the control module, even if it is empty or "U";
// without it the request is for the agent itself. An ordinary ping takes the second way and comes
// back with 1.
int AG_PING_handle_advanced_request(DSECT_HEADER* header, DSECT* record, OS_COMM_SESSION* session, int* port,
                                    ULVError* err) {
    int rc;
    const char* kind;
    std::string target;
    if (const char* protocol = var(record, "CONNECTION_PROTOCOL"); protocol != nullptr) {
        OS_DIAG_TRACE(3, "ZIZ ping - CONNECTION_PROTOCOL attribute set to '%s'", protocol);
        kind = "REMOTE HOST";
        const char* machine = var(record, "TARGET_MACHINE");
        target = machine != nullptr ? machine : "";
        rc = AG_PING_handle_cm_request(header, record, session, err);
    } else {
        OS_DIAG_TRACE(4, "Regular ping -  no CONNECTION_PROTOCOL attribute");
        kind = "LOCAL AGENT";
        target = header->agent_name;
        rc = AG_PING_handle_agent_advanced_request(header, record, session, port, err);
    }
    // Written for each request that gets here, including a regular ping that asked for nothing
    // special.
    GM_LOG_write_msg("0039", rc == 1 ? "SUCCESSFULLY" : "UNSUCCESSFULLY", kind, target.c_str(), header->qrnhost);
    return rc == 1 ? 1 : 2;
}

// Gives 57 when at least one setting was changed and the agent has to recycle, 1 when nothing was
// changed, and 2 for a protocol other than TLS1_2 or TLS1_3. answer_connection_requests tests for
// the 57.
int AG_PING_handle_ssl_protocol_request(DSECT_HEADER*, DSECT*, OS_COMM_SESSION*, const char* protocol,
                                        ULVError* err) {
    static const char* const kFn = "AG_PING_handle_ssl_protocol_request";
    const char* p = protocol != nullptr ? protocol : "";
    if (std::strcmp(p, "TLS1_2") != 0 && std::strcmp(p, "TLS1_3") != 0) {
        char text[512];
        std::snprintf(text, sizeof text, "%s ERROR: invalid SSL Protocol %s, expected %s, %s", kFn, p, "TLS1_2",
                      "TLS1_3");
        set_error(err, 2, text);
        OS_DIAG_TRACE(1, "%s", text);
        std::snprintf(text, sizeof text, "invalid SSL Protocol %s, expected %s, %s", p, "TLS1_2", "TLS1_3");
        raise_alert("Incorrect_SSL_protocol", 912, "W", text);
        return 2;
    }
    // The create flag tells whether a setting that is missing or empty may be written. Where it is
    // false, just a setting that already has a value is changed.
    struct Target {
        const char* application;
        const char* role;
        bool create;
    };
    static const Target kTargets[] = {
        {"site", "client", true}, {"site", "server", true}, {"AG", "client", false}, {"AG", "server", false}};
    const std::string wanted = std::string("SSLProtocol=") + p;
    bool changed = false;
    for (const Target& t : kTargets) {
        char value[GM_PARAM_GET_SIZE] = "";
        std::string next;
        if (OS_FILE_get_ssl_param(t.application, t.role, "provider_options", value) == 1) {
            // The added comma lets the last option be found like the others and makes the match
            // cover the whole name: "SSLProtocol=TLS1_2" is found as "SSLProtocol=TLS1_2,", while
            // a longer name that begins the same way is not.
            const std::string current = std::string(value) + ",";
            if (current.find(wanted + ",") != std::string::npos) {
                OS_DIAG_TRACE(3, "%s : SSL Protocol for %s, %s is already set to %s", kFn, t.application, t.role,
                              p);
                continue;
            }
            if (value[0] == '\0' && !t.create) continue;
            // For example "SSLProtocol=TLS1_2,TLSCipherSuite=X" with TLS1_3 wanted: the tail is
            // "CipherSuite=X", and the new value is "SSLProtocol=TLS1_3,TLSCipherSuite=X". Without
            // a suite the new value is the protocol alone.
            const char* suite = std::strstr(value, "CipherSuite=");
            // The tail from "CipherSuite=" keeps a TLSCipherSuite setting as it was.
            next = suite != nullptr ? wanted + ",TLS" + suite : wanted;
        } else {
            if (!t.create) continue;
            next = wanted;
        }
        const int rc = OS_FILE_set_ssl_param(t.application, t.role, "provider_options", next.c_str());
        // One setting that cannot be written does not stop the others. It is not counted as a
        // change, so by itself it causes no recycle.
        if (rc != 1) {
            OS_DIAG_TRACE(1, "%s error from OS_FILE_set_ssl_param, RC = %d", kFn, rc);
            continue;
        }
        char where[64];
        std::snprintf(where, sizeof where, "%s-%s", t.application, t.role);
        GM_LOG_write_msg("0037", "provider_options", where, next.c_str(), "PING");
        changed = true;
    }
    if (changed) return 57;
    OS_DIAG_TRACE(3, "%s No recycle needed, Since SSL protocol is already set to %s", kFn, p);
    return 1;
}

// ---------------------------------------------------------------- after the reply

void AG_PING_set_recycle_hooks(const AG_PING_RECYCLE_HOOKS* hooks) {
    // All three hooks are replaced together. Passing null, or a null member, brings back the real
    // function.
    g_lock = hooks != nullptr ? hooks->lock_requests : nullptr;
    g_autorestart = hooks != nullptr ? hooks->autorestart : nullptr;
    g_sleep = hooks != nullptr ? hooks->sleep : nullptr;
}

// Gives the functions that a recycle would call now, with the defaults filled in, so no member of
// the result is null.
AG_PING_RECYCLE_HOOKS AG_PING_recycle_hooks() {
    return AG_PING_RECYCLE_HOOKS{g_lock != nullptr ? g_lock : AG_MAIN_lock_requests,
                                 g_autorestart != nullptr ? g_autorestart : OS_PROC_autorestart,
                                 g_sleep != nullptr ? g_sleep : OS_TIME_sleep};
}

// The requests are locked before the restart begins, so the restart does not run alongside new
// ones. The restart function is called twice with a pause between; the second call gets the
// session, which must therefore stay valid through the whole sequence.
void AG_PING_recycle_agent(OS_COMM_SESSION* session) {
    (g_lock != nullptr ? g_lock : AG_MAIN_lock_requests)();
    OS_DIAG_TRACE(1, "%s init Agent recycle ", "AG_PING_recycle_agent");
    auto restart = g_autorestart != nullptr ? g_autorestart : OS_PROC_autorestart;
    restart(0, nullptr);
    (g_sleep != nullptr ? g_sleep : OS_TIME_sleep)(10);
    restart(1, session);
}

// The steps follow in a fixed order: the stored utility token, then the recycle, then the check of
// the router on a new port. A recycle ends the function, so the port check is skipped in that
// case.
int ag_ping_post_ping_actions(OS_COMM_SESSION* session, int ssl_recycle, int saas_utils, DSECT_HEADER* header,
                              int new_port) {
    static const char* const kFn = "ag_ping_post_ping_actions";
    const bool saas = GM_PARAM_is_SAAS_on() == 1;
    if (saas && saas_utils) {
        const std::string enabled = config("ENABLE_AGENT_UTIL", "N");
        if (GM_PARAM_load("PASSWRDS", GM_PARAM_LOAD_FORCE) != 1) {
            OS_DIAG_TRACE(1, "%s: Failed to load passwords repository", kFn);
        } else {
            int rc;
            if (starts_y(enabled)) {
                // The token comes from the runtime's token setting and is stored encrypted only.
                char token[GM_PARAM_GET_SIZE] = "";
                std::snprintf(token, sizeof token, "%s", ag_util_access_token());
                // The value buffer holds size + 1 bytes.
                rc = GM_SCRTY_encrypt(GM_SCRTY_TYPE_LOCAL, token, static_cast<int>(sizeof token) - 1);
                if (rc == 1) rc = GM_PARAM_set("PASSWRDS", "*UTIL_TOKEN", token);
                std::memset(token, 0, sizeof token);
            } else {
                // When the utility is switched off the token is removed. If there was none, the
                // result is not 1 and the save below is left out, as nothing changed.
                rc = GM_PARAM_delete("PASSWRDS", "*UTIL_TOKEN");
                if (rc != 1) OS_DIAG_TRACE(3, "%s: Token not found in passwords repository. No update needed", kFn);
            }
            if (rc == 1) rc = GM_PARAM_save("PASSWRDS");
            if (rc != 1 && rc != 6) OS_DIAG_TRACE(1, "%s: Failed to update passwords repository", kFn);
        }
    }
    if (ssl_recycle) {
        AG_PING_recycle_agent(session);
        return 1;
    }
    // new_port is above 0 only if this very ping changed and saved the port. Under SaaS no check
    // is made.
    if (!saas && new_port > 0) {
        // The check is on by default; a value that does not start with Y switches it off. It is
        // then made only if persistent connections and the Java router are both on.
        if (!starts_y(config("SEND_AR_PING_AFTER_PORT_CHANGE", "Y"))) {
            OS_DIAG_TRACE(5, "%s: Sending Internal ping to AR to confirm port change, is disabled.", kFn);
        } else if (starts_y(config("PERSISTENT_CONNECTION")) && starts_y(config("JAVA_AR"))) {
            return ag_ping_handle_java_ar_ns_port_change(header, new_port);
        }
    }
    return 1;
}

namespace {

// Sends the header-only probe to the router on the new port and waits for one framed answer:
// true when it came.
bool probe_router(const DSECT_MSG* probe, const std::string& iface, int port) {
    // The traces carry the name of the calling function, so the probe and what follows it appear
    // as one operation in the log.
    static const char* const kFn = "ag_ping_handle_java_ar_ns_port_change";
    char port_text[16];
    std::snprintf(port_text, sizeof port_text, "%d", port);
    OS_COMM_HANDLE handle{};
    if (OS_COMM_init(OS_COMM_CLIENT, OS_COMM_PROC_AR_NS, iface.c_str(), port_text, &handle, sizeof port_text) != 1) {
        OS_DIAG_trace("%s: Failed to initialize connection with AR NS socket.", kFn);
        OS_COMM_shut(&handle);
        return false;
    }
    OS_COMM_SESSION session{};
    bool answered = false;
    if (OS_COMM_sess_open(&handle, &session) != 1) {
        OS_DIAG_trace("%s: Failed in OS_COMM_sess_open.", kFn);
    } else {
        if (AG_DSECT_comm_message_write(&session, probe) != 1) {
            OS_DIAG_trace("%s: Failed to send ping to AR, after port change on AR listen socket to QRN-Server.", kFn);
        } else {
            DSECT_MSG answer;
            // Any complete answer counts, as it shows that the router listens; its content is not
            // examined. The message is deleted at once.
            if (AG_DSECT_comm_message_read(&session, &answer) == 1) {
                answered = true;
                AG_DSECT_message_delete(&answer);
            } else if (session.error == 46) {
                // Error 46 is traced as a timeout. For the caller it is the same as any other
                // missing answer.
                OS_DIAG_trace("%s: Timed out waiting for AR response, after port change on AR listen socket to "
                              "QRN-Server.",
                              kFn);
            } else {
                OS_DIAG_trace("%s: Failed to get AR response, after port change on AR listen socket to QRN-Server.",
                              kFn);
            }
        }
        OS_COMM_sess_close(&session);
    }
    // Reached whether or not a session was opened. The session itself is closed above, before its
    // handle is shut.
    OS_COMM_shut(&handle);
    return answered;
}

}  // namespace

// Checks that the Java router listens on the new port and, if it does not answer, asks its process
// to shut down. Gives 1 when the router answered, when the shutdown was accepted, or when no probe
// could be made; 2 when the router stays unconfirmed and no shutdown was achieved.
int ag_ping_handle_java_ar_ns_port_change(DSECT_HEADER* header, int new_port) {
    static const char* const kFn = "ag_ping_handle_java_ar_ns_port_change";
    if (header == nullptr) return 1;
    DSECT_LIST list;
    DSECT_LIST_init(&list);
    DSECT_MSG probe;
    if (DSECT_LIST_create(&list, 1, header->version, header->appid, header->sid, "I",
                          AG_DSECT_fix_last(header->version, " "), "", 1, header->agent_name, header->qrnhost,
                          header->task_class, header->appl_type, header->appl_version) != 1 ||
        DSECT_LIST_mk_msg(&list, &probe) != 1) {
        OS_DIAG_trace("%s: Failed to build the ping to AR after the port change", kFn);
        DSECT_LIST_free(&list);
        return 1;
    }
    // The list is needed only to make the message and is freed on both ways out. The message lives
    // on until the probe has been sent.
    DSECT_LIST_free(&list);

    std::string iface = GM_STR_trimmed(config("LISTEN_INTERFACE"));
    // "*ANY" is a setting for listening and no address to connect to, so the probe then goes to
    // the local host.
    if (iface.empty() || iface == "*ANY") iface = "127.0.0.1";
    const int pause = GM_PARAM_get_int_by_name("CONFIG", "SLEEP_AFTER_AR_NS_PORT_CHANGE", 5);
    OS_DIAG_TRACE(3, "%s: Sleeping %d seconds before the ping to AR on %s:%d", kFn, pause, iface.c_str(), new_port);
    // Blocks the calling thread, so that the router has time to open the new port before it is
    // probed. This is one reason to answer the server first.
    OS_TIME_sleep(pause);
    const bool answered = probe_router(&probe, iface, new_port);
    AG_DSECT_message_delete(&probe);
    if (answered) {
        OS_DIAG_TRACE(3, "%s: AR answered on the new port %d", kFn, new_port);
        return 1;
    }
    // The shutdown below counts on the watchdog to start the process again. With the watchdog off
    // the router would stay down, so it is left as it is and just a message is written.
    if (GM_PARAM_is_watchdog_on() != 1) {
        GM_LOG_write_msg("0009",
                         "Failed to verify that AR to QRN-Server socket started after port change. Watchdog is "
                         "disabled. Java AR process will not be restarted.");
        return 2;
    }
    char response[512] = "";
    const int rc = OS_COMM_http_request("QRN.AGENT.JAVA.PORT", "POST /admin/services/shutdown", nullptr, 0, 0,
                                        response, sizeof response);
    // Reaching the process is not enough: the answer must also contain "OK" before the shutdown
    // counts as accepted.
    if (rc == 1 && std::strstr(response, "OK") != nullptr) {
        GM_LOG_write_msg("0009",
                         "Succeeded sending shutdown request to Java process, due to failure in sending ping to AR, "
                         "after listen socket to QRN-Server port change..");
        return 1;
    }
    GM_LOG_write_msg("0009",
                     "Failed to send shutdown request to Java process, due to failure in sending ping to AR, after "
                     "listen socket to QRN-Server port change.");
    return 2;
}

// ---------------------------------------------------------------- the ping

namespace {

constexpr const char* kPingFn = "AG_PING_handle_request";

// What one PING carries from one step to the next: the protocol versions (A the agent's, H the
// header's, D the server's default), the reply being built, and what the server's values asked.
struct PingExchange {
    // Keeps the caller's pointers without owning them; they must outlive the exchange, which lives
    // on the stack of AG_PING_handle_request. submit and e may be null.
    PingExchange(DSECT_HEADER* h, DSECT* r, OS_COMM_SESSION* s, int* submit, ULVError* e)
        : header(h), record(r), session(s), submit_after_ping(submit), err(e) {}

    DSECT_HEADER* header;
    DSECT* record;
    OS_COMM_SESSION* session;
    int* submit_after_ping;
    ULVError* err;
    // Not constant during the exchange: when accept_value takes over a new protocol version it
    // changes this too, and the later steps and the refusal then work with the new number.
    std::string A;
    std::string H;
    bool first_ping = false;
    // Null when the server sent no default version. On the first ping ever this decides whether
    // the header's version is used in its place.
    const char* pushed_default = nullptr;
    // Set while the server's values are taken. It keeps send_reply from sending the reply and
    // makes the whole request end in refuse_version.
    bool mismatch = false;
    // Made by start_reply and freed once on each way out: by start_reply itself on failure, by
    // answer_connection_requests when it ends the ping, otherwise by send_reply.
    DSECT_LIST reply;
    bool remote = false;
    // Stays 0 unless the port was really changed, which ag_ping_post_ping_actions relies on.
    int new_port = 0;
    bool ssl_recycle = false;
    bool saas = false;
    int M = 0;   // the highest protocol version the agent speaks
    bool any_set = false;
    bool saas_utils = false;
    bool ping_before_submit = false;
    // Initialised once in take_server_values and used again for each record appended to the reply,
    // so append_agent_facts has to run after that.
    DSECT scratch;
};

bool versions_agree(PingExchange& p);
int refuse_version(PingExchange& p);
int start_reply(PingExchange& p);
std::optional<int> answer_connection_requests(PingExchange& p);
void take_server_values(PingExchange& p);
void append_agent_facts(PingExchange& p);
int send_reply(PingExchange& p);

}  // namespace

// Takes a ping through its steps in order: version check, reply header, connection requests, the
// server's values, the agent's facts, sending, follow-up work. Gives 1 when the server was
// answered, including with an error record, and 2 when the versions do not match or the request is
// incomplete.
int AG_PING_handle_request(DSECT_HEADER* header, DSECT* record, OS_COMM_SESSION* session, int* submit_after_ping,
                           ULVError* err) {
    // Cleared first, so that no early return leaves the caller with an old request to submit.
    if (submit_after_ping != nullptr) *submit_after_ping = 0;
    if (header == nullptr || record == nullptr) {
        set_error(err, 1, "Ping request without header or record");
        return 2;
    }
    PingExchange p(header, record, session, submit_after_ping, err);
    // Refused before the reply is created, so there is nothing to free on this way out.
    if (!versions_agree(p)) return refuse_version(p);
    if (const int rc = start_reply(p); rc != 1) return rc;
    // A value here means that an error record has been sent and the reply freed. The ping is over,
    // and neither the server's values nor the follow-up work are handled.
    if (std::optional<int> done = answer_connection_requests(p)) return *done;
    take_server_values(p);
    append_agent_facts(p);
    const int result = send_reply(p);
    // Must come after the sending: a recycle stops the normal work, and the port check sleeps,
    // while the server is waiting for its answer. It also runs on a mismatch, when no reply was
    // sent.
    ag_ping_post_ping_actions(session, p.ssl_recycle ? 1 : 0, p.saas_utils ? 1 : 0, header, p.new_port);
    if (!p.mismatch) return result;
    return refuse_version(p);
}

namespace {

// The agent's protocol version against the header's: a difference is refused unless the
// server pushes a default (or this is the first ping ever, which takes the header's).
bool versions_agree(PingExchange& p) {
    p.A = config("PROTOCOL_VERSION");
    p.H = p.header->version;
    // The marker is consumed even if the ping is refused later on, so a following ping no longer
    // counts as the first.
    p.first_ping = ag_ping_is_first_ping_ever();
    p.pushed_default = var(p.record, "DEFAULT_PROTOCOL_VERSION");
    const std::string D = p.pushed_default != nullptr ? p.pushed_default : (p.first_ping ? p.H : "");
    OS_DIAG_TRACE(3, "%s: Current Agent protocol version = '%s'. Default Quarnel/Server protocol version = '%s'",
                  kPingFn, p.A.c_str(), D.c_str());
    // With agent 12 and header 13 the ping is refused at once if no default is known. With a
    // default it goes on, and current_value and accept_value decide whether the version is taken
    // over. An empty default counts as none.
    return !(number(p.A) != number(p.H) && D.empty());
}

// The versions do not match: CM_FAIL, with the agent's version in the header.
int refuse_version(PingExchange& p) {
    OS_DIAG_TRACE(2, "%s: Protocol version mismatch. Sending rc=CM_FAIL", kPingFn);
    char text[256];
    std::snprintf(text, sizeof text, "Protocol version mismatch. Agent:%s Server:%s", p.A.c_str(), p.H.c_str());
    set_error(p.err, 2, text);
    // The caller's header is changed, so whatever is answered with it carries the agent's version.
    // If a new version was just taken over, p.A already holds it and the server sees the new
    // number.
    std::snprintf(p.header->version, sizeof p.header->version, "%s", p.A.c_str());
    return 2;
}

// The CONFIRM reply, with the header's next sequence number; 1 when made.
int start_reply(PingExchange& p) {
    DSECT_HEADER* header = p.header;
    DSECT_LIST_init(&p.reply);
    // Counted up in the caller's own header before the reply is built, so the reply and any later
    // error record carry the new number.
    ++header->seq;
    const int rc = DSECT_LIST_create(&p.reply, 0, header->version, header->appid, header->sid, "C",
                                     AG_DSECT_fix_last(header->version, "L"), header->siid, header->seq,
                                     header->agent_name, header->qrnhost, header->task_class, header->appl_type,
                                     header->appl_version);
    if (rc != 1) {
        set_error(p.err, rc, "Failed to Create CONFIRM Dsect");
        DSECT_LIST_free(&p.reply);
    }
    return rc;
}

// Remote hosts need protocol 07; from 07 on the advanced requests (ports, control modules) are
// handled, a failure answered with an error record (the call's result then given); and a
// requested SSL protocol.
std::optional<int> answer_connection_requests(PingExchange& p) {
    // Narrower than the test in AG_PING_handle_advanced_request: an empty protocol or "U" does not
    // count as a remote host here.
    p.remote = [&] {
        const char* protocol = var(p.record, "CONNECTION_PROTOCOL");
        return protocol != nullptr && protocol[0] != '\0' && std::strcmp(protocol, "U") != 0;
    }();
    // Below version 7 a remote request is answered with an error, while SA_PORT and OWNER are
    // passed over and the ping goes on as a regular one.
    if (number(p.A) < 7) {
        if (p.remote) {
            DSECT_LIST_free(&p.reply);
            AG_DSECT_send_error_dsect(p.session, p.header, 7,
                                      "Server-Agent Protocol Version 07 or higher is required to connect to Remote "
                                      "Hosts");
            // 1 although the request failed, because the server has already had its answer; the
            // caller has nothing more to send.
            return 1;
        }
    } else if (AG_PING_handle_advanced_request(p.header, p.record, p.session, &p.new_port, p.err) == 2) {
        ULVError none{};
        const ULVError& e = p.err != nullptr ? *p.err : none;
        OS_DIAG_TRACE(1, "error occurred: rc = %d, message: %s", e.code, e.text);
        DSECT_LIST_free(&p.reply);
        AG_DSECT_send_error_dsect(p.session, p.header, e.code, e.text);
        return 1;
    }
    if (const char* protocol = var(p.record, "SSL_PROTOCOL"); protocol != nullptr) {
        ULVError ssl_err{};
        // Only a real change, 57, asks for a recycle. An invalid protocol raises an alert inside
        // the call but does not fail the ping, and its text stays in the local error block.
        p.ssl_recycle = AG_PING_handle_ssl_protocol_request(p.header, p.record, p.session, protocol, &ssl_err) == 57;
    }
    return std::nullopt;
}

void take_server_value(PingExchange& p, const std::string& name, std::string V);

// Each value the server sends, and on the first ping ever the header's protocol version;
// CONFIG saved when one changed.
void take_server_values(PingExchange& p) {
    // The mode and the highest version are needed by current_value and accept_value, so both are
    // read before the first value is handled.
    p.saas = GM_PARAM_is_SAAS_on() == 1;
    char max_text[8] = "";
    AG_PING_get_max_protocol_version(max_text);
    p.M = number(max_text);
    DSECT_ONE_init(&p.scratch);
    for (std::size_t i = 0; i < p.record->vars.size(); ++i) {
        const DSECT_VAR& v = p.record->vars[i];
        take_server_value(p, v.name, v.value());
    }
    if (p.first_ping && p.pushed_default == nullptr) {
        if (number(p.A) == number(p.H)) {
            OS_DIAG_TRACE(3, "%s: First PING ever. Current Agent protocol version '%s' Match Server '%s'", kPingFn,
                          p.A.c_str(), p.H.c_str());
        } else {
            OS_DIAG_TRACE(3, "%s: First PING ever. Adjusting current Agent protocol version '%s' to '%s'", kPingFn,
                          p.A.c_str(), p.H.c_str());
            // The header's version goes through the same checks as a default sent by the server.
            // With agent 12, header 13 and highest version 13, PROTOCOL_VERSION becomes 13 and the
            // ping is refused with 13 in the header, so the next one can match.
            take_server_value(p, "DEFAULT_PROTOCOL_VERSION", p.H);
        }
    }
    // One save for all values, after the last of them; until then the changes are only set in the
    // table.
    if (p.any_set) {
        OS_DIAG_TRACE(3, "Saving updates into table '%s'", "CONFIG");
        if (const int save = GM_PARAM_save("CONFIG"); save != 1)
            OS_DIAG_TRACE(1, "Failed to save updates into table '%s'. rc=%d", "CONFIG", save);
    }
}

std::string current_value(PingExchange& p, const std::string& name, std::string* V);
bool accept_value(PingExchange& p, const std::string& name, const std::string& V, std::string* C,
                  std::string* stored_value, PairOutcome* out);

// One value from the server: compared with the agent's own, checked, stored in CONFIG when it
// changed and is accepted, and the value in force put in the reply.
void take_server_value(PingExchange& p, const std::string& name, std::string V) {
    // Names with this prefix are neither compared with CONFIG nor repeated in the reply.
    if (name.compare(0, 6, "DSECT_") == 0) return;
    // May replace V itself, so the outcome below must be built after this call to start from the
    // value that really counts.
    std::string C = current_value(p, name, &V);
    PairOutcome out{name, V, false};
    if (V == C) {
        OS_DIAG_TRACE(4, "Value '%s' for key '%s' in table '%s' has not changed", V.c_str(), name.c_str(), "CONFIG");
    } else {
        std::string stored_value = V;
        const bool accepted = accept_value(p, name, V, &C, &stored_value, &out);
        if (accepted) {
            if (GM_PARAM_set("CONFIG", out.stored_key.c_str(), stored_value.c_str()) == 1) {
                OS_DIAG_TRACE(2, "New value '%s' for key '%s' set in table '%s'", stored_value.c_str(),
                              out.stored_key.c_str(), "CONFIG");
                GM_LOG_write_msg("0037", out.stored_key.c_str(), "CONFIG", stored_value.c_str(), "SERVER");
                out.set = true;
                p.any_set = true;
                // For a permitted host accept_value has already put the whole list into the reply,
                // and the single name must not replace it.
                if (name != "AUTHORIZED_HOSTNAME") out.reply = V;
            } else {
                OS_DIAG_TRACE(1, "Failed to set new value '%s' for key '%s' in table '%s'", stored_value.c_str(),
                              out.stored_key.c_str(), "CONFIG");
                // The change did not take hold, so the server is told the value that is still in
                // force. A refused value is answered in the same way.
                out.reply = C;
            }
        } else if (name != "AUTHORIZED_HOSTNAME") {
            out.reply = C;
        }
    }
    // Each pair that passed the prefix test gets a record here, also an unchanged, refused or
    // unsupported one, so the server can see what the agent holds.
    AG_dsect_append_general_param(p.header->version, &p.reply, &p.scratch, out.stored_key.c_str(), out.reply.c_str(),
                                  kPingFn);
}

// The agent's own value of the key, to compare the server's *V with; the protocol version and
// SaaS settings may change *V itself.
std::string current_value(PingExchange& p, const std::string& name, std::string* V) {
    char current[GM_PARAM_GET_SIZE] = "";
    GM_PARAM_get("CONFIG", name.c_str(), current);
    std::string C = current;
    // This key is compared with the version that the agent speaks, p.A, and not with CONFIG's
    // entry of the same name. Such an entry is a local override and takes the place of the
    // server's value.
    if (name == "DEFAULT_PROTOCOL_VERSION") {
        char local[GM_PARAM_GET_SIZE] = "";
        if (GM_PARAM_get("CONFIG", "DEFAULT_PROTOCOL_VERSION", local) == 1) {
            OS_DIAG_TRACE(3, "%s: Enforcing local value '%s' for key '%s'", kPingFn, local, name.c_str());
            *V = local;
            C = p.A;
        } else {
            C = p.A;
            OS_DIAG_TRACE(3, "%s: Using current Agent value '%s' for key '%s'", kPingFn, C.c_str(), name.c_str());
            // The server's default equals the agent's version, but the header was written in
            // another one, for example 12, 12 and 13. As V and C are equal, accept_value is not
            // called, so the mismatch has to be noted here.
            if (*V == C && number(p.H) != number(p.A)) {
                p.mismatch = true;
                OS_DIAG_TRACE(1, "%s: Enforcing protocol version mismatch", kPingFn);
                OS_DIAG_TRACE(1, "   Agent '%s', DSECT header '%s', QRNS default '%s'", p.A.c_str(), p.H.c_str(),
                              V->c_str());
            }
        }
    }
    if (p.saas && name == "PERSISTENT_CONNECTION") {
        *V = "Y";
        OS_DIAG_TRACE(3, "%s: In SaaS mode, Force key '%s' to value '%s'", kPingFn, name.c_str(), V->c_str());
    }
    // Noted even if the value turns out unchanged, so the stored token is renewed or removed after
    // each such ping.
    if (p.saas && name == "ENABLE_AGENT_UTIL") p.saas_utils = true;
    // CONFIG holds a list of options while the server sends a single one, so just the primary
    // entry is compared.
    if (name == "COMMOPT") {
        char primary[GM_PARAM_GET_SIZE] = "";
        GM_PARAM_commopt_get_primary(primary);
        C = primary;
    }
    return C;
}

// Whether a changed value V of the key is accepted, checked by key; *stored_value: what CONFIG
// then holds (the whole list for COMMOPT and the permitted hosts); *C and *out as the key asks.
bool accept_value(PingExchange& p, const std::string& name, const std::string& V, std::string* C,
                  std::string* stored_value, PairOutcome* out) {
    bool accepted = false;
    if (name == "PERSISTENT_CONNECTION") {
        accepted = V == "Y" || V == "N";
        if (!accepted) OS_DIAG_TRACE(1, "%s: Invalid persistent connection mode '%s'.", kPingFn, V.c_str());
    } else if (name == "COMMOPT") {
        if (OS_COMM_validate_commopt("COMMOPT", V.c_str()) != 1) {
            OS_DIAG_TRACE(1, "%s: Invalid value '%s' for key '%s'", kPingFn, V.c_str(), name.c_str());
        } else if (V == "SSL=Y" && [] {
                       const int k = GM_SCRTY_check_key_file_exist(GM_SCRTY_TYPE_LOCAL);
                       return k == 2 || k == GM_SCRTY_RC_NO_KEY_FILE;
                   }()) {
            OS_DIAG_TRACE(1, "%s: %s for %s not permitted when encryption type is unknown", kPingFn, V.c_str(),
                          name.c_str());
        } else {
            // The new primary entry goes to the front of the list; the whole list is stored.
            char primary[GM_PARAM_GET_SIZE] = "";
            std::snprintf(primary, sizeof primary, "%s", V.c_str());
            if (GM_PARAM_commopt_set_primary(primary) == 1) {
                char list[GM_PARAM_GET_SIZE] = "";
                GM_PARAM_get("CONFIG", "COMMOPT", list);
                *stored_value = list;
                accepted = true;
            }
        }
    } else if (name == "WKL_NODEID_CPU_UPDATE") {
        accepted = GM_STR_is_positive_number(V.c_str()) == 1;
        if (!accepted) OS_DIAG_TRACE(1, "%s: Invalid value for maximum CPU workload: '%s'", kPingFn, V.c_str());
    } else if (name == "AUTHORIZED_HOSTNAME") {
        // Set before the check, so the reply names QRNPERMHOSTS even when the host is refused or
        // already listed.
        out->stored_key = "QRNPERMHOSTS";
        char list[GM_PARAM_GET_SIZE] = "";
        std::snprintf(list, sizeof list, "%s", V.c_str());
        if (ag_ping_updatePermittedHosts(list) == 1) {
            *stored_value = list;
            accepted = true;
        }
        // Still the old list, since the new one so far exists only in the local buffer. It becomes
        // the reply if the host is not added or the new list cannot be set.
        char hosts[GM_PARAM_GET_SIZE] = "";
        GM_PARAM_get("CONFIG", "QRNPERMHOSTS", hosts);
        *C = hosts;
        out->reply = accepted ? *stored_value : *C;
    } else if (name == "DEFAULT_PROTOCOL_VERSION") {
        const int c = number(*C);
        const int v = number(V);
        // With agent 12 and highest version 13: 13 and 11 are taken over, 12 is no change, and 14
        // is ignored because the agent cannot speak it. A version taken over also marks a
        // mismatch, since this ping was begun under the old one.
        if (!(c == v || (v > c && v > p.M))) {
            p.mismatch = true;
            if (v != number(p.A)) {
                OS_DIAG_TRACE(2, "%s: Updating '%s' to '%s'", kPingFn, "PROTOCOL_VERSION", V.c_str());
                p.A = V;
                out->stored_key = "PROTOCOL_VERSION";
                accepted = true;
            }
        }
    } else if (name == "ENABLE_AGENT_UTIL") {
        accepted = p.saas;
        if (p.saas) {
            OS_DIAG_TRACE(2, "%s: Updating '%s' to '%s' on SAAS environment", kPingFn, name.c_str(), V.c_str());
        } else {
            OS_DIAG_TRACE(2, "%s: Parameter '%s' not in use on non-SAAS environment", kPingFn, name.c_str());
        }
    } else if (known_other_key(name.c_str())) {
        // The arrival of the key raises the flag; its value is not examined. The key itself is not
        // stored, and send_reply acts on the flag once the reply is out.
        if (name == "PING_BEFORE_SUBMIT") {
            OS_DIAG_TRACE(3, "%s: Found request for ping before submit", kPingFn);
            p.ping_before_submit = true;
        }
    } else {
        OS_DIAG_TRACE(3, "%s: Unsupported key '%s'.", kPingFn, name.c_str());
    }
    return accepted;
}

// The agent's own facts for the server: FIPS state, ciphers, limits, unavailable accounts.
void append_agent_facts(PingExchange& p) {
    char ciphers[2048] = "";
    AG_PING_get_encryption_type(ciphers, sizeof ciphers - 1);
    const std::string limit = job_limit();
    // The table holds plain pointers, so ciphers and limit must stay alive until the loop below
    // has copied them into records.
    const std::pair<const char*, const char*> fixed[] = {
        {"FIPS_state", AG_PING_is_FIPS_on(0) == 1 ? "On" : "Off"},
        {"EncryptionType", ciphers},
        {"IsHttpsSupported", "N"},
        {"HostNameMaxLen", "256"},
        {"ZIZ_LIMIT_NUMBER_OF_JOBS", limit.c_str()}};
    for (const auto& [name, value] : fixed) {
        AG_dsect_append_general_param(p.header->version, &p.reply, &p.scratch, name, value, kPingFn);
    }
    // Tested against p.A, which may have changed during this ping. The list is for the agent's own
    // accounts and is left out for remote hosts; failing to get it does not fail the ping.
    if (number(p.A) >= 9 && !p.remote && AG_AVSTAT_append_Unav_List_ToPing(p.header->version, &p.reply) != 1) {
        OS_DIAG_TRACE(1, "%s: failed to obtain unavailable accounts details.", kPingFn);
    }
}

// The reply sent unless the versions do not match; a submit may follow on the same connection
// when the server asked for it.
int send_reply(PingExchange& p) {
    // On a mismatch nothing is sent and 1 is returned, but the caller then replaces it by the
    // refusal.
    int result = 1;
    if (!p.mismatch) {
        DSECT_MSG message;
        result = DSECT_LIST_mk_msg(&p.reply, &message);
        if (result == 1) {
            result = AG_DSECT_comm_message_write(p.session, &message);
            AG_DSECT_message_delete(&message);
            // Set only after the reply was written without error, so no submit is expected on a
            // connection that has just failed.
            if (result == 1 && p.ping_before_submit && p.submit_after_ping != nullptr) *p.submit_after_ping = 1;
        }
    }
    DSECT_LIST_free(&p.reply);
    return result;
}

}  // namespace

// Passing null brings back the real alert sender, which raise_alert uses when no hook is set.
void AG_PING_set_alert_hook_for_test(AG_TRACE_alert_fn fn) { g_alert.store(fn); }
