// qrn_mainjob: runs the main road of one SAP job end to end on 127.0.0.1 and prints its report:
// the agent directory and ports, each process as it starts, the job's states and output, the
// extractor's job, the stop process by process, time per stage, then a summary (the SAP job, its
// states, the result as the scheduler saw it, the total time, where the job output, traces and
// daily log are) and the verdict.
//
//     qrn_mainjob [--keep]
//
// Exit 0 when the road passed, 1 when a step failed (the agent directory is kept then) or when not
// run as root (nothing is started then), 130 when interrupted (SIGINT or SIGTERM: the services and
// the doubles are stopped first). --keep keeps the agent directory in every case; otherwise it is
// removed.
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <sstream>

#include "tests/e2e/road.h"

namespace {

extern "C" void on_interrupt(int) {
    static const char kText[] = "\nqrn_mainjob: interrupted: stopping the services and the doubles\n";
    if (!e2e::Road::interrupted()) {
        ssize_t written = ::write(STDERR_FILENO, kText, sizeof kText - 1);
        (void)written;
    }
    e2e::Road::interrupt();
}

void usage(std::FILE* to) {
    std::fprintf(to,
                 "usage: qrn_mainjob [--keep]\n"
                 "  runs one SAP job end to end through the agent's processes and prints the report;\n"
                 "  --keep keeps the agent directory (it is removed otherwise, unless a step failed)\n");
}

std::string with_meanings(const std::vector<std::string>& states) {
    std::string out;
    for (const std::string& s : states) out += (out.empty() ? "" : ", ") + s + " " + e2e::sap_state_meaning(s);
    return out.empty() ? "none seen" : out;
}

// The summary: paths are those of where the agent directory is (the kept copy when kept).
void summary(std::ostream& out, const e2e::Road& road, const std::string& where, bool kept, double seconds) {
    const char* gone = kept ? "" : " (removed with the agent directory)";
    const e2e::RoadSummary& s = road.summary();
    out << "== summary\n";
    if (!s.orderno.empty()) {
        out << "   SAP job: " << s.jobname << ", count " << (s.count.empty() ? "-" : s.count) << " (order "
            << s.orderno << ", run " << s.runno << ")\n";
        out << "   its states in SAP: " << with_meanings(s.states) << "\n";
        if (s.jobstatus.empty()) {
            out << "   at the scheduler: the job did not end\n";
        } else {
            out << "   at the scheduler: JOBSTATUS " << s.jobstatus << " (" << e2e::jobstatus_meaning(s.jobstatus)
                << "), exit code " << (s.exitcode.empty() ? "-" : s.exitcode);
            if (!s.exitmsg.empty()) out << " (" << s.exitmsg << ")";
            out << "\n";
        }
    }
    std::ostringstream total;
    total.precision(1);
    total << std::fixed << seconds;
    out << "   total time: " << total.str() << " s\n";
    for (const std::string& f : road.files_in("SYSOUT")) out << "   job output: " << where << "/" << f << gone << "\n";
    const auto traces = road.files_in("PROCLOG");
    out << "   traces: " << where << "/PROCLOG (" << traces.size() << " files)" << gone << "\n";
    for (const std::string& f : road.files_in("DAILYLOG")) out << "   daily log: " << where << "/" << f << gone << "\n";
}

}  // namespace

int main(int argc, char** argv) {
    bool keep = false;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--keep") == 0) {
            keep = true;
        } else if (std::strcmp(argv[i], "--help") == 0 || std::strcmp(argv[i], "-h") == 0) {
            usage(stdout);
            return 0;
        } else {
            usage(stderr);
            return 2;
        }
    }
    // The job installs and starts the agent's services, which only an administrator may do.
    if (::geteuid() != 0) {
        std::fprintf(stderr,
                     "qrn_mainjob: the main job installs and starts the agent's services, which needs root; run it "
                     "as root (bash scripts/run.sh runs it through sudo)\n");
        return 1;
    }
    const auto begun = std::chrono::steady_clock::now();
    // The handler only marks the interrupt: the road's waits give up, and the stop runs here.
    struct sigaction action {};
    action.sa_handler = on_interrupt;
    sigemptyset(&action.sa_mask);
    ::sigaction(SIGINT, &action, nullptr);
    ::sigaction(SIGTERM, &action, nullptr);

    std::string verdict;
    std::string after;   // what the road's end (the doubles, the directory) does, told once done
    int code = 0;
    {
        e2e::Road road(std::cout);
        const bool passed = road.run_main();
        if (e2e::Road::interrupted()) {
            std::cout << "== interrupted\n" << std::flush;
            road.halt();
            code = 130;
        } else if (!passed) {
            code = 1;
        }
        const bool kept = keep || code == 1;
        const std::string where = kept ? road.keep_copy() : road.dir();
        const double seconds =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - begun).count();
        summary(std::cout, road, where, kept, seconds);
        after = "   SAP container double and scheduler server double: stopped\n";
        if (kept) {
            after += "   agent directory: kept in " + where + " (remove it when done)\n";
        } else {
            after += "   agent directory: removed (it was " + road.dir() +
                     "; --keep, or KEEP=1 for run.sh, keeps it)\n";
        }
        if (code == 130) {
            verdict = "main job: INTERRUPTED during " + (road.failed_step().empty() ? "start" : road.failed_step());
        } else if (code == 1) {
            verdict = "main job: FAILED at " + road.failed_step() + ": " + road.reason() + " (traces in " + where +
                      "/PROCLOG, daily log in " + where + "/DAILYLOG, agent directory kept in " + where + ")";
        } else {
            verdict = "main job: OK";
        }
        std::cout << std::flush;
    }
    std::fflush(nullptr);
    std::cout << after << verdict << std::endl;
    return code;
}
