// Small helpers the multi-tracker and its workers share.
#pragma once

#include <cstddef>
#include <cstdint>

#include "runtime/core/gm_param.h"
#include "runtime/core/gm_time.h"

namespace ag_mtrack {

// The clock in seconds (the clock seam's).
inline std::int64_t now_seconds() {
    std::int64_t t = 0;
    GM_TIME_now(&t);
    return t;
}

// A CONFIG value into value (size bytes; empty when missing): true when found.
inline bool config(const char* key, char* value, std::size_t size) {
    value[0] = '\0';
    return GM_PARAM_get_sized("CONFIG", key, value, size) == 1;
}

}  // namespace ag_mtrack
