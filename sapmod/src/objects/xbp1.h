// The version object of XBP 1.0 accounts. What the XBP 1.0 interface lacks it reaches through
// the maker's own function modules ("/ZORQVANT/..."), and only when the account's use-extended
// flag is set.
#pragma once

#include <cstddef>

#include "objects/xbp.h"

class Xbp1 : public Xbp {
public:
    Xbp1();
    ~Xbp1() override;

    const char* GetPrintParams() override;
    const char* GetArchParams() override;
    int BE_Job_Copy(const char* src_jobname, const char* src_jobcount, const char* tgt_jobname, char* tgt_jobcount,
                    const char* target_server, unsigned start_step, int* job_created, ULVError* err) override;
    int BE_ABAP_start_job(const char* jobname, const char* jobcount, BE_SAPR3_start_options* options, AttrList* request,
                          ULVError* err) override;
    int BE_ABAP_job_add_or_modify_ext_step(const char* step_type, const char* jobname, const char* jobcount,
                                           BE_SAPR3_job_step* step, unsigned step_number, const char* add_or_modify,
                                           ULVError* err) override;
    int BE_ABAP_job_list_in_use() override;
    int BE_select_external_jobs(BE_SAPR3_JCO_table* table, const char* ignore_duplicates, ULVError* err) override;
    int BE_get_program_list(const char* pattern, int max_rows, BE_SAPR3_JCO_table* table, const char* reset,
                            ULVError* err) override;
    int BE_get_event_list(const char* pattern, int max_entries, BE_SAPR3_JCO_table* table, ULVError* err) override;
    int BE_variant_show(const char* program, const char* variant, char* description, BE_SAPR3_JCO_table* table,
                        char* text_form, ULVError* err) override;
    int BE_copy_or_modify_variant(char* program, const char* source_variant, char* variant, const char* text,
                                  char (*slots)[BE_VARIANT_SLOT_SIZE], const char* copy_or_modify, int input_form,
                                  AttrList* request, int print_old_var_params, ULVError* err,
                                  int step_counter) override;
    int BE_ABAP_track_list(ULVLIST_handle_typ* jobs, ULVError* err) override;
    const BE_RFC_field_desc* get_def_prt_prm_type() override;
    const BE_RFC_field_desc* get_def_archive_prm_type() override;
    int get_def_archive_prm_type_sz() override;
    int get_def_prt_prm_type_sz() override;
    int BE_XBP_jobclass_handle(const char* jobname, const char* jobcount, const char* jobclass, int* job_created,
                               ULVError* err) override;
    int BE_XBP_confirm_one_job(const char* jobname, const char* jobcount, ULVError* err) override;
    int BE_XBP_confirm_jobs(BE_SAPR3_JCO_table* jobs, ULVError* err) override;
    const char* get_event_id_param_name() override;
    const char* get_event_parm_param_name() override;
    const char* get_raise_event_function_name() override;
    int BE_XBP_update_print_and_arc_params(int step, AttrList* request, ULVLIST_handle_typ* print_params,
                                           ULVLIST_handle_typ* archive_params, ULVError* err) override;
    int BE_XBP_update_extended_params(const char* jobname, const char* jobcount, int step, AttrList* request,
                                      ULVError* err) override;
    int BE_XBP_prepare_to_modify(const char* program, const char* variant, int step, AttrList* request,
                                 ULVError* err) override;
    int BE_XBP_ext_print_params(const char* jobname, const char* jobcount, int step_number, BE_SAPR3_job_step* step,
                                ULVError* err) override;
    const char* get_job_list_param_name() override;
    const char* get_track_list_function_name() override;
    int BE_XBP_get_stat(BE_TRACK_job* job, ULVLIST_handle_typ* row, ULVError* err) override;
    bool job_select_has_selection_param() override;
    virtual int track_list(Kestrio* object, ULVLIST_handle_typ* jobs, ULVError* err);
    virtual const BE_RFC_field_desc* get_def_track_list_entry_type();
    virtual int get_def_track_list_entry_type_sz();

    // Appends one text-form attribute "SAPR3-STEP-S%02d-VAR_PARAM%03d" per variant attribute
    // group of the step; 0, or 1 with err filled (the texts of earlier groups stay appended).
    int resolve_variant_params(int step_counter, AttrList* request, ULVError* err);
    // A variant value as SAP's function module gives it ("I BT 10 => 20") in the listing form
    // ("I,BT,10 <= 20") into out (size bytes, cut to fit); other values are copied unchanged.
    static void BE_XBP1_reformat_param_value(const char* name, const char* value, char* out, std::size_t size);

    // "/ZORQVANT/JOBCLASS_CHANGE": JOBNAME, JOBCOUNT, JOBCLASS.
    int BE_XBP1_jobclass_change(const char* jobname, const char* jobcount, const char* jobclass, ULVError* err);
    // Adds a copied external-program step to a job: it waits for the program unless the source
    // step did not ("W"); the record's TERMCNTL is rewritten. 0, or non-zero with err filled.
    int BE_XBP1_copy_ext_step(const char* jobname, const char* jobcount, BE_SAPR3_job_step* step, ULVError* err);
    // "/ZORQVANT/ABAP_STEP_PARM_ADD": the list and archive settings of one step.
    int BE_XBP1_job_add_or_modify_ext_param(const char* jobname, const char* jobcount, const char* print_format,
                                            const char* new_list_id, const char* list_name, const char* list_text,
                                            const char* department, const char* arch_id, const char* arch_text,
                                            int step_number, ULVError* err);
};
