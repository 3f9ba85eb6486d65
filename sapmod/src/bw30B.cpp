/*
 * Sets up a BW for release "30B", derives the XMI version from the XBP version name, and passes
 * the pc_ operations to Kestrio with arguments and result unchanged. The calls name Kestrio and
 * not BW, so they skip the layer between. Tables, output buffers and err stay the caller's, and a
 * failure comes back as the code Kestrio returned.
 */
#include "bw30B.h"

BW30B::BW30B(const char* xbp_version) : BW("30B") {
    // "XBP30" leads to "3.0"; an unknown or null name hands nullptr to copy_field. The size given
    // is one less than the array's.
    copy_field(m_xmiVer, sizeof m_xmiVer - 1, BW::get_xmi_ver_by_xbp(xbp_version));
}

BW30B::~BW30B() = default;

int BW30B::pc_list_get(const char* desc_pattern, const char* chain_pattern, BE_SAPR3_JCO_table* table, ULVError* err) {
    // BW has its own pc_list_get, and this call goes past it: a change made there has no effect
    // for a BW30B. The same holds for start_pc, schedule_pc, pc_log_read, pc_status_get and
    // restart_pc.
    return Kestrio::pc_list_get(desc_pattern, chain_pattern, table, err);
}

int BW30B::start_pc(const char* chain_id, char* log_id, const char* no_plan, ULVError* err) {
    return Kestrio::start_pc(chain_id, log_id, no_plan, err);
}

int BW30B::schedule_pc(const char* chain_id, const char* log_id, const char* periodic, ULVError* err) {
    return Kestrio::schedule_pc(chain_id, log_id, periodic, err);
}

int BW30B::pc_log_read(const char* chain_id, const char* log_id, BE_SAPR3_pc_log* log, ULVError* err) {
    return Kestrio::pc_log_read(chain_id, log_id, log, err);
}

int BW30B::pc_status_get(const char* chain_id, const char* log_id, char* status, char* manual_abort, AttrList* request,
                         ULVError* err) {
    return Kestrio::pc_status_get(chain_id, log_id, status, manual_abort, request, err);
}

int BW30B::pc_processes_info_get(AttrList* request, const char* chain_id, const char* log_id, AttrList* output,
                                 ULVError* err) {
    return Kestrio::pc_processes_info_get(request, chain_id, log_id, output, err);
}

int BW30B::pc_get_aggretgated_childs_status(const char* jobname, const char* jobcount, char* status,
                                            ULVLIST_handle_typ* failed_jobs, ULVError* err) {
    // The spelling of this name is shared with Kestrio's method, so the two can only be renamed
    // together.
    return Kestrio::pc_get_aggretgated_childs_status(jobname, jobcount, status, failed_jobs, err);
}

int BW30B::pc_job_list_status_get(BE_SAPR3_JCO_table* job_list, BE_SAPR3_JCO_table* result, ULVError* err) {
    // Both tables have the same type, so the compiler does not notice if they are swapped.
    return Kestrio::pc_job_list_status_get(job_list, result, err);
}

int BW30B::pc_job_children_get(const char* jobname, const char* jobcount, const char* selection, int* children,
                               unsigned* rows, BE_SAPR3_JCO_table* table, ULVError* err) {
    return Kestrio::pc_job_children_get(jobname, jobcount, selection, children, rows, table, err);
}

int BW30B::BE_XBP_pc_job_children_get(const char* jobname, const char* jobcount, const char* selection, int* children,
                                      BE_SAPR3_JCO_table* table, ULVError* err) {
    // Unlike pc_job_children_get, this variant has no rows argument to pass on.
    return Kestrio::BE_XBP_pc_job_children_get(jobname, jobcount, selection, children, table, err);
}

int BW30B::restart_pc(const char* chain_id, const char* log_id, ULVError* err) {
    return Kestrio::restart_pc(chain_id, log_id, err);
}

int BW30B::pc_get_pc_list(const char* chain_id, const char* log_id, BE_SAPR3_JCO_table* table, ULVError* err) {
    return Kestrio::pc_get_pc_list(chain_id, log_id, table, err);
}

int BW30B::pc_remove_schedule(const char* chain_id, ULVError* err) {
    return Kestrio::pc_remove_schedule(chain_id, err);
}

int BW30B::pc_get_pc_job_list(const char* chain_id, const char* type, const char* variant, const char* event,
                              const char* event_param, const char* all, BE_SAPR3_JCO_table* table, ULVError* err) {
    // Six text arguments in a row: their order must match Kestrio's, as a mix-up would still
    // compile.
    return Kestrio::pc_get_pc_job_list(chain_id, type, variant, event, event_param, all, table, err);
}

int BW30B::pc_get_s_trigger(const char* chain_id, char* meta, ULVError* err) {
    return Kestrio::pc_get_s_trigger(chain_id, meta, err);
}

int BW30B::get_ip_log_function_name(char*) {
    stub_traced("BW30B::get_ip_log_function_name");
    return 1;
}

int BW30B::set_background_jobname(ContRequestBAPIBasic*, const char*, const char*, ULVError* err) {
    return stub_reported(err, "BW30B::set_background_jobname");
}
