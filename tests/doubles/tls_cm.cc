// A control module whose every call leaves a thread_local object with a destructor on the calling
// thread: its code runs again when that thread ends, whatever became of the module meanwhile.
#include <atomic>
#include <cstring>
#include <string>

#include "runtime/core/ulvapi_conn.h"

#define TLSCM_EXPORT extern "C" __attribute__((visibility("default")))

namespace {

std::atomic<int> g_ended{0};

struct PerThread {
    std::string text = std::string(64, 'x');   // heap storage the destructor frees
    ~PerThread() {
        text.clear();
        g_ended.fetch_add(1);
    }
};

thread_local PerThread t_state;

ULVRC touch() {
    t_state.text += 'y';
    return ULV_SUCCESS;
}

}  // namespace

TLSCM_EXPORT ULVRC ULVAPI_Init(BeHandle*, int, ULVError*) { return touch(); }
TLSCM_EXPORT ULVRC ULVAPI_Term(BeHandle*, ULVError*) { return touch(); }
TLSCM_EXPORT ULVRC ULVAPI_Connect(BeHandle*, BeConnection*, AttrList*, ULVError*) { return touch(); }
TLSCM_EXPORT ULVRC ULVAPI_Disconnect(BeConnection*, ULVError*) { return touch(); }
TLSCM_EXPORT ULVRC ULVAPI_JOB_ACTION(BeConnection*, const char*, AttrList*, AttrList*, ULVError*) { return touch(); }
// How many threads that ran the module have ended.
TLSCM_EXPORT int tls_cm_threads_ended() { return g_ended.load(); }
