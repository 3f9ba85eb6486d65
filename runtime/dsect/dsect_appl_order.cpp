// Job order records: ORDER with its in-stream script and CP_DATA files (never written for a
// sender that is not authorised), ONSTMT, SETVAR and CAPTURE_DATA; the steps the readers of
// several kinds share.
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "runtime/comm/os_comm.h"
#include "runtime/core/os_diag.h"
#include "runtime/core/ulv_private.h"
#include "runtime/dsect/dsect_appl.h"
#include "runtime/dsect/dsect_appl_internal.h"
#include "runtime/dsect/dsect_appl_io.h"
#include "runtime/dsect/dsect_kinds.h"

namespace dsect_appl {

// Walks n packed records by their own sizes, without unpacking them, and sets size only when they
// all fit before end. Records of 40, 25 and 60 characters give 125; with 110 left, the third finds
// only 45 remaining and the call returns 2. A count of 0 gives size 0 and success.
int measure_records(const char* pos, const char* end, unsigned n, int* size) {
    const char* p = pos;
    for (unsigned i = 0; i < n; ++i) {
        int s = 0;
        if (DSECT_ONE_parse_dsect_size(p, end, &s) != 1 || s > end - p) {
            OS_DIAG_TRACE(2, "nested record %u of %u runs past the end of the record", i + 1, n);
            return 2;
        }
        p += s;
    }
    *size = static_cast<int>(p - pos);
    return 1;
}

// Measuring first gives DSECT_LIST_unpack an end that lies exactly behind the n-th record, so a
// count that is too high is refused before the list is touched.
int take_records(const char* version, const char** pos, const char* end, DSECT_LIST* list, unsigned n) {
    int size = 0;
    int rc = measure_records(*pos, end, n, &size);
    if (rc != 1) return rc;
    return DSECT_LIST_unpack(version, pos, *pos + size, list, n);
}

// The record is printed only when level 6 is wanted. Afterwards the message level is 0, whatever
// it was before the call.
void trace_record(const DSECT* d) {
    if (OS_DIAG_level_wanted(6)) {
        OS_DIAG_set_msg_level(6);
        DSECT_ONE_print(d);
        OS_DIAG_set_msg_level(0);
    }
}

// A missing key reads as an empty string, so callers can compare or copy the result without a null
// test. An absent value and an empty one look the same to them.
const char* value_of(DSECT* d, const char* name) {
    char* v = nullptr;
    return DSECT_ONE_get_key_value(d, name, &v) == 1 ? v : "";
}

// Takes at most one variable from each SETVAR record of the list and passes over records of other
// types. Code 6 from DSECT_LIST_getnext ends the loop as success; another code is handed back, and
// what was appended until then stays in d.
int merge_setvars(DSECT* d, DSECT_LIST* list) {
    // Room for one variable per nested record is reserved at once, which matches the single append
    // per record below.
    d->vars.reserve(d->vars.size() + list->records.size());
    DSECT nested;
    for (;;) {
        int rc = DSECT_LIST_getnext(list, &nested);
        if (rc == 6) return 1;
        if (rc != 1) {
            DSECT_ONE_delete(&nested);
            return rc;
        }
        trace_record(&nested);
        if (nested.type == DSECT_TYPE_SETVAR) {
            for (DSECT_VAR& v : nested.vars) {
                OS_DIAG_TRACE(4, "SetVar: '%s=%s'", v.name, ULVAPI_UTILS_traceable_value(nullptr, v.name, v.value()));
                // DSECT_APPL_unpack_setvar stores the value under the variable's own name, so the
                // entry to carry over is recognised by its leading %%. The break below stops at
                // the first such entry.
                if (std::strncmp(v.name, "%%", 2) == 0) {
                    // The length handed over is value_len less one: a value_len of 6 appends 5
                    // characters.
                    rc = DSECT_ONE_append_dsect_var_size(d, v.name, v.value(), static_cast<int>(v.value_len) - 1,
                                                         v.df_type);
                    if (rc != 1) {
                        DSECT_ONE_delete(&nested);
                        return rc;
                    }
                    break;
                }
            }
        }
        DSECT_ONE_delete(&nested);
    }
}

// Expects the shape DSECT_APPL_create_setvar builds, with the name and the value in two variables
// of fixed names, and turns the pair into one variable of d. A record that lacks either of them is
// passed over without an error.
int merge_general_params(DSECT* d, DSECT_LIST* list) {
    DSECT nested;
    for (;;) {
        int rc = DSECT_LIST_getnext(list, &nested);
        if (rc == 6) return 1;
        if (rc != 1) {
            DSECT_ONE_delete(&nested);
            return rc;
        }
        char* name = nullptr;
        char* value = nullptr;
        if (DSECT_ONE_get_key_value(&nested, "DSECT_VARIABLE_NAME", &name) == 1 &&
            DSECT_ONE_get_key_value(&nested, "DSECT_VARIABLE_VALUE", &value) == 1) {
            // A failed append is not an error of the read.
            (void)DSECT_ONE_append_dsect_var(d, name, value, DF_VAR4);
        }
        // The name and value pointers were obtained from nested, so it is deleted only after the
        // append has used them.
        DSECT_ONE_delete(&nested);
    }
}

}  // namespace dsect_appl

using namespace dsect_appl;

namespace {

constexpr const char* kGetChar = "error from DSECT_FLD_get_char";
constexpr const char* kGetCharMalloc = "error from DSECT_FLD_get_char_with_malloc";

// The rows stand in the order of the fields in the record and are read with one moving position,
// so a row put elsewhere would shift the fields behind it. ORDERNO and RUNNO must stay here,
// because DSECT_APPL_unpack_order takes both from d to name files.
const DSECT_FIELD kOrderHead[] = {
    {"MEMNAME", DF_VAR2, DSECT_GATE_ALL, nullptr, nullptr, -1, kGetChar},
    {"JOBNAME", DF_VAR2, DSECT_GATE_AFTER, "01", nullptr, -1, kGetChar},
    {"TASKTYPE", DF_C1, DSECT_GATE_ALL, nullptr, nullptr, -1, kGetChar},
    {"CMDLINE", DF_VAR3, DSECT_GATE_ALL, nullptr, nullptr, -1, kGetCharMalloc},
    {"MEMLIB", DF_VAR2, DSECT_GATE_ALL, nullptr, "05", DF_VAR3, kGetChar},
    {"OVERLIB", DF_VAR2, DSECT_GATE_ALL, nullptr, "05", DF_VAR3, kGetChar},
    {"OWNER", DF_VAR2, DSECT_GATE_ALL, nullptr, nullptr, -1, kGetChar},
    {"ORDERNO", DF_B5, DSECT_GATE_ALL, nullptr, nullptr, -1, kGetChar},
    {"RUNNO", DF_I5, DSECT_GATE_ALL, nullptr, nullptr, -1, kGetChar},
    {"CONNECTION_PROTOCOL", DF_C1, DSECT_GATE_FROM, "07", nullptr, -1, kGetChar},
    {"TARGET_MACHINE", DF_VAR3, DSECT_GATE_FROM, "07", nullptr, -1, kGetCharMalloc},
    {"SSH_PORT_NUMBER", DF_I5, DSECT_GATE_FROM, "07", nullptr, -1, kGetChar},
    {"PASS_KEY_FLAG", DF_C1, DSECT_GATE_FROM, "07", nullptr, -1, kGetChar},
    {"PASSWORD_KEY", DF_VAR5, DSECT_GATE_FROM, "07", nullptr, -1, kGetCharMalloc},
    {"KEY_PASSPHRASE", DF_VAR3, DSECT_GATE_FROM, "07", nullptr, -1, kGetCharMalloc},
    {"SSH_ENC_ALG", DF_VAR2, DSECT_GATE_FROM, "07", nullptr, -1, kGetCharMalloc},
    {"SSH_COMPRESSION", DF_C1, DSECT_GATE_FROM, "07", nullptr, -1, kGetChar},
    {"HANDLE_SYSOUT", DF_C1, DSECT_GATE_FROM, "07", nullptr, -1, kGetChar},
    {"SYSOUT_DIRECTORY", DF_VAR4, DSECT_GATE_FROM, "07", nullptr, -1, kGetCharMalloc},
    {"ENCODING_TYPE", DF_VAR2, DSECT_GATE_FROM, "07", nullptr, -1, kGetCharMalloc},
};

// Layout of the record: a number of two characters, then two texts, each with a three-digit length
// and at most 999 characters.
const DSECT_FIELD kOnstmt[] = {
    {"DSECT_ON_NUMBER", DF_I2, DSECT_GATE_ALL, nullptr, nullptr, -1, "Parse ON number failed."},
    {"ONSTMT", DF_VAR3, DSECT_GATE_ALL, nullptr, nullptr, -1, "Parse ON stmt failed."},
    {"ONCODE", DF_VAR3, DSECT_GATE_ALL, nullptr, nullptr, -1, "Parse ON code failed."},
};

// The skip and take counts are DF_VAR1 fields, a one-digit length and at most 9 characters, and
// stay text: the characters 215 are read as the text 15.
const DSECT_FIELD kCaptureData[] = {
    {"SEARCH_STRING", DF_VAR4, DSECT_GATE_ALL, nullptr, nullptr, -1, "Parse SEARCH_STRING failed"},
    {"FUTURE_USE", DF_VAR4, DSECT_GATE_ALL, nullptr, nullptr, -1, "Parse FUTURE_USE failed"},
    {"LINES_TO_SKIP", DF_VAR1, DSECT_GATE_ALL, nullptr, nullptr, -1, "Parse LINES_TO_SKIP failed"},
    {"CHARS_WORDS_TO_SKIP", DF_VAR1, DSECT_GATE_ALL, nullptr, nullptr, -1, "Parse CHARS_WORDS_TO_SKIP failed"},
    {"CAPTURE_BY_WORDS_CHARACTERS", DF_C1, DSECT_GATE_ALL, nullptr, nullptr, -1,
     "Parse CAPTURE_BY_WORDS_CHARACTERS failed"},
    {"DELIMITERS", DF_VAR4, DSECT_GATE_ALL, nullptr, nullptr, -1, "Parse DELIMITERS failed"},
    {"COUNT_TO_TAKE", DF_VAR1, DSECT_GATE_ALL, nullptr, nullptr, -1, "Parse COUNT_TO_TAKE failed"},
    {"VARIABLE_NAME", DF_VAR4, DSECT_GATE_ALL, nullptr, nullptr, -1, "Parse VARIABLE_NAME failed"},
};

// Traces the message and hands rc back unchanged, so a reader can leave in one statement and still
// return the code of the step that failed.
int fail(const char* msg, int rc) {
    OS_DIAG_trace("%s\n", msg);
    return rc;
}

// The decimal value of a length prefix of width digits at pos; false when the prefix is not
// wholly before end or not all digits.
bool prefix_value(const char* pos, const char* end, int width, int* n) {
    if (end - pos < width) return false;
    int v = 0;
    for (int i = 0; i < width; ++i) {
        // Stricter than atoi: a prefix such as -012, or one with a leading blank, is refused, so
        // the result cannot be negative. The callers use widths 4 and 5, so it stays at or below
        // 99999 and cannot overflow.
        if (pos[i] < '0' || pos[i] > '9') return false;
        v = v * 10 + (pos[i] - '0');
    }
    *n = v;
    return true;
}

// The SETVAR reader and DSECT_APPL_create_setvar both take the type from here, which keeps the
// layouts they read and write the same. From "06" a name has a three-digit length and up to 999
// characters; before that, two digits and up to 99.
int setvar_name_type(const char* version) { return DSECT_version_cmp(version, "06") >= 0 ? DF_VAR3 : DF_VAR2; }
// The tests run from the newest version down, because "08" would pass the "06" test too. Version
// "05" gets DF_VAR2, "07" gets DF_VAR3 and "08" gets DF_VAR4.
int setvar_value_type(const char* version) {
    if (DSECT_version_cmp(version, "08") >= 0) return DF_VAR4;
    if (DSECT_version_cmp(version, "06") >= 0) return DF_VAR3;
    return DF_VAR2;
}

// Reads a count field as text and appends it; then exactly that many packed records, kept raw.
int read_raw_list(DSECT* d, const char** pos, const char* rec_end, int count_type, const char* count_name,
                  const char* buff_name, const char* count_get_msg, const char* count_append_msg,
                  const char* size_msg, const char* buff_msg) {
    // Holds seven characters and a terminator, enough for the DF_I3 and DF_I4 counts the callers
    // ask for. DSECT_FLD_get_char would cut a longer count without an error.
    char count_text[8] = {};
    int rc = DSECT_FLD_get_char(count_text, pos, rec_end, count_type, sizeof count_text);
    if (rc != 1) return fail(count_get_msg, rc);
    rc = DSECT_ONE_append_dsect_var(d, count_name, count_text, count_type);
    if (rc != 1) return fail(count_append_msg, rc);
    int n = std::atoi(count_text);
    int size = 0;
    // A negative count, or text that atoi reads as 0, is taken as no records: the size is 0, an
    // empty buffer is appended and the position stays put.
    rc = measure_records(*pos, rec_end, n > 0 ? static_cast<unsigned>(n) : 0u, &size);
    if (rc != 1) return fail(size_msg, rc);
    // The records go in still packed, and only their sizes have been checked; their fields are not
    // looked at here. The position moves on only after the append has worked.
    rc = DSECT_ONE_append_dsect_var_size(d, buff_name, *pos, size, DF_DSECT_LIST);
    if (rc != 1) return fail(buff_msg, rc);
    *pos += size;
    return 1;
}

// A record of fixed fields only, traced when read whole.
template <std::size_t N>
int unpack_fields(const char* version, DSECT* d, const char* text, const DSECT_FIELD (&fields)[N]) {
    // d->size must already hold the length of the whole record, prefix included, because text plus
    // that size is the limit for the fields.
    const char* pos = text + DSECT_PREFIX_LEN;
    int rc = DSECT_KIND_read_fields(version, d, &pos, text + d->size, fields, N, nullptr);
    if (rc == 1) trace_record(d);
    return rc;
}

}  // namespace

// Asks for exactly five characters, each a letter, a digit or a blank, so that no separator or dot
// gets from a record into a file name. "AB 12" passes, while "1234" and "../ab" do not. The test
// against 0x80 keeps out letters that only the current locale knows.
bool dsect_appl_orderno_ok(const char* orderno) {
    if (orderno == nullptr || std::strlen(orderno) != 5) return false;
    for (int i = 0; i < 5; ++i) {
        unsigned char c = static_cast<unsigned char>(orderno[i]);
        if (!(std::isdigit(c) || (c < 0x80 && std::isalpha(c)) || c == ' ')) return false;
    }
    return true;
}

// Returns 1 when the script was written and also when the sender is refused, and 2 for the
// failures. The limit is applied to the length as received, before carriage returns are dropped.
int dsect_appl_instream2file(const char* script, const char* orderno, const char* runno, int length) {
    static const char* const kFn = "dsect_appl_instream2file";
    OS_DIAG_TRACE(3, ">>> %s", kFn);
    if (length > DSECT_LIMIT_INSTREAM_SCRIPT) {
        OS_DIAG_trace("ERROR: %s: In-Stream script exceeds the limit of %d characters.", kFn,
                      DSECT_LIMIT_INSTREAM_SCRIPT);
        return 2;
    }
    if (script == nullptr || length < 0) return 2;
    // The answer for a refused sender is 1 so that the caller goes on reading the order; only the
    // file is left out. The test stands before a path is built or a file opened.
    if (OS_COMM_serving_refused_peer() == 1) {
        OS_DIAG_trace("%s: the in-stream script of order '%s' is not written: its sender is not authorized", kFn,
                      orderno != nullptr ? orderno : "");
        return 1;
    }
    std::string text;
    text.reserve(static_cast<std::size_t>(length));
    // Every carriage return is dropped, not just one before a newline. A script of 8 characters
    // that ends in a carriage return and a newline, with no other carriage return, is written as
    // 7.
    for (int i = 0; i < length; ++i) {
        if (script[i] != '\r') text.push_back(script[i]);
    }
    OS_DIAG_TRACE(4, "%s: instream length before replacing '\\r' = %d", kFn, length);
    OS_DIAG_TRACE(4, "%s: instream length after replacing '\\r' = %d", kFn, static_cast<int>(text.size()));
    char path[512];
    // The order number comes from the record and becomes part of the path, so it is checked before
    // build_filetype sees it.
    if (!dsect_appl_orderno_ok(orderno)) {
        OS_DIAG_trace("%s: ERROR: order number '%s' cannot name a file.", kFn, orderno != nullptr ? orderno : "");
        OS_DIAG_trace("%s: ERROR: Failed to get in-stream filename.", kFn);
        return 2;
    }
    if (dsect_io::build_filetype(orderno, std::atoi(runno != nullptr ? runno : "0"), path, sizeof path,
                                 dsect_io::FILE_TYPE_INSTREAM) != 1) {
        OS_DIAG_trace("%s: ERROR: Failed to get in-stream filename.", kFn);
        return 2;
    }
    dsect_io::File* f = nullptr;
    if (dsect_io::fopen(path, &f, dsect_io::FOPEN_WRITE_BINARY) != 1) {
        OS_DIAG_trace("%s: ERROR: Failed to open in-stream file for writing: '%s'", kFn, path);
        return 2;
    }
    if (dsect_io::fwrite(text.data(), text.size(), f) != 1) {
        OS_DIAG_trace("%s: ERROR: Failed to write to file '%s'", kFn, path);
        // The file is closed before it is removed, as some platforms will not delete an open file.
        // Removing it keeps half a script from being left under the script's name.
        dsect_io::fclose(f);
        if (dsect_io::remove(path) != 1) OS_DIAG_trace("%s: ERROR: Failed to delete file '%s'", kFn, path);
        return 2;
    }
    if (dsect_io::fclose(f) != 1) {
        // What did not reach the file must not be taken for the script.
        OS_DIAG_trace("%s: ERROR: Failed to write to file '%s'", kFn, path);
        if (dsect_io::remove(path) != 1) OS_DIAG_trace("%s: ERROR: Failed to delete file '%s'", kFn, path);
        return 2;
    }
    OS_DIAG_TRACE(3, "<<< %s, rc: %d", kFn, 1);
    return 1;
}

// The file is opened for append, so a second key sent to the same path adds a line and does not
// replace the first.
int dsect_appl_cpdata2file(const char* value, const char* key, const char* path, int length) {
    static const char* const kFn = "dsect_appl_cpdata2file";
    OS_DIAG_TRACE(3, ">>> %s: key=%s", kFn, key);
    if (value == nullptr || key == nullptr || path == nullptr || length < 0) return 2;
    std::size_t klen = std::strlen(key);
    // Key, blank and value count towards the limit, the newline does not: CP_DATA with a value of
    // 5000 characters counts as 7 + 1 + 5000 = 5008.
    if (klen + static_cast<std::size_t>(length) + 1 > static_cast<std::size_t>(DSECT_LIMIT_CP_DATA_LINE)) {
        OS_DIAG_trace("ERROR: %s: CPDATA line exceeds the limit of %d characters.", kFn, DSECT_LIMIT_CP_DATA_LINE);
        return 2;
    }
    dsect_io::File* f = nullptr;
    if (dsect_io::fopen(path, &f, dsect_io::FOPEN_APPEND) != 1) {
        OS_DIAG_trace("%s: ERROR: Failed to open CPDATA file for write/append: '%s'", kFn, path);
        return 2;
    }
    // "%s %*.*s%c": the key, one blank, exactly length characters of the value, a newline.
    std::string line;
    line.reserve(klen + static_cast<std::size_t>(length) + 2);
    line.append(key, klen);
    line.push_back(' ');
    line.append(value, static_cast<std::size_t>(length));
    line.push_back('\n');
    int rc = dsect_io::fwrite(line.data(), line.size(), f);
    // The file is closed even after a failed write, and the result of the close counts as well,
    // since buffered text may only fail to reach the file at that point.
    int crc = dsect_io::fclose(f);
    if (rc != 1 || crc != 1) {
        OS_DIAG_trace("%s: ERROR: Failed to write to file '%s'", kFn, path);
        // This removes the whole file, including lines that earlier calls appended to it.
        if (dsect_io::remove(path) != 1) OS_DIAG_trace("%s: ERROR: Failed to delete file '%s'", kFn, path);
        return 2;
    }
    OS_DIAG_TRACE(3, "<<< %s: key=%s, rc=%d", kFn, key, 1);
    return 1;
}

int dsect_appl_unpack_cpdata(DSECT* d, const char** pos, const char* end, const char* key, const char* orderno,
                             const char* runno) {
    static const char* const kFn = "dsect_appl_unpack_cpdata";
    OS_DIAG_TRACE(3, ">>> %s: Starting. key=%s, orderno=%s, runno=%s", kFn, key, orderno, runno);
    int rc = 2;
    int n = 0;
    // The prefix is looked at without moving the position, because DSECT_ONE_parse_dsect_var reads
    // the same prefix again for a short value.
    if (!prefix_value(*pos, end, 4, &n) || n > end - *pos - 4) {
        OS_DIAG_trace("%s: the field of key %s runs past the end of the record", kFn, key);
    } else {
        OS_DIAG_TRACE(4, "%s: Data length for key %s is %d", kFn, key, n);
        if (n < DSECT_LIMIT_CP_DATA_VALUE) {
            rc = DSECT_ONE_parse_dsect_var(d, pos, end, key, DF_VAR4);
            if (rc != 1) {
                OS_DIAG_TRACE(1, "%s: error from DSECT_ONE_append_dsect_var_size for key %s", kFn, key);
            }
        } else {
            OS_DIAG_TRACE(4, "%s: Data length %d exceeds %d. Will write key %s to file", kFn, n,
                          DSECT_LIMIT_CP_DATA_VALUE, key);
            char path[512];
            // For a refused sender the key is still appended, with an empty value, and the
            // position moves past the field so that the next one lines up. A value of 6000
            // characters moves it by 4 + 6000 = 6004.
            if (OS_COMM_serving_refused_peer() == 1) {
                OS_DIAG_trace("%s: key %s of order '%s' is not written: its sender is not authorized", kFn, key,
                              orderno != nullptr ? orderno : "");
                *pos += 4 + n;
                rc = DSECT_ONE_append_dsect_var(d, key, "", DF_VAR4);
            } else if (!dsect_appl_orderno_ok(orderno)) {
                OS_DIAG_trace("%s: order number '%s' cannot name a file", kFn, orderno != nullptr ? orderno : "");
                rc = 2;
            } else if (dsect_io::build_filetype(orderno, std::atoi(runno != nullptr ? runno : "0"), path, sizeof path,
                                                dsect_io::FILE_TYPE_CP_DATA) != 1) {
                OS_DIAG_TRACE(1, "%s: error from OS_FILE_build_filetype for key %s", kFn, key);
                rc = 2;
            } else {
                OS_DIAG_TRACE(4, "%s: Writing key %s to file %s", kFn, key, path);
                // The value starts behind the four-digit prefix. The position and d change only
                // once the line is in the file.
                rc = dsect_appl_cpdata2file(*pos + 4, key, path, n);
                if (rc == 1) {
                    *pos += 4 + n;
                    std::string ref = std::string("file://") + path;
                    rc = DSECT_ONE_append_dsect_var(d, key, ref.c_str(), DF_VAR4);
                }
            }
        }
    }
    OS_DIAG_TRACE(3, "<<< %s: Exiting. key=%s, orderno=%s, runno=%s. rc=%d", kFn, key, orderno, runno, rc);
    return rc;
}

// After the fixed head the parts are read strictly in record order with one position: the script
// from "08", the ON records, the SETVAR records, the capture definitions from "11" and the CP data
// from "13". A failing step ends the read and leaves d with the variables appended so far.
int DSECT_APPL_unpack_order(const char* version, DSECT* d, const char* text, const char* end) {
    const char* rec_end = text + d->size;
    const char* pos = text + DSECT_PREFIX_LEN;
    int rc = DSECT_KIND_read_fields(version, d, &pos, rec_end, kOrderHead, std::size(kOrderHead), kGetChar);
    if (rc != 1) return rc;
    // Both numbers are copied, because d gains more variables before their last use at the CP
    // data.
    std::string orderno = value_of(d, "ORDERNO");
    std::string runno = value_of(d, "RUNNO");

    if (DSECT_version_cmp(version, "08") >= 0) {
        rc = DSECT_ONE_parse_dsect_var(d, &pos, rec_end, "INSTREAM_USE", DF_C1);
        if (rc != 1) return fail("error from DSECT_ONE_parse_dsect_var for INSTREAM_USE", rc);
        if (std::strcmp(value_of(d, "INSTREAM_USE"), "Y") == 0) {
            int n = 0;
            // The script's declared length must lie within the record before any file is made.
            if (!prefix_value(pos, rec_end, 5, &n) || n > rec_end - pos - 5) {
                OS_DIAG_trace("in-stream script of the record runs past its end");
                return fail("error building in-stream dsect file", 2);
            }
            rc = dsect_appl_instream2file(pos + 5, orderno.c_str(), runno.c_str(), n);
            if (rc != 1) return fail("error building in-stream dsect file", rc);
        }
        // The position still stands on the script's five-digit length, which was only looked at
        // above. The script is therefore stored in d too, whether or not a file was written for
        // it.
        rc = DSECT_ONE_parse_dsect_var(d, &pos, rec_end, "INSTREAM_SCRIPT", DF_VAR5);
        if (rc != 1) return fail("error from DSECT_ONE_parse_dsect_var for INSTREAM_SCRIPT", rc);
    }

    rc = read_raw_list(d, &pos, rec_end, DF_I3, "DSECT_ON_COUNT", "DSECT_ON_BUFFER", "ONSTMT setvar get failed.",
                       "ON Count append failed.", "Failed on get next dsect size.", "Failed to append dsect ON size.");
    if (rc != 1) return rc;

    int setvar_count = 0;
    // The count is three characters wide before "10" and four from then on; a wrong choice would
    // shift everything behind it.
    rc = DSECT_FLD_get_int(&setvar_count, &pos, rec_end, DSECT_version_cmp(version, "10") >= 0 ? DF_I4 : DF_I3);
    if (rc != 1) return fail("Failed to get setvar_count", rc);
    DSECT_LIST nested;
    // This version reads up to end and not to rec_end. No further field follows for it, since the
    // later parts need "11" or "13".
    if (DSECT_version_cmp(version, "09") == 0) {
        // Version "09" takes every record up to the end of the text, whatever the count says.
        rc = DSECT_LIST_unpack_all(version, &pos, end, &nested);
    } else {
        rc = take_records(version, &pos, rec_end, &nested, setvar_count > 0 ? static_cast<unsigned>(setvar_count) : 0u);
    }
    if (rc == 1) rc = merge_setvars(d, &nested);
    // Freed before rc is tested, so the list is released on failure as well.
    DSECT_LIST_free(&nested);
    if (rc != 1) return fail("SETVAR operation failed.", rc);

    if (DSECT_version_cmp(version, "11") >= 0) {
        rc = read_raw_list(d, &pos, rec_end, DF_I4, "DSECT_CAPTURE_DEF_COUNT", "DSECT_CAPTURE_DEF_BUFF",
                           "Failed to get capture_def_count", "Failed to append capture_def_count",
                           "Failed on get next dsect size.", "Failed to append dsect capture def size.");
        if (rc != 1) return rc;
    }
    if (DSECT_version_cmp(version, "13") >= 0) {
        // CP_DATA comes before CP2_DATA in the record, and the second call starts where the first
        // left the position.
        rc = dsect_appl_unpack_cpdata(d, &pos, rec_end, "CP_DATA", orderno.c_str(), runno.c_str());
        if (rc != 1) return fail("error from dsect_appl_unpack_cpdata for CP_DATA", rc);
        rc = dsect_appl_unpack_cpdata(d, &pos, rec_end, "CP2_DATA", orderno.c_str(), runno.c_str());
        if (rc != 1) return fail("error from dsect_appl_unpack_cpdata for CP2_DATA", rc);
    }
    trace_record(d);
    return 1;
}

// The record's own size limits the read, so end is not needed; the CAPTURE_DATA and SETVAR readers
// do the same.
int DSECT_APPL_unpack_onstmt(const char* version, DSECT* d, const char* text, const char* end) {
    (void)end;
    return unpack_fields(version, d, text, kOnstmt);
}

int DSECT_APPL_unpack_capture_data(const char* version, DSECT* d, const char* text, const char* end) {
    (void)end;
    return unpack_fields(version, d, text, kCaptureData);
}

int DSECT_APPL_unpack_setvar(const char* version, DSECT* d, const char* text, const char* end) {
    (void)end;
    const char* rec_end = text + d->size;
    const char* pos = text + DSECT_PREFIX_LEN;
    // A name longer than DSECT_LIMIT_SETVAR_NAME is cut to fit, but the position still moves past
    // all of it, so the value is read from the right place.
    char name[DSECT_LIMIT_SETVAR_NAME + 1] = {};
    int rc = DSECT_FLD_get_char(name, &pos, rec_end, setvar_name_type(version), sizeof name);
    if (rc != 1) return fail("DSECT_FLD_get_char", rc);
    OS_DIAG_TRACE(6, "VARNAME='%s'", name);
    // The value is stored under the name just read and not under a fixed key; merge_setvars relies
    // on that when it looks for %%.
    rc = DSECT_ONE_parse_dsect_var(d, &pos, rec_end, name, setvar_value_type(version));
    if (rc != 1) return fail("DSECT_ONE_parse_dsect_var", rc);
    trace_record(d);
    return 1;
}

// Builds the record with the fixed names that merge_general_params looks up, name before value as
// the reader expects them. If an append fails, d has already been deleted when the code is
// returned, so the caller has no record to use.
int DSECT_APPL_create_setvar(const char* version, DSECT* d, const char* name, const char* value) {
    int rc = DSECT_KIND_build_begin(d, DSECT_TYPE_SETVAR, nullptr);
    if (rc != 1) return rc;
    rc = DSECT_ONE_append_dsect_var(d, "DSECT_VARIABLE_NAME", name, setvar_name_type(version));
    if (rc != 1) {
        OS_DIAG_trace("%s\n", "Append VARNAME failed.");
        DSECT_ONE_delete(d);
        return rc;
    }
    rc = DSECT_ONE_append_dsect_var(d, "DSECT_VARIABLE_VALUE", value, setvar_value_type(version));
    if (rc != 1) {
        OS_DIAG_trace("%s\n", "Append VARVALUE failed.");
        DSECT_ONE_delete(d);
        return rc;
    }
    return 1;
}
