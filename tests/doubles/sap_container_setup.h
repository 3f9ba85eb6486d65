// The SAP module over real transport: the SAP agent directory (SapAgentDir) with a container
// double on TCP whose port the container configuration file cm\SAP\data\QRNSAP_container_conf.xml
// names, and the opening of a version object of any of the directory's accounts, whose
// requests then travel to the double. Every request the double records can be looked up by its
// key (BAPI name or ACTION).
//
// open() needs the SAP module's objects; the rest serves any test (a host that loads the
// library too).
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "sapmod/src/entry/be_env.h"
#include "sapmod/src/objects/kestrio.h"
#include "tests/doubles/container_double.h"
#include "tests/doubles/sap_agent_dir.h"

namespace testsupport {

// Closes a version object through the environment, as the module does.
struct VersionObjectCloser {
    void operator()(Kestrio* object) const { BE_ENV_close(&object, nullptr); }
};
using VersionObject = std::unique_ptr<Kestrio, VersionObjectCloser>;

class SapContainerSetup {
public:
    // listen: the double accepts connections from the start (else after container().listen()).
    explicit SapContainerSetup(bool listen = true);
    SapContainerSetup(const SapContainerSetup&) = delete;
    SapContainerSetup& operator=(const SapContainerSetup&) = delete;

    SapAgentDir& agent() { return agent_; }
    ContainerDouble& container() { return dbl_; }
    const std::string& path() const { return agent_.path(); }

    // Rewrites the configuration file: the double's port, the recovery retries and the pause
    // between them (milliseconds).
    void write_conf(int retries = 3, int sleep_ms = 0);

    // Scripts the replies of one key (BAPI name or ACTION); the last one repeats.
    void answer(const std::string& key, const std::vector<std::string>& texts);
    void answer(const std::string& key, const std::string& text) { answer(key, std::vector<std::string>{text}); }
    static ContainerReply reply(const std::string& text) { return {ContainerReply::kAnswer, text, 0, true}; }
    // A BAPI reply whose Export already holds a successful RETURN (TYPE "S", ID "XM", NUMBER
    // "000", empty MESSAGE); add the BAPI's own exports and tables.
    static BapiReplyBuilder bapi_ok(const std::string& bapi);

    // The requests the double recorded, all or those of one key, in order.
    std::vector<RecordedRequest> requests() const { return dbl_.requests(); }
    std::vector<RecordedRequest> requests(const std::string& key) const;
    // The keys of the recorded requests in order.
    std::vector<std::string> keys() const;

    // Opens the environment of an account (one of kXbp10Account .. kXbp30Account or one the
    // test added) without the connection test; null on failure with the reason in err (when
    // given). request may be null.
    VersionObject open(const std::string& account, AttrList* request = nullptr, ULVError* err = nullptr) {
        Kestrio* object = nullptr;
        ULVError local{};
        ULVError* e = err != nullptr ? err : &local;
        if (BE_ENV_open(account.c_str(), nullptr, request, &object, e, false) != 0) return VersionObject();
        return VersionObject(object);
    }

private:
    SapAgentDir agent_;
    ContainerDouble dbl_;
};

// SAP's jobs as the container double answers for them: a stateful model hooked into the
// double's responder. A job gets its count at "BAPI_XBP_JOB_OPEN" (counts from first_count
// upwards), records its steps (the step request's key and program), and once started reads
// S, then R, then F (staying F) over its status reads; "BAPI_XBP_JOB_ABORT" sets A and
// "BAPI_XBP_JOB_DELETE" removes it. A request naming a job the model does not hold gets an SAP
// error. "BAPI_XBP_JOBLIST_STATUS_GET" reads the status of every job of its JOBLIST table as a
// status read would. "BAPI_XBP_JOB_COPY" copies a job it holds (the steps from STEP_NUMBER on) into a new
// closed job. Once serve_definitions() was called it also answers "BAPI_XBP_JOB_DEFINITION_GET"
// for its jobs with their status and steps (TYP, PROGRAM, PARAMETER, AUTHCKNAM), and once
// serve_spool_lists() was called "BAPI_XBP_JOB_SPOOLLIST_READ" with a step's spool lines. Requests
// of other keys fall back to the double's script.
class SapJobModel {
public:
    struct Job {
        std::string name;
        std::string count;
        std::vector<std::string> steps;   // "<key> <program>"
        std::string status = "P";         // P scheduled, S released, R running, F finished, A aborted
        bool closed = false;
        bool confirmed = false;
        bool started = false;
        std::string aborted_by;           // EXTERNAL_USER_NAME of the abort
        std::vector<std::string> states;  // every status it took since its start, in order
    };

    explicit SapJobModel(ContainerDouble& dbl, unsigned first_count = 10000001);
    ~SapJobModel();
    SapJobModel(const SapJobModel&) = delete;
    SapJobModel& operator=(const SapJobModel&) = delete;

    // One row of a "BAPI_XBP_CONFIRM_JOB" (the general confirmation "G") of a job the model
    // holds, with the order number the request carried ("" for none, as the extractor sends).
    struct Confirmation {
        std::string count;
        std::string type;
        std::string orderno;
    };

    std::optional<Job> job(const std::string& count) const;
    std::vector<Job> jobs() const;
    std::vector<Confirmation> confirmations() const;
    // The job log a job's log read writes (one line per entry).
    static std::vector<std::string> job_log(const Job& job);
    // The spool list a step (from 1) of a job wrote; none for a step the job does not have.
    static std::vector<std::string> spool_lines(const Job& job, int step);
    // Count of the requests the model answered.
    int answered() const;
    // Answers the definition reads of the jobs it holds from now on.
    void serve_definitions();
    // Answers the job-log reads ("QRNSAP_JOB_LOG_READ_REQUEST") of the jobs it holds from now on
    // as the container does: it writes the job's log into the file SYSOUT_PATH names below the
    // agent directory and answers REQUEST_RESULT OK.
    void serve_job_logs(const std::string& agent_dir);
    // Answers the spool-list reads of a step ("BAPI_XBP_JOB_SPOOLLIST_READ") of the jobs it holds
    // from now on: SPOOL_LIST with one LINE per line of spool_lines().
    void serve_spool_lists();
    // Answers the extractor's selections ("BAPI_XBP_JOB_SELECT") from now on with every finished
    // job it holds that no confirmation without an order number (the extractor's) has covered.
    void serve_selection();
    // The next status read gets no reply: the container closes the connection.
    void close_next_status_read();
    // While held, a running job stays R over its status reads.
    void hold_running(bool hold);

private:
    std::optional<ContainerReply> respond(const RecordedRequest& req);
    // The letter a status read gives the job; the job moves on (S to R, R to F unless held).
    std::string status_read(Job& j);

    ContainerDouble& dbl_;
    mutable std::mutex mu_;
    unsigned next_;
    std::map<std::string, Job> jobs_;
    int answered_ = 0;
    bool definitions_ = false;
    bool spool_lists_ = false;
    std::string log_dir_;   // the agent directory of the job-log reads; "" while not served
    std::vector<Confirmation> confirmations_;
    std::set<std::string> extracted_;   // job counts the extractor confirmed (no order number)
    bool close_status_read_ = false;
    bool hold_running_ = false;
    bool selection_ = false;
    std::map<std::string, std::vector<Pairs>> step_rows_;   // by job count: the definition's step rows
};

}  // namespace testsupport
