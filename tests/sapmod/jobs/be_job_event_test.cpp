// The event an event watcher waits for: the first row of the history whose parameter and id fit
// the wanted ones, with the rule that an event without a parameter fits only "*" or nothing.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "jobs/be_job.h"
#include "tests/sapmod/fake_version_object.h"

namespace {

using sapmodtest::Fields;

// The order of the pairs matters: the test below reads the guid, id and parameter back by
// position, as f[0], f[1] and f[2].
Fields event_fields(const char* guid, const char* id, const char* parameter) {
    return {{"EVENTGUID", guid}, {"EVENTID", id}, {"EVENTPARM", parameter}, {"EVENTSERVER", "app1"},
            {"EVTTIMESTAMP", "20260310101500"}};
}

TEST(EventMatching, TheFirstRowThatFitsIdAndParameterWins) {
    struct Case {
        const char* name;
        const char* id;
        const char* parameter;
        std::vector<Fields> history;
        const char* guid;   // nullptr: none found
    };
    // The same two rows give different answers: "ABC*" does not fit the empty parameter and goes
    // on to G2, while "*" and an empty wanted parameter stop at G1. Row order decides among
    // matches, so in the EV_* case G1 wins although its id EV_B sorts after EV_A.
    const std::vector<Fields> empty_then_abcd = {event_fields("G1", "EV_A", ""), event_fields("G2", "EV_A", "ABCD")};
    const Case cases[] = {
        {"pattern skips the empty parameter", "EV_A", "ABC*", empty_then_abcd, "G2"},
        {"star takes the empty parameter", "EV_A", "*", empty_then_abcd, "G1"},
        {"empty wanted parameter takes any", "EV_A", "", empty_then_abcd, "G1"},
        {"only an empty parameter", "EV_A", "ABC*", {event_fields("G1", "EV_A", "")}, nullptr},
        {"first of two matches", "EV_*", "P1", {event_fields("G1", "EV_B", "P1"), event_fields("G2", "EV_A", "P1")}, "G1"},
        {"id must fit as well", "EV_A", "*", {event_fields("G1", "EV_B", "P1"), event_fields("G2", "OTHER", "P1")}, nullptr},
        {"empty history", "EV_A", "*", {}, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        BE_SAPR3_JCO_table history{};
        for (const Fields& f : c.history) sapmodtest::add_row(&history, f);
        char parameter[65] = "";
        char id[33] = "";
        char guid[33] = "";
        const int rc = BE_JOB_find_matching_event(&history, 0, c.id, c.parameter, parameter, id, guid);
        // The rows are freed before the checks, so the early continue for a case without a match
        // leaks nothing.
        BE_COMMON_JCO_table_delete(&history);
        // No match is reported as 3, and the guid buffer must still be empty.
        if (c.guid == nullptr) {
            EXPECT_EQ(rc, 3);
            EXPECT_STREQ(guid, "");
            continue;
        }
        EXPECT_EQ(rc, 0);
        EXPECT_STREQ(guid, c.guid);
        // The id and parameter must come from the same row as the guid, not from another row that
        // was looked at on the way.
        for (const Fields& f : c.history)
            if (f[0].second == c.guid) {
                EXPECT_EQ(id, f[1].second);
                EXPECT_EQ(parameter, f[2].second);
            }
    }
}

}  // namespace
