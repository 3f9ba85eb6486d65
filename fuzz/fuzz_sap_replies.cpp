// The SAP replies the job and variant operations read beyond the generic reply reader: job
// tables of a selection or count, job definitions and step lists, children and child trees,
// bulk status rows, variant rows, intercepted and external jobs, and the process chain lists,
// statuses, start conditions and logs of the BW interface. The first byte picks the operation
// and the interface version (XBP 2.0 or 1.0; extended or not for BW); the rest is the
// container's reply to every request the operation sends (after 16 requests in a run the
// container stops answering, so that a walk over replies that name themselves again ends).
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "transport/be_container_access.h"
#include "transport/be_container_reqs.h"
#include "fuzz/fuzz_sap_session.h"
#include "fuzz/fuzz_support.h"
#include "runtime/core/gm_param.h"
#include "objects/bw30B.h"
#include "objects/xbp1.h"
#include "objects/xbp2.h"

namespace {


// Every row of a table read back, field by field (what callers do with the rows).
void walk(BE_SAPR3_JCO_table& table) {
    // The list is walked through a copy of its handle, so table.rows itself is not handed to the
    // list calls before the delete below takes the table. A zeroed table, as the callers pass when
    // an operation filled nothing, is walked the same way.
    ULVLIST_handle_typ rows = table.rows;
    ULVLIST_reset(&rows);
    void* data = nullptr;
    std::uint32_t length = 0;
    while (ULVLIST_next_ptr(&rows, &data, &length) == 1) {
        // Each row's data is itself a list handle, whose entries are the row's key and value
        // pairs, so it needs a reset of its own before it is read.
        auto* fields = static_cast<ULVLIST_handle_typ*>(data);
        GM_PARAM_list_reset(fields);
        char* key = nullptr;
        char* value = nullptr;
        while (GM_PARAM_list_next(fields, &key, &value) == GM_RC_OK) {
            // The lengths are thrown away: strlen is called to touch each byte up to the NUL, so
            // that a freed or unterminated string is read here, where a memory checker can report
            // it.
            if (key != nullptr) (void)std::strlen(key);
            if (value != nullptr) (void)std::strlen(value);
        }
    }
    // The table is released here, so a caller must not use or delete it after walk. The callers
    // walk whatever the return code was, which also releases rows filled before a failure.
    BE_COMMON_JCO_table_delete(&table);
}

// Looks for the NUL within the field's own size, so the check never reads past the field; size
// must therefore be that of the whole array. The abort makes the fuzzer keep the input as a crash.
void require_terminated(const char* field, std::size_t size, const char* what) {
    if (std::memchr(field, '\0', size) == nullptr) {
        std::fprintf(stderr, "SAP replies: %s not terminated\n", what);
        std::abort();
    }
}

BE_TRACK_job track_job(const char* name, const char* count, int detect) {
    BE_TRACK_job job{};
    // Pads with blanks and cuts to exactly 32 characters: "PAY" becomes PAY and 29 blanks.
    // snprintf bounds it by the field's size as well.
    std::snprintf(job.jobname, sizeof job.jobname, "%-32.32s", name);
    std::snprintf(job.jobcount, sizeof job.jobcount, "%s", count);
    std::strcpy(job.sapr3_job_status, "R");
    std::strcpy(job.has_child, "N");
    job.detect_child = detect;
    std::strcpy(job.jobmode, "CREATE");
    return job;
}

// Runs one operation, op 0 to 16, against the reply already set, and returns its code for the
// caller to judge. Each case releases the tables and lists it had filled, whatever the code, and
// checks the fixed-size texts that the operation may have written.
int run(Kestrio& k, unsigned op, ULVError* err) {
    BE_SAPR3_JCO_table table{};
    int rc = 0;
    switch (op) {
    case 0:
        rc = k.BE_ABAP_job_select("AL", "PAY*", "*", "", "", "", "", "", "", "", "", "", "", "", &table, err);
        walk(table);
        break;
    case 1: {
        int count = -1;
        rc = k.BE_ABAP_job_count("PAY", &count, &table, err);
        walk(table);
        break;
    }
    case 2: {
        JobHeaderData header{};
        // Two tables come back here, so the case has its own pair and leaves the shared one empty.
        BE_SAPR3_JCO_table steps{};
        BE_SAPR3_JCO_table spool{};
        ULVLIST_handle_typ joblog{};
        rc = k.BE_ABAP_job_definition_get("PAY", "12345678", &header, &steps, &spool, &joblog, 1, err);
        walk(steps);
        walk(spool);
        GM_PARAM_list_clear(&joblog);
        break;
    }
    case 3: {
        // Room for ten characters and the NUL.
        char step_count[11] = "";
        rc = k.BE_ABAP_job_read("PAY", "12345678", 1, &table, step_count, err);
        require_terminated(step_count, sizeof step_count, "step count");
        walk(table);
        break;
    }
    case 4:
        rc = k.BE_ABAP_get_job_steps("PAY", "12345678", &table, err);
        walk(table);
        break;
    case 5:
        rc = k.BE_ABAP_job_steps_get("PAY", "12345678", "batch01", &table, err);
        walk(table);
        break;
    case 6: {
        int children = -1;
        unsigned rows = 0;
        rc = k.BE_ABAP_job_children_get("PARENT", "12345678", "AL", &children, &rows, &table, err);
        walk(table);
        break;
    }
    case 7: {
        char status[2] = "F";
        ULVLIST_handle_typ failed{};
        // The call is given no length for this buffer, so its size must not be lowered without
        // looking at what the operation writes. It starts with the opening tag already in it.
        std::vector<char> xml(102400, '\0');
        std::strcpy(xml.data(), "<SAPR3-JOBS>");
        rc = k.BE_ABAP_get_aggretgated_childs_status("PARENT", "12345678", status, &failed, xml.data(), "N", err);
        require_terminated(status, sizeof status, "status");
        require_terminated(xml.data(), xml.size(), "child XML");
        GM_PARAM_list_clear(&failed);
        break;
    }
    case 8: {
        ULVLIST_handle_typ jobs{};
        ULVLIST_init(&jobs);
        // Three kinds of entry: a plain job, one with child detection on, and one whose count is
        // the word BI_GROUP instead of digits. Two share the name PAY and differ by count.
        const BE_TRACK_job list[] = {track_job("PAY", "12345678", 0), track_job("BILL", "00000001", 1),
                                     track_job("PAY", "BI_GROUP", 0)};
        // Appended with the size of the whole struct, which the cast back to BE_TRACK_job after
        // the call relies on.
        for (const BE_TRACK_job& j : list) ULVLIST_append(&jobs, &j, sizeof j);
        rc = k.BE_ABAP_track_list(&jobs, err);
        // Back to the first job, as the tracking call may have left the list's position elsewhere.
        ULVLIST_reset(&jobs);
        void* data = nullptr;
        std::uint32_t length = 0;
        while (ULVLIST_next_ptr(&jobs, &data, &length) == 1) {
            const auto* j = static_cast<const BE_TRACK_job*>(data);
            require_terminated(j->sapr3_job_status, sizeof j->sapr3_job_status, "tracked status");
            require_terminated(j->has_child, sizeof j->has_child, "child flag");
        }
        ULVLIST_clear(&jobs);
        break;
    }
    case 9: {
        char status[2] = "";
        rc = k.BE_ABAP_job_status_get("PAY", "12345678", status, err);
        require_terminated(status, sizeof status, "status");
        break;
    }
    case 10: {
        char status[2] = "R";
        rc = k.BE_ABAP_detect_child("PAY", "12345678", status, 1, err);
        break;
    }
    case 11:
        rc = k.BE_ABAP_variant_info_get("ZPROG", &table, err);
        walk(table);
        break;
    case 12: {
        char text[31] = "";
        // A single character passed by address, not a string, so it gets no termination check.
        char form = 0;
        rc = k.BE_variant_show("ZPROG", "V1", text, &table, &form, err);
        require_terminated(text, sizeof text, "variant text");
        walk(table);
        break;
    }
    case 13:
        rc = k.BE_ABAP_get_var_selscreen("ZPROG", &table, err);
        walk(table);
        break;
    case 14:
        rc = k.BE_get_intercepted_jobs(&table, "NC", "Y", err);
        walk(table);
        break;
    case 15:
        rc = k.BE_select_external_jobs(&table, "Y", err);
        walk(table);
        break;
    // Reached by op 16 only, since the caller passes nothing above it.
    default:
        rc = k.BE_ABAP_copy_job_select("PAY", "*", "", "", &table, err);
        walk(table);
        break;
    }
    return rc;
}

// The process chain operations of the BW interface.
int run_bw(BW30B& bw, unsigned op, ULVError* err) {
    BE_SAPR3_JCO_table table{};
    int rc = 0;
    switch (op) {
    case 0:
        rc = bw.pc_list_get("Z*", "Z*", &table, err);
        walk(table);
        break;
    case 1: {
        char status[2] = "";
        char manual[2] = "";
        AttrList request{};
        rc = bw.pc_status_get("ZCHAIN", "LOG1", status, manual, &request, err);
        require_terminated(status, sizeof status, "chain status");
        break;
    }
    case 2:
        rc = bw.pc_get_pc_list("ZCHAIN", "LOG1", &table, err);
        walk(table);
        break;
    case 3:
        rc = bw.pc_get_pc_job_list("ZCHAIN", "ABAP", "V1", "E", "P", " ", &table, err);
        walk(table);
        break;
    case 4: {
        char meta[2] = "";
        rc = bw.pc_get_s_trigger("ZCHAIN", meta, err);
        require_terminated(meta, sizeof meta, "start condition");
        break;
    }
    case 5: {
        BE_SAPR3_pc_log log{};
        rc = bw.pc_log_read("ZCHAIN", "LOG1", &log, err);
        // Released after a failed read too; the log starts zeroed, so it holds nothing but what
        // the read put there.
        BE_SAPR3_pc_log_release(&log);
        break;
    }
    default: {
        AttrList request{};
        for (const auto& [name, value] : {std::pair{"ORDERNO", "00042"}, std::pair{"RUNNO", "3"},
                                          std::pair{"SAPR3-DETECT_OPTION", "2"},
                                          std::pair{"SAPR3-DETECT_CHILD_JOBNAME", "CHILD*"}}) {
            // The handle from before the append is kept so that its list can be released once the
            // append returned 0. After any other result it is left alone, as request may still
            // refer to it.
            AttrList before = request;
            if (ULVAPI_UTILS_AttrListAppend_Value2Attr(&request, name, value) == 0) ULVAPI_utils_release_attr(&before);
        }
        ULVLIST_handle_typ output{};
        rc = bw.pc_processes_info_get(&request, "ZCHAIN", "LOG1", &output, err);
        GM_PARAM_list_clear(&output);
        ULVAPI_utils_release_attr(&request);
        break;
    }
    }
    return rc;
}

}  // namespace

// Splits the first byte: the top bit picks the interface version, the low seven bits modulo 24 the
// operation. For 0x9A the top bit is set and 26 % 24 = 2, a job definition read over Xbp1; for
// 0x92 the operation is 18, which becomes 1 in run_bw, a chain status with use_extended on.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    auto& box = fuzzsap::sandbox();
    if (size == 0) return 0;
    const unsigned pick = data[0];
    // Set before an interface object is made, so that the reply is in place for the first request.
    // An input of one byte gives an empty reply.
    fuzzsap::answer(data + 1, size - 1);
    const unsigned op = (pick & 0x7f) % 24;
    ULVError err{};
    int rc = 0;
    if (op < 17) {
        std::unique_ptr<Kestrio> k =
            (pick & 0x80) != 0 ? fuzzsap::make<Xbp1>("XBP10ACC", "XBP10") : fuzzsap::make<Xbp2>("XBP20ACC", "XBP20");
        rc = run(*k, op, &err);
    } else {
        BW30B bw("XBP30");
        bw.SetAccount("XBP20ACC");
        bw.SetOwner("batch01");
        bw.SetOrderno("00042");
        bw.SetRunno("3");
        bw.use_extended = (pick & 0x80) != 0 ? 1 : 0;
        // Operations 17 to 23 become 0 to 6.
        rc = run_bw(bw, op - 17, &err);
    }
    // The range test accepts the same codes as the list, so the list is built only for a code that
    // is about to be reported, such as -1.
    if (rc < 0 || rc > 5) fuzzsupport::check_rc("SAP reply operation", rc, {0, 1, 2, 3, 4, 5});
    // Checked after success too: err starts zeroed, so an untouched text passes as an empty one.
    require_terminated(err.text, sizeof err.text, "error text");
    // The interface object went out of scope with its block above, so files touched by its
    // destructor are covered as well.
    box.check_nothing_outside();
    return 0;
}
