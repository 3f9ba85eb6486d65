// The one-shot request operations (events, job definition, change and deletion, account checks,
// the event history, the XBP 2.0 check, process chain schedules, calendars), the GUI request
// entry and the white-space trimmer. The variant requests are in be_request_variant.cpp, the
// interception criteria file in be_request_criteria.cpp.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "entry/be_account.h"
#include "entry/be_entry.h"
#include "common/be_common.h"
#include "jobs/be_job.h"
#include "lists/be_list.h"
#include "lists/be_request.h"
#include "common/be_trace.h"
#include "runtime/core/gm_param.h"
#include "runtime/core/gm_str.h"
#include "runtime/core/gm_xml.h"

namespace {

// Takes the value first and the key second, both as strings.
constexpr const char* kInvalidValue = "Value '%s' is not valid for key '%s'.";

// The list starts out empty and is cleared on every return, so define_job needs no clean-up of its
// own when a step fails.
struct OwnedList {
    ULVLIST_handle_typ list{};
    ~OwnedList() { GM_PARAM_list_clear(&list); }
};

// Job names keep their case only when the SAP table says QRN_MIXED_CASE "Y".
bool mixed_case_names() {
    // A missing entry counts as no, and so does a lower-case "y", because the comparison is exact.
    char flag[8] = "";
    return GM_PARAM_get_sized("SAP", "QRN_MIXED_CASE", flag, sizeof flag) == GM_RC_OK && std::strcmp(flag, "Y") == 0;
}

// The buffer needs 33 bytes, for 32 characters and the terminator. Defining and deleting both read
// the name here, so the same spelling reaches the same job in either case.
int read_jobname(AttrList* request, char* jobname, ULVError* err) {
    const bool mixed = mixed_case_names();
    const int rc = be_request_value(request, "SAPR3-JOBNAME", jobname, 32, 'M', err);
    if (rc != 0) return rc;
    // Without the setting, Daily_Load becomes DAILY_LOAD.
    if (!mixed) GM_STR_to_upper(jobname);
    return 0;
}

// The account name as the checks use it: trailing blanks removed, upper-cased.
int read_account(AttrList* request, char* account, ULVError* err) {
    const int rc = be_request_value(request, "SAPR3-ACCOUNT", account, 64, 'M', err);
    if (rc != 0) return rc;
    be_request_trim_white_space(account);
    GM_STR_to_upper(account);
    return 0;
}

// The account is null when the check goes by parameters; the request's attributes are then all
// that describes the connection. The result is written only on success, and a failure puts its
// detail into the error text.
int validate(const char* account, AttrList* request, char* result, ULVError* err) {
    char message[1001] = "";
    if (BE_ENV_validate_account(account, request, message, sizeof message, err) != 0) {
        BE_COMMON_UpdateError(err, 1, "Cannot establish connection, please check the definitions again\n%s", message);
        return 1;
    }
    be_request_result(result, "Connection successfully established.");
    return 0;
}

}  // namespace

// ---------------------------------------------------------------- one-shot operations

extern "C" int BE_REQUEST_define_job(Kestrio* kestrio, AttrList* request, char* result, ULVError* err) {
    BE_TRACE(3, "entry");
    // Room for the 32 characters read_jobname may store and the terminator.
    char jobname[33];
    int rc = read_jobname(request, jobname, err);
    if (rc != 0) return rc;
    BE_SAPR3_start_options options{};
    std::strcpy(options.start_mode, "N");
    // The target server is optional. Its lookup gets an error structure of its own, so that a
    // missing value leaves no message in the caller's error for a job that is then defined.
    ULVError quiet{};
    if (be_request_value(request, "SAPR3-TARGET_SERVER", options.target_server, 20, 'O', &quiet) != 0)
        options.target_server[0] = '\0';
    // Passed on by address, so it has to live until the job has been submitted.
    OwnedList recipients;
    rc = kestrio->BE_ABAP_fill_recipient_structure(request, &recipients.list, err);
    if (rc != 0) return rc;
    char jobcount[9] = "";
    char child_template[BE_JOB_CHILD_FIELD_SIZE] = "";
    char child_table[BE_JOB_CHILD_FIELD_SIZE] = "";
    // Run flag 0: the job is created and closed in SAP but not started.
    rc = BE_JOB_submit_new_job(kestrio, jobcount, jobname, "CREATE", &options, 0, request, child_template, child_table,
                               &recipients.list, 1, err);
    if (rc != 0) return rc;
    // The text takes 38 characters, a job count of up to eight and the line break, 47 in all, so
    // nothing is cut.
    char text[64];
    std::snprintf(text, sizeof text, "Job defined successfully. Job Count = %s\n", jobcount);
    be_request_result(result, text);
    return 0;
}

extern "C" int BE_REQUEST_modify_job(Kestrio* kestrio, AttrList* request, char* result, ULVError* err) {
    BE_TRACE(3, "entry");
    // The attributes are handed on unread, so checking them is left to this call; on failure its
    // code is returned and the result stays as it was.
    const int rc = BE_action_modify(kestrio, request, err);
    if (rc != 0) return rc;
    be_request_result(result, "Job modified successfully.\n");
    return 0;
}

extern "C" int BE_REQUEST_del_job(Kestrio* kestrio, AttrList* request, char* result, ULVError* err) {
    BE_TRACE(3, "entry");
    char jobname[33];
    char jobcount[9];
    int rc = read_jobname(request, jobname, err);
    if (rc != 0) return rc;
    rc = be_request_value(request, "SAPR3-JOBCOUNT", jobcount, 8, 'M', err);
    if (rc != 0) return rc;
    // A count such as 00000000, or one that does not begin with a number, gives 0 and is refused
    // before SAP is called. The deletion gets the text itself and not the number, so leading zeros
    // are kept.
    if (std::atoi(jobcount) == 0) {
        BE_COMMON_UpdateError(err, 1, kInvalidValue, jobcount, "SAPR3-JOBCOUNT");
        return 1;
    }
    rc = kestrio->BE_ABAP_job_delete(jobname, jobcount, err);
    if (rc != 0) return rc;
    be_request_result(result, "Job deleted successfully.\n");
    return 0;
}

// In contrast to the check by parameters, the account name is mandatory here, and a request
// without it fails before any connection is tried.
extern "C" int BE_REQUEST_check_account(AttrList* request, char* result, ULVError* err) {
    BE_TRACE(3, "entry");
    char account[65];
    const int rc = read_account(request, account, err);
    if (rc != 0) return rc;
    return validate(account, request, result, err);
}

extern "C" int BE_REQUEST_check_account_by_params(AttrList* request, char* result, ULVError* err) {
    BE_TRACE(3, "entry");
    return validate(nullptr, request, result, err);
}

extern "C" int BE_REQUEST_clean_event_history(Kestrio* kestrio, AttrList*, char* result, ULVError* err) {
    BE_TRACE(3, "entry");
    BE_SAPR3_JCO_table events{};
    // Reading the events in status "N" with the action "C" confirms them in SAP.
    const int rc = kestrio->BE_XBP_get_triggered_events_table(&events, "N", "C", err);
    // The events themselves are not used. The table is released before the return code is looked
    // at, so a failed call does not leak what it had already read.
    BE_COMMON_JCO_table_delete(&events);
    if (rc != 0) {
        BE_TRACE(1, ">>> Unable to retrieve raised events from account |%s|", kestrio->GetAccount());
        return rc;
    }
    be_request_result(result, "Event history cleared (confirmed) successfully.\n");
    return 0;
}

extern "C" int BE_REQUEST_initXBP2(Kestrio* kestrio, AttrList*, char* result, ULVError* err) {
    BE_TRACE(3, "entry");
    // Sized like a full result, since the text is passed on unchanged as the answer.
    char digit[BE_REQUEST_RESULT_SIZE] = "";
    const int rc = kestrio->BE_ABAP_initXBP2(digit, err);
    if (rc != 0) return rc;
    be_request_result(result, digit);
    return 0;
}

extern "C" int BE_REQUEST_pc_remove_schedule(Kestrio* kestrio, AttrList* request, char* result, ULVError* err) {
    BE_TRACE(3, "entry");
    // An array and not a pointer to a literal, because the upper-casing writes in place. The key
    // looked up is SAPR3-PROCESSCHAIN_ID.
    char name[] = "SAPR3-ProcessChain_ID";
    GM_STR_to_upper(name);
    char chain_id[26];
    int rc = be_request_value(request, name, chain_id, 25, 'M', err);
    if (rc != 0) return rc;
    GM_STR_to_upper(chain_id);
    rc = kestrio->pc_remove_schedule(chain_id, err);
    // Code 30 is kept in the error, but the function returns 1, as it does for every other failure
    // of the removal. Only a failed read of the chain name returns its own code.
    if (rc == 30) {
        BE_COMMON_UpdateError(err, 30,
                              "Trying to perform BW action on an account with 'SAP Application Version' = R3 - FAILED");
        return 1;
    }
    if (rc != 0) return 1;
    // The fixed text has 60 characters and the name at most 25, so with the closing quote and the
    // terminator 87 bytes are used.
    char text[128];
    std::snprintf(text, sizeof text, "Process Chain removed from schedule successfully: CHAIN_ID='%s'", chain_id);
    be_request_result(result, text);
    return 0;
}

extern "C" int BE_REQUEST_import_calendar_json(AttrList* request, char* result, ULVError* err) {
    BE_TRACE(3, "entry");
    // The length in max excludes the terminator. The fallback is copied without a check into a
    // buffer of max + 1 bytes, so it must not be longer than max.
    struct Field {
        const char* name;
        int max;
        char mode;
        const char* fallback;
    };
    // The order has to match the enumeration below, which is used to index the values. A field
    // inserted here without its counterpart there would shift every later argument.
    static constexpr Field kFields[] = {
        {"SAPR3-CALENDAR_NAME", 2, 'O', ""},           {"SAPR3-CALENDAR_YEAR", 4, 'O', ""},
        {"SAPR3-ACCOUNT", 64, 'O', ""},                {"SAPR3-DESTINATION_SERVER", 255, 'O', "Global"},
        {"SAPR3-CALENDAR_DESCRIPTION", 4000, 'O', ""}, {"SAPR3-CALENDAR_ALIAS", 8, 'O', ""},
        {"SAPR3-EXP_CLNDR_PATH", 1024, 'M', ""},       {"SAPR3-CLNDR_FILE", 1024, 'O', ""},
    };
    constexpr int kCount = static_cast<int>(sizeof kFields / sizeof kFields[0]);
    std::unique_ptr<char[]> values[kCount];
    for (int i = 0; i < kCount; ++i) {
        // The buffers belong to the array of unique pointers, so those already filled are released
        // when a later field fails.
        values[i] = std::make_unique<char[]>(static_cast<std::size_t>(kFields[i].max) + 1);
        const int rc = be_request_value(request, kFields[i].name, values[i].get(), kFields[i].max, kFields[i].mode, err);
        // Code 3 is taken as a value that is not there: the server then becomes Global and the
        // other fields empty. Any other code except 0 ends the request.
        if (rc == 3) std::strcpy(values[i].get(), kFields[i].fallback);
        else if (rc != 0) return rc;
    }
    enum { kName, kYear, kAccount, kServer, kDescription, kAlias, kPath, kFile };
    // Serves both outcomes: the detail of the error message on failure, the result on success.
    char answer[BE_REQUEST_RESULT_SIZE] = "";
    if (BE_ENV_import_calendar_json(values[kServer].get(), values[kAccount].get(), values[kName].get(),
                                    values[kYear].get(), values[kPath].get(), values[kFile].get(),
                                    values[kDescription].get(), values[kAlias].get(), request, answer, sizeof answer,
                                    err) != 0) {
        BE_COMMON_UpdateError(err, 1, "Calendars import error:%s", answer);
        return 1;
    }
    be_request_result(result, answer);
    return 0;
}

// ---------------------------------------------------------------- the GUI request

namespace {

// Owns an attribute list built by appends (each append leaves the old storage to its caller).
struct LocalAttrs {
    AttrList list{};
    ~LocalAttrs() {
        // A list that was never filled has no storage and must not be released.
        if (list.Attributes != nullptr) ULVAPI_utils_release_attr(&list);
    }
    int append_all(const AttrList* source) {
        // With nothing to append, the list and its storage stay as they are and no release takes
        // place.
        if (source == nullptr || source->count == 0) return 0;
        // Copies only the structure, so it still points to the old storage after the append has
        // changed list. That storage is released only after a successful append; after a failed
        // one the destructor releases whatever list refers to.
        AttrList old = list;
        const int rc = ULVAPI_UTILS_AttrListAppend_Attr2Attr(source, &list);
        if (rc == 0 && old.Attributes != nullptr) ULVAPI_utils_release_attr(&old);
        return rc;
    }
};

using Operation = int (*)(Kestrio*, AttrList*, char*, ULVError*);

// Expects the name in capitals, as the comparison is exact. Only these three operations can be
// reached through the GUI request; any other name gives null, which the caller reports as an
// invalid value.
Operation gui_operation(const char* action) {
    if (std::strcmp(action, "RAISEEVENT") == 0) return BE_REQUEST_raise_event;
    if (std::strcmp(action, "COPYVARIANT") == 0) return BE_REQUEST_copy_variant;
    if (std::strcmp(action, "COPYDAVARIANT") == 0) return BE_REQUEST_da_copy_variant;
    return nullptr;
}

}  // namespace

// A return of 0 means that an answer was delivered, not that the operation succeeded: a failed
// operation is reported in the answer as NOTOK with its message. Other return codes stand for
// requests that could not be read or answered.
extern "C" KESTRIO_EXPORT ULVRC ULVAPI_REQUEST_ACTION(BeConnection* connection, const char* action, AttrList* in,
                                                      AttrList* out, ULVError* err) {
    if (BE_ENV_refused(err)) return 1;
    BE_TRACE(3, "entry: action '%s'", action != nullptr ? action : "");
    Kestrio* kestrio = connection != nullptr ? static_cast<Kestrio*>(connection->UserData) : nullptr;
    if (kestrio == nullptr) {
        BE_COMMON_UpdateError(err, 1, "UserData pointer is NULL");
        return 1;
    }
    LocalAttrs local;
    // The incoming attributes go in first and those of the connection behind them.
    if (int rc = local.append_all(in); rc != 0) {
        BE_COMMON_UpdateError(err, rc, "Failed to copy AttributeIn to Local attribute list CMLocalAttributeList");
        return rc;
    }
    if (int rc = local.append_all(&connection->Attributes); rc != 0) {
        BE_COMMON_UpdateError(err, rc, "Failed to append Connection Attribute List to CMLocalAttributeList");
        return rc;
    }
    char* request_xml = nullptr;
    if (ULVAPI_UTILS_AttrListValueGetExact(&local.list, "TEXT", &request_xml) != 0 || request_xml == nullptr ||
        request_xml[0] == '\0') {
        BE_COMMON_UpdateError(err, 1, "The keyword '%s' was not found in '%s'.", "TEXT", "CMLocalAttributeList");
        return 1;
    }
    // The request document stays in the local list's storage until the answer is written.
    LocalAttrs request;
    if (ULVAPI_UTILS_xmlBuff2attr(request_xml, "VEXACM", &request.list) != 0) {
        BE_COMMON_UpdateError(err, 1, "Function ULVAPI_UTILS_xmlBuff2attr failed");
        return 1;
    }
    // The merged attributes are added after those parsed from the document, so the operation finds
    // request and connection values in one list.
    if (int rc = request.append_all(&local.list); rc != 0) {
        BE_COMMON_UpdateError(err, rc, "Failed to append CMLocalAttributeList to xml_attrList");
        return rc;
    }
    // The place for the answer is checked before the operation runs. Otherwise an event could be
    // raised or a variant copied with no way to report it.
    char* text = nullptr;
    if (int rc = ULVAPI_UTILS_AttrListValueGetExact(out, "TEXT", &text); rc != 0 || text == nullptr) {
        BE_COMMON_UpdateError(err, rc != 0 ? rc : 1, "The keyword '%s' was not found in '%s'.", "TEXT",
                              "AttributesOut");
        return rc != 0 ? rc : 1;
    }
    // Emptied so that an early return below leaves no old text as if it were the answer.
    text[0] = '\0';
    char gui_action[BE_COMMON_ACTION_SIZE];
    if (int rc = be_request_value(&request.list, "ACTION", gui_action, 64, 'M', err); rc != 0) return rc;
    char upper[BE_COMMON_ACTION_SIZE];
    // Both arrays have the same size. The lookup uses the capitals, and the original spelling is
    // kept for the error message.
    std::memcpy(upper, gui_action, sizeof upper);
    GM_STR_to_upper(upper);
    const Operation operation = gui_operation(upper);
    if (operation == nullptr) {
        BE_COMMON_UpdateError(err, 1, kInvalidValue, gui_action, "ACTION");
        return 1;
    }
    auto result = std::make_unique<char[]>(BE_REQUEST_RESULT_SIZE);
    result[0] = '\0';
    const int op_rc = operation(kestrio, &request.list, result.get(), err);
    char message[BE_REQUEST_RESULT_SIZE + 64];
    if (op_rc != 0) {
        BE_TRACE(1, " %s BE_ABAP function failed. rc: %d", __func__, op_rc);
        // The prefix has 15 characters, which the 64 extra bytes of the message leave room for
        // beside a text of full result size.
        std::snprintf(message, sizeof message, "Action Failed: %s", err->text);
    } else {
        BE_COMMON_copy_cut(message, sizeof message, result.get());
    }
    // Every character may become a character reference of up to six characters.
    const std::size_t capacity = std::strlen(request_xml) + 6 * (sizeof message) + 1024;
    auto answer = std::make_unique<char[]>(capacity);
    // The three steps must keep this order: the opening made from the request, the two elements,
    // then the end of the body. All of them work on the same buffer and capacity.
    if (int rc = BE_COMMON_init_xml_body(answer.get(), capacity, request_xml, err); rc != 0) return rc;
    // This function reports success with 1, unlike the calls around it, which use 0.
    if (GM_XML_WriteElement(answer.get(), capacity, "SAPR3-RESULT", op_rc != 0 ? "NOTOK" : "OK", nullptr) != 1 ||
        GM_XML_WriteElement(answer.get(), capacity, "SAPR3-MESSAGE", message, nullptr) != 1) {
        BE_COMMON_UpdateError(err, 1, "GM_XML_WriteElement failed.");
        return 1;
    }
    if (int rc = BE_COMMON_end_xml_body(answer.get(), capacity, err); rc != 0) return rc;
    // The operation's own code is not returned here; only a failure to store the answer makes the
    // call fail at this point.
    return BE_LIST_put_text(out, answer.get(), std::strlen(answer.get()), err);
}
