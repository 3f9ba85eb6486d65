// The version object: one object per open SAP account connection, and the module's only way
// into SAP. Each SAP operation is a virtual operation; the class of the object (Xbp1, Xbp2,
// BW2X, BW30B) decides which operations it carries out and with which SAP names.
//
// The order of the virtual operations below is an interface between Kestrio and p_qrnxt, which
// is built against this same declaration, calls operations through the table and deletes
// objects through the virtual destructor. Never insert, remove or reorder a virtual operation of
// any version class; a check in the tests compares every class's table with the agreed list.
//
// Operations return 0 for success and 1 for failure with code and text in the ULVError, unless
// they say otherwise. The root answers every operation a class does not carry out with the
// unsupported-operation text ">>>Error: ACTION NOT SUPPORTED:'Kestrio::<operation>' - stub
// called.", either into the error record or into the trace; no such answer sends a request,
// changes the object or writes an output.
#pragma once

#include <cstddef>
#include <cstdint>

#include "common/be_common.h"
#include "common/kestrio_exports.h"
#include "runtime/core/ulvapi_attr.h"
#include "runtime/core/ulvlist.h"

// Return codes of the control module interface: 0 success, 1 failure, 2 end of data, 3 not
// implemented, 4 not supported, 5 done with some accounts failed, 6 unavailable.
using ULVRC = int;

// The start options of one job start: filled by the submission, read by BE_ABAP_start_job.
// Only one of target server and target group is filled.
struct BE_SAPR3_start_options {
    char start_mode[2];      // "X" as soon as possible, "N" immediately, "E" on an SAP event
    char event_id[33];
    char event_param[65];
    char target_server[21];
    char target_group[21];
};
static_assert(sizeof(BE_SAPR3_start_options) == 142, "BE_SAPR3_start_options layout");
static_assert(offsetof(BE_SAPR3_start_options, event_id) == 2, "BE_SAPR3_start_options layout");
static_assert(offsetof(BE_SAPR3_start_options, event_param) == 35, "BE_SAPR3_start_options layout");
static_assert(offsetof(BE_SAPR3_start_options, target_server) == 100, "BE_SAPR3_start_options layout");
static_assert(offsetof(BE_SAPR3_start_options, target_group) == 121, "BE_SAPR3_start_options layout");

// One job step as a fixed record named after the fields of SAP's step table: each text field
// holds its characters and a terminating NUL. External steps read Program, Parameter,
// Opsystem, Authcknam, Xpgtgtsys and the control fields; the job copy also the print (Pdest ..
// Prchk) and archive (Sapobject .. Acheck) fields.
struct BE_SAPR3_job_step {
    char Program[129];      // ABAP report, external program or external command
    char Typ[2];            // "A" ABAP, "X" external program, "C" external command
    char Parameter[256];    // ABAP variant or the external program's parameters
    char Opsystem[11];      // operating system of an external command
    char Authcknam[13];     // SAP user of the step
    char Listident[11];
    char Xpgpid[11];
    char Xpgtgtsys[33];     // target host of an external program
    char Language[2];
    char Status[2];
    char Conncntl[2];
    char Stdincntl[2];
    char Stdoutcntl[2];     // "M" logged, "N" not
    char Stderrcntl[2];     // "M" logged, "N" not
    char Tracecntl[2];      // "0" off, "3" on
    char Termcntl[2];       // "C" wait for the end, "W" do not wait
    char Pdest[5];
    char Prcop[4];
    char Plist[13];
    char Prtxt[69];
    char Primm[2];
    char Prrel[2];
    char Prnew[2];
    char Pexpi[2];
    int Linct;
    int Linsz;
    char Paart[17];
    char Prbig[2];
    char Prsap[2];
    char Prrec[13];
    char Prabt[13];
    char Prber[13];
    char Prdsn[7];
    char Ptype[13];
    char Armod[2];
    char Footl[2];
    int Prchk;
    char Sapobject[11];
    char Arobject[11];
    char Archivid[3];
    char Doctype[21];
    char Rpchost[33];
    char Rpcservic[33];
    char Interface[15];
    char Mandant[4];
    char Report[41];
    char Info[4];
    char Arctext[41];
    char Datum[9];
    char Aruser[13];
    char Printer[5];
    char Formular[17];
    char Archivpath[71];
    char Protokoll[9];
    char Version[5];
    int Acheck;
};
static_assert(offsetof(BE_SAPR3_job_step, Typ) == 129, "BE_SAPR3_job_step layout");
static_assert(offsetof(BE_SAPR3_job_step, Termcntl) == 480, "BE_SAPR3_job_step layout");
static_assert(offsetof(BE_SAPR3_job_step, Linct) == 584, "BE_SAPR3_job_step layout");
static_assert(offsetof(BE_SAPR3_job_step, Prchk) == 676, "BE_SAPR3_job_step layout");
static_assert(offsetof(BE_SAPR3_job_step, Acheck) == 1028, "BE_SAPR3_job_step layout");
static_assert(sizeof(BE_SAPR3_job_step) == 1032, "BE_SAPR3_job_step layout");

// Records of the operations, laid out where the operations that fill them are built.
// A job's header as the definition read fills it (the caller zeroes it first). The dates and
// times are not terminated and lie next to each other: read them as "%8.8s%6.6s".
struct JobHeaderData {
    char StrtDate[8];
    char StrtTime[6];
    char EndDate[8];
    char EndTime[6];
    char Status[2];         // one SAP status letter
    char JobClass[2];
    char ExecServer[21];    // the execution server, or the server that ran it
};
static_assert(offsetof(JobHeaderData, StrtTime) == 8, "JobHeaderData layout");
static_assert(offsetof(JobHeaderData, EndDate) == 14, "JobHeaderData layout");
static_assert(offsetof(JobHeaderData, EndTime) == 22, "JobHeaderData layout");
static_assert(offsetof(JobHeaderData, Status) == 28, "JobHeaderData layout");
static_assert(offsetof(JobHeaderData, JobClass) == 30, "JobHeaderData layout");
static_assert(offsetof(JobHeaderData, ExecServer) == 32, "JobHeaderData layout");
static_assert(sizeof(JobHeaderData) == 53, "JobHeaderData layout");
// The log of an InfoPackage request (ip_log_read). Status letters and texts are terminated;
// messages holds the reply's MESSAGES rows (each a key/value list) and belongs to the caller.
struct BE_SAPR3_ip_log {
    char tech_status[2];
    char tech_info[121];
    char qual_status[2];
    char qual_info[121];
    char location[61];
    ULVLIST_handle_typ messages;
    int records_sent;
    int records_selected;
};

// One process of a process-chain run, kept by value in a row list.
struct BE_SAPR3_pc_process {
    char variant[31];      // for a nested chain: its chain id
    char instance[31];     // for a nested chain: the log id of its run
    char status[2];
    char jobname[33];
    char jobcount[9];
    char type[11];         // "CHAIN" marks a nested chain
    BE_SAPR3_JCO_table job_log;
};

// The log of a process-chain run (pc_log_read): message texts (at most 220 characters each)
// and the processes. The caller initialises both lists and frees them with
// BE_SAPR3_pc_log_release.
struct BE_SAPR3_pc_log {
    ULVLIST_handle_typ summary;
    ULVLIST_handle_typ processes;
};

// Frees the summary, every process and the job-log rows of every process; the lists are
// left empty.
void BE_SAPR3_pc_log_release(BE_SAPR3_pc_log* log);

struct BE_SAPR3_usage_measurement;
// One tracked job of an account's job list. The bulk status query reads jobname, jobcount and
// detect_child and writes sapr3_job_status and has_child in place.
struct BE_TRACK_job {
    char jobname[33];           // padded with blanks to exactly 32 characters
    char jobcount[31];          // 8 digits, or "BI_GROUP" for a batch-input group run
    char sapr3_job_status[2];   // one SAP status letter; 'N' disappeared; empty after a failed query
    char has_child[2];          // one letter written by the bulk status query
    int detect_child;
    char jobmode[24];
};
static_assert(offsetof(BE_TRACK_job, jobcount) == 33, "BE_TRACK_job layout");
static_assert(offsetof(BE_TRACK_job, sapr3_job_status) == 64, "BE_TRACK_job layout");
static_assert(offsetof(BE_TRACK_job, has_child) == 66, "BE_TRACK_job layout");
static_assert(offsetof(BE_TRACK_job, detect_child) == 68, "BE_TRACK_job layout");
static_assert(offsetof(BE_TRACK_job, jobmode) == 72, "BE_TRACK_job layout");
static_assert(sizeof(BE_TRACK_job) == 96, "BE_TRACK_job layout");
class ContRequestBAPIBasic;

// One field of an SAP structure as the classic RFC interface describes it.
struct BE_RFC_field_desc {
    const char* name;
    int type;       // 0 character, 6 numeric text, 8 four-byte integer
    int length;
    int decimals;   // always 0 here
};
inline constexpr int BE_RFC_TYPE_CHAR = 0;
inline constexpr int BE_RFC_TYPE_NUM = 6;
inline constexpr int BE_RFC_TYPE_INT = 8;

// A variant parameter slot of the variant copy and modification: "NAME=value" or empty. The
// slot arrays hold BE_VARIANT_SLOTS slots, indexed from 1 (slot 0 is not used).
inline constexpr int BE_VARIANT_SLOT_SIZE = 272;
inline constexpr int BE_VARIANT_SLOTS = 1000;

// One variant parameter in text form, parsed: SELNAME, VALUE, LOW, SIGN, OPTION, HIGH and TYPE
// ("Simple", "Selection" or "Range").
struct variant_param_record {
    char SELNAME[256];
    char VALUE[256];
    char LOW[256];
    char SIGN[256];
    char OPTION[256];
    char HIGH[256];
    char TYPE[256];
};

// The kind ("P" or "S") of each parameter of a variant, in the order of the variant's rows;
// entries past the last row are empty.
struct variant_kind_entry {
    char name[9];
    char kind[2];
};
inline constexpr int BE_VARIANT_KINDS_MAX = 999;

// The usage facts of an SAP system, as BE_ABAP_get_usage_measurments fills them: four texts of
// at most 1023 characters each. The extractor service reads the same record.
struct BE_SAPR3_usage_measurement {
    char physical_host_name[1024];
    char os_type[1024];
    char os_version[1024];
    char num_cpu[1024];
};
static_assert(sizeof(BE_SAPR3_usage_measurement) == 4096);
static_assert(offsetof(BE_SAPR3_usage_measurement, os_version) == 2048);

class Kestrio {
public:
    // Full form: the four texts are copied (at most 1023, 1023, 63 and 7 characters).
    Kestrio(const char* print_struct, const char* archive_struct, const char* xmi_version, const char* release);
    // Short form: only the release tag; the other three texts stay empty.
    explicit Kestrio(const char* release);
    Kestrio(const Kestrio&) = delete;
    Kestrio& operator=(const Kestrio&) = delete;

    // ---- Virtual operations, in their binding order.
    virtual ~Kestrio();
    virtual const char* GetPrintParams();
    virtual const char* GetArchParams();
    virtual int BE_da_pre_checks(AttrList* request, char* write_pgm, ULVError* err);
    virtual int BE_ABAP_job_open(const char* jobname, char* jobcount, const char* jobclass, int* job_created,
                                 ULVError* err);
    virtual int BE_ABAP_call_virtual_api(ULVError* err);
    virtual int get_target_server(char* server, int size, ULVError* err);
    virtual int BE_ABAP_create_abap_step(int step, const char* add_or_modify, const char* jobname,
                                         const char* jobcount, AttrList* request, ULVError* err);
    virtual int BE_ABAP_job_delete(const char* jobname, const char* jobcount, ULVError* err);
    virtual int BE_ABAP_bi_start(const char* map_name, const char* queue_id, char* actual_queue_id, char* jobcount,
                                 const char* target_server, ULVError* err);
    virtual int BE_Job_Copy(const char* src_jobname, const char* src_jobcount, const char* tgt_jobname,
                            char* tgt_jobcount, const char* target_server, unsigned start_step, int* job_created,
                            ULVError* err);
    virtual int BE_ABAP_job_status_get(const char* jobname, const char* jobcount, char* status, ULVError* err);
    virtual int BE_ABAP_extractor_job_status_get(const char* account, const char* jobname, const char* jobcount,
                                                 char* status, ULVError* err);
    virtual int BE_ABAP_get_app_mod_status(const char* owner, const char* jobname, const char* jobcount,
                                           char* status, ULVError* err);
    virtual int BE_ABAP_get_app_mod_loghandles(const char* owner, const char* jobname, const char* jobcount,
                                               BE_SAPR3_JCO_table* table, ULVError* err);
    virtual int BE_ABAP_get_app_mod_log(const char* owner, const char* log_handle, char* text, ULVError* err);
    virtual int BE_ABAP_job_close(const char* jobname, const char* jobcount, const char* target_server,
                                  ULVLIST_handle_typ* recipients, ULVError* err);
    virtual int BE_ABAP_start_job(const char* jobname, const char* jobcount, BE_SAPR3_start_options* options,
                                  AttrList* request, ULVError* err);
    virtual int BE_ABAP_fill_recipient_structure(AttrList* request, ULVLIST_handle_typ* recipients, ULVError* err);
    virtual int BE_ABAP_confirm_one_job(const char* confirm_flag, const char* jobname, const char* jobcount,
                                        ULVError* err);
    virtual int BE_ABAP_detect_child(const char* jobname, const char* jobcount, char* status, int detect_child,
                                     ULVError* err);
    virtual int BE_ABAP_get_aggretgated_childs_status(const char* jobname, const char* jobcount, char* status,
                                                      ULVLIST_handle_typ* failed_children, char* child_xml,
                                                      const char* disable_flag, ULVError* err);
    virtual int BE_ABAP_job_add_or_modify_ext_step(const char* step_type, const char* jobname, const char* jobcount,
                                                   BE_SAPR3_job_step* step, unsigned step_number,
                                                   const char* add_or_modify, ULVError* err);
    virtual int BE_ABAP_job_count(const char* jobname, int* count, BE_SAPR3_JCO_table* table, ULVError* err);
    virtual int BE_ABAP_bi_monitor(const char* map_name, const char* queue_id, char* status, ULVError* err);
    virtual int BE_ABAP_job_list_in_use();
    virtual int BE_ABAP_release_intercepted(const char* jobname, const char* jobcount, const char* target_server,
                                            ULVError* err);
    virtual int BE_ABAP_job_definition_get(const char* jobname, const char* jobcount, JobHeaderData* header,
                                           BE_SAPR3_JCO_table* steps, BE_SAPR3_JCO_table* spool_attrs,
                                           ULVLIST_handle_typ* joblog_attrs, int with_attrs, ULVError* err);
    virtual int BE_ABAP_get_job_steps(const char* jobname, const char* jobcount, BE_SAPR3_JCO_table* steps,
                                      ULVError* err);
    virtual int BE_ABAP_get_var_selscreen(const char* program, BE_SAPR3_JCO_table* table, ULVError* err);
    virtual int BE_ABAP_get_profiles(const char* profile_type, BE_SAPR3_JCO_table* table, ULVError* err);
    virtual int BE_xbp3_get_event_list(const char* event_id_mask, BE_SAPR3_JCO_table* table, ULVError* err);
    virtual int BE_ABAP_variant_create(const char* program, const char* variant, const char* variant_text,
                                       BE_SAPR3_JCO_table* table, ULVError* err);
    virtual int BE_ABAP_job_read(const char* jobname, const char* jobcount, int step_number,
                                 BE_SAPR3_JCO_table* spool_attrs, char* step_count, ULVError* err);
    virtual int general_request(const char* command, char* result, ULVError* err);
    virtual int BE_ABAP_job_steps_get(const char* jobname, const char* jobcount, const char* user,
                                      BE_SAPR3_JCO_table* steps, ULVError* err);
    virtual int BE_ABAP_job_abort(const char* jobname, const char* jobcount, ULVError* err);
    virtual int BE_ABAP_check_account(ULVError* err);
    virtual int BE_ABAP_initXBP2(char* result, ULVError* err);
    virtual int BE_ABAP_get_calendar_table(BE_SAPR3_JCO_table* table, ULVError* err);
    virtual int BE_detect_da_jobs(const char* arc_object, const char* job_type, const char* session,
                                  char* all_detected, BE_SAPR3_JCO_table* jobs, ULVError* err);
    virtual int BE_ABAP_get_da_session_nbr(const char* jobname, const char* jobcount, char* session, ULVError* err);
    virtual int BE_ABAP_job_select(const char* selection, const char* jobname, const char* job_owner,
                                   const char* jobcount, const char* job_group, const char* from_date,
                                   const char* from_time, const char* to_date, const char* to_time,
                                   const char* no_date, const char* with_pred, const char* event_id,
                                   const char* event_param, const char* status_selection,
                                   BE_SAPR3_JCO_table* table, ULVError* err);
    virtual int BE_ABAP_copy_job_select(const char* jobname, const char* job_owner, const char* no_date,
                                        const char* status_selection, BE_SAPR3_JCO_table* table, ULVError* err);
    virtual int BE_ABAP_job_children_get(const char* jobname, const char* jobcount, const char* selection,
                                         int* children, unsigned* rows, BE_SAPR3_JCO_table* table, ULVError* err);
    virtual int BE_get_intercepted_jobs(BE_SAPR3_JCO_table* table, const char* selection, const char* more_info,
                                        ULVError* err);
    virtual int BE_select_external_jobs(BE_SAPR3_JCO_table* table, const char* ignore_duplicates, ULVError* err);
    virtual int BE_ABAP_clear_qrn_table(const char* jobname, const char* jobcount, ULVError* err);
    virtual int BE_ABAP_variant_info_get(const char* program, BE_SAPR3_JCO_table* table, ULVError* err);
    virtual int BE_get_program_list(const char* pattern, int max_rows, BE_SAPR3_JCO_table* table, const char* reset,
                                    ULVError* err);
    virtual int BE_get_external_cmd_list(const char* pattern, int max_rows, BE_SAPR3_JCO_table* table,
                                         ULVError* err);
    virtual int BE_get_user_list(const char* pattern, int max_rows, BE_SAPR3_JCO_table* table, ULVError* err);
    virtual int BE_get_dist_list(const char* pattern, int unused, BE_SAPR3_JCO_table* table, const char* list_type,
                                 ULVError* err);
    virtual int BE_get_event_list(const char* pattern, int max_entries, BE_SAPR3_JCO_table* table, ULVError* err);
    virtual int BE_variant_show(const char* program, const char* variant, char* description,
                                BE_SAPR3_JCO_table* table, char* text_form, ULVError* err);
    virtual int BE_ABAP_da_get_write_pgm(const char* arc_object, char* write_pgm, ULVError* err);
    virtual int BE_ABAP_get_arc_obj_list(const char* pattern, BE_SAPR3_JCO_table* table, ULVError* err);
    virtual int BE_ABAP_get_target_servers(BE_SAPR3_JCO_table* table, ULVError* err);
    virtual int BE_ABAP_get_job_doc_url(char* url, int size, const char* jobname, const char* account,
                                        const char* solman_account, ULVError* err);
    virtual int BE_ABAP_get_target_server_grp(BE_SAPR3_JCO_table* table, ULVError* err);
    virtual int BE_print_format_search(const char* owner, const char* printer, const char* layout_pattern,
                                       BE_SAPR3_JCO_table* table, ULVError* err);
    virtual int BE_output_device_search(const char* owner, const char* pattern, BE_SAPR3_JCO_table* table,
                                        int* long_names, ULVError* err);
    virtual int BE_ABAP_get_da_session_list(const char* arc_object, BE_SAPR3_JCO_table* table, ULVError* err);
    virtual int BE_copy_or_modify_variant(char* program, const char* source_variant, char* variant,
                                          const char* text, char (*slots)[BE_VARIANT_SLOT_SIZE],
                                          const char* copy_or_modify, int input_form, AttrList* request,
                                          int print_old_var_params, ULVError* err, int step_counter);
    virtual int BE_ABAP_raise_event(const char* event_id, const char* event_param, ULVError* err);
    virtual int BE_ABAP_del_obsolete_jobs(ULVError* err);
    virtual int BE_ABAP_job_spoollist_read(const char* jobname, const char* jobcount, int step_number,
                                           BE_SAPR3_JCO_table* table, ULVError* err);
    virtual int BE_ABAP_job_spoollist_chunk_read(const char* jobname, const char* jobcount, int step_number,
                                                 const char* spool_request, BE_SAPR3_JCO_table* table,
                                                 int first_page, int last_page, ULVError* err);
    virtual int BE_ABAP_job_joblog_read(const char* jobname, const char* jobcount, BE_SAPR3_JCO_table* table,
                                        ULVError* err);
    virtual int BE_ABAP_direct_proc_job_joblog_read(const char* jobname, const char* jobcount,
                                                    const char* sysout_path, ULVError* err);
    virtual int BE_ABAP_get_spool_as_pdf(const char* jobname, const char* jobcount, const char* sysout_name,
                                         const char* spool_id, int use_default_path, ULVError* err);
    virtual int BE_COMMAND_manage_sap_profile(const char* profile_type, const char* action, const char* profile_id,
                                              ULVError* err);
    virtual int BE_ABAP_verify_table_in_api(const char* api, const char* table, ULVError* err);
    virtual int BE_ABAP_direct_proc_get_failed_step(const char* jobname, const char* jobcount, char* step,
                                                    ULVError* err);
    virtual int BE_ABAP_track_list(ULVLIST_handle_typ* jobs, ULVError* err);
    virtual int BE_ABAP_get_qid_list(const char* pattern, BE_SAPR3_JCO_table* table, ULVError* err);
    virtual int BE_ABAP_get_usage_measurments(BE_SAPR3_usage_measurement* record, ULVError* err);
    virtual int BE_XBP_get_triggered_events_table(BE_SAPR3_JCO_table* table, const char* select_state,
                                                  const char* action, ULVError* err);
    // Trims the trailing white space of event_param in place before sending it.
    virtual int BE_XBP_get_triggered_events_table_filtered(BE_SAPR3_JCO_table* table, const char* event_id,
                                                           char* event_param, const char* select_state,
                                                           const char* action, ULVError* err);
    virtual int BE_XBP_confirm_events(BE_SAPR3_JCO_table* events, ULVError* err);
    virtual int start_ip(char* bg_jobname, const char* tech_name, char* request_number, char* bg_jobcount,
                         ULVError* err);
    virtual int ip_list_get(const char* pattern, const char* info_source, const char* source_system,
                            const char* data_source, BE_SAPR3_JCO_table* table, ULVError* err);
    virtual int ip_abort_scheduling(const char* tech_name, const char* request_number, ULVError* err);
    virtual int ip_log_read(const char* request_number, BE_SAPR3_ip_log* log, ULVError* err);
    virtual int ip_status_get(const char* request_number, char* status, ULVError* err);
    virtual int get_back_job_details(const char* request_number, char* bg_jobname, char* bg_jobcount,
                                     ULVError* err);
    virtual void get_background_jobname_ext_NO(char* bg_jobname);
    virtual int reset_background_jobname();
    virtual int pc_list_get(const char* desc_pattern, const char* chain_pattern, BE_SAPR3_JCO_table* table,
                            ULVError* err);
    virtual int start_pc(const char* chain_id, char* log_id, const char* no_plan, ULVError* err);
    virtual int schedule_pc(const char* chain_id, const char* log_id, const char* periodic, ULVError* err);
    virtual int pc_log_read(const char* chain_id, const char* log_id, BE_SAPR3_pc_log* log, ULVError* err);
    virtual int pc_status_get(const char* chain_id, const char* log_id, char* status, char* manual_abort,
                              AttrList* request, ULVError* err);
    virtual int pc_processes_info_get(AttrList* request, const char* chain_id, const char* log_id,
                                      ULVLIST_handle_typ* output, ULVError* err);
    virtual int pc_get_aggretgated_childs_status(const char* jobname, const char* jobcount, char* status,
                                                 ULVLIST_handle_typ* failed_jobs, ULVError* err);
    virtual int pc_job_list_status_get(BE_SAPR3_JCO_table* job_list, BE_SAPR3_JCO_table* result, ULVError* err);
    virtual int pc_job_children_get(const char* jobname, const char* jobcount, const char* selection,
                                    int* children, unsigned* rows, BE_SAPR3_JCO_table* table, ULVError* err);
    virtual int BE_XBP_pc_job_children_get(const char* jobname, const char* jobcount, const char* selection,
                                           int* children, BE_SAPR3_JCO_table* table, ULVError* err);
    virtual int restart_pc(const char* chain_id, const char* log_id, ULVError* err);
    virtual int pc_get_pc_list(const char* chain_id, const char* log_id, BE_SAPR3_JCO_table* table, ULVError* err);
    virtual int pc_remove_schedule(const char* chain_id, ULVError* err);
    virtual int pc_get_pc_job_list(const char* chain_id, const char* type, const char* variant, const char* event,
                                   const char* event_param, const char* all, BE_SAPR3_JCO_table* table,
                                   ULVError* err);
    virtual int pc_get_s_trigger(const char* chain_id, char* meta, ULVError* err);
    virtual const BE_RFC_field_desc* get_def_prt_prm_type();
    virtual const BE_RFC_field_desc* get_def_archive_prm_type();
    virtual int get_def_archive_prm_type_sz();
    virtual int get_def_prt_prm_type_sz();
    KESTRIO_EXPORT virtual ULVRC show_criteria_table(BE_SAPR3_JCO_table* table, ULVError* err);
    KESTRIO_EXPORT virtual ULVRC clear_criteria_table(ULVError* err);
    KESTRIO_EXPORT virtual ULVRC replace_criteria_table(const char* show_content, BE_SAPR3_JCO_table* table,
                                                        ULVError* err);
    KESTRIO_EXPORT virtual ULVRC append_2_criteria_table(const char* show_content, BE_SAPR3_JCO_table* table,
                                                         ULVError* err);
    virtual const char* get_xmi_ver_by_xbp(const char* xbp_version);

    // ---- Accessors. Setters answer false, with the warning ">>>Warning: No '%s' SET, = NULL",
    // for a null text and leave the field as it was.
    KESTRIO_EXPORT const char* GetAccount() const;
    KESTRIO_EXPORT bool SetAccount(const char* account);           // at most 30, case kept
    KESTRIO_EXPORT const char* GetOwner() const;
    KESTRIO_EXPORT bool SetOwner(const char* owner);               // at most 12, upper
    KESTRIO_EXPORT const char* GetClient() const;
    KESTRIO_EXPORT bool SetClient(const char* client);             // at most 3, upper
    KESTRIO_EXPORT const char* GetSid() const;
    KESTRIO_EXPORT bool SetSid(const char* sid);                   // at most 3, upper
    KESTRIO_EXPORT const char* GetLang() const;
    KESTRIO_EXPORT bool SetLang(const char* lang);                 // the first character, upper
    KESTRIO_EXPORT const char* GetXbpVer() const;
    KESTRIO_EXPORT bool SetXbpVer(const char* version);            // at most 5, upper
    KESTRIO_EXPORT const char* GetAppVer() const;
    KESTRIO_EXPORT bool SetAppVer(const char* version);            // at most 63, upper
    KESTRIO_EXPORT const char* GetAppLocaleName() const;
    KESTRIO_EXPORT bool SetAppLocaleName(const char* name);        // at most 127, upper
    KESTRIO_EXPORT const char* GetOrderno() const;
    KESTRIO_EXPORT bool SetOrderno(const char* orderno);           // at most 32, unchanged
    KESTRIO_EXPORT const char* GetRunno() const;
    KESTRIO_EXPORT bool SetRunno(const char* runno);               // at most 32, unchanged
    KESTRIO_EXPORT int GetIsI18N() const;
    KESTRIO_EXPORT bool SetIsI18N(int flag);                       // a negative flag is refused
    // Takes over the list's items: the object's list becomes that list (count, first item,
    // cursor) and the caller must neither clear nor reuse it. The object frees the items.
    KESTRIO_EXPORT bool SetConnList(ULVLIST_handle_typ* list);
    KESTRIO_EXPORT const char* GetPartnerRel() const;
    KESTRIO_EXPORT bool PartnerRel45B() const;
    int GetUseExtended() const { return use_extended; }
    bool Get_if_Print_Error() const { return m_printError == 1; }
    bool Set_if_Print_Error(int setting) {
        m_printError = setting;
        return true;
    }

protected:
    // The unsupported-operation answers. reported: code 1 and the text into err, result 1;
    // traced: the text as a trace line whatever the debug level.
    static int stub_reported(ULVError* err, const char* operation);
    static void stub_traced(const char* operation);
    // Copies at most max characters of text into field (max + 1 bytes).
    static void copy_field(char* field, int max, const char* text);
    // The job status read ("BAPI_XBP_JOB_STATUS_GET") sent to the given account: the letter and
    // a NUL into status; 1 when the request fails or the reply has no STATUS (then the error
    // record is left as it was).
    int job_status_read(const char* account, const char* jobname, const char* jobcount, char* status, ULVError* err);

    char m_partnerRel[5];
public:
    // 1 when the account's USE_EXTENDED is "Y"; written by the environment right after SetAccount.
    std::uint8_t use_extended;
protected:
    char m_printStruct[1024];
    char m_archStruct[1024];
    char m_xmiVer[64];
    char m_release[8];
    char m_lang[2];
    char m_owner[13];
    char m_account[31];
    char m_client[4];
    ULVLIST_handle_typ m_connList;
    int m_printError;
    char m_moveOrWrite[2];
    int m_i18n;
    char m_appLocale[128];
    char m_orderno[33];
    char m_runno[33];
    char m_xbpVer[6];
    char m_appVer[64];
    char m_sid[4];
};
