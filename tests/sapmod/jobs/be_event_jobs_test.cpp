// The jobs without an SAP job, through the job-verb entry: raising an event and switching a
// profile at SUBMIT (job details, exit code and message, the XBP 3.0 rule), and the event
// watcher over SUBMIT then TRACK on a fake clock (its time limits, the event it accepts, its
// ends and the console alert on a time-out).
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <utility>
#include <vector>

#include "entry/be_env.h"
#include "jobs/be_job.h"
#include "runtime/core/gm_param.h"
#include "tests/doubles/job_outputs.h"
#include "tests/doubles/kestrio_host.h"
#include "tests/doubles/sap_agent_dir.h"
#include "tests/sapmod/fake_version_object.h"
#include "tests/sapmod/track_fake.h"
#include "tests/support/fake_clock.h"
#include "tests/support/scoped_tz.h"
#include "objects/xbp2.h"

namespace {

using sapmodtest::Fields;
using testsupport::OutputAttrs;
using testsupport::RequestAttrs;
using Log = std::vector<std::string>;
using Pairs = std::vector<std::pair<std::string, std::string>>;

// 2026-12-13 10:50:00 UTC.
constexpr std::int64_t kSubmitTime = 1797159000;

// What SAP answers the event operations, and what it was asked, for every object of a test.
struct EventWorld {
    // A nonzero code makes the matching operation fail and goes into its error block. With
    // raise_rc 417 the run ends with EXITCODE "417" and the text "Event EV_A is not defined".
    int raise_rc = 0;
    int profile_rc = 0;
    // Rows handed out on each history request, in this order. The order matters because the
    // watcher takes the first row that matches.
    std::vector<Fields> history;
    int history_rc = 0;
    int confirm_rc = 0;
    // One line per call, in call order. Tests compare the whole log, so an extra call fails them
    // just as a missing one does.
    Log log;
};

// The state is shared through a function-local static because the factory creates objects that a
// test never gets hold of. It outlives each test, so the fixture and the looping tests have to
// assign a fresh EventWorld.
EventWorld& world() {
    static EventWorld w;
    return w;
}

// Stands in for the SAP side of a job: each override records its call in world() and then answers
// from the codes and rows set there. The default constructor serves the factory, the one with an
// account serves the object that SUBMIT works on.
class EventObject : public Xbp2 {
public:
    EventObject() = default;
    // The order number and run number must be the ones the fixture uses in its requests and when
    // it looks up the run's files, "0000E" and "1".
    explicit EventObject(const char* account) {
        SetAccount(account);
        SetOrderno("0000E");
        SetRunno("1");
    }
    int BE_ABAP_call_virtual_api(ULVError*) override { return 0; }
    // The call is logged before the outcome is decided, so a failing raise leaves its line too.
    // The parameter is quoted in the log, which makes an empty one visible as ''.
    int BE_ABAP_raise_event(const char* id, const char* param, ULVError* err) override {
        world().log.push_back(std::string("raise ") + id + " '" + param + "'");
        if (world().raise_rc != 0) BE_COMMON_UpdateError(err, world().raise_rc, "Event %s is not defined", id);
        return world().raise_rc != 0 ? 1 : 0;
    }
    // Works like the raise: log first, then fail with profile_rc if it is set. The logged id is
    // what the job passed on, so a job without a profile ID shows up here as "-1".
    int BE_COMMAND_manage_sap_profile(const char* type, const char* action, const char* id, ULVError* err) override {
        world().log.push_back(std::string("profile ") + type + " " + action + " " + id);
        if (world().profile_rc != 0) BE_COMMON_UpdateError(err, world().profile_rc, "Profile %s is unknown", id);
        return world().profile_rc != 0 ? 1 : 0;
    }
    // The id and parameter are only logged, not applied: every row of the history is returned. A
    // row with a foreign ID or an unfitting parameter therefore reaches the watcher, and leaving
    // it out is the watcher's own work, which is what the matching tests check.
    int BE_XBP_get_triggered_events_table_filtered(BE_SAPR3_JCO_table* table, const char* id, char* param,
                                                   const char* state, const char* action, ULVError* err) override {
        world().log.push_back(std::string("history ") + id + " '" + param + "' " + state + " " + action);
        // A failure returns before any row is added, so the caller gets an error and an untouched
        // table.
        if (world().history_rc != 0) {
            BE_COMMON_UpdateError(err, world().history_rc, "event history not readable");
            return 1;
        }
        for (const Fields& f : world().history) sapmodtest::add_row(table, f);
        return 0;
    }
    // The log line holds the table's name and the GUID of each row in it, for example "confirm
    // EVTHIST_GUIDS G7". A test thus sees exactly which events were confirmed, and a second GUID
    // would break the comparison.
    int BE_XBP_confirm_events(BE_SAPR3_JCO_table* events, ULVError* err) override {
        std::string line = std::string("confirm ") + events->name;
        // The reset and the steps work on a copy of the handle, not on events->rows itself.
        ULVLIST_handle_typ walk = events->rows;
        ULVLIST_reset(&walk);
        void* blob = nullptr;
        std::uint32_t len = 0;
        while (ULVLIST_next_ptr(&walk, &blob, &len) == 1) {
            // Each row is itself a list of fields. A row without an EVENTGUID is logged as "-",
            // since a null pointer must not be turned into a std::string.
            const char* guid = BE_COMMON_row_field(static_cast<const ULVLIST_handle_typ*>(blob), "EVENTGUID");
            line += std::string(" ") + (guid != nullptr ? guid : "-");
        }
        world().log.push_back(line);
        if (world().confirm_rc != 0) BE_COMMON_UpdateError(err, world().confirm_rc, "Event is locked by SAPUSER");
        return world().confirm_rc != 0 ? 1 : 0;
    }
};

// Installed as the version factory, so code that asks for an object gets a new EventObject
// whatever version it wants. The object has no account or job number yet, and it passes to the
// caller: nothing here deletes it.
int make_event_object(const char*, char*, const char*, Kestrio** object, ULVError*) {
    *object = new EventObject();
    return 0;
}

// Builds one history row. Only the GUID, ID and parameter vary; the time stamp is fixed at
// 10:45:00, five minutes before kSubmitTime.
Fields event(const char* guid, const char* id, const char* parameter) {
    return {{"EVENTGUID", guid}, {"EVENTID", id}, {"EVENTPARM", parameter}, {"EVENTSERVER", "app1"},
            {"EVTTIMESTAMP", "20261213104500"}};
}

// Both rules are 83 characters wide: 1 + 82 here, and 1 + 26 + 1 + 55 for the column rule. The 26
// covers a name padded to 24 with a blank on either side, so a change to the padding has to change
// this number as well.
std::string rule() { return "+" + std::string(82, '-') + "\n"; }
std::string column_rule() { return "+" + std::string(26, '-') + "+" + std::string(55, '-') + "\n"; }

// Runs a job through the same entry the host uses. submit() sends SUBMIT with submit_object
// attached to the connection, track() sends TRACK with none attached, and procid() and
// job_output() read back what the run left on disk. The clock stands still unless a test moves it.
class EventJobs : public ::testing::Test {
protected:
    // The members are already built when this body runs, so host and submit_object can be linked
    // here. The world is cleared first because it still holds what the previous test set and
    // logged.
    EventJobs() {
        world() = EventWorld{};
        BE_ENV_set_version_factory(&make_event_object);
        host.get()->UserData = &submit_object;
    }
    // submit_object is declared after host and so is destroyed before it. Clearing UserData here
    // keeps the host from holding a pointer to a dead object, and the factory is reset so that it
    // does not leak into other tests.
    ~EventJobs() override {
        host.get()->UserData = nullptr;
        BE_ENV_set_version_factory(nullptr);
    }

    // Adds the attributes that the jobs here share, then the test's own. Nothing is checked for
    // duplicates, so attrs must not repeat the account, the mode or the task type.
    void request(RequestAttrs& req, const char* mode, const char* account, const Pairs& attrs) {
        req.job("0000E", "1").add("SAPR3-ACCOUNT", account).add("SAPR3-JOB_MODE", mode).add("TASKTYPE", "J");
        for (const auto& [k, v] : attrs) req.add(k, v);
    }
    // The result is that of the verb, not of the job: refused attributes and failed jobs also
    // return 0. To learn how the run went, a test must read the procid keys.
    int submit(const char* mode, const char* account, const Pairs& attrs) {
        RequestAttrs req;
        request(req, mode, account, attrs);
        // Set again on every call because track() clears it, and several tests submit more than
        // once.
        host.get()->UserData = &submit_object;
        OutputAttrs out{OutputAttrs::submit_rooms()};
        const int rc = ULVAPI_JOB_ACTION(host.get(), "SUBMIT", req.get(), out.get(), &err);
        // The output attributes end with this call, so the PROCID answer is kept in a member for
        // the test to check.
        procid_answer = out.value("PROCID");
        return rc;
    }
    // An event watcher of XBP30ACC watching EV_A with the given extra attributes.
    int submit_watcher(const Pairs& attrs, const char* account = "XBP30ACC") {
        // These defaults describe a watcher with no time limit and no alert, so a test names only
        // what it is about.
        Pairs all = {{"SAPR3-EVENT_ID", "EV_A"}, {"SAPR3-JOB_EVENT_WATCH_ALERT_VANTOR", "N"},
                     {"SAPR3-JOB_EVENT_WATCH_TIME_LIMIT", "NO_LIMIT"}};
        // An attribute that is already among the defaults gets the new value in place, others are
        // appended. Passing a limit of "+01:30" thus replaces "NO_LIMIT" and the request still has
        // the key once.
        for (const auto& p : attrs) {
            bool replaced = false;
            for (auto& a : all)
                if (a.first == p.first) a.second = p.second, replaced = true;
            if (!replaced) all.push_back(p);
        }
        // track() has to send the same attributes again, so the merged list is kept and not just
        // the test's additions.
        watcher_attrs = all;
        return submit("EVENT_WATCHER", account, all);
    }
    // A TRACK of the watcher run with the request it was submitted with.
    int track(OutputAttrs& out) {
        RequestAttrs req;
        // The account comes from watcher_account, which submit_watcher() does not set. A test that
        // submits under another account must set the member itself, or TRACK would run with
        // XBP30ACC.
        request(req, "EVENT_WATCHER", watcher_account.c_str(), watcher_attrs);
        // Removes the object that SUBMIT left attached, so that TRACK starts from a connection
        // carrying none.
        host.get()->UserData = nullptr;
        return ULVAPI_JOB_ACTION(host.get(), "TRACK", req.get(), out.get(), &err);
    }
    // Reads one key of the run's procid file. Any failed read gives "<absent>", which tells a key
    // that is not there from one with an empty value, such as EVENT_UNTIL when there is no limit.
    // The buffer has one byte more than the 2048 passed on, for the terminator.
    std::string procid(const std::string& key) {
        char path[BE_COMMON_PATH_SIZE] = "";
        BE_COMMON_build_procid_name(path, "0000E", "1");
        char value[2049] = "";
        ULVError quiet{};
        return BE_COMMON_get_data_from_file(path, key.c_str(), 2048, value, &quiet) == 0 ? value : "<absent>";
    }
    std::string job_output() { return agent.job_output("0000E", "1"); }

    // Stop times are wall-clock stamps such as 202612131220. With a fixed zone they come out the
    // same on every machine.
    testsupport::ScopedTZ tz{"UTC"};
    testsupport::ScopedFakeClock clock{kSubmitTime};
    testsupport::SapAgentDir agent;
    sapmodtest::ScopedTracking tracking;   // the recording alert runner and empty tracking lists
    testsupport::HostConnection host;
    EventObject submit_object{"XBP30ACC"};
    std::string procid_answer;
    Pairs watcher_attrs;
    std::string watcher_account = "XBP30ACC";
    ULVError err{};
};

// The log and the exit keys are checked before any TRACK, which shows that the event is raised,
// and the run finished, within SUBMIT.
TEST_F(EventJobs, ARaisedEventIsShownInTheJobDetailsAndEndsTheRunAtOnce) {
    ASSERT_EQ(submit("EVENT_TRIGGER", "XBP30ACC",
                     {{"SAPR3-EVENT_ID", "EV_A"}, {"SAPR3-JOB_EVENT_TRIGGER_PARAMETER", "P 1"}}),
              0)
        << err.text;
    EXPECT_EQ(procid_answer, "0");
    EXPECT_EQ(world().log, (Log{"raise EV_A 'P 1'"}));
    EXPECT_EQ(job_output(),
              rule() + "|                    Job Details\n" + rule() + "|      Parameter Name      |      Parameter Value\n" +
                  column_rule() + "| Job type                 | Trigger an SAP event\n" + column_rule() +
                  "| Event ID                 | EV_A\n" + column_rule() + "| Event Parameter          | P 1\n" +
                  column_rule() + "\nEvent raised successfully.\n");
    EXPECT_EQ(procid("EXITCODE"), "0");
    EXPECT_EQ(procid("EXITMSG"), "Job Completed");
    OutputAttrs out{OutputAttrs::track_rooms()};
    RequestAttrs req;
    // This TRACK carries no event attributes at all; the answer for an ended run must not depend
    // on them.
    request(req, "EVENT_TRIGGER", "XBP30ACC", {});
    ASSERT_EQ(ULVAPI_JOB_ACTION(host.get(), "TRACK", req.get(), out.get(), &err), 0) << err.text;
    EXPECT_EQ(out.value("JOBSTATUS"), "5");
}

struct OneShotCase {
    // Becomes part of the test's name through the name generator, so it may hold only letters,
    // digits and underscores and must be unique in its table.
    const char* name;
    const char* mode;
    const char* account;
    Pairs attrs;
    int raise_rc;
    int profile_rc;
    // The calls SAP must have received. An empty list states that the job was refused before SAP
    // was asked.
    Log asked;
    const char* exit_code;
    const char* exit_message;
    std::vector<std::pair<std::string, std::string>> details;   // the job-details rows after "Job type"
    std::string tail;                                           // after the details block
};

class EventJobsOneShot : public EventJobs, public ::testing::WithParamInterface<OneShotCase> {};

// A job that fails in SAP still counts as submitted: SUBMIT returns 0, PROCID is "0" and
// SUBMISSION_FAILURE stays absent. The failure shows only in the exit code, the exit message and
// the last line of the job output.
TEST_P(EventJobsOneShot, TheRunLeavesItsExitAndItsJobOutput) {
    const OneShotCase& c = GetParam();
    world().raise_rc = c.raise_rc;
    world().profile_rc = c.profile_rc;
    ASSERT_EQ(submit(c.mode, c.account, c.attrs), 0) << err.text;
    EXPECT_EQ(procid_answer, "0");
    EXPECT_EQ(world().log, c.asked);
    EXPECT_EQ(procid("EXITCODE"), c.exit_code);
    EXPECT_EQ(procid("EXITMSG"), c.exit_message);
    EXPECT_EQ(procid("SUBMISSION_FAILURE"), "<absent>");
    std::string expected = rule() + "|                    Job Details\n" + rule() +
                           "|      Parameter Name      |      Parameter Value\n" + column_rule();
    // Builds the expected table in the job's layout, with each row followed by a column rule. The
    // whole output is then compared, so a missing, extra or reordered row fails the case.
    for (const auto& [name, value] : c.details) {
        char line[1200];
        std::snprintf(line, sizeof line, "| %-24s | %s\n", name.c_str(), value.c_str());
        expected += line + column_rule();
    }
    EXPECT_EQ(job_output(), expected + "\n" + c.tail);
}

// The cases below keep a pointer to this text through c_str(), so it must live as long as they do;
// as a constant at namespace scope it does.
const std::string kRefusal = "command requires connection profile to be set to XBP 3.0";
// The parameter row is expected even though these cases give no parameter: it is shown with an
// empty value.
const std::vector<std::pair<std::string, std::string>> kTriggerDetails = {
    {"Job type", "Trigger an SAP event"}, {"Event ID", "EV_A"}, {"Event Parameter", ""}};
// There is no row for the profile ID here. Without an ID the details leave the row out, while SAP
// is still called with "-1".
const std::vector<std::pair<std::string, std::string>> kDeactivateDetails = {
    {"Job type", "Activate/deactivate an SAP profile"}, {"SAP profile type", "Event history"},
    {"Action", "Deactivate"}};

// The two numbers after the attributes are raise_rc and profile_rc. A code from SAP becomes the
// exit code unchanged, 417 or 12, whereas a refusal for XBP 2.0 or 1.0 gives "1" with no call
// logged, although both codes are 0. Deactivating works without a profile ID; activating does not,
// as the submission test below shows.
INSTANTIATE_TEST_SUITE_P(
    Table, EventJobsOneShot,
    ::testing::Values(
        OneShotCase{"TriggerFails", "EVENT_TRIGGER", "XBP30ACC", {{"SAPR3-EVENT_ID", "EV_A"}}, 417, 0,
                    {"raise EV_A ''"}, "417", "Event EV_A is not defined", kTriggerDetails,
                    "Job failed, error code: '417', error message: 'Event EV_A is not defined'.\n"},
        OneShotCase{"TriggerOnXbp20", "EVENT_TRIGGER", "XBP20ACC", {{"SAPR3-EVENT_ID", "EV_A"}}, 0, 0, {}, "1",
                    kRefusal.c_str(), kTriggerDetails,
                    "Job failed, error code: '1', error message: '" + kRefusal + "'.\n"},
        OneShotCase{"TriggerOnXbp10", "EVENT_TRIGGER", "XBP10ACC", {{"SAPR3-EVENT_ID", "EV_A"}}, 0, 0, {}, "1",
                    kRefusal.c_str(), kTriggerDetails,
                    "Job failed, error code: '1', error message: '" + kRefusal + "'.\n"},
        OneShotCase{"ProfileActivated",
                    "MANAGE_SAP_PROFILE",
                    "XBP30ACC",
                    {{"SAPR3-MANAGE_SAP_PROFILE_TYPE", "INTERC"},
                     {"SAPR3-MANAGE_SAP_PROFILE_ACTION", "ACTIVATE"},
                     {"SAPR3-MANAGE_SAP_PROFILE_ID", "PROF7"},
                     {"SAPR3-MANAGE_SAP_PROFILE_DESC", "night criteria"}},
                    0,
                    0,
                    {"profile INTERC ACTIVATE PROF7"},
                    "0",
                    "Job Completed",
                    {{"Job type", "Activate/deactivate an SAP profile"},
                     {"SAP profile type", "Interception"},
                     {"Action", "Activate"},
                     {"Profile ID", "PROF7"},
                     {"Profile description", "night criteria"}},
                    "Action Activate SAP Profile completed successfully.\n"},
        OneShotCase{"ProfileDeactivatedWithoutId", "MANAGE_SAP_PROFILE", "XBP30ACC",
                    {{"SAPR3-MANAGE_SAP_PROFILE_TYPE", "EVTHIST"}, {"SAPR3-MANAGE_SAP_PROFILE_ACTION", "DEACTIVATE"}},
                    0, 0, {"profile EVTHIST DEACTIVATE -1"}, "0", "Job Completed", kDeactivateDetails,
                    "Action Deactivate SAP Profile completed successfully.\n"},
        OneShotCase{"ProfileFails", "MANAGE_SAP_PROFILE", "XBP30ACC",
                    {{"SAPR3-MANAGE_SAP_PROFILE_TYPE", "EVTHIST"}, {"SAPR3-MANAGE_SAP_PROFILE_ACTION", "DEACTIVATE"}},
                    0, 12, {"profile EVTHIST DEACTIVATE -1"}, "12", "Profile -1 is unknown", kDeactivateDetails,
                    "Job failed, error code: '12', error message: 'Profile -1 is unknown'.\n"},
        OneShotCase{"ProfileOnXbp20", "MANAGE_SAP_PROFILE", "XBP20ACC",
                    {{"SAPR3-MANAGE_SAP_PROFILE_TYPE", "EVTHIST"}, {"SAPR3-MANAGE_SAP_PROFILE_ACTION", "DEACTIVATE"}},
                    0, 0, {}, "1", kRefusal.c_str(), kDeactivateDetails,
                    "Job failed, error code: '1', error message: '" + kRefusal + "'.\n"}),
    [](const auto& info) { return std::string(info.param.name); });

// Unlike a job that fails in SAP, a bad attribute marks the submission itself as failed. SUBMIT
// still returns 0, and the reason is in SUBMISSION_ERROR_MESSAGE.
TEST_F(EventJobs, AMissingOrOversizedAttributeFailsTheSubmission) {
    const std::string long_id(33, 'E');
    const struct {
        const char* mode;
        Pairs attrs;
        std::string error;
    } cases[] = {
        {"EVENT_TRIGGER", {}, "The keyword 'SAPR3-EVENT_ID' is mandatory."},
        {"EVENT_TRIGGER", {{"SAPR3-EVENT_ID", long_id}},
         "Value '" + long_id + "' is too long for key 'SAPR3-EVENT_ID'."},
        {"MANAGE_SAP_PROFILE", {{"SAPR3-MANAGE_SAP_PROFILE_TYPE", "INTERC"}},
         "The keyword 'SAPR3-MANAGE_SAP_PROFILE_ACTION' is mandatory."},
        {"MANAGE_SAP_PROFILE",
         {{"SAPR3-MANAGE_SAP_PROFILE_TYPE", "INTERC"}, {"SAPR3-MANAGE_SAP_PROFILE_ACTION", "ACTIVATE"}},
         "The keyword 'SAPR3-MANAGE_SAP_PROFILE_ID' is mandatory."},
        {"EVENT_WATCHER", {{"SAPR3-EVENT_ID", "EV_A"}, {"SAPR3-JOB_EVENT_WATCH_ALERT_VANTOR", "N"}},
         "The keyword 'SAPR3-JOB_EVENT_WATCH_TIME_LIMIT' is mandatory."},
        {"EVENT_WATCHER",
         {{"SAPR3-EVENT_ID", "EV_A"}, {"SAPR3-JOB_EVENT_WATCH_ALERT_VANTOR", "N"},
          {"SAPR3-JOB_EVENT_WATCH_TIME_LIMIT", std::string(257, '9')}},
         "1 - Value '" + std::string(200, '9')},   // the error text is cut before the key's name
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.error);
        // Each case starts from a procid without keys, so a SUBMISSION_FAILURE left by the case
        // before cannot satisfy the checks.
        agent.procid("0000E", "1", {});
        ASSERT_EQ(submit(c.mode, "XBP30ACC", c.attrs), 0) << err.text;
        EXPECT_EQ(procid("SUBMISSION_FAILURE"), "Y");
        // Only a part of the message is looked for, since the text may have a prefix such as "1 -
        // " and may be cut at its end.
        EXPECT_NE(procid("SUBMISSION_ERROR_MESSAGE").find(c.error), std::string::npos)
            << procid("SUBMISSION_ERROR_MESSAGE");
        // The log is not cleared between the cases, so this also holds for the cases already run:
        // none of them reached SAP.
        EXPECT_TRUE(world().log.empty());
    }
}

// ---- The event watcher

struct LimitCase {
    const char* name;
    // Three forms are accepted: "NO_LIMIT", "+HH:MM" for a span from the submission, and "HH:MM,D"
    // for a time of day D days on.
    const char* limit;
    std::int64_t submitted;   // seconds after kSubmitTime
    const char* until;        // nullptr: refused
    const char* shown;        // the "Time limit" detail
    const char* first_track;  // JOBSTATUS of a TRACK right after the submission
};

class EventWatcherLimits : public EventJobs, public ::testing::WithParamInterface<LimitCase> {};

TEST_P(EventWatcherLimits, TheStopTimeComesFromTheLimitAndTheClock) {
    const LimitCase& c = GetParam();
    // Moved before the submission because the stop time is worked out then. With -3000 seconds the
    // clock shows 10:00, and a stop at 08:00 the same day is already past.
    clock->set(kSubmitTime + c.submitted);
    ASSERT_EQ(submit_watcher({{"SAPR3-JOB_EVENT_WATCH_TIME_LIMIT", c.limit}}), 0) << err.text;
    // A malformed limit leaves exit keys besides SUBMISSION_FAILURE. The test stops here because
    // there is no watcher to track.
    if (c.until == nullptr) {
        EXPECT_EQ(procid("SUBMISSION_FAILURE"), "Y");
        EXPECT_EQ(procid("EXITCODE"), "1");
        EXPECT_EQ(procid("EXITMSG"), "Illegal format for parameter 'Time limit'.");
        return;
    }
    EXPECT_EQ(procid("EVENT_UNTIL"), c.until);
    EXPECT_EQ(procid("EVENT_TIME_LIMIT"), c.limit);
    EXPECT_NE(job_output().find(std::string("| Time limit               | ") + c.shown + "\n"), std::string::npos)
        << job_output();
    // The clock has not moved since the submission, so the status depends on the stop time alone:
    // "4" while the watcher runs on, "5" once it has ended.
    OutputAttrs out{OutputAttrs::track_rooms()};
    ASSERT_EQ(track(out), 0) << err.text;
    EXPECT_EQ(out.value("JOBSTATUS"), c.first_track);
}

// From 10:50 on 13 December, "+01:30" gives 12:20 the same day and "+20:00" gives 06:50 on the
// 14th. "08:00,20" counts 20 days from the 13th and lands on 2 January 2027. A one-digit hour, or
// a colon in place of the comma before the days, is refused.
INSTANTIATE_TEST_SUITE_P(
    Table, EventWatcherLimits,
    ::testing::Values(
        LimitCase{"NoLimit", "NO_LIMIT", 0, "", "No limit", "4"},
        LimitCase{"AfterSameDay", "+01:30", 0, "202612131220", "Stop after '01' hours and '30' minutes at 202612131220",
                  "4"},
        LimitCase{"AfterIntoNextDay", "+20:00", 0, "202612140650",
                  "Stop after '20' hours and '00' minutes at 202612140650", "4"},
        LimitCase{"AtTomorrow", "23:59,1", 0, "202612142359", "Stop at '23:59' + '1' days at 202612142359", "4"},
        LimitCase{"AtAcrossTheYear", "08:00,20", 0, "202701020800", "Stop at '08:00' + '20' days at 202701020800",
                  "4"},
        LimitCase{"AtEarlierToday", "08:00,0", -3000, "202612130800", "Stop at '08:00' + '0' days at 202612130800",
                  "5"},
        LimitCase{"AfterTooShort", "+1:30", 0, nullptr, "", ""},
        LimitCase{"AtTooShort", "8:00,1", 0, nullptr, "", ""},
        LimitCase{"AtWithoutDays", "08:00:1", 0, nullptr, "", ""}),
    [](const auto& info) { return std::string(info.param.name); });

// The stop time is kept to the minute, so the whole of that minute still belongs to the run. For
// 10:50 plus 01:30 the watcher still runs at 12:20:59 and ends at 12:21:00.
TEST_F(EventJobs, TheLimitEndsTheRunOnlyOnceItsMinuteHasPassed) {
    ASSERT_EQ(submit_watcher({{"SAPR3-JOB_EVENT_WATCH_TIME_LIMIT", "+01:30"}}), 0) << err.text;
    clock->set(kSubmitTime + 90 * 60 + 59);   // 12:20:59
    OutputAttrs within{OutputAttrs::track_rooms()};
    ASSERT_EQ(track(within), 0) << err.text;
    EXPECT_EQ(within.value("JOBSTATUS"), "4");
    clock->set(kSubmitTime + 91 * 60);   // 12:21
    OutputAttrs after{OutputAttrs::track_rooms()};
    ASSERT_EQ(track(after), 0) << err.text;
    EXPECT_EQ(after.value("JOBSTATUS"), "5");
    // CMRTPROP is the time of the TRACK that found the limit passed, 12:21, and not the stop time
    // of 12:20.
    EXPECT_EQ(after.value("CMRTPROP"), std::to_string(kSubmitTime + 91 * 60));
    EXPECT_EQ(after.value("CM_STATUS"), "N/A");
    const std::string timed_out =
        "Job failed, no event that matches the job definition was found before job ended.";
    EXPECT_EQ(procid("EXITMSG"), timed_out);
    EXPECT_EQ(procid("EXITCODE"), "1");
    EXPECT_NE(job_output().find(timed_out + "\n"), std::string::npos);
    EXPECT_TRUE(sapmodtest::track_world().shouts.empty());   // alert "N"
}

TEST_F(EventJobs, ATimeOutAlertsTheConsoleOnlyWhenAsked) {
    for (const char* alert : {"Y", "N"}) {
        SCOPED_TRACE(alert);
        // The recorded alerts are kept across the passes, so they are cleared to let each pass
        // count its own.
        sapmodtest::track_world().shouts.clear();
        ASSERT_EQ(submit_watcher({{"SAPR3-JOB_EVENT_WATCH_TIME_LIMIT", "+00:10"},
                                  {"SAPR3-JOB_EVENT_WATCH_ALERT_VANTOR", alert},
                                  {"SAPR3-JOB_EVENT_WATCH_ALERT_VANTOR_SEV", "2"}}),
                  0)
            << err.text;
        // The limit is 10:50 plus 10 minutes, 11:00. Eleven minutes on is the first minute past
        // it.
        clock->set(kSubmitTime + 11 * 60);
        OutputAttrs out{OutputAttrs::track_rooms()};
        ASSERT_EQ(track(out), 0) << err.text;
        EXPECT_EQ(out.value("JOBSTATUS"), "5");
        if (std::string(alert) == "N") {
            EXPECT_TRUE(sapmodtest::track_world().shouts.empty());
            continue;
        }
        ASSERT_EQ(sapmodtest::track_world().shouts.size(), 1u);
        EXPECT_EQ(sapmodtest::track_world().shouts[0],
                  (Pairs{{"param_file", ""},
                         {"section", ""},
                         {"utility", "qrnshout"},
                         {"dest", "VANTOR"},
                         {"orderid", "0000E"},
                         {"message", "Job failed, no event that matches the job definition was found before job ended."},
                         {"severity", "2"}}));
        // The second watcher must start at 10:50 as well. Submitted at 11:01 it would have a limit
        // of 11:11, and moving the clock to 11:01 would leave it running.
        clock->set(kSubmitTime);
    }
}

TEST_F(EventJobs, AFailingAlertChangesNothing) {
    // The alert is tried once and its failing code is dropped: the run still ends as a time-out
    // with exit code 1.
    sapmodtest::track_world().shout_rc = 3;
    ASSERT_EQ(submit_watcher({{"SAPR3-JOB_EVENT_WATCH_TIME_LIMIT", "+00:10"},
                              {"SAPR3-JOB_EVENT_WATCH_ALERT_VANTOR", "Y"}}),
              0);
    clock->set(kSubmitTime + 11 * 60);
    OutputAttrs out{OutputAttrs::track_rooms()};
    ASSERT_EQ(track(out), 0) << err.text;
    EXPECT_EQ(out.value("JOBSTATUS"), "5");
    EXPECT_EQ(sapmodtest::track_world().shouts.size(), 1u);
    EXPECT_EQ(procid("EXITCODE"), "1");
}

struct MatchCase {
    const char* name;
    const char* parameter;   // SAPR3-JOB_EVENT_WATCH_PARAMETER; nullptr: absent
    std::vector<Fields> history;
    // The parameter as SAP is asked for it, after a missing or blank one has become "*" and
    // trailing blanks have been removed.
    const char* asked_parameter;
    const char* confirmed;   // GUID; nullptr: still watching
};

class EventWatcherMatching : public EventJobs, public ::testing::WithParamInterface<MatchCase> {};

// One TRACK asks for the history once and confirms at most one event. Without a match nothing is
// confirmed, no exit message is written and the status stays "4", so a later TRACK can look again.
TEST_P(EventWatcherMatching, TheFirstMatchingEventIsConfirmed) {
    const MatchCase& c = GetParam();
    world().history = c.history;
    Pairs attrs;
    // For nullptr the attribute is left out of the request, which is a different case from sending
    // it blank.
    if (c.parameter != nullptr) attrs.emplace_back("SAPR3-JOB_EVENT_WATCH_PARAMETER", c.parameter);
    ASSERT_EQ(submit_watcher(attrs), 0) << err.text;
    OutputAttrs out{OutputAttrs::track_rooms()};
    ASSERT_EQ(track(out), 0) << err.text;
    Log expected{std::string("history EV_A '") + c.asked_parameter + "' N N"};
    if (c.confirmed != nullptr) expected.push_back(std::string("confirm EVTHIST_GUIDS ") + c.confirmed);
    EXPECT_EQ(world().log, expected);
    EXPECT_EQ(out.value("JOBSTATUS"), c.confirmed != nullptr ? "5" : "4");
    EXPECT_EQ(procid("EXITMSG"), c.confirmed != nullptr ? "job completed ok" : "<absent>");
    const auto trace = agent.job_trace("0000E", "1");
    if (c.confirmed == nullptr) {
        EXPECT_NE(std::find(trace.begin(), trace.end(), "No matching event found"), trace.end());
    }
}

// The event with the empty parameter comes first on purpose: a pattern that wrongly accepted it
// would confirm G1 instead of G2.
const std::vector<Fields> kEmptyThenAbcd = {event("G1", "EV_A", ""), event("G2", "EV_A", "ABCD")};

// "ABC*" does not match an empty parameter, so G1 is passed over and "ABCD" in G2 is taken, while
// "*" matches the empty one too and stops at G1. In FirstOfTwoMatches the parameter of G1 fits but
// its ID is EV_B; G2 is the first row where both fit, and G3 is not confirmed.
INSTANTIATE_TEST_SUITE_P(
    Table, EventWatcherMatching,
    ::testing::Values(MatchCase{"PatternSkipsAnEmptyParameter", "ABC*", kEmptyThenAbcd, "ABC*", "G2"},
                      MatchCase{"PatternAndOnlyAnEmptyParameter", "ABC*", {event("G1", "EV_A", "")}, "ABC*", nullptr},
                      MatchCase{"StarTakesTheFirst", "*", kEmptyThenAbcd, "*", "G1"},
                      MatchCase{"AbsentIsStar", nullptr, kEmptyThenAbcd, "*", "G1"},
                      MatchCase{"BlankOnlyIsStar", "   ", kEmptyThenAbcd, "*", "G1"},
                      MatchCase{"TrailingBlanksGo", "ABCD  ", kEmptyThenAbcd, "ABCD", "G2"},
                      MatchCase{"FirstOfTwoMatches", "P*",
                                {event("G1", "EV_B", "P1"), event("G2", "EV_A", "P1"), event("G3", "EV_A", "P2")},
                                "P*", "G2"},
                      MatchCase{"NothingYet", "*", {}, "*", nullptr}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(EventJobs, AConfirmedEventEndsTheRunAndNamesItInTheVariables) {
    world().history = {event("G7", "EV_A", "ABCD")};
    ASSERT_EQ(submit_watcher({{"SAPR3-JOB_EVENT_WATCH_ID_FOUND_VAR", "EVID"},
                              {"SAPR3-JOB_EVENT_WATCH_PARAM_FOUND_VAR", "EVPARM"}}),
              0)
        << err.text;
    // Taken before any TRACK, so that its length can later separate the job details from what the
    // TRACKs add.
    const std::string details = job_output();
    EXPECT_NE(details.find("| Event ID variable        | EVID\n"), std::string::npos);
    EXPECT_NE(details.find("| Event parameter variable | EVPARM\n"), std::string::npos);
    EXPECT_EQ(details.find("Alert severity"), std::string::npos);   // alert "N"

    std::vector<std::string> sizes;
    // The second pass tracks a run that has already ended. It answers "5" again, but the variables
    // are filled only by the TRACK that found the event.
    for (int pass = 0; pass < 2; ++pass) {
        OutputAttrs out{OutputAttrs::track_rooms()};
        ASSERT_EQ(track(out), 0) << err.text;
        EXPECT_EQ(out.value("JOBSTATUS"), "5");
        EXPECT_EQ(out.value("CM_STATUS"), "N/A");
        EXPECT_EQ(out.value("%%\\EVID"), pass == 0 ? "EV_A" : "");
        EXPECT_EQ(out.value("%%\\EVPARM"), pass == 0 ? "ABCD" : "");
        EXPECT_EQ(out.value("%%SAPR3-STATUS"), "");
    }
    // SAP is asked once; the ended run repeats its end in the job output.
    EXPECT_EQ(world().log, (Log{"history EV_A '*' N N", "confirm EVTHIST_GUIDS G7"}));
    EXPECT_EQ(procid("EXITCODE"), "0");
    EXPECT_EQ(procid("EXITMSG"), "job completed ok");
    // The block about the found event must appear once although two TRACKs ran.
    const std::string output = job_output().substr(details.size());
    EXPECT_EQ(output,
              "Job completed ok, the following event that matches the job definitions was found:\n"
              "ID: EV_A\nParameter: ABCD\nGUID: G7\njob completed ok\n");
    const auto trace = agent.job_trace("0000E", "1");
    EXPECT_NE(std::find(trace.begin(), trace.end(), "Matching event 'EV_A' and parameter 'ABCD' found"),
              trace.end());
}

// A failed confirmation ends the run, with SAP's message but exit code 1 and not SAP's 8. An
// unreadable history is no end: the watcher goes on with status "4" and writes no exit keys.
TEST_F(EventJobs, TheWatcherEndsOrWatchesOnAsSapAnswers) {
    struct Case {
        const char* name;
        int history_rc;
        int confirm_rc;
        const char* status;
        const char* exit_code;
        const char* exit_message;
    };
    const Case cases[] = {
        {"failed confirmation", 0, 8, "5", "1", "Event is locked by SAPUSER"},
        {"unreadable history", 4, 0, "4", "<absent>", "<absent>"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        world() = EventWorld{};
        world().history = {event("G1", "EV_A", "X")};
        world().history_rc = c.history_rc;
        world().confirm_rc = c.confirm_rc;
        ASSERT_EQ(submit_watcher({}), 0) << err.text;
        OutputAttrs out{OutputAttrs::track_rooms()};
        ASSERT_EQ(track(out), 0) << err.text;
        EXPECT_EQ(out.value("JOBSTATUS"), c.status);
        // The second case expects no exit keys although the first left some, so a new submission
        // has to drop those of the run before.
        EXPECT_EQ(procid("EXITCODE"), c.exit_code);
        EXPECT_EQ(procid("EXITMSG"), c.exit_message);
        EXPECT_EQ(out.value("%%SAPR3-STATUS"), "");
    }
    // Read after both cases, so the line written by the first must outlast the second submission.
    EXPECT_NE(job_output().find("Event is locked by SAPUSER\n"), std::string::npos);
}

TEST_F(EventJobs, AKilledOrRefusedWatcherEndsAtItsNextTrack) {
    struct Case {
        const char* name;
        const char* account;
        bool kill;
        const char* exit_message;
    };
    const Case cases[] = {
        {"killed", "XBP30ACC", true, "Job failed, terminated by user."},
        {"XBP 2.0", "XBP20ACC", false, "command requires connection profile to be set to XBP 3.0"},
        {"XBP 1.0", "XBP10ACC", false, "command requires connection profile to be set to XBP 3.0"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        world() = EventWorld{};
        world().history = {event("G1", "EV_A", "X")};
        // Must match the account given to the submission, because track() takes it from here.
        watcher_account = c.account;
        ASSERT_EQ(submit_watcher({}, c.account), 0) << err.text;
        // The XBP 3.0 rule does not refuse a watcher at SUBMIT, as it does the end of a one-shot
        // job; it shows at the next TRACK.
        EXPECT_EQ(procid("SUBMISSION_FAILURE"), "<absent>");
        if (c.kill) {
            RequestAttrs req;
            request(req, "EVENT_WATCHER", c.account, watcher_attrs);
            // KILL needs the job's object on the connection. The line is harmless after submit(),
            // which sets the same one, and keeps this step independent of it.
            host.get()->UserData = &submit_object;
            ASSERT_EQ(ULVAPI_JOB_ACTION(host.get(), "KILL", req.get(), nullptr, &err), 0) << err.text;
        }
        // Output of the earlier cases and of the submission is already there. Measured after the
        // KILL, the remainder is only what the TRACK writes, a single line with the exit message.
        const std::size_t before = job_output().size();
        OutputAttrs out{OutputAttrs::track_rooms()};
        ASSERT_EQ(track(out), 0) << err.text;
        EXPECT_EQ(out.value("JOBSTATUS"), "5");
        EXPECT_EQ(procid("EXITCODE"), "1");
        EXPECT_EQ(procid("EXITMSG"), c.exit_message);
        EXPECT_EQ(job_output().substr(before), std::string(c.exit_message) + "\n");
        EXPECT_TRUE(world().log.empty());   // SAP's history is never asked
    }
}

// Damages a running watcher by taking one key out of its procid file and saving the rest back. One
// missing key is enough: the event ID stays in the file, yet the run fails before SAP is asked.
TEST_F(EventJobs, AWatcherWithoutItsEventKeysEndsFailed) {
    ASSERT_EQ(submit_watcher({}), 0) << err.text;
    char path[BE_COMMON_PATH_SIZE] = "";
    BE_COMMON_build_procid_name(path, "0000E", "1");
    ULVLIST_handle_typ keys{};
    ASSERT_EQ(GM_PARAM_load_file(&keys, path), 1);
    ULVLIST_handle_typ kept{};
    GM_PARAM_list_reset(&keys);
    char* key = nullptr;
    char* value = nullptr;
    // The list is rebuilt without the key, keeping the other entries in their order.
    while (GM_PARAM_list_next(&keys, &key, &value) == 1)
        if (std::string(key) != "EVENT_PARAMETER") GM_PARAM_list_append(&kept, key, value);
    BE_COMMON_list_save(&kept, path);
    // Cleared only after the save, which still reads the entries of the rebuilt list.
    GM_PARAM_list_clear(&keys);
    GM_PARAM_list_clear(&kept);

    OutputAttrs out{OutputAttrs::track_rooms()};
    ASSERT_EQ(track(out), 0) << err.text;
    EXPECT_EQ(out.value("JOBSTATUS"), "5");
    EXPECT_EQ(procid("EXITCODE"), "1");
    EXPECT_EQ(procid("EXITMSG"), "cannot check for events, event ID and/or parameter are missing");
    EXPECT_TRUE(world().log.empty());
}

}  // namespace
