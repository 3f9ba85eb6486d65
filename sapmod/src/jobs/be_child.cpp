// Parent files of child jobs and the scan that turns unconfirmed children into job rows.
#include "jobs/be_child.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "common/be_common.h"
#include "common/be_trace.h"
#include "extract/be_xt_common.h"
#include "runtime/core/gm_param.h"
#include "runtime/core/gm_str.h"
#include "runtime/os/os_file.h"

namespace {

// Rooms of the values read from a parent file (characters).
constexpr int kAccountMax = 30;
// These limits leave out the terminator: buffers are declared one byte larger, and read_key passes
// max + 1 as the size. Raising one means enlarging the caller's buffer too.
constexpr int kJobnameMax = 32;
constexpr int kJobcountMax = 8;
constexpr int kTemplateMax = 64;
constexpr int kGroupOrdidMax = 31;
constexpr int kOdateDigits = 8;

const char* text(const char* s) { return s != nullptr ? s : ""; }

// A number that becomes part of a file name: present, not empty, no path separator, drive
// colon or "..".
bool number_ok(const char* s) {
    if (s == nullptr || *s == '\0') return false;
    if (std::strpbrk(s, "\\/:") != nullptr) return false;
    return std::strstr(s, "..") == nullptr;
}

// The length must match exactly, so a longer run of digits fails as well. The calendar is not
// checked: "99999999" passes for n = 8.
bool all_digits(const char* s, std::size_t n) {
    if (std::strlen(s) != n) return false;
    for (std::size_t i = 0; i < n; ++i) {
        if (s[i] < '0' || s[i] > '9') return false;
    }
    return true;
}

// One mandatory key of a parent file into its room; false (and the key's line) when missing.
bool read_key(ULVLIST_handle_typ* list, const char* key, char* out, int max, const char* missing_line) {
    // Any result but 1 counts as missing. The room is then emptied, so the caller does not see a
    // leftover value.
    if (GM_PARAM_list_get(list, key, out, max + 1) == 1) return true;
    out[0] = '\0';
    BE_TRACE_CRIT(" %s %s", "BE_CHILD_read_parent_file", missing_line);
    return false;
}

}  // namespace

extern "C" void BE_CHILD_build_parent_filename(char* path, const char* orderno, const char* runno) {
    BE_TRACE(3, "entry");
    if (path == nullptr) return;
    // Both numbers are checked before any formatting, and an empty path is the only sign of
    // failure, since the function returns nothing. Callers must test path[0].
    if (!number_ok(orderno) || !number_ok(runno)) {
        path[0] = '\0';
        BE_TRACE(4, "order or run number not usable in a file name: '%s' '%s'", text(orderno), text(runno));
        return;
    }
    // The run number read as a decimal integer, as the 32-bit value the other run files use.
    const unsigned run = static_cast<unsigned>(static_cast<std::int32_t>(std::atol(runno)));
    // Twice the size of the result, so the text can be built in full and its length judged before
    // it is copied to path.
    char full[2 * BE_COMMON_PATH_SIZE];
    // The run number goes in as hexadecimal without leading zeros: order "00a1b" with run "26"
    // gives 00a1b_1a.par, which the folding below turns into 00A1B_1A.PAR.
    int n = std::snprintf(full, sizeof full, "%s\\%s_%x.par", BE_CHILD_PARENTS_DIR, orderno, run);
    if (n < 0 || n >= BE_COMMON_PATH_SIZE) {
        // A name that does not fit is refused rather than cut into another run's name.
        path[0] = '\0';
        BE_TRACE(4, "parent file name too long for order number '%s'", orderno);
        return;
    }
    // Starts behind the folder name and its backslash, so only the file name is folded and the
    // folder keeps its spelling.
    GM_STR_to_upper(full + std::strlen(BE_CHILD_PARENTS_DIR) + 1);
    BE_COMMON_copy_cut(path, BE_COMMON_PATH_SIZE, full);
    BE_TRACE(4, "parent file name: %s", path);
}

// Collects the values in a parameter list and saves that list under the run's file name. The keys
// must match those BE_CHILD_read_parent_file asks for. The list calls report success as 1, which
// is turned into 0 for the caller at the end.
extern "C" KESTRIO_EXPORT int BE_CHILD_write_parent_file(char* path, const char* account, const char* jobname,
                                                         const char* jobcount, const char* child_template,
                                                         const char* template_tab, const char* group_ordid,
                                                         const char* orderno, const char* runno,
                                                         const BE_CHILD_release_rec* release) {
    if (BE_ENV_refused(nullptr)) return 1;
    static const char* const kFunction = "BE_CHILD_write_parent_file";
    BE_TRACE(3, "entry");
    char local[BE_COMMON_PATH_SIZE];
    // A caller that does not need the path may pass null; the name is then built in the local
    // buffer.
    char* out = path != nullptr ? path : local;
    BE_CHILD_build_parent_filename(out, orderno, runno);
    if (out[0] == '\0') {
        BE_TRACE_CRIT(" %s %s failed for file '%s'", kFunction, "BE_CHILD_build_parent_filename", out);
        return 1;
    }
    char flag[2] = "N";
    char odate[sizeof(BE_CHILD_release_rec::odate)] = "";
    if (release != nullptr) {
        // An empty flag is written as "N", the same value a null release record gives.
        BE_COMMON_copy_cut(flag, sizeof flag, release->flag[0] != '\0' ? release->flag : "N");
        std::memcpy(odate, release->odate, sizeof odate);
        // The copy takes all bytes of the field, so the last one is forced to zero in case the
        // record's date is not terminated.
        odate[sizeof odate - 1] = '\0';
    }
    ULVLIST_handle_typ list{};
    // The table holds pointers to flag and odate, not copies, and the loop tests the date through
    // it. Null arguments are written as empty values.
    const char* const keys[][2] = {
        {"SAP_ACCOUNT", text(account)},   {"SAP_JOBNAME", text(jobname)},
        {"SAP_JOBCOUNT", text(jobcount)}, {"TEMPLATE_TAB", text(template_tab)},
        {"CHILD_TEMPLATE", text(child_template)}, {"GROUP_ORDID", text(group_ordid)},
        {"RELEASE_CHILD", flag},          {"ODAT-SAP", odate},
    };
    int rc = 1;
    for (const auto& kv : keys) {
        // Without a date the key is left out altogether, which the reader takes as the default
        // order date for the children.
        if (std::strcmp(kv[0], "ODAT-SAP") == 0 && kv[1][0] == '\0') continue;
        rc = GM_PARAM_list_append(&list, kv[0], kv[1]);
        if (rc != 1) {
            BE_TRACE_CRIT(" %s %s failed for file '%s'", kFunction, "GM_PARAM_list_append", out);
            break;
        }
    }
    if (rc == 1) {
        rc = BE_COMMON_list_save(&list, out);
        if (rc != 1) BE_TRACE_CRIT(" %s %s failed for file '%s'", kFunction, "BE_COMMON_list_save", out);
    }
    // Reached after success and after a failed append or save alike, so the list is released on
    // each path once it is in use.
    GM_PARAM_list_clear(&list);
    return rc == 1 ? 0 : 1;
}

// Loads the file into a parameter list and copies the values out. The six keys read through
// read_key are mandatory. The release flag and the order date have fallbacks, so a file without
// them still loads.
extern "C" KESTRIO_EXPORT int BE_CHILD_read_parent_file(const char* path, char* account, char* jobname,
                                                        char* jobcount, char* child_template, char* template_tab,
                                                        char* group_ordid, BE_CHILD_release_rec* release) {
    if (BE_ENV_refused(nullptr)) return 1;
    static const char* const kFunction = "BE_CHILD_read_parent_file";
    BE_TRACE(3, "entry: '%s'", text(path));
    if (account == nullptr || jobname == nullptr || jobcount == nullptr || child_template == nullptr ||
        template_tab == nullptr || group_ordid == nullptr || release == nullptr) {
        BE_TRACE_CRIT(" %s a result buffer is NULL", kFunction);
        return 1;
    }
    ULVLIST_handle_typ list{};
    if (path == nullptr || GM_PARAM_load_file(&list, path) != 1) {
        GM_PARAM_list_clear(&list);
        BE_TRACE_CRIT(" %s Cannot load parent file", kFunction);
        return 1;
    }
    // The && chain stops at the first missing key, so one line is traced and the buffers of later
    // keys are not written. Callers should use the results only after a 0.
    bool ok = read_key(&list, "SAP_ACCOUNT", account, kAccountMax, "Cannot retrieve value of SAP account") &&
              read_key(&list, "SAP_JOBNAME", jobname, kJobnameMax, "Cannot retrieve value of SAP jobname") &&
              read_key(&list, "SAP_JOBCOUNT", jobcount, kJobcountMax, "Cannot retrieve value of SAP jobcount") &&
              read_key(&list, "TEMPLATE_TAB", template_tab, kTemplateMax,
                       "Cannot retrieve value of template table") &&
              read_key(&list, "CHILD_TEMPLATE", child_template, kTemplateMax,
                       "Cannot retrieve value of child template") &&
              read_key(&list, "GROUP_ORDID", group_ordid, kGroupOrdidMax, "Cannot retrieve value of Group Order ID");
    if (!ok) {
        GM_PARAM_list_clear(&list);
        return 1;
    }
    // A missing flag is no failure: the children are then treated as not to be released.
    if (GM_PARAM_list_get(&list, "RELEASE_CHILD", release->flag, sizeof release->flag) != 1) {
        BE_TRACE_CRIT(" %s Cannot retrieve 'release child' parameter; setting default to N", kFunction);
        BE_COMMON_copy_cut(release->flag, sizeof release->flag, "N");
    }
    std::memset(release->odate, 0, sizeof release->odate);
    char* odate = nullptr;
    // Fetched as a pointer so that the full length of the value can be tested before anything is
    // copied into the fixed field.
    if (GM_PARAM_list_get_ptr(&list, "ODAT-SAP", &odate) != 1 || odate == nullptr) {
        BE_TRACE(4, " %s no ODAT-SAP, the children get the default order date", kFunction);
    } else if (all_digits(odate, kOdateDigits)) {
        BE_COMMON_copy_cut(release->odate, sizeof release->odate, odate);
    } else if (all_digits(odate, kOdateDigits - 2)) {
        // A six-digit date gets the century 20 in front: "240131" becomes "20240131". Eight digits
        // are taken as they are, and other lengths leave the field empty.
        std::snprintf(release->odate, sizeof release->odate, "20%s", odate);
    } else {
        BE_TRACE(1, " %s ODAT-SAP '%s' is no date of 6 or 8 digits, the children get the default order date",
                 kFunction, odate);
    }
    BE_TRACE(4, " %s account '%s', job '%s' - '%s', release child '%s', order date '%s'", kFunction, account,
             jobname, jobcount, release->flag, release->odate);
    // Comes after the last use of odate, which was obtained from this list by pointer.
    GM_PARAM_list_clear(&list);
    return 0;
}

// Fills the parts of a job row that are the same for all children of one parent, then appends that
// row once per child with the child's own name and count. Rows appended before a failure stay in
// the table.
extern "C" int BE_CHILD_process_children(table_params* table, BE_SAPR3_JCO_table* children, const char* account,
                                         const char* child_template, const char* template_tab,
                                         const char* group_ordid, const char* parent_jobname,
                                         const char* parent_jobcount, const BE_CHILD_release_rec* release) {
    static const char* const kFunction = "BE_CHILD_process_children";
    BE_TRACE(3, "entry");
    XT_JOB_LINE row;
    std::memset(&row, 0, sizeof row);
    BE_COMMON_copy_cut(row.account, sizeof row.account, account);
    BE_COMMON_copy_cut(row.qrn_jobname, sizeof row.qrn_jobname, child_template);
    BE_COMMON_copy_cut(row.qrn_schedtab, sizeof row.qrn_schedtab, template_tab);
    // The test only reports the cut; the copy below shortens the id and processing goes on.
    if (std::strlen(text(group_ordid)) > sizeof row.group_order_id - 1) {
        BE_TRACE_CRIT(" %s group order id '%s' is longer than %d characters, cut to '%.*s'", kFunction, group_ordid,
                      static_cast<int>(sizeof row.group_order_id - 1), static_cast<int>(sizeof row.group_order_id - 1),
                      group_ordid);
    }
    BE_COMMON_copy_cut(row.group_order_id, sizeof row.group_order_id, group_ordid);
    BE_COMMON_copy_cut(row.use_parent_group_id, sizeof row.use_parent_group_id, "N");
    BE_COMMON_copy_cut(row.is_extract, sizeof row.is_extract, "N");
    BE_COMMON_copy_cut(row.is_child, sizeof row.is_child, "Y");
    BE_COMMON_copy_cut(row.is_intercept, sizeof row.is_intercept, "N");
    BE_COMMON_copy_cut(row.child_par_nam, sizeof row.child_par_nam, parent_jobname);
    BE_COMMON_copy_cut(row.child_par_id, sizeof row.child_par_id, parent_jobcount);
    // Without a release record both fields keep the zeros from the memset, so the flag is empty
    // here and not "N".
    if (release != nullptr) {
        BE_COMMON_copy_cut(row.release_child, sizeof row.release_child, release->flag);
        char odate[sizeof release->odate];
        std::memcpy(odate, release->odate, sizeof odate);
        odate[sizeof odate - 1] = '\0';
        BE_COMMON_copy_cut(row.parent_odate, sizeof row.parent_odate, odate);
    }
    if (children == nullptr) return 0;
    // Walks a copy of the list handle, so resetting and advancing it does not move the position
    // kept in the caller's handle.
    ULVLIST_handle_typ walk = children->rows;
    ULVLIST_reset(&walk);
    void* data = nullptr;
    std::uint32_t len = 0;
    while (ULVLIST_next_ptr(&walk, &data, &len) == 1) {
        // One row buffer serves every child: its name and count are cleared for each.
        std::memset(row.jobname, 0, sizeof row.jobname);
        std::memset(row.jobcount, 0, sizeof row.jobcount);
        // An element too short to hold a field list is not read as one. Its row is still appended,
        // with an empty name and count, just like a child whose fields are not found.
        if (len >= sizeof(ULVLIST_handle_typ)) {
            auto* fields = static_cast<ULVLIST_handle_typ*>(data);
            if (GM_PARAM_list_get(fields, "JOBNAME", row.jobname, sizeof row.jobname) != 1) {
                row.jobname[0] = '\0';
                BE_TRACE_CRIT(" %s JOBNAME not found", kFunction);
            }
            if (GM_PARAM_list_get(fields, "JOBCOUNT", row.jobcount, sizeof row.jobcount) != 1) {
                row.jobcount[0] = '\0';
                BE_TRACE_CRIT(" %s JOBCOUNT not found", kFunction);
            }
        } else {
            BE_TRACE_CRIT(" %s JOBNAME not found", kFunction);
            BE_TRACE_CRIT(" %s JOBCOUNT not found", kFunction);
        }
        BE_TRACE(4, " %s child '%s' - '%s' of parent '%s' - '%s'", kFunction, row.jobname, row.jobcount,
                 row.child_par_nam, row.child_par_id);
        if (table == nullptr || ULVLIST_append(&table->table_list, &row, static_cast<int>(sizeof row)) != 1) {
            BE_TRACE_CRIT(" %s Failed to add_line_to_table returned ", kFunction);
            // On this path the caller's child table is emptied here; on success it is left for the
            // caller to release.
            BE_COMMON_JCO_table_delete(children);
            return 1;
        }
    }
    return 0;
}

// Removes a parent file once nothing more can come from it: the parent must have ended and no
// unconfirmed child may be left. A 0 therefore means either deleted or still needed, and only a
// failed step gives another result.
extern "C" int BE_CHILD_check_parent_end(const char* parent_jobname, const char* parent_jobcount, const char* path,
                                         ULVError* err, Kestrio* kestrio) {
    static const char* const kFunction = "BE_CHILD_check_parent_end";
    BE_TRACE(3, "entry");
    if (kestrio == nullptr) {
        BE_TRACE_CRIT("Failed to get status for parent job '%s' - '%s'", text(parent_jobname), text(parent_jobcount));
        return 1;
    }
    char status[8] = "";
    if (kestrio->BE_ABAP_job_status_get(parent_jobname, parent_jobcount, status, err) != 0) {
        BE_TRACE_CRIT("Failed to get status for parent job '%s' - '%s'", text(parent_jobname), text(parent_jobcount));
        return 1;
    }
    // Only the first character counts. SAP uses 'F' for a finished job and 'A' for a cancelled
    // one; with any other status the file stays for the next cycle.
    if (status[0] != 'F' && status[0] != 'A') {
        BE_TRACE(4, "Parent job '%s' - '%s' has not ended yet", text(parent_jobname), text(parent_jobcount));
        return 0;
    }
    int total = 0;
    unsigned selected = 0;
    BE_SAPR3_JCO_table children{};
    // Asked again although BE_CHILD_process_parent has just found none: a child may have been
    // started between that query and the parent's end. Querying after the status is known closes
    // that gap, so the order of the two calls matters.
    int rc = kestrio->BE_ABAP_job_children_get(parent_jobname, parent_jobcount, "NC", &total, &selected, &children,
                                               err);
    // Only the count in selected is needed, so the table is released before the result is tested.
    BE_COMMON_JCO_table_delete(&children);
    if (rc != 0) {
        BE_TRACE_CRIT("Job %s - %s: Unable to retrieve child info", text(parent_jobname), text(parent_jobcount));
        return rc;
    }
    if (selected != 0) {
        BE_TRACE(4, " %s parent '%s' - '%s' ended, %u children not confirmed yet", kFunction, text(parent_jobname),
                 text(parent_jobcount), selected);
        return 0;
    }
    if (OS_FILE_delete(path) != 1) {
        BE_TRACE_CRIT(" %s >>> Delete failed for file %s", kFunction, text(path));
        return 1;
    }
    BE_TRACE(4, " %s parent '%s' - '%s' ended, file '%s' deleted", kFunction, text(parent_jobname),
             text(parent_jobcount), text(path));
    return 0;
}

// Handles one parent file: read it, connect to its account, ask for the unconfirmed children, then
// either add rows for them or check whether the file can go.
extern "C" int BE_CHILD_process_parent(table_params* table, const char* path, Kestrio** kestrio, ULVError* err) {
    static const char* const kFunction = "BE_CHILD_process_parent";
    BE_TRACE(3, "entry: '%s'", text(path));
    char account[kAccountMax + 1] = "";
    char jobname[kJobnameMax + 1] = "";
    char jobcount[kJobcountMax + 1] = "";
    char child_template[kTemplateMax + 1] = "";
    char template_tab[kTemplateMax + 1] = "";
    char group_ordid[kGroupOrdidMax + 1] = "";
    BE_CHILD_release_rec release{};
    int rc = BE_CHILD_read_parent_file(path, account, jobname, jobcount, child_template, template_tab, group_ordid,
                                       &release);
    if (rc != 0) {
        BE_COMMON_UpdateError(err, rc, "Failed reading parent file '%s'", text(path));
        return rc;
    }
    // May replace *kestrio when the account differs, so the object must be read through the
    // pointer after this call and not saved before it.
    rc = BE_XT_COMMON_connect_to_SAP(account, kestrio, err);
    if (rc != 0) return rc;
    int total = 0;
    unsigned selected = 0;
    BE_SAPR3_JCO_table children{};
    rc = (*kestrio)->BE_ABAP_job_children_get(jobname, jobcount, "NC", &total, &selected, &children, err);
    if (rc != 0) {
        BE_TRACE_CRIT(" %s Job %s - %s: Unable to retrieve child info", kFunction, jobname, jobcount);
        BE_COMMON_JCO_table_delete(&children);
        return rc;
    }
    BE_TRACE(4, " %s job %s - %s: %d children, %u not confirmed", kFunction, jobname, jobcount, total, selected);
    if (selected == 0) {
        // The results of this call and of BE_CHILD_process_children are not passed on. A nonzero
        // return thus stands for a failed read, connection or child query, and the other failures
        // show up in the trace.
        BE_CHILD_check_parent_end(jobname, jobcount, path, err, *kestrio);
    } else {
        BE_CHILD_process_children(table, &children, account, child_template, template_tab, group_ordid, jobname,
                                  jobcount, &release);
    }
    BE_COMMON_JCO_table_delete(&children);
    return 0;
}

extern "C" KESTRIO_EXPORT int BE_CHILD_main(table_params* table, Kestrio** kestrio, ULVError* err) {
    if (BE_ENV_refused(err)) return 1;
    static const char* const kFunction = "BE_CHILD_main";
    BE_TRACE(3, "entry");
    char folder[BE_COMMON_PATH_SIZE];
    // Spells the same folder as BE_CHILD_PARENTS_DIR, where the files are written; the two must
    // stay equal or the scan will not find them.
    std::snprintf(folder, sizeof folder, "cm%cSAP%cparents", '\\', '\\');
    OS_FILE_dir* listing = nullptr;
    if (OS_FILE_dir_open(&listing, folder) != 1) {
        BE_COMMON_UpdateError(err, 1, "Cannot open parent directory '%s'", folder);
        return 1;
    }
    char entry[OS_FILE_PATH_SIZE];
    while (OS_FILE_dir_next(listing, entry) == 1) {
        // Only the two directory links are skipped. Names are not filtered by extension, so any
        // other entry in the folder is tried as a parent file.
        if (std::strcmp(entry, ".") == 0 || std::strcmp(entry, "..") == 0) continue;
        char path[OS_FILE_PATH_SIZE + BE_COMMON_PATH_SIZE];
        std::snprintf(path, sizeof path, "%s%c%s", folder, '\\', entry);
        // One bad file does not stop the scan. The result is still 0 at the end, although err may
        // hold the reason from a parent that failed.
        if (BE_CHILD_process_parent(table, path, kestrio, err) != 0)
            BE_TRACE_CRIT(" %s Failure in processing parent file '%s'", kFunction, path);
    }
    OS_FILE_dir_close(listing);
    return 0;
}
