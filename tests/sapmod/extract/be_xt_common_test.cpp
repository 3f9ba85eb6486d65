// The extractor's connection: the open object is kept while the account stays the same, and
// any failure leaves the caller's pointer null with the old object gone.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "extract/be_xt_common.h"
#include "tests/doubles/fake_container.h"
#include "tests/doubles/sap_agent_dir.h"
#include "tests/sapmod/fake_version_object.h"

namespace {

// Tells the test when the object has been deleted.
class Watched : public sapmodtest::FakeVersionObject {
public:
    Watched(const char* account, bool* deleted) : FakeVersionObject(account), deleted_(deleted) {}
    ~Watched() override { *deleted_ = true; }

private:
    bool* deleted_;
};

class XtConnect : public ::testing::Test {
protected:
    ~XtConnect() override { delete object; }

    testsupport::SapAgentDir dir;
    testsupport::FakeContainer fake;
    bool deleted = false;
    Kestrio* object = new Watched("XBP20ACC", &deleted);
    ULVError err{};
};

TEST_F(XtConnect, SameAccountKeepsTheObjectWithoutReadingOrSending) {
    std::filesystem::remove(dir.path() + "/DATA/SAP.dat");
    Kestrio* before = object;
    for (int i = 0; i < 2; ++i) {
        EXPECT_EQ(BE_XT_COMMON_connect_to_SAP("XBP20ACC", &object, &err), 0);
        EXPECT_EQ(object, before);
    }
    EXPECT_FALSE(deleted);
    EXPECT_EQ(err.code, 0);
    EXPECT_TRUE(fake.calls().empty());
}

TEST_F(XtConnect, MissingSettingsFileClosesTheOldObjectAndFails) {
    std::filesystem::remove(dir.path() + "/DATA/SAP.dat");
    // An account differing only in case is another account.
    EXPECT_EQ(BE_XT_COMMON_connect_to_SAP("xbp20acc", &object, &err), 1);
    EXPECT_TRUE(deleted);
    EXPECT_EQ(object, nullptr);
    EXPECT_EQ(err.code, 1);
    EXPECT_STREQ(err.text, ">>>Error: Internal problem - Cannot load file 'DATA\\SAP.dat'");
    EXPECT_TRUE(fake.calls().empty());
}

TEST_F(XtConnect, FailedOpeningLeavesNoObject) {
    // An account that has no profile anywhere cannot be opened.
    EXPECT_NE(BE_XT_COMMON_connect_to_SAP("NO_SUCH_ACCOUNT", &object, &err), 0);
    EXPECT_TRUE(deleted);
    EXPECT_EQ(object, nullptr);
    EXPECT_NE(err.code, 0);
    EXPECT_STREQ(err.text, ">>>Error: Unable to connect to account 'NO_SUCH_ACCOUNT'");
    // From a null pointer the next connect opens afresh (and fails the same way here).
    EXPECT_NE(BE_XT_COMMON_connect_to_SAP("NO_SUCH_ACCOUNT", &object, &err), 0);
    EXPECT_EQ(object, nullptr);
}

TEST_F(XtConnect, DisabledAccountFailsWithoutTheConnectText) {
    dir.account("XBP30ACC", "STATUS", "disabled");
    EXPECT_EQ(BE_XT_COMMON_connect_to_SAP("XBP30ACC", &object, &err), 1);
    EXPECT_TRUE(deleted);
    EXPECT_EQ(object, nullptr);
    EXPECT_EQ(std::string(err.text).find(">>>Error: Unable to connect"), std::string::npos) << err.text;
}

TEST_F(XtConnect, AnotherAccountReplacesTheObjectAfterItsConnectionTest) {
    ASSERT_EQ(BE_XT_COMMON_connect_to_SAP("XBP30ACC", &object, &err), 0) << err.text;
    EXPECT_TRUE(deleted);
    ASSERT_NE(object, nullptr);
    EXPECT_STREQ(object->GetAccount(), "XBP30ACC");
    const auto requests = fake.signatures();
    ASSERT_FALSE(requests.empty());
    EXPECT_EQ(requests.back().rfind("VIRTUAL_BAPI_FOR_CONNECT_TEST", 0), 0u) << requests.back();
    // The same account again: nothing more is sent.
    const std::size_t sent = fake.calls().size();
    EXPECT_EQ(BE_XT_COMMON_connect_to_SAP("XBP30ACC", &object, &err), 0);
    EXPECT_EQ(fake.calls().size(), sent);
}

TEST_F(XtConnect, AccountDifferingOnlyInCaseIsOpenedAfresh) {
    // The object of XBP20ACC does not serve xbp20acc: it is closed and xbp20acc is opened,
    // which fails here as no profile of that name exists.
    EXPECT_NE(BE_XT_COMMON_connect_to_SAP("xbp20acc", &object, &err), 0);
    EXPECT_TRUE(deleted);
    EXPECT_EQ(object, nullptr);
    EXPECT_FALSE(fake.calls().empty()) << "an opening was attempted";
    EXPECT_STREQ(err.text, ">>>Error: Unable to connect to account 'xbp20acc'");
}

TEST_F(XtConnect, UnavailableAccountPassesItsCodeOnWithoutAnObject) {
    dir.sap("IS_CM_ACCT_AVAIL_ENABLED", "1");
    dir.sap_erase("WAIT_SAP_RECOVER");
    dir.tables().set("CONFIG", "FD_NUMBER", "FD.7.0.00");
    fake.script("VIRTUAL_BAPI_FOR_CONNECT_TEST", {testsupport::FakeReply::failure("no route to host", 3)});
    EXPECT_EQ(BE_XT_COMMON_connect_to_SAP("XBP30ACC", &object, &err), 6);
    EXPECT_TRUE(deleted);
    EXPECT_EQ(object, nullptr);
    EXPECT_EQ(err.code, 6);
    EXPECT_STREQ(err.text, ">>>Error: Unable to connect to account 'XBP30ACC'");
}

TEST_F(XtConnect, ConfirmationPassesArgumentsAndResultThrough) {
    auto* fake_object = new sapmodtest::FakeVersionObject("XBP20ACC");
    Kestrio* kestrio = fake_object;
    fake_object->confirm_rc = 7;
    EXPECT_EQ(BE_XT_COMMON_confirm_one_job("G", "JOB A", "12345678", kestrio, &err), 7);
    EXPECT_EQ(err.code, 7);
    fake_object->confirm_rc = 0;
    EXPECT_EQ(BE_XT_COMMON_confirm_one_job("G", "JOB B", "00000001", kestrio, &err), 0);
    EXPECT_EQ(fake_object->asked, (std::vector<std::string>{"confirm G JOB A/12345678", "confirm G JOB B/00000001"}));
    delete kestrio;
    EXPECT_EQ(BE_XT_COMMON_confirm_one_job("G", "JOB", "1", nullptr, &err), 1);
    EXPECT_STREQ(err.text, ">>>Error: No SAP connection to confirm job 'JOB' (1)");
}

}  // namespace
