// Configuration sources: the open, close and dispatch functions, and the two kinds (ini files
// over fesk_ini.cpp, registry keys over the platform key store). The ini format itself is in
// fesk_ini.cpp.
#include "runtime/comm/inhouse/fesk_source.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include "runtime/comm/inhouse/fesk_ini.h"
#include "runtime/comm/inhouse/tavo_nls.h"
#include "runtime/comm/inhouse/tavo_string.h"
#include "runtime/platform/plat_keystore.h"

namespace {

constexpr int kMsgKeyMissing = 209;
constexpr int kMsgValueMissing = 210;
constexpr int kMsgEntryMissing = 767;
constexpr int kMsgIniAccess = 779;

constexpr int kKeyPathUnits = 256;      // UTF-16 characters of a key path
constexpr int kDataSize = 16384;        // bytes of one value's data
constexpr int kNameUnits = 2048;        // UTF-16 characters of a value name
constexpr int kSetNameUnits = 8192;
constexpr int kSetValueUnits = 32768;
constexpr int kIniPathSize = 256;       // ini file paths of at most 255 characters

const char* or_missing(const char* s) { return s != nullptr && *s != '\0' ? s : "(missing)"; }

void trim_right(char* s) {
    std::size_t n = std::strlen(s);
    while (n > 0 && (s[n - 1] == ' ' || s[n - 1] == '\t')) s[--n] = '\0';
}

// 8-bit registry text through the UTF-16 step the reader applies: the limits of the wide buffer
// and of the output hold. False when the text does not convert.
bool through_wide(const char* text, char* out, int out_size, int wide_units) {
    // Without the locale kit's UTF-8 locale the conversions are the module's own, which keep
    // plain ASCII as it is, one UTF-16 unit a byte: such text comes out cut to the wide buffer and
    // to the output (each less its terminator), at once. A text of other bytes goes both ways.
    if (TAVO_Nls_GetUtf8Locale() == nullptr && out_size > 0 && wide_units > 0) {
        std::size_t n = 0;
        while (text[n] != '\0' && static_cast<unsigned char>(text[n]) < 0x80) ++n;
        if (text[n] == '\0') {
            n = std::min({n, static_cast<std::size_t>(wide_units - 1), static_cast<std::size_t>(out_size - 1)});
            std::memcpy(out, text, n);
            out[n] = '\0';
            return true;
        }
    }
    // One buffer per thread, emptied for each text: a walk converts every value it passes. Emptied
    // as one block: element by element the clearing cost more than the conversion. Only as far as
    // the text can reach: no byte of 8-bit text gives more than one UTF-16 unit, so the units
    // past its length are never written, and the one after it ends the wide text whatever the
    // conversion leaves (a value of a few bytes no longer clears the room of the longest).
    thread_local std::u16string wide;
    if (wide.size() < static_cast<std::size_t>(wide_units)) wide.resize(static_cast<std::size_t>(wide_units));
    const std::size_t reach = std::min(std::strlen(text) + 1, static_cast<std::size_t>(wide_units));
    std::memset(wide.data(), 0, reach * sizeof(char16_t));
    if (TAVO_Nls_Utf8ToWide(wide.data(), wide_units, text) <= 0) return false;
    return TAVO_Nls_WideStrToUtf8(out, out_size, wide.c_str()) > 0;
}

// Splits name and stanza into the path to open and the stanza (empty for none); "*" stays "*".
void split(const char* name, const char* stanza, std::string& path, std::string& st) {
    if (stanza != nullptr && *stanza != '\0') {
        path = name;
        st = stanza;
        return;
    }
    std::string n = name;
    std::size_t cut = n.rfind('\\');
    st = cut == std::string::npos ? n : n.substr(cut + 1);
    path = cut == std::string::npos ? std::string() : n.substr(0, cut);
}

// ---- the registry kind ----

struct RegState {
    FESK_SOURCE* source;
    plat::RegKey* key;         // the opened key
    std::uint32_t value_index;
    std::uint32_t stanza_index;
    plat::RegKey* stanza_key;  // the current stanza (the opened key itself unless walking "*")
};

void reg_close_stanza(RegState* s) {
    if (s->stanza_key != nullptr && s->stanza_key != s->key) plat::reg_close(s->stanza_key);
    s->stanza_key = nullptr;
}

void reg_close(void* state) {
    auto* s = static_cast<RegState*>(state);
    reg_close_stanza(s);
    if (s->key != nullptr) plat::reg_close(s->key);
    s->key = nullptr;
}

int reg_get_value(void* state, const char* name, char** value) {
    auto* s = static_cast<RegState*>(state);
    if (s->stanza_key == nullptr || value == nullptr) return -1;
    *value = nullptr;
    // Only terminated, not cleared (as in a walk): the data ends where the value's size says.
    char data[kDataSize + 1];
    data[0] = '\0';
    std::uint32_t size = kDataSize;
    std::uint32_t type = 0;
    std::uint32_t rc = name == nullptr ? 2u : plat::reg_get_value(s->stanza_key, name, &type, data, &size);
    if (rc == 0) data[std::min<std::uint32_t>(size, kDataSize)] = '\0';
    char text[kDataSize];
    text[0] = '\0';
    if (rc != 0 || data[0] == '\0' || !through_wide(data, text, sizeof text, kDataSize / 2)) {
        TAVO_Nls_SnprintfMsgUtf8(s->source->error_text, FESK_ERROR_SIZE, kMsgValueMissing,
                                 "Unable to Query HKEY_LOCAL_MACHINE %s registry entry for %s",
                                 or_missing(s->source->name), or_missing(name));
        return -5;
    }
    *value = TAVO_Str_Dup(text);
    return *value != nullptr ? 0 : -1;
}

int reg_next_value(void* state, char** name, char** value) {
    auto* s = static_cast<RegState*>(state);
    if (s->stanza_key == nullptr || name == nullptr || value == nullptr) return -1;
    *name = nullptr;
    *value = nullptr;
    for (;;) {
        // Only terminated, not cleared: a walk passes here once per value.
        char n[kNameUnits * 3 + 1];
        char data[kDataSize + 1];
        n[0] = '\0';
        std::uint32_t name_room = kNameUnits;
        std::uint32_t data_room = kDataSize;
        std::uint32_t type = 0;
        std::uint32_t rc = plat::reg_enum_value(s->stanza_key, s->value_index++, n, &name_room, &type, data, &data_room);
        if (rc == 259) return -6;
        if (rc != 0) return -1;
        if (type != plat::kRegSz) continue;
        n[std::min<std::uint32_t>(name_room, kNameUnits)] = '\0';
        data[std::min<std::uint32_t>(data_room, kDataSize)] = '\0';
        char nu[kNameUnits * 3 + 1];
        char vu[kDataSize];
        nu[0] = '\0';
        vu[0] = '\0';
        if (!through_wide(n, nu, sizeof nu, kNameUnits + 1)) return -1;
        if (data[0] != '\0' && !through_wide(data, vu, sizeof vu, kDataSize / 2)) return -1;
        trim_right(nu);
        trim_right(vu);
        *name = TAVO_Str_Dup(nu);
        *value = TAVO_Str_Dup(vu);
        if (*name == nullptr || *value == nullptr) {
            std::free(*name);
            std::free(*value);
            *name = *value = nullptr;
            return -1;
        }
        return 0;
    }
}

int reg_first_value(void* state, char** name, char** value) {
    static_cast<RegState*>(state)->value_index = 0;
    return reg_next_value(state, name, value);
}

int reg_set_value(void* state, const char* name, const char* value) {
    auto* s = static_cast<RegState*>(state);
    if (s->stanza_key == nullptr || name == nullptr) return -1;
    if (value == nullptr) value = "";
    if (TAVO_Nls_CharCount(name) >= kSetNameUnits || TAVO_Nls_CharCount(value) >= kSetValueUnits) return -1;
    std::uint32_t size = static_cast<std::uint32_t>(std::strlen(value) + 1);
    return plat::reg_set_value(s->stanza_key, name, plat::kRegSz, value, size) == 0 ? 0 : -1;
}

int reg_delete_value(void* state, const char* name) {
    auto* s = static_cast<RegState*>(state);
    if (s->stanza_key == nullptr || name == nullptr) return -1;
    if (FESK_FindStar(name) < 0) return plat::reg_delete_value(s->stanza_key, name) == 0 ? 0 : -1;
    std::uint32_t index = 0;
    for (;;) {
        char n[kNameUnits + 1] = {};
        std::uint32_t room = kNameUnits;
        std::uint32_t type = 0;
        std::uint32_t data_room = 0;
        std::uint32_t rc = plat::reg_enum_value(s->stanza_key, index, n, &room, &type, nullptr, &data_room);
        if (rc == 259) return 0;
        if (rc != 0) return -3;
        if (FESK_Match(n, name) != 0) {
            ++index;
            continue;
        }
        // The next value now sits at this index; asking for it again reads the key afresh.
        if (plat::reg_delete_value(s->stanza_key, n) != 0) return -62;
    }
}

int reg_save(void* state) {
    auto* s = static_cast<RegState*>(state);
    if (s->key == nullptr) return -1;
    reg_close(state);
    return 0;
}

int reg_next_stanza(void* state, char** name) {
    auto* s = static_cast<RegState*>(state);
    if (s->key == nullptr || name == nullptr) return -1;
    *name = nullptr;
    char n[kNameUnits + 1] = {};
    std::uint32_t room = kNameUnits;
    std::uint32_t rc = plat::reg_enum_key(s->key, s->stanza_index++, n, &room);
    if (rc == 259) return -5;
    if (rc != 0) return -1;
    plat::RegKey* sub = nullptr;
    if (plat::reg_open(s->key, n, plat::kKeyRead, &sub) != 0) return -1;
    reg_close_stanza(s);
    s->stanza_key = sub;
    s->value_index = 0;
    *name = TAVO_Str_Dup(n);
    return *name != nullptr ? 0 : -1;
}

int reg_first_stanza(void* state, char** name) {
    static_cast<RegState*>(state)->stanza_index = 0;
    return reg_next_stanza(state, name);
}

const FESK_SOURCE_OPS kRegOps{reg_close,       reg_get_value,    reg_first_value, reg_next_value, reg_set_value,
                              reg_delete_value, reg_save,        reg_first_stanza, reg_next_stanza, nullptr,
                              nullptr,          nullptr,          nullptr};

int reg_open_kind(FESK_SOURCE* source) {
    // The key's path, put together in one string: the name with the stanza below it, or, without
    // a stanza, the name whose last part is the stanza. A stanza "*" names no key: the walk goes
    // through the subkeys of the key above it.
    const std::string_view name(source->name);
    std::string_view stanza(source->stanza);
    // The thread's buffer, kept from open to open: an open costs no allocation for the path.
    thread_local std::string path;
    path.clear();
    if (!stanza.empty()) {
        path.reserve(name.size() + 1 + stanza.size());
        path.append(name);
        if (stanza != "*") path.append(1, '\\').append(stanza);
    } else {
        const std::size_t cut = name.rfind('\\');
        stanza = cut == std::string_view::npos ? name : name.substr(cut + 1);
        path.assign(stanza != "*" ? name : name.substr(0, cut == std::string_view::npos ? 0 : cut));
    }
    auto* s = static_cast<RegState*>(std::calloc(1, sizeof(RegState)));
    if (s == nullptr) return -1;
    s->source = source;
    source->state = s;
    // The path must convert to UTF-16; the module's own conversion (without the locale kit's UTF-8
    // locale) takes any text.
    std::uint32_t rc = 0;
    if (TAVO_Nls_GetUtf8Locale() != nullptr) {
        char16_t wide[kKeyPathUnits] = {};
        rc = TAVO_Nls_Utf8ToWide(wide, kKeyPathUnits, path.c_str()) > 0 ? 0u : 87u;
    }
    if (rc == 0) {
        if ((source->flags & FESK_OPEN_REWRITE) != 0) {
            (void)plat::reg_delete_key(plat::Hive::LocalMachine, path);
            source->flags |= FESK_OPEN_UPDATE;
        }
        if ((source->flags & FESK_OPEN_UPDATE) != 0) {
            rc = plat::reg_create(plat::Hive::LocalMachine, path, plat::kKeyAll, &s->key);
        } else {
            rc = plat::reg_open(plat::Hive::CurrentUser, path, plat::kKeyRead, &s->key);
            if (rc != 0) rc = plat::reg_open(plat::Hive::LocalMachine, path, plat::kKeyRead, &s->key);
        }
    }
    if (rc != 0) {
        s->key = nullptr;
        TAVO_Nls_SnprintfMsgUtf8(source->error_text, FESK_ERROR_SIZE, kMsgKeyMissing,
                                 "Unable to locate HKEY_LOCAL_MACHINE %s registry entry", or_missing(source->name));
        return -5;
    }
    s->stanza_key = stanza == "*" ? nullptr : s->key;
    return 0;
}

// ---- the ini kind ----

struct IniState {
    FESK_SOURCE* source;
    FESK_INI* ini;
    FESK_STANZA* current;
};

void ini_close(void* state) {
    auto* s = static_cast<IniState*>(state);
    FESK_Ini_Free(s->ini);
    s->ini = nullptr;
    s->current = nullptr;
}

int ini_get_value(void* state, const char* name, char** value) {
    auto* s = static_cast<IniState*>(state);
    if (value == nullptr) return -1;
    *value = nullptr;
    if (name == nullptr || FESK_Stanza_FindAttrCopy(s->current, name, value) != 0) {
        TAVO_Nls_SnprintfMsgUtf8(s->source->error_text, FESK_ERROR_SIZE, kMsgEntryMissing, "%s not found in %s",
                                 or_missing(name), s->source->name);
        return -6;
    }
    return 0;
}

int ini_first_value(void* state, char** name, char** value) {
    auto* s = static_cast<IniState*>(state);
    if (name == nullptr || value == nullptr) return -1;
    return FESK_Stanza_FirstAttrCopy(s->current, name, value) == 0 ? 0 : -6;
}

int ini_next_value(void* state, char** name, char** value) {
    auto* s = static_cast<IniState*>(state);
    if (name == nullptr || value == nullptr) return -1;
    return FESK_Stanza_NextAttrCopy(s->current, name, value) == 0 ? 0 : -6;
}

int ini_set_value(void* state, const char* name, const char* value) {
    auto* s = static_cast<IniState*>(state);
    if (s->current == nullptr || name == nullptr) return -1;
    int rc = 0;
    if (FESK_ATTR* a = FESK_Stanza_FindAttr(s->current, name, &rc); a != nullptr && rc == 0) {
        return FESK_Attr_SetValue(a, value) == 0 ? 0 : -1;
    }
    return FESK_Stanza_AddAttr(s->current, name, value) == 0 ? 0 : -1;
}

int ini_delete_value(void* state, const char* name) {
    auto* s = static_cast<IniState*>(state);
    if (name == nullptr) return -1;
    return FESK_Stanza_DeleteAttr(s->current, name) == 0 ? 0 : -5;
}

int ini_save(void* state) {
    auto* s = static_cast<IniState*>(state);
    return FESK_Ini_Save(s->ini) == 0 ? 0 : -54;
}

int ini_stanza(IniState* s, FESK_STANZA* st, int rc, char** name) {
    if (name == nullptr) return -1;
    *name = nullptr;
    if (st == nullptr || rc != 0) return -5;
    s->current = st;
    *name = TAVO_Str_Dup(FESK_Stanza_GetName(st));
    return *name != nullptr ? 0 : -1;
}

int ini_first_stanza(void* state, char** name) {
    auto* s = static_cast<IniState*>(state);
    int rc = 0;
    FESK_STANZA* st = FESK_Ini_FirstStanza(s->ini, &rc);
    return ini_stanza(s, st, rc, name);
}

int ini_next_stanza(void* state, char** name) {
    auto* s = static_cast<IniState*>(state);
    int rc = 0;
    FESK_STANZA* st = FESK_Ini_NextStanza(s->ini, &rc);
    return ini_stanza(s, st, rc, name);
}

int ini_zero(void*, void*, void*) { return 0; }
int ini_op11(void*, void*, int* out) {
    if (out != nullptr) *out = 0;
    return 0;
}
int ini_op12(void*, void*, int* out) {
    if (out != nullptr) *out = -1;
    return 0;
}

const FESK_SOURCE_OPS kIniOps{ini_close,        ini_get_value, ini_first_value,  ini_next_value,  ini_set_value,
                              ini_delete_value, ini_save,      ini_first_stanza, ini_next_stanza, ini_zero,
                              ini_zero,         ini_op11,      ini_op12};

int ini_open_kind(FESK_SOURCE* source) {
    std::string path;
    std::string stanza;
    split(source->name, source->stanza, path, stanza);
    if (source->stanza[0] == '\0') {
        for (char& c : path) {
            if (c == '/') c = '\\';
        }
    }
    auto* s = static_cast<IniState*>(std::calloc(1, sizeof(IniState)));
    if (s == nullptr) return -1;
    s->source = source;
    source->state = s;
    char mode = (source->flags & FESK_OPEN_UPDATE) != 0 ? 'a' : (source->flags & FESK_OPEN_REWRITE) != 0 ? 'w' : 'r';
    int rc = -1;
    if (path.size() < kIniPathSize) s->ini = FESK_Ini_Load(path.c_str(), mode, &rc);
    if (s->ini == nullptr) {
        TAVO_Nls_SnprintfMsgUtf8(source->error_text, FESK_ERROR_SIZE, kMsgIniAccess,
                                 "FESK_IniAccess failure for file: %s, using defaults", path.c_str());
        return -3;
    }
    if (source->header[0] != '\0') FESK_Ini_SetHeader(s->ini, source->header);
    if (stanza == "*") return 0;
    s->current = FESK_Ini_FindStanza(s->ini, stanza.c_str(), &rc);
    if (s->current != nullptr) return 0;
    if ((source->flags & (FESK_OPEN_UPDATE | FESK_OPEN_REWRITE)) != 0) {
        s->current = FESK_Ini_AddStanza(s->ini, stanza.c_str(), nullptr);
        return s->current != nullptr ? 0 : -56;
    }
    TAVO_Nls_SnprintfMsgUtf8(source->error_text, FESK_ERROR_SIZE, kMsgEntryMissing, "entry %s not found in %s",
                             stanza.c_str(), path.c_str());
    return -5;
}

}  // namespace

FESK_SOURCE* FESK_OpenSource(int kind, const char* name, const char* stanza, const char* header, int flags) {
    if (name == nullptr || *name == '\0' || std::strlen(name) >= FESK_NAME_SIZE - 1) return nullptr;
    if (stanza != nullptr && std::strlen(stanza) >= FESK_NAME_SIZE - 1) return nullptr;
    if (kind != FESK_KIND_INI && kind != FESK_KIND_REGISTRY) return nullptr;
    auto* source = static_cast<FESK_SOURCE*>(std::calloc(1, sizeof(FESK_SOURCE)));
    if (source == nullptr) return nullptr;
    source->kind = kind;
    source->flags = flags;
    TAVO_Str_Copy(source->name, name, FESK_NAME_SIZE);
    if (stanza != nullptr) TAVO_Str_Copy(source->stanza, stanza, FESK_NAME_SIZE);
    if (header != nullptr) TAVO_Str_Copy(source->header, header, FESK_HEADER_SIZE - 1);
    source->ops = kind == FESK_KIND_INI ? kIniOps : kRegOps;
    int rc = kind == FESK_KIND_INI ? ini_open_kind(source) : reg_open_kind(source);
    if (rc != 0) {
        FESK_Close(source);
        return nullptr;
    }
    return source;
}

FESK_SOURCE* FESK_Open(int kind, const char* name, int flags) {
    return FESK_OpenSource(kind, name, nullptr, nullptr, flags);
}

void FESK_Close(FESK_SOURCE* source) {
    if (source == nullptr) return;
    if (source->state != nullptr && source->ops.close != nullptr) source->ops.close(source->state);
    std::free(source->state);
    std::free(source);
}

const char* FESK_GetErrorText(const FESK_SOURCE* source) { return source != nullptr ? source->error_text : nullptr; }

#define FESK_DISPATCH(op, ...)                                                                 \
    do {                                                                                       \
        if (source == nullptr || source->state == nullptr || source->ops.op == nullptr) return -1; \
        return source->ops.op(source->state, __VA_ARGS__);                                     \
    } while (0)

int FESK_GetValue(FESK_SOURCE* source, const char* name, char** value) { FESK_DISPATCH(get_value, name, value); }
int FESK_FirstValue(FESK_SOURCE* source, char** name, char** value) { FESK_DISPATCH(first_value, name, value); }
int FESK_NextValue(FESK_SOURCE* source, char** name, char** value) { FESK_DISPATCH(next_value, name, value); }
int FESK_SetValue(FESK_SOURCE* source, const char* name, const char* value) { FESK_DISPATCH(set_value, name, value); }
int FESK_DeleteValue(FESK_SOURCE* source, const char* name) { FESK_DISPATCH(delete_value, name); }
int FESK_Save(FESK_SOURCE* source) {
    if (source == nullptr || source->state == nullptr || source->ops.save == nullptr) return -1;
    return source->ops.save(source->state);
}
int FESK_FirstStanza(FESK_SOURCE* source, char** name) { FESK_DISPATCH(first_stanza, name); }
int FESK_NextStanza(FESK_SOURCE* source, char** name) { FESK_DISPATCH(next_stanza, name); }
int FESK_Op9(FESK_SOURCE* source, void* a, void* b) { FESK_DISPATCH(op9, a, b); }
int FESK_Op10(FESK_SOURCE* source, void* a, void* b) { FESK_DISPATCH(op10, a, b); }
int FESK_Op11(FESK_SOURCE* source, void* a, int* out) { FESK_DISPATCH(op11, a, out); }
int FESK_Op12(FESK_SOURCE* source, void* a, int* out) { FESK_DISPATCH(op12, a, out); }

#undef FESK_DISPATCH

int fesk_reg_OpenForQuery(const char16_t* key_path, void** key) {
    if (key_path == nullptr || key == nullptr) return -1;
    *key = nullptr;
    char path[kKeyPathUnits * 3] = {};
    if (TAVO_Nls_WideStrToUtf8(path, sizeof path, key_path) <= 0) return -1;
    plat::RegKey* k = nullptr;
    if (plat::reg_open(plat::Hive::CurrentUser, path, plat::kKeyRead, &k) != 0 &&
        plat::reg_open(plat::Hive::LocalMachine, path, plat::kKeyRead, &k) != 0) {
        return -1;
    }
    *key = k;
    return 0;
}

void fesk_reg_Close(void* key) {
    if (key != nullptr) plat::reg_close(static_cast<plat::RegKey*>(key));
}
