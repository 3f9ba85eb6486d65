// Stands in for the agent's Java process behind the local HTTP request that a table save sends:
// it looks up the port key in the agent directory's JAVACONF file itself, as the request does,
// and records every request it is given.
#pragma once

#include <string>
#include <vector>

namespace testsupport {

struct RefreshRequest {
    std::string port_key;
    std::string port;   // the value found under the key
    std::string request;
    bool has_body;
};

class RefreshDouble {
public:
    // Installs the double as the request and the "is running" answer of the table code.
    explicit RefreshDouble(int java_running = 1);
    ~RefreshDouble();   // restores the defaults
    RefreshDouble(const RefreshDouble&) = delete;
    RefreshDouble& operator=(const RefreshDouble&) = delete;

    void set_running(int running);
    // What the request answers when the port key was found (1 success, 48 nobody answered...).
    void set_result(int rc);
    const std::vector<RefreshRequest>& requests() const;
};

}  // namespace testsupport
