// Messages the agent starts: utility requests (against the scheduler-server double), pings,
// utility responses, job-started and job-ended messages with their unavailability records, and
// the defaults of the agent-core services they use.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "runtime/core/gm_param.h"
#include "runtime/dsect/ag_dsect.h"
#include "runtime/dsect/ag_dsect_msg.h"
#include "runtime/os/os_proc.h"
#include "tests/dsect/appl_test_util.h"
#include "tests/dsect/read_back_util.h"
#include "tests/dsect/session_test_util.h"

namespace {

using appltest::Params;
using dsect_test::read_back;
using dsect_test::ReadBack;
using dsect_test::SessionFixture;
using testsupport::SchedServerDouble;
using testsupport::SchedStep;
namespace wire = testsupport::sched_wire;

// ---------------------------------------------------------------- utility request on the wire

class DsectRequestWire : public SessionFixture {};

// The zeroed ctx is the state of the exchange. The first pack fills its siid and moves seq to 1;
// the second pack works on the same ctx, keeps the siid and moves seq to 2. A fresh ctx for the
// second request would lose both.
TEST_F(DsectRequestWire, UtilityRequestsOfOneExchangeShareTheRequestId) {
    // The double plays its steps in this order: it takes two messages and only then answers. The
    // test therefore has to write both requests before it reads the reply.
    SchedServerDouble server({SchedStep::read(), SchedStep::read(), SchedStep::utilresp(3, "Ended")});
    connect(server);
    DSECT_HEADER ctx{};
    unsigned count = 0;
    DSECT_MSG msg;
    // The flag before the text is 1 for the request that opens the exchange and 0 for the one that
    // follows it, while ctx and count are passed on from call to call.
    ASSERT_EQ(AG_DSECT_pack_util_dsect(&ctx, " ", &count, 1, "ORDER -memname J1", &msg), 1);
    ASSERT_EQ(AG_DSECT_comm_message_write(&session, &msg), 1);
    // The same msg is packed again below, so the text built for the first request is released
    // before that.
    AG_DSECT_message_delete(&msg);
    // The siid is copied out before the second pack. Comparing against ctx.siid afterwards would
    // not show a siid that changed between the two requests.
    const std::string first_siid = ctx.siid;
    ASSERT_EQ(AG_DSECT_pack_util_dsect(&ctx, "L", &count, 0, "-odate 20231114", &msg), 1);
    ASSERT_EQ(AG_DSECT_comm_message_write(&session, &msg), 1);
    AG_DSECT_message_delete(&msg);

    DSECT_MSG reply;
    ASSERT_EQ(AG_DSECT_comm_message_read(&session, &reply), 1);
    ReadBack back = read_back(reply);
    AG_DSECT_message_delete(&reply);
    // The double must have finished its steps before its list of received messages is complete, so
    // join comes before received().
    server.join();

    const auto got = server.received();
    // An ASSERT, because the loop below indexes two elements; with fewer messages it would read
    // past the end.
    ASSERT_EQ(got.size(), 2u);
    for (int i = 0; i < 2; ++i) {
        EXPECT_EQ(got[i].appid, "CM");
        EXPECT_EQ(got[i].sid, "U ");
        EXPECT_EQ(got[i].mid, "R");
        EXPECT_EQ(got[i].version, "13");
        EXPECT_EQ(got[i].qrnhost, "qrnsrv");
        EXPECT_EQ(got[i].agent_name, "agentA");
        EXPECT_EQ(got[i].siid, first_siid);
        // The sequence number starts at 1 within the exchange, so message 0 carries 1 and message
        // 1 carries 2.
        EXPECT_EQ(got[i].seq, i + 1);
        EXPECT_EQ(got[i].first_type(), DSECT_TYPE_UTILACT);
    }
    // The last field goes out as the caller passed it: a blank on the first request, L on the
    // closing one.
    EXPECT_EQ(got[0].last, " ");
    EXPECT_EQ(got[1].last, "L");
    EXPECT_EQ(first_siid.size(), 12u);
    // UTILACT: USER and HOSTNAME as DF_VAR2, TEXT as DF_VAR5.
    const std::string user = OS_PROC_get_user_name();
    // The comparison skips the record's first six characters. After them each value follows its
    // own length: two digits for a DF_VAR2, so agentA gives 06agentA, and five digits for a
    // DF_VAR5, so the 15 characters of the text give 00015. The user name is asked from the system
    // because it differs between machines.
    EXPECT_EQ(got[1].records[0].second.substr(6), wire::var(user, 2) + "06agentA" + "00015-odate 20231114");
    // Both counters are moved by the pack calls, once for each request, and not by the writes.
    EXPECT_EQ(ctx.seq, 2);
    EXPECT_EQ(count, 2u);

    ASSERT_EQ(back.records.size(), 2u);
    EXPECT_EQ(back.records[0].first, DSECT_TYPE_UTILRESP);
    // The double was told utilresp(3, "Ended"): the 3 comes back as the text "3" in EXITCODE, and
    // the text arrives in a second record.
    EXPECT_EQ(back.records[0].second["EXITSTATUS"], "E");
    EXPECT_EQ(back.records[0].second["EXITCODE"], "3");
    EXPECT_EQ(back.records[1].second["TEXT"], "Ended");
    // The reply goes on with the numbering of the exchange, so after the requests 1 and 2 it
    // carries 3.
    EXPECT_EQ(back.header.seq, 3);
}

// A ping starts an exchange of its own: pack sets a new siid in ctx and puts seq back to 1,
// whatever ctx held before.
TEST_F(DsectRequestWire, PingGoesOutWithTheAgentVersion) {
    params.set("CONFIG", "FIX_NUMBER", "9.0.18.100");
    SchedServerDouble server({SchedStep::read()});
    connect(server);
    DSECT_HEADER ctx{};
    // A value left from an earlier exchange; the checks for seq 1 below would prove little if it
    // started at 0.
    ctx.seq = 5;
    DSECT_MSG msg;
    ASSERT_EQ(AG_DSECT_pack_ping_dsect(&ctx, &msg), 1);
    ASSERT_EQ(AG_DSECT_comm_message_write(&session, &msg), 1);
    AG_DSECT_message_delete(&msg);
    server.join();
    const auto got = server.received();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].sid, "P ");
    EXPECT_EQ(got[0].mid, "R");
    EXPECT_EQ(got[0].last, "T");
    EXPECT_EQ(got[0].seq, 1);
    EXPECT_EQ(got[0].siid, ctx.siid);
    EXPECT_EQ(ctx.seq, 1);
    ASSERT_EQ(got[0].records.size(), 2u);
    EXPECT_EQ(got[0].records[0].second, "090000");
    // GENERAL_PARAM: name and value as DF_VAR4.
    EXPECT_EQ(got[0].records[1].second, wire::record(28, "0013Agent version" "00080.18.100"));
}

// ---------------------------------------------------------------- builders

class DsectRequest : public SessionFixture {};

// One setting of the two configuration numbers, with the version the ping must then carry. An
// empty version means that the record is still sent, with an empty value.
struct VersionCase {
    const char* name;
    const char* fix_number;   // nullptr: missing
    const char* fd_number;
    const char* version;
    // An empty string means that no trace line is checked for the case.
    const char* trace;
};

class DsectPingVersion : public DsectRequest, public ::testing::WithParamInterface<VersionCase> {};

// A number is set only when the case has one, because a parameter that is missing and one that is
// present with the value "0" are separate cases. The pack must return 1 in each of them: a version
// that can't be found doesn't stop the ping.
TEST_P(DsectPingVersion, AgentVersionIsTheTextAfterTheFirstPeriod) {
    const VersionCase& c = GetParam();
    if (c.fix_number != nullptr) params.set("CONFIG", "FIX_NUMBER", c.fix_number);
    if (c.fd_number != nullptr) params.set("CONFIG", "FD_NUMBER", c.fd_number);
    DSECT_HEADER ctx{};
    DSECT_MSG msg;
    ASSERT_EQ(AG_DSECT_pack_ping_dsect(&ctx, &msg), 1);
    ReadBack back = read_back(msg);
    AG_DSECT_message_delete(&msg);
    ASSERT_EQ(back.records.size(), 2u);
    EXPECT_EQ(back.records[1].second["DSECT_VARIABLE_NAME"], "Agent version");
    EXPECT_EQ(back.records[1].second["DSECT_VARIABLE_VALUE"], c.version);
    if (c.trace[0] != '\0') {
        EXPECT_TRUE(tap.contains(c.trace));
    }
}

INSTANTIATE_TEST_SUITE_P(
    Numbers, DsectPingVersion,
    ::testing::Values(VersionCase{"FixNumber", "9.0.18.100", "8.1", "0.18.100", "Extracted Agent version: '0.18.100'"},
                      VersionCase{"FixZeroFdWithoutPeriod", "0", "900", "", "Wrong agent version format: '900'"},
                      VersionCase{"FdNumber", nullptr, "8.1.2", "1.2", ""},
                      VersionCase{"Neither", nullptr, nullptr, "", "Cannot obtain agent version"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(DsectRequest, PingLastFollowsTheProtocolVersionAndTheAgentNameTheEnvironment) {
    struct {
        const char* version;
        const char* last;
    } cases[] = {{"14", "L"}, {"13", "T"}};
    // Protocol version 14 closes the ping with L and version 13 with T. The host in the header is
    // the one passed to the call, not the configured one.
    for (const auto& c : cases) {
        DSECT_HEADER ctx{};
        DSECT_MSG msg;
        ASSERT_EQ(AG_DSECT_pack_spec_ping_dsect(&ctx, &msg, "srvB", "1.2", c.version), 1);
        ReadBack back = read_back(msg);
        EXPECT_STREQ(back.header.last, c.last) << c.version;
        EXPECT_STREQ(back.header.qrnhost, "srvB");
        EXPECT_STREQ(back.header.agent_name, "agentA");
        AG_DSECT_message_delete(&msg);
    }
    ::setenv("AGENT_NAME_AT_QRN", "agentFromEnv", 1);
    DSECT_HEADER ctx{};
    DSECT_MSG msg;
    ASSERT_EQ(AG_DSECT_pack_spec_ping_dsect(&ctx, &msg, "srvB", "1.2", "13"), 1);
    ::unsetenv("AGENT_NAME_AT_QRN");
    // The environment variable is unset by now. The name was copied into the message during the
    // pack, so it is still agentFromEnv here, in place of the configured agentA.
    EXPECT_STREQ(read_back(msg).header.agent_name, "agentFromEnv");
    AG_DSECT_message_delete(&msg);
}

// Without QRNSHOST the three builders return 6 and leave the caller's state as it was: seq stays
// 4, count stays 0 and msg has no text, so there is nothing to delete. A caller can repeat the
// call with the same ctx once the host is configured.
TEST_F(DsectRequest, MissingServerHostBuildsNothing) {
    params.erase("CONFIG", "QRNSHOST");
    DSECT_HEADER ctx{};
    ctx.seq = 4;
    unsigned count = 0;
    DSECT_MSG msg;
    EXPECT_EQ(AG_DSECT_pack_util_dsect(&ctx, "L", &count, 1, "text", &msg), 6);
    EXPECT_EQ(AG_DSECT_pack_ping_dsect(&ctx, &msg), 6);
    EXPECT_EQ(AG_DSECT_pack_utilresp_dsect(&ctx, &msg, "E", "0", "text"), 6);
    EXPECT_EQ(msg.text, nullptr);
    EXPECT_EQ(ctx.seq, 4);
    EXPECT_EQ(count, 0u);
}

// A utility response is numbered like a ping: it starts at 1 and overwrites the 9 that ctx held.
// Without PROTOCOL_VERSION the header carries 01, and last is T as it is for version 13.
TEST_F(DsectRequest, VersionDefaultsTo01AndUtilityResponseCarriesStatusAndText) {
    params.erase("CONFIG", "PROTOCOL_VERSION");
    DSECT_HEADER ctx{};
    ctx.seq = 9;
    DSECT_MSG msg;
    ASSERT_EQ(AG_DSECT_pack_utilresp_dsect(&ctx, &msg, "E", "12", "done"), 1);
    ReadBack back = read_back(msg);
    AG_DSECT_message_delete(&msg);
    EXPECT_STREQ(back.header.version, "01");
    EXPECT_STREQ(back.header.sid, "P ");
    EXPECT_STREQ(back.header.last, "T");
    EXPECT_EQ(back.header.seq, 1);
    EXPECT_EQ(ctx.seq, 1);
    ASSERT_EQ(back.records.size(), 2u);
    EXPECT_EQ(back.records[0].first, DSECT_TYPE_UTILRESP);
    EXPECT_EQ(back.records[0].second["EXITCODE"], "12");
    EXPECT_EQ(back.records[1].second["TEXT"], "done");
}

// ---------------------------------------------------------------- job-started and job-ended messages

// Recording fakes of the agent-core services.
struct AgentFakes {
    // The hooks are plain function pointers with no argument for an object, so what the fakes
    // record and return has to be static.
    static inline std::vector<std::string> validated;
    static inline std::vector<AvStatAccountRecord> recorded;
    static inline std::vector<unsigned> statuses;
    // What validate returns: 1 for a type the agent serves; the unserved case below uses 2.
    static inline int served = 1;
    // What record returns; with a value other than 1 it also leaves the caller's record unchanged.
    static inline int record_rc = 1;
    // Static members outlive a test, so the fixture calls this before each one; otherwise the
    // counts of recorded accounts would add up from test to test.
    static void reset() {
        validated.clear();
        recorded.clear();
        statuses.clear();
        served = 1;
        record_rc = 1;
    }
    static int validate(const char* type, int) {
        validated.push_back(type);
        return served;
    }
    // Rewrites the error id as the availability files show it: type's first three characters
    // and the id in four digits.
    static int record(char* rec, unsigned status) {
        // The record is copied before anything is written. The copy keeps the error id as it was
        // handed over, for the checks, and it is the source of the new id below: formatting
        // error_id from itself would read and write the same buffer.
        AvStatAccountRecord r;
        std::memcpy(&r, rec, sizeof r);
        recorded.push_back(r);
        statuses.push_back(status);
        if (record_rc == 1) {
            // Type SAP and id 17 become SAP0017. The result goes back through the caller's buffer,
            // which is how the rewritten id gets into the message.
            auto* out = reinterpret_cast<AvStatAccountRecord*>(rec);
            std::snprintf(out->error_id, sizeof out->error_id, "%.3s%04u", r.appl_type,
                          static_cast<unsigned>(std::strtoul(r.error_id, nullptr, 10)));
        }
        return record_rc;
    }
};

class DsectJobMessage : public SessionFixture {
protected:
    // Each test starts from a complete job-started message, DSECT_TYPE 11, whose header fields
    // come from the same list as the job's variables. OWNER is left out on purpose: the account
    // tests add it themselves, and one case needs it missing.
    DsectJobMessage() {
        AgentFakes::reset();
        AG_DSECT_AGENT_HOOKS hooks{};
        hooks.validate_appltype = AgentFakes::validate;
        hooks.set_account_status = AgentFakes::record;
        // From here on pack reaches the fakes instead of the agent's own type check and
        // availability files.
        AG_DSECT_set_agent_hooks(&hooks);
        for (const auto& [k, v] : std::vector<std::pair<std::string, std::string>>{
                 {DSECT_HEADER_KEY_VERSION, "13"}, {DSECT_HEADER_KEY_APPID, "CM"}, {DSECT_HEADER_KEY_SID, "Q "},
                 {DSECT_HEADER_KEY_MID, "D"}, {DSECT_HEADER_KEY_LAST, "L"}, {DSECT_HEADER_KEY_SIID, "100001200077"},
                 {DSECT_HEADER_KEY_SEQ, "4"}, {DSECT_HEADER_KEY_AGENT_NAME, "agentA"},
                 {DSECT_HEADER_KEY_QRNS_HOSTNAME, "qrnsrv"}, {DSECT_HEADER_KEY_APPL_TYPE, "SAP"},
                 {DSECT_HEADER_KEY_APPL_VERSION, "1.0"}, {"DSECT_TYPE", "11"}, {"PROCID", "1234"},
                 {"TASKTYPE", "C"}, {"ORDERNO", "0001a"}, {"RUNNO", "42"}, {"JOBSTATUS", "E"},
                 {"END_TIME", "20231114221320"}, {"START_TIME", "20231114221320"},
                 {"TARGET_MACHINE", "hostR"}})
            job.add(k, v);
    }

    // The message's record types and, per general parameter, "NAME=VALUE".
    static std::vector<std::string> summary(const ReadBack& back) {
        std::vector<std::string> out;
        for (const auto& [type, vars] : back.records) {
            // The bound map is const and operator[] is not, so the lookups work on a copy.
            auto v = vars;
            if (type == DSECT_TYPE_GENERAL_PARAM) {
                out.push_back(v["DSECT_VARIABLE_NAME"] + "=" + v["DSECT_VARIABLE_VALUE"]);
            } else if (type == DSECT_TYPE_GNRLDTA) {
                // The count is the number of general parameters that follow: CM_AV_STAT/005 stands
                // before five of them, RH_AV_STAT/002 before two.
                out.push_back(v["DSECT_GNRLDTA_SUBJECT"] + "/" + v["DSECT_GNRLDTA_COUNT"]);
            } else {
                out.push_back("type " + std::to_string(type));
            }
        }
        return out;
    }

    // Returns the message already parsed and released, so callers have nothing to free. The check
    // is an EXPECT because an ASSERT can't be used in a function that returns a value.
    ReadBack pack(UnavError* unav, int gen_siid = 0) {
        DSECT_MSG msg;
        EXPECT_EQ(AG_DSECT_pack_dsect(&job.list, &msg, gen_siid, unav), 1);
        ReadBack back = read_back(msg);
        AG_DSECT_message_delete(&msg);
        return back;
    }

    // The context decides which records are added: 1 and 2 report the remote host, 3 and 4 the
    // account, and 0 is not a known value. The error id and text are the same for each context.
    static UnavError unav(int context) {
        UnavError u{};
        u.error_id = 17;
        std::snprintf(u.error_text, sizeof u.error_text, "%s", "logon failed");
        u.unavContext = context;
        return u;
    }

    // Replaces the job's parameter (the list keeps the first entry of a key).
    void set(const std::string& key, const std::string& value) {
        ASSERT_EQ(GM_PARAM_list_set(&job.list, key.c_str(), value.c_str()), 1);
    }

    Params job{};
};

using Strings = std::vector<std::string>;
// The records expected when the account was recorded: ERRID is the id as the fake rewrote it,
// SAP0017. Where recording is skipped or fails, the plain 17 is sent instead.
const Strings kAccount = {"type 11", "CM_AV_STAT/005", "APPLIC_TYPE=SAP", "ACC_NAME=sapuser", "AV_STAT=U",
                          "ERRID=SAP0017", "ERRMSG=logon failed"};

TEST_F(DsectJobMessage, HeaderComesFromTheParameters) {
    ReadBack back = pack(nullptr);
    EXPECT_STREQ(back.header.sid, "Q ");
    EXPECT_STREQ(back.header.siid, "100001200077");
    // The header continues the numbering found in the list: DSECT_HEADER_KEY_SEQ is 4, so the
    // message goes out as 5.
    EXPECT_EQ(back.header.seq, 5);
    EXPECT_STREQ(back.header.appl_type, "SAP");
    EXPECT_EQ(summary(back), Strings{"type 11"});
    // With gen_siid set to 1 the siid of the parameters is not used and the message gets another
    // one.
    back = pack(nullptr, 1);
    EXPECT_STRNE(back.header.siid, "100001200077");
}

// A header field is its key's first entry; a missing one is the list's last DEFAULT entry.
TEST_F(DsectJobMessage, HeaderTakesTheFirstEntryOfAKeyAndElseTheLastDefault) {
    // The list is rebuilt without the SID and SEQ keys so that these two fields have to fall back
    // to DEFAULT. Keys and values are copied to strings first, because clearing the list ends the
    // life of its entries.
    std::vector<std::pair<std::string, std::string>> entries;
    for (ULVLIST_node* n = job.list.head; n != nullptr; n = n->next) {
        const std::string key = GM_PARAM_entry_key(n->data);
        if (key != DSECT_HEADER_KEY_SID && key != DSECT_HEADER_KEY_SEQ)
            entries.emplace_back(key, GM_PARAM_entry_value(n->data));
    }
    ULVLIST_clear(&job.list);
    ULVLIST_init(&job.list);
    job.add("DEFAULT", "3");
    for (const auto& [k, v] : entries) job.add(k, v);
    // A second siid behind the first one; the header must not take it.
    job.add(DSECT_HEADER_KEY_SIID, "999999999999");
    job.add("DEFAULT", "7");
    ReadBack back = pack(nullptr);
    EXPECT_STREQ(back.header.siid, "100001200077");
    EXPECT_STREQ(back.header.sid, "7 ");   // the field is blank-padded
    // The missing SEQ takes the last DEFAULT, 7 and not 3, and is then raised by one like a value
    // of its own.
    EXPECT_EQ(back.header.seq, 8);
    EXPECT_STREQ(back.header.appl_type, "SAP");
}

TEST_F(DsectJobMessage, RemoteHostUnavailable) {
    // The two contexts give the same records. The host name is the job's TARGET_MACHINE, and
    // nothing is handed to the account recording.
    for (int context : {1, 2}) {
        UnavError u = unav(context);
        EXPECT_EQ(summary(pack(&u)), (Strings{"type 11", "RH_AV_STAT/002", "NAME=hostR", "AV_STAT=U"}));
    }
    EXPECT_TRUE(AgentFakes::recorded.empty());
}

// For an account, pack asks the validate hook about the type, passes a filled record with status 1
// to the recording hook, and builds the message's parameters from the record it gets back.
TEST_F(DsectJobMessage, AccountUnavailableIsRecordedAndReported) {
    job.add("OWNER", "sapuser");
    UnavError u = unav(3);
    EXPECT_EQ(summary(pack(&u)), kAccount);
    ASSERT_EQ(AgentFakes::recorded.size(), 1u);
    EXPECT_EQ(AgentFakes::statuses[0], 1u);
    EXPECT_STREQ(AgentFakes::recorded[0].appl_type, "SAP");
    EXPECT_STREQ(AgentFakes::recorded[0].account, "sapuser");
    // The hook receives the plain id 17; SAP0017 in the message exists only after the fake has
    // rewritten the record.
    EXPECT_STREQ(AgentFakes::recorded[0].error_id, "17");
    EXPECT_STREQ(AgentFakes::recorded[0].error_text, "logon failed");
    EXPECT_EQ(AgentFakes::validated, Strings{"SAP"});
}

// One way in which recording an account can be skipped or fail, the records that must still go
// out, and the trace line that tells why.
struct AccountCase {
    const char* name;
    const char* owner;   // nullptr: none
    const char* appl_type;
    int served;
    int record_rc;
    Strings records;
    // How many times the recording hook must have been called; 0 means pack gave up before it got
    // there.
    std::size_t recorded;
    const char* trace;
};

class DsectAccountCases : public DsectJobMessage, public ::testing::WithParamInterface<AccountCase> {};

TEST_P(DsectAccountCases, JobStartedGoesOutWithTheRecordsThatCouldBeBuilt) {
    const AccountCase& c = GetParam();
    if (c.owner != nullptr) job.add("OWNER", c.owner);
    // The list already has an application type and a lookup takes a key's first entry, so the type
    // is replaced; adding a second one would change nothing. OWNER is not in the list yet and can
    // simply be added.
    if (c.appl_type != nullptr) set(DSECT_HEADER_KEY_APPL_TYPE, c.appl_type);
    AgentFakes::served = c.served;
    AgentFakes::record_rc = c.record_rc;
    UnavError u = unav(4);
    EXPECT_EQ(summary(pack(&u)), c.records);
    EXPECT_EQ(AgentFakes::recorded.size(), c.recorded);
    EXPECT_TRUE(tap.contains(c.trace));
}

// Defined at namespace scope because the case below keeps only the pointer from c_str(), so the
// string must live as long as the test parameters.
const std::string kLongOwner(128, 'o');

// Without an owner, or with a type of 30 characters, no account record can be built and only the
// job record goes out. In the other three cases the five parameters are sent with ERRID 17, since
// no rewritten id came back. The hook was called only in RecordingFails; the owner of 128
// characters is too long for it but still stands complete in ACC_NAME.
INSTANTIATE_TEST_SUITE_P(
    Accounts, DsectAccountCases,
    ::testing::Values(
        AccountCase{"NoOwner", nullptr, nullptr, 1, 1, {"type 11"}, 0, "failed to retrieve job owner needed for cm account"},
        AccountCase{"TypeOf30Characters", "sapuser", "ABCDEFGHIJABCDEFGHIJABCDEFGHIJ", 1, 1, {"type 11"}, 0,
                    "exceeds size (30). Exiting."},
        AccountCase{"UnservedType", "sapuser", nullptr, 2, 1,
                    {"type 11", "CM_AV_STAT/005", "APPLIC_TYPE=SAP", "ACC_NAME=sapuser", "AV_STAT=U", "ERRID=17",
                     "ERRMSG=logon failed"},
                    0, "Invalid appltype 'SAP'. Ignoring ..."},
        AccountCase{"RecordingFails", "sapuser", nullptr, 1, 2,
                    {"type 11", "CM_AV_STAT/005", "APPLIC_TYPE=SAP", "ACC_NAME=sapuser", "AV_STAT=U", "ERRID=17",
                     "ERRMSG=logon failed"},
                    1, "Failed to write unavailability file for application type SAP, account sapuser"},
        AccountCase{"OwnerTooLongForTheRecord", kLongOwner.c_str(), nullptr, 1, 1,
                    {"type 11", "CM_AV_STAT/005", "APPLIC_TYPE=SAP", "ACC_NAME=" + kLongOwner, "AV_STAT=U",
                     "ERRID=17", "ERRMSG=logon failed"},
                    0, "does not fit the account record"}),
    [](const auto& info) { return std::string(info.param.name); });

// A context outside the known values costs only the extra records: the job-started message is
// still built, and the value is traced.
TEST_F(DsectJobMessage, UnknownContextAddsNothing) {
    UnavError u = unav(0);
    EXPECT_EQ(summary(pack(&u)), Strings{"type 11"});
    EXPECT_TRUE(tap.contains("Invalid value for UnavError->unavContext: 0"));
}

TEST_F(DsectJobMessage, JobEndedIgnoresTheUnavailability) {
    set("DSECT_TYPE", "7");
    // Context 1 would add the remote-host records to a message of type 11; type 7 has to leave
    // them out.
    UnavError u = unav(1);
    EXPECT_EQ(summary(pack(&u)), Strings{"type 7"});
}

TEST_F(DsectJobMessage, OtherRecordTypeBuildsNoMessage) {
    set("DSECT_TYPE", "9");
    DSECT_MSG msg;
    // Called directly, because the pack() helper expects a return value of 1. Type 9 gives 2 and
    // leaves msg without text.
    EXPECT_EQ(AG_DSECT_pack_dsect(&job.list, &msg, 0, nullptr), 2);
    EXPECT_EQ(msg.text, nullptr);
}

// ---------------------------------------------------------------- defaults of the agent-core services

struct ServedCase {
    const char* name;
    // A string and not a pointer, because the TooLong case builds its value at run time.
    std::string type;
    int rc;
};

class DsectServedTypes : public SessionFixture, public ::testing::WithParamInterface<ServedCase> {};

// Calls the service directly, not through a hook. A type counts as served when this returns 1, and
// 2 means it is unknown.
TEST_P(DsectServedTypes, DefaultFollowsTheConfiguration) {
    params.set("CONFIG", "CMLIST", "OS400,SAP");
    params.set_sub("APPLMAP", "APPLTYPE", "ALIAS", "SAP");
    EXPECT_EQ(AG_WATCH_validate_appltype(GetParam().type.c_str(), 0), GetParam().rc);
}

// *INT is served without being listed, and ALIAS is found through its APPLMAP entry although
// CMLIST doesn't name it. OS4 must fail: names in CMLIST are compared whole, and the start of
// OS400 is not a match. The empty type and one of 32 characters give 2 as well.
INSTANTIATE_TEST_SUITE_P(Types, DsectServedTypes,
                         ::testing::Values(ServedCase{"Internal", "*INT", 1}, ServedCase{"Listed", "SAP", 1},
                                           ServedCase{"ListedFirst", "OS400", 1}, ServedCase{"Mapped", "ALIAS", 1},
                                           ServedCase{"PartOfAName", "OS4", 2}, ServedCase{"Unknown", "ORA", 2},
                                           ServedCase{"Empty", "", 2}, ServedCase{"TooLong", std::string(32, 'S'), 2}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(DsectRequest, AccountStatusIsRecordedInTheAvailabilityFiles) {
    // The product directory is a process-wide setting, so it is pointed at the test's temporary
    // directory here and set back to empty at the end.
    OS_PROC_set_prod_dir(tap.dir().path().c_str());
    tap.dir().write("DATA/av_status/keep", "");
    AvStatAccountRecord r{};
    std::snprintf(r.appl_type, sizeof r.appl_type, "SAP");
    std::snprintf(r.account, sizeof r.account, "100/batch");
    EXPECT_EQ(GM_AVSTAT_set_account_status(reinterpret_cast<char*>(&r), 1), 1);
    // The slash of the account would split the file name into a folder and a file, so it is
    // written as %2f in the name. Inside the file the account keeps its real form, 100/batch.
    EXPECT_NE(tap.dir().read("DATA/av_status/SAP_100%2fbatch.unav").find("AV_ACCOUNT_NAME 100/batch"),
              std::string::npos);
    OS_PROC_set_prod_dir("");
}

}  // namespace
