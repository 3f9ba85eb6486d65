// Request threads: one per request the listener accepted. The thread takes the message (from the
// session, or the first part the listener gathered on the persistent router connection), unpacks
// the header and first record, checks the sender, dispatches by record type and SID and answers a
// failure with an error record. Gathering of multi-part requests, undecodable messages and the
// order that follows a PING are in ag_request_more.cpp; the handlers behind ag_handlers.h.
#include <strings.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>

#include "runtime/agent/cm/ag_attach.h"
#include "runtime/agent/listener/ag_handlers.h"
#include "runtime/agent/listener/ag_main.h"
#include "runtime/agent/listener/ag_request_internal.h"
#include "runtime/agent/cm/ag_uda.h"
#include "runtime/comm/os_comm_names.h"
#include "runtime/core/gm_log.h"
#include "runtime/core/gm_param.h"
#include "runtime/core/gm_str.h"
#include "runtime/core/gm_time.h"
#include "runtime/core/os_diag.h"
#include "runtime/dsect/ag_dsect.h"
#include "runtime/dsect/ag_dsect_msg.h"
#include "runtime/os/os_file.h"
#include "runtime/os/os_ipc.h"
#include "runtime/os/os_proc.h"

namespace {

// Request threads alive; the listener waits on the signal for one of them to end.
std::mutex g_threads_lock;
// Waited on with g_threads_lock held and the test g_threads < limit; ag_main_request_thread_ended
// signals it after each decrement.
std::condition_variable g_thread_ended;
// Guarded by g_threads_lock and kept at zero or above.
int g_threads = 0;
std::atomic<int> g_hosts_line_written{0};
// Each thread has its own copy: AG_MAIN_set_server_code fills it for the request being served, and
// a thread that never called it reads an empty text.
thread_local char g_server_code[GM_PARAM_GET_SIZE] = "";
// The further parts of the persistent request the calling thread serves (none otherwise).
thread_local ULVLIST_handle_typ* t_pending = nullptr;

// What the listener handed to the thread of one persistent request.
struct HandOver {
    // Owned by the map entry until take_hand_over removes it; whoever took it must release it with
    // free_pending.
    ULVLIST_handle_typ* pending;
    int ssl_established;
};
// Guards g_handed and g_next_ticket.
std::mutex g_hand_lock;
std::map<unsigned, HandOver> g_handed;
// The last ticket given out. 0 is reserved for a session without a hand-over.
unsigned g_next_ticket = 0;

void free_pending(ULVLIST_handle_typ* pending) {
    if (pending == nullptr) return;
    ULVLIST_clear(pending);
    delete pending;
}

// Finds and erases the entry under one lock, so a ticket can be redeemed only once: either the
// serving thread or ag_main_withdraw gets the list, never both. When it gives false, out is left
// as it was.
bool take_hand_over(unsigned ticket, HandOver* out) {
    if (ticket == 0) return false;
    std::lock_guard<std::mutex> guard(g_hand_lock);
    auto it = g_handed.find(ticket);
    if (it == g_handed.end()) return false;
    *out = it->second;
    g_handed.erase(it);
    return true;
}

bool config_text(const char* key, char* value, std::size_t size) {
    return GM_PARAM_get_sized("CONFIG", key, value, size) == 1;
}

// DBGLVL is read only when ASDBGLVL is not found. An ASDBGLVL that is found but is not a positive
// number leaves the level unchanged and still hides DBGLVL.
void set_thread_level() {
    char level[GM_PARAM_GET_SIZE] = "";
    if (config_text("ASDBGLVL", level, sizeof level) || config_text("DBGLVL", level, sizeof level)) {
        if (GM_STR_is_positive_number(level) == 1) OS_DIAG_set_debug_level(std::atoi(level));
    }
}

// Refusals being answered now; taken by the listener, given back by their threads.
std::atomic<int> g_refusals{0};

// Takes the first part of the request: from the pending list, or read from the session (for a
// refusal only one small message, by the refusal's deadline).
bool take_message(OS_COMM_SESSION* session, ULVLIST_handle_typ* pending, bool refusal, DSECT_MSG* msg) {
    // Tested before pending, so a refusal reads from the session whatever was handed over.
    if (refusal) {
        DSECT_READ_LIMITS limits;
        limits.max_len = AG_MAIN_REFUSAL_MESSAGE;
        limits.drop_over_long = false;
        return AG_DSECT_comm_message_read_within(session, msg, limits) == 1;
    }
    if (pending == nullptr) return AG_DSECT_comm_message_read(session, msg) == 1;
    ULVLIST_reset(pending);
    void* data = nullptr;
    std::uint32_t len = 0;
    if (ULVLIST_next_ptr(pending, &data, &len) != 1) return false;
    // One byte more than the part's length, for the closing NUL, which msg->len does not count.
    // The caller releases the text with AG_DSECT_message_delete.
    msg->text = static_cast<char*>(std::malloc(len + 1u));
    if (msg->text == nullptr) return false;
    std::memcpy(msg->text, data, len);
    msg->text[len] = '\0';
    msg->len = static_cast<int>(len);
    // Removes the part just taken, so that handlers given the list through t_pending find only the
    // further parts. It has to follow the memcpy, which still reads through data.
    ULVLIST_delete(pending);
    return true;
}

}  // namespace

// ---------------------------------------------------------------- shared helpers

bool ag_main_is_routed() {
    // Only the first letter of JAVA_AR counts, while PERSISTENT_CONNECTION must be exactly "Y"
    // once upper-cased. With JAVA_AR "no" and PERSISTENT_CONNECTION "y" the agent is routed; with
    // "no" and "yes" it is not.
    char java_ar[GM_PARAM_GET_SIZE] = "Y";
    char persistent[GM_PARAM_GET_SIZE] = "Y";
    config_text("JAVA_AR", java_ar, sizeof java_ar);
    config_text("PERSISTENT_CONNECTION", persistent, sizeof persistent);
    GM_STR_to_upper(java_ar);
    GM_STR_to_upper(persistent);
    return java_ar[0] != 'N' || std::strcmp(persistent, "Y") == 0;
}

// The request can only switch tracing on: a level already set for the thread stays, and a value
// outside 1 to 5, such as "7", is ignored without a message.
void ag_main_apply_debug_request(DSECT* record, const char* format) {
    char* value = nullptr;
    if (DSECT_ONE_get_key_value(record, "%%DBGLVL", &value) != 1 || value == nullptr) return;
    if (OS_DIAG_get_debug_level() != 0) return;
    if (GM_STR_is_positive_number(value) != 1) return;
    const int level = std::atoi(value);
    if (level < 1 || level > 5) return;
    OS_DIAG_trace(format, "DBGLVL", value);
    OS_DIAG_set_debug_level(level);
}

void ag_main_uda_convert(DSECT_HEADER* header, DSECT* record) {
    if (AG_UDA_convert(header, record) == 2) {
        OS_DIAG_trace("UDA:AG_UDA_convert() failed - submit dummy job - will fail with error message 'Failed to "
                      "Load Back End Name %s'",
                      header->appl_type);
    }
}

// The mutex is opened but not locked here, so orders do not wait for each other. It is a marker
// that exists while the handler runs, and failing to open it is traced without stopping the order.
int ag_main_run_submit(DSECT_HEADER* header, DSECT* record, OS_COMM_SESSION* session, ULVError* err,
                       int ip_refused) {
    char name[512] = "";
    OS_IPC_MUTEX mutex{};
    bool open = false;
    if (OS_IPC_create_upgrade_mutex_name("submit", name, sizeof name) == 1) {
        const int rc = OS_IPC_mutex_create(&mutex, name);
        // Both return codes count as an open handle, which has to be closed after the handler.
        open = rc == 1 || rc == 59;
        if (!open) OS_DIAG_trace("%s: cannot open the marker mutex '%s' (rc %d)", "AG_main_handle_dsect", name, rc);
    }
    const int rc = AG_MAIN_handlers().submit(header, record, session, err, ip_refused);
    if (open) OS_IPC_mutex_close(mutex);
    return rc;
}

// Passes ownership of the list to the map. The ticket reaches the serving thread in
// session->thread_id, where ag_main_serve redeems it. A null list gives ticket 0, which means
// nothing was handed over.
unsigned ag_main_hand_over(ULVLIST_handle_typ* pending, int ssl_established) {
    if (pending == nullptr) return 0;
    std::lock_guard<std::mutex> guard(g_hand_lock);
    // When the counter wraps round to 0 it moves on to 1, because take_hand_over treats 0 as no
    // ticket.
    if (++g_next_ticket == 0) ++g_next_ticket;
    g_handed[g_next_ticket] = HandOver{pending, ssl_established};
    return g_next_ticket;
}

// Frees the list if no thread has redeemed the ticket. Once a thread has, the list is that
// thread's and this call does nothing.
void ag_main_withdraw(unsigned ticket) {
    HandOver h{};
    if (take_hand_over(ticket, &h)) free_pending(h.pending);
}

// ---------------------------------------------------------------- how many threads

int ag_main_request_thread_limit() {
    // At most six digits are accepted, which also keeps atoi in range: "200" gives 200 and
    // "999999" is the largest limit, while "0", "1000000" and "abc" all give the default.
    char value[GM_PARAM_GET_SIZE] = "";
    if (!config_text("MAX_REQUEST_THREADS", value, sizeof value) || GM_STR_is_positive_number(value) != 1 ||
        std::strlen(value) > 6 || std::atoi(value) < 1) {
        return AG_MAIN_REQUEST_THREADS_DEFAULT;
    }
    return std::atoi(value);
}

// The lock is released while waiting, so ending threads can lower the count. A true result
// reserves nothing: the caller still has to call ag_main_request_thread_started to take the place.
bool ag_main_wait_for_request_place(int limit, int seconds) {
    std::unique_lock<std::mutex> guard(g_threads_lock);
    return g_thread_ended.wait_for(guard, std::chrono::seconds(seconds), [limit] { return g_threads < limit; });
}

void ag_main_request_thread_started() {
    std::lock_guard<std::mutex> guard(g_threads_lock);
    ++g_threads;
}

void ag_main_request_thread_ended() {
    {
        std::lock_guard<std::mutex> guard(g_threads_lock);
        // A thread started outside the listener (a test's) was never counted.
        if (g_threads > 0) --g_threads;
    }
    // Signalled after the inner block has released the lock, so a woken waiter can take it at
    // once.
    g_thread_ended.notify_all();
}

int ag_main_request_threads() {
    std::lock_guard<std::mutex> guard(g_threads_lock);
    return g_threads;
}

// When another thread changed the count in between, the failed exchange reloads now and the limit
// is tested again. If two callers both see 3, one raises it to 4 and the other then reads 4 and is
// turned away.
bool ag_main_refusal_started() {
    int now = g_refusals.load();
    do {
        if (now >= AG_MAIN_REFUSALS_AT_ONCE) return false;
    } while (!g_refusals.compare_exchange_weak(now, now + 1));
    return true;
}

// The loop stops at zero instead of simply subtracting: a count of -1 would later let five
// refusals run at once instead of four.
void ag_main_refusal_ended() {
    int now = g_refusals.load();
    // A refusal started outside the listener (a test's) was never counted.
    while (now > 0 && !g_refusals.compare_exchange_weak(now, now - 1)) {
    }
}

// ---------------------------------------------------------------- the thread

void* AG_MAIN_handle_request(void* session) {
    ag_main_serve_request(static_cast<OS_COMM_SESSION*>(session));
    // The place is given back only after the session is closed, and before OS_PROC_exit, since
    // nothing after the thread's end would run.
    ag_main_request_thread_ended();
    OS_PROC_exit(0);
    return nullptr;
}

void* AG_MAIN_answer_refusal(void* session) {
    ag_main_serve_refusal(static_cast<OS_COMM_SESSION*>(session));
    // Gives back a refusal place, not a request place: the two kinds of thread are counted
    // separately.
    ag_main_refusal_ended();
    OS_PROC_exit(0);
    return nullptr;
}

void ag_main_serve_refusal(OS_COMM_SESSION* session) {
    if (session == nullptr) return;
    // Everything the peer may take, its handshake, its message and the answer's write, is bounded
    // by the refusal's short time-out.
    if (session->timeout <= 0 || session->timeout > AG_MAIN_REFUSAL_SECONDS) session->timeout = AG_MAIN_REFUSAL_SECONDS;
    // ag_main_serve derives ip_refused from this field, and that is what makes the dispatch refuse
    // the request.
    session->error = OS_COMM_NOT_AUTHORIZED;
    ag_main_serve(session, true);
}

void ag_main_serve_request(OS_COMM_SESSION* session) { ag_main_serve(session, false); }

// Serves one session from start to close. The do/while(false) gives every early failure the same
// way out, so the handed-over list is freed and the session closed whether the request was
// handled, unreadable or never begun.
void ag_main_serve(OS_COMM_SESSION* session, bool refusal) {
    static const char* const fn = "AG_MAIN_handle_request";
    if (session == nullptr) return;
    const int ip_refused = session->error == OS_COMM_NOT_AUTHORIZED ? 1 : 0;
    OS_PROC_set_thread_start_time();
    OS_PROC_set_thread_name("qrnas");
    HandOver hand{};
    // Redeemed before the first possible break, so the list is freed at the end even when requests
    // are locked or the initialisation fails.
    const bool shared = take_hand_over(session->thread_id, &hand);
    // The SSL state of the shared connection comes from the hand-over. It is set back to 0 before
    // the session is closed.
    if (shared) session->ssl_established = static_cast<unsigned char>(hand.ssl_established);
    ULVError err{};
    do {
        if (AG_MAIN_are_requests_locked() != 0) {
            OS_DIAG_trace("The lock_request is set");
            break;
        }
        const int init = OS_PROC_init("AS", 0, nullptr);
        OS_DIAG_TRACE(4, "AS Initialized [rc = %d]", init);
        if (init != 1) break;
        GM_PARAM_load("CONFIG", GM_PARAM_LOAD_NOFORCE);
        // Has to follow GM_PARAM_load, as the level is read from the CONFIG table.
        set_thread_level();
        DSECT_MSG msg;
        if (!take_message(session, shared ? hand.pending : nullptr, refusal, &msg)) {
            if (refusal) {
                OS_DIAG_TRACE(1, "%s: no request came from %s, which is not authorised: closed without an answer",
                              fn, session->sender_ip);
            } else {
                OS_DIAG_TRACE(1, "%s: no request could be read", fn);
            }
            break;
        }
        // One view of where the tables live for the request's whole handling, its unpacking
        // included: a table missing from the key store (or from disk too) is looked for once,
        // however many steps ask for it. One made meanwhile is found by the next request.
        OS_FILE_reg_hold_begin();
        // A sender refused for the server host its message names is known from the header alone:
        // found before the record is unpacked, since unpacking an order writes its in-stream
        // script and CP_DATA, and a refused request leaves nothing. The dispatch answers the
        // refusal as before.
        DSECT_HEADER header;
        // Only the verdict is needed here, so no error block is passed; the text for the sender is
        // composed later. A sender already refused by its address is not checked again, and a
        // header that cannot be read is left to the unpacking below to report.
        if (ip_refused == 0 && DSECT_LIST_msg_get_header(&msg, &header) == 1 &&
            AG_MAIN_validate_qrnshost(header.qrnhost, nullptr) != 1) {
            OS_COMM_mark_refused_peer();
        }
        DSECT record;
        // Reads the header again together with the record, so the message must stay alive up to
        // here.
        const int unpacked = DSECT_LIST_msg_get_dsect(&msg, &header, &record);
        AG_DSECT_message_delete(&msg);
        if (unpacked != 1) {
            ag_main_handle_dsect_unpack_error(&header, &record, session, &err);
        } else {
            // Must come before the dispatch: it appends SERVER_CODE and NAMESPACE_PATH to the
            // record the handlers receive.
            AG_MAIN_set_server_code(&record);
            if (OS_DIAG_level_wanted(4)) DSECT_ONE_print(&record);
            OS_DIAG_TRACE(5, "%s: The connection from authorized IP: %s.", fn, session->sender_ip);
            // Set only for the length of the dispatch and cleared straight after, so the thread
            // keeps no pointer to the list that is freed further down.
            t_pending = shared ? hand.pending : nullptr;
            const int rc = AG_main_handle_dsect(&header, &record, session, &err, ip_refused);
            t_pending = nullptr;
            // Covers handler failures and refused senders alike: err.text becomes the error
            // record. The dispatch waits before closing only on success, so a failed request gets
            // its wait here and none waits twice.
            if (rc != 1) {
                OS_DIAG_trace("error occurred: rc = %d, message: %s", rc, err.text);
                AG_DSECT_send_error_dsect(session, &header, 1, err.text);
                // A refused peer is not the router, whose reading the wait is for; the refusal's
                // place goes to the next one.
                if (!refusal) AG_MAIN_wait_before_socket_closed();
            }
            if (refusal) {
                OS_DIAG_TRACE(1, "%s: the request from %s, which is not authorised, was answered with the refusal",
                              fn, session->sender_ip);
            }
        }
        DSECT_ONE_delete(&record);
        // Pairs with OS_FILE_reg_hold_begin. No break lies between the two, so the hold cannot
        // outlive the request.
        OS_FILE_reg_hold_end();
    } while (false);
    if (shared) {
        free_pending(hand.pending);
        // The router connection is the listener's: this thread's descriptor of it goes, and an
        // SSL session that the listener keeps is not ended here.
        session->ssl_established = 0;
    }
    // Reached on every path with a session, including those where no message was read.
    OS_COMM_sess_close(session);
    OS_PROC_clear_thread_start_time();
}

// ---------------------------------------------------------------- dispatch

int AG_main_handle_dsect(DSECT_HEADER* header, DSECT* record, OS_COMM_SESSION* session, ULVError* err,
                         int ip_refused) {
    static const char* const fn = "AG_main_handle_dsect";
    // An order skips both sender checks below. Its ip_refused flag goes to the submit handler
    // instead, which has to deal with it.
    const int type = DSECT_ONE_get_type(record);
    // The sender is checked before anything of the request takes effect.
    if (ip_refused != 0 && type != DSECT_TYPE_ORDER) return AG_main_set_security_error(session, err);
    if (type != DSECT_TYPE_ORDER) {
        const int rc = AG_MAIN_validate_qrnshost(header->qrnhost, err);
        if (rc != 1) {
            OS_DIAG_trace("%s: ERROR: Request failed. QRN Server host '%s' is not authorized to perform this action "
                          "siid %s",
                          fn, header->qrnhost, header->siid);
            return rc;
        }
    }
    // A sender refused by address may not change the trace level, and its record is not converted
    // by ag_main_uda_convert either.
    if (ip_refused == 0) ag_main_apply_debug_request(record, "Debug dump requested by user using autoedit %s with value '%s'");
    OS_DIAG_TRACE(4, "%s: DSECT type %d", fn, type);
    char now[32] = "";
    GM_TIME_fmt_now(GM_TIME_FMT_YYYYMMDDHHMMSS, now);
    OS_DIAG_TRACE(4, "%s: Agent time - %s   Server time - %s", fn, now, header->timestmp);
    std::int64_t agent_time = 0;
    std::int64_t server_time = 0;
    GM_TIME_now(&agent_time);
    char time_diff[32] = "0";
    // A YYYYMMDDHHMMSS stamp has 14 characters; a shorter one leaves the difference at "0". The
    // value is agent minus server in seconds, so an agent 90 seconds ahead gives "90" and one 90
    // seconds behind gives "-90".
    if (std::strlen(header->timestmp) >= 14) {
        GM_TIME_timestamp_to_time(header->timestmp, &server_time);
        std::snprintf(time_diff, sizeof time_diff, "%lld", static_cast<long long>(agent_time - server_time));
    }
    OS_DIAG_TRACE(4, "%s: Server/Agent time difference - %s", fn, time_diff);
    if (type != DSECT_TYPE_PING && ip_refused == 0) ag_main_uda_convert(header, record);

    const AG_MAIN_HANDLERS h = AG_MAIN_handlers();
    const int persistent = ag_main_persistent_ar_ag();
    int rc = 2;
    char sid[sizeof header->sid] = "";
    // Works on a copy, so the header keeps its padded SID for the handlers while the comparison
    // with "G" sees the bare text.
    std::snprintf(sid, sizeof sid, "%s", header->sid);
    GM_STR_unpad(sid);
    if (type == DSECT_TYPE_NEWDAY) {
        rc = h.newday(header, record, session, time_diff, err);
    } else if (type == DSECT_TYPE_PING) {
        int submit_after_ping = 0;
        rc = h.ping(header, record, session, &submit_after_ping, err);
        // The order that follows takes over the result: if it fails, the sender gets an error
        // record although the ping itself succeeded.
        if (rc == 1 && submit_after_ping != 0) {
            OS_DIAG_trace("AG_main_handle_dsect: proceed to submit after ping on same connection");
            rc = ag_main_submit_after_ping(session, err, ip_refused);
        }
    } else if (type == DSECT_TYPE_ORDER) {
        rc = ag_main_run_submit(header, record, session, err, ip_refused);
    } else if (type == DSECT_TYPE_TRACK) {
        rc = h.trace(header, record, session, err);
    } else if (type == DSECT_TYPE_ADMIN) {
        rc = h.admin(header, record, session, err);
    } else if (std::strcmp(sid, "G") == 0) {
        // The record types above win over the SID, so a TRACK record with SID "G" still goes to
        // the trace handler. What arrives here runs without a control-module connection, unlike
        // the general requests in ag_main_dispatch_by_type.
        rc = h.general(header, record, session, err, persistent, t_pending);
    } else {
        // The list is cleared whether or not the conversion and the dispatch succeed.
        ULVLIST_handle_typ params;
        ULVLIST_init(&params);
        rc = AG_DSECT_dsect2list(record, &params);
        if (rc == 1) rc = ag_main_dispatch_by_type(h, header, record, session, err, &params);
        GM_PARAM_list_clear(&params);
    }
    // Orders and records of type 0 end without the wait. Failures are left to ag_main_serve, which
    // waits after it has sent the error record.
    if (type != DSECT_TYPE_ORDER && type != 0 && rc == 1) AG_MAIN_wait_before_socket_closed();
    return rc;
}

// Reached only for types that AG_main_handle_dsect does not handle itself and whose SID is not
// "G". Only SHOUT and general requests attach to the control module here; params serves to build
// the attributes for that.
int ag_main_dispatch_by_type(const AG_MAIN_HANDLERS& h, DSECT_HEADER* header, DSECT* record, OS_COMM_SESSION* session,
                             ULVError* err, ULVLIST_handle_typ* params) {
    static const char* const fn = "AG_main_handle_dsect";
    const int type = DSECT_ONE_get_type(record);
    switch (type) {
    case DSECT_TYPE_DWNSYS:
        return h.dwnsys(header, record, nullptr, session, err);
    case DSECT_TYPE_SYSHND:
        return h.syshnd(header, record, nullptr, session, err);
    case DSECT_TYPE_JCLDOC:
        return ag_main_tryReadJCL(header, record, session, err);
    case DSECT_TYPE_KILLJB:
        return h.killjob(header, record, nullptr, session, err);
    case DSECT_TYPE_SHOUT:
    case DSECT_TYPE_GENERAL_REQUEST: {
        const bool shout = type == DSECT_TYPE_SHOUT;
        // REQTYPE has to be in the list before AG_DSECT_list2attr turns it into the attributes
        // used for the attach.
        if (GM_PARAM_list_set(params, "REQTYPE", shout ? "SHOUT" : "GENERAL") != 1) {
            err->code = 1;
            std::snprintf(err->text, sizeof err->text, "Failed to set request type attr.");
            return 2;
        }
        AttrList attrs{};
        int rc = AG_DSECT_list2attr(params, &attrs);
        if (rc != 1) {
            err->code = 1;
            std::snprintf(err->text, sizeof err->text, "Failed to build the attributes of the request");
            return rc;
        }
        BeConnection* connection = nullptr;
        rc = AG_ATTACH_attach_connect(header->appl_type, &attrs, &connection, err);
        if (rc == 1 && connection != nullptr) {
            rc = shout ? h.shout(header, record, connection, session, err)
                       : h.general(header, record, session, err, ag_main_persistent_ar_ag(), t_pending);
            // The detach gets an error block of its own, so a failing disconnect neither
            // overwrites the handler's message nor changes rc.
            ULVError detach_err{};
            AG_ATTACH_detach_disconnect(connection, &detach_err);
        }
        // Reached whether or not the attach worked, as the attributes were built before it.
        AG_DSECT_release_attr(&attrs);
        return rc;
    }
    default:
        break;
    }
    char java_ar[GM_PARAM_GET_SIZE] = "Y";
    config_text("JAVA_AR", java_ar, sizeof java_ar);
    // There is nothing to do for such a record, so it counts as success; being of type 0, it also
    // skips the wait before the socket is closed.
    if (std::strcmp(header->mid, "C") == 0 && java_ar[0] != 'N' && type == 0) {
        OS_DIAG_trace("%s probably confirm of submit", fn);
        return 1;
    }
    err->code = 1;
    std::snprintf(err->text, sizeof err->text, "unsupported DSECT type : '%d'", type);
    return 2;
}

int ag_main_tryReadJCL(DSECT_HEADER* header, DSECT* record, OS_COMM_SESSION* session, ULVError* err) {
    const AG_MAIN_HANDLERS h = AG_MAIN_handlers();
    // The first attempt uses the request's application type in both places. If it fails, the
    // second replaces only the first of the two with CM_APPL_TYPE: for a request of type "A" and a
    // configured "B" the calls are (A, A) and then (B, A).
    int rc = h.jcldoc(header, record, header->appl_type, header->appl_type, session, err);
    if (rc == 1) return rc;
    char cm_type[GM_PARAM_GET_SIZE] = "";
    // Without a different, non-empty type a retry would only repeat the failed call, so the first
    // result and its message stand. Before a retry the error block is emptied, so the sender sees
    // the second attempt's message.
    if (config_text("CM_APPL_TYPE", cm_type, sizeof cm_type) && cm_type[0] != '\0' &&
        std::strcmp(cm_type, header->appl_type) != 0) {
        *err = ULVError{};
        rc = h.jcldoc(header, record, cm_type, header->appl_type, session, err);
    }
    return rc;
}

// ---------------------------------------------------------------- sender checks and answers

int AG_main_set_security_error(OS_COMM_SESSION* session, ULVError* err) {
    // Fills err for the error record and returns the same code, which callers treat as a failure.
    // Without a session the address in the text is left empty.
    err->code = OS_COMM_NOT_AUTHORIZED;
    std::snprintf(err->text, sizeof err->text,
                  "Connection from IP address %s is unauthorized for this agent. Please check the value of agent "
                  "parameter AUTHORIZED_QRN_IP in the CONFIG configuration table.",
                  session != nullptr ? session->sender_ip : "");
    OS_DIAG_trace("%s: %s", "AG_main_set_security_error", err->text);
    return OS_COMM_NOT_AUTHORIZED;
}

namespace {

bool same_host(const char* a, const char* b) { return strcasecmp(a, b) == 0; }

// Without QRNPERMHOSTS only the server named by QRNSHOST and the local host may send requests:
// the agent runs what it is ordered as an administrator.
bool default_host_allowed(const char* host, const char* server) {
    // A message that names no host is refused here, whatever QRNSHOST holds.
    if (host[0] == '\0') return false;
    if (server[0] != '\0' && same_host(host, server)) return true;
    if (same_host(host, "localhost") || same_host(host, "127.0.0.1") || same_host(host, "::1")) return true;
    // The agent's own name is asked for last. Names are compared as text without regard to case
    // and are not resolved, so "SRV1" matches "srv1" but a short name does not match its fully
    // qualified form.
    char own[GM_PARAM_GET_SIZE] = "";
    return OS_COMM_gethostname(own, static_cast<int>(sizeof own)) == 1 && same_host(host, own);
}

}  // namespace

// Gives 1 when the host may send requests and 2 when not. err may be null, as when ag_main_serve
// needs only the verdict. A null host is handled as an empty name.
int AG_MAIN_validate_qrnshost(const char* host, ULVError* err) {
    static const char* const fn = "AG_MAIN_validate_qrnshost";
    // With SAAS on, the host name is not checked at all.
    if (GM_PARAM_is_SAAS_on() == 1) return 1;
    const char* h = host != nullptr ? host : "";
    char allowed[GM_PARAM_GET_SIZE] = "";
    bool found = false;
    if (!config_text("QRNPERMHOSTS", allowed, sizeof allowed) || GM_STR_trimmed(allowed).empty()) {
        char server[GM_PARAM_GET_SIZE] = "";
        config_text("QRNSHOST", server, sizeof server);
        // Replaces the empty list with the server host, so the refusal text further down shows
        // what was actually compared.
        std::snprintf(allowed, sizeof allowed, "%s", GM_STR_trimmed(server).c_str());
        // Said once per process whatever the trace level, and in the daily log.
        if (g_hosts_line_written.exchange(1) == 0) {
            char text[GM_PARAM_GET_SIZE + 256];
            std::snprintf(text, sizeof text,
                          "key '%s' not found or empty in table %s. Allowing only the server host '%.2000s' and the "
                          "local host",
                          "QRNPERMHOSTS", "CONFIG", allowed);
            OS_DIAG_trace("%s: %s", fn, text);
            GM_LOG_write_msg("0009", text);
        }
        found = default_host_allowed(h, allowed);
    } else {
        // An entry "*" admits every host; otherwise the name must itself be an entry, as "srv2" is
        // in "srv1|srv2".
        found = GM_PARAM_delimited_list_entry_exist(allowed, "|", "*", 1) == 1 ||
                GM_PARAM_delimited_list_entry_exist(allowed, "|", h, 1) == 1;
    }
    if (found) return 1;
    char agent_dir[GM_PARAM_GET_SIZE] = "";
    char port[GM_PARAM_GET_SIZE] = "";
    // Looked up only for the refusal text, to tell the administrator which agent and port are
    // meant.
    config_text("AGENT_DIR", agent_dir, sizeof agent_dir);
    config_text("AGCMNDATA", port, sizeof port);
    if (err != nullptr) {
        err->code = 1;
        std::snprintf(err->text, sizeof err->text,
                      "Host '%.200s' is not authorized. Please add %.200s to authorized servers list (%.300s). Agent "
                      "home: %.150s, Server to Agent port: %.20s",
                      h, h, allowed, agent_dir, port);
    }
    return 2;
}

void AG_MAIN_reset_hosts_line_for_test() { g_hosts_line_written.store(0); }

// The return value is that of the QRNSHOST lookup, also with SAAS on, where the code may come from
// other keys. The code is set for the calling thread in either case.
int AG_MAIN_set_server_code(DSECT* record) {
    char host[GM_PARAM_GET_SIZE] = "";
    const int rc = GM_PARAM_get_sized("CONFIG", "QRNSHOST", host, sizeof host);
    if (GM_PARAM_is_SAAS_on() == 1) {
        char tenant[GM_PARAM_GET_SIZE] = "";
        char server[GM_PARAM_GET_SIZE] = "";
        // Each missing part falls back to QRNSHOST on its own: tenant "t1" with no server name and
        // host "h1" gives "t1_h1".
        if (GM_PARAM_get_sized("SAASCONF", "SAAS_TENANT_NAME", tenant, sizeof tenant) != 1) {
            std::snprintf(tenant, sizeof tenant, "%s", host);
        }
        if (GM_PARAM_get_sized("SAASCONF", "SAAS_SERVER_NAME", server, sizeof server) != 1) {
            std::snprintf(server, sizeof server, "%s", host);
        }
        std::snprintf(g_server_code, sizeof g_server_code, "%.1000s_%.1000s", tenant, server);
    } else {
        std::snprintf(g_server_code, sizeof g_server_code, "%s", host);
    }
    if (record != nullptr) {
        DSECT_ONE_append_dsect_var(record, "SERVER_CODE", g_server_code, DF_VAR2);
        DSECT_ONE_append_dsect_var(record, "NAMESPACE_PATH", "", DF_VAR3);
    }
    return rc;
}

// Gives the code set earlier on the same thread, cut to fit the buffer. The result is 1 even when
// there was no buffer to fill.
int AG_MAIN_get_server_code(char* buffer, std::size_t size) {
    if (buffer != nullptr && size > 0) std::snprintf(buffer, size, "%s", g_server_code);
    return 1;
}

// Sleeps on the calling thread, so a request thread keeps its counted place until the wait is
// over; long waits therefore lower how many requests can be served at once.
void AG_MAIN_wait_before_socket_closed() {
    static const char* const fn = "AG_MAIN_wait_before_socket_closed";
    static const char* const key = "WAIT_TIME_BEFORE_SOCKET_CLOSE";
    if (!ag_main_is_routed()) return;
    char value[GM_PARAM_GET_SIZE] = "";
    int seconds;
    if (config_text(key, value, sizeof value)) {
        // A configured value that is not a number becomes 0, which means no wait.
        seconds = std::atoi(value);
    } else {
        const int level = OS_DIAG_get_debug_level();
        if (level <= 0) {
            seconds = 15;
            OS_DIAG_TRACE(4, "%s: %s not found in config and is set to %d", fn, key, seconds);
        } else {
            // Level 1 gives 15 seconds, the same as without tracing, level 3 gives 25 and level 5
            // gives 35.
            seconds = 5 * level + 10;
            OS_DIAG_TRACE(4, "%s: in debug level keep socket open for a longer time:  %d seconds", fn, seconds);
        }
    }
    // The cap holds for the configured and the computed value alike. Zero or a negative number
    // passes through and skips the sleep.
    if (seconds > 60) {
        OS_DIAG_TRACE(4, "%s: %s is %d, changing it to the maximum allowed - 60 seconds", fn, key, seconds);
        seconds = 60;
    }
    if (seconds > 0) {
        OS_DIAG_TRACE(4, "   ===> Waiting %d seconds before closing socket", seconds);
        OS_TIME_sleep(seconds);
    }
}
