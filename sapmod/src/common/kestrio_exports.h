// Marks the names that Kestrio exports to the agent host and to p_qrnxt.
// The list in sapmod/kestrio.map decides what actually leaves the library.
#pragma once

#define KESTRIO_EXPORT __attribute__((visibility("default")))

extern "C" {
KESTRIO_EXPORT char* Kestrio_version(char* buffer, int size);
}
