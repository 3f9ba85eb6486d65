// The queued logger: with CONFIG LOGGER_QUE Y, threads hand their finished trace lines to one
// process-wide Logger, whose writer thread appends each line, in queue order, to the trace file
// of the thread that produced it and rotates those files.
#pragma once

#include <cstdint>

#include "runtime/core/os_diag.h"

// The marker that closes a thread's record when a queued line holds it.
inline constexpr const char* LOGGER_CLOSE_MARKER = "#@#@#@##";

// The first registration of the process creates the Logger and starts its writer thread; a
// second registration of the same thread replaces its record.
void Logger_register(const OS_DIAG_logger_registration* record);
// Queues a copy of the line when the thread has a record and the line is not empty.
void Logger_enqueue(const char* line, int thread_id, int level);
// From a thread other than the main thread: queues the close marker. From the main thread:
// waits until the writer has finished every queued line, then drops the main thread's record.
void Logger_close();
// Waits until the writer has finished every line queued so far (nothing when no Logger).
void Logger_flush();
// Slot 0 of the calling thread's record; nothing when it has none.
void Logger_set_level(int level);
// Slot 0 of the calling thread's record, -1 when it has none.
int Logger_get_level();
// Whether the Logger (and so its writer thread) exists.
bool Logger_exists();
