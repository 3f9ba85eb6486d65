// The JOB data calls: the selection OPEN asks SAP for, the attributes READ returns per
// extraction mode and step kind, the failures that leave a job out, WRITE's gate and its
// consumption of the request list, and CLOSE.
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "jobs/be_job.h"
#include "tests/doubles/kestrio_host.h"
#include "tests/doubles/sap_agent_dir.h"
#include "tests/sapmod/definition_version_object.h"

namespace {

using sapmodtest::Fields;
using testsupport::RequestAttrs;
using Pairs = std::vector<std::pair<std::string, std::string>>;
using Calls = std::vector<std::string>;

// Copies the C list into name and value pairs, so one comparison checks names, values and order
// together and prints both sides when it fails.
Pairs attributes(AttrList* list) {
    Pairs out;
    for (int i = 0; i < list->count; ++i) out.emplace_back(list->Attributes[i].name, list->Attributes[i].value);
    return out;
}

// Shared state of the tests. The calls take the SAP object from the connection's UserData, so the
// constructor puts the scripted object there. The object records each request it gets as text in
// `asked`, and the tests compare that text to see what a call wanted from SAP.
class JobData : public ::testing::Test {
protected:
    JobData() { host.get()->UserData = &object; }
    // The handle is closed while UserData still points to the object, because CLOSE refuses a
    // connection without one. A test that closes the handle itself must set it to nullptr, or it
    // would be closed a second time here.
    ~JobData() override {
        if (handle != nullptr) ULVAPI_JOB_DATA_CLOSE(host.get(), handle, nullptr, &err);
        host.get()->UserData = nullptr;
    }

    // OPEN stores its result in the fixture's `handle`. Opening again overwrites the old value, so
    // a test that opens in a loop closes the handle at the end of each round.
    int open(RequestAttrs& request) { return ULVAPI_JOB_DATA_OPEN(host.get(), &handle, request.get(), &err); }
    // READ gets the extraction mode in its own request list, apart from the one OPEN got. It
    // returns 0 when it has dealt with a job and 2 when none is left, and it adds to the entries
    // already in `out`.
    int read(const char* mode, AttrList* out) {
        RequestAttrs request{{"EXTRACT_MODE", mode}};
        return ULVAPI_JOB_DATA_READ(host.get(), handle, request.get(), out, &err);
    }
    // One job selected and opened in the given mode.
    void select_one(const char* mode, Fields job = {{"JOBNAME", "NIGHTLY"}, {"JOBCOUNT", "12345678"}}) {
        // Replaces the scripted selection, so a test that calls this in a loop finds exactly one
        // job each time.
        object.selections["NIGHTLY"].jobs = {job};
        RequestAttrs request{{"SAPR3-JOBNAME", "NIGHTLY"}, {"SAPR3-OWNER", "ops"}, {"EXTRACT_MODE", mode}};
        // ASSERT in a helper leaves only the helper; the calling test runs on after a failed open.
        ASSERT_EQ(open(request), 0) << err.text;
        // Drops the calls made by OPEN, so that `asked` then shows only what READ requests.
        object.asked.clear();
    }

    testsupport::SapAgentDir agent;
    sapmodtest::DefinitionVersionObject object;
    testsupport::HostConnection host;
    void* handle = nullptr;
    ULVError err{};
};

// Each case compares the complete text of both calls, which pins every selection field as well as
// the one the case is about.
TEST_F(JobData, OpenAsksForTheStatusesAndSelectionModeOfTheRequest) {
    struct Case {
        const char* name;
        Pairs extra;
        const char* select;     // the selection call
        const char* external;   // the external-job call
    };
    // After name and owner come ten optional fields, with "-" for an empty one, then six status
    // letters. The second case changes NXXXXX to NNXNXY: released, active and canceled are letters
    // two, four and six, and their values are put in upper case. IGNORE_DUP "Y" turns NC into AL,
    // while the external call gets the flag as it was given, so "n" stays small. In the last case
    // only the first letter of the no-date value is replaced: "abc" becomes "Xbc".
    const Case cases[] = {
        {"create defaults", {{"EXTRACT_MODE", "QRNCREATE"}},
         "select NC NIGHT* OPS - - - - - - - - - - NXXXXX print=1", "external N rows=1"},
        {"create flags",
         {{"EXTRACT_MODE", "QRNCREATE"}, {"SAPR3-RELEASED", "n"}, {"SAPR3-ACTIVE", "n"}, {"SAPR3-CANCELED", "y"},
          {"IGNORE_DUP", "Y"}},
         "select AL NIGHT* OPS - - - - - - - - - - NNXNXY print=1", "external Y rows=1"},
        {"define", {{"EXTRACT_MODE", "QRNDEFINE"}, {"IGNORE_DUP", "n"}},
         "select NC NIGHT* OPS - - - - - - X - - - XNNNNN print=1", "external n rows=1"},
        {"other mode keeps the rest of the no-date flag",
         {{"EXTRACT_MODE", "ANY"}, {"SAPR3-NO_DATE", "abc"}, {"SAPR3-JOBCOUNT", "00000001"},
          {"SAPR3-JOBGROUP", "G1"}, {"SAPR3-FROM_DATE", "20260101"}, {"SAPR3-TO_TIME", "235959"},
          {"SAPR3-EVENT_ID", "EV"}, {"SAPR3-EVENT_PARAM", "P 1"}, {"SAPR3-WITH_PRED", "X"}},
         "select NC NIGHT* OPS 00000001 G1 20260101 - - 235959 Xbc X EV P 1 XNNNNN print=1", "external N rows=1"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        object.asked.clear();
        // One job has to be found, because the external selection is not asked for after an empty
        // result.
        object.selections["NIGHT*"].jobs = {{{"JOBNAME", "NIGHTLY"}, {"JOBCOUNT", "1"}}};
        // Name and owner are given in small letters and expected as NIGHT* and OPS, so each case
        // also covers the change to upper case.
        RequestAttrs request{{"SAPR3-JOBNAME", "night*"}, {"SAPR3-OWNER", "ops"}};
        for (const auto& [k, v] : c.extra) request.add(k, v);
        ASSERT_EQ(open(request), 0) << err.text;
        EXPECT_NE(handle, nullptr);
        // The order counts too: the job selection comes first, then the external one, which is
        // given the row that was found.
        EXPECT_EQ(object.asked, (Calls{c.select, c.external}));
        EXPECT_EQ(ULVAPI_JOB_DATA_CLOSE(host.get(), handle, nullptr, &err), 0);
        handle = nullptr;
    }
}

TEST_F(JobData, MixedCaseSettingKeepsTheJobName) {
    // The setting covers the job name only. The owner "ops" is still sent as OPS.
    agent.sap("QRN_MIXED_CASE", "Y");
    RequestAttrs request{{"SAPR3-JOBNAME", "Night"}, {"SAPR3-OWNER", "ops"}, {"EXTRACT_MODE", "QRNDEFINE"}};
    ASSERT_EQ(open(request), 0) << err.text;
    ASSERT_EQ(object.asked.size(), 1U);   // no job found: no external selection
    // The first 19 characters run up to the end of the owner: "select NC " is 10, "Night" 5, and "
    // OPS" 4.
    EXPECT_EQ(object.asked[0].substr(0, 19), "select NC Night OPS");
}

// Finding nothing is a success for OPEN. The caller gets a real handle, must close it as usual,
// and learns from the first READ that there is no job.
TEST_F(JobData, NoJobFoundGivesAnEmptyHandleThatEndsAtOnce) {
    RequestAttrs request{{"SAPR3-JOBNAME", "NONE"}, {"SAPR3-OWNER", "OPS"}, {"EXTRACT_MODE", "QRNCREATE"}};
    ASSERT_EQ(open(request), 0) << err.text;
    ASSERT_NE(handle, nullptr);
    RequestAttrs out;
    EXPECT_EQ(read("QRNCREATE", out.get()), 2);
    // The end is a lasting state: a second READ gives 2 again and still adds nothing to the list.
    EXPECT_EQ(read("QRNCREATE", out.get()), 2);
    EXPECT_EQ(out.get()->count, 0);
}

// Covers which failures leave a handle behind. Missing or overlong keywords and a failed job
// selection give none; a failed external selection does.
TEST_F(JobData, OpenFailures) {
    struct Case {
        const char* name;
        Pairs request;
        int select_rc;
        int external_rc;
        int rc;
        // Whether OPEN leaves a handle that the caller has to close in spite of the error code.
        bool handle;
        const char* error;
    };
    // The overlong owner has 13 characters and is refused, not cut. The codes 7 and 5 are made up
    // by the script and must come back unchanged, which tells them from the 1 used for bad
    // keywords.
    const Case cases[] = {
        {"owner missing", {{"SAPR3-JOBNAME", "J"}, {"EXTRACT_MODE", "QRNCREATE"}}, 0, 0, 1, false,
         "The keyword 'SAPR3-OWNER' is mandatory."},
        {"mode missing", {{"SAPR3-JOBNAME", "J"}, {"SAPR3-OWNER", "O"}}, 0, 0, 1, false,
         "The keyword 'EXTRACT_MODE' is mandatory."},
        {"owner too long", {{"SAPR3-JOBNAME", "J"}, {"SAPR3-OWNER", "ABCDEFGHIJKLM"}, {"EXTRACT_MODE", "X"}}, 0, 0,
         1, false, "Value 'ABCDEFGHIJKLM' is too long for key 'SAPR3-OWNER'."},
        {"selection fails", {{"SAPR3-JOBNAME", "J"}, {"SAPR3-OWNER", "O"}, {"EXTRACT_MODE", "X"}}, 7, 0, 7, false,
         "selection of J failed"},
        // The handle comes back with the failure of the external selection.
        {"external selection fails", {{"SAPR3-JOBNAME", "J"}, {"SAPR3-OWNER", "O"}, {"EXTRACT_MODE", "X"}}, 0, 5, 5,
         true, "external selection failed"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The same job is scripted for every case, so only the request and the two return codes
        // decide the outcome.
        object.selections["J"] = {{{{"JOBNAME", "J"}, {"JOBCOUNT", "1"}}}, c.select_rc};
        object.external_rc = c.external_rc;
        RequestAttrs request;
        for (const auto& [k, v] : c.request) request.add(k, v);
        EXPECT_EQ(open(request), c.rc);
        EXPECT_STREQ(err.text, c.error);
        EXPECT_EQ(handle != nullptr, c.handle);
        // A non-zero result does not release the caller from closing: the failed external
        // selection has already produced a handle.
        if (handle != nullptr) ULVAPI_JOB_DATA_CLOSE(host.get(), handle, nullptr, &err);
        handle = nullptr;
    }
}

// Runs one job through the modes and rule keys. It checks the attributes and their order, and
// whether the definition was read from SAP at all.
TEST_F(JobData, ReadReturnsEachModesAttributes) {
    const Fields step{{"TYP", "A"}, {"PROGRAM", "RSPARAM"}, {"AUTHCKNAM", "BATCH"}};
    struct Case {
        const char* name;
        const char* mode;
        Pairs rules;   // rule keys in the output list as the host hands it in
        Pairs expected;
        bool definition_read;
    };
    // The part that comes from the definition. The test sets only the step, so job class "A" and
    // server "srv01" are what the scripted definition holds by default.
    const Pairs definition{{"%%SAPR3-JOBCLASS", "A"},
                           {"%%SAPR3-TARGET_SERVER", "srv01"},
                           {"%%SAPR3-STEP-S01-STEP_TYPE", "A"},
                           {"%%SAPR3-STEP-S01-OWNER", "BATCH"},
                           {"%%SAPR3-STEP-S01-PROGRAM", "RSPARAM"}};
    // Takes the head by value and appends the definition part, since the definition attributes
    // follow the ones about the job itself.
    auto with_definition = [&](Pairs head) {
        head.insert(head.end(), definition.begin(), definition.end());
        return head;
    };
    // Rule values match in any case: "copy" and "last" work like COPY and LAST. A copy with a
    // count skips the definition; LAST stands in for the count, while "Specific" becomes
    // Specific_Job with the job's own 12345678. A copy without a count does read the definition,
    // and has no TASKTYPE. A rule value of 33 characters has no effect, so the result equals the
    // case without rules.
    const Case cases[] = {
        {"create", "QRNCREATE", {},
         with_definition({{"JOBNAME", "NIGHTLY"}, {"%%SAPR3-JOBNAME", "NIGHTLY"}, {"%%SAPR3-JOBCOUNT", "12345678"},
                          {"%%SAPR3-JOB_MODE", "EXTERNAL"}, {"TASKTYPE", "EXTERNAL"}}),
         true},
        {"define without rules", "QRNDEFINE", {},
         with_definition({{"JOBNAME", "NIGHTLY"}, {"%%SAPR3-JOBNAME", "NIGHTLY"}, {"%%SAPR3-JOB_MODE", "CREATE"},
                          {"TASKTYPE", "JOB"}}),
         true},
        {"define with an overlong rule", "QRNDEFINE", {{"JOB_MODE", std::string(33, 'C')}},
         with_definition({{"JOBNAME", "NIGHTLY"}, {"%%SAPR3-JOBNAME", "NIGHTLY"}, {"%%SAPR3-JOB_MODE", "CREATE"},
                          {"TASKTYPE", "JOB"}}),
         true},
        {"copy of the last", "QRNDEFINE", {{"JOB_MODE", "copy"}, {"JOB_COUNT", "last"}},
         {{"JOBNAME", "NIGHTLY"}, {"%%SAPR3-JOBNAME", "NIGHTLY"}, {"%%SAPR3-JOB_MODE", "RUN_COPY"},
          {"%%SAPR3-JOB_COUNT", "LAST"}, {"%%SAPR3-JOBCOUNT", "LAST"}, {"TASKTYPE", "JOB"}},
         false},
        {"copy of a specific one", "QRNDEFINE", {{"JOB_MODE", "COPY"}, {"JOB_COUNT", "Specific"}},
         {{"JOBNAME", "NIGHTLY"}, {"%%SAPR3-JOBNAME", "NIGHTLY"}, {"%%SAPR3-JOB_MODE", "RUN_COPY"},
          {"%%SAPR3-JOB_COUNT", "Specific_Job"}, {"%%SAPR3-JOBCOUNT", "12345678"}, {"TASKTYPE", "JOB"}},
         false},
        {"copy without a count", "QRNDEFINE", {{"JOB_MODE", "COPY"}},
         with_definition({{"JOBNAME", "NIGHTLY"}, {"%%SAPR3-JOBNAME", "NIGHTLY"}, {"%%SAPR3-JOB_MODE", "RUN_COPY"}}),
         true},
        {"another mode", "LIST", {},
         with_definition({{"JOBNAME", "NIGHTLY"}, {"%%SAPR3-JOBNAME", "NIGHTLY"}, {"%%SAPR3-JOB_MODE", "CREATE"},
                          {"TASKTYPE", "JOB"}}),
         true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        object.definitions["NIGHTLY/12345678"].steps = {step};
        select_one(c.mode);
        RequestAttrs out;
        for (const auto& [k, v] : c.rules) out.add(k, v);
        // The rule keys are in the list before READ runs. Their number marks where the added
        // attributes begin.
        const int kept = out.get()->count;
        EXPECT_EQ(read(c.mode, out.get()), 0);
        const Pairs all = attributes(out.get());
        EXPECT_EQ(Pairs(all.begin() + kept, all.end()), c.expected);
        // The definition is asked for once with these flags, or not at all for a copy that names
        // its count.
        const Calls read_calls =
            c.definition_read ? Calls{"definition NIGHTLY/12345678 header=Y spool=Y log=Y attrs=0"} : Calls{};
        EXPECT_EQ(object.asked, read_calls);
        // The only job is used up, so the next READ reports the end.
        EXPECT_EQ(read(c.mode, out.get()), 2);
        ULVAPI_JOB_DATA_CLOSE(host.get(), handle, nullptr, &err);
        handle = nullptr;
    }
}

// A job that cannot be described does not stop the extraction. READ returns 0, leaves the output
// list as it was and puts the reason in the error text, so a caller that looks only at the return
// code would miss it.
TEST_F(JobData, AJobThatCannotBeFilledIsLeftOutWithItsReason) {
    struct Case {
        const char* name;
        Pairs rules;
        Pairs connection;
        int definition_rc;
        const char* error;
    };
    // The texts differ from case to case. As `err` is not cleared between rounds, this is what
    // shows that each message comes from its own round.
    const Case cases[] = {
        {"copy count unknown", {{"JOB_MODE", "COPY"}, {"JOB_COUNT", "newest"}}, {}, 0,
         "JOB_COUNT 'newest' in rule file not supported"},
        {"mode unknown", {{"JOB_MODE", "Run"}}, {}, 0, "JOB_MODE 'Run' in rule file not supported"},
        {"version without application version", {}, {{"VERSION", "9.0"}}, 0,
         "The keyword 'APPLICATION_VERSION' is mandatory."},
        {"definition read fails", {}, {}, 4, "definition of NIGHTLY/12345678 failed"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case has its own connection, because a VERSION added to the shared host would still
        // be there in the next round.
        testsupport::HostConnection conn;
        conn.get()->UserData = &object;
        for (const auto& [k, v] : c.connection) conn.add(k, v);
        // Starts from an empty definition, so that only the return code set next can make the read
        // fail.
        object.definitions["NIGHTLY/12345678"] = {};
        object.definitions["NIGHTLY/12345678"].rc = c.definition_rc;
        // The job is opened through the fixture's host and read through `conn`. Both carry the
        // same object, so the handle fits either.
        select_one("QRNDEFINE");
        RequestAttrs out;
        for (const auto& [k, v] : c.rules) out.add(k, v);
        // Remembers the rule keys, which must be the only entries after the failed read.
        const Pairs before = attributes(out.get());
        RequestAttrs request{{"EXTRACT_MODE", "QRNDEFINE"}};
        EXPECT_EQ(ULVAPI_JOB_DATA_READ(conn.get(), handle, request.get(), out.get(), &err), 0);
        EXPECT_STREQ(err.text, c.error);
        EXPECT_EQ(attributes(out.get()), before);
        conn.get()->UserData = nullptr;
        ULVAPI_JOB_DATA_CLOSE(host.get(), handle, nullptr, &err);
        handle = nullptr;
    }
}

TEST_F(JobData, NameWithBlanksServerAndVersionAttributes) {
    // The two keys belong together: with VERSION alone the job would be left out for want of
    // APPLICATION_VERSION.
    host.add("VERSION", "9.0");
    host.add("APPLICATION_VERSION", "R3 7.5");
    // The key has no trailing blanks although the selected name "MY JOB   " does, so the
    // definition is found only if READ cuts them first. An empty server name still yields a
    // TARGET_SERVER attribute, with an empty value.
    object.definitions["MY JOB/00000007"].exec_server = "";
    object.definitions["MY JOB/00000007"].steps = {{{"TYP", "A"}, {"PROGRAM", "P"}, {"LANGUAGE", "DE"}}};
    select_one("LIST", {{"JOBNAME", "MY JOB   "}, {"JOBCOUNT", "00000007"}});
    RequestAttrs out;
    EXPECT_EQ(read("LIST", out.get()), 0) << err.text;
    // JOBNAME gets an underscore for the inner blank, while %%SAPR3-JOBNAME keeps the name as SAP
    // knows it. The version attributes stand between the names and the job mode. Language "DE"
    // arrives as "D" under LANGU, whereas the one-letter "E" in StepsByKind arrives under LANG.
    EXPECT_EQ(attributes(out.get()), (Pairs{{"JOBNAME", "MY_JOB"},
                                            {"%%SAPR3-JOBNAME", "MY JOB"},
                                            {"CMVER", "9.0"},
                                            {"APPLTYPE", "SAP"},
                                            {"APPLVER", "R3 7.5"},
                                            {"APPLFORM", "SAP R3"},
                                            {"MEMNAME", "SAPMEMNAME"},
                                            {"MEMLIB", "SAPMEMLIB"},
                                            {"%%SAPR3-JOB_MODE", "CREATE"},
                                            {"TASKTYPE", "JOB"},
                                            {"%%SAPR3-JOBCLASS", "A"},
                                            {"%%SAPR3-TARGET_SERVER", ""},
                                            {"%%SAPR3-STEP-S01-STEP_TYPE", "A"},
                                            {"%%SAPR3-STEP-S01-PROGRAM", "P"},
                                            {"%%SAPR3-STEP-S01-LANGU", "D"}}));
}

TEST_F(JobData, StepsByKind) {
    // A server name that begins with a blank yields no TARGET_SERVER attribute, unlike an empty
    // one.
    object.definitions["NIGHTLY/12345678"].exec_server = " blank";
    // Six steps cover the kinds. The one without TYP yields nothing but uses up number 02, so the
    // next is S03. Values are cut to their field: a program of type A from 45 to 40 characters,
    // the variant from 15 to 14, the printer from 5 to 4, and the program of type C from 20 to 18.
    // A value starting with a blank, such as PRIMM or the parameter " lead", is left out.
    object.definitions["NIGHTLY/12345678"].steps = {
        {{"TYP", "A"},          {"PROGRAM", std::string(45, 'P')}, {"PARAMETER", "VARIANT_OF_15_C"},
         {"LANGUAGE", "E"},     {"PDEST", "LP01X"},                {"PRIMM", " "},
         {"PRCOP", "012"},      {"ARMOD", "3"},                    {"PRTXT", "list text"},
         {"LINCT", "-5"},       {"LINSZ", "-1"},                   {"ARCHIV_ID", "A1"}},
        {{"PROGRAM", "no type, counted all the same"}},
        {{"TYP", "X"},
         {"AUTHCKNAM", "EXTUSER"},
         {"PROGRAM", "/bin/run"},
         {"PARAMETER", "-a -b   "},
         {"XPGTGTSYS", "hostA"},
         {"OPSYSTEM", "never for X"},
         {"STDOUTCNTL", "M"},
         {"STDERRCNTL", "F"},
         {"TERMCNTL", "C"},
         {"TRACECNTL", "0"}},
        {{"TYP", "C"}, {"PROGRAM", "ZCOMMAND_NAME_LONGER"}, {"PARAMETER", " lead"}, {"XPGTGTSYS", ""},
         {"OPSYSTEM", "UNIX"}, {"TRACECNTL", "3"}},
        {{"TYP", "Q"}, {"PROGRAM", "skipped"}},
        {{"TYP", "A"}, {"PROGRAM", "LAST"}},
    };
    select_one("LIST");
    RequestAttrs out;
    EXPECT_EQ(read("LIST", out.get()), 0);
    // The unknown type is reported in the text only. READ still returns 0 and goes on to step 06.
    EXPECT_STREQ(err.text, "Step type 'Q' does not exist");
    const Pairs all = attributes(out.get());
    // The first four entries are the two names, the job mode and the task type, which other tests
    // cover. Type X comes out as E, without its OPSYSTEM. The control letters become flags: M and
    // C give X, F and 0 give N, and trace level 3 gives X.
    EXPECT_EQ(Pairs(all.begin() + 4, all.end()),
              (Pairs{{"%%SAPR3-JOBCLASS", "A"},
                     {"%%SAPR3-STEP-S01-STEP_TYPE", "A"},
                     {"%%SAPR3-STEP-S01-PROGRAM", std::string(40, 'P')},
                     {"%%SAPR3-STEP-S01-VAR-NAME", "VARIANT_OF_15_"},
                     {"%%SAPR3-STEP-S01-LANG", "E"},
                     {"%%SAPR3-STEP-S01-PRINT_DEST", "LP01"},
                     {"%%SAPR3-STEP-S01-PRINT_COPIES", "012"},
                     {"%%SAPR3-STEP-S01-PRINT_ARCHMODE", "PRINT_ARCHIVE"},
                     {"%%SAPR3-STEP-S01-PRINT_NUMLINES", "5"},
                     {"%%SAPR3-STEP-S01-PRINT_NUMCOLUMNS", "-1"},
                     {"%%SAPR3-STEP-S01-LIST_TEXT", "list text"},
                     {"%%SAPR3-STEP-S01-ARCH_ID", "A1"},
                     {"%%SAPR3-STEP-S03-STEP_TYPE", "E"},
                     {"%%SAPR3-STEP-S03-OWNER", "EXTUSER"},
                     {"%%SAPR3-STEP-S03-PROGRAM", "/bin/run"},
                     {"%%SAPR3-STEP-S03-VAR-NAME", "-a -b"},
                     {"%%SAPR3-STEP-S03-TARGET_HOST", "hostA"},
                     {"%%SAPR3-STEP-S03-LOG_STDOUT", "X"},
                     {"%%SAPR3-STEP-S03-LOG_STDERR", "N"},
                     {"%%SAPR3-STEP-S03-WAIT_FOR_TERM", "X"},
                     {"%%SAPR3-STEP-S03-ACTIVATE_TRACE", "N"},
                     {"%%SAPR3-STEP-S04-STEP_TYPE", "C"},
                     {"%%SAPR3-STEP-S04-PROGRAM", "ZCOMMAND_NAME_LONG"},
                     {"%%SAPR3-STEP-S04-TARGET_HOST", ""},
                     {"%%SAPR3-STEP-S04-OPERSYS", "UNIX"},
                     {"%%SAPR3-STEP-S04-ACTIVATE_TRACE", "X"},
                     {"%%SAPR3-STEP-S05-STEP_TYPE", "Q"},
                     {"%%SAPR3-STEP-S06-STEP_TYPE", "A"},
                     {"%%SAPR3-STEP-S06-PROGRAM", "LAST"}}));
}

TEST_F(JobData, ArchiveModes) {
    struct Case {
        const char* armod;
        const char* expected;   // nullptr: no attribute
        const char* error;
    };
    const Case cases[] = {
        {"1", "PRINT", ""},
        {"2", "ARCHIVE", ""},
        {"3", "PRINT_ARCHIVE", ""},
        {" ", nullptr, ""},
        {"7", nullptr, "Value '7' is not valid for key 'SAPR3-STEP-S01-PRINT_ARCHMODE'."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.armod);
        // Most cases expect an empty text, so a message left by an earlier round must not remain.
        err = {};
        // PRABT follows the archive mode in the output. Its DEPT attribute shows that the step is
        // carried on after a bad mode.
        object.definitions["NIGHTLY/12345678"].steps = {
            {{"TYP", "A"}, {"PROGRAM", "P"}, {"ARMOD", c.armod}, {"PRABT", "D1"}}};
        select_one("LIST");
        RequestAttrs out;
        EXPECT_EQ(read("LIST", out.get()), 0);
        EXPECT_STREQ(err.text, c.error);
        Pairs expected{{"%%SAPR3-STEP-S01-STEP_TYPE", "A"}, {"%%SAPR3-STEP-S01-PROGRAM", "P"}};
        if (c.expected != nullptr) expected.emplace_back("%%SAPR3-STEP-S01-PRINT_ARCHMODE", c.expected);
        expected.emplace_back("%%SAPR3-STEP-S01-DEPT", "D1");   // the job is returned in full otherwise
        const Pairs all = attributes(out.get());
        // Skips six entries: the four about the job, then job class and target server.
        EXPECT_EQ(Pairs(all.begin() + 6, all.end()), expected);
        ULVAPI_JOB_DATA_CLOSE(host.get(), handle, nullptr, &err);
        handle = nullptr;
    }
}

// Each call checks its pointers before it does any work and returns 1 with a text that names the
// missing one.
TEST_F(JobData, CallsWithoutTheObjectOrTheHandle) {
    host.get()->UserData = nullptr;
    RequestAttrs request{{"EXTRACT_MODE", "QRNCREATE"}};
    RequestAttrs out;
    // Its address is just a handle that is not null. It points to a plain int, so the calls must
    // return before they use it.
    int dummy = 0;
    EXPECT_EQ(ULVAPI_JOB_DATA_OPEN(host.get(), &handle, request.get(), &err), 1);
    EXPECT_STREQ(err.text, "UserData pointer is NULL");
    EXPECT_EQ(handle, nullptr);
    EXPECT_EQ(ULVAPI_JOB_DATA_READ(host.get(), &dummy, request.get(), out.get(), &err), 1);
    // A null connection gets the same text as a connection without an object.
    EXPECT_EQ(ULVAPI_JOB_DATA_CLOSE(nullptr, &dummy, nullptr, &err), 1);
    EXPECT_STREQ(err.text, "UserData pointer is NULL");
    // With the object back in place, the calls get as far as checking the handle.
    host.get()->UserData = &object;
    EXPECT_EQ(ULVAPI_JOB_DATA_READ(host.get(), nullptr, request.get(), out.get(), &err), 1);
    EXPECT_STREQ(err.text, "Handle is NULL.");
    // READ has just left the same text, so it is cleared to make sure that the next one comes from
    // CLOSE.
    err = {};
    EXPECT_EQ(ULVAPI_JOB_DATA_CLOSE(host.get(), nullptr, nullptr, &err), 1);
    EXPECT_STREQ(err.text, "Handle is NULL.");
}

TEST_F(JobData, WriteClearsOnlyWhenTheHostAllowsItAndAlwaysConsumesTheRequest) {
    struct Case {
        const char* name;
        // Goes into the connection's DataWrite: with 0, WRITE clears nothing and still returns 0.
        int data_write;
        Pairs request;
        int clear_rc;
        int rc;
        Calls asked;
    };
    // The code 6 from a failed clearing is passed on as it is. Without a job count WRITE returns 1
    // and SAP is not asked at all.
    const Case cases[] = {
        {"gate closed", 0, {{"SAPR3-JOBNAME", "J"}, {"SAPR3-JOBCOUNT", "1"}}, 0, 0, {}},
        {"gate open", 1, {{"SAPR3-JOBNAME", "J"}, {"SAPR3-JOBCOUNT", "00000001"}}, 0, 0, {"clear J/00000001"}},
        {"clearing fails", 1, {{"SAPR3-JOBNAME", "J"}, {"SAPR3-JOBCOUNT", "1"}}, 6, 6, {"clear J/1"}},
        {"count missing", 1, {{"SAPR3-JOBNAME", "J"}}, 0, 1, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        object.asked.clear();
        object.clear_rc = c.clear_rc;
        host.get()->DataWrite = c.data_write;
        // The list is the host's; WRITE releases it, so a second release here finds it empty.
        AttrList request{};
        for (const auto& [k, v] : c.request) {
            // Appending puts a new array into `request`, so this copy keeps hold of the previous
            // one. It may be released only after the append, which still reads the old entries. In
            // the first round it is empty.
            AttrList old = request;
            ASSERT_EQ(ULVAPI_UTILS_AttrListAppend_Value2Attr(&request, k.c_str(), v.c_str()), 0);
            ULVAPI_utils_release_attr(&old);
        }
        EXPECT_EQ(ULVAPI_JOB_DATA_WRITE(host.get(), nullptr, &request, &err), c.rc);
        EXPECT_EQ(object.asked, c.asked);
        // The list must be empty after every outcome: gate closed, cleared, failed, or refused for
        // a missing key.
        EXPECT_EQ(request.count, 0);
        EXPECT_EQ(request.Attributes, nullptr);
    }
}

}  // namespace
