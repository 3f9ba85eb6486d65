// A version object for the tests of the parent-file scan, the data-archiving detector and the
// job extractor: an XBP 2.0 object whose job-status, children, detection, session-number, job
// selection and confirmation operations answer from the test's script instead of SAP, and
// record how they were asked.
#pragma once

#include <cstring>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "common/be_common.h"
#include "runtime/core/gm_param.h"
#include "objects/xbp2.h"

namespace sapmodtest {

using Fields = std::vector<std::pair<std::string, std::string>>;

// Appends one key/value row to a table, as the container replies are turned into rows.
inline void add_row(BE_SAPR3_JCO_table* table, const Fields& fields) {
    ULVLIST_handle_typ row{};
    for (const auto& f : fields) GM_PARAM_list_append(&row, f.first.c_str(), f.second.c_str());
    ULVLIST_append(&table->rows, &row, static_cast<int>(sizeof row));
}

class FakeVersionObject : public Xbp2 {
public:
    struct Parent {
        std::string status = "R";   // answered by the status operation
        int status_rc = 0;
        std::vector<Fields> children;
        int children_rc = 0;
    };

    explicit FakeVersionObject(const char* account) { SetAccount(account); }

    // Parents by "jobname/jobcount".
    std::map<std::string, Parent> parents;
    // Detection.
    std::vector<Fields> detected;
    std::string all_detected;
    int detect_rc = 0;
    // Session numbers by "jobname/jobcount".
    std::map<std::string, std::string> sessions;

    // Job selections by the job name asked for: the jobs found, or a failure code.
    struct Selection {
        std::vector<Fields> jobs;
        int rc = 0;
    };
    std::map<std::string, Selection> selections;
    // Confirmation answer.
    int confirm_rc = 0;

    // What was asked, in order: "status J/C", "children J/C SEL", "detect OBJ TYPE SESSION",
    // "session J/C", "select MODE JOBNAME OWNER COUNT GROUP FROM_DATE FROM_TIME TO_DATE TO_TIME
    // NO_DATE WITH_PRED EVENTID EVENTPARM STATUS print=N" (empty values as "-", N the print-error
    // setting seen), "confirm FLAG J/C".
    std::vector<std::string> asked;

    int BE_ABAP_job_status_get(const char* jobname, const char* jobcount, char* status, ULVError* err) override {
        const std::string key = std::string(jobname) + "/" + jobcount;
        asked.push_back("status " + key);
        Parent& p = parents[key];
        if (p.status_rc != 0) {
            BE_COMMON_UpdateError(err, p.status_rc, "status of %s failed", key.c_str());
            return p.status_rc;
        }
        status[0] = p.status.empty() ? '\0' : p.status[0];
        status[1] = '\0';
        return 0;
    }

    int BE_ABAP_job_children_get(const char* jobname, const char* jobcount, const char* selection, int* children,
                                 unsigned* rows, BE_SAPR3_JCO_table* table, ULVError* err) override {
        const std::string key = std::string(jobname) + "/" + jobcount;
        asked.push_back("children " + key + " " + selection);
        Parent& p = parents[key];
        *children = 0;
        *rows = 0;
        if (p.children_rc != 0) {
            BE_COMMON_UpdateError(err, p.children_rc, "children of %s failed", key.c_str());
            return p.children_rc;
        }
        for (const Fields& f : p.children) add_row(table, f);
        *children = static_cast<int>(p.children.size());
        *rows = static_cast<unsigned>(p.children.size());
        return 0;
    }

    int BE_detect_da_jobs(const char* arc_object, const char* job_type, const char* session, char* all,
                          BE_SAPR3_JCO_table* jobs, ULVError* err) override {
        asked.push_back(std::string("detect ") + arc_object + " " + job_type + " " + session);
        if (detect_rc != 0) {
            BE_COMMON_UpdateError(err, detect_rc, "detection failed");
            return detect_rc;
        }
        std::strcpy(all, all_detected.c_str());
        for (const Fields& f : detected) add_row(jobs, f);
        return 0;
    }

    int BE_ABAP_job_select(const char* selection, const char* jobname, const char* job_owner, const char* jobcount,
                           const char* job_group, const char* from_date, const char* from_time, const char* to_date,
                           const char* to_time, const char* no_date, const char* with_pred, const char* event_id,
                           const char* event_param, const char* status_selection, BE_SAPR3_JCO_table* table,
                           ULVError* err) override {
        std::string call = "select";
        for (const char* v : {selection, jobname, job_owner, jobcount, job_group, from_date, from_time, to_date, to_time,
                              no_date, with_pred, event_id, event_param, status_selection})
            call += std::string(" ") + (v[0] != '\0' ? v : "-");
        asked.push_back(call + " print=" + (Get_if_Print_Error() ? "1" : "0"));
        const Selection& s = selections[jobname];
        if (s.rc != 0) {
            BE_COMMON_UpdateError(err, s.rc, "selection of %s failed", jobname);
            return s.rc;
        }
        for (const Fields& f : s.jobs) add_row(table, f);
        return 0;
    }

    int BE_ABAP_confirm_one_job(const char* confirm_flag, const char* jobname, const char* jobcount,
                                ULVError* err) override {
        asked.push_back(std::string("confirm ") + confirm_flag + " " + jobname + "/" + jobcount);
        if (confirm_rc != 0) BE_COMMON_UpdateError(err, confirm_rc, "confirmation of %s failed", jobname);
        return confirm_rc;
    }

    int BE_ABAP_get_da_session_nbr(const char* jobname, const char* jobcount, char* session, ULVError* err) override {
        const std::string key = std::string(jobname) + "/" + jobcount;
        asked.push_back("session " + key);
        auto it = sessions.find(key);
        if (it == sessions.end()) {
            BE_COMMON_UpdateError(err, 1, "no session for %s", key.c_str());
            return 1;
        }
        std::strcpy(session, it->second.c_str());
        return 0;
    }
    // ---- Interception and raised events (scripted per object) ----
    // Intercepted jobs and raised events to answer, or a failure code; every call is recorded
    // in asked as "intercepted SELECTION MORE_INFO" or "events STATE ACTION".
    std::vector<Fields> intercepted;
    int intercepted_rc = 0;
    std::vector<Fields> raised_events;
    int raised_events_rc = 0;

    int BE_get_intercepted_jobs(BE_SAPR3_JCO_table* table, const char* selection, const char* more_info,
                                ULVError* err) override {
        asked.push_back(std::string("intercepted ") + selection + " " + more_info);
        if (intercepted_rc != 0) {
            BE_COMMON_UpdateError(err, intercepted_rc, "intercepted jobs failed");
            return intercepted_rc;
        }
        for (const Fields& f : intercepted) add_row(table, f);
        return 0;
    }

    int BE_XBP_get_triggered_events_table(BE_SAPR3_JCO_table* table, const char* select_state, const char* action,
                                          ULVError* err) override {
        asked.push_back(std::string("events ") + select_state + " " + action);
        if (raised_events_rc != 0) {
            BE_COMMON_UpdateError(err, raised_events_rc, "raised events failed");
            return raised_events_rc;
        }
        for (const Fields& f : raised_events) add_row(table, f);
        return 0;
    }
    // ---- end of interception and raised events ----
};

}  // namespace sapmodtest
