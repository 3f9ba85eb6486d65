// The JCL calls: the steps of the SAP job behind one run as a small text table (kind, program or
// command, variant or parameters, SAP user), read in pieces that fit the host's text buffer.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <utility>

#include "common/be_common.h"
#include "entry/be_entry.h"
#include "jobs/be_job.h"
#include "common/be_trace.h"
#include "runtime/core/gm_param.h"
#include "runtime/core/gm_str.h"
#include "runtime/os/os_file.h"

namespace {

constexpr int kNumberMax = 32;
constexpr int kJobModeMax = 20;
constexpr int kCell = 256;
constexpr int kMinBuffer = 73;
// The header takes 174 characters: a title line of 85 with its line feed, and a rule of 87 with
// its own. The line width is 1 + 9 + 3 + 40 + 3 + 14 + 3 + 12 = 85.
constexpr int kHeaderRoom = 176;
constexpr int kRuleWidth = 87;
constexpr const char* kLineFormat = " %-9.9s | %-40.40s | %-14.14s | %-12.12s";
constexpr const char* kHandleNull = "Handle is NULL.";
constexpr const char* kNotFound = ">>>ERROR: The keyword '%s' was not found.";

// One step of the job: type letter, program (128), parameter (255), SAP user (12).
struct StepLine {
    // A cell of 256 bytes holds the longest field, the parameter of 255 characters, and its NUL.
    char cell[4][kCell];
};

// The view the host holds between OPEN and CLOSE.
struct JclView {
    ULVLIST_handle_typ lines;   // StepLine records; the cursor is on the last line shown
    // Zero also means that the header has not been written yet, which is how a read recognises
    // that it is the first.
    int shown;                  // lines written so far, the header's two included
};

bool is(const char* a, const char* b) { return std::strcmp(a, b) == 0; }

bool safe_for_path(const char* value) {
    return std::strpbrk(value, "\\/:") == nullptr && std::strstr(value, "..") == nullptr;
}

// The value is emptied before the lookup, so a caller never reads an unset buffer after a failure.
int lookup(AttrList* list, const char* key, char* value, int max, ULVError* err) {
    value[0] = '\0';
    char* found = nullptr;
    int rc = BE_COMMON_get_value(list, key, &found, max, 'M', err);
    if (rc == 0) BE_COMMON_copy_cut(value, static_cast<std::size_t>(max) + 1, found);
    return rc;
}

// The SAP job of a run from its procid file, or from the order's backup file once the procid
// file is gone.
int job_of_run(const char* orderno, const char* runno, char* jobname, char* jobcount, char* mode, ULVError* err) {
    // An existing procid file is decisive: if it cannot be read, the call fails and the backup
    // file is not tried. The backup keeps the same facts under other keys, with the job count
    // under PROCID.
    char path[BE_COMMON_PATH_SIZE] = "";
    BE_COMMON_build_procid_name(path, orderno, runno);
    if (path[0] != '\0' && OS_FILE_check_existence(path, 0) == 1) {
        char owner[33] = "";
        if (BE_COMMON_brake_procid(path, owner, jobname, jobcount, err) != 0) return 1;
        return BE_COMMON_get_data_from_file(path, "SAPR3-JOB_MODE", kJobModeMax, mode, err);
    }
    BE_TRACE(2, "No procid file '%s': the job is taken from the backup file", path);
    BE_COMMON_build_backup_name(path, orderno, runno);
    int rc = BE_COMMON_get_autoedit_from_file(path, "SAPR3-JOBNAME", kNumberMax, jobname, err);
    if (rc == 0) rc = BE_COMMON_get_data_from_file(path, "PROCID", 8, jobcount, err);
    if (rc == 0) rc = BE_COMMON_get_autoedit_from_file(path, "SAPR3-JOB_MODE", kJobModeMax, mode, err);
    return rc;
}

void free_view(JclView* view) {
    ULVLIST_clear(&view->lines);
    std::free(view);
}

// A step whose TYP field was missing has an empty cell, so its type is the NUL character and it
// shows as "Unknown".
const char* kind_text(char type) {
    switch (type) {
        case 'A': return "ABAP PGM";
        case 'C': return "Ext. CMD";
        case 'X': return "Ext. PGM";
        default: return "Unknown";
    }
}

}  // namespace

extern "C" KESTRIO_EXPORT ULVRC ULVAPI_JCL_ACTION(BeConnection*, const char* action, AttrList*, AttrList*,
                                                  ULVError* err) {
    if (BE_ENV_refused(err)) return 1;
    BE_ENV_enter();
    BE_COMMON_UpdateError(err, 3, "JCL action %s is not implemented yet", action != nullptr ? action : "");
    return 3;
}

// Reads all steps of the run's SAP job at once and keeps them in a view, so the reads that follow
// need no SAP call. The host owns the view through its handle until it calls CLOSE.
extern "C" KESTRIO_EXPORT ULVRC ULVAPI_JCL_DATA_OPEN(BeConnection* connection, void** handle, AttrList* in,
                                                     ULVError* err) {
    if (BE_ENV_refused(err)) return 1;
    BE_ENV_enter();
    BE_TRACE(3, "entry");
    // The handle is nulled before any check, so a failed open does not leave an old pointer in it.
    if (handle != nullptr) *handle = nullptr;
    Kestrio* kestrio = connection != nullptr ? static_cast<Kestrio*>(connection->UserData) : nullptr;
    if (kestrio == nullptr) return BE_COMMON_UpdateError(err, 1, "UserData pointer is NULL"), 1;

    char open_mode[kNumberMax + 1];
    int rc = lookup(in, "OPEN_MODE", open_mode, kNumberMax, err);
    if (rc != 0) return rc;
    if (!is(open_mode, "READ")) return BE_COMMON_UpdateError(err, 4, "mode is not supported: %s", open_mode), 4;

    char orderno[kNumberMax + 1];
    char runno[kNumberMax + 1];
    rc = lookup(in, "ORDERNO", orderno, kNumberMax, err);
    if (rc == 0) rc = lookup(in, "RUNNO", runno, kNumberMax, err);
    if (rc != 0) return rc;
    // Both numbers become parts of file names.
    for (const auto& [value, key] : {std::pair<const char*, const char*>{orderno, "ORDERNO"}, {runno, "RUNNO"}})
        if (!safe_for_path(value))
            return BE_COMMON_UpdateError(err, 1, "Value '%s' is not valid for key '%s'.", value, key), 1;

    char jobname[kNumberMax + 1] = "";
    char jobcount[9] = "";
    char job_mode[kJobModeMax + 1] = "";
    rc = job_of_run(orderno, runno, jobname, jobcount, job_mode, err);
    if (rc != 0) return rc;
    char mixed[4] = "";
    // Only 1 ends the call. With any other result the job name is put in upper case unless the
    // answer was "Y".
    if (BE_COMMON_get_extended_case(in, mixed, job_mode, err) == 1) return 1;
    if (!is(mixed, "Y")) GM_STR_to_upper(jobname);

    // The zeroed memory makes an empty list and a shown count of 0, the state that the first read
    // expects.
    auto* view = static_cast<JclView*>(std::calloc(1, sizeof(JclView)));
    if (view == nullptr) return BE_COMMON_UpdateError(err, 1, "malloc failed."), 1;

    BE_SAPR3_JCO_table steps{};
    ULVLIST_handle_typ joblog{};
    rc = kestrio->BE_ABAP_job_definition_get(jobname, jobcount, nullptr, &steps, nullptr, &joblog, 0, err);
    // The job log is not used here, so it is cleared at once, before success and failure part
    // ways.
    GM_PARAM_list_clear(&joblog);
    if (rc != 0) {
        BE_COMMON_JCO_table_delete(&steps);
        free_view(view);
        return rc;
    }
    BE_COMMON_row_cursor rows(steps.rows);
    const ULVLIST_handle_typ* row = nullptr;
    while (rc == 0 && (row = rows.next()) != nullptr) {
        static const struct {
            const char* key;
            int width;
        } kCells[] = {{"TYP", 1}, {"PROGRAM", 128}, {"PARAMETER", 255}, {"AUTHCKNAM", 12}};
        StepLine line{};
        for (int i = 0; i < 4; ++i) {
            const char* v = BE_COMMON_row_field(row, kCells[i].key);
            // Each field is cut to its SAP width. A field the row does not have leaves its cell
            // empty, because the line starts zeroed.
            if (v != nullptr) std::snprintf(line.cell[i], kCell, "%.*s", kCells[i].width, v);
        }
        if (ULVLIST_append(&view->lines, &line, static_cast<int>(sizeof line)) != 1) {
            BE_COMMON_UpdateError(err, 1, "malloc failed.");
            rc = 1;
        }
    }
    BE_COMMON_JCO_table_delete(&steps);
    if (rc != 0) {
        free_view(view);
        return rc;
    }
    // After the reset the cursor stands before the first step; READ takes a null cursor as the
    // head of the list.
    ULVLIST_reset(&view->lines);
    BE_TRACE(3, "exit: %d step(s) of job '%s' (%s)", view->lines.count, jobname, jobcount);
    // A caller that gave no place for the handle could not close the view, so it is freed here.
    if (handle != nullptr)
        *handle = view;
    else
        free_view(view);
    return 0;
}

// Fills the host's buffer with as many whole lines as fit. It returns 0 when a line had to wait
// and 2 when all are shown; a read after the end gives 2 with an empty text.
extern "C" KESTRIO_EXPORT ULVRC ULVAPI_JCL_DATA_READ(BeConnection*, void* handle, AttrList* in, AttrList* out,
                                                     ULVError* err) {
    if (BE_ENV_refused(err)) return 1;
    BE_ENV_enter();
    BE_TRACE(3, "entry");
    if (handle == nullptr) return BE_COMMON_UpdateError(err, 1, "%s", kHandleNull), 1;
    auto* view = static_cast<JclView*>(handle);

    char* navigate = nullptr;
    int rc = ULVAPI_UTILS_AttrListValueGet(in, "NAVIGATE", &navigate);
    if (rc != 0 || navigate == nullptr) {
        if (rc == 0) rc = 2;
        return BE_COMMON_UpdateError(err, rc, kNotFound, "NAVIGATE"), rc;
    }
    if (!is(navigate, "NEXT"))
        return BE_COMMON_UpdateError(err, 1, "Value '%s' is not valid for key '%s'.", navigate, "NAVIGATE"), 1;

    char* text = nullptr;
    rc = ULVAPI_UTILS_AttrListValueGet(out, "TEXT", &text);
    if (rc != 0 || text == nullptr) {
        if (rc == 0) rc = 2;
        return BE_COMMON_UpdateError(err, rc, kNotFound, "TEXT"), rc;
    }
    int size = 0;
    rc = ULVAPI_UTILS_AttrListValueLenGet(out, "TEXT", &size);
    if (rc != 0) return BE_COMMON_UpdateError(err, rc, "The keyword '%s' size was not found.", "TEXT"), rc;
    if (size < kMinBuffer)
        return BE_COMMON_UpdateError(err, 1, "The DSECT buffer %d is too small: < %d", size, kMinBuffer), 1;

    auto next_line = [view]() -> ULVLIST_node* {
        return view->lines.current != nullptr ? view->lines.current->next : view->lines.head;
    };
    int used = 0;
    // A job without steps gets no header, just an empty text and the result 2.
    if (view->shown == 0 && next_line() != nullptr) {
        if (size < kHeaderRoom)
            return BE_COMMON_UpdateError(err, 1, "The DSECT buffer %d is too small: < %d", size, kHeaderRoom), 1;
        used = std::snprintf(text, static_cast<std::size_t>(size) + 1, kLineFormat, "Step type",
                             "Program Name / Command", "Variant/Params", "User");
        text[used++] = '\n';
        std::memset(text + used, '-', kRuleWidth);
        used += kRuleWidth;
        text[used++] = '\n';
        view->shown = 2;
    }
    text[used] = '\0';

    // The cursor moves only after a line has been copied, so a line that does not fit is the first
    // one of the next read.
    for (ULVLIST_node* node = next_line(); node != nullptr; node = next_line()) {
        const auto* step = reinterpret_cast<const StepLine*>(node->data);
        char line[128];
        const int width = std::snprintf(line, sizeof line, kLineFormat, kind_text(step->cell[0][0]), step->cell[1],
                                        step->cell[2], step->cell[3]);
        const int room = size - used;
        if (width > room) return 0;   // the line waits for the next read
        // One place is kept for the line feed. With a room of exactly 85 the line loses its last
        // character and fills the room with the line feed; with 86 or more it is whole. The NUL
        // then stands at text[size] at the latest, so the buffer must hold size + 1 bytes.
        const int kept = width < room ? width : room - 1;
        std::memcpy(text + used, line, static_cast<std::size_t>(kept));
        used += kept;
        text[used++] = '\n';
        text[used] = '\0';
        view->lines.current = node;
        ++view->shown;
    }
    return 2;
}

extern "C" KESTRIO_EXPORT ULVRC ULVAPI_JCL_DATA_WRITE(BeConnection*, void*, AttrList*, ULVError* err) {
    if (BE_ENV_refused(err)) return 1;
    BE_ENV_enter();
    BE_COMMON_UpdateError(err, 4, "Write is not supported.");
    return 4;
}

extern "C" KESTRIO_EXPORT ULVRC ULVAPI_JCL_DATA_CLOSE(BeConnection*, void* handle, AttrList*, ULVError* err) {
    if (BE_ENV_refused(err)) return 1;
    BE_ENV_enter();
    BE_TRACE(3, "entry");
    if (handle == nullptr) return BE_COMMON_UpdateError(err, 1, "%s", kHandleNull), 1;
    // This is the only place that ends a view handed to the host. The handle itself is passed by
    // value and keeps its old address, so it must not be used again.
    free_view(static_cast<JclView*>(handle));
    return 0;
}
