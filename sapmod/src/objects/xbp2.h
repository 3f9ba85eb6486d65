// The version object of XBP 2.0 and XBP 3.0 accounts, with SAP's standard interfaces. The XBP
// version proper is set after construction with SetXbpVer.
#pragma once

#include "objects/xbp.h"

class Xbp2 : public Xbp {
public:
    Xbp2();
    ~Xbp2() override;

    const char* GetPrintParams() override;
    const char* GetArchParams() override;
    int BE_Job_Copy(const char* src_jobname, const char* src_jobcount, const char* tgt_jobname, char* tgt_jobcount,
                    const char* target_server, unsigned start_step, int* job_created, ULVError* err) override;
    int BE_ABAP_get_app_mod_status(const char* owner, const char* jobname, const char* jobcount, char* status,
                                   ULVError* err) override;
    int BE_ABAP_get_app_mod_loghandles(const char* owner, const char* jobname, const char* jobcount,
                                       BE_SAPR3_JCO_table* table, ULVError* err) override;
    int BE_ABAP_get_app_mod_log(const char* owner, const char* log_handle, char* text, ULVError* err) override;
    int BE_ABAP_start_job(const char* jobname, const char* jobcount, BE_SAPR3_start_options* options, AttrList* request,
                          ULVError* err) override;
    int BE_ABAP_fill_recipient_structure(AttrList* request, ULVLIST_handle_typ* recipients, ULVError* err) override;
    int BE_ABAP_job_add_or_modify_ext_step(const char* step_type, const char* jobname, const char* jobcount,
                                           BE_SAPR3_job_step* step, unsigned step_number, const char* add_or_modify,
                                           ULVError* err) override;
    int BE_ABAP_job_list_in_use() override;
    int BE_ABAP_initXBP2(char* result, ULVError* err) override;
    int BE_ABAP_get_calendar_table(BE_SAPR3_JCO_table* table, ULVError* err) override;
    int BE_get_intercepted_jobs(BE_SAPR3_JCO_table* table, const char* selection, const char* more_info,
                                ULVError* err) override;
    int BE_select_external_jobs(BE_SAPR3_JCO_table* table, const char* ignore_duplicates, ULVError* err) override;
    int BE_get_program_list(const char* pattern, int max_rows, BE_SAPR3_JCO_table* table, const char* reset,
                            ULVError* err) override;
    int BE_get_external_cmd_list(const char* pattern, int max_rows, BE_SAPR3_JCO_table* table, ULVError* err) override;
    int BE_get_event_list(const char* pattern, int max_entries, BE_SAPR3_JCO_table* table, ULVError* err) override;
    int BE_variant_show(const char* program, const char* variant, char* description, BE_SAPR3_JCO_table* table,
                        char* text_form, ULVError* err) override;
    int BE_ABAP_get_target_server_grp(BE_SAPR3_JCO_table* table, ULVError* err) override;
    int BE_print_format_search(const char* owner, const char* printer, const char* layout_pattern,
                               BE_SAPR3_JCO_table* table, ULVError* err) override;
    int BE_output_device_search(const char* owner, const char* pattern, BE_SAPR3_JCO_table* table, int* long_names,
                                ULVError* err) override;
    int BE_copy_or_modify_variant(char* program, const char* source_variant, char* variant, const char* text,
                                  char (*slots)[BE_VARIANT_SLOT_SIZE], const char* copy_or_modify, int input_form,
                                  AttrList* request, int print_old_var_params, ULVError* err,
                                  int step_counter) override;
    int BE_ABAP_track_list(ULVLIST_handle_typ* jobs, ULVError* err) override;
    int BE_ABAP_get_usage_measurments(BE_SAPR3_usage_measurement* record, ULVError* err) override;
    int BE_XBP_get_triggered_events_table(BE_SAPR3_JCO_table* table, const char* select_state, const char* action,
                                          ULVError* err) override;
    int BE_XBP_get_triggered_events_table_filtered(BE_SAPR3_JCO_table* table, const char* event_id,
                                                   char* event_param, const char* select_state,
                                                   const char* action, ULVError* err) override;
    int BE_XBP_confirm_events(BE_SAPR3_JCO_table* events, ULVError* err) override;
    ULVRC show_criteria_table(BE_SAPR3_JCO_table* table, ULVError* err) override;
    ULVRC clear_criteria_table(ULVError* err) override;
    ULVRC replace_criteria_table(const char* show_content, BE_SAPR3_JCO_table* table, ULVError* err) override;
    ULVRC append_2_criteria_table(const char* show_content, BE_SAPR3_JCO_table* table, ULVError* err) override;
    int BE_XBP_confirm_one_job(const char* jobname, const char* jobcount, ULVError* err) override;
    int BE_XBP_special_confirm_jobs(const char* confirm_flag, BE_SAPR3_JCO_table* jobs, ULVError* err) override;
    int BE_XBP_special_confirm_one_job(const char* confirm_flag, const char* jobname, const char* jobcount,
                                       ULVError* err) override;
    int BE_XBP_confirm_jobs(BE_SAPR3_JCO_table* jobs, ULVError* err) override;
    const char* get_event_id_param_name() override;
    const char* get_event_parm_param_name() override;
    const char* get_raise_event_function_name() override;
    int BE_XBP_update_print_and_arc_params(int step, AttrList* request, ULVLIST_handle_typ* print_params,
                                           ULVLIST_handle_typ* archive_params, ULVError* err) override;
    int BE_XBP_add_mask_print_and_arc_params(ULVLIST_handle_typ* print_mask, ULVLIST_handle_typ* archive_mask) override;
    int BE_XBP_update_extended_params(const char* jobname, const char* jobcount, int step, AttrList* request,
                                      ULVError* err) override;
    int BE_XBP_prepare_to_modify(const char* program, const char* variant, int step, AttrList* request,
                                 ULVError* err) override;
    int BE_XBP_ext_print_params(const char* jobname, const char* jobcount, int step_number, BE_SAPR3_job_step* step,
                                ULVError* err) override;
    int BE_XBP_job_children_get(const char* jobname, const char* jobcount, const char* selection, int* children,
                                BE_SAPR3_JCO_table* table, ULVError* err) override;
    int BE_XBP_job_list_status_get(BE_SAPR3_JCO_table* job_list, BE_SAPR3_JCO_table* result, ULVError* err) override;
    const char* get_job_list_param_name() override;
    const char* get_track_list_function_name() override;
    int BE_XBP_get_stat(BE_TRACK_job* job, ULVLIST_handle_typ* row, ULVError* err) override;
    bool job_select_has_selection_param() override;
    virtual int track_list(Kestrio* object, ULVLIST_handle_typ* jobs, ULVError* err);

    // Makes SAP start the job when the event is raised ("BAPI_XBP_JOB_HEADER_MODIFY"); with a
    // request, the job output gets the wait line.
    int BE_XBP2_submit_with_event(const char* jobname, const char* jobcount, const char* event_id,
                                  const char* event_param, AttrList* request, ULVError* err);

    // ---- Variants (non-virtual members)
    // The description of a variant (at most 30 characters, trailing blanks removed) into
    // description (31 bytes). 0, or 1 with err filled.
    int BE_XBP2_variant_text(const char* program, const char* variant, char* description, ULVError* err);
    // The rows of a variant change built from the current rows and the variant attribute groups
    // of step step_counter, matched by position (..._from_extracted_format) or by name
    // (BE_XBP2_modify_variants). 0, or non-zero with err filled; rows built before a failure
    // stay in new_table.
    int BE_XBP2_extract_variant_params_from_extracted_format(AttrList* request, BE_SAPR3_JCO_table* new_table,
                                                             BE_SAPR3_JCO_table* current, int step_counter,
                                                             ULVError* err);
    int BE_XBP2_modify_variants(AttrList* request, BE_SAPR3_JCO_table* new_table, BE_SAPR3_JCO_table* current,
                                int step_counter, ULVError* err);
    // Parses the VALUE of a text-form parameter of the given kind ("P" or "S") into TYPE, VALUE,
    // LOW, SIGN, OPTION and HIGH. 0, or 1 (err filled where the value has a message).
    static int BE_XBP2_extract_variant_params_from_string(variant_param_record* record, const char* kind,
                                                          ULVError* err);
    // Copy the fields of a current row present into row: under SAP's row names, under the
    // XBP 3.0 names, or under the names of the given XBP version ("3.0" or other). 0.
    static int BE_XBP2_add_new_var_param(ULVLIST_handle_typ* row, ULVLIST_handle_typ* current);
    static int BE_XBP2_add_new_var_param_xbp3(ULVLIST_handle_typ* row, ULVLIST_handle_typ* current);
    static int BE_XBP2_add_new_var_param_var_mod_by_name(ULVLIST_handle_typ* row, ULVLIST_handle_typ* current,
                                                         const char* version);
    // Appends the line of one parameter row to the job output file at path; the description
    // and the attributes are not used. The append's result, or 1 for a row of no known kind.
    static int BE_XBP2_print_to_sysout(ULVLIST_handle_typ* row, const char* description, AttrList* request,
                                       int number, const char* path, ULVError* err);
    // Copies a variant through SAP's contents and create modules (XBP 2.0) or the copy BAPI
    // (XBP 3.0); the slots and attributes are not used. 0 or 1.
    int BE_XBP2_copy_variant(const char* program, const char* source_variant, const char* target_variant,
                             char (*slots)[BE_VARIANT_SLOT_SIZE], AttrList* request, ULVError* err);
    int BE_XBP3_copy_variant(const char* program, const char* source_variant, const char* target_variant,
                             ULVError* err);
    // The kind of each parameter of a variant into kinds (BE_VARIANT_KINDS_MAX entries). 0 or 1.
    int BE_XBP2_get_variant_type(const char* program, const char* variant, variant_kind_entry* kinds, ULVError* err);

private:
    // Sends table as SAP's interception criteria table (APPEND and CONTENTS each " " or "X") and
    // reads SAP's answer back into the same record. 0, or 1 with err filled.
    ULVRC modify_intercepted_criteria_table(const char* append, const char* show_content, BE_SAPR3_JCO_table* table,
                                            ULVError* err);
};
