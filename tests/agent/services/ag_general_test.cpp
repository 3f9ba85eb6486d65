// General XML requests: the handler runs on one end of a socket pair and the listener-peer double
// reads the confirmation and the replies on the other; control modules are the scripted control
// module; tables, host details and installed versions are fixtures of the test's agent directory.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "runtime/agent/cm/ag_attach_cache.h"
#include "runtime/agent/services/ag_collect.h"
#include "runtime/agent/services/ag_general.h"
#include "runtime/agent/listener/ag_handlers.h"
#include "runtime/agent/services/ag_ping.h"
#include "runtime/comm/gm_scrty_lib.h"
#include "runtime/core/gm_param.h"
#include "runtime/core/os_diag.h"
#include "runtime/os/os_file.h"
#include "runtime/os/os_proc.h"
#include "runtime/os/os_proc_daemon.h"
#include "runtime/platform/plat_net.h"
#include "tests/agent/ag_request_test_util.h"
#include "tests/doubles/listener_peer_double.h"
#include "tests/support/child_process.h"
#include "tests/support/cm_scripts.h"
#include "tests/support/fake_clock.h"

namespace {

using testsupport::SchedMessage;

using testsupport::FakeGeneralModule;

// Names of the test: node7 is node7.example.com, everything else is unknown.
class FakeNames : public plat::Resolver {
public:
    int host_name(std::string& out) override {
        out = "agenthost";
        return 0;
    }
    // Any host but node7 fails with the resolver's own code for an unknown name, which the host
    // name test sees as a failure to resolve ghost.
    int lookup(const std::string& host, int, std::vector<plat::NetAddr>& out) override {
        if (host != "node7") return EAI_NONAME;
        plat::NetAddr a;
        auto* in = reinterpret_cast<sockaddr_in*>(&a.addr);
        in->sin_family = AF_INET;
        in->sin_addr.s_addr = htonl(0x0a000007);
        a.len = sizeof(sockaddr_in);
        out.push_back(a);
        return 0;
    }
    // The address is ignored, as only node7 can be looked up. The full name lets the tests check
    // the split at the first dot into node7 and example.com.
    int name_of(const plat::NetAddr&, bool numeric, std::string& out) override {
        out = numeric ? "10.0.0.7" : "node7.example.com";
        return 0;
    }
    std::string error_text(int) override { return "unknown host"; }
};

// What the recycle asked of the processes.
std::vector<std::string>& recycle_calls() {
    // The vector is allocated once and not destroyed at exit. It is reached through a function
    // because the hooks are plain functions without access to the fixture.
    static auto& v = *new std::vector<std::string>;
    return v;
}
// The result that the restart hook gives for the tracker, which is restart 0; restart 1, the
// agent, succeeds in the hook regardless.
int g_restart_rc = 1;

// Builds the envelope shared by the requests. The replies start with the same declaration and
// carry the request's HEADER, so tests can compare against this layout.
std::string xml(const std::string& header, const std::string& body) {
    return "<?xml version='1.0' encoding='iso-8859-1'?><VEXACM><HEADER>" + header + "</HEADER><BODY>" + body +
           "</BODY></VEXACM>";
}
// A request without a DESTINATION, told apart by its QRN_Agent element; it is routed by the
// action.
std::string general_agent_request(const std::string& action, const std::string& body = "") {
    return xml("<QRN_Agent>agentA</QRN_Agent><ACTION>" + action + "</ACTION>", body);
}
// A request to the agent itself. The extra text goes into HEADER, where GetHostname expects its
// NODE_ID.
std::string qrn_request(const std::string& action, const std::string& body, const std::string& extra = "") {
    return xml("<DESTINATION>QRN</DESTINATION><ACTION>" + action + "</ACTION>" + extra, body);
}

// A further part of a request: one TEXT record.
std::string part(const std::string& text, int seq, const char* last, int type = 17) {
    // The type parameter lets a test send a record other than TEXT, which the handler must refuse
    // as a later part. The sequence number must continue the one given to run.
    testsupport::RequestFields f;
    f.sid = "G ";
    f.last = last;
    f.seq = seq;
    f.records = testsupport::sched_wire::record(type, testsupport::sched_wire::var(text, 5));
    return testsupport::framed_request(f);
}

// Runs the general-request handler in the test's own process, with scripted modules, names and
// recycle hooks in place of the real ones. A test calls run, then takes the confirmation, then the
// reply, because both arrive on the same socket in that order.
class GeneralTest : public agreq::HandlerTest {
protected:
    GeneralTest() {
        // The three modules listed here are the ones the FIPS and module-list tests expect to be
        // asked, in this order.
        tables_.set("CONFIG", {{"AGENT_DIR", tap_.dir().path()},
                               {"CM_APPL_TYPE", "OS"},
                               {"CMLIST", "OS|SAP|APP"},
                               {"ENABLE_GCM_API", "N"}});
        for (const char* cm : {"OS", "SAP", "APP"}) tables_.scripted_module(cm);
        // The message texts that the daily log is checked against. With 0037, for example, the log
        // reads CHANGED EVENT_TIMEOUT in CONFIG to 90 by ZELCON.
        tables_.set("MSGTBL", {{"0037", "CHANGED %s in %s to %s by %s"},
                               {"0049", "FIPS %s by %s at %s %s=%s: %s"},
                               {"0050", "FIPS MODE %s by %s: %s"},
                               {"0051", "CM %s FIPS %s by %s at %s"}});
        plat::set_resolver(&names_);
        // The list and the result below are global and would otherwise carry over from the test
        // before.
        recycle_calls().clear();
        g_restart_rc = 1;
        AG_PING_RECYCLE_HOOKS hooks{};
        hooks.lock_requests = [] { recycle_calls().push_back("lock"); };
        hooks.autorestart = [](int what, void*) {
            // The calls are recorded in their order, since the order of lock, tracker and agent is
            // what the recycle tests check.
            recycle_calls().push_back("restart " + std::to_string(what));
            return what == 0 ? g_restart_rc : 1;
        };
        AG_PING_set_recycle_hooks(&hooks);
    }
    ~GeneralTest() override {
        // Resolver and hooks are global to the process. They are withdrawn before the members are
        // destroyed, so nothing keeps pointing to names_ and the next test starts without them.
        AG_PING_set_recycle_hooks(nullptr);
        AG_GENERAL_set_agent_handlers(nullptr);
        plat::set_resolver(nullptr);
    }

    // Runs the handler on a request whose first message carries text as a general-request record
    // (or a TEXT record), with LAST and SEQ of its header.
    int run(const std::string& text, int type = DSECT_TYPE_GENERAL_REQUEST, const char* last = "L", int seq = 7,
            int from_list = 0, ULVLIST_handle_typ* list = nullptr, const char* version = "13") {
        // The record is built here and deleted after the handler returns.
        DSECT d;
        DSECT_ONE_init(&d);
        d.type = type;
        std::snprintf(d.version, sizeof d.version, "13");
        // The variable's name must match the record type: XMLBUF in a general request, TEXT in the
        // parts of a divided one.
        DSECT_ONE_append_dsect_var(&d, type == DSECT_TYPE_GENERAL_REQUEST ? "XMLBUF" : "TEXT", text.c_str(), DF_VAR5);
        // The module named here, SAP, is the one that answers when a request names no application
        // type itself.
        DSECT_HEADER h = agreq::header("G ", "R", "qrnsrv", "SAP");
        std::snprintf(h.last, sizeof h.last, "%s", last);
        std::snprintf(h.version, sizeof h.version, "%s", version);
        // The default is 7, so the first following part must carry 8.
        h.seq = seq;
        err_ = ULVError{};
        const int rc = AG_GENERAL_handle_request(&h, &d, &session_, &err_, from_list, list);
        DSECT_ONE_delete(&d);
        return rc;
    }
    // The confirmation; false when none came.
    bool confirmed(SchedMessage* m = nullptr) {
        // Takes the next message, whatever it is, and tells whether it is the confirmation. A
        // caller must not use it to look ahead, as the message is gone afterwards.
        SchedMessage c;
        if (!peer_.read(&c, 2000)) return false;
        if (m != nullptr) *m = c;
        return c.mid == "C";
    }
    // The reply texts up to the message with LAST "L"; messages kept in got_.
    std::string reply() {
        std::string all;
        got_.clear();
        SchedMessage m;
        // The loop ends at the message with LAST or when no further message comes, so a reply that
        // is broken off returns what had arrived by then.
        while (peer_.read(&m, 2000)) {
            got_.push_back(m);
            for (const auto& r : m.records) {
                // Only records of type 17, the text records, count towards the reply; the version
                // of each message decides how its text is taken apart.
                if (r.first == 17) all += testsupport::sched_wire::text_of(r.second, m.version);
            }
            if (m.last == "L") break;
        }
        return all;
    }
    // The path of a request that succeeds: result 1, a confirmation and then the reply. Tests that
    // expect another result call run themselves.
    std::string answer_to(const std::string& request) {
        EXPECT_EQ(run(request), 1) << err_.text;
        EXPECT_TRUE(confirmed());
        return reply();
    }
    // An entry that does not exist is returned as the text <missing>, which lets expected values
    // state that a parameter was deleted.
    std::string config(const char* key) { return tables_.stored("CONFIG", key, "<missing>"); }

    FakeGeneralModule module_;
    FakeNames names_;
    std::vector<SchedMessage> got_;
};

// The debug answer when CONFIG holds none of these parameters. A level of its own shows -1 until
// it is set; the request serves many tests as a small one whose answer is known.
const char kDebugReplyBody[] =
    "<DBGLVL>0</DBGLVL><COMM_TRACE>0</COMM_TRACE><ASDBGLVL>-1</ASDBGLVL><ARDBGLVL>-1</ARDBGLVL>"
    "<AIDBGLVL>-1</AIDBGLVL><UTDBGLVL>-1</UTDBGLVL><AG_LOG_ON>Y</AG_LOG_ON>";

// ---------------------------------------------------------------- collecting

// A request in three messages, read from the session or handed over by the listener, is joined
// in order, confirmed once with the last header, and answered.
TEST_F(GeneralTest, ThreePartsAreJoinedAndConfirmedOnceWithTheLastHeader) {
    const std::string whole = general_agent_request("GET_AGENT_DEBUG_INFO_REQUEST");
    // The cuts fall after 40 and 90 characters without regard to the XML, so a part cannot be
    // understood before all of them are joined.
    const std::string a = whole.substr(0, 40);
    const std::string b = whole.substr(40, 50);
    const std::string c = whole.substr(90);
    for (int from_list : {0, 1}) {
        SCOPED_TRACE(from_list);
        // The list is set up in both rounds and is empty when the parts are to be read from the
        // session.
        ULVLIST_handle_typ list{};
        ULVLIST_init(&list);
        if (from_list) {
            for (const std::string& p : {part(b, 8, " "), part(c, 9, "L")}) {
                const std::string t = p.substr(10);   // without the frame, as the listener keeps them
                ULVLIST_append(&list, t.data(), static_cast<int>(t.size()));
            }
        } else {
            // Both parts are sent in one go before the handler starts, so it has to find the
            // boundary between them by itself.
            peer_.send(part(b, 8, " ") + part(c, 9, "L"));
        }
        ASSERT_EQ(run(a, DSECT_TYPE_TEXT, " ", 7, from_list, &list), 1) << err_.text;
        ULVLIST_clear(&list);
        SchedMessage confirm;
        ASSERT_TRUE(confirmed(&confirm));
        // The parts carry 7, 8 and 9, and the confirmation follows the last of them with 10. One
        // made from the first header would carry 8.
        EXPECT_EQ(confirm.seq, 10);
        const std::string r = reply();
        EXPECT_NE(r.find(std::string("<GET_AGENT_DEBUG_INFO_response>") + kDebugReplyBody), std::string::npos) << r;
        // A single reply message shows that the joined request was handled once and not once per
        // part.
        ASSERT_EQ(got_.size(), 1u);
        EXPECT_EQ(got_[0].mid, "D");
    }
}

// From protocol version 14 the replies to a request in several parts continue the sequence of
// its last part; before, they follow the first part's header.
TEST_F(GeneralTest, RepliesToAMultiPartRequestFollowTheProtocolVersion) {
    const std::string whole = general_agent_request("GET_AGENT_DEBUG_INFO_REQUEST");
    struct Case {
        const char* version;
        int reply_seq;
    };
    // The parts carry 7 and 8 and the confirmation 9. In version 13 the reply follows the first
    // part, 7 + 1 = 8; in version 14 it continues after the confirmation with 10.
    for (const Case& c : {Case{"13", 8}, Case{"14", 10}}) {
        SCOPED_TRACE(c.version);
        peer_.send(part(whole.substr(50), 8, "L"));
        ASSERT_EQ(run(whole.substr(0, 50), DSECT_TYPE_TEXT, " ", 7, 0, nullptr, c.version), 1) << err_.text;
        SchedMessage confirm;
        ASSERT_TRUE(confirmed(&confirm));
        // The confirmation is the same in both versions; only the numbering of the replies
        // differs.
        EXPECT_EQ(confirm.seq, 9);
        reply();
        ASSERT_EQ(got_.size(), 1u);
        EXPECT_EQ(got_[0].seq, c.reply_seq);
    }
}

TEST_F(GeneralTest, ARequestOfAQuarterMillionCharactersIsCollectedWhole) {
    const std::string filler(250000, 'x');
    // The filler is an element the debug request has no use for, so the known answer comes only if
    // the text after it was joined correctly too.
    const std::string whole = general_agent_request("GET_AGENT_DEBUG_INFO_REQUEST", "<Filler>" + filler + "</Filler>");
    ASSERT_GT(whole.size(), 250000u);
    // The parts start at 0, 90,000 and 180,000; the last one holds the remaining 70,000 characters
    // and more, with the closing tags.
    peer_.send(part(whole.substr(90000, 90000), 8, " ") + part(whole.substr(180000), 9, "L"));
    ASSERT_EQ(run(whole.substr(0, 90000), DSECT_TYPE_TEXT, " "), 1) << err_.text;
    ASSERT_TRUE(confirmed());
    EXPECT_NE(reply().find(kDebugReplyBody), std::string::npos);
}

// A broken later part fails the request before any confirmation.
TEST_F(GeneralTest, BadLaterPartsFailWithoutConfirmation) {
    struct Case {
        const char* name;
        std::string second;
        const char* trace;
    };
    // The first part carries 7, so 8 is expected next. The first case skips to 9, and the second
    // has the right number but a record of type 12 instead of 17.
    const Case cases[] = {
        {"wrong sequence", part("<BODY/>", 9, "L"),
         "AG_GENERAL_handle_request: Wrong DSECT sequence: expected sequence number = 8, actual sequence number = 9"},
        {"not a text record", part("<BODY/>", 8, "L", 12), ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        peer_.send(c.second);
        EXPECT_EQ(run("<VEXACM>", DSECT_TYPE_TEXT, " "), 2);
        EXPECT_EQ(err_.code, 1);
        // The caller gets the same text for both cases; the exact reason is found only in the
        // trace.
        EXPECT_STREQ(err_.text, "Error occurred in reading the data.");
        if (c.trace[0] != '\0') {
            EXPECT_TRUE(tap_.contains(c.trace));
        }
        // Neither a confirmation nor a reply may follow, so the sender does not take the request
        // as received.
        EXPECT_TRUE(peer_.quiet_for(100));
    }
}

// ---------------------------------------------------------------- routing and the reply envelope

// The whole reply of a small request, byte for byte: declaration, the request's HEADER as it
// came, and the exception document with its fields in their order.
TEST_F(GeneralTest, LocaleListAnswersTheExceptionDocumentByteForByte) {
    const std::string header = "<QRN_Agent>agentA</QRN_Agent><ACTION>QRNAG_GET_LOCALE_LIST_REQUEST</ACTION>";
    // The result is 20 and not 1, but the sender still gets a confirmation and a complete reply
    // with the exception in it.
    EXPECT_EQ(run(xml(header, "")), 20);
    ASSERT_TRUE(confirmed());
    EXPECT_EQ(reply(),
              "<?xml version='1.0' encoding='iso-8859-1'?><VEXACM><HEADER>" + header +
                  "</HEADER><BODY><Error><Code>AGT7913</Code><Message>This request is not supported for this "
                  "operating system</Message><Source>QRN_AGENT</Source><Severity>E</Severity><ExtendedMessage>"
                  "</ExtendedMessage></Error></BODY></VEXACM>");
}

TEST_F(GeneralTest, AgentRequestsAreRoutedByTheirUpperCasedAction) {
    struct Case {
        const char* name;
        std::string request;
        std::string expected;
    };
    // The cases show three things about the action: its case does not matter for finding the
    // handler, it is kept in the response element, and an action found nowhere else ends in the
    // command-line family, whose exception quotes it as it was sent.
    const Case cases[] = {
        {"destination in lower case is an agent request",
         xml("<DESTINATION>qrn</DESTINATION><QRN_Agent>a</QRN_Agent><ACTION>GET_AGENT_DEBUG_INFO_REQUEST</ACTION>",
             ""),
         std::string("<BODY><GET_AGENT_DEBUG_INFO_response>") + kDebugReplyBody +
             "</GET_AGENT_DEBUG_INFO_response></BODY></VEXACM>"},
        {"lower-case action keeps its case in the response element",
         general_agent_request("get_agent_debug_info_request"),
         std::string("<BODY><get_agent_debug_info_response>") + kDebugReplyBody +
             "</get_agent_debug_info_response></BODY></VEXACM>"},
        {"a table request in lower case reaches the table handler",
         general_agent_request("qrnag_get_config_request"),
         "<Code>AGT7911</Code><Message>TABLE attribute is missing</Message>"},
        {"an unknown action goes to the command-line family",
         general_agent_request("Do_Something"), "<Code>AGT7903</Code><Message>Action 'Do_Something' failed</Message>"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The result is not checked here, as some of the cases answer with an exception; what
        // counts is where the request was routed.
        run(c.request);
        ASSERT_TRUE(confirmed());
        const std::string r = reply();
        EXPECT_NE(r.find(c.expected), std::string::npos) << r;
    }
}

TEST_F(GeneralTest, AnActionWithoutUnderscoreIsNotAnswered) {
    // The response element is the action with the part after its last underscore replaced by
    // response, as in GET_AGENT_DEBUG_INFO_response. Without an underscore no such name can be
    // made.
    EXPECT_EQ(run(general_agent_request("NOUNDERSCORE")), 2);
    EXPECT_EQ(err_.code, 1);
    EXPECT_STREQ(err_.text, "Function AG_GENERAL_build_action_response failed to parse action_response");
    // The request was confirmed before the action was taken apart, so the confirmation arrives
    // although no reply follows.
    ASSERT_TRUE(confirmed());
    EXPECT_TRUE(peer_.quiet_for(100));
}

TEST_F(GeneralTest, RequestsToTheAgentItselfNeedAKnownAction) {
    struct Case {
        std::string request;
        const char* error;
    };
    // Unlike agent requests, these actions are compared with their case: getcmlist is refused
    // while GetCMList is known. The last case passes the action check and fails on the NODE_ID its
    // header lacks.
    const Case cases[] = {
        {qrn_request("", ""), "'ACTION' not found or empty."},
        {qrn_request("getcmlist", ""), "Cannot validate action 'getcmlist'."},
        {xml("<DESTINATION>QRN</DESTINATION><ACTION>GetHostname</ACTION>", "<NODETYPE>REMOTE</NODETYPE>"),
         "Failed to get element 'NODE_ID'"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.error);
        EXPECT_EQ(run(c.request), 2);
        EXPECT_STREQ(err_.text, c.error);
        // Receipt is confirmed even though the request is then refused without a reply.
        ASSERT_TRUE(confirmed());
        EXPECT_TRUE(peer_.quiet_for(50));
    }
}

// A reply far beyond one message goes out in pieces of 16,384 characters, LAST on the final one.
TEST_F(GeneralTest, ALargeReplyIsSentInPiecesWithLastOnTheFinalOne) {
    AG_GENERAL_AGENT_HANDLERS h{};
    // Replaces the handler for the configuration request by one that writes a known long element,
    // so the test depends only on the sending of the reply.
    h.get_config = [](AG_GENERAL_CALL* call) {
        call->reply->WriteElement("Big", std::string(200000, 'b').c_str());
        return 1;
    };
    AG_GENERAL_set_agent_handlers(&h);
    // The reply outgrows the socket pair's buffer: the handler runs beside the reader.
    int rc = 0;
    // Started beside the test, because the handler would otherwise wait for room in the socket
    // while the only reader waits for the handler.
    std::thread handler([&] { rc = run(general_agent_request("QRNAG_GET_CONFIG_REQUEST")); });
    ASSERT_TRUE(confirmed());
    const std::string r = reply();
    // The thread writes rc and err_, so it must have ended before the result is looked at.
    handler.join();
    EXPECT_EQ(rc, 1);
    EXPECT_NE(r.find("<QRNAG_GET_CONFIG_response><Big>" + std::string(200000, 'b') +
                     "</Big></QRNAG_GET_CONFIG_response></BODY></VEXACM>"),
              std::string::npos);
    // This is the length divided by 16,384 and rounded up. A reply of 200,300 characters, for
    // example, gives (200,300 + 16,383) / 16,384 = 13 messages, twelve full ones and one of 3,692.
    ASSERT_EQ(got_.size(), (r.size() + 16383) / 16384);
    for (std::size_t i = 0; i < got_.size(); ++i) {
        // A blank LAST tells the receiver that more follows, so it may turn into L on the last
        // message only.
        EXPECT_EQ(got_[i].last, i + 1 == got_.size() ? "L" : " ") << i;
        const std::string piece = testsupport::sched_wire::text_of(got_[i].records.at(0).second, "13");
        if (i + 1 < got_.size()) {
            // Only the final piece may be shorter; a short one in between would mean that the text
            // was not filled up before sending.
            EXPECT_EQ(piece.size(), 16384u) << i;
        }
    }
}

// ---------------------------------------------------------------- control module requests

TEST_F(GeneralTest, ModuleRequestsFollowTheModulesActionMapping) {
    // An entry in the module's table maps an action to a name and a mode with a bar between them.
    // The blanks around both parts must be dropped for this one to be understood.
    tables_.set("SAP", "LISTJOBS", "LIST   |DATA_READ  ");
    tables_.set("SAP", "RUNIT", "ACT|ACTION");
    // These two entries are malformed on purpose: one has no bar, the other has a mode that is
    // neither DATA_READ nor ACTION.
    tables_.set("SAP", "NOBAR", "LIST DATA_READ");
    tables_.set("SAP", "ODDMODE", "LIST|WRITE");
    // A chunk size of 1 leads to reads with room for 1,023 characters, which is 1,024 less one.
    tables_.set("SAP", "CM_GENERAL_CHUNK_SIZE", "1");
    FakeGeneralScript s;
    // The bar separates what the module gives out in successive reads. After one and two, the
    // third read returns the end text, which is why three DataRead calls are expected.
    std::snprintf(s.pieces, sizeof s.pieces, "one|two");
    std::snprintf(s.end_text, sizeof s.end_text, "three");
    std::snprintf(s.action_text, sizeof s.action_text, "<done/>");
    module_.script(s);
    struct Case {
        const char* action;
        int rc;
        const char* reply;   // the texts sent, joined
        const char* calls;   // the module's calls (without Connect/Disconnect)
        const char* error;
    };
    // LISTJOBS is found although the request writes it in lower case. OTHER has no entry and is
    // read as a stream under the name GENERAL. The two malformed entries fail before the module is
    // asked for anything.
    const Case cases[] = {
        {"listjobs", 1, "onetwothree",
         "LIST DataOpen OPEN_MODE=READ\nLIST DataRead room=1023\nLIST DataRead room=1023\nLIST DataRead room=1023\n"
         "LIST DataClose CLOSE_MODE=COMMIT\n",
         ""},
        {"RUNIT", 1, "<done/>", "ACT ACTION\n", ""},
        {"OTHER", 1, "onetwothree",
         "GENERAL DataOpen OPEN_MODE=READ\nGENERAL DataRead room=1023\nGENERAL DataRead room=1023\n"
         "GENERAL DataRead room=1023\nGENERAL DataClose CLOSE_MODE=COMMIT\n",
         ""},
        {"NOBAR", 2, "", "", "Invalid action mapping format 'NOBAR' value: 'LIST DATA_READ'."},
        {"ODDMODE", 2, "", "", "Invalid mode attribute 'WRITE'"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.action);
        FakeGeneralScript again = s;
        // The script is set again for each case, so that each one starts with the first piece.
        module_.script(again);
        const std::string request = xml(std::string("<ACTION>") + c.action + "</ACTION>", "<X>1</X>");
        // The module's record of calls grows over the whole test; its length before the request
        // marks where the calls of this case begin.
        const std::string before = module_.calls();
        EXPECT_EQ(run(request), c.rc);
        if (c.rc != 1) {
            EXPECT_STREQ(err_.text, c.error);
        }
        ASSERT_TRUE(confirmed());
        if (c.rc == 1) {
            EXPECT_EQ(reply(), c.reply);
            EXPECT_EQ(got_.back().last, "L");
            // The module must get the request as it was sent, with declaration and header, and not
            // just its body.
            EXPECT_EQ(module_.input(), request);
        } else {
            EXPECT_TRUE(peer_.quiet_for(50));
        }
        std::string calls = module_.calls().substr(before.size());
        std::string kept;
        // Goes through the record line by line and leaves out connecting and disconnecting. It
        // relies on each line ending with a line feed.
        for (std::size_t at = 0; at < calls.size();) {
            const std::size_t nl = calls.find('\n', at);
            const std::string line = calls.substr(at, nl - at + 1);
            if (line.rfind("Connect", 0) != 0 && line.rfind("Disconnect", 0) != 0) kept += line;
            at = nl + 1;
        }
        EXPECT_EQ(kept, c.calls);
    }
}

// A stream that ends at once with text sends that text in one message with LAST.
TEST_F(GeneralTest, AStreamEndingAtTheFirstReadSendsItsTextOnce) {
    FakeGeneralScript s;
    // With no pieces set, the first read already reports the end together with its text, so there
    // is no earlier message to which LAST could have been added.
    std::snprintf(s.end_text, sizeof s.end_text, "<only/>");
    module_.script(s);
    // The element in the request takes precedence over SAP from the message header, as the Connect
    // APP below shows.
    EXPECT_EQ(answer_to(xml("<APPLICATION_TYPE>APP</APPLICATION_TYPE><ACTION>x</ACTION>", "")), "<only/>");
    ASSERT_EQ(got_.size(), 1u);
    EXPECT_NE(module_.calls().find("Connect APP"), std::string::npos);
}

TEST_F(GeneralTest, AStreamThatFailsEndsWithoutLast) {
    FakeGeneralScript s;
    std::snprintf(s.pieces, sizeof s.pieces, "one");
    // The piece is delivered first and the read after it fails, so a message has already gone out
    // when the error occurs.
    s.end_rc = 1;
    module_.script(s);
    EXPECT_EQ(run(xml("<ACTION>x</ACTION>", "")), 2);
    ASSERT_TRUE(confirmed());
    SchedMessage m;
    ASSERT_TRUE(peer_.read(&m, 2000));
    // The blank LAST followed by silence tells the receiver that the reply was broken off; an L
    // here would make the partial text look complete.
    EXPECT_EQ(m.last, " ");
    EXPECT_TRUE(peer_.quiet_for(50));
    // The module's stream is closed even after a failed read.
    EXPECT_NE(module_.calls().find("GENERAL DataClose CLOSE_MODE=COMMIT"), std::string::npos);
}

TEST_F(GeneralTest, AModuleNotInstalledIsRefused) {
    // A type that would name a table outside DATA (and a library through it) is refused the same way.
    tap_.dir().write("ELSEWHERE.dat", std::string("CM_LIB_NAME scripted_cm\nCM_DIR ") + FAKECM_DIR + "\n");
    // The file lies one level above DATA, so either spelling of the path would find it if the type
    // were used as a file name. Both separators are tried.
    for (const char* type : {"NOSUCH", "..\\ELSEWHERE", "../ELSEWHERE"}) {
        SCOPED_TRACE(type);
        EXPECT_NE(run(xml(std::string("<ApplType>") + type + "</ApplType><ACTION>x</ACTION>", "")), 1);
        EXPECT_EQ(std::string(err_.text), std::string(type) + " is not installed on this agent");
        EXPECT_TRUE(confirmed());
    }
    // The refusal must come before any module is loaded, so not even a connection may be recorded.
    EXPECT_EQ(module_.calls().find("Connect"), std::string::npos);
}

// ---------------------------------------------------------------- FIPS

struct FipsCase {
    // It becomes part of the test's name, so it may hold only letters, digits and underscores.
    const char* name;
    const char* action;
    const char* body;
    // Entries such as APP=2 give a module's result; a module without an entry succeeds.
    const char* module_answers;   // FIPS results per module
    // These entries are added to the fixture's CONFIG before the call; the value <missing> deletes
    // an entry instead.
    std::vector<std::pair<const char*, const char*>> config;   // CONFIG before
    // A result of 1 can go with a module that failed, namely when force allowed the switch to go
    // on without it.
    int rc;
    const char* error;             // the report (error text), or a part of it with '~' first
    std::vector<std::pair<const char*, const char*>> after;    // CONFIG after ("<missing>": deleted)
    const char* log;               // daily-log line part, or ""
};

// Joins the fixture with the table of cases below, so each case runs with a fresh directory and
// fresh modules.
class GeneralFipsTest : public GeneralTest, public ::testing::WithParamInterface<FipsCase> {};

TEST_P(GeneralFipsTest, SwitchesModulesAndKeepsTheLists) {
    const FipsCase& c = GetParam();
    // The list is set beforehand so that its fate can be seen: a successful switch of all modules
    // deletes it, and a refused one leaves it as it was.
    tables_.set("CONFIG", "CM_LIST_SENT2QRNS", "OS|SAP|APP");
    for (const auto& [k, v] : c.config) {
        if (std::string(v) == "<missing>") {
            tables_.erase("CONFIG", k);
        } else {
            tables_.set("CONFIG", k, v);
        }
    }
    FakeGeneralScript s;
    std::snprintf(s.fips, sizeof s.fips, "%s", c.module_answers);
    module_.script(s);
    ULVError err{};
    GM_XML_TEXT reply;
    // The function is called directly, without sockets, so the message frame plays no part in
    // these cases.
    EXPECT_EQ(AG_GENERAL_fips(c.action, &reply, xml("", c.body).c_str(), &err), c.rc);
    // The report travels in the error text even on success, and the reply text stays empty.
    EXPECT_TRUE(reply.str().empty());
    // The tilde stands for a search within the text, used where the rest of the line is the
    // module's own wording.
    if (c.error[0] == '~') {
        EXPECT_NE(std::string(err.text).find(c.error + 1), std::string::npos) << err.text;
    } else {
        EXPECT_STREQ(err.text, c.error);
    }
    for (const auto& [k, v] : c.after) EXPECT_EQ(config(k), v) << k;
    if (c.log[0] != '\0') {
        EXPECT_NE(daily().find(c.log), std::string::npos) << daily();
    }
}

// Each module adds one line that begins with a line feed, in the order of CMLIST.
const char kAllOn[] =
    "\nCM OS - action SET: FIPS mode ON was successfully SET\nCM SAP - action SET: FIPS mode ON was successfully "
    "SET\nCM APP - action SET: FIPS mode ON was successfully SET";

// Without force one failing module stops the switch and the lists stay. With force the module
// moves from CMLIST to CM_LIST_FIPS_DISABLED and the others go on. The OS module is the exception:
// if it cannot be switched on, the switch is refused even with force. Switching off a single
// module likewise takes it out of CMLIST, while FIPS_STATE remains ON.
INSTANTIATE_TEST_SUITE_P(
    Cases, GeneralFipsTest,
    ::testing::Values(
        FipsCase{"AllModulesOn", "SetFipsMode", "<MODE>ON</MODE>", "", {}, 1, kAllOn,
                 {{"FIPS_STATE", "ON"},
                  {"CMLIST", "OS|SAP|APP"},
                  {"CM_LIST_FIPS_ENABLED", "OS|SAP|APP"},
                  {"CM_LIST_FIPS_DISABLED", "<missing>"},
                  {"CM_LIST_SENT2QRNS", "<missing>"}},
                 "FIPS ON by"},
        FipsCase{"ForceDisablesAModuleThatCannot", "SetFipsMode", "<MODE>ON</MODE><OPTIONS>force</OPTIONS>",
                 "APP=2", {}, 1, "~CM APP - action SET: ",
                 {{"FIPS_STATE", "ON"},
                  {"CMLIST", "OS|SAP"},
                  {"CM_LIST_FIPS_ENABLED", "OS|SAP"},
                  {"CM_LIST_FIPS_DISABLED", "APP"}},
                 ""},
        FipsCase{"OsModuleOffRefusesTheSwitch", "SetFipsMode", "<MODE>ON</MODE><OPTIONS>FORCE</OPTIONS>", "OS=2", {},
                 2, "When setting FIPS mode ON, OS CM must be set to ON. Action is not performed",
                 {{"FIPS_STATE", "OFF"},
                  {"CMLIST", "OS|SAP|APP"},
                  {"CM_LIST_FIPS_ENABLED", "<missing>"},
                  {"CM_LIST_FIPS_DISABLED", "<missing>"}},
                 ""},
        FipsCase{"AFailingModuleWithoutForceFailsAndChangesNothing", "SetFipsMode", "<MODE>ON</MODE>", "SAP=3", {}, 2,
                 "~CM SAP - action SET: ", {{"FIPS_STATE", "<missing>"}, {"CM_LIST_SENT2QRNS", "OS|SAP|APP"}},
                 "FIPS MODE ON by"},
        FipsCase{"AlreadyOn", "SetFipsMode", "<MODE>ON</MODE>", "", {{"FIPS_STATE", "ON"}}, 2,
                 "FIPS state already set to ON", {{"CM_LIST_SENT2QRNS", "OS|SAP|APP"}}, ""},
        FipsCase{"ModeIsMandatoryToSet", "SetFipsMode", "", "", {}, 2, "MODE is mandatory for request SetFipsMode",
                 {}, ""},
        FipsCase{"OffForAModuleNotEnabled", "SetFipsMode", "<MODE>OFF</MODE><CMNAME>app</CMNAME>", "",
                 {{"FIPS_STATE", "ON"}, {"CM_LIST_FIPS_ENABLED", "OS|SAP"}}, 2, "CM APP is already disabled", {},
                 ""},
        FipsCase{"OffForOneModule", "SetFipsMode", "<MODE>OFF</MODE><CMNAME>APP</CMNAME>", "",
                 {{"FIPS_STATE", "ON"}, {"CM_LIST_FIPS_ENABLED", "OS|SAP|APP"}}, 1,
                 "\nCM APP - action SET: FIPS mode OFF was successfully SET",
                 {{"FIPS_STATE", "ON"}, {"CMLIST", "OS|SAP"}, {"CM_LIST_FIPS_DISABLED", "APP"}}, ""},
        FipsCase{"GetReportsEveryModule", "GetFipsMode", "", "SAP=2", {}, 1,
                 "\nCM OS - action GET: FIPS is ON\nCM SAP - action GET: FIPS is OFF\nCM APP - action GET: FIPS "
                 "is ON",
                 {}, ""},
        FipsCase{"NoModuleMatches", "GetFipsMode", "<CMNAME>SAP*</CMNAME>", "", {{"CMLIST", "OS|APP"}}, 2,
                 "No CM matched the selection criteria. Action taken for 0 CM's", {}, ""},
        FipsCase{"WithoutCmlistTheOsModuleIsTheList", "GetFipsMode", "", "", {{"CMLIST", "<missing>"}}, 1,
                 "\nCM OS - action GET: FIPS is ON", {}, ""},
        FipsCase{"AnOsEntrySkippedWhenTheOsModuleHasAnotherName", "GetFipsMode", "", "",
                 {{"CM_APPL_TYPE", "APP"}, {"CMLIST", "OS|APP"}}, 1, "\nCM APP - action GET: FIPS is ON",
                 {}, ""}),
    [](const ::testing::TestParamInfo<FipsCase>& i) { return std::string(i.param.name); });

// The request's reply: an empty BODY and the report in Error.
TEST_F(GeneralTest, SetFipsModeAnswersTheReportInTheErrorElement) {
    // No module is named, so the request goes to each one in the list.
    const std::string r = answer_to(qrn_request("SetFipsMode", "<MODE>ON</MODE>"));
    // The line feeds that separate the report's lines are escaped as &#10; in the element.
    EXPECT_NE(r.find("<BODY></BODY><Error>&#10;CM OS - action SET: FIPS mode ON was successfully SET&#10;"),
              std::string::npos)
        << r;
    EXPECT_NE(module_.calls().find("FIPS SET SAP MODE=ON"), std::string::npos);
}

// The listener's FIPS filter asks one module.
TEST_F(GeneralTest, OneModulesFipsStepAnswersByTheModulesResult) {
    struct Case {
        const char* answers;
        const char* action;
        int rc;
        const char* text;
    };
    // In this script 2 means that FIPS is off and is passed on as 48, so the caller can tell it
    // from a failure. With 4 the step fails with 2, and the text after the colon, if there is one,
    // replaces the general Not supported.
    const Case cases[] = {
        {"", "GET", 1, "FIPS is ON"},
        {"SAP=2", "GET", 48, "FIPS is OFF"},
        {"SAP=4", "SET", 2, "Not supported"},
        {"SAP=4:module says no", "SET", 2, "module says no"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.answers);
        FakeGeneralScript s;
        std::snprintf(s.fips, sizeof s.fips, "%s", c.answers);
        module_.script(s);
        ULVError err{};
        EXPECT_EQ(AG_GENERAL_fips_handle_one_cm("SAP", c.action, "ON", &err), c.rc);
        EXPECT_STREQ(err.text, c.text);
    }
    // A module that is not installed must fail with its own text and not be taken for one with
    // FIPS off.
    ULVError err{};
    EXPECT_NE(AG_GENERAL_fips_handle_one_cm("NOSUCH", "GET", "", &err), 1);
    EXPECT_STREQ(err.text, "Failed to connect");
}

// ---------------------------------------------------------------- module list and host name

TEST_F(GeneralTest, ModuleListNamesTheMatchingModulesAndRecordsTheReportedList) {
    // The blanks and the mixed case are deliberate: the module is reported as APP, while the
    // recorded list keeps the spelling of CMLIST.
    tables_.set("CONFIG", "CMLIST", "OS|SAP | App");
    // The module's table says 9.0.20 but the file of installed versions says 9.0.21.000. The file
    // wins, and its last group is dropped, which gives 9.0.21.
    tables_.set("SAP", "VERSION", "9.0.20");
    tables_.set("SAP", "APPLICATION_VERSION", "7.5");
    tables_.set("APP", "VERSION", "9.0.1");
    // This setting makes the table's 9.0.1 count although the file has 9.9.9.
    tables_.set("APP", "SKIP_INSTALLED_VERSIONS", "Yes");
    // The file of installed versions uses other names than CMLIST, and this map connects the two.
    tables_.set_sub("APPLMAP", "DRMAP", "SAP", "KSTCM");
    tables_.set_sub("APPLMAP", "DRMAP", "APP", "APPCM");
    tap_.dir().write("installed-versions.txt", "  KSTCM a b c 9.0.21.000\n  APPCM a b c 9.9.9\n");
    const std::string r = answer_to(qrn_request("GetCMList", "<CMNAME>*</CMNAME>"));
    EXPECT_NE(r.find("<BODY><CM><NAME>OS</NAME><VERSION></VERSION><APPLICATION_VERSION></APPLICATION_VERSION></CM>"
                     "<CM><NAME>SAP</NAME><VERSION>9.0.21</VERSION><APPLICATION_VERSION>7.5</APPLICATION_VERSION>"
                     "</CM><CM><NAME>APP</NAME><VERSION>9.0.1</VERSION><APPLICATION_VERSION>"
                     "</APPLICATION_VERSION></CM></BODY><Error></Error></VEXACM>"),
              std::string::npos)
        << r;
    // The list is recorded in full because the request asked for all modules.
    EXPECT_EQ(config("CM_LIST_SENT2QRNS"), "OS|SAP | APP");

    // The pattern is matched without regard to case, so s* finds SAP and leaves out the others.
    const std::string s = answer_to(qrn_request("GetCMList", "<CMNAME>s*</CMNAME>"));
    EXPECT_NE(s.find("<BODY><CM><NAME>SAP</NAME>"), std::string::npos);
    EXPECT_EQ(s.find("<NAME>APP</NAME>"), std::string::npos);
}

TEST_F(GeneralTest, ModuleListWithEncryptionTypes) {
    tables_.set("CONFIG", "ENABLE_GCM_API", "Y");
    tables_.set("CONFIG", "CMLIST", "SAP");
    // With an empty entry the module is reported with AES256CBC.
    tables_.set("SAP", "ENCRYPTION_TYPE", "");
    const std::string r = answer_to(qrn_request("GetCMList", "<CMNAME>*</CMNAME>"));
    EXPECT_NE(r.find("<EncryptionType>AES256CBC</EncryptionType></CM>"), std::string::npos) << r;
}

// When the agent's own cipher aliases cannot be read, the open CM element is closed and the
// failure travels in Error.
TEST_F(GeneralTest, UnreadableCipherAliasesKeepTheReplyWellFormed) {
    tables_.set("CONFIG", "ENABLE_GCM_API", "Y");
    // The OS module comes first, so the failure occurs in the first element and SAP does not
    // appear in the reply at all.
    tables_.set("CONFIG", "CMLIST", "OS|SAP");
    char probe[2048];
    // Where the aliases can be read, the failure under test does not arise, so the test has
    // nothing to check and is skipped.
    if (GM_SCRTY_get_encryption_type(probe, sizeof probe) == 1) GTEST_SKIP() << "cipher aliases readable here";
    const std::string r = answer_to(qrn_request("GetCMList", "<CMNAME>*</CMNAME>"));
    EXPECT_NE(r.find("<CM><NAME>OS</NAME><VERSION></VERSION><APPLICATION_VERSION></APPLICATION_VERSION></CM></BODY>"
                     "<Error>Cannot process information for CM list.</Error>"),
              std::string::npos)
        << r;
}

TEST_F(GeneralTest, HostNameFromHostDetailsAndNameResolution) {
    // This name ties the agent to the record saved below under agentA.
    tables_.set("CONFIG", "LOGICAL_AGENT_NAME", "agentA");
    HostDetails_Record rec{};
    std::snprintf(rec.OsType, sizeof rec.OsType, "Windows");
    std::snprintf(rec.OsVer, sizeof rec.OsVer, "2019");
    std::snprintf(rec.Platform, sizeof rec.Platform, "x64");
    char full[OS_FILE_PATH_SIZE] = "";
    char name[OS_FILE_PATH_SIZE] = "";
    char agent[] = "agentA";
    // Creates the directory, since the record is saved into it right after.
    tap_.dir().write("DATA/rhdetails/.keep", "");
    ASSERT_EQ(OS_FILE_build_filetype(agent, 0, full, name, OS_FILE_TYPE_RH_AGENT), 1);
    ASSERT_EQ(GM_COLLECT_saveHostData(full, &rec), 1);
    // The expected version is read the same way as the agent's own, which keeps the test
    // independent of the version in use.
    char version[GM_PARAM_GET_SIZE] = "";
    GM_PARAM_get_agent_version(version, sizeof version);
    struct Case {
        const char* node;
        const char* type;
        std::string body;
        const char* error;
    };
    // Host details are given for the type AGENT only; a remote node gets empty elements there and
    // just its name and domain. An unknown host leaves all five empty and puts the reason in
    // Error.
    const Case cases[] = {
        {"node7", "AGENT", std::string("<OS>Windows 2019</OS><VERSION>") + version +
                               "</VERSION><PLATFORM>x64</PLATFORM><HOSTNAME>node7</HOSTNAME><DOMAIN>example.com</DOMAIN>",
         ""},
        {"node7", "remote",
         "<OS></OS><VERSION></VERSION><PLATFORM></PLATFORM><HOSTNAME>node7</HOSTNAME><DOMAIN>example.com</DOMAIN>", ""},
        {"ghost", "AGENTLESS",
         "<OS></OS><VERSION></VERSION><PLATFORM></PLATFORM><HOSTNAME></HOSTNAME><DOMAIN></DOMAIN>",
         "Failed to resolve 'ghost'"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.type);
        // A name that cannot be resolved still counts as an answered request, as answer_to expects
        // the result 1 for each case.
        const std::string r = answer_to(qrn_request("GetHostname", std::string("<NODETYPE>") + c.type + "</NODETYPE>",
                                                    std::string("<NODE_ID>") + c.node + "</NODE_ID>"));
        EXPECT_NE(r.find("<BODY>" + c.body + "</BODY><Error>" + c.error + "</Error>"), std::string::npos) << r;
    }
}

// ---------------------------------------------------------------- installed versions

TEST_F(GeneralTest, InstalledVersionsLoseOneTrailingZeroGroup) {
    tables_.set_sub("APPLMAP", "DRMAP", "SAP", "KSTCM");
    struct Case {
        const char* file;
        int rc;
        const char* version;
    };
    // A last group of zeros is dropped but .100 is kept, and a trailing dot goes as well. If a
    // name occurs twice, the later line wins: 2.2 and not 1.1. A line with too few columns counts
    // as not found.
    const Case cases[] = {
        {"  KSTCM a b c 9.0.21.000\n", 1, "9.0.21"},
        {"  KSTCM a b c 9.0.21.100\n", 1, "9.0.21.100"},
        {"  KSTCM a b c 9.0.\n", 1, "9.0"},
        {"  KSTCM a b c 1.1\n  OTHER a b c 3.3\n  KSTCM a b c 2.2\n", 1, "2.2"},
        {"  KSTCM a b\n", 2, "unchanged"},
        {"  OTHER a b c 3.3\n", 2, "unchanged"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.file);
        tap_.dir().write("installed-versions.txt", c.file);
        // The text is set beforehand to show that a failed look-up leaves the caller's buffer
        // alone.
        char version[GM_PARAM_GET_SIZE] = "unchanged";
        EXPECT_EQ(ag_general_get_cm_version_from_file(version, "SAP"), c.rc);
        EXPECT_STREQ(version, c.version);
    }
    // APP has no entry in the map, so there is no name to search for, whatever the file holds.
    char version[GM_PARAM_GET_SIZE] = "unchanged";
    EXPECT_EQ(ag_general_get_cm_version_from_file(version, "APP"), 2);
}

TEST_F(GeneralTest, InstalledVersionsAreFoundInTheParentOfTheAgentDirectory) {
    tables_.set_sub("APPLMAP", "DRMAP", "SAP", "KSTCM");
    tap_.dir().write("agent/DATA/.keep", "");
    tap_.dir().write("installed-versions.txt", "  KSTCM a b c 7.1.0\n");
    // The agent directory is one level below the file. The backslashes and the one at the end must
    // be handled before the parent can be found.
    tables_.set("CONFIG", "AGENT_DIR", tap_.dir().path() + "\\agent\\");
    char version[GM_PARAM_GET_SIZE] = "";
    EXPECT_EQ(ag_general_get_cm_version_from_file(version, "SAP"), 1);
    // A last group of a single zero is dropped just like one of three.
    EXPECT_STREQ(version, "7.1");
}

// ---------------------------------------------------------------- recycle and debug levels

TEST_F(GeneralTest, ForcedRecycleRestartsTheTrackerThenTheAgentAfterTheReply) {
    // A file of this kind in STATUS stands for a running job, which would prevent the recycle if
    // Force were not set.
    tap_.dir().write("STATUS/0000A_0001.dsect", "x");
    const std::string r = answer_to(general_agent_request("QRNAGENT_RECYCLE_REQUEST", "<Force>yes</Force>"));
    EXPECT_NE(r.find("<QRNAGENT_RECYCLE_response><Message>OK</Message></QRNAGENT_RECYCLE_response>"),
              std::string::npos);
    // Requests are locked first so that no new work starts; then the tracker, 0, and last the
    // agent, 1, since its restart ends the process that does the work.
    EXPECT_EQ(recycle_calls(), (std::vector<std::string>{"lock", "restart 0", "restart 1"}));
}

// A global, because the hook that reports the closed session is a plain function and cannot
// capture the child's file descriptor.
int g_child_report = -1;

// The real agent restart after the reply: in a child, the session is closed and the listener
// process ends (the clock is fake, so its waits pass at once).
TEST_F(GeneralTest, ARecycleEndsTheListenerProcessAfterTheReply) {
    // The handler runs in a process of its own because the restart ends that process; here it
    // would end the test program.
    testsupport::Child listener([this](testsupport::Child& self) {
        // Not deleted on purpose: the clock has to stay fake until the process ends.
        new testsupport::ScopedFakeClock;
        g_child_report = self.to_parent_fd();
        AG_PING_RECYCLE_HOOKS hooks{};
        hooks.lock_requests = [] {};
        // Only the tracker's restart is replaced. The agent's goes to the real function, which is
        // what this test is about.
        hooks.autorestart = [](int what, void* session) { return what == 0 ? 1 : OS_PROC_autorestart(what, session); };
        AG_PING_set_recycle_hooks(&hooks);
        OS_PROC_daemon_hooks d{};
        d.sess_close = [](void*) {
            const char line[] = "closed\n";
            // Writes straight to the descriptor, without a buffer that could be lost when the
            // process ends.
            ssize_t n = ::write(g_child_report, line, sizeof line - 1);
            (void)n;
            return 1;
        };
        OS_PROC_set_daemon_hooks(&d);
        run(general_agent_request("QRNAGENT_RECYCLE_REQUEST", "<Force>Y</Force>"));
        return 99;   // not reached: the restart ends the process
    });
    ASSERT_TRUE(confirmed());
    EXPECT_NE(reply().find("<Message>OK</Message>"), std::string::npos);
    EXPECT_EQ(listener.read_line(), "closed");
    // The exit status 0 comes from the restart. If the handler had returned, the child would have
    // ended with 99.
    EXPECT_EQ(listener.wait(), 0);
}

TEST_F(GeneralTest, RecycleWithoutForceWhileJobsRunChangesNothing) {
    // The file makes a job appear to be running, and Force is N, so the recycle must not begin.
    tap_.dir().write("STATUS/0000A_0001.dsect", "x");
    EXPECT_EQ(run(general_agent_request("QRNAGENT_RECYCLE_REQUEST", "<Force>N</Force>")), 2);
    ASSERT_TRUE(confirmed());
    // The sender learns the reason from an ordinary response element and not from an exception,
    // although the result is 2.
    EXPECT_NE(reply().find("<QRNAGENT_RECYCLE_response><Message>RUNNING JOBS</Message></QRNAGENT_RECYCLE_response>"
                           "</BODY></VEXACM>"),
              std::string::npos);
    // Not even the lock may be taken, since nothing would release it and the agent goes on
    // working.
    EXPECT_TRUE(recycle_calls().empty());
}

TEST_F(GeneralTest, AFailedTrackerRestartAnswersTheRecycleExceptionAndStaysLocked) {
    g_restart_rc = 2;
    // Force is absent here, which does no harm because no job file exists.
    EXPECT_EQ(run(general_agent_request("QRNAGENT_RECYCLE_REQUEST")), 2);
    ASSERT_TRUE(confirmed());
    EXPECT_NE(reply().find("<Code>AGT7901</Code><Message>Failed to recycle Quarnel/Agent</Message>"),
              std::string::npos);
    // After the failed restart 0 the agent itself is not restarted, and no further call follows
    // the lock.
    EXPECT_EQ(recycle_calls(), (std::vector<std::string>{"lock", "restart 0"}));
}

TEST_F(GeneralTest, DebugLevelsAreSetAndSaved) {
    // Set directly in the table to show that changing two levels leaves a third one as it was.
    tables_.set("CONFIG", "ASDBGLVL", "3");
    const std::string set =
        answer_to(general_agent_request("SET_AGENT_DEBUG_INFO_REQUEST", "<DBGLVL>5</DBGLVL><COMM_TRACE>1</COMM_TRACE>"));
    // A successful change is answered with an empty response element.
    EXPECT_NE(set.find("<SET_AGENT_DEBUG_INFO_response></SET_AGENT_DEBUG_INFO_response>"), std::string::npos);
    // The level must reach the file and not just the values in memory, or it would be lost at the
    // next start.
    EXPECT_NE(tap_.dir().read("DATA/CONFIG.dat").find("DBGLVL"), std::string::npos);
    // The second request shows the two new values, the untouched 3 and -1 for a level that was not
    // set.
    const std::string get = answer_to(general_agent_request("GET_AGENT_DEBUG_INFO_REQUEST"));
    EXPECT_NE(get.find("<DBGLVL>5</DBGLVL><COMM_TRACE>1</COMM_TRACE><ASDBGLVL>3</ASDBGLVL><ARDBGLVL>-1</ARDBGLVL>"),
              std::string::npos)
        << get;
}

// ---------------------------------------------------------------- configuration parameters

class GeneralConfigTest : public GeneralTest {
protected:
    // The map has one section for each rule of the report: special defaults and tables, limits by
    // operating system and install category, an internal parameter, one without a table, and a
    // password. The tests below rely on the order of the sections.
    GeneralConfigTest() {
        tap_.dir().write("DATA/PARAMMAP.dat",
                         "[EVENT_TIMEOUT]\nTable CONFIG\nDefault *OSDEFAULT\nCategory General\n"
                         "[HIDDEN]\nTable CONFIG\nCategory Server|Internal\n"
                         "[UNIX_ONLY]\nTable CONFIG\nOS UNIX\n"
                         "[BOTH]\nTable *OSTABLE\nOS Unix|Win\nDefault 1\nEditable Y\n"
                         "[CLASSED]\nTable CONFIG\nInstallCategory reg|ADV\n"
                         "[APPLICATION_LOCALE]\nTable CONFIG\nDefault\n"
                         "[NOTABLE]\nDefault dflt\n"
                         "[PASSWORD]\nTable CONFIG\n");
        // Pairs a display name with a locale code. The table stores de_DE, while the report shows
        // German and lists the names as limits.
        tap_.dir().write("DATA/LOCALE.dat", "English en_US\nGerman de_DE\n");
        tables_.set("CONFIG", "APPLICATION_LOCALE", "de_DE");
        tables_.set("CONFIG", "PASSWORD", "s3cret");
        tables_.set("OS", "BOTH", "7");
    }
    // Sends one change and returns the reply. The result is kept in last_rc_, since both accepted
    // and refused changes go through here.
    std::string set(const std::string& key, const std::string& value, const std::string& table = "CONFIG",
                    const std::string& validation = "") {
        last_rc_ = run(general_agent_request("SET_AGENT_CONFIG_PARAMS_REQUEST",
                                     "<Validation>" + validation + "</Validation><Key>" + key + "</Key><Table>" +
                                         table + "</Table><Value>" + value + "</Value>"));
        EXPECT_TRUE(confirmed());
        return reply();
    }
    int last_rc_ = 0;
};

TEST_F(GeneralConfigTest, ParametersAreReportedAsTheMapDescribesThem) {
    const std::string r = answer_to(general_agent_request("GET_AGENT_CONFIG_PARAMS_REQUEST"));
    // HIDDEN, with Internal in its category, and UNIX_ONLY do not appear. *OSTABLE is shown as OS
    // and *OSDEFAULT as 60. A parameter without a value shows its default, or an empty element if
    // it has none, and the password shows Private Data.
    EXPECT_NE(r.find("<GET_AGENT_CONFIG_PARAMS_response><agent_system_parameters>"
                     "<agent_system_parameter><Key>EVENT_TIMEOUT</Key><Table>CONFIG</Table><Default>60</Default>"
                     "<Category>General</Category><Value>60</Value></agent_system_parameter>"
                     "<agent_system_parameter><Key>BOTH</Key><Table>OS</Table><Default>1</Default>"
                     "<Editable>Y</Editable><Value>7</Value></agent_system_parameter>"
                     "<agent_system_parameter><Key>CLASSED</Key><Table>CONFIG</Table><Value></Value>"
                     "</agent_system_parameter>"
                     "<agent_system_parameter><Key>APPLICATION_LOCALE</Key><Table>CONFIG</Table>"
                     "<Limits> English German </Limits><Default></Default><Value>German</Value>"
                     "</agent_system_parameter>"
                     "<agent_system_parameter><Key>NOTABLE</Key><Default>dflt</Default><Value>dflt</Value>"
                     "</agent_system_parameter>"
                     "<agent_system_parameter><Key>PASSWORD</Key><Table>CONFIG</Table><Value>Private Data</Value>"
                     "</agent_system_parameter>"
                     "</agent_system_parameters></GET_AGENT_CONFIG_PARAMS_response>"),
              std::string::npos)
        << r;
    // The stored password may not appear anywhere in the reply, not only not in its own element.
    EXPECT_EQ(r.find("s3cret"), std::string::npos);
}

TEST_F(GeneralConfigTest, AnUnreadableMapAnswersTheExport) {
    std::filesystem::remove(tap_.dir().path() + "/DATA/PARAMMAP.dat");
    // The result is not 1, but the sender still receives a confirmation and the exception.
    EXPECT_NE(run(general_agent_request("GET_AGENT_CONFIG_PARAMS_REQUEST")), 1);
    ASSERT_TRUE(confirmed());
    EXPECT_NE(reply().find("<Code>AGT7905</Code><Message>Failed to obtain Quarnel/Agent configuration data</Message>"),
              std::string::npos);
}

// The map is kept between requests while its file stays the same: every change of the file is
// seen, also one that keeps its size and its modification second.
TEST_F(GeneralConfigTest, AChangedMapIsReadAgain) {
    const std::string map = tap_.dir().path() + "/DATA/PARAMMAP.dat";
    // Every case starts from a map of its own second.
    static long second = 1765000000;
    // Sets the time of a file to the nanosecond. It captures nothing, as second is static, and can
    // therefore be passed to the cases as a plain function pointer.
    const auto stamp = [](const std::string& path, long ns) {
        const timespec times[2] = {{second, ns}, {second, ns}};
        return ::utimensat(AT_FDCWD, path.c_str(), times, 0) == 0;
    };
    struct Case {
        const char* name;
        bool (*change)(const std::string& map, bool (*stamp)(const std::string&, long));
        const char* expected;
    };
    // Each new map has the same length as the old one. The first case differs only in the
    // nanoseconds, 200 instead of 100; the second has the same time to the nanosecond but is
    // another file, moved into place; the third has no file left.
    const Case cases[] = {
        {"rewritten in place within the same second",
         [](const std::string& m, bool (*st)(const std::string&, long)) {
             std::ofstream(m, std::ios::trunc) << "[NOTABLE]\nDefault dfl2\n";
             return st(m, 200);
         },
         "<Key>NOTABLE</Key><Default>dfl2</Default><Value>dfl2</Value>"},
        {"replaced by a file of the same size and time",
         [](const std::string& m, bool (*st)(const std::string&, long)) {
             const std::string next = m + ".next";
             std::ofstream(next) << "[NOTABLE]\nDefault dfl3\n";
             return st(next, 100) && ::rename(next.c_str(), m.c_str()) == 0;
         },
         "<Key>NOTABLE</Key><Default>dfl3</Default><Value>dfl3</Value>"},
        {"removed", [](const std::string& m, bool (*)(const std::string&, long)) { return ::unlink(m.c_str()) == 0; },
         "<Code>AGT7905</Code>"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A new second makes sure that the map written next is not mistaken for the one of the
        // case before.
        ++second;
        std::ofstream(map, std::ios::trunc) << "[NOTABLE]\nDefault dflt\n";
        ASSERT_TRUE(stamp(map, 100));
        // The first request makes the agent keep the map; without it the second would read the
        // file in any case and prove nothing.
        const std::string before = answer_to(general_agent_request("GET_AGENT_CONFIG_PARAMS_REQUEST"));
        EXPECT_NE(before.find("<Value>dflt</Value>"), std::string::npos) << before;
        ASSERT_TRUE(c.change(map, stamp));
        // The result is left unchecked, because the removed map ends in an exception and the
        // others succeed.
        run(general_agent_request("GET_AGENT_CONFIG_PARAMS_REQUEST"));
        ASSERT_TRUE(confirmed());
        const std::string after = reply();
        EXPECT_NE(after.find(c.expected), std::string::npos) << after;
    }
}

// Each reply shows the values as the table files hold them: a value changed in the thread's copy
// only is not shown, and a file rewritten in place within the same second is read again.
TEST_F(GeneralConfigTest, ValuesAreShownAsTheTableFileHoldsThem) {
    tables_.set("CONFIG", "EVENT_TIMEOUT", "61");
    const std::string config = tap_.dir().path() + "/DATA/CONFIG.dat";
    // Keeps the second fixed and changes only the nanoseconds, so that a comparison by whole
    // seconds would miss the change.
    const auto stamp = [&](long ns) {
        const timespec times[2] = {{1765000000, ns}, {1765000000, ns}};
        return ::utimensat(AT_FDCWD, config.c_str(), times, 0) == 0;
    };
    ASSERT_TRUE(stamp(100));
    const auto value_now = [&] {
        const std::string r = answer_to(general_agent_request("GET_AGENT_CONFIG_PARAMS_REQUEST"));
        const std::size_t at = r.find("<Key>EVENT_TIMEOUT</Key>");
        const std::size_t from = r.find("<Value>", at);
        // Skips the seven characters of the tag and takes the two digits after it. If the
        // parameter is not found, the whole reply is returned, so that a failing comparison shows
        // it.
        return at == std::string::npos || from == std::string::npos ? r : r.substr(from + 7, 2);
    };
    EXPECT_EQ(value_now(), "61");
    // Asked twice without a change, so the second answer may come from kept values and must be the
    // same.
    EXPECT_EQ(value_now(), "61");
    // Changes the value in this thread's copy of the table but not in the file, so the reply must
    // still show 61.
    ASSERT_EQ(GM_PARAM_set("CONFIG", "EVENT_TIMEOUT", "99"), 1);
    EXPECT_EQ(value_now(), "61");
    std::string text = tap_.dir().read("DATA/CONFIG.dat");
    const std::size_t at = text.find("EVENT_TIMEOUT 61");
    ASSERT_NE(at, std::string::npos);
    // The sixteen characters are replaced by as many, so the file keeps its size and only its
    // content and nanoseconds change.
    text.replace(at, 16, "EVENT_TIMEOUT 62");
    std::ofstream(config, std::ios::trunc) << text;
    ASSERT_TRUE(stamp(200));
    EXPECT_EQ(value_now(), "62");
}

// A parameter its table lacks takes the table's DEFAULT entry; the reply is the same whether the
// look-ups are traced or not.
TEST_F(GeneralConfigTest, TheReplyIsTheSameAtEveryTraceLevel) {
    // ABSENT has no entry in the OS table and so takes its DEFAULT entry, dd, whereas BOTH and
    // EVENT_TIMEOUT have values of their own.
    tap_.dir().write("DATA/PARAMMAP.dat", "[ABSENT]\nTable OS\n[BOTH]\nTable OS\n[EVENT_TIMEOUT]\nTable CONFIG\n");
    tables_.set("OS", "DEFAULT", "dd");
    tables_.set("CONFIG", "EVENT_TIMEOUT", "61");
    OS_DIAG_set_buffered_level(0);   // the quiet reply traces nothing at all
    const std::string quiet = answer_to(general_agent_request("GET_AGENT_CONFIG_PARAMS_REQUEST"));
    EXPECT_NE(quiet.find("<Key>ABSENT</Key><Table>OS</Table><Value>dd</Value></agent_system_parameter>"
                         "<agent_system_parameter><Key>BOTH</Key><Table>OS</Table><Value>7</Value>"
                         "</agent_system_parameter><agent_system_parameter><Key>EVENT_TIMEOUT</Key>"
                         "<Table>CONFIG</Table><Value>61</Value>"),
              std::string::npos)
        << quiet;
    // Both levels are raised, so the look-ups of the second request are traced.
    OS_DIAG_set_debug_level(5);
    OS_DIAG_set_buffered_level(5);
    const std::string traced = answer_to(general_agent_request("GET_AGENT_CONFIG_PARAMS_REQUEST"));
    OS_DIAG_set_debug_level(0);
    // Only the part from BODY on is compared, which is where the parameters are.
    const auto body = [](const std::string& r) { return r.substr(r.find("<BODY>")); };
    EXPECT_EQ(body(traced), body(quiet));
}

// A reply of thousands of parameters keeps the map's order across parameters written as they
// are and ones with special values, and escapes values from the table and from the map alike.
TEST_F(GeneralConfigTest, ALongReplyKeepsTheMapsOrderAndEscapesItsValues) {
    std::string map;
    std::string expected = "<agent_system_parameters>";
    // The expected text is built along with the map, so both have the same order by construction.
    for (int i = 0; i < 3000; ++i) {
        const std::string key = "P" + std::to_string(i);
        const std::string dflt = "d" + std::to_string(i);
        map += "[" + key + "]\nTable CONFIG\nDefault " + dflt + "\n";
        // Only P5 has a value in the table, and it holds the characters that need escaping,
        // including a tab. The others show their default.
        const std::string value = i == 5 ? "v&lt;5&gt;&amp;&#9;x" : dflt;
        expected += "<agent_system_parameter><Key>" + key + "</Key><Table>CONFIG</Table><Default>" + dflt +
                    "</Default><Value>" + value + "</Value></agent_system_parameter>";
        if (i == 10) {
            // The quotation marks come from the map: the double one is escaped and the single one
            // stays, in Default as well as in Value.
            map += "[QUOTED]\nTable CONFIG\nDefault a'b\"c\n";
            expected += "<agent_system_parameter><Key>QUOTED</Key><Table>CONFIG</Table><Default>a'b&quot;c"
                        "</Default><Value>a'b&quot;c</Value></agent_system_parameter>";
        }
        // Entries with *OSTABLE need their table worked out. One lies in the middle and one at the
        // very end, after the last ordinary parameter.
        if (i == 1500 || i == 2999) {
            const std::string special = "S" + std::to_string(i);
            map += "[" + special + "]\nTable *OSTABLE\nDefault x\n";
            expected += "<agent_system_parameter><Key>" + special +
                        "</Key><Table>OS</Table><Default>x</Default><Value>x</Value></agent_system_parameter>";
        }
    }
    expected += "</agent_system_parameters>";
    tap_.dir().write("DATA/PARAMMAP.dat", map);
    tables_.set("CONFIG", "P5", "v<5>&\tx");
    for (int level : {0, 5}) {
        SCOPED_TRACE(level);
        // The reply outgrows the socket pair's buffer: the handler runs beside the reader.
        int rc = 0;
        // The levels are set inside the thread that runs the handler, just before the request.
        std::thread handler([&] {
            OS_DIAG_set_debug_level(level);
            OS_DIAG_set_buffered_level(0);   // level 0: nothing is traced at all
            rc = run(general_agent_request("GET_AGENT_CONFIG_PARAMS_REQUEST"));
        });
        ASSERT_TRUE(confirmed());
        const std::string r = reply();
        handler.join();
        EXPECT_EQ(rc, 1);
        const std::size_t at = r.find("<agent_system_parameters>");
        ASSERT_NE(at, std::string::npos) << r.substr(0, 500);
        const std::string got = r.substr(at, expected.size());
        // Finds the first difference, because a failure message with the full texts of 3,000
        // parameters would be unreadable.
        const auto diff = std::mismatch(got.begin(), got.end(), expected.begin(), expected.end());
        const std::size_t from = static_cast<std::size_t>(diff.first - got.begin());
        EXPECT_TRUE(got == expected) << "first difference at " << from << ": " << got.substr(from, 200);
    }
}

TEST_F(GeneralConfigTest, ParameterFiltersFollowTheInstallCategory) {
    struct Case {
        const char* test_category;
        const char* category;
        bool shown;
    };
    // The list allows reg and ADV. An empty category passes, Adv matches despite its case, and
    // LITE is not in the list. In the last case the test category lite takes precedence over ADV,
    // which would pass alone.
    const Case cases[] = {{"", "", true}, {"", "Adv", true}, {"", "LITE", false}, {"lite", "ADV", false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.test_category) + "/" + c.category);
        tables_.set("CONFIG", "INSTALL_CAT_TEST", c.test_category);
        tables_.set("CONFIG", "INSTALL_CATEGORY", c.category);
        ULVLIST_handle_typ def{};
        ULVLIST_init(&def);
        // The blanks around the bar must not become part of the names that are compared.
        GM_PARAM_list_set(&def, "InstallCategory", "reg | ADV");
        // The result 1 means that the parameter is reported and 2 that it is left out.
        EXPECT_EQ(ag_general_is_param_applicable("CLASSED", &def), c.shown ? 1 : 2);
        GM_PARAM_list_clear(&def);
    }
}

TEST_F(GeneralConfigTest, SettingAParameterStoresItAndLogsIt) {
    set("EVENT_TIMEOUT", "90");
    EXPECT_EQ(last_rc_, 1);
    EXPECT_EQ(config("EVENT_TIMEOUT"), "90");
    EXPECT_NE(daily().find("CHANGED EVENT_TIMEOUT in CONFIG to 90 by ZELCON"), std::string::npos);
    set("EVENT_TIMEOUT", "");
    EXPECT_EQ(last_rc_, 1);
    // An empty value deletes the entry rather than storing an empty one, and the log line shows
    // nothing where the value would be.
    EXPECT_EQ(config("EVENT_TIMEOUT"), "<missing>");
    EXPECT_NE(daily().find("CHANGED EVENT_TIMEOUT in CONFIG to  by ZELCON"), std::string::npos);
    set("APPLICATION_LOCALE", "English");
    // The display name is sent, and the code belonging to it in LOCALE.dat is stored.
    EXPECT_EQ(config("APPLICATION_LOCALE"), "en_US");
    set("PASSWORD", "n3w");
    EXPECT_EQ(config("PASSWORD"), "n3w");
    // The new password is stored as sent, but the log may show only Private Data in its place.
    EXPECT_EQ(daily().find("n3w"), std::string::npos);
    EXPECT_NE(daily().find("CHANGED PASSWORD in CONFIG to Private Data"), std::string::npos);
}

TEST_F(GeneralConfigTest, ANewServerHostJoinsThePermittedHostsUnlessListed) {
    tables_.set("CONFIG", "QRNPERMHOSTS", "srvA|srvB");
    set("QRNSHOST", "SRVA");
    // SRVA is srvA in another case, so it counts as listed and the list is not changed.
    EXPECT_EQ(config("QRNPERMHOSTS"), "srvA|srvB");
    set("QRNSHOST", "srv");
    EXPECT_EQ(last_rc_, 1);
    // srv is the beginning of both listed names but equal to neither, so it is added, at the
    // front. A plain search within the text would have taken it as present.
    EXPECT_EQ(config("QRNPERMHOSTS"), "srv|srvA|srvB");
    EXPECT_EQ(config("QRNSHOST"), "srv");
}

TEST_F(GeneralConfigTest, RefusedSettingsAnswerTheirException) {
    // Occupies a port for the first case. The address leaves the port at 0, so the system picks a
    // free one, and no fixed number can clash with another program.
    const int busy = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_ANY);
    ASSERT_EQ(::bind(busy, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    ASSERT_EQ(::listen(busy, 1), 0);
    socklen_t len = sizeof a;
    ::getsockname(busy, reinterpret_cast<sockaddr*>(&a), &len);
    // The number chosen by the system is in network byte order and is turned round for the request
    // and the expected message.
    const std::string port = std::to_string(ntohs(a.sin_port));
    struct Case {
        const char* name;
        std::string key, value, table, validation;
        std::string expected;
    };
    // The last two cases would write an entry of their own into the table file, as a value's line
    // feed begins a new line and a blank ends a key. The table name may neither leave DATA nor
    // hold a path.
    const Case cases[] = {
        {"busy port", "TRACKER_EVENT_PORT", port, "CONFIG", "11",
         "<Code>AGT7906</Code><Message>Failed to set Quarnel/Agent configuration parameter. Verify that the port: " +
             port + " is free.</Message>"},
        {"too little disk", "MIN_FREE_SPACE", "999999999999", "CONFIG", "",
         "<Code>AGT7907</Code><Message>Failed to set Quarnel/Agent configuration parameter. Free disk space is "},
        {"unknown locale", "APPLICATION_LOCALE", "Klingon", "CONFIG", "",
         "<Code>AGT7904</Code><Message>Failed to set Quarnel/Agent configuration parameter</Message>"},
        {"table outside DATA", "X", "1", "..\\CONFIG", "", "<Code>AGT7904</Code>"},
        {"table with a path", "X", "1", "sub/CONFIG", "", "<Code>AGT7904</Code>"},
        {"no table", "X", "1", "", "", "<Code>AGT7904</Code>"},
        {"a value of two lines", "X", "1&#10;QRNPERMHOSTS evil", "CONFIG", "", "<Code>AGT7904</Code>"},
        {"a key with a blank", "X QRNPERMHOSTS", "evil", "CONFIG", "", "<Code>AGT7904</Code>"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string r = set(c.key, c.value, c.table, c.validation);
        EXPECT_NE(last_rc_, 1);
        EXPECT_NE(r.find(c.expected), std::string::npos) << r;
    }
    ::close(busy);
    // These checks cover all the cases together: no refused change may have left a trace in
    // CONFIG.
    EXPECT_EQ(config("X"), "<missing>");
    EXPECT_EQ(config("QRNPERMHOSTS"), "<missing>");
    EXPECT_EQ(config("APPLICATION_LOCALE"), "de_DE");
    // Without a list of permitted hosts the new server host cannot be added to it, so the change
    // is refused and the host is not stored either.
    tables_.erase("CONFIG", "QRNPERMHOSTS");
    const std::string r = set("QRNSHOST", "srv");
    EXPECT_NE(r.find("<Code>AGT7904</Code>"), std::string::npos);
    EXPECT_EQ(config("QRNSHOST"), "<missing>");
}

// ---------------------------------------------------------------- small helpers

TEST(GeneralHelpers, FindParamLooksForTheExactName) {
    char a0[] = "prog", a1[] = "-ATW", a2[] = "7", a3[] = "-X", a4[] = "-ATWX";
    // -ATWX stands before -ATW, so a comparison by the beginning of the name would stop at the
    // wrong argument and return -ATW as its value.
    char* argv[] = {a0, a4, a1, a2, a3};
    char value[2048] = "";
    EXPECT_EQ(AG_GENERAL_find_param(5, argv, "ATW", value, true), 1);
    EXPECT_STREQ(value, "7");
    // -X is the last argument. It is found when no value is required, but gives 4 when one is,
    // because nothing follows it.
    EXPECT_EQ(AG_GENERAL_find_param(5, argv, "X", value, false), 1);
    EXPECT_EQ(AG_GENERAL_find_param(5, argv, "X", value, true), 4);
    // An argument without a dash is not a parameter, and AT is only the beginning of one; both
    // count as not found.
    EXPECT_EQ(AG_GENERAL_find_param(5, argv, "prog", value, false), 2);
    EXPECT_EQ(AG_GENERAL_find_param(5, argv, "AT", value, false), 2);
}

TEST(GeneralHelpers, ExceptionFieldsAreCutToTheirCapacity) {
    Xml_Exception rec;
    const std::string long_code(100, 'C');
    AG_GENERAL_zelcon_init_xml_exception(&rec, "m", long_code.c_str(), "E", "S", "x");
    // The code of 100 characters is cut to 31, so the text ends within its field and does not run
    // into the next one.
    EXPECT_EQ(std::string(rec.Code), std::string(31, 'C'));
    GM_XML_TEXT reply;
    AG_GENERAL_zelcon_build_xml_exception("<VEXACM><HEADER><A>1</A></HEADER></VEXACM>", &reply, &rec);
    // The header is taken over from the request, and the cut code appears in the document as it
    // stands in the record.
    EXPECT_NE(reply.str().find("<HEADER><A>1</A></HEADER><BODY><Error><Code>" + std::string(31, 'C') +
                               "</Code><Message>m</Message><Source>S</Source><Severity>E</Severity>"
                               "<ExtendedMessage>x</ExtendedMessage></Error></BODY></VEXACM>"),
              std::string::npos);
}

}  // namespace
