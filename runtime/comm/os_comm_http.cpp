// Local HTTP/1.1 requests to the agent's Java process: one plain client session to 127.0.0.1 on
// the port named in JAVACONF, the request sent whole, the answer read until the process closes.
#include <cctype>
#include <cstdio>
#include <cstring>
#include <string>

#include "runtime/comm/os_comm.h"
#include "runtime/core/gm_param.h"
#include "runtime/core/os_diag.h"
#include "runtime/os/os_file.h"

namespace {

// It completes the request line with the protocol version and ends after one header, so the caller
// must still add the blank line. "Connection: Close" asks the Java process to close after
// answering, which is what ends the read.
constexpr const char* kHeaders = "HTTP/1.1\r\nHost: localhost\r\nConnection: Close\r\n";

// "METHOD /target": upper-case letters, one blank, visible ASCII (no blank, no line end).
bool valid_request_line(const char* request) {
    const char* p = request;
    while (*p >= 'A' && *p <= 'Z') ++p;
    // An empty method is refused here, and so is a null request, which the caller turns into "".
    if (p == request || *p != ' ') return false;
    const char* target = ++p;
    while (*p > 0x20 && *p < 0x7f) ++p;
    // The scan must end at the NUL: a blank, CR or LF in the target would otherwise end the
    // request line early and let the rest pass as headers.
    return p != target && *p == '\0';
}

// Keeps at most size - 1 bytes and always terminates: size 10 stores 9 characters. A null buffer
// or size 0 is skipped, so callers may omit an output.
void copy_cut(char* out, std::size_t size, const std::string& text) {
    if (out == nullptr || size == 0) return;
    std::size_t n = text.size() < size - 1 ? text.size() : size - 1;
    std::memcpy(out, text.data(), n);
    out[n] = '\0';
}

// The result is cut at 511 characters. A format with a single %s simply ignores b.
std::string format(const char* fmt, const char* a, const char* b = "") {
    char text[512];
    std::snprintf(text, sizeof text, fmt, a, b);
    return text;
}

}  // namespace

// Each branch only sets outcome and rc, which starts as failure; the shared exit traces and copies
// them, so response is filled on failures too.
int OS_COMM_http_request(const char* port_key, const char* request, char* body, int body_length,
                         std::size_t body_size, char* response, std::size_t response_size) {
    static const char* const fn = "OS_COMM_http_request";
    const char* key = port_key != nullptr ? port_key : "";
    const char* req = request != nullptr ? request : "";
    std::string outcome;
    int rc = 2;
    char port[GM_PARAM_GET_SIZE] = "";

    GM_PARAM_load("JAVACONF", GM_PARAM_LOAD_NOFORCE);
    if (!valid_request_line(req)) {
        outcome = "Invalid request line: not sent";
    } else if (GM_PARAM_get_sized("JAVACONF", key, port, sizeof port) != 1) {
        outcome = format("Failed to get parameter %s from table %s", key, "JAVACONF");
    } else {
        // Matches anywhere in the request line; the registry is copied to files before connecting,
        // so the copy precedes the refresh request.
        if (std::strstr(req, "refreshAll") != nullptr) {
            OS_DIAG_TRACE(4, "%s: call OS_FILE_copy_registry_to_files() before refreshAll call", fn);
            OS_FILE_copy_registry_to_files();
        }
        const bool with_body = body != nullptr && body_length > 0;
        std::string wire = std::string(req) + " " + kHeaders;
        if (with_body) {
            // The length counts the body alone. The body is appended by length, so it may hold NUL
            // bytes, and it is copied here before the answer overwrites the caller's buffer.
            wire += "Content-Length: " + std::to_string(body_length) + "\r\n\r\n";
            wire.append(body, static_cast<std::size_t>(body_length));
            wire += "\r\n";
        } else {
            wire += "\r\n";
        }
        OS_COMM_HANDLE handle;
        OS_COMM_SESSION session;
        if (OS_COMM_init(OS_COMM_CLIENT, OS_COMM_PROC_JAVA, "127.0.0.1", port, &handle, sizeof port) != 1) {
            outcome = format("Failed to initialize communication with Java process on port %s. Agent might be down",
                             port);
            rc = OS_COMM_PORT_BUSY;
            OS_COMM_shut(&handle);
        } else {
            if (OS_COMM_sess_open(&handle, &session) != 1) {
                outcome = format("Failed to open communication session with Java process on port %s", port);
            } else {
                if (OS_COMM_sess_write(&session, wire.data(), static_cast<int>(wire.size())) != 1) {
                    outcome = format("Failed to write message on port %s", port);
                } else {
                    // One byte more than is read, so the answer is always terminated text.
                    std::string area(OS_COMM_HTTP_RESPONSE_MAX + 1, '\0');
                    (void)OS_COMM_sess_read(&session, area.data(), OS_COMM_HTTP_RESPONSE_MAX);
                    // The read's count is no guide, since it is 0 when the peer closes even though
                    // bytes arrived. The zero-filled area is therefore taken as text up to its
                    // first NUL.
                    std::string answer(area.c_str());
                    if (answer.empty()) {
                        outcome = format("Failed to read message on port %s", port);
                        rc = OS_COMM_PORT_BUSY;
                    } else if (with_body) {
                        outcome = answer;
                        // For "HTTP/1.1 200 OK\r\n\r\n{}" split is 15 and the body starts at 19.
                        // Without a blank line the caller's body becomes empty.
                        std::size_t split = answer.find("\r\n\r\n");
                        copy_cut(body, body_size, split == std::string::npos ? "" : answer.substr(split + 4));
                        // Any answer counts as success: the HTTP status is not examined, so a 404
                        // also gives 1 and the caller must read the text.
                        rc = 1;
                    } else {
                        outcome = answer + " on port " + port;
                        rc = 1;
                    }
                }
                OS_COMM_sess_close(&session);
            }
            // Closing the session leaves a client's socket with its handle, so this call is what
            // closes the connection.
            OS_COMM_shut(&handle);
        }
    }
    if (rc != 1) OS_DIAG_trace("%s: %s", fn, outcome.c_str());
    copy_cut(response, response_size, outcome + " \n");
    return rc;
}

// With no body buffer the whole answer, headers included, goes into response.
int OS_COMM_check_java_proc_health(const char* port_key, char* response, std::size_t response_size) {
    return OS_COMM_http_request(port_key, "GET /admin/health/status", nullptr, 0, 0, response, response_size);
}
