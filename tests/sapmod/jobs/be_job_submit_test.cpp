// SUBMIT through the job-verb entry with a scripted version object: the SAP calls of a new job,
// the PROCID answer, the procid file, refusals before anything reaches SAP, reruns, load
// balancing, the parent-job checks and parent files, and the runs whose submission failed.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "jobs/be_child.h"
#include "jobs/be_job.h"
#include "tests/doubles/job_outputs.h"
#include "tests/doubles/kestrio_host.h"
#include "tests/doubles/sap_agent_dir.h"
#include "tests/sapmod/scripted_version_object.h"
#include "objects/bw30B.h"
#include "objects/xbp2.h"

namespace {

using sapmodtest::Answer;
using testsupport::OutputAttrs;
using testsupport::RequestAttrs;
using Calls = std::vector<std::string>;

// Fixture for SUBMIT on an Xbp2 object whose methods return scripted answers and log themselves in
// calls. The object sits in the host's slot before the verb runs, so the tests can compare exactly
// what was sent to SAP, and in which order.
class JobSubmit : public ::testing::Test {
protected:
    JobSubmit() {
        // With N, job names are sent in capitals, which is why the requests say nightly and the
        // calls show NIGHTLY. Both keys must exist, or SUBMIT is refused.
        agent.sap("QRN_MIXED_CASE", "N");
        agent.sap("EXT_MIXED_CASE", "N");
        // The host only borrows the object; the fixture owns it. Order and run number are set to
        // those of the usual request, 0000A and 1.
        host.get()->UserData = &object;
        object.SetOrderno("0000A");
        object.SetRunno("1");
    }
    // Empties the slot before the members are destroyed, so the host does not go through its
    // teardown holding the fixture's object.
    ~JobSubmit() override { host.get()->UserData = nullptr; }

    // A request of run 0000A/runno (CREATE unless said) with the given steps (number and type).
    void create_request(RequestAttrs& req, const std::string& runno,
                        const std::vector<std::pair<int, std::string>>& steps, const std::string& mode = "CREATE") {
        req.job("0000A", runno)
            .add("SAPR3-ACCOUNT", "XBP20ACC")
            .add("SAPR3-JOB_MODE", mode)
            .add("TASKTYPE", "J")
            .add("SAPR3-JOBNAME", "nightly");
        // Step numbers are taken as given, so a test can leave gaps. Only type E also gets a
        // program; other types, including invalid ones, carry nothing but their type.
        for (const auto& [n, type] : steps) {
            req.step(n, {{"STEP_TYPE", type}});
            if (type == "E") req.step(n, {{"PROGRAM", "/opt/run.sh"}});
        }
    }
    // The answers a CREATE that goes through needs.
    void script_success() {
        // The count answered by job_open, 11112222, comes back in the calls after it and in
        // PROCID. A test that needs a failure scripts that one call again after this.
        object.answer("target_server", sapmodtest::output("APP01"))
            .answer("recipients")
            .answer("job_open", sapmodtest::output("11112222"))
            .answer("abap_step")
            .answer("ext_step")
            .answer("close")
            .answer("confirm")
            .answer("start")
            .answer("delete");
    }
    int submit(RequestAttrs& req) { return ULVAPI_JOB_ACTION(host.get(), "SUBMIT", req.get(), out.get(), &err); }
    // Reads the run's procid file with the agent's own reader. "<absent>" means that the lookup
    // failed, which tests use to tell a key never written from one written empty.
    std::string procid_value(const std::string& key, const std::string& runno = "1") {
        char path[BE_COMMON_PATH_SIZE] = "";
        BE_COMMON_build_procid_name(path, "0000A", runno.c_str());
        char value[2049] = "";
        ULVError quiet{};
        return BE_COMMON_get_data_from_file(path, key.c_str(), 2048, value, &quiet) == 0 ? value : "<absent>";
    }

    testsupport::SapAgentDir agent;
    // The object is built for the account the requests name. It is declared before the host, so it
    // also outlives it.
    sapmodtest::ScriptedVersion<Xbp2> object{"XBP20ACC"};
    testsupport::HostConnection host;
    OutputAttrs out{OutputAttrs::submit_rooms()};
    ULVError err{};
};

TEST_F(JobSubmit, CreateSendsTheJobInOrderAndRecordsTheRun) {
    script_success();
    RequestAttrs req;
    // Step 3 is left out on purpose: the steps end at the first gap, so step 4 must not show up in
    // the calls.
    create_request(req, "1", {{1, "A"}, {2, "E"}, {4, "A"}});
    ASSERT_EQ(submit(req), 0) << err.text;
    // The order is the contract with SAP: the job is opened before its steps are added, closed
    // before it is confirmed, and started last. The server answered by the first call, APP01, is
    // handed on to close and start.
    EXPECT_EQ(object.calls, (Calls{"target_server", "recipients", "job_open NIGHTLY C", "abap_step 1 ADD NIGHTLY 11112222",
                                   "ext_step 2 E ADD NIGHTLY 11112222", "close NIGHTLY 11112222 server=APP01",
                                   "confirm G NIGHTLY 11112222", "start NIGHTLY 11112222 mode=N server=APP01 group="}));
    EXPECT_EQ(out.value("PROCID"), "11112222");
    // The file is compared whole, since later verbs read the run from it. Values begin in one
    // fixed column, and JOB_ERROR_MESSAGE is filled in advance with "Job Canceled" even though
    // this submission succeeded.
    EXPECT_EQ(agent.procid_text("0000A", "1"),
              "JOBNAME                             NIGHTLY\n"
              "JOBCOUNT                            11112222\n"
              "EXTERNAL_USER_NAME                  SUBMITTER\n"
              "TARGET_SERVER                       APP01\n"
              "TASKTYPE                            J\n"
              "SAPR3-JOB_MODE                      CREATE\n"
              "SAPR3-ACCOUNT                       XBP20ACC\n"
              "LANGUAGE                            E\n"
              "JOB_ERROR_MESSAGE                   Job Canceled\n"
              "RUNNO                               1\n");
    // The external step's record: defaults of the control fields, the submitting owner.
    const BE_SAPR3_job_step& ext = object.ext_steps.at(2);
    EXPECT_STREQ(ext.Program, "/opt/run.sh");
    EXPECT_STREQ(ext.Authcknam, "SUBMITTER");
    EXPECT_STREQ(ext.Stdoutcntl, "M");
    EXPECT_STREQ(ext.Termcntl, "C");
    EXPECT_STREQ(ext.Tracecntl, "0");
    const auto trace = agent.job_trace("0000A", "1");
    EXPECT_NE(std::find(trace.begin(), trace.end(), "SAP job 'NIGHTLY' created with job count '11112222'"),
              trace.end());
    EXPECT_EQ(trace.back(), "Action SUBMIT ended");
}

struct RestartCase {
    const char* name;
    // Run number of the request; anything above 1 is a rerun.
    const char* runno;
    const char* rerun_step;   // "" absent
    std::vector<std::pair<int, std::string>> steps;
    // The abap_step calls expected, in order. Empty when the submission fails before a step is
    // added.
    Calls step_calls;
    // Text expected under SUBMISSION_ERROR_MESSAGE, including the number in front of it.
    const char* failure;      // "" for none
};

class JobSubmitRestart : public JobSubmit, public ::testing::WithParamInterface<RestartCase> {};

TEST_P(JobSubmitRestart, AddsTheStepsOfTheRun) {
    const RestartCase& c = GetParam();
    script_success();
    RequestAttrs req;
    create_request(req, c.runno, c.steps);
    if (*c.rerun_step != '\0') req.add("SAPR3-RERUN_STEP_NUM", c.rerun_step);
    // The verb returns 0 in the failing case too, because a submission that fails after the early
    // checks is recorded in the procid file and not returned as an error.
    ASSERT_EQ(submit(req), 0);
    EXPECT_EQ(object.calls_of("abap_step"), c.step_calls);
    if (*c.failure == '\0') {
        EXPECT_EQ(procid_value("SUBMISSION_FAILURE", c.runno), "<absent>");
        EXPECT_EQ(object.calls_of("delete"), Calls{});
    } else {
        EXPECT_EQ(procid_value("SUBMISSION_ERROR_MESSAGE", c.runno), c.failure);
        // The job had already been opened, so it has to be deleted in SAP again. It must not be
        // closed first.
        EXPECT_EQ(object.calls_of("delete"), Calls{"delete NIGHTLY 11112222"});
        EXPECT_EQ(object.calls_of("close"), Calls{});
    }
}

// Asking to restart at step 3 has no effect on run 1, where steps 1 to 3 are all added. On run 2
// the same request adds only 3 and 4. If the rerun has just steps 1 and 2, nothing is added and
// the run fails, rather than falling back to the first step.
INSTANTIATE_TEST_SUITE_P(
    Steps, JobSubmitRestart,
    ::testing::Values(
        RestartCase{"GapEndsTheSteps", "1", "", {{1, "A"}, {2, "A"}, {4, "A"}},
                    {"abap_step 1 ADD NIGHTLY 11112222", "abap_step 2 ADD NIGHTLY 11112222"}, ""},
        RestartCase{"RestartIgnoredOnRunOne", "1", "3", {{1, "A"}, {2, "A"}, {3, "A"}},
                    {"abap_step 1 ADD NIGHTLY 11112222", "abap_step 2 ADD NIGHTLY 11112222",
                     "abap_step 3 ADD NIGHTLY 11112222"},
                    ""},
        RestartCase{"RestartOnRerun", "2", "3", {{1, "A"}, {2, "A"}, {3, "A"}, {4, "A"}},
                    {"abap_step 3 ADD NIGHTLY 11112222", "abap_step 4 ADD NIGHTLY 11112222"}, ""},
        RestartCase{"RestartStepMissing", "2", "3", {{1, "A"}, {2, "A"}},
                    {},
                    "3 - Failed to add step 3, check job definitions to verify this step exists."}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(JobSubmit, AFailedSubmissionIsAnsweredAsSubmittedAndBlocksTheLaterVerbs) {
    script_success();
    RequestAttrs req;
    // Type Z is discovered only when step 2 is built, after the job was opened and step 1 added.
    // That is why a deletion follows.
    create_request(req, "1", {{1, "A"}, {2, "Z"}});
    ASSERT_EQ(submit(req), 0);
    // PROCID and JOBCOUNT both become 0, although SAP had given out 11112222: that job no longer
    // stands for the run.
    EXPECT_EQ(out.value("PROCID"), "0");
    EXPECT_EQ(object.calls_of("delete"), Calls{"delete NIGHTLY 11112222"});
    EXPECT_EQ(procid_value("SUBMISSION_FAILURE"), "Y");
    EXPECT_EQ(procid_value("SUBMISSION_ERROR_MESSAGE"),
              "1 - Value 'Z' is not valid for key 'SAPR3-STEP-S02-STEP_TYPE'.");
    EXPECT_EQ(procid_value("JOBCOUNT"), "0");

    // From here on the recorded failure alone decides. Further verbs on the same order and run
    // return 0 and send nothing to SAP, and this holds even for a verb name that does not exist.
    object.calls.clear();
    OutputAttrs again{OutputAttrs::submit_rooms()};
    EXPECT_EQ(ULVAPI_JOB_ACTION(host.get(), "SUBMIT", req.get(), again.get(), &err), 0);
    EXPECT_EQ(ULVAPI_JOB_ACTION(host.get(), "KILL", req.get(), again.get(), &err), 0);
    EXPECT_EQ(ULVAPI_JOB_ACTION(host.get(), "NO_SUCH_VERB", req.get(), again.get(), &err), 0);
    EXPECT_EQ(object.calls, Calls{});
}

TEST_F(JobSubmit, AFailingDeletionKeepsTheFirstError) {
    script_success();
    // These answers replace the good ones from script_success(). The close fails first, then the
    // clean-up fails as well.
    object.answer("close", sapmodtest::failure(1, "close refused")).answer("delete", sapmodtest::failure(1, "delete refused"));
    RequestAttrs req;
    create_request(req, "1", {{1, "A"}});
    ASSERT_EQ(submit(req), 0);
    // The number before the dash is the code of the failed call, here the 1 given to failure().
    // The later "delete refused" must not overwrite the message, as it would hide the real cause.
    EXPECT_EQ(procid_value("SUBMISSION_ERROR_MESSAGE"), "1 - close refused");
    EXPECT_EQ(object.calls_of("start"), Calls{});
}

TEST_F(JobSubmit, DataArchiveWriteRunsItsPreChecksFirst) {
    script_success();
    object.answer("da_pre_checks", sapmodtest::failure(1, "archiving object locked"));
    RequestAttrs req;
    create_request(req, "1", {{1, "A"}}, "DA_WRITE");
    ASSERT_EQ(submit(req), 0);
    // The checks run before job_open, so when they fail there is no job to delete and the call
    // list ends with them.
    EXPECT_EQ(object.calls, (Calls{"target_server", "da_pre_checks"}));
    EXPECT_EQ(procid_value("SUBMISSION_ERROR_MESSAGE"), "1 - archiving object locked");
    EXPECT_EQ(procid_value("SAPR3-JOB_MODE"), "DA_WRITE");
}

struct RefusalCase {
    const char* name;
    // Attributes that make the request invalid. They may include the mode or the task type, which
    // are otherwise filled in by the test.
    std::vector<std::pair<std::string, std::string>> attrs;   // over a CREATE request
    const char* sap_erase;                                              // key removed from DATA\SAP.dat
    const char* error;
};

class JobSubmitRefusal : public JobSubmit, public ::testing::WithParamInterface<RefusalCase> {};

TEST_P(JobSubmitRefusal, RefusesBeforeAnythingReachesSap) {
    const RefusalCase& c = GetParam();
    if (*c.sap_erase != '\0') agent.sap_erase(c.sap_erase);
    RequestAttrs req;
    req.job("0000A", "1").add("SAPR3-ACCOUNT", "XBP20ACC").add("SAPR3-JOBNAME", "nightly");
    // The defaults are added only when the case did not bring its own value, so neither key
    // appears twice in the request.
    bool has_mode = false, has_task = false;
    for (const auto& [k, v] : c.attrs) {
        req.add(k, v);
        has_mode = has_mode || k == "SAPR3-JOB_MODE";
        has_task = has_task || k == "TASKTYPE";
    }
    if (!has_mode) req.add("SAPR3-JOB_MODE", "CREATE");
    if (!has_task) req.add("TASKTYPE", "J");
    req.step(1, {{"STEP_TYPE", "A"}});
    // A refusal differs from a failed submission: the verb returns nonzero, err holds the reason,
    // PROCID stays empty and no procid file is left to block a later attempt.
    EXPECT_NE(submit(req), 0);
    EXPECT_STREQ(err.text, c.error);
    EXPECT_EQ(object.calls, Calls{});
    EXPECT_FALSE(agent.has_procid("0000A", "1"));
    EXPECT_EQ(out.value("PROCID"), "");
}

// Covers attributes that contradict each other, values outside their range, a value that is too
// long, and missing settings. The last two show that the mode decides which setting is read:
// QRN_MIXED_CASE for CREATE and EXT_MIXED_CASE for EXTERNAL.
INSTANTIATE_TEST_SUITE_P(
    Attributes, JobSubmitRefusal,
    ::testing::Values(
        RefusalCase{"ExternalTaskWithCreate", {{"TASKTYPE", "X"}}, "",
                    "tasktype external, job_mode should be external as well"},
        RefusalCase{"ServerOrGroupType", {{"SAPR3-SERVER_OR_GROUP_TYPE", "Q"}, {"SAPR3-TARGET_SERVER", "APP01"}}, "",
                    "Value 'Q' is not valid for key 'SAPR3-SERVER_OR_GROUP_TYPE'."},
        RefusalCase{"SubmitAsap", {{"SAPR3-SUBMIT_ASAP", "Y"}}, "",
                    "Value 'Y' is not valid for key 'SAPR3-SUBMIT_ASAP'."},
        RefusalCase{"StartStepZero", {{"SAPR3-START_STEP", "0"}}, "",
                    "Value '0' is not valid for key 'SAPR3-START_STEP'."},
        RefusalCase{"StartStepText", {{"SAPR3-START_STEP", "ab"}}, "",
                    "Value 'ab' is not valid for key 'SAPR3-START_STEP'."},
        RefusalCase{"MixedCaseTooLong", {{"SAPR3-MIXED_CASE", "YY"}}, "",
                    "Value 'YY' is too long for key 'SAPR3-MIXED_CASE'."},
        RefusalCase{"QrnMixedCaseMissing", {}, "QRN_MIXED_CASE",
                    "The keyword 'QRN_MIXED_CASE' was not found in 'DATA\\SAP.dat'."},
        RefusalCase{"ExtMixedCaseMissing", {{"SAPR3-JOB_MODE", "EXTERNAL"}}, "EXT_MIXED_CASE",
                    "The keyword 'EXT_MIXED_CASE' was not found in 'DATA\\SAP.dat'."}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(JobSubmit, MixedCaseKeepsTheJobName) {
    script_success();
    // Overrides the N from the fixture's constructor, so the name reaches job_open as typed.
    agent.sap("QRN_MIXED_CASE", "Y");
    RequestAttrs req;
    create_request(req, "1", {{1, "A"}});
    ASSERT_EQ(submit(req), 0);
    EXPECT_EQ(object.calls_of("job_open"), Calls{"job_open nightly C"});
}

TEST_F(JobSubmit, ARerunOfAnExternalJobBecomesACopy) {
    // The object has to carry the same run number as the request, and the fixture set it to 1.
    object.SetRunno("2");
    object.answer("target_server", sapmodtest::output(""));
    RequestAttrs req;
    // Run 2 of an external job that was chosen as LAST_SCHEDULED. The two names with %% carry the
    // selection and the count 12345678 of the earlier run, which is the job to copy.
    req.job("0000A", "2")
        .add("SAPR3-ACCOUNT", "XBP20ACC")
        .add("SAPR3-JOB_MODE", "EXTERNAL")
        .add("TASKTYPE", "X")
        .add("SAPR3-JOBNAME", "EXT")
        .add("SAPR3-JOB_COUNT", "LAST_SCHEDULED")
        .add("%%SAPR3-JOB_COUNT", "LAST_SCHEDULED")
        .add("%%SAPR3-JOBCOUNT", "12345678");
    ASSERT_EQ(submit(req), 0);
    // The changed mode is what gets recorded, so the verbs that read this file later treat the run
    // as a copy.
    EXPECT_EQ(procid_value("SAPR3-JOB_MODE", "2"), "RUN_COPY");
    const auto trace = agent.job_trace("0000A", "2");
    EXPECT_NE(std::find(trace.begin(), trace.end(), "Starting action SUBMIT, job type: R/3 Copy, step number: 1"),
              trace.end());
    // The caller's request is not changed; only the verb's copy carries the auto-edits.
    EXPECT_EQ(req.value("%%SAPR3-JOB_COUNT"), "LAST_SCHEDULED");

    // The counterpart: with the same selection, run 1 stays EXTERNAL, so it is the rerun that
    // causes the change.
    RequestAttrs first;
    first.job("0000A", "1")
        .add("SAPR3-ACCOUNT", "XBP20ACC")
        .add("SAPR3-JOB_MODE", "EXTERNAL")
        .add("TASKTYPE", "X")
        .add("SAPR3-JOBNAME", "EXT")
        .add("SAPR3-JOB_COUNT", "LAST_SCHEDULED");
    ASSERT_EQ(submit(first), 0);
    EXPECT_EQ(procid_value("SAPR3-JOB_MODE", "1"), "EXTERNAL");
}

TEST_F(JobSubmit, ARerunWithoutItsJobCountSelectionIsRefused) {
    object.answer("target_server", sapmodtest::output(""));
    RequestAttrs req;
    req.job("0000A", "2")
        .add("SAPR3-ACCOUNT", "XBP20ACC")
        .add("SAPR3-JOB_MODE", "RUN_ORG")
        .add("TASKTYPE", "J")
        .add("SAPR3-JOBNAME", "ORG");
    // The missing attribute is found before the run is recorded. The caller therefore gets an
    // error and no procid file, unlike a submission that fails later.
    EXPECT_EQ(submit(req), 1);
    EXPECT_STREQ(err.text, " Error getting value of 'SAPR3-JOB_COUNT' attribute.");
    EXPECT_FALSE(agent.has_procid("0000A", "2"));
}

struct BalancingCase {
    const char* name;
    const char* setting;   // "" absent
    // Whether SAP is asked for a server.
    bool asks;
};

class JobSubmitBalancing : public JobSubmit, public ::testing::WithParamInterface<BalancingCase> {};

// A missing LOAD_BALANCING parameter works like XAL. With any other value no server is requested,
// and TARGET_SERVER is still written, but empty: the helper would return "<absent>" if the key
// were missing.
TEST_P(JobSubmitBalancing, AsksForATargetServerOnlyForLoadBalancing) {
    script_success();
    if (*GetParam().setting != '\0') host.add("LOAD_BALANCING", GetParam().setting);
    RequestAttrs req;
    create_request(req, "1", {{1, "A"}});
    ASSERT_EQ(submit(req), 0);
    EXPECT_EQ(object.calls_of("target_server").size(), GetParam().asks ? 1u : 0u);
    EXPECT_EQ(procid_value("TARGET_SERVER"), GetParam().asks ? "APP01" : "");
}

INSTANTIATE_TEST_SUITE_P(LoadBalancing, JobSubmitBalancing,
                         ::testing::Values(BalancingCase{"Xal", "XAL", true}, BalancingCase{"Absent", "", true},
                                           BalancingCase{"Other", "NONE", false}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(JobSubmit, AGivenServerOrGroupGoesToTheStart) {
    script_success();
    RequestAttrs req;
    create_request(req, "1", {{1, "A"}});
    // Type G sends the name to the group field and leaves the server empty. As the target is
    // already given, no server is requested even though balancing is on by default. The X ends up
    // as the start mode, which is N without it.
    req.add("SAPR3-SERVER_OR_GROUP_TYPE", "G").add("SAPR3-TARGET_SERVER", "GRP1").add("SAPR3-SUBMIT_ASAP", "X");
    ASSERT_EQ(submit(req), 0);
    EXPECT_EQ(object.calls_of("start"), Calls{"start NIGHTLY 11112222 mode=X server= group=GRP1"});
    EXPECT_EQ(object.calls_of("target_server"), Calls{});
}

// ---- Parent jobs

class JobSubmitParent : public JobSubmit {
protected:
    // A valid parent job: a detect option together with the child name pattern and the child
    // table.
    void parent_request(RequestAttrs& req) {
        create_request(req, "1", {{1, "A"}});
        req.add("SAPR3-DETECT_OPTION", "2").add("SAPR3-DETECT_CHILD_JOBNAME", "CHILD*").add(
            "SAPR3-DETECT_CHILD_TABLE", "CHILDTAB");
    }
    // The path has backslashes, as the agent builds it. Convert them before giving it to the
    // directory helper.
    std::string parent_path() {
        char path[BE_COMMON_PATH_SIZE] = "";
        BE_CHILD_build_parent_filename(path, "0000A", "1");
        return path;
    }
};

TEST_F(JobSubmitParent, ExtractorChecksRefuseAParentJob) {
    struct Case {
        const char* name;
        bool pid;
        const char* cfg;   // nullptr: no file
        const char* error;
    };
    // C is the letter for spawned priority. The first case has it and is still refused, because
    // the process itself is not running; the last lists I, E and R and so has it nowhere.
    const Case cases[] = {
        {"ExtractorDown", false, "[MERGE_PARAMS]\nFIRST_PRIORITY C\n",
         "Cannot run a parent job. The extractor process is down."},
        {"NoConfiguration", true, nullptr,
         "Cannot load XT configuration file. The extractor process is not configured with spawned priority."},
        {"NoSpawnedPriority", true, "[MERGE_PARAMS]\nFIRST_PRIORITY I\nSECOND_PRIORITY E\nTHIRD_PRIORITY R\n",
         "Cannot run a parent job. The extractor process is not configured with spawned priority."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A new agent directory for each case, so that no process id or configuration file carries
        // over from the one before.
        testsupport::SapAgentDir dir;
        // The fixture's setting belongs to its own directory and has to be repeated for this one.
        dir.sap("QRN_MIXED_CASE", "N");
        if (c.pid) dir.xt_pid();
        if (c.cfg != nullptr) dir.xt_cfg(c.cfg);
        RequestAttrs req;
        parent_request(req);
        object.calls.clear();
        EXPECT_EQ(submit(req), 1);
        EXPECT_STREQ(err.text, c.error);
        EXPECT_EQ(object.calls, Calls{});
        EXPECT_FALSE(dir.has_procid("0000A", "1"));
    }
}

TEST_F(JobSubmitParent, ThirdSpawnedPriorityPassesAndTheParentFileIsWritten) {
    script_success();
    agent.xt_pid();
    // C in third place is enough; it does not have to be the first priority.
    agent.xt_cfg("[MERGE_PARAMS]\nFIRST_PRIORITY I\nSECOND_PRIORITY E\nTHIRD_PRIORITY C\n");
    RequestAttrs req;
    parent_request(req);
    // The group number is stored in base 36, padded to eight places: 35 becomes 0000000z. The date
    // has only seven characters, and the parent file then holds an empty one, without failing the
    // submission.
    req.add("SAPR3-GROUP_ORDID", "35").add("ODAT-SAP", "2026121");
    ASSERT_EQ(submit(req), 0) << err.text;
    char account[31], jobname[33], jobcount[9], tmpl[65], tab[65], group[32];
    BE_CHILD_release_rec release{};
    // The file is read back with the product's own reader, so writer and reader are checked
    // against each other.
    ASSERT_EQ(BE_CHILD_read_parent_file(parent_path().c_str(), account, jobname, jobcount, tmpl, tab, group, &release),
              0);
    EXPECT_STREQ(jobname, "NIGHTLY");
    EXPECT_STREQ(jobcount, "11112222");
    EXPECT_STREQ(tmpl, "CHILD*");
    EXPECT_STREQ(group, "0000000z");
    EXPECT_STREQ(release.odate, "");
    EXPECT_EQ(procid_value("SAPR3-DETECT_CHILD_JOBNAME"), "CHILD*");
    EXPECT_EQ(procid_value("SAPR3-DETECT_CHILD_TABLE"), "CHILDTAB");
}

TEST_F(JobSubmitParent, DisabledCheckAndAFailedStartRemoveTheParentFile) {
    script_success();
    // Skips the extractor checks. Neither a process id nor a configuration file is set up here,
    // and the submission still gets as far as the start.
    agent.sap("DISABLE_XT_CHECK", "1");
    object.answer("start", sapmodtest::failure(1, "start refused"));
    RequestAttrs req;
    parent_request(req);
    req.add("SAPR3-GROUP_ORDID", "NOT_IN_GROUP");
    ASSERT_EQ(submit(req), 0);
    EXPECT_EQ(object.calls_of("delete"), Calls{"delete NIGHTLY 11112222"});
    std::string rel = parent_path();
    for (char& ch : rel)
        if (ch == '\\') ch = '/';
    // After the refused start nothing may mark this run as a parent: the parent file is gone and
    // the child keys are not in the procid file.
    EXPECT_FALSE(agent.dir().exists(rel));
    EXPECT_EQ(procid_value("SAPR3-DETECT_CHILD_JOBNAME"), "<absent>");
    EXPECT_EQ(procid_value("SUBMISSION_ERROR_MESSAGE"), "1 - start refused");
}

TEST_F(JobSubmitParent, AParentWithoutItsChildTableFailsItsRunWithTheKey) {
    script_success();
    agent.sap("DISABLE_XT_CHECK", "1");
    RequestAttrs req;
    create_request(req, "1", {{1, "A"}});
    // The child table is missing. This is noticed only once the job is open, so the run is
    // recorded as failed with the name of the key, and the job is deleted without being started.
    req.add("SAPR3-DETECT_OPTION", "3").add("SAPR3-DETECT_CHILD_JOBNAME", "CHILD*");
    ASSERT_EQ(submit(req), 0);
    EXPECT_EQ(procid_value("SUBMISSION_ERROR_MESSAGE"),
              "1 - >>>ERROR: The keyword 'SAPR3-DETECT_CHILD_TABLE' was not found.");
    EXPECT_EQ(object.calls_of("start"), Calls{});
    EXPECT_EQ(object.calls_of("delete"), Calls{"delete NIGHTLY 11112222"});
}

// ---- PROCID by family

TEST_F(JobSubmit, ProcidOfTheModesWithoutAnSapJobCount) {
    struct Case {
        const char* mode;
        bool prepared;   // the host prepared PROCID
        int rc;
        const char* procid;
    };
    // The rows pair a mode with whether PROCID was prepared. A watcher without it returns 2, while
    // an unknown mode without it returns 0.
    const Case cases[] = {
        {"EVENT_TRIGGER", true, 0, "0"},
        {"EVENT_WATCHER", false, 2, "<absent>"},
        {"IP_RUN_ORG", true, 0, "0"},         // its start failed: no padding
        {"BOGUS_MODE", false, 0, "<absent>"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.mode);
        testsupport::SapAgentDir dir;
        RequestAttrs req;
        req.job("0000A", "1")
            .add("SAPR3-ACCOUNT", "XBP20ACC")
            .add("SAPR3-JOB_MODE", c.mode)
            .add("TASKTYPE", "J")
            .add("SAPR3-JOBNAME", "JOB");
        // Only this mode asks for a target server; no answer is scripted for the others.
        if (std::string(c.mode) == "BOGUS_MODE") object.answer("target_server", sapmodtest::output(""));
        OutputAttrs prepared{OutputAttrs::submit_rooms()};
        // An output list with no PROCID entry, so value() gives "<absent>" if the verb does not
        // add one.
        OutputAttrs bare{{"OWNER", 10}};
        OutputAttrs& target = c.prepared ? prepared : bare;
        EXPECT_EQ(ULVAPI_JOB_ACTION(host.get(), "SUBMIT", req.get(), target.get(), &err), c.rc);
        EXPECT_EQ(target.value("PROCID"), c.procid);
        // The run is recorded in each case, even where the verb returns 2.
        EXPECT_TRUE(dir.has_procid("0000A", "1"));
    }
}

// Stands outside the fixture because an InfoPackage start needs a BW30B object, while the fixture
// holds an Xbp2 one.
TEST(JobSubmitBw, AnInfoPackageRunAnswersAPaddedProcidAndRecordsItsBackgroundJob) {
    testsupport::SapAgentDir agent;
    agent.sap("QRN_MIXED_CASE", "N");
    sapmodtest::ScriptedVersion<BW30B> object{"XBP20ACC"};
    object.SetOrderno("0000A");
    object.SetRunno("1");
    // One answer carries three values separated by bars. They end up in the procid file as
    // IP_BACK_JOBNAME, IP_BACK_JOBCOUNT and IP_RNR, in that order.
    object.answer("start_ip", sapmodtest::output("BI_LOAD_X|22223333|REQU_1"));
    testsupport::HostConnection host;
    host.get()->UserData = &object;
    RequestAttrs req;
    req.job("0000A", "1")
        .add("SAPR3-ACCOUNT", "XBP20ACC")
        .add("SAPR3-JOB_MODE", "IP_RUN_ORG")
        .add("TASKTYPE", "J")
        .add("SAPR3-InfoPackage_TechName", "ZPAK_1")
        .add("SAPR3-InfoPackage_Desc", "Daily load")
        .add("SAPR3-BACKJOBNAME", "bi_load");
    OutputAttrs out{OutputAttrs::submit_rooms()};
    ULVError err{};
    const int rc = ULVAPI_JOB_ACTION(host.get(), "SUBMIT", req.get(), out.get(), &err);
    // Cleared before the first ASSERT, which would leave the function on failure with the host
    // still pointing at the local object.
    host.get()->UserData = nullptr;
    ASSERT_EQ(rc, 0) << err.text;
    EXPECT_EQ(object.calls, Calls{"start_ip ZPAK_1 bg=BI_LOAD"});
    // The run has no job count of its own, so PROCID is 0, here filled up with blanks.
    EXPECT_EQ(out.value("PROCID"), "0               ");
    const std::string text = agent.procid_text("0000A", "1");
    // Compares only the part before the JOBCOUNT line and keeps the line break in front of it.
    // IP_BACK_JOBCOUNT does not match, as the search wants the key at the start of a line. If the
    // line were missing, npos + 1 would be 0 and the text empty, so the check would fail.
    EXPECT_EQ(text.substr(0, text.find("\nJOBCOUNT ") + 1),
              "IP_RNR                              REQU_1\n"
              "IP_TECH_NAME                        ZPAK_1\n"
              "IP_DESC                             Daily load\n"
              "JOBNAME                             <BW:NO_JOBNAME>\n"
              "IP_BACK_JOBNAME                     BI_LOAD_X\n"
              "IP_BACK_JOBCOUNT                    22223333\n");
}

}  // namespace
