// qrn_mainjob: runs the main road of one SAP job end to end on 127.0.0.1 and prints its report:
// the agent directory and ports, each process as it starts, the job's states and output, the
// extractor's job, the stop process by process, time per stage, and the verdict. Exit 0 when the
// road passed, 1 when a step failed (the agent directory is kept for the operator then).
#include <cstdio>
#include <iostream>

#include "tests/e2e/road.h"

int main() {
    std::string verdict;
    int code = 0;
    {
        e2e::Road road(std::cout);
        if (road.run_main()) {
            verdict = "main job: OK";
        } else {
            const std::string kept = road.keep_copy();
            verdict = "main job: FAILED at " + road.failed_step() + ": " + road.reason() + " (traces in " + kept +
                      "/PROCLOG, daily log in " + kept + "/DAILYLOG, agent directory kept in " + kept + ")";
            code = 1;
        }
    }
    std::fflush(nullptr);
    std::cout << verdict << std::endl;
    return code;
}
