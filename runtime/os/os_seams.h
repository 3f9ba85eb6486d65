// Hook points of the OS layer for reads of the configuration tables, until the table code is
// in place. The defaults answer as an agent without configuration does: no agent version
// (2) and no key (6). Tests install fakes; the table code installs the real readers.
#pragma once

#include <cstddef>

// Reads the agent version (the text after the first '.' of CONFIG FIX_NUMBER or FD_NUMBER)
// into out (at most size - 1 characters): 1, or 2 when there is none.
using OS_SEAM_agent_version_fn = int (*)(char* out, std::size_t size);
// Reads one key of a configuration table into out (at most size - 1 characters): 1 found,
// 6 not found, 2 error.
using OS_SEAM_param_get_fn = int (*)(const char* table, const char* key, char* out, std::size_t size);

// nullptr restores the default. Process-wide.
void OS_SEAM_set_agent_version(OS_SEAM_agent_version_fn fn);
void OS_SEAM_set_param_get(OS_SEAM_param_get_fn fn);

int OS_SEAM_agent_version(char* out, std::size_t size);
int OS_SEAM_param_get(const char* table, const char* key, char* out, std::size_t size);
