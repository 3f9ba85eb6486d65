/*
 * Puts an SAP container on a TCP port for tests and lets a small model of SAP jobs answer the BAPI
 * calls that reach it. The setup writes the container's port into the configuration file, and
 * replies then come from scripts stored per key or from the job model. The model hooks itself into
 * the double as responder: each request goes to respond(), which looks up or changes a job under
 * mu_ and returns a reply, or nothing so that the script applies. The test's thread reads the same
 * state through accessors that take the same mutex and return copies. A job has to be opened, then
 * closed, then started before its status reads move it along; a copied job needs no close.
 */
#include "tests/doubles/sap_container_setup.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>

namespace testsupport {

// dbl_ is built from agent_.path(), so agent_ must stay declared before dbl_ in the class. The
// configuration is written before listening starts, so a client that reads the file finds the port
// even while the double does not accept yet.
SapContainerSetup::SapContainerSetup(bool listen) : dbl_(agent_.path()) {
    write_conf();
    if (listen) dbl_.listen();
}

void SapContainerSetup::write_conf(int retries, int sleep_ms) {
    agent_.dir().write("cm/SAP/data/QRNSAP_container_conf.xml",
                       "<Configuration><Port>" + std::to_string(dbl_.port()) + "</Port><RecoveryMaxRetry>" +
                           std::to_string(retries) + "</RecoveryMaxRetry><RecoveryRetrySleepTime>" +
                           std::to_string(sleep_ms) + "</RecoveryRetrySleepTime></Configuration>\n");
}

void SapContainerSetup::answer(const std::string& key, const std::vector<std::string>& texts) {
    std::vector<ContainerReply> replies;
    replies.reserve(texts.size());
    for (const std::string& t : texts) replies.push_back(reply(t));
    dbl_.script(key, std::move(replies));
}

BapiReplyBuilder SapContainerSetup::bapi_ok(const std::string& bapi) {
    BapiReplyBuilder b(bapi);
    // Callers append their own exports to this builder, so RETURN is already in place when they
    // do.
    b.collection("RETURN", {{"TYPE", "S"}, {"ID", "XM"}, {"NUMBER", "000"}, {"MESSAGE", ""}});
    return b;
}

std::vector<RecordedRequest> SapContainerSetup::requests(const std::string& key) const {
    std::vector<RecordedRequest> out;
    for (RecordedRequest& r : dbl_.requests())
        if (r.key() == key) out.push_back(std::move(r));
    return out;
}

std::vector<std::string> SapContainerSetup::keys() const {
    std::vector<std::string> out;
    for (const RecordedRequest& r : dbl_.requests()) out.push_back(r.key());
    return out;
}

// ---- The SAP job model

SapJobModel::SapJobModel(ContainerDouble& dbl, unsigned first_count) : dbl_(dbl), next_(first_count) {
    // The responder captures this, so the model must stay at one address (copying is deleted) and
    // must not outlive the double it refers to.
    dbl_.set_responder([this](const RecordedRequest& req) { return respond(req); });
}

// Unhooks the responder, because a request arriving after the model's end would otherwise call
// into a destroyed object.
SapJobModel::~SapJobModel() { dbl_.set_responder(nullptr); }

std::optional<SapJobModel::Job> SapJobModel::job(const std::string& count) const {
    std::lock_guard<std::mutex> lock(mu_);
    auto it = jobs_.find(count);
    if (it == jobs_.end()) return std::nullopt;
    // Hands out a copy taken under the lock; a later status read does not change what the caller
    // holds.
    return it->second;
}

std::vector<SapJobModel::Job> SapJobModel::jobs() const {
    std::lock_guard<std::mutex> lock(mu_);
    std::vector<Job> out;
    // The order is that of the count strings, which matches the order of creation as long as the
    // counts have the same number of digits.
    for (const auto& [count, j] : jobs_) out.push_back(j);
    return out;
}

int SapJobModel::answered() const {
    std::lock_guard<std::mutex> lock(mu_);
    return answered_;
}

void SapJobModel::serve_definitions() {
    std::lock_guard<std::mutex> lock(mu_);
    definitions_ = true;
}

void SapJobModel::serve_job_logs(const std::string& agent_dir) {
    std::lock_guard<std::mutex> lock(mu_);
    log_dir_ = agent_dir;
}

void SapJobModel::serve_spool_lists() {
    std::lock_guard<std::mutex> lock(mu_);
    spool_lists_ = true;
}

void SapJobModel::serve_selection() {
    std::lock_guard<std::mutex> lock(mu_);
    selection_ = true;
}

void SapJobModel::close_next_status_read() {
    std::lock_guard<std::mutex> lock(mu_);
    close_status_read_ = true;
}

void SapJobModel::hold_running(bool hold) {
    std::lock_guard<std::mutex> lock(mu_);
    hold_running_ = hold;
}

std::vector<SapJobModel::Confirmation> SapJobModel::confirmations() const {
    std::lock_guard<std::mutex> lock(mu_);
    return confirmations_;
}

std::vector<std::string> SapJobModel::job_log(const Job& job) {
    std::vector<std::string> lines = {"Job started"};
    for (std::size_t i = 0; i < job.steps.size(); ++i) {
        const std::string& step = job.steps[i];
        // A step is stored as "<key> <program>" and no key contains a blank, so the first blank is
        // the separator. "BAPI_XBP_ADD_JOB_STEP ZPROG" as the first step gives "Step 001 started
        // (program ZPROG)".
        const std::string program = step.substr(step.find(' ') + 1);
        char number[8];
        std::snprintf(number, sizeof number, "%03d", static_cast<int>(i + 1));
        lines.push_back(std::string("Step ") + number + " started (program " + program + ")");
    }
    lines.push_back("Job " + job.name + " " + job.count + " finished");
    return lines;
}

std::vector<std::string> SapJobModel::spool_lines(const Job& job, int step) {
    // Steps count from 1. The test for values below 1 comes first, so the cast to an unsigned type
    // never sees a negative number.
    if (step < 1 || static_cast<std::size_t>(step) > job.steps.size()) return {};
    const std::string& s = job.steps[static_cast<std::size_t>(step) - 1];
    char number[16];
    std::snprintf(number, sizeof number, "%03d", step);
    return {"List of " + s.substr(s.find(' ') + 1) + " (step " + number + ")",
            "End of list " + std::string(number) + " of job " + job.name + " " + job.count};
}

namespace {

// A missing parameter and an empty one look the same to the callers: both give "".
std::string param(const RecordedRequest& req, const std::string& name) {
    auto it = req.params.find(name);
    return it == req.params.end() ? std::string() : it->second;
}

ContainerReply model_reply(const std::string& text) { return {ContainerReply::kAnswer, text, 0, true}; }

ContainerReply model_error(const std::string& bapi, const std::string& message) {
    BapiReplyBuilder b(bapi);
    b.collection("RETURN", {{"TYPE", "E"}, {"ID", "XM"}, {"NUMBER", "001"}, {"MESSAGE", message}});
    return model_reply(b.str());
}

}  // namespace

// Returns the letter from before the move, so a started job answers S, R, F over three reads while
// it already stands at R after the first and at F after the second. P, F and A do not move. The
// caller must hold mu_, as respond() does.
std::string SapJobModel::status_read(Job& j) {
    const std::string before = j.status;
    if (j.status == "S")
        j.status = "R";
    else if (j.status == "R" && !hold_running_)
        j.status = "F";
    // A held R leaves the status as it was and adds no second entry to the history.
    if (j.status != before) j.states.push_back(j.status);
    return before;
}

std::optional<ContainerReply> SapJobModel::respond(const RecordedRequest& req) {
    const std::string& key = req.key();
    // The lock covers the whole request, so nothing called from here may use the public accessors:
    // they lock the same non-recursive mutex and would deadlock.
    std::lock_guard<std::mutex> lock(mu_);
    if (key == "BAPI_XBP_JOB_OPEN") {
        Job j;
        j.name = param(req, "JOBNAME");
        // The first job gets first_count itself. The number only rises, so the count of a deleted
        // job is not given out again by this model until the counter wraps.
        j.count = std::to_string(next_++);
        jobs_[j.count] = j;
        ++answered_;
        return model_reply(SapContainerSetup::bapi_ok(key).param("JOBCOUNT", j.count).str());
    }
    if (key == "BAPI_XBP_JOB_COPY") {
        auto source = jobs_.find(param(req, "SOURCE_JOBCOUNT"));
        // Jobs are found by count alone, and the name must then agree, as a request has to
        // identify a job by both.
        if (source == jobs_.end() || source->second.name != param(req, "SOURCE_JOBNAME"))
            return model_error(key, "Job " + param(req, "SOURCE_JOBNAME") + " " + param(req, "SOURCE_JOBCOUNT") +
                                        " does not exist");
        ++answered_;
        Job j;
        j.name = param(req, "TARGET_JOBNAME");
        j.count = std::to_string(next_++);
        // The copy can be started at once, without a BAPI_XBP_JOB_CLOSE; its status is still the
        // initial P.
        j.closed = true;
        // A missing, zero or non-numeric STEP_NUMBER becomes 1 and copies every step. With three
        // steps and STEP_NUMBER 2, steps 2 and 3 become steps 1 and 2 of the new job; a number
        // past the end copies none.
        const std::size_t first = static_cast<std::size_t>(std::max(1, std::atoi(param(req, "STEP_NUMBER").c_str())));
        // This reference stays valid while the loop adds an entry for the new job, because
        // inserting into a std::map does not move existing elements.
        const std::vector<Pairs>& rows = step_rows_[source->second.count];
        for (std::size_t n = first; n <= source->second.steps.size(); ++n) {
            j.steps.push_back(source->second.steps[n - 1]);
            if (n <= rows.size()) step_rows_[j.count].push_back(rows[n - 1]);
        }
        jobs_[j.count] = j;
        return model_reply(SapContainerSetup::bapi_ok(key).param("TARGET_JOBCOUNT", j.count).str());
    }
    // While definitions are not served, the key falls through to the end of the method and is left
    // to the double's script. The status is reported here without status_read(), so reading a
    // definition does not advance the job.
    if (key == "BAPI_XBP_JOB_DEFINITION_GET" && definitions_) {
        auto it = jobs_.find(param(req, "JOBCOUNT"));
        if (it == jobs_.end() || it->second.name != param(req, "JOBNAME"))
            return model_error(key, "Job " + param(req, "JOBNAME") + " " + param(req, "JOBCOUNT") + " does not exist");
        ++answered_;
        return model_reply(SapContainerSetup::bapi_ok(key)
                               .collection("JOB_HEAD", {{"JOBNAME", it->second.name},
                                                        {"JOBCOUNT", it->second.count},
                                                        {"STATUS", it->second.status}})
                               .table("STEP_TBL", step_rows_[it->second.count], 0)
                               .str());
    }
    if (key == "BAPI_XBP_JOB_SPOOLLIST_READ" && spool_lists_) {
        auto it = jobs_.find(param(req, "JOBCOUNT"));
        if (it == jobs_.end() || it->second.name != param(req, "JOBNAME"))
            return model_error(key, "Job " + param(req, "JOBNAME") + " " + param(req, "JOBCOUNT") + " does not exist");
        ++answered_;
        std::vector<Pairs> rows;
        // A step the job does not have, or a missing STEP_NUMBER (read as 0), gives a successful
        // reply with an empty table.
        for (const std::string& l : spool_lines(it->second, std::atoi(param(req, "STEP_NUMBER").c_str())))
            rows.push_back({{"LINE", l}});
        return model_reply(SapContainerSetup::bapi_ok(key).table("SPOOL_LIST", rows, 0).str());
    }
    if (key == "BAPI_XBP_JOB_SELECT" && selection_) {
        ++answered_;
        std::vector<Pairs> rows;
        for (const auto& [count, j] : jobs_) {
            // A job leaves the selection through extracted_, not through its confirmed flag: a
            // confirmation that carried an order number keeps it selectable.
            if (j.status != "F" || extracted_.count(count) != 0) continue;
            rows.push_back({{"JOBNAME", j.name}, {"JOBCOUNT", count}, {"STATUS", "F"}});
        }
        return model_reply(SapContainerSetup::bapi_ok(key).table("SELECTED_JOBS", rows, 0).table("JOB_HEAD", rows, 0).str());
    }
    // An empty log_dir_ means that log reads are not served. This request carries its values in
    // the body, not as BAPI parameters, hence the separate lookup.
    if (key == "QRNSAP_JOB_LOG_READ_REQUEST" && !log_dir_.empty()) {
        auto body = [&](const char* name) {
            const std::string* v = req.body_value(name);
            return v == nullptr ? std::string() : *v;
        };
        auto it = jobs_.find(body("JOBCOUNT"));
        std::string path = body("SYSOUT_PATH");
        // The path is appended to log_dir_ below, so one containing ".." is refused with the same
        // reply as an unknown job.
        if (it == jobs_.end() || it->second.name != body("JOBNAME") || path.empty() ||
            path.find("..") != std::string::npos)
            return model_reply(container_error_reply(1, "Job " + body("JOBNAME") + " " + body("JOBCOUNT") +
                                                            " does not exist"));
        ++answered_;
        // SYSOUT_PATH may use backslashes; "cm\SAP\a.log" becomes "cm/SAP/a.log" before it is
        // opened below the agent directory.
        for (char& c : path) c = c == '\\' ? '/' : c;
        if (std::FILE* f = std::fopen((log_dir_ + "/" + path).c_str(), "w")) {
            for (const std::string& l : job_log(it->second)) std::fprintf(f, "%s\n", l.c_str());
            std::fclose(f);
        }
        return model_reply(container_reply("<REQUEST_RESULT>OK</REQUEST_RESULT>"));
    }
    if (key == "BAPI_XBP_JOBLIST_STATUS_GET") {
        const RequestTable* list = req.table("JOBLIST");
        if (list == nullptr) return model_error(key, "No job list");
        ++answered_;
        std::vector<Pairs> rows;
        for (const Pairs& row : list->rows) {
            std::string name;
            std::string count;
            for (const auto& [k, v] : row) {
                if (k == "JOBNAME") name = v;
                if (k == "JOBCOUNT") count = v;
            }
            while (!name.empty() && name.back() == ' ') name.pop_back();
            auto it = jobs_.find(count);
            // One unknown job turns the whole reply into an error, and the rows collected so far
            // are dropped.
            if (it == jobs_.end() || it->second.name != name)
                return model_error(key, "Job " + name + " " + count + " does not exist");
            rows.push_back({{"JOBNAME", name}, {"JOBCOUNT", count}, {"STATUS", status_read(it->second)},
                            {"HAS_CHILD", ""}});
        }
        return model_reply(SapContainerSetup::bapi_ok(key).table("JOBLIST", rows, 0).str());
    }
    static const char* const kJobKeys[] = {
        "BAPI_XBP_JOB_ADD_ABAP_STEP", "BAPI_XBP_ADD_JOB_STEP", "BAPI_XBP_JOB_ADD_EXT_STEP", "BAPI_XBP_JOB_CLOSE",
        "BAPI_XBP_CONFIRM_JOB", "BAPI_XBP_JOB_START_ASAP", "BAPI_XBP_JOB_START_IMMEDIATELY",
        "BAPI_XBP_JOB_STATUS_GET", "BAPI_XBP_JOB_ABORT", "BAPI_XBP_JOB_DELETE"};
    bool known = false;
    for (const char* k : kJobKeys) known = known || key == k;
    if (!known) return std::nullopt;
    // Counted before the job is looked up, so for these keys an error reply or a closed connection
    // counts as answered too.
    ++answered_;
    if (key == "BAPI_XBP_CONFIRM_JOB") {
        // The jobs come as rows of a table.
        for (const RequestTable& t : req.tables)
            for (const Pairs& row : t.rows)
                for (const auto& [k, v] : row)
                    if (k == "JOBCOUNT" && jobs_.count(v) != 0) {
                        // Counts the model does not hold are passed over without an error, and the
                        // name in the row is not checked.
                        jobs_[v].confirmed = true;
                        confirmations_.push_back({v, "G", req.orderno});
                        // An empty order number marks the extractor's confirmation, which takes
                        // the job out of later selections.
                        if (req.orderno.empty()) extracted_.insert(v);
                    }
        return model_reply(SapContainerSetup::bapi_ok(key).str());
    }
    auto it = jobs_.find(param(req, "JOBCOUNT"));
    if (it == jobs_.end() || it->second.name != param(req, "JOBNAME"))
        return model_error(key, "Job " + param(req, "JOBNAME") + " " + param(req, "JOBCOUNT") + " does not exist");
    Job& j = it->second;
    auto ok = SapContainerSetup::bapi_ok(key);
    if (key == "BAPI_XBP_JOB_ADD_ABAP_STEP" || key == "BAPI_XBP_ADD_JOB_STEP" || key == "BAPI_XBP_JOB_ADD_EXT_STEP") {
        std::string program = param(req, "ABAP_PROGRAM_NAME");
        if (program.empty()) program = param(req, "EXT_PROGRAM_NAME");
        j.steps.push_back(key + " " + program);
        // Pushed together with j.steps, so row n-1 belongs to step n; the copy of a job relies on
        // this.
        step_rows_[j.count].push_back({{"TYP", key == "BAPI_XBP_JOB_ADD_EXT_STEP" ? "X" : "A"},
                                       {"PROGRAM", program},
                                       {"PARAMETER", param(req, "ABAP_VARIANT_NAME")},
                                       {"AUTHCKNAM", param(req, "SAP_USER_NAME")}});
        // Taken after the push, so the first step is reported as 1.
        ok.param("STEP_NUMBER", std::to_string(j.steps.size()));
    } else if (key == "BAPI_XBP_JOB_CLOSE") {
        j.closed = true;
    } else if (key == "BAPI_XBP_JOB_START_ASAP" || key == "BAPI_XBP_JOB_START_IMMEDIATELY") {
        if (!j.closed) return model_error(key, "Job is not closed");
        j.started = true;
        j.status = "S";
        // The start records S itself, since status_read() adds only the later moves. The history
        // therefore begins with S and not with P.
        j.states.push_back(j.status);
    } else if (key == "BAPI_XBP_JOB_STATUS_GET") {
        // Works for one read and is reset at once. It returns before status_read(), so the job
        // does not advance and a repeated read gets the letter the lost one would have had.
        if (close_status_read_) {
            close_status_read_ = false;
            return ContainerReply{ContainerReply::kClose, "", 0, true};
        }
        ok.param("STATUS", status_read(j));
    } else if (key == "BAPI_XBP_JOB_ABORT") {
        // Only a released or running job can be aborted. A is final for status_read(), which
        // leaves it unchanged.
        if (j.status != "S" && j.status != "R") return model_error(key, "Job is not active");
        j.status = "A";
        j.states.push_back(j.status);
        j.aborted_by = param(req, "EXTERNAL_USER_NAME");
    } else if (key == "BAPI_XBP_JOB_DELETE") {
        // The step rows go first because erasing the job invalidates both the iterator and j.
        // Confirmations already recorded stay.
        step_rows_.erase(it->first);
        jobs_.erase(it);
    }
    return model_reply(ok.str());
}

}  // namespace testsupport
