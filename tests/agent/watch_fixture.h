// The tracker tests' agent directory: CONFIG, the MSGTBL texts of the tracker's daily-log codes,
// the back end FAKETRK served by the scripted control module, job status files
// written by the job-file writers, and readers of the files and the daily log. The fake clock
// stands at 2023-11-14 22:13:20 UTC.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>
#include <time.h>

#include <filesystem>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "runtime/agent/cm/ag_attach_cache.h"
#include "runtime/agent/util/ag_jobfile.h"
#include "runtime/agent/tracker/ag_watch.h"
#include "runtime/core/gm_param.h"
#include "runtime/os/os_proc.h"
#include "tests/support/cm_scripts.h"
#include "tests/support/config_tables.h"
#include "tests/support/fake_clock.h"
#include "tests/support/trace_tap.h"

namespace testsupport {

inline constexpr std::int64_t kWatchNow = 1700000000;   // 20231114221320 in UTC

inline FakeTrackAnswer track_answer(const char* status, const char* rtprop = "", const char* cm_status = "",
                                    int rc = 0, const char* error = "") {
    FakeTrackAnswer a;
    std::snprintf(a.status, sizeof a.status, "%s", status);
    std::snprintf(a.rtprop, sizeof a.rtprop, "%s", rtprop);
    std::snprintf(a.cm_status, sizeof a.cm_status, "%s", cm_status);
    std::snprintf(a.error, sizeof a.error, "%s", error);
    a.track_rc = rc;
    return a;
}

using Keys = std::map<std::string, std::string>;

class WatchTest : public ::testing::Test {
protected:
    WatchTest() {
        agent_process(tap_.dir());
        tables_.scripted_module("FAKETRK");
        // By default messages are dropped as delivered: transient mode without server connection.
        tables_.set("CONFIG", {{"PERSISTENT_CONNECTION", "N"}, {"JAVA_AR", "N"}, {"AGENT_TO_SERVER_CONNECT", "N"}});
        tables_.set("MSGTBL", {{"0002", "ENDED-OK %s %s %s elapsed=%.2f cpu=%.2f sysout=%s"},
                               {"0003", "ENDED-NOTOK %s %s %s elapsed=%.2f cpu=%.2f sysout=%s"},
                               {"0027", "CM %s %s %s: %s"},
                               {"0028", "DISAPPEARED %s %s %s cm=%s"},
                               {"0029", "EVENT %s %s %s cm=%s"},
                               {"0030", "SENT %s %s %s %s to %s"},
                               {"0031", "NOTSENT %s %s %s %s to %s"},
                               {"0033", "CORRUPT %s key=%s"}});
        AG_ATTACH_find_init();
        AG_watch_ecf_cache_init();
        AG_watch_kept_clear();
    }
    ~WatchTest() override {
        if (HasFailure() && std::getenv("WATCH_DUMP") != nullptr) {
            for (const std::string& l : tap_.all()) std::fprintf(stderr, "%s\n", l.c_str());
        }
        AG_ATTACH_find_disconnect(1);
        AG_watch_ecf_cache_clear();
        AG_watch_kept_clear();
    }

    static std::string file_name(const std::string& orderno) { return orderno + "_0001.dsect"; }

    // Writes STATUS\<orderno>_0001.dsect of a started, executing job of FAKETRK; a value "-" in
    // keys leaves the key out.
    void job(const std::string& orderno, const Keys& keys = {}) {
        Keys all = {
            {"STATUS_FILE_VERSION", "01"},
            {"DSECT_HEADER_KEY_VERSION", "09"},
            {"DSECT_HEADER_KEY_APPID", "CM"},
            {"DSECT_HEADER_KEY_SIID", "000000000001"},
            {"DSECT_HEADER_KEY_SID", "X "},
            {"DSECT_HEADER_KEY_MID", "R"},
            {"DSECT_HEADER_KEY_LAST", "T"},
            {"DSECT_HEADER_KEY_AGENT_NAME", "agent1"},
            {"DSECT_HEADER_KEY_QRNS_HOSTNAME", "a"},
            {"DSECT_HEADER_KEY_TASK_CLASS", "SAP"},
            {"DSECT_HEADER_KEY_APPL_TYPE", "FAKETRK"},
            {"DSECT_HEADER_KEY_APPL_VERSION", "1"},
            {"DSECT_TYPE", "11"},
            {"ORDERNO", orderno},
            {"RUNNO", "1"},
            {"JOBNAME", "JOB" + orderno},
            {"OWNER", "ops"},
            {"TASKTYPE", "J"},
            {"START_TIME", "20231114221000"},
            {"JOBSTATUS", "4"},
            {"PROCID", "77"},
        };
        for (const auto& [k, v] : keys) all[k] = v;
        ULVLIST_handle_typ list{};
        ULVLIST_init(&list);
        for (const auto& [k, v] : all) {
            if (v != "-") GM_PARAM_list_append(&list, k.c_str(), v.c_str());
        }
        const int rc = AG_JOBFILE_write_status(&list, orderno.c_str(), "1");
        GM_PARAM_list_clear(&list);
        ASSERT_EQ(rc, 1);
    }

    // The keys of a job file (STATUS or BACKUP), as the writer laid them out.
    Keys keys(const std::string& folder, const std::string& orderno) const {
        return job_file_keys(tap_.dir().read(folder + "/" + file_name(orderno)));
    }
    bool in(const std::string& folder, const std::string& orderno) const {
        return tap_.dir().exists(folder + "/" + file_name(orderno));
    }
    // Every line of the daily logs written so far.
    std::string daily() const { return tap_.dir().daily_log(); }

    TraceTap tap_{4};
    ConfigTables tables_{tap_.dir()};
    ScopedFakeClock clock_{kWatchNow};
    FakeTrackModule module_;
    OS_COMM_HANDLE handle_{};
    OS_COMM_SESSION session_{};
};

}  // namespace testsupport
