// System messages, error texts, libraries and the agent's logical names (values of the agent
// instance's registry keys).
#pragma once

#include <cstddef>
#include <cstdint>

#include "runtime/platform/plat_trust.h"

// Registry key names of the product.
inline constexpr const char* OS_REG_SOFTWARE = "Software";
inline constexpr const char* OS_REG_COMPANY = "Morvex Software";
inline constexpr const char* OS_REG_PRODUCT = "QUARNEL/Agent";
inline constexpr const char* OS_REG_CONFIG = "CONFIG";
inline constexpr const char* OS_EVENT_SOURCE = "Quarnel";

// The text of an error code, at most size - 1 characters, without trailing tabs, line feeds,
// carriage returns and blanks; "" when there is none. Returns text.
char* OS_MSG_format_error(std::uint32_t code, char* text, std::size_t size);

// Formats (20,000-byte buffer), writes the text and then "\n\r" to standard error, and traces
// it at level 2. Returns 1.
int OS_MSG_print(const char* format, ...) __attribute__((format(printf, 1, 2)));

// OS_MSG_print("System Error Message: %s") with the code's text. Returns 1.
int OS_MSG_print_system_error(std::uint32_t code);

// One error event with the id under the source "Quarnel": 0 when the source cannot be opened,
// else non-zero when it could be released.
int OS_MSG_report_event(std::uint32_t event_id);

// The C library's ctime text of the time (per-thread buffer).
const char* OS_ctime(std::int64_t time);

// Stores the handle as the record's first field and returns the record.
void* OS_copy_handle(void* record, void* handle);

// Libraries. err receives at least 100 bytes. A library that stands where another account could
// change it is refused (os_trust.h). A resident library is never unmapped, even by
// OS_LIB_detach (plat::lib_open).
int OS_LIB_attach(void** handle, const char* path, char* err, bool resident = false);
// Loads a library already judged and held open (OS_TRUST_open_file): that very file.
int OS_LIB_attach_file(void** handle, const plat::TrustedFile& file, char* err, bool resident = false);
int OS_LIB_resolve_function(void* handle, const char* name, void** function, char* err);
int OS_LIB_detach(void* handle);
// The text replacing a library's version banner ("GLOBAL", "ULV", "AG", "DSECT"): none here.
const char* OS_LIB_version_hook(const char* tag);

// Logical names. value receives at least 519 bytes (OS_LOGICAL_get) or 520 (OS_LOGICAL_get_2).
int OS_LOGICAL_get(const char* name, const char* unused, char* value);
int OS_LOGICAL_set(const char* name, const char* unused, const char* value);
int OS_LOGICAL_get_2(const char* name, char* value);
