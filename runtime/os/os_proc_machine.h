// Machine details and CPU usage for the scheduler's workload data.
#pragma once

#include <cstddef>
#include <cstdint>

struct OS_PROC_machine_details {
    char agent_name[768];
    char os_name[256];
    char os_version[256];
    char os_type[256];
    char cpu_arch[256];
    int num_cpus;
    int num_sockets;
};

// Fills the record; always 1.
int OS_PROC_gather_machine_details(OS_PROC_machine_details* record);
// CPU usage in percent over the sample time; negative when the system times cannot be read.
int os_proc_getCpuUsage(int milliseconds);
// Averages CONFIG WKL_CPU_SAMPLE_NUM samples of WKL_CPU_SAMPLE_INTERVAL seconds each. 1 with
// the average in *value, or 2 with a message for the user.
int OS_PROC_collect_workload_cpu(int* value, char* message, int size);
void os_proc_defineObject(std::uint64_t* out, std::uint32_t low, std::uint32_t high);
// The decrypted text of "DATA\get_cpu_specs.dat", read once per process (61,440-byte buffer).
const char* get_cpu_specs();

// Reading a file of encrypted lines: the default is the value encryption's reader
// (GM_SCRTY_readEncryptedFile); tests may put another in.
using OS_PROC_read_encrypted_fn = int (*)(const char* path, const char* key, char* buffer, std::size_t size);
void OS_PROC_set_read_encrypted_file(OS_PROC_read_encrypted_fn fn);
