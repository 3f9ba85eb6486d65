/*
 * Gives the XBP 2.0 flavour of the Xbp interface, with the BAPI names and parameter keys of that
 * version. Calls without extra work here go on to Kestrio, while event starts, external steps,
 * recipients and confirmations are handled directly. Requests that carry structures fill local
 * lists, add them to a ContRequestBAPIBasic, clear the lists and only then perform, returning 1 if
 * adding or performing fails. Print and archive settings take two calls, one that fills values and
 * one that marks keys in the masks, so the key tables have to stay in step.
 */
#include "xbp2.h"

#include <cstdio>
#include <cstring>
#include <string>

#include "be_container_reqs.h"
#include "be_trace.h"
#include "runtime/core/gm_param.h"
#include "runtime/core/gm_rc.h"

namespace {

// A failed set is traced but not returned, so callers cannot tell it from a good one and still
// send the list. Where a lost key must stop the work, as in one_job_table, GM_PARAM_list_set is
// called directly and its result checked.
void set_pair(ULVLIST_handle_typ* list, const char* key, const char* value) {
    if (GM_PARAM_list_set(list, key, value) != GM_RC_OK) BE_TRACE_CRIT("could not set '%s' in a parameter list", key);
}

// A table "JOBS" of one job, for the one-job confirmations; the caller deletes its rows.
bool one_job_table(BE_SAPR3_JCO_table* table, const char* jobname, const char* jobcount) {
    std::strcpy(table->name, "JOBS");
    // The row list is set up before any step that can fail, because the callers pass the table to
    // BE_COMMON_JCO_table_delete even when this function returns false.
    ULVLIST_init(&table->rows);
    ULVLIST_handle_typ row{};
    ULVLIST_init(&row);
    // The chain stops at the first failure, when the row still belongs to this function and has to
    // be cleared here. After a good append it belongs to the table and must not be cleared, since
    // deleting the table's rows takes care of it. A null name or count is stored as an empty
    // string.
    if (GM_PARAM_list_set(&row, "JOBNAME", jobname != nullptr ? jobname : "") != GM_RC_OK ||
        GM_PARAM_list_set(&row, "JOBCOUNT", jobcount != nullptr ? jobcount : "") != GM_RC_OK ||
        ULVLIST_append(&table->rows, &row, static_cast<int>(sizeof row)) != GM_RC_OK) {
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

// The keys that BE_XBP_add_mask_print_and_arc_params marks with "X". They cover more than
// kAdditions, including PRDSN, PTYPE and PRIOT, which are given fixed values below.
constexpr const char* kPrintMask[] = {"PDEST", "PRCOP", "PLIST", "PRTXT", "PRIMM", "PRREL", "PRNEW", "PEXPI",
                                      "LINCT", "LINSZ", "PAART", "PRBIG", "PRSAP", "PRREC", "PRABT", "PRBER",
                                      "PRDSN", "PTYPE", "ARMOD", "FOOTL", "PRIOT", "PRUNX"};
constexpr const char* kArchiveMask[] = {"SAP_OBJECT", "AR_OBJECT", "ARCHIV_ID", "DOC_TYPE",  "RPC_HOST", "RPC_SERVIC",
                                        "INTERFACE",  "MANDANT",   "REPORT",    "INFO",      "ARCTEXT",  "DATUM",
                                        "ARCUSER",    "PRINTER",   "FORMULAR",  "ARCIVPATH", "PROTOKOLL", "VERSION"};

// BE_XBP2_submit_with_event sends all of these, blank except for EVENTID and EVENTPARM. It finds
// those two by name while walking this table, so removing either one would drop the event from the
// request without an error.
constexpr const char* kJobHeader[] = {"SDLSTRTDT", "SDLSTRTTM", "LASTSTRTDT", "LASTSTRTTM", "PREDJOB",  "PREDJOBCNT",
                                      "CHECHSTAT", "PRDMINS",   "EVENTID",    "EVENTPARM",  "PRDHOURS", "PRDDAYS",
                                      "PRDWEEKS",  "PRDMONTHS", "PERIODIC",   "CALENDARID", "IMSTRTPOS", "PRDBEHAV",
                                      "WDAYNO",    "WDAYCDIR",  "NOTBEFORE",  "OPMODE",     "LOGSYS",   "OBJTYPE",
                                      "OBJKEY",    "DESCRIBE",  "TSERVER",    "THOST",      "TSRVGRP"};

}  // namespace

// The structure names passed here have to match those returned by GetPrintParams and
// GetArchParams.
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
    // Only the exact mode "E" takes the event route; null options and any other mode go to the
    // start in Xbp. The null test has to come first, as start_mode is read through the pointer.
    if (options != nullptr && std::strcmp(options->start_mode, "E") == 0)
        return BE_XBP2_submit_with_event(jobname, jobcount, options->event_id, options->event_param, request, err);
    return Xbp::BE_ABAP_start_job(jobname, jobcount, options, request, err);
}

// Starts a job by changing its header so that it waits for an event, rather than by calling a
// start function. Returns 0 once the header change succeeds, and 1 if a structure cannot be added
// or the call fails. A null event id or parameter is sent as an empty string.
int Xbp2::BE_XBP2_submit_with_event(const char* jobname, const char* jobcount, const char* event_id,
                                    const char* event_param, AttrList* request, ULVError* err) {
    ContRequestBAPIBasic req(GetAccount(), "BAPI_XBP_JOB_HEADER_MODIFY", Get_if_Print_Error());
    req.addStringImportParm("JOBNAME", jobname);
    req.addStringImportParm("JOBCOUNT", jobcount);
    req.addStringImportParm("EXTERNAL_USER_NAME", GetOwner());
    req.addOrdernoRunno(GetOrderno(), GetRunno());
    const char* id = event_id != nullptr ? event_id : "";
    const char* param = event_param != nullptr ? event_param : "";
    ULVLIST_handle_typ header{};
    ULVLIST_handle_typ mask{};
    ULVLIST_init(&header);
    ULVLIST_init(&mask);
    // The nested choice gives id for EVENTID, param for EVENTPARM and an empty string for the
    // rest. With id "EV1" and param "A", the list holds EVENTID=EV1, EVENTPARM=A and blanks
    // elsewhere.
    for (const char* key : kJobHeader)
        set_pair(&header, key, std::strcmp(key, "EVENTID") == 0 ? id : std::strcmp(key, "EVENTPARM") == 0 ? param : "");
    // The mask says which parts of the header count: only the start condition is marked, and the
    // target and recipient keys are sent blank, so the empty server fields above are not meant as
    // a change.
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
    // Both lists are cleared on every path, before the early return and before the call goes out,
    // so no exit below has to release them.
    GM_PARAM_list_clear(&header);
    GM_PARAM_list_clear(&mask);
    if (rc != 0) return rc;
    rc = req.perform(err, 1) != 0 ? 1 : 0;
    // The note is written only after the header change has succeeded, and only if there is a
    // request whose job output can take it.
    if (rc == 0 && request != nullptr) {
        char line[256];
        // The fixed text takes 70 characters and the terminator one, which leaves 185 of the 256
        // for id and param together. With longer values snprintf cuts the end of the line,
        // beginning with the two newlines.
        std::snprintf(line, sizeof line,
                      "The job is set to wait for event '%s' with param '%s' in the SAP system.\n\n", id, param);
        // A separate error object keeps a failed note out of err. By now the job is already
        // waiting in SAP, so the failure is only traced and rc stays 0; returning an error could
        // lead a caller to submit again.
        ULVError written{};
        if (append_job_output(request, line, &written) != 0)
            BE_TRACE(1, " the wait line could not be written to the job output: %s", written.text);
    }
    return rc;
}

// Turns the SAPR3-RECIP attributes into keys of the recipient list. Without SAPR3-RECIPIENT it
// returns 0 and adds nothing, whatever the flags say. On a later error the list keeps the keys set
// so far, so a caller should not use it after a nonzero result.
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
    // COPY has to stay ahead of BLIND_COPY, because the conflict test in the loop looks only at
    // flags already seen.
    static constexpr Flag kFlags[] = {
        {"SAPR3-RECIP_TYPE", "REC_TYPE", false},         {"SAPR3-RECIP_COPY", "COPY", true},
        {"SAPR3-RECIP_BLIND_COPY", "BLIND_COPY", true},  {"SAPR3-RECIP_EXPRESS", "EXPRESS", true},
        {"SAPR3-RECIP_NO_FORWARDING", "NO_FORWARDING", true}, {"SAPR3-RECIP_DELIVER", "DELIVER", false},
        {"SAPR3-RECIP_NOPRINT", "NO_PRINT", false},      {"SAPR3-RECIP_MAILSTATUS", "MAILSTATUS", false},
    };
    bool copy = false;
    for (const Flag& f : kFlags) {
        // An error from read_attr is returned unchanged, so the result is not limited to 0 and 1.
        if (int rc = read_attr(request, f.attr, 1, 'O', value, present, err); rc != 0) return rc;
        // An x_only flag with another value counts as not set: "N" for SAPR3-RECIP_COPY is
        // skipped, while "N" for SAPR3-RECIP_DELIVER is stored as it is. Indexing an empty
        // std::string at 0 gives the null character, so an empty value is skipped as well.
        if (!present || (f.x_only && value[0] != 'X')) continue;
        if (std::strcmp(f.key, "COPY") == 0) copy = true;
        // With "X" in both attributes, the COPY pass sets copy and the BLIND_COPY pass then stops
        // with an error. A blind copy alone passes, since copy is still false.
        if (std::strcmp(f.key, "BLIND_COPY") == 0 && copy) {
            BE_COMMON_UpdateError(err, 1, "'Copy' and 'Blind copy' were both selected");
            return 1;
        }
        set_pair(recipients, f.key, value.c_str());
    }
    return 0;
}

// Adds or changes a step that runs an external command ("C") or an external program ("E"). The
// type and the step pointer are checked before a request is built, so bad arguments return 1
// without a remote call.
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
    // Only the exact text "ADD" adds; null or anything else selects the modify function.
    const bool add = add_or_modify != nullptr && std::strcmp(add_or_modify, "ADD") == 0;
    ContRequestBAPIBasic req(GetAccount(), add ? "BAPI_XBP_ADD_JOB_STEP" : "BAPI_XBP_MODIFY_JOB_STEP",
                             Get_if_Print_Error());
    ULVLIST_handle_typ fields{};
    ULVLIST_init(&fields);
    // These fields go out as a single blank unless set again later. OPSYSTEM is the one that can
    // be, so this loop has to run before the command case below.
    for (const char* key : {"OPSYSTEM", "LISTIDENT", "XPGPID", "XPGRFCDEST", "LANGUAGE", "STATUS", "CONNCNTL",
                            "STDINCNTL"})
        set_pair(&fields, key, " ");
    // The caller's letter is not always the one sent: "C" stays "C", but an external program comes
    // in as "E" and goes out as "X".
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
    // A new step has no number yet, so adding sends 0 and step_number is ignored; a modify with
    // step_number 3 sends 3.
    req.addIntImportParm("STEP_NUM", add ? 0 : static_cast<int>(step_number));
    // A blank flag means false in ABAP, so a modify changes the step instead of removing it.
    req.addStringImportParm("DELETE", " ");
    int rc = 0;
    if (!req.addStructImportParm("STEP", &fields)) {
        BE_COMMON_UpdateError(err, 1, "Failed to add %s structure as import parameter", "STEP");
        rc = 1;
    }
    // Cleared before either return below, whether or not the structure was added.
    GM_PARAM_list_clear(&fields);
    if (rc != 0) return rc;
    return req.perform(err, 1) != 0 ? 1 : 0;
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

// Unlike Xbp1, this version passes the row limit and the reset text on.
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

// The criteria calls return ULVRC, not the int of the methods around them, and pass on Kestrio's
// code without mapping it to 0 or 1.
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

// Wraps the job in a one-row table and uses BE_XBP_confirm_jobs, so single and bulk confirmations
// share one request.
int Xbp2::BE_XBP_confirm_one_job(const char* jobname, const char* jobcount, ULVError* err) {
    BE_SAPR3_JCO_table jobs{};
    // Starts as failure, so a row that could not be built returns 1 after the trace, with no
    // remote call made.
    int rc = 1;
    if (one_job_table(&jobs, jobname, jobcount))
        rc = BE_XBP_confirm_jobs(&jobs, err);
    else
        BE_TRACE_CRIT("the job row of '%s' (%s) could not be built", jobname != nullptr ? jobname : "",
                      jobcount != nullptr ? jobcount : "");
    // Runs after success and failure alike; one_job_table has set up the row list in both cases.
    BE_COMMON_JCO_table_delete(&jobs);
    return rc;
}

// Differs from BE_XBP_confirm_jobs in sending confirm_flag and in leaving out the order and run
// numbers. The table stays the caller's and is not deleted here.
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

int Xbp2::BE_XBP_special_confirm_one_job(const char* confirm_flag, const char* jobname, const char* jobcount,
                                         ULVError* err) {
    BE_SAPR3_JCO_table jobs{};
    int rc = 1;
    // confirm_flag goes through unchecked; only the job name and count are made safe against null,
    // in one_job_table.
    if (one_job_table(&jobs, jobname, jobcount))
        rc = BE_XBP_special_confirm_jobs(confirm_flag, &jobs, err);
    else
        BE_TRACE_CRIT("the job row of '%s' (%s) could not be built", jobname != nullptr ? jobname : "",
                      jobcount != nullptr ? jobcount : "");
    BE_COMMON_JCO_table_delete(&jobs);
    return rc;
}

int Xbp2::BE_XBP_confirm_jobs(BE_SAPR3_JCO_table* jobs, ULVError* err) {
    ContRequestBAPIBasic req(GetAccount(), "BAPI_XBP_CONFIRM_JOB", Get_if_Print_Error());
    req.addStringImportParm("EXTERNAL_USER_NAME", GetOwner());
    // No parameter name is given beside the table, so it has to come from the table itself.
    // one_job_table sets "JOBS"; a caller that builds its own table must fill in the name too.
    if (!req.addTableParm(jobs)) {
        BE_TRACE_CRIT("the jobs table could not be added to the confirmation");
        return 1;
    }
    req.addOrdernoRunno(GetOrderno(), GetRunno());
    return req.perform(err, 1) != 0 ? 1 : 0;
}

// This spelling goes with BAPI_XBP_EVENT_RAISE, and the header keys in kJobHeader use the same
// one.
const char* Xbp2::get_event_id_param_name() { return "EVENTID"; }

const char* Xbp2::get_event_parm_param_name() { return "EVENTPARM"; }

const char* Xbp2::get_raise_event_function_name() { return "BAPI_XBP_EVENT_RAISE"; }

// Fills the 2.0 values for one step into the two lists. The masks are a separate call,
// BE_XBP_add_mask_print_and_arc_params, and a value whose key is not marked there is not flagged
// for change.
int Xbp2::BE_XBP_update_print_and_arc_params(int step, AttrList* request, ULVLIST_handle_typ* print_params,
                                             ULVLIST_handle_typ* archive_params, ULVError* err) {
    // A nonzero code from read_step_params is returned as it is, before the fixed values below are
    // set.
    if (int rc = read_step_params(kAdditions, static_cast<int>(sizeof kAdditions / sizeof kAdditions[0]), step,
                                  request, print_params, archive_params, err);
        rc != 0)
        return rc;
    // These three do not come from the request and are the same for each step.
    set_pair(print_params, "PRDSN", "LIST1S");
    set_pair(print_params, "PTYPE", "TEXT");
    set_pair(print_params, "PRIOT", "5");
    return 0;
}

// Marks the complete key tables, not just the keys that received a value. It returns 0 even if a
// set fails, since set_pair only traces that.
int Xbp2::BE_XBP_add_mask_print_and_arc_params(ULVLIST_handle_typ* print_mask, ULVLIST_handle_typ* archive_mask) {
    for (const char* key : kPrintMask) set_pair(print_mask, key, "X");
    for (const char* key : kArchiveMask) set_pair(archive_mask, key, "X");
    return 0;
}

// Returns 0 and leaves err alone, so a caller's sequence carries on; Xbp1 answers the same call
// through stub_reported.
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

// Belongs to BAPI_XBP_JOBLIST_STATUS_GET, named by the next method, and has to change together
// with it.
const char* Xbp2::get_job_list_param_name() { return "JOBLIST"; }

const char* Xbp2::get_track_list_function_name() { return "BAPI_XBP_JOBLIST_STATUS_GET"; }

int Xbp2::BE_XBP_get_stat(BE_TRACK_job*, ULVLIST_handle_typ*, ULVError* err) {
    return stub_reported(err, "Xbp2::BE_XBP_get_stat");
}

bool Xbp2::job_select_has_selection_param() { return true; }

int Xbp2::track_list(Kestrio*, ULVLIST_handle_typ*, ULVError* err) { return stub_reported(err, "Xbp2::track_list"); }
