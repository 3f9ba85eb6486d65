// The SUBMIT modes on jobs SAP already holds: the instance a job-count keyword picks, RUN_COPY's
// order of calls and its clean-up, RUN_ORG leaving the user's job alone, and EXTERNAL's lookup.
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "jobs/be_job.h"
#include "tests/doubles/fake_container.h"
#include "tests/doubles/sap_agent_dir.h"
#include "tests/sapmod/fake_version_object.h"
#include "tests/sapmod/scripted_version_object.h"
#include "tests/support/scoped_tz.h"
#include "objects/xbp2.h"

namespace {

using sapmodtest::Fields;
using testsupport::RequestAttrs;
using Calls = std::vector<std::string>;

// The scripted XBP 2.0 object with the instance reads, the copy and the status read.
class ModesObject : public sapmodtest::ScriptedVersion<Xbp2> {
public:
    // The client 100 is the default of instance() below and the one named in the "No job found"
    // text; the three have to agree.
    ModesObject() : ScriptedVersion("XBP20ACC", "OPS") { SetClient("100"); }

    std::vector<Fields> instances;   // answered by both instance reads
    // A value other than 0 makes the matching call fail with that code; the call is recorded in
    // either case.
    int job_count_rc = 0;
    int copy_select_rc = 0;
    int copy_rc = 0;
    // Read only when copy_rc is not 0: it tells whether the failed copy left a job behind. A copy
    // that succeeds always reports one as created.
    int copy_created = 1;
    int status_rc = 0;
    std::vector<Fields> sessions;            // answered by the session list
    std::map<std::string, int> start_rc;     // batch-input start failures by session name

    int BE_ABAP_job_count(const char* jobname, int*, BE_SAPR3_JCO_table* table, ULVError* err) override {
        calls.push_back(std::string("job_count ") + jobname);
        return answer_rows(job_count_rc, table, err);
    }
    // The rows are handed back unfiltered, whatever status was asked for. A test that expects
    // finished jobs to be passed over therefore checks the filtering of the job code, not of this
    // double.
    int BE_ABAP_copy_job_select(const char* jobname, const char* owner, const char* no_date, const char* status,
                                BE_SAPR3_JCO_table* table, ULVError* err) override {
        calls.push_back(std::string("copy_select ") + jobname + " " + owner + " " + no_date + " " + status);
        return answer_rows(copy_select_rc, table, err);
    }
    int BE_Job_Copy(const char* src, const char* src_count, const char* tgt, char* tgt_count, const char* server,
                    unsigned step, int* created, ULVError* err) override {
        calls.push_back(std::string("copy ") + src + " " + src_count + " " + tgt + " server=" + server +
                        " step=" + std::to_string(step));
        // The target count is filled even when the copy fails, so a caller that decided on the
        // clean-up by the count instead of by created would be caught.
        std::strcpy(tgt_count, "99999999");
        *created = copy_rc == 0 ? 1 : copy_created;
        if (copy_rc != 0) BE_COMMON_UpdateError(err, copy_rc, "copy failed");
        return copy_rc;
    }
    int BE_ABAP_job_status_get(const char* jobname, const char* jobcount, char* status, ULVError* err) override {
        calls.push_back(std::string("status ") + jobname + " " + jobcount);
        std::strcpy(status, "S");
        if (status_rc != 0) BE_COMMON_UpdateError(err, status_rc, "no such job");
        return status_rc;
    }

    // An empty list is a success here, so an error about sessions that were not found has to come
    // from the job code.
    int BE_ABAP_get_qid_list(const char* pattern, BE_SAPR3_JCO_table* table, ULVError*) override {
        calls.push_back(std::string("qid_list ") + pattern);
        for (const Fields& f : sessions) sapmodtest::add_row(table, f);
        return 0;
    }
    int BE_ABAP_bi_start(const char* map, const char* qid, char* actual, char* jobcount, const char* server,
                         ULVError* err) override {
        calls.push_back(std::string("bi_start ") + map + " " + qid + " server=" + server);
        // The count is checked first because start_rc[map] alone would insert an entry for every
        // session asked about.
        const int rc = start_rc.count(map) != 0 ? start_rc[map] : 0;
        if (rc != 0) return BE_COMMON_UpdateError(err, rc, "session %s is locked", map), rc;
        std::snprintf(actual, 21, "A%s", qid);
        // The job count is the number of calls recorded so far, this one and failed ones included.
        // A lone start gets 00000001; a start right after the session list gets 00000002.
        std::snprintf(jobcount, 9, "%08zu", calls.size());
        return 0;
    }

private:
    // A failing read records its error and adds no rows, so nothing can be picked from instances
    // by mistake.
    int answer_rows(int rc, BE_SAPR3_JCO_table* table, ULVError* err) {
        if (rc != 0) {
            BE_COMMON_UpdateError(err, rc, "instance read failed");
            return rc;
        }
        for (const Fields& f : instances) sapmodtest::add_row(table, f);
        return 0;
    }
};

// The date is the same for all instances, so the time alone orders them. A null client leaves
// AUTHCKMAN out of the row, which is not the same as an empty value.
Fields instance(const char* count, const char* time, const char* status = "F", const char* client = "100") {
    Fields f{{"JOBCOUNT", count}, {"SDLDATE", "20260310"}, {"SDLTIME", time}, {"STATUS", status}};
    if (client != nullptr) f.emplace_back("AUTHCKMAN", client);
    return f;
}

class JobModes : public ::testing::Test {
protected:
    // The zone is set for the whole test, so that dates and times do not depend on the machine it
    // runs on.
    testsupport::ScopedTZ tz{"UTC"};
    testsupport::SapAgentDir agent;
    ModesObject object;
    ULVError err{};
};

TEST_F(JobModes, TheJobCountOfAKeywordOrAnExplicitCount) {
    const std::vector<Fields> three = {instance("00000008", "080000"), instance("00000010", "100000"),
                                       instance("00000011", "100000")};
    struct Case {
        const char* name;
        const char* jobcount;   // SAPR3-JOBCOUNT; nullptr: absent
        const char* mode;
        std::vector<std::pair<std::string, std::string>> sap;   // DATA\SAP.dat keys
        std::vector<Fields> instances;
        int copy_select_rc;
        int rc;
        const char* expected;   // job count or error text
        Calls calls;
    };
    // The table below keeps a pointer into this string through c_str(), so it has to stay alive
    // and unchanged while the cases run.
    const std::string none =
        "No job 'NIGHTLY' found to copy/run from, make sure the job exists on client '100', as defined in the "
        "Connection Profile";
    // The three instances are scheduled at 08:00, 10:00 and 10:00. LAST gives 00000010, the
    // earlier row of the tie, and FIRST gives 00000008. For LAST_SCHEDULED the 11:00 job is
    // finished (F), so the 10:00 one with status P is taken. The expected calls matter too: a
    // failed selection falls back to the instance read, a wrong keyword in the parameter file is
    // refused after that read, and an absent one before any call.
    const Case cases[] = {
        {"last: the first of equal times", "LAST", "RUN_COPY", {}, three, 0, 0, "00000010", {"job_count NIGHTLY"}},
        {"first", "FIRST", "RUN_COPY", {}, three, 0, 0, "00000008", {"job_count NIGHTLY"}},
        {"first scheduled with only a finished one", "FIRST_SCHEDULED", "RUN_ORG", {}, three, 0, 1, none.c_str(),
         {"copy_select NIGHTLY * X XNNNNN"}},
        {"last scheduled", "LAST_SCHEDULED", "RUN_ORG", {},
         {instance("00000001", "090000", "P"), instance("00000002", "110000", "F"), instance("00000003", "100000", "P")},
         0, 0, "00000003", {"copy_select NIGHTLY * X XNNNNN"}},
        {"scheduled by instance read when the selection fails", "FIRST_SCHEDULED", "RUN_ORG", {},
         {instance("00000001", "090000", "P")}, 5, 0, "00000001",
         {"copy_select NIGHTLY * X XNNNNN", "job_count NIGHTLY"}},
        {"scheduled with the selection disabled", "FIRST_SCHEDULED", "RUN_ORG", {{"DISABLE_SELECT_API_FOR_COPY", "Y"}},
         {instance("00000001", "090000", "P")}, 0, 0, "00000001", {"job_count NIGHTLY"}},
        {"another client's instance is never chosen", "LAST", "RUN_COPY", {},
         {instance("00000001", "090000"), instance("00000002", "110000", "F", "200"),
          instance("00000003", "080000", "F", nullptr)},
         0, 0, "00000001", {"job_count NIGHTLY"}},
        {"keyword from the parameter file in any case", nullptr, "RUN_COPY", {{"RUN_COPY_MODE", "first"}}, three, 0, 0,
         "00000008", {"job_count NIGHTLY"}},
        {"wrong keyword in the parameter file", nullptr, "RUN_COPY", {{"RUN_COPY_MODE", "NEWEST"}}, three, 0, 1,
         "Value 'NEWEST' is not valid for key 'RUN_COPY_MODE'.", {"job_count NIGHTLY"}},
        {"no keyword in the parameter file", nullptr, "RUN_ORG", {}, three, 0, 1,
         "The keyword 'RUN_ORG_MODE' was not found in 'DATA\\SAP.dat'.", {}},
        {"lower case is a count", "last", "RUN_COPY", {}, three, 0, 0, "last", {}},
        {"eight characters", "12345678", "RUN_COPY", {}, three, 0, 0, "12345678", {}},
        {"nine characters", "123456789", "RUN_COPY", {}, three, 0, 1,
         "Value '123456789' is too long for key 'SAPR3-JOBCOUNT'.", {}},
        {"external needs a count", nullptr, "EXTERNAL", {}, three, 0, 1,
         "Job in EXTERNAL mode must have SAPR3-JOBCOUNT defined", {}},
        {"another mode", nullptr, "CREATE", {}, three, 0, 1, "Value 'CREATE' is not valid for key 'Jobmode'.", {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The agent directory is shared by the cases, so keys written by an earlier one have to go
        // first. RUN_ORG_MODE is never set and needs no such step.
        agent.sap_erase("RUN_COPY_MODE");
        agent.sap_erase("DISABLE_SELECT_API_FOR_COPY");
        for (const auto& [k, v] : c.sap) agent.sap(k, v);
        object.calls.clear();
        object.instances = c.instances;
        object.copy_select_rc = c.copy_select_rc;
        RequestAttrs request;
        if (c.jobcount != nullptr) request.add("SAPR3-JOBCOUNT", c.jobcount);
        // Room for eight characters and the terminating zero, which is why a count of nine is
        // refused and not cut.
        char jobcount[9] = "";
        err = {};
        EXPECT_EQ(BE_JOB_get_job_count(&object, request.get(), "NIGHTLY", jobcount, c.mode, &err), c.rc);
        // The expected column holds the job count for a success and the error text for a failure.
        EXPECT_STREQ(c.rc == 0 ? jobcount : err.text, c.expected);
        EXPECT_EQ(object.calls, c.calls);
    }
}

// Sets up a copy whose later steps succeed unless a test scripts otherwise, with names raised to
// upper case by default and a start mode and server that can be recognised in the recorded calls.
class CopyMode : public JobModes {
protected:
    CopyMode() {
        agent.sap("QRN_MIXED_CASE", "N");
        std::strcpy(options.start_mode, "X");
        std::strcpy(options.target_server, "srv1");
        object.answer("confirm").answer("start").answer("delete");
    }
    int submit(RequestAttrs& request) {
        // An explicit count keeps the instance reads out of these tests, so the copy is the first
        // call recorded. The request is changed here, which is why each submit is given a fresh
        // one.
        request.add("SAPR3-JOBCOUNT", "00000042");
        return BE_JOB_submit_copy(&object, jobcount, "NIGHTLY", new_name, "RUN_COPY", 2, &options, request.get(),
                                  child_template, child_table, &err);
    }
    BE_SAPR3_start_options options{};
    char jobcount[9] = "";
    char new_name[33] = "";
    char child_template[BE_JOB_CHILD_FIELD_SIZE] = "";
    char child_table[BE_JOB_CHILD_FIELD_SIZE] = "";
};

TEST_F(CopyMode, CopiesConfirmsAndStartsTheNewJobUnderItsTargetName) {
    struct Case {
        const char* target;   // nullptr: absent
        const char* mixed;    // SAPR3-MIXED_CASE; nullptr: absent
        const char* name;
    };
    // Without a target the copy takes the name of its source. A given target is raised to upper
    // case like a job name, unless the request asks for mixed case.
    const Case cases[] = {{nullptr, nullptr, "NIGHTLY"}, {"copy_1", nullptr, "COPY_1"}, {"copy_1", "Y", "copy_1"}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        object.calls.clear();
        RequestAttrs request;
        if (c.target != nullptr) request.add("SAPR3-JOB_COPY_TARGET_VAL", c.target);
        if (c.mixed != nullptr) request.add("SAPR3-MIXED_CASE", c.mixed);
        ASSERT_EQ(submit(request), 0) << err.text;
        EXPECT_STREQ(new_name, c.name);
        EXPECT_STREQ(jobcount, "99999999");
        const std::string n = c.name;
        // The copy is made from count 00000042, but the confirm and the start must use the new
        // count 99999999, and the confirm has to come before the start.
        EXPECT_EQ(object.calls, (Calls{"copy NIGHTLY 00000042 " + n + " server=srv1 step=2",
                                       "confirm G " + n + " 99999999",
                                       "start " + n + " 99999999 mode=X server=srv1 group="}));
    }
}

TEST_F(CopyMode, AFailedStartDeletesTheCopyAndKeepsTheStartsError) {
    object.answer("start", sapmodtest::failure(7, "start refused"));
    RequestAttrs request;
    EXPECT_EQ(submit(request), 7);
    EXPECT_STREQ(err.text, "start refused");
    // Source and copy share the name NIGHTLY, so only the count tells them apart: 99999999 is the
    // copy, and a delete with 00000042 would remove the user's own job. The delete succeeds, yet
    // code and text of the failed start are what the caller sees.
    EXPECT_EQ(object.calls_of("delete"), Calls{"delete NIGHTLY 99999999"});
}

TEST_F(CopyMode, AFailedCopyDeletesOnlyAJobItCreated) {
    for (int created : {0, 1}) {
        SCOPED_TRACE(created);
        object.calls.clear();
        object.copy_rc = 3;
        object.copy_created = created;
        RequestAttrs request;
        EXPECT_EQ(submit(request), 3);
        EXPECT_STREQ(err.text, "copy failed");
        // With created 0 there is nothing to delete, although the double has filled in a count;
        // with created 1 exactly one delete is expected.
        EXPECT_EQ(object.calls_of("delete").size(), static_cast<std::size_t>(created));
        EXPECT_TRUE(object.calls_of("start").empty());
    }
}

TEST_F(JobModes, OriginalNeverDeletesTheUsersJob) {
    // No answer is scripted for a delete, as none may be asked for: this job existed before the
    // run, so a failed start must leave it in place.
    object.answer("confirm").answer("start", sapmodtest::failure(4, "start refused"));
    RequestAttrs request{{"SAPR3-JOBCOUNT", "00000042"}};
    BE_SAPR3_start_options options{};
    char jobcount[9] = "";
    char child_template[BE_JOB_CHILD_FIELD_SIZE] = "";
    char child_table[BE_JOB_CHILD_FIELD_SIZE] = "";
    EXPECT_EQ(BE_JOB_submit_original(&object, jobcount, "NIGHTLY", "RUN_ORG", &options, request.get(),
                                     child_template, child_table, &err),
              4);
    EXPECT_STREQ(err.text, "start refused");
    // The whole list is compared, so a delete after the failed start would break the test. The
    // zeroed options show up as an empty mode, server and group.
    EXPECT_EQ(object.calls, (Calls{"confirm G NIGHTLY 00000042", "start NIGHTLY 00000042 mode= server= group="}));
}

TEST_F(JobModes, ExternalLooksTheJobUpOnly) {
    char jobcount[9] = "";
    char child_template[BE_JOB_CHILD_FIELD_SIZE] = "";
    char child_table[BE_JOB_CHILD_FIELD_SIZE] = "";
    RequestAttrs request{{"SAPR3-JOBCOUNT", "00000042"}};
    EXPECT_EQ(BE_JOB_submit_external(&object, jobcount, "NIGHTLY", "EXTERNAL", request.get(), child_template,
                                     child_table, &err),
              0)
        << err.text;
    EXPECT_STREQ(jobcount, "00000042");
    // The status read is the only call: no confirm, start or copy may touch a job that something
    // else runs.
    EXPECT_EQ(object.calls, Calls{"status NIGHTLY 00000042"});

    // The double's own text "no such job" is replaced by one that names the job and count, while
    // its code 6 is kept both as the result and in err.code.
    object.status_rc = 6;
    EXPECT_EQ(BE_JOB_submit_external(&object, jobcount, "NIGHTLY", "EXTERNAL", request.get(), child_template,
                                     child_table, &err),
              6);
    EXPECT_EQ(err.code, 6);
    EXPECT_STREQ(err.text, "external job 'NIGHTLY' count '00000042' not found in SAP");
}

// The status read of an external job fails: the error names the job and carries the read's own
// code, the one SAP or the container gave it; a read that recorded none still reports a failure.
TEST_F(JobModes, ExternalJobNotFoundCarriesTheStatusReadsOwnCode) {
    const char* const kStatus = "BAPI_XBP_JOB_STATUS_GET";
    struct Case {
        const char* label;
        // What the container answers to the single status read of the case.
        testsupport::FakeReply reply;
        int code;
    } cases[] = {
        {"refused by SAP", testsupport::ReplyBuilder::bapi(kStatus).ret("E", "Job does not exist", "XM", "042"), 42},
        {"container cannot be reached", testsupport::FakeReply::failure("Failed to connect to container", 3), 3},
        {"reply without a status", testsupport::ReplyBuilder::bapi(kStatus).ret("S"), 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        testsupport::FakeContainer fake;
        fake.script(kStatus, {c.reply});
        // The real XBP 2.0 object is used here, not the scripted one, so the code passes through
        // the actual handling of the reply.
        Xbp2 xbp;
        xbp.SetAccount("XBP20ACC");
        xbp.SetOwner("OPS");
        char jobcount[9] = "";
        char child_template[BE_JOB_CHILD_FIELD_SIZE] = "";
        char child_table[BE_JOB_CHILD_FIELD_SIZE] = "";
        RequestAttrs request{{"SAPR3-JOBCOUNT", "00000042"}};
        err = ULVError{};
        // The result is 1 in all three cases; only err.code tells them apart. For the refusal it
        // is the message number, "042" read as 42.
        EXPECT_EQ(BE_JOB_submit_external(&xbp, jobcount, "NIGHTLY", "EXTERNAL", request.get(), child_template,
                                         child_table, &err),
                  1);
        EXPECT_EQ(err.code, c.code);
        EXPECT_STREQ(err.text, "external job 'NIGHTLY' count '00000042' not found in SAP");
        // One request and no more, so the failed read is not repeated. The check also has to stop
        // the test here, because the next line reads the first request.
        ASSERT_EQ(fake.requests().size(), 1u);
        EXPECT_EQ(fake.requests()[0].params.at("JOBCOUNT"), "00000042");
    }
}

class BatchInput : public JobModes {
protected:
    int submit(const char* name, int pattern, RequestAttrs& request) {
        // The order and run numbers decide where the job trace and the status file are written;
        // agent.job_trace and status_file() look under the same pair.
        request.job("0000D", "1");
        return BE_JOB_submit_batch_input(&object, jobcount, queue_id, name, pattern, "srv1", request.get(), &err);
    }
    std::string status_file() {
        char path[BE_COMMON_PATH_SIZE] = "";
        BE_COMMON_build_bi_status_name(path, "0000D", "1");
        std::string rel = path;
        // The built path uses backslashes, while the test directory is read with forward slashes.
        for (char& ch : rel)
            if (ch == '\\') ch = '/';
        return agent.dir().read(rel);
    }
    char jobcount[9] = "";
    char queue_id[33] = "";
};

TEST_F(BatchInput, ASingleSessionIsStartedAndTraced) {
    RequestAttrs request{{"SAPR3-BI_QID", "Q7"}};
    ASSERT_EQ(submit("SESSION1", 0, request), 0) << err.text;
    // With a plain name and a queue id the session list is not read at all. The start is the first
    // call, so the double answers with count 00000001.
    EXPECT_EQ(object.calls, Calls{"bi_start SESSION1 Q7 server=srv1"});
    EXPECT_STREQ(jobcount, "00000001");
    // The caller gets the queue id returned by the start, AQ7, while the trace line shows the one
    // that was asked for, Q7.
    EXPECT_STREQ(queue_id, "AQ7");
    EXPECT_EQ(agent.job_trace("0000D", "1"),
              std::vector<std::string>{
                  "Submitted successfully Batch Input session, name 'SESSION1', QID 'Q7', jobcount '00000001'"});
}

TEST_F(BatchInput, NamesOfMoreThanTwelveCharactersAreRefused) {
    RequestAttrs request;
    // Both names have 13 characters, the star counting as one. The pattern flag decides which key
    // the error names, and the refusal comes before any call to SAP.
    EXPECT_EQ(submit("SESSION_NAME1", 0, request), 1);
    EXPECT_STREQ(err.text, "Value 'SESSION_NAME1' is too long for key 'SAPR3-JOBNAME'.");
    EXPECT_EQ(submit("SESSION_NAME*", 1, request), 1);
    EXPECT_STREQ(err.text, "Value 'SESSION_NAME*' is too long for key 'SAPR3-BI_PATTERN_NAME'.");
    EXPECT_TRUE(object.calls.empty());
}

TEST_F(BatchInput, APatternWithoutMatchingSessionsFails) {
    RequestAttrs request;
    EXPECT_EQ(submit("PAY*", 0, request), 1);   // a star runs the group even without the pattern key
    // The result and the recorded code differ here: the call returns 1 while err.code is -1.
    EXPECT_EQ(err.code, -1);
    EXPECT_STREQ(err.text, "No Batch Input jobs matching pattern 'PAY*' found");
    EXPECT_EQ(object.calls, Calls{"qid_list PAY*"});
}

TEST_F(BatchInput, AGroupStartsEverySessionAndFailsWithTheFirstThatDidNotStart) {
    // The third name has 16 characters and is cut to the 12 of PAY3_LONGER_, both for the start
    // and in the files written afterwards.
    object.sessions = {{{"MAPNAME", "PAY1"}, {"QID", "Q1"}},
                       {{"MAPNAME", "PAY2"}, {"QID", "Q2"}},
                       {{"MAPNAME", "PAY3_LONGER_NAME"}, {"QID", "Q3"}}};
    // The failure is put in the middle to show that the group goes on to the third session and
    // still returns this code at the end.
    object.start_rc["PAY2"] = 4;
    RequestAttrs request;
    // The name has no star, so it is the pattern flag alone that makes this a group.
    EXPECT_EQ(submit("PAY", 1, request), 4);
    EXPECT_EQ(err.code, 4);
    EXPECT_STREQ(err.text, "session PAY2 is locked");
    // A group has no single job count, so this fixed word of eight characters takes its place in
    // the buffer.
    EXPECT_STREQ(jobcount, "BI_GROUP");
    EXPECT_EQ(object.calls, (Calls{"qid_list PAY", "bi_start PAY1 Q1 server=srv1", "bi_start PAY2 Q2 server=srv1",
                                   "bi_start PAY3_LONGER_ Q3 server=srv1"}));
    // Only started sessions are listed, and the sections are numbered without a gap: the third
    // session becomes BI_JOB_1. Its count is 00000004 because the session list and the failed
    // start were counted by the double as well.
    EXPECT_EQ(status_file(),
              "\n[BI_JOB_0]\nSESSIONNAME PAY1\nQID AQ1\nJOBCOUNT 00000002\nSTATUS \n"
              "\n[BI_JOB_1]\nSESSIONNAME PAY3_LONGER_\nQID AQ3\nJOBCOUNT 00000004\nSTATUS \n");
    // Unlike the status file, the trace has a line for each session in the order of the list, the
    // failed one with its error.
    EXPECT_EQ(agent.job_trace("0000D", "1"),
              (std::vector<std::string>{
                  "Submitted successfully Batch Input session, name 'PAY1', QID 'Q1', jobcount '00000002'",
                  "Failed to submit Batch Input session, name 'PAY2', QID 'Q2', ERROR: 'session PAY2 is locked'",
                  "Submitted successfully Batch Input session, name 'PAY3_LONGER_', QID 'Q3', jobcount '00000004'"}));
}

}  // namespace
