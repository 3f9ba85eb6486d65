#include "runtime/dsect/dsect_list.h"

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "runtime/comm/os_comm_names.h"
#include "runtime/core/gm_param.h"
#include "runtime/core/gm_base36.h"
#include "runtime/core/os_diag.h"
#include "runtime/dsect/dsect_fld_inline.h"

namespace {

std::atomic<int> g_malloc_no{0};

void copy_cut(char* dst, const char* src, std::size_t size) {
    std::size_t n = std::strlen(src);
    if (n > size - 1) n = size - 1;
    std::memcpy(dst, src, n);
    dst[n] = '\0';
}
std::atomic<int> g_free_no{0};

constexpr std::size_t kChunk = 64 * 1024;

void clear_records(DSECT_LIST* list) {
    list->records.clear();
    list->chunks.clear();
    list->chunk_used.clear();
    list->room = nullptr;
    list->room_left = 0;
    list->cursor = 0;
    list->bytes = 0;
    list->dense = true;
}

// At least need bytes of storage for the next record(s).
[[gnu::noinline]] void new_chunk(DSECT_LIST* list, std::size_t need) {
    std::size_t size = need > kChunk ? need : kChunk;
    if (!list->chunks.empty()) list->chunk_used.push_back(static_cast<std::size_t>(list->room - list->chunks.back().get()));
    list->chunks.emplace_back(new char[size]);
    list->room = list->chunks.back().get();
    list->room_left = size;
}

// *fresh tells whether the room starts a new chunk.
inline char* room_for(DSECT_LIST* list, std::size_t need, bool* fresh = nullptr) {
    const bool grow = list->room_left < need;
    if (fresh != nullptr) *fresh = grow;
    if (grow) new_chunk(list, need);
    return list->room;
}

void take_room(DSECT_LIST* list, std::size_t used) {
    list->room += used;
    list->room_left -= used;
}

// The records index of a list being built starts with room for this many records and doubles,
// instead of regrowing from one record for every new list.
constexpr std::size_t kIndexStart = 256;

[[gnu::noinline]] void grow_index(DSECT_LIST* list) {
    const std::size_t cap = list->records.capacity();
    list->records.reserve(cap < kIndexStart ? kIndexStart : 2 * cap);
}

inline void push_built(DSECT_LIST* list, char* at, std::size_t size, bool fresh) {
    if (list->records.size() == list->records.capacity()) grow_index(list);
    list->records.push_back({at, static_cast<std::uint32_t>(size), !fresh});
    list->bytes += size;
}

int type_of(const char* rec, std::uint32_t len) {
    if (len < 2) return 0;
    char buf[3] = {rec[0], rec[1], '\0'};
    return std::atoi(buf);
}

// Size of the record at p, which must lie wholly before end.
int record_size(const char* p, const char* end, int* size) {
    int rc = DSECT_ONE_parse_dsect_size(p, end, size);
    if (rc != 1) return rc;
    if (*size > end - p) {
        OS_DIAG_trace("dsect size %d exceeds the %lld characters left", *size, static_cast<long long>(end - p));
        return 2;
    }
    return 1;
}

void add_record(DSECT_LIST* list, const char* p, std::uint32_t len) {
    bool fresh = false;
    char* at = room_for(list, len, &fresh);
    if (len > 0) std::memcpy(at, p, len);
    take_room(list, len);
    list->records.push_back({at, len, !fresh});
    list->bytes += len;
}

// Splits [text, end): with_header reads the first record into the header.
int split(DSECT_LIST* list, const DSECT_MSG* msg, bool with_header) {
    if (list == nullptr || msg == nullptr || (msg->text == nullptr && msg->len != 0) || msg->len < 0) {
        OS_DIAG_trace("in_msg is NULL");
        return 2;
    }
    clear_records(list);
    list->dense = false;   // the copy holds the header and any stray end as well
    // One copy of the whole text; the records point into it.
    char* copy = msg->len > 0 ? room_for(list, static_cast<std::size_t>(msg->len)) : nullptr;
    if (copy != nullptr) {
        std::memcpy(copy, msg->text, static_cast<std::size_t>(msg->len));
        take_room(list, static_cast<std::size_t>(msg->len));
    }
    const char* p = copy;
    const char* end = copy + msg->len;
    bool first = true;
    while (end - p >= 2) {
        int size = 0;
        int rc = record_size(p, end, &size);
        if (rc == 1 && with_header && first) rc = DSECT_ONE_unpack_header(&list->header, p, p + size);
        if (rc != 1) {
            clear_records(list);
            return rc;
        }
        if (!(with_header && first)) {
            list->records.push_back({p, static_cast<std::uint32_t>(size), p != copy});
            list->bytes += static_cast<std::size_t>(size);
        }
        first = false;
        p += size;
    }
    list->cursor = 0;
    return 1;
}

int get_dsect(const char* text, int len, DSECT_HEADER* h, DSECT* d) {
    *h = DSECT_HEADER{};
    int rc = DSECT_ONE_init(d);
    if (rc != 1) return rc;
    const char* p = text;
    const char* end = text + len;
    bool first = true;
    while (end - p >= 2) {
        int size = 0;
        rc = record_size(p, end, &size);
        if (rc != 1) return rc;
        if (first) {
            rc = DSECT_ONE_unpack_header(h, p, p + size);
            if (rc != 1) return rc;
            if (OS_DIAG_level_wanted(4)) {
                OS_DIAG_set_msg_level(4);
                DSECT_ONE_print_header(h);
                OS_DIAG_set_msg_level(0);
            }
            first = false;
            p += size;
            continue;
        }
        // The first data record's reader may read the records that follow it.
        return DSECT_ONE_unpack(h->version, d, p, end);
    }
    return 1;
}

int take_nested(const char* version, const char** pos, const char* end, DSECT_LIST* list, unsigned n, bool all) {
    if (list == nullptr || pos == nullptr || *pos == nullptr) return 2;
    clear_records(list);
    list->header = DSECT_HEADER{};
    copy_cut(list->header.version, version != nullptr ? version : "", sizeof list->header.version);
    const char* p = *pos;
    if (all) OS_DIAG_TRACE(4, "DSECT_LIST_unpack_all: buffer size - '%d'", static_cast<int>(end - p));
    for (unsigned i = 0; (all || i < n) && end - p >= 2; ++i) {
        if (all) OS_DIAG_TRACE(4, "DSECT_LIST_unpack_all: [%d]remaining buffer size - '%d'", static_cast<int>(i),
                               static_cast<int>(end - p));
        int size = 0;
        int rc = record_size(p, end, &size);
        if (rc != 1) {
            clear_records(list);
            return rc;
        }
        add_record(list, p, static_cast<std::uint32_t>(size));
        p += size;
    }
    *pos = p;
    list->cursor = 0;
    return 1;
}

}  // namespace

// ---------------------------------------------------------------- building

int DSECT_LIST_init(DSECT_LIST* list) {
    if (list == nullptr) return 2;
    clear_records(list);
    return 1;
}

int DSECT_LIST_create(DSECT_LIST* list, int gen_siid, const char* version, const char* appid, const char* sid,
                      const char* mid, const char* last, const char* siid, int seq, const char* agent_name,
                      const char* qrnhost, const char* task_class, const char* appl_type, const char* appl_version) {
    if (list == nullptr) return 2;
    char agent[2048];   // every path below writes it NUL-terminated before it is read
    agent[0] = '\0';
    if (agent_name != nullptr && agent_name[0] != '\0') {
        copy_cut(agent, agent_name, sizeof agent);
    } else if (GM_PARAM_get_sized("CONFIG", "LOGICAL_AGENT_NAME", agent, sizeof agent) != 1 || agent[0] == '\0') {
        int rc = OS_COMM_gethostname(agent, sizeof agent);
        if (rc != 1) {
            OS_DIAG_trace("OS_COMM_hostname failed.");
            return rc;
        }
    }
    OS_DIAG_TRACE(4, "%s: using agent name - '%s'", "DSECT_LIST_create", agent);

    char server[2048];   // every path below writes it NUL-terminated before it is read
    server[0] = '\0';
    if (qrnhost != nullptr && qrnhost[0] != '\0') {
        copy_cut(server, qrnhost, sizeof server);
    } else if (GM_PARAM_get_sized("CONFIG", "QRNSHOST", server, sizeof server) != 1) {
        server[0] = '\0';
        if (qrnhost != nullptr) copy_cut(server, qrnhost, sizeof server);
        if (GM_PARAM_is_SAAS_on() != 1) copy_cut(server, agent, sizeof server);
    }
    clear_records(list);
    char new_siid[13];
    if (gen_siid) {
        DSECT_ONE_generate_siid(new_siid);
        siid = new_siid;
    }
    return DSECT_ONE_init_header(&list->header, version, appid, sid, mid, last, siid, seq, agent, server, task_class,
                                 appl_type, appl_version);
}

namespace {

// Room a field may need from its start: its text's bytes plus kFieldOverhead and its NUL, and
// the stores of a short value's field (see put_short).
constexpr std::size_t kFieldRoom = dsect_fld::kShortReach > dsect_fld::kFieldOverhead + 1
                                       ? dsect_fld::kShortReach
                                       : dsect_fld::kFieldOverhead + 1;
// Free room below this (a new list's none) is left for a new chunk before a record is written.
constexpr std::size_t kMinRoom = DSECT_PREFIX_LEN + kFieldRoom;
// How far ahead DSECT_LIST_append asks for its input: the record that many records on, and
// the variables some five records on (a record's variables and texts take some 450 bytes),
// eight cache lines of them, a record's worth.
constexpr std::size_t kAheadRecords = 16;
constexpr std::uintptr_t kAheadBytes = 2304;
constexpr int kAheadLines = 8;

[[gnu::noinline]] char* put_general(char* p, const DSECT_VAR& v) {
    return dsect_fld::put(p, v.df_type, v.value());
}

// A variable's field at p (see dsect_fld::put); a short value held in a buffer of 16 bytes or
// more is written from one 16-byte load.
[[gnu::always_inline]] inline char* put_var(char* p, const DSECT_VAR& v) {
    if (dsect_fld::kShortPath && v.data.size() <= dsect_fld::kShortMax) [[likely]] {
        return dsect_fld::put_short(p, v.df_type, v.value());
    }
    return put_general(p, v);
}

// DSECT_ONE_evallen, then DSECT_ONE_pack_sized into room of the measured size.
[[gnu::noinline]] int append_measured(DSECT_LIST* list, const DSECT* d) {
    int size = 0;
    int rc = DSECT_ONE_evallen(d, &size);
    if (rc != 1) {
        OS_DIAG_trace("DSECT_ONE_evallen failed");
        return rc;
    }
    // The packer writes a NUL behind the record: room for size + 1, of which size stay taken.
    bool fresh = false;
    char* at = room_for(list, static_cast<std::size_t>(size) + 1, &fresh);
    rc = DSECT_ONE_pack_sized(d, size, at, size + 1);
    if (rc != 1) return rc;
    take_room(list, static_cast<std::size_t>(size));
    push_built(list, at, static_cast<std::size_t>(size), fresh);
    return 1;
}

}  // namespace

// DSECT_ONE_evallen and DSECT_ONE_pack_sized in one pass where the free room of the list's last
// chunk holds the record: each field is measured while it is written, after a check that the
// room left holds the most its value can take (kFieldRoom beyond the value's bytes, which are
// never fewer than its text). A record that may not fit is measured and packed in two passes
// instead, from the start (what the one pass wrote is free room again). The same checks, traces
// and results either way: a field that cannot be measured fails before the record's size is
// known and takes no room.
int DSECT_LIST_append(DSECT_LIST* list, const DSECT* d) {
    if (list == nullptr || d == nullptr) return 2;
    if (list->room_left < kMinRoom) new_chunk(list, kChunk);
    char* const at = list->room;
    char* const end = at + list->room_left;
    char* pos = at + DSECT_PREFIX_LEN;
    *pos = '\0';
    // Records are mostly appended from an array, one after the other, each with its variables
    // allocated after the last one's: ask for the memory that follows this record and its
    // variables ahead of the next appends, so that a long list streams from memory instead of
    // waiting for each record's cache misses in turn (a prefetch of memory that is not there
    // costs nothing more).
    {
        const std::uintptr_t next = reinterpret_cast<std::uintptr_t>(d->vars.data() + d->vars.size()) + kAheadBytes;
        for (int line = 0; line < kAheadLines; ++line) __builtin_prefetch(reinterpret_cast<const void*>(next + 64 * line));
        __builtin_prefetch(reinterpret_cast<const void*>(reinterpret_cast<std::uintptr_t>(d) + kAheadRecords * sizeof(DSECT)));
    }
    for (const DSECT_VAR& v : d->vars) {
        if (v.data.size() + kFieldRoom > static_cast<std::size_t>(end - pos)) [[unlikely]] {
            return append_measured(list, d);
        }
        pos = put_var(pos, v);
        if (pos == nullptr) [[unlikely]] {
            OS_DIAG_trace("DSECT_ONE_evallen failed");
            return 2;
        }
    }
    const int size = static_cast<int>(pos - at);
    OS_DIAG_TRACE(4, "DSECT size = %d", size);
    const int n = size - DSECT_PREFIX_LEN;
    if (n >= DSECT_LEN_LIMIT) {
        OS_DIAG_trace("DSECT too large (%d) for its length field", n);
        return 2;
    }
    if (static_cast<unsigned>(d->type) < 100) [[likely]] {
        std::memcpy(at, &dsect_fld::kDigitPairs[2 * d->type], 2);
    } else {
        dsect_fld::detail::write_i<2>(at, d->type);
    }
    if (n > DSECT_LEN_DECIMAL_MAX) {
        GM_26_int_to_str(n, at + 2, 4);
    } else {
        // n / 100 as (n * 5243) >> 19, exact below 43,699.
        const unsigned hi = (static_cast<unsigned>(n) * 5243u) >> 19;
        std::memcpy(at + 2, &dsect_fld::kDigitPairs[2 * hi], 2);
        std::memcpy(at + 4, &dsect_fld::kDigitPairs[2 * (static_cast<unsigned>(n) - 100 * hi)], 2);
    }
    take_room(list, static_cast<std::size_t>(size));
    push_built(list, at, static_cast<std::size_t>(size), at == list->chunks.back().get());
    return 1;
}

int DSECT_LIST_append_msg(DSECT_LIST* list, const char* text, unsigned len) {
    if (list == nullptr || (text == nullptr && len != 0)) return 2;
    // Packed records carry private values: the trace names the record, never its text.
    OS_DIAG_TRACE(4, "data:(%d) type %d", static_cast<int>(len), type_of(text, len));
    add_record(list, text, len);
    return 1;
}

int DSECT_LIST_evallen(const DSECT_LIST* list, unsigned* len) {
    if (list == nullptr) return 2;
    int hlen = 0;
    int rc = DSECT_ONE_evallen_header(&list->header, &hlen);
    if (rc != 1) return rc;
    const std::size_t total = static_cast<std::size_t>(hlen) + list->bytes;
    if (total > 0x7ffffffe) return 2;
    *len = static_cast<unsigned>(total);
    return 1;
}

int DSECT_LIST_mk_msg(const DSECT_LIST* list, DSECT_MSG* out) {
    if (out == nullptr) {
        OS_DIAG_trace("out_msg is NULL");
        return 2;
    }
    *out = DSECT_MSG{};
    unsigned len = 0;
    int rc = DSECT_LIST_evallen(list, &len);
    if (rc != 1) return rc;
    char* text = static_cast<char*>(std::malloc(static_cast<std::size_t>(len) + 1));
    if (text == nullptr) {
        OS_DIAG_trace("malloc failed in DSECT_LIST_mk_msg.");
        return 2;
    }
    OS_DIAG_TRACE(6, "malloc #%d in DSECT_LIST_mk_msg : %p", g_malloc_no.fetch_add(1) + 1, static_cast<void*>(text));
    int hlen = 0;
    rc = DSECT_ONE_pack_header(&list->header, text, &hlen);
    if (rc != 1) {
        std::free(text);
        return rc;
    }
    char* p = text + hlen;
    if (list->dense) {
        // A built list: its records are its chunks' bytes, which are copied whole, without a
        // look at the records' index.
        const std::size_t n = list->chunks.size();
        for (std::size_t i = 0; i < n; ++i) {
            const char* from = list->chunks[i].get();
            const std::size_t used = i + 1 < n ? list->chunk_used[i] : static_cast<std::size_t>(list->room - from);
            if (used > 0) std::memcpy(p, from, used);
            p += used;
        }
        *p = '\0';
        out->text = text;
        out->len = static_cast<int>(len);
        return 1;
    }
    // Records appended one after the other lie back to back in their chunk: each such run is
    // copied at once (a run never crosses from one chunk into another).
    const char* run = nullptr;
    std::size_t run_len = 0;
    for (const DSECT_LIST::Rec& r : list->records) {
        if (r.follows && run != nullptr && r.text == run + run_len) {
            run_len += r.len;
            continue;
        }
        if (run_len > 0) std::memcpy(p, run, run_len);
        p += run_len;
        run = r.text;
        run_len = r.len;
    }
    if (run_len > 0) std::memcpy(p, run, run_len);
    p += run_len;
    *p = '\0';
    out->text = text;
    out->len = static_cast<int>(len);
    return 1;
}

int DSECT_LIST_free(DSECT_LIST* list) {
    if (list == nullptr) return 2;
    bool had = !list->records.empty();
    clear_records(list);
    list->records.shrink_to_fit();
    return had ? 1 : 6;
}

// ---------------------------------------------------------------- reading

int DSECT_LIST_mk_from_msg(DSECT_LIST* list, const DSECT_MSG* msg) { return split(list, msg, true); }

int DSECT_LIST_unpack_msg(DSECT_LIST* list, const DSECT_MSG* msg) { return split(list, msg, false); }

int DSECT_LIST_get_header(const DSECT_LIST* list, DSECT_HEADER* out) {
    if (list == nullptr || out == nullptr) return 2;
    *out = list->header;
    return 1;
}

int DSECT_LIST_getnext(DSECT_LIST* list, DSECT* out) {
    if (list == nullptr || out == nullptr) return 2;
    if (list->cursor >= list->records.size()) return 6;
    const DSECT_LIST::Rec& r = list->records[list->cursor++];
    return DSECT_ONE_unpack(list->header.version, out, r.text, r.text + r.len);
}

int DSECT_LIST_rewind(DSECT_LIST* list) {
    if (list == nullptr) return 2;
    list->cursor = 0;
    return 1;
}

int DSECT_LIST_count(const DSECT_LIST* list, unsigned* n) {
    if (list == nullptr || n == nullptr) return 2;
    *n = static_cast<unsigned>(list->records.size());
    OS_DIAG_TRACE(4, "count=%d", static_cast<int>(*n));
    return 1;
}

int DSECT_LIST_delete_current(DSECT_LIST* list) {
    if (list == nullptr) return 2;
    if (list->cursor == 0) return 6;
    --list->cursor;
    list->bytes -= list->records[list->cursor].len;
    list->dense = false;
    list->records.erase(list->records.begin() + static_cast<std::ptrdiff_t>(list->cursor));
    return 1;
}

int DSECT_LIST_print(const DSECT_LIST* list) {
    if (list == nullptr) return 2;
    OS_DIAG_TRACE(4, "DSECT_LIST_print");
    // Packed records carry private values: each line names the record, never its text.
    for (const DSECT_LIST::Rec& r : list->records) {
        OS_DIAG_trace("type %d, version '%s', length %d", type_of(r.text, r.len),
                      list->header.version, static_cast<int>(r.len));
    }
    return 1;
}

int DSECT_LIST_msg_get_dsect(const DSECT_MSG* msg, DSECT_HEADER* h, DSECT* d) {
    if (msg == nullptr || h == nullptr || (msg->text == nullptr && msg->len != 0) || msg->len < 0) {
        OS_DIAG_trace("in_msg is NULL");
        return 2;
    }
    return get_dsect(msg->text, msg->len, h, d);
}

int DSECT_LIST_msg_get_header(const DSECT_MSG* msg, DSECT_HEADER* h) {
    if (msg == nullptr || h == nullptr || msg->text == nullptr || msg->len < 2) return 2;
    *h = DSECT_HEADER{};
    int size = 0;
    const char* end = msg->text + msg->len;
    if (record_size(msg->text, end, &size) != 1) return 2;
    return DSECT_ONE_unpack_header(h, msg->text, msg->text + size);
}

int DSECT_LIST_msg_get_dsect_all(const DSECT_MSG* msg, DSECT_HEADER* h, DSECT* d) {
    if (msg == nullptr || h == nullptr || msg->text == nullptr) {
        OS_DIAG_trace("in_msg is NULL");
        return 2;
    }
    if (msg->len < 10) {
        OS_DIAG_trace("DSECT_LIST_msg_get_dsect_all: message of %d characters has no frame header", msg->len);
        return 2;
    }
    return get_dsect(msg->text + 10, msg->len - 10, h, d);
}

int DSECT_LIST_delete_message(DSECT_MSG* msg) {
    if (msg == nullptr || msg->text == nullptr) {
        OS_DIAG_trace("The pointer is NULL can not free");
        return 2;
    }
    OS_DIAG_TRACE(6, "free #%d in DSECT_LIST_delete_message : %p", g_free_no.fetch_add(1) + 1,
                  static_cast<void*>(msg->text));
    std::free(msg->text);
    msg->text = nullptr;
    msg->len = 0;
    return 1;
}

// ---------------------------------------------------------------- nested record lists

int DSECT_LIST_unpack(const char* version, const char** pos, const char* end, DSECT_LIST* list, unsigned n) {
    return take_nested(version, pos, end, list, n, false);
}

int DSECT_LIST_unpack_all(const char* version, const char** pos, const char* end, DSECT_LIST* list) {
    return take_nested(version, pos, end, list, 0, true);
}

int DSECT_LIST_msg_get_size(const char* text, const char* end, unsigned n, int* size) {
    if (text == nullptr || size == nullptr) return 2;
    const char* p = text;
    for (unsigned i = 0; i < n && end - p >= 2; ++i) {
        int s = 0;
        int rc = record_size(p, end, &s);
        if (rc != 1) return rc;
        p += s;
    }
    *size = static_cast<int>(p - text);
    return 1;
}
