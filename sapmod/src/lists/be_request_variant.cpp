// The variant requests: copying a variant (also of a data-archiving write program) and changing
// a variant's values by their position in its parameter list or by their name.
#include <cstdio>
#include <cstring>
#include <memory>

#include "common/be_common.h"
#include "lists/be_request.h"
#include "common/be_trace.h"
#include "runtime/core/gm_param.h"
#include "runtime/core/gm_str.h"

namespace {

// add_warning keeps room for these 31 characters in the result, so a longer text here
// automatically reduces the space for warnings.
constexpr const char* kSuccess = "Variant modified successfully.\n";

// Keeps the variant's parameter rows alive while modify matches changes against them, and frees
// them on its error returns too.
struct OwnedTable {
    BE_SAPR3_JCO_table table{};
    ~OwnedTable() { BE_COMMON_JCO_table_delete(&table); }
};

// Splits a copy of a change at its first "="; false (1 and the syntax text) without one.
bool split_change(const char* change, char* name, ULVError* err) {
    // The name buffer must hold BE_VARIANT_SLOT_SIZE bytes. The change itself stays whole, since
    // the callers copy it to a slot together with its value. "P_TEXT=A=B" gives the name "P_TEXT".
    BE_COMMON_copy_cut(name, BE_VARIANT_SLOT_SIZE, change);
    char* equal = std::strchr(name, '=');
    if (equal == nullptr) {
        BE_COMMON_UpdateError(err, 1, "invalid syntax '%s', missing %c", change, '=');
        return false;
    }
    *equal = '\0';
    return true;
}

// Null for a node too short to be a row. Both lookups count such a row before they test its name,
// so the positions of the rows after it do not shift.
const char* selname(const ULVLIST_node* row) {
    if (row->len < sizeof(ULVLIST_handle_typ)) return nullptr;
    return BE_COMMON_row_field(reinterpret_cast<const ULVLIST_handle_typ*>(row->data), "SELNAME");
}

// Change attribute i: SAPR3-VAR_PARAM with three digits, else with two. 0 found, 3 absent, or
// the lookup's failure.
int read_change(AttrList* request, int i, char* change, ULVError* err) {
    char name[32];
    // For i = 7 this asks for SAPR3-VAR_PARAM007 first and then for SAPR3-VAR_PARAM07. From 100 on
    // both formats give the same name, as %02d is just a minimum width.
    std::snprintf(name, sizeof name, "SAPR3-VAR_PARAM%03d", i);
    int rc = be_request_value(request, name, change, BE_VARIANT_CHANGE_MAX, 'O', err);
    // The shorter name is tried solely when the longer one is absent. Any other failure is
    // returned at once, so that the second lookup cannot hide it.
    if (rc != 3) return rc;
    std::snprintf(name, sizeof name, "SAPR3-VAR_PARAM%02d", i);
    return be_request_value(request, name, change, BE_VARIANT_CHANGE_MAX, 'O', err);
}

// Appends a warning unless it would leave too little room for the closing success line.
void add_warning(char* result, const char* parameter, int* dropped) {
    char line[BE_VARIANT_SLOT_SIZE + 128];
    // The fixed text takes 101 characters and the name fewer than BE_VARIANT_SLOT_SIZE, so the 128
    // extra bytes keep the line from being cut.
    std::snprintf(line, sizeof line,
                  "Warning: No matching parameter found for '%s' in variant's parameters list. This parameter is "
                  "ignored.\n",
                  parameter);
    const std::size_t used = std::strlen(result);
    // With ">=" one byte remains for the terminator after the success line. A warning that does
    // not fit is counted as a whole, not cut. The result must be a terminated string on entry.
    if (used + std::strlen(line) + std::strlen(kSuccess) >= static_cast<std::size_t>(BE_REQUEST_RESULT_SIZE)) {
        ++*dropped;
        return;
    }
    std::memcpy(result + used, line, std::strlen(line) + 1);
}

// Common path of both modify requests: read the variant from SAP, turn the changes into slots,
// send the slots back. By position, the first bad change ends the request before anything is
// modified; by name, a change that matches nothing or has no "=" is passed over.
int modify(Kestrio* kestrio, AttrList* request, char* result, ULVError* err, bool by_name) {
    char program[41];
    char variant[15];
    int rc = be_request_value(request, "SAPR3-PROGRAM", program, 40, 'M', err);
    if (rc != 0) return rc;
    rc = be_request_value(request, "SAPR3-VAR", variant, 14, 'M', err);
    if (rc != 0) return rc;
    GM_STR_to_upper(program);
    GM_STR_to_upper(variant);

    OwnedTable params;
    char description[31] = "";
    char text_form[2] = "";
    if (kestrio->BE_variant_show(program, variant, description, &params.table, text_form, err) != 0) return 1;

    // Slots are numbered like the parameters, from 1, so slot 0 stays unused and BE_VARIANT_SLOTS
    // must exceed BE_VARIANT_CHANGES. Slots without a change remain empty strings.
    auto slots = std::make_unique<char[][BE_VARIANT_SLOT_SIZE]>(BE_VARIANT_SLOTS);
    std::memset(slots.get(), 0, static_cast<std::size_t>(BE_VARIANT_SLOTS) * BE_VARIANT_SLOT_SIZE);
    const int rows = params.table.rows.count;
    bool given = false;
    int dropped = 0;
    char change[BE_VARIANT_SLOT_SIZE];
    for (int i = 1; i <= BE_VARIANT_CHANGES; ++i) {
        rc = read_change(request, i, change, err);
        if (rc == 3) {
            // Gaps are allowed up to the number of parameters. With 3 rows and changes 1 and 5,
            // numbers 2 and 3 are passed over, the missing 4 ends the loop, and 5 is not read.
            if (i > rows) break;
            continue;
        }
        if (rc != 0) return rc;
        // Set as soon as a change is read, whether or not it matches a parameter; the check after
        // the loop is about requests that contain no change.
        given = true;
        if (!by_name) {
            rc = be_request_add_param_2_table(change, slots.get(), i, &params.table.rows, err);
            if (rc != 0) return rc;
            continue;
        }
        // Takes the messages of skipped changes, so the caller's err does not report an error for
        // a request that goes on.
        ULVError ignored{};
        rc = be_request_add_param_2_table_by_name(change, slots.get(), i, &params.table.rows, &ignored);
        if (rc == 3) {
            char name[BE_VARIANT_SLOT_SIZE];
            // Cannot fail here: the lookup returns 3 only after it has split the same change
            // successfully.
            split_change(change, name, &ignored);
            add_warning(result, name, &dropped);
        } else if (rc == 1) {
            BE_TRACE(2, "change %d '%s' skipped: no '='", i, change);
        }
    }
    if (dropped > 0) BE_TRACE(1, "%d warnings of unmatched parameters left out of the result text", dropped);
    if (!given) {
        BE_COMMON_UpdateError(err, 1, "No params found to be changed");
        return 1;
    }
    char new_text[31];
    rc = be_request_value(request, "SAPR3-VAR_TEXT", new_text, 30, 'O', err);
    if (rc == 0) {
        // Both buffers are 31 bytes and must stay equal in size. Without a new text, the
        // description read by BE_variant_show is sent back.
        std::memcpy(description, new_text, sizeof description);
    } else if (rc == 3) {
        BE_TRACE(2, " %s >>>Warning: No description for Variant '%s' was found in command line. ", __func__, variant);
    } else {
        return rc;
    }
    rc = kestrio->BE_copy_or_modify_variant(program, "", variant, description, slots.get(), "MODIFY", 1, request, 0,
                                            err, 0);
    if (rc != 0) return rc;
    if (by_name) {
        // Appended, because the result may already hold warnings that be_request_value's callers
        // should still see. The limit leaves room for the terminator.
        std::strncat(result, kSuccess, static_cast<std::size_t>(BE_REQUEST_RESULT_SIZE) - 1 - std::strlen(result));
    } else {
        be_request_result(result, kSuccess);
    }
    return 0;
}

}  // namespace

// Looks at one row, the one at the 1-based index, and requires its SELNAME to begin with the given
// name: "P_DA=1" fits a row "P_DATE". The slot receives the whole change including its name. An
// index beyond the list ends in the same error as a wrong name.
extern "C" int be_request_add_param_2_table(const char* change, char (*slots)[BE_VARIANT_SLOT_SIZE], int index,
                                            ULVLIST_handle_typ* params, ULVError* err) {
    char name[BE_VARIANT_SLOT_SIZE];
    if (!split_change(change, name, err)) return 1;
    const std::size_t length = std::strlen(name);
    int number = 0;
    for (const ULVLIST_node* row = params->head; row != nullptr; row = row->next) {
        ++number;
        if (number != index) continue;
        const char* sel = selname(row);
        if (sel != nullptr && std::strncmp(sel, name, length) == 0) {
            BE_COMMON_copy_cut(slots[index], BE_VARIANT_SLOT_SIZE, change);
            return 0;
        }
        break;
    }
    BE_COMMON_UpdateError(err, 3, "No matching parameter found for '%s' with index %d in variant's parameters list",
                          name, index);
    return 3;
}

// The name must match in full, and the slot follows the row, not the number of the change: if P_B
// is the third parameter, "P_B=1" goes to slots[3] even as change 1. A second change of the same
// parameter overwrites the first. Returning 3 leaves err unset.
extern "C" int be_request_add_param_2_table_by_name(const char* change, char (*slots)[BE_VARIANT_SLOT_SIZE], int,
                                                    ULVLIST_handle_typ* params, ULVError* err) {
    char name[BE_VARIANT_SLOT_SIZE];
    if (!split_change(change, name, err)) return 1;
    int number = 0;
    for (const ULVLIST_node* row = params->head; row != nullptr && number < BE_VARIANT_CHANGES; row = row->next) {
        ++number;
        const char* sel = selname(row);
        if (sel != nullptr && std::strcmp(sel, name) == 0) {
            BE_COMMON_copy_cut(slots[number], BE_VARIANT_SLOT_SIZE, change);
            return 0;
        }
    }
    return 3;
}

extern "C" int BE_REQUEST_copy_variant(Kestrio* kestrio, AttrList* request, char* result, ULVError* err) {
    BE_TRACE(3, "entry");
    char program[41];
    char variant[15];
    char new_variant[15];
    int rc = be_request_value(request, "SAPR3-PROGRAM", program, 40, 'M', err);
    // Each lookup runs only if the one before succeeded, so rc and err describe the first
    // attribute that failed.
    if (rc == 0) rc = be_request_value(request, "SAPR3-VAR", variant, 14, 'M', err);
    if (rc == 0) rc = be_request_value(request, "SAPR3-NEW_VAR", new_variant, 14, 'M', err);
    if (rc != 0) return rc;
    GM_STR_to_upper(program);
    GM_STR_to_upper(variant);
    GM_STR_to_upper(new_variant);
    rc = kestrio->BE_copy_or_modify_variant(program, variant, new_variant, "", nullptr, "COPY", 1, request, 0, err, 0);
    if (rc != 0) return rc;
    char text[64];
    std::snprintf(text, sizeof text, "Variant '%s' was created.\n", new_variant);
    be_request_result(result, text);
    return 0;
}

// Finds the write program of the archiving object, adds it to the request as SAPR3-PROGRAM and
// lets the plain copy do the rest. The caller's request keeps the added attribute afterwards.
extern "C" int BE_REQUEST_da_copy_variant(Kestrio* kestrio, AttrList* request, char* result, ULVError* err) {
    BE_TRACE(3, "entry");
    char arc_object[11];
    int rc = be_request_value(request, "SAPR3-DA_ARC_OBJ", arc_object, 10, 'M', err);
    if (rc != 0) return rc;
    char program[41] = "";
    rc = kestrio->BE_ABAP_da_get_write_pgm(arc_object, program, err);
    if (rc != 0) return rc;
    // A request that names its own program keeps it: the first attribute of a name wins.
    rc = BE_COMMON_append_value(request, "SAPR3-PROGRAM", program, err);
    if (rc != 0) return rc;
    return BE_REQUEST_copy_variant(kestrio, request, result, err);
}

extern "C" int BE_REQUEST_modify_variant(Kestrio* kestrio, AttrList* request, char* result, ULVError* err) {
    BE_TRACE(3, "entry");
    return modify(kestrio, request, result, err, false);
}

extern "C" int BE_REQUEST_modify_variant_by_name(Kestrio* kestrio, AttrList* request, char* result, ULVError* err) {
    BE_TRACE(3, "entry");
    return modify(kestrio, request, result, err, true);
}
