// A double of the peers that send the agent's listener its requests: the scheduler server on a
// session of its own, or the agent's local router on its (possibly persistent) connection. It is
// the client side of one connection: it sends bytes as given and reads the framed answers, which
// it parses with the scheduler-server double's own reader. It can also stand on one end of a
// socket pair whose other end the test hands to a request thread as its session.
//
// Written from the wire format; it shares no code with the message layer under test.
#pragma once

#include <string>

#include "tests/doubles/sched_server_double.h"

namespace testsupport {

class ListenerPeerDouble {
public:
    ListenerPeerDouble() = default;
    ~ListenerPeerDouble();
    ListenerPeerDouble(const ListenerPeerDouble&) = delete;
    ListenerPeerDouble& operator=(const ListenerPeerDouble&) = delete;

    // Connects to 127.0.0.1:port, trying for up to wait_ms: true when connected. A source address
    // (another loopback address such as "127.0.0.2") makes the connection come from there.
    bool connect(int port, int wait_ms = 10000, const char* source = nullptr);
    // A connected socket pair: this double keeps one end, the other is returned (-1 on failure).
    int pair();
    void send(const std::string& bytes);
    // The next framed message; false when the agent closed or nothing came within wait_ms.
    bool read(SchedMessage* out, int wait_ms = 10000);
    // True when the agent closed the connection within wait_ms (what arrives before is dropped).
    bool closed_by_agent(int wait_ms = 10000);
    // True when nothing arrived and the connection stayed open for wait_ms.
    bool quiet_for(int wait_ms);
    void close();
    int fd() const { return fd_; }

private:
    bool read_n(std::string& out, std::size_t n, int wait_ms);
    int fd_ = -1;
};

// A request message: a header record (version, SID, MID, LAST, SIID, server host, application
// type) followed by the records given whole.
struct RequestFields {
    std::string version = "13";
    std::string sid = "R ";
    std::string mid = "R";
    std::string last = "L";
    std::string siid = "100001200005";
    int seq = 7;
    std::string agent_name = "agentA";
    std::string qrnhost = "qrnsrv";
    std::string appl_type = "OS";
    std::string records;
};
// The message text (without frame) and the framed message.
std::string request_text(const RequestFields& req);
std::string framed_request(const RequestFields& req);

}  // namespace testsupport
