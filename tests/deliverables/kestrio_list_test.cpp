// The LIST object as the agent host drives it: the four entry points bound by name from the
// loaded library, a real connection whose version object asks the container double for the
// table, and the reply read in pieces with the host's own attribute lists.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "common/be_list_handle.h"
#include "runtime/core/ulvapi_attr.h"
#include "tests/doubles/container_double.h"
#include "tests/doubles/kestrio_host.h"
#include "tests/doubles/sap_agent_dir.h"

namespace {

using testsupport::ContainerReply;
using testsupport::HostConnection;
using testsupport::RequestAttrs;

using ListActionFn = int (*)(BeConnection*, const char*, AttrList*, AttrList*, ULVError*);
using ListOpenFn = int (*)(BeConnection*, list_handle**, AttrList*, ULVError*);
using ListReadFn = int (*)(BeConnection*, list_handle*, AttrList*, AttrList*, ULVError*);
using ListCloseFn = int (*)(BeConnection*, list_handle*, AttrList*, ULVError*);

// Serves both as the key of the script and as the name inside the reply, so the two cannot drift
// apart.
constexpr const char* kListConnectTest = "VIRTUAL_BAPI_FOR_CONNECT_TEST";

// Fixture with its own container double, scripted for the connection test and one user list.
// Members are built in the order of their declaration, so agent has to stay ahead of dbl, which
// takes its path. The library is declared after both and is therefore released before them.
class KestrioListHost : public ::testing::Test {
protected:
    KestrioListHost() : dbl(agent.path()) {
        agent.sap("MAX_LIST_ENTRIES", "50");
        // The port is read from the double, so this file can only be written once dbl exists. It
        // is in place before the library is loaded.
        agent.dir().write("cm/SAP/data/QRNSAP_container_conf.xml",
                          "<Configuration><Port>" + std::to_string(dbl.port()) +
                              "</Port><RecoveryMaxRetry>3</RecoveryMaxRetry><RecoveryRetrySleepTime>0"
                              "</RecoveryRetrySleepTime></Configuration>\n");
        dbl.script(kListConnectTest, {ok(testsupport::BapiReplyBuilder(kListConnectTest).str())});
        // The two rows differ on purpose: ANNA's last name holds an ampersand, which must come out
        // escaped, and BEN has a full name but no first or last name.
        dbl.script("BAPI_USER_GETLIST",
                   {ok(testsupport::BapiReplyBuilder("BAPI_USER_GETLIST")
                           .table("RETURN", {}, 0)
                           .table("USERLIST",
                                  {{{"USERNAME", "ANNA"}, {"FIRSTNAME", "Anna"}, {"LASTNAME", "A & B"}},
                                   {{"USERNAME", "BEN"}, {"FULLNAME", "Ben B"}}},
                                  0)
                           .str())});
        // Scripts come first, then listening, then loading, so the double can answer before the
        // module is there to ask.
        dbl.listen();
        host = std::make_unique<testsupport::KestrioHost>(KESTRIO_LIB_PATH);
    }
    static ContainerReply ok(const std::string& text) { return {ContainerReply::kAnswer, text, 0, true}; }

    testsupport::SapAgentDir agent;
    testsupport::ContainerDouble dbl;
    std::unique_ptr<testsupport::KestrioHost> host;
    ULVError err{};
};

TEST_F(KestrioListHost, TheHostOpensReadsAndClosesAUserListByName) {
    ASSERT_TRUE(host->loaded()) << host->load_error();
    auto action = host->fn<ListActionFn>("ULVAPI_LIST_ACTION");
    auto open = host->fn<ListOpenFn>("ULVAPI_LIST_DATA_OPEN");
    auto read = host->fn<ListReadFn>("ULVAPI_LIST_DATA_READ");
    auto close = host->fn<ListCloseFn>("ULVAPI_LIST_DATA_CLOSE");
    ASSERT_TRUE(action && open && read && close);

    HostConnection conn;
    RequestAttrs connect_request{{"REQTYPE", "SUBMIT"}, {"SAPR3-JOB_MODE", "ABAP"}, {"SAPR3-ACCOUNT", "XBP20ACC"}};
    ASSERT_EQ(host->methods().Connect(nullptr, conn.get(), connect_request.get(), &err), 0) << err.text;
    ASSERT_NE(conn.get()->UserData, nullptr);

    // The request is an XML document inside one TEXT attribute. Its ACTION, GETOWNERSLIST, leads
    // to the BAPI_USER_GETLIST call counted below, and its ID h-1 has to come back in the reply's
    // header.
    RequestAttrs request{{"TEXT",
                          "<?xml version='1.0' encoding='iso-8859-1'?><VEXACM><HEADER><ACTION>GETOWNERSLIST</ACTION>"
                          "<ID>h-1</ID></HEADER><BODY><SAPR3-OWNER>*</SAPR3-OWNER></BODY></VEXACM>"}};
    list_handle* handle = nullptr;
    ASSERT_EQ(open(conn.get(), &handle, request.get(), &err), 0) << err.text;
    ASSERT_NE(handle, nullptr);
    int users = 0;
    // Each comparison adds 0 or 1. The count is taken before the first read, which shows that the
    // open itself fetches the table.
    for (const auto& r : dbl.requests()) users += r.key() == "BAPI_USER_GETLIST";
    EXPECT_EQ(users, 1);

    RequestAttrs navigate{{"NAVIGATE", "NEXT"}};
    std::vector<int> codes;
    std::string reply;
    // The limit of ten keeps a read that never reports the end from hanging the test.
    for (int i = 0; i < 10; ++i) {
        // The 4000 blanks are the room for one piece, made anew for each read. Blanks left over
        // after the last piece would break the check of the reply's ending.
        RequestAttrs output{{"TEXT", std::string(4000, ' ')}};
        codes.push_back(read(conn.get(), handle, navigate.get(), output.get(), &err));
        // The text is appended before the code is looked at, because the read that answers 2 can
        // carry the last piece.
        reply += output.value("TEXT");
        if (codes.back() != 0) break;
    }
    // Two reads with more to follow and a third that ends the data. An error code would also stop
    // the loop and would show up here.
    EXPECT_EQ(codes, (std::vector<int>{0, 0, 2})) << err.text;
    EXPECT_NE(reply.find("<HEADER><ACTION>GETOWNERSLIST</ACTION><ID>h-1</ID></HEADER><BODY><SAPR3-USER>"
                         "<SAPR3-Owner>ANNA</SAPR3-Owner><SAPR3-First_Name>Anna</SAPR3-First_Name>"
                         "<SAPR3-Last_Name>A &amp; B</SAPR3-Last_Name>"),
              std::string::npos)
        << reply;
    EXPECT_NE(reply.find("<SAPR3-Owner>BEN</SAPR3-Owner>"), std::string::npos);
    // The closing tags are 7 and 9 characters long, 16 together, so the reply must end exactly
    // there.
    EXPECT_EQ(reply.substr(reply.size() - 16), "</BODY></VEXACM>");
    EXPECT_EQ(close(conn.get(), handle, nullptr, &err), 0);

    // The verb that works as ACTION inside the open's XML is refused by the action entry point
    // with 3 and a message, even with both attribute lists null.
    EXPECT_EQ(action(conn.get(), "GETOWNERSLIST", nullptr, nullptr, &err), 3);
    EXPECT_STREQ(err.text, "LIST action 'GETOWNERSLIST' is not implemented yet");
    EXPECT_EQ(host->methods().Disconnect(conn.get(), &err), 0);
}

}  // namespace
