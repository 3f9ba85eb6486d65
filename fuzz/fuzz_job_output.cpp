// A job's output as the module fetches it from SAP page by page: the job log (through the
// container's own job-log command, or read as a table and formatted here), a step's spool list,
// and a spool request read in chunks of pages. The first byte picks the operation, the interface
// version, whether the job log is formatted here (JOBLOGREAD of the SAP table) and the number of
// spool pages; the rest is the container's reply to every request (after 16 requests in a run
// the container stops answering). Each run appends to the output file; the result is one of
// the documented codes and the error text is terminated.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include <unistd.h>

#include "transport/be_container_access.h"
#include "transport/be_container_reqs.h"
#include "jobs/be_sysout.h"
#include "fuzz/fuzz_sap_session.h"
#include "fuzz/fuzz_support.h"
#include "runtime/core/gm_param.h"
#include "objects/xbp1.h"
#include "objects/xbp2.h"

namespace {

constexpr const char* kOutput = "SYSOUT\\00042_0003.txt";
constexpr const char* kOutputFile = "SYSOUT/00042_0003.txt";
// The run's job trace, written before and after every request while SAP's CREATE_JOB_TRACE is not
// set otherwise. By the input's length, one run in eight writes it with its folder and file there
// (a line is one append), one finds no folder, as on an agent without the folder (each line is
// then a failed open and a search of the path for another spelling), and the other six run with
// CREATE_JOB_TRACE N, as on an agent that keeps no job traces: their lines are put together and
// handed to the writer, which lets them go at once. Every line a request traces is still written
// in a quarter of the runs, from the same inputs, while most runs do not open the file twice per
// request.
constexpr const char* kJobTrace = "cm/SAP/jobtrace/job_trace_42_3.txt";
constexpr const char* kJobTraceFolder = "/cm/SAP/jobtrace";
// The reader only appends to the output file and to the job trace, and nothing of it depends on
// what they hold already: they are emptied once in this many runs, not at every run, so that they
// do not grow without bound.
constexpr int kRunsPerEmptying = 64;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    auto& box = fuzzsap::sandbox();
    if (size == 0) return 0;
    const unsigned pick = data[0];
    // The job log goes two ways (by the container's command, or read as a table and formatted
    // here, as bit 2 says), the spool one way each: the job log takes two of the four values of
    // the low bits, so that each of the four ways gets a quarter of the runs.
    const unsigned op = (pick & 0x03) % 3;
    const bool format_here = (pick & 0x04) != 0;
    const int pages = static_cast<int>((pick >> 3) & 0x0f) * 7;   // 0 to 105: up to several chunks
    // The reader takes JOBLOGREAD from the thread's table cache, which reads DATA\SAP.dat once:
    // the setting is put into (or taken out of) the cache, as a reading of the file with (or
    // without) it gives, whenever it is not what this run asks for.
    char setting[GM_PARAM_GET_SIZE] = "";
    if ((GM_PARAM_get("SAP", "JOBLOGREAD", setting) == GM_RC_OK) != format_here) {
        if (format_here ? GM_PARAM_set("SAP", "JOBLOGREAD", "Y") != GM_RC_OK
                        : GM_PARAM_delete("SAP", "JOBLOGREAD") != GM_RC_OK) {
            std::fprintf(stderr, "job output: cannot set JOBLOGREAD\n");
            std::abort();
        }
    }
    // The module's trace lines (not the job trace) are put together, at the levels in force at
    // the start, only in the runs whose job trace has no folder, one in eight: that keeps the
    // lines, their arguments and their branches in reach, while the other runs neither compose
    // lines that nothing reads nor look at their arguments. Set at every run, as a run may change
    // levels.
    fuzzsupport::traces_in_one_run_of_eight(size);
    // 0: job traces without their folder, 1: job traces written, else none (see kJobTrace). The
    // setting is put into (or taken out of) the cache as JOBLOGREAD is.
    const std::size_t trace_kind = size & 7;
    const bool job_traces = trace_kind <= 1;
    static bool traces_set_off = false;
    if (traces_set_off == job_traces) {
        if (job_traces ? GM_PARAM_delete("SAP", "CREATE_JOB_TRACE") != GM_RC_OK
                       : GM_PARAM_set("SAP", "CREATE_JOB_TRACE", "N") != GM_RC_OK) {
            std::fprintf(stderr, "job output: cannot set CREATE_JOB_TRACE\n");
            std::abort();
        }
        traces_set_off = !job_traces;
    }
    static bool trace_folder = false;
    static int runs_kept = 0;
    const bool emptying = ++runs_kept >= kRunsPerEmptying;
    if (emptying) runs_kept = 0;
    if (trace_kind != 0) {
        if ((trace_kind == 1 && !trace_folder) || (trace_folder && emptying)) {
            box.write(kJobTrace, "");
            trace_folder = true;
        }
        if (emptying) box.write(kOutputFile, "");
    } else {
        if (trace_folder) {
            box.remove(kJobTrace);
            if (::rmdir((box.agent() + kJobTraceFolder).c_str()) != 0) {
                std::fprintf(stderr, "job output: cannot remove the job trace folder\n");
                std::abort();
            }
            trace_folder = false;
        }
        // The runs without the job trace folder also find no output file, so that its making stays
        // reached.
        box.remove(kOutputFile);
    }
    fuzzsap::answer(data + 1, size - 1);
    // The module objects, one for each interface version, are made once and kept to the end of
    // the process: the readers only look at what they were made with (account, owner, client,
    // versions, order and run numbers).
    static Kestrio* const xbp1 = fuzzsap::make<Xbp1>("XBP10ACC", "XBP10").release();
    static Kestrio* const xbp2 = fuzzsap::make<Xbp2>("XBP20ACC", "XBP20").release();
    Kestrio* const k = (pick & 0x80) != 0 ? xbp1 : xbp2;
    ULVError err{};
    int rc = 0;
    switch (op) {
    case 0:
        rc = BE_SYSOUT_retrieve_ccms_joblog(k, kOutput, "PAY", "12345678", (pick & 0x40) != 0 ? "QID1" : nullptr,
                                            &err);
        break;
    case 1:
        rc = BE_SYSOUT_retrieve_spool(k, kOutput, "PAY", "12345678", static_cast<int>(pick >> 6), nullptr, &err);
        break;
    default:
        rc = BE_SYSOUT_retrieve_chunk_spool(k, kOutput, "PAY", "12345678", 1, "4711", pages, nullptr, &err);
        break;
    }
    fuzzsupport::check_rc("job output", rc, {0, 1});
    if (std::memchr(err.text, '\0', sizeof err.text) == nullptr) {
        std::fprintf(stderr, "job output: error text not terminated\n");
        std::abort();
    }
    box.check_nothing_outside();
    return 0;
}
