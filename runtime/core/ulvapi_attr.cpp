// Error record and attribute lists of the control-module interface.
#include "runtime/core/ulvapi_attr.h"

#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "runtime/core/gm_param.h"
#include "runtime/core/gm_param_entry.h"
#include "runtime/core/gm_xml.h"
#include "runtime/core/os_diag.h"
#include "runtime/core/os_diag_format.h"
#include "runtime/core/ulv_private.h"

namespace {

// The results of the functions below: kFail stands for unusable arguments or failed work,
// kNotFound for a search without a match or a walk that has reached its end.
constexpr int kOk = 0;
constexpr int kFail = 1;
constexpr int kNotFound = 2;

// The serial form is the count followed by the items, each a name and a value: A=1 and B=22 give
// "2>)<A^#^1>)<B^#^22". Both separators must stay kSepLen characters long, since reader and writer
// step over them by that length.
constexpr const char kItemSep[] = ">)<";
constexpr const char kNameSep[] = "^#^";
constexpr std::size_t kSepLen = 3;

// ---- Blocks

// A one-block attribute "name\0value\0" with room for value_room bytes of value (at least
// the value and its NUL). Sets name, value and value_size (the value's length + 1).
bool make_block(Attr* out, const char* name, const char* value, std::size_t value_room, const char* who,
                const char* which) {
    std::size_t nlen = std::strlen(name);
    std::size_t vlen = std::strlen(value);
    // The room is raised to fit the value, so a caller may pass 0 for an exact fit or a recorded
    // size that is too small.
    if (value_room < vlen + 1) value_room = vlen + 1;
    // The zeroed block supplies the NULs behind name and value, which are copied without theirs.
    auto* block = static_cast<char*>(std::calloc(nlen + 1 + value_room, 1));
    OS_DIAG_TRACE(6, "%s in %s : %p", which, who, static_cast<void*>(block));
    if (block == nullptr) return false;
    std::memcpy(block, name, nlen);
    std::memcpy(block + nlen + 1, value, vlen);
    // The block is owned through name; value points into it and must not be freed on its own.
    out->name = block;
    out->value = block + nlen + 1;
    out->value_size = static_cast<std::uint16_t>(vlen + 1);
    return true;
}

// A copy of an attribute in one block, keeping its value_size.
bool copy_attr(Attr* out, const Attr& in, const char* who, const char* which) {
    // An unnamed attribute is copied as an empty slot, so the positions of the others do not
    // shift.
    if (in.name == nullptr) {
        *out = Attr{nullptr, nullptr, 0};
        return true;
    }
    const char* value = in.value != nullptr ? in.value : "";
    if (!make_block(out, in.name, value, in.value_size, who, which)) return false;
    // make_block has set the size from the text; the recorded one is put back because it tells how
    // much room the value has. A value "ab" with size 10 keeps its 10 bytes in the copy.
    out->value_size = in.value_size;
    return true;
}

void free_blocks(Attr* attrs, int n) {
    // Freeing name frees the value as well, since both lie in one block. Empty slots pass, as free
    // ignores a null pointer.
    for (int i = 0; i < n; ++i) std::free(attrs[i].name);
}

// The trace names the length alone, not the value, which could be private.
bool value_too_long(const char* who, const char* value) {
    std::size_t len = std::strlen(value);
    if (len <= static_cast<std::size_t>(ULVAPI_VALUE_MAX)) return false;
    OS_DIAG_trace("%s: value too long (%d characters, at most %d)", who, static_cast<int>(len), ULVAPI_VALUE_MAX);
    return true;
}

// Walks a key/value list through the entry layout: the next key and value, or false at the end.
bool next_entry(ULVLIST_handle_typ* list, const char** key, const char** value) {
    void* data = nullptr;
    std::uint32_t len = 0;
    if (ULVLIST_next_ptr(list, &data, &len) != GM_RC_OK) return false;
    *key = GM_PARAM_entry_key(data);
    *value = len >= GM_PARAM_KEY_SIZE ? GM_PARAM_entry_value(data) : "";
    return true;
}

// ---- The one search under the find family

enum class Match { kExact, kSubstr, kPrefix };
// Where a search starts and which way it goes; the last two start beside the list's current
// position, so that entry itself is not looked at again.
enum class Walk { kFromFirst, kFromLast, kAfterCurrent, kBeforeCurrent };
// What a search does to the list's current position: kUntouched leaves it, kFirst sets it to 0 and
// then to a match, kMove changes it on a match only, so a failed step can be tried again from the
// same place.
enum class Cursor { kUntouched, kFirst, kMove };

// One combination of these settings describes one function of the find family; the functions
// differ in nothing else but whether they also hand out the name.
struct Search {
    Match match;
    bool percent_rule;
    Walk walk;
    Cursor cursor;
};

bool starts_with_percent(const char* s) { return s[0] == '%' && s[1] == '%'; }

// Under the percent rule a search for "X" finds both "X" and "%%X", while a search for "%%X" finds
// just names that carry the "%%" themselves. Without the rule the "%%" counts as ordinary text.
bool name_matches(const char* stored, const char* text, const Search& s) {
    if (s.percent_rule) {
        bool searched = starts_with_percent(text);
        bool has = starts_with_percent(stored);
        if (searched && !has) return false;
        if (!searched && has) stored += 2;
    }
    switch (s.match) {
    case Match::kExact: return std::strcmp(stored, text) == 0;
    case Match::kSubstr: return std::strstr(stored, text) != nullptr;
    case Match::kPrefix: return std::strncmp(stored, text, std::strlen(text)) == 0;
    }
    return false;
}

// The index of the match, -1 when none, -2 for an invalid list.
int search(AttrList* list, const char* text, const Search& s) {
    if (list == nullptr || text == nullptr) {
        OS_DIAG_TRACE(4, "Attribute list is invalid.");
        return -2;
    }
    // This happens before the search, so a find-first without a match leaves the position at 0.
    if (s.cursor == Cursor::kFirst) list->current = 0;
    // A list without an array counts as empty, whatever its count says.
    int n = list->Attributes != nullptr ? list->count : 0;
    int from = 0;
    int step = 1;
    switch (s.walk) {
    case Walk::kFromFirst: from = 0; break;
    case Walk::kFromLast: from = n - 1; step = -1; break;
    case Walk::kAfterCurrent: from = list->current + 1; break;
    case Walk::kBeforeCurrent: from = list->current - 1; step = -1; break;
    }
    if (from < 0 && step > 0) from = 0;
    // Both bounds are tested for both directions, so a start outside the list, such as -1 from an
    // empty list searched backwards, ends at once as no match.
    for (int i = from; i >= 0 && i < n; i += step) {
        const char* name = list->Attributes[i].name;
        if (name == nullptr || !name_matches(name, text, s)) continue;
        if (s.cursor != Cursor::kUntouched) list->current = i;
        return i;
    }
    return -1;
}

// Turns the search result into a return code. On a match the caller gets a pointer into the list,
// not a copy; otherwise *value is left as it was.
int find_value(AttrList* list, const char* text, const Search& s, char** value) {
    int i = search(list, text, s);
    if (i == -2) return kFail;
    if (i < 0) return kNotFound;
    if (value != nullptr) *value = list->Attributes[i].value;
    return kOk;
}

int find_name_value(AttrList* list, const char* text, const Search& s, char** name, char** value) {
    int i = search(list, text, s);
    if (i == -2) return kFail;
    if (i < 0) return kNotFound;
    if (name != nullptr) *name = list->Attributes[i].name;
    if (value != nullptr) *value = list->Attributes[i].value;
    return kOk;
}

// The value getters leave the position alone, so they may be called in the middle of a find-first,
// find-next walk without disturbing it.
constexpr Search kValueGet{Match::kExact, true, Walk::kFromFirst, Cursor::kUntouched};
constexpr Search kValueGetExact{Match::kExact, false, Walk::kFromFirst, Cursor::kUntouched};
constexpr Search kValueGetLast{Match::kExact, true, Walk::kFromLast, Cursor::kUntouched};
constexpr Search kFindFirst{Match::kExact, true, Walk::kFromFirst, Cursor::kFirst};
constexpr Search kFindNext{Match::kExact, true, Walk::kAfterCurrent, Cursor::kMove};
constexpr Search kFindPrev{Match::kExact, true, Walk::kBeforeCurrent, Cursor::kMove};
constexpr Search kSearchSubstr{Match::kSubstr, true, Walk::kFromFirst, Cursor::kUntouched};
constexpr Search kFirstSubstr{Match::kSubstr, true, Walk::kFromFirst, Cursor::kFirst};
constexpr Search kNextSubstr{Match::kSubstr, true, Walk::kAfterCurrent, Cursor::kMove};
constexpr Search kPrevSubstr{Match::kSubstr, true, Walk::kBeforeCurrent, Cursor::kMove};
// The prefix searches do without the percent rule: "A" does not find "%%AB", but "%%A" does.
constexpr Search kSearchPrefix{Match::kPrefix, false, Walk::kFromFirst, Cursor::kUntouched};
constexpr Search kFirstPrefix{Match::kPrefix, false, Walk::kFromFirst, Cursor::kFirst};
constexpr Search kNextPrefix{Match::kPrefix, false, Walk::kAfterCurrent, Cursor::kMove};
constexpr Search kPrevPrefix{Match::kPrefix, false, Walk::kBeforeCurrent, Cursor::kMove};

// The first attribute whose stored name equals name exactly; nullptr when none.
Attr* find_exact(AttrList* list, const char* name) {
    // The percent rule is off here so that changing "X" cannot hit "%%X" instead.
    int i = search(list, name, kValueGetExact);
    return i >= 0 ? &list->Attributes[i] : nullptr;
}

// One entry of a list conversion: "key\0value\0" written at block, the attribute pointing into it.
void put_entry(Attr* attr, char* block, const char* key, std::size_t klen, const char* value, std::size_t vlen) {
    // The extra character copies the NUL, so the block needs klen + vlen + 2 bytes. Key "AB" with
    // value "xyz" takes 7 bytes, the value starts at offset 3 and value_size is 4.
    std::memcpy(block, key, klen + 1);
    std::memcpy(block + klen + 1, value, vlen + 1);
    *attr = Attr{block, block + klen + 1, static_cast<std::uint16_t>(vlen + 1)};
    OS_DIAG_TRACE(6, "Parameter -> Key:'%s', Value:'%s'", key, ULVAPI_UTILS_traceable_value(nullptr, key, value));
}

// The printing function takes no level of its own, so the level is set around the call and put
// back to 0. Asking first spares the walk over the list when the level is not wanted.
void print_at_level_4(const AttrList* list) {
    if (OS_DIAG_level_wanted(4)) {
        OS_DIAG_set_msg_level(4);
        ULVAPI_utils_print_attr(list);
        OS_DIAG_set_msg_level(0);
    }
}

// The length comes from the array type, without the closing NUL, so no strlen is needed.
template <std::size_t N>
void trace_literal(const char (&text)[N]) {
    OS_DIAG_trace_text(text, N - 1);
}

// The line of an attribute, put together without the formatter: every order traces its list.
void trace_attribute(const char* name, const char* value) {
    char text[1024];
    const std::size_t name_length = std::strlen(name);
    // The 8 characters set aside cover the tab and the " = " of the line, 4 in all, with some to
    // spare. A name too long for the buffer goes through the formatter instead.
    if (name_length > sizeof text - ULVAPI_UTILS_ATTR_VALUE_SHOWN - 8) {
        OS_DIAG_trace("\t%-*s = %.500s", static_cast<int>(ULVAPI_UTILS_ATTR_NAME_WIDTH), name, value);
        return;
    }
    // The value is measured no further than the part that is shown, so a long one costs no more
    // than a short one.
    const std::size_t value_length = ::strnlen(value, ULVAPI_UTILS_ATTR_VALUE_SHOWN);
    const char* const end = ULVAPI_utils_put_attr_line(text, name, name_length, value, value_length);
    OS_DIAG_trace_text(text, static_cast<std::size_t>(end - text));
}

// A bounded writer of the serial form.
struct Writer {
    char* p;
    std::size_t left;
    // Cuts the text to the room left, so the writer cannot run past its end. It writes no NUL; the
    // caller keeps a byte back for that.
    void put(const char* s) {
        std::size_t n = std::strlen(s);
        if (n > left) n = left;
        std::memcpy(p, s, n);
        p += n;
        left -= n;
    }
};

// Set once, at the load of a library that refuses its calls. Plain storage, made before any
// constructor runs: the load notice that sets it may come first.
std::atomic<int> g_refused{0};
constinit char g_refusal[ULVERROR_TEXT_SIZE] = {};

}  // namespace

extern "C" {

void ULVAPI_UTILS_refuse_calls(const char* reason) {
    // The first reason stays; later calls change nothing, so readers never see the text being
    // rewritten.
    if (g_refused.load(std::memory_order_acquire) != 0) return;
    std::snprintf(g_refusal, sizeof g_refusal, "%s", reason != nullptr ? reason : "");
    // The flag is raised after the text is complete. The release here pairs with the acquire in
    // ULVAPI_UTILS_calls_refused: whoever sees the flag also sees the whole reason.
    g_refused.store(1, std::memory_order_release);
}

int ULVAPI_UTILS_calls_refused(ULVError* error) {
    if (__builtin_expect(g_refused.load(std::memory_order_acquire) == 0, 1)) return 0;
    // Set here rather than through ErrorSet, which traces: a refused library writes nothing.
    if (error != nullptr) {
        error->code = 1;
        // Copies the full buffer with its closing NUL, so the text in the record needs at least
        // ULVERROR_TEXT_SIZE bytes.
        std::memcpy(error->text, g_refusal, sizeof g_refusal);
    }
    return 1;
}

int ULVAPI_UTILS_ErrorSet(ULVError* error, int code, const char* format, ...) {
    // When calls are refused, the check has already put the refusal into the record, and the
    // caller's message must not replace it.
    if (error == nullptr || ULVAPI_UTILS_calls_refused(error)) return kFail;
    // The message is put together here and not in the record, so that an argument may point into
    // error->text, as when a caller adds to an earlier message.
    char work[5000];
    work[0] = '\0';
    if (format != nullptr) {
        va_list args;
        va_start(args, format);
        int n = std::vsnprintf(work, sizeof work, format, args);
        va_end(args);
        // On an encoding error the content of the buffer is not relied on; the record then gets an
        // empty text along with the code.
        if (n < 0) work[0] = '\0';
    }
    error->code = code;
    std::snprintf(error->text, sizeof error->text, "%.*s", ULVERROR_TEXT_SIZE - 1, work);
    OS_DIAG_TRACE(4, "ErrorSet: %s", error->text);
    return kOk;
}

int ULVAPI_UTILS_ErrorGetCode(const ULVError* error) { return error != nullptr ? error->code : 0; }

int ULVAPI_UTILS_AttrListReset(AttrList* list) {
    if (list == nullptr) return kFail;
    list->current = 0;
    return kOk;
}

int ULVAPI_UTILS_AttrListNext(AttrList* list, char** name, char** value) {
    if (list == nullptr) return kFail;
    // The position moves on with each call, also with the one that reports the end, so a new walk
    // needs ULVAPI_UTILS_AttrListReset. After a find-first with a match, this returns the match
    // itself, whereas find-next starts behind it.
    int i = list->current++;
    if (i < 0 || i >= list->count || list->Attributes == nullptr) return kNotFound;
    if (name != nullptr) *name = list->Attributes[i].name;
    if (value != nullptr) *value = list->Attributes[i].value;
    return kOk;
}

int ULVAPI_UTILS_AttrListValueGet(AttrList* list, const char* name, char** value) {
    return find_value(list, name, kValueGet, value);
}
int ULVAPI_UTILS_AttrListValueGetExact(AttrList* list, const char* name, char** value) {
    return find_value(list, name, kValueGetExact, value);
}
int ULVAPI_UTILS_AttrListValueGetLast(AttrList* list, const char* name, char** value) {
    return find_value(list, name, kValueGetLast, value);
}
int ULVAPI_UTILS_AttrListValueLenGet(AttrList* list, const char* name, int* length) {
    int i = search(list, name, kValueGet);
    if (i == -2) return kFail;
    if (i < 0) return kNotFound;
    // This is the recorded size without the NUL, not a measured length: after
    // ULVAPI_UTILS_AttrListValueSet puts "ab" where "abcde" stood, the answer is still 5.
    if (length != nullptr) *length = static_cast<int>(list->Attributes[i].value_size) - 1;
    return kOk;
}
int ULVAPI_UTILS_AttrListFindFirst(AttrList* list, const char* name, char** value) {
    // This starts a walk over equal names; the find-next and find-previous calls continue from the
    // position it leaves. After a plain reset, find-next would pass over the entry at index 0.
    return find_value(list, name, kFindFirst, value);
}
int ULVAPI_UTILS_AttrListFindNext(AttrList* list, const char* name, char** value) {
    return find_value(list, name, kFindNext, value);
}
int ULVAPI_UTILS_AttrListFindPrev(AttrList* list, const char* name, char** value) {
    return find_value(list, name, kFindPrev, value);
}
int ULVAPI_UTILS_AttrListSearchSubstr(AttrList* list, const char* text, char** name, char** value) {
    return find_name_value(list, text, kSearchSubstr, name, value);
}
int ULVAPI_UTILS_AttrListFindFirstSubstr(AttrList* list, const char* text, char** name, char** value) {
    return find_name_value(list, text, kFirstSubstr, name, value);
}
int ULVAPI_UTILS_AttrListFindNextSubstr(AttrList* list, const char* text, char** name, char** value) {
    return find_name_value(list, text, kNextSubstr, name, value);
}
int ULVAPI_UTILS_AttrListFindPrevSubstr(AttrList* list, const char* text, char** name, char** value) {
    return find_name_value(list, text, kPrevSubstr, name, value);
}
int ULVAPI_UTILS_AttrListSearchPrefix(AttrList* list, const char* text, char** name, char** value) {
    return find_name_value(list, text, kSearchPrefix, name, value);
}
int ULVAPI_UTILS_AttrListFindFirstPrefix(AttrList* list, const char* text, char** name, char** value) {
    return find_name_value(list, text, kFirstPrefix, name, value);
}
int ULVAPI_UTILS_AttrListFindNextPrefix(AttrList* list, const char* text, char** name, char** value) {
    return find_name_value(list, text, kNextPrefix, name, value);
}
int ULVAPI_UTILS_AttrListFindPrevPrefix(AttrList* list, const char* text, char** name, char** value) {
    return find_name_value(list, text, kPrevPrefix, name, value);
}

// Overwrites the value within the room it has and allocates nothing, so value_size and the
// pointers callers hold stay as they are. Use ULVAPI_UTILS_AttrListValueReplace when the value may
// grow.
int ULVAPI_UTILS_AttrListValueSet(AttrList* list, const char* name, const char* value) {
    if (list == nullptr || name == nullptr) return kFail;
    Attr* a = find_exact(list, name);
    if (a == nullptr) return kNotFound;
    // An attribute without room for a value is left as it is, and the call still counts as done.
    if (a->value_size == 0 || a->value == nullptr) return kOk;
    // A longer text is cut: with value_size 4, "abcdef" becomes "abc". A shorter one is padded
    // with NULs by strncpy, so nothing of the old value remains behind it.
    std::strncpy(a->value, value != nullptr ? value : "", a->value_size - 1u);
    a->value[a->value_size - 1] = '\0';
    return kOk;
}

int ULVAPI_UTILS_AttrListValueReplace(AttrList* list, const char* name, const char* value) {
    static const char* const kWho = "ULVAPI_UTILS_AttrListValueReplace";
    if (list == nullptr || name == nullptr) return kFail;
    if (value == nullptr) value = "";
    Attr* a = find_exact(list, name);
    if (a == nullptr) return kNotFound;
    std::size_t vlen = std::strlen(value);
    // The new value fits with its NUL, so the block stays. memmove allows value to be part of the
    // old value. value_size shrinks with the text: after "ab" it is 3, and a later "abc" takes the
    // path through realloc.
    if (vlen < a->value_size) {
        std::memmove(a->value, value, vlen + 1);
        a->value_size = static_cast<std::uint16_t>(vlen + 1);
        return kOk;
    }
    // Only growth needs the check, since a value that fits the present size is within its 16 bits
    // anyway.
    if (value_too_long(kWho, value)) return kFail;
    std::size_t nlen = std::strlen(a->name);
    // name must be the start of a heap block that also holds the value, as make_block lays it out.
    // realloc keeps the name; when it fails, the old block and the attribute are unchanged.
    auto* block = static_cast<char*>(std::realloc(a->name, nlen + vlen + 2));
    OS_DIAG_TRACE(6, "realloc #1 in ULVAPI_UTILS_AttrListValueReplace : %p", static_cast<void*>(block));
    if (block == nullptr) {
        OS_DIAG_trace("realloc Failed");
        return kFail;
    }
    std::memcpy(block + nlen + 1, value, vlen + 1);
    // The block may have moved, so both pointers are set anew; name and value pointers fetched
    // before this call are no longer valid.
    a->name = block;
    a->value = block + nlen + 1;
    a->value_size = static_cast<std::uint16_t>(vlen + 1);
    return kOk;
}

// Builds a new array with a copy of each attribute and the new one at the end, and switches the
// list to it once everything has succeeded. A failure before that leaves the list as it was. An
// equal name already present is not looked for, so duplicates are possible.
int ULVAPI_UTILS_AttrListAppend_Value2Attr(AttrList* list, const char* name, const char* value) {
    static const char* const kWho = "ULVAPI_UTILS_AttrListAppend_Value2Attr";
    if (ULVAPI_UTILS_calls_refused(nullptr)) return kFail;
    if (list == nullptr || name == nullptr) {
        OS_DIAG_TRACE(4, "Attribute list is invalid.");
        return kFail;
    }
    if (value == nullptr) value = "";
    if (value_too_long(kWho, value)) return kFail;
    int old = list->Attributes != nullptr && list->count > 0 ? list->count : 0;
    auto* attrs = static_cast<Attr*>(std::calloc(static_cast<std::size_t>(old) + 1, sizeof(Attr)));
    OS_DIAG_TRACE(6, "malloc #1 in %s : %p", kWho, static_cast<void*>(attrs));
    if (attrs == nullptr) {
        OS_DIAG_TRACE(4, "Failed to allocate space for attributes.");
        return kFail;
    }
    for (int i = 0; i < old; ++i) {
        if (!copy_attr(&attrs[i], list->Attributes[i], kWho, "malloc #2")) {
            OS_DIAG_trace("Malloc Failed");
            // The first i copies are complete and get freed; the failed one has left no block
            // behind.
            free_blocks(attrs, i);
            std::free(attrs);
            return kFail;
        }
    }
    if (!make_block(&attrs[old], name, value, 0, kWho, "malloc #3")) {
        OS_DIAG_trace("Malloc Failed");
        free_blocks(attrs, old);
        std::free(attrs);
        return kFail;
    }
    list->count = old + 1;
    list->Attributes = attrs;
    // The position starts over, so a walk that was under way must begin again.
    list->current = 0;
    return kOk;
}

// Copies the attributes of dest and then those of source into a new array for dest. source is not
// changed and shares no memory with the result, so it may be released afterwards.
int ULVAPI_UTILS_AttrListAppend_Attr2Attr(const AttrList* source, AttrList* dest) {
    static const char* const kWho = "ULVAPI_UTILS_AttrListAppend_Attr2Attr";
    if (source == nullptr || dest == nullptr) {
        OS_DIAG_TRACE(4, "Attribute list is invalid.");
        return kFail;
    }
    int nd = dest->Attributes != nullptr && dest->count > 0 ? dest->count : 0;
    int ns = source->Attributes != nullptr && source->count > 0 ? source->count : 0;
    // The extra slot keeps the request above zero when both lists are empty; calloc may answer a
    // request for nothing with a null pointer, which would look like a failure.
    auto* attrs = static_cast<Attr*>(std::calloc(static_cast<std::size_t>(nd + ns) + 1, sizeof(Attr)));
    OS_DIAG_TRACE(6, "malloc #1 in %s : %p", kWho, static_cast<void*>(attrs));
    if (attrs == nullptr) {
        OS_DIAG_TRACE(4, "Failed to allocate space for attributes.");
        return kFail;
    }
    for (int i = 0; i < nd + ns; ++i) {
        // The entries of dest come first: with 2 in dest and 3 in source, index 2 takes source
        // entry 0.
        const Attr& from = i < nd ? dest->Attributes[i] : source->Attributes[i - nd];
        if (!copy_attr(&attrs[i], from, kWho, i < nd ? "malloc #2" : "malloc #3")) {
            OS_DIAG_trace("Malloc Failed");
            free_blocks(attrs, i);
            std::free(attrs);
            return kFail;
        }
    }
    dest->count = nd + ns;
    dest->Attributes = attrs;
    dest->current = 0;
    return kOk;
}

int ULVAPI_UTILS_param2attr(const char* table, AttrList* list) {
    if (list == nullptr || table == nullptr) return kFail;
    char path[512];
    std::snprintf(path, sizeof path, "DATA\\%s.dat", table);
    ULVLIST_handle_typ params{};
    // A table that cannot be loaded is no error here; list then keeps what it had.
    if (GM_PARAM_load_file(&params, path) != GM_RC_OK) return kOk;
    int rc = kOk;
    int n = ULVLIST_count(&params);
    // One slot more than needed, so that an empty table does not ask calloc for zero bytes and
    // pass for a memory failure.
    auto* attrs = static_cast<Attr*>(std::calloc(static_cast<std::size_t>(n) + 1, sizeof(Attr)));
    if (attrs == nullptr) {
        OS_DIAG_trace("%s: malloc failed", "ULVAPI_UTILS_param2attr");
        rc = kFail;
    } else {
        ULVLIST_reset(&params);
        const char* key = nullptr;
        const char* value = nullptr;
        int built = 0;
        while (built < n && next_entry(&params, &key, &value)) {
            if (!make_block(&attrs[built], key, value, 0, "ULVAPI_UTILS_param2attr", "malloc #2")) {
                OS_DIAG_trace("Malloc Failed");
                break;
            }
            ++built;
        }
        // The count covers the attributes actually built, so releasing the list touches no
        // unfinished slot.
        list->count = built;
        list->Attributes = attrs;
        list->current = 0;
    }
    // The attributes hold copies of keys and values, so the loaded entries can go.
    ULVLIST_clear(&params);
    return rc;
}

int ULVAPI_UTILS_list2attr(ULVLIST_handle_typ* params, AttrList* list) {
    static const char* const kWho = "ULVAPI_UTILS_list2attr";
    if (ULVAPI_UTILS_calls_refused(nullptr) || params == nullptr || list == nullptr) return kFail;
    // The walk runs on a copy of the handle, so resetting and stepping do not touch the position
    // in the caller's handle.
    ULVLIST_handle_typ walk = *params;
    int n = ULVLIST_count(&walk);
    // An empty list gives no array at all, so there is nothing to release afterwards.
    if (n == 0) {
        list->count = 0;
        list->Attributes = nullptr;
        list->current = 0;
        return kOk;
    }
    auto* attrs = static_cast<Attr*>(std::calloc(static_cast<std::size_t>(n), sizeof(Attr)));
    OS_DIAG_TRACE(6, "malloc #1 in ULVAPI_UTILS_list2attr. size %d : %p", static_cast<int>(n * sizeof(Attr)),
                  static_cast<void*>(attrs));
    if (attrs == nullptr) {
        OS_DIAG_trace("%s: malloc failed", kWho);
        return kFail;
    }
    ULVLIST_reset(&walk);
    const char* key = nullptr;
    const char* value = nullptr;
    int built = 0;
    // Each attribute gets a block of its own with name and value, the form
    // ULVAPI_utils_release_attr frees and ULVAPI_UTILS_AttrListValueReplace can enlarge.
    while (built < n && next_entry(&walk, &key, &value)) {
        std::size_t klen = std::strlen(key);
        std::size_t vlen = std::strlen(value);
        auto* block = static_cast<char*>(std::malloc(klen + vlen + 2));
        OS_DIAG_TRACE(6, "malloc #2 in ULVAPI_UTILS_list2attr. size %d : %p", static_cast<int>(klen + vlen + 2),
                      static_cast<void*>(block));
        if (block == nullptr) {
            OS_DIAG_trace("%s: Malloc Failed", kWho);
            break;
        }
        put_entry(&attrs[built], block, key, klen, value, vlen);
        ++built;
    }
    list->count = built;
    list->Attributes = attrs;
    list->current = 0;
    print_at_level_4(list);
    return kOk;
}

// First half of a conversion into the caller's own memory: it measures what
// ULVAPI_UTILS_list2attr_into then needs, *count attributes and the returned number of text bytes.
// The list must not change between the two calls.
std::size_t ULVAPI_UTILS_list2attr_size(ULVLIST_handle_typ* params, std::size_t* count) {
    *count = 0;
    std::size_t bytes = 0;
    if (params == nullptr) return bytes;
    ULVLIST_handle_typ walk = *params;
    ULVLIST_reset(&walk);
    const char* key = nullptr;
    const char* value = nullptr;
    while (next_entry(&walk, &key, &value)) {
        ++*count;
        // The 2 are the NULs of key and value, matching the step in ULVAPI_UTILS_list2attr_into.
        // A=1 and BC=xyz make 4 + 7 = 11 bytes.
        bytes += std::strlen(key) + std::strlen(value) + 2;
    }
    return bytes;
}

// Second half: fills the caller's array and packs the texts one behind another into text. The
// names point into that shared memory, so the list must not go to the release functions or to
// ULVAPI_UTILS_AttrListValueReplace, which treat a name as a heap block.
void ULVAPI_UTILS_list2attr_into(ULVLIST_handle_typ* params, AttrList* list, Attr* attrs, std::size_t count,
                                 char* text) {
    ULVLIST_handle_typ walk = *params;
    ULVLIST_reset(&walk);
    const char* key = nullptr;
    const char* value = nullptr;
    std::size_t built = 0;
    // The count limits the attributes written to the slots the caller provided.
    while (built < count && next_entry(&walk, &key, &value)) {
        const std::size_t klen = std::strlen(key);
        const std::size_t vlen = std::strlen(value);
        put_entry(&attrs[built], text, key, klen, value, vlen);
        text += klen + vlen + 2;
        ++built;
    }
    list->count = static_cast<std::int32_t>(built);
    list->Attributes = built > 0 ? attrs : nullptr;
    list->current = 0;
    if (built > 0) print_at_level_4(list);
}

int ULVAPI_UTILS_attr2list(ULVLIST_handle_typ* params, const AttrList* list) {
    if (params == nullptr || list == nullptr) return kFail;
    for (int i = 0; list->Attributes != nullptr && i < list->count; ++i) {
        const Attr& a = list->Attributes[i];
        // An unnamed attribute has no key to be stored under and is passed over.
        if (a.name == nullptr) continue;
        if (GM_PARAM_list_set(params, a.name, a.value != nullptr ? a.value : "") != GM_RC_OK) break;
    }
    return kOk;
}

// Updates the attributes whose names occur in params and appends the others. params is used up in
// part: with A=1 and B=2 merged into a list that has A=0, A becomes 1 and leaves params, B is
// appended and stays in params.
int ULVAPI_UTILS_Merge_list2attr(ULVLIST_handle_typ* params, AttrList* list) {
    static const char* const kWho = "ULVAPI_UTILS_Merge_list2attr";
    if (params == nullptr || list == nullptr) return kFail;
    OS_DIAG_TRACE(3, "%s starting", kWho);
    int n = ULVLIST_count(params);
    OS_DIAG_TRACE(4, "%s: param_list count %d, AttrList count %d", kWho, n, list->count);
    if (n == 0) {
        OS_DIAG_TRACE(3, "%s: Input param_list is empty. Nothing to merge", kWho);
        return kOk;
    }
    int rc = kOk;
    const char* key = nullptr;
    const char* value = nullptr;
    // The limit is the count from before the loop, since deleting entries makes the list shorter
    // on the way.
    for (int i = 0; i < n && next_entry(params, &key, &value); ++i) {
        int r = ULVAPI_UTILS_AttrListValueReplace(list, key, value);
        if (r == kOk) {
            // Deleting comes after the replacement, which has copied the value; key and value must
            // not be used after this. What remains in the list is what needs appending.
            ULVLIST_delete(params);
        } else if (r != kNotFound) {
            OS_DIAG_trace("%s: Failed to update key '%s' new value '%s' in AttrList", kWho, key,
                          ULVAPI_UTILS_traceable_value(nullptr, key, value));
            // Replacements made before the failure stay in place, and their entries are gone from
            // params.
            return kFail;
        }
    }
    int left = ULVLIST_count(params);
    if (left > 0) {
        AttrList added{};
        if (ULVAPI_UTILS_list2attr(params, &added) != kOk) {
            OS_DIAG_TRACE(1, "%s: Failed to convert param_list to new attributes. param_list count is %d", kWho,
                          left);
            return kFail;
        }
        // Appending makes its own copies, so the temporary list is released below whether or not
        // this succeeds.
        if (ULVAPI_UTILS_AttrListAppend_Attr2Attr(&added, list) != kOk) {
            OS_DIAG_TRACE(1, "%s: Failed to merge new attributes into AttrList", kWho);
            rc = kFail;
        } else {
            OS_DIAG_TRACE(4, "%s: Input param_list successfully merged into AttrList (with additions)", kWho);
        }
        ULVAPI_utils_release_attr(&added);
    } else {
        OS_DIAG_TRACE(4, "%s: Input param_list successfully updated into AttrList (no additions)", kWho);
    }
    OS_DIAG_TRACE(3, "%s exiting: param_list count %d, AttrList count %d", kWho, ULVLIST_count(params),
                  list->count);
    return rc;
}

int ULVAPI_UTILS_xmlBuff2attr(const char* xml, const char* parent, AttrList* list) {
    if (list == nullptr) return kFail;
    // The old content is dropped without being freed, so the caller must hand over a list that
    // owns nothing.
    list->count = 0;
    list->Attributes = nullptr;
    ULVLIST_handle_typ params{};
    int rc = kFail;
    // A text that parses but yields no entries also gives kFail, with the list left empty.
    if (GM_XML_ParseBuf2List(xml, parent, &params) == GM_RC_OK && ULVLIST_count(&params) > 0)
        rc = ULVAPI_UTILS_list2attr(&params, list);
    ULVLIST_clear(&params);
    return rc;
}

// Releases a list whose attributes each have one heap block, as make_block and
// ULVAPI_UTILS_list2attr build them. Lists from ULVPI_UTILS_deserialize_attr_list need
// ULVAPI_utils_release_whole_attr instead, because their values are blocks of their own.
int ULVAPI_utils_release_attr(AttrList* list) {
    if (list == nullptr) {
        OS_DIAG_trace("AttrList is NULL");
        return kFail;
    }
    // The count decides: an array in a list with count 0 is neither freed nor cleared.
    if (list->count <= 0) return kOk;
    if (list->Attributes == nullptr) {
        OS_DIAG_trace("AttrList->Attributes is NULL");
        return kFail;
    }
    free_blocks(list->Attributes, list->count);
    std::free(list->Attributes);
    // Count and array are cleared, so a second release finds nothing to do.
    list->count = 0;
    list->Attributes = nullptr;
    return kOk;
}

int ULVAPI_utils_release_whole_attr(AttrList* list) {
    if (list == nullptr) {
        OS_DIAG_trace("AttrList is NULL");
        return kFail;
    }
    if (list->count <= 0) return kOk;
    if (list->Attributes == nullptr) {
        OS_DIAG_trace("AttrList->Attributes is NULL");
        return kFail;
    }
    for (int i = 0; i < list->count; ++i) {
        // Name and value are freed separately, as ULVPI_UTILS_deserialize_attr_list allocated
        // them. With the one-block form the second free would get a pointer into the middle of a
        // block.
        std::free(list->Attributes[i].name);
        std::free(list->Attributes[i].value);
    }
    std::free(list->Attributes);
    list->count = 0;
    list->Attributes = nullptr;
    return kOk;
}

// Writes a tab, the name, " = " and the value, and returns the end; no NUL is added. The room at
// to must hold 4 characters, the value, and the name or ULVAPI_UTILS_ATTR_NAME_WIDTH, whichever is
// longer.
char* ULVAPI_utils_put_attr_line(char* to, const char* name, std::size_t name_length, const char* value,
                                 std::size_t value_length) {
    *to++ = '\t';
    OS_DIAG_copy(to, name, name_length);
    to += name_length;
    // Short names are filled with blanks so that the values line up; a longer name is written in
    // full and pushes its value to the right.
    if (name_length < ULVAPI_UTILS_ATTR_NAME_WIDTH) {
        std::memset(to, ' ', ULVAPI_UTILS_ATTR_NAME_WIDTH - name_length);
        to += ULVAPI_UTILS_ATTR_NAME_WIDTH - name_length;
    }
    std::memcpy(to, " = ", 3);
    to += 3;
    OS_DIAG_copy(to, value, value_length);
    return to + value_length;
}

int ULVAPI_utils_print_attr(const AttrList* list) {
    trace_literal("ULVAPI_utils_print_attr");
    if (list == nullptr || list->Attributes == nullptr) return kOk;
    trace_literal("Attributes begin");
    for (int i = 0; i < list->count; ++i) {
        const Attr& a = list->Attributes[i];
        // The value passes through the privacy check, which also turns a null value into an empty
        // text.
        trace_attribute(a.name != nullptr ? a.name : "", ULVAPI_UTILS_traceable_value(nullptr, a.name, a.value));
    }
    trace_literal("Attributes end");
    return kOk;
}

// Works in two passes over the list: the first adds up the size, the second writes. Both must
// choose the same texts, or the result would be cut at the end of the buffer. The caller gets a
// malloc block and has to free it.
int ULVPI_UTILS_serialize_attr_list(AttrList* list, char** text) {
    static const char* const kWho = "ULVPI_UTILS_serialize_attr_list";
    if (list == nullptr || list->Attributes == nullptr || text == nullptr) return kFail;
    list->current = 0;
    int n = list->count > 0 ? list->count : 0;
    char count[16];
    std::snprintf(count, sizeof count, "%d", n);
    // Sized from the texts themselves, never from value_size.
    std::size_t size = std::strlen(count) + kSepLen + 1;
    for (int i = 0; i < n; ++i) {
        const Attr& a = list->Attributes[i];
        const char* name = a.name != nullptr ? a.name : "";
        // The same test stands in the writing pass. The mask may be longer than the value it
        // replaces, so its own length has to be counted.
        bool masked = std::strcmp(name, "INSTREAM_SCRIPT") == 0;
        // One separator is counted for each item although the count already has its own, so 3
        // bytes stay spare: "1>)<A^#^1" needs 10 bytes with its NUL, and the sum is 5 + 8 = 13.
        size += std::strlen(name) + kSepLen + kSepLen;
        size += masked ? std::strlen(ULVAPI_UTILS_PRIVATE_TEXT) : (a.value != nullptr ? std::strlen(a.value) : 0);
    }
    auto* out = static_cast<char*>(std::malloc(size));
    if (out == nullptr) {
        OS_DIAG_trace("%s: malloc failed", kWho);
        return kFail;
    }
    // One byte is kept back for the closing NUL.
    Writer w{out, size - 1};
    w.put(count);
    w.put(kItemSep);
    for (int i = 0; i < n; ++i) {
        const Attr& a = list->Attributes[i];
        const char* name = a.name != nullptr ? a.name : "";
        if (i > 0) w.put(kItemSep);
        w.put(name);
        w.put(kNameSep);
        w.put(std::strcmp(name, "INSTREAM_SCRIPT") == 0 ? ULVAPI_UTILS_PRIVATE_TEXT : (a.value != nullptr ? a.value : ""));
    }
    *w.p = '\0';
    *text = out;
    return kOk;
}

}  // extern "C"

namespace {

// Frees what a failed deserialization built, also the item array when no item was taken yet.
void drop_partial(AttrList* list) {
    Attr* attrs = list->Attributes;
    ULVAPI_utils_release_whole_attr(list);
    // With count 0 the release returns early and leaves the array pointer in place, so the array
    // is freed here; otherwise the pointer has been cleared and the array is already gone.
    if (list->Attributes == attrs) std::free(attrs);
    list->Attributes = nullptr;
    list->count = 0;
}

}  // namespace

extern "C" {

// Reads the count, reserves the array, then cuts out one item after another, splitting each at its
// name separator. Name and value get separate heap blocks, so the result belongs to
// ULVAPI_utils_release_whole_attr. An item without a separator fails the whole call and leaves the
// list empty.
int ULVPI_UTILS_deserialize_attr_list(const char* text, AttrList* list) {
    static const char* const kWho = "ULVPI_UTILS_deserialize_attr_list";
    // The item is cut before its parts are: a name of 63 characters and the separator leave 4159 -
    // 66 = 4093 for the value, while a name of 10 leaves 4146, which kValueMax then cuts to 4095.
    constexpr std::size_t kItemMax = 4159;
    constexpr std::size_t kNameMax = 63;
    constexpr std::size_t kValueMax = 4095;
    if (list == nullptr || text == nullptr || text[0] == '\0') return kFail;
    const char* next = std::strstr(text, kItemSep);
    if (next == nullptr) {
        OS_DIAG_trace("%s: next_ptr is NULL", kWho);
        return kFail;
    }
    char count_text[16] = {};
    std::size_t clen = static_cast<std::size_t>(next - text);
    // At most 15 characters are taken, so the zeroed buffer keeps its closing NUL.
    std::memcpy(count_text, text, clen < 15 ? clen : 15);
    int announced = std::atoi(count_text);
    // A count that is not a number reads as 0 and is refused here too.
    if (announced <= 0) {
        OS_DIAG_trace("%s: attr_count = 0", kWho);
        return kFail;
    }
    // Room for the items the text can hold, not for whatever count it announces.
    int present = 1;
    for (const char* p = std::strstr(next + kSepLen, kItemSep); p != nullptr; p = std::strstr(p + kSepLen, kItemSep))
        ++present;
    // "5>)<A^#^1>)<B^#^2" announces 5 but holds 2 items, so 2 slots are made. When fewer are
    // announced than present, the surplus items are ignored.
    int slots = announced < present ? announced : present;

    // The old content goes only after the count has been accepted, so a text refused above leaves
    // the list alone. It is released in the one-block form, so the list should be empty or hold
    // attributes of that form.
    ULVAPI_utils_release_attr(list);
    list->count = 0;
    list->current = 0;
    auto* attrs = static_cast<Attr*>(std::calloc(static_cast<std::size_t>(slots), sizeof(Attr)));
    if (attrs == nullptr) {
        OS_DIAG_trace("%s: malloc failed", kWho);
        return kFail;
    }
    list->Attributes = attrs;

    const char* item = next + kSepLen;
    while (list->count < slots) {
        const char* end = std::strstr(item, kItemSep);
        // The last item has no separator behind it and runs to the end of the text.
        std::size_t ilen = end != nullptr ? static_cast<std::size_t>(end - item) : std::strlen(item);
        if (ilen > kItemMax) ilen = kItemMax;
        const char* delim = nullptr;
        // The first separator splits the item; a later "^#^" stays part of the value. The bound
        // keeps the comparison inside the item and guarantees that the value length computed below
        // cannot wrap around.
        for (std::size_t i = 0; i + kSepLen <= ilen; ++i) {
            if (std::memcmp(item + i, kNameSep, kSepLen) == 0) {
                delim = item + i;
                break;
            }
        }
        if (delim == nullptr) {
            OS_DIAG_trace("%s: name_val_delim_ptr is NULL", kWho);
            drop_partial(list);
            return kFail;
        }
        std::size_t nlen = static_cast<std::size_t>(delim - item);
        std::size_t vlen = ilen - nlen - kSepLen;
        if (nlen > kNameMax) nlen = kNameMax;
        if (vlen > kValueMax) vlen = kValueMax;
        auto* name = static_cast<char*>(std::malloc(nlen + 1));
        auto* value = static_cast<char*>(std::malloc(vlen + 1));
        if (name == nullptr || value == nullptr) {
            // One of the two may have been allocated; free ignores the other's null pointer.
            std::free(name);
            std::free(value);
            OS_DIAG_trace("%s: malloc failed", kWho);
            drop_partial(list);
            return kFail;
        }
        std::memcpy(name, item, nlen);
        name[nlen] = '\0';
        std::memcpy(value, delim + kSepLen, vlen);
        value[vlen] = '\0';
        // The count rises only when an attribute is complete, so drop_partial frees exactly what
        // exists if a later item fails.
        attrs[list->count++] = Attr{name, value, static_cast<std::uint16_t>(vlen + 1)};
        if (end == nullptr) break;
        item = end + kSepLen;
    }
    if (list->count == 0) {
        std::free(attrs);
        list->Attributes = nullptr;
    }
    return kOk;
}

}  // extern "C"
