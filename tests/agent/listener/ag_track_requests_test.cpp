// Track requests: the handler on one end of a socket pair, the listener-peer double reading its one
// reply on the other; status files, CONFIG and the daily log in the test's agent directory; the
// Java double for the server address in IP mode; the per-job lock files of the tracker workers.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <map>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "runtime/agent/listener/ag_handlers.h"
#include "runtime/agent/listener/ag_main.h"
#include "runtime/agent/listener/ag_track_requests.h"
#include "runtime/core/gm_param.h"
#include "runtime/dsect/dsect_appl.h"
#include "runtime/os/os_file.h"
#include "runtime/os/os_proc.h"
#include "tests/agent/ag_request_test_util.h"
#include "tests/doubles/java_double.h"
#include "tests/doubles/listener_peer_double.h"
#include "tests/support/fake_clock.h"

namespace {

using testsupport::JavaDouble;
using testsupport::SchedMessage;
using Vars = std::vector<std::pair<std::string, std::string>>;

constexpr std::int64_t kNow = 1700000000;   // 2023-11-14 22:13:20 UTC
// The same instant as kNow, written as year to second. The two must change together, because the
// START_TIME and END_TIME expectations compare text made from the fake clock with this literal.
constexpr const char* kNowStamp = "20231114221320";

// The record a server lists for one job: a job-started record of the order and run number.
std::string listed_job(const std::string& orderno, const std::string& runno) {
    ULVLIST_handle_typ params;
    ULVLIST_init(&params);
    const Vars vars = {{"DSECT_TYPE", "11"},      {"PROCID", "1"},   {"TASKTYPE", "B"},
                       {"ORDERNO", orderno},      {"RUNNO", runno},  {"JOBSTATUS", "S"},
                       {"START_TIME", kNowStamp}, {"DSECT_SETVAR_COUNT", "0"}};
    for (const auto& [k, v] : vars) GM_PARAM_list_append(&params, k.c_str(), v.c_str());
    DSECT d;
    DSECT_ONE_init(&d);
    // EXPECT rather than ASSERT, since a fatal assertion can only be used in a function returning
    // void and this one returns the packed text.
    EXPECT_EQ(DSECT_APPL_create("13", &params, &d), 1);
    GM_PARAM_list_clear(&params);
    // Packing comes before the delete below, because it reads the record's variables; the returned
    // string is then independent of the record.
    std::string text = agreq::packed(d);
    DSECT_ONE_delete(&d);
    return text;
}

// A track record listing the packed jobs (count given apart, so that it can lie).
DSECT track_record(const std::vector<std::string>& jobs, int count) {
    // Returned by value with its variables still attached, so the caller has to call
    // DSECT_ONE_delete on it, as track() does.
    DSECT d;
    DSECT_ONE_init(&d);
    d.type = DSECT_TYPE_TRACK;
    std::snprintf(d.version, sizeof d.version, "13");
    char n[8];
    // Five digits with leading zeros, so a count of 1 becomes 00001.
    std::snprintf(n, sizeof n, "%05d", count);
    DSECT_ONE_append_dsect_var(&d, "DSECT_TRACK_MODE", "A", DF_C1);
    DSECT_ONE_append_dsect_var(&d, "DSECT_TRACK_COUNT", n, DF_I5);
    std::string all;
    // The packed records are joined with nothing between them, so the boundaries must come from
    // the records themselves. With no jobs the list is an empty value, but the variable is still
    // there.
    for (const std::string& j : jobs) all += j;
    DSECT_ONE_append_dsect_var_size(&d, "DSECT_TRACK_LIST", all.c_str(), static_cast<int>(all.size()), DF_DSECT_LIST);
    return d;
}

// A status file: one line per key, the key padded to 35 characters.
std::string status_text(const Vars& vars) {
    std::string text;
    for (const auto& [k, v] : vars) {
        std::string key = k;
        // The value starts after 35 key characters and one blank: RUNNO gets 30 blanks, then the
        // separating one, then 3. A key of 35 characters or more is written whole, not cut.
        if (key.size() < 35) key.resize(35, ' ');
        text += key + " " + v + "\n";
    }
    return text;
}

// A job that ended: its status file as the tracker leaves it.
Vars ended_job(const std::string& orderno = "0000A", const std::string& runno = "3") {
    // DSECT_TYPE has to stay the first entry: the backup test overwrites element 0 to change the
    // type, and the autoedit test skips element 0 when it puts its own type in front. The default
    // order and run belong to the file name 0000A_0003.dsect.
    return {{"DSECT_TYPE", "7"},    {"PROCID", "4711"},      {"TASKTYPE", "B"},      {"ORDERNO", orderno},
            {"RUNNO", runno},       {"JOBSTATUS", "E"},      {"EXITSTATUS", "Y"},    {"EXITCODE", "0"},
            {"EXITMSG", "done"},    {"SYSOUTSIZE", "10"},    {"CPUUSED", "1"},       {"ELAPSEDTIME", "2"},
            {"START_TIME", "20231114200000"},                {"END_TIME", "20231114201000"},
            {"DSECT_ON_MATCH", ""}, {"DSECT_SETVAR_COUNT", "0"}};
}

// The variables of one reply record, read with the record readers.
std::map<std::string, std::string> vars_of(const std::pair<int, std::string>& rec, const std::string& version) {
    DSECT d;
    DSECT_ONE_init(&d);
    std::map<std::string, std::string> out;
    // A record that cannot be unpacked gives an empty map. Looking up a key in it then yields an
    // empty string, so the caller's expectation fails on the value.
    if (DSECT_ONE_unpack(version.c_str(), &d, rec.second.data(), rec.second.data() + rec.second.size()) == 1) {
        for (const DSECT_VAR& v : d.vars) out[v.name] = v.value();
    }
    DSECT_ONE_delete(&d);
    return out;
}

// Fixture for the handler tests: the constructor prepares messages, configuration and folders,
// track() sends one request and collects the reply, and job() unpacks a single record of that
// reply. Tests write their status files and settings before calling track().
class TrackTest : public agreq::HandlerTest {
protected:
    TrackTest() {
        tables_.set("MSGTBL", {{"0042", "RETRY SUBMIT %s %s"}, {"0047", "QRNSHOST %s CHANGED TO %s"}});
        // Equal to the default qrnhost of track(), so a request changes the server only when a
        // test passes another name.
        tables_.set("CONFIG", "QRNSHOST", "qrnsrv");
        // The placeholder files make the three folders exist, so a test that writes nothing into
        // them sees an empty folder rather than a missing one.
        tap_.dir().write("STATUS/.keep", "");
        tap_.dir().write("BACKUP/.keep", "");
        tap_.dir().write("LOCKS/.keep", "");
        AG_MAIN_reset_hosts_line_for_test();
    }
    ~TrackTest() override { OS_PROC_set_prod_dir(""); }

    // Runs the handler on a request listing the jobs; the reply, when one came, into reply_.
    int track(const std::vector<std::string>& jobs, int count = -1, const char* qrnhost = "qrnsrv") {
        // A negative count stands for the real number of jobs; any other value is sent as given,
        // which lets a test announce more or fewer jobs than it lists.
        DSECT d = track_record(jobs, count < 0 ? static_cast<int>(jobs.size()) : count);
        DSECT_HEADER h = agreq::header("R ", "R", qrnhost, "OS");
        // Cleared for each call, so that a text found afterwards comes from this request.
        err_ = ULVError{};
        const int rc = AG_TRACE_handle_request(&h, &d, &session_, &err_);
        DSECT_ONE_delete(&d);
        // Read after the handler has returned. When nothing arrives within the limit replied_ is
        // false, which is how the refusal tests see that no answer was sent.
        replied_ = peer_.read(&reply_, 200);
        return rc;
    }
    std::map<std::string, std::string> job(std::size_t i) const {
        // An index past the last record gives an empty map, so a missing record shows up as wrong
        // values. The record is unpacked with the version that the reply itself carries.
        return i < reply_.records.size() ? vars_of(reply_.records[i], reply_.version) : std::map<std::string, std::string>{};
    }
    std::string config(const char* key) { return tables_.stored("CONFIG", key); }
    // Sets a file's modification time to minutes before the fake now.
    void age(const std::string& rel, int minutes) {
        const std::string path = tap_.dir().path() + "/" + rel;
        struct timespec times[2];
        // Access and modification time get the same value. For 61 minutes this is 1700000000 -
        // 3660 = 1699996340.
        times[0].tv_sec = times[1].tv_sec = kNow - static_cast<std::int64_t>(minutes) * 60;
        times[0].tv_nsec = times[1].tv_nsec = 0;
        // A fatal failure here leaves only this helper; the calling test runs on and is still
        // reported as failed.
        ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
    }

    // Time stands still at kNow until the tested code sleeps. A pause of one second therefore
    // shows twice: slept_ms() is 1000, and later stamps end in 21 instead of 20.
    testsupport::ScopedFakeClock clock_{kNow};
    SchedMessage reply_;
    bool replied_ = false;
};

// ---- Which record a job gets -------------------------------------------------------------------

// A file left in BACKUP in submitted status is stale once older than the clean-up age.
struct AgeCase {
    const char* name;
    int minutes;
    const char* cleanup_age;   // nullptr: not set
    // True when the answer should be a request to submit again (status G), false when the backup's
    // own contents should be sent.
    bool retry_submit;
};

class TrackBackupAge : public TrackTest, public ::testing::WithParamInterface<AgeCase> {};

TEST_P(TrackBackupAge, StaleSubmittedBackupAsksForARetry) {
    const AgeCase& c = GetParam();
    // With nullptr the key stays absent, which is a different case from a value of 0; both are
    // expected to end at sixty minutes.
    if (c.cleanup_age != nullptr) tables_.set("CONFIG", "JOB_CLEANUP_AGE", c.cleanup_age);
    Vars backup = ended_job();
    backup[0].second = "11";   // still a job-started record
    for (auto& [k, v] : backup) {
        // Status 2 is the submitted status this test is about. The new PROCID differs from the 1
        // in the listed record, so the reply tells which of the two it was built from.
        if (k == "JOBSTATUS") v = "2";
        if (k == "PROCID") v = "815";
    }
    tap_.dir().write("BACKUP/0000A_0003.dsect", status_text(backup));
    // Has to follow the write, which gives the file the real current time. STATUS holds no file
    // for this job, so the backup is what the handler finds.
    age("BACKUP/0000A_0003.dsect", c.minutes);

    ASSERT_EQ(track({listed_job("0000A", "3")}), 1) << err_.text;
    ASSERT_TRUE(replied_);
    ASSERT_EQ(reply_.records.size(), 1u);
    auto v = job(0);
    if (c.retry_submit) {
        EXPECT_EQ(reply_.records[0].first, DSECT_TYPE_LONGEX);
        EXPECT_EQ(v["JOBSTATUS"], "G");
        EXPECT_EQ(v["EXITSTATUS"], "N");
        EXPECT_EQ(v["PROCID"], "0");
        // Equal to the starting time of the clock, so the stale backup was answered without the
        // one-second pause that a missing file causes.
        EXPECT_EQ(v["END_TIME"], kNowStamp);
        // The log shows the run number with five digits, while the file name carries four: run 3
        // is 00003 here and 0003 there.
        EXPECT_NE(daily().find("RETRY SUBMIT 0000A 00003"), std::string::npos) << daily();
    } else {
        EXPECT_EQ(reply_.records[0].first, DSECT_TYPE_SHEXIT);
        EXPECT_EQ(v["JOBSTATUS"], "2");
        EXPECT_EQ(v["PROCID"], "815");
        EXPECT_EQ(daily().find("RETRY SUBMIT"), std::string::npos);
    }
}

// The pairs sit one minute either side of the limit: 61 is over sixty, 59 is under it, and 61 is
// again under a configured 120. Exactly sixty is not covered.
INSTANTIATE_TEST_SUITE_P(Ages, TrackBackupAge,
                         ::testing::Values(AgeCase{"SixtyOneMinutesIsStale", 61, nullptr, true},
                                           AgeCase{"FiftyNineMinutesIsSent", 59, nullptr, false},
                                           AgeCase{"ZeroAgeMeansSixty", 61, "0", true},
                                           AgeCase{"OwnAgeHolds", 61, "120", false}),
                         [](const ::testing::TestParamInfo<AgeCase>& info) { return std::string(info.param.name); });

TEST_F(TrackTest, AnEndedJobIsAnsweredFromItsStatusFileAsItStands) {
    tap_.dir().write("STATUS/0000A_0003.dsect", status_text(ended_job()));
    ASSERT_EQ(track({listed_job("0000A", "3")}), 1) << err_.text;
    ASSERT_TRUE(replied_);
    EXPECT_EQ(reply_.mid, "D");
    EXPECT_EQ(reply_.last, "L");
    EXPECT_EQ(reply_.siid, "100001200005");
    ASSERT_EQ(reply_.records.size(), 1u);
    EXPECT_EQ(reply_.records[0].first, DSECT_TYPE_LONGEX);
    auto v = job(0);
    EXPECT_EQ(v["JOBSTATUS"], "E");
    // The request listed PROCID 1 and status S, so 4711 and E can only have come from the status
    // file.
    EXPECT_EQ(v["PROCID"], "4711");
    EXPECT_EQ(v["EXITMSG"], "done");
}

TEST_F(TrackTest, MissingIdentityAndStartAreFilledIn) {
    // PROCID and START_TIME are left out on purpose; the handler has to supply 99999 and the
    // current time for them.
    Vars started = {{"DSECT_TYPE", "11"}, {"TASKTYPE", "B"}, {"ORDERNO", "0000A"}, {"RUNNO", "3"},
                    {"JOBSTATUS", "S"},   {"DSECT_SETVAR_COUNT", "0"}};
    tap_.dir().write("STATUS/0000A_0003.dsect", status_text(started));
    ASSERT_EQ(track({listed_job("0000A", "3")}), 1) << err_.text;
    auto v = job(0);
    EXPECT_EQ(v["PROCID"], "99999");
    EXPECT_EQ(v["START_TIME"], kNowStamp);
}

TEST_F(TrackTest, OnlyTheFirstRunOfAutoeditsIsLeftOut) {
    // The input autoedits follow the first entries; those the job set come later.
    Vars vars = {{"DSECT_TYPE", "7"}, {"%%X", "in1"}, {"%%Y", "in2"}};
    Vars rest = ended_job();
    // Starts at the second entry because DSECT_TYPE is already in front. The result is type, X and
    // Y, the job's own entries, then Z, so the two groups of autoedits are separated by ordinary
    // keys.
    vars.insert(vars.end(), rest.begin() + 1, rest.end());
    vars.push_back({"%%Z", "set"});
    tap_.dir().write("STATUS/0000A_0003.dsect", status_text(vars));
    ASSERT_EQ(track({listed_job("0000A", "3")}), 1) << err_.text;
    auto v = job(0);
    EXPECT_EQ(v["JOBSTATUS"], "E");
    EXPECT_EQ(v["PROCID"], "4711");
    // Checked with count, because the index operator would insert an empty entry and could not
    // tell a missing variable from an empty one.
    EXPECT_EQ(v.count("%%X"), 0u);
    EXPECT_EQ(v.count("%%Y"), 0u);
    EXPECT_EQ(v["%%Z"], "set");
}

TEST_F(TrackTest, AMissingFileIsRetriedOnceASecondLaterThenAsksForARetry) {
    ASSERT_EQ(track({listed_job("0000B", "12")}), 1) << err_.text;
    // One pause of a second between two attempts; there is no second pause after the last attempt.
    EXPECT_EQ(clock_->slept_ms(), 1000);
    auto v = job(0);
    EXPECT_EQ(reply_.records[0].first, DSECT_TYPE_LONGEX);
    EXPECT_EQ(v["JOBSTATUS"], "G");
    EXPECT_EQ(v["ORDERNO"], "0000B");
    EXPECT_EQ(v["END_TIME"], "20231114221321");   // now, after the pause
    EXPECT_NE(daily().find("RETRY SUBMIT 0000B 00012"), std::string::npos) << daily();
}

TEST_F(TrackTest, NoAttemptsMeansEveryJobIsAskedForAgain) {
    // With zero attempts the status file written below is not consulted: job 0000A is answered
    // with G although its file says E, and no time is spent sleeping.
    tables_.set("CONFIG", "JOB_TRACK_MAX_RETRY", "0");
    tap_.dir().write("STATUS/0000A_0003.dsect", status_text(ended_job()));
    ASSERT_EQ(track({listed_job("0000A", "3"), listed_job("0000C", "1")}), 1) << err_.text;
    ASSERT_EQ(reply_.records.size(), 2u);
    EXPECT_EQ(job(0)["JOBSTATUS"], "G");
    EXPECT_EQ(job(1)["JOBSTATUS"], "G");
    EXPECT_EQ(clock_->slept_ms(), 0);
}

TEST_F(TrackTest, AnOrderNumberThatCannotNameAFileGoesBackAsReceived) {
    // A path separator in the order number must not reach the file layer.
    ASSERT_EQ(track({listed_job("..\\0A", "3"), listed_job("0000A", "3")}), 1) << err_.text;
    ASSERT_EQ(reply_.records.size(), 2u);
    auto v = job(0);
    EXPECT_EQ(reply_.records[0].first, DSECT_TYPE_SHEXIT);
    EXPECT_EQ(v["JOBSTATUS"], "S");
    // PROCID 1 and status S are the values listed_job() put in, so the record went back unchanged.
    EXPECT_EQ(v["PROCID"], "1");
    EXPECT_TRUE(tap_.contains("Corrupted DSECT orderno=..\\0A"));
    EXPECT_EQ(daily().find("RETRY SUBMIT ..\\0A"), std::string::npos);
    EXPECT_EQ(job(1)["JOBSTATUS"], "G");   // the good one is still answered
}

TEST_F(TrackTest, AnEmptyListGetsAHeaderOnly) {
    ASSERT_EQ(track({}), 1) << err_.text;
    ASSERT_TRUE(replied_);
    EXPECT_TRUE(reply_.header_ok);
    EXPECT_TRUE(reply_.records.empty());
}

// ---- Malformed requests ------------------------------------------------------------------------

TEST_F(TrackTest, ARequestWithoutItsListFailsNamingIt) {
    // Built by hand because track() always adds a list, even an empty one. The count of 1 is
    // present, so the missing list is the sole reason for the failure.
    DSECT d = agreq::record(DSECT_TYPE_TRACK, {{"DSECT_TRACK_COUNT", "00001"}});
    DSECT_HEADER h = agreq::header();
    EXPECT_EQ(AG_TRACE_handle_request(&h, &d, &session_, &err_), 2);
    DSECT_ONE_delete(&d);
    EXPECT_STREQ(err_.text, "DSECT_TRACK_LIST value not found");
    EXPECT_FALSE(peer_.read(&reply_, 100));
}

TEST_F(TrackTest, AListShorterThanItsCountFailsWithAClearError) {
    std::string job_text = listed_job("0000A", "3");
    // Cuts the end off the only record while the count below still says 1, so the data runs out in
    // the middle of the record. The whole request fails then, with no partial reply.
    job_text.resize(job_text.size() - 4);
    EXPECT_EQ(track({job_text}, 1), 2);
    EXPECT_FALSE(replied_);
    EXPECT_NE(std::string(err_.text).find("Corrupted DSECT_TRACK_LIST"), std::string::npos) << err_.text;
}

// ---- QRNSHOST follows the tracking server ------------------------------------------------------

TEST_F(TrackTest, APermittedNewServerBecomesQrnshost) {
    // Permitted hosts are separated by a bar. The request comes from newsrv, which differs from
    // the stored qrnsrv and is on the list, so the setting is replaced and the change logged.
    tables_.set("CONFIG", "QRNPERMHOSTS", "qrnsrv|newsrv");
    ASSERT_EQ(track({}, 0, "newsrv"), 1) << err_.text;
    EXPECT_TRUE(replied_);
    EXPECT_EQ(config("QRNSHOST"), "newsrv");
    EXPECT_NE(daily().find("QRNSHOST qrnsrv CHANGED TO newsrv"), std::string::npos) << daily();
}

TEST_F(TrackTest, AServerNotPermittedIsRefusedAndQrnshostKept) {
    tables_.set("CONFIG", "QRNPERMHOSTS", "qrnsrv");
    EXPECT_EQ(track({}, 0, "rogue"), 2);
    EXPECT_FALSE(replied_);
    EXPECT_NE(std::string(err_.text).find("Host 'rogue' is not authorized"), std::string::npos) << err_.text;
    // The refusal must come before the setting is touched, so the old server is still stored.
    EXPECT_EQ(config("QRNSHOST"), "qrnsrv");
}

struct JavaCase {
    const char* name;
    std::string answer;
    int rc;
    const char* qrnshost;
};

class TrackJavaAddress : public TrackTest, public ::testing::WithParamInterface<JavaCase> {};

TEST_P(TrackJavaAddress, IpModeAsksTheJavaProcessForTheServerAddress) {
    const JavaCase& c = GetParam();
    JavaDouble java(JavaDouble::Behaviour::answer_and_close, c.answer);
    // The double listens on a port of its own choosing, so the configuration has to be given that
    // port before the handler runs.
    tables_.set("JAVACONF", "QRN.AGENT.JAVA.PORT", java.port_text());
    tables_.set("CONFIG", "QRNS_ADDR_MODE", "ip");
    tables_.set("CONFIG", "JAVA_AR", "Y");
    EXPECT_EQ(track({}, 0), c.rc) << err_.text;
    ASSERT_EQ(java.requests().size(), 1u);
    // Searching backwards from position 0 can only match at the very start, so this checks the
    // beginning of the request line. The blank at the end makes sure the path stops after the id.
    EXPECT_EQ(java.requests()[0].rfind("GET /ar/route/source_ip_by_siid/100001200005 ", 0), 0u) << java.requests()[0];
    EXPECT_EQ(config("QRNSHOST"), c.qrnshost);
    if (c.rc != 1) {
        EXPECT_STREQ(err_.text, "AG_TRACE_handle_request: Unable to get Server IP addres");
    }
    EXPECT_EQ(replied_, c.rc == 1);
}

// In the first answer the body is 11 characters plus the line end, 13 in all, and the stored host
// must not include that line end. The last answer does carry an address, but its 404 status makes
// it unusable, so the old host stays.
INSTANTIATE_TEST_SUITE_P(
    Answers, TrackJavaAddress,
    ::testing::Values(JavaCase{"AddressTaken", "HTTP/1.1 200 OK\r\nContent-Length: 13\r\n\r\nIP=10.2.3.4\r\n", 1,
                               "10.2.3.4"},
                      JavaCase{"NoAddressFails", "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok", 2, "qrnsrv"},
                      JavaCase{"NotOkFails", "HTTP/1.1 404 Not Found\r\nContent-Length: 7\r\n\r\nIP=1.2.3.4", 2,
                               "qrnsrv"}),
    [](const ::testing::TestParamInfo<JavaCase>& info) { return std::string(info.param.name); });

// ---- Multi-tracker mode: the workers' lock files -----------------------------------------------

TEST_F(TrackTest, AJobAWorkerHoldsIsLeftOutAndTheOthersAnswered) {
    tables_.set("CONFIG", "MULTITRACK_ENABLED", "Y");
    tap_.dir().write("STATUS/0000A_0003.dsect", status_text(ended_job()));
    tap_.dir().write("STATUS/0000D_0001.dsect", status_text(ended_job("0000D", "1")));
    fd_reg* worker = nullptr;
    // The test plays the worker and holds the lock from this same process. That works because the
    // lock excludes other openings of the file, not just other processes.
    ASSERT_EQ(AG_TRACE_job_lock("0000A_0003.dsect", "ATW001|4242", &worker), 1);

    ASSERT_EQ(track({listed_job("0000A", "3"), listed_job("0000D", "1")}), 1) << err_.text;
    // The held job is missing from the reply altogether; it is not turned into a request to submit
    // again.
    ASSERT_EQ(reply_.records.size(), 1u);
    EXPECT_EQ(job(0)["ORDERNO"], "0000D");
    EXPECT_EQ(clock_->slept_ms(), 1000);   // two attempts at the held job
    EXPECT_TRUE(tap_.contains("track-all procedure couldn't lock file: 0000A_0003.dsect"));
    EXPECT_FALSE(tap_.dir().exists("LOCKS/0000D_0001.dsect.lock"));   // the free job's lock was released

    EXPECT_EQ(AG_TRACE_job_unlock("0000A_0003.dsect", &worker), 1);
    EXPECT_FALSE(tap_.dir().exists("LOCKS/0000A_0003.dsect.lock"));
}

TEST_F(TrackTest, ALockFileLeftByAWorkerThatDiedIsTakenOver) {
    tables_.set("CONFIG", "MULTITRACK_ENABLED", "Y");
    tap_.dir().write("STATUS/0000A_0003.dsect", status_text(ended_job()));
    // The owner text ends in a zero byte, as the lock routine writes it. Nobody has the file open,
    // so the name left in it does not keep the job from being taken.
    tap_.dir().write("LOCKS/0000A_0003.dsect.lock", std::string("ATW007|99999") + '\0');
    ASSERT_EQ(track({listed_job("0000A", "3")}), 1) << err_.text;
    ASSERT_EQ(reply_.records.size(), 1u);
    EXPECT_EQ(job(0)["JOBSTATUS"], "E");
    EXPECT_FALSE(tap_.dir().exists("LOCKS/0000A_0003.dsect.lock"));
}

TEST_F(TrackTest, ALockWritesItsOwnerAndATerminatorWithoutTruncating) {
    tap_.dir().write("LOCKS/j.dsect.lock", "ATW012|1234567890");
    fd_reg* lock = nullptr;
    ASSERT_EQ(AG_TRACE_job_lock("j.dsect", "ATW3|42", &lock), 1);
    // The new owner takes 7 bytes and the terminator 1, so the first 8 of the old 17 bytes are
    // replaced and 234567890 remains behind. Readers must therefore stop at the zero byte.
    EXPECT_EQ(tap_.dir().read("LOCKS/j.dsect.lock"), std::string("ATW3|42") + '\0' + "234567890");

    // A second open of the same file, in this very process, finds it held.
    fd_reg* other = nullptr;
    // 8 means that somebody else holds the lock, as opposed to 2 for a name that is refused.
    EXPECT_EQ(AG_TRACE_job_lock("j.dsect", "ATW4|43", &other), 8);
    EXPECT_EQ(other, nullptr);

    EXPECT_EQ(AG_TRACE_job_unlock("j.dsect", &lock), 1);
    EXPECT_EQ(lock, nullptr);
    EXPECT_FALSE(tap_.dir().exists("LOCKS/j.dsect.lock"));
    EXPECT_EQ(AG_TRACE_job_unlock("j.dsect", &lock), 1);   // nothing held: nothing to do
}

// Takers on threads of one process exclude each other (a lock of the process would let them all
// in), and a release that deletes the lock file never leaves a second holder behind.
TEST_F(TrackTest, ThreeTakersNeverHoldOneJobAtOnce) {
    std::atomic<int> holders{0};
    std::atomic<int> overlaps{0};
    std::atomic<int> taken{0};
    auto taker = [&](int id) {
        const std::string owner = "ATW00" + std::to_string(id) + "|" + std::to_string(id);
        for (int i = 0; i < 3000; ++i) {
            fd_reg* lock = nullptr;
            const int rc = AG_TRACE_job_lock("race.dsect", owner.c_str(), &lock);
            // The lock call does not wait for the holder, so a busy lock just costs this taker one
            // of its 3000 rounds.
            if (rc != 1) continue;
            // fetch_add returns the value before the addition, so anything but 0 means another
            // taker was inside at that moment.
            if (holders.fetch_add(1) != 0) overlaps.fetch_add(1);
            taken.fetch_add(1);
            // Gives the other threads a chance to run while the lock is held, which makes an
            // overlap more likely to be noticed.
            std::this_thread::yield();
            // Must come before the unlock. The other way round, the next taker could get the lock
            // while this one was still counted, and a false overlap would be recorded.
            holders.fetch_sub(1);
            AG_TRACE_job_unlock("race.dsect", &lock);
        }
    };
    std::vector<std::thread> threads;
    for (int id = 1; id <= 3; ++id) threads.emplace_back(taker, id);
    for (std::thread& t : threads) t.join();
    EXPECT_EQ(overlaps.load(), 0);
    // Without this the test would also pass if no taker ever got the lock.
    EXPECT_GT(taken.load(), 0);
    EXPECT_FALSE(tap_.dir().exists("LOCKS/race.dsect.lock"));
}

TEST_F(TrackTest, ALockFileNameCannotLeaveTheLocksFolder) {
    fd_reg* lock = nullptr;
    // Both kinds of separator, the empty name and the parent folder are refused with 2, and no
    // lock handle is given out.
    for (const char* name : {"../x.dsect", "a\\b.dsect", "", ".."}) {
        EXPECT_EQ(AG_TRACE_job_lock(name, "ATW1|1", &lock), 2) << name;
        EXPECT_EQ(lock, nullptr);
    }
}

}  // namespace
