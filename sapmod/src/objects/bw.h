// Version objects of SAP BW systems: InfoPackages and process chains. BW is abstract; BW2X
// (BW 2.x) and BW30B (BW 3.x, process chains) are made by the version-object factory.
#pragma once

#include "objects/kestrio.h"

// Common base of the BW version objects, built on the Kestrio interface. The pure virtual
// get_ip_log_function_name keeps it from being created directly, so a derived class has to say
// which function module reads a request's log. Requests are identified by request number, chain
// runs by chain id plus log id.
class BW : public Kestrio {
public:
    explicit BW(const char* release);
    ~BW() override;

    int BE_ABAP_job_list_in_use() override;
    int start_ip(char* bg_jobname, const char* tech_name, char* request_number, char* bg_jobcount,
                 ULVError* err) override;
    int ip_list_get(const char* pattern, const char* info_source, const char* source_system, const char* data_source,
                    BE_SAPR3_JCO_table* table, ULVError* err) override;
    int ip_abort_scheduling(const char* tech_name, const char* request_number, ULVError* err) override;
    int ip_log_read(const char* request_number, BE_SAPR3_ip_log* log, ULVError* err) override;
    int ip_status_get(const char* request_number, char* status, ULVError* err) override;
    int get_back_job_details(const char* request_number, char* bg_jobname, char* bg_jobcount, ULVError* err) override;
    void get_background_jobname_ext_NO(char* bg_jobname) override;
    int reset_background_jobname() override;
    int pc_list_get(const char* desc_pattern, const char* chain_pattern, BE_SAPR3_JCO_table* table,
                    ULVError* err) override;
    int start_pc(const char* chain_id, char* log_id, const char* no_plan, ULVError* err) override;
    int schedule_pc(const char* chain_id, const char* log_id, const char* periodic, ULVError* err) override;
    int pc_log_read(const char* chain_id, const char* log_id, BE_SAPR3_pc_log* log, ULVError* err) override;
    int pc_status_get(const char* chain_id, const char* log_id, char* status, char* manual_abort, AttrList* request,
                      ULVError* err) override;
    int restart_pc(const char* chain_id, const char* log_id, ULVError* err) override;
    const char* get_xmi_ver_by_xbp(const char* xbp_version) override;
    // Returns 0 once name is filled; BW2X returns 4 and leaves name alone when the extended
    // modules are off. No length is passed, so the buffer must fit the longest name, 28 characters
    // plus terminator.
    virtual int get_ip_log_function_name(char* name) = 0;
    // BW30B adds the name to start_request, so call this before that request is performed; BW2X
    // ignores start_request and sends a request of its own.
    virtual int set_background_jobname(ContRequestBAPIBasic* start_request, const char* tech_name,
                                       const char* bg_jobname, ULVError* err);

    // The record counts of an InfoPackage request (extended mode function module).
    int get_records_loaded(const char* request_number, int* records_selected, int* records_sent, ULVError* err);
};
