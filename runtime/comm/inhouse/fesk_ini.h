// Ini files held whole in memory: a list of stanzas, each with its attributes (name and value),
// and the comment banner written at the top when the file is saved. Also the wildcard matcher
// used to delete attributes and registry values by pattern, and two path helpers that work on
// the system's '\' form.
//
// Results: 0 success, -1 failure, -5 missing entry, -44 no memory, -52 no such stanza,
// -54 the file cannot be rewritten, -61 end of a walk.
#pragma once

#include <cstdint>
#include <cstdio>

#include "runtime/comm/inhouse/fesk_list.h"
#include "runtime/comm/inhouse/tavo_string.h"

struct FESK_INI_FILE {
    char path[261];   // the path that was opened (UTF-8)
    std::FILE* file;
};

struct FESK_ATTR {
    char* name;
    char* value;   // may be null
};

struct FESK_STANZA {
    char* name;
    FESK_LIST* attrs;   // FESK_ATTR pointers, none while empty
};

struct FESK_INI {
    FESK_INI_FILE* file;
    FESK_LIST* stanzas;   // FESK_STANZA pointers in file order
    char* banner;
};

// The banner written above the stanzas unless a header text replaces it.
extern const char* const FESK_INI_DEFAULT_BANNER;

FESK_INI_FILE* fesk_ini_OpenFile(const char* path, const char* mode);
void fesk_ini_CloseFile(FESK_INI_FILE* file);

// mode 'a': read and append (created when missing); 'w': emptied; anything else: read only.
FESK_INI* FESK_Ini_Load(const char* path, char mode, int* rc);
int FESK_Ini_Save(FESK_INI* ini);
void FESK_Ini_Free(FESK_INI* ini);
int FESK_Ini_SetHeader(FESK_INI* ini, const char* text);

FESK_STANZA* FESK_Ini_FindStanza(FESK_INI* ini, const char* name, int* rc);
FESK_STANZA* FESK_Ini_FirstStanza(FESK_INI* ini, int* rc);
FESK_STANZA* FESK_Ini_NextStanza(FESK_INI* ini, int* rc);
FESK_STANZA* FESK_Ini_AddStanza(FESK_INI* ini, const char* name, const TAVO_STRARRAY* attributes);
int FESK_Ini_DeleteStanza(FESK_INI* ini, const char* name);

FESK_STANZA* FESK_Stanza_New(const char* name);
const char* FESK_Stanza_GetName(const FESK_STANZA* stanza);
void FESK_Stanza_Free(FESK_STANZA* stanza);
FESK_ATTR* FESK_Stanza_FindAttr(FESK_STANZA* stanza, const char* name, int* rc);
FESK_ATTR* FESK_Stanza_FirstAttr(FESK_STANZA* stanza, int* rc);
FESK_ATTR* FESK_Stanza_NextAttr(FESK_STANZA* stanza, int* rc);
// Copies (std::free) of the attribute's name and value.
int FESK_Stanza_FirstAttrCopy(FESK_STANZA* stanza, char** name, char** value);
int FESK_Stanza_NextAttrCopy(FESK_STANZA* stanza, char** name, char** value);
int FESK_Stanza_FindAttrCopy(FESK_STANZA* stanza, const char* name, char** value);
int FESK_Stanza_AddAttr(FESK_STANZA* stanza, const char* name, const char* value);
int FESK_Stanza_DeleteAttr(FESK_STANZA* stanza, const char* name);

FESK_ATTR* FESK_Attr_New(const char* name, const char* value);
void FESK_Attr_Free(FESK_ATTR* attr);
int FESK_Attr_SetValue(FESK_ATTR* attr, const char* value);
const char* FESK_Attr_GetName(const FESK_ATTR* attr);
const char* FESK_Attr_GetValue(const FESK_ATTR* attr);

char* FESK_Ini_ReadLine(FESK_INI_FILE* file, char* buffer, int size);
int FESK_Ini_WriteLine(FESK_INI_FILE* file, const char* text);

// In place: cut at the last '\', then every '/' becomes '\'.
char* FESK_PathParent(char* text);
// The part after the last '\', or the whole text.
const char* FESK_PathLast(const char* text);

// Wildcards: '*' any run (also empty), '?' and '$' any one character, all else itself, with case.
int FESK_Match(const char* text, const char* pattern);
int FESK_MatchPrefix(const char* text, const char* pattern, int n);
int FESK_MatchExact(const char* text, const char* pattern);
int FESK_FindPattern(const char* text, const char* pattern, int n);
int FESK_FindStar(const char* text);
