// State a tracker worker's two sources share (its one thread owns it).
#pragma once

// The worker's name ("ATWRK" until set) and its info "name|pid".
const char* ag_mtrackw_name();
const char* ag_mtrackw_info();
// Set by the internal event TRACK_LISTS; the next pass prints its lists and clears it.
void ag_mtrackw_request_print(bool on);
