// Administration requests: the handler on one end of a socket pair, the listener-peer double
// reading its one general response on the other; the table files are read back from the test's
// agent directory.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "runtime/agent/listener/ag_admin.h"
#include "runtime/agent/listener/ag_handlers.h"
#include "runtime/agent/listener/ag_main.h"
#include "runtime/core/gm_param.h"
#include "runtime/os/os_proc.h"
#include "tests/agent/ag_request_test_util.h"
#include "tests/doubles/listener_peer_double.h"

namespace {

using testsupport::SchedMessage;
using Vars = std::vector<std::pair<std::string, std::string>>;

// The general response as the server reads it: code, text and its parameters.
struct Response {
    // Starts at -1 so that a reply without a general response record cannot pass for success,
    // which is code 0.
    int code = -1;
    std::string text;
    int count = -1;
    Vars params;
    // Counts the records of type 27, letting a test require exactly one answer.
    int responses = 0;
};

using testsupport::sched_wire::Fields;

// Walks the records in the order they arrived. Type 27 holds code, text and parameter count, and
// each type 28 adds one name and value; other types are passed over. The announced count and the
// parameters actually sent are kept apart, so tests can compare them.
Response response_of(const SchedMessage& m) {
    Response r;
    for (const auto& [type, text] : m.records) {
        Fields f{text};
        if (type == 27) {
            ++r.responses;
            r.code = f.number();
            r.text = f.var4();
            r.count = f.number();
        } else if (type == 28) {
            // The name is read in a statement of its own because each read moves on through the
            // record, and C++ does not fix the order in which function arguments are evaluated.
            std::string name = f.var4();
            r.params.emplace_back(std::move(name), f.var4());
        }
    }
    return r;
}

class AdminTest : public agreq::HandlerTest {
protected:
    // The handler runs inside the test process, so the diagnostics setting and product directory
    // are reset here rather than carried into the next test.
    ~AdminTest() override {
        OS_DIAG_disable(0);
        OS_PROC_set_prod_dir("");
    }

    // A request; a name or mode "-" is left out.
    Response ask(const std::string& action, const Vars& params = {}, const std::string& table = "MYTAB",
                 const std::string& mode = "ACTION") {
        Vars vars = {{"DSECT_OBJECT_TYPE", "TABLE"}};
        if (table != "-") vars.emplace_back("DSECT_BE_NAME", table);
        if (mode != "-") vars.emplace_back("DSECT_OBJECT_MODE", mode);
        vars.emplace_back("DSECT_OBJECT_ACTION", action);
        // The count is taken from params itself and the pairs follow in the given order, so two
        // pairs announce "2" and a SUBTABLE given first is also sent first.
        vars.emplace_back("DSECT_PARAM_COUNT", std::to_string(params.size()));
        for (const auto& p : params) vars.push_back(p);
        DSECT d = agreq::record(30, vars);
        // The record as the request thread hands it over: the server code's variables after the
        // request's own.
        AG_MAIN_set_server_code(&d);
        DSECT_HEADER h = agreq::header("R ", "R", "qrnsrv", "OS");
        ULVError err{};
        // The handler returns 1 for refused requests too; a refusal shows up as code 1 in the
        // response, not in this return value.
        const int rc = AG_ADMIN_handle_request(&h, &d, &session_, &err);
        DSECT_ONE_delete(&d);
        EXPECT_EQ(rc, 1) << err.text;
        SchedMessage m;
        // The handler has already returned, so its answer is waiting in the socket pair and no
        // second thread is needed.
        EXPECT_TRUE(peer_.read(&m, 2000));
        // The whole message is kept for tests that look at its header as well as its records.
        last_ = m;
        return response_of(m);
    }
    std::string table(const std::string& name = "MYTAB") const { return tap_.dir().read("DATA/" + name + ".dat"); }
    bool has_table(const std::string& name = "MYTAB") const { return tap_.dir().exists("DATA/" + name + ".dat"); }

    SchedMessage last_;
};

// Nothing creates the table beforehand, and the key is sent in lower case, so this covers both the
// creation of the file and the folding of dbglvl to DBGLVL.
TEST_F(AdminTest, UpdateOfAMissingTableCreatesItWithTheUpperCasedKey) {
    const Response r = ask("UPDATE", {{"dbglvl", "4"}});
    EXPECT_EQ(r.code, 0);
    // Response texts name the file with a backslash, while the test reads the same file as
    // DATA/MYTAB.dat.
    EXPECT_EQ(r.text, "File 'DATA\\MYTAB.dat' Saved");
    EXPECT_EQ(r.responses, 1);
    EXPECT_NE(table().find("DBGLVL"), std::string::npos) << table();
    EXPECT_NE(table().find("4"), std::string::npos);
    // The reply continues the request's exchange as a data message.
    EXPECT_EQ(last_.mid, "D");
    EXPECT_EQ(last_.sid, "R ");
    EXPECT_NE(last_.siid, "100001200005");
}

TEST_F(AdminTest, UpdateReplacesInPlaceAndAppendsNewKeys) {
    tables_.set("MYTAB", "AGENT_DIR", "/x");
    tables_.set("MYTAB", "DBGLVL", "0");
    const Response r = ask("UPDATE", {{"DBGLVL", "5"}, {"NEWKEY", "v"}});
    EXPECT_EQ(r.code, 0);
    const std::string t = table();
    // Comparing positions proves the order: the replaced key stays behind AGENT_DIR and the new
    // key comes last.
    EXPECT_LT(t.find("AGENT_DIR"), t.find("DBGLVL"));
    EXPECT_LT(t.find("DBGLVL"), t.find("NEWKEY"));
    // The old value at a line end would mean that the former DBGLVL line was left beside the new
    // one.
    EXPECT_EQ(t.find(" 0\n"), std::string::npos) << t;
}

TEST_F(AdminTest, ResetLeavesExactlyTheGivenKeys) {
    tables_.set("MYTAB", "AGENT_DIR", "/x");
    const Response r = ask("RESET", {{"ONLY", "1"}});
    EXPECT_EQ(r.code, 0);
    EXPECT_EQ(table().find("AGENT_DIR"), std::string::npos);
    EXPECT_NE(table().find("ONLY"), std::string::npos);
}

TEST_F(AdminTest, DeleteRemovesOnlyTheKeysMatchingThePattern) {
    tables_.set("MYTAB", "AGENT_DIR", "/x");
    tables_.set("MYTAB", "DBGLVL", "0");
    // For DELETE the pattern travels as the parameter's name, and the value is left empty.
    const Response r = ask("DELETE", {{"AG*", ""}});
    EXPECT_EQ(r.code, 0);
    EXPECT_EQ(table().find("AGENT_DIR"), std::string::npos);
    EXPECT_NE(table().find("DBGLVL"), std::string::npos);
}

// Every copy of a matching key goes, whatever the case of the key in the file; the rest keep
// their order.
TEST_F(AdminTest, DeleteRemovesEveryCopyOfEachMatchingKey) {
    // AG* takes three lines and X? takes XY, which leaves DBGLVL, KEEP and LAST. The lines
    // AGENT_DIR /z and XY stand next to each other and match different patterns, so removing one
    // must not make the search step over the next.
    tap_.dir().write("DATA/MYTAB.dat", "AGENT_DIR /x\nDBGLVL 0\nagent_dir /y\nKEEP 1\nAGENT_DIR /z\nXY 2\nLAST 3\n");
    const Response r = ask("DELETE", {{"AG*", ""}, {"X?", ""}});
    EXPECT_EQ(r.code, 0);
    const std::string t = table();
    EXPECT_EQ(t.find("AGENT_DIR"), std::string::npos) << t;
    EXPECT_EQ(t.find("XY"), std::string::npos) << t;
    EXPECT_LT(t.find("DBGLVL"), t.find("KEEP"));
    EXPECT_LT(t.find("KEEP"), t.find("LAST"));
}

TEST_F(AdminTest, DisplayWithoutParametersListsEveryKey) {
    tables_.set("MYTAB", "AGENT_DIR", "/x");
    tables_.set("MYTAB", "DBGLVL", "0");
    const Response r = ask("DISPLAY");
    EXPECT_EQ(r.code, 0);
    // The count announced in the general response has to agree with the number of parameter
    // records that follow.
    EXPECT_EQ(r.count, 2);
    EXPECT_EQ(r.params, (Vars{{"AGENT_DIR", "/x"}, {"DBGLVL", "0"}}));
}

// The question mark stands for exactly one character: AB1 matches AB?, while AB22 has one too
// many.
TEST_F(AdminTest, DisplayMatchesOneCharacterWildcards) {
    tables_.set("MYTAB", "AB1", "x");
    tables_.set("MYTAB", "AB22", "y");
    const Response r = ask("DISPLAY", {{"AB?", ""}});
    EXPECT_EQ(r.params, (Vars{{"AB1", "x"}}));
    EXPECT_EQ(r.count, 1);
}

// In PASSWRDS the value is masked under an ordinary key such as OPS, whereas in CONFIG the masking
// depends on the key: MAIL_PASSWORD is hidden and DBGLVL is shown.
TEST_F(AdminTest, DisplayOfPrivateValuesShowsPrivateData) {
    tables_.set("PASSWRDS", "ops", "secret1");
    tables_.set("CONFIG", "MAIL_PASSWORD", "secret2");
    tables_.set("CONFIG", "DBGLVL", "3");
    EXPECT_EQ(ask("DISPLAY", {}, "PASSWRDS").params, (Vars{{"OPS", "Private Data"}}));
    const Response r = ask("DISPLAY", {}, "CONFIG");
    EXPECT_EQ(r.params, (Vars{{"DBGLVL", "3"}, {"MAIL_PASSWORD", "Private Data"}}));
    // The stored values must stay out of the captured trace as well as out of the response.
    EXPECT_FALSE(tap_.contains("secret1"));
    EXPECT_FALSE(tap_.contains("secret2"));
}

TEST_F(AdminTest, TimestampGivesTheModificationDate) {
    tables_.set("MYTAB", "A", "1");
    const Response r = ask("TIMESTAMP");
    EXPECT_EQ(r.code, 0);
    EXPECT_EQ(r.count, 1);
    ASSERT_EQ(r.params.size(), 1u);
    EXPECT_EQ(r.params[0].first, "TIMESTAMP");
    // The value depends on when the file was written, so just its length is checked.
    EXPECT_EQ(r.params[0].second.size(), 14u);
}

TEST_F(AdminTest, RemoveDeletesTheTableFile) {
    tables_.set("MYTAB", "A", "1");
    const Response r = ask("REMOVE");
    EXPECT_EQ(r.code, 0);
    EXPECT_EQ(r.text, "File 'DATA\\MYTAB.dat' removed");
    EXPECT_FALSE(has_table());
}

// Requests that fail: one response with code 1 and the reason, the table file unchanged.
struct FailCase {
    const char* name;
    const char* action;
    Vars params;
    const char* table;      // "-" none
    const char* mode;       // "-" none
    // Decides whether the table is created before the request, and equally whether it must exist
    // afterwards.
    bool table_exists;
    // The complete response text, compared for equality.
    const char* text;
};

class AdminFails : public AdminTest, public ::testing::WithParamInterface<FailCase> {};

TEST_P(AdminFails, AnswerCodeOneAndLeaveTheFile) {
    const FailCase& c = GetParam();
    if (c.table_exists) tables_.set("MYTAB", "KEEP", "1");
    // Taken after the table is prepared, so the comparison at the end covers exactly what the
    // request did.
    const std::string before = table();
    const Response r = ask(c.action, c.params, c.table, c.mode);
    EXPECT_EQ(r.code, 1);
    EXPECT_EQ(r.text, c.text);
    EXPECT_EQ(r.responses, 1);
    // Zero is a count the agent really sent, since the field starts at -1.
    EXPECT_EQ(r.count, 0);
    // Also catches a refused request that creates a file where there was none, as in the two
    // missing-file cases.
    EXPECT_EQ(has_table(), c.table_exists);
    EXPECT_EQ(table(), before);
}

// The null-value case pairs a valid A with a B that has no value: the whole update is refused, so
// A must not be saved either. A DELETE that matches no key gets the same text as a request without
// parameters.
INSTANTIATE_TEST_SUITE_P(
    Requests, AdminFails,
    ::testing::Values(
        FailCase{"UpdateWithoutParameters", "UPDATE", {}, "MYTAB", "ACTION", true, "No Attribute PARAMETER provided"},
        FailCase{"UpdateOfANullValueSavesNothing", "UPDATE", {{"A", "1"}, {"B", "DSECT_NULL"}}, "MYTAB", "ACTION",
                 true, "Attribute -VALUE is not provided"},
        FailCase{"DeleteMatchingNothing", "DELETE", {{"ZZ*", ""}}, "MYTAB", "ACTION", true,
                 "No Attribute PARAMETER provided"},
        FailCase{"ResetOfAMissingFile", "RESET", {{"A", "1"}}, "MYTAB", "ACTION", false,
                 "Failed to load file 'DATA\\MYTAB.dat'"},
        FailCase{"RemoveOfAMissingFile", "REMOVE", {}, "MYTAB", "ACTION", false,
                 "Failed to load file 'DATA\\MYTAB.dat'"},
        FailCase{"UnknownAction", "SHRED", {}, "MYTAB", "ACTION", true, "Invalid ACTION specified: SHRED"},
        FailCase{"NoMode", "DISPLAY", {}, "MYTAB", "-", true, "Attribute DSECT_OBJECT_MODE is mandatory"},
        FailCase{"OtherMode", "DISPLAY", {}, "MYTAB", "QUERY", true,
                 "Invalid Attribute 'DSECT_OBJECT_MODE' value: 'QUERY'"},
        FailCase{"NoTableName", "DISPLAY", {}, "-", "ACTION", true, "Attribute DSECT_BE_NAME is mandatory"}),
    [](const auto& info) { return std::string(info.param.name); });

// Tables take passwords and keys: after an update that stores one, its file is the agent
// account's alone, also when it was open to others before, and no file in DATA that group or
// others may read holds the secret.
struct SecretCase {
    const char* name;
    const char* table;
    const char* before;   // the file before the update, made 0644; nullptr: no file
    Vars params;
    // The same value as in params, searched for afterwards in the files under DATA.
    const char* secret;
};

class AdminSecrets : public AdminTest, public ::testing::WithParamInterface<SecretCase> {
protected:
    // With this mask a file created with mode 0666 ends up as 0644, readable by others, so a new
    // table passes the test just when the agent restricts the mode itself. umask returns the
    // former mask, which the destructor puts back because it applies to the whole process.
    AdminSecrets() : old_mask_(::umask(022)) {}
    ~AdminSecrets() override { ::umask(old_mask_); }
    mode_t old_mask_;
};

TEST_P(AdminSecrets, AreStoredInFilesOnlyTheOwnerCanRead) {
    const SecretCase& c = GetParam();
    const std::string rel = std::string("DATA/") + c.table + ".dat";
    if (c.before != nullptr) {
        tap_.dir().write(rel, c.before);
        // Sets the mode explicitly, so the update starts from a file open to others however the
        // helper created it.
        ASSERT_EQ(::chmod((tap_.dir().path() + "/" + rel).c_str(), 0644), 0);
    }
    const Response r = ask("UPDATE", c.params, c.table);
    EXPECT_EQ(r.code, 0) << r.text;
    // Shows that the secret really was stored; otherwise the search through the other files would
    // prove nothing.
    EXPECT_NE(table(c.table).find(c.secret), std::string::npos) << table(c.table);
    struct stat st {};
    ASSERT_EQ(::stat((tap_.dir().path() + "/" + rel).c_str(), &st), 0);
    // The mask 0777 strips the file type bits, leaving the permissions to compare with 0600.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    // Looks beyond the table itself, so that a copy left under another name during the update is
    // found too.
    for (const auto& f : std::filesystem::recursive_directory_iterator(tap_.dir().path() + "/DATA")) {
        if (!f.is_regular_file()) continue;
        const auto open_to_others = std::filesystem::perms::group_read | std::filesystem::perms::others_read;
        // A file with mode 0600 has neither bit and is skipped; one with 0640 or 0604 has one of
        // them and is searched.
        if ((f.status().permissions() & open_to_others) == std::filesystem::perms::none) continue;
        const std::string name = std::filesystem::relative(f.path(), tap_.dir().path()).string();
        EXPECT_EQ(tap_.dir().read(name).find(c.secret), std::string::npos) << name << " is readable by others";
    }
}

// The first case creates its table and the other three begin with an existing file. The accounts
// case names a SUBTABLE because that file is divided into sections.
INSTANTIATE_TEST_SUITE_P(
    Updates, AdminSecrets,
    ::testing::Values(
        SecretCase{"NewTableWithAPassword", "NEWTAB", nullptr, {{"PASSWORD", "pw-new-1"}}, "pw-new-1"},
        SecretCase{"SapTableWithTheCurrentKey", "SAP", "CM_DIR cm\\SAP\\exe\nCM_LIB_NAME Kestrio\n",
                   {{"BLOWFISHKEY_CURRENT", "a1b2c3d4e5f6"}}, "a1b2c3d4e5f6"},
        SecretCase{"AccountsWithAPassword", "sapacc", "[XBP20ACC]\nSAPR3-USER XBP20USER\nSAPR3-CLIENT 200\n",
                   {{"SUBTABLE", "XBP20ACC"}, {"SAPR3-PASSWD", "pw-sap-2"}}, "pw-sap-2"},
        SecretCase{"PlainTableOpenToOthers", "MYTAB", "DBGLVL 0\n", {{"MAIL_PASSWORD", "pw-mail-3"}}, "pw-mail-3"}),
    [](const auto& info) { return std::string(info.param.name); });

// The accounts file is divided into sections, one per account. A change that names no section
// would write it flat and lose them: it is refused and the file stays byte for byte; one that
// names a section changes that section alone. A flat table is not turned into sections either.
class AdminSections : public AdminTest {
protected:
    // Prepares one file with sections and one without, so both kinds of mismatch can be tried.
    AdminSections() {
        tap_.dir().write("DATA/sapacc.dat", kAccounts);
        tap_.dir().write("DATA/FLAT.dat", "A 1\nB 2\n");
    }
    // The sections of the file as the agent reads them: name -> key -> value.
    std::map<std::string, std::map<std::string, std::string>> sections() const {
        std::map<std::string, std::map<std::string, std::string>> out;
        ULVLIST_handle_typ list{};
        EXPECT_EQ(GM_PARAM_subtable_load_file(&list, "DATA\\sapacc.dat"), 1);
        for (ULVLIST_node* n = list.head; n != nullptr; n = n->next) {
            auto* section = reinterpret_cast<GM_PARAM_subtable*>(n->data);
            for (ULVLIST_node* e = section->entries.head; e != nullptr; e = e->next) {
                const auto* entry = reinterpret_cast<const GM_PARAM_entry*>(e->data);
                // A section enters the map with its first entry, so a section without entries is
                // not counted in size(). If a key occurs twice in a section, the later value
                // stands.
                out[section->name][entry->key] = entry->value;
            }
        }
        // Releases the loaded list; the map holds its own copies of the strings and outlives it.
        GM_PARAM_subtable_list_clear(&list);
        return out;
    }
    // The comment line and the blank line between sections are there for the byte comparison: a
    // file that was parsed and written again could easily lose them.
    static constexpr const char* kAccounts =
        "# accounts\n[XBP20ACC]\nXBP_VERSION XBP20\nSAPR3-USER XBP20USER\n\n[OTHER]\nSAPR3-USER OTHERUSER\n";
};

TEST_F(AdminSections, AChangeNamingNoSectionIsRefusedAndTheFileKept) {
    // RESET without parameters is turned down for the lack of them, before sections matter. In the
    // FLAT case the text names C and not SUBTABLE, because SUBTABLE selects the section and C is
    // the key that could not be set.
    const struct {
        const char* action;
        Vars params;
        const char* table;
        const char* text;
    } cases[] = {
        {"UPDATE", {{"SAPR3-PASSWD", "pw-refused-9"}}, "sapacc", "Failed to set 'SAPR3-PASSWD'"},
        {"RESET", {{"SAPR3-USER", "U"}}, "sapacc", "Failed to set 'SAPR3-USER'"},
        {"RESET", {}, "sapacc", "No Attribute PARAMETER provided"},
        {"DELETE", {{"SAPR3-*", ""}}, "sapacc", "Failed to delete 'SAPR3-*'"},
        {"UPDATE", {{"SUBTABLE", "S1"}, {"C", "3"}}, "FLAT", "Failed to set 'C'"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.action) + " " + c.table);
        const std::string before = table(c.table);
        const Response r = ask(c.action, c.params, c.table);
        EXPECT_EQ(r.code, 1);
        EXPECT_EQ(r.text, c.text);
        EXPECT_EQ(r.responses, 1);
        EXPECT_EQ(table(c.table), before);
    }
    // Compares with the original constant once more, so that the refusals taken together have left
    // the file as it was written.
    EXPECT_EQ(table("sapacc"), kAccounts);
    // The refused password must not turn up in the captured trace either.
    EXPECT_FALSE(tap_.contains("pw-refused-9"));
}

TEST_F(AdminSections, AChangeNamingASectionChangesThatSectionAlone) {
    // The section is named in lower case and still has to find XBP20ACC; the size of 2 checked
    // below shows that no second section was added for it.
    Response r =
        ask("UPDATE", {{"SUBTABLE", "xbp20acc"}, {"SAPR3-PASSWD", "pw1"}, {"SAPR3-USER", "NEWUSER"}}, "sapacc");
    EXPECT_EQ(r.code, 0) << r.text;
    auto s = sections();
    EXPECT_EQ(s["XBP20ACC"], (std::map<std::string, std::string>{
                                 {"XBP_VERSION", "XBP20"}, {"SAPR3-USER", "NEWUSER"}, {"SAPR3-PASSWD", "pw1"}}));
    EXPECT_EQ(s["OTHER"], (std::map<std::string, std::string>{{"SAPR3-USER", "OTHERUSER"}}));
    EXPECT_EQ(s.size(), 2u);

    // The pattern SAPR3-P* covers SAPR3-PASSWD but not SAPR3-USER, and it is applied within the
    // named section.
    r = ask("DELETE", {{"SUBTABLE", "XBP20ACC"}, {"SAPR3-P*", ""}}, "sapacc");
    EXPECT_EQ(r.code, 0) << r.text;
    // NEWACC does not exist yet, so an update that names an unknown section creates it.
    r = ask("UPDATE", {{"SUBTABLE", "NEWACC"}, {"SAPR3-USER", "N1"}}, "sapacc");
    EXPECT_EQ(r.code, 0) << r.text;
    s = sections();
    EXPECT_EQ(s["XBP20ACC"].count("SAPR3-PASSWD"), 0u);
    EXPECT_EQ(s["NEWACC"], (std::map<std::string, std::string>{{"SAPR3-USER", "N1"}}));
    EXPECT_EQ(s["OTHER"], (std::map<std::string, std::string>{{"SAPR3-USER", "OTHERUSER"}}));

    // SUBTABLE acts here as the selector and not as a key pattern, so the answer lists the entries
    // of OTHER without it.
    r = ask("DISPLAY", {{"SUBTABLE", "OTHER"}}, "sapacc");
    EXPECT_EQ(r.params, (Vars{{"SAPR3-USER", "OTHERUSER"}}));
}

// A table name that could leave DATA is refused and no file anywhere is touched.
struct NameCase {
    const char* name;
    const char* be_name;
};

class AdminNames : public AdminTest, public ::testing::WithParamInterface<NameCase> {};

TEST_P(AdminNames, AreRefusedAndTouchNothing) {
    // These are the files the names would reach from DATA: ..\OUT and ../OUT lead to OUT.dat one
    // level up, and sub\IN and sub/IN lead to DATA/sub/IN.dat.
    tap_.dir().write("OUT.dat", "KEEP 1\n");
    tap_.dir().write("DATA/sub/IN.dat", "KEEP 1\n");
    for (const char* action : {"UPDATE", "REMOVE", "RESET", "DISPLAY"}) {
        // The parameter X gives UPDATE and RESET something to set, so the refusal must come from
        // the name and not from missing parameters.
        const Response r = ask(action, {{"X", "1"}}, GetParam().be_name);
        EXPECT_EQ(r.code, 1) << action;
        // The response repeats the name exactly as it was sent, without converting its separators.
        EXPECT_EQ(r.text, std::string("Invalid Attribute 'DSECT_BE_NAME' value: '") + GetParam().be_name + "'");
        EXPECT_TRUE(r.params.empty());
    }
    EXPECT_EQ(tap_.dir().read("OUT.dat"), "KEEP 1\n");
    EXPECT_EQ(tap_.dir().read("DATA/sub/IN.dat"), "KEEP 1\n");
}

// Both kinds of slash are tried because the agent's own file names use backslashes, so either one
// could act as a separator. The colon case covers a drive prefix.
INSTANTIATE_TEST_SUITE_P(Tables, AdminNames,
                         ::testing::Values(NameCase{"ParentDirectory", "..\\OUT"}, NameCase{"ParentSlash", "../OUT"},
                                           NameCase{"Backslash", "sub\\IN"}, NameCase{"Slash", "sub/IN"},
                                           NameCase{"Drive", "C:OUT"}, NameCase{"Empty", ""}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
