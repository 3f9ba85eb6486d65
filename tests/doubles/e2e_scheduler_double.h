// The scheduler server of the end-to-end road, on the agent-server protocol: a TCP server on
// 127.0.0.1 (ephemeral port) that takes any number of connections, each on a thread of its own,
// and answers every message it reads by what it holds: a utility request (UTILACT) gets UTILRESP
// and a TEXT with an order id ("qrnorder" refused while the refusal is set), every other message
// a confirmation, unless confirmations of job-ended messages are withheld. Every message is
// recorded with the time it arrived.
//
// Written from the wire format with the scheduler-server double's own framing and reader; it
// shares no code with the message layer it talks to.
#pragma once

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "tests/doubles/sched_server_double.h"

namespace testsupport {

struct RoadMessage {
    SchedMessage message;
    std::chrono::steady_clock::time_point at;
    std::string answer;   // "C" confirmed, "Y"/"N" utility response, "-" withheld
};

class RoadSchedulerDouble {
public:
    RoadSchedulerDouble();
    ~RoadSchedulerDouble();   // stops accepting and joins every connection's thread
    RoadSchedulerDouble(const RoadSchedulerDouble&) = delete;
    RoadSchedulerDouble& operator=(const RoadSchedulerDouble&) = delete;

    int port() const { return port_; }
    // Answers "qrnorder" with exit status "N" while set.
    void refuse_orders(bool refuse) { refuse_orders_ = refuse; }
    // Withholds the confirmation of this many job-ended messages: the double closes the
    // connection without an answer.
    void withhold_confirmations(int count) { withhold_ = count; }
    std::vector<RoadMessage> received() const;
    // The messages after the first `from` ones: a poller over many thousand messages copies only
    // what is new.
    std::vector<RoadMessage> received_since(std::size_t from) const;
    // The TEXT of a utility request's UTILACT record; "" for other messages.
    static std::string utility_text(const SchedMessage& m);

private:
    void accept_loop();
    void serve(int fd);

    int listen_fd_ = -1;
    int wake_[2] = {-1, -1};
    int port_ = 0;
    std::atomic<bool> refuse_orders_{false};
    std::atomic<int> withhold_{0};
    std::atomic<int> next_order_{1};
    std::thread acceptor_;
    // A session thread and whether it has ended: ended ones are joined as new connections come,
    // so that a road of many thousand messages does not keep a thread per message.
    struct Session {
        std::thread thread;
        std::shared_ptr<std::atomic<bool>> done;
    };
    mutable std::mutex mu_;
    std::vector<Session> sessions_;
    std::vector<RoadMessage> received_;
};

}  // namespace testsupport
