// The CLIREQ object: the dispatch of the client's requests (recording operations in the table),
// the XBP 3.0 gate, the variant update choice, the appended attributes, the result text in TEXT;
// and the text rows of the client's lists.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "lists/be_clireq.h"
#include "lists/be_list.h"
#include "tests/doubles/sap_agent_dir.h"
#include "tests/sapmod/list_fixture.h"
#include "tests/sapmod/list_test_util.h"

namespace {

using sapmodtest::Attrs;
using sapmodtest::TextOut;

// What the recording operation saw of its last call.
struct Seen {
    int calls = 0;
    Kestrio* object = nullptr;
    std::string comm_mode;
    std::string connection_value;
    std::string own_value;
};
// Kept at namespace scope because an operation in the table is a plain function without a context
// argument. The tests that use it therefore share it, and the fixture resets it for each one.
Seen g_seen;
int g_answer = 0;
std::string g_result;

// Returns a copy, and a mark of its own for an attribute that is missing or has no value pointer,
// so that a missing attribute cannot be mistaken for an empty one.
std::string value_of(AttrList* list, const char* name) {
    char* v = nullptr;
    return ULVAPI_UTILS_AttrListValueGet(list, name, &v) == 0 && v != nullptr ? std::string(v) : "<absent>";
}

int recording(Kestrio* object, AttrList* request, char* result, ULVError* err) {
    ++g_seen.calls;
    g_seen.object = object;
    g_seen.comm_mode = value_of(request, "SAPR3-IN_COMM_MODE");
    g_seen.connection_value = value_of(request, "CONN-ONLY");
    g_seen.own_value = value_of(request, "SHARED");
    // The failing path returns before result is written, which lets a test check that nothing of a
    // failed operation reaches TEXT.
    if (g_answer != 0) {
        BE_COMMON_UpdateError(err, g_answer, "operation failed");
        return g_answer;
    }
    std::strcpy(result, g_result.c_str());
    return 0;
}

// The position matters: the fixture keeps the replaced operation of kActions[i] in saved[i] and
// puts it back by the same index. An action left out here would run its real operation in these
// tests.
const char* const kActions[] = {"RAISE_EVENT",  "GET_SPOOL",   "VAR_CREATE",       "VAR_EDIT",
                                "VAR_COPY",     "JOB_DELETE",  "JOB_DEFINE",       "JOB_MODIFY",
                                "REPLACE_CRITERIA_TABLE",     "SHOW_CRITERIA_TABLE", "CHECK_ACCOUNT",
                                "CHECK_ACCOUNT_BY_PARAMS",    "PC_STOP_SCHEDULE",  "CHECK_INITXBP2",
                                "GET_CLNDR",    "IMPORT_CLNDR_JSON", "IMPORT_CLNDR", "CLEAN_EVENTS",
                                "GET_ITCP"};

// Swaps the recording operation into the table and restores the former ones at the end. The table
// is not tied to a connection, so an entry left behind would also serve tests that run later in
// the same process.
class ClientAction : public ::testing::Test {
protected:
    ClientAction() {
        for (const char* a : kActions) saved.push_back(be_clireq_replace_operation(a, recording));
        g_seen = Seen{};
        g_answer = 0;
        g_result = "done";
        conn.UserData = &fake;
        conn.Attributes = *connection_attrs.get();   // owned by connection_attrs
    }
    ~ClientAction() override {
        for (std::size_t i = 0; i < saved.size(); ++i) be_clireq_replace_operation(kActions[i], saved[i]);
    }
    // Sends one request with a 3.0 account, so that the version gate lets each action through, and
    // adds the extra attributes after the three standard ones. err is cleared first, so its text
    // comes from this call.
    int act(const std::string& action, std::vector<std::pair<std::string, std::string>> more = {},
            AttrList* output = nullptr) {
        Attrs in{{"SAPR3-ACTION", action}, {"SAPR3-ACCOUNT", testsupport::kXbp30Account.name}, {"SHARED", "own"}};
        for (const auto& p : more) in.add(p.first, p.second);
        err = ULVError{};
        return ULVAPI_CLIREQ_ACTION(&conn, "CLIREQ", in.get(), output != nullptr ? output : out.get(), &err);
    }

    testsupport::SapAgentDir agent;
    sapmodtest::ListFake fake;
    // CONN-ONLY is set nowhere but here, while SHARED is also in the request with another value:
    // the first shows that connection attributes are appended, the second that they do not
    // displace the request's own.
    Attrs connection_attrs{{"CONN-ONLY", "from connection"}, {"SHARED", "connection's"}};
    BeConnection conn{};
    ULVError err{};
    TextOut out{4096};
    std::vector<BeClireqOperation> saved;
};

TEST_F(ClientAction, EveryActionReachesItsOperationWithTheAppendedAttributes) {
    for (const char* action : kActions) {
        SCOPED_TRACE(action);
        g_seen = Seen{};
        // The percent sign would be misread if the result were used as a format string on its way
        // to TEXT.
        g_result = std::string("result of ") + action + " 100%";
        ASSERT_EQ(act(action), 0) << err.text;
        EXPECT_EQ(g_seen.calls, 1);
        EXPECT_EQ(g_seen.object, &fake);
        // Neither the request nor the connection sets this attribute, so the X comes from the
        // dispatch itself.
        EXPECT_EQ(g_seen.comm_mode, "X");
        EXPECT_EQ(g_seen.connection_value, "from connection");
        EXPECT_EQ(g_seen.own_value, "own");
        EXPECT_EQ(out.text(), g_result);
    }
}

TEST_F(ClientAction, TheActionIsTakenInAnyCase) {
    ASSERT_EQ(act("raise_event"), 0) << err.text;
    EXPECT_EQ(g_seen.calls, 1);
}

struct RefusalCase {
    const char* name;
    const char* action;
    std::vector<std::pair<std::string, std::string>> more;
    const char* account;   // replaces SAPR3-ACCOUNT when set
    int rc;
    std::string text;
    int calls;
};

std::ostream& operator<<(std::ostream& os, const RefusalCase& c) { return os << c.name; }

class ClientActionRefusals : public ClientAction, public ::testing::WithParamInterface<RefusalCase> {};

// Builds the request itself instead of using act, because act has the 3.0 account fixed and the
// account must be exchanged, not given twice.
TEST_P(ClientActionRefusals, FailWithTheirText) {
    const RefusalCase& c = GetParam();
    Attrs in{{"SAPR3-ACTION", c.action}};
    in.add("SAPR3-ACCOUNT", c.account != nullptr ? c.account : testsupport::kXbp30Account.name);
    for (const auto& p : c.more) in.add(p.first, p.second);
    EXPECT_EQ(ULVAPI_CLIREQ_ACTION(&conn, "CLIREQ", in.get(), out.get(), &err), c.rc);
    EXPECT_EQ(std::string(err.text), c.text);
    EXPECT_EQ(g_seen.calls, c.calls);
    EXPECT_EQ(out.text(), std::string(4095, '#'));
}

const std::string kNeedsXbp3 = "command requires connection profile to be set to XBP 3.0";

// An unknown action is quoted as the client wrote it, while the gate quotes the upper-case name:
// get_spool comes back as 'GET_SPOOL'. An account that is not in the file meets the same refusal
// as a 2.0 one, since its version is taken as 2.0.
INSTANTIATE_TEST_SUITE_P(
    Cases, ClientActionRefusals,
    ::testing::Values(
        RefusalCase{"UnknownActionAsWritten", "Raise_Events", {}, nullptr, 1,
                    "Value 'Raise_Events' is not valid for key 'SAPR3-ACTION'.", 0},
        RefusalCase{"SpoolOnXbp20", "get_spool", {}, testsupport::kXbp20Account.name, 1, "'GET_SPOOL' " + kNeedsXbp3,
                    0},
        RefusalCase{"CreateOnXbp10", "VAR_CREATE", {}, testsupport::kXbp10Account.name, 1,
                    "'VAR_CREATE' " + kNeedsXbp3, 0},
        RefusalCase{"SpoolOnMissingAccount", "GET_SPOOL", {}, "NOSUCHACC", 1, "'GET_SPOOL' " + kNeedsXbp3, 0}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(ClientAction, AFailedOperationLeavesTextAndPassesItsCode) {
    g_answer = 7;
    EXPECT_EQ(act("JOB_DEFINE"), 7);
    EXPECT_STREQ(err.text, "operation failed");
    EXPECT_EQ(out.text(), std::string(4095, '#'));
}

// The missing TEXT is noticed after the operation, so a return of 2 does not mean that nothing
// happened: here the delete has already been carried out once.
TEST_F(ClientAction, WithoutTextTheOperationHasRunAndTwoIsReturned) {
    Attrs no_text{{"OTHER", "x"}};
    EXPECT_EQ(act("JOB_DELETE", {}, no_text.get()), 2);
    EXPECT_EQ(g_seen.calls, 1);
    EXPECT_STREQ(err.text, "The keyword 'TEXT' is mandatory.");
}

TEST_F(ClientAction, AResultLargerThanTextFailsAfterTheOperation) {
    // Eight bytes hold seven characters and the NUL; the result has 17 characters. It is refused
    // as a whole and not cut, so the seven fill characters remain.
    TextOut small{8};
    g_result = "longer than eight";
    EXPECT_EQ(act("VAR_COPY", {}, small.get()), 1);
    EXPECT_EQ(g_seen.calls, 1);
    EXPECT_NE(std::string(err.text).find("too small"), std::string::npos) << err.text;
    EXPECT_EQ(small.text(), std::string(7, '#'));
}

TEST_F(ClientAction, WithoutAnObjectOnlyTheLocalRequestsRun) {
    conn.UserData = nullptr;
    ASSERT_EQ(act("CHECK_ACCOUNT"), 0) << err.text;
    EXPECT_EQ(g_seen.object, nullptr);
    EXPECT_EQ(act("VAR_COPY"), 1);
    EXPECT_STREQ(err.text, "UserData pointer is NULL");
    // Still 1 after two requests: the null object stopped VAR_COPY before its operation, whereas
    // CHECK_ACCOUNT ran and was handed the null pointer.
    EXPECT_EQ(g_seen.calls, 1);
}

TEST(ClientVersion, AMissingAccountIsXbp20AndNoAccountAttributeFails) {
    testsupport::SapAgentDir agent;
    ULVError err{};
    char version[8] = "";
    Attrs known{{"SAPR3-ACCOUNT", testsupport::kXbp30Account.name}};
    ASSERT_EQ(get_xbp_ver(version, known.get(), &err), 0) << err.text;
    EXPECT_STREQ(version, "3.0");
    // An unknown account succeeds with "2.0", which replaces the "3.0" left in the buffer by the
    // call before; a request that names no account is an error instead.
    Attrs missing{{"SAPR3-ACCOUNT", "NOSUCHACC"}};
    ASSERT_EQ(get_xbp_ver(version, missing.get(), &err), 0) << err.text;
    EXPECT_STREQ(version, "2.0");
    Attrs none;
    EXPECT_NE(get_xbp_ver(version, none.get(), &err), 0);
}

struct EditCase {
    const char* name;
    const char* by_name_key;   // VAR_MOD_BY_NAME; nullptr: absent
    const char* ignore_index;  // SAPR3-IGNORE_INDEX; nullptr: absent
    bool by_name;
};

std::ostream& operator<<(std::ostream& os, const EditCase& c) { return os << c.name; }

class VariantEditChoice : public ::testing::TestWithParam<EditCase> {};

TEST_P(VariantEditChoice, FollowsTheKeyThenTheAttribute) {
    testsupport::SapAgentDir agent;
    const EditCase& c = GetParam();
    if (c.by_name_key != nullptr) agent.sap("VAR_MOD_BY_NAME", c.by_name_key);
    Attrs request;
    if (c.ignore_index != nullptr) request.add("SAPR3-IGNORE_INDEX", c.ignore_index);
    EXPECT_EQ(be_clireq_edit_by_name(request.get()), c.by_name);
}

// The two values are compared differently. Of the key the first character counts, so "1x" is taken
// as 1 and outranks the attribute "n". The attribute must be the single letter y in either case,
// so "yes" counts as no. Key "0" does not forbid anything: with the attribute "Y" the answer is
// still true.
INSTANTIATE_TEST_SUITE_P(Cases, VariantEditChoice,
                         ::testing::Values(EditCase{"KeyOne", "1", nullptr, true},
                                           EditCase{"KeyOneFirstCharacter", "1x", "n", true},
                                           EditCase{"KeyZero", "0", nullptr, false},
                                           EditCase{"NoKeyNoAttribute", nullptr, nullptr, false},
                                           EditCase{"AttributeLowerY", nullptr, "y", true},
                                           EditCase{"AttributeUpperY", "0", "Y", true},
                                           EditCase{"AttributeYes", nullptr, "yes", false}),
                         [](const auto& info) { return std::string(info.param.name); });

// ---- The text lists

class ClientLists : public sapmodtest::ListFixture {
protected:
    int open_client(const std::string& action, std::vector<std::pair<std::string, std::string>> more = {}) {
        Attrs in{{"SAPR3-ACTION", action}};
        for (const auto& p : more) in.add(p.first, p.second);
        handle = nullptr;
        err = ULVError{};
        const int rc = ULVAPI_CLIREQ_DATA_OPEN(&conn, &handle, in.get(), &err);
        if (rc == 0) opened.push_back(handle);
        return rc;
    }
    // Reads until a code other than 0 and keeps that last code and its text as well, so a list of
    // three rows gives four codes. The limit ends the loop if the list never reports its end.
    sapmodtest::Reads read_client(int limit = 10, const char* navigate = "NEXT") {
        sapmodtest::Reads r;
        Attrs in{{"NAVIGATE", navigate}};
        for (int i = 0; i < limit; ++i) {
            TextOut o;
            const int rc = ULVAPI_CLIREQ_DATA_READ(&conn, handle, in.get(), o.get(), &err);
            r.codes.push_back(rc);
            r.pieces.push_back(o.text());
            if (rc != 0) break;
        }
        return r;
    }
    void three_values() {
        fake.variant_description = "Monthly run";
        fake.list_rows["BE_variant_show"] = {{{"SELNAME", "P_ONE"}, {"KIND", "P"}, {"LOW", "1"}},
                                             {{"SELNAME", "S_TWO"}, {"KIND", "S"}, {"SIGN", "I"}, {"OPTION", "EQ"},
                                              {"LOW", "50%"}},
                                             {{"SELNAME", "P_THREE"}, {"KIND", "P"}, {"LOW", "3"}}};
    }
    const std::vector<std::pair<std::string, std::string>> kShow{{"SAPR3-PROGRAM", "zrep"}, {"SAPR3-VAR", "v1"}};
};

TEST_F(ClientLists, VariantValuesAreLabelledRowsThenTheDescription) {
    three_values();
    ASSERT_EQ(open_client("var_show", kShow), 0) << err.text;
    const sapmodtest::Reads r = read_client();
    EXPECT_EQ(r.codes, (std::vector<int>{0, 0, 0, 2, }));
    ASSERT_EQ(r.pieces.size(), 4u);
    EXPECT_EQ(r.pieces[0], "SAPR3-VAR_PARAM:      1\n\tSAPR3-NAME:  P_ONE\n\tSAPR3-VALUE:  1\n\n");
    // The row of kind S joins its sign, option and low value with blanks, giving "I EQ 50%"; the
    // rows of kind P show LOW alone.
    EXPECT_EQ(r.pieces[1], "SAPR3-VAR_PARAM:      2\n\tSAPR3-NAME:  S_TWO\n\tSAPR3-VALUE:  I EQ 50%\n\n");
    EXPECT_EQ(r.pieces[3], "SAPR3-DESCRIPTION: Monthly run\n");
    // Reads after the end repeat the closing line.
    const sapmodtest::Reads again = read_client(1);
    EXPECT_EQ(again.codes, std::vector<int>{2});
    EXPECT_EQ(again.pieces[0], "SAPR3-DESCRIPTION: Monthly run\n");
}

TEST_F(ClientLists, TheLimitEndsTheListWithTheClosingLine) {
    agent.sap("MAX_LIST_ENTRIES", "2");
    three_values();
    ASSERT_EQ(open_client("VAR_SHOW", kShow), 0) << err.text;
    sapmodtest::Reads r = read_client();
    EXPECT_EQ(r.codes, (std::vector<int>{0, 0, 2}));
    EXPECT_EQ(r.pieces[2], "SAPR3-DESCRIPTION: Monthly run\n");

    // With the third row gone the list has exactly as many rows as the limit. The codes stay the
    // same, so the reader cannot tell a full list from a cut one.
    fake.list_rows["BE_variant_show"].pop_back();
    ASSERT_EQ(open_client("VAR_SHOW", kShow), 0) << err.text;
    r = read_client();
    EXPECT_EQ(r.codes, (std::vector<int>{0, 0, 2}));
}

TEST_F(ClientLists, ARowOfMoreThanSevenValuesIsRefused) {
    list_handle built;
    BE_LIST_handle_init(&built);
    built.list_data.max_entries = 10;
    // Appending an entry with eight values succeeds. The limit of seven is enforced by the
    // client's read, which is why the handle is built by hand here.
    built.list_data.num_of_values = 8;
    std::vector<char> entry(BE_LIST_ENTRY_SIZE);
    BE_LIST_entry_empty(entry.data());
    ASSERT_EQ(BE_LIST_append_entry(&built, entry.data(), BE_LIST_ENTRY_SIZE, &err), 0);
    handle = BE_LIST_handle_new(&built);
    ASSERT_NE(handle, nullptr);
    EXPECT_EQ(read_client().codes, std::vector<int>{1});
    EXPECT_STREQ(err.text, "num_of_values exceeds '7'");
    EXPECT_EQ(ULVAPI_CLIREQ_DATA_CLOSE(&conn, handle, nullptr, &err), 0);
}

TEST_F(ClientLists, RefusalsOfTheDataCalls) {
    EXPECT_EQ(open_client("VAR_LIST", kShow), 1);
    EXPECT_STREQ(err.text, "Value 'VAR_LIST' is not valid for key 'SAPR3-ACTION'.");
    EXPECT_EQ(handle, nullptr);

    agent.sap("MAX_LIST_ENTRIES", "0");
    EXPECT_EQ(open_client("VAR_SHOW", kShow), 1);
    EXPECT_STREQ(err.text, "Value '0' is not valid for key 'MAX_LIST_ENTRIES'.");
    agent.sap("MAX_LIST_ENTRIES", "5");

    conn.UserData = nullptr;
    EXPECT_EQ(open_client("VAR_SHOW", kShow), 1);
    EXPECT_STREQ(err.text, "UserData pointer is NULL");
    conn.UserData = &fake;

    three_values();
    ASSERT_EQ(open_client("VAR_SHOW", kShow), 0) << err.text;
    EXPECT_EQ(read_client(1, "PREV").codes, std::vector<int>{1});
    EXPECT_STREQ(err.text, "Value 'PREV' is not valid for key 'NAVIGATE'.");
    Attrs none;
    TextOut o;
    // A missing NAVIGATE gives 2 whereas a wrong one gives 1. The next call passes the same empty
    // request with a null handle and gets 1, so the handle is checked first.
    EXPECT_EQ(ULVAPI_CLIREQ_DATA_READ(&conn, handle, none.get(), o.get(), &err), 2);
    EXPECT_STREQ(err.text, ">>>ERROR: The keyword 'NAVIGATE' was not found.");
    EXPECT_EQ(ULVAPI_CLIREQ_DATA_READ(&conn, nullptr, none.get(), o.get(), &err), 1);
    EXPECT_STREQ(err.text, "Handle is NULL.");
    EXPECT_EQ(ULVAPI_CLIREQ_DATA_CLOSE(&conn, nullptr, nullptr, &err), 1);
}

}  // namespace
