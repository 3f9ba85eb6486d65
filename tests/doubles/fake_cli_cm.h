// The control of the command-line client's module double (fake_cli_cm.cc, built as
// fakecm_cli.so): a job (SUBMIT, TRACK, KILL, STATISTICS, DELETE), its output (SYSOUT data),
// job events (EVENT RECEIVE) and the GENERAL object. A test loads the module the agent binds and
// scripts it through these functions, found by name in the loaded module.
#pragma once

// What the module answers. Results are the module's codes (0 success, 2 end, 4 not supported).
struct FakeCliScript {
    int submit_rc = 0;
    char procid[64] = "P42";         // PROCID SUBMIT gives; "" leaves it unset
    char statuses[256] = "5";        // JOBSTATUS of successive TRACKs, '|'-separated; the last repeats
    int track_rc = 0;
    int kill_rc = 0;
    int event_rc = 0;                // EVENT RECEIVE
    int stats_rc = 0;
    char exitcode[32] = "0";         // "" leaves EXITCODE unset; a job parameter FAKECLI_EXITCODE wins
    int delete_rc = 0;
    char sysout[4096] = "";          // SYSOUT DataRead pieces, '|'-separated; the last comes with 2
    int open_rc = 0;                 // SYSOUT DataOpen
    int read_fail_at = -1;           // the SYSOUT read (0-based) that fails with 1
    int action_rc = 0;               // GENERAL ACTION
    char text[4096] = "";            // TEXT GENERAL ACTION writes when its output has TEXT
    // "NAME=value|..." GENERAL ACTION writes into its output; a name the output lacks is added
    // in a list of the module's own storage.
    char outputs[1024] = "";
    char error[256] = "";            // error text with a failing result
};

extern "C" {
using fakecli_reset_fn = void (*)();
using fakecli_set_fn = void (*)(const FakeCliScript* script);
// The calls since the last reset, one per line: "Connect", "Disconnect", "<OBJECT> <action>",
// "SYSOUT DataOpen OPEN_MODE=<v>", "SYSOUT DataRead room=<n> NAVIGATE=<v>",
// "SYSOUT DataClose CLOSE_MODE=<v>", "ReleaseAttr".
using fakecli_calls_fn = const char* (*)();
// "name=value" of every input attribute of the last call of "<OBJECT> <action>", joined by
// ' ' ("" when there was no such call).
using fakecli_input_fn = const char* (*)(const char* call);
}
