// The read-and-send half of a job-output download: pieces are read, gathered in the thread's
// accumulation buffer and sent as TEXT messages; with limits only the head and the tail go out,
// with the truncation banner between them, and the tail waits in memory (never more than the end
// limit plus one read), each piece read going out as one message.
//
// The head is cut at the start limit counting what was sent and what waits unsent in the
// accumulation buffer, so nothing between head and tail is lost. A download whose last message
// could not carry the LAST mark (nothing left for the tail) ends with an empty LAST message.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <string>
#include <vector>

#include "runtime/agent/cm/ag_chunk.h"
#include "runtime/agent/listener/ag_dwnsys.h"
#include "runtime/core/gm_param.h"
#include "runtime/core/os_diag.h"
#include "runtime/dsect/ag_dsect_msg.h"

namespace {

constexpr const char* kFn = "AG_DWNSYS_get_from_CM_send_to_server_or_save";

// Per thread: the accumulated text and whether it went out (to be emptied before the next append).
thread_local std::string t_accum;
thread_local bool t_accum_sent = true;
// Per download (one at a time per thread): whether a message carried LAST.
thread_local bool t_last_sent = false;

// A positive number of KB in bytes, 0 when not.
int limit_kb(const char* text) {
    if (text == nullptr || text[0] == '\0') return 0;
    for (const char* p = text; *p != '\0'; ++p) {
        if (*p < '0' || *p > '9') return 0;
    }
    const long kb = std::strtol(text, nullptr, 10);
    if (kb <= 0 || kb > 2000000) return 0;
    return static_cast<int>(kb * 1024);
}

int smaller(int a, int b) {
    if (a == 0) return b;
    if (b == 0) return a;
    return a < b ? a : b;
}

int send_text(OS_COMM_SESSION* s, DSECT_HEADER* h, int last, unsigned* counter, const char* text, std::size_t len,
              bool long_text) {
    int rc;
    if (long_text && len > 0) {
        rc = AG_DSECT_send_long_text_dsect(s, h, last, counter, text, static_cast<unsigned>(len));
    } else {
        const std::string one(text, len);
        rc = AG_DSECT_send_text_dsect(s, h, last, counter, one.c_str());
    }
    if (rc == 1 && last != 0) t_last_sent = true;
    return rc;
}

// The tail of one download while the output is read: the pieces as read, their bytes in a ring
// that grows up to the end limit plus two reads, their lengths in order. Appending a piece and
// dropping the oldest cost the same for a link line as for a module's piece (a list node each
// would make every append walk the whole list).
class Tail {
public:
    explicit Tail(int end) : limit_(static_cast<std::size_t>(end) + 2u * AG_DWNSYS_READ_BUFFER) {}

    // Saves the piece, then drops the oldest pieces while more than E plus one read waits.
    int save(int* saved_size, int end, const char* piece, int len) {
        const auto n = static_cast<std::size_t>(len);
        if (n > 0) {
            if (used_ + n > ring_.size() && grow(used_ + n) != 1) return 2;
            const std::size_t at = (first_ + used_) % ring_.size();
            const std::size_t run = std::min(n, ring_.size() - at);
            std::memcpy(ring_.data() + at, piece, run);
            std::memcpy(ring_.data(), piece + run, n - run);
            used_ += n;
        }
        pieces_.push_back(static_cast<std::uint32_t>(n));
        *saved_size += len;
        while (*saved_size > end + AG_DWNSYS_READ_BUFFER && !pieces_.empty()) {
            const std::uint32_t oldest = pieces_.front();
            pieces_.pop_front();
            if (oldest > 0) first_ = (first_ + oldest) % ring_.size();
            used_ -= oldest;
            *saved_size -= static_cast<int>(oldest);
            OS_DIAG_TRACE(4, "%s: %d deleted. %d totally saved.", "AG_DWNSYS_save", static_cast<int>(oldest),
                          *saved_size);
        }
        return 1;
    }

    // The waiting pieces into the saved list, after what it holds, oldest first.
    int hand_over(ULVLIST_handle_typ* saved) {
        ULVLIST_node* last = saved->head;
        while (last != nullptr && last->next != nullptr) last = last->next;
        std::string wrapped;
        for (const std::uint32_t n : pieces_) {
            const char* bytes = n > 0 ? ring_.data() + first_ : "";
            if (n > 0 && first_ + n > ring_.size()) {
                const std::size_t run = ring_.size() - first_;
                wrapped.assign(bytes, run);
                wrapped.append(ring_.data(), n - run);
                bytes = wrapped.data();
            }
            if (ULV_list_insert_ptr(saved, last, bytes, n) != 1) return 2;
            last = last == nullptr ? saved->head : last->next;
            if (n > 0) first_ = (first_ + n) % ring_.size();
        }
        return 1;
    }

private:
    // A larger ring with the waiting bytes at its start; 2 beyond the limit.
    int grow(std::size_t needed) {
        if (needed > limit_) {
            OS_DIAG_trace("%s: a piece of the tail does not fit in %zu bytes", "AG_DWNSYS_save", limit_);
            return 2;
        }
        std::size_t size = std::max<std::size_t>({needed, 2 * ring_.size(), 65536});
        size = std::min(size, limit_);
        std::vector<char> bigger(size);
        if (used_ > 0) {
            const std::size_t run = std::min(used_, ring_.size() - first_);
            std::memcpy(bigger.data(), ring_.data() + first_, run);
            std::memcpy(bigger.data() + run, ring_.data(), used_ - run);
        }
        ring_.swap(bigger);
        first_ = 0;
        return 1;
    }

    std::size_t limit_;
    std::vector<char> ring_;
    std::size_t first_ = 0;   // where the oldest waiting byte is
    std::size_t used_ = 0;    // waiting bytes
    std::deque<std::uint32_t> pieces_;
};

int read_and_send(DSECT_HEADER* header, ObjectMethods* sysout, BeConnection* connection, void* data_handle,
                  int is_link, OS_COMM_SESSION* session, ULVError* err, Tail* tail, int* saved_size, int start,
                  int end, unsigned* counter, const char* banner);

}  // namespace

int AG_DWNSYS_is_sysout_limit_configured(DSECT* record, int* start, int* end, char* banner) {
    char* rs = nullptr;
    char* re = nullptr;
    if (record != nullptr) {
        DSECT_ONE_get_key_value(record, "OUTPUT_LIMIT_SIZE_START", &rs);
        DSECT_ONE_get_key_value(record, "OUTPUT_LIMIT_SIZE_END", &re);
    }
    char cs[GM_PARAM_GET_SIZE] = "";
    char ce[GM_PARAM_GET_SIZE] = "";
    GM_PARAM_get("CONFIG", "OUTPUT_LIMIT_SIZE_START", cs);
    GM_PARAM_get("CONFIG", "OUTPUT_LIMIT_SIZE_END", ce);
    *start = smaller(limit_kb(rs), limit_kb(cs));
    *end = smaller(limit_kb(re), limit_kb(ce));
    if (*start == 0 && *end == 0) {
        if (banner != nullptr) banner[0] = '\0';
        return 0;
    }
    if (banner != nullptr) {
        std::string stars1;
        for (int i = 0; i < 51; ++i) stars1 += "*-";
        stars1 += "*";
        std::string stars2;
        for (int i = 0; i < 52; ++i) stars2 += "*-";
        stars2 += "*";
        std::snprintf(banner, AG_DWNSYS_BANNER_SIZE,
                      "\n\n%s\n\n"
                      " The output size has exceeded the maximum size set by Quarnel administrator and was therefore "
                      "truncated.\n"
                      " The maximum is set either in Quarnel/Server OUTPUT_LIMIT_SIZE parameter, in Vantor system "
                      "parameters\n"
                      " or by setting Quarnel/Agent parameters OUTPUT_LIMIT_SIZE_START/OUTPUT_LIMIT_SIZE_END.\n"
                      " Showing %d KB from the beginning and %d KB from the end.\n"
                      "\n%s\n\n",
                      stars1.c_str(), *start / 1024, *end / 1024, stars2.c_str());
    }
    return 1;
}

int AG_DWNSYS_get_from_CM_send_to_server_or_save(DSECT_HEADER* header, ObjectMethods* sysout, BeConnection* connection,
                                                 void* data_handle, int is_link, OS_COMM_SESSION* session,
                                                 ULVError* err, ULVLIST_handle_typ* saved, int* saved_size, int start,
                                                 int end, unsigned* counter, const char* banner) {
    Tail tail(end);
    int rc = read_and_send(header, sysout, connection, data_handle, is_link, session, err, &tail, saved_size, start,
                           end, counter, banner);
    if (tail.hand_over(saved) != 1 && rc == 1) rc = 2;
    return rc;
}

namespace {

// One download's state between its steps.
struct Download {
    DSECT_HEADER* header;
    OS_COMM_SESSION* session;
    ULVError* err;
    Tail* tail;
    int* saved_size;
    int start;             // S, 0 when not set
    int end;               // E, 0 when not set
    unsigned* counter;
    const char* banner;
    int accum_max;         // A, 0 when accumulation is off
    int head;              // 1 while the head is sent
    long long sent = 0;    // sent from the start
};

// Saving for the tail: the piece is kept, the oldest ones beyond what the tail needs dropped.
int AG_DWNSYS_save(Download& d, const char* piece, int len) { return d.tail->save(d.saved_size, d.end, piece, len); }

// The head's cut at the start limit: what went out and what waits in the accumulation buffer
// count. A piece that crosses the limit is cut there, its rest kept for the tail.
int AG_DWNSYS_process_received_from_CM_chunk(Download& d, const char* piece, int* len, int* last_read) {
    if (d.start == 0 || d.head != 1) return 1;
    const long long pending = d.accum_max > 0 && !t_accum_sent ? static_cast<long long>(t_accum.size()) : 0;
    if (d.sent + pending >= d.start) {
        d.head = 0;
        return 1;
    }
    const int n = static_cast<int>(d.start - d.sent - pending);
    if (*len > n) {
        if (d.end != 0 && AG_DWNSYS_save(d, piece + n, *len - n) != 1) return 2;
        *len = n;
        *last_read = 0;   // the output goes on beyond the head
    }
    return 1;
}

// Sending a piece of the head (accumulated first when accumulation is on); r is the result of the
// read that gave it. *stop is set when the download has nothing more to send from the head.
int AG_DWNSYS_send_to_server(Download& d, const char* piece, int len, int last_read, int r, bool* stop) {
    const char* out_text = piece;
    std::size_t out_len = static_cast<std::size_t>(len);
    if (d.accum_max > 0) {
        if (t_accum_sent) {
            t_accum.clear();
            t_accum_sent = false;
        }
        t_accum.append(piece, static_cast<std::size_t>(len));
        const long long total = d.sent + static_cast<long long>(t_accum.size());
        const bool ready = static_cast<int>(t_accum.size()) >= d.accum_max || last_read == 2 ||
                           (d.start != 0 && total >= d.start) || (r == 2);
        if (!ready) return 1;
        out_text = t_accum.data();
        out_len = t_accum.size();
    }
    int rc;
    if (last_read == 2 && *d.saved_size == 0) {
        rc = send_text(d.session, d.header, 1, d.counter, out_text, out_len, d.accum_max > 0);
        d.head = 0;
        if (rc != 1) return rc;
    } else {
        rc = send_text(d.session, d.header, 0, d.counter, out_text, out_len, d.accum_max > 0);
        if (rc != 1) return rc;
        rc = AG_dwnsys_check_incoming(d.session);
        if (rc != 1) {
            if (rc == AG_DWNSYS_SERVER_ERROR && d.err != nullptr) {
                d.err->code = 1;
                std::snprintf(d.err->text, sizeof d.err->text, "%s", "The server stopped the download");
            }
            return rc;
        }
    }
    if (d.accum_max > 0) t_accum_sent = true;
    d.sent += static_cast<long long>(out_len);
    if (d.start != 0 && d.end == 0 && d.sent >= d.start && !t_last_sent) {
        OS_DIAG_TRACE(3, "%s: Sending truncation message as last DSECT to the server.", kFn);
        *stop = true;
        return send_text(d.session, d.header, 1, d.counter, d.banner, std::strlen(d.banner), false);
    }
    if (d.head == 0) {
        OS_DIAG_TRACE(3, "%s: Nothing to do more.", kFn);
        *stop = true;
    }
    return 1;
}

int read_and_send(DSECT_HEADER* header, ObjectMethods* sysout, BeConnection* connection, void* data_handle,
                  int is_link, OS_COMM_SESSION* session, ULVError* err, Tail* tail, int* saved_size, int start,
                  int end, unsigned* counter, const char* banner) {
    t_last_sent = false;
    const char* table = connection != nullptr ? connection->BackEndName : "";
    const int chunk = AG_MAIN_get_max_chunk_size(table, "CM_OUTPUT_CHUNK_SIZE", AG_MAIN_MAX_CHUNK_SIZE);
    const int accum_max = AG_MAIN_get_accumulated_buff_size(255999 - chunk);
    if (t_accum.capacity() < static_cast<std::size_t>(AG_DWNSYS_ACCUM_BUFFER) && accum_max > 0)
        t_accum.reserve(AG_DWNSYS_ACCUM_BUFFER);
    t_accum_sent = true;
    Download d{header, session, err, tail, saved_size, start, end, counter, banner, accum_max,
               start == 0 && end != 0 ? 0 : 1, 0};

    static thread_local char buffer[AG_DWNSYS_READ_BUFFER + 1];
    char navigate_name[] = "NAVIGATE";
    char navigate_value[] = "NEXT";
    Attr nav{navigate_name, navigate_value, sizeof navigate_value};
    char text_name[] = "TEXT";
    int r = 0;
    int rc = 1;
    while (r == 0) {
        // A module's piece ends where its text does, whatever it left behind; the agent's own
        // link reader always ends its line, so clearing the whole buffer for every line is spared.
        if (is_link != 0) {
            buffer[0] = '\0';
            buffer[chunk] = '\0';
        } else {
            std::memset(buffer, 0, sizeof buffer);
        }
        Attr text{text_name, buffer, static_cast<std::uint16_t>(chunk)};   // C - 1 bytes of text
        AttrList in{1, &nav, 0};
        AttrList out{1, &text, 0};
        r = AG_DWNSYS_Data_Read(sysout, connection, data_handle, is_link, &in, &out, err);
        if (r != 0 && r != 2) {
            OS_DIAG_TRACE(2, "DATA_READ failed. Error: %s", err != nullptr ? err->text : "");
            return 2;
        }
        const char* piece = buffer;
        int len = static_cast<int>(std::strlen(buffer));
        int last_read = r;
        if (AG_DWNSYS_process_received_from_CM_chunk(d, piece, &len, &last_read) != 1) return 2;
        if (d.head == 1) {
            bool stop = false;
            rc = AG_DWNSYS_send_to_server(d, piece, len, last_read, r, &stop);
            if (rc != 1 || stop) return rc;
        } else if (end != 0) {
            if (AG_DWNSYS_save(d, piece, len) != 1) return 2;
        } else if (t_last_sent) {
            return 1;
        }
    }
    return rc;
}

}  // namespace

int AG_DWNSYS_delete_unnecessary(ULVLIST_handle_typ* saved, int end, int* saved_size) {
    for (;;) {
        void* data = nullptr;
        std::uint32_t n = 0;
        ULVLIST_reset(saved);
        if (ULVLIST_next_ptr(saved, &data, &n) != 1) break;
        if (*saved_size - static_cast<int>(n) < end) break;
        ULVLIST_delete(saved);
        *saved_size -= static_cast<int>(n);
    }
    return 1;
}

int AG_DWNSYS_send_saved_to_server(DSECT_HEADER* header, OS_COMM_SESSION* session, unsigned* counter,
                                   const char* banner, ULVLIST_handle_typ* saved, int end, int* saved_size) {
    static const char* const fn = "AG_DWNSYS_send_saved_to_server";
    if (end >= 1 && *saved_size >= 1) {
        if (*saved_size > end) {
            OS_DIAG_TRACE(3, "%s: Sending truncation message between start and end parts to the server.", fn);
            const int rc = send_text(session, header, 0, counter, banner, std::strlen(banner), false);
            if (rc != 1) return rc;
        }
        AG_DWNSYS_delete_unnecessary(saved, end, saved_size);
        bool first = true;
        for (;;) {
            void* data = nullptr;
            std::uint32_t n = 0;
            ULVLIST_reset(saved);
            if (ULVLIST_next_ptr(saved, &data, &n) != 1) break;
            const char* text = static_cast<const char*>(data);
            std::size_t len = n;
            if (first && *saved_size > end) {
                const std::size_t skip = static_cast<std::size_t>(*saved_size - end);
                text += skip;
                len -= skip;
            }
            first = false;
            const int last = saved->count == 1 ? 1 : 0;
            const int rc = send_text(session, header, last, counter, text, len, false);
            if (rc != 1) return rc;
            ULVLIST_reset(saved);
            ULVLIST_next_ptr(saved, &data, &n);
            if (ULVLIST_delete(saved) != 1) return 2;
            *saved_size -= static_cast<int>(n);
        }
    }
    if (end != 0 && !t_last_sent) return send_text(session, header, 1, counter, "", 0, false);
    return 1;
}
