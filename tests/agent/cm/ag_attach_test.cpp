/*
 * Tests the layer that loads a control module, binds its entry points, connects through it and
 * unloads it again. Scripted modules record each call they receive in FAKECM.calls, so a test can
 * check both what the runtime returned and what the module saw, in order. The usual path is
 * attach, connect, resolve an object's operations, run them, then disconnect and detach.
 * Parameterised tests cover the length limits, the shortening of values, the reporting of failed
 * connects and the binding of operations.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "runtime/agent/cm/ag_attach.h"
#include "tests/support/cm_scripts.h"
#include "tests/support/config_tables.h"
#include "tests/support/trace_tap.h"

namespace {

namespace fs = std::filesystem;

// Gives a test one back end, APP, and readers for the module's call log. tap_ has to be declared
// before tables_, which is built on its directory.
class AgAttachTest : public ::testing::Test {
protected:
    // The back end APP served by the given build of the module.
    void use_module(const std::string& lib, const std::string& dir = FAKECM_DIR) {
        tables_.set("APP", "CM_LIB_NAME", lib);
        tables_.set("APP", "CM_DIR", dir);
    }
    void script(const BindingScript& s) { module_.script(s); }
    // Reads the log afresh at each use, so the result holds the calls made up to that moment, in
    // order.
    std::vector<std::string> calls() const {
        std::vector<std::string> lines;
        std::istringstream in(tap_.dir().read("FAKECM.calls"));
        for (std::string l; std::getline(in, l);) lines.push_back(l);
        return lines;
    }
    // The names of the calls only.
    std::vector<std::string> call_names() const {
        std::vector<std::string> names;
        for (const std::string& l : calls()) names.push_back(l.substr(0, l.find(' ')));
        return names;
    }
    // Gives the first log line for a call name, or "" when there was none. A search in "" finds
    // nothing, so a check for an attribute fails instead of passing when the call is missing.
    std::string call(const std::string& name) const {
        for (const std::string& l : calls()) {
            if (l.substr(0, l.find(' ')) == name) return l;
        }
        return "";
    }
    // A request list the caller owns.
    struct Request {
        AttrList list{};
        ~Request() { ULVAPI_utils_release_attr(&list); }
        void add(const std::string& name, const std::string& value) {
            AttrList old = list;   // an append leaves the old array to the caller
            // The old array is released only once the append has succeeded. After a failure the
            // list may still be using it, and the destructor releases it then.
            if (ULVAPI_UTILS_AttrListAppend_Value2Attr(&list, name.c_str(), value.c_str()) == 0) {
                ULVAPI_utils_release_attr(&old);
            }
        }
    };

    testsupport::TraceTap tap_{6};
    testsupport::ConfigTables tables_{tap_.dir()};
    testsupport::BindingModule module_;
    ULVError err_{};
};

TEST_F(AgAttachTest, OneRequestSeesInitConnectOperationsDisconnectTermInOrder) {
    use_module("scripted_cm");
    Request req;
    req.add("JOBNAME", "J1");
    BeConnection* conn = nullptr;
    ASSERT_EQ(AG_ATTACH_attach_connect("APP", &req.list, &conn, &err_), 1) << err_.text;
    EXPECT_STREQ(conn->BackEndName, "APP");
    EXPECT_NE(conn->UserData, nullptr);
    // Cleared first, so that a slot the resolve does not fill is null rather than garbage.
    ObjectMethods m{};
    ASSERT_EQ(AG_ATTACH_resolve(conn->Handle, "FULL", &m, &err_), 1);
    EXPECT_EQ(m.Action(conn, "RUN", &req.list, nullptr, &err_), 0);
    void* data = nullptr;
    ASSERT_EQ(m.DataOpen(conn, &data, nullptr, &err_), 0);
    // The scripted object has no records, so the first read already reports the end of the data.
    EXPECT_EQ(m.DataRead(conn, data, nullptr, nullptr, &err_), ULV_EOS);
    EXPECT_EQ(m.DataClose(conn, data, nullptr, &err_), 0);
    ASSERT_NE(conn->Handle->Methods->Shutdown, nullptr);
    ASSERT_NE(conn->Handle->Methods->ReleaseAttr, nullptr);
    EXPECT_EQ(AG_ATTACH_detach_disconnect(conn, &err_), 0);   // the module's own success code
    // Extended_Length is asked between Init and Connect, because its answer decides whether long
    // values are cut before the module sees them. Term comes last, after the connection is gone.
    EXPECT_EQ(call_names(), (std::vector<std::string>{"Init", "Extended_Length", "Connect", "ConnectParams",
                                                      "FULL_ACTION", "FULL_DATA_OPEN", "FULL_DATA_READ",
                                                      "FULL_DATA_CLOSE", "Disconnect", "Term"}));
    // The leading space ties the match to the start of an attribute name, so a longer name that
    // ends in JOBNAME would not satisfy it.
    EXPECT_NE(call("Connect").find(" JOBNAME=J1"), std::string::npos);
    EXPECT_NE(call("ConnectParams").find(" EXTENDED_LENGTH=Y"), std::string::npos);
    // The CM parameters are still there for the module's Disconnect.
    EXPECT_NE(call("Disconnect").find(" CM_LIB_NAME=scripted_cm"), std::string::npos);
}

// Init, Term, Connect and Disconnect are bound, while the other three may be absent. The minimal
// module lacks them, and the attach still succeeds and leaves their slots null.
TEST_F(AgAttachTest, TheEntryPointsAreBoundInTheirSlots) {
    BeHandle* h = nullptr;
    ASSERT_EQ(AG_ATTACH_attach("scripted_cm_min", FAKECM_DIR, &h, &err_, nullptr), 1);
    EXPECT_STREQ(h->LibName, "scripted_cm_min");
    EXPECT_STREQ(h->LibDir, FAKECM_DIR);
    EXPECT_NE(h->Methods->Init, nullptr);
    EXPECT_NE(h->Methods->Term, nullptr);
    EXPECT_NE(h->Methods->Connect, nullptr);
    EXPECT_NE(h->Methods->Disconnect, nullptr);
    EXPECT_EQ(h->Methods->ReleaseAttr, nullptr);
    EXPECT_EQ(h->Methods->Extended_Length, nullptr);
    EXPECT_EQ(h->Methods->Shutdown, nullptr);
    EXPECT_EQ(AG_ATTACH_detach(h, &err_), 1);
    // Detaching nothing counts as success, so a caller can detach without first testing its
    // handle.
    EXPECT_EQ(AG_ATTACH_detach(nullptr, &err_), 1);
}

// One length at or just past a limit, with the code expected from the attach.
struct LimitCase {
    const char* label;
    int name_length;
    int dir_length;   // 0: the modules' own directory
    int rc;
};

class AgAttachLimitTest : public AgAttachTest, public ::testing::WithParamInterface<LimitCase> {};

TEST_P(AgAttachLimitTest, NamesAndDirectoriesUpToTheSystemLimits) {
    const LimitCase& c = GetParam();
    std::string name = "scripted_cm";
    // "scripted_cm" has 11 characters, so the 31-character name gets 20 of 'x' and the
    // 32-character one 21. The lengths must not be below 11, or the unsigned subtraction would
    // wrap.
    name += std::string(static_cast<std::size_t>(c.name_length) - name.size(), 'x');
    std::string dir = FAKECM_DIR;
    if (c.dir_length > 0) {
        dir = tap_.dir().path() + "/";
        // Pads the last path component until the whole path has the wanted length. The temporary
        // path must be shorter than that length, for the same reason as with the name.
        dir += std::string(static_cast<std::size_t>(c.dir_length) - dir.size(), 'd');
    }
    fs::create_directories(dir);
    // The module really exists under the long name, even in the refused cases, so a refusal comes
    // from the length and not from a missing file. Overwriting lets a test run again when an
    // earlier copy is still there.
    fs::copy_file(std::string(FAKECM_DIR) + "/scripted_cm.so", dir + "/" + name + ".so",
                  fs::copy_options::overwrite_existing);
    // Marks the error beforehand. A name or directory that is too long is reported by the return
    // code and the trace, and these values must come through unchanged.
    err_.code = 77;
    std::snprintf(err_.text, sizeof err_.text, "untouched");
    BeHandle* h = nullptr;
    EXPECT_EQ(AG_ATTACH_attach(name.c_str(), dir.c_str(), &h, &err_, nullptr), c.rc);
    if (c.rc == 1) {
        ASSERT_NE(h, nullptr);
        AG_ATTACH_detach(h, &err_);
    } else {
        EXPECT_EQ(h, nullptr);
        EXPECT_EQ(err_.code, 77);
        EXPECT_STREQ(err_.text, "untouched");
        EXPECT_TRUE(tap_.contains("exceeds system limit"));
    }
}

// Each limit is tried on both sides: 31 characters pass and 32 fail for the name, 255 pass and 256
// fail for the directory.
INSTANTIATE_TEST_SUITE_P(Limits, AgAttachLimitTest,
                         ::testing::Values(LimitCase{"Name31", 31, 0, 1}, LimitCase{"Name32", 32, 0, 2},
                                           LimitCase{"Dir255", 12, 255, 1}, LimitCase{"Dir256", 12, 256, 2}),
                         [](const ::testing::TestParamInfo<LimitCase>& i) { return std::string(i.param.label); });

// One combination of module build, reported version and table setting, with the cutting expected
// from it.
struct ShortenCase {
    const char* label;
    const char* lib;
    const char* version;      // the text Extended_Length answers
    const char* autoedit;     // IS_CM_LONG_AUTOEDIT_ENABLED, nullptr = none
    const char* extended;     // EXTENDED_LENGTH the module's list gains
    bool cut;
};

class AgAttachShortenTest : public AgAttachTest, public ::testing::WithParamInterface<ShortenCase> {};

// Passes a 40-character MEMNAME, a 300-character %% variable and another 300-character value, then
// looks at what reached the module's Connect.
TEST_P(AgAttachShortenTest, LongValuesAreCutOnlyForModulesBelowProtocol08) {
    const ShortenCase& c = GetParam();
    use_module(c.lib);
    if (c.autoedit != nullptr) tables_.set("APP", "IS_CM_LONG_AUTOEDIT_ENABLED", c.autoedit);
    script({.version = c.version});
    Request req;
    const std::string memname(40, 'm');
    const std::string autoedit(300, 'a');
    const std::string other(300, 'o');
    req.add("MEMNAME", memname);
    req.add("%%VAR", autoedit);
    req.add("OTHER", other);
    BeConnection* conn = nullptr;
    ASSERT_EQ(AG_ATTACH_attach_connect("APP", &req.list, &conn, &err_), 1) << err_.text;
    const std::string seen = call("Connect");
    if (c.cut) {
        // The space after the shortened value proves that it ends there: 30 characters are kept of
        // MEMNAME's 40, and 214 of the variable's 300. Without it, the uncut value would match
        // too.
        EXPECT_NE(seen.find(" MEMNAME=" + memname.substr(0, 30) + " "), std::string::npos);
        EXPECT_NE(seen.find(" %%VAR=" + autoedit.substr(0, 214) + " "), std::string::npos);
    } else {
        EXPECT_NE(seen.find(" MEMNAME=" + memname + " "), std::string::npos);
        EXPECT_NE(seen.find(" %%VAR=" + autoedit + " "), std::string::npos);
    }
    // Checked in both branches' cases, since a name that is neither MEMNAME nor a %% variable
    // keeps its full length for old modules as well.
    EXPECT_NE(seen.find(" OTHER=" + other), std::string::npos);
    // The flag tells whether the module has the Extended_Length entry point, not which version it
    // answered. Version 07 therefore gives Y and is still cut.
    EXPECT_NE(call("ConnectParams").find(std::string(" EXTENDED_LENGTH=") + c.extended), std::string::npos);
    EXPECT_EQ(AG_ATTACH_detach_disconnect(conn, &err_), 0);
}

// Versions 08 and 10 switch the cutting off, while 07 and an empty answer leave it on. A module
// without the entry point is cut too, unless IS_CM_LONG_AUTOEDIT_ENABLED begins with 1; the value
// "0" does not help it.
INSTANTIATE_TEST_SUITE_P(
    Versions, AgAttachShortenTest,
    ::testing::Values(ShortenCase{"NoExtendedLength", "scripted_cm_min", "", nullptr, "N", true},
                      ShortenCase{"NoExtendedLengthLongAutoEdit", "scripted_cm_min", "", "1", "N", false},
                      ShortenCase{"LongAutoEditMustBeginWith1", "scripted_cm_min", "", "0", "N", true},
                      ShortenCase{"Version07", "scripted_cm", "07", nullptr, "Y", true},
                      ShortenCase{"Version08", "scripted_cm", "08", nullptr, "Y", false},
                      ShortenCase{"Version10", "scripted_cm", "10", nullptr, "Y", false},
                      ShortenCase{"EmptyVersionIs07", "scripted_cm", "", nullptr, "Y", true}),
    [](const ::testing::TestParamInfo<ShortenCase>& i) { return std::string(i.param.label); });

// One result of the module's Connect under one configured protocol version, with the code the
// caller should get.
struct UnavailableCase {
    const char* label;
    const char* protocol;   // CONFIG PROTOCOL_VERSION, nullptr = none
    int connect_rc;
    int rc;
};

class AgAttachConnectFailTest : public AgAttachTest, public ::testing::WithParamInterface<UnavailableCase> {};

// A connect that fails after a good attach must undo the attach. The caller gets a null
// connection, there is nothing for it to release, and Term is the last call in the log.
TEST_P(AgAttachConnectFailTest, AFailedConnectDetachesAndReportsByProtocol) {
    const UnavailableCase& c = GetParam();
    use_module("scripted_cm");
    tables_.set("CONFIG", "CODE_VERSION", "1");
    if (c.protocol != nullptr) tables_.set("CONFIG", "PROTOCOL_VERSION", c.protocol);
    script({.connect_rc = c.connect_rc, .version = "08"});
    BeConnection* conn = nullptr;
    // The request list may be null; the attempt still gets as far as the module's Connect, whose
    // message is checked below.
    EXPECT_EQ(AG_ATTACH_attach_connect("APP", nullptr, &conn, &err_), c.rc);
    EXPECT_EQ(conn, nullptr);
    EXPECT_STREQ(err_.text, "fake module: Connect failed");   // the module's own error stays
    EXPECT_EQ(call_names().back(), "Term");
}

// Connect's 6 becomes 55 at protocol 09 and 10, but 2 at 08 or with no protocol set. A Connect
// result of 3 stays 2 even at 09, so both conditions are needed for 55.
INSTANTIATE_TEST_SUITE_P(Results, AgAttachConnectFailTest,
                         ::testing::Values(UnavailableCase{"UnavailableAt09", "09", 6, 55},
                                           UnavailableCase{"UnavailableAt10", "10", 6, 55},
                                           UnavailableCase{"UnavailableAt08", "08", 6, 2},
                                           UnavailableCase{"UnavailableNoProtocol", nullptr, 6, 2},
                                           UnavailableCase{"OtherFailureAt09", "09", 3, 2}),
                         [](const ::testing::TestParamInfo<UnavailableCase>& i) {
                             return std::string(i.param.label);
                         });

// What a slot can hold after a resolve: nothing, the runtime's own not-implemented function, or an
// address from the module.
enum Slot { kNull, kStub, kBound };

// The five slots are listed as action, open, read, write and close, which is also the order of the
// values in the table of cases.
struct ResolveCase {
    const char* label;
    const char* object;
    const char* mode;   // nullptr: AG_ATTACH_resolve
    int rc;
    Slot action, open, read, write, close;
};

class AgAttachResolveTest : public AgAttachTest, public ::testing::WithParamInterface<ResolveCase> {};

// Uses the minimal module without connecting, since resolving needs just an attached handle.
TEST_P(AgAttachResolveTest, OperationsAreBoundStubbedOrLeftNull) {
    const ResolveCase& c = GetParam();
    BeHandle* h = nullptr;
    ASSERT_EQ(AG_ATTACH_attach("scripted_cm_min", FAKECM_DIR, &h, &err_, nullptr), 1);
    ObjectMethods m{};
    const int rc = c.mode == nullptr ? AG_ATTACH_resolve(h, c.object, &m, &err_)
                                     : AG_ATTACH_resolve_specific(h, c.object, c.mode, &m, &err_);
    EXPECT_EQ(rc, c.rc);
    // Sorts a pointer into one of the three kinds. Null is tested first, so a null slot is not
    // taken for a stub even when the stub passed in is null.
    auto slot = [](void* fn, void* stub) { return fn == nullptr ? kNull : fn == stub ? kStub : kBound; };
    EXPECT_EQ(slot(reinterpret_cast<void*>(m.Action), reinterpret_cast<void*>(ULVAPI_STUB_ACTION)), c.action);
    EXPECT_EQ(slot(reinterpret_cast<void*>(m.DataOpen), reinterpret_cast<void*>(ULVAPI_STUB_DATA_OPEN)), c.open);
    EXPECT_EQ(slot(reinterpret_cast<void*>(m.DataRead), reinterpret_cast<void*>(ULVAPI_STUB_DATA_READ)), c.read);
    EXPECT_EQ(slot(reinterpret_cast<void*>(m.DataWrite), reinterpret_cast<void*>(ULVAPI_STUB_DATA_WRITE)), c.write);
    // Close has no stub to compare with, so the slot can come out only as null or bound.
    EXPECT_EQ(slot(reinterpret_cast<void*>(m.DataClose), nullptr), c.close);
    AG_ATTACH_detach(h, &err_);
}

// The cases show the order of binding. A missing action stops a full resolve at its stub with 5,
// and a missing open is stubbed and ends the data part with success. A missing close fails with 2
// before read and write are filled. DATA mode does not look at the action, so NOACT succeeds
// there.
INSTANTIATE_TEST_SUITE_P(
    Objects, AgAttachResolveTest,
    ::testing::Values(ResolveCase{"Full", "FULL", nullptr, 1, kBound, kBound, kBound, kBound, kBound},
                      ResolveCase{"NoOpenStubsOpenLeavesReadNull", "NOOPEN", nullptr, 1, kBound, kStub, kNull, kNull,
                                  kNull},
                      ResolveCase{"NoActionStopsAtTheStub", "NOACT", nullptr, 5, kStub, kNull, kNull, kNull, kNull},
                      ResolveCase{"NoCloseFails", "NOCLOSE", nullptr, 2, kBound, kBound, kNull, kNull, kNull},
                      ResolveCase{"NoReadOrWriteStubbed", "NORW", nullptr, 1, kBound, kBound, kStub, kStub, kBound},
                      ResolveCase{"ActionModeOnly", "FULL", "ACTION", 1, kBound, kNull, kNull, kNull, kNull},
                      ResolveCase{"ActionModeMissing", "NOACT", "ACTION", 5, kStub, kNull, kNull, kNull, kNull},
                      ResolveCase{"DataModeOnly", "FULL", "DATA", 1, kNull, kBound, kBound, kBound, kBound},
                      ResolveCase{"DataModeWithoutAction", "NOACT", "DATA", 1, kNull, kBound, kStub, kStub, kBound},
                      ResolveCase{"ModeIsCaseSensitive", "FULL", "Action", 2, kNull, kNull, kNull, kNull, kNull}),
    [](const ::testing::TestParamInfo<ResolveCase>& i) { return std::string(i.param.label); });

// The two resolve functions word a missing action differently, though both give 5. The handle
// stays usable after a failed resolve, so one attach serves the whole test.
TEST_F(AgAttachTest, ResolutionErrorsNameTheSymbolOrTheMode) {
    BeHandle* h = nullptr;
    ASSERT_EQ(AG_ATTACH_attach("scripted_cm_min", FAKECM_DIR, &h, &err_, nullptr), 1);
    ObjectMethods m{};
    EXPECT_EQ(AG_ATTACH_resolve(h, "NOACT", &m, &err_), 5);
    EXPECT_EQ(err_.code, 5);
    // rfind with position 0 tests for a prefix, which leaves the rest of the message, after the
    // symbol's name, unchecked.
    EXPECT_EQ(std::string(err_.text).rfind("Action currently not supported. Failed to resolve 'ULVAPI_NOACT_ACTION'", 0),
              0u);
    m = ObjectMethods{};
    EXPECT_EQ(AG_ATTACH_resolve_specific(h, "NOACT", "ACTION", &m, &err_), 5);
    EXPECT_EQ(std::string(err_.text).rfind("Failed to resolve method 'ULVAPI_NOACT_ACTION'", 0), 0u);
    EXPECT_EQ(AG_ATTACH_resolve_specific(h, "FULL", "Action", &m, &err_), 2);
    EXPECT_EQ(err_.code, 2);
    EXPECT_STREQ(err_.text, "Not a valid mode 'Action'");
    // A null handle is refused with 2 by both functions, before a symbol is looked up.
    EXPECT_EQ(AG_ATTACH_resolve(nullptr, "FULL", &m, &err_), 2);
    EXPECT_EQ(AG_ATTACH_resolve_specific(nullptr, "FULL", "DATA", &m, &err_), 2);
    AG_ATTACH_detach(h, &err_);
}

TEST_F(AgAttachTest, TheStubsSayNotImplemented) {
    // Points at a known address so that a stub writing to the data handle would show; the check
    // below expects the same address back.
    void* data = &err_;
    // The elements of a braced list are evaluated from left to right, so the stubs run in the
    // order written. The shared err_ is looked at once, after the last of them.
    const int rcs[4] = {ULVAPI_STUB_ACTION(nullptr, "X", nullptr, nullptr, &err_),
                        ULVAPI_STUB_DATA_OPEN(nullptr, &data, nullptr, &err_),
                        ULVAPI_STUB_DATA_READ(nullptr, nullptr, nullptr, nullptr, &err_),
                        ULVAPI_STUB_DATA_WRITE(nullptr, nullptr, nullptr, &err_)};
    EXPECT_EQ(rcs[0], 4);
    EXPECT_EQ(rcs[1], 4);
    // The read stub reports the end of the data instead of 4, so a loop that reads until the end
    // stops at once.
    EXPECT_EQ(rcs[2], ULV_EOS);
    EXPECT_EQ(rcs[3], 4);
    EXPECT_EQ(data, &err_);   // the data handle is not set
    EXPECT_EQ(err_.code, 1);
    EXPECT_STREQ(err_.text, "NOT IMPLEMENTED");
    // The four stubs leave the same error text, so the name in the trace is what tells them apart.
    for (const char* n : {"ULVAPI_STUB_ACTION", "ULVAPI_STUB_DATA_OPEN", "ULVAPI_STUB_DATA_READ",
                          "ULVAPI_STUB_DATA_WRITE"}) {
        EXPECT_TRUE(tap_.contains(n)) << n;
    }
}

// Goes through the stages of an attach in order: loading the library, binding its entry points and
// running Init. All three failures return 2, and the text tells them apart.
TEST_F(AgAttachTest, LoadAndBindFailuresSayWhy) {
    BeHandle* h = nullptr;
    EXPECT_EQ(AG_ATTACH_attach("scripted_cm_none", FAKECM_DIR, &h, &err_, nullptr), 2);
    EXPECT_EQ(err_.code, 1);
    // The message gives the path with a backslash and .DLL, whatever the module file is really
    // called. FAKECM_DIR is joined to the text at compile time, so it has to be a string literal.
    EXPECT_NE(std::string(err_.text).find("Failed to Attach BE Library " FAKECM_DIR "\\scripted_cm_none.DLL, error:'"),
              std::string::npos);
    EXPECT_EQ(AG_ATTACH_attach("scripted_cm_noterm", FAKECM_DIR, &h, &err_, nullptr), 2);
    EXPECT_EQ(h, nullptr);
    EXPECT_STREQ(err_.text,
                 "Failed to resolve function ULVAPI_Term, error:'Function 'ULVAPI_Term' can not be resolved'");
    // Binding is finished before anything is called, so a module that lacks Term is not
    // initialised and could not be left without its clean-up.
    EXPECT_TRUE(call_names().empty());   // no Init without the whole set

    script({.init_rc = 3});
    EXPECT_EQ(AG_ATTACH_attach("scripted_cm", FAKECM_DIR, &h, &err_, nullptr), 2);
    // When Init itself fails, the text the module wrote is kept and not replaced by a general one.
    EXPECT_STREQ(err_.text, "fake module: Init failed");
}

// Gives the back end one of the two mandatory attributes at a time. The error has to name the
// missing one, both with and without a connect.
TEST_F(AgAttachTest, ByBackEndNameTheLibraryAndDirectoryAreMandatory) {
    BeConnection* conn = nullptr;
    tables_.set("APP", "CM_LIB_NAME", "scripted_cm");
    EXPECT_EQ(AG_ATTACH_attach_connect("APP", nullptr, &conn, &err_), 2);
    EXPECT_STREQ(err_.text, "Attribute CM_DIR is mandatory");
    tables_.erase("APP", "CM_LIB_NAME");
    tables_.set("APP", "CM_DIR", FAKECM_DIR);
    EXPECT_EQ(AG_ATTACH_attach_only("APP", nullptr, &conn, &err_), 2);
    EXPECT_STREQ(err_.text, "Attribute CM_LIB_NAME is mandatory");
    // A name with a path in it is reported as a table that cannot be loaded, not as a missing
    // attribute.
    EXPECT_EQ(AG_ATTACH_attach_connect("../APP", nullptr, &conn, &err_), 2);
    EXPECT_STREQ(err_.text, "Failed to Load Back End Name '../APP'");
    EXPECT_EQ(conn, nullptr);
}

// Makes a connection object whose module is attached but whose Connect was not called, so
// UserData, which a connect fills in, stays null.
TEST_F(AgAttachTest, AttachOnlyMakesTheConnectionWithoutConnecting) {
    use_module("scripted_cm_min");
    BeConnection* conn = nullptr;
    ASSERT_EQ(AG_ATTACH_attach_only("APP", nullptr, &conn, &err_), 1);
    EXPECT_EQ(conn->UserData, nullptr);
    char* value = nullptr;
    // The connection's attributes are already complete at this point, including the flag that the
    // attach adds.
    ASSERT_EQ(ULVAPI_UTILS_AttrListValueGetExact(&conn->Attributes, "EXTENDED_LENGTH", &value), 0);
    EXPECT_STREQ(value, "N");
    // Gives 1, although detach_disconnect passes on the module's own code. The connection object
    // remains valid afterwards, which is why the test can go on using it.
    EXPECT_EQ(AG_ATTACH_disconnect(conn, &err_), 1);
    EXPECT_EQ(AG_ATTACH_disconnect(nullptr, &err_), 1);
    script({.disconnect_rc = 9});
    // The module's 9 is handed back, yet the detach still takes place: Term follows the second
    // Disconnect in the log.
    EXPECT_EQ(AG_ATTACH_detach_disconnect(conn, &err_), 9);
    // Null is an error here, while a plain disconnect of null counts as done.
    EXPECT_EQ(AG_ATTACH_detach_disconnect(nullptr, &err_), 2);
    EXPECT_EQ(call_names(), (std::vector<std::string>{"Init", "Disconnect", "Disconnect", "Term"}));
}

}  // namespace

namespace {

// Attaches a real module instead of a scripted one, to show that its optional entry points are
// found as well. There is no call log to look at, so the checks rest on the handle and the
// parameter list.
TEST_F(AgAttachTest, TheRealModuleAttachesWithItsOptionalEntryPoints) {
    AttrList params{};
    ULVAPI_UTILS_AttrListAppend_Value2Attr(&params, "CM_LIB_NAME", "Kestrio");
    BeHandle* h = nullptr;
    // The attach adds EXTENDED_LENGTH to the list passed in, so the caller's list has changed when
    // the call returns. It still belongs to the caller, who releases it after the detach.
    ASSERT_EQ(AG_ATTACH_attach("Kestrio", KESTRIO_DIR, &h, &err_, &params), 1) << err_.text;
    EXPECT_NE(h->Methods->Shutdown, nullptr);
    EXPECT_NE(h->Methods->ReleaseAttr, nullptr);
    char* value = nullptr;
    ASSERT_EQ(ULVAPI_UTILS_AttrListValueGetExact(&params, "EXTENDED_LENGTH", &value), 0);
    EXPECT_STREQ(value, "N");
    EXPECT_EQ(AG_ATTACH_detach(h, &err_), 1);
    ULVAPI_utils_release_attr(&params);
}

}  // namespace
