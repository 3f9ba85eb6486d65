// The BW base class: the InfoPackage operations both BW classes share. Process chains are
// only carried out by BW30B; here they fail without an error text.
#include "objects/bw.h"

#include <cstdlib>
#include <cstring>

#include "transport/be_common_exec.h"
#include "transport/be_container_reqs.h"
#include "common/be_trace.h"
#include "runtime/core/gm_param.h"

namespace {

constexpr const char* kSapFile = "DATA\\SAP.dat";
// Used unless the settings file holds a positive number. No wait follows the last try, so 10 tries
// mean at most 9 waits.
constexpr int kDefaultStatusTries = 10;
constexpr int kStatusWaitMs = 10000;

// Lets names that may be null be passed to "%s" and strlen, neither of which accepts a null
// pointer.
const char* txt(const char* s) { return s != nullptr ? s : ""; }

// BW's request status letter as a job status letter: G finished, R aborted, Y running;
// anything else has none (0).
char ip_status_letter(const char* bw_status) {
    // Looks at the first character alone and treats null like an empty status. A letter must not
    // be converted twice: "Y" becomes 'R' for running, and 'R' read as a BW status would become
    // 'A' for aborted.
    switch (bw_status != nullptr ? bw_status[0] : '\0') {
        case 'G': return 'F';
        case 'R': return 'A';
        case 'Y': return 'R';
        default: return '\0';
    }
}

bool blank_or_empty(const char* status) { return status[0] == '\0' || status[0] == ' '; }

// The field needs width + 1 bytes. Blanks stand for "no value" here, which is why the status
// checks accept a blank as well as an empty string.
void fill_blanks(char* field, int width) {
    std::memset(field, ' ', static_cast<std::size_t>(width));
    field[width] = '\0';
}

// Reads an optional export parameter; a missing one is only traced.
void read_optional(ContRequestBAPIBasic& req, const char* name, char* out, int max) {
    // The null error argument keeps a missing optional parameter out of the caller's err.
    if (!req.getExportParm(name, out, max, nullptr)) BE_TRACE(2, "Parameter '%s' not found in the reply", name);
}

}  // namespace

BW::BW(const char* release) : Kestrio(release) {}

BW::~BW() = default;

int BW::BE_ABAP_job_list_in_use() { return 0; }

int BW::start_ip(char* bg_jobname, const char* tech_name, char* request_number, char*, ULVError* err) {
    BE_TRACE(3, "entry: '%s'", txt(tech_name));
    ContRequestBAPIBasic req(GetAccount(), "BAPI_IPAK_START", Get_if_Print_Error());
    req.addOrdernoRunno(GetOrderno(), GetRunno());
    req.addStringImportParm("INFOPACKAGE", tech_name);
    // bg_jobname is modified in place and needs 33 bytes: an empty name comes back to the caller
    // as 32 blanks.
    if (bg_jobname[0] == '\0') fill_blanks(bg_jobname, 32);
    // The version of set_background_jobname in this class does nothing and returns 1, so a failure
    // must not stop the InfoPackage from being started.
    if (set_background_jobname(&req, tech_name, bg_jobname, err) == 1)
        BE_TRACE(1, ">>>Error: 'set_background_jobname' failed. continue because this is not critical");
    if (req.perform(err, 2) != 0) return 1;
    if (!req.getExportParm("REQUESTID", request_number, 30, err)) return 1;
    // A successful call can still return a blank request number. It is treated as a failed start,
    // since the log and status calls need the number to find the request.
    if (request_number[0] == ' ') {
        BE_COMMON_UpdateError(err, 1, "No InfoPackage RNR received for init. of: |%s|", txt(tech_name));
        return 1;
    }
    BE_TRACE(4, "InfoPackage '%s' started, RNR '%s'", txt(tech_name), request_number);
    return 0;
}

int BW::ip_list_get(const char* pattern, const char*, const char*, const char*, BE_SAPR3_JCO_table* table,
                    ULVError* err) {
    BE_TRACE(3, "entry: '%s'", txt(pattern));
    ContRequestBAPIBasic req(GetAccount(), "BAPI_IPAK_GETLIST", Get_if_Print_Error());
    char low[256];
    BE_COMMON_copy_cut(low, sizeof low, pattern);
    // Trailing blanks would otherwise be part of the pattern: "SALES*  " is sent as "SALES*".
    for (std::size_t n = std::strlen(low); n > 0 && low[n - 1] == ' '; --n) low[n - 1] = '\0';
    BE_SAPR3_JCO_table selection{};
    BE_COMMON_copy_cut(selection.name, sizeof selection.name, "SELTEXTLONG");
    ULVLIST_handle_typ row{};
    // One row in SAP's range notation: SIGN "I" includes, OPTION "CP" compares with a pattern in
    // which "*" stands for any text. The chain stops at the first append that fails.
    bool built = GM_PARAM_list_append(&row, "SIGN", "I") == 1 && GM_PARAM_list_append(&row, "OPTION", "CP") == 1 &&
                 GM_PARAM_list_append(&row, "TEXTLONGLOW", low) == 1;
    if (!built || ULVLIST_append(&selection.rows, &row, static_cast<int>(sizeof row)) != 1) {
        // The row did not get into the selection, so its entries are freed directly. Once
        // appended, they are freed with the selection instead.
        GM_PARAM_list_clear(&row);
        BE_COMMON_UpdateError(err, 1, "Failed to build the %s table", "SELTEXTLONG");
        return 1;
    }
    bool added = req.addTableParm(&selection);
    // Deleted before the result is tested, so that both outcomes free it. This relies on the
    // request no longer needing the selection once addTableParm has returned.
    BE_COMMON_JCO_table_delete(&selection);
    if (!added) {
        BE_COMMON_UpdateError(err, 1, "Failed to add the %s table to the request", "SELTEXTLONG");
        return 1;
    }
    if (req.perform(err, 2) != 0) return 1;
    if (!req.getExportTable("INFOPACKAGE_LIST", table, 0)) {
        // Drops whatever was already read, so that the caller is not left with part of a list next
        // to an error.
        BE_COMMON_JCO_table_delete(table);
        BE_COMMON_UpdateError(err, 1, "Failed to retrieve %s table from response XML", "INFOPACKAGE_LIST");
        return 1;
    }
    return 0;
}

// The stop call itself takes just the InfoPackage name. The request number serves the error text,
// where both names are added behind the message that perform left, unless together they reach 256
// characters.
int BW::ip_abort_scheduling(const char* tech_name, const char* request_number, ULVError* err) {
    BE_TRACE(3, "entry: '%s' '%s'", txt(tech_name), txt(request_number));
    ContRequestBAPIBasic req(GetAccount(), "BAPI_IPAK_STOP", Get_if_Print_Error());
    req.addStringImportParm("INFOPACKAGE", tech_name);
    if (req.perform(err, 2) == 0) return 0;
    if (err != nullptr && std::strlen(txt(tech_name)) + std::strlen(txt(request_number)) < 256) {
        // Appended as text: the names may hold '%'.
        std::size_t used = std::strlen(err->text);
        const char* parts[] = {"\n>>> Error: STOP IP FAILED. IP TechName: |", txt(tech_name), "| IP RNR: |",
                               txt(request_number), "|"};
        for (const char* part : parts) {
            std::size_t n = std::strlen(part);
            // Cuts a part to the space left and keeps one byte for the terminator. Once the text
            // is full, used stays at the last byte and further parts add nothing.
            if (used + n >= sizeof err->text) n = sizeof err->text - 1 - used;
            std::memcpy(err->text + used, part, n);
            used += n;
        }
        err->text[used] = '\0';
    }
    return 1;
}

int BW::ip_log_read(const char* request_number, BE_SAPR3_ip_log* log, ULVError* err) {
    BE_TRACE(3, "entry: '%s'", txt(request_number));
    char function[128] = "";
    // The function module depends on the account. Without one, 4 is returned before the log is
    // touched, so its fields then hold what the caller put there.
    if (get_ip_log_function_name(function) == 4) {
        BE_TRACE(2, "No InfoPackage log function module for this account");
        return 4;
    }
    // Set before the call, so the fields are valid strings even if the request fails or a
    // parameter is missing. The two info fields need 121 bytes each.
    fill_blanks(log->tech_status, 1);
    fill_blanks(log->tech_info, 120);
    fill_blanks(log->qual_status, 1);
    fill_blanks(log->qual_info, 120);
    log->location[0] = '\0';
    int result;
    {
        ContRequestBAPIBasic req(GetAccount(), function, Get_if_Print_Error());
        req.addStringImportParm("REQUESTID", request_number);
        result = req.perform(err, 1) != 0 ? 1 : 0;
        if (result == 0) {
            read_optional(req, "TECHSTATUS", log->tech_status, 1);
            read_optional(req, "TECHINFO", log->tech_info, 120);
            read_optional(req, "QUALSTATUS", log->qual_status, 1);
            read_optional(req, "QUALINFO", log->qual_info, 120);
            read_optional(req, "LOCATION", log->location, 60);
            BE_SAPR3_JCO_table messages{};
            if (req.getExportTable("MESSAGES", &messages, 0)) {
                // The rows outlive the reply's table: the caller frees them as heap lists.
                if (BE_COMMON_JCO_table_take_rows(&messages, &log->messages) != 1)
                    BE_TRACE_CRIT("Failed to keep the rows of table '%s'", "MESSAGES");
            } else {
                BE_COMMON_JCO_table_delete(&messages);
                BE_TRACE(2, "Table '%s' not found in the reply", "MESSAGES");
            }
            // TECHSTATUS is replaced by the job status letter in place; QUALSTATUS keeps BW's own
            // letter. A status without a job letter stays as received and makes the result 1.
            char letter = ip_status_letter(log->tech_status);
            if (letter != '\0') {
                log->tech_status[0] = letter;
            } else {
                BE_TRACE(1, "No status letter for TECHSTATUS '%s' of request '%s'", log->tech_status,
                         txt(request_number));
                result = 1;
            }
        }
    }
    if (GetUseExtended()) {
        if (get_records_loaded(request_number, &log->records_selected, &log->records_sent, err) == 0) {
            result = 0;
        } else {
            BE_TRACE(1, ">>>Warning: '%s' returned: '%s': Problem with function module",
                     "/ZORQVANT/BW_GET_REQ_SELECT", err != nullptr ? err->text : "");
            result = 4;
        }
    }
    return result;
}

int BW::ip_status_get(const char* request_number, char* status, ULVError* err) {
    BE_TRACE(3, "entry: '%s'", txt(request_number));
    char retries[33] = "?";
    // Errors of reading the setting go here, because a missing setting just means the default and
    // must not reach the caller's err.
    ULVError local{};
    int tries = kDefaultStatusTries;
    // Text that is not a number gives 0 with atoi and is ignored like zero or a negative value, so
    // the loop below runs at least once.
    if (BE_COMMON_get_data_from_file(kSapFile, "IP_GET_STATUS_RETRIES", 32, retries, &local) == 0 &&
        retries[0] != '\0' && std::atoi(retries) > 0)
        tries = std::atoi(retries);
    // Declared outside the loop, since the evaluation after it needs them. If no try succeeds,
    // both statuses are still blank and the function ends with 5.
    char tech[2], tech_info[121], qual[2], qual_info[121], location[61];
    fill_blanks(tech, 1);
    fill_blanks(tech_info, 120);
    fill_blanks(qual, 1);
    fill_blanks(qual_info, 120);
    fill_blanks(location, 60);
    for (int attempt = 1; attempt <= tries; ++attempt) {
        ContRequestBAPIBasic req(GetAccount(), "BAPI_ISREQUEST_GETSTATUS", Get_if_Print_Error());
        req.addOrdernoRunno(GetOrderno(), GetRunno());
        req.addStringImportParm("REQUESTID", request_number);
        // Cleared before each try, so that a failure of an earlier try is not left in err when a
        // later one succeeds.
        if (err != nullptr) {
            err->code = 0;
            err->text[0] = '\0';
        }
        if (req.perform(err, 1) == 0) {
            read_optional(req, "TECHSTATUS", tech, 1);
            read_optional(req, "TECHINFO", tech_info, 120);
            read_optional(req, "QUALSTATUS", qual, 1);
            read_optional(req, "QUALINFO", qual_info, 120);
            read_optional(req, "LOCATION", location, 60);
            // Any non-blank status ends the loop, even a letter that ip_status_letter does not
            // know; that case returns 5 below without further tries.
            if (!blank_or_empty(tech)) break;
            BE_TRACE(2, "TECHSTATUS contains space, retrying");
        }
        if (attempt < tries) BE_COMMON_sleep(kStatusWaitMs);
    }
    // Checked before the technical status so that it takes precedence: QUALSTATUS 'G' with
    // TECHSTATUS 'R' gives 'F'. An unknown quality letter is an error and does not fall back to
    // TECHSTATUS.
    if (!blank_or_empty(qual)) {
        BE_TRACE(2, "QUALITYSTATUS was manually set by the user in SAP system and overrides TECHICALSTATUS.");
        char letter = ip_status_letter(qual);
        if (letter == '\0') {
            BE_COMMON_UpdateError(err, 1, ">>> ERROR: Unable to determine QUALSTATUS for request |%s|",
                                  txt(request_number));
            return 5;
        }
        // Writes one character and no terminator, so a caller that uses status as a string must
        // terminate it.
        status[0] = letter;
        return 0;
    }
    char letter = ip_status_letter(tech);
    if (letter == '\0') {
        BE_COMMON_UpdateError(err, 1, ">>> ERROR: Unable to determine TECHSTATUS for request |%s|",
                              txt(request_number));
        return 5;
    }
    status[0] = letter;
    return 0;
}

// Without the extended functions there is nothing to ask: the job count is emptied and 0 returned,
// while get_background_jobname_ext_NO as defined in this class leaves bg_jobname unchanged.
// Otherwise both values must arrive, with buffers of 33 and 9 bytes.
int BW::get_back_job_details(const char* request_number, char* bg_jobname, char* bg_jobcount, ULVError* err) {
    BE_TRACE(3, "entry: '%s'", txt(request_number));
    if (!GetUseExtended()) {
        get_background_jobname_ext_NO(bg_jobname);
        std::memset(bg_jobcount, 0, 9);
        return 0;
    }
    ContRequestBAPIBasic req(GetAccount(), "/ZORQVANT/BW_GET_JOB_DETAILS", Get_if_Print_Error());
    req.addStringImportParm("REQUESTID", request_number);
    if (req.perform(err, 1) != 0) return 1;
    bg_jobname[0] = '\0';
    if (!req.getExportParm("P_JOBNAME", bg_jobname, 32, err)) return 1;
    if (!req.getExportParm("P_JOBCOUNT", bg_jobcount, 8, err)) return 1;
    // A leading blank means that no job is known. This returns 1 with a trace but sets no text in
    // err.
    if (bg_jobname[0] == ' ' || bg_jobcount[0] == ' ') {
        BE_TRACE(1, ">>>NO Backgound job details returned");
        return 1;
    }
    return 0;
}

void BW::get_background_jobname_ext_NO(char*) {}

int BW::reset_background_jobname() { return 0; }

// Like the other process chain operations below, returns 1 and leaves its output arguments
// untouched.
int BW::pc_list_get(const char*, const char*, BE_SAPR3_JCO_table*, ULVError*) { return 1; }

int BW::start_pc(const char*, char*, const char*, ULVError*) { return 1; }

int BW::schedule_pc(const char*, const char*, const char*, ULVError*) { return 1; }

int BW::pc_log_read(const char*, const char*, BE_SAPR3_pc_log*, ULVError*) { return 1; }

int BW::pc_status_get(const char*, const char*, char*, char*, AttrList*, ULVError*) { return 1; }

int BW::restart_pc(const char*, const char*, ULVError*) { return 1; }

// Exact, case-sensitive match; null and unknown versions give null, which the caller must handle.
// The results are string literals and must not be freed.
const char* BW::get_xmi_ver_by_xbp(const char* xbp_version) {
    if (xbp_version == nullptr) return nullptr;
    if (std::strcmp(xbp_version, "XBP10") == 0) return "1.0";
    if (std::strcmp(xbp_version, "XBP20") == 0) return "2.0";
    if (std::strcmp(xbp_version, "XBP30") == 0) return "3.0";
    return nullptr;
}

int BW::set_background_jobname(ContRequestBAPIBasic*, const char*, const char*, ULVError*) { return 1; }

// Both counters are written at the very end, so they keep their former values whenever 1 is
// returned. ip_log_read turns such a failure into its own result 4.
int BW::get_records_loaded(const char* request_number, int* records_selected, int* records_sent, ULVError* err) {
    BE_TRACE(3, "entry: '%s'", txt(request_number));
    if (request_number == nullptr || request_number[0] == '\0') {
        BE_COMMON_UpdateError(err, 1, ">>> Error: RNR variable = NULL");
        return 1;
    }
    if (records_selected == nullptr) {
        BE_COMMON_UpdateError(err, 1, ">>> Error: REQ_SELECT variable = NULL");
        return 1;
    }
    if (records_sent == nullptr) {
        BE_COMMON_UpdateError(err, 1, ">>> Error: REQ_SEND variable = NULL");
        return 1;
    }
    ContRequestBAPIBasic req(GetAccount(), "/ZORQVANT/BW_GET_REQ_SELECT", Get_if_Print_Error());
    req.addStringImportParm("REQUESTID", request_number);
    if (req.perform(err, 1) != 0) return 1;
    // Room for four characters and the terminator. atoi turns "0042" into 42 and a blank field
    // into 0.
    char sent[5] = "";
    char selected[5] = "";
    if (!req.getExportParm("REQ_SEND", sent, 4, err)) return 1;
    if (!req.getExportParm("REQ_SELECT", selected, 4, err)) return 1;
    *records_sent = std::atoi(sent);
    *records_selected = std::atoi(selected);
    return 0;
}
