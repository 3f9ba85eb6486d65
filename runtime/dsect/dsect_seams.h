// Hook points of the message-record library for services that are not yet in place.
//
// - The process id as decimal text (stands in for the OS layer's process-id text until it
//   lands); default: the platform layer's process id.
// - The library version override (stands in for the OS layer's version hook); default: none,
//   so the built-in banners apply.
// - Whether an attribute or variable name is private (its value is never traced in clear).
//   One function for the whole library; to be joined with the runtime's own check.
#pragma once

#include <string>

namespace dsect_seam {

using PidTextFn = std::string (*)();
using VersionHookFn = const char* (*)(const char* tag);

// nullptr restores the default.
void set_pid_text(PidTextFn fn);
void set_version_hook(VersionHookFn fn);

std::string pid_text();
const char* version_hook(const char* tag);

}  // namespace dsect_seam

// true for the names whose values are shown as "Private Data": PASSWORD, PASSWORD_KEY,
// KEY_PASSPHRASE, INSTREAM_SCRIPT and SAPR3-PASSWD (compared ignoring case).
bool DSECT_is_private_name(const char* name);

// The text to trace for a value: the value itself, or "Private Data" when the name is private.
const char* DSECT_traceable_value(const char* name, const char* value);
