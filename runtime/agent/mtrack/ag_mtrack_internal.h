// The multi-tracker's counters that its events source changes (its one thread owns them).
#pragma once

int& ag_mtrack_listener_failures_ref();
int& ag_mtrack_listener_test_state_ref();
int& ag_mtrack_last_target_ref();
