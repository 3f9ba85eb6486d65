// A control module for the agent's module-binding tests, written from the entry-point contract.
// One source, several builds: FAKECM_OPTIONAL exports ReleaseAttr, Shutdown and
// Extended_Length, FAKECM_NO_TERM leaves out the required Term.
//
// The test's agent directory (the current directory) steers it through "FAKECM.script", lines
// "KEY value": INIT_RC, CONNECT_RC, DISCONNECT_RC (numbers, default 0), SHUTDOWN_FAILS, EXTENDED_LENGTH (the
// text Extended_Length returns; "-" for an empty text), READ_PIECES (DataRead answers 0 that
// many times before 2). Every call is appended to "FAKECM.calls" as one line: the call's name,
// then " name=value" for each attribute of its input list.
//
// Objects: FULL (all five operations), NOOPEN (ACTION, DATA_READ), NOACT (DATA_OPEN,
// DATA_CLOSE), NOCLOSE (ACTION, DATA_OPEN), NORW (ACTION, DATA_OPEN, DATA_CLOSE); with
// FAKECM_OPTIONAL also EVENT, JOB, SYSOUT and PING with all five, and LIST, whose data stream
// answers the script's "LIST_LINE text" lines in order, one per read into the output TEXT: 0
// while more follow, 2 (end of stream) with the last one, or with an empty text when there are
// none. LIST_OPEN_RC n makes its DataOpen fail with n.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "runtime/core/ulvapi_conn.h"

#define FAKECM_EXPORT extern "C" __attribute__((visibility("default")))

namespace {

std::string setting(const char* key) {
    std::FILE* f = std::fopen("FAKECM.script", "r");
    if (f == nullptr) return "";
    char line[512];
    std::string found;
    const std::size_t n = std::strlen(key);
    while (std::fgets(line, sizeof line, f) != nullptr) {
        if (std::strncmp(line, key, n) == 0 && line[n] == ' ') {
            found = line + n + 1;
            while (!found.empty() && (found.back() == '\n' || found.back() == '\r')) found.pop_back();
        }
    }
    std::fclose(f);
    return found;
}

int number(const char* key) { return std::atoi(setting(key).c_str()); }


void record(const char* call, const AttrList* list) {
    std::FILE* f = std::fopen("FAKECM.calls", "a");
    if (f == nullptr) return;
    std::fputs(call, f);
    if (list != nullptr && list->Attributes != nullptr) {
        for (int i = 0; i < list->count; ++i) {
            const Attr& a = list->Attributes[i];
            std::fprintf(f, " %s=%s", a.name != nullptr ? a.name : "", a.value != nullptr ? a.value : "");
        }
    }
    std::fputc('\n', f);
    std::fclose(f);
}

ULVRC failing(int rc, ULVError* err, const char* what) {
    if (rc != 0 && err != nullptr) {
        err->code = rc;
        std::snprintf(err->text, sizeof err->text, "fake module: %s failed", what);
    }
    return rc;
}

int g_pieces_left = 0;
int g_data = 0;

}  // namespace

FAKECM_EXPORT ULVRC ULVAPI_Init(BeHandle*, int, ULVError* err) {
    record("Init", nullptr);
    return failing(number("INIT_RC"), err, "Init");
}

#ifndef FAKECM_NO_TERM
FAKECM_EXPORT ULVRC ULVAPI_Term(BeHandle*, ULVError*) {
    record("Term", nullptr);
    return 0;
}
#endif

FAKECM_EXPORT ULVRC ULVAPI_Connect(BeHandle*, BeConnection* connection, AttrList* request, ULVError* err) {
    record("Connect", request);
    record("ConnectParams", &connection->Attributes);
    const int rc = number("CONNECT_RC");
    if (rc == 0) connection->UserData = &g_data;
    return failing(rc, err, "Connect");
}

FAKECM_EXPORT ULVRC ULVAPI_Disconnect(BeConnection* connection, ULVError* err) {
    record("Disconnect", &connection->Attributes);
    connection->UserData = nullptr;
    return failing(number("DISCONNECT_RC"), err, "Disconnect");
}

#ifdef FAKECM_OPTIONAL
FAKECM_EXPORT ULVRC ULVAPI_ReleaseAttr(AttrList* list) {
    record("ReleaseAttr", list);
    return 0;
}

// SHUTDOWN_FAILS n: the first n shutdowns recorded in FAKECM.calls fail with 3.
FAKECM_EXPORT ULVRC ULVAPI_Shutdown() {
    int earlier = 0;
    if (std::FILE* f = std::fopen("FAKECM.calls", "r")) {
        char line[512];
        while (std::fgets(line, sizeof line, f) != nullptr) {
            if (std::strncmp(line, "Shutdown", 8) == 0) ++earlier;
        }
        std::fclose(f);
    }
    record("Shutdown", nullptr);
    return earlier < number("SHUTDOWN_FAILS") ? 3 : 0;
}

FAKECM_EXPORT const char* ULVAPI_Extended_Length() {
    static std::string text;
    text = setting("EXTENDED_LENGTH");
    if (text == "-") text.clear();
    record("Extended_Length", nullptr);
    return text.c_str();
}
#endif

#define FAKECM_ACTION(OBJ)                                                                        \
    FAKECM_EXPORT ULVRC ULVAPI_##OBJ##_ACTION(BeConnection*, const char*, AttrList* in, AttrList*, \
                                              ULVError*) {                                        \
        record(#OBJ "_ACTION", in);                                                                \
        return 0;                                                                                  \
    }
#define FAKECM_OPEN(OBJ)                                                                               \
    FAKECM_EXPORT ULVRC ULVAPI_##OBJ##_DATA_OPEN(BeConnection*, void** data, AttrList* in, ULVError*) { \
        record(#OBJ "_DATA_OPEN", in);                                                                  \
        g_pieces_left = number("READ_PIECES");                                                          \
        *data = std::malloc(8);                                                                         \
        return 0;                                                                                       \
    }
#define FAKECM_READ(OBJ)                                                                             \
    FAKECM_EXPORT ULVRC ULVAPI_##OBJ##_DATA_READ(BeConnection*, void*, AttrList* in, AttrList*,      \
                                                 ULVError*) {                                        \
        record(#OBJ "_DATA_READ", in);                                                                \
        return g_pieces_left-- > 0 ? 0 : 2;                                                           \
    }
#define FAKECM_WRITE(OBJ)                                                                                \
    FAKECM_EXPORT ULVRC ULVAPI_##OBJ##_DATA_WRITE(BeConnection*, void*, AttrList* in, ULVError*) {        \
        record(#OBJ "_DATA_WRITE", in);                                                                   \
        return 0;                                                                                         \
    }
#define FAKECM_CLOSE(OBJ)                                                                                  \
    FAKECM_EXPORT ULVRC ULVAPI_##OBJ##_DATA_CLOSE(BeConnection*, void* data, AttrList* in, ULVError*) {     \
        record(#OBJ "_DATA_CLOSE", in);                                                                     \
        std::free(data);                                                                                    \
        return 0;                                                                                           \
    }

FAKECM_ACTION(FULL)
FAKECM_OPEN(FULL)
FAKECM_READ(FULL)
FAKECM_WRITE(FULL)
FAKECM_CLOSE(FULL)
FAKECM_ACTION(NOOPEN)
FAKECM_READ(NOOPEN)
FAKECM_OPEN(NOACT)
FAKECM_CLOSE(NOACT)
FAKECM_ACTION(NOCLOSE)
FAKECM_OPEN(NOCLOSE)
FAKECM_ACTION(NORW)
FAKECM_OPEN(NORW)
FAKECM_CLOSE(NORW)

#ifdef FAKECM_OPTIONAL
#define FAKECM_OBJECT(OBJ) FAKECM_ACTION(OBJ) FAKECM_OPEN(OBJ) FAKECM_READ(OBJ) FAKECM_WRITE(OBJ) FAKECM_CLOSE(OBJ)
FAKECM_OBJECT(EVENT)
FAKECM_OBJECT(JOB)
FAKECM_OBJECT(SYSOUT)
FAKECM_OBJECT(PING)

namespace {

// Every value of the key, in the script's order.
std::vector<std::string> settings(const char* key) {
    std::vector<std::string> out;
    std::FILE* f = std::fopen("FAKECM.script", "r");
    if (f == nullptr) return out;
    char line[2048];
    const std::size_t n = std::strlen(key);
    while (std::fgets(line, sizeof line, f) != nullptr) {
        if (std::strncmp(line, key, n) != 0 || line[n] != ' ') continue;
        std::string value = line + n + 1;
        while (!value.empty() && (value.back() == '\n' || value.back() == '\r')) value.pop_back();
        out.push_back(value);
    }
    std::fclose(f);
    return out;
}

std::vector<std::string> g_list_lines;
std::size_t g_list_next = 0;
}  // namespace

FAKECM_ACTION(LIST)
FAKECM_WRITE(LIST)
FAKECM_CLOSE(LIST)

FAKECM_EXPORT ULVRC ULVAPI_LIST_DATA_OPEN(BeConnection*, void** data, AttrList* in, ULVError* err) {
    record("LIST_DATA_OPEN", in);
    const int rc = number("LIST_OPEN_RC");
    if (rc != 0) return failing(rc, err, "LIST open");
    g_list_lines = settings("LIST_LINE");
    g_list_next = 0;
    *data = std::malloc(8);
    return 0;
}

FAKECM_EXPORT ULVRC ULVAPI_LIST_DATA_READ(BeConnection*, void*, AttrList* in, AttrList* out, ULVError* err) {
    record("LIST_DATA_READ", in);
    Attr* text = nullptr;
    for (int i = 0; out != nullptr && i < out->count; ++i) {
        if (std::strcmp(out->Attributes[i].name, "TEXT") == 0) text = &out->Attributes[i];
    }
    if (text == nullptr || text->value == nullptr) return failing(1, err, "LIST read without TEXT");
    const std::string line = g_list_next < g_list_lines.size() ? g_list_lines[g_list_next++] : "";
    std::snprintf(text->value, text->value_size, "%s", line.c_str());
    return g_list_next < g_list_lines.size() ? 0 : 2;
}
#endif
