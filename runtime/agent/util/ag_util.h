// The agent's command utilities run inside the calling process: classification of the utility
// name under the SaaS rules and the access token, the one-line command text the scheduler server
// executes, the local actions (ping, X-alert options, communication options, internal event), and
// the exchange with the scheduler server (ag_util_exec.cpp). AG_UTIL_set_hooks lets a test stand
// in for the exchange.
#pragma once

#include <cstddef>

// Identifiers of the utilities; UNKNOWN and BLOCKED are the two reserved results.
enum AgUtilId {
    AG_UTIL_ID_UNKNOWN = 0,
    AG_UTIL_ID_BLOCKED,
    AG_UTIL_ID_QRNCREATE,
    AG_UTIL_ID_QRNCONTB,
    AG_UTIL_ID_TOLQCTLTB,
    AG_UTIL_ID_TOLQQRTAB,
    AG_UTIL_ID_AG_PING,
    AG_UTIL_ID_QRNLOADSET,
    AG_UTIL_ID_QRNLDNRS,
    AG_UTIL_ID_QRNSHOUT,
    AG_UTIL_ID_QRNUDLY,
    AG_UTIL_ID_QRNPSM,
    AG_UTIL_ID_QRNDEFINE,
    AG_UTIL_ID_QRNORDER,
    AG_UTIL_ID_QRNKILLJOB,
    AG_UTIL_ID_QRNVAR,
    AG_UTIL_ID_QRNNODEGRP,
    AG_UTIL_ID_QRNSTVAR,
    AG_UTIL_ID_QRNGRPDEF,
    AG_UTIL_ID_QRNLOG,
    AG_UTIL_ID_QRNWHY,
    AG_UTIL_ID_QRNSETOWN,
    AG_UTIL_ID_QRNDEFTAB,
    AG_UTIL_ID_QRNDEFSUBTAB,
    AG_UTIL_ID_QRNDEFFOLDER,
    AG_UTIL_ID_QRNDEFSUBFOLDER,
    AG_UTIL_ID_QRNHOSTGRP,
    AG_UTIL_ID_QRNAGGETCM,
    AG_UTIL_ID_QRNAGXALERT,
    AG_UTIL_ID_QRNGETCCP,
    AG_UTIL_ID_CMUPDATE,
    AG_UTIL_ID_AG_CHG_COMM_OPT,
    AG_UTIL_ID_AG_INTERNAL,
};

// How a utility fares on a SaaS agent whose utilities are not enabled.
enum class AgentUtilityGroup { token, free, blocked };

inline constexpr std::size_t AG_UTIL_OUT_SIZE = 0x40000;      // output text, and each growth step
inline constexpr std::size_t AG_UTIL_CMD_MAX = 0x20000;       // command text, refused at this length
inline constexpr int AG_UTIL_ARGV_MAX = 400;                  // entries of a vector, the name included
inline constexpr std::size_t AG_UTIL_ARG_MAX = 4000;          // one argument after escaping
inline constexpr std::size_t AG_UTIL_INPUT_PATH_MAX = 511;    // an -INPUT_FILE path
inline constexpr std::size_t AG_UTIL_TOKEN_MAX = 2047;        // a -TOKEN value

// Result codes of a run.
inline constexpr int AG_UTIL_RC_OK = 1;
inline constexpr int AG_UTIL_RC_FAIL = 2;
inline constexpr int AG_UTIL_RC_USAGE = 4;
inline constexpr int AG_UTIL_RC_MISSING_KEY = 6;
inline constexpr int AG_UTIL_RC_NO_MEMORY = 12;
inline constexpr int AG_UTIL_RC_TIMEOUT = 46;
inline constexpr int AG_UTIL_RC_NO_SESSION = 52;

// The X-alert a QRNAGXALERT run raises.
struct AgUtilXalertRequest {
    char category[64];
    int message_id;
    char severity[64];
    char message[256];
};

// A test's stand-in for the server side of a run; a member left null runs the real exchange.
// out_text holds *out_size bytes (AG_UTIL_OUT_SIZE at first, zero-
// filled); an exchange that needs more replaces it with a larger zero-filled malloc'ed buffer.
struct AgUtilHooks {
    // A utility's command text (or the short command with input_path non-empty); raw_lines
    // sends the file as raw lines (CMUPDATE) instead of table-file mode.
    int (*exec)(const char* command, const char* input_path, int raw_lines, char** out_text,
                std::size_t* out_size);
    int (*ping)(char** out_text, std::size_t* out_size);
    // The general-data request of a utility that builds no command text ("RefreshCmList").
    int (*general_request)(const char* subject, int argc, char** argv, char** out_text,
                           std::size_t* out_size);
    int (*send_xalert)(const char* component, const AgUtilXalertRequest* alert);
};
// A null table or member gives back the real exchange.
void AG_UTIL_set_hooks(const AgUtilHooks* hooks);
// One general-data message (subject, then the key and value pairs of argv[1..]) sent without an
// output text (a general_request hook, when set, is asked instead): 1 confirmed, else the
// failing code. The data record announces the number of pairs; a missing PROTOCOL_VERSION
// sends version "13".
int AG_UTIL_general_request(const char* subject, int argc, char** argv);

// ---- The exchange with the scheduler server -------------------------------------------------
// Results: 1 success; 2 failure; 4 the server answered with a usage error; 12 memory exhausted
// while collecting the answer; 46 time-out; 52 no session could be opened; before any
// connection the result of reading a missing connection key (6). An output text (out_text may
// be null: messages then go to the trace only) starts as a zero-filled buffer of AG_UTIL_OUT_SIZE
// bytes and may be replaced by a larger one (or released, leaving null, when memory ran out);
// the caller frees what it holds.
struct DSECT_MSG;
struct DSECT_HEADER;
struct OS_COMM_SESSION;
// Packs the command text into a utility request and sends it; file_mode 1 sends the input file
// (none when input_path is null or "") as a table file, 0 as raw lines.
int AG_UTIL_exec(const char* command, char** out_text, const char* input_path, int file_mode);
int AG_UTIL_send_utils_get(DSECT_MSG* request, char** out_text, const char* input_path, unsigned* sequence,
                           DSECT_HEADER* header, int file_mode);
// One general-data message: GNRLDTA subject, then argv[1..] as key and value pairs.
int AG_util_exec_general_request(const char* subject, char** argv, int argc, char** out_text);
// The type of the first data record of a message: 1, or the parse's result.
int ag_util_get_request_type(DSECT_MSG* request, int* type);
// Prints the time-out hint to standard output when the session's error is 46 or 47; the error.
int ag_util_timeout_hint(OS_COMM_SESSION* session);
// The same with the output text's size kept by the caller (*out_size, grown with the text).
int ag_util_exec_sized(const char* command, char** out_text, std::size_t* out_size, const char* input_path,
                       int file_mode);
int ag_util_send_utils_get_sized(DSECT_MSG* request, char** out_text, std::size_t* out_size, const char* input_path,
                                 unsigned* sequence, DSECT_HEADER* header, int file_mode);
int ag_util_general_request_sized(const char* subject, char** argv, int argc, char** out_text,
                                  std::size_t* out_size);
// The general-data message itself: the GNRLDTA record announces count; without PROTOCOL_VERSION
// the message takes default_version, or fails (2) when that is null.
int ag_util_general_data(const char* subject, unsigned count, char** argv, int argc, char** out_text,
                         std::size_t* out_size, const char* default_version);

// The access token a client proves with -TOKEN: read once per process from the owner-only file
// "agent_util_token" of the platform state root, else the built-in default. Empty when the file
// is unfit (then no token matches).
const char* ag_util_access_token();
// Forgets the token read, so that the next run reads the file again (tests).
void ag_util_access_token_reset();

void AG_UTIL_get_SaasMode_flags(int* saas, int* utils_enabled);
int AG_UTIL_translate_param(const char* name, int saas, int utils_enabled, int token_allowed);

int AG_UTIL_main(int argc, char** argv, char* out, unsigned out_size);
int AG_UTIL_main_dynamic(int argc, char** argv, char** out_text);
// As AG_UTIL_main_dynamic for a vector built by the system: an entry whose is_value flag is
// set is a value (a job name, a parameter) and is never taken as an option of the runner.
// is_value may be null (no entry marked).
int AG_UTIL_main_marked(int argc, char** argv, const unsigned char* is_value, char** out_text);
// The same for a caller that reads the output text only up to its end: the text is ended, the
// rest of its buffer is not cleared. The caller gives the text back through AG_UTIL_text_release,
// which keeps its buffer for the thread's next run.
int AG_UTIL_main_marked_text(int argc, char** argv, const unsigned char* is_value, char** out_text);
// As AG_UTIL_main_marked_text for a caller that has already decided how each entry shows in a
// trace: shown[i] is the text of entry i in the run's "Parm" lines ("Private Data" for a private
// value), decided by the runner's own rule (ULVAPI_UTILS_traceable_value of the option or
// auto-edit name before it); the runner does not decide it again. shown may be null.
// shown_lengths, when given with shown, holds the length of each of those texts.
int AG_UTIL_main_shown_text(int argc, char** argv, const unsigned char* is_value, const char* const* shown,
                            const std::size_t* shown_lengths, char** out_text);
// Releases an output text; a text of the thread's last AG_UTIL_main_marked_text run is kept for
// its next one, any other (a test's stand-in's, say) is freed. Null does nothing.
void AG_UTIL_text_release(char* text);

int ag_util_decrypt_wrap(char* value, unsigned size);
int ag_util_parse_xalert_args(int argc, char** argv, AgUtilXalertRequest* alert, char** out_text);
int ag_util_change_comm_opt(int argc, char** argv, char** out_text);
int ag_util_iternal(int argc, char** argv, char** out_text);

struct AttrList;
struct ULVError;
// Runs utility with the caller's attributes, then those of section of the sectioned table file
// param_file (none when param_file is null or empty): a "%%" name adds "-AUTOEDIT", the name
// and the value; any other adds "-name" and the value. out_msg has room for 2,048 bytes. 1, or
// the failing code with the output text (as data) in the error record.
int AG_UTIL_main_2(const char* param_file, const char* section, const char* utility, AttrList* attributes,
                   char* out_msg, ULVError* error);
