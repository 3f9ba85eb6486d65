// Job-end post-processing: the job's statistics from its module, the ON statements and capture
// definitions the module left to the tracker, and the removal of the job's temporary files.
#include "runtime/agent/tracker/ag_watch_post.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "runtime/agent/cm/ag_attach.h"
#include "runtime/agent/util/ag_jobfile.h"
#include "runtime/agent/tracker/ag_watch_post_areas.h"
#include "runtime/core/gm_measure.h"
#include "runtime/core/gm_param.h"
#include "runtime/core/gm_time.h"
#include "runtime/core/os_diag.h"
#include "runtime/dsect/ag_dsect.h"

namespace {

constexpr int kResultLineMax = 4257;
constexpr int kCountTextMax = 4;

// The STATISTICS out list, in its order.
enum Stat : std::size_t { kExitStatus, kExitCode, kExitMsg, kSysoutSize, kCpuUsed, kElapsed, kEndTime, kProcid, kCmOnMatch };

// Copies the text, so the result stays valid when the list changes later. A missing key and a null
// value both give "", which atoi turns into 0, so a missing count means nothing to do.
std::string get(ULVLIST_handle_typ* params, const char* key) {
    char* v = nullptr;
    return GM_PARAM_list_get_ptr(params, key, &v) == 1 && v != nullptr ? std::string(v) : std::string();
}

void now_stamp(char* out) {
    std::int64_t now = 0;
    GM_TIME_now(&now);
    GM_TIME_fmt_local(GM_TIME_FMT_YYYYMMDDHHMMSS, now, out);
}

// Cuts the value to size - 1 characters and terminates it: the 3-byte EXITSTATUS area keeps at
// most two characters.
void put(char* area, std::size_t size, const char* value) { std::snprintf(area, size, "%s", value); }

// The values of the module's own out array (it replaced ours), into ours.
void take_module_values(const AttrList* module, ag_watch_post::Areas* out, const std::size_t* sizes) {
    // Must stay in the order of Stat and of the sizes array, because the index of a name here also
    // selects the area and its size.
    static const char* const kNames[] = {"EXITSTATUS", "EXITCODE", "EXITMSG", "SYSOUTSIZE", "CPUUSED",
                                         "ELAPSEDTIME", "END_TIME", "PROCID", "CM_ONSTMT_MATCH"};
    // Names outside the table are passed over, and a statistic the module left out keeps the
    // default set before the call. When a name comes twice, the later value wins.
    for (int i = 0; module->Attributes != nullptr && i < module->count; ++i) {
        const Attr& a = module->Attributes[i];
        for (std::size_t k = 0; a.name != nullptr && k < std::size(kNames); ++k) {
            // A null value empties the area, so it replaces the default as well.
            if (std::strcmp(a.name, kNames[k]) == 0) put(out->value(k), sizes[k], a.value != nullptr ? a.value : "");
        }
    }
}

// Reads the capture result file into the job's list; the number of values appended.
int ingest_results(ULVLIST_handle_typ* params, const char* path) {
    static const char* const kFn = "AG_watch_post_process";
    fd_reg* file = nullptr;
    // A file that cannot be opened counts as zero values, which the caller's comparison with the
    // expected count turns into a failed job.
    if (OS_FILE_fopen(path, &file, 12) != 1) {
        OS_DIAG_trace("%s: Failed to open the capture result file '%s'", kFn, path);
        return 0;
    }
    std::string line(kResultLineMax + 1, '\0');
    int lines = 0;
    int appended = 0;
    while (OS_FILE_fgets(line.data(), kResultLineMax + 1, file) == 1) {
        ++lines;
        char* text = line.data();
        if (char* nl = std::strchr(text, '\n')) *nl = '\0';
        // Blank lines are skipped but still counted in lines, so the trace below names the true
        // position in the file.
        if (text[0] == '\0') continue;
        char* eq = std::strchr(text, '=');
        // A line without '=' adds nothing to the result, so the total may fall short of the
        // expected count and fail the job.
        if (eq == nullptr) {
            OS_DIAG_TRACE(1, "%s: Error occurred when reading line '%d'. expecting a variable and value, but none found. ",
                          kFn, lines);
            continue;
        }
        *eq = '\0';
        // The split is at the first '=', so the value may hold more of them: "!!A=b=c" gives the
        // key "!!A", prefix kept, and the value "b=c".
        char* value = eq + 1;
        const std::size_t len = std::strlen(value);
        if (len > static_cast<std::size_t>(AG_CAPTURE_VALUE_MAX)) {
            OS_DIAG_trace("%s: value is too long (%d). Truncating to %d", kFn, static_cast<int>(len), AG_CAPTURE_VALUE_MAX);
            value[AG_CAPTURE_VALUE_MAX] = '\0';
        }
        // Counts successful appends, not lines read, since the caller needs the number of values
        // that reached the job's list.
        if (GM_PARAM_list_append(params, text, value) == 1) ++appended;
    }
    OS_FILE_fclose(file);
    return appended;
}

// The full name of the job's file of the given kind (ORDERNO and RUNNO of its list); false
// when the list holds no usable run number or the name does not fit.
bool job_file_name(ULVLIST_handle_typ* params, int kind, char* full) {
    char name[OS_FILE_PATH_SIZE] = "";
    char file[OS_FILE_PATH_SIZE] = "";
    std::snprintf(name, sizeof name, "%s", get(params, "ORDERNO").c_str());
    int run = 0;
    // The run number has to be parsed first, because the file name is built from it. On false the
    // contents of full must not be used.
    return AG_JOBFILE_parse_runno(get(params, "RUNNO").c_str(), &run) == 1 &&
           OS_FILE_build_filetype(name, run, full, file, kind) == 1;
}

void handle_onstmt(BeConnection* connection, ObjectMethods* sysout, ULVLIST_handle_typ* params, AttrList* in,
                   const char* cm_match) {
    static const char* const kFn = "AG_watch_post_process";
    char match[AG_ONSTMT_MATCH_SIZE] = "";
    int rc = 1;
    // A match string from the module means the statements were already evaluated, so the output is
    // not read again. An empty one leaves the work to the tracker.
    if (cm_match[0] != '\0') {
        OS_DIAG_trace("%s: onstmt was handled by CM", kFn);
        std::snprintf(match, sizeof match, "%s", cm_match);
    } else {
        OS_DIAG_trace("%s: onstmt is handled by Tracker", kFn);
        rc = AG_WATCH_onstmt(connection, sysout, in, match);
    }
    // Any other result, such as 48 for a job without an ON-statement file, leaves DSECT_ON_MATCH
    // and the locators out of the job's list.
    if (rc != 1) return;
    GM_PARAM_list_set(params, "DSECT_ON_MATCH", match);
    char full[OS_FILE_PATH_SIZE] = "";
    if (!job_file_name(params, OS_FILE_TYPE_ONSTMT, full)) return;
    ULVLIST_handle_typ locators{};
    ULVLIST_init(&locators);
    // A missing file is given the result 2 without a load attempt, so it takes the same trace path
    // as a failed load.
    const int lrc = OS_FILE_check_existence(full, 0) == 1 ? GM_PARAM_load_file(&locators, full) : 2;
    if (lrc == 1) {
        GM_PARAM_list_merge(params, &locators, 1);
        // Deleted only after its contents are merged into the job's list; a file that did not load
        // stays on disk.
        OS_FILE_delete(full);
    } else {
        OS_DIAG_TRACE(2, "%s: Failed to load OnStmt locators. rc=%d", kFn, lrc);
    }
    GM_PARAM_list_clear(&locators);
}

void handle_capture(BeConnection* connection, ObjectMethods* sysout, ULVLIST_handle_typ* params, AttrList* in,
                    const std::string& expected) {
    static const char* const kFn = "AG_watch_post_process";
    char full[OS_FILE_PATH_SIZE] = "";
    const bool named = job_file_name(params, OS_FILE_TYPE_CAPDEF, full);
    // An existing result file means the module has done the captures. Otherwise
    // AG_WATCH_capture_def runs them here and writes a file of the same name, so both ways meet at
    // the read below.
    if (!named || OS_FILE_check_existence(full, 0) != 1) {
        OS_DIAG_trace("%s: Capture definitions is handled by Tracker.", kFn);
        ULVError err{};
        if (AG_WATCH_capture_def(connection, sysout, in, &err) != 1) {
            AG_WATCH_capture_def_set_job_failed(params, &err);
            return;
        }
    }
    const int appended = named ? ingest_results(params, full) : 0;
    // The caller comes here only with an expected count above 0, so an empty or unreadable file
    // fails the job. With "3" expected and two values appended, EXITMSG says that only '2' out of
    // '3' were done.
    if (appended != std::atoi(expected.c_str())) {
        ULVError err{};
        ULVAPI_UTILS_ErrorSet(&err, 1, "Error: Only '%d' capture definitions out of '%s' were done.", appended,
                              expected.c_str());
        AG_WATCH_capture_def_set_job_failed(params, &err);
    }
}

}  // namespace

int AG_WATCH_capture_def_set_job_failed(ULVLIST_handle_typ* params, const ULVError* err) {
    OS_DIAG_trace("%s: Failed to capture definitions, error is: %s", "AG_WATCH_capture_def_set_job_failed", err->text);
    // Overwrites what the module's statistics put in the list, so a job that ended well is still
    // reported as failed when its captures are incomplete.
    GM_PARAM_list_set(params, "EXITMSG", err->text);
    GM_PARAM_list_set(params, "EXITSTATUS", "N");
    return 1;
}

int AG_watch_post_process(BeConnection* connection, ObjectMethods* job, ObjectMethods* sysout,
                          ULVLIST_handle_typ* params, const char* name, AttrList* track_out) {
    static const char* const kFn = "AG_watch_post_process";
    // Copied at the start because the steps below change the list, while the clean-up at the end
    // still needs the order and run number.
    const std::string orderno = get(params, "ORDERNO");
    const std::string runno = get(params, "RUNNO");
    const std::string procid = get(params, "PROCID");
    // Has to agree with the sizes given to out just below: put writes up to these limits without
    // looking at the real area.
    static const std::size_t kSizes[] = {3, 33, 1000, 33, 33, 33, 18, 2048, 1024};
    ag_watch_post::Areas out{{"EXITSTATUS", 3}, {"EXITCODE", 33},    {"EXITMSG", 1000},
                             {"SYSOUTSIZE", 33}, {"CPUUSED", 33},     {"ELAPSEDTIME", 33},
                             {"END_TIME", 18},   {"PROCID", 2048},    {"CM_ONSTMT_MATCH", 1024}};
    char now[18] = "";
    now_stamp(now);
    // The defaults describe a failed job, so a module that succeeds but omits EXITSTATUS does not
    // make the job look good. EXITMSG and CM_ONSTMT_MATCH stay empty, and the empty match hands
    // the ON statements to the tracker.
    put(out.value(kExitStatus), kSizes[kExitStatus], "N");
    put(out.value(kExitCode), kSizes[kExitCode], "0");
    put(out.value(kSysoutSize), kSizes[kSysoutSize], "0");
    put(out.value(kCpuUsed), kSizes[kCpuUsed], "0");
    put(out.value(kElapsed), kSizes[kElapsed], "0");
    put(out.value(kEndTime), kSizes[kEndTime], now);
    put(out.value(kProcid), kSizes[kProcid], procid.c_str());

    AttrList in{};
    if (AG_DSECT_list2attr(params, &in) != 1) {
        OS_DIAG_trace("%s: Failed to append Track attributes into the in attribute list", kFn);
        return 2;
    }
    if (track_out != nullptr && track_out->count > 0) {
        // Keeps hold of the first array, since the append puts a new one into in. The old array is
        // released only after the append succeeded. This call reports success with 0, unlike the
        // list calls around it, which use 1.
        AttrList job_attrs = in;
        if (ULVAPI_UTILS_AttrListAppend_Attr2Attr(track_out, &in) != 0) {
            OS_DIAG_trace("%s: Failed to append Track attributes into the in attribute list", kFn);
            AG_DSECT_release_attr(&in);
            return 2;
        }
        AG_DSECT_release_attr(&job_attrs);
    }

    AttrList* out_list = out.list();
    // Remembered so that an array swapped in by the module can be told from our own after the
    // call.
    Attr* mine = out_list->Attributes;
    ULVError err{};
    GM_MEASURE_function_calls(0, 1, "JOB", "STATISTICS");
    const int rc = job != nullptr && job->Action != nullptr ? job->Action(connection, "STATISTICS", &in, out_list, &err)
                                                            : 1;
    GM_MEASURE_function_calls(1, 1, "JOB", "STATISTICS");
    if (out_list->Attributes != mine) {
        // The module handed back an array of its own: take its values, give it back.
        AttrList module = *out_list;
        *out_list = AttrList{static_cast<std::int32_t>(std::size(kSizes)), mine, 0};
        // The values are copied into our areas before the array is released, so nothing refers to
        // the module's memory afterwards.
        take_module_values(&module, &out, kSizes);
        if (connection != nullptr && connection->Handle != nullptr && connection->Handle->Methods != nullptr &&
            connection->Handle->Methods->ReleaseAttr != nullptr) {
            connection->Handle->Methods->ReleaseAttr(&module);
        }
    }
    int last = rc;
    // On failure none of the out values reach the job's list; it gets "N", the error text and the
    // time taken before the call. ON statements and captures are skipped, but the clean-up below
    // still runs.
    if (rc != ULV_SUCCESS) {
        GM_PARAM_list_set(params, "EXITSTATUS", "N");
        GM_PARAM_list_set(params, "EXITMSG", err.text);
        GM_PARAM_list_set(params, "END_TIME", now);
        OS_DIAG_trace("%s: ULVAPI failure, error: %s", kFn, err.text);
    } else {
        // Goes in before the two handlers, because a failed capture overwrites EXITSTATUS and
        // EXITMSG and would be undone by a later copy.
        ULVAPI_UTILS_attr2list(params, out_list);
        const std::string on_count = get(params, "DSECT_ON_COUNT");
        if (std::atoi(on_count.c_str()) > 0) handle_onstmt(connection, sysout, params, &in, out.value(kCmOnMatch));
        std::string cap_count = get(params, "DSECT_CAPTURE_DEF_COUNT");
        // Only the first four characters count, so the largest number of definitions expected is
        // 9999.
        if (cap_count.size() > static_cast<std::size_t>(kCountTextMax)) cap_count.resize(kCountTextMax);
        if (std::atoi(cap_count.c_str()) > 0) handle_capture(connection, sysout, params, &in, cap_count);
        last = 1;
    }
    if (get(params, "INSTREAM_USE") == "Y") {
        char file_name[OS_FILE_PATH_SIZE] = "";
        char full[OS_FILE_PATH_SIZE] = "";
        char file[OS_FILE_PATH_SIZE] = "";
        int run = 0;
        std::snprintf(file_name, sizeof file_name, "%s", orderno.c_str());
        if (AG_JOBFILE_parse_runno(runno.c_str(), &run) == 1 &&
            OS_FILE_build_filetype(file_name, run, full, file, OS_FILE_TYPE_INSTREAM) == 1) {
            OS_DIAG_TRACE(4, "%s: deleting the in-stream file %s of %s", kFn, full, name != nullptr ? name : "");
            last = OS_FILE_delete(full);
        }
    }
    AG_SUBMIT_delete_cpdata_file(orderno.c_str(), runno.c_str());
    // Released this late because the ON-statement and capture steps read ORDERNO and RUNNO from
    // it.
    AG_DSECT_release_attr(&in);
    return last;
}
