/*
 * Carries out the XBP 2.0 side of the job, event, criteria-table, print and variant functions by
 * calling SAP function modules. The usual path is the same: build a request for the account, add
 * named import parameters, perform it, then read export values or a reply table, with 0 for
 * success and non-zero for failure. Jobs to confirm are gathered in a "JOBS" table and go through
 * one shared confirmation method. Variant changes take the longest path: a helper object reads the
 * parameter kinds, the description fields and the current rows in that order, builds new rows from
 * slots or from request attributes, and then sends them. Row tables and key/value lists are owned
 * by hand, so who frees a row changes at the moment it is appended.
 */
#include "objects/xbp2.h"

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <cstdio>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "transport/be_container_reqs.h"
#include "common/be_trace.h"
#include "runtime/core/gm_param.h"
#include "runtime/core/gm_rc.h"
#include "objects/xbp_reply.h"

namespace {

// A failed set is only traced and the caller is not told, so a list built through this helper can
// lack a key while the request is still sent.
void set_pair(ULVLIST_handle_typ* list, const char* key, const char* value) {
    if (GM_PARAM_list_set(list, key, value) != GM_RC_OK) BE_TRACE_CRIT("could not set '%s' in a parameter list", key);
}

// A table "JOBS" of one job, for the one-job confirmations; the caller deletes its rows.
bool one_job_table(BE_SAPR3_JCO_table* table, const char* jobname, const char* jobcount) {
    // The table must come in without rows: the row list is initialised here, not emptied, so rows
    // already in it would be lost rather than freed.
    std::strcpy(table->name, "JOBS");
    ULVLIST_init(&table->rows);
    ULVLIST_handle_typ row{};
    ULVLIST_init(&row);
    // A null name or count is stored as an empty string. The conditions run left to right, so the
    // row is appended only after both fields are in it.
    if (GM_PARAM_list_set(&row, "JOBNAME", jobname != nullptr ? jobname : "") != GM_RC_OK ||
        GM_PARAM_list_set(&row, "JOBCOUNT", jobcount != nullptr ? jobcount : "") != GM_RC_OK ||
        ULVLIST_append(&table->rows, &row, static_cast<int>(sizeof row)) != GM_RC_OK) {
        // Until the append succeeds the fields belong to the local row, so they are freed here.
        // After it they belong to the table and go when the caller deletes the table's rows.
        GM_PARAM_list_clear(&row);
        return false;
    }
    return true;
}

// The XBP 2.0 additions to the print and archive lists, in the order they are sent.
constexpr XbpStepParam kAdditions[] = {
    {"PRINT_LAYOUT", 16, true, false, XbpStepParam::kAny, nullptr, false, "PAART", "PAART", nullptr},
    {"NEW_LIST_ID", 1, true, true, XbpStepParam::kLetters, "XN", false, "PRNEW", "PRNEW", "X"},
    {"LIST_NAME", 12, true, false, XbpStepParam::kAny, nullptr, false, "PLIST", "PLIST", nullptr},
    {"LIST_TEXT", 68, true, false, XbpStepParam::kAny, nullptr, false, "PRTXT", "PRTXT", nullptr},
    {"DEPT", 12, true, false, XbpStepParam::kAny, nullptr, false, "PRABT", "PRABT", nullptr},
    {"PRINT_HOST_BANNER", 1, true, true, XbpStepParam::kBanner, "XND$", false, "PRUNX", "PRUNX", "D"},
    {"ARCH_ID", 2, true, false, XbpStepParam::kAny, nullptr, true, "ARCHIV_ID", "ARCHIV_ID", nullptr},
    {"ARCH_TEXT", 40, true, false, XbpStepParam::kAny, nullptr, true, "ARCTEXT", "ARCTEXT", nullptr},
};

// The print fields that BE_XBP_add_mask_print_and_arc_params marks with "X". They include PRDSN,
// PTYPE and PRIOT, which get fixed values in BE_XBP_update_print_and_arc_params, and the keys that
// the non-archive entries of kAdditions fill.
constexpr const char* kPrintMask[] = {"PDEST", "PRCOP", "PLIST", "PRTXT", "PRIMM", "PRREL", "PRNEW", "PEXPI",
                                      "LINCT", "LINSZ", "PAART", "PRBIG", "PRSAP", "PRREC", "PRABT", "PRBER",
                                      "PRDSN", "PTYPE", "ARMOD", "FOOTL", "PRIOT", "PRUNX"};
// The archive fields marked with "X" in the same way. ARCHIV_ID and ARCTEXT are the two that
// kAdditions can fill.
constexpr const char* kArchiveMask[] = {"SAP_OBJECT", "AR_OBJECT", "ARCHIV_ID", "DOC_TYPE",  "RPC_HOST", "RPC_SERVIC",
                                        "INTERFACE",  "MANDANT",   "REPORT",    "INFO",      "ARCTEXT",  "DATUM",
                                        "ARCUSER",    "PRINTER",   "FORMULAR",  "ARCIVPATH", "PROTOKOLL", "VERSION"};

// The fields of the JOB_HEADER structure that BE_XBP2_submit_with_event sends. It puts all of them
// in the structure, with text only in EVENTID and EVENTPARM and an empty string in the rest.
constexpr const char* kJobHeader[] = {"SDLSTRTDT", "SDLSTRTTM", "LASTSTRTDT", "LASTSTRTTM", "PREDJOB",  "PREDJOBCNT",
                                      "CHECHSTAT", "PRDMINS",   "EVENTID",    "EVENTPARM",  "PRDHOURS", "PRDDAYS",
                                      "PRDWEEKS",  "PRDMONTHS", "PERIODIC",   "CALENDARID", "IMSTRTPOS", "PRDBEHAV",
                                      "WDAYNO",    "WDAYCDIR",  "NOTBEFORE",  "OPMODE",     "LOGSYS",   "OBJTYPE",
                                      "OBJKEY",    "DESCRIBE",  "TSERVER",    "THOST",      "TSRVGRP"};

// The operating-system version inside the system's operating-system text: from the first digit
// (the last character is not looked at) up to the next blank before the last character, or to
// the end when there is none; without a digit, the last character.
std::string os_version_of(const char* text) {
    // Worked cases: "SunOS 5.10" gives "5.10", and "AIX 7.2 x" gives "7.2" because the blank after
    // it ends the version. "Linux 5" has its only digit in the last place, which the scan skips,
    // so the fallback below returns that last character, "5".
    const std::size_t n = std::strlen(text);
    if (n == 0) return "";
    std::size_t first = n;
    for (std::size_t i = 0; i + 1 < n; ++i) {
        // The cast to unsigned char is needed because isdigit is undefined for negative values,
        // which a plain char outside ASCII can have.
        if (std::isdigit(static_cast<unsigned char>(text[i])) != 0) {
            first = i;
            break;
        }
    }
    if (first == n) return std::string(1, text[n - 1]);
    std::size_t end = n;
    // The last character is not tested here either, so a text that ends in its only blank after
    // the version keeps that blank: "AIX 7.2 " gives "7.2 ".
    for (std::size_t i = first; i + 1 < n; ++i) {
        if (text[i] == ' ') {
            end = i;
            break;
        }
    }
    return std::string(text + first, end - first);
}

// Copies a field of a key/value list (at most max characters, trailing blanks removed) into a
// record field of 1024 bytes; a missing field leaves it as it was.
void copy_trimmed_field(ULVLIST_handle_typ* fields, const char* key, int max, char* out) {
    // The buffer sets the limit for max: max + 1 bytes are offered to the list read, so max may be
    // 63 at most. The calls in BE_ABAP_get_usage_measurments use 32 and 10.
    char value[64] = "";
    if (GM_PARAM_list_get(fields, key, value, max + 1) != GM_RC_OK) return;
    std::size_t n = std::strlen(value);
    while (n > 0 && value[n - 1] == ' ') value[--n] = '\0';
    // The size is written out because out is a bare pointer, so the target must really have 1024
    // bytes. A field that is present but blank arrives here as an empty string and does overwrite
    // the old content.
    std::snprintf(out, 1024, "%s", value);
}

// Accepts exactly one blank or exactly "X". A null pointer, an empty string and a lower-case "x"
// are all refused.
bool is_criteria_flag(const char* flag) {
    return flag != nullptr && (std::strcmp(flag, " ") == 0 || std::strcmp(flag, "X") == 0);
}

}  // namespace

// The two parameter names given to the base class are the same texts that GetPrintParams and
// GetArchParams return, so a change to one has to be made in both places.
Xbp2::Xbp2() : Xbp("ALLPRIPAR", "ALLARCPAR", "2.0", "2") {}

Xbp2::~Xbp2() = default;

const char* Xbp2::GetPrintParams() { return "ALLPRIPAR"; }

const char* Xbp2::GetArchParams() { return "ALLARCPAR"; }

// Copies a job inside SAP and hands back the new job's count. *job_created is set to 0 first and
// to 1 only after the count has been read, so it is 0 on each failing return, including one where
// the copy went through but its count could not be read.
int Xbp2::BE_Job_Copy(const char* src_jobname, const char* src_jobcount, const char* tgt_jobname, char* tgt_jobcount,
                      const char*, unsigned start_step, int* job_created, ULVError* err) {
    // The target server goes with the start, not with the copy.
    if (job_created != nullptr) *job_created = 0;
    ContRequestBAPIBasic request(GetAccount(), "BAPI_XBP_JOB_COPY", Get_if_Print_Error());
    request.addStringImportParm("SOURCE_JOBNAME", xbp_text(src_jobname));
    request.addStringImportParm("SOURCE_JOBCOUNT", xbp_text(src_jobcount));
    request.addStringImportParm("TARGET_JOBNAME", xbp_text(tgt_jobname));
    request.addStringImportParm("EXTERNAL_USER_NAME", GetOwner());
    // The step number is sent as a signed integer, so the unsigned value has to stay within the
    // range of int.
    request.addIntImportParm("STEP_NUMBER", static_cast<int>(start_step));
    request.addOrdernoRunno(GetOrderno(), GetRunno());
    if (request.perform(err, 1) != 0) return 1;
    // Eight characters and a terminator. The copy below writes the terminator as well, so
    // tgt_jobcount must have room for nine bytes.
    char count[9] = "";
    if (!request.getExportParm("TARGET_JOBCOUNT", count, 8, err)) return 1;
    if (tgt_jobcount != nullptr) std::memcpy(tgt_jobcount, count, std::strlen(count) + 1);
    if (job_created != nullptr) *job_created = 1;
    return 0;
}

namespace {

// The application information of a job ("BAPI_XBP_APPL_INFO_GET") for the owner given.
int appl_info_get(Kestrio& object, ContRequestBAPIBasic& request, const char* owner, const char* jobname,
                  const char* jobcount, ULVError* err) {
    // The owner is the one passed in, not the object's own GetOwner(). The request is created by
    // the caller and only filled and performed here, because the caller still has to read the
    // reply from it afterwards.
    request.addStringImportParm("I_EXTERNAL_USER_NAME", xbp_text(owner));
    request.addStringImportParm("I_JOBNAME", xbp_text(jobname));
    request.addStringImportParm("I_JOBCOUNT", xbp_text(jobcount));
    request.addOrdernoRunno(object.GetOrderno(), object.GetRunno());
    return request.perform(err, 1) != 0 ? 1 : 0;
}

// The application log text: one "name: value" line per field of every row, in reply order,
// held to kApplLogMax characters.
constexpr std::size_t kApplLogMax = 1000;

// Needs length to be at most kApplLogMax, since the unsigned subtraction would wrap round
// otherwise, and text to have kApplLogMax + 1 bytes for the terminator. With length 990 and a
// piece of 25 characters, 10 are copied, length becomes 1000 and the terminator goes to
// text[1000].
void append_cut(char* text, std::size_t& length, const char* piece) {
    const std::size_t n = std::min(std::strlen(piece), kApplLogMax - length);
    std::memcpy(text + length, piece, n);
    length += n;
    text[length] = '\0';
}

}  // namespace

// Gets one status letter for the job through appl_info_get. When status is not null it receives
// the letter and its terminator, so it needs two bytes; on failure it is not written.
int Xbp2::BE_ABAP_get_app_mod_status(const char* owner, const char* jobname, const char* jobcount, char* status,
                                     ULVError* err) {
    ContRequestBAPIBasic request(GetAccount(), "BAPI_XBP_APPL_INFO_GET", Get_if_Print_Error());
    if (appl_info_get(*this, request, owner, jobname, jobcount, err) != 0) return 1;
    char letter[2] = "";
    // No err is passed to this read, so a reply without the status shows only in the trace and in
    // the return code.
    if (!request.getExportParm("E_JOB_STATUS", letter, 1, nullptr)) {
        BE_TRACE(1, " %s E_JOB_STATUS missing for job '%s'", __func__, xbp_text(jobname));
        return 1;
    }
    if (status != nullptr) std::memcpy(status, letter, sizeof letter);
    return 0;
}

// Uses the same function module as BE_ABAP_get_app_mod_status but takes the table of log handles
// from the reply. The table is emptied only after the request has succeeded, so a failed request
// leaves the caller's old rows in place.
int Xbp2::BE_ABAP_get_app_mod_loghandles(const char* owner, const char* jobname, const char* jobcount,
                                         BE_SAPR3_JCO_table* table, ULVError* err) {
    ContRequestBAPIBasic request(GetAccount(), "BAPI_XBP_APPL_INFO_GET", Get_if_Print_Error());
    if (appl_info_get(*this, request, owner, jobname, jobcount, err) != 0) return 1;
    // A null table is allowed. The reply is then read into a local table, so the return code still
    // tells whether the log handles were there.
    BE_SAPR3_JCO_table scratch{};
    BE_SAPR3_JCO_table* into = table != nullptr ? table : &scratch;
    BE_COMMON_JCO_table_delete(into);   // what the record still held
    const bool found = xbp_read_reply_table(request, "E_T_LOGHANDLES", 1, into, true, err);
    // Only the local table is freed here; rows read into the caller's table stay the caller's to
    // delete.
    if (into == &scratch) BE_COMMON_JCO_table_delete(&scratch);
    return found ? 0 : 1;
}

// Reads the messages behind one log handle and adds them to text as "name: value" lines, up to
// kApplLogMax characters in all. A null text is accepted: the messages are then fetched and
// dropped, and the result only tells whether that worked.
int Xbp2::BE_ABAP_get_app_mod_log(const char* owner, const char* log_handle, char* text, ULVError* err) {
    ContRequestBAPIBasic request(GetAccount(), "BAPI_XBP_APPL_LOG_CONTENT_GET", Get_if_Print_Error());
    request.addStringImportParm("I_EXTERNAL_USER_NAME", xbp_text(owner));
    request.addStringImportParm("I_LOGHANDLE", xbp_text(log_handle));
    // The request names a message range of 1 to 1000. This is separate from the limit of 1000
    // characters that is applied to the text below.
    request.addIntImportParm("I_MESSAGES_FROM", 1);
    request.addIntImportParm("I_MESSAGES_TO", 1000);
    request.addOrdernoRunno(GetOrderno(), GetRunno());
    if (request.perform(err, 1) != 0) return 1;
    BE_SAPR3_JCO_table messages{};
    if (!xbp_read_reply_table(request, "E_T_MESSAGES", 1, &messages, true, err)) return 1;
    if (text != nullptr) {
        // New lines go behind whatever text already holds, so the caller must pass an initialised
        // buffer of at least 1001 bytes, with an empty string for a fresh log. If no terminator is
        // found in the first 1000 characters, one is set at text[1000] and nothing is added.
        std::size_t length = strnlen(text, kApplLogMax);
        text[length] = '\0';
        ULVLIST_reset(&messages.rows);
        void* data = nullptr;
        std::uint32_t size = 0;
        std::string line;
        // Both loops test the length first, so reading ends as soon as the text is full and the
        // last line may be cut in the middle.
        while (length < kApplLogMax && ULVLIST_next_ptr(&messages.rows, &data, &size) == GM_RC_OK) {
            auto* fields = static_cast<ULVLIST_handle_typ*>(data);
            GM_PARAM_list_reset(fields);
            char* key = nullptr;
            char* value = nullptr;
            while (length < kApplLogMax && GM_PARAM_list_next(fields, &key, &value) == GM_RC_OK) {
                // A field A with the value b becomes "A: b" and a line feed. The string is reused
                // between fields so that it need not be allocated anew each time.
                line.assign(key).append(": ").append(value).append("\n");
                append_cut(text, length, line.c_str());
            }
        }
    }
    BE_COMMON_JCO_table_delete(&messages);
    return 0;
}

int Xbp2::BE_ABAP_start_job(const char* jobname, const char* jobcount, BE_SAPR3_start_options* options,
                            AttrList* request, ULVError* err) {
    // Start mode "E" means that the job waits for an SAP event, which is done by changing its
    // header instead of starting it. Null options and other modes go to the base class.
    if (options != nullptr && std::strcmp(options->start_mode, "E") == 0)
        return BE_XBP2_submit_with_event(jobname, jobcount, options->event_id, options->event_param, request, err);
    return Xbp::BE_ABAP_start_job(jobname, jobcount, options, request, err);
}

// Makes a job wait for an event by sending a header in which only the event id and parameter have
// content. The job output gets a line about the wait once SAP has accepted the change.
int Xbp2::BE_XBP2_submit_with_event(const char* jobname, const char* jobcount, const char* event_id,
                                    const char* event_param, AttrList* request, ULVError* err) {
    ContRequestBAPIBasic req(GetAccount(), "BAPI_XBP_JOB_HEADER_MODIFY", Get_if_Print_Error());
    req.addStringImportParm("JOBNAME", jobname);
    req.addStringImportParm("JOBCOUNT", jobcount);
    req.addStringImportParm("EXTERNAL_USER_NAME", GetOwner());
    req.addOrdernoRunno(GetOrderno(), GetRunno());
    // A null id or parameter is replaced by an empty string, because both are used below as list
    // values and in the printed line.
    const char* id = event_id != nullptr ? event_id : "";
    const char* param = event_param != nullptr ? event_param : "";
    ULVLIST_handle_typ header{};
    ULVLIST_handle_typ mask{};
    ULVLIST_init(&header);
    ULVLIST_init(&mask);
    // All header fields are put in the list, so a field that is not one of the two event fields is
    // sent as an empty string and not left out.
    for (const char* key : kJobHeader)
        set_pair(&header, key, std::strcmp(key, "EVENTID") == 0 ? id : std::strcmp(key, "EVENTPARM") == 0 ? param : "");
    // STARTCOND is the one mask field flagged with "X". The four target and recipient fields are
    // in the mask with empty values, so they carry no flag.
    set_pair(&mask, "STARTCOND", "X");
    for (const char* key : {"THOST", "TSERVER", "TSRVGRP", "RECIPLNT"}) set_pair(&mask, key, "");
    int rc = 0;
    if (!req.addStructImportParm("JOB_HEADER", &header)) {
        BE_COMMON_UpdateError(err, 1, "Failed to add 'JOB HEADER' structure as import parameter");
        rc = 1;
    } else if (!req.addStructImportParm("MASK", &mask)) {
        BE_COMMON_UpdateError(err, 1, "Failed to add 'JOB MASK' structure as import parameter");
        rc = 1;
    }
    // Both lists are cleared on the good path and on the failing one, before the early return and
    // before the request is performed.
    GM_PARAM_list_clear(&header);
    GM_PARAM_list_clear(&mask);
    if (rc != 0) return rc;
    rc = req.perform(err, 1) != 0 ? 1 : 0;
    // The line is written only after SAP has taken the change. A line longer than the 256-byte
    // buffer is cut by snprintf.
    if (rc == 0 && request != nullptr) {
        char line[256];
        std::snprintf(line, sizeof line,
                      "The job is set to wait for event '%s' with param '%s' in the SAP system.\n\n", id, param);
        // The write gets its own error record. The job is already waiting in SAP at this point, so
        // a failed write is traced and must not turn the result into an error or change the
        // caller's err.
        ULVError written{};
        if (append_job_output(request, line, &written) != 0)
            BE_TRACE(1, " the wait line could not be written to the job output: %s", written.text);
    }
    return rc;
}

// Fills the recipient list from the request's SAPR3-RECIP attributes. Without SAPR3-RECIPIENT the
// list is left untouched and the result is 0, even when other recipient attributes exist. On an
// error, entries set before it stay in the list, which the caller owns.
int Xbp2::BE_ABAP_fill_recipient_structure(AttrList* request, ULVLIST_handle_typ* recipients, ULVError* err) {
    std::string value;
    bool present = false;
    if (int rc = read_attr(request, "SAPR3-RECIPIENT", 241, 'O', value, present, err); rc != 0) return rc;
    if (!present) return 0;
    set_pair(recipients, "RECIPIENT", value.c_str());
    struct Flag {
        const char* attr;
        const char* key;
        bool x_only;   // set only when the value begins with "X"
    };
    // The order matters: COPY must come before BLIND_COPY, because the loop finds the forbidden
    // combination by remembering that COPY was already set.
    static constexpr Flag kFlags[] = {
        {"SAPR3-RECIP_TYPE", "REC_TYPE", false},         {"SAPR3-RECIP_COPY", "COPY", true},
        {"SAPR3-RECIP_BLIND_COPY", "BLIND_COPY", true},  {"SAPR3-RECIP_EXPRESS", "EXPRESS", true},
        {"SAPR3-RECIP_NO_FORWARDING", "NO_FORWARDING", true}, {"SAPR3-RECIP_DELIVER", "DELIVER", false},
        {"SAPR3-RECIP_NOPRINT", "NO_PRINT", false},      {"SAPR3-RECIP_MAILSTATUS", "MAILSTATUS", false},
    };
    bool copy = false;
    for (const Flag& f : kFlags) {
        if (int rc = read_attr(request, f.attr, 1, 'O', value, present, err); rc != 0) return rc;
        // Flags marked x_only are skipped unless the value starts with "X". Reading value[0] is
        // valid for an empty string too, since std::string gives the terminator there, so an empty
        // value is skipped as well.
        if (!present || (f.x_only && value[0] != 'X')) continue;
        if (std::strcmp(f.key, "COPY") == 0) copy = true;
        // Only an earlier COPY that passed the "X" test counts here. A request with COPY "N" and
        // BLIND_COPY "X" is therefore accepted, with just BLIND_COPY set.
        if (std::strcmp(f.key, "BLIND_COPY") == 0 && copy) {
            BE_COMMON_UpdateError(err, 1, "'Copy' and 'Blind copy' were both selected");
            return 1;
        }
        set_pair(recipients, f.key, value.c_str());
    }
    return 0;
}

// Adds or changes a step that runs a command ("C") or an external program ("E"). Both input checks
// come before the request is built, so a wrong type or a null step never reaches SAP.
int Xbp2::BE_ABAP_job_add_or_modify_ext_step(const char* step_type, const char* jobname, const char* jobcount,
                                             BE_SAPR3_job_step* step, unsigned step_number, const char* add_or_modify,
                                             ULVError* err) {
    const char* type = step_type != nullptr ? step_type : "";
    const bool command = std::strcmp(type, "C") == 0;
    if (!command && std::strcmp(type, "E") != 0) {
        BE_COMMON_UpdateError(err, 1, "Value '%s' is not valid for key '%s'.", type, "step_type");
        return 1;
    }
    if (step == nullptr) {
        BE_COMMON_UpdateError(err, 1, "Value '%s' is not valid for key '%s'.", "NULL", "ext_step");
        return 1;
    }
    // Only the exact text "ADD" adds a step. Anything else, a null pointer included, modifies the
    // step with the given number.
    const bool add = add_or_modify != nullptr && std::strcmp(add_or_modify, "ADD") == 0;
    ContRequestBAPIBasic req(GetAccount(), add ? "BAPI_XBP_ADD_JOB_STEP" : "BAPI_XBP_MODIFY_JOB_STEP",
                             Get_if_Print_Error());
    ULVLIST_handle_typ fields{};
    ULVLIST_init(&fields);
    // These fields get a blank first and must stay ahead of the lines below, because OPSYSTEM is
    // then set again with the real value for a command step.
    for (const char* key : {"OPSYSTEM", "LISTIDENT", "XPGPID", "XPGRFCDEST", "LANGUAGE", "STATUS", "CONNCNTL",
                            "STDINCNTL"})
        set_pair(&fields, key, " ");
    // The caller's type letter differs from SAP's: "C" is sent as "C", but "E" is sent as "X".
    set_pair(&fields, "TYP", command ? "C" : "X");
    if (command) set_pair(&fields, "OPSYSTEM", step->Opsystem);
    set_pair(&fields, "PROGRAM", step->Program);
    set_pair(&fields, "PARAMETER", step->Parameter);
    set_pair(&fields, "XPGTGTSYS", step->Xpgtgtsys);
    set_pair(&fields, "AUTHCKNAM", step->Authcknam);
    set_pair(&fields, "STDOUTCNTL", step->Stdoutcntl);
    set_pair(&fields, "STDERRCNTL", step->Stderrcntl);
    set_pair(&fields, "TERMCNTL", step->Termcntl);
    set_pair(&fields, "TRACECNTL", step->Tracecntl);
    req.addStringImportParm("EXTERNAL_USER_NAME", GetOwner());
    req.addStringImportParm("JOBNAME", jobname);
    req.addStringImportParm("JOBCOUNT", jobcount);
    // For a new step the number sent is 0 and step_number is ignored; for a change it selects the
    // step.
    req.addIntImportParm("STEP_NUM", add ? 0 : static_cast<int>(step_number));
    req.addStringImportParm("DELETE", " ");
    int rc = 0;
    if (!req.addStructImportParm("STEP", &fields)) {
        BE_COMMON_UpdateError(err, 1, "Failed to add %s structure as import parameter", "STEP");
        rc = 1;
    }
    GM_PARAM_list_clear(&fields);
    if (rc != 0) return rc;
    return req.perform(err, 1) != 0 ? 1 : 0;
}

int Xbp2::BE_ABAP_job_list_in_use() { return 1; }

// Asks SAP which of the newer functions are switched on and reduces the answer to one digit in
// result, which needs two bytes.
int Xbp2::BE_ABAP_initXBP2(char* result, ULVError* err) {
    ContRequestBAPIBasic request(GetAccount(), "BAPI_XBP_NEW_FUNC_CHECK", Get_if_Print_Error());
    request.addStringImportParm("EXTERNAL_USER_NAME", GetOwner());
    if (request.perform(err, 1) != 0) return 1;
    char interception[31] = "";
    char parent_child[31] = "";
    // Missing values are not errors: the buffers start empty, so a reply without them leads to the
    // answer "0".
    request.getExportParm("INTERCEPTION", interception, 30, nullptr);
    request.getExportParm("PARENTCHILD", parent_child, 30, nullptr);
    const char* answer = "0";
    // Parent-child "X" with interception "X" gives "2", and with interception "3" it gives "3".
    // All other combinations stay "0", for example parent-child "X" with interception empty.
    if (parent_child[0] == 'X' && interception[0] == 'X') answer = "2";
    else if (parent_child[0] == 'X' && interception[0] == '3') answer = "3";
    if (result != nullptr) std::memcpy(result, answer, 2);
    return 0;
}

int Xbp2::BE_ABAP_get_calendar_table(BE_SAPR3_JCO_table* table, ULVError* err) {
    // The table is emptied before the request, so a failure at any later point leaves the caller
    // with no old rows.
    BE_COMMON_JCO_table_delete(table);
    ContRequestBAPIBasic request(GetAccount(), "SBFC_FACTORY_CALENDAR_TRANSFER", Get_if_Print_Error());
    if (request.perform(err, 0) != 0) return 1;
    // A reply without the table is traced and gives 1, but no message is put in err here. The
    // delete removes rows that may have been read before the failure.
    if (!request.getExportTable("E_T_TFACS", table, 0)) {
        BE_COMMON_JCO_table_delete(table);
        BE_TRACE_CRIT(" %s %s: no E_T_TFACS table in the reply", "Xbp2", __func__);
        return 1;
    }
    return 0;
}

int Xbp2::BE_get_intercepted_jobs(BE_SAPR3_JCO_table* table, const char* selection, const char* more_info,
                                  ULVError* err) {
    const char* flag = xbp_text(more_info);
    ContRequestBAPIBasic request(GetAccount(), "BAPI_XBP_GET_INTERCEPTED_JOBS", Get_if_Print_Error());
    request.addStringImportParm("CLIENT", GetClient());
    request.addStringImportParm("MORE_INFO", flag);
    request.addStringImportParm("SELECTION", xbp_text(selection));
    request.addStringImportParm("EXTERNAL_USER_NAME", GetOwner());
    if (request.perform(err, 1) != 0) return 1;
    // SAP returns the rows in a different table depending on the flag. Exactly one blank means
    // JOBINFO; any other text, such as "X", means JOBINFO2.
    const char* name = std::strcmp(flag, " ") == 0 ? "JOBINFO" : "JOBINFO2";
    return xbp_read_reply_table(request, name, 0, table, true, err) ? 0 : 1;
}

// Despite its name this sends a confirmation: it copies the job name and count of each row into a
// new "JOBS" table and passes that to BE_XBP_confirm_jobs. The caller's rows are not changed, and
// a null table leads to a confirmation with no rows.
int Xbp2::BE_select_external_jobs(BE_SAPR3_JCO_table* table, const char*, ULVError* err) {
    BE_SAPR3_JCO_table jobs{};
    std::strcpy(jobs.name, "JOBS");
    ULVLIST_node* last = nullptr;   // rows are linked after the last one, without a walk
    if (table != nullptr) {
        ULVLIST_handle_typ rows = table->rows;   // a view: the caller's cursor stays
        ULVLIST_reset(&rows);
        void* data = nullptr;
        std::uint32_t len = 0;
        while (ULVLIST_next_ptr(&rows, &data, &len) == GM_RC_OK) {
            auto* row = static_cast<ULVLIST_handle_typ*>(data);
            ULVLIST_handle_typ fields{};
            ULVLIST_init(&fields);
            char* value = nullptr;
            bool built = true;
            // A row without JOBNAME or JOBCOUNT is no error; the copy just lacks that field. Only
            // a failed append stops the loop.
            if (GM_PARAM_list_get_ptr(row, "JOBNAME", &value) == GM_RC_OK)
                built = GM_PARAM_list_append(&fields, "JOBNAME", value) == GM_RC_OK;
            if (built && GM_PARAM_list_get_ptr(row, "JOBCOUNT", &value) == GM_RC_OK)
                built = GM_PARAM_list_append(&fields, "JOBCOUNT", value) == GM_RC_OK;
            // With last null the row becomes the head of the list; afterwards it goes behind the
            // previous one.
            if (!built || ULV_list_insert_ptr(&jobs.rows, last, &fields, sizeof fields) != GM_RC_OK) {
                // The row did not get into the list, so its fields are freed separately from the
                // rows that the table already owns.
                GM_PARAM_list_clear(&fields);
                BE_COMMON_JCO_table_delete(&jobs);
                BE_COMMON_UpdateError(err, 1, "Failed to insert new row into %s table", "JOBS");
                return 1;
            }
            // The insert does not return the new node, so it is found through the link of the
            // former last node, or through the head after the first insert.
            last = last != nullptr ? last->next : jobs.rows.head;
        }
    }
    const int rc = BE_XBP_confirm_jobs(&jobs, err);
    BE_COMMON_JCO_table_delete(&jobs);
    return rc;
}

// Searches for programs by pattern. Accepting message 101 needs an err record to read the code
// from: with a null err, any non-zero result of the request counts as failure.
int Xbp2::BE_get_program_list(const char* pattern, int max_rows, BE_SAPR3_JCO_table* table, const char* reset,
                              ULVError* err) {
    ContRequestBAPIBasic request(GetAccount(), "BAPI_XBP_REPORT_SEARCH", Get_if_Print_Error());
    request.addStringImportParm("REPORT", xbp_text(pattern));
    request.addStringImportParm("EXTERNAL_USER_NAME", GetOwner());
    request.addIntImportParm("COUNT", max_rows);
    request.addStringImportParm("RESET", xbp_text(reset));
    // SAP's message 101 says that more reports match than were asked for: the list still came.
    if (request.perform(err, 1) != 0 && (err == nullptr || err->code != 101)) return 1;
    if (!xbp_read_reply_table(request, "REPORTS", 0, table, true, err)) return 1;
    // A search without a maximum has nothing more to offer.
    if (max_rows > 0 && ULVLIST_count(&table->rows) == max_rows) {
        ULVLIST_handle_typ more{};
        GM_PARAM_list_set(&more, "NAME", "Additional results...");
        // If the marker row cannot be added it is freed and the search still succeeds, since the
        // real rows are complete without it.
        if (ULVLIST_append(&table->rows, &more, sizeof more) != 1) GM_PARAM_list_clear(&more);
    }
    return 0;
}

int Xbp2::BE_get_external_cmd_list(const char* pattern, int max_rows, BE_SAPR3_JCO_table* table, ULVError* err) {
    BE_TRACE(4, " %s %s: pattern '%s', at most %d rows", "Xbp2", __func__, xbp_text(pattern), max_rows);
    ContRequestBAPIBasic request(GetAccount(), "BAPI_XBP_EXT_COMM_SEARCH", Get_if_Print_Error());
    request.addStringImportParm("COMMAND", xbp_text(pattern));
    request.addStringImportParm("EXTERNAL_USER_NAME", GetOwner());
    if (request.perform(err, 1) != 0) return 1;
    return xbp_read_reply_table(request, "EXT_COMMANDS", 0, table, true, err) ? 0 : 1;
}

int Xbp2::BE_get_event_list(const char* pattern, int, BE_SAPR3_JCO_table* table, ULVError* err) {
    return xbp_get_event_list(*this, pattern, table, err);
}

int Xbp2::BE_ABAP_get_target_server_grp(BE_SAPR3_JCO_table* table, ULVError* err) {
    ContRequestBAPIBasic request(GetAccount(), "BAPI_XBP_GET_CURR_BP_RESOURCES", Get_if_Print_Error());
    request.addStringImportParm("EXTERNAL_USER_NAME", GetOwner());
    if (request.perform(err, 1) != 0) return 1;
    return xbp_read_reply_table(request, "SRVGRP_INFO", 0, table, true, err) ? 0 : 1;
}

int Xbp2::BE_print_format_search(const char* owner, const char* printer, const char* layout_pattern,
                                 BE_SAPR3_JCO_table* table, ULVError* err) {
    BE_TRACE(4, " %s %s: owner '%s'", "Xbp2", __func__, xbp_text(owner));
    ContRequestBAPIBasic request(GetAccount(), "BAPI_XBP_PRINT_FORMAT_SEARCH", Get_if_Print_Error());
    request.addStringImportParm("EXTERNAL_USER_NAME", GetOwner());
    request.addStringImportParm("PRINTER", xbp_text(printer));
    request.addStringImportParm("LAYOUT", xbp_text(layout_pattern));
    if (request.perform(err, 1) != 0) return 1;
    // After a failed read the table is emptied, so the caller never gets part of a list together
    // with an error.
    if (!request.getExportTable("LAYOUTS", table, 0)) {
        BE_COMMON_JCO_table_delete(table);
        BE_COMMON_UpdateError(err, 1, "Failed to retrieve %s table from response XML LAYOUTS_TBL", "LAYOUTS");
        return 1;
    }
    return 0;
}

// Looks for output devices and asks SAP for long names, falling back to the short table.
// *long_names tells the caller which kind of rows came back and has a meaning only when the result
// is 0.
int Xbp2::BE_output_device_search(const char* owner, const char* pattern, BE_SAPR3_JCO_table* table, int* long_names,
                                  ULVError* err) {
    BE_TRACE(4, " %s %s: owner '%s'", "Xbp2", __func__, xbp_text(owner));
    ContRequestBAPIBasic request(GetAccount(), "BAPI_XBP_OUTPUT_DEVICE_SEARCH", Get_if_Print_Error());
    request.addStringImportParm("EXTERNAL_USER_NAME", GetOwner());
    request.addStringImportParm("OUTPUT_DEVICE_SHORT", xbp_text(pattern));
    request.addStringImportParm("RETURN_LONG_NAMES", "X");
    if (request.perform(err, 1) != 0) return 1;
    // Set before the long table is read and put back to 0 only if the short table is used, so
    // after a total failure it is still 1.
    if (long_names != nullptr) *long_names = 1;
    if (request.getExportTable("OUTPUT_DEVICES_LONG", table, 0)) return 0;
    // Rows left by the failed first read must go before the second read fills the same table.
    BE_COMMON_JCO_table_delete(table);
    // A system without long device names answers with the short table only.
    if (request.getExportTable("OUTPUT_DEVICES", table, 0)) {
        if (long_names != nullptr) *long_names = 0;
        return 0;
    }
    BE_COMMON_JCO_table_delete(table);
    BE_COMMON_UpdateError(err, 1, "Failed to retrieve '%s' and '%s' tables from response XML", "OUTPUT_DEVICES_LONG",
                          "OUTPUT_DEVICES");
    return 1;
}

int Xbp2::BE_ABAP_track_list(ULVLIST_handle_typ* jobs, ULVError* err) { return track_list(this, jobs, err); }

// Fills the record from three requests made one after the other: the operating-system version,
// then host name and system type, then the number of CPUs. A field that a reply does not deliver
// keeps its former content, so the caller should pass an initialised record.
int Xbp2::BE_ABAP_get_usage_measurments(BE_SAPR3_usage_measurement* record, ULVError* err) {
    if (record == nullptr) {
        BE_COMMON_UpdateError(err, 1, "No usage measurement record given");
        return 1;
    }
    {
        ContRequestBAPIBasic request(GetAccount(), "GET_PARAMETER", Get_if_Print_Error());
        if (request.perform(err, 0) != 0) return 1;
        char opsystem[52] = "";
        // A reply without this text ends the method with 0, and the two later requests are not
        // made. A missing RFCSI_EXPORT below does the same for the CPU request.
        if (!request.getExportParm("FP_OPSYSTEM", opsystem, 51, nullptr)) return 0;
        const std::string version = os_version_of(opsystem);
        // An empty version does not overwrite what the record holds.
        if (!version.empty()) std::snprintf(record->os_version, sizeof record->os_version, "%s", version.c_str());
    }
    {
        ContRequestBAPIBasic request(GetAccount(), "RFC_SYSTEM_INFO", Get_if_Print_Error());
        if (request.perform(err, 0) != 0) return 1;
        ULVLIST_handle_typ fields{};
        if (!request.getExportStruct("RFCSI_EXPORT", &fields)) {
            GM_PARAM_list_clear(&fields);
            return 0;
        }
        copy_trimmed_field(&fields, "RFCDBHOST", 32, record->physical_host_name);
        copy_trimmed_field(&fields, "RFCOPSYS", 10, record->os_type);
        GM_PARAM_list_clear(&fields);
    }
    ContRequestBAPIBasic request(GetAccount(), "GET_CPU_ALL", Get_if_Print_Error());
    if (request.perform(err, 0) != 0) return 1;
    BE_SAPR3_JCO_table cpus{};
    if (!xbp_read_reply_table(request, "TF_CPU_ALL", 0, &cpus, true, err)) return 1;
    int rc = 0;
    ULVLIST_reset(&cpus.rows);
    void* data = nullptr;
    std::uint32_t length = 0;
    // Only the first row is used. A table without rows is not an error and leaves num_cpu as it
    // was, while a first row without NBR_CPU is one.
    if (ULVLIST_next_ptr(&cpus.rows, &data, &length) == 1) {
        // Room for four characters and the terminator.
        char count[5] = "";
        if (GM_PARAM_list_get(static_cast<ULVLIST_handle_typ*>(data), "NBR_CPU", count, sizeof count) == GM_RC_OK) {
            std::snprintf(record->num_cpu, sizeof record->num_cpu, "%s", count);
        } else {
            BE_COMMON_UpdateError(err, 1, "Failed to retrieve %s from the first row of the %s table", "NBR_CPU",
                                  "TF_CPU_ALL");
            rc = 1;
        }
    }
    BE_COMMON_JCO_table_delete(&cpus);
    return rc;
}

int Xbp2::BE_XBP_get_triggered_events_table(BE_SAPR3_JCO_table* table, const char* select_state, const char* action,
                                            ULVError* err) {
    BE_COMMON_JCO_table_delete(table);   // the history read starts from an empty row list
    ContRequestBAPIBasic request(GetAccount(), "BAPI_XBP_BTC_EVTHISTORY_GET", Get_if_Print_Error());
    request.addStringImportParm("EXTERNAL_USER_NAME", GetOwner());
    request.addStringImportParm("SELECT_STATE", xbp_text(select_state));
    request.addStringImportParm("ACTION", xbp_text(action));
    request.addOrdernoRunno(GetOrderno(), GetRunno());
    if (request.perform(err, 1) != 0) return 1;
    return xbp_read_reply_table(request, "RAISED_EVENTS", 0, table, true, err) ? 0 : 1;
}

int Xbp2::BE_XBP_get_triggered_events_table_filtered(BE_SAPR3_JCO_table* table, const char* event_id,
                                                     char* event_param, const char* select_state,
                                                     const char* action, ULVError* err) {
    BE_COMMON_JCO_table_delete(table);   // the history read starts from an empty row list
    // The caller's parameter loses its trailing white space in place and keeps the leading one;
    // an empty or blank-only parameter matches every event.
    be_request_trim_white_space(event_param);
    // A null parameter is sent as "*" too. Because the trimming above works in place, event_param
    // must point to writable memory and not to a literal.
    const char* param = event_param != nullptr && event_param[0] != '\0' ? event_param : "*";
    ContRequestBAPIBasic request(GetAccount(), "BAPI_XBP_BTC_EVTHISTORY_GET", Get_if_Print_Error());
    request.addStringImportParm("EXTERNAL_USER_NAME", GetOwner());
    request.addStringImportParm("EVENTIDS", xbp_text(event_id));
    request.addStringImportParm("PARAMS", param);
    request.addStringImportParm("SELECT_STATE", xbp_text(select_state));
    request.addStringImportParm("ACTION", xbp_text(action));
    request.addOrdernoRunno(GetOrderno(), GetRunno());
    if (request.perform(err, 1) != 0) return 1;
    return xbp_read_reply_table(request, "RAISED_EVENTS", 0, table, true, err) ? 0 : 1;
}

int Xbp2::BE_XBP_confirm_events(BE_SAPR3_JCO_table* events, ULVError* err) {
    ContRequestBAPIBasic request(GetAccount(), "BAPI_XBP_BTC_EVTHIST_CONFIRM", Get_if_Print_Error());
    request.addStringImportParm("EXTERNAL_USER_NAME", GetOwner());
    // If the table cannot be added the method stops here, before anything is sent to SAP.
    if (!request.addTableParm(events)) {
        BE_COMMON_UpdateError(err, 1, "No table of events to confirm");
        return 1;
    }
    request.addOrdernoRunno(GetOrderno(), GetRunno());
    return request.perform(err, 1) != 0 ? 1 : 0;
}

// The shared worker of the criteria-table methods: show_criteria_table passes "X" and "X",
// clear_criteria_table two blanks, and replace_criteria_table a blank and the caller's show flag.
// A blank append flag replaces SAP's table by the rows sent; "X" adds them to it.
ULVRC Xbp2::modify_intercepted_criteria_table(const char* append, const char* show_content, BE_SAPR3_JCO_table* table,
                                              ULVError* err) {
    if (!is_criteria_flag(append) || !is_criteria_flag(show_content)) {
        BE_COMMON_UpdateError(err, 1, "append_flag <%s> or show_content_flag <%s> are not valid", xbp_text(append),
                              xbp_text(show_content));
        return 1;
    }
    if (table == nullptr) {
        BE_COMMON_UpdateError(err, 1, "No criteria table given");
        return 1;
    }
    // The name is overwritten, so callers may pass a table with any name, as clear_criteria_table
    // does with an unnamed one.
    std::snprintf(table->name, sizeof table->name, "%s", "TBCICPT_TABLE");
    ContRequestBAPIBasic request(GetAccount(), "BAPI_XBP_MODIFY_CRITERIA_TABLE", Get_if_Print_Error());
    request.addStringImportParm("EXTERNAL_USER_NAME", GetOwner());
    request.addStringImportParm("APPEND", append);
    request.addStringImportParm("CONTENTS", show_content);
    if (!request.addTableParm(table)) {
        BE_TRACE_CRIT(" %s %s: the criteria table could not be added to the request", "Xbp2", __func__);
        return 1;
    }
    // On failure the table still holds the rows that were sent, under the new name; it is emptied
    // and refilled only after SAP has accepted them.
    if (request.perform(err, 1) != 0) return 1;
    // The table now is SAP's: what was sent is replaced by what came back.
    BE_COMMON_JCO_table_delete(table);
    ULVLIST_init(&table->rows);
    return xbp_read_reply_table(request, "TBCICPT_TABLE", 0, table, true, err) ? 0 : 1;
}

ULVRC Xbp2::show_criteria_table(BE_SAPR3_JCO_table* table, ULVError* err) {
    if (table == nullptr) {
        BE_COMMON_UpdateError(err, 1, "No criteria table given");
        return 1;
    }
    // The table must be empty because the call below runs in append mode: rows in it would be
    // added to SAP's criteria instead of just being shown.
    if (ULVLIST_count(&table->rows) != 0) {
        BE_COMMON_UpdateError(err, 1, "Internal Table is not empty.");
        return 1;
    }
    // Appending nothing and asking for the contents gives SAP's table back unchanged.
    return modify_intercepted_criteria_table("X", "X", table, err);
}

ULVRC Xbp2::clear_criteria_table(ULVError* err) {
    // Sending no rows with the append flag blank replaces SAP's criteria by nothing. The local
    // table is deleted afterwards, since the reply is read back into it.
    BE_SAPR3_JCO_table empty{};
    const ULVRC rc = modify_intercepted_criteria_table(" ", " ", &empty, err);
    BE_COMMON_JCO_table_delete(&empty);
    return rc;
}

ULVRC Xbp2::replace_criteria_table(const char* show_content, BE_SAPR3_JCO_table* table, ULVError* err) {
    return modify_intercepted_criteria_table(" ", show_content, table, err);
}

ULVRC Xbp2::append_2_criteria_table(const char*, BE_SAPR3_JCO_table*, ULVError*) {
    BE_TRACE(4, " %s %s: nothing is sent", "Xbp2", __func__);
    return 0;
}

int Xbp2::BE_XBP_confirm_one_job(const char* jobname, const char* jobcount, ULVError* err) {
    BE_SAPR3_JCO_table jobs{};
    // Stays 1 when the row cannot be built; that case is only traced and err is not touched.
    int rc = 1;
    if (one_job_table(&jobs, jobname, jobcount))
        rc = BE_XBP_confirm_jobs(&jobs, err);
    else
        BE_TRACE_CRIT("the job row of '%s' (%s) could not be built", jobname != nullptr ? jobname : "",
                      jobcount != nullptr ? jobcount : "");
    // Runs in both cases, because one_job_table can fail after it has set the table up.
    BE_COMMON_JCO_table_delete(&jobs);
    return rc;
}

// Confirms jobs with a caller-chosen confirmation kind, which is sent to SAP unchecked. Unlike
// BE_XBP_confirm_jobs it does not add the order and run numbers to the request.
int Xbp2::BE_XBP_special_confirm_jobs(const char* confirm_flag, BE_SAPR3_JCO_table* jobs, ULVError* err) {
    ContRequestBAPIBasic req(GetAccount(), "BAPI_XBP_SPECIAL_CONFIRM_JOB", Get_if_Print_Error());
    req.addStringImportParm("EXTERNAL_USER_NAME", GetOwner());
    req.addStringImportParm("CONFIRMATION", confirm_flag);
    if (!req.addTableParm(jobs)) {
        BE_TRACE_CRIT("the jobs table could not be added to the special confirmation");
        return 1;
    }
    return req.perform(err, 1) != 0 ? 1 : 0;
}

// Wraps the single job in a "JOBS" table and uses the table version above, in the same way as
// BE_XBP_confirm_one_job does for the ordinary confirmation.
int Xbp2::BE_XBP_special_confirm_one_job(const char* confirm_flag, const char* jobname, const char* jobcount,
                                         ULVError* err) {
    BE_SAPR3_JCO_table jobs{};
    int rc = 1;
    if (one_job_table(&jobs, jobname, jobcount))
        rc = BE_XBP_special_confirm_jobs(confirm_flag, &jobs, err);
    else
        BE_TRACE_CRIT("the job row of '%s' (%s) could not be built", jobname != nullptr ? jobname : "",
                      jobcount != nullptr ? jobcount : "");
    BE_COMMON_JCO_table_delete(&jobs);
    return rc;
}

// The common end of the ordinary confirmations: BE_XBP_confirm_one_job comes here with one row and
// BE_select_external_jobs with a copied list. The table stays the caller's to delete.
int Xbp2::BE_XBP_confirm_jobs(BE_SAPR3_JCO_table* jobs, ULVError* err) {
    ContRequestBAPIBasic req(GetAccount(), "BAPI_XBP_CONFIRM_JOB", Get_if_Print_Error());
    req.addStringImportParm("EXTERNAL_USER_NAME", GetOwner());
    if (!req.addTableParm(jobs)) {
        BE_TRACE_CRIT("the jobs table could not be added to the confirmation");
        return 1;
    }
    req.addOrdernoRunno(GetOrderno(), GetRunno());
    return req.perform(err, 1) != 0 ? 1 : 0;
}

const char* Xbp2::get_event_id_param_name() { return "EVENTID"; }

const char* Xbp2::get_event_parm_param_name() { return "EVENTPARM"; }

const char* Xbp2::get_raise_event_function_name() { return "BAPI_XBP_EVENT_RAISE"; }

int Xbp2::BE_XBP_update_print_and_arc_params(int step, AttrList* request, ULVLIST_handle_typ* print_params,
                                             ULVLIST_handle_typ* archive_params, ULVError* err) {
    // Reads the step attributes described by kAdditions; the archive flag in each entry decides
    // which of the two lists the value is meant for. The element count is computed, so a new entry
    // needs no change here.
    if (int rc = read_step_params(kAdditions, static_cast<int>(sizeof kAdditions / sizeof kAdditions[0]), step,
                                  request, print_params, archive_params, err);
        rc != 0)
        return rc;
    // These three values do not come from the request. They are set after the attributes are read
    // and so win over whatever the list held under the same keys.
    set_pair(print_params, "PRDSN", "LIST1S");
    set_pair(print_params, "PTYPE", "TEXT");
    set_pair(print_params, "PRIOT", "5");
    return 0;
}

// Marks the full key lists with "X", whether or not the step gave a value for a key. The result is
// 0 even if a pair could not be set, which only the trace shows.
int Xbp2::BE_XBP_add_mask_print_and_arc_params(ULVLIST_handle_typ* print_mask, ULVLIST_handle_typ* archive_mask) {
    for (const char* key : kPrintMask) set_pair(print_mask, key, "X");
    for (const char* key : kArchiveMask) set_pair(archive_mask, key, "X");
    return 0;
}

int Xbp2::BE_XBP_update_extended_params(const char*, const char*, int, AttrList*, ULVError*) { return 0; }

int Xbp2::BE_XBP_ext_print_params(const char*, const char*, int, BE_SAPR3_job_step*, ULVError*) { return 0; }

// Gets the number of child jobs and, when a table is given, their rows. A caller that needs only
// the number passes a null table and gets 0 back without the rows being read.
int Xbp2::BE_XBP_job_children_get(const char* jobname, const char* jobcount, const char* selection, int* children,
                                   BE_SAPR3_JCO_table* table, ULVError* err) {
    ContRequestBAPIBasic req(GetAccount(), "BAPI_XBP_JOB_CHILDREN_GET", Get_if_Print_Error());
    req.addStringImportParm("JOBNAME", xbp_text(jobname));
    req.addStringImportParm("JOBCOUNT", xbp_text(jobcount));
    req.addStringImportParm("SELECTION", xbp_text(selection));
    req.addStringImportParm("EXTERNAL_USER_NAME", GetOwner());
    if (req.perform(err, 1) != 0) return 1;
    char number[31] = "";
    const bool reported = req.getExportParm("NR_OF_CHILDREN", number, 30, nullptr);
    // A reply without the number counts as no children, and atoi also gives 0 for a text that does
    // not start with a number.
    if (children != nullptr) *children = reported ? std::atoi(number) : 0;
    if (table == nullptr) return 0;
    BE_COMMON_JCO_table_delete(table);   // the caller's rows are replaced
    return xbp_read_reply_table(req, "JOB_CHILDREN", 0, table, true, err) ? 0 : 1;
}

int Xbp2::BE_XBP_job_list_status_get(BE_SAPR3_JCO_table* job_list, BE_SAPR3_JCO_table* result, ULVError* err) {
    ContRequestBAPIBasic req(GetAccount(), "BAPI_XBP_JOBLIST_STATUS_GET", Get_if_Print_Error());
    req.addStringImportParm("EXTERNAL_USER_NAME", GetOwner());
    if (!req.addTableParm(job_list)) {
        // When the list cannot be added its rows are freed here, so after this failure the caller
        // finds job_list empty.
        if (job_list != nullptr) BE_COMMON_JCO_table_delete(job_list);
        BE_COMMON_UpdateError(err, 1, "Failed to add '%s' table as table parameter", "JOBLIST");
        return 1;
    }
    if (req.perform(err, 1) != 0) return 1;
    // The old rows go only once SAP has answered, so a failed request leaves result as it was.
    if (result != nullptr) BE_COMMON_JCO_table_delete(result);   // the caller's rows are replaced
    return xbp_read_reply_table(req, "JOBLIST", 0, result, true, err) ? 0 : 1;
}

const char* Xbp2::get_job_list_param_name() { return "JOBLIST"; }

const char* Xbp2::get_track_list_function_name() { return "BAPI_XBP_JOBLIST_STATUS_GET"; }

// Takes the status and the child flag from a row of the job list. Both fields must be there before
// anything is written, so a failing call leaves the job record unchanged.
int Xbp2::BE_XBP_get_stat(BE_TRACK_job* job, ULVLIST_handle_typ* row, ULVError*) {
    char* status = nullptr;
    char* has_child = nullptr;
    if (job == nullptr || GM_PARAM_list_get_ptr(row, "STATUS", &status) != GM_RC_OK ||
        GM_PARAM_list_get_ptr(row, "HAS_CHILD", &has_child) != GM_RC_OK)
        return 1;
    // Only the first character counts. An empty field gives an empty string, as the character
    // copied is then the terminator itself.
    job->sapr3_job_status[0] = status[0];
    job->sapr3_job_status[1] = '\0';
    job->has_child[0] = has_child[0];
    job->has_child[1] = '\0';
    return 0;
}

bool Xbp2::job_select_has_selection_param() { return true; }

// The object is this version object itself (BE_ABAP_track_list passes it).
int Xbp2::track_list(Kestrio*, ULVLIST_handle_typ* jobs, ULVError* err) { return track_list_query(jobs, true, err); }

// ---- Variants

namespace {

constexpr const char kDashes45[] = "---------------------------------------------";
// The two builders that work from the request's attribute groups look at no more than this many
// current rows.
constexpr int kVariantRowsMax = 1000;
// The listings of old and new parameters in the job output end after this many rows; the rows sent
// to SAP are not limited by it.
constexpr int kListedRowsMax = 999;

// The row field names of one XBP interface.
struct RowNames {
    const char* name;
    const char* kind;
    const char* sign;
    const char* option;
    const char* low;
    const char* high;
};
constexpr RowNames kNames20{"SELNAME", "KIND", "SIGN", "OPTION", "LOW", "HIGH"};
constexpr RowNames kNames30{"PNAME", "PKIND", "PSIGN", "POPTION", "PLOW", "PHIGH"};

// Only the exact text "3.0" selects the P names; any other version gets the XBP 2.0 names. The
// reference is to a constant that lives as long as the program, so VariantChange can keep it.
const RowNames& names_of(const std::string& version) { return version == "3.0" ? kNames30 : kNames20; }

void upper(std::string& text) {
    for (char& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
}

void upper_in_place(char* text) {
    if (text == nullptr) return;
    for (; *text != '\0'; ++text) *text = static_cast<char>(std::toupper(static_cast<unsigned char>(*text)));
}

// Removes trailing blanks only; leading ones and tabs stay.
std::string unpadded(std::string text) {
    while (!text.empty() && text.back() == ' ') text.pop_back();
    return text;
}

std::string padded(std::string text, std::size_t width) {
    // A text that is already longer than the width is returned whole, not cut.
    if (text.size() < width) text.append(width - text.size(), ' ');
    return text;
}

// A field of a row; empty when missing.
std::string field_of(ULVLIST_handle_typ* row, const char* key, bool* present = nullptr) {
    // The text is copied, so the result stays valid after the row is freed. The optional flag lets
    // a caller tell a missing field from an empty one, which both come back as an empty string.
    char* found = nullptr;
    const bool has = GM_PARAM_list_get_ptr(row, key, &found) == GM_RC_OK && found != nullptr;
    if (present != nullptr) *present = has;
    return has ? std::string(found) : std::string();
}

// Copies the fields of the current row present under the given names, in SAP's order.
void copy_row(ULVLIST_handle_typ* row, ULVLIST_handle_typ* current, const RowNames& to) {
    // The source names are always those of XBP 2.0, since the current rows come from
    // RS_VARIANT_CONTENTS_RFC whatever the account's version. Only the target names vary: LOW is
    // written as LOW or as PLOW.
    const std::pair<const char*, const char*> fields[] = {{"SELNAME", to.name}, {"KIND", to.kind},
                                                          {"LOW", to.low},      {"HIGH", to.high},
                                                          {"SIGN", to.sign},    {"OPTION", to.option}};
    for (const auto& [from, name] : fields) {
        char* value = nullptr;
        if (GM_PARAM_list_get_ptr(current, from, &value) == GM_RC_OK && value != nullptr) set_pair(row, name, value);
    }
}

// Hands a row list to the table; false (the row freed) when it cannot be appended.
bool append_row(BE_SAPR3_JCO_table* table, ULVLIST_handle_typ* row) {
    // In both outcomes the caller is done with the row: it belongs to the table after a success
    // and has been freed after a failure. Clearing it again in the caller would free it twice.
    if (ULVLIST_append(&table->rows, row, static_cast<int>(sizeof *row)) == GM_RC_OK) return true;
    BE_TRACE_CRIT("could not add a row to table '%s'", table->name);
    GM_PARAM_list_clear(row);
    return false;
}

// The rows of a table in order, as pointers into it.
std::vector<ULVLIST_handle_typ*> rows_of(BE_SAPR3_JCO_table* table, int max) {
    // The pointers lead into the table's own storage and are valid only until its rows are
    // deleted. The walk moves the table's cursor, and entries too short to be a field list are
    // skipped.
    std::vector<ULVLIST_handle_typ*> rows;
    ULVLIST_reset(&table->rows);
    void* data = nullptr;
    std::uint32_t len = 0;
    while (static_cast<int>(rows.size()) < max && ULVLIST_next_ptr(&table->rows, &data, &len) == 1) {
        if (len >= sizeof(ULVLIST_handle_typ)) rows.push_back(static_cast<ULVLIST_handle_typ*>(data));
    }
    return rows;
}

bool selection_option(const std::string& option) {
    // BT and NB are missing on purpose of the callers' logic: they need two bounds and are treated
    // as ranges.
    static const char* const kOptions[] = {"EQ", "NE", "GT", "LT", "GE", "CP", "NP", "LE"};
    for (const char* o : kOptions)
        if (option == o) return true;
    return false;
}

// The XBP version of the request's account; "2.0" when it cannot be read.
std::string account_xbp_version(AttrList* request) {
    char version[64] = "2.0";
    // The lookup gets its own error record, so a failure leads to "2.0" without disturbing the
    // caller's err.
    ULVError scratch{};
    if (request != nullptr && BE_COMMON_get_xbpVersion_from_AccountFile(request, version, &scratch) == 0 &&
        version[0] != '\0')
        return version;
    return "2.0";
}

// Builds the new row of matched group `group` of step `step` by the field rules; 0, or 1 with
// err filled (a missing TYPE keeps what err holds).
int group_row(AttrList* request, int step, int group, ULVLIST_handle_typ* current, const RowNames& to,
              BE_SAPR3_JCO_table* out, ULVError* err) {
    // TYPE decides what is read. "Simple" needs VALUE, "Selection" needs VALUE, SIGN and OPTION,
    // and "Range" needs SIGN, OPTION, LOW and HIGH. Any other type reads all of these and is then
    // refused.
    std::string value;
    bool present = false;
    std::string key;
    auto too_long = [&]() {
        BE_COMMON_UpdateError(err, 1, ">>>ERROR: The keyword '%s' was not found.", key.c_str());
        return 1;
    };
    ULVError scratch{};
    // The default is to modify: a MODIFY attribute that is missing or cannot be read counts as
    // "X", and its error goes into a scratch record. Only a readable value other than "X" or "x"
    // keeps the current content.
    std::string modify = "X";
    if (Xbp::variant_group_value(request, step, group, "MODIFY", 1, false, value, present, key, &scratch) == 0 &&
        present) {
        modify = value;
        upper(modify);
    }
    const bool modified = modify == "X";

    if (Xbp::variant_group_value(request, step, group, "NAME", 8, false, value, present, key, err) != 0) return 1;
    std::string name = value;
    upper(name);
    name = unpadded(name);

    if (Xbp::variant_group_value(request, step, group, "TYPE", 9, false, value, present, key, err) != 0 || !present)
        return 1;
    const std::string type = value;

    // These blanks are what is sent when an attribute is missing: 214 for the value, one for the
    // sign, two for the option and one for the lower bound.
    std::string val(214, ' ');
    std::string sign = " ";
    std::string option = "  ";
    std::string low = " ";
    std::string high;
    if (type != "Range") {
        if (Xbp::variant_group_value(request, step, group, "VALUE", 214, false, value, present, key, err) != 0)
            return too_long();
        // Values are filled up with blanks to the full field width, so "10" is sent as two digits
        // and 212 blanks.
        if (present) val = padded(value, 214);
    }
    if (type != "Simple") {
        if (Xbp::variant_group_value(request, step, group, "SIGN", 1, false, value, present, key, err) != 0)
            return too_long();
        if (present) sign = padded(value, 1);
        if (Xbp::variant_group_value(request, step, group, "OPTION", 2, false, value, present, key, err) != 0)
            return too_long();
        if (present) option = padded(value, 2);
        // Sign and option may be given in lower case: "i" and "bt" become "I" and "BT". Values are
        // not changed in this way.
        upper(sign);
        upper(option);
    }
    if (type != "Simple" && type != "Selection") {
        if (Xbp::variant_group_value(request, step, group, "LOW", 214, false, value, present, key, err) != 0)
            return too_long();
        if (present) low = padded(value, 214);
        if (Xbp::variant_group_value(request, step, group, "HIGH", 214, true, value, present, key, err) != 0)
            return too_long();
        high = padded(value, 214);
        // An unknown type is refused before the row is created, so there is nothing to free at
        // this point.
        if (type != "Range") {
            BE_COMMON_UpdateError(err, 1, "type '%s' is not supported", type.c_str());
            return 1;
        }
    }

    ULVLIST_handle_typ row{};
    ULVLIST_init(&row);
    // Carries one field of the current row into the new row, from its XBP 2.0 name to the name in
    // use. A field that the current row lacks is left out and not sent as blank.
    auto keep = [&](const char* from, const char* to_name) {
        char* v = nullptr;
        if (GM_PARAM_list_get_ptr(current, from, &v) == GM_RC_OK && v != nullptr) set_pair(&row, to_name, v);
    };
    if (type == "Simple") {
        // Even for an unmodified group TYPE selects the fields that are carried over: "Simple"
        // keeps only the name and LOW.
        if (modified) {
            set_pair(&row, to.name, name.c_str());
            set_pair(&row, to.low, val.c_str());
        } else {
            keep("SELNAME", to.name);
            keep("LOW", to.low);
        }
        set_pair(&row, to.kind, "P");
    } else if (type == "Selection") {
        if (modified) {
            set_pair(&row, to.name, name.c_str());
            set_pair(&row, to.sign, sign.c_str());
            set_pair(&row, to.option, option.c_str());
            set_pair(&row, to.low, val.c_str());
        } else {
            keep("SELNAME", to.name);
            keep("SIGN", to.sign);
            keep("OPTION", to.option);
            keep("LOW", to.low);
        }
        // The kind follows from TYPE and not from the current row: "P" for "Simple", "S" for both
        // "Selection" and "Range".
        set_pair(&row, to.kind, "S");
    } else {
        if (modified) {
            set_pair(&row, to.name, name.c_str());
            set_pair(&row, to.sign, sign.c_str());
            set_pair(&row, to.option, option.c_str());
            set_pair(&row, to.low, low.c_str());
            set_pair(&row, to.high, high.c_str());
        } else {
            keep("SELNAME", to.name);
            keep("SIGN", to.sign);
            keep("OPTION", to.option);
            keep("LOW", to.low);
            keep("HIGH", to.high);
        }
        set_pair(&row, to.kind, "S");
    }
    append_row(out, &row);
    return 0;
}

// A current row carried into the new table unchanged, under the names in use.
void keep_row(BE_SAPR3_JCO_table* out, ULVLIST_handle_typ* current, const RowNames& to) {
    ULVLIST_handle_typ row{};
    ULVLIST_init(&row);
    copy_row(&row, current, to);
    append_row(out, &row);
}

}  // namespace

// Reads the parameter rows of a variant into table and its text into description. Both
// BE_XBP2_copy_variant and VariantChange start from this. The result depends on the rows alone, so
// a 0 can come with a message in err about the description.
int Xbp2::BE_variant_show(const char* program, const char* variant, char* description, BE_SAPR3_JCO_table* table,
                          char* text_form, ULVError* err) {
    ContRequestBAPIBasic req(GetAccount(), "RS_VARIANT_CONTENTS_RFC", Get_if_Print_Error());
    req.addStringImportParm("REPORT", xbp_text(program));
    req.addStringImportParm("VARIANT", xbp_text(variant));
    req.addStringImportParm("MOVE_OR_WRITE", "");
    if (req.perform(err, 1) != 0) {
        // The general message is used only when the request left no text in err, so a more precise
        // one from SAP survives.
        if (err != nullptr && err->text[0] == '\0')
            BE_COMMON_UpdateError(err, 1, "Show Variant action FAILED: \n\tProgram:'%s'\n\tVariant:'%s'",
                                  xbp_text(program), xbp_text(variant));
        return 1;
    }
    if (text_form != nullptr) *text_form = 'N';
    // The long table is preferred, but only if it has rows. An empty or missing VALUTABL leads to
    // VALUTAB, which reuses the same caller table.
    const bool long_rows = req.getExportTable("VALUTABL", table, 0) && ULVLIST_count(&table->rows) > 0;
    if (!long_rows && !req.getExportTable("VALUTAB", table, 0)) {
        BE_COMMON_JCO_table_delete(table);
        BE_COMMON_UpdateError(err, 1, "Failed to retrieve '%s' table from response XML", "VALUTAB");
        return 1;
    }
    // Without a description the rows still stand: the text read's failure stays in err only.
    if (BE_XBP2_variant_text(program, variant, description, err) != 0)
        BE_TRACE(1, " the description of variant '%s' of '%s' could not be read", xbp_text(variant),
                 xbp_text(program));
    return 0;
}

// Fetches the text of a variant and removes its trailing blanks. The description buffer must hold
// 31 bytes, for at most 30 characters and the terminator; it is written only on success.
int Xbp2::BE_XBP2_variant_text(const char* program, const char* variant, char* description, ULVError* err) {
    if (program == nullptr) return BE_COMMON_UpdateError(err, 1, "Program parameter is NULL"), 1;
    if (variant == nullptr) return BE_COMMON_UpdateError(err, 1, "Variant parameter is NULL"), 1;
    if (description == nullptr) return BE_COMMON_UpdateError(err, 1, "Variant Text parameter is NULL"), 1;
    ContRequestBAPIBasic req(GetAccount(), "RS_VARIANT_TEXT_RFC", Get_if_Print_Error());
    req.addStringImportParm("CURR_REPORT", program);
    req.addStringImportParm("LANGU", GetLang());
    req.addStringImportParm("VARIANT", variant);
    req.addOrdernoRunno(GetOrderno(), GetRunno());
    if (req.perform(err, 1) != 0) return 1;
    char text[31] = "";
    if (!req.getExportParm("V_TEXT", text, 30, err)) return 1;
    std::strcpy(description, unpadded(text).c_str());
    return 0;
}

// Copies the current row's fields under the XBP 2.0 names. The two methods that follow do the same
// with the 3.0 names and with names chosen by a version text; in all three the row stays with the
// caller.
int Xbp2::BE_XBP2_add_new_var_param(ULVLIST_handle_typ* row, ULVLIST_handle_typ* current) {
    copy_row(row, current, kNames20);
    return 0;
}

int Xbp2::BE_XBP2_add_new_var_param_xbp3(ULVLIST_handle_typ* row, ULVLIST_handle_typ* current) {
    copy_row(row, current, kNames30);
    return 0;
}

int Xbp2::BE_XBP2_add_new_var_param_var_mod_by_name(ULVLIST_handle_typ* row, ULVLIST_handle_typ* current,
                                                    const char* version) {
    copy_row(row, current, names_of(xbp_text(version)));
    return 0;
}

// Merges the request's attribute groups into the current rows by order. A row that does not match
// the next group is kept, and the group waits for the following row. Rows A, B, C with groups 1 =
// B and 2 = C: A is kept, B takes group 1 and C takes group 2. Groups must therefore be in the
// order of the rows.
int Xbp2::BE_XBP2_extract_variant_params_from_extracted_format(AttrList* request, BE_SAPR3_JCO_table* new_table,
                                                               BE_SAPR3_JCO_table* current, int step_counter,
                                                               ULVError* err) {
    const RowNames& to = names_of(account_xbp_version(request));
    int passed_over = 0;
    int r = 0;
    for (ULVLIST_handle_typ* row : rows_of(current, kVariantRowsMax)) {
        ++r;
        // Each kept row shifts the numbering by one, so g is always the first group not yet used.
        // In the example above, row B is r = 2 with one row passed over, which gives group 1.
        const int g = r - passed_over;
        std::string name;
        bool present = false;
        std::string key;
        // A name that is too long would hold back every later group: it is refused.
        if (Xbp::variant_group_value(request, step_counter, g, "NAME", 8, false, name, present, key, err) != 0)
            return 1;
        upper(name);
        name = unpadded(name);
        const std::string selname = field_of(row, "SELNAME");
        // The group's name needs only to be the beginning of SELNAME, so "P_DAT" matches "P_DATE".
        // An empty name, as after the last group, matches nothing: without this test it would
        // match every row, and here it keeps all remaining rows.
        if (name.empty() || selname.compare(0, name.size(), name) != 0) {
            keep_row(new_table, row, to);
            ++passed_over;
            continue;
        }
        if (int rc = group_row(request, step_counter, g, row, to, new_table, err); rc != 0) return rc;
    }
    return 0;
}

// Merges by name instead of order, so the groups may come in any sequence. Rows without a group of
// their name are kept, groups without a row add nothing, and several rows with the same SELNAME
// all take the same group.
int Xbp2::BE_XBP2_modify_variants(AttrList* request, BE_SAPR3_JCO_table* new_table, BE_SAPR3_JCO_table* current,
                                  int step_counter, ULVError* err) {
    const RowNames& to = names_of(account_xbp_version(request));
    // The groups' names, read once: upper-cased NAME -> the first group of that name. Too long
    // names are passed over; the first group without a name ends the list.
    std::unordered_map<std::string, int> groups;
    for (int g = 1;; ++g) {
        std::string name;
        bool present = false;
        std::string key;
        ULVError scratch{};
        const int rc = Xbp::variant_group_value(request, step_counter, g, "NAME", 8, false, name, present, key,
                                                &scratch);
        // The loop goes on after any failed read and ends only at a group that can be read and has
        // no name.
        if (rc != 0) continue;
        if (!present) break;
        upper(name);
        // emplace does not replace an existing entry, which is what makes the first of two groups
        // with the same name win.
        groups.emplace(unpadded(name), g);
    }
    for (ULVLIST_handle_typ* row : rows_of(current, kVariantRowsMax)) {
        std::string selname = field_of(row, "SELNAME");
        // The whole name is compared here, in upper case, and not just its beginning as in the
        // merge by order.
        upper(selname);
        const auto match = groups.find(selname);
        if (match == groups.end()) {
            keep_row(new_table, row, to);
            continue;
        }
        if (int rc = group_row(request, step_counter, match->second, row, to, new_table, err); rc != 0) return rc;
    }
    return 0;
}

// Splits the text of a change slot into the parts of record. Kind "P" takes VALUE as it stands.
// For kind "S", "I,BT,10 => 20" becomes a range with LOW "10" and HIGH "20", and "I,EQ,5" becomes
// a selection with VALUE "5".
int Xbp2::BE_XBP2_extract_variant_params_from_string(variant_param_record* record, const char* kind, ULVError* err) {
    if (kind == nullptr || kind[0] == '\0') {
        BE_COMMON_UpdateError(err, 1, "No Parameter Type");
        return 1;
    }
    if (std::strcmp(kind, "P") == 0) {
        std::strcpy(record->TYPE, "Simple");
        return 0;
    }
    if (std::strcmp(kind, "S") != 0) {
        BE_COMMON_UpdateError(err, 1, "Value '%s' is not valid for key '%s'.", kind, "parameter kind");
        return 1;
    }
    // strnlen keeps the read inside the field even if VALUE fills it without a terminator. Working
    // on a copy also lets VALUE be overwritten below.
    std::string text(record->VALUE, strnlen(record->VALUE, sizeof record->VALUE));
    for (char& c : text)
        if (c == ',') c = ' ';
    std::vector<std::string> tokens;
    // Commas were turned into blanks, so both separate the parts and several in a row count as
    // one. Each value is thus a single word without blanks or commas.
    for (std::size_t at = 0; at < text.size();) {
        const std::size_t start = text.find_first_not_of(' ', at);
        if (start == std::string::npos) break;
        const std::size_t end = text.find(' ', start);
        tokens.push_back(text.substr(start, end == std::string::npos ? std::string::npos : end - start));
        at = end == std::string::npos ? text.size() : end;
    }
    // Sign, option and one value are the least that is needed, and the sign must be exactly "I" or
    // "E" in upper case.
    if (tokens.size() < 3 || (tokens[0] != "I" && tokens[0] != "E")) return 1;
    const std::string& option = tokens[1];
    // A range needs five parts with "=>" as the fourth. BT or NB with fewer parts falls through to
    // selection_option, which does not know them, and is refused.
    if ((option == "BT" || option == "NB") && tokens.size() >= 5 && tokens[3] == "=>") {
        std::strcpy(record->TYPE, "Range");
        BE_COMMON_copy_cut(record->LOW, sizeof record->LOW, tokens[2].c_str());
        BE_COMMON_copy_cut(record->HIGH, sizeof record->HIGH, tokens[4].c_str());
    } else if (selection_option(option)) {
        std::strcpy(record->TYPE, "Selection");
        BE_COMMON_copy_cut(record->VALUE, sizeof record->VALUE, tokens[2].c_str());
    } else {
        return 1;
    }
    BE_COMMON_copy_cut(record->SIGN, sizeof record->SIGN, tokens[0].c_str());
    BE_COMMON_copy_cut(record->OPTION, sizeof record->OPTION, option.c_str());
    return 0;
}

// Writes one parameter row to the job output. It serves the current rows and the new ones alike,
// because it accepts the field names of both XBP versions.
int Xbp2::BE_XBP2_print_to_sysout(ULVLIST_handle_typ* row, const char*, AttrList*, int number, const char* path,
                                  ULVError* err) {
    // The 3.0 name is tried first, and the 2.0 name only when that field is missing. A 3.0 field
    // that is present but empty is used as empty.
    auto field = [row](const char* name30, const char* name20, std::size_t width) {
        bool present = false;
        std::string v = field_of(row, name30, &present);
        if (!present) v = field_of(row, name20);
        return v.substr(0, width);
    };
    const std::string name = unpadded(field("PNAME", "SELNAME", 8));
    const std::string kind = unpadded(field("PKIND", "KIND", 1));
    const std::string option = unpadded(field("POPTION", "OPTION", 2));
    const std::string sign = unpadded(field("PSIGN", "SIGN", 1));
    auto trimmed = [](const std::string& v) {
        const std::size_t first = v.find_first_not_of(" \t\r\n");
        if (first == std::string::npos) return std::string();
        return v.substr(first, v.find_last_not_of(" \t\r\n") - first + 1);
    };
    const std::string low = trimmed(field("PLOW", "LOW", 214));
    const std::string high = trimmed(field("PHIGH", "HIGH", 214));
    char line[1024];
    if (kind == "P") {
        std::snprintf(line, sizeof line, "Parameter %d: %s=%s\n", number, name.c_str(), low.c_str());
    } else if (kind == "S") {
        // A row with a single-value option, or without an upper bound, is written as "Parameter 2:
        // S_NUM=I,EQ,5". Otherwise both bounds are shown, as in "Parameter 2: S_NUM=I,BT,10 =>
        // 20".
        if (selection_option(option) || high.empty())
            std::snprintf(line, sizeof line, "Parameter %d: %s=%s,%s,%s\n", number, name.c_str(), sign.c_str(),
                          option.c_str(), low.c_str());
        else
            std::snprintf(line, sizeof line, "Parameter %d: %s=%s,%s,%s => %s\n", number, name.c_str(), sign.c_str(),
                          option.c_str(), low.c_str(), high.c_str());
    } else {
        BE_COMMON_UpdateError(err, 1, "NO parameters TYPE/PTYPE indication");
        return 1;
    }
    return BE_COMMON_update_sysout(path, line, err);
}

// Reads the name and kind of each parameter of a variant into kinds, which must have
// BE_VARIANT_KINDS_MAX entries. Entries past the last row are not touched, so the caller has to
// clear the array first.
int Xbp2::BE_XBP2_get_variant_type(const char* program, const char* variant, variant_kind_entry* kinds,
                                   ULVError* err) {
    ContRequestBAPIBasic req(GetAccount(), "RS_VARIANT_CONTENTS_RFC", Get_if_Print_Error());
    req.addStringImportParm("REPORT", xbp_text(program));
    req.addStringImportParm("VARIANT", xbp_text(variant));
    req.addOrdernoRunno(GetOrderno(), GetRunno());
    if (req.perform(err, 1) != 0) return 1;
    BE_SAPR3_JCO_table rows{};
    if (!xbp_read_reply_table(req, "VALUTAB", 0, &rows, true, err)) return 1;
    int n = 0;
    for (ULVLIST_handle_typ* row : rows_of(&rows, ULVLIST_count(&rows.rows))) {
        // Rows beyond the array are dropped with a trace and the result is still 0. VariantChange
        // then finds no kind for such a parameter and refuses a slot that names it.
        if (n == BE_VARIANT_KINDS_MAX) {
            BE_TRACE(1, " variant '%s' of '%s' has more than %d parameters: the rest have no kind", xbp_text(variant),
                     xbp_text(program), BE_VARIANT_KINDS_MAX);
            break;
        }
        bool present = false;
        const std::string kind = field_of(row, "KIND", &present);
        if (present) BE_COMMON_copy_cut(kinds[n].kind, sizeof kinds[n].kind, kind.c_str());
        const std::string name = field_of(row, "SELNAME", &present);
        if (present) BE_COMMON_copy_cut(kinds[n].name, sizeof kinds[n].name, name.c_str());
        ++n;
    }
    // The row pointers from rows_of end here; the names and kinds have been copied out before.
    BE_COMMON_JCO_table_delete(&rows);
    return 0;
}

// On XBP 3.0 a single call makes the copy within SAP, while BE_XBP2_copy_variant has to read the
// source and create the target from it.
int Xbp2::BE_XBP3_copy_variant(const char* program, const char* source_variant, const char* target_variant,
                               ULVError* err) {
    ContRequestBAPIBasic req(GetAccount(), "BAPI_XBP_VARIANT_COPY", Get_if_Print_Error());
    req.addStringImportParm("ABAP_PROGRAM_NAME", xbp_text(program));
    req.addStringImportParm("SOURCE_VARIANT", xbp_text(source_variant));
    req.addStringImportParm("TARGET_VARIANT", xbp_text(target_variant));
    req.addStringImportParm("EXTERNAL_USER_NAME", GetOwner());
    return req.perform(err, 1) != 0 ? 1 : 0;
}

namespace {

// A mandatory field of VARI_DESC: false (err code 0 and the message) when it is empty.
bool desc_field(ULVLIST_handle_typ* desc, const char* key, std::string value, bool to_upper, const char* message,
                ULVError* err) {
    // The message comes with code 0, so callers have to go by the false result and not by the
    // error code.
    if (value.empty()) {
        BE_COMMON_UpdateError(err, 0, "%s", message);
        return false;
    }
    if (to_upper) upper(value);
    set_pair(desc, key, value.c_str());
    return true;
}

// The VARI_TEXT table of one description.
void text_table(BE_SAPR3_JCO_table* table, const char* client, const char* language, const char* program,
                const char* variant, const char* text) {
    // The name is also a sign that the table was filled: BE_XBP2_copy_variant sends the table only
    // when its name is not empty.
    std::strcpy(table->name, "VARI_TEXT");
    ULVLIST_handle_typ row{};
    ULVLIST_init(&row);
    set_pair(&row, "MANDT", client);
    set_pair(&row, "LANGU", language);
    set_pair(&row, "REPORT", program);
    set_pair(&row, "VARIANT", variant);
    set_pair(&row, "VTEXT", text);
    append_row(table, &row);
}

}  // namespace

// Copies a variant by reading the source's rows and text and creating the target with them. The
// result starts as 1 and can become 0 only through the create request, so a failed read or a
// missing mandatory field gives 1. The cleanup at the end runs on all paths.
int Xbp2::BE_XBP2_copy_variant(const char* program, const char* source_variant, const char* target_variant,
                               char (*)[BE_VARIANT_SLOT_SIZE], AttrList*, ULVError* err) {
    BE_SAPR3_JCO_table contents{};
    BE_SAPR3_JCO_table text{};
    ULVLIST_handle_typ desc{};
    ULVLIST_init(&desc);
    char description[31] = "";
    int rc = 1;
    if (BE_variant_show(program, source_variant, description, &contents, nullptr, err) == 0) {
        // The rows were read as a reply table and are sent back as they are; only the table name
        // has to become the one the create request uses.
        std::strcpy(contents.name, "VARI_CONTENTS");
        // The checks run in this order and stop at the first empty field, so err names that one.
        const bool complete =
            desc_field(&desc, "MANDT", GetClient(), false, "Client is mandatory in copy or modify", err) &&
            desc_field(&desc, "REPORT", xbp_text(program), true, "Program Name is mandatory in copy or modify", err) &&
            desc_field(&desc, "VARIANT", xbp_text(target_variant), true, "Variant Name is mandatory in copy or modify",
                       err);
        if (complete) {
            set_pair(&desc, "ENVIRONMNT", "A");
            set_pair(&desc, "VERSION", "1");
        }
        if (complete &&
            desc_field(&desc, "ENAME", GetOwner(), true, "SAP R3 User Name is mandatory in copy or modify", err) &&
            desc_field(&desc, "MLANGU", GetLang(), true, "Language is mandatory in copy or modify", err)) {
            // Without a text, for instance because its read failed, the variant is created without
            // a VARI_TEXT table.
            if (description[0] != '\0')
                text_table(&text, GetClient(), GetLang(), xbp_text(program), xbp_text(target_variant), description);
            ContRequestBAPIBasic req(GetAccount(), "RS_CREATE_VARIANT_RFC", Get_if_Print_Error());
            req.addStringImportParm("CURR_REPORT", xbp_text(program));
            req.addStringImportParm("CURR_VARIANT", xbp_text(target_variant));
            req.addStructImportParm("VARI_DESC", &desc);
            req.addTableParm(&contents);
            if (text.name[0] != '\0') req.addTableParm(&text);
            rc = req.perform(err, 1) != 0 ? 1 : 0;
        }
    }
    BE_COMMON_JCO_table_delete(&contents);
    BE_COMMON_JCO_table_delete(&text);
    GM_PARAM_list_clear(&desc);
    return rc;
}

namespace {

// Over-long parts of a change slot ("NAME=VALUE", the name up to 8 characters and the value up
// to 214) are refused before anything is asked of SAP; 0, or 1 with err filled.
int refuse_overlong_slots(char (*slots)[BE_VARIANT_SLOT_SIZE], ULVError* err) {
    // Slots are numbered from 1; slot 0 is not looked at, here or in values_from_slots.
    for (int i = 1; i < BE_VARIANT_SLOTS; ++i) {
        const std::string slot(slots[i], strnlen(slots[i], BE_VARIANT_SLOT_SIZE));
        const std::size_t eq = slot.find('=');
        // A filled slot without "=" is let through here and is refused later by slot_row with a
        // message about its syntax.
        if (slot.empty() || eq == std::string::npos) continue;
        // With eq as the name's length, "P_DATE=20" has a name of 6 and a value of 9 - 6 - 1 = 2
        // characters and passes. A name of 9 characters or a value of 215 is refused.
        if (eq > 8 || slot.size() - eq - 1 > 214) {
            char key[32];
            std::snprintf(key, sizeof key, "parameter %d", i);
            BE_COMMON_UpdateError(err, 1, "Value '%s' is too long for key '%s'.", slot.c_str(), key);
            return 1;
        }
    }
    return 0;
}

// The table that carries a change's values: VARI_CONTENTS before XBP 3.0; on 3.0 VARIANT_INFO,
// or VARIANT_INFO_L when the API has it and SAP USELONGVARVALUE is not "N".
const char* change_values_table(Xbp2& xbp, bool xbp3) {
    if (!xbp3) return "VARI_CONTENTS";
    char long_values[GM_PARAM_GET_SIZE] = "";
    // Long values are wanted unless the setting can be read and is exactly "N", so a missing
    // setting counts as yes.
    if (GM_PARAM_get("SAP", "USELONGVARVALUE", long_values) != 1 || std::strcmp(long_values, "N") != 0) {
        // The check uses a scratch error record: if the table is not there, or the question itself
        // fails, the ordinary VARIANT_INFO is used and the caller sees no error.
        ULVError asked{};
        if (xbp.BE_ABAP_verify_table_in_api("BAPI_XBP_VARIANT_CHANGE", "VARIANT_INFO_L", &asked) == 0)
            return "VARIANT_INFO_L";
    }
    return "VARIANT_INFO";
}

// One change of a variant's values: the change request and the tables it sends, freed with it.
class VariantChange {
public:
    // The steps build on each other: read_kinds before values_from_slots, read_current before
    // print_old and both value steps, and describe before send. The object keeps the pointers it
    // is given, so program, variant, request and err must outlive it.
    VariantChange(Xbp2& xbp, const std::string& version, const char* values_name, char* program, char* variant,
                  AttrList* request, ULVError* err)
        : xbp_(xbp),
          xbp3_(version == "3.0"),
          to_(names_of(version)),
          program_(program),
          variant_(variant),
          request_(request),
          err_(err),
          req_(xbp.GetAccount(), xbp3_ ? "BAPI_XBP_VARIANT_CHANGE" : "RS_CHANGE_CREATED_VARIANT_RFC",
               xbp.Get_if_Print_Error()) {
        name_variant();
        ULVLIST_init(&desc_);
        BE_COMMON_copy_cut(values_.name, sizeof values_.name, values_name);
    }
    ~VariantChange() {
        // The destructor frees what was gathered on each early return of
        // BE_copy_or_modify_variant. The pointers in current_rows_ lead into current_ and must not
        // be used after this.
        BE_COMMON_JCO_table_delete(&values_);
        BE_COMMON_JCO_table_delete(&current_);
        BE_COMMON_JCO_table_delete(&vari_text_);
        GM_PARAM_list_clear(&desc_);
    }
    // Copying is forbidden because two objects would own the same rows and free them twice.
    VariantChange(const VariantChange&) = delete;
    VariantChange& operator=(const VariantChange&) = delete;

    // Each step: 0, or non-zero with err filled.
    int read_kinds() {
        if (xbp_.BE_XBP2_get_variant_type(program_, variant_, kinds_.data(), err_) == 0) return 0;
        // The code of the failed read is kept and only the text is replaced; without an error
        // record the code given is 1.
        BE_COMMON_UpdateError(err_, err_ != nullptr ? err_->code : 1, "Cannot determine variant type");
        return 1;
    }

    int describe() {
        // Fills the same structure as BE_XBP2_copy_variant, with two differences: there is no
        // ENAME, and the language is sent as it is instead of in upper case.
        if (!desc_field(&desc_, "MANDT", xbp_.GetClient(), false, "Client is mandatory in copy or modify", err_) ||
            !desc_field(&desc_, "REPORT", xbp_text(program_), true, "Program Name is mandatory in copy or modify",
                        err_) ||
            !desc_field(&desc_, "VARIANT", xbp_text(variant_), true, "Variant Name is mandatory in copy or modify",
                        err_))
            return 1;
        set_pair(&desc_, "ENVIRONMNT", "A");
        set_pair(&desc_, "VERSION", "1");
        return desc_field(&desc_, "MLANGU", xbp_.GetLang(), false, "Language is mandatory in copy or modify", err_)
                   ? 0
                   : 1;
    }

    int read_current() {
        if (xbp_.BE_variant_show(program_, variant_, old_description_, &current_, nullptr, err_) != 0) return 1;
        // The pointers stay good because current_ keeps its rows until the object is destroyed.
        current_rows_ = rows_of(&current_, ULVLIST_count(&current_.rows));
        return 0;
    }

    // The current parameters and description under "OLD Parameters" in the job's output.
    int print_old() {
        // The path is kept in the object, so values_from_request can write to the same output
        // without building it again.
        if (int failed = BE_COMMON_build_sysout_path(path_, request_, err_); failed != 0) return failed;
        if (int failed = heading("OLD"); failed != 0) return failed;
        int n = 0;
        for (ULVLIST_handle_typ* row : current_rows_) {
            if (n == kListedRowsMax) break;
            if (Xbp2::BE_XBP2_print_to_sysout(row, nullptr, request_, ++n, path_, err_) != 0) return 1;
        }
        if (old_description_[0] != '\0') {
            if (int failed = append(std::string("\nDescription: ") + old_description_ + "\n"); failed != 0)
                return failed;
        }
        return append("\n\n");
    }

    // The new rows from the change slots: an empty slot keeps the current row of its place (the
    // list ends at the first empty slot past the current rows).
    int values_from_slots(char (*slots)[BE_VARIANT_SLOT_SIZE]) {
        // A slot works by position. With three current rows and only slot 2 filled, rows 1 and 3
        // are copied, slot 2 replaces row 2 whatever its name, and empty slot 4 ends the list. A
        // filled slot 4 would add a fourth row.
        for (int i = 1; slots != nullptr && i < BE_VARIANT_SLOTS; ++i) {
            const std::string slot(slots[i], strnlen(slots[i], BE_VARIANT_SLOT_SIZE));
            ULVLIST_handle_typ row{};
            ULVLIST_init(&row);
            if (slot.empty()) {
                if (i > static_cast<int>(current_rows_.size())) break;
                copy_row(&row, current_rows_[static_cast<std::size_t>(i) - 1], to_);
            } else if (slot_row(slot, &row) != 0) {
                // slot_row puts nothing into the row before its last check has passed, so there is
                // nothing to free on this return.
                return 1;
            }
            if (!append_row(&values_, &row)) return 1;
        }
        return 0;
    }

    // The new rows from the request's step attributes, listed under "NEW Parameters" with the
    // new description in the job's output.
    int values_from_request(const char* text, int step_counter) {
        // The path is still empty when the old parameters were not printed, so it is built here in
        // that case.
        if (path_[0] == '\0') {
            if (int failed = BE_COMMON_build_sysout_path(path_, request_, err_); failed != 0) return failed;
        }
        if (int failed = heading("NEW"); failed != 0) return failed;
        char by_name[32] = "";
        ULVError scratch{};
        BE_COMMON_get_data_from_file("DATA\\SAP.dat", "VAR_MOD_BY_NAME", 31, by_name, &scratch);
        // A setting that starts with "1" merges by name. Anything else, including a setting that
        // could not be read, merges by order, where the groups must follow the order of the rows.
        const int built = by_name[0] == '1'
                              ? xbp_.BE_XBP2_modify_variants(request_, &values_, &current_, step_counter, err_)
                              : xbp_.BE_XBP2_extract_variant_params_from_extracted_format(request_, &values_, &current_,
                                                                                          step_counter, err_);
        if (built != 0) return 1;
        int n = 0;
        for (ULVLIST_handle_typ* row : rows_of(&values_, kListedRowsMax)) {
            if (Xbp2::BE_XBP2_print_to_sysout(row, nullptr, request_, ++n, path_, err_) != 0) return 1;
        }
        if (text != nullptr) {
            if (int failed = append(std::string("\nDescription: ") + text + "\n"); failed != 0) return failed;
        }
        return append("\n\n");
    }

    // Sends the change: the new description (when given), the values and VARI_DESC.
    int send(const char* text) {
        // Null means that the description is not to change. An empty text is not null and is sent
        // as a VARI_TEXT row with an empty VTEXT.
        if (text != nullptr) {
            text_table(&vari_text_, xbp_.GetClient(), xbp_.GetLang(), xbp_text(program_), xbp_text(variant_), text);
            req_.addTableParm(&vari_text_);
        }
        req_.addTableParm(&values_);
        req_.addStructImportParm("VARI_DESC", &desc_);
        return req_.perform(err_, 1) != 0 ? 1 : 0;
    }

private:
    // The order, the program and the variant of the change request.
    void name_variant() {
        req_.addOrdernoRunno(xbp_.GetOrderno(), xbp_.GetRunno());
        // The two function modules use different names for the program and the variant, and only
        // the 3.0 one is also given the external user name.
        if (xbp3_) {
            req_.addStringImportParm("ABAP_PROGRAM_NAME", xbp_text(program_));
            req_.addStringImportParm("ABAP_VARIANT_NAME", xbp_text(variant_));
            req_.addStringImportParm("EXTERNAL_USER_NAME", xbp_.GetOwner());
        } else {
            req_.addStringImportParm("CURR_REPORT", xbp_text(program_));
            req_.addStringImportParm("CURR_VARIANT", xbp_text(variant_));
        }
    }

    // The row of one "NAME=VALUE" slot, by the kind SAP gives the parameter.
    int slot_row(const std::string& slot, ULVLIST_handle_typ* row) {
        // The first "=" separates name and value, so the value may contain others: "S_NUM=I,BT,10
        // => 20" gives the name "S_NUM" and the value "I,BT,10 => 20".
        const std::size_t eq = slot.find('=');
        if (eq == std::string::npos) {
            BE_COMMON_UpdateError(err_, 1, "invalid syntax '%s', missing %c", slot.c_str(), '=');
            return 1;
        }
        variant_param_record record{};
        BE_COMMON_copy_cut(record.SELNAME, sizeof record.SELNAME, slot.substr(0, eq).c_str());
        BE_COMMON_copy_cut(record.VALUE, sizeof record.VALUE, slot.substr(eq + 1).c_str());
        const char* kind = nullptr;
        // The kind comes from the list that read_kinds filled. Names must be equal, including
        // upper and lower case, and entries without a name are unused places.
        for (const variant_kind_entry& k : kinds_)
            if (k.name[0] != '\0' && std::strcmp(k.name, record.SELNAME) == 0) {
                kind = k.kind;
                break;
            }
        if (kind == nullptr) {
            BE_COMMON_UpdateError(err_, 1, "No parameter kind found for parameter: %s", record.SELNAME);
            return 1;
        }
        if (Xbp2::BE_XBP2_extract_variant_params_from_string(&record, kind, err_) != 0) return 1;
        set_pair(row, to_.name, record.SELNAME);
        set_pair(row, to_.kind, kind);
        // A "P" row gets only LOW. An "S" row gets option and sign as well, then either the single
        // value as LOW or both bounds, depending on the TYPE that the parsing has set.
        if (std::strcmp(kind, "P") == 0) {
            set_pair(row, to_.low, record.VALUE);
        } else {
            set_pair(row, to_.option, record.OPTION);
            set_pair(row, to_.sign, record.SIGN);
            if (std::strcmp(record.TYPE, "Selection") == 0) {
                set_pair(row, to_.low, record.VALUE);
            } else {
                set_pair(row, to_.low, record.LOW);
                set_pair(row, to_.high, record.HIGH);
            }
        }
        return 0;
    }

    int append(const std::string& line) { return BE_COMMON_update_sysout(path_, line.c_str(), err_); }

    int heading(const char* which) {
        char line[256];
        std::snprintf(line, sizeof line, "%s Parameters for Variant '%s':\n%s\n", which, xbp_text(variant_),
                      kDashes45);
        return append(line);
    }

    Xbp2& xbp_;
    // This must stay declared before req_: members are initialised in the order of declaration,
    // and the choice of the function module for req_ reads it.
    const bool xbp3_;
    const RowNames& to_;
    char* program_;
    char* variant_;
    AttrList* request_;
    ULVError* err_;
    ContRequestBAPIBasic req_;
    BE_SAPR3_JCO_table values_{};
    BE_SAPR3_JCO_table current_{};
    BE_SAPR3_JCO_table vari_text_{};
    ULVLIST_handle_typ desc_{};
    // Starts with all entries zeroed, so an entry that was not filled has an empty name and is
    // passed over in the search.
    std::vector<variant_kind_entry> kinds_ = std::vector<variant_kind_entry>(BE_VARIANT_KINDS_MAX, variant_kind_entry{});
    char old_description_[31] = "";
    std::vector<ULVLIST_handle_typ*> current_rows_;
    char path_[BE_COMMON_PATH_SIZE] = "";
};

}  // namespace

// The entry point for copying and changing variants. A copy goes to one of the two copy methods by
// version. A change runs the steps of VariantChange in order and stops at the first failure,
// before anything is sent, so the variant in SAP changes only through the last step.
int Xbp2::BE_copy_or_modify_variant(char* program, const char* source_variant, char* variant, const char* text,
                                    char (*slots)[BE_VARIANT_SLOT_SIZE], const char* copy_or_modify, int input_form,
                                    AttrList* request, int print_old_var_params, ULVError* err, int step_counter) {
    // This is reported with code 0, so the return value 1 is the sign of the failure.
    if (GetOwner()[0] == '\0') {
        BE_COMMON_UpdateError(err, 0, "SAP R3 User Name is mandatory in copy or modify");
        return 1;
    }
    const bool copy = copy_or_modify != nullptr && std::strcmp(copy_or_modify, "COPY") == 0;
    if (!copy && input_form == 1 && slots != nullptr && refuse_overlong_slots(slots, err) != 0) return 1;
    const std::string version = account_xbp_version(request);
    const bool xbp3 = version == "3.0";
    const char* values_name = change_values_table(*this, xbp3);
    // Upper-casing happens in the caller's own buffers, so program and variant must be writable. A
    // copy on XBP 3.0 sends the names as they were given.
    if (!(copy && xbp3)) {
        upper_in_place(program);
        upper_in_place(variant);
    }
    if (copy)
        return xbp3 ? BE_XBP3_copy_variant(program, source_variant, variant, err)
                    : BE_XBP2_copy_variant(program, source_variant, variant, slots, request, err);

    VariantChange change(*this, version, values_name, program, variant, request, err);
    if (int failed = change.read_kinds(); failed != 0) return failed;
    if (int failed = change.describe(); failed != 0) return failed;
    if (int failed = change.read_current(); failed != 0) return failed;
    if (print_old_var_params == 1) {
        if (int failed = change.print_old(); failed != 0) return failed;
    }
    // Form 1 takes the new rows from the slots and form 2 from the step's attributes. Any other
    // form adds no value rows.
    if (input_form == 1) {
        if (int failed = change.values_from_slots(slots); failed != 0) return failed;
    } else if (input_form == 2) {
        if (int failed = change.values_from_request(text, step_counter); failed != 0) return failed;
    }
    return change.send(text);
}

// Changes a step's variant from the request's attributes before the step is used, with input form
// 2 and the old parameters printed to the job output. The optional new description is limited to
// 30 characters.
int Xbp2::BE_XBP_prepare_to_modify(const char* program, const char* variant, int step, AttrList* request,
                                   ULVError* err) {
    std::string description;
    bool present = false;
    if (int rc = read_attr(request, step_attr(step, "VAR-DESCRIPTION"), 30, 'O', description, present, err); rc != 0)
        return rc;
    // Local copies are needed because BE_copy_or_modify_variant changes the program and variant
    // names to upper case in place, while the ones given here are constant.
    char program_buf[BE_VARIANT_SLOT_SIZE] = "";
    char variant_buf[BE_VARIANT_SLOT_SIZE] = "";
    BE_COMMON_copy_cut(program_buf, sizeof program_buf, xbp_text(program));
    BE_COMMON_copy_cut(variant_buf, sizeof variant_buf, xbp_text(variant));
    // No slot is filled: the new values come from the step's attribute groups.
    auto slots = std::make_unique<char[][BE_VARIANT_SLOT_SIZE]>(BE_VARIANT_SLOTS);
    return BE_copy_or_modify_variant(program_buf, "", variant_buf, description.c_str(), slots.get(), "MODIFY", 2,
                                     request, 1, err, step);
}
