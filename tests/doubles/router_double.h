// A double of the agent's router (or of a scheduler server taking job messages): a TCP server on
// 127.0.0.1 (ephemeral port), run as a thread of the test process, that takes connections one
// after the other on the same port and plays one script per connection: read a framed message,
// confirm it (a header-only answer with mid "C"), close. Written from the wire format: the frame,
// the record frames and the header's fixed fields; it shares no code with the message layer.
#pragma once

#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace testsupport {

struct RouterMessage {
    int connection = 0;            // 0 for the first connection taken
    std::string frame;             // the ten frame characters
    std::string text;              // what the frame announced
    std::vector<int> types;        // the record types in order, the header first
    bool framed_twice() const { return text.compare(0, 2, "a ") == 0; }
    int data_type() const { return types.size() > 1 ? types[1] : 0; }
    int count(int type) const;
};

class RouterDouble {
public:
    enum Step { kRead, kConfirm, kClose };
    // One script per connection, in the order connections come.
    explicit RouterDouble(std::vector<std::vector<Step>> connections);
    ~RouterDouble();   // joins the thread
    RouterDouble(const RouterDouble&) = delete;
    RouterDouble& operator=(const RouterDouble&) = delete;

    int port() const { return port_; }
    std::string port_text() const { return std::to_string(port_); }
    void join();
    std::vector<RouterMessage> received();
    int connections();

private:
    void run();

    std::vector<std::vector<Step>> scripts_;
    int listen_fd_ = -1;
    int port_ = 0;
    std::thread thread_;
    std::mutex mutex_;
    std::vector<RouterMessage> received_;
    int taken_ = 0;
};

}  // namespace testsupport
