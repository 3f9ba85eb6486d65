// The head of the multi-tracker's tracker-worker record, shared by the tracker event channel and
// the agent services that keep the records: the worker's socket first (stored as OS_copy_handle
// stores a handle), then its 32-bit state. The services' record goes on after these two fields.
#pragma once

#include <cstddef>
#include <cstdint>

#include "runtime/comm/os_comm.h"

inline constexpr std::int32_t OS_EVENT_WORKER_REGISTERED = 1;   // the worker sent its identifier
inline constexpr std::int32_t OS_EVENT_WORKER_CLOSED = 2;       // its connection was found closed

struct OS_EVENT_WORKER_HEAD {
    SOCKET socket;
    std::int32_t state;
};

static_assert(sizeof(SOCKET) == 8 && sizeof(SOCKET) == sizeof(void*));
static_assert(offsetof(OS_EVENT_WORKER_HEAD, socket) == 0);
static_assert(offsetof(OS_EVENT_WORKER_HEAD, state) == 8);
static_assert(sizeof(OS_EVENT_WORKER_HEAD::state) == 4);
