// The version object of BW 3.x systems, with process chains.
#pragma once

#include "objects/bw.h"

// Declares the process chain operations of a BW 3.x version object. The public operations replace
// virtual methods of the base classes, so code that holds a base pointer reaches these bodies
// instead of the root's "not supported" answers. A chain run is named by chain_id and log_id
// together, results go into buffers, tables and lists that the caller supplies, and error details
// go into the caller's ULVError. The private helpers are not virtual and serve the log reading and
// the walk over a chain's processes.
class BW30B : public BW {
public:
    // The XMI version follows from the XBP version text ("XBP10", "XBP20", "XBP30").
    explicit BW30B(const char* xbp_version);
    ~BW30B() override;

    // The override mark makes the compiler compare this signature with the base one, so a
    // parameter changed here must be changed in the base class too.
    int pc_list_get(const char* desc_pattern, const char* chain_pattern, BE_SAPR3_JCO_table* table,
                    ULVError* err) override;
    // Here log_id is writable and comes without a size, so the caller's buffer must be large
    // enough. The operations below take log_id as const input.
    int start_pc(const char* chain_id, char* log_id, const char* no_plan, ULVError* err) override;
    int schedule_pc(const char* chain_id, const char* log_id, const char* periodic, ULVError* err) override;
    int pc_log_read(const char* chain_id, const char* log_id, BE_SAPR3_pc_log* log, ULVError* err) override;
    int pc_status_get(const char* chain_id, const char* log_id, char* status, char* manual_abort, AttrList* request,
                      ULVError* err) override;
    int pc_processes_info_get(AttrList* request, const char* chain_id, const char* log_id, ULVLIST_handle_typ* output,
                              ULVError* err) override;
    int pc_get_aggretgated_childs_status(const char* jobname, const char* jobcount, char* status,
                                         ULVLIST_handle_typ* failed_jobs, ULVError* err) override;
    int pc_job_list_status_get(BE_SAPR3_JCO_table* job_list, BE_SAPR3_JCO_table* result, ULVError* err) override;
    int pc_job_children_get(const char* jobname, const char* jobcount, const char* selection, int* children,
                            unsigned* rows, BE_SAPR3_JCO_table* table, ULVError* err) override;
    // Takes the same job key and selection as pc_job_children_get but has no rows output.
    int BE_XBP_pc_job_children_get(const char* jobname, const char* jobcount, const char* selection, int* children,
                                   BE_SAPR3_JCO_table* table, ULVError* err) override;
    int restart_pc(const char* chain_id, const char* log_id, ULVError* err) override;
    int pc_get_pc_list(const char* chain_id, const char* log_id, BE_SAPR3_JCO_table* table, ULVError* err) override;
    int pc_remove_schedule(const char* chain_id, ULVError* err) override;
    int pc_get_pc_job_list(const char* chain_id, const char* type, const char* variant, const char* event,
                           const char* event_param, const char* all, BE_SAPR3_JCO_table* table, ULVError* err) override;
    int pc_get_s_trigger(const char* chain_id, char* meta, ULVError* err) override;
    int get_ip_log_function_name(char* name) override;
    int set_background_jobname(ContRequestBAPIBasic* start_request, const char* tech_name, const char* bg_jobname,
                               ULVError* err) override;

private:
    // What one attribute walk shares down its nested chains.
    struct ProcessWalk;

    int pc_summ_log_read(const char* chain_id, const char* log_id, BE_SAPR3_pc_log* log, ULVError* err);
    int pc_detailed_log_read(const char* chain_id, const char* log_id, BE_SAPR3_pc_log* log, int read_logs,
                             int detect_children, ULVError* err);
    int pc_format_sysout_msgs_detail(BE_SAPR3_JCO_table* messages, ULVLIST_handle_typ* summary, ULVError* err);
    // Returns void, so a caller has no return code to test and must look at err or the lists.
    void pc_get_process_logS(const char* log_id, BE_SAPR3_JCO_table* process_table, ULVLIST_handle_typ* processes,
                             int read_logs, ULVError* err);
    int pc_get_process_detailed_log(const char* log_id, BE_SAPR3_pc_process* process, ULVError* err);
    // ProcessWalk is just declared in this header, which is enough for a pointer parameter; code
    // that reads its members needs the full definition.
    int get_pc_processes_and_append_toAttr(AttrList* request, const char* chain_id, const char* log_id,
                                           ULVLIST_handle_typ* output, int* number, ProcessWalk* walk, ULVError* err);
    int pc_create_parent_file(AttrList* request, const char* jobname, const char* jobcount, int number);
};
