// The tracker's daily-log lines about one job: the job ended, disappeared, an event came for it,
// its message went out or did not, its control module was unreachable or answered again. The
// code's text comes from MSGTBL; the arguments come from the job's parameter list.
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "runtime/agent/tracker/ag_watch.h"
#include "runtime/agent/tracker/ag_watch_keys.h"
#include "runtime/core/gm_log.h"
#include "runtime/core/gm_param.h"
#include "runtime/core/os_diag.h"
#include "runtime/dsect/ag_dsect.h"
#include "runtime/dsect/dsect_one.h"

namespace {

constexpr int kValueSize = 2048;   // each key read here: at most 2,047 characters

// The size is not passed, so value must have room for kValueSize characters. It is emptied before
// the lookup, so callers that ignore the result start from an empty string.
bool get(ULVLIST_handle_typ* params, const char* key, char* value) {
    value[0] = '\0';
    return GM_PARAM_list_get(params, key, value, kValueSize) == 1;
}

const char* record_kind(int type) {
    if (type == DSECT_TYPE_LONGEX) return "LONG";
    if (type == DSECT_TYPE_SHEXIT) return "SHORT";
    return "UNKNOWN";
}

}  // namespace

// Only a JAVA_AR that is found and begins with Y gives the fixed text; otherwise the job's
// QRNSHOST is quoted, as '' when it has none. A null out or a zero size writes nothing, and longer
// text is cut to size.
void ag_watch_get_destination(ULVLIST_handle_typ* params, char* out, std::size_t size) {
    if (out == nullptr || size == 0) return;
    char java_ar[GM_PARAM_GET_SIZE] = {};
    if (GM_PARAM_get("CONFIG", "JAVA_AR", java_ar) == 1 && java_ar[0] == 'Y') {
        std::snprintf(out, size, "%s", "AGENT AR-Service");
        return;
    }
    char host[kValueSize];
    get(params, "QRNSHOST", host);
    std::snprintf(out, size, "Quarnel/Server '%s'", host);
}

// Gives 2 when params is null or a needed key has no value, 1 for a type not listed here (nothing
// is written then), else what GM_LOG_write_msg gives.
int AG_watch_log(ULVLIST_handle_typ* params, int type) {
    static const char* const kFn = "AG_watch_log";
    if (params == nullptr) return 2;
    // Positions in the key list on the next line: the two must keep the same order, because
    // AgWatchKeys is read by index.
    enum { JOBNAME, ORDERNO, RUNNO, CM };
    const AgWatchKeys<4> keys(params, {"JOBNAME", "ORDERNO", "RUNNO", DSECT_HEADER_KEY_APPL_TYPE});
    char jobname[kValueSize], orderno[kValueSize], runno[kValueSize], value[kValueSize];
    struct Required {
        int key;
        char* value;
    };
    const Required required[] = {{JOBNAME, jobname}, {ORDERNO, orderno}, {RUNNO, runno}};
    for (const Required& r : required) {
        // A DEFAULT entry in the list counts as a value, so this fails only when both the key and
        // DEFAULT are absent.
        if (!keys.copy(r.key, r.value, kValueSize)) {
            OS_DIAG_TRACE(4, "%s: Cannot find %s", kFn, keys.name(r.key));
            return 2;
        }
    }
    char cm[kValueSize];
    keys.copy(CM, cm, sizeof cm);
    switch (type) {
        case AG_WATCH_LOG_ENDED: {
            char status[kValueSize], elapsed[kValueSize], cpu[kValueSize], sysout[kValueSize];
            const AgWatchKeys<4> end(params, {"EXITSTATUS", "ELAPSEDTIME", "CPUUSED", "SYSOUTSIZE"});
            if (!end.copy(0, status, sizeof status)) {
                OS_DIAG_trace("%s: Cannot find %s", kFn, "EXITSTATUS");
                return 2;
            }
            // These three may be missing: their text is then empty and the two times count as 0.
            end.copy(1, elapsed, sizeof elapsed);
            end.copy(2, cpu, sizeof cpu);
            end.copy(3, sysout, sizeof sysout);
            OS_DIAG_TRACE(1, "%s: track ended for job %s orderno  %s runno %s", kFn, jobname, orderno, runno);
            // Both times are divided down from hundredths: "250" is logged as 2.5.
            const double elapsed_value = std::atof(elapsed) / 100.0;
            const double cpu_value = std::atof(cpu) / 100.0;
            return GM_LOG_write_msg(status[0] == 'Y' ? "0002" : "0003", jobname, orderno, runno, elapsed_value,
                                    cpu_value, sysout);
        }
        case AG_WATCH_LOG_DISAPPEARED:
            return GM_LOG_write_msg("0028", jobname, orderno, runno, cm);
        case AG_WATCH_LOG_EVENT:
            return GM_LOG_write_msg("0029", jobname, orderno, runno, cm);
        case AG_WATCH_LOG_SENT:
        case AG_WATCH_LOG_NOT_SENT: {
            // The longest host, 2,047 characters, with 17 of fixed text and the NUL takes 2,065 of
            // these 2,080 bytes.
            char destination[kValueSize + 32];
            ag_watch_get_destination(params, destination, sizeof destination);
            return GM_LOG_write_msg(type == AG_WATCH_LOG_SENT ? "0030" : "0031", jobname, orderno, runno,
                                    record_kind(AG_DSECT_get_dsect_type(params)), destination);
        }
        case AG_WATCH_LOG_CM_UNREACHABLE:
            // At most 22 characters of fixed text, 2,000 of cm and the NUL: 2,023 of the 2,048
            // bytes.
            std::snprintf(value, sizeof value, "Can not connect to CM %.2000s", cm);
            return GM_LOG_write_msg("0027", jobname, orderno, runno, value);
        case AG_WATCH_LOG_CM_BACK: {
            char failures[kValueSize];
            get(params, "CM_CONNECT_FAIL_COUNT", failures);
            // Two values cut at 900 each, 43 characters of fixed text and the NUL come to at most
            // 1,844 bytes, so the end of the sentence is never lost to a long value.
            std::snprintf(value, sizeof value, "Connection to CM %.900s succeeded after %.900s failures", cm,
                          failures);
            return GM_LOG_write_msg("0027", jobname, orderno, runno, value);
        }
        default:
            return 1;
    }
}
