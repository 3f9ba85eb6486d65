// A control module for the command-line client's tests, written from the entry-point contract:
// the job's actions, its output stream, job events and the GENERAL object, scripted by the test
// through fake_cli_cm.h.
#include "tests/doubles/fake_cli_cm.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <string>

#include "runtime/core/ulvapi_conn.h"

// C linkage keeps the names unmangled, so a lookup by name in the loaded module finds them, and
// the visibility attribute exports them even in a build that hides symbols by default.
#define FAKECLI_EXPORT extern "C" __attribute__((visibility("default")))

namespace {

// The shared state sits in heap objects that are never destroyed, so a call arriving while the
// process exits still finds them. The mutex is not recursive: code holding it must not call note
// or remember, which take it themselves.
std::mutex& lock() {
    static auto& m = *new std::mutex;
    return m;
}
FakeCliScript& script() {
    static auto& s = *new FakeCliScript;
    return s;
}
std::string& calls() {
    static auto& c = *new std::string;
    return c;
}
std::map<std::string, std::string>& inputs() {
    static auto& m = *new std::map<std::string, std::string>;
    return m;
}
// Index of the next status for TRACK. It moves only when track_rc is 0, and fakecli_set leaves it
// alone, so after earlier TRACKs a new script's statuses start from the beginning only once
// fakecli_reset has run.
int g_tracks = 0;

void note(const std::string& line) {
    std::lock_guard<std::mutex> g(lock());
    calls() += line + "\n";
}

Attr* find(AttrList* list, const char* name) {
    if (list == nullptr || list->Attributes == nullptr) return nullptr;
    for (int i = 0; i < list->count; ++i) {
        if (list->Attributes[i].name != nullptr && std::strcmp(list->Attributes[i].name, name) == 0)
            return &list->Attributes[i];
    }
    return nullptr;
}

std::string value(AttrList* list, const char* name) {
    Attr* a = find(list, name);
    return a != nullptr && a->value != nullptr ? a->value : "";
}

// Inputs are stored per call name, so a repeated call overwrites the earlier ones, while the log
// gains a line each time. With listed false the caller writes its own log line.
void remember(const std::string& call, AttrList* in, bool listed = true) {
    std::string all;
    for (int i = 0; in != nullptr && in->Attributes != nullptr && i < in->count; ++i) {
        if (!all.empty()) all += ' ';
        all += std::string(in->Attributes[i].name) + "=" + (in->Attributes[i].value ? in->Attributes[i].value : "");
    }
    std::lock_guard<std::mutex> g(lock());
    inputs()[call] = all;
    if (listed) calls() += call + "\n";
}

// Writes into the area the agent gave, cut to its room.
bool put(AttrList* out, const char* name, const std::string& text) {
    Attr* a = find(out, name);
    if (a == nullptr || a->value == nullptr || a->value_size == 0) return false;
    // One byte is kept for the terminator: with value_size 4, "hello" becomes "hel".
    const std::size_t room = a->value_size - 1u;
    const std::size_t n = text.size() < room ? text.size() : room;
    std::memcpy(a->value, text.data(), n);
    a->value[n] = '\0';
    return true;
}

// A new list in the module's own storage: copies of every attribute and one more.
void add(AttrList* out, const char* name, const std::string& text) {
    const int n = out->count + 1;
    auto* attrs = static_cast<Attr*>(std::calloc(static_cast<std::size_t>(n), sizeof(Attr)));
    auto copy = [](Attr* to, const char* nm, const char* val) {
        const std::size_t a = std::strlen(nm) + 1;
        const std::size_t b = std::strlen(val) + 1;
        // Name and value share one block that starts at the name, so ULVAPI_ReleaseAttr frees just
        // the name. For "RC" and "0" the block has 3 + 2 bytes and the value starts at offset 3.
        char* block = static_cast<char*>(std::malloc(a + b));
        std::memcpy(block, nm, a);
        std::memcpy(block + a, val, b);
        to->name = block;
        to->value = block + a;
        to->value_size = static_cast<std::uint16_t>(b);
    };
    for (int i = 0; i < out->count; ++i) copy(&attrs[i], out->Attributes[i].name, out->Attributes[i].value);
    copy(&attrs[n - 1], name, text.c_str());
    out->Attributes = attrs;
    out->count = n;
    out->current = 0;
}

ULVRC result(int rc, ULVError* err) {
    if (rc != 0 && err != nullptr) {
        err->code = rc;
        std::snprintf(err->text, sizeof err->text, "%s", script().error);
    }
    return rc;
}

// Walks the pieces between bars. From "2|3|5", index 1 gives "3"; index 7 gives "5" when
// last_repeats is set and "" otherwise.
std::string nth(const char* all, int i, bool last_repeats) {
    std::string s = all;
    std::size_t from = 0;
    for (int at = 0;; ++at) {
        const std::size_t bar = s.find('|', from);
        if (at == i || (bar == std::string::npos && last_repeats))
            return s.substr(from, bar == std::string::npos ? std::string::npos : bar - from);
        if (bar == std::string::npos) return "";
        from = bar + 1;
    }
}

// An empty text has no pieces, but "a|" has two, the second one empty.
int count(const char* all) {
    if (all[0] == '\0') return 0;
    int n = 1;
    for (const char* p = all; *p != '\0'; ++p) n += *p == '|' ? 1 : 0;
    return n;
}

// The handle DataOpen gives out; each open gets its own read position, so a reopened stream starts
// again at the first piece.
struct Stream {
    int read = 0;
};

}  // namespace

// Brings back the struct's defaults, not a blank script, so it belongs before fakecli_set; called
// after, it would discard the test's script.
FAKECLI_EXPORT void fakecli_reset() {
    std::lock_guard<std::mutex> g(lock());
    script() = FakeCliScript{};
    calls().clear();
    inputs().clear();
    g_tracks = 0;
}
FAKECLI_EXPORT void fakecli_set(const FakeCliScript* s) {
    std::lock_guard<std::mutex> g(lock());
    script() = *s;
}
FAKECLI_EXPORT const char* fakecli_calls() { return calls().c_str(); }
FAKECLI_EXPORT const char* fakecli_input(const char* call) {
    std::lock_guard<std::mutex> g(lock());
    // The text is kept in one static string, so the pointer holds until the next fakecli_input; a
    // test that compares two calls must copy the first.
    static auto& last = *new std::string;
    auto it = inputs().find(call);
    last = it == inputs().end() ? "" : it->second;
    return last.c_str();
}

FAKECLI_EXPORT ULVRC ULVAPI_Init(BeHandle*, int, ULVError*) { return 0; }
FAKECLI_EXPORT ULVRC ULVAPI_Term(BeHandle*, ULVError*) { return 0; }
FAKECLI_EXPORT ULVRC ULVAPI_Connect(BeHandle*, BeConnection*, AttrList*, ULVError*) {
    note("Connect");
    return 0;
}
FAKECLI_EXPORT ULVRC ULVAPI_Disconnect(BeConnection*, ULVError*) {
    note("Disconnect");
    return 0;
}
// Expects a list built by add: the array and the names come from the C heap, and each value lies
// inside its name's block. The list object itself stays with the caller and is only emptied.
FAKECLI_EXPORT ULVRC ULVAPI_ReleaseAttr(AttrList* list) {
    note("ReleaseAttr");
    for (int i = 0; list != nullptr && list->Attributes != nullptr && i < list->count; ++i)
        std::free(list->Attributes[i].name);
    if (list != nullptr) {
        std::free(list->Attributes);
        *list = AttrList{};
    }
    return 0;
}

FAKECLI_EXPORT ULVRC ULVAPI_JOB_ACTION(BeConnection*, const char* action, AttrList* in, AttrList* out,
                                       ULVError* err) {
    const std::string a = action;
    remember("JOB " + a, in);
    const FakeCliScript& s = script();
    if (a == "SUBMIT") {
        if (s.submit_rc == 0 && s.procid[0] != '\0') put(out, "PROCID", s.procid);
        return result(s.submit_rc, err);
    }
    if (a == "TRACK") {
        // A failing TRACK uses up no status. With "3|5" the first successful TRACK answers 3 and
        // later ones 5.
        if (s.track_rc == 0) put(out, "JOBSTATUS", nth(s.statuses, g_tracks++, true));
        return result(s.track_rc, err);
    }
    if (a == "KILL") return result(s.kill_rc, err);
    if (a == "STATISTICS") {
        if (s.stats_rc == 0) {
            put(out, "EXITSTATUS", "E");
            // A job parameter FAKECLI_EXITCODE stands in for the script, for runs in another process.
            const std::string given = value(in, "FAKECLI_EXITCODE");
            if (!given.empty())
                put(out, "EXITCODE", given);
            else if (s.exitcode[0] != '\0')
                put(out, "EXITCODE", s.exitcode);
        }
        return result(s.stats_rc, err);
    }
    if (a == "DELETE") return result(s.delete_rc, err);
    return result(1, err);
}

FAKECLI_EXPORT ULVRC ULVAPI_EVENT_ACTION(BeConnection*, const char* action, AttrList* in, AttrList*,
                                         ULVError* err) {
    remember(std::string("EVENT ") + action, in);
    return result(script().event_rc, err);
}

FAKECLI_EXPORT ULVRC ULVAPI_GENERAL_ACTION(BeConnection*, const char* action, AttrList* in, AttrList* out,
                                           ULVError* err) {
    remember(std::string("GENERAL ") + action, in);
    const FakeCliScript& s = script();
    if (s.action_rc != 0) return result(s.action_rc, err);
    put(out, "TEXT", s.text);
    for (int i = 0; i < count(s.outputs); ++i) {
        const std::string pair = nth(s.outputs, i, false);
        // Only the first '=' splits, so "A=b=c" gives A the value "b=c"; without one the whole
        // piece is the name and the value is empty.
        const std::size_t eq = pair.find('=');
        const std::string name = pair.substr(0, eq);
        const std::string v = eq == std::string::npos ? "" : pair.substr(eq + 1);
        if (!put(out, name.c_str(), v)) add(out, name.c_str(), v);
    }
    return 0;
}

FAKECLI_EXPORT ULVRC ULVAPI_SYSOUT_DATA_OPEN(BeConnection*, void** data, AttrList* in, ULVError* err) {
    remember("SYSOUT DataOpen", in, false);
    note("SYSOUT DataOpen OPEN_MODE=" + value(in, "OPEN_MODE"));
    if (script().open_rc != 0) return result(script().open_rc, err);
    *data = new Stream{};
    return 0;
}
FAKECLI_EXPORT ULVRC ULVAPI_SYSOUT_DATA_READ(BeConnection*, void* data, AttrList* in, AttrList* out,
                                             ULVError* err) {
    auto* st = static_cast<Stream*>(data);
    Attr* a = find(out, "TEXT");
    note("SYSOUT DataRead room=" + std::to_string(a != nullptr && a->value_size > 0 ? a->value_size - 1 : 0) +
         " NAVIGATE=" + value(in, "NAVIGATE"));
    // The position moves before the failure check, so a failing read uses up its piece: with
    // "a|b|c" and read_fail_at 1 the reads give "a", a failure, then "c" with 2.
    const int i = st->read++;
    if (i == script().read_fail_at) return result(1, err);
    const int n = count(script().sysout);
    put(out, "TEXT", nth(script().sysout, i, false));
    // With no scripted output the first read already gives an empty text and 2.
    return i + 1 < n ? 0 : 2;
}
FAKECLI_EXPORT ULVRC ULVAPI_SYSOUT_DATA_WRITE(BeConnection*, void*, AttrList*, ULVError*) { return 0; }
FAKECLI_EXPORT ULVRC ULVAPI_SYSOUT_DATA_CLOSE(BeConnection*, void* data, AttrList* in, ULVError*) {
    note("SYSOUT DataClose CLOSE_MODE=" + value(in, "CLOSE_MODE"));
    delete static_cast<Stream*>(data);
    return 0;
}
