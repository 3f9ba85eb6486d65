// Replies to the server's requests: confirmation, error, text and daily-log messages that
// continue the request's exchange, the senders that build and write them, the LAST and sequence
// rules and the process-wide copies of PROTOCOL_VERSION and DSECT_FIX_SEQ behind them, and the
// daily-log texts of MSGTBL. Framing and writing are in ag_dsect_transfer.cpp.
#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>

#include "runtime/core/gm_base36.h"
#include "runtime/core/gm_param.h"
#include "runtime/core/gm_time.h"
#include "runtime/core/os_diag.h"
#include "runtime/dsect/ag_dsect_msg.h"
#include "runtime/dsect/dsect_appl.h"
#include "runtime/dsect/dsect_fld_inline.h"
#include "runtime/dsect/dsect_kinds.h"
#include "runtime/os/os_proc.h"

namespace {

constexpr std::size_t kErrorArea = 1024;
constexpr unsigned kTextPiece = 32768;

// The copies are shared by every thread of the process: read and refreshed under one lock.
std::mutex g_config_mutex;
std::string g_config_version;          // PROTOCOL_VERSION, empty when missing
std::string g_fix_seq;                 // DSECT_FIX_SEQ, "N" when missing

std::string config_value(const char* key, const char* missing) {
    char value[GM_PARAM_GET_SIZE] = "";
    if (GM_PARAM_get_sized("CONFIG", key, value, sizeof value) != 1) return missing;
    return value;
}

bool from_14(const std::string& version) { return DSECT_version_cmp(version.c_str(), "14") >= 0; }

// The version the rules go by: the given one, else the configured copy ("" re-reads it).
std::string rule_version(const char* version) {
    if (version != nullptr && version[0] != '\0') return version;
    return AG_dsect_get_config_dsect_version(version != nullptr ? 1 : 0);
}

// Steps 1 to 3 of every reply: the advanced sequence, the fixed LAST flag, the new header.
int start_reply(DSECT_HEADER* req, DSECT_LIST* list, const char* mid, const char* last, const char* task_class) {
    if (req == nullptr || list == nullptr) return 2;
    ++req->seq;
    const char* flag = AG_DSECT_fix_last(req->version, last);
    return DSECT_LIST_create(list, 0, req->version, req->appid, req->sid, mid, flag, req->siid, req->seq,
                             req->agent_name, req->qrnhost, task_class, req->appl_type, req->appl_version);
}

// Steps 4 and 5: the data record (already built, or failed with build_rc) appended, the message.
int finish_reply(DSECT_LIST* list, DSECT* d, int build_rc, DSECT_MSG* out) {
    int rc = build_rc;
    if (rc == 1 && d != nullptr) rc = DSECT_LIST_append(list, d);
    if (d != nullptr) DSECT_ONE_delete(d);
    if (rc == 1) rc = DSECT_LIST_mk_msg(list, out);
    DSECT_LIST_free(list);
    return rc;
}

int write_and_free(OS_COMM_SESSION* s, DSECT_MSG* msg) {
    int rc = AG_DSECT_comm_message_write(s, msg);
    AG_DSECT_message_delete(msg);
    return rc;
}

// The header of a text reply (LAST when last), counted in count; the list is freed when it fails.
int start_text_reply(DSECT_HEADER* req, int last, unsigned* count, DSECT_LIST* list) {
    const int rc = start_reply(req, list, "D", last ? "L" : " ", req->task_class);
    if (rc != 1) {
        DSECT_LIST_free(list);
        return rc;
    }
    if (count != nullptr) ++*count;
    return 1;
}

// The header record the longest: its fixed fields and five variable ones of at most 99 characters.
constexpr int kHeaderMax = 46 + 5 * (2 + 99);
// Room for the frame, the header record, a TEXT record's prefix and its field's length, and the
// NUL the packers leave behind.
constexpr int kHeadRoom = DSECT_FRAME_LEN + kHeaderMax + DSECT_PREFIX_LEN + 5 + 1;

// Packs the reply header of list behind the frame's room of head: its length, or 0 after a trace.
int pack_head(const DSECT_LIST& list, char (&head)[kHeadRoom]) {
    int hlen = 0;
    if (DSECT_ONE_evallen_header(&list.header, &hlen) != 1 || hlen > kHeaderMax) return 0;
    if (DSECT_ONE_pack_header(&list.header, head + DSECT_FRAME_LEN, &hlen) != 1) return 0;
    return hlen;
}

// The builders' traces of the memory they take are wanted: the messages go the way of every
// record.
bool building_traced() { return OS_DIAG_level_wanted(6); }

// A message of its header and one TEXT record of text[0, n) (no NUL among them) under the
// reply rules, as AG_DSECT_send_text_dsect of that text sends it, with the same traces: the
// records are packed where the frame goes out and the text is written from where it lies. The
// protocol versions whose TEXT field is shorter go the way of every record.
int send_text_message(OS_COMM_SESSION* s, DSECT_HEADER* req, int last, unsigned* count, const char* text,
                      std::size_t n) {
    if (req == nullptr) return 2;
    if (n > static_cast<std::size_t>(DSECT_VAR_VALUE_MAX)) n = DSECT_VAR_VALUE_MAX;
    if (building_traced() || DSECT_version_cmp(req->version, "05") < 0) {
        DSECT_MSG msg;
        const std::string piece(text, n);
        int rc = AG_DSECT_pack_text_dsect(req, last, count, piece.c_str(), &msg);
        if (rc != 1) return rc;
        return write_and_free(s, &msg);
    }
    DSECT_LIST list;
    int rc = start_text_reply(req, last, count, &list);
    if (rc != 1) return rc;
    // The TEXT record: its type, its length (the field's), then the field (DF_VAR5: five digits
    // of length and the text).
    constexpr int kFieldPrefix = 5;
    const int body = kFieldPrefix + static_cast<int>(n);
    OS_DIAG_TRACE(4, "DSECT_APPL_create_text");
    OS_DIAG_TRACE(4, "text: '%.*s'", static_cast<int>(std::min<std::size_t>(n, 500)), text);
    DSECT_ONE_thread_version();   // a record's initialisation takes the thread's copy
    OS_DIAG_TRACE(4, "DSECT size = %d", DSECT_PREFIX_LEN + body);
    char head[kHeadRoom];
    const int hlen = pack_head(list, head);
    DSECT_LIST_free(&list);
    if (hlen == 0) return 2;
    char* rec = head + DSECT_FRAME_LEN + hlen;
    dsect_fld::low_digits<2>(DSECT_TYPE_TEXT, rec);
    if (body > DSECT_LEN_DECIMAL_MAX) {
        GM_26_int_to_str(body, rec + 2, 4);
    } else {
        dsect_fld::low_digits<4>(static_cast<unsigned>(body), rec + 2);
    }
    dsect_fld::low_digits<kFieldPrefix>(static_cast<unsigned>(n), rec + DSECT_PREFIX_LEN);
    return AG_DSECT_comm_message_write_split(s, head, hlen + DSECT_PREFIX_LEN + kFieldPrefix, text,
                                             static_cast<int>(n));
}

}  // namespace

std::string AG_dsect_get_config_dsect_version(int reload) {
    std::string copy;
    {
        std::lock_guard<std::mutex> lock(g_config_mutex);
        if (reload || g_config_version.empty()) g_config_version = config_value("PROTOCOL_VERSION", "");
        copy = g_config_version;
    }
    OS_DIAG_TRACE(5, "%s: config_dsect_version='%s'", "AG_dsect_get_config_dsect_version", copy.c_str());
    return copy;
}

const char* AG_DSECT_fix_last(const char* version, const char* last) {
    if (last == nullptr || std::strcmp(last, "T") != 0) return last;
    return from_14(rule_version(version)) ? "L" : "T";
}

int AG_DSECT_fix_seq(const char* version) {
    const bool reread = version != nullptr && version[0] == '\0';
    std::string setting;
    {
        std::lock_guard<std::mutex> lock(g_config_mutex);
        if (reread || g_fix_seq.empty()) g_fix_seq = config_value("DSECT_FIX_SEQ", "N");
        setting = g_fix_seq;
    }
    bool fix = !setting.empty() && setting[0] == 'Y';
    if (!fix) fix = from_14(rule_version(version));
    OS_DIAG_TRACE(5, "%s: fix DSECT seq='%s'", "AG_DSECT_fix_seq", fix ? "true" : "false");
    return fix ? 1 : 0;
}

namespace {

// The header of a confirmation: its LAST flag is "L" before version "14", else the request's.
int start_confirm(DSECT_HEADER* req, DSECT_LIST* list) {
    const char* last = DSECT_version_cmp(req->version, "14") < 0 ? "L" : req->last;
    char flag[2] = {};
    std::snprintf(flag, sizeof flag, "%s", last);
    return start_reply(req, list, "C", flag, req->task_class);
}

}  // namespace

int AG_DSECT_pack_confirm_dsect(DSECT_HEADER* req, DSECT_MSG* out) {
    if (req == nullptr || out == nullptr) return 2;
    DSECT_LIST list;
    int rc = start_confirm(req, &list);
    if (rc != 1) {
        DSECT_LIST_free(&list);
        return rc;
    }
    return finish_reply(&list, nullptr, 1, out);
}

int AG_DSECT_pack_error_dsect(DSECT_HEADER* req, DSECT_MSG* out, int code, const char* fmt, ...) {
    if (req == nullptr || out == nullptr) return 2;
    char text[kErrorArea] = "";
    if (fmt != nullptr) {
        va_list args;
        va_start(args, fmt);
        std::vsnprintf(text, sizeof text, fmt, args);
        va_end(args);
    }
    DSECT_LIST list;
    int rc = start_reply(req, &list, "E", "L", req->task_class);
    if (rc != 1) {
        OS_DIAG_trace("Can not initialize the response");
        DSECT_LIST_free(&list);
        return rc;
    }
    DSECT d;
    rc = DSECT_APPL_create_errcd(list.header.version, &d, static_cast<unsigned>(code), text);
    return finish_reply(&list, &d, rc, out);
}

int AG_DSECT_pack_text_dsect(DSECT_HEADER* req, int last, unsigned* count, const char* text, DSECT_MSG* out) {
    if (req == nullptr || out == nullptr) return 2;
    DSECT_LIST list;
    int rc = start_text_reply(req, last, count, &list);
    if (rc != 1) return rc;
    DSECT d;
    rc = DSECT_APPL_create_text(list.header.version, &d, text != nullptr ? text : "");
    return finish_reply(&list, &d, rc, out);
}

int AG_DSECT_pack_qrnlog_dsect(DSECT_HEADER* req, const char* orderno, const char* msgid, const char* text,
                               DSECT_MSG* out) {
    if (req == nullptr || out == nullptr) return 2;
    DSECT_LIST list;
    int rc = start_reply(req, &list, "D", "L", "");
    if (rc != 1) {
        DSECT_LIST_free(&list);
        return rc;
    }
    char date[16] = "";
    char time[16] = "";
    GM_TIME_fmt_now(GM_TIME_FMT_YYYYMMDD, date);
    GM_TIME_fmt_now(GM_TIME_FMT_HHMMSS, time);
    DSECT d;
    rc = DSECT_APPL_create_qrnlog(list.header.version, &d, date, time, OS_PROC_get_name(), orderno != nullptr ? orderno : "",
                                  msgid != nullptr ? msgid : "", text != nullptr ? text : "");
    return finish_reply(&list, &d, rc, out);
}

int AG_DSECT_send_confirm_dsect(OS_COMM_SESSION* s, DSECT_HEADER* req, const char* last) {
    if (req == nullptr) return 2;
    if (DSECT_version_cmp(req->version, "14") >= 0 && last != nullptr) {
        OS_DIAG_TRACE(5, "%s: Override last flag from '%s' to '%s'", "AG_DSECT_send_confirm_dsect", req->last, last);
        std::snprintf(req->last, sizeof req->last, "%s", last);
    }
    if (building_traced()) {
        DSECT_MSG msg;
        int rc = AG_DSECT_pack_confirm_dsect(req, &msg);
        if (rc != 1) return rc;
        return write_and_free(s, &msg);
    }
    // The header alone, packed where the frame goes out.
    DSECT_LIST list;
    int rc = start_confirm(req, &list);
    char head[kHeadRoom];
    const int hlen = rc == 1 ? pack_head(list, head) : 0;
    DSECT_LIST_free(&list);
    if (rc != 1) return rc;
    if (hlen == 0) return 2;
    return AG_DSECT_comm_message_write_split(s, head, hlen, nullptr, 0);
}

int AG_DSECT_send_error_dsect(OS_COMM_SESSION* s, DSECT_HEADER* req, int code, const char* text) {
    DSECT_MSG msg;
    int rc = AG_DSECT_pack_error_dsect(req, &msg, code, "%s", text != nullptr ? text : "");
    if (rc != 1) {
        OS_DIAG_trace("Can not initialize the response");
        return rc;
    }
    return write_and_free(s, &msg);
}

int AG_DSECT_send_text_dsect(OS_COMM_SESSION* s, DSECT_HEADER* req, int last, unsigned* count, const char* text) {
    if (text == nullptr) text = "";
    return send_text_message(s, req, last, count, text, std::strlen(text));
}

int AG_DSECT_send_text_dsect_in_chunks(OS_COMM_SESSION* s, DSECT_HEADER* req, unsigned* count, const char* text,
                                       unsigned chunk) {
    if (text == nullptr || text[0] == '\0') return 1;
    const std::size_t len = std::strlen(text);
    std::size_t size = chunk != 0 ? chunk : len;
    if (size > kTextPiece) size = kTextPiece;
    const std::size_t messages = len / size + (len % size != 0 ? 1 : 0);
    int rc = 1;
    for (std::size_t i = 0; i < messages && rc == 1; ++i)
        rc = send_text_message(s, req, i + 1 == messages ? 1 : 0, count, text + i * size, std::min(size, len - i * size));
    return rc;
}

int AG_DSECT_send_long_text_dsect(OS_COMM_SESSION* s, DSECT_HEADER* req, int last, unsigned* count,
                                  const char* text, unsigned size) {
    static const char* const fn = "AG_DSECT_send_long_text_dsect";
    if (req == nullptr || (text == nullptr && size > 0)) return 2;
    OS_DIAG_TRACE(3, "%s: Text size: %d. Last: %s", fn, static_cast<int>(size), last ? "TRUE" : "FALSE");
    DSECT_LIST list;
    int rc = start_reply(req, &list, "D", last ? "L" : " ", req->task_class);
    if (rc != 1) {
        DSECT_LIST_free(&list);
        return rc;
    }
    if (count != nullptr) ++*count;
    std::string piece;
    int n = 0;
    for (unsigned at = 0; at < size; at += kTextPiece) {
        const unsigned take = size - at < kTextPiece ? size - at : kTextPiece;
        // A piece is a terminated text: it ends at an embedded NUL.
        piece.assign(text + at, ::strnlen(text + at, take));
        ++n;
        DSECT d;
        rc = DSECT_APPL_create_text(list.header.version, &d, piece.c_str());
        if (rc == 1) rc = DSECT_LIST_append(&list, &d);
        DSECT_ONE_delete(&d);
        if (rc != 1) {
            OS_DIAG_trace("%s: Failed to create text dsect #%d with length %d", fn, n, static_cast<int>(take));
            DSECT_LIST_free(&list);
            return rc;
        }
        OS_DIAG_TRACE(4, "%s: Appended text dsect #%d with length %d", fn, n, static_cast<int>(take));
    }
    DSECT_MSG msg;
    rc = DSECT_LIST_mk_msg(&list, &msg);
    DSECT_LIST_free(&list);
    if (rc != 1) return rc;
    return write_and_free(s, &msg);
}

int AG_DSECT_formated_msg(char* out, std::size_t size, const char* msgid, ...) {
    if (out == nullptr || size == 0 || msgid == nullptr) return 2;
    char format[GM_PARAM_GET_SIZE] = "";
    int rc = GM_PARAM_get_sized("MSGTBL", msgid, format, sizeof format);
    if (rc == 1) {
        std::size_t n = std::strlen(format);
        while (n > 0 && format[n - 1] == ' ') format[--n] = '\0';
        va_list args;
        va_start(args, msgid);
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
        std::vsnprintf(out, size, format, args);
#pragma GCC diagnostic pop
        va_end(args);
    } else {
        OS_DIAG_trace("failed. msgid: %s.", msgid);
        std::snprintf(out, size, "Read Message Failed. msgid: %s", msgid);
    }
    OS_DIAG_TRACE(4, "out_msg: '%.100s'", out);
    return rc;
}
