// Support for the extractor's tests: an agent directory with a trace tap, a fake clock, and the
// extractor's Kestrio imports replaced by recorders (utility runs with their value marks,
// connections, confirmations, activity-log lines) that answer as each test scripts them; the
// notices the extractor writes to the daily log read back.
#pragma once

#include <gtest/gtest.h>

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "extractor/src/xt.h"
#include "runtime/os/os_proc.h"
#include "tests/support/fake_clock.h"
#include "tests/support/trace_tap.h"
#include "objects/xbp2.h"

namespace xttest {

// One utility run as the runner received it: the entries and whether each was marked a value.
struct UtilityRun {
    std::vector<std::string> argv;
    std::vector<bool> value;
    std::vector<std::string> shown;   // each entry as the runner's trace lines show it
    std::string joined() const {
        std::string s;
        for (std::size_t i = 0; i < argv.size(); ++i) s += (i ? "|" : "") + argv[i];
        return s;
    }
};

// A version object that answers the child-job status the test sets.
class StatusObject : public Xbp2 {
public:
    explicit StatusObject(const char* account) { SetAccount(account); }
    std::string status = "P";
    int rc = 0;
    std::vector<std::string> asked;
    int BE_ABAP_extractor_job_status_get(const char* account, const char* jobname, const char* jobcount,
                                         char* out, ULVError*) override {
        asked.push_back(std::string(account) + "/" + jobname + "/" + jobcount);
        std::snprintf(out, 2, "%s", status.c_str());
        return rc;
    }
};

struct State {
    std::vector<UtilityRun> runs;
    std::map<std::string, int> utility_rc;   // by utility name; missing: 1 (done)
    std::vector<std::string> confirmed;      // "FLAG JOB/COUNT"
    int confirm_rc = 0;
    std::vector<std::string> connected;
    int connect_rc = 0;
    std::vector<std::string> log;            // activity-log lines
    std::string token = "ENC-TOKEN";
    int token_rc = 0;
    StatusObject object{"SAPACC"};
    int closes = 0;
};

inline State* g_state = nullptr;

inline int record_utility(int argc, char** argv, const unsigned char* is_value, const char* const* shown,
                          const std::size_t* shown_lengths, char** out_text) {
    UtilityRun run;
    for (int i = 0; i < argc; ++i) {
        run.argv.push_back(argv[i]);
        run.value.push_back(is_value != nullptr && is_value[i] != 0);
        run.shown.push_back(shown != nullptr ? shown[i] : argv[i]);
        // The lengths come with the texts and are theirs.
        EXPECT_EQ(shown != nullptr, shown_lengths != nullptr) << "entry " << i;
        if (shown != nullptr && shown_lengths != nullptr) {
            EXPECT_EQ(shown_lengths[i], std::strlen(shown[i])) << "entry " << i;
        }
    }
    g_state->runs.push_back(run);
    *out_text = ::strdup("reply text");
    auto it = g_state->utility_rc.find(argv[0]);
    return it == g_state->utility_rc.end() ? 1 : it->second;
}

inline int record_connect(const char* account, Kestrio** env, ULVError*) {
    g_state->connected.push_back(account);
    if (g_state->connect_rc != 0) return g_state->connect_rc;
    *env = &g_state->object;
    return 0;
}

inline int record_confirm(const char* flag, const char* jobname, const char* jobcount, Kestrio*, ULVError* err) {
    g_state->confirmed.push_back(std::string(flag) + " " + jobname + "/" + jobcount);
    if (g_state->confirm_rc != 0) ULVAPI_UTILS_ErrorSet(err, 1, "confirm refused");
    return g_state->confirm_rc;
}

inline int record_log(const char* format, ...) {
    char line[8192];
    va_list args;
    va_start(args, format);
    std::vsnprintf(line, sizeof line, format, args);
    va_end(args);
    g_state->log.push_back(line);
    return 0;
}

inline int record_token(char* out) {
    std::snprintf(out, 2048, "%s", g_state->token.c_str());
    return g_state->token_rc;
}

inline int record_close(Kestrio** env, ULVError*) {
    ++g_state->closes;
    *env = nullptr;
    return 0;
}

// The texts of the daily log's notice lines ("0009") in the agent directory, in order. A line is
// "MMDD hhmmss", the code (right-aligned in 3 columns) in 15, the thread in 12, then the text.
inline std::vector<std::string> daily_notices(const testsupport::AgentDir& dir) {
    constexpr std::size_t kText = 4 + 1 + 6 + 1 + 15 + 1 + 12 + 1;
    std::vector<std::string> out;
    const std::string log = dir.daily_log();
    for (std::size_t at = 0; at < log.size();) {
        std::size_t end = log.find('\n', at);
        if (end == std::string::npos) end = log.size();
        const std::string line = log.substr(at, end - at);
        if (line.size() > kText && line.compare(12, 15, "  9" + std::string(12, ' ')) == 0)
            out.push_back(line.substr(kText));
        at = end + 1;
    }
    return out;
}

class XtTest : public testing::Test {
protected:
    testsupport::TraceTap tap;
    testsupport::ScopedFakeClock clock;
    State state;
    XT_IMPORTS imports{};
    ULVError error{};

    XtTest() {
        g_state = &state;
        imports.run_utility = record_utility;
        imports.connect = record_connect;
        imports.confirm = record_confirm;
        imports.write_log = record_log;
        imports.get_token = record_token;
        imports.env_close = record_close;
        XT_set_imports(&imports);
        OS_PROC_set_shutdown(0);
        // The notices reach the daily log; none said by an earlier test of the process counts.
        tap.dir().write("DATA/MSGTBL.dat", "0009 %s\n");
        OS_PROC_set_prod_dir(tap.dir().path().c_str());
        XT_NOTICE_clear_all("");
        XT_NOTICE_set_console(false);
    }
    ~XtTest() override {
        XT_set_imports(nullptr);
        OS_PROC_set_shutdown(0);
        XT_NOTICE_clear_all("");
        OS_PROC_set_prod_dir("");
        g_state = nullptr;
    }
    std::vector<std::string> notices() const { return daily_notices(tap.dir()); }
    // Puts changed entries of imports in force.
    void apply() { XT_set_imports(&imports); }

    const testsupport::AgentDir& dir() const { return tap.dir(); }

    static table_params jobs_table() {
        table_params t{};
        t.table_struct_size = sizeof(XT_JOB_LINE);
        std::snprintf(t.table_desc, sizeof t.table_desc, "%s", "JOBS_GEN_TABLE");
        ULVError e{};
        BE_TABLE_create_table(&t, &e);
        return t;
    }
    static table_params events_table() {
        table_params t{};
        t.table_struct_size = sizeof(XT_EVENT_LINE);
        std::snprintf(t.table_desc, sizeof t.table_desc, "%s", "EVENTS_GEN_TABLE");
        ULVError e{};
        BE_TABLE_create_table(&t, &e);
        return t;
    }
};

// A jobs row as a collector writes it: source 'I', 'E' or 'C' sets that is_ flag.
inline XT_JOB_LINE job_row(char source, const char* account, const char* jobname, const char* jobcount,
                           const char* template_job = "TPL", const char* table = "TAB") {
    XT_JOB_LINE row;
    std::memset(&row, 0, sizeof row);
    std::snprintf(row.account, sizeof row.account, "%s", account);
    std::snprintf(row.jobname, sizeof row.jobname, "%s", jobname);
    std::snprintf(row.jobcount, sizeof row.jobcount, "%s", jobcount);
    std::snprintf(row.qrn_jobname, sizeof row.qrn_jobname, "%s", template_job);
    std::snprintf(row.qrn_schedtab, sizeof row.qrn_schedtab, "%s", table);
    std::strcpy(row.group_order_id, "NONE");
    std::strcpy(row.use_parent_group_id, "N");
    std::strcpy(row.is_intercept, source == 'I' ? "Y" : "N");
    std::strcpy(row.is_extract, source == 'E' ? "Y" : "N");
    std::strcpy(row.is_child, source == 'C' ? "Y" : "N");
    std::strcpy(row.release_child, "N");
    const int type = source == 'I' ? 1 : source == 'E' ? 2 : 3;
    row.job_type[0] = static_cast<char>('0' + type);
    return row;
}

}  // namespace xttest
