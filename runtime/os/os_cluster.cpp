/*
 * Resolves which installed agent a process works for, and switches cluster resources on and off.
 * The choice travels through the process environment: the choosers write the name to
 * OS_AGENT_NAME_ENV, and OS_CLUSTER_getHostName reads it there before it tries the configured
 * default. A chooser therefore has to run first for its name to appear in banners and service
 * names. Installed names come from the registry list, which the select functions load and match
 * against the command line or the menu. Name lookups answer 1 for success and 2 for failure, while
 * the cluster action answers 1 or 0.
 */
#include "runtime/os/os_cluster.h"

#include <strings.h>

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "runtime/core/os_diag.h"
#include "runtime/os/os_msg.h"
#include "runtime/os/os_registry.h"
#include "runtime/platform/plat_clock.h"

namespace {

constexpr int kPolls = 10;
// Together with kPolls this bounds a wait at 10 * 5000 ms, so 50 seconds of sleeping plus the time
// of the state queries.
constexpr std::int64_t kPollWaitMs = 5000;

// Cuts src to size - 1 characters and ends it with a zero: size 4 turns "abcdef" into "abc". A
// null src counts as empty, and a null dst or a size below 1 writes nothing. memmove allows the
// two buffers to overlap.
void copy_bounded(char* dst, int size, const char* src) {
    if (dst == nullptr || size <= 0) return;
    if (src == nullptr) src = "";
    std::size_t n = strnlen(src, static_cast<std::size_t>(size) - 1);
    std::memmove(dst, src, n);
    dst[n] = '\0';
}

// The display name format of a process name, nullptr for any other name.
const char* display_format(const char* process_name) {
    if (process_name == nullptr) return nullptr;
    // Each format must hold exactly one %s, because the caller passes the instance name as the
    // sole argument.
    if (std::strcmp(process_name, "qrnag") == 0) return "Quarnel/Agent %s";
    if (std::strcmp(process_name, "qrnat") == 0) return "Quarnel/Agent %s Tracker";
    if (std::strcmp(process_name, "qrnar") == 0) return "Quarnel/Agent %s Router";
    return nullptr;
}

// Replaces a value already set (the last argument of setenv) and turns the result into this file's
// 1 or 2. A null name is stored as an empty value, not removed.
int set_agent_env(const char* name) { return ::setenv(OS_AGENT_NAME_ENV, name != nullptr ? name : "", 1) == 0 ? 1 : 2; }

// Shared by both choosers: the instance to use, and whether the menu gave it.
struct Choice {
    int menu_number = -1;   // 1-based when the menu chose, 0 the only instance, -1 otherwise
};

// Tries the -Agent argument, then a sole installed instance, then the menu. With three instances,
// no arguments and the answer "2", name becomes installed[1] and menu_number is 2. An installed
// name from the command line leaves menu_number at -1. When no branch applies, name is not
// written, so callers pass it in already emptied.
Choice choose(int argc, char** argv, char* name, int size, char** installed, int count, bool menu_allowed) {
    Choice c;
    int found = 0;
    char arg[512] = {};
    if (OS_CLUSTER_get_agent_arg(argc, argv, arg, sizeof arg, &found) == 1) {
        // The check has printed its error by the time it fails, so the user sees why the menu
        // comes up.
        if (OS_CLUSTER_check_agent_installed(installed, count, arg) != 1) {
            c.menu_number = OS_CLUSTER_agent_menu(installed, count, name, size);
        } else {
            copy_bounded(name, size, arg);
        }
    } else if (count == 1) {
        copy_bounded(name, size, installed[0]);
        c.menu_number = 0;
    } else if (argc <= 1 && menu_allowed) {
        std::printf("\nSelect agent from the list:\n");
        c.menu_number = OS_CLUSTER_agent_menu(installed, count, name, size);
    }
    return c;
}

int state_of(plat::ClusterResource* r) { return plat::cluster_resource_state(r); }

// Sleeps before each look, so even a quick change of state costs one full wait. Gives up after
// kPolls looks.
bool poll_for(plat::ClusterResource* r, int wanted) {
    for (int i = 0; i < kPolls; ++i) {
        plat::clock_sleep_ms(kPollWaitMs);
        if (state_of(r) == wanted) return true;
    }
    return false;
}

// A resource that is online or on its way there needs no request. Of the request's results, 0 and
// 1056 count as done at once, and 997 means the outcome must be polled for; the rest are failures.
bool bring_online(plat::ClusterResource* r) {
    int state = state_of(r);
    if (state == plat::kClusterOnline || state == plat::kClusterOnlinePending) return true;
    std::uint32_t rc = plat::cluster_online(r);
    if (rc == 0 || rc == 1056) return true;
    if (rc == 997) return poll_for(r, plat::kClusterOnline);
    return false;
}

// Unlike bring_online, this sends the request without looking at the state first.
bool take_offline(plat::ClusterResource* r) {
    std::uint32_t rc = plat::cluster_offline(r);
    if (rc == 0) return true;
    if (rc == 997) return poll_for(r, plat::kClusterOffline);
    return false;
}

// Guards g_cluster, so that two threads asking at the same time cannot both open the cluster.
std::mutex g_cluster_lock;
plat::Cluster* g_cluster = nullptr;

}  // namespace

// Leaves name untouched on failure, whether the variable is unset or its value does not fit. The
// value needs room for its ending zero: a size of 256 takes at most 255 characters.
int OS_CLUSTER_getLocalHostFromEnv(char* name, int size) {
    static const char* self = "OS_CLUSTER_getLocalHostFromEnv";
    const char* env = std::getenv(OS_AGENT_NAME_ENV);
    if (env == nullptr) {
        OS_DIAG_TRACE(1, "%s: %s was not found in env", self, OS_AGENT_NAME_ENV);
        return 2;
    }
    if (name == nullptr || size <= 0 || std::strlen(env) >= static_cast<std::size_t>(size)) {
        OS_DIAG_TRACE(1, "%s: %s value is too long. Max size is '%d'", self, OS_AGENT_NAME_ENV, size);
        return 2;
    }
    copy_bounded(name, size, env);
    OS_DIAG_TRACE(5, "%s: %s value is '%s'", self, OS_AGENT_NAME_ENV, name);
    return 1;
}

// Callers must go by the result, not by the text: on failure name can hold "", the literal
// "(NONE)" or a cut value. Only a configured name that fits completely gives 1.
int OS_CLUSTER_get_default_agent(char* name, int size) {
    static const char* self = "OS_CLUSTER_get_default_agent";
    if (name == nullptr || size <= 0) return 2;
    char value[520];
    int rc;
    if (OS_LOGICAL_get_2("DEFAULT_AGENT", value) != 1) {
        name[0] = '\0';
        rc = 2;
    } else if (std::strcmp(value, "(NONE)") == 0) {
        copy_bounded(name, size, value);
        OS_DIAG_TRACE(3, "%s no default agent", self);
        rc = 2;
    } else if (std::strlen(value) >= static_cast<std::size_t>(size)) {
        copy_bounded(name, size, value);
        OS_DIAG_trace("%s value size %d to long", self, static_cast<int>(std::strlen(value) + 1));
        rc = 2;
    } else {
        copy_bounded(name, size, value);
        rc = 1;
    }
    OS_DIAG_TRACE(3, "%s %s agent name: %s", self, rc == 1 ? "SUCCESS" : "FAIL", name);
    return rc;
}

int OS_CLUSTER_getHostName(char* name, int size) {
    // An environment value that does not fit is handled like a missing one, so the configured
    // default is tried in both cases.
    int rc = OS_CLUSTER_getLocalHostFromEnv(name, size);
    if (rc != 1) rc = OS_CLUSTER_get_default_agent(name, size);
    OS_DIAG_TRACE(3, "%s %s agent name: %s", "OS_CLUSTER_getHostName", rc == 1 ? "SUCCESS" : "FAIL",
                  name != nullptr && size > 0 ? name : "");
    return rc;
}

// out is emptied before the lookup, so a failed lookup leaves "" and returns its code. For agent
// "A1", "qrnat" gives "Quarnel/Agent A1 Tracker".
int OS_CLUSTER_get_service_display_name(char* out, int size, const char* process_name) {
    if (out == nullptr || size <= 0) return 2;
    out[0] = '\0';
    char instance[256];
    int rc = OS_CLUSTER_getHostName(instance, sizeof instance);
    if (rc != 1) return rc;
    if (const char* fmt = display_format(process_name)) {
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
        // The format is not a literal here, hence the silenced warning; it can only be one of the
        // strings in display_format. Longer results are cut to size.
        std::snprintf(out, static_cast<std::size_t>(size), fmt, instance);
#pragma GCC diagnostic pop
    }
    return 1;
}

// The first -Agent, in any letter case, decides; later ones are not looked at. found tells a
// missing option (0) from one whose value is absent or too long (1), since both return 2. The
// arguments "prog -agent A1" give "A1".
int OS_CLUSTER_get_agent_arg(int argc, char** argv, char* name, int size, int* found) {
    if (found != nullptr) *found = 0;
    for (int i = 1; i < argc; ++i) {
        if (argv[i] == nullptr || ::strcasecmp(argv[i], "-AGENT") != 0) continue;
        if (found != nullptr) *found = 1;
        if (i + 1 >= argc || argv[i + 1] == nullptr) return 2;
        // A name cut to the buffer would name another instance: refuse it.
        if (name == nullptr || size <= 0 || std::strlen(argv[i + 1]) >= static_cast<std::size_t>(size)) return 2;
        copy_bounded(name, size, argv[i + 1]);
        return 1;
    }
    return 2;
}

// Compares without regard to case and over at most 512 characters. Prints the error itself, so
// callers need not report an unknown name again; a null name goes straight to that message.
int OS_CLUSTER_check_agent_installed(char** installed, int count, const char* name) {
    for (int i = 0; i < count && name != nullptr; ++i) {
        if (installed[i] != nullptr && ::strncasecmp(installed[i], name, 512) == 0) return 1;
    }
    std::printf("Error: Agent '%s' was not found\n", name != nullptr ? name : "");
    std::fflush(stdout);
    return 2;
}

// Works without a menu: the name comes from the arguments or else from the configured default, and
// it reaches the environment only if it is installed.
int OS_CLUSTER_set_agent_from_args(int argc, char** argv) {
    char name[512] = {};
    int found = 0;
    if (OS_CLUSTER_get_agent_arg(argc, argv, name, sizeof name, &found) != 1 &&
        OS_CLUSTER_get_default_agent(name, sizeof name) != 1) {
        std::printf("Parameters -Agent <agent name> are mandatory\n");
        std::fflush(stdout);
        return 2;
    }
    char* list[OS_CLUSTER_MAX_AGENTS] = {};
    int count = 0;
    if (OS_REGISTYRY_getHostList(list, &count, OS_CLUSTER_MAX_AGENTS) != 1) {
        std::printf("ERROR: Can not read installed agents names\n");
        std::fflush(stdout);
        return 2;
    }
    int rc = OS_CLUSTER_check_agent_installed(list, count, name) == 1 ? set_agent_env(name) : 2;
    // The list is released after the check whatever the outcome, because the check reads its
    // strings.
    os_registry_cleanHostList(list, count);
    return rc;
}

// The 1 only says that the installed list could be read; it does not tell whether an agent was
// chosen.
int OS_CLUSTER_select_agent(int argc, char** argv) {
    char* list[OS_CLUSTER_MAX_AGENTS] = {};
    int count = 0;
    if (OS_REGISTYRY_getHostList(list, &count, OS_CLUSTER_MAX_AGENTS) != 1) {
        std::printf("Error: can not read AGENT parameters from registry\n");
        std::fflush(stdout);
        return 2;
    }
    char name[512] = {};
    OS_CLUSTER_choose_agent(argc, argv, name, sizeof name, list, count);
    os_registry_cleanHostList(list, count);
    return 1;
}

// The lists stay with the caller, which can use choice to find the path: a menu number c belongs
// to names[c - 1] and paths[c - 1], 0 means the sole entry at index 0, and -1 means neither case
// applied.
int OS_CLUSTER_select_agent_with_path(int argc, char** argv, char** paths, char** names, int capacity, int* choice,
                                      int* count, int menu) {
    int n = 0;
    if (OS_REGISTYRY_getHostListAndPath(names, &n, paths, capacity) != 1) {
        std::printf("Error: can not read AGENT parameters from registry\n");
        std::fflush(stdout);
        return 2;
    }
    if (count != nullptr) *count = n;
    char name[512] = {};
    int c = OS_CLUSTER_choose_agent_with_path(argc, argv, name, sizeof name, names, n, menu);
    if (choice != nullptr) *choice = c;
    return 1;
}

int OS_CLUSTER_choose_agent(int argc, char** argv, char* name, int size, char** installed, int count) {
    choose(argc, argv, name, size, installed, count, true);
    return set_agent_env(name);
}

int OS_CLUSTER_choose_agent_with_path(int argc, char** argv, char* name, int size, char** installed, int count,
                                      int menu) {
    Choice c = choose(argc, argv, name, size, installed, count, menu != 0);
    set_agent_env(name);
    return c.menu_number;
}

void OS_CLUSTER_print_agent_menu(char** installed, int count) {
    std::printf("\n");
    // Numbers start at 1 and must stay in step with OS_CLUSTER_check_menu_choice, which subtracts
    // the 1 again.
    for (int i = 0; i < count; ++i) std::printf("%d) %s\n", i + 1, installed[i] != nullptr ? installed[i] : "");
    std::printf("q) Quit\n");
    std::fflush(stdout);
}

// Accepts digits only, so signs and blanks are refused. With count 15, "12\n" loses its newline,
// builds 1 and then 12, and stores index 11. choice is written only on success.
int OS_CLUSTER_check_menu_choice(int* choice, const char* line, int count) {
    if (line == nullptr) return 2;
    std::size_t len = std::strlen(line);
    if (len > 0 && line[len - 1] == '\n') --len;   // the line's newline
    // Nine digits reach at most 999999999, so the sum below cannot overflow a 32-bit int.
    if (len == 0 || len > 9) return 2;
    int number = 0;
    for (std::size_t i = 0; i < len; ++i) {
        // The cast is needed because isdigit is undefined for negative char values other than EOF.
        if (!std::isdigit(static_cast<unsigned char>(line[i]))) return 2;
        number = number * 10 + (line[i] - '0');
    }
    if (number < 1 || number > count) return 2;
    if (choice != nullptr) *choice = number - 1;
    return 1;
}

// Repeats until a valid number is entered or the user quits, so with a count of 0 quitting is the
// only way out. An input line longer than the buffer is read in pieces, each judged as an answer
// of its own.
int OS_CLUSTER_agent_menu(char** installed, int count, char* name, int size) {
    for (;;) {
        OS_CLUSTER_print_agent_menu(installed, count);
        std::printf("\nPlease enter your choice: ");
        std::fflush(stdout);
        char line[512];
        if (std::fgets(line, sizeof line, stdin) == nullptr) {
            // End of input: nobody can answer any more, so quit as "q" does.
            std::exit(0);
        }
        if ((line[0] == 'q' || line[0] == 'Q') && (line[1] == '\0' || line[1] == '\n')) std::exit(0);
        int choice = 0;
        if (OS_CLUSTER_check_menu_choice(&choice, line, count) == 1) {
            copy_bounded(name, size, installed[choice]);
            return choice + 1;
        }
        std::printf("wrong input: %s try again\n", line);
        std::fflush(stdout);
    }
}

int OS_CLUSTER_is_multi_agent() { return 1; }

void OS_CLUSTER_print_config_banner() {
    char instance[256] = {};
    // The result is not looked at: without an agent the banner shows what the lookup left, such as
    // "(NONE)" or nothing.
    OS_CLUSTER_getHostName(instance, sizeof instance);
    std::printf("\n\t\tAgent Configuration Utility \n%s%s\n\n",
                OS_CLUSTER_is_multi_agent() == 1 ? "Agent Name: " : "Computer Name: ", instance);
    std::fflush(stdout);
}

void OS_CLUSTER_print_utility_banner(const char* utility) {
    char instance[256] = {};
    OS_CLUSTER_getHostName(instance, sizeof instance);
    std::printf("|\tQuarnel/Agent %s Utility          |\n|\t%s%s\t\t\n", utility != nullptr ? utility : "",
                OS_CLUSTER_is_multi_agent() == 1 ? "Agent Name: " : "Computer Name: ", instance);
    std::fflush(stdout);
}

void OS_CLUSTER_print_unknown_agent(const char* name) {
    if (OS_CLUSTER_is_multi_agent() == 1) {
        std::printf("Error: Agent '%s' was not found\n", name != nullptr ? name : "");
    } else {
        std::printf("Error: illegal agent name '%s'\n", name != nullptr ? name : "");
    }
    std::fflush(stdout);
}

// Entries must come from malloc or its relatives. The slots are cleared so that a second call on
// the same list frees nothing twice; the array itself stays with the caller.
int OS_CLUSTER_free_list(char** list, int count) {
    for (int i = 0; i < count; ++i) {
        std::free(list[i]);
        list[i] = nullptr;
    }
    return count;
}

plat::Cluster* OS_CLUSTER_open() {
    // Opened once and kept; a host that is not clustered is asked again (at no cost).
    std::lock_guard<std::mutex> lock(g_cluster_lock);
    if (g_cluster == nullptr) g_cluster = plat::cluster_open();
    return g_cluster;
}

// Takes the same lock as OS_CLUSTER_open and only drops the pointer; the cluster is not closed
// here.
void OS_CLUSTER_forget_for_tests() {
    std::lock_guard<std::mutex> lock(g_cluster_lock);
    g_cluster = nullptr;
}

// Every path after a successful open reaches the close below, including an unknown action, which
// gives 0.
int OS_CLUSTER__on_off_service_resource(plat::Cluster* cluster, const char* resource, int action) {
    if (cluster == nullptr || resource == nullptr) return 0;
    plat::ClusterResource* r = plat::cluster_open_resource(cluster, resource);
    if (r == nullptr) return 0;
    bool ok = false;
    switch (action) {
        case 1: ok = bring_online(r); break;
        case 2: ok = take_offline(r); break;
        // The offline result is ignored, so a restart is judged by the online step alone and also
        // starts a resource that could not be taken offline.
        case 3:
            (void)take_offline(r);
            ok = bring_online(r);
            break;
        default: ok = false; break;
    }
    plat::cluster_close_resource(r);
    return ok ? 1 : 0;
}

// Unknown codes get a general text, and a text longer than the buffer is cut. A null out is handed
// back as null.
char* OS_CLUSTER_wsa_error_text(int code, char* out, int size) {
    const char* text;
    switch (code) {
        case 10014:
            text = "The name parameter is not a valid part of the user address space, or the buffer size specified "
                   "by namelen parameter is too small to hold the complete host name.";
            break;
        case 10036:
            text = "A blocking Windows Sockets 1.1 call is in progress, or the service provider is still processing "
                   "a callback function.";
            break;
        case 10050: text = "The network subsystem has failed."; break;
        case 10093: text = "A successful WSAStartup call must occur before using this function."; break;
        default: text = "Spechial error description was not found"; break;
    }
    copy_bounded(out, size, text);
    return out;
}
