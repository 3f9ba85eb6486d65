/*
 * Reads one byte from a descriptor, taking a terminal out of line mode for that read and reading
 * plainly when its settings cannot be had or changed.
 */
#include "runtime/platform/plat_console.h"

#include <termios.h>
#include <unistd.h>

#include <cerrno>

namespace plat {
namespace {

int read_byte(int fd) {
    unsigned char c = 0;
    for (;;) {
        const ssize_t n = ::read(fd, &c, 1);
        if (n == 1) return c;
        if (n < 0 && errno == EINTR) continue;
        return -1;
    }
}

}  // namespace

int console_read_key(int fd) {
    struct termios old {};
    if (::tcgetattr(fd, &old) != 0) return read_byte(fd);
    struct termios raw = old;
    raw.c_lflag &= static_cast<tcflag_t>(~(ICANON | ECHO | ECHONL | ISIG | IEXTEN));
    raw.c_iflag &= static_cast<tcflag_t>(~(ICRNL | INLCR | IGNCR | IXON));
    // With a minimum of one byte and no timer the read blocks until a key comes.
    raw.c_cc[VMIN] = 1;
    raw.c_cc[VTIME] = 0;
    if (::tcsetattr(fd, TCSANOW, &raw) != 0) return read_byte(fd);
    const int key = read_byte(fd);
    ::tcsetattr(fd, TCSANOW, &old);
    return key;
}

}  // namespace plat
