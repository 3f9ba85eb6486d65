// The event log of the platform layer: one append-only file per source under the state root
// ("eventlog/<source>.log"), one line per event:
//   YYYY-MM-DD hh:mm:ss<TAB>TYPE<TAB>id<TAB>text
// with the time in UTC, TYPE one of ERROR, WARNING, INFORMATION, SUCCESS, AUDIT_SUCCESS,
// AUDIT_FAILURE, and the text on one line
// (line breaks become blanks) of at most 299 characters.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace plat {

enum class EventType { Error, Warning, Information, Success, AuditSuccess, AuditFailure };

struct EventSource;

// Opens the source for reporting (RegisterEventSource). nullptr on failure (last error set).
EventSource* event_open(std::string_view source);
// Appends one event. false on failure (last error set).
bool event_report(EventSource* source, EventType type, std::uint32_t id, std::string_view text);
// Closes the source (DeregisterEventSource). false for nullptr.
bool event_close(EventSource* source);

// The file of a source (OS path).
std::string event_log_file(std::string_view source);

}  // namespace plat
