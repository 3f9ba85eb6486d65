// A scripted version object for the job-control tests: one of the version classes (Xbp1, Xbp2,
// BW30B) whose job operations answer from the test's script instead of SAP. Every call is
// recorded as a line with its arguments; a call without an answer in the script fails the test.
//
// Answers are looked up by "<operation> <first argument>" first (e.g. "abap_step 5",
// "ext_step 2") and then by the operation alone.
#pragma once

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <map>
#include <string>
#include <type_traits>
#include <vector>

#include "common/be_common.h"
#include "objects/kestrio.h"

namespace sapmodtest {

// Stands in for SAP in job-control tests by overriding the operations of a real version class.
// Each override builds a text line of its arguments and hands it to a common lookup, which records
// the line and finds the scripted answer. The override then copies the answer's output into the
// caller's buffers and turns its code into the return value and error. Tests fill the script
// before running the code under test and read the recorded lines afterwards. Answers are not used
// up, so a repeated call gets the same one until the script changes.
struct Answer {
    int rc = 0;
    std::string error;    // the error text of a failure
    std::string output;   // job count, target server
    int flag = 0;         // job_open: the opened flag of a failure
};

// Leaves the output empty, so an operation that returns text through a buffer hands back an empty
// string along with the error.
inline Answer failure(int rc, const std::string& error, int flag = 0) { return Answer{rc, error, "", flag}; }
inline Answer output(const std::string& value) { return Answer{0, "", value, 0}; }

template <typename Base>
class ScriptedVersion : public Base {
public:
    // Both constructors take the same arguments; the opposite requires clauses leave exactly one
    // usable for a given Base, depending on whether it can be built without arguments.
    explicit ScriptedVersion(const char* account, const char* owner = "SUBMITTER", const char* lang = "E")
        requires std::is_default_constructible_v<Base>
    {
        init(account, owner, lang);
    }
    // The BW classes take the XBP version they run on.
    explicit ScriptedVersion(const char* account, const char* owner = "SUBMITTER", const char* lang = "E")
        requires(!std::is_default_constructible_v<Base>)
        : Base("XBP20") {
        init(account, owner, lang);
    }

    std::map<std::string, Answer> script;
    // Lines in call order, including those of calls that had no answer.
    std::vector<std::string> calls;
    // The external-step records the object was given, by step number.
    std::map<unsigned, BE_SAPR3_job_step> ext_steps;
    // The start options of the last start.
    BE_SAPR3_start_options started{};

    // Without a second argument the operation succeeds with empty output. A key that is already
    // scripted is overwritten, and the returned reference allows chaining.
    ScriptedVersion& answer(const std::string& key, Answer a = {}) {
        script[key] = a;
        return *this;
    }

    // Calls whose line begins with the operation name.
    std::vector<std::string> calls_of(const std::string& op) const {
        std::vector<std::string> out;
        // The trailing space keeps "start" from also matching "start_ip ...", and the equality
        // test catches lines without arguments, such as "recipients".
        for (const auto& c : calls)
            if (c.compare(0, op.size() + 1, op + " ") == 0 || c == op) out.push_back(c);
        return out;
    }

    int BE_da_pre_checks(AttrList*, char* write_pgm, ULVError* err) override {
        const Answer* a = take("da_pre_checks", "", "da_pre_checks", err);
        if (a == nullptr) return 1;
        std::strcpy(write_pgm, a->output.c_str());
        return fail(*a, err);
    }
    // The job name is part of the lookup, so "job_open JOB1" can fail while plain "job_open"
    // answers for other names. The count is cut to 8 characters plus the terminator, and it is
    // written on a scripted failure too.
    int BE_ABAP_job_open(const char* jobname, char* jobcount, const char* jobclass, int* job_created,
                         ULVError* err) override {
        const Answer* a = take("job_open", jobname, std::string("job_open ") + jobname + " " + jobclass, err);
        if (a == nullptr) return 1;
        std::snprintf(jobcount, 9, "%s", a->output.c_str());
        *job_created = a->rc == 0 ? 1 : a->flag;
        return fail(*a, err);
    }
    int get_target_server(char* server, int size, ULVError* err) override {
        const Answer* a = take("target_server", "", "target_server", err);
        if (a == nullptr) return 1;
        std::snprintf(server, static_cast<std::size_t>(size), "%s", a->output.c_str());
        return fail(*a, err);
    }
    int BE_ABAP_create_abap_step(int step, const char* add_or_modify, const char* jobname, const char* jobcount,
                                 AttrList*, ULVError* err) override {
        const std::string n = std::to_string(step);
        const Answer* a = take("abap_step", n,
                               "abap_step " + n + " " + add_or_modify + " " + jobname + " " + jobcount, err);
        return a == nullptr ? 1 : fail(*a, err);
    }
    int BE_ABAP_job_add_or_modify_ext_step(const char* step_type, const char* jobname, const char* jobcount,
                                           BE_SAPR3_job_step* step, unsigned step_number, const char* add_or_modify,
                                           ULVError* err) override {
        const std::string n = std::to_string(step_number);
        // Copied before the lookup, so the record is kept even when the step is scripted to fail.
        // A second call for the same step number replaces the first record.
        ext_steps[step_number] = *step;
        const Answer* a = take("ext_step", n,
                               std::string("ext_step ") + n + " " + step_type + " " + add_or_modify + " " + jobname +
                                   " " + jobcount,
                               err);
        return a == nullptr ? 1 : fail(*a, err);
    }
    // Only the bare key "close" is looked up; job name, count and server appear in the recorded
    // line but cannot select an answer.
    int BE_ABAP_job_close(const char* jobname, const char* jobcount, const char* target_server, ULVLIST_handle_typ*,
                          ULVError* err) override {
        const Answer* a = take("close", "",
                               std::string("close ") + jobname + " " + jobcount + " server=" + target_server, err);
        return a == nullptr ? 1 : fail(*a, err);
    }
    int BE_ABAP_confirm_one_job(const char* flag, const char* jobname, const char* jobcount, ULVError* err) override {
        const Answer* a = take("confirm", "", std::string("confirm ") + flag + " " + jobname + " " + jobcount, err);
        return a == nullptr ? 1 : fail(*a, err);
    }
    int BE_ABAP_start_job(const char* jobname, const char* jobcount, BE_SAPR3_start_options* options, AttrList*,
                          ULVError* err) override {
        // Taken before the answer is known, so a start that fails still shows its options here.
        started = *options;
        const Answer* a =
            take("start", "",
                 std::string("start ") + jobname + " " + jobcount + " mode=" + options->start_mode + " server=" +
                     options->target_server + " group=" + options->target_group,
                 err);
        return a == nullptr ? 1 : fail(*a, err);
    }
    int BE_ABAP_fill_recipient_structure(AttrList*, ULVLIST_handle_typ*, ULVError* err) override {
        const Answer* a = take("recipients", "", "recipients", err);
        return a == nullptr ? 1 : fail(*a, err);
    }
    int BE_ABAP_job_delete(const char* jobname, const char* jobcount, ULVError* err) override {
        const Answer* a = take("delete", "", std::string("delete ") + jobname + " " + jobcount, err);
        return a == nullptr ? 1 : fail(*a, err);
    }
    int BE_ABAP_job_abort(const char* jobname, const char* jobcount, ULVError* err) override {
        // The owner is read from the object at the moment of the call, which lets a test see which
        // user the abort ran under.
        const Answer* a = take("abort", "",
                               std::string("abort ") + jobname + " " + jobcount + " owner=" + this->GetOwner(), err);
        return a == nullptr ? 1 : fail(*a, err);
    }
    // The output "<background job name>|<background job count>|<request number>".
    int start_ip(char* bg_jobname, const char* tech_name, char* request_number, char* bg_jobcount,
                 ULVError* err) override {
        // The line must be built before the buffers are filled, since bg_jobname is both input and
        // output and the record shows the incoming name.
        const Answer* a = take("start_ip", "", std::string("start_ip ") + tech_name + " bg=" + bg_jobname, err);
        if (a == nullptr) return 1;
        const std::string& o = a->output;
        const auto first = o.find('|');
        const auto second = o.find('|', first + 1);
        // For "BIJOB|12345678|REQ1" the bars are at 5 and 14, giving the name "BIJOB", the 8
        // characters from position 6 and the rest "REQ1". With fewer than two bars, as in an
        // answer made by failure(), the caller's buffers stay untouched.
        if (first != std::string::npos && second != std::string::npos) {
            std::snprintf(bg_jobname, 33, "%s", o.substr(0, first).c_str());
            std::snprintf(bg_jobcount, 9, "%s", o.substr(first + 1, second - first - 1).c_str());
            std::snprintf(request_number, 31, "%s", o.substr(second + 1).c_str());
        }
        return fail(*a, err);
    }
    int pc_remove_schedule(const char* chain_id, ULVError* err) override {
        const Answer* a = take("pc_remove", "", std::string("pc_remove ") + chain_id, err);
        return a == nullptr ? 1 : fail(*a, err);
    }

private:
    void init(const char* account, const char* owner, const char* lang) {
        this->SetAccount(account);
        this->SetOwner(owner);
        this->SetLang(lang);
    }
    // Returns a pointer into the script map, so it reflects later changes to that entry and must
    // not outlive it. Null means no answer was found; callers then return 1, the same code that is
    // put into err here.
    const Answer* take(const std::string& op, const std::string& arg, const std::string& line, ULVError* err) {
        calls.push_back(line);
        auto it = script.find(op + " " + arg);
        // Step 5 tries "abap_step 5" and then "abap_step". An empty argument goes straight to the
        // bare name, because the first key would end in a space.
        if (arg.empty() || it == script.end()) it = script.find(op);
        if (it == script.end()) {
            // ADD_FAILURE marks the test as failed but lets it run on, so the code under test also
            // needs an error return to react to.
            ADD_FAILURE() << "unscripted call: " << line;
            BE_COMMON_UpdateError(err, 1, "unscripted call %s", line.c_str());
            return nullptr;
        }
        return &it->second;
    }
    // On code 0 err is left as it was, so an earlier error text is not cleared by a successful
    // call.
    static int fail(const Answer& a, ULVError* err) {
        if (a.rc != 0) BE_COMMON_UpdateError(err, a.rc, "%s", a.error.c_str());
        return a.rc;
    }
};

}  // namespace sapmodtest
