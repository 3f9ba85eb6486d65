// Which agent instance the process works for, choosing one in console utilities, the display
// names of the agent's services, and the agent's cluster resource.
#pragma once

#include <cstddef>

#include "runtime/platform/plat_cluster.h"

inline constexpr const char* OS_AGENT_NAME_ENV = "ZAD2A_SETENV_MORVEX_AGENT_NAME";
inline constexpr int OS_CLUSTER_MAX_AGENTS = 400;   // slots of an installed-instance list

int OS_CLUSTER_getHostName(char* name, int size);
int OS_CLUSTER_getLocalHostFromEnv(char* name, int size);
int OS_CLUSTER_get_default_agent(char* name, int size);
// The service display name for the process name ("qrnag", "qrnat", "qrnar"); other names give
// "" and 1. out holds size bytes.
int OS_CLUSTER_get_service_display_name(char* out, int size, const char* process_name);

int OS_CLUSTER_get_agent_arg(int argc, char** argv, char* name, int size, int* found);
int OS_CLUSTER_check_agent_installed(char** installed, int count, const char* name);
int OS_CLUSTER_set_agent_from_args(int argc, char** argv);
int OS_CLUSTER_select_agent(int argc, char** argv);
// Fills the caller's arrays (capacity slots each; free them with os_registry_cleanHostList).
int OS_CLUSTER_select_agent_with_path(int argc, char** argv, char** paths, char** names, int capacity, int* choice,
                                      int* count, int menu);
int OS_CLUSTER_choose_agent(int argc, char** argv, char* name, int size, char** installed, int count);
int OS_CLUSTER_choose_agent_with_path(int argc, char** argv, char* name, int size, char** installed, int count,
                                      int menu);
// The interactive menu on standard input and output; "q", "Q" or the end of input end the
// process with exit code 0. Returns the chosen number (1-based).
int OS_CLUSTER_agent_menu(char** installed, int count, char* name, int size);
void OS_CLUSTER_print_agent_menu(char** installed, int count);
int OS_CLUSTER_check_menu_choice(int* choice, const char* line, int count);
void OS_CLUSTER_print_config_banner();
void OS_CLUSTER_print_utility_banner(const char* utility);
int OS_CLUSTER_is_multi_agent();
void OS_CLUSTER_print_unknown_agent(const char* name);
int OS_CLUSTER_free_list(char** list, int count);

// The process's cluster handle (opened once); nullptr when the host is not in a cluster.
plat::Cluster* OS_CLUSTER_open();
// Tests only: the cluster kept by OS_CLUSTER_open is let go; the next call asks again.
void OS_CLUSTER_forget_for_tests();
// action 1 online, 2 offline, 3 restart: 1 success, 0 failure.
int OS_CLUSTER__on_off_service_resource(plat::Cluster* cluster, const char* resource, int action);
// The Winsock error text of the code into out (size bytes). Returns out.
char* OS_CLUSTER_wsa_error_text(int code, char* out, int size);
