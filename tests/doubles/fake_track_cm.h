// The control of the tracking control module double (fake_track_cm.cc, built as fakecm_track.so):
// a test loads the same module the tracker binds and scripts it through these functions, found
// by name in the loaded module (FakeTrackModule in tests/agent/watch_fixture.h).
#pragma once

// The answer to TRACK for one order number.
struct FakeTrackAnswer {
    int track_rc = 0;          // the module's result (0 success, 6 unavailable, other failures)
    char status[16] = "4";     // JOBSTATUS
    char rtprop[64] = "";      // CMRTPROP
    char cm_status[64] = "";   // CM_STATUS
    char error[128] = "";      // the error text for a non-zero result or status "7"
    int replace_out = 0;       // 1: the module hands back an item array of its own
    int delete_rc = 0;         // the result of DELETE
    // 1: each of the three values fills its documented room, 2,047 characters less the length of
    // its name, and its terminator: the value above followed by 'x'. An area with a smaller size
    // is refused (result 1).
    int fill_room = 0;
};

extern "C" {
using faketrack_reset_fn = void (*)();
// Answers for the order number; orderno null: the answer for every order without one.
using faketrack_set_fn = void (*)(const char* orderno, const FakeTrackAnswer* answer);
// The TRACK_INIT and Connect results. Besides, Connect refuses (1, "Failed to get connection
// profile: The keyword 'ORDERNO' is mandatory.") a request with neither REQTYPE nor ORDERNO.
using faketrack_set_rc_fn = void (*)(int rc);
// The calls since the last reset, one per line: "TRACK_INIT", "TRACK <orderno>", "DELETE
// <orderno>", "STATISTICS <orderno>", "TRACK_TERM", "ReleaseAttr", "Connect", "Disconnect", "PARSE <event text>".
using faketrack_calls_fn = const char* (*)();
}
