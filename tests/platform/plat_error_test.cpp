/*
 * Checks that errno values become Windows-style error codes, that the last error is kept per
 * thread, and that each code produced has a text.
 */
#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <thread>

#include "runtime/platform/plat_error.h"

namespace {

TEST(PlatError, ErrnoMapsToWindowsCodes) {
    struct Case {
        int err;
        std::uint32_t code;
    } cases[] = {{ENOENT, 2}, {ENOTDIR, 3}, {EACCES, 5}, {EPERM, 5}, {EEXIST, 183}, {ENOSPC, 112},
                 {EINVAL, 87}, {ENAMETOOLONG, 206}, {ENOTEMPTY, 145}, {EAGAIN, 33}, {EXDEV, 17}, {EPROTO, 31}};
    for (const Case& c : cases) EXPECT_EQ(plat::error_from_errno(c.err), c.code) << c.err;
}

TEST(PlatError, LastErrorIsPerThread) {
    plat::set_last_error_from_errno(EACCES);
    // Starts at a nonzero value, so the 0 expected below can only come from the new thread's own
    // last error, not the 5 set here.
    std::uint32_t seen = 1;
    std::thread t([&] { seen = plat::last_error(); });
    t.join();
    EXPECT_EQ(seen, 0u);
    EXPECT_EQ(plat::last_error(), 5u);
}

TEST(PlatError, EveryProducedCodeHasATextAndUnknownCodesHaveNone) {
    // Starts at 0, so the code for no error needs a text too.
    for (int e = 0; e < 134; ++e) {
        std::uint32_t code = plat::error_from_errno(e);
        const char* text = plat::error_text(code);
        EXPECT_GT(std::strlen(text), 0u) << e;
        EXPECT_NE(text[std::strlen(text) - 1], '\n');
    }
    EXPECT_STREQ(plat::error_text(2), "The file was not found.");
    EXPECT_STREQ(plat::error_text(424242), "");
}

}  // namespace
