// Job-started and job-ended records built from a job's parameter list: required keys and
// defaults, numeric replacements, the SETVAR and capture lists with their limits, and the
// records read back.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "runtime/dsect/dsect_appl.h"
#include "tests/dsect/appl_test_util.h"
#include "tests/support/trace_tap.h"

using namespace appltest;

namespace {

// Checks the two job-state builders, the dispatcher that picks between them and the readers. Each
// test fills a Params list, passes its raw list to a builder with a version text, then inspects
// the resulting record by key, by variable position or as packed wire text. The version decides
// field widths, limits and which trailing fields exist, so several tests build one list under more
// than one version. Failures and cut-offs are also checked through the trace lines that the
// fixture captures.
const std::string kJobstateKey = "0001a";
const std::string kJobstateEnd = "20261213083000";

// Appends the job's keys behind whatever the list already holds. Because the first entry of a key
// wins, a test that wants its own value for one of these keys must add it before this call.
void add_job(Params& p) {
    for (const auto& [k, v] : std::vector<std::pair<std::string, std::string>>{
             {"PROCID", "1234"}, {"TASKTYPE", "C"}, {"ORDERNO", kJobstateKey}, {"RUNNO", "42"}, {"JOBSTATUS", "E"},
             {"END_TIME", kJobstateEnd}, {"START_TIME", kJobstateEnd}})
        p.add(k, v);
}

// Returns a marker text instead of null when the lookup fails, so a string comparison reports a
// readable mismatch.
const char* value(DSECT& d, const char* name) {
    char* v = nullptr;
    return DSECT_ONE_get_key_value(&d, name, &v) == 1 ? v : "<missing>";
}

class DsectApplJobState : public ::testing::Test {
protected:
    // GoogleTest constructs a new fixture for each test, so trace lines caught in one test can't
    // satisfy a check in another.
    testsupport::TraceTap tap{4};
};

TEST_F(DsectApplJobState, DefaultsAndRequiredKeys) {
    Params p{};
    add_job(p);
    DSECT d;
    ASSERT_EQ(DSECT_APPL_create_longex("10", &p.list, &d), 1);
    EXPECT_STREQ(value(d, "EXITSTATUS"), "N");
    EXPECT_STREQ(value(d, "EXITCODE"), "0");
    EXPECT_STREQ(value(d, "CM_STATUS"), "");

    // A DEFAULT entry stands in for every missing key.
    Params with_default{{"DEFAULT", "7"}};
    add_job(with_default);
    ASSERT_EQ(DSECT_APPL_create_longex("10", &with_default.list, &d), 1);
    EXPECT_STREQ(value(d, "EXITCODE"), "7");

    // One required key left out of one builder's list: kind "L" runs the longex builder, anything
    // else the shexit builder. RUNNO appears under both because their messages end differently,
    // one in a newline and one in a full stop.
    struct Row {
        const char* missing;
        const char* kind;
        const char* message;
    };
    for (const Row& r : {Row{"TASKTYPE", "L", "TASKTYPE not found."}, Row{"RUNNO", "L", "RUNNO not found\n"},
                         Row{"END_TIME", "L", "END_TIME not found."}, Row{"PROCID", "S", "PROCID not found."},
                         Row{"RUNNO", "S", "RUNNO not found."}, Row{"START_TIME", "S", "START_TIME not found."}}) {
        // This list must stay without a DEFAULT entry, which would stand in for the omitted key
        // and let the build succeed.
        Params q{};
        for (const auto& [k, v] : std::vector<std::pair<std::string, std::string>>{
                 {"PROCID", "1234"}, {"TASKTYPE", "C"}, {"ORDERNO", kJobstateKey}, {"RUNNO", "42"}, {"JOBSTATUS", "E"},
                 {"END_TIME", kJobstateEnd}, {"START_TIME", kJobstateEnd}}) {
            if (k != r.missing) q.add(k, v);
        }
        // Dropping the earlier rows' lines means the message found below must come from this row's
        // build.
        tap.clear();
        DSECT e;
        int rc = r.kind[0] == 'L' ? DSECT_APPL_create_longex("10", &q.list, &e) : DSECT_APPL_create_shexit("10", &q.list, &e);
        EXPECT_EQ(rc, 6) << r.missing;
        // A refused build must leave no partly filled record behind, so the variable count is
        // checked as well as the return code.
        EXPECT_EQ(DSECT_ONE_count_vars(&e), 0) << r.missing;
        EXPECT_TRUE(tap.contains(r.message)) << r.missing;
    }
    // A job-ended record without PROCID is built with an empty one.
    Params no_procid{{"TASKTYPE", "C"}, {"ORDERNO", kJobstateKey}, {"RUNNO", "42"}, {"JOBSTATUS", "E"}, {"END_TIME", kJobstateEnd}};
    ASSERT_EQ(DSECT_APPL_create_longex("10", &no_procid.list, &d), 1);
    // The record still held PROCID "1234" from the build before, so the empty text also shows that
    // rebuilding into a used record doesn't return old values.
    EXPECT_STREQ(value(d, "PROCID"), "");
}

// Each key is found at its first entry however many entries come before it; autoedits ("%%")
// and "!!" entries are no job keys, and the first DEFAULT stands in for missing ones.
TEST_F(DsectApplJobState, KeysAreTakenFromTheirFirstEntryInListsOfAnyLength) {
    struct Row {
        int fillers;       // entries of other keys before the job's
        bool duplicates;   // a second entry of each job key after the first
    };
    for (const Row& r : {Row{0, false}, Row{0, true}, Row{7, true}, Row{300, true}}) {
        // Decoys come first: a lookup that ignored the prefixes would read exit code 1 or 2
        // instead of 5, and one that took the last DEFAULT would give 88 instead of 77.
        Params p{{"%%EXITCODE", "1"}, {"!!EXITCODE", "2"}, {"DEFAULT", "77"}, {"DEFAULT", "88"}};
        for (int i = 0; i < r.fillers; ++i) p.add("FILLER" + std::to_string(i), std::to_string(i));
        p.add("EXITCODE", "5");
        add_job(p);
        if (r.duplicates) {
            p.add("EXITCODE", "6");
            p.add("ORDERNO", "other");
        }
        DSECT d;
        ASSERT_EQ(DSECT_APPL_create_longex("10", &p.list, &d), 1) << r.fillers;
        EXPECT_STREQ(value(d, "EXITCODE"), "5") << r.fillers;
        EXPECT_STREQ(value(d, "ORDERNO"), kJobstateKey.c_str()) << r.fillers;
        EXPECT_STREQ(value(d, "SYSOUTSIZE"), "77") << r.fillers;
    }
}

TEST_F(DsectApplJobState, LongNumericTextsAreReplaced) {
    // Each text has eleven digits. The exit code and output size are replaced by nine nines, while
    // the CPU and elapsed times fall back to "0".
    Params p{{"EXITCODE", "12345678901"}, {"SYSOUTSIZE", "12345678901"}, {"CPUUSED", "12345678901"},
             {"ELAPSEDTIME", "12345678901"}};
    add_job(p);
    DSECT d;
    ASSERT_EQ(DSECT_APPL_create_longex("10", &p.list, &d), 1);
    EXPECT_STREQ(value(d, "EXITCODE"), "999999999");
    EXPECT_STREQ(value(d, "SYSOUTSIZE"), "999999999");
    EXPECT_STREQ(value(d, "CPUUSED"), "0");
    EXPECT_STREQ(value(d, "ELAPSEDTIME"), "0");
    EXPECT_TRUE(tap.contains("DSECT_APPL_create_longex CPUUSED exceeds its maximum length"));
    // Nine characters are sent as they are.
    Params nine{{"CPUUSED", "123456789"}};
    add_job(nine);
    ASSERT_EQ(DSECT_APPL_create_longex("10", &nine.list, &d), 1);
    EXPECT_STREQ(value(d, "CPUUSED"), "123456789");
}

TEST_F(DsectApplJobState, SetvarCountByVersion) {
    Params p{{"%%EMPTY", ""}, {"PLAIN", "x"}};
    add_job(p);
    // Variable fields carry their length in front: the closing "10" is length 1 followed by the
    // default exit code "0". The run number 42 is padded to five digits.
    const std::string lx = var(2, "1234") + "C" + kJobstateKey + "00042" + "E" + "N" + "10";
    const std::string nums = "10" "10" "10" "0000";
    struct Row {
        const char* version;
        std::string wire;
    };
    // An empty "%%" value is not sent; the count is written "0000" and cut to the field.
    const Row rows[] = {
        {"05", rec("07", lx + "00" + nums + kJobstateEnd)},
        {"06", rec("07", lx + "00" + nums + kJobstateEnd + "000")},
        {"10", rec("07", lx + "000" + nums + kJobstateEnd + "0000" + "00")},
    };
    // After the end time, "05" sends nothing, "06" sends a three-digit count, and "10" sends a
    // four-digit count followed by the empty CM_STATUS as "00".
    for (const Row& r : rows) {
        DSECT d;
        ASSERT_EQ(DSECT_APPL_create_longex(r.version, &p.list, &d), 1);
        EXPECT_EQ(pack(d), r.wire) << r.version;
    }
    // One character is sent.
    p.add("%%ONE", "1");
    DSECT d;
    ASSERT_EQ(DSECT_APPL_create_shexit("10", &p.list, &d), 1);
    EXPECT_STREQ(value(d, "DSECT_SETVAR_COUNT"), "0001");
    // The list holds one nested record, matching the count of 1: neither the empty "%%" entry nor
    // the unprefixed PLAIN entry reaches it.
    EXPECT_EQ(std::string(value(d, "DSECT_SETVAR_DSECT_LIST")), rec("14", var(3, "%%ONE") + var(4, "1")));
}

TEST_F(DsectApplJobState, AutoeditLimitIs999Before10And9999From10) {
    Params p{};
    add_job(p);
    // One entry more than "09" accepts. Each takes at most 6 + 3 + 6 + 4 + 1 = 20 bytes, so the
    // whole list stays near 20,000 bytes and the size limit can't interfere with the count limit.
    for (int i = 1; i <= 1000; ++i) p.add("%%" + std::to_string(i), "v");
    DSECT d;
    ASSERT_EQ(DSECT_APPL_create_longex("09", &p.list, &d), 1);
    EXPECT_STREQ(value(d, "DSECT_SETVAR_COUNT"), "999");
    EXPECT_TRUE(tap.contains("DSECT_APPL_create_longex: Reached the 999 autoedit limit"));
    // Copied into a string because the same record is rebuilt for "10" below.
    const std::string list09 = value(d, "DSECT_SETVAR_DSECT_LIST");
    EXPECT_EQ(list09.find(var(3, "%%1000")), std::string::npos);
    ASSERT_EQ(DSECT_APPL_create_longex("10", &p.list, &d), 1);
    EXPECT_STREQ(value(d, "DSECT_SETVAR_COUNT"), "1000");
    EXPECT_NE(std::string(value(d, "DSECT_SETVAR_DSECT_LIST")).find(var(3, "%%1000") + var(4, "v")), std::string::npos);
}

TEST_F(DsectApplJobState, ConcatenatedListStaysBelow32769Bytes) {
    Params p{};
    add_job(p);
    // Each SETVAR: 6 + 3 + 4 + 4 + 3000 = 3017 bytes; ten fit (30,170), the eleventh would not.
    for (int i = 0; i < 12; ++i) p.add("%%V" + std::to_string(i % 10), std::string(3000, 'a' + i));
    DSECT d;
    ASSERT_EQ(DSECT_APPL_create_longex("10", &p.list, &d), 1);
    EXPECT_STREQ(value(d, "DSECT_SETVAR_COUNT"), "0010");
    EXPECT_EQ(std::string(value(d, "DSECT_SETVAR_DSECT_LIST")).size(), 30170u);
    EXPECT_TRUE(tap.contains("reached the maximum size of 32769 bytes for a dsect field"));
}

TEST_F(DsectApplJobState, CaptureExpressionsFromVersion11) {
    Params p{{"DSECT_CAPTURE_DEF_COUNT", "0"}, {"!!OUT", "v"}};
    add_job(p);
    DSECT d;
    ASSERT_EQ(DSECT_APPL_create_longex("11", &p.list, &d), 1);
    std::vector<Var> got = vars_of(d);
    // With a definition count of 0 the "!!OUT" entry is ignored, and the zero count is the last
    // variable, with no list after it.
    EXPECT_EQ(got.back(), (Var{"DSECT_CAPTURE_EXPR_COUNT", "0000", DF_I4}));

    Params q{{"DSECT_CAPTURE_DEF_COUNT", "2"}, {"!!OUT", "v"}, {"%%A", "x"}, {"!!EMPTY", ""}};
    add_job(q);
    ASSERT_EQ(DSECT_APPL_create_longex("11", &q.list, &d), 1);
    got = vars_of(d);
    // The "!!" is stripped from the name, whose length takes four digits rather than the three of
    // a SETVAR name. Unlike an empty "%%" entry, an empty capture is sent and counted.
    const std::string capture = rec("34", var(4, "OUT") + var(4, "v")) + rec("34", var(4, "EMPTY") + var(4, ""));
    ASSERT_GE(got.size(), 4u);
    // The capture list travels under the SETVAR list's variable name, a second time.
    EXPECT_EQ(got[got.size() - 1], (Var{"DSECT_SETVAR_DSECT_LIST", capture, DF_DSECT_LIST}));
    EXPECT_EQ(got[got.size() - 2], (Var{"DSECT_CAPTURE_EXPR_COUNT", "0002", DF_I4}));
    // Both lists share one variable name, so a lookup by key couldn't tell them apart; positions
    // counted from the end do.
    EXPECT_EQ(got[got.size() - 4], (Var{"DSECT_SETVAR_DSECT_LIST", rec("14", var(3, "%%A") + var(4, "x")), DF_DSECT_LIST}));
    // Before "11" nothing of it is sent.
    ASSERT_EQ(DSECT_APPL_create_longex("10", &q.list, &d), 1);
    EXPECT_EQ(vars_of(d).back(), (Var{"CM_STATUS", "", DF_VAR2}));
}

TEST_F(DsectApplJobState, CreateSelectsByDsectType) {
    Params p{{"DSECT_TYPE", "8"}};
    add_job(p);
    DSECT d;
    // An unsupported type and an absent one both return 2, so the trace message is what identifies
    // the absent case.
    EXPECT_EQ(DSECT_APPL_create("10", &p.list, &d), 2);
    Params none{};
    add_job(none);
    EXPECT_EQ(DSECT_APPL_create("10", &none.list, &d), 2);
    EXPECT_TRUE(tap.contains("DSECT_APPL_create : cannot get DSECT_KEY_DSECT_TYPE from the dsect"));
    Params longex{{"DSECT_TYPE", "7"}};
    add_job(longex);
    ASSERT_EQ(DSECT_APPL_create("10", &longex.list, &d), 1);
    EXPECT_EQ(d.type, 7);
    Params shexit{{"DSECT_TYPE", "11"}};
    add_job(shexit);
    ASSERT_EQ(DSECT_APPL_create("10", &shexit.list, &d), 1);
    EXPECT_EQ(d.type, 11);
}

TEST_F(DsectApplJobState, BuiltRecordsReadBackWithTheirVariablesMerged) {
    Params p{};
    add_job(p);
    for (int i = 0; i < 12; ++i) p.add("%%V" + std::to_string(i), "value" + std::to_string(i));
    for (const char* kind : {"LONGEX", "SHEXIT"}) {
        DSECT d;
        bool longex = std::string(kind) == "LONGEX";
        // An ASSERT leaves the whole test at once, so a failed longex build means the shexit pass
        // isn't run.
        ASSERT_EQ(longex ? DSECT_APPL_create_longex("10", &p.list, &d) : DSECT_APPL_create_shexit("10", &p.list, &d), 1);
        DSECT back;
        ASSERT_EQ(unpack("10", pack(d), &back), 1) << kind;
        std::vector<Var> got = vars_of(back);
        // Guards the subtraction below: with fewer than twelve variables the unsigned index would
        // wrap round and read outside the vector.
        ASSERT_GE(got.size(), 12u);
        // The nested SETVAR records come back as ordinary variables at the end of the record, in
        // list order: i = 0 is the twelfth from last and i = 11 the last.
        for (int i = 0; i < 12; ++i)
            EXPECT_EQ(got[got.size() - 12 + static_cast<std::size_t>(i)],
                      (Var{"%%V" + std::to_string(i), "value" + std::to_string(i), DF_VAR4}))
                << kind;
    }
}

}  // namespace
