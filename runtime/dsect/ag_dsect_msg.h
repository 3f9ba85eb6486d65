// Whole messages of the agent-server protocol on sessions and in files, and the messages the
// agent builds itself:
//   - the ten-character frame "a " + 8 hexadecimal digits in front of every message, writing and
//     reading framed messages on a session (ag_dsect_transfer.cpp), saving and loading them in
//     files;
//   - the replies to a request under the LAST and sequence rules, the process-wide copies of
//     PROTOCOL_VERSION and DSECT_FIX_SEQ behind those rules, daily-log texts from MSGTBL
//     (ag_dsect_reply.cpp);
//   - the utility request, the ping, the utility response and the job-started and job-ended
//     messages with their unavailability records (ag_dsect_request.cpp).
// Building and reading the messages themselves is DSECT_LIST's (dsect_list.h).
//
// Results: 1 success, 2 failure, other values as the session, file and table layers give them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "runtime/comm/os_comm.h"
#include "runtime/core/ulvlist.h"
#include "runtime/dsect/dsect_job_keys.h"
#include "runtime/dsect/dsect_list.h"

// ---------------------------------------------------------------- framing and transfer

inline constexpr int DSECT_FRAME_LEN = 10;
// The frame in memory: ten characters and a NUL.
using DSECT_FRAME_HEADER = char[DSECT_FRAME_LEN + 1];
// The longest message text a frame may announce. Far above what the record kinds carry, small
// enough that no peer makes the agent allocate gigabytes.
inline constexpr unsigned DSECT_MAX_MESSAGE_LEN = 16u * 1024u * 1024u;
// The longest message text taken from a peer on a session: the key of the process's
// configuration table that sets it (bytes, 1 or more, at most DSECT_MAX_MESSAGE_LEN), and its
// default. The largest message of the protocol is a header record and one record of at most
// 456,981 characters (the four base-26 letters of a record's length): 1 MB holds it with room.
inline constexpr const char* DSECT_MAX_MESSAGE_KEY = "MAX_MESSAGE_SIZE";
inline constexpr unsigned DSECT_DEFAULT_MAX_MESSAGE_LEN = 1024u * 1024u;
// Bytes that begin no frame skipped before one, at most, on a session.
inline constexpr int DSECT_MAX_SKIPPED = 4096;
// The bound of the read-all path: the frame and at most 32,759 text bytes.
inline constexpr int DSECT_READ_ALL_BUFFER = 32769;

// "a " and len as eight lower-case hexadecimal digits, NUL at offset 10.
int AG_dsect_set_size_header(char hdr[DSECT_FRAME_LEN + 1], unsigned len);
// Sets hdr[10] to NUL and reads the eight hexadecimal digits (either case) at offset 2 into *len:
// 1, or 2 (len untouched) when they are not eight hexadecimal digits or announce more than
// DSECT_MAX_MESSAGE_LEN.
int AG_dsect_get_size_header(char hdr[DSECT_FRAME_LEN + 1], int* len);

// The frame, then the text (two writes; one write of both on the persistent router connection).
int AG_DSECT_comm_message_write(OS_COMM_SESSION* s, const DSECT_MSG* msg);
// The message whose text is framed_head[10, 10 + head_len) followed by tail[0, tail_len): the
// same bytes, writes and traces as AG_DSECT_comm_message_write of that text, without joining the
// two where the session takes them as they lie. framed_head[0, 10) is room for the frame.
int AG_DSECT_comm_message_write_split(OS_COMM_SESSION* s, char* framed_head, int head_len, const char* tail,
                                      int tail_len);
// msg already starts with its frame: one write of msg->len bytes.
int AG_DSECT_comm_message_write_all(OS_COMM_SESSION* s, const DSECT_MSG* msg);
// One framed message read exactly; out gets the text without the frame. Blocks of ten bytes not
// beginning "a " are skipped. On failure out is empty.
int AG_DSECT_comm_message_read(OS_COMM_SESSION* s, DSECT_MSG* out);
// What a framed read takes from its peer; the defaults are those of AG_DSECT_comm_message_read.
struct DSECT_READ_LIMITS {
    int max_len = 0;              // the longest text taken; 0: MAX_MESSAGE_SIZE of the process's table
    int max_skipped = -1;         // bytes beginning no frame skipped before one; -1: DSECT_MAX_SKIPPED
    std::int64_t deadline_ms = 0; // the whole message by then (OS_COMM_sess_deadline); 0: the
                                  // session's time-out from the start of the read
    bool drop_over_long = true;   // an over-long text is read and dropped (the connection stays in
                                  // step), else left unread for the caller, who closes
};
// AG_DSECT_comm_message_read within limits: the whole message (frame, skipped bytes and text)
// arrives by one deadline, at most max_skipped bytes are skipped before its frame, and a text
// longer than max_len is refused before any memory is taken for it; the text is read into one
// piece of memory sized from its frame. Each of these failures is traced with the peer's address
// and gives 2 with out empty.
int AG_DSECT_comm_message_read_within(OS_COMM_SESSION* s, DSECT_MSG* out, const DSECT_READ_LIMITS& limits);
// A text longer than MAX_MESSAGE_SIZE is also said in the daily log, once per peer and process;
// this forgets the peers said (tests).
void AG_DSECT_forget_over_long_peers();
// One framed message within the read-all bound; out gets the frame and the text, and nothing of
// what follows the announced length is taken from the session. A message of more than 32,759
// text bytes fails with 2 after its text was read and dropped.
int AG_DSECT_comm_message_read_all(OS_COMM_SESSION* s, DSECT_MSG* out);
// Writes the message; with want_confirm reads the reply and requires its mid "C".
int AG_DSECT_send_message(OS_COMM_SESSION* s, const DSECT_MSG* msg, int want_confirm);
// The same for a message that starts with its frame, through the one-write and read-all paths.
int AG_DSECT_send_message_all(OS_COMM_SESSION* s, const DSECT_MSG* framed, int want_confirm);
// Frees the text; "The pointer is NULL can not free" and 2 for none.
int AG_DSECT_message_delete(DSECT_MSG* msg);
// New buffer of the frame and the text (NUL behind it); out->len = msg->len + 10.
int ag_dsect_prepare_header_and_dsect(const DSECT_MSG* msg, DSECT_MSG* out);
// Saves the message framed in the file (created owner-only, committed to disk).
int AG_DSECT_file_write(const char* path, const DSECT_MSG* msg);
// Loads a framed message saved by AG_DSECT_file_write: 1, 5 when the file ends early (out
// empty), 2 for a bad frame, or the file layer's result.
int AG_DSECT_file_read(const char* path, DSECT_MSG* out);

// ---------------------------------------------------------------- replies

// Every builder advances req->seq by one and gives the new value to the reply, which continues
// the request's exchange. The message is the caller's to free.
int AG_DSECT_pack_confirm_dsect(DSECT_HEADER* req, DSECT_MSG* out);
// The formatted text is cut at 1,023 characters.
int AG_DSECT_pack_error_dsect(DSECT_HEADER* req, DSECT_MSG* out, int code, const char* fmt, ...)
    __attribute__((format(printf, 4, 5)));
int AG_DSECT_pack_text_dsect(DSECT_HEADER* req, int last, unsigned* count, const char* text, DSECT_MSG* out);
int AG_DSECT_pack_qrnlog_dsect(DSECT_HEADER* req, const char* orderno, const char* msgid, const char* text,
                               DSECT_MSG* out);
int AG_DSECT_send_confirm_dsect(OS_COMM_SESSION* s, DSECT_HEADER* req, const char* last);
int AG_DSECT_send_error_dsect(OS_COMM_SESSION* s, DSECT_HEADER* req, int code, const char* text);
int AG_DSECT_send_text_dsect(OS_COMM_SESSION* s, DSECT_HEADER* req, int last, unsigned* count, const char* text);
// Consecutive text messages of min(chunk, 32768) characters (chunk 0: the text's length), "L"
// on the last only; an empty text sends nothing.
int AG_DSECT_send_text_dsect_in_chunks(OS_COMM_SESSION* s, DSECT_HEADER* req, unsigned* count, const char* text,
                                       unsigned chunk);
// One message of size bytes of text in TEXT records of at most 32,768 bytes each.
int AG_DSECT_send_long_text_dsect(OS_COMM_SESSION* s, DSECT_HEADER* req, int last, unsigned* count,
                                  const char* text, unsigned size);
// The LAST flag to send: "T" becomes "L" from version "14" (NULL or "" version: the configured
// one, "" re-reading it); any other flag as given.
const char* AG_DSECT_fix_last(const char* version, const char* last);
// 1 when handlers keep the sequence a confirmation advanced (DSECT_FIX_SEQ Y, or version "14"
// or later), else 0.
int AG_DSECT_fix_seq(const char* version);
// The process-wide copy of CONFIG PROTOCOL_VERSION (read on first use, on reload, or while it is
// empty). The copy is given back by value: it is shared by every thread.
std::string AG_dsect_get_config_dsect_version(int reload);
// The MSGTBL entry msgid (a printf format, trailing blanks stripped) filled with the arguments
// into out (size bytes, cut); when missing "Read Message Failed. msgid: <msgid>" and the
// lookup's result (6).
int AG_DSECT_formated_msg(char* out, std::size_t size, const char* msgid, ...);

// ---------------------------------------------------------------- requests the agent starts

int AG_DSECT_pack_util_dsect(DSECT_HEADER* ctx, const char* last, unsigned* count, int gen_siid, const char* text,
                             DSECT_MSG* out);
int AG_DSECT_pack_spec_util_dsect(DSECT_HEADER* ctx, const char* last, unsigned* count, int gen_siid,
                                  const char* text, DSECT_MSG* out, const char* host, const char* version,
                                  const char* user);
int AG_DSECT_pack_ping_dsect(DSECT_HEADER* ctx, DSECT_MSG* out);
int AG_DSECT_pack_spec_ping_dsect(DSECT_HEADER* ctx, DSECT_MSG* out, const char* host, const char* agent_version,
                                  const char* version);
int AG_DSECT_pack_utilresp_dsect(DSECT_HEADER* ctx, DSECT_MSG* out, const char* exit_status, const char* exit_code,
                                 const char* text);
// A job-started (DSECT_TYPE 11) or job-ended (7) message from a job parameter list; for a job
// that did not start, unav adds the records of the unavailable remote host or account.
int AG_DSECT_pack_dsect(ULVLIST_handle_typ* params, DSECT_MSG* out, int gen_siid, UnavError* unav);
int AG_dsect_create_gnrldta_unav_RJXRH(const char* version, ULVLIST_handle_typ* params, DSECT_LIST* list);
int AG_dsect_create_gnrldta_unav_CMACC(const char* version, ULVLIST_handle_typ* params, DSECT_LIST* list,
                                       const char* appl_type, UnavError* unav);
int AG_dsect_append_general_param(const char* version, DSECT_LIST* list, DSECT* scratch, const char* name,
                                  const char* value, const char* caller);

// ---------------------------------------------------------------- services of the agent core

// What the message layer asks of the agent core and the agent services, until those land.
// nullptr (or a null member) restores the defaults.
struct AG_DSECT_AGENT_HOOKS {
    // AG_MAIN_is_persistent_ar_ag: 1 when PERSISTENT_AR_AG_CONNECTION and JAVA_AR of CONFIG are
    // both Y, else 0.
    int (*is_persistent_ar_ag)();
    // AG_WATCH_validate_appltype: 1 when the agent serves the application type, else 2.
    int (*validate_appltype)(const char* appl_type, int alert);
    // GM_AVSTAT_set_account_status: records an account record (AvStatAccountRecord) with status
    // 1 unavailable; 1 or 2.
    int (*set_account_status)(char* record, unsigned status);
};
void AG_DSECT_set_agent_hooks(const AG_DSECT_AGENT_HOOKS* hooks);

int AG_MAIN_is_persistent_ar_ag();
int AG_WATCH_validate_appltype(const char* appl_type, int alert);
int GM_AVSTAT_set_account_status(char* record, unsigned status);
