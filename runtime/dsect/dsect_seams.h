// Test seam of the message-record library: the process id text that request ids are made
// from. The default is the OS layer's OS_PROC_get_pid_string; tests fix it to a pid wider than
// the six digits a request id keeps, which the process facts cannot be set to.
#pragma once

namespace dsect_seam {

// Returns the pid as decimal text ("%ld").
using PidTextFn = const char* (*)();

// nullptr restores the default.
void set_pid_text(PidTextFn fn);

const char* pid_text();

}  // namespace dsect_seam
