// The SAP environment of one request: the account's profile (the accounts file or a connection
// profile cache file the container writes), its validation, the version-object factory, the
// order and run numbers and job mode of a request, the cache-file requests and the new-day work.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>

#include "common/be_common.h"
#include "transport/be_container_reqs.h"
#include "entry/be_env.h"
#include "common/be_trace.h"
#include "objects/bw2X.h"
#include "objects/bw30B.h"
#include "objects/kestrio.h"
#include "runtime/core/gc_locale.h"
#include "runtime/core/gm_param.h"
#include "runtime/core/gm_rc.h"
#include "runtime/core/gm_str.h"
#include "runtime/core/ulv_private.h"
#include "runtime/os/os_file.h"
#include "objects/xbp1.h"
#include "objects/xbp2.h"

namespace {

// Opens, tests and closes the SAP environment of an account, and looks up what an open needs: the
// account of a request, its job mode, its profile cache file. BE_ENV_open runs a chain of steps
// over one EnvOpen: find the account's section, turn it into an attribute list, refuse a disabled
// account, settle the versions, make and fill the object, test the connection. Each step builds on
// what the one before left there, and the first nonzero code ends the open. A step that fails once
// the object exists destroys it first, so the caller gets either a filled object or null.
constexpr const char* kAccountsFile = "DATA\\sapacc.dat";
constexpr const char* kLocaleFile = "data\\GC_SAP_LOCALE.dat";
constexpr const char* kSapFile = "DATA\\SAP.dat";
constexpr int kAccountValueMax = 990;   // an account key's value
constexpr int kVersionMax = 991;        // characters of XBP_VERSION and APP_VERSION used
constexpr int kNumberMax = 32;          // order and run numbers
constexpr int kJobModeMax = 20;
constexpr int kCachePathSize = 512;
constexpr int kResultMax = 25600;       // REQUEST_RESULT of a cache reply
constexpr int kSncMax = 256;
constexpr int kAccountSize = 65;

// The value of an optional key, or null when it is absent, empty or longer than max; the
// caller's error record is left alone.
const char* optional_value(AttrList* list, const char* key, int max) {
    // Callers get null for an unusable value as well as for a missing one, so a value over max
    // sends them to their next source or default instead of ending the request.
    if (list == nullptr) return nullptr;
    ULVError quiet{};
    char* value = nullptr;
    return BE_COMMON_get_value(list, key, &value, max, 'O', &quiet) == 0 ? value : nullptr;
}

// Nulling the caller's pointer makes a second call harmless; the open steps and BE_ENV_close both
// delete through here, so an object is not deleted twice.
void destroy(Kestrio** object) {
    if (object != nullptr && *object != nullptr) {
        delete *object;
        *object = nullptr;
    }
}

// The sections of a sectioned parameter file, freed when it goes.
struct Sections {
    ULVLIST_handle_typ list{};
    bool loaded = false;
    ~Sections() { clear(); }
    bool load(const char* path) {
        clear();
        // Set before the load is tried, so that sections read by a load that then fails are still
        // freed by clear().
        loaded = true;
        return GM_PARAM_subtable_load_file(&list, path) == GM_RC_OK;
    }
    // May be called at any time, also twice. Entry pointers found in the list must not be used
    // after it; find_account_section looks the account up anew once it has loaded another file.
    void clear() {
        if (loaded) GM_PARAM_subtable_list_clear(&list);
        list = ULVLIST_handle_typ{};
        loaded = false;
    }
};

// An attribute list released when it goes.
struct OwnedAttrs {
    AttrList list{};
    ~OwnedAttrs() {
        // A list that never received an attribute has a null array and nothing to release.
        if (list.Attributes != nullptr) ULVAPI_utils_release_attr(&list);
    }
};

// length must be the full length of text, because the comparison runs to the terminator. For
// "temp\a.sts" (10 characters) and ".sts" (4) it compares from offset 6. The length test comes
// first, so that a short text is not read before its start. Case counts.
bool ends_with(const char* text, std::size_t length, const char* suffix) {
    std::size_t n = std::strlen(suffix);
    return length >= n && std::strcmp(text + length - n, suffix) == 0;
}

// A cache file is named by its path (cm\SAP\ccp_cache\...): an answer without a separator
// names none.
bool names_a_file(const char* answer) { return std::strpbrk(answer, "\\/") != nullptr; }

// The REQUEST_RESULT of a general reply, or false when the element is missing.
bool request_result(GenericContRequest& request, std::string& result) {
    static const char* const kPath[] = {"BODY", "REQUEST_RESULT", nullptr};
    // One byte more than kResultMax leaves room for the terminator, and the heap keeps these
    // 25,601 bytes off the caller's stack.
    std::string buffer(static_cast<std::size_t>(kResultMax) + 1, '\0');
    if (!request.getTextElemByPath(kPath, buffer.data(), kResultMax + 1)) return false;
    // Assigned through c_str() so that the string ends at the reply's text and does not carry the
    // zero padding along. When the element is missing, result keeps what it held.
    result = buffer.c_str();
    return true;
}

// Steps of the open that run once the version object exists; 0, or 1 with err filled.
int fill_object(Kestrio* object, const char* account, AttrList* acct, BeConnection* connection, ULVError* err) {
    // value is reused for one key after another, so each setter has to run before the next lookup.
    // Any return of 1 leaves a half-filled object behind, which make_object then destroys.
    static const char* const fn = "BE_ENV_open";
    char* value = nullptr;

    if (BE_COMMON_get_value(acct, "SAPR3-USER", &value, kAccountValueMax, 'M', err) != 0) return 1;
    object->SetOwner(value);

    if (BE_COMMON_get_value(acct, "SAPR3-LANG", &value, kAccountValueMax, 'M', err) != 0) return 1;
    object->SetLang(value);
    // Outside CJK mode the language's line only gives trace lines: the file is read only
    // when they are written.
    const bool cjk = isI18nDefined() == 1;
    if (cjk || os_diag_levels.debug >= 1) {
        char line[4096] = "";
        // This lookup reports a hit with 1, unlike the attribute lookups around it, where 0 means
        // found. value still holds the account's language here and serves as the search key.
        if (BE_COMMON_get_value_from_file(kLocaleFile, value, line) == 1) {
            if (cjk) {
                const char* comma = std::strchr(line, ',');
                // The locale name is everything behind the first comma, so a line "x,y" gives "y".
                // A line without a comma only gets a warning, and the object keeps its default
                // locale.
                if (comma != nullptr) {
                    object->SetIsI18N(1);
                    object->SetAppLocaleName(comma + 1);
                } else {
                    BE_TRACE(1, ">>> %s: Warning: no locale name in '%s' for language %s", fn, line, value);
                }
            } else {
                BE_TRACE(1, ">>> %s: Warning: account language is set to CJK (%s), but Agent is not CJK enabled.",
                         fn, value);
            }
        } else {
            BE_TRACE(4, "%s: Couldn't find %s in %s file, use default locale codepage 1100", fn, value, kLocaleFile);
        }
    }

    if (BE_COMMON_get_value(acct, "SAPR3-CLIENT", &value, kAccountValueMax, 'M', err) != 0) return 1;
    object->SetClient(value);
    object->SetAccount(account);

    // The key is mandatory although it is only a switch: a profile without it fails the open.
    // Exactly "Y" turns it on; "y" or "1" counts as off.
    if (BE_COMMON_get_value(acct, "USE_EXTENDED", &value, kAccountValueMax, 'M', err) != 0) return 1;
    object->use_extended = std::strcmp(value, "Y") == 0 ? 1 : 0;

    // A missing name is accepted here, but with a logon group the key table further down makes the
    // same key mandatory and limits it to 3 characters.
    const char* sid = optional_value(acct, "SAPR3-R3NAME", kAccountValueMax);
    object->SetSid(sid != nullptr ? sid : "");

    // Logon group: "X" or "N" (empty or missing: "N").
    char group[kAccountValueMax + 2] = "";
    char* raw = nullptr;
    // Looked up directly, not through BE_COMMON_get_value, so that a missing or empty value can
    // fall back to "N" without an error.
    if (ULVAPI_UTILS_AttrListValueGet(acct, "SAPR3-USE_LOGON_GROUP", &raw) == 0 && raw != nullptr)
        BE_COMMON_copy_cut(group, sizeof group, raw);
    // Upper case first, then the length, then the letter: "x" becomes "X" and selects the logon
    // group, "xy" becomes "XY" and is refused as too long, "y" becomes "Y" and is refused as not
    // valid.
    GM_STR_to_upper(group);
    bool logon_group = false;
    if (std::strlen(group) > 1) {
        BE_COMMON_UpdateError(err, 1, "Value '%s' is too long for key '%s'.", group, "SAPR3-USE_LOGON_GROUP");
        return 1;
    }
    if (group[0] == '\0') {
        BE_TRACE(4, "account '%s': Setting %s to '%c'", account, "SAPR3-USE_LOGON_GROUP", 'N');
    } else if (group[0] == 'X') {
        logon_group = true;
    } else if (group[0] != 'N') {
        BE_COMMON_UpdateError(err, 1, "Value '%s' is not valid for key '%s'.", group, "SAPR3-USE_LOGON_GROUP");
        return 1;
    }

    struct Key {
        const char* name;
        int max;
    };
    // The two tables hold the keys an account must have for each way to connect, with their
    // greatest lengths. The loops only check that each key is there and fits; the values found are
    // not kept here.
    static const Key kGroupKeys[] = {{"SAPR3-MSHOST", 64}, {"SAPR3-R3NAME", 3}, {"SAPR3-GROUP", 20}};
    static const Key kServerKeys[] = {{"SAPR3-ASHOST", 64}, {"SAPR3-SYSNR", 2}};
    if (logon_group) {
        for (const Key& k : kGroupKeys)
            if (BE_COMMON_get_value(acct, k.name, &value, k.max, 'M', err) != 0) return 1;
    } else {
        for (const Key& k : kServerKeys)
            if (BE_COMMON_get_value(acct, k.name, &value, k.max, 'M', err) != 0) return 1;
    }

    if (connection != nullptr) {
        // Only result 1 ends the open; any other result goes on to the next key. Testing for
        // nonzero instead would make the open stricter than it is.
        for (const char* key : {"TRACE", "ABAP_DEBUG"})
            if (BE_COMMON_get_value(&connection->Attributes, key, &value, 1, 'O', err) == 1) return 1;
    }

    const char* snc = optional_value(acct, "SNC_MODE", kSncMax);
    // The SNC keys matter only when the mode is exactly "1"; any other value goes on as an account
    // without SNC. 'M' marks a key as mandatory and 'O' as optional, so SNC_MYNAME alone may be
    // missing.
    if (snc != nullptr && std::strcmp(snc, "1") == 0) {
        struct SncKey {
            const char* name;
            char mode;
        };
        static const SncKey kSncKeys[] = {
            {"SNC_QOP", 'M'}, {"SNC_MYNAME", 'O'}, {"SNC_PARTNERNAME", 'M'}, {"SNC_LIB", 'M'}};
        for (const SncKey& k : kSncKeys)
            if (BE_COMMON_get_value(acct, k.name, &value, kSncMax, k.mode, err) == 1) return 1;
    } else {
        BE_TRACE(4, " %s continue since there is no SNC", fn);
    }
    return 0;
}

}  // namespace

// ---- The version-object factory

namespace {
// Null stands for GetVersionObject. This is a plain pointer shared by the whole process, so it
// should be exchanged only while no open is running.
BE_ENV_version_factory_fn g_version_factory = nullptr;
}

extern "C" BE_ENV_version_factory_fn BE_ENV_get_version_factory() {
    return g_version_factory != nullptr ? g_version_factory : &GetVersionObject;
}

extern "C" BE_ENV_version_factory_fn BE_ENV_set_version_factory(BE_ENV_version_factory_fn factory) {
    // Read through the getter, so the returned factory is never null and a test can hand it
    // straight back to restore the earlier state.
    BE_ENV_version_factory_fn previous = BE_ENV_get_version_factory();
    g_version_factory = factory;
    return previous;
}

// ---- Opening and closing

namespace {

constexpr const char* kOpenFn = "BE_ENV_open";

// What one open of an environment carries from one step to the next. The sections are freed
// when the open returns, after the account's list: freed in the reverse order of their making,
// the heap gives the space back whole.
struct EnvOpen {
    EnvOpen(const char* a, BeConnection* c, AttrList* r, Kestrio** o, ULVError* e)
        : account(a), connection(c), request(r), object(o), err(e) {}

    const char* account;
    BeConnection* connection;
    AttrList* request;
    Kestrio** object;
    ULVError* err;
    Sections sections;
    char source[kCachePathSize] = "";   // the file the account's section came from
    bool from_cache = false;
    // Points to the account's section inside sections, so it holds only until sections is cleared
    // or loaded again.
    ULVLIST_handle_typ* entries = nullptr;
    OwnedAttrs acct;
    // Own copies, not pointers into acct, because the factory may rewrite the application text in
    // place.
    char xbp[kVersionMax + 1] = "";
    char app[kVersionMax + 1] = "";
};

int find_account_section(EnvOpen& o);
int take_account_list(EnvOpen& o);
int check_account_enabled(EnvOpen& o, const char* reqtype);
int take_versions(EnvOpen& o);
int make_object(EnvOpen& o);
int check_account_answers(EnvOpen& o);

}  // namespace

extern "C" KESTRIO_EXPORT int BE_ENV_open(const char* account, BeConnection* connection, AttrList* request,
                                          Kestrio** object, ULVError* err, bool check_availability) {
    // Done before anything can fail, so that each early return leaves the caller with null and not
    // with an old pointer.
    if (object != nullptr) *object = nullptr;
    // Tested before the first trace line: when the module refuses its calls, BE_ENV_process_attach
    // has returned before it set up the trace.
    if (BE_ENV_refused(err)) return 1;
    BE_TRACE(3, "entry: account '%s'", account != nullptr ? account : "");
    if (object == nullptr) return 1;
    if (account == nullptr) {
        BE_COMMON_UpdateError(err, 1, "Failed to find account '%s' in file %s", "", kAccountsFile);
        return 1;
    }
    // Needed for callers that open an environment without ULVAPI_Connect. After a connect the
    // trace name has already been switched, and BE_ENV_init_logfile returns at once.
    const char* logname = nullptr;
    BE_ENV_get_logname(request, &logname);
    BE_ENV_init_logfile(logname);
    const char* reqtype = optional_value(request, "REQTYPE", 199);
    EnvOpen o(account, connection, request, object, err);
    // The order is fixed: the first step sets o.entries, the second makes the list from it, the
    // third reads STATUS in that list, the fourth adds the default versions to it, and the fifth
    // chooses the object by them. Codes go to the caller unchanged, so 2 still means a disabled
    // account.
    if (int rc = find_account_section(o)) return rc;
    if (int rc = take_account_list(o)) return rc;
    if (int rc = check_account_enabled(o, reqtype)) return rc;
    if (int rc = take_versions(o)) return rc;
    if (int rc = make_object(o)) return rc;
    // Without the check the object is handed over filled but untested; the first call made through
    // it will show whether SAP answers.
    if (!check_availability) return 0;
    return check_account_answers(o);
}

namespace {

// The account's section: the accounts file first, else a connection profile cache file (made
// for a job, fetched through the utility otherwise, and then named to the connection so that it
// is deleted with it).
int find_account_section(EnvOpen& o) {
    const char* account = o.account;
    ULVError* err = o.err;
    // The accounts file has to load even for an account that exists only as a connection profile;
    // a failure here ends the open before any cache file is tried.
    if (!o.sections.load(kAccountsFile)) {
        BE_COMMON_UpdateError(err, 1, "Failed to load account file '%s'.", kAccountsFile);
        return 1;
    }
    BE_COMMON_copy_cut(o.source, sizeof o.source, kAccountsFile);
    if (GM_PARAM_subtable_list_find(&o.sections.list, account, &o.entries) == GM_RC_OK) return 0;
    BE_TRACE(4, " %s account not found in sapacc.dat  - checking ccp", account);
    o.sections.clear();
    bool fetched = false;
    // 0 means that the request belongs to a job. Such a request gets the cache file of its order
    // and run number; any other request asks the container for the profile by the account's name.
    if (BE_ENV_isJob(o.request) == 0) {
        int rc = BE_ENV_create_ccp_job_cache(o.request, o.source);
        if (rc != 0) {
            BE_TRACE_CRIT(" the account '%s' is neither a section of %s nor a connection profile", account,
                          kAccountsFile);
            // rc goes into the error record only; the function itself returns 1, so that a code of
            // the cache request is not mistaken for one of BE_ENV_open's own, such as 2 or 6.
            BE_COMMON_UpdateError(err, rc, "Failed to find connection profile: '%s'", account);
            return 1;
        }
    } else {
        int rc = getCcpFromUtil(account, o.source, err);
        if (rc != 0) {
            // Copied out first, because the text is an argument of the call that writes a new text
            // into the same record.
            std::string left = err != nullptr ? err->text : "";
            BE_COMMON_UpdateError(err, rc, "Failed to get connection profile: '%s', %s", account, left.c_str());
            return 1;
        }
        if (!names_a_file(o.source)) {
            // An answer such as "OK" is no file name: the container holds no profile of that name.
            BE_TRACE_CRIT(" the account '%s' is neither a section of %s nor a connection profile (the container's "
                          "answer to the profile request, '%s', names no cache file)",
                          account, kAccountsFile, o.source);
            BE_COMMON_UpdateError(err, 1, "Failed to find account '%s' in file %s", account, kAccountsFile);
            return 1;
        }
        // Marks only a file fetched for a request outside a job. A job's cache file is not named
        // to the connection, so ULVAPI_Disconnect leaves it in place.
        fetched = true;
    }
    // Remembered for check_account_answers, which does not report an account from a cache file as
    // unavailable (6).
    o.from_cache = true;
    // The name can be the container's answer, so it has to qualify as a cache file before anything
    // is read from it.
    if (!BE_COMMON_is_ccp_cache_file(o.source) || !o.sections.load(o.source)) {
        BE_COMMON_UpdateError(err, 1, "Failed to load account file '%s'.", o.source);
        return 1;
    }
    if (GM_PARAM_subtable_list_find(&o.sections.list, account, &o.entries) != GM_RC_OK) {
        BE_COMMON_UpdateError(err, 1, "Failed to find account '%s' in file %s", account, o.source);
        return 1;
    }
    if (fetched && o.connection != nullptr) {
        // Keeps hold of the old array while the append gives the connection a new one. After a
        // success the old array belongs to nobody and is released; after a failure it is still the
        // connection's and must stay.
        AttrList old = o.connection->Attributes;
        if (ULVAPI_UTILS_AttrListAppend_Value2Attr(&o.connection->Attributes, "CcpCacheFileName", o.source) == 0) {
            ULVAPI_utils_release_attr(&old);
        } else {
            // The open goes on without the attribute. ULVAPI_Disconnect finds the file to delete
            // by this attribute alone, hence the note in the trace.
            BE_TRACE(1, " %s Failed to add attribute %s", kOpenFn, "CcpCacheFileName");
            BE_TRACE(1, " %s Note, the ccp cache file will not be deleted", kOpenFn);
        }
    }
    return 0;
}

// The account's settings as an attribute list.
int take_account_list(EnvOpen& o) {
    // The list belongs to o.acct, which releases it whichever step ends the open.
    int rc = ULVAPI_UTILS_list2attr(o.entries, &o.acct.list);
    if (rc != 0) {
        BE_COMMON_UpdateError(o.err, rc, "Failed to load account '%s' from file %s", o.account, o.source);
        return 1;
    }
    return 0;
}

// A disabled account is refused (2), except for tracking and submission, which go on for the
// runs already in SAP; viewing documentation is not this module's.
int check_account_enabled(EnvOpen& o, const char* reqtype) {
    // Stays true when the request has no type, so such a request is refused for a disabled account
    // as well.
    bool status_check = true;
    if (reqtype != nullptr) {
        if (std::strcmp(reqtype, "TRACK") == 0 || std::strcmp(reqtype, "SUBMIT") == 0 ||
            std::strcmp(reqtype, "TRACK_INIT") == 0)
            status_check = false;
        const char* task = optional_value(o.request, "TASKTYPE", 1);
        if (std::strcmp(reqtype, "JCLDOC") == 0 && task != nullptr && std::strcmp(task, "D") == 0) {
            BE_COMMON_UpdateError(o.err, 1, "View documentation is implemented by CM OS.");
            return 1;
        }
    }
    if (status_check) {
        char* status = nullptr;
        // An account without a STATUS counts as enabled. The value is copied before it is put in
        // upper case, so "disabled" is recognised too and the account's list keeps its own
        // spelling.
        if (ULVAPI_UTILS_AttrListValueGet(&o.acct.list, "STATUS", &status) == 0 && status != nullptr) {
            std::string upper = status;
            GM_STR_to_upper(upper.data());
            if (upper == "DISABLED") {
                BE_COMMON_UpdateError(o.err, 1, "\n\nAccount %s is disabled.", o.account);
                // 2 lets direct callers of BE_ENV_open tell a disabled account from a failure;
                // ULVAPI_Connect turns it into 1 for the host.
                return 2;
            }
        }
    }
    return 0;
}

// The account's XBP and application versions, with their defaults; appending frees the list's
// old storage, so the values are copied only afterwards.
int take_versions(EnvOpen& o) {
    // The default goes into the list itself and not just into o.xbp, so later readers of the list
    // find the same version. An empty value gets the default too.
    if (optional_value(&o.acct.list, "XBP_VERSION", ULVAPI_VALUE_MAX) == nullptr) {
        BE_TRACE(4, "XBP version was not found - add %s as default", "XBP10");
        if (BE_COMMON_append_value(&o.acct.list, "XBP_VERSION", "XBP10", o.err) != 0) return 1;
    }
    if (optional_value(&o.acct.list, "APP_VERSION", ULVAPI_VALUE_MAX) == nullptr) {
        BE_TRACE(4, "SAP Application Version was NOT found - adding '%s' as default", "R3");
        if (BE_COMMON_append_value(&o.acct.list, "APP_VERSION", "R3", o.err) != 0) return 1;
    }
    char* value = nullptr;
    ULVAPI_UTILS_AttrListValueGet(&o.acct.list, "XBP_VERSION", &value);
    // The precision cuts the value at 991 characters, which with the terminator fills the 992
    // bytes of the buffer.
    std::snprintf(o.xbp, sizeof o.xbp, "%.*s", kVersionMax, value != nullptr ? value : "");
    value = nullptr;
    ULVAPI_UTILS_AttrListValueGet(&o.acct.list, "APP_VERSION", &value);
    std::snprintf(o.app, sizeof o.app, "%.*s", kVersionMax, value != nullptr ? value : "");
    return 0;
}

// The version object of the account's versions and the job's application type, filled with the
// run and the account's settings.
int make_object(EnvOpen& o) {
    char type[8] = "";
    int rc = GetJobApplicationType(o.request, type, o.err);
    // 3 only says that the request has no type. type is then "R3", which is enough to choose an
    // object.
    if (rc != 0 && rc != 3) return 1;
    rc = BE_ENV_get_version_factory()(o.xbp, o.app, type, o.object, o.err);
    // A factory may fail after it has stored an object, so the pointer is cleaned up here too. Its
    // code is passed on as it is.
    if (rc != 0) {
        destroy(o.object);
        return rc;
    }
    Kestrio* made = *o.object;
    if (made == nullptr) {
        // A factory that reports success without an object must not leave the caller a null
        // environment that looks opened.
        BE_COMMON_UpdateError(o.err, 1,
                              ">>>Error: Version Object not created for XBP version '%s', application '%s'", o.xbp,
                              o.app);
        return 1;
    }
    char* orderno = nullptr;
    char* runno = nullptr;
    // A request without order and run number is no error; the object then simply has none set.
    if (BE_ENV_get_orderNo_and_runNo(o.request, &orderno, &runno) == 0) {
        made->SetOrderno(orderno);
        made->SetRunno(runno);
    }
    // Must follow the factory call: GetVersionObject may have shortened o.app to "BW 3.<X>", and
    // the object should carry that form.
    made->SetAppVer(o.app);
    made->SetXbpVer(o.xbp);
    if (fill_object(made, o.account, &o.acct.list, o.connection, o.err) != 0) {
        destroy(o.object);
        return 1;
    }
    return 0;
}

// The account answers a call; one that does not is given up (the object destroyed), and reported
// unavailable (6) when the agent watches accounts' availability and no wait for SAP's recovery
// is set.
int check_account_answers(EnvOpen& o) {
    const char* account = o.account;
    ULVError* err = o.err;
    int rc = (*o.object)->BE_ABAP_call_virtual_api(err);
    if (rc == 0) {
        BE_TRACE(4, " %s %s: Connected successfully to account '%s'", "Kestrio", kOpenFn, account);
        return 0;
    }
    // The error is traced before the object goes, and err keeps it for the caller, whatever code
    // is returned in the end.
    BE_TRACE(1, "Failed to connect to account '%s'", account);
    BE_TRACE(1, "Error text: '%s'", err != nullptr ? err->text : "");
    BE_TRACE(1, "Error code: '%d'", err != nullptr ? err->code : 0);
    destroy(o.object);

    char wait[40] = "?";
    ULVError quiet{};
    // A failed lookup counts as no wait set, and so does a text without a leading number, since
    // atoi gives 0 for it. With "5" the block below is skipped and the code of the call is
    // returned.
    if (BE_COMMON_get_data_from_file(kSapFile, "WAIT_SAP_RECOVER", 31, wait, &quiet) != 0) wait[0] = '\0';
    if (wait[0] == '\0' || std::atoi(wait) == 0) {
        const char* enabled = o.connection != nullptr
                                  ? optional_value(&o.connection->Attributes, "IS_CM_ACCT_AVAIL_ENABLED", 1)
                                  : nullptr;
        // All four conditions must hold for 6: the connection has the switch at "1", the account
        // came from the accounts file, and the agent is version 700 or later, with no wait set as
        // tested above. Without a connection the switch counts as off.
        if (enabled != nullptr && std::strcmp(enabled, "1") == 0 && !o.from_cache &&
            BE_COMMON_is_agent_version_700_or_later() == 1) {
            if (err != nullptr) {
                // White characters first, quotes second. The other way round, the blanks put in
                // for the quotes would themselves go through the replacement of white characters.
                BE_COMMON_replace_white_chars(err->text, '.');
                BE_COMMON_replace_chars(err->text, '"', ' ');
            }
            rc = 6;
            BE_TRACE(4, " %s %s: Setting rc to '%d'", "Kestrio", kOpenFn, rc);
        }
    }
    return rc;
}

}  // namespace

extern "C" KESTRIO_EXPORT int BE_ENV_close(Kestrio** object, ULVError* err) {
    if (BE_ENV_refused(err)) return 1;
    // A refused call returns above with 1 and leaves the object alone; otherwise the caller's
    // pointer is null afterwards.
    BE_TRACE(3, "entry");
    destroy(object);
    return 0;
}

// ---- Finding the account

extern "C" int BE_ENV_find_account(AttrList* request, char* account, ULVError* err) {
    BE_TRACE(3, "entry");
    if (account == nullptr) return 1;
    const char* reqtype = optional_value(request, "REQTYPE", 199);
    // For these two request types a "?" is put in account before the files are read, where others
    // get an empty text.
    bool placeholder = reqtype != nullptr && (std::strcmp(reqtype, "DWNSYS") == 0 || std::strcmp(reqtype, "SYSHND") == 0);

    // A name of more than 30 characters is treated like a missing one, and the search goes on to
    // the XML and then to the order's files.
    const char* named = optional_value(request, "SAPR3-ACCOUNT", 30);
    if (named != nullptr) {
        BE_COMMON_copy_cut(account, kAccountSize, named);
        return 0;
    }
    char value[kAccountSize] = "";
    if (optional_value(request, "TEXT", ULVAPI_VALUE_MAX) != nullptr &&
        BE_COMMON_find_zelcon_xml_tag(request, "SAPR3-ACCOUNT", value, sizeof value) == 0 && value[0] != '\0') {
        BE_COMMON_copy_cut(account, kAccountSize, value);
        return 0;
    }

    char* orderno = nullptr;
    char* runno = nullptr;
    // From here on the account can come only from the order's files, whose names are built from
    // both numbers, so a missing number ends the search with err filled.
    if (BE_COMMON_get_value(request, "ORDERNO", &orderno, kNumberMax, 'M', err) != 0) return 1;
    if (BE_COMMON_get_value(request, "RUNNO", &runno, kNumberMax, 'M', err) != 0) return 1;
    BE_COMMON_copy_cut(account, kAccountSize, placeholder ? "?" : "");
    char path[BE_COMMON_PATH_SIZE] = "";
    BE_COMMON_build_procid_name(path, orderno, runno);
    int rc = BE_COMMON_get_data_from_file(path, "SAPR3-ACCOUNT", kNumberMax, account, err);
    if (rc == 0) return 0;
    // Set again because the failed lookup may have written into account. The backup file is asked
    // last, and its code is the result.
    BE_COMMON_copy_cut(account, kAccountSize, placeholder ? "?" : "");
    BE_COMMON_build_backup_name(path, orderno, runno);
    return BE_COMMON_get_autoedit_from_file(path, "SAPR3-ACCOUNT", kNumberMax, account, err);
}

// ---- The version-object factory

extern "C" int GetVersionObject(const char* xbp_version, char* application, const char* type, Kestrio** object,
                                ULVError* err) {
    static const char* const kBw3 = "BW 3.<X>";
    BE_TRACE(3, "entry: XBP '%s', application '%s', type '%s'", xbp_version != nullptr ? xbp_version : "",
             application != nullptr ? application : "", type != nullptr ? type : "");
    if (object == nullptr) return 1;
    *object = nullptr;
    const char* xbp = xbp_version != nullptr ? xbp_version : "";
    const char* kind = type != nullptr ? type : "";
    // A longer name that contains the text is reduced to it, so "SAP BW 3.<X> A" becomes "BW
    // 3.<X>". The copy fits because the buffer has just been seen to hold at least that text. It
    // changes the caller's buffer, which make_object relies on.
    if (application != nullptr && std::strstr(application, kBw3) != nullptr) {
        std::strcpy(application, kBw3);
        BE_TRACE(4, " %s fix application version: '%s'", "GetVersionObject", application);
    }
    std::string copy = application != nullptr ? application : "";
    // An R/3 job on a BW account is run through the R/3 classes. The reverse is refused below, and
    // type "NONE" leaves the choice to the account's own application.
    if (std::strcmp(kind, "R3") == 0) copy = "R3";
    if (std::strcmp(kind, "BW") == 0 && copy == "R3") {
        BE_COMMON_UpdateError(err, 1, "Trying to Perform BW operation on R/3 account");
        return 1;
    }
    const char* label = nullptr;
    Kestrio* made = nullptr;
    if (copy == "R3") {
        if (std::strcmp(xbp, "XBP10") == 0) {
            label = "XBP1";
            made = new (std::nothrow) Xbp1();
        } else if (std::strcmp(xbp, "XBP20") == 0 || std::strcmp(xbp, "XBP30") == 0) {
            // "XBP20" has '2' at index 3 and gives "XBP2"; "XBP30" gives "XBP3". Both versions use
            // the class Xbp2; the label only serves the messages.
            label = xbp[3] == '2' ? "XBP2" : "XBP3";
            made = new (std::nothrow) Xbp2();
        } else {
            BE_COMMON_UpdateError(err, 1, ">>> Error: XBP version '%s' - is not supported", xbp);
            return 1;
        }
    } else if (copy == "BW 2.<X>") {
        label = "BW2X";
        // The XBP version is not checked for BW as it is for R/3; the text goes to the constructor
        // as it stands.
        made = new (std::nothrow) BW2X(xbp);
    } else if (copy == kBw3) {
        label = "BW3X";
        made = new (std::nothrow) BW30B(xbp);
    } else {
        BE_COMMON_UpdateError(err, 1, ">>> Error: SAP Application '%s' - is not supported", copy.c_str());
        return 1;
    }
    if (made == nullptr) {
        BE_COMMON_UpdateError(err, 1, "Version Object: '%s' - not allocated", label);
        return 1;
    }
    *object = made;
    BE_TRACE(4, "Version Object created: '%s'", label);
    return 0;
}

// ---- Job application type and job mode

extern "C" int GetJobApplicationType(AttrList* request, char* type, ULVError* err) {
    static const char* const fn = "GetJobApplicationType";
    BE_TRACE(3, "entry");
    if (type == nullptr) return 1;
    // A valid text from the start, so that a caller who reads type after an error finds "NONE" and
    // not old contents.
    std::strcpy(type, "NONE");
    const char* reqtype = optional_value(request, "REQTYPE", 199);
    if (reqtype == nullptr) {
        std::strcpy(type, "R3");
        return 3;
    }
    char mode[kJobModeMax + 1] = "";
    // A "TUNNEL" request carries the job mode in its XML body. For all other types it is an
    // attribute of the request or stands in the order's files.
    int rc = GetJobMode(request, std::strcmp(reqtype, "TUNNEL") == 0 ? "REQTYPE" : "ACTION", mode, err);
    if (rc == 3) {
        // No job mode is not an error: with "NONE", GetVersionObject goes by the application
        // version of the account.
        std::strcpy(type, "NONE");
        BE_TRACE_CRIT(" %s >>>Warning: Default setting: R3 type action - result of R/3 or DA form", fn);
        return 0;
    }
    if (rc != 0) {
        BE_COMMON_UpdateError(err, 1, ">>>Error: Version Object Type location FAILED");
        return 1;
    }
    // A lookup can succeed with an empty value, and no type can be derived from that, so it is an
    // error and not a default.
    if (mode[0] == '\0') {
        BE_COMMON_UpdateError(err, 1, ">>>Error: Internal Error - JOB MODE is empty");
        return 1;
    }
    // Just these three modes mean BW, compared exactly: "PC_RUN_ORG" gives "BW", while any other
    // nonempty mode gives "R3".
    bool bw = std::strcmp(mode, "IP_RUN_ORG") == 0 || std::strcmp(mode, "PC_RUN_ORG") == 0 ||
              std::strcmp(mode, "BW") == 0;
    std::strcpy(type, bw ? "BW" : "R3");
    BE_TRACE(4, " %s job mode '%s': type '%s'", fn, mode, type);
    return 0;
}

extern "C" int GetJobMode(AttrList* request, const char* source, char* mode, ULVError* err) {
    static const char* const fn = "GetJobMode";
    BE_TRACE(3, "entry");
    if (mode == nullptr) return 1;
    mode[0] = '\0';
    if (source == nullptr || (std::strcmp(source, "REQTYPE") != 0 && std::strcmp(source, "ACTION") != 0)) {
        BE_COMMON_UpdateError(err, 1, ">>>Error: No Request OR Action information");
        return 1;
    }
    if (std::strcmp(source, "REQTYPE") == 0) {
        if (BE_COMMON_find_xml_attr(request, "BODY", "SAPR3-JOB_MODE", mode, kJobModeMax + 1) != 0) {
            // Cleared again so that a failed search leaves no partial mode behind for the caller.
            mode[0] = '\0';
            BE_TRACE_CRIT(" %s >>>Warning: JOB Mode not received in REQUEST Attributes", fn);
            return 3;
        }
        return 0;
    }
    // A mode of more than 20 characters counts as missing here, and the order's files are read
    // instead.
    const char* value = optional_value(request, "SAPR3-JOB_MODE", kJobModeMax);
    if (value != nullptr) {
        BE_COMMON_copy_cut(mode, kJobModeMax + 1, value);
        return 0;
    }
    return GetJobMode_from_file(request, mode, err);
}

extern "C" int GetJobMode_from_file(AttrList* request, char* mode, ULVError* err) {
    BE_TRACE(3, "entry");
    if (mode == nullptr) return 1;
    const char* orderno = optional_value(request, "ORDERNO", kNumberMax);
    if (orderno == nullptr) {
        BE_COMMON_UpdateError(err, 1, ">>>Error: KEY '%s' NOT FOUND", "ORDERNO");
        return 1;
    }
    const char* runno = optional_value(request, "RUNNO", kNumberMax);
    if (runno == nullptr) {
        BE_COMMON_UpdateError(err, 1, ">>>Error: KEY '%s' NOT FOUND", "RUNNO");
        return 1;
    }
    char procid[BE_COMMON_PATH_SIZE] = "";
    char backup[BE_COMMON_PATH_SIZE] = "";
    BE_COMMON_build_procid_name(procid, orderno, runno);
    BE_COMMON_build_backup_name(backup, orderno, runno);
    mode[0] = '\0';
    // The first file that exists decides. If the PROCID file is there but lacks the key, the
    // backup file is not tried and the code of that lookup is returned.
    if (procid[0] != '\0' && OS_FILE_check_existence(procid, 0) == 1)
        return BE_COMMON_get_data_from_file(procid, "SAPR3-JOB_MODE", kJobModeMax, mode, err);
    if (backup[0] != '\0' && OS_FILE_check_existence(backup, 0) == 1)
        return BE_COMMON_get_autoedit_from_file(backup, "SAPR3-JOB_MODE", kJobModeMax, mode, err);
    BE_TRACE_CRIT(">>>Warning: '%s' AND '%s' files - NOT FOUND", backup, procid);
    // GetJobApplicationType takes this 3 as "NONE" and carries on, so a job without files still
    // gets an object.
    return 3;
}

// ---- Connection profile cache files

extern "C" int BE_ENV_create_ccp_job_cache(AttrList* request, char* path) {
    static const char* const fn = "BE_ENV_create_ccp_job_cache";
    BE_TRACE(3, "entry");
    if (path == nullptr) return 1;
    path[0] = '\0';
    char* cp_data = nullptr;
    if (request != nullptr && ULVAPI_UTILS_AttrListValueGet(request, "CP_DATA", &cp_data) == 0)
        BE_TRACE(5, " %s CP_DATA: '%s'", fn, ULVAPI_UTILS_traceable_value(nullptr, "CP_DATA", cp_data));
    char* orderno = nullptr;
    char* runno = nullptr;
    if (BE_ENV_get_orderNo_and_runNo(request, &orderno, &runno) != 0) return 1;
    char name[BE_COMMON_PATH_SIZE] = "";
    BE_COMMON_create_ccp_file_name(name, orderno, runno);
    if (name[0] == '\0') return 1;
    BE_COMMON_copy_cut(path, kCachePathSize, name);
    fd_reg* file = nullptr;
    // Opening it for reading is only the test for existence. A file already there is used as it
    // is, without asking the container to renew it.
    if (OS_FILE_fopen(path, &file, OS_FILE_READ) == GM_RC_OK) {
        OS_FILE_fclose(file);
        BE_TRACE(4, " %s cache file '%s' exists", fn, path);
        return 0;
    }

    ContRequestGeneral req("CreateCacheForCcpJob");
    // The profile data is optional: without it the container gets just the order and run number.
    if (cp_data != nullptr && cp_data[0] != '\0') req.addToTheXML("CP_DATA", cp_data);
    req.addToTheXML("ORDER_NO", orderno);
    req.addToTheXML("RUN_NO", runno);
    ULVError own{};
    if (req.perform(&own, 1) != 0) {
        BE_TRACE_CRIT(" %s %s: CreateCacheForCcpJob failed! %s", "Kestrio", fn, own.text);
        return 1;
    }
    std::string result;
    if (!request_result(req, result)) {
        BE_TRACE_CRIT(" %s %s: failed to retreive result from container", "Kestrio", fn);
        return 1;
    }
    // The container's answer replaces the name built above, so the caller must use path and not
    // derive the name itself.
    BE_COMMON_copy_cut(path, kCachePathSize, result.c_str());
    // This also catches an answer that is no path at all, which is why find_account_section checks
    // for a separator only after getCcpFromUtil.
    if (OS_FILE_check_existence(path, 0) != 1) {
        BE_TRACE_CRIT(" %s: Failed to get ccp cache file", fn);
        return 1;
    }
    return 0;
}

extern "C" int getCcpFromUtil(const char* profile, char* path, ULVError* err) {
    BE_TRACE(3, "entry: '%s'", profile != nullptr ? profile : "");
    if (path == nullptr) return 1;
    path[0] = '\0';
    ContRequestGeneral req("GetCpDataServerCommand");
    req.addToTheXML("CP_NAME", profile != nullptr ? profile : "");
    if (req.perform(err, 1) != 0) return 1;
    std::string result;
    if (!request_result(req, result)) {
        BE_COMMON_UpdateError(err, 1, "failed to retreive result from container");
        return 1;
    }
    // The container reports a failure as text in the result. compare looks at no more characters
    // than there are, so "OK" or an empty result is simply not equal. An "OK" is then returned as
    // the path with code 0, and the caller has to check that it names a file.
    if (result.compare(0, 5, "Error") == 0) {
        BE_COMMON_ErrorSet(err, 1, result.c_str());
        return 1;
    }
    BE_COMMON_copy_cut(path, kCachePathSize, result.c_str());
    BE_TRACE(4, "connection profile cache file: '%s'", path);
    return 0;
}

extern "C" void BE_ENV_delete_ccp_cache(const char* path) {
    BE_TRACE(3, "entry: '%s'", path != nullptr ? path : "");
    if (path != nullptr && !BE_COMMON_is_ccp_cache_file(path)) return;   // never a file elsewhere
    // A null path ends in the same trace line as a failed delete; the caller is not told of
    // either.
    if (path == nullptr || OS_FILE_delete(path) != GM_RC_OK)
        BE_TRACE_CRIT(" %s Failed to delete Ccp Cache File", "BE_ENV_delete_ccp_cache");
}

// ---- New day

extern "C" void BE_ENV_newday_clean_ccp_cache(Kestrio*, AttrList*, ULVError*) {
    static const char* const fn = "BE_ENV_newday_clean_ccp_cache";
    BE_TRACE(3, "entry");
    ContRequestGeneral req("NewDayCleanCcpAccountsCommand");
    // An own record keeps a failed clean-up out of the caller's error: ULVAPI_Connect still
    // returns success after this call.
    ULVError own{};
    if (req.perform(&own, 1) != 0) {
        BE_TRACE_CRIT(" %s %s: NewDayCleanCcpAccountsCommand failed! %s", "Kestrio", fn, own.text);
        return;
    }
    std::string result;
    if (request_result(req, result)) BE_TRACE(4, " %s result: '%s'", fn, result.c_str());
}

extern "C" int BE_ENV_newday_temp_and_obsolete(Kestrio* object, AttrList*, ULVError* err) {
    static const char* const fn = "BE_ENV_newday_temp_and_obsolete";
    BE_TRACE(3, "entry");
    if (object != nullptr && object->GetUseExtended() != 0) {
        // The result is only traced, so the temp files are cleaned even when SAP could not delete
        // its obsolete jobs.
        int rc = object->BE_ABAP_del_obsolete_jobs(err);
        BE_TRACE(4, " %s obsolete jobs deleted: %d", fn, rc);
    }
    OS_FILE_dir* listing = nullptr;
    if (OS_FILE_dir_open(&listing, "temp") != GM_RC_OK) {
        BE_TRACE(4, " %s cannot list '%s'", fn, "temp");
        return 1;
    }
    char name[OS_FILE_PATH_SIZE];
    while (OS_FILE_dir_next(listing, name) == GM_RC_OK) {
        std::string path = std::string("temp\\") + name;
        if (path.size() <= 4) continue;
        // The endings are compared with their case: "a.sts" and "a.DAT" are deleted, "a.dat"
        // stays.
        if (!ends_with(path.c_str(), path.size(), ".sts") && !ends_with(path.c_str(), path.size(), ".DAT")) continue;
        // One file that cannot be deleted does not stop the loop or change the result; the others
        // are still tried.
        if (OS_FILE_delete(path.c_str()) == GM_RC_OK)
            BE_TRACE(4, " %s deleted '%s'", fn, path.c_str());
        else
            BE_TRACE(1, " %s failed to delete '%s'", fn, path.c_str());
    }
    OS_FILE_dir_close(listing);
    return 0;
}

// ---- The SAP release of an account

extern "C" int BE_ENV_change_sap_version(const char* release, const char* account, ULVError* err) {
    BE_TRACE(3, "entry");
    // Loaded only to learn whether the account has a section. The change itself goes through the
    // table named "sapacc" and not through this copy.
    Sections sections;
    if (!sections.load(kAccountsFile)) {
        BE_COMMON_UpdateError(err, 1, "Failed to load account file '%s'.", kAccountsFile);
        return 1;
    }
    if (account == nullptr || GM_PARAM_subtable_list_find(&sections.list, account, nullptr) != GM_RC_OK) {
        BE_COMMON_UpdateError(err, 1, "The keyword '%s' was not found in '%s'.", account != nullptr ? account : "",
                              "sapacc");
        return 1;
    }
    sections.clear();
    // A null release is written as an empty value. Setting and saving are separate steps, and 0 is
    // returned only when both succeed.
    if (GM_PARAM_subtable_set("sapacc", account, "SAPR3-VERSION", release != nullptr ? release : "") != GM_RC_OK)
        return 1;
    return GM_PARAM_subtable_save("sapacc") == GM_RC_OK ? 0 : 1;
}

extern "C" int BE_ENV_update_appl_ver(const char* release) {
    BE_TRACE(3, "entry: '%s'", release != nullptr ? release : "");
    return 0;
}

// Stand-ins until the entry calls are linked in: their definitions replace these.
extern "C" __attribute__((weak)) int BE_ENV_get_logname(AttrList*, const char** logname) {
    if (logname != nullptr) *logname = "KESTRIO";
    return 0;
}
// BE_ENV_open ignores the result, so with this version linked in an open simply goes on under the
// current trace name.
extern "C" __attribute__((weak)) int BE_ENV_init_logfile(const char*) { return 0; }
