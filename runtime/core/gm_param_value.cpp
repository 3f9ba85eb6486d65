// Value lists, delimited lists, the CONFIG switches and the communication options.
#include <cctype>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "runtime/core/gm_param.h"
#include "runtime/core/gm_param_internal.h"
#include "runtime/core/gm_str.h"
#include "runtime/core/os_diag.h"
#include "runtime/core/os_diag_format.h"
#include "runtime/core/ulv_private.h"
#include "runtime/os/os_file.h"

using namespace gm_param;

namespace {

// The delimiter in force: NULL means '|'; anything but one character is refused.
bool delimiter_of(const char* delimiter, char* d) {
    if (delimiter == nullptr) {
        *d = '|';
        return true;
    }
    // The empty string is tested first, so delimiter[1] is read only when there is a first
    // character. "" and "||" are both refused, "|" passes.
    if (delimiter[0] == '\0' || delimiter[1] != '\0') return false;
    *d = delimiter[0];
    return true;
}

// Without trailing blanks and leading white space.
std::string trimmed(const char* s) {
    while (*s != '\0' && std::isspace(static_cast<unsigned char>(*s))) ++s;
    // Measured after the leading skip, so a string of white space only gives 0 here and an empty
    // result. The cut at the end takes blanks only; a trailing tab or newline stays.
    std::size_t n = std::strlen(s);
    while (n > 0 && s[n - 1] == ' ') --n;
    return std::string(s, n);
}

// Works byte by byte; the cast to unsigned char is needed because std::toupper is undefined for
// negative char values.
void upper(std::string& s) {
    for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
}

// The wrapped list with the blanks around its delimiters dropped, as the entry test sees it: at
// a delimiter the blanks before it are dropped and those after it skipped; the character after
// them is copied as it is.
std::string normalised_for_test(const std::string& w, char d) {
    std::string out;
    out.reserve(w.size());
    std::size_t i = 0;
    while (i < w.size()) {
        if (w[i] != d) {
            out += w[i++];
            continue;
        }
        while (!out.empty() && out.back() == ' ') out.pop_back();
        out += w[i++];
        while (i < w.size() && w[i] == ' ') ++i;
        // With '|' as delimiter, "|A | B|" becomes "|A|B|": the blank before the middle delimiter
        // is popped from out, the one after it is skipped, and B is copied here without being
        // tested.
        if (i < w.size()) out += w[i++];
    }
    return out;
}

// The wrapped list with every blank next to a delimiter dropped (the blanks inside entries stay).
std::string normalised(const std::string& w, char d) {
    std::string out;
    out.reserve(w.size());
    for (std::size_t i = 0; i < w.size(); ++i) {
        // Blanks before the delimiter are already in out and are popped from there, those after it
        // are skipped by moving i. "| A B | C |" becomes "|A B|C|".
        if (w[i] == d) {
            while (!out.empty() && out.back() == ' ') out.pop_back();
            out += d;
            while (i + 1 < w.size() && w[i + 1] == ' ') ++i;
        } else {
            out += w[i];
        }
    }
    return out;
}

// Copies a list result into the caller's string when it fits the list limit.
int store_list(char* list, const std::string& value) {
    // The list must have room for GM_PARAM_DLIST_MAX characters and the NUL. A longer result is
    // refused before the copy, so the caller's old list stays whole.
    if (value.size() > static_cast<std::size_t>(GM_PARAM_DLIST_MAX)) return GM_RC_FAIL;
    std::memcpy(list, value.c_str(), value.size() + 1);
    return GM_RC_OK;
}

// Shared body of the two loaders: cuts value at any of the separator characters and hands each
// piece to parse_into, which adds to list. A refused argument returns before the list is touched.
int load_values(ULVLIST_handle_typ* list, const char* value, const char* separators, bool option1,
                bool force_upper) {
    if (list == nullptr) return GM_RC_FAIL;
    if (value == nullptr) {
        OS_DIAG_TRACE(5, "Value is NULL.");
        return GM_RC_FAIL;
    }
    if (separators == nullptr || separators[0] == '\0') {
        OS_DIAG_TRACE(5, "Separator is empty.");
        return GM_RC_FAIL;
    }
    // Refusing longer values here guarantees that the copy below, one byte larger than the limit,
    // holds the whole value.
    if (std::strlen(value) > static_cast<std::size_t>(GM_PARAM_DLIST_ENTRY_MAX)) {
        OS_DIAG_TRACE(5, "Value too long: %d", static_cast<int>(std::strlen(value)));
        return GM_RC_FAIL;
    }
    char copy[GM_PARAM_DLIST_ENTRY_MAX + 1];
    GM_STR_copy_cut(copy, sizeof copy, value);
    // The whole value is shown only when none of its pieces holds a private key.
    bool secret = false;
    // A first pass cuts the value in the same way as the second one below, but only reads the
    // keys: the decision to hide must be made before anything is traced.
    for (const char* p = copy; *p != '\0';) {
        std::size_t skip = std::strspn(p, separators);
        p += skip;
        std::size_t n = std::strcspn(p, separators);
        if (n == 0) break;
        std::string piece(p, n);
        std::size_t k = piece.find_first_not_of(" \t");
        // The key runs from the first character that is no blank or tab up to a blank, '=' or tab:
        // " KEY = 5" gives "KEY". Without such an end npos - k is still at least the remaining
        // length, so substr takes the rest.
        std::string key = k == std::string::npos ? "" : piece.substr(k, piece.find_first_of(" =\t", k) - k);
        if (ULVAPI_UTILS_is_private_name(key.c_str())) secret = true;
        p += n;
    }
    OS_DIAG_TRACE(5, "Value:'%s', sep='%s'", secret ? ULVAPI_UTILS_PRIVATE_TEXT : value, separators);
    ULVLIST_init(list);
    // Kept outside the loop and passed by address, so that what parse_into leaves in it carries
    // over from one piece to the next.
    ULVLIST_node* tail = nullptr;
    char* p = copy;
    while (*p != '\0') {
        p += std::strspn(p, separators);
        std::size_t n = std::strcspn(p, separators);
        // Only separators were left, as after the last piece of "A;;" with ';' as separator.
        if (n == 0) break;
        // The piece is ended in place, inside the copy, so that it can be passed on as a string
        // without another buffer.
        char saved = p[n];
        p[n] = '\0';
        // One private key hides every piece, not only its own.
        OS_DIAG_TRACE(5, "Value: '%s'", secret ? ULVAPI_UTILS_PRIVATE_TEXT : p);
        (void)parse_into(list, p, option1, force_upper, &tail, nullptr);
        // The separator must be put back before p moves on to it; a NUL left there would end the
        // loop after the first piece.
        p[n] = saved;
        p += n;
    }
    // The results of parse_into are not looked at, so OK means that the arguments were usable. An
    // empty value also gets here, with a list that was only initialised.
    return GM_RC_OK;
}

// COMMOPT of CONFIG ("SSL=N" when the key is missing) into value (GM_PARAM_GET_SIZE bytes).
void read_commopt(char* value) {
    // The default goes in first because the result of GM_PARAM_get is not checked; the callers go
    // on with whatever value holds.
    std::strcpy(value, "SSL=N");
    GM_PARAM_get("CONFIG", "COMMOPT", value);
}

// The first entry of the list, trimmed and upper-cased ("" for an empty list).
std::string primary_of(const char* list) {
    // Runs one step of the list walk. That step skips leading delimiters, so "|ssl=y|HTTPS" gives
    // "SSL=Y".
    GM_PARAM_list_state state{};
    GM_PARAM_delimited_list_reset(list, "|", &state);
    char entry[GM_PARAM_GET_SIZE] = "";
    if (GM_PARAM_delimited_list_next_entry(list, "|", &state, entry) != GM_RC_OK) entry[0] = '\0';
    std::string p = entry;
    upper(p);
    return p;
}

// Case-sensitive: the callers pass text that has been upper-cased before.
bool starts_with_ssl(const char* value) { return std::strncmp(value, "SSL=", 4) == 0; }

// Whether COMMOPT holds the option (or, with primary_only, has it first).
bool commopt_holds(const char* function, const char* option, int primary_only) {
    OS_DIAG_TRACE(4, "%s: primary_only=%d", function, primary_only);
    char list[GM_PARAM_GET_SIZE];
    read_commopt(list);
    // primary_of returns upper case, so option must be given in upper case to match here. The
    // search over the whole list ignores case instead.
    if (primary_only != 0) return primary_of(list) == option;
    return GM_PARAM_delimited_list_entry_exist(list, "|", option, 1) == GM_RC_OK;
}

const char* on_off(bool on) { return on ? "enabled" : "disabled"; }

// Reads a CONFIG key in upper case into value, which needs GM_PARAM_GET_SIZE bytes. False means
// that the key could not be read, and the switches then keep their default.
bool config_upper(const char* key, char* value) {
    value[0] = '\0';
    if (GM_PARAM_get("CONFIG", key, value) != GM_RC_OK) return false;
    GM_STR_to_upper(value);
    return true;
}

}  // namespace

// ---- Value lists and getters

int GM_PARAM_load_valuelist(ULVLIST_handle_typ* list, const char* value, const char* separators) {
    return load_values(list, value, separators, false, true);
}

int GM_PARAM_load_valuelist_option1(ULVLIST_handle_typ* list, const char* value, const char* separators,
                                    int force_upper_case) {
    return load_values(list, value, separators, true, force_upper_case != 0);
}

// Writes the keys of the list, joined by the separator; the values are only traced. Entries A=1
// and B=2 with "," give "A,B". The caller's buffer needs GM_PARAM_DLIST_ENTRY_MAX + 1 bytes.
int GM_PARAM_save_valuelist(ULVLIST_handle_typ* list, char* out, const char* separator) {
    if (list == nullptr || out == nullptr) {
        OS_DIAG_TRACE(5, "List is invalid.");
        return GM_RC_FAIL;
    }
    // Without a separator the keys are run together.
    if (separator == nullptr) separator = "";
    std::string text;
    // The walk uses a copy of the handle, so resetting and advancing it does not change the
    // caller's handle.
    ULVLIST_handle_typ walk = *list;
    ULVLIST_reset(&walk);
    char* key = nullptr;
    char* value = nullptr;
    bool first = true;
    while (GM_PARAM_list_next(&walk, &key, &value) == GM_RC_OK) {
        OS_DIAG_TRACE(6, "Key: '%s', Val: '%s'", key, shown(nullptr, key, value));
        // The separator counts from the second key on. The check comes before the append, and out
        // is filled only after the loop, so a list that is too long leaves out as it was.
        std::size_t grow = (first ? 0 : std::strlen(separator)) + std::strlen(key);
        if (text.size() + grow > static_cast<std::size_t>(GM_PARAM_DLIST_ENTRY_MAX)) {
            OS_DIAG_TRACE(5, "Failed to create string list. ");
            return GM_RC_FAIL;
        }
        if (!first) text += separator;
        text += key;
        first = false;
    }
    std::memcpy(out, text.c_str(), text.size() + 1);
    return GM_RC_OK;
}

// Gives the default when the key can't be read or its number is negative, so -1 is free to be used
// as a "not set" default. Text without a leading number counts as 0, not as the default: "12x"
// gives 12, "abc" gives 0.
int GM_PARAM_get_int_by_name(const char* table, const char* key, int default_value) {
    static const char* const kFunction = "GM_PARAM_get_int_by_name";
    char value[GM_PARAM_GET_SIZE] = "";
    if (GM_PARAM_get(table, key, value) != GM_RC_OK || std::atoi(value) < 0) {
        OS_DIAG_TRACE(4, "%s default value will be used for the varible: %s", kFunction, key != nullptr ? key : "");
        return default_value;
    }
    return std::atoi(value);
}

// Takes the version from FIX_NUMBER, or from FD_NUMBER when the first is missing or "0", and
// returns what follows the first dot: "6.3.1" gives "3.1". A value without a dot is an error.
int GM_PARAM_get_agent_version(char* out, std::size_t size) {
    static const char* const kFunction = "GM_PARAM_get_agent_version";
    if (out == nullptr || size == 0) return GM_RC_FAIL;
    char value[GM_PARAM_GET_SIZE] = "";
    int rc = GM_PARAM_get("CONFIG", "FIX_NUMBER", value);
    // The "0" must be cleared along with the fallback, so that it can't be taken for the value of
    // FD_NUMBER.
    if (rc != GM_RC_OK || std::strcmp(value, "0") == 0) {
        value[0] = '\0';
        rc = GM_PARAM_get("CONFIG", "FD_NUMBER", value);
    }
    if (rc != GM_RC_OK) {
        OS_DIAG_trace("%s Cannot obtain agent version", kFunction);
        return GM_RC_FAIL;
    }
    const char* dot = std::strchr(value, '.');
    if (dot == nullptr) {
        OS_DIAG_trace("%s Wrong agent version format: '%s'", kFunction, value);
        return GM_RC_FAIL;
    }
    // The result is cut to the caller's size, since the value read may be longer than out.
    GM_STR_copy_cut(out, size, dot + 1);
    return GM_RC_OK;
}

// ---- Switches

int GM_PARAM_is_watchdog_on() {
    // On unless one of two things turns it off: a configuration file of this name, or the CONFIG
    // key of the same name set to N. The file is looked for first.
    char name[OS_FILE_PATH_SIZE] = "WATCHDOG_ENABLED";
    char fullname[OS_FILE_PATH_SIZE] = "";
    char filename[OS_FILE_PATH_SIZE] = "";
    bool on = true;
    if (OS_FILE_build_filetype(name, 0, fullname, filename, OS_FILE_TYPE_FLAG_CFG) == GM_RC_OK) {
        std::uint32_t size = 0;
        int spare = 0;
        char created[OS_FILE_CDATE_SIZE];
        char modified[OS_FILE_MDATE_SIZE];
        // The presence of the file is enough; its size and dates are fetched because OS_FILE_stat
        // returns them, and are not used.
        if (OS_FILE_stat(fullname, &size, &spare, created, modified) == GM_RC_OK) {
            OS_DIAG_TRACE(4, "Parm override file %s was found. Watchdog is disabled", fullname);
            on = false;
        }
    }
    if (on) {
        char value[GM_PARAM_GET_SIZE];
        // Only N, in either case, turns the watchdog off. A missing key or another value leaves it
        // on.
        if (config_upper("WATCHDOG_ENABLED", value) && std::strcmp(value, "N") == 0) on = false;
    }
    OS_DIAG_TRACE(4, "Watchdog is %s", on_off(on));
    return on ? 1 : 0;
}

int GM_PARAM_is_SAAS_on() {
    // Asked before every utility run: the keys are looked up again only when the thread's
    // tables have changed since.
    struct Kept {
        bool known = false;
        // The value of GM_PARAM_cache_generation at the last lookup; a different one now makes the
        // kept answer stale.
        std::uint64_t generation = 0;
        bool on = false;
    };
    // One per thread, as the tables it depends on belong to the thread; no lock is needed.
    static thread_local Kept kept;
    bool on = kept.on;
    if (!kept.known || kept.generation != GM_PARAM_cache_generation()) {
        char value[GM_PARAM_GET_SIZE] = "";
        int rc = GM_PARAM_get("CONFIG", "INSTALL_CAT_TEST", value);
        // INSTALL_CAT_TEST overrides INSTALL_CATEGORY: when it can be read, the second key is not
        // asked, even if the first holds something other than NEW.
        if (rc != GM_RC_OK) {
            value[0] = '\0';
            rc = GM_PARAM_get("CONFIG", "INSTALL_CATEGORY", value);
            if (rc != GM_RC_OK) value[0] = '\0';
        }
        GM_STR_to_upper(value);
        on = std::strcmp(value, "NEW") == 0;
        // Kept only while the table is there: a table not loaded is tried again next time.
        kept.known = rc == GM_RC_OK || rc == GM_RC_END;
        // Read after the lookups: should they change the tables themselves, by loading one, the
        // next call still finds the kept answer valid.
        kept.generation = GM_PARAM_cache_generation();
        kept.on = on;
    }
    // Written before every utility run: put together without the formatter.
    OS_DIAG_trace_pieces(4, {"GM_PARAM_is_SAAS_on: SAAS is ", on_off(on)});
    return on ? 1 : 0;
}

// Needs SAAS to be on; ENABLE_UPLOADER can then only turn the uploader off, with N. Without SAAS
// the key is not read.
int GM_PARAM_is_uploader_enabled() {
    bool on = GM_PARAM_is_SAAS_on() == 1;
    if (on) {
        char value[GM_PARAM_GET_SIZE];
        if (config_upper("ENABLE_UPLOADER", value) && std::strcmp(value, "N") == 0) on = false;
    }
    OS_DIAG_TRACE(4, "%s: SAAS uploader is %s", "GM_PARAM_is_uploader_enabled", on_off(on));
    return on ? 1 : 0;
}

int GM_PARAM_is_SSL_Y(int primary_only) {
    static const char* const kFunction = "GM_PARAM_is_SSL_Y";
    bool on = commopt_holds(kFunction, "SSL=Y", primary_only);
    OS_DIAG_TRACE(4, "%s: SSL is %s", kFunction, on_off(on));
    return on ? 1 : 0;
}

int GM_PARAM_is_SSL_N(int primary_only) {
    static const char* const kFunction = "GM_PARAM_is_SSL_N";
    bool on = commopt_holds(kFunction, "SSL=N", primary_only);
    // Negated for the trace only: finding SSL=N is reported as SSL disabled, while the function
    // returns 1.
    OS_DIAG_TRACE(4, "%s: SSL is %s", kFunction, on_off(!on));
    return on ? 1 : 0;
}

int GM_PARAM_is_HTTPS(int primary_only) {
    static const char* const kFunction = "GM_PARAM_is_HTTPS";
    bool on = commopt_holds(kFunction, "HTTPS", primary_only);
    OS_DIAG_TRACE(4, "%s: HTTPS is %s", kFunction, on_off(on));
    return on ? 1 : 0;
}

// Both SSL settings count as TCP, HTTPS does not. With COMMOPT "HTTPS|SSL=Y" the answer is 0 for
// primary_only=1, as HTTPS comes first, and 1 for primary_only=0.
int GM_PARAM_is_TCP(int primary_only) {
    static const char* const kFunction = "GM_PARAM_is_TCP";
    OS_DIAG_TRACE(4, "%s: primary_only=%d", kFunction, primary_only);
    bool on = GM_PARAM_is_SSL_Y(primary_only) == 1 || GM_PARAM_is_SSL_N(primary_only) == 1;
    OS_DIAG_TRACE(4, "%s: TCP is %s", kFunction, on_off(on));
    return on ? 1 : 0;
}

// ---- Communication options

int GM_PARAM_commopt_is_valid(const char* value) {
    static const char* const kFunction = "GM_PARAM_commopt_is_valid";
    const char* v = value != nullptr ? value : "";
    OS_DIAG_TRACE(4, "%s: commopt = '%s'", kFunction, v);
    // The test ignores case and blanks at the ends, so " https" is valid. Whole entries are
    // compared: "SSL" alone is not valid, nor is an empty value. NULL is kept out by the first
    // condition, as v is "" then.
    bool valid = value != nullptr && GM_PARAM_delimited_list_entry_exist("SSL=N|SSL=Y|HTTPS", "|", v, 1) == GM_RC_OK;
    OS_DIAG_TRACE(4, "%s: commopt '%s' is %svalid", kFunction, v, valid ? "" : "not ");
    return valid ? 1 : 0;
}

// Counts the default as well: with no COMMOPT in CONFIG the list is "SSL=N" and the count is 1.
int GM_PARAM_commopt_count() {
    char list[GM_PARAM_GET_SIZE];
    read_commopt(list);
    int count = GM_PARAM_delimited_list_count(list, "|");
    OS_DIAG_TRACE(4, "%s: Number of COMMOPT values is %d", "GM_PARAM_commopt_count", count);
    return count;
}

// The result is in upper case whatever the table holds. The caller's buffer needs
// GM_PARAM_GET_SIZE bytes, as its size is not passed.
int GM_PARAM_commopt_get_primary(char* out) {
    static const char* const kFunction = "GM_PARAM_commopt_get_primary";
    if (out == nullptr) {
        OS_DIAG_trace("%s: Input parameter primary_commopt cannot be NULL", kFunction);
        return GM_RC_FAIL;
    }
    char list[GM_PARAM_GET_SIZE];
    read_commopt(list);
    std::string primary = primary_of(list);
    GM_STR_copy_cut(out, GM_PARAM_GET_SIZE, primary.c_str());
    OS_DIAG_TRACE(4, "%s: Primary COMMOPT is '%s'", kFunction, out);
    return GM_RC_OK;
}

// Moves or puts the option to the front of COMMOPT and stores the list. "HTTPS|SSL=N" with SSL=Y
// becomes "HTTPS" after the deletes and is stored as "SSL=Y|HTTPS".
int GM_PARAM_commopt_set_primary(char* value) {
    static const char* const kFunction = "GM_PARAM_commopt_set_primary";
    if (value == nullptr) {
        OS_DIAG_trace("%s: Input parameter primary_commopt cannot be NULL", kFunction);
        return GM_RC_FAIL;
    }
    // Done in the caller's own string, which must therefore be writable and is in upper case
    // afterwards.
    GM_STR_to_upper(value);
    char list[GM_PARAM_GET_SIZE];
    read_commopt(list);
    OS_DIAG_TRACE(1, "%s: Setting primary COMMOPT to '%s'. Current list is '%s'", kFunction, value, list);
    // SSL=N and SSL=Y exclude each other, so both are taken out before one goes in. The results
    // are ignored: an entry that is not there needs no deleting.
    if (starts_with_ssl(value)) {
        GM_PARAM_delimited_list_delete_entry(list, "|", "SSL=N");
        GM_PARAM_delimited_list_delete_entry(list, "|", "SSL=Y");
    } else {
        // The delete has to come first: the insert leaves an entry that is already in the list
        // where it stands and would not move it to the front.
        GM_PARAM_delimited_list_delete_entry(list, "|", value);
    }
    int rc = GM_PARAM_delimited_list_insert_entry(list, "|", value, 0, nullptr);
    if (rc == GM_RC_OK) {
        rc = GM_PARAM_set("CONFIG", "COMMOPT", list);
    } else {
        OS_DIAG_TRACE(1, "%s: Failed to set primary COMMOPT '%s'. rc = %d", kFunction, value, rc);
    }
    OS_DIAG_TRACE(1, "%s: Primary COMMOPT '%s' was %s", kFunction, value,
                  rc == GM_RC_OK ? "successfully set" : "not set");
    return rc;
}

// Adds the option at the end and leaves the primary option first. An SSL value replaces the other
// SSL value instead of standing beside it. Like GM_PARAM_commopt_set_primary it upper-cases the
// caller's string.
int GM_PARAM_commopt_add(char* value) {
    static const char* const kFunction = "GM_PARAM_commopt_add";
    if (value == nullptr) {
        OS_DIAG_trace("%s: Input parameter new_commopt cannot be NULL", kFunction);
        return GM_RC_FAIL;
    }
    GM_STR_to_upper(value);
    char list[GM_PARAM_GET_SIZE];
    read_commopt(list);
    OS_DIAG_TRACE(1, "%s: Adding COMMOPT value '%s'. Current list is '%s'", kFunction, value, list);
    int type = 1;
    if (starts_with_ssl(value)) {
        // If an SSL value is primary, its replacement must be primary too: "SSL=N|HTTPS" with
        // SSL=Y becomes "SSL=Y|HTTPS", while "HTTPS|SSL=N" becomes "HTTPS|SSL=Y". This must be
        // asked before the deletes, which take the old value out.
        if (starts_with_ssl(primary_of(list).c_str())) type = 0;
        GM_PARAM_delimited_list_delete_entry(list, "|", "SSL=N");
        GM_PARAM_delimited_list_delete_entry(list, "|", "SSL=Y");
    }
    // Nothing to change: success is returned without writing the table.
    if (GM_PARAM_delimited_list_entry_exist(list, "|", value, 1) == GM_RC_OK) {
        OS_DIAG_TRACE(3, "%s: COMMOPT '%s' already in current list '%s'", kFunction, value, list);
        return GM_RC_OK;
    }
    int rc = GM_PARAM_delimited_list_insert_entry(list, "|", value, type, nullptr);
    if (rc == GM_RC_OK) {
        rc = GM_PARAM_set("CONFIG", "COMMOPT", list);
    } else {
        OS_DIAG_TRACE(1, "%s: Failed to add COMMOPT '%s' to current list '%s'. rc = %d", kFunction, value, list, rc);
    }
    OS_DIAG_TRACE(1, "%s: COMMOPT '%s' was %s", kFunction, value, rc == GM_RC_OK ? "successfully added" : "not added");
    return rc;
}

int GM_PARAM_commopt_remove(char* value) {
    static const char* const kFunction = "GM_PARAM_commopt_remove";
    if (value == nullptr) {
        OS_DIAG_trace("%s: Input parameter remove_commopt cannot be NULL", kFunction);
        return GM_RC_FAIL;
    }
    GM_STR_to_upper(value);
    char list[GM_PARAM_GET_SIZE];
    read_commopt(list);
    OS_DIAG_TRACE(1, "%s: Remove COMMOPT value '%s'. Current list is '%s'", kFunction, value, list);
    // The count comes from a fresh read of COMMOPT, not from the local list, which is still
    // unchanged at this point. Refusing here also leaves the table unwritten.
    if (GM_PARAM_commopt_count() <= 1) {
        OS_DIAG_TRACE(1, "%s: Cannot remove, COMMOPT must contain at least one value.", kFunction);
        return GM_RC_FAIL;
    }
    bool removed = false;
    if (starts_with_ssl(value)) {
        // Naming either SSL value takes out both. The |= evaluates its right side every time, so
        // the second delete runs even if the first found its entry.
        removed |= GM_PARAM_delimited_list_delete_entry(list, "|", "SSL=N") == GM_RC_OK;
        removed |= GM_PARAM_delimited_list_delete_entry(list, "|", "SSL=Y") == GM_RC_OK;
    } else {
        removed = GM_PARAM_delimited_list_delete_entry(list, "|", value) == GM_RC_OK;
    }
    // The list is written back whether or not an entry was deleted, and the return code is that of
    // the write. Whether something was removed shows only in the trace.
    int rc = GM_PARAM_set("CONFIG", "COMMOPT", list);
    OS_DIAG_TRACE(1, "%s: COMMOPT '%s' was %s", kFunction, value,
                  rc == GM_RC_OK && removed ? "successfully removed" : "not removed");
    return rc;
}

// ---- Delimited lists

int GM_PARAM_delimited_list_reset(const char*, const char* delimiter, GM_PARAM_list_state* state) {
    char d = 0;
    if (state == nullptr || !delimiter_of(delimiter, &d)) return GM_RC_FAIL;
    // Both at -1 mean "before the first entry". The walk tests position for this; index becomes 0
    // with the first entry. The list itself is not needed, so its parameter has no name.
    state->index = -1;
    state->position = -1;
    return GM_RC_OK;
}

int GM_PARAM_delimited_list_clear(char* list, const char* delimiter) {
    char d = 0;
    if (list == nullptr || !delimiter_of(delimiter, &d)) return GM_RC_FAIL;
    list[0] = '\0';
    return GM_RC_OK;
}

// Returns one entry per call, trimmed, and keeps its place in state as an offset into list. The
// list must therefore stay the same between calls, and the state must have been reset before the
// first one. The entry buffer needs GM_PARAM_GET_SIZE bytes.
int GM_PARAM_delimited_list_next_entry(const char* list, const char* delimiter, GM_PARAM_list_state* state,
                                       char* entry) {
    char d = 0;
    if (list == nullptr || state == nullptr || entry == nullptr || !delimiter_of(delimiter, &d)) return GM_RC_FAIL;
    const std::size_t length = std::strlen(list);
    std::size_t pos = 0;
    // position is the start of the entry returned last, so the next one begins after the first
    // delimiter found from there. In "A||B" the second call goes from 0 to offset 2, skips the
    // second delimiter and returns B at 3. The third finds no delimiter and ends the walk.
    if (state->position >= 0) {
        if (static_cast<std::size_t>(state->position) >= length) return GM_RC_NO_ENTRY;
        const char* next = std::strchr(list + state->position, d);
        if (next == nullptr) return GM_RC_NO_ENTRY;
        pos = static_cast<std::size_t>(next - list) + 1;
    }
    while (list[pos] == d) ++pos;
    // Stored even when no entry follows: after trailing delimiters it equals the length, and later
    // calls stop at the length test above.
    state->position = static_cast<int>(pos);
    const char* end = std::strchr(list + pos, d);
    std::size_t n = end != nullptr ? static_cast<std::size_t>(end - (list + pos)) : length - pos;
    if (n == 0) return GM_RC_NO_ENTRY;
    // The inner string ends the entry with a NUL, so that trimmed stops at the entry's end and not
    // at the list's. An entry of blanks only is returned as "" with OK, and so still counts.
    std::string e = trimmed(std::string(list + pos, n).c_str());
    GM_STR_copy_cut(entry, GM_PARAM_GET_SIZE, e.c_str());
    state->index++;
    return GM_RC_OK;
}

int GM_PARAM_delimited_list_entry_exist(const char* list, const char* delimiter, const char* entry,
                                        int ignore_case) {
    char d = 0;
    if (list == nullptr || entry == nullptr || !delimiter_of(delimiter, &d)) return GM_RC_FAIL;
    // Wrapping the list in delimiters lets the first and last entries match like those in between.
    // Since the searched entry is wrapped too, only whole entries match: "|HTTPS|" is found in
    // "|SSL=N|HTTPS|", "|HTTP|" is not.
    std::string w = normalised_for_test(std::string(1, d) + list + d, d);
    std::string needle = std::string(1, d) + trimmed(entry) + d;
    if (ignore_case != 0) {
        upper(w);
        upper(needle);
    }
    return w.find(needle) != std::string::npos ? GM_RC_OK : GM_RC_NO_ENTRY;
}

// Inserts at the front (type 0), at the end (1), or before (2) or after (3) the reference entry.
// The list is changed in place, and only when everything went well.
int GM_PARAM_delimited_list_insert_entry(char* list, const char* delimiter, const char* entry, int type,
                                         const char* reference) {
    static const char* const kFunction = "GM_PARAM_delimited_list_insert_entry";
    char d = 0;
    if (list == nullptr || entry == nullptr || !delimiter_of(delimiter, &d)) return GM_RC_FAIL;
    OS_DIAG_TRACE(4, "%s: Enter. value='%s'", kFunction, entry);
    int rc = GM_RC_OK;
    // An entry already in the list, compared with case, is not an error: the list keeps its order
    // and the call returns OK.
    if (GM_PARAM_delimited_list_entry_exist(list, delimiter, entry, 0) != GM_RC_OK) {
        std::string result;
        const bool empty = list[0] == '\0';
        if (type == 0) {
            result = empty ? std::string(entry) : std::string(entry) + d + list;
        } else if (type == 1) {
            result = empty ? std::string(entry) : std::string(list) + d + entry;
        } else if (type == 2 || type == 3) {
            if (reference == nullptr) {
                OS_DIAG_TRACE(4, "%s: ref_value is mandatory for insert type BEFORE or AFTER", kFunction);
                rc = GM_RC_FAIL;
            } else {
                // The list is searched as it stands, without dropping blanks, and the reference is
                // not trimmed either, so blanks must agree for it to be found.
                std::string w = std::string(1, d) + list + d;
                std::string needle = std::string(1, d) + reference + d;
                std::size_t at = w.find(needle);
                if (at == std::string::npos) {
                    rc = GM_RC_NO_ENTRY;
                } else {
                    // The cut is the delimiter that opens the reference for type 2 and the one
                    // that closes it for type 3. For "A|B" with reference B, w is "|A|B|" and at
                    // is 2, so the cut is 2 or 2 + 3 - 1 = 4.
                    std::size_t cut = type == 2 ? at : at + needle.size() - 1;
                    // The delimiter at the cut is replaced by the new entry between two
                    // delimiters. With X, cut 2 gives "|A|X|B|" and cut 4 gives "|A|B|X|"; the
                    // outer delimiters are then taken off.
                    std::string nw = w.substr(0, cut) + d + entry + d + w.substr(cut + 1);
                    result = nw.substr(1, nw.size() - 2);
                }
            }
        } else {
            OS_DIAG_TRACE(4, "%s: Unknown insert type %d", kFunction, type);
            rc = GM_RC_FAIL;
        }
        if (rc == GM_RC_OK) rc = store_list(list, result);
    }
    OS_DIAG_TRACE(4, "%s: Exit. value='%s'. rc=%d", kFunction, list, rc);
    return rc;
}

// Deletes the first entry equal to the given one, with case. The list is stored back with the
// blanks around its delimiters dropped; if nothing matches, it is left as it was.
int GM_PARAM_delimited_list_delete_entry(char* list, const char* delimiter, const char* entry) {
    char d = 0;
    if (list == nullptr || entry == nullptr || !delimiter_of(delimiter, &d)) return GM_RC_FAIL;
    std::string w = normalised(std::string(1, d) + list + d, d);
    std::string needle = std::string(1, d) + trimmed(entry) + d;
    std::size_t at = w.find(needle);
    if (at == std::string::npos) return GM_RC_NO_ENTRY;
    w.erase(at, needle.size() - 1);   // the opening delimiter and the entry; the closing one stays
    // "A|B|C" without B is "|A|C|" here and is stored as "A|C". When the only entry goes, a single
    // delimiter is left, which has no pair to strip and stands for the empty list.
    return store_list(list, w.size() > 1 ? w.substr(1, w.size() - 2) : std::string());
}

int GM_PARAM_delimited_list_update_entry(char* list, const char* delimiter, const char* old_entry,
                                         const char* new_entry) {
    char d = 0;
    if (list == nullptr || old_entry == nullptr || new_entry == nullptr || !delimiter_of(delimiter, &d)) {
        return GM_RC_FAIL;
    }
    std::string w = normalised(std::string(1, d) + list + d, d);
    std::string needle = std::string(1, d) + trimmed(old_entry) + d;
    std::size_t at = w.find(needle);
    if (at == std::string::npos) return GM_RC_NO_ENTRY;
    // Keeps everything up to and including the opening delimiter and again from the closing one.
    // Replacing B in "A|B" by CC joins "|A|", "CC" and "|". The new entry goes in as given,
    // neither trimmed nor checked against the others.
    std::string nw = w.substr(0, at + 1) + new_entry + w.substr(at + needle.size() - 1);
    return store_list(list, nw.substr(1, nw.size() - 2));
}

int GM_PARAM_delimited_list_merge_list(char* out, const char* delimiter, const char* first, const char* second) {
    static const char* const kFunction = "GM_PARAM_delimited_list_merge_list";
    char d = 0;
    if (out == nullptr || first == nullptr || !delimiter_of(delimiter, &d)) return GM_RC_FAIL;
    if (std::strlen(first) > static_cast<std::size_t>(GM_PARAM_DLIST_MAX)) return GM_RC_FAIL;
    // The result is built here and copied to out at the end, so out may be the same string as
    // first or second, and it stays unchanged on failure.
    char work[GM_PARAM_GET_SIZE];
    std::strcpy(work, first);
    if (second != nullptr) {
        GM_PARAM_list_state state{};
        GM_PARAM_delimited_list_reset(second, delimiter, &state);
        char entry[GM_PARAM_GET_SIZE];
        while (GM_PARAM_delimited_list_next_entry(second, delimiter, &state, entry) == GM_RC_OK) {
            // The check is made against the growing result, so an entry repeated within second is
            // added once: "A|B" and "B|C|C" give "A|B|C".
            if (GM_PARAM_delimited_list_entry_exist(work, delimiter, entry, 0) == GM_RC_OK) {
                OS_DIAG_TRACE(5, "%s: entry %s already exist in list. Do not insert it", kFunction, entry);
                continue;
            }
            OS_DIAG_TRACE(5, "%s: entry %s do not exist in list. Insert it", kFunction, entry);
            if (GM_PARAM_delimited_list_insert_entry(work, delimiter, entry, 1, nullptr) != GM_RC_OK) {
                return GM_RC_FAIL;
            }
        }
    }
    std::strcpy(out, work);
    return GM_RC_OK;
}

// Gives the entries of first that are not in second, in their order: "A|B|C" and "B" give "A|C".
// Repeats within first are kept, and a NULL second leaves all entries in. The comparison heeds
// case.
int GM_PARAM_delimited_list_diff(char* out, const char* delimiter, const char* first, const char* second) {
    static const char* const kFunction = "GM_PARAM_delimited_list_diff";
    char d = 0;
    if (out == nullptr || first == nullptr || !delimiter_of(delimiter, &d)) return GM_RC_FAIL;
    std::string result;
    GM_PARAM_list_state state{};
    GM_PARAM_delimited_list_reset(first, delimiter, &state);
    char entry[GM_PARAM_GET_SIZE];
    while (GM_PARAM_delimited_list_next_entry(first, delimiter, &state, entry) == GM_RC_OK) {
        if (second != nullptr && GM_PARAM_delimited_list_entry_exist(second, delimiter, entry, 0) == GM_RC_OK) {
            OS_DIAG_TRACE(5, "%s: Entry exist in list2. Not a diff", kFunction);
            continue;
        }
        OS_DIAG_TRACE(5, "%s: entry %s do not exist in list2. Insert it to diff list", kFunction, entry);
        if (!result.empty()) result += d;
        result += entry;
        // Checked after each entry and before out is written, so a result that is too long leaves
        // out unchanged.
        if (result.size() > static_cast<std::size_t>(GM_PARAM_DLIST_MAX)) return GM_RC_FAIL;
    }
    std::memcpy(out, result.c_str(), result.size() + 1);
    OS_DIAG_TRACE(5, "%s: diff list='%s'", kFunction, out);
    return GM_RC_OK;
}

int GM_PARAM_delimited_list_count(const char* list, const char* delimiter) {
    static const char* const kFunction = "GM_PARAM_delimited_list_count";
    char d = 0;
    // Bad arguments count as an empty list; no error code is returned.
    if (list == nullptr || !delimiter_of(delimiter, &d)) return 0;
    OS_DIAG_TRACE(5, "%s: list '%s' delimiter '%s'", kFunction, list, delimiter != nullptr ? delimiter : "|");
    GM_PARAM_list_state state{};
    GM_PARAM_delimited_list_reset(list, delimiter, &state);
    char entry[GM_PARAM_GET_SIZE];
    // Counts the steps of the list walk, which passes over doubled delimiters: "A||B" has 2
    // entries.
    int count = 0;
    while (GM_PARAM_delimited_list_next_entry(list, delimiter, &state, entry) == GM_RC_OK) ++count;
    OS_DIAG_TRACE(5, "%s: list count=%d", kFunction, count);
    return count;
}
