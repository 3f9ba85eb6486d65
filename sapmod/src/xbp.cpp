/*
 * Turns calls on an Xbp object into SAP requests, either by passing them on to the Kestrio base
 * class or by building a container request here. A request built here is a local object:
 * parameters are added, perform does the exchange and the error checks, and the reply is then read
 * from the same object. Reading therefore has to follow a perform that returned 0 and end before
 * the object goes out of scope. These requests return 0 for success and 1 for failure, while
 * owner, versions and the error printing flag come from the Kestrio object. The methods near the
 * end are stubs that ignore their job arguments.
 */
#include "xbp.h"

#include <cstdio>
#include <cstring>
#include <string>

#include "be_container_reqs.h"
#include "be_trace.h"
#include "runtime/core/gm_param.h"
#include "xbp_reply.h"

// Shared last step of the list requests: it moves a named table of an already performed request
// into the caller's table and words the error when that fails. free_rows decides who cleans up
// after a failure: with true the table is deleted here, with false the caller still has to free
// whatever was read. The callers below pass location 1 for the E_T_ tables and 0 for the other
// ones.
bool xbp_read_reply_table(ContRequestBAPIBasic& request, const char* name, int location, BE_SAPR3_JCO_table* table,
                          bool free_rows, ULVError* err) {
    if (request.getExportTable(name, table, location)) return true;
    // A read can fail after some rows were stored, so the delete keeps a half-filled table from
    // reaching a caller that asked for cleanup.
    if (free_rows) BE_COMMON_JCO_table_delete(table);
    BE_COMMON_UpdateError(err, 1, "Failed to retrieve %s table from response XML", name);
    return false;
}

// A free function rather than a method, so it works on a Kestrio object of whatever derived class.
// The pattern is sent without the wildcard mapping that BE_xbp3_get_event_list applies, and the
// table is only touched once perform has returned 0.
int xbp_get_event_list(Kestrio& object, const char* pattern, BE_SAPR3_JCO_table* table, ULVError* err) {
    ContRequestBAPIBasic request(object.GetAccount(), "/ZORQVANT/GET_EVENTS_LIST", object.Get_if_Print_Error());
    request.addStringImportParm("GEN_EVENT_ID", xbp_text(pattern));
    if (request.perform(err, 1) != 0) return 1;
    return xbp_read_reply_table(request, "EVENT_TABLE", 0, table, true, err) ? 0 : 1;
}

namespace {

// The text of BODY/REQUEST_RESULT of a general reply into out (size bytes); false when missing.
bool request_result(const GenericContRequest& request, char* out, int size) {
    // The closing nullptr is the only end mark, since getTextElemByPath gets no element count.
    static const char* const kPath[] = {"BODY", "REQUEST_RESULT", nullptr};
    return request.getTextElemByPath(kPath, out, size);
}

// A value of a general request body: sent as it is stored, so it is escaped here.
std::string escaped(const char* text) {
    // The buffer is sized for the worst case, in which each character grows to six, plus one byte
    // for the NUL: a text of 3 characters gets 3 * 6 + 1 = 19 bytes, and an empty one still gets
    // 1.
    const char* t = xbp_text(text);
    std::string out(std::strlen(t) * 6 + 1, '\0');   // "&quot;" is the longest entity
    BE_COMMON_escape_xml(out.data(), out.size(), t);
    // Cuts the string back to the text before the first NUL. Without this its size would stay at
    // the worst case and the unused NUL bytes would count as content: "a&b" becomes "a&amp;b", 7
    // characters out of the 19 reserved.
    out.resize(std::strlen(out.c_str()));
    return out;
}

}  // namespace

Xbp::Xbp(const char* print_struct, const char* archive_struct, const char* xmi_version, const char* release)
    : Kestrio(print_struct, archive_struct, xmi_version, release) {}

Xbp::~Xbp() = default;

// Like the other pure forwarders in this class, this one names Kestrio:: explicitly. The qualifier
// picks the base implementation directly; without it the call would resolve to this same method
// and recurse without end. The arguments and the return code pass through unchanged, so the base
// class sets the rules for null values and buffer sizes.
int Xbp::BE_da_pre_checks(AttrList* request, char* write_pgm, ULVError* err) {
    return Kestrio::BE_da_pre_checks(request, write_pgm, err);
}

int Xbp::BE_ABAP_job_open(const char* jobname, char* jobcount, const char* jobclass, int* job_created, ULVError* err) {
    return Kestrio::BE_ABAP_job_open(jobname, jobcount, jobclass, job_created, err);
}

int Xbp::BE_ABAP_call_virtual_api(ULVError* err) { return Kestrio::BE_ABAP_call_virtual_api(err); }

int Xbp::get_target_server(char* server, int size, ULVError* err) {
    return Kestrio::get_target_server(server, size, err);
}

int Xbp::BE_ABAP_create_abap_step(int step, const char* add_or_modify, const char* jobname, const char* jobcount,
                                  AttrList* request, ULVError* err) {
    return Kestrio::BE_ABAP_create_abap_step(step, add_or_modify, jobname, jobcount, request, err);
}

int Xbp::BE_ABAP_job_delete(const char* jobname, const char* jobcount, ULVError* err) {
    return Kestrio::BE_ABAP_job_delete(jobname, jobcount, err);
}

int Xbp::BE_ABAP_bi_start(const char* map_name, const char* queue_id, char* actual_queue_id, char* jobcount,
                          const char* target_server, ULVError* err) {
    return Kestrio::BE_ABAP_bi_start(map_name, queue_id, actual_queue_id, jobcount, target_server, err);
}

int Xbp::BE_ABAP_job_status_get(const char* jobname, const char* jobcount, char* status, ULVError* err) {
    return Kestrio::BE_ABAP_job_status_get(jobname, jobcount, status, err);
}

int Xbp::BE_ABAP_extractor_job_status_get(const char* account, const char* jobname, const char* jobcount, char* status,
                                          ULVError* err) {
    return Kestrio::BE_ABAP_extractor_job_status_get(account, jobname, jobcount, status, err);
}

int Xbp::BE_ABAP_get_app_mod_status(const char* owner, const char* jobname, const char* jobcount, char* status,
                                    ULVError* err) {
    return Kestrio::BE_ABAP_get_app_mod_status(owner, jobname, jobcount, status, err);
}

int Xbp::BE_ABAP_get_app_mod_loghandles(const char* owner, const char* jobname, const char* jobcount,
                                        BE_SAPR3_JCO_table* table, ULVError* err) {
    return Kestrio::BE_ABAP_get_app_mod_loghandles(owner, jobname, jobcount, table, err);
}

int Xbp::BE_ABAP_get_app_mod_log(const char* owner, const char* log_handle, char* text, ULVError* err) {
    return Kestrio::BE_ABAP_get_app_mod_log(owner, log_handle, text, err);
}

int Xbp::BE_ABAP_job_close(const char* jobname, const char* jobcount, const char* target_server,
                           ULVLIST_handle_typ* recipients, ULVError* err) {
    return Kestrio::BE_ABAP_job_close(jobname, jobcount, target_server, recipients, err);
}

int Xbp::BE_ABAP_start_job(const char* jobname, const char* jobcount, BE_SAPR3_start_options* options,
                           AttrList* request, ULVError* err) {
    return Kestrio::BE_ABAP_start_job(jobname, jobcount, options, request, err);
}

int Xbp::BE_ABAP_confirm_one_job(const char* confirm_flag, const char* jobname, const char* jobcount, ULVError* err) {
    return Kestrio::BE_ABAP_confirm_one_job(confirm_flag, jobname, jobcount, err);
}

int Xbp::BE_ABAP_detect_child(const char* jobname, const char* jobcount, char* status, int detect_child,
                              ULVError* err) {
    return Kestrio::BE_ABAP_detect_child(jobname, jobcount, status, detect_child, err);
}

int Xbp::BE_ABAP_get_aggretgated_childs_status(const char* jobname, const char* jobcount, char* status,
                                               ULVLIST_handle_typ* failed_children, char* child_xml,
                                               const char* disable_flag, ULVError* err) {
    return Kestrio::BE_ABAP_get_aggretgated_childs_status(jobname, jobcount, status, failed_children, child_xml,
                                                          disable_flag, err);
}

int Xbp::BE_ABAP_job_count(const char* jobname, int* count, BE_SAPR3_JCO_table* table, ULVError* err) {
    return Kestrio::BE_ABAP_job_count(jobname, count, table, err);
}

int Xbp::BE_ABAP_bi_monitor(const char* map_name, const char* queue_id, char* status, ULVError* err) {
    return Kestrio::BE_ABAP_bi_monitor(map_name, queue_id, status, err);
}

int Xbp::BE_ABAP_release_intercepted(const char* jobname, const char* jobcount, const char* target_server,
                                     ULVError* err) {
    return Kestrio::BE_ABAP_release_intercepted(jobname, jobcount, target_server, err);
}

int Xbp::BE_ABAP_job_definition_get(const char* jobname, const char* jobcount, JobHeaderData* header,
                                    BE_SAPR3_JCO_table* steps, BE_SAPR3_JCO_table* spool_attrs,
                                    ULVLIST_handle_typ* joblog_attrs, int with_attrs, ULVError* err) {
    return Kestrio::BE_ABAP_job_definition_get(jobname, jobcount, header, steps, spool_attrs, joblog_attrs, with_attrs,
                                               err);
}

// Easily confused with BE_ABAP_job_steps_get further down, which also takes a user; the two
// forward to different base methods.
int Xbp::BE_ABAP_get_job_steps(const char* jobname, const char* jobcount, BE_SAPR3_JCO_table* steps, ULVError* err) {
    return Kestrio::BE_ABAP_get_job_steps(jobname, jobcount, steps, err);
}

int Xbp::BE_ABAP_get_var_selscreen(const char* program, BE_SAPR3_JCO_table* table, ULVError* err) {
    return Kestrio::BE_ABAP_get_var_selscreen(program, table, err);
}

// Asks for the profiles of one type that belong to the owner of this object. Unlike the other list
// methods here it passes free_rows as false, so the caller must free the table whatever the return
// code is. When perform fails, the method returns before the table is touched.
int Xbp::BE_ABAP_get_profiles(const char* profile_type, BE_SAPR3_JCO_table* table, ULVError* err) {
    ContRequestBAPIBasic request(GetAccount(), "BAPI_CM_PROFILES_GET", Get_if_Print_Error());
    request.addStringImportParm("I_EXTERNAL_USER_NAME", GetOwner());
    request.addStringImportParm("I_PROFILETYPE", xbp_text(profile_type));
    if (request.perform(err, 1) != 0) return 1;
    // The caller frees what was read, also on failure.
    return xbp_read_reply_table(request, "E_T_PROFILES", 1, table, false, err) ? 0 : 1;
}

int Xbp::BE_xbp3_get_event_list(const char* event_id_mask, BE_SAPR3_JCO_table* table, ULVError* err) {
    const char* mask = xbp_text(event_id_mask);
    // Only a mask that is empty or exactly "*" is turned into "%", so that both ask for all
    // events. A longer mask is sent as it came: "SAP_*" keeps its star and is not translated.
    if (mask[0] == '\0' || std::strcmp(mask, "*") == 0) mask = "%";
    ContRequestBAPIBasic request(GetAccount(), "BAPI_XBP_EVENT_DEFINITIONS_GET", Get_if_Print_Error());
    request.addStringImportParm("I_EXTERNAL_USER_NAME", GetOwner());
    request.addStringImportParm("I_EVENTID_MASK", mask);
    if (request.perform(err, 1) != 0) return 1;
    return xbp_read_reply_table(request, "E_T_EVENTS", 1, table, true, err) ? 0 : 1;
}

int Xbp::BE_ABAP_variant_create(const char* program, const char* variant, const char* variant_text,
                                BE_SAPR3_JCO_table* table, ULVError* err) {
    return Kestrio::BE_ABAP_variant_create(program, variant, variant_text, table, err);
}

int Xbp::BE_ABAP_job_read(const char* jobname, const char* jobcount, int step_number, BE_SAPR3_JCO_table* spool_attrs,
                          char* step_count, ULVError* err) {
    return Kestrio::BE_ABAP_job_read(jobname, jobcount, step_number, spool_attrs, step_count, err);
}

// Performs a general request that consists of its action alone, with no elements added to the
// body. Success means that the reply held a REQUEST_RESULT; its value is not judged here but
// handed to the caller, who has to interpret it. result may be null when the value is of no
// interest, yet the element must still be present.
int Xbp::general_request(const char* command, char* result, ULVError* err) {
    ContRequestGeneral request(xbp_text(command));
    if (request.perform(err, 1) != 0) return 1;
    // Limits the result to 7 characters and the NUL. The copy below takes the text with its NUL,
    // so a caller that passes result must provide at least 8 bytes.
    char text[8] = "";
    if (!request_result(request, text, sizeof text)) {
        BE_COMMON_UpdateError(err, 1, "Failed to retrieve %s from response XML", "REQUEST_RESULT");
        return 1;
    }
    if (result != nullptr) std::memcpy(result, text, std::strlen(text) + 1);
    return 0;
}

int Xbp::BE_ABAP_job_steps_get(const char* jobname, const char* jobcount, const char* user, BE_SAPR3_JCO_table* steps,
                               ULVError* err) {
    return Kestrio::BE_ABAP_job_steps_get(jobname, jobcount, user, steps, err);
}

int Xbp::BE_ABAP_job_abort(const char* jobname, const char* jobcount, ULVError* err) {
    return Kestrio::BE_ABAP_job_abort(jobname, jobcount, err);
}

// Has no table or value to read back: the answer is the RETURN structure, which perform checks
// because of ret_type 1, so its return code is the whole result.
int Xbp::BE_ABAP_check_account(ULVError* err) {
    // Both versions are parameters of the request, so with either one empty nothing is sent. This
    // exit reports through the trace and leaves err as it was.
    if (GetXbpVer()[0] == '\0' || GetAppVer()[0] == '\0') {
        BE_TRACE_CRIT(" %s %s: xbp_version and app_version should have a value", "Xbp", __func__);
        return 1;
    }
    ContRequestBAPIBasic request(GetAccount(), "/ZORQVANT/CHECK_ACCOUNT", Get_if_Print_Error());
    request.addStringImportParm("XBP_VERSION", GetXbpVer());
    request.addStringImportParm("APP_VERSION", GetAppVer());
    return request.perform(err, 1) != 0 ? 1 : 0;
}

int Xbp::BE_detect_da_jobs(const char* arc_object, const char* job_type, const char* session, char* all_detected,
                           BE_SAPR3_JCO_table* jobs, ULVError* err) {
    return Kestrio::BE_detect_da_jobs(arc_object, job_type, session, all_detected, jobs, err);
}

int Xbp::BE_ABAP_get_da_session_nbr(const char* jobname, const char* jobcount, char* session, ULVError* err) {
    return Kestrio::BE_ABAP_get_da_session_nbr(jobname, jobcount, session, err);
}

int Xbp::BE_ABAP_job_select(const char* selection, const char* jobname, const char* job_owner, const char* jobcount,
                            const char* job_group, const char* from_date, const char* from_time, const char* to_date,
                            const char* to_time, const char* no_date, const char* with_pred, const char* event_id,
                            const char* event_param, const char* status_selection, BE_SAPR3_JCO_table* table,
                            ULVError* err) {
    // Fourteen const char* arguments stand side by side, so the compiler cannot notice two that
    // are swapped. Note that job_owner comes between jobname and jobcount here, while most other
    // methods take jobcount right after jobname.
    return Kestrio::BE_ABAP_job_select(selection, jobname, job_owner, jobcount, job_group, from_date, from_time,
                                       to_date, to_time, no_date, with_pred, event_id, event_param, status_selection,
                                       table, err);
}

int Xbp::BE_ABAP_copy_job_select(const char* jobname, const char* job_owner, const char* no_date,
                                 const char* status_selection, BE_SAPR3_JCO_table* table, ULVError* err) {
    return Kestrio::BE_ABAP_copy_job_select(jobname, job_owner, no_date, status_selection, table, err);
}

int Xbp::BE_ABAP_job_children_get(const char* jobname, const char* jobcount, const char* selection, int* children,
                                  unsigned* rows, BE_SAPR3_JCO_table* table, ULVError* err) {
    return Kestrio::BE_ABAP_job_children_get(jobname, jobcount, selection, children, rows, table, err);
}

int Xbp::BE_ABAP_clear_qrn_table(const char* jobname, const char* jobcount, ULVError* err) {
    return Kestrio::BE_ABAP_clear_qrn_table(jobname, jobcount, err);
}

int Xbp::BE_ABAP_variant_info_get(const char* program, BE_SAPR3_JCO_table* table, ULVError* err) {
    return Kestrio::BE_ABAP_variant_info_get(program, table, err);
}

// Reads the users whose name matches a pattern. The pattern does not travel as a plain import
// parameter but as one row of the SELECTION_RANGE table, so the method builds four tables, adds
// them to the request, frees them, and only then performs it.
int Xbp::BE_get_user_list(const char* pattern, int max_rows, BE_SAPR3_JCO_table* table, ULVError* err) {
    ContRequestBAPIBasic request(GetAccount(), "BAPI_USER_GETLIST", Get_if_Print_Error());
    request.addIntImportParm("MAX_ROWS", max_rows);
    request.addStringImportParm("WITH_USERNAME", "");
    // The selection by name and the empty tables SAP fills; all four are sent in this order.
    BE_SAPR3_JCO_table sent[4] = {};
    // The position ties a name to its table: index 0 has to stay SELECTION_RANGE because the
    // selection row is appended to sent[0]. The other three go out without rows.
    const char* const names[4] = {"SELECTION_RANGE", "SELECTION_EXP", "RETURN", "USERLIST"};
    ULVLIST_handle_typ range{};
    GM_PARAM_list_set(&range, "PARAMETER", "USERNAME");
    GM_PARAM_list_set(&range, "SIGN", "I");
    GM_PARAM_list_set(&range, "OPTION", "CP");
    GM_PARAM_list_set(&range, "LOW", xbp_text(pattern));
    // Once the append returns 1 the pairs belong to the row in sent[0] and are released with that
    // table, so clearing range as well would free them twice. Only after a failed append are they
    // still owned by range and have to be cleared here.
    if (ULVLIST_append(&sent[0].rows, &range, sizeof range) != 1) GM_PARAM_list_clear(&range);
    bool added = true;
    // The name is written before addTableParm because that call receives nothing but the table and
    // has to find the name in it. The first table that cannot be added ends the loop.
    for (int i = 0; i < 4 && added; ++i) {
        std::snprintf(sent[i].name, sizeof sent[i].name, "%s", names[i]);
        if (!request.addTableParm(&sent[i])) {
            BE_COMMON_UpdateError(err, 1, "Failed to add table '%s' to the request", names[i]);
            added = false;
        }
    }
    // Runs before the check of added, so the four tables are released on success and on failure
    // alike. The request keeps its table parameters as text of its own and no longer needs the
    // rows when it is performed.
    for (BE_SAPR3_JCO_table& t : sent) BE_COMMON_JCO_table_delete(&t);
    if (!added) return 1;
    // ret_type 2, because this BAPI reports its messages in a RETURN table and not in a structure;
    // the same table is among the four sent above.
    if (request.perform(err, 2) != 0) return 1;
    return xbp_read_reply_table(request, "USERLIST", 0, table, true, err) ? 0 : 1;
}

// Lists the distribution lists that match a pattern, restricted by list_type. The unnamed int is
// not used, so a row limit given by the caller has no effect on the request.
int Xbp::BE_get_dist_list(const char* pattern, int, BE_SAPR3_JCO_table* table, const char* list_type,
                          ULVError* err) {
    const char* type = xbp_text(list_type);
    const char* private_flag = "";
    const char* public_flag = "";
    // "P" sends PRIVATE as "X" and PUBLIC as one blank, "S" sends the reverse, and a different
    // type leaves both empty. The comparison is exact, so a lower case "p" falls into the last
    // group.
    if (std::strcmp(type, "P") == 0) {
        private_flag = "X";
        public_flag = " ";
    } else if (std::strcmp(type, "S") == 0) {
        private_flag = " ";
        public_flag = "X";
    }
    ContRequestBAPIBasic request(GetAccount(), "SO_DLI_LIST_READ_XDL", Get_if_Print_Error());
    request.addStringImportParm("DLI_GENERIC_NAME", xbp_text(pattern));
    request.addStringImportParm("PRIVATE", private_flag);
    request.addStringImportParm("PUBLIC", public_flag);
    // ret_type 0 means that no RETURN is evaluated, and the exception is recognised by its name in
    // the error text. That needs an err object: with a null err a search without matches returns
    // 1. When it is recognised, the table stays untouched and err keeps the text, so callers must
    // go by the return code and not by err.
    if (request.perform(err, 0) != 0) {
        // SAP answers a search without matches with this exception: an empty list, not a failure.
        if (err != nullptr && std::strstr(err->text, "DL_LIST_NO_ENTRIES") != nullptr) return 0;
        return 1;
    }
    return xbp_read_reply_table(request, "DLI_DISPLAY_TAB", 0, table, true, err) ? 0 : 1;
}

int Xbp::BE_ABAP_da_get_write_pgm(const char* arc_object, char* write_pgm, ULVError* err) {
    return Kestrio::BE_ABAP_da_get_write_pgm(arc_object, write_pgm, err);
}

int Xbp::BE_ABAP_get_arc_obj_list(const char* pattern, BE_SAPR3_JCO_table* table, ULVError* err) {
    return Kestrio::BE_ABAP_get_arc_obj_list(pattern, table, err);
}

// The owner goes out as EXTERNAL_USER_NAME here, without the I_ prefix that the profile and event
// BAPIs use. The names belong to the interface of each function and cannot be unified.
int Xbp::BE_ABAP_get_target_servers(BE_SAPR3_JCO_table* table, ULVError* err) {
    ContRequestBAPIBasic request(GetAccount(), "BAPI_XBP_GET_CURR_BP_RESOURCES", Get_if_Print_Error());
    request.addStringImportParm("EXTERNAL_USER_NAME", GetOwner());
    if (request.perform(err, 1) != 0) return 1;
    return xbp_read_reply_table(request, "RESOURCE_INFO", 0, table, true, err) ? 0 : 1;
}

// Finds the documentation address of a job in two calls, both sent to solman_account and not to
// the account of this object. The first one yields a system ID, which the second passes as
// IV_MANAGED_SYSTEM along with the job name. The job count argument is unnamed and IV_JOB_COUNT is
// sent empty, so the search goes by name. A return of 0 guarantees a non-empty url.
int Xbp::BE_ABAP_get_job_doc_url(char* url, int size, const char* jobname, const char*,
                                 const char* solman_account, ULVError* err) {
    const char* job = xbp_text(jobname);
    // Also protects the size - 1 further down: the smallest accepted size, 1, gives a maximum of 0
    // characters, never a negative one.
    if (url == nullptr || size < 1) {
        BE_COMMON_UpdateError(err, 1, "Failed to obtain job documentation URL for job '%s'", job);
        return 1;
    }
    const char* destination = xbp_text(solman_account);
    char sysid[64] = "";
    {
        // The inner block ends the life of the first request and its parsed reply before the
        // second one is built; only sysid, declared outside, is carried over.
        ContRequestBAPIBasic info(destination, "RFC_SYSTEM_INFO", Get_if_Print_Error());
        if (info.perform(err, 0) != 0) {
            BE_COMMON_UpdateError(err, 1, "Failed to obtain job documentation for job '%s', RFC_SYSTEM_INFO BAPI failed",
                                  job);
            return 1;
        }
        ULVLIST_handle_typ fields{};
        if (!info.getExportStruct("RFCSI_EXPORT", &fields)) {
            // The list is cleared on this path too, because pairs may have been added before the
            // read failed.
            GM_PARAM_list_clear(&fields);
            BE_COMMON_UpdateError(
                err, 1, "Failed to obtain job documentation for job '%s', could not obtain RFCSI_EXPORT and System ID",
                job);
            return 1;
        }
        // The return code is kept in found so that the list can be cleared once, ahead of the
        // check, instead of on each exit. sysid is a buffer of its own and stays valid after the
        // clear.
        const int found = GM_PARAM_list_get(&fields, "RFCSYSID", sysid, sizeof sysid);
        GM_PARAM_list_clear(&fields);
        if (found != GM_RC_OK) {
            BE_COMMON_UpdateError(err, 1, "Could not obtain System ID");
            return 1;
        }
    }
    ContRequestBAPIBasic find(destination, "AGS_EJR_FIND_JOBDOC_BY_NAME", Get_if_Print_Error());
    find.addStringImportParm("IV_JOB_NAME", job);
    find.addStringImportParm("IV_MANAGED_SYSTEM", sysid);
    find.addStringImportParm("IV_JOB_COUNT", "");
    find.addStringImportParm("IV_MANAGED_SYSTEM_CIENT", "");
    if (find.perform(err, 0) != 0) {
        BE_COMMON_UpdateError(err, 1, "Failed to obtain job documentation URL for job '%s'", job);
        return 1;
    }
    // The reader writes at most max characters and a NUL: size - 1 keeps it inside the buffer.
    if (!find.getExportParm("EV_URL", url, size - 1, nullptr)) {
        BE_COMMON_UpdateError(err, 1, "Failed to obtain job documentation URL for job '%s'", job);
        return 1;
    }
    // The function can succeed and still deliver no address. That is treated as an unknown job and
    // returned as a failure, with a message that differs from the one for a failed call.
    if (url[0] == '\0') {
        BE_COMMON_UpdateError(err, 1, "Job '%s' does not exist in Solution Manager", job);
        return 1;
    }
    return 0;
}

int Xbp::BE_ABAP_get_da_session_list(const char* arc_object, BE_SAPR3_JCO_table* table, ULVError* err) {
    return Kestrio::BE_ABAP_get_da_session_list(arc_object, table, err);
}

// The function name and the names of its two event parameters come from three getters, which have
// to describe the same function. EXTERNAL_USER_NAME is fixed, so a function chosen there must
// accept it as well. Order and run number are handed over before perform; the job trace of a
// request is on only when both are non-empty.
int Xbp::BE_ABAP_raise_event(const char* event_id, const char* event_param, ULVError* err) {
    ContRequestBAPIBasic request(GetAccount(), get_raise_event_function_name(), Get_if_Print_Error());
    request.addStringImportParm(get_event_id_param_name(), xbp_text(event_id));
    request.addStringImportParm(get_event_parm_param_name(), xbp_text(event_param));
    request.addStringImportParm("EXTERNAL_USER_NAME", GetOwner());
    request.addOrdernoRunno(GetOrderno(), GetRunno());
    return request.perform(err, 1) != 0 ? 1 : 0;
}

int Xbp::BE_ABAP_del_obsolete_jobs(ULVError* err) { return Kestrio::BE_ABAP_del_obsolete_jobs(err); }

int Xbp::BE_ABAP_job_spoollist_read(const char* jobname, const char* jobcount, int step_number,
                                    BE_SAPR3_JCO_table* table, ULVError* err) {
    return Kestrio::BE_ABAP_job_spoollist_read(jobname, jobcount, step_number, table, err);
}

int Xbp::BE_ABAP_job_spoollist_chunk_read(const char* jobname, const char* jobcount, int step_number,
                                          const char* spool_request, BE_SAPR3_JCO_table* table, int first_page,
                                          int last_page, ULVError* err) {
    return Kestrio::BE_ABAP_job_spoollist_chunk_read(jobname, jobcount, step_number, spool_request, table, first_page,
                                                     last_page, err);
}

int Xbp::BE_ABAP_job_joblog_read(const char* jobname, const char* jobcount, BE_SAPR3_JCO_table* table, ULVError* err) {
    return Kestrio::BE_ABAP_job_joblog_read(jobname, jobcount, table, err);
}

int Xbp::BE_ABAP_direct_proc_job_joblog_read(const char* jobname, const char* jobcount, const char* sysout_path,
                                             ULVError* err) {
    return Kestrio::BE_ABAP_direct_proc_job_joblog_read(jobname, jobcount, sysout_path, err);
}

int Xbp::BE_ABAP_get_spool_as_pdf(const char* jobname, const char* jobcount, const char* sysout_name,
                                  const char* spool_id, int use_default_path, ULVError* err) {
    return Kestrio::BE_ABAP_get_spool_as_pdf(jobname, jobcount, sysout_name, spool_id, use_default_path, err);
}

// Sends a profile action as a generic request with three parameters and judges the reply by its
// REQUEST_RESULT text. rc is collected instead of returned at once, so that each path reaches the
// clearing of params at the end.
int Xbp::BE_COMMAND_manage_sap_profile(const char* profile_type, const char* action, const char* profile_id,
                                       ULVError* err) {
    // The values come from a job's request and the body holds them as stored.
    ULVLIST_handle_typ params{};
    // Each value is escaped exactly once, at this point: a profile ID "A&B" is stored as
    // "A&amp;B". Escaping it again later would change the value that arrives.
    GM_PARAM_list_set(&params, "PROFILE_TYPE", escaped(profile_type).c_str());
    GM_PARAM_list_set(&params, "PROFILE_ACTION", escaped(action).c_str());
    GM_PARAM_list_set(&params, "PROFILE_ID", escaped(profile_id).c_str());
    int rc = 0;
    {
        // The request is given the address of params, so it lives in an inner block and is
        // destroyed before the list is cleared.
        GenericContRequest request("QRNSAP_MANAGE_SAP_PROFILE", GetAccount(), &params);
        request.addOrdernoRunno(GetOrderno(), GetRunno());
        if (request.perform(err, 1) != 0) {
            rc = 1;
        } else {
            char result[1001] = "";
            // A reply without the element leaves rc at 0, in contrast to general_request, where
            // the same case is a failure. If the element is there, only the exact text "OK" counts
            // as success; other text, an empty one included, is traced and gives 1.
            if (!request_result(request, result, sizeof result)) {
                BE_TRACE_CRIT(" %s %s: no REQUEST_RESULT in the reply; the switch counts as done", "Xbp", __func__);
            } else if (std::strcmp(result, "OK") != 0) {
                BE_TRACE_CRIT(" %s %s: REQUEST_RESULT '%s'", "Xbp", __func__, result);
                rc = 1;
            }
        }
    }
    GM_PARAM_list_clear(&params);
    return rc;
}

int Xbp::BE_ABAP_verify_table_in_api(const char* api, const char* table, ULVError* err) {
    return Kestrio::BE_ABAP_verify_table_in_api(api, table, err);
}

int Xbp::BE_ABAP_direct_proc_get_failed_step(const char* jobname, const char* jobcount, char* step, ULVError* err) {
    return Kestrio::BE_ABAP_direct_proc_get_failed_step(jobname, jobcount, step, err);
}

int Xbp::BE_ABAP_get_qid_list(const char* pattern, BE_SAPR3_JCO_table* table, ULVError* err) {
    return Kestrio::BE_ABAP_get_qid_list(pattern, table, err);
}

// First of the stubs. The job arguments are unnamed because nothing reads them, so output
// arguments such as the int* keep the value the caller gave them; the return code is whatever
// stub_reported returns.
int Xbp::BE_XBP_jobclass_handle(const char*, const char*, const char*, int*, ULVError* err) {
    return stub_reported(err, "Xbp::BE_XBP_jobclass_handle");
}

int Xbp::BE_ABAP_copy_abap_step(const char*, const char*, int, BE_SAPR3_job_step*, ULVError* err) {
    return stub_reported(err, "Xbp::BE_ABAP_copy_abap_step");
}

int Xbp::BE_XBP_special_confirm_jobs(const char*, BE_SAPR3_JCO_table*, ULVError* err) {
    return stub_reported(err, "Xbp::BE_XBP_special_confirm_jobs");
}

int Xbp::BE_XBP_special_confirm_one_job(const char*, const char*, const char*, ULVError* err) {
    return stub_reported(err, "Xbp::BE_XBP_special_confirm_one_job");
}

// Has no ULVError to fill, so the call is only traced and the failure code 1 is fixed here.
int Xbp::BE_XBP_add_mask_print_and_arc_params(ULVLIST_handle_typ*, ULVLIST_handle_typ*) {
    stub_traced("Xbp::BE_XBP_add_mask_print_and_arc_params");
    return 1;
}

// Unlike the other stubs this one returns 0, so a caller carries on as after a success. The
// criteria table is left exactly as it was passed in, and the trace line is the only sign of the
// call.
int Xbp::BE_XBP_modify_criteria_table(const char*, const char*, BE_SAPR3_JCO_table*, ULVError*) {
    BE_TRACE_CRIT("ACTION NOT SUPPORTED Xbp::BE_XBP_modify_criteria_table was called");
    return 0;
}

int Xbp::BE_XBP_job_children_get(const char*, const char*, const char*, int*, BE_SAPR3_JCO_table*, ULVError* err) {
    return stub_reported(err, "Xbp::BE_XBP_job_children_get");
}

int Xbp::BE_XBP_job_list_status_get(BE_SAPR3_JCO_table*, BE_SAPR3_JCO_table*, ULVError* err) {
    return stub_reported(err, "Xbp::BE_XBP_job_list_status_get");
}
