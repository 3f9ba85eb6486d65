// General XML requests: documents of root VEXACM (HEADER, BODY) that reach the listener as
// general-request records (26) or messages of SID "G ". AG_GENERAL_handle_request (below)
// collects the document, confirms it and routes it:
//   1. DESTINATION "QRN": the agent itself (control-module list, host name, FIPS mode);
//   2. a non-empty QRN_Agent: the agent's own request handlers, named by ACTION;
//   3. anything else: the control module of the request's application type.
// Replies are built in a growable XML text (GM_XML_TEXT): what the handlers write has no size
// limit; a route-2 reply goes out in TEXT messages of 16,384 characters.
//
// Results: 1 success, 2 failure, other codes as the layers below give them.
#pragma once

#include <cstdint>

#include "runtime/comm/os_comm.h"
#include "runtime/core/gm_xml.h"
#include "runtime/core/ulvapi_attr.h"
#include "runtime/core/ulvapi_conn.h"
#include "runtime/dsect/dsect_one.h"

// ---------------------------------------------------------------- exception document

// The failure document of an agent request; each field a bounded, NUL-terminated text.
struct Xml_Exception {
    char Code[32];
    char Source[32];
    char Severity[16];
    char Message[1024];
    char ExtendedMessage[1024];
};

// Clears the record and copies the five texts into it (each cut to its field).
void AG_GENERAL_zelcon_init_xml_exception(Xml_Exception* rec, const char* message, const char* code,
                                          const char* severity, const char* source, const char* extended_message);
// Empties the reply and writes the exception document: declaration and root, the request's
// HEADER, BODY with Error holding Code, Message, Source, Severity and ExtendedMessage.
int AG_GENERAL_zelcon_build_xml_exception(const char* request, GM_XML_TEXT* reply, const Xml_Exception* rec);
// The agent's own exception: Severity "E", Source "QRN_AGENT", no extended message.
void AG_GENERAL_agent_exception(Xml_Exception* rec, const char* code, const char* message);

// ---------------------------------------------------------------- helpers of the handlers

// out (2,048 bytes): the action up to and including its last '_' and "response". 1, or 2 with
// error code 1 "Function %s failed to parse action_response" when the action has no '_'.
int AG_GENERAL_build_action_response(char* out, const char* action, ULVError* err);
// Appends "<Message>text</Message>"; 1.
int AG_GENERAL_generate_message_report(GM_XML_TEXT* reply, const char* text);
// Looks through argv[1..argc-1] for "-" followed by exactly name; with_value copies the next
// argument into value (2,048 bytes). 1 found, 2 not found, 4 found without its value.
int AG_GENERAL_find_param(int argc, char** argv, const char* name, char* value, bool with_value);
// The table-name rule of requests that name a table: not empty, no '\', '/', ':' or control
// character, not "." and no "..". true when the name may be used.
bool AG_GENERAL_is_safe_table_name(const char* name);
// A BODY element (missing: ""), cut to size - 1 characters.
void AG_GENERAL_body_value(const char* request, const char* element, char* out, std::size_t size);
// The BODY of a request read once, for handlers that take many of its elements: value gives what
// AG_GENERAL_body_value gives.
class AG_GENERAL_BODY {
public:
    explicit AG_GENERAL_BODY(const char* request);
    void value(const char* element, char* out, std::size_t size) const;

private:
    GM_XML_CHILD_TEXTS texts_;
};
// The HEADER of a request read once: value gives what GM_XML_ParseHeader gives into a buffer of
// size bytes, "" for a missing element.
class AG_GENERAL_HEADER {
public:
    explicit AG_GENERAL_HEADER(const char* request);
    void value(const char* element, char* out, std::size_t size) const;

private:
    GM_XML_CHILD_TEXTS texts_;
};

// The Action entry of a control module object with the whole request as TEXT; its 4,096-byte TEXT
// goes out as one TEXT message with LAST. The send's result.
int AG_GENERAL_perform_action(BeConnection* conn, OS_COMM_SESSION* session, ULVAPI_Action_fn action,
                              DSECT_HEADER* reply_header, const char* request, ULVError* err);
// The data stream of a control module object sent as TEXT messages, LAST on the final one. 1
// when all was sent, else 2 or the send's failure.
int AG_GENERAL_retrieve_data(BeConnection* conn, OS_COMM_SESSION* session, ObjectMethods* methods,
                             DSECT_HEADER* reply_header, const char* request, ULVError* err);
// The same with the attributes the stream is opened with.
int ag_general_stream_data(BeConnection* conn, OS_COMM_SESSION* session, ObjectMethods* methods,
                           DSECT_HEADER* reply_header, AttrList* open_in, ULVError* err);

// ---------------------------------------------------------------- object calls of the command-line client

// True when the first record is a general request in the layout the command-line client writes
// (object, mode, action and its parameters) rather than an XML document.
bool ag_general_is_object_call(DSECT* first);
// Runs that call on the control module named by the header's task class (else its application
// type), as the client would in process: mode ACTION calls the object's Action and answers with a
// general response and one general parameter per output parameter; mode DATA sends the object's
// data stream as TEXT messages, then a general response. 1 when answered; otherwise err is filled
// and the caller answers with an error record.
int ag_general_object_call(DSECT_HEADER* header, DSECT* first, OS_COMM_SESSION* session, ULVError* err);

// ---------------------------------------------------------------- route 1: the agent itself

// "GetFipsMode" / "SetFipsMode": the report of every module acted on is the error record's text.
int AG_GENERAL_fips(const char* action, GM_XML_TEXT* reply, const char* request, ULVError* err);
// The control module's FIPS object: "GET" or "SET" with the mode. 1, 48 (FIPS off), 2, or the
// binding's failure. Declared also in ag_main_duty.h for the listener's FIPS filter.
int AG_GENERAL_fips_handle_one_cm(const char* cm_name, const char* fips_action, const char* mode, ULVError* err);
// One CM element per matching installed control module; records the reported list.
int AG_GENERAL_get_cm_list(GM_XML_TEXT* reply, const char* request, ULVError* err);
// OS, VERSION, PLATFORM, HOSTNAME and DOMAIN of the node of the request.
int AG_GENERAL_get_hostname(GM_XML_TEXT* reply, const char* request, ULVError* err);

// ---------------------------------------------------------------- small operations

// The module's installed version from installed-versions.txt (version: 2,048 bytes). 1 or 2.
int ag_general_get_cm_version_from_file(char* version, const char* appl_type);
// QRNAG_GET_LOCALE_LIST_REQUEST: the result of OS_PROC_get_locale_list; 2 and 20 answer an
// exception document.
int ag_general_get_locale_list(const char* request, GM_XML_TEXT* reply);
// An empty setting (2,048 bytes) gets its default.
void ag_general_set_default(char* setting, const char* name, const char* default_value);
// 2 when the definition's Category lists "Internal", else 1.
int ag_general_is_internal_param(const char* name, ULVLIST_handle_typ* definition);
// 2 when an OS list lacks "WIN" or an InstallCategory list lacks the agent's category, else 1.
int ag_general_is_param_applicable(const char* name, ULVLIST_handle_typ* definition);

// ---------------------------------------------------------------- route 2: agent requests

int ag_general_is_force_defined(const char* request);
int ag_general_restart(const char* request, GM_XML_TEXT* reply);
int ag_general_no_force_restart(const char* request, GM_XML_TEXT* reply, int* jobs_running);
int ag_general_is_empty_stat_dir();
int ag_general_get_dbg(const char* request, GM_XML_TEXT* reply);
int ag_general_set_dbg(const char* request, GM_XML_TEXT* reply);
int ag_general_get_config_params(const char* request, GM_XML_TEXT* reply);
int ag_general_tableToXml(GM_XML_TEXT* reply, ULVLIST_handle_typ* sections);
// value: 2,048 bytes. 1 replaced, 5 not.
int AG_GENERAL_replace_special_value(const char* parameter, const char* entry, char* value);
// value (2,048 bytes): a locale code in, its display name out; limits (2,048 bytes) the names.
int ag_general_getLocale(char* value, char* limits);
int ag_general_set_config_params(const char* request, GM_XML_TEXT* reply);
// value (2,048 bytes): a display name in, its locale code out.
int ag_general_setLocale(char* value);
int ag_general_updatePermitedHosts(const char* host);
// QRNAG_GET_CONFIG_REQUEST: CONFIG_PARAMS with one CONFIG_PARAM (PARAMETER, VALUE) per key of
// DATA\<TABLE>.dat or of its section SUBTABLE (those named by PARAMETER children when there are
// any; private values as "Private Data"), then AGENT_OWNER unless the table gave it. 1, or 2 with
// the exception document (AGT7908, AGT7909, AGT7911).
int ag_general_get_config(const char* request, GM_XML_TEXT* reply);
// QRNAG_UPDATE_CONFIG_REQUEST: each PARAMETER/VALUE pair goes through AG_CLI_cfg (an empty value
// deletes; ZIZ_CONN_MODE is skipped). 1 when nothing was applied or all went well, else the
// failure with the AGT7910 exception for the first pair that failed (earlier pairs stay).
int ag_general_update_config(const char* request, GM_XML_TEXT* reply);

// What one route-2 request hands a handler that is not part of this family.
struct AG_GENERAL_CALL {
    const char* request;             // the whole request text
    GM_XML_TEXT* reply;              // the reply so far (declaration, HEADER, BODY, response start)
    OS_COMM_SESSION* session;
    DSECT_HEADER* reply_header;
    unsigned* count;                 // the message counter of the replies
    const char* action;              // as received
    const char* response_name;       // the response element's name
    std::int64_t lock_id;            // the general-request lock, for handlers that release it
    ULVError* err;
};

// The route-2 handlers of other request families. Each returns 1 when it wrote its output into
// the reply, else a failure with the exception document in the reply; remote_browse and
// machine_specs send their own replies. Until those families are built, each is a stand-in that
// answers the AGT7903 exception "Action '%s' failed".
struct AG_GENERAL_AGENT_HANDLERS {
    int (*remote_browse)(AG_GENERAL_CALL* call);
    int (*get_config)(AG_GENERAL_CALL* call);
    int (*update_config)(AG_GENERAL_CALL* call);
    int (*get_machine_specs)(AG_GENERAL_CALL* call);
    int (*get_onstmt_locator)(AG_GENERAL_CALL* call);
    int (*get_ssl_cert_info)(AG_GENERAL_CALL* call);
    int (*get_ssl_csr)(AG_GENERAL_CALL* call);
    int (*set_ssl_cert)(AG_GENERAL_CALL* call);
    int (*zelcon)(AG_GENERAL_CALL* call);
};
// nullptr (or a null member) restores the defaults.
void AG_GENERAL_set_agent_handlers(const AG_GENERAL_AGENT_HANDLERS* handlers);

// The handler: SID "G" and general requests (26); on the persistent connection pending holds the further parts.
int AG_GENERAL_handle_request(DSECT_HEADER* header, DSECT* record, OS_COMM_SESSION* session, ULVError* err,
                              int persistent, ULVLIST_handle_typ* pending);
