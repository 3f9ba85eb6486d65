// The agent instances installed on the machine, read from the product key.
#pragma once

// Lists the live instances into the caller's array of `capacity` slots (each entry a 500-byte
// heap buffer, freed with os_registry_cleanHostList); the default instance is "Default".
// 1, or 2 when the product key cannot be read. Listing stops when the array is full.
int OS_REGISTYRY_getHostList(char** host_list, int* count, int capacity);
// The same, with each instance's AGENT_DIR in path_list (same shape).
int OS_REGISTYRY_getHostListAndPath(char** host_list, int* count, char** path_list, int capacity);

// 1 when the product key's subkey `name` is a live instance (its CONFIG key has an AGENT_DIR
// naming an existing path; "CONFIG" stands for the default instance), else 2.
int os_registry_is_agent_key(const char* name);
// As os_registry_is_agent_key, copying the directory into path (500 bytes).
int os_registry_get_agent_dir(const char* name, char* path);
// Frees the first count entries.
void os_registry_cleanHostList(char** list, int count);
