// The control of the job-control module double (fake_jobctl_cm.cc, built as fakecm_jobctl.so):
// JOB "KILL", SYSOUT actions and "CLEAR", SHOUT "SEND", JCL "RELEASE" and the JCL data stream.
// A test loads the module the agent binds and scripts it through these functions, found by
// name in the loaded module.
#pragma once

// What the module answers. A non-zero result comes with the error text.
struct FakeJobctlScript {
    int kill_rc = 0;            // JOB "KILL"
    int sysout_rc = 0;          // any SYSOUT action but "CLEAR"
    int clear_rc = 0;           // SYSOUT "CLEAR"
    int send_rc = 0;            // SHOUT "SEND"
    int release_rc = 0;         // JCL "RELEASE"
    int open_rc = 0;            // JCL DataOpen
    int write_rc = 0;           // JCL DataWrite (every write)
    int close_rc = 0;           // JCL DataClose
    int read_fail_at = -1;      // the JCL read (0-based) that fails with 1
    char error[256] = "";       // error text with a non-zero result
    char pieces[4096] = "";     // JCL DataRead pieces, separated by '|'; the last read gives 2
    int piece_count = 0;        // > 0: instead of pieces, this many pieces of piece_size bytes,
    int piece_size = 0;         //      piece i all of the letter 'a' + i % 26
};

extern "C" {
using fakejobctl_reset_fn = void (*)();
using fakejobctl_set_fn = void (*)(const FakeJobctlScript* script);
// The calls since the last reset, one per line: "Connect", "Disconnect", "JOB <action>",
// "SYSOUT <action>", "SHOUT <action>", "JCL <action>", "JclOpen", "JclRead", "JclWrite",
// "JclClose <OPEN_MODE> <CLOSE_MODE>", "ReleaseAttr".
using fakejobctl_calls_fn = const char* (*)();
// The value of name in the input list of the last call of the kind ("JOB", "SYSOUT", "CLEAR",
// "SHOUT", "JCL", "JclOpen"); "-" when there was no such key.
using fakejobctl_input_fn = const char* (*)(const char* kind, const char* name);
// The TEXT values of the JCL writes, joined.
using fakejobctl_written_fn = const char* (*)();
// The largest TEXT buffer a JCL read was given (value size, its NUL included).
using fakejobctl_read_size_fn = int (*)();
}
