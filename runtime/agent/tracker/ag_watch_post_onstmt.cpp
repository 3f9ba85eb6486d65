// ON statements: the pairs of statement and code patterns of an order, matched on the ended
// job's output pair by pair as its module's SYSOUT object hands them out. The outcome is one "Y"
// or "N" per ON statement and, for every match, a locator of the matched text in the output.
#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "runtime/agent/cm/ag_output.h"
#include "runtime/agent/util/ag_jobfile.h"
#include "runtime/agent/tracker/ag_watch.h"
#include "runtime/agent/tracker/ag_watch_post.h"
#include "runtime/agent/tracker/ag_watch_post_areas.h"
#include "runtime/core/gm_log.h"
#include "runtime/core/gm_param.h"
#include "runtime/core/gm_wildcard.h"
#include "runtime/core/os_diag.h"
#include "runtime/dsect/ag_dsect.h"
#include "runtime/dsect/ag_dsect_msg.h"
#include "runtime/dsect/dsect_list.h"

namespace {

using ag_watch_post::Areas;
using ag_watch_post::attr_text;
using ag_watch_post::NextRequest;

// Loads an order's ON-statement file into a list, reads the job's output one statement and code
// pair at a time, and tests each pair against the statements still in the list. A matched
// statement sets its letter, adds a locator and leaves the list, so the scan ends early once the
// list is empty. Matching puts patterns and texts in the form the CONFIG switches ask for, then
// translates match positions to output lines through the parse info. The open must succeed before
// any read or close, and the locators are saved only after the output is closed.
constexpr int kDefaultBufferedLevel = 1;

// ONSTMT_ADD_WILD as read once for the scan under way on this thread; -1 outside a scan.
thread_local int t_scan_add_wild = -1;
constexpr int kMaxBufferedLevel = 5;

// The output attributes of one DATA_READ in statement mode, in their order.
enum OutItem : std::size_t { kStmt, kCode, kStmtStart, kStmtEnd, kStmtParse, kCodeStart, kCodeEnd, kCodeParse, kLine };

// Changes the caller's buffer in place. The cast to unsigned char is needed because toupper is
// undefined for negative values, which a plain char above 127 may have.
void upper(char* text) {
    for (; *text != '\0'; ++text) *text = static_cast<char>(std::toupper(static_cast<unsigned char>(*text)));
}

void upper(std::string& text) {
    for (char& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
}

// Only the first character counts, in either case, so "yes" and "Y" both satisfy 'Y'. A key that
// is not found matches no letter, which makes the caller's other choice the default.
bool config_is(const char* key, char wanted_upper) {
    char v[GM_PARAM_GET_SIZE] = "";
    return GM_PARAM_get("CONFIG", key, v) == 1 && std::toupper(static_cast<unsigned char>(v[0])) == wanted_upper;
}

// Reads "line|from|to" triples from the parse info (its first 255 characters); false when the
// text is not a whole number of such triples.
bool parse_triples(const char* info, std::vector<int>* numbers) {
    std::string text(info, strnlen(info, AG_ONSTMT_PARSE_INFO_SIZE - 1));
    std::size_t start = 0;
    while (start < text.size()) {
        std::size_t bar = text.find('|', start);
        if (bar == std::string::npos) bar = text.size();
        const std::string item = text.substr(start, bar - start);
        // Nine digits at most keep atoi within an int. An empty item, as in "1||3", or a sign or
        // blank rejects the whole text, though numbers parsed before it stay in the vector.
        if (item.empty() || item.size() > 9 || item.find_first_not_of("0123456789") != std::string::npos) return false;
        numbers->push_back(std::atoi(item.c_str()));
        start = bar + 1;
    }
    return !numbers->empty() && numbers->size() % 3 == 0;
}

// Maps one match (from line = the part's from line) through a parse info.
void map_positions(const char* info, int part_from_line, int* from_line, int* to_line, int* from_pos, int* to_pos) {
    std::vector<int> n;
    if (!parse_triples(info, &n)) {
        if (info[0] != '\0') OS_DIAG_TRACE(2, "AG_watch_onstmt_calculate_locators: parse info '%.255s' is malformed", info);
        return;
    }
    // Both are read before the loop because the results go back into the same variables, while
    // later triples must still be compared with the original positions.
    const int p = *from_pos;
    const int q = *to_pos;
    long count = 0;
    for (std::size_t i = 0; i + 2 < n.size(); i += 3) {
        const int line = n[i];
        const int from = n[i + 1];
        // A "to" of 0 leaves the line open-ended: it is taken as 9999, so the triple covers all
        // positions that remain in practice.
        const int to = n[i + 2] == 0 ? 9999 : n[i + 2];
        const long width = static_cast<long>(to) - from + 1;
        if (p >= count + 1 && p <= count + width) {
            *from_line = line + part_from_line - 1;
            *to_line = *from_line;
            *from_pos = static_cast<int>(from + p - count - 1);
        }
        if (q >= count + 1 && q <= count + width) {
            *to_line = line + part_from_line - 1;
            *to_pos = static_cast<int>(from + q - count - 1);
            return;
        }
        count += width;
    }
}

// Builds the patterns once per combination of flags instead of once per output pair. Bit 1 asks
// for upper case and bit 2 for surrounding wildcards, so "abend" with both becomes "*ABEND*". The
// original texts are kept, so other flags can rebuild the patterns from them.
void prepare(AgOnStmt& on, int flags) {
    if (on.prepared_for == flags) return;
    on.stmt_ready = on.stmt;
    on.code_ready = on.code;
    if ((flags & 1) != 0) {
        upper(on.stmt_ready);
        upper(on.code_ready);
    }
    if ((flags & 2) != 0) {
        on.stmt_ready = "*" + on.stmt_ready + "*";
        on.code_ready = "*" + on.code_ready + "*";
    }
    on.prepared_for = flags;
}

// The key carries the ON statement's number, and the value holds six numbers for the statement
// followed by six for the code. Twelve ints of up to 11 characters and 11 bars need 143
// characters, which fits the 160 of the value.
void add_locator(ULVLIST_handle_typ* locators, int number, const OnStmtLocator& l) {
    char key[32];
    char value[160];
    std::snprintf(key, sizeof key, "ONSTMT_LOCATOR_%d", number);
    std::snprintf(value, sizeof value, "%d|%d|%d|%d|%d|%d|%d|%d|%d|%d|%d|%d", l.stmt_from_line, l.stmt_to_line,
                  l.stmt_match_from_line, l.stmt_match_to_line, l.stmt_match_from_pos, l.stmt_match_to_pos,
                  l.code_from_line, l.code_to_line, l.code_match_from_line, l.code_match_to_line,
                  l.code_match_from_pos, l.code_match_to_pos);
    GM_PARAM_list_append(locators, key, value);
}

// Cuts the text to what the locator's field holds and terminates it, so the source may be longer
// than the field.
void copy_info(char* to, const char* from) {
    const std::size_t n = strnlen(from, AG_ONSTMT_PARSE_INFO_SIZE - 1);
    std::memcpy(to, from, n);
    to[n] = '\0';
}

int number_of(const char* text) { return text[0] != '\0' ? std::atoi(text) : 0; }

// The scan itself, with the buffered trace level already set.
int scan_output(BeConnection* connection, ObjectMethods* sysout, AttrList* attrs, AgOnStmtList* list, char* match) {
    static const char* const kFn = "AG_watch_handle_onstmt";
    // Only a value starting with N turns case off; a missing key or any other value leaves
    // matching case-sensitive.
    const int case_sensitive = config_is("ONSTMT_CASE_SENSITIVE", 'N') ? 0 : 1;
    OS_DIAG_TRACE(1, "%s: ON statements are matched case-%s", kFn, case_sensitive != 0 ? "sensitive" : "insensitive");

    ULVLIST_handle_typ params{};
    ag_watch_post::attrs_to_list(attrs, &params);
    AttrList request{};
    void* data = nullptr;
    ULVError err{};
    const int open_rc = AG_DWNSYS_Data_Open(sysout, connection, &data, &params, &request, &err);
    AG_DSECT_release_attr(&request);
    GM_PARAM_list_clear(&params);
    // Code 7 is also a successful open. It is kept as is_link and has to be passed to each read
    // and to the close.
    if (open_rc != ULV_SUCCESS && open_rc != 7) {
        OS_DIAG_trace("Error: %s", err.text);
        return 2;
    }
    const int is_link = open_rc == 7 ? 1 : 0;

    NextRequest next;
    // The order must be that of OutItem, whose values index these areas; a new attribute goes into
    // both at the same place.
    Areas out{{"ONSTMT", 512},    {"ONCODE", 1024},   {"STMT_START", 11}, {"STMT_END", 11},     {"STMT_PARSE_INFO", 256},
              {"CODE_START", 11}, {"CODE_END", 11},   {"CODE_PARSE_INFO", 256}, {"MAX_LINE_SIZE", 5}};
    ULVLIST_handle_typ locators{};
    ULVLIST_init(&locators);
    const int match_len = static_cast<int>(std::strlen(match));
    OnStmtLocator loc{};
    std::string previous;
    bool first = true;
    int rc = ULV_SUCCESS;
    int reads = 0;
    // Ends at the first result other than success or as soon as every statement has been matched,
    // so the rest of a long output is not read.
    while (rc == ULV_SUCCESS && !list->empty()) {
        out.clear();
        rc = AG_DWNSYS_Data_Read(sysout, connection, data, is_link, &next.list, out.list(), &err);
        ++reads;
        const char* line_size = out.value(kLine);
        loc.max_line_size = line_size[0] != '\0' ? std::atoi(line_size) : AG_ONSTMT_DEFAULT_LINE_SIZE;
        copy_info(loc.stmt_parse_info, out.value(kStmtParse));
        copy_info(loc.code_parse_info, out.value(kCodeParse));
        char* stmt = out.value(kStmt);
        if (out.value(kStmtStart)[0] != '\0') {
            loc.stmt_from_line = number_of(out.value(kStmtStart));
            loc.stmt_to_line = number_of(out.value(kStmtEnd));
            loc.code_from_line = number_of(out.value(kCodeStart));
            loc.code_to_line = number_of(out.value(kCodeEnd));
        } else if (first || previous != stmt) {
            loc.stmt_from_line = loc.stmt_to_line = reads;
            loc.code_from_line = loc.code_to_line = reads + 1;
        } else {
            loc.code_from_line = loc.code_to_line = reads;
        }
        first = false;
        // Must be taken before the matching, which may turn stmt to upper case in place; otherwise
        // the next pair's unchanged statement would compare as a new one.
        previous = stmt;
        // The read that reports the end of the output may still deliver a pair, so it is matched
        // too.
        if (rc == ULV_SUCCESS || rc == ULV_EOS) {
            AG_watch_onstmt_match(list, stmt, out.value(kCode), match, match_len, case_sensitive, &loc, &locators);
        } else {
            OS_DIAG_trace("%s: reading the output failed (rc=%d): %s", kFn, rc, err.text);
        }
    }
    // Closed after a failed read as well. The result depends on the close alone: a read failure is
    // traced, and the letters set up to then stay in match.
    const int close_rc = AG_DWNSYS_Data_Close(sysout, connection, data, is_link, &err);
    // No match means no locator file. Failing to name or save the file is traced and does not
    // change the result.
    if (locators.count > 0) {
        char name[OS_FILE_PATH_SIZE] = "";
        char full[OS_FILE_PATH_SIZE] = "";
        char file[OS_FILE_PATH_SIZE] = "";
        const std::string orderno = attr_text(attrs, "ORDERNO");
        int run = 0;
        std::snprintf(name, sizeof name, "%s", orderno.c_str());
        if (AG_JOBFILE_parse_runno(attr_text(attrs, "RUNNO").c_str(), &run) == 1 &&
            OS_FILE_build_filetype(name, run, full, file, OS_FILE_TYPE_ONSTMT) == 1) {
            if (GM_PARAM_list_save(&locators, full) != 1) OS_DIAG_trace("%s: Failed to save locators to '%s'", kFn, full);
        } else {
            OS_DIAG_trace("%s: no locator file name for order '%.40s'", kFn, orderno.c_str());
        }
    }
    GM_PARAM_list_clear(&locators);
    return close_rc == ULV_SUCCESS ? 1 : 2;
}

}  // namespace

// Returns a statement with complete set only when all three keys are present. A number that is not
// numeric becomes 0, which the matching later refuses as out of range.
AgOnStmt AG_watch_onstmt_from_record(DSECT* record) {
    AgOnStmt on;
    char* number = nullptr;
    char* stmt = nullptr;
    char* code = nullptr;
    if (DSECT_ONE_get_key_value(record, "DSECT_ON_NUMBER", &number) != 1 || number == nullptr ||
        DSECT_ONE_get_key_value(record, "ONSTMT", &stmt) != 1 || stmt == nullptr ||
        DSECT_ONE_get_key_value(record, "ONCODE", &code) != 1 || code == nullptr) {
        return on;
    }
    on.complete = 1;
    on.number = std::atoi(number);
    on.stmt = stmt;
    on.code = code;
    return on;
}

// Expects the match lines preset to the part's own lines and the positions to those within the
// part's text. A part without parse info keeps these values. The result is 1 in either case.
int AG_watch_onstmt_calculate_locators(OnStmtLocator* l) {
    if (l->stmt_parse_info[0] != '\0') {
        map_positions(l->stmt_parse_info, l->stmt_from_line, &l->stmt_match_from_line, &l->stmt_match_to_line,
                      &l->stmt_match_from_pos, &l->stmt_match_to_pos);
    }
    if (l->code_parse_info[0] != '\0') {
        map_positions(l->code_parse_info, l->code_from_line, &l->code_match_from_line, &l->code_match_to_line,
                      &l->code_match_from_pos, &l->code_match_to_pos);
    }
    return 1;
}

// Tests one pair against every statement left and erases those that match, so the first matching
// pair decides each statement's locator. One pair can satisfy several statements. In
// case-insensitive mode the caller's stmt and code are overwritten in upper case.
int AG_watch_onstmt_match(AgOnStmtList* list, char* stmt, char* code, char* match, int match_len, int case_sensitive,
                          OnStmtLocator* locator, ULVLIST_handle_typ* locators) {
    static const char* const kFn = "AG_watch_onstmt_match";
    // During a scan the switch comes from the thread's stored value, sparing a CONFIG lookup per
    // pair; a call from outside a scan looks it up itself.
    const bool add_wild = t_scan_add_wild >= 0 ? t_scan_add_wild == 1 : config_is("ONSTMT_ADD_WILD", 'Y');
    const int flags = (case_sensitive == 0 ? 1 : 0) | (add_wild ? 2 : 0);
    if ((flags & 1) != 0) {
        upper(stmt);
        upper(code);
    }
    for (auto it = list->begin(); it != list->end();) {
        if (it->complete == 0) {
            OS_DIAG_trace("%s: an ON statement record lacks ONSTMT, ONCODE or DSECT_ON_NUMBER", kFn);
            return 2;
        }
        prepare(*it, flags);
        int s_from = 0;
        int s_to = 0;
        int c_from = 0;
        int c_to = 0;
        // Both patterns have to match within the same pair; a statement that fails either stays in
        // the list for later pairs.
        if (GM_STR_wildcard_search(stmt, it->stmt_ready.c_str(), &s_from, &s_to) != 1 ||
            GM_STR_wildcard_search(code, it->code_ready.c_str(), &c_from, &c_to) != 1) {
            ++it;
            continue;
        }
        OS_DIAG_TRACE(1, "%s: Match found for [ %s :: %s ]", kFn, it->stmt_ready.c_str(), it->code_ready.c_str());
        const int n = it->number;
        if (n > 0 && n <= match_len) {
            match[n - 1] = 'Y';
            OnStmtLocator& l = *locator;
            // The part's whole line range is the starting point that the parse info then refines,
            // so it has to be filled in before the locators are calculated.
            l.stmt_match_from_line = l.stmt_from_line;
            l.stmt_match_to_line = l.stmt_to_line;
            l.stmt_match_from_pos = s_from;
            l.stmt_match_to_pos = s_to;
            l.code_match_from_line = l.code_from_line;
            l.code_match_to_line = l.code_to_line;
            l.code_match_from_pos = c_from;
            l.code_match_to_pos = c_to;
            AG_watch_onstmt_calculate_locators(&l);
            if (l.stmt_match_from_line == l.stmt_match_to_line && l.stmt_match_from_pos == 1 &&
                l.stmt_match_to_pos == 0) {
                l.stmt_match_to_line = l.stmt_to_line;
                l.stmt_match_to_pos = l.max_line_size;
            }
            if (l.code_match_from_line == l.code_match_to_line && l.code_match_from_pos == 1 &&
                l.code_match_to_pos == 0) {
                l.code_match_to_line = l.code_to_line;
                l.code_match_to_pos = l.max_line_size;
            }
            add_locator(locators, n, l);
        } else {
            OS_DIAG_trace("%s: ON statement number %d is outside the match string of %d", kFn, n, match_len);
        }
        // Also erased when its number is out of range, so the same statement is not reported again
        // for later pairs.
        it = list->erase(it);
    }
    return 1;
}

int AG_watch_handle_onstmt(BeConnection* connection, ObjectMethods* sysout, AttrList* attrs, AgOnStmtList* list,
                           char* match) {
    static const char* const kFn = "AG_watch_handle_onstmt";
    int wanted = kDefaultBufferedLevel;
    char v[GM_PARAM_GET_SIZE] = "";
    if (GM_PARAM_get("CONFIG", "ONSTMT_BUFFERED_DBGLVL", v) == 1 && v[0] != '\0') {
        const int n = std::atoi(v);
        // A level outside 0 to 5 is ignored, so "9" leaves the default of 1.
        if (n >= 0 && n <= kMaxBufferedLevel) wanted = n;
    }
    const int old = OS_DIAG_get_buffered_level();
    // The level is only ever lowered for the scan; a tracker already at or below the wanted level
    // is left alone and has nothing to restore.
    const bool lowered = wanted < old;
    if (lowered) {
        OS_DIAG_TRACE(1, "%s: buffered debug level was temporarily changed from '%d' to '%d'", kFn, old, wanted);
        OS_DIAG_set_buffered_level(wanted);
    }
    t_scan_add_wild = config_is("ONSTMT_ADD_WILD", 'Y') ? 1 : 0;
    const int rc = scan_output(connection, sysout, attrs, list, match);
    // Reset before returning, so that a later call of the matching on this thread reads CONFIG
    // afresh.
    t_scan_add_wild = -1;
    if (lowered) {
        OS_DIAG_set_buffered_level(old);
        OS_DIAG_trace("%s: buffered debug level was restored to '%d'", kFn, old);
    }
    return rc;
}

int AG_WATCH_is_onstmt(const char* orderno, const char* runno) {
    if (orderno == nullptr || runno == nullptr) {
        OS_DIAG_trace("%s: ERROR: orderno or runno are NULL", "AG_WATCH_is_onstmt");
        return 0;
    }
    char path[OS_FILE_PATH_SIZE] = "";
    if (AG_watch_job_dsect_path("ONSTMT", orderno, runno, path) != 1) return 0;
    return OS_FILE_check_existence(path, 0) == 1 ? 1 : 0;
}

// Leaves match empty unless the file yields at least one statement. Returns 2 when the order or
// run number is missing or no path can be built, and AG_WATCH_NOTHING_TO_DO when the job has no
// ON-statement file.
int AG_WATCH_onstmt(BeConnection* connection, ObjectMethods* sysout, AttrList* attrs, char* match) {
    static const char* const kFn = "AG_WATCH_onstmt";
    match[0] = '\0';
    bool found = false;
    const std::string orderno = attr_text(attrs, "ORDERNO", &found);
    if (!found) {
        OS_DIAG_trace("%s: ERROR: Failed to get attribute '%s'", kFn, "ORDERNO");
        return 2;
    }
    const std::string runno = attr_text(attrs, "RUNNO", &found);
    if (!found) {
        OS_DIAG_trace("%s: ERROR: Failed to get attribute '%s'", kFn, "RUNNO");
        return 2;
    }
    std::string jobname = attr_text(attrs, "JOBNAME", &found);
    // The job name serves only the log message, so its absence does not stop the matching.
    if (!found) jobname = "-";
    char path[OS_FILE_PATH_SIZE] = "";
    if (AG_watch_job_dsect_path("ONSTMT", orderno.c_str(), runno.c_str(), path) != 1) return 2;
    if (OS_FILE_check_existence(path, 0) != 1) {
        OS_DIAG_TRACE(4, "%s: File '%s' doesn't exist, onstmt will not be performed", kFn, path);
        return AG_WATCH_NOTHING_TO_DO;
    }
    DSECT_MSG msg{};
    DSECT_LIST records;
    int rc = AG_DSECT_file_read(path, &msg);
    if (rc != 1) {
        OS_DIAG_trace("%s: Failed to read the ON-statement file '%s' (rc=%d)", kFn, path, rc);
    } else if ((rc = DSECT_LIST_unpack_msg(&records, &msg)) != 1) {
        OS_DIAG_trace("%s: Failed to unpack the ON-statement file '%s' (rc=%d)", kFn, path, rc);
    } else {
        AgOnStmtList list;
        DSECT d;
        int next = 1;
        while ((next = DSECT_LIST_getnext(&records, &d)) == 1) {
            list.push_back(AG_watch_onstmt_from_record(&d));
            DSECT_ONE_delete(&d);
        }
        // 6 is the normal end of the list. Any other code drops the statements collected so far,
        // and the output is not scanned.
        if (next != 6) {
            OS_DIAG_trace("%s: Failed to unpack an ON-statement record of '%s' (rc=%d)", kFn, path, next);
            rc = next;
        } else if (!list.empty()) {
            // One letter per statement, as far as match has room for them and the terminator.
            // Three statements start as "NNN", and a match of number 2 gives "NYN".
            const std::size_t n = std::min(list.size(), static_cast<std::size_t>(AG_ONSTMT_MATCH_SIZE - 1));
            std::memset(match, 'N', n);
            match[n] = '\0';
            rc = AG_watch_handle_onstmt(connection, sysout, attrs, &list, match);
        }
    }
    DSECT_LIST_free(&records);
    if (msg.text != nullptr) AG_DSECT_message_delete(&msg);
    // Written for failures too, once the file is known to exist; match is then empty if the scan
    // was never reached.
    GM_LOG_write_msg("0026", jobname, orderno, runno, match);
    return rc;
}
