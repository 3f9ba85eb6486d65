// qrn_daemon_double: a stand-in for one of the agent's daemons ("EXE\P_QRNAT.EXE",
// "EXE\P_QRNAR.EXE", "EXE\P_QRNAM.EXE", "EXE\P_QRNRU.EXE", "EXE\P_QRNATW.EXE"), installed
// under that name (a link or a copy) in a test's agent directory.
//
// It appends one line to "<PROGRAM FILE NAME>.record" in its current directory:
//   "<pid>" followed by "[arg]" for each argument after the program,
// takes its agent instance from its command line (the argument after "run", or for a worker
// the first argument) into ZAD2A_SETENV_MORVEX_AGENT_NAME, then starts up as the daemon would, with OS_PROC_init and the daemon's process name (the
// family by the program's file name; for P_QRNATW.EXE the name after "-ATW_NAME"), so that it
// holds the daemon's existence object and serves its term pipe. It then waits until the term
// pipe ends it (exit code 0). A start-up that OS_PROC_init refuses ends it with 2; a program
// name it does not know with 90.
#include <unistd.h>

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "runtime/os/os_proc.h"

namespace {

std::string file_name(const char* program) {
    std::string p = program != nullptr ? program : "";
    std::size_t cut = p.find_last_of("/\\");
    std::string f = cut == std::string::npos ? p : p.substr(cut + 1);
    for (char& c : f) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return f;
}

}  // namespace

int main(int argc, char** argv) {
    const std::string program = file_name(argc > 0 ? argv[0] : nullptr);
    std::string name;
    if (program == "P_QRNAT.EXE") name = "qrnat";
    if (program == "P_QRNAR.EXE") name = "qrnar";
    if (program == "P_QRNAM.EXE") name = "qrnam";
    if (program == "P_QRNRU.EXE") name = "qrnru";
    if (program == "P_QRNATW.EXE") {
        for (int i = 1; i + 1 < argc; ++i) {
            if (std::strcmp(argv[i], "-ATW_NAME") == 0) name = argv[i + 1];
        }
    }
    const char* instance = nullptr;
    if (program == "P_QRNATW.EXE") {
        if (argc > 1) instance = argv[1];
    } else if (argc > 2 && std::strcmp(argv[1], "run") == 0) {
        instance = argv[2];
    }
    if (instance != nullptr) ::setenv("ZAD2A_SETENV_MORVEX_AGENT_NAME", instance, 1);
    if (name.empty()) {
        std::fprintf(stderr, "qrn_daemon_double: unknown program %s\n", program.c_str());
        return 90;
    }
    std::string line = std::to_string(::getpid());
    for (int i = 1; i < argc; ++i) line += "[" + std::string(argv[i]) + "]";
    line += "\n";
    if (FILE* f = std::fopen((program + ".record").c_str(), "a")) {
        std::fputs(line.c_str(), f);
        std::fclose(f);
    }
    if (OS_PROC_init(name.c_str(), argc, argv) != 1) return 2;
    for (;;) ::pause();
}
