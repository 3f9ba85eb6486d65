// qrncli: the agent's small command-line programs in one, as an administrator runs
// them. The first argument names the entry: "cfg", "netcfg", "setparams", "main", "netmain" or
// "jobrun"; everything after it is handed over unchanged, with "qrncli" as the program's name.
// "-help" (or "--help", "-h") as the only option prints the entry's usage on standard output
// instead, and "qrncli --help" the entries and every entry's usage. The words are judged first;
// then the program starts up with OS_PROC_init (the agent directory becomes the current one) and
// exits with the entry's result: 0 for its success (1), else the failure code; "jobrun" exits with
// the job's exit code when the run succeeded. An unknown entry ends it with 90 and the usage on
// standard error, a refused start-up with 91 and its reason there.
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "runtime/agent/cli/ag_cli.h"
#include "runtime/core/gm_banner.h"
#include "runtime/os/os_proc.h"
#include "runtime/os/os_prog.h"

namespace {

constexpr const char* kProgram = "qrncli";
constexpr int kUnknownEntry = 90;
constexpr int kStartRefused = 91;
constexpr const char* kUsage =
    "usage: qrncli <entry> [-<PARAMETER> <value>]...   run an entry of the agent's command-line client\n"
    "       qrncli <entry> -help                       the entry's parameters\n"
    "       qrncli --help | --version\n"
    "Entries:\n"
    "  cfg        read or change a configuration table of the agent\n"
    "  netcfg     change a configuration table through a running agent\n"
    "  setparams  set the agent's main settings in CONFIG\n"
    "  main       call an action of a control module in this process\n"
    "  netmain    call an action of a control module through a running agent\n"
    "  jobrun     run a job through a control module to its end\n"
    "It works in the agent directory. Exit 0 for success, else the entry's failure code (jobrun: the\n"
    "job's exit code); 90 for an unknown entry, 91 when it cannot start.\n";

void set_params_help() {
    std::printf("Usage: qrncli setparams [-CM_APPL_TYPE <value>] [-AGCMNDATA <value>] [-ATCMNDATA <value>] "
                "[-QRNSHOST <value>] [-QRNPERMHOSTS <value>] [-EVENT_TIMEOUT <value>] [-DEBUG <level>]\n");
}

struct Entry {
    const char* name;
    int (*run)(int, char**);
    void (*help)();
};
const Entry kEntries[] = {{"cfg", AG_CLI_cfg, AG_CLI_cfg_help},
                          {"netcfg", AG_CLI_net_cfg, AG_CLI_net_cfg_help},
                          {"setparams", AG_CLI_set_agent_params, set_params_help},
                          {"main", AG_CLI_main, AG_CLI_main_help},
                          {"netmain", AG_CLI_net_main, AG_CLI_net_main_help},
                          {"jobrun", nullptr, AG_CLI_job_run_help}};

bool is_help(const char* word) { return std::strcmp(word, "-help") == 0 || OS_PROG_is_help(word); }

// The entry's usage as the program's answer: on standard output, where the client's console
// messages would go to standard error.
void entry_help(const Entry& e) {
    OS_PROC_set_name(kProgram);
    std::fflush(stdout);
    std::fflush(stderr);
    const int saved = ::dup(2);
    ::dup2(1, 2);
    e.help();
    std::fflush(stdout);
    std::fflush(stderr);
    if (saved >= 0) {
        ::dup2(saved, 2);
        ::close(saved);
    }
}

}  // namespace

int main(int argc, char** argv) {
    if (GM_VERSION_answer(argc, argv)) return 0;
    if (argc > 1 && OS_PROG_is_help(argv[1])) {
        OS_PROG_help(kUsage);
        for (const Entry& e : kEntries) {
            std::printf("\nqrncli %s -help:\n", e.name);
            entry_help(e);
        }
        return 0;
    }
    if (argc < 2) return OS_PROG_refuse(kProgram, kUsage, "which entry?", kUnknownEntry);
    const Entry* entry = nullptr;
    for (const Entry& e : kEntries) {
        if (std::strcmp(argv[1], e.name) == 0) entry = &e;
    }
    if (entry == nullptr) {
        const std::string why = std::string("unknown entry \"") + argv[1] + "\"";
        return OS_PROG_refuse(kProgram, kUsage, why.c_str(), kUnknownEntry);
    }
    if (argc == 3 && is_help(argv[2])) {
        entry_help(*entry);
        return 0;
    }

    std::vector<char*> args;
    static char name[] = "qrncli";
    args.push_back(name);
    for (int i = 2; i < argc; ++i) args.push_back(argv[i]);
    args.push_back(nullptr);
    const int n = static_cast<int>(args.size()) - 1;
    OS_PROG_say_start_failures(kProgram, kStartRefused);
    if (OS_PROC_init("qrncli", n, args.data()) != 1) return kStartRefused;
    if (entry->run == nullptr) {
        int exit_code = 0;
        const int rc = AG_CLI_job_run(n, args.data(), &exit_code);
        return rc == 1 ? exit_code : rc;
    }
    const int rc = entry->run(n, args.data());
    return rc == 1 ? 0 : rc;
}
