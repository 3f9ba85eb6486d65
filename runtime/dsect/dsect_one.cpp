/*
 * Converts records between a list of named, typed variables in memory and packed text, does the
 * same for the message header, and makes request ids. A record is initialised, filled by the
 * append functions, measured by DSECT_ONE_evallen and written by DSECT_ONE_pack_sized; reading
 * parses the size and type first and then hands the text to DSECT_KIND_dispatch. Variable order is
 * wire order, so deleting, replacing and appending change the packed text. Measuring and writing
 * must agree to the byte. The protocol version and the last formatted timestamp are kept per
 * thread, while the id counter is one atomic shared by the threads.
 */
#include "runtime/dsect/dsect_one.h"

#include <atomic>
#include <cctype>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <random>

#include "runtime/core/gm_base36.h"
#include "runtime/core/gm_param.h"
#include "runtime/core/gm_time.h"
#include "runtime/core/os_diag.h"
#include "runtime/core/ulv_private.h"
#include "runtime/dsect/dsect_fld_inline.h"
#include "runtime/dsect/dsect_kinds.h"
#include "runtime/dsect/dsect_seams.h"
#include "runtime/os/os_msg.h"

namespace {

// The calling thread's copy of CONFIG PROTOCOL_VERSION: filled on the thread's first record
// initialisation and kept for the rest of its life.
thread_local char t_protocol_version[3] = {};

// An empty first character marks the copy as not filled yet. At most two characters of the
// configured value are kept; an empty configured value leaves the mark in place, so the next call
// looks it up again.
const char* thread_protocol_version() {
    if (t_protocol_version[0] == '\0') {
        char value[GM_PARAM_GET_SIZE] = {};
        if (GM_PARAM_get_sized("CONFIG", "PROTOCOL_VERSION", value, sizeof value) == 1) {
            const std::size_t n = strnlen(value, 2);
            std::memcpy(t_protocol_version, value, n);
            t_protocol_version[n] = '\0';
        } else {
            std::strcpy(t_protocol_version, "01");
        }
    }
    return t_protocol_version;
}

// dst needs max_chars + 1 bytes. A null src gives an empty string, and bytes of dst behind the new
// NUL keep their old content.
void copy_cut(char* dst, const char* src, std::size_t max_chars) {
    std::size_t n = src != nullptr ? std::strlen(src) : 0;
    if (n > max_chars) n = max_chars;
    if (n > 0) std::memcpy(dst, src, n);
    dst[n] = '\0';
}

std::size_t len_of(const char* s) { return s != nullptr ? std::strlen(s) : 0; }

// Keeps the cursor on the same next variable: with cursor 3, erasing index 1 shifts the rest down
// and the cursor becomes 2. Erasing the variable at the cursor itself leaves the index alone, so
// the following variable comes next.
void erase_var(DSECT* d, std::size_t i) {
    d->vars.erase(d->vars.begin() + static_cast<std::ptrdiff_t>(i));
    if (d->cursor > i) --d->cursor;
}

bool all_digits(const char* p, int n) {
    for (int i = 0; i < n; ++i) {
        if (p[i] < '0' || p[i] > '9') return false;
    }
    return true;
}

// Zero means not seeded yet, which is why the wrap in DSECT_ONE_generate_siid goes to 1 and not to
// 0.
std::atomic<int> g_siid_counter{0};

}  // namespace

// ---------------------------------------------------------------- record operations

int DSECT_ONE_init(DSECT* d) {
    if (d == nullptr) {
        OS_DIAG_trace("in_dsect is NULL");
        return 2;
    }
    d->type = 0;
    // Three bytes take the NUL along with the two version characters. DSECT_ONE_unpack replaces
    // this version later with the one of its message.
    std::memcpy(d->version, thread_protocol_version(), 3);
    d->size = 0;
    // Clearing keeps the vector's capacity, so a record reused in a loop need not allocate its
    // variable array again; DSECT_ONE_delete is the call that asks for the memory back.
    d->vars.clear();
    d->cursor = 0;
    return 1;
}

// A non-null value must have size readable bytes after the clamp to 0..32768. Names are not
// checked for duplicates, and the lookups find the first match. Growing the vector can move its
// variables, so pointers obtained earlier from the get functions must not be used after an append.
int DSECT_ONE_append_dsect_var_size(DSECT* d, const char* name, const char* value, int size, int df_type) {
    if (d == nullptr) {
        OS_DIAG_trace("dsect pointer is NULL");
        return 2;
    }
    if (size < 0) size = 0;
    if (size > DSECT_VAR_VALUE_MAX) size = DSECT_VAR_VALUE_MAX;
    DSECT_VAR& v = d->vars.emplace_back();
    copy_cut(v.name, name, DSECT_VAR_NAME_MAX);
    v.df_type = df_type;
    // The largest size gives 32768 + 1 = 32769, which still fits 16 unsigned bits; a higher
    // DSECT_VAR_VALUE_MAX must keep that true.
    v.value_len = static_cast<std::uint16_t>(size + 1);
    if (value != nullptr) {
        // Copies exactly size bytes, so NULs inside the value are kept, unlike in
        // DSECT_ONE_append_dsect_var, which stops at the first one.
        v.data.assign(value, static_cast<std::size_t>(size));
    } else {
        v.data.assign(static_cast<std::size_t>(size), '\0');
    }
    return 1;
}

int DSECT_ONE_append_dsect_var(DSECT* d, const char* name, const char* text, int df_type) {
    std::size_t n = len_of(text);
    if (n > DSECT_VAR_VALUE_MAX) n = DSECT_VAR_VALUE_MAX;
    return DSECT_ONE_append_dsect_var_size(d, name, text != nullptr ? text : "", static_cast<int>(n), df_type);
}

// Appends zeroed room instead of a value; a caller can reach it through the writable pointer of
// DSECT_ONE_get_key_value. value_len describes the room, not the text written there later.
int DSECT_ONE_append_dsect_var_limited(DSECT* d, const char* name, int size, int df_type) {
    if (size > DSECT_VAR_LIMITED_MAX) size = DSECT_VAR_LIMITED_MAX;
    return DSECT_ONE_append_dsect_var_size(d, name, nullptr, size, df_type);
}

// The new variable goes to the end of the record, so a replaced field changes its place in the
// wire order. Only the first variable of that name is removed. text must not point into the value
// being replaced, because the delete destroys it before the append reads it.
int DSECT_ONE_replace_dsect_var(DSECT* d, const char* name, const char* text, int df_type) {
    if (d == nullptr) {
        OS_DIAG_trace("dsect pointer is NULL");
        return 2;
    }
    // The result is ignored on purpose: 6 only means there was nothing to replace.
    DSECT_ONE_delete_key(d, name);
    return DSECT_ONE_append_dsect_var(d, name, text, df_type);
}

// Removes the first match only; later variables of the same name stay and become visible to the
// lookups.
int DSECT_ONE_delete_key(DSECT* d, const char* name) {
    if (d == nullptr || name == nullptr) return 2;
    for (std::size_t i = 0; i < d->vars.size(); ++i) {
        if (std::strcmp(d->vars[i].name, name) == 0) {
            OS_DIAG_TRACE(4, "match found, key='%s', deleting.., value=%.500s'", name,
                          ULVAPI_UTILS_traceable_value(nullptr, name, d->vars[i].value()));
            erase_var(d, i);
            return 1;
        }
    }
    return 6;
}

int DSECT_ONE_delete_key_prefix(DSECT* d, const char* prefix) {
    if (d == nullptr || prefix == nullptr) return 2;
    std::size_t plen = std::strlen(prefix);
    // Walks backwards because an erase shifts only the elements behind it, so the indexes still to
    // be visited stay valid. An empty prefix matches every name and empties the record.
    for (std::size_t i = d->vars.size(); i-- > 0;) {
        if (std::strncmp(d->vars[i].name, prefix, plen) == 0) erase_var(d, i);
    }
    // The result is 6 whether or not something was erased, so it cannot be used to tell if a name
    // matched.
    return 6;
}

// The pointer given out leads into the record itself: writing through it changes the variable, and
// it lasts only until the variables are next changed. On 6 the caller's pointer is left untouched.
int DSECT_ONE_get_key_value(DSECT* d, const char* name, char** value) {
    if (d == nullptr || name == nullptr) return 2;
    for (DSECT_VAR& v : d->vars) {
        if (std::strcmp(v.name, name) == 0) {
            *value = v.value();
            return 1;
        }
    }
    return 6;
}

// Shares its cursor with DSECT_ONE_getnext_var, so mixing the two walks one sequence and does not
// give a variable twice. Names and values are pointers into the record, not copies.
int DSECT_ONE_getnext_key_value(DSECT* d, char** name, char** value) {
    if (d == nullptr) return 2;
    if (d->cursor >= d->vars.size()) return 6;
    DSECT_VAR& v = d->vars[d->cursor++];
    *name = v.name;
    *value = v.value();
    return 1;
}

int DSECT_ONE_getnext_var(DSECT* d, DSECT_VAR** var) {
    if (d == nullptr) return 2;
    if (d->cursor >= d->vars.size()) return 6;
    *var = &d->vars[d->cursor++];
    return 1;
}

int DSECT_ONE_rewind(DSECT* d) {
    if (d == nullptr) return 2;
    d->cursor = 0;
    return 1;
}

int DSECT_ONE_count_vars(const DSECT* d) { return d != nullptr ? static_cast<int>(d->vars.size()) : 0; }

int DSECT_ONE_get_type(const DSECT* d) { return d != nullptr ? d->type : 0; }

int DSECT_ONE_load_list(const std::vector<std::pair<std::string, std::string>>& params, DSECT* d) {
    int rc = DSECT_ONE_init(d);
    if (rc != 1) return rc;
    for (const auto& [key, value] : params) {
        // Going through c_str means that a key or value with a NUL inside ends there.
        rc = DSECT_ONE_append_dsect_var(d, key.c_str(), value.c_str(), DF_VAR4);
        if (rc != 1) return rc;
    }
    return 1;
}

// Adds the measured field lengths to the 6 bytes of the prefix: fields of 10 and 4 bytes give 20.
// The result leaves out the trailing NUL, and the limit of the length field is checked only in
// DSECT_ONE_pack_sized.
int DSECT_ONE_evallen(const DSECT* d, int* size) {
    if (d == nullptr) {
        OS_DIAG_trace("DSECT is NULL");
        return 2;
    }
    // Summed in 64 bits so that the check against the int range below sees the true total and not
    // an overflowed one.
    long long total = DSECT_PREFIX_LEN;
    for (const DSECT_VAR& v : d->vars) {
        int len = 0;
        dsect_fld::FieldPlan plan;
        if (!dsect_fld::measure(v.df_type, v.value(), &plan, &len)) return 2;
        total += len;
    }
    if (total > 0x7fffffff) return 2;
    *size = static_cast<int>(total);
    OS_DIAG_TRACE(4, "DSECT size = %d", *size);
    return 1;
}

// Writes without knowing the end of the buffer; the caller must have sized it with
// DSECT_ONE_evallen. Neither d nor pos is checked for null.
int DSECT_ONE_set(const DSECT* d, char** pos) {
    for (const DSECT_VAR& v : d->vars) {
        int rc = DSECT_FLD_set(pos, v.value(), v.df_type);
        if (rc != 1) return rc;
    }
    return 1;
}

int DSECT_ONE_pack(const DSECT* d, char* buf, int buflen) {
    if (d == nullptr) {
        OS_DIAG_trace("DSECT is NULL");
        return 2;
    }
    int size = 0;
    int rc = DSECT_ONE_evallen(d, &size);
    if (rc != 1) return rc;
    return DSECT_ONE_pack_sized(d, size, buf, buflen);
}

// size must come from DSECT_ONE_evallen for the same, unchanged record, as the fields are written
// without further bounds checks.
int DSECT_ONE_pack_sized(const DSECT* d, int size, char* buf, int buflen) {
    // The NUL behind the last field needs one byte more than the record.
    if (buf == nullptr || buflen < size + 1) {
        OS_DIAG_trace("Buffer is too small (%d) to fit the DSECT (%d)", buflen, size);
        return 2;
    }
    int n = size - DSECT_PREFIX_LEN;
    // Four base-26 digits reach 26^4 - 1 = 456975, so a rest of that length is the longest that
    // can be framed.
    if (n >= DSECT_LEN_LIMIT) {
        OS_DIAG_trace("DSECT too large (%d) for its length field", n);
        return 2;
    }
    // Every byte of the record is written by its fields; no clearing is needed.
    char* pos = buf;
    DSECT_FLD_set_int(&pos, static_cast<unsigned>(d->type), DF_I2);
    // A rest of 9999 is written as decimal digits, while 10000 = 14*676 + 20*26 + 16 becomes
    // \"aouq\". The reader tells the forms apart by looking for digits, so both sides must switch
    // at the same value.
    if (n > DSECT_LEN_DECIMAL_MAX) {
        GM_26_int_to_str(n, pos, 4);
        // GM_26_int_to_str gets the position by value, so it has to be moved by hand here; the
        // DSECT_FLD setters move it themselves.
        pos += 4;
    } else {
        DSECT_FLD_set_int(&pos, static_cast<unsigned>(n), DF_I4);
    }
    int rc = DSECT_ONE_set(d, &pos);
    // The length field is already written from the measured size, so a field that wrote more or
    // fewer bytes would make a reader look for the next record in the wrong place.
    if (rc == 1 && pos != buf + size) {
        OS_DIAG_trace("DSECT packed %d characters, measured %d", static_cast<int>(pos - buf), size);
        return 2;
    }
    return rc;
}

// The result includes the prefix: a length field of \"0012\" gives 18. It is not compared with the
// text available, so callers must do that before using it.
int DSECT_ONE_parse_dsect_size(const char* text, const char* end, int* size) {
    if (text == nullptr || end - text < DSECT_PREFIX_LEN) {
        OS_DIAG_TRACE(2, "no dsect data");
        return 2;
    }
    int len;
    // Only the last three characters of the length field decide between decimal and base 26. The
    // first may be something else, such as a sign: \"-005\" is read as -5 and then refused below.
    if (all_digits(text + 3, 3)) {
        char buf[5];
        std::memcpy(buf, text + 2, 4);
        buf[4] = '\0';
        len = std::atoi(buf);
    } else {
        GM_26_str_to_int(text + 2, 4, &len);
    }
    OS_DIAG_TRACE(4, "dsect size parsed: %d", len);
    if (len < 0) {
        OS_DIAG_trace("dsect size can not be negative (%d)", len);
        return 2;
    }
    *size = len + DSECT_PREFIX_LEN;
    return 1;
}

int DSECT_ONE_parse_dsect_type(DSECT* d, const char* text, const char* end) {
    if (text == nullptr || end - text < DSECT_PREFIX_LEN) {
        OS_DIAG_TRACE(2, "no dsect data");
        return 2;
    }
    // Copied out because the type is followed directly by the length digits, which atoi would
    // otherwise read as well. \"07\" gives 7, and text that does not start with a number gives 0.
    char buf[3] = {text[0], text[1], '\0'};
    d->type = std::atoi(buf);
    OS_DIAG_TRACE(4, "dsect type parsed: %d", d->type);
    return 1;
}

// Variables are appended in call order, so a reader must call this in the order of the wire
// fields. Since the value is appended as text, value_len reflects the length up to the first NUL
// and not the width of the field.
int DSECT_ONE_parse_dsect_var(DSECT* d, const char** pos, const char* end, const char* name, int df_type) {
    char area[DSECT_PARSE_VALUE_AREA];
    int rc = DSECT_FLD_get_char(area, pos, end, df_type, sizeof area);
    if (rc != 1) {
        OS_DIAG_trace("error from DSECT_FLD_get_char");
        return rc;
    }
    return DSECT_ONE_append_dsect_var(d, name, area, df_type);
}

int DSECT_ONE_unpack(const char* version, DSECT* d, const char* text, const char* end) {
    int rc = DSECT_ONE_init(d);
    if (rc != 1) return rc;
    // From here on a failure leaves the record initialised but incomplete.
    rc = DSECT_ONE_parse_dsect_size(text, end, &d->size);
    if (rc != 1) return rc;
    if (d->size > end - text) {
        OS_DIAG_trace("dsect size %d exceeds the %lld characters of the text", d->size,
                      static_cast<long long>(end - text));
        return 2;
    }
    // The result needs no check: the size parse above has already made sure that the prefix is
    // there.
    DSECT_ONE_parse_dsect_type(d, text, end);
    // Must come after the initialisation, which put the thread's own version here, and before the
    // dispatch, which takes the version from this field.
    copy_cut(d->version, version, 2);
    // Raw records carry private values: the trace names the record, never its text.
    OS_DIAG_TRACE(4, "dsect buffer: type %d, version '%s', length %d", d->type, d->version, d->size);
    return DSECT_KIND_dispatch(d->version, d, text, end);
}

int DSECT_ONE_print(const DSECT* d) {
    if (d == nullptr) return 2;
    OS_DIAG_trace("DSECT_ONE_print");
    OS_DIAG_trace("Dsect BEGIN");
    OS_DIAG_trace("\tDSECT TYPE = '%02d'", d->type);
    for (const DSECT_VAR& v : d->vars) {
        // Values under private names are replaced before they reach the trace; a new trace of
        // values needs the same check.
        if (ULVAPI_UTILS_is_private_name(v.name)) {
            OS_DIAG_trace("\t%s = '%s'", v.name, ULVAPI_UTILS_PRIVATE_TEXT);
        } else {
            // value_len counts the NUL too, so the precision is one more than the value, but %s
            // stops at that NUL.
            OS_DIAG_trace("\t%s = '%-.*s'", v.name, static_cast<int>(v.value_len), v.value());
        }
    }
    OS_DIAG_trace("Dsect END");
    return 1;
}

// Gives 6 when there were no variables, which is not an error. Type, version and size keep their
// values, so a record to be reused still needs DSECT_ONE_init.
int DSECT_ONE_delete(DSECT* d) {
    if (d == nullptr) {
        OS_DIAG_trace("dsect pointer is NULL");
        return 2;
    }
    bool had = !d->vars.empty();
    // Clearing alone would keep the storage; shrink_to_fit asks for its release.
    d->vars.clear();
    d->vars.shrink_to_fit();
    d->cursor = 0;
    return had ? 1 : 6;
}

// ---------------------------------------------------------------- header operations

namespace {

// The task class travels only in versions 04 and 05; from 06 on the two application fields take
// its place, so no header carries both.
bool has_task_class(const char* version) {
    return DSECT_version_cmp(version, "04") == 0 || DSECT_version_cmp(version, "05") == 0;
}
bool has_appl_fields(const char* version) { return DSECT_version_cmp(version, "06") >= 0; }

// GM_TIME_fmt_now(GM_TIME_FMT_YYYYMMDDHHMMSS, stamp): the messages of a second share its text,
// formatted again when the second or the time zone in force (as the last tzset left it) changes.
void stamp_now(char (&stamp)[sizeof DSECT_HEADER::timestmp]) {
    struct Seen {
        GM_TIME_SecondSeen second;
        char text[sizeof DSECT_HEADER::timestmp] = "";
    };
    static thread_local Seen seen;
    std::int64_t t = 0;
    GM_TIME_now(&t);
    // A message within the same second skips the formatting and takes the stored text. The state
    // is per thread and therefore needs no lock.
    if (seen.second.moves(t)) {
        std::memset(seen.text, 0, sizeof seen.text);
        GM_TIME_fmt_local(GM_TIME_FMT_YYYYMMDDHHMMSS, t, seen.text);
    }
    std::memcpy(stamp, seen.text, sizeof stamp);
}

// Two length digits and at most 99 characters, because two digits cannot count further: \"abc\"
// takes 5 bytes, a text of 300 characters takes 101. It must agree with what DSECT_FLD_set_char
// writes for DF_VAR2.
int var2_len(const char* text) {
    std::size_t n = len_of(text);
    return 2 + static_cast<int>(n > 99 ? 99 : n);
}

}  // namespace

const char* DSECT_ONE_thread_version() { return thread_protocol_version(); }

// Over-long fixed fields and task classes are refused, while agent name, host and application
// fields are cut to 256 characters. A null text counts as empty. The texts must not point into *h,
// which is cleared before they are copied.
int DSECT_ONE_init_header(DSECT_HEADER* h, const char* version, const char* appid, const char* sid,
                          const char* mid, const char* last, const char* siid, int seq, const char* agent_name,
                          const char* qrnhost, const char* task_class, const char* appl_type,
                          const char* appl_version) {
    std::size_t lv = len_of(version), la = len_of(appid), ls = len_of(sid), lm = len_of(mid), ll = len_of(last),
                li = len_of(siid), lt = len_of(task_class);
    if (h == nullptr || lv > 2 || la > 2 || ls > 2 || lm > 1 || ll > 1 || li > 12 || lt > 256) {
        OS_DIAG_trace("DSECT_ONE_init_header Error, initial values exceed size (version: %d, appid: %d, sid: %d, "
                      "mid: %d, last: %d, siid: %d, task_class: %d). Exiting.",
                      static_cast<int>(lv), static_cast<int>(la), static_cast<int>(ls), static_cast<int>(lm),
                      static_cast<int>(ll), static_cast<int>(li), static_cast<int>(lt));
        return 2;
    }
    *h = DSECT_HEADER{};
    h->type = DSECT_TYPE_HEADER;
    stamp_now(h->timestmp);
    copy_cut(h->version, version, 2);
    copy_cut(h->appid, appid, 2);
    copy_cut(h->sid, sid, 2);
    copy_cut(h->mid, mid, 1);
    copy_cut(h->last, last, 1);
    copy_cut(h->siid, siid, 12);
    h->seq = seq;
    copy_cut(h->agent_name, agent_name, 256);
    copy_cut(h->qrnhost, qrnhost, 256);
    copy_cut(h->task_class, task_class, 256);
    copy_cut(h->appl_type, appl_type, 256);
    copy_cut(h->appl_version, appl_version, 256);
    return 1;
}

// The header's variable-length fields present in its protocol version, in wire order.
template <typename Header, typename Text>
int header_var_fields(Header* h, Text* vars) {
    // h->version must already be filled, as it selects the fields. At most four are listed
    // (version 06 and up), so the callers' arrays of five are large enough. Sharing this list
    // keeps measuring, writing and reading in step.
    int nv = 0;
    vars[nv++] = h->agent_name;
    vars[nv++] = h->qrnhost;
    if (has_task_class(h->version)) vars[nv++] = h->task_class;
    if (has_appl_fields(h->version)) {
        vars[nv++] = h->appl_type;
        vars[nv++] = h->appl_version;
    }
    return nv;
}

int DSECT_ONE_evallen_header(const DSECT_HEADER* h, int* len) {
    if (h == nullptr) return 2;
    const char* vars[5];
    const int nv = header_var_fields(h, vars);
    // The fixed part: 6 for the prefix, 14+2+2+2+1+1+12 for the character fields and 6 for the
    // sequence number. With version 06, agent name \"ab\" and the other texts empty, the total is
    // 46+4+2+2+2 = 56.
    int n = 46;
    for (int i = 0; i < nv; ++i) n += var2_len(vars[i]);
    *len = n;
    return 1;
}

// The table order is the wire order and must match the one in DSECT_ONE_unpack_header. Any change
// of a field here also changes the constant in DSECT_ONE_evallen_header.
int DSECT_ONE_set_header(const DSECT_HEADER* h, char** pos) {
    struct {
        const char* text;
        int type;
    } const fixed[] = {{h->timestmp, DF_C14}, {h->version, DF_C2}, {h->appid, DF_C2},
                       {h->sid, DF_C2},       {h->mid, DF_C1},     {h->last, DF_C1},
                       {h->siid, DF_C12}};
    for (const auto& f : fixed) {
        int rc = DSECT_FLD_set_char(pos, f.text, f.type);
        if (rc != 1) {
            OS_DIAG_trace("error from DSECT_FLD_set_char");
            return rc;
        }
    }
    int rc = DSECT_FLD_set_int(pos, static_cast<unsigned>(h->seq), DF_I6);
    if (rc != 1) {
        OS_DIAG_trace("error from DSECT_FLD_set_int");
        return rc;
    }
    const char* vars[5];
    const int nv = header_var_fields(h, vars);
    for (int i = 0; i < nv; ++i) {
        rc = DSECT_FLD_set_char(pos, vars[i], DF_VAR2);
        if (rc != 1) {
            OS_DIAG_trace("error from DSECT_FLD_set_char");
            return rc;
        }
    }
    return 1;
}

int DSECT_ONE_pack_header(const DSECT_HEADER* h, char* buf, int* len) {
    int rc = DSECT_ONE_evallen_header(h, len);
    if (rc != 1) {
        OS_DIAG_trace("DSECT_ONE_pack_header: error from DSECT_ONE_evallen_header");
        return rc;
    }
    std::memset(buf, 0, static_cast<std::size_t>(*len));
    char* pos = buf;
    DSECT_FLD_set_int(&pos, DSECT_TYPE_HEADER, DF_I2);
    // No base-26 form is needed here: four variable fields of at most 101 bytes make a header of
    // at most 46 + 404 = 450 bytes.
    DSECT_FLD_set_int(&pos, static_cast<unsigned>(*len - DSECT_PREFIX_LEN), DF_I4);
    rc = DSECT_ONE_set_header(h, &pos);
    if (rc != 1) {
        OS_DIAG_trace("DSECT_ONE_pack_header: error from DSECT_ONE_set_header");
        return rc;
    }
    OS_DIAG_TRACE(4, "DSECT HEADER buffer: '%.*s'", *len, buf);
    return 1;
}

int DSECT_ONE_unpack_header(DSECT_HEADER* h, const char* text, const char* end) {
    if (h == nullptr) return 2;
    *h = DSECT_HEADER{};
    h->type = DSECT_TYPE_HEADER;
    int size = 0;
    int rc = DSECT_ONE_parse_dsect_size(text, end, &size);
    if (rc != 1) return rc;
    if (size > end - text) {
        OS_DIAG_trace("dsect size %d exceeds the %lld characters of the text", size,
                      static_cast<long long>(end - text));
        return 2;
    }
    // Fields are bounded by the header's own end, so a damaged field length cannot make the header
    // take bytes from the data record behind it.
    const char* rec_end = text + size;
    const char* pos = text + DSECT_PREFIX_LEN;
    struct {
        char* dst;
        int dstsize;
        int type;
    } const fixed[] = {{h->timestmp, sizeof h->timestmp, DF_C14}, {h->version, sizeof h->version, DF_C2},
                       {h->appid, sizeof h->appid, DF_C2},         {h->sid, sizeof h->sid, DF_C2},
                       {h->mid, sizeof h->mid, DF_C1},             {h->last, sizeof h->last, DF_C1},
                       {h->siid, sizeof h->siid, DF_C12}};
    for (const auto& f : fixed) {
        rc = DSECT_FLD_get_char(f.dst, &pos, rec_end, f.type, f.dstsize);
        if (rc != 1) {
            OS_DIAG_trace("error from DSECT_FLD_get_char");
            return rc;
        }
    }
    rc = DSECT_FLD_get_int(&h->seq, &pos, rec_end, DF_I6);
    if (rc != 1) {
        OS_DIAG_trace("error from DSECT_FLD_get_int");
        return rc;
    }
    char* vars[5];
    // Has to follow the loop above, since the version just read decides which variable fields are
    // in the text.
    const int nv = header_var_fields(h, vars);
    for (int i = 0; i < nv; ++i) {
        rc = DSECT_FLD_get_char(vars[i], &pos, rec_end, DF_VAR2, 257);
        if (rc != 1) {
            OS_DIAG_trace("error from DSECT_FLD_get_char");
            return rc;
        }
    }
    // Trimmed and put in upper case because DSECT_ONE_map_appl_type compares the task class
    // exactly and uses it as a lookup key: \"dis  \" becomes \"DIS\".
    if (has_task_class(h->version)) {
        std::size_t n = std::strlen(h->task_class);
        while (n > 0 && h->task_class[n - 1] == ' ') h->task_class[--n] = '\0';
        for (char* p = h->task_class; *p != '\0'; ++p) *p = static_cast<char>(std::toupper(static_cast<unsigned char>(*p)));
    }
    // With this default in place the mapping below succeeds for version 06 and up; its result 2,
    // and so the configuration fallback, is left to older versions.
    if (h->appl_type[0] == '\0') std::strcpy(h->appl_type, "OS");
    if (DSECT_ONE_map_appl_type(h) == 2) {
        OS_DIAG_TRACE(4, "Failed to determine Back End name - try config table");
        char value[GM_PARAM_GET_SIZE] = {};
        if (GM_PARAM_get_sized("CONFIG", "CM_APPL_TYPE", value, sizeof value) == 1) {
            copy_cut(h->appl_type, value, 256);
        } else {
            OS_DIAG_TRACE(2, "No Back End name found - use default '%s'", "OS");
            std::strcpy(h->appl_type, "OS");
        }
    }
    if (OS_DIAG_level_wanted(6)) {
        // DSECT_ONE_print_header traces without naming a level, so level 6 is set for its lines
        // and then set to 0.
        OS_DIAG_set_msg_level(6);
        DSECT_ONE_print_header(h);
        OS_DIAG_set_msg_level(0);
    }
    return 1;
}

int DSECT_ONE_print_header(const DSECT_HEADER* h) {
    if (h == nullptr) return 2;
    OS_DIAG_trace("DSECT header begin");
    OS_DIAG_trace("\ttimestmp='%s'", h->timestmp);
    OS_DIAG_trace("\tversion='%s'", h->version);
    OS_DIAG_trace("\tappid='%s'", h->appid);
    OS_DIAG_trace("\tsid='%s'", h->sid);
    OS_DIAG_trace("\tmid='%s'", h->mid);
    OS_DIAG_trace("\tlast='%s'", h->last);
    OS_DIAG_trace("\tsiid='%s'", h->siid);
    OS_DIAG_trace("\tseq=%d", h->seq);
    OS_DIAG_trace("\tagent_name='%s'", h->agent_name);
    OS_DIAG_trace("\tqrnhost='%s'", h->qrnhost);
    OS_DIAG_trace("\ttask_class='%s'", h->task_class);
    OS_DIAG_trace("\tappl_type='%s'", h->appl_type);
    OS_DIAG_trace("\tappl_version='%s'", h->appl_version);
    OS_DIAG_trace("DSECT header end");
    return 1;
}

// Gives 1 when h->appl_type holds a usable name and 2 when the caller must find one elsewhere. h
// must not be null.
int DSECT_ONE_map_appl_type(DSECT_HEADER* h) {
    char value[GM_PARAM_GET_SIZE];   // written by the lookup that finds a value
    value[0] = '\0';
    if (has_appl_fields(h->version) && h->appl_type[0] != '\0') {
        // A type without a table entry is kept as sent, and the result is still 1.
        if (GM_PARAM_subtable_get("APPLMAP", "APPLTYPE", h->appl_type, value) == 1)
            copy_cut(h->appl_type, value, 256);
        return 1;
    }
    // Only version 04 derives the type from the task class. Version 05 carries a task class too
    // but ends here with 2, as do DIS, DEC and an empty class.
    if (std::strcmp(h->task_class, "DIS") == 0 || std::strcmp(h->task_class, "DEC") == 0 ||
        DSECT_version_cmp(h->version, "04") != 0 || h->task_class[0] == '\0')
        return 2;
    if (GM_PARAM_subtable_get("APPLMAP", "TASKCLASS", h->task_class, value) == 1) {
        copy_cut(h->appl_type, value, 256);
    } else {
        // Without a table entry the task class itself becomes the application type.
        copy_cut(h->appl_type, h->task_class, 256);
    }
    return 1;
}

// Byte 0 is '1', bytes 1 to 6 hold the process id, bytes 7 to 11 the counter, and byte 12 the NUL.
// Within a process only the counter tells ids apart, so they repeat after 99999 calls.
int DSECT_ONE_generate_siid(char siid[13]) {
    int c = g_siid_counter.load();
    if (c == 0) {
        // First id of the process: a private generator seeded with pid + milliseconds.
        std::int64_t sec = 0;
        std::uint16_t ms = 0;
        OS_TIME_get_time_ms(&sec, &ms);
        long pid = std::strtol(dsect_seam::pid_text(), nullptr, 10);
        std::minstd_rand gen(static_cast<std::uint32_t>(pid + ms));
        int seed = static_cast<int>(gen() % 32768) + static_cast<int>(sec % 10000);
        // When several threads arrive first together, one seed wins and the others are dropped.
        // The reload is needed in both cases, because after a successful exchange c still holds 0.
        g_siid_counter.compare_exchange_strong(c, seed);
        c = g_siid_counter.load();
    }
    int next;
    do {
        // Wraps within five digits: 99998 gives 99999, then 99999 % 99999 = 0 gives 1. If another
        // thread moved the counter meanwhile, the exchange fails, reloads c and the step is
        // computed again, so two callers do not take the same step.
        int base = c >= 99999 ? c % 99999 : c;
        next = base + 1;
    } while (!g_siid_counter.compare_exchange_weak(c, next));
    long pid = std::strtol(dsect_seam::pid_text(), nullptr, 10);
    siid[0] = '1';
    GM_10_int_to_str(static_cast<int>(pid), siid + 1, 6);
    GM_10_int_to_str(next, siid + 7, 5);
    siid[12] = '\0';
    return 1;
}

int DSECT_ONE_siid_counter_peek() { return g_siid_counter.load(); }
// Storing 99999 makes the next id use counter 1; storing 0 makes it seed again.
void DSECT_ONE_siid_counter_set(int value) { g_siid_counter.store(value); }

namespace {
// A text from OS_LIB_version_hook takes precedence over the built-in banner. With a null buffer or
// a size below 1 nothing is written; otherwise the text is cut to leave room for its NUL.
void version_text(const char* tag, const char* banner, char* buf, int size) {
    if (buf == nullptr || size <= 0) return;
    const char* text = OS_LIB_version_hook(tag);
    copy_cut(buf, text != nullptr ? text : banner, static_cast<std::size_t>(size - 1));
}
}  // namespace

void DSECT_get_version(char* buf, int size) {
    version_text("DSECT", "DSECT dll 9.0.18.100 - folders 0 - Thur Mar 15 11:37:56 2018", buf, size);
}

void AG_get_version(char* buf, int size) {
    version_text("AG", "AGENT dll 9.0.18.100 - folders 0 - Thur Mar 15 11:37:56 2018", buf, size);
}
