// Configuration-manager requests run through the utility runner.
#include "runtime/agent/services/ag_general_zelcon.h"

#include <tinyxml.h>

#include <cctype>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "runtime/comm/gm_scrty.h"
#include "runtime/comm/os_comm_names.h"
#include "runtime/core/gm_param.h"
#include "runtime/core/gm_xml.h"
#include "runtime/core/os_diag.h"
#include "runtime/os/os_ipc.h"
#include "runtime/os/os_proc_util.h"

namespace {

// Holds one subtable per request action, looked up by the upper-cased action name. It supplies
// REQ_TYPE and the EXE_ values for the run.
constexpr const char* kTable = "DATA\\REQUESTS.dat";
// Used when CONFIG has no ILLEGAL_CHARS_IN_ZELCON_PARAM. It is a set, not a sequence: one of these
// characters is enough to refuse a value.
constexpr const char* kDefaultIllegal = ";|&`'<>";
constexpr int kLockWait = 30000;
// Size of a value with its terminator: texts from the request are cut to 2047 characters, and the
// decryption buffer has this size.
constexpr std::size_t kValueSize = 2048;

// Overwrites the characters before dropping them. clear() alone would leave them in the buffer,
// and the volatile pointer keeps the compiler from removing the writes as useless.
void wipe(std::string* s) {
    volatile char* p = s->data();
    for (std::size_t i = 0; i < s->size(); ++i) p[i] = '\0';
    s->clear();
}

// Fills the default failure record, AGT7903, before the first step that can fail. Later steps
// replace its fields only where they know a more exact cause. The agent is named by its configured
// logical name, or else by the host name.
void prepare_exception(Xml_Exception* rec, const char* action) {
    char message[1024];
    std::snprintf(message, sizeof message, "Action '%s' failed", action);
    char name[GM_PARAM_GET_SIZE] = "";
    if (GM_PARAM_get("CONFIG", "LOGICAL_AGENT_NAME", name) != 1) OS_COMM_gethostname(name, sizeof name);
    char extended[1024];
    // The fixed text takes 15 characters, so with at most 1000 of the name and the terminator the
    // result needs 1016 of the 1024 bytes.
    std::snprintf(extended, sizeof extended, "Quarnel/Agent: %.1000s", name);
    AG_GENERAL_zelcon_init_xml_exception(rec, message, "AGT7903", "E", "QRN_AGENT", extended);
}

// The BODY element of the request, parsed; nullptr when the request is no document.
const TiXmlElement* body_of(const TiXmlDocument& doc) {
    // The element returned belongs to doc and is valid only as long as doc lives.
    const TiXmlElement* root = doc.RootElement();
    return root != nullptr ? root->FirstChildElement("BODY") : nullptr;
}

// A missing element and one without leading text both give an empty string, so callers need no
// null check.
std::string text_of(const TiXmlElement* e) {
    const char* t = e != nullptr ? e->GetText() : nullptr;
    return t != nullptr ? std::string(t).substr(0, kValueSize - 1) : std::string();
}

// Takes the general-request lock back after the run. false (traced) when it cannot be had.
bool retake(std::int64_t lock_id) {
    if (OS_IPC_sem_lock(lock_id, kLockWait) == 1) return true;
    OS_DIAG_trace("%s: ERROR: Failed to lock %s mutex", "ag_general_handle_zelcon_request", "111 XML_Mutex");
    return false;
}

// Runs an action of REQ_TYPE 1: standard input, parameters and additional attributes are taken
// from BODY, and the outcome is written as Stdout, Stderr and Retcode. The result is 1 once the
// runner returns 1, whatever return code text it delivered; that text is for the requester to
// judge.
int ag_general_zelcon_request_cli_param(AG_GENERAL_CALL* call, const char* action, ULVLIST_handle_typ* section, Xml_Exception* rec) {
    static const char* const kFn = "ag_general_zelcon_request_cli_param";
    // The tree parser recurses once per open element: a request nested deep enough would end
    // the listener by exhausting its stack.
    if (call->request != nullptr && GM_XML_too_deep(call->request)) {
        OS_DIAG_trace("%s: ERROR: request refused: its elements nest deeper than %d levels", kFn, GM_XML_MAX_DEPTH);
        return 2;
    }
    TiXmlDocument doc;
    doc.Parse(call->request);
    const TiXmlElement* body = body_of(doc);
    // A missing BODY is traced but does not end the request: input, parameters and attributes are
    // then simply empty.
    if (body == nullptr) {
        OS_DIAG_trace("%s: Tag '%s' was not supplied by XML", kFn, "Stdin");
    }
    const std::string input = text_of(body != nullptr ? body->FirstChildElement("Stdin") : nullptr);
    ULVLIST_handle_typ params{};
    ULVLIST_init(&params);
    ULVLIST_handle_typ extra{};
    ULVLIST_init(&extra);
    // Clears both lists on each return below, including the early ones, so a new return needs no
    // cleanup of its own.
    struct Lists {
        ULVLIST_handle_typ* a;
        ULVLIST_handle_typ* b;
        ~Lists() {
            GM_PARAM_list_clear(a);
            GM_PARAM_list_clear(b);
        }
    } lists{&params, &extra};
    const TiXmlElement* p = body != nullptr ? body->FirstChildElement("Parameters") : nullptr;
    for (const TiXmlElement* c = p != nullptr ? p->FirstChildElement() : nullptr; c != nullptr;
         c = c->NextSiblingElement()) {
        // The element name becomes the parameter name, cut to 63 characters, and document order is
        // kept. <HOST>a</HOST> adds the pair HOST and a.
        const std::string name = std::string(c->Value()).substr(0, 63);
        if (GM_PARAM_list_append(&params, name.c_str(), text_of(c).c_str()) != 1) {
            OS_DIAG_trace("%s: ERROR: Failed to build parameters list", kFn);
            return 2;
        }
    }
    const std::string attributes = text_of(body != nullptr ? body->FirstChildElement("AdditionalAttributes") : nullptr);
    if (GM_PARAM_list_append(&extra, "Attributes", attributes.c_str()) != 1) {
        OS_DIAG_trace("%s: ERROR: Failed to build additional attributes list", kFn);
        return 2;
    }
    // Both lists must pass before the utility is started. Only this failure replaces the default
    // code and message; the other returns of 2 here leave the AGT7903 record as it was prepared.
    if (zelcon_request_param_validation(&params) != 1 || zelcon_request_param_validation(&extra) != 1) {
        std::snprintf(rec->Code, sizeof rec->Code, "AGT7914");
        std::snprintf(rec->Message, sizeof rec->Message, "Invalid characters were found in parameters list");
        return 2;
    }
    // An empty additional value adds no argument.
    ULVLIST_handle_typ* extra_list = &extra;
    ULVLIST_handle_typ none{};
    ULVLIST_init(&none);
    if (attributes.empty()) extra_list = &none;
    auto out = std::make_unique<char[]>(OS_PROC_UTIL_OUT_SIZE);
    auto err = std::make_unique<char[]>(OS_PROC_UTIL_OUT_SIZE);
    char code[32] = "";
    // The general-request lock is released for the length of the run, so a slow utility does not
    // hold up other requests. The caller expects to hold it again afterwards, so it is taken back
    // before the result is looked at, and the output elements are written only after that.
    OS_IPC_sem_unlock(call->lock_id);
    const int rc = OS_PROC_exec_util_with_args(action, section, &params, input.c_str(), extra_list, out.get(),
                                               err.get(), code);
    if (!retake(call->lock_id)) return 2;
    if (rc != 1) return 2;
    call->reply->WriteElement("Stdout", out.get());
    call->reply->WriteElement("Stderr", err.get());
    call->reply->WriteElement("Retcode", code);
    return 1;
}

// Runs an action of REQ_TYPE 2: the utility receives the whole request document and its output
// becomes the whole reply. A failure code of the runner is passed on unchanged, so the result may
// be other than 1 or 2.
int ag_general_zelcon_request_cli_xml(AG_GENERAL_CALL* call, const char* action, ULVLIST_handle_typ* section) {
    auto out = std::make_unique<char[]>(OS_PROC_UTIL_XML_OUT_SIZE);
    OS_IPC_sem_unlock(call->lock_id);
    const int rc = OS_PROC_exec_util_with_xml(action, section, call->request, out.get());
    if (!retake(call->lock_id)) return 2;
    if (rc != 1) return rc;
    // Emptied first because the output is a complete document and must not follow text already in
    // the reply.
    call->reply->clear();
    call->reply->Append(out.get());
    return 1;
}

}   // namespace

// Returns 2 at the first value that holds a forbidden character, otherwise 1. With the default set
// "a;b" is refused and "a b" passes; null values are skipped. The list is reset on the way out
// after a walk, so its next reader starts at the first pair.
int zelcon_request_param_validation(ULVLIST_handle_typ* list) {
    static const char* const kFn = "zelcon_request_param_validation";
    char illegal[GM_PARAM_GET_SIZE] = "";
    if (GM_PARAM_get("CONFIG", "ILLEGAL_CHARS_IN_ZELCON_PARAM", illegal) != 1) {
        std::snprintf(illegal, sizeof illegal, "%s", kDefaultIllegal);
        OS_DIAG_TRACE(4, "%s: use default illegal list: %s", kFn, illegal);
    } else {
        OS_DIAG_TRACE(4, "%s: use non default illegal list: %s", kFn, illegal);
    }
    // An empty configured set forbids nothing, so the walk is skipped.
    if (illegal[0] == '\0') return 1;
    char* key = nullptr;
    char* value = nullptr;
    GM_PARAM_list_reset(list);
    while (GM_PARAM_list_next(list, &key, &value) == 1) {
        if (value != nullptr && std::strpbrk(value, illegal) != nullptr) {
            OS_DIAG_trace("%s: ERROR: the following '%s' characters are not allowed in list", kFn, illegal);
            GM_PARAM_list_reset(list);
            return 2;
        }
    }
    GM_PARAM_list_reset(list);
    return 1;
}

// Looks up the action's section, decrypts its EXE_ values, runs the request by its REQ_TYPE and
// wipes the values again. Must be entered with the general-request lock held, since both run
// functions release it and take it back.
int ag_general_handle_zelcon_request(AG_GENERAL_CALL* call) {
    static const char* const kFn = "ag_general_handle_zelcon_request";
    Xml_Exception rec;
    prepare_exception(&rec, call->action);
    std::string action = call->action;
    // The cast to unsigned char is needed because toupper is undefined for negative values other
    // than EOF.
    for (char& c : action) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));

    ULVLIST_handle_typ table{};
    ULVLIST_init(&table);
    // Frees the table at the end of the function, after the clear values in it have been
    // overwritten. section points into this table and must not be used beyond it.
    struct Table {
        ULVLIST_handle_typ* t;
        ~Table() { GM_PARAM_subtable_list_clear(t); }
    } free_table{&table};
    // Starts as a failure, so the branches below that only trace end in the exception document.
    int rc = 2;
    ULVLIST_handle_typ* section = nullptr;
    if (GM_PARAM_subtable_load_file_option1(&table, kTable, 1) != 1) {
        OS_DIAG_trace("%s: ERROR: Failed to load '%s' file", kFn, kTable);
    } else if (GM_PARAM_subtable_list_find(&table, action.c_str(), &section) != 1 || section == nullptr) {
        OS_DIAG_trace("%s: ERROR: Failed to load subtable for request action '%s'", kFn, action.c_str());
    } else {
        // The EXE_ values in the clear, in memory only.
        std::vector<std::string> keys;
        char* key = nullptr;
        char* value = nullptr;
        GM_PARAM_list_reset(section);
        while (GM_PARAM_list_next(section, &key, &value) == 1) {
            if (key != nullptr && std::strncmp(key, "EXE_", 4) == 0) keys.emplace_back(key);
        }
        GM_PARAM_list_reset(section);
        bool decrypted = true;
        for (const std::string& k : keys) {
            std::string plain(kValueSize, '\0');
            char* stored = nullptr;
            if (GM_PARAM_list_get_ptr(section, k.c_str(), &stored) != 1 || stored == nullptr) {
                OS_DIAG_trace("%s: Failed to get key '%s' from action '%s' list", kFn, k.c_str(), action.c_str());
                decrypted = false;
                break;
            }
            std::snprintf(plain.data(), plain.size(), "%s", stored);
            // An empty stored value is kept as it is, without decryption. Otherwise the copy is
            // decrypted in place, with the last byte of the buffer left out of the length.
            if (stored[0] != '\0' &&
                GM_SCRTY_decrypt(GM_SCRTY_TYPE_LOCAL, plain.data(), static_cast<int>(kValueSize) - 1) != 1) {
                OS_DIAG_trace("%s: Failed to process parameters of list '%s'", kFn, action.c_str());
                wipe(&plain);
                decrypted = false;
                break;
            }
            GM_PARAM_list_set(section, k.c_str(), plain.c_str());
            wipe(&plain);
        }
        char type[GM_PARAM_GET_SIZE] = "";
        // One value that cannot be read or decrypted stops the request before anything is run.
        if (!decrypted) {
            rc = 2;
        } else if (GM_PARAM_list_get(section, "REQ_TYPE", type, sizeof type) != 1) {
            OS_DIAG_trace("%s: Failed to get key '%s' from action '%s' list", kFn, "REQ_TYPE", action.c_str());
        } else if (std::strcmp(type, "1") == 0) {
            rc = ag_general_zelcon_request_cli_param(call, action.c_str(), section, &rec);
        } else if (std::strcmp(type, "2") == 0) {
            rc = ag_general_zelcon_request_cli_xml(call, action.c_str(), section);
        } else {
            OS_DIAG_trace("%s: Not supported Zelcon request type '%s' in action '%s' list", kFn, type, action.c_str());
        }
        // The clear values leave memory with the table.
        for (const std::string& k : keys) {
            char* stored = nullptr;
            if (GM_PARAM_list_get_ptr(section, k.c_str(), &stored) == 1 && stored != nullptr) {
                volatile char* v = stored;
                for (std::size_t i = 0; stored[i] != '\0'; ++i) v[i] = '\0';
            }
        }
    }
    // Covers each failure above, whatever its code, with the record as it stands by then.
    if (rc != 1) {
        AG_GENERAL_zelcon_build_xml_exception(call->request, call->reply, &rec);
    }
    return rc;
}
