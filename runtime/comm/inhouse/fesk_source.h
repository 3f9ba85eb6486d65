// Configuration sources: one interface to named values kept in an ini file (stanzas of
// name = value lines, fesk_ini.h) or in the registry (a key with string values, its subkeys as
// stanzas). A source is opened by kind, name, stanza and open flags; each kind supplies a table
// of 13 operations that the dispatch functions below call with the kind's state first.
//
// Registry strings hold the 8-bit text the registry-backed tables write; what the reader takes
// as UTF-16 is converted in memory with the same limits.
//
// Results: 0 success, -1 failure or no such operation, -3 the file cannot be loaded (ini) or a
// value walk failed (pattern delete), -5 a missing key, stanza or value, -6 the end of a value
// walk or a missing ini value, -54 the file cannot be rewritten, -56 no memory for a stanza,
// -62 a matching registry value cannot be deleted.
#pragma once

#include <cstdint>

inline constexpr int FESK_KIND_INI = 0;
inline constexpr int FESK_KIND_REGISTRY = 1;

inline constexpr int FESK_OPEN_READ = 2;
inline constexpr int FESK_OPEN_UPDATE = 4;
inline constexpr int FESK_OPEN_REWRITE = 8;

inline constexpr int FESK_NAME_SIZE = 261;     // names of at most 259 characters
inline constexpr int FESK_HEADER_SIZE = 1024;  // at most 1,022 characters
inline constexpr int FESK_ERROR_SIZE = 1024;

// Names and values handed out are new copies the caller frees (std::free).
struct FESK_SOURCE_OPS {
    void (*close)(void* state);
    int (*get_value)(void* state, const char* name, char** value);
    int (*first_value)(void* state, char** name, char** value);
    int (*next_value)(void* state, char** name, char** value);
    int (*set_value)(void* state, const char* name, const char* value);
    int (*delete_value)(void* state, const char* name);
    int (*save)(void* state);
    int (*first_stanza)(void* state, char** name);
    int (*next_stanza)(void* state, char** name);
    int (*op9)(void* state, void* a, void* b);
    int (*op10)(void* state, void* a, void* b);
    int (*op11)(void* state, void* a, int* out);
    int (*op12)(void* state, void* a, int* out);
};
static_assert(sizeof(FESK_SOURCE_OPS) == 13 * sizeof(void*), "13 operations in slot order");

struct FESK_SOURCE {
    std::int32_t kind;
    std::int32_t flags;
    char name[FESK_NAME_SIZE];
    char stanza[FESK_NAME_SIZE];
    char header[FESK_HEADER_SIZE];
    char error_text[FESK_ERROR_SIZE];
    void* state;
    FESK_SOURCE_OPS ops;
};

// Null for a null or empty name (or one over 259 characters), an unknown kind, no memory, or a
// failed open (the error is then lost with the source: callers that need it trace the kind's
// message, which names the source).
FESK_SOURCE* FESK_OpenSource(int kind, const char* name, const char* stanza, const char* header, int flags);
FESK_SOURCE* FESK_Open(int kind, const char* name, int flags);
void FESK_Close(FESK_SOURCE* source);
const char* FESK_GetErrorText(const FESK_SOURCE* source);

int FESK_GetValue(FESK_SOURCE* source, const char* name, char** value);
int FESK_FirstValue(FESK_SOURCE* source, char** name, char** value);
int FESK_NextValue(FESK_SOURCE* source, char** name, char** value);
int FESK_SetValue(FESK_SOURCE* source, const char* name, const char* value);
int FESK_DeleteValue(FESK_SOURCE* source, const char* name);
int FESK_Save(FESK_SOURCE* source);
int FESK_FirstStanza(FESK_SOURCE* source, char** name);
int FESK_NextStanza(FESK_SOURCE* source, char** name);
int FESK_Op9(FESK_SOURCE* source, void* a, void* b);
int FESK_Op10(FESK_SOURCE* source, void* a, void* b);
int FESK_Op11(FESK_SOURCE* source, void* a, int* out);
int FESK_Op12(FESK_SOURCE* source, void* a, int* out);

// Opens a key (UTF-16 path) for querying under HKEY_CURRENT_USER, else HKEY_LOCAL_MACHINE:
// 0 with *key set (close it with fesk_reg_Close), or -1.
int fesk_reg_OpenForQuery(const char16_t* key_path, void** key);
void fesk_reg_Close(void* key);
