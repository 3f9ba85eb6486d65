// The JOB data calls: the definition utilities select SAP jobs (OPEN), read each selected job's
// definition as scheduler attributes (READ), clear a job from the SAP-side table (WRITE) and
// release the selection (CLOSE).
#include <cctype>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "common/be_common.h"
#include "entry/be_entry.h"
#include "jobs/be_job.h"
#include "common/be_trace.h"
#include "runtime/core/gm_param.h"
#include "runtime/core/gm_str.h"

namespace {

// OPEN reads the QRN_MIXED_CASE setting from this file to decide whether job names keep their
// case.
constexpr const char* kSapFile = "DATA\\SAP.dat";
constexpr const char* kHandleNull = "Handle is NULL.";
constexpr const char* kNotSupported = "%s '%s' in rule file not supported";
// Both limits count characters without the terminator, so the buffers that take such values are
// declared one byte larger.
constexpr int kNameMax = 32;
constexpr int kCountMax = 8;

// Neither pointer may be null, because strcmp reads both at once.
bool is(const char* a, const char* b) { return std::strcmp(a, b) == 0; }

void copy(char* out, std::size_t size, const char* in) { BE_COMMON_copy_cut(out, size, in); }

// The version object of the connection; nullptr with the error set.
Kestrio* version_object(BeConnection* connection, ULVError* err) {
    // A null connection and a connection without UserData end in the same error, so callers test
    // only the returned pointer. After a non-null result they may also use connection without
    // another check.
    Kestrio* kestrio = connection != nullptr ? static_cast<Kestrio*>(connection->UserData) : nullptr;
    if (kestrio == nullptr) BE_COMMON_UpdateError(err, 1, "UserData pointer is NULL");
    return kestrio;
}

// A request value copied out (max + 1 bytes in value); the lookup's result (0, 1, 3).
int lookup(AttrList* list, const char* key, char* value, int max, char mode, ULVError* err) {
    // The buffer is emptied before the search, so a caller that goes on after a failed lookup
    // still holds a valid empty string.
    value[0] = '\0';
    char* found = nullptr;
    int rc = BE_COMMON_get_value(list, key, &found, max, mode, err);
    // The size includes the terminator: a max of 8 needs a buffer of 9 bytes, and a longer value
    // is cut to fit.
    if (rc == 0) copy(value, static_cast<std::size_t>(max) + 1, found);
    return rc;
}

// An optional criterion: absent leaves it empty (0), any other failure is the result.
int criterion(AttrList* list, const char* key, char* value, int max, ULVError* err) {
    // Mode 'O' is used for optional keys and 'M' for mandatory ones. Result 3 means the key is
    // absent, and only this result is turned into success; 1 still ends the request.
    int rc = lookup(list, key, value, max, 'O', err);
    return rc == 3 ? 0 : rc;
}

// At most width characters of a row field (absent: nullptr).
std::string field(const ULVLIST_handle_typ* row, const char* key, std::size_t width, bool* present) {
    // strnlen stops at the width or at an earlier terminator, so a field that fills its width
    // without a terminator is not read beyond it. A width of npos takes the text up to its
    // terminator.
    const char* v = BE_COMMON_row_field(row, key);
    *present = v != nullptr;
    // The returned string is empty both for an absent and for an empty field; present is what
    // tells the two apart.
    if (v == nullptr) return {};
    return std::string(v, strnlen(v, width));
}

// Only the end is trimmed: "DAILY LOAD   " becomes "DAILY LOAD", and a value of blanks alone
// becomes empty.
void trim_trailing_blanks(std::string& text) {
    while (!text.empty() && text.back() == ' ') text.pop_back();
}

// The attributes of one job, collected before they go to the host's list at once.
class Collected {
public:
    // Because the destructor clears the list, each early return in BE_JOBDAT_fill_attributes gives
    // back what was collected so far.
    ~Collected() { GM_PARAM_list_clear(&list_); }
    // A job variable ("%%" in front).
    int var(const std::string& name, const std::string& value) { return add(name, value, 1); }
    // Prefix 0 adds the name as it stands, for attributes that are not job variables.
    int plain(const std::string& name, const std::string& value) { return add(name, value, 0); }
    ULVLIST_handle_typ* list() { return &list_; }
    bool failed() const { return failed_; }

private:
    // The first failed append sets failed_, and later calls add nothing. Callers can therefore
    // ignore the single results and ask failed() once, before the list is handed on.
    int add(const std::string& name, const std::string& value, int prefix) {
        if (failed_) return 1;
        if (BE_COMMON_ioalist_append(&list_, name.c_str(), value.c_str(), prefix) != 0) failed_ = true;
        return failed_ ? 1 : 0;
    }
    ULVLIST_handle_typ list_{};
    bool failed_ = false;
};

// The number is padded to at least two digits: step 1 with suffix PROGRAM gives
// SAPR3-STEP-S01-PROGRAM, and step 100 gives S100. The longest suffixes used here have 17
// characters, which leaves ample room in the 64 bytes.
std::string step_name(int n, const char* suffix) {
    char name[64];
    std::snprintf(name, sizeof name, "SAPR3-STEP-S%02d-%s", n, suffix);
    return name;
}

// The print line or column count: a number below -1 becomes positive.
std::string line_count(const std::string& text) {
    // "-65" becomes "65", while "-1" stays "-1". Padding disappears on the way through the number,
    // and text that does not start with a number becomes "0".
    int value = std::atoi(text.c_str());
    if (value < -1) value = -value;
    return std::to_string(value);
}

// Only the first character is compared. An empty value counts as not set and gives "N".
const char* flag(const std::string& value, char yes) { return !value.empty() && value[0] == yes ? "X" : "N"; }

// Emits the attributes of an ABAP step in a fixed order: the fields of kBefore, the archive mode,
// then the fields of kAfter. A bad archive mode is recorded in err without stopping the step.
void abap_step(Collected& out, const ULVLIST_handle_typ* row, int n, bool has_version, ULVError* err) {
    struct Field {
        const char* key;
        std::size_t width;   // 0: the whole field
        // A null suffix marks the language field, whose name depends on whether the connection has
        // a VERSION setting.
        const char* suffix;
    };
    static const Field kBefore[] = {
        {"PROGRAM", 40, "PROGRAM"},   // always
        {"PARAMETER", 14, "VAR-NAME"}, {"LANGUAGE", 1, nullptr},     {"PDEST", 4, "PRINT_DEST"},
        {"PRIMM", 1, "PRINT_IMMED"},   {"PRREL", 1, "PRINT_RELEASE"}, {"PRCOP", 0, "PRINT_COPIES"},
    };
    static const Field kAfter[] = {
        {"PRBER", 12, "PRINT_AUTH"},   {"PRSAP", 1, "PRINT_BANNER"},     {"PRBIG", 1, "PRINT_BANNER_PAGE"},
        {"PEXPI", 1, "PRINT_EXPIRATION"}, {"PRREC", 12, "PRINT_RECIPIENT"}, {"LINCT", 0, "PRINT_NUMLINES"},
        {"LINSZ", 0, "PRINT_NUMCOLUMNS"}, {"SAP_OBJECT", 10, "ARCHIVE_SAPOBJECT"}, {"AR_OBJECT", 10, "ARCHIVE_OBJECT"},
        {"INFO", 3, "ARCHIVE_INFO"},   {"PAART", 16, "PRINT_LAYOUT"},    {"PRNEW", 1, "NEW_LIST_ID"},
        {"PLIST", 12, "LIST_NAME"},    {"PRTXT", 68, "LIST_TEXT"},       {"PRABT", 12, "DEPT"},
        {"ARCHIV_ID", 2, "ARCH_ID"},   {"ARCTEXT", 40, "ARCH_TEXT"},
    };
    // Turns one table entry into at most one job variable. A field missing from the row yields
    // nothing, so the host can tell a missing field from an empty one.
    auto emit = [&](const Field& f) {
        bool present = false;
        // Width 0 in the table has to become npos here; passed on as 0 it would cut the value to
        // nothing.
        std::string value = field(row, f.key, f.width != 0 ? f.width : std::string::npos, &present);
        if (!present) return;
        const char* suffix = f.suffix != nullptr ? f.suffix : (has_version ? "LANGU" : "LANG");
        // The program name skips the blank test below, so it is emitted whenever the row has the
        // field.
        if (is(f.key, "PROGRAM")) {
            out.var(step_name(n, suffix), value);
        } else if (is(f.key, "LINCT") || is(f.key, "LINSZ")) {
            // The counts are handled before the blank test because atoi skips leading blanks: a
            // right-aligned "  65" is emitted as 65, where the test below would drop it.
            out.var(step_name(n, suffix), line_count(value));
        } else if (value.empty() || value[0] != ' ') {
            // A leading blank means the field is not filled, and the variable is left out. An
            // empty string is still emitted.
            out.var(step_name(n, suffix), value);
        }
    };
    for (const Field& f : kBefore) emit(f);

    bool present = false;
    // ARMOD stays out of the tables because its code is translated into a word and can be invalid.
    // Absent, empty or blank, it yields neither a variable nor an error.
    std::string armod = field(row, "ARMOD", 1, &present);
    if (present && !armod.empty() && armod[0] != ' ') {
        const std::string name = step_name(n, "PRINT_ARCHMODE");
        // "2", for example, is emitted as ARCHIVE. A code other than 1, 2 or 3 leaves mode null
        // and takes the error branch.
        const char* mode = armod == "1" ? "PRINT" : armod == "2" ? "ARCHIVE" : armod == "3" ? "PRINT_ARCHIVE" : nullptr;
        if (mode != nullptr)
            out.var(name, mode);
        else  // the rest of the job is still returned
            BE_COMMON_UpdateError(err, 1, "Value '%s' is not valid for key '%s'.", armod.c_str(), name.c_str());
    }
    for (const Field& f : kAfter) emit(f);
}

// Emits the attributes of an external step. The caller passes only 'X' or 'C'; the type decides
// how much of the program name is kept (128 or 18 characters) and whether the operating system is
// reported.
void external_step(Collected& out, const ULVLIST_handle_typ* row, int n, char type) {
    bool present = false;
    std::string value = field(row, "PROGRAM", type == 'X' ? 128 : 18, &present);
    if (present) out.var(step_name(n, "PROGRAM"), value);
    value = field(row, "PARAMETER", 255, &present);
    // The blank test comes before the trimming, so a parameter that starts with a blank is dropped
    // as a whole. "-a -b   " is emitted as "-a -b", and an empty parameter as an empty variable.
    if (present && (value.empty() || value[0] != ' ')) {
        trim_trailing_blanks(value);
        out.var(step_name(n, "VAR-NAME"), value);
    }
    value = field(row, "XPGTGTSYS", 32, &present);
    if (present) out.var(step_name(n, "TARGET_HOST"), value);
    if (type == 'C') {
        value = field(row, "OPSYSTEM", 10, &present);
        if (present) out.var(step_name(n, "OPERSYS"), value);
    }
    // Each control is a one-character code in the row; yes is the code that stands for switched
    // on.
    struct Control {
        const char* key;
        const char* suffix;
        char yes;
    };
    static const Control kControls[] = {{"STDOUTCNTL", "LOG_STDOUT", 'M'},
                                        {"STDERRCNTL", "LOG_STDERR", 'M'},
                                        {"TERMCNTL", "WAIT_FOR_TERM", 'C'},
                                        {"TRACECNTL", "ACTIVATE_TRACE", '3'}};
    for (const Control& c : kControls) {
        value = field(row, c.key, std::string::npos, &present);
        // A control present with another code is reported as "N", not left out: TRACECNTL "3"
        // gives "X" and "0" gives "N". Only an absent control yields no variable.
        if (present) out.var(step_name(n, c.suffix), flag(value, c.yes));
    }
}

// Hands the collected attributes to the host's list in one append; the list's old storage
// goes once the append has succeeded.
int append_to_output(Collected& collected, AttrList* output, ULVError* err) {
    // The collected entries are first converted to the host's list type. Both ways out release
    // this intermediate list, so the host's list must not depend on it afterwards.
    AttrList converted{};
    int rc = ULVAPI_UTILS_list2attr(collected.list(), &converted);
    if (rc != 0) {
        ULVAPI_utils_release_attr(&converted);
        BE_COMMON_UpdateError(err, rc, "ULVAPI_UTILS_list2attr failed");
        return rc;
    }
    // Remembers the list as it was before the append gives output new storage. It is released only
    // after success; on failure it must stay, since the host's list still refers to it.
    AttrList old = output != nullptr ? *output : AttrList{};
    rc = ULVAPI_UTILS_AttrListAppend_Attr2Attr(&converted, output);
    ULVAPI_utils_release_attr(&converted);
    if (rc != 0) {
        BE_COMMON_UpdateError(err, rc, "ULVAPI_UTILS_AttrListAppend_Attr2Attr failed");
        return rc;
    }
    ULVAPI_utils_release_attr(&old);
    return 0;
}

// The rule keys of the definition mode, as the host hands them in the output list.
int copy_mode(Collected& out, AttrList* output, const std::string& jobcount, bool* definition_follows,
              ULVError* err) {
    // Chooses the mode from the JOB_MODE and JOB_COUNT keys already in the output list. It only
    // reads that list; the answers go into the collected attributes, and definition_follows tells
    // the caller whether to read the steps too.
    char mode[kNameMax + 1] = "";
    // Takes the error text of lookups whose failure is an accepted case, so that err stays
    // untouched by them.
    ULVError quiet{};
    *definition_follows = true;
    // A failed lookup is no error here: the job is then described as one to be created.
    if (lookup(output, "JOB_MODE", mode, kNameMax, 'O', &quiet) != 0) {
        out.var("SAPR3-JOB_MODE", "CREATE");
        out.plain("TASKTYPE", "JOB");
        return 0;
    }
    char upper[kNameMax + 1];
    copy(upper, sizeof upper, mode);
    GM_STR_to_upper(upper);
    // COPY is accepted in either case. The error text shows the value as the host wrote it, which
    // is why mode is kept beside its upper-case copy.
    if (!is(upper, "COPY")) return BE_COMMON_UpdateError(err, 1, kNotSupported, "JOB_MODE", mode), 1;
    out.var("SAPR3-JOB_MODE", "RUN_COPY");

    char count[kNameMax + 1] = "";
    // Without JOB_COUNT the function ends with definition_follows still true, so the caller goes
    // on to read the job's steps.
    if (lookup(output, "JOB_COUNT", count, kNameMax, 'O', &quiet) != 0) return 0;
    copy(upper, sizeof upper, count);
    GM_STR_to_upper(upper);
    // These four words are passed on in both variables, in upper case: "last" gives LAST twice.
    if (is(upper, "LAST") || is(upper, "FIRST") || is(upper, "LAST_SCHEDULED") || is(upper, "FIRST_SCHEDULED")) {
        out.var("SAPR3-JOB_COUNT", upper);
        out.var("SAPR3-JOBCOUNT", upper);
    } else if (is(upper, "SPECIFIC")) {
        // SPECIFIC refers to the selected job itself, so its count from the row is required. With
        // count 12345678 the two variables become Specific_Job and 12345678.
        if (jobcount.empty()) return BE_COMMON_UpdateError(err, 1, "jobcount is missing"), 1;
        out.var("SAPR3-JOB_COUNT", "Specific_Job");
        out.var("SAPR3-JOBCOUNT", jobcount);
    } else {
        return BE_COMMON_UpdateError(err, 1, kNotSupported, "JOB_COUNT", count), 1;
    }
    out.plain("TASKTYPE", "JOB");
    *definition_follows = false;   // a copied job's definition is not read
    return 0;
}

// Owns the three results of one definition read and releases them on each way out, a failed read
// included. The members start out zeroed because the destructor runs even if nothing was filled
// in.
struct StepTable {
    BE_SAPR3_JCO_table steps{};
    BE_SAPR3_JCO_table spool{};
    ULVLIST_handle_typ joblog{};
    ~StepTable() {
        BE_COMMON_JCO_table_delete(&steps);
        BE_COMMON_JCO_table_delete(&spool);
        GM_PARAM_list_clear(&joblog);
    }
};

}  // namespace

// One selected job as attributes of the host's output list; nothing is appended on failure.
extern "C" int BE_JOBDAT_fill_attributes(Kestrio* kestrio, BeConnection* connection, const ULVLIST_handle_typ* row,
                                         const char* mode, AttrList* output, ULVError* err) {
    // Everything is gathered in this local list and handed over by the last call. That is what
    // keeps output unchanged when a return in between ends the work.
    Collected out;
    bool present = false;
    std::string jobname = field(row, "JOBNAME", kNameMax, &present);
    // Trimming has to come before the replacement of blanks, or the padding would turn into
    // underscores. "DAILY LOAD  " is shown as DAILY_LOAD, while SAPR3-JOBNAME keeps "DAILY LOAD".
    trim_trailing_blanks(jobname);
    std::string shown = jobname;
    for (char& c : shown)
        if (c == ' ') c = '_';
    out.plain("JOBNAME", shown);
    out.var("SAPR3-JOBNAME", jobname);

    AttrList* settings = connection != nullptr ? &connection->Attributes : nullptr;
    char version[kNameMax + 1] = "";
    int rc = lookup(settings, "VERSION", version, kNameMax, 'O', err);
    // Only 1 ends the call. When VERSION is merely absent, the application attributes are left out
    // and the work goes on.
    if (rc == 1) return 1;
    const bool has_version = rc == 0;
    if (has_version) {
        char appl_version[kNameMax + 1] = "";
        // Once VERSION is set, APPLICATION_VERSION becomes mandatory, and its absence fails the
        // whole job.
        if (lookup(settings, "APPLICATION_VERSION", appl_version, kNameMax, 'M', err) != 0) return 1;
        out.plain("CMVER", version);
        out.plain("APPLTYPE", "SAP");
        out.plain("APPLVER", appl_version);
        out.plain("APPLFORM", "SAP R3");
        out.plain("MEMNAME", "SAPMEMNAME");
        out.plain("MEMLIB", "SAPMEMLIB");
    }

    const std::string jobcount = field(row, "JOBCOUNT", kCountMax, &present);
    bool definition_follows = true;
    // QRNCREATE describes an external job, QRNDEFINE follows the rule keys in the output list, and
    // any other mode describes a job to be created. The comparison is case-sensitive.
    if (is(mode, "QRNCREATE")) {
        out.var("SAPR3-JOBCOUNT", jobcount);
        out.var("SAPR3-JOB_MODE", "EXTERNAL");
        out.plain("TASKTYPE", "EXTERNAL");
    } else if (is(mode, "QRNDEFINE")) {
        if (copy_mode(out, output, jobcount, &definition_follows, err) != 0) return 1;
    } else {
        out.var("SAPR3-JOB_MODE", "CREATE");
        out.plain("TASKTYPE", "JOB");
    }

    // Skipped only when copy_mode has settled on a job to be copied; the header and step variables
    // are then absent from the result.
    if (definition_follows) {
        JobHeaderData header{};
        StepTable tables;
        rc = kestrio->BE_ABAP_job_definition_get(jobname.c_str(), jobcount.c_str(), &header, &tables.steps,
                                                 &tables.spool, &tables.joblog, 0, err);
        if (rc != 0) return rc;
        // The header fields are read with a bound, so they need no terminator: one character for
        // the class, up to 20 for the server.
        out.var("SAPR3-JOBCLASS", std::string(header.JobClass, strnlen(header.JobClass, 1)));
        // A leading blank means that no target server is set, and the variable is left out.
        if (header.ExecServer[0] != ' ')
            out.var("SAPR3-TARGET_SERVER", std::string(header.ExecServer, strnlen(header.ExecServer, 20)));

        // The loop moves the cursor of a copy, so the cursor in tables.steps.rows stays where it
        // was.
        ULVLIST_handle_typ walk = tables.steps.rows;
        ULVLIST_reset(&walk);
        void* blob = nullptr;
        std::uint32_t len = 0;
        // n also advances for rows that are skipped, so the number in a variable name is the
        // position in the step table: if row 2 has no type, row 3 still becomes S03.
        for (int n = 1; ULVLIST_next_ptr(&walk, &blob, &len) == 1; ++n) {
            // A row is itself a list handle; an entry too short to hold one must not be read as
            // such.
            if (len < sizeof(ULVLIST_handle_typ)) continue;
            const auto* step = static_cast<const ULVLIST_handle_typ*>(blob);
            const std::string typ = field(step, "TYP", 1, &present);
            if (!present || typ.empty()) continue;
            if (typ[0] != ' ') {
                // Type 'X' is reported to the host as "E", other types unchanged. The branches
                // below still test the original letter.
                out.var(step_name(n, "STEP_TYPE"), typ[0] == 'X' ? "E" : typ);
                const std::string owner = field(step, "AUTHCKNAM", kNameMax, &present);
                if (present) out.var(step_name(n, "OWNER"), owner);
            }
            // The type picks the set of fields. An unknown or blank type records an error, but the
            // loop goes on, so the other steps are still returned.
            if (typ[0] == 'A')
                abap_step(out, step, n, has_version, err);
            else if (typ[0] == 'X' || typ[0] == 'C')
                external_step(out, step, n, typ[0]);
            else
                BE_COMMON_UpdateError(err, 1, "Step type '%s' does not exist", typ.c_str());
        }
    }
    // This one check covers all the var and plain calls above, whose results are not looked at.
    if (out.failed()) return BE_COMMON_UpdateError(err, 1, "Failed to collect the attributes of job '%s'.",
                                                   jobname.c_str()),
                      1;
    return append_to_output(out, output, err);
}

// ---- The host's calls

extern "C" KESTRIO_EXPORT ULVRC ULVAPI_JOB_DATA_OPEN(BeConnection* connection, void** handle, AttrList* in,
                                                     ULVError* err) {
    // Reads the criteria, has SAP select the jobs, passes the rows through the external-job
    // selection and gives the table to the host as an opaque handle. READ then walks that table,
    // and CLOSE releases it.
    if (BE_ENV_refused(err)) return 1;
    BE_ENV_enter();
    BE_TRACE(3, "entry");
    // Cleared before anything can fail, so the host never finds an old handle after an error.
    if (handle != nullptr) *handle = nullptr;
    Kestrio* kestrio = version_object(connection, err);
    if (kestrio == nullptr) return 1;

    // Each buffer is one byte larger than its limit in the table below; the two must be changed
    // together. None is initialised here because lookup empties it first.
    char jobname[kNameMax + 1], owner[13], jobcount[kCountMax + 1], group[13], from_date[9], from_time[7],
        to_date[9], to_time[7], no_date[9], with_pred[2], event_id[33], event_param[65], mode[kNameMax + 1],
        ignore_dup[2];
    struct Criterion {
        const char* key;
        char* value;
        int max;
        bool mandatory;
    };
    const Criterion criteria[] = {
        {"SAPR3-JOBNAME", jobname, kNameMax, true},   {"SAPR3-OWNER", owner, 12, true},
        {"SAPR3-JOBCOUNT", jobcount, kCountMax, false}, {"SAPR3-JOBGROUP", group, 12, false},
        {"SAPR3-FROM_DATE", from_date, 8, false},     {"SAPR3-FROM_TIME", from_time, 6, false},
        {"SAPR3-TO_DATE", to_date, 8, false},         {"SAPR3-TO_TIME", to_time, 6, false},
        {"SAPR3-NO_DATE", no_date, 8, false},         {"SAPR3-WITH_PRED", with_pred, 1, false},
        {"SAPR3-EVENT_ID", event_id, 32, false},      {"SAPR3-EVENT_PARAM", event_param, 64, false},
        {"EXTRACT_MODE", mode, kNameMax, true},       {"IGNORE_DUP", ignore_dup, 1, false},
    };
    // The first mandatory key that is missing, or the first failed lookup, ends the call before
    // SAP is asked.
    for (const Criterion& c : criteria) {
        int rc = c.mandatory ? lookup(in, c.key, c.value, c.max, 'M', err) : criterion(in, c.key, c.value, c.max, err);
        if (rc != 0) return rc;
    }
    char mixed[4] = "";
    ULVError quiet{};
    // Only an exact "Y" keeps the job name as typed. If the setting cannot be read, the name is
    // upper-cased like the owner, and the failure is not reported.
    if (BE_COMMON_get_data_from_file(kSapFile, "QRN_MIXED_CASE", 1, mixed, &quiet) != 0 || !is(mixed, "Y"))
        GM_STR_to_upper(jobname);
    GM_STR_to_upper(owner);

    // One character for each status filter. This default applies unless the mode is QRNCREATE,
    // which rebuilds all six positions.
    char status[7] = "XNNNNN";
    if (is(mode, "QRNCREATE")) {
        static const char* const kFlags[] = {"SAPR3-RELEASED", "SAPR3-READY", "SAPR3-ACTIVE", "SAPR3-FINISHED",
                                             "SAPR3-CANCELED"};
        status[0] = 'N';
        for (int i = 0; i < 5; ++i) {
            char value[2] = "";
            int rc = criterion(in, kFlags[i], value, 1, err);
            if (rc != 0) return rc;
            // An absent flag counts as 'X'. With only SAPR3-READY given, as "n", the string
            // becomes "NXNXXX": position 0 is fixed and READY is position 2.
            status[i + 1] = value[0] != '\0' ? static_cast<char>(std::toupper(static_cast<unsigned char>(value[0])))
                                             : 'X';
        }
    } else {
        // The first character is overwritten with 'X' next. For an empty value that would remove
        // the terminator, so the second byte is set first and the result is "X".
        if (no_date[0] == '\0') no_date[1] = '\0';
        no_date[0] = 'X';
    }
    if (ignore_dup[0] == '\0') std::strcpy(ignore_dup, "N");
    const char* selection = is(ignore_dup, "Y") ? "AL" : "NC";

    BE_SAPR3_JCO_table table{};
    int rc = kestrio->BE_ABAP_job_select(selection, jobname, owner, jobcount, group, from_date, from_time, to_date,
                                         to_time, no_date, with_pred, event_id, event_param, status, &table, err);
    // A failed selection may already have filled part of the table, so it is released before the
    // return.
    if (rc != 0) {
        BE_COMMON_JCO_table_delete(&table);
        return rc;
    }
    // A failure here does not end the call: rc is returned at the end, after the handle has been
    // set, so the host then has a handle to close as well.
    if (table.rows.count > 0) rc = kestrio->BE_select_external_jobs(&table, ignore_dup, err);

    // The struct comes from malloc and must go back through free, as CLOSE does. The assignment
    // below moves the rows into it; from then on the local table must not be deleted.
    auto* selected = static_cast<BE_SAPR3_JCO_table*>(std::malloc(sizeof(BE_SAPR3_JCO_table)));
    if (selected == nullptr) {
        BE_COMMON_JCO_table_delete(&table);
        BE_COMMON_UpdateError(err, 1, "malloc for list_handle failed.");
        return 1;
    }
    *selected = table;
    // Puts the cursor at the start, so that the first READ gets the first job.
    ULVLIST_reset(&selected->rows);
    if (handle != nullptr) {
        *handle = selected;
    } else {
        // With nowhere to store the handle, nobody could close it, so the table is released at
        // once.
        BE_COMMON_JCO_table_delete(selected);
        std::free(selected);
    }
    // The count is taken from the local copy because selected may already have been freed.
    BE_TRACE(3, "exit: %d job(s) selected, rc %d", table.rows.count, rc);
    return rc;
}

extern "C" KESTRIO_EXPORT ULVRC ULVAPI_JOB_DATA_READ(BeConnection* connection, void* handle, AttrList* in,
                                                     AttrList* out, ULVError* err) {
    // Delivers one job per call and moves the cursor in the handle forward. The host repeats the
    // call until it returns 2.
    if (BE_ENV_refused(err)) return 1;
    BE_ENV_enter();
    BE_TRACE(3, "entry");
    Kestrio* kestrio = version_object(connection, err);
    if (kestrio == nullptr) return 1;
    if (handle == nullptr) return BE_COMMON_UpdateError(err, 1, "%s", kHandleNull), 1;
    char mode[kNameMax + 1] = "";
    int rc = lookup(in, "EXTRACT_MODE", mode, kNameMax, 'M', err);
    if (rc != 0) return rc;

    auto* selected = static_cast<BE_SAPR3_JCO_table*>(handle);
    void* blob = nullptr;
    std::uint32_t len = 0;
    if (ULVLIST_next_ptr(&selected->rows, &blob, &len) != 1) return 2;
    // An entry too short to be a row adds nothing to out, but returns 0 so that the host asks for
    // the next one.
    if (len < sizeof(ULVLIST_handle_typ)) return 0;
    // Collects the errors of this job alone. Its code is tested as well as the result, because an
    // unknown step type or archive mode is recorded there while the attributes are still returned.
    ULVError fill{};
    if (BE_JOBDAT_fill_attributes(kestrio, connection, static_cast<const ULVLIST_handle_typ*>(blob), mode, out,
                                  &fill) != 0 ||
        fill.code != 0) {
        BE_TRACE(1, "A selected job was not returned in full: %s", fill.text);
        // The error is passed on, yet the call returns 0, so one bad job does not end the host's
        // loop over the others.
        if (err != nullptr) *err = fill;
    }
    return 0;
}

// Takes ownership of the request list and clears one job, named by job name and count, through the
// version object. The handle argument is not used.
extern "C" KESTRIO_EXPORT ULVRC ULVAPI_JOB_DATA_WRITE(BeConnection* connection, void*, AttrList* in, ULVError* err) {
    // The request list is consumed by every outcome, a refusal of the whole library included.
    struct Release {
        AttrList* list;
        // Runs at each return, after the result has been computed, so the list stays readable for
        // the lookups and is released exactly once.
        ~Release() {
            if (list != nullptr) ULVAPI_utils_release_attr(list);
        }
    } release{in};
    if (BE_ENV_refused(err)) return 1;
    BE_ENV_enter();
    BE_TRACE(3, "entry");
    Kestrio* kestrio = version_object(connection, err);
    if (kestrio == nullptr) return 1;
    // With writes switched off the call reports success without contacting SAP, and the keys are
    // not checked either.
    if (connection->DataWrite == 0) {
        BE_TRACE(3, "Data writes are not enabled for this connection");
        return 0;
    }
    char jobname[kNameMax + 1] = "";
    char jobcount[kCountMax + 1] = "";
    int rc = lookup(in, "SAPR3-JOBNAME", jobname, kNameMax, 'M', err);
    // Both keys are mandatory; the second is looked up only if the first was found, so err
    // describes the first failure.
    if (rc == 0) rc = lookup(in, "SAPR3-JOBCOUNT", jobcount, kCountMax, 'M', err);
    if (rc != 0) return rc;
    return kestrio->BE_ABAP_clear_qrn_table(jobname, jobcount, err);
}

extern "C" KESTRIO_EXPORT ULVRC ULVAPI_JOB_DATA_CLOSE(BeConnection* connection, void* handle, AttrList*,
                                                      ULVError* err) {
    // The pointer given to OPEN's caller is dead after this call. A null handle is an error here,
    // and the connection must still have its version object.
    if (BE_ENV_refused(err)) return 1;
    BE_ENV_enter();
    BE_TRACE(3, "entry");
    if (version_object(connection, err) == nullptr) return 1;
    if (handle == nullptr) return BE_COMMON_UpdateError(err, 1, "%s", kHandleNull), 1;
    auto* selected = static_cast<BE_SAPR3_JCO_table*>(handle);
    // The rows go first, then the struct that holds them; the other way round, the pointers to the
    // rows would be lost.
    BE_COMMON_JCO_table_delete(selected);
    std::free(selected);
    return 0;
}
