// The request paths beside plain dispatch: gathering the parts of a general request on the
// persistent router connection (on the listener's thread), the order that a PING announces on its
// own connection, and the answers to a message that could not be unpacked. Dispatch itself is in
// ag_request.cpp.
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "runtime/agent/listener/ag_main.h"
#include "runtime/agent/listener/ag_request_internal.h"
#include "runtime/comm/os_comm_names.h"
#include "runtime/core/gm_param.h"
#include "runtime/core/gm_time.h"
#include "runtime/core/os_diag.h"
#include "runtime/dsect/ag_dsect.h"
#include "runtime/dsect/ag_dsect_msg.h"

namespace {

// Raw offsets of the header record in a message text.
constexpr int kSidAt = 24;
// The two-byte SID is read at 24 and 25, so the MID takes byte 26, LAST byte 27 and the SIID the
// twelve bytes 28 to 39. That ends the header record at 40, which makes kHeaderLen the shortest
// text in which these offsets can be read.
constexpr int kMidAt = 26;
constexpr int kLastAt = 27;
constexpr int kSiidAt = 28;
constexpr int kSiidLen = 12;
constexpr int kHeaderLen = 40;

// Between five tries there are at most four pauses, since the last failed try is not followed by
// one.
constexpr int kSubmitTries = 5;
constexpr int kSubmitPause = 5;

// Traces name only the header part of a message: the records may carry private values.
void trace_parts(ULVLIST_handle_typ* pending, const char* fn) {
    // The walk starts from the head again, and the "%.40s" in the trace stops at kHeaderLen,
    // before the first record after the header.
    ULVLIST_reset(pending);
    void* data = nullptr;
    std::uint32_t len = 0;
    while (ULVLIST_next_ptr(pending, &data, &len) == 1) {
        OS_DIAG_trace("%s: dropped part %.40s", fn, static_cast<const char*>(data));
    }
}

// With a min of 2, a field holding a single character counts as missing, just like an empty one.
bool has_value(const char* text, std::size_t min) { return std::strlen(text) >= min; }

}  // namespace

// ---------------------------------------------------------------- multi-part general requests

int AG_MAIN_are_dsects_ready(OS_COMM_SESSION*, const DSECT_MSG* message, ULVLIST_handle_typ* pending) {
    // Returns 1 when pending holds a complete request to dispatch and 0 when more parts must come
    // or the message was dropped. The message is looked at through raw offsets, before any
    // unpacking, so the length check has to come before the first read of t.
    static const char* const fn = "AG_MAIN_are_dsects_ready";
    if (message == nullptr || pending == nullptr) return 0;
    const char* t = message->text;
    if (t == nullptr || message->len < kHeaderLen) {
        OS_DIAG_trace("%s: dsect too short %.40s", fn, t != nullptr ? t : "");
        return 0;
    }
    const bool general = t[kSidAt] == 'G' && t[kSidAt + 1] == ' ';
    const char last = t[kLastAt];
    if (!general) {
        // A message that is not general is a whole request by itself. Parts still waiting are
        // thrown away first, because pending must then hold this one message alone.
        if (ULVLIST_count(pending) > 0) {
            OS_DIAG_trace("%s non GENERAL dsect received while there is incomplete GENERAL request", fn);
            trace_parts(pending, fn);
            ULVLIST_clear(pending);
        }
        return ULVLIST_append(pending, t, message->len) == 1 ? 1 : 0;
    }
    // An earlier part is stored without comparing its SIID; parts of different requests are told
    // apart when the closing part arrives.
    if (last != 'T' && last != 'L') {
        ULVLIST_append(pending, t, message->len);
        return 0;
    }
    // A general request needs at least two parts here: a closing part that finds pending empty is
    // dropped and the list stays empty.
    if (ULVLIST_count(pending) == 0) {
        OS_DIAG_TRACE(1, "%s: last part SIID %12.12s without earlier parts dropped", fn, t + kSiidAt);
        return 0;
    }
    ULVLIST_reset(pending);
    void* data = nullptr;
    std::uint32_t len = 0;
    while (ULVLIST_next_ptr(pending, &data, &len) == 1) {
        // The SIID is compared as twelve raw bytes because no terminator follows it in the text.
        // Stored parts passed the length check on arrival, so the read stays inside them. One
        // mismatch discards the stored parts and the closing part together.
        if (std::memcmp(static_cast<const char*>(data) + kSiidAt, t + kSiidAt, kSiidLen) != 0) {
            OS_DIAG_trace("%s: SIID do not match SID %2.2s MID %1.1s LAST %1.1s SIID %12.12s dsect %.40s", fn,
                          t + kSidAt, t + kMidAt, t + kLastAt, t + kSiidAt, t);
            trace_parts(pending, fn);
            ULVLIST_clear(pending);
            return 0;
        }
    }
    // The closing part goes in last, so pending keeps the parts in the order of their arrival.
    return ULVLIST_append(pending, t, message->len) == 1 ? 1 : 0;
}

// ---------------------------------------------------------------- the order after a PING

int ag_main_submit_after_ping(OS_COMM_SESSION* session, ULVError* err, int ip_refused) {
    // Returns 1 without reading on a persistent connection, 2 when no order arrives, and otherwise
    // the result of ag_main_run_submit.
    static const char* const fn = "ag_main_submit_after_ping";
    // The persistent router connection is read by the listener alone: the order arrives there as
    // a request of its own.
    if (ag_main_persistent_ar_ag() == 1) {
        OS_DIAG_TRACE(4, "%s: persistent connection, the order comes as a request of its own", fn);
        return 1;
    }
    DSECT_HEADER header;
    DSECT record;
    bool got = false;
    for (int attempt = 1; attempt <= kSubmitTries && !got; ++attempt) {
        GM_PARAM_load("CONFIG", GM_PARAM_LOAD_NOFORCE);
        OS_DIAG_TRACE(4, "Attempting to receive submit dsect on ping connection, try #%d", attempt);
        DSECT_MSG msg;
        if (AG_DSECT_comm_message_read(session, &msg) == 1) {
            // Both are reset before unpacking, so nothing of a message rejected in an earlier try
            // can mix with this one.
            header = DSECT_HEADER{};
            record = DSECT{};
            if (DSECT_LIST_msg_get_dsect(&msg, &header, &record) == 1) {
                if (DSECT_ONE_get_type(&record) == DSECT_TYPE_ORDER) {
                    got = true;
                } else {
                    OS_DIAG_trace("%s: Received unexpected dsect type on ping connection", fn);
                    // A record of another type uses up the try: it is released here and the loop
                    // reads on.
                    DSECT_ONE_delete(&record);
                }
            } else {
                OS_DIAG_trace("%s: Failed in DSECT_LIST_msg_get_dsect", fn);
                // A failed unpack may leave the record partly filled, so it is released before the
                // next try overwrites it.
                DSECT_ONE_delete(&record);
            }
            AG_DSECT_message_delete(&msg);
        } else {
            OS_DIAG_trace("%s: Failed in AG_DSECT_comm_message_read", fn);
        }
        if (!got && attempt < kSubmitTries) OS_TIME_sleep(kSubmitPause);
    }
    if (!got) {
        OS_DIAG_trace("%s: Didn't receive submit dsect on ping connection after %d attempts", fn, kSubmitTries);
        // An error text already set by an earlier step is kept, as it says more than the general
        // one.
        if (err != nullptr && err->text[0] == '\0') {
            err->code = 1;
            std::snprintf(err->text, sizeof err->text, "No order arrived on the ping connection after %d attempts",
                          kSubmitTries);
        }
        return 2;
    }
    OS_DIAG_TRACE(4, "%s: Got submit request on ping connection from authorized IP %s", fn, session->sender_ip);
    // A refused order still goes to ag_main_run_submit, which is told of the refusal and has to
    // answer it, but its debug request and its variables are left unprocessed.
    if (ip_refused == 0) {
        ag_main_apply_debug_request(&record, "Debug dump requested by user with autoedit %s='%s'");
        ag_main_uda_convert(&header, &record);
    }
    const int rc = ag_main_run_submit(&header, &record, session, err, ip_refused);
    OS_DIAG_TRACE(4, "<<< %s exiting with %s", fn, rc == 1 ? "Success" : "Failure");
    // The record of the accepted order outlives its message and is released here, after the
    // submission has finished with it.
    DSECT_ONE_delete(&record);
    return rc;
}

// ---------------------------------------------------------------- undecodable messages

int ag_main_handle_dsect_unpack_error(DSECT_HEADER* h, DSECT* record, OS_COMM_SESSION* session, ULVError* err) {
    // Missing header fields are filled in first, since the answer is built from them; where a
    // needed one has no source the result is 2 and nothing is sent. An order is then answered as a
    // job that ended in failure, other messages with an error message.
    static const char* const fn = "ag_main_handle_dsect_unpack_error";
    auto missing = [](const char* field) { OS_DIAG_trace("%s Missing '%s' in dsect header", fn, field); };
    char value[GM_PARAM_GET_SIZE] = "";
    if (!has_value(h->version, 2)) {
        missing("version");
        if (GM_PARAM_get_sized("CONFIG", "PROTOCOL_VERSION", value, sizeof value) != 1 || value[0] == '\0') return 2;
        ag_main_copy(h->version, sizeof h->version, value);
    }
    if (!has_value(h->appid, 2)) {
        missing("appid");
        std::snprintf(h->appid, sizeof h->appid, "CM");
    }
    if (h->sid[0] == '\0') {
        missing("sid");
        std::snprintf(h->sid, sizeof h->sid, "G ");
    }
    // MID and LAST are traced but get no default here; the answer to an order sets its own values
    // for both.
    if (h->mid[0] == '\0') missing("mid");
    if (h->last[0] == '\0') missing("last");
    // The SIID has no default: without it the answer could not be matched to its request.
    if (!has_value(h->siid, 2)) {
        OS_DIAG_trace("%s Missing 'siid' in dsect header, can't build header", fn);
        return 2;
    }
    if (!has_value(h->agent_name, 2)) {
        missing("agent_name");
        // The buffer is shared by the lookups, so it is emptied to keep an earlier value, such as
        // the protocol version, from passing as the agent's name.
        value[0] = '\0';
        if (GM_PARAM_get_sized("CONFIG", "LOGICAL_AGENT_NAME", value, sizeof value) != 1 || value[0] == '\0') {
            if (OS_COMM_gethostname(value, static_cast<int>(sizeof value)) != 1) return 2;
        }
        ag_main_copy(h->agent_name, sizeof h->agent_name, value);
    }
    if (!has_value(h->qrnhost, 2)) {
        missing("qrnhost");
        value[0] = '\0';
        if (GM_PARAM_get_sized("CONFIG", "QRNSHOST", value, sizeof value) != 1 || value[0] == '\0') return 2;
        ag_main_copy(h->qrnhost, sizeof h->qrnhost, value);
    }
    if (h->appl_type[0] == '\0') {
        missing("appl_type");
        std::snprintf(h->appl_type, sizeof h->appl_type, "OS");
    }
    if (h->type <= 0) {
        missing("dsect_type");
        h->type = 9;
    }
    if (!has_value(h->timestmp, 2)) {
        missing("timestmp");
        GM_TIME_fmt_now(GM_TIME_FMT_YYYYMMDDHHMMSS, h->timestmp);
    }
    static const char kText[] = "Agent Failed to unpack dsect";
    // The text is replaced by this fixed one, while err->code stays as the caller set it.
    std::snprintf(err->text, sizeof err->text, "%s", kText);

    if (DSECT_ONE_get_type(record) != DSECT_TYPE_ORDER) {
        OS_DIAG_trace("%s Failed to unpack dsect, sending error dsect to Server", fn);
        return AG_DSECT_send_error_dsect(session, h, err->code, err->text) == 1 ? 1 : 2;
    }
    ULVLIST_handle_typ params;
    ULVLIST_init(&params);
    char seq[16];
    std::snprintf(seq, sizeof seq, "%d", h->seq);
    GM_PARAM_list_set(&params, DSECT_HEADER_KEY_VERSION, h->version);
    GM_PARAM_list_set(&params, DSECT_HEADER_KEY_APPID, h->appid);
    GM_PARAM_list_set(&params, DSECT_HEADER_KEY_SIID, h->siid);
    GM_PARAM_list_set(&params, DSECT_HEADER_KEY_SID, "X ");
    GM_PARAM_list_set(&params, DSECT_HEADER_KEY_MID, "R");
    GM_PARAM_list_set(&params, DSECT_HEADER_KEY_LAST, AG_DSECT_fix_last(h->version, "T"));
    GM_PARAM_list_set(&params, DSECT_HEADER_KEY_SEQ, seq);
    GM_PARAM_list_set(&params, DSECT_HEADER_KEY_AGENT_NAME, h->agent_name);
    GM_PARAM_list_set(&params, DSECT_HEADER_KEY_QRNS_HOSTNAME, h->qrnhost);
    GM_PARAM_list_set(&params, DSECT_HEADER_KEY_TASK_CLASS, h->task_class);
    GM_PARAM_list_set(&params, DSECT_HEADER_KEY_APPL_TYPE, h->appl_type);
    GM_PARAM_list_set(&params, DSECT_HEADER_KEY_APPL_VERSION, h->appl_version);
    AG_DSECT_set_dsect_type(&params, DSECT_TYPE_ORDER);
    int present = 0;
    // These three keys identify the job to the server. With TASKTYPE and ORDERNO but no RUNNO,
    // present ends at 2, so no answer is sent and rc stays 2.
    for (const char* key : {"TASKTYPE", "ORDERNO", "RUNNO"}) {
        char* v = nullptr;
        if (DSECT_ONE_get_key_value(record, key, &v) == 1 && v != nullptr) {
            GM_PARAM_list_set(&params, key, v);
            ++present;
        }
    }
    int rc = 2;
    if (present == 3) {
        char now[32] = "";
        GM_TIME_fmt_now(GM_TIME_FMT_YYYYMMDDHHMMSS, now);
        // The same stamp serves as start and end time, because the job never ran.
        GM_PARAM_list_set(&params, "START_TIME", now);
        AG_DSECT_set_dsect_type(&params, DSECT_TYPE_LONGEX);
        GM_PARAM_list_set(&params, "EXITSTATUS", "N");
        GM_PARAM_list_set(&params, "EXITCODE", "1");
        GM_PARAM_list_set(&params, "EXITMSG", err->text);
        GM_PARAM_list_set(&params, "END_TIME", now);
        GM_PARAM_list_set(&params, "PROCID", "99999");
        GM_PARAM_list_set(&params, "JOBSTATUS", "3");
        DSECT_MSG out;
        if (AG_DSECT_pack_dsect(&params, &out, 0, nullptr) == 1) {
            rc = AG_DSECT_send_message(session, &out, 0) == 1 ? 1 : 2;
            AG_DSECT_message_delete(&out);
        }
    } else {
        OS_DIAG_trace("%s Failed to create long exit", fn);
    }
    // Reached by both branches, so the list is released whether or not an answer went out.
    GM_PARAM_list_clear(&params);
    return rc;
}
