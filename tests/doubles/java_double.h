// Stands in for the agent's Java process on the local HTTP port: a loopback server thread of the
// test that records each request as the bytes it received and answers, written from the request
// format alone (request line and headers up to an empty line, then Content-Length bytes of body
// and a line end).
#pragma once

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace testsupport {

class JavaDouble {
public:
    enum class Behaviour {
        answer_and_close,   // reads the request, answers, closes
        close_at_once,      // accepts and closes without a word
        answer_keep_open,   // reads the request, answers, keeps the connection until stopped
    };
    explicit JavaDouble(Behaviour behaviour, std::string answer = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok");
    ~JavaDouble();   // stops the thread and joins it
    JavaDouble(const JavaDouble&) = delete;
    JavaDouble& operator=(const JavaDouble&) = delete;

    int port() const { return port_; }
    std::string port_text() const { return std::to_string(port_); }
    // The requests received so far, byte for byte, and the number of connections accepted.
    std::vector<std::string> requests();
    int connections();
    // Waits (at most 10 s) until the double has answered once; false when it never did.
    bool wait_answered();

private:
    void run();
    bool read_request(int fd, std::string* out);

    Behaviour behaviour_;
    std::string answer_;
    int listen_fd_ = -1;
    int port_ = 0;
    std::atomic<bool> stop_{false};
    std::mutex mutex_;
    std::condition_variable answered_cv_;
    bool answered_ = false;
    int connections_ = 0;
    std::vector<std::string> requests_;
    std::thread thread_;
};

}  // namespace testsupport
