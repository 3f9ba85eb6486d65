// The LIST object: the data-open call reads the request XML, picks the builder of its action,
// which turns one SAP table of the connection's version object into entries; the data-read call
// hands the reply out one XML piece per call; the data-close call frees the handle.
#include "lists/be_list.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <iterator>
#include <memory>
#include <new>
#include <string>
#include <tuple>
#include <vector>

#include "common/be_common.h"
#include "transport/be_common_exec.h"
#include "entry/be_entry.h"
#include "lists/be_request.h"
#include "common/be_trace.h"
#include "objects/kestrio.h"
#include "runtime/core/gm_param_entry.h"
#include "runtime/core/gm_str.h"
#include "runtime/core/gm_time.h"
#include "runtime/core/gm_xml.h"

// The compact entry store: the kept cells of the entries (per entry a cell count, then per cell
// its length and bytes) in blocks that are filled one after the other and never move (a long
// list is not copied as it grows), and the start of each entry in them. An entry lies whole in
// one block; blocks grow from 4 KB to 64 KB, so a short list stays small.
struct be_list_entries {
    static constexpr std::size_t kFirstBlock = 4 * 1024;
    static constexpr std::size_t kLargestBlock = 64 * 1024;   // more than the largest entry record
    // Owns the bytes that starts points into. When this vector grows, the block pointers move but
    // the blocks do not, so the entry starts stay valid.
    std::vector<std::unique_ptr<unsigned char[]>> blocks;
    std::size_t size = 0;   // bytes of the last block
    std::size_t used = 0;   // bytes filled in it
    // Points at the cell count byte of each entry, in the order of appending. The pointers own
    // nothing and live as long as the blocks.
    std::vector<const unsigned char*> starts;
};
// Counts one byte for the number of cells and, per cell, one length byte and the text. The length
// byte also holds a cell to 255 characters, a limit this check does not cover, so raising
// BE_LIST_CELL_TEXT_MAX above that needs another record layout.
static_assert(1 + BE_LIST_MAX_VALUES * (1 + BE_LIST_CELL_TEXT_MAX) <= be_list_entries::kLargestBlock,
              "an entry record fits in one block");

namespace {

constexpr const char* kSapTable = "DATA\\SAP.dat";
constexpr int kMaxEntriesValueMax = 32;
constexpr int kChunkSize = 1000;             // characters of a configuration-manager chunk
constexpr int kPlainValuesMax = 7;           // values of an entry outside the two usage lists
constexpr int kAttrTextMax = 2048;           // a request value copied for use

// ---------------------------------------------------------------------------------------------
// Handle and entries
// ---------------------------------------------------------------------------------------------

void copy_tag(char* tag, const char* name) { BE_COMMON_copy_cut(tag, BE_LIST_TAG_SIZE, name); }

// Sets the description of a list: parent tag (none for nullptr), value tags, no trailer.
void set_list_data(list_handle* handle, const char* parent, const char* const* tags, int count) {
    list_data_typ& d = handle->list_data;
    copy_tag(d.parent_tag, parent != nullptr ? parent : "");
    d.trailer_tag[0] = '\0';
    d.num_of_values = static_cast<std::int16_t>(count);
    for (int i = 0; i < count; ++i) copy_tag(d.value_tags[i], tags[i]);
}

}  // namespace

// A cell left blank holds no NUL, so BE_LIST_append_entry stores it as BE_LIST_CELL_TEXT_MAX
// spaces and not as an empty text.
void BE_LIST_entry_blank(char* entry) {
    std::memset(entry, ' ', 8 * BE_LIST_CELL_SIZE);
    std::memset(entry + 8 * BE_LIST_CELL_SIZE, 0, BE_LIST_ENTRY_SIZE - 8 * BE_LIST_CELL_SIZE);
}

// Here a cell that is never set is delivered as an empty text.
void BE_LIST_entry_empty(char* entry) { std::memset(entry, 0, BE_LIST_ENTRY_SIZE); }

// A null value leaves the cell as the start of the entry set it, so builders can pass a missing
// row field straight in. With width 8, "ABCDEFGHIJ" is kept as "ABCDEFGH" and a NUL.
void BE_LIST_set_cell(char* entry, int cell, int width, const char* value) {
    if (entry == nullptr || value == nullptr || cell < 0 || cell >= BE_LIST_MAX_VALUES) return;
    // As "%.*s" with the width: at most w characters, up to the value's NUL, then a NUL.
    const auto w = static_cast<std::size_t>(std::clamp(width, 0, BE_LIST_CELL_TEXT_MAX));
    const std::size_t n = strnlen(value, w);
    char* out = entry + static_cast<std::size_t>(cell) * BE_LIST_CELL_SIZE;
    std::memcpy(out, value, n);
    out[n] = '\0';
}

// Packs the wide entry into one record of the store. With two values, "AB" and an empty text, the
// record is the count 2, the length 2, the letters A and B, and the length 0: five bytes. The
// caller's entry is not kept, so the builders reuse theirs for the next row.
int BE_LIST_append_entry(list_handle* handle, const char* entry, int length, ULVError* err) {
    if (handle == nullptr || entry == nullptr || length < 0) return 1;
    // The cells a read can show: the values, and the trailer cell when the list has a trailer.
    int cells = std::clamp<int>(handle->list_data.num_of_values, 1, BE_LIST_MAX_VALUES);
    if (handle->list_data.trailer_tag[0] != '\0') cells = std::min(cells + 1, BE_LIST_MAX_VALUES);
    // A cell counts when the entry reaches into it at all, hence the rounding up. A shorter entry
    // simply gives fewer cells.
    cells = std::min(cells, (length + BE_LIST_CELL_SIZE - 1) / BE_LIST_CELL_SIZE);
    std::size_t lengths[BE_LIST_MAX_VALUES];
    std::size_t record = 1;
    for (int i = 0; i < cells; ++i) {
        const std::size_t room = std::min<std::size_t>(BE_LIST_CELL_TEXT_MAX,
                                                       static_cast<std::size_t>(length - i * BE_LIST_CELL_SIZE));
        // Bounded, because a blank cell has no NUL and an unbounded search would run on into the
        // next cells.
        lengths[i] = strnlen(entry + static_cast<std::size_t>(i) * BE_LIST_CELL_SIZE, room);
        record += 1 + lengths[i];
    }
    try {
        // The store is made with the first entry, so a list without entries keeps a null ItTable,
        // which BE_LIST_entry_count reads as 0.
        if (handle->ItTable == nullptr) handle->ItTable = new be_list_entries;
        be_list_entries& store = *handle->ItTable;
        // Room for the new start is made before the record is written. The push_back at the end
        // then needs no memory, so a failed allocation cannot leave a written record without its
        // start.
        if (store.starts.size() == store.starts.capacity())
            store.starts.reserve(std::max<std::size_t>(64, 2 * store.starts.capacity()));
        // A record that does not fit in the rest of the last block opens a new one, and the rest
        // stays unused. This keeps a record in one piece.
        if (store.blocks.empty() || store.used + record > store.size) {
            std::size_t size = store.blocks.empty() ? be_list_entries::kFirstBlock : 2 * store.size;
            // Blocks double from 4 KB up to 64 KB, but never fall below the record at hand: a
            // first record of 6,000 bytes gets a block of 6,000 bytes and not of 4,096.
            size = std::max(std::min(size, be_list_entries::kLargestBlock), record);
            store.blocks.emplace_back(new unsigned char[size]);
            store.size = size;
            store.used = 0;
        }
        unsigned char* p = store.blocks.back().get() + store.used;
        const unsigned char* start = p;
        *p++ = static_cast<unsigned char>(cells);
        for (int i = 0; i < cells; ++i) {
            *p++ = static_cast<unsigned char>(lengths[i]);
            std::memcpy(p, entry + static_cast<std::size_t>(i) * BE_LIST_CELL_SIZE, lengths[i]);
            p += lengths[i];
        }
        store.used += record;
        store.starts.push_back(start);
    } catch (const std::bad_alloc&) {
        // The entries stored before the failure stay in the handle; the data-open call that ran
        // the builder releases them.
        BE_COMMON_UpdateError(err, 1, "Failed to append entry to the list.");
        return 1;
    }
    return 0;
}

std::size_t BE_LIST_entry_count(const list_handle* handle) {
    return handle != nullptr && handle->ItTable != nullptr ? handle->ItTable->starts.size() : 0;
}

// An index behind the last entry or a cell the entry does not have gives an empty text, so callers
// need no check of their own. The text is not NUL-terminated and lies in the store: use the
// length, and do not keep the pointer beyond the handle's release.
BE_LIST_cell BE_LIST_entry_cell(const list_handle* handle, std::size_t index, int cell) {
    if (index >= BE_LIST_entry_count(handle) || cell < 0) return {"", 0};
    const be_list_entries& store = *handle->ItTable;
    const unsigned char* p = store.starts[index];
    int cells = *p++;
    if (cell >= cells) return {"", 0};
    // Each step passes one length byte and the text it announces. To reach cell 2, two cells are
    // passed.
    for (int i = 0; i < cell; ++i) p += 1 + *p;
    return {reinterpret_cast<const char*>(p + 1), *p};
}

// The handle is treated as plain memory, with memset here and malloc and memcpy in
// BE_LIST_handle_new. A member with a constructor or destructor of its own would break that.
void BE_LIST_handle_init(list_handle* handle) { std::memset(handle, 0, sizeof *handle); }

list_handle* BE_LIST_handle_new(const list_handle* built) {
    auto* handle = static_cast<list_handle*>(std::malloc(sizeof(list_handle)));
    if (handle == nullptr) return nullptr;
    // Copies the pointers, not what they point to. The entries and the response text then belong
    // to the new handle, and built must not release them any more.
    std::memcpy(handle, built, sizeof *handle);
    handle->current_line = 0;
    return handle;
}

// Ends the caller's duty for built either way. On success its contents belong to *out; on failure
// they are released here, so callers just return.
int BE_LIST_hand_over(list_handle* built, list_handle** out, ULVError* err) {
    list_handle* handle = BE_LIST_handle_new(built);
    if (handle == nullptr) {
        BE_LIST_release_contents(built);
        BE_COMMON_UpdateError(err, 1, "malloc for list_handle failed.");
        return 1;
    }
    *out = handle;
    return 0;
}

// Frees what the handle owns but not the handle, so it also suits the handle a data-open call
// keeps on its stack. The pointers are cleared, which makes a second call harmless.
void BE_LIST_release_contents(list_handle* handle) {
    if (handle == nullptr) return;
    delete handle->ItTable;
    handle->ItTable = nullptr;
    // The response text is given back with free, so whoever sets xmlResponse has to allocate it
    // with malloc; the entry store comes from new instead.
    std::free(handle->xmlResponse);
    handle->xmlResponse = nullptr;
}

// Meant for handles from BE_LIST_handle_new, since the handle itself is given back with free.
void BE_LIST_release(list_handle* handle) {
    if (handle == nullptr) return;
    BE_LIST_release_contents(handle);
    std::free(handle);
}

// Shared by both data-read calls. The list can only be walked forward, so NAVIGATE has to be
// "NEXT". On success *text points at the output's TEXT buffer.
int BE_LIST_check_read(AttrList* input, AttrList* output, char** text, ULVError* err) {
    char* navigate = nullptr;
    int rc = ULVAPI_UTILS_AttrListValueGet(input, "NAVIGATE", &navigate);
    if (rc != 0 || navigate == nullptr) {
        BE_COMMON_UpdateError(err, rc != 0 ? rc : 1, ">>>ERROR: The keyword '%s' was not found.", "NAVIGATE");
        return rc != 0 ? rc : 1;
    }
    if (std::strcmp(navigate, "NEXT") != 0) {
        BE_COMMON_UpdateError(err, 1, "Value '%s' is not valid for key '%s'.", navigate, "NAVIGATE");
        return 1;
    }
    *text = nullptr;
    rc = ULVAPI_UTILS_AttrListValueGet(output, "TEXT", text);
    if (rc != 0 || *text == nullptr) {
        BE_COMMON_UpdateError(err, rc != 0 ? rc : 1, ">>>ERROR: The keyword '%s' was not found.", "TEXT");
        return rc != 0 ? rc : 1;
    }
    return 0;
}

int BE_LIST_close(list_handle* handle, ULVError* err) {
    if (handle == nullptr) {
        BE_COMMON_UpdateError(err, 1, "Handle is NULL.");
        return 1;
    }
    BE_LIST_release(handle);
    return 0;
}

// Stores the whole text or nothing: a text that does not fit is an error and is not cut. Length
// and room are counted without the NUL, so a text of exactly room characters passes and its NUL
// goes into the byte behind them.
int BE_LIST_put_text(AttrList* output, const char* text, std::size_t length, ULVError* err) {
    char* value = nullptr;
    int rc = ULVAPI_UTILS_AttrListValueGet(output, "TEXT", &value);
    int room = 0;
    if (rc == 0) rc = ULVAPI_UTILS_AttrListValueLenGet(output, "TEXT", &room);
    if (rc != 0 || value == nullptr) {
        if (rc == 0) rc = 1;
        BE_COMMON_UpdateError(err, rc, ">>>ERROR: The keyword '%s' was not found.", "TEXT");
        return rc;
    }
    if (room < 0 || length > static_cast<std::size_t>(room)) {
        BE_COMMON_UpdateError(err, 1, ">>>ERROR: The value of '%s' is too small: %d characters needed, %d available.",
                              "TEXT", static_cast<int>(std::min<std::size_t>(length, INT_MAX)), std::max(room, 0));
        return 1;
    }
    if (length > 0) std::memcpy(value, text, length);
    value[length] = '\0';
    return 0;
}

namespace {

// ---------------------------------------------------------------------------------------------
// Rows and request attributes
// ---------------------------------------------------------------------------------------------

const char* row_field(const ULVLIST_handle_typ* row, const char* key) { return BE_COMMON_row_field(row, key); }

// The values of the fields keys of a reply row in one pass over the row, each as row_field finds
// it (the first field of that key; nullptr when the row lacks it).
template <std::size_t N>
void row_fields(const ULVLIST_handle_typ* row, const char* const (&keys)[N], const char* (&values)[N]) {
    BE_COMMON_row_fields(row, keys, static_cast<int>(N), values);
}

// A table that releases its rows however the builder ends.
using Table = BE_COMMON_owned_table;

// Decides what a cell holds when its row lacks the field: spaces in the first eight cells for
// kBlank, an empty text for kEmpty.
enum class Convention { kBlank, kEmpty };

// One reusable 25,600-byte entry.
struct Entry {
    std::vector<char> bytes = std::vector<char>(BE_LIST_ENTRY_SIZE);
    char* get() { return bytes.data(); }
    // Starts the next entry as the convention sets a whole entry up, for the cells the store
    // reads (values and trailer cell); the builders write no other cell, so the rest stays NUL.
    void start(Convention convention, int values) {
        // One cell more than the values is set up, because BE_LIST_append_entry also keeps a
        // trailer cell. A builder that writes beyond it would carry text over into the next row;
        // the variant builders do so and therefore use VariantEntry, which clears the whole entry.
        const int cells = std::clamp(values + 1, 1, BE_LIST_MAX_VALUES);
        for (int i = 0; i < cells; ++i) {
            const bool blank = convention == Convention::kBlank && i < 8;
            std::memset(get() + static_cast<std::size_t>(i) * BE_LIST_CELL_SIZE, blank ? ' ' : 0, BE_LIST_CELL_SIZE);
        }
    }
};

// How a request attribute is read.
enum class Mode : char {
    kMandatory,   // missing or empty: 1 with the code 3 and "The keyword '%s' is mandatory."
    kOptional,    // missing: empty; too long: 1
    kRequired,    // missing: 3 with "The keyword '%s' is mandatory."
    kAccount,     // missing or too long: 1 with "'%s' key is missing from request attributes"
    kLenient,     // missing or too long: empty (the too-long text stays in the record)
};

struct AttrRule {
    const char* name;
    Mode mode;
    int max;
    bool upper;
};

// Reads one attribute into value (cut to kAttrTextMax). 0 read or absent where allowed (given
// tells which), else the code to return.
int read_attr(AttrList* request, const AttrRule& rule, std::string& value, bool& given, ULVError* err) {
    char* found = nullptr;
    // Only kMandatory leaves the check for a missing value to BE_COMMON_get_value. The other modes
    // read it as optional and get the code 3 for a missing attribute, which the switch below turns
    // into the result of the mode.
    const char mode = rule.mode == Mode::kMandatory ? 'M' : 'O';
    int rc = BE_COMMON_get_value(request, rule.name, &found, rule.max, mode, err);
    // Tells a missing attribute from one that was read, since both can return 0. Callers use it to
    // put in their defaults.
    given = rc == 0;
    value.clear();
    if (rc == 0) {
        value.assign(found, strnlen(found, kAttrTextMax));
        if (rule.upper) {
            for (char& c : value) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
        }
        return 0;
    }
    switch (rule.mode) {
        case Mode::kMandatory: return rc;
        // Only a missing attribute is forgiven; another failure, such as a value that is too long,
        // ends the request.
        case Mode::kOptional: return rc == 3 ? 0 : rc;
        case Mode::kRequired:
            // Reported with its reason rather than as a bare code.
            if (rc == 3) BE_COMMON_UpdateError(err, 3, "The keyword '%s' is mandatory.", rule.name);
            return rc;
        case Mode::kAccount:
            // Replaces the reason of the failed read, so a missing and a too long account give the
            // same message and the code 1.
            BE_COMMON_UpdateError(err, 1, "'%s' key is missing from request attributes", rule.name);
            return 1;
        case Mode::kLenient: return 0;
    }
    return rc;
}

// ---------------------------------------------------------------------------------------------
// The SAP object lists: one table of members, with code only where a member differs
// ---------------------------------------------------------------------------------------------

constexpr int kMemberValues = 4;

// What the builder does with the rows, set up by the member's operation.
struct RowPlan {
    // Filled from the member's ValueRule rows before the operation runs. The operation may then
    // change it for this one request without touching the constant table.
    std::array<const char*, kMemberValues> fields{};     // row field of value i
    std::array<const char*, kMemberValues> constants{};  // a fixed value of value i instead
    std::array<int, kMemberValues> widths{};             // characters kept of value i
    std::string only_id;                               // profiles: only rows of this ID
};

using Args = std::array<std::string, kMemberValues>;
using Operation = int (*)(Kestrio* object, list_handle* handle, const Args& args, const std::array<bool, 4>& given,
                          AttrList* request, BE_SAPR3_JCO_table* table, RowPlan& plan, ULVError* err);

struct ValueRule {
    const char* tag;
    const char* field;
    int width;
};

// Describes one list completely; build_object_list is the code that reads it. A new list for the
// XML interface takes a row in kObjectLists, a BE_LIST_OBJECT_BUILDER line for its function and an
// entry in kActions.
struct ObjectList {
    const char* action;
    std::array<AttrRule, kMemberValues> attrs;   // ends at the first without a name
    Operation operation;
    const char* parent_tag;                    // nullptr: none
    std::array<ValueRule, kMemberValues> values; // ends at the first without a tag
    Convention convention;
    bool skip_repeats;   // a first value equal to the one appended before is skipped
    bool trim;           // fields trimmed of white space; rows without the first field skipped
    // Runs before the attributes are read, so a refused connection profile is reported ahead of a
    // missing attribute. Null when the list has no such condition.
    int (*precheck)(AttrList* request, ULVError* err);
};

// Operations of the members.
int op_programs(Kestrio* o, list_handle* h, const Args& a, const std::array<bool, 4>&, AttrList*,
                BE_SAPR3_JCO_table* t, RowPlan&, ULVError* err) {
    // The two flags are opposites: SAPR3-READ_NEXT "X" passes " " as reset, and any other value
    // passes "X".
    const char* reset = a[1] == "X" ? " " : "X";
    int rc = o->BE_get_program_list(a[0].c_str(), static_cast<int>(h->list_data.max_entries), t, reset, err);
    // The XBP 2.0/3.0 search appends "Additional results..." behind a full answer: let it through.
    h->list_data.max_entries += 1;
    return rc;
}
int op_external(Kestrio* o, list_handle* h, const Args& a, const std::array<bool, 4>&, AttrList*,
                BE_SAPR3_JCO_table* t, RowPlan&, ULVError* err) {
    return o->BE_get_external_cmd_list(a[0].c_str(), static_cast<int>(h->list_data.max_entries), t, err);
}
int op_users(Kestrio* o, list_handle* h, const Args& a, const std::array<bool, 4>&, AttrList*, BE_SAPR3_JCO_table* t,
             RowPlan&, ULVError* err) {
    return o->BE_get_user_list(a[0].c_str(), static_cast<int>(h->list_data.max_entries), t, err);
}
int op_dist(Kestrio* o, list_handle* h, const Args& a, const std::array<bool, 4>&, AttrList*, BE_SAPR3_JCO_table* t,
            RowPlan&, ULVError* err) {
    return o->BE_get_dist_list(a[0].c_str(), static_cast<int>(h->list_data.max_entries), t, a[1].c_str(), err);
}
int op_events(Kestrio* o, list_handle* h, const Args& a, const std::array<bool, 4>&, AttrList* request,
              BE_SAPR3_JCO_table* t, RowPlan&, ULVError* err) {
    std::string pattern = a[0];
    // The request writes its wildcard as an asterisk, while the event calls get it as a percent
    // sign: "SAP*" is passed as "SAP%".
    std::replace(pattern.begin(), pattern.end(), '*', '%');
    char version[8] = "";
    ULVError ignored{};
    // A failed lookup is no error for the request. It goes to a record of its own and the list is
    // read as for XBP 2.0.
    if (BE_COMMON_get_xbpVersion_by_accountName(request, a[1].c_str(), version, &ignored) != 0) {
        BE_TRACE(4, "XBP version of '%s' not read, taking 2.0", a[1].c_str());
        std::strcpy(version, "2.0");
    }
    // Only the exact version "3.0" takes the XBP 3.0 call, which gets no limit; the other call is
    // given the maximum number of entries.
    if (std::strcmp(version, "3.0") == 0) return o->BE_xbp3_get_event_list(pattern.c_str(), t, err);
    return o->BE_get_event_list(pattern.c_str(), static_cast<int>(h->list_data.max_entries), t, err);
}
int op_arc_objects(Kestrio* o, list_handle*, const Args& a, const std::array<bool, 4>&, AttrList*,
                   BE_SAPR3_JCO_table* t, RowPlan&, ULVError* err) {
    return o->BE_ABAP_get_arc_obj_list(a[0].c_str(), t, err);
}
int op_arc_sessions(Kestrio* o, list_handle*, const Args& a, const std::array<bool, 4>&, AttrList*,
                    BE_SAPR3_JCO_table* t, RowPlan&, ULVError* err) {
    return o->BE_ABAP_get_da_session_list(a[0].c_str(), t, err);
}
int op_target_servers(Kestrio* o, list_handle*, const Args& a, const std::array<bool, 4>&, AttrList*,
                      BE_SAPR3_JCO_table* t, RowPlan& plan, ULVError* err) {
    // Changes only the row field that is read; tag and width stay as in the table. A host name can
    // repeat from row to row, and the member's skip_repeats then drops the neighbouring repeats.
    if (a[0] == "X") plan.fields[0] = "HOST";
    return o->BE_ABAP_get_target_servers(t, err);
}
int op_target_groups(Kestrio* o, list_handle*, const Args&, const std::array<bool, 4>&, AttrList*,
                     BE_SAPR3_JCO_table* t, RowPlan&, ULVError* err) {
    return o->BE_ABAP_get_target_server_grp(t, err);
}
int op_layouts(Kestrio* o, list_handle*, const Args& a, const std::array<bool, 4>&, AttrList*, BE_SAPR3_JCO_table* t,
               RowPlan&, ULVError* err) {
    return o->BE_print_format_search(o->GetOwner(), a[0].c_str(), a[1].c_str(), t, err);
}
int op_printers(Kestrio* o, list_handle*, const Args& a, const std::array<bool, 4>&, AttrList*, BE_SAPR3_JCO_table* t,
                RowPlan& plan, ULVError* err) {
    int long_names = 0;
    int rc = o->BE_output_device_search(o->GetOwner(), a[0].c_str(), t, &long_names, err);
    // Which fields the rows have is known only after the search, so the plan is changed behind the
    // call. Without long names the short name comes from DEVICE and the description becomes a
    // fixed blank, whatever the row holds.
    if (long_names != 0) {
        plan.fields[0] = "DEVICESHORT";
        plan.fields[1] = "DEVICELONG";
    } else {
        plan.fields[0] = "DEVICE";
        plan.constants[1] = " ";
    }
    return rc;
}
int op_qids(Kestrio* o, list_handle*, const Args& a, const std::array<bool, 4>&, AttrList*, BE_SAPR3_JCO_table* t,
            RowPlan&, ULVError* err) {
    return o->BE_ABAP_get_qid_list(a[0].c_str(), t, err);
}
// An absent attribute searches for anything, while one that is present but empty is passed on as
// an empty text.
const char* or_any(const std::string& value, bool given) { return given ? value.c_str() : "*"; }
int op_infopackages(Kestrio* o, list_handle*, const Args& a, const std::array<bool, 4>& given, AttrList*,
                    BE_SAPR3_JCO_table* t, RowPlan&, ULVError* err) {
    return o->ip_list_get(or_any(a[0], given[0]), or_any(a[1], given[1]), or_any(a[2], given[2]),
                          or_any(a[3], given[3]), t, err);
}
int op_chains(Kestrio* o, list_handle*, const Args& a, const std::array<bool, 4>& given, AttrList*,
              BE_SAPR3_JCO_table* t, RowPlan&, ULVError* err) {
    // The description is read leniently, so a missing or too long one counts as not given and
    // becomes "*". The chain ID is mandatory and is passed as it stands.
    return o->pc_list_get(or_any(a[0], given[0]), a[1].c_str(), t, err);
}
int op_profiles(Kestrio* o, list_handle*, const Args& a, const std::array<bool, 4>& given, AttrList*,
                BE_SAPR3_JCO_table* t, RowPlan& plan, ULVError* err) {
    // The SAP call selects by type alone, so a single ID is picked out later, row by row. Without
    // an ID, or with "*", only_id stays empty and no row is filtered out.
    if (given[1] && a[1] != "*") plan.only_id = a[1];
    return o->BE_ABAP_get_profiles(a[0].c_str(), t, err) == 0 ? 0 : 1;
}
int op_intercepted(Kestrio* o, list_handle*, const Args&, const std::array<bool, 4>&, AttrList*,
                   BE_SAPR3_JCO_table* t, RowPlan&, ULVError* err) {
    return o->BE_get_intercepted_jobs(t, "NC", " ", err);
}

// Used for the profile list and for the selection screen. A version that cannot be read counts as
// not 3.0, and the reason of the failed lookup is dropped in favour of the message below.
int profiles_need_xbp3(AttrList* request, ULVError* err) {
    char version[8] = "";
    ULVError local{};
    if (BE_COMMON_get_xbpVersion_from_AccountFile(request, version, &local) != 0 ||
        std::strcmp(version, "3.0") != 0) {
        ULVAPI_UTILS_ErrorSet(err, 1, "%s", "command requires connection profile to be set to XBP 3.0");
        return 1;
    }
    return 0;
}

// Fills the unused places of a table row. The null name, like the null tag of kNoValue, ends the
// loops over the row, so these have to stand behind the used places.
constexpr AttrRule kNoAttr{nullptr, Mode::kOptional, 0, false};
constexpr ValueRule kNoValue{nullptr, nullptr, 0};

// Position links the parts of a row: attribute i arrives in the operation as a[i], and value i
// becomes cell i of the entry. Changing the order of the attributes means changing the operation
// as well.
const ObjectList kObjectLists[] = {
    {"GETABAPPROGRAMSLIST",
     {{{"SAPR3-PROGRAM", Mode::kMandatory, 40, true}, {"SAPR3-READ_NEXT", Mode::kRequired, 1, false}, kNoAttr, kNoAttr}},
     op_programs, "SAPR3-ABAPPROGRAM",
     {{{"SAPR3-PROGRAM", "NAME", 30}, {"SAPR3-DESCRIPTION", "TEXT", 70}, {"SAPR3-LANGUAGE", "SPRSL", 1}, kNoValue}},
     Convention::kBlank, false, false, nullptr},
    {"GETEXTERNALCOMMANDSLIST",
     {{{"SAPR3-PROGRAM", Mode::kMandatory, 18, true}, kNoAttr, kNoAttr, kNoAttr}},
     op_external, "SAPR3-EXTERNALCMD",
     {{{"SAPR3-External_Command ", "NAME", 18}, {"SAPR3-Operating_System", "OPSYSTEM", 10},
       {"SAPR3-OS_Command", "OPCOMMAND", 128}, {"SAPR3-OS_Parameters", "PARAMETERS", 255}}},
     Convention::kBlank, false, false, nullptr},
    {"GETOWNERSLIST",
     {{{"SAPR3-OWNER", Mode::kMandatory, 12, true}, kNoAttr, kNoAttr, kNoAttr}},
     op_users, "SAPR3-USER",
     {{{"SAPR3-Owner", "USERNAME", 12}, {"SAPR3-First_Name", "FIRSTNAME", 40}, {"SAPR3-Last_Name", "LASTNAME", 40},
       {"SAPR3-Full_Name", "FULLNAME", 80}}},
     Convention::kBlank, false, false, nullptr},
    {"GETDISTLIST",
     {{{"SAPR3-DIST_LIST", Mode::kMandatory, 12, true}, {"SAPR3-DIST_LIST_TYPE", Mode::kMandatory, 1, false}, kNoAttr,
       kNoAttr}},
     op_dist, "SAPR3-USER",
     {{{"SAPR3-Distribution_List", "OBJNAM", 12}, {"SAPR3-Description", "OBJDES", 50}, {"SAPR3-Folder", "FOLNAM", 12},
       kNoValue}},
     Convention::kBlank, false, false, nullptr},
    {"GETEVENTSLIST",
     {{{"SAPR3-EVENT_ID", Mode::kMandatory, 32, true}, {"SAPR3-ACCOUNT", Mode::kAccount, 100, false}, kNoAttr,
       kNoAttr}},
     op_events, "SAPR3-EVENT",
     {{{"SAPR3-Event_ID", "EVENTID", 32}, {"SAPR3-Change_User", "CHANGEUSER", 12}, kNoValue, kNoValue}},
     Convention::kBlank, false, false, nullptr},
    {"GETARCHOBJECTSLIST",
     {{{"SAPR3-DA_ARC_OBJ", Mode::kMandatory, 10, true}, kNoAttr, kNoAttr, kNoAttr}},
     op_arc_objects, "SAPR3-ARC_OBJ",
     {{{"SAPR3-DA_ARC_OBJ", "OBJECT", 10}, {"SAPR3-DESCRIPTION", "OBJTEXT", 50}, kNoValue, kNoValue}},
     Convention::kBlank, false, false, nullptr},
    {"GETARCHSESSIONSLIST",
     {{{"SAPR3-DA_ARC_OBJ", Mode::kMandatory, 10, true}, kNoAttr, kNoAttr, kNoAttr}},
     op_arc_sessions, "SAPR3-ARC_SESSION_OBJ",
     {{{"SAPR3-DA_SESSION_NUMBER", "DOCUMENT", 6}, {"SAPR3-NOTE", "COMMENTS", 60}, kNoValue, kNoValue}},
     Convention::kBlank, false, false, nullptr},
    {"GETTARGETSERVERSLIST/S",
     {{{"SAPR3-SHORT_TARGET_SNAME", Mode::kOptional, 1, false}, kNoAttr, kNoAttr, kNoAttr}},
     op_target_servers, nullptr,
     {{{"SAPR3-TARGET_SERVER", "SERVER", 255}, kNoValue, kNoValue, kNoValue}},
     Convention::kBlank, true, false, nullptr},
    {"GETTARGETSERVERSLIST/G",
     {{kNoAttr, kNoAttr, kNoAttr, kNoAttr}},
     op_target_groups, nullptr,
     {{{"SAPR3-TARGET_GROUP", "SRVGRP", 20}, kNoValue, kNoValue, kNoValue}},
     Convention::kBlank, true, false, nullptr},
    {"GETLAYOUTSLIST",
     {{{"SAPR3-PRINT_DEST", Mode::kMandatory, 4, true}, {"SAPR3-PRINT_LAYOUT", Mode::kMandatory, 16, true}, kNoAttr,
       kNoAttr}},
     op_layouts, nullptr,
     {{{"SAPR3-PRINT_LAYOUT", "LAYOUT", 16}, kNoValue, kNoValue, kNoValue}},
     Convention::kBlank, false, false, nullptr},
    {"GETOUTPUTDEVICESLIST",
     {{{"SAPR3-PRINT_DEST", Mode::kMandatory, 4, true}, kNoAttr, kNoAttr, kNoAttr}},
     op_printers, "SAPR3-OUTPUT_DEVICE",
     {{{"SAPR3-DEVICE", "DEVICE", 4}, {"SAPR3-DEVICE_DESCRIPTION", "DEVICELONG", 30},
       {"SAPR3-DEVICE_TYPE", "DEVICETYPE", 8}, {"SAPR3-DEVICE_MESSAGE", "STATE_LOCA", 64}}},
     Convention::kBlank, false, false, nullptr},
    {"GETQIDLIST",
     {{{"SAPR3-JOBNAME", Mode::kMandatory, 12, true}, kNoAttr, kNoAttr, kNoAttr}},
     op_qids, "SAPR3-MAP_NAME",
     {{{"SAPR3-JOBNAME", "MAPNAME", 12}, {"SAPR3-BI_QID", "QID", 20}, kNoValue, kNoValue}},
     Convention::kBlank, false, false, nullptr},
    {"GETIPLIST",
     {{{"SAPR3-InfoPackage_Desc", Mode::kOptional, 60, false}, {"SAPR3-Info_Source", Mode::kOptional, 30, false},
       {"SAPR3-Source_System", Mode::kOptional, 10, false}, {"SAPR3-Data_Source", Mode::kOptional, 30, false}}},
     op_infopackages, "SAPR3-INFOPACKAGE",
     {{{"SAPR3-InfoPackage_Desc", "TEXT", 60}, {"SAPR3-InfoPackage_TechName", "INFOPACKAGE", 30}, kNoValue, kNoValue}},
     Convention::kBlank, false, false, nullptr},
    {"GETPCLIST",
     {{{"SAPR3-ProcessChain_Desc", Mode::kLenient, 60, false}, {"SAPR3-ProcessChain_ID", Mode::kMandatory, 25, false},
       kNoAttr, kNoAttr}},
     op_chains, "SAPR3-PROCESSCHAIN",
     {{{"SAPR3-ProcessChain_Desc", "TXTLG", 60}, {"SAPR3-ProcessChain_ID", "CHAIN_ID", 25}, kNoValue, kNoValue}},
     Convention::kBlank, false, false, nullptr},
    {"GETSAPPROFILESLIST",
     {{{"SAPR3-MANAGE_SAP_PROFILE_TYPE", Mode::kMandatory, 128, false},
       {"SAPR3-MANAGE_SAP_PROFILE_ID", Mode::kOptional, 128, false}, kNoAttr, kNoAttr}},
     op_profiles, "SAPR3-PROFILE",
     {{{"SAPR3-ID", "ID", 255}, {"SAPR3-DESCRIPTION", "DESCRIPTION", 255}, {"SAPR3-CHANGED_BY_USER", "LASTCHUSER", 255},
       {"SAPR3-LAST_UPDATE", "LASTCHTMSTMP", 255}}},
     Convention::kEmpty, false, true, profiles_need_xbp3},
    {"ICPT_JOB_MON",
     {{{"SAPR3-OWNER", Mode::kMandatory, 12, true}, kNoAttr, kNoAttr, kNoAttr}},
     op_intercepted, "SAPR3-CCMSJOB",
     {{{"SAPR3-JOBNAME", "JOBNAME", 32}, {"SAPR3-JOBCOUNT", "JOBCOUNT", 8}, {"SAPR3-DATE", "ICPDATE", 8},
       {"SAPR3-TIME", "ICPTIME", 6}}},
     Convention::kBlank, false, false, nullptr},
};

// The names are keys of this table, not always actions of a request: "GETTARGETSERVERSLIST/S" and
// "/G" are two lists behind the one action GETTARGETSERVERSLIST.
const ObjectList& object_list(const char* action) {
    for (const ObjectList& l : kObjectLists) {
        if (std::strcmp(l.action, action) == 0) return l;
    }
    std::abort();   // every caller names a member of the table
}

// Runs one row of kObjectLists: set the description, make the precheck, read the attributes, call
// SAP, then turn each reply row into an entry. The first failure ends it with its code; releasing
// entries already stored is left to the data-open call.
int build_object_list(const char* action, Kestrio* object, list_handle* handle, AttrList* request, ULVError* err) {
    const ObjectList& rule = object_list(action);
    BE_TRACE(3, "entry: %s", rule.action);
    if (object == nullptr) {
        BE_COMMON_UpdateError(err, 1, "UserData pointer is NULL");
        return 1;
    }
    const char* tags[kMemberValues];
    int count = 0;
    RowPlan plan;
    for (const ValueRule& v : rule.values) {
        if (v.tag == nullptr) break;
        tags[count] = v.tag;
        plan.fields[static_cast<std::size_t>(count)] = v.field;
        plan.widths[static_cast<std::size_t>(count)] = v.width;
        ++count;
    }
    // Stands ahead of the SAP call and the rows, because appending an entry needs the number of
    // values.
    set_list_data(handle, rule.parent_tag, tags, count);

    if (rule.precheck != nullptr) {
        int rc = rule.precheck(request, err);
        if (rc != 0) return rc;
    }
    Args args;
    std::array<bool, 4> given{};
    for (std::size_t i = 0; i < rule.attrs.size() && rule.attrs[i].name != nullptr; ++i) {
        int rc = read_attr(request, rule.attrs[i], args[i], given[i], err);
        if (rc != 0) {
            BE_TRACE(4, "%s: attribute '%s' failed (%d)", rule.action, rule.attrs[i].name, rc);
            return rc;
        }
    }
    Table table;
    // The plan is complete with the table's fields and widths at this point, so what the operation
    // writes into it wins for the rows below.
    int rc = rule.operation(object, handle, args, given, request, table.get(), plan, err);
    if (rc != 0) {
        BE_TRACE(4, "%s: the SAP operation failed (%d)", rule.action, rc);
        return rc;
    }
    Entry entry;
    std::string previous;
    rc = 0;
    BE_COMMON_for_each_row(*table.get(), [&](const ULVLIST_handle_typ* row) {
        // The loop over the rows goes on after a failure, since the callback returns nothing. rc
        // keeps the first error and the remaining rows are passed over.
        if (rc != 0) return;
        entry.start(rule.convention, count);
        std::array<std::string, kMemberValues> values;
        std::array<bool, kMemberValues> present{};
        for (int i = 0; i < count; ++i) {
            const auto k = static_cast<std::size_t>(i);
            // A constant goes before the row field, so a field named for the same value is not
            // read at all.
            const char* value = plan.constants[k] != nullptr ? plan.constants[k] : row_field(row, plan.fields[k]);
            if (value == nullptr) {
                BE_TRACE(5, "%s: the row has no '%s'", rule.action, plan.fields[k]);
                // A missing field is no error: the cell keeps the spaces or the empty text the
                // convention gave it, and the other values are still delivered.
                continue;
            }
            values[k] = value;
            if (rule.trim) {
                // The trim function takes writable text, so it works on a copy and leaves the
                // reply row as it is.
                std::string copy = value;
                values[k] = be_request_trim_white_space(copy.data());
            }
            present[k] = true;
        }
        if (rule.trim && (!present[0] || values[0].empty())) return;   // a row without ID
        // Compares the whole value, before the cut to the cell's width, so a long ID is not
        // matched by its beginning.
        if (!plan.only_id.empty() && values[0] != plan.only_id) return;
        if (rule.skip_repeats) {
            // Compares what the client will see, after the cut to the width, and only with the
            // entry before: A, A, B, A gives A, B, A. previous starts empty, so rows with an empty
            // first value at the head of the list are dropped too.
            const std::string shown = values[0].substr(0, static_cast<std::size_t>(plan.widths[0]));
            if (shown == previous) return;
            previous = shown;
        }
        for (int i = 0; i < count; ++i) {
            const auto k = static_cast<std::size_t>(i);
            if (present[k]) BE_LIST_set_cell(entry.get(), i, plan.widths[k], values[k].c_str());
        }
        rc = BE_LIST_append_entry(handle, entry.get(), BE_LIST_ENTRY_SIZE, err);
    });
    return rc;
}

}  // namespace

// Makes real functions of one signature, each bound to its table row, so that with_object can take
// them as template arguments and the command-line lists can use them directly.
#define BE_LIST_OBJECT_BUILDER(fn, action)                                                  \
    int fn(Kestrio* object, list_handle* handle, AttrList* request, ULVError* err) {       \
        return build_object_list(action, object, handle, request, err);                    \
    }
BE_LIST_OBJECT_BUILDER(BE_LIST_get_programs_table, "GETABAPPROGRAMSLIST")
BE_LIST_OBJECT_BUILDER(BE_LIST_get_external_cmd_table, "GETEXTERNALCOMMANDSLIST")
BE_LIST_OBJECT_BUILDER(BE_LIST_get_user_list, "GETOWNERSLIST")
BE_LIST_OBJECT_BUILDER(BE_LIST_get_dist_list, "GETDISTLIST")
BE_LIST_OBJECT_BUILDER(BE_LIST_get_events_table, "GETEVENTSLIST")
BE_LIST_OBJECT_BUILDER(BE_LIST_get_da_arc_objs_table, "GETARCHOBJECTSLIST")
BE_LIST_OBJECT_BUILDER(BE_LIST_get_da_sessions_table, "GETARCHSESSIONSLIST")
BE_LIST_OBJECT_BUILDER(BE_LIST_get_target_server, "GETTARGETSERVERSLIST/S")
BE_LIST_OBJECT_BUILDER(BE_LIST_get_target_server_grp, "GETTARGETSERVERSLIST/G")
BE_LIST_OBJECT_BUILDER(BE_LIST_get_layouts_table, "GETLAYOUTSLIST")
BE_LIST_OBJECT_BUILDER(BE_LIST_get_printers_table, "GETOUTPUTDEVICESLIST")
BE_LIST_OBJECT_BUILDER(BE_LIST_get_qid_table, "GETQIDLIST")
BE_LIST_OBJECT_BUILDER(BE_LIST_get_ip_list, "GETIPLIST")
BE_LIST_OBJECT_BUILDER(BE_LIST_get_pc_list, "GETPCLIST")
BE_LIST_OBJECT_BUILDER(BE_LIST_get_profiles_list, "GETSAPPROFILESLIST")
BE_LIST_OBJECT_BUILDER(BE_LIST_get_intercepted_jobs, "ICPT_JOB_MON")
#undef BE_LIST_OBJECT_BUILDER

// ---------------------------------------------------------------------------------------------
// Job lists
// ---------------------------------------------------------------------------------------------

int BE_LIST_get_ccmsjobs_table(Kestrio* object, list_handle* handle, AttrList* request, ULVError* err) {
    BE_TRACE(3, "entry");
    if (object == nullptr) {
        BE_COMMON_UpdateError(err, 1, "UserData pointer is NULL");
        return 1;
    }
    const bool rel45b = object->PartnerRel45B();
    static const char* const kTags[] = {"SAPR3-JOBNAME", "SAPR3-JOBCOUNT", "SAPR3-STATUS", "SAPR3-LAST_CHANGED_BY"};
    // When PartnerRel45B() holds, the list is described with job name and job count alone, and the
    // row loop below then leaves out status and last changer.
    set_list_data(handle, "SAPR3-CCMSJOB", kTags, rel45b ? 2 : 4);

    static const char* const kFlags[] = {"SAPR3-SCHEDULED", "SAPR3-RELEASED", "SAPR3-READY",
                                         "SAPR3-ACTIVE", "SAPR3-FINISHED", "SAPR3-CANCELED"};
    char status[7] = "";
    bool given = false;
    std::string value;
    // Builds one letter per job state, in the order of kFlags. With SCHEDULED and ACTIVE set to X
    // and the rest to N, status becomes "XNNXNN". Each flag has to be present, and lower case is
    // accepted because the value is upper-cased first.
    for (int i = 0; i < 6; ++i) {
        int rc = read_attr(request, {kFlags[i], Mode::kMandatory, 1, true}, value, given, err);
        if (rc != 0) return rc;
        if (value != "X" && value != "N") {
            BE_COMMON_UpdateError(err, 1, "Value '%s' is not valid for key '%s'.", value.c_str(), kFlags[i]);
            return 1;
        }
        status[i] = value[0];
    }
    std::string jobname;
    std::string selection;
    std::string owner;
    int rc = read_attr(request, {"SAPR3-JOBNAME", Mode::kMandatory, 32, false}, jobname, given, err);
    if (rc == 0) rc = read_attr(request, {"SAPR3-SELECTION", Mode::kOptional, 2, true}, selection, given, err);
    // given belongs to the attribute read last, so each default has to be put in directly behind
    // its own read.
    if (rc == 0 && !given) selection = "AL";
    if (rc == 0) rc = read_attr(request, {"SAPR3-OWNER", Mode::kOptional, 12, true}, owner, given, err);
    if (rc == 0 && !given) owner = "*";
    if (rc != 0) return rc;

    Table table;
    // The scheduled flag goes in twice: as an argument of its own, "X" or empty, and as the first
    // letter of status.
    rc = object->BE_ABAP_job_select(selection.c_str(), jobname.c_str(), owner.c_str(), "", "", "", "", "", "",
                                    status[0] == 'X' ? "X" : "", "", "", "", status, table.get(), err);
    if (rc != 0) {
        BE_TRACE(4, "job select failed (%d)", rc);
        return rc;
    }
    const std::string client = object->GetClient();
    Entry entry;
    static const char* const kFields[] = {"AUTHCKMAN", "JOBNAME", "JOBCOUNT", "STATUS", "LASTCHNAME"};
    BE_COMMON_for_each_row(*table.get(), [&](const ULVLIST_handle_typ* row) {
        if (rc != 0) return;
        const char* f[std::size(kFields)];
        row_fields(row, kFields, f);
        const char* row_client = f[0];
        // Only a row that names a different client is dropped. A row without AUTHCKMAN stays in
        // the list.
        if (row_client != nullptr && client != row_client) return;   // a job of another client
        entry.start(Convention::kBlank, handle->list_data.num_of_values);
        BE_LIST_set_cell(entry.get(), 0, 32, f[1]);
        BE_LIST_set_cell(entry.get(), 1, 8, f[2]);
        if (!rel45b) {
            // Only the first character of STATUS counts; it is turned into the word shown to the
            // client. A row without STATUS leaves the cell blank.
            if (const char* s = f[3]; s != nullptr) {
                char word[16] = "";
                BE_COMMON_conv_status(s[0], word);
                BE_LIST_set_cell(entry.get(), 2, BE_LIST_CELL_TEXT_MAX, word);
            }
            BE_LIST_set_cell(entry.get(), 3, 12, f[4]);
        }
        rc = BE_LIST_append_entry(handle, entry.get(), BE_LIST_ENTRY_SIZE, err);
    });
    return rc;
}

namespace {

// The job count of the job a count mode picks among the jobs of the name: "" when none.
std::string pick_job_count(BE_SAPR3_JCO_table& table, const std::string& client, bool latest, bool scheduled_only) {
    std::string picked;
    bool have = false;
    std::int64_t best = 0;
    BE_COMMON_for_each_row(table, [&](const ULVLIST_handle_typ* row) {
        const char* row_client = row_field(row, "AUTHCKMAN");
        if (row_client != nullptr && client != row_client) return;
        const char* date = row_field(row, "SDLDATE");
        const char* clock = row_field(row, "SDLTIME");
        if (date == nullptr || clock == nullptr) return;   // no start time: not a candidate
        char stamp[15];
        // Pads or cuts the date to 8 characters and the time to 6, which makes the 14 characters
        // of the time stamp and fills the 15-byte buffer with the NUL.
        std::snprintf(stamp, sizeof stamp, "%-8.8s%-6.6s", date, clock);
        const std::int64_t time = GM_TIME_timestamp_to_time(stamp, nullptr);
        // A start that gives no time above zero cannot be compared, so the job is passed over like
        // one without a date.
        if (time <= 0) return;
        if (scheduled_only) {
            const char* status = row_field(row, "STATUS");
            if (status == nullptr || status[0] != 'P') return;
        }
        // The comparisons are strict, so of two jobs with the same start the one that comes first
        // in the reply stays picked.
        if (!have || (latest ? time > best : time < best)) {
            have = true;
            best = time;
            const char* count = row_field(row, "JOBCOUNT");
            picked.assign(count != nullptr ? count : "", count != nullptr ? strnlen(count, 8) : 0);
        }
    });
    return picked;
}

const char* step_type_label(const char* type) {
    // A null stays null, so that BE_LIST_set_cell leaves the cell blank. A type without a label is
    // shown as SAP sent it.
    if (type == nullptr) return nullptr;
    if (std::strcmp(type, "A") == 0) return "ABAP";
    if (std::strcmp(type, "C") == 0) return "Ext. Command";
    if (std::strcmp(type, "X") == 0) return "Ext. Program";
    return type;
}

}  // namespace

int BE_LIST_get_job_steps(Kestrio* object, list_handle* handle, AttrList* request, ULVError* err) {
    BE_TRACE(3, "entry");
    if (object == nullptr) {
        BE_COMMON_UpdateError(err, 1, "UserData pointer is NULL");
        return 1;
    }
    static const char* const kTags[] = {"SAPR3-STEP", "SAPR3-PROGRAM", "SAPR3-TYPE", "SAPR3-USER",
                                        "SAPR3-PARAMETER"};
    set_list_data(handle, "SAPR3-JOBSTEPS", kTags, 5);
    std::string account;
    std::string jobname;
    std::string mode;
    bool given = false;
    int rc = read_attr(request, {"SAPR3-ACCOUNT", Mode::kMandatory, 30, false}, account, given, err);
    if (rc == 0) rc = read_attr(request, {"SAPR3-JOBNAME", Mode::kMandatory, 32, false}, jobname, given, err);
    if (rc == 0) rc = read_attr(request, {"SAPR3-JOB_COUNT_MODE", Mode::kMandatory, 31, true}, mode, given, err);
    if (rc != 0) return rc;

    std::string jobcount;
    if (mode == "SPECIFIC_JOB") {
        rc = read_attr(request, {"SAPR3-JOB_COUNT", Mode::kMandatory, 31, false}, jobcount, given, err);
        if (rc != 0) return rc;
    } else if (mode == "LAST" || mode == "LAST_SCHEDULED" || mode == "FIRST" || mode == "FIRST_SCHEDULED") {
        Table counts;
        int found = 0;
        rc = object->BE_ABAP_job_count(jobname.c_str(), &found, counts.get(), err);
        if (rc != 0) return rc;
        // The mode's name holds both choices: a LAST at its start asks for the latest job, and
        // _SCHEDULED in it limits the choice to planned ones. "LAST_SCHEDULED" sets both and
        // "FIRST" neither. When no job qualifies, the empty count is passed on to the step query.
        jobcount = pick_job_count(*counts.get(), object->GetClient(), mode.rfind("LAST", 0) == 0,
                                  mode.find("_SCHEDULED") != std::string::npos);
        BE_TRACE(4, "job count mode %s picked '%s'", mode.c_str(), jobcount.c_str());
    } else {
        BE_COMMON_UpdateError(err, 1, "Value '%s' is not valid for key '%s'.", mode.c_str(), "SAPR3-JOB_COUNT_MODE");
        return 1;
    }

    char user[66] = "";
    // The step query runs under the user of the account's parameters, not under a user from the
    // request, so an account without one ends the call here.
    rc = BE_COMMON_get_acc_param_val(request, account.c_str(), "SAPR3-USER", user, sizeof user, err);
    if (rc != 0) return rc;

    Table steps;
    rc = object->BE_ABAP_job_steps_get(jobname.c_str(), jobcount.c_str(), user, steps.get(), err);
    if (rc != 0) return rc;
    Entry entry;
    int number = 0;
    BE_COMMON_for_each_row(*steps.get(), [&](const ULVLIST_handle_typ* row) {
        if (rc != 0) return;
        entry.start(Convention::kBlank, handle->list_data.num_of_values);
        char step[16];
        // The step number is counted here from 1, in the order of the rows; it is not a field of
        // the reply.
        std::snprintf(step, sizeof step, "%d", ++number);
        BE_LIST_set_cell(entry.get(), 0, BE_LIST_CELL_TEXT_MAX, step);
        BE_LIST_set_cell(entry.get(), 1, BE_LIST_CELL_TEXT_MAX, row_field(row, "PROGRAM"));
        BE_LIST_set_cell(entry.get(), 2, BE_LIST_CELL_TEXT_MAX, step_type_label(row_field(row, "TYP")));
        BE_LIST_set_cell(entry.get(), 3, BE_LIST_CELL_TEXT_MAX, row_field(row, "AUTHCKNAM"));
        BE_LIST_set_cell(entry.get(), 4, BE_LIST_CELL_TEXT_MAX, row_field(row, "PARAMETER"));
        rc = BE_LIST_append_entry(handle, entry.get(), BE_LIST_ENTRY_SIZE, err);
    });
    return rc;
}

int BE_LIST_get_job_doc_url(Kestrio* object, list_handle* handle, AttrList* request, ULVError* err) {
    BE_TRACE(3, "entry");
    if (object == nullptr) {
        BE_COMMON_UpdateError(err, 1, "UserData pointer is NULL");
        return 1;
    }
    std::string jobname;
    std::string account;
    bool given = false;
    for (auto [key, value, max] : {std::tuple<const char*, std::string*, int>{"SAPR3-JOBNAME", &jobname, 32},
                                   std::tuple<const char*, std::string*, int>{"SAPR3-ACCOUNT", &account, 30}}) {
        int rc = read_attr(request, {key, Mode::kMandatory, max, false}, *value, given, err);
        if (rc != 0) {
            BE_COMMON_UpdateError(err, rc, "%s attribute not found", key);
            return rc;
        }
    }
    char solman[31] = "";
    // The lookup's own reason is dropped, because an account without the entry and one with an
    // empty entry are both reported as not defined.
    ULVError local{};
    if (BE_COMMON_get_value_from_AccountFile(request, account.c_str(), "SOLUTION_MANAGER_ACCOUNT", solman, 30,
                                             &local) != 0 ||
        solman[0] == '\0') {
        BE_COMMON_UpdateError(err, 1, "Solution Manager Account not defined in account %s", account.c_str());
        return 1;
    }
    static const char* const kTags[] = {"SAPR3-JOB_DOC_URL"};
    set_list_data(handle, nullptr, kTags, 1);
    // The address is fetched into a buffer of its own size and appended as the single entry of the
    // list, with one cell and no parent tag. It starts zeroed, so bytes the call does not write
    // end the text.
    std::vector<char> url(BE_LIST_DOC_ENTRY_SIZE, '\0');
    int rc = object->BE_ABAP_get_job_doc_url(url.data(), BE_LIST_DOC_ENTRY_SIZE, jobname.c_str(), account.c_str(),
                                             solman, err);
    if (rc != 0) return rc;
    url.back() = '\0';
    return BE_LIST_append_entry(handle, url.data(), BE_LIST_DOC_ENTRY_SIZE, err);
}

// ---------------------------------------------------------------------------------------------
// Variant lists
// ---------------------------------------------------------------------------------------------

namespace {

// The cells of a variant value in its full form and the characters each keeps.
enum VarCell { kVarName, kVarValue, kVarLow, kVarSign, kVarOption, kVarHigh, kVarType, kVarCells };
// Indexed by VarCell. Name and value have to stay the first two cells, because the compressed form
// delivers cells 0 and 1 only.
constexpr int kVarWidth[kVarCells] = {8, 214, 214, 1, 2, 45, 9};
constexpr int kDescriptionWidth = 30;

char* var_cell(char* entry, int cell) { return entry + static_cast<std::size_t>(cell) * BE_LIST_CELL_SIZE; }

// The text of a cell, at most width characters up to its NUL.
std::string var_text(const char* entry, int cell, int width) {
    // The search for the NUL is bounded by the cell, since a cell filled with spaces has none.
    const char* p = entry + static_cast<std::size_t>(cell) * BE_LIST_CELL_SIZE;
    return std::string(p, strnlen(p, static_cast<std::size_t>(std::min(width, BE_LIST_CELL_SIZE))));
}

void var_set(char* entry, int cell, const char* value) { BE_LIST_set_cell(entry, cell, kVarWidth[cell], value); }
void var_set(char* entry, int cell, const std::string& value) { var_set(entry, cell, value.c_str()); }

std::string unpadded(std::string text) {
    while (!text.empty() && text.back() == ' ') text.pop_back();
    return text;
}

// The first n characters of a field, as the comparisons of KIND and OPTION take them.
std::string head(const char* field, std::size_t n) { return std::string(field, strnlen(field, n)); }

bool one_of(const std::string& value, std::initializer_list<const char*> set) {
    return std::any_of(set.begin(), set.end(), [&](const char* s) { return value == s; });
}

void set_variant_list_data(list_handle* handle, bool compressed, bool trailer) {
    static const char* const kFull[kVarCells] = {"SAPR3-NAME", "SAPR3-VALUE", "SAPR3-LOW", "SAPR3-SIGN",
                                                 "SAPR3-OPTION", "SAPR3-HIGH", "SAPR3-TYPE"};
    // Comes before the trailer tag is set, because it clears that tag. The trailer cell follows
    // the values: cell 2 in the compressed form and cell 7 in the full one.
    set_list_data(handle, "SAPR3-VAR_PARAM", kFull, compressed ? 2 : kVarCells);
    copy_tag(handle->list_data.trailer_tag, trailer ? "SAPR3-DESCRIPTION" : "");
}

// One full-size entry, set to NUL characters for every row: the builders write cells beyond the
// delivered ones and must not see the previous row's.
struct VariantEntry {
    std::vector<char> bytes = std::vector<char>(BE_LIST_ENTRY_SIZE);
    char* start() {
        BE_LIST_entry_empty(bytes.data());
        return bytes.data();
    }
};

// Returns 1 so that callers can return it directly. The text goes through "%s", so a percent sign
// in it would be printed as it is.
int row_error(ULVError* err, const char* text) {
    BE_COMMON_UpdateError(err, 1, "%s", text);
    return 1;
}

// A full-form entry from a row in the SELNAME/KIND/SIGN/OPTION/LOW/HIGH form ("N").
int fill_full_from_fields(char* entry, const ULVLIST_handle_typ* row, ULVError* err) {
    static const char* const kKeys[] = {"SELNAME", "KIND", "SIGN", "OPTION", "LOW", "HIGH"};
    const char* f[std::size(kKeys)];
    row_fields(row, kKeys, f);
    const char *selname = f[0], *kind = f[1], *sign = f[2], *option = f[3], *low = f[4], *high_field = f[5];
    if (kind == nullptr) return row_error(err, "NO parameters KIND  indication");
    const std::string k = head(kind, 1);
    if (k == "P") {
        // A parameter has one value and no sign or option, so LOW goes to the value cell and the
        // cells for the others stay empty.
        var_set(entry, kVarType, "Simple");
        var_set(entry, kVarName, selname);
        var_set(entry, kVarValue, low);
        return 0;
    }
    if (k != "S") return row_error(err, "NO parameters TYPE indication");
    // Trailing blanks are taken off before the test for emptiness, so a HIGH of blanks counts as
    // none.
    const std::string high = high_field != nullptr ? unpadded(head(high_field, 45)) : std::string();
    if (option == nullptr) {
        // The row is not refused: 0 lets the caller append it as an entry of empty texts.
        BE_TRACE(5, "variant row without OPTION: the entry stays empty");
        return 0;
    }
    const std::string op = head(option, 2);
    // Everything with a single operand becomes a Selection with LOW in the value cell, also a BT
    // whose HIGH is empty. I BT 100 with the HIGH 200 becomes a Range with LOW 100 and HIGH 200;
    // without HIGH it is a Selection of 100.
    if (one_of(op, {"EQ", "NE", "GT", "LT", "GE", "CP", "NP", "LE"}) || high.empty()) {
        var_set(entry, kVarType, "Selection");
        var_set(entry, kVarOption, option);
        var_set(entry, kVarName, selname);
        var_set(entry, kVarSign, sign);
        var_set(entry, kVarValue, low);
    } else {
        var_set(entry, kVarType, "Range");
        var_set(entry, kVarOption, option);
        var_set(entry, kVarName, selname);
        var_set(entry, kVarSign, sign);
        var_set(entry, kVarLow, low);
        var_set(entry, kVarHigh, high);
    }
    return 0;
}

// KIND, SIGN, OPTION, LOW and HIGH into an entry as the selection screen and the compressed form
// take them (values given as they are to be stored). 0, or 1 with the row's error.
int fill_by_kind(char* entry, const char* kind, const char* option, const char* low, ULVError* err) {
    if (kind == nullptr) return row_error(err, "NO parameters TYPE  indication");
    // The caller has set name, sign, option and HIGH before; this adds the type and LOW. A kind
    // other than P and S returns 0 with no type set.
    const std::string k = head(kind, 1);
    if (k == "P") {
        var_set(entry, kVarType, "Simple");
        var_set(entry, kVarValue, low);
    } else if (k == "S") {
        if (option == nullptr) return row_error(err, "NO parameters OPTION  indication");
        const std::string op = head(option, 2);
        // An empty or blank option counts as a Selection too. BT and NB are a Range by their
        // option alone, without a look at HIGH; an option that fits neither is an error.
        if (one_of(op, {"EQ", "NE", "GT", "LT", "GE", "LE", "CP", "NP", "", "  "})) {
            var_set(entry, kVarType, "Selection");
        } else if (op == "BT" || op == "NB") {
            var_set(entry, kVarType, "Range");
        } else {
            return row_error(err, "parameter OPTION is missing");
        }
        // Unlike in fill_full_from_fields, the LOW of a Selection goes to the LOW cell.
        // BE_LIST_compress_variant_entry reads it from there.
        var_set(entry, kVarLow, low);
    }
    return 0;
}

}  // namespace

// Splits the text form in the value cell into its parts, in place. "I EQ 100" becomes a Selection
// of 100, and "I BT 100 => 200" a Range from 100 to 200. A text that does not fit these patterns
// stays whole in the value cell with the type Simple.
void BE_LIST_extract_variant_params(char* entry) {
    std::vector<std::string> t;
    {
        const std::string value = var_text(entry, kVarValue, BE_LIST_CELL_TEXT_MAX);
        std::size_t i = 0;
        while (i < value.size()) {
            while (i < value.size() && value[i] == ' ') ++i;
            const std::size_t start = i;
            while (i < value.size() && value[i] != ' ') ++i;
            if (i > start) t.push_back(value.substr(start, i - start));
        }
    }
    std::string type = "Simple";
    std::string low;
    std::string high;
    if (t.size() >= 2 && (t[0] == "I" || t[0] == "E")) {
        const std::string& option = t[1];
        bool have_low = t.size() >= 3;
        if (have_low) low = t[2];
        // "I EQ" without a value selects the empty value; a blank stands for it from here on.
        if (!have_low && option == "EQ") {
            low = " ";
            have_low = true;
        }
        if (have_low && (option == "BT" || option == "NB")) {
            std::size_t at;   // where HIGH stands
            // A range can lack its LOW. "I BT => 200" has the arrow as third word, so LOW becomes
            // a blank and HIGH is word 3; in "I BT 100 => 200" it is word 4, counted from 0.
            if (low == "=>") {
                low = " ";
                at = 3;
            } else {
                at = 4;
            }
            // HIGH has to be the last word. With more words behind it the split would be
            // ambiguous, and the text is left as Simple.
            if (at < t.size() && at + 1 == t.size()) {
                high = t[at];
                type = "Range";
            }
        } else if (have_low && one_of(option, {"EQ", "NE", "GT", "LT", "GE", "CP", "NP", "LE"}) && t.size() <= 3) {
            type = "Selection";
        }
    }
    // Clears the cells only now, after the words were copied out of the entry. The type cell is
    // written next and needs no clearing.
    for (int c = kVarLow; c <= kVarHigh; ++c) var_cell(entry, c)[0] = '\0';
    var_set(entry, kVarType, type);
    if (type == "Selection") {
        var_set(entry, kVarValue, low);
        // For a blank value sign and option are left empty, so the entry shows no condition for
        // the empty selection.
        if (low != " ") {
            var_set(entry, kVarSign, t[0]);
            var_set(entry, kVarOption, t[1]);
        }
    } else if (type == "Range") {
        // The whole text has been split over the LOW and HIGH cells, so it is taken out of the
        // value cell.
        var_cell(entry, kVarValue)[0] = '\0';
        var_set(entry, kVarSign, t[0]);
        var_set(entry, kVarOption, t[1]);
        var_set(entry, kVarLow, low);
        var_set(entry, kVarHigh, high);
    }
}

// Joins the parts back into one text, the reverse of BE_LIST_extract_variant_params: I, BT, 100
// and 200 give "I BT 100 => 200". It expects the cells as fill_by_kind leaves them.
void BE_LIST_compress_variant_entry(char* entry) {
    const std::string type = var_text(entry, kVarType, kVarWidth[kVarType]);
    char name[8];
    std::memcpy(name, var_cell(entry, kVarName), sizeof name);
    const std::string sign = var_text(entry, kVarSign, kVarWidth[kVarSign]);
    const std::string option = var_text(entry, kVarOption, kVarWidth[kVarOption]);
    const std::string high = unpadded(var_text(entry, kVarHigh, kVarWidth[kVarHigh]));
    const std::string value = unpadded(var_text(entry, type == "Simple" ? kVarValue : kVarLow, 214));
    // Wipes the cells that were just read, so a new part has to be copied out above this line.
    // Only the name is put back.
    std::memset(entry, ' ', 8 * BE_LIST_CELL_SIZE);
    std::memcpy(var_cell(entry, kVarName), name, sizeof name);
    std::string text;
    if (type == "Simple") {
        text = value;
    } else if (type == "Selection") {
        text = sign + " " + option + " " + value;
    } else if (type == "Range") {
        text = sign + " " + option + " " + value + " => " + high;
    } else {
        // A row of a kind other than P and S has no type; it is still delivered, with its name and
        // a blank value.
        return;   // cell 1 stays blank
    }
    BE_LIST_set_cell(entry, kVarValue, kVarWidth[kVarValue], text.c_str());
}

int BE_LIST_get_variants_table(Kestrio* object, list_handle* handle, AttrList* request, ULVError* err) {
    BE_TRACE(3, "entry");
    if (object == nullptr) {
        BE_COMMON_UpdateError(err, 1, "UserData pointer is NULL");
        return 1;
    }
    static const char* const kTags[] = {"SAPR3-VAR"};
    set_list_data(handle, nullptr, kTags, 1);
    std::string program;
    std::string pattern;
    bool given = false;
    int rc = read_attr(request, {"SAPR3-PROGRAM", Mode::kMandatory, 40, true}, program, given, err);
    if (rc != 0) return rc;
    bool with_pattern = false;
    rc = read_attr(request, {"SAPR3-VAR", Mode::kOptional, 14, true}, pattern, with_pattern, err);
    if (rc != 0) return rc;

    Table table;
    rc = object->BE_ABAP_variant_info_get(program.c_str(), table.get(), err);
    if (rc != 0) {
        BE_TRACE(4, "variant info of '%s' failed (%d)", program.c_str(), rc);
        return rc;
    }
    Entry entry;
    BE_COMMON_for_each_row(*table.get(), [&](const ULVLIST_handle_typ* row) {
        if (rc != 0) return;
        const char* variant = row_field(row, "VARIANT");
        entry.start(Convention::kBlank, 1);
        // A row without VARIANT is a blank entry, as far as the pattern lets an empty name through.
        if (variant == nullptr) BE_TRACE(5, "variant row without VARIANT");
        // The comparison uses the name cut to 14 characters and without padding, because trailing
        // blanks would keep a pattern such as "*A" from matching. The cell itself gets the field
        // as it came.
        const std::string name = variant != nullptr ? unpadded(head(variant, 14)) : std::string();
        if (with_pattern && !BE_COMMON_fit_to_wild_card(pattern.c_str(), name.c_str())) return;
        BE_LIST_set_cell(entry.get(), 0, 14, variant);
        rc = BE_LIST_append_entry(handle, entry.get(), BE_LIST_ENTRY_SIZE, err);
    });
    return rc;
}

int BE_LIST_get_variant_details(Kestrio* object, list_handle* handle, AttrList* request, const char* compressed,
                                ULVError* err) {
    BE_TRACE(3, "entry");
    if (object == nullptr) {
        BE_COMMON_UpdateError(err, 1, "UserData pointer is NULL");
        return 1;
    }
    const bool compress = compressed != nullptr && std::strcmp(compressed, "Y") == 0;
    set_variant_list_data(handle, compress, true);
    std::string program;
    std::string variant;
    bool given = false;
    int rc = read_attr(request, {"SAPR3-PROGRAM", Mode::kMandatory, 40, true}, program, given, err);
    if (rc == 0) rc = read_attr(request, {"SAPR3-VAR", Mode::kMandatory, 14, true}, variant, given, err);
    if (rc != 0) return rc;

    Table table;
    // form comes back with the shape of the rows: "Y" for one text per parameter in LOW, "N" for
    // separate fields. The rows are read by it below.
    char description[64] = "";
    char form[2] = "";
    rc = object->BE_variant_show(program.c_str(), variant.c_str(), description, table.get(), form, err);
    if (rc != 0) {
        BE_TRACE(4, "variant show of '%s' '%s' failed (%d)", program.c_str(), variant.c_str(), rc);
        return rc;
    }
    const std::size_t rows = ULVLIST_count(&table.get()->rows);
    VariantEntry entry;
    BE_COMMON_for_each_row(*table.get(), [&](const ULVLIST_handle_typ* row) {
        if (rc != 0) return;
        char* e = entry.start();
        if (form[0] == 'Y') {
            const char* selname = row_field(row, "SELNAME");
            const char* low = row_field(row, "LOW");
            var_set(e, kVarName, selname);
            if (!compress) {
                var_set(e, kVarValue, low);
                // Reads the text just stored in the value cell and spreads it over the other
                // cells, so the line above has to come first.
                BE_LIST_extract_variant_params(e);
            } else if (low != nullptr && unpadded(low) != "I EQ") {
                var_set(e, kVarValue, low);
            }
        } else if (form[0] == 'N') {
            if (!compress) {
                rc = fill_full_from_fields(e, row, err);
            } else {
                static const char* const kKeys[] = {"SELNAME", "SIGN", "OPTION", "HIGH", "KIND", "LOW"};
                const char* f[std::size(kKeys)];
                row_fields(row, kKeys, f);
                var_set(e, kVarName, f[0]);
                var_set(e, kVarSign, f[1]);
                var_set(e, kVarOption, f[2]);
                var_set(e, kVarHigh, f[3]);
                rc = fill_by_kind(e, f[4], f[2], f[5], err);
                // Has to be the last step for the row, because it reads the cells set above and
                // then wipes them. It is left out after an error.
                if (rc == 0) BE_LIST_compress_variant_entry(e);
            }
            if (rc != 0) return;
        }
        // Puts the description into the trailer cell of the last entry, where the reads look for
        // it. This counts on each row being appended: a row left out would keep the count from
        // reaching the last one, and the description would be lost. A variant without rows
        // delivers none.
        if (BE_LIST_entry_count(handle) + 1 == rows) {
            BE_LIST_set_cell(e, handle->list_data.num_of_values, kDescriptionWidth, description);
        }
        rc = BE_LIST_append_entry(handle, e, BE_LIST_ENTRY_SIZE, err);
    });
    return rc;
}

int BE_LIST_get_variant_details(Kestrio* object, list_handle* handle, AttrList* request, ULVError* err) {
    // The form without the compressed argument has the signature with_object needs; it gives the
    // full form.
    return BE_LIST_get_variant_details(object, handle, request, "N", err);
}

namespace {

// The write program of the request's archiving object, appended to the request as SAPR3-PROGRAM
// (a SAPR3-PROGRAM of the request itself stands first and wins).
int append_write_program(Kestrio* object, AttrList* request, ULVError* err) {
    // Checked here as well, because the object is used before the variant builders reach their own
    // check.
    if (object == nullptr) {
        BE_COMMON_UpdateError(err, 1, "UserData pointer is NULL");
        return 1;
    }
    std::string arc_object;
    bool given = false;
    int rc = read_attr(request, {"SAPR3-DA_ARC_OBJ", Mode::kMandatory, 10, false}, arc_object, given, err);
    if (rc != 0) return rc;
    char program[64] = "";
    rc = object->BE_ABAP_da_get_write_pgm(arc_object.c_str(), program, err);
    if (rc != 0) {
        BE_TRACE(4, "write program of '%s' failed (%d)", arc_object.c_str(), rc);
        return rc;
    }
    // The variant builders read SAPR3-PROGRAM with a limit of 40 characters, so a longer name is
    // cut here and does not make them fail.
    program[40] = '\0';
    BE_TRACE(4, "write program of '%s': '%s'", arc_object.c_str(), program);
    rc = BE_COMMON_append_value(request, "SAPR3-PROGRAM", program, err);
    if (rc != 0) {
        BE_COMMON_UpdateError(err, rc, "Failed to append keyword '%s'.", "SAPR3-PROGRAM");
        return rc;
    }
    return 0;
}

}  // namespace

int BE_LIST_get_da_variants_table(Kestrio* object, list_handle* handle, AttrList* request, ULVError* err) {
    BE_TRACE(3, "entry");
    // Has to come first: the builder called next requires SAPR3-PROGRAM, which a request for an
    // archiving object need not carry.
    int rc = append_write_program(object, request, err);
    return rc != 0 ? rc : BE_LIST_get_variants_table(object, handle, request, err);
}

int BE_LIST_get_da_variant_details(Kestrio* object, list_handle* handle, AttrList* request, ULVError* err) {
    BE_TRACE(3, "entry");
    int rc = append_write_program(object, request, err);
    return rc != 0 ? rc : BE_LIST_get_variant_details(object, handle, request, "N", err);
}

int BE_LIST_get_temp_variant_details(Kestrio* object, list_handle* handle, AttrList* request, ULVError* err) {
    BE_TRACE(3, "entry");
    if (object == nullptr) {
        BE_COMMON_UpdateError(err, 1, "UserData pointer is NULL");
        return 1;
    }
    int rc = profiles_need_xbp3(request, err);
    if (rc != 0) return rc;
    // The full form with seven values, and no trailer, since no description is read with the
    // selection screen.
    set_variant_list_data(handle, false, false);
    std::string program;
    bool given = false;
    rc = read_attr(request, {"SAPR3-PROGRAM", Mode::kMandatory, 40, true}, program, given, err);
    if (rc != 0) return rc;
    Table table;
    if (object->BE_ABAP_get_var_selscreen(program.c_str(), table.get(), err) != 0) {
        BE_TRACE(4, "selection screen of '%s' failed", program.c_str());
        return 1;
    }
    VariantEntry entry;
    BE_COMMON_for_each_row(*table.get(), [&](const ULVLIST_handle_typ* row) {
        if (rc != 0) return;
        static const char* const kKeys[] = {"SELNAME", "SIGN", "OPTION", "HIGH", "KIND", "LOW"};
        const char* f[std::size(kKeys)];
        row_fields(row, kKeys, f);
        // Holds the writable copies that trimmed points into, so it has to live until the entry is
        // filled.
        std::string v[std::size(kKeys)];
        const char* trimmed[std::size(kKeys)];
        for (std::size_t i = 0; i < std::size(kKeys); ++i) {
            if (f[i] == nullptr) {
                trimmed[i] = nullptr;
                continue;
            }
            v[i] = f[i];
            trimmed[i] = be_request_trim_white_space(v[i].data());
        }
        char* e = entry.start();
        var_set(e, kVarName, trimmed[0]);
        var_set(e, kVarSign, trimmed[1]);
        var_set(e, kVarOption, trimmed[2]);
        var_set(e, kVarHigh, trimmed[3]);
        // The entry is not compressed, so the LOW of a Selection is delivered under SAPR3-LOW,
        // whereas the rows of GETVARIANTDETAILS carry it under SAPR3-VALUE.
        rc = fill_by_kind(e, trimmed[4], trimmed[2], trimmed[5], err);
        if (rc == 0) rc = BE_LIST_append_entry(handle, e, BE_LIST_ENTRY_SIZE, err);
    });
    return rc;
}

// ---------------------------------------------------------------------------------------------
// The dispatcher
// ---------------------------------------------------------------------------------------------

namespace {

using Builder = int (*)(Kestrio* object, list_handle* handle, AttrList* request, const char* request_xml,
                        ULVError* err);

struct ListAction {
    const char* action;
    Builder builder;
    // False lets the list open without a connection; the builder is then called with a null
    // object, which the entries so marked ignore.
    bool needs_object;
    // Milliseconds the calling thread sleeps; 0 for no pause.
    int pause_ms;   // before the builder runs
};

// Wraps a builder that does not use the request XML into the table's signature. The function is a
// template argument, so each one gets its own plain function pointer.
template <int (*Fn)(Kestrio*, list_handle*, AttrList*, ULVError*)>
int with_object(Kestrio* object, list_handle* handle, AttrList* request, const char*, ULVError* err) {
    return Fn(object, handle, request, err);
}

int target_servers(Kestrio* object, list_handle* handle, AttrList* request, const char*, ULVError* err) {
    std::string type;
    bool given = false;
    int rc = read_attr(request, {"SAPR3-SERVER_OR_GROUP_TYPE", Mode::kOptional, 1, false}, type, given, err);
    if (rc != 0) return rc;
    // A request without the type gets the servers and not the groups. A type other than S and G is
    // refused, and the comparison is case-sensitive.
    if (!given) type = "S";
    if (type == "S") return BE_LIST_get_target_server(object, handle, request, err);
    if (type == "G") return BE_LIST_get_target_server_grp(object, handle, request, err);
    BE_COMMON_UpdateError(err, 1, "Value '%s' is not valid for key '%s'.", type.c_str(), "SAPR3-SERVER_OR_GROUP_TYPE");
    return 1;
}

const ListAction kActions[] = {
    {"GETVARIANTSLIST", with_object<BE_LIST_get_variants_table>, true, 0},
    {"GETDAVARIANTSLIST", with_object<BE_LIST_get_da_variants_table>, true, 0},
    {"GETVARIANTDETAILS", with_object<BE_LIST_get_variant_details>, true, 0},
    {"GETDAVARIANTDETAILS", with_object<BE_LIST_get_da_variant_details>, true, 0},
    {"GETSELSCREEN", with_object<BE_LIST_get_temp_variant_details>, true, 0},
    {"GETABAPPROGRAMSLIST", with_object<BE_LIST_get_programs_table>, true, 0},
    {"GETEXTERNALCOMMANDSLIST", with_object<BE_LIST_get_external_cmd_table>, true, 0},
    {"GETOWNERSLIST", with_object<BE_LIST_get_user_list>, true, 0},
    {"GETDISTLIST", with_object<BE_LIST_get_dist_list>, true, 0},
    {"GETEVENTSLIST", with_object<BE_LIST_get_events_table>, true, 0},
    {"GETARCHOBJECTSLIST", with_object<BE_LIST_get_da_arc_objs_table>, true, 0},
    {"GETARCHSESSIONSLIST", with_object<BE_LIST_get_da_sessions_table>, true, 0},
    {"GETTARGETSERVERSLIST", target_servers, true, 0},
    {"GETLAYOUTSLIST", with_object<BE_LIST_get_layouts_table>, true, 0},
    {"GETOUTPUTDEVICESLIST", with_object<BE_LIST_get_printers_table>, true, 0},
    {"GETQIDLIST", with_object<BE_LIST_get_qid_table>, true, 0},
    {"GETIPLIST", with_object<BE_LIST_get_ip_list>, true, 0},
    {"GETPCLIST", with_object<BE_LIST_get_pc_list>, true, 0},
    {"GETSAPPROFILESLIST", with_object<BE_LIST_get_profiles_list>, true, 0},
    {"GETCCMSJOBSLIST", with_object<BE_LIST_get_ccmsjobs_table>, true, 0},
    {"GETJOBSTEPS", with_object<BE_LIST_get_job_steps>, true, 0},
    {"GETSAPJOBDOCUMENTATION", with_object<BE_LIST_get_job_doc_url>, true, 0},
    {"GETACCOUNTSLIST",
     [](Kestrio*, list_handle* h, AttrList* r, const char*, ULVError* e) { return BE_LIST_get_accounts_table(h, r, e); },
     false, 0},
    {"QRNAG_GET_APP_SERVER_CPU_SPECS",
     [](Kestrio*, list_handle* h, AttrList* r, const char*, ULVError* e) {
         return BE_LIST_get_usage_measurement(h, r, e);
     },
     false, 8000},
    {"QRNAG_GET_CM_ACC_AVAILABILITY",
     [](Kestrio*, list_handle* h, AttrList*, const char* xml, ULVError* e) {
         // This builder gets the request XML itself in place of the attributes taken from it.
         return BE_LIST_get_cm_availability(h, xml, e);
     },
     false, 5000},
};

const ListAction* find_action(const char* action) {
    for (const ListAction& a : kActions) {
        // Compared exactly, with no upper-casing as in the command-line client's requests.
        if (std::strcmp(a.action, action) == 0) return &a;
    }
    return nullptr;
}

// The request's attributes, released however the open ends.
struct RequestList {
    AttrList list{};
    RequestList() = default;
    // A copy would share the attribute storage and release it a second time.
    RequestList(const RequestList&) = delete;
    RequestList& operator=(const RequestList&) = delete;
    ~RequestList() { ULVAPI_utils_release_attr(&list); }
};

}  // namespace

// MAX_LIST_ENTRIES of the SAP table: 0, or the failing code with its text.
int BE_LIST_read_max_entries(std::uint32_t* max_entries, ULVError* err) {
    char value[kMaxEntriesValueMax + 1] = "";
    ULVError local{};
    int rc = BE_COMMON_get_data_from_file(kSapTable, "MAX_LIST_ENTRIES", kMaxEntriesValueMax, value, &local);
    if (rc != 0 || value[0] == '\0') {
        BE_COMMON_UpdateError(err, rc != 0 ? rc : 1, "The keyword '%s' was not found in '%s'.", "MAX_LIST_ENTRIES",
                              kSapTable);
        return rc != 0 ? rc : 1;
    }
    errno = 0;
    char* end = nullptr;
    const long long n = std::strtoll(value, &end, 10);
    // The whole value has to be a number from 1 up, so "1000x" is refused. The upper limit leaves
    // room for one more in 32 bits: the reads count one line past the limit, and op_programs
    // raises the limit by one.
    if (errno != 0 || end == value || *end != '\0' || n < 1 || n > UINT32_MAX - 1) {
        BE_COMMON_UpdateError(err, 1, "Value '%s' is not valid for key '%s'.", value, "MAX_LIST_ENTRIES");
        return 1;
    }
    *max_entries = static_cast<std::uint32_t>(n);
    return 0;
}


extern "C" ULVRC ULVAPI_LIST_ACTION(BeConnection*, const char* action, AttrList*, AttrList*, ULVError* err) {
    if (BE_ENV_refused(err)) return 1;
    BE_ENV_enter();
    BE_TRACE(3, "entry");
    BE_COMMON_UpdateError(err, 3, "LIST action '%s' is not implemented yet", action != nullptr ? action : "");
    return 3;
}

extern "C" ULVRC ULVAPI_LIST_DATA_OPEN(BeConnection* connection, list_handle** out, AttrList* input, ULVError* err) {
    if (BE_ENV_refused(err)) return 1;
    BE_ENV_enter();
    BE_TRACE(3, "entry");
    char action[BE_COMMON_ACTION_SIZE] = "";
    if (BE_COMMON_find_xml_action(input, action) != 0 || action[0] == '\0') {
        BE_COMMON_UpdateError(err, 1, ">>>ERROR: The keyword '%s' was not found.", "ACTION");
        return 1;
    }
    BE_TRACE(4, "list action '%s'", action);
    const bool zelcon = BE_COMMON_isZELCONrequest(action) == 1;
    const ListAction* entry = find_action(action);
    auto* object = connection != nullptr ? static_cast<Kestrio*>(connection->UserData) : nullptr;
    // The object is demanded for an unknown action too, so without a connection that is the error
    // reported. With one, the unknown action is refused further down.
    if (object == nullptr && !zelcon && (entry == nullptr || entry->needs_object)) {
        BE_COMMON_UpdateError(err, 1, "UserData pointer is NULL");
        return 1;
    }
    char* text = nullptr;
    if (ULVAPI_UTILS_AttrListValueGet(input, "TEXT", &text) != 0 || text == nullptr || text[0] == '\0') {
        BE_COMMON_UpdateError(err, 1, ">>>ERROR: The keyword '%s' was not found.", "TEXT");
        return 1;
    }
    if (out == nullptr) {
        BE_COMMON_UpdateError(err, 1, "Handle is NULL.");
        return 1;
    }
    list_handle built;
    BE_LIST_handle_init(&built);
    // These requests go to their own handler together with the handle built so far, and what it
    // returns is the result. None of the steps below apply to them.
    if (zelcon) {
        AttrList empty{};
        int rc = ULVAPI_LIST_Handle_ZELCON(out, input, action, text, &built, &empty, err);
        ULVAPI_utils_release_attr(&empty);
        return rc;
    }

    RequestList request;
    if (ULVAPI_UTILS_xmlBuff2attr(text, "VEXACM", &request.list) != 0) {
        BE_COMMON_UpdateError(err, 1, "Function ULVAPI_UTILS_xmlBuff2attr failed");
        return 1;
    }
    {
        AttrList old = request.list;
        // The attributes of the XML text stand first and those of the host's list behind them, so
        // the builders can find both in one list.
        int rc = ULVAPI_UTILS_AttrListAppend_Attr2Attr(input, &request.list);
        if (rc != 0) {
            BE_COMMON_UpdateError(err, rc, "Failed to append Attributes to xml_attrList");
            return rc;
        }
        ULVAPI_utils_release_attr(&old);
    }
    // The header is kept in the handle because the text passed in belongs to this call, while the
    // first read writes the header into the reply. usage_list also looks for the action's name in
    // it.
    if (GM_XML_DuplicateParentElement(text, built.xml_header, sizeof built.xml_header, "HEADER") != 1 ||
        built.xml_header[0] == '\0') {
        built.xml_header[0] = '\0';
        BE_COMMON_UpdateError(err, 1, "Failed to duplicate header.");
        return 1;
    }
    int rc = BE_LIST_read_max_entries(&built.list_data.max_entries, err);
    if (rc != 0) return rc;
    if (connection != nullptr) {
        char* cache = nullptr;
        // The cache file name is optional, so neither a missing one nor a failed append reaches
        // err or stops the open.
        ULVError local{};
        if (BE_COMMON_get_value(&connection->Attributes, "CcpCacheFileName", &cache, 500, 'O', &local) == 0) {
            const std::string name = cache;
            if (BE_COMMON_append_value(&request.list, "CcpCacheFileName", name.c_str(), &local) != 0)
                BE_TRACE(4, "Failed to append CcpCacheFileName to the request");
        }
    }
    if (entry == nullptr) {
        BE_COMMON_UpdateError(err, 1, "Value '%s' is not valid for key '%s'.", action, "ACTION");
        return 1;
    }
    // Stands behind the checks above, so a faulty request fails at once and does not wait out the
    // pause.
    if (entry->pause_ms > 0) BE_COMMON_sleep(entry->pause_ms);
    rc = entry->builder(object, &built, &request.list, text, err);
    if (rc != 0) {
        BE_TRACE(4, "builder of %s failed (%d)", action, rc);
        BE_LIST_release_contents(&built);
        return rc;
    }
    if (BE_LIST_hand_over(&built, out, err) != 0) return 1;
    // Counted through *out, because the entries belong to the new handle after the hand-over.
    BE_TRACE(4, "%s: %zu entries", action, BE_LIST_entry_count(*out));
    return 0;
}

namespace {

// The buffer a piece is composed in, kept by the thread for its next read.
std::vector<char>& piece_buffer(std::size_t capacity) {
    thread_local std::vector<char> buffer;
    // The buffer only grows, so reads after the first seldom allocate. The NUL at its start
    // matters, because the XML calls add to the text already there.
    if (buffer.size() < capacity) buffer.assign(capacity, '\0');
    buffer[0] = '\0';
    return buffer;
}

// current_line counts chunks here, not entries. A response of 2,500 characters comes as 1,000,
// 1,000 and 500, the last with ULV_EOS; one of exactly 1,000 comes in a single read.
int chunk_read(list_handle* handle, AttrList* output, ULVError* err) {
    const char* text = handle->xmlResponse != nullptr ? handle->xmlResponse : "";
    const std::size_t length = std::strlen(text);
    // Held to the length, so a position behind the end gives an empty text with ULV_EOS.
    const std::size_t from = std::min<std::size_t>(static_cast<std::size_t>(handle->current_line) * kChunkSize, length);
    if (from + kChunkSize < length) {
        int rc = BE_LIST_put_text(output, text + from, kChunkSize, err);
        if (rc != 0) return rc;
        handle->current_line += 1;
        return 0;
    }
    int rc = BE_LIST_put_text(output, text + from, length - from, err);
    return rc != 0 ? rc : ULV_EOS;
}

// The handle does not keep the action, so the two lists with more values are recognised by the
// action's name in the copied request header.
bool usage_list(const list_handle* handle) {
    return std::strstr(handle->xml_header, "QRNAG_GET_APP_SERVER_CPU_SPECS") != nullptr ||
           std::strstr(handle->xml_header, "QRNAG_GET_CM_ACC_AVAILABILITY") != nullptr;
}

}  // namespace

extern "C" ULVRC ULVAPI_LIST_DATA_READ(BeConnection*, list_handle* handle, AttrList* input, AttrList* output,
                                       ULVError* err) {
    if (BE_ENV_refused(err)) return 1;
    BE_ENV_enter();
    BE_TRACE(3, "entry");
    if (handle == nullptr) {
        BE_COMMON_UpdateError(err, 1, "Handle is NULL.");
        return 1;
    }
    // Comes before the check of NAVIGATE and TEXT, so a chunked response is read without a
    // NAVIGATE attribute.
    if (handle->zelcon_flag == 1) return chunk_read(handle, output, err);

    char* text = nullptr;
    int rc = BE_LIST_check_read(input, output, &text, err);
    if (rc != 0) return rc;

    const list_data_typ& d = handle->list_data;
    const int values = std::clamp<int>(d.num_of_values, 0, BE_LIST_MAX_VALUES);
    // Room for the opening, one entry of escaped values (at most six bytes a character) and the end.
    const std::size_t capacity = BE_LIST_HEADER_SIZE + 1024 +
                                 static_cast<std::size_t>(values + 2) * (6 * BE_LIST_CELL_TEXT_MAX + 3 * BE_LIST_TAG_SIZE);
    std::vector<char>& buffer = piece_buffer(capacity);
    char* piece = buffer.data();
    // Only the first piece opens the document. The pieces form one XML text when joined: three
    // entries take four reads, the last with the trailer and the closing tags. An empty list gives
    // opening and end in one read.
    if (handle->current_line == 0) {
        rc = BE_COMMON_init_xml_body(piece, capacity, handle->xml_header, err);
        if (rc != 0) return rc;
    }
    const std::uint32_t line = handle->current_line + 1;
    const std::size_t count = BE_LIST_entry_count(handle);
    std::uint32_t next_line = line;
    bool end = false;
    // A list longer than the limit ends after max_entries entries, even though more are stored.
    // The position then moves behind the last one.
    if (d.max_entries < line && d.max_entries < count) {
        next_line = static_cast<std::uint32_t>(std::min<std::size_t>(count + 1, UINT32_MAX));
        end = true;
    } else if (line > count) {
        end = true;
    }
    // The cells lie in the store without a NUL, but the XML writer needs one. The buffer is
    // shared, so each call of cell_text overwrites the text of the one before.
    char cell[BE_LIST_CELL_SIZE];
    auto cell_text = [&](std::size_t index, int i) {
        BE_LIST_cell c = BE_LIST_entry_cell(handle, index, i);
        std::memcpy(cell, c.text, static_cast<std::size_t>(c.length));
        cell[c.length] = '\0';
        return cell;
    };
    if (!end) {
        if (d.num_of_values > kPlainValuesMax && !usage_list(handle)) {
            BE_COMMON_UpdateError(err, 1, "num_of_values exceeds '%d'", kPlainValuesMax);
            return 1;
        }
        const std::size_t index = line - 1;
        if (d.parent_tag[0] != '\0' && GM_XML_StartParentElement(piece, capacity, d.parent_tag, nullptr) != 1) {
            BE_COMMON_UpdateError(err, 1, "GM_XML_StartParentElement failed.");
            return 1;
        }
        for (int i = 0; i < values; ++i) {
            if (GM_XML_WriteElement(piece, capacity, d.value_tags[i], cell_text(index, i), nullptr) != 1) {
                BE_COMMON_UpdateError(err, 1, "GM_XML_WriteElement failed.");
                return 1;
            }
        }
        if (d.parent_tag[0] != '\0' && GM_XML_CloseParentElement(piece, capacity, d.parent_tag) != 1) {
            BE_COMMON_UpdateError(err, 1, "GM_XML_CloseParentElement failed.");
            return 1;
        }
    } else {
        // The trailer is taken from the last stored entry, also when the limit ended the list
        // earlier, because the builder puts the description there.
        if (d.trailer_tag[0] != '\0' && count > 0 &&
            GM_XML_WriteElement(piece, capacity, d.trailer_tag, cell_text(count - 1, values), nullptr) != 1) {
            BE_COMMON_UpdateError(err, 1, "GM_XML_WriteElement failed.");
            return 1;
        }
        rc = BE_COMMON_end_xml_body(piece, capacity, err);
        if (rc != 0) return rc;
    }
    rc = BE_LIST_put_text(output, piece, std::strlen(piece), err);
    if (rc != 0) return rc;
    // The position moves only after TEXT took the piece. After a failure the next read composes
    // the same piece again, including the opening when it was the first.
    handle->current_line = next_line;
    return end ? ULV_EOS : ULV_SUCCESS;
}

extern "C" ULVRC ULVAPI_LIST_DATA_CLOSE(BeConnection*, list_handle* handle, AttrList*, ULVError* err) {
    if (BE_ENV_refused(err)) return 1;
    BE_ENV_enter();
    BE_TRACE(3, "entry");
    return BE_LIST_close(handle, err);
}
