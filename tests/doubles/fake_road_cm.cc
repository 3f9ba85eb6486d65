// A control module that runs one job all the way: JOB "SUBMIT" answers a process id, TRACK answers
// the statuses of a script one call after the other, STATISTICS reports what the job's record
// holds. Every call is appended as one line to "FAKECM_ROAD.calls" in the current directory (the
// agent directory), so that a test reads the calls of a tracker run in another process too:
// "Init", "Term", "Connect", "Disconnect", "SUBMIT <orderno>", "TRACK <orderno> <status>",
// "STATISTICS <orderno>", "TRACK_INIT", "TRACK_TERM", "DELETE <orderno>".
//
// The TRACK script is the environment variable FAKECM_ROAD_TRACK: "<status>:<run-time property>"
// entries separated by '|', the n-th TRACK of the process answering the n-th entry (the last one
// from then on); without it every TRACK answers "4".
// Written from the entry-point contract.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "runtime/core/ulvapi_conn.h"
#include "tests/doubles/fake_cm_unused.h"

#define FAKEROAD_EXPORT extern "C" __attribute__((visibility("default")))

namespace {

int g_tracks = 0;
int g_data = 0;

void record(const std::string& call) {
    if (FILE* f = std::fopen("FAKECM_ROAD.calls", "a")) {
        std::fprintf(f, "%s\n", call.c_str());
        std::fclose(f);
    }
}

const char* value_of(const AttrList* list, const char* name) {
    if (list == nullptr || list->Attributes == nullptr) return "";
    for (int i = 0; i < list->count; ++i) {
        const Attr& a = list->Attributes[i];
        if (a.name != nullptr && std::strcmp(a.name, name) == 0) return a.value != nullptr ? a.value : "";
    }
    return "";
}

void put(Attr& a, const char* value) {
    if (a.value != nullptr && a.value_size > 0) std::snprintf(a.value, a.value_size, "%s", value);
}

// The status and run-time property of the n-th TRACK.
void scripted(int n, std::string* status, std::string* rtprop) {
    const char* env = std::getenv("FAKECM_ROAD_TRACK");
    std::string script = env != nullptr ? env : "4:";
    std::string entry;
    for (int i = 0;; ++i) {
        const std::size_t bar = script.find('|');
        entry = script.substr(0, bar);
        if (i == n || bar == std::string::npos) break;
        script = script.substr(bar + 1);
    }
    const std::size_t colon = entry.find(':');
    *status = entry.substr(0, colon);
    *rtprop = colon == std::string::npos ? "" : entry.substr(colon + 1);
}

int fail(ULVError* err, int rc, const char* text) {
    if (err != nullptr) {
        err->code = rc;
        std::snprintf(err->text, sizeof err->text, "%s", text);
    }
    return rc;
}

}  // namespace

FAKEROAD_EXPORT ULVRC ULVAPI_Init(BeHandle*, int, ULVError*) {
    record("Init");
    return 0;
}
FAKEROAD_EXPORT ULVRC ULVAPI_Term(BeHandle*, ULVError*) {
    record("Term");
    return 0;
}
FAKEROAD_EXPORT ULVRC ULVAPI_Connect(BeHandle*, BeConnection* connection, AttrList*, ULVError*) {
    record("Connect");
    connection->UserData = &g_data;
    return 0;
}
FAKEROAD_EXPORT ULVRC ULVAPI_Disconnect(BeConnection* connection, ULVError*) {
    record("Disconnect");
    connection->UserData = nullptr;
    return 0;
}
FAKEROAD_EXPORT ULVRC ULVAPI_ReleaseAttr(AttrList* list) {
    for (int i = 0; i < list->count; ++i) std::free(list->Attributes[i].name);
    std::free(list->Attributes);
    list->Attributes = nullptr;
    list->count = 0;
    return 0;
}

FAKEROAD_EXPORT ULVRC ULVAPI_JOB_ACTION(BeConnection*, const char* action, AttrList* in, AttrList* out,
                                        ULVError* err) {
    const std::string orderno = value_of(in, "ORDERNO");
    if (std::strcmp(action, "SUBMIT") == 0) {
        record("SUBMIT " + orderno);
        if (out != nullptr && out->count >= 3) {
            put(out->Attributes[0], "4711");
            put(out->Attributes[1], "20231114221321");
            put(out->Attributes[2], "cmowner");
        }
        return 0;
    }
    if (std::strcmp(action, "TRACK") == 0) {
        std::string status;
        std::string rtprop;
        scripted(g_tracks++, &status, &rtprop);
        record("TRACK " + orderno + " " + status);
        if (out != nullptr && out->count >= 3) {
            put(out->Attributes[0], status.c_str());
            put(out->Attributes[1], rtprop.c_str());
            put(out->Attributes[2], "");
        }
        return 0;
    }
    if (std::strcmp(action, "STATISTICS") == 0) {
        record("STATISTICS " + orderno);
        for (int i = 0; out != nullptr && i < out->count; ++i) {
            for (int k = 0; in != nullptr && k < in->count; ++k) {
                const Attr& a = in->Attributes[k];
                if (a.name != nullptr && std::strcmp(a.name, out->Attributes[i].name) == 0 && a.value != nullptr)
                    put(out->Attributes[i], a.value);
            }
        }
        return 0;
    }
    if (std::strcmp(action, "TRACK_INIT") == 0 || std::strcmp(action, "TRACK_TERM") == 0) {
        record(action);
        return 0;
    }
    if (std::strcmp(action, "DELETE") == 0) {
        record("DELETE " + orderno);
        return 0;
    }
    return fail(err, 1, "fake road module: unknown action");
}

// The other operations the agent binds: present, never used on the road.

FAKEROAD_EXPORT ULVRC ULVAPI_EVENT_ACTION(BeConnection*, const char*, AttrList*, AttrList*, ULVError*) { return 0; }
FAKEROAD_EXPORT ULVRC ULVAPI_SYSOUT_ACTION(BeConnection*, const char*, AttrList*, AttrList*, ULVError*) { return 0; }
FAKECM_UNUSED_DATA(EVENT)
FAKECM_UNUSED_DATA(JOB)
FAKECM_UNUSED_DATA(SYSOUT)
