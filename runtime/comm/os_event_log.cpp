// The Windows event log writer of the OS-event module: one event under a named source, and the
// registration of a source's message files in the key store. Events go through the platform's
// event log (one file per source); nothing in the agent calls these today.
#include <cstdio>
#include <cstring>
#include <string>

#include "runtime/comm/os_event.h"
#include "runtime/core/os_diag.h"
#include "runtime/platform/plat_error.h"
#include "runtime/platform/plat_eventlog.h"
#include "runtime/platform/plat_keystore.h"

namespace {

// Trace lines carry the public function's name as a literal, so the text stays the same wherever
// the line is issued.
constexpr const char* kRegFn = "OS_EVENT_prepareRegistryForWriteMessageToEventLog";
// Also used by write_value, whose trace lines therefore appear under the name of the function that
// calls it.
constexpr const char* kCareFn = "OS_EVENT_prepareRegistryForWriteMessageToEventLogValueCare";
constexpr std::uint32_t kValueRoom = 512;
// The bits 1, 2 and 4 added together; the audit types are not part of this mask.
constexpr std::uint32_t kTypesSupported = 7;   // error, warning, information

// OS_EVENT_LOG_ERROR has no case of its own: it reaches Error through the default, together with
// any unknown value. This matters for direct callers of os_makeNewEvent, which does not check the
// type first.
plat::EventType platform_type(std::uint16_t type) {
    switch (type) {
        case OS_EVENT_LOG_SUCCESS: return plat::EventType::Success;
        case OS_EVENT_LOG_WARNING: return plat::EventType::Warning;
        case OS_EVENT_LOG_INFORMATION: return plat::EventType::Information;
        case OS_EVENT_LOG_AUDIT_SUCCESS: return plat::EventType::AuditSuccess;
        case OS_EVENT_LOG_AUDIT_FAILURE: return plat::EventType::AuditFailure;
        default: return plat::EventType::Error;
    }
}

// Returns 1 when the value was stored and 2 when not, the codes its caller passes straight on. The
// done argument is only the closing word of the trace line, "added" or "updated".
int write_value(plat::RegKey* key, const char* name, const void* data, std::uint32_t length, std::uint32_t type,
                const char* done) {
    std::uint32_t err = plat::reg_set_value(key, name, type, data, length);
    if (err != 0) {
        OS_DIAG_TRACE(3, "%s: Error adding %s. Error: %u", kCareFn, name, err);
        return 2;
    }
    OS_DIAG_TRACE(3, "%s: %s value successfully %s.", kCareFn, name, done);
    return 1;
}

}  // namespace

// Both answers are nonzero, so a caller must compare with 1 and not use the result as a truth
// value.
int os_event_is_valid_type(std::uint16_t type) {
    switch (type) {
        case OS_EVENT_LOG_SUCCESS:
        case OS_EVENT_LOG_ERROR:
        case OS_EVENT_LOG_WARNING:
        case OS_EVENT_LOG_INFORMATION:
        case OS_EVENT_LOG_AUDIT_SUCCESS:
        case OS_EVENT_LOG_AUDIT_FAILURE: return 1;
        default: return 2;
    }
}

// Replaces each unusable argument by a default and leaves the work to os_makeNewEvent: id 0
// becomes the default id and an unknown type becomes an error event. A null message is passed on,
// since os_makeNewEvent turns it into an empty text.
void OS_EVENT_writeMessageToEventLog(const char* message, const char* source, std::uint32_t id, std::uint16_t type) {
    OS_DIAG_TRACE(3, "OS_EVENT_writeMessageToEventLog");
    const char* name = OS_EVENT_LOG_DEFAULT_SOURCE;
    if (source != nullptr) {
        // A name of exactly the maximum length is still accepted. A longer one is not cut but
        // replaced as a whole by the default source, so the event is not filed under a shortened
        // name.
        if (std::strlen(source) <= OS_EVENT_LOG_SOURCE_MAX) {
            name = source;
        } else {
            OS_DIAG_TRACE(2, "Event name exceed maximal length. Use default name value.");
        }
    }
    os_makeNewEvent(message, name, id != 0 ? id : OS_EVENT_LOG_DEFAULT_ID,
                    os_event_is_valid_type(type) == 1 ? type : OS_EVENT_LOG_ERROR);
}

// Opens the source, reports one event and closes the source again. Nothing is returned, so a
// failure shows only in the trace.
void os_makeNewEvent(const char* message, const char* source, std::uint32_t id, std::uint16_t type) {
    OS_DIAG_TRACE(3, "os_makeNewEvent");
    plat::EventSource* s = plat::event_open(source != nullptr ? source : "");
    if (s == nullptr) {
        OS_DIAG_TRACE(2, "Can not open EVENT LOG, error: <%u>\n", plat::last_error());
        return;
    }
    // A failed report does not return early, because the opened source has to be closed on this
    // path too. The error code is read before event_close runs.
    if (!plat::event_report(s, platform_type(type), id, message != nullptr ? message : "")) {
        OS_DIAG_TRACE(2, "Can not report to EVENT LOG, error: <%u>\n", plat::last_error());
    }
    plat::event_close(s);
}

// Brings one value to the wanted state: it reads what is stored, compares it by type and writes
// only on a difference. The key must be a plat::RegKey pointer passed as void. The result is 1
// when the value was already right or was written, otherwise 2.
int OS_EVENT_prepareRegistryForWriteMessageToEventLogValueCare(void* key, const char* name, const void* data,
                                                               std::uint32_t length, std::uint32_t type) {
    auto* k = static_cast<plat::RegKey*>(key);
    if (k == nullptr || name == nullptr || data == nullptr) return 2;
    // The comparison below knows only text and 32-bit numbers, so other types are refused before
    // anything is read or written.
    if (type != plat::kRegSz && type != plat::kRegDword) {
        OS_DIAG_TRACE(3, "%s: Unsupported RegType %u.", kCareFn, type);
        return 2;
    }
    char stored[kValueRoom];
    std::uint32_t stored_type = 0;
    // On entry the size is the room in stored; the comparisons below take it as the number of
    // bytes read.
    std::uint32_t size = sizeof stored;
    std::uint32_t err = plat::reg_get_value(k, name, &stored_type, stored, &size);
    // Every read error leads to a write, not only a missing value; the result then depends on that
    // write alone.
    if (err != 0) {
        OS_DIAG_TRACE(3, "%s: Error opening %s value. Error: %u", kCareFn, name, err);
        return write_value(k, name, data, length, type, "added");
    }
    // A stored value of another type counts as different even if its bytes agree, and is rewritten
    // with the given type.
    bool same = stored_type == type;
    if (same && type == plat::kRegSz) {
        // A stored text may carry its terminator; the given one is counted without it.
        std::uint32_t n = size;
        // For example, "a.dll" stored with its terminator has size 6, so n becomes 5 and matches a
        // given length of 5. The test for n > 0 keeps an empty value from indexing before the
        // buffer.
        if (n > 0 && stored[n - 1] == '\0') --n;
        // The lengths are compared first, so memcmp reads no further than the stored bytes.
        same = n == length && std::memcmp(stored, data, length) == 0;
    } else if (same) {
        std::uint32_t a = 0;
        std::uint32_t b = 0;
        // Both sides must be exactly four bytes before they are copied into the integers; any
        // other size counts as different.
        same = size == sizeof a && length == sizeof b;
        if (same) {
            std::memcpy(&a, stored, sizeof a);
            std::memcpy(&b, data, sizeof b);
            same = a == b;
        }
    }
    if (same) {
        OS_DIAG_TRACE(3, "%s: %s value already exists.", kCareFn, name);
        return 1;
    }
    OS_DIAG_TRACE(3, "%s: %s value is different and must be updated.", kCareFn, name);
    return write_value(k, name, data, length, type, "updated");
}

// Opens or creates the key of the source, then settles its four values one by one. Repeating the
// call with the same arguments finds equal values and writes nothing. The result is 1 only if all
// four succeeded; after a 2, some values may already have been written.
int OS_EVENT_prepareRegistryForWriteMessageToEventLog(const char* source, std::uint32_t category_count,
                                                      const char* category_file, const char* event_file) {
    const std::string path =
        std::string("SYSTEM\\CurrentControlSet\\Services\\EventLog\\Application\\") + (source != nullptr ? source : "");
    plat::RegKey* key = nullptr;
    std::uint32_t err = plat::reg_open(plat::Hive::LocalMachine, path, plat::kKeyAll, &key);
    // Only a missing key is created. Any other error ends the call, with no key to close.
    if (err == plat::kErrFileNotFound) {
        OS_DIAG_TRACE(3, "%s: Key not found.", kRegFn);
        OS_DIAG_TRACE(3, "%s: Adding key with all values.", kRegFn);
        err = plat::reg_create(plat::Hive::LocalMachine, path, plat::kKeyAll, &key);
        if (err != 0) {
            OS_DIAG_TRACE(3, "%s: Error adding key. Error: %u", kRegFn, err);
            return 2;
        }
    } else if (err != 0) {
        OS_DIAG_TRACE(3, "%s: Error opening key. Error: %u", kRegFn, err);
        return 2;
    } else {
        OS_DIAG_TRACE(3, "%s: Key already exists.", kRegFn);
    }
    // A null file name is stored as empty text, because the value function refuses null data.
    const char* cat = category_file != nullptr ? category_file : "";
    const char* evt = event_file != nullptr ? event_file : "";
    // Each call adds 0 or 1 to the flag. The |= does not short-circuit, so the later values are
    // still tried after an earlier one failed.
    int failed = 0;
    failed |= OS_EVENT_prepareRegistryForWriteMessageToEventLogValueCare(key, "CategoryCount", &category_count,
                                                                         sizeof category_count, plat::kRegDword) != 1;
    failed |= OS_EVENT_prepareRegistryForWriteMessageToEventLogValueCare(
                  key, "CategoryMessageFile", cat, static_cast<std::uint32_t>(std::strlen(cat)), plat::kRegSz) != 1;
    failed |= OS_EVENT_prepareRegistryForWriteMessageToEventLogValueCare(
                  key, "EventMessageFile", evt, static_cast<std::uint32_t>(std::strlen(evt)), plat::kRegSz) != 1;
    const std::uint32_t types = kTypesSupported;
    failed |= OS_EVENT_prepareRegistryForWriteMessageToEventLogValueCare(key, "TypesSupported", &types, sizeof types,
                                                                         plat::kRegDword) != 1;
    plat::reg_close(key);
    return failed != 0 ? 2 : 1;
}
