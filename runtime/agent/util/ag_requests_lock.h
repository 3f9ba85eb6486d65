// The switch that stops the listener's requests: once set (the agent recycles), every request
// thread closes its session without answering.
#pragma once

void AG_MAIN_lock_requests();
int AG_MAIN_are_requests_locked();
