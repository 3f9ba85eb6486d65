// Version objects for the tracking tests, made by the environment's factory: one per opening,
// answering job statuses and bulk status lists from a per-account script, and recording every
// request as "<operation> <account> ..." in one process-wide log. A recording console-alert
// runner beside them.
#pragma once

#include <map>
#include <string>
#include <utility>
#include <vector>

#include "common/be_common.h"
#include "jobs/be_da.h"
#include "entry/be_env.h"
#include "jobs/be_job.h"
#include "objects/kestrio.h"
#include "runtime/core/gm_param.h"
#include "runtime/core/ulvapi_attr.h"
#include "objects/xbp1.h"
#include "objects/xbp2.h"

namespace sapmodtest {

struct TrackScript {
    int connect_rc = 0;                          // the availability check
    int list_rc = 0;                             // the bulk status list
    int status_rc = 0;                           // a single job status
    std::map<std::string, std::string> letters;  // by job name without its padding
    // InfoPackages: the request's status and its background job (rc of the details read).
    std::string ip_status = "R";
    std::string back_jobname;
    std::string back_jobcount;
    int back_rc = 0;
    // Children of a parent: the aggregated letter, the failed children (count, name) and the XML
    // put inside the jobs element; of a chain's child job by its count.
    std::string children = "F";
    std::vector<std::pair<std::string, std::string>> failed_children;
    std::string child_xml;
    std::map<std::string, std::string> pc_children;
    // Rerun: the container's failed step, the job log's TEXT rows, the step count of the job.
    std::string failed_step;
    std::vector<std::string> joblog;
    std::string step_count = "5";
    std::string manual_abort;   // the chain status read's manual-abort flag
};

struct TrackWorld {
    std::map<std::string, TrackScript> accounts;
    std::vector<std::string> log;
    int made = 0;
    int alive = 0;
    // The alerts sent: the attributes of each, in order.
    std::vector<std::vector<std::pair<std::string, std::string>>> shouts;
    int shout_rc = 1;
};

inline TrackWorld& track_world() {
    static TrackWorld world;
    return world;
}

inline std::string unpadded(const char* name) {
    std::string s = name;
    while (!s.empty() && s.back() == ' ') s.pop_back();
    return s;
}

template <typename Base>
class TrackFake : public Base {
public:
    TrackFake() { ++track_world().alive; }
    ~TrackFake() override { --track_world().alive; }

    TrackScript& script() { return track_world().accounts[this->GetAccount()]; }

    int BE_ABAP_call_virtual_api(ULVError* err) override {
        track_world().log.push_back(std::string("connect ") + this->GetAccount());
        if (script().connect_rc != 0) BE_COMMON_UpdateError(err, script().connect_rc, "no route to the SAP system");
        return script().connect_rc;
    }
    int BE_ABAP_track_list(ULVLIST_handle_typ* jobs, ULVError* err) override {
        track_world().log.push_back(std::string("list ") + this->GetAccount() + " " + std::to_string(jobs->count));
        if (script().list_rc != 0) {
            BE_COMMON_UpdateError(err, script().list_rc, "the status list failed");
            return script().list_rc;
        }
        for (ULVLIST_node* n = jobs->head; n != nullptr; n = n->next) {
            auto* job = reinterpret_cast<BE_TRACK_job*>(n->data);
            const std::string letter = script().letters[unpadded(job->jobname)];
            BE_COMMON_copy_cut(job->sapr3_job_status, sizeof job->sapr3_job_status, letter.c_str());
        }
        return 0;
    }
    int BE_ABAP_job_status_get(const char* jobname, const char* jobcount, char* status, ULVError* err) override {
        track_world().log.push_back(std::string("status ") + this->GetAccount() + " " + unpadded(jobname) + "/" +
                                    jobcount);
        if (script().status_rc != 0) {
            BE_COMMON_UpdateError(err, script().status_rc, "the status read failed");
            return script().status_rc;
        }
        BE_COMMON_copy_cut(status, 2, script().letters[unpadded(jobname)].c_str());
        return 0;
    }
};

// The InfoPackage and interception operations of a tracking fake.
template <typename Base>
class TrackFakeMore : public TrackFake<Base> {
public:
    int BE_ABAP_release_intercepted(const char* jobname, const char* jobcount, const char* server,
                                    ULVError*) override {
        track_world().log.push_back(std::string("release ") + this->GetAccount() + " " + unpadded(jobname) + "/" +
                                    jobcount + " '" + server + "'");
        return 0;
    }
    int ip_status_get(const char* request_number, char* status, ULVError*) override {
        track_world().log.push_back(std::string("ip_status ") + this->GetAccount() + " " + request_number);
        BE_COMMON_copy_cut(status, 2, this->script().ip_status.c_str());
        return 0;
    }
    int get_back_job_details(const char* request_number, char* name, char* count, ULVError* err) override {
        track_world().log.push_back(std::string("back_job ") + this->GetAccount() + " " + request_number);
        if (this->script().back_rc != 0) {
            BE_COMMON_UpdateError(err, this->script().back_rc, "no background job");
            return this->script().back_rc;
        }
        std::strcpy(name, this->script().back_jobname.c_str());
        std::strcpy(count, this->script().back_jobcount.c_str());
        return 0;
    }
};

// The child and rerun operations of a tracking fake.
template <typename Base>
class TrackFakeFull : public TrackFakeMore<Base> {
public:
    int BE_ABAP_get_aggretgated_childs_status(const char* jobname, const char* jobcount, char* status,
                                              ULVLIST_handle_typ* failed, char* child_xml, const char*,
                                              ULVError*) override {
        track_world().log.push_back(std::string("children ") + unpadded(jobname) + "/" + jobcount);
        BE_COMMON_copy_cut(status, 2, this->script().children.c_str());
        for (const auto& f : this->script().failed_children)
            GM_PARAM_list_append(failed, f.first.c_str(), f.second.c_str());
        std::strcat(child_xml, this->script().child_xml.c_str());
        return 0;
    }
    int pc_get_aggretgated_childs_status(const char* jobname, const char* jobcount, char* status,
                                         ULVLIST_handle_typ* failed, ULVError*) override {
        track_world().log.push_back(std::string("pc_child ") + jobname + "/" + jobcount);
        const std::string letter = this->script().pc_children[jobcount];
        BE_COMMON_copy_cut(status, 2, letter.c_str());
        if (letter == "A") GM_PARAM_list_append(failed, jobcount, jobname);
        return 0;
    }
    int pc_status_get(const char* chain_id, const char* log_id, char* status, char* manual_abort, AttrList*,
                      ULVError*) override {
        track_world().log.push_back(std::string("pc_status ") + unpadded(chain_id) + "/" + log_id);
        BE_COMMON_copy_cut(status, 2, this->script().letters[unpadded(chain_id)].c_str());
        BE_COMMON_copy_cut(manual_abort, 2, this->script().manual_abort.c_str());
        return 0;
    }
    int pc_processes_info_get(AttrList*, const char* chain_id, const char*, ULVLIST_handle_typ*,
                              ULVError*) override {
        track_world().log.push_back(std::string("pc_processes ") + unpadded(chain_id));
        return 0;
    }
    int BE_ABAP_direct_proc_get_failed_step(const char*, const char*, char* step, ULVError* err) override {
        if (this->script().failed_step.empty()) {
            BE_COMMON_UpdateError(err, 1, "no failed step");
            return 1;
        }
        std::strcpy(step, this->script().failed_step.c_str());
        return 0;
    }
    int BE_ABAP_job_joblog_read(const char*, const char*, BE_SAPR3_JCO_table* table, ULVError*) override {
        for (const auto& text : this->script().joblog) {
            ULVLIST_handle_typ row{};
            GM_PARAM_list_append(&row, "TEXT", text.c_str());
            ULVLIST_append(&table->rows, &row, static_cast<int>(sizeof row));
        }
        return 0;
    }
    int BE_ABAP_job_read(const char*, const char*, int, BE_SAPR3_JCO_table*, char* step_count, ULVError*) override {
        std::strcpy(step_count, this->script().step_count.c_str());
        return 0;
    }
};

// The factory: an XBP 1.0 account gets an Xbp1 object, every other one an Xbp2 object.
inline int make_track_fake(const char* xbp_version, char*, const char*, Kestrio** object, ULVError*) {
    ++track_world().made;
    if (std::string(xbp_version) == "XBP10")
        *object = new TrackFakeFull<Xbp1>();
    else
        *object = new TrackFakeFull<Xbp2>();
    return 0;
}

inline int record_shout(const char* param_file, const char* section, const char* utility, AttrList* attrs,
                        char* message, ULVError*) {
    std::vector<std::pair<std::string, std::string>> seen{
        {"param_file", param_file}, {"section", section}, {"utility", utility}};
    ULVAPI_UTILS_AttrListReset(attrs);
    char* name = nullptr;
    char* value = nullptr;
    while (ULVAPI_UTILS_AttrListNext(attrs, &name, &value) == 0) seen.emplace_back(name, value);
    track_world().shouts.push_back(seen);
    std::strcpy(message, track_world().shout_rc == 1 ? "sent" : "the console is down");
    return track_world().shout_rc;
}

// Puts the factory and the runner in place and clears the tracking state, for the life of the object.
class ScopedTracking {
public:
    ScopedTracking() {
        track_world() = TrackWorld{};
        BE_ENV_set_version_factory(&make_track_fake);
        BE_DA_set_agent_utility(&record_shout);
        BE_TRACK_clear_lists();
    }
    ~ScopedTracking() {
        BE_TRACK_clear_lists();
        BE_ENV_set_version_factory(nullptr);
        BE_DA_set_agent_utility(nullptr);
    }
    ScopedTracking(const ScopedTracking&) = delete;
    ScopedTracking& operator=(const ScopedTracking&) = delete;
};

}  // namespace sapmodtest
