#include "runtime/comm/inhouse/fesk_ini.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <string>

#include "runtime/comm/inhouse/tavo_nls.h"
#include "runtime/platform/plat_fs.h"

#define FESK_RULE ";;;;;;;;;;;;;;;;;;;;;;;;;;;;;;;;;;;;;;;;;;;;;;;;;;;;;;;;;;;;;;;;;;;;;;;;;\n"
static_assert(sizeof(FESK_RULE) == 73 + 2, "the banner's rule is 73 semicolons");

const char* const FESK_INI_DEFAULT_BANNER =
    FESK_RULE
    ";\n"
    ";      EDITING THIS FILE DIRECTLY IS NOT RECOMMENDED\n"
    ";\n"
    FESK_RULE;

namespace {

constexpr int kLineSize = 16384;   // lines of at most 16,383 bytes

inline bool is_blank(char c) { return c == ' ' || c == '\t'; }

const char* skip_blanks(const char* p) {
    while (is_blank(*p)) ++p;
    return p;
}

// Stanza name between the first '[' and the first ']' when '[' comes first, trimmed in place in
// the line (which is not looked at again); else false, the line untouched.
bool stanza_line(char* line, char** name) {
    char* open = std::strchr(line, '[');
    char* close = std::strchr(line, ']');
    if (open == nullptr || close == nullptr || open > close) return false;
    *close = '\0';
    *name = TAVO_Str_Trim(open + 1);
    return true;
}

// Name and value of an attribute line (written into the line); false when not one, the line
// untouched.
bool attribute_line(char* line, char** name, char** value) {
    char* eq = std::strchr(line, '=');
    if (eq == nullptr || eq == line) return false;
    *eq = '\0';
    *name = TAVO_Str_Trim(line);
    char* v = eq + 1;
    while (is_blank(*v)) ++v;
    std::size_t n = std::strlen(v);
    while (n > 0 && (v[n - 1] == ' ' || v[n - 1] == '\t' || v[n - 1] == '\n')) --n;
    v[n] = '\0';
    *value = v;
    return true;
}

void syntax_error(const char* path, const char* line) {
    char local_path[1024];
    char local_line[kLineSize];
    TAVO_Nls_Utf8ToLocal(local_path, sizeof local_path, path);
    TAVO_Nls_Utf8ToLocal(local_line, sizeof local_line, line);
    char* format = TAVO_Nls_GetMessage(505, "Syntax error %s/%s");
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
    TAVO_Nls_ErrPrintf(format != nullptr ? format : "Syntax error %s/%s", local_path, local_line);
#pragma GCC diagnostic pop
    std::free(format);
}

// The syntax errors of one load. Without a locale or a message catalogue, an error's text is the
// default message over the path and the line as they are, formatted as the error writer formats
// it (in its 4096-byte buffer: a text that does not fit is not written at all): those texts are
// kept and written together when the load ends, in one write instead of one per line, with the
// same bytes in the same order. Otherwise each error is written as it is found.
class SyntaxErrors {
public:
    explicit SyntaxErrors(const char* path)
        : path_(path), keep_(TAVO_Nls_GetLocale() == nullptr && TAVO_Nls_GetCatalogue() == nullptr) {}
    ~SyntaxErrors() { flush(); }
    SyntaxErrors(const SyntaxErrors&) = delete;
    SyntaxErrors& operator=(const SyntaxErrors&) = delete;

    void add(const char* line) {
        if (!keep_) {
            syntax_error(path_, line);
            return;
        }
        if (!have_path_) {
            TAVO_Nls_Utf8ToLocal(local_path_, sizeof local_path_, path_);
            have_path_ = true;
        }
        char message[4096];
        if (TAVO_Str_Format(message, sizeof message, "Syntax error %s/%s", local_path_, line) > 0) text_.append(message);
    }

    // Writes what was kept (before anything else the load writes, and at its end).
    void flush() {
        if (text_.empty()) return;
        TAVO_Nls_WriteErr(text_.data(), static_cast<int>(text_.size()));
        text_.clear();
    }

private:
    const char* path_;
    bool keep_;
    bool have_path_ = false;
    char local_path_[1024];
    std::string text_;
};

// The rest of a stream appended to text, read in large pieces: what a failed read leaves out is
// not there, as a line reader of the stream ends at a read that fails.
void read_rest(std::FILE* file, std::string* text) {
    char chunk[8192];
    for (;;) {
        const std::size_t n = std::fread(chunk, 1, sizeof chunk, file);
        text->append(chunk, n);
        if (n < sizeof chunk) return;
    }
}

// The next line of text from *at into line (kLineSize bytes), as fgets hands it out: at most
// kLineSize - 1 bytes, up to and with the line feed; false at the end of the text.
bool next_line(const std::string& text, std::size_t* at, char* line) {
    if (*at >= text.size()) return false;
    const std::size_t room = std::min(text.size() - *at, static_cast<std::size_t>(kLineSize - 1));
    const char* p = text.data() + *at;
    const void* nl = std::memchr(p, '\n', room);
    const std::size_t n = nl != nullptr ? static_cast<std::size_t>(static_cast<const char*>(nl) - p) + 1 : room;
    std::memcpy(line, p, n);
    line[n] = '\0';
    *at += n;
    return true;
}

void free_attrs(FESK_LIST** attrs) {
    FESK_List_Rewind(*attrs);
    void* data = nullptr;
    while (FESK_List_Next(*attrs, &data, nullptr) != -61) FESK_Attr_Free(static_cast<FESK_ATTR*>(data));
    FESK_List_Free(attrs);
}

void free_stanzas(FESK_LIST** stanzas) {
    FESK_List_Rewind(*stanzas);
    void* data = nullptr;
    while (FESK_List_Next(*stanzas, &data, nullptr) != -61) FESK_Stanza_Free(static_cast<FESK_STANZA*>(data));
    FESK_List_Free(stanzas);
}

template <typename T>
T* walk(FESK_LIST* list, bool first, int* rc) {
    int code = -5;
    T* out = nullptr;
    if (list != nullptr) {
        if (first) FESK_List_Rewind(list);
        void* data = nullptr;
        code = FESK_List_Next(list, &data, nullptr);
        if (code == 0) out = static_cast<T*>(data);
    }
    if (rc != nullptr) *rc = code;
    return out;
}

int copy_attr(const FESK_ATTR* attr, int rc, char** name, char** value) {
    if (name != nullptr) *name = nullptr;
    if (value != nullptr) *value = nullptr;
    if (attr == nullptr) return rc;
    if (name != nullptr) *name = TAVO_Str_Dup(attr->name);
    if (value != nullptr) *value = TAVO_Str_Dup(attr->value != nullptr ? attr->value : "");
    return 0;
}

int write_all(FESK_INI* ini) {
    std::FILE* f = ini->file->file;
    if (ini->banner != nullptr) std::fputs(ini->banner, f);
    FESK_List_Rewind(ini->stanzas);
    void* data = nullptr;
    while (FESK_List_Next(ini->stanzas, &data, nullptr) != -61) {
        auto* stanza = static_cast<FESK_STANZA*>(data);
        if (stanza == nullptr) continue;
        std::fprintf(f, "\n[%s]\n", stanza->name);
        FESK_List_Rewind(stanza->attrs);
        void* a = nullptr;
        while (FESK_List_Next(stanza->attrs, &a, nullptr) != -61) {
            auto* attr = static_cast<FESK_ATTR*>(a);
            if (attr != nullptr) std::fprintf(f, "%s = %s\n", attr->name, attr->value != nullptr ? attr->value : "");
        }
    }
    return std::fflush(f) == 0 && std::ferror(f) == 0 ? 0 : -54;
}

}  // namespace

// ---- file record ----

FESK_INI_FILE* fesk_ini_OpenFile(const char* path, const char* mode) {
    if (path == nullptr || *path == '\0' || mode == nullptr) return nullptr;
    if (std::strlen(path) >= sizeof(FESK_INI_FILE::path)) return nullptr;   // never open a shortened path
    auto* record = static_cast<FESK_INI_FILE*>(std::calloc(1, sizeof(FESK_INI_FILE)));
    if (record == nullptr) return nullptr;
    TAVO_Str_Copy(record->path, path, sizeof record->path);
    char local[1024];
    TAVO_Nls_Utf8ToLocal(local, sizeof local, path);
    record->file = plat::fopen(local, mode);
    if (record->file == nullptr) {
        std::free(record);
        return nullptr;
    }
    return record;
}

void fesk_ini_CloseFile(FESK_INI_FILE* file) {
    if (file == nullptr) return;
    if (file->file != nullptr) std::fclose(file->file);
    std::free(file);
}

// ---- load, save, free ----

FESK_INI* FESK_Ini_Load(const char* path, char mode, int* rc) {
    int code = 0;
    if (rc == nullptr) rc = &code;
    *rc = -1;
    const char* fmode = mode == 'a' ? "a+" : mode == 'w' ? "w" : "r";
    auto* ini = static_cast<FESK_INI*>(std::calloc(1, sizeof(FESK_INI)));
    if (ini == nullptr) return nullptr;
    ini->file = fesk_ini_OpenFile(path, fmode);
    ini->banner = TAVO_Str_Dup(FESK_INI_DEFAULT_BANNER);
    if (ini->file == nullptr || ini->banner == nullptr) {
        FESK_Ini_Free(ini);
        return nullptr;
    }
    if (mode == 'a') std::rewind(ini->file->file);   // read from the start; writes still append

    // The file is read whole through its stream, which is then at its end as a reading line by
    // line leaves it; the lines are handed out as fgets hands them out.
    std::string text;
    read_rest(ini->file->file, &text);
    char line[kLineSize];
    std::size_t at = 0;
    SyntaxErrors errors(path);
    FESK_STANZA* current = nullptr;
    int result = 0;
    while (result == 0 && next_line(text, &at, line)) {
        const char* p = skip_blanks(line);
        if (*p == ';' || *p == '#') continue;
        char* name = nullptr;
        if (stanza_line(line, &name)) {
            current = FESK_Stanza_New(name);   // an empty name starts no stanza
            if (current != nullptr && (result = FESK_List_Append(&ini->stanzas, current)) != 0) {
                FESK_Stanza_Free(current);
                errors.flush();
                TAVO_Nls_Printf("Add to stanza list failed\n");
            }
            continue;
        }
        char* value = nullptr;
        if (attribute_line(line, &name, &value)) {
            if (current == nullptr) {   // before any stanza, or under a stanza without a name
                result = -1;
                break;
            }
            FESK_ATTR* attr = FESK_Attr_New(name, value);
            result = attr == nullptr ? -44 : FESK_List_Append(&current->attrs, attr);
            if (result != 0) {
                FESK_Attr_Free(attr);
                errors.flush();
                TAVO_Nls_Printf("Add to attr list failed\n");
            }
            continue;
        }
        if (*p == '\0' || std::strspn(p, " \t\r\n\f\v") == std::strlen(p) || std::strncmp(p, "REGEDIT4", 8) == 0) continue;
        errors.add(line);
    }
    errors.flush();
    if (result != 0) {
        FESK_Ini_Free(ini);
        *rc = result;
        return nullptr;
    }
    *rc = 0;
    return ini;
}

int FESK_Ini_Save(FESK_INI* ini) {
    if (ini == nullptr || ini->file == nullptr) return -54;
    char path[sizeof(FESK_INI_FILE::path)];
    TAVO_Str_Copy(path, ini->file->path, sizeof path);
    fesk_ini_CloseFile(ini->file);
    ini->file = fesk_ini_OpenFile(path, "w+");
    if (ini->file == nullptr) {
        // Keep the path so that a later save can try again.
        ini->file = static_cast<FESK_INI_FILE*>(std::calloc(1, sizeof(FESK_INI_FILE)));
        if (ini->file != nullptr) TAVO_Str_Copy(ini->file->path, path, sizeof path);
        return -54;
    }
    return write_all(ini);
}

void FESK_Ini_Free(FESK_INI* ini) {
    if (ini == nullptr) return;
    fesk_ini_CloseFile(ini->file);
    free_stanzas(&ini->stanzas);
    std::free(ini->banner);
    std::free(ini);
}

int FESK_Ini_SetHeader(FESK_INI* ini, const char* text) {
    if (ini == nullptr) return -1;
    char* copy = nullptr;
    if (text != nullptr && (copy = TAVO_Str_Dup(text)) == nullptr) return -44;
    std::free(ini->banner);
    ini->banner = copy;
    return 0;
}

// ---- stanzas ----

FESK_STANZA* FESK_Ini_FindStanza(FESK_INI* ini, const char* name, int* rc) {
    int code = 0;
    if (rc == nullptr) rc = &code;
    if (ini == nullptr || ini->stanzas == nullptr || name == nullptr) {
        *rc = -5;
        return nullptr;
    }
    for (FESK_STANZA* s = walk<FESK_STANZA>(ini->stanzas, true, rc); *rc != -61; s = walk<FESK_STANZA>(ini->stanzas, false, rc)) {
        if (s != nullptr && std::strcmp(s->name, name) == 0) {
            *rc = 0;
            return s;
        }
    }
    return nullptr;
}

FESK_STANZA* FESK_Ini_FirstStanza(FESK_INI* ini, int* rc) {
    return walk<FESK_STANZA>(ini == nullptr ? nullptr : ini->stanzas, true, rc);
}

FESK_STANZA* FESK_Ini_NextStanza(FESK_INI* ini, int* rc) {
    return walk<FESK_STANZA>(ini == nullptr ? nullptr : ini->stanzas, false, rc);
}

FESK_STANZA* FESK_Ini_AddStanza(FESK_INI* ini, const char* name, const TAVO_STRARRAY* attributes) {
    if (ini == nullptr) return nullptr;
    FESK_STANZA* stanza = FESK_Stanza_New(name);
    if (stanza == nullptr) return nullptr;
    for (std::int32_t i = 0; attributes != nullptr && i < attributes->count; ++i) {
        const char* text = attributes->items[i];
        if (text == nullptr || *text == '\0') continue;
        const char* eq = std::strchr(text, '=');
        char* attr_name = eq == nullptr ? nullptr : static_cast<char*>(std::malloc(static_cast<std::size_t>(eq - text) + 1));
        if (attr_name == nullptr) {   // no '=' (or no memory): nothing is added
            FESK_Stanza_Free(stanza);
            return nullptr;
        }
        std::memcpy(attr_name, text, static_cast<std::size_t>(eq - text));
        attr_name[eq - text] = '\0';
        const int rc = FESK_Stanza_AddAttr(stanza, attr_name, eq + 1);
        std::free(attr_name);
        if (rc != 0) {
            FESK_Stanza_Free(stanza);
            return nullptr;
        }
    }
    if (FESK_List_Append(&ini->stanzas, stanza) != 0) {
        FESK_Stanza_Free(stanza);
        return nullptr;
    }
    return stanza;
}

int FESK_Ini_DeleteStanza(FESK_INI* ini, const char* name) {
    int rc = 0;
    FESK_STANZA* stanza = FESK_Ini_FindStanza(ini, name, &rc);
    if (stanza == nullptr) return -52;
    FESK_List_RemoveCurrent(&ini->stanzas);   // the cursor is on the stanza found
    FESK_Stanza_Free(stanza);
    return 0;
}

// A stanza and its name are one allocation: the name follows the record.
FESK_STANZA* FESK_Stanza_New(const char* name) {
    if (name == nullptr || *name == '\0') return nullptr;
    const std::size_t n = std::strlen(name) + 1;
    auto* stanza = static_cast<FESK_STANZA*>(std::malloc(sizeof(FESK_STANZA) + n));
    if (stanza == nullptr) return nullptr;
    stanza->name = reinterpret_cast<char*>(stanza + 1);
    std::memcpy(stanza->name, name, n);
    stanza->attrs = nullptr;
    return stanza;
}

const char* FESK_Stanza_GetName(const FESK_STANZA* stanza) { return stanza == nullptr ? nullptr : stanza->name; }

void FESK_Stanza_Free(FESK_STANZA* stanza) {
    if (stanza == nullptr) return;
    free_attrs(&stanza->attrs);
    std::free(stanza);
}

// ---- attributes ----

FESK_ATTR* FESK_Stanza_FindAttr(FESK_STANZA* stanza, const char* name, int* rc) {
    int code = 0;
    if (rc == nullptr) rc = &code;
    if (stanza == nullptr || stanza->attrs == nullptr || name == nullptr) {
        *rc = -5;
        return nullptr;
    }
    for (FESK_ATTR* a = walk<FESK_ATTR>(stanza->attrs, true, rc); *rc != -61; a = walk<FESK_ATTR>(stanza->attrs, false, rc)) {
        if (a != nullptr && std::strcmp(a->name, name) == 0) {
            *rc = 0;
            return a;
        }
    }
    return nullptr;
}

FESK_ATTR* FESK_Stanza_FirstAttr(FESK_STANZA* stanza, int* rc) {
    return walk<FESK_ATTR>(stanza == nullptr ? nullptr : stanza->attrs, true, rc);
}

FESK_ATTR* FESK_Stanza_NextAttr(FESK_STANZA* stanza, int* rc) {
    return walk<FESK_ATTR>(stanza == nullptr ? nullptr : stanza->attrs, false, rc);
}

int FESK_Stanza_FirstAttrCopy(FESK_STANZA* stanza, char** name, char** value) {
    int rc = 0;
    FESK_ATTR* a = FESK_Stanza_FirstAttr(stanza, &rc);
    return copy_attr(a, rc, name, value);
}

int FESK_Stanza_NextAttrCopy(FESK_STANZA* stanza, char** name, char** value) {
    int rc = 0;
    FESK_ATTR* a = FESK_Stanza_NextAttr(stanza, &rc);
    return copy_attr(a, rc, name, value);
}

int FESK_Stanza_FindAttrCopy(FESK_STANZA* stanza, const char* name, char** value) {
    int rc = 0;
    FESK_ATTR* a = FESK_Stanza_FindAttr(stanza, name, &rc);
    return copy_attr(a, rc, nullptr, value);
}

int FESK_Stanza_AddAttr(FESK_STANZA* stanza, const char* name, const char* value) {
    if (stanza == nullptr) return -1;
    FESK_ATTR* attr = FESK_Attr_New(name, value);
    if (attr == nullptr) return -44;
    const int rc = FESK_List_Append(&stanza->attrs, attr);
    if (rc != 0) FESK_Attr_Free(attr);
    return rc;
}

int FESK_Stanza_DeleteAttr(FESK_STANZA* stanza, const char* name) {
    if (stanza == nullptr || stanza->attrs == nullptr || name == nullptr) return -5;
    const bool pattern = std::strchr(name, '*') != nullptr;
    int removed = 0;
    FESK_List_Rewind(stanza->attrs);
    void* data = nullptr;
    while (stanza->attrs != nullptr && FESK_List_Next(stanza->attrs, &data, nullptr) != -61) {
        auto* attr = static_cast<FESK_ATTR*>(data);
        if (attr == nullptr) continue;
        const bool hit = pattern ? FESK_Match(attr->name, name) == 0 : std::strcmp(attr->name, name) == 0;
        if (!hit) continue;
        // Removing moves the cursor back to the previous node, or to none at the front, from
        // where the walk goes on with the node after the removed one.
        FESK_List_RemoveCurrent(&stanza->attrs);
        FESK_Attr_Free(attr);
        ++removed;
        if (!pattern) break;
    }
    return removed > 0 ? 0 : -5;
}

namespace {

// Where an attribute's first value lies: right after its name, in the attribute's allocation.
char* inline_value(const FESK_ATTR* attr) { return attr->name + std::strlen(attr->name) + 1; }

}  // namespace

// An attribute, its name and its first value are one allocation (the name and the value follow
// the record); a value set later is an allocation of its own.
FESK_ATTR* FESK_Attr_New(const char* name, const char* value) {
    if (name == nullptr) return nullptr;
    const std::size_t n = std::strlen(name) + 1;
    // Room for the value's place even without a value: no other allocation can begin there, so
    // a value set later is never taken for the first one.
    const std::size_t v = value == nullptr ? 1 : std::strlen(value) + 1;
    auto* attr = static_cast<FESK_ATTR*>(std::malloc(sizeof(FESK_ATTR) + n + v));
    if (attr == nullptr) return nullptr;
    attr->name = reinterpret_cast<char*>(attr + 1);
    std::memcpy(attr->name, name, n);
    attr->value = nullptr;
    if (value != nullptr) {
        attr->value = attr->name + n;
        std::memcpy(attr->value, value, v);
    }
    return attr;
}

void FESK_Attr_Free(FESK_ATTR* attr) {
    if (attr == nullptr) return;
    if (attr->value != inline_value(attr)) std::free(attr->value);
    std::free(attr);
}

int FESK_Attr_SetValue(FESK_ATTR* attr, const char* value) {
    if (attr == nullptr) return -1;
    char* copy = nullptr;
    if (value != nullptr && (copy = TAVO_Str_Dup(value)) == nullptr) return -44;
    if (attr->value != inline_value(attr)) std::free(attr->value);
    attr->value = copy;
    return 0;
}

const char* FESK_Attr_GetName(const FESK_ATTR* attr) { return attr == nullptr ? nullptr : attr->name; }
const char* FESK_Attr_GetValue(const FESK_ATTR* attr) { return attr == nullptr ? nullptr : attr->value; }

// ---- lines ----

char* FESK_Ini_ReadLine(FESK_INI_FILE* file, char* buffer, int size) {
    if (file == nullptr || file->file == nullptr || buffer == nullptr || size <= 0) return nullptr;
    return std::fgets(buffer, size, file->file);
}

int FESK_Ini_WriteLine(FESK_INI_FILE* file, const char* text) {
    if (file == nullptr || file->file == nullptr || text == nullptr) return -1;
    return std::fprintf(file->file, "%s\n", text);
}

// ---- paths ----

char* FESK_PathParent(char* text) {
    if (text == nullptr) return nullptr;
    if (char* last = std::strrchr(text, '\\'); last != nullptr) *last = '\0';
    TAVO_Str_ReplaceChar(text, '/', '\\');
    return text;
}

const char* FESK_PathLast(const char* text) {
    if (text == nullptr) return nullptr;
    const char* last = std::strrchr(text, '\\');
    return last == nullptr ? text : last + 1;
}

// ---- wildcards ----

namespace {
inline bool char_matches(char t, char p) { return p == '?' || p == '$' || p == t; }
}  // namespace

int FESK_MatchPrefix(const char* text, const char* pattern, int n) {
    if (text == nullptr || pattern == nullptr) return -1;
    for (int i = 0; i < n; ++i) {
        if (text[i] == '\0' && pattern[i] == '\0') return 0;   // both ended together
        if (text[i] == '\0' || pattern[i] == '\0' || !char_matches(text[i], pattern[i])) return -1;
    }
    return 0;
}

int FESK_MatchExact(const char* text, const char* pattern) {
    if (text == nullptr || pattern == nullptr) return -1;
    const std::size_t n = std::strlen(text);
    if (n != std::strlen(pattern)) return -1;
    return FESK_MatchPrefix(text, pattern, static_cast<int>(n));
}

int FESK_FindPattern(const char* text, const char* pattern, int n) {
    if (text == nullptr || pattern == nullptr || n < 0) return -1;
    const auto length = static_cast<int>(std::strlen(text));
    for (int start = 0; start + n <= length; ++start) {
        if (FESK_MatchPrefix(text + start, pattern, n) == 0) return start + n;
    }
    return -1;
}

int FESK_FindStar(const char* text) {
    if (text == nullptr) return -1;
    const char* star = std::strchr(text, '*');
    return star == nullptr ? -1 : static_cast<int>(star - text);
}

int FESK_Match(const char* text, const char* pattern) {
    if (text == nullptr || pattern == nullptr) return -1;
    const int star = FESK_FindStar(pattern);
    if (star < 0) return FESK_MatchExact(text, pattern);
    if (FESK_MatchPrefix(text, pattern, star) != 0) return -1;
    const char* t = text + star;
    const char* p = pattern + star;
    for (;;) {
        while (*p == '*') ++p;
        if (*p == '\0') return 0;   // a trailing '*' takes whatever remains
        const int next = FESK_FindStar(p);
        if (next < 0) {   // the last part is compared with the end of the text
            const auto plen = static_cast<int>(std::strlen(p));
            const auto tlen = static_cast<int>(std::strlen(t));
            if (tlen < plen) return -1;
            return FESK_MatchPrefix(t + tlen - plen, p, plen);
        }
        const int offset = FESK_FindPattern(t, p, next);   // the leftmost occurrence
        if (offset < 0) return -1;
        t += offset;
        p += next;
    }
}
