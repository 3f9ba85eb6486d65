// qrncli: the agent's small command-line programs in one, as an administrator runs
// them. The first argument names the entry: "cfg", "netcfg", "setparams", "main", "netmain" or
// "jobrun"; everything after it is handed over unchanged, with "qrncli" as the program's name.
// "-help" as the only option prints the entry's usage instead. The program starts up with
// OS_PROC_init first (the agent directory becomes the current one) and exits with the entry's
// result; "jobrun" exits with the job's exit code when the run succeeded. An unknown entry ends
// it with 90, a refused start-up with 91.
#include <cstring>
#include <string>
#include <vector>

#include "runtime/agent/cli/ag_cli.h"
#include "runtime/core/gm_banner.h"
#include "runtime/os/os_proc.h"

int main(int argc, char** argv) {
    if (GM_VERSION_answer(argc, argv)) return 0;
    if (argc < 2) return 90;
    const std::string entry = argv[1];
    std::vector<char*> args;
    static char name[] = "qrncli";
    args.push_back(name);
    for (int i = 2; i < argc; ++i) args.push_back(argv[i]);
    args.push_back(nullptr);
    const int n = static_cast<int>(args.size()) - 1;
    if (OS_PROC_init("qrncli", n, args.data()) != 1) return 91;
    const bool help = n == 2 && std::strcmp(args[1], "-help") == 0;
    struct Entry {
        const char* name;
        int (*run)(int, char**);
        void (*help)();
    };
    static const Entry kEntries[] = {{"cfg", AG_CLI_cfg, AG_CLI_cfg_help},
                                     {"netcfg", AG_CLI_net_cfg, AG_CLI_net_cfg_help},
                                     {"setparams", AG_CLI_set_agent_params, nullptr},
                                     {"main", AG_CLI_main, AG_CLI_main_help},
                                     {"netmain", AG_CLI_net_main, AG_CLI_net_main_help}};
    if (entry == "jobrun") {
        if (help) {
            AG_CLI_job_run_help();
            return 0;
        }
        int exit_code = 0;
        const int rc = AG_CLI_job_run(n, args.data(), &exit_code);
        return rc == 1 ? exit_code : rc;
    }
    for (const Entry& e : kEntries) {
        if (entry != e.name) continue;
        if (help && e.help != nullptr) {
            e.help();
            return 0;
        }
        return e.run(n, args.data());
    }
    return 90;
}
