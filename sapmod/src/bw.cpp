/*
 * Puts a BW layer on top of Kestrio: the ip_ and pc_ operations and the job name helpers hand
 * their arguments on unchanged and return Kestrio's result as it comes. The layer keeps no state
 * of its own in this code, so buffers, tables and err belong to the caller throughout. What it
 * adds is a fixed answer about the job list and the translation of an XBP version name into an XMI
 * version, which the constructors of BW2X and BW30B use.
 */
#include "bw.h"

#include <cstring>

BW::BW(const char* release) : Kestrio(release) {}

BW::~BW() = default;

int BW::BE_ABAP_job_list_in_use() { return 0; }

int BW::start_ip(char* bg_jobname, const char* tech_name, char* request_number, char* bg_jobcount, ULVError* err) {
    // The Kestrio:: qualifier is what reaches the base class here and in the methods below;
    // without it the call would name this same method and recurse without end.
    return Kestrio::start_ip(bg_jobname, tech_name, request_number, bg_jobcount, err);
}

int BW::ip_list_get(const char* pattern, const char* info_source, const char* source_system, const char* data_source,
                    BE_SAPR3_JCO_table* table, ULVError* err) {
    return Kestrio::ip_list_get(pattern, info_source, source_system, data_source, table, err);
}

int BW::ip_abort_scheduling(const char* tech_name, const char* request_number, ULVError* err) {
    return Kestrio::ip_abort_scheduling(tech_name, request_number, err);
}

int BW::ip_log_read(const char* request_number, BE_SAPR3_ip_log* log, ULVError* err) {
    return Kestrio::ip_log_read(request_number, log, err);
}

int BW::ip_status_get(const char* request_number, char* status, ULVError* err) {
    return Kestrio::ip_status_get(request_number, status, err);
}

int BW::get_back_job_details(const char* request_number, char* bg_jobname, char* bg_jobcount, ULVError* err) {
    return Kestrio::get_back_job_details(request_number, bg_jobname, bg_jobcount, err);
}

void BW::get_background_jobname_ext_NO(char* bg_jobname) { Kestrio::get_background_jobname_ext_NO(bg_jobname); }

int BW::reset_background_jobname() { return Kestrio::reset_background_jobname(); }

int BW::pc_list_get(const char* desc_pattern, const char* chain_pattern, BE_SAPR3_JCO_table* table, ULVError* err) {
    return Kestrio::pc_list_get(desc_pattern, chain_pattern, table, err);
}

int BW::start_pc(const char* chain_id, char* log_id, const char* no_plan, ULVError* err) {
    return Kestrio::start_pc(chain_id, log_id, no_plan, err);
}

int BW::schedule_pc(const char* chain_id, const char* log_id, const char* periodic, ULVError* err) {
    return Kestrio::schedule_pc(chain_id, log_id, periodic, err);
}

int BW::pc_log_read(const char* chain_id, const char* log_id, BE_SAPR3_pc_log* log, ULVError* err) {
    return Kestrio::pc_log_read(chain_id, log_id, log, err);
}

int BW::pc_status_get(const char* chain_id, const char* log_id, char* status, char* manual_abort, AttrList* request,
                      ULVError* err) {
    return Kestrio::pc_status_get(chain_id, log_id, status, manual_abort, request, err);
}

int BW::restart_pc(const char* chain_id, const char* log_id, ULVError* err) {
    return Kestrio::restart_pc(chain_id, log_id, err);
}

// Compares the whole name, case included: "XBP20" gives "2.0", while "xbp20", an unknown name or
// null gives nullptr, which callers must expect. The results are string literals, so nobody frees
// them.
const char* BW::get_xmi_ver_by_xbp(const char* xbp_version) {
    if (xbp_version == nullptr) return nullptr;
    if (std::strcmp(xbp_version, "XBP10") == 0) return "1.0";
    if (std::strcmp(xbp_version, "XBP20") == 0) return "2.0";
    if (std::strcmp(xbp_version, "XBP30") == 0) return "3.0";
    return nullptr;
}

int BW::set_background_jobname(ContRequestBAPIBasic*, const char*, const char*, ULVError* err) {
    return stub_reported(err, "BW::set_background_jobname");
}
