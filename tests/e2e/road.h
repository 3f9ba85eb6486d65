// The end-to-end road of one SAP job: a throw-away agent directory with a platform root of its
// own, the listener installed and started as the service "qrnag" (its first duty pass starts the
// tracker), p_qrnxt as the service "qrnxt", the SAP container and its job model and the
// scheduler server as doubles on threads of this process. The road's steps run one after the
// other; each waits for what the previous one leaves (daily-log lines, the doubles' records,
// service states, files) with bounded real time-outs: the processes cannot share a fake clock.
//
// Every step writes what it saw to the report stream; a failed step keeps its name and reason.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "tests/doubles/e2e_scheduler_double.h"
#include "tests/doubles/sap_container_setup.h"
#include "tests/e2e/example_agent.h"

namespace e2e {

// The programs the road runs itself, and where the agent directory comes from.
struct RoadPrograms {
    std::string listener;        // the agent's listener program
    std::string extractor;       // p_qrnxt
    std::string example_agent;   // the example agent directory the road's directory is made from
    std::string build_tree;      // whose programs the example's prepare.sh places
    static RoadPrograms built();   // the ones of this build tree
};

// One job the server orders.
struct RoadJob {
    std::string orderno = "0000R";
    std::string runno = "1";
    std::string jobname = "ROADJOB";
    std::string account = "XBP20ACC";
    bool with_runno = true;   // false: the run-number field of the order is blank
};

// What the server saw of one job.
struct JobSeen {
    std::string procid;        // PROCID of the STATUS/BACKUP file
    std::string start_time;
    std::string jobstatus;
    std::string exitcode;
    std::string exitmsg;
    std::vector<std::string> sent;   // the daily log's lines of the job's messages sent (0030)
};

// What the main road saw of its job, for the report's closing summary.
struct RoadSummary {
    bool job_ended = false;
    std::string orderno;
    std::string runno;
    std::string jobname;               // the SAP job's name
    std::string count;                 // the SAP job's count (the run's PROCID)
    std::vector<std::string> states;   // the SAP job's status letters since its start, in order
    std::string jobstatus;             // as the scheduler saw the job end
    std::string exitcode;
    std::string exitmsg;
};

// The meaning of an SAP job status letter and of a JOBSTATUS the scheduler receives.
std::string sap_state_meaning(const std::string& letter);
std::string jobstatus_meaning(const std::string& jobstatus);

class Road {
public:
    Road(std::ostream& report, RoadPrograms programs = RoadPrograms::built());
    ~Road();   // stops what still runs, removes the services; the directory goes with the object
    Road(const Road&) = delete;
    Road& operator=(const Road&) = delete;

    // Steps 1-6; false at the first step that failed (failed_step() and reason()).
    bool run_main();

    // ---- The steps one by one, for the tests.
    bool start();                                   // 1: services, tracker and extractor up
    bool ping();                                    // 2: a ping through the listener
    // An order; the answer's messages (empty when none came).
    std::vector<testsupport::SchedMessage> order(const RoadJob& job);
    bool wait_job_end(const RoadJob& job, JobSeen* seen);   // 3: started and ended at the server
    std::vector<testsupport::SchedMessage> download(const RoadJob& job, const std::string& procid);
    bool extraction();                              // 5: the extracted job ordered and confirmed
    // A track request for the job: the variables of the job-state record that answered it and
    // its record type (0 when none came).
    std::map<std::string, std::string> track(const RoadJob& job, int* record_type);
    bool stop();                                    // 6: the operator's stop

    bool fail(const std::string& step, const std::string& reason);
    const std::string& failed_step() const { return failed_step_; }
    const std::string& reason() const { return reason_; }

    testsupport::SapContainerSetup& sap() { return *setup_; }
    testsupport::SapJobModel& model() { return *model_; }
    testsupport::RoadSchedulerDouble& server() { return *server_; }
    const std::string& dir() const { return setup_->path(); }
    int listener_port() const { return listener_port_; }

    // The agent's daily log (every file of DAILYLOG joined), and its lines of a message code
    // (0053 is 53) that hold the text.
    std::string daily_log() const;
    std::vector<std::string> daily_lines(int code, const std::string& part = "") const;
    // A key's value in a table file of the agent directory ("DATA/SAP.dat"); "" when missing.
    std::string table_value(const std::string& table, const std::string& key) const;
    // The trace files of PROCLOG joined.
    std::string traces() const;
    // Key/value pairs of a job file (STATUS or BACKUP); empty when missing.
    std::map<std::string, std::string> job_file(const std::string& folder, const RoadJob& job) const;
    bool job_file_exists(const std::string& folder, const RoadJob& job) const;
    // The pid of the tracker that started last ("0053"); 0 when none did.
    int tracker_pid() const;
    // Messages the server received holding a record of that type for the job.
    int messages_of(const RoadJob& job, int record_type) const;
    // Processes of this road still alive (every program started carries the road's mark).
    static std::vector<int> road_processes();
    // Copies the agent directory away for the operator; the copy's path.
    std::string keep_copy() const;
    // Waits until done() holds, at most that long; false at once after interrupt().
    static bool eventually(const std::function<bool()>& done, int seconds);

    // The operator's interrupt (safe from a signal handler or another thread): every wait of
    // every road gives up from now on, so the step under way fails and the road can be halted.
    static void interrupt();
    static bool interrupted();
    // After an interrupt: the agent's shutdown signal, a bounded wait for the road's processes
    // and a kill of those still alive; one line per service and process group stopped.
    void halt();

    const RoadSummary& summary() const { return summary_; }
    // The files of a folder of the agent directory (relative paths, in name order).
    std::vector<std::string> files_in(const std::string& folder) const;

private:
    std::vector<testsupport::SchedMessage> exchange(const std::string& record);
    void stage(const std::string& name);
    void end_stage();
    long long stage_ms() const;        // milliseconds since the stage began
    std::string since_stage() const;   // "+1.5 s": the time since the stage began
    bool service_state(const char* name, unsigned* state) const;
    // Waits for a service to stop and says so in one line (how: what its stop did, told after
    // "stopped").
    bool stop_service_line(const char* name, const char* what, int seconds, const std::string& how = "");
    void configure();
    void line(const std::string& text);

    std::ostream& out_;
    RoadPrograms programs_;
    std::string old_agent_env_;
    bool had_agent_env_ = false;
    std::unique_ptr<testsupport::SapContainerSetup> setup_;
    std::unique_ptr<testsupport::SapJobModel> model_;
    std::unique_ptr<testsupport::RoadSchedulerDouble> server_;
    int listener_port_ = 0;
    std::string agent_name_;   // LOGICAL_AGENT_NAME, which the requests' header names
    std::string prepared_;     // what prepare.sh said
    std::string setup_error_;  // why the directory could not be made; empty when it was
    bool listener_installed_ = false;
    bool extractor_installed_ = false;
    std::string failed_step_;
    std::string reason_;
    std::string stage_name_;
    std::chrono::steady_clock::time_point stage_begun_;
    RoadSummary summary_;
};

}  // namespace e2e
