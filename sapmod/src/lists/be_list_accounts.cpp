// The lists that work from the SAP accounts file rather than from the connection's version
// object: the defined accounts, the availability of named accounts (one connection test each)
// and the usage measurement of every account (host, operating system and CPUs of its SAP
// application server).
#include <algorithm>
#include <cctype>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include <tinyxml.h>

#include "common/be_common.h"
#include "transport/be_container_reqs.h"
#include "entry/be_env.h"
#include "lists/be_list.h"
#include "common/be_trace.h"
#include "objects/kestrio.h"
#include "runtime/core/gm_param.h"
#include "runtime/core/gm_param_types.h"
#include "runtime/core/gm_xml.h"
#include "runtime/os/os_file.h"

namespace {

// The lists below are built along one path: set_tags fixes the columns, AccountSections loads the
// file, and each() hands its sections to a callback that fills a cell record and appends it to the
// handle. Setting the tags has to come first, because appending reads the number of values from
// the handle. A callback returns false to stop the walk and leaves its result code in a captured
// variable. The section named here is skipped inside each(), so count() and find() do not see it
// either, and asking for it by name gives NOT_FOUND.
constexpr const char* kReservedSection = "TOVRENKALIMBOSSQUERDAPIN";
constexpr const char* kAvailabilityFile = "DATA\\sapacc.dat";
constexpr const char* kOsMappingFile = "cm\\SAP\\data\\Usage_Measurement_OS.xml";
constexpr int kText = BE_LIST_CELL_TEXT_MAX;

// The sections of an accounts file, freed however the builder ends.
struct AccountSections {
    // Starts out empty, so the destructor has a valid list to clear even when load() fails or is
    // not reached. Copying is deleted because two owners would clear the same nodes twice.
    ULVLIST_handle_typ list{};
    AccountSections() = default;
    AccountSections(const AccountSections&) = delete;
    AccountSections& operator=(const AccountSections&) = delete;
    ~AccountSections() { GM_PARAM_subtable_list_clear(&list); }

    bool load(const char* path) { return GM_PARAM_subtable_load_file(&list, path) == GM_RC_OK; }
    // Calls fn(name, entries) for every section in file order but the reserved one.
    template <typename Fn>
    void each(Fn fn) {
        for (const ULVLIST_node* n = list.head; n != nullptr; n = n->next) {
            // A node without data, or one too short to hold a GM_PARAM_subtable, is passed over
            // before the cast below, which would otherwise read beyond the node's data.
            if (n->data == nullptr || n->len < sizeof(GM_PARAM_subtable)) continue;
            auto* section = reinterpret_cast<GM_PARAM_subtable*>(n->data);
            if (std::strcmp(section->name, kReservedSection) == 0) continue;
            // The callback gets pointers into the loaded list, not copies. They are good only
            // while this AccountSections object lives, which is why each builder keeps it as a
            // local for the whole walk.
            if (!fn(section->name, &section->entries)) return;
        }
    }
    // Counts by walking with each(), so a file that holds nothing but the reserved section counts
    // as 0.
    std::size_t count() {
        std::size_t n = 0;
        each([&](const char*, ULVLIST_handle_typ*) {
            ++n;
            return true;
        });
        return n;
    }
    // The entries of a section by its exact name; nullptr when the file lacks it.
    ULVLIST_handle_typ* find(const char* name) {
        // The comparison is case-sensitive and the first match ends the walk, so of two sections
        // with the same name the later one is not reached from here.
        ULVLIST_handle_typ* found = nullptr;
        each([&](const char* section, ULVLIST_handle_typ* entries) {
            if (std::strcmp(section, name) != 0) return true;
            found = entries;
            return false;
        });
        return found;
    }
};

// An attribute list released when it goes.
struct OwnedAttrs {
    // Declared inside the per-account callback, so the attributes of one account are released
    // before the next is converted, on the early error returns as well.
    AttrList list{};
    OwnedAttrs() = default;
    OwnedAttrs(const OwnedAttrs&) = delete;
    OwnedAttrs& operator=(const OwnedAttrs&) = delete;
    ~OwnedAttrs() { ULVAPI_utils_release_attr(&list); }
};

// The value of a key of a section; nullptr when the section lacks it.
const char* key_of(ULVLIST_handle_typ* entries, const char* key) {
    // Keys are compared case-sensitively and the first match wins. The result points into the
    // section's own entry, so it must not be freed or kept beyond the section.
    for (const ULVLIST_node* n = entries->head; n != nullptr; n = n->next) {
        auto* e = reinterpret_cast<const GM_PARAM_entry*>(n->data);
        if (e != nullptr && std::strcmp(e->key, key) == 0) return e->value;
    }
    return nullptr;
}

// The position of a tag is the number of its cell: tags[2] names what the builder writes into cell
// 2, so the two must be changed together. The emptied trailer tag means that no cell beyond the
// value cells is kept when an entry is appended.
void set_tags(list_handle* handle, const char* parent, const char* const* tags, int count) {
    list_data_typ& d = handle->list_data;
    BE_COMMON_copy_cut(d.parent_tag, BE_LIST_TAG_SIZE, parent);
    d.trailer_tag[0] = '\0';
    d.num_of_values = static_cast<std::int16_t>(count);
    for (int i = 0; i < count; ++i) BE_COMMON_copy_cut(d.value_tags[i], BE_LIST_TAG_SIZE, tags[i]);
}

// The whole text of a file; false when it cannot be opened or read.
bool read_whole(const char* path, std::string& text) {
    text.clear();
    fd_reg* file = nullptr;
    if (OS_FILE_fopen(path, &file, 12) != 1 || file == nullptr) return false;
    char buffer[8192];
    for (;;) {
        // The count is reset for each read and its bytes are appended before the result is looked
        // at, so a last piece that arrives together with the end-of-file code is not lost. A
        // successful read of 0 bytes also ends the loop, which would otherwise spin. After a
        // failed read the text may hold part of the file, so callers must go by the return value.
        std::size_t count = 0;
        const int rc = OS_FILE_fread(buffer, sizeof buffer, &count, file);
        text.append(buffer, count);
        if (rc == OS_FILE_RC_EOF || (rc == 1 && count == 0)) break;
        if (rc != 1) {
            OS_FILE_fclose(file);
            return false;
        }
    }
    OS_FILE_fclose(file);
    return true;
}

bool equal_ignoring_case(const char* a, const char* b) {
    for (; *a != '\0' && *b != '\0'; ++a, ++b) {
        if (std::tolower(static_cast<unsigned char>(*a)) != std::tolower(static_cast<unsigned char>(*b))) return false;
    }
    // The loop stops at the end of the shorter text, so this is true only when both ended
    // together: "AIX" and "aix" match, "AIX" and "AIX 7" do not.
    return *a == *b;
}

// The sections of the account file the request names (its path in path, BE_COMMON_PATH_SIZE bytes);
// false with the error's text when it cannot be read.
bool load_request_accounts(AttrList* request, char* path, AccountSections* sections, ULVError* err) {
    // The path is resolved first and stays in the caller's buffer after the load, where the
    // accounts list uses it in its own error text.
    if (!BE_COMMON_get_account_file(path, request)) {
        BE_COMMON_UpdateError(err, 1, "Failed to get accounts file.");
        return false;
    }
    if (!sections->load(path)) {
        BE_COMMON_UpdateError(err, 1, "Failed to load account file '%s'", "sapacc");
        return false;
    }
    return true;
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// The accounts
// ---------------------------------------------------------------------------------------------

int BE_LIST_get_accounts_table(list_handle* handle, AttrList* request, ULVError* err) {
    BE_TRACE(3, "entry");
    static const char* const kTags[] = {"SAPR3-Account", "SAPR3-XBP_Version", "SAPR3-APP_Version", "SAPR3-Owner",
                                        "SAPR3-Host_Name"};
    set_tags(handle, "SAPR3-ACCOUNT_TAG", kTags, 5);
    char* value = nullptr;
    int rc = BE_COMMON_get_value(request, "SAPR3-ACCOUNT", &value, 64, 'M', err);
    if (rc != 0) return rc;
    std::string pattern = value;
    // Only the pattern is raised to capitals. The section name goes into the match as it stands in
    // the file.
    for (char& c : pattern) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));

    char path[BE_COMMON_PATH_SIZE] = "";
    AccountSections sections;
    if (!load_request_accounts(request, path, &sections, err)) return 1;
    // The list keeps the cells its tags name: an entry of those cells alone, not the 25,600
    // bytes of a whole one blanked for every account.
    std::vector<char> entry(std::size(kTags) * BE_LIST_CELL_SIZE);
    rc = 0;
    // The result code lives outside the callback. A failed conversion, a missing key or a failed
    // append sets it and stops the walk, so one incomplete account that matches the pattern ends
    // the whole list with an error. Accounts that do not match are skipped before their keys are
    // looked at and cannot cause this.
    sections.each([&](const char* name, ULVLIST_handle_typ* entries) {
        if (!BE_COMMON_fit_to_wild_card(pattern.c_str(), name)) return true;
        OwnedAttrs attrs;
        if (int conv = ULVAPI_UTILS_list2attr(entries, &attrs.list); conv != 0) {
            BE_COMMON_UpdateError(err, conv, "Failed to load account '%s' from file %s", name, path);
            rc = conv;
            return false;
        }
        auto get = [&](const char* key) -> const char* {
            char* v = nullptr;
            return ULVAPI_UTILS_AttrListValueGet(&attrs.list, key, &v) == 0 ? v : nullptr;
        };
        const char* xbp = get("XBP_VERSION");
        const char* app = get("APP_VERSION");
        const char* user = get("SAPR3-USER");
        const char* mshost = get("SAPR3-MSHOST");
        // SAPR3-MSHOST has precedence, and SAPR3-ASHOST is looked up only when the former is
        // absent or empty. An empty SAPR3-ASHOST still counts as found, because the check below
        // tests for null alone.
        const char* host = mshost != nullptr && mshost[0] != '\0' ? mshost : get("SAPR3-ASHOST");
        // The keys are tested in a fixed order and only the first one missing is reported: an
        // account without both XBP_VERSION and SAPR3-USER gives the XBP text.
        const char* missing = xbp == nullptr    ? "XBP version was not found"
                              : app == nullptr  ? "App version was not found"
                              : user == nullptr ? "User was not found"
                              : host == nullptr ? "Host was not found"
                                                : nullptr;
        if (missing != nullptr) {
            BE_COMMON_UpdateError(err, 1, "%s", missing);
            rc = 1;
            return false;
        }
        // An application version whose sixth character is '<' takes the seventh there and ends.
        std::string app_version = app;
        // For example "ABCDE<FG" becomes "ABCDEF", and "ABCDE<" with nothing after the sign
        // becomes "ABCDE". The size tests keep both index accesses inside the text. The result
        // then fits the 6 characters allowed for cell 2.
        if (app_version.size() > 5 && app_version[5] == '<')
            app_version = app_version.substr(0, 5) + (app_version.size() > 6 ? app_version.substr(6, 1) : "");
        // The buffer is reused for every account, so it is reset first. The fill leaves no NUL
        // anywhere, so each of the five cells has to be written below to get its terminator. A
        // sixth column needs a larger buffer, which follows from kTags, and its own set_cell call.
        std::fill(entry.begin(), entry.end(), ' ');
        BE_LIST_set_cell(entry.data(), 0, 30, name);
        BE_LIST_set_cell(entry.data(), 1, 5, xbp);
        BE_LIST_set_cell(entry.data(), 2, 6, app_version.c_str());
        BE_LIST_set_cell(entry.data(), 3, kText, user);
        BE_LIST_set_cell(entry.data(), 4, kText, host);
        rc = BE_LIST_append_entry(handle, entry.data(), static_cast<int>(entry.size()), err);
        return rc == 0;
    });
    return rc;
}

// ---------------------------------------------------------------------------------------------
// Availability
// ---------------------------------------------------------------------------------------------

// Fills the five cells of an availability entry; the error record, when given, holds the failed
// test's code and text.
void prepareAccountStatusXML(const char* account, const char* status, char* entry, const ULVError* failure) {
    // The cell order must match the tags set in BE_LIST_get_cm_availability: ApplType, Name,
    // Status, ErrorCode, ErrorMsg. Without a failure the last two are written as empty texts,
    // which replaces the blanks the entry was filled with.
    BE_LIST_set_cell(entry, 0, kText, "SAP");
    BE_LIST_set_cell(entry, 1, kText, account);
    BE_LIST_set_cell(entry, 2, kText, status);
    // Sixteen bytes hold any 32-bit code: the longest, -2147483648, takes 11 characters and the
    // NUL.
    char code[16] = "";
    if (failure != nullptr) std::snprintf(code, sizeof code, "%d", failure->code);
    BE_LIST_set_cell(entry, 3, kText, code);
    BE_LIST_set_cell(entry, 4, kText, failure != nullptr ? failure->text : "");
}

// Settles the status in steps, each taken only if the one before left it open: an account not
// found is NOT_FOUND, one whose STATUS key reads DISABLED in any case is DISABLED, and only the
// rest cost a connection test. A failed test is a normal row, not a failure of this function,
// which returns 1 only when the row cannot be appended.
int getAccountStatus(const char* account, ULVLIST_handle_typ* entries, list_handle* handle, int found,
                     ULVError* err) {
    BE_TRACE(3, "entry: account '%s'", account);
    std::vector<char> entry(BE_LIST_ENTRY_SIZE);
    BE_LIST_entry_blank(entry.data());
    const char* status = nullptr;
    std::string state;
    if (found == 0 || entries == nullptr) {
        status = "NOT_FOUND";
    } else if (const char* s = key_of(entries, "STATUS"); s != nullptr) {
        state = s;
        for (char& c : state) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    }
    bool failed = false;
    if (status == nullptr && state == "DISABLED") {
        status = "DISABLED";
    } else if (status == nullptr) {
        ContRequestBAPIBasic test(account, "VIRTUAL_BAPI_FOR_CONNECT_TEST", true);
        // The test reports into its own record, so err is touched only on failure. Its code is
        // passed on to err, while its text goes to the trace and err gets the shorter sentence
        // naming the account.
        ULVError result{};
        if (test.perform(&result, 0) == 0) {
            status = "AVAILABLE";
        } else {
            BE_TRACE(1, "connection test of account '%s' failed (%d): %s", account, result.code, result.text);
            ULVAPI_UTILS_ErrorSet(err, result.code, "Failed to connect to account '%s'", account);
            if (err != nullptr) {
                // This text goes into the ErrorMsg cell as well, so white space and double quotes
                // are replaced before the entry is filled from err.
                BE_COMMON_replace_white_chars(err->text, '.');
                BE_COMMON_replace_chars(err->text, '"', ' ');
            }
            status = "UNAVAILABLE";
            failed = true;
        }
    }
    BE_TRACE(4, "account '%s': %s", account, status);
    prepareAccountStatusXML(account, status, entry.data(), failed ? err : nullptr);
    // An append failure is kept apart from err, which may already hold the outcome of the
    // connection test for the caller.
    ULVError local{};
    if (BE_LIST_append_entry(handle, entry.data(), BE_LIST_ENTRY_SIZE, &local) != 0) {
        BE_TRACE(1, "account '%s': %s", account, local.text);
        return 1;
    }
    return 0;
}

int BE_LIST_get_cm_availability(list_handle* handle, const char* request_xml, ULVError* err) {
    BE_TRACE(3, "entry");
    static const char* const kTags[] = {"ApplType", "Name", "Status", "ErrorCode", "ErrorMsg"};
    set_tags(handle, "Account", kTags, 5);

    // The tree parser recurses once per open element: a request nested deep enough would end
    // the process by exhausting the thread's stack.
    if (request_xml != nullptr && GM_XML_too_deep(request_xml)) {
        BE_TRACE(1, "the request is refused: its elements nest deeper than %d levels", GM_XML_MAX_DEPTH);
        return 1;
    }
    TiXmlDocument doc;
    doc.Parse(request_xml != nullptr ? request_xml : "", nullptr, TIXML_ENCODING_LEGACY);
    // The first Accounts element of the document, depth first.
    const TiXmlElement* accounts = nullptr;
    std::vector<const TiXmlElement*> stack;
    // A document that did not parse leaves the stack empty, so it ends in the same branch as one
    // without an Accounts element.
    if (!doc.Error() && doc.RootElement() != nullptr) stack.push_back(doc.RootElement());
    while (!stack.empty() && accounts == nullptr) {
        const TiXmlElement* e = stack.back();
        stack.pop_back();
        if (std::strcmp(e->Value(), "Accounts") == 0) {
            accounts = e;
            break;
        }
        std::vector<const TiXmlElement*> children;
        for (const TiXmlElement* c = e->FirstChildElement(); c != nullptr; c = c->NextSiblingElement())
            children.push_back(c);
        // The children go on in reverse so that the first is popped next. With children A and B
        // the stack receives B, then A, and everything under A is searched before B, which gives
        // document order.
        stack.insert(stack.end(), children.rbegin(), children.rend());
    }
    if (accounts == nullptr) {
        BE_TRACE(1, "the request holds no Accounts element");
        return 1;
    }
    AccountSections sections;
    if (!sections.load(kAvailabilityFile)) {
        BE_COMMON_UpdateError(err, 1, "Failed to load account file '%s'", "sapacc");
        return 1;
    }
    if (sections.count() == 0) {
        BE_TRACE(1, "%s holds no account", kAvailabilityFile);
        return 1;
    }
    // Rows follow the order of the request, and a name given twice is tested and listed twice. A
    // row that cannot be added is traced and the remaining accounts are still handled, so the
    // result stays 0.
    for (const TiXmlElement* a = accounts->FirstChildElement("Account"); a != nullptr;
         a = a->NextSiblingElement("Account")) {
        // An Account element without text becomes an empty name and goes through the lookup like
        // any other, instead of a null reaching strcmp.
        const char* name = a->GetText() != nullptr ? a->GetText() : "";
        // The star lists all sections and ends the request. With X, *, Y the rows are X, then
        // every section with X among them again, and Y is not looked at on its own.
        if (std::strcmp(name, "*") == 0) {
            sections.each([&](const char* section, ULVLIST_handle_typ* entries) {
                if (getAccountStatus(section, entries, handle, 1, err) != 0)
                    BE_TRACE(1, "status of account '%s' not listed", section);
                return true;
            });
            break;
        }
        ULVLIST_handle_typ* entries = sections.find(name);
        if (getAccountStatus(name, entries, handle, entries != nullptr ? 1 : 0, err) != 0)
            BE_TRACE(1, "status of account '%s' not listed", name);
    }
    return 0;
}

// ---------------------------------------------------------------------------------------------
// Usage measurement
// ---------------------------------------------------------------------------------------------

namespace {

// The operating-system type as the scheduler names it, by the installed mapping file; false
// when the file cannot be read or is cut short (the record then stays as SAP reported it).
bool map_os_type(char* os_type, std::size_t size) {
    std::string text;
    if (!read_whole(kOsMappingFile, text)) {
        BE_TRACE(4, "%s not read: the operating system stays '%s'", kOsMappingFile, os_type);
        return false;
    }
    // The closing tag is searched for in the raw text, so a half-written file is rejected before
    // it is parsed. An empty file passes this test, finds no root below and returns true with the
    // type unchanged.
    if (!text.empty() && text.find("</OperatingSystems>") == std::string::npos) {
        BE_TRACE(4, "%s has no end of OperatingSystems: the operating system stays '%s'", kOsMappingFile, os_type);
        return false;
    }
    TiXmlDocument doc;
    doc.Parse(text.c_str(), nullptr, TIXML_ENCODING_LEGACY);
    const TiXmlElement* root = doc.Error() ? nullptr : doc.RootElement();
    // OperatingSystems may be the root itself or a direct child of it; it is not searched for any
    // deeper.
    if (root != nullptr && std::strcmp(root->Value(), "OperatingSystems") != 0)
        root = root->FirstChildElement("OperatingSystems");
    if (root == nullptr) return true;
    for (const TiXmlElement* os = root->FirstChildElement("os"); os != nullptr; os = os->NextSiblingElement("os")) {
        const TiXmlElement* name = os->FirstChildElement("qrn_os_name");
        // An os element without a qrn_os_name ends the whole search, so the elements after it are
        // not considered.
        if (name == nullptr) break;
        for (const TiXmlElement* v = os->FirstChildElement("application_possible_value"); v != nullptr;
             v = v->NextSiblingElement("application_possible_value")) {
            const char* value = v->GetText();
            if (value != nullptr && equal_ignoring_case(value, os_type)) {
                BE_COMMON_copy_cut(os_type, size, name->GetText());
                return true;
            }
        }
    }
    // True says that the file was usable, not that a match was found. The caller therefore goes on
    // to its version rules even with an unmapped type.
    return true;
}

}  // namespace

// Opens a version object for the account, hands it the account's keys, takes the measurement and
// closes it again before the record is adjusted. The attributes of the connection are released
// after the object is closed, since the object was opened on that connection.
int GetUsageMeasurementsData(const char* account, ULVLIST_handle_typ* entries, BE_SAPR3_usage_measurement* record,
                             ULVError* err) {
    BE_TRACE(3, "entry: account '%s'", account);
    // A connection record of the account's own keys (the password among them: never traced).
    BeConnection connection{};
    if (int rc = ULVAPI_UTILS_list2attr(entries, &connection.Attributes); rc != 0) {
        BE_COMMON_UpdateError(err, rc,
                              ">>>Error: GetUsageMeasurementsData: Internal problem - Cannot move values from ULVLIST to "
                              "AttrList");
        return rc;
    }
    Kestrio* object = nullptr;
    int rc = BE_ENV_open(account, &connection, nullptr, &object, err, false);
    if (rc != 0 || object == nullptr) {
        // The close also runs after a failed open, and a null object with a result of 0 counts as
        // a failure too.
        BE_ENV_close(&object, err);
        ULVAPI_utils_release_attr(&connection.Attributes);
        return 1;
    }
    // The object takes over a copy of the account's keys.
    ULVLIST_handle_typ keys{};
    for (const ULVLIST_node* n = entries->head; n != nullptr; n = n->next) {
        auto* e = reinterpret_cast<const GM_PARAM_entry*>(n->data);
        if (e != nullptr) GM_PARAM_list_append(&keys, e->key, e->value);
    }
    // Ownership depends on the answer: once the object accepts the list it must not be freed here,
    // and when it refuses, the copy is still ours and is cleared.
    if (!object->SetConnList(&keys)) GM_PARAM_list_clear(&keys);
    *record = BE_SAPR3_usage_measurement{};
    rc = object->BE_ABAP_get_usage_measurments(record, err);
    // Closing writes to a throwaway record, so the error text of a failed measurement reaches the
    // caller. The result is checked only after the cleanup, so both outcomes release the same
    // things.
    ULVError ignored{};
    BE_ENV_close(&object, &ignored);
    ULVAPI_utils_release_attr(&connection.Attributes);
    if (rc != 0) return rc;

    // Saved before the mapping overwrites os_type in place, because the Windows rule below needs
    // the name SAP reported.
    const std::string reported = record->os_type;
    if (!map_os_type(record->os_type, sizeof record->os_type)) return 0;
    if (std::strcmp(record->os_type, "Solaris") == 0) {
        const char* dot = std::strrchr(record->os_version, '.');
        // Keeps what follows the last dot: "5.10" becomes "10". Source and target overlap in the
        // same buffer, hence memmove, and the extra byte moves the NUL along.
        if (dot != nullptr) std::memmove(record->os_version, dot + 1, std::strlen(dot + 1) + 1);
    } else if (std::strcmp(record->os_type, "Windows Server") == 0) {
        // The version is replaced, not extended: a reported type "Windows NT" that maps to
        // "Windows Server" gives the version "Microsoft Windows NT".
        std::snprintf(record->os_version, sizeof record->os_version, "Microsoft %s", reported.c_str());
    }
    return 0;
}

// Two kinds of failure are treated differently. An account that cannot be measured has its error
// in a local record, is traced and skipped, so err stays untouched and the list can succeed with
// fewer rows or none. A failed append stops the walk and is returned with its text in err.
int BE_LIST_get_usage_measurement(list_handle* handle, AttrList* request, ULVError* err) {
    BE_TRACE(3, "entry");
    static const char* const kTags[] = {"CompType", "CompUsage", "ApplType", "Account", "PhysicalHostName",
                                        "OsType",   "OsVer",     "CpuArch",  "NumCpu"};
    set_tags(handle, "Host", kTags, 9);
    char path[BE_COMMON_PATH_SIZE] = "";
    AccountSections sections;
    if (!load_request_accounts(request, path, &sections, err)) return 1;
    std::vector<char> entry(BE_LIST_ENTRY_SIZE);
    int rc = 0;
    sections.each([&](const char* name, ULVLIST_handle_typ* entries) {
        BE_SAPR3_usage_measurement record{};
        ULVError local{};
        if (GetUsageMeasurementsData(name, entries, &record, &local) != 0) {
            BE_TRACE(1, "account '%s' is not valid, disabled or not all data could be retrieved from SAP (%s)", name,
                     local.text);
            return true;
        }
        // Blanked again for each account because the buffer is shared between them. The cell
        // numbers below follow kTags, from CompType in cell 0 to NumCpu in cell 8.
        BE_LIST_entry_blank(entry.data());
        BE_LIST_set_cell(entry.data(), 0, kText, "QRN_CM_SAP");
        BE_LIST_set_cell(entry.data(), 1, kText, "ApplicationServer");
        BE_LIST_set_cell(entry.data(), 2, kText, "SAP");
        BE_LIST_set_cell(entry.data(), 3, 30, name);
        BE_LIST_set_cell(entry.data(), 4, kText, record.physical_host_name);
        BE_LIST_set_cell(entry.data(), 5, kText, record.os_type);
        BE_LIST_set_cell(entry.data(), 6, kText, record.os_version);
        BE_LIST_set_cell(entry.data(), 7, kText, "");   // the CPU architecture: not measured
        BE_LIST_set_cell(entry.data(), 8, kText, record.num_cpu);
        rc = BE_LIST_append_entry(handle, entry.data(), BE_LIST_ENTRY_SIZE, err);
        return rc == 0;
    });
    return rc;
}
