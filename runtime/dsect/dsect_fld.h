// Field codec of the agent-server protocol: one field, written at a moving position in a
// caller's buffer, read back from a moving position in a received text, or measured.
//
// Every read takes the end of the text as well as the position: a field whose declared or
// fixed length runs past the end fails with 2 and nothing beyond the end is read.
// Every write leaves a NUL just behind the field (the next field overwrites it), so a buffer
// holding a packed record needs one byte more than the record's measured length.
// Results: 1 success, 2 failure.
#pragma once

enum DSECT_FLD_TYPE {
    DF_VAR1 = 0,
    DF_VAR2 = 1,
    DF_VAR3 = 2,
    DF_VAR4 = 3,
    DF_VAR5 = 4,
    DF_IVAR1 = 5,
    DF_C1 = 6,
    DF_C2 = 7,
    DF_C3 = 8,
    DF_C4 = 9,
    DF_C5 = 10,
    DF_C6 = 11,
    DF_C10 = 12,
    DF_C12 = 13,
    DF_C14 = 14,
    DF_I1 = 15,
    DF_I2 = 16,
    DF_I3 = 17,
    DF_I4 = 18,
    DF_I5 = 19,
    DF_I6 = 20,
    DF_B5 = 21,
    DF_DSECT_LIST = 22,
    DF_NOMORETYPES = 23
};

struct DSECT_FLD_TYPE_ROW {
    int width;        // width, or the maximum of a VAR type
    int prefix_type;  // field type of the length prefix; DF_NOMORETYPES: none
};

// The wire table, indexed by the field-type code (0-22).
extern const DSECT_FLD_TYPE_ROW DSECT_FLD_TYPES[DF_NOMORETYPES];

// Writers. A text of NULL is written as an empty text.
int DSECT_FLD_set(char** pos, const char* text, int type);
int DSECT_FLD_set_char(char** pos, const char* text, int type);
int DSECT_FLD_set_int(char** pos, unsigned value, int type);

// Readers: [*pos, end) is the text left; *pos moves past the field.
int DSECT_FLD_get_char(char* dst, const char** pos, const char* end, int type, int dstsize);
int DSECT_FLD_get_char_with_malloc(char** out, const char** pos, const char* end, int type);
int DSECT_FLD_get_int(int* out, const char** pos, const char* end, int type);

// Measures.
int DSECT_FLD_eval_len(int type, const char* text, int* len);
int DSECT_FLD_eval_varchar_len(int type, const char* text, unsigned* len);
int DSECT_FLD_eval_int_len(int type, int* len);
int DSECT_FLD_eval_varint_len_noheader(int type, unsigned value, unsigned* len);
int DSECT_FLD_eval_varint_len(int type, unsigned value, int* len);
int DSECT_FLD_get_width(int type);        // -1 for a code outside 0-22
int DSECT_FLD_get_prefix_type(int type);  // -1 for a code outside 0-22

// The code's name ("DF_VAR1" .. "DF_NOMORETYPES"), "unknown" for any other value.
const char* print_type(unsigned type);

