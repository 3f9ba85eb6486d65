// The control of the job-running control module double (fake_submit_cm.cc, built as
// fakecm_submit.so): a test loads the module the agent binds and scripts it through these
// functions, found by name in the loaded module.
#pragma once

// What the module answers.
struct FakeSubmitScript {
    int submit_rc = 0;          // JOB "SUBMIT" result (0 success, 6 unavailable, other failures)
    char procid[32] = "4711";   // PROCID it reports
    int replace_out = 0;        // 1: hands back an item array of its own (released by ReleaseAttr)
    char error[128] = "";       // error text with a non-zero result
    int open_rc = 0;            // SYSOUT DataOpen result; 7 hands back a link it made
    char link_path[512] = "";   // with open_rc 7: the file of the link (type 1)
    char pieces[4096] = "";     // SYSOUT DataRead pieces, separated by '|'; the last read gives 2
    int read_fail_at = -1;      // the read (0-based) that fails with 1
    int piece_count = 0;        // > 0: instead of pieces, this many pieces of piece_size bytes,
    int piece_size = 0;         //      piece i all of the letter 'a' + i % 26
    int keep_clear_input = 0;   // 1: SYSOUT "CLEAR" keeps its input list for fakesubmit_input
};

extern "C" {
using fakesubmit_reset_fn = void (*)();
using fakesubmit_set_fn = void (*)(const FakeSubmitScript* script);
// Called inside JOB "SUBMIT" before it answers (the test looks at the job files then).
using fakesubmit_probe_fn = void (*)(void (*probe)());
// The calls since the last reset, one per line: "Connect", "Disconnect", "SUBMIT <orderno>",
// "CLEAR <orderno>", "DataOpen", "DataRead", "DataClose IS_LINK=<v>", "ReleaseAttr".
using fakesubmit_calls_fn = const char* (*)();
// The value of name in the input list of the last SUBMIT or DataOpen, or of the last CLEAR
// with keep_clear_input, which joins the values of a name given more than once with '|' ("-"
// when there was no such key).
using fakesubmit_input_fn = const char* (*)(const char* name);
}
