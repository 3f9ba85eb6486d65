// The interception criteria requests: SHOW writes SAP's criteria table to the account's file
// cm\SAP\data\sap_intercept_criteria_<account>.dat for the user to edit; REPLACE makes the
// edited file SAP's table again.
#include <cstdio>
#include <cstring>

#include "common/be_common.h"
#include "lists/be_request.h"
#include "common/be_trace.h"
#include "runtime/core/gm_param.h"
#include "runtime/core/gm_str.h"
#include "runtime/os/os_file.h"

namespace {

// These three limits are lengths without the terminator: buffers are declared one byte larger,
// while take_field and store_value receive the bare length. SHOW cuts a value to its limit,
// REPLACE refuses one that exceeds it.
constexpr int kClientMax = 3;
constexpr int kJobnameMax = 32;
constexpr int kCreatorMax = 12;
// Keys are padded to 35 characters and one blank follows, so a value begins in column 37 of its
// line.
constexpr int kKeyColumns = 35;

// Zero switches the seam off. A number set through be_request_criteria_fail_write stays in force
// for later requests until it is set again.
int g_fail_write = 0;   // test seam: the n-th line written fails

// Frees the rows when a request returns, so the many error returns need no cleanup of their own.
struct OwnedTable {
    BE_SAPR3_JCO_table table{};
    ~OwnedTable() { BE_COMMON_JCO_table_delete(&table); }
};

// Has to outlive the loop over the sections, because the section references, keys and values used
// there point into this list.
struct OwnedSections {
    ULVLIST_handle_typ list{};
    ~OwnedSections() { GM_PARAM_subtable_list_clear(&list); }
};

// The account becomes part of a file name, so anything that could lead out of the data directory
// is refused: separators, a drive colon, "..", and control characters too. "A.B" passes, "A..B"
// does not. Null and empty are refused as well, so callers can pass an account without checking it
// first.
bool unsafe_name(const char* name) {
    if (name == nullptr || name[0] == '\0' || std::strstr(name, "..") != nullptr) return true;
    for (const char* c = name; *c != '\0'; ++c) {
        // Taken as unsigned because a byte from 0x80 up may be negative as a plain char and would
        // then count as a control character below 0x20.
        const auto u = static_cast<unsigned char>(*c);
        if (*c == '\\' || *c == '/' || *c == ':' || u < 0x20 || u == 0x7f) return true;
    }
    return false;
}

// Up to max characters of a row field, trailing blanks removed.
void take_field(const char* value, char* out, int max) {
    // The buffer needs max + 1 bytes. With max 3 the value "80 " comes out as "80", and a field of
    // blanks becomes empty.
    BE_COMMON_copy_cut(out, static_cast<std::size_t>(max) + 1, value);
    std::size_t n = std::strlen(out);
    while (n > 0 && out[n - 1] == ' ') out[--n] = '\0';
}

// A value of a section into its field; false when it is too long for the field.
bool store_value(char* field, int max, const char* value) {
    // On refusal the field keeps its former content. A job name of 33 characters is refused at a
    // max of 32, where take_field would have cut it.
    if (std::strlen(value) > static_cast<std::size_t>(max)) return false;
    std::memcpy(field, value, std::strlen(value) + 1);
    return true;
}

// Writes the lines of the criteria file; every failure is seen by its caller.
class CriteriaWriter {
public:
    explicit CriteriaWriter(fd_reg* file) : m_file(file) {}
    bool line(const char* key, const char* value) {
        // Counts calls, starting anew with each writer. write_rows makes five calls per row, so a
        // g_fail_write of 6 fails on the header of the second row.
        ++m_lines;
        if (g_fail_write != 0 && m_lines == g_fail_write) return false;
        char clean[GM_PARAM_SAVE_VALUE_MAX + 1];
        BE_COMMON_copy_cut(clean, sizeof clean, value);
        // A line break inside a value would add lines that REPLACE would trust.
        for (char* c = clean; *c != '\0'; ++c)
            if (*c == '\r' || *c == '\n') *c = ' ';
        return OS_FILE_fputs(m_file, "%-*s %.*s\n", kKeyColumns, key, GM_PARAM_SAVE_VALUE_MAX, clean) == 1;
    }

private:
    fd_reg* m_file;
    int m_lines = 0;
};

bool write_rows(fd_reg* file, BE_SAPR3_JCO_table* table) {
    CriteriaWriter out(file);
    for (const ULVLIST_node* n = table->rows.head; n != nullptr; n = n->next) {
        // The data is read as a list handle next, so a node too short to hold one is skipped; this
        // does not fail the file.
        if (n->len < sizeof(ULVLIST_handle_typ)) continue;
        const auto* row = reinterpret_cast<const ULVLIST_handle_typ*>(n->data);
        static const char* const kKeys[] = {"CLNT", "JOBNAME", "JOBCREATOR"};
        const char* values[3] = {};
        BE_COMMON_row_fields(row, kKeys, 3, values);
        char client[kClientMax + 1];
        char jobname[kJobnameMax + 1];
        char creator[kCreatorMax + 1];
        take_field(values[0], client, kClientMax);
        take_field(values[1], jobname, kJobnameMax);
        take_field(values[2], creator, kCreatorMax);
        GM_STR_to_upper(client);
        GM_STR_to_upper(creator);
        char header[32];
        std::snprintf(header, sizeof header, "[SAP_INTERCEPT_%d]", 0);
        // The chain stops at the first line that fails, and the caller then discards the file. The
        // last call, with empty key and value, separates the sections by a line of blanks.
        if (!out.line(header, "") || !out.line("SAPR3-CLIENT", client) || !out.line("SAPR3-JOBNAME", jobname) ||
            !out.line("SAPR3-OWNER", creator) || !out.line("", ""))
            return false;
    }
    return true;
}

}  // namespace

void be_request_criteria_fail_write(int n) { g_fail_write = n; }

bool be_request_criteria_path(const char* account, char* path, std::size_t size, ULVError* err) {
    if (unsafe_name(account)) {
        BE_COMMON_UpdateError(err, 1, "Value '%s' is not valid for key '%s'.", account != nullptr ? account : "",
                              "SAPR3-ACCOUNT");
        return false;
    }
    const int n = std::snprintf(path, size, "cm%cSAP%cdata\\sap_intercept_criteria_%s.dat", '\\', '\\', account);
    // snprintf returns the length the full path would have had. A result of size or more means the
    // path was cut, and a cut path would name a different file.
    if (n < 0 || static_cast<std::size_t>(n) >= size) {
        BE_COMMON_UpdateError(err, 1, "Value '%s' is not valid for key '%s'.", account, "SAPR3-ACCOUNT");
        return false;
    }
    return true;
}

extern "C" int BE_REQUEST_replace_criteria_table(Kestrio* kestrio, AttrList* request, char* result, ULVError* err) {
    BE_TRACE(3, "entry");
    char account[65];
    int rc = be_request_value(request, "SAPR3-ACCOUNT", account, 64, 'M', err);
    if (rc != 0) return rc;
    be_request_trim_white_space(account);
    GM_STR_to_upper(account);
    char path[BE_COMMON_PATH_SIZE];
    if (!be_request_criteria_path(account, path, sizeof path, err)) return 1;
    // The path format contains backslashes, so strrchr finds one here. As unsafe_name bars them
    // from the account, the last one stands just before "sap_intercept_criteria_".
    const char* name = std::strrchr(path, '\\') + 1;

    OwnedSections sections;
    rc = BE_COMMON_load_ruletable(&sections.list, name, err);
    if (rc != 0) return rc;
    // The count includes sections of any name. No sections at all clears the table; a file whose
    // sections are all skipped below goes on to replace_criteria_table with no rows.
    if (sections.list.count == 0) {
        rc = kestrio->clear_criteria_table(err);
        if (rc == 0) be_request_result(result, "Criteria table cleared successfully.");
        return rc;
    }
    OwnedTable rows;
    // Each row goes after the last one added: the list is not walked again for every row.
    ULVLIST_node* last_row = nullptr;
    for (const ULVLIST_node* n = sections.list.head; n != nullptr; n = n->next) {
        // Checked before the cast below. A short node ends the request before SAP's table is
        // touched.
        if (n->len < sizeof(GM_PARAM_subtable)) {
            BE_COMMON_UpdateError(err, 1, "Failed to read criteria list");
            return 1;
        }
        const auto& section = *reinterpret_cast<const GM_PARAM_subtable*>(n->data);
        // strstr is case-sensitive, so an upper-case copy is searched: a section named
        // "sap_intercept_0" is accepted. The messages still show the name as the user wrote it.
        char upper[sizeof section.name];
        BE_COMMON_copy_cut(upper, sizeof upper, section.name);
        GM_STR_to_upper(upper);
        if (std::strstr(upper, "SAP_INTERCEPT") == nullptr) {
            BE_TRACE(2, " %s Skipping section: '%s' (not valid)", __func__, section.name);
            continue;
        }
        // Emptied for each section, so a missing key is caught by the check for empty fields and
        // cannot inherit the previous section's value.
        char client[kClientMax + 1] = "";
        char jobname[kJobnameMax + 1] = "";
        char owner[kCreatorMax + 1] = "";
        bool corrupted = false;
        bool fits = true;
        for (const ULVLIST_node* e = section.entries.head; e != nullptr; e = e->next) {
            if (e->len < GM_PARAM_KEY_SIZE) {
                BE_COMMON_UpdateError(err, 1, "Failed to read criteria sublist");
                return 1;
            }
            const char* key = GM_PARAM_entry_key(e->data);
            const char* value = GM_PARAM_entry_value(e->data);
            if (std::strcmp(key, "SAPR3-JOBNAME") == 0) {
                // store_value stands before "&& fits" so that it runs in any case, and one refusal
                // keeps fits false even if later values fit.
                fits = store_value(jobname, kJobnameMax, value) && fits;
            } else if (std::strcmp(key, "SAPR3-OWNER") == 0) {
                fits = store_value(owner, kCreatorMax, value) && fits;
            } else if (std::strcmp(key, "SAPR3-CLIENT") == 0) {
                fits = store_value(client, kClientMax, value) && fits;
            } else {
                BE_TRACE(1, " %s >>> Error: RULE TABLE is corrupted !!!", __func__);
                // The break leaves just the loop over the entries, so the flag is needed to drop
                // the section as a whole. The remaining sections are still processed.
                corrupted = true;
                break;
            }
        }
        if (corrupted) continue;
        // A cut pattern could intercept other jobs: a value too long for its field is refused.
        if (!fits || client[0] == '\0' || jobname[0] == '\0' || owner[0] == '\0') {
            BE_COMMON_UpdateError(err, 1, "The sublist rule '%s' is not valid", section.name);
            return 1;
        }
        ULVLIST_handle_typ row{};
        if (GM_PARAM_list_append(&row, "CLNT", client) != GM_RC_OK) {
            BE_TRACE(1, " %s %s: GM_PARAM_list_set failed for CLNT", __func__, section.name);
        } else if (GM_PARAM_list_append(&row, "JOBNAME", jobname) != GM_RC_OK) {
            BE_TRACE(1, " %s %s: GM_PARAM_list_set failed for JOBNAME", __func__, section.name);
        } else if (GM_PARAM_list_append(&row, "JOBCREATOR", owner) != GM_RC_OK) {
            BE_TRACE(1, "%s: GM_PARAM_list_set failed for JOBCREATOR", section.name);
        } else if (ULV_list_insert_ptr(&rows.table.rows, last_row, &row, sizeof row) == 1) {
            // The first row is found at the head, later ones behind their predecessor. The
            // continue must skip the cleanup below: the table now holds the row's entries and
            // frees them through OwnedTable.
            last_row = last_row != nullptr ? last_row->next : rows.table.rows.head;
            continue;
        }
        // Reached when an append or the insert failed. The row is not in the table then, so
        // nothing else would free the entries it already has.
        GM_PARAM_list_clear(&row);
        BE_COMMON_UpdateError(err, 1, "Failed to read criteria sublist");
        return 1;
    }
    rc = kestrio->replace_criteria_table(" ", &rows.table, err);
    if (rc == 0) be_request_result(result, "Criteria table modified successfully.");
    return rc;
}

extern "C" int BE_REQUEST_show_criteria_table(Kestrio* kestrio, char* result, ULVError* err) {
    BE_TRACE(3, "entry");
    char path[BE_COMMON_PATH_SIZE];
    if (!be_request_criteria_path(kestrio->GetAccount(), path, sizeof path, err)) return 1;
    OwnedTable table;
    // Fetched before a file is created, so a failed call to SAP leaves no temporary file behind.
    const int rc = kestrio->show_criteria_table(&table.table, err);
    if (rc != 0) return rc;

    // The new content goes to a temporary file that replaces the criteria file only when whole:
    // a failure leaves the user's file as it was.
    char temp[BE_COMMON_PATH_SIZE];
    BE_COMMON_copy_cut(temp, sizeof temp, path);
    if (OS_FILE_create_tmp_name(path, temp, sizeof temp) != 1) {
        BE_COMMON_UpdateError(err, 1, "Failed to open rulefile '%s'.", path);
        return 1;
    }
    fd_reg* file = nullptr;
    if (OS_FILE_fopen(temp, &file, OS_FILE_WRITE) != 1) {
        BE_COMMON_UpdateError(err, 1, "Failed to open rulefile '%s'.", path);
        return 1;
    }
    const bool written = write_rows(file, &table.table);
    // Closed before the delete or rename below, which Windows generally refuses for a file that is
    // still open.
    OS_FILE_fclose(file);
    if (!written) {
        OS_FILE_delete(temp);
        BE_COMMON_UpdateError(err, 1, "BE_COMMON_list_save failed for rulefile '%s'.", path);
        return 1;
    }
    if (OS_FILE_rename(temp, path) != 1) {
        OS_FILE_delete(temp);
        BE_COMMON_UpdateError(err, 1, "Failed to replace rulefile '%s'.", path);
        return 1;
    }
    // An empty table still replaces the user's file, by one without lines, and returns 0; just the
    // result text is left unset.
    if (table.table.rows.count > 0) be_request_result(result, "Criteria table saved successfully to file.\n");
    return 0;
}
