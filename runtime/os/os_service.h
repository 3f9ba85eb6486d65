// The service frame: a program runs as a service of the service manager (OS_SERVICE_main), with
// the agent's stop sequence on a stop request; and the service utilities: install, remove,
// start, stop, restart and shut down the agent's services, read a service's logon account,
// build an agent instance's service name, check the write permission of the agent directories.
//
// The manager is the platform layer's service control (runtime/platform/plat_service.h): where
// systemd runs, an installed service is a unit that runs its program in the agent directory with
// the instance's name, started at boot (plat_systemd.h); elsewhere the layer's own records.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "runtime/platform/plat_cluster.h"
#include "runtime/platform/plat_eventlog.h"

inline constexpr std::size_t OS_SERVICE_NAME_SIZE = 256;
inline constexpr std::size_t OS_SERVICE_PRIV_MSG_SIZE = 1024;

// The main function of a service program, called on a thread of its own with (0, a pointer to
// a NULL pointer). It must watch the shutdown flag (OS_PROC_is_shutdown) and end.
using OS_SERVICE_main_fn = int (*)(int argc, char** argv);

// Runs the calling program as the service. Does not return once the service started (the
// process ends with 0 when it stops); 1 when it cannot be dispatched; the error code when the
// event source cannot be registered; ends the process with 1 when the privilege check fails.
int OS_SERVICE_main(const char* service_name, const char* display_name, OS_SERVICE_main_fn main_fn);

// One event (at most 299 characters of the formatted text); nothing for a null source.
void OS_SERVICE_ReportToEventLog(plat::EventSource* source, plat::EventType type, const char* format, ...)
    __attribute__((format(printf, 3, 4)));

// Why the running program may not be installed as a service: "" when it may. Root starts an
// installed service at every boot, in the agent directory, so the program's own file and the
// agent directory (where its settings, DATA\CONFIG.dat, and the programs it starts lie) must pass
// the trust rule for code (os_trust.h), and the agent directory must be known (AGENT_DIR of the
// instance, read as OS_PROC_get_prod_dir reads it) and be a directory. Looks, writes nothing, and
// makes no platform state root where there is none.
std::string OS_SERVICE_install_fault();
// Whether the service manager starts installed services by itself (at boot): false where only
// the platform layer's own records keep them (no systemd), and nothing starts them but a request.
bool OS_SERVICE_manager_starts_services();

// Console utilities: 1 done, 2 failed.
int OS_SERVICE_install(const char* service_name, const char* display_name, const char* arguments, const char* node);
int OS_SERVICE_remove(const char* service_name, const char* display_name, const char* node);
int OS_SERVICE_restart_agent();
int OS_SERVICE_shutdown_agent();

// "<base>_<instance>", or the base alone for the instance "Default" (any case); "" when the
// instance is unknown. out holds size bytes.
void OS_SERVICE_build_service_name(char* out, const char* base_name, std::size_t size = OS_SERVICE_NAME_SIZE);

// 1 started, 24 already running, 2 failed.
int OS_SERVICE_start_service(const char* base_name);
// 1; 2 when the cluster resource cannot be switched off.
int OS_SERVICE_stop_service(const char* base_name);
// The logon account (account_size bytes, "" when none) and the interactive flag (256 or 0):
// 1, or 2.
int OS_SERVICE_get_service_config(const char* base_name, char* account, int* interactive,
                                  std::size_t account_size = OS_SERVICE_NAME_SIZE);

// There is no window station here: nobody is given access to anything. setSecurityWishes 1,
// addSidToDacl 50 (not supported), getEveryoneSid nullptr.
int setSecurityWishes();
int addSidToDacl(void* object, void* sid);
void* getEveryoneSid();

// 1 when the process may run the service, else 0 with the message (size bytes) filled.
int priveleged(char* message, std::size_t size);

int os_service_start_no_cluster_service(const char* base_name);
// action 1 on, 2 off: 1 or 2.
int os_service_control_cluster_resource(plat::Cluster* cluster, const char* base_name, int action);
// Stop (then a 10-second wait), and for the first also start: non-zero on success.
int os_service_stop_start(const char* service_name);
int os_service_stop_only(const char* service_name);
// Ends the frame's main thread: 1, or 0 when it was not ended.
int os_service_terminate_thread();
void os_service_stopCm();
// 1 reported (a failed report ends the calling thread through OS_PROC_exit).
int ReportStatusToSCMgr(std::uint32_t state, std::uint32_t specific_code, std::uint32_t check_point,
                        std::uint32_t wait_hint);
void OS_service_main_tread(int argc, char** argv);
void OS_service_ctrl(std::uint32_t control);

// ---- Services other parts of the runtime own ----------------------------------------------------
struct OS_SERVICE_hooks {
    // Stops the daemon of a process type in the stop sequence (default: OS_PROC_stop_process).
    int (*stop_process)(int proc_type);
};
// A null member keeps its default; nullptr restores all.
void OS_SERVICE_set_hooks(const OS_SERVICE_hooks* hooks);
// Tests only: the next OS_SERVICE_start_service is taken for the first call of the process.
void OS_SERVICE_forget_start_for_tests();
