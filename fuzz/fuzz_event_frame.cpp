// The receive side of the tracker event channel: the bytes after the first one arrive on a
// local stream socket (the first byte's low bit: the sender closes after them, or keeps the
// connection open), and messages are read from it until the reader stops; each one read is
// split as an event. Results are 0, 1, -1 or -2, and the buffer stays terminated within its size.
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "fuzz/fuzz_support.h"
#include "runtime/comm/os_event.h"
#include "runtime/platform/plat_sock.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0 || size > 65536) return 0;
    auto& box = fuzzsupport::Sandbox::get();
    int fds[2];
    fuzzsupport::feed_socket_pair(data, size, (data[0] & 1) != 0, fds);
    for (int round = 0; round < 64; ++round) {
        char buffer[OS_EVENT_RECV_SIZE + 1];
        buffer[OS_EVENT_RECV_SIZE] = 'G';   // a guard byte past the reader's room
        timeval now{};
        const int rc = OS_EVENT_NonBlockingRecv(fds[1], &now, buffer, OS_EVENT_RECV_SIZE);
        fuzzsupport::check_rc("OS_EVENT_NonBlockingRecv", rc, {0, 1, -1, -2});
        if (buffer[OS_EVENT_RECV_SIZE] != 'G' || std::memchr(buffer, '\0', OS_EVENT_RECV_SIZE) == nullptr) std::abort();
        if (rc != 0) break;
        char appltype[OS_EVENT_APPLTYPE_SIZE];
        char text[64];
        fuzzsupport::check_rc("os_event_extract",
                              os_event_extract(buffer, appltype, sizeof appltype, text, sizeof text), {1, 2});
    }
    if (fds[0] >= 0) ::close(fds[0]);
    ::close(fds[1]);
    box.check_nothing_outside();
    return 0;
}
