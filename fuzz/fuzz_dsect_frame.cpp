// Framed messages as a peer or a saved file delivers them: the bytes arrive on a session (read
// one message after the other, exactly, through the fixed buffer, and exactly within small
// limits) and lie in a message file. Whatever the frame announces, a reader may take no more
// than the bytes there are, and no more than its limit.
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "fuzz/fuzz_support.h"
#include "runtime/comm/os_comm.h"
#include "runtime/dsect/ag_dsect_msg.h"

namespace {

constexpr std::size_t kMaxInput = 65536;   // fits a local socket's buffer: written before it is read

// A session over one end of a socket pair holding the input and then the end of the stream.
bool session_of(const std::uint8_t* data, std::size_t size, OS_COMM_SESSION* s, int* peer) {
    int fds[2];
    // A local pair's default buffers take the longest input at once: they are left as they are.
    if (::socketpair(AF_UNIX, SOCK_STREAM, 0, fds) != 0) return false;
    std::size_t sent = 0;
    while (sent < size) {
        ssize_t w = ::send(fds[1], data + sent, size - sent, MSG_NOSIGNAL);
        if (w <= 0) break;
        sent += static_cast<std::size_t>(w);
    }
    ::shutdown(fds[1], SHUT_WR);
    std::memset(s, 0, sizeof *s);
    s->sock = fds[0];
    s->mode = OS_COMM_CLIENT;
    s->proc = OS_COMM_PROC_UTILITY;
    s->timeout = 1;
    *peer = fds[1];
    return true;
}

void check_message(const DSECT_MSG& m, std::size_t size) {
    if (m.text == nullptr || m.len < 0 || static_cast<std::size_t>(m.len) > size || m.text[m.len] != '\0') std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    auto& box = fuzzsupport::Sandbox::get();
    if (size > kMaxInput) return 0;
    // The exact reader, the read-all reader, and the exact reader within small limits (as a refused
    // peer is read: its over-long message left unread, or as the router's: dropped).
    static const char* const kReaders[] = {"AG_DSECT_comm_message_read", "AG_DSECT_comm_message_read_all",
                                           "AG_DSECT_comm_message_read_within"};
    for (int reader = 0; reader < 4; ++reader) {
        OS_COMM_SESSION s;
        int peer = -1;
        if (!session_of(data, size, &s, &peer)) return 0;
        DSECT_READ_LIMITS limits;
        limits.max_len = 1024;
        limits.max_skipped = 100;
        limits.drop_over_long = reader == 3;
        for (int i = 0; i < 64; ++i) {
            DSECT_MSG m;
            int rc = reader == 0   ? AG_DSECT_comm_message_read(&s, &m)
                     : reader == 1 ? AG_DSECT_comm_message_read_all(&s, &m)
                                   : AG_DSECT_comm_message_read_within(&s, &m, limits);
            fuzzsupport::check_rc(kReaders[reader < 2 ? reader : 2], rc, {1, 2});
            if (rc != 1) {
                if (m.text != nullptr || m.len != 0) std::abort();
                break;
            }
            check_message(m, size);
            if (reader >= 2 && m.len > limits.max_len) std::abort();
            AG_DSECT_message_delete(&m);
        }
        ::close(static_cast<int>(s.sock));
        ::close(peer);
    }
    box.write("TEMP/fuzz_frame.dat", data, size);
    DSECT_MSG m;
    int rc = AG_DSECT_file_read("TEMP\\fuzz_frame.dat", &m);
    fuzzsupport::check_rc("AG_DSECT_file_read", rc, {1, 2, 5});
    if (rc == 1) {
        check_message(m, size);
        AG_DSECT_message_delete(&m);
    } else if (m.text != nullptr) {
        std::abort();
    }
    box.check_nothing_outside();
    return 0;
}
