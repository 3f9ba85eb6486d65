// Job state records: LONGEX (job ended) and SHEXIT (job started) built from a job's parameter
// list with its variables and captured values, their readers, PROCID and CAPTURE_EXPR.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "runtime/core/gm_param_entry.h"
#include "runtime/core/os_diag.h"
#include "runtime/dsect/dsect_appl.h"
#include "runtime/dsect/dsect_appl_internal.h"
#include "runtime/dsect/dsect_appl_io.h"
#include "runtime/dsect/dsect_kinds.h"
#include "runtime/dsect/dsect_list.h"

using namespace dsect_appl;

namespace {

// Turns a job's parameter list into packed-ready LONGEX and SHEXIT records, and reads such records
// back from message text. A create call indexes the list once in a Lookup, begins the record, then
// appends the fields in the order the reader tables expect, with the version deciding which fields
// exist and how wide some are. Job variables ("%%" keys) and captured values ("!!" keys) become
// small records of their own, packed one behind another into a single list field after a count.
// The readers take the fixed fields first, then that count, and merge the nested variables into
// the outer record.
constexpr const char* kGetChar = "error from DSECT_FLD_get_char";
constexpr const char* kGetInt = "error from DSECT_FLD_get_int";

// Builders and readers both ask here, so the two sides agree on PROCID's form: fixed for version
// "01", variable-length for the others.
int procid_type(const char* version) { return DSECT_version_cmp(version, "01") == 0 ? DF_C6 : DF_VAR2; }

// Reader tables (up to END_TIME / START_TIME). PROCID's type is set per version in code.
const DSECT_FIELD kLongexHead[] = {
    {"TASKTYPE", DF_C1, DSECT_GATE_ALL, nullptr, nullptr, -1, kGetChar},
    {"ORDERNO", DF_B5, DSECT_GATE_ALL, nullptr, nullptr, -1, kGetInt},
    {"RUNNO", DF_I5, DSECT_GATE_ALL, nullptr, nullptr, -1, kGetInt},
    {"JOBSTATUS", DF_C1, DSECT_GATE_ALL, nullptr, nullptr, -1, kGetChar},
    {"EXITSTATUS", DF_C1, DSECT_GATE_ALL, nullptr, nullptr, -1, kGetChar},
    {"EXITCODE", DF_IVAR1, DSECT_GATE_ALL, nullptr, nullptr, -1, kGetChar},
    {"EXITMSG", DF_VAR2, DSECT_GATE_ALL, nullptr, "07", DF_VAR3, kGetChar},
    {"SYSOUTSIZE", DF_IVAR1, DSECT_GATE_ALL, nullptr, nullptr, -1, kGetInt},
    {"CPUUSED", DF_IVAR1, DSECT_GATE_ALL, nullptr, nullptr, -1, kGetInt},
    {"ELAPSEDTIME", DF_IVAR1, DSECT_GATE_ALL, nullptr, nullptr, -1, kGetInt},
    {"DSECT_ON_MATCH", DF_VAR4, DSECT_GATE_ALL, nullptr, nullptr, -1, "error from DSECT_FLD_get_char_with_malloc"},
    {"END_TIME", DF_C14, DSECT_GATE_AFTER, "01", nullptr, -1, "Parse END_TIME failed."},
};

// The order of the rows is the order of the fields in the text, and create_shexit appends in the
// same order; a row moved here without its append would shift each field behind it. START_TIME is
// read only for versions after "01", the same test the builder makes.
const DSECT_FIELD kShexitHead[] = {
    {"TASKTYPE", DF_C1, DSECT_GATE_ALL, nullptr, nullptr, -1, kGetChar},
    {"ORDERNO", DF_B5, DSECT_GATE_ALL, nullptr, nullptr, -1, kGetInt},
    {"RUNNO", DF_I5, DSECT_GATE_ALL, nullptr, nullptr, -1, kGetInt},
    {"JOBSTATUS", DF_C1, DSECT_GATE_ALL, nullptr, nullptr, -1, kGetChar},
    {"START_TIME", DF_C14, DSECT_GATE_AFTER, "01", nullptr, -1, kGetChar},
};

// What follows PROCID in a PROCID record; read_procid has to run first to move the position past
// it.
const DSECT_FIELD kProcidTail[] = {
    {"TASKTYPE", DF_C1, DSECT_GATE_ALL, nullptr, nullptr, -1, kGetChar},
    {"ORDERNO", DF_B5, DSECT_GATE_ALL, nullptr, nullptr, -1, kGetInt},
    {"RUNNO", DF_I5, DSECT_GATE_ALL, nullptr, nullptr, -1, kGetInt},
};

// The shared first step of the three readers: it leaves *pos behind PROCID, where the table-driven
// fields begin.
int read_procid(const char* version, DSECT* d, const char** pos, const char* rec_end) {
    int rc = DSECT_ONE_parse_dsect_var(d, pos, rec_end, "PROCID", procid_type(version));
    if (rc != 1) OS_DIAG_trace("%s\n", kGetChar);
    return rc;
}

// Reads PROCID, then the n fields of head, then, from version "06" on, the nested SETVAR records,
// whose variables merge_setvars appends to d. Reading ends there. The first step that fails gives
// the result.
int read_job_state(const char* version, DSECT* d, const char* text, const DSECT_FIELD* head, std::size_t n,
                   const char* list_msg) {
    // d->size must already hold the record's length when a reader is called: it is the bound for
    // each read below.
    const char* rec_end = text + d->size;
    const char* pos = text + DSECT_PREFIX_LEN;
    int rc = read_procid(version, d, &pos, rec_end);
    if (rc != 1) return rc;
    rc = DSECT_KIND_read_fields(version, d, &pos, rec_end, head, n, kGetChar);
    if (rc != 1) return rc;
    if (DSECT_version_cmp(version, "06") < 0) return 1;
    int count = 0;
    // The count's width follows the builder's: 4 digits from version "10", 3 before. With the
    // wrong width the nested records would be sought one byte off.
    rc = DSECT_FLD_get_int(&count, &pos, rec_end, DSECT_version_cmp(version, "10") >= 0 ? DF_I4 : DF_I3);
    if (rc != 1) return rc;
    DSECT_LIST nested;
    // A count of zero or less takes no records; cast as it is, -1 would become a huge unsigned
    // number.
    rc = take_records(version, &pos, rec_end, &nested, count > 0 ? static_cast<unsigned>(count) : 0u);
    if (rc == 1) rc = merge_setvars(d, &nested);
    // Freed before rc is tested, so the success and failure paths both release the nested records.
    DSECT_LIST_free(&nested);
    if (rc != 1) {
        OS_DIAG_trace("%s\n", list_msg);
        return rc;
    }
    return 1;
}

// ---------------------------------------------------------------- building

// The parameters a builder looks up by name, found in one walk of the list: the first entry of
// each key, else the entry "DEFAULT" (job variables and captured values are walked apart). The
// keys sit in one open-addressing table made at once (a node per key cost an allocation each).
class Lookup {
public:
    explicit Lookup(ULVLIST_handle_typ* params) {
        // The entries are counted first so that the table gets its final size at once. Its room is
        // a power of two of at least twice the count: 20 entries need 40, so 16 doubles to 32 and
        // then 64. Skipped and duplicate entries are counted too, which only leaves more slots
        // empty.
        std::size_t n = 0;
        for (ULVLIST_node* node = params->head; node != nullptr; node = node->next) ++n;
        std::size_t room = 16;
        while (room < 2 * n) room <<= 1;
        slots_.assign(room, Slot{});
        // With a power-of-two room, "& mask_" gives the remainder: for 64 slots the mask is 63.
        mask_ = room - 1;
        for (ULVLIST_node* node = params->head; node != nullptr; node = node->next) {
            const char* key = GM_PARAM_entry_key(node->data);
            if ((key[0] == '%' && key[1] == '%') || (key[0] == '!' && key[1] == '!')) continue;
            // The length is capped at the key field's size, so a key that fills the field without
            // a terminator is not read past its end. The view points into the list's node, as the
            // stored values do, so the list must stay unchanged while the Lookup is in use.
            std::string_view k(key, strnlen(key, GM_PARAM_KEY_SIZE));
            if (k == "DEFAULT") {
                if (default_ == nullptr) default_ = const_cast<char*>(GM_PARAM_entry_value(node->data));
                continue;
            }
            Slot& slot = slots_[index_of(k)];
            // Only an empty slot is filled; a later entry with the same key finds the slot taken
            // and is ignored, which makes the first one win.
            if (slot.key == nullptr) slot = {k.data(), k.size(), const_cast<char*>(GM_PARAM_entry_value(node->data))};
        }
    }
    // 1 with the value, 6 when neither the key nor "DEFAULT" is there.
    int get(const char* key, char** value) const {
        const Slot& slot = slots_[index_of(key)];
        if (slot.key != nullptr) {
            *value = slot.value;
            return 1;
        }
        if (default_ != nullptr) {
            OS_DIAG_TRACE(4, "accepting default value for %s", key);
            *value = default_;
            return 1;
        }
        // *value is left as the caller set it; put_capture_list relies on this when it tests its
        // pointer for null.
        return 6;
    }

private:
    struct Slot {
        const char* key = nullptr;
        std::size_t length = 0;
        char* value = nullptr;
    };
    // The slot holding k, else the empty slot where it would go (at most half the slots are used).
    std::size_t index_of(std::string_view k) const {
        // Linear probing: a taken slot with another key sends the search to the next one, wrapping
        // from the last slot to slot 0. The loop has no other bound; it ends because empty slots
        // always remain.
        for (std::size_t i = std::hash<std::string_view>{}(k) & mask_;; i = (i + 1) & mask_) {
            const Slot& slot = slots_[i];
            // The lengths are compared before the bytes, so a key that is only the beginning of
            // another does not match it.
            if (slot.key == nullptr || (slot.length == k.size() && std::memcmp(slot.key, k.data(), k.size()) == 0))
                return i;
        }
    }
    std::vector<Slot> slots_;
    std::size_t mask_ = 0;
    char* default_ = nullptr;
};

// The state one create call hands to its put_ helpers. They append to d, and on failure leave in
// failed_key the name that the create call traces.
struct Builder {
    const char* fn;           // builder's name for the traces
    const char* version;
    ULVLIST_handle_typ* params;
    DSECT* d;
    // Built from params as soon as the Builder is initialised, so params must be non-null by then
    // and must stay declared above this member. The create functions test it beforehand.
    Lookup lookup{params};
    const char* failed_key = nullptr;
};

// Appends one field: the parameter's value (a missing required key fails with the lookup's
// result), else the default.
int put_param(Builder& b, const char* key, int df_type, bool required, const char* dflt, const char* missing_msg,
              const char* append_msg, const char* field_name = nullptr) {
    char* value = nullptr;
    int rc = b.lookup.get(key, &value);
    // An entry "DEFAULT" in the list counts as found: it satisfies a required key and takes
    // precedence over dflt. Only when both the key and "DEFAULT" are missing does an optional
    // field get dflt.
    if (rc != 1) {
        if (required) {
            OS_DIAG_trace("%s\n", missing_msg);
            b.failed_key = key;
            return rc;
        }
        value = const_cast<char*>(dflt);
    }
    rc = DSECT_ONE_append_dsect_var(b.d, field_name != nullptr ? field_name : key, value, df_type);
    if (rc != 1) {
        OS_DIAG_trace("%s\n", append_msg);
        b.failed_key = key;
    }
    return rc;
}

// A numeric text over 9 characters is replaced.
int put_number(Builder& b, const char* key, const char* replacement, const char* append_msg) {
    char* value = nullptr;
    // A missing number is sent as "0", unless the list has a "DEFAULT" entry, whose value is then
    // used and checked like any other.
    const char* v = b.lookup.get(key, &value) == 1 ? value : "0";
    // The length of the text is tested, not its value: "123456789" passes, while "1234567890" and
    // "0000000001" are both replaced. The caller picks the replacement, the highest nine-digit
    // number for EXITCODE and SYSOUTSIZE and "0" for the two times.
    if (std::strlen(v) > static_cast<std::size_t>(DSECT_LIMIT_LONGEX_NUMBER_TEXT)) {
        OS_DIAG_trace("%s %s exceeds its maximum length", b.fn, key);
        v = replacement;
    }
    int rc = DSECT_ONE_append_dsect_var(b.d, key, v, DF_IVAR1);
    if (rc != 1) {
        OS_DIAG_trace("%s\n", append_msg);
        b.failed_key = key;
    }
    return rc;
}

// The concatenation of packed records below 32,769 bytes. Once a record does not fit, the
// records after it are dropped too: they are no longer built.
struct Concat {
    explicit Concat(const char* f) : fn(f) {}
    const char* fn;
    std::string out;
    // Counts only the records really packed into out. This number goes into the message, and the
    // reader takes exactly that many records, so it must not include dropped ones.
    int taken = 0;
    bool full = false;

    // Packs the record behind the others; 1, or the failure of the pack.
    int add(const DSECT& rec) {
        int size = 0;
        int rc = DSECT_ONE_evallen(&rec, &size);
        if (rc != 1) return rc;
        // The limit itself is already too much: with 32,700 bytes held, a record of 68 still fits
        // and one of 69 does not.
        if (out.size() + static_cast<std::size_t>(size) >= static_cast<std::size_t>(DSECT_LIMIT_NESTED_LIST_VAR)) {
            OS_DIAG_TRACE(4, "%s: reached the maximum size of %d bytes for a dsect field", fn,
                          DSECT_LIMIT_NESTED_LIST_VAR);
            full = true;
            // Running out of room is no failure: what was packed so far is still sent, and the
            // caller sees full and stops building records.
            return 1;
        }
        std::size_t at = out.size();
        // The pack is given one byte more than the measured size. That byte is cut off again
        // afterwards so that the records lie back to back, and a failed pack puts out back to its
        // earlier length.
        out.resize(at + static_cast<std::size_t>(size) + 1);
        rc = DSECT_ONE_pack_sized(&rec, size, out.data() + at, size + 1);
        out.resize(rc == 1 ? at + static_cast<std::size_t>(size) : at);
        if (rc == 1) ++taken;
        return rc;
    }
    void finish() const {
        OS_DIAG_TRACE(4, "%s: finished appending: msg_len - %d   count - %d", fn, static_cast<int>(out.size()), taken);
    }
};

// Appends the count of SETVAR records and, when there are any, the records themselves as one
// field. Both the digits of the count and the limit on variables change at version "10".
int put_setvar_list(Builder& b) {
    bool from10 = DSECT_version_cmp(b.version, "10") >= 0;
    int limit = from10 ? DSECT_LIMIT_SETVARS_FROM_10 : DSECT_LIMIT_SETVARS_BEFORE_10;
    Concat all(b.fn);
    int count = 0;
    DSECT setvar;
    for (ULVLIST_node* node = b.params->head; node != nullptr; node = node->next) {
        const char* key = GM_PARAM_entry_key(node->data);
        const char* value = GM_PARAM_entry_value(node->data);
        // Variables with an empty value are left out and do not use up the limit.
        if (std::strncmp(key, "%%", 2) != 0 || value[0] == '\0') continue;
        // Counts the variables met, including those passed over once the room is full, so it can
        // exceed all.taken. The limit below applies to this number, the message carries the other.
        ++count;
        if (!all.full) {
            // A record that cannot be built or packed ends the walk, not the build. Each build
            // starts the record afresh and keeps its room.
            if (DSECT_APPL_create_setvar(b.version, &setvar, key, value) != 1) break;
            if (all.add(setvar) != 1) break;
        }
        if (count >= limit) {
            OS_DIAG_TRACE(4, "%s: Reached the %d autoedit limit", b.fn, limit);
            break;
        }
    }
    // Reached from each way out of the loop, so the reused record is released once, here.
    DSECT_ONE_delete(&setvar);
    OS_DIAG_TRACE(4, "%s: finished creating setvar dsects. %d autoedits processed", b.fn, count);
    int rc;
    if (all.taken == 0) {
        OS_DIAG_TRACE(4, from10 ? "%s: appending DF_I4 setvar count." : "%s: appending DF_I3 setvar count.", b.fn);
        // With nothing packed, only a zero count is sent and the list field is left out; the
        // reader then takes no nested records.
        rc = DSECT_ONE_append_dsect_var(b.d, "DSECT_SETVAR_COUNT", "0000", from10 ? DF_I4 : DF_I3);
    } else {
        all.finish();
        char count_text[16];
        // Seven records give "0007" from version "10" on and "007" before, matching the field type
        // chosen on the next line.
        std::snprintf(count_text, sizeof count_text, from10 ? "%04d" : "%03d", all.taken);
        rc = DSECT_ONE_append_dsect_var(b.d, "DSECT_SETVAR_COUNT", count_text, from10 ? DF_I4 : DF_I3);
        // The list goes in only after the count succeeded, since the reader needs the count first
        // to know how many records follow. Its length is passed along with the data instead of
        // being found from a terminator.
        if (rc == 1)
            rc = DSECT_ONE_append_dsect_var_size(b.d, "DSECT_SETVAR_DSECT_LIST", all.out.data(),
                                                 static_cast<int>(all.out.size()), DF_DSECT_LIST);
    }
    if (rc != 1) {
        OS_DIAG_trace("%s\n", "Append SETVAR COUNT failed.");
        b.failed_key = "DSECT_SETVAR_COUNT";
    }
    return rc;
}

// Works like put_setvar_list for the "!!" entries, but only when the parameters declare captures
// through DSECT_CAPTURE_DEF_COUNT, and with a four-digit count in each case.
int put_capture_list(Builder& b) {
    char* def_count = nullptr;
    char count4[5] = {};
    if (b.lookup.get("DSECT_CAPTURE_DEF_COUNT", &def_count) == 1) {
        // At most four characters are copied into five zeroed bytes, so the text is always
        // terminated; "00123" becomes "0012".
        std::strncpy(count4, def_count, 4);
    }
    int rc;
    // The declared count only decides whether captures are sent at all; how many are sent comes
    // from the walk below. A missing, zero, negative or non-numeric count gives a bare zero count.
    if (def_count == nullptr || std::atoi(count4) <= 0) {
        OS_DIAG_TRACE(4, "%s: appending capture expr count.", b.fn);
        rc = DSECT_ONE_append_dsect_var(b.d, "DSECT_CAPTURE_EXPR_COUNT", "0000", DF_I4);
        if (rc != 1) {
            OS_DIAG_trace("%s\n", "Append CAPTURE EXPR COUNT failed.");
            b.failed_key = "DSECT_CAPTURE_EXPR_COUNT";
        }
        return rc;
    }
    OS_DIAG_TRACE(4, "DSECT_KEY_CAPTURE_EXPR_COUNT %s", count4);
    Concat all(b.fn);
    int count = 0;
    DSECT expr;
    for (ULVLIST_node* node = b.params->head; node != nullptr; node = node->next) {
        const char* key = GM_PARAM_entry_key(node->data);
        if (std::strncmp(key, "!!", 2) != 0) continue;
        ++count;
        if (!all.full) {
            // The name is sent without its "!!" mark, whereas a job variable keeps its "%%", by
            // which merge_setvars recognises it. Captures with an empty value are sent too.
            if (DSECT_APPL_create_capture_expr(b.version, &expr, key + 2, GM_PARAM_entry_value(node->data)) != 1) break;
            if (all.add(expr) != 1) break;
        }
        if (count >= DSECT_LIMIT_CAPTURE_EXPRS) {
            OS_DIAG_TRACE(4, "%s: Reached the %d capture expr limit", b.fn, DSECT_LIMIT_CAPTURE_EXPRS);
            break;
        }
    }
    DSECT_ONE_delete(&expr);
    all.finish();
    char count_text[16];
    std::snprintf(count_text, sizeof count_text, "%04d", all.taken);
    // Appended even when the walk packed nothing, so the count field is present in either case;
    // the list field follows only for a count above zero.
    rc = DSECT_ONE_append_dsect_var(b.d, "DSECT_CAPTURE_EXPR_COUNT", count_text, DF_I4);
    if (rc != 1) {
        OS_DIAG_trace("%s\n", "Append CAPTURE EXPR COUNT failed.");
        b.failed_key = "DSECT_CAPTURE_EXPR_COUNT";
        return rc;
    }
    if (all.taken > 0) {
        // The capture list travels under the SETVAR list's variable name.
        rc = DSECT_ONE_append_dsect_var_size(b.d, "DSECT_SETVAR_DSECT_LIST", all.out.data(),
                                             static_cast<int>(all.out.size()), DF_DSECT_LIST);
        if (rc != 1) b.failed_key = "DSECT_SETVAR_DSECT_LIST";
    }
    return rc;
}

// The most fields a job-started or job-ended record has: room for them is taken at once.
constexpr std::size_t kJobStateFields = 20;

int begin(Builder& b, int type) {
    int rc = DSECT_KIND_build_begin(b.d, type, nullptr);
    if (rc != 1) return rc;
    b.d->vars.reserve(kJobStateFields);
    std::size_t n = b.version != nullptr ? std::strlen(b.version) : 0;
    // The record keeps at most two characters of the version plus a terminator.
    if (n > 2) n = 2;
    std::memcpy(b.d->version, b.version, n);
    b.d->version[n] = '\0';
    return 1;
}

}  // namespace

// Builds the job-ended record. The first step that fails ends the build, and its result is
// returned after d has been deleted, so the caller is not left with a half-filled record.
int DSECT_APPL_create_longex(const char* version, ULVLIST_handle_typ* params, DSECT* d) {
    static const char* const kFn = "DSECT_APPL_create_longex";
    OS_DIAG_TRACE(4, "DSECT_APPL_create_longex");
    // Tested before the Builder exists, because its Lookup walks params at once.
    if (params == nullptr || version == nullptr) return 2;
    Builder b{kFn, version, params, d};
    int rc = begin(b, DSECT_TYPE_LONGEX);
    if (rc != 1) return rc;
    // The same switch at version "07" as in the EXITMSG row of the reader table; the two have to
    // change together.
    const int exitmsg_type = DSECT_version_cmp(version, "07") >= 0 ? DF_VAR3 : DF_VAR2;
    // The loop runs once and only gives the steps a common exit: a break leaves with the failing
    // rc and skips the fields behind it.
    do {
        // PROCID may be missing here and is then sent empty, while create_shexit insists on it.
        if ((rc = put_param(b, "PROCID", procid_type(version), false, "", nullptr, "Append PROCID failed.")) != 1) break;
        if ((rc = put_param(b, "TASKTYPE", DF_C1, true, nullptr, "TASKTYPE not found.", "Append TASKTYPE failed.")) != 1) break;
        if ((rc = put_param(b, "ORDERNO", DF_B5, true, nullptr, "ORDERNO not found.", "Append ORDERNO failed.")) != 1) break;
        if ((rc = put_param(b, "RUNNO", DF_I5, true, nullptr, "RUNNO not found", "Append RUNNO failed.")) != 1) break;
        if ((rc = put_param(b, "JOBSTATUS", DF_C1, true, nullptr, "JOBSTATUS not found.", "Append JOBSTATUS failed.")) != 1) break;
        if ((rc = put_param(b, "EXITSTATUS", DF_C1, false, "N", nullptr, "Append EXITSTATUS failed.")) != 1) break;
        if ((rc = put_number(b, "EXITCODE", "999999999", "Append EXITCODE failed.")) != 1) break;
        if ((rc = put_param(b, "EXITMSG", exitmsg_type, false, "", nullptr, "Append EXITMSG failed.")) != 1) break;
        if ((rc = put_number(b, "SYSOUTSIZE", "999999999", "Append SYSOUT_SIZE failed.")) != 1) break;
        if ((rc = put_number(b, "CPUUSED", "0", "Append CPU_USED failed.")) != 1) break;
        if ((rc = put_number(b, "ELAPSEDTIME", "0", "Append ELAPSED_TIME failed.")) != 1) break;
        if ((rc = put_param(b, "DSECT_ON_MATCH", DF_VAR4, false, "", nullptr, "Append ON_MATCH failed.")) != 1) break;
        // Matches the reader table's gate on END_TIME: version "01" has no such field, later
        // versions require it.
        if (DSECT_version_cmp(version, "01") > 0 &&
            (rc = put_param(b, "END_TIME", DF_C14, true, nullptr, "END_TIME not found.", "Append END_TIME failed.")) != 1)
            break;
        // Later versions add their fields at the end: the SETVAR list from "06", CM_STATUS from
        // "09" and the captures from "11". A version "09" record thus ends with CM_STATUS, and an
        // earlier one never carries it.
        if (DSECT_version_cmp(version, "06") >= 0 && (rc = put_setvar_list(b)) != 1) break;
        if (DSECT_version_cmp(version, "09") >= 0 &&
            (rc = put_param(b, "CM_STATUS", DF_VAR2, false, "", nullptr, "Append CM_STATUS failed.")) != 1)
            break;
        if (DSECT_version_cmp(version, "11") >= 0 && (rc = put_capture_list(b)) != 1) break;
    } while (false);
    if (rc != 1) {
        OS_DIAG_TRACE(4, "Error-key:%s", b.failed_key != nullptr ? b.failed_key : "");
        DSECT_ONE_delete(d);
    } else {
        trace_record(d);
    }
    OS_DIAG_TRACE(4, "%s: Exiting  rc - %d", kFn, rc);
    return rc;
}

// Builds the job-started record with the same helpers and the same failure handling as
// create_longex. It has no exit values and no captures, and each of its fixed fields is required,
// PROCID included.
int DSECT_APPL_create_shexit(const char* version, ULVLIST_handle_typ* params, DSECT* d) {
    static const char* const kFn = "DSECT_APPL_create_shexit";
    OS_DIAG_TRACE(4, "DSECT_APPL_create_shexit");
    if (params == nullptr || version == nullptr) return 2;
    Builder b{kFn, version, params, d};
    int rc = begin(b, DSECT_TYPE_SHEXIT);
    if (rc != 1) return rc;
    do {
        if ((rc = put_param(b, "PROCID", procid_type(version), true, nullptr, "PROCID not found.", "Append PROCID failed.")) != 1) break;
        if ((rc = put_param(b, "TASKTYPE", DF_C1, true, nullptr, "TASKTYPE not found.", "Append TASKTYPE failed.")) != 1) break;
        if ((rc = put_param(b, "ORDERNO", DF_B5, true, nullptr, "ORDERNO not found.", "Append ORDERNO failed.")) != 1) break;
        if ((rc = put_param(b, "RUNNO", DF_I5, true, nullptr, "RUNNO not found.", "Append RUNNO failed.")) != 1) break;
        if ((rc = put_param(b, "JOBSTATUS", DF_C1, true, nullptr, "JOBSTATUS not found.", "Append JOBSTATUS failed.")) != 1) break;
        if (DSECT_version_cmp(version, "01") > 0 &&
            (rc = put_param(b, "START_TIME", DF_C14, true, nullptr, "START_TIME not found.", "Append START_TIME failed.")) != 1)
            break;
        if (DSECT_version_cmp(version, "06") >= 0 && (rc = put_setvar_list(b)) != 1) break;
        if (DSECT_version_cmp(version, "09") >= 0 &&
            (rc = put_param(b, "CM_STATUS", DF_VAR2, false, "", nullptr, "Append CM_STATUS failed.")) != 1)
            break;
    } while (false);
    if (rc != 1) {
        OS_DIAG_TRACE(2, "Error- key:%s", b.failed_key != nullptr ? b.failed_key : "");
        DSECT_ONE_delete(d);
    }
    OS_DIAG_TRACE(4, "%s: Exiting  rc - %d", kFn, rc);
    return rc;
}

// Chooses the builder from the number in the list's DSECT_TYPE entry. Without that entry, or for a
// type other than these two, it returns 2 and leaves d untouched.
int DSECT_APPL_create(const char* version, ULVLIST_handle_typ* params, DSECT* d) {
    char* type = nullptr;
    if (dsect_io::list_get_ptr(params, "DSECT_TYPE", &type) != 1) {
        OS_DIAG_TRACE(4, "%s : cannot get DSECT_KEY_DSECT_TYPE from the dsect", "DSECT_APPL_create");
        return 2;
    }
    switch (std::atoi(type)) {
        case DSECT_TYPE_LONGEX: return DSECT_APPL_create_longex(version, params, d);
        case DSECT_TYPE_SHEXIT: return DSECT_APPL_create_shexit(version, params, d);
        default: return 2;
    }
}

// Builds the small name and value record that put_capture_list packs into its list. The layout is
// the same for each version, and on a failed append the record is deleted before returning.
int DSECT_APPL_create_capture_expr(const char* version, DSECT* d, const char* name, const char* value) {
    (void)version;
    int rc = DSECT_KIND_build_begin(d, DSECT_TYPE_CAPTURE_EXPR, nullptr);
    if (rc != 1) return rc;
    if ((rc = DSECT_ONE_append_dsect_var(d, "DSECT_VARIABLE_NAME", name, DF_VAR4)) != 1) {
        OS_DIAG_trace("%s\n", "Append VARNAME failed.");
        DSECT_ONE_delete(d);
        return rc;
    }
    if ((rc = DSECT_ONE_append_dsect_var(d, "DSECT_VARIABLE_VALUE", value, DF_VAR4)) != 1) {
        OS_DIAG_trace("%s\n", "Append VARVALUE failed.");
        DSECT_ONE_delete(d);
        return rc;
    }
    return 1;
}

// The read is bounded by d->size, not by end, which is why end is ignored here and in the two
// readers below.
int DSECT_APPL_unpack_longex(const char* version, DSECT* d, const char* text, const char* end) {
    (void)end;
    return read_job_state(version, d, text, kLongexHead, std::size(kLongexHead), "SETVARS operation failed.");
}

int DSECT_APPL_unpack_shexit(const char* version, DSECT* d, const char* text, const char* end) {
    (void)end;
    return read_job_state(version, d, text, kShexitHead, std::size(kShexitHead), "SETVAR operation failed.");
}

// Reads PROCID and the three fields behind it. There is no nested list, so the version matters
// only for the form of the fields.
int DSECT_APPL_unpack_procid(const char* version, DSECT* d, const char* text, const char* end) {
    (void)end;
    const char* rec_end = text + d->size;
    const char* pos = text + DSECT_PREFIX_LEN;
    int rc = read_procid(version, d, &pos, rec_end);
    if (rc != 1) return rc;
    return DSECT_KIND_read_fields(version, d, &pos, rec_end, kProcidTail, std::size(kProcidTail), kGetChar);
}
