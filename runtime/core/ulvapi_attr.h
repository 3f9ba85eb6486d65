// The records that cross the control-module interface between the agent host, Kestrio and
// p_qrnxt: the error record and attribute lists, with their operations.
//
// The layouts are shared by all sides: do not add, remove or reorder fields. Every block comes
// from the C heap (malloc/free), since the host and p_qrnxt free what Kestrio builds.
//
// Storage of an attribute: lists built here by append, list conversion and table load keep
// each attribute in one block "name\0value\0" (name at its start, value behind the name's
// NUL); ULVAPI_utils_release_attr frees them. Lists built by the deserializer keep name and
// value in two blocks; ULVAPI_utils_release_whole_attr frees them.
//
// Return convention of this family: 0 success, 1 invalid argument or failure, 2 not found or
// end.
//
// Names may begin with "%%" (scheduler variables). Where the "%%" rule applies, a searched
// name without "%%" also matches a stored name with it; a searched name with "%%" matches only
// stored names that have it.
#pragma once

#include <cstddef>
#include <cstdint>

#include "runtime/core/ulvlist.h"

#define ULVAPI_EXPORT __attribute__((visibility("default")))

inline constexpr int ULVERROR_TEXT_SIZE = 1000;   // at most 999 characters and a NUL
inline constexpr int ULVAPI_VALUE_MAX = 65534;    // characters of a value (value_size is 16-bit)

struct ULVError {
    std::int32_t code;
    char text[ULVERROR_TEXT_SIZE];
};

struct Attr {
    char* name;
    char* value;
    std::uint16_t value_size;   // bytes of storage behind value, its NUL included
};

struct AttrList {
    std::int32_t count;
    Attr* Attributes;
    std::int32_t current;   // search cursor: index of the last match
};

static_assert(sizeof(ULVError) == 1004, "ULVError layout");
static_assert(offsetof(ULVError, code) == 0, "ULVError layout");
static_assert(offsetof(ULVError, text) == 4, "ULVError layout");
static_assert(sizeof(Attr) == 24, "Attr layout");
static_assert(offsetof(Attr, name) == 0, "Attr layout");
static_assert(offsetof(Attr, value) == 8, "Attr layout");
static_assert(offsetof(Attr, value_size) == 16, "Attr layout");
static_assert(sizeof(AttrList) == 24, "AttrList layout");
static_assert(offsetof(AttrList, count) == 0, "AttrList layout");
static_assert(offsetof(AttrList, Attributes) == 8, "AttrList layout");
static_assert(offsetof(AttrList, current) == 16, "AttrList layout");

extern "C" {

// ---- A library that refuses its calls
//
// A library that finds at its load that it must not work (Kestrio, when its platform state root
// is not the account's own) keeps the reason here, and from then on every function it exports
// fails at once with it, before it reaches anything that could end the program that loaded it
// or write a file. Programs never refuse; for them the check is one load of a flag.

// Keeps the reason (at most 999 characters) and refuses from now on. Called once, at the load.
void ULVAPI_UTILS_refuse_calls(const char* reason);
// 1 when the calls are refused, the record (when given) then holding code 1 and the reason;
// 0 otherwise, the record untouched.
int ULVAPI_UTILS_calls_refused(ULVError* error);

// ---- Error record

// Stores the code and the formatted message (at most 999 characters); 0, or 1 for NULL (and
// when the calls are refused: the record then holds the refusal).
ULVAPI_EXPORT int ULVAPI_UTILS_ErrorSet(ULVError* error, int code, const char* format, ...)
    __attribute__((format(printf, 3, 4)));
int ULVAPI_UTILS_ErrorGetCode(const ULVError* error);

// ---- Walking

int ULVAPI_UTILS_AttrListReset(AttrList* list);
// The attribute at current, then current + 1; 2 (current still advanced) past the last.
int ULVAPI_UTILS_AttrListNext(AttrList* list, char** name, char** value);

// ---- Find family: 0 found, 2 not found, 1 for a NULL list or text. Attributes without a
// name are skipped. "First" members set current to 0 and then to the match; "Next" and
// "Prev" start beside current and move it to the match (unchanged when not found); the others
// leave it alone.

int ULVAPI_UTILS_AttrListValueGet(AttrList* list, const char* name, char** value);        // %% rule
int ULVAPI_UTILS_AttrListValueGetExact(AttrList* list, const char* name, char** value);   // exact
int ULVAPI_UTILS_AttrListValueGetLast(AttrList* list, const char* name, char** value);    // from the end
int ULVAPI_UTILS_AttrListValueLenGet(AttrList* list, const char* name, int* length);      // value_size - 1
int ULVAPI_UTILS_AttrListFindFirst(AttrList* list, const char* name, char** value);
int ULVAPI_UTILS_AttrListFindNext(AttrList* list, const char* name, char** value);
int ULVAPI_UTILS_AttrListFindPrev(AttrList* list, const char* name, char** value);
// The name contains the text (%% rule).
int ULVAPI_UTILS_AttrListSearchSubstr(AttrList* list, const char* text, char** name, char** value);
int ULVAPI_UTILS_AttrListFindFirstSubstr(AttrList* list, const char* text, char** name, char** value);
int ULVAPI_UTILS_AttrListFindNextSubstr(AttrList* list, const char* text, char** name, char** value);
int ULVAPI_UTILS_AttrListFindPrevSubstr(AttrList* list, const char* text, char** name, char** value);
// The name begins with the text (no %% rule).
int ULVAPI_UTILS_AttrListSearchPrefix(AttrList* list, const char* text, char** name, char** value);
int ULVAPI_UTILS_AttrListFindFirstPrefix(AttrList* list, const char* text, char** name, char** value);
int ULVAPI_UTILS_AttrListFindNextPrefix(AttrList* list, const char* text, char** name, char** value);
int ULVAPI_UTILS_AttrListFindPrevPrefix(AttrList* list, const char* text, char** name, char** value);

// ---- Changing values (exact names, no %% rule)

// Copies the value into the attribute's storage, cut to value_size - 1; 0, 2 not found.
int ULVAPI_UTILS_AttrListValueSet(AttrList* list, const char* name, const char* value);
// Replaces the value, growing the attribute's block when needed; 0, 2 not found, 1 when the
// block cannot be grown or the value is over 65,534 characters.
int ULVAPI_UTILS_AttrListValueReplace(AttrList* list, const char* name, const char* value);
// Appends one attribute: a new array with copies of every attribute and the new one; current
// := 0. The old array and blocks are NOT freed (pointers taken before stay valid): callers
// free them through a copy of the old header. 0, or 1 (NULL list, no memory, a value over
// 65,534 characters, calls refused), the list then unchanged.
ULVAPI_EXPORT int ULVAPI_UTILS_AttrListAppend_Value2Attr(AttrList* list, const char* name, const char* value);
// The same with copies of all source attributes behind the destination's.
int ULVAPI_UTILS_AttrListAppend_Attr2Attr(const AttrList* source, AttrList* dest);

// ---- Conversions, release and output

// One attribute per key of the table file "DATA\<table>.dat", in file order; 0. A table that
// cannot be loaded leaves the list untouched and gives 0; 1 for a NULL list or no memory.
int ULVAPI_UTILS_param2attr(const char* table, AttrList* list);
// A new attribute array from a key/value list (its cursor does not move); 0 or 1 (also when
// the calls are refused, the out list then untouched). The out list's previous contents are not
// freed.
ULVAPI_EXPORT int ULVAPI_UTILS_list2attr(ULVLIST_handle_typ* params, AttrList* list);
// The same conversion into storage the caller keeps, for a caller that converts a short list for
// every item of a long run: list2attr_size gives the entries and text bytes it needs,
// list2attr_into fills attrs (count entries) and text (the size given) with the same entries and
// trace lines as list2attr, without its allocation lines. The list's cursor does not move.
std::size_t ULVAPI_UTILS_list2attr_size(ULVLIST_handle_typ* params, std::size_t* count);
void ULVAPI_UTILS_list2attr_into(ULVLIST_handle_typ* params, AttrList* list, Attr* attrs, std::size_t count,
                                 char* text);
// Sets every attribute into the key/value list, stopping at the first failure; 0.
int ULVAPI_UTILS_attr2list(ULVLIST_handle_typ* params, const AttrList* list);
// Replaces the values of the keys the list has and appends the others; the key/value list
// comes back holding only the new keys. 0 or 1.
int ULVAPI_UTILS_Merge_list2attr(ULVLIST_handle_typ* params, AttrList* list);
// The elements inside parent of an XML text as attributes; 1 when the text cannot be parsed,
// an element was rejected, or the parent has no child elements.
int ULVAPI_UTILS_xmlBuff2attr(const char* xml, const char* parent, AttrList* list);
int ULVAPI_utils_release_attr(AttrList* list);
int ULVAPI_utils_release_whole_attr(AttrList* list);
// Traces the list at the message level in force; private values as "Private Data".
int ULVAPI_utils_print_attr(const AttrList* list);

// ULVAPI_utils_print_attr's line of one attribute, "\t%-8s = %.500s" of its name and the value as
// shown, put at to (room for ULVAPI_utils_attr_line_length(name_length, value_length)
// characters); value_length is already cut to ULVAPI_UTILS_ATTR_VALUE_SHOWN. Returns the end.
inline constexpr std::size_t ULVAPI_UTILS_ATTR_NAME_WIDTH = 8;
inline constexpr std::size_t ULVAPI_UTILS_ATTR_VALUE_SHOWN = 500;
inline std::size_t ULVAPI_utils_attr_line_length(std::size_t name_length, std::size_t value_length) {
    const std::size_t pad = name_length < ULVAPI_UTILS_ATTR_NAME_WIDTH ? ULVAPI_UTILS_ATTR_NAME_WIDTH - name_length : 0;
    return 1 + name_length + pad + 3 + value_length;
}
char* ULVAPI_utils_put_attr_line(char* to, const char* name, std::size_t name_length, const char* value,
                                 std::size_t value_length);
// The one-line serial form "<count>>)<name^#^value>)<..." in a new heap block; only
// INSTREAM_SCRIPT's value is written as "Private Data". current := 0. 0 or 1.
int ULVPI_UTILS_serialize_attr_list(AttrList* list, char** text);
// Rebuilds a list (two-block layout) from the serial form; at most the announced count of
// items is read. 0 or 1.
int ULVPI_UTILS_deserialize_attr_list(const char* text, AttrList* list);

}  // extern "C"
