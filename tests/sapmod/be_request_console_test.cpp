// The console requests: what the user sees of the factory calendars, the intercepted jobs and a
// calendar year, on a scripted console.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "be_request.h"
#include "tests/doubles/sap_agent_dir.h"
#include "tests/sapmod/list_test_util.h"
#include "tests/sapmod/sapmod_test_util.h"
#include "tests/sapmod/scripted_console.h"

namespace {

using sapmodtest::Attrs;
using sapmodtest::Fields;

// Each test fills the fake with rows or return codes under the name of the list call, runs one
// request through run, and then compares what reached the scripted console.
class ConsoleRequests : public ::testing::Test {
protected:
    // Only the first byte of result is cleared, which is enough for a later check that the
    // operation left the text empty. err is kept from call to call, so a test reads it right after
    // the run it belongs to.
    int run(int (*op)(Kestrio*, AttrList*, char*, ULVError*), Attrs& request) {
        result[0] = '\0';
        return op(&fake, request.get(), result, &err);
    }
    testsupport::SapAgentDir agent;
    sapmodtest::ListFake fake;
    sapmodtest::ScriptedConsole console;
    ULVError err{};
    char result[BE_REQUEST_RESULT_SIZE];
    Attrs none;
};

// Each field goes on a line of its own. The second row has no JAHR, so its name is followed by an
// empty line. The name %s%n must come out unchanged, which fails if row text is ever used as a
// format string.
TEST_F(ConsoleRequests, CalendarsAreListedNameThenYear) {
    fake.list_rows["BE_ABAP_get_calendar_table"] = {{{"IDENT", "01"}, {"JAHR", "2024"}}, {{"IDENT", "%s%n"}}};
    ASSERT_EQ(run(BE_REQUEST_get_calendar, none), 0) << err.text;
    EXPECT_EQ(console.transcript, "01\n2024\n%s%n\n\n");
    EXPECT_STREQ(result, "");
}

// The recorded call also pins the arguments of the read, down to the trailing blank.
TEST_F(ConsoleRequests, NoInterceptedJobIsSaidSo) {
    ASSERT_EQ(run(BE_REQUEST_get_itcp, none), 0) << err.text;
    EXPECT_EQ(console.transcript, "\nNo jobs found in interception status.\n");
    EXPECT_EQ(fake.list_calls, std::vector<std::string>{"BE_get_intercepted_jobs NC| "});
}

// Values are padded to 13 characters like the headings: 8 digits and 5 blanks, or 6 characters and
// 7 blanks. A field the row lacks takes no column, so NODATE moves up into the second one.
TEST_F(ConsoleRequests, InterceptedJobsAreColumns) {
    fake.list_rows["BE_get_intercepted_jobs"] = {
        {{"JOBCOUNT", "12345678"}, {"ICPDATE", "20240105"}, {"ICPTIME", "101500"}, {"JOBNAME", "Z_100%"}},
        {{"JOBCOUNT", "1"}, {"JOBNAME", "NODATE"}}};
    ASSERT_EQ(run(BE_REQUEST_get_itcp, none), 0) << err.text;
    EXPECT_EQ(console.transcript,
              "\nJob Count    ICPT Date    ICPT Time    Job Name\n"
              "---------    ---------    ---------    --------"
              "\n12345678     20240105     101500       Z_100%       "
              "\n1            NODATE       \n");
}

// The two codes differ so that a fixed failure code cannot pass. Nothing is printed, neither the
// headings nor the message for an empty list.
TEST_F(ConsoleRequests, AFailedReadPassesItsCode) {
    fake.list_rc["BE_get_intercepted_jobs"] = 5;
    EXPECT_EQ(run(BE_REQUEST_get_itcp, none), 5);
    fake.list_rc["BE_ABAP_get_calendar_table"] = 4;
    EXPECT_EQ(run(BE_REQUEST_get_calendar, none), 4);
    EXPECT_EQ(console.transcript, "");
}

// The month texts of a year: 31 characters a month, days of the month as "1" or "0" (weekends
// "0"), the days a month does not have as blanks; fill, when set, replaces the blanks.
Fields year_row(const char* ident, const char* year, bool leap, char fill = ' ') {
    const int days[] = {31, leap ? 29 : 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    Fields row{{"IDENT", ident}, {"JAHR", year}};
    for (int m = 0; m < 12; ++m) {
        std::string text;
        // The pattern restarts with each month: days 0 to 4 give 1, days 5 and 6 give 0, day 7
        // gives 1 again. It does not follow the real weekdays.
        for (int d = 0; d < 31; ++d) text += d < days[m] ? (d % 7 >= 5 ? '0' : '1') : fill;
        char key[8];
        std::snprintf(key, sizeof key, "MON%02d", m + 1);
        row.emplace_back(key, text);
    }
    return row;
}

// The row of 2023 comes first, so taking the first row of that name would give 365 letters. The
// texts hold 12 * 31 = 372 characters, and the 6 blanks of a leap year must not be counted as
// days.
TEST_F(ConsoleRequests, AYearIsOneLetterADay) {
    fake.list_rows["BE_ABAP_get_calendar_table"] = {year_row("01", "2023", false), year_row("01", "2024", true)};
    Attrs request{{"SAPR3-CALENDAR_NAME", "01"}, {"SAPR3-CALENDAR_YEAR", "2024"}};
    ASSERT_EQ(run(BE_REQUEST_import_calendar, request), 0) << err.text;
    ASSERT_EQ(console.transcript.size(), 366u);
    EXPECT_EQ(console.transcript.substr(0, 8), "YYYYYNNY");
    EXPECT_EQ(console.transcript.find_first_not_of("YN"), std::string::npos);
}

// Filling the blanks with 1 makes 372 days, more than a year can have. No day letters come before
// the message, so the count is checked ahead of the output.
TEST_F(ConsoleRequests, TooManyDaysOrNoSuchCalendarFail) {
    fake.list_rows["BE_ABAP_get_calendar_table"] = {year_row("01", "2024", true, '1')};
    Attrs request{{"SAPR3-CALENDAR_NAME", "01"}, {"SAPR3-CALENDAR_YEAR", "2024"}};
    EXPECT_EQ(run(BE_REQUEST_import_calendar, request), 1);
    EXPECT_EQ(console.transcript, "Error - Too many days per calendar");

    // Both failures return 1 but report in different places: too many days on the console, an
    // unknown calendar in err.text. The transcript is emptied so that the last check sees the
    // second run alone.
    console.transcript.clear();
    Attrs other{{"SAPR3-CALENDAR_NAME", "02"}, {"SAPR3-CALENDAR_YEAR", "2024"}};
    EXPECT_EQ(run(BE_REQUEST_import_calendar, other), 1);
    EXPECT_STREQ(err.text, "Calendar '02' of year '2024' was not found.");
    EXPECT_EQ(console.transcript, "");
}

}  // namespace
