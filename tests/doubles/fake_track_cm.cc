// A control module that tracks jobs as a test scripts it: TRACK answers per order number with a
// status, a run-time property and a module status (written into the tracker's areas, or as an
// item array of its own), or with a failure; TRACK_INIT, TRACK_TERM and DELETE answer as set;
// STATISTICS reports the values of the job's record it is given.
// Written from the entry-point contract; the control functions are in fake_track_cm.h.
#include "tests/doubles/fake_track_cm.h"

#include <fcntl.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>

#include "runtime/core/ulvapi_conn.h"
#include "tests/doubles/fake_cm_unused.h"

#define FAKETRACK_EXPORT extern "C" __attribute__((visibility("default")))

namespace {

std::map<std::string, FakeTrackAnswer> g_answers;
FakeTrackAnswer g_default;
int g_init_rc = 0;
int g_connect_rc = 0;
std::string g_calls;
int g_data = 0;

const char* value_of(const AttrList* list, const char* name) {
    if (list == nullptr || list->Attributes == nullptr) return "";
    for (int i = 0; i < list->count; ++i) {
        const Attr& a = list->Attributes[i];
        if (a.name != nullptr && std::strcmp(a.name, name) == 0) return a.value != nullptr ? a.value : "";
    }
    return "";
}

std::int64_t real_us() {
    timespec t{};
    ::clock_gettime(CLOCK_REALTIME, &t);
    return static_cast<std::int64_t>(t.tv_sec) * 1000000 + t.tv_nsec / 1000;
}

// For tests that run the module in processes of their own: with FAKETRACK_RECORD naming a file,
// every TRACK takes FAKETRACK_TRACK_MS milliseconds and appends one line
// "TRACK <orderno> <pid> <start us> <end us>" to it (one write on an append descriptor).
void record_track(const char* orderno) {
    const char* path = std::getenv("FAKETRACK_RECORD");
    if (path == nullptr || path[0] == '\0') return;
    const std::int64_t start = real_us();
    const char* ms = std::getenv("FAKETRACK_TRACK_MS");
    if (ms != nullptr) ::usleep(static_cast<useconds_t>(std::atoi(ms)) * 1000);
    char line[256];
    const int n = std::snprintf(line, sizeof line, "TRACK %s %d %lld %lld\n", orderno, static_cast<int>(::getpid()),
                                static_cast<long long>(start), static_cast<long long>(real_us()));
    const int fd = ::open(path, O_WRONLY | O_APPEND | O_CREAT, 0644);
    if (fd < 0) return;
    if (::write(fd, line, static_cast<std::size_t>(n)) != n) std::fprintf(stderr, "fake track module: record lost\n");
    ::close(fd);
}

const FakeTrackAnswer& answer_for(const char* orderno) {
    auto it = g_answers.find(orderno);
    return it != g_answers.end() ? it->second : g_default;
}

void put(Attr& a, const char* value) {
    if (a.value != nullptr && a.value_size > 0) std::snprintf(a.value, a.value_size, "%s", value);
}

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

FAKETRACK_EXPORT void faketrack_reset() {
    g_answers.clear();
    g_default = FakeTrackAnswer{};
    g_init_rc = 0;
    g_connect_rc = 0;
    g_calls.clear();
}

FAKETRACK_EXPORT void faketrack_set(const char* orderno, const FakeTrackAnswer* answer) {
    if (orderno == nullptr) {
        g_default = *answer;
    } else {
        g_answers[orderno] = *answer;
    }
}

FAKETRACK_EXPORT void faketrack_set_init_rc(int rc) { g_init_rc = rc; }
FAKETRACK_EXPORT void faketrack_set_connect_rc(int rc) { g_connect_rc = rc; }
FAKETRACK_EXPORT const char* faketrack_calls() { return g_calls.c_str(); }

FAKETRACK_EXPORT ULVRC ULVAPI_Init(BeHandle*, int, ULVError*) { return 0; }
FAKETRACK_EXPORT ULVRC ULVAPI_Term(BeHandle*, ULVError*) { return 0; }

// As the control modules do, a request that names no type of its own is taken for a job's and
// needs the job's order number to find the job's account.
FAKETRACK_EXPORT ULVRC ULVAPI_Connect(BeHandle*, BeConnection* connection, AttrList* request, ULVError* err) {
    g_calls += "Connect\n";
    if (g_connect_rc != 0) return fail(err, g_connect_rc, "fake track module: no connection");
    if (value_of(request, "REQTYPE")[0] == '\0' && value_of(request, "ORDERNO")[0] == '\0')
        return fail(err, 1, "Failed to get connection profile: The keyword 'ORDERNO' is mandatory.");
    connection->UserData = &g_data;
    return 0;
}

FAKETRACK_EXPORT ULVRC ULVAPI_Disconnect(BeConnection* connection, ULVError*) {
    g_calls += "Disconnect\n";
    connection->UserData = nullptr;
    return 0;
}

FAKETRACK_EXPORT ULVRC ULVAPI_ReleaseAttr(AttrList* list) {
    g_calls += "ReleaseAttr\n";
    for (int i = 0; i < list->count; ++i) std::free(list->Attributes[i].name);
    std::free(list->Attributes);
    list->Attributes = nullptr;
    list->count = 0;
    return 0;
}

FAKETRACK_EXPORT ULVRC ULVAPI_JOB_ACTION(BeConnection*, const char* action, AttrList* in, AttrList* out,
                                         ULVError* err) {
    const char* orderno = value_of(in, "ORDERNO");
    if (std::strcmp(action, "TRACK_INIT") == 0) {
        g_calls += "TRACK_INIT\n";
        return g_init_rc != 0 ? fail(err, g_init_rc, "fake track module: TRACK_INIT refused") : 0;
    }
    if (std::strcmp(action, "TRACK_TERM") == 0) {
        g_calls += "TRACK_TERM\n";
        return 0;
    }
    if (std::strcmp(action, "DELETE") == 0) {
        g_calls += std::string("DELETE ") + orderno + "\n";
        const int rc = answer_for(orderno).delete_rc;
        return rc != 0 ? fail(err, rc, "fake track module: DELETE refused") : 0;
    }
    if (std::strcmp(action, "STATISTICS") == 0) {
        // The module reports what the job's record holds: each out value present in the in list.
        g_calls += std::string("STATISTICS ") + orderno + "\n";
        for (int i = 0; out != nullptr && i < out->count; ++i) {
            for (int k = 0; in != nullptr && k < in->count; ++k) {
                const Attr& a = in->Attributes[k];
                if (a.name != nullptr && std::strcmp(a.name, out->Attributes[i].name) == 0 && a.value != nullptr)
                    put(out->Attributes[i], a.value);
            }
        }
        return 0;
    }
    if (std::strcmp(action, "TRACK") != 0) return fail(err, 1, "fake track module: unknown action");
    g_calls += std::string("TRACK ") + orderno + "\n";
    record_track(orderno);
    const FakeTrackAnswer& a = answer_for(orderno);
    if (a.replace_out != 0) {
        auto* items = static_cast<Attr*>(std::malloc(4 * sizeof(Attr)));
        items[0] = own("JOBSTATUS", a.status);
        items[1] = own("CMRTPROP", a.rtprop);
        items[2] = own("CM_STATUS", a.cm_status);
        items[3] = own("CM_EXTRA", "from the module");
        out->Attributes = items;
        out->count = 4;
    } else if (out != nullptr && out->count >= 3 && a.fill_room != 0) {
        const char* values[3] = {a.status, a.rtprop, a.cm_status};
        for (int i = 0; i < 3; ++i) {
            Attr& at = out->Attributes[i];
            const std::size_t room = 2047 - std::strlen(at.name);
            if (at.value == nullptr || at.value_size < room + 1) return fail(err, 1, "fake track module: area too small");
            std::memset(at.value, 'x', room);
            std::memcpy(at.value, values[i], std::min(room, std::strlen(values[i])));
            at.value[room] = '\0';
        }
    } else if (out != nullptr && out->count >= 3) {
        put(out->Attributes[0], a.status);
        put(out->Attributes[1], a.rtprop);
        put(out->Attributes[2], a.cm_status);
    }
    if (a.track_rc != 0 || a.error[0] != '\0') fail(err, a.track_rc, a.error);
    return a.track_rc;
}

// The other operations the tracker binds: present, and never used by the tracking tests.

// PARSE of a job event: the event text "<orderno> <runno>" gives the two numbers (a text of one
// word leaves the run number empty); the text "FAIL" is refused. Recorded as "PARSE <text>".
FAKETRACK_EXPORT ULVRC ULVAPI_EVENT_ACTION(BeConnection*, const char* action, AttrList* in, AttrList* out,
                                           ULVError* err) {
    if (action == nullptr || std::strcmp(action, "PARSE") != 0) return 0;
    const std::string text = value_of(in, "EVENT_MSG");
    g_calls += "PARSE " + text + "\n";
    if (text == "FAIL") return fail(err, 2, "cannot parse");
    const std::size_t blank = text.find(' ');
    for (int i = 0; out != nullptr && i < out->count; ++i) {
        Attr& a = out->Attributes[i];
        if (std::strcmp(a.name, "ORDERNO") == 0) put(a, text.substr(0, blank).c_str());
        if (std::strcmp(a.name, "RUNNO") == 0) put(a, blank == std::string::npos ? "" : text.substr(blank + 1).c_str());
    }
    return 0;
}
FAKETRACK_EXPORT ULVRC ULVAPI_SYSOUT_ACTION(BeConnection*, const char*, AttrList*, AttrList*, ULVError*) { return 0; }
FAKECM_UNUSED_DATA(EVENT)
FAKECM_UNUSED_DATA(JOB)
FAKECM_UNUSED_DATA(SYSOUT)
