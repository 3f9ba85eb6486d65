// Record kinds: the catalogue (type -> kind name and reader), the dispatch of DSECT_ONE_unpack,
// and what every kind's reader and builder share: the version gates, a table-driven field
// reader, the job-key and remote-host field groups, the builder helper and the shared limits.
//
// Every dispatched type has its reader (runtime/dsect/dsect_appl.h), called as
// reader(version, d, text, end): d is initialised with its type, size and version; text is the packed record (it begins with the type and the length) and its own end
// is text + d->size; end is the end of the text available, at or after the record's end (for
// the first data record of a message: the end of the message; otherwise the record's end).
// Fields are read from text + 6 with DSECT_KIND_read_fields bounded by the record's end.
#pragma once

#include <cstddef>

#include "runtime/dsect/dsect_one.h"

using DSECT_READER_FN = int (*)(const char* version, DSECT* d, const char* text, const char* end);

struct DSECT_KIND {
    int type;
    const char* name;          // short name of the kind: "ORDER", "SETVAR", ...
    DSECT_READER_FN reader;
};

// The catalogue row of a type that DSECT_ONE_unpack dispatches; nullptr for every other type
// (0, 1, 15, 24, 25, 31, 34 and above).
const DSECT_KIND* DSECT_KIND_find(int type);
// Calls the reader of d->type: 2 with "GDS type unknown" for a type not dispatched.
int DSECT_KIND_dispatch(const char* version, DSECT* d, const char* text, const char* end);

// ---------------------------------------------------------------- version gates
// Protocol versions are compared as two-character texts, byte by byte.
enum DSECT_GATE {
    DSECT_GATE_ALL,      // every version
    DSECT_GATE_FROM,     // ref or later
    DSECT_GATE_UPTO,     // ref or earlier
    DSECT_GATE_AFTER,    // later than ref
    DSECT_GATE_EXACTLY   // ref only
};
int DSECT_version_cmp(const char* a, const char* b);
bool DSECT_version_gate(const char* version, DSECT_GATE gate, const char* ref);

// ---------------------------------------------------------------- field tables
struct DSECT_FIELD {
    const char* name;
    int df_type;                          // field type (before type_from_version)
    DSECT_GATE gate = DSECT_GATE_ALL;     // when the field is present
    const char* gate_version = nullptr;
    const char* type_from_version = nullptr;  // from this version on the type is df_type_from
    int df_type_from = -1;
    const char* fail_msg = nullptr;       // message of a failure; nullptr: the kind's message
};

bool DSECT_FIELD_present(const DSECT_FIELD& f, const char* version);
int DSECT_FIELD_type(const DSECT_FIELD& f, const char* version);

// Reads the present fields in order with DSECT_ONE_parse_dsect_var; stops at the first failure,
// traces "%s\n" with the field's (or the kind's) message and returns the failing result.
int DSECT_KIND_read_fields(const char* version, DSECT* d, const char** pos, const char* end,
                           const DSECT_FIELD* fields, std::size_t n, const char* kind_msg);

// Job key: ORDERNO (DF_B5), RUNNO (DF_I5).
extern const DSECT_FIELD DSECT_FIELDS_JOB_KEY[2];
// Remote host: CONNECTION_PROTOCOL .. SSH_COMPRESSION, in wire order.
extern const DSECT_FIELD DSECT_FIELDS_REMOTE_HOST[8];

int DSECT_KIND_read_job_key(const char* version, DSECT* d, const char** pos, const char* end, const char* kind_msg);
// Reads the remote-host group when the version is from_version or later; else reads nothing.
int DSECT_KIND_read_remote_host(const char* version, const char* from_version, DSECT* d, const char** pos,
                                const char* end, const char* kind_msg);

// ---------------------------------------------------------------- builders
// Initialises d and sets its type; on failure traces init_msg ("error from DSECT_ONE_init" as a
// rule) and returns the result.
int DSECT_KIND_build_begin(DSECT* d, int type, const char* init_msg);
// Appends the present fields with values[i] (nullptr: empty) and the field's type for the
// version. On failure traces the message, frees the record's variables and returns the result.
int DSECT_KIND_build_fields(const char* version, DSECT* d, const DSECT_FIELD* fields, const char* const* values,
                            std::size_t n, const char* kind_msg);
// An unsigned number as the text a builder appends ("%d"); buf holds at least 12 bytes.
const char* DSECT_KIND_uint_text(unsigned value, char* buf);

// ---------------------------------------------------------------- shared limits
inline constexpr int DSECT_LIMIT_FIELD_VALUE = 4094;        // kept of one field a reader reads
inline constexpr int DSECT_LIMIT_VAR_NAME = DSECT_VAR_NAME_MAX;
inline constexpr int DSECT_LIMIT_SETVAR_NAME = 128;
inline constexpr int DSECT_LIMIT_SETVARS_BEFORE_10 = 999;
inline constexpr int DSECT_LIMIT_SETVARS_FROM_10 = 9999;
inline constexpr int DSECT_LIMIT_CAPTURE_EXPRS = 9999;
inline constexpr int DSECT_LIMIT_NESTED_LIST_VAR = 32769;   // one nested-list variable stays below
inline constexpr int DSECT_LIMIT_TRACK_LIST = 32768;        // kept by the TRACK reader
inline constexpr int DSECT_LIMIT_INSTREAM_SCRIPT = 65536;
inline constexpr int DSECT_LIMIT_CP_DATA_VALUE = 4095;      // kept values stay below
inline constexpr int DSECT_LIMIT_CP_DATA_LINE = 20000;
inline constexpr int DSECT_LIMIT_PING_PARAMS = 999;
inline constexpr int DSECT_LIMIT_LONGEX_NUMBER_TEXT = 9;
