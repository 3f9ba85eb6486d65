/*
 * Runs background jobs, archiving jobs, variants, events and spool requests in an SAP system by
 * turning method arguments into named request parameters and reading the reply back. Most methods
 * build a ContRequestBAPIBasic, call perform and only then read export values or tables from the
 * same object. Commands the container handles itself go through GenericContRequest, whose values
 * have to be escaped first. The job number that opening a job yields is handed to the calls that
 * add steps, start, close or query that job. Several BE_XBP_ methods are plain hooks that do
 * little or nothing here, yet the larger methods call them at fixed points.
 */
#include "objects/xbp.h"

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <string>
#include <utility>
#include <vector>

#include "transport/be_common_exec.h"
#include "transport/be_container_reqs.h"
#include "common/be_trace.h"
#include "runtime/core/gm_param.h"
#include "runtime/core/gm_rc.h"
#include "objects/xbp_reply.h"

// Gives one place where a missing reply table becomes error code 1 with the table's name. It
// doesn't empty the table beforehand, so a caller whose record may still hold rows calls fresh
// first. With free_rows set, whatever a failed read left behind is released here; without it, the
// caller has to release the table on failure too. The location is passed through untouched: most
// calls here use 0, while the profile and event definition reads use 1.
bool xbp_read_reply_table(ContRequestBAPIBasic& request, const char* name, int location, BE_SAPR3_JCO_table* table,
                          bool free_rows, ULVError* err) {
    if (request.getExportTable(name, table, location)) return true;
    if (free_rows) BE_COMMON_JCO_table_delete(table);
    BE_COMMON_UpdateError(err, 1, "Failed to retrieve %s table from response XML", name);
    return false;
}

// Takes the connection as a Kestrio reference instead of being a method, so it works with that
// object's account alone and sends no external user name. Both a failed call and a reply without
// EVENT_TABLE return 1, and in the second case the table comes back emptied.
int xbp_get_event_list(Kestrio& object, const char* pattern, BE_SAPR3_JCO_table* table, ULVError* err) {
    ContRequestBAPIBasic request(object.GetAccount(), "/ZORQVANT/GET_EVENTS_LIST", object.Get_if_Print_Error());
    request.addStringImportParm("GEN_EVENT_ID", xbp_text(pattern));
    if (request.perform(err, 1) != 0) return 1;
    return xbp_read_reply_table(request, "EVENT_TABLE", 0, table, true, err) ? 0 : 1;
}

namespace {

// The text of BODY/REQUEST_RESULT of a general reply into out (size bytes); false when missing.
bool request_result(const GenericContRequest& request, char* out, int size) {
    // The path lists element names from the outside in, and the closing nullptr marks its end, so
    // a further level has to go in before it.
    static const char* const kPath[] = {"BODY", "REQUEST_RESULT", nullptr};
    return request.getTextElemByPath(kPath, out, size);
}

// A value of a general request body: sent as it is stored, so it is escaped here.
std::string escaped(const char* text) {
    const char* t = xbp_text(text);
    // Sizing for the worst case means the escape never has to cut the text: three characters get 3
    // * 6 + 1 = 19 bytes, although "a&b" needs only the seven characters of "a&amp;b" and a NUL.
    std::string out(std::strlen(t) * 6 + 1, '\0');   // "&quot;" is the longest entity
    BE_COMMON_escape_xml(out.data(), out.size(), t);
    // Drops the unused NUL bytes behind the escaped text. Without this, size() would report the
    // worst-case length, and command_params, which compares it with the largest allowed value,
    // would refuse values that fit.
    out.resize(std::strlen(out.c_str()));
    return out;
}

// Links rows after the last one added without a walk of the list; the table starts empty.
class RowTail {
public:
    explicit RowTail(BE_SAPR3_JCO_table* table) : table_(table) {}
    // The row's fields belong to the table on success.
    bool add(ULVLIST_handle_typ* fields) {
        // On failure the fields still belong to the caller, who has to clear them; the loops that
        // use this class do so before they give up. On success they must not be cleared, because
        // deleting the table releases them.
        if (ULV_list_insert_ptr(&table_->rows, last_, fields, sizeof *fields) != GM_RC_OK) return false;
        // The first insert has no predecessor, so the new row is found at the head; after that it
        // is the successor of the old tail. For rows A, B, C, last_ goes head = A, A->next = B,
        // B->next = C. With rows already in the table the first step could pick a wrong node,
        // which is why it has to start empty.
        last_ = last_ != nullptr ? last_->next : table_->rows.head;
        return true;
    }

private:
    BE_SAPR3_JCO_table* table_;
    ULVLIST_node* last_ = nullptr;
};

// A row {JOBNAME, JOBCOUNT}; a null value leaves its key out.
bool job_row(ULVLIST_handle_typ* fields, const char* jobname, const char* jobcount) {
    // Initialising before the first append keeps the list in a state that can be cleared even when
    // an append fails. After false it may already hold JOBNAME, so callers clear it instead of
    // dropping it.
    ULVLIST_init(fields);
    if (jobname != nullptr && GM_PARAM_list_append(fields, "JOBNAME", jobname) != GM_RC_OK) return false;
    if (jobcount != nullptr && GM_PARAM_list_append(fields, "JOBCOUNT", jobcount) != GM_RC_OK) return false;
    return true;
}

// Frees what a caller's table still holds before a reply is read into it.
void fresh(BE_SAPR3_JCO_table* table) {
    if (table != nullptr) BE_COMMON_JCO_table_delete(table);
}

// The value of a field of a row, or null.
const char* row_field(ULVLIST_handle_typ* row, const char* key) {
    char* value = nullptr;
    // The result points at the value held by the row rather than at a copy made here. Use or copy
    // it before the row or its table is cleared, as the job header and step count readers do.
    return GM_PARAM_list_get_ptr(row, key, &value) == GM_RC_OK ? value : nullptr;
}

// The structure JOB_SELECT_PARAM: the given pairs, then the six status flags, each from its own
// position of the status selection on, then the rest.
bool job_select_param(ULVLIST_handle_typ* param, std::initializer_list<std::pair<const char*, const char*>> head,
                      const char* status_selection, std::initializer_list<std::pair<const char*, const char*>> tail) {
    static const char* const kStatusKeys[] = {"PRELIM", "SCHEDUL", "READY", "RUNNING", "FINISHED", "ABORTED"};
    const char* flags = xbp_text(status_selection);
    const std::size_t length = std::strlen(flags);
    ULVLIST_init(param);
    for (const auto& [key, value] : head)
        if (GM_PARAM_list_append(param, key, xbp_text(value)) != GM_RC_OK) return false;
    // Each flag receives the rest of the selection from its own position, not a single letter. For
    // "XXX", PRELIM gets "XXX", SCHEDUL "XX", READY "X", and RUNNING, FINISHED and ABORTED get
    // empty text. Holding the offset at length points those later flags at the closing NUL, so a
    // short or null selection is never read past its end. The loop bound has to follow the number
    // of keys in kStatusKeys.
    for (std::size_t i = 0; i < 6; ++i)
        if (GM_PARAM_list_append(param, kStatusKeys[i], flags + (i < length ? i : length)) != GM_RC_OK) return false;
    for (const auto& [key, value] : tail)
        if (GM_PARAM_list_append(param, key, xbp_text(value)) != GM_RC_OK) return false;
    return true;
}

// Sends a job selection and reads JOB_HEAD (and, when asked, checks SELECTED_JOBS). SAP's
// message 057 (no job matches) gives 0 without reading.
int job_select_send(ContRequestBAPIBasic& request, bool check_selected, BE_SAPR3_JCO_table* table, ULVError* err) {
    const int rc = request.perform(err, 1);
    // The code is looked at before rc, since a search without matches may arrive as a failed call.
    // The record keeps code 57 although 0 is returned, and the caller's table stays as it came in,
    // because fresh runs only further down. Callers therefore have to go by the return value. With
    // a null err the case can't be recognised and a failed call gives 1.
    if (err != nullptr && err->code == 57) {
        BE_TRACE(1, " %s Ignoring error '%s'.", "job_select", err->text);
        return 0;
    }
    if (rc != 0) return 1;
    // Only the presence of SELECTED_JOBS matters: its rows are read into a scratch table and
    // dropped. It is tested before the caller's table is emptied, so a reply that lacks it leaves
    // the caller's rows alone.
    if (check_selected) {
        BE_SAPR3_JCO_table selected{};
        const bool found = xbp_read_reply_table(request, "SELECTED_JOBS", 0, &selected, true, err);
        BE_COMMON_JCO_table_delete(&selected);
        if (!found) return 1;
    }
    fresh(table);
    return xbp_read_reply_table(request, "JOB_HEAD", 0, table, true, err) ? 0 : 1;
}

// Copies at most width characters of a header field, unterminated; a missing field is traced.
void header_field(ULVLIST_handle_typ* head, const char* key, char* out, std::size_t width) {
    const char* value = row_field(head, key);
    if (value == nullptr) {
        BE_TRACE(1, " job_definition_get: field %s missing in JOB_HEAD", key);
        return;
    }
    // No NUL is written, and a value shorter than width leaves the remaining bytes as the caller
    // had them. Short texts in a header therefore end properly only if the header came in zeroed.
    // The caller adds a NUL itself for the fields it treats as strings.
    std::memcpy(out, value, strnlen(value, width));
}

}  // namespace

namespace {

// The answer element of a container command is read into this many bytes.
constexpr int kAnswerSize = 1000;

// A container command's parameters in the given order, each value escaped: the generic body
// writes values as they are stored, and a job name or a job output name can carry any text of
// the request. false (err filled, list empty) when an escaped value would not fit an entry.
bool command_params(ULVLIST_handle_typ* params, std::initializer_list<std::pair<const char*, const char*>> pairs,
                    ULVError* err) {
    ULVLIST_init(params);
    for (const auto& [key, value] : pairs) {
        // Length is judged after escaping, because that is the text the entry has to hold. Five
        // ampersands count as 25 characters once each has become "&amp;", so a value can be
        // refused although its raw form would fit. The message still quotes the raw value, which
        // is what the user typed.
        const std::string text = escaped(value);
        if (text.size() > static_cast<std::size_t>(GM_PARAM_VALUE_MAX)) {
            // Callers return at once when this function fails and don't clear the list themselves,
            // so the pairs added so far have to be released here and in the branch below.
            GM_PARAM_list_clear(params);
            BE_COMMON_UpdateError(err, 1, "Value '%s' is too long for key '%s'.", xbp_text(value), key);
            return false;
        }
        if (GM_PARAM_list_append(params, key, text.c_str()) != GM_RC_OK) {
            GM_PARAM_list_clear(params);
            BE_COMMON_UpdateError(err, 1, "Failed to append keyword '%s'.", key);
            return false;
        }
    }
    return true;
}

// How a container command ended: kFailed (perform failed, err filled by it), kNoAnswer (the
// reply lacks the answer element) or kAnswered with the element's text in answer (1,000 bytes).
enum class CommandEnd { kFailed, kNoAnswer, kAnswered };

// Sends one container command and sorts its end into three cases, because callers treat a missing
// answer differently from a failed call: the job log and PDF commands count it as success. The
// answer buffer must hold kAnswerSize bytes. The parameter list stays the caller's and has to live
// until this returns; it is cleared there afterwards. The order and run numbers go along only when
// with_run is set, which the failed-step query leaves off.
CommandEnd run_command(Kestrio& object, const char* action, ULVLIST_handle_typ* params, bool with_run,
                       const char* answer_element, char* answer, ULVError* err) {
    GenericContRequest request(action, object.GetAccount(), params);
    if (with_run) request.addOrdernoRunno(object.GetOrderno(), object.GetRunno());
    if (request.perform(err, 1) != 0) {
        BE_TRACE_CRIT(" %s %s: Request '%s' failed", "Xbp", "run_command", action);
        return CommandEnd::kFailed;
    }
    const char* const path[] = {"BODY", answer_element, nullptr};
    if (!request.getTextElemByPath(path, answer, kAnswerSize)) {
        BE_TRACE_CRIT(" %s %s: failed to get result for request '%s'", "Xbp", "run_command", action);
        return CommandEnd::kNoAnswer;
    }
    return CommandEnd::kAnswered;
}

// Reads a reply table into the caller's record, freeing what the record still held first; a
// null record reads into a scratch table that is freed again.
bool reply_table_into(ContRequestBAPIBasic& request, const char* name, int location, BE_SAPR3_JCO_table* table,
                      ULVError* err) {
    BE_SAPR3_JCO_table scratch{};
    // Reading into the scratch table keeps the check that the reply really holds the table, even
    // when the caller has no use for the rows. A null table thus still gives false for an
    // incomplete reply.
    BE_SAPR3_JCO_table* into = table != nullptr ? table : &scratch;
    fresh(into);
    const bool found = xbp_read_reply_table(request, name, location, into, true, err);
    if (into == &scratch) BE_COMMON_JCO_table_delete(&scratch);
    return found;
}

}  // namespace

Xbp::Xbp(const char* print_struct, const char* archive_struct, const char* xmi_version, const char* release)
    : Kestrio(print_struct, archive_struct, xmi_version, release) {}

Xbp::~Xbp() = default;

// Asks SAP whether a write job for an archiving object may run and, if so, completes the request
// with what its first step needs. All four attributes are read as mandatory before anything is
// sent, and a reader's own return code is passed on unchanged. A failed call or a failed check
// gives 1 and leaves the request without the new entries.
int Xbp::BE_da_pre_checks(AttrList* request, char* write_pgm, ULVError* err) {
    char* arc_object = nullptr;
    char* variant = nullptr;
    char* check_sessions = nullptr;
    char* check_variant = nullptr;
    // Gives "SAPR3-STEP-S01-VAR-NAME". The string has to stay alive through the lookup below,
    // which only gets its c_str.
    const std::string variant_key = step_attr(1, "VAR-NAME");
    // The write job's variant is a step variant: at most 14 characters, a longer one is refused.
    if (int rc = BE_COMMON_get_value(request, "SAPR3-DA_ARC_OBJ", &arc_object, 10, 'M', err); rc != 0) return rc;
    if (int rc = BE_COMMON_get_value(request, variant_key.c_str(), &variant, 14, 'M', err); rc != 0) return rc;
    if (int rc = BE_COMMON_get_value(request, "SAPR3-DA_CHECK_SESSIONS", &check_sessions, 1, 'M', err); rc != 0)
        return rc;
    if (int rc = BE_COMMON_get_value(request, "SAPR3-DA_CHECK_VARIANT", &check_variant, 1, 'M', err); rc != 0)
        return rc;

    ContRequestBAPIBasic da(GetAccount(), "/ZORQVANT/DA_PRE_CHECKS", Get_if_Print_Error());
    da.addStringImportParm("ARCOBJ", arc_object);
    da.addStringImportParm("WRITE_VARIANT", variant);
    da.addStringImportParm("CHECK_SESSIONS", check_sessions);
    da.addStringImportParm("CHECK_VARIANT", check_variant);
    da.addOrdernoRunno(GetOrderno(), GetRunno());
    if (da.perform(err, 1) != 0) return 1;

    char own[41] = "";
    char* program = write_pgm != nullptr ? write_pgm : own;   // the caller's holds 41 bytes
    da.getExportParm("WRITE_PROGRAM", program, 40, nullptr);
    // Both flags start empty and are read without an error record, so a flag that the call does
    // not write counts as a passed check. Only the exact text "X" means failed.
    char sessions_failed[2] = "";
    char variant_failed[2] = "";
    da.getExportParm("CHECK_SESSIONS_FAILED", sessions_failed, 1, nullptr);
    da.getExportParm("CHECK_VARIANT_FAILED", variant_failed, 1, nullptr);
    // A failed check stops the write job: it must not run beside an open session or a twin.
    std::string failed;
    // Both checks can fail at once, and the messages are then joined with one blank: "Incomplete
    // Archiving session exists. Archiving job with the same variant exists."
    if (std::strcmp(sessions_failed, "X") == 0) failed = "Incomplete Archiving session exists.";
    if (std::strcmp(variant_failed, "X") == 0)
        failed += std::string(failed.empty() ? "" : " ") + "Archiving job with the same variant exists.";
    if (!failed.empty()) {
        BE_COMMON_UpdateError(err, 1, "%s", failed.c_str());
        return 1;
    }

    // The keys become SAPR3-STEP-S01-PROGRAM and SAPR3-STEP-S01-STEP_TYPE. The first is the
    // attribute create_abap_step later demands for step 1, so the program name SAP returned
    // reaches the step through the request itself.
    const std::string program_key = step_attr(1, "PROGRAM");
    const std::string type_key = step_attr(1, "STEP_TYPE");
    // The lookups above point into the list: they are not used once it grows.
    if (int rc = BE_COMMON_append_value(request, program_key.c_str(), program, err); rc != 0) return rc;
    return BE_COMMON_append_value(request, type_key.c_str(), "A", err);
}

namespace {

// Takes the refused value first and the key second. Every use has to pass them in that order, as
// both are plain strings and the compiler can't tell them apart.
constexpr const char kInvalidValue[] = "Value '%s' is not valid for key '%s'.";
constexpr const char kNoSupport[] = "Your SAP system does not support this functionality";
// The listing of a temporary variant in the job output is held to this many bytes.
constexpr std::size_t kTempVariantTextMax = 102400;

const char* text_or_empty(const char* text) { return text != nullptr ? text : ""; }

// The cast to unsigned char is needed because std::toupper is undefined for negative values, which
// a plain char can hold for letters outside ASCII.
void to_upper(std::string& text) {
    for (char& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
}

// Removes blanks at the end only, so a value of nothing but blanks becomes empty. Tabs and leading
// blanks stay.
void unpad(std::string& text) {
    while (!text.empty() && text.back() == ' ') text.pop_back();
}

// Serves the listing of temporary variants, where a missing sign or option is held as a single
// blank and should print as nothing. The values sent to SAP are not trimmed with it.
std::string trim_both(const std::string& text) {
    std::size_t first = 0;
    std::size_t last = text.size();
    while (first < last && std::isspace(static_cast<unsigned char>(text[first]))) ++first;
    while (last > first && std::isspace(static_cast<unsigned char>(text[last - 1]))) --last;
    return text.substr(first, last - first);
}

// A whole decimal number (an optional '-' and digits only) into value.
bool whole_number(const std::string& text, long& value) {
    // Starting behind the minus sign lets the next test refuse both the empty text (0 == 0) and a
    // lone "-" (1 == 1). Past that test the text has at least one character, so reading text[0]
    // again at the end is in range.
    std::size_t i = text.size() > 0 && text[0] == '-' ? 1 : 0;
    if (i == text.size()) return false;
    long v = 0;
    for (; i < text.size(); ++i) {
        if (!std::isdigit(static_cast<unsigned char>(text[i]))) return false;
        // Stops the number before it can overflow. A value of 1000000 may still take one more
        // digit, so the largest result is 10000009, and any further digit is refused. Leading
        // zeros add nothing to v, which lets "001" come out as 1. On refusal the caller's value
        // stays unset.
        if (v > 1000000) return false;
        v = v * 10 + (text[i] - '0');
    }
    value = text[0] == '-' ? -v : v;
    return true;
}

// The size test refuses empty and longer texts before the letter is looked up. A blank is refused
// as well unless the letters contain one.
bool one_of(const std::string& value, const char* letters) {
    return value.size() == 1 && letters != nullptr && std::strchr(letters, value[0]) != nullptr;
}

// Checks a step value and gives the text to send; false when the value is refused.
bool checked_value(const XbpStepParam& p, std::string& value) {
    // Some cases also rewrite the value into the form SAP receives, so the value has to be sent
    // after this check, not before it. A rewriting case changes the text only once it is accepted,
    // which leaves the original for the error message.
    long n = 0;
    switch (p.check) {
        case XbpStepParam::kAny:
            return true;
        case XbpStepParam::kLetters:
            return one_of(value, p.letters);
        case XbpStepParam::kBanner:
            if (!one_of(value, p.letters)) return false;
            // The request says N for no banner, but "$" is sent in its place. Since "$" is among
            // the accepted letters too, a value already in the sent form passes unchanged.
            if (value == "N") value = "$";
            return true;
        case XbpStepParam::kBannerPage:
            if (!one_of(value, p.letters)) return false;
            if (value == "N") value = " ";
            return true;
        // Turns the words of the request into the digit SAP gets: "PRINT_ARCHIVE" becomes "3". The
        // digits themselves are refused as input, so the check must not run twice on one value.
        case XbpStepParam::kArchMode:
            if (value == "PRINT")
                value = "1";
            else if (value == "ARCHIVE")
                value = "2";
            else if (value == "PRINT_ARCHIVE")
                value = "3";
            else
                return false;
            return true;
        // Accepts 1 to 255. Only the range is tested here and the text is sent as written, so "5"
        // is not padded to the form of the "001" used when the attribute is absent.
        case XbpStepParam::kCopies:
            return whole_number(value, n) && n >= 1 && n <= 255;
        case XbpStepParam::kDigit:
            return value.size() == 1 && std::isdigit(static_cast<unsigned char>(value[0]));
        // Accepts -1 or 1 to 60000; 0 and every other negative number are refused. The column
        // check below follows the same scheme with 255 as its upper end.
        case XbpStepParam::kLines:
            return whole_number(value, n) && (n == -1 || (n >= 1 && n <= 60000));
        case XbpStepParam::kColumns:
            return whole_number(value, n) && (n == -1 || (n >= 1 && n <= 255));
    }
    return false;
}

// The print and archive attributes of every XBP class, in the order they are sent.
constexpr XbpStepParam kStepParams[] = {
    {"PRINT_DEST", 4, false, true, XbpStepParam::kAny, nullptr, false, "DESTIN", "PDEST", nullptr},
    {"PRINT_IMMED", 1, false, true, XbpStepParam::kLetters, "AXN", false, "PRINTIMM", "PRIMM", " "},
    {"PRINT_RELEASE", 1, false, true, XbpStepParam::kLetters, "NX", false, "RELEASE", "PRREL", " "},
    {"PRINT_COPIES", 3, true, false, XbpStepParam::kCopies, nullptr, false, "COPIES", "PRCOP", "001"},
    {"PRINT_ARCHMODE", 32, false, true, XbpStepParam::kArchMode, nullptr, false, "PRIARCMODE", "ARMOD", "1"},
    {"PRINT_AUTH", 12, false, true, XbpStepParam::kAny, nullptr, false, "SHOWPASSWD", "PRBER", nullptr},
    {"PRINT_BANNER", 1, true, true, XbpStepParam::kBanner, "DXN$", false, "SAPBANNER", "PRSAP", "D"},
    {"PRINT_BANNER_PAGE", 1, true, true, XbpStepParam::kBannerPage, "XN", false, "BANNERPAGE", "PRBIG", " "},
    {"PRINT_EXPIRATION", 1, true, false, XbpStepParam::kDigit, nullptr, false, "EXPIRATION", "PEXPI", "8"},
    {"PRINT_RECIPIENT", 12, false, true, XbpStepParam::kAny, nullptr, false, "PRINTRECIP", "PRREC", kOwnerFallback},
    {"PRINT_NUMLINES", 5, true, false, XbpStepParam::kLines, nullptr, false, "NUMLINES", "LINCT", "65"},
    {"PRINT_NUMCOLUMNS", 3, true, false, XbpStepParam::kColumns, nullptr, false, "NUMCOLUMNS", "LINSZ", "80"},
    {"ARCHIVE_SAPOBJECT", 10, true, true, XbpStepParam::kAny, nullptr, true, "SAP_OBJECT", "SAP_OBJECT", nullptr},
    {"ARCHIVE_OBJECT", 10, true, true, XbpStepParam::kAny, nullptr, true, "OBJECT", "AR_OBJECT", nullptr},
    {"ARCHIVE_INFO", 3, false, false, XbpStepParam::kAny, nullptr, true, "INFO", "INFO", nullptr},
};

// A pair that can't be stored is only traced, and the caller carries on without learning of it.
// Use it where one missing parameter should not stop the request; command_params shows the strict
// form.
void set_pair(ULVLIST_handle_typ* list, const char* key, const char* value) {
    if (GM_PARAM_list_set(list, key, value) != GM_RC_OK) BE_TRACE_CRIT("could not set '%s' in a parameter list", key);
}

// Appends one key/value row to a table.
void add_row(BE_SAPR3_JCO_table* table, const std::vector<std::pair<const char*, std::string>>& fields) {
    ULVLIST_handle_typ row{};
    ULVLIST_init(&row);
    for (const auto& [key, value] : fields) set_pair(&row, key, value.c_str());
    // Once the append succeeds the table owns the pairs, so they are cleared here only when it
    // refuses the row. The failure is traced and not returned, so the caller goes on with the next
    // row.
    if (ULVLIST_append(&table->rows, &row, static_cast<int>(sizeof row)) != GM_RC_OK) {
        BE_TRACE_CRIT("could not add a row to table '%s'", table->name);
        GM_PARAM_list_clear(&row);
    }
}

}  // namespace

// Separates an absent attribute from a failed lookup. Return code 3 of the reader means absent and
// becomes 0 with present false and an empty value; any other non-zero code is passed on. Callers
// that have a default must test present, since an attribute that is given but empty also yields an
// empty value.
int Xbp::read_attr(AttrList* request, const std::string& name, int max, char mode, std::string& value, bool& present,
                   ULVError* err) {
    char* found = nullptr;
    const int rc = BE_COMMON_get_value(request, name.c_str(), &found, max, mode, err);
    present = rc == 0;
    value = present && found != nullptr ? found : "";
    return rc == 0 || rc == 3 ? 0 : rc;
}

// Step 3 with key OWNER gives "SAPR3-STEP-S03-OWNER". The step has at least two digits, and a name
// beyond 127 characters is cut by snprintf.
std::string Xbp::step_attr(int step, const char* key) {
    char name[128];
    std::snprintf(name, sizeof name, "SAPR3-STEP-S%02d-%s", step, key);
    return name;
}

// Walks a parameter table and fills the print and the archive list, using the key name that fits
// the XBP version. It stops at the first refused value and leaves the pairs set so far in the
// lists, which the caller clears. Defaults bypass checked_value and must therefore be written in
// the form SAP receives: the archive mode falls back to "1", which the check itself would refuse.
int Xbp::read_step_params(const XbpStepParam* params, int count, int step, AttrList* request,
                          ULVLIST_handle_typ* print_params, ULVLIST_handle_typ* archive_params, ULVError* err) {
    const bool xbp10 = std::strcmp(text_or_empty(GetXbpVer()), "XBP10") == 0;
    for (int i = 0; i < count; ++i) {
        const XbpStepParam& p = params[i];
        const std::string name = step_attr(step, p.attr);
        std::string value;
        bool present = false;
        if (int rc = read_attr(request, name, p.max, 'O', value, present, err); rc != 0) return rc;
        ULVLIST_handle_typ* list = p.archive ? archive_params : print_params;
        const char* key = xbp10 ? p.key10 : p.key20;
        if (!present) {
            // The marker is compared as a pointer, so a table row has to name kOwnerFallback
            // itself. A null fallback leaves the key out of the request altogether, as for a
            // missing PRINT_DEST.
            if (p.fallback == kOwnerFallback)
                set_pair(list, key, GetOwner());
            else if (p.fallback != nullptr)
                set_pair(list, key, p.fallback);
            continue;
        }
        // The order matters: blanks and case are settled first, because the check compares exact
        // letters, lengths and words. The error then shows the cleaned value together with the
        // full attribute name.
        if (p.trim) unpad(value);
        if (p.upper) to_upper(value);
        if (!checked_value(p, value)) {
            BE_COMMON_UpdateError(err, 1, kInvalidValue, value.c_str(), name.c_str());
            return 1;
        }
        set_pair(list, key, value.c_str());
    }
    return 0;
}

// Appends text to the job's output, whose path is derived from the request. A path that can't be
// built gives 1; otherwise the result of the write is returned.
int Xbp::append_job_output(AttrList* request, const char* text, ULVError* err) {
    char path[BE_COMMON_PATH_SIZE] = "";
    if (BE_COMMON_build_sysout_path(path, request, err) != 0) return 1;
    return BE_COMMON_update_sysout(path, text, err);
}

// Opens a job in SAP and fetches its job number, which needs room for 8 characters and a NUL. The
// created flag is cleared first and set only once the number has been read, but before the job
// class hook runs. If that hook fails, the method returns 1 while the flag can still say that a
// job exists in SAP, so the caller can remove it. A null flag pointer is replaced by a local one,
// so the code below never has to test it.
int Xbp::BE_ABAP_job_open(const char* jobname, char* jobcount, const char* jobclass, int* job_created, ULVError* err) {
    int created = 0;
    if (job_created == nullptr) job_created = &created;
    *job_created = 0;
    ContRequestBAPIBasic req(GetAccount(), "BAPI_XBP_JOB_OPEN", Get_if_Print_Error());
    req.addOrdernoRunno(GetOrderno(), GetRunno());
    req.addStringImportParm("JOBNAME", jobname);
    req.addStringImportParm("EXTERNAL_USER_NAME", GetOwner());
    req.addStringImportParm("JOBCLASS", jobclass);
    if (int rc = req.perform(err, 1); rc != 0) return rc;
    if (!req.getExportParm("JOBCOUNT", jobcount, 8, err)) return 1;
    *job_created = 1;
    return BE_XBP_jobclass_handle(jobname, jobcount, jobclass, job_created, err) != 0 ? 1 : 0;
}

int Xbp::BE_ABAP_call_virtual_api(ULVError* err) { return Kestrio::BE_ABAP_call_virtual_api(err); }

int Xbp::get_target_server(char* server, int size, ULVError* err) {
    // An empty list, never a null one: without a list no body at all would be written.
    ULVLIST_handle_typ params{};
    ULVLIST_init(&params);
    GenericContRequest req("GetTargetServer", GetAccount(), &params);
    const int rc = req.perform(err, 1);
    // A reply without TARGET_SERVER is no failure: rc stays 0 and the caller's buffer keeps what
    // it held. Preset the buffer to recognise that case.
    if (rc == 0 && server != nullptr && size > 0) {
        static const char* const kPath[] = {"BODY", "TARGET_SERVER", nullptr};
        char found[1024] = "";
        if (req.getTextElemByPath(kPath, found, sizeof found))
            BE_COMMON_copy_cut(server, static_cast<std::size_t>(size), found);
        else
            BE_TRACE(2, " the reply names no target server");
    }
    GM_PARAM_list_clear(&params);
    return rc;
}

// Owns the print list, the archive list and the temporary variant table for one step, while
// create_abap_step does the work with them. A VAR_TYPE of exactly "TMP" switches to a variant
// built from the request, which needs a connection profile set to XBP 3.0. Both the version check
// and the building of the table come before the step call, so a failure there sends no step to
// SAP.
int Xbp::BE_ABAP_create_abap_step(int step, const char* add_or_modify, const char* jobname, const char* jobcount,
                                  AttrList* request, ULVError* err) {
    ULVLIST_handle_typ print_params{};
    ULVLIST_handle_typ archive_params{};
    ULVLIST_init(&print_params);
    ULVLIST_init(&archive_params);
    BE_SAPR3_JCO_table temp_variant{};
    ULVLIST_init(&temp_variant.rows);

    std::string var_type;
    bool present = false;
    if (int rc = read_attr(request, step_attr(step, "VAR_TYPE"), 3, 'O', var_type, present, err); rc != 0) return rc;
    const bool temporary = var_type == "TMP";
    if (temporary) {
        char version[16] = "";
        // A separate record keeps the lookup's own error out of err. The user then sees only the
        // message about the XBP 3.0 profile, whether the version could not be read or is another
        // one.
        ULVError lookup{};
        if (BE_COMMON_get_xbpVersion_from_AccountFile(request, version, &lookup) != 0 ||
            std::strcmp(version, "3.0") != 0) {
            BE_COMMON_UpdateError(err, 1, "command requires connection profile to be set to XBP 3.0");
            return 1;
        }
        if (prepare_temp_var_table(request, step, &temp_variant, err) != 0) {
            BE_COMMON_JCO_table_delete(&temp_variant);
            BE_COMMON_UpdateError(err, 1, "Temporary Variant couldn't be created for step #%d", step);
            return 1;
        }
    }
    // A null table tells create_abap_step that the variant is a stored one, to be read from
    // VAR-NAME. Passing the empty table here instead would skip that lookup.
    const int rc = create_abap_step(step, add_or_modify, jobname, jobcount, request, &print_params, &archive_params,
                                    temporary ? &temp_variant : nullptr, err);
    // create_abap_step releases these itself after sending the step, but returns earlier when an
    // attribute is refused. Releasing them here as well covers those early returns.
    BE_COMMON_JCO_table_delete(&temp_variant);
    GM_PARAM_list_clear(&print_params);
    GM_PARAM_list_clear(&archive_params);
    return rc;
}

// Collects what a step needs in a fixed order: program, variant, user, language, then print and
// archive parameters, and sends it as one call. Each missing or refused value ends the method
// before the step is sent. The one side effect ahead of that is the possible change of a stored
// variant, which isn't undone when a later attribute fails.
int Xbp::create_abap_step(int step, const char* add_or_modify, const char* jobname, const char* jobcount,
                          AttrList* request, ULVLIST_handle_typ* print_params, ULVLIST_handle_typ* archive_params,
                          BE_SAPR3_JCO_table* temp_variant, ULVError* err) {
    bool present = false;
    std::string program;
    if (int rc = read_attr(request, step_attr(step, "PROGRAM"), 40, 'M', program, present, err); rc != 0) return rc;
    to_upper(program);

    std::string variant;
    if (temp_variant == nullptr) {
        // A variant name holds at most 14 characters: a longer one is refused here.
        if (int rc = read_attr(request, step_attr(step, "VAR-NAME"), 14, 'O', variant, present, err); rc != 0)
            return rc;
        to_upper(variant);
        if (!variant.empty()) {
            // Only the presence of a first parameter type counts; its text is not used. The
            // three-digit key P001 is tried before the older-looking two-digit P01, and either one
            // means the request brings values for the variant, which must then be prepared before
            // the step refers to it.
            std::string type;
            bool given = false;
            if (int rc = read_attr(request, step_attr(step, "VAR-P001-TYPE"), 271, 'O', type, given, err); rc != 0)
                return rc;
            if (!given) {
                if (int rc = read_attr(request, step_attr(step, "VAR-P01-TYPE"), 271, 'O', type, given, err); rc != 0)
                    return rc;
            }
            if (given) {
                if (int rc = BE_XBP_prepare_to_modify(program.c_str(), variant.c_str(), step, request, err); rc != 0)
                    return rc;
            }
        }
    }

    std::string user;
    if (int rc = read_attr(request, step_attr(step, "OWNER"), 12, 'O', user, present, err); rc != 0) return rc;
    // Absent and empty differ here: only an absent owner is replaced by the job owner. The result
    // is put in upper case in both cases.
    if (!present) {
        BE_TRACE(2, " step %d has no owner: the job owner '%s' runs it", step, GetOwner());
        user = text_or_empty(GetOwner());
    }
    to_upper(user);

    char version[33] = "";
    // Code 3, no VERSION entry, is treated as version "609" and the step goes on; other failures
    // to read the file end the method with 1. The buffer leaves room for 32 characters and a NUL.
    const int found = BE_COMMON_get_data_from_file("DATA\\SAP.dat", "VERSION", 32, version, err);
    if (found == 3)
        std::strcpy(version, "609");
    else if (found != 0)
        return 1;
    std::string language;
    // The version decides only which attribute names the language: exactly "609" reads LANG, every
    // other text LANGU. For step 1 that is SAPR3-STEP-S01-LANG or SAPR3-STEP-S01-LANGU. If the
    // attribute is absent, the logon language of the object is used.
    const char* lang_key = std::strcmp(version, "609") == 0 ? "LANG" : "LANGU";
    if (int rc = read_attr(request, step_attr(step, lang_key), 1, 'O', language, present, err); rc != 0) return rc;
    if (!present) language = text_or_empty(GetLang());

    if (int rc = read_step_params(kStepParams, static_cast<int>(sizeof kStepParams / sizeof kStepParams[0]), step,
                                  request, print_params, archive_params, err);
        rc != 0)
        return rc;
    // The hook gets both lists after defaults and checks have been applied and before they are
    // sent, so it can still change or add entries. Moving it ahead of read_step_params would let
    // the defaults replace what it set.
    if (int rc = BE_XBP_update_print_and_arc_params(step, request, print_params, archive_params, err); rc != 0)
        return rc;

    const int rc = job_add_or_modify_abap_step(jobname, jobcount, user.c_str(), program.c_str(), variant.c_str(),
                                               language.c_str(), print_params, archive_params, step, add_or_modify,
                                               temp_variant, err);
    // The call has been sent by now, so its inputs are released before the extended parameters are
    // handled. Those follow only after success, because they refer to a step that has to exist in
    // the job.
    if (temp_variant != nullptr) BE_COMMON_JCO_table_delete(temp_variant);
    GM_PARAM_list_clear(print_params);
    GM_PARAM_list_clear(archive_params);
    if (rc != 0) return rc;
    return BE_XBP_update_extended_params(jobname, jobcount, step, request, err);
}

// Sends a step either as a new one or as a change of an existing one. Structures and tables that
// can't be added end the method with 1 before anything is sent. Both create_abap_step and
// BE_ABAP_copy_abap_step come through here, so a changed parameter affects created and copied
// steps alike. The lists and the table remain the caller's.
int Xbp::job_add_or_modify_abap_step(const char* jobname, const char* jobcount, const char* user, const char* program,
                                     const char* variant, const char* language, ULVLIST_handle_typ* print_params,
                                     ULVLIST_handle_typ* archive_params, int step_number, const char* add_or_modify,
                                     BE_SAPR3_JCO_table* temp_variant, ULVError* err) {
    // A table counts as a temporary variant only when it has a name, since the name is what
    // identifies it as a table parameter. A filled table without one is left out.
    const bool with_temp = temp_variant != nullptr && temp_variant->name[0] != '\0';
    char line[512];
    if (variant != nullptr && variant[0] != '\0')
        std::snprintf(line, sizeof line, "About to add a step for program '%s' with Variant '%s'", text_or_empty(program),
                      variant);
    else if (with_temp)
        std::snprintf(line, sizeof line, "About to add a step for program '%s' with temporary Variant",
                      text_or_empty(program));
    else
        std::snprintf(line, sizeof line, "About to add a step for program '%s' without a Variant", text_or_empty(program));
    BE_COMMON_write_job_trace(GetOrderno(), GetRunno(), line);

    // Only the exact text "ADD" adds a step. Anything else, a null included, becomes a
    // modification and then needs a valid step number, which is sent in that case only.
    const bool add = std::strcmp(text_or_empty(add_or_modify), "ADD") == 0;
    ContRequestBAPIBasic req(GetAccount(), add ? "BAPI_XBP_JOB_ADD_ABAP_STEP" : "BAPI_XBP_JOB_ABAP_STEP_MODIFY",
                             Get_if_Print_Error());
    req.addOrdernoRunno(GetOrderno(), GetRunno());
    if (!add) req.addIntImportParm("STEP_NUMBER", step_number);
    req.addStringImportParm("JOBNAME", jobname);
    req.addStringImportParm("JOBCOUNT", jobcount);
    req.addStringImportParm("EXTERNAL_USER_NAME", GetOwner());
    req.addStringImportParm("SAP_USER_NAME", user);
    req.addStringImportParm("ABAP_PROGRAM_NAME", program);
    req.addStringImportParm("ABAP_VARIANT_NAME", variant);
    req.addStringImportParm("LANGUAGE", language);
    if (with_temp && !req.addTableParm(temp_variant)) {
        BE_COMMON_UpdateError(err, 1, "Failed to add '%s' table as table parameter", temp_variant->name);
        return 1;
    }
    // An empty list sends no structure at all, which differs from sending one with empty fields.
    if (print_params != nullptr && ULVLIST_count(print_params) > 0 &&
        !req.addStructImportParm(GetPrintParams(), print_params)) {
        BE_COMMON_UpdateError(err, 1, "Failed to add 'Print Parameters' structure as import parameter");
        return 1;
    }
    if (archive_params != nullptr && ULVLIST_count(archive_params) > 0 &&
        !req.addStructImportParm(GetArchParams(), archive_params)) {
        BE_COMMON_UpdateError(err, 1, "Failed to add 'Archive Parameters' structure as import parameter");
        return 1;
    }
    // The hook decides which print and archive fields are masked. In this class it adds nothing,
    // so both counts are 0 and neither mask structure is sent.
    ULVLIST_handle_typ print_mask{};
    ULVLIST_handle_typ archive_mask{};
    ULVLIST_init(&print_mask);
    ULVLIST_init(&archive_mask);
    BE_XBP_add_mask_print_and_arc_params(&print_mask, &archive_mask);
    int rc = 0;
    if (ULVLIST_count(&print_mask) > 0 && !req.addStructImportParm("PRINT_MASK", &print_mask)) {
        BE_COMMON_UpdateError(err, 1, "Failed to add 'Print Mask Parameters' structure as import parameter");
        rc = 1;
    } else if (ULVLIST_count(&archive_mask) > 0 && !req.addStructImportParm("ARCH_MASK", &archive_mask)) {
        BE_COMMON_UpdateError(err, 1, "Failed to add 'Archive Mask Parameters' structure as import parameter");
        rc = 1;
    }
    // Failures above are kept in rc so that every path passes these two calls. The masks go before
    // perform runs, which relies on the request having taken their content when they were added.
    GM_PARAM_list_clear(&print_mask);
    GM_PARAM_list_clear(&archive_mask);
    if (rc != 0) return rc;
    return req.perform(err, 1) != 0 ? 1 : 0;
}

int Xbp::BE_ABAP_job_delete(const char* jobname, const char* jobcount, ULVError* err) {
    ContRequestBAPIBasic req(GetAccount(), "BAPI_XBP_JOB_DELETE", Get_if_Print_Error());
    req.addStringImportParm("JOBNAME", jobname);
    req.addStringImportParm("JOBCOUNT", jobcount);
    req.addStringImportParm("EXTERNAL_USER_NAME", GetOwner());
    return req.perform(err, 1) != 0 ? 1 : 0;
}

// Starts a batch input map and returns the job number and the queue id SAP really used. Both are
// read without an error record, so their absence doesn't turn a successful start into a failure.
// The buffers need room for 8 and 20 characters plus a NUL; either pointer may be null.
int Xbp::BE_ABAP_bi_start(const char* map_name, const char* queue_id, char* actual_queue_id, char* jobcount,
                          const char* target_server, ULVError* err) {
    ContRequestBAPIBasic request(GetAccount(), "/ZORQVANT/BI_START", Get_if_Print_Error());
    request.addStringImportParm("MAP_NAME", xbp_text(map_name));
    request.addStringImportParm("QID", xbp_text(queue_id));
    request.addStringImportParm("EXTERNAL_USER_NAME", GetOwner());
    request.addStringImportParm("TARGET_SERVER", xbp_text(target_server));
    request.addOrdernoRunno(GetOrderno(), GetRunno());
    if (request.perform(err, 1) != 0) return 1;
    if (jobcount != nullptr) request.getExportParm("JOBCOUNT", jobcount, 8, nullptr);
    if (actual_queue_id != nullptr) request.getExportParm("ACTUAL_QID", actual_queue_id, 20, nullptr);
    return 0;
}

int Xbp::BE_ABAP_job_status_get(const char* jobname, const char* jobcount, char* status, ULVError* err) {
    return Kestrio::BE_ABAP_job_status_get(jobname, jobcount, status, err);
}

// Reads a job's status in a system that may differ from the object's own: a given account wins,
// and null or empty falls back to GetAccount.
int Xbp::BE_ABAP_extractor_job_status_get(const char* account, const char* jobname, const char* jobcount, char* status,
                                          ULVError* err) {
    return job_status_read(account != nullptr && account[0] != '\0' ? account : GetAccount(), jobname, jobcount, status,
                           err);
}

int Xbp::BE_ABAP_get_app_mod_status(const char* owner, const char* jobname, const char* jobcount, char* status,
                                    ULVError* err) {
    return Kestrio::BE_ABAP_get_app_mod_status(owner, jobname, jobcount, status, err);
}

int Xbp::BE_ABAP_get_app_mod_loghandles(const char* owner, const char* jobname, const char* jobcount,
                                        BE_SAPR3_JCO_table* table, ULVError* err) {
    return Kestrio::BE_ABAP_get_app_mod_loghandles(owner, jobname, jobcount, table, err);
}

int Xbp::BE_ABAP_get_app_mod_log(const char* owner, const char* log_handle, char* text, ULVError* err) {
    return Kestrio::BE_ABAP_get_app_mod_log(owner, log_handle, text, err);
}

// Ends the definition of a job. A null target server is sent as empty text, and recipients go
// along only when the list has entries. If that structure can't be added, the method returns
// before the request is sent, so the job is not closed.
int Xbp::BE_ABAP_job_close(const char* jobname, const char* jobcount, const char* target_server,
                           ULVLIST_handle_typ* recipients, ULVError* err) {
    ContRequestBAPIBasic req(GetAccount(), "BAPI_XBP_JOB_CLOSE", Get_if_Print_Error());
    req.addStringImportParm("JOBNAME", jobname);
    req.addStringImportParm("EXTERNAL_USER_NAME", GetOwner());
    req.addStringImportParm("JOBCOUNT", jobcount);
    req.addStringImportParm("TARGET_SERVER", text_or_empty(target_server));
    req.addOrdernoRunno(GetOrderno(), GetRunno());
    if (recipients != nullptr && ULVLIST_count(recipients) > 0 && !req.addStructImportParm("RECIPIENT", recipients)) {
        BE_COMMON_UpdateError(err, 1, "Failed to add 'Recipient' structure as import parameter");
        return 1;
    }
    return req.perform(err, 1) != 0 ? 1 : 0;
}

// Picks the SAP function by start mode: "X" starts as soon as possible, "N" immediately. Any other
// mode is refused with the attribute name in the message, before a request exists. The attribute
// list is not used, which lets BE_ABAP_release_intercepted pass a null one.
int Xbp::BE_ABAP_start_job(const char* jobname, const char* jobcount, BE_SAPR3_start_options* options, AttrList*,
                           ULVError* err) {
    // Null options become an empty mode, which the test below refuses. That is what makes the
    // later unguarded uses of options valid; accepting an empty mode would need a null test there.
    const char* mode = options != nullptr ? options->start_mode : "";
    const char* bapi = nullptr;
    if (std::strcmp(mode, "X") == 0)
        bapi = "BAPI_XBP_JOB_START_ASAP";
    else if (std::strcmp(mode, "N") == 0)
        bapi = "BAPI_XBP_JOB_START_IMMEDIATELY";
    if (bapi == nullptr) {
        BE_COMMON_UpdateError(err, 1, kInvalidValue, mode, "SAPR3-SUBMIT_ASAP");
        return 1;
    }
    ContRequestBAPIBasic req(GetAccount(), bapi, Get_if_Print_Error());
    req.addStringImportParm("JOBNAME", jobname);
    req.addStringImportParm("JOBCOUNT", jobcount);
    req.addStringImportParm("EXTERNAL_USER_NAME", GetOwner());
    req.addStringImportParm("TARGET_SERVER", options->target_server);
    req.addStringImportParm("TARGET_GROUP", options->target_group);
    req.addOrdernoRunno(GetOrderno(), GetRunno());
    return req.perform(err, 1) != 0 ? 1 : 0;
}

// Routes by flag: "G" is the general confirmation, "I" and "C" go to the special one together with
// the flag. Other flags, null included, are an error instead of being ignored.
int Xbp::BE_ABAP_confirm_one_job(const char* confirm_flag, const char* jobname, const char* jobcount, ULVError* err) {
    const char* flag = text_or_empty(confirm_flag);
    if (std::strcmp(flag, "G") == 0) return BE_XBP_confirm_one_job(jobname, jobcount, err);
    if (std::strcmp(flag, "I") == 0 || std::strcmp(flag, "C") == 0)
        return BE_XBP_special_confirm_one_job(flag, jobname, jobcount, err);
    BE_COMMON_UpdateError(err, 1, kInvalidValue, flag, "confirm_flag");
    return 1;
}

// Corrects the status of an ended job whose children still have to be picked up. It acts only on
// "F" or "A" and only when asked to, so a running job costs no extra call. One row or more in the
// "NC" selection turns the status into "R", and the job is then seen as still running. On failure
// the status stays as it was.
int Xbp::BE_ABAP_detect_child(const char* jobname, const char* jobcount, char* status, int detect_child,
                              ULVError* err) {
    if (detect_child == 0 || status == nullptr) return 0;
    if (std::strcmp(status, "F") != 0 && std::strcmp(status, "A") != 0) return 0;
    BE_SAPR3_JCO_table children{};
    int number = 0;
    unsigned rows = 0;
    if (BE_ABAP_job_children_get(jobname, jobcount, "NC", &number, &rows, &children, err) != 0) {
        BE_TRACE_CRIT("Fail to detect children for jobname=<%s> jobcount=<%s>", xbp_text(jobname), xbp_text(jobcount));
        BE_COMMON_JCO_table_delete(&children);
        return 1;
    }
    if (rows > 0) std::strcpy(status, "R");   // ended, but its children are not taken over yet
    BE_COMMON_JCO_table_delete(&children);
    return 0;
}

namespace {

// The size a caller's child_xml buffer must have. The walk can't see the real size, so a smaller
// buffer would be overrun.
constexpr std::size_t kChildXmlSize = 102400;
// Lies 1,024 bytes below the buffer size. Text that reaches this mark counts as too long even
// though it still fits.
constexpr std::size_t kChildXmlBound = 101376;

}  // namespace

// One instance is shared by all levels of the recursive walk, so the text length and an overflow
// found deep in the tree are known to every caller above.
struct Xbp::ChildWalk {
    bool xml = false;
    bool overflow = false;
    std::size_t entry = 0;    // the caller's text length
    std::size_t length = 0;   // the text's length now
};

void Xbp::child_xml_put(ChildWalk& walk, char* child_xml, const std::string& piece) {
    if (!walk.xml || walk.overflow) return;
    // The extra 1 is for the closing NUL. With 101,000 bytes in the buffer, a piece of 2,000 needs
    // 103,001 and is not written. A piece of 500 is written, but the new length of 101,500 passes
    // the bound below and sets overflow as well. From then on every call returns at once.
    if (walk.length + piece.size() + 1 > kChildXmlSize) {
        walk.overflow = true;
        return;
    }
    std::memcpy(child_xml + walk.length, piece.data(), piece.size());
    walk.length += piece.size();
    child_xml[walk.length] = '\0';
    if (walk.length >= kChildXmlBound) walk.overflow = true;
}

// Visits the children of one job, asks for all their states in one bulk call and goes down into
// those that have children themselves. The status is changed in place and is never reset here, so
// the caller must preset it. A failure at any depth ends the whole walk with 1, while changes
// already made to the status, the failed list and the XML remain.
int Xbp::child_status_walk(const char* jobname, const char* jobcount, char* status,
                           ULVLIST_handle_typ* failed_children, char* child_xml, ChildWalk& walk, ULVError* err) {
    BE_SAPR3_JCO_table children{};
    int number = 0;
    unsigned rows = 0;
    if (BE_ABAP_job_children_get(jobname, jobcount, "AL", &number, &rows, &children, err) != 0) {
        BE_COMMON_JCO_table_delete(&children);
        return 1;
    }
    // BE_ABAP_job_children_get sets the number to 0 when no rows came back, so a positive number
    // means there are rows to walk. This is also where the recursion ends.
    if (number == 0) {
        BE_COMMON_JCO_table_delete(&children);
        return 0;
    }
    BE_SAPR3_JCO_table list{};
    BE_SAPR3_JCO_table states{};
    // Every exit from here on goes through this lambda, so the three tables of this level are
    // released on success and on failure alike.
    auto done = [&](int rc) {
        BE_COMMON_JCO_table_delete(&children);
        BE_COMMON_JCO_table_delete(&list);
        BE_COMMON_JCO_table_delete(&states);
        return rc;
    };
    std::strcpy(list.name, "JOBLIST");
    RowTail tail(&list);
    // The list keeps its own read position, so it has to be set back to the start before each
    // walk; otherwise the loop could begin where an earlier one stopped.
    ULVLIST_reset(&children.rows);
    void* data = nullptr;
    std::uint32_t len = 0;
    while (ULVLIST_next_ptr(&children.rows, &data, &len) == GM_RC_OK) {
        auto* row = static_cast<ULVLIST_handle_typ*>(data);
        const char* name = row_field(row, "JOBNAME");
        const char* count = row_field(row, "JOBCOUNT");
        // A child without a name or number can't be asked for its status. It is left out and the
        // others are still queried.
        if (name == nullptr || count == nullptr) continue;
        ULVLIST_handle_typ fields{};
        if (!job_row(&fields, name, count)) {
            GM_PARAM_list_clear(&fields);
            return done(1);
        }
        if (!tail.add(&fields)) {
            GM_PARAM_list_clear(&fields);
            BE_COMMON_UpdateError(err, 1, "Failed to insert new row into bulk job status table");
            return done(1);
        }
    }
    if (BE_XBP_job_list_status_get(&list, &states, err) != 0) {
        // Keeps the code the bulk call reported and replaces only the text. Without an error
        // record, 1 is passed instead, so that err is not dereferenced.
        BE_COMMON_UpdateError(err, err != nullptr ? err->code : 1, "Failed in function BE_XBP_job_list_status_get");
        return done(1);
    }
    ULVLIST_reset(&states.rows);
    while (ULVLIST_next_ptr(&states.rows, &data, &len) == GM_RC_OK) {
        auto* row = static_cast<ULVLIST_handle_typ*>(data);
        const char* name = row_field(row, "JOBNAME");
        const char* count = row_field(row, "JOBCOUNT");
        const char* state = row_field(row, "STATUS");
        const char* has_child = row_field(row, "HAS_CHILD");
        if (name == nullptr || count == nullptr || state == nullptr || has_child == nullptr) continue;
        // A child in "F" leaves the status alone, "A" writes "A", and every other state writes
        // "R". The rows are handled in reply order and a child's own children directly after it,
        // so each write replaces the one before.
        if (std::strcmp(state, "A") == 0) {
            std::strcpy(status, "A");
            // The job number is the key and the name the value, because several children can share
            // a name while their numbers tell them apart.
            if (failed_children != nullptr) GM_PARAM_list_append(failed_children, count, name);
        } else if (std::strcmp(state, "F") != 0) {
            std::strcpy(status, "R");
        }
        // The job element is opened here and closed only after the descent below, so a child's own
        // children end up nested inside it. The test repeats the one in child_xml_put to avoid
        // building and escaping text that would be dropped.
        if (walk.xml && !walk.overflow) {
            child_xml_put(walk, child_xml,
                          "<SAPR3-JOB><SAPR3-NAME>" + escaped(name) + "</SAPR3-NAME><SAPR3-STATUS>" + escaped(state) +
                              "</SAPR3-STATUS><SAPR3-PROCID>" + escaped(count) + "</SAPR3-PROCID>");
        }
        // "B" marks a child that has children of its own. Its subtree is written before this
        // element is closed, so the recursion can't be moved behind the closing tag.
        if (std::strcmp(has_child, "B") == 0 &&
            child_status_walk(name, count, status, failed_children, child_xml, walk, err) != 0)
            return done(1);
        child_xml_put(walk, child_xml, "</SAPR3-JOB>");
    }
    return done(0);
}

// Sums up the states of all descendants of a job and, if wanted, appends them as XML to the
// caller's text. The XML is left out when no buffer is given or the disable flag is "Y"; the
// status is worked out either way. An overflow of the XML is only traced and does not change the
// return code, as the status is still complete.
int Xbp::BE_ABAP_get_aggretgated_childs_status(const char* jobname, const char* jobcount, char* status,
                                               ULVLIST_handle_typ* failed_children, char* child_xml,
                                               const char* disable_flag, ULVError* err) {
    ChildWalk walk;
    walk.xml = child_xml != nullptr && std::strcmp(xbp_text(disable_flag), "Y") != 0;
    if (walk.xml) {
        // New text goes behind what the caller already has, and this length marks the point to
        // return to. Limiting the scan to the size less one keeps the index inside the buffer even
        // if no NUL is found. A text already at the bound starts as overflowed, so nothing is
        // added to it.
        walk.entry = strnlen(child_xml, kChildXmlSize - 1);
        walk.length = walk.entry;
        walk.overflow = walk.entry >= kChildXmlBound;
    }
    const int rc = child_status_walk(jobname, jobcount, status, failed_children, child_xml, walk, err);
    if (walk.xml && (walk.overflow || rc != 0)) {
        // Never a half tree: the caller gets its own text back.
        child_xml[walk.entry] = '\0';
        if (walk.overflow)
            BE_TRACE_CRIT("[CHILDXML] xml too big, parent tree will not be available in monitoring %s",
                          xbp_text(jobname));
    }
    return rc;
}

// Counts the jobs of a name and optionally lists them. A missing NUMBER_OF_JOBS is an error. The
// count is stored before the list is read, so a reply without JOB_TABLE returns 1 with the count
// already set. A null table skips the list.
int Xbp::BE_ABAP_job_count(const char* jobname, int* count, BE_SAPR3_JCO_table* table, ULVError* err) {
    ContRequestBAPIBasic req(GetAccount(), "BAPI_XBP_JOB_COUNT", Get_if_Print_Error());
    req.addStringImportParm("JOBNAME", xbp_text(jobname));
    req.addStringImportParm("EXTERNAL_USER_NAME", GetOwner());
    req.addOrdernoRunno(GetOrderno(), GetRunno());
    if (req.perform(err, 1) != 0) {
        if (table != nullptr) BE_COMMON_JCO_table_delete(table);
        return 1;
    }
    char number[51] = "";
    if (!req.getExportParm("NUMBER_OF_JOBS", number, 50, err)) return 1;
    if (count != nullptr) *count = std::atoi(number);
    if (table == nullptr) return 0;
    fresh(table);
    return xbp_read_reply_table(req, "JOB_TABLE", 0, table, true, err) ? 0 : 1;
}

int Xbp::BE_ABAP_bi_monitor(const char* map_name, const char* queue_id, char* status, ULVError* err) {
    ContRequestBAPIBasic request(GetAccount(), "/ZORQVANT/BI_MONITOR", Get_if_Print_Error());
    request.addStringImportParm("MAP_NAME", xbp_text(map_name));
    request.addStringImportParm("QID", xbp_text(queue_id));
    request.addOrdernoRunno(GetOrderno(), GetRunno());
    if (request.perform(err, 1) != 0) return 1;
    // The letter is read into a local buffer first, so the caller's status changes only on
    // success. It needs two bytes, as the NUL is copied too.
    char letter[2] = "";
    if (!request.getExportParm("STATUS", letter, 1, nullptr)) {
        BE_COMMON_UpdateError(err, 1, "Failed to retrieve %s  from response XML", "STATUS");
        return 1;
    }
    if (status != nullptr) std::memcpy(status, letter, sizeof letter);
    return 0;
}

// Releasing is the same as starting as soon as possible, so this fills start options with mode "X"
// and reuses BE_ABAP_start_job. The zeroed options leave the target group empty, and a server name
// too long for its field is cut.
int Xbp::BE_ABAP_release_intercepted(const char* jobname, const char* jobcount, const char* target_server,
                                     ULVError* err) {
    BE_SAPR3_start_options options{};
    std::strcpy(options.start_mode, "X");
    BE_COMMON_copy_cut(options.target_server, sizeof options.target_server, target_server);
    return BE_ABAP_start_job(jobname, jobcount, &options, nullptr, err);
}

// Fetches a job's definition in one call and hands out the parts the caller asked for; null
// pointers skip a part. A missing JOB_HEAD or STEP_TBL fails the method and empties both tables,
// so the caller never sees rows from a reply that was refused. Missing attributes are only traced.
// The header may already be filled when the step table turns out to be missing.
int Xbp::BE_ABAP_job_definition_get(const char* jobname, const char* jobcount, JobHeaderData* header,
                                    BE_SAPR3_JCO_table* steps, BE_SAPR3_JCO_table* spool_attrs,
                                    ULVLIST_handle_typ* joblog_attrs, int with_attrs, ULVError* err) {
    ContRequestBAPIBasic req(GetAccount(), "BAPI_XBP_JOB_DEFINITION_GET", Get_if_Print_Error());
    req.addStringImportParm("JOBNAME", xbp_text(jobname));
    req.addStringImportParm("JOBCOUNT", xbp_text(jobcount));
    req.addStringImportParm("EXTERNAL_USER_NAME", GetOwner());
    req.addOrdernoRunno(GetOrderno(), GetRunno());
    if (req.perform(err, 1) != 0) return 1;
    auto empty_tables = [&] {
        if (steps != nullptr) BE_COMMON_JCO_table_delete(steps);
        if (spool_attrs != nullptr) BE_COMMON_JCO_table_delete(spool_attrs);
    };
    if (header != nullptr) {
        ULVLIST_handle_typ head{};
        ULVLIST_init(&head);
        if (!req.getExportStruct("JOB_HEAD", &head)) {
            GM_PARAM_list_clear(&head);
            empty_tables();
            BE_COMMON_UpdateError(err, 1, "Failed to retrieve %s structure from response XML", "JOB_HEAD");
            return 1;
        }
        // Dates and times use the full width of their fields, so there is no room kept for a NUL.
        // Read them with their width, not as C strings.
        header_field(&head, "STRTDATE", header->StrtDate, sizeof header->StrtDate);
        header_field(&head, "STRTTIME", header->StrtTime, sizeof header->StrtTime);
        header_field(&head, "ENDDATE", header->EndDate, sizeof header->EndDate);
        header_field(&head, "ENDTIME", header->EndTime, sizeof header->EndTime);
        header_field(&head, "STATUS", header->Status, 1);
        header->Status[1] = '\0';
        header_field(&head, "JOBCLASS", header->JobClass, 1);
        header->JobClass[1] = '\0';
        // One byte is held back for the NUL set on the next line, which closes even a server name
        // that fills the field.
        header_field(&head, "EXECSERVER", header->ExecServer, sizeof header->ExecServer - 1);
        header->ExecServer[sizeof header->ExecServer - 1] = '\0';
        // REAXSERVER is the second choice for when EXECSERVER is missing or empty. It has the same
        // limit, so the NUL in the last byte survives the copy.
        if (header->ExecServer[0] == '\0')
            header_field(&head, "REAXSERVER", header->ExecServer, sizeof header->ExecServer - 1);
        GM_PARAM_list_clear(&head);
    }
    if (with_attrs == 1) {
        if (joblog_attrs != nullptr) GM_PARAM_list_clear(joblog_attrs);
        if (joblog_attrs != nullptr && !req.getExportStruct("JOBLG_ATTR", joblog_attrs)) {
            GM_PARAM_list_clear(joblog_attrs);
            BE_TRACE(1, " %s structure JOBLG_ATTR missing", __func__);
        }
        fresh(spool_attrs);
        if (spool_attrs != nullptr && !req.getExportTable("SPOOL_ATTR", spool_attrs, 0)) {
            BE_COMMON_JCO_table_delete(spool_attrs);
            // Only the local pointer is cleared. The table has just been released, and this keeps
            // empty_tables from releasing it again should STEP_TBL be missing as well.
            spool_attrs = nullptr;
            BE_TRACE(1, " %s table SPOOL_ATTR missing", __func__);
        }
    }
    fresh(steps);
    if (steps != nullptr && !req.getExportTable("STEP_TBL", steps, 0)) {
        empty_tables();
        BE_COMMON_UpdateError(err, 1, "Failed to retrieve %s table from response XML", "STEP_TBL");
        return 1;
    }
    return 0;
}

namespace {

// The step list of a job definition read: 0 read, 1 failed request, 2 STEP_TBL missing.
int read_steps(Kestrio& object, const char* jobname, const char* jobcount, const char* user, BE_SAPR3_JCO_table* steps,
               ULVError* err) {
    ContRequestBAPIBasic req(object.GetAccount(), "BAPI_XBP_JOB_DEFINITION_GET", object.Get_if_Print_Error());
    req.addStringImportParm("JOBNAME", xbp_text(jobname));
    req.addStringImportParm("JOBCOUNT", xbp_text(jobcount));
    req.addStringImportParm("EXTERNAL_USER_NAME", xbp_text(user));
    req.addOrdernoRunno(object.GetOrderno(), object.GetRunno());
    if (req.perform(err, 1) != 0) return 1;
    if (steps == nullptr) return 0;
    fresh(steps);
    return xbp_read_reply_table(req, "STEP_TBL", 0, steps, true, err) ? 0 : 2;
}

}  // namespace

// Treats a failed request and a missing step table alike as failure. BE_ABAP_job_steps_get uses
// the same reader but fails only on the missing table, so the two can't be swapped.
int Xbp::BE_ABAP_get_job_steps(const char* jobname, const char* jobcount, BE_SAPR3_JCO_table* steps, ULVError* err) {
    return read_steps(*this, jobname, jobcount, GetOwner(), steps, err) != 0 ? 1 : 0;
}

// A program without selection fields is an error here, not an empty success. The table must not be
// null, because its rows are counted after the read, and the caller releases it in every case.
int Xbp::BE_ABAP_get_var_selscreen(const char* program, BE_SAPR3_JCO_table* table, ULVError* err) {
    ContRequestBAPIBasic req(GetAccount(), "BAPI_XBP_READ_SELSCREEN", Get_if_Print_Error());
    req.addStringImportParm("PROGRAM", xbp_text(program));
    req.addStringImportParm("EXTERNAL_USER_NAME", GetOwner());
    if (int rc = req.perform(err, 1); rc != 0) return rc;
    if (!req.getExportTable("SELSCREEN_INFO", table, 0)) {
        BE_COMMON_UpdateError(err, 1, "Failed to retrieve table '%s' from response XML", "SELSCREEN_INFO");
        return 1;
    }
    if (ULVLIST_count(&table->rows) == 0) {
        BE_COMMON_UpdateError(err, 1, "There are no values for program '%s'", xbp_text(program));
        return 1;
    }
    return 0;
}

int Xbp::BE_ABAP_get_profiles(const char* profile_type, BE_SAPR3_JCO_table* table, ULVError* err) {
    ContRequestBAPIBasic request(GetAccount(), "BAPI_CM_PROFILES_GET", Get_if_Print_Error());
    request.addStringImportParm("I_EXTERNAL_USER_NAME", GetOwner());
    request.addStringImportParm("I_PROFILETYPE", xbp_text(profile_type));
    if (request.perform(err, 1) != 0) return 1;
    // The caller frees what was read, also on failure.
    return xbp_read_reply_table(request, "E_T_PROFILES", 1, table, false, err) ? 0 : 1;
}

int Xbp::BE_xbp3_get_event_list(const char* event_id_mask, BE_SAPR3_JCO_table* table, ULVError* err) {
    const char* mask = xbp_text(event_id_mask);
    // An empty mask and a lone "*" both mean every event and are sent as "%". Only these exact
    // texts are translated: "SAP*" goes out as it is.
    if (mask[0] == '\0' || std::strcmp(mask, "*") == 0) mask = "%";
    ContRequestBAPIBasic request(GetAccount(), "BAPI_XBP_EVENT_DEFINITIONS_GET", Get_if_Print_Error());
    request.addStringImportParm("I_EXTERNAL_USER_NAME", GetOwner());
    request.addStringImportParm("I_EVENTID_MASK", mask);
    if (request.perform(err, 1) != 0) return 1;
    return xbp_read_reply_table(request, "E_T_EVENTS", 1, table, true, err) ? 0 : 1;
}

int Xbp::BE_ABAP_variant_create(const char* program, const char* variant, const char* variant_text,
                                BE_SAPR3_JCO_table* table, ULVError* err) {
    // Starts as failure so that a table that can't be added returns 1 without a call. The inner
    // block ends the request's life before the rows it was given are released below.
    int rc = 1;
    {
        ContRequestBAPIBasic req(GetAccount(), "BAPI_XBP_VARIANT_CREATE", Get_if_Print_Error());
        req.addStringImportParm("ABAP_PROGRAM_NAME", xbp_text(program));
        req.addStringImportParm("EXTERNAL_USER_NAME", GetOwner());
        req.addStringImportParm("ABAP_VARIANT_NAME", xbp_text(variant));
        req.addStringImportParm("ABAP_VARIANT_TEXT", xbp_text(variant_text));
        if (table != nullptr && !req.addTableParm(table))
            BE_COMMON_UpdateError(err, 1, "Failed to add '%s' table as table parameter", table->name);
        else
            rc = req.perform(err, 1);
    }
    // The caller's rows are spent in every case.
    if (table != nullptr) BE_COMMON_JCO_table_delete(table);
    return rc;
}

int Xbp::BE_ABAP_job_read(const char* jobname, const char* jobcount, int step_number, BE_SAPR3_JCO_table* spool_attrs,
                          char* step_count, ULVError* err) {
    ContRequestBAPIBasic req(GetAccount(), "BAPI_XBP_JOB_READ", Get_if_Print_Error());
    req.addStringImportParm("JOBNAME", xbp_text(jobname));
    req.addStringImportParm("JOBCOUNT", xbp_text(jobcount));
    req.addStringImportParm("EXTERNAL_USER_NAME", GetOwner());
    req.addIntImportParm("STEP_NUMBER", step_number);
    req.addOrdernoRunno(GetOrderno(), GetRunno());
    if (req.perform(err, 1) != 0) return 1;
    // Without a spool table the method stops here, and step_count is then not filled either. A
    // caller that wants only the count still has to pass a table. Missing attributes or a missing
    // count are traced and the result remains 0.
    if (spool_attrs == nullptr) return 0;
    fresh(spool_attrs);
    if (!req.getExportTable("SPOOL_ATTR", spool_attrs, 0)) {
        BE_COMMON_JCO_table_delete(spool_attrs);
        BE_TRACE(1, " %s table SPOOL_ATTR missing", __func__);
    }
    ULVLIST_handle_typ head{};
    ULVLIST_init(&head);
    const char* count = req.getExportStruct("JOBHEAD", &head) ? row_field(&head, "STEPCOUNT") : nullptr;
    if (count == nullptr)
        BE_TRACE(1, " %s STEPCOUNT of JOBHEAD missing", __func__);
    else if (step_count != nullptr)
        BE_COMMON_copy_cut(step_count, 11, count);   // a step count: at most 10 digits
    GM_PARAM_list_clear(&head);
    return 0;
}

// Sends a ready-made command and returns its short result text. The local buffer limits the text
// to 7 characters, so the caller's buffer needs 8 bytes. It is written only on success, and a null
// pointer asks for the check alone.
int Xbp::general_request(const char* command, char* result, ULVError* err) {
    ContRequestGeneral request(xbp_text(command));
    if (request.perform(err, 1) != 0) return 1;
    char text[8] = "";
    if (!request_result(request, text, sizeof text)) {
        BE_COMMON_UpdateError(err, 1, "Failed to retrieve %s from response XML", "REQUEST_RESULT");
        return 1;
    }
    if (result != nullptr) std::memcpy(result, text, std::strlen(text) + 1);
    return 0;
}

int Xbp::BE_ABAP_job_steps_get(const char* jobname, const char* jobcount, const char* user, BE_SAPR3_JCO_table* steps,
                               ULVError* err) {
    // A failed request is no failure here: it is in the error record and the table stays empty.
    return read_steps(*this, jobname, jobcount, user, steps, err) == 2 ? 1 : 0;
}

int Xbp::BE_ABAP_job_abort(const char* jobname, const char* jobcount, ULVError* err) {
    ContRequestBAPIBasic req(GetAccount(), "BAPI_XBP_JOB_ABORT", Get_if_Print_Error());
    req.addStringImportParm("JOBNAME", jobname);
    req.addStringImportParm("JOBCOUNT", jobcount);
    req.addStringImportParm("EXTERNAL_USER_NAME", GetOwner());
    req.addOrdernoRunno(GetOrderno(), GetRunno());
    if (req.perform(err, 1) != 0) return 1;
    // SAP may refuse the abort with a message that is no error: a positive message number.
    ULVLIST_handle_typ ret{};
    ULVLIST_init(&ret);
    int rc = 0;
    if (req.getExportStruct("RETURN", &ret)) {
        char number[64] = "";
        char message[1024] = "";
        GM_PARAM_list_get(&ret, "NUMBER", number, sizeof number);
        GM_PARAM_list_get(&ret, "MESSAGE", message, sizeof message);
        // Base 10 is given explicitly because message numbers may have leading zeros: "010" must
        // be 10, while base 0 would read it as octal 8. An empty or missing number counts as 0,
        // which means the abort was accepted, as does a reply without RETURN.
        const long n = number[0] != '\0' ? std::strtol(number, nullptr, 10) : 0;
        if (n > 0) {
            BE_COMMON_ErrorSet(err, static_cast<int>(n), message);
            rc = 1;
        }
    }
    GM_PARAM_list_clear(&ret);
    return rc;
}

// Both versions must be known before SAP is asked. If one is empty the method returns 1 with a
// trace line only, so err is left as it came in.
int Xbp::BE_ABAP_check_account(ULVError* err) {
    if (GetXbpVer()[0] == '\0' || GetAppVer()[0] == '\0') {
        BE_TRACE_CRIT(" %s %s: xbp_version and app_version should have a value", "Xbp", __func__);
        return 1;
    }
    ContRequestBAPIBasic request(GetAccount(), "/ZORQVANT/CHECK_ACCOUNT", Get_if_Print_Error());
    request.addStringImportParm("XBP_VERSION", GetXbpVer());
    request.addStringImportParm("APP_VERSION", GetAppVer());
    return request.perform(err, 1) != 0 ? 1 : 0;
}

// Looks up the delete, store or end jobs that belong to an archiving session. Only the three full
// words pass the first test, which also guarantees the three characters cut from the type further
// down. A null jobs pointer uses a scratch table, so the reply is still checked. The all_detected
// buffer needs two bytes.
int Xbp::BE_detect_da_jobs(const char* arc_object, const char* job_type, const char* session, char* all_detected,
                           BE_SAPR3_JCO_table* jobs, ULVError* err) {
    const char* type = xbp_text(job_type);
    if (std::strcmp(type, "DELETE") != 0 && std::strcmp(type, "STORE") != 0 && std::strcmp(type, "END") != 0) {
        BE_COMMON_UpdateError(err, 1, kInvalidValue, type, "SAPR3-DA_JOB_TYPE");
        return 1;
    }
    BE_SAPR3_JCO_table scratch{};
    BE_SAPR3_JCO_table* into = jobs != nullptr ? jobs : &scratch;
    fresh(into);
    std::strcpy(into->name, "SELECTED_JOBS");
    const std::string sent_type(type, 3);   // "DEL", "STO" or "END"

    ContRequestBAPIBasic request(GetAccount(), "/ZORQVANT/DA_DETECT_JOBS", Get_if_Print_Error());
    request.addStringImportParm("ARCOBJ", xbp_text(arc_object));
    request.addStringImportParm("JOBTYPE", sent_type.c_str());
    request.addStringImportParm("SESSION_NBR", xbp_text(session));
    request.addStringImportParm("EXTERNAL_USER_NAME", GetOwner());
    int rc = 1;
    if (request.perform(err, 1) == 0) {
        if (all_detected != nullptr) request.getExportParm("ALL_JOB_DETECTED", all_detected, 1, nullptr);
        rc = xbp_read_reply_table(request, "SELECTED_JOBS", 0, into, true, err) ? 0 : 1;
    }
    if (into == &scratch) BE_COMMON_JCO_table_delete(&scratch);
    return rc;
}

// Tries up to five times and returns at the first call that succeeds. With a pause of 2,000 ms
// ahead of every try, a failure takes at least 10 seconds, and even an immediate success takes 2.
// The method blocks its thread meanwhile. The session buffer needs room for 6 characters and a
// NUL.
int Xbp::BE_ABAP_get_da_session_nbr(const char* jobname, const char* jobcount, char* session, ULVError* err) {
    // SAP opens the session a moment after the write job starts: every try waits first.
    constexpr int kTries = 5;
    constexpr int kPauseMs = 2000;
    // Only the last try's error reaches the caller, and only when it failed too.
    ULVError last{};
    for (int attempt = 1; attempt <= kTries; ++attempt) {
        BE_COMMON_sleep(kPauseMs);
        ContRequestBAPIBasic request(GetAccount(), "/ZORQVANT/DA_GET_SESSION_NBR", Get_if_Print_Error());
        request.addStringImportParm("JOBNAME", xbp_text(jobname));
        request.addStringImportParm("JOBCOUNT", xbp_text(jobcount));
        // Starts each try with an empty record, so text from an earlier failure can't mix with the
        // current one or reach the caller after a success.
        last = ULVError{};
        if (request.perform(&last, 1) == 0) {
            if (session != nullptr) request.getExportParm("SESSION_NBR", session, 6, nullptr);
            return 0;
        }
        BE_TRACE(1, " %s try %d of %d for job '%s' failed: %s", __func__, attempt, kTries, xbp_text(jobname),
                 last.text);
    }
    if (err != nullptr) *err = last;
    return 1;
}

int Xbp::BE_ABAP_job_select(const char* selection, const char* jobname, const char* job_owner, const char* jobcount,
                            const char* job_group, const char* from_date, const char* from_time, const char* to_date,
                            const char* to_time, const char* no_date, const char* with_pred, const char* event_id,
                            const char* event_param, const char* status_selection, BE_SAPR3_JCO_table* table,
                            ULVError* err) {
    // SAP takes the external user from the account, as in every XBP call, and refuses the call
    // without it; the owner of the jobs sought is a selection value like the others.
    ContRequestBAPIBasic req(GetAccount(), "BAPI_XBP_JOB_SELECT", Get_if_Print_Error());
    req.addStringImportParm("EXTERNAL_USER_NAME", GetOwner());
    ULVLIST_handle_typ param{};
    // The pairs are sent in the order written here, with the status flags in between and JOBCOUNT
    // behind them, which is why the number is passed separately. Null arguments are sent as empty
    // values, not left out.
    const bool built = job_select_param(&param,
                                        {{"JOBNAME", jobname},
                                         {"JOBGROUP", job_group},
                                         {"USERNAME", job_owner},
                                         {"FROM_DATE", from_date},
                                         {"FROM_TIME", from_time},
                                         {"TO_DATE", to_date},
                                         {"TO_TIME", to_time},
                                         {"NO_DATE", no_date},
                                         {"WITH_PRED", with_pred},
                                         {"EVENTID", event_id},
                                         {"EVENTPARM", event_param}},
                                        status_selection, {{"JOBCOUNT", jobcount}});
    // A list that could only be filled in part is never added. It is cleared in both cases, as
    // job_select_param leaves its pairs behind on failure.
    const bool added = built && req.addStructImportParm("JOB_SELECT_PARAM", &param);
    GM_PARAM_list_clear(&param);
    if (!added) {
        BE_COMMON_UpdateError(err, 1, "Failed to add %s structure as import parameter", "JOB_SELECT_PARAM");
        return 1;
    }
    // Not every interface version knows the SELECTION parameter, so a method of the object decides
    // whether it is sent.
    if (job_select_has_selection_param()) req.addStringImportParm("SELECTION", xbp_text(selection));
    return job_select_send(req, true, table, err);
}

// A narrower form of BE_ABAP_job_select: only the name, the owner, the no-date mark and the status
// flags are put into the structure, and other criteria are absent instead of empty. It doesn't
// require SELECTED_JOBS in the reply.
int Xbp::BE_ABAP_copy_job_select(const char* jobname, const char* job_owner, const char* no_date,
                                 const char* status_selection, BE_SAPR3_JCO_table* table, ULVError* err) {
    ContRequestBAPIBasic req(GetAccount(), "BAPI_XBP_JOB_SELECT", Get_if_Print_Error());
    req.addStringImportParm("EXTERNAL_USER_NAME", GetOwner());
    ULVLIST_handle_typ param{};
    const bool built = job_select_param(&param, {{"JOBNAME", jobname}, {"USERNAME", job_owner}, {"NO_DATE", no_date}},
                                        status_selection, {});
    const bool added = built && req.addStructImportParm("JOB_SELECT_PARAM", &param);
    GM_PARAM_list_clear(&param);
    if (!added) {
        BE_COMMON_UpdateError(err, 1, "Failed to add %s structure as import parameter", "JOB_SELECT_PARAM");
        return 1;
    }
    return job_select_send(req, false, table, err);
}

int Xbp::BE_ABAP_job_children_get(const char* jobname, const char* jobcount, const char* selection, int* children,
                                  unsigned* rows, BE_SAPR3_JCO_table* table, ULVError* err) {
    const int rc = BE_XBP_job_children_get(jobname, jobcount, selection, children, table, err);
    const int count = table != nullptr ? ULVLIST_count(&table->rows) : 0;
    // Makes the numbers agree with the rows actually received. Without rows, or without a table to
    // hold them, both counts become 0 whatever the hook reported. The walk over child jobs relies
    // on this to know that a positive number comes with rows.
    if (count > 0) {
        if (rows != nullptr) *rows = static_cast<unsigned>(count);
    } else {
        if (children != nullptr) *children = 0;
        if (rows != nullptr) *rows = 0;
    }
    return rc;
}

int Xbp::BE_ABAP_clear_qrn_table(const char* jobname, const char* jobcount, ULVError* err) {
    ContRequestBAPIBasic req(GetAccount(), "/ZORQVANT/CLEAR_QRN_TABLE", Get_if_Print_Error());
    req.addStringImportParm("JOBNAME", jobname);
    req.addStringImportParm("JOBCOUNT", jobcount);
    return req.perform(err, 1) != 0 ? 1 : 0;
}

// Lists all variants of a program. Message 70 is turned into success with the table untouched,
// although the record still carries the code. Without an error record that case can't be told from
// a failure, and the call's own code is returned.
int Xbp::BE_ABAP_variant_info_get(const char* program, BE_SAPR3_JCO_table* table, ULVError* err) {
    ContRequestBAPIBasic req(GetAccount(), "BAPI_XBP_VARIANT_INFO_GET", Get_if_Print_Error());
    req.addStringImportParm("EXTERNAL_USER_NAME", GetOwner());
    req.addStringImportParm("ABAP_PROGRAM_NAME", xbp_text(program));
    req.addStringImportParm("VARIANT_SELECT_OPTION", "A");
    if (int rc = req.perform(err, 1); rc != 0) {
        // SAP's message 070: the program has no variants.
        if (err != nullptr && err->code == 70) return 0;
        return rc;
    }
    return xbp_read_reply_table(req, "ABAP_VARIANT_TABLE", 0, table, true, err) ? 0 : 1;
}

int Xbp::BE_get_user_list(const char* pattern, int max_rows, BE_SAPR3_JCO_table* table, ULVError* err) {
    ContRequestBAPIBasic request(GetAccount(), "BAPI_USER_GETLIST", Get_if_Print_Error());
    request.addIntImportParm("MAX_ROWS", max_rows);
    request.addStringImportParm("WITH_USERNAME", "");
    // The selection by name and the empty tables SAP fills; all four are sent in this order.
    BE_SAPR3_JCO_table sent[4] = {};
    const char* const names[4] = {"SELECTION_RANGE", "SELECTION_EXP", "RETURN", "USERLIST"};
    ULVLIST_handle_typ range{};
    // This row is an SAP selection range on the user name: "I" includes the matches and "CP"
    // compares with a pattern, so LOW may contain wildcards such as "MIL*".
    GM_PARAM_list_set(&range, "PARAMETER", "USERNAME");
    GM_PARAM_list_set(&range, "SIGN", "I");
    GM_PARAM_list_set(&range, "OPTION", "CP");
    GM_PARAM_list_set(&range, "LOW", xbp_text(pattern));
    if (ULVLIST_append(&sent[0].rows, &range, sizeof range) != 1) GM_PARAM_list_clear(&range);
    bool added = true;
    for (int i = 0; i < 4 && added; ++i) {
        std::snprintf(sent[i].name, sizeof sent[i].name, "%s", names[i]);
        if (!request.addTableParm(&sent[i])) {
            BE_COMMON_UpdateError(err, 1, "Failed to add table '%s' to the request", names[i]);
            added = false;
        }
    }
    // All four tables are released before the call is made, whether or not they could be added.
    // This relies on the request having taken their content in addTableParm.
    for (BE_SAPR3_JCO_table& t : sent) BE_COMMON_JCO_table_delete(&t);
    if (!added) return 1;
    if (request.perform(err, 2) != 0) return 1;
    return xbp_read_reply_table(request, "USERLIST", 0, table, true, err) ? 0 : 1;
}

int Xbp::BE_get_dist_list(const char* pattern, int, BE_SAPR3_JCO_table* table, const char* list_type,
                          ULVError* err) {
    const char* type = xbp_text(list_type);
    // Type "P" asks for private lists and "S" for shared ones, with a blank switching the other
    // kind off. Any other type sends both flags empty and leaves the choice to SAP.
    const char* private_flag = "";
    const char* public_flag = "";
    if (std::strcmp(type, "P") == 0) {
        private_flag = "X";
        public_flag = " ";
    } else if (std::strcmp(type, "S") == 0) {
        private_flag = " ";
        public_flag = "X";
    }
    ContRequestBAPIBasic request(GetAccount(), "SO_DLI_LIST_READ_XDL", Get_if_Print_Error());
    request.addStringImportParm("DLI_GENERIC_NAME", xbp_text(pattern));
    request.addStringImportParm("PRIVATE", private_flag);
    request.addStringImportParm("PUBLIC", public_flag);
    if (request.perform(err, 0) != 0) {
        // SAP answers a search without matches with this exception: an empty list, not a failure.
        if (err != nullptr && std::strstr(err->text, "DL_LIST_NO_ENTRIES") != nullptr) return 0;
        return 1;
    }
    return xbp_read_reply_table(request, "DLI_DISPLAY_TAB", 0, table, true, err) ? 0 : 1;
}

int Xbp::BE_ABAP_da_get_write_pgm(const char* arc_object, char* write_pgm, ULVError* err) {
    ContRequestBAPIBasic request(GetAccount(), "/ZORQVANT/DA_GET_WRITE_PGM", Get_if_Print_Error());
    request.addStringImportParm("ARCOBJ", xbp_text(arc_object));
    if (request.perform(err, 1) != 0) return 1;
    if (write_pgm != nullptr) request.getExportParm("WRITE_PROGRAM", write_pgm, 40, nullptr);
    return 0;
}

int Xbp::BE_ABAP_get_arc_obj_list(const char* pattern, BE_SAPR3_JCO_table* table, ULVError* err) {
    ContRequestBAPIBasic request(GetAccount(), "/ZORQVANT/DA_GET_ARC_OBJ_LIST", Get_if_Print_Error());
    request.addStringImportParm("GEN_ARC_OBJ_NAME", xbp_text(pattern));
    if (request.perform(err, 1) != 0) return 1;
    return reply_table_into(request, "ARC_OBJ_TABLE", 0, table, err) ? 0 : 1;
}

int Xbp::BE_ABAP_get_target_servers(BE_SAPR3_JCO_table* table, ULVError* err) {
    ContRequestBAPIBasic request(GetAccount(), "BAPI_XBP_GET_CURR_BP_RESOURCES", Get_if_Print_Error());
    request.addStringImportParm("EXTERNAL_USER_NAME", GetOwner());
    if (request.perform(err, 1) != 0) return 1;
    return xbp_read_reply_table(request, "RESOURCE_INFO", 0, table, true, err) ? 0 : 1;
}

// Finds the address of a job's documentation in two calls, both to the Solution Manager account
// given and not to the object's own. The first call yields the system id that the second needs.
// Each failure replaces the error text with one that names the stage reached. The url buffer must
// have at least one byte, and the address is limited to size - 1 characters.
int Xbp::BE_ABAP_get_job_doc_url(char* url, int size, const char* jobname, const char*,
                                 const char* solman_account, ULVError* err) {
    const char* job = xbp_text(jobname);
    if (url == nullptr || size < 1) {
        BE_COMMON_UpdateError(err, 1, "Failed to obtain job documentation URL for job '%s'", job);
        return 1;
    }
    const char* destination = xbp_text(solman_account);
    char sysid[64] = "";
    {
        ContRequestBAPIBasic info(destination, "RFC_SYSTEM_INFO", Get_if_Print_Error());
        if (info.perform(err, 0) != 0) {
            BE_COMMON_UpdateError(err, 1, "Failed to obtain job documentation for job '%s', RFC_SYSTEM_INFO BAPI failed",
                                  job);
            return 1;
        }
        ULVLIST_handle_typ fields{};
        if (!info.getExportStruct("RFCSI_EXPORT", &fields)) {
            GM_PARAM_list_clear(&fields);
            BE_COMMON_UpdateError(
                err, 1, "Failed to obtain job documentation for job '%s', could not obtain RFCSI_EXPORT and System ID",
                job);
            return 1;
        }
        const int found = GM_PARAM_list_get(&fields, "RFCSYSID", sysid, sizeof sysid);
        GM_PARAM_list_clear(&fields);
        if (found != GM_RC_OK) {
            BE_COMMON_UpdateError(err, 1, "Could not obtain System ID");
            return 1;
        }
    }
    ContRequestBAPIBasic find(destination, "AGS_EJR_FIND_JOBDOC_BY_NAME", Get_if_Print_Error());
    find.addStringImportParm("IV_JOB_NAME", job);
    find.addStringImportParm("IV_MANAGED_SYSTEM", sysid);
    find.addStringImportParm("IV_JOB_COUNT", "");
    find.addStringImportParm("IV_MANAGED_SYSTEM_CIENT", "");
    if (find.perform(err, 0) != 0) {
        BE_COMMON_UpdateError(err, 1, "Failed to obtain job documentation URL for job '%s'", job);
        return 1;
    }
    // The reader writes at most max characters and a NUL: size - 1 keeps it inside the buffer.
    if (!find.getExportParm("EV_URL", url, size - 1, nullptr)) {
        BE_COMMON_UpdateError(err, 1, "Failed to obtain job documentation URL for job '%s'", job);
        return 1;
    }
    // The call can succeed without finding the job, which shows only as an empty address. It is
    // reported as an error so that 0 means there is an address to use.
    if (url[0] == '\0') {
        BE_COMMON_UpdateError(err, 1, "Job '%s' does not exist in Solution Manager", job);
        return 1;
    }
    return 0;
}

int Xbp::BE_ABAP_get_da_session_list(const char* arc_object, BE_SAPR3_JCO_table* table, ULVError* err) {
    ContRequestBAPIBasic request(GetAccount(), "/ZORQVANT/DA_GET_SESSION_LIST", Get_if_Print_Error());
    request.addStringImportParm("ARC_OBJ", xbp_text(arc_object));
    if (request.perform(err, 1) != 0) return 1;
    return reply_table_into(request, "SESSION_TABLE", 0, table, err) ? 0 : 1;
}

// The function name and the names of its two event parameters come from methods, because they
// belong together and depend on the interface in use. A change to one of them needs the matching
// change to the others.
int Xbp::BE_ABAP_raise_event(const char* event_id, const char* event_param, ULVError* err) {
    ContRequestBAPIBasic request(GetAccount(), get_raise_event_function_name(), Get_if_Print_Error());
    request.addStringImportParm(get_event_id_param_name(), xbp_text(event_id));
    request.addStringImportParm(get_event_parm_param_name(), xbp_text(event_param));
    request.addStringImportParm("EXTERNAL_USER_NAME", GetOwner());
    request.addOrdernoRunno(GetOrderno(), GetRunno());
    return request.perform(err, 1) != 0 ? 1 : 0;
}

int Xbp::BE_ABAP_del_obsolete_jobs(ULVError* err) {
    ContRequestBAPIBasic request(GetAccount(), "/ZORQVANT/DEL_OBSOLETE_JOBS", Get_if_Print_Error());
    return request.perform(err, 1) != 0 ? 1 : 0;
}

int Xbp::BE_ABAP_job_spoollist_read(const char* jobname, const char* jobcount, int step_number,
                                    BE_SAPR3_JCO_table* table, ULVError* err) {
    ContRequestBAPIBasic request(GetAccount(), "BAPI_XBP_JOB_SPOOLLIST_READ", Get_if_Print_Error());
    request.addStringImportParm("JOBNAME", xbp_text(jobname));
    request.addStringImportParm("JOBCOUNT", xbp_text(jobcount));
    request.addStringImportParm("EXTERNAL_USER_NAME", GetOwner());
    request.addIntImportParm("STEP_NUMBER", step_number);
    request.addOrdernoRunno(GetOrderno(), GetRunno());
    if (request.perform(err, 1) != 0) return 1;
    return reply_table_into(request, "SPOOL_LIST", 0, table, err) ? 0 : 1;
}

// Reads a page range of one spool request and prefers SPOOL_LIST over SPOOL_LIST_PLAIN. The plain
// table is used both when the first is missing and when it is present without rows. An empty plain
// table is still a success, so a spool without lines returns 0.
int Xbp::BE_ABAP_job_spoollist_chunk_read(const char* jobname, const char* jobcount, int step_number,
                                          const char* spool_request, BE_SAPR3_JCO_table* table, int first_page,
                                          int last_page, ULVError* err) {
    BE_TRACE(4, " %s job '%s' count '%s' step %d: spool request '%s' pages %d to %d", __func__, xbp_text(jobname),
             xbp_text(jobcount), step_number, xbp_text(spool_request), first_page, last_page);
    // Only the first letter counts: "Yes" asks for the raw spool, "y" does not. A parameter file
    // that cannot be read leaves its note in the record and the spool comes plain.
    char raw[32] = "";
    const bool with_raw =
        BE_COMMON_get_data_from_file("DATA\\SAP.dat", "RAW_SPOOL", 31, raw, err) == 0 && raw[0] == 'Y';

    ContRequestBAPIBasic request(GetAccount(), "BAPI_XBP_JOB_READ_SINGLE_SPOOL", Get_if_Print_Error());
    if (with_raw) request.addStringImportParm("RAW", "X");
    request.addStringImportParm("EXTERNAL_USER_NAME", GetOwner());
    request.addIntImportParm("FIRST_PAGE", first_page);
    request.addIntImportParm("LAST_PAGE", last_page);
    request.addStringImportParm("SPOOL_REQUEST", xbp_text(spool_request));
    request.addOrdernoRunno(GetOrderno(), GetRunno());
    if (request.perform(err, 1) != 0) return 1;

    BE_SAPR3_JCO_table scratch{};
    BE_SAPR3_JCO_table* into = table != nullptr ? table : &scratch;
    fresh(into);
    if (request.getExportTable("SPOOL_LIST", into, 0)) {
        if (ULVLIST_count(&into->rows) > 0) {
            if (into == &scratch) BE_COMMON_JCO_table_delete(&scratch);
            return 0;
        }
        BE_TRACE(2, " %s SPOOL_LIST has no rows: reading SPOOL_LIST_PLAIN", __func__);
    } else {
        // This fills the record although the plain table may still deliver the spool, so a return
        // of 0 can come with an error text. Callers must go by the return value.
        BE_COMMON_UpdateError(err, 1,
                              "Failed to retrieve '%s' table from response XML, trying to get spool from table '%s'",
                              "SPOOL_LIST", "SPOOL_LIST_PLAIN");
    }
    // The first read may have left something in the table, so it is released before the same
    // record takes the second one.
    BE_COMMON_JCO_table_delete(into);
    int rc = 0;
    if (!request.getExportTable("SPOOL_LIST_PLAIN", into, 0)) {
        BE_COMMON_JCO_table_delete(into);
        BE_COMMON_UpdateError(err, 1, "Failed to retrieve '%s' table from response XML", "SPOOL_LIST_PLAIN");
        rc = 1;
    }
    if (into == &scratch) BE_COMMON_JCO_table_delete(&scratch);
    return rc;
}

int Xbp::BE_ABAP_job_joblog_read(const char* jobname, const char* jobcount, BE_SAPR3_JCO_table* table, ULVError* err) {
    ContRequestBAPIBasic request(GetAccount(), "BAPI_XBP_JOB_JOBLOG_READ", Get_if_Print_Error());
    request.addStringImportParm("JOBNAME", xbp_text(jobname));
    request.addStringImportParm("JOBCOUNT", xbp_text(jobcount));
    request.addStringImportParm("EXTERNAL_USER_NAME", GetOwner());
    request.addOrdernoRunno(GetOrderno(), GetRunno());
    if (request.perform(err, 1) != 0) return 1;
    return reply_table_into(request, "JOB_PROTOCOL", 0, table, err) ? 0 : 1;
}

// Here the container writes the job log to the given path itself, and only a short answer comes
// back. An answer other than "OK" returns 1 and is traced, but is not put into err.
int Xbp::BE_ABAP_direct_proc_job_joblog_read(const char* jobname, const char* jobcount, const char* sysout_path,
                                             ULVError* err) {
    static const char* const kAction = "QRNSAP_JOB_LOG_READ_REQUEST";
    ULVLIST_handle_typ params{};
    if (!command_params(&params, {{"JOBNAME", jobname}, {"JOBCOUNT", jobcount}, {"SYSOUT_PATH", sysout_path}}, err))
        return 1;
    char answer[kAnswerSize] = "";
    const CommandEnd end = run_command(*this, kAction, &params, true, "REQUEST_RESULT", answer, err);
    GM_PARAM_list_clear(&params);
    if (end == CommandEnd::kFailed) return 1;
    // Without an answer the container is taken to have written the log.
    if (end == CommandEnd::kNoAnswer) return 0;
    if (std::strcmp(answer, "OK") == 0) return 0;
    BE_TRACE_CRIT(" %s job log of '%s' not written: '%s'", __func__, xbp_text(jobname), answer);
    return 1;
}

// Has the container store a spool request as a PDF file. The switch for the default path is a
// number and is turned into text, since the list holds only strings. Unlike the job log command,
// an answer other than "OK" is passed to the caller as the error text.
int Xbp::BE_ABAP_get_spool_as_pdf(const char* jobname, const char* jobcount, const char* sysout_name,
                                  const char* spool_id, int use_default_path, ULVError* err) {
    static const char* const kAction = "QRNSAP_GET_SPOOL_AS_PDF";
    char use_default[16];
    std::snprintf(use_default, sizeof use_default, "%d", use_default_path);
    ULVLIST_handle_typ params{};
    if (!command_params(&params,
                        {{"JOB_NAME", jobname},
                         {"JOB_COUNT", jobcount},
                         {"SYSOUT_NAME", sysout_name},
                         {"SPOOL_ID", spool_id},
                         {"USE_DEFAULT_SPOOL_PATH", use_default}},
                        err))
        return 1;
    char answer[kAnswerSize] = "";
    const CommandEnd end = run_command(*this, kAction, &params, true, "REQUEST_RESULT", answer, err);
    GM_PARAM_list_clear(&params);
    if (end == CommandEnd::kFailed) return 1;
    if (end == CommandEnd::kNoAnswer || std::strcmp(answer, "OK") == 0) return 0;
    // The container's own text says why; the code stays what it was.
    BE_COMMON_UpdateError(err, err != nullptr ? err->code : 1, "%s", answer);
    return 1;
}

// Asks the container to carry out an action on a profile and takes "OK" as success. A reply
// without a result also counts as done, and another answer gives 1 with a trace line only. The
// request lives in an inner block, so it is gone before the list it was built on is cleared.
int Xbp::BE_COMMAND_manage_sap_profile(const char* profile_type, const char* action, const char* profile_id,
                                       ULVError* err) {
    // The values come from a job's request and the body holds them as stored.
    ULVLIST_handle_typ params{};
    GM_PARAM_list_set(&params, "PROFILE_TYPE", escaped(profile_type).c_str());
    GM_PARAM_list_set(&params, "PROFILE_ACTION", escaped(action).c_str());
    GM_PARAM_list_set(&params, "PROFILE_ID", escaped(profile_id).c_str());
    int rc = 0;
    {
        GenericContRequest request("QRNSAP_MANAGE_SAP_PROFILE", GetAccount(), &params);
        request.addOrdernoRunno(GetOrderno(), GetRunno());
        if (request.perform(err, 1) != 0) {
            rc = 1;
        } else {
            char result[1001] = "";
            if (!request_result(request, result, sizeof result)) {
                BE_TRACE_CRIT(" %s %s: no REQUEST_RESULT in the reply; the switch counts as done", "Xbp", __func__);
            } else if (std::strcmp(result, "OK") != 0) {
                BE_TRACE_CRIT(" %s %s: REQUEST_RESULT '%s'", "Xbp", __func__, result);
                rc = 1;
            }
        }
    }
    GM_PARAM_list_clear(&params);
    return rc;
}

// Answers with three codes: 0 when the table is part of the function's interface, 3 when it is
// not, and 1 when that couldn't be found out, be it a failed call, a missing result or an
// unexpected text. prepare_temp_var_table accepts only 0 as a yes.
int Xbp::BE_ABAP_verify_table_in_api(const char* api, const char* table, ULVError* err) {
    // The generic body writes its values as they stand: they are escaped here.
    char api_name[512] = "";
    char table_name[512] = "";
    BE_COMMON_escape_xml(api_name, sizeof api_name, text_or_empty(api));
    BE_COMMON_escape_xml(table_name, sizeof table_name, text_or_empty(table));
    ULVLIST_handle_typ params{};
    ULVLIST_init(&params);
    set_pair(&params, "API_NAME", api_name);
    set_pair(&params, "TABLE_NAME", table_name);
    GenericContRequest req("QRNSAP_VERIFY_TABLE_IN_API", GetAccount(), &params);
    int rc = 1;
    if (req.perform(err, 1) == 0) {
        static const char* const kPath[] = {"BODY", "REQUEST_RESULT", nullptr};
        char result[1000] = "";
        if (!req.getTextElemByPath(kPath, result, sizeof result))
            BE_TRACE(1, " no REQUEST_RESULT for table '%s' of '%s'", text_or_empty(table), text_or_empty(api));
        else if (std::strcmp(result, "OK") == 0)
            rc = 0;
        else if (std::strcmp(result, "NOTFOUND") == 0)
            rc = 3;
        else
            BE_TRACE(1, " table '%s' of '%s': unexpected answer '%s'", text_or_empty(table), text_or_empty(api), result);
    }
    GM_PARAM_list_clear(&params);
    return rc;
}

// Asks the container which step of a job failed. A reply without FAILED_STEP gives 0 and leaves
// the buffer untouched, so the caller has to preset it to notice. The buffer must hold kAnswerSize
// bytes, because that is the limit the copy uses.
int Xbp::BE_ABAP_direct_proc_get_failed_step(const char* jobname, const char* jobcount, char* step, ULVError* err) {
    static const char* const kAction = "QRNSAP_JOB_LOG_GET_FAILED_STEP_REQUEST";
    ULVLIST_handle_typ params{};
    if (!command_params(&params, {{"JOBNAME", jobname}, {"JOBCOUNT", jobcount}}, err)) return 1;
    char answer[kAnswerSize] = "";
    const CommandEnd end = run_command(*this, kAction, &params, false, "FAILED_STEP", answer, err);
    GM_PARAM_list_clear(&params);
    if (end == CommandEnd::kFailed) return 1;
    // The caller's text holds at most 999 characters, as the answer does.
    if (end == CommandEnd::kAnswered && step != nullptr) BE_COMMON_copy_cut(step, kAnswerSize, answer);
    return 0;
}

int Xbp::BE_ABAP_get_qid_list(const char* pattern, BE_SAPR3_JCO_table* table, ULVError* err) {
    ContRequestBAPIBasic request(GetAccount(), "/ZORQVANT/GET_QID_LIST", Get_if_Print_Error());
    request.addStringImportParm("GEN_SESSION_NAME", xbp_text(pattern));
    request.addStringImportParm("CLIENT", GetClient());
    request.addOrdernoRunno(GetOrderno(), GetRunno());
    if (request.perform(err, 1) != 0) return 1;
    return reply_table_into(request, "QID_TABLE", 0, table, err) ? 0 : 1;
}

// Returning 0 lets BE_ABAP_job_open finish as successful with the created flag still set. The
// class itself does nothing more about the job class than send it when the job is opened.
int Xbp::BE_XBP_jobclass_handle(const char*, const char*, const char*, int*, ULVError*) { return 0; }

// Adds a step to a job with the settings of a step read earlier. The values are already in the
// form SAP uses, so they skip checked_value and its defaults. A step that was added but whose
// extended print parameters fail afterwards stays in the job, and the failure is returned.
int Xbp::BE_ABAP_copy_abap_step(const char* jobname, const char* jobcount, int step_number, BE_SAPR3_job_step* step,
                                ULVError* err) {
    if (step == nullptr) {
        BE_COMMON_UpdateError(err, 1, "No step to copy into job '%s'", xbp_text(jobname));
        return 1;
    }
    char lines[16];
    char columns[16];
    std::snprintf(lines, sizeof lines, "%d", step->Linct);
    std::snprintf(columns, sizeof columns, "%d", step->Linsz);
    // Every key is sent, an empty field too: the copy takes the source step's settings whole.
    const struct {
        const char* key10;
        const char* key20;
        const char* value;
        bool archive;
    } fields[] = {
        {"COPIES", "PRCOP", step->Prcop, false},          {"DESTIN", "PDEST", step->Pdest, false},
        {"PRINTIMM", "PRIMM", step->Primm, false},        {"RELEASE", "PRREL", step->Prrel, false},
        {"PRIARCMODE", "ARMOD", step->Armod, false},      {"SHOWPASSWD", "PRBER", step->Prber, false},
        {"SAPBANNER", "PRSAP", step->Prsap, false},       {"BANNERPAGE", "PRBIG", step->Prbig, false},
        {"EXPIRATION", "PEXPI", step->Pexpi, false},      {"PRINTRECIP", "PRREC", step->Prrec, false},
        {"NUMLINES", "LINCT", lines, false},              {"NUMCOLUMNS", "LINSZ", columns, false},
        {"SAP_OBJECT", "SAP_OBJECT", step->Sapobject, true}, {"OBJECT", "AR_OBJECT", step->Arobject, true},
        {"INFO", "INFO", step->Info, true},
    };
    // The same version test as in read_step_params picks between the two key names. The names in
    // the table above have to match those in kStepParams, or copied and created steps would send
    // different keys.
    const bool xbp10 = std::strcmp(text_or_empty(GetXbpVer()), "XBP10") == 0;
    ULVLIST_handle_typ print_params{};
    ULVLIST_handle_typ archive_params{};
    ULVLIST_init(&print_params);
    ULVLIST_init(&archive_params);
    for (const auto& f : fields)
        set_pair(f.archive ? &archive_params : &print_params, xbp10 ? f.key10 : f.key20, f.value);
    // These fields have a fixed width and may be filled to the last character without a NUL.
    // Limiting the length keeps the read inside the field.
    const std::string program(step->Program, strnlen(step->Program, 40));
    const std::string variant(step->Parameter, strnlen(step->Parameter, 14));
    const std::string user(step->Authcknam, strnlen(step->Authcknam, 12));
    // The step number 0 is never sent, since "ADD" leaves it out. The real number is used only for
    // the extended print parameters below.
    const int rc = job_add_or_modify_abap_step(jobname, jobcount, user.c_str(), program.c_str(), variant.c_str(),
                                               step->Language, &print_params, &archive_params, 0, "ADD", nullptr, err);
    GM_PARAM_list_clear(&print_params);
    GM_PARAM_list_clear(&archive_params);
    if (rc != 0) return rc;
    return BE_XBP_ext_print_params(jobname, jobcount, step_number, step, err);
}

// The new job's number goes out as JOBCOUNT and the source's as ORIGINAL_JOBCOUNT. The arguments
// come in the opposite order, so take care not to swap them. The job name is the same for both.
int Xbp::BE_ABAP_copy_recip_obj(const char* jobname, const char* src_jobcount, const char* new_jobcount,
                                ULVError* err) {
    ContRequestBAPIBasic request(GetAccount(), "/ZORQVANT/COPY_RECIP_OBJ", Get_if_Print_Error());
    request.addStringImportParm("JOBNAME", xbp_text(jobname));
    request.addStringImportParm("JOBCOUNT", xbp_text(new_jobcount));
    request.addStringImportParm("ORIGINAL_JOBCOUNT", xbp_text(src_jobcount));
    return request.perform(err, 1) != 0 ? 1 : 0;
}

int Xbp::BE_XBP_special_confirm_jobs(const char*, BE_SAPR3_JCO_table*, ULVError*) {
    BE_TRACE(1, " %s", kNoSupport);
    return 0;
}

// Flags "I" and "C" of BE_ABAP_confirm_one_job end up here. The result is 0 with a trace line, so
// the caller sees success although nothing was confirmed.
int Xbp::BE_XBP_special_confirm_one_job(const char*, const char*, const char*, ULVError*) {
    BE_TRACE(1, " %s", kNoSupport);
    return 0;
}

int Xbp::BE_XBP_add_mask_print_and_arc_params(ULVLIST_handle_typ*, ULVLIST_handle_typ*) { return 0; }

int Xbp::BE_XBP_modify_criteria_table(const char*, const char*, BE_SAPR3_JCO_table*, ULVError*) {
    BE_TRACE_CRIT("ACTION NOT SUPPORTED Xbp::BE_XBP_modify_criteria_table was called");
    return 0;
}

// Leaves the number and the table as they are. BE_ABAP_job_children_get then finds no rows and
// sets its counts to 0, so with this version a job simply has no children.
int Xbp::BE_XBP_job_children_get(const char*, const char*, const char*, int*, BE_SAPR3_JCO_table*, ULVError*) {
    BE_TRACE(4, " %s Xbp::BE_XBP_job_children_get : ACTION NOT SUPPORTED", __func__);
    return 0;
}

// Returns failure, unlike the other unsupported actions, because its caller needs the states and
// would otherwise read an empty table as an answer. The record is not filled here;
// child_status_walk adds the text.
int Xbp::BE_XBP_job_list_status_get(BE_SAPR3_JCO_table*, BE_SAPR3_JCO_table*, ULVError*) {
    BE_TRACE_CRIT(" %s Xbp::BE_XBP_job_list_status_get : ACTION NOT SUPPORTED", __func__);
    return 1;
}

// Refreshes a whole list of tracked jobs with one bulk query: it builds a table of names and
// numbers, sends it, then walks the reply and the list side by side. Row n of the reply has to
// describe job n of the list, and any mismatch ends the query with 1. Jobs handled before that
// keep their new status. A reply shorter than the list leaves the remaining jobs unchanged without
// an error.
int Xbp::track_list_query(ULVLIST_handle_typ* jobs, bool with_owner, ULVError* err) {
    ContRequestBAPIBasic req(GetAccount(), get_track_list_function_name(), Get_if_Print_Error());
    if (jobs == nullptr || ULVLIST_reset(jobs) != GM_RC_OK) {
        BE_COMMON_UpdateError(err, 1, "Reset of track list failed");
        return 1;
    }
    // The table has the same name in the request and in the reply, so this one value serves both.
    const char* name = get_job_list_param_name();
    BE_SAPR3_JCO_table request{};
    BE_COMMON_copy_cut(request.name, sizeof request.name, name);
    RowTail tail(&request);
    void* data = nullptr;
    std::uint32_t len = 0;
    // A walk that fails part-way sends the rows built so far.
    while (ULVLIST_next_ptr(jobs, &data, &len) == GM_RC_OK && len >= sizeof(BE_TRACK_job)) {
        const auto* job = static_cast<const BE_TRACK_job*>(data);
        // The fields of a tracked job may be full without a closing NUL, so the copy is limited to
        // their size and the string adds the NUL.
        const std::string jobname(job->jobname, strnlen(job->jobname, sizeof job->jobname));
        const std::string jobcount(job->jobcount, strnlen(job->jobcount, sizeof job->jobcount));
        ULVLIST_handle_typ fields{};
        if (!job_row(&fields, jobname.c_str(), jobcount.c_str())) {
            GM_PARAM_list_clear(&fields);
            BE_COMMON_JCO_table_delete(&request);
            return 1;
        }
        if (!tail.add(&fields)) {
            GM_PARAM_list_clear(&fields);
            BE_COMMON_JCO_table_delete(&request);
            BE_COMMON_UpdateError(err, 1, "Failed to insert new row into SAP Bulk Query table");
            return 1;
        }
    }
    if (!req.addTableParm(&request)) {
        BE_COMMON_JCO_table_delete(&request);
        BE_COMMON_UpdateError(err, 1, "Failed to add '%s' table as table parameter", name);
        return 1;
    }
    if (with_owner) req.addStringImportParm("EXTERNAL_USER_NAME", GetOwner());
    const int performed = req.perform(err, 1);
    BE_COMMON_JCO_table_delete(&request);
    if (performed != 0) {
        BE_COMMON_UpdateError(err, 1, "track_list: Failed to execute Bulk Query");
        return 1;
    }
    BE_SAPR3_JCO_table reply{};
    if (!req.getExportTable(name, &reply, 0)) {
        BE_COMMON_JCO_table_delete(&reply);
        BE_COMMON_UpdateError(err, 1, "Failed to retrieve '%s' table from response XML", name);
        return 1;
    }
    // The first walk left the list at its end. It has to go back to the start so that the first
    // reply row meets the first job.
    if (ULVLIST_reset(jobs) != GM_RC_OK) {
        BE_COMMON_JCO_table_delete(&reply);
        BE_COMMON_UpdateError(err, 1, "Reset of track list failed After query execution");
        return 1;
    }
    ULVLIST_reset(&reply.rows);
    void* row_data = nullptr;
    while (ULVLIST_next_ptr(&reply.rows, &row_data, &len) == GM_RC_OK) {
        if (ULVLIST_next_ptr(jobs, &data, &len) != GM_RC_OK || len < sizeof(BE_TRACK_job)) break;
        auto* row = static_cast<ULVLIST_handle_typ*>(row_data);
        auto* job = static_cast<BE_TRACK_job*>(data);
        // The name is padded to 32 characters so that it matches a tracked name stored with or
        // without trailing blanks: "ABC" becomes "ABC" and 29 blanks, which agrees with "ABC" as
        // well as "ABC  ". The comparison below runs only over the length of the tracked field.
        char padded[33];
        std::snprintf(padded, sizeof padded, "%-32.32s", xbp_text(row_field(row, "JOBNAME")));
        char count[9];
        std::snprintf(count, sizeof count, "%.8s", xbp_text(row_field(row, "JOBCOUNT")));
        if (std::strncmp(count, job->jobcount, strnlen(job->jobcount, sizeof job->jobcount)) != 0 ||
            std::strncmp(padded, job->jobname, strnlen(job->jobname, sizeof job->jobname)) != 0) {
            BE_COMMON_JCO_table_delete(&reply);
            BE_COMMON_UpdateError(err, 1, "Mismatch in track list");
            return 1;
        }
        // Copied before BE_XBP_get_stat gets the record, as that call may write to it. The
        // messages and the follow-up calls below then still name the job that was asked for.
        const std::string jobname(job->jobname, strnlen(job->jobname, sizeof job->jobname));
        const std::string jobcount(job->jobcount, strnlen(job->jobcount, sizeof job->jobcount));
        if (BE_XBP_get_stat(job, row, err) != 0) {
            BE_COMMON_JCO_table_delete(&reply);
            BE_COMMON_UpdateError(err, 1, "Fail to get status for jobname=<%s>, jobcount=<%s>", jobname.c_str(),
                                  jobcount.c_str());
            return 1;
        }
        // Single-job failures below never fail the query nor touch the caller's record.
        ULVError own{};
        // Must follow BE_XBP_get_stat, which brings the status up to date. A job found intercepted
        // is released at once, without a target server, and keeps "I" until a later query shows
        // its new state.
        if (std::strcmp(job->sapr3_job_status, "I") == 0 &&
            BE_ABAP_release_intercepted(jobname.c_str(), jobcount.c_str(), "", &own) != 0)
            BE_TRACE_CRIT("Failed to release intercepted jobname=<%s>, jobcount=<%s>", jobname.c_str(),
                          jobcount.c_str());
        // Clears what a failed release left, so that the trace below shows only the text of the
        // child check. That check can set the status just read back to "R".
        own = ULVError{};
        if (BE_ABAP_detect_child(jobname.c_str(), jobcount.c_str(), job->sapr3_job_status, job->detect_child, &own) !=
            0)
            BE_TRACE_CRIT("Failed to detect children of jobname=<%s>, jobcount=<%s>: %s", jobname.c_str(),
                          jobcount.c_str(), own.text);
    }
    BE_COMMON_JCO_table_delete(&reply);
    return 0;
}

// ---- Temporary variants

int Xbp::get_var_optional_field(AttrList* request, const char* key, char* value, int max, ULVError* err) {
    char* found = nullptr;
    const int rc = BE_COMMON_get_value(request, key, &found, max, 'O', err);
    if (rc == 0) {
        // The limit counts characters, so the caller's buffer must have max + 1 bytes.
        BE_COMMON_copy_cut(value, static_cast<std::size_t>(max) + 1, found);
        return 0;
    }
    // An absent key leaves the buffer alone, so the default the caller put there stays in force.
    if (rc == 3) return 0;
    BE_COMMON_UpdateError(err, 1, ">>>ERROR: The keyword '%s' was not found.", key);
    return 1;
}

// Looks up one attribute of a variant parameter under two spellings. Step 1, group 5 and key NAME
// are tried as SAPR3-STEP-S01-VAR-P005-NAME first and SAPR3-STEP-S01-VAR-P05-NAME next, so the
// three-digit form wins when both exist. last_key holds the name tried last, for use in messages.
// Not finding either spelling is a success with present false, while other lookup errors give 1.
int Xbp::variant_group_value(AttrList* request, int step, int group, const char* key, int max,
                             bool two_digit_mandatory, std::string& value, bool& present, std::string& last_key,
                             ULVError* err) {
    char name[128];
    for (int digits : {3, 2}) {
        std::snprintf(name, sizeof name, "SAPR3-STEP-S%02d-VAR-P%0*d-%s", step, digits, group, key);
        last_key = name;
        // Only the second spelling can be mandatory. Asking for the first in that mode would
        // report a missing attribute before the other form had its turn.
        const char mode = digits == 2 && two_digit_mandatory ? 'M' : 'O';
        char* found = nullptr;
        const int rc = BE_COMMON_get_value(request, name, &found, max, mode, err);
        if (rc == 0) {
            value = found != nullptr ? found : "";
            present = true;
            return 0;
        }
        if (rc != 3) return 1;
    }
    value.clear();
    present = false;
    return 0;
}

// Turns the numbered VAR-TMP attributes of a step into the rows of a selection table and writes a
// readable listing of them to the job output. An invalid entry returns 1 with the rows built so
// far still in the table, which the caller releases. The name given to the table is what later
// marks it as a temporary variant when the step is sent.
int Xbp::prepare_temp_var_table(AttrList* request, int step, BE_SAPR3_JCO_table* table, ULVError* err) {
    // The probe for SELINFO_L has its own record, because a failed probe only means that the
    // shorter SELINFO is used and must not appear as an error of the step.
    ULVError asked{};
    const bool long_table = BE_ABAP_verify_table_in_api("BAPI_XBP_JOB_ADD_ABAP_STEP", "SELINFO_L", &asked) == 0;
    BE_COMMON_copy_cut(table->name, sizeof table->name, long_table ? "SELINFO_L" : "SELINFO");

    std::string text;
    bool text_full = false;
    auto add_text = [&](const std::string& line) {
        if (text_full) return;
        // The 2 keeps room for the two line ends added after the loop, so the text stays within
        // the limit. The first line that doesn't fit closes the listing for good; a shorter one
        // after it isn't added, which avoids gaps. The rows for SAP are not affected.
        if (text.size() + line.size() + 2 > kTempVariantTextMax) {
            text_full = true;
            BE_TRACE(1, " the listing of the temporary variant of step %d stops at %zu bytes", step, text.size());
            return;
        }
        text += line;
    };
    std::string program;
    bool present = false;
    // The program name is only needed for the heading, so the return code is not used and the
    // table is built without a heading when the name can't be read.
    read_attr(request, step_attr(step, "PROGRAM"), 40, 'M', program, present, err);
    if (present) {
        char heading[256];
        std::snprintf(heading, sizeof heading, "Temporary Variant Parameters for Step number: %d (Program: %s)\n", step,
                      program.c_str());
        add_text(heading + std::string(72, '-') + "\n");
    }

    bool found = false;
    // Parameters are numbered from 1, and the first missing NAME ends the loop. With P001, P002
    // and P004 in the request, only the first two are used.
    for (int p = 1;; ++p) {
        char prefix[64];
        std::snprintf(prefix, sizeof prefix, "VAR-TMP-P%03d-", p);
        auto key = [&](const char* field) { return step_attr(step, (std::string(prefix) + field).c_str()); };

        char* value = nullptr;
        int rc = BE_COMMON_get_value(request, key("NAME").c_str(), &value, 8, 'O', err);
        if (rc == 3) break;
        std::string name = rc == 0 && value != nullptr ? value : "";
        to_upper(name);
        unpad(name);

        std::string type;
        // A parameter that has a name must have a type as well, since the type decides which
        // fields are read and how the row looks. A missing one fails the whole variant.
        if (read_attr(request, key("TYPE"), 9, 'O', type, present, err) != 0 || !present) return 1;
        found = true;

        // A single blank is the default for each field, so an attribute missing from the request
        // is sent as a blank, not as empty text. Each buffer is one byte larger than the limit
        // passed to the lookups below.
        char val[215] = " ";
        char sign[2] = " ";
        char option[3] = " ";
        char low[215] = " ";
        char high[215] = " ";
        if (type != "Range" && get_var_optional_field(request, key("VALUE").c_str(), val, 214, err) != 0) return 1;
        char line[1024];
        if (type == "Simple") {
            add_row(table, {{"SELNAME", name}, {"LOW", val}, {"KIND", "P"}});
            std::snprintf(line, sizeof line, "Parameter %d:\t(%s)\t%s=%s\n", p, type.c_str(), name.c_str(), val);
            add_text(line);
            continue;
        }
        if (get_var_optional_field(request, key("SIGN").c_str(), sign, 1, err) != 0) return 1;
        if (get_var_optional_field(request, key("OPTION").c_str(), option, 2, err) != 0) return 1;
        std::string up_sign = sign;
        std::string up_option = option;
        to_upper(up_sign);
        to_upper(up_option);
        if (type == "Selection") {
            std::string selection = val;
            // A selection is meant as a pattern, so "AB" with option CP becomes "AB*". EQ and NE
            // compare exact values and leave the text alone, and a "*" already at the end is not
            // doubled.
            if (up_option != "EQ" && up_option != "NE" && (selection.empty() || selection.back() != '*'))
                selection += '*';
            add_row(table, {{"SELNAME", name}, {"SIGN", up_sign}, {"OPTION", up_option}, {"KIND", "S"},
                            {"LOW", selection}});
            std::snprintf(line, sizeof line, "Parameter %d:\t(%s)\t%s=%s,%s,%s\n", p, type.c_str(), name.c_str(),
                          trim_both(up_sign).c_str(), trim_both(up_option).c_str(), selection.c_str());
            add_text(line);
            continue;
        }
        if (get_var_optional_field(request, key("LOW").c_str(), low, 214, err) != 0) return 1;
        if (get_var_optional_field(request, key("HIGH").c_str(), high, 214, err) != 0) return 1;
        // Simple and Selection have left the loop body by now, so only Range may go on. It takes
        // LOW and HIGH instead of VALUE, and any other type is refused by name.
        if (type != "Range") {
            BE_COMMON_UpdateError(err, 1, "type '%s' is not supported", type.c_str());
            return 1;
        }
        add_row(table, {{"SELNAME", name}, {"SIGN", up_sign}, {"OPTION", up_option}, {"LOW", low}, {"HIGH", high},
                        {"KIND", "S"}});
        std::snprintf(line, sizeof line, "Parameter %d:\t(%s)\t%s=%s,%s,%s ==> %s\n", p, type.c_str(), name.c_str(),
                      trim_both(up_sign).c_str(), trim_both(up_option).c_str(), low, high);
        add_text(line);
    }
    // A step without such parameters is no error: the table keeps its name but has no rows, and no
    // listing is written.
    if (!found) return 0;
    text += "\n\n";
    char path[BE_COMMON_PATH_SIZE] = "";
    BE_COMMON_build_sysout_name(path, request, 0);
    // Writing the listing is a convenience for the reader of the job output. Its error goes into a
    // record of its own and is dropped, so a full disk or a missing path doesn't stop the step.
    ULVError written{};
    if (path[0] != '\0') BE_COMMON_update_sysout(path, text.c_str(), &written);
    return 0;
}
