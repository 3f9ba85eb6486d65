/*
 * Implements the XBP 1.0 side of the job interface on top of Xbp. Most calls follow one path:
 * build a ContRequestBAPIBasic, add the import parameters, perform it, read any reply table, and
 * return 0 or 1 with err passed along. The extended-mode flag decides whether several methods send
 * their request, quietly do nothing or refuse the input. Copying a job reads the source
 * definition, opens a new job, adds the steps in row order and closes it. Changing a variant first
 * turns step attributes into "NAME=value" texts, logs the old and new values to the job output,
 * and only then sends the new ones.
 */
#include "objects/xbp1.h"

#include <algorithm>
#include <cctype>
#include <cstddef>
#include <cstdlib>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <initializer_list>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "transport/be_container_reqs.h"
#include "common/be_trace.h"
#include "runtime/core/gm_param.h"
#include "runtime/core/gm_rc.h"
#include "objects/xbp_reply.h"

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
// JOBNAME and JOBCOUNT have the same lengths, 32 and 8, as the buffers in BE_XBP_confirm_jobs,
// which add one byte for the terminator.
constexpr BE_RFC_field_desc kTrackListEntry[] = {
    {"JOBNAME", BE_RFC_TYPE_CHAR, 32, 0},
    {"JOBCOUNT", BE_RFC_TYPE_CHAR, 8, 0},
    {"STATUS", BE_RFC_TYPE_CHAR, 1, 0},
};
// The counts are computed from the arrays, here 12 print fields, 3 archive fields and 3 track list
// fields, so a field added above needs no second change.
constexpr int kPrintParamsSize = static_cast<int>(sizeof kPrintParams / sizeof kPrintParams[0]);
constexpr int kArchiveParamsSize = static_cast<int>(sizeof kArchiveParams / sizeof kArchiveParams[0]);
constexpr int kTrackListEntrySize = static_cast<int>(sizeof kTrackListEntry / sizeof kTrackListEntry[0]);

}  // namespace

// GetPrintParams and GetArchParams repeat these two structure names as literals; a change here has
// to be made there too.
Xbp1::Xbp1() : Xbp("PRINT_PARAMETERS", "ARCHIVE_PARAMETERS", "1.0", "1") {}

Xbp1::~Xbp1() = default;

const char* Xbp1::GetPrintParams() { return "PRINT_PARAMETERS"; }

const char* Xbp1::GetArchParams() { return "ARCHIVE_PARAMETERS"; }

namespace {

// Where a field of SAP's step table goes in the step record; the four print and archive
// numbers are read as decimal numbers, every text is cut to its field.
struct StepField {
    // Key looked up in the row of the step table.
    const char* name;
    // Byte position inside BE_SAPR3_job_step, which lets fill_step write any member from one loop.
    std::size_t offset;
    // Size of the whole member with its terminator, the limit for copying text. A number is copied
    // by the size of an int instead.
    std::size_t size;
    // True sends the value through step_number_value; false copies it as text.
    bool number;
};

// Offset and size come from the member itself, so a longer or shorter field is followed without
// editing the table. The member has to be a char array: for a pointer, sizeof would give the
// pointer's size.
#define STEP_TEXT(name, member) \
    StepField { name, offsetof(BE_SAPR3_job_step, member), sizeof(BE_SAPR3_job_step::member), false }
// The member has to be an int, because fill_step writes exactly sizeof(int) bytes at this offset.
#define STEP_NUMBER(name, member) \
    StepField { name, offsetof(BE_SAPR3_job_step, member), sizeof(int), true }

// Other methods depend on these entries: BE_XBP_ext_print_params reads Paart, Prnew, Plist, Prtxt,
// Prabt, Archivid and Arctext, and the external step call reads Program, Parameter, Authcknam,
// Xpgtgtsys and Termcntl. A row dropped here leaves its member empty in the copied step. PRCOP and
// PEXPI stay text although they hold digits.
constexpr StepField kStepFields[] = {
    STEP_TEXT("PROGRAM", Program),       STEP_TEXT("TYP", Typ),
    STEP_TEXT("PARAMETER", Parameter),   STEP_TEXT("OPSYSTEM", Opsystem),
    STEP_TEXT("AUTHCKNAM", Authcknam),   STEP_TEXT("LISTIDENT", Listident),
    STEP_TEXT("XPGPID", Xpgpid),         STEP_TEXT("XPGTGTSYS", Xpgtgtsys),
    STEP_TEXT("LANGUAGE", Language),     STEP_TEXT("STATUS", Status),
    STEP_TEXT("CONNCNTL", Conncntl),     STEP_TEXT("STDINCNTL", Stdincntl),
    STEP_TEXT("STDOUTCNTL", Stdoutcntl), STEP_TEXT("STDERRCNTL", Stderrcntl),
    STEP_TEXT("TRACECNTL", Tracecntl),   STEP_TEXT("TERMCNTL", Termcntl),
    STEP_TEXT("PDEST", Pdest),           STEP_TEXT("PRCOP", Prcop),
    STEP_TEXT("PLIST", Plist),           STEP_TEXT("PRTXT", Prtxt),
    STEP_TEXT("PRIMM", Primm),           STEP_TEXT("PRREL", Prrel),
    STEP_TEXT("PRNEW", Prnew),           STEP_TEXT("PEXPI", Pexpi),
    STEP_NUMBER("LINCT", Linct),         STEP_NUMBER("LINSZ", Linsz),
    STEP_TEXT("PAART", Paart),           STEP_TEXT("PRBIG", Prbig),
    STEP_TEXT("PRSAP", Prsap),           STEP_TEXT("PRREC", Prrec),
    STEP_TEXT("PRABT", Prabt),           STEP_TEXT("PRBER", Prber),
    STEP_TEXT("PRDSN", Prdsn),           STEP_TEXT("PTYPE", Ptype),
    STEP_TEXT("ARMOD", Armod),           STEP_TEXT("FOOTL", Footl),
    STEP_NUMBER("PRCHK", Prchk),         STEP_TEXT("SAPOBJECT", Sapobject),
    STEP_TEXT("AROBJECT", Arobject),     STEP_TEXT("ARCHIVID", Archivid),
    STEP_TEXT("DOCTYPE", Doctype),       STEP_TEXT("RPCHOST", Rpchost),
    STEP_TEXT("RPCSERVIC", Rpcservic),   STEP_TEXT("INTERFACE", Interface),
    STEP_TEXT("MANDANT", Mandant),       STEP_TEXT("REPORT", Report),
    STEP_TEXT("INFO", Info),             STEP_TEXT("ARCTEXT", Arctext),
    STEP_TEXT("DATUM", Datum),           STEP_TEXT("ARUSER", Aruser),
    STEP_TEXT("PRINTER", Printer),       STEP_TEXT("FORMULAR", Formular),
    STEP_TEXT("ARCHIVPATH", Archivpath), STEP_TEXT("PROTOKOLL", Protokoll),
    STEP_TEXT("VERSION", Version),       STEP_NUMBER("ACHECK", Acheck),
};

#undef STEP_TEXT
#undef STEP_NUMBER

// A decimal number as the step table writes it; what is no number gives 0.
int step_number_value(const char* text) {
    // Base 10 is fixed so that leading zeros do not mean octal: "065" gives 65. Leading blanks are
    // skipped and reading stops at the first character that is no digit.
    char* end = nullptr;
    const long value = std::strtol(text, &end, 10);
    if (end == text) return 0;
    // Where long has 64 bits, a plain cast could wrap: 3000000000 would turn negative, while the
    // clamp gives 2147483647.
    return static_cast<int>(std::clamp<long>(value, INT32_MIN, INT32_MAX));
}

// A zeroed step record filled from one row of the step table.
void fill_step(const ULVLIST_handle_typ* row, BE_SAPR3_job_step& step) {
    // Clearing first means that a field missing from the row is empty or 0 and never a value left
    // from an earlier step.
    step = BE_SAPR3_job_step{};
    // names and values share the index of kStepFields, so entry i of one always belongs to entry i
    // of the others.
    const char* values[std::size(kStepFields)];
    const char* names[std::size(kStepFields)];
    for (std::size_t i = 0; i < std::size(kStepFields); ++i) names[i] = kStepFields[i].name;
    BE_COMMON_row_fields(row, names, static_cast<int>(std::size(kStepFields)), values);
    auto* base = reinterpret_cast<char*>(&step);
    for (std::size_t i = 0; i < std::size(kStepFields); ++i) {
        // A null value marks a field the row does not have; its member keeps the zero set above.
        if (values[i] == nullptr) continue;
        const StepField& f = kStepFields[i];
        if (f.number) {
            const int n = step_number_value(values[i]);
            // Copies the bytes of the int, since the target is known only as a byte offset and not
            // as a typed member.
            std::memcpy(base + f.offset, &n, sizeof n);
        } else {
            BE_COMMON_copy_cut(base + f.offset, f.size, values[i]);
        }
    }
}

}  // namespace

// Copies a job in three stages: read the source definition, open the target and add the steps,
// close the target. tgt_jobcount is filled by the open call and identifies the new job in every
// later call. A start step beyond the last row copies no step, yet the job is still closed and the
// result can be 0.
int Xbp1::BE_Job_Copy(const char* src_jobname, const char* src_jobcount, const char* tgt_jobname, char* tgt_jobcount,
                      const char* target_server, unsigned start_step, int* job_created, ULVError* err) {
    // A caller that does not want the flag may pass null; the local variable then takes its place.
    // The flag is cleared before the first call, so a failed read of the source reports that no
    // job was created.
    int created = 0;
    if (job_created == nullptr) job_created = &created;
    *job_created = 0;
    JobHeaderData header{};
    BE_SAPR3_JCO_table steps{};
    // Only the header and the steps are needed, so the spool and job log attributes are passed as
    // null and 0.
    int rc = BE_ABAP_job_definition_get(src_jobname, src_jobcount, &header, &steps, nullptr, nullptr, 0, err);
    // The new job is opened only after the source was read, so a source that cannot be read
    // creates nothing. The source's job class is handed on.
    if (rc == 0) rc = BE_ABAP_job_open(tgt_jobname, tgt_jobcount, header.JobClass, job_created, err);
    if (rc != 0) {
        // The step rows belong to this method and are released on every way out, also after a read
        // that failed.
        BE_COMMON_JCO_table_delete(&steps);
        return rc;
    }
    // Rows before the start step are left out; the first copied row becomes step 1.
    const unsigned first = start_step == 0 ? 1 : start_step;
    unsigned number = 0;
    ULVLIST_reset(&steps.rows);
    void* data = nullptr;
    std::uint32_t length = 0;
    // rc is tested first, so the first step that fails ends the loop before another row is
    // fetched.
    while (rc == 0 && ULVLIST_next_ptr(&steps.rows, &data, &length) == GM_RC_OK) {
        ++number;
        if (number < first) continue;
        const auto* row = static_cast<const ULVLIST_handle_typ*>(data);
        const char* type = BE_COMMON_row_field(row, "TYP");
        if (type == nullptr) {
            BE_TRACE(1, " %s step %u of job '%s' has no TYP: not copied", __func__, number, xbp_text(src_jobname));
            continue;
        }
        BE_SAPR3_job_step step{};
        fill_step(row, step);
        // With start step 3, source rows 3, 4 and 5 become steps 1, 2 and 3: for row 5 this is 5 -
        // 3 + 1 = 3.
        const int target = static_cast<int>(number - first + 1);
        // Only the first character of TYP selects the kind of step.
        switch (type[0]) {
            case 'A':
                rc = BE_ABAP_copy_abap_step(tgt_jobname, tgt_jobcount, target, &step, err);
                break;
            case 'X':
                // External steps get no target number: they are sent with "ADD", which carries
                // none, so they have to be added in row order.
                rc = BE_XBP1_copy_ext_step(tgt_jobname, tgt_jobcount, &step, err);
                break;
            case 'C':
                // Unlike a step without TYP, which is skipped, an external command ends the copy
                // with an error.
                BE_COMMON_UpdateError(err, 1, "EXTERNAL COMMAND step type NOT SUPPORTED.");
                rc = 1;
                break;
            default:
                // The precision prints only the character that was tested, and the width prints a
                // blank when TYP is empty.
                BE_COMMON_UpdateError(err, 1, "Step type '%1.1s' is not supported", type);
                rc = 1;
                break;
        }
    }
    BE_COMMON_JCO_table_delete(&steps);
    // A failed step leaves the new job open: deleting it is the caller's.
    if (rc != 0) return rc;

    // The close call takes a recipient list; an initialised empty one is passed, because
    // recipients are copied separately below.
    ULVLIST_handle_typ recipients{};
    ULVLIST_init(&recipients);
    rc = BE_ABAP_job_close(tgt_jobname, tgt_jobcount, target_server, &recipients, err);
    // BE_ABAP_copy_recip_obj takes a single job name for source and copy, so recipients can be
    // copied only when both names are equal. Otherwise a warning is written and the copy still
    // counts as successful.
    const bool same_name = std::strcmp(xbp_text(src_jobname), xbp_text(tgt_jobname)) == 0;
    if (!same_name)
        BE_TRACE_CRIT(">>>Warning: the spool recipients of job '%s' are not copied to job '%s'", xbp_text(src_jobname),
                      xbp_text(tgt_jobname));
    // Runs only after a successful close and only in extended mode. Its failure becomes the
    // result, although the new job already exists and is closed.
    if (rc == 0 && GetUseExtended() && same_name)
        rc = BE_ABAP_copy_recip_obj(tgt_jobname, src_jobcount, tgt_jobcount, err);
    return rc;
}

// Adds one restriction to the inherited start: a non-empty target group is refused before anything
// is sent. Null options pass the test and go on to Xbp.
int Xbp1::BE_ABAP_start_job(const char* jobname, const char* jobcount, BE_SAPR3_start_options* options,
                            AttrList* request, ULVError* err) {
    if (options != nullptr && options->target_group[0] != '\0') {
        BE_COMMON_UpdateError(err, 1, "%s : Target Group is not supported in XBP 1.0", "Xbp1::BE_ABAP_start_job");
        return 1;
    }
    return Xbp::BE_ABAP_start_job(jobname, jobcount, options, request, err);
}

// Handles step type "E" with a record; any other type or a null record goes to Kestrio's version.
// Termcntl has to be 'C' (wait, sent as "X") or 'W' (do not wait, sent as a blank). It is
// overwritten with the sent value, so passing the same record again without resetting it is
// refused: "X" is neither of the two.
int Xbp1::BE_ABAP_job_add_or_modify_ext_step(const char* step_type, const char* jobname, const char* jobcount,
                                             BE_SAPR3_job_step* step, unsigned step_number, const char* add_or_modify,
                                             ULVError* err) {
    // XBP 1.0 knows external programs only.
    if (step_type == nullptr || std::strcmp(step_type, "E") != 0 || step == nullptr)
        return Kestrio::BE_ABAP_job_add_or_modify_ext_step(step_type, jobname, jobcount, step, step_number,
                                                           add_or_modify, err);
    // A flag counts as given when its first character is neither the terminator nor a blank.
    auto blank = [](const char* field) { return field[0] == '\0' || field[0] == ' '; };
    if (!blank(step->Stdoutcntl) || !blank(step->Stderrcntl) || !blank(step->Tracecntl))
        BE_TRACE(2, " External program Control flags are ignored in XBP 1.0.");
    // Stays null unless Termcntl is one of the two known letters, so the null test below is also
    // the check of the input. A refused record is left unchanged.
    const char* wait = nullptr;
    if (step->Termcntl[0] == 'C')
        wait = "X";
    else if (step->Termcntl[0] == 'W')
        wait = " ";
    if (wait == nullptr) {
        BE_COMMON_UpdateError(err, 1, "Value '%s' is not valid for key '%s'.", step->Termcntl, "ext_step->Termcntl");
        return 1;
    }
    // The caller's record keeps the flag as it was sent.
    std::strcpy(step->Termcntl, wait);
    // Anything but exactly "ADD", including null, is treated as a change of an existing step.
    const bool add = add_or_modify != nullptr && std::strcmp(add_or_modify, "ADD") == 0;
    ContRequestBAPIBasic req(GetAccount(), add ? "BAPI_XBP_JOB_ADD_EXT_STEP" : "BAPI_XBP_JOB_EXT_STEP_MODIFY",
                             Get_if_Print_Error());
    req.addStringImportParm("EXTERNAL_USER_NAME", GetOwner());
    req.addStringImportParm("SAP_USER_NAME", step->Authcknam);
    req.addStringImportParm("JOBNAME", jobname);
    req.addStringImportParm("JOBCOUNT", jobcount);
    req.addStringImportParm("EXT_PROGRAM_NAME", step->Program);
    req.addStringImportParm("EXT_PROGRAM_PARAMETERS", step->Parameter);
    req.addStringImportParm("TARGET_HOST", step->Xpgtgtsys);
    req.addStringImportParm("DELETE", " ");
    // A change has to name the step it applies to; an added step has no number yet, so step_number
    // is ignored.
    if (!add) req.addIntImportParm("STEP_NUMBER", static_cast<int>(step_number));
    req.addStringImportParm("WAIT_FOR_TERMINATION", wait);
    return req.perform(err, 1) != 0 ? 1 : 0;
}

// Returns the extended-mode flag itself: 0 without extended mode.
int Xbp1::BE_ABAP_job_list_in_use() { return use_extended; }

// Without extended mode this returns 0 and leaves the table untouched, so the return code alone
// does not tell that no selection took place. The table is also untouched when the request fails,
// because the old rows are deleted only after a successful call.
int Xbp1::BE_select_external_jobs(BE_SAPR3_JCO_table* table, const char* ignore_duplicates, ULVError* err) {
    if (use_extended == 0) {
        BE_TRACE(1, " %s >>> Use Extended=NO, select will be not performed", __func__);
        return 0;
    }
    ContRequestBAPIBasic request(GetAccount(), "/ZORQVANT/SELECT_EXTERNAL_JOBS", Get_if_Print_Error());
    request.addStringImportParm("IGNORE_DUPLICATES", xbp_text(ignore_duplicates));
    if (request.perform(err, 1) != 0) return 1;
    if (table != nullptr) BE_COMMON_JCO_table_delete(table);   // the caller's rows are replaced
    return xbp_read_reply_table(request, "SELECTED_JOBS", 0, table, true, err) ? 0 : 1;
}

// Only the pattern is sent; the two unnamed arguments have no effect on the result.
int Xbp1::BE_get_program_list(const char* pattern, int, BE_SAPR3_JCO_table* table, const char*, ULVError* err) {
    ContRequestBAPIBasic request(GetAccount(), "/ZORQVANT/GET_PGM_LIST", Get_if_Print_Error());
    request.addStringImportParm("GEN_PGM_NAME", xbp_text(pattern));
    if (request.perform(err, 1) != 0) return 1;
    return xbp_read_reply_table(request, "PGM_TABLE", 0, table, true, err) ? 0 : 1;
}

int Xbp1::BE_get_event_list(const char* pattern, int, BE_SAPR3_JCO_table* table, ULVError* err) {
    return xbp_get_event_list(*this, pattern, table, err);
}

// Goes through track_list and from there to track_list_query, which asks this object for the table
// and function names and is told not to send the owner.
int Xbp1::BE_ABAP_track_list(ULVLIST_handle_typ* jobs, ULVError* err) { return track_list(this, jobs, err); }

// The field arrays have no end marker, so each pointer getter has to be used together with its own
// size getter.
const BE_RFC_field_desc* Xbp1::get_def_prt_prm_type() { return kPrintParams; }

const BE_RFC_field_desc* Xbp1::get_def_archive_prm_type() { return kArchiveParams; }

int Xbp1::get_def_archive_prm_type_sz() { return kArchiveParamsSize; }

int Xbp1::get_def_prt_prm_type_sz() { return kPrintParamsSize; }

// A and B are recognised by the first character and changed by a separate call; without extended
// mode they are accepted but only traced. C needs no call and is compared as a whole string.
// Anything else, including null, which is read as an empty class, is an error.
int Xbp1::BE_XBP_jobclass_handle(const char* jobname, const char* jobcount, const char* jobclass, int*,
                                 ULVError* err) {
    const char* job_class = jobclass != nullptr ? jobclass : "";
    if (job_class[0] == 'A' || job_class[0] == 'B') {
        if (GetUseExtended()) return BE_XBP1_jobclass_change(jobname, jobcount, job_class, err);
        BE_TRACE(2, " job class '%s' is not changed without the extended mode", job_class);
        return 0;
    }
    if (std::strcmp(job_class, "C") == 0) {
        BE_TRACE(4, " job class C is SAP's default: nothing to change");
        return 0;
    }
    BE_COMMON_UpdateError(err, 1, "Value '%s' is not valid for key '%s'.", job_class, "SAPR3-JOBCLASS");
    return 1;
}

// Sends the class as it is given; the test for A or B is made in BE_XBP_jobclass_handle.
int Xbp1::BE_XBP1_jobclass_change(const char* jobname, const char* jobcount, const char* jobclass, ULVError* err) {
    ContRequestBAPIBasic req(GetAccount(), "/ZORQVANT/JOBCLASS_CHANGE", Get_if_Print_Error());
    req.addStringImportParm("JOBNAME", jobname);
    req.addStringImportParm("JOBCOUNT", jobcount);
    req.addStringImportParm("JOBCLASS", jobclass);
    return req.perform(err, 1) != 0 ? 1 : 0;
}

// Without extended mode nothing is sent and the result is still 0, so callers cannot take 0 as
// proof that the job was marked. The request also carries the order and run number of the current
// run.
int Xbp1::BE_XBP_confirm_one_job(const char* jobname, const char* jobcount, ULVError* err) {
    if (!GetUseExtended()) {
        BE_TRACE(1, " For XBP1 you can confirm job only in extended mode");
        return 0;
    }
    ContRequestBAPIBasic req(GetAccount(), "/ZORQVANT/MARK_AS_QRN", Get_if_Print_Error());
    req.addStringImportParm("JOBNAME", jobname);
    req.addStringImportParm("JOBCOUNT", jobcount);
    req.addOrdernoRunno(GetOrderno(), GetRunno());
    return req.perform(err, 1) != 0 ? 1 : 0;
}

// Confirms the jobs one by one. The mode is tested here as well, so the trace line appears once
// and not for every row.
int Xbp1::BE_XBP_confirm_jobs(BE_SAPR3_JCO_table* jobs, ULVError* err) {
    if (!GetUseExtended()) {
        BE_TRACE(1, " For XBP1 you can confirm job only in extended mode");
        return 0;
    }
    if (jobs == nullptr) return 0;
    ULVLIST_reset(&jobs->rows);
    void* data = nullptr;
    std::uint32_t len = 0;
    while (ULVLIST_next_ptr(&jobs->rows, &data, &len) == 1) {
        // Each entry should be a whole list handle; a shorter one is skipped, since the cast below
        // would read past its end.
        if (len < sizeof(ULVLIST_handle_typ)) continue;
        auto* row = static_cast<ULVLIST_handle_typ*>(data);
        // Both buffers start as empty strings because the results of the two lookups are not
        // checked.
        char jobname[33] = "";
        char jobcount[9] = "";
        GM_PARAM_list_get(row, "JOBNAME", jobname, sizeof jobname);
        GM_PARAM_list_get(row, "JOBCOUNT", jobcount, sizeof jobcount);
        // The first failure ends the loop; jobs confirmed before it stay confirmed.
        if (int rc = BE_XBP_confirm_one_job(jobname, jobcount, err); rc != 0) return rc;
    }
    return 0;
}

// The three event names are pure virtual in Xbp, so each version class supplies its own parameter
// and function names.
const char* Xbp1::get_event_id_param_name() { return "EVENT_ID"; }

const char* Xbp1::get_event_parm_param_name() { return "EVENT_PARAM"; }

const char* Xbp1::get_raise_event_function_name() { return "/ZORQVANT/RAISE_EVENT"; }

// XBP 1.0 has nothing to add here, so both lists stay as the caller built them.
int Xbp1::BE_XBP_update_print_and_arc_params(int, AttrList*, ULVLIST_handle_typ*, ULVLIST_handle_typ*, ULVError*) {
    return 0;
}

// Reads seven optional step attributes and then follows the mode. With extended mode all of them
// are sent to SAP. Without it, any of them except NEW_LIST_ID is an error, while NEW_LIST_ID is
// only reported as ignored.
int Xbp1::BE_XBP_update_extended_params(const char* jobname, const char* jobcount, int step, AttrList* request,
                                        ULVError* err) {
    // The order of the entries matters: the call below passes fields[0] to fields[6] by position.
    struct Field {
        const char* key;
        int max;
        std::string value;
        bool present;
    } fields[] = {{"PRINT_LAYOUT", 16, "", false}, {"NEW_LIST_ID", 1, "", false}, {"LIST_NAME", 12, "", false},
                  {"LIST_TEXT", 68, "", false},    {"DEPT", 12, "", false},       {"ARCH_ID", 2, "", false},
                  {"ARCH_TEXT", 40, "", false}};
    // Becomes true when any attribute other than NEW_LIST_ID is given, even one that holds only
    // blanks.
    bool others = false;
    for (Field& f : fields) {
        const std::string name = step_attr(step, f.key);
        if (int rc = read_attr(request, name, f.max, 'O', f.value, f.present, err); rc != 0) return rc;
        while (!f.value.empty() && f.value.back() == ' ') f.value.pop_back();
        if (std::strcmp(f.key, "NEW_LIST_ID") == 0) {
            // A missing NEW_LIST_ID means "X". One that is present but blank is trimmed to an
            // empty string and refused below, while "n" is accepted as "N".
            if (!f.present) f.value = "X";
            for (char& c : f.value) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
            if (f.value != "X" && f.value != "N") {
                BE_COMMON_UpdateError(err, 1, "Value '%s' is not valid for key '%s'.", f.value.c_str(), name.c_str());
                return 1;
            }
        } else {
            others |= f.present;
        }
    }
    // Looked up in both modes, so a failing lookup ends the call even with extended mode, where
    // the value itself is not used.
    std::string comm_mode;
    bool given = false;
    if (int rc = read_attr(request, "SAPR3-IN_COMM_MODE", 1, 'O', comm_mode, given, err); rc != 0) return rc;
    if (!given) comm_mode = "N";

    if (GetUseExtended())
        return BE_XBP1_job_add_or_modify_ext_param(jobname, jobcount, fields[0].value.c_str(), fields[1].value.c_str(),
                                                   fields[2].value.c_str(), fields[3].value.c_str(),
                                                   fields[4].value.c_str(), fields[5].value.c_str(),
                                                   fields[6].value.c_str(), step, err);
    // Without extended mode these values could not be delivered, so the step is refused instead of
    // losing them silently.
    if (others) {
        BE_COMMON_UpdateError(err, 1, "Extended parameters are not allowed with Use Extended '%s'", "N");
        return 1;
    }
    const std::string new_list = step_attr(step, "NEW_LIST_ID");
    char notice[512];
    std::snprintf(notice, sizeof notice,
                  "\n>> Extended parameter '%s' with '%s' value,\n>> is not allowed with Use Extended '%s'.\n"
                  ">> This parameter is being ignored.",
                  new_list.c_str(), fields[1].value.c_str(), "N");
    // The trace gets the notice for every value, also for the default "X" when the attribute was
    // not given.
    BE_TRACE(1, "%s", notice);
    // The job output gets the notice only for a value that would have changed something. "N" with
    // the communication mode absent is appended; "X", or "N" with mode "X", ends here with 0.
    if (fields[1].value != "N" || comm_mode == "X") return 0;
    return append_job_output(request, (std::string(notice) + "\n\n").c_str(), err);
}

// Sends the extended print parameters of one step. It does not test the extended mode, so its
// callers have to. The values come either from the step attributes or from a copied step record,
// where for instance Paart supplies PRINT_FORMAT and Prabt supplies DEPARTMENT. The same function
// is called whether the step is new or changed.
int Xbp1::BE_XBP1_job_add_or_modify_ext_param(const char* jobname, const char* jobcount, const char* print_format,
                                              const char* new_list_id, const char* list_name, const char* list_text,
                                              const char* department, const char* arch_id, const char* arch_text,
                                              int step_number, ULVError* err) {
    ContRequestBAPIBasic req(GetAccount(), "/ZORQVANT/ABAP_STEP_PARM_ADD", Get_if_Print_Error());
    req.addStringImportParm("JOBNAME", jobname);
    req.addStringImportParm("JOBCOUNT", jobcount);
    req.addIntImportParm("STEP_NUMBER", step_number);
    req.addStringImportParm("PRINT_FORMAT", print_format);
    req.addStringImportParm("NEW_LIST_ID", new_list_id);
    req.addStringImportParm("NEW_LIST_NAME", list_name);
    req.addStringImportParm("NEW_LIST_TEXT", list_text);
    req.addStringImportParm("DEPARTMENT", department);
    req.addStringImportParm("ARCH_ID", arch_id);
    req.addStringImportParm("ARCH_TEXT", arch_text);
    req.addOrdernoRunno(GetOrderno(), GetRunno());
    return req.perform(err, 1) != 0 ? 1 : 0;
}

// Carries the extended values of a copied step over as they stand, without the "X" or "N" check
// that attributes go through. A null step or a missing extended mode gives 0 with nothing sent.
int Xbp1::BE_XBP_ext_print_params(const char* jobname, const char* jobcount, int step_number, BE_SAPR3_job_step* step,
                                  ULVError* err) {
    if (!GetUseExtended() || step == nullptr) return 0;
    return BE_XBP1_job_add_or_modify_ext_param(jobname, jobcount, step->Paart, step->Prnew, step->Plist, step->Prtxt,
                                               step->Prabt, step->Archivid, step->Arctext, step_number, err);
}

// Brings the source's flag into the form that the next call accepts. "W" stays "W" and is sent as
// a blank; a blank becomes "C" and is sent as "X". The caller's record is changed.
int Xbp1::BE_XBP1_copy_ext_step(const char* jobname, const char* jobcount, BE_SAPR3_job_step* step, ULVError* err) {
    if (step == nullptr) {
        BE_COMMON_UpdateError(err, 1, "No step to copy into job '%s'", xbp_text(jobname));
        return 1;
    }
    // Only a step that did not wait keeps not waiting; "C", a blank or anything else waits.
    std::strcpy(step->Termcntl, step->Termcntl[0] == 'W' ? "W" : "C");
    // The step number 0 is a filler, since "ADD" does not send it.
    return BE_ABAP_job_add_or_modify_ext_step("E", jobname, jobcount, step, 0, "ADD", err);
}

const char* Xbp1::get_job_list_param_name() { return "JOB_LIST"; }

const char* Xbp1::get_track_list_function_name() { return "/ZORQVANT/TRACK_LIST"; }

// Takes the status from one reply row and keeps only its first character. A missing STATUS field
// gives 1 and leaves the job record unchanged; err is not filled. This reply has no child
// information, so has_child is emptied and no older value survives.
int Xbp1::BE_XBP_get_stat(BE_TRACK_job* job, ULVLIST_handle_typ* row, ULVError*) {
    char* status = nullptr;
    if (job == nullptr || GM_PARAM_list_get_ptr(row, "STATUS", &status) != GM_RC_OK) return 1;
    job->sapr3_job_status[0] = status[0];
    job->sapr3_job_status[1] = '\0';
    job->has_child[0] = '\0';
    return 0;
}

bool Xbp1::job_select_has_selection_param() { return false; }

// The object is this version object itself (BE_ABAP_track_list passes it).
int Xbp1::track_list(Kestrio*, ULVLIST_handle_typ* jobs, ULVError* err) { return track_list_query(jobs, false, err); }

const BE_RFC_field_desc* Xbp1::get_def_track_list_entry_type() { return kTrackListEntry; }

int Xbp1::get_def_track_list_entry_type_sz() { return kTrackListEntrySize; }

// ---- Variants

namespace {

constexpr const char kDashes45[] = "---------------------------------------------";
// Highest parameter number, matching the three digits of the attribute names. It is also the
// highest slot index used, so BE_VARIANT_SLOTS has to be at least 1000.
constexpr int kParamMax = 999;
// A text-form parameter holds at most this many characters (a slot less its terminator).
constexpr std::size_t kParamTextMax = BE_VARIANT_SLOT_SIZE - 1;

// The cast to unsigned char is required: toupper is undefined for negative values, which a plain
// char above 127 can have.
void upper(std::string& text) {
    for (char& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
}

// Removes trailing blanks only; leading and inner blanks are kept, and a text of blanks alone
// becomes empty.
std::string unpadded(std::string text) {
    while (!text.empty() && text.back() == ' ') text.pop_back();
    return text;
}

}  // namespace

// Reads a variant's description and values. A non-null description buffer needs at least 31 bytes,
// as up to 30 characters and a terminator are copied. The description may already be filled when
// reading the table fails. text_form is set to 'Y' after a failed request and after full success,
// but not when reading the reply fails.
int Xbp1::BE_variant_show(const char* program, const char* variant, char* description, BE_SAPR3_JCO_table* table,
                          char* text_form, ULVError* err) {
    ContRequestBAPIBasic req(GetAccount(), "/ZORQVANT/VAR_SHOW", Get_if_Print_Error());
    req.addStringImportParm("PROGRAM", xbp_text(program));
    req.addStringImportParm("VARIANT", xbp_text(variant));
    req.addStringImportParm("MOVE_OR_WRITE", "");
    if (int rc = req.perform(err, 1); rc != 0) {
        if (text_form != nullptr) *text_form = 'Y';
        return rc;
    }
    char text[31] = "";
    if (!req.getExportParm("VAR_TEXT_OUT", text, 30, err)) return 1;
    if (description != nullptr) std::strcpy(description, text);
    if (!xbp_read_reply_table(req, "NEW_VALUES", 0, table, true, err)) return 1;
    if (text_form != nullptr) *text_form = 'Y';
    return 0;
}

// Sends a variant to be copied or changed. For "MODIFY" the texts in slots 1 and up become rows of
// NEW_VALUES, up to the first empty slot; slot 0 is not read. For example "S_MATNR=I,EQ,100"
// becomes SELNAME "S_MATNR" and LOW "I,EQ,100". The slots are altered on the way, because each
// first '=' is overwritten with a terminator.
int Xbp1::BE_copy_or_modify_variant(char* program, const char* source_variant, char* variant, const char* text,
                                    char (*slots)[BE_VARIANT_SLOT_SIZE], const char* copy_or_modify, int, AttrList*,
                                    int, ULVError* err, int) {
    const char* action = xbp_text(copy_or_modify);
    BE_SAPR3_JCO_table shown{};
    BE_SAPR3_JCO_table values{};
    // The table has to carry its name before it is added to the request.
    std::strcpy(values.name, "NEW_VALUES");
    // Releases both tables on every way out. In the last return the request is performed while the
    // argument is evaluated, so the rows still exist during the call.
    auto done = [&](int rc) {
        BE_COMMON_JCO_table_delete(&values);
        BE_COMMON_JCO_table_delete(&shown);
        return rc;
    };
    if (std::strcmp(action, "MODIFY") == 0) {
        char description[31] = "";
        // Reading the variant first ends the call before anything is changed when the variant
        // cannot be read. The rows read here are not used further.
        if (int rc = BE_variant_show(program, variant, description, &shown, nullptr, err); rc != 0) return done(rc);
        for (int i = 1; slots != nullptr && i <= kParamMax; ++i) {
            char* slot = slots[i];
            if (slot[0] == '\0') break;
            // Only the first '=' separates name and value, so a value may contain more of them.
            // The search is bounded by the slot size and does not rely on a terminator.
            char* eq = static_cast<char*>(std::memchr(slot, '=', strnlen(slot, BE_VARIANT_SLOT_SIZE)));
            if (eq == nullptr) {
                BE_COMMON_UpdateError(err, 1, "invalid syntax '%.*s', missing %c",
                                      static_cast<int>(strnlen(slot, BE_VARIANT_SLOT_SIZE)), slot, '=');
                return done(1);
            }
            *eq = '\0';
            ULVLIST_handle_typ row{};
            ULVLIST_init(&row);
            GM_PARAM_list_set(&row, "SELNAME", slot);
            // The limit is what remains of the slot after the name and the '='.
            const std::string low(eq + 1, strnlen(eq + 1, BE_VARIANT_SLOT_SIZE - static_cast<std::size_t>(eq + 1 - slot)));
            GM_PARAM_list_set(&row, "LOW", low.c_str());
            // Once appended, the row's contents belong to values and are released with it; only a
            // row that could not be appended is cleared here.
            if (ULVLIST_append(&values.rows, &row, static_cast<int>(sizeof row)) != GM_RC_OK) {
                GM_PARAM_list_clear(&row);
                BE_COMMON_UpdateError(err, 1, "Failed to add a row to table '%s'", values.name);
                return done(1);
            }
        }
    }
    ContRequestBAPIBasic req(GetAccount(), "/ZORQVANT/VAR_MAN", Get_if_Print_Error());
    req.addStringImportParm("PROGRAM", xbp_text(program));
    // The source variant matters only for "COPY"; for "MODIFY" whatever is passed is ignored.
    if (std::strcmp(action, "COPY") == 0) req.addStringImportParm("SOURCE_VARIANT", xbp_text(source_variant));
    req.addStringImportParm("VARIANT", xbp_text(variant));
    if (text != nullptr) req.addStringImportParm("VARIANT_VTEXT", text);
    req.addTableParm(&values);
    return done(req.perform(err, 1) != 0 ? 1 : 0);
}

// Turns the attribute groups of a step into the one-line texts that BE_XBP_prepare_to_modify
// reads. Each group gives TYPE and NAME, then VALUE for "Simple" and "Selection" or LOW and HIGH
// for "Range". The first group without a TYPE ends the work, so a gap in the numbering hides the
// groups behind it. Texts appended before a failure stay in the request.
int Xbp1::resolve_variant_params(int step_counter, AttrList* request, ULVError* err) {
    for (int g = 1; g <= kParamMax; ++g) {
        std::string value;
        bool present = false;
        std::string key;
        if (variant_group_value(request, step_counter, g, "TYPE", 9, false, value, present, key, err) != 0) return 1;
        if (!present) return 0;
        const std::string type = value;
        if (variant_group_value(request, step_counter, g, "NAME", 8, true, value, present, key, err) != 0) return 1;
        std::string name = value;
        upper(name);

        // A missing VALUE is written as 214 blanks, the full length allowed for a value. A Range
        // does not read VALUE at all.
        std::string val(214, ' ');
        if (type != "Range") {
            if (variant_group_value(request, step_counter, g, "VALUE", 214, false, value, present, key, err) != 0) {
                BE_COMMON_UpdateError(err, 1, ">>>Error: Get '%s'", key.c_str());
                return 1;
            }
            if (present) val = value;
        }
        // The longest Range has 8 + 1 + 1 + 1 + 2 + 1 + 214 + 4 + 45 = 277 characters.
        char text[640];   // room for the longest Range; what is over kParamTextMax is refused
        int length = 0;
        if (type == "Simple") {
            // Name "p_bukrs" with value "1000" gives "P_BUKRS=1000"; sign and option are not read
            // for this type.
            length = std::snprintf(text, sizeof text, "%s=%s", name.c_str(), val.c_str());
        } else {
            // Without SIGN and OPTION the group means include and equal. Given values are turned
            // to upper case before use.
            std::string sign = "I";
            std::string option = "EQ";
            if (variant_group_value(request, step_counter, g, "SIGN", 1, false, value, present, key, err) != 0)
                return 1;
            if (present) sign = value;
            if (variant_group_value(request, step_counter, g, "OPTION", 2, false, value, present, key, err) != 0)
                return 1;
            if (present) option = value;
            upper(sign);
            upper(option);
            if (type == "Selection") {
                // With the defaults, name S_MATNR and value 100 give "S_MATNR=I,EQ,100".
                length = std::snprintf(text, sizeof text, "%s=%s,%s,%s", name.c_str(), sign.c_str(), option.c_str(),
                                       val.c_str());
            } else {
                // A missing LOW is written as one blank, so the text keeps its three
                // comma-separated parts.
                std::string low = " ";
                if (variant_group_value(request, step_counter, g, "LOW", 214, false, value, present, key, err) != 0)
                    return 1;
                if (present) low = value;
                if (variant_group_value(request, step_counter, g, "HIGH", 45, true, value, present, key, err) != 0)
                    return 1;
                const std::string high = value;
                // An unknown type arrives here only after SIGN, OPTION, LOW and HIGH were looked
                // up, so a failure of one of those is reported first.
                if (type != "Range") {
                    BE_COMMON_UpdateError(err, 1, "type '%s' is not supproted", type.c_str());
                    return 1;
                }
                // Option BT with low 100 and high 200 gives "S_MATNR=I,BT,100 => 200".
                length = std::snprintf(text, sizeof text, "%s=%s,%s,%s => %s", name.c_str(), sign.c_str(),
                                       option.c_str(), low.c_str(), high.c_str());
            }
        }
        char attr[64];
        // Step 2 and group 5 give "SAPR3-STEP-S02-VAR_PARAM005", the form that
        // BE_XBP_prepare_to_modify looks up first.
        std::snprintf(attr, sizeof attr, "SAPR3-STEP-S%02d-VAR_PARAM%03d", step_counter, g);
        // snprintf returns the length the full text would have had, so a text that was cut is
        // noticed as well. The limit is the one used when the attribute is read back.
        if (length < 0 || static_cast<std::size_t>(length) > kParamTextMax) {
            BE_COMMON_UpdateError(err, 1, "Value '%s' is too long for key '%s'.", text, attr);
            return 1;
        }
        // The old array is released only once the new one holds everything.
        AttrList old = request != nullptr ? *request : AttrList{};
        // When this fails, old is not released, because the request may still be using that array.
        if (request == nullptr || ULVAPI_UTILS_AttrListAppend_Value2Attr(request, attr, text) != 0) {
            BE_COMMON_UpdateError(err, 1, "Failed to append key '%s' to attribute list", attr);
            return 1;
        }
        ULVAPI_utils_release_attr(&old);
    }
    return 0;
}

// Makes a stored value readable for the job output. "I BT 100 => 200" becomes "I,BT,100 <= 200",
// and "E EQ" becomes "E,EQ,<Empty LOW Value>". A text that does not match one of these forms is
// passed on unchanged. The result is cut to size; a null or zero-sized buffer is left alone.
void Xbp1::BE_XBP1_reformat_param_value(const char*, const char* value, char* out, std::size_t size) {
    if (out == nullptr || size == 0) return;
    const char* text = xbp_text(value);
    std::vector<std::string> tokens;
    // Splits at blanks; a run of several blanks counts as one separator and gives no empty token.
    for (const char* p = text; *p != '\0';) {
        while (*p == ' ') ++p;
        if (*p == '\0') break;
        const char* end = std::strchr(p, ' ');
        if (end == nullptr) end = p + std::strlen(p);
        tokens.emplace_back(p, end);
        p = end;
    }
    auto one_of = [](const std::string& t, std::initializer_list<const char*> options) {
        for (const char* o : options)
            if (t == o) return true;
        return false;
    };
    if (tokens.size() >= 2 && (tokens[0] == "I" || tokens[0] == "E")) {
        const std::string low = tokens.size() >= 3 ? tokens[2] : "<Empty LOW Value>";
        // An interval needs exactly five tokens with "=>" as the fourth. A bound that is missing
        // or contains a blank changes the count, and the text is then shown as it is.
        if (one_of(tokens[1], {"BT", "NB"}) && tokens.size() == 5 && tokens[3] == "=>") {
            std::snprintf(out, size, "%s,%s,%s <= %s", tokens[0].c_str(), tokens[1].c_str(), low.c_str(),
                          tokens[4].c_str());
            return;
        }
        // Single comparisons have at most three tokens, so a low value with an inner blank also
        // falls through to the unchanged text.
        if (one_of(tokens[1], {"EQ", "NE", "GT", "LT", "GE", "LE"}) && tokens.size() <= 3) {
            std::snprintf(out, size, "%s,%s,%s", tokens[0].c_str(), tokens[1].c_str(), low.c_str());
            return;
        }
    }
    std::snprintf(out, size, "%s", text);
}

// Logs the old values of a variant, collects and logs the new ones, and then changes the variant.
// Without any new parameter the variant stays as it is and the result is 0. A log line that cannot
// be written also ends the call before the change is sent.
int Xbp1::BE_XBP_prepare_to_modify(const char* program, const char* variant, int step, AttrList* request,
                                   ULVError* err) {
    // Has to come first: it appends the VAR_PARAM attributes that the loop further down reads.
    if (int rc = resolve_variant_params(step, request, err); rc != 0) return rc;
    char path[BE_COMMON_PATH_SIZE] = "";
    if (int rc = BE_COMMON_build_sysout_path(path, request, err); rc != 0) return rc;
    char description[31] = "";
    char text_form = 0;
    BE_SAPR3_JCO_table shown{};
    // The old values are fetched and logged before the change, because afterwards the variant no
    // longer holds them.
    if (BE_variant_show(program, variant, description, &shown, &text_form, err) != 0) {
        BE_COMMON_JCO_table_delete(&shown);
        return 1;
    }
    auto append = [&](const std::string& line) { return BE_COMMON_update_sysout(path, line.c_str(), err); };
    const std::string heading_tail = std::string("':\n") + kDashes45 + "\n";
    int rc = append("OLD Parameters for Variant '" + std::string(xbp_text(variant)) + heading_tail);
    ULVLIST_reset(&shown.rows);
    void* data = nullptr;
    std::uint32_t len = 0;
    for (int n = 1; rc == 0 && n <= kParamMax && ULVLIST_next_ptr(&shown.rows, &data, &len) == 1; ++n) {
        auto* row = static_cast<ULVLIST_handle_typ*>(data);
        char* field = nullptr;
        // A missing or null field is shown as an empty text, so one incomplete row does not stop
        // the listing.
        std::string name = GM_PARAM_list_get_ptr(row, "SELNAME", &field) == GM_RC_OK && field ? field : "";
        std::string low = GM_PARAM_list_get_ptr(row, "LOW", &field) == GM_RC_OK && field ? field : "";
        // Cut to the field length first and trimmed afterwards, so blanks that end up last after
        // the cut are removed too.
        name = unpadded(name.substr(0, 8));
        low = unpadded(low.substr(0, 214));
        // Room for a 214-character value with its sign, option, separators and high value.
        char shown_value[512];
        BE_XBP1_reformat_param_value(name.c_str(), low.c_str(), shown_value, sizeof shown_value);
        char line[640];
        std::snprintf(line, sizeof line, "Parameter %d: %s=%s\n", n, name.c_str(), shown_value);
        rc = append(line);
    }
    // Released before rc is examined, which covers both a complete listing and one that failed
    // midway.
    BE_COMMON_JCO_table_delete(&shown);
    if (rc == 0 && description[0] != '\0') rc = append(std::string("\nDescription: ") + description + "\n");
    if (rc == 0) rc = append("\n\n");
    if (rc != 0) return rc;

    // make_unique sets every byte to zero, and BE_copy_or_modify_variant relies on this: it takes
    // the first empty slot as the end. Slot 0 stays unused so that slot and parameter numbers
    // agree.
    auto slots = std::make_unique<char[][BE_VARIANT_SLOT_SIZE]>(BE_VARIANT_SLOTS);
    // Counts the new parameters; the first one also triggers the heading, so no heading appears
    // when there are none.
    int found = 0;
    for (int n = 1; n <= kParamMax; ++n) {
        std::string value;
        bool present = false;
        char key[64];
        std::snprintf(key, sizeof key, "SAPR3-STEP-S%02d-VAR_PARAM%03d", step, n);
        if (int failed = read_attr(request, key, static_cast<int>(kParamTextMax), 'O', value, present, err);
            failed != 0)
            return failed;
        if (!present) {
            // Falls back to the two-digit form: parameter 5 is looked up as VAR_PARAM005 and then
            // as VAR_PARAM05. From 100 on both forms give the same key.
            std::snprintf(key, sizeof key, "SAPR3-STEP-S%02d-VAR_PARAM%02d", step, n);
            if (int failed = read_attr(request, key, static_cast<int>(kParamTextMax), 'O', value, present, err);
                failed != 0)
                return failed;
        }
        // The first number missing in both forms ends the list; parameters after a gap are not
        // read.
        if (!present) break;
        if (found++ == 0) {
            if (int failed = append("NEW Parameters for Variant '" + std::string(xbp_text(variant)) + heading_tail);
                failed != 0)
                return failed;
        }
        BE_COMMON_copy_cut(slots[n], BE_VARIANT_SLOT_SIZE, value.c_str());
        // The 32 extra bytes cover the largest frame, "Parameter 999: " with 15 characters, a
        // newline and the terminator, 17 in all.
        char line[BE_VARIANT_SLOT_SIZE + 32];
        std::snprintf(line, sizeof line, "Parameter %d: %s\n", n, value.c_str());
        if (int failed = append(line); failed != 0) return failed;
    }
    // Leaves before the change request, with the old values already in the job output.
    if (found == 0) return 0;

    std::string new_description;
    bool present = false;
    if (int failed = read_attr(request, step_attr(step, "VAR-DESCRIPTION"), 30, 'O', new_description, present, err);
        failed != 0)
        return failed;
    if (present) {
        if (int failed = append("Description: " + new_description + "\n"); failed != 0) return failed;
    }
    if (int failed = append("\n\n"); failed != 0) return failed;
    // The callee takes program and variant as writable char pointers, so it gets local copies
    // instead of the caller's constant strings.
    char program_buf[BE_VARIANT_SLOT_SIZE] = "";
    char variant_buf[BE_VARIANT_SLOT_SIZE] = "";
    BE_COMMON_copy_cut(program_buf, sizeof program_buf, xbp_text(program));
    BE_COMMON_copy_cut(variant_buf, sizeof variant_buf, xbp_text(variant));
    return BE_copy_or_modify_variant(program_buf, "", variant_buf, new_description.c_str(), slots.get(), "MODIFY", 1,
                                     request, -1, err, 0);
}
