// The agent's own general requests as the tests send them: the request document, the handler run
// on a thread of its own at one end of a socket pair, and the reply the listener-peer double reads
// at the other end (the confirmation first, then TEXT messages up to LAST "L").
#pragma once

#include <gtest/gtest.h>

#include <cstdio>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "runtime/agent/services/ag_general.h"
#include "runtime/dsect/dsect_one.h"
#include "tests/agent/ag_request_test_util.h"
#include "tests/doubles/listener_peer_double.h"

namespace agreq {

// A request document to the agent (QRN_Agent agentA) with the action, extra header elements and body.
inline std::string agent_request(const std::string& action, const std::string& body = "",
                                 const std::string& header = "") {
    return "<?xml version='1.0' encoding='iso-8859-1'?><VEXACM><HEADER><QRN_Agent>agentA</QRN_Agent><ACTION>" +
           action + "</ACTION>" + header + "</HEADER><BODY>" + body + "</BODY></VEXACM>";
}

// Runs the general-request handler on the document, sent as one general-request record.
inline int run_general(OS_COMM_SESSION* session, const std::string& text, ULVError* err) {
    DSECT d;
    DSECT_ONE_init(&d);
    d.type = DSECT_TYPE_GENERAL_REQUEST;
    std::snprintf(d.version, sizeof d.version, "13");
    DSECT_ONE_append_dsect_var(&d, "XMLBUF", text.c_str(), DF_VAR5);
    DSECT_HEADER h = header("G ", "R", "qrnsrv", "SAP");
    *err = ULVError{};
    const int rc = AG_GENERAL_handle_request(&h, &d, session, err, 0, nullptr);
    DSECT_ONE_delete(&d);
    return rc;
}

struct GeneralReply {
    int rc = 0;                       // the handler's result
    bool confirmed = false;
    std::string text;                 // the TEXT of every part, in order
    std::vector<std::string> parts;   // the TEXT of each part
    std::vector<std::string> lasts;   // the LAST flag of each part
};

// The handler run on its own thread while the peer reads the confirmation (on_confirm runs then)
// and the parts up to LAST "L", each read waiting at most timeout_ms. on_handler_thread runs on
// the handler's thread first (e.g. to set that thread's trace levels).
inline GeneralReply ask_general(OS_COMM_SESSION* session, testsupport::ListenerPeerDouble& peer,
                                const std::string& text, ULVError* err, int timeout_ms = 2000,
                                const std::function<void()>& on_confirm = {},
                                const std::function<void()>& on_handler_thread = {}) {
    GeneralReply r;
    std::thread handler([&] {
        if (on_handler_thread) on_handler_thread();
        r.rc = run_general(session, text, err);
    });
    testsupport::SchedMessage m;
    while (peer.read(&m, timeout_ms)) {
        if (!r.confirmed) {
            r.confirmed = m.mid == "C";
            if (r.confirmed && on_confirm) on_confirm();
            continue;
        }
        std::string part;
        for (const auto& rec : m.records) {
            if (rec.first == 17) part += testsupport::sched_wire::text_of(rec.second, m.version);
        }
        r.parts.push_back(part);
        r.lasts.push_back(m.last);
        r.text += part;
        if (m.last == "L") break;
    }
    handler.join();
    EXPECT_TRUE(r.confirmed);
    return r;
}

}  // namespace agreq
