// Jobs of an application type without a control module but with a user-defined application
// definition (DATA\UDA_MORVEX.dat, then DATA\UDA.dat, read fresh for every request) become
// command jobs: the command line comes from the definition's CMDLINE pattern with the job's
// auto-edit values in place of its references, the task type becomes "C" and the request goes to
// the default control module (CONFIG CM_APPL_TYPE).
//
// A CMDLINE over 2,047 characters or an AUTOEDIT-PREFIX over 49 makes a definition unusable,
// like one without CMDLINE; neither is cut.
#pragma once

#include "runtime/dsect/dsect_one.h"

inline constexpr int AG_UDA_CMDLINE_MAX = 2047;
inline constexpr int AG_UDA_PREFIX_MAX = 49;

// 1: converted, or a control module serves the type; 2: neither a control module nor a usable
// definition, or the conversion failed (record and header then unchanged).
int AG_UDA_convert(DSECT_HEADER* header, DSECT* record);
