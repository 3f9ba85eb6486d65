// The LIST object of the control-module interface: the host opens a list with a request XML in
// TEXT, reads the reply as consecutive pieces of one XML document (one entry per read) and
// closes the handle. Also the pieces the other data calls share: the entry store of a
// list_handle, the handle's allocation and release, and the sized write into the host's TEXT.
//
// Results are ULV codes: 0 success, 1 failure (text in the error record), 2 end of the list,
// 3 not implemented; codes of SAP operations and lookups pass through unchanged.
#pragma once

#include <cstddef>
#include <cstdint>

#include "common/be_connection.h"
#include "common/be_list_handle.h"
#include "common/kestrio_exports.h"
#include "runtime/core/ulvapi_attr.h"
#include "runtime/core/ulvlist.h"

class Kestrio;

extern "C" {

// ---- The host's entry points.
KESTRIO_EXPORT ULVRC ULVAPI_LIST_ACTION(BeConnection* connection, const char* action, AttrList* input,
                                        AttrList* output, ULVError* err);
KESTRIO_EXPORT ULVRC ULVAPI_LIST_DATA_OPEN(BeConnection* connection, list_handle** handle, AttrList* input,
                                           ULVError* err);
KESTRIO_EXPORT ULVRC ULVAPI_LIST_DATA_READ(BeConnection* connection, list_handle* handle, AttrList* input,
                                           AttrList* output, ULVError* err);
KESTRIO_EXPORT ULVRC ULVAPI_LIST_DATA_CLOSE(BeConnection* connection, list_handle* handle, AttrList* input,
                                            ULVError* err);

}  // extern "C"

// ---- Entries. An entry is a record of 100 cells of 256 bytes (BE_LIST_ENTRY_SIZE; the
// documentation entry BE_LIST_DOC_ENTRY_SIZE). The store keeps of each appended entry what a
// read can show: for every value cell (0 .. num_of_values - 1) and, when the list has a
// trailer_tag, the trailer cell num_of_values, as far as the cell lies inside the entry's
// length, its bytes up to the first NUL, at most 255. A builder sets list_data (trailer_tag
// included) before it appends.

// The blank convention: the first eight cells all blanks, the rest NUL. The empty one: all NUL.
void BE_LIST_entry_blank(char* entry);
void BE_LIST_entry_empty(char* entry);
// The one way into a cell: at most width characters of value (at most 255), NUL-terminated
// inside the cell ("%.*s"); the rest of the cell stays as it was. A null value leaves the cell.
void BE_LIST_set_cell(char* entry, int cell, int width, const char* value);
// Appends a copy of what a read shows of the entry, reading num_of_values and trailer_tag of
// the handle. 0, or 1 with "Failed to append entry to the list." when
// memory runs out.
int BE_LIST_append_entry(list_handle* handle, const char* entry, int length, ULVError* err);
// Number of entries appended.
std::size_t BE_LIST_entry_count(const list_handle* handle);
// Cell of entry index: its text and length (at most 255); an empty text for a cell not kept.
struct BE_LIST_cell {
    const char* text;
    int length;
};
BE_LIST_cell BE_LIST_entry_cell(const list_handle* handle, std::size_t index, int cell);

// ---- Handles

// An empty handle under construction: all zero (no entries, no response text).
void BE_LIST_handle_init(list_handle* handle);
// A heap copy of a built handle with current_line 0, for the host; nullptr when memory runs out
// (the built handle keeps its entries).
list_handle* BE_LIST_handle_new(const list_handle* built);
// The host's handle of a built list: 0 with *out set, or 1 with "malloc for list_handle failed."
// when memory runs out (the built list's contents are then released).
int BE_LIST_hand_over(list_handle* built, list_handle** out, ULVError* err);
// Frees the entries and the response text of a handle (not the record itself); the handle is
// left empty.
void BE_LIST_release_contents(list_handle* handle);
// Frees everything of a handle from BE_LIST_handle_new, the record included.
void BE_LIST_release(list_handle* handle);

// ---- The host's TEXT: copies length bytes and a NUL into the value storage of TEXT of the
// output list when they fit (value_size - 1 characters). 0 written; the lookup's code with
// ">>>ERROR: The keyword 'TEXT' was not found." when it is missing; 1 with ">>>ERROR: The value
// of 'TEXT' is too small: %d characters needed, %d available." when it is too small, TEXT
// then unchanged.
int BE_LIST_put_text(AttrList* output, const char* text, std::size_t length, ULVError* err);
// The checks of the host's read of a list: NAVIGATE of the input is "NEXT" and the output has
// TEXT (*text its storage). 0, or the failing code with its text.
int BE_LIST_check_read(AttrList* input, AttrList* output, char** text, ULVError* err);
// The host's close of a list: 0 with the handle released; 1 with "Handle is NULL." without one.
int BE_LIST_close(list_handle* handle, ULVError* err);
// MAX_LIST_ENTRIES of the SAP table (1 to 2^32 - 2): 0, or the failing code with its text.
int BE_LIST_read_max_entries(std::uint32_t* max_entries, ULVError* err);

// ---- Builders. Each is called with the version object (where it needs one), a handle under
// construction (max_entries set), the list request's attributes and the error record; it sets
// list_data, appends its entries and returns 0, or the failing code with the text set.
int BE_LIST_get_programs_table(Kestrio* object, list_handle* handle, AttrList* request, ULVError* err);
int BE_LIST_get_external_cmd_table(Kestrio* object, list_handle* handle, AttrList* request, ULVError* err);
int BE_LIST_get_user_list(Kestrio* object, list_handle* handle, AttrList* request, ULVError* err);
int BE_LIST_get_dist_list(Kestrio* object, list_handle* handle, AttrList* request, ULVError* err);
int BE_LIST_get_events_table(Kestrio* object, list_handle* handle, AttrList* request, ULVError* err);
int BE_LIST_get_da_arc_objs_table(Kestrio* object, list_handle* handle, AttrList* request, ULVError* err);
int BE_LIST_get_da_sessions_table(Kestrio* object, list_handle* handle, AttrList* request, ULVError* err);
int BE_LIST_get_target_server(Kestrio* object, list_handle* handle, AttrList* request, ULVError* err);
int BE_LIST_get_target_server_grp(Kestrio* object, list_handle* handle, AttrList* request, ULVError* err);
int BE_LIST_get_layouts_table(Kestrio* object, list_handle* handle, AttrList* request, ULVError* err);
int BE_LIST_get_printers_table(Kestrio* object, list_handle* handle, AttrList* request, ULVError* err);
int BE_LIST_get_qid_table(Kestrio* object, list_handle* handle, AttrList* request, ULVError* err);
int BE_LIST_get_ip_list(Kestrio* object, list_handle* handle, AttrList* request, ULVError* err);
int BE_LIST_get_pc_list(Kestrio* object, list_handle* handle, AttrList* request, ULVError* err);
int BE_LIST_get_profiles_list(Kestrio* object, list_handle* handle, AttrList* request, ULVError* err);
int BE_LIST_get_intercepted_jobs(Kestrio* object, list_handle* handle, AttrList* request, ULVError* err);
int BE_LIST_get_ccmsjobs_table(Kestrio* object, list_handle* handle, AttrList* request, ULVError* err);
int BE_LIST_get_job_steps(Kestrio* object, list_handle* handle, AttrList* request, ULVError* err);
int BE_LIST_get_job_doc_url(Kestrio* object, list_handle* handle, AttrList* request, ULVError* err);

// ---- Variant lists. A variant value in its full form is an entry of seven cells: name (8),
// value (214), low (214), sign (1), option (2), high (45) and type (9: "Simple", "Selection" or
// "Range"); the compressed form has the name and the whole value as one text in cell 1.
int BE_LIST_get_variants_table(Kestrio* object, list_handle* handle, AttrList* request, ULVError* err);
int BE_LIST_get_da_variants_table(Kestrio* object, list_handle* handle, AttrList* request, ULVError* err);
// compressed "Y": the two-value form; anything else the full form (the 4-argument call).
int BE_LIST_get_variant_details(Kestrio* object, list_handle* handle, AttrList* request, const char* compressed,
                                ULVError* err);
int BE_LIST_get_variant_details(Kestrio* object, list_handle* handle, AttrList* request, ULVError* err);
int BE_LIST_get_da_variant_details(Kestrio* object, list_handle* handle, AttrList* request, ULVError* err);
int BE_LIST_get_temp_variant_details(Kestrio* object, list_handle* handle, AttrList* request, ULVError* err);
// Splits the compressed value in cell 1 of a full-form entry ("I BT 10 => 20") into its cells.
void BE_LIST_extract_variant_params(char* entry);
// Rewrites a full-form entry with its type set into the compressed form.
void BE_LIST_compress_variant_entry(char* entry);

// ---- Lists of the accounts file (DATA\sapacc.dat, or the request's connection profile cache).
// The reserved section TOVRENKALIMBOSSQUERDAPIN is in none of them.
int BE_LIST_get_accounts_table(list_handle* handle, AttrList* request, ULVError* err);
// Every account's usage measurement; an account whose measurement fails is left out.
int BE_LIST_get_usage_measurement(list_handle* handle, AttrList* request, ULVError* err);
// The availability of the accounts named in the Accounts element of the request XML ("*": all).
int BE_LIST_get_cm_availability(list_handle* handle, const char* request_xml, ULVError* err);
// Appends one availability entry: NOT_FOUND (found 0), DISABLED, AVAILABLE or UNAVAILABLE after
// a connection test (err then holds its code and text); 0, or 1 when the entry is not appended.
int getAccountStatus(const char* account, ULVLIST_handle_typ* entries, list_handle* handle, int found, ULVError* err);
// The five cells of an availability entry; failure, when given, the failed test's code and text.
void prepareAccountStatusXML(const char* account, const char* status, char* entry, const ULVError* failure);
// The usage measurement of one account through a version object opened for it (without the
// availability test), its operating system mapped by cm\SAP\data\Usage_Measurement_OS.xml.
struct BE_SAPR3_usage_measurement;
int GetUsageMeasurementsData(const char* account, ULVLIST_handle_typ* entries, BE_SAPR3_usage_measurement* record,
                             ULVError* err);

// ---- Configuration-manager requests.
// The configuration-manager hand-off: the out pointer, the host's input list, the action, the
// request XML, a handle to fill, an empty attribute list and the error record; its result is
// the data-open call's. On 0 *out is a handle with zelcon_flag 1 holding the response text. An
// action other than capitals, digits and underscores is refused before anything is written or
// run.
int ULVAPI_LIST_Handle_ZELCON(list_handle** out, AttrList* input, const char* action, const char* request_xml,
                              list_handle* built, AttrList* empty, ULVError* err);
// 1 for the nine actions that go to the container on the account's connection, else 0.
int check_if_zelcon_action_need_connection(const char* action);
// The script road: request file "<AGENT_DIR>\proclog\<action>_<thread id>.xml", the script
// <CM_DIR>\deravizadaduzovi.bat run with it, its output (both streams) in
// "..._response_<thread id>.xml" and the answer cut from it into handle->xmlResponse. Both files
// are created private (0600); those of the account actions and the accounts list are deleted
// once the answer is read. 0, or the failing step's code with the error set.
int BE_LIST_handle_zelcon_request(const char* action, const char* request_text, list_handle* handle, ULVError* err);
// Runs <CM_DIR>\script with the request path and the agent name, both output streams into the
// response path, and waits for it without a limit. 0 when it ran (any exit code); 1 with the
// reason in error_text (1,024 bytes).
int BE_LIST_handle_java_process(const char* script, const char* request_path, const char* response_path,
                                char* error_text);
// A heap copy of the agent's encryption type (the caller frees it); 0 or 1.
int BE_LIST_get_agent_encryption(char** type);
// The network-form password in its local form (out_size bytes); 0 or 1. Neither is traced.
int BE_LIST_convert_aes_passwrod(const char* password, int direction, char* out, int out_size);
// Asks the container to convert the passwords in the file; 0 or 1.
int BE_LIST_convert_file_aes_passwrod(const char* path);
// The answer for a container that reports a missing post-installation step ("file not found" in
// its response): the request up to its <BODY>, an Error element, and the closing tags, as a heap
// text the caller frees; nullptr otherwise.
char* BE_LIST_handle_post_install_error(const char* response, const char* request);
