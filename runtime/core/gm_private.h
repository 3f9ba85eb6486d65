// Which values are private. One function decides it for the whole runtime: every trace,
// log line or error text that shows a value asks here first and writes "Private Data" in
// place of a private one.
#pragma once

inline constexpr const char* GM_PRIVATE_DATA = "Private Data";

// true for the names whose values are secrets: PASSWORD, PASSWORD_KEY, KEY_PASSPHRASE,
// INSTREAM_SCRIPT and SAPR3-PASSWD (exact, case-sensitive). false for NULL.
bool GM_PRIVATE_is_private_name(const char* name);

// The value to show for the named value: "Private Data" when the name is private, else the
// value itself ("" for NULL).
const char* GM_PRIVATE_shown_value(const char* name, const char* value);
