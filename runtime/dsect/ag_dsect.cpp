/*
 * Turns records into parameter lists or attribute arrays, and parameter lists into attribute
 * arrays and back. The attribute builders share one pattern: empty the output, allocate the array,
 * fill it through make_attr, and set the count only when all attributes are made; a failure on the
 * way frees what exists. Names beginning "DSECT_" are internal and are left out of attribute
 * arrays, except for the SaaS marker. Loading a module's configuration chains the steps: check the
 * name, map it, load the table into a temporary list, convert that, free it. Success is 1
 * throughout, so results are compared with 1 and not tested for zero.
 */
#include "runtime/dsect/ag_dsect.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string_view>
#include <vector>

#include "runtime/core/gm_param_entry.h"
#include "runtime/core/os_diag.h"
#include "runtime/core/gm_param.h"
#include "runtime/core/ulv_private.h"
#include "runtime/dsect/dsect_appl_io.h"

namespace {

// Whether the name begins "DSECT_" (compared byte by byte: a shorter name differs at its end).
bool is_dsect_name(const char* name) {
    // sizeof counts the terminator, so i + 1 < sizeof compares exactly the six characters of the
    // prefix. A short name such as "DS" fails at its own NUL, and nothing after that is read.
    static constexpr char kPrefix[] = "DSECT_";
    for (std::size_t i = 0; i + 1 < sizeof kPrefix; ++i) {
        if (name[i] != kPrefix[i]) return false;
    }
    return true;
}

// Parameter values are passed through here with their names before they are traced; a new trace
// line that prints a value should do the same.
const char* shown(const char* name, const char* value) { return ULVAPI_UTILS_traceable_value(nullptr, name, value); }

// One attribute in one block: name, NUL, value (value_size - 1 bytes), NUL.
bool make_attr(Attr* a, const char* name, const char* value, std::size_t vlen, std::uint16_t value_size) {
    std::size_t nlen = std::strlen(name);
    // The larger of the two sizes is taken, so a value longer than its declared size still fits
    // with its NUL. For name "HOST", value "abc" and value_size 10, room is 10, the block is 15
    // bytes, the value starts at offset 5 and 7 zero bytes follow it.
    std::size_t room = vlen + 1 > value_size ? vlen + 1 : value_size;
    char* block = static_cast<char*>(dsect_io::alloc(nlen + 1 + room));
    if (block == nullptr) return false;
    std::memcpy(block, name, nlen + 1);
    std::memcpy(block + nlen + 1, value, vlen);
    std::memset(block + nlen + 1 + vlen, 0, room - vlen);
    a->name = block;
    // The value points into the name's block, so only name may be passed to free. When the
    // allocation fails, none of the three fields is written.
    a->value = block + nlen + 1;
    a->value_size = value_size;
    return true;
}

// The number made is passed in because out->count is still 0 while a list is being built, and
// array slots from made onward are uninitialised.
void free_attrs(AttrList* out, int made) {
    for (int i = 0; i < made; ++i) std::free(out->Attributes[i].name);
    std::free(out->Attributes);
    out->Attributes = nullptr;
    out->count = 0;
    out->current = 0;
}

// Applied to the name given by the caller and again to the one it is mapped to. "APPL1" and "a.b"
// pass; an empty name, "a/b" and "a..b" do not. The null test must stay first, as the later tests
// read the string.
bool table_name_ok(const char* name) {
    return name != nullptr && name[0] != '\0' && std::strchr(name, '/') == nullptr &&
           std::strchr(name, '\\') == nullptr && std::strstr(name, "..") == nullptr;
}

// A conversion that could not make an attribute frees what it made: a list missing an
// attribute must not pass for a whole one.
int fail_conversion(const char* function, const char* error_text, AttrList* out, int made) {
    OS_DIAG_trace("%s: Malloc Failed", function);
    OS_DIAG_trace("%s", error_text);
    free_attrs(out, made);
    return 2;
}

// The keys of a list as a set of a list entry compares them: their first GM_PARAM_KEY_SIZE - 1
// characters. The texts are not copied: they must outlive the set.
class KeySet {
public:
    // Room is a power of two, so the mask can replace a modulo, and at least twice most, so add
    // always meets an empty slot and its loop ends. For most 20 it grows 16, 32, 64 and the mask
    // is 63. With most 0 there are no slots and add must not be called.
    explicit KeySet(std::size_t most) {
        std::size_t room = 16;
        while (room < 2 * most) room <<= 1;
        if (most > 0) slots_.assign(room, std::string_view{});
        mask_ = room - 1;
    }
    // true when the key was not in the set (it is now).
    bool add(const char* key) {
        const std::string_view k(key, ::strnlen(key, GM_PARAM_KEY_SIZE - 1));
        for (std::size_t i = std::hash<std::string_view>{}(k) & mask_;; i = (i + 1) & mask_) {
            std::string_view& slot = slots_[i];
            // A free slot is known by its null data pointer, not by a length of 0, so the empty
            // key can be stored like any other.
            if (slot.data() == nullptr) {
                slot = k;
                return true;
            }
            if (slot == k) return false;
        }
    }

private:
    std::vector<std::string_view> slots_;
    std::size_t mask_ = 0;
};

// The level is tested first, so the array is not walked for a trace nobody wants.
// AG_DSECT_print_attr traces without a level of its own, hence the level set around it and put to
// 0 afterwards.
void trace_made_list(AttrList* out) {
    if (!OS_DIAG_level_wanted(4)) return;
    OS_DIAG_set_msg_level(4);
    AG_DSECT_print_attr(out);
    OS_DIAG_set_msg_level(0);
}

}  // namespace

int AG_DSECT_set_dsect_type(ULVLIST_handle_typ* params, unsigned type) {
    // The largest 32-bit value, 4294967295, needs 11 bytes with its NUL.
    char text[16];
    std::snprintf(text, sizeof text, "%u", type);
    return dsect_io::list_set(params, "DSECT_TYPE", text);
}

int AG_DSECT_get_dsect_type(ULVLIST_handle_typ* params) {
    char* value = nullptr;
    if (dsect_io::list_get_ptr(params, "DSECT_TYPE", &value) != 1) return 0;
    // Text that does not start with a number also gives 0, so the caller cannot tell it from a
    // missing entry.
    return std::atoi(value);
}

int AG_DSECT_dsect2list(DSECT* d, ULVLIST_handle_typ* params) {
    if (d == nullptr || params == nullptr) return 2;
    // Set before the keys are collected, so DSECT_TYPE is among them and a variable of that name
    // goes through list_set instead of being appended as a second entry.
    int rc = AG_DSECT_set_dsect_type(params, static_cast<unsigned>(d->type));
    if (rc != 1) return rc;
    // The keys the list holds, known without a walk of the list per variable: those it held
    // before, copied (a set may put a node of its own in an entry's place), and those added since.
    std::size_t held_count = 0;
    for (const ULVLIST_node* n = params->head; n != nullptr; n = n->next) ++held_count;
    // One fixed slot per node, sized once: keys holds views into this buffer, so it must not be
    // resized while keys is in use.
    std::vector<char> held(held_count * GM_PARAM_KEY_SIZE);
    KeySet keys(held_count + d->vars.size());
    char* slot = held.data();
    for (const ULVLIST_node* n = params->head; n != nullptr; n = n->next, slot += GM_PARAM_KEY_SIZE) {
        const char* key = GM_PARAM_entry_key(n->data);
        // Bounded by the blob's length as well as the key size, which leaves the last byte of the
        // slot for the NUL.
        const std::size_t length = ::strnlen(key, std::min<std::size_t>(n->len, GM_PARAM_KEY_SIZE - 1));
        std::memcpy(slot, key, length);
        slot[length] = '\0';
        // The result is ignored: a list may hold the same key twice, and the second add changes
        // nothing.
        keys.add(slot);
    }
    for (const DSECT_VAR& v : d->vars) {
        if (v.df_type == DF_DSECT_LIST) continue;
        OS_DIAG_TRACE(6, "Key:'%s', Val:'%s'", v.name, shown(v.name, v.value()));
        // Tested before keys.add, so repeated "%%" names each become an entry of their own. For an
        // ordinary new name given twice, the first is appended and the second goes through
        // list_set.
        if (std::strncmp(v.name, "%%", 2) == 0) {
            rc = dsect_io::list_append(params, v.name, v.value());
        } else if (keys.add(v.name)) {
            // A key the list does not hold yet: a set would walk it to append at its end.
            rc = dsect_io::list_append(params, v.name, v.value());
        } else {
            rc = dsect_io::list_set(params, v.name, v.value());
        }
        // Stops at the first failure; entries already written stay in params.
        if (rc != 1) return rc;
    }
    return 1;
}

int AG_DSECT_dsect2attr(DSECT* d, AttrList* out) {
    static const char* const kFn = "AG_DSECT_dsect2attr";
    if (d == nullptr || out == nullptr) return 2;
    out->count = 0;
    out->current = 0;
    out->Attributes = nullptr;
    // An upper bound: variables with internal names are skipped below, so the array may have
    // unused slots at its end. If every name is skipped, an array with count 0 remains, which
    // AG_DSECT_release_attr frees.
    int n = static_cast<int>(d->vars.size());
    OS_DIAG_TRACE(4, "DSECT count: %d", n);
    if (n == 0) return 1;
    out->Attributes = static_cast<Attr*>(dsect_io::alloc(sizeof(Attr) * static_cast<std::size_t>(n)));
    if (out->Attributes == nullptr) {
        OS_DIAG_trace("%s: malloc failed", kFn);
        return 2;
    }
    int made = 0;
    for (const DSECT_VAR& v : d->vars) {
        if (is_dsect_name(v.name)) continue;
        if (!make_attr(&out->Attributes[made], v.name, v.value(), v.data.size(), v.value_len)) {
            return fail_conversion(kFn, "Error occurred", out, made);
        }
        ++made;
    }
    out->count = made;
    trace_made_list(out);
    return 1;
}

int AG_DSECT_list2attr(ULVLIST_handle_typ* params, AttrList* out) {
    static const char* const kFn = "AG_DSECT_list2attr";
    if (params == nullptr || out == nullptr) return 2;
    out->count = 0;
    out->current = 0;
    out->Attributes = nullptr;
    // Read once, so the count and the fill below cannot disagree about the extra attribute.
    bool saas = GM_PARAM_is_SAAS_on() == 1;
    int n = 0;
    for (ULVLIST_node* node = params->head; node != nullptr; node = node->next) {
        // This test must match the one in the second loop, because the array is sized by it.
        // Entries DSECT_TYPE, HOST and PORT in SaaS mode give n = 3: HOST, PORT and the marker.
        if (!is_dsect_name(GM_PARAM_entry_key(node->data))) ++n;
    }
    if (saas) {
        OS_DIAG_TRACE(4, "SAAS is ON");
        ++n;
    }
    if (n == 0) return 1;
    out->Attributes = static_cast<Attr*>(dsect_io::alloc(sizeof(Attr) * static_cast<std::size_t>(n)));
    if (out->Attributes == nullptr) {
        OS_DIAG_trace("%s: malloc failed", kFn);
        return 2;
    }
    int made = 0;
    for (ULVLIST_node* node = params->head; node != nullptr; node = node->next) {
        const char* key = GM_PARAM_entry_key(node->data);
        if (is_dsect_name(key)) continue;
        const char* value = GM_PARAM_entry_value(node->data);
        OS_DIAG_TRACE(6, "Parameter -> Key:'%s', Value:'%s'", key, shown(key, value));
        std::size_t vlen = std::strlen(value);
        if (!make_attr(&out->Attributes[made], key, value, vlen, static_cast<std::uint16_t>(vlen + 1))) {
            return fail_conversion(kFn, "Error occured", out, made);
        }
        ++made;
    }
    if (saas) {
        OS_DIAG_TRACE(4, "Adding SAAS key:'%s' and value: '%s' to AG_DSECT_list2attr", "DSECT_IS_SAAS_ON", "Y");
        // The loop above drops an entry of this name, so the marker appears once at most and
        // follows the mode, not the list's content. The 1 is the length of "Y", the 2 its size
        // with the NUL.
        if (!make_attr(&out->Attributes[made], "DSECT_IS_SAAS_ON", "Y", 1, 2)) {
            return fail_conversion(kFn, "Error occured", out, made);
        }
        ++made;
    }
    out->count = made;
    trace_made_list(out);
    return 1;
}

int AG_DSECT_attr2list(AttrList* in, ULVLIST_handle_typ* params, int replace) {
    static const char* const kFn = "AG_DSECT_attr2list";
    if (in == nullptr || params == nullptr) return 2;
    int rc = 1;
    // The first failing set ends the loop and its code is returned; attributes already set stay.
    // An empty array gives 1.
    for (int i = 0; i < in->count && rc == 1; ++i) {
        const Attr& a = in->Attributes[i];
        if (a.name == nullptr) continue;
        const char* value = a.value != nullptr ? a.value : "";
        char* old = nullptr;
        // old only shows that a lookup succeeds; its text is not used, and it is not read after
        // the delete.
        if (replace == 1 && dsect_io::list_get_ptr(params, a.name, &old) == 1 && old != nullptr) {
            // A DEFAULT entry stands in for a missing key in lookups; only the key itself moves.
            if (dsect_io::list_delete(params, a.name) == 1)
                OS_DIAG_TRACE(5, "%s: Key '%s' exist in list and will be replaced", kFn, a.name);
        }
        rc = dsect_io::list_set(params, a.name, value);
        OS_DIAG_TRACE(6, "%s: Add -> Key:'%s', Value:'%s'; rc=%d", kFn, a.name, shown(a.name, value), rc);
    }
    return rc;
}

int AG_DSECT_param2attr(const char* be_name, AttrList* out) {
    static const char* const kFn = "AG_DSECT_param2attr";
    OS_DIAG_TRACE(4, "%s: Starting for be_name %s", kFn, be_name != nullptr ? be_name : "");
    // The name is checked before it is used in a lookup or as a table name. Until
    // AG_DSECT_list2attr runs, out is not written, so after an earlier failure it holds whatever
    // the caller had put there.
    if (out == nullptr || !table_name_ok(be_name)) {
        OS_DIAG_trace("%s: '%s' cannot name a configuration table", kFn, be_name != nullptr ? be_name : "");
        return 2;
    }
    char table[2048] = {};
    std::snprintf(table, sizeof table, "%s", be_name);
    char mapped[GM_PARAM_GET_SIZE] = {};
    if (GM_PARAM_subtable_get("APPLMAP", "APPLTYPE", be_name, mapped) == 1 && mapped[0] != '\0') {
        // The mapped name replaces be_name as the table to load, so it has to pass the same check.
        if (!table_name_ok(mapped)) {
            OS_DIAG_trace("%s: '%s' cannot name a configuration table", kFn, mapped);
            return 2;
        }
        OS_DIAG_TRACE(3, "%s: be_name %s is mapped to %s. Loading mapped config", kFn, be_name, mapped);
        std::snprintf(table, sizeof table, "%s", mapped);
    }
    ULVLIST_handle_typ list{};
    int rc = dsect_io::load_table(&list, table);
    if (rc != 1) return rc;
    char* cv = nullptr;
    // The table's own CODE_VERSION wins; the CONFIG value only fills the gap, and a missing one
    // becomes an empty text rather than a failure.
    if (dsect_io::list_get_ptr(&list, "CODE_VERSION", &cv) != 1) {
        char value[GM_PARAM_GET_SIZE] = {};
        if (GM_PARAM_get("CONFIG", "CODE_VERSION", value) != 1) value[0] = '\0';
        dsect_io::list_set(&list, "CODE_VERSION", value);
    }
    rc = AG_DSECT_list2attr(&list, out);
    // The attributes hold their own copies of the texts, so the list can be freed whether the
    // conversion worked or not.
    ULVLIST_clear(&list);
    return rc;
}

int AG_DSECT_delete_entry_prefix(ULVLIST_handle_typ* from, ULVLIST_handle_typ* to, const char* prefix, int len) {
    if (from == nullptr || to == nullptr || prefix == nullptr || len < 0) return 2;
    // Each entry is made as an append makes it, in a list of its own, and linked after the last
    // node of to, which is kept: appending to to itself would walk it whole for every entry.
    ULVLIST_node* tail = to->head;
    while (tail != nullptr && tail->next != nullptr) tail = tail->next;
    int seen = 0;
    // Taken before anything is linked: if from and to are the same list, the copies land at the
    // end of the list being walked, and without this bound the loop would go on to copy its own
    // copies.
    int count = ULVLIST_count(from);
    for (ULVLIST_node* node = from->head; node != nullptr && seen < count; node = node->next, ++seen) {
        const char* key = GM_PARAM_entry_key(node->data);
        // With len 0 every name matches, so nothing is copied. The entries of from are only read;
        // neither they nor the skipped ones are removed.
        if (std::strncmp(key, prefix, static_cast<std::size_t>(len)) == 0) continue;
        ULVLIST_handle_typ one{};
        ULVLIST_init(&one);
        int rc = dsect_io::list_append(&one, key, GM_PARAM_entry_value(node->data));
        if (rc != 1 || one.head == nullptr) {
            ULVLIST_clear(&one);
            OS_DIAG_TRACE(4, "Failed to check through all key/val of dsect list.");
            // A result of 1 without a node is turned into 2, so it does not read as success.
            // Entries linked earlier stay in to.
            return rc != 1 ? rc : 2;
        }
        ULVLIST_node* made = one.head;
        // Ownership of the node passes to to here. The local handle still points at it and must
        // not be cleared, as that would free a node now in use.
        ULV_list_link_last(to, tail, made);
        tail = made;
    }
    return 1;
}

int AG_DSECT_print_attr(AttrList* list) {
    OS_DIAG_trace("AG_DSECT_print_attr");
    if (list == nullptr || list->Attributes == nullptr) return 1;
    OS_DIAG_trace("Attributes begin");
    for (int i = 0; i < list->count; ++i) {
        const Attr& a = list->Attributes[i];
        // Names are padded to 8 characters but not cut; values are cut at 500.
        OS_DIAG_trace("\t'%-*s' = '%.500s'", 8, a.name != nullptr ? a.name : "", shown(a.name, a.value));
    }
    OS_DIAG_trace("Attributes end");
    return 1;
}

int AG_DSECT_release_attr(AttrList* list) {
    if (list != nullptr && list->count <= 0 && list->Attributes != nullptr) {
        // An array without attributes is freed here: the runtime's release leaves it alone.
        std::free(list->Attributes);
        // Cleared so that the release below does not meet the freed array.
        list->Attributes = nullptr;
    }
    // The runtime reports success as 0; this maps it to the 1 and 2 used here.
    return ULVAPI_utils_release_attr(list) == 0 ? 1 : 2;
}
