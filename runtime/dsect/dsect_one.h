// Records of the agent-server protocol: the in-memory record DSECT with its ordered, named and
// typed variables; its wire frame (two-digit type, four-character length of the rest, fields);
// the header record DSECT_HEADER that starts every message; request ids.
//
// Wire frame of every record: type as DF_I2, the length of the rest as DF_I4 up to 9999 and as
// four base-26 letters (a = 0) above, then the fields in variable order.
// Results: 1 success, 2 failure, 6 end of list or not found.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "runtime/dsect/dsect_fld.h"

enum DSECT_TYPE_CODE {
    DSECT_TYPE_HEADER = 1,
    DSECT_TYPE_DWNSYS = 2,
    DSECT_TYPE_SYSHND = 3,
    DSECT_TYPE_ERRCD = 4,
    DSECT_TYPE_JCLDOC = 5,
    DSECT_TYPE_KILLJB = 6,
    DSECT_TYPE_LONGEX = 7,
    DSECT_TYPE_NEWDAY = 8,
    DSECT_TYPE_PING = 9,
    DSECT_TYPE_PROCID = 10,
    DSECT_TYPE_SHEXIT = 11,
    DSECT_TYPE_ORDER = 12,
    DSECT_TYPE_ONSTMT = 13,
    DSECT_TYPE_SETVAR = 14,
    DSECT_TYPE_TRACK = 16,
    DSECT_TYPE_TEXT = 17,
    DSECT_TYPE_TMPFLNM = 18,
    DSECT_TYPE_UTILACT = 19,
    DSECT_TYPE_UTILRESP = 20,
    DSECT_TYPE_SHOUT = 21,
    DSECT_TYPE_QRNLOG = 22,
    DSECT_TYPE_NODESTATE = 23,
    DSECT_TYPE_GENERAL_REQUEST = 26,
    DSECT_TYPE_GENERAL_RESPONSE = 27,
    DSECT_TYPE_GENERAL_PARAM = 28,
    DSECT_TYPE_GENERAL_RESULT = 29,
    DSECT_TYPE_ADMIN = 30,
    DSECT_TYPE_GNRLDTA = 32,
    DSECT_TYPE_CAPTURE_DATA = 33,
    DSECT_TYPE_CAPTURE_EXPR = 34
};

// Limits of a record's variables and frame.
inline constexpr int DSECT_VAR_NAME_MAX = 65;           // longer names are cut
inline constexpr int DSECT_VAR_VALUE_MAX = 32768;       // value bytes kept by append_dsect_var_size
inline constexpr int DSECT_VAR_LIMITED_MAX = 4095;      // room of append_dsect_var_limited
inline constexpr int DSECT_PARSE_VALUE_AREA = 4095;     // parse_dsect_var keeps 4094 characters
inline constexpr int DSECT_PREFIX_LEN = 6;              // type and length
inline constexpr int DSECT_LEN_DECIMAL_MAX = 9999;      // above: base 26
inline constexpr int DSECT_LEN_LIMIT = 456976;          // 26^4: lengths from here cannot be written

// One variable (field) of a record.
struct DSECT_VAR {
    char name[68] = {};
    int df_type = 0;
    std::uint16_t value_len = 0;    // bytes of the value including its terminating NUL
    std::string data;               // value_len - 1 bytes; a NUL always follows them

    char* value() { return data.data(); }
    const char* value() const { return data.c_str(); }
};

// One record in memory. Its variables are kept in wire order; the cursor serves the "next"
// operations (index of the variable the next call gives).
struct DSECT {
    int type = 0;
    char version[3] = {};
    int size = 0;
    std::vector<DSECT_VAR> vars;
    std::size_t cursor = 0;
};

struct DSECT_HEADER {
    int type = 0;
    char timestmp[18] = {};
    char version[3] = {};
    char appid[3] = {};
    char sid[3] = {};
    char mid[2] = {};
    char last[2] = {};
    char siid[13] = {};
    int seq = 0;
    char agent_name[257] = {};
    char qrnhost[257] = {};
    char task_class[257] = {};
    char appl_type[257] = {};
    char appl_version[257] = {};
};

// ---------------------------------------------------------------- record operations
int DSECT_ONE_init(DSECT* d);
int DSECT_ONE_append_dsect_var_size(DSECT* d, const char* name, const char* value, int size, int df_type);
int DSECT_ONE_append_dsect_var(DSECT* d, const char* name, const char* text, int df_type);
int DSECT_ONE_append_dsect_var_limited(DSECT* d, const char* name, int size, int df_type);
int DSECT_ONE_replace_dsect_var(DSECT* d, const char* name, const char* text, int df_type);
int DSECT_ONE_delete_key(DSECT* d, const char* name);
int DSECT_ONE_delete_key_prefix(DSECT* d, const char* prefix);
int DSECT_ONE_get_key_value(DSECT* d, const char* name, char** value);
int DSECT_ONE_getnext_key_value(DSECT* d, char** name, char** value);
int DSECT_ONE_getnext_var(DSECT* d, DSECT_VAR** var);
int DSECT_ONE_rewind(DSECT* d);
int DSECT_ONE_count_vars(const DSECT* d);
int DSECT_ONE_get_type(const DSECT* d);
// Initialises d and appends every key and value of a key/value list as a DF_VAR4 variable.
int DSECT_ONE_load_list(const std::vector<std::pair<std::string, std::string>>& params, DSECT* d);
int DSECT_ONE_evallen(const DSECT* d, int* size);
int DSECT_ONE_set(const DSECT* d, char** pos);
// buflen must hold the record's size plus one byte for the NUL behind it.
int DSECT_ONE_pack(const DSECT* d, char* buf, int buflen);
// The same with the size already measured by DSECT_ONE_evallen.
int DSECT_ONE_pack_sized(const DSECT* d, int size, char* buf, int buflen);
// Whole size of the packed record at [text, end); fails when fewer than 6 characters are left,
// or when the length field is negative.
int DSECT_ONE_parse_dsect_size(const char* text, const char* end, int* size);
int DSECT_ONE_parse_dsect_type(DSECT* d, const char* text, const char* end);
// Reads one field at *pos (bounded by end) as text (at most 4094 characters kept, the position
// moves past the whole field) and appends it under name and df_type.
int DSECT_ONE_parse_dsect_var(DSECT* d, const char** pos, const char* end, const char* name, int df_type);
// Reads the packed record at text with the kind's reader. end is the end of the text available
// (the record's declared size must fit before it); the reader may read past the record's own
// end up to end (records that follow the first data record of a message).
int DSECT_ONE_unpack(const char* version, DSECT* d, const char* text, const char* end);
int DSECT_ONE_print(const DSECT* d);
int DSECT_ONE_delete(DSECT* d);

// ---------------------------------------------------------------- header operations
// The calling thread's copy of CONFIG PROTOCOL_VERSION ("01" when missing), as a record's
// initialisation takes it: read on the thread's first use and kept for the rest of its life.
const char* DSECT_ONE_thread_version();
int DSECT_ONE_init_header(DSECT_HEADER* h, const char* version, const char* appid, const char* sid,
                          const char* mid, const char* last, const char* siid, int seq, const char* agent_name,
                          const char* qrnhost, const char* task_class, const char* appl_type,
                          const char* appl_version);
int DSECT_ONE_evallen_header(const DSECT_HEADER* h, int* len);
int DSECT_ONE_set_header(const DSECT_HEADER* h, char** pos);
// Measures the header into *len and writes it; buf must hold *len + 1 bytes.
int DSECT_ONE_pack_header(const DSECT_HEADER* h, char* buf, int* len);
// Reads the header record at [text, end).
int DSECT_ONE_unpack_header(DSECT_HEADER* h, const char* text, const char* end);
int DSECT_ONE_print_header(const DSECT_HEADER* h);
int DSECT_ONE_map_appl_type(DSECT_HEADER* h);
int DSECT_ONE_generate_siid(char siid[13]);

// Module version texts (at most size - 1 characters).
void DSECT_get_version(char* buf, int size);
void AG_get_version(char* buf, int size);

// Test hooks of the request-id counter: its current value, and setting it (0: not yet seeded).
int DSECT_ONE_siid_counter_peek();
void DSECT_ONE_siid_counter_set(int value);
