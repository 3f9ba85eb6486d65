/*
 * Answers the table code's "is running" question and its HTTP request from state held in this
 * process. Constructing a RefreshDouble resets that state and installs the two hook functions; a
 * request then has its port looked up, is recorded and gets the configured result. The state is
 * file-wide, so objects share it and should not overlap, and a mutex guards the hook functions and
 * the setters.
 */
#include "tests/doubles/refresh_double.h"

#include <cstdio>
#include <cstring>
#include <fstream>
#include <mutex>

#include "runtime/core/gm_param.h"

namespace testsupport {
namespace {

std::mutex g_mutex;
std::vector<RefreshRequest> g_requests;
int g_running = 1;
int g_result = 1;

// The value of a key in DATA/JAVACONF.dat (first word of a line, then blanks, '=' or tabs).
bool find_port(const std::string& key, std::string* port) {
    std::ifstream in("DATA/JAVACONF.dat");
    std::string line;
    while (std::getline(in, line)) {
        if (!line.empty() && line.back() == '\r') line.pop_back();
        std::size_t end = line.find_first_of(" =\t");
        // A key with no separator after it is passed over, while one followed only by separators
        // is found with an empty value. "K = 12" gives "12", and the first matching line wins.
        if (line.substr(0, end) != key || end == std::string::npos) continue;
        std::size_t start = line.find_first_not_of(" =\t", end);
        *port = start == std::string::npos ? "" : line.substr(start);
        return true;
    }
    return false;
}

int is_running(int type) {
    std::lock_guard<std::mutex> lock(g_mutex);
    return type == 14 ? g_running : 0;
}

int http_request(const char* port_key, const char* request, char* body, int, std::size_t, char* response,
                 std::size_t response_size) {
    std::lock_guard<std::mutex> lock(g_mutex);
    std::string port;
    // An unknown key returns 2 before anything is recorded, so requests() holds only requests
    // whose port was found, including those answered with a failing result.
    if (!find_port(port_key != nullptr ? port_key : "", &port)) {
        if (response != nullptr) std::snprintf(response, response_size, "Failed to get parameter \n");
        return 2;
    }
    g_requests.push_back({port_key, port, request != nullptr ? request : "", body != nullptr});
    if (response != nullptr) std::snprintf(response, response_size, "%s", g_result == 1 ? "HTTP/1.1 200 OK \n" : "refused \n");
    return g_result;
}

}  // namespace

RefreshDouble::RefreshDouble(int java_running) {
    {
        std::lock_guard<std::mutex> lock(g_mutex);
        g_requests.clear();
        g_running = java_running;
        g_result = 1;
    }
    GM_PARAM_hooks hooks{};
    hooks.is_running = is_running;
    hooks.http_request = http_request;
    GM_PARAM_set_hooks(&hooks);
}

RefreshDouble::~RefreshDouble() { GM_PARAM_set_hooks(nullptr); }

void RefreshDouble::set_running(int running) {
    std::lock_guard<std::mutex> lock(g_mutex);
    g_running = running;
}

void RefreshDouble::set_result(int rc) {
    std::lock_guard<std::mutex> lock(g_mutex);
    g_result = rc;
}

const std::vector<RefreshRequest>& RefreshDouble::requests() const { return g_requests; }

}  // namespace testsupport
