// The lists of the accounts file, read through the LIST object on a connection without a
// version object: the defined accounts, the availability of named accounts (a connection test
// each, against the fake container) and the usage measurement of every account.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "lists/be_list.h"
#include "tests/doubles/fake_container.h"
#include "tests/sapmod/list_fixture.h"
#include "tests/sapmod/list_test_util.h"
#include "tests/support/fake_clock.h"

namespace {

using sapmodtest::Fields;
using sapmodtest::kBlanks;
using sapmodtest::list_request;
using sapmodtest::piece;
using testsupport::FakeReply;
using testsupport::ReplyBuilder;

// The fixture adds this account to the accounts file. The account list leaves it out, and the
// availability list answers that it is not found even when it is asked for by name.
constexpr const char* kReserved = "TOVRENKALIMBOSSQUERDAPIN";
constexpr const char* kConnectTest = "VIRTUAL_BAPI_FOR_CONNECT_TEST";

class AccountLists : public sapmodtest::ListFixture {
protected:
    AccountLists() {
        conn.UserData = nullptr;
        agent.account(kReserved, "XBP_VERSION", "XBP20");
    }
    // The entries of a list opened with the request, as delivered.
    std::vector<std::string> entries_of(const std::string& xml) {
        // EXPECT and not ASSERT, because an ASSERT can only be used in a function that returns
        // void; the null check below then stops the read of a list that did not open.
        EXPECT_EQ(open(xml), 0) << err.text;
        if (handle == nullptr) return {};
        return entry_pieces(read_all(handle));
    }
    // Replaces the whole file, the fixture's own accounts and the reserved one included.
    void accounts_file(const std::string& text) { agent.dir().write("DATA/sapacc.dat", text); }

    testsupport::ScopedFakeClock clock;   // the pauses before the two agent lists
};

// ---- The accounts

std::string account(const std::string& name, const std::string& xbp, const std::string& app, const std::string& user,
                    const std::string& host) {
    // The tests compare whole entries as text, so the cells have to stand here in the order in
    // which the list delivers them.
    return piece("SAPR3-ACCOUNT_TAG", {{"SAPR3-Account", name},
                                       {"SAPR3-XBP_Version", xbp},
                                       {"SAPR3-APP_Version", app},
                                       {"SAPR3-Owner", user},
                                       {"SAPR3-Host_Name", host}});
}

TEST_F(AccountLists, AccountsFitThePatternInFileOrderWithoutTheReservedOne) {
    agent.account("MSACC", "XBP_VERSION", "XBP30");
    // The less-than sign is dropped before the cut: what remains is "BW 703X", and its first six
    // characters are "BW 703". Cutting first would give "BW 70".
    agent.account("MSACC", "APP_VERSION", "BW 70<3X");
    agent.account("MSACC", "SAPR3-USER", "MSUSER");
    agent.account("MSACC", "SAPR3-MSHOST", "msghost");
    agent.account("MSACC", "SAPR3-ASHOST", "apphost");
    // An empty SAPR3-MSHOST counts as absent, so the host comes from SAPR3-ASHOST. MSACC above has
    // both, and there SAPR3-MSHOST wins.
    agent.account("XBP20ACC", "SAPR3-MSHOST", "");
    EXPECT_EQ(entries_of(list_request("GETACCOUNTSLIST", {{"SAPR3-ACCOUNT", "*"}})),
              (std::vector<std::string>{account("MSACC", "XBP30", "BW 703", "MSUSER", "msghost"),
                                        account("XBP10ACC", "XBP10", "R3", "XBP10USER", "host-X10"),
                                        account("XBP20ACC", "XBP20", "R3", "XBP20USER", "host-X20"),
                                        account("XBP30ACC", "XBP30", "R3", "XBP30USER", "host-X30")}));
    // A lower-case pattern fits upper-case names, and the question mark covers one character.
    EXPECT_EQ(entries_of(list_request("GETACCOUNTSLIST", {{"SAPR3-ACCOUNT", "xbp2?acc"}})),
              (std::vector<std::string>{account("XBP20ACC", "XBP20", "R3", "XBP20USER", "host-X20")}));
    EXPECT_TRUE(entries_of(list_request("GETACCOUNTSLIST", {{"SAPR3-ACCOUNT", "X$"}})).empty());
}

// Each cell is cut to its width: the name to 30 characters, the XBP version to 5, the
// application version to 6, the owner and the host to the 255 a cell holds.
TEST_F(AccountLists, AccountCellsAreCutToTheirWidths) {
    const std::string name(40, 'N');
    const std::string user(300, 'u');
    const std::string host(300, 'h');
    // "XBP2000" has seven characters and is cut to "XBP20", "R3R3R3R3" has eight and is cut to
    // "R3R3R3". Values longer than their cells are not an error: the list still opens.
    accounts_file("[" + name + "]\nXBP_VERSION XBP2000\nAPP_VERSION R3R3R3R3\nSAPR3-USER " + user +
                  "\nSAPR3-ASHOST " + host + "\n");
    EXPECT_EQ(entries_of(list_request("GETACCOUNTSLIST", {{"SAPR3-ACCOUNT", "*"}})),
              (std::vector<std::string>{
                  account(name.substr(0, 30), "XBP20", "R3R3R3", user.substr(0, 255), host.substr(0, 255))}));
}

TEST_F(AccountLists, AnEmptyAccountsFileGivesAnEmptyList) {
    // The file exists but defines no account: this is a success with no entries, whereas a file
    // that is absent makes the open fail.
    accounts_file("# no accounts\n");
    EXPECT_TRUE(entries_of(list_request("GETACCOUNTSLIST", {{"SAPR3-ACCOUNT", "*"}})).empty());
}

struct AccountFailure {
    const char* name;
    // An empty text does not write an empty file; it leaves the fixture's accounts in place, for
    // the cases in which the request is at fault.
    std::string file;
    Fields body;
    int code;
    std::string text;
};

class AccountFailures : public AccountLists, public ::testing::WithParamInterface<AccountFailure> {};

TEST_P(AccountFailures, StopTheList) {
    if (!GetParam().file.empty()) accounts_file(GetParam().file);
    EXPECT_EQ(open(list_request("GETACCOUNTSLIST", GetParam().body)), GetParam().code);
    EXPECT_EQ(err.text, GetParam().text);
    EXPECT_EQ(handle, nullptr);
}

const Fields kAll = {{"SAPR3-ACCOUNT", "*"}};

// Each of the first four files lacks one value of its only account, and that is enough to fail the
// whole list with no handle. In the host case SAPR3-MSHOST stands there without a value and
// SAPR3-ASHOST is missing, so neither source gives a host.
INSTANTIATE_TEST_SUITE_P(
    MissingKeys, AccountFailures,
    ::testing::Values(
        AccountFailure{"XbpVersion", "[A]\nAPP_VERSION R3\nSAPR3-USER U\nSAPR3-ASHOST h\n", kAll, 1,
                       "XBP version was not found"},
        AccountFailure{"AppVersion", "[A]\nXBP_VERSION XBP20\nSAPR3-USER U\nSAPR3-ASHOST h\n", kAll, 1,
                       "App version was not found"},
        AccountFailure{"User", "[A]\nXBP_VERSION XBP20\nAPP_VERSION R3\nSAPR3-ASHOST h\n", kAll, 1,
                       "User was not found"},
        AccountFailure{"Host", "[A]\nXBP_VERSION XBP20\nAPP_VERSION R3\nSAPR3-USER U\nSAPR3-MSHOST\n", kAll, 1,
                       "Host was not found"},
        AccountFailure{"Pattern", "", {}, 1, "The keyword 'SAPR3-ACCOUNT' is mandatory."},
        AccountFailure{"PatternTooLong", "", {{"SAPR3-ACCOUNT", std::string(65, 'A')}}, 1,
                       "Value '" + std::string(65, 'A') + "' is too long for key 'SAPR3-ACCOUNT'."}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(AccountLists, WithoutAnAccountsFileTheListFails) {
    // Written first so that there is a file to remove; the ASSERT then proves that the opens below
    // meet none.
    agent.dir().write("DATA/sapacc.dat", "");
    ASSERT_EQ(std::remove((agent.path() + "/DATA/sapacc.dat").c_str()), 0);
    EXPECT_EQ(open(list_request("GETACCOUNTSLIST", kAll)), 1);
    EXPECT_STREQ(err.text, "Failed to get accounts file.");
    EXPECT_EQ(open(list_request("QRNAG_GET_APP_SERVER_CPU_SPECS", {})), 1);
    EXPECT_STREQ(err.text, "Failed to get accounts file.");
}

// ---- Availability

std::string status(const std::string& name, const std::string& word, const std::string& code = "",
                   const std::string& text = "") {
    return piece("Account",
                 {{"ApplType", "SAP"}, {"Name", name}, {"Status", word}, {"ErrorCode", code}, {"ErrorMsg", text}});
}

std::string availability(const std::vector<std::string>& names) {
    std::string accounts;
    // The names go into the request as they are. A quotation mark is allowed in element text; a
    // name with an ampersand would need escaping here.
    for (const auto& n : names) accounts += "<Account>" + n + "</Account>";
    return list_request("QRNAG_GET_CM_ACC_AVAILABILITY", {{"Accounts", accounts}});
}

TEST_F(AccountLists, EachNamedAccountIsTestedOnceUnlessDisabledOrUnknown) {
    agent.account("OFFACC", "STATUS", "disabled");
    agent.account("QU\"OTE", "XBP_VERSION", "XBP20");
    testsupport::FakeContainer container;
    // Two replies for five names, used in turn: XBP20ACC gets the success and the account with the
    // quotation mark gets the failure. A test of the disabled, the unknown or the reserved account
    // would take the second reply and shift the results.
    container.script(kConnectTest, {ReplyBuilder::bapi(kConnectTest), FakeReply::failure("unreachable", 7)});
    // The quotation mark appears in three forms: escaped in the Name cell, replaced by a blank in
    // the error message, and unchanged in the destination of the test call.
    EXPECT_EQ(entries_of(availability({"XBP20ACC", "OFFACC", "NOSUCH", kReserved, "QU\"OTE"})),
              (std::vector<std::string>{status("XBP20ACC", "AVAILABLE"), status("OFFACC", "DISABLED"),
                                        status("NOSUCH", "NOT_FOUND"), status(kReserved, "NOT_FOUND"),
                                        status("QU&quot;OTE", "UNAVAILABLE", "7",
                                               "Failed to connect to account 'QU OTE'")}));
    std::vector<std::string> tested;
    for (const auto& r : container.requests()) tested.push_back(r.key() + " " + r.destination);
    EXPECT_EQ(tested, (std::vector<std::string>{std::string(kConnectTest) + " XBP20ACC",
                                                std::string(kConnectTest) + " QU\"OTE"}));
    // The list succeeds; the error record keeps the last failed test.
    EXPECT_EQ(err.code, 7);
    EXPECT_STREQ(err.text, "Failed to connect to account 'QU OTE'");
    // One pause for the whole list, not one for each account: two accounts were tested and the
    // total is 5000 ms.
    EXPECT_EQ(clock->slept_ms(), 5000);
}

TEST_F(AccountLists, AStarTestsEveryAccountOnceAndEndsTheRequest) {
    testsupport::FakeContainer container;
    // The star covers the accounts of the file without the reserved one. The XBP20ACC behind it
    // adds neither an entry nor a second test, so there are three requests.
    EXPECT_EQ(entries_of(availability({"*", "XBP20ACC"})),
              (std::vector<std::string>{status("XBP10ACC", "AVAILABLE"), status("XBP20ACC", "AVAILABLE"),
                                        status("XBP30ACC", "AVAILABLE")}));
    EXPECT_EQ(container.requests().size(), 3u);
}

TEST_F(AccountLists, AvailabilityWithoutAccountsFails) {
    testsupport::FakeContainer container;
    EXPECT_EQ(open(list_request("QRNAG_GET_CM_ACC_AVAILABILITY", {{"Other", "x"}})), 1);
    // With an empty accounts file the star names nobody, which is a failure here although the two
    // other lists answer an empty file with no entries.
    accounts_file("");
    EXPECT_EQ(open(availability({"*"})), 1);
    EXPECT_TRUE(container.requests().empty());
}

// The request's tree is read by a recursive parser: one nested far past any real request is
// refused before it (no account is tested), though its Accounts element names an account; one
// nested a little less is answered.
TEST_F(AccountLists, AvailabilityOfADeeplyNestedRequestFails) {
    testsupport::FakeContainer container;
    // Calls the builder directly with a handle on the stack, which is why the contents are
    // released here. The nested elements follow a complete Accounts element, so the depth is the
    // one thing that differs between the two requests.
    auto ask = [](int levels, std::size_t* entries) {
        std::string xml = "<VEXACM><BODY><Accounts><Account>XBP20ACC</Account></Accounts>";
        for (int i = 0; i < levels; ++i) xml += "<a>";
        for (int i = 0; i < levels; ++i) xml += "</a>";
        xml += "</BODY></VEXACM>";
        list_handle handle;
        BE_LIST_handle_init(&handle);
        ULVError e{};
        const int rc = BE_LIST_get_cm_availability(&handle, xml.c_str(), &e);
        *entries = BE_LIST_entry_count(&handle);
        BE_LIST_release_contents(&handle);
        return rc;
    };
    std::size_t entries = 0;
    EXPECT_EQ(ask(20000, &entries), 1);
    EXPECT_EQ(entries, 0u);
    EXPECT_TRUE(container.requests().empty());
    EXPECT_EQ(ask(250, &entries), 0);
    EXPECT_EQ(entries, 1u);
    EXPECT_EQ(container.requests().size(), 1u);
}

// ---- Usage measurement

constexpr const char* kMapping =
    "<?xml version=\"1.0\"?>\n<OperatingSystems>\n"
    "  <os><qrn_os_name>Linux</qrn_os_name><application_possible_value>Linux</application_possible_value></os>\n"
    "  <os><qrn_os_name>Windows Server</qrn_os_name>"
    "<application_possible_value>Windows NT</application_possible_value></os>\n"
    "  <os><qrn_os_name>Solaris</qrn_os_name><application_possible_value>Solaris</application_possible_value>"
    "<application_possible_value>SunOS</application_possible_value></os>\n"
    "</OperatingSystems>\n";

struct UsageCase {
    const char* name;
    const char* opsystem;   // GET_PARAMETER's FP_OPSYSTEM: the version is its number
    const char* reported;   // RFC_SYSTEM_INFO's RFCOPSYS
    std::string mapping;    // the mapping file; "-": none
    const char* type;
    const char* version;
};

class UsageMeasurement : public AccountLists, public ::testing::WithParamInterface<UsageCase> {};

TEST_P(UsageMeasurement, OfEveryAccountThatAnswers) {
    const UsageCase& c = GetParam();
    // A dash leaves the file out, while an empty mapping writes an empty file; the cases need
    // both.
    if (c.mapping != "-") agent.dir().write("cm/SAP/data/Usage_Measurement_OS.xml", c.mapping);
    testsupport::FakeContainer container;
    // One scripted reply to a function serves both accounts that are measured, which is why the
    // two expected hosts differ in the account alone.
    container.script("GET_PARAMETER", {ReplyBuilder::bapi("GET_PARAMETER").param("FP_OPSYSTEM", c.opsystem)});
    container.script("RFC_SYSTEM_INFO", {ReplyBuilder::bapi("RFC_SYSTEM_INFO")
                                             .collection("RFCSI_EXPORT", {{"RFCDBHOST", "db01"}, {"RFCOPSYS", c.reported}})});
    container.script("GET_CPU_ALL", {ReplyBuilder::bapi("GET_CPU_ALL").table("TF_CPU_ALL", {{{"NBR_CPU", "8"}}}, 0)});
    auto host = [&](const char* account) {
        return piece("Host", {{"CompType", "QRN_CM_SAP"},
                              {"CompUsage", "ApplicationServer"},
                              {"ApplType", "SAP"},
                              {"Account", account},
                              {"PhysicalHostName", "db01"},
                              {"OsType", c.type},
                              {"OsVer", c.version},
                              {"CpuArch", ""},
                              {"NumCpu", "8"}});
    };
    // The XBP 1.0 account measures nothing and is left out.
    EXPECT_EQ(entries_of(list_request("QRNAG_GET_APP_SERVER_CPU_SPECS", {})),
              (std::vector<std::string>{host("XBP20ACC"), host("XBP30ACC")}));
    // Three functions for each of two accounts; the XBP 1.0 account causes no request at all.
    EXPECT_EQ(container.requests().size(), 6u);
    EXPECT_EQ(clock->slept_ms(), 8000);
}

// The first os element has the fitting value but no qrn_os_name. The second would map SunOS to
// Solaris, so a result of SunOS shows that the search ended at the first.
const std::string kNoOsElement =
    "<OperatingSystems><os><application_possible_value>SunOS</application_possible_value></os>"
    "<os><qrn_os_name>Solaris</qrn_os_name><application_possible_value>SunOS</application_possible_value></os>"
    "</OperatingSystems>";

// The type is found without regard to case: "sunos" fits SunOS, the second value of the last os
// element, and becomes Solaris. For the type Solaris the part before the dot goes, so 5.10 becomes
// 10; this also happens when Solaris was the answer itself and nothing was mapped. On Windows
// Server the version text names the type instead of 6.3. A file without its end tag maps nothing.
INSTANTIATE_TEST_SUITE_P(
    Cases, UsageMeasurement,
    ::testing::Values(
        UsageCase{"LastOsElementMappedAndSolarisVersionCut", "SunOS 5.10", "sunos", kMapping, "Solaris", "10"},
        UsageCase{"WindowsServerNamesTheReportedType", "Windows NT 6.3", "Windows NT", kMapping, "Windows Server",
                  "Microsoft Windows NT"},
        UsageCase{"UnknownTypeStays", "HP-UX 11.31", "HP-UX", kMapping, "HP-UX", "11.31"},
        UsageCase{"WithoutTheFileNothingIsMapped", "SunOS 5.10", "SunOS", "-", "SunOS", "5.10"},
        UsageCase{"WithoutTheEndTagNothingIsMapped", "SunOS 5.10", "SunOS",
                  std::string(kMapping).substr(0, std::string(kMapping).find("</OperatingSystems>")), "SunOS",
                  "5.10"},
        UsageCase{"AnOsWithoutNameEndsTheSearch", "SunOS 5.10", "SunOS", kNoOsElement, "SunOS", "5.10"},
        UsageCase{"AnEmptyFileMapsNothingButFixesTheVersion", "SunOS 5.10", "Solaris", "", "Solaris", "10"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(AccountLists, UsageOfAnEmptyAccountsFileIsAnEmptyList) {
    accounts_file("");
    EXPECT_TRUE(entries_of(list_request("QRNAG_GET_APP_SERVER_CPU_SPECS", {})).empty());
}

}  // namespace
