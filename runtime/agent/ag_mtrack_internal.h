// The multi-tracker's counters that its events source changes (its one thread owns them), and
// what its two sources share.
#pragma once

#include <cstddef>

int& ag_mtrack_listener_failures_ref();
int& ag_mtrack_listener_test_state_ref();
int& ag_mtrack_last_target_ref();

// Copies at most size - 1 characters of text into out (size > 0) and ends them there.
void ag_mtrack_copy_cut(char* out, std::size_t size, const char* text);
