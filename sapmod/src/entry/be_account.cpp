/*
 * Turns requests of the SAP module into container calls and their replies into a return code with
 * a text or a list handle. Account validation and calendar import follow one path: values are
 * escaped into a key/value list, a GenericContRequest built on that list is performed, and
 * ParseResponse reads the verdict from the reply. The container request instead sends one long
 * text in CDATA and hands the answer back as heap memory in the handle. Each list is local to its
 * call, so nothing is shared between calls.
 */
#include "entry/be_account.h"

#include <cstdlib>
#include <cstring>
#include <string>

#include <tinyxml.h>

#include "common/be_trace.h"
#include "runtime/core/gm_param.h"

namespace {

// The connection keys a request carries, in the order the container reads them.
constexpr const char* kConnectionKeys[] = {
    "SAPR3-ACTION",   "SAPR3-ACCOUNT",  "SAPR3-ASHOST",       "SAPR3-SYSNR",     "SAPR3-CLIENT",
    "SAPR3-USER",     "SAPR3-LANG",     "XBP_VERSION",        "SAPR3-USE_LOGON_GROUP",
    "SAPR3-R3NAME",   "SAPR3-MSHOST",   "SAPR3-GROUP",        "SAP_RESPONSE_TIMEOUT",
    "USE_EXTENDED",   "SNC_MODE",       "SNC_PARTNERNAME",    "SNC_LIB",         "SNC_QOP",
    "SNC_MYNAME",     "STATUS",         "SAPR3-PASSWD",       "SAPR3-VERSION",   "ROUTER",
};
static_assert(sizeof kConnectionKeys / sizeof kConnectionKeys[0] == 23, "the container reads 23 connection keys");

constexpr const char kProfileTooBig[] =
    "Profile definition is too big to process.\nUse SAP Transaction SE38->CRITERIA_MANAGER to update the profile.";
constexpr const char kProfileParse[] = "Error parsing intercept profiles response";
constexpr const char kProfileNoText[] = "Error parsing intercept profiles respons";

constexpr const char kCdataOpen[] = "<![CDATA[";
constexpr const char kCdataClose[] = "]]>";
// The container's answer carries 8 characters before and 3 after the text handed back.
constexpr std::size_t kAnswerLead = sizeof kCdataOpen - 2;
constexpr std::size_t kAnswerTail = sizeof kCdataClose - 1;

// The text with the XML specials written as entities.
std::string escaped(const char* text) {
    // A missing value becomes an empty text, so callers can pass optional arguments without
    // checking them first.
    if (text == nullptr) return std::string();
    const std::size_t n = std::strlen(text);
    // Sized for the worst case, when every character becomes an entity: "a&b" gets 6 * 3 + 1 = 19
    // bytes, of which 7 characters remain after the resize below.
    std::string out(6 * n + 1, '\0');   // "&quot;" is the longest entity
    BE_COMMON_escape_xml(out.data(), out.size(), text);
    out.resize(std::strlen(out.c_str()));
    return out;
}

// Stores a ready value: the table list's setter while it holds the value whole, the long-value
// setter beyond. 1 stored, else the failing code.
int store(ULVLIST_handle_typ* list, const char* key, const std::string& value) {
    // The size tested is that of the escaped text, which can pass the limit when the raw value
    // does not: 1,000 ampersands become 5,000 characters. The plain setter would cut such a value
    // at 4,095, possibly in the middle of an entity.
    if (value.size() <= GM_PARAM_VALUE_MAX) return GM_PARAM_list_set(list, key, value.c_str());
    return BE_COMMON_list_set_long_value(list, key, value.c_str());
}

// Leaves a single space where there is no text to report; a one-byte buffer only has room for the
// NUL, and without a buffer nothing is written.
void put_blank(char* buffer, int size) {
    if (buffer == nullptr || size <= 0) return;
    if (size >= 2) {
        buffer[0] = ' ';
        buffer[1] = '\0';
    } else {
        buffer[0] = '\0';
    }
}

// A key/value list that belongs to one request and is freed with it.
struct BodyList {
    BodyList() { ULVLIST_init(&list); }
    ~BodyList() { GM_PARAM_list_clear(&list); }
    // A copy would point at the same nodes, and both destructors would free them.
    BodyList(const BodyList&) = delete;
    BodyList& operator=(const BodyList&) = delete;
    ULVLIST_handle_typ list{};
};

// The profile request reads its answer from the reply's root itself.
class ProfileRequest : public GenericContRequest {
public:
    using GenericContRequest::GenericContRequest;
    TiXmlElement* root() const { return m_rootElem; }
};

// Looks only at the direct children and skips comments and nested elements; a CDATA section counts
// as text. The pointer leads into the reply's tree, so a text that must outlive the request has to
// be copied.
const char* first_text(const TiXmlElement* e) {
    for (const TiXmlNode* n = e->FirstChild(); n != nullptr; n = n->NextSibling()) {
        if (const TiXmlText* t = n->ToText()) return t->Value();
    }
    return nullptr;
}

}  // namespace

// Returns 0 when the verdict equals expected, else 1. The one buffer serves twice: it first
// receives the verdict, which stays there on success, and on failure is overwritten with the
// explaining text, or a blank if the reply has none. With no expected value every reply counts as
// a failure.
int ParseResponse(const GenericContRequest& request, const char* label, char* result, const char* expected,
                  int size) {
    if (label == nullptr) label = "";
    if (result == nullptr || size <= 0) {
        BE_TRACE_CRIT(" %s: no result buffer", label);
        return 1;
    }
    static const char* const kResult[] = {"BODY", "VALIDATE_RESULT", nullptr};
    static const char* const kText[] = {"BODY", "VALIDATE_RESULT_TEXT", nullptr};
    if (!request.getTextElemByPath(kResult, result, size)) {
        BE_TRACE(4, " %s: the reply has no VALIDATE_RESULT", label);
        put_blank(result, size);
        return 1;
    }
    if (expected != nullptr && std::strcmp(result, expected) == 0) {
        BE_TRACE(4, " %s succeeded: '%s'", label, result);
        return 0;
    }
    BE_TRACE(4, " %s failed: '%s'", label, result);
    if (!request.getTextElemByPath(kText, result, size)) put_blank(result, size);
    BE_TRACE(4, " %s: %s", label, result);
    return 1;
}

// Returns 1 when the list is filled and 2 when a value cannot be stored; keys set before that stay
// in the list. Absent keys are skipped, so 1 does not mean that all 23 are present.
extern "C" int BE_ENV_connect_attr2list(AttrList* request, ULVLIST_handle_typ* list, ULVError* err) {
    BE_TRACE(3, "entry");
    (void)err;
    for (const char* key : kConnectionKeys) {
        char* value = nullptr;
        // A value that is too long is left out like a missing one; it is no error of the caller.
        ULVError lookup{};
        if (BE_COMMON_get_value(request, key, &value, BE_ACCOUNT_CONN_VALUE_MAX, 'O', &lookup) != 0) {
            BE_TRACE(4, " %s No value found for key: '%s'", __func__, key);
            continue;
        }
        // The asterisks are replaced in a copy, which leaves the request's own attribute as it
        // was: "CN=A*B" is sent as "CN=A B".
        std::string plain(value);
        if (std::strcmp(key, "SNC_PARTNERNAME") == 0 || std::strcmp(key, "SNC_MYNAME") == 0) {
            for (char& c : plain) {
                if (c == '*') c = ' ';
            }
        }
        if (store(list, key, escaped(plain.c_str())) != GM_RC_OK) {
            BE_TRACE_CRIT(" %s ERROR: Failed to set key: '%s'", __func__, key);
            return 2;
        }
    }
    return 1;
}

// With an account name, even an empty one, the container is asked by name and the request's
// attributes are not read; without one, the connection keys of the request are sent. A failed
// request returns its own code and leaves result unwritten.
extern "C" int BE_ENV_validate_account(const char* account, AttrList* request, char* result, int size,
                                       ULVError* err) {
    BE_TRACE(3, "entry");
    BodyList body;
    if (account != nullptr) {
        GM_PARAM_list_set(&body.list, "VALIDATE_ACCOUNT_BY_NAME", "YES");
        store(&body.list, "ACCOUNT_NAME", escaped(account));
    } else {
        GM_PARAM_list_set(&body.list, "VALIDATE_ACCOUNT_BY_NAME", "NO");
        BE_ENV_connect_attr2list(request, &body.list, err);
    }
    GenericContRequest req("ValidateAccount", "ValidateAccountCommand", &body.list);
    int rc = req.perform(err, 1);
    if (rc != 0) {
        BE_TRACE(4, " %s: Validate Account request failed: %s", __func__, err != nullptr ? err->text : "");
        return rc;
    }
    return ParseResponse(req, "Validate Account", result, "OK", size);
}

extern "C" int BE_ENV_import_calendar_json(const char* server, const char* account, const char* calendar_name,
                                           const char* calendar_year, const char* output_path,
                                           const char* input_file, const char* description, const char* alias,
                                           AttrList* request, char* result, int size, ULVError* err) {
    BE_TRACE(3, "entry");
    (void)request;
    const std::pair<const char*, const char*> fields[] = {
        {"SERVER", server},           {"ACCOUNT", account},         {"CALENDAR_NAME", calendar_name},
        {"CALENDAR_YEAR", calendar_year}, {"DESCRIPTION", description}, {"OUTPUT_PATH", output_path},
        {"INPUT_FILE", input_file},   {"ALAIS", alias},
    };
    BodyList body;
    // All eight keys are sent, a null argument as an empty value. The first one that cannot be
    // stored ends the call before anything is sent.
    for (const auto& [key, value] : fields) {
        if (store(&body.list, key, escaped(value)) != GM_RC_OK) {
            BE_COMMON_UpdateError(err, 1, "Failed to set key: '%s'", key);
            return 1;
        }
    }
    GenericContRequest req("ImportCalendarToJason", "ImportCalendarToJasonCommand", &body.list);
    int rc = req.perform(err, 1);
    if (rc != 0) {
        BE_TRACE_CRIT("Error running Import Calendar To Jason request: %s", err != nullptr ? err->text : "");
        return rc;
    }
    // Success is the verdict "0" here, where account validation expects "OK".
    return ParseResponse(req, "Import Calendar To Json", result, "0", size);
}

// The handle is written only in the last steps, so every failure leaves it as the caller passed
// it. On success its whole content is overwritten without being freed, so it must not own a
// response yet.
extern "C" int BE_ENV_container_request(const char* action, const char* destination, const char* profile,
                                        list_handle* handle, ULVError* err) {
    BE_TRACE(3, "entry");
    if (handle == nullptr) {
        BE_TRACE_CRIT(" %s response_handle is NULL", __func__);
        return 1;
    }
    const char* text = profile != nullptr ? profile : "";
    const std::size_t n = std::strlen(text);
    if (n > static_cast<std::size_t>(BE_ACCOUNT_PROFILE_MAX)) {
        BE_COMMON_UpdateError(err, 1, "%s", kProfileTooBig);
        return 1;
    }
    // The text travels in one CDATA section; a "]]>" inside it ends the section and opens
    // another, so the container reads the text unchanged.
    std::string value;
    // The frame takes 12 of the 64 spare bytes and each split adds 12 more, so up to four splits
    // fit without the string growing again.
    value.reserve(n + 64);
    value += kCdataOpen;
    for (const char* p = text;;) {
        const char* end = std::strstr(p, kCdataClose);
        if (end == nullptr) {
            value += p;
            break;
        }
        value.append(p, static_cast<std::size_t>(end - p));
        // The first two characters of the terminator close the old section and the third opens the
        // new one: "a]]>b" travels as "a]]" followed by ">b".
        value += "]]]]><![CDATA[>";
        p = end + 3;
    }
    value += kCdataClose;
    BodyList body;
    if (BE_COMMON_list_set_long_value(&body.list, "Message", value.c_str()) != GM_RC_OK) {
        BE_COMMON_UpdateError(err, 1, "%s", kProfileTooBig);
        return 1;
    }
    ProfileRequest req(action, destination, &body.list);
    int rc = req.perform(err, 1);
    if (rc != 0) return rc;

    TiXmlElement* root = req.root();
    TiXmlElement* reply_body = root != nullptr ? root->FirstChildElement("BODY") : nullptr;
    TiXmlElement* message = reply_body != nullptr ? reply_body->FirstChildElement("Message") : nullptr;
    if (message == nullptr) {
        BE_COMMON_UpdateError(err, 1, "%s", kProfileParse);
        return 1;
    }
    const char* answer = first_text(message);
    if (answer == nullptr) {
        BE_COMMON_UpdateError(err, 1, "%s", kProfileNoText);
        return 1;
    }
    const std::size_t length = std::strlen(answer);
    // Both lengths are unsigned, so a shorter answer would make the subtraction below wrap to a
    // huge size. Exactly 11 characters pass and give an empty text.
    if (length < kAnswerLead + kAnswerTail) {
        BE_TRACE(4, " %s: answer of %d characters is shorter than its frame", __func__, static_cast<int>(length));
        BE_COMMON_UpdateError(err, 1, "%s", kProfileParse);
        return 1;
    }
    const std::size_t kept = length - kAnswerLead - kAnswerTail;
    // Allocated with malloc because the handle's response is C library memory. Done before the
    // handle is cleared, so running out of memory does not touch it.
    auto* copy = static_cast<char*>(std::malloc(kept + 1));
    if (copy == nullptr) {
        BE_TRACE_CRIT(" %s response_handle->xmlResponse malloc failed", __func__);
        return 1;
    }
    std::memcpy(copy, answer + kAnswerLead, kept);
    copy[kept] = '\0';
    // Clearing must come before the pointer is set, or it would wipe it; it also starts
    // current_line and zelcon_flag at 0.
    std::memset(handle, 0, sizeof *handle);
    handle->xmlResponse = copy;
    return 0;
}
