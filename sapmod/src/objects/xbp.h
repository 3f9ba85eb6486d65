// Version objects of SAP's XBP job interface: jobs, steps, logs, spool, variants, events, data
// archiving and batch input. Xbp is abstract; Xbp1 (XBP 1.0) and Xbp2 (XBP 2.0 and 3.0) are
// made by the version-object factory.
#pragma once

#include <string>

#include "objects/kestrio.h"

// One step attribute of the print and archive lists: "SAPR3-STEP-S%02d-" + attr, read with
// at most max characters, trimmed (trailing blanks) and upper-cased as flagged, checked, and set
// under the XBP 1.0 or XBP 2.0 key; fallback is set when the attribute is absent (null: nothing,
// kOwnerFallback: the job owner).
struct XbpStepParam {
    enum Check { kAny, kLetters, kCopies, kArchMode, kBanner, kBannerPage, kDigit, kLines, kColumns };
    const char* attr;
    int max;
    bool trim;
    bool upper;
    Check check;
    const char* letters;     // kLetters, kBanner, kBannerPage: the accepted letters
    bool archive;            // into the archive list (else the print list)
    const char* key10;
    const char* key20;
    const char* fallback;
};
inline constexpr const char kOwnerFallback[] = "<owner>";

class Xbp : public Kestrio {
public:
    Xbp(const char* print_struct, const char* archive_struct, const char* xmi_version, const char* release);
    ~Xbp() override;

    int BE_da_pre_checks(AttrList* request, char* write_pgm, ULVError* err) override;
    int BE_ABAP_job_open(const char* jobname, char* jobcount, const char* jobclass, int* job_created,
                         ULVError* err) override;
    int BE_ABAP_call_virtual_api(ULVError* err) override;
    int get_target_server(char* server, int size, ULVError* err) override;
    int BE_ABAP_create_abap_step(int step, const char* add_or_modify, const char* jobname, const char* jobcount,
                                 AttrList* request, ULVError* err) override;
    int BE_ABAP_job_delete(const char* jobname, const char* jobcount, ULVError* err) override;
    int BE_ABAP_bi_start(const char* map_name, const char* queue_id, char* actual_queue_id, char* jobcount,
                         const char* target_server, ULVError* err) override;
    int BE_ABAP_job_status_get(const char* jobname, const char* jobcount, char* status, ULVError* err) override;
    int BE_ABAP_extractor_job_status_get(const char* account, const char* jobname, const char* jobcount, char* status,
                                         ULVError* err) override;
    int BE_ABAP_get_app_mod_status(const char* owner, const char* jobname, const char* jobcount, char* status,
                                   ULVError* err) override;
    int BE_ABAP_get_app_mod_loghandles(const char* owner, const char* jobname, const char* jobcount,
                                       BE_SAPR3_JCO_table* table, ULVError* err) override;
    int BE_ABAP_get_app_mod_log(const char* owner, const char* log_handle, char* text, ULVError* err) override;
    int BE_ABAP_job_close(const char* jobname, const char* jobcount, const char* target_server,
                          ULVLIST_handle_typ* recipients, ULVError* err) override;
    int BE_ABAP_start_job(const char* jobname, const char* jobcount, BE_SAPR3_start_options* options, AttrList* request,
                          ULVError* err) override;
    int BE_ABAP_confirm_one_job(const char* confirm_flag, const char* jobname, const char* jobcount,
                                ULVError* err) override;
    int BE_ABAP_detect_child(const char* jobname, const char* jobcount, char* status, int detect_child,
                             ULVError* err) override;
    // Walks the tree of children of a parent: status becomes "R" or "A" by the last running or
    // aborted child in walk order, each aborted child is appended to failed_children (job count,
    // job name) and, unless disable_flag is "Y", one escaped SAPR3-JOB element per child is
    // appended to child_xml (102,400 bytes), children nested in their parent's element. The
    // text is either complete and well-formed or exactly as the caller passed it: once it would
    // reach 101,376 characters, or on a failed walk, it is cut back to the caller's text.
    int BE_ABAP_get_aggretgated_childs_status(const char* jobname, const char* jobcount, char* status,
                                              ULVLIST_handle_typ* failed_children, char* child_xml,
                                              const char* disable_flag, ULVError* err) override;
    int BE_ABAP_job_count(const char* jobname, int* count, BE_SAPR3_JCO_table* table, ULVError* err) override;
    int BE_ABAP_bi_monitor(const char* map_name, const char* queue_id, char* status, ULVError* err) override;
    int BE_ABAP_job_list_in_use() override = 0;
    int BE_ABAP_release_intercepted(const char* jobname, const char* jobcount, const char* target_server,
                                    ULVError* err) override;
    int BE_ABAP_job_definition_get(const char* jobname, const char* jobcount, JobHeaderData* header,
                                   BE_SAPR3_JCO_table* steps, BE_SAPR3_JCO_table* spool_attrs,
                                   ULVLIST_handle_typ* joblog_attrs, int with_attrs, ULVError* err) override;
    int BE_ABAP_get_job_steps(const char* jobname, const char* jobcount, BE_SAPR3_JCO_table* steps,
                              ULVError* err) override;
    int BE_ABAP_get_var_selscreen(const char* program, BE_SAPR3_JCO_table* table, ULVError* err) override;
    int BE_ABAP_get_profiles(const char* profile_type, BE_SAPR3_JCO_table* table, ULVError* err) override;
    int BE_xbp3_get_event_list(const char* event_id_mask, BE_SAPR3_JCO_table* table, ULVError* err) override;
    int BE_ABAP_variant_create(const char* program, const char* variant, const char* variant_text,
                               BE_SAPR3_JCO_table* table, ULVError* err) override;
    int BE_ABAP_job_read(const char* jobname, const char* jobcount, int step_number, BE_SAPR3_JCO_table* spool_attrs,
                         char* step_count, ULVError* err) override;
    int general_request(const char* command, char* result, ULVError* err) override;
    int BE_ABAP_job_steps_get(const char* jobname, const char* jobcount, const char* user, BE_SAPR3_JCO_table* steps,
                              ULVError* err) override;
    int BE_ABAP_job_abort(const char* jobname, const char* jobcount, ULVError* err) override;
    int BE_ABAP_check_account(ULVError* err) override;
    int BE_detect_da_jobs(const char* arc_object, const char* job_type, const char* session, char* all_detected,
                          BE_SAPR3_JCO_table* jobs, ULVError* err) override;
    int BE_ABAP_get_da_session_nbr(const char* jobname, const char* jobcount, char* session, ULVError* err) override;
    int BE_ABAP_job_select(const char* selection, const char* jobname, const char* job_owner, const char* jobcount,
                           const char* job_group, const char* from_date, const char* from_time, const char* to_date,
                           const char* to_time, const char* no_date, const char* with_pred, const char* event_id,
                           const char* event_param, const char* status_selection, BE_SAPR3_JCO_table* table,
                           ULVError* err) override;
    int BE_ABAP_copy_job_select(const char* jobname, const char* job_owner, const char* no_date,
                                const char* status_selection, BE_SAPR3_JCO_table* table, ULVError* err) override;
    int BE_ABAP_job_children_get(const char* jobname, const char* jobcount, const char* selection, int* children,
                                 unsigned* rows, BE_SAPR3_JCO_table* table, ULVError* err) override;
    int BE_ABAP_clear_qrn_table(const char* jobname, const char* jobcount, ULVError* err) override;
    int BE_ABAP_variant_info_get(const char* program, BE_SAPR3_JCO_table* table, ULVError* err) override;
    int BE_get_user_list(const char* pattern, int max_rows, BE_SAPR3_JCO_table* table, ULVError* err) override;
    int BE_get_dist_list(const char* pattern, int unused, BE_SAPR3_JCO_table* table, const char* list_type,
                         ULVError* err) override;
    int BE_ABAP_da_get_write_pgm(const char* arc_object, char* write_pgm, ULVError* err) override;
    int BE_ABAP_get_arc_obj_list(const char* pattern, BE_SAPR3_JCO_table* table, ULVError* err) override;
    int BE_ABAP_get_target_servers(BE_SAPR3_JCO_table* table, ULVError* err) override;
    int BE_ABAP_get_job_doc_url(char* url, int size, const char* jobname, const char* account,
                                const char* solman_account, ULVError* err) override;
    int BE_ABAP_get_da_session_list(const char* arc_object, BE_SAPR3_JCO_table* table, ULVError* err) override;
    int BE_ABAP_raise_event(const char* event_id, const char* event_param, ULVError* err) override;
    int BE_ABAP_del_obsolete_jobs(ULVError* err) override;
    int BE_ABAP_job_spoollist_read(const char* jobname, const char* jobcount, int step_number,
                                   BE_SAPR3_JCO_table* table, ULVError* err) override;
    int BE_ABAP_job_spoollist_chunk_read(const char* jobname, const char* jobcount, int step_number,
                                         const char* spool_request, BE_SAPR3_JCO_table* table, int first_page,
                                         int last_page, ULVError* err) override;
    int BE_ABAP_job_joblog_read(const char* jobname, const char* jobcount, BE_SAPR3_JCO_table* table,
                                ULVError* err) override;
    int BE_ABAP_direct_proc_job_joblog_read(const char* jobname, const char* jobcount, const char* sysout_path,
                                            ULVError* err) override;
    int BE_ABAP_get_spool_as_pdf(const char* jobname, const char* jobcount, const char* sysout_name,
                                 const char* spool_id, int use_default_path, ULVError* err) override;
    int BE_COMMAND_manage_sap_profile(const char* profile_type, const char* action, const char* profile_id,
                                      ULVError* err) override;
    int BE_ABAP_verify_table_in_api(const char* api, const char* table, ULVError* err) override;
    int BE_ABAP_direct_proc_get_failed_step(const char* jobname, const char* jobcount, char* step,
                                            ULVError* err) override;
    int BE_ABAP_get_qid_list(const char* pattern, BE_SAPR3_JCO_table* table, ULVError* err) override;
    virtual int BE_XBP_jobclass_handle(const char* jobname, const char* jobcount, const char* jobclass,
                                       int* job_created, ULVError* err);
    virtual int BE_ABAP_copy_abap_step(const char* jobname, const char* jobcount, int step_number,
                                       BE_SAPR3_job_step* step, ULVError* err);
    virtual int BE_XBP_confirm_one_job(const char* jobname, const char* jobcount, ULVError* err) = 0;
    virtual int BE_XBP_special_confirm_jobs(const char* confirm_flag, BE_SAPR3_JCO_table* jobs, ULVError* err);
    virtual int BE_XBP_special_confirm_one_job(const char* confirm_flag, const char* jobname, const char* jobcount,
                                               ULVError* err);
    virtual int BE_XBP_confirm_jobs(BE_SAPR3_JCO_table* jobs, ULVError* err) = 0;
    virtual const char* get_event_id_param_name() = 0;
    virtual const char* get_event_parm_param_name() = 0;
    virtual const char* get_raise_event_function_name() = 0;
    virtual int BE_XBP_update_print_and_arc_params(int step, AttrList* request, ULVLIST_handle_typ* print_params,
                                                   ULVLIST_handle_typ* archive_params, ULVError* err) = 0;
    virtual int BE_XBP_add_mask_print_and_arc_params(ULVLIST_handle_typ* print_mask, ULVLIST_handle_typ* archive_mask);
    virtual int BE_XBP_update_extended_params(const char* jobname, const char* jobcount, int step, AttrList* request,
                                              ULVError* err) = 0;
    virtual int BE_XBP_prepare_to_modify(const char* program, const char* variant, int step, AttrList* request,
                                         ULVError* err) = 0;
    virtual int BE_XBP_ext_print_params(const char* jobname, const char* jobcount, int step_number,
                                        BE_SAPR3_job_step* step, ULVError* err) = 0;
    virtual int BE_XBP_modify_criteria_table(const char* append, const char* show_content, BE_SAPR3_JCO_table* table,
                                             ULVError* err);
    virtual int BE_XBP_job_children_get(const char* jobname, const char* jobcount, const char* selection, int* children,
                                        BE_SAPR3_JCO_table* table, ULVError* err);
    virtual int BE_XBP_job_list_status_get(BE_SAPR3_JCO_table* job_list, BE_SAPR3_JCO_table* result, ULVError* err);
    virtual const char* get_job_list_param_name() = 0;
    virtual const char* get_track_list_function_name() = 0;
    virtual int BE_XBP_get_stat(BE_TRACK_job* job, ULVLIST_handle_typ* row, ULVError* err) = 0;
    virtual bool job_select_has_selection_param() = 0;

    // ---- Non-virtual members of the job creation.
    // An attribute: 0 with present and value set (absent: present false), else the lookup's
    // failure with err filled.
    static int read_attr(AttrList* request, const std::string& name, int max, char mode, std::string& value,
                         bool& present, ULVError* err);
    static std::string step_attr(int step, const char* key);
    // Reads, checks and sets the given step attributes in order; 0, or 1 with err filled.
    int read_step_params(const XbpStepParam* params, int count, int step, AttrList* request,
                         ULVLIST_handle_typ* print_params, ULVLIST_handle_typ* archive_params, ULVError* err);
    // Appends text to the run's job output (the request's order and run number); 0 or 1.
    static int append_job_output(AttrList* request, const char* text, ULVError* err);
    // Reads and checks the step group's attributes, builds the print and archive lists and sends
    // the step; temp_variant is the temporary-variant table, or null.
    int create_abap_step(int step, const char* add_or_modify, const char* jobname, const char* jobcount,
                         AttrList* request, ULVLIST_handle_typ* print_params, ULVLIST_handle_typ* archive_params,
                         BE_SAPR3_JCO_table* temp_variant, ULVError* err);
    // Sends one ABAP step ("BAPI_XBP_JOB_ADD_ABAP_STEP", or "BAPI_XBP_JOB_ABAP_STEP_MODIFY" when
    // add_or_modify is not "ADD"); empty lists and a nameless or null table are not sent.
    int job_add_or_modify_abap_step(const char* jobname, const char* jobcount, const char* user, const char* program,
                                    const char* variant, const char* language, ULVLIST_handle_typ* print_params,
                                    ULVLIST_handle_typ* archive_params, int step_number, const char* add_or_modify,
                                    BE_SAPR3_JCO_table* temp_variant, ULVError* err);
    // Fills the caller's empty table with the step's temporary variant parameters and appends
    // their listing to the run's job output; 0, or 1 with err filled.
    int prepare_temp_var_table(AttrList* request, int step, BE_SAPR3_JCO_table* table, ULVError* err);
    // An optional temporary-variant value of at most max characters into value (max + 1
    // bytes, NUL-terminated); a missing or empty one leaves value as it was. 0, or 1 for a
    // value that is too long (">>>ERROR: The keyword '%s' was not found.").
    int get_var_optional_field(AttrList* request, const char* key, char* value, int max, ULVError* err);
    // A key of variant attribute group `group` of step `step`: "SAPR3-STEP-S%02d-VAR-P%03d-<key>"
    // first and, when that is missing or empty, "...-VAR-P%02d-<key>" (then mandatory when
    // two_digit_mandatory). 0 with present and value set (absent: present false), or 1 with err
    // filled by the lookup; last_key names the key looked up last.
    static int variant_group_value(AttrList* request, int step, int group, const char* key, int max,
                                   bool two_digit_mandatory, std::string& value, bool& present, std::string& last_key,
                                   ULVError* err);

    // ---- Non-virtual members of job reading, children and bulk status.
    // The bulk status query of both classes: the request table named by get_job_list_param_name,
    // sent to get_track_list_function_name (with_owner adds EXTERNAL_USER_NAME), each reply row
    // paired with the next job of the list.
    int track_list_query(ULVLIST_handle_typ* jobs, bool with_owner, ULVError* err);

    // ---- Non-virtual member of the job copy.
    // Copies the spool recipients of a job to its copy of the same name
    // ("/ZORQVANT/COPY_RECIP_OBJ"); 0, or 1 with err filled.
    int BE_ABAP_copy_recip_obj(const char* jobname, const char* src_jobcount, const char* new_jobcount, ULVError* err);

private:
    struct ChildWalk;
    // One level of the walk of a tree of children (see BE_ABAP_get_aggretgated_childs_status).
    int child_status_walk(const char* jobname, const char* jobcount, char* status, ULVLIST_handle_typ* failed_children,
                          char* child_xml, ChildWalk& walk, ULVError* err);
    // Appends a piece of the child XML unless the walk has overflowed; a piece that would not
    // fit or a text that reaches the bound sets the overflow flag.
    static void child_xml_put(ChildWalk& walk, char* child_xml, const std::string& piece);
};
