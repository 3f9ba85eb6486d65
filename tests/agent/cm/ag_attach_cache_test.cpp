/*
 * Checks how the runtime keeps attached modules and back-end connections between uses, working
 * against a scripted module that logs its calls to FAKECM.calls. A test writes configuration
 * tables into a temporary directory, asks for a connection through AG_ATTACH_save_connect, and
 * then compares entry pointers, return codes and logged call counts. The process-wide lists are
 * shared state, so they are set up before a test and emptied after it. In these tests 1 means
 * found or done, 6 not found, 2 a failure, 5 a missing action and 55 a back end that is
 * unavailable.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "runtime/agent/cm/ag_attach_cache.h"
#include "runtime/core/gm_param.h"
#include "tests/core/gm_param_test_util.h"
#include "tests/support/cm_scripts.h"
#include "tests/support/config_tables.h"
#include "tests/support/trace_tap.h"

namespace {

// Holds what the cache tests share. TearDown runs before the members are destroyed, so the
// module's last Disconnect and Term still find the directory and the tables in place.
class AgAttachCacheTest : public ::testing::Test {
protected:
    void SetUp() override { AG_ATTACH_find_init(); }
    // The argument 1 also ends connections marked CONNECT_ONCE, which a plain 0 leaves cached.
    // Without it such an entry would leak into the next test of the same process.
    void TearDown() override { AG_ATTACH_find_disconnect(1); }

    // Writes the two attributes a back end cannot connect without. The default library is the same
    // for callers that name none, so two such back ends share one module.
    void back_end(const std::string& name, const std::string& lib = "scripted_cm") {
        tables_.set(name, "CM_LIB_NAME", lib);
        tables_.set(name, "CM_DIR", FAKECM_DIR);
    }
    void script(const BindingScript& s) { module_.script(s); }
    // Compares the whole first word of a log line, so counting "Connect" leaves out the
    // "ConnectParams" lines. A line without a space is compared as a whole, because find then
    // gives npos.
    int count(const std::string& call) const {
        std::istringstream in(tap_.dir().read("FAKECM.calls"));
        int n = 0;
        for (std::string l; std::getline(in, l);) n += l.substr(0, l.find(' ')) == call ? 1 : 0;
        return n;
    }
    // Gives the value of an exactly named parameter, and "" when it is missing, so a missing and
    // an empty value look alike here. The copy takes the list's header; the attribute array behind
    // it is still the entry's.
    static std::string param(BeConnectEntry* e, const char* key) {
        char* value = nullptr;
        AttrList copy = e->CmParams;
        return ULVAPI_UTILS_AttrListValueGetExact(&copy, key, &value) == 0 ? value : "";
    }

    // Must stay ahead of tables_, which is built on this member's directory. Members are destroyed
    // in reverse order, so the directory also outlasts the tables.
    testsupport::TraceTap tap_{6};
    testsupport::ConfigTables tables_{tap_.dir()};
    testsupport::BindingModule module_;
    ULVError err_{};
};

TEST_F(AgAttachCacheTest, BackEndsOfOneLibraryShareTheModuleAndConnectOnce) {
    back_end("APPA");
    back_end("APPB");
    BeConnectEntry* a = nullptr;
    BeConnectEntry* b = nullptr;
    ASSERT_EQ(AG_ATTACH_save_connect("APPA", &a, nullptr, &err_), 1) << err_.text;
    ASSERT_EQ(AG_ATTACH_save_connect("APPB", &b, nullptr, &err_), 1) << err_.text;
    // The attach entry is found by library name, so both connections point at one and the same
    // entry, not at two equal ones.
    EXPECT_EQ(a->Attach, b->Attach);
    EXPECT_EQ(a->TrackState, AG_ATTACH_TRACK_INIT_PENDING);
    EXPECT_NE(a->Attach->Event.Action, nullptr);
    EXPECT_NE(a->Attach->Job.DataOpen, nullptr);
    EXPECT_NE(a->Attach->Sysout.DataClose, nullptr);
    // Clears the state a new entry starts with. The next save is a hit, and finding 0 again below
    // proves that a hit hands the entry out without marking it as new.
    a->TrackState = 0;
    BeConnectEntry* again = nullptr;
    ASSERT_EQ(AG_ATTACH_save_connect("APPA", &again, nullptr, &err_), 1);
    EXPECT_EQ(again, a);
    EXPECT_EQ(again->TrackState, 0);
    EXPECT_EQ(count("Init"), 1);
    // Three saves give two Connects: one for APPA, one for APPB, and none for the repeated APPA.
    EXPECT_EQ(count("Connect"), 2);
    EXPECT_EQ(AG_ATTACH_exist_attach("scripted_cm"), 1);
    EXPECT_EQ(AG_ATTACH_exist_attach("SCRIPTED_CM"), 6);   // exact keys
    EXPECT_EQ(AG_ATTACH_exist_connect("appa"), 6);

    // The walk gives every connection in order.
    std::vector<std::string> walked;
    // The reset puts the walk back at the first entry; the loop then ends on the 6 that follows
    // the last one.
    AG_ATTACH_connect_reset();
    for (BeConnectEntry* e = nullptr; AG_ATTACH_connect_next(&e) == 1;) walked.push_back(e->Connection->BackEndName);
    EXPECT_EQ(walked, (std::vector<std::string>{"APPA", "APPB"}));

    // The 6 is the expected result even though two connections were just ended. The lookups below,
    // not this code, show that the lists are empty.
    EXPECT_EQ(AG_ATTACH_find_disconnect(1), 6);
    EXPECT_EQ(AG_ATTACH_exist_attach("scripted_cm"), 6);
    EXPECT_EQ(AG_ATTACH_exist_connect("APPA"), 6);
    EXPECT_EQ(count("Disconnect"), 2);
    // Disconnect goes with the connection and Term with the module, so two back ends of one
    // library give two of the first and one of the second.
    EXPECT_EQ(count("Term"), 1);
}

TEST_F(AgAttachCacheTest, AHitRefreshesTheParametersWithoutReconnecting) {
    back_end("APPA");
    BeConnectEntry* e = nullptr;
    ASSERT_EQ(AG_ATTACH_save_connect("APPA", &e, nullptr, &err_), 1);
    // Changed after the connection was made, so the value can reach the entry only if the lookup
    // reads the table again.
    tables_.set("APPA", "SAP_CLIENT", "800");
    ASSERT_EQ(AG_ATTACH_find_connect("APPA", &e), 1);
    EXPECT_EQ(param(e, "SAP_CLIENT"), "800");
    char* value = nullptr;
    // The connection's own list must be refreshed along with the entry's, since the module is
    // handed the connection rather than the cache entry.
    EXPECT_EQ(ULVAPI_UTILS_AttrListValueGetExact(&e->Connection->Attributes, "SAP_CLIENT", &value), 0);
    EXPECT_EQ(count("Connect"), 1);
    // A lookup does not make a connection. APPX was not saved, so the answer is 6.
    EXPECT_EQ(AG_ATTACH_find_connect("APPX", &e), 6);
}

// A new connection reads its table once, and the entry handed out holds what the connection holds.
TEST_F(AgAttachCacheTest, ANewConnectionReadsItsTableOnce) {
    back_end("APPA");
    tables_.set("APPA", "SAP_CLIENT", "100");
    // Counts the trace lines that a parameter read for APPA begins with. The module's log cannot
    // show this, because reading a table makes no call into the module.
    const auto reads = [this] {
        const std::vector<std::string> lines = tap_.all();
        return std::count_if(lines.begin(), lines.end(), [](const std::string& l) {
            return l.find("AG_DSECT_param2attr: Starting for be_name APPA") != std::string::npos;
        });
    };
    BeConnectEntry* e = nullptr;
    ASSERT_EQ(AG_ATTACH_save_connect("APPA", &e, nullptr, &err_), 1) << err_.text;
    EXPECT_EQ(reads(), 1);
    // Compares the array addresses, not the contents: the new entry shares the connection's list,
    // which is why one read is enough.
    EXPECT_EQ(e->CmParams.Attributes, e->Connection->Attributes.Attributes);
    EXPECT_EQ(e->CmParams.count, e->Connection->Attributes.count);
    EXPECT_EQ(param(e, "SAP_CLIENT"), "100");
    // A hit still reads the table again and sees it changed.
    tables_.set("APPA", "SAP_CLIENT", "800");
    ASSERT_EQ(AG_ATTACH_save_connect("APPA", &e, nullptr, &err_), 1);
    EXPECT_EQ(reads(), 2);
    EXPECT_EQ(param(e, "SAP_CLIENT"), "800");
    EXPECT_EQ(count("Connect"), 1);
}

// A module's parameters are kept across its connections while the files they came from stay as
// they were (written here as another process would, without this thread's table cache knowing),
// and read again once anything they came from changes.
TEST_F(AgAttachCacheTest, AModulesParametersAreKeptUntilWhatTheyCameFromChanges) {
    constexpr std::int64_t kT0 = 1700000000000;   // long past: the files' identities are settled
    const std::string data = tap_.dir().path() + "/DATA/";
    // Writes straight to disk and then sets the file's time, going round tables_ so that the
    // change has to be noticed from the file itself.
    const auto file = [&](const std::string& name, const std::string& content, std::int64_t ms) {
        tap_.dir().write("DATA/" + name + ".dat", content);
        paramtest::set_mtime(data + name + ".dat", ms);
    };
    // The client numbers used have three digits, so a rewritten table keeps its size and differs
    // in content and time alone.
    const auto module = [&](const std::string& name, const std::string& client, std::int64_t ms) {
        file(name, std::string("CM_DIR ") + FAKECM_DIR + "\nCM_LIB_NAME scripted_cm\nSAP_CLIENT " + client + "\n", ms);
    };
    const auto reads = [this] {
        const std::vector<std::string> lines = tap_.all();
        return std::count_if(lines.begin(), lines.end(), [](const std::string& l) {
            return l.find("GM_PARAM_load_table_from_cache enter") != std::string::npos;
        });
    };
    // A connection made and ended, as a worker does for each event; the client it was given.
    const auto connect = [this] {
        BeConnectEntry* e = nullptr;
        EXPECT_EQ(AG_ATTACH_save_connect("APPA", &e, nullptr, &err_), 1) << err_.text;
        const std::string client = e != nullptr ? param(e, "SAP_CLIENT") : "";
        // Spoils the first attribute's value in the list that was handed out. If that list were
        // the kept one and not a copy, the next connection would start from the damaged value.
        if (e != nullptr && e->CmParams.count > 0) e->CmParams.Attributes[0].value[0] = '#';   // the module's own
        AG_ATTACH_find_disconnect(0);
        return client;
    };

    std::int64_t ms = kT0;
    module("APPA", "100", ms);
    EXPECT_EQ(connect(), "100");
    EXPECT_EQ(connect(), "100");   // kept from the second read on
    // The baseline is taken after two connections, when the parameters are already kept. The next
    // two must leave the count of table loads unchanged.
    const auto first = reads();
    EXPECT_EQ(connect(), "100");
    EXPECT_EQ(connect(), "100");
    EXPECT_EQ(reads(), first);   // kept, each connection with a copy of its own

    // Two ways another process can replace a table. A rewrite keeps the file and changes its time;
    // a rename puts a different file under the old name.
    const std::vector<std::pair<const char*, std::function<void(const std::string&, std::int64_t)>>> changes = {
        {"rewritten in place", [&](const std::string& client, std::int64_t at) { module("APPA", client, at); }},
        {"replaced by a rename",
         [&](const std::string& client, std::int64_t at) {
             module("APPA.new", client, at);
             std::filesystem::rename(data + "APPA.new.dat", data + "APPA.dat");
         }},
    };
    int client = 200;
    for (const auto& [what, change] : changes) {
        // The first pass writes client 200 at kT0+1, the second 300 at kT0+2. One millisecond must
        // be enough to be noticed, as the size does not change.
        change(std::to_string(client), ms += 1);   // the same size, a millisecond later
        EXPECT_EQ(connect(), std::to_string(client)) << what;
        // Taken after the first connection that follows the change. That one may load the table,
        // while the second must get the same client without another load.
        const auto after = reads();
        EXPECT_EQ(connect(), std::to_string(client)) << what;
        EXPECT_EQ(reads(), after) << what;
        client += 100;
    }

    // APPLMAP appears and maps the back end to another table, then to none.
    module("APPB", "555", ms);
    // The line "APPA APPB" under [APPLTYPE] sends back end APPA to table APPB, so the expected
    // client becomes 555. APPA's own file is untouched, so it is the arrival of APPLMAP that has
    // to be noticed.
    file("APPLMAP", "[APPLTYPE]\nAPPA APPB\n", ms += 1);
    EXPECT_EQ(connect(), "555");
    module("APPB", "556", ms += 1);   // while mapped, the table whose changes count is APPB's
    EXPECT_EQ(connect(), "556");
    file("APPLMAP", "[APPLTYPE]\nAPPX APPB\n", ms += 1);
    // The map now names APPX, so APPA reads its own table again. The loop left client at 400 after
    // writing 300 last, hence the subtraction of 100.
    EXPECT_EQ(connect(), std::to_string(client - 100));
    // A change of the thread's tables in this process (CONFIG gives the module its CODE_VERSION).
    ASSERT_EQ(GM_PARAM_set("CONFIG", "CODE_VERSION", "X1"), 1);
    BeConnectEntry* e = nullptr;
    ASSERT_EQ(AG_ATTACH_save_connect("APPA", &e, nullptr, &err_), 1);
    EXPECT_EQ(param(e, "CODE_VERSION"), "X1");
}

// A back end named in another case than its table file (as events name them) gets the table the
// name resolves to at each connection, however DATA's names change: a file under the name as
// written appears and goes, the found file is rewritten in place or replaced, another table's file
// comes, or the found file is removed while another spelling stays. The files and DATA get times
// long past, so that what is kept stays settled throughout; DATA's time moves only when its names
// change (an in-place rewrite leaves it).
TEST_F(AgAttachCacheTest, ABackEndNamedInAnotherCaseFollowsItsTablesSpellingOnDisk) {
    constexpr std::int64_t kT0 = 1700000000000;
    const std::string data = tap_.dir().path() + "/DATA/";
    std::int64_t ms = kT0;
    // Moves DATA's own time forward by one step. Without it, writing a file would leave the
    // directory with the current time, which is not long past.
    const auto settle = [&] { paramtest::set_mtime(tap_.dir().path() + "/DATA", ms += 1); };
    const auto module = [&](const std::string& file, const std::string& client) {
        // Has to be asked before the write, which creates the file. Only a new name counts as a
        // change of the directory, so a rewrite skips settle.
        const bool made = !std::filesystem::exists(data + file);
        tap_.dir().write("DATA/" + file, std::string("CM_DIR ") + FAKECM_DIR + "\nCM_LIB_NAME scripted_cm\nSAP_CLIENT " +
                                             client + "\n");
        paramtest::set_mtime(data + file, ms += 1);
        if (made) settle();
    };
    const auto remove = [&](const std::string& file) {
        std::filesystem::remove(data + file);
        settle();
    };
    // Asks for "appa" in lower case, while the table on disk is at first spelled APPA.dat.
    const auto connect = [this] {
        BeConnectEntry* e = nullptr;
        EXPECT_EQ(AG_ATTACH_save_connect("appa", &e, nullptr, &err_), 1) << err_.text;
        const std::string client = e != nullptr ? param(e, "SAP_CLIENT") : "";
        AG_ATTACH_find_disconnect(0);
        return client;
    };

    module("APPA.dat", "100");
    for (int i = 0; i < 3; ++i) EXPECT_EQ(connect(), "100");   // kept from the second read on
    // The steps build on one another and must stay in this order. Each returns the client expected
    // afterwards: with appa.dat present the exact name wins and gives 200, and once it is gone
    // APPA.dat gives 100 again.
    const std::vector<std::pair<const char*, std::function<std::string()>>> changes = {
        {"the name as written appears", [&] { module("appa.dat", "200"); return std::string("200"); }},
        {"the name as written goes", [&] { remove("appa.dat"); return std::string("100"); }},
        {"the found file is rewritten in place", [&] { module("APPA.dat", "300"); return std::string("300"); }},
        {"a file of another table appears", [&] { module("APPB.dat", "999"); return std::string("300"); }},
        {"the found file is rewritten in place again", [&] { module("APPA.dat", "301"); return std::string("301"); }},
        {"the found file is replaced by a rename",
         [&] {
             module("APPA.new", "400");
             // APPA.new already carries a settled time, which the rename keeps. DATA's names
             // change once more, so settle follows.
             std::filesystem::rename(data + "APPA.new", data + "APPA.dat");
             settle();
             return std::string("400");
         }},
        {"another spelling stays when the found file goes",
         [&] {
             module("Appa.dat", "500");
             // Both spellings exist now and neither equals "appa". 'P' sorts before 'p' in byte
             // order, so APPA.dat still wins with 400 until it is removed and Appa.dat gives 500.
             EXPECT_EQ(connect(), "400");   // the first spelling in byte order is still APPA.dat
             remove("APPA.dat");
             return std::string("500");
         }},
    };
    for (const auto& [what, change] : changes) {
        const std::string client = change();
        // The first connection must see the change, and the two after it must get the same client
        // once the parameters are kept again.
        for (int i = 0; i < 3; ++i) EXPECT_EQ(connect(), client) << what << ", connection " << i;
    }
}

// With CONNECT_PERJOB set to Y a second save ends the old connection and makes a new one inside
// the same entry. The pointer and the cleared TrackState therefore survive, and the module is not
// initialised again.
TEST_F(AgAttachCacheTest, ConnectPerJobReconnectsInPlace) {
    back_end("APPA");
    tables_.set("APPA", "CONNECT_PERJOB", "Y");
    BeConnectEntry* first = nullptr;
    ASSERT_EQ(AG_ATTACH_save_connect("APPA", &first, nullptr, &err_), 1);
    first->TrackState = 0;
    BeConnectEntry* second = nullptr;
    ASSERT_EQ(AG_ATTACH_save_connect("APPA", &second, nullptr, &err_), 1);
    EXPECT_EQ(second, first);
    EXPECT_EQ(second->TrackState, 0);
    EXPECT_EQ(count("Connect"), 2);
    EXPECT_EQ(count("Disconnect"), 1);
    EXPECT_EQ(count("Init"), 1);
}

// The old connection is already gone when the new Connect fails, which leaves an entry without a
// connection. The lookups, the walk, the list edit and the single disconnect must all treat that
// entry as absent.
TEST_F(AgAttachCacheTest, AFailedPerJobReconnectIsNeverHandedOutAndTheWalkRemovesIt) {
    back_end("APPA");
    tables_.set("APPA", "CONNECT_PERJOB", "Y");
    BeConnectEntry* e = nullptr;
    ASSERT_EQ(AG_ATTACH_save_connect("APPA", &e, nullptr, &err_), 1);
    script({.connect_rc = 3});
    EXPECT_EQ(AG_ATTACH_save_connect("APPA", &e, nullptr, &err_), 2);
    // The entry itself can still be read through the pointer; what it has lost is its connection.
    EXPECT_EQ(e->Connection, nullptr);
    EXPECT_EQ(AG_ATTACH_exist_connect("APPA"), 6);
    EXPECT_EQ(AG_ATTACH_find_connect("APPA", &e), 6);
    AG_ATTACH_connect_reset();
    EXPECT_EQ(AG_ATTACH_connect_next(&e), 6);
    char cmlist[GM_PARAM_GET_SIZE] = "SAP";
    // Adding the cached back ends succeeds but changes nothing, because the orphaned APPA entry
    // does not count as one.
    EXPECT_EQ(AG_ATTACH_connect_cmlistadd(cmlist), 1);
    EXPECT_STREQ(cmlist, "SAP");
    EXPECT_EQ(AG_ATTACH_find_disconnect_one("APPA"), 6);

    // The next use makes a new entry; the walk then removes the orphan too.
    script({});
    BeConnectEntry* fresh = nullptr;
    ASSERT_EQ(AG_ATTACH_save_connect("APPA", &fresh, nullptr, &err_), 1);
    EXPECT_NE(fresh->Connection, nullptr);
    EXPECT_EQ(AG_ATTACH_find_disconnect(0), 6);
    AG_ATTACH_connect_reset();
    EXPECT_EQ(AG_ATTACH_connect_next(&e), 6);
}

// A plain disconnect keeps the entry whose table says CONNECT_ONCE and drops the other. Connect is
// logged three times, once for APPA and twice for APPB, while one Init serves them all.
TEST_F(AgAttachCacheTest, ConnectOnceEntriesOutliveAPlainDisconnect) {
    back_end("APPA");
    back_end("APPB");
    tables_.set("APPA", "CONNECT_ONCE", "Y");
    BeConnectEntry* e = nullptr;
    ASSERT_EQ(AG_ATTACH_save_connect("APPA", &e, nullptr, &err_), 1);
    ASSERT_EQ(AG_ATTACH_save_connect("APPB", &e, nullptr, &err_), 1);
    AG_ATTACH_find_disconnect(0);
    EXPECT_EQ(AG_ATTACH_exist_connect("APPA"), 1);
    EXPECT_EQ(AG_ATTACH_exist_connect("APPB"), 6);
    ASSERT_EQ(AG_ATTACH_save_connect("APPB", &e, nullptr, &err_), 1);
    EXPECT_EQ(count("Init"), 1);
    EXPECT_EQ(count("Connect"), 3);
    AG_ATTACH_find_disconnect_one("APPA");   // whatever its CONNECT_ONCE
    EXPECT_EQ(AG_ATTACH_exist_connect("APPA"), 6);
    EXPECT_EQ(AG_ATTACH_exist_connect("APPB"), 1);
}

// Three failures at different depths. A module without its EVENT action is terminated and dropped,
// a missing attribute stops the attempt with a message, and a refused Connect leaves the module
// attached but no connection.
TEST_F(AgAttachCacheTest, FailuresLeaveNothingCached) {
    back_end("APPMIN", "scripted_cm_min");
    BeConnectEntry* e = nullptr;
    EXPECT_EQ(AG_ATTACH_save_connect("APPMIN", &e, nullptr, &err_), 5);   // no EVENT action
    EXPECT_EQ(AG_ATTACH_exist_attach("scripted_cm_min"), 6);
    EXPECT_EQ(count("Term"), 1);

    tables_.set("APPNODIR", "CM_LIB_NAME", "scripted_cm");
    EXPECT_EQ(AG_ATTACH_save_connect("APPNODIR", &e, nullptr, &err_), 2);
    EXPECT_STREQ(err_.text, "Attribute CM_DIR is mandatory");

    back_end("APPDOWN");
    // At protocol 09 a Connect result of 6 is reported as 55, so the caller can tell an
    // unavailable back end from an ordinary failure.
    tables_.set("CONFIG", "PROTOCOL_VERSION", "09");
    script({.connect_rc = 6});
    EXPECT_EQ(AG_ATTACH_save_connect("APPDOWN", &e, nullptr, &err_), 55);
    EXPECT_EQ(AG_ATTACH_exist_connect("APPDOWN"), 6);
    EXPECT_EQ(AG_ATTACH_exist_attach("scripted_cm"), 1);   // the module stays for the next try
}

// The list variants work on the two handles they are given, which must be initialised first.
// TearDown empties the process-wide lists alone, so the test has to empty its own before they go
// out of scope.
TEST_F(AgAttachCacheTest, CallerOwnedListsStayApartFromTheProcessWideOnes) {
    back_end("APPA");
    ULVLIST_handle_typ connects{};
    ULVLIST_handle_typ attaches{};
    ULVLIST_init(&connects);
    ULVLIST_init(&attaches);
    BeConnectEntry* mine = nullptr;
    ASSERT_EQ(AG_ATTACH_save_connect_list("APPA", &mine, nullptr, &connects, &attaches), 1);
    EXPECT_EQ(AG_ATTACH_exist_connect("APPA"), 6);
    EXPECT_EQ(AG_ATTACH_exist_attach("scripted_cm"), 6);
    BeConnectEntry* found = nullptr;
    EXPECT_EQ(AG_ATTACH_find_connect_list("APPA", &found, &connects), 1);
    EXPECT_EQ(found, mine);
    BeAttachEntry* attach = nullptr;
    EXPECT_EQ(AG_ATTACH_find_attach_list("scripted_cm", &attach, &attaches), 1);
    EXPECT_EQ(attach, mine->Attach);
    BeConnectEntry* process_wide = nullptr;
    ASSERT_EQ(AG_ATTACH_save_connect("APPA", &process_wide, nullptr, &err_), 1);
    // Sharing of a module stops at the attach list: the same library in another list gets its own
    // entry and its own Init, which makes two.
    EXPECT_NE(process_wide->Attach, mine->Attach);
    EXPECT_EQ(count("Init"), 2);
    AG_ATTACH_find_disconnect_list(1, &connects, &attaches);
    EXPECT_EQ(connects.count, 0);
    EXPECT_EQ(attaches.count, 0);
    EXPECT_EQ(AG_ATTACH_exist_connect("APPA"), 1);
}

// One edit of a control module list. The expected text is compared in failing cases too, so they
// also prove that the value was left alone.
struct CmListCase {
    const char* label;
    const char* before;
    const char* remove;   // nullptr: add the cached back ends
    int rc;
    const char* after;
};

// Takes the parameter interface separately because the fixture already derives from
// ::testing::Test, and TestWithParam would bring in a second copy of it.
class AgCmListTest : public AgAttachCacheTest, public ::testing::WithParamInterface<CmListCase> {};

TEST_P(AgCmListTest, EditsTheControlModuleList) {
    const CmListCase& c = GetParam();
    // SAP is connected before ABC, and that order shows in the result when both are added to an
    // empty list.
    back_end("SAP");
    back_end("ABC");
    BeConnectEntry* e = nullptr;
    ASSERT_EQ(AG_ATTACH_save_connect("SAP", &e, nullptr, &err_), 1);
    ASSERT_EQ(AG_ATTACH_save_connect("ABC", &e, nullptr, &err_), 1);
    char cmlist[GM_PARAM_GET_SIZE];
    // The calls edit the text in place, so they get a writable buffer of the parameter size rather
    // than the case's constant string.
    std::snprintf(cmlist, sizeof cmlist, "%s", c.before);
    EXPECT_EQ(c.remove == nullptr ? AG_ATTACH_connect_cmlistadd(cmlist) : AG_ATTACH_connect_cmlistdel(cmlist, c.remove),
              c.rc);
    EXPECT_STREQ(cmlist, c.after);
}

// For "SAP|XYZ" the cached SAP is already there and is skipped, and ABC is appended, giving
// "SAP|XYZ|ABC". A delete gives 6 for a name that is not in the list and 2 for an empty name. The
// labels become part of the test names, so they must be unique and free of spaces.
INSTANTIATE_TEST_SUITE_P(
    Values, AgCmListTest,
    ::testing::Values(CmListCase{"AddKeepsOrderAndAppendsTheNew", "SAP|XYZ", nullptr, 1, "SAP|XYZ|ABC"},
                      CmListCase{"AddToEmpty", "", nullptr, 1, "SAP|ABC"},
                      CmListCase{"DeleteOne", "SAP|XYZ|ABC", "XYZ", 1, "SAP|ABC"},
                      CmListCase{"DeleteMissingLeavesTheValue", "SAP|XYZ", "QQQ", 6, "SAP|XYZ"},
                      CmListCase{"DeleteEmptyName", "SAP|XYZ", "", 2, "SAP|XYZ"}),
    [](const ::testing::TestParamInfo<CmListCase>& i) { return std::string(i.param.label); });

TEST_F(AgAttachCacheTest, ANullControlModuleListIsRefused) {
    EXPECT_EQ(AG_ATTACH_connect_cmlistadd(nullptr), 2);
    EXPECT_EQ(AG_ATTACH_connect_cmlistdel(nullptr, "SAP"), 2);
}

}  // namespace
