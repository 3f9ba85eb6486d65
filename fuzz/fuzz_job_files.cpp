// The files the job verbs read back for a run: its procid file (the submission's failure flag
// and message, the job mode and the job's owner, name and count, read by KILL; an event
// watcher's run is ended by writing into the same file) and its status file (the start time the
// run-duration limit is measured from, against the limit of DATA\SAP.dat). The first byte picks
// the file and the configured limit; the rest is the file's bytes. The container answers every
// request with a successful reply.
#include <time.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "common/be_common.h"
#include "transport/be_container_access.h"
#include "transport/be_container_reqs.h"
#include "jobs/be_job.h"
#include "fuzz/fuzz_support.h"
#include "runtime/os/os_proc.h"
#include "objects/xbp2.h"

namespace {

// KILL's job trace, written before and after the cancel. Its folder is there as on an agent that
// keeps job traces, and the file too, so that a line is one append. One run in eight (by the
// input's length) finds no folder, as on an agent without job traces: each line is then a failed
// open and a search of the path for another spelling.
constexpr const char* kJobTrace = "cm/SAP/jobtrace/job_trace_42_3.txt";
constexpr const char* kJobTraceFolder = "/cm/SAP/jobtrace";
// KILL only appends to the job trace, and nothing of it depends on what the file holds already:
// it is emptied once in this many runs, not at every run, so that it does not grow without bound.
constexpr int kRunsPerEmptying = 64;

class OkAccessor : public RemoteAccessorInterface {
public:
    OkAccessor() : RemoteAccessorInterface("0", "invoke", "localhost", "/CmService") {}
    int call(const char*, const char*, ULVError*) override { return 0; }
    std::string getResponse() override {
        return "<VEXACM><HEADER><RC>0</RC></HEADER><BODY><BAPI name=\"BAPI_XBP_JOB_ABORT\"><Export>"
               "<Collection name=\"RETURN\"><Parameter name=\"TYPE\"><Value>S</Value></Parameter></Collection>"
               "</Export></BAPI></BODY></VEXACM>";
    }
};

int no_launch(const char* const*) { return 0; }

const fuzzsupport::Require require("job files");

// The relative OS path of a Windows-form path below the agent directory.
std::string os_rel(const char* path) {
    std::string s(path);
    for (char& c : s)
        if (c == '\\') c = '/';
    return s;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    auto& box = fuzzsupport::Sandbox::get();
    fuzzsupport::traces_off();
    // Every line read from the procid and status files is put together for a level-5 trace at the
    // process's levels, and dropped: the levels are those of the start in one run in eight only
    // and at most 4 in the others, which still compose the lines of the verbs themselves. The run
    // is picked by the size's bits above the three that decide the job trace folder, so that the
    // full levels meet the runs with the folder and those without it.
    fuzzsupport::start_levels_in_one_run_of_eight(size >> 3, 4);
    static char procid[BE_COMMON_PATH_SIZE] = "";
    static char status[BE_COMMON_PATH_SIZE] = "";
    static const bool ready = [&box] {
        // An agent knows its directory from its start: without it every file name built asks the
        // registry and the configuration table for it again.
        OS_PROC_set_prod_dir(box.agent().c_str());
        // The zone named once: without TZ the C library looks at /etc/localtime again at every
        // conversion of a local time (two for each run-duration check), with it only when the
        // name changes. The zone is the one the machine's default names.
        ::setenv("TZ", ":/etc/localtime", 1);
        ::tzset();
        BE_set_container_launcher(&no_launch);
        BE_set_accessor_factory([] { return std::unique_ptr<RemoteAccessorInterface>(new OkAccessor()); });
        box.write("DATA/sapacc.dat", "[XBP20ACC]\nXBP_VERSION XBP20\nSAPR3-USER U\n");
        BE_COMMON_build_procid_name(procid, "00042", "3");
        BE_COMMON_build_status_name(status, "00042", "3");
        return procid[0] != '\0' && status[0] != '\0';
    }();
    require(ready, "no procid or status file name");
    if (size == 0) return 0;
    static const char* const limits[] = {"", "7", "0", "-1", "999999999999", "3 days", "x"};
    const unsigned pick = data[0];
    const char* limit_text = limits[(pick >> 1) % (sizeof limits / sizeof limits[0])];
    // DATA\SAP.dat is rewritten only when the limit changes, and only for the status file's runs:
    // the limit is read there alone, while KILL finds the file with whatever limit it holds.
    static const char* written = nullptr;
    if (written == nullptr || ((pick & 1) != 0 && written != limit_text)) {
        box.write("DATA/SAP.dat", std::string("CM_DIR ") + box.agent() + "/cm/SAP/bin\n" +
                                      (limit_text[0] != '\0' ? std::string("JOB_MAX_DAYS_TO_RUN ") + limit_text + "\n" : ""));
        written = limit_text;
    }
    ULVError err{};
    if ((pick & 1) == 0) {
        // The job trace folder is set up only for the runs that may write a trace line.
        static bool trace_folder = false;
        static int runs_kept = 0;
        if ((size & 7) != 0) {
            const bool emptying = ++runs_kept >= kRunsPerEmptying;
            if (emptying) runs_kept = 0;
            if (!trace_folder || emptying) box.write(kJobTrace, "");
            trace_folder = true;
        } else if (trace_folder) {
            box.remove(kJobTrace);
            require(::rmdir((box.agent() + kJobTraceFolder).c_str()) == 0, "cannot remove the job trace folder");
            trace_folder = false;
        }
        box.write(os_rel(procid), data + 1, size - 1);
        const int failed = has_job_failed_in_submission(procid, &err);
        fuzzsupport::check_rc("has_job_failed_in_submission", failed, {0, 1, 3});
        // The message is read, as the job verbs read it, only of a submission found failed.
        if (failed == 0) {
            char message[256] = "";
            ULVError quiet{};
            (void)BE_COMMON_get_data_from_file(procid, "SUBMISSION_ERROR_MESSAGE", 255, message, &quiet);
        }
        char owner[33] = "";
        char jobname[33] = "";
        char jobcount[9] = "";
        fuzzsupport::check_rc("BE_COMMON_brake_procid", BE_COMMON_brake_procid(procid, owner, jobname, jobcount, &err),
                              {0, 1});
        require(std::memchr(owner, '\0', sizeof owner) && std::memchr(jobname, '\0', sizeof jobname) &&
                    std::memchr(jobcount, '\0', sizeof jobcount),
                "procid value not terminated");
        std::unique_ptr<Kestrio> k(new Xbp2());
        k->SetAccount("XBP20ACC");
        k->SetOwner("batch01");
        k->SetClient("200");
        k->SetXbpVer("XBP20");
        k->SetOrderno("00042");
        k->SetRunno("3");
        ULVError kill_err{};
        (void)BE_action_kill(k.get(), procid, &kill_err);
        require(std::memchr(kill_err.text, '\0', sizeof kill_err.text) != nullptr, "KILL error text");
    } else {
        box.write(os_rel(status), data + 1, size - 1);
        char limit[32] = "";
        (void)jobExceedsRunDurationLimit("00042", "3", limit);
        require(std::memchr(limit, '\0', sizeof limit) != nullptr, "limit not terminated");
    }
    box.check_nothing_outside();
    return 0;
}
