/*
 * Ties each message type to its reader and holds the table-driven steps that readers and builders
 * share. Dispatch looks up the record's type and hands the text to the matching reader. Field
 * tables then drive both directions: for each row the peer's version decides whether the field
 * exists and which wire type it has, and the field is parsed from the text or appended from a
 * value. A build starts with DSECT_KIND_build_begin, which initialises the record and sets its
 * type, before fields are appended. Results follow the codec: 1 is success, and any other code is
 * passed up unchanged.
 */
#include "runtime/dsect/dsect_kinds.h"

#include <algorithm>
#include <cstring>

#include "runtime/core/os_diag.h"
#include "runtime/dsect/dsect_appl.h"

namespace {

// The types that DSECT_ONE_unpack dispatches, in type order.
const DSECT_KIND g_kinds[] = {
    {DSECT_TYPE_DWNSYS, "DWNSYS", DSECT_APPL_unpack_dwnsys},
    {DSECT_TYPE_SYSHND, "SYSHND", DSECT_APPL_unpack_syshnd},
    {DSECT_TYPE_ERRCD, "ERRCD", DSECT_APPL_unpack_errcd},
    {DSECT_TYPE_JCLDOC, "JCLDOC", DSECT_APPL_unpack_jcldoc},
    {DSECT_TYPE_KILLJB, "KILLJB", DSECT_APPL_unpack_killjb},
    {DSECT_TYPE_LONGEX, "LONGEX", DSECT_APPL_unpack_longex},
    {DSECT_TYPE_NEWDAY, "NEWDAY", DSECT_APPL_unpack_newday},
    {DSECT_TYPE_PING, "PING", DSECT_APPL_unpack_ping},
    {DSECT_TYPE_PROCID, "PROCID", DSECT_APPL_unpack_procid},
    {DSECT_TYPE_SHEXIT, "SHEXIT", DSECT_APPL_unpack_shexit},
    {DSECT_TYPE_ORDER, "ORDER", DSECT_APPL_unpack_order},
    {DSECT_TYPE_ONSTMT, "ONSTMT", DSECT_APPL_unpack_onstmt},
    {DSECT_TYPE_SETVAR, "SETVAR", DSECT_APPL_unpack_setvar},
    {DSECT_TYPE_TRACK, "TRACK", DSECT_APPL_unpack_track},
    {DSECT_TYPE_TEXT, "TEXT", DSECT_APPL_unpack_text},
    {DSECT_TYPE_TMPFLNM, "TMPFLNM", DSECT_APPL_unpack_tmpflnm},
    {DSECT_TYPE_UTILACT, "UTILACT", DSECT_APPL_unpack_utilact},
    {DSECT_TYPE_UTILRESP, "UTILRESP", DSECT_APPL_unpack_utilresp},
    {DSECT_TYPE_SHOUT, "SHOUT", DSECT_APPL_unpack_shout},
    {DSECT_TYPE_QRNLOG, "QRNLOG", DSECT_APPL_unpack_qrnlog},
    {DSECT_TYPE_NODESTATE, "NODESTATE", DSECT_APPL_unpack_nodestate},
    {DSECT_TYPE_GENERAL_REQUEST, "GENERAL_REQUEST", DSECT_ONE_unpack_general_request},
    {DSECT_TYPE_GENERAL_RESPONSE, "GENERAL_RESPONSE", DSECT_APPL_unpack_general_response},
    {DSECT_TYPE_GENERAL_PARAM, "GENERAL_PARAM", DSECT_ONE_unpack_general_param},
    {DSECT_TYPE_GENERAL_RESULT, "GENERAL_RESULT", DSECT_ONE_unpack_general_result},
    {DSECT_TYPE_ADMIN, "ADMIN", DSECT_APPL_unpack_admin},
    {DSECT_TYPE_GNRLDTA, "GNRLDTA", DSECT_APPL_unpack_gnrldta},
    {DSECT_TYPE_CAPTURE_DATA, "CAPTURE_DATA", DSECT_APPL_unpack_capture_data},
};

// Linear scan that returns the first row with this type, so a second row for the same type would
// never be reached. The row is static and not owned by the caller; nullptr means the type is not
// in the table.
const DSECT_KIND* slot_of(int type) {
    for (const DSECT_KIND& k : g_kinds) {
        if (k.type == type) return &k;
    }
    return nullptr;
}

}  // namespace

const DSECT_KIND* DSECT_KIND_find(int type) {
    return slot_of(type);
}

// d->type must be set before the call, since it alone selects the reader. An unknown type gives 2
// with the text unread; otherwise the reader's own result is returned.
int DSECT_KIND_dispatch(const char* version, DSECT* d, const char* text, const char* end) {
    const DSECT_KIND* k = slot_of(d->type);
    if (k == nullptr) {
        OS_DIAG_TRACE(2, "GDS type unknown");
        return 2;
    }
    return k->reader(version, d, text, end);
}

// ---------------------------------------------------------------- version gates

int DSECT_version_cmp(const char* a, const char* b) {
    // Only the first two characters count, and they compare as text, not as numbers: "10" sorts
    // before "9" because '1' < '9', and "061" equals "06". NULL acts as an empty string, which
    // sorts before every non-empty version.
    return std::strncmp(a != nullptr ? a : "", b != nullptr ? b : "", 2);
}

bool DSECT_version_gate(const char* version, DSECT_GATE gate, const char* ref) {
    switch (gate) {
        case DSECT_GATE_ALL: return true;
        // FROM and UPTO include the reference version itself, while AFTER excludes it. A gate
        // value outside the enumeration falls through to false, so its field counts as absent.
        case DSECT_GATE_FROM: return DSECT_version_cmp(version, ref) >= 0;
        case DSECT_GATE_UPTO: return DSECT_version_cmp(version, ref) <= 0;
        case DSECT_GATE_AFTER: return DSECT_version_cmp(version, ref) > 0;
        case DSECT_GATE_EXACTLY: return DSECT_version_cmp(version, ref) == 0;
    }
    return false;
}

bool DSECT_FIELD_present(const DSECT_FIELD& f, const char* version) {
    return DSECT_version_gate(version, f.gate, f.gate_version);
}

int DSECT_FIELD_type(const DSECT_FIELD& f, const char* version) {
    // A field whose wire type changed carries both types: the newer one applies from
    // type_from_version onwards, that version included.
    if (f.type_from_version != nullptr && DSECT_version_cmp(version, f.type_from_version) >= 0)
        return f.df_type_from;
    return f.df_type;
}

namespace {

// Room for n more variables, taken at once; the room still doubles when it grows (a record read
// or built a few fields at a time is not moved at every step).
void make_room(DSECT* d, std::size_t n) {
    const std::size_t want = d->vars.size() + n;
    // Reserving just the wanted size would force a move on nearly every small call. With capacity
    // 8, size 7 and n 2, want is 9 but 16 is reserved.
    if (want > d->vars.capacity()) d->vars.reserve(std::max(want, 2 * d->vars.capacity()));
}

}  // namespace

// Reads the rows in table order, so that order must match the wire. On failure the variables
// already added stay in d; unlike DSECT_KIND_build_fields, nothing is deleted here.
int DSECT_KIND_read_fields(const char* version, DSECT* d, const char** pos, const char* end,
                           const DSECT_FIELD* fields, std::size_t n, const char* kind_msg) {
    make_room(d, n);
    for (std::size_t i = 0; i < n; ++i) {
        const DSECT_FIELD& f = fields[i];
        // A field absent in this version takes no text: the position stays put for the next row.
        if (!DSECT_FIELD_present(f, version)) continue;
        int rc = DSECT_ONE_parse_dsect_var(d, pos, end, f.name, DSECT_FIELD_type(f, version));
        if (rc != 1) {
            OS_DIAG_trace("%s\n", f.fail_msg != nullptr ? f.fail_msg : kind_msg);
            return rc;
        }
    }
    return 1;
}

// The row count is repeated as a literal in DSECT_KIND_read_job_key, so a new row needs both
// changed.
const DSECT_FIELD DSECT_FIELDS_JOB_KEY[2] = {
    {"ORDERNO", DF_B5},
    {"RUNNO", DF_I5},
};

// Rows are in wire order, and DSECT_KIND_read_remote_host repeats the count 8.
const DSECT_FIELD DSECT_FIELDS_REMOTE_HOST[8] = {
    {"CONNECTION_PROTOCOL", DF_C1}, {"TARGET_MACHINE", DF_VAR3}, {"SSH_PORT_NUMBER", DF_I5},
    {"PASS_KEY_FLAG", DF_C1},       {"PASSWORD_KEY", DF_VAR5},   {"KEY_PASSPHRASE", DF_VAR3},
    {"SSH_ENC_ALG", DF_VAR2},       {"SSH_COMPRESSION", DF_C1},
};

int DSECT_KIND_read_job_key(const char* version, DSECT* d, const char** pos, const char* end, const char* kind_msg) {
    return DSECT_KIND_read_fields(version, d, pos, end, DSECT_FIELDS_JOB_KEY, 2, kind_msg);
}

int DSECT_KIND_read_remote_host(const char* version, const char* from_version, DSECT* d, const char** pos,
                                const char* end, const char* kind_msg) {
    // The block is gated as a whole: for an older version it succeeds at once, with neither the
    // position nor the record touched.
    if (!DSECT_version_gate(version, DSECT_GATE_FROM, from_version)) return 1;
    return DSECT_KIND_read_fields(version, d, pos, end, DSECT_FIELDS_REMOTE_HOST, 8, kind_msg);
}

// ---------------------------------------------------------------- builders

int DSECT_KIND_build_begin(DSECT* d, int type, const char* init_msg) {
    int rc = DSECT_ONE_init(d);
    if (rc != 1) {
        OS_DIAG_trace("%s", init_msg != nullptr ? init_msg : "error from DSECT_ONE_init");
        return rc;
    }
    // Set after the initialisation, so that nothing done there can overwrite the type.
    d->type = type;
    return 1;
}

// values runs parallel to fields and needs n entries, including those for rows the version leaves
// out, because both share the index i. A NULL value is appended as empty text. On failure the
// record is deleted here, so the caller is not left with a partly built one.
int DSECT_KIND_build_fields(const char* version, DSECT* d, const DSECT_FIELD* fields, const char* const* values,
                            std::size_t n, const char* kind_msg) {
    // Room for every field at once: the variables are not moved as they come.
    make_room(d, n);
    for (std::size_t i = 0; i < n; ++i) {
        const DSECT_FIELD& f = fields[i];
        if (!DSECT_FIELD_present(f, version)) continue;
        int rc = DSECT_ONE_append_dsect_var(d, f.name, values[i] != nullptr ? values[i] : "",
                                            DSECT_FIELD_type(f, version));
        if (rc != 1) {
            OS_DIAG_trace("%s\n", f.fail_msg != nullptr ? f.fail_msg : kind_msg);
            DSECT_ONE_delete(d);
            return rc;
        }
    }
    return 1;
}

// buf needs 12 bytes: a sign, ten digits and the NUL. Values above 2147483647 come out negative,
// so 4294967295 gives "-1".
const char* DSECT_KIND_uint_text(unsigned value, char* buf) {
    // "%d" of the value, as the builders write their numbers.
    int v = static_cast<int>(value);
    // Widened before negation, because -2147483648 has no positive counterpart in an int.
    long long x = v;
    char tmp[12];
    int n = 0;
    bool neg = x < 0;
    if (neg) x = -x;
    // Digits arrive lowest first and are copied out backwards: 180 is stored as 0, 8, 1. The body
    // runs at least once, so zero gives "0".
    do {
        tmp[n++] = static_cast<char>('0' + x % 10);
        x /= 10;
    } while (x != 0);
    int len = 0;
    if (neg) buf[len++] = '-';
    while (n > 0) buf[len++] = tmp[--n];
    buf[len] = '\0';
    return buf;
}
