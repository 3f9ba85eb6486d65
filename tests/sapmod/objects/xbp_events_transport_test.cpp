// Events over real transport: version objects opened on the agent directory's accounts raise
// events and read the event history through the container double on TCP.
#include <gtest/gtest.h>

#include <string>

#include "tests/doubles/sap_container_setup.h"
#include "tests/sapmod/xbp_op_case.h"

namespace {

using testsupport::SapContainerSetup;

// One container answers both modules, so the test can tell from the module that was called which
// class the account led to. The account name alone picks the class.
TEST(XbpEventsTransport, EachClassRaisesWithItsOwnModuleAndNames) {
    SapContainerSetup setup;
    setup.answer("/ZORQVANT/RAISE_EVENT", SapContainerSetup::bapi_ok("/ZORQVANT/RAISE_EVENT").str());
    setup.answer("BAPI_XBP_EVENT_RAISE", SapContainerSetup::bapi_ok("BAPI_XBP_EVENT_RAISE").str());
    // The parameter names differ by class as well as the module: EVENT_ID against EVENTID,
    // EVENT_PARAM against EVENTPARM.
    struct Case {
        const char* account;
        const char* bapi;
        const char* id_name;
        const char* param_name;
    } cases[] = {
        {testsupport::kXbp10Account.name, "/ZORQVANT/RAISE_EVENT", "EVENT_ID", "EVENT_PARAM"},
        {testsupport::kXbp20Account.name, "BAPI_XBP_EVENT_RAISE", "EVENTID", "EVENTPARM"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.account);
        ULVError err{};
        testsupport::VersionObject object = setup.open(c.account, nullptr, &err);
        ASSERT_NE(object, nullptr) << err.text;
        // The "&" has to be escaped in the XML on the wire; the container must read back "P&1"
        // unchanged.
        EXPECT_EQ(object->BE_ABAP_raise_event("Z_EVENT", "P&1", &err), 0) << err.text;
        // Asked for by module, so the request of the other round does not count and exactly one is
        // expected.
        const auto sent = setup.requests(c.bapi);
        ASSERT_EQ(sent.size(), 1u);
        EXPECT_EQ(sent[0].destination, c.account);
        EXPECT_EQ(sent[0].params.at(c.id_name), "Z_EVENT");
        EXPECT_EQ(sent[0].params.at(c.param_name), "P&1");
        EXPECT_EQ(sent[0].params.at("EXTERNAL_USER_NAME"), object->GetOwner());
    }
}

TEST(XbpEventsTransport, BlankParameterReadsTheWholeFilteredHistory) {
    SapContainerSetup setup;
    setup.answer("BAPI_XBP_BTC_EVTHISTORY_GET",
                 SapContainerSetup::bapi_ok("BAPI_XBP_BTC_EVTHISTORY_GET")
                     .table("RAISED_EVENTS", {{{"EVENTGUID", "G1"}, {"EVENTID", "Z_EVENT"}, {"EVENTPARM", "P1"}}}, 0)
                     .str());
    ULVError err{};
    testsupport::VersionObject object = setup.open(testsupport::kXbp20Account.name, nullptr, &err);
    ASSERT_NE(object, nullptr) << err.text;
    BE_SAPR3_JCO_table table{};
    // An array and not a pointer to a literal, because the operation trims the text in place and
    // leaves "" in it.
    char blank[] = "   ";
    ASSERT_EQ(object->BE_XBP_get_triggered_events_table_filtered(&table, "Z_EVENT", blank, "N", "N", &err), 0)
        << err.text;
    EXPECT_STREQ(blank, "");
    EXPECT_EQ(xbptest::rows_of(table), "{EVENTGUID=G1,EVENTID=Z_EVENT,EVENTPARM=P1}");
    BE_COMMON_JCO_table_delete(&table);
    const auto sent = setup.requests("BAPI_XBP_BTC_EVTHISTORY_GET");
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].params.at("EVENTIDS"), "Z_EVENT");
    // The three blanks are trimmed to nothing, and an empty parameter is sent as "*".
    EXPECT_EQ(sent[0].params.at("PARAMS"), "*");
    EXPECT_EQ(sent[0].params.at("SELECT_STATE"), "N");
}

}  // namespace
