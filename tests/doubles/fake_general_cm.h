// The control of the general-request control module double (fake_general_cm.cc, built as
// fakecm_general.so): a test loads the module the agent binds and scripts it through these
// functions, found by name in the loaded module.
#pragma once

// What the module answers.
struct FakeGeneralScript {
    int open_rc = 0;            // DataOpen result of GENERAL and LIST
    char pieces[8192] = "";     // DataRead pieces separated by '|', each answered with 0
    int piece_count = 0;        // > 0: instead of pieces, this many pieces of piece_size letters
    int piece_size = 0;
    int end_rc = 2;             // the read after the last piece (2: end of stream)
    char end_text[256] = "";    // its TEXT
    char action_text[4096] = "";  // TEXT of the ACT object's ACTION
    // FIPS ACTION result per module, "NAME=rc|NAME=rc" (others answer 0); a module listed as
    // "NAME=rc:text" also leaves the text in the error record.
    char fips[1024] = "";
};

extern "C" {
using fakegeneral_reset_fn = void (*)();
using fakegeneral_set_fn = void (*)(const FakeGeneralScript* script);
// The calls since the last reset, one per line: "Connect <module>", "Disconnect <module>",
// "<OBJECT> DataOpen OPEN_MODE=<v>", "<OBJECT> DataRead room=<characters the TEXT holds>",
// "<OBJECT> DataClose CLOSE_MODE=<v>", "ACT ACTION", "FIPS <action> <module> MODE=<mode>".
using fakegeneral_calls_fn = const char* (*)();
// The TEXT the last DataOpen or ACTION received.
using fakegeneral_input_fn = const char* (*)();
}
