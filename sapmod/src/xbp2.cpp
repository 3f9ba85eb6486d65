#include "xbp2.h"

Xbp2::Xbp2() : Xbp("ALLPRIPAR", "ALLARCPAR", "2.0", "2") {}

Xbp2::~Xbp2() = default;

const char* Xbp2::GetPrintParams() { return "ALLPRIPAR"; }

const char* Xbp2::GetArchParams() { return "ALLARCPAR"; }

int Xbp2::BE_Job_Copy(const char* src_jobname, const char* src_jobcount, const char* tgt_jobname, char* tgt_jobcount,
                      const char* target_server, unsigned start_step, int* job_created, ULVError* err) {
    return Kestrio::BE_Job_Copy(src_jobname, src_jobcount, tgt_jobname, tgt_jobcount, target_server, start_step,
                                job_created, err);
}

int Xbp2::BE_ABAP_get_app_mod_status(const char* owner, const char* jobname, const char* jobcount, char* status,
                                     ULVError* err) {
    return Kestrio::BE_ABAP_get_app_mod_status(owner, jobname, jobcount, status, err);
}

int Xbp2::BE_ABAP_get_app_mod_loghandles(const char* owner, const char* jobname, const char* jobcount,
                                         BE_SAPR3_JCO_table* table, ULVError* err) {
    return Kestrio::BE_ABAP_get_app_mod_loghandles(owner, jobname, jobcount, table, err);
}

int Xbp2::BE_ABAP_get_app_mod_log(const char* owner, const char* log_handle, char* text, ULVError* err) {
    return Kestrio::BE_ABAP_get_app_mod_log(owner, log_handle, text, err);
}

int Xbp2::BE_ABAP_start_job(const char* jobname, const char* jobcount, BE_SAPR3_start_options* options,
                            AttrList* request, ULVError* err) {
    return Kestrio::BE_ABAP_start_job(jobname, jobcount, options, request, err);
}

int Xbp2::BE_ABAP_fill_recipient_structure(AttrList* request, ULVLIST_handle_typ* recipients, ULVError* err) {
    return Kestrio::BE_ABAP_fill_recipient_structure(request, recipients, err);
}

int Xbp2::BE_ABAP_job_add_or_modify_ext_step(const char* step_type, const char* jobname, const char* jobcount,
                                             BE_SAPR3_job_step* step, unsigned step_number, const char* add_or_modify,
                                             ULVError* err) {
    return Kestrio::BE_ABAP_job_add_or_modify_ext_step(step_type, jobname, jobcount, step, step_number, add_or_modify,
                                                       err);
}

int Xbp2::BE_ABAP_job_list_in_use() { return Kestrio::BE_ABAP_job_list_in_use(); }

int Xbp2::BE_ABAP_initXBP2(char* result, ULVError* err) { return Kestrio::BE_ABAP_initXBP2(result, err); }

int Xbp2::BE_ABAP_get_calendar_table(BE_SAPR3_JCO_table* table, ULVError* err) {
    return Kestrio::BE_ABAP_get_calendar_table(table, err);
}

int Xbp2::BE_get_intercepted_jobs(BE_SAPR3_JCO_table* table, const char* selection, const char* more_info,
                                  ULVError* err) {
    return Kestrio::BE_get_intercepted_jobs(table, selection, more_info, err);
}

int Xbp2::BE_select_external_jobs(BE_SAPR3_JCO_table* table, const char* ignore_duplicates, ULVError* err) {
    return Kestrio::BE_select_external_jobs(table, ignore_duplicates, err);
}

int Xbp2::BE_get_program_list(const char* pattern, int max_rows, BE_SAPR3_JCO_table* table, const char* reset,
                              ULVError* err) {
    return Kestrio::BE_get_program_list(pattern, max_rows, table, reset, err);
}

int Xbp2::BE_get_external_cmd_list(const char* pattern, int max_rows, BE_SAPR3_JCO_table* table, ULVError* err) {
    return Kestrio::BE_get_external_cmd_list(pattern, max_rows, table, err);
}

int Xbp2::BE_get_event_list(const char* pattern, int max_entries, BE_SAPR3_JCO_table* table, ULVError* err) {
    return Kestrio::BE_get_event_list(pattern, max_entries, table, err);
}

int Xbp2::BE_variant_show(const char* program, const char* variant, char* description, BE_SAPR3_JCO_table* table,
                          char* text_form, ULVError* err) {
    return Kestrio::BE_variant_show(program, variant, description, table, text_form, err);
}

int Xbp2::BE_ABAP_get_target_server_grp(BE_SAPR3_JCO_table* table, ULVError* err) {
    return Kestrio::BE_ABAP_get_target_server_grp(table, err);
}

int Xbp2::BE_print_format_search(const char* owner, const char* printer, const char* layout_pattern,
                                 BE_SAPR3_JCO_table* table, ULVError* err) {
    return Kestrio::BE_print_format_search(owner, printer, layout_pattern, table, err);
}

int Xbp2::BE_output_device_search(const char* owner, const char* pattern, BE_SAPR3_JCO_table* table, int* long_names,
                                  ULVError* err) {
    return Kestrio::BE_output_device_search(owner, pattern, table, long_names, err);
}

int Xbp2::BE_copy_or_modify_variant(char* program, const char* source_variant, char* variant, const char* text,
                                    char (*slots)[BE_VARIANT_SLOT_SIZE], const char* copy_or_modify, int input_form,
                                    AttrList* request, int print_old_var_params, ULVError* err, int step_counter) {
    return Kestrio::BE_copy_or_modify_variant(program, source_variant, variant, text, slots, copy_or_modify, input_form,
                                              request, print_old_var_params, err, step_counter);
}

int Xbp2::BE_ABAP_track_list(ULVLIST_handle_typ* jobs, ULVError* err) { return Kestrio::BE_ABAP_track_list(jobs, err); }

int Xbp2::BE_ABAP_get_usage_measurments(BE_SAPR3_usage_measurement* record, ULVError* err) {
    return Kestrio::BE_ABAP_get_usage_measurments(record, err);
}

int Xbp2::BE_XBP_get_triggered_events_table(BE_SAPR3_JCO_table* table, const char* select_state, const char* action,
                                            ULVError* err) {
    return Kestrio::BE_XBP_get_triggered_events_table(table, select_state, action, err);
}

int Xbp2::BE_XBP_get_triggered_events_table_filtered(BE_SAPR3_JCO_table* table, const char* event_id,
                                                     const char* event_param, const char* select_state,
                                                     const char* action, ULVError* err) {
    return Kestrio::BE_XBP_get_triggered_events_table_filtered(table, event_id, event_param, select_state, action, err);
}

int Xbp2::BE_XBP_confirm_events(BE_SAPR3_JCO_table* events, ULVError* err) {
    return Kestrio::BE_XBP_confirm_events(events, err);
}

ULVRC Xbp2::show_criteria_table(BE_SAPR3_JCO_table* table, ULVError* err) {
    return Kestrio::show_criteria_table(table, err);
}

ULVRC Xbp2::clear_criteria_table(ULVError* err) { return Kestrio::clear_criteria_table(err); }

ULVRC Xbp2::replace_criteria_table(const char* show_content, BE_SAPR3_JCO_table* table, ULVError* err) {
    return Kestrio::replace_criteria_table(show_content, table, err);
}

ULVRC Xbp2::append_2_criteria_table(const char* show_content, BE_SAPR3_JCO_table* table, ULVError* err) {
    return Kestrio::append_2_criteria_table(show_content, table, err);
}

int Xbp2::BE_XBP_confirm_one_job(const char*, const char*, ULVError* err) {
    return stub_reported(err, "Xbp2::BE_XBP_confirm_one_job");
}

int Xbp2::BE_XBP_special_confirm_jobs(const char*, BE_SAPR3_JCO_table*, ULVError* err) {
    return stub_reported(err, "Xbp2::BE_XBP_special_confirm_jobs");
}

int Xbp2::BE_XBP_special_confirm_one_job(const char*, const char*, const char*, ULVError* err) {
    return stub_reported(err, "Xbp2::BE_XBP_special_confirm_one_job");
}

int Xbp2::BE_XBP_confirm_jobs(BE_SAPR3_JCO_table*, ULVError* err) {
    return stub_reported(err, "Xbp2::BE_XBP_confirm_jobs");
}

const char* Xbp2::get_event_id_param_name() { return "EVENTID"; }

const char* Xbp2::get_event_parm_param_name() { return "EVENTPARM"; }

const char* Xbp2::get_raise_event_function_name() { return "BAPI_XBP_EVENT_RAISE"; }

int Xbp2::BE_XBP_update_print_and_arc_params(int, AttrList*, ULVLIST_handle_typ*, ULVLIST_handle_typ*, ULVError* err) {
    return stub_reported(err, "Xbp2::BE_XBP_update_print_and_arc_params");
}

int Xbp2::BE_XBP_add_mask_print_and_arc_params(ULVLIST_handle_typ*, ULVLIST_handle_typ*) {
    stub_traced("Xbp2::BE_XBP_add_mask_print_and_arc_params");
    return 1;
}

int Xbp2::BE_XBP_update_extended_params(const char*, const char*, int, AttrList*, ULVError*) { return 0; }

int Xbp2::BE_XBP_prepare_to_modify(const char*, const char*, int, AttrList*, ULVError* err) {
    return stub_reported(err, "Xbp2::BE_XBP_prepare_to_modify");
}

int Xbp2::BE_XBP_ext_print_params(const char*, const char*, int, BE_SAPR3_job_step*, ULVError*) { return 0; }

int Xbp2::BE_XBP_job_children_get(const char*, const char*, const char*, int*, BE_SAPR3_JCO_table*, ULVError* err) {
    return stub_reported(err, "Xbp2::BE_XBP_job_children_get");
}

int Xbp2::BE_XBP_job_list_status_get(BE_SAPR3_JCO_table*, BE_SAPR3_JCO_table*, ULVError* err) {
    return stub_reported(err, "Xbp2::BE_XBP_job_list_status_get");
}

const char* Xbp2::get_job_list_param_name() { return "JOBLIST"; }

const char* Xbp2::get_track_list_function_name() { return "BAPI_XBP_JOBLIST_STATUS_GET"; }

int Xbp2::BE_XBP_get_stat(BE_TRACK_job*, ULVLIST_handle_typ*, ULVError* err) {
    return stub_reported(err, "Xbp2::BE_XBP_get_stat");
}

bool Xbp2::job_select_has_selection_param() { return true; }

int Xbp2::track_list(Kestrio*, ULVLIST_handle_typ*, ULVError* err) { return stub_reported(err, "Xbp2::track_list"); }
