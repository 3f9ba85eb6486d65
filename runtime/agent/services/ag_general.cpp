// General XML requests: collecting the document, the confirmation, the three routes, the reply
// envelope and the exception document, and the two generic ways of passing a request to a
// control module.
#include "runtime/agent/services/ag_general.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include "runtime/agent/cm/ag_attach.h"
#include "runtime/agent/cm/ag_chunk.h"
#include "runtime/agent/services/ag_general_browse.h"
#include "runtime/agent/services/ag_general_machine.h"
#include "runtime/agent/services/ag_general_ssl.h"
#include "runtime/agent/services/ag_general_zelcon.h"
#include "runtime/agent/services/ag_ping.h"
#include "runtime/core/gm_param.h"
#include "runtime/core/os_diag.h"
#include "runtime/core/ulv_private.h"
#include "runtime/dsect/ag_dsect.h"
#include "runtime/dsect/ag_dsect_msg.h"
#include "runtime/os/os_ipc.h"
#include "runtime/platform/plat_proc.h"

namespace {

// Takes one general XML request from a session and answers it on that same session.
// AG_GENERAL_handle_request joins the text of one or more messages, confirms receipt, and then
// takes a named semaphore while it reads the XML HEADER, whose DESTINATION and QRN_Agent values
// choose the route. The two agent routes build the reply in a GM_XML_TEXT that opens with a copy
// of the request's HEADER, while the module route attaches a control module and relays its text.
// The confirmation goes out before any of the three routes runs, and the DSECT header chosen after
// it is the one the replies use. A result of 1 means success in these functions, but 0 in the
// attribute list calls.
constexpr const char* kLockName = "111 XML_Mutex";
// Handed to the lock call as it stands and to the create call divided by 1000, so the two receive
// 30000 and 30.
constexpr int kLockWait = 30000;
// Also the size that AG_GENERAL_build_action_response and AG_GENERAL_find_param assume for their
// output buffers. They take no size argument, so callers must bring at least this many bytes.
constexpr std::size_t kElementSize = 2048;
constexpr unsigned kReplyChunk = 16384;
constexpr std::size_t kReplyStart = 100000;   // room of a reply before it grows
// Counts the terminator, so an action can hand back at most 4095 characters.
constexpr std::size_t kActionOut = 4096;
// Serves both as the default and as the upper limit of the configured chunk size in
// ag_general_stream_data.
constexpr int kReadBuffer = 30720;
constexpr std::size_t kKeptHeap = std::size_t{128} << 20;   // freed heap kept for the next answer

// Bounded copy of a text into a fixed field.
template <std::size_t N>
void put_field(char (&field)[N], const char* text) {
    // A text longer than the field is cut to N - 1 characters and still terminated; null becomes
    // an empty text.
    std::snprintf(field, N, "%s", text != nullptr ? text : "");
}

// Appends an attribute and frees the copies the append leaves behind. 0 or 1.
int attr_append(AttrList* list, const char* name, const char* value) {
    // This copies only the list structure, so it remembers the array the list had before the
    // append. That array is released only after a successful append; after a failed one it still
    // belongs to the list.
    AttrList old = *list;
    const int rc = ULVAPI_UTILS_AttrListAppend_Value2Attr(list, name, value);
    if (rc == 0 && old.Attributes != nullptr) AG_DSECT_release_attr(&old);
    return rc;
}

// Works in place. The cast to unsigned char matters because toupper is undefined for negative
// values, which a plain char above 127 can have.
void upper(char* s) {
    for (; *s != '\0'; ++s) *s = static_cast<char>(std::toupper(static_cast<unsigned char>(*s)));
}

// What GM_XML_ParseHeader and GM_XML_ParseBody (who) give for an element of texts, read once.
void child_value(const GM_XML_CHILD_TEXTS& texts, const char* who, const char* element, char* out, std::size_t size) {
    // With a size of 0 there is no room even for the terminator, and size - 1 below would wrap to
    // a huge number.
    if (size == 0) return;
    std::string_view text;
    texts.Find(element, &text);
    // One byte is kept for the terminator: a value of 3000 characters read into a 2048 byte buffer
    // gives 2047 characters, and the full length of 3000 is traced. An empty view gives an empty
    // string, which the routes treat as a missing element.
    const std::size_t n = std::min(text.size(), size - 1);
    if (n > 0) std::memcpy(out, text.data(), n);
    out[n] = '\0';
    if (n < text.size()) OS_DIAG_trace("xml element value too long: %d", static_cast<int>(text.size()));
    const char* shown = ULVAPI_UTILS_traceable_value(nullptr, element, out);
    OS_DIAG_TRACE(4, "%s: Element - '%s'   Value - '%s'   Attribute - '%s'   Attr Value - '%s'", who, element, shown,
                  "", "");
}

// The general-request lock, released exactly once on every way out.
class XmlLock {
public:
    XmlLock() { OS_IPC_sem_create(&id_, kLockName, kLockWait / 1000); }
    ~XmlLock() { release(); }
    // A copy would carry the same id and held flag, and the semaphore would be unlocked twice.
    XmlLock(const XmlLock&) = delete;
    XmlLock& operator=(const XmlLock&) = delete;
    // Any result other than 1 counts as not held, so a later release, the destructor's included,
    // does not unlock a semaphore this object never got.
    bool take() {
        held_ = OS_IPC_sem_lock(id_, kLockWait) == 1;
        return held_;
    }
    // May be called early and more than once. The flag is cleared before the unlock, so the
    // destructor does nothing after route_module has already released the lock.
    void release() {
        if (!held_) return;
        held_ = false;
        OS_IPC_sem_unlock(id_);
    }
    std::int64_t id() const { return id_; }

private:
    std::int64_t id_ = 0;
    bool held_ = false;
};

// The messages of one request after the first: from the listener's list or from the session.
bool next_message(OS_COMM_SESSION* session, int from_list, ULVLIST_handle_typ* list, DSECT_MSG* msg) {
    // On success msg owns its text, and collect frees it with AG_DSECT_message_delete whichever
    // source it came from.
    if (!from_list || list == nullptr) return AG_DSECT_comm_message_read(session, msg) == 1;
    void* data = nullptr;
    std::uint32_t len = 0;
    if (ULVLIST_next_ptr(list, &data, &len) != 1) return false;
    // The list hands out a length and no promise of a terminator, so the copy gets one extra byte
    // for it: 5 bytes of data take 6 bytes here.
    msg->text = static_cast<char*>(std::malloc(len + 1u));
    if (msg->text == nullptr) return false;
    std::memcpy(msg->text, data, len);
    msg->text[len] = '\0';
    msg->len = static_cast<int>(len);
    return true;
}

// The text a first record carries: TEXT of a text record, XMLBUF of a general-request record.
bool first_text(DSECT* first, std::string* out) {
    if (first == nullptr) return false;
    char* value = nullptr;
    const char* name = first->type == DSECT_TYPE_GENERAL_REQUEST ? "XMLBUF" : "TEXT";
    // A null value is refused as well as a failed lookup, since assigning a null pointer to a
    // std::string is undefined.
    if (DSECT_ONE_get_key_value(first, name, &value) != 1 || value == nullptr) return false;
    out->assign(value);
    return true;
}

// Steps of collecting: 1 with the whole request and the last header read (*multi set when
// further messages were read).
int collect(DSECT_HEADER* header, DSECT* first, OS_COMM_SESSION* session, int from_list, ULVLIST_handle_typ* list,
            std::string* request, DSECT_HEADER* last_header, bool* multi, ULVError* err) {
    static const char* const kFn = "AG_GENERAL_handle_request";
    if (!first_text(first, request)) return 2;
    // An L in the first header means that the request fits in one message. last_header and multi
    // then stay as the caller set them, and the caller must go on with the first header.
    if (header->last[0] == 'L') return 1;
    if (from_list && list != nullptr) ULVLIST_reset(list);
    // Each further message must carry exactly the next number. If the first one has 4, the next
    // must have 5 and the one after it 6; a gap or a repeat ends the collection with 2.
    int counter = header->seq;
    int rc = 1;
    *last_header = DSECT_HEADER{};
    // last_header has just been reset, so the loop reads at least one more message. Here both T
    // and L end the request, while the first header is tested for L alone.
    while (rc == 1 && last_header->last[0] != 'T' && last_header->last[0] != 'L') {
        DSECT_MSG msg;
        if (!next_message(session, from_list, list, &msg)) {
            rc = 2;
            break;
        }
        DSECT d;
        DSECT_ONE_init(&d);
        rc = DSECT_LIST_msg_get_dsect(&msg, last_header, &d);
        // The raw message is freed whether or not a record could be read from it; from here on
        // only d is used.
        AG_DSECT_message_delete(&msg);
        if (rc == 1) {
            *multi = true;
            ++counter;
            if (last_header->seq != counter) {
                ULVAPI_UTILS_ErrorSet(err, 2, "%s: Encountered the following error - Wrong DSECT sequence received",
                                      kFn);
                OS_DIAG_trace("%s: Wrong DSECT sequence: expected sequence number = %d, actual sequence number = %d",
                              kFn, counter, last_header->seq);
                // This return leaves the loop before the common delete at its end, so the record
                // has to be freed here.
                DSECT_ONE_delete(&d);
                return 2;
            }
            char* text = nullptr;
            // Continuations must be text records. The XMLBUF form is accepted only for the first
            // record, in first_text.
            if (d.type != DSECT_TYPE_TEXT || DSECT_ONE_get_key_value(&d, "TEXT", &text) != 1 || text == nullptr) {
                ULVAPI_UTILS_ErrorSet(err, 2, "Invalid DSECT Type");
                rc = 2;
            } else {
                try {
                    // Running out of memory becomes a result of 2, so the exception does not leave
                    // the function and the record is still deleted below.
                    request->append(text);
                } catch (const std::bad_alloc&) {
                    ULVAPI_UTILS_ErrorSet(err, 2, "Failed to allocate memory");
                    rc = 2;
                }
            }
        }
        DSECT_ONE_delete(&d);
    }
    return rc;
}

AG_GENERAL_AGENT_HANDLERS default_handlers() {
    AG_GENERAL_AGENT_HANDLERS h{};
    h.remote_browse = ag_general_remote_browse;
    // These two handlers take only the request and the reply, so lambdas without captures adapt
    // them to the common signature and still convert to plain function pointers.
    h.get_config = [](AG_GENERAL_CALL* c) { return ag_general_get_config(c->request, c->reply); };
    h.update_config = [](AG_GENERAL_CALL* c) { return ag_general_update_config(c->request, c->reply); };
    h.get_machine_specs = ag_general_get_machine_specs;
    h.get_onstmt_locator = ag_general_get_onstmt_locator;
    h.get_ssl_cert_info = ag_general_get_ssl_cert_info;
    h.get_ssl_csr = ag_general_get_ssl_csr;
    h.set_ssl_cert = ag_general_set_ssl_cert;
    h.zelcon = ag_general_handle_zelcon_request;
    return h;
}

// One table for the whole process, filled with the defaults on first use. It is never deleted, so
// it stays valid even while static objects are being destroyed at exit.
// AG_GENERAL_set_agent_handlers changes it through this reference.
AG_GENERAL_AGENT_HANDLERS& handlers() {
    static auto& h = *new AG_GENERAL_AGENT_HANDLERS(default_handlers());
    return h;
}

// ---------------------------------------------------------------- route 1

int route_agent(const std::string& request, const AG_GENERAL_HEADER& head, OS_COMM_SESSION* session,
                DSECT_HEADER* reply_header, ULVError* err) {
    char action[kElementSize];
    head.value("ACTION", action, sizeof action);
    if (action[0] == '\0') {
        ULVAPI_UTILS_ErrorSet(err, 1, "'%s' not found or empty.", "ACTION");
        return 2;
    }
    const std::string a = action;
    // The comparison is exact, so GETHOSTNAME is refused here, although the other two routes put
    // the action in upper case first. An unknown action ends before any reply is built.
    if (a != "GetCMList" && a != "GetHostname" && a != "GetFipsMode" && a != "SetFipsMode") {
        ULVAPI_UTILS_ErrorSet(err, 1, "Cannot validate action '%s'.", action);
        return 2;
    }
    GM_XML_TEXT reply;
    if (reply.BufInit() != 1) {
        ULVAPI_UTILS_ErrorSet(err, 1, "Failed to start '%s' element", "VEXACM");
        return 2;
    }
    if (reply.DuplicateParentElement(request.c_str(), "HEADER") != 1) {
        ULVAPI_UTILS_ErrorSet(err, 1, "Failed to start '%s' element.", "HEADER");
        return 2;
    }
    if (reply.StartParentElement("BODY") != 1) {
        ULVAPI_UTILS_ErrorSet(err, 1, "Failed to start '%s' element.", "BODY");
        return 2;
    }
    if (a == "GetCMList") {
        // A failure here does not stop the reply: the text set in err goes out in the Error
        // element below. A failed GetHostname, by contrast, returns at once and sends no reply.
        if (AG_GENERAL_get_cm_list(&reply, request.c_str(), err) != 1)
            ULVAPI_UTILS_ErrorSet(err, 1, "Cannot process information for CM list.");
    } else if (a == "GetHostname") {
        if (AG_GENERAL_get_hostname(&reply, request.c_str(), err) != 1) return 2;
    } else {
        AG_GENERAL_fips(action, &reply, request.c_str(), err);
    }
    if (reply.CloseParentElement("BODY") != 1) {
        ULVAPI_UTILS_ErrorSet(err, 1, "Failed to close '%s' element", "BODY");
        return 2;
    }
    // Written after BODY is closed, so Error stands beside BODY and not inside it. It is present
    // on success too and carries whatever err->text holds at this point.
    if (reply.WriteElement("Error", err->text) != 1) {
        ULVAPI_UTILS_ErrorSet(err, 1, "Failed to create '%s' element", "Error");
        return 2;
    }
    reply.BufEnd();
    unsigned count = 0;
    // The whole reply goes out as one message. The 1 is the same flag that ag_general_stream_data
    // sets on its closing message and leaves at 0 on the pieces before it.
    return AG_DSECT_send_text_dsect(session, reply_header, 1, &count, reply.c_str());
}

// ---------------------------------------------------------------- route 2

int route_agent_request(const std::string& request, const AG_GENERAL_HEADER& head, OS_COMM_SESSION* session,
                        DSECT_HEADER* reply_header, XmlLock* lock, ULVError* err) {
    static const char* const kFn = "AG_GENERAL_handle_request";
    // CONFIG has to be loaded before the lookup below, because its CM_APPL_TYPE value names the
    // second table to load. If that value is missing or empty, the second load is skipped and the
    // request goes on.
    GM_PARAM_load("CONFIG", GM_PARAM_LOAD_NOFORCE);
    char os_table[GM_PARAM_GET_SIZE] = "";
    if (GM_PARAM_get("CONFIG", "CM_APPL_TYPE", os_table) == 1 && os_table[0] != '\0')
        GM_PARAM_load(os_table, GM_PARAM_LOAD_NOFORCE);
    char action[kElementSize];
    head.value("ACTION", action, sizeof action);
    if (action[0] == '\0') {
        ULVAPI_UTILS_ErrorSet(err, 1,
                              "'%s' is not found. Request may contain invalid characters for the current encoding "
                              "setting",
                              "ACTION");
        return 2;
    }
    char response[kElementSize] = {};
    // Done before the action is put in upper case, so the response element keeps the sender's
    // spelling: Get_Locale_Request becomes Get_Locale_response. The copy in received keeps that
    // spelling for the handlers and the trace.
    if (AG_GENERAL_build_action_response(response, action, err) != 1) return 2;
    const std::string received = action;
    upper(action);
    const std::string a = action;
    GM_XML_TEXT reply;
    reply.reserve(kReplyStart);
    reply.BufInit();
    reply.DuplicateParentElement(request.c_str(), "HEADER");
    reply.StartParentElement("BODY");
    // The response element is left open so that the handlers write their elements inside it; it is
    // closed further down, after the handler has returned.
    reply.StartParentElement(response);

    unsigned count = 0;
    // Bundles what a handler may need into one argument. The pointers refer to locals of this
    // function, so a handler must not keep them after it returns.
    AG_GENERAL_CALL call{request.c_str(), &reply,          session, reply_header, &count,
                         received.c_str(), response,       lock->id(), err};
    const AG_GENERAL_AGENT_HANDLERS& h = handlers();
    // Browse requests leave here and pass by the common closing and sending below. The reply text
    // is sent from here only when the handler returns 2, and then just as the handler left it.
    if (a == "REMOTEBROWSEFIRST_REQUEST" || a == "REMOTEBROWSECONT_REQUEST") {
        const int rc = h.remote_browse(&call);
        if (rc == 2) AG_DSECT_send_text_dsect(session, reply_header, 1, &count, reply.c_str());
        return rc;
    }
    int rc = 2;
    int jobs_running = 0;
    bool recycle = false;
    bool sends_itself = false;
    if (a == "QRNAGENT_RECYCLE_REQUEST") {
        recycle = true;
        // With force defined the restart is prepared directly. Otherwise
        // ag_general_no_force_restart decides, and reports through jobs_running whether work is
        // still in progress.
        rc = ag_general_is_force_defined(request.c_str()) == 1
                 ? ag_general_restart(request.c_str(), &reply)
                 : ag_general_no_force_restart(request.c_str(), &reply, &jobs_running);
    } else if (a == "GET_AGENT_DEBUG_INFO_REQUEST") {
        rc = ag_general_get_dbg(request.c_str(), &reply);
    } else if (a == "SET_AGENT_DEBUG_INFO_REQUEST") {
        rc = ag_general_set_dbg(request.c_str(), &reply);
    } else if (a == "GET_AGENT_CONFIG_PARAMS_REQUEST") {
        rc = ag_general_get_config_params(request.c_str(), &reply);
    } else if (a == "SET_AGENT_CONFIG_PARAMS_REQUEST") {
        rc = ag_general_set_config_params(request.c_str(), &reply);
    } else if (a == "QRNAG_GET_CONFIG_REQUEST") {
        rc = h.get_config(&call);
    } else if (a == "QRNAG_UPDATE_CONFIG_REQUEST") {
        rc = h.update_config(&call);
    } else if (a == "QRNAG_GET_LOCALE_LIST_REQUEST") {
        rc = ag_general_get_locale_list(request.c_str(), &reply);
    } else if (a == "GET_MACHINE_SPEC_REQUEST") {
        // The handler sends its own reply, so the common send below is skipped to avoid a second
        // one.
        sends_itself = true;
        rc = h.get_machine_specs(&call);
    } else if (a == "GET_ONSTMT_LOCATOR_REQUEST") {
        rc = h.get_onstmt_locator(&call);
    } else if (a == "QRNAG_GET_CERT_EXPIRE_DATE_REQUEST") {
        rc = h.get_ssl_cert_info(&call);
    } else if (a == "QRNAG_GET_CSR_REQUEST") {
        rc = h.get_ssl_csr(&call);
    } else if (a == "QRNAG_SET_CERT_REQUEST") {
        rc = h.set_ssl_cert(&call);
    } else {
        // Any action not named above ends up here, so this route has no refusal of its own for
        // unknown actions.
        rc = h.zelcon(&call);
    }
    // The open elements are closed after success, and also when a recycle was held back by running
    // jobs, since that answer still uses the envelope begun above. In other cases the text is sent
    // as the handler left it: a document from AG_GENERAL_zelcon_build_xml_exception has already
    // closed its own elements.
    if (rc == 1 || (recycle && jobs_running == 1)) {
        reply.CloseParentElement(response);
        reply.CloseParentElement("BODY");
        reply.BufEnd();
    }
    if (!sends_itself) {
        const int sent = AG_DSECT_send_text_dsect_in_chunks(session, reply_header, &count, reply.c_str(), kReplyChunk);
        // A failed send is only traced; the caller still gets the handler's result, and a recycle
        // still goes ahead.
        if (sent != 1) OS_DIAG_trace("%s: Failed to send the reply of %s (%d)", kFn, received.c_str(), sent);
    }
    // The restart comes after the send so that the requester has its answer before the agent goes
    // down. A recycle held back by running jobs has a result other than 1 and does not get here.
    if (recycle && rc == 1) {
        OS_DIAG_TRACE(1, "%s: restarting the agent after the recycle request", kFn);
        AG_PING_recycle_hooks().autorestart(1, session);
    }
    return rc;
}

// ---------------------------------------------------------------- route 3

// Removes trailing blanks.
std::string trim_right(std::string s) {
    while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.pop_back();
    return s;
}

// Works out the application type, reads that type's parameter table to find the object and mode
// for the action, then attaches the module and runs the matching data read or action. The module
// itself sends nothing; its text goes out through AG_GENERAL_retrieve_data or
// AG_GENERAL_perform_action.
int route_module(const std::string& request, const AG_GENERAL_HEADER& head, OS_COMM_SESSION* session,
                 DSECT_HEADER* first_header, DSECT_HEADER* reply_header, AttrList* request_attrs, XmlLock* lock,
                 ULVError* err) {
    static const char* const kFn = "AG_GENERAL_handle_request";
    char action[kElementSize];
    head.value("ACTION", action, sizeof action);
    if (action[0] == '\0') {
        lock->release();
        ULVAPI_UTILS_ErrorSet(err, 1,
                              "'%s' is not found. Request may contain invalid characters for the current encoding "
                              "setting",
                              "ACTION");
        return 2;
    }
    upper(action);
    char appl_type[kElementSize];
    head.value("APPLICATION_TYPE", appl_type, sizeof appl_type);
    // The type is sought in three places, and the first that is not empty wins: APPLICATION_TYPE,
    // then ApplType, then the DSECT header of the first message.
    if (appl_type[0] == '\0') head.value("ApplType", appl_type, sizeof appl_type);
    if (appl_type[0] == '\0') {
        OS_DIAG_TRACE(3, "%s: Cannot find application type in XML, use dsect header.", kFn);
        std::snprintf(appl_type, sizeof appl_type, "%s", first_header->appl_type);
    }
    // The lock covers only the reading of the XML header. It is released before the table lookups
    // and the module call, so a long data read does not keep other requests waiting.
    lock->release();
    // A non-empty entry in APPLMAP replaces the type. This comes before the name check below, so a
    // mapped name has to pass that check as well.
    char mapped[GM_PARAM_GET_SIZE] = "";
    if (GM_PARAM_subtable_get("APPLMAP", "APPLTYPE", appl_type, mapped) == 1 && mapped[0] != '\0')
        std::snprintf(appl_type, sizeof appl_type, "%s", mapped);

    // The application type names the module's table file and, through it, the library to load.
    if (!AG_GENERAL_is_safe_table_name(appl_type)) {
        OS_DIAG_trace("%s: refused application type '%s'", kFn, appl_type);
        ULVAPI_UTILS_ErrorSet(err, 1, "%s is not installed on this agent", appl_type);
        return 2;
    }
    AttrList params{};
    int rc = AG_DSECT_param2attr(appl_type, &params);
    if (rc != 1) {
        // The list is released even though the read failed, in case it was partly filled.
        AG_DSECT_release_attr(&params);
        ULVAPI_UTILS_ErrorSet(err, 1, "%s is not installed on this agent", appl_type);
        return rc;
    }
    char* mapping = nullptr;
    std::string object = "GENERAL";
    std::string mode;
    // The lookup uses the upper case form of the action and reports success with 0. An action with
    // no entry, or an empty one, is not an error: it becomes a data read on the object GENERAL.
    const bool mapped_action =
        ULVAPI_UTILS_AttrListValueGet(&params, action, &mapping) == 0 && mapping != nullptr && mapping[0] != '\0';
    if (mapped_action) {
        const char* bar = std::strchr(mapping, '|');
        if (bar == nullptr) {
            ULVAPI_UTILS_ErrorSet(err, 1, "Invalid action mapping format '%s' value: '%s'.", action, mapping);
            AG_DSECT_release_attr(&params);
            return 2;
        }
        // An entry has the form object|mode. From "JOBS |ACTION " come JOBS and ACTION. Only
        // trailing blanks are removed, so in "JOBS| ACTION" the mode keeps its leading blank and
        // matches neither mode below.
        object = trim_right(std::string(mapping, static_cast<std::size_t>(bar - mapping)));
        mode = trim_right(bar + 1);
    }
    // object and mode are copies of their own, so the table can go before the module is attached.
    AG_DSECT_release_attr(&params);

    BeConnection* conn = nullptr;
    rc = AG_ATTACH_attach_connect(appl_type, request_attrs, &conn, err);
    if (rc == 1 && conn != nullptr) {
        ObjectMethods methods{};
        // An unmapped action resolves the object's methods in general, while a mapped one asks for
        // just the DATA or ACTION set that its mode needs.
        if (!mapped_action) {
            rc = AG_ATTACH_resolve(conn->Handle, object.c_str(), &methods, err);
            if (rc == 1) rc = AG_GENERAL_retrieve_data(conn, session, &methods, reply_header, request.c_str(), err);
        } else if (mode == "DATA_READ") {
            rc = AG_ATTACH_resolve_specific(conn->Handle, object.c_str(), "DATA", &methods, err);
            if (rc == 1) rc = AG_GENERAL_retrieve_data(conn, session, &methods, reply_header, request.c_str(), err);
        } else if (mode == "ACTION") {
            rc = AG_ATTACH_resolve_specific(conn->Handle, object.c_str(), "ACTION", &methods, err);
            if (rc == 1)
                rc = AG_GENERAL_perform_action(conn, session, methods.Action, reply_header, request.c_str(), err);
        } else {
            // This is found only after the attach, so it sets rc and falls through to the detach
            // instead of returning.
            ULVAPI_UTILS_ErrorSet(err, 2, "Invalid mode attribute '%s'", mode.c_str());
            rc = 2;
        }
    }
    // Runs whenever a connection exists, even if the attach or the request failed. The separate
    // error record keeps a problem during the detach from overwriting the one in err.
    if (conn != nullptr) {
        ULVError detach{};
        AG_ATTACH_detach_disconnect(conn, &detach);
    }
    return rc;
}

}  // namespace

// ---------------------------------------------------------------- the request

int AG_GENERAL_handle_request(DSECT_HEADER* header, DSECT* first, OS_COMM_SESSION* session, ULVError* err,
                              int from_list, ULVLIST_handle_typ* list) {
    static const char* const kFn = "AG_GENERAL_handle_request";
    // Without err there is nowhere to report, and without header nothing to reply to. A null first
    // is left to collect, which answers it with 2.
    if (err == nullptr || header == nullptr) return 2;
    // The answers build and free lists and texts of many megabytes (a browse of 100,000 entries
    // holds the module's list of 70 MB): handing the freed heap back to the system after each
    // of them and faulting it in again for the next costs ten times the answer itself.
    static const bool heap_kept = plat::keep_freed_heap(kKeptHeap);
    (void)heap_kept;
    *err = ULVError{};
    // Object calls take their own way out before any collecting, so this function neither confirms
    // them nor takes the lock for them.
    if (ag_general_is_object_call(first)) return ag_general_object_call(header, first, session, err);
    std::string request;
    DSECT_HEADER last_header;
    bool multi = false;
    int rc = collect(header, first, session, from_list, list, &request, &last_header, &multi, err);
    if (rc != 1) {
        ULVAPI_UTILS_ErrorSet(err, 1, "Error occurred in reading the data.");
        return rc;
    }
    // The confirmation answers the message read last, which is the first one when the request came
    // in a single message.
    DSECT_HEADER* confirm_header = multi ? &last_header : header;
    rc = AG_DSECT_send_confirm_dsect(session, confirm_header, " ");
    if (rc != 1) {
        ULVAPI_UTILS_ErrorSet(err, 1, "Send confirmation failed.");
        return rc;
    }
    DSECT_HEADER* reply_header = header;
    // Only for a version that AG_DSECT_fix_seq accepts does the reply carry on from the last
    // message read. In the other cases it uses the first header, even after several messages.
    if (multi && AG_DSECT_fix_seq(header->version) == 1) {
        reply_header = &last_header;
    } else {
        OS_DIAG_TRACE(4, "%s: Point to original dsect_header and sequence for backward compatibility", kFn);
    }
    OS_DIAG_TRACE(4, "%s: request: %s", kFn, ULVAPI_UTILS_traceable_xml(request).c_str());

    // Taken only now, after the collecting and the confirmation, so a slow sender does not hold up
    // other requests. The destructor releases it on each return below.
    XmlLock lock;
    if (!lock.take()) {
        OS_DIAG_trace("ERROR: Failed to lock %s mutex", kLockName);
        return 2;
    }
    char destination[kElementSize];
    char qrn_agent[kElementSize];
    const AG_GENERAL_HEADER head(request.c_str());
    head.value("DESTINATION", destination, sizeof destination);
    head.value("QRN_Agent", qrn_agent, sizeof qrn_agent);
    // An exact QRN as destination wins over QRN_Agent. After that, any non-empty QRN_Agent selects
    // the agent request route, and what remains goes to a control module.
    if (std::strcmp(destination, "QRN") == 0) return route_agent(request, head, session, reply_header, err);
    if (qrn_agent[0] != '\0') return route_agent_request(request, head, session, reply_header, &lock, err);
    // The control module receives the request as the attributes TEXT and REQTYPE.
    AttrList attrs{};
    // The list is still empty, so there is no earlier array to free and the plain append will do;
    // the next attribute needs attr_append.
    if (ULVAPI_UTILS_AttrListAppend_Value2Attr(&attrs, "TEXT", request.c_str()) != 0) {
        ULVAPI_UTILS_ErrorSet(err, 2, "Failed to read dsect into list.");
        AG_DSECT_release_attr(&attrs);
        return 2;
    }
    if (attr_append(&attrs, "REQTYPE", "TUNNEL") != 0) {
        OS_DIAG_trace("ERROR: Failed to set request type attr.");
        AG_DSECT_release_attr(&attrs);
        return 2;
    }
    rc = route_module(request, head, session, header, reply_header, &attrs, &lock, err);
    // route_module only borrows the list for the attach, so it is released here whatever the
    // result.
    AG_DSECT_release_attr(&attrs);
    return rc;
}

// ---------------------------------------------------------------- envelope and exception

void AG_GENERAL_zelcon_init_xml_exception(Xml_Exception* rec, const char* message, const char* code,
                                          const char* severity, const char* source, const char* extended_message) {
    if (rec == nullptr) return;
    *rec = Xml_Exception{};
    // Each text is cut to the size of its field, and a null one leaves the field empty.
    put_field(rec->Message, message);
    put_field(rec->Code, code);
    put_field(rec->Severity, severity);
    put_field(rec->Source, source);
    put_field(rec->ExtendedMessage, extended_message);
}

// Fills in the severity and source for errors raised by the agent itself. The code comes before
// the message here, the other way round from AG_GENERAL_zelcon_init_xml_exception.
void AG_GENERAL_agent_exception(Xml_Exception* rec, const char* code, const char* message) {
    AG_GENERAL_zelcon_init_xml_exception(rec, message, code, "E", "QRN_AGENT", "");
}

// Replaces whatever the reply held with a complete error document, so it can be called halfway
// through building a normal answer. Each step runs only if the one before it gave 1, and the first
// other result is returned.
int AG_GENERAL_zelcon_build_xml_exception(const char* request, GM_XML_TEXT* reply, const Xml_Exception* rec) {
    if (reply == nullptr || rec == nullptr) return 2;
    reply->clear();
    int rc = reply->BufInit();
    // A null request only leaves out the HEADER copy; the rest of the document is still built.
    if (rc == 1 && request != nullptr) rc = reply->DuplicateParentElement(request, "HEADER");
    if (rc == 1) rc = reply->StartParentElement("BODY");
    if (rc == 1) rc = reply->StartParentElement("Error");
    if (rc == 1) rc = reply->WriteElement("Code", rec->Code);
    if (rc == 1) rc = reply->WriteElement("Message", rec->Message);
    if (rc == 1) rc = reply->WriteElement("Source", rec->Source);
    if (rc == 1) rc = reply->WriteElement("Severity", rec->Severity);
    if (rc == 1) rc = reply->WriteElement("ExtendedMessage", rec->ExtendedMessage);
    if (rc == 1) rc = reply->CloseParentElement("Error");
    if (rc == 1) rc = reply->CloseParentElement("BODY");
    if (rc == 1) rc = reply->BufEnd();
    return rc;
}

// Keeps the action up to and including its last underscore and appends response. For
// GET_MACHINE_SPEC_REQUEST that underscore is at index 16, so 17 characters are kept and the
// result is GET_MACHINE_SPEC_response. A null action, or one without an underscore, gives 2 and
// leaves out untouched.
int AG_GENERAL_build_action_response(char* out, const char* action, ULVError* err) {
    const char* underscore = action != nullptr ? std::strrchr(action, '_') : nullptr;
    if (underscore == nullptr) {
        ULVAPI_UTILS_ErrorSet(err, 1, "Function %s failed to parse action_response", "AG_GENERAL_build_action_response");
        return 2;
    }
    // The suffix takes 9 bytes with its terminator, so at most 2048 - 9 = 2039 characters are kept
    // and response is never cut.
    const std::size_t keep = std::min<std::size_t>(static_cast<std::size_t>(underscore - action) + 1,
                                                   kElementSize - sizeof "response");
    std::memcpy(out, action, keep);
    std::snprintf(out + keep, kElementSize - keep, "%s", "response");
    return 1;
}

int AG_GENERAL_generate_message_report(GM_XML_TEXT* reply, const char* text) {
    reply->WriteElement("Message", text);
    return 1;
}

// Gives 1 when the option is found, 2 when it is absent and 4 when its value is missing. The
// search starts at index 1, past the program name, and the first match decides. For prog -wait 30
// and the name wait, value becomes 30.
int AG_GENERAL_find_param(int argc, char** argv, const char* name, char* value, bool with_value) {
    if (argv == nullptr || name == nullptr) return 2;
    for (int i = 1; i < argc; ++i) {
        if (argv[i] == nullptr || argv[i][0] != '-' || std::strcmp(argv[i] + 1, name) != 0) continue;
        if (!with_value) return 1;
        // The next argument is taken as the value whatever it looks like, so in -wait -force the
        // value of wait is -force.
        if (i + 1 >= argc || argv[i + 1] == nullptr) return 4;
        if (value != nullptr) std::snprintf(value, kElementSize, "%s", argv[i + 1]);
        return 1;
    }
    return 2;
}

// Accepts only a name that stays a single file name, with no directory or drive part. A single dot
// inside is allowed, so AB.1 passes, while A..B, A/B and C:X are refused.
bool AG_GENERAL_is_safe_table_name(const char* name) {
    if (name == nullptr || name[0] == '\0') return false;
    const std::string n = name;
    if (n == "." || n.find("..") != std::string::npos) return false;
    // Reading the characters as unsigned char keeps those above 127 in the range that iscntrl
    // accepts.
    for (unsigned char c : n) {
        if (c == '\\' || c == '/' || c == ':' || std::iscntrl(c)) return false;
    }
    return true;
}

void AG_GENERAL_body_value(const char* request, const char* element, char* out, std::size_t size) {
    // Cleared first, so out is a valid empty string even if the parser writes nothing; size must
    // therefore be at least 1. The attribute name and value the parser also gives are dropped.
    out[0] = '\0';
    char name[64] = "";
    char value[kElementSize] = "";
    GM_XML_ParseBody(request, element, out, size, name, sizeof name, value, sizeof value);
}

// Parses the BODY once so that many calls of value can share the result, whereas
// AG_GENERAL_body_value hands the whole request to the parser on each call.
AG_GENERAL_BODY::AG_GENERAL_BODY(const char* request) { texts_.Parse(request, "BODY"); }

void AG_GENERAL_BODY::value(const char* element, char* out, std::size_t size) const {
    child_value(texts_, "GM_XML_ParseBody", element, out, size);
}

AG_GENERAL_HEADER::AG_GENERAL_HEADER(const char* request) { texts_.Parse(request, "HEADER"); }

void AG_GENERAL_HEADER::value(const char* element, char* out, std::size_t size) const {
    child_value(texts_, "GM_XML_ParseHeader", element, out, size);
}

// Members left null go back to their defaults and not to what was installed before. A table with
// only zelcon set therefore resets the other eight, and a null table resets all nine.
void AG_GENERAL_set_agent_handlers(const AG_GENERAL_AGENT_HANDLERS* h) {
    const AG_GENERAL_AGENT_HANDLERS d = default_handlers();
    AG_GENERAL_AGENT_HANDLERS& cur = handlers();
    auto pick = [](auto given, auto fallback) { return given != nullptr ? given : fallback; };
    cur.remote_browse = pick(h != nullptr ? h->remote_browse : nullptr, d.remote_browse);
    cur.get_config = pick(h != nullptr ? h->get_config : nullptr, d.get_config);
    cur.update_config = pick(h != nullptr ? h->update_config : nullptr, d.update_config);
    cur.get_machine_specs = pick(h != nullptr ? h->get_machine_specs : nullptr, d.get_machine_specs);
    cur.get_onstmt_locator = pick(h != nullptr ? h->get_onstmt_locator : nullptr, d.get_onstmt_locator);
    cur.get_ssl_cert_info = pick(h != nullptr ? h->get_ssl_cert_info : nullptr, d.get_ssl_cert_info);
    cur.get_ssl_csr = pick(h != nullptr ? h->get_ssl_csr : nullptr, d.get_ssl_csr);
    cur.set_ssl_cert = pick(h != nullptr ? h->set_ssl_cert : nullptr, d.set_ssl_cert);
    cur.zelcon = pick(h != nullptr ? h->zelcon : nullptr, d.zelcon);
}

// ---------------------------------------------------------------- control module objects

int AG_GENERAL_perform_action(BeConnection* conn, OS_COMM_SESSION* session, ULVAPI_Action_fn action,
                              DSECT_HEADER* reply_header, const char* request, ULVError* err) {
    AttrList in{};
    ULVAPI_UTILS_AttrListAppend_Value2Attr(&in, "TEXT", request);
    AttrList out{};
    // The blanks give the value a buffer of 4095 characters plus the terminator; setting it to an
    // empty text then lets the module start from nothing while the room stays.
    const std::string room(kActionOut - 1, ' ');
    ULVAPI_UTILS_AttrListAppend_Value2Attr(&out, "TEXT", room.c_str());
    ULVAPI_UTILS_AttrListValueSet(&out, "TEXT", "");
    *err = ULVError{};
    // Without an action the reply is simply empty. What the action returns is not used: its error
    // shows in err, while this function returns the result of the send.
    if (action != nullptr) action(conn, "", &in, &out, err);
    char* text = nullptr;
    std::string reply;
    // The text belongs to the out list, so it is copied before the list is released. The bounded
    // length stops the copy at 4095 characters even if the module left no terminator.
    if (ULVAPI_UTILS_AttrListValueGetExact(&out, "TEXT", &text) == 0 && text != nullptr)
        reply.assign(text, ::strnlen(text, kActionOut - 1));
    AG_DSECT_release_attr(&in);
    AG_DSECT_release_attr(&out);
    unsigned count = 1;
    return AG_DSECT_send_text_dsect(session, reply_header, 1, &count, reply.c_str());
}

int AG_GENERAL_retrieve_data(BeConnection* conn, OS_COMM_SESSION* session, ObjectMethods* methods,
                             DSECT_HEADER* reply_header, const char* request, ULVError* err) {
    AttrList open_in{};
    ULVAPI_UTILS_AttrListAppend_Value2Attr(&open_in, "TEXT", request);
    // Goes through attr_append because the list already has an array from TEXT, which this second
    // append would leave behind.
    attr_append(&open_in, "OPEN_MODE", "READ");
    const int rc = ag_general_stream_data(conn, session, methods, reply_header, &open_in, err);
    AG_DSECT_release_attr(&open_in);
    return rc;
}

// Opens the object, sends a message for each successful read, closes it and then sends the closing
// message. The caller keeps ownership of open_in, and methods must have DataOpen and DataRead;
// only DataClose may be null.
int ag_general_stream_data(BeConnection* conn, OS_COMM_SESSION* session, ObjectMethods* methods,
                           DSECT_HEADER* reply_header, AttrList* open_in, ULVError* err) {
    int chunk = AG_MAIN_get_max_chunk_size(conn->BackEndName, "CM_GENERAL_CHUNK_SIZE", kReadBuffer);
    // Valid sizes run from 2 to 30720. A size of 1 would leave no room beside the terminator, so
    // 0, 1 and 50000 all become 30720, while 4096 stays and allows pieces of 4095 characters.
    if (chunk <= 1 || chunk > kReadBuffer) chunk = kReadBuffer;
    *err = ULVError{};
    void* handle = nullptr;
    int rc = methods->DataOpen(conn, &handle, open_in, err);
    if (rc != ULV_SUCCESS) {
        OS_DIAG_trace("Error: '%.100s'", err->text);
        // DataClose is not called here, as it is meant only for an object that was opened.
        return 2;
    }
    // The module writes at most chunk - 1 characters into TEXT.
    const std::string room(static_cast<std::size_t>(chunk) - 1, ' ');
    unsigned count = 1;
    int read_rc = ULV_SUCCESS;
    int send_rc = 1;
    std::string piece;
    // Ends at the module's end of data, at a read error or as soon as a send fails, so no more is
    // read for a session that no longer takes it.
    while (read_rc == ULV_SUCCESS && send_rc == 1) {
        AttrList read_in{};
        ULVAPI_UTILS_AttrListAppend_Value2Attr(&read_in, "NAVIGATE", "NEXT");
        AttrList read_out{};
        ULVAPI_UTILS_AttrListAppend_Value2Attr(&read_out, "TEXT", room.c_str());
        ULVAPI_UTILS_AttrListValueSet(&read_out, "TEXT", "");
        read_rc = methods->DataRead(conn, handle, &read_in, &read_out, err);
        char* text = nullptr;
        piece.clear();
        // Copied out before read_out is released below, since text points into that list.
        if (ULVAPI_UTILS_AttrListValueGetExact(&read_out, "TEXT", &text) == 0 && text != nullptr)
            piece.assign(text, ::strnlen(text, static_cast<std::size_t>(chunk) - 1));
        AG_DSECT_release_attr(&read_in);
        AG_DSECT_release_attr(&read_out);
        // A piece that arrives together with ULV_EOS is not sent here but stays in piece for the
        // closing message. If the reads give abc with success and de with the end mark, abc goes
        // out with flag 0 and de with flag 1.
        if (read_rc == ULV_SUCCESS) {
            send_rc = AG_DSECT_send_text_dsect(session, reply_header, 0, &count, piece.c_str());
            piece.clear();
        } else if (read_rc != ULV_EOS) {
            OS_DIAG_trace("ObjectMethods->DataRead returned ULV_Error (%d): %s", read_rc, err->text);
        }
    }
    AttrList close_in{};
    ULVAPI_UTILS_AttrListAppend_Value2Attr(&close_in, "CLOSE_MODE", "COMMIT");
    // A separate record, so that an error while closing does not replace the read error the caller
    // finds in err.
    ULVError close_err{};
    if (methods->DataClose != nullptr) methods->DataClose(conn, handle, &close_in, &close_err);
    AG_DSECT_release_attr(&close_in);
    // Tested first because a failed send leaves read_rc at ULV_SUCCESS, and the next test would
    // then turn the send's own code into 2.
    if (send_rc != 1) return send_rc;
    if (read_rc != ULV_EOS) return 2;
    // Sent only after the module has reached its end and been closed, so a read that broke off
    // never produces a closing message. The text may be empty.
    return AG_DSECT_send_text_dsect(session, reply_header, 1, &count, piece.c_str());
}
