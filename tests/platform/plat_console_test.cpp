#include "runtime/platform/plat_console.h"

#include <fcntl.h>
#include <termios.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <thread>

TEST(PlatConsole, ReadsKeysRawFromATerminalAndRestoresItsModes) {
    const int master = ::posix_openpt(O_RDWR | O_NOCTTY);
    ASSERT_GE(master, 0);
    ASSERT_EQ(::grantpt(master), 0);
    ASSERT_EQ(::unlockpt(master), 0);
    const int slave = ::open(::ptsname(master), O_RDWR | O_NOCTTY);
    ASSERT_GE(slave, 0);
    struct termios before {};
    ASSERT_EQ(::tcgetattr(slave, &before), 0);
    ASSERT_NE(before.c_lflag & ECHO, 0u);

    // Ctrl-C and Enter arrive as bytes 3 and '\r', not as a signal or a line feed. Each key is
    // typed only once the reader has put the terminal into raw mode (as a user would type).
    for (const char key : {'a', '\x03', '\r'}) {
        std::thread typist([&] {
            const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(10);
            struct termios now {};
            while (std::chrono::steady_clock::now() < give_up && ::tcgetattr(slave, &now) == 0 &&
                   (now.c_lflag & ICANON) != 0) {
                std::this_thread::yield();
            }
            ASSERT_EQ(::write(master, &key, 1), 1);
        });
        EXPECT_EQ(plat::console_read_key(slave), static_cast<unsigned char>(key));
        typist.join();
    }

    struct termios after {};
    ASSERT_EQ(::tcgetattr(slave, &after), 0);
    EXPECT_EQ(after.c_lflag, before.c_lflag);
    EXPECT_EQ(after.c_iflag, before.c_iflag);
    ::close(slave);
    ::close(master);
}

TEST(PlatConsole, ReadsBytesFromAPipeAndAnswersMinusOneAtTheEnd) {
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    ASSERT_EQ(::write(fds[1], "xy", 2), 2);
    ::close(fds[1]);
    EXPECT_EQ(plat::console_read_key(fds[0]), 'x');
    EXPECT_EQ(plat::console_read_key(fds[0]), 'y');
    EXPECT_EQ(plat::console_read_key(fds[0]), -1);
    ::close(fds[0]);
}
