// The console requests: what the user sees of the factory calendars, the intercepted jobs, a
// calendar year, the variant editor and the spool browser, on a scripted console; and how the
// dialogues end when the console input ends.
#include <gtest/gtest.h>

#include <map>
#include <ostream>
#include <string>
#include <vector>

#include "lists/be_request.h"
#include "runtime/core/gm_param.h"
#include "runtime/core/gm_rc.h"
#include "tests/doubles/sap_agent_dir.h"
#include "tests/sapmod/list_test_util.h"
#include "tests/sapmod/sapmod_test_util.h"
#include "tests/sapmod/scripted_console.h"

namespace {

using sapmodtest::Attrs;
using sapmodtest::Fields;

// Base for the tests whose requests only print: one request runs against a list fake that serves
// canned SAP rows, and the scripted console collects what the user would see. The transcript and
// err carry over from one run to the next within a test, so a test with several runs has to clear
// or allow for them.
class ConsoleRequests : public ::testing::Test {
protected:
    int run(int (*op)(Kestrio*, AttrList*, char*, ULVError*), Attrs& request) {
        // The buffer starts uninitialised; emptying it here is what lets a test compare result
        // with "" afterwards.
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

TEST_F(ConsoleRequests, CalendarsAreListedNameThenYear) {
    // The second row has no JAHR, so its year comes out as an empty line. Its name is made of
    // printf directives, which must reach the console unchanged; it would not if row data were
    // used as a format string.
    fake.list_rows["BE_ABAP_get_calendar_table"] = {{{"IDENT", "01"}, {"JAHR", "2024"}}, {{"IDENT", "%s%n"}}};
    ASSERT_EQ(run(BE_REQUEST_get_calendar, none), 0) << err.text;
    EXPECT_EQ(console.transcript, "01\n2024\n%s%n\n\n");
    EXPECT_STREQ(result, "");
}

TEST_F(ConsoleRequests, NoInterceptedJobIsSaidSo) {
    ASSERT_EQ(run(BE_REQUEST_get_itcp, none), 0) << err.text;
    EXPECT_EQ(console.transcript, "\nNo jobs found in interception status.\n");
    EXPECT_EQ(fake.list_calls, std::vector<std::string>{"BE_get_intercepted_jobs NC| "});
}

// Each cell is padded to 13 characters, e.g. "101500" plus seven blanks. The second row lacks date
// and time, and the expected line shows that absent fields leave no gap: NODATE follows the job
// count directly.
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

// Two different codes are used so that a fixed error return could not pass. No heading may be
// printed before the read has succeeded, hence the empty transcript after both runs.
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
    // Only February depends on leap; the counts add up to 365 or 366, which is the number of
    // letters a correct listing prints.
    const int days[] = {31, leap ? 29 : 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    Fields row{{"IDENT", ident}, {"JAHR", year}};
    for (int m = 0; m < 12; ++m) {
        std::string text;
        // The weekday pattern restarts in each month as if the 1st were a Monday: d = 0 to 4 give
        // '1', d = 5 and 6 give '0', d = 7 gives '1' again. It is not the real calendar. Positions
        // from days[m] on take fill, so the text is 31 characters long in every month.
        for (int d = 0; d < 31; ++d) text += d < days[m] ? (d % 7 >= 5 ? '0' : '1') : fill;
        char key[8];
        // The keys run from MON01 to MON12, hence m + 1 and the two-digit format.
        std::snprintf(key, sizeof key, "MON%02d", m + 1);
        row.emplace_back(key, text);
    }
    return row;
}

TEST_F(ConsoleRequests, AYearIsOneLetterADay) {
    // The 2023 row stands first, so a lookup by name alone would pick it and print 365 letters
    // instead of 366. The size check therefore proves both the match on the year and the skipping
    // of the blanks for missing days.
    fake.list_rows["BE_ABAP_get_calendar_table"] = {year_row("01", "2023", false), year_row("01", "2024", true)};
    Attrs request{{"SAPR3-CALENDAR_NAME", "01"}, {"SAPR3-CALENDAR_YEAR", "2024"}};
    ASSERT_EQ(run(BE_REQUEST_import_calendar, request), 0) << err.text;
    ASSERT_EQ(console.transcript.size(), 366u);
    // Days 1 to 5 are work days, 6 and 7 are not, and day 8 starts the next week, which gives
    // YYYYYNNY.
    EXPECT_EQ(console.transcript.substr(0, 8), "YYYYYNNY");
    EXPECT_EQ(console.transcript.find_first_not_of("YN"), std::string::npos);
}

TEST_F(ConsoleRequests, TooManyDaysOrNoSuchCalendarFail) {
    // Filling the blanks with '1' makes every month 31 days long: 12 * 31 = 372, more than a year
    // can have. The transcript then holds the error text alone, so no letters may be printed
    // before the whole year has been checked.
    fake.list_rows["BE_ABAP_get_calendar_table"] = {year_row("01", "2024", true, '1')};
    Attrs request{{"SAPR3-CALENDAR_NAME", "01"}, {"SAPR3-CALENDAR_YEAR", "2024"}};
    EXPECT_EQ(run(BE_REQUEST_import_calendar, request), 1);
    EXPECT_EQ(console.transcript, "Error - Too many days per calendar");

    // The transcript accumulates over runs; without clearing it, the text of the first failure
    // would spoil the last check. The second failure is reported through err and not on the
    // console.
    console.transcript.clear();
    Attrs other{{"SAPR3-CALENDAR_NAME", "02"}, {"SAPR3-CALENDAR_YEAR", "2024"}};
    EXPECT_EQ(run(BE_REQUEST_import_calendar, other), 1);
    EXPECT_STREQ(err.text, "Calendar '02' of year '2024' was not found.");
    EXPECT_EQ(console.transcript, "");
}

// ---- The dialogues

// The list fake with the dialogues' SAP calls: the variant creation records the rows it was given
// ("KEY=value,..." a row) and fails with create_rc and create_message when set; the step, job and
// page reads answer list_rows, spools[step] and pages[page] (LINE rows), each failing with
// list_rc[operation].
class DialogueFake : public sapmodtest::ListFake {
public:
    // Makes the creation itself fail with SAP's own message. A failure set through list_rc is
    // different: record() catches it first and words it as "<operation> failed".
    int create_rc = 0;
    std::string create_message;
    std::vector<std::string> created_rows;
    std::map<int, std::vector<Fields>> spools;
    std::map<int, std::vector<std::string>> pages;

    int BE_ABAP_variant_create(const char* program, const char* variant, const char* text, BE_SAPR3_JCO_table* t,
                               ULVError* err) override {
        // The rows of an earlier call are dropped, so created_rows describes the latest creation.
        // They are collected before record() can fail, which keeps them available for a refused
        // call too.
        created_rows.clear();
        for_rows(t, [&](ULVLIST_handle_typ* row) {
            std::string line;
            char* key = nullptr;
            char* value = nullptr;
            // The row's read position is reset first, so that the walk covers all its pairs
            // wherever the caller left off.
            GM_PARAM_list_reset(row);
            while (GM_PARAM_list_next(row, &key, &value) == GM_RC_OK) line += std::string(key) + "=" + value + ",";
            created_rows.push_back(line);
        });
        // The table is input here. Passing nullptr in its place keeps record() from adding rows to
        // it, while its name still goes into the recorded call.
        if (int rc = record("BE_ABAP_variant_create", {program, variant, text, t->name}, nullptr, {}, err); rc != 0)
            return rc;
        if (create_rc != 0) BE_COMMON_ErrorSet(err, create_rc, create_message.c_str());
        return create_rc;
    }
    // Indexing list_rows with an operation that has no entry creates an empty list, so a test that
    // sets no steps gets an empty answer and no error.
    int BE_ABAP_get_job_steps(const char* jobname, const char* jobcount, BE_SAPR3_JCO_table* t, ULVError* err) override {
        return record("BE_ABAP_get_job_steps", {jobname, jobcount}, t, list_rows["BE_ABAP_get_job_steps"], err);
    }
    int BE_ABAP_job_read(const char* jobname, const char* jobcount, int step, BE_SAPR3_JCO_table* t, char* count,
                         ULVError* err) override {
        // The count is a fixed text, whatever number of rows spools[step] holds; the caller's
        // buffer must have room for two characters.
        std::strcpy(count, "5");
        return record("BE_ABAP_job_read", {jobname, jobcount, std::to_string(step)}, t, spools[step], err);
    }
    int BE_ABAP_job_spoollist_chunk_read(const char* jobname, const char* jobcount, int step, const char* spool,
                                         BE_SAPR3_JCO_table* t, int first, int last, ULVError* err) override {
        std::vector<Fields> rows;
        // Only first selects the canned lines; last is merely recorded. This suits a caller that
        // reads one page at a time, as the calls expected in the spool tests do. A page without an
        // entry yields no rows.
        for (const std::string& line : pages[first]) rows.push_back({{"LINE", line}});
        return record("BE_ABAP_job_spoollist_chunk_read",
                      {jobname, jobcount, std::to_string(step), spool, std::to_string(first), std::to_string(last)}, t,
                      rows, err);
    }

private:
    // Walks the table's linked list from its head and hands over the data of each node as a
    // parameter list. The cast holds only as long as the table's nodes really carry such handles.
    template <typename Fn>
    static void for_rows(BE_SAPR3_JCO_table* t, Fn fn) {
        for (ULVLIST_node* n = t->rows.head; n != nullptr; n = n->next) fn(reinterpret_cast<ULVLIST_handle_typ*>(n->data));
    }
    // Common tail of the faked calls: log the call, fail if list_rc says so, otherwise append the
    // rows. Logging comes first, so a failing call still counts in list_calls, and a failure
    // leaves the table untouched.
    int record(const std::string& op, const std::vector<std::string>& args, BE_SAPR3_JCO_table* t,
               const std::vector<Fields>& rows, ULVError* err) {
        std::string call = op;
        // The first argument follows a blank and the others a bar, e.g. "BE_ABAP_job_read
        // PAYROLL|12345678|2".
        for (std::size_t i = 0; i < args.size(); ++i) call += (i == 0 ? " " : "|") + args[i];
        list_calls.push_back(call);
        // Looks the operation up with find, so that asking does not insert an entry; a stored 0
        // counts as success, just like no entry.
        if (auto rc = list_rc.find(op); rc != list_rc.end() && rc->second != 0) {
            BE_COMMON_UpdateError(err, rc->second, "%s failed", op.c_str());
            return rc->second;
        }
        if (t != nullptr) add_rows(t, rows);
        return 0;
    }
};

// Counterpart of ConsoleRequests for requests that also read answers. It needs the fake that
// serves the variant, job and page calls, and leaves the request itself to the derived fixtures.
class Dialogue : public ::testing::Test {
protected:
    int run(int (*op)(Kestrio*, AttrList*, char*, ULVError*), Attrs& request) {
        result[0] = '\0';
        return op(&fake, request.get(), result, &err);
    }
    testsupport::SapAgentDir agent;
    DialogueFake fake;
    sapmodtest::ScriptedConsole console;
    ULVError err{};
    char result[BE_REQUEST_RESULT_SIZE];
};

// ---- The variant editor

// A parameter (an integer), a date select-option, a character range and an empty integer
// select-option; SAP's values padded with blanks.
const std::vector<Fields> kConsoleScreen = {
    {{"SELNAME", "P_COUNT"}, {"KIND", "P"}, {"LOW", " 7 "}, {"TYPE", "I "}},
    {{"SELNAME", "S_DATE"}, {"KIND", "S"}, {"SIGN", "I"}, {"OPTION", "EQ"}, {"LOW", "20240101"}, {"TYPE", "D"}},
    {{"SELNAME", "S_NAME"}, {"KIND", "S"}, {"SIGN", "I"}, {"OPTION", "BT"}, {"LOW", "A"}, {"HIGH", "M  "},
     {"TYPE", "C"}},
    {{"SELNAME", "S_NUM"}, {"KIND", "S"}, {"TYPE", "I"}},
};

// The menu's row lines as the screen above shows them at the start.
const std::vector<std::string> kRowLines = {
    "\n 3. Name = P_COUNT  Type =  P  " + std::string(25, ' ') + "Low/Value =  7" + std::string(20, ' '),
    "\n 4. Name = S_DATE   Type =  S  Sign =  I  Option =  EQ  Low/Value =  20240101             ",
    "\n 5. Name = S_NAME   Type =  S  Sign =  I  Option =  BT  Low/Value =  A                    High Value =  M",
    "\n 6. Name = S_NUM    Type =  S  Sign =     Option =      Low/Value =  " + std::string(21, ' '),
};

// Builds the complete menu text, so a test can state a whole session as a chain of menus and
// prompts. Answers typed by the user do not appear in the transcript. The defaults describe the
// untouched screen.
std::string menu(const std::string& name = "", const std::string& description = "",
                 std::vector<std::string> rows = kRowLines) {
    std::string text = "<clear>\nSelection screen for program: ZREPORT\n"
                       "\n 1. Variant Name        : " + name +
                       "\n 2. Variant Description : " + description + "\n";
    // Each row line brings its own leading line break, so the rows are joined without a separator.
    for (const std::string& row : rows) text += row;
    return text + "\n\nSelect a row to modify, 'q' to quit, 's' to save variant: ";
}

// Loads the sample screen before each test; a test may replace it as long as it does so before
// edit(), which runs the whole session in one call. The program is given in lower case on purpose:
// the menu and the SAP calls show it as ZREPORT.
class Editor : public Dialogue {
protected:
    Editor() { fake.list_rows["BE_ABAP_get_var_selscreen"] = kConsoleScreen; }
    int edit(std::vector<std::string> lines) {
        // Lines are queued behind those already fed, which EditorRows uses to put a row's answers
        // ahead of the final "q".
        console.feed(lines);
        return run(BE_REQUEST_create_variant, request);
    }
    Attrs request{{"SAPR3-PROGRAM", "zreport"}};
};

TEST_F(Editor, TheMenuShowsParametersAndSelectOptions) {
    // Leaving at once makes the screen read the single SAP call; the blanks around SAP's values,
    // such as " 7 ", are already gone from the menu.
    ASSERT_EQ(edit({"q"}), 0) << err.text;
    EXPECT_EQ(console.transcript, menu());
    EXPECT_EQ(fake.list_calls, std::vector<std::string>{"BE_ABAP_get_var_selscreen ZREPORT"});
    EXPECT_STREQ(result, "");
}

TEST_F(Editor, ANamedAndDescribedVariantIsCreatedFromTheRows) {
    // The name is trimmed and put in upper case, the description is trimmed only. The empty line
    // just redraws the menu, the one after "s" confirms the success notice, and "quit" is accepted
    // like "q".
    ASSERT_EQ(edit({"1", " month end ", "2", "  Monthly run ", "", "s", "", "quit"}), 0) << err.text;
    EXPECT_EQ(console.transcript, menu() + "\nEnter Variant Name:" + menu("MONTH END") +
                                      "\nEnter Variant Description:" + menu("MONTH END", "Monthly run") +
                                      menu("MONTH END", "Monthly run") +
                                      "\nVariant created successfully, click ENTER to continue..." +
                                      menu("MONTH END", "Monthly run"));
    // Stops the test here if no creation was made, since the next line reads the second entry.
    ASSERT_EQ(fake.list_calls.size(), 2u);
    EXPECT_EQ(fake.list_calls[1], "BE_ABAP_variant_create ZREPORT|MONTH END|Monthly run|VARIANT_INFO_L");
    // Rows the user never touched are sent as well, and the six keys are present even where the
    // value is empty, as for S_NUM.
    EXPECT_EQ(fake.created_rows,
              (std::vector<std::string>{"PNAME=P_COUNT,PKIND=P,PSIGN=,POPTION=,PLOW=7,PHIGH=,",
                                        "PNAME=S_DATE,PKIND=S,PSIGN=I,POPTION=EQ,PLOW=20240101,PHIGH=,",
                                        "PNAME=S_NAME,PKIND=S,PSIGN=I,POPTION=BT,PLOW=A,PHIGH=M,",
                                        "PNAME=S_NUM,PKIND=S,PSIGN=,POPTION=,PLOW=,PHIGH=,"}));
}

// With the name alone, "s" must be refused before SAP is asked: the one recorded call is the
// screen read. The name stays in the menu after the notice.
TEST_F(Editor, SavingNeedsNameAndDescription) {
    ASSERT_EQ(edit({"1", "V1", "s", "", "q"}), 0) << err.text;
    EXPECT_EQ(console.transcript,
              menu() + "\nEnter Variant Name:" + menu("V1") +
                  "\nError: Variant Name and Description are mandatory, click ENTER to continue..." + menu("V1"));
    EXPECT_EQ(fake.list_calls.size(), 1u);
}

TEST_F(Editor, AFailedCreationShowsSapsMessageAndTheMenuStaysOpen) {
    fake.create_rc = 1;
    // The percent sign in the message checks that SAP's text is printed literally. The editor adds
    // the closing full stop itself.
    fake.create_message = "Variant V1 already exists (100%s)";
    // The session still returns 0: a refused creation is shown to the user and is not a failure of
    // the request. Name and description survive, so the user can correct them and save again.
    ASSERT_EQ(edit({"1", "V1", "2", "D", "s", "", "q"}), 0) << err.text;
    EXPECT_EQ(console.transcript, menu() + "\nEnter Variant Name:" + menu("V1") + "\nEnter Variant Description:" +
                                      menu("V1", "D") + "\nFailed to create Variant." +
                                      "\nMessage from SAP: Variant V1 already exists (100%s).\n" +
                                      "\nClick ENTER to continue..." + menu("V1", "D"));
}

TEST_F(Editor, ATooLongNameIsAskedAgain) {
    // The first entry has 15 characters and is rejected, the second has exactly the 14 allowed.
    // The repeated question is part of the error text, so the normal prompt is not printed a
    // second time.
    ASSERT_EQ(edit({"1", "ABCDEFGHIJKLMNO", "abcdefghijklmn", "q"}), 0) << err.text;
    EXPECT_EQ(console.transcript, menu() + "\nEnter Variant Name:" +
                                      "\nError: Length cannot exceed 14 characters. Enter Value:" +
                                      menu("ABCDEFGHIJKLMN"));
}

struct SelectionCase {
    const char* name;
    const char* entry;
    const char* message;
};

// Lets GoogleTest print a failing case by its name instead of as raw bytes.
std::ostream& operator<<(std::ostream& os, const SelectionCase& c) { return os << c.name; }

class EditorSelections : public Editor, public ::testing::WithParamInterface<SelectionCase> {};

// The refusal costs one extra line, the ENTER that confirms the notice; afterwards the menu must
// be the same as before.
TEST_P(EditorSelections, AreRefusedUntilEnterIsPressed) {
    ASSERT_EQ(edit({GetParam().entry, "", "q"}), 0) << err.text;
    EXPECT_EQ(console.transcript, menu() + GetParam().message + menu());
}

// Rows are numbered from 3, after name and description, so four rows give 4 + 2 = 6 as the highest
// entry.
const char* const kRange = "\nValid selection is 1 - 6, click ENTER to continue...";
const char* const kInvalid = "\nThis is not a valid selection, click ENTER to continue...";

// The cases draw the line between the two messages: entries of digits or a lone sign get the range
// text, even a number too long for an integer type, while other characters and a blank are no
// selection at all. 7 is the first number past the last row.
INSTANTIATE_TEST_SUITE_P(Cases, EditorSelections,
                         ::testing::Values(SelectionCase{"Zero", "0", kRange},
                                           SelectionCase{"RowCountPlusThree", "7", kRange},
                                           SelectionCase{"LoneSign", "-", kRange},
                                           SelectionCase{"OverlongNumber", "99999999999999999999999", kRange},
                                           SelectionCase{"NotANumber", "3x", kInvalid},
                                           SelectionCase{"Blank", " ", kInvalid}),
                         [](const auto& info) { return std::string(info.param.name); });

// Unlike a single blank, which is refused with a notice, an empty line needs no confirmation.
TEST_F(Editor, AnEmptyLineShowsTheMenuAgain) {
    ASSERT_EQ(edit({"", "q"}), 0) << err.text;
    EXPECT_EQ(console.transcript, menu() + menu());
}

// One row's dialogue: the answers after the menu entry, what the dialogue prints, and the row's
// menu line afterwards.
struct RowCase {
    const char* name;
    std::vector<std::string> answers;
    std::string dialogue;
    // Zero-based index into kRowLines, so it is the menu number less 3: entry 4 is row 1.
    std::size_t row;
    std::string line;
};

std::ostream& operator<<(std::ostream& os, const RowCase& c) { return os << c.name; }

class EditorRows : public Editor, public ::testing::WithParamInterface<RowCase> {};

TEST_P(EditorRows, AskTheirValuesAndShowThem) {
    const RowCase& c = GetParam();
    // The row's answers are queued first and edit() adds the "q" behind them. A dialogue that
    // reads too few or too many answers shifts the rest of the session and shows up in the
    // transcript.
    console.feed(c.answers);
    ASSERT_EQ(edit({"q"}), 0) << err.text;
    std::vector<std::string> rows = kRowLines;
    // Replacing a single line also verifies that the dialogue left the other rows alone.
    rows[c.row] = c.line;
    EXPECT_EQ(console.transcript, menu() + c.dialogue + menu("", "", rows));
}

// The dialogue texts are kept in pieces, because a rejected answer repeats some of them. After a
// bad range both kLowHigh prompts come again, never the high value alone.
const std::string kSign = "\nEnter Sign (E,I) or 'b' to go back to main menu:";
const std::string kOption =
    "\nEnter Option (BT, NB or EQ, NE, GT, LT, GE, LE, CP, NP) or 'b' to go back to main menu:";
const std::string kDigits = "\nThis parameter accepts only digits.\n";
const std::string kOrder = "\nLow Value cannot be greater the High Value.\n";
const std::string kLowHigh = "\nEnter Low Value:\nEnter High Value:";

// A selection row's dialogue up to its first low and high value.
std::string range_dialogue(const std::string& param) {
    // Holds for the options BT and NB, which take two values; the other options used in the cases
    // ask a single "Enter Value:".
    return "\nParameter: " + param + "\tType: S" + kSign + kOption + kLowHigh;
}

// Going back at the option keeps a sign already entered. Integers are compared by value beyond 64
// bits: 100000000000000000000 has one digit more than 99999999999999999999 and is therefore
// greater, though as text it would sort first. Character ranges compare bytes, and a date range is
// accepted in either order. A low value longer than its column pushes the rest of the line to the
// right.
INSTANTIATE_TEST_SUITE_P(
    Cases, EditorRows,
    ::testing::Values(
        RowCase{"BackAtTheSignKeepsTheRow", {"4", "b"}, "\nParameter: S_DATE\tType: S" + kSign, 1, kRowLines[1]},
        RowCase{"BackAtTheOptionKeepsTheNewSign",
                {"4", "e", "B"},
                "\nParameter: S_DATE\tType: S" + kSign + kOption,
                1,
                "\n 4. Name = S_DATE   Type =  S  Sign =  E  Option =  EQ  Low/Value =  20240101             "},
        RowCase{"InvalidSignAndOptionAreAskedAgain",
                {"4", "x", "EI", "i", "ZZ", "ne", "20240202"},
                "\nParameter: S_DATE\tType: S" + kSign + "\nThis is not a valid value for Sign." + kSign +
                    "\nError: Length cannot exceed 1 characters. Enter Value:" + kOption +
                    "\nThis is not a valid value for Option." + kOption + "\nEnter Value:",
                1,
                "\n 4. Name = S_DATE   Type =  S  Sign =  I  Option =  NE  Low/Value =  20240202             "},
        RowCase{"AnIntegerParameterTakesOnlyDigits",
                {"3", "1a", "-12"},
                "\nParameter: P_COUNT\tType: P\nEnter Value:" + kDigits + "\nEnter Value:",
                0,
                "\n 3. Name = P_COUNT  Type =  P  " + std::string(25, ' ') + "Low/Value =  -12" + std::string(18, ' ')},
        RowCase{"AnIntegerRangeInTheWrongOrderIsAskedAgain",
                {"6", "I", "BT", "10", "5", "5", "10"},
                range_dialogue("S_NUM") + kOrder + kLowHigh,
                3,
                "\n 6. Name = S_NUM    Type =  S  Sign =  I  Option =  BT  Low/Value =  5                    "
                "High Value =  10"},
        RowCase{"AnIntegerRangeComparesLongNumbersByValue",
                {"6", "I", "NB", "100000000000000000000", "99999999999999999999", "-100000000000000000000", "+7"},
                range_dialogue("S_NUM") + kOrder + kLowHigh,
                3,
                "\n 6. Name = S_NUM    Type =  S  Sign =  I  Option =  NB  Low/Value =  -100000000000000000000 "
                "High Value =  +7"},
        RowCase{"AHighValueWithALetterStartsOver",
                {"6", "I", "BT", "1", "x", "1", "2"},
                range_dialogue("S_NUM") + kDigits + kLowHigh,
                3,
                "\n 6. Name = S_NUM    Type =  S  Sign =  I  Option =  BT  Low/Value =  1                    "
                "High Value =  2"},
        RowCase{"ACharacterRangeIsInByteOrder",
                {"5", "I", "BT", "b", "a", "a", "b"},
                range_dialogue("S_NAME") + kOrder + kLowHigh,
                2,
                "\n 5. Name = S_NAME   Type =  S  Sign =  I  Option =  BT  Low/Value =  a                    "
                "High Value =  b"},
        RowCase{"ADateRangeEndsWithItsHighValue",
                {"4", "I", "BT", "20241231", "20240101"},
                range_dialogue("S_DATE"),
                1,
                "\n 4. Name = S_DATE   Type =  S  Sign =  I  Option =  BT  Low/Value =  20241231             "
                "High Value =  20240101"},
        RowCase{"ASingleValueEmptiesTheHighValue",
                {"5", "E", "CP", "A*"},
                "\nParameter: S_NAME\tType: S" + kSign + kOption + "\nEnter Value:",
                2,
                "\n 5. Name = S_NAME   Type =  S  Sign =  E  Option =  CP  Low/Value =  A*                   "}),
    [](const auto& info) { return std::string(info.param.name); });

// The end of the input at each kind of prompt: the editor fails with its text and asks SAP
// nothing more.
struct EndCase {
    const char* name;
    std::vector<std::string> answers;
    // Calls expected up to the end of the input: 1 for the screen read, 2 if a creation came
    // before it.
    std::size_t sap_calls;
};

std::ostream& operator<<(std::ostream& os, const EndCase& c) { return os << c.name; }

class EditorInputEnds : public Editor, public ::testing::WithParamInterface<EndCase> {};

TEST_P(EditorInputEnds, FailsWithItsTextAndAsksSapNothingMore) {
    EXPECT_EQ(edit(GetParam().answers), 1);
    EXPECT_STREQ(err.text, "End of console input.");
    EXPECT_EQ(fake.list_calls.size(), GetParam().sap_calls);
    // One read more than there are answers: the read that meets the end must be the last, so a
    // prompt that kept asking would fail here.
    EXPECT_EQ(console.reads, static_cast<int>(GetParam().answers.size()) + 1);
}

// The cases stop the input at the different prompts and notices. After a save the session still
// fails with 1 although the variant was created, so the return code does not tell whether
// something was saved.
INSTANTIATE_TEST_SUITE_P(Cases, EditorInputEnds,
                         ::testing::Values(EndCase{"AtTheMenu", {}, 1},
                                           EndCase{"AtTheName", {"1"}, 1},
                                           EndCase{"AtTheDescription", {"2"}, 1},
                                           EndCase{"AtTheSign", {"4"}, 1},
                                           EndCase{"AtTheOption", {"4", "I"}, 1},
                                           EndCase{"AtTheValue", {"3"}, 1},
                                           EndCase{"AtTheHighValue", {"6", "I", "BT", "1"}, 1},
                                           EndCase{"AtTheMandatoryNotice", {"s"}, 1},
                                           EndCase{"AtTheSelectionNotice", {"x"}, 1},
                                           EndCase{"AfterASavedVariant", {"1", "V", "2", "D", "s"}, 2},
                                           EndCase{"AtTheMenuAfterASave", {"1", "V", "2", "D", "s", ""}, 2}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(Editor, GarbageOnTheConsoleEndsWithTheInput) {
    // Oversized lines, control characters and bytes outside ASCII must neither hang the editor nor
    // reach SAP. The explicit length 4 keeps the leading NUL in the string; without it the line
    // would be empty. No line is an "s", so no creation may be recorded.
    EXPECT_EQ(edit({std::string(5000, '\xff'), "4", std::string(3000, 'x'), "\x1b[2J", "1",
                    std::string("\0abc", 4), "6", "I", "BT", "\t"}),
              1);
    EXPECT_STREQ(err.text, "End of console input.");
    EXPECT_EQ(fake.list_calls.size(), 1u);
}

// SAP's values are cut to 8 characters for the name, 1 for kind and sign, 2 for the option and 132
// for the low value. Leading blanks go before the cut: of the two blanks and 200 letters, 132
// letters remain.
TEST_F(Editor, SapTextsAreCutToTheirFields) {
    const std::string low(200, 'L');
    fake.list_rows["BE_ABAP_get_var_selscreen"] = {
        {{"SELNAME", "LONGERNAME12"}, {"KIND", "SX"}, {"SIGN", "IE"}, {"OPTION", "BTX"}, {"LOW", "  " + low},
         {"TYPE", " CC"}}};
    ASSERT_EQ(edit({"1", "V", "2", "D", "s", "", "q"}), 0) << err.text;
    ASSERT_EQ(fake.created_rows.size(), 1u);
    EXPECT_EQ(fake.created_rows[0],
              "PNAME=LONGERNA,PKIND=S,PSIGN=I,POPTION=BT,PLOW=" + std::string(132, 'L') + ",PHIGH=,");
}

// Three ways to fail before the menu: too many rows, a failing read, and a request without a
// program. SAP's code 4 is turned into 1 while its text is kept. The final checks cover all three
// runs: nothing printed, and not even the queued "q" read.
TEST_F(Editor, AScreenThatCannotBeShownFailsBeforeAnyDialogue) {
    fake.list_rows["BE_ABAP_get_var_selscreen"] = std::vector<Fields>(1000, Fields{{"SELNAME", "P"}, {"KIND", "P"}});
    EXPECT_EQ(edit({"q"}), 1);
    EXPECT_STREQ(err.text, "Selection screen has more than 999 rows.");

    fake.list_rc["BE_ABAP_get_var_selscreen"] = 4;
    EXPECT_EQ(edit({}), 1);
    EXPECT_STREQ(err.text, "BE_ABAP_get_var_selscreen failed");

    Attrs no_program;
    EXPECT_NE(run(BE_REQUEST_create_variant, no_program), 0);
    EXPECT_EQ(console.transcript, "");
    EXPECT_EQ(console.reads, 0);
}

// The largest screen allowed: 999 rows take the numbers 3 to 1001, so 1002 is the first refused
// entry. The checks search for two fragments because the whole menu is too long to spell out.
TEST_F(Editor, NineHundredNinetyNineRowsAreShown) {
    fake.list_rows["BE_ABAP_get_var_selscreen"] = std::vector<Fields>(999, Fields{{"SELNAME", "P"}, {"KIND", "P"}});
    ASSERT_EQ(edit({"1002", "", "q"}), 0) << err.text;
    EXPECT_NE(console.transcript.find("\n1001. Name = P        Type =  P "), std::string::npos);
    EXPECT_NE(console.transcript.find("\nValid selection is 1 - 1001, click ENTER"), std::string::npos);
}

// ---- The spool browser

const std::vector<Fields> kSteps = {
    {{"PROGRAM", "ZREPORT_WITH_A_NAME_LONGER_THAN_FORTY_CHARS"}, {"TYP", "A"}},
    {{"PROGRAM", "/bin/ls %s"}, {"TYP", "X"}},
    {{"TYP", "C"}},
    {{"PROGRAM", "sh"}, {"TYP", "C"}},
    {{"PROGRAM", "ZP"}, {"TYP", "Q"}},
};

// Program names are cut to 40 characters. The third step has no program and is left out, but the
// others keep their position as number, so sh stays 4. The unknown type Q is shown as an ABAP
// program.
const std::string kStepMenu =
    "\nList of steps for job 'PAYROLL':\n"
    "\n1. ABAP Program     : ZREPORT_WITH_A_NAME_LONGER_THAN_FORTY_CH"
    "\n2. External Program : /bin/ls %s"
    "\n4. External Command : sh"
    "\n5. ABAP Program     : ZP"
    "\n\nSelect a step from the list ('q' to quit):";

// Two of the four spools are missing: one has a page count that is not a number, the other has no
// ID. The last one keeps number 4, and its " 1 " is read as 1.
const std::string kSpoolMenu =
    "\nList of spools for step '2':\n"
    "\n1. Spool ID: 4711\tNumber of pages: 2"
    "\n4. Spool ID: 4713\tNumber of pages: 1"
    "\n\nSelect a spool from the list ('b' to go back, 'q' to quit):";

// Job with five steps, of which only step 2 has spools; the canned pages are keyed by page number
// alone and would be served for any spool.
class Spool : public Dialogue {
protected:
    Spool() {
        fake.list_rows["BE_ABAP_get_job_steps"] = kSteps;
        fake.spools[2] = {{{"SPOOLID", "4711"}, {"SPOPAGES", "2"}},
                          {{"SPOOLID", "4712"}, {"SPOPAGES", "two"}},
                          {{"SPOPAGES", "1"}},
                          {{"SPOOLID", "4713"}, {"SPOPAGES", " 1 "}}};
        // The literals are split because a hex escape takes in all hex digits that follow: "\x1b4"
        // in one piece would not be the escape character and a 4. In the expected output escape 4
        // becomes "-", 5 becomes "|" and 7 becomes "+"; an escape at the end of a line disappears.
        fake.pages[1] = {"Header   ", "\x1b" "4\x1b" "4\x1b" "5\x1b" "7 box", "end\x1b"};
        // The byte 1c is dropped with the five characters after it, leaving XY, and a sequence cut
        // short by the line end is dropped as well, leaving ab. Trailing blanks go, and the
        // percent signs are printed as they are.
        fake.pages[2] = {"ab\x1c" "123", "\x1c" "12345XY  ", "%s%n"};
    }
    int browse(std::vector<std::string> lines) {
        console.feed(lines);
        return run(BE_REQUEST_get_spool, request);
    }
    Attrs request{{"SAPR3-JOBCOUNT", "12345678"}, {"SAPR3-JOBNAME", "PAYROLL"}};
};

TEST_F(Spool, BrowsesStepsSpoolsAndPages) {
    // Step 2, spool 1, ENTER for the second page, then back and out. After the last page no
    // question follows; the spool list returns by itself and "b" leads from there to the steps.
    ASSERT_EQ(browse({"2", "1", "", "b", "q"}), 0) << err.text;
    EXPECT_EQ(console.transcript, kStepMenu + kSpoolMenu +
                                      "\n\nDisplaying page number: 1\n\n"
                                      "Header\n--|+ box\nend\n"
                                      "\n\nType ENTER to view next page or 'b' to go back:"
                                      "\n\nDisplaying page number: 2\n\n"
                                      "ab\nXY\n%s%n\n"
                                      "\n\n== Spool Ended ==\n\n" +
                                      kSpoolMenu + kStepMenu);
    // A page is fetched when it is about to be shown, with first equal to last. The page calls
    // carry step 0 and not the chosen 2. Returning to the lists causes no further call.
    EXPECT_EQ(fake.list_calls, (std::vector<std::string>{
                                   "BE_ABAP_get_job_steps PAYROLL|12345678",
                                   "BE_ABAP_job_read PAYROLL|12345678|2",
                                   "BE_ABAP_job_spoollist_chunk_read PAYROLL|12345678|0|4711|1|1",
                                   "BE_ABAP_job_spoollist_chunk_read PAYROLL|12345678|0|4711|2|2",
                               }));
    EXPECT_STREQ(result, "");
}

TEST_F(Spool, BackFromAPageShowsTheSpoolsAgain) {
    ASSERT_EQ(browse({"2", "1", "b", "q"}), 0) << err.text;
    EXPECT_EQ(console.transcript, kStepMenu + kSpoolMenu +
                                      "\n\nDisplaying page number: 1\n\nHeader\n--|+ box\nend\n"
                                      "\n\nType ENTER to view next page or 'b' to go back:" +
                                      kSpoolMenu);
    // Steps, spools and page 1: leaving early must not fetch page 2.
    EXPECT_EQ(fake.list_calls.size(), 3u);
}

TEST_F(Spool, OtherAnswersShowTheMenuAgain) {
    // Numbers out of range, entries missing from the list and plain text redraw the current menu
    // without a notice. Commands count in lower case only, so "Q" and "B" are treated the same
    // way, whereas the editor accepts "B" for back.
    ASSERT_EQ(browse({"Q", "9", "0", "x", "2", "3", "5", "B", "Q", "b", "q"}), 0) << err.text;
    EXPECT_EQ(console.transcript, kStepMenu + kStepMenu + kStepMenu + kStepMenu + kStepMenu + kSpoolMenu +
                                      kSpoolMenu + kSpoolMenu + kSpoolMenu + kSpoolMenu + kStepMenu);
    EXPECT_EQ(fake.list_calls.size(), 2u);
}

// The notice takes the place of the list, but the spool question still follows and "q" there ends
// the browser.
TEST_F(Spool, AStepWithoutSpoolSaysSo) {
    ASSERT_EQ(browse({"4", "q"}), 0) << err.text;
    EXPECT_EQ(console.transcript, kStepMenu +
                                      "\nNo spool exist for this step.\n"
                                      "\n\nSelect a spool from the list ('b' to go back, 'q' to quit):");
}

struct SpoolEndCase {
    const char* name;
    std::vector<std::string> answers;
    const char* last_prompt;
};

std::ostream& operator<<(std::ostream& os, const SpoolEndCase& c) { return os << c.name; }

class SpoolInputEnds : public Spool, public ::testing::WithParamInterface<SpoolEndCase> {};

// Here the end of the input is a normal way out with code 0, while the variant editor reports it
// as an error.
TEST_P(SpoolInputEnds, AsAQuit) {
    EXPECT_EQ(browse(GetParam().answers), 0) << err.text;
    const std::string prompt = GetParam().last_prompt;
    // Guards the subtraction in the next line: with a transcript shorter than the prompt the
    // unsigned difference would wrap and substr would throw.
    ASSERT_GE(console.transcript.size(), prompt.size());
    EXPECT_EQ(console.transcript.substr(console.transcript.size() - prompt.size()), prompt);
    EXPECT_EQ(console.reads, static_cast<int>(GetParam().answers.size()) + 1);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, SpoolInputEnds,
    ::testing::Values(SpoolEndCase{"AtTheSteps", {}, "('q' to quit):"},
                      SpoolEndCase{"AtTheSpools", {"2"}, "('b' to go back, 'q' to quit):"},
                      SpoolEndCase{"AtThePages", {"2", "1"}, "'b' to go back:"}),
    [](const auto& info) { return std::string(info.param.name); });

struct SpoolFailureCase {
    const char* name;
    // Serves both as the key that makes the fake fail and as the start of the expected error text,
    // which record() builds from the same name.
    const char* operation;
    std::vector<std::string> answers;
};

std::ostream& operator<<(std::ostream& os, const SpoolFailureCase& c) { return os << c.name; }

class SpoolFailures : public Spool, public ::testing::WithParamInterface<SpoolFailureCase> {};

TEST_P(SpoolFailures, EndTheBrowserWithOne) {
    fake.list_rc[GetParam().operation] = 7;
    EXPECT_EQ(browse(GetParam().answers), 1);
    EXPECT_EQ(std::string(err.text), std::string(GetParam().operation) + " failed");
    EXPECT_EQ(console.reads, static_cast<int>(GetParam().answers.size()));
}

// The answers lead just as far as the failing call: none for the steps, a step for the job, a step
// and a spool for the page.
INSTANTIATE_TEST_SUITE_P(
    Cases, SpoolFailures,
    ::testing::Values(SpoolFailureCase{"Steps", "BE_ABAP_get_job_steps", {}},
                      SpoolFailureCase{"Job", "BE_ABAP_job_read", {"2"}},
                      SpoolFailureCase{"Page", "BE_ABAP_job_spoollist_chunk_read", {"2", "1"}}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
