// Framed messages on sessions and in files: the ten-character frame, the exact and the read-all
// readers, the writers (two writes, or one on the persistent router connection), sending with a
// confirmation, and the communication trace of what crosses a session. Replies and requests are
// built in ag_dsect_reply.cpp and ag_dsect_request.cpp.
#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <set>
#include <string>

#include "runtime/comm/os_comm.h"
#include "runtime/core/gm_log.h"
#include "runtime/core/gm_param.h"
#include "runtime/core/gm_rc.h"
#include "runtime/core/gm_str.h"
#include "runtime/core/os_diag.h"
#include "runtime/core/ulv_private.h"
#include "runtime/dsect/ag_dsect_msg.h"
#include "runtime/dsect/dsect_appl_io.h"
#include "runtime/os/os_file.h"
#include "runtime/os/os_proc.h"
#include "runtime/platform/plat_fs.h"

namespace {

std::atomic<int> g_malloc_no{0};
std::atomic<int> g_free_no{0};

char* alloc_text(std::size_t size, const char* fn) {
    char* p = static_cast<char*>(dsect_io::alloc(size));
    if (p != nullptr) OS_DIAG_TRACE(6, "malloc #%d in %s : %p", g_malloc_no.fetch_add(1) + 1, fn, static_cast<void*>(p));
    return p;
}

void clear(DSECT_MSG* out) {
    out->text = nullptr;
    out->len = 0;
}

int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Kinds whose readers write files (the in-stream and CP_DATA files of orders and service
// requests) or keep nested records raw: the trace names them without reading their fields.
bool fields_traceable(int type) {
    switch (type) {
        case DSECT_TYPE_DWNSYS:
        case DSECT_TYPE_SYSHND:
        case DSECT_TYPE_JCLDOC:
        case DSECT_TYPE_KILLJB:
        case DSECT_TYPE_ORDER:
        case DSECT_TYPE_TRACK:
        case DSECT_TYPE_TMPFLNM:
        case DSECT_TYPE_SHOUT:
            return false;
        default:
            return true;
    }
}

void append_field(std::string& out, const char* name, const char* value) {
    out += ' ';
    out += name;
    out += "='";
    out += ULVAPI_UTILS_is_private_name(name) ? ULVAPI_UTILS_PRIVATE_TEXT : value;
    out += '\'';
}

// The message as the communication trace shows it: the header fields, then per record its type,
// length and variables, private values as "Private Data". Raw messages carry passwords and
// scripts, so the text itself never reaches the trace.
std::string masked_text(const char* text, int len) {
    DSECT_MSG msg;
    msg.text = const_cast<char*>(text);
    msg.len = len;
    DSECT_LIST list;
    DSECT_LIST_init(&list);
    if (DSECT_LIST_mk_from_msg(&list, &msg) != 1) {
        DSECT_LIST_free(&list);
        return "unreadable message of " + std::to_string(len) + " bytes";
    }
    const DSECT_HEADER& h = list.header;
    // Each variable's packed field and its traced form are about as long (a name for a prefix):
    // room for the text and the header's names is taken at once.
    std::string out;
    out.reserve(static_cast<std::size_t>(len) * 2 + 512);
    out = "HEADER";
    append_field(out, "timestmp", h.timestmp);
    append_field(out, "version", h.version);
    append_field(out, "appid", h.appid);
    append_field(out, "sid", h.sid);
    append_field(out, "mid", h.mid);
    append_field(out, "last", h.last);
    append_field(out, "siid", h.siid);
    append_field(out, "seq", std::to_string(h.seq).c_str());
    append_field(out, "agent_name", h.agent_name);
    append_field(out, "qrnhost", h.qrnhost);
    append_field(out, "task_class", h.task_class);
    append_field(out, "appl_type", h.appl_type);
    append_field(out, "appl_version", h.appl_version);
    // One record in memory for all: each unpacking starts it afresh and keeps its room.
    DSECT d;
    DSECT_ONE_init(&d);
    for (const DSECT_LIST::Rec& r : list.records) {
        int type = 0;
        if (r.len >= 2) type = (r.text[0] - '0') * 10 + (r.text[1] - '0');
        char record_head[64];
        const int head_len = std::snprintf(record_head, sizeof record_head, " | DSECT type=%d length=%u", type,
                                           static_cast<unsigned>(r.len));
        out.append(record_head, static_cast<std::size_t>(head_len));
        if (!fields_traceable(type)) {
            out += " (fields not shown)";
            continue;
        }
        if (DSECT_ONE_unpack(h.version, &d, r.text, r.text + r.len) == 1) {
            // A general parameter carries its name in one variable and its value in another.
            char* pname = nullptr;
            const bool private_param = DSECT_ONE_get_key_value(&d, "DSECT_VARIABLE_NAME", &pname) == 1 &&
                                       pname != nullptr && ULVAPI_UTILS_is_private_name(pname);
            for (const DSECT_VAR& v : d.vars) {
                if (private_param && std::strcmp(v.name, "DSECT_VARIABLE_VALUE") == 0) {
                    append_field(out, v.name, ULVAPI_UTILS_PRIVATE_TEXT);
                } else {
                    append_field(out, v.name, v.value());
                }
            }
        } else {
            out += " (unreadable)";
        }
    }
    DSECT_ONE_delete(&d);
    DSECT_LIST_free(&list);
    return out;
}

// The message's entry, the trace having been found on just now.
void trace_data_on(OS_COMM_SESSION* s, const char* text, int len) {
    OS_COMM_trace_write_on(s, "DATA: <<<%s>>>", masked_text(text, len).c_str());
}

void trace_data(OS_COMM_SESSION* s, const char* text, int len) {
    if (OS_COMM_trace_is_on(s) == 0) return;
    trace_data_on(s, text, len);
}

// Reads exactly n bytes by the deadline: the count that came (n when all did; fewer when the
// peer closed, the time ran out or the read failed).
int read_exact(OS_COMM_SESSION* s, char* buffer, int n, std::int64_t deadline) {
    if (n == 0) return 0;
    const int got = OS_COMM_sess_read_by(s, buffer, n, deadline);
    return got > 0 ? got : 0;
}

// Reads and drops n bytes of an over-long message by the deadline, so that the connection stays
// in step; what is read goes through a small piece of memory and is not kept.
bool drop_bytes(OS_COMM_SESSION* s, int n, std::int64_t deadline) {
    char scratch[16384];
    while (n > 0) {
        const int r = OS_COMM_sess_read_all_by(s, scratch, n < static_cast<int>(sizeof scratch) ? n : sizeof scratch,
                                               deadline);
        if (r <= 0) return false;
        n -= r;
    }
    return true;
}

// Who sent a message, for the messages about it.
const char* peer_of(const OS_COMM_SESSION* s) { return s->sender_ip[0] != '\0' ? s->sender_ip : "the peer"; }

// The peers whose over-long messages were said in the daily log (once each per process). A bound
// on their number keeps them from growing without end; past it the daily log may say one again.
constexpr std::size_t kOverLongPeersKept = 1024;
std::mutex g_over_long_lock;
std::set<std::string> g_over_long_peers;

// The first message above MAX_MESSAGE_SIZE from a peer is said in the daily log, where the
// operator looks (the request gets no answer, and the server only sees it go unanswered).
void say_over_long_once(const OS_COMM_SESSION* s, int len, int max_len) {
    {
        std::lock_guard<std::mutex> lock(g_over_long_lock);
        if (g_over_long_peers.size() >= kOverLongPeersKept) g_over_long_peers.clear();
        if (!g_over_long_peers.insert(peer_of(s)).second) return;
    }
    char text[512];
    std::snprintf(text, sizeof text,
                  "A message of %d bytes from %.128s was dropped, and its request got no answer: it is longer than "
                  "the %d bytes taken (%s of the table %.64s; it may be raised up to %u).",
                  len, peer_of(s), max_len, DSECT_MAX_MESSAGE_KEY, OS_PROC_config_file(), DSECT_MAX_MESSAGE_LEN);
    GM_LOG_write_msg("0009", text);
}

// Why a read stopped short: the session's error after it.
const char* why_short(const OS_COMM_SESSION* s) {
    return s->error == OS_COMM_TIMEOUT ? "the time for the message ran out" : "the connection ended";
}

// The bound of a message's text: MAX_MESSAGE_SIZE of the process's configuration table when it is
// a number of 1 or more (at most DSECT_MAX_MESSAGE_LEN), else the default. Looked up again only
// when the table changed in the calling thread's cache.
int configured_max_len() {
    static thread_local GM_PARAM_kept kept;
    static thread_local std::string kept_table;
    static thread_local int kept_value = static_cast<int>(DSECT_DEFAULT_MAX_MESSAGE_LEN);
    const char* table = OS_PROC_config_file();
    if (kept_table == table && GM_PARAM_kept_good(kept, table)) return kept_value;
    char value[GM_PARAM_GET_SIZE] = "";
    const int rc = GM_PARAM_get_sized(table, DSECT_MAX_MESSAGE_KEY, value, sizeof value);
    unsigned long bound = DSECT_DEFAULT_MAX_MESSAGE_LEN;
    if (rc == GM_RC_OK) {
        const bool number = GM_STR_is_positive_number(value) == 1 && std::strlen(value) <= 9;
        const unsigned long asked = number ? std::strtoul(value, nullptr, 10) : 0;
        if (asked < 1) {
            OS_DIAG_trace("%s '%s' of table %s is not a number of 1 or more: messages of up to %u bytes are taken",
                          DSECT_MAX_MESSAGE_KEY, value, table, DSECT_DEFAULT_MAX_MESSAGE_LEN);
        } else if (asked > DSECT_MAX_MESSAGE_LEN) {
            OS_DIAG_trace("%s %lu of table %s is above the largest message the agent takes: %u bytes are",
                          DSECT_MAX_MESSAGE_KEY, asked, table, DSECT_MAX_MESSAGE_LEN);
            bound = DSECT_MAX_MESSAGE_LEN;
        } else {
            bound = asked;
        }
    }
    kept_table = table;
    kept_value = static_cast<int>(bound);
    GM_PARAM_kept_now(&kept, table, rc == GM_RC_OK || rc == GM_RC_END);
    return kept_value;
}

// The first piece of an announced text; the text then doubles as its bytes come.
constexpr std::size_t kFirstPiece = 64 * 1024;

// Reads the len bytes a frame announced into a text that grows with the bytes that came, so a
// frame that announces more than arrives costs no more memory than what did arrive. For saved
// files, whose frame may announce up to DSECT_MAX_MESSAGE_LEN; a session's text is taken whole
// into one piece, its length bounded first.
// read(buffer, n, &taken) takes up to n bytes: true when it took them all, false (with what it
// took) at the end or on a failure. The text holds its bytes and a NUL (*got bytes: len, or
// fewer when a read ended early); nullptr when memory ran out (*no_memory) or a read ended.
// With short_ok a read that ends early still gives the text it has.
template <class Read>
char* read_announced(std::size_t len, const char* fn, Read read, bool short_ok, std::size_t* got, bool* no_memory) {
    *got = 0;
    *no_memory = false;
    std::size_t room = len < kFirstPiece ? len : kFirstPiece;
    char* text = alloc_text(room + 1, fn);
    if (text == nullptr) {
        *no_memory = true;
        return nullptr;
    }
    for (;;) {
        std::size_t taken = 0;
        const bool whole = read(text + *got, room - *got, &taken);
        *got += taken;
        if (!whole) {
            if (short_ok) break;
            std::free(text);
            return nullptr;
        }
        if (*got == len) break;
        const std::size_t bigger = len - room < room ? len : room * 2;
        char* grown = alloc_text(bigger + 1, fn);
        if (grown == nullptr) {
            std::free(text);
            *no_memory = true;
            return nullptr;
        }
        std::memcpy(grown, text, *got);
        std::free(text);
        text = grown;
        room = bigger;
    }
    text[*got] = '\0';
    return text;
}

}  // namespace

int AG_dsect_set_size_header(char hdr[DSECT_FRAME_LEN + 1], unsigned len) {
    if (hdr == nullptr) return 2;
    // "a %08x" of len.
    static constexpr char kHex[] = "0123456789abcdef";
    hdr[0] = 'a';
    hdr[1] = ' ';
    for (int i = DSECT_FRAME_LEN - 1; i >= 2; --i, len >>= 4) hdr[i] = kHex[len & 0xfu];
    hdr[DSECT_FRAME_LEN] = '\0';
    return 1;
}

int AG_dsect_get_size_header(char hdr[DSECT_FRAME_LEN + 1], int* len) {
    if (hdr == nullptr || len == nullptr) return 2;
    hdr[DSECT_FRAME_LEN] = '\0';
    std::uint32_t value = 0;
    for (int i = 2; i < DSECT_FRAME_LEN; ++i) {
        int d = hex_value(hdr[i]);
        if (d < 0) {
            OS_DIAG_trace("Invalid frame header: the length is not eight hexadecimal digits");
            return 2;
        }
        value = value * 16u + static_cast<unsigned>(d);
    }
    if (value > DSECT_MAX_MESSAGE_LEN) {
        OS_DIAG_trace("Invalid frame header: message length %u exceeds the maximum %u", value, DSECT_MAX_MESSAGE_LEN);
        return 2;
    }
    *len = static_cast<int>(value);
    return 1;
}

int ag_dsect_prepare_header_and_dsect(const DSECT_MSG* msg, DSECT_MSG* out) {
    static const char* const fn = "ag_dsect_prepare_header_and_dsect";
    if (msg == nullptr || out == nullptr || msg->len < 0 || (msg->text == nullptr && msg->len > 0)) return 2;
    clear(out);
    const std::size_t size = static_cast<std::size_t>(msg->len) + DSECT_FRAME_LEN;
    char* buf = alloc_text(size + 1, fn);
    if (buf == nullptr) {
        OS_DIAG_trace("%s: Failed to malloc buff '%d' bytes", fn, static_cast<int>(size));
        return 2;
    }
    AG_dsect_set_size_header(buf, static_cast<unsigned>(msg->len));
    if (msg->len > 0) std::memcpy(buf + DSECT_FRAME_LEN, msg->text, static_cast<std::size_t>(msg->len));
    buf[size] = '\0';
    out->text = buf;
    out->len = static_cast<int>(size);
    return 1;
}

int AG_DSECT_comm_message_write(OS_COMM_SESSION* s, const DSECT_MSG* msg) {
    if (s == nullptr || msg == nullptr || msg->len < 0 || (msg->text == nullptr && msg->len > 0)) return 2;
    if (AG_MAIN_is_persistent_ar_ag() == 1) {
        // The router takes a message whole: frame and text go out in one write.
        DSECT_MSG framed;
        int rc = ag_dsect_prepare_header_and_dsect(msg, &framed);
        if (rc != 1) return rc;
        rc = AG_DSECT_send_message_all(s, &framed, 0);
        AG_DSECT_message_delete(&framed);
        return rc;
    }
    DSECT_FRAME_HEADER frame;
    AG_dsect_set_size_header(frame, static_cast<unsigned>(msg->len));
    // Frame and text leave together (one write per round where the session allows it); the bytes
    // on the wire are the frame followed by the text either way.
    int sent = 0;
    const int rc = OS_COMM_sess_write_two(s, frame, DSECT_FRAME_LEN, msg->text, msg->len, &sent);
    if (rc != 1 && sent < DSECT_FRAME_LEN) {
        OS_DIAG_trace("Failed to send header '%s'", frame);
        return rc;
    }
    // One look at the communication-trace setting per message: both entries follow it.
    const bool traced = OS_COMM_trace_is_on(s) != 0;
    if (traced) OS_COMM_trace_write_on(s, "SIZE: %s", frame);
    if (rc == 1 && traced) trace_data_on(s, msg->text, msg->len);
    return rc;
}

int AG_DSECT_comm_message_write_split(OS_COMM_SESSION* s, char* framed_head, int head_len, const char* tail,
                                      int tail_len) {
    if (s == nullptr || framed_head == nullptr || head_len < 0 || tail_len < 0 || (tail == nullptr && tail_len > 0))
        return 2;
    const unsigned len = static_cast<unsigned>(head_len) + static_cast<unsigned>(tail_len);
    if (AG_MAIN_is_persistent_ar_ag() == 1 || OS_COMM_trace_is_on(s) != 0) {
        // The router's one write and the communication trace take the message whole.
        DSECT_MSG msg;
        msg.text = static_cast<char*>(std::malloc(static_cast<std::size_t>(len) + 1));
        if (msg.text == nullptr) {
            OS_DIAG_trace("%s: malloc failed", "AG_DSECT_comm_message_write");
            return 2;
        }
        std::memcpy(msg.text, framed_head + DSECT_FRAME_LEN, static_cast<std::size_t>(head_len));
        if (tail_len > 0) std::memcpy(msg.text + head_len, tail, static_cast<std::size_t>(tail_len));
        msg.text[len] = '\0';
        msg.len = static_cast<int>(len);
        const int rc = AG_DSECT_comm_message_write(s, &msg);
        AG_DSECT_message_delete(&msg);
        return rc;
    }
    // The frame in front of the head, then the tail where it lies: the bytes on the wire are the
    // frame and the text, as AG_DSECT_comm_message_write sends them.
    char frame[DSECT_FRAME_LEN + 1];
    AG_dsect_set_size_header(frame, len);
    std::memcpy(framed_head, frame, DSECT_FRAME_LEN);
    int sent = 0;
    const int rc = OS_COMM_sess_write_two(s, framed_head, DSECT_FRAME_LEN + head_len, tail, tail_len, &sent);
    if (rc != 1 && sent < DSECT_FRAME_LEN) OS_DIAG_trace("Failed to send header '%s'", frame);
    return rc;
}

int AG_DSECT_comm_message_write_all(OS_COMM_SESSION* s, const DSECT_MSG* msg) {
    if (s == nullptr || msg == nullptr || msg->text == nullptr || msg->len < DSECT_FRAME_LEN) return 2;
    int rc = OS_COMM_sess_write(s, msg->text, msg->len);
    if (rc == 1) trace_data(s, msg->text + DSECT_FRAME_LEN, msg->len - DSECT_FRAME_LEN);
    return rc;
}

void AG_DSECT_forget_over_long_peers() {
    std::lock_guard<std::mutex> lock(g_over_long_lock);
    g_over_long_peers.clear();
}

int AG_DSECT_comm_message_read(OS_COMM_SESSION* s, DSECT_MSG* out) {
    return AG_DSECT_comm_message_read_within(s, out, DSECT_READ_LIMITS{});
}

int AG_DSECT_comm_message_read_within(OS_COMM_SESSION* s, DSECT_MSG* out, const DSECT_READ_LIMITS& limits) {
    static const char* const fn = "AG_DSECT_comm_message_read";
    if (s == nullptr || out == nullptr) return 2;
    clear(out);
    OS_DIAG_TRACE(1, "%s", fn);
    const std::int64_t deadline = limits.deadline_ms > 0 ? limits.deadline_ms : OS_COMM_sess_deadline(s);
    const int max_len = limits.max_len > 0 ? limits.max_len : configured_max_len();
    const int max_skipped = limits.max_skipped >= 0 ? limits.max_skipped : DSECT_MAX_SKIPPED;
    const int rc = 2;
    DSECT_FRAME_HEADER frame{};
    int len = 0;
    int skipped = 0;
    bool traced = false;   // one look at the communication-trace setting per frame while it is off
    for (;;) {
        const int got = read_exact(s, frame, DSECT_FRAME_LEN, deadline);
        if (got != DSECT_FRAME_LEN) {
            // Nothing at all is a connection that ended or stayed idle between messages.
            if (got > 0 || skipped > 0) {
                OS_DIAG_trace("%s: %d bytes from %s and no whole frame when %s: given up", fn, skipped + got,
                              peer_of(s), why_short(s));
            }
            OS_DIAG_TRACE(1, "Exit %s , rc: %d", fn, rc);
            return rc;
        }
        frame[DSECT_FRAME_LEN] = '\0';
        traced = OS_COMM_trace_is_on(s) != 0;
        if (traced) OS_COMM_trace_write(s, "SIZE: %s", frame);
        if (frame[0] == 'a' && frame[1] == ' ') break;
        skipped += DSECT_FRAME_LEN;
        if (skipped + DSECT_FRAME_LEN > max_skipped) {
            OS_DIAG_trace("%s: the first %d bytes from %s begin no frame: given up", fn, skipped, peer_of(s));
            OS_DIAG_TRACE(1, "Exit %s , rc: %d", fn, rc);
            return rc;
        }
        OS_DIAG_TRACE(4, "%s: skipped a block of %d bytes that is no frame", fn, DSECT_FRAME_LEN);
    }
    if (AG_dsect_get_size_header(frame, &len) != 1) {
        OS_DIAG_TRACE(1, "Exit %s , rc: %d", fn, rc);
        return rc;
    }
    if (len > max_len) {
        // Refused before a byte of it is held: an over-long text is read through a small piece
        // of memory and dropped (where asked), or left to the caller, who closes the connection.
        OS_DIAG_trace("%s: a message of %d bytes from %s is longer than the %d bytes taken (%s): %s", fn, len,
                      peer_of(s), max_len, limits.max_len > 0 ? "for this peer" : DSECT_MAX_MESSAGE_KEY,
                      limits.drop_over_long ? "it is read and dropped" : "it is not read");
        if (limits.max_len <= 0) say_over_long_once(s, len, max_len);
        if (limits.drop_over_long && !drop_bytes(s, len, deadline)) {
            OS_DIAG_trace("%s: the message from %s could not be dropped whole: %s", fn, peer_of(s), why_short(s));
        }
        OS_DIAG_TRACE(1, "Exit %s , rc: %d", fn, rc);
        return rc;
    }
    // One piece of memory, sized once from the frame checked above.
    char* text = alloc_text(static_cast<std::size_t>(len) + 1, fn);
    if (text == nullptr) {
        OS_DIAG_trace("%s: malloc failed", fn);
        OS_DIAG_TRACE(1, "Exit %s , rc: %d", fn, rc);
        return rc;
    }
    const int got = read_exact(s, text, len, deadline);
    if (got != len) {
        std::free(text);
        OS_DIAG_trace("%s: %d of the %d bytes of a message from %s came before %s: dropped", fn, got, len,
                      peer_of(s), why_short(s));
        OS_DIAG_TRACE(1, "Exit %s , rc: %d", fn, rc);
        return rc;
    }
    text[len] = '\0';
    out->text = text;
    out->len = len;
    if (traced) trace_data(s, text, len);
    OS_DIAG_TRACE(1, "Exit %s , rc: %d", fn, 1);
    return 1;
}

int AG_DSECT_comm_message_read_all(OS_COMM_SESSION* s, DSECT_MSG* out) {
    static const char* const fn = "AG_DSECT_comm_message_read_all";
    if (s == nullptr || out == nullptr) return 2;
    clear(out);
    // The whole message by one deadline, however its bytes are spread.
    const std::int64_t deadline = OS_COMM_sess_deadline(s);
    // The frame first, asking for no more than its missing bytes.
    DSECT_FRAME_HEADER frame;
    int have = 0;
    while (have < DSECT_FRAME_LEN) {
        int r = OS_COMM_sess_read_all_by(s, frame + have, DSECT_FRAME_LEN - have, deadline);
        if (r <= 0) return 2;
        have += r;
    }
    int len = 0;
    if (AG_dsect_get_size_header(frame, &len) != 1) return 2;
    if (len > DSECT_READ_ALL_BUFFER - DSECT_FRAME_LEN) {
        OS_DIAG_trace("%s: message of %d bytes exceeds the buffer of %d bytes", fn, len + DSECT_FRAME_LEN,
                      DSECT_READ_ALL_BUFFER);
        drop_bytes(s, len, deadline);
        return 2;
    }
    // Then the announced text and nothing beyond it (what follows is the next message), straight
    // into the message's own text: the frame fits the fixed buffer, so the text is never larger
    // than that buffer would have been.
    const int total = len + DSECT_FRAME_LEN;
    char* text = alloc_text(static_cast<std::size_t>(total) + 1, fn);
    if (text == nullptr) {
        OS_DIAG_trace("%s: malloc failed", fn);
        return 2;
    }
    std::memcpy(text, frame, DSECT_FRAME_LEN);
    while (have < total) {
        int r = OS_COMM_sess_read_all_by(s, text + have, total - have, deadline);
        if (r <= 0) {
            std::free(text);
            return 2;
        }
        have += r;
    }
    text[have] = '\0';
    out->text = text;
    out->len = have;
    trace_data(s, text + DSECT_FRAME_LEN, len);
    return 1;
}

int AG_DSECT_send_message(OS_COMM_SESSION* s, const DSECT_MSG* msg, int want_confirm) {
    int rc = AG_DSECT_comm_message_write(s, msg);
    if (rc != 1) {
        OS_DIAG_trace("Send message failed.");
        return rc;
    }
    if (!want_confirm) return 1;
    DSECT_MSG reply;
    rc = AG_DSECT_comm_message_read(s, &reply);
    if (rc != 1) {
        OS_DIAG_trace("Confirmation receive failed.");
        return rc;
    }
    DSECT_HEADER h;
    DSECT d;
    rc = DSECT_LIST_msg_get_dsect(&reply, &h, &d);
    DSECT_ONE_delete(&d);
    AG_DSECT_message_delete(&reply);
    if (rc != 1) return rc;
    if (std::strcmp(h.mid, "C") != 0) {
        OS_DIAG_trace("DSECT header MID is not confirmation");
        return 2;
    }
    return 1;
}

int AG_DSECT_send_message_all(OS_COMM_SESSION* s, const DSECT_MSG* framed, int want_confirm) {
    static const char* const fn = "AG_DSECT_send_message_all";
    int rc = AG_DSECT_comm_message_write_all(s, framed);
    if (rc != 1) {
        OS_DIAG_trace("Send message failed.");
        return rc;
    }
    if (!want_confirm) return 1;
    DSECT_MSG reply;
    rc = AG_DSECT_comm_message_read_all(s, &reply);
    if (rc != 1) {
        OS_DIAG_trace("Confirmation receive failed.");
        return rc;
    }
    DSECT_HEADER h;
    DSECT d;
    rc = DSECT_LIST_msg_get_dsect_all(&reply, &h, &d);
    DSECT_ONE_delete(&d);
    AG_DSECT_message_delete(&reply);
    if (rc != 1) {
        OS_DIAG_trace("%s: confirmation DSECT is Invalid", fn);
        return rc;
    }
    if (std::strcmp(h.mid, "C") != 0) {
        OS_DIAG_trace("%s: DSECT header MID is not confirmation", fn);
        return 2;
    }
    return 1;
}

int AG_DSECT_message_delete(DSECT_MSG* msg) {
    if (msg == nullptr || msg->text == nullptr) {
        OS_DIAG_trace("The pointer is NULL can not free");
        return 2;
    }
    OS_DIAG_TRACE(6, "free #%d in AG_DSECT_message_delete : %p", g_free_no.fetch_add(1) + 1,
                  static_cast<void*>(msg->text));
    std::free(msg->text);
    clear(msg);
    return 1;
}

int AG_DSECT_file_write(const char* path, const DSECT_MSG* msg) {
    if (path == nullptr || msg == nullptr || msg->len < 0 || (msg->text == nullptr && msg->len > 0)) return 2;
    // Saved messages hold job definitions: the file is made owner-only before it is opened.
    int fd = plat::open(path, O_WRONLY | O_CREAT, 0600);
    if (fd >= 0) ::close(fd);
    fd_reg* file = nullptr;
    int rc = OS_FILE_fopen(path, &file, OS_FILE_WRITE);
    if (rc != 1) return rc;
    DSECT_FRAME_HEADER frame;
    AG_dsect_set_size_header(frame, static_cast<unsigned>(msg->len));
    rc = OS_FILE_fwrite(frame, DSECT_FRAME_LEN, file);
    if (rc == 1 && msg->len > 0) rc = OS_FILE_fwrite(msg->text, static_cast<std::size_t>(msg->len), file);
    int closed = OS_FILE_fclose(file);
    return rc != 1 ? rc : closed;
}

int AG_DSECT_file_read(const char* path, DSECT_MSG* out) {
    static const char* const fn = "AG_DSECT_file_read";
    if (path == nullptr || out == nullptr) return 2;
    clear(out);
    fd_reg* file = nullptr;
    int rc = OS_FILE_fopen(path, &file, OS_FILE_READ);
    if (rc != 1) return rc;
    DSECT_FRAME_HEADER frame{};
    std::size_t count = 0;
    rc = OS_FILE_fread(frame, DSECT_FRAME_LEN, &count, file);
    if (rc == 1 && count != DSECT_FRAME_LEN) rc = OS_FILE_RC_EOF;
    if (rc == OS_FILE_RC_EOF && count == DSECT_FRAME_LEN) rc = 1;
    int len = 0;
    if (rc == 1) rc = AG_dsect_get_size_header(frame, &len);
    if (rc == 1) {
        std::size_t got = 0;
        bool no_memory = false;
        int read_rc = 1;
        char* text = read_announced(
            static_cast<std::size_t>(len), fn,
            [file, &read_rc](char* buffer, std::size_t n, std::size_t* taken) {
                *taken = 0;
                if (n == 0) return true;
                read_rc = OS_FILE_fread(buffer, n, taken, file);
                // End of file right after the announced bytes is a whole message.
                if (read_rc == OS_FILE_RC_EOF && *taken == n) read_rc = 1;
                return read_rc == 1 && *taken == n;
            },
            true, &got, &no_memory);
        if (text == nullptr) {
            OS_DIAG_trace("%s: malloc failed", fn);
            rc = 2;
        } else if (read_rc != 1) {
            std::free(text);
            rc = read_rc;
        } else {
            out->text = text;
            out->len = static_cast<int>(got);
        }
    }
    OS_FILE_fclose(file);
    return rc;
}
