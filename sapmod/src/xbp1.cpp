/*
 * Gives the XBP 1.0 flavour of the Xbp interface: the field layouts, structure names and remote
 * function names of that version, plus its job, step, variant and list calls. Much of the work is
 * passed on to Kestrio, the program list is requested here directly, and the event list goes
 * through a shared helper. Operations with no work of their own hand err and their name to
 * stub_reported and return its result. The layouts are constant arrays that live as long as the
 * program, handed out as a pointer and a separate entry count that callers have to use together.
 */
#include "xbp1.h"

#include "xbp_reply.h"

namespace {

// The XBP 1.0 structures as the classic RFC interface describes them.
constexpr BE_RFC_field_desc kPrintParams[] = {
    {"PDEST", BE_RFC_TYPE_CHAR, 4, 0},  {"PRIMM", BE_RFC_TYPE_CHAR, 1, 0}, {"PRREL", BE_RFC_TYPE_CHAR, 1, 0},
    {"PRCOP", BE_RFC_TYPE_NUM, 3, 0},   {"ARMOD", BE_RFC_TYPE_CHAR, 1, 0}, {"PRBER", BE_RFC_TYPE_CHAR, 12, 0},
    {"PRSAP", BE_RFC_TYPE_CHAR, 1, 0},  {"PRBIG", BE_RFC_TYPE_CHAR, 1, 0}, {"PEXPI", BE_RFC_TYPE_NUM, 1, 0},
    {"PRREC", BE_RFC_TYPE_CHAR, 12, 0}, {"LINCT", BE_RFC_TYPE_INT, 4, 0},  {"LINSZ", BE_RFC_TYPE_INT, 4, 0},
};
constexpr BE_RFC_field_desc kArchiveParams[] = {
    {"SAP_OBJECT", BE_RFC_TYPE_CHAR, 10, 0},
    {"AR_OBJECT", BE_RFC_TYPE_CHAR, 10, 0},
    {"INFO", BE_RFC_TYPE_CHAR, 3, 0},
};
// In SAP several jobs may share one name, so JOBNAME and JOBCOUNT together identify a job and
// STATUS belongs to that pair.
constexpr BE_RFC_field_desc kTrackListEntry[] = {
    {"JOBNAME", BE_RFC_TYPE_CHAR, 32, 0},
    {"JOBCOUNT", BE_RFC_TYPE_CHAR, 8, 0},
    {"STATUS", BE_RFC_TYPE_CHAR, 1, 0},
};
// Counts entries, not bytes: the array size is divided by the size of one entry, so the 12 rows of
// kPrintParams give 12, and a row added above is counted without a change here.
constexpr int kPrintParamsSize = static_cast<int>(sizeof kPrintParams / sizeof kPrintParams[0]);
constexpr int kArchiveParamsSize = static_cast<int>(sizeof kArchiveParams / sizeof kArchiveParams[0]);
constexpr int kTrackListEntrySize = static_cast<int>(sizeof kTrackListEntry / sizeof kTrackListEntry[0]);

}  // namespace

// The two structure names repeat what GetPrintParams and GetArchParams return, so a change to one
// has to be made in the other as well.
Xbp1::Xbp1() : Xbp("PRINT_PARAMETERS", "ARCHIVE_PARAMETERS", "1.0", "1") {}

Xbp1::~Xbp1() = default;

const char* Xbp1::GetPrintParams() { return "PRINT_PARAMETERS"; }

const char* Xbp1::GetArchParams() { return "ARCHIVE_PARAMETERS"; }

int Xbp1::BE_Job_Copy(const char* src_jobname, const char* src_jobcount, const char* tgt_jobname, char* tgt_jobcount,
                      const char* target_server, unsigned start_step, int* job_created, ULVError* err) {
    // The Kestrio:: qualifier is needed: a plain BE_Job_Copy would find this same method and call
    // itself without end. The other forwarding methods depend on it in the same way.
    return Kestrio::BE_Job_Copy(src_jobname, src_jobcount, tgt_jobname, tgt_jobcount, target_server, start_step,
                                job_created, err);
}

int Xbp1::BE_ABAP_start_job(const char* jobname, const char* jobcount, BE_SAPR3_start_options* options,
                            AttrList* request, ULVError* err) {
    return Kestrio::BE_ABAP_start_job(jobname, jobcount, options, request, err);
}

int Xbp1::BE_ABAP_job_add_or_modify_ext_step(const char* step_type, const char* jobname, const char* jobcount,
                                             BE_SAPR3_job_step* step, unsigned step_number, const char* add_or_modify,
                                             ULVError* err) {
    return Kestrio::BE_ABAP_job_add_or_modify_ext_step(step_type, jobname, jobcount, step, step_number, add_or_modify,
                                                       err);
}

int Xbp1::BE_ABAP_job_list_in_use() { return use_extended; }

int Xbp1::BE_select_external_jobs(BE_SAPR3_JCO_table* table, const char* ignore_duplicates, ULVError* err) {
    return Kestrio::BE_select_external_jobs(table, ignore_duplicates, err);
}

// The row limit and the reset text are left unnamed and have no effect in this version; only the
// pattern reaches the remote function.
int Xbp1::BE_get_program_list(const char* pattern, int, BE_SAPR3_JCO_table* table, const char*, ULVError* err) {
    ContRequestBAPIBasic request(GetAccount(), "/ZORQVANT/GET_PGM_LIST", Get_if_Print_Error());
    request.addStringImportParm("GEN_PGM_NAME", xbp_text(pattern));
    // The reply table can only be read after a successful call, so a failed one returns 1 before
    // table is touched.
    if (request.perform(err, 1) != 0) return 1;
    // The helper answers true for success while this interface uses 0, hence the reversed result.
    return xbp_read_reply_table(request, "PGM_TABLE", 0, table, true, err) ? 0 : 1;
}

// The int is ignored here, whereas Xbp2 passes its max_entries on, so a caller cannot count on a
// limit that holds for both versions.
int Xbp1::BE_get_event_list(const char* pattern, int, BE_SAPR3_JCO_table* table, ULVError* err) {
    return xbp_get_event_list(*this, pattern, table, err);
}

int Xbp1::BE_variant_show(const char* program, const char* variant, char* description, BE_SAPR3_JCO_table* table,
                          char* text_form, ULVError* err) {
    return Kestrio::BE_variant_show(program, variant, description, table, text_form, err);
}

int Xbp1::BE_copy_or_modify_variant(char* program, const char* source_variant, char* variant, const char* text,
                                    char (*slots)[BE_VARIANT_SLOT_SIZE], const char* copy_or_modify, int input_form,
                                    AttrList* request, int print_old_var_params, ULVError* err, int step_counter) {
    return Kestrio::BE_copy_or_modify_variant(program, source_variant, variant, text, slots, copy_or_modify, input_form,
                                              request, print_old_var_params, err, step_counter);
}

int Xbp1::BE_ABAP_track_list(ULVLIST_handle_typ* jobs, ULVError* err) { return Kestrio::BE_ABAP_track_list(jobs, err); }

// Pairs with get_def_prt_prm_type_sz; the bare pointer carries no end marker, so reading on past
// that count would leave the array.
const BE_RFC_field_desc* Xbp1::get_def_prt_prm_type() { return kPrintParams; }

const BE_RFC_field_desc* Xbp1::get_def_archive_prm_type() { return kArchiveParams; }

int Xbp1::get_def_archive_prm_type_sz() { return kArchiveParamsSize; }

int Xbp1::get_def_prt_prm_type_sz() { return kPrintParamsSize; }

int Xbp1::BE_XBP_jobclass_handle(const char*, const char*, const char*, int*, ULVError* err) {
    return stub_reported(err, "Xbp1::BE_XBP_jobclass_handle");
}

int Xbp1::BE_XBP_confirm_one_job(const char*, const char*, ULVError* err) {
    return stub_reported(err, "Xbp1::BE_XBP_confirm_one_job");
}

int Xbp1::BE_XBP_confirm_jobs(BE_SAPR3_JCO_table*, ULVError* err) {
    return stub_reported(err, "Xbp1::BE_XBP_confirm_jobs");
}

// The two parameter names belong to the function named by get_raise_event_function_name and have
// to change with it. Xbp2 spells them EVENTID and EVENTPARM for its own function.
const char* Xbp1::get_event_id_param_name() { return "EVENT_ID"; }

const char* Xbp1::get_event_parm_param_name() { return "EVENT_PARAM"; }

const char* Xbp1::get_raise_event_function_name() { return "/ZORQVANT/RAISE_EVENT"; }

// Reports success and leaves both lists as they came, so a caller can run this step for either
// version without testing which one it has.
int Xbp1::BE_XBP_update_print_and_arc_params(int, AttrList*, ULVLIST_handle_typ*, ULVLIST_handle_typ*, ULVError*) {
    return 0;
}

int Xbp1::BE_XBP_update_extended_params(const char*, const char*, int, AttrList*, ULVError* err) {
    return stub_reported(err, "Xbp1::BE_XBP_update_extended_params");
}

int Xbp1::BE_XBP_prepare_to_modify(const char*, const char*, int, AttrList*, ULVError* err) {
    return stub_reported(err, "Xbp1::BE_XBP_prepare_to_modify");
}

int Xbp1::BE_XBP_ext_print_params(const char*, const char*, int, BE_SAPR3_job_step*, ULVError* err) {
    return stub_reported(err, "Xbp1::BE_XBP_ext_print_params");
}

// Goes with get_track_list_function_name: this is the parameter name for that function, and Xbp2
// replaces both.
const char* Xbp1::get_job_list_param_name() { return "JOB_LIST"; }

const char* Xbp1::get_track_list_function_name() { return "/ZORQVANT/TRACK_LIST"; }

int Xbp1::BE_XBP_get_stat(BE_TRACK_job*, ULVLIST_handle_typ*, ULVError* err) {
    return stub_reported(err, "Xbp1::BE_XBP_get_stat");
}

// Differs from Xbp2, which answers true, so code that builds a job selection has to ask the object
// instead of assuming the parameter exists.
bool Xbp1::job_select_has_selection_param() { return false; }

int Xbp1::track_list(Kestrio*, ULVLIST_handle_typ*, ULVError* err) { return stub_reported(err, "Xbp1::track_list"); }

const BE_RFC_field_desc* Xbp1::get_def_track_list_entry_type() { return kTrackListEntry; }

int Xbp1::get_def_track_list_entry_type_sz() { return kTrackListEntrySize; }
