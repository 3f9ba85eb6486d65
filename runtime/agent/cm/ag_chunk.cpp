/*
 * Turns configured KB values into byte sizes that do not exceed the caller's maximum. The chunk
 * size is looked up again on each call, from the control module's table and then from CONFIG. The
 * accumulation size is read from CONFIG once per thread and then kept in thread-local state, so it
 * needs no lock.
 */
#include "runtime/agent/cm/ag_chunk.h"

#include <cstdlib>
#include <cstring>

#include "runtime/core/gm_param.h"
#include "runtime/core/os_diag.h"

namespace {

constexpr const char* kDefaultKey = "CM_CHUNK_SIZE";
constexpr const char* kConfig = "CONFIG";

// The key in table, then CM_CHUNK_SIZE there; true with the value.
bool lookup(const char* fn, const char* table, const char* key, char* value) {
    if (GM_PARAM_get(table, key, value) == 1) return true;
    // The key was already the default one, so a second query would only repeat the miss.
    if (std::strcmp(key, kDefaultKey) == 0) return false;
    OS_DIAG_TRACE(4, "%s: Parameter %s not found in table %s. Get default from %s", fn, key, table, kDefaultKey);
    return GM_PARAM_get(table, kDefaultKey, value) == 1;
}

// A separate flag is needed because 0 and negative numbers are possible accumulated sizes and
// cannot mark "not read yet".
thread_local bool t_first_call = true;
thread_local int t_accumulated = 0;

}  // namespace

int AG_MAIN_get_max_chunk_size(const char* cm_table, const char* key, int maximum) {
    static const char* const kFn = "AG_MAIN_get_max_chunk_size";
    const char* table = cm_table != nullptr ? cm_table : "";
    const char* wanted = key != nullptr && key[0] != '\0' ? key : kDefaultKey;
    OS_DIAG_TRACE(4, "%s: Starting. Cmname = %s, Param = %s. Max and Default = %d", kFn, table, wanted, maximum);
    char value[GM_PARAM_GET_SIZE] = {};
    // A CM_CHUNK_SIZE in the module's table wins over the more specific key in CONFIG, since
    // CONFIG is consulted only when both keys miss here. An empty table name goes straight to
    // CONFIG.
    bool found = table[0] != '\0' && lookup(kFn, table, wanted, value);
    if (!found) {
        OS_DIAG_TRACE(4, "%s: Not found in %s, attempt from %s", kFn, table, kConfig);
        found = lookup(kFn, kConfig, wanted, value);
    }
    int result = maximum;
    if (found) {
        const int kb = std::atoi(value);
        // An out-of-range or non-numeric value (atoi gives 0) leaves the maximum in place; it does
        // not send the search on to CONFIG.
        if (kb >= 1 && kb <= 31) {
            result = kb * 1024;
        } else {
            OS_DIAG_trace("%s: Configuration parameter %s value %d is not valid. Must be between 1-31", kFn, wanted,
                          kb);
        }
    }
    // With a maximum of 30720, 30 KB fits exactly, while 31 KB is 31744 and is cut.
    if (result > maximum) {
        OS_DIAG_TRACE(2, "%s: Return value %d must not be greater than the maximum chunk size %d", kFn, result,
                      maximum);
        result = maximum;
    }
    OS_DIAG_TRACE(4, "%s: Exiting. ret = %d", kFn, result);
    return result;
}

int AG_MAIN_get_accumulated_buff_size(int maximum) {
    if (t_first_call) {
        t_accumulated = maximum;
        char value[GM_PARAM_GET_SIZE] = {};
        if (GM_PARAM_get(kConfig, "ACCUMULATED_BUFF_SIZE", value) == 1) {
            // Large enough numbers are cut before they are multiplied; negative ones stay (no
            // accumulation at all).
            long long kb = std::strtoll(value, nullptr, 10);
            // For a maximum of 30720 the cap is 31 KB, still just above the maximum, so the
            // comparison below cuts it to 30720. The lower bound gives -2^30 bytes, which fits an
            // int.
            if (kb > maximum / 1024 + 1) kb = maximum / 1024 + 1;
            if (kb < -(1LL << 20)) kb = -(1LL << 20);
            const long long bytes = kb * 1024LL;
            t_accumulated = bytes > maximum ? maximum : static_cast<int>(bytes);
        }
        t_first_call = false;
        OS_DIAG_TRACE(4, "%s: accumulation buffer of this thread %d bytes", "AG_MAIN_get_accumulated_buff_size",
                      t_accumulated);
    }
    return t_accumulated;
}
