// ag_internal_double: a stand-in for the agent's internal utility ("EXE\ag_internal.exe"),
// installed under that name in a test's agent directory.
//
// It appends its arguments to "ag_internal.record" in its current directory (the agent
// directory), one "[arg]" each on one line. Called as "AT EVENT_LISTENER_TEST ..." it sends the
// unframed event "*INT EVENT_LISTENER_TEST" to 127.0.0.1 at the port that DATA/CONFIG.dat keeps
// under TRACKER_EVENT_PORT, ends its writing and keeps the connection until the tracker closes it
// (at most 10 seconds), with plain socket calls of its own. It ends with the exit code in
// QRN_AG_INTERNAL_EXIT (0 when unset), whether the event went out or not.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>

namespace {

int tracker_port() {
    std::ifstream in("DATA/CONFIG.dat");
    std::string line;
    while (std::getline(in, line)) {
        std::istringstream fields(line);
        std::string key;
        int port = 0;
        if (fields >> key >> port && key == "TRACKER_EVENT_PORT") return port;
    }
    return -1;
}

void send_event(int port, const char* event) {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0) return;
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(static_cast<unsigned short>(port));
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) == 0 &&
        ::send(fd, event, std::strlen(event), MSG_NOSIGNAL) > 0 && ::shutdown(fd, SHUT_WR) == 0) {
        pollfd closed{fd, POLLIN, 0};
        if (::poll(&closed, 1, 10000) > 0) {
            char byte;
            ssize_t n = ::recv(fd, &byte, 1, 0);
            (void)n;
        }
    }
    ::close(fd);
}

}  // namespace

int main(int argc, char** argv) {
    if (std::FILE* rec = std::fopen("ag_internal.record", "a")) {
        for (int i = 1; i < argc; ++i) std::fprintf(rec, "[%s]", argv[i]);
        std::fprintf(rec, "\n");
        std::fclose(rec);
    }
    if (argc > 2 && std::strcmp(argv[1], "AT") == 0 && std::strcmp(argv[2], "EVENT_LISTENER_TEST") == 0) {
        if (int port = tracker_port(); port > 0) send_event(port, "*INT EVENT_LISTENER_TEST");
    }
    const char* code = std::getenv("QRN_AG_INTERNAL_EXIT");
    return code != nullptr ? std::atoi(code) : 0;
}
