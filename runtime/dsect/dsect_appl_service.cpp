// Job service requests: DWNSYS, SYSHND, JCLDOC, KILLJB, SHOUT and TMPFLNM (read only).
#include <cstring>
#include <string>

#include "runtime/core/os_diag.h"
#include "runtime/dsect/dsect_appl.h"
#include "runtime/dsect/dsect_appl_internal.h"
#include "runtime/dsect/dsect_kinds.h"

using namespace dsect_appl;

namespace {

constexpr const char* kGetChar = "error from DSECT_FLD_get_char";
constexpr const char* kGetInt = "error from DSECT_FLD_get_int";
constexpr const char* kGetCharMalloc = "error from DSECT_FLD_get_char_with_malloc";

// Adjacent string literals are joined by the compiler, so the argument must itself be a literal.
#define PV(name) "error from DSECT_ONE_parse_dsect_var for " name

// The remote-host group from a version, with the messages of one kind.
#define REMOTE(from, m_c1, m_var, m_port, m_flag, m_key, m_phrase, m_alg, m_comp)                 \
    {"CONNECTION_PROTOCOL", DF_C1, DSECT_GATE_FROM, from, nullptr, -1, m_c1},                     \
        {"TARGET_MACHINE", DF_VAR3, DSECT_GATE_FROM, from, nullptr, -1, m_var},                   \
        {"SSH_PORT_NUMBER", DF_I5, DSECT_GATE_FROM, from, nullptr, -1, m_port},                   \
        {"PASS_KEY_FLAG", DF_C1, DSECT_GATE_FROM, from, nullptr, -1, m_flag},                     \
        {"PASSWORD_KEY", DF_VAR5, DSECT_GATE_FROM, from, nullptr, -1, m_key},                     \
        {"KEY_PASSPHRASE", DF_VAR3, DSECT_GATE_FROM, from, nullptr, -1, m_phrase},                \
        {"SSH_ENC_ALG", DF_VAR2, DSECT_GATE_FROM, from, nullptr, -1, m_alg},                      \
        {"SSH_COMPRESSION", DF_C1, DSECT_GATE_FROM, from, nullptr, -1, m_comp}

// REMOTE expands to eight rows with no comma after the last, so a table writes that comma itself.
// The argument is the gate version of all eight: SYSHND passes "09", JCLDOC and KILLJB pass "07".
#define REMOTE_PV(from)                                                                             \
    REMOTE(from, PV("CONNECTION_PROTOCOL"), PV("TARGET_MACHINE"), PV("SSH_PORT_NUMBER"), PV("PASS_KEY_FLAG"), \
           PV("PASSWORD_KEY"), PV("KEY_PASSPHRASE"), PV("SSH_ENC_ALG"), PV("SSH_COMPRESSION"))

// The rows follow the record's layout, which grew in steps: JOBNAME after "01", the process id and
// remote-host group from "09", the two output limits from "10". A new field belongs where it
// stands in the record, with a gate that keeps older records readable.
const DSECT_FIELD kDwnsys[] = {
    {"ORDERNO", DF_B5, DSECT_GATE_ALL, nullptr, nullptr, -1, kGetInt},
    {"RUNNO", DF_I5, DSECT_GATE_ALL, nullptr, nullptr, -1, kGetInt},
    {"MEMNAME", DF_VAR2, DSECT_GATE_ALL, nullptr, nullptr, -1, kGetChar},
    {"JOBNAME", DF_VAR2, DSECT_GATE_AFTER, "01", nullptr, -1, kGetChar},
    {"TASKTYPE", DF_C1, DSECT_GATE_ALL, nullptr, nullptr, -1, kGetChar},
    {"PROCID", DF_VAR2, DSECT_GATE_FROM, "09", nullptr, -1, kGetChar},
    REMOTE("09", kGetChar, kGetCharMalloc, kGetChar, kGetChar, kGetCharMalloc, kGetCharMalloc, kGetCharMalloc, kGetChar),
    {"SYSOUT_DIRECTORY", DF_VAR4, DSECT_GATE_FROM, "09", nullptr, -1, kGetCharMalloc},
    {"OUTPUT_LIMIT_SIZE_START", DF_I6, DSECT_GATE_FROM, "10", nullptr, -1, kGetChar},
    {"OUTPUT_LIMIT_SIZE_END", DF_I6, DSECT_GATE_FROM, "10", nullptr, -1, kGetChar},
};

// ORDERNO and RUNNO are needed beyond this table: read_with_cpdata takes them from d to name the
// file of a long CP_DATA value.
const DSECT_FIELD kSyshnd[] = {
    {"SYSOUT_ACTION", DF_C1, DSECT_GATE_ALL, nullptr, nullptr, -1, PV("SYSOUT_ACTION")},
    {"SYSOUT_ACTION_PARAM", DF_VAR2, DSECT_GATE_ALL, nullptr, "05", DF_VAR3, PV("SYSOUT_ACTION_PARAM")},
    {"ORDERNO", DF_B5, DSECT_GATE_ALL, nullptr, nullptr, -1, PV("ORDERNO")},
    {"RUNNO", DF_I5, DSECT_GATE_ALL, nullptr, nullptr, -1, PV("RUNNO")},
    {"MEMNAME", DF_VAR2, DSECT_GATE_ALL, nullptr, nullptr, -1, PV("MEMNAME")},
    {"JOBNAME", DF_VAR2, DSECT_GATE_AFTER, "01", nullptr, -1, PV("JOBNAME")},
    {"TASKTYPE", DF_C1, DSECT_GATE_ALL, nullptr, nullptr, -1, PV("TASKTYPE")},
    {"OWNER", DF_VAR2, DSECT_GATE_ALL, nullptr, nullptr, -1, PV("OWNER")},
    {"PROCID", DF_VAR2, DSECT_GATE_FROM, "09", nullptr, -1, PV("PROCID")},
    REMOTE_PV("09"),
    {"SYSOUT_DIRECTORY", DF_VAR4, DSECT_GATE_FROM, "09", nullptr, -1, PV("SYSOUT_DIRECTORY")},
};

// The order and run numbers only exist from "05". That is early enough for read_with_cpdata, which
// asks for them from "13". The remote-host group starts at "07" here, not at "09" as in DWNSYS and
// SYSHND.
const DSECT_FIELD kJcldoc[] = {
    {"MEMNAME", DF_VAR2, DSECT_GATE_ALL, nullptr, nullptr, -1, PV("MEMNAME")},
    {"JOBNAME", DF_VAR2, DSECT_GATE_AFTER, "01", nullptr, -1, PV("JOBNAME")},
    {"MEMLIB", DF_VAR2, DSECT_GATE_ALL, nullptr, "05", DF_VAR3, PV("MEMLIB")},
    {"OVERLIB", DF_VAR2, DSECT_GATE_ALL, nullptr, "05", DF_VAR3, PV("OVERLIB")},
    {"USER", DF_VAR2, DSECT_GATE_ALL, nullptr, nullptr, -1, PV("USER")},
    {"OWNER", DF_VAR2, DSECT_GATE_ALL, nullptr, nullptr, -1, PV("OWNER")},
    {"LOCKMODE", DF_C1, DSECT_GATE_ALL, nullptr, nullptr, -1, PV("LOCK_MODE")},
    {"TASKTYPE", DF_C1, DSECT_GATE_FROM, "03", nullptr, -1, PV("TASKTYPE")},
    {"ORDERNO", DF_B5, DSECT_GATE_FROM, "05", nullptr, -1, PV("ORDERNO")},
    {"RUNNO", DF_I5, DSECT_GATE_FROM, "05", nullptr, -1, PV("RUNNO")},
    REMOTE_PV("07"),
    {"SYSOUT_DIRECTORY", DF_VAR4, DSECT_GATE_FROM, "07", nullptr, -1, PV("SYSOUT_DIRECTORY")},
};

// Holds what follows PROCID. That field is missing on purpose, because DSECT_APPL_unpack_killjb
// reads it first; a row for it here would read it twice.
const DSECT_FIELD kKilljbTail[] = {
    {"TASKTYPE", DF_C1, DSECT_GATE_ALL, nullptr, nullptr, -1, "Parse TASKTYPE failed."},
    {"USER", DF_VAR2, DSECT_GATE_ALL, nullptr, nullptr, -1, "Parse USER failed."},
    {"ORDERNO", DF_B5, DSECT_GATE_FROM, "03", nullptr, -1, "Parse ORDERNO failed."},
    {"RUNNO", DF_I5, DSECT_GATE_FROM, "03", nullptr, -1, "Parse RUNNO failed."},
    REMOTE_PV("07"),
};

// RUNNO has a gate although it is the second field, so before "07" the type follows ORDERNO
// directly. The last three rows have the same gate and extend the record at its end.
const DSECT_FIELD kShout[] = {
    {"ORDERNO", DF_B5, DSECT_GATE_ALL, nullptr, nullptr, -1, kGetInt},
    {"RUNNO", DF_I5, DSECT_GATE_FROM, "07", nullptr, -1, kGetInt},
    {"SHOUT_TYPE", DF_C1, DSECT_GATE_ALL, nullptr, nullptr, -1, kGetChar},
    {"SHOUT_DESTINATION", DF_VAR2, DSECT_GATE_ALL, nullptr, nullptr, -1, kGetChar},
    {"SHOUT_URGENCY", DF_C1, DSECT_GATE_ALL, nullptr, nullptr, -1, kGetChar},
    {"MESSAGE", DF_VAR2, DSECT_GATE_ALL, nullptr, "05", DF_VAR3, kGetChar},
    {"ATTACHMENT_MAX_SIZE", DF_I5, DSECT_GATE_FROM, "07", nullptr, -1, kGetInt},
    {"ATTACHMENT_TYPE", DF_C1, DSECT_GATE_FROM, "07", nullptr, -1, kGetInt},
    {"OWNER", DF_VAR2, DSECT_GATE_FROM, "07", nullptr, -1, kGetInt},
};

// A single field, kept as a table so that the kind goes through read_table like DWNSYS and SHOUT.
const DSECT_FIELD kTmpflnm[] = {
    {"MEMNAME", DF_VAR2, DSECT_GATE_ALL, nullptr, nullptr, -1, kGetChar},
};

// Reads the table, then from "13" the CP_DATA field with the record's job key.
int read_with_cpdata(const char* version, DSECT* d, const char* text, const DSECT_FIELD* fields, std::size_t n,
                     const char** pos) {
    const char* rec_end = text + d->size;
    // Starts at the caller's position and not at the prefix, because the KILLJB reader has already
    // taken PROCID by then. The position is moved on for the CP_DATA step.
    int rc = DSECT_KIND_read_fields(version, d, pos, rec_end, fields, n, kGetChar);
    if (rc != 1) return rc;
    if (DSECT_version_cmp(version, "13") >= 0) {
        // The numbers are copied out of d before the next call appends to it. If the table gave no
        // such variable, value_of yields an empty text; that matters only for a long value, whose
        // file could then not be named.
        std::string orderno = value_of(d, "ORDERNO");
        std::string runno = value_of(d, "RUNNO");
        rc = dsect_appl_unpack_cpdata(d, pos, rec_end, "CP_DATA", orderno.c_str(), runno.c_str());
        if (rc != 1) {
            OS_DIAG_trace("%s\n", "error from dsect_appl_unpack_cpdata for CP_DATA");
            return rc;
        }
    }
    return 1;
}

// For kinds without CP_DATA. The position is local, so characters of the record behind the last
// field of the table are neither read nor reported.
int read_table(const char* version, DSECT* d, const char* text, const DSECT_FIELD* fields, std::size_t n) {
    const char* pos = text + DSECT_PREFIX_LEN;
    return DSECT_KIND_read_fields(version, d, &pos, text + d->size, fields, n, kGetChar);
}

}  // namespace

// d->size must be set before the call, since it and not end limits the read; this holds for all
// readers of these kinds.
int DSECT_APPL_unpack_dwnsys(const char* version, DSECT* d, const char* text, const char* end) {
    (void)end;
    return read_table(version, d, text, kDwnsys, std::size(kDwnsys));
}

// Goes through read_with_cpdata, so from "13" a long CP_DATA value ends up in a file and d holds
// only a reference to it.
int DSECT_APPL_unpack_syshnd(const char* version, DSECT* d, const char* text, const char* end) {
    (void)end;
    const char* pos = text + DSECT_PREFIX_LEN;
    return read_with_cpdata(version, d, text, kSyshnd, std::size(kSyshnd), &pos);
}

// The position starts behind the record prefix and is passed on, so that CP_DATA is read right
// after the last field of the table.
int DSECT_APPL_unpack_jcldoc(const char* version, DSECT* d, const char* text, const char* end) {
    (void)end;
    const char* pos = text + DSECT_PREFIX_LEN;
    return read_with_cpdata(version, d, text, kJcldoc, std::size(kJcldoc), &pos);
}

int DSECT_APPL_unpack_killjb(const char* version, DSECT* d, const char* text, const char* end) {
    (void)end;
    const char* pos = text + DSECT_PREFIX_LEN;
    // In version "01" the process id is exactly six characters with no length before it; later
    // versions put a two-digit length first. Reading one form as the other would misplace all the
    // fields that follow.
    int rc = DSECT_ONE_parse_dsect_var(d, &pos, text + d->size, "PROCID",
                                       DSECT_version_cmp(version, "01") == 0 ? DF_C6 : DF_VAR2);
    if (rc != 1) {
        OS_DIAG_trace("%s\n", "Parse PROCID failed.");
        return rc;
    }
    // The same position is carried on, so the tail table starts right behind PROCID.
    return read_with_cpdata(version, d, text, kKilljbTail, std::size(kKilljbTail), &pos);
}

// Version gates alone separate the old and new layouts of this kind, so one table serves them all
// and no CP_DATA step follows.
int DSECT_APPL_unpack_shout(const char* version, DSECT* d, const char* text, const char* end) {
    (void)end;
    return read_table(version, d, text, kShout, std::size(kShout));
}

int DSECT_APPL_unpack_tmpflnm(const char* version, DSECT* d, const char* text, const char* end) {
    (void)end;
    return read_table(version, d, text, kTmpflnm, std::size(kTmpflnm));
}
