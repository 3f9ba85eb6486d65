#include "xbp.h"

Xbp::Xbp(const char* print_struct, const char* archive_struct, const char* xmi_version, const char* release)
    : Kestrio(print_struct, archive_struct, xmi_version, release) {}

Xbp::~Xbp() = default;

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

int Xbp::BE_ABAP_get_job_steps(const char* jobname, const char* jobcount, BE_SAPR3_JCO_table* steps, ULVError* err) {
    return Kestrio::BE_ABAP_get_job_steps(jobname, jobcount, steps, err);
}

int Xbp::BE_ABAP_get_var_selscreen(const char* program, BE_SAPR3_JCO_table* table, ULVError* err) {
    return Kestrio::BE_ABAP_get_var_selscreen(program, table, err);
}

int Xbp::BE_ABAP_get_profiles(const char* profile_type, BE_SAPR3_JCO_table* table, ULVError* err) {
    return Kestrio::BE_ABAP_get_profiles(profile_type, table, err);
}

int Xbp::BE_xbp3_get_event_list(const char* event_id_mask, BE_SAPR3_JCO_table* table, ULVError* err) {
    return Kestrio::BE_xbp3_get_event_list(event_id_mask, table, err);
}

int Xbp::BE_ABAP_variant_create(const char* program, const char* variant, const char* variant_text,
                                BE_SAPR3_JCO_table* table, ULVError* err) {
    return Kestrio::BE_ABAP_variant_create(program, variant, variant_text, table, err);
}

int Xbp::BE_ABAP_job_read(const char* jobname, const char* jobcount, int step_number, BE_SAPR3_JCO_table* spool_attrs,
                          char* step_count, ULVError* err) {
    return Kestrio::BE_ABAP_job_read(jobname, jobcount, step_number, spool_attrs, step_count, err);
}

int Xbp::general_request(const char* command, char* result, ULVError* err) {
    return Kestrio::general_request(command, result, err);
}

int Xbp::BE_ABAP_job_steps_get(const char* jobname, const char* jobcount, const char* user, BE_SAPR3_JCO_table* steps,
                               ULVError* err) {
    return Kestrio::BE_ABAP_job_steps_get(jobname, jobcount, user, steps, err);
}

int Xbp::BE_ABAP_job_abort(const char* jobname, const char* jobcount, ULVError* err) {
    return Kestrio::BE_ABAP_job_abort(jobname, jobcount, err);
}

int Xbp::BE_ABAP_check_account(ULVError* err) { return Kestrio::BE_ABAP_check_account(err); }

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

int Xbp::BE_get_user_list(const char* pattern, int max_rows, BE_SAPR3_JCO_table* table, ULVError* err) {
    return Kestrio::BE_get_user_list(pattern, max_rows, table, err);
}

int Xbp::BE_get_dist_list(const char* pattern, int unused, BE_SAPR3_JCO_table* table, const char* list_type,
                          ULVError* err) {
    return Kestrio::BE_get_dist_list(pattern, unused, table, list_type, err);
}

int Xbp::BE_ABAP_da_get_write_pgm(const char* arc_object, char* write_pgm, ULVError* err) {
    return Kestrio::BE_ABAP_da_get_write_pgm(arc_object, write_pgm, err);
}

int Xbp::BE_ABAP_get_arc_obj_list(const char* pattern, BE_SAPR3_JCO_table* table, ULVError* err) {
    return Kestrio::BE_ABAP_get_arc_obj_list(pattern, table, err);
}

int Xbp::BE_ABAP_get_target_servers(BE_SAPR3_JCO_table* table, ULVError* err) {
    return Kestrio::BE_ABAP_get_target_servers(table, err);
}

int Xbp::BE_ABAP_get_job_doc_url(char* url, int size, const char* jobname, const char* account,
                                 const char* solman_account, ULVError* err) {
    return Kestrio::BE_ABAP_get_job_doc_url(url, size, jobname, account, solman_account, err);
}

int Xbp::BE_ABAP_get_da_session_list(const char* arc_object, BE_SAPR3_JCO_table* table, ULVError* err) {
    return Kestrio::BE_ABAP_get_da_session_list(arc_object, table, err);
}

int Xbp::BE_ABAP_raise_event(const char* event_id, const char* event_param, ULVError* err) {
    return Kestrio::BE_ABAP_raise_event(event_id, event_param, err);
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

int Xbp::BE_COMMAND_manage_sap_profile(const char* profile_type, const char* action, const char* profile_id,
                                       ULVError* err) {
    return Kestrio::BE_COMMAND_manage_sap_profile(profile_type, action, profile_id, err);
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

int Xbp::BE_XBP_add_mask_print_and_arc_params(ULVLIST_handle_typ*, ULVLIST_handle_typ*) {
    stub_traced("Xbp::BE_XBP_add_mask_print_and_arc_params");
    return 1;
}

int Xbp::BE_XBP_modify_criteria_table(const char*, const char*, BE_SAPR3_JCO_table*, ULVError* err) {
    return stub_reported(err, "Xbp::BE_XBP_modify_criteria_table");
}

int Xbp::BE_XBP_job_children_get(const char*, const char*, const char*, int*, BE_SAPR3_JCO_table*, ULVError* err) {
    return stub_reported(err, "Xbp::BE_XBP_job_children_get");
}

int Xbp::BE_XBP_job_list_status_get(BE_SAPR3_JCO_table*, BE_SAPR3_JCO_table*, ULVError* err) {
    return stub_reported(err, "Xbp::BE_XBP_job_list_status_get");
}
