// Agent service and general records: ERRCD, NEWDAY, PING, TRACK, TEXT, UTILACT, UTILRESP,
// QRNLOG, NODESTATE and the general request, response, parameter, result, ADMIN and GNRLDTA.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <initializer_list>

#include "runtime/core/os_diag.h"
#include "runtime/dsect/dsect_appl.h"
#include "runtime/dsect/dsect_appl_internal.h"
#include "runtime/dsect/dsect_kinds.h"
#include "runtime/dsect/dsect_list.h"

using namespace dsect_appl;

namespace {

// Two fallback messages shared by the reader tables. read_table also hands kGetChar to
// DSECT_KIND_read_fields for every table, even one such as kNewday whose only entry names kGetInt.
constexpr const char* kGetChar = "error from DSECT_FLD_get_char";
constexpr const char* kGetInt = "error from DSECT_FLD_get_int";

// The initialisers are positional, so both macros must follow the member order of DSECT_FIELD. F
// gives one type and fills the alternative version and type with nullptr and -1.
#define F(name, type, msg) {name, type, DSECT_GATE_ALL, nullptr, nullptr, -1, msg}
// For a text whose length prefix depends on the version: DF_VAR4 is paired with DF_VAR5 under
// version "05". Reader and builder tables use the same macro for TEXT, so both sides switch
// together.
#define F_UPTO4(name, msg) {name, DF_VAR4, DSECT_GATE_ALL, nullptr, "05", DF_VAR5, msg}

// A table's order is the order of the fields in the record. Where a kind has a separate Build
// table, change both alike: names, types and order must agree or a built record can no longer be
// read back.
const DSECT_FIELD kErrcd[] = {F("DSECT_ERROR_CODE", DF_I6, "Parse ERR CODE failed."),
                              F("DSECT_ERROR_MESSAGE", DF_VAR3, "Parse ERR MSG failed.")};
const DSECT_FIELD kNewday[] = {F("SYSKEEPDAYS", DF_I3, kGetInt)};
// Only the fixed head of a TRACK. The list after it runs to the end of the text rather than the
// end of the record, so DSECT_APPL_unpack_track takes it separately.
const DSECT_FIELD kTrackHead[] = {F("DSECT_TRACK_MODE", DF_C1, "Parse TRACKMODE failed."),
                                  F("DSECT_TRACK_COUNT", DF_I5, "Parse TRACK count failed.")};
const DSECT_FIELD kText[] = {F_UPTO4("TEXT", kGetChar)};
const DSECT_FIELD kUtilact[] = {F("USER", DF_VAR2, kGetChar), F("HOSTNAME", DF_VAR2, kGetChar),
                                F_UPTO4("TEXT", "error from DSECT_FLD_get_char_with_malloc")};
const DSECT_FIELD kUtilresp[] = {F("EXITSTATUS", DF_C1, kGetChar), F("EXITCODE", DF_IVAR1, kGetInt)};
// MESSAGE is spelled out because its pair is DF_VAR2 and DF_VAR3, which F_UPTO4 does not cover.
const DSECT_FIELD kQrnlog[] = {F("DATE", DF_C4, kGetChar),
                               F("TIME", DF_C4, kGetChar),
                               F("DSECT_PROCNAME", DF_C2, kGetChar),
                               F("ORDERNO", DF_B5, kGetInt),
                               F("DSECT_MSGID", DF_C4, kGetChar),
                               {"MESSAGE", DF_VAR2, DSECT_GATE_ALL, nullptr, "05", DF_VAR3, kGetChar}};
const DSECT_FIELD kNodestate[] = {F("DSECT_NODE_NAME", DF_VAR2, kGetChar), F("DSECT_NODE_STATE", DF_C1, kGetChar)};
const DSECT_FIELD kGeneralRequestRead[] = {F("XMLBUF", DF_VAR5, "Parse XMLBUF failed.")};
// Serves both directions: the builder writes with it, and DSECT_ONE_unpack_general_request reads
// the object call with it. A change here alters both, and a failed read uses these "Append"
// messages too.
const DSECT_FIELD kGeneralRequestBuild[] = {
    F("DSECT_OBJECT_TYPE", DF_VAR4, "Append CLASS failed."), F("DSECT_OBJECT_MODE", DF_VAR4, "Append MODE failed."),
    F("DSECT_OBJECT_ACTION", DF_VAR4, "Append ACTION failed."), F("DSECT_PARAM_COUNT", DF_I4, "Append COUNT failed."),
    F("DSECT_RESULT_COUNT", DF_I4, "Append RES count failed.")};
const DSECT_FIELD kGeneralResponse[] = {F("DSECT_ERROR_CODE", DF_I4, "Parse ERR CODE failed."),
                                        F("DSECT_ERROR_MESSAGE", DF_VAR4, "Parse ERR MSG failed."),
                                        F("DSECT_PARAM_COUNT", DF_I4, "Parse COUNT failed.")};
const DSECT_FIELD kGeneralParam[] = {F("DSECT_VARIABLE_NAME", DF_VAR4, "Parse VARNAME failed."),
                                     F("DSECT_VARIABLE_VALUE", DF_VAR4, "Parse VARVALUE failed.")};
const DSECT_FIELD kGeneralResult[] = {F("DSECT_VARIABLE_NAME", DF_VAR4, "Parse VARNAME failed."),
                                      F("DSECT_VARIABLE_SIZE", DF_I4, "Parse VARSIZE failed.")};
// Stops before the parameter count, which DSECT_APPL_unpack_admin reads itself as a number.
// kAdminBuild has the count as its fifth entry, so the two lists differ in length on purpose.
const DSECT_FIELD kAdminHead[] = {
    F("DSECT_OBJECT_TYPE", DF_VAR4, "Parse CLASS failed."), F("DSECT_BE_NAME", DF_VAR4, "Parse BE_NAME failed."),
    F("DSECT_OBJECT_MODE", DF_VAR4, "Parse MODE failed."), F("DSECT_OBJECT_ACTION", DF_VAR4, "Parse ACTION failed.")};
const DSECT_FIELD kGnrldta[] = {F("DSECT_GNRLDTA_SUBJECT", DF_VAR2, "Parse GNRLDTA SUBJECT failed"),
                                F("DSECT_GNRLDTA_COUNT", DF_I3, "Parse GNRLDTA COUNT failed")};

// Builder field lists: the same names with the builders' messages.
const DSECT_FIELD kErrcdBuild[] = {F("DSECT_ERROR_CODE", DF_I6, "Append ERR CODE failed."),
                                   F("DSECT_ERROR_MESSAGE", DF_VAR3, "Append ERR MSG failed.")};
const DSECT_FIELD kTextBuild[] = {F_UPTO4("TEXT", "Append TEXT failed.")};
const DSECT_FIELD kUtilactBuild[] = {F("USER", DF_VAR2, "Append USER failed."),
                                     F("HOSTNAME", DF_VAR2, "Append HOSTNAME failed."),
                                     F_UPTO4("TEXT", "Append TEXT failed.")};
const DSECT_FIELD kUtilrespBuild[] = {F("EXITSTATUS", DF_C1, "Append EXITSTATUS failed."),
                                      F("EXITCODE", DF_IVAR1, "Append EXITCODE failed.")};
const DSECT_FIELD kQrnlogBuild[] = {F("DATE", DF_C4, "Append DATE failed."),
                                    F("TIME", DF_C4, "Append TIME failed."),
                                    F("DSECT_PROCNAME", DF_C2, "Append PROCNAME failed."),
                                    F("ORDERNO", DF_B5, "Append ORDERNO failed."),
                                    F("DSECT_MSGID", DF_C4, "Append MSGID failed."),
                                    {"MESSAGE", DF_VAR2, DSECT_GATE_ALL, nullptr, "05", DF_VAR3, "Append MESSAGE failed."}};
const DSECT_FIELD kGeneralResponseBuild[] = {F("DSECT_ERROR_CODE", DF_I4, "Append ERR CODE failed."),
                                             F("DSECT_ERROR_MESSAGE", DF_VAR4, "Append ERR MSG failed."),
                                             F("DSECT_PARAM_COUNT", DF_I4, "Append COUNT failed.")};
const DSECT_FIELD kGeneralParamBuild[] = {F("DSECT_VARIABLE_NAME", DF_VAR4, "Append VARNAME failed."),
                                          F("DSECT_VARIABLE_VALUE", DF_VAR4, "Append VARVALUE failed.")};
const DSECT_FIELD kGeneralResultBuild[] = {F("DSECT_VARIABLE_NAME", DF_VAR4, "Append VARNAME failed."),
                                           F("DSECT_VARIABLE_SIZE", DF_I4, "Append VARSIZE failed.")};
const DSECT_FIELD kAdminBuild[] = {
    F("DSECT_OBJECT_TYPE", DF_VAR4, "Append CLASS failed."), F("DSECT_BE_NAME", DF_VAR4, "Append BE_NAME failed."),
    F("DSECT_OBJECT_MODE", DF_VAR4, "Append MODE failed."), F("DSECT_OBJECT_ACTION", DF_VAR4, "Append ACTION failed."),
    F("DSECT_PARAM_COUNT", DF_I4, "Append COUNT failed.")};
const DSECT_FIELD kGnrldtaBuild[] = {F("DSECT_GNRLDTA_SUBJECT", DF_VAR2, "Append GNRLDTA_SUBJECT failed"),
                                     F("DSECT_GNRLDTA_COUNT", DF_I3, "Append GNRLDTA_COUNT failed")};

// Reads the fields that follow the record's prefix into d, bounded by the record's own end and not
// by the end of the whole text. Readers whose data goes on after the table pass pos_out to learn
// where the last field stopped.
int read_table(const char* version, DSECT* d, const char* text, const DSECT_FIELD* fields, std::size_t n,
               const char** pos_out = nullptr) {
    const char* pos = text + DSECT_PREFIX_LEN;
    int rc = DSECT_KIND_read_fields(version, d, &pos, text + d->size, fields, n, kGetChar);
    // Set on failure as well, when it need not point past the last field; callers must check the
    // result before using the position.
    if (pos_out != nullptr) *pos_out = pos;
    return rc;
}

// Starts the record with its type, then appends the fields. values[i] belongs to fields[i], and
// callers take n from the values array, so the field table must have the same order and at least n
// entries. Nothing is appended when the start fails.
int build(const char* version, DSECT* d, int type, const char* init_msg, const DSECT_FIELD* fields,
          const char* const* values, std::size_t n) {
    int rc = DSECT_KIND_build_begin(d, type, init_msg);
    if (rc != 1) return rc;
    return DSECT_KIND_build_fields(version, d, fields, values, n, nullptr);
}

// Two wordings of the same start failure; each builder passes the one its kind traces.
constexpr const char* kInit = "error from DSECT_ONE_init";
constexpr const char* kInitDot = "Dsect init failed.";

}  // namespace

// ---------------------------------------------------------------- readers

int DSECT_APPL_unpack_errcd(const char* v, DSECT* d, const char* t, const char*) {
    // The reader's end argument stays unnamed here and in the other plain readers: all their
    // fields lie inside the record, so read_table needs only d->size. The parameter remains
    // because every reader is called with the same signature.
    return read_table(v, d, t, kErrcd, std::size(kErrcd));
}
int DSECT_APPL_unpack_newday(const char* v, DSECT* d, const char* t, const char*) {
    return read_table(v, d, t, kNewday, std::size(kNewday));
}
int DSECT_APPL_unpack_text(const char* v, DSECT* d, const char* t, const char*) {
    return read_table(v, d, t, kText, std::size(kText));
}
int DSECT_APPL_unpack_utilact(const char* v, DSECT* d, const char* t, const char*) {
    return read_table(v, d, t, kUtilact, std::size(kUtilact));
}
int DSECT_APPL_unpack_utilresp(const char* v, DSECT* d, const char* t, const char*) {
    return read_table(v, d, t, kUtilresp, std::size(kUtilresp));
}
int DSECT_APPL_unpack_qrnlog(const char* v, DSECT* d, const char* t, const char*) {
    return read_table(v, d, t, kQrnlog, std::size(kQrnlog));
}
int DSECT_APPL_unpack_nodestate(const char* v, DSECT* d, const char* t, const char*) {
    return read_table(v, d, t, kNodestate, std::size(kNodestate));
}
namespace {

// Whether fields of the types fill [pos, end) exactly: every number and length prefix all digits,
// every text inside the record. Keeps nothing and traces nothing.
bool fills_exactly(const char* pos, const char* end, std::initializer_list<int> types) {
    for (int type : types) {
        // A type with a prefix type is a text, and the prefix digits give the length of what
        // follows. Any other type is checked as a number, so a fixed character type must not be
        // passed: its letters would fail the digit test.
        const int prefix = DSECT_FLD_get_prefix_type(type);
        const bool text = prefix >= 0 && prefix != DF_NOMORETYPES;
        const int width = DSECT_FLD_get_width(text ? prefix : type);
        // Checked before the digits are touched, so the loop below cannot read past end. A type
        // without a positive width counts as no match.
        if (width <= 0 || end - pos < width) return false;
        long n = 0;
        for (int i = 0; i < width; ++i) {
            if (pos[i] < '0' || pos[i] > '9') return false;
            n = n * 10 + (pos[i] - '0');
        }
        pos += width;
        if (text) {
            // Compared as a remaining length before pos moves, so a prefix larger than the record
            // never produces a pointer beyond end.
            if (n > end - pos) return false;
            pos += n;
        }
    }
    // Leftover bytes mean no match. With a five-digit prefix, "00003abc" matches one DF_VAR5
    // field, while "00003abcd" leaves one byte and does not.
    return pos == end;
}

// Reads a count back from a variable of d. A missing, non-numeric or negative value becomes 0, so
// the sum of two counts can be cast to unsigned. Leading zeros are harmless because atoi is
// decimal: "0012" gives 12.
int count_of(DSECT* d, const char* name) {
    char* value = nullptr;
    if (DSECT_ONE_get_key_value(d, name, &value) != 1 || value == nullptr) return 0;
    const int n = std::atoi(value);
    return n > 0 ? n : 0;
}

}  // namespace

// The agent reads an XML document here. The command-line client writes the object call instead
// (object type, mode, action and the counts of its input and output parameters) followed by one
// GENERAL_PARAM record per parameter: a record that those five fields fill exactly, and the
// document does not, is read as that call, its parameters becoming variables of the record in
// their order (the inputs first).
int DSECT_ONE_unpack_general_request(const char* v, DSECT* d, const char* t, const char* end) {
    const char* fields = t + DSECT_PREFIX_LEN;
    const char* record_end = t + d->size;
    // The document form is tested first and wins. With prefixes and counts as wide as their type
    // numbers, "00003abc" fits DF_VAR5; read as a call, "0000" is an empty type and "3abc" is no
    // prefix. The call "0002OB0001M0003RUN00020001" fails as a document at "0002O" and then fits
    // the five fields. A record that fits neither form goes to the XMLBUF table, which reports the
    // failure.
    if (fields > record_end || fills_exactly(fields, record_end, {DF_VAR5}) ||
        !fills_exactly(fields, record_end, {DF_VAR4, DF_VAR4, DF_VAR4, DF_I4, DF_I4})) {
        return read_table(v, d, t, kGeneralRequestRead, std::size(kGeneralRequestRead));
    }
    int rc = read_table(v, d, t, kGeneralRequestBuild, std::size(kGeneralRequestBuild));
    if (rc != 1) return rc;
    // Input and output parameters arrive as one run of records, so the counts are added: 2 inputs
    // and 1 output ask for 3 records.
    const unsigned count = static_cast<unsigned>(count_of(d, "DSECT_PARAM_COUNT") + count_of(d, "DSECT_RESULT_COUNT"));
    // The parameter records start after this record, so they are bounded by end; record_end would
    // leave nothing to read.
    const char* after = record_end;
    DSECT_LIST list;
    rc = DSECT_LIST_unpack(v, &after, end, &list, count);
    if (rc == 1) rc = merge_general_params(d, &list);
    // Runs after a failed unpack as well, so DSECT_LIST_unpack must leave the list fit to be freed
    // on every path. After this call d must not depend on memory the list still owns.
    DSECT_LIST_free(&list);
    if (rc != 1) OS_DIAG_trace("%s\n", "Unpack general request parameters failed.");
    return rc;
}
int DSECT_APPL_unpack_general_response(const char* v, DSECT* d, const char* t, const char*) {
    // Reads the head only. Unlike the ADMIN reader it does not go on to the parameter records;
    // DSECT_PARAM_COUNT is left as a variable of d.
    return read_table(v, d, t, kGeneralResponse, std::size(kGeneralResponse));
}
int DSECT_ONE_unpack_general_param(const char* v, DSECT* d, const char* t, const char*) {
    return read_table(v, d, t, kGeneralParam, std::size(kGeneralParam));
}
int DSECT_ONE_unpack_general_result(const char* v, DSECT* d, const char* t, const char*) {
    return read_table(v, d, t, kGeneralResult, std::size(kGeneralResult));
}
int DSECT_APPL_unpack_gnrldta(const char* v, DSECT* d, const char* t, const char*) {
    int rc = read_table(v, d, t, kGnrldta, std::size(kGnrldta));
    // Traced only after a complete read, so a partly filled record is not shown.
    if (rc == 1) trace_record(d);
    return rc;
}

int DSECT_APPL_unpack_ping(const char* version, DSECT* d, const char* text, const char* end) {
    // Below version "03" the PING is accepted as it is, and whatever follows it is left unread.
    if (DSECT_version_cmp(version, "03") < 0) return 1;
    // The GENERAL_PARAM records that follow the PING in the same text.
    const char* pos = text + d->size;
    DSECT_LIST list;
    // A PING carries no count of its own, so a fixed limit takes the place of the number that
    // ADMIN reads from its record.
    int rc = DSECT_LIST_unpack(version, &pos, end, &list, DSECT_LIMIT_PING_PARAMS);
    if (rc == 1) rc = merge_general_params(d, &list);
    DSECT_LIST_free(&list);
    return rc;
}

int DSECT_APPL_unpack_admin(const char* version, DSECT* d, const char* text, const char* end) {
    const char* pos = nullptr;
    int rc = read_table(version, d, text, kAdminHead, std::size(kAdminHead), &pos);
    if (rc != 1) return rc;
    int count = 0;
    // pos stands just behind the ACTION field. The count goes into a local and is not stored in d
    // by this step, unlike in the general request, where it is a table field.
    rc = DSECT_FLD_get_int(&count, &pos, text + d->size, DF_I4);
    if (rc != 1) {
        OS_DIAG_trace("%s\n", "Get count failed.");
        return rc;
    }
    // Restarts at the record's end rather than at pos, so bytes left over behind the count are
    // skipped and not taken for a parameter record.
    const char* after = text + d->size;
    DSECT_LIST list;
    // A negative count would turn into a huge unsigned number, so it is passed as 0.
    rc = DSECT_LIST_unpack(version, &after, end, &list, count > 0 ? static_cast<unsigned>(count) : 0u);
    if (rc == 1) rc = merge_general_params(d, &list);
    DSECT_LIST_free(&list);
    if (rc != 1) OS_DIAG_trace("%s\n", "Unpack admin dsect failed.");
    return rc;
}

int DSECT_APPL_unpack_track(const char* version, DSECT* d, const char* text, const char* end) {
    const char* pos = nullptr;
    int rc = read_table(version, d, text, kTrackHead, std::size(kTrackHead), &pos);
    if (rc != 1) return rc;
    // Measured to the end of the text, since the list lies beyond the record's own size. The cap
    // is applied while the value is still a long long, so the later cast to int works on the
    // limited length. A longer list is cut at the limit without an error.
    long long rest = end - pos;
    if (rest > DSECT_LIMIT_TRACK_LIST) rest = DSECT_LIMIT_TRACK_LIST;
    rc = DSECT_ONE_append_dsect_var_size(d, "DSECT_TRACK_LIST", pos, static_cast<int>(rest), DF_DSECT_LIST);
    if (rc != 1) OS_DIAG_trace("%s\n", "Append TRACK LIST failed.");
    return rc;
}

// ---------------------------------------------------------------- builders

int DSECT_APPL_create_errcd(const char* version, DSECT* d, unsigned code, const char* message) {
    // Room for the ten digits of the largest 32-bit value, 4294967295, and the terminator. The
    // buffer must live until build returns, because values may point into it.
    char num[12];
    const char* values[] = {DSECT_KIND_uint_text(code, num), message};
    return build(version, d, DSECT_TYPE_ERRCD, kInit, kErrcdBuild, values, std::size(values));
}

int DSECT_APPL_create_ping(const char* version, DSECT* d) {
    (void)version;
    OS_DIAG_TRACE(4, "DSECT_APPL_create_ping");
    // A PING has no fields of its own, so starting the record completes it and the version plays
    // no part. Parameters travel as separate GENERAL_PARAM records behind it.
    return DSECT_KIND_build_begin(d, DSECT_TYPE_PING, kInit);
}

int DSECT_APPL_create_text(const char* version, DSECT* d, const char* text) {
    OS_DIAG_TRACE(4, "DSECT_APPL_create_text");
    // The trace shows at most 500 characters and replaces a null text, which "%s" must not
    // receive. The record itself gets the pointer unchanged, null included.
    OS_DIAG_TRACE(4, "text: '%.500s'", text != nullptr ? text : "");
    const char* values[] = {text};
    return build(version, d, DSECT_TYPE_TEXT, kInit, kTextBuild, values, std::size(values));
}

int DSECT_APPL_create_utilact(const char* version, DSECT* d, const char* user, const char* text, const char* host) {
    // The record order is user, host, text, while the arguments come as user, text, host. Both are
    // plain strings, so the compiler would not notice a swap.
    const char* values[] = {user, host, text};
    return build(version, d, DSECT_TYPE_UTILACT, kInit, kUtilactBuild, values, std::size(values));
}

int DSECT_APPL_create_utilresp(const char* version, DSECT* d, const char* exit_status, const char* exit_code) {
    OS_DIAG_TRACE(3, "DSECT_APPL_create_utilresp: exit status - '%s'   exit code - '%s'",
                  exit_status != nullptr ? exit_status : "", exit_code != nullptr ? exit_code : "");
    // The exit code is passed on as text although its field is numeric; its conversion is left to
    // the field step, as with the texts made from unsigned counts.
    const char* values[] = {exit_status, exit_code};
    return build(version, d, DSECT_TYPE_UTILRESP, kInit, kUtilrespBuild, values, std::size(values));
}

int DSECT_APPL_create_qrnlog(const char* version, DSECT* d, const char* date, const char* time, const char* procname,
                             const char* orderno, const char* msgid, const char* message) {
    OS_DIAG_TRACE(4, "DSECT_APPL_create_qrnlog");
    // Date and time keep their first four characters.
    char date4[5] = {};
    char time4[5] = {};
    // The buffers are zeroed and one byte longer than the copy, so they end in a terminator even
    // when strncpy fills all four places: "093015" becomes "0930". A null argument leaves an empty
    // text.
    if (date != nullptr) std::strncpy(date4, date, 4);
    if (time != nullptr) std::strncpy(time4, time, 4);
    const char* values[] = {date4, time4, procname, orderno, msgid, message};
    return build(version, d, DSECT_TYPE_QRNLOG, kInit, kQrnlogBuild, values, std::size(values));
}

int DSECT_APPL_create_general_request(const char* version, DSECT* d, const char* object_type, const char* mode,
                                      const char* action, unsigned param_count, unsigned result_count) {
    OS_DIAG_TRACE(4, "DSECT_APPL_create_general_request");
    // One buffer for each number: values refers to both texts at once, so a shared buffer would
    // put the second count in both fields.
    char n1[12];
    char n2[12];
    const char* values[] = {object_type, mode, action, DSECT_KIND_uint_text(param_count, n1),
                            DSECT_KIND_uint_text(result_count, n2)};
    // Only the counts are written here. The reader adds them to know how many GENERAL_PARAM
    // records to ask for, so the caller must send that many after this record, inputs first.
    return build(version, d, DSECT_TYPE_GENERAL_REQUEST, kInitDot, kGeneralRequestBuild, values, std::size(values));
}

int DSECT_APPL_create_general_response(const char* version, DSECT* d, unsigned code, const char* message,
                                       unsigned param_count) {
    OS_DIAG_TRACE(4, "DSECT_APPL_create_general_response");
    char n1[12];
    char n2[12];
    const char* values[] = {DSECT_KIND_uint_text(code, n1), message, DSECT_KIND_uint_text(param_count, n2)};
    return build(version, d, DSECT_TYPE_GENERAL_RESPONSE, kInitDot, kGeneralResponseBuild, values, std::size(values));
}

int DSECT_APPL_create_general_param(const char* version, DSECT* d, const char* name, const char* value) {
    OS_DIAG_TRACE(4, "DSECT_APPL_create_general_param");
    const char* values[] = {name, value};
    return build(version, d, DSECT_TYPE_GENERAL_PARAM, kInit, kGeneralParamBuild, values, std::size(values));
}

int DSECT_ONE_create_general_result(const char* version, DSECT* d, const char* name, unsigned size) {
    OS_DIAG_TRACE(4, "DSECT_ONE_create_general_result");
    char n1[12];
    // The size is sent as a number beside the name; no value goes into this record, unlike
    // GENERAL_PARAM.
    const char* values[] = {name, DSECT_KIND_uint_text(size, n1)};
    return build(version, d, DSECT_TYPE_GENERAL_RESULT, kInitDot, kGeneralResultBuild, values, std::size(values));
}

int DSECT_APPL_create_admin(const char* version, DSECT* d, const char* object_type, const char* be_name,
                            const char* mode, const char* action, unsigned param_count) {
    OS_DIAG_TRACE(4, "DSECT_APPL_create_admin");
    char n1[12];
    // The count must agree with the GENERAL_PARAM records sent behind this one, since
    // DSECT_APPL_unpack_admin passes it on when it unpacks them.
    const char* values[] = {object_type, be_name, mode, action, DSECT_KIND_uint_text(param_count, n1)};
    return build(version, d, DSECT_TYPE_ADMIN, kInitDot, kAdminBuild, values, std::size(values));
}

int DSECT_APPL_create_gnrldta(const char* version, DSECT* d, const char* subject, unsigned count) {
    OS_DIAG_TRACE(4, "DSECT_APPL_create_gnrldta");
    char n1[16];
    // "%3d": blank-padded; the field's codec writes it with zeros.
    std::snprintf(n1, sizeof n1, "%3d", static_cast<int>(count));
    const char* values[] = {subject, n1};
    // The start message is written out because this kind's wording has no full stop, so kInitDot
    // does not match it.
    return build(version, d, DSECT_TYPE_GNRLDTA, "Dsect init failed", kGnrldtaBuild, values, std::size(values));
}
