// The listener process: its start-up, the attempts to open the listening endpoint, the turns that
// accept sessions (or read the persistent router connection) and start request threads, the
// refusals of sessions from addresses not authorised (beside the request threads, a few at a
// time), the change detection of its communication settings, the shutdown signal file and its
// end. Also the start, start-failed and stop lines every agent process writes. Request threads are
// in ag_request*.cpp, the control module stop in ag_cmstop.cpp.
//
// The persistent router connection belongs to the listener alone: it reads every message from it
// and closes it (after 24 failed reads in a row, at re-initialisation and at the end). Request
// threads answer on it through non-owning copies whose writes are serialised per connection.
#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "runtime/agent/listener/ag_handlers.h"
#include "runtime/agent/listener/ag_main.h"
#include "runtime/agent/listener/ag_request_internal.h"
#include "runtime/core/gm_log.h"
#include "runtime/core/gm_param.h"
#include "runtime/core/gm_param_types.h"
#include "runtime/core/gm_str.h"
#include "runtime/core/gm_time.h"
#include "runtime/core/os_diag.h"
#include "runtime/dsect/ag_dsect_msg.h"
#include "runtime/os/os_file.h"
#include "runtime/os/os_proc.h"
#include "runtime/os/os_proc_daemon.h"
#include "runtime/platform/plat_proc.h"

namespace {

constexpr int kMaxFailedReads = 24;
// Heaps the allocator may make for the listener's threads. It would otherwise give each of many
// request threads a heap of its own, each reserving 64 MB of address space: a flood of
// connections grew the listener to gigabytes of address space while it used a few megabytes.
constexpr int kThreadHeaps = 8;
constexpr int kSidAt = 28;   // the SIID's offset in a message text

std::atomic<int> g_stop_written{0};
std::atomic<int> g_persistent_decided{0};
std::atomic<int> g_persistent{0};

std::mutex g_commopt_lock;
char g_commopt[AG_MAIN_BUFFER_SIZE] = "SSL=N";

int persistent_from_config() {
    // Asked for every message sent before the listener has decided: the answer of the thread's
    // CONFIG is kept while that table has not changed since, and while the look-ups' own traces
    // are off (they are then made as before).
    static thread_local GM_PARAM_kept kept;
    static thread_local int kept_value = 0;
    if (GM_PARAM_kept_good(kept, "CONFIG")) return kept_value;
    char persistent[GM_PARAM_GET_SIZE] = "";
    char java_ar[GM_PARAM_GET_SIZE] = "";
    const int rc = GM_PARAM_get_sized("CONFIG", "PERSISTENT_AR_AG_CONNECTION", persistent, sizeof persistent);
    GM_PARAM_get_sized("CONFIG", "JAVA_AR", java_ar, sizeof java_ar);
    const int value = persistent[0] == 'Y' && java_ar[0] == 'Y' ? 1 : 0;
    // Kept only while CONFIG is in the thread's tables: a table not loaded is tried again.
    GM_PARAM_kept_now(&kept, "CONFIG", rc == GM_RC_OK || rc == GM_RC_END);
    kept_value = value;
    return value;
}

void set_commopt(const char* value) {
    std::lock_guard<std::mutex> guard(g_commopt_lock);
    std::snprintf(g_commopt, sizeof g_commopt, "%s", value);
}

struct Listener {
    char commretcnt[AG_MAIN_BUFFER_SIZE] = "20";
    char commretslp[AG_MAIN_BUFFER_SIZE] = "1";
    char commopt[AG_MAIN_BUFFER_SIZE] = "SSL=N";
    char tcp_timeout[AG_MAIN_BUFFER_SIZE] = "60";
    char persistent[AG_MAIN_BUFFER_SIZE] = "";
    char java_ar[AG_MAIN_BUFFER_SIZE] = "Y";
    char iface[AG_MAIN_BUFFER_SIZE] = "";
    char port[AG_MAIN_BUFFER_SIZE] = "";
    char configured_port[AG_MAIN_BUFFER_SIZE] = "";
    const char* port_key = "AR_AG_COMM_PORT";
    int mode = OS_COMM_SERVER_FIND_PORT;
    char stamp[GM_PARAM_STAMP_SIZE] = "";
    bool reinit = true;
    bool endpoint_open = false;
    std::int64_t last_pass = 0;
    int first_pass = 1;
    int connection_established = 0;
    int cm_list_first_time = 1;
    bool persistent_read = false;
    bool connected = false;
    bool threads_full = false;     // every request thread allowed is running (said once per spell)
    int closed_at_once = 0;        // refused connections closed at once in the present spell
    int failed_reads = 0;
    ULVLIST_handle_typ* pending = nullptr;
    OS_COMM_HANDLE handle{};
    OS_COMM_SESSION session{};
};

bool config(const char* key, char* value, std::size_t size) {
    return GM_PARAM_get_sized("CONFIG", key, value, size) == 1;
}

// A value counts when it is a number of 0 or more.
bool level_of(const char* key, int* level) {
    char value[GM_PARAM_GET_SIZE] = "";
    if (!config(key, value, sizeof value) || GM_STR_is_positive_number(value) != 1) return false;
    *level = std::atoi(value);
    return true;
}

void set_diag_levels() {
    int level = 0;
    if (!level_of("AGDBGLVL", &level) && !level_of("DBGLVL", &level)) level = 0;
    OS_DIAG_set_debug_level(level);
    int buffered = 5;
    if (!level_of("BUFFERED_DBGLVL", &buffered)) buffered = 5;
    OS_DIAG_set_buffered_level(buffered);
}

void decide_routing(Listener& l) {
    const bool routed = l.java_ar[0] != 'N' || std::strcmp(l.persistent, "Y") == 0;
    if (routed) {
        l.port_key = "AR_AG_COMM_PORT";
        l.mode = OS_COMM_SERVER_FIND_PORT;
    } else {
        l.port_key = "AGCMNDATA";
        l.mode = OS_COMM_SERVER;
    }
}

// The interface the listener listens on; "" for every interface (LISTEN_INTERFACE missing or blank).
void interface_now(const Listener& l, char* out, std::size_t size) {
    if (std::strcmp(l.port_key, "AR_AG_COMM_PORT") == 0) {
        std::snprintf(out, size, "127.0.0.1");
        return;
    }
    out[0] = '\0';
    if (config("LISTEN_INTERFACE", out, size)) std::snprintf(out, size, "%s", GM_STR_trimmed(out).c_str());
}

bool get_config_data(Listener& l) {
    static const char* const fn = "ag_main_get_config_data";
    set_diag_levels();
    config("COMMRETCNT", l.commretcnt, sizeof l.commretcnt);
    config("COMMRETSLP", l.commretslp, sizeof l.commretslp);
    config("COMMOPT", l.commopt, sizeof l.commopt);
    set_commopt(l.commopt);
    config("TCP_IP_TIMEOUT", l.tcp_timeout, sizeof l.tcp_timeout);
    if (!config("PERSISTENT_CONNECTION", l.persistent, sizeof l.persistent)) {
        OS_DIAG_trace("%s Failed to get persistent connection data", fn);
        OS_PROC_start_failed("the setting PERSISTENT_CONNECTION is missing from the table CONFIG "
                             "(DATA\\CONFIG.dat of the agent directory %s)",
                             OS_PROC_get_prod_dir());
        return false;
    }
    config("JAVA_AR", l.java_ar, sizeof l.java_ar);
    decide_routing(l);
    interface_now(l, l.iface, sizeof l.iface);
    if (!config(l.port_key, l.port, sizeof l.port)) {
        OS_DIAG_trace("%s: Unable to find parameter '%s' in the configuration", fn, l.port_key);
        OS_PROC_start_failed("the setting %s, the listener's port, is missing from the table CONFIG "
                             "(DATA\\CONFIG.dat of the agent directory %s)",
                             l.port_key, OS_PROC_get_prod_dir());
        return false;
    }
    std::snprintf(l.configured_port, sizeof l.configured_port, "%s", l.port);
    OS_DIAG_TRACE(1, "Listening on interface :'%s'", l.iface);
    OS_DIAG_TRACE(1, "Port: '%s'", l.port);
    return true;
}

// A key that is present and differs is taken over into the buffer and counts as changed.
bool is_changed(const char* key, char* buffer) {
    char value[AG_MAIN_BUFFER_SIZE] = "";
    if (!config(key, value, sizeof value) || std::strcmp(value, buffer) == 0) return false;
    OS_DIAG_TRACE(2, "ag_main_is_changed: %s changed from '%s' to '%s'", key, buffer, value);
    std::snprintf(buffer, AG_MAIN_BUFFER_SIZE, "%s", value);
    return true;
}

bool check_reg_change(Listener& l) {
    static const char* const fn = "ag_main_check_reg_change";
    const int loaded = GM_PARAM_load("CONFIG", GM_PARAM_LOAD_NOFORCE);
    char stamp[GM_PARAM_STAMP_SIZE] = "";
    GM_PARAM_table_get_last_load_time("CONFIG", stamp);
    if (std::strcmp(stamp, l.stamp) == 0) {
        OS_DIAG_TRACE(5, "%s: Table %s is up-to-date. Last load time is %s. exit with: %d", fn, "CONFIG", stamp, loaded);
        return false;
    }
    OS_DIAG_TRACE(2, "%s: Table %s was modified. Previous load time: %s. New load time: %s", fn, "CONFIG", l.stamp,
                  stamp);
    std::snprintf(l.stamp, sizeof l.stamp, "%s", stamp);
    set_diag_levels();
    is_changed("COMMRETSLP", l.commretslp);
    is_changed("COMMRETCNT", l.commretcnt);
    bool changed = false;
    if (is_changed("COMMOPT", l.commopt)) {
        set_commopt(l.commopt);
        changed = true;
    }
    is_changed("JAVA_AR", l.java_ar);
    if (l.java_ar[0] == 'N') {
        changed = is_changed("PERSISTENT_CONNECTION", l.persistent) || changed;
    } else if (std::strcmp(l.persistent, "N") == 0) {
        std::snprintf(l.persistent, sizeof l.persistent, "Y");
        changed = true;
    }
    decide_routing(l);
    if (is_changed(l.port_key, l.configured_port)) {
        std::snprintf(l.port, sizeof l.port, "%s", l.configured_port);
        changed = true;
    }
    char iface[AG_MAIN_BUFFER_SIZE] = "";
    interface_now(l, iface, sizeof iface);
    if (std::strcmp(iface, l.iface) != 0) {
        OS_DIAG_TRACE(2, "ag_main_is_changed_local_host: interface changed from '%s' to '%s'", l.iface, iface);
        std::snprintf(l.iface, sizeof l.iface, "%s", iface);
        changed = true;
    }
    changed = is_changed("TCP_IP_TIMEOUT", l.tcp_timeout) || changed;
    return changed;
}

// 1, or 2 when the port the endpoint moved to cannot be saved.
int check_comm_data(Listener& l) {
    static const char* const fn = "ag_main_check_comm_data";
    if (std::strcmp(l.port, l.configured_port) == 0) return 1;
    OS_DIAG_trace("%s: agent comm data old %s, new %s, key %s", fn, l.configured_port, l.port, l.port_key);
    if (GM_PARAM_set("CONFIG", l.port_key, l.port) != 1 || GM_PARAM_save("CONFIG") != 1) {
        OS_DIAG_trace("%s Failed to set new communication data", fn);
        OS_PROC_start_failed("the port %s the listener moved to cannot be saved as %s in the table CONFIG "
                             "(DATA\\CONFIG.dat of the agent directory %s)",
                             l.port, l.port_key, OS_PROC_get_prod_dir());
        return 2;
    }
    std::snprintf(l.configured_port, sizeof l.configured_port, "%s", l.port);
    return 1;
}

void check_shutdown_signal() {
    static const char* const fn = "ag_main_check_shutdown_signal";
    char name[OS_FILE_PATH_SIZE] = "AGSHUT";
    char fullname[OS_FILE_PATH_SIZE] = "";
    char filename[OS_FILE_PATH_SIZE] = "";
    if (OS_FILE_build_filetype(name, 0, fullname, filename, OS_FILE_TYPE_AGSHUT) != 1) return;
    if (OS_FILE_check_existence(fullname, 0) != 1) return;
    OS_DIAG_TRACE(1, "=== %s: Immediate shutdown of Agent requested ===", fn);
    AG_MAIN_clear_shutdown_signal();
    char text[OS_FILE_PATH_SIZE + 64];
    std::snprintf(text, sizeof text, "Shutdown signal %s was detected", fullname);
    GM_LOG_write_msg("0052", "ALL", text);
    OS_PROC_autorestart(9, nullptr);
}

// The start line "0019", written once the listener listens: a listener that never gets its port
// has not started, and says so with "0043" instead.
void write_start_line(const Listener& l, const char* start_stamp) {
    char user[256] = "";
    char version[GM_PARAM_GET_SIZE] = "";
    char pid[16];
    AG_MAIN_logon_account(user, sizeof user);
    GM_PARAM_get_agent_version(version, sizeof version);
    std::snprintf(pid, sizeof pid, "%d", OS_PROC_getpid());
    char commopt[AG_MAIN_BUFFER_SIZE];
    AG_MAIN_get_commopt(commopt, sizeof commopt);
    GM_LOG_write_msg("0019", start_stamp, l.persistent[0] != '\0' ? l.persistent : "Y", commopt, user, version, pid);
}

// Once, when the listening endpoint is first open: the start line, and the line an operator who
// started the listener in the foreground is told.
void now_listening(const Listener& l, const char* start_stamp) {
    write_start_line(l, start_stamp);
    OS_PROC_running("listening on port %s (%s) of %s", l.port, l.port_key,
                    l.iface[0] != '\0' ? l.iface : "every interface");
}

void pre_start_activity() {
    ag_main_del_life_check_files();
    if (GM_PARAM_is_SAAS_on() != 1) {
        char path[OS_FILE_PATH_SIZE];
        std::snprintf(path, sizeof path, "%s\\EXE\\qrnldnrs.exe", OS_PROC_get_prod_dir());
        if (OS_FILE_check_existence(path, 0) == 1) {
            OS_DIAG_trace("%s: File '%s' exist and must be deleted", "ag_main_pre_start_activity", path);
            OS_FILE_delete(path);
        }
    }
}

void close_router_connection(Listener& l) {
    if (!l.connected) return;
    OS_COMM_unshare_socket(l.session.sock);
    OS_COMM_sess_close(&l.session);
    l.connected = false;
    l.failed_reads = 0;
}

void new_pending(Listener& l) {
    l.pending = new ULVLIST_handle_typ;
    ULVLIST_init(l.pending);
}

// True when one more request thread may start. While every one allowed runs, new connections
// wait in the accept queue (and the router's messages in its socket) rather than each taking a
// thread; the wait ends after a second so that the turn still sees the signal file, CONFIG
// changes and its duty passes.
bool request_place(Listener& l) {
    const int limit = ag_main_request_thread_limit();
    if (ag_main_wait_for_request_place(limit, 0)) {
        l.threads_full = false;
        return true;
    }
    if (!l.threads_full) {
        OS_DIAG_TRACE(1, "%s: %d request threads are running; new requests wait until one ends", "AG_MAIN_loop",
                      limit);
        l.threads_full = true;
    }
    return ag_main_wait_for_request_place(limit, 1);
}

void start_request_thread(Listener& l) {
    l.session.thread_id = 0;
    ag_main_request_thread_started();
    if (OS_COMM_fork(AG_MAIN_handle_request, &l.handle, &l.session, OS_COMM_PROC_REQUEST) != 2) {
        ag_main_request_thread_ended();
        OS_DIAG_trace("%s: cannot start a request thread; the request is lost", "AG_MAIN_loop");
        OS_COMM_sess_close(&l.session);
    }
}

// The end of a spell in which refused connections were closed at once: said once for all.
void end_refusal_spell(Listener& l) {
    if (l.closed_at_once == 0) return;
    OS_DIAG_trace("%s: %d connections from addresses not authorised were closed at once", "AG_MAIN_loop",
                  l.closed_at_once);
    l.closed_at_once = 0;
}

// A session from an address not authorised: a refusal thread answers it (outside the request
// threads); while every refusal place is taken it is closed at once.
void refuse(Listener& l) {
    static const char* const fn = "AG_MAIN_loop";
    if (ag_main_refusal_started()) {
        end_refusal_spell(l);
        OS_DIAG_TRACE(1, "%s: the connection from %s, which is not authorised, gets the refusal", fn,
                      l.session.sender_ip);
        l.session.thread_id = 0;
        if (OS_COMM_fork(AG_MAIN_answer_refusal, &l.handle, &l.session, OS_COMM_PROC_REQUEST) == 2) return;
        ag_main_refusal_ended();
        OS_DIAG_trace("%s: cannot start a thread for the refusal: the connection from %s is closed", fn,
                      l.session.sender_ip);
    } else if (l.closed_at_once++ == 0) {
        OS_DIAG_trace("%s: %d refusals are being answered: further connections from addresses not authorised "
                      "are closed at once",
                      fn, AG_MAIN_REFUSALS_AT_ONCE);
    }
    OS_COMM_sess_close(&l.session);
}

void read_router_message(Listener& l) {
    static const char* const fn = "AG_MAIN_loop";
    DSECT_MSG msg;
    const int rc = AG_DSECT_comm_message_read(&l.session, &msg);
    if (rc != 1) {
        if (++l.failed_reads >= kMaxFailedReads) {
            OS_DIAG_trace("%s: too many socket errors. closing socket", fn);
            close_router_connection(l);
        }
        return;
    }
    l.failed_reads = 0;
    if (OS_COMM_sess_error(&l.session) == 1 && AG_MAIN_are_dsects_ready(&l.session, &msg, l.pending) == 1) {
        // The thread answers on a descriptor of its own, which it closes; the connection stays ours.
        OS_COMM_SESSION request = l.session;
        request.sock = OS_COMM_share_copy(l.session.sock);
        request.thread_id = ag_main_hand_over(l.pending, l.session.ssl_established);
        int forked = 1;
        if (request.sock != OS_COMM_NO_SOCKET) {
            ag_main_request_thread_started();
            forked = OS_COMM_fork(AG_MAIN_handle_request, &l.handle, &request, OS_COMM_PROC_REQUEST);
            if (forked != 2) ag_main_request_thread_ended();
        }
        OS_DIAG_TRACE(2, "fork SIID %12.12s rc %d %s", msg.text + kSidAt, forked, forked == 2 ? "started" : "failed");
        if (forked != 2) {
            OS_DIAG_trace("%s: cannot start a request thread; the request is lost", fn);
            ag_main_withdraw(request.thread_id);
            if (request.sock != OS_COMM_NO_SOCKET) {
                request.ssl_established = 0;
                request.ssl_profile = nullptr;
                OS_COMM_sess_close(&request);
            }
        }
        new_pending(l);
    }
    AG_DSECT_message_delete(&msg);
}

// One turn per accepted session or message, until a change, a lost endpoint or shutdown.
void serve(Listener& l) {
    static const char* const fn = "AG_MAIN_loop";
    const AG_MAIN_HANDLERS handlers = AG_MAIN_handlers();
    while (OS_PROC_is_shutdown() == 0) {
        check_shutdown_signal();
        if (OS_PROC_is_shutdown() != 0) return;
        if (check_reg_change(l)) {
            OS_DIAG_TRACE(1, "%s reconnect & reset connect count", fn);
            l.reinit = true;
            return;
        }
        std::int64_t now = 0;
        GM_TIME_now(&now);
        if (now - l.last_pass >= l.handle.timeout) {
            handlers.duty_pass(&l.first_pass, &l.connection_established, &l.cm_list_first_time);
            l.last_pass = now;
        }
        if (!request_place(l)) continue;
        int rc = 1;
        if (!l.persistent_read || !l.connected) {
            rc = OS_COMM_sess_open(&l.handle, &l.session);
            if (rc == 1 || rc == OS_COMM_NOT_AUTHORIZED) {
                OS_DIAG_TRACE(2, "%s: Session was opened with fd=%d", fn, static_cast<int>(l.session.sock));
                // A refused peer never becomes the router connection: it gets its refusal alone.
                if (l.persistent_read && rc == 1) {
                    l.connected = true;
                    l.failed_reads = 0;
                    OS_COMM_share_socket(l.session.sock);
                }
            }
        }
        if (rc == 1 || rc == OS_COMM_NOT_AUTHORIZED) {
            l.reinit = true;
            l.connection_established = 1;
            OS_COMM_msg_peek(l.session.sock);
            if (rc == OS_COMM_NOT_AUTHORIZED) {
                refuse(l);
            } else if (l.persistent_read) {
                read_router_message(l);
            } else {
                start_request_thread(l);
            }
            continue;
        }
        if (rc == OS_COMM_TIMEOUT) {
            end_refusal_spell(l);
            l.reinit = true;
            continue;
        }
        if (rc == CM_SOCK_CLOSE) {
            OS_DIAG_trace("%s OS_COMM_sess_open returned CM_SOCK_CLOSE. Reset all sockets", fn);
            l.reinit = true;
            return;
        }
        OS_DIAG_trace("%s OS_COMM_sess_open rc=%d. default return", fn, rc);
        char primary[GM_PARAM_GET_SIZE] = "";
        GM_PARAM_commopt_get_primary(primary);
        if (std::strcmp(primary, "SSL=Y") == 0) l.reinit = false;
        return;
    }
}

void reset_handle(OS_COMM_HANDLE& h) {
    h = OS_COMM_HANDLE{};
    h.sock = OS_COMM_NO_SOCKET;
    h.ar_ns_sock = OS_COMM_NO_SOCKET;
    h.sock_to_close = OS_COMM_NO_SOCKET;
    for (SOCKET& s : h.ipv6_socks) s = OS_COMM_NO_SOCKET;
}

}  // namespace

int ag_main_persistent_ar_ag() {
    if (g_persistent_decided.load() != 0) return g_persistent.load();
    return persistent_from_config();
}

void AG_MAIN_get_commopt(char* out, std::size_t size) {
    if (out == nullptr || size == 0) return;
    std::lock_guard<std::mutex> guard(g_commopt_lock);
    std::snprintf(out, size, "%s", g_commopt);
}

int AG_MAIN_loop(int argc, char** argv) {
    static const char* const fn = "AG_MAIN_loop";
    OS_PROC_set_thread_start_time();
    if (OS_PROC_init("AG", argc, argv) != 1) OS_PROC_exit(1);
    if (!plat::limit_thread_heaps(kThreadHeaps)) OS_DIAG_TRACE(1, "%s: the heaps of its threads stay unlimited", fn);
    GM_PARAM_load("CONFIG", GM_PARAM_LOAD_NOFORCE);
    g_persistent.store(persistent_from_config());
    g_persistent_decided.store(1);

    Listener l;
    l.persistent_read = g_persistent.load() == 1;
    if (!get_config_data(l)) {
        OS_DIAG_trace("%s %s", fn, "Failed to load communication data");
        AG_MAIN_write_agent_start_failed_msg_to_daily_log("AG", "Failed to load communication data");
        return 2;
    }
    OS_DIAG_TRACE(1, ">>> %s PROCESS STARTING <<<", "AG");
    char start_stamp[32] = "";
    GM_TIME_fmt_now(GM_TIME_FMT_YYYYMMDDHHMMSS, start_stamp);
    pre_start_activity();
    new_pending(l);
    reset_handle(l.handle);

    int attempt = 0;
    bool ever_opened = false;
    bool gave_up = false;   // it never listened: its start-up failed
    while (attempt <= std::atoi(l.commretcnt)) {
        bool opened = !l.reinit && l.endpoint_open;
        if (l.reinit) {
            reset_handle(l.handle);
            const char* iface = l.iface[0] != '\0' ? l.iface : "*ANY";
            opened = OS_COMM_init(l.mode, OS_COMM_PROC_LISTENER, iface, l.port, &l.handle, sizeof l.port) == 1;
            l.endpoint_open = opened;
        }
        if (opened) {
            if (check_comm_data(l) != 1) return 2;
            if (!ever_opened) now_listening(l, start_stamp);
            ever_opened = true;
            attempt = 0;
            serve(l);
            if (l.reinit) {
                OS_DIAG_TRACE(2, "%s: AG OS_COMM_shut", fn);
                close_router_connection(l);
                OS_COMM_shut(&l.handle);
                l.endpoint_open = false;
            }
        }
        if (OS_PROC_is_shutdown() != 0) break;
        OS_TIME_sleep(std::atoi(l.commretslp));
        ++attempt;
    }
    if (attempt > std::atoi(l.commretcnt)) {
        OS_DIAG_trace("%s: Failed to establish connection", fn);
        if (!ever_opened) {
            OS_PROC_start_failed("the listener cannot listen on port %s (%s of the table CONFIG) of %s: %d attempts "
                                 "failed (is the port taken by another program?)",
                                 l.port, l.port_key, l.iface[0] != '\0' ? l.iface : "every interface", attempt);
            char reason[AG_MAIN_BUFFER_SIZE];
            OS_PROC_get_start_failure(reason, sizeof reason);
            gave_up = true;
            // It never started: no stop line either.
            g_stop_written.store(1);
            AG_MAIN_write_agent_start_failed_msg_to_daily_log("AG", reason);
        }
    }
    close_router_connection(l);
    if (l.endpoint_open) OS_COMM_shut(&l.handle);
    if (g_stop_written.exchange(1) == 0) AG_MAIN_write_agent_stop_msg_to_daily_log("AG");
    AG_MAIN_stop_all_CM();
    if (l.pending != nullptr) {
        ULVLIST_clear(l.pending);
        delete l.pending;
    }
    OS_PROC_clear_thread_start_time();
    // A listener that never listened did not start: it ends as a failed start-up does.
    OS_PROC_exit(gave_up ? 1 : 0);
    return 0;
}

void AG_MAIN_request_shutdown() {
    OS_DIAG_TRACE(1, "AG Shutdown requested");
    if (g_stop_written.exchange(1) == 0) AG_MAIN_write_agent_stop_msg_to_daily_log("AG");
    OS_PROC_set_shutdown(1);
}

int ag_main_del_life_check_files() {
    for (int type : {OS_PROC_TYPE_ROUTER, OS_PROC_TYPE_LISTENER, OS_PROC_TYPE_TRACKER}) {
        char name[OS_FILE_PATH_SIZE] = "";
        char fullname[OS_FILE_PATH_SIZE] = "";
        char filename[OS_FILE_PATH_SIZE] = "";
        if (OS_FILE_build_filetype(name, type, fullname, filename, OS_FILE_TYPE_LIFE_CHECK) != 1) continue;
        if (OS_FILE_check_existence(fullname, 0) == 1) OS_FILE_delete(fullname);
    }
    return 1;
}

int AG_MAIN_clear_shutdown_signal() {
    char name[OS_FILE_PATH_SIZE] = "AGSHUT";
    char fullname[OS_FILE_PATH_SIZE] = "";
    char filename[OS_FILE_PATH_SIZE] = "";
    if (OS_FILE_build_filetype(name, 0, fullname, filename, OS_FILE_TYPE_AGSHUT) != 1) return 2;
    OS_DIAG_TRACE(1, "%s: Clearing Agent shutdown signal %s", "AG_MAIN_clear_shutdown_signal", fullname);
    return OS_FILE_delete(fullname);
}

// ---------------------------------------------------------------- daily-log lines of agent processes
