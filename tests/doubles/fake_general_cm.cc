// A control module for the general-request tests, written from the entry-point contract: the
// data streams of GENERAL and LIST, the ACTION of ACT and the FIPS object, scripted by the test
// through fake_general_cm.h.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>

#include "runtime/core/ulvapi_conn.h"
#include "tests/doubles/fake_general_cm.h"

// Entry points of a loadable control module that answer from one script held for the whole process
// and log the calls they get. A test resets the state and sets the script, the agent then opens,
// reads and closes streams or sends actions, and the test reads the log and the last input text.
// The script is consulted at call time, so it has to be set before the calls it is to steer. Only
// the read position belongs to one stream: it lives in a Stream made by open and deleted by close.
#define FAKEGEN_EXPORT extern "C" __attribute__((visibility("default")))

namespace {

// The mutex is allocated once and never destroyed, so a call that arrives while the process exits
// still finds it. The script, the log and the input text are held the same way.
std::mutex& lock() {
    static auto& m = *new std::mutex;
    return m;
}
FakeGeneralScript& script() {
    static auto& s = *new FakeGeneralScript;
    return s;
}
std::string& calls() {
    static auto& c = *new std::string;
    return c;
}
std::string& input() {
    static auto& t = *new std::string;
    return t;
}

// Takes the lock itself, and std::mutex is not recursive, so a caller must not hold lock() here.
void note(const std::string& line) {
    std::lock_guard<std::mutex> g(lock());
    calls() += line + "\n";
}

// Gives a pointer into the list, through which answer writes its text. Entries without a name are
// skipped and the first match wins.
Attr* find(AttrList* list, const char* name) {
    if (list == nullptr) return nullptr;
    for (int i = 0; i < list->count; ++i) {
        if (list->Attributes[i].name != nullptr && std::strcmp(list->Attributes[i].name, name) == 0)
            return &list->Attributes[i];
    }
    return nullptr;
}

// A missing attribute and one with a null value both give an empty text, so the log then shows
// "OPEN_MODE=" with nothing behind it.
std::string value(AttrList* list, const char* name) {
    Attr* a = find(list, name);
    return a != nullptr && a->value != nullptr ? a->value : "";
}

// Puts text into the TEXT area the agent gave (cut to its room).
void answer(AttrList* out, const std::string& text) {
    Attr* a = find(out, "TEXT");
    // The size test also keeps the subtraction below from wrapping at zero.
    if (a == nullptr || a->value == nullptr || a->value_size == 0) return;
    // One byte is kept for the NUL: with value_size 5, "abcdef" is stored as "abcd".
    const std::size_t room = a->value_size - 1u;
    const std::size_t n = text.size() < room ? text.size() : room;
    std::memcpy(a->value, text.data(), n);
    a->value[n] = '\0';
}

struct Stream {
    std::string object;
    int read = 0;
};

std::string piece(int i) {
    const FakeGeneralScript& s = script();
    // Generated pieces take precedence over the text: with piece_count 3 and piece_size 4, piece 1
    // is "bbbb". The letters start again at 'a' with piece 26.
    if (s.piece_count > 0) {
        if (i >= s.piece_count) return "";
        return std::string(static_cast<std::size_t>(s.piece_size), static_cast<char>('a' + i % 26));
    }
    std::string all = s.pieces;
    int at = 0;
    std::size_t from = 0;
    // For "ab||c" this gives "ab", "" and "c" for 0 to 2, and "" beyond. An empty piece therefore
    // looks like the end, and the caller has to compare the index with pieces().
    while (true) {
        const std::size_t bar = all.find('|', from);
        if (at == i) return all.substr(from, bar == std::string::npos ? std::string::npos : bar - from);
        if (bar == std::string::npos) return "";
        from = bar + 1;
        ++at;
    }
}

int pieces() {
    const FakeGeneralScript& s = script();
    if (s.piece_count > 0) return s.piece_count;
    if (s.pieces[0] == '\0') return 0;
    // One more piece than there are bars, so "ab||c" counts 3; an empty text was already answered
    // with 0.
    int n = 1;
    for (const char* p = s.pieces; *p != '\0'; ++p) n += *p == '|' ? 1 : 0;
    return n;
}

ULVRC open(const char* object, void** data, AttrList* in, ULVError* err) {
    note(std::string(object) + " DataOpen OPEN_MODE=" + value(in, "OPEN_MODE"));
    {
        std::lock_guard<std::mutex> g(lock());
        input() = value(in, "TEXT");
    }
    // A scripted failure creates no Stream and leaves *data as it was, so there is nothing to
    // close.
    if (script().open_rc != 0) {
        err->code = script().open_rc;
        std::snprintf(err->text, sizeof err->text, "fake module: cannot open %s", object);
        return script().open_rc;
    }
    *data = new Stream{object, 0};
    return 0;
}

ULVRC read(void* data, AttrList* out) {
    auto* s = static_cast<Stream*>(data);
    Attr* a = find(out, "TEXT");
    note(s->object + " DataRead room=" + std::to_string(a != nullptr && a->value_size > 0 ? a->value_size - 1 : 0));
    // The count goes on past the last piece, so each further read gets the end answer again.
    const int i = s->read++;
    if (i < pieces()) {
        answer(out, piece(i));
        return 0;
    }
    // The end is a read of its own: with two pieces, reads one and two return 0 and the third
    // returns end_rc.
    answer(out, script().end_text);
    return script().end_rc;
}

ULVRC close(void* data, AttrList* in) {
    auto* s = static_cast<Stream*>(data);
    // Logged before the delete because the line needs the object name from the Stream.
    note(s->object + " DataClose CLOSE_MODE=" + value(in, "CLOSE_MODE"));
    delete s;
    return 0;
}

// The scripted FIPS answer of a module: rc and an optional error text.
int fips_rc(const char* module, std::string* text) {
    // The added bars let every entry be found as "|NAME=", the first and last included, so module
    // "AB" does not match inside "XAB=1".
    const std::string all = std::string("|") + script().fips + "|";
    const std::string key = std::string("|") + module + "=";
    const std::size_t at = all.find(key);
    if (at == std::string::npos) return 0;
    const std::size_t from = at + key.size();
    // With "A=0|B=8:not ready", module B gets the entry "8:not ready"; the text is what follows
    // the colon, and atoi stops at the colon and gives 8.
    const std::string entry = all.substr(from, all.find('|', from) - from);
    const std::size_t colon = entry.find(':');
    if (colon != std::string::npos) *text = entry.substr(colon + 1);
    return std::atoi(entry.c_str());
}

}  // namespace

FAKEGEN_EXPORT void fakegeneral_reset() {
    std::lock_guard<std::mutex> g(lock());
    script() = FakeGeneralScript{};
    calls().clear();
    input().clear();
}
FAKEGEN_EXPORT void fakegeneral_set(const FakeGeneralScript* s) {
    std::lock_guard<std::mutex> g(lock());
    // Copies the whole struct, so the caller's script may go away after the call.
    script() = *s;
}
// Points into the live log, so copy the text before the next logged call or reset.
FAKEGEN_EXPORT const char* fakegeneral_calls() { return calls().c_str(); }
FAKEGEN_EXPORT const char* fakegeneral_input() { return input().c_str(); }

FAKEGEN_EXPORT ULVRC ULVAPI_Init(BeHandle*, int, ULVError*) { return 0; }
FAKEGEN_EXPORT ULVRC ULVAPI_Term(BeHandle*, ULVError*) { return 0; }
FAKEGEN_EXPORT ULVRC ULVAPI_Connect(BeHandle*, BeConnection* connection, AttrList*, ULVError*) {
    note(std::string("Connect ") + connection->BackEndName);
    return 0;
}
FAKEGEN_EXPORT ULVRC ULVAPI_Disconnect(BeConnection* connection, ULVError*) {
    note(std::string("Disconnect ") + connection->BackEndName);
    return 0;
}

// OBJ is used twice: pasted into the entry point names and turned into the string that starts the
// log lines. Writes are accepted without being logged or kept.
#define FAKEGEN_STREAM(OBJ)                                                                                    \
    FAKEGEN_EXPORT ULVRC ULVAPI_##OBJ##_DATA_OPEN(BeConnection*, void** data, AttrList* in, ULVError* err) {     \
        return open(#OBJ, data, in, err);                                                                      \
    }                                                                                                          \
    FAKEGEN_EXPORT ULVRC ULVAPI_##OBJ##_DATA_READ(BeConnection*, void* data, AttrList*, AttrList* out,          \
                                                  ULVError*) {                                                 \
        return read(data, out);                                                                                \
    }                                                                                                          \
    FAKEGEN_EXPORT ULVRC ULVAPI_##OBJ##_DATA_WRITE(BeConnection*, void*, AttrList*, ULVError*) { return 0; }    \
    FAKEGEN_EXPORT ULVRC ULVAPI_##OBJ##_DATA_CLOSE(BeConnection*, void* data, AttrList* in, ULVError*) {        \
        return close(data, in);                                                                                \
    }

FAKEGEN_STREAM(GENERAL)
FAKEGEN_STREAM(LIST)

FAKEGEN_EXPORT ULVRC ULVAPI_GENERAL_ACTION(BeConnection*, const char*, AttrList*, AttrList*, ULVError*) {
    note("GENERAL ACTION");
    return 0;
}

FAKEGEN_EXPORT ULVRC ULVAPI_ACT_ACTION(BeConnection*, const char*, AttrList* in, AttrList* out, ULVError*) {
    note("ACT ACTION");
    {
        std::lock_guard<std::mutex> g(lock());
        // Replaces the text kept by an earlier DataOpen, as both share one input store.
        input() = value(in, "TEXT");
    }
    answer(out, script().action_text);
    return 0;
}

FAKEGEN_EXPORT ULVRC ULVAPI_FIPS_ACTION(BeConnection* connection, const char* action, AttrList* in, AttrList*,
                                        ULVError* err) {
    note(std::string("FIPS ") + action + " " + connection->BackEndName + " MODE=" + value(in, "MODE"));
    std::string text;
    const int rc = fips_rc(connection->BackEndName, &text);
    // The text, not the result, decides whether the error record is filled: "NAME=8" returns 8 and
    // leaves the record untouched.
    if (!text.empty()) {
        err->code = rc;
        std::snprintf(err->text, sizeof err->text, "%s", text.c_str());
    }
    return rc;
}
