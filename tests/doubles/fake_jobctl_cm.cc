// A control module that acts on single jobs as a test scripts it: JOB "KILL", SYSOUT actions
// (any name, "CLEAR" answered on its own), SHOUT "SEND", JCL "RELEASE", and a JCL data stream
// that hands out scripted pieces and keeps what is written. Every call is recorded with its
// input. Written from the entry-point contract; the control functions are in fake_jobctl_cm.h.
#include "tests/doubles/fake_jobctl_cm.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "runtime/core/ulvapi_conn.h"

// Entry points of a loadable control module that log each job, sysout, shout and JCL call, keep
// its input attributes by kind and return the scripted result. Actions run through action and
// answer, while a JCL stream carries a Reader from open through the reads to close. Script, log
// and kept input are plain globals without a lock, so entry points and control functions have to
// be called one at a time.
#define FAKEJOBCTL_EXPORT extern "C" __attribute__((visibility("default")))

namespace {

FakeJobctlScript g_script;
std::string g_calls;
// Call kind first, then attribute name.
std::map<std::string, std::map<std::string, std::string>> g_inputs;
std::string g_written;
int g_read_size = 0;
// Only its address is used, as a non-null UserData while connected.
int g_data = 0;

// The pieces are fixed when the stream opens, so a script set later does not change them, though
// read_fail_at is looked up at each read.
struct Reader {
    std::vector<std::string> pieces;
    std::size_t next = 0;
};

// Never gives null, so callers can pass the result straight to strcmp or append it. The pointer
// may lead into the list and lives no longer than that.
const char* value_of(const AttrList* list, const char* name) {
    if (list == nullptr || list->Attributes == nullptr) return "";
    for (int i = 0; i < list->count; ++i) {
        const Attr& a = list->Attributes[i];
        if (a.name != nullptr && std::strcmp(a.name, name) == 0) return a.value != nullptr ? a.value : "";
    }
    return "";
}

void keep_input(const char* kind, const AttrList* list) {
    auto& kept = g_inputs[kind];
    // Drops the previous call's attributes, so a name sent only earlier is not reported for this
    // call.
    kept.clear();
    if (list == nullptr || list->Attributes == nullptr) return;
    for (int i = 0; i < list->count; ++i) {
        const Attr& a = list->Attributes[i];
        if (a.name != nullptr) kept[a.name] = a.value != nullptr ? a.value : "";
    }
}

int answer(ULVError* err, int rc) {
    // A result of 0 leaves the error record untouched.
    if (rc != 0 && err != nullptr) {
        err->code = rc;
        std::snprintf(err->text, sizeof err->text, "%s", g_script.error);
    }
    return rc;
}

// The call is logged and its input kept whatever the result, so a test can check refused actions
// too.
int action(const char* object, const char* name, AttrList* in, ULVError* err, int rc) {
    g_calls += std::string(object) + " " + name + "\n";
    keep_input(object, in);
    return answer(err, rc);
}

}  // namespace

FAKEJOBCTL_EXPORT void fakejobctl_reset() {
    g_script = FakeJobctlScript{};
    g_calls.clear();
    g_inputs.clear();
    g_written.clear();
    g_read_size = 0;
}
FAKEJOBCTL_EXPORT void fakejobctl_set(const FakeJobctlScript* script) { g_script = *script; }
FAKEJOBCTL_EXPORT const char* fakejobctl_calls() { return g_calls.c_str(); }
FAKEJOBCTL_EXPORT const char* fakejobctl_input(const char* kind, const char* name) {
    auto k = g_inputs.find(kind);
    // "-" stands for a kind not called since the reset as well as for a missing attribute; an
    // attribute sent with a null value gives an empty text.
    if (k == g_inputs.end()) return "-";
    auto it = k->second.find(name);
    return it != k->second.end() ? it->second.c_str() : "-";
}
FAKEJOBCTL_EXPORT const char* fakejobctl_written() { return g_written.c_str(); }
FAKEJOBCTL_EXPORT int fakejobctl_read_size() { return g_read_size; }

FAKEJOBCTL_EXPORT ULVRC ULVAPI_Init(BeHandle*, int, ULVError*) { return 0; }
FAKEJOBCTL_EXPORT ULVRC ULVAPI_Term(BeHandle*, ULVError*) { return 0; }
FAKEJOBCTL_EXPORT ULVRC ULVAPI_Connect(BeHandle*, BeConnection* connection, AttrList*, ULVError*) {
    g_calls += "Connect\n";
    connection->UserData = &g_data;
    return 0;
}
FAKEJOBCTL_EXPORT ULVRC ULVAPI_Disconnect(BeConnection* connection, ULVError*) {
    g_calls += "Disconnect\n";
    connection->UserData = nullptr;
    return 0;
}
FAKEJOBCTL_EXPORT ULVRC ULVAPI_ReleaseAttr(AttrList* list) {
    g_calls += "ReleaseAttr\n";
    // Names and the array are released with free, so they must come from malloc or its kin.
    // Clearing pointer and count afterwards means a second call on the same list frees nothing.
    for (int i = 0; i < list->count; ++i) std::free(list->Attributes[i].name);
    std::free(list->Attributes);
    list->Attributes = nullptr;
    list->count = 0;
    return 0;
}

FAKEJOBCTL_EXPORT ULVRC ULVAPI_JOB_ACTION(BeConnection*, const char* name, AttrList* in, AttrList*, ULVError* err) {
    // Any name but "KILL" fails with 1, together with the scripted error text.
    return action("JOB", name, in, err, std::strcmp(name, "KILL") == 0 ? g_script.kill_rc : 1);
}

FAKEJOBCTL_EXPORT ULVRC ULVAPI_SYSOUT_ACTION(BeConnection*, const char* name, AttrList* in, AttrList*,
                                             ULVError* err) {
    // Kept under a kind of its own, so a CLEAR does not overwrite the input of the SYSOUT action
    // before it.
    if (std::strcmp(name, "CLEAR") == 0) {
        g_calls += "SYSOUT CLEAR\n";
        keep_input("CLEAR", in);
        return answer(err, g_script.clear_rc);
    }
    return action("SYSOUT", name, in, err, g_script.sysout_rc);
}

FAKEJOBCTL_EXPORT ULVRC ULVAPI_SHOUT_ACTION(BeConnection*, const char* name, AttrList* in, AttrList*, ULVError* err) {
    return action("SHOUT", name, in, err, std::strcmp(name, "SEND") == 0 ? g_script.send_rc : 1);
}

FAKEJOBCTL_EXPORT ULVRC ULVAPI_JCL_ACTION(BeConnection*, const char* name, AttrList* in, AttrList*, ULVError* err) {
    return action("JCL", name, in, err, std::strcmp(name, "RELEASE") == 0 ? g_script.release_rc : 1);
}

FAKEJOBCTL_EXPORT ULVRC ULVAPI_JCL_DATA_OPEN(BeConnection*, void** data, AttrList* in, ULVError* err) {
    g_calls += "JclOpen\n";
    keep_input("JclOpen", in);
    // A failed open makes no Reader and leaves *data unset.
    if (g_script.open_rc != 0) return answer(err, g_script.open_rc);
    auto* r = new Reader;
    for (int i = 0; i < g_script.piece_count; ++i)
        r->pieces.emplace_back(static_cast<std::size_t>(g_script.piece_size), static_cast<char>('a' + i % 26));
    // Left empty when pieces are generated, which skips the splitting below; an empty script text
    // does the same and leaves the Reader without pieces.
    const std::string all = g_script.piece_count > 0 ? std::string() : std::string(g_script.pieces);
    std::size_t start = 0;
    while (!all.empty()) {
        const std::size_t bar = all.find('|', start);
        r->pieces.push_back(all.substr(start, bar == std::string::npos ? std::string::npos : bar - start));
        // The text is never shortened, so this break is what ends the loop: "ab||c" yields "ab",
        // "" and "c".
        if (bar == std::string::npos) break;
        start = bar + 1;
    }
    *data = r;
    return 0;
}

FAKEJOBCTL_EXPORT ULVRC ULVAPI_JCL_DATA_READ(BeConnection*, void* data, AttrList* in, AttrList* out,
                                             ULVError* err) {
    g_calls += "JclRead\n";
    auto* r = static_cast<Reader*>(data);
    if (std::strcmp(value_of(in, "NAVIGATE"), "NEXT") != 0) return answer(err, 1);
    // The position is not advanced on failure, so repeating the read fails again. The default of
    // -1 matches no position.
    if (static_cast<int>(r->next) == g_script.read_fail_at) return answer(err, 1);
    Attr* text = nullptr;
    for (int i = 0; out != nullptr && i < out->count; ++i) {
        if (std::strcmp(out->Attributes[i].name, "TEXT") == 0) text = &out->Attributes[i];
    }
    if (text == nullptr || text->value_size == 0) return answer(err, 1);
    // Keeps the largest size over all reads since the reset, not the latest one.
    if (text->value_size > g_read_size) g_read_size = text->value_size;
    const std::string piece = r->next < r->pieces.size() ? r->pieces[r->next] : "";
    // A piece longer than the buffer is cut to value_size - 1 characters, and the rest is not
    // handed out later because the position moves on.
    std::snprintf(text->value, text->value_size, "%s", piece.c_str());
    ++r->next;
    // The last piece itself comes with 2: two pieces give 0, then 2. Without pieces the first read
    // gives an empty text and 2.
    return r->next >= r->pieces.size() ? 2 : 0;
}

FAKEJOBCTL_EXPORT ULVRC ULVAPI_JCL_DATA_WRITE(BeConnection*, void*, AttrList* in, ULVError* err) {
    g_calls += "JclWrite\n";
    // Appended before the result is chosen, so the text of a failing write is kept as well.
    g_written += value_of(in, "TEXT");
    // A scripted 2 is returned without filling the error record, unlike other non-zero results.
    return g_script.write_rc == 2 ? 2 : answer(err, g_script.write_rc);
}

FAKEJOBCTL_EXPORT ULVRC ULVAPI_JCL_DATA_CLOSE(BeConnection*, void* data, AttrList* in, ULVError* err) {
    g_calls += std::string("JclClose ") + value_of(in, "OPEN_MODE") + " " + value_of(in, "CLOSE_MODE") + "\n";
    // The Reader is gone even when close_rc reports a failure, so the same stream must not be
    // closed again.
    delete static_cast<Reader*>(data);
    return answer(err, g_script.close_rc);
}
