// A control module that runs jobs and hands out their output as a test scripts it: JOB "SUBMIT"
// fills PROCID, START_TIME and OWNER (or an item array of its own) or fails; SYSOUT "CLEAR" is
// recorded; SYSOUT DataOpen answers 0 or 7 with a link it made, DataRead gives scripted pieces.
// Written from the entry-point contract; the control functions are in fake_submit_cm.h.
#include "tests/doubles/fake_submit_cm.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "runtime/core/ulvapi_conn.h"
#include "tests/doubles/fake_cm_unused.h"

#define FAKESUBMIT_EXPORT extern "C" __attribute__((visibility("default")))

namespace {

FakeSubmitScript g_script;
std::string g_calls;
std::map<std::string, std::string> g_input;
void (*g_probe)() = nullptr;
int g_data = 0;

// The link record as agent and module share it.
struct Link {
    std::int32_t type;
    char address[1000];
    char stmt[100];
    void* file;
    std::int32_t from_module;
    char pending[32768];
};

struct Reader {
    std::vector<std::string> pieces;
    std::size_t next = 0;
    int counted = 0;   // > 0: this many counted pieces of the script's size instead
};

// The first item with the name wins. A null list, a missing name and a null value all give "", so
// callers can append the result to a string without a check, but cannot tell these cases apart.
const char* value_of(const AttrList* list, const char* name) {
    if (list == nullptr || list->Attributes == nullptr) return "";
    for (int i = 0; i < list->count; ++i) {
        const Attr& a = list->Attributes[i];
        if (a.name != nullptr && std::strcmp(a.name, name) == 0) return a.value != nullptr ? a.value : "";
    }
    return "";
}

// repeats: a name given more than once keeps all its values, joined by '|'.
void keep_input(const AttrList* list, bool repeats = false) {
    // Cleared before the null check, so a call without a list leaves no names and fakesubmit_input
    // answers "-".
    g_input.clear();
    if (list == nullptr) return;
    for (int i = 0; i < list->count; ++i) {
        const Attr& a = list->Attributes[i];
        if (a.name == nullptr) continue;
        const std::string value = a.value != nullptr ? a.value : "";
        auto [it, added] = g_input.try_emplace(a.name, value);
        // try_emplace leaves an existing value alone and reports added as false. For A=1 then A=2
        // the map ends with "2", or with "1|2" when repeats is set.
        if (!added) it->second = repeats ? it->second + "|" + value : value;
    }
}

// Puts name and value in one malloc block, so a single free of name releases both;
// ULVAPI_ReleaseAttr relies on this. PROCID with "4711" takes 6 + 4 + 2 = 12 bytes, the value
// starts at offset 7 and value_size is 5, terminator included.
Attr own(const char* name, const char* value) {
    const std::size_t n = std::strlen(name);
    const std::size_t v = std::strlen(value);
    auto* block = static_cast<char*>(std::malloc(n + v + 2));
    std::memcpy(block, name, n + 1);
    std::memcpy(block + n + 1, value, v + 1);
    return Attr{block, block + n + 1, static_cast<std::uint16_t>(v + 1)};
}

int fail(ULVError* err, int rc, const char* text) {
    if (err != nullptr) {
        err->code = rc;
        std::snprintf(err->text, sizeof err->text, "%s", text);
    }
    return rc;
}

}  // namespace

FAKESUBMIT_EXPORT void fakesubmit_reset() {
    g_script = FakeSubmitScript{};
    g_calls.clear();
    g_input.clear();
    g_probe = nullptr;
}
FAKESUBMIT_EXPORT void fakesubmit_set(const FakeSubmitScript* script) { g_script = *script; }
FAKESUBMIT_EXPORT void fakesubmit_probe(void (*probe)()) { g_probe = probe; }
FAKESUBMIT_EXPORT const char* fakesubmit_calls() { return g_calls.c_str(); }
FAKESUBMIT_EXPORT const char* fakesubmit_input(const char* name) {
    auto it = g_input.find(name);
    return it != g_input.end() ? it->second.c_str() : "-";
}

FAKESUBMIT_EXPORT ULVRC ULVAPI_Init(BeHandle*, int, ULVError*) { return 0; }
FAKESUBMIT_EXPORT ULVRC ULVAPI_Term(BeHandle*, ULVError*) { return 0; }
FAKESUBMIT_EXPORT ULVRC ULVAPI_Connect(BeHandle*, BeConnection* connection, AttrList*, ULVError*) {
    g_calls += "Connect\n";
    connection->UserData = &g_data;
    return 0;
}
FAKESUBMIT_EXPORT ULVRC ULVAPI_Disconnect(BeConnection* connection, ULVError*) {
    g_calls += "Disconnect\n";
    connection->UserData = nullptr;
    return 0;
}
FAKESUBMIT_EXPORT ULVRC ULVAPI_ReleaseAttr(AttrList* list) {
    g_calls += "ReleaseAttr\n";
    for (int i = 0; i < list->count; ++i) std::free(list->Attributes[i].name);
    std::free(list->Attributes);
    list->Attributes = nullptr;
    list->count = 0;
    return 0;
}

FAKESUBMIT_EXPORT ULVRC ULVAPI_JOB_ACTION(BeConnection*, const char* action, AttrList* in, AttrList* out,
                                          ULVError* err) {
    if (std::strcmp(action, "SUBMIT") != 0) return fail(err, 1, "fake submit module: unknown action");
    g_calls += std::string("SUBMIT ") + value_of(in, "ORDERNO") + "\n";
    // Kept before the probe and before a scripted failure, so the probe can already ask for the
    // input and a refused SUBMIT leaves it readable too.
    keep_input(in);
    if (g_probe != nullptr) g_probe();
    if (g_script.submit_rc != 0) return fail(err, g_script.submit_rc, g_script.error);
    if (g_script.replace_out != 0) {
        // ULVAPI_ReleaseAttr frees this array and its strings with free, hence malloc here. The
        // caller's own array is neither written nor freed, just no longer pointed to by out.
        auto* items = static_cast<Attr*>(std::malloc(2 * sizeof(Attr)));
        items[0] = own("PROCID", g_script.procid);
        items[1] = own("CM_EXTRA", "from the module");
        out->Attributes = items;
        out->count = 2;
    } else if (out != nullptr && out->count >= 3) {
        // Filled by position without looking at names: the caller must offer PROCID, START_TIME
        // and OWNER in this order. snprintf cuts each value to the offered value_size.
        std::snprintf(out->Attributes[0].value, out->Attributes[0].value_size, "%s", g_script.procid);
        std::snprintf(out->Attributes[1].value, out->Attributes[1].value_size, "%s", "20231114221321");
        std::snprintf(out->Attributes[2].value, out->Attributes[2].value_size, "%s", "cmowner");
    }
    return 0;
}

FAKESUBMIT_EXPORT ULVRC ULVAPI_SYSOUT_ACTION(BeConnection*, const char* action, AttrList* in, AttrList*,
                                             ULVError*) {
    g_calls += std::string(action) + " " + value_of(in, "ORDERNO") + "\n";
    if (g_script.keep_clear_input != 0) keep_input(in, true);
    return 0;
}

FAKESUBMIT_EXPORT ULVRC ULVAPI_SYSOUT_DATA_OPEN(BeConnection*, void** data, AttrList* in, ULVError* err) {
    g_calls += "DataOpen\n";
    keep_input(in);
    if (g_script.open_rc == 7) {
        // calloc leaves stmt empty, file null and from_module 0. It pairs with the free in
        // DataClose, which the caller selects with IS_LINK "Y".
        auto* link = static_cast<Link*>(std::calloc(1, sizeof(Link)));
        link->type = 1;
        std::snprintf(link->address, sizeof link->address, "%s", g_script.link_path);
        *data = link;
        return 7;
    }
    if (g_script.open_rc != 0) return fail(err, g_script.open_rc, "fake submit module: no output");
    auto* r = new Reader;
    r->counted = g_script.piece_count;
    // With counted pieces the string stays empty, the loop below is skipped and DataRead makes the
    // text itself.
    std::string all = g_script.piece_count > 0 ? std::string() : std::string(g_script.pieces);
    std::size_t start = 0;
    // The string does not change inside the loop, so this test just rules out an empty script; the
    // break ends the split. "ab|c" gives "ab" (bar 2, start 3), then "c"; "a|" gives "a" and an
    // empty last piece.
    while (!all.empty()) {
        const std::size_t bar = all.find('|', start);
        r->pieces.push_back(all.substr(start, bar == std::string::npos ? std::string::npos : bar - start));
        if (bar == std::string::npos) break;
        start = bar + 1;
    }
    *data = r;
    return 0;
}

FAKESUBMIT_EXPORT ULVRC ULVAPI_SYSOUT_DATA_READ(BeConnection*, void* data, AttrList*, AttrList* out,
                                                ULVError* err) {
    g_calls += "DataRead\n";
    auto* r = static_cast<Reader*>(data);
    // next is not advanced here, so a repeated read fails again. The default -1 matches no read.
    if (static_cast<int>(r->next) == g_script.read_fail_at) return fail(err, 1, "fake submit module: read failed");
    Attr* text = nullptr;
    for (int i = 0; out != nullptr && i < out->count; ++i) {
        if (std::strcmp(out->Attributes[i].name, "TEXT") == 0) text = &out->Attributes[i];
    }
    if (text == nullptr) return fail(err, 1, "fake submit module: no TEXT");
    if (r->counted > 0) {
        // Counted pieces are made as they are read, straight into the offered text.
        std::size_t n = static_cast<std::size_t>(g_script.piece_size);
        // Leaves room for the terminator: piece_size 100 into a value_size of 10 gives 9 letters.
        // The rest of the piece is dropped, not carried over to the next read.
        if (text->value_size == 0) n = 0;
        else if (n > static_cast<std::size_t>(text->value_size) - 1) n = text->value_size - 1;
        if (text->value_size > 0) {
            std::memset(text->value, 'a' + static_cast<int>(r->next % 26), n);
            text->value[n] = '\0';
        }
        ++r->next;
        // The 2 comes together with the last piece, not after it: three pieces answer 0, 0, 2, and
        // the caller must use the text of that last read.
        return static_cast<int>(r->next) >= r->counted ? 2 : 0;
    }
    const std::string piece = r->next < r->pieces.size() ? r->pieces[r->next] : "";
    std::snprintf(text->value, text->value_size, "%s", piece.c_str());
    ++r->next;
    return r->next >= r->pieces.size() ? 2 : 0;
}

FAKESUBMIT_EXPORT ULVRC ULVAPI_SYSOUT_DATA_WRITE(BeConnection*, void*, AttrList*, ULVError*) { return 0; }

FAKESUBMIT_EXPORT ULVRC ULVAPI_SYSOUT_DATA_CLOSE(BeConnection*, void* data, AttrList* in, ULVError*) {
    const std::string is_link = value_of(in, "IS_LINK");
    g_calls += "DataClose IS_LINK=" + is_link + "\n";
    // The handle is a calloc'ed Link or a new'ed Reader and carries no mark, so the caller's
    // IS_LINK decides how it is released; each needs the counterpart of its own allocation.
    if (is_link == "Y") {
        std::free(data);
    } else {
        delete static_cast<Reader*>(data);
    }
    return 0;
}


FAKESUBMIT_EXPORT ULVRC ULVAPI_EVENT_ACTION(BeConnection*, const char*, AttrList*, AttrList*, ULVError*) { return 0; }
FAKECM_UNUSED_DATA(EVENT)
FAKECM_UNUSED_DATA(JOB)
